// Icon numbering, symbols and the code point iterators.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpicon.h"

namespace {

using Bytes = std::vector<unsigned char>;

}  // namespace

TEST(RscpIcon, NamesAndCodePoints) {
  struct Case {
    char c1, c2;
    uint32_t want;
  } cases[] = {{'0', '0', 0x110100},        {'z', '9', 0x110100 + 2205}, {'0', 'a', 0x110100 + 2232},
               {'z', 'z', 0x110100 + 3843}, {'0', 'Z', 0x110100 + 35},   {'!', '0', 0},
               {'0', '{', 0}};
  // Each valid pair of characters from 0-9, A-Z or a-z maps to one of 3844 (62 × 62) icons. The
  // cases fit first × 36 + second when the second character is a digit or uppercase: 'z','9' gives
  // 61 × 36 + 9 = 2205. A lowercase second character counts from 2232 (62 × 36): 'z','z' gives
  // 2232 + 61 × 26 + 25 = 3843. Characters outside these sets give 0.
  for (const Case &c : cases) EXPECT_EQ(rscp__GetIcon_AA_i(c.c1, c.c2), c.want) << c.c1 << c.c2;

  // For the valid names here, the six characters are "110" followed by the icon index in three hex
  // digits. For example, "0a" is 2232, which is 8B8.
  EXPECT_EQ(std::string(rscp__GetIcon("0A"), 6), "11000A");
  EXPECT_EQ(std::string(rscp__GetIcon("0a"), 6), "1108B8");
  EXPECT_EQ(std::string(rscp__GetIcon("zz"), 6), "110F03");
  EXPECT_EQ(std::string(rscp__GetIcon("?0"), 6), "110100") << "a bad name gives the icon base";
  EXPECT_EQ(std::string(rscp__GetIconBase(), 6), "110100");
  EXPECT_EQ(std::string(rscp__GetSymbIntro(), 6), "10FF02");
  EXPECT_EQ(std::string(rscp__GetPrtCntrl(), 6), "00F8FF");
  EXPECT_EQ(std::string(rscp__GetSymbBase(), 6), "110000");
}

TEST(RscpIcon, CodePointBackToName) {
  struct Case {
    uint32_t code;
    const char *name;
  } cases[] = {{0x110100 + 2232, "0a"}, {0x110100 + 5000, "00"}, {0x110100 + 37, "11"},
               {0x110100 + 3843, "zz"}, {0x1100FF, "00"},         {0x7F110100 + 2205, "z9"}};
  for (const Case &c : cases) {
    const rscpIconBytes_t *r = rscp__GetIcon_i_bbbbbb(c.code);
    // Each icon's UTF-16 big-endian form is 0xF8FD followed by the two name characters, each
    // widened to 16 bits. The cases show that a code 5000 past the base, and a code just below the
    // base, both fall back to "00". They also show that high bits above the icon range do not stop
    // the lookup.
    Bytes want = {0xF8, 0xFD, 0x00, static_cast<unsigned char>(c.name[0]), 0x00,
                  static_cast<unsigned char>(c.name[1])};
    EXPECT_EQ(Bytes(r->bytes, r->bytes + 6), want) << std::hex << c.code;
    EXPECT_EQ(r->length, 6);
  }
  // Every icon survives the way there and back.
  rscpIterIcon_t it;
  rscp__IterIconStart(&it, 0);
  uint32_t code;
  char name[2];
  // This is a round trip over every icon from the iterator: the name it yields must reappear in
  // bytes 3 and 5 of that code's encoding.
  while (rscp__IterIconNext(&it, &code, name)) {
    const rscpIconBytes_t *r = rscp__GetIcon_i_bbbbbb(code);
    ASSERT_EQ(r->bytes[3], name[0]);
    ASSERT_EQ(r->bytes[5], name[1]);
  }
}

TEST(RscpIcon, IconIntroIsRefused) {
  // Asking for the icon intro fails with a null and sets RSCPEINTERN as the last error.
  EXPECT_EQ(rscp__GetIconIntro(), nullptr);
  EXPECT_EQ(rscpeFinalErrorCode(rscple_last_error()), RSCPEINTERN);
}

