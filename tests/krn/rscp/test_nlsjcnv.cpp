// Japanese character arithmetic, buffer converters and lengths; Thai cells
// and word separation.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "krn/rscp/nlsjcnv.h"
#include "krn/rscp/nlsvocia.h"
#include "krn/rscp/rscperr.h"
#include "tests/krn/rscp/rscpguard_testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Conv = int (*)(unsigned char *, int *, const unsigned char *, int *);

struct Result {
  // The result code, the output cut to the reported length, and the input length as the converter
  // left it.
  int rc;
  Bytes out;
  int in_len;
};

Result run(Conv f, const Bytes &in, int room = 256) {
  // The output is prefilled with 0xEE and has at least one byte, so data() is usable with a room
  // of 0. The reported length is clipped to 0..room before the cut.
  Bytes out(static_cast<size_t>(room > 0 ? room : 1), 0xEE);
  int out_len = room;
  int in_len = static_cast<int>(in.size());
  int rc = f(out.data(), &out_len, in.data(), &in_len);
  out.resize(static_cast<size_t>(out_len < 0 ? 0 : out_len > room ? room : out_len));
  return {rc, out, in_len};
}

std::string lastText() {
  // Final text of the last error, empty when the length is not positive.
  char buf[256];
  int n = rscpeFinalErrorText(rscple_last_error(), buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace

TEST(NlsJcnv, CharacterTransformsRoundTrip) {
  struct Case {
    // Each case is a Shift-JIS pair and its JIS pair. EUC is the JIS pair with 0x80 added to each
    // byte, as checked below.
    unsigned char sa, sb, ja, jb;
  } cases[] = {{0x88, 0x9F, 0x30, 0x21}, {0xE0, 0x40, 0x5F, 0x21}, {0x81, 0x40, 0x21, 0x21}, {0xEA, 0xA4, 0x74, 0x26}};
  for (const Case &c : cases) {
    unsigned char a = c.sa, b = c.sb;
    nls_sjis_jis(&a, &b);
    EXPECT_EQ(a, c.ja) << std::hex << int(c.sa) << " " << int(c.sb);
    EXPECT_EQ(b, c.jb);
    nls_jis_sjis(&a, &b);
    EXPECT_EQ(a, c.sa);
    EXPECT_EQ(b, c.sb);
    a = c.sa, b = c.sb;
    nls_sjis_euc(&a, &b);
    EXPECT_EQ(a, c.ja + 0x80);
    EXPECT_EQ(b, c.jb + 0x80);
    nls_euc_sjis(&a, &b);
    EXPECT_EQ(a, c.sa);
    EXPECT_EQ(b, c.sb);
  }
  // SJIS-L1 knows only the first lead range, by its own formula.
  unsigned char a = 0x88, b = 0x9F;
  nls_sjisl1_jis(&a, &b);
  EXPECT_EQ(a, 0x30);
  EXPECT_EQ(b, 0x21);
  nls_jis_sjisl1(&a, &b);
  EXPECT_EQ(a, 0x88);
  EXPECT_EQ(b, 0x9F);
  a = 0x30, b = 0x21;
  nls_jis_euc(&a, &b);
  EXPECT_EQ(a, 0xB0);
  nls_euc_jis(&a, &b);
  EXPECT_EQ(a, 0x30) << "the offset is taken modulo 256";
}

TEST(NlsJcnv, ToJisAndPrinterForms) {
  // One kanji between two ASCII letters; the SJIS and SJIS-L1 variants agree on this kanji.
  const Bytes in = {'A', 0x88, 0x9F, 'B'};
  struct Case {
    Conv f;
    Bytes want;
  } cases[] = {
      {nls_str_sjis_jis, {0x1B, 0x28, 0x4A, 'A', 0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x4A, 'B'}},
      {nls_str_sjisl1_jis, {0x1B, 0x28, 0x4A, 'A', 0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x4A, 'B'}},
      {nls_str_sjis_escp, {'A', 0x1C, 0x26, 0x30, 0x21, 0x1C, 0x2E, 'B'}},
      {nls_str_sjisl1_escp, {'A', 0x1C, 0x26, 0x30, 0x21, 0x1C, 0x2E, 'B'}},
      {nls_str_sjis_escp_macro,
       {'A', 0x1D, 0x31, 0x3B, 0x31, 0x73, 0x6D, 0x4D, 0x30, 0x21, 0x1D, 0x30, 0x3B, 0x31, 0x73, 0x6D, 0x4D, 'B'}},
      {nls_str_sjis_NEC, {0x00, 'A', 0x30, 0x21, 0x00, 'B'}},
      {nls_str_sjisl1_NEC, {0x00, 'A', 0x30, 0x21, 0x00, 'B'}},
  };
  for (const Case &c : cases) {
    Result r = run(c.f, in);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, c.want);
  }
  // A run open at the end is closed; EUC's half-width katakana needs the
  // single-byte mode.
  Result r = run(nls_str_euc_jis, {0xB0, 0xA1, 0x8E, 0xB1, 0xB0, 0xA1});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, (Bytes{0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x4A, 0xB1, 0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B,
                          0x28, 0x4A}));
  // E0 40 is a kanji in Shift-JIS but not in SJIS-L1.
  r = run(nls_str_sjisl1_jis, {0xE0, 0x40});
  EXPECT_EQ(r.out, (Bytes{0x1B, 0x28, 0x4A, 0xE0, 0x40}));
}

