// Cold first load of a code page pair: a fresh cache (rscpf_finish,
// rscpi_init), then the input table of the source and the output table of
// the target loaded as activation loads them, beside glibc's iconv_open,
// first iconv and iconv_close and ICU's ucnv_open, first conversion and
// ucnv_close of the same pairs (ICU's converter data cache flushed each
// time). Reported side by side, no goal.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <string.h>

#include "base/thr/thr.h"
#include "krn/rscp/rscpdl.h"
#include "krn/rscp/rscpmc.h"

namespace {

struct Pair {
  const char *from, *to;          // code pages
  const char *iconv_from, *iconv_to, *icu_from, *icu_to;
  const char *text;  // a few characters in the source code page
};

const Pair kPairs[] = {
    {"1100", "4110", "ISO-8859-1", "UTF-8", "ISO-8859-1", "UTF-8", "Gr\xFC\xDF" "e aus K\xF6ln"},
    {"4110", "1100", "UTF-8", "ISO-8859-1", "UTF-8", "ISO-8859-1", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"},
    {"8000", "4110", "SHIFT_JIS", "UTF-8", "Shift_JIS", "UTF-8", "\x93\xFA\x96\x7B\x8C\xEA abc"},
    {"8402", "4110", "GB18030", "UTF-8", "GB18030", "UTF-8", "\xD6\xD0\xCE\xC4\x81\x30\x81\x30 abc"},
};

void BM_cold_load(benchmark::State &state) {
  const Pair &p = kPairs[state.range(0)];
  ThrProcInit();
  for (auto _ : state) {
    rscpf_finish(-1);
    int rc = rscpi_init(-1);
    if (rc == 0) rc = rscpRequestSemaAndWritePermission(1);
    if (rc == 0) {
      rc = rscplc__load_codepage(6, rscpfd__find_dir(p.from));
      if (rc == 0) rc = rscplc__load_codepage(22, rscpfd__find_dir(p.to));
      rscpReleaseWritePermissionAndSema(2);
    }
    if (rc != 0) {
      state.SkipWithError("load failed");
      break;
    }
  }
  rscpf_finish(-1);
  state.SetLabel(std::string(p.from) + "->" + p.to);
}

void BM_iconv_first(benchmark::State &state) {
  const Pair &p = kPairs[state.range(0)];
  char out[256];
  for (auto _ : state) {
    iconv_t cd = iconv_open(p.iconv_to, p.iconv_from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      state.SkipWithError("iconv_open failed");
      break;
    }
    char *ip = const_cast<char *>(p.text), *op = out;
    size_t il = strlen(p.text), ol = sizeof out;
    iconv(cd, &ip, &il, &op, &ol);
    benchmark::DoNotOptimize(out);
    iconv_close(cd);
  }
  state.SetLabel(std::string(p.from) + "->" + p.to);
}

void BM_icu_first(benchmark::State &state) {
  const Pair &p = kPairs[state.range(0)];
  char out[256];
  for (auto _ : state) {
    ucnv_flushCache();
    UErrorCode err = U_ZERO_ERROR;
    UConverter *from = ucnv_open(p.icu_from, &err);
    UConverter *to = ucnv_open(p.icu_to, &err);
    if (U_FAILURE(err)) {
      state.SkipWithError("ucnv_open failed");
      ucnv_close(from);
      ucnv_close(to);
      break;
    }
    char *op = out;
    const char *ip = p.text;
    ucnv_convertEx(to, from, &op, out + sizeof out, &ip, p.text + strlen(p.text), nullptr, nullptr, nullptr,
                   nullptr, true, true, &err);
    benchmark::DoNotOptimize(out);
    ucnv_close(from);
    ucnv_close(to);
  }
  state.SetLabel(std::string(p.from) + "->" + p.to);
}

BENCHMARK(BM_cold_load)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_iconv_first)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_icu_first)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