TEST(RscpIcon, Symbols) {
  const KUV_UC w = 'W', c = 'C', blank = ' ', x = 'X';
  const rscpSymbInfo_t *sw = rscp__GetSymb(&w);
  const rscpSymbInfo_t *sc = rscp__GetSymb(&c);
  ASSERT_NE(sw, nullptr);
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(std::string(sw->code_point, 6), "10FF20");
  EXPECT_EQ(std::string(sc->code_point, 6), "10FF10");
  EXPECT_EQ(std::string(rscp__GetSymb(&blank)->code_point, 6), "10FF03");
  EXPECT_EQ(rscp__GetSymb(&x), nullptr);
  EXPECT_EQ(rscp__GetSymbI('/'), &symb_info[1]);
  const unsigned char *u = rscp__GetSymbAsUtf16(&w);
  // 'W' becomes the surrogate pair DBFF DF02 followed by 0x0057, six bytes in all. utf16_len
  // records that length.
  EXPECT_EQ(Bytes(u, u + 6), (Bytes{0xDB, 0xFF, 0xDF, 0x02, 0x00, 'W'}));
  EXPECT_EQ(sw->utf16_len, 6);
  // Code points are distinct and the table ends after 30 rows.
  std::vector<std::string> seen;
  int rows = 0;
  // symb_info ends at the first row whose utf16_len is 0. The walk relies on that row being
  // present.
  for (const rscpSymbInfo_t *s = symb_info; s->utf16_len != 0; ++s, ++rows) {
    std::string cp(s->code_point, 6);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), cp), 0) << cp;
    seen.push_back(cp);
  }
  EXPECT_EQ(rows, 30);
}

TEST(RscpIcon, IconIterators) {
  rscpIterIcon_t it;
  rscp__IterIconStart(&it, 0);
  uint32_t code = 0;
  char name[2];
  int n = 0;
  // One flag per icon index, so a repeat from the iterator is reported with its name.
  std::vector<bool> seen(3844);
  while (rscp__IterIconNext(&it, &code, name)) {
    ASSERT_GE(code, 0x110100u);
    ASSERT_LT(code, 0x110100u + 3844);
    EXPECT_FALSE(seen[code - 0x110100]) << name[0] << name[1];
    seen[code - 0x110100] = true;
    ++n;
  }
  EXPECT_EQ(n, 3844) << "every icon once";
  EXPECT_EQ(it.count, 3844);
  // When the iterator ends, code still holds the last icon, index 3843. Further calls keep
  // returning 0.
  EXPECT_EQ(code, 0x110100u + 3843);
  EXPECT_EQ(rscp__IterIconNext(&it, &code, name), 0);
  rscp__IterIconStart(&it, 9);
  EXPECT_EQ(rscp__IterIconNext(&it, &code, name), 0) << "a status above 8 is already the end";

  rscp__IterIconUtf8Start(&it, 0);
  unsigned char b[5];
  ASSERT_EQ(rscp__IterIconUtf8Next(&it, &code, b), 1);
  ASSERT_EQ(rscp__IterIconUtf8Next(&it, &code, b), 1);
  // The second step yields icon 1: the UTF-8 form of U+F8FD (EF A3 BD) followed by the name "01".
  EXPECT_EQ(Bytes(b, b + 5), (Bytes{0xEF, 0xA3, 0xBD, '0', '1'}));
  EXPECT_EQ(code, 0x110101u);
}

