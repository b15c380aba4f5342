// The conversion loop: table-walk conversions between real code pages, the
// direct and flat-table methods, and the loop's exits with exact cursors.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpenc.h"
#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpiconv_testutil.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

class Loop : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
  static void make(rscpCObj_t *o, const char *in, const char *out, int miss = RSCPC_MISS_STOP, int broken = 0,
                   int fill = 0) {
    activateObject(o, in, out, miss, broken, fill);
  }
  struct Result {
    int rc;
    std::string out;
    size_t consumed;
  };
  static Result run(rscpCObj_t *o, const std::string &in, size_t room) {
    std::string buf(room, '\xEE');
    unsigned char *out = reinterpret_cast<unsigned char *>(&buf[0]);
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data());
    const unsigned char *start = ip;
    unsigned char *ostart = out;
    int rc = rscpCConvert(o, &out, ostart + room, &ip, start + in.size());
    return {rc, buf.substr(0, static_cast<size_t>(out - ostart)), static_cast<size_t>(ip - start)};
  }
};

std::string utf8OfLatin1(const std::string &s) {
  std::string out;
  for (unsigned char b : s) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

TEST_F(Loop, Latin1AndUtf8BothWays) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  rscpCObj_t to8, from8;
  make(&to8, "1100", "4110");
  make(&from8, "4110", "1100");
  EXPECT_EQ(to8.method, 4);
  Result r = run(&to8, all, 1024);
  ASSERT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.consumed, 256u);
  EXPECT_EQ(r.out, utf8OfLatin1(all));
  Result back = run(&from8, r.out, 1024);
  ASSERT_EQ(back.rc, 0) << lastError().text;
  EXPECT_EQ(back.out, all);
  // Beyond Latin-1: stop, substitute, copy.
  const std::string euro = "a\xE2\x82\xAC" "b";
  Result stop = run(&from8, euro, 16);
  EXPECT_EQ(stop.rc, RSCPENOCONV);
  EXPECT_EQ(stop.out, "a");
  EXPECT_EQ(stop.consumed, 1u);
  EXPECT_EQ(lastError().text, "character not convertable");
  rscpCSwitchSubst(&from8, RSCPC_MISS_SUBST, 0);
  Result subst = run(&from8, euro, 16);
  EXPECT_EQ(subst.rc, 0);
  EXPECT_EQ(subst.out, "a#b");
  run(&from8, euro, 16);
  EXPECT_EQ(rscpCGetSubstCnt(&from8), 2u);  // grows across calls
}

// Long inputs take shortcuts (single bytes, two-byte UTF-8 and Shift-JIS
// characters, UTF-16 units): whatever the pair, the miss mode or the output
// room, a long call gives what calls on short pieces give, up to the same
// byte.
TEST_F(Loop, LongInputsConvertAsPiecesDo) {
  std::string bytes;
  for (int round = 0; round < 12; ++round)
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>((b * 7 + round) & 0xFF));
  const std::string text = utf8OfLatin1(bytes) + "\xE2\x82\xAC tail \xF0\x9F\x98\x80";
  std::string utf16;
  // Latin-1 and control codes, characters beyond it, a surrogate pair.
  for (uint32_t u : {0x41u, 0xE9u, 0x09u, 0x85u, 0x20ACu, 0x7FFu, 0x800u, 0xD83Du, 0x3042u})
    for (int k = 0; k < 120; ++k)
      for (uint32_t v : {u + static_cast<uint32_t>(u < 0x100 ? k : 0), u == 0xD83D ? 0xDE00u : 0u}) {
        if (v == 0) continue;
        utf16.push_back(static_cast<char>(v & 0xFF));
        utf16.push_back(static_cast<char>(v >> 8));
      }
  // Shift-JIS over 16 KiB: kana, kanji and ASCII, through this converter.
  std::string ja;
  for (uint32_t cp = 0x3041; cp <= 0x3093; ++cp) ja += utf8Of(cp);
  for (uint32_t cp = 0x4E00; cp <= 0x4F00; ++cp) ja += utf8Of(cp) + (cp % 16 == 0 ? "a " : "");
  std::string sjis;
  {
    rscpCObj_t to;
    make(&to, "4110", "8000", RSCPC_MISS_SUBST);
    Result r = run(&to, ja, ja.size() * 2);
    ASSERT_EQ(r.rc, 0) << lastError().text;
    while (sjis.size() < 20000) sjis += r.out;
  }
  auto one = [](const std::string &, size_t) { return size_t(1); };
  auto u8 = [](const std::string &s, size_t at) {
    unsigned char b = static_cast<unsigned char>(s[at]);
    return size_t(b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4);
  };
  auto u16 = [](const std::string &s, size_t at) {
    unsigned char hi = static_cast<unsigned char>(s[at + 1]);
    return size_t(hi >= 0xD8 && hi <= 0xDB ? 4 : 2);
  };
  auto sj = [](const std::string &s, size_t at) {
    unsigned char b = static_cast<unsigned char>(s[at]);
    return size_t((b >= 0x81 && b <= 0x9F) || b >= 0xE0 ? 2 : 1);
  };
  using Width = size_t (*)(const std::string &, size_t);
  struct Case {
    const char *in, *out;
    const std::string *input;
    Width width;
  };
  const Case cases[] = {{"1100", "4110", &bytes, one}, {"1100", "4103", &bytes, one}, {"0100", "1100", &bytes, one},
                        {"1100", "0100", &bytes, one}, {"0100", "4110", &bytes, one}, {"4110", "1100", &text, u8},
                        {"4110", "0100", &text, u8},   {"4103", "1100", &utf16, u16}, {"4103", "0100", &utf16, u16},
                        {"8000", "4110", &sjis, sj},   {"8000", "4103", &sjis, sj}};
  // Pieces of at most 256 bytes, cut between characters.
  auto pieces = [](rscpCObj_t *o, const std::string &in, size_t room, Width width) {
    Result all{0, "", 0};
    while (all.consumed < in.size() && all.rc == 0) {
      size_t end = all.consumed;
      while (end < in.size() && end - all.consumed < 256) end += width(in, end);
      end = std::min(end, in.size());
      Result r = run(o, in.substr(all.consumed, end - all.consumed), room - all.out.size());
      all.rc = r.rc;
      all.out += r.out;
      all.consumed += r.consumed;
    }
    return all;
  };
  for (const Case &c : cases) {
    for (int miss : {RSCPC_MISS_STOP, RSCPC_MISS_SUBST, RSCPC_MISS_COPY}) {
      SCOPED_TRACE(std::string(c.in) + "->" + c.out + " miss " + std::to_string(miss));
      rscpCObj_t o;
      make(&o, c.in, c.out, miss);
      const std::string &in = *c.input;
      const size_t big = in.size() * 4 + 16;
      Result whole = run(&o, in, big);
      Result ref = pieces(&o, in, big, c.width);
      EXPECT_EQ(whole.rc, ref.rc);
      EXPECT_EQ(whole.consumed, ref.consumed);
      EXPECT_EQ(whole.out, ref.out);
      if (miss == RSCPC_MISS_SUBST) { EXPECT_GT(whole.consumed, in.size() / 2); }
      for (size_t room : {size_t(2049), size_t(2500), whole.out.size() - 1}) {
        if (room >= whole.out.size() || whole.rc != 0) continue;
        Result cut = run(&o, in, room);
        EXPECT_EQ(cut.rc, RSCPETOOLONG) << room;
        EXPECT_EQ(cut.out, whole.out.substr(0, cut.out.size())) << room;
        EXPECT_GT(cut.out.size() + 4, room);
        EXPECT_EQ(pieces(&o, in.substr(0, cut.consumed), big, c.width).out, cut.out) << room;
      }
    }
  }
}

