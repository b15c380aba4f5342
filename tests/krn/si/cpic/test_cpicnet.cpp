// Net text copies, the Unicode conversion calls and environment reads.
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "krn/rscp/rscpsce8.h"
#include "krn/si/cpic/w9cpic.h"
#include "tests/support/exports.h"

namespace {

// Both copies share the flag rules: the end of the source, the room and
// what the reported length counts.
TEST(CpicNetText, CopyRules) {
  // The rows cover both flags. With terminate, a size of 8 holds 7 bytes plus a NUL, and the net
  // copy returns 32 when the source does not fit. Without terminate, all 8 bytes are copied. With
  // blank, the copy stops at the first blank ("ABC DEF" gives "ABC"). With terminate, a NUL inside
  // the source ends it ("AB\0CD" gives "AB").
  struct Case {
    const char *src;
    int srclen;
    int size;
    int terminate;
    int blank;
    const char *want; // bytes written (without a NUL written by terminate)
    int outlen;
    int net_rc;
  } cases[] = {
      {"ABCDEFGHIJKLMNOPQRST", 20, 8, 1, 0, "ABCDEFG", 7, 32},
      {"ABCDEFGHIJKLMNOPQRST", 20, 8, 0, 0, "ABCDEFGH", 8, 32},
      {"ABC DEF", 7, 16, 0, 1, "ABC", 3, 0},
      {"ABC DEF", 7, 16, 1, 0, "ABC DEF", 7, 0},
      {"AB\0CD", 5, 16, 1, 0, "AB", 2, 0},
      {"AB\0", 3, 16, 0, 0, "AB\0", 2, 0},
      {"CONV0001", 8, 9, 1, 1, "CONV0001", 8, 0},
      {"", 0, 4, 1, 0, "", 0, 0},
  };
  for (const Case &c : cases) {
    // Number of bytes to compare. strlen stops at a NUL, so the "AB\0" row adds back its copied
    // NUL: 2 + 1 = 3 bytes.
    size_t wrote = strlen(c.want) + (c.srclen == 3 && c.want[2] == '\0' ? 1 : 0);
    char net[32], uc[32];
    // Both buffers are pre-filled with 'x' so a byte written at or past the destination size is
    // detectable.
    memset(net, 'x', sizeof net);
    memset(uc, 'x', sizeof uc);
    int n1 = -1, n2 = -1;
    // The copy towards the net returns 0 in every row; only the other direction reports the
    // shortened source.
    EXPECT_EQ(StCpyUcToNet(net, &n1, c.size, c.src, c.srclen, c.terminate, c.blank), 0);
    EXPECT_EQ(StCpyNetToUc(uc, &n2, c.size, c.src, c.srclen, c.terminate, c.blank), c.net_rc) << c.src;
    EXPECT_EQ(n1, c.outlen) << c.src;
    EXPECT_EQ(n2, c.outlen) << c.src;
    EXPECT_EQ(memcmp(net, c.src, wrote), 0) << c.src;
    EXPECT_EQ(memcmp(uc, c.src, wrote), 0) << c.src;
    if (c.terminate) {
      EXPECT_EQ(net[c.outlen], '\0');
      EXPECT_EQ(uc[c.outlen], '\0');
    }
    // c.size is at most 16, so this index stays inside the 32-byte buffers.
    EXPECT_EQ(net[c.size], 'x') << "nothing past the destination";
    EXPECT_EQ(uc[c.size], 'x');
  }
  // Net text is 7-bit: other bytes become '#' on the way in, unchanged on the way out.
  char out[8];
  int n = 0;
  EXPECT_EQ(StCpyNetToUc(out, &n, sizeof out, "a\xE4z", 3, 1, 0), 0);
  EXPECT_STREQ(out, "a#z");
  EXPECT_EQ(StCpyUcToNet(out, &n, sizeof out, "a\xE4z", 3, 1, 0), 0);
  EXPECT_STREQ(out, "a\xE4z");
}

TEST(CpicNetText, RingOfTenBuffers) {
  // Each result points into one of ten rotating buffers. A result stays readable for ten calls,
  // and the eleventh call reuses the first buffer.
  char *first = StConvNetToUc("id000000", 8, 1, 0);
  EXPECT_STREQ(first, "id000000");
  std::set<char *> seen{first};
  for (int i = 1; i < 10; i++)
    seen.insert(StConvNetToUc("text", 4, 0, 0));
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_STREQ(first, "id000000") << "valid for ten calls";
  EXPECT_EQ(StConvNetToUc("eleventh", 8, 0, 0), first);
  EXPECT_STREQ(first, "eleventh");
  // Cut at a blank, and a longer text in a reused buffer.
  std::string long_text(3000, 'L');
  // The std::string comparison reads p up to its NUL, so this checks all 3000 characters and the
  // terminator.
  char *p = StConvNetToUc(long_text.c_str(), (int)long_text.size(), 0, 0);
  EXPECT_EQ(p, std::string(long_text));
  EXPECT_STREQ(StConvNetToUc("NAME  TAIL", 10, 0, 1), "NAME");
}

// Each thread rotates its own buffers, so a text stays valid on its thread
// whatever the others convert.
TEST(CpicNetText, RingsPerThread) {
  // Each round converts the tag text and then nine others, which uses all ten slots once. p
  // survives only if the other thread's calls do not touch this thread's ring.
  auto work = [](char tag, bool *ok) {
    *ok = true;
    std::string want(16, tag);
    for (int i = 0; i < 5000; i++) {
      char *p = StConvNetToUc(want.c_str(), 16, 1, 0);
      for (int k = 0; k < 9; k++)
        StConvNetToUc("other", 5, 1, 0);
      if (want != p)
        *ok = false;
    }
  };
  bool a = false, b = false;
  std::thread t1(work, 'A', &a), t2(work, 'B', &b);
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(CpicNetText, UnicodeConversionCalls) {
  const char text[] = "Hello, World 1";
  // len is 14. Both directions produce one byte per character, so outlen must equal len.
  int len = (int)strlen(text);
  char e[32], back[32];
  int outlen = -1, rc = -1;
  ASSERT_EQ(KUV_CMCNVO_UC(text, &len, e, &outlen, &rc), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(outlen, len);
  EXPECT_EQ((unsigned char)e[0], 0xC8); // 'H'
  EXPECT_EQ((unsigned char)e[5], 0x6B); // ','
  EXPECT_EQ((unsigned char)e[6], 0x40); // ' '
  outlen = -1;
  // A null rc pointer is accepted here; the call still returns its result.
  ASSERT_EQ(KUV_CMCNVI_UC(e, &len, back, &outlen, nullptr), 0);
  EXPECT_EQ(outlen, len);
  EXPECT_EQ(std::string(back, (size_t)len), text);

  int neg = -1;
  struct Case {
    const char *src;
    const int *len;
    char *dst;
  } refused[] = {{nullptr, &len, e}, {text, nullptr, e}, {text, &len, nullptr}, {text, &neg, e}};
  for (const Case &c : refused) {
    rc = -1;
    EXPECT_EQ(KUV_CMCNVO_UC(c.src, c.len, c.dst, &outlen, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(rc, CM_PARAMETER_ERROR);
    EXPECT_EQ(KUV_CMCNVI_UC(c.src, c.len, c.dst, &outlen, nullptr), CM_PARAMETER_ERROR);
  }
  rc = -1;
  // The replacement character is stored in uc_repl_char. A null rc is accepted.
  EXPECT_EQ(KUV_CMREPCHAR_UC('?', &rc), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(uc_repl_char, '?');
  EXPECT_EQ(KUV_CMREPCHAR_UC('#', nullptr), 0);
}

TEST(CpicNetText, EnvironmentAndExports) {
  setenv("CPIC_TEST_VALUE", "42", 1);
  EXPECT_STREQ(STIGetenv("CPIC_TEST_VALUE"), "42");
  unsetenv("CPIC_TEST_VALUE");
  EXPECT_EQ(STIGetenv("CPIC_TEST_VALUE"), nullptr);
  kuvtest::ExpectExports({"KUV_CMCNVO_UC", "KUV_CMCNVI_UC", "KUV_CMREPCHAR_UC"},
                         {"StCpyNetToUc", "StCpyUcToNet", "StConvNetToUc", "STIGetenv"});
}

} // namespace
