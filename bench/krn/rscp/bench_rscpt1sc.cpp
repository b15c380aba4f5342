// rscpCConvert at 4 KiB and 1 MiB beside glibc iconv (iconv_t opened once)
// and ICU's ucnv_convertEx (converters opened once): a single-byte pair of
// shortcut code pages ("1160" to "1101", ASCII prose) with the T1 shortcut
// and with the same object bound to the ordinary input table, and the East
// Asian pairs Shift-JIS to and from UTF-8, GB 18030 (with four-byte
// sequences) to UTF-8 and Big5 to UTF-16LE. Inputs are seeded; the three
// outputs are compared before anything is timed.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <random>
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

enum Text { kAscii, kJapanese, kChinese, kTraditional };

struct Case {
  const char *from, *to;
  const char *iconv_from, *iconv_to, *icu_from, *icu_to;
  Text text;
  bool shortcut;  // false: the object is bound to the ordinary input table
};

const Case kCases[] = {
    {"1160", "1101", "CP1252", "ASCII", "windows-1252", "US-ASCII", kAscii, true},
    {"1160", "1101", "CP1252", "ASCII", "windows-1252", "US-ASCII", kAscii, false},
    {"8000", "4110", "SHIFT_JIS", "UTF-8", "shift_jis", "UTF-8", kJapanese, true},
    {"4110", "8000", "UTF-8", "SHIFT_JIS", "UTF-8", "shift_jis", kJapanese, true},
    {"8402", "4110", "GB18030", "UTF-8", "gb18030", "UTF-8", kChinese, true},
    {"8300", "4103", "BIG5", "UTF-16LE", "windows-950", "UTF-16LE", kTraditional, true},
};
const int kCaseCount = sizeof kCases / sizeof *kCases;

void utf8(std::string *s, uint32_t c) {
  if (c < 0x80) {
    s->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s->push_back(static_cast<char>(0xC0 | c >> 6));
    s->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s->push_back(static_cast<char>(0xE0 | c >> 12));
    s->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    s->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s->push_back(static_cast<char>(0xF0 | c >> 18));
    s->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    s->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    s->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Seeded text as UTF-8, a little over `size` bytes: ASCII words with the
// script's characters between. Japanese: JIS level-1 kanji (U+4E00 block
// members Shift-JIS holds) and kana; Chinese: common Han and characters only
// GB 18030's four-byte sequences reach (Latin Extended, Cyrillic
// supplement); traditional: Han of Big5's level 1.
std::string prose(Text t, size_t size) {
  static const uint32_t kKanji[] = {0x4E9C, 0x5516, 0x611B, 0x60AA, 0x63E1, 0x5727, 0x6271, 0x5B89, 0x6697, 0x6848,
                                    0x4EE5, 0x4F0A, 0x4F4D, 0x4F9D, 0x5049, 0x56F2, 0x5937, 0x59D4, 0x5A01, 0x5C09};
  static const uint32_t kKana[] = {0x3042, 0x3044, 0x3046, 0x304B, 0x306E, 0x3067, 0x30AB, 0x30BF, 0x30CA, 0x3002};
  static const uint32_t kHan[] = {0x4E00, 0x4E2D, 0x56FD, 0x4EBA, 0x5927, 0x5B66, 0x6587, 0x5B57, 0x5929, 0x5730};
  static const uint32_t kTraditionalHan[] = {0x4E00, 0x4E2D, 0x570B, 0x4EBA, 0x5927,
                                            0x5B78, 0x6587, 0x5B57, 0x5929, 0x5730};
  static const uint32_t kFour[] = {0x0100, 0x0101, 0x0452, 0x0453, 0x1E00, 0x1E3F, 0x2170, 0x3400};
  static const char *const kWords[] = {"the", "train", "leaves", "at", "seven", "and", "arrives", "in", "Tokyo"};
  std::mt19937 rng(68);
  std::string s;
  while (s.size() < size) {
    s += kWords[rng() % 9];
    if (t == kAscii) {
      s += rng() % 12 == 0 ? ".\n" : " ";
      continue;
    }
    s += ' ';
    for (int k = 0; k < 4; ++k) {
      switch (t) {
        case kJapanese:
          utf8(&s, rng() % 2 ? kKanji[rng() % 20] : kKana[rng() % 10]);
          break;
        case kChinese:
          utf8(&s, rng() % 4 ? kHan[rng() % 10] : kFour[rng() % 8]);
          break;
        default:
          utf8(&s, kTraditionalHan[rng() % 10]);
          break;
      }
    }
    s += rng() % 8 == 0 ? "\n" : " ";
  }
  return s;
}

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
    if (rscpgs__get_h_ccc_state() != RSCPMC_INITIALIZED && rscpi_init(-1) != 0) {
      error = "rscpi_init failed";
      return;
    }
    // The input in its source form, cut at a line end at most `size` long.
    std::string text = prose(c.text, size + size / 2);
    iconv_t enc = iconv_open(c.iconv_from, "UTF-8");
    std::string buf(4 * text.size() + 16, '\0');
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      std::string line = viaIconv(enc, text.substr(at, end - at), &buf);
      if (line.empty() || input.size() + line.size() > size) break;
      input += line;
      at = end;
    }
    iconv_close(enc);
    if (input.size() < size / 2) {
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
    if (cd == reinterpret_cast<iconv_t>(-1) || U_FAILURE(err) || rscpCActivate(&obj) != 0) {
      error = "converters not opened";
      return;
    }
    rscpCCCDir_t *e = rscpfd__find_dir(c.from);
    if (c.text == kAscii) {
      if (c.shortcut && obj.in_no == e->in[1].t1) {
        error = "no shortcut";
        return;
      }
      if (!c.shortcut) obj.in_no = e->in[1].t1;
    }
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
  static std::vector<Setup *> all(2 * kCaseCount, nullptr);
  size_t k = static_cast<size_t>(state.range(0)) * 2 + (state.range(1) > 4096 ? 1 : 0);
  if (all[k] == nullptr) all[k] = new Setup(kCases[state.range(0)], static_cast<size_t>(state.range(1)));
  return *all[k];
}

void label(benchmark::State &state, const Setup &s) {
  const Case &c = kCases[state.range(0)];
  std::string l = std::string(c.from) + "->" + c.to;
  if (c.text == kAscii) l += c.shortcut ? " shortcut" : " tables";
  state.SetLabel(l);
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

void cases(benchmark::internal::Benchmark *b) {
  for (int k = 0; k < kCaseCount; ++k)
    for (int size : {4096, 1 << 20}) b->Args({k, size});
}

BENCHMARK(BM_Shortcut_Own)->Apply(cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shortcut_Iconv)->Apply(cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shortcut_Icu)->Apply(cases)->Unit(benchmark::kMicrosecond);

}  // namespace
