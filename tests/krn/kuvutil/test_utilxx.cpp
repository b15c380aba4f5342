// Network text copies, their per-thread rings, and the assertion.
#include "krn/kuvutil/utilxx.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds the return code, the output length and the destination field as it looks after the call.
struct Copy {
  int rc;
  int len;
  std::string field;  // the whole destination
};

// Runs a copy into a field with guard bytes behind it.
template <typename Dst, typename Src>
Copy copyInto(int (*copy)(Dst *, int *, int, const Src *, int, int, int), const std::string &src, int len,
              int size, int nul, int blank) {
  // The destination is size bytes plus four '*' guard bytes, and any byte the copy does not write
  // stays '*'. len starts at -1 so that a call which never sets it shows up.
  std::string dst(static_cast<size_t>(size) + 4, '*');
  Copy c;
  c.len = -1;
  c.rc = copy(dst.data(), &c.len, size, src.data(), len, nul, blank);
  c.field = dst.substr(0, static_cast<size_t>(size));
  EXPECT_EQ(dst.substr(static_cast<size_t>(size)), "****") << "written past the field";
  return c;
}

Copy toNet(const std::string &src, int len, int size, int nul, int blank) {
  return copyInto(UtilCpyUcToNet, src, len, size, nul, blank);
}

Copy toUc(const std::string &src, int len, int size, int nul, int blank) {
  return copyInto(UtilCpyNetToUc, src, len, size, nul, blank);
}

TEST(UtilCopyTest, NativeToNetworkEndsTheTextAsAsked) {
  struct Case {
    const char *what;
    std::string src;
    int len, size, nul, blank;
    int rc, outLen;
    std::string field;
  };
  // Each case gives the source, its length, the field size, the nul and blank flags, then the
  // expected code, length and field. Without nul, a short text is blank-padded. With nul, the
  // length counts the NUL (4 for "XYZ"), and a cut returns 32 with size − 1 characters plus the
  // NUL. The blank flag stops at the first blank, and a byte such as 0xE9 becomes '#'.
  const Case cases[] = {
      {"blank-padded", "XYZ", 3, 8, 0, 0, 0, 8, "XYZ     "},
      {"NUL-terminated up to the NUL", "XYZ", UTIL_LEN_TO_NUL, 8, 1, 0, 0, 4, std::string("XYZ\0****", 8)},
      {"NUL-terminated, cut", "XYZ", UTIL_LEN_TO_NUL, 3, 1, 0, 32, 3, std::string("XY\0", 3)},
      {"cut at the blank", "XY ZW", 5, 8, 0, 1, 0, 2, "XY******"},
      {"cut at the blank, terminated", "XY ZW", 5, 8, 1, 1, 0, 3, std::string("XY\0*****", 8)},
      {"too long for the field", "ABCDEFGH", 8, 4, 0, 0, 32, 4, "ABCD"},
      {"other bytes become #", "a\xe9z", 3, 4, 0, 0, 0, 4, "a#z "},
      {"NULs and blanks kept without flags", std::string("A\0 B", 4), 4, 4, 0, 0, 0, 4, std::string("A\0 B", 4)},
  };
  for (const Case &c : cases) {
    Copy got = toNet(c.src, c.len, c.size, c.nul, c.blank);
    EXPECT_EQ(got.rc, c.rc) << c.what;
    EXPECT_EQ(got.len, c.outLen) << c.what;
    EXPECT_EQ(got.field, c.field) << c.what;
  }
}

TEST(UtilCopyTest, NetworkToNativeCountsNoNul) {
  // Unlike the other direction, the length here leaves out the NUL: 3 for "XYZ", with or without
  // the nul flag.
  Copy c = toUc(std::string("XYZ\0", 4), 4, 8, 0, 0);
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.len, 3);
  c = toUc("XYZ", UTIL_LEN_TO_NUL, 8, 1, 0);
  EXPECT_EQ(c.len, 3);
  EXPECT_EQ(c.field.substr(0, 4), std::string("XYZ\0", 4));
  c = toUc("XYZ", UTIL_LEN_TO_NUL, 3, 1, 0);
  EXPECT_EQ(c.rc, 32);
  EXPECT_EQ(c.len, 2);
  EXPECT_EQ(c.field, std::string("XY\0", 3));
  // The copy stops at the blank and turns 0xE9 into '#'. Bytes after the copied text keep their
  // guards.
  c = toUc("x\xe9y z", 5, 8, 0, 1);
  EXPECT_EQ(c.len, 3);
  EXPECT_EQ(c.field.substr(0, 3), "x#y");
  EXPECT_EQ(c.field.substr(3), "*****");  // no filling
}

