// Hex and character dumps: layout, hiding of secret values, translations.
#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/base/dptrc/trace_fixture.h"

namespace {

// The rule of 72 dashes under the title line and after the last dump line.
const std::string kRule(72, '-');

class Dump : public trctest::TraceTest {
protected:
  // Bytes already consumed by fresh(); SetUp moves it past the banner.
  size_t seen = 0;

  void SetUp() override {
    TraceTest::SetUp();
    open_trace("dump.trc", 2);
    DpLock();
    // No time stamps and no thread column, so expected lines can be exact text.
    ct_time_res = 0;
    CTrcSetPrintThreadId(0);
    DpUnlock();
    CTrcSetHiding(1);
    seen = contents().size();
  }
  void TearDown() override {
    // Hiding is a trace-wide setting: restoring it keeps a test that turned it off from affecting
    // the tests after it.
    CTrcSetHiding(1);
    TraceTest::TearDown();
  }

  // What was written since the last call.
  std::string fresh() {
    std::string all = contents();
    std::string out = all.substr(seen);
    seen = all.size();
    return out;
  }

  static std::string addr(const void *p) {
    char buf[64];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
  }

  // The dump lines of `text`, each without its address.
  std::vector<std::string> lines(const std::string &text) {
    // Keeps only the dump lines, those starting "0x", and cuts everything up to the first double
    // blank, which removes the address column.
    PrBinAll(tf, "t", text.data(), (int)text.size(), 0);
    std::vector<std::string> out;
    std::istringstream in(fresh());
    std::string l;
    while (std::getline(in, l))
      if (l.rfind("0x", 0) == 0)
        out.push_back(l.substr(l.find("  ") + 2));
    return out;
  }

