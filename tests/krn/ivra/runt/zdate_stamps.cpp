// Time stamps of the date module in a zone with daylight-saving time: the
// zone is process-wide, so these checks have a program of their own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "krn/ivra/runt/zdate.h"
#include "tests/support/exports.h"
#include "tests/support/timezone.h"

namespace {

// Before the first conversion builds the continuous local time's zone map.
const bool zone_set = kuvtest::SetTimeZone("Europe/Berlin");

using kuvtest::Utc;

// Formats t as a 14-character stamp, in UTC when utc is nonzero and in local zone time otherwise.
// The buffer has no room for a terminator, so the string is built with an explicit length, and
// zdate_ctime's result goes to rc when one is asked for.
std::string Stamp(time_t t, int utc, int *rc = nullptr) {
  char buf[ZDATE_STAMP_LEN];
  int r = zdate_ctime(buf, t, utc);
  if (rc != nullptr) *rc = r;
  return std::string(buf, ZDATE_STAMP_LEN);
}

// Writes each half-byte as a character counted from '0', high half first, so 0x20 0x24 gives
// "2024". Halves above 9 land past '9' (0x0C gives '<'), which AllDigits then rejects.
std::string Unpack(const unsigned char *p, size_t bytes) {
  std::string s;
  for (size_t i = 0; i < bytes; i++) {
    s += static_cast<char>('0' + (p[i] >> 4));
    s += static_cast<char>('0' + (p[i] & 0x0F));
  }
  return s;
}

bool AllDigits(const std::string &s) { return s.find_first_not_of("0123456789") == std::string::npos; }

TEST(ZdateStamps, UtcAndContinuousLocalStamps) {
  if (!kuvtest::HaveZone("Europe/Berlin")) GTEST_SKIP() << "no Europe/Berlin zone";
  int rc = -1;
  EXPECT_EQ(Stamp(0, 1, &rc), "19700101000000");
  EXPECT_EQ(rc, 1);
  // Berlin is one hour ahead of UTC in winter, so midnight UTC on 1 January 1990 is 01:00 local.
  // In July 2024 summer time makes it two hours, 10:00 UTC becoming 12:00.
  EXPECT_EQ(Stamp(Utc(1990, 1, 1, 0, 0, 0), 0, &rc), "19900101010000");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(Stamp(Utc(2024, 7, 15, 10, 0, 0), 0), "20240715120000");
  EXPECT_EQ(Stamp(Utc(2024, 7, 15, 10, 0, 0), 1), "20240715100000");

  // Times that break down to no four-digit year give fourteen zeros.
  for (time_t t : {Utc(10000, 1, 1, 0, 0, 0), static_cast<time_t>(INT64_MAX), static_cast<time_t>(INT64_MIN),
                   Utc(-1, 12, 31, 0, 0, 0)}) {
    // The UTC and the local path must both give zeros with result 0.
    EXPECT_EQ(Stamp(t, 1, &rc), "00000000000000") << t;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Stamp(t, 0, &rc), "00000000000000") << t;
    EXPECT_EQ(rc, 0);
  }
}

TEST(ZdateStamps, LocalStampsNeverRunBackAcrossTheAutumnSwitch) {
  if (!kuvtest::HaveZone("Europe/Berlin")) GTEST_SKIP() << "no Europe/Berlin zone";
  // 2024-10-27 01:00 UTC: the clock goes from 03:00 summer time back to 02:00.
  std::string prev = Stamp(Utc(2024, 10, 26, 22, 0, 0), 0);
  // Runs in 30-second steps from 22:00 UTC, which is midnight local summer time, to 04:00 UTC,
  // which is 05:00 local winter time, crossing the hour that the local clock repeats.
  for (time_t t = Utc(2024, 10, 26, 22, 0, 30); t <= Utc(2024, 10, 27, 4, 0, 0); t += 30) {
    std::string s = Stamp(t, 0);
    ASSERT_TRUE(AllDigits(s)) << s;
    // All stamps are 14 digits, so string order is time order, and an equal stamp is allowed while
    // the local clock repeats.
    ASSERT_GE(s, prev) << "at " << t;
    prev = s;
  }
  EXPECT_EQ(prev, "20241027050000");
}

