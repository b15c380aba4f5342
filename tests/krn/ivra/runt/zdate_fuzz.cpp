/*
 * Runs one fuzz input, copied into a buffer of exactly its size, through each date and time reader
 * of the date module. It checks that two readers of the same text agree, and that any text they
 * accept turns back into the same text or day number. Each block runs only when the input holds
 * the fixed length it reads: 8 or 6 bytes for dates, 6 for times and 14 for stamps. Refused texts
 * still go through the converters, with the result ignored. The first broken rule ends the run
 * with its message, and "" means every check held.
 */
#include "tests/krn/ivra/runt/zdate_fuzz.h"

#include <string.h>

#include <vector>

#include "krn/ivra/runt/zdate.h"

namespace zdatetest {

std::string ZdateFuzzOne(const uint8_t *data, size_t size) {
  // Exactly the caller's bytes: a reader that looks past its fixed length shows.
  std::vector<char> buf(data, data + size);
  const char *text = buf.data();
  char out[16];
  int dn = -1;

  const int formats[] = {ZDATE_FMT_YYYYMMDD, ZDATE_FMT_DDMMYY, ZDATE_FMT_YYMMDD};
  for (int f : formats) {
    // Only YYYYMMDD is eight characters long; with a six-byte input that format is skipped while
    // the two six-character forms still run.
    size_t len = f == ZDATE_FMT_YYYYMMDD ? 8 : 6;
    if (size < len) continue;
    int ok = zdate_abs(text, f, &dn);
    if (ok != zdate_ver(text, f)) return "zdate_abs and zdate_ver disagree";
    // Only positive day numbers are turned back, and the text made from one must equal the first
    // len input bytes.
    if (ok && dn > 0) {
      if (!zdate_kal(out, f, dn)) return "a valid date's day number gives no date";
      if (memcmp(out, text, len) != 0) return "date text does not come back from its day number";
    }
  }
  if (size >= 8) {
    for (int flags : {0, 1}) {
      if (zdate_isDateValid(text, flags, &dn) && dn > 0) {
        if (!zdate_kal(out, ZDATE_FMT_YYYYMMDD, dn) || memcmp(out, text, 8) != 0)
          return "zdate_isDateValid day number does not give the text back";
      }
    }
    if (zdate_ver_islamic(text)) {
      zdate_abs_islamic(text, &dn);
      // Day 30 passes the check in every month; in a 29-day month it is the
      // next month's first day, which after 9666-12 is out of range.
      int again = 0;
      if (!zdate_kal_islamic(out, dn)) {
        if (memcmp(text + 6, "30", 2) != 0) return "a checked Islamic date gives no text back";
      } else if (!zdate_ver_islamic(out) || !zdate_abs_islamic(out, &again) || again != dn) {
        return "Islamic date does not come back from its day number";
      }
    } else {
      zdate_abs_islamic(text, &dn);
    }
    if (zdate_ver_farsi(text)) {
      zdate_abs_farsi(text, &dn);
      if (!zdate_kal_farsi(out, dn) || memcmp(out, text, 8) != 0)
        return "Persian date does not come back from its day number";
    } else {
      zdate_abs_farsi(text, &dn);
    }
  }
  if (size >= 6) {
    int seconds = -1;
    if (zdate_isTimeValid(text, &seconds)) {
      if (seconds != zdate_time2seconds(text)) return "time check and time2seconds disagree";
      if (memcmp(zdate_seconds2time(seconds), text, 6) != 0) return "time text does not come back";
    } else {
      zdate_time2seconds(text);
    }
  }
  if (size >= 14) {
    // The stamp is broken down before the check, so unchecked text reaches zdate_stamp2tm too, but
    // the result is read only for a checked stamp.
    struct tm *tm = zdate_stamp2tm(text);
    if (zdate_datetime_check(text, text + 8)) {
      // The ranges are those of struct tm: months count from 0 to 11 and days from 1.
      if (tm->tm_mday < 1 || tm->tm_mday > 31 || tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_hour > 23)
        return "a checked stamp breaks down out of range";
      ZDATE_INFO info;
      if (zdate_info(text, &info) && memcmp(info.stamp, text, ZDATE_STAMP_LEN) != 0)
        return "zdate_info does not keep the stamp";
    }
  }
  return "";
}

} // namespace zdatetest
