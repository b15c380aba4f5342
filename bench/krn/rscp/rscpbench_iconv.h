// Shared by the conversion benchmarks: one whole conversion through glibc
// iconv and through ICU's ucnv_convertEx, into a buffer of the caller; and
// the seeded texts they convert.
#pragma once

#include <errno.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <map>
#include <random>
#include <string>
#include <utility>

namespace rscpbench {

// The output, or empty when iconv fails.
inline std::string viaIconv(iconv_t cd, const std::string &in, std::string *out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char *ip = const_cast<char *>(in.data()), *op = &(*out)[0];
  size_t il = in.size(), ol = out->size();
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) return std::string();
  return out->substr(0, out->size() - ol);
}

// The bytes written, 0 when ICU fails.
inline size_t viaIcu(UConverter *to, UConverter *from, const std::string &in, std::string *out) {
  char *op = &(*out)[0];
  const char *ip = in.data();
  UErrorCode err = U_ZERO_ERROR;
  ucnv_convertEx(to, from, &op, out->data() + out->size(), &ip, in.data() + in.size(), nullptr, nullptr, nullptr,
                 nullptr, true, true, &err);
  return U_FAILURE(err) ? 0 : static_cast<size_t>(op - out->data());
}

inline void utf8(std::string *s, uint32_t c) {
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

enum Text { kAscii, kJapanese, kChinese, kTraditional, kLatin, kMixed };

// Seeded text as UTF-8, a little over `size` bytes: ASCII words with the
// script's characters between. Japanese: JIS level-1 kanji and kana;
// Chinese: common Han and characters only GB 18030's four-byte sequences
// reach; traditional: Han of Big5's level 1; Latin: German words, about one
// letter in ten above 0x7F; mixed: a quarter each of 1-, 2-, 3- and 4-byte
// characters.
inline std::string prose(Text t, size_t size) {
  static const uint32_t kKanji[] = {0x4E9C, 0x5516, 0x611B, 0x60AA, 0x63E1, 0x5727, 0x6271, 0x5B89, 0x6697, 0x6848,
                                    0x4EE5, 0x4F0A, 0x4F4D, 0x4F9D, 0x5049, 0x56F2, 0x5937, 0x59D4, 0x5A01, 0x5C09};
  static const uint32_t kKana[] = {0x3042, 0x3044, 0x3046, 0x304B, 0x306E, 0x3067, 0x30AB, 0x30BF, 0x30CA, 0x3002};
  static const uint32_t kHan[] = {0x4E00, 0x4E2D, 0x56FD, 0x4EBA, 0x5927, 0x5B66, 0x6587, 0x5B57, 0x5929, 0x5730};
  static const uint32_t kTraditionalHan[] = {0x4E00, 0x4E2D, 0x570B, 0x4EBA, 0x5927,
                                            0x5B78, 0x6587, 0x5B57, 0x5929, 0x5730};
  static const uint32_t kFour[] = {0x0100, 0x0101, 0x0452, 0x0453, 0x1E00, 0x1E3F, 0x2170, 0x3400};
  static const char *const kWords[] = {"the", "train", "leaves", "at", "seven", "and", "arrives", "in", "Tokyo"};
  static const char *const kGerman[] = {"Stra\xC3\x9F" "e", "und", "der", "M\xC3\xBC" "ller", "fahren", "nach",
                                        "K\xC3\xB6ln", "mit", "dem", "Zug", "heute", "sch\xC3\xB6n", "Wetter",
                                        "die", "Kinder", "spielen", "im", "Garten", "gr\xC3\xBC\xC3\x9F" "en",
                                        "alle", "B\xC3\xA4" "cker", "Brot", "Haus", "Abend"};
  static const uint32_t kMixedRange[4][2] = {{0x20, 0x7E}, {0xA0, 0x7FF}, {0x800, 0xD7FF}, {0x10000, 0x1FFFF}};
  std::mt19937 rng(68);
  std::string s;
  for (size_t k = 0; s.size() < size; ++k) {
    if (t == kLatin) {
      s += kGerman[(k * 7) % (sizeof kGerman / sizeof *kGerman)];
      s += k % 11 == 10 ? ".\n" : " ";
      continue;
    }
    if (t == kMixed) {
      const uint32_t *r = kMixedRange[rng() % 4];
      utf8(&s, r[0] + rng() % (r[1] - r[0] + 1));
      continue;
    }
    s += kWords[rng() % 9];
    if (t == kAscii) {
      s += rng() % 12 == 0 ? ".\n" : " ";
      continue;
    }
    s += ' ';
    for (int n = 0; n < 4; ++n) {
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

// `text` (UTF-8) in the code page iconv calls `to`, cut at a character so
// that it holds at most `size` bytes; empty when a character does not fit
// the code page.
inline std::string encodedPrefix(const std::string &text, const char *to, size_t size) {
  iconv_t cd = iconv_open(to, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out(size + 16, '\0');
  char *op = &out[0];
  size_t ol = size;
  const char *ip = text.data(), *end = text.data() + text.size();
  while (ip < end) {
    unsigned char b = static_cast<unsigned char>(*ip);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char *cp = const_cast<char *>(ip), *save = op;
    size_t il = n, before = ol;
    if (iconv(cd, &cp, &il, &op, &ol) == static_cast<size_t>(-1)) {
      op = save;
      ol = before;
      if (errno != E2BIG) out.clear();
      break;
    }
    ip += n;
  }
  iconv_close(cd);
  if (out.empty()) return out;
  out.resize(size - ol);
  return out;
}

// The set-up of case k at one input size, made on first use and kept for
// the process.
template <typename Setup, typename Case>
Setup &setupFor(const Case *cases, int64_t k, int64_t size) {
  static std::map<std::pair<int64_t, int64_t>, Setup *> all;
  Setup *&s = all[{k, size}];
  if (s == nullptr) s = new Setup(cases[k], static_cast<size_t>(size));
  return *s;
}

// The case's pair as the rows' label: "from->to" and what sets it apart.
template <typename Case>
std::string pairLabel(const Case &c, const char *extra) {
  return std::string(c.from) + "->" + c.to + extra;
}

}  // namespace rscpbench
