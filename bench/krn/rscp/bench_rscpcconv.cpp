// 1 MiB conversions through rscpCConvert (object activated once, with the
// convenience converters' settings: substitution, control codes and own
// characters on) beside glibc iconv (iconv_t opened once) and ICU's
// ucnv_convertEx (converters opened once) on the same input: Latin-1 prose
// with about a tenth of its letters above 0x7F in its ISO 8859-1, IBM 273,
// UTF-8 and UTF-16LE forms, and Japanese prose with ASCII for Shift-JIS.
// The three outputs are compared before anything is timed.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <string>
#include <vector>

#include "base/thr/thr.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpmc.h"
#include "bench/krn/rscp/rscpbench_iconv.h"

namespace {

using rscpbench::viaIconv;
using rscpbench::viaIcu;

constexpr size_t kSize = 1 << 20;

struct Case {
  const char *from, *to;  // code pages
  const char *iconv_from, *iconv_to, *icu_from, *icu_to;
  bool japanese;
  int enforce_f1;
};

const Case kCases[] = {
    {"1100", "4110", "ISO-8859-1", "UTF-8", "ISO-8859-1", "UTF-8", false, 0},
    {"4110", "1100", "UTF-8", "ISO-8859-1", "UTF-8", "ISO-8859-1", false, 0},
    {"1100", "4103", "ISO-8859-1", "UTF-16LE", "ISO-8859-1", "UTF-16LE", false, 0},
    {"4103", "1100", "UTF-16LE", "ISO-8859-1", "UTF-16LE", "ISO-8859-1", false, 0},
    {"0100", "1100", "IBM273", "ISO-8859-1", "ibm-273", "ISO-8859-1", false, 0},
    {"1100", "0100", "ISO-8859-1", "IBM273", "ISO-8859-1", "ibm-273", false, 0},
    {"0100", "1100", "IBM273", "ISO-8859-1", "ibm-273", "ISO-8859-1", false, 3},
    {"1100", "0100", "ISO-8859-1", "IBM273", "ISO-8859-1", "ibm-273", false, 3},
    {"8000", "4110", "SHIFT_JIS", "UTF-8", "shift_jis", "UTF-8", true, 0},
    {"4110", "8000", "UTF-8", "SHIFT_JIS", "UTF-8", "shift_jis", true, 0},
};

// The prose as UTF-8: German words, about one letter in ten above 0x7F.
std::string latinProse() {
  static const char *const kWords[] = {"Stra\xC3\x9F" "e", "und", "der", "M\xC3\xBC" "ller", "fahren", "nach",
                                       "K\xC3\xB6ln", "mit", "dem", "Zug", "heute", "sch\xC3\xB6n", "Wetter",
                                       "die", "Kinder", "spielen", "im", "Garten", "gr\xC3\xBC\xC3\x9F" "en",
                                       "alle", "B\xC3\xA4" "cker", "Brot", "Haus", "Abend"};
  std::string s;
  for (size_t k = 0; s.size() < 2 * kSize; ++k) {
    s += kWords[(k * 7) % (sizeof kWords / sizeof *kWords)];
    s += k % 11 == 10 ? ".\n" : " ";
  }
  return s;
}

std::string japaneseProse() {
  static const char kSentence[] =
      "\xE4\xBB\x8A\xE6\x9C\x9D\xE3\x81\xAF\xE6\x97\xA9\xE3\x81\x8F\xE8\xB5\xB7\xE3\x81\x8D\xE3\x81\xA6 "
      "(kesa) \xE9\xA7\x85\xE3\x81\xBE\xE3\x81\xA7\xE6\xAD\xA9\xE3\x81\x8D\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F"
      "\xE3\x80\x82 Tokyo 2024, \xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A\xE3\x81\xA8\xE6\xBC\xA2\xE5\xAD"
      "\x97\xE3\x80\x82\n";
  std::string s;
  while (s.size() < 2 * kSize) s += kSentence;
  return s;
}

size_t viaOurs(rscpCObj_t *o, const std::string &in, std::string *out) {
  unsigned char *op = reinterpret_cast<unsigned char *>(&(*out)[0]), *ostart = op;
  const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data());
  // The flat table translates byte for byte into an output of the same size.
  size_t room = o->method == 12 ? in.size() : out->size();
  int rc = rscpCConvert(o, &op, ostart + room, &ip, ip + in.size());
  return rc == 0 ? static_cast<size_t>(op - ostart) : 0;
}

