// UTF-16 formatted output: a generated table of directives against the C
// library's snprintf (and ICU's u_snprintf for integers and strings), the
// documented differences from C, bounded results and stream output.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/ustdio.h>

#include "i18n/kuvu16/u16_printf.h"
#include "tests/i18n/kuvu16/u16test.h"

namespace {

using u16test::hex;
using u16test::U;
using u16test::A;
using u16test::Units;

std::string narrow(const KUV_UTF16 *u, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(u[i] < 128 ? static_cast<char>(u[i]) : '?');
  return s;
}

// Both engines on the same ASCII format and argument; returns the number
// of rows compared with ICU too.
struct Oracle {
  int mismatches = 0;
  int rows = 0;
  int icuRows = 0;

  template <typename T>
  void check(const std::string &fmt, T value, bool withIcu, const std::string &icuFmt = "") {
    ++rows;
    char expect[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    int n = snprintf(expect, sizeof expect, fmt.c_str(), value);
#pragma GCC diagnostic pop
    KUV_UTF16 got[1024];
    Units f = A(fmt);
    int r = sprintf_sU16(got, 1024, f.c_str(), value);
    std::string g = r >= 0 ? narrow(got, static_cast<size_t>(r)) : "<fail>";
    if (r != n || g != expect) {
      if (++mismatches < 20) ADD_FAILURE() << fmt << ": glibc \"" << expect << "\" U16 \"" << g << "\"";
    }
    if (withIcu) {
      ++icuRows;
      UChar icu[1024];
      const std::string &pattern = icuFmt.empty() ? fmt : icuFmt;
      int32_t k = u_snprintf(icu, 1024, pattern.c_str(), value);
      std::string i = narrow(reinterpret_cast<const KUV_UTF16 *>(icu), static_cast<size_t>(k));
      if (i != g) {
        if (++mismatches < 20) ADD_FAILURE() << fmt << ": ICU \"" << i << "\" U16 \"" << g << "\"";
      }
    }
  }
};

const char *const kFlags[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#", "+ #0"};
const char *const kWidths[] = {"", "1", "7", "22"};
const char *const kPrecisions[] = {"", ".0", ".1", ".4", ".13"};

bool hasFlag(const char *flags, char f) { return strchr(flags, f) != nullptr; }

TEST(U16Printf, GeneratedTableAgreesWithCLibraryAndIcu) {
  Oracle o;
  const int64_t signedValues[] = {0, 1, -1, 42, -987654, 300, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX};
  const uint64_t unsignedValues[] = {0, 1, 8, 255, 300, 0xDEADBEEF, UINT32_MAX, 1ull << 40, UINT64_MAX};
  for (const char *flags : kFlags) {
    for (const char *width : kWidths) {
      for (const char *prec : kPrecisions) {
        std::string head = std::string("%") + flags + width + prec;
        // ICU pads a negative number with zeros before its sign and prints
        // zero with precision 0: it checks only plainer rows.
        bool icuOk = !hasFlag(flags, '#') && !hasFlag(flags, '0') && prec[0] == '\0';
        for (char conv : {'d', 'i'}) {
          for (int64_t v : signedValues) {
            o.check(head + "hh" + conv, static_cast<int>(v), false);
            o.check(head + "h" + conv, static_cast<int>(v), false);
            o.check(head + conv, static_cast<int>(v), icuOk && conv == 'd');
            o.check(head + "l" + conv, static_cast<long>(v), false);
            o.check(head + "ll" + conv, static_cast<long long>(v), icuOk && conv == 'd');
            o.check(head + "j" + conv, static_cast<intmax_t>(v), false);
            o.check(head + "z" + conv, static_cast<ssize_t>(v), false);
          }
        }
        for (char conv : {'u', 'o', 'x', 'X'}) {
          bool icuConv = icuOk && (conv != 'o');
          for (uint64_t v : unsignedValues) {
            o.check(head + "hh" + conv, static_cast<unsigned>(v), false);
            o.check(head + "h" + conv, static_cast<unsigned>(v), false);
            o.check(head + conv, static_cast<unsigned>(v), icuConv && conv == 'u');
            o.check(head + "l" + conv, static_cast<unsigned long>(v), false);
            o.check(head + "ll" + conv, static_cast<unsigned long long>(v), false);
            o.check(head + "j" + conv, static_cast<uintmax_t>(v), false);
            o.check(head + "z" + conv, static_cast<size_t>(v), false);
          }
        }
        // Strings and characters: sign, space and '#' flags mean nothing
        // to them; the zero flag is left to the table of differences.
        if (!hasFlag(flags, '0') && !hasFlag(flags, '+') && !hasFlag(flags, ' ') && !hasFlag(flags, '#')) {
          for (const char16_t *s : {u"", u"a", u"hello", u"UTF-16 text!"}) {
            Units us = U(s);
            std::string narrowText(us.begin(), us.end());
            char expect[256];
            std::string fmt = head + "s";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            int n = snprintf(expect, sizeof expect, fmt.c_str(), narrowText.c_str());
#pragma GCC diagnostic pop
            KUV_UTF16 got[256];
            int r = sprintf_sU16(got, 256, A(fmt).c_str(), us.c_str());
            EXPECT_EQ(r, n) << fmt;
            EXPECT_EQ(narrow(got, static_cast<size_t>(r)), expect) << fmt;
            UChar icu[256];
            int32_t k = u_snprintf(icu, 256, (head + "S").c_str(), reinterpret_cast<const UChar *>(us.c_str()));
            EXPECT_EQ(narrow(reinterpret_cast<KUV_UTF16 *>(icu), static_cast<size_t>(k)), expect) << fmt << " ICU";
            ++o.rows;
          }
          if (prec[0] == '\0') {
            for (int c : {'A', 'z', '%'}) o.check(head + "c", c, false);
          }
        }
        // Floating: the zero flag with a precision below the width and %a
        // without a precision differ from C (table below).
        bool zeroDiffers = hasFlag(flags, '0') && !hasFlag(flags, '-') && prec[0] != '\0' && width[0] != '\0' &&
                           atoi(prec + 1) < atoi(width);
        if (!zeroDiffers) {
          for (char conv : {'e', 'E', 'f', 'g', 'G', 'a'}) {
            if ((conv == 'a') && prec[0] == '\0') continue;
            for (double v : {0.0, 1.0, -2.5, 3.14159265358979, 1e-7, -6.02214076e23, 1e300, HUGE_VAL, -HUGE_VAL})
              o.check(head + conv, v, false);
            for (long double v : {1.0L, -1e-4000L, 3.0L / 7.0L}) o.check(head + "L" + conv, v, false);
          }
        }
      }
    }
  }
  o.check(std::string("%%"), 0, false);
  EXPECT_EQ(o.mismatches, 0);
  EXPECT_GT(o.icuRows, 0);
}

// What this engine prints where C prints something else.
TEST(U16Printf, DocumentedDifferencesFromC) {
  KUV_UTF16 out[128];
  struct Row {
    const char16_t *format;
    double value;
    const char16_t *expect;
  } rows[] = {
      {u"%a", 1.0, u"0x1.000000p+0"},       // precision 6, also for %a
      {u"%08.3f", 3.14159, u"   3.142"},    // zero flag ignored: precision below width
      {u"%010.2e", -1.5, u" -1.50e+00"},
      {u"%010f", 3.5, u"003.500000"},       // without a precision it counts
      {u"%f", -0.0, u"0.000000"},           // negative zero has no sign
      {u"%+f", -0.0, u"+0.000000"},
      {u"%020a", -1.5, u"-0x0000001.800000p+0"},  // zeros after "0x", as C puts them
      {u"%07f", -HUGE_VAL, u"   -inf"},            // no zeros before infinity
      {u"%-+7f", HUGE_VAL, u"+inf   "},
  };
  for (const Row &r : rows) {
    int n = sprintf_sU16(out, 128, U(r.format).c_str(), r.value);
    ASSERT_GE(n, 0);
    EXPECT_EQ(Units(out, static_cast<size_t>(n)), U(r.expect)) << hex(U(r.format));
  }
  int x = 0;
  EXPECT_EQ(sprintf_sU16(out, 128, UZ(u"%p|%p"), static_cast<void *>(nullptr), static_cast<void *>(&x)) > 0, true);
  char addr[32];
  snprintf(addr, sizeof addr, "(nil)|%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&x)));
  EXPECT_EQ(Units(out), A(addr));
  EXPECT_EQ(sprintf_sU16(out, 128, UZ(u"[%*d]"), -5, 1), 3);  // negative '*' width: no left-justifying
  EXPECT_EQ(Units(out), U(u"[1]"));
  EXPECT_EQ(sprintf_sU16(out, 128, UZ(u"%5%")), 5);  // a width applies to %%
  EXPECT_EQ(Units(out), U(u"    %"));
  EXPECT_EQ(sprintf_sU16(out, 128, UZ(u"%s|%ls|%hs|%s"), U(u"\u00e9\U0001F600").c_str(), U(u"w").c_str(),
                         U(u"h").c_str(), static_cast<KUV_UTF16 *>(nullptr)),
            14);
  EXPECT_EQ(Units(out), U(u"\u00e9\U0001F600|w|h|(null)"));
  EXPECT_EQ(sprintf_sU16(out, 128, UZ(u"%3c|%-3c|%c"), 0, 0x263A, 0xD83D), 9);
  EXPECT_EQ(Units(out, 10), (Units{' ', ' ', 0, '|', 0x263A, ' ', ' ', '|', 0xD83D, 0}));
}

// Modifiers read their whole type: no half of a 64-bit argument is lost.
TEST(U16Printf, LengthModifiersReadTheirFullType) {
  KUV_UTF16 out[64];
  EXPECT_EQ(sprintf_sU16(out, 64, UZ(u"%hhd %hhu %hd"), 300, 300, 70000), 10);
  EXPECT_EQ(Units(out), U(u"44 44 4464"));
  sprintf_sU16(out, 64, UZ(u"%zd %zu %jd %td"), static_cast<ssize_t>(-5000000000), static_cast<size_t>(1) << 40,
               static_cast<intmax_t>(INT64_MIN), static_cast<ptrdiff_t>(1) << 33);
  EXPECT_EQ(Units(out), U(u"-5000000000 1099511627776 -9223372036854775808 8589934592"));
  sprintf_sU16(out, 64, UZ(u"%lo %lld"), 1ul << 40, INT64_MIN);
  EXPECT_EQ(Units(out), U(u"20000000000000 -9223372036854775808"));
}

TEST(U16Printf, InvalidDirectivesFailAfterTheTextBefore) {
  for (const char16_t *f : {u"ab%n", u"ab%C", u"ab%++d", u"ab% -+#0d", u"ab%", u"ab%5.3"}) {
    KUV_UTF16 out[32];
    int n = 0;
    EXPECT_EQ(sprintfU16(out, U(f).c_str(), 7, &n), -1) << hex(U(f));
    EXPECT_EQ(Units(out), U(u"ab")) << hex(U(f));
  }
  KUV_UTF16 out[32];
  EXPECT_EQ(sprintfU16(out, UZ(u"%--5d|"), 7), 6);  // '-' may repeat
  EXPECT_EQ(Units(out), U(u"7    |"));
  EXPECT_EQ(sprintfU16(out, UZ(u"%-+ #d"), 7), 2);  // four flag characters are fine
  // The engine's failure passes through snprintf_sU16, unlike the cut.
  EXPECT_EQ(snprintf_sU16(out, 4, UZ(u"ab%n")), -1);
  EXPECT_EQ(sprintf_sU16(out, 4, UZ(u"ab%n")), -1);
}

TEST(U16Printf, BoundedResults) {
  KUV_UTF16 out[16];
  struct Row {
    size_t capacity;
    const char16_t *text;
    int snprintfU16;
    int sprintf_s;
    int snprintf_s;
    const char16_t *left;
  } rows[] = {
      {4, u"abcdef", 4, -1, 4, u"abc"},
      {3, u"abc", 3, -1, 3, u"ab"},
      {4, u"abc", 3, 3, 3, u"abc"},
      {10, u"abc", 3, 3, 3, u"abc"},
      {1, u"abc", 1, -1, 1, u""},
  };
  for (const Row &r : rows) {
    memsetU16(out, 'X', 16);
    EXPECT_EQ(snprintfU16(out, r.capacity, U(r.text).c_str()), r.snprintfU16) << r.capacity;
    EXPECT_EQ(Units(out), U(r.left));
    memsetU16(out, 'X', 16);
    EXPECT_EQ(sprintf_sU16(out, r.capacity, U(r.text).c_str()), r.sprintf_s) << r.capacity;
    EXPECT_EQ(Units(out), U(r.left));
    EXPECT_EQ(out[r.capacity], 'X');
    memsetU16(out, 'X', 16);
    EXPECT_EQ(snprintf_sU16(out, r.capacity, U(r.text).c_str()), r.snprintf_s) << r.capacity;
    EXPECT_EQ(Units(out), U(r.left));
  }
  // Size 0 writes nothing.
  memsetU16(out, 'X', 16);
  EXPECT_EQ(sprintf_sU16(out, 0, UZ(u"abc")), -1);
  EXPECT_EQ(snprintf_sU16(out, 0, UZ(u"abc")), 0);
  EXPECT_EQ(snprintfU16(out, 0, UZ(u"abc")), 0);
  EXPECT_EQ(out[0], 'X');
  // A conversion cut by the bound; an empty %s into a full buffer is fine;
  // a %c or a "0x" prefix that meets a full buffer fails the call.
  EXPECT_EQ(snprintfU16(out, 5, UZ(u"%d"), 123456), 5);
  EXPECT_EQ(Units(out), U(u"1234"));
  EXPECT_EQ(snprintfU16(out, 2, UZ(u"ab%s"), U(u"").c_str()), 2);
  EXPECT_EQ(snprintfU16(out, 3, UZ(u"abc%c"), 'x'), -1);
  EXPECT_EQ(Units(out), U(u"ab"));
  EXPECT_EQ(snprintfU16(out, 4, UZ(u"%s%c"), U(u"abcd").c_str(), 'x'), 4);
  EXPECT_EQ(snprintfU16(out, 4, UZ(u"%5d%c"), 1, 'x'), 4);
  EXPECT_EQ(snprintfU16(out, 1, UZ(u"%#x"), 255), -1);
  EXPECT_EQ(Units(out), U(u""));
  // Argument checks.
  size_t cap = 5;
  errno = 0;
  EXPECT_EQ(snprintfU16(nullptr, 5, UZ(u"abc")), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(vvfprintfU16(nullptr, out, &cap, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fprintfU16(nullptr, UZ(u"abc%d"), 1), 0);
  EXPECT_EQ(fprintfU16(nullptr, UZ(u"%c"), 'x'), -1);
}

TEST(U16Printf, UnboundedOutputAndLongTexts) {
  std::vector<KUV_UTF16> big(5000, 'q');
  big.back() = 0;
  std::vector<KUV_UTF16> out(12000);
  EXPECT_EQ(sprintfU16(out.data(), UZ(u"<%s|%.2000d|%.1500f>"), big.data(), 7, 1.0), 4999 + 2000 + 1502 + 4);
  EXPECT_EQ(out[4999 + 2000 + 1502 + 4], 0);
  EXPECT_EQ(out[4999 + 2], '0');
  EXPECT_EQ(out[4999 + 2 + 1999], '7');
  char expect[400];
  int n = snprintf(expect, sizeof expect, "%f", 1e300);
  EXPECT_EQ(sprintfU16(out.data(), UZ(u"%f"), 1e300), n);
  EXPECT_EQ(narrow(out.data(), static_cast<size_t>(n)), expect);
}

class U16PrintfStream : public ::testing::Test {
protected:
  std::string written(FILE *f) {
    fflush(f);
    rewind(f);
    std::string s;
    int c;
    while ((c = fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
    return s;
  }
};

TEST_F(U16PrintfStream, WritesEachUnitAsUtf8) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  // A pair becomes two three-byte sequences; the count is in units.
  EXPECT_EQ(fprintfU16(f, UZ(u"%s=%d %c%-3s|"), U(u"\u00e9\U0001F600").c_str(), -12, 0x20AC, U(u"x").c_str()), 13);
  EXPECT_EQ(written(f), "\xC3\xA9\xED\xA0\xBD\xED\xB8\x80=-12 \xE2\x82\xACx  |");
  fclose(f);
  // A stream that takes nothing fails the call.
  FILE *ro = fopen("/dev/null", "r");
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(fprintfU16(ro, UZ(u"abc")), -1);
  fclose(ro);
}

}  // namespace