TEST(NlsJcnv, FromJis) {
  // The closing sequence adds nothing to the output.
  Result r = run(nls_str_jis_euc, {0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x42});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, (Bytes{0xB0, 0xA1}));
  r = run(nls_str_jis_sjis, {'x', 0x1B, 0x24, 0x42, 0x30, 0x21, 0x0A, 0x5F, 0x21, 0x1B, 0x28, 0x4A, 'y'});
  EXPECT_EQ(r.out, (Bytes{'x', 0x88, 0x9F, 0x0A, 0xE0, 0x40, 'y'})) << "a control byte keeps the mode";
  r = run(nls_str_jis_euc, {0xB1, 0x1B, 'x'});
  EXPECT_EQ(r.out, (Bytes{0x8E, 0xB1, 0x1B, 'x'})) << "katakana gets the single shift, an unknown ESC is copied";
  r = run(nls_str_jis_sjisl1, {0x1B, 0x24, 0x42, 0x30, 0x21});
  EXPECT_EQ(r.out, (Bytes{0x88, 0x9F}));
  r = run(nls_str_jis_sjis, {}, 0);
  EXPECT_EQ(r.rc, 0) << "empty input succeeds without room";
  r = run(nls_str_jis_sjis, {'a', 'b', 'c'}, 2);
  EXPECT_EQ(r.rc, RSCPETOOLONG);
  EXPECT_EQ(r.out, (Bytes{'a', 'b'})) << "a full output reports what it holds";
}

TEST(NlsJcnv, EucAndShiftJis) {
  Result r = run(nls_str_sjis_euc, {'A', 0x88, 0x9F, 0xB1});
  EXPECT_EQ(r.out, (Bytes{'A', 0xB0, 0xA1, 0x8E, 0xB1}));
  // With room 2, the katakana takes both output bytes, so 'x' is left unread.
  r = run(nls_str_sjis_euc, {0xB1, 'x'}, 2);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, (Bytes{0x8E, 0xB1}));
  EXPECT_EQ(r.in_len, 1) << "the caller learns that only the katakana was taken";
  // One byte of room cannot hold the two-byte result.
  r = run(nls_str_sjis_euc, {0x88, 0x9F}, 1);
  EXPECT_EQ(r.rc, RSCPETOOLONG);

  r = run(nls_str_euc_sjis, {'A', 0xB0, 0xA1, 0x8E, 0xB1});
  EXPECT_EQ(r.out, (Bytes{'A', 0x88, 0x9F, 0xB1}));
  r = run(nls_str_euc_sjisl1, {0xB0, 0xA1, 0x8E, 0xB1});
  // In the SJIS-L1 direction, the half-width katakana becomes '#'.
  EXPECT_EQ(r.out, (Bytes{0x88, 0x9F, '#'}));
  r = run(nls_str_euc_sjis, {'A'}, 0);
  EXPECT_EQ(r.rc, 0) << "no room is not an error here";

  r = run(nls_str_o_sjisl1_euc, {0x88, 0x9F, 0x88, 0x9F});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, (Bytes{0xB0, 0xA1, 0xB0, 0xA1}));
  Bytes out(8);
  int out_len = 8;
  const Bytes mixed = {0x88, 0x9F, 'A'};
  int in_len = 3;
  // A single byte after the pairs ends with RSCPENOCONV.
  EXPECT_EQ(nls_str_o_sjisl1_euc(out.data(), &out_len, mixed.data(), &in_len), RSCPENOCONV);
  EXPECT_EQ(out_len, 2) << "the pairs before the single byte";
}

