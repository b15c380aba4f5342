// Cost of the two expensive figures: getMemory starts vmstat on every call, and
// the used disc space walks the whole tree.
#include "ext/qum20_jni/perfmon.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

namespace fs = std::filesystem;

namespace {

// 100 × 1000 = 100,000 files of 4096 bytes each, an apparent 409,600,000 bytes in all.
constexpr int kDirs = 100;
constexpr int kFilesPerDir = 1000;
constexpr off_t kFileSize = 4096;

// 10^5 files of 4 KiB (sparse) in 100 directories, made once and removed at exit.
class FileTree {
 public:
  FileTree() {
    std::string pattern = (fs::temp_directory_path() / "perfmon-bench.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place. On failure root_ stays empty and files_ stays 0, so
    // BM_UsedDiscSpace skips and the destructor removes nothing.
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    for (int d = 0; d < kDirs; ++d) {
      fs::path dir = root_ / ("d" + std::to_string(d));
      fs::create_directory(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        int fd = open((dir / ("f" + std::to_string(f))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        // ftruncate extends the file without writing any data, so it stays sparse; files_ counts
        // only files that reached full size.
        if (ftruncate(fd, kFileSize) == 0) ++files_;
        close(fd);
      }
    }
  }
  ~FileTree() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  const fs::path &root() const { return root_; }
  long files() const { return files_; }

 private:
  fs::path root_;
  long files_ = 0;
};

// Built on the first call only, and removed by its static destructor at exit.
const FileTree &tree() {
  static FileTree t;
  return t;
}

void BM_MemoryFigures(benchmark::State &state) {
  PERF_SOURCES src;
  perfSources(&src);
  // Skips before timing when vmstat is missing, since every getMemory call starts it.
  if (access("/usr/bin/vmstat", X_OK) != 0) {
    state.SkipWithError("/usr/bin/vmstat is not installed");
    return;
  }
  PERF_MSG msg;
  int fig[PERF_MEM_COUNT];
  for (auto _ : state) {
    if (perfMemoryFigures(&src, fig, &msg) != 0) {
      state.SkipWithError(msg.text);
      break;
    }
    benchmark::DoNotOptimize(fig);
  }
}
BENCHMARK(BM_MemoryFigures)->Unit(benchmark::kMillisecond);

void BM_UsedDiscSpace(benchmark::State &state) {
  const FileTree &t = tree();
  // Requires all 100,000 files; a partly built tree would time a different walk.
  if (t.files() != kDirs * kFilesPerDir) {
    state.SkipWithError("could not make the file tree");
    return;
  }
  PERF_MSG msg;
  for (auto _ : state) {
    unsigned long long total = 0;
    if (perfSumFileSizes(t.root().c_str(), &total, &msg) != 0) {
      state.SkipWithError(msg.text);
      break;
    }
    benchmark::DoNotOptimize(total);
  }
  // Counts the files walked per iteration, so the rate reads as files per second.
  state.SetItemsProcessed(state.iterations() * t.files());
}
BENCHMARK(BM_UsedDiscSpace)->Unit(benchmark::kMillisecond);

}  // namespace