  // The character columns of a dump, joined.
  std::string chars(const std::string &text, int type = 0, int raw = 0) {
    DpPrintBin(tf, "t", text.data(), (int)text.size(), type, 1, raw);
    std::string out;
    std::istringstream in(fresh());
    std::string l;
    while (std::getline(in, l))
      if (l.rfind("0x", 0) == 0)
        out += l.substr(l.find('|') + 1, 16);
    return out;
  }
};

TEST_F(Dump, TwentyBytesGiveTwoLinesWithExactColumns) {
  const char data[] = "0123456789ABCDEFGHIJ";
  // Twenty bytes give one full line of 16 and one of 4. The offset is printed as 000016, the hex
  // is in groups of four bytes, and the short line is padded to the full width.
  EXPECT_EQ(PrBinAll(tf, "my title", data, 20, 0), 0);
  EXPECT_EQ(fresh(), "Address   Offset  my title\n" + kRule + "\n" + addr(data) +
                         "  000000  30313233 34353637 38394142 43444546 |0123456789ABCDEF|\n" +
                         addr(data + 16) +
                         "  000016  4748494a                            |GHIJ            |\n" + kRule +
                         "\n");
}

TEST_F(Dump, SecretValuesAreHidden) {
  // The name stays visible; the bytes from after the name up to and including the ending delimiter
  // become dots. For "password=abc&x", the five bytes "=abc&" become dots, "x" stays, and two
  // blanks fill the 16 columns.
  auto dots = [](size_t n) { return std::string(n, '.'); };
  auto blanks = [](size_t n) { return std::string(n, ' '); };
  struct Case {
    std::string data, shown;
  } cases[] = {
      {"password=abc&x", "password" + dots(5) + "x" + blanks(2)},
      {"PASSWORD=abc&x", "PASSWORD" + dots(5) + "x" + blanks(2)},
      {"x=1&Password=abc&y=2", "x=1&Password" + dots(5) + "y=2" + blanks(12)},
      // The state carries over the line end; the line feed ends the value.
      {"Password: s3cret\nnext", "Password" + dots(9) + "next" + blanks(11)},
      {"password=secret", "password" + dots(7) + blanks(1)},
      {"KUV_SESSIONID_A=1; p", "KUV_SESSIONID_" + dots(4) + " p" + blanks(12)},
      {"authorization: Basic QWxh\nok", "authorization" + dots(13) + "ok" + blanks(4)},
      {"kuv-ssolist=abc def", "kuv-ssolist=" + dots(4) + "def" + blanks(13)},
      // A name that reaches the last byte is not recognised.
      {"abpassword", "abpassword" + blanks(6)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(chars(c.data), c.shown) << c.data;

  std::vector<std::string> l = lines("password=abc&x");
  ASSERT_EQ(l.size(), 1u);
  // The hex column hides the same bytes, as "xx".
  EXPECT_EQ(l[0], "000000  70617373 776f7264 xxxxxxxx xx78     |password.....x  |");

  CTrcSetHiding(0);
  EXPECT_EQ(CTrcGetHiding(), 0);
  EXPECT_EQ(chars("password=abc&x"), "password=abc&x  ");
  l = lines("password=abc&x");
  EXPECT_EQ(l[0], "000000  70617373 776f7264 3d616263 2678     |password=abc&x  |");
}

TEST_F(Dump, TranslationsAndRawBytes) {
  const std::string ebcdic = "\xF1\xF2\xF3";
  EXPECT_EQ(chars(ebcdic, DP_PRINT_TO_ASCII), "123             ");
  // With raw 2, the first two bytes show as dots and only the third is translated.
  EXPECT_EQ(chars(ebcdic, DP_PRINT_TO_ASCII, 2), "..3             ");
  EXPECT_EQ(chars("AB", DP_PRINT_TO_EBCDIC), "..              ");
  // Control bytes 0x01 and 0x7f show as dots.
  EXPECT_EQ(chars(std::string("a\x01\x7f~", 4)), "a..~            ");
}

TEST_F(Dump, NothingToDumpLeavesTheSizeCheckAlone) {
  // The switch is turned off first so the test can see which calls turn it back on.
  CTrcSetFileSwitchAllowed(0);
  char data[4] = {1, 2, 3, 4};
  // Zero length, null data, type 3 and negative length each return 0 without touching the switch.
  EXPECT_EQ(DpPrintBin(tf, "t", data, 0, 0, 1, 0), 0);
  EXPECT_EQ(DpPrintBin(tf, "t", nullptr, 4, 0, 1, 0), 0);
  EXPECT_EQ(DpPrintBin(tf, "t", data, 4, 3, 1, 0), 0);
  EXPECT_EQ(DpPrintBin(tf, "t", data, -1, 0, 1, 0), 0);
  EXPECT_EQ(dpTrcFileSwitchAllowed, 0);
  // Assembled only: nothing written, the size check is on afterwards.
  EXPECT_EQ(DpPrintBin(tf, "t", data, 4, 0, 0, 0), 0);
  EXPECT_EQ(dpTrcFileSwitchAllowed, 1);
  EXPECT_EQ(fresh(), "");
}

int size_hook_calls = 0;
int count_size_hook(CTRC_HDL, int64_t) {
  size_hook_calls++;
  return 0;
}

TEST_F(Dump, ADumpIsNeverSplitByTheSizeLimit) {
  // A limit of 1 byte would fire on any size check; the dump makes none, and the next DpTrc line
  // makes exactly one.
  DpTrcSetFileSizeHook(1, count_size_hook);
  size_hook_calls = 0;
  std::string data(100, 'd');
  PrBinAll(tf, "big", data.data(), (int)data.size(), 0);
  EXPECT_EQ(size_hook_calls, 0);
  DpLock();
  DpTrc(tf, "after the dump\n");
  DpUnlock();
  EXPECT_EQ(size_hook_calls, 1);
}

TEST_F(Dump, LinesCarryTheThreadColumnAndComponentPrefix) {
  CTRC_HDL m;
  ASSERT_EQ(CTrcNewComp('m', &m, nullptr), 0);
  CTrcSetPrintThreadId(1);
  const char data[] = "hi";
  PrBinAll(m, "t", data, 2, 0);
  std::string text = fresh();
  // Lines of component 'm' start with "M" and the thread column, the title line included.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^M  \[Thr +\d+\] Address   Offset  t\n)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nM  \[Thr +\d+\] 0x[0-9a-f]+  000000  6869 )"))) << text;
}

TEST_F(Dump, TranslationTables) {
  struct Case {
    unsigned char from, to;
  } to_ascii[] = {{0xF1, '1'}, {0xC1, 'A'}, {0x81, 'a'}, {0x40, ' '}, {0x4B, '.'},  {0x8E, 0xDE},
                  {0xAE, 0xFE}, {0xBC, 0xAF}, {0x9D, ' '}, {0xCA, ' '}, {0xFF, ' '}, {0x05, '\t'},
                  {0x25, '\n'}, {0x00, ' '}, {0x3F, ' '}, {0x4A, 0xC4}, {0x41, 0xA0}},
    to_ebcdic[] = {{'1', 0xF1}, {'A', 0xC1}, {' ', 0x40}, {'\t', 0x05}, {'\n', 0x40}, {0x00, 0x40},
                   {0x7F, 0x40}, {0x85, 0x40}, {0xAD, 0x40}, {0xB8, 0x40}, {0xDE, 0x8E}, {0xFE, 0xAE},
                   {0xAF, 0xBC}};
  for (const Case &c : to_ascii)
    EXPECT_EQ(PrToAscii(c.from), c.to) << std::hex << (int)c.from;
  for (const Case &c : to_ebcdic)
    EXPECT_EQ(PrToEbcdic(c.from), c.to) << std::hex << (int)c.from;
  // The tables are each other's inverse wherever a character has an EBCDIC form.
  for (int a = 0x21; a <= 0xFF; a++) {
    if ((a >= 0x7F && a < 0xA0) || a == 0xAD || a == 0xB8)
      continue;
    EXPECT_EQ(PrToAscii(PrToEbcdic((unsigned char)a)), a) << std::hex << a;
  }
  // PrEcho returns every byte unchanged.
  for (int b = 0; b < 256; b++)
    EXPECT_EQ(PrEcho((unsigned char)b), b);
  int x = 0;
  // PrPtrToStr gives the same text as "%p".
  EXPECT_EQ(std::string(PrPtrToStr(&x)), addr(&x));
}

} // namespace