// The quick loops write whole words and put back what they covered: for
// every length of mixed text up to a few hundred bytes and every output room
// around the needed size, the output is iconv's (up to where it stopped)
// and not one byte behind the output cursor is changed, also where a
// character without counterpart stops the call.
TEST_F(Loop, QuickLoopsTouchNothingBehindTheCursor) {
  // iconv's output when it converts the whole input.
  auto wholly = [](const char *from, const char *to, const std::string &in, std::string *out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out->assign(in.size() * 4 + 16, '\0');
    char *ip = const_cast<char *>(in.data()), *op = &(*out)[0];
    size_t il = in.size(), ol = out->size();
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
    iconv_close(cd);
    out->resize(out->size() - ol);
    return ok;
  };
  struct Case {
    const char *in, *out, *iconv_in, *iconv_out, *utf8;
  };
  // ASCII runs of different lengths between the page's own characters;
  // for GB 18030 also characters of four bytes, some repeated.
  const Case cases[] = {
      {"1100", "4110", "ISO-8859-1", "UTF-8",
       "Stra\xC3\x9F" "e und M\xC3\xBCller, gr\xC3\xBC\xC3\x9F" "en \xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F alle B\xC3\xA4"
       "cker \xC2\xA0\xC3\xBF\xC2\x80x "},
      {"1160", "1101", "CP1252", "ASCII", "Conversation 4711 allocated on host appsrv-01, user 7.\n"},
      {"1100", "0100", "ISO-8859-1", "IBM273", "K\xC3\xB6ln mit dem Zug, sch\xC3\xB6n Wetter \xC3\x84\xC3\x96\xC3\x9C "},
      {"8402", "4110", "GB18030", "UTF-8",
       "the \xE4\xB8\x80\xE4\xB8\xAD\xC4\x80\xC4\x81\xE5\x9B\xBD\xD1\x93 train \xE1\xB8\x80\xE4\xBA\xBA\xC4\x80\xE3\x90\x80 at "
       "\xD1\x92\xE5\xA4\xA7 "},
      {"8300", "4110", "BIG5", "UTF-8", "seven \xE4\xB8\x80\xE4\xB8\xAD\xE5\x9C\x8B and \xE4\xBA\xBA\xE5\xA4\xA7 x "},
      {"8000", "4110", "SHIFT_JIS", "UTF-8", "Tokyo \xE3\x81\x82\xE4\xBA\x9C\xE6\x84\x9B in \xEF\xBD\xB1\xE3\x82\xAB "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.in) + "->" + c.out);
    std::string unit = rscp_iconv_test::iconvOf("UTF-8", c.iconv_in, c.utf8), text;
    while (text.size() < 400) text += unit;
    rscpCObj_t o;
    make(&o, c.in, c.out, RSCPC_MISS_STOP);
    for (size_t len = 0; len <= text.size(); ++len) {
      const std::string in = text.substr(0, len);
      // Only prefixes that end between characters.
      std::string want;
      if (!wholly(c.iconv_in, c.iconv_out, in, &want)) continue;
      const size_t w = want.size();
      for (size_t room : {w + 16, w + 1, w, w - std::min<size_t>(w, 1), w - std::min<size_t>(w, 2),
                          w - std::min<size_t>(w, 5)}) {
        std::string buf(room + 32, '\xEE');
        unsigned char *op = reinterpret_cast<unsigned char *>(&buf[0]), *ostart = op;
        const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data());
        const int rc = rscpCConvert(&o, &op, ostart + room, &ip, ip + in.size());
        const size_t n = static_cast<size_t>(op - ostart);
        ASSERT_EQ(rc, room >= w ? 0 : RSCPETOOLONG) << "length " << len << " room " << room;
        ASSERT_EQ(buf.substr(0, n), want.substr(0, n)) << "length " << len << " room " << room;
        ASSERT_EQ(buf.find_first_not_of('\xEE', n), std::string::npos) << "length " << len << " room " << room;
        if (rc == 0) { ASSERT_EQ(n, w); }
      }
    }
  }
  // A character without counterpart stops the loops right behind a
  // character of one byte, at every position: Latin-1 to Shift-JIS (entries
  // of one and two bytes: a-umlaut has none, the degree sign two bytes) and
  // Windows-1252 to ASCII (entries of one byte, ASCII runs).
  struct Stop {
    const char *in, *out, *iconv_in, *iconv_out;
    char two, none;
  };
  for (const Stop &c : {Stop{"1100", "8000", "ISO-8859-1", "SHIFT_JIS", '\xB0', '\xE4'},
                        Stop{"1160", "1101", "CP1252", "ASCII", 'x', '\xE4'}}) {
    SCOPED_TRACE(std::string(c.in) + "->" + c.out);
    rscpCObj_t o;
    make(&o, c.in, c.out, RSCPC_MISS_STOP);
    for (size_t at = 0; at < 80; ++at) {
      std::string in(200, 'q');
      for (size_t k = 3; k < at; k += 7) in[k] = c.two;
      in[at] = c.none;
      std::string buf(in.size() * 2 + 32, '\xEE');
      unsigned char *op = reinterpret_cast<unsigned char *>(&buf[0]), *ostart = op;
      const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data()), *istart = ip;
      const int rc = rscpCConvert(&o, &op, ostart + in.size() * 2, &ip, ip + in.size());
      const size_t n = static_cast<size_t>(op - ostart);
      EXPECT_NE(rc, 0) << at;
      EXPECT_EQ(static_cast<size_t>(ip - istart), at);
      EXPECT_EQ(buf.substr(0, n), rscp_iconv_test::iconvOf(c.iconv_in, c.iconv_out, in.substr(0, at))) << at;
      EXPECT_EQ(buf.find_first_not_of('\xEE', n), std::string::npos) << at;
    }
  }
}

