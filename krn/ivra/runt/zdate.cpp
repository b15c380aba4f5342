// Date arithmetic. Integer divisions and remainders truncate toward zero as in
// C; the calendar formulas take floor and ceil on floating-point values where
// the cycles need them. Intermediate values are 64-bit so that any day number
// a caller passes converts without overflow.
#include "krn/ivra/runt/zdate.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "krn/uxport/contloct.h"

namespace {

// February is listed as 28; zdate_schalt adds the leap day where needed.
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Subtracted by DayNumberOf and added back by DateOf, so both conversions agree on day 0, which is
// 0001-01-01.
constexpr int64_t kJdnOffset = 1721424;
constexpr int kIslamicBefore = 227015; // the day before 1 Muharram 1
constexpr int kFarsiBase = 399541;

// No check is made that the characters are digits; validators run zdate_ziffern before parsing.
int Digit(char c) { return c - '0'; }
int Two(const char *p) { return Digit(p[0]) * 10 + Digit(p[1]); }
int Four(const char *p) { return Two(p) * 100 + Two(p + 2); }

// Keeps the last two digits and drops the sign, for example 2024 becomes "24" and -7 becomes "07".
// No terminator is written.
void PutTwo(char *p, int v) {
  v %= 100;
  if (v < 0) v = -v;
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void PutFour(char *p, int v) {
  v %= 10000;
  if (v < 0) v = -v;
  PutTwo(p, v / 100);
  PutTwo(p + 2, v % 100);
}

// A length of 0 doubles as "format not supported" for the callers.
int FormatLength(int format) {
  switch (format) {
  case ZDATE_FMT_YYYYMMDD:
    return 8;
  case ZDATE_FMT_DDMMYY:
  case ZDATE_FMT_YYMMDD:
    return 6;
  default:
    return 0;
  }
}

// The ten days dropped by the calendar reform.
bool InReformGap(int day, int month, int year) { return year == 1582 && month == 10 && day >= 5 && day <= 14; }

// January and February are counted as months 13 and 14 of the year before, so a leap day falls at
// the end of the counted year. For example, 0001-01-01 gives 0 and 2000-03-01 gives 730181.
int64_t DayNumberOf(int day, int month, int year) {
  int64_t y = year;
  int64_t m = month;
  if (month <= 2) {
    y -= 1;
    m += 13;
  } else {
    m += 1;
  }
  int64_t j = static_cast<int64_t>(floor(365.25 * static_cast<double>(y))) +
              static_cast<int64_t>(floor(30.6001 * static_cast<double>(m))) + day + 1720995;
  // 372*1582 + 31*10 + 15 equals the threshold, so dates from 1582-10-15 on take the century
  // correction below, while earlier dates stay Julian.
  if (372 * static_cast<int64_t>(year) + 31 * month + day < 588829) return j - kJdnOffset;
  int64_t a = static_cast<int64_t>(0.01 * static_cast<double>(y));
  return j + 2 - a + static_cast<int64_t>(0.25 * static_cast<double>(a)) - kJdnOffset;
}

// n > 0.
void DateOf(int64_t n, int *day, int *month, int *year) {
  int64_t j = n + kJdnOffset;
  // Beyond this point the Gregorian correction a is added back before the common Julian steps.
  // Traced for 730181: a = 16, j = 2451618, k = 6716, d = 123 and e = 4, which gives 2000-03-01.
  if (j > 2299160) {
    int64_t a = static_cast<int64_t>((static_cast<double>(n) - 145792 - 0.25) / 36524.25);
    j = n + a + 1721425 - static_cast<int64_t>(0.25 * static_cast<double>(a));
  }
  int64_t b = j + 1524;
  int64_t k = static_cast<int64_t>((static_cast<double>(j) - 2438346 - 122.1) / 365.25 + 6680);
  int64_t d = b - static_cast<int64_t>(365 * static_cast<double>(k) + 0.25 * static_cast<double>(k));
  int64_t e = static_cast<int64_t>(static_cast<double>(d) / 30.6001);
  int64_t dd = d - static_cast<int64_t>(30.6001 * static_cast<double>(e));
  // e >= 14 marks January and February, which belong to year yy rather than the counted year
  // before.
  int64_t mm = e >= 14 ? e - 13 : e - 1;
  int64_t yy = k - 4715;
  if (mm > 2) yy--;
  // There is no year 0: the year before 1 comes out as -1.
  if (yy <= 0) yy--;
  *day = static_cast<int>(dd);
  *month = static_cast<int>(mm);
  *year = static_cast<int>(yy);
}

// Signed calendar texts: YYYYMMDD, or "-" and YYYMMDD for a negative year.
bool SignedTextChars(const char *text) {
  // Checks eight characters: a sign or digit, then seven digits.
  if (!(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
  return zdate_ziffern(text + 1, 7) != 0;
}

// For example, "-1230415" gives year -123, month 4, day 15.
void ParseSigned(const char *text, int *day, int *month, int *year) {
  if (text[0] == '-') {
    *year = -(Digit(text[1]) * 100 + Two(text + 2));
  } else {
    *year = Four(text);
  }
  *month = Two(text + 4);
  *day = Two(text + 6);
}

void WriteSigned(char *text, int day, int month, int year) {
  if (year < 0) {
    text[0] = '-';
    text[1] = static_cast<char>('0' + (-year / 100) % 10);
    PutTwo(text + 2, -year % 100);
  } else {
    PutFour(text, year);
  }
  PutTwo(text + 4, month);
  PutTwo(text + 6, day);
}

// The ceiling over 29.5 days gives months of alternately 30 and 29 days (month 2 starts at 30,
// month 3 at 59). The floor term adds the leap days of the year cycle.
int64_t IslamicMonthStart(int64_t month, int64_t year) {
  return static_cast<int64_t>(ceil(29.5 * static_cast<double>(month - 1))) + 354 * year +
         static_cast<int64_t>(floor(static_cast<double>(3 + 11 * year) / 30.0)) - 354;
}

bool IslamicInLimits(int day, int month, int year) {
  return month >= 1 && month <= 12 && day >= 1 && day <= 30 && year >= -640 && year <= 9666;
}

// For years up to 0 the cycle offset is moved up by one, so year -1 sits directly before year 1.
// The remainder r is negative for negative c, since % truncates.
int64_t FarsiDayNumber(int64_t day, int64_t month, int64_t year) {
  int64_t c = year - 474;
  if (year <= 0) c++;
  int64_t r = c % 2820;
  // The first six months have 31 days, the rest 30, so month 7 starts after 186 days (30*7 - 24).
  int64_t days_before_month = month <= 6 ? 31 * (month - 1) : 30 * month - 24;
  return day + (682 * r + 323158) / 2816 + 365 * r + 1029983 * (c / 2820) + days_before_month + kFarsiBase;
}

bool FarsiValid(int day, int month, int year) {
  // There is no year 0: its text would count as year 1.
  if (year < -622 || year > 9378 || year == 0 || month < 1 || month > 12 || day < 1) return false;
  int last = month <= 6 ? 31 : month <= 11 ? 30 : (zdate_farsi_leap(year) ? 30 : 29);
  return day <= last;
}

// The buffer is one byte longer for snprintf's terminator. Only the digits are copied to stamp,
// which gets no terminator.
bool BrokenDownStamp(char *stamp, const struct tm *tm) {
  if (tm == nullptr || tm->tm_year < -1900 || tm->tm_year > 9999 - 1900) return false;
  char buf[ZDATE_STAMP_LEN + 1];
  // A field out of its range would push the others out of place.
  if (snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
               tm->tm_hour, tm->tm_min, tm->tm_sec) != ZDATE_STAMP_LEN)
    return false;
  memcpy(stamp, buf, ZDATE_STAMP_LEN);
  return true;
}

// Reads digits without checking them; zdate_info passes the result straight to mktime_cont.
void ParseStamp(const char *stamp, struct tm *tm) {
  memset(tm, 0, sizeof *tm);
  tm->tm_year = Four(stamp) - 1900;
  tm->tm_mon = Two(stamp + 4) - 1;
  tm->tm_mday = Two(stamp + 6);
  tm->tm_hour = Two(stamp + 8);
  tm->tm_min = Two(stamp + 10);
  tm->tm_sec = Two(stamp + 12);
  tm->tm_isdst = -1;
}

struct tm *LocalNow(time_t *now, struct tm *buf) {
  *now = time(nullptr);
  return localtime_cont_r(now, buf);
}

// Packs decimal digits two to a byte, high nibble first.
void PackDigits(unsigned char *out, const char *digits, size_t count) {
  for (size_t i = 0; i < count; i += 2) {
    out[i / 2] = static_cast<unsigned char>((Digit(digits[i]) << 4) | Digit(digits[i + 1]));
  }
}

// Fails when the clock cannot be read or the UTC year lies outside 0 to 9999.
bool UtcNow(struct tm *tm, long *usec) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return false;
  time_t t = tv.tv_sec;
  struct tm *g = gmtime(&t);
  if (g == nullptr) return false;
  *tm = *g;
  *usec = tv.tv_usec;
  return tm->tm_year >= -1900 && tm->tm_year <= 9999 - 1900;
}

} // namespace

// Two-digit years pivot at 50: for example, "311299" in DDMMYY gives 1999-12-31, and "010150"
// gives 2050. An unknown format returns 0 and leaves the outputs untouched.
int zdate_s_to_w(const char *text, int format, int *day, int *month, int *year) {
  int yy;
  switch (format) {
  case ZDATE_FMT_YYYYMMDD:
    *year = Four(text);
    *month = Two(text + 4);
    *day = Two(text + 6);
    return 1;
  case ZDATE_FMT_DDMMYY:
    *day = Two(text);
    *month = Two(text + 2);
    yy = Two(text + 4);
    break;
  case ZDATE_FMT_YYMMDD:
    yy = Two(text);
    *month = Two(text + 2);
    *day = Two(text + 4);
    break;
  default:
    return 0;
  }
  *year = yy <= 50 ? 2000 + yy : 1900 + yy;
  return 1;
}

// The two-digit formats keep the year modulo 100. No terminator is written.
int zdate_w_to_s(char *text, int format, int day, int month, int year) {
  switch (format) {
  case ZDATE_FMT_YYYYMMDD:
    PutFour(text, year);
    PutTwo(text + 4, month);
    PutTwo(text + 6, day);
    return 1;
  case ZDATE_FMT_DDMMYY:
    PutTwo(text, day);
    PutTwo(text + 2, month);
    PutTwo(text + 4, year);
    return 1;
  case ZDATE_FMT_YYMMDD:
    PutTwo(text, year);
    PutTwo(text + 2, month);
    PutTwo(text + 4, day);
    return 1;
  default:
    return 0;
  }
}

void zdate_s_to_t(const char *text, int *hour, int *minute, int *second) {
  *hour = Two(text);
  *minute = Two(text + 2);
  *second = Two(text + 4);
}

void zdate_t_to_s(char *text, int hour, int minute, int second) {
  PutTwo(text, hour);
  PutTwo(text + 2, minute);
  PutTwo(text + 4, second);
}

// Each call overwrites the same per-thread result, so the pointer is valid until the thread's next
// call.
struct tm *zdate_stamp2tm(const char *stamp) {
  static thread_local struct tm result;
  ParseStamp(stamp, &result);
  return &result;
}

int zdate_ziffern(const char *text, int length) {
  for (int i = 0; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return 0;
  }
  return 1;
}

// Before 1582 every fourth year is a leap year (Julian rule). After that, century years need to be
// divisible by 400, so 1500 and 2000 are leap years, but 1700 is not.
int zdate_schalt(int year) {
  if (year % 4 != 0) return 0;
  if (year >= 1582 && year % 100 == 0 && year % 400 != 0) return 0;
  return 1;
}

int zdate_real(int day, int month, int year) {
  if (month < 1 || month > 12 || year < 1 || year > 9999 || day < 1) return 0;
  int last = month == 2 ? 28 + zdate_schalt(year) : kMonthDays[month - 1];
  // The reform's missing days have no day number of their own.
  return day <= last && !InReformGap(day, month, year) ? 1 : 0;
}

int zdate_ver(const char *text, int format) {
  int len = FormatLength(format);
  int d, m, y;
  if (len == 0 || !zdate_ziffern(text, len)) return 0;
  zdate_s_to_w(text, format, &d, &m, &y);
  return zdate_real(d, m, y);
}

// Seconds since midnight, for example "013005" gives 5405.
int zdate_isTimeValid(const char *text, int *seconds) {
  int h, m, s;
  if (!zdate_ziffern(text, 6)) return 0;
  zdate_s_to_t(text, &h, &m, &s);
  if (h > 23 || m > 59 || s > 59) return 0;
  if (seconds != nullptr) *seconds = h * 3600 + m * 60 + s;
  return 1;
}

// A null argument skips that half of the check.
int zdate_datetime_check(const char *date, const char *time) {
  if (date != nullptr && !zdate_ver(date, ZDATE_FMT_YYYYMMDD)) return 0;
  if (time != nullptr && !zdate_isTimeValid(time, nullptr)) return 0;
  return 1;
}

int zdate_isDateValid(const char *text, int flags, int *day_number) {
  int d, m, y;
  if (!zdate_ziffern(text, 8)) return 0;
  zdate_s_to_w(text, ZDATE_FMT_YYYYMMDD, &d, &m, &y);
  if (InReformGap(d, m, y)) return 0;
  // With the low flag byte 0, the all-zero text is the empty date, with day number 0. "00010101"
  // is refused because it would map to that same day 0. With any flag set, "00000000" fails
  // zdate_real on month 0.
  if ((flags & 0xff) == 0) {
    if (memcmp(text, "00000000", 8) == 0) {
      if (day_number != nullptr) *day_number = 0;
      return 1;
    }
    if (memcmp(text, "00010101", 8) == 0) return 0;
  }
  if (!zdate_real(d, m, y)) return 0;
  if (day_number != nullptr) *day_number = static_cast<int>(DayNumberOf(d, m, y));
  return 1;
}

int zdate_abs(const char *text, int format, int *day_number) {
  int d, m, y;
  if (!zdate_ver(text, format)) return 0;
  zdate_s_to_w(text, format, &d, &m, &y);
  if (day_number != nullptr) *day_number = static_cast<int>(DayNumberOf(d, m, y));
  return 1;
}

// A day number of 0 or less writes zeros and returns 0. Dates past 9999 are still written, but
// zdate_real then returns 0.
int zdate_kal(char *text, int format, int day_number) {
  int len = FormatLength(format);
  if (len == 0) return 0;
  if (day_number <= 0) {
    memset(text, '0', static_cast<size_t>(len));
    return 0;
  }
  int d, m, y;
  DateOf(day_number, &d, &m, &y);
  zdate_w_to_s(text, format, d, m, y);
  return zdate_real(d, m, y);
}

// The sum is taken in 64 bits. Above INT32_MAX the call fails without writing, and below INT32_MIN
// it becomes 0, which zdate_kal turns into zeros.
int zdate_add(const char *text, int format, char *result, int result_format, int n) {
  int dn;
  if (!zdate_abs(text, format, &dn)) return 0;
  int64_t sum = static_cast<int64_t>(dn) + n;
  if (sum > INT32_MAX) return 0;
  return zdate_kal(result, result_format, sum < INT32_MIN ? 0 : static_cast<int>(sum));
}

int zdate_sub(const char *text, int format, char *result, int result_format, int n) {
  int dn;
  if (!zdate_abs(text, format, &dn)) return 0;
  int64_t diff = static_cast<int64_t>(dn) - n;
  if (diff > INT32_MAX) return 0;
  return zdate_kal(result, result_format, diff < INT32_MIN ? 0 : static_cast<int>(diff));
}

int zdate_dif(const char *text1, int format1, const char *text2, int format2, int *difference) {
  int a, b;
  if (!zdate_abs(text1, format1, &a) || !zdate_abs(text2, format2, &b)) return 0;
  if (difference != nullptr) *difference = a - b;
  return 1;
}

// October 1582 has 21 days, because the ten reform days are missing. A bad month or a year of 0 or
// less gives 0.
int zdate_tpm(int year, int month, int *days) {
  int n;
  if (month < 1 || month > 12 || year <= 0) {
    n = 0;
  } else if (month == 2) {
    n = 28 + zdate_schalt(year);
  } else if (year == 1582 && month == 10) {
    n = 21;
  } else {
    n = kMonthDays[month - 1];
  }
  if (days != nullptr) *days = n;
  return n;
}

// Gregorian Easter. For 2024: g = 11, h = 21, x = 3, z = 1, d = 2517, e = 19 and n = 25, then 31,
// which is 31 March.
int zdate_easter(int year, int *month, int *day) {
  int g = year % 19 + 1;
  int h = year / 100 + 1;
  int x = 3 * h / 4 - 12;
  int z = (8 * h + 5) / 25 - 5;
  int d = 5 * year / 4 - x - 10;
  int e = (11 * g + 20 + z - x) % 30;
  if (e < 0) e += 30;
  // Two epacts are moved by one day so that the full moon never falls too late.
  if ((e == 25 && g > 11) || e == 24) e++;
  int n = 44 - e;
  if (n <= 20) n += 30;
  n = n + 7 - (d + n) % 7;
  if (n > 31) {
    *month = 4;
    *day = n - 31;
  } else {
    *month = 3;
    *day = n;
  }
  return 1;
}

// Day of the year: March adds 59, April 90, plus one in leap years, so 2024 gives 91. Years up to
// 1582 give 0.
int zdate_ost(int year, int *day_of_year) {
  int result = 0;
  if (year > 1582) {
    int m, d;
    zdate_easter(year, &m, &d);
    result = (m == 3 ? 59 : 90) + d + zdate_schalt(year);
  }
  if (day_of_year != nullptr) *day_of_year = result;
  return result;
}

// Makes no range check; zdate_ver_islamic is the validator.
int zdate_islamicDateToAbsDay(int *day_number, int day, int month, int year) {
  int n = static_cast<int>(day + IslamicMonthStart(month, year) + kIslamicBefore);
  if (day_number != nullptr) *day_number = n;
  return n;
}

void zdate_absDayToIslamicDate(int *day, int *month, int *year, int day_number) {
  int64_t n = day_number;
  int64_t y = static_cast<int64_t>(floor(static_cast<double>(30 * n - 6799834) / 10631.0));
  double before = static_cast<double>(n - static_cast<int64_t>(floor(static_cast<double>(3 + 11 * y) / 30.0)) -
                                      354 * y - 226691);
  int64_t m = static_cast<int64_t>(ceil(before / 29.5)) + 1;
  // Capping at 12 keeps the year's last days in month 12. The day is then measured from that
  // month's start.
  if (m > 12) m = 12;
  *year = static_cast<int>(y);
  *month = static_cast<int>(m);
  *day = static_cast<int>(n - IslamicMonthStart(m, y) - kIslamicBefore);
}

int zdate_ver_islamic(const char *text) {
  int d, m, y;
  if (!SignedTextChars(text)) return 0;
  ParseSigned(text, &d, &m, &y);
  return IslamicInLimits(d, m, y) ? 1 : 0;
}

int zdate_kal_islamic(char *text, int day_number) {
  int d, m, y;
  zdate_absDayToIslamicDate(&d, &m, &y, day_number);
  if (!IslamicInLimits(d, m, y)) return 0;
  WriteSigned(text, d, m, y);
  return 1;
}

// Parses without validation and always returns 1; callers check with zdate_ver_islamic first.
int zdate_abs_islamic(const char *text, int *day_number) {
  int d, m, y;
  ParseSigned(text, &d, &m, &y);
  zdate_islamicDateToAbsDay(day_number, d, m, y);
  return 1;
}

int zdate_farsiDateToAbsDay(int *day_number, int day, int month, int year) {
  int n = static_cast<int>(FarsiDayNumber(day, month, year));
  if (day_number != nullptr) *day_number = n;
  return n;
}

// Estimates the year from the position inside the 2820-year cycle. It then steps back until the
// year starts on or before n, skipping year 0. For example, k = 186 gives month 7, day 1.
void zdate_absDayToFarsiDate(int *day, int *month, int *year, int day_number) {
  int64_t n = day_number;
  int64_t t = n - FarsiDayNumber(1, 1, 475);
  int64_t b = t % 1029983;
  // The last day of a cycle would otherwise be estimated into the next cycle.
  int64_t cycle_year = b == 1029982 ? 2820 : static_cast<int64_t>((2816.0 * static_cast<double>(b) + 1031337) / 1028522);
  int64_t estimate = cycle_year + 2820 * (t / 1029983) + 475;
  int64_t y = estimate - 1;
  if (y <= 0) y = estimate - 2;
  while (n < FarsiDayNumber(1, 1, y)) {
    y--;
    if (y == 0) y = -1;
  }
  int64_t k = n - FarsiDayNumber(1, 1, y);
  int64_t m, d;
  if (k > 185) {
    m = (k - 186) / 30 + 7;
    d = (k - 186) % 30 + 1;
  } else {
    m = k / 31 + 1;
    d = k % 31 + 1;
  }
  *day = static_cast<int>(d);
  *month = static_cast<int>(m);
  *year = static_cast<int>(y);
}

// Taken from the day numbers themselves: the cycle rule
// ((((year - 474) % 2820) + 512) * 682) % 2816 < 682 gives the same years from
// year 1 on, but with truncating remainders it would call every year before
// -38 a leap year, accepting a 30 Esfand that has no day number of its own.
int zdate_farsi_leap(int year) {
  // The year after -1 is 1, since there is no year 0.
  int64_t next = year == -1 ? 1 : static_cast<int64_t>(year) + 1;
  return FarsiDayNumber(1, 1, next) - FarsiDayNumber(1, 1, year) == 366 ? 1 : 0;
}

int zdate_ver_farsi(const char *text) {
  int d, m, y;
  if (!SignedTextChars(text)) return 0;
  ParseSigned(text, &d, &m, &y);
  return FarsiValid(d, m, y) ? 1 : 0;
}

int zdate_kal_farsi(char *text, int day_number) {
  int d, m, y;
  zdate_absDayToFarsiDate(&d, &m, &y, day_number);
  if (!FarsiValid(d, m, y)) return 0;
  WriteSigned(text, d, m, y);
  return 1;
}

// No validation is done, and the call always returns 1; zdate_ver_farsi is the check.
int zdate_abs_farsi(const char *text, int *day_number) {
  int d, m, y;
  ParseSigned(text, &d, &m, &y);
  zdate_farsiDateToAbsDay(day_number, d, m, y);
  return 1;
}

time_t zdate_gettime(void) { return time(nullptr); }

// Returns 0 when the local time is unavailable or the format is unknown.
int zdate_date(char *text, int format) {
  time_t now;
  struct tm buf;
  struct tm *tm = LocalNow(&now, &buf);
  if (tm == nullptr || FormatLength(format) == 0) return 0;
  return zdate_w_to_s(text, format, tm->tm_mday, tm->tm_mon + 1, tm->tm_year + 1900);
}

int zdate_time(char *text) {
  time_t now;
  struct tm buf;
  struct tm *tm = LocalNow(&now, &buf);
  if (tm == nullptr) return 0;
  zdate_t_to_s(text, tm->tm_hour, tm->tm_min, tm->tm_sec);
  return 1;
}

int zdate_ctime(char *stamp, time_t seconds, int utc) {
  // Far outside the four-digit years no stamp can come out; such times are
  // not handed to the conversions at all (the local one adds zone offsets).
  constexpr time_t kFirst = -62167219200 - 2 * 86400; // 0000-01-01 UTC, less two days
  constexpr time_t kLast = 253402300800 + 2 * 86400;  // 10000-01-01 UTC, plus two days
  struct tm buf;
  struct tm *tm = nullptr;
  if (seconds >= kFirst && seconds <= kLast) tm = utc ? gmtime(&seconds) : localtime_cont_r(&seconds, &buf);
  // On any failure the stamp is filled with '0' and 0 is returned.
  if (!BrokenDownStamp(stamp, tm)) {
    memset(stamp, '0', ZDATE_STAMP_LEN);
    return 0;
  }
  return 1;
}

int zdate_stamp(char *stamp) { return zdate_ctime(stamp, time(nullptr), 0); }

int zdate_stamp_no_rabax(char *stamp) { return zdate_ctime(stamp, time(nullptr), 0); }

// Invalid text gives 0, the same value as midnight.
int zdate_time2seconds(const char *text) {
  int h, m, s;
  if (!zdate_ziffern(text, 6)) return 0;
  zdate_s_to_t(text, &h, &m, &s);
  return h * 3600 + m * 60 + s;
}

// Takes the value modulo one day, so -1 gives "235959". The text lives in a per-thread buffer that
// the next call overwrites.
char *zdate_seconds2time(long seconds) {
  static thread_local char result[7];
  long r = seconds % 86400;
  if (r < 0) r += 86400;
  snprintf(result, sizeof result, "%02d%02d%02ld", static_cast<int>(r / 3600), static_cast<int>(r / 60 % 60),
           r % 60);
  return result;
}

// A given stamp is read as local time. Without one, the current time is used and its stamp is
// written into info.
int zdate_info(const char *stamp, ZDATE_INFO *info) {
  time_t t;
  if (stamp != nullptr) {
    struct tm tm;
    ParseStamp(stamp, &tm);
    t = mktime_cont(&tm);
    if (t == static_cast<time_t>(-1)) return 0;
    memcpy(info->stamp, stamp, ZDATE_STAMP_LEN);
  } else {
    t = time(nullptr);
    zdate_ctime(info->stamp, t, 0);
  }
  tzset();
  // timezone counts seconds west of UTC, so the sign is flipped. Daylight saving is not part of
  // this offset; it is reported in daylight.
  info->utc_offset = static_cast<int32_t>(-timezone);
  struct tm buf;
  struct tm *tm = localtime_cont_r(&t, &buf);
  info->weekday = tm != nullptr ? tm->tm_wday : 0;
  info->yday = tm != nullptr ? tm->tm_yday : 0;
  info->daylight = tm != nullptr && tm->tm_isdst > 0 ? 1 : 0;
  info->seconds = t;
  return 1;
}

// The stamp digits are followed by six microsecond digits and a zero. Twenty digits fill ten
// bytes, and the last digit goes into the high nibble of the eleventh byte next to a fixed low
// nibble.
int zdate_GetUtcTstmpL(unsigned char *packed) {
  struct tm tm;
  long usec;
  if (!UtcNow(&tm, &usec) || usec < 0 || usec > 999999) return 0;
  char digits[23];
  char stamp[ZDATE_STAMP_LEN];
  BrokenDownStamp(stamp, &tm);
  memcpy(digits, stamp, ZDATE_STAMP_LEN);
  snprintf(digits + ZDATE_STAMP_LEN, sizeof digits - ZDATE_STAMP_LEN, "%06ld0", usec);
  PackDigits(packed, digits, 20);
  packed[10] = static_cast<unsigned char>((Digit(digits[20]) << 4) | 0x0C);
  return 1;
}

// A zero is put in front of the stamp so its digits pair up. The stamp's final digit then goes
// into the last byte's high nibble.
int zdate_GetUtcTstmpS(unsigned char *packed) {
  struct tm tm;
  long usec;
  if (!UtcNow(&tm, &usec)) return 0;
  char digits[ZDATE_STAMP_LEN + 1];
  digits[0] = '0';
  BrokenDownStamp(digits + 1, &tm);
  PackDigits(packed, digits, ZDATE_STAMP_LEN);
  packed[7] = static_cast<unsigned char>((Digit(digits[14]) << 4) | 0x0C);
  return 1;
}
