// The convenience converters and the CPI-C conversions beside glibc iconv
// and ICU: the flat EBCDIC translation on 64 bytes and 1 MiB against an
// iconv_t opened once; the one-call UTF-8 converters on 32 bytes against
// iconv open+convert+close, a cached iconv_t and ICU's ucnv_convert; the
// prepared converter on 32 bytes; and the one-call converter from 8 threads
// at once (every call activates under the cache semaphore) against one
// iconv_t per thread. Each output is compared with iconv's once before
// timing; bench/table.py takes the ratios.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/thr/thr.h"
#include "krn/rscp/rscpcpic.h"
#include "krn/rscp/rscpuc3.h"

namespace {

// 32 bytes of German text in ISO 8859-1, and its UTF-8 form.
const char kLatin1[] = "Gr\xFC\xDF" "e aus K\xF6ln, \xC4pfel und \xD6l, ja";
static_assert(sizeof kLatin1 - 1 == 32);
const char kUtf8[] = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, \xC3\x84pfel und \xC3\x96l, ja";

std::vector<char> ebcdic(size_t n) {
  std::vector<char> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<char>(0x40 + (k * 37) % 0xC0);
  return v;
}

void start() {
  static bool once = (ThrProcInit(), true);
  (void)once;
}

// iconv's whole output of n bytes at p; empty when it fails.
std::string viaIconv(const char *to, const char *from, const char *p, size_t n) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out(4 * n + 4, '\0');
  char *ip = const_cast<char *>(p), *op = &out[0];
  size_t il = n, ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || il != 0) return std::string();
  out.resize(out.size() - ol);
  return out;
}

typedef int (*CpicFn)(char **, char *, const char **, const char *, const char *);

