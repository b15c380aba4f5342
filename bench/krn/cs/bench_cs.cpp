// The compression library beside its baselines, on two fixed inputs of at
// least 4 MiB: a text (the project's committed sources, concatenated) and a
// binary (the built shared library). Each LZH benchmark times the library and
// zlib on the same buffer in the same iteration (zlib raw, 16 KiB window, the
// same level) and reports speed_vs_zlib (zlib time / library time) and, for
// compression, size_vs_zlib (library bytes / zlib bytes). The bar: speed at
// least 1.0 and size at most 1.02. LZC is set beside `compress -b13`, CRC-32
// beside zlib's crc32.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "krn/cs/cs.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Thread CPU time: the ratios stay steady on a loaded machine.
struct Clock {
  using time_point = double;
  // CLOCK_THREAD_CPUTIME_ID counts only this thread's CPU time. For example, 2 s plus 500000000 ns
  // becomes 2.5.
  static double now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }
};
// 4u << 20 is 4194304 bytes.
constexpr size_t kMinSize = 4u << 20;

// Reads in 64 KiB chunks until fread returns 0. A file that cannot be opened yields an empty
// vector.
Bytes readFile(const std::filesystem::path &p) {
  Bytes b;
  FILE *f = fopen(p.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

// Appends whole copies of b until the size reaches kMinSize, so the result can overshoot: a 3 MiB
// input gives 6 MiB. Empty input becomes one zero byte so the loop ends, giving 4 MiB of zeros.
Bytes atLeastMinSize(Bytes b) {
  if (b.empty()) b.assign(1, 0);
  Bytes out;
  while (out.size() < kMinSize) out.insert(out.end(), b.begin(), b.end());
  return out;
}

const Bytes &textInput() {
  // The static lambda builds the text on the first call only; later calls return the same buffer.
  static const Bytes text = [] {
    std::vector<std::filesystem::path> files;
    // Only these top-level directories are scanned, and any that do not exist are skipped.
    for (const char *top : {"flat", "base", "krn", "sec", "i18n", "ext", "tests", "tools"}) {
      std::filesystem::path root = std::filesystem::path(KUV_SOURCE_DIR) / top;
      if (!std::filesystem::exists(root)) continue;
      for (auto &e : std::filesystem::recursive_directory_iterator(root)) {
        auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".py" || ext == ".java")) files.push_back(e.path());
      }
    }
    // Sorting the paths fixes the concatenation order, which the directory iterator leaves
    // unspecified.
    std::sort(files.begin(), files.end());
    Bytes all;
    for (auto &f : files) {
      Bytes b = readFile(f);
      all.insert(all.end(), b.begin(), b.end());
    }
    return atLeastMinSize(all);
  }();
  return text;
}

const Bytes &binaryInput() {
  // Read and padded once, on the first call.
  static const Bytes bin = atLeastMinSize(readFile(KUV_SHARED_LIBRARY));
  return bin;
}

// Any value other than 0 selects the binary input.
const Bytes &inputOf(int64_t which) { return which == 0 ? textInput() : binaryInput(); }
const char *nameOf(int64_t which) { return which == 0 ? "text" : "binary"; }

double secondsSince(Clock::time_point t) { return Clock::now() - t; }
// Wall-clock time is used for the external tool, since its work happens in a child process that
// the thread CPU clock does not see.
double wallSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One whole-buffer compression through a handle.
Bytes ownCompress(const Bytes &in, int option) {
  // The first 8 bytes are left for CsRInitCompress, which is given out.data(); the compressed
  // stream is written from out.data() + 8.
  Bytes out(in.size() + in.size() / 8 + 4096);
  int h, c, p;
  CsRGetHandle(&h);
  CsRInitCompress(h, out.data(), int(in.size()), option);
  // Only rc == 1 is accepted, and anything else aborts the run. p is the number of stream bytes
  // written, so the result keeps p plus the 8 leading bytes.
  int rc = CsRCompress(h, int(in.size()), in.data(), int(in.size()), out.data() + 8, int(out.size() - 8), 0, &c, &p);
  CsRCloseHandle(h);
  if (rc != 1) abort();
  out.resize(size_t(p) + 8);
  return out;
}

