// rscpCConvert at 64 B, 1 KiB, 4 KiB, 28000 B and 1 MiB beside glibc iconv
// (iconv_t opened once) and ICU's ucnv_convertEx (converters opened once):
// pairs of shortcut code pages ("1160" to "1101" on ASCII prose, "1160" to
// "0100" on German prose) with the T1 shortcut and with the same object
// bound to the ordinary input table, and the East Asian pairs Shift-JIS to and from UTF-8, GB 18030 (with
// four-byte sequences) to UTF-8 and Big5 to UTF-16LE. Inputs are seeded;
// the three outputs are compared before anything is timed.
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

using rscpbench::viaIconv;
using rscpbench::viaIcu;

using rscpbench::Text;
using rscpbench::kAscii;
using rscpbench::kChinese;
using rscpbench::kJapanese;
using rscpbench::kLatin;
using rscpbench::kTraditional;

struct Case {
  const char *from, *to;
  const char *iconv_from, *iconv_to, *icu_from, *icu_to;
  Text text;
  // Only the ASCII and Latin rows act on this flag; the East Asian rows keep true and are labelled
  // with no suffix.
  bool shortcut;  // false: the object is bound to the ordinary input table
};

// Each ASCII and Latin pair appears twice, shortcut then tables, on the same input.
const Case kCases[] = {
    {"1160", "1101", "CP1252", "ASCII", "windows-1252", "US-ASCII", kAscii, true},
    {"1160", "1101", "CP1252", "ASCII", "windows-1252", "US-ASCII", kAscii, false},
    {"1160", "0100", "CP1252", "IBM273", "windows-1252", "ibm-273", kLatin, true},
    {"1160", "0100", "CP1252", "IBM273", "windows-1252", "ibm-273", kLatin, false},
    {"8000", "4110", "SHIFT_JIS", "UTF-8", "shift_jis", "UTF-8", kJapanese, true},
    {"4110", "8000", "UTF-8", "SHIFT_JIS", "UTF-8", "shift_jis", kJapanese, true},
    {"8402", "4110", "GB18030", "UTF-8", "gb18030", "UTF-8", kChinese, true},
    {"8300", "4103", "BIG5", "UTF-16LE", "windows-950", "UTF-16LE", kTraditional, true},
};
const int kCaseCount = sizeof kCases / sizeof *kCases;

// The output limit is the full buffer, whatever the conversion method.
size_t viaOurs(rscpCObj_t *o, const std::string &in, std::string *out) {
  unsigned char *op = reinterpret_cast<unsigned char *>(&(*out)[0]), *o0 = op;
  const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data());
  int rc = rscpCConvert(o, &op, o0 + out->size(), &ip, ip + in.size());
  return rc == 0 ? static_cast<size_t>(op - o0) : 0;
}

struct Setup {
  std::string input, expected;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  UConverter *icu_from = nullptr, *icu_to = nullptr;
  rscpCObj_t obj;
  std::string error;

  Setup(const Case &c, size_t size) {
    ThrProcInit();
    // rscpi_init runs only while the state is not RSCPMC_INITIALIZED, so later Setups reuse it.
    if (rscpgs__get_h_ccc_state() != RSCPMC_INITIALIZED && rscpi_init(-1) != 0) {
      error = "rscpi_init failed";
      return;
    }
    input = rscpbench::encodedPrefix(rscpbench::prose(c.text, 2 * size + 64), c.iconv_from, size);
    // The input must reach three quarters of the requested size, for example 768 bytes for 1 KiB.
    if (input.size() < size * 3 / 4) {
      error = "input not made";
      return;
    }
    cd = iconv_open(c.iconv_to, c.iconv_from);
    UErrorCode err = U_ZERO_ERROR;
    icu_from = ucnv_open(c.icu_from, &err);
    icu_to = ucnv_open(c.icu_to, &err);
    // Control codes on, own characters off: the shortcut's conditions.
    rscpCInit(&obj, c.from, c.to, RSCPC_MISS_SUBST, 0, 0);
    rscpCSetCtrlCodeCv(&obj, 1);
    rscpCSetKUVOwnChCv(&obj, 0);
    // Short-circuit order means activation runs only after iconv and ICU have opened.
    if (cd == reinterpret_cast<iconv_t>(-1) || U_FAILURE(err) || rscpCActivate(&obj) != 0) {
      error = "converters not opened";
      return;
    }
    rscpCCCDir_t *e = rscpfd__find_dir(c.from);
    if (c.text == kAscii || c.text == kLatin) {
      // A shortcut row fails when activation left in_no equal to the source entry's in[1].t1, the
      // value the tables row binds.
      if (c.shortcut && obj.in_no == e->in[1].t1) {
        error = "no shortcut";
        return;
      }
      // Rebinding happens after activation and before the comparison, so the output checked
      // against iconv is the output later timed.
      if (!c.shortcut) obj.in_no = e->in[1].t1;
    }
    // Four times the input plus 16 covers the widest expansion of these pairs, with separate
    // copies for each library.
    std::string a(4 * input.size() + 16, '\0'), b = a, d = a;
    expected = viaIconv(cd, input, &a);
    size_t n = viaOurs(&obj, input, &b), m = viaIcu(icu_to, icu_from, input, &d);
    if (expected.empty() || n != expected.size() || b.compare(0, n, expected) != 0)
      error = "ours differs from iconv";
    else if (m != expected.size() || d.compare(0, m, expected) != 0)
      error = "ICU differs from iconv";
  }
};

// range(0): the case; range(1): the input size.
Setup &setupOf(const benchmark::State &state) {
  return rscpbench::setupFor<Setup>(kCases, state.range(0), state.range(1));
}

void label(benchmark::State &state, const Setup &s) {
  const Case &c = kCases[state.range(0)];
  // The suffix is " shortcut" or " tables" for the ASCII and Latin rows and empty for the East
  // Asian ones.
  state.SetLabel(rscpbench::pairLabel(c, c.text == kAscii || c.text == kLatin ? (c.shortcut ? " shortcut" : " tables") : ""));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.input.size()));
}

void BM_Shortcut_Own(benchmark::State &state) {
  Setup &s = setupOf(state);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string out(4 * s.input.size() + 16, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(viaOurs(&s.obj, s.input, &out));
  label(state, s);
}

void BM_Shortcut_Iconv(benchmark::State &state) {
  Setup &s = setupOf(state);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string out(4 * s.input.size() + 16, '\0');
  for (auto _ : state) {
    // The reset returns iconv to its initial state, so each iteration starts like the first.
    iconv(s.cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(s.input.data()), *op = &out[0];
    size_t il = s.input.size(), ol = out.size();
    iconv(s.cd, &ip, &il, &op, &ol);
    benchmark::DoNotOptimize(out.data());
  }
  label(state, s);
}

void BM_Shortcut_Icu(benchmark::State &state) {
  Setup &s = setupOf(state);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string out(4 * s.input.size() + 16, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(viaIcu(s.icu_to, s.icu_from, s.input, &out));
  label(state, s);
}

// Eight rows times five sizes give 40 runs per benchmark, with args {case index, size}.
void cases(benchmark::internal::Benchmark *b) {
  for (int k = 0; k < kCaseCount; ++k)
    for (int size : {64, 1024, 4096, 28000, 1 << 20}) b->Args({k, size});
}

BENCHMARK(BM_Shortcut_Own)->Apply(cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shortcut_Iconv)->Apply(cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shortcut_Icu)->Apply(cases)->Unit(benchmark::kMicrosecond);

}  // namespace
