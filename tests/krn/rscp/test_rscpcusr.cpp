// Diagnostic wrappers: silence on success, the explanation of each failure
// with its input dumps (byte for byte against a golden file), dumps of
// ranges out of order that read nothing, the set-up steps named, and the
// converter pair between the user's code page and UTF-16.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpcusr.h"
#include "krn/rscp/rscpneut.h"
#include "tests/krn/rscp/rscpmc_testutil.h"
#include "tests/support/exports.h"

using namespace rscpmc_test;

namespace {

// The lines written by the diagnostic callbacks are collected here and cleared in SetUp.
std::vector<std::string> g_lines;
void collect(const char *text, int len) { g_lines.emplace_back(text, static_cast<size_t>(len)); }
// ctx must point to a std::vector<std::string>; each call appends one line of len bytes.
void collectFn(const char *text, int len, void *ctx) {
  static_cast<std::vector<std::string> *>(ctx)->emplace_back(text, static_cast<size_t>(len));
}

// Each line is followed by a newline, the same form as the golden file it is compared with.
std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) s += l + "\n";
  return s;
}

// This is the signature shared by the four diagnostic conversion wrappers: the usual pointer
// pairs, a title line and the line writer.
typedef int (*Wrapper)(rscpCObj_t *, unsigned char **, unsigned char *, const unsigned char **, const unsigned char *,
                       const char *, rscpLineWriter_t);

class Diag : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
    g_lines.clear();
  }
  void TearDown() override {
    // The user code page hook set by ConverterPair is reset, so later tests see the default again.
    rscpSetHook_GetUserUsingCodePage(nullptr);
    CacheTest::TearDown();
  }
  // The buffer has room + 1 bytes but the wrapper is given room as its end. consumed receives how
  // many input bytes were read.
  static int run(Wrapper w, rscpCObj_t *o, const std::string &in, size_t room, long *consumed = nullptr) {
    std::vector<unsigned char> out(room + 1);
    unsigned char *op = out.data();
    const unsigned char *ib = reinterpret_cast<const unsigned char *>(in.data());
    const unsigned char *ip = ib;
    int rc = w(o, &op, out.data() + room, &ip, ib + in.size(), "conversion of the test record", collect);
    if (consumed != nullptr) *consumed = ip - ib;
    return rc;
  }
};

const Wrapper kWrappers[] = {rscpCConvertWithDiag, rscpCConvertNeutralWithDiag, rscpCConvertNeutralAWithDiag,
                             rscpCConvertInNeutralWithDiag};

