// Date texts, day numbers and the calendars, each checked over its whole range
// against an independent count.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "krn/ivra/runt/zdate.h"
#include "tests/krn/ivra/runt/zdate_fuzz.h"

namespace {

// Proleptic Gregorian days since 1970-01-01 (H. Hinnant's days_from_civil).
long DaysFromCivil(long y, unsigned m, unsigned d) {
  // Shifting the year makes March the first month, so January and February belong to the year
  // before.
  y -= m <= 2;
  // Floor division puts negative years into the correct 400-year era.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The formula counts days from March 1 by cumulative month lengths: March gives 0 and April
  // gives (153+2)/5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 gives 0.
  return era * 146097 + static_cast<long>(doe) - 719468;
}

bool GregorianLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int GregorianMonthDays(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && GregorianLeap(y) ? 29 : days[m - 1];
}

std::string Text8(int y, int m, int d) {
  char buf[16];
  snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
  return buf;
}

// Negative years are written as '-' plus three digits, which keeps the text 8 characters long:
// year -640, month 1, day 1 gives "-6400101".
std::string Signed8(int y, int m, int d) {
  char buf[16];
  if (y < 0) {
    snprintf(buf, sizeof buf, "-%03d%02d%02d", -y, m, d);
  } else {
    snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
  }
  return buf;
}

// A failed parse is reported by the expectation, and the function then returns -1.
int Abs68(const std::string &text) {
  int dn = -1;
  EXPECT_EQ(zdate_abs(text.c_str(), ZDATE_FMT_YYYYMMDD, &dn), 1) << text;
  return dn;
}

// A 9-byte zeroed buffer receives the text. Eight characters are read for YYYYMMDD and six for the
// two-digit formats.
std::string Kal(int dn, int format) {
  char buf[9] = {0};
  zdate_kal(buf, format, dn);
  return std::string(buf, format == ZDATE_FMT_YYYYMMDD ? 8 : 6);
}

TEST(ZdateTexts, FormatsAndFixedPoints) {
  // Day 0 is 0001-01-01 and 2000-01-01 is 730121. 1582-10-04 and 1582-10-15 have consecutive
  // numbers, 577736 and 577737, because the days in between do not exist.
  EXPECT_EQ(Abs68("20000101"), 730121);
  EXPECT_EQ(Kal(730121, ZDATE_FMT_YYYYMMDD), "20000101");
  EXPECT_EQ(Kal(730121, ZDATE_FMT_DDMMYY), "010100");
  EXPECT_EQ(Kal(730121, ZDATE_FMT_YYMMDD), "000101");
  EXPECT_EQ(Abs68("15821004"), 577736);
  EXPECT_EQ(Abs68("15821015"), 577737);
  EXPECT_EQ(Abs68("00010101"), 0);

  struct {
    const char *text;
    int format;
    int d, m, y;
  } parsed[] = {{"500101", ZDATE_FMT_YYMMDD, 1, 1, 2050}, {"510101", ZDATE_FMT_YYMMDD, 1, 1, 1951},
                {"311250", ZDATE_FMT_DDMMYY, 31, 12, 2050}, {"010151", ZDATE_FMT_DDMMYY, 1, 1, 1951},
                {"19991231", ZDATE_FMT_YYYYMMDD, 31, 12, 1999}};
  for (const auto &c : parsed) {
    int d, m, y;
    ASSERT_EQ(zdate_s_to_w(c.text, c.format, &d, &m, &y), 1) << c.text;
    // Day, month and year are packed into one number, for example 31122050, so that one assertion
    // shows all three.
    EXPECT_EQ(d * 1000000 + m * 10000 + y, c.d * 1000000 + c.m * 10000 + c.y) << c.text;
    char back[9] = {0};
    ASSERT_EQ(zdate_w_to_s(back, c.format, d, m, y), 1);
    EXPECT_STREQ(back, c.text);
  }
  int d, m, y;
  // Format 3 is rejected by every conversion, and the output buffer keeps its "xxxxxxxx".
  EXPECT_EQ(zdate_s_to_w("20000101", 3, &d, &m, &y), 0);
  char buf[9] = "xxxxxxxx";
  EXPECT_EQ(zdate_w_to_s(buf, 3, 1, 1, 2000), 0);
  EXPECT_EQ(zdate_kal(buf, 3, 730121), 0);
  EXPECT_STREQ(buf, "xxxxxxxx");

  // Zero and negative day numbers are the empty date.
  EXPECT_EQ(Kal(0, ZDATE_FMT_YYYYMMDD), "00000000");
  // The empty date is written as zeros in the six-character formats too.
  EXPECT_EQ(Kal(0, ZDATE_FMT_YYMMDD), "000000");
  EXPECT_EQ(Kal(-5, ZDATE_FMT_DDMMYY), "000000");
}

TEST(ZdateChecks, LeapYearsMonthLengthsAndValidity) {
  // Before the reform the Julian rule applies, so 1500 is a leap year even though it is divisible
  // by 100.
  EXPECT_EQ(zdate_schalt(1900), 0);
  EXPECT_EQ(zdate_schalt(1500), 1); // Julian
  EXPECT_EQ(zdate_schalt(2000), 1);
  EXPECT_EQ(zdate_schalt(2023), 0);

  struct {
    const char *text;
    int format;
    int valid;
  } ver[] = {{"19000229", ZDATE_FMT_YYYYMMDD, 0}, {"15000229", ZDATE_FMT_YYYYMMDD, 1},
             {"20000229", ZDATE_FMT_YYYYMMDD, 1}, {"20001301", ZDATE_FMT_YYYYMMDD, 0},
             {"20000431", ZDATE_FMT_YYYYMMDD, 0}, {"20000100", ZDATE_FMT_YYYYMMDD, 0},
             {"00000101", ZDATE_FMT_YYYYMMDD, 0}, {"2000010a", ZDATE_FMT_YYYYMMDD, 0},
             {"15821010", ZDATE_FMT_YYYYMMDD, 0}, {"15821031", ZDATE_FMT_YYYYMMDD, 1},
             {"290200", ZDATE_FMT_DDMMYY, 1},     {"290201", ZDATE_FMT_DDMMYY, 0},
             {"000229", ZDATE_FMT_YYMMDD, 1},     {"00022 ", ZDATE_FMT_YYMMDD, 0},
             {"20000101", 3, 0}};
  for (const auto &c : ver) {
    // Verification and conversion without an output must agree. Rejected texts include year 0, a
    // date in the skipped October days, month 13 and a space.
    EXPECT_EQ(zdate_ver(c.text, c.format), c.valid) << c.text;
    EXPECT_EQ(zdate_abs(c.text, c.format, nullptr), c.valid) << c.text;
  }

  struct {
    int y, m, days;
  } tpm[] = {{1582, 10, 21}, {1900, 2, 28}, {2000, 2, 29}, {1500, 2, 29}, {2001, 4, 30},
             {2001, 12, 31}, {2001, 0, 0},   {2001, 13, 0}, {0, 1, 0},     {-4, 2, 0}};
  for (const auto &c : tpm) {
    int out = -1;
    // October 1582 has 21 days, which is 31 minus the 10 skipped. Invalid months or years give 0
    // and also write 0.
    EXPECT_EQ(zdate_tpm(c.y, c.m, &out), c.days) << c.y << "-" << c.m;
    EXPECT_EQ(out, c.days);
  }

  struct {
    const char *text;
    int flags;
    int valid;
    int dn;
  } dv[] = {{"00000000", 0, 1, 0},       {"00000000", 1, 0, -1},     {"00010101", 0, 0, -1},
            {"00010101", 1, 1, 0},       {"15821010", 0, 0, -1},     {"15821010", 1, 0, -1},
            {"20000101", 0, 1, 730121},  {"20000101", 0x100, 1, 730121},
            {"00000000", 0x100, 1, 0},   {"19000229", 1, 0, -1},     {"2000O101", 0, 0, -1}};
  // With flags 0 (or 0x100) an all-zero text is valid with day number 0, while 0001-01-01 is
  // rejected. Flag 1 reverses both. On failure dn stays -1.
  for (const auto &c : dv) {
    int dn = -1;
    EXPECT_EQ(zdate_isDateValid(c.text, c.flags, &dn), c.valid) << c.text << " " << c.flags;
    EXPECT_EQ(dn, c.dn) << c.text << " " << c.flags;
  }
}

TEST(ZdateDays, AddSubtractAndDifferenceAcrossTheReform) {
  char out[9] = {0};
  // Adding one day to 1582-10-04 gives 1582-10-15. 1582 has only 355 days, so 1582-01-01 plus 365
  // days gives 1583-01-11.
  EXPECT_EQ(zdate_add("15821004", ZDATE_FMT_YYYYMMDD, out, ZDATE_FMT_YYYYMMDD, 1), 1);
  EXPECT_STREQ(out, "15821015");
  EXPECT_EQ(zdate_sub("15821015", ZDATE_FMT_YYYYMMDD, out, ZDATE_FMT_YYYYMMDD, 1), 1);
  EXPECT_STREQ(out, "15821004");
  EXPECT_EQ(zdate_add("15820101", ZDATE_FMT_YYYYMMDD, out, ZDATE_FMT_YYYYMMDD, 365), 1);
  EXPECT_STREQ(out, "15830111");
  EXPECT_EQ(zdate_add("311299", ZDATE_FMT_DDMMYY, out, ZDATE_FMT_YYYYMMDD, 1), 1);
  EXPECT_STREQ(out, "20000101");
  // Subtracting 730121 from 730121 gives day 0, the empty date. The call returns 0 and writes
  // zeros.
  EXPECT_EQ(zdate_sub("20000101", ZDATE_FMT_YYYYMMDD, out, ZDATE_FMT_YYYYMMDD, 730121), 0);
  EXPECT_STREQ(out, "00000000");
  EXPECT_EQ(zdate_add("20000230", ZDATE_FMT_YYYYMMDD, out, ZDATE_FMT_YYYYMMDD, 1), 0);
  // A source date that does not exist fails, and so does a sum past the range of the calendar.
  EXPECT_EQ(zdate_add("99991231", ZDATE_FMT_YYYYMMDD, out, ZDATE_FMT_YYYYMMDD, INT32_MAX), 0);

  int diff = 0;
  // The difference is the first date minus the second: 577737-577736 = 1, and 1582-01-01 minus
  // 1583-01-01 is -355.
  EXPECT_EQ(zdate_dif("15821015", ZDATE_FMT_YYYYMMDD, "15821004", ZDATE_FMT_YYYYMMDD, &diff), 1);
  EXPECT_EQ(diff, 1);
  EXPECT_EQ(zdate_dif("15820101", ZDATE_FMT_YYYYMMDD, "15830101", ZDATE_FMT_YYYYMMDD, &diff), 1);
  EXPECT_EQ(diff, -355);
  EXPECT_EQ(zdate_dif("010100", ZDATE_FMT_DDMMYY, "19991231", ZDATE_FMT_YYYYMMDD, &diff), 1);
  EXPECT_EQ(diff, 1);
  EXPECT_EQ(zdate_dif("15821010", ZDATE_FMT_YYYYMMDD, "15821004", ZDATE_FMT_YYYYMMDD, &diff), 0);
}

// Every Gregorian day from the reform to 9999-12-31, both directions.
TEST(ZdateDays, GregorianMatchesCivilDayCountEveryDay) {
  // Adding 719164 moves the civil count from 1970 onto this day numbering. The fixed points 577737
  // and 730121 confirm the offset.
  long expected_first = DaysFromCivil(1582, 10, 15) + 719164;
  ASSERT_EQ(expected_first, 577737);
  ASSERT_EQ(DaysFromCivil(2000, 1, 1) + 719164, 730121);
  long checked = 0;
  int y = 1582, m = 10, d = 15;
  char buf[9];
  for (;;) {
    long want = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) + 719164;
    std::string text = Text8(y, m, d);
    int dn = -1;
    ASSERT_EQ(zdate_abs(text.c_str(), ZDATE_FMT_YYYYMMDD, &dn), 1) << text;
    ASSERT_EQ(dn, want) << text;
    ASSERT_EQ(zdate_kal(buf, ZDATE_FMT_YYYYMMDD, dn), 1) << dn;
    ASSERT_EQ(std::string(buf, 8), text) << dn;
    checked++;
    // The date advances with Gregorian month lengths, and the loop stops once the year passes
    // 9999.
    if (++d > GregorianMonthDays(y, m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        if (++y > 9999) break;
      }
    }
  }
  // There are 3074324 days from 1582-10-15 to 9999-12-31, so the last day number is
  // 577737+3074324-1 = 3652060.
  EXPECT_EQ(checked, 3074324);
  EXPECT_EQ(zdate_kal(buf, ZDATE_FMT_YYYYMMDD, Abs68("99991231") + 1), 0);
}