TEST_F(Loop, DoubleByteAndGb18030) {
  rscpCObj_t sj, back, gb;
  make(&sj, "8000", "4110");
  make(&back, "4110", "8000");
  const std::string nihongo = "\x93\xFA\x96\x7B\x8C\xEA abc";
  Result r = run(&sj, nihongo, 64);
  ASSERT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.out, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E abc");
  Result b = run(&back, r.out, 64);
  ASSERT_EQ(b.rc, 0) << lastError().text;
  EXPECT_EQ(b.out, nihongo);
  make(&gb, "8402", "4110");
  Result g = run(&gb, "\x81\x30\x81\x30\x81\x30\xD3\x30\x90\x30\x81\x30\xD6\xD0", 64);
  ASSERT_EQ(g.rc, 0) << lastError().text;
  EXPECT_EQ(g.out, "\xC2\x80\xD1\x92\xF0\x90\x80\x80\xE4\xB8\xAD");
}

TEST_F(Loop, CutCharactersAndFullOutput) {
  rscpCObj_t o;
  make(&o, "8000", "4110");
  // A lead byte at the end.
  Result r = run(&o, "a\x88", 16);
  EXPECT_EQ(r.rc, RSCPEUNIQ);
  EXPECT_EQ(r.out, "a");
  EXPECT_EQ(r.consumed, 1u);
  EXPECT_EQ(lastError().text, "input character broken");
  EXPECT_EQ(lastError().param2, "&1&8000&4110&");
  make(&o, "8000", "4110", RSCPC_MISS_SUBST, 1);
  r = run(&o, "a\x88", 16);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "a#");
  EXPECT_EQ(r.consumed, 2u);

  // One byte too little for a two-byte character.
  make(&o, "1100", "4110");
  r = run(&o, "a\xE4", 2);
  EXPECT_EQ(r.rc, RSCPETOOLONG);
  EXPECT_EQ(r.out, "a");
  EXPECT_EQ(r.consumed, 1u);
  EXPECT_EQ(lastError().text, "convert output buffer overflow");
  EXPECT_EQ(lastError().param1, "inlen&2&outlen&2&");
  // Only blanks left: dropped.
  rscpCSwitchFill(&o, 3);
  r = run(&o, "ab   ", 2);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "ab");
  EXPECT_EQ(r.consumed, 5u);
}