TEST_F(Diag, SuccessWritesNothing) {
  rscpCObj_t o;
  activateObject(&o, "1100", "4103");
  // None of the four wrappers may write a line when the conversion succeeds.
  for (Wrapper w : kWrappers) EXPECT_EQ(run(w, &o, "text", 16), 0);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(Diag, OutputTooShortGolden) {
  rscpCObj_t o;
  activateObject(&o, "1100", "1100");
  std::string in;
  // The input is 100 bytes, 0x20 through 0x83, converted "1100" to "1100" into 20 bytes of room.
  // The conversion stops after 20 bytes with RSCPETOOLONG.
  for (int k = 0; k < 100; ++k) in.push_back(static_cast<char>(0x20 + k));
  long consumed = 0;
  EXPECT_EQ(run(rscpCConvertWithDiag, &o, in, 20, &consumed), RSCPETOOLONG);
  EXPECT_EQ(consumed, 20);
  // The golden file is looked up under KUV_SOURCE_DIR, or the current directory when the variable
  // is unset.
  const char *d = getenv("KUV_SOURCE_DIR");
  std::ifstream f(std::string(d != nullptr ? d : ".") + "/tests/krn/rscp/data/diag_output_too_short.golden");
  ASSERT_TRUE(f.good());
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(joined(g_lines), want.str());
}

// "ab" followed by a three-byte character that is missing from "1100" fails with RSCPENOCONV. "ab"
// followed by a lone lead byte fails with RSCPEUNIQ. In both, the first line is the title and the
// second gives the code and its text. The dump shows the two used bytes from offset 0 and the
// unused part from offset 2.
TEST_F(Diag, FailuresNameTheirKindAndShowTheInput) {
  rscpCObj_t o;
  activateObject(&o, "4110", "1100");
  struct Case {
    Wrapper w;
    std::string in;
    int rc;
    const char *second;  // the line after the title
  } cases[] = {
      {rscpCConvertWithDiag, "ab\xE2\x82\xAC", RSCPENOCONV, "RSCPENOCONV: Conversion error"},
      {rscpCConvertWithDiag, "ab\xC3", RSCPEUNIQ, "RSCPEUNIQ: Input ends within a multi-byte character"},
  };
  for (const Case &c : cases) {
    g_lines.clear();
    EXPECT_EQ(run(c.w, &o, c.in, 16), c.rc);
    ASSERT_GE(g_lines.size(), 5u);
    EXPECT_EQ(g_lines[0], "conversion of the test record");
    EXPECT_EQ(g_lines[1], c.second);
    size_t at = 2;
    while (at < g_lines.size() && g_lines[at] != "Input data:") ++at;
    ASSERT_LT(at + 2, g_lines.size()) << joined(g_lines);
    EXPECT_EQ(g_lines[at + 1].substr(0, 20), "used  00000000 61 62");
    EXPECT_EQ(g_lines[at + 2].substr(0, 14), "unused00000002");
  }
  // Any other code: the whole error record.
  rscpCObj_t u;
  // Three bytes of UTF-16 input leave an odd byte. RSCPEINVAL is not one of the codes with their
  // own explanation, so the whole error record is written.
  activateObject(&u, "4103", "1100");
  g_lines.clear();
  EXPECT_EQ(run(rscpCConvertNeutralWithDiag, &u, "abc", 16), RSCPEINVAL);
  std::string all = joined(g_lines);
  EXPECT_NE(all.find("Unicode and odd bytes"), std::string::npos) << all;
  EXPECT_NE(all.find("Input data:\n"), std::string::npos);
}

TEST_F(Diag, InputDumpWindows) {
  std::vector<unsigned char> buf(100);
  for (int k = 0; k < 100; ++k) buf[static_cast<size_t>(k)] = static_cast<unsigned char>(k);
  const unsigned char *s = buf.data();
  // All consumed, 64 at the most: from offset 48, 52 bytes.
  rscpInputBufferDiag(s, s + 100, s + 100, 64, 16, collect);
  ASSERT_EQ(g_lines.size(), 5u) << joined(g_lines);
  EXPECT_EQ(g_lines[0].substr(0, 17), "used  00000030 30");
  EXPECT_EQ(g_lines[1].substr(0, 14), "(100) 00000040");
  EXPECT_EQ(g_lines[3].substr(0, 26), "(100) 00000060 60 61 62 63");
  EXPECT_EQ(g_lines[3].substr(26, 3), "   ");
  EXPECT_EQ(g_lines[4].rfind("unused ? ?  addr=", 0), 0u) << g_lines[4];
  EXPECT_NE(g_lines[4].find(", len=0"), std::string::npos);
  // No used part wanted; the rest is cut to end on a line: 29 bytes.
  g_lines.clear();
  // With cur at 3 and 40 unused bytes allowed, the window would end at 43. It is cut back to the
  // line boundary at 32, giving 29 bytes. The first line is padded so that byte 03 sits in its own
  // column.
  rscpInputBufferDiag(s, s + 3, s + 100, 0, 40, collect);
  ASSERT_EQ(g_lines.size(), 3u) << joined(g_lines);
  EXPECT_EQ(g_lines[0], "  nothing used.");
  EXPECT_EQ(g_lines[1].substr(0, 26), "unused00000003          03");
  EXPECT_EQ(g_lines[2].substr(0, 17), "(97)  00000010 10");
  // The padded first line and the full second line must be the same width.
  EXPECT_EQ(g_lines[2].size(), g_lines[1].size());
}

TEST_F(Diag, RangesOutOfOrderAreNotRead) {
  // Addresses that must not be touched: any read would fault.
  const unsigned char *far = reinterpret_cast<const unsigned char *>(0x10);
  struct Case {
    const unsigned char *start, *cur, *end;
  } cases[] = {{nullptr, far, far + 100}, {far + 5, far, far + 100}, {far, far + 200, far + 100}, {far, far, far}};
  for (const Case &c : cases) {
    g_lines.clear();
    rscpInputBufferDiag(c.start, c.cur, c.end, 32, 32, collect);
    ASSERT_EQ(g_lines.size(), 4u) << joined(g_lines);
    EXPECT_EQ(g_lines[0], "? stange buffer");
    EXPECT_EQ(g_lines[1].rfind("start ", 0), 0u);
    EXPECT_EQ(g_lines[2].rfind("cur t ", 0), 0u);
    EXPECT_EQ(g_lines[3].rfind("end   ", 0), 0u);
  }
}

TEST_F(Diag, HexDumpColumns) {
  const unsigned char bytes[] = {0x41, 0x00, 0x7F, 0xFF, 0x20};
  // The address ends in 0xf, so the first line holds only 0x41, in column 15. The next line prints
  // its own address ...cdf0. In the text column, bytes outside the printable range show as '.',
  // and 0x20 shows as a space.
  rscpBufferDiag(bytes, 5, "pre", "next", 0x1234567890ABCDEFL, 16, collect);
  // Each byte in the column of its offset; the next line names its offset.
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], std::string("pre1234567890abcdef") + std::string(15 * 3, ' ') + " 41" + " |" +
                            std::string(15, ' ') + "A|");
  EXPECT_EQ(g_lines[1], "next1234567890abcdf0 00 7f ff 20" + std::string(12 * 3, ' ') + " |... " +
                            std::string(12, ' ') + "|");
  g_lines.clear();
  // With no first prefix and 0 as the sixth argument, no address digits are printed. Address 14
  // puts 41 00 in the last two columns of the first line.
  rscpBufferDiag(bytes, 5, nullptr, "next", 14, 0, collect);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], std::string(14 * 3, ' ') + " 41 00 |" + std::string(14, ' ') + "A.|");
  EXPECT_EQ(g_lines[1], "next 7f ff 20" + std::string(13 * 3, ' ') + " |.. " + std::string(13, ' ') + "|");
}