TEST(RscpIcon, AttributeIterator) {
  struct Case {
    int kind;
    const char *prefix, *suffix;
    Bytes want;
  } cases[] = {
      {40, "1b2C", "", {0x1B, 0x2C, '0', '0'}},
      {41, "1B 2c", "", {0x1B, 0x2C, 0xF0, 0xF0}},
      {42, "EF", "a3bd", {0xEF, 0x00, '0', 0x00, '0', 0xA3, 0xBD}},
      {43, "", "", {'0', 0x00, '0', 0x00}},
      // An odd prefix lends its last digit to the suffix's first byte.
      {40, "ABC", "D1", {0xAB, '0', '0', 0xCD}},
  };
  for (const Case &c : cases) {
    rscpIterIcon_t it;
    // The prefix and suffix are hex digits. Blanks are skipped and either case is accepted, as "1B
    // 2c" shows. Kind 40 writes the name bytes as they are, and kind 41 writes each '0' as 0xF0.
    // Kind 42 writes the name big-endian in 16 bits, and kind 43 writes it little-endian. In the
    // last case, "ABC" gives AB, its C pairs with the suffix's D, and the 1 left over writes
    // nothing.
    rscp__IterIconAttrStart(&it, 0, c.kind, c.prefix, static_cast<int>(strlen(c.prefix)), c.suffix,
                            static_cast<int>(strlen(c.suffix)));
    unsigned char buf[32];
    int len = 0;
    uint32_t code;
    ASSERT_EQ(rscp__IterIconAttrNext(&it, &code, buf, sizeof buf, &len), 1) << c.kind;
    EXPECT_EQ(Bytes(buf, buf + len), c.want) << c.kind << " " << c.prefix;
    EXPECT_EQ(code, 0x110100u);
  }
  rscpIterIcon_t it;
  rscp__IterIconAttrStart(&it, 0, 42, "1B", 2, "", 0);
  unsigned char buf[4];
  int len = 0;
  uint32_t code;
  // Kind 42 with a one-byte prefix needs 5 bytes, which is more than the 4-byte buffer. The call
  // returns 0 and reports the needed length in len.
  EXPECT_EQ(rscp__IterIconAttrNext(&it, &code, buf, sizeof buf, &len), 0);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(it.count, 0) << "a refused call does not use up an icon";
}

TEST(RscpIcon, UnicodeIterators) {
  rscpIterCp_t it;
  uint32_t code;
  std::vector<uint32_t> got;
  auto collect = [&](void (*start)(rscpIterCp_t *), int (*next)(rscpIterCp_t *, uint32_t *)) {
    got.clear();
    start(&it);
    while (next(&it, &code)) got.push_back(code);
  };
  auto has = [&](uint32_t c) { return std::binary_search(got.begin(), got.end(), c); };

  collect(rscp__IterUTF16_2bStart, rscp__IterUTF16_2bNext);
  EXPECT_EQ(got.front(), 0x20u);
  EXPECT_EQ(got.back(), 0xFFFDu);
  // The UTF-16 two-byte range runs from 0x20 to 0xFFFD. It leaves out 0x7F to 0x9F, the surrogates
  // D800 to DFFF, the noncharacters FDD0 to FDEF, and FFFE.
  for (uint32_t c : {0x7Fu, 0x9Fu, 0xD800u, 0xDFFFu, 0xFDD0u, 0xFDEFu, 0xFFFEu}) EXPECT_FALSE(has(c)) << std::hex << c;
  for (uint32_t c : {0x7Eu, 0xA0u, 0xD7FFu, 0xE000u, 0xFDCFu, 0xFDF0u}) EXPECT_TRUE(has(c)) << std::hex << c;
  size_t utf16 = got.size();

  collect(rscp__IterUCS2Start, rscp__IterUCS2Next);
  EXPECT_TRUE(has(0xD800) && has(0xDFFF) && has(0xFDD0)) << "UCS-2 keeps the surrogates";
  EXPECT_FALSE(has(0x80));

  collect(rscp__IterUTF32bStart, rscp__IterUTF32bNext);
  // UTF-32 adds all 0x100000 code points from 0x10000 to 0x10FFFF to the two-byte set.
  EXPECT_EQ(got.size(), utf16 + 0x100000);
  EXPECT_EQ(got.back(), 0x10FFFFu);

  unsigned char b[4];
  rscp__IterUTF16_4bStart(&it);
  ASSERT_EQ(rscp__IterUTF16_4bNext(&it, &code, b), 1);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0xD8, 0x00, 0xDC, 0x00}));
  uint32_t last = 0;
  while (rscp__IterUTF16_4bNext(&it, &code, b)) last = code;
  EXPECT_EQ(last, 0x10FFFFu);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0xDB, 0xFF, 0xDF, 0xFF}));
}