TEST_F(Loop, FillOfTheRest) {
  rscpCObj_t o;
  make(&o, "1100", "4110", 0, 0, 1);
  Result r = run(&o, "", 4);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::string(4, '\0'));
  rscpCSwitchFill(&o, 2);
  r = run(&o, "ab", 5);
  EXPECT_EQ(r.out, "ab   ");
  // A two-byte space into an odd rest.
  make(&o, "1100", "4102", 0, 0, 2);
  EXPECT_EQ(o.method, 4);
  r = run(&o, "a", 5);
  EXPECT_EQ(r.rc, RSCPEUNIQ);
  EXPECT_EQ(lastError().text, "spaces don't fit into rest");
  EXPECT_EQ(r.out, std::string("\x00" "a", 2));
  r = run(&o, "a", 6);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::string("\x00" "a\x00 \x00 ", 6));
}

TEST_F(Loop, InPlaceAndUnsupported) {
  rscpCObj_t o;
  make(&o, "1100", "0100");
  std::string buf(513, 'A');
  unsigned char *p = reinterpret_cast<unsigned char *>(&buf[0]);
  unsigned char *out = p;
  const unsigned char *in = p;
  EXPECT_EQ(rscpCConvert(&o, &out, p + 513, &in, p + 513), RSCPEINVAL);
  EXPECT_EQ(lastError().text, "overlapping buffers");
  EXPECT_EQ(lastError().key, "CP9");
  EXPECT_EQ(out, p);
  EXPECT_EQ(in, p);
  ASSERT_EQ(rscpCConvert(&o, &out, p + 512, &in, p + 512), 0);
  EXPECT_EQ(out, p + 512);
  EXPECT_EQ(in, p + 512);
  EXPECT_EQ(buf.substr(0, 512), std::string(512, '\xC1'));  // 'A' in EBCDIC

  for (int m : {3, 45, 0, 50}) {
    o.method = m;
    out = p;
    in = p;
    EXPECT_EQ(rscpCConvert(&o, &out, p + 4, &in, p + 4), RSCPENOCONV);
    EXPECT_EQ(lastError().text, "unsupported table/NLS codepages pair");
    EXPECT_EQ(out, p);
    EXPECT_EQ(in, p);
  }
  EXPECT_EQ(rscpCConvert(nullptr, &out, p + 4, &in, p + 4), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "missing char code param");
}

// The multi-byte members of the table walk on Shift-JIS input to Latin-1:
// tab_mbtunnel passes an unknown double-byte character through, tab_mbcopy
// copies unknown and unconvertible characters of two bytes without counting.
TEST_F(Loop, MultiByteTunnelAndCopy) {
  const std::string unknown = "a\x85\x40" "b";  // row 0x85 is empty
  const std::string kanji = "a\x93\xFA" "b";    // a kanji Latin-1 lacks
  struct Case {
    int method, miss;
    std::string in;
    size_t room;
    int rc;
    std::string out;
    size_t consumed;
    uint32_t counted;
  } cases[] = {
      {10, RSCPC_MISS_SUBST, unknown, 16, 0, unknown, 4, 1},
      {10, RSCPC_MISS_SUBST, unknown, 2, RSCPETOOLONG, "a#", 2, 1},  // no room: one byte substituted
      {10, RSCPC_MISS_COPY, unknown, 2, RSCPETOOLONG, "a\x85", 2, 1},  // no room: its first byte
      {10, RSCPC_MISS_COPY, unknown, 1, RSCPETOOLONG, "a", 1, 0},
      {10, RSCPC_MISS_STOP, unknown, 16, RSCPENOCONV, "a", 1, 0},
      {11, RSCPC_MISS_STOP, unknown, 16, 0, unknown, 4, 0},
      {11, RSCPC_MISS_STOP, kanji, 16, 0, kanji, 4, 0},
      {11, RSCPC_MISS_SUBST, kanji, 2, RSCPETOOLONG, "a", 1, 0},
      {11, RSCPC_MISS_STOP, "a\x85", 16, RSCPEUNIQ, "a", 1, 0},  // cut off, not copied
      {4, RSCPC_MISS_SUBST, kanji, 16, 0, "a#b", 4, 1},
  };
  for (const Case &k : cases) {
    rscpCObj_t o;
    make(&o, "8000", "1100", k.miss);
    ASSERT_EQ(o.method, 4);
    o.method = k.method;
    Result r = run(&o, k.in, k.room);
    SCOPED_TRACE(testing::Message() << "method " << k.method << " miss " << k.miss << " room " << k.room);
    EXPECT_EQ(r.rc, k.rc) << lastError().text;
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.consumed, k.consumed);
    EXPECT_EQ(o.noof_subst, k.counted);
    if (k.rc == RSCPENOCONV) { EXPECT_EQ(lastError().text, "character not convertable"); }
    if (k.rc == RSCPEUNIQ) { EXPECT_EQ(lastError().text, "input character broken"); }
  }
}