// This allocation hook reports failure for every request.
int failingAllocation(void **, unsigned char *, unsigned char *, const char **, size_t, int, int, int) { return 1; }

TEST_F(Diag, SetUpStepsAreNamed) {
  rscpCObj_t o;
  std::vector<std::string> lines;
  // The values passed to Init11 must land in the object: substitution 0x3F, ctrlcodes 1, ownCh 0.
  // Success writes no lines.
  EXPECT_EQ(rscpCInit11WithDiag(&o, "1100", "4103", 1, 0, 0, 0x3F, 0, 1, 1, 0, 1, "setup", collectFn, &lines), 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(o.subst_code_U4, 0x3Fu);
  EXPECT_EQ(o.ctrlcodes, 1);
  EXPECT_EQ(o.ownCh, 0);
  EXPECT_EQ(rscpCActivateWithDiag(&o, "activation", collectFn, &lines), 0);
  EXPECT_TRUE(lines.empty());
  // "9999" is not a known code page, so activation fails with RSCPENOCONV. With a null writer and
  // context it fails silently; with a writer it names the title and the step "rscpCActivate.".
  rscpCInit(&o, "9999", "4103", 0, 0, 0);
  EXPECT_EQ(rscpCActivateWithDiag(&o, "activation", nullptr, nullptr), RSCPENOCONV);
  EXPECT_EQ(rscpCActivateWithDiag(&o, "activation", collectFn, &lines), RSCPENOCONV);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "activation");
  EXPECT_EQ(lines[1], "rscpCActivate.");
  // After the layer is finished and allocation is made to fail, Init11 fails and its lines name
  // the rscpCInit step.
  rscpf_finish(-1);
  rscpSetHook_AllocateCCCC(failingAllocation);
  lines.clear();
  EXPECT_NE(rscpCInit11WithDiag(&o, "1100", "4103", 1, 0, 0, 0x3F, 0, 1, 1, 0, 1, "setup", collectFn, &lines), 0);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "setup");
  EXPECT_EQ(lines[1], "rscpCInit.");
}

// This user code page hook always reports "1160".
int userCp1160(char *cp4) {
  memcpy(cp4, "1160", 4);
  return 0;
}