TEST(UtilCopyTest, EmptyFieldsGetNothingWritten) {
  // A size of 0 leaves the length at 0. copyInto also checks that no byte was written.
  Copy c = toNet("XYZ", UTIL_LEN_TO_NUL, 0, 1, 0);
  EXPECT_EQ(c.len, 0);
  c = toUc("XYZ", UTIL_LEN_TO_NUL, 0, 1, 0);
  EXPECT_EQ(c.len, 0);
  int len = -1;
  // A null destination is accepted when the size is 0.
  EXPECT_EQ(UtilCpyUcToNet(nullptr, &len, 0, "", 0, 0, 0), 0);
  EXPECT_EQ(len, 0);
}

TEST(UtilConvTest, ConvertedTextsAreTerminatedInEveryMode) {
  // Each direction returns text held in its own buffer, terminated in every mode.
  EXPECT_STREQ(UtilConvUcToNet("AB\xe9", 3, 0, 0), "AB#");
  EXPECT_STREQ(UtilConvUcToNet("AB CD", 5, 0, 1), "AB");
  EXPECT_STREQ(UtilConvUcToNet("ABC", UTIL_LEN_TO_NUL, 1, 0), "ABC");
  EXPECT_STREQ(UtilConvNetToUc("AB\xe9", 3, 0, 0), "AB#");
  EXPECT_STREQ(UtilConvNetToUc("AB CD", 5, 0, 1), "AB");
  EXPECT_STREQ(UtilConvNetToUc("ABC", UTIL_LEN_TO_NUL, 1, 0), "ABC");
  // A long text after a short one in the same entry, and back.
  for (int i = 0; i < UTIL_CONV_RING; i++) {
    EXPECT_STREQ(UtilConvUcToNet("x", 1, 0, 0), "x");
  }
  std::string big(3000, 'q');
  EXPECT_EQ(UtilConvUcToNet(big.c_str(), 3000, 0, 0), big);
  for (int i = 0; i < UTIL_CONV_RING; i++) {
    EXPECT_STREQ(UtilConvUcToNet("y", 1, 0, 0), "y");
  }
}

// With UTIL_CONV_RING + 1 calls, the first UTIL_CONV_RING pointers are all distinct, and the next
// one repeats the first. A result therefore stays valid only until the ring comes round again.
TEST(UtilConvTest, TheEleventhCallReusesTheFirstBuffer) {
  std::vector<const char *> seen;
  for (int i = 0; i < UTIL_CONV_RING + 1; i++) {
    seen.push_back(UtilConvNetToUc("abc", 3, 0, 0));
  }
  EXPECT_EQ(std::set<const char *>(seen.begin(), seen.end() - 1).size(), static_cast<size_t>(UTIL_CONV_RING));
  EXPECT_EQ(seen.back(), seen.front());
  // The other direction has a ring of its own.
  const char *net = UtilConvUcToNet("abc", 3, 0, 0);
  EXPECT_EQ(std::set<const char *>(seen.begin(), seen.end()).count(net), 0u);
}

// Each thread converts its own text, of its own letter and length, in both directions, then yields
// before comparing. If a thread ever got an entry used by another thread, the comparison would see
// a foreign text and record it in bad.
TEST(UtilConvTest, ThreadsNeverShareAnEntry) {
  constexpr int kThreads = 4;
  std::vector<std::string> bad(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &bad] {
      std::string mine(40 + t, static_cast<char>('A' + t));
      for (int i = 0; i < 2000; i++) {
        const char *a = UtilConvUcToNet(mine.c_str(), static_cast<int>(mine.size()), 0, 0);
        const KUV_UC *b = UtilConvNetToUc(mine.c_str(), static_cast<int>(mine.size()), 0, 0);
        std::this_thread::yield();
        if (mine != a || mine != b) {
          bad[t] = a;
          return;
        }
      }
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  for (const std::string &b : bad) {
    EXPECT_EQ(b, "");
  }
}

TEST(KuvAssertDeathTest, ReportsTheAssertionAndTheCallStackThenAborts) {
  // The threadsafe style runs the death test in a freshly executed child process, as gtest advises
  // when the parent may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The output must hold the assertion line, a C-STACK section containing kuvAssert+0x, and the
  // end marker. The (.|\n)* parts allow any lines in between, since '.' does not match a newline.
  EXPECT_DEATH(kuvAssert("x", "f", 1),
               "KUV Assertion failed: x, file f:1\n"
               "(.|\n)*------------------ C-STACK ----------------------\n"
               "(.|\n)*\\(kuvAssert\\+0x"
               "(.|\n)*------------------ c-stack end ------------------");
}

}  // namespace