// mbs16_tab: big-endian 16-bit character numbers, each encoded; a number
// without character stops on itself, a single byte at the end is cut off.
TEST_F(Loop, SixteenBitCharacterNumbers) {
  uint16_t a = U4_to_KUV('A'), b = U4_to_KUV('B');
  ASSERT_EQ(KUV_to_U4(a), static_cast<uint32_t>('A'));
  std::string in = {static_cast<char>(a >> 8), static_cast<char>(a), static_cast<char>(b >> 8),
                    static_cast<char>(b), '\x01'};
  for (int m : {27, 28}) {
    rscpCObj_t o;
    make(&o, "8000", "1100");
    o.method = m;
    Result r = run(&o, in, 16);
    EXPECT_EQ(r.rc, RSCPEUNIQ);
    EXPECT_EQ(lastError().text, "input character broken");
    EXPECT_EQ(r.out, "AB");
    EXPECT_EQ(r.consumed, 4u);
    r = run(&o, in.substr(0, 4), 1);
    EXPECT_EQ(r.rc, RSCPETOOLONG);
    EXPECT_EQ(r.out, "A");
    EXPECT_EQ(r.consumed, 2u);
  }
  rscpCObj_t o;
  make(&o, "8000", "1100");
  o.method = 27;
  uint16_t none = 0;
  while (KUV_to_U4(none) != 0) ++none;
  std::string bad = in.substr(0, 2) + std::string{static_cast<char>(none >> 8), static_cast<char>(none)};
  Result r = run(&o, bad, 16);
  EXPECT_EQ(r.rc, RSCPENOCONV);
  EXPECT_EQ(lastError().text, "character not convertable");
  EXPECT_EQ(r.out, "A");
  EXPECT_EQ(r.consumed, 2u);
}

// mbget_tab: characters measured by the input's family; single bytes
// through the input tables, double-byte forms of the language as character
// numbers of the system's own code, the escape forms of the GOF pages, and
// big-endian UTF-16.
TEST_F(Loop, LanguageDependentMultiByteInput) {
  auto utf8 = [](uint32_t c) {
    std::string o;
    if (c < 0x80) {
      o.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      o = {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      o = {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
           static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      o = {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
           static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    return o;
  };
  // A Shift-JIS pair of the valid form: a character number of the system's
  // own code, which this data's map (numbers up to its highest) leaves out.
  uint16_t pair = 0x93FA;
  ASSERT_EQ(KUV_to_U4(pair), 0u);
  std::string sjis = {'a', static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF)};
  struct Case {
    const char *in_cp;
    uint32_t major;  // input family and language family
    int miss;
    std::string in;
    int rc;
    std::string out;
    size_t consumed;
    uint32_t counted;
  } cases[] = {
      {"8000", 3, RSCPC_MISS_STOP, sjis, RSCPENOCONV, "a", 1, 0},
      {"8000", 3, RSCPC_MISS_STOP, "a\x81\x3F", RSCPENOCONV, "a", 1, 0},  // no valid trail byte
      {"8000", 3, RSCPC_MISS_STOP, "a\x81", RSCPEUNIQ, "a", 1, 0},
      {"1100", 20, RSCPC_MISS_STOP, "#065z", 0, utf8(KUV_to_U4(65)) + "z", 5, 0},
      {"1100", 20, RSCPC_MISS_SUBST, "#06x", 0, "#06x", 4, 1},  // malformed: '#' stands for itself
      {"1100", 20, RSCPC_MISS_STOP, "#06x", RSCPENOCONV, "", 0, 0},
      {"1100", 20, RSCPC_MISS_STOP, "^J93FA", RSCPENOCONV, "", 0, 0},  // another family
      {"1100", 13, RSCPC_MISS_STOP, std::string("\xD8\x3D\xDE\x00\x00\x41", 6), 0, "\xF0\x9F\x98\x80" "A", 6, 0},
  };
  for (const Case &k : cases) {
    rscpCObj_t o;
    make(&o, k.in_cp, "4110", k.miss);
    o.method = 8;
    o.in_major = o.langu_dep_in_major = k.major;
    Result r = run(&o, k.in, 32);
    SCOPED_TRACE(testing::Message() << k.in_cp << " family " << k.major << " input " << k.in);
    EXPECT_EQ(r.rc, k.rc) << lastError().text;
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.consumed, k.consumed);
    EXPECT_EQ(o.noof_subst, k.counted);
  }
  // A "^" escape of the output's own family writes its bytes.
  rscpCObj_t o;
  make(&o, "1100", "4110");
  o.method = 8;
  o.in_major = o.langu_dep_in_major = 20;
  o.out_major = 2;
  Result r = run(&o, "^k41", 8);
  EXPECT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.out, "A");
  // A family this method does not know is an internal inconsistency.
  o.out_major = 12;
  o.in_major = 3;
  o.langu_dep_in_major = 12;
  r = run(&o, "\x93\xFA", 8);
  EXPECT_EQ(r.rc, RSCPEINTERN);
  EXPECT_EQ(lastError().text, "multi-byte problem");
}

TEST_F(Loop, DirectAndFlatTable) {
  rscpCObj_t o;
  make(&o, "1100", "1100");
  ASSERT_EQ(o.method, 2);
  Result r = run(&o, "abc", 2);
  EXPECT_EQ(r.rc, RSCPETOOLONG);
  EXPECT_EQ(r.out, "ab");
  EXPECT_EQ(r.consumed, 2u);
  rscpCInit(&o, "0100", "1100", 0, 0, 0);
  rscpCSetUseF1(&o, 3);
  ASSERT_EQ(rscpCActivate(&o), 0);
  ASSERT_EQ(o.method, 12);
  r = run(&o, "\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\x40", 8);
  EXPECT_EQ(r.rc, RSCPEINVAL);
  EXPECT_EQ(r.out, "ABCDEFGH");
  EXPECT_EQ(r.consumed, 8u);
  EXPECT_EQ(lastError().text, "F1 requires equal sizes");
  EXPECT_EQ(lastError().key, "CP7");
  EXPECT_EQ(lastError().param1, "10 <> 8");
}

TEST_F(Loop, StaleObjectIsBoundAgain) {
  rscpCObj_t o;
  make(&o, "1100", "4110");
  ASSERT_EQ(rscpict3_invalidate_convert_tables("test", 4, -1), 0);
  EXPECT_NE(o.timestamp, static_cast<uint32_t>(rscpgrv__get_reorg_version()));
  Result r = run(&o, "\xE4", 4);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "\xC3\xA4");
  EXPECT_EQ(o.timestamp, static_cast<uint32_t>(rscpgrv__get_reorg_version()));
}

}  // namespace

