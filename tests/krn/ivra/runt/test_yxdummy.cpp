// Currency decimals, the message exit, byte order and IBM doubles, user fields
// and the placeholder functions.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "krn/ivra/runt/kuvtype.h"
#include "krn/ivra/runt/yxdummy.h"

namespace {

TEST(Decimals, TableRowsUnknownKeysAndTheFlag) {
  const struct {
    const char *key;
    int flag;
    int expected;
  } cases[] = {{"KUD  ", 0, 3}, {"LIT  ", 0, 0}, {"YEN  ", 0, 0}, {"#4   ", 0, 4}, {"#4   ", 1, 2},
               {"KUD  ", 1, 2}, {"#1   ", 0, 1}, {"EUR  ", 0, 2}, {"KUD", 0, 2},   {"KUD  x", 0, 3}};
  // From these cases, only the first five key characters count, so "KUD  x" still gives 3 while
  // "KUD" falls to the default 2, like the unknown "EUR  ". Flag 1 gives 2 for both "KUD  " and
  // "#4   ".
  for (const auto &c : cases) EXPECT_EQ(kuv_gdec(c.key, c.flag), c.expected) << c.key << " " << c.flag;
}

class MessageExit : public ::testing::Test {
protected:
  // The death test style is set per test because the flag is global to the process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MessageExit, PrintsTheMessageAndItsParametersThenEndsTheProcess) {
  // Type 0 prints E, 7 prints m and 12 prints ?, and the message number is padded to three digits
  // (1 gives 001, 42 gives 042) and becomes the exit code. The parameter line repeats the given
  // count, 5 here although only three texts follow, each text is cut to its length (6 turns the
  // second text into "second"), and a count of 0 prints no parameter line.
  EXPECT_EXIT(kuv_dext(0, "AB", 1, nullptr, 2, "first", 5, "second-and-more", 6, "third", 5),
              ::testing::ExitedWithCode(1),
              "^Message code E AB001\\.\n2 parameters :\n  1:  first\n  2:  second\n$");
  EXPECT_EXIT(kuv_dext(7, "XY", 42, nullptr, 5, "a", 1, "b", 1, "c", 1), ::testing::ExitedWithCode(42),
              "^Message code m XY042\\.\n5 parameters :\n  1:  a\n  2:  b\n  3:  c\n$");
  EXPECT_EXIT(kuv_dext(12, "Q1", 3, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), ::testing::ExitedWithCode(3),
              "^Message code \\? Q1003\\.\n$");
  // A quiet id still ends the process for other types.
  EXPECT_EXIT(kuv_dext(1, "SY", 4, nullptr, 1, "p", 1, nullptr, 0, nullptr, 0), ::testing::ExitedWithCode(4), "^$");
}

TEST_F(MessageExit, ParameterTextsAreCutAt255Bytes) {
  static std::string long_text(300, 'q');
  // A 300-byte text with length 300 is printed as exactly 255 bytes.
  EXPECT_EXIT(kuv_dext(0, "AB", 2, nullptr, 1, long_text.c_str(), 300, nullptr, 0, nullptr, 0),
              ::testing::ExitedWithCode(2), "  1:  q{255}\n$");
}

TEST(MessageExitReturns, TypeNineReturnsAndQuietIdsPrintNothing) {
  // Type 9 returns instead of exiting; "AB" prints with type letter X, while "SY" and "$Y" print
  // nothing.
  for (const char *id : {"SY", "$Y", "AB"}) {
    testing::internal::CaptureStderr();
    kuv_dext(9, id, 5, nullptr, 1, "x", 1, nullptr, 0, nullptr, 0);
    std::string out = testing::internal::GetCapturedStderr();
    if (id[0] == 'A')
      EXPECT_EQ(out, "Message code X AB005.\n1 parameters :\n  1:  x\n");
    else
      EXPECT_EQ(out, "") << id;
  }
}

TEST(ByteOrder, NetworkOrderOfDoubles) {
  EXPECT_EQ(yx_iflconv(), 1);
  // The conversion names are the same functions as to_netorder, to_hostorder and ibmtoi3efl.
  EXPECT_EQ(yx_fltoieee, to_netorder);
  EXPECT_EQ(yx_ieeetofl, to_hostorder);
  EXPECT_EQ(yx_ibmtofl, ibmtoi3efl);
  const struct {
    double value;
    unsigned char net[8];
  } cases[] = {{1.0, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
               {-2.0, {0xC0, 0, 0, 0, 0, 0, 0, 0}},
               {0.1, {0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}}};
  for (const auto &c : cases) {
    unsigned char out[8];
    // Network order is the IEEE double in big-endian bytes: 1.0 is 3F F0 followed by zeros.
    to_netorder(out, &c.value);
    EXPECT_EQ(memcmp(out, c.net, 8), 0) << c.value;
    double back = 0;
    to_hostorder(&back, c.net);
    EXPECT_EQ(back, c.value);
  }
}

TEST(IbmDouble, ConvertsNormalisedValuesAndKeepsTheSignOfZero) {
  const struct {
    // Byte 0 holds the sign and an exponent of 16 biased by 64, and the remaining 7 bytes a
    // fraction. 41 10 is 16^1 × 1/16 = 1.0, 42 64 is 256 × 100/256 = 100, and 00 10 is 16^-64 ×
    // 1/16 = 2^-260. The all-ones 56-bit fraction is cut to 53 bits rather than rounded, giving
    // 2^252 × (1 − 2^-53).
    unsigned char ibm[8];
    double expected;
  } cases[] = {
      {{0x41, 0x10, 0, 0, 0, 0, 0, 0}, 1.0},
      {{0xC1, 0x10, 0, 0, 0, 0, 0, 0}, -1.0},
      {{0x40, 0x80, 0, 0, 0, 0, 0, 0}, 0.5},
      {{0x42, 0x64, 0, 0, 0, 0, 0, 0}, 100.0},
      {{0x41, 0x31, 0x40, 0, 0, 0, 0, 0}, 3.078125},
      {{0x3F, 0x19, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, 0x1.999999999999ap-8},
      {{0x00, 0x10, 0, 0, 0, 0, 0, 0}, ldexp(1.0, -260)},
      {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ldexp(1.0, 252) * (1 - ldexp(1.0, -53))},
  };
  for (const auto &c : cases) {
    double out = 12345;
    EXPECT_EQ(ibmtoi3efl(&out, c.ibm), 0);
    EXPECT_EQ(out, c.expected) << std::hexfloat << c.expected;
  }
  // A zero fraction gives zero whatever the exponent, with the sign taken from the top bit.
  const unsigned char plus_zero[8] = {0x41, 0, 0, 0, 0, 0, 0, 0};
  const unsigned char minus_zero[8] = {0xC2, 0, 0, 0, 0, 0, 0, 0};
  double z = 1;
  EXPECT_EQ(ibmtoi3efl(&z, plus_zero), 0);
  EXPECT_EQ(z, 0.0);
  EXPECT_FALSE(signbit(z));
  EXPECT_EQ(ibmtoi3efl(&z, minus_zero), 0);
  EXPECT_EQ(z, 0.0);
  EXPECT_TRUE(signbit(z));
}

TEST(IbmDouble, UnnormalisedValueFailsAndWritesNothing) {
  const unsigned char unnormalised[8] = {0x41, 0x01, 0, 0, 0, 0, 0, 0};
  double out = 7.5;
  // A fraction whose first hex digit is 0 is rejected with a nonzero result, and the output keeps
  // its old value.
  EXPECT_NE(ibmtoi3efl(&out, unnormalised), 0);
  EXPECT_EQ(out, 7.5);
}

TEST(UserFields, ByType) {
  EXPECT_STREQ(dy_gxusr(1), "000");
  EXPECT_STREQ(dy_gxusr(2), "***batch***     ");
  EXPECT_STREQ(dy_gxusr(6), "1");
  EXPECT_STREQ(dy_gxusr(7), " ");
  // Only types 1, 2, 6 and 7 have a text; every other type tested gives null.
  for (int t : {0, 3, 4, 5, 8, -1}) EXPECT_EQ(dy_gxusr(t), nullptr) << t;
}

TEST(Placeholders, FixedResults) {
  EXPECT_EQ(dy_actdy(), 0);
  EXPECT_EQ(DpCtlSet(1, 2, 3), 0);
  EXPECT_EQ(DpCtlGet(1), 0);
  EXPECT_EQ(ThIvraCancel(), 0);
  EXPECT_EQ(ThDbSetStamp(5), 0);
  EXPECT_EQ(ThVBKey(), 0);
  EXPECT_EQ(dyagenhd("a", "b", 1), 0);
  EXPECT_EQ(kuv_smem("a", "b", 1), 0);
  KUV_UC *p = nullptr;
  int n = 9;
  EXPECT_EQ(kuv_gmem("a", &p, &n), 0);
  EXPECT_EQ(yx_tpgbuf("a", 1, 2), 0);
  unsigned short us = 3;
  EXPECT_EQ(yx_pfetch("a", 1, &us), 0);
  EXPECT_EQ(yx_pfetchU("a", 1, &us), 0);
  EXPECT_EQ(yx_logentry(1, "x"), 0);
  EXPECT_EQ(yx_rfcabort_ex(), 0);
  int stamp = 7, reg = 7;
  // ThDbGetStamp and yx_regtable zero their out-argument, and yx_rfceinfo is the only one here
  // that returns 1.
  EXPECT_EQ(ThDbGetStamp(&stamp), 0);
  EXPECT_EQ(stamp, 0);
  EXPECT_EQ(yx_regtable(&reg), 0);
  EXPECT_EQ(reg, 0);
  EXPECT_EQ(yx_rfceinfo(), 1);
  EXPECT_NE(DpCtlPtr(0), nullptr);
  // DpCtlPtr gives the same non-null pointer for any argument.
  EXPECT_EQ(DpCtlPtr(0), DpCtlPtr(5));
  EXPECT_STREQ(yx_ObjRefToStr(), "");
  // The ones without a result only need to be callable.
  dy_calld(1, 2);
  cuastatus("a", "b", "c", 1);
  cuatitle("t", 1);
  BtcSpoolId();
  pbufdel();
  dybufdrf();
  ThStatInit();
  ThStatCreate();
  ThStatHeader();
  ThStatBegin(1);
  ThStatEnd(1);
  ThStatWrite(1);
  ThMsgSend(1);
  yx_trput("x");
  yx_trfput("x");
  yx_rfctrc();
}

} // namespace
