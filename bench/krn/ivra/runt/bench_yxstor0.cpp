// Storage of the table runtime next to malloc/free, its overhead next to
// glibc's own bookkeeping, and yx_crc32 next to zlib's crc32.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <vector>

#include "base/thr/thr.h"
#include "krn/ivra/runt/yxcrc.h"
#include "krn/ivra/runt/yxstor0.h"

namespace {

// The storage lock only locks in threaded mode.
const bool started = [] {
  ThrSharedLibraryAware();
  return ThrProcInit() == THR_RC_OK;
}();

// A batch of blocks per iteration, so that the list and the live set hold
// more than one block at a time.
constexpr int kBatch = 64;

void BM_RstgGetFree(benchmark::State &state) {
  if (!started) state.SkipWithError("no thread library");
  const uint64_t size = (uint64_t)state.range(0);
  void *blocks[kBatch];
  for (auto _ : state) {
    for (auto &b : blocks) b = rstg_get(4, 1, 0, size, RSTG_NO_FILL);
    for (auto &b : blocks) rstg_free(4, b, RSTG_FREE_ONE, 0);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RstgGetFree)->RangeMultiplier(4)->Range(16, 4096)->Threads(1)->Threads(8);

void BM_MallocFree(benchmark::State &state) {
  const size_t size = (size_t)state.range(0);
  void *blocks[kBatch];
  for (auto _ : state) {
    for (auto &b : blocks) benchmark::DoNotOptimize(b = malloc(size));
    for (auto &b : blocks) free(b);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MallocFree)->RangeMultiplier(4)->Range(16, 4096)->Threads(1)->Threads(8);

// Bytes the heap holds per data byte with 10000 live blocks: glibc's count of
// allocated bytes against the storage module's count of data bytes, and the
// same for plain malloc.
void BM_StorageOverhead(benchmark::State &state) {
  const size_t size = (size_t)state.range(0);
  const int n = 10000;
  double rstg_ratio = 0, malloc_ratio = 0;
  for (auto _ : state) {
    std::vector<void *> blocks(n);
    size_t heap0 = mallinfo2().uordblks;
    uint64_t bytes0 = 0, bytes1 = 0;
    rstg_get_stats(nullptr, &bytes0, nullptr, nullptr);
    for (auto &b : blocks) b = rstg_get(4, 1, 0, size, RSTG_NO_FILL);
    size_t heap1 = mallinfo2().uordblks;
    rstg_get_stats(nullptr, &bytes1, nullptr, nullptr);
    for (auto &b : blocks) rstg_free(4, b, RSTG_FREE_ONE, 0);
    rstg_ratio = (double)(heap1 - heap0) / (double)(bytes1 - bytes0);

    heap0 = mallinfo2().uordblks;
    for (auto &b : blocks) b = malloc(size);
    heap1 = mallinfo2().uordblks;
    for (auto &b : blocks) free(b);
    malloc_ratio = (double)(heap1 - heap0) / ((double)size * n);
  }
  state.counters["rstg_heap_per_byte"] = rstg_ratio;
  state.counters["malloc_heap_per_byte"] = malloc_ratio;
}
BENCHMARK(BM_StorageOverhead)->RangeMultiplier(4)->Range(16, 4096)->Iterations(3);

void BM_YxCrc32(benchmark::State &state) {
  std::vector<unsigned char> data((size_t)state.range(0), 0x5A);
  for (auto _ : state) {
    uint32_t crc = 0;
    benchmark::DoNotOptimize(yx_crc32(data.data(), data.size(), &crc));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_YxCrc32)->Arg(4096)->Arg(1 << 20);

void BM_ZlibCrc32(benchmark::State &state) {
  std::vector<unsigned char> data((size_t)state.range(0), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, data.data(), (uInt)data.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(4096)->Arg(1 << 20);

} // namespace
