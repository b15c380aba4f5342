// Date arithmetic: date texts and day numbers (Julian calendar up to
// 1582-10-04, Gregorian from 1582-10-15), the arithmetic Islamic and Persian
// calendars, Easter, time texts and time stamps of the current time.
//
// A day number is the Julian Day Number minus 1721424 (0 is 0001-01-01 and
// stands for the empty date). Date texts are digits without a terminator:
// format ZDATE_FMT_YYYYMMDD (8), ZDATE_FMT_DDMMYY and ZDATE_FMT_YYMMDD (6; a
// two-digit year up to 50 is 20YY, above 50 19YY). Local times are continuous
// local time, so local stamps never run backwards across a daylight-saving
// switch.
#pragma once

#include <stdint.h>
#include <time.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

#define ZDATE_FMT_DDMMYY 1
#define ZDATE_FMT_YYMMDD 2
#define ZDATE_FMT_YYYYMMDD 68

#define ZDATE_STAMP_LEN 14
#define ZDATE_PACKED_L_LEN 11
#define ZDATE_PACKED_S_LEN 8

// Filled by zdate_info.
typedef struct ZDATE_INFO {
  char stamp[ZDATE_STAMP_LEN]; // YYYYMMDDhhmmss, local time
  int32_t utc_offset;          // local standard time minus UTC in seconds, east positive
  int weekday;                 // 0 = Sunday
  int yday;                    // 0 = 1 January
  int daylight;                // 1 in daylight-saving time, else 0
  int64_t seconds;             // time value, seconds since 1970
} ZDATE_INFO;

// Texts and numbers (no digit checks).
int zdate_s_to_w(const char *text, int format, int *day, int *month, int *year);
int zdate_w_to_s(char *text, int format, int day, int month, int year);
void zdate_s_to_t(const char *text, int *hour, int *minute, int *second);
void zdate_t_to_s(char *text, int hour, int minute, int second);
// Per-thread result, overwritten by the thread's next call.
struct tm *zdate_stamp2tm(const char *stamp);

// Checks: 1 or 0.
int zdate_ziffern(const char *text, int length);
int zdate_schalt(int year);
int zdate_real(int day, int month, int year);
int zdate_ver(const char *text, int format);
int zdate_isTimeValid(const char *text, int *seconds);
int zdate_datetime_check(const char *date, const char *time);
int zdate_isDateValid(const char *text, int flags, int *day_number);

// Day numbers.
KUV_API int zdate_abs(const char *text, int format, int *day_number);
int zdate_kal(char *text, int format, int day_number);
int zdate_add(const char *text, int format, char *result, int result_format, int n);
int zdate_sub(const char *text, int format, char *result, int result_format, int n);
int zdate_dif(const char *text1, int format1, const char *text2, int format2, int *difference);
int zdate_tpm(int year, int month, int *days);
int zdate_easter(int year, int *month, int *day);
int zdate_ost(int year, int *day_of_year);

// Islamic calendar (arithmetic, 30-year cycle); signed texts YYYYMMDD or -YYYMMDD.
int zdate_islamicDateToAbsDay(int *day_number, int day, int month, int year);
void zdate_absDayToIslamicDate(int *day, int *month, int *year, int day_number);
int zdate_ver_islamic(const char *text);
int zdate_kal_islamic(char *text, int day_number);
int zdate_abs_islamic(const char *text, int *day_number);

// Persian calendar (arithmetic, 2820-year cycle).
int zdate_farsiDateToAbsDay(int *day_number, int day, int month, int year);
void zdate_absDayToFarsiDate(int *day, int *month, int *year, int day_number);
int zdate_farsi_leap(int year);
int zdate_ver_farsi(const char *text);
int zdate_kal_farsi(char *text, int day_number);
int zdate_abs_farsi(const char *text, int *day_number);

// Current time.
time_t zdate_gettime(void);
int zdate_date(char *text, int format);
int zdate_time(char *text);
int zdate_ctime(char *stamp, time_t seconds, int utc);
KUV_API int zdate_stamp(char *stamp);
int zdate_stamp_no_rabax(char *stamp);
int zdate_time2seconds(const char *text);
// Per-thread 7-byte result (hhmmss and a terminator).
char *zdate_seconds2time(long seconds);
int zdate_info(const char *stamp, ZDATE_INFO *info);
int zdate_GetUtcTstmpL(unsigned char *packed);
int zdate_GetUtcTstmpS(unsigned char *packed);

KUV_END_C