namespace {

class Unicode : public Loop {};

TEST_F(Unicode, FormsBetweenEachOther) {
  const std::string text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, ä, €, 😀
  const std::string le16("a\0\xE4\0\xAC\x20\x3D\xD8\x00\xDE", 10);
  const std::string be16("\0a\0\xE4\x20\xAC\xD8\x3D\xDE\x00", 10);
  const std::string le32("a\0\0\0\xE4\0\0\0\xAC\x20\0\0\x00\xF6\x01\x00", 16);
  struct {
    const char *in, *out;
    std::string from, to;
  } cases[] = {{"4110", "4103", text, le16}, {"4103", "4110", le16, text}, {"4110", "4102", text, be16},
               {"4102", "4110", be16, text}, {"4110", "4105", text, le32}, {"4105", "4110", le32, text},
               {"4103", "4102", le16, be16}};
  for (const auto &k : cases) {
    rscpCObj_t o;
    make(&o, k.in, k.out);
    alignas(8) unsigned char in[64], out[64];
    memcpy(in, k.from.data(), k.from.size());
    unsigned char *op = out;
    const unsigned char *ip = in;
    int rc = rscpCConvert(&o, &op, out + sizeof out, &ip, in + k.from.size());
    EXPECT_EQ(rc, 0) << k.in << "->" << k.out << " method " << o.method << ": " << lastError().text;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(op - out)), k.to)
        << k.in << "->" << k.out;
    EXPECT_EQ(ip, in + k.from.size());
  }
}

TEST_F(Unicode, AlignmentOddBytesBruteAndSevenBit) {
  rscpCObj_t o;
  make(&o, "4110", "4103");
  alignas(8) unsigned char out[4096];
  std::string in(100, 'x');
  // An odd output address: through the aligned copy when it is short.
  unsigned char *op = out + 1;
  const unsigned char *ip = reinterpret_cast<const unsigned char *>(in.data());
  EXPECT_EQ(rscpCConvert(&o, &op, out + 1 + 200, &ip, ip + 100), 0) << lastError().text;
  EXPECT_EQ(op, out + 201);
  EXPECT_EQ(out[1], 'x');
  EXPECT_EQ(out[2], 0);
  op = out + 1;
  ip = reinterpret_cast<const unsigned char *>(in.data());
  EXPECT_EQ(rscpCConvert(&o, &op, out + 1 + 2000, &ip, ip + 100), RSCPEINVAL);
  EXPECT_EQ(lastError().text, "Unicode requires aligned addresses");
  EXPECT_EQ(op, out + 1);

  // UCS-4 swap with a partial unit.
  o.method = 26;
  alignas(8) unsigned char six[8] = {1, 2, 3, 4, 5, 6};
  op = out;
  ip = six;
  EXPECT_EQ(rscpCConvert(&o, &op, out + 8, &ip, six + 6), RSCPEUNIQ);
  EXPECT_EQ(lastError().text, "Unicode and odd bytes");
  EXPECT_EQ(ip, six + 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), "\x04\x03\x02\x01");
  // Brute narrowing of 5 bytes.
  o.method = 31;
  op = out;
  ip = six;
  EXPECT_EQ(rscpCConvert(&o, &op, out + 8, &ip, six + 5), 0);
  EXPECT_EQ(op, out + 2);
  EXPECT_EQ(ip, six + 4);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 4);

  make(&o, "1101", "4103");
  ASSERT_EQ(o.method, 48);
  const unsigned char seven[] = {'a', 0x80};
  op = out;
  ip = seven;
  EXPECT_EQ(rscpCConvert(&o, &op, out + 8, &ip, seven + 2), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "Input is not 7-bit");
  EXPECT_EQ(lastError().param1, "0x80");
  EXPECT_EQ(ip, seven + 1);
}

}  // namespace