TEST(RscpIcon, Utf8Iterators) {
  rscpIterCp_t it;
  uint32_t code;
  unsigned char b[4];
  // The three-byte iterator's steps over the surrogates and noncharacters.
  std::vector<std::pair<uint32_t, Bytes>> seen;
  rscp__IterUTF8_3Start(&it);
  uint32_t prev = 0;
  Bytes prev_bytes;
  std::vector<std::pair<Bytes, Bytes>> jumps;
  int n = 0;
  while (rscp__IterUTF8_3Next(&it, &code, b)) {
    Bytes cur(b, b + 3);
    if (n == 0) {
      EXPECT_EQ(cur, (Bytes{0xE0, 0xA0, 0x80}));
    }
    // A gap is any step where the code does not rise by exactly 1. The two gaps expected are
    // around the surrogates (U+D7FF to U+E000) and the noncharacters (U+FDCF to U+FDF0). The range
    // ends at U+FFFD.
    if (n > 0 && code != prev + 1) jumps.emplace_back(prev_bytes, cur);
    prev = code;
    prev_bytes = cur;
    ++n;
  }
  ASSERT_EQ(jumps.size(), 2u);
  EXPECT_EQ(jumps[0], (std::pair<Bytes, Bytes>{{0xED, 0x9F, 0xBF}, {0xEE, 0x80, 0x80}}));
  EXPECT_EQ(jumps[1], (std::pair<Bytes, Bytes>{{0xEF, 0xB7, 0x8F}, {0xEF, 0xB7, 0xB0}}));
  EXPECT_EQ(prev_bytes, (Bytes{0xEF, 0xBF, 0xBD}));

  struct Range {
    void (*start)(rscpIterCp_t *);
    int (*next)(rscpIterCp_t *, uint32_t *, unsigned char *);
    int len;
    Bytes first, last;
    int count;
  } ranges[] = {
      {rscp__IterUTF8_1Start, rscp__IterUTF8_1Next, 1, {0x20}, {0x7E}, 0x5F},
      {rscp__IterUTF8_2Start, rscp__IterUTF8_2Next, 2, {0xC2, 0xA0}, {0xDF, 0xBF}, 0x800 - 0xA0},
      {rscp__IterUTF8_4Start, rscp__IterUTF8_4Next, 4, {0xF0, 0x90, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 0x100000},
  };
  for (const Range &r : ranges) {
    r.start(&it);
    int count = 0;
    Bytes first, last;
    while (r.next(&it, &code, b)) {
      if (count == 0) first.assign(b, b + r.len);
      ++count;
    }
    // The last bytes are read after the loop ends, which again relies on the failed call not
    // touching b.
    last.assign(b, b + r.len);
    EXPECT_EQ(first, r.first);
    EXPECT_EQ(last, r.last);
    EXPECT_EQ(count, r.count);
  }
}

TEST(RscpIcon, XmlRange) {
  rscpIterXML_t it;
  const unsigned char start[] = {0x41}, min[] = {0x41}, max[] = {0x5A};
  // With one position, each step raises the code by 1 and the byte from its start, 0x41. The code
  // runs from 0x100 to 0x102.
  rscp__IterXMLRangeStart(&it, 0x100, 0x102, 1, start, min, max);
  uint32_t code;
  unsigned char b1 = 0;
  std::vector<std::pair<uint32_t, int>> got;
  while (rscp__IterXMLRangeNext(&it, &code, &b1, nullptr, nullptr, nullptr)) got.emplace_back(code, b1);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int>>{{0x100, 0x41}, {0x101, 0x42}, {0x102, 0x43}}));

  // Two positions: the last wraps to its minimum and carries.
  const unsigned char s2[] = {0xC3, 0xBE}, mn2[] = {0xC2, 0x80}, mx2[] = {0xDF, 0xBF};
  rscp__IterXMLRangeStart(&it, 1, 3, 2, s2, mn2, mx2);
  unsigned char b2 = 0;
  Bytes seq;
  while (rscp__IterXMLRangeNext(&it, &code, &b1, &b2, nullptr, nullptr)) {
    seq.push_back(b1);
    seq.push_back(b2);
  }
  // Here 0xBE steps to 0xBF, the maximum of the last position. It then wraps to 0x80, its minimum,
  // and carries 0xC3 up to 0xC4.
  EXPECT_EQ(seq, (Bytes{0xC3, 0xBE, 0xC3, 0xBF, 0xC4, 0x80}));
}
