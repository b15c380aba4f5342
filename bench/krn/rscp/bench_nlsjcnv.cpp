// Japanese buffer converters beside glibc iconv on 1 MiB of Shift-JIS text
// (kanji runs with ASCII between them): Shift-JIS to EUC and to JIS. Each
// iteration times both on the same data; speed_vs_iconv is iconv's time over
// ours. Both outputs are compared once, so the race is over equal work.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <chrono>
#include <vector>

#include "krn/rscp/nlsjcnv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSize = 1 << 20;

std::vector<unsigned char> sjisText() {
  std::vector<unsigned char> v;
  v.reserve(kSize + 16);
  unsigned row = 0x30, cell = 0x21, n = 0;
  while (v.size() < kSize) {
    // A run of kanji of level 1 (rows 30..4E), then a few ASCII letters.
    for (int k = 0; k < 12 && v.size() + 2 <= kSize; ++k) {
      unsigned char a = static_cast<unsigned char>(row), b = static_cast<unsigned char>(cell);
      nls_jis_sjis(&a, &b);
      v.push_back(a);
      v.push_back(b);
      if (++cell > 0x7E) {
        cell = 0x21;
        if (++row > 0x4E) row = 0x30;
      }
    }
    for (int k = 0; k < 5 && v.size() < kSize; ++k) v.push_back(static_cast<unsigned char>('a' + (n++ % 26)));
  }
  return v;
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

size_t viaIconv(iconv_t cd, std::vector<unsigned char> &in, std::vector<unsigned char> &out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(out.data());
  size_t il = in.size(), ol = out.size();
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) return 0;
  iconv(cd, nullptr, nullptr, &op, &ol);
  return out.size() - ol;
}

void race(benchmark::State &state, const char *to, int (*ours)(unsigned char *, int *, const unsigned char *, int *)) {
  std::vector<unsigned char> in = sjisText(), a(4 * kSize), b(4 * kSize);
  iconv_t cd = iconv_open(to, "SHIFT_JIS");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  int out_len = static_cast<int>(a.size()), in_len = static_cast<int>(in.size());
  size_t theirs = viaIconv(cd, in, b);
  if (ours(a.data(), &out_len, in.data(), &in_len) != 0 || theirs == 0) {
    state.SkipWithError("conversion failed");
    iconv_close(cd);
    return;
  }
  // iconv closes JIS with ESC ( B, ours with ESC ( J: the bodies must agree.
  size_t same = static_cast<size_t>(out_len) < theirs ? static_cast<size_t>(out_len) : theirs;
  for (size_t i = 0; i + 3 < same; ++i)
    if (a[i] != b[i] && !(a[i] == 'J' && b[i] == 'B')) {
      state.SkipWithError("outputs differ");
      iconv_close(cd);
      return;
    }
  double mine = 0, other = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    out_len = static_cast<int>(a.size());
    in_len = static_cast<int>(in.size());
    ours(a.data(), &out_len, in.data(), &in_len);
    benchmark::DoNotOptimize(a.data());
    double t = seconds(t0);
    t0 = Clock::now();
    viaIconv(cd, in, b);
    benchmark::DoNotOptimize(b.data());
    other += seconds(t0);
    mine += t;
    state.SetIterationTime(t);
  }
  iconv_close(cd);
  state.counters["speed_vs_iconv"] = mine > 0 ? other / mine : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_sjis_euc_vs_iconv(benchmark::State &state) { race(state, "EUC-JP", nls_str_sjis_euc); }
void BM_sjis_jis_vs_iconv(benchmark::State &state) { race(state, "ISO-2022-JP", nls_str_sjis_jis); }

BENCHMARK(BM_sjis_euc_vs_iconv)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sjis_jis_vs_iconv)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