TEST(NlsJcnv, InPlaceShiftJisToEuc) {
  // The same buffer is input and output. Of 300 input bytes only 256 are taken, and each pair
  // becomes B0 A1.
  unsigned char buf[400];
  for (int i = 0; i < 400; i += 2) buf[i] = 0x88, buf[i + 1] = 0x9F;
  int out_len = 400;
  int in_len = 300;
  ASSERT_EQ(nls_str_sjis_euc(buf, &out_len, buf, &in_len), 0);
  EXPECT_EQ(in_len, 256) << "at most the copied area is taken";
  EXPECT_EQ(out_len, 256);
  for (int i = 0; i < 256; i += 2) ASSERT_EQ((buf[i] << 8) | buf[i + 1], 0xB0A1) << i;
}

TEST(NlsJcnv, NecStopsBeforeAHalfCharacter) {
  // After 0x00 and 'A', one byte of room is left, less than the two that 'B' needs.
  Result r = run(nls_str_sjis_NEC, {'A', 'B'}, 3);
  EXPECT_EQ(r.rc, RSCPETOOLONG);
  EXPECT_EQ(r.out, (Bytes{0x00, 'A'}));
}

TEST(NlsJcnv, InputEndingInsideACharacterIsNotReadBeyond) {
  // Each input ends inside a character. Converters copy a lone trailing lead byte as it is rather
  // than complete it. The open JIS case writes just the 0x30.
  GuardedInput guard;
  struct Case {
    Conv f;
    Bytes in;
    Bytes want;
  } cases[] = {
      {nls_str_sjis_euc, {'A', 0x88}, {'A', 0x88}},
      {nls_str_euc_sjis, {'A', 0xB0}, {'A', 0xB0}},
      {nls_str_euc_jis, {0xB0}, {0x1B, 0x28, 0x4A, 0xB0}},
      {nls_str_sjis_jis, {0x88}, {0x1B, 0x28, 0x4A, 0x88}},
      {nls_str_sjis_NEC, {0x88}, {0x00, 0x88}},
      {nls_str_jis_sjis, {0x1B, 0x24}, {0x1B, 0x24}},
      {nls_str_jis_euc, {0x1B, 0x24, 0x42, 0x30}, {0x30}},
  };
  for (const Case &c : cases) {
    const unsigned char *in = guard.Place(c.in);
    unsigned char out[32];
    int out_len = sizeof out;
    int in_len = static_cast<int>(c.in.size());
    ASSERT_EQ(c.f(out, &out_len, in, &in_len), 0);
    EXPECT_EQ(Bytes(out, out + out_len), c.want);
  }
  const unsigned char *p = guard.Place({0xB0});
  EXPECT_EQ(nls_euc_lg(reinterpret_cast<const char *>(p), 1), 0);
  p = guard.Place({0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B});
  EXPECT_EQ(nls_jis_lg(reinterpret_cast<const char *>(p), 6), 6);
}

TEST(NlsJcnv, CharacterLengths) {
  struct Case {
    int (*f)(const char *, int);
    std::string in;
    int len;
    int want;
  } cases[] = {
      {nls_euc_lg, "\xB0\xA1", 2, 2},
      {nls_euc_lg, "\xB0", 1, 0},
      {nls_euc_lg, "A", 1, 1},
      {nls_euc_lg, "\x8E" "A", 2, 1},
      {nls_euc_lg, "A", 0, 0},
      {nls_jis_lg, "\x1B(J", 3, 3},
      {nls_jis_lg, "\nA", 2, 0},
      {nls_jis_lg, "A", 1, 1},
      {nls_jis_lg, "\x1B$B0!0!\x1B(Jxy", 12, 10},
      {nls_jis_lg, "\x1B$B0!\x1B(B0!\x1B(J", 13, 13},
  };
  for (const Case &c : cases) EXPECT_EQ(c.f(c.in.data(), c.len), c.want) << c.in;
}

