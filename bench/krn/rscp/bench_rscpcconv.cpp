// rscpCConvert (object activated once, with the convenience converters'
// settings: substitution, control codes and own characters on) beside glibc
// iconv (iconv_t opened once) and ICU's ucnv_convertEx (converters opened
// once) on the same input, at the sizes callers use: 64 B, 1 KiB, 4 KiB,
// 28000 B (a CPI-C turn) and 1 MiB. Texts: German prose for the Latin
// pages, Japanese, simplified and traditional Chinese prose for the East
// Asian pages, text of mixed scripts for the Unicode forms. The three
// outputs are compared at every size before anything is timed.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <string>

#include "base/thr/thr.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpmc.h"
#include "bench/krn/rscp/rscpbench_iconv.h"

namespace {

using rscpbench::Text;
using rscpbench::viaIconv;
using rscpbench::viaIcu;

// Holds one conversion direction, as rscp, iconv and ICU each name it, together with the prose
// kind and enforce_f1; a non-zero enforce_f1 is passed to rscpCSetUseF1, and Setup then insists on
// method 12.
struct Case {
  const char *from, *to;  // code pages
  const char *iconv_from, *iconv_to, *icu_from, *icu_to;
  Text text;
  int enforce_f1;
};

// The rows with enforce_f1 3 repeat the IBM273 pairs above them so that the flat table can be
// compared with the default path; a row's index is range(0).
const Case kCases[] = {
    {"1100", "4110", "ISO-8859-1", "UTF-8", "ISO-8859-1", "UTF-8", rscpbench::kLatin, 0},
    {"4110", "1100", "UTF-8", "ISO-8859-1", "UTF-8", "ISO-8859-1", rscpbench::kLatin, 0},
    {"1100", "4103", "ISO-8859-1", "UTF-16LE", "ISO-8859-1", "UTF-16LE", rscpbench::kLatin, 0},
    {"4103", "1100", "UTF-16LE", "ISO-8859-1", "UTF-16LE", "ISO-8859-1", rscpbench::kLatin, 0},
    {"0100", "1100", "IBM273", "ISO-8859-1", "ibm-273", "ISO-8859-1", rscpbench::kLatin, 0},
    {"1100", "0100", "ISO-8859-1", "IBM273", "ISO-8859-1", "ibm-273", rscpbench::kLatin, 0},
    {"0100", "1100", "IBM273", "ISO-8859-1", "ibm-273", "ISO-8859-1", rscpbench::kLatin, 3},
    {"1100", "0100", "ISO-8859-1", "IBM273", "ISO-8859-1", "ibm-273", rscpbench::kLatin, 3},
    {"8000", "4110", "SHIFT_JIS", "UTF-8", "shift_jis", "UTF-8", rscpbench::kJapanese, 0},
    {"4110", "8000", "UTF-8", "SHIFT_JIS", "UTF-8", "shift_jis", rscpbench::kJapanese, 0},
    {"8402", "4110", "GB18030", "UTF-8", "gb18030", "UTF-8", rscpbench::kChinese, 0},
    {"8300", "4110", "BIG5", "UTF-8", "windows-950", "UTF-8", rscpbench::kTraditional, 0},
    {"4103", "4110", "UTF-16LE", "UTF-8", "UTF-16LE", "UTF-8", rscpbench::kMixed, 0},
    {"4110", "4103", "UTF-8", "UTF-16LE", "UTF-8", "UTF-16LE", rscpbench::kMixed, 0},
};
// The count is derived from the array, so a new row is registered by cases without further edits.
constexpr int kCaseCount = sizeof kCases / sizeof *kCases;
const int kSizes[] = {64, 1024, 4096, 28000, 1 << 20};

// Returns the number of bytes written, or 0 when rscpCConvert fails, which callers read as
// failure.
size_t viaOurs(rscpCObj_t *o, const std::string &in, std::string *out) {
  unsigned char *op = reinterpret_cast<unsigned char *>(&(*out)[0]), *ostart = op;
  const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data());
  // The flat table translates byte for byte into an output of the same size.
  size_t room = o->method == 12 ? in.size() : out->size();
  int rc = rscpCConvert(o, &op, ostart + room, &ip, ip + in.size());
  return rc == 0 ? static_cast<size_t>(op - ostart) : 0;
}

// Everything a case needs at one size, set up once per process.
struct Setup {
  // expected is iconv's output, the reference for the other two.
  std::string input, expected;
  // Starting at iconv_open's failure value lets the combined check catch a Setup whose iconv_open
  // was never reached or failed.
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  UConverter *icu_from = nullptr, *icu_to = nullptr;
  rscpCObj_t obj;
  std::string error;