// Every Julian day from 0001-01-01 to the reform, counted day by day.
TEST(ZdateDays, JulianMatchesADayCountEveryDay) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dn = 0;
  char buf[9];
  for (int y = 1; y <= 1582; y++) {
    for (int m = 1; m <= 12; m++) {
      // The Julian calendar makes every fourth year a leap year, with no century exception.
      int len = m == 2 && y % 4 == 0 ? 29 : days[m - 1];
      for (int d = 1; d <= len; d++) {
        // The loop stops after 1582-10-04, the last Julian day.
        if (y == 1582 && (m > 10 || (m == 10 && d > 4))) goto done;
        std::string text = Text8(y, m, d);
        ASSERT_EQ(Abs68(text), dn) << text;
        // Day 0 is left out of the reverse check because it is written as the empty date, zeros.
        if (dn > 0) {
          ASSERT_EQ(zdate_kal(buf, ZDATE_FMT_YYYYMMDD, dn), 1) << dn;
          ASSERT_EQ(std::string(buf, 8), text) << dn;
        }
        dn++;
      }
    }
  }
done:
  EXPECT_EQ(dn - 1, 577736);
}

TEST(ZdateEaster, KnownDatesAndTheAnonymousComputusForEveryYear) {
  struct {
    int y, m, d;
  } known[] = {{2024, 3, 31}, {2025, 4, 20}, {2000, 4, 23}, {1818, 3, 22}, {2285, 3, 22}, {2038, 4, 25}};
  for (const auto &c : known) {
    int m = 0, d = 0;
    EXPECT_EQ(zdate_easter(c.y, &m, &d), 1);
    EXPECT_EQ(m * 100 + d, c.m * 100 + c.d) << c.y;
  }
  for (int y = 1583; y <= 9999; y++) {
    int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
    int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
    int mm = (a + 11 * h + 22 * l) / 451;
    // For 2024 the steps give a=10, h=4, l=5 and mm=0, so (4+5+114) = 123 yields month 123/31 = 3
    // and day 123%31+1 = 31.
    int month = (h + l - 7 * mm + 114) / 31, day = (h + l - 7 * mm + 114) % 31 + 1;
    int gm = 0, gd = 0;
    zdate_easter(y, &gm, &gd);
    ASSERT_EQ(gm * 100 + gd, month * 100 + day) << y;
    int doy = -1;
    // The day of year is Easter's day plus 59 (January and February) or 90 (through March), plus
    // one in leap years: 2024 gives 59+31+1 = 91.
    int want = (month == 3 ? 59 : 90) + day + (GregorianLeap(y) ? 1 : 0);
    ASSERT_EQ(zdate_ost(y, &doy), want) << y;
    ASSERT_EQ(doy, want);
  }
  int doy = -1;
  EXPECT_EQ(zdate_ost(2024, &doy), 91);
  // Years before 1583 return 0 and write 0, and a null output is accepted.
  EXPECT_EQ(zdate_ost(1582, &doy), 0);
  EXPECT_EQ(doy, 0);
  EXPECT_EQ(zdate_ost(1000, nullptr), 0);
}

