// UTF-16 string and memory functions: the bounded forms' results, searches,
// tokens, case folding, and the word-at-a-time scans against a guard page at
// every 2-byte offset within a word.
#include "i18n/kuvu16/u16_str.h"

#include <errno.h>
#include <stdlib.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/i18n/kuvu16/u16test.h"

namespace {

using u16test::GuardPage;
using u16test::hex;
using u16test::U;
using u16test::Units;

// A destination of size units preset to 'Z', and what a call leaves in it.
struct BoundedCase {
  // Label that SCOPED_TRACE attaches to any failure in the loop below.
  const char *what;
  // Capacity in units handed to the call; the real buffer is always 12 units of 'Z', so room past
  // this size still exists and shows any write beyond it.
  size_t size;
  // Receives the buffer and the size; the lambdas capture five and six by reference, which live
  // for the whole test.
  std::function<int(KUV_UTF16 *, size_t)> call;
  // Expected result: 0 for success, 34 where the case expects the call to refuse.
  int rc;
  Units left; // the first units of the destination afterwards
};

TEST(Kuvu16Str, BoundedCopiesAndAppends) {
  const Units five = U(u"abcde");
  const Units six = U(u"abcdef");
  // Failing cases expect the first unit zeroed (for example "strcpy_s 5 units into 5" needs 6
  // units). Two cases expect no change: size 0, and the destination with no terminator within
  // size, which stays "ZZZ".
  const BoundedCase cases[] = {
      {"strcpy_s size 0 writes nothing", 0, [&](KUV_UTF16 *d, size_t n) { return strcpy_sU16(d, n, five.c_str()); },
       0, U(u"ZZ")},
      {"strcpy_s 5 units into 5", 5, [&](KUV_UTF16 *d, size_t n) { return strcpy_sU16(d, n, five.c_str()); }, 34,
       Units(1, 0)},
      {"strcpy_s 5 units into 6", 6, [&](KUV_UTF16 *d, size_t n) { return strcpy_sU16(d, n, five.c_str()); }, 0,
       five + Units(1, 0)},
      {"strncpy_s 4/6/10", 4, [&](KUV_UTF16 *d, size_t n) { return strncpy_sU16(d, n, six.c_str(), 10); }, 0,
       U(u"abc") + Units(1, 0)},
      {"strncpy_s count below size", 10, [&](KUV_UTF16 *d, size_t n) { return strncpy_sU16(d, n, six.c_str(), 2); },
       0, U(u"ab") + Units(1, 0)},
      {"strncpy_s size 0", 0, [&](KUV_UTF16 *d, size_t n) { return strncpy_sU16(d, n, six.c_str(), 2); }, 0,
       U(u"ZZ")},
      {"strcat_s fits", 8,
       [&](KUV_UTF16 *d, size_t n) {
         // Preset "x" so the append starts at unit 1: 1 + 5 + terminator = 7 units, which fits in
         // 8.
         d[0] = 'x';
         d[1] = 0;
         return strcat_sU16(d, n, five.c_str());
       },
       0, U(u"xabcde") + Units(1, 0)},
      {"strcat_s does not fit: emptied", 6,
       [&](KUV_UTF16 *d, size_t n) {
         // Same prefix, but the 7 units needed exceed size 6, so the call fails and the expected
         // content is a single zero unit.
         d[0] = 'x';
         d[1] = 0;
         return strcat_sU16(d, n, five.c_str());
       },
       34, Units(1, 0)},
      {"strcat_s unterminated destination: untouched", 3,
       [&](KUV_UTF16 *d, size_t n) { return strcat_sU16(d, n, five.c_str()); }, 34, U(u"ZZZ")},
      {"strncat_s takes n units", 8,
       [&](KUV_UTF16 *d, size_t n) {
         // Empty destination, so only the first 2 source units, "ab", are appended, then a
         // terminator.
         d[0] = 0;
         return strncat_sU16(d, n, five.c_str(), 2);
       },
       0, U(u"ab") + Units(1, 0)},
      {"strncat_s n 0 changes nothing", 8,
       [&](KUV_UTF16 *d, size_t n) {
         // With n 0 the existing "q" and its terminator are left as they were and the result is 0.
         d[0] = 'q';
         d[1] = 0;
         return strncat_sU16(d, n, five.c_str(), 0);
       },
       0, U(u"q") + Units(1, 0)},
      {"strncat_s n beyond room", 4,
       [&](KUV_UTF16 *d, size_t n) {
         // n of 9 is cut to the source length 5, but "abcde" plus a terminator needs 6 units
         // against a size of 4.
         d[0] = 0;
         return strncat_sU16(d, n, five.c_str(), 9);
       },
       34, Units(1, 0)},
      {"memcpy_s fits", 5, [&](KUV_UTF16 *d, size_t n) { return memcpy_sU16(d, n, five.c_str(), 5); }, 0, five},
      {"memcpy_s size+1 zeroes all", 4, [&](KUV_UTF16 *d, size_t n) { return memcpy_sU16(d, n, five.c_str(), 5); },
       34, Units(4, 0) + U(u"Z")},
      {"memmove_s overlapping", 6,
       [&](KUV_UTF16 *d, size_t n) {
         for (int i = 0; i < 4; ++i) d[i] = static_cast<KUV_UTF16>('a' + i);
         // Moves d[0..3] onto d[1..4], overlapping by three units; "aabcd" shows each unit is read
         // before the move overwrites it.
         return memmove_sU16(d + 1, n - 1, d, 4);
       },
       0, U(u"aabcd")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh 12-unit buffer for each case, so no case sees another's writes.
    Units buf(12, 'Z');
    EXPECT_EQ(c.call(buf.data(), c.size), c.rc);
    // Compares only as many units as left holds, through hex so a failure prints unit values.
    EXPECT_EQ(hex(buf.substr(0, c.left.size())), hex(c.left));
  }
}

TEST(Kuvu16Str, UnboundedCopiesFillAndCompare) {
  Units d(8, 'Z');
  // Source "ab" with n 6: the four remaining units are zero-filled, and units 6 and 7 keep their
  // 'Z'.
  strncpyU16(d.data(), U(u"ab").c_str(), 6);
  EXPECT_EQ(hex(d), hex(U(u"ab") + Units(4, 0) + U(u"ZZ")));
  Units d2(4, 'Z');
  strncpyU16(d2.data(), U(u"wxyz").c_str(), 2);  // no terminator when the source goes on
  EXPECT_EQ(hex(d2), hex(U(u"wxZZ")));
  Units e = U(u"ab") + Units(6, 0);
  // Only 2 units of "cdef" are appended, and a terminator follows them at index 4.
  strncatU16(e.data(), U(u"cdef").c_str(), 2);
  EXPECT_EQ(hex(e.substr(0, 5)), hex(U(u"abcd") + Units(1, 0)));
  strcatU16(e.data(), U(u"Q").c_str());
  EXPECT_EQ(hex(e.substr(0, 6)), hex(U(u"abcdQ") + Units(1, 0)));

  const KUV_UTF16 high[] = {0xFFFF, 0};
  const KUV_UTF16 a[] = {0x41, 0};
  // 0xFFFF sorts above 0x41, so units compare as unsigned 16-bit values.
  EXPECT_GT(strcmpU16(high, a), 0);
  EXPECT_LT(memcmpU16(a, high, 1), 0);
  EXPECT_GT(strncmpU16(high, a, 1), 0);
  // n 2 stops before the units that differ, X and Y.
  EXPECT_EQ(strncmpU16(U(u"abX").c_str(), U(u"abY").c_str(), 2), 0);
  EXPECT_EQ(strcmpU16(U(u"abc").c_str(), U(u"abc").c_str()), 0);
  // The shorter string sorts first because its terminator 0 meets 'c'.
  EXPECT_LT(strcmpU16(U(u"ab").c_str(), U(u"abc").c_str()), 0);

  KUV_UTF16 *dup = strdupU16(U(u"dup").c_str());
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(Units(dup), U(u"dup"));
  // The copy is released with free, so its allocation must be one that free accepts.
  free(dup);
}

TEST(Kuvu16Str, Searches) {
  const Units s = U(u"hello, world");
  const KUV_UTF16 *p = s.c_str();
  // Searching for 0 finds the terminator at index 12, the length of "hello, world".
  EXPECT_EQ(strchrU16(p, 0), p + s.size());
  EXPECT_EQ(strchrU16(p, 'o'), p + 4);
  EXPECT_EQ(strchrU16(p, 0x10000 + 'o'), p + 4);  // only the low 16 bits count
  EXPECT_EQ(strchrU16(p, 'q'), nullptr);
  // The last 'o' is the one in "world", at index 8.
  EXPECT_EQ(strrchrU16(p, 'o'), p + 8);
  EXPECT_EQ(strrchrU16(p, 0), p + s.size());
  EXPECT_EQ(strrchrU16(p, 'q'), nullptr);
  // ',' at index 5 comes before ' ' at index 6.
  EXPECT_EQ(strpbrkU16(p, U(u" ,").c_str()), p + 5);
  EXPECT_EQ(strpbrkU16(p, U(u"#").c_str()), nullptr);
  // "hell" lies in the set; 'o' at index 4 does not, so the span is 4.
  EXPECT_EQ(strspnU16(p, U(u"leh").c_str()), 4u);
  EXPECT_EQ(strcspnU16(p, U(u"w,").c_str()), 5u);
  EXPECT_EQ(strstrU16(p, Units().c_str()), p);
  EXPECT_EQ(strstrU16(p, U(u"wor").c_str()), p + 7);
  EXPECT_EQ(strstrU16(p, U(u"worlds").c_str()), nullptr);
  // 'w' is at index 7, so a count of 7 excludes it and 8 includes it.
  EXPECT_EQ(memchrU16(p, 'w', 7), nullptr);
  EXPECT_EQ(memchrU16(p, 'w', 8), p + 7);
  EXPECT_EQ(strnlenU16(p, 0), 0u);
  EXPECT_EQ(strnlenU16(p, 3), 3u);
  EXPECT_EQ(strnlenU16(p, 100), s.size());
}

TEST(Kuvu16Str, TokensWithTheSharedCursor) {
  // The leading ',' is skipped, so the first token is "a".
  Units s = U(u",a,b");
  EXPECT_EQ(Units(strtokU16(s.data(), U(u",").c_str())), U(u"a"));
  EXPECT_EQ(Units(strtokU16(nullptr, U(u",").c_str())), U(u"b"));
  // Once the string is used up, each further call keeps returning null.
  EXPECT_EQ(strtokU16(nullptr, U(u",").c_str()), nullptr);
  EXPECT_EQ(strtokU16(nullptr, U(u",").c_str()), nullptr);

  // Delimiters only: null now and on the next call, never the older string.
  Units older = U(u"x,y");
  EXPECT_EQ(Units(strtokU16(older.data(), U(u",").c_str())), U(u"x"));
  Units only = U(u",,,");
  // Only delimiters: null here, and the next call also gives null instead of going on to "y" in
  // older.
  EXPECT_EQ(strtokU16(only.data(), U(u",").c_str()), nullptr);
  EXPECT_EQ(strtokU16(nullptr, U(u",").c_str()), nullptr);
}

TEST(Kuvu16Str, TokensWithTheCallersCursor) {
  Units s = U(u"  one two ");
  KUV_UTF16 *cursor = nullptr;
  // The caller's cursor carries the position; the two leading spaces are skipped.
  EXPECT_EQ(Units(strtok_rU16(s.data(), U(u" ").c_str(), &cursor)), U(u"one"));
  EXPECT_EQ(Units(strtok_rU16(nullptr, U(u" ").c_str(), &cursor)), U(u"two"));
  EXPECT_EQ(strtok_rU16(nullptr, U(u" ").c_str(), &cursor), nullptr);
  errno = 0;
  KUV_UTF16 *none = nullptr;
  // Null string with a cursor that holds null: the call returns null and sets errno to EINVAL.
  EXPECT_EQ(strtok_rU16(nullptr, U(u" ").c_str(), &none), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Kuvu16Str, CaseFunctionsFoldThroughTheUnicodeMaps) {
  // Below 128 only the Latin letters change; above it the Unicode maps apply.
  EXPECT_EQ(strcasecmpU16(U(u"Straße ÄÖ").c_str(), U(u"STRAßE äö").c_str()), 0);
  // Omega and its lowercase form must match, so folding reaches beyond Latin letters.
  EXPECT_EQ(strcasecmpU16(U(u"Ωmega").c_str(), U(u"ωMEGA").c_str()), 0);
  // 'a' (0x61) is above 'B' (0x42) as raw units; the result below zero shows that folded values
  // are compared.
  EXPECT_LT(strcasecmpU16(U(u"a").c_str(), U(u"B").c_str()), 0);
  EXPECT_LT(strcasecmpU16(U(u"ab").c_str(), U(u"AbC").c_str()), 0);
  EXPECT_EQ(strncasecmpU16(U(u"abX").c_str(), U(u"ABy").c_str(), 2), 0);
  // n 0 compares nothing, so even different strings are equal.
  EXPECT_EQ(strncasecmpU16(U(u"a").c_str(), U(u"b").c_str(), 0), 0);
  const Units same = U(u"x");
  EXPECT_EQ(strcasecmpU16(same.c_str(), same.c_str()), 0);

  Units s = U(u"abc[é]xyz");
  strtoupperU16(s.data());
  EXPECT_EQ(s, U(u"ABC[É]XYZ"));
  // Only the first 2 units are lowered: "ABC" becomes "abC".
  strntolowerU16(s.data(), 2);
  EXPECT_EQ(s, U(u"abC[É]XYZ"));
  strtolowerU16(s.data());
  EXPECT_EQ(s, U(u"abc[é]xyz"));
  // The first 5 units, "abc[é", are raised; "xyz" stays lowercase.
  strntoupperU16(s.data(), 5);
  EXPECT_EQ(s, U(u"ABC[É]xyz"));
  Units d(10, 'Z');
  strcpytolowerU16(d.data(), U(u"ÀB").c_str());
  // Only the first 3 units are checked: "àb" and a terminator written at index 2.
  EXPECT_EQ(hex(d.substr(0, 3)), hex(U(u"àb") + Units(1, 0)));
  strcpytoupperU16(d.data(), U(u"àb").c_str());
  EXPECT_EQ(hex(d.substr(0, 3)), hex(U(u"ÀB") + Units(1, 0)));
}

TEST(Kuvu16Str, PlaceholdersTouchNothing) {
  // The EXPECT_STREQ below shows that none of the placeholder calls changed buf.
  char buf[4] = "abc";
  EXPECT_EQ(strlenU(buf), 0u);
  EXPECT_EQ(strcpyU(buf, "xy"), nullptr);
  EXPECT_EQ(strcmpU("a", "b"), 0);
  EXPECT_EQ(memsetU(buf, 'q', 3), nullptr);
  EXPECT_EQ(fgetsU(buf, 4, stdin), nullptr);
  EXPECT_EQ(getsU(buf), nullptr);
  EXPECT_EQ(putsU(buf), 0);
  EXPECT_STREQ(buf, "abc");
  // The copies and allocations do their work.
  char d[4] = "";
  // memcpyU returns the destination and copies all 4 bytes, the terminator included.
  EXPECT_EQ(memcpyU(d, "xyz", 4), d);
  EXPECT_STREQ(d, "xyz");
  // Overlapping move of "xy" one byte on gives "xxy"; the bytes are read before they are
  // overwritten.
  EXPECT_EQ(memmoveU(d + 1, d, 2), d + 1);
  EXPECT_STREQ(d, "xxy");
  void *p = mallocU(8);
  ASSERT_NE(p, nullptr);
  p = reallocU(p, 16);
  ASSERT_NE(p, nullptr);
  free(p);
  free(callocU(2, 2));
}

// ---- word-at-a-time scans ---------------------------------------------------

size_t refLen(const KUV_UTF16 *s) {
  // Unit-by-unit reference that the word-wide strlenU16 must agree with.
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Strings ending 0..3 units before the guard give every 2-byte offset in a
// word for every length; with gap 0 a read past the terminator faults.
TEST(Kuvu16StrWords, ScansStopAtTheTerminatorAtEveryOffset) {
  GuardPage g;
  for (size_t gap = 0; gap < 4; ++gap) {
    for (size_t len = 0; len < 24; ++len) {
      SCOPED_TRACE(testing::Message() << "gap " << gap << " length " << len);
      // Per the comment above, the string's len+1 units end gap units before the guard.
      KUV_UTF16 *s = g.units(len + 1, gap);
      // No unit is zero, yet 0x0100 has a zero low byte and 0x8000+i has its top bit set: cases
      // that a word-wide zero test must not take for a terminator.
      for (size_t i = 0; i < len; ++i) s[i] = static_cast<KUV_UTF16>(i % 3 == 0 ? 0x0100 : 0x8000 + i);
      s[len] = 0;
      ASSERT_EQ(strlenU16(s), len);
      ASSERT_EQ(strlenU16(s), refLen(s));
      // Each limit gives min(limit, len); for len 5 the limits 0, 2, 5, 6 give 0, 2, 5, 5.
      for (size_t limit : {size_t{0}, len / 2, len, len + 1}) ASSERT_EQ(strnlenU16(s, limit), std::min(limit, len));
      ASSERT_EQ(strnlenU16(s, SIZE_MAX), len);
      ASSERT_EQ(strchrU16(s, 0), s + len);
      // A limit that stops inside the string reads nothing past it.
      if (len > 0 && gap == 0) {
        // open has no terminator and ends right at the guard, so reading unit len would fault; the
        // limit must stop the scan first.
        KUV_UTF16 *open = g.units(len, 0);
        for (size_t i = 0; i < len; ++i) open[i] = 'x';
        ASSERT_EQ(strnlenU16(open, len), len);
      }
    }
  }
}

TEST(Kuvu16StrWords, CopiesWriteNothingPastTheTerminator) {
  GuardPage src;
  GuardPage dst;
  for (size_t sgap = 0; sgap < 4; ++sgap) {
    for (size_t dgap = 0; dgap < 4; ++dgap) {
      for (size_t len = 0; len < 20; ++len) {
        SCOPED_TRACE(testing::Message() << "source gap " << sgap << " destination gap " << dgap << " length " << len);
        KUV_UTF16 *s = src.units(len + 1, sgap);
        for (size_t i = 0; i < len; ++i) s[i] = static_cast<KUV_UTF16>('a' + i);
        s[len] = 0;
        KUV_UTF16 *d = dst.units(len + 1, dgap);
        ASSERT_EQ(strcpyU16(d, s), d);
        // Compares len+1 units of 2 bytes each, so the terminator is checked too.
        ASSERT_EQ(memcmp(d, s, (len + 1) * 2), 0);
        d = dst.units(len + 1, dgap);
        ASSERT_EQ(strcpy_sU16(d, len + 1, s), 0);
        ASSERT_EQ(memcmp(d, s, (len + 1) * 2), 0);
        if (len > 0) {
          d = dst.units(len, dgap);
          // Size len leaves no room for the terminator: the result is 34 and the first unit is
          // zeroed.
          ASSERT_EQ(strcpy_sU16(d, len, s), 34);
          ASSERT_EQ(d[0], 0);
          d = dst.units(len, dgap);
          // Count 100 with size len: the expectations are len-1 copied units, a terminator in the
          // last unit, and a result of 0.
          ASSERT_EQ(strncpy_sU16(d, len, s, 100), 0);
          ASSERT_EQ(memcmp(d, s, (len - 1) * 2), 0);
          ASSERT_EQ(d[len - 1], 0);
        }
        d = dst.units(len, dgap);
        // 0x12345 keeps only its low 16 bits, so every unit becomes 0x2345.
        ASSERT_EQ(memsetU16(d, 0x12345, len), d);
        for (size_t i = 0; i < len; ++i) ASSERT_EQ(d[i], 0x2345);
        if (dgap > 0) {
          // The unit just past the requested ones must still read 0xEEEE; with dgap 0 it would lie
          // in the guard, so it is not read.
          ASSERT_EQ(d[len], 0xEEEE);
        }
      }
    }
  }
}

TEST(Kuvu16StrWords, MemcmpFindsTheFirstDifferenceAtEveryOffset) {
  GuardPage ga;
  GuardPage gb;
  for (size_t agap = 0; agap < 4; ++agap) {
    for (size_t bgap = 0; bgap < 4; ++bgap) {
      for (size_t len = 1; len < 14; ++len) {
        KUV_UTF16 *a = ga.units(len, agap);
        KUV_UTF16 *b = gb.units(len, bgap);
        // a and b hold equal ascending values, so their full comparison is 0.
        for (size_t i = 0; i < len; ++i) a[i] = b[i] = static_cast<KUV_UTF16>(0x7000 + i);
        ASSERT_EQ(memcmpU16(a, b, len), 0);
        for (size_t at = 0; at < len; ++at) {
          SCOPED_TRACE(testing::Message() << agap << "/" << bgap << " length " << len << " at " << at);
          // 0xFFFF is the largest unit, so after this a sorts below b at index at.
          b[at] = 0xFFFF;
          ASSERT_LT(memcmpU16(a, b, len), 0);
          ASSERT_GT(memcmpU16(b, a, len), 0);
          // Comparing only the first at units leaves out the difference, so the result is 0.
          ASSERT_EQ(memcmpU16(a, b, at), 0);
          // A later difference does not hide an earlier one.
          if (at + 1 < len) {
            // A later difference in the opposite direction (a greater) must not change the result
            // that index at decides.
            a[len - 1] = 0xFFFF;
            b[len - 1] = 0;
            ASSERT_LT(memcmpU16(a, b, len), 0);
            // Restore the last units so the next position starts from equal arrays.
            a[len - 1] = b[len - 1] = static_cast<KUV_UTF16>(0x7000 + len - 1);
          }
          b[at] = static_cast<KUV_UTF16>(0x7000 + at);
        }
      }
    }
  }
}

} // namespace
