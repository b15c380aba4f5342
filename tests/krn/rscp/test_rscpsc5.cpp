// Fast network-text paths, plain and for overlapping buffers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "krn/rscp/rscpsc5.h"
#include "krn/rscp/rscpsc6.h"
#include "krn/rscp/rscpsca7.h"

namespace {

struct Out {
  int rc;
  int len;
  std::string text;  // up to and with the NUL the call wrote
};

using StringFast = int (*)(char *, int, int *, const char *);

Out run(StringFast f, int size, const char *src) {
  char dst[64];
  memset(dst, '?', sizeof dst);
  int len = -1;
  int rc = f(dst, size, &len, src);
  // The copy includes len+1 bytes, so the NUL that the call wrote is checked too. The '?' fill
  // shows any byte that was not written.
  return {rc, len, std::string(dst, static_cast<size_t>(len) + 1)};
}

}  // namespace

TEST(Rscpsc5, UcsToUtf8sFastReplacesAndCounts) {
  int before = UcsToA7s_ErrCnt();
  Out o = run(UcsToUtf8sFast, 10, "xy\xE9z");
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.len, 4);
  // The 8-bit byte 0xE9 becomes '#', and the shared counter goes up by exactly one.
  EXPECT_EQ(o.text, std::string("xy#z\0", 5));
  EXPECT_EQ(UcsToA7s_ErrCnt(), before + 1);
}

TEST(Rscpsc5, StringFormsCutAtSizeMinusOne) {
  struct Case {
    int size;
    const char *src;
    int rc, len;
    const char *text;
  } cases[] = {{4, "abcdef", 32, 3, "abc"}, {4, "abc", 0, 3, "abc"}, {1, "abc", 32, 0, ""},
               {1, "", 0, 0, ""},           {2, "\xC3\xA9", 32, 1, "#"}, {10, "\xC3\xA9", 0, 2, "##"}};
  for (StringFast f : {UcsToUtf8sFast, Utf8sToUcsFast, UcsToUtf8sFastOverlap, Utf8sToUcsFastOverlap}) {
    for (auto c : cases) {
      SCOPED_TRACE(testing::Message() << "size " << c.size << " src " << c.src);
      Out o = run(f, c.size, c.src);
      EXPECT_EQ(o.rc, c.rc);
      EXPECT_EQ(o.len, c.len);
      EXPECT_EQ(o.text, std::string(c.text, strlen(c.text) + 1));
    }
  }
}

TEST(Rscpsc5, NoRoomForTheNulWritesNothing) {
  for (StringFast f : {UcsToUtf8sFast, Utf8sToUcsFast, UcsToUtf8sFastOverlap, Utf8sToUcsFastOverlap}) {
    char dst[4] = {'?', '?', '?', '?'};
    int len = -1;
    // A size of 0 or less returns 32 and len 0 without touching dst. A null len pointer is
    // accepted.
    EXPECT_EQ(f(dst, 0, &len, "a"), 32);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(f(dst, -5, nullptr, ""), 32);
    EXPECT_EQ(std::string(dst, 4), "????");
  }
}

TEST(Rscpsc5, FromNetworkTextIsNotCounted) {
  int before = UcsToA7s_ErrCnt();
  Out o = run(Utf8sToUcsFast, 10, "\xC3\xA9!");
  EXPECT_EQ(o.text, std::string("##!\0", 4));
  EXPECT_EQ(UcsToA7s_ErrCnt(), before);
}

TEST(Rscpsc5, OverlapFormsConvertInPlace) {
  for (StringFast f : {UcsToUtf8sFastOverlap, Utf8sToUcsFastOverlap}) {
    char buf[16] = "ab\xE9\xC3\xA9xyz";
    int len = -1;
    // Eight bytes convert in place. "é" as 0xE9 and as C3 A9 gives three '#' in all.
    EXPECT_EQ(f(buf, 16, &len, buf), 0);
    EXPECT_EQ(len, 8);
    EXPECT_STREQ(buf, "ab###xyz");
    // Destination shifted into the source.
    char buf2[16] = "?hello";
    // The destination starts one byte before the source, so each byte is read before it is
    // overwritten.
    EXPECT_EQ(f(buf2, 16, nullptr, buf2 + 1), 0);
    EXPECT_STREQ(buf2, "hello");
  }
}

TEST(Rscpsc5, CountedOverlapForms) {
  int before = UcsToA7s_ErrCnt();
  const char src[] = {'x', '\xE9', 'y', 'z', 'w'};
  char dst[8];
  memset(dst, '?', sizeof dst);
  int len = -1;
  // Room for 3 of the 5 bytes gives "x#y" and 32. The counted forms add no NUL, so dst[3] keeps
  // its '?'.
  EXPECT_EQ(UcnToUtf8nFastOverlap_2(dst, 3, &len, src, 5), 32);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::string(dst, 4), "x#y?");
  EXPECT_EQ(UcsToA7s_ErrCnt(), before + 1);

  memset(dst, '?', sizeof dst);
  // This direction also replaces 0xE9 but leaves the counter alone, as the string form does.
  EXPECT_EQ(Utf8nToUcnFastOverlap_2(dst, 8, &len, src, 5), 0);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(std::string(dst, 6), "x#yzw?");
  EXPECT_EQ(UcsToA7s_ErrCnt(), before + 1);

  // dst equal to src, and lengths of 0 or less.
  char same[] = {'a', '\x80', 'b'};
  EXPECT_EQ(UcnToUtf8nFastOverlap_2(same, 3, nullptr, same, 3), 0);
  EXPECT_EQ(std::string(same, 3), "a#b");
  EXPECT_EQ(Utf8nToUcnFastOverlap_2(dst, 8, &len, src, 0), 0);
  EXPECT_EQ(len, 0);
  // No room with 2 bytes pending gives 32. Lengths of 0 or less on both sides just return 0.
  EXPECT_EQ(UcnToUtf8nFastOverlap_2(dst, 0, &len, src, 2), 32);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(Utf8nToUcnFastOverlap_2(dst, -1, &len, src, -1), 0);
}

TEST(Rscpsc5, CoresMoveBothCursors) {
  const char src[] = "a\xFF" "bc";
  char dst[2];
  const char *s = src;
  char *d = dst;
  // Source "a" 0xFF fills the two destination bytes with "a#". Two source bytes remain, so the
  // result is 32 and the source cursor stops at src+2.
  EXPECT_EQ(UcnToUtf8nCPFast(nullptr, &d, dst + 2, &s, src + 4), 32);
  EXPECT_EQ(d, dst + 2);
  EXPECT_EQ(s, src + 2);
  EXPECT_EQ(std::string(dst, 2), "a#");
  d = dst;
  // Resuming from the cursor left by the first call converts "bc" and reaches the source end, so
  // the result is 0.
  EXPECT_EQ(Utf8nToUcnCPFast(nullptr, &d, dst + 2, &s, src + 4), 0);
  EXPECT_EQ(s, src + 4);
  EXPECT_EQ(std::string(dst, 2), "bc");
}