  Setup(const Case &c, size_t size) {
    ThrProcInit();
    // rscpi_init runs only while the state is not RSCPMC_INITIALIZED, so Setups built later in the
    // process reuse the first initialisation.
    if (rscpgs__get_h_ccc_state() != RSCPMC_INITIALIZED && rscpi_init(-1) != 0) {
      error = "rscpi_init failed";
      return;
    }
    input = rscpbench::encodedPrefix(rscpbench::prose(c.text, 2 * size + 64), c.iconv_from, size);
    // The input must reach three quarters of the requested size: 48 bytes for 64, 21000 for 28000.
    if (input.size() < size * 3 / 4) {
      error = "input not made";
      return;
    }
    cd = iconv_open(c.iconv_to, c.iconv_from);
    // One err serves both ucnv_open calls; ICU functions return at once on an error already set,
    // so U_FAILURE covers either failure.
    UErrorCode err = U_ZERO_ERROR;
    icu_from = ucnv_open(c.icu_from, &err);
    icu_to = ucnv_open(c.icu_to, &err);
    // Substitution, control codes and own characters are set before rscpCActivate, which runs in
    // the check below only when iconv and ICU opened.
    rscpCInit(&obj, c.from, c.to, RSCPC_MISS_SUBST, 0, 0);
    rscpCSetCtrlCodeCv(&obj, 1);
    rscpCSetKUVOwnChCv(&obj, 1);
    if (c.enforce_f1 != 0) rscpCSetUseF1(&obj, c.enforce_f1);
    if (cd == reinterpret_cast<iconv_t>(-1) || U_FAILURE(err) || rscpCActivate(&obj) != 0) {
      error = "converters not opened";
      return;
    }
    if (c.enforce_f1 != 0 && obj.method != 12) {
      error = "not the flat table";
      return;
    }
    // Four times the input plus 16 leaves room for the widest expansion of these pairs; a, b and d
    // are separate copies for the three libraries.
    std::string a(4 * input.size() + 16, '\0'), b = a, d = a;
    expected = viaIconv(cd, input, &a);
    size_t n = viaOurs(&obj, input, &b), m = viaIcu(icu_to, icu_from, input, &d);
    // On a mismatch, k is the first byte where ours and iconv differ, and the message reports it
    // with both lengths and both byte values, 0 standing in past an end.
    if (expected.empty() || n != expected.size() || b.compare(0, n, expected) != 0) {
      size_t k = 0;
      while (k < n && k < expected.size() && b[k] == expected[k]) ++k;
      // snprintf truncates a longer message to the 96-byte buffer.
      char text[96];
      snprintf(text, sizeof text, "ours differs from iconv at byte %zu of %zu/%zu (%02X, iconv %02X)", k, n,
               expected.size(), k < n ? static_cast<unsigned char>(b[k]) : 0,
               k < expected.size() ? static_cast<unsigned char>(expected[k]) : 0);
      error = text;
    } else if (m != expected.size() || d.compare(0, m, expected) != 0) {
      error = "ICU differs from iconv";
    }
  }
};

// range(0): the case; range(1): the input size.
Setup &setupOf(const benchmark::State &state) {
  // All three benchmarks of a case and size go through here and share the Setup, together with its
  // checked input.
  return rscpbench::setupFor<Setup>(kCases, state.range(0), state.range(1));
}

// Throughput uses the actual input size, which can be below range(1).
void label(benchmark::State &state, const Setup &s) {
  const Case &c = kCases[state.range(0)];
  state.SetLabel(rscpbench::pairLabel(c, c.enforce_f1 != 0 ? " flat" : ""));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.input.size()));
}

void BM_Convert_Own(benchmark::State &state) {
  Setup &s = setupOf(state);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string out(4 * s.input.size() + 16, '\0');
  // Each iteration converts the whole input with the same activated object.
  for (auto _ : state) benchmark::DoNotOptimize(viaOurs(&s.obj, s.input, &out));
  label(state, s);
}

void BM_Convert_Iconv(benchmark::State &state) {
  Setup &s = setupOf(state);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string out(4 * s.input.size() + 16, '\0');
  for (auto _ : state) {
    // The reset clears iconv's conversion state, so each iteration starts like the first.
    iconv(s.cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(s.input.data()), *op = &out[0];
    size_t il = s.input.size(), ol = out.size();
    iconv(s.cd, &ip, &il, &op, &ol);
    benchmark::DoNotOptimize(out.data());
  }
  label(state, s);
}

void BM_Convert_Icu(benchmark::State &state) {
  Setup &s = setupOf(state);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string out(4 * s.input.size() + 16, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(viaIcu(s.icu_to, s.icu_from, s.input, &out));
  label(state, s);
}

// Each case is paired with each size: 14 rows times 5 sizes gives 70 runs per benchmark.
void cases(benchmark::internal::Benchmark *b) {
  for (int k = 0; k < kCaseCount; ++k)
    for (int size : kSizes) b->Args({k, size});
}

BENCHMARK(BM_Convert_Own)->Apply(cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert_Iconv)->Apply(cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert_Icu)->Apply(cases)->Unit(benchmark::kMicrosecond);

}  // namespace
