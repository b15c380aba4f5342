// UTF-16 number parsing against the C library's strtod / strtol family.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "i18n/kuvu16/u16_strto.h"
#include "tests/i18n/kuvu16/u16test.h"

namespace {

using u16test::U;
using u16test::A;
using u16test::Units;

// The double is compared through its 8 bytes, so that -0.0 differs from 0.0 and NaNs can be
// matched. Comparing the doubles with == would not allow either.
uint64_t bits(double d) {
  uint64_t b;
  memcpy(&b, &d, 8);
  return b;
}

// Random decimal texts of up to 24 significant digits: sign, integer and
// fraction digits (leading zeros included), exponent, trailing text.
std::string randomDecimal(std::mt19937_64 &rng) {
  // pick(n) gives a value from 0 to n-1, taken modulo n from the engine.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::string s;
  if (pick(4) == 0) s += " ";
  int sign = pick(3);
  if (sign == 1) s += "-";
  if (sign == 2) s += "+";
  // There are 1 to 24 significant digits, of which 0 to all may come before the point. The rest
  // follow the point.
  int digits = 1 + pick(24);
  int intDigits = pick(digits + 1);
  // Zeros added here come before the counted digits, so they add length without adding significant
  // digits.
  if (pick(5) == 0) s += std::string(static_cast<size_t>(pick(4)), '0');
  for (int i = 0; i < intDigits; ++i) s += static_cast<char>('0' + pick(10));
  if (intDigits < digits || pick(2) == 0) {
    s += ".";
    // With no integer digits, up to 29 zeros may follow the point, which pushes values toward
    // underflow.
    if (intDigits == 0 && pick(2) == 0) s += std::string(static_cast<size_t>(pick(30)), '0');
    for (int i = intDigits; i < digits; ++i) s += static_cast<char>('0' + pick(10));
  }
  if (s.find_first_of("0123456789") == std::string::npos) s += "7";
  switch (pick(4)) {
  case 0: break;
  // The three exponent forms cover both letter cases and explicit signs. The range of -350 to 349
  // reaches both overflow and subnormal results.
  case 1: s += "e" + std::to_string(pick(700) - 350); break;
  case 2: s += "E+" + std::to_string(pick(330)); break;
  default: s += "e-" + std::to_string(pick(340)); break;
  }
  if (pick(3) == 0) s += "x";
  return s;
}

TEST(U16Strto, StrtodAgreesBitForBitWithCLibrary) {
  // The fixed seed makes every run test the same texts. The loop stops after ten failures to keep
  // the output short.
  std::mt19937_64 rng(64);
  int failures = 0;
  for (int i = 0; i < 100000 && failures < 10; ++i) {
    std::string text = randomDecimal(rng);
    Units u = A(text);
    char *cend = nullptr;
    KUV_UTF16 *uend = nullptr;
    errno = 0;
    double expect = strtod(text.c_str(), &cend);
    int cerr = errno;
    errno = 0;
    double got = strtodU16(u.c_str(), &uend);
    // A case passes only when three things match: the value's bits, the number of characters
    // consumed, and errno.
    if (bits(got) != bits(expect) || uend - u.c_str() != cend - text.c_str() || errno != cerr) {
      ++failures;
      ADD_FAILURE() << text << ": glibc " << expect << " U16 " << got;
    }
  }
}

TEST(U16Strto, StrtodNormalisation) {
  struct Row {
    const char16_t *text;
    const char *expect;  // text for strtod, or "inf", "-inf", "-0"
    size_t end;
    int err;
  } rows[] = {
      {u"1234567890123456789012345678901234567890", "123456789012345678901234e16", 40, 0},
      {u"0.000123", "0.0123e-2", 8, 0},
      {u"-00012.5e2", "-1250", 10, 0},
      {u"1e400", "inf", 5, ERANGE},
      {u"1e100000", "inf", 8, ERANGE},
      {u"-1e-100000", "-0", 10, ERANGE},
      {u"0e100000", "0", 8, 0},
      {u"1e+", "1", 1, 0},
      {u"1e-x", "1", 1, 0},
      {u".5", "0.5", 2, 0},
      {u".", "0", 0, 0},
      {u"  -.", "0", 0, 0},
      {u"Inf", "inf", 3, 0},
      {u"-INFINITY", "-inf", 9, 0},
      {u"iNFx", "inf", 3, 0},
      {u"InF", "0", 0, 0},
      {u"infinit", "inf", 3, 0},
      {u"\u3000 7", "7", 3, 0},
  };
  // The rows expect a 40-digit number to round like its first 24 digits, "1e+" and "1e-x" to end
  // after the "1", a lone point to consume nothing, and an ideographic space to be skipped like
  // ASCII white space.
  for (const Row &r : rows) {
    Units u = U(r.text);
    KUV_UTF16 *end = nullptr;
    errno = 0;
    double got = strtodU16(u.c_str(), &end);
    // The markers stand for values strtod can't give from an ordinary decimal text with the right
    // sign, such as -0.0.
    double want = strcmp(r.expect, "inf") == 0    ? HUGE_VAL
                  : strcmp(r.expect, "-inf") == 0 ? -HUGE_VAL
                  : strcmp(r.expect, "-0") == 0   ? -0.0
                                                  : strtod(r.expect, nullptr);
    EXPECT_EQ(bits(got), bits(want)) << r.expect;
    EXPECT_EQ(static_cast<size_t>(end - u.c_str()), r.end) << r.expect;
    EXPECT_EQ(errno, r.err) << r.expect;
  }
  KUV_UTF16 *end = nullptr;
  EXPECT_TRUE(isnan(strtodU16(U(u"nan").c_str(), nullptr)));
  Units n = U(u"-NaNz");
  double v = strtodU16(n.c_str(), &end);
  EXPECT_TRUE(isnan(v) && signbit(v));
  // "-NaN" gives a NaN with its sign bit set and consumes 4 units, so the 'z' is not taken.
  EXPECT_EQ(end - n.c_str(), 4);
}

TEST(U16Strto, IntegersAgreeWithCLibrary) {
  const char *texts[] = {"  -0x1A", "0x", "0xg", "-0", "017", "089", "9223372036854775807", "9223372036854775808",
                         "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
                         "18446744073709551616", "-1", "99999999999999999999999", "zz", "+Zz!", "", " + 1", "1_0"};
  for (const char *t : texts) {
    Units u = A(t);
    // Each text is tried in six bases. Base 0 lets the prefix choose the base, as in "0x1A" and
    // "017". The long and unsigned long forms must match value, errno and end pointer, while the
    // long long forms are checked for value only.
    for (int base : {0, 2, 8, 10, 16, 36}) {
      char *ce;
      KUV_UTF16 *ue;
      errno = 0;
      long cl = strtol(t, &ce, base);
      int cerr = errno;
      errno = 0;
      EXPECT_EQ(strtolU16(u.c_str(), &ue, base), cl) << t << " base " << base;
      EXPECT_EQ(errno, cerr) << t << " base " << base;
      EXPECT_EQ(ue - u.c_str(), ce - t) << t << " base " << base;
      errno = 0;
      unsigned long cu = strtoul(t, &ce, base);
      cerr = errno;
      errno = 0;
      EXPECT_EQ(strtoulU16(u.c_str(), &ue, base), cu) << t << " base " << base;
      EXPECT_EQ(errno, cerr) << t << " base " << base;
      EXPECT_EQ(ue - u.c_str(), ce - t) << t << " base " << base;
      EXPECT_EQ(strtollU16(u.c_str(), nullptr, base), strtoll(t, nullptr, base));
      EXPECT_EQ(strtoullU16(u.c_str(), nullptr, base), strtoull(t, nullptr, base));
    }
  }
}

TEST(U16Strto, InvalidBases) {
  Units u = U(u" 12");
  // Bases 1, 37 and the negative bases are refused with 0 and EINVAL. The end pointer is left at
  // the start of the text, before the white space.
  for (int base : {1, 37, -1, -16}) {
    KUV_UTF16 *end = nullptr;
    errno = 0;
    EXPECT_EQ(strtolU16(u.c_str(), &end, base), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(end, u.c_str());
    errno = 0;
    EXPECT_EQ(strtoulU16(u.c_str(), &end, base), 0u);
    EXPECT_EQ(errno, EINVAL);
  }
  // The variants without arguments return zero.
  EXPECT_EQ(strtodU(), 0.0);
  EXPECT_EQ(strtolU(), 0);
  EXPECT_EQ(strtoulU(), 0u);
}

}  // namespace
