// EBCDIC and 7-bit conversions of the code page primitives next to glibc's
// iconv (IBM500 <-> ISO-8859-1), same data, same buffer sizes; each output
// is compared with iconv's once before timing.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <algorithm>
#include <vector>

#include "krn/rscp/rscpsc6.h"
#include "krn/rscp/rscpsce8.h"

namespace {

// Builds n bytes by cycling through the sample sentence, so n = 64 holds its first 64 characters;
// with ebcdic set, the same bytes are then converted to EBCDIC, and both sources carry the same
// text.
std::vector<char> sample(size_t n, bool ebcdic) {
  // Mostly text, some 8-bit bytes, as protocol texts and messages carry them.
  static const char text[] = "Conversation 4711 allocated on host appsrv-01 (gateway 3300), user M\xFCller.\n";
  std::vector<char> v(n);
  // The size minus one leaves the terminating NUL out of the cycle, so no zero byte enters the
  // data.
  for (size_t i = 0; i < n; i++) v[i] = text[i % (sizeof text - 1)];
  // The conversion runs in place, with target and source on the same buffer.
  if (ebcdic) UcnToE8n(v.data(), v.data(), static_cast<int>(n));
  return v;
}

// Times iconv alone on range(0) bytes; dst is exactly n bytes, which is enough because IBM500 and
// ISO-8859-1 both use one byte per character.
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
    // A failed call stops the loop and marks the run as errored instead of timing partial work.
    if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
      state.SkipWithError("iconv failed");
      break;
    }
    benchmark::DoNotOptimize(dst.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// iconv's output of the same input, compared once before timing.
bool sameAsIconv(const std::vector<char> &src, const std::vector<char> &ours, const char *to, const char *from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::vector<char> theirs(src.size());
  // iconv takes a non-const char pointer but only reads the input through it.
  char *in = const_cast<char *>(src.data()), *out = theirs.data();
  size_t inLeft = src.size(), outLeft = theirs.size();
  bool ok = iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1) && inLeft == 0 && theirs == ours;
  iconv_close(cd);
  return ok;
}

// The function converts once, untimed, and checks the result against iconv under the names from
// and to, which must describe the direction convert performs; only then is convert timed.
void tableRun(benchmark::State &state, void (*convert)(char *, const char *, int), bool srcEbcdic, const char *to,
              const char *from) {
  int n = static_cast<int>(state.range(0));
  std::vector<char> src = sample(n, srcEbcdic), dst(n);
  convert(dst.data(), src.data(), n);
  if (!sameAsIconv(src, dst, to, from)) {
    state.SkipWithError("output differs from iconv");
    return;
  }
  for (auto _ : state) {
    convert(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_E8nToUcn(benchmark::State &state) { tableRun(state, E8nToUcn, true, "ISO-8859-1", "IBM500"); }

void BM_iconv_IBM500_to_ISO8859_1(benchmark::State &state) {
  iconvRun(state, "ISO-8859-1", "IBM500", true);
}

void BM_UcnToE8n(benchmark::State &state) { tableRun(state, UcnToE8n, false, "IBM500", "ISO-8859-1"); }

void BM_iconv_ISO8859_1_to_IBM500(benchmark::State &state) {
  iconvRun(state, "IBM500", "ISO-8859-1", false);
}

// E8nToA7nVola returns a pointer to its own output, and the loop hands that pointer to
// DoNotOptimize; the check first confirms that E8nToUcn agrees with iconv, then requires each
// 7-bit byte to equal the Latin-1 byte below 0x80 and '#' otherwise, so 0xFC (a negative char)
// must come out as '#'.
void BM_E8nToA7nVola(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  std::vector<char> src = sample(n, true);
  // What iconv makes of the EBCDIC, each byte above 0x7F as '#'.
  std::vector<char> latin(static_cast<size_t>(n));
  E8nToUcn(latin.data(), src.data(), n);
  const char *seven = E8nToA7nVola(src.data(), n);
  if (!sameAsIconv(src, latin, "ISO-8859-1", "IBM500") ||
      !std::equal(latin.begin(), latin.end(), seven, [](char l, char a) { return a == (l >= 0 ? l : '#'); })) {
    state.SkipWithError("output differs from iconv");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(E8nToA7nVola(src.data(), n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_UcnToUtf8nFastOverlap_2(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  std::vector<char> src = sample(n, false), dst(n);
  {
    // No baseline: 7-bit bytes stay, each other byte becomes one 7-bit byte.
    int len = 0;
    // Arguments are target, its capacity, the returned length, source and source length; the
    // capacity equals n because every byte maps to exactly one byte.
    UcnToUtf8nFastOverlap_2(dst.data(), n, &len, src.data(), n);
    bool ok = len == n;
    // Having ok in the loop condition stops the scan at the first mismatch.
    for (int k = 0; ok && k < n; ++k)
      ok = src[static_cast<size_t>(k)] >= 0 ? dst[static_cast<size_t>(k)] == src[static_cast<size_t>(k)]
                                            : dst[static_cast<size_t>(k)] >= 0;
    if (!ok) {
      state.SkipWithError("output is not the 7-bit text");
      return;
    }
  }
  for (auto _ : state) {
    int len;
    UcnToUtf8nFastOverlap_2(dst.data(), n, &len, src.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

// The sizes callers use, up to a CPI-C turn and 1 MiB.
static void sizes(benchmark::internal::Benchmark *b) {
  for (int n : {64, 1024, 4096, 28000, 1 << 20}) b->Arg(n);
}

BENCHMARK(BM_E8nToUcn)->Apply(sizes);
BENCHMARK(BM_iconv_IBM500_to_ISO8859_1)->Apply(sizes);
BENCHMARK(BM_UcnToE8n)->Apply(sizes);
BENCHMARK(BM_iconv_ISO8859_1_to_IBM500)->Apply(sizes);
// The 7-bit conversions run only at two sizes and have no iconv twin.
BENCHMARK(BM_E8nToA7nVola)->Arg(64)->Arg(4096);
BENCHMARK(BM_UcnToUtf8nFastOverlap_2)->Arg(64)->Arg(4096);
