// EBCDIC and 7-bit conversions of the code page primitives next to glibc's
// iconv (IBM500 <-> ISO-8859-1), same data, same buffer sizes.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <vector>

#include "krn/rscp/rscpsc6.h"
#include "krn/rscp/rscpsce8.h"

namespace {

std::vector<char> sample(size_t n, bool ebcdic) {
  // Mostly text, some 8-bit bytes, as protocol texts and messages carry them.
  static const char text[] = "Conversation 4711 allocated on host appsrv-01 (gateway 3300), user M\xFCller.\n";
  std::vector<char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = text[i % (sizeof text - 1)];
  if (ebcdic) UcnToE8n(v.data(), v.data(), static_cast<int>(n));
  return v;
}

void iconvRun(benchmark::State &state, const char *to, const char *from, bool srcEbcdic) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> src = sample(n, srcEbcdic), dst(n);
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  for (auto _ : state) {
    char *in = src.data(), *out = dst.data();
    size_t inLeft = n, outLeft = n;
    if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
      state.SkipWithError("iconv failed");
      break;
    }
    benchmark::DoNotOptimize(dst.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void tableRun(benchmark::State &state, void (*convert)(char *, const char *, int), bool srcEbcdic) {
  int n = static_cast<int>(state.range(0));
  std::vector<char> src = sample(n, srcEbcdic), dst(n);
  for (auto _ : state) {
    convert(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_E8nToUcn(benchmark::State &state) { tableRun(state, E8nToUcn, true); }

void BM_iconv_IBM500_to_ISO8859_1(benchmark::State &state) {
  iconvRun(state, "ISO-8859-1", "IBM500", true);
}

void BM_UcnToE8n(benchmark::State &state) { tableRun(state, UcnToE8n, false); }

void BM_iconv_ISO8859_1_to_IBM500(benchmark::State &state) {
  iconvRun(state, "IBM500", "ISO-8859-1", false);
}

void BM_E8nToA7nVola(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  std::vector<char> src = sample(n, true);
  for (auto _ : state) benchmark::DoNotOptimize(E8nToA7nVola(src.data(), n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_UcnToUtf8nFastOverlap_2(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  std::vector<char> src = sample(n, false), dst(n);
  for (auto _ : state) {
    int len;
    UcnToUtf8nFastOverlap_2(dst.data(), n, &len, src.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_E8nToUcn)->Arg(64)->Arg(4096);
BENCHMARK(BM_iconv_IBM500_to_ISO8859_1)->Arg(64)->Arg(4096);
BENCHMARK(BM_UcnToE8n)->Arg(64)->Arg(4096);
BENCHMARK(BM_iconv_ISO8859_1_to_IBM500)->Arg(64)->Arg(4096);
BENCHMARK(BM_E8nToA7nVola)->Arg(64)->Arg(4096);
BENCHMARK(BM_UcnToUtf8nFastOverlap_2)->Arg(64)->Arg(4096);