TEST(NlsVocia, ThaiCells) {
  // The cell length counts the base byte and the marks that follow: a consonant with two marks is
  // 3, a plain or ASCII byte 1.
  const unsigned char consonant_two_marks[] = {0xA1, 0xE8, 0xE9, 0xA2, 0};
  EXPECT_EQ(IsTHAILeadByte(consonant_two_marks), 3);
  const unsigned char plain[] = {0xA1, 0xA2, 0};
  EXPECT_EQ(IsTHAILeadByte(plain), 1);
  const unsigned char ascii[] = {'a', 0xE8, 0};
  EXPECT_EQ(IsTHAILeadByte(ascii), 1);
  const unsigned char at_end[] = {0xA1, 0xD1, 0};
  EXPECT_EQ(IsTHAILeadByte(at_end), 2) << "the NUL ends the scan";
  EXPECT_EQ(iLeadByteLookup(0xD1), 0);
  EXPECT_EQ(iLeadByteLookup(0xD3), 1);
  EXPECT_EQ(iLeadByteLookup(0xEE), 0);
  EXPECT_EQ(iLeadByteLookup(0xEF), 1);
}

TEST(NlsVocia, WordSeparators) {
  std::vector<std::string> lines;
  // A lambda without captures cannot reach a local, so a static pointer carries the sink.
  static std::vector<std::string> *sink;
  sink = &lines;
  auto trace = [](const char *text, int len) { sink->emplace_back(text, static_cast<size_t>(len)); };
  // A null list gives the default set: 32 separators, status 2, a count line and a line of the
  // separators.
  int *status = nlsInitializeSplitWord(nullptr, 0, trace);
  EXPECT_EQ(status, &rscpSplitWordInitStatus);
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(rscpWordSeperatorCnt, 32);
  for (char c : {' ', '0', '9', '!', '/', ':', '?'}) EXPECT_EQ(rscpWordSeperatorFlags[static_cast<unsigned char>(c)], 1) << c;
  for (int c : {int('A'), int('z'), int('@'), 0x1F}) EXPECT_EQ(rscpWordSeperatorFlags[c], 0) << char(c);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "The number of word separators is 32");
  EXPECT_EQ(lines[1].size(), 32u);
  EXPECT_EQ(rscpCommonCharCnt, 128);
  EXPECT_EQ(rscpCommonChars[0x41], 'A');
  EXPECT_EQ(rscpCommonChars[200], ' ');

  lines.clear();
  // With -1, the list is read up to its NUL, giving two separators.
  nlsInitializeSplitWord(",;", -1, trace);
  EXPECT_EQ(rscpWordSeperatorCnt, 2);
  EXPECT_EQ(rscpWordSeperatorFlags[' '], 0) << "the old set is gone";
  EXPECT_EQ(rscpWordSeperatorFlags[';'], 1);
  std::string many(300, 'x');
  lines.clear();
  // 300 characters are capped at 255, and the list itself is not traced.
  nlsInitializeSplitWord(many.c_str(), 300, trace);
  EXPECT_EQ(rscpWordSeperatorCnt, 255);
  EXPECT_EQ(lines.size(), 1u) << "long lists are not traced";
}

TEST(NlsVocia, DatabaseTablesAreMissing) {
  EXPECT_EQ(rscpLoadUMGCOMCHAR(), RSCPENOOBJ);
  EXPECT_EQ(lastText(), "No access to database table UMGSEPCP");
  struct {
    int n;
    char cps[8];
  } list = {2, {'1', '1', '0', '0', '4', '1', '1', '0'}};
  size_t count = 7;
  EXPECT_EQ(rscpGetUMGCOMCHAR(list.cps, &count), RSCPENOOBJ);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(lastText(), "No common chars for code pages");
  char p1[64], p2[64];
  int l1 = 0, l2 = 0;
  // The second error parameter carries the eight characters of the two code pages.
  rscpeFinalErrorParams(rscple_last_error(), p1, &l1, sizeof p1, p2, &l2, sizeof p2);
  EXPECT_EQ(std::string(p2, static_cast<size_t>(l2)), "11004110") << "the code pages counted before the list";
}
