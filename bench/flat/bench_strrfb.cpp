// The hot bounded text functions next to the C library calls they stand for.
#include "flat/strrfb.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// A terminated text of the given length at an odd offset, so that neither side
// starts aligned, and a destination with room for it.
struct Texts {
  std::vector<char> src;
  std::vector<char> dst;
  const char *s;
  char *d;
  size_t len;
  explicit Texts(size_t n) : src(n + 16, 'x'), dst(n + 16), len(n) {
    s = src.data() + 3;
    src[3 + n] = '\0';
    d = dst.data() + 5;
  }
};

// Runs op over a text of range(0) bytes and counts those bytes.
template <typename Op>
void run(benchmark::State &st, Op op) {
  Texts t(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    benchmark::DoNotOptimize(op(t));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void Sizes(benchmark::internal::Benchmark *b) {
  for (long n : {7, 32, 256, 4096}) b->Arg(n);
}

#define KUV_BENCH_TEXT(name, expr)                                       \
  void BM_##name(benchmark::State &st) { run(st, [](Texts &t) { return expr; }); } \
  BENCHMARK(BM_##name)->Apply(Sizes)

KUV_BENCH_TEXT(strnlenRFB, strnlenRFB(t.s, t.len + 8));
KUV_BENCH_TEXT(glibc_strnlen, strnlen(t.s, t.len + 8));
KUV_BENCH_TEXT(strcpy_sRFB, strcpy_sRFB(t.d, t.len + 8, t.s));
KUV_BENCH_TEXT(glibc_strcpy, strcpy(t.d, t.s));
KUV_BENCH_TEXT(glibc_memccpy, memccpy(t.d, t.s, '\0', t.len + 8));
KUV_BENCH_TEXT(strncpy_sRFB, strncpy_sRFB(t.d, t.len + 8, t.s, t.len));
KUV_BENCH_TEXT(memcpy_sRFB, memcpy_sRFB(t.d, t.len + 8, t.s, t.len));
KUV_BENCH_TEXT(glibc_memcpy, memcpy(t.d, t.s, t.len));

}  // namespace
