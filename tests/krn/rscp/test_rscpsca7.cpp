// Native text to 7-bit ASCII and byte text, into caller memory and the ring.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "krn/rscp/rscpsca7.h"
#include "krn/rscp/rscpscal.h"
#include "krn/rscp/rscpscb7.h"

namespace {

// The only 8-bit byte sits at index 2, so forms that stop or substitute show their effect after
// "XY".
const char kMixed[] = {'X', 'Y', '\xE9', 'Z', 'W', '\0'};

}  // namespace

TEST(Rscpsca7, SingleCharactersCountOnlyTheReplacedOnes) {
  UcsToA7s_ErrReset();
  EXPECT_EQ(UcsToA7s_ErrCnt(), 0);
  EXPECT_EQ(UcToA7(0xE9), '#');
  EXPECT_EQ(UcsToA7s_ErrCnt(), 1);
  EXPECT_EQ(UcToA7('A'), 'A');
  EXPECT_EQ(UcsToA7s_ErrCnt(), 1);
  // Only the low 8 bits are looked at; a passing character comes back as given.
  EXPECT_EQ(UcToA7(0x141), 0x141);
  EXPECT_EQ(UcToA7(-0x17), '#');  // low byte 0xE9
  EXPECT_EQ(B8ToA7(0x80), '#');
  // Three replacements so far: 0xE9, -0x17 and 0x80.
  EXPECT_EQ(UcsToA7s_ErrCnt(), 3);
  UcsToA7s_ErrReset();
  EXPECT_EQ(UcsToA7s_ErrCnt(), 0);
}

TEST(Rscpsca7, CheckStopsAtFirstEightBitCharacter) {
  char out[8];
  memset(out, '?', sizeof out);
  // Returns 1 at the first 8-bit byte. The string form ends what it wrote with a NUL after "XY",
  // while the counted form below writes none.
  EXPECT_EQ(UcsToA7sCheck(out, kMixed), 1);
  EXPECT_EQ(std::string(out, 4), std::string("XY\0?", 4));

  memset(out, '?', sizeof out);
  EXPECT_EQ(UcnToA7nCheck(out, kMixed, 5), 1);
  EXPECT_EQ(std::string(out, 3), "XY?");

  memset(out, '?', sizeof out);
  EXPECT_EQ(UcnToA7nCheck(out, "XYZW", 4), 0);
  EXPECT_EQ(std::string(out, 5), "XYZW?");

  memset(out, '?', sizeof out);
  EXPECT_EQ(UcsToA7sCheck(out, "XYZW"), 0);
  EXPECT_STREQ(out, "XYZW");
}

TEST(Rscpsca7, SubstituteAndHashForms) {
  int before = UcsToA7s_ErrCnt();
  char out[8];
  UcsToA7sSubst(out, kMixed, '*');
  EXPECT_STREQ(out, "XY*ZW");
  // The substitute 0xE0 is itself 8-bit, so '#' is used instead.
  UcsToA7sSubst(out, kMixed, 0xE0);
  EXPECT_STREQ(out, "XY#ZW");
  memset(out, '?', sizeof out);
  UcnToA7nSubst(out, kMixed, 3, '-');
  EXPECT_EQ(std::string(out, 4), "XY-?");
  memset(out, '?', sizeof out);
  UcnToA7n(out, kMixed, 5);
  EXPECT_EQ(std::string(out, 6), "XY#ZW?");
  EXPECT_EQ(UcsToA7s_ErrCnt(), before) << "only UcToA7 and B8ToA7 count";
}

TEST(Rscpsca7, CopiesAndNonPositiveLengths) {
  char out[8];
  memset(out, '?', sizeof out);
  A7sToUcs(out, "abc");
  EXPECT_EQ(std::string(out, 5), std::string("abc\0?", 5));
  memset(out, '?', sizeof out);
  A7nToUcn(out, "abc", 2);
  UcnToB7n(out + 2, "\xE9z", 2);
  // UcnToB7n copies 0xE9 unchanged, so the B7 forms pass 8-bit bytes through.
  EXPECT_EQ(std::string(out, 5), "ab\xE9z?");
  memset(out, '?', sizeof out);
  // A count of 0 or -1 makes every counted form write nothing, so the '?' fill survives the whole
  // loop.
  for (int n : {0, -1}) {
    A7nToUcn(out, "abc", n);
    UcnToB7n(out, "abc", n);
    UcnToA7n(out, "abc", n);
    UcnToA7nSubst(out, "abc", n, '*');
    EXPECT_EQ(UcnToA7nCheck(out, "\xE9", n), 0);
  }
  EXPECT_EQ(std::string(out, 8), "????????");
  EXPECT_EQ(UcsToB7s(out, "\xE9x"), 0);
  EXPECT_STREQ(out, "\xE9x");
}

TEST(Rscpscal, VolaResults) {
  int before = UcsToA7s_ErrCnt();
  EXPECT_STREQ(UcsToA7sVola(kMixed), "XY#ZW");
  EXPECT_EQ(std::string(UcnToA7nVola(kMixed, 3), 3), "XY#");
  EXPECT_STREQ(A7sToUcsVola("hello"), "hello");
  EXPECT_EQ(std::string(A7nToUcnVola("hello", 4), 4), "hell");
  EXPECT_STREQ(UcsToB7sVola("\xE9x"), "\xE9x");
  EXPECT_EQ(UcsToA7s_ErrCnt(), before);
  // Unlike the zero-length ring result in the ring tests, empty input here returns a non-null
  // empty string.
  for (auto *f : {A7sToUcsVola, UcsToA7sVola, UcsToB7sVola}) {
    const char *r = f("");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], '\0');
  }
}