// Islamic months alternate 30 and 29 days; the last has 30 in the 11 leap
// years of each 30-year cycle.
TEST(ZdateIslamic, EveryDayOfYearsMinus640To9666MatchesTheCycleCount) {
  // A year is a leap year when (14+11y) mod 30 is below 11. Adding 30 again keeps negative years
  // in 0..29; for example, year 2 gives 36 mod 30 = 6, a leap year.
  auto leap = [](int y) { return (((14 + 11 * y) % 30) + 30) % 30 < 11; };
  int dn = 0;
  ASSERT_EQ(zdate_islamicDateToAbsDay(&dn, 1, 1, 1), 227016);
  // Day number of 1 Muharram -640, counted back from the epoch.
  int start = 227016;
  // Subtracting the lengths of years 0 down to -640 gives the day number of 1 Muharram -640.
  for (int y = 0; y >= -640; y--) start -= 354 + (leap(y) ? 1 : 0);
  char text[9];
  int n = start;
  for (int y = -640; y <= 9666; y++) {
    for (int m = 1; m <= 12; m++) {
      // Odd months have 30 days and even months 29, except that month 12 has 30 in a leap year.
      int len = m % 2 == 1 || (m == 12 && leap(y)) ? 30 : 29;
      for (int d = 1; d <= len; d++, n++) {
        int back = 0;
        ASSERT_EQ(zdate_islamicDateToAbsDay(&back, d, m, y), n) << y << "-" << m << "-" << d;
        int dd, mm, yy;
        zdate_absDayToIslamicDate(&dd, &mm, &yy, n);
        ASSERT_EQ(yy * 10000 + mm * 100 + dd, y * 10000 + m * 100 + d) << n;
        std::string want = Signed8(y, m, d);
        ASSERT_EQ(zdate_kal_islamic(text, n), 1) << n;
        ASSERT_EQ(std::string(text, 8), want) << n;
        ASSERT_EQ(zdate_ver_islamic(want.c_str()), 1) << want;
        ASSERT_EQ(zdate_abs_islamic(want.c_str(), &back), 1);
        ASSERT_EQ(back, n) << want;
      }
    }
  }
  // n has moved one day past the last day of 9666, so both ends of the supported range are
  // checked.
  EXPECT_EQ(zdate_kal_islamic(text, start - 1), 0);
  EXPECT_EQ(zdate_kal_islamic(text, n), 0);
  ASSERT_EQ(zdate_kal_islamic(text, 730121), 1);
  EXPECT_EQ(std::string(text, 8), "14200924");
  struct {
    const char *text;
    int valid;
  } ver[] = {{"14200924", 1}, {"14200230", 1}, {"-6400101", 1}, {"-6410101", 0}, {"96661230", 1},
             {"96670101", 0}, {"14201301", 0}, {"14200031", 0}, {"14200100", 0}, {"1420-924", 0},
             {"+4200924", 0}, {"-64a0101", 0}};
  // Only '-' is accepted as a sign, and only in the first position. Years outside -640..9666 fail.
  for (const auto &c : ver) EXPECT_EQ(zdate_ver_islamic(c.text), c.valid) << c.text;
}

