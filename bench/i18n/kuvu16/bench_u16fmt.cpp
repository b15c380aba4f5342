// UTF-16 formatted output, formatted input and strtod next to the C
// library on the same narrow text and ICU's ustdio on UTF-16, in one run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>
#include <unicode/ustdio.h>

#include "i18n/kuvu16/u16_printf.h"
#include "i18n/kuvu16/u16_scanf.h"
#include "i18n/kuvu16/u16_strto.h"

namespace {

// One integer, one string, one floating format and a mix of all three.
const char *const kNarrow[] = {"id=%d count=%08lu hex=%#x", "name=%-12s tail=%.3s", "v=%.6f e=%e g=%g",
                               "%5d|%s|%.2f|%lld"};
const char *const kIcu[] = {"id=%d count=%08lu hex=%#x", "name=%-12S tail=%.3S", "v=%.6f e=%e g=%g",
                            "%5d|%S|%.2f|%lld"};
const char *const kNames[] = {"int", "string", "float", "mix"};

// Each char becomes one UTF-16 unit with the same value, so the ASCII formats, texts and numbers
// here map one to one.
std::u16string wide(const char *s) { return std::u16string(s, s + strlen(s)); }

// "connection" as NUL-terminated UTF-16 units, the same ten letters as kNarrowWord, so all three
// formatters print the same text.
const KUV_UTF16 kWord[] = {'c', 'o', 'n', 'n', 'e', 'c', 't', 'i', 'o', 'n', 0};
const char kNarrowWord[] = "connection";

// Calls format with range(0) as the case index on each iteration and labels the run from kNames by
// that index.
template <typename F>
void run(benchmark::State &state, F format) {
  // DoNotOptimize keeps the returned length alive so the formatting call cannot be dropped.
  for (auto _ : state) benchmark::DoNotOptimize(format(static_cast<int>(state.range(0))));
  state.SetLabel(kNames[state.range(0)]);
}

// bounded selects snprintf_sU16 or sprintf_sU16. Each case passes the same arguments as
// glibcFormat and icuFormat, so between the benchmarks only the formatter differs.
int u16Format(int which, bool bounded) {
  // One static 256-unit buffer is shared by both variants and every call; each call overwrites it.
  static KUV_UTF16 out[256];
  // Widened once on the first call, so the conversion to UTF-16 stays out of the timed loop after
  // that.
  static std::u16string f[4] = {wide(kNarrow[0]), wide(kNarrow[1]), wide(kNarrow[2]), wide(kNarrow[3])};
  const KUV_UTF16 *fmt = reinterpret_cast<const KUV_UTF16 *>(f[which].c_str());
  switch (which) {
  case 0: return bounded ? snprintf_sU16(out, 256, fmt, 42, 123456ul, 0xBEEF) : sprintf_sU16(out, 256, fmt, 42, 123456ul, 0xBEEF);
  case 1: return bounded ? snprintf_sU16(out, 256, fmt, kWord, kWord) : sprintf_sU16(out, 256, fmt, kWord, kWord);
  case 2: return bounded ? snprintf_sU16(out, 256, fmt, 3.14159, 6.02e23, 1e-5) : sprintf_sU16(out, 256, fmt, 3.14159, 6.02e23, 1e-5);
  // Case 3 and any higher index. 1ll << 40 is 1099511627776 as a long long, matching %lld.
  default: return bounded ? snprintf_sU16(out, 256, fmt, 7, kWord, 2.5, 1ll << 40) : sprintf_sU16(out, 256, fmt, 7, kWord, 2.5, 1ll << 40);
  }
}

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The same four cases on the narrow formats. The formats come from an array rather than literals,
// hence the warning switched off above.
int glibcFormat(int which) {
  static char out[256];
  switch (which) {
  case 0: return snprintf(out, 256, kNarrow[0], 42, 123456ul, 0xBEEF);
  case 1: return snprintf(out, 256, kNarrow[1], kNarrowWord, kNarrowWord);
  case 2: return snprintf(out, 256, kNarrow[2], 3.14159, 6.02e23, 1e-5);
  default: return snprintf(out, 256, kNarrow[3], 7, kNarrowWord, 2.5, 1ll << 40);
  }
}

// ICU's u_snprintf takes a narrow format with %S for UChar strings and writes UChar output; w is
// kWord viewed as UChar.
int icuFormat(int which) {
  static UChar out[256];
  const UChar *w = reinterpret_cast<const UChar *>(kWord);
  switch (which) {
  case 0: return u_snprintf(out, 256, kIcu[0], 42, 123456ul, 0xBEEF);
  case 1: return u_snprintf(out, 256, kIcu[1], w, w);
  case 2: return u_snprintf(out, 256, kIcu[2], 3.14159, 6.02e23, 1e-5);
  default: return u_snprintf(out, 256, kIcu[3], 7, w, 2.5, 1ll << 40);
  }
}

// The lambdas fix the bounded flag, so the two UTF-16 variants register as separate benchmarks.
void BM_sprintf_sU16(benchmark::State &s) { run(s, [](int w) { return u16Format(w, false); }); }
void BM_snprintf_sU16(benchmark::State &s) { run(s, [](int w) { return u16Format(w, true); }); }
void BM_glibc_snprintf(benchmark::State &s) { run(s, glibcFormat); }
void BM_icu_u_snprintf(benchmark::State &s) { run(s, icuFormat); }
// DenseRange(0, 3) registers one run per format case, 0 through 3.
BENCHMARK(BM_sprintf_sU16)->DenseRange(0, 3);
BENCHMARK(BM_snprintf_sU16)->DenseRange(0, 3);
BENCHMARK(BM_glibc_snprintf)->DenseRange(0, 3);
BENCHMARK(BM_icu_u_snprintf)->DenseRange(0, 3);

const char kScanText[] = "  1234 -987 connection 3.25e2 ff";
// %31s leaves room for the terminator in the 32-element string buffers below.
const char kScanFormat[] = "%d %ld %31s %lf %x";
const char kIcuScanFormat[] = "%d %ld %31S %lf %x";

// Text and format are widened once before the loop, so only the scan is timed.
void BM_sscanfU16(benchmark::State &state) {
  std::u16string text = wide(kScanText), format = wide(kScanFormat);
  int a;
  long b;
  KUV_UTF16 s[32];
  double d;
  unsigned x;
  for (auto _ : state)
    benchmark::DoNotOptimize(sscanfU16(reinterpret_cast<const KUV_UTF16 *>(text.c_str()),
                                       reinterpret_cast<const KUV_UTF16 *>(format.c_str()), &a, &b, s, &d, &x));
}
void BM_glibc_sscanf(benchmark::State &state) {
  int a;
  long b;
  char s[32];
  double d;
  unsigned x;
  for (auto _ : state) benchmark::DoNotOptimize(sscanf(kScanText, kScanFormat, &a, &b, s, &d, &x));
}
void BM_icu_u_sscanf(benchmark::State &state) {
  std::u16string text = wide(kScanText);
  int a;
  long b;
  UChar s[32];
  double d;
  unsigned x;
  for (auto _ : state)
    benchmark::DoNotOptimize(u_sscanf(reinterpret_cast<const UChar *>(text.c_str()), kIcuScanFormat, &a, &b, s, &d, &x));
}
BENCHMARK(BM_sscanfU16);
BENCHMARK(BM_glibc_sscanf);
BENCHMARK(BM_icu_u_sscanf);

// An ordinary value, a negative large exponent, a small fraction, a 30-digit integer with more
// digits than a double holds exactly, and a magnitude near the low end of the double range.
const char *const kNumbers[] = {"3.14159", "-6.02214076e23", "0.000123456789", "123456789012345678901234567890",
                                "1e-300"};

// Each iteration parses all five strings, which were widened once beforehand. A null end pointer
// means no end position is reported.
void BM_strtodU16(benchmark::State &state) {
  std::u16string n[5];
  for (int i = 0; i < 5; ++i) n[i] = wide(kNumbers[i]);
  for (auto _ : state)
    for (const auto &t : n) benchmark::DoNotOptimize(strtodU16(reinterpret_cast<const KUV_UTF16 *>(t.c_str()), nullptr));
}
void BM_glibc_strtod(benchmark::State &state) {
  for (auto _ : state)
    for (const char *t : kNumbers) benchmark::DoNotOptimize(strtod(t, nullptr));
}
BENCHMARK(BM_strtodU16);
BENCHMARK(BM_glibc_strtod);

}  // namespace
