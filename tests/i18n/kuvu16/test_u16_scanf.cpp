// UTF-16 formatted input: results, stores and what stays unread, from
// strings and from UTF-8 streams, and agreement with the C library's sscanf
// where the two read the same.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "i18n/kuvu16/u16_scanf.h"
#include "tests/i18n/kuvu16/u16test.h"

namespace {

using u16test::hex;
using u16test::U;
using u16test::A;
using u16test::Units;

// %d%n-style probe: what a call left unread, by a following %n.
TEST(U16Scanf, ResultsAndWhatStaysUnread) {
  struct Row {
    const char16_t *input;
    const char16_t *format;  // ends in %n when "unread" is checked
    int result;
    long value;
    int consumed;  // -1: not checked
  } rows[] = {
      {u"abc", u"%ld%n", 0, -7, -1},
      {u"", u"%ld", -1, -7, -1},
      {u"   ", u"%ld", -1, -7, -1},
      {u"5", u"%*d%ld", -1, -7, -1},  // a suppressed value does not count as a match
      {u"12 abc", u"%ld%ld", 1, 12, -1},
      {u"-0x10", u"%lx%n", 1, -16, 5},
      {u"0x1A", u"%li%n", 1, 26, 4},
      {u"017", u"%li%n", 1, 15, 3},
      {u"0x", u"%lx%n", 1, 0, 2},
      {u"1f", u"%lp%n", 1, 31, 2},
      {u"0x1f", u"%p%n", 1, 31, 4},
      {u"(NiL)", u"%p%n", 1, 0, 5},
      {u"(nix)", u"%p", 0, -7, -1},
      {u"12345", u"%3ld%n", 1, 123, 3},
      {u"-12345", u"%3ld%n", 1, -12, 3},
      {u"0x123", u"%3lx%n", 1, 1, 3},  // the x counts towards the width
      {u"1-2", u"%ld%n", 1, 1, 1},
      {u"a7", u"a%ld", 1, 7, -1},
      {u"b7", u"a%ld", 0, -7, -1},
      {u"7b", u"%ldc", 1, 7, -1},
      {u"7", u"%ld c", 1, 7, -1},
      {u"%7", u"%%%ld", 1, 7, -1},
      {u"1", u"%ld%", 1, 1, -1},  // invalid directive: the count so far
  };
  for (const Row &r : rows) {
    long v = -7;
    int n = -1;
    bool probe = r.consumed >= 0;
    // %p stores 64 bits; the others are %l.
    int got = probe ? sscanfU16(U(r.input).c_str(), U(r.format).c_str(), &v, &n)
                    : sscanfU16(U(r.input).c_str(), U(r.format).c_str(), &v);
    EXPECT_EQ(got, r.result) << hex(U(r.format)) << " on " << hex(U(r.input));
    EXPECT_EQ(v, r.value) << hex(U(r.format)) << " on " << hex(U(r.input));
    if (probe) {
      EXPECT_EQ(n, r.consumed) << hex(U(r.format)) << " on " << hex(U(r.input));
    }
  }
}

TEST(U16Scanf, StringsCharactersAndScanSets) {
  KUV_UTF16 a[16], b[16];
  int n = -1;
  memsetU16(a, 'X', 16);
  EXPECT_EQ(sscanfU16(UZ(u"hello"), UZ(u"%3c%n"), a, &n), 1);
  EXPECT_EQ(Units(a, 4), U(u"helX"));  // no zero unit
  EXPECT_EQ(n, 3);
  struct Row {
    const char16_t *input;
    const char16_t *format;
    int result;
    const char16_t *stored;
    int consumed;
  } rows[] = {
      {u"abc]def", u"%[]a-c]%n", 1, u"abc]", 4},
      {u"abc]def", u"%[^d]%n", 1, u"abc]", 4},
      {u"zyx-a", u"%[z-x-]%n", 1, u"zyx-", 4},  // ranges in either order, '-' last
      {u"-q", u"%[-q]%n", 1, u"-q", 2},
      {u"\u00e9t\u00e9 x", u"%s%n", 1, u"\u00e9t\u00e9", 3},
      {u"  two words", u"%3s%n", 1, u"two", 5},
      {u" x", u"%c%n", 1, u" ", 1},
      {u"dd", u"%[abc]", 0, u"", -1},
      {u"", u"%[abc]", -1, u"", -1},
      {u"abc", u"%[abc", 0, u"", -1},  // the format ends inside the set
  };
  for (const Row &r : rows) {
    memsetU16(b, 0, 16);
    n = -1;
    EXPECT_EQ(sscanfU16(U(r.input).c_str(), U(r.format).c_str(), b, &n), r.result) << hex(U(r.format));
    EXPECT_EQ(Units(b), U(r.stored)) << hex(U(r.format));
    if (r.consumed >= 0) {
      EXPECT_EQ(n, r.consumed) << hex(U(r.format));
    }
  }
  EXPECT_EQ(sscanfU16(UZ(u"12 abc"), UZ(u"%d%s"), &n, b), 2);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(Units(b), U(u"abc"));
}

TEST(U16Scanf, FloatingValues) {
  struct Row {
    const char16_t *input;
    const char16_t *format;
    int result;
    double value;
    int consumed;
    int err;
  } rows[] = {
      {u"+1.5", u"%3lf%n", 1, 1.0, 3, 0},  // the sign counts towards the width
      {u"1.5e+3x", u"%lf%n", 1, 1500.0, 6, 0},
      {u"-2.25", u"%lf%n", 1, -2.25, 5, 0},
      {u".5", u"%lf%n", 1, 0.5, 2, 0},
      {u"1e5e5", u"%lf%n", 1, 1e5, 3, 0},
      {u"1.2.3", u"%lf%n", 1, 1.2, 3, 0},
      {u"0x1p3", u"%lf%n", 1, 0.0, 1, 0},  // no hexadecimal input
      {u"inf", u"%lf%n", 1, HUGE_VAL, 3, ERANGE},
      {u"-Infinity", u"%lf%n", 1, -HUGE_VAL, 9, ERANGE},
      {u"infx", u"%lf%n", 1, HUGE_VAL, 3, ERANGE},
      {u"infin", u"%lf", 0, -7.0, -1, 0},
      {u"x", u"%lf", 0, -7.0, -1, 0},
      {u"-", u"%lf", 0, -7.0, -1, 0},
      {u"", u"%lf", -1, -7.0, -1, 0},
  };
  for (const Row &r : rows) {
    double v = -7.0;
    int n = -1;
    errno = 0;
    EXPECT_EQ(sscanfU16(U(r.input).c_str(), U(r.format).c_str(), &v, &n), r.result) << hex(U(r.input));
    EXPECT_EQ(v, r.value) << hex(U(r.input));
    if (r.consumed >= 0) {
      EXPECT_EQ(n, r.consumed) << hex(U(r.input));
    }
    if (r.err != 0) {
      EXPECT_EQ(errno, r.err) << hex(U(r.input));
    }
  }
  double d = 0;
  EXPECT_EQ(sscanfU16(UZ(u"NaN"), UZ(u"%lf"), &d), 1);
  EXPECT_TRUE(isnan(d));
  float f = 0;
  long double ld = 0;
  EXPECT_EQ(sscanfU16(UZ(u"0.1 0.1"), UZ(u"%f %Lf"), &f, &ld), 2);
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(ld, 0.1L);
}

// Each modifier stores its whole type: a destination filled with 0xFF shows
// no stale half and no spill.
TEST(U16Scanf, StoresTheWidthOfEachModifier) {
  struct Row {
    const char16_t *format;
    size_t bytes;
  } rows[] = {{u"%hhd", 1}, {u"%hd", 2}, {u"%d", 4}, {u"%ld", 8}, {u"%lld", 8},
              {u"%jd", 8},  {u"%zu", 8}, {u"%td", 8}, {u"%hhn", 1}, {u"%jn", 8}};
  for (const Row &r : rows) {
    unsigned char dest[16];
    memset(dest, 0xFF, sizeof dest);
    bool isN = Units(U(r.format)).back() == 'n';
    int got = sscanfU16(isN ? UZ(u"") : UZ(u"2"), U(r.format).c_str(), dest);
    EXPECT_EQ(got, isN ? 0 : 1) << hex(U(r.format));
    unsigned char want[16];
    memset(want, 0xFF, sizeof want);
    memset(want, 0, r.bytes);
    want[0] = isN ? 0 : 2;
    EXPECT_EQ(memcmp(dest, want, sizeof want), 0) << hex(U(r.format));
  }
  int64_t big = -1;
  EXPECT_EQ(sscanfU16(UZ(u"-5000000000"), UZ(u"%jd"), &big), 1);
  EXPECT_EQ(big, -5000000000);
  signed char c = 0;
  EXPECT_EQ(sscanfU16(UZ(u"300"), UZ(u"%hhd"), &c), 1);
  EXPECT_EQ(c, 44);
}

// Where both read the same, the C library's sscanf is the reference.
TEST(U16Scanf, AgreesWithCLibraryOnAsciiInput) {
  const char *inputs[] = {"0",     "-17",  "+42 rest", "0x1f", "0X",    "017",      "9z",     "  \t 88",
                          "1e3",   "-.5",  "3.25e-2",  "77.",  "abc",   "12345678901234567890", "-0", "- 5",
                          "0xfgh", "1.5E+", "08"};
  const char *formats[] = {"%ld%n", "%li%n", "%lu%n", "%lo%n", "%lx%n", "%2ld%n", "%lf%n", "%4lf%n", "%5s%n"};
  for (const char *in : inputs) {
    for (const char *fmt : formats) {
      long a = -3, b = -3;
      double da = -3, db = -3;
      char s[16] = "";
      KUV_UTF16 us[16] = {0};
      int na = -1, nb = -1;
      bool isFloat = strchr(fmt, 'f') != nullptr, isString = strchr(fmt, 's') != nullptr;
      if (isFloat && strncmp(in, "0x", 2) == 0) continue;  // no hexadecimal floating input here
      int ra, rb;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      if (isFloat) {
        ra = sscanf(in, fmt, &da, &na);
        rb = sscanfU16(A(in).c_str(), A(fmt).c_str(), &db, &nb);
      } else if (isString) {
        ra = sscanf(in, fmt, s, &na);
        rb = sscanfU16(A(in).c_str(), A(fmt).c_str(), us, &nb);
      } else {
        ra = sscanf(in, fmt, &a, &na);
        rb = sscanfU16(A(in).c_str(), A(fmt).c_str(), &b, &nb);
      }
#pragma GCC diagnostic pop
      // C reads "1.5E+" and "0X" as one failed item where this engine stops
      // before the part it cannot use; only rows that C completes compare
      // their positions.
      std::string where = std::string(fmt) + " on \"" + in + "\"";
      if (ra == 1) {
        EXPECT_EQ(rb, 1) << where;
        EXPECT_EQ(a, b) << where;
        EXPECT_EQ(da, db) << where;
        EXPECT_EQ(A(s), Units(us)) << where;
        EXPECT_EQ(na, nb) << where;
      } else if (ra <= 0 && strcmp(in, "0X") != 0 && strcmp(in, "1.5E+") != 0 && strcmp(in, "- 5") != 0) {
        EXPECT_EQ(rb, ra) << where;
      }
    }
  }
}

TEST(U16Scanf, StreamInput) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  fputs("  42 \xC3\xA9t\xC3\xA9\xF0\x9F\x98\x80 7;rest", f);
  rewind(f);
  int v = 0, w = 0, n = 0;
  KUV_UTF16 word[16] = {0};
  EXPECT_EQ(fscanfU16(f, UZ(u"%d%s%n"), &v, word, &n), 2);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(Units(word), U(u"\u00e9t\u00e9\uFFFD"));  // the stream decoder keeps one unit per character
  EXPECT_EQ(n, 9);
  // The ASCII unit pushed back returns to the stream.
  EXPECT_EQ(fscanfU16(f, UZ(u"%d"), &w), 1);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(fgetc(f), ';');
  EXPECT_EQ(fscanfU16(f, UZ(u"%d"), &w), 0);
  EXPECT_EQ(fgetc(f), 'r');
  fclose(f);
  errno = 0;
  EXPECT_EQ(fscanfU16(nullptr, UZ(u"%d"), &v), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(sscanfU16(nullptr, UZ(u"%d"), &v), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sscanfU16(UZ(u"1"), nullptr), -1);
}

}  // namespace