namespace {

class Get : public Loop {};

TEST_F(Get, Utf16IntoATableCodePage) {
  rscpCObj_t o;
  make(&o, "4103", "1100");
  ASSERT_EQ(o.method, 35);
  Result r = run(&o, std::string("a\0\xE4\0\x09\0", 6), 8);
  EXPECT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.out, "a\xE4\x09");
  // A high surrogate before a letter stands alone (and has no counterpart).
  make(&o, "4103", "1100", RSCPC_MISS_SUBST);
  r = run(&o, std::string("\x00\xD8" "b\0", 4), 8);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "#b");
  // A pair cut by the end of the input.
  r = run(&o, std::string("\x3D\xD8\x00", 3), 8);
  EXPECT_EQ(r.rc, RSCPEUNIQ);
  EXPECT_EQ(r.consumed, 0u);

  // Control codes refused by the plain get method.
  rscpCInit(&o, "4103", "1100", RSCPC_MISS_STOP, 0, 0);
  rscpCSetCtrlCodeCv(&o, 0);
  rscpCSetKUVOwnChCv(&o, 0);
  ASSERT_EQ(rscpCActivate(&o), 0);
  ASSERT_EQ(o.method, 37);
  r = run(&o, std::string("a\0\x09\0", 4), 8);
  EXPECT_EQ(r.rc, RSCPENOCONV);
  EXPECT_EQ(lastError().text, "character not convertable");
  EXPECT_EQ(lastError().param1, "len=2,data=0900");
  EXPECT_EQ(r.out, "a");
  EXPECT_EQ(r.consumed, 2u);

  // Icons: an introducer whose units name no icon is taken alone.
  rscpCInit(&o, "4102", "4110", RSCPC_MISS_SUBST, 0, 0);
  rscpCSetCtrlCodeCv(&o, 0);
  rscpCSetKUVOwnChCv(&o, 1);
  ASSERT_EQ(rscpCActivate(&o), 0);
  o.method = 39;  // the icon-aware get method on big-endian UTF-16
  r = run(&o, std::string("\xF8\xFD\x00!\x00!", 6), 16);
  EXPECT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.out, "\xEF\xA3\xBD!!");
  r = run(&o, std::string("\xF8\xFD\x00" "0\x00" "A", 6), 16);
  EXPECT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.out, "\xEF\xA3\xBD" "0A");  // the icon "0A" in its UTF-8 form
}

}  // namespace

namespace {

// With own characters on, UTF-16 input goes through the icon-aware get
// method; control codes pass when the object converts them.
TEST_F(Get, IconAwareMethodFollowsTheControlCodeSetting) {
  const std::string in("a\0\n\0b\0", 6);
  for (int cc : {1, 0}) {
    rscpCObj_t o;
    rscpCInit(&o, "4103", "1100", RSCPC_MISS_STOP, 0, 0);
    rscpCSetCtrlCodeCv(&o, cc);
    rscpCSetKUVOwnChCv(&o, 1);
    ASSERT_EQ(rscpCActivate(&o), 0);
    ASSERT_EQ(o.method, 39);
    Result r = run(&o, in, 16);
    if (cc == 1) {
      EXPECT_EQ(r.rc, 0) << lastError().text;
      EXPECT_EQ(r.out, "a\nb");
    } else {
      EXPECT_EQ(r.rc, RSCPENOCONV);
      EXPECT_EQ(lastError().text, "character not convertable");
      EXPECT_EQ(r.consumed, 2u);
    }
  }
}

class Iso2022 : public Loop {};

TEST_F(Iso2022, JisInputKeepsItsStateOnlyWhenRestartable) {
  rscpCObj_t o;
  make(&o, "8200", "4110", RSCPC_MISS_STOP, 2);
  ASSERT_EQ(o.method, 41);
  // Switch to the double-byte set, one character, the input ends there.
  Result r = run(&o, "a\x1B$B\x30\x21", 32);
  ASSERT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.out, "a\xE4\xBA\x9C");  // U+4E9C
  r = run(&o, "\x30\x22\x1B(Bb", 32);
  ASSERT_EQ(r.rc, 0) << lastError().text;
  EXPECT_EQ(r.out, "\xE5\x94\x96" "b");  // U+5516, then ASCII again
  // Not restartable: the next call starts in the initial state.
  make(&o, "8200", "4110", RSCPC_MISS_STOP, 0);
  r = run(&o, "\x1B$B\x30\x21", 32);
  ASSERT_EQ(r.rc, 0);
  r = run(&o, "\x30\x22", 32);
  EXPECT_EQ(r.out, "0\"");
  // A state without a home table.
  o.broken = 2;
  o.iso2022 |= 12u << RSCPC_IN_2022_LAST_SHIFT;
  r = run(&o, "a", 32);
  EXPECT_EQ(r.rc, RSCPEINTERN);
  EXPECT_EQ(lastError().text, "T1 not prepared for ISO-2022 status");
  EXPECT_EQ(r.consumed, 0u);
}

// Control codes read the same in every ISO-2022 state, as the plain table
// holds them; without control codes converted they stay refused there too.
TEST_F(Iso2022, ControlCodesInEveryState) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\n", "a\n"},
      {"\x1B(Ba\n\tb", "a\n\tb"},
      {"\x1B(Ja\r\n", "a\r\n"},
      {"\x1B$B\x30\x21\n\x30\x22\x1B(B\n", "\xE4\xBA\x9C\n\xE5\x94\x96\n"},
  };
  for (const Case &k : cases) {
    rscpCObj_t o;
    make(&o, "8200", "4110");
    Result r = run(&o, k.in, 64);
    EXPECT_EQ(r.rc, 0) << lastError().text;
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.consumed, k.in.size());
    rscpCInit(&o, "8200", "4110", RSCPC_MISS_STOP, 0, 0);
    ASSERT_EQ(rscpCActivate(&o), 0);
    r = run(&o, k.in, 64);
    EXPECT_EQ(r.rc, RSCPENOCONV) << "control codes off: " << k.in;
  }
}

}  // namespace

