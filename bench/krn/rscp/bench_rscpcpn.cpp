// The code page of a character set name: a name the name cache holds, and
// names that need the scan of the name table, beside ICU's alias lookup
// (ucnv_getCanonicalName with the IANA standard) of the same names.
#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

#include <string.h>

#include "base/thr/thr.h"
#include "krn/rscp/rscpcpn.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpmc.h"

namespace {

const char *const kCached[] = {"UTF-8"};
const char *const kScanned[] = {"koi8-r", "Big5-HKSCS", "windows-1256", "EUC-KR"};

void setUp() {
  static bool done = [] {
    ThrProcInit();
    rscpi_init(-1);
    return true;
  }();
  (void)done;
}

template <size_t N>
void ours(benchmark::State &state, const char *const (&names)[N]) {
  setUp();
  char cp[4];
  size_t i = 0;
  for (auto _ : state) {
    int rc = rscpCPFromName(cp, names[i++ % N], -1);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(cp);
  }
}

template <size_t N>
void icu(benchmark::State &state, const char *const (&names)[N]) {
  size_t i = 0;
  for (auto _ : state) {
    UErrorCode err = U_ZERO_ERROR;
    const char *canon = ucnv_getCanonicalName(names[i++ % N], "IANA", &err);
    benchmark::DoNotOptimize(canon);
  }
}

void BM_CPFromName_Cached(benchmark::State &s) { ours(s, kCached); }
void BM_CPFromName_Scan(benchmark::State &s) { ours(s, kScanned); }
void BM_Icu72_CanonicalName_Cached(benchmark::State &s) { icu(s, kCached); }
void BM_Icu72_CanonicalName_Scan(benchmark::State &s) { icu(s, kScanned); }

BENCHMARK(BM_CPFromName_Cached);
BENCHMARK(BM_CPFromName_Scan);
BENCHMARK(BM_Icu72_CanonicalName_Cached);
BENCHMARK(BM_Icu72_CanonicalName_Scan);

} // namespace