// Everything a case needs, set up once per process.
struct Setup {
  std::string input, expected;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  UConverter *icu_from = nullptr, *icu_to = nullptr;
  rscpCObj_t obj;
  std::string error;

  explicit Setup(const Case &c) {
    ThrProcInit();
    if (rscpgs__get_h_ccc_state() != RSCPMC_INITIALIZED && rscpi_init(-1) != 0) {
      error = "rscpi_init failed";
      return;
    }
    // The input in its source form, whole lines up to 1 MiB.
    std::string prose = c.japanese ? japaneseProse() : latinProse();
    iconv_t enc = iconv_open(c.iconv_from, "UTF-8");
    std::string buf(4 * prose.size() + 16, '\0');
    for (size_t at = 0; at < prose.size();) {
      size_t end = prose.find('\n', at) + 1;
      std::string line = viaIconv(enc, prose.substr(at, end - at), &buf);
      if (line.empty() || input.size() + line.size() > kSize) break;
      input += line;
      at = end;
    }
    iconv_close(enc);
    if (input.size() < kSize / 2) {
      error = "input not made";
      return;
    }
    cd = iconv_open(c.iconv_to, c.iconv_from);
    UErrorCode err = U_ZERO_ERROR;
    icu_from = ucnv_open(c.icu_from, &err);
    icu_to = ucnv_open(c.icu_to, &err);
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
    std::string a(4 * input.size() + 16, '\0'), b = a, d = a;
    expected = viaIconv(cd, input, &a);
    size_t n = viaOurs(&obj, input, &b), m = viaIcu(icu_to, icu_from, input, &d);
    if (expected.empty() || n != expected.size() || b.compare(0, n, expected) != 0) {
      size_t k = 0;
      while (k < n && k < expected.size() && b[k] == expected[k]) ++k;
      char text[96];
      snprintf(text, sizeof text, "ours differs from iconv at byte %zu of %zu/%zu (%02X, iconv %02X)", k, n,
               expected.size(), k < n ? static_cast<unsigned char>(b[k]) : 0,
               k < expected.size() ? static_cast<unsigned char>(expected[k]) : 0);
      error = text;
    }
    else if (m != expected.size() || d.compare(0, m, expected) != 0)
      error = "ICU differs from iconv";
  }
};

Setup &setupOf(int k) {
  static std::vector<Setup *> all(sizeof kCases / sizeof *kCases, nullptr);
  if (all[static_cast<size_t>(k)] == nullptr) all[static_cast<size_t>(k)] = new Setup(kCases[k]);
  return *all[static_cast<size_t>(k)];
}

void label(benchmark::State &state, const Case &c) {
  std::string l = std::string(c.from) + "->" + c.to;
  if (c.enforce_f1 != 0) l += " flat";
  state.SetLabel(l);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_Convert_Own(benchmark::State &state) {
  Setup &s = setupOf(static_cast<int>(state.range(0)));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string out(4 * s.input.size() + 16, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(viaOurs(&s.obj, s.input, &out));
  label(state, kCases[state.range(0)]);
}

void BM_Convert_Iconv(benchmark::State &state) {
  Setup &s = setupOf(static_cast<int>(state.range(0)));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string out(4 * s.input.size() + 16, '\0');
  for (auto _ : state) {
    iconv(s.cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(s.input.data()), *op = &out[0];
    size_t il = s.input.size(), ol = out.size();
    iconv(s.cd, &ip, &il, &op, &ol);
    benchmark::DoNotOptimize(out.data());
  }
  label(state, kCases[state.range(0)]);
}

void BM_Convert_Icu(benchmark::State &state) {
  Setup &s = setupOf(static_cast<int>(state.range(0)));
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string out(4 * s.input.size() + 16, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(viaIcu(s.icu_to, s.icu_from, s.input, &out));
  label(state, kCases[state.range(0)]);
}

BENCHMARK(BM_Convert_Own)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert_Iconv)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert_Icu)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

}  // namespace