namespace {

// A character cut off by the end of the input, with "m=like_miss": whatever
// the miss setting, the fragment becomes one substituted character, counts,
// and the call ends with 0 at the end of the input. Every cut of every
// multi-byte form, behind a short prefix and behind one long enough for the
// long-input shortcuts.
TEST_F(Loop, CutCharacterLikeMissIsOneSubstitution) {
  const std::string le_a("a\0", 2), le_hash("#\0", 2), be_a("\0a", 2), be_hash("\0#", 2);
  const std::string sjis[3] = {"\x93\xFA", "\x82\xA0", "\x81\x40"};
  struct Case {
    const char *in, *out;
    std::string a, hash;  // "a" and the substitution character in the input code page
    std::string chars[3];  // multi-byte characters of the input
    int method = 0;        // 0: as activated
  } cases[] = {
      {"4110", "1100", "a", "#", {"\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
      {"4110", "8000", "a", "#", {"\xC3\xA4", "\xE3\x81\x82", "\xF0\x9F\x98\x80"}},
      {"4110", "4103", "a", "#", {"\xC3\xA4", "\xE3\x81\x82", "\xF0\x9F\x98\x80"}},
      {"4110", "4102", "a", "#", {"\xC3\xA4", "\xE3\x81\x82", "\xF0\x9F\x98\x80"}},
      {"8000", "4110", "a", "#", {sjis[0], sjis[1], sjis[2]}},
      {"8000", "4110", "a", "#", {sjis[0], sjis[1], sjis[2]}, 10},  // tab_mbtunnel
      {"8000", "4110", "a", "#", {sjis[0], sjis[1], sjis[2]}, 11},  // tab_mbcopy
      {"8000", "4110", "a", "#", {sjis[0], sjis[1], sjis[2]}, 8},   // mbget_tab
      {"8000", "8200", "a", "#", {sjis[0], sjis[1], sjis[2]}},      // mbconv_tab
      {"8402", "4110", "a", "#", {"\x81\x30\x81\x30", "\xD6\xD0", "\x90\x30\x81\x30"}},
      {"4103", "1100", le_a, le_hash, {std::string("\xE4\x00", 2), "\x3D\xD8\x00\xDE", "\xAC\x20"}},
      {"4102", "1100", be_a, be_hash, {std::string("\x00\xE4", 2), "\xD8\x3D\xDE\x00", "\x20\xAC"}},
      {"4103", "4110", le_a, le_hash, {std::string("\xE4\x00", 2), "\x3D\xD8\x00\xDE", "\xAC\x20"}},
      {"4102", "4110", be_a, be_hash, {std::string("\x00\xE4", 2), "\xD8\x3D\xDE\x00", "\x20\xAC"}},
  };
  for (const Case &k : cases) {
    for (size_t prefix : {size_t(1), size_t(3000)}) {
      std::string lead;
      for (size_t n = 0; n < prefix; ++n) lead += k.a;
      rscpCObj_t whole;
      make(&whole, k.in, k.out, RSCPC_MISS_STOP);
      if (k.method != 0) whole.method = k.method;
      Result expected = run(&whole, lead + k.hash, 4 * lead.size() + 64);
      ASSERT_EQ(expected.rc, 0) << k.in << "->" << k.out << ": " << lastError().text;
      for (const std::string &ch : k.chars)
        for (size_t cut = 1; cut < ch.size(); ++cut)
          for (int miss : {RSCPC_MISS_STOP, RSCPC_MISS_SUBST, RSCPC_MISS_COPY}) {
            rscpCObj_t o;
            make(&o, k.in, k.out, miss, 1);
            if (k.method != 0) o.method = k.method;
            const std::string in = lead + ch.substr(0, cut);
            Result r = run(&o, in, 4 * in.size() + 64);
            SCOPED_TRACE(testing::Message() << k.in << "->" << k.out << " method " << o.method << " prefix " << prefix
                                            << " char " << testing::PrintToString(ch) << " cut " << cut << " miss "
                                            << miss);
            EXPECT_EQ(r.rc, 0) << lastError().text;
            EXPECT_EQ(r.consumed, in.size());
            EXPECT_TRUE(r.out == expected.out) << "ends " << testing::PrintToString(r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 6)));
            EXPECT_EQ(o.noof_subst, 1u);
          }
    }
  }
}

// Only spaces left when the output is full, "t=and_trunc_spaces": dropped,
// on every method family that meets it.
TEST_F(Loop, TruncatedSpacesOnEveryFamily) {
  struct Case {
    const char *in, *out;
    std::string text, room_text;
  } cases[] = {
      {"1100", "1100", "ab  ", "ab"},
      {"1100", "4110", "ab  ", "ab"},
      {"0100", "1100", "\x81\x82\x40\x40", "ab"},
      {"4110", "4110", "ab  ", "ab"},
      {"8000", "8000", "ab  ", "ab"},
      {"4103", "4110", std::string("a\0b\0 \0 \0", 8), "ab"},
  };
  for (const Case &k : cases) {
    rscpCObj_t o;
    make(&o, k.in, k.out, RSCPC_MISS_STOP, 0, 3);
    Result r = run(&o, k.text, k.room_text.size());
    SCOPED_TRACE(testing::Message() << k.in << "->" << k.out << " method " << o.method);
    EXPECT_EQ(r.rc, 0) << lastError().text;
    EXPECT_EQ(r.out, k.room_text);
    EXPECT_EQ(r.consumed, k.text.size());
  }
}

}  // namespace