// Persian years counted from the day number of 1 Farvardin (transcribed with
// truncating division): every year has 365 or 366 days, from year 1 on the
// leap years are those of the 2820-year cycle rule, and there is no year 0.
TEST(ZdatePersian, EveryDayOfYearsMinus622To9378MatchesTheCycleCount) {
  auto first_day = [](long y) {
    // Years at or below 0 are shifted by one because there is no year 0. The cycle offset is then
    // reduced modulo 2820.
    long c = y - 474 + (y <= 0 ? 1 : 0), r = c % 2820;
    return 1 + (682 * r + 323158) / 2816 + 365 * r + 1029983 * (c / 2820) + 399541;
  };
  auto cycle_leap = [](int y) { return ((((y - 474) % 2820) + 512) * 682) % 2816 < 682; };
  auto leap = [&first_day](int y) {
    // A year's length is the gap to the next year's first day, and year -1 is followed directly by
    // year 1.
    long len = first_day(y == -1 ? 1 : y + 1) - first_day(y);
    EXPECT_TRUE(len == 365 || len == 366) << y;
    return len == 366;
  };
  int dn = 0;
  ASSERT_EQ(zdate_farsiDateToAbsDay(&dn, 1, 1, 1), 226897);
  ASSERT_EQ(dn, 226897);
  int start = static_cast<int>(first_day(-622));
  char text[9];
  int n = start;
  for (int y = -622; y <= 9378; y++) {
    if (y == 0) continue;
    ASSERT_EQ(zdate_farsi_leap(y), leap(y) ? 1 : 0) << y;
    // For positive years, the lengths derived from first days must agree with the 2820-year rule.
    if (y > 0) { ASSERT_EQ(leap(y), cycle_leap(y)) << y; }
    // The 30th of month 12 exists only in leap years.
    ASSERT_EQ(zdate_ver_farsi(Signed8(y, 12, 30).c_str()), leap(y) ? 1 : 0) << y;
    for (int m = 1; m <= 12; m++) {
      // Months 1 to 6 have 31 days and months 7 to 11 have 30. Month 12 has 29 days, or 30 in a
      // leap year.
      int len = m <= 6 ? 31 : m <= 11 ? 30 : (leap(y) ? 30 : 29);
      for (int d = 1; d <= len; d++, n++) {
        int back = 0;
        ASSERT_EQ(zdate_farsiDateToAbsDay(&back, d, m, y), n) << y << "-" << m << "-" << d;
        int dd, mm, yy;
        zdate_absDayToFarsiDate(&dd, &mm, &yy, n);
        ASSERT_EQ(yy * 10000 + mm * 100 + dd, y * 10000 + m * 100 + d) << n;
        std::string want = Signed8(y, m, d);
        ASSERT_EQ(zdate_kal_farsi(text, n), 1) << n;
        ASSERT_EQ(std::string(text, 8), want) << n;
        ASSERT_EQ(zdate_ver_farsi(want.c_str()), 1) << want;
        ASSERT_EQ(zdate_abs_farsi(want.c_str(), &back), 1);
        ASSERT_EQ(back, n) << want;
      }
    }
  }
  EXPECT_EQ(zdate_kal_farsi(text, start - 1), 0);
  EXPECT_EQ(zdate_kal_farsi(text, n), 0);
  ASSERT_EQ(zdate_kal_farsi(text, 730121), 1);
  EXPECT_EQ(std::string(text, 8), "13781011");
  struct {
    const char *text;
    int valid;
  } ver[] = {{"13751230", 1}, {"13761230", 0}, {"13761229", 1}, {"13760631", 1}, {"13760731", 0},
             {"-6220101", 1}, {"-6230101", 0}, {"93781229", 1}, {"93790101", 0}, {"13761301", 0},
             {"13760100", 0}, {"1376-101", 0}, {"00000615", 0}, {"-0001230", 0}};
  // Year 0 and a 30th of month 12 in year -1 are both rejected.
  for (const auto &c : ver) EXPECT_EQ(zdate_ver_farsi(c.text), c.valid) << c.text;
}