void ownDecompress(const Bytes &stream, Bytes &out) {
  int h, c, p;
  CsRGetHandle(&h);
  CsRInitDecompress(h, stream.data());
  // Mirrors ownCompress: the init call gets the first 8 bytes and the stream proper starts at
  // offset 8.
  int rc = CsRDecompress(h, stream.data() + 8, int(stream.size() - 8), out.data(), int(out.size()), 0, &c, &p);
  CsRCloseHandle(h);
  // Also aborts if the output length differs, so callers must size out to exactly the original
  // length.
  if (rc != 1 || size_t(p) != out.size()) abort();
}

Bytes zlibCompress(const Bytes &in, int level) {
  z_stream z{};
  // windowBits -14 gives raw deflate (no zlib header or trailer) with a 16 KiB window.
  deflateInit2(&z, level, Z_DEFLATED, -14, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so one Z_FINISH call must finish the stream; otherwise
  // the run aborts.
  Bytes out(deflateBound(&z, uLong(in.size())));
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void zlibDecompress(const Bytes &in, Bytes &out) {
  z_stream z{};
  // -14 matches the raw 16 KiB stream that zlibCompress writes.
  inflateInit2(&z, -14);
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  if (inflate(&z, Z_FINISH) != Z_STREAM_END) abort();
  inflateEnd(&z);
}

// Both streams decompress to the input.
void checkRoundTrip(benchmark::State &state, const Bytes &in, const Bytes &own_stream, const Bytes *zlib_stream) {
  Bytes out(in.size());
  ownDecompress(own_stream, out);
  bool same = out == in;
  if (same && zlib_stream != nullptr) {
    // Zeroing after the library's decode ensures the comparison reflects only what zlib writes.
    std::fill(out.begin(), out.end(), 0);
    zlibDecompress(*zlib_stream, out);
    same = out == in;
  }
  if (!same) state.SkipWithError("a stream does not give the input back");
}

// range(0): input (0 text, 1 binary); range(1): level.
void BM_LzhCompress(benchmark::State &state) {
  const Bytes &in = inputOf(state.range(0));
  int level = int(state.range(1));
  {
    Bytes z = zlibCompress(in, level);
    // Checked once before timing. The option packs the level above bit 4, so level 6 adds 0x60 to
    // CS_OPT_LZH.
    checkRoundTrip(state, in, ownCompress(in, CS_OPT_LZH | level << 4), &z);
  }
  double own = 0, zl = 0;
  size_t own_size = 0, zlib_size = 0;
  // Both coders run on the same buffer in each iteration. Only the library's time goes to
  // SetIterationTime (manual time), and zlib's is summed for the ratio.
  for (auto _ : state) {
    auto t = Clock::now();
    Bytes a = ownCompress(in, CS_OPT_LZH | level << 4);
    double t_own = secondsSince(t);
    t = Clock::now();
    Bytes b = zlibCompress(in, level);
    double t_zlib = secondsSince(t);
    own += t_own;
    zl += t_zlib;
    // The sizes kept are those of the last iteration.
    own_size = a.size();
    zlib_size = b.size();
    state.SetIterationTime(t_own);
  }
  state.SetLabel(std::string(nameOf(state.range(0))) + " level " + std::to_string(level));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  // Total zlib time over total library time: 0.30 s against 0.25 s gives 1.2.
  state.counters["speed_vs_zlib"] = zl / own;
  // Library bytes over zlib bytes: 1020000 / 1000000 gives 1.02.
  state.counters["size_vs_zlib"] = double(own_size) / double(zlib_size);
  state.counters["ratio"] = double(in.size()) / double(own_size);
}

void BM_LzhDecompress(benchmark::State &state) {
  const Bytes &in = inputOf(state.range(0));
  int level = int(state.range(1));
  // Both streams are built and checked before timing. The loop then decodes them into one reused
  // buffer.
  Bytes own_stream = ownCompress(in, CS_OPT_LZH | level << 4);
  Bytes zlib_stream = zlibCompress(in, level);
  checkRoundTrip(state, in, own_stream, &zlib_stream);
  Bytes out(in.size());
  double own = 0, zl = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    ownDecompress(own_stream, out);
    double t_own = secondsSince(t);
    t = Clock::now();
    zlibDecompress(zlib_stream, out);
    double t_zlib = secondsSince(t);
    own += t_own;
    zl += t_zlib;
    state.SetIterationTime(t_own);
  }
  state.SetLabel(std::string(nameOf(state.range(0))) + " level " + std::to_string(level));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["speed_vs_zlib"] = zl / own;
}

// `compress -b13` on a file, output discarded, counted; seconds of the run.
double runCompress(const std::string &path, bool decompress, size_t *out_size) {
  // Output is piped to wc -c, so only its byte count comes back; the path is single-quoted for the
  // shell.
  std::string cmd = std::string(decompress ? "compress -d -c < '" : "compress -b13 -f -c < '") + path + "' | wc -c";
  auto t = std::chrono::steady_clock::now();
  FILE *p = popen(cmd.c_str(), "r");
  unsigned long long n = 0;
  // A failed popen or an unreadable count leaves the size at 0.
  if (p == nullptr || fscanf(p, "%llu", &n) != 1) n = 0;
  if (p) pclose(p);
  if (out_size) *out_size = size_t(n);
  return wallSince(t);
}

// LZC beside compress -b13 (its wall time, process start included): MB/s and ratio.
void BM_Lzc(benchmark::State &state) {
  const Bytes &in = inputOf(state.range(0));
  bool decompress = state.range(1) != 0;
  // The process id in the directory name keeps simultaneous runs apart.
  std::string dir = std::filesystem::temp_directory_path() / ("bench_cs_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string plain = dir + "/in", packed = dir + "/in.Z";
  FILE *f = fopen(plain.c_str(), "wb");
  fwrite(in.data(), 1, in.size(), f);
  fclose(f);
  // The .Z file is made once, outside timing, for the decompression runs.
  std::system(("compress -b13 -f -c < '" + plain + "' > '" + packed + "'").c_str());
  Bytes own_stream = ownCompress(in, 0);
  // A null zlib stream limits the check to the library's own stream.
  checkRoundTrip(state, in, own_stream, nullptr);
  Bytes out(in.size());
  double own = 0, tool = 0;
  size_t tool_size = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    if (decompress) ownDecompress(own_stream, out);
    else benchmark::DoNotOptimize(ownCompress(in, 0));
    double t_own = secondsSince(t);
    own += t_own;
    // The tool's time is summed for the counters but not reported as iteration time.
    tool += runCompress(decompress ? packed : plain, decompress, &tool_size);
    state.SetIterationTime(t_own);
  }
  std::filesystem::remove_all(dir);
  // Decimal megabytes: 4194304 bytes over 10 iterations gives about 41.94 MB.
  double mb = double(in.size()) * double(state.iterations()) / 1e6;
  state.SetLabel(std::string(nameOf(state.range(0))) + (decompress ? " decompress" : " compress"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["own_MBps"] = mb / own;
  state.counters["compress_b13_MBps"] = mb / tool;
  if (!decompress) {
    state.counters["own_ratio"] = double(in.size()) / double(own_stream.size());
    state.counters["compress_b13_ratio"] = double(in.size()) / double(tool_size);
  }
}

void BM_Crc32(benchmark::State &state) {
  const Bytes &in = inputOf(state.range(0));
  // With an initial value and final XOR of 0xFFFFFFFF, the result is comparable to zlib's crc32
  // started from 0, which applies that conditioning itself.
  if ((CRC32Buf(0xFFFFFFFFu, in.data(), unsigned(in.size())) ^ 0xFFFFFFFFu) != crc32(0, in.data(), uInt(in.size())))
    state.SkipWithError("CRCs differ");
  double own = 0, zl = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(CRC32Buf(0xFFFFFFFFu, in.data(), unsigned(in.size())));
    double t_own = secondsSince(t);
    t = Clock::now();
    benchmark::DoNotOptimize(crc32(0, in.data(), uInt(in.size())));
    zl += secondsSince(t);
    own += t_own;
    state.SetIterationTime(t_own);
  }
  state.SetLabel(nameOf(state.range(0)));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["speed_vs_zlib"] = zl / own;
}

// Registers six runs: inputs 0 and 1, each at levels 1, 6 and 9.
void levels(benchmark::internal::Benchmark *b) {
  for (int input : {0, 1})
    for (int level : {1, 6, 9}) b->Args({input, level});
}

} // namespace

BENCHMARK(BM_LzhCompress)->Apply(levels)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzhDecompress)->Apply(levels)->UseManualTime()->Unit(benchmark::kMillisecond);
// Each pair is {input, decompress}, covering both inputs in both directions.
BENCHMARK(BM_Lzc)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32)->Args({0})->Args({1})->UseManualTime()->Unit(benchmark::kMillisecond);