TEST(ZdateStamps, InfoOfStampsInSummerAndWinter) {
  if (!kuvtest::HaveZone("Europe/Berlin")) GTEST_SKIP() << "no Europe/Berlin zone";
  struct {
    const char *stamp;
    int daylight, weekday, yday;
    time_t seconds;
  } cases[] = {{"20240715120000", 1, 1, 196, Utc(2024, 7, 15, 10, 0, 0)},
               {"20240115120000", 0, 1, 14, Utc(2024, 1, 15, 11, 0, 0)},
               {"20231231235959", 0, 0, 364, Utc(2023, 12, 31, 22, 59, 59)}};
  // Each stamp is Berlin local time: July 12:00 is 10:00 UTC under summer time, January 12:00 is
  // 11:00 UTC. utc_offset is 3600 in both, so daylight carries the summer hour. weekday counts
  // from Sunday as 0 and yday from 0, so 15 July 2024 in a leap year is Monday, day 182 + 15 - 1 =
  // 196.
  for (const auto &c : cases) {
    ZDATE_INFO info;
    // The 0x55 fill makes any field that zdate_info leaves unwritten show up as a wrong value.
    memset(&info, 0x55, sizeof info);
    ASSERT_EQ(zdate_info(c.stamp, &info), 1) << c.stamp;
    EXPECT_EQ(std::string(info.stamp, ZDATE_STAMP_LEN), c.stamp);
    EXPECT_EQ(info.utc_offset, 3600) << c.stamp;
    EXPECT_EQ(info.daylight, c.daylight) << c.stamp;
    EXPECT_EQ(info.weekday, c.weekday) << c.stamp;
    EXPECT_EQ(info.yday, c.yday) << c.stamp;
    EXPECT_EQ(info.seconds, c.seconds) << c.stamp;
  }
  // One second before the epoch is the time value that means failure.
  ZDATE_INFO info;
  // 00:59:59 in Berlin winter time is 23:59:59 UTC on the day before the epoch, which is time
  // value -1.
  EXPECT_EQ(zdate_info("19700101005959", &info), 0);

  // A null stamp means the current time, so its seconds must fall between two time() reads taken
  // around the call.
  time_t before = time(nullptr);
  ASSERT_EQ(zdate_info(nullptr, &info), 1);
  time_t after = time(nullptr);
  EXPECT_GE(info.seconds, before);
  EXPECT_LE(info.seconds, after);
  EXPECT_EQ(std::string(info.stamp, ZDATE_STAMP_LEN), Stamp(info.seconds, 0));
}

TEST(ZdateStamps, CurrentTimeTextsAndPackedUtcStamps) {
  if (!kuvtest::HaveZone("Europe/Berlin")) GTEST_SKIP() << "no Europe/Berlin zone";
  std::string lo_local = Stamp(time(nullptr), 0), lo_utc = Stamp(time(nullptr), 1);
  char stamp[ZDATE_STAMP_LEN], stamp2[ZDATE_STAMP_LEN], date[8], time_text[6];
  // One spare byte past each packed length is filled with 0xEE, so a write beyond the length
  // shows.
  unsigned char shortp[ZDATE_PACKED_S_LEN + 1], longp[ZDATE_PACKED_L_LEN + 1];
  memset(shortp, 0xEE, sizeof shortp);
  memset(longp, 0xEE, sizeof longp);
  ASSERT_EQ(zdate_stamp(stamp), 1);
  ASSERT_EQ(zdate_stamp_no_rabax(stamp2), 1);
  ASSERT_EQ(zdate_date(date, ZDATE_FMT_YYYYMMDD), 1);
  ASSERT_EQ(zdate_time(time_text), 1);
  ASSERT_EQ(zdate_GetUtcTstmpS(shortp), 1);
  ASSERT_EQ(zdate_GetUtcTstmpL(longp), 1);
  // time() reads the coarse clock, which can lag a second behind the clock
  // gettimeofday reads just after a second boundary: the upper bound comes
  // from the precise clock.
  struct timespec now_precise;
  clock_gettime(CLOCK_REALTIME, &now_precise);
  std::string hi_local = Stamp(now_precise.tv_sec, 0), hi_utc = Stamp(now_precise.tv_sec, 1);

  // The date and the time come from separate calls, and their joined text must lie within the same
  // local bounds as the stamps.
  for (const std::string &s : {std::string(stamp, 14), std::string(stamp2, 14),
                               std::string(date, 8) + std::string(time_text, 6)}) {
    EXPECT_GE(s, lo_local);
    EXPECT_LE(s, hi_local);
  }
  EXPECT_EQ(shortp[ZDATE_PACKED_S_LEN], 0xEE); // exactly 8 bytes
  EXPECT_EQ(longp[ZDATE_PACKED_L_LEN], 0xEE);  // exactly 11 bytes
  std::string s = Unpack(shortp, ZDATE_PACKED_S_LEN);
  // The eight short bytes hold 16 halves: a leading 0, 14 UTC digits and a final 0x0C half.
  EXPECT_EQ(s[0], '0');
  EXPECT_EQ(shortp[7] & 0x0F, 0x0C);
  std::string digits = s.substr(1, 14);
  EXPECT_TRUE(AllDigits(digits)) << s;
  EXPECT_GE(digits, lo_utc);
  EXPECT_LE(digits, hi_utc);

  std::string l = Unpack(longp, ZDATE_PACKED_L_LEN);
  // The eleven long bytes hold 21 digits and a final 0x0C half, and the first 14 digits are the
  // UTC stamp.
  EXPECT_EQ(longp[10], 0x0C);
  EXPECT_TRUE(AllDigits(l.substr(0, 21))) << l;
  EXPECT_GE(l.substr(0, 14), lo_utc);
  EXPECT_LE(l.substr(0, 14), hi_utc);
}

TEST(ZdateExport, OnlyTheDayNumberAndTheStampAreExported) {
  kuvtest::ExpectExports({"zdate_abs", "zdate_stamp"},
                         {"zdate_kal", "zdate_ctime", "zdate_info", "zdate_seconds2time", "zdate_stamp2tm",
                          "zdate_kal_farsi", "zdate_GetUtcTstmpL"});
}

} // namespace