TEST(ZdateTimes, TimeTextsAndSecondCounts) {
  // The result is hh*3600+mm*60+ss with no range check, and any non-digit gives 0.
  EXPECT_EQ(zdate_time2seconds("235959"), 86399);
  EXPECT_EQ(zdate_time2seconds("000000"), 0);
  EXPECT_EQ(zdate_time2seconds("99x999"), 0);
  EXPECT_EQ(zdate_time2seconds("996000"), 99 * 3600 + 60 * 60); // no range check
  struct {
    long seconds;
    const char *text;
  } s2t[] = {{0, "000000"}, {86399, "235959"}, {86400, "000000"}, {-1, "235959"}, {-86400, "000000"},
             {3723, "010203"}, {-86401, "235959"}, {86400L * 1000 + 61, "000101"}};
  // Seconds are wrapped into one day, so negative values count back from midnight: -1 gives 235959
  // and 86400000+61 gives 000101.
  for (const auto &c : s2t) EXPECT_STREQ(zdate_seconds2time(c.seconds), c.text) << c.seconds;

  struct {
    const char *text;
    int valid;
    int seconds;
  } tv[] = {{"235959", 1, 86399}, {"000000", 1, 0},   {"240000", 0, -1}, {"236000", 0, -1},
            {"235960", 0, -1},    {"12 000", 0, -1},  {"120000", 1, 43200}};
  for (const auto &c : tv) {
    int s = -1;
    // A valid time needs hours below 24 and minutes and seconds below 60. On failure the output
    // keeps -1.
    EXPECT_EQ(zdate_isTimeValid(c.text, &s), c.valid) << c.text;
    EXPECT_EQ(s, c.seconds) << c.text;
  }
  EXPECT_EQ(zdate_isTimeValid("120000", nullptr), 1);

  EXPECT_EQ(zdate_datetime_check("20240229", "235959"), 1);
  EXPECT_EQ(zdate_datetime_check("20230229", "235959"), 0);
  EXPECT_EQ(zdate_datetime_check("20240229", "240000"), 0);
  // A null date or null time is not checked, and only the other part is validated.
  EXPECT_EQ(zdate_datetime_check(nullptr, "000000"), 1);
  EXPECT_EQ(zdate_datetime_check("20240101", nullptr), 1);
  EXPECT_EQ(zdate_datetime_check("2024010x", nullptr), 0);

  // The year counts from 1900 and the month from 0. Weekday and day of year are left at 0 rather
  // than computed from the date, and isdst is -1.
  struct tm *tm = zdate_stamp2tm("20240315123456");
  EXPECT_EQ(tm->tm_year, 124);
  EXPECT_EQ(tm->tm_mon, 2);
  EXPECT_EQ(tm->tm_mday, 15);
  EXPECT_EQ(tm->tm_hour * 10000 + tm->tm_min * 100 + tm->tm_sec, 123456);
  EXPECT_EQ(tm->tm_wday, 0);
  EXPECT_EQ(tm->tm_yday, 0);
  EXPECT_EQ(tm->tm_isdst, -1);
}

TEST(ZdateFuzzChecks, SeedTextsHoldTheReaderRules) {
  const char *seeds[] = {"20000101", "15821004", "-6400101", "13751230", "14200230", "235959", "20241027023000",
                         "",         "1",        "0000000",  "00000000", "99999999", "--------"};
  for (const char *s : seeds) {
    // The fuzz entry returns an empty string when a text breaks none of the reader rules, and the
    // seeds include empty, short and malformed texts.
    EXPECT_EQ(zdatetest::ZdateFuzzOne(reinterpret_cast<const uint8_t *>(s), strlen(s)), "") << s;
  }
}

} // namespace