TEST_F(Diag, ConverterPair) {
  rscpCPair_t pair;
  memset(&pair, 0, sizeof pair);
  // On a zeroed pair the call with 2 is refused with CP9 and leaves private1 at 0. After the call
  // with 1, private1 is 1 and the call with 2 succeeds.
  EXPECT_EQ(rscpCPairInitActivate(&pair, 2), RSCPEINVAL);
  EXPECT_EQ(lastError().key, "CP9");
  EXPECT_EQ(lastError().param1, "rscpCPairInitActivate");
  EXPECT_EQ(pair.private1, 0);
  ASSERT_EQ(rscpCPairInitActivate(&pair, 1), 0);
  EXPECT_EQ(pair.private1, 1);
  EXPECT_EQ(rscpCPairInitActivate(&pair, 2), 0);
  EXPECT_EQ(std::string(pair.from_uc.incode, 4), "1100");
  EXPECT_EQ(std::string(pair.to_uc.outcode, 4), "1100");
  unsigned char out[16];
  unsigned char *op = out;
  const unsigned char in[] = "A\xE9";
  const unsigned char *ip = in;
  // in + 2 leaves out the literal's terminator. "1100" to UTF-16 little-endian turns A and 0xE9
  // into 4 bytes.
  ASSERT_EQ(rscpCConvert(&pair.from_uc, &op, out + 16, &ip, in + 2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(op - out)), std::string("A\0\xE9\0", 4));
  rscpCPairDumpObj(&pair, collect, 1);
  ASSERT_GE(g_lines.size(), 6u);
  EXPECT_EQ(g_lines[0], "--------- pair of converters between KUV_UC and UTF-16 ---");
  EXPECT_EQ(g_lines[1], "private1    1");
  EXPECT_EQ(g_lines[2], "private2    0");
  EXPECT_EQ(g_lines[3], "from UC to UTF-16");
  EXPECT_NE(std::find(g_lines.begin(), g_lines.end(), "to UC from UTF-16"), g_lines.end());
  EXPECT_EQ(g_lines.back(), "--------- end of pair of conver. bw. KUV_UC and UTF-16 ---");
  // Finishing the pair resets private1 to 0.
  EXPECT_EQ(rscpCPairFinish(&pair), 0);
  EXPECT_EQ(pair.private1, 0);
  // Another user code page: the pair follows it on its next activation.
  rscpSetHook_GetUserUsingCodePage(userCp1160);
  ASSERT_EQ(rscpCPairInitActivate(&pair, 1), 0);
  EXPECT_EQ(std::string(pair.from_uc.incode, 4), "1160");
  rscpCPairFinish(&pair);
}

// What leaves the library of the wrappers, the neutral entries, the
// per-character conversion and the table export.
TEST(DiagExports, ExportedAndHiddenNames) {
  // The first list must be exported from the library; the second must not be visible from outside
  // it.
  kuvtest::ExpectExports(
      {"rscpCConvertWithDiag", "rscpCConvertNeutralWithDiag", "rscpCConvertNeutralAWithDiag",
       "rscpCConvertInNeutralWithDiag", "rscpCInit11WithDiag", "rscpCActivateWithDiag", "rscpCPairInitActivate",
       "rscpCPairFinish", "rscpCPairDumpObj", "rscpCConvertNeutral", "rscpCConvertNeutralA", "rscpCConvertInNeutral",
       "rscpc_convert", "rscpCEncodeU4", "rscplct2_lookup_convert_tables", "rscpCConvBaseChars", "rscpCConvOneChar",
       "rscpCConvertInfoSubst", "rscpCGetShortCutType", "rscpCGetSingleByte2UnicodeTab",
       "rscpCGetDoubleByte2UnicodeTab", "rscpCGetUnicode2SingleByteTab", "rscpCGetUnicode2DoubleByteTab"},
      {"rscpBufferDiag", "rscpInputBufferDiag", "rscpIdToKuvFromU4", "rscpIdToU4FromKuv", "rscpGetCObjKey",
       "rscpCmpCObjKey", "rscpCObjKeyDump", "rscpIncObjCacheCnt", "rscpCTakeSnapshot", "rscpCCmpSnapshot"});
}

}  // namespace