// CPI-C's EBCDIC is IBM 273's repertoire here: the input of each direction
// is compared with iconv's output once before timing.
void cpic(benchmark::State &state, CpicFn fn, const char *to, const char *from) {
  start();
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> in = ebcdic(n), out(n);
  {
    char *o = out.data();
    const char *i = in.data();
    if (fn(&o, o + n, &i, i + n, "1100") != 0 || viaIconv(to, from, in.data(), n) != std::string(out.data(), n)) {
      state.SkipWithError("output differs from iconv");
      return;
    }
  }
  for (auto _ : state) {
    char *o = out.data();
    const char *i = in.data();
    if (fn(&o, o + n, &i, i + n, "1100") != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CpicnToUcn(benchmark::State &state) { cpic(state, CpicnToUcn, "ISO-8859-1", "IBM273"); }
void BM_UcnToCpicn(benchmark::State &state) { cpic(state, UcnToCpicn, "IBM273", "ISO-8859-1"); }

// range(0): 0 IBM273 to ISO 8859-1, 1 back; range(1): bytes.
void BM_IconvIbm273(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(1));
  std::vector<char> in = ebcdic(n), out(n);
  iconv_t cd = state.range(0) == 0 ? iconv_open("ISO-8859-1", "IBM273") : iconv_open("IBM273", "ISO-8859-1");
  for (auto _ : state) {
    char *ip = in.data(), *op = out.data();
    size_t il = n, ol = n;
    iconv(cd, &ip, &il, &op, &ol);
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

// range(0): 0 native to UTF-8, 1 back.
void BM_OneCall(benchmark::State &state) {
  start();
  char out[128];
  int len = 0;
  {
    bool toUtf8 = state.range(0) == 0;
    const char *text = toUtf8 ? kLatin1 : kUtf8;
    int rc = toUtf8 ? UcsToUtf8s(out, sizeof out, &len, kLatin1) : Utf8sToUcs(out, sizeof out, &len, kUtf8);
    std::string theirs = toUtf8 ? viaIconv("UTF-8", "ISO-8859-1", text, strlen(text))
                                : viaIconv("ISO-8859-1", "UTF-8", text, strlen(text));
    if (rc != 0 || theirs != out) {
      state.SkipWithError("output differs from iconv");
      return;
    }
  }
  for (auto _ : state) {
    int rc = state.range(0) == 0 ? UcsToUtf8s(out, sizeof out, &len, kLatin1) : Utf8sToUcs(out, sizeof out, &len, kUtf8);
    if (rc != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void iconvOnce(iconv_t cd, bool toUtf8, char *out, size_t room) {
  const char *text = toUtf8 ? kLatin1 : kUtf8;
  char *ip = const_cast<char *>(text), *op = out;
  size_t il = strlen(text), ol = room - 1;
  iconv(cd, &ip, &il, &op, &ol);
  *op = 0;
}

iconv_t openIconv(bool toUtf8) {
  return toUtf8 ? iconv_open("UTF-8", "ISO-8859-1") : iconv_open("ISO-8859-1", "UTF-8");
}

void BM_IconvOpenConvertClose(benchmark::State &state) {
  bool toUtf8 = state.range(0) == 0;
  char out[128];
  for (auto _ : state) {
    iconv_t cd = openIconv(toUtf8);
    iconvOnce(cd, toUtf8, out, sizeof out);
    iconv_close(cd);
    benchmark::DoNotOptimize(out);
  }
}

// Also run from 8 threads, each with its own iconv_t.
void BM_IconvCached(benchmark::State &state) {
  bool toUtf8 = state.range(0) == 0;
  char out[128];
  iconv_t cd = openIconv(toUtf8);
  for (auto _ : state) {
    iconvOnce(cd, toUtf8, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  iconv_close(cd);
}

void BM_IcuConvert(benchmark::State &state) {
  bool toUtf8 = state.range(0) == 0;
  char out[128];
  for (auto _ : state) {
    UErrorCode err = U_ZERO_ERROR;
    const char *text = toUtf8 ? kLatin1 : kUtf8;
    ucnv_convert(toUtf8 ? "UTF-8" : "ISO-8859-1", toUtf8 ? "ISO-8859-1" : "UTF-8", out, sizeof out, text,
                 static_cast<int32_t>(strlen(text)), &err);
    if (U_FAILURE(err)) {
      state.SkipWithError("ucnv_convert failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_PreparedUcnToUtf8n_3(benchmark::State &state) {
  start();
  if (UcnToUtf8n_3prep() != 0) {
    state.SkipWithError("prep failed");
    return;
  }
  char out[128];
  {
    char *o = out;
    const char *i = kLatin1;
    if (UcnToUtf8n_3(&o, out + sizeof out, &i, kLatin1 + 32) != 0 ||
        std::string(out, static_cast<size_t>(o - out)) != viaIconv("UTF-8", "ISO-8859-1", kLatin1, 32)) {
      state.SkipWithError("output differs from iconv");
      return;
    }
  }
  for (auto _ : state) {
    char *o = out;
    const char *i = kLatin1;
    if (UcnToUtf8n_3(&o, out + sizeof out, &i, kLatin1 + 32) != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_CpicnToUcn)->Arg(64)->Arg(1024)->Arg(4096)->Arg(28000)->Arg(1 << 20);
BENCHMARK(BM_UcnToCpicn)->Arg(64)->Arg(1024)->Arg(4096)->Arg(28000)->Arg(1 << 20);
BENCHMARK(BM_IconvIbm273)->ArgsProduct({{0, 1}, {64, 1024, 4096, 28000, 1 << 20}});
BENCHMARK(BM_OneCall)->Arg(0)->Arg(1);
BENCHMARK(BM_OneCall)->Arg(0)->Threads(8)->UseRealTime();
BENCHMARK(BM_IconvOpenConvertClose)->Arg(0)->Arg(1);
BENCHMARK(BM_IconvCached)->Arg(0)->Arg(1);
BENCHMARK(BM_IconvCached)->Arg(0)->Threads(8)->UseRealTime();
BENCHMARK(BM_IcuConvert)->Arg(0)->Arg(1);
BENCHMARK(BM_PreparedUcnToUtf8n_3);

}  // namespace
