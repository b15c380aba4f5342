// Continuous local time in a zone with daylight-saving time.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "krn/uxport/contloct.h"
#include "tests/support/timezone.h"

namespace {

// The zone must be set before the first conversion builds the zone map.
const bool zone_set = kuvtest::SetTimeZone("Europe/Berlin");

using kuvtest::Utc;

// Seconds of the shown wall clock, read as if UTC: comparable across zones.
int64_t wall(const struct tm &tm) {
  // timegm takes a non-const pointer and may normalise what it is given, so the copy keeps the
  // caller's struct untouched; the result counts the shown fields as if they were UTC, without
  // regard to tm_gmtoff.
  struct tm c = tm;
  return timegm(&c);
}

// Value that getter reports for CONTLOCT_PARAM_NAME; null stands for an unset parameter, and
// getter returns null for every other name as well.
const char *param_value = nullptr;
const char *getter(const char *name) {
  return strcmp(name, CONTLOCT_PARAM_NAME) == 0 ? param_value : nullptr;
}

// Runs a block in the given mode, and goes back to the default afterwards.
struct ModeScope {
  // param_value has to be set before ContLoct_Init, because the init reads the mode back through
  // getter.
  explicit ModeScope(const char *v) {
    param_value = v;
    ContLoct_Init(getter);
  }
  // Clears the value first, then re-initialises with no getter, so later tests start from the mode
  // that ContLoct_Init(nullptr) selects.
  ~ModeScope() {
    param_value = nullptr;
    ContLoct_Init(nullptr);
  }
};

class ContLoctBerlin : public ::testing::Test {
protected:
  // SetUp fails on a zone that could not be set, but only skips when the tzdata file is missing.
  void SetUp() override {
    ASSERT_TRUE(zone_set);
    if (!kuvtest::HaveZone("Europe/Berlin"))
      GTEST_SKIP() << "tzdata for Europe/Berlin is not installed";
  }
};

// Autumn 2021: the clock went back from 03:00 CEST to 02:00 CET at 01:00 UTC.
const time_t kAutumn = Utc(2021, 10, 31, 1, 0, 0);
// The spring switch of 2021 falls at the same UTC hour as kAutumn; there the clock jumps forward,
// so no local hour is repeated.
const time_t kSpring = Utc(2021, 3, 28, 1, 0, 0);

// The walk covers 00:00 to 02:00 UTC inclusive, which is 02:00 CEST to 03:00 CET, so 7201 samples,
// of which all but the last show local hour 02.
TEST_F(ContLoctBerlin, AutumnSwitchNeverRunsBackwardsAndPassesTheHourOnceAtHalfSpeed) {
  struct tm prev_tm;
  ASSERT_NE(localtime_cont_r(&kAutumn, &prev_tm), nullptr);
  int64_t prev = 0;
  bool first = true;
  int64_t seconds_in_repeated_hour = 0;
  // Counts how often each second of local hour 02 is shown, indexed as min*60+sec, for example
  // 02:30:15 goes to 1815.
  std::vector<int> seen(3600, 0);
  for (time_t t = Utc(2021, 10, 31, 0, 0, 0); t <= Utc(2021, 10, 31, 2, 0, 0); t++) {
    struct tm tm;
    ASSERT_NE(localtime_cont_r(&t, &tm), nullptr) << t;
    int64_t w = wall(tm);
    // The first sample has no predecessor to compare with.
    if (!first) {
      ASSERT_GE(w, prev) << "backwards at " << t;
      // At half speed the shown clock moves by 0 or 1 second per real second, never more.
      ASSERT_LE(w - prev, 1) << "jump at " << t;
    }
    first = false;
    prev = w;
    if (tm.tm_hour == 2) {
      seconds_in_repeated_hour++;
      seen[tm.tm_min * 60 + tm.tm_sec]++;
    }
  }
  // Two real hours show the local hour 02 exactly once, at half speed.
  EXPECT_EQ(seconds_in_repeated_hour, 7200);
  // 7200 real seconds over 3600 local seconds: each must be shown exactly twice, not one early and
  // one late.
  for (int s = 0; s < 3600; s++)
    ASSERT_EQ(seen[s], 2) << "second " << s << " of the repeated hour";

  struct tm tm;
  // kAutumn - 3600 is 00:00 UTC, still summer time.
  time_t t = kAutumn - 3600; // 02:00 CEST, start of the slow stretch
  localtime_cont_r(&t, &tm);
  EXPECT_EQ(tm.tm_hour, 2);
  EXPECT_EQ(tm.tm_min, 0);
  EXPECT_EQ(tm.tm_isdst, 1);
  // One real hour into the slow stretch has advanced the shown clock by 1800 seconds, so 02:30;
  // the daylight flag has already turned to winter time.
  t = kAutumn; // the switch itself shows the middle of the hour
  localtime_cont_r(&t, &tm);
  EXPECT_EQ(tm.tm_hour, 2);
  EXPECT_EQ(tm.tm_min, 30);
  EXPECT_EQ(tm.tm_isdst, 0);
  t = kAutumn + 3600; // 03:00 CET, normal speed again
  localtime_cont_r(&t, &tm);
  EXPECT_EQ(tm.tm_hour, 3);
  EXPECT_EQ(tm.tm_min, 0);
}

// Where no hour repeats, continuous time must match localtime_r field for field: every second of
// the four hours around the spring jump, a winter and a summer day, 1950, a leap day, and two
// times just outside the autumn slow stretch.
TEST_F(ContLoctBerlin, SpringSwitchAndOrdinaryTimesEqualThePlatform) {
  std::vector<time_t> times;
  for (time_t t = kSpring - 7200; t <= kSpring + 7200; t += 1)
    times.push_back(t);
  for (time_t t : {Utc(2021, 1, 15, 12, 0, 0), Utc(2021, 7, 1, 8, 30, 5), Utc(1950, 6, 1, 0, 0, 0),
                   Utc(2000, 2, 29, 23, 59, 59), Utc(2021, 10, 31, 3, 0, 0),
                   Utc(2021, 10, 30, 22, 59, 59)})
    times.push_back(t);
  for (time_t t : times) {
    struct tm c, n;
    ASSERT_NE(localtime_cont_r(&t, &c), nullptr);
    ASSERT_NE(localtime_r(&t, &n), nullptr);
    // Comparing through wall checks date and clock fields in one number, whatever tm_gmtoff holds.
    ASSERT_EQ(wall(c), wall(n)) << t;
    ASSERT_EQ(c.tm_isdst, n.tm_isdst) << t;
  }
}

// Inside the slow stretch two real seconds show the same local second, so mktime_cont can only
// return one of them; hence a tolerance of one second there, and exact equality elsewhere.
TEST_F(ContLoctBerlin, MktimeContRoundTripIsWithinOneSecond) {
  for (time_t t = kAutumn - 7200; t <= kAutumn + 7200; t++) {
    struct tm tm;
    ASSERT_NE(localtime_cont_r(&t, &tm), nullptr);
    time_t back = mktime_cont(&tm);
    ASSERT_LE(llabs((long long)(back - t)), 1) << t;
  }
  // Around the spring jump and on an ordinary day the round trip must be exact.
  for (time_t t : {kSpring - 10, kSpring, kSpring + 10, Utc(2021, 7, 1, 8, 30, 5)}) {
    struct tm tm;
    localtime_cont_r(&t, &tm);
    EXPECT_EQ(mktime_cont(&tm), t);
  }
}

TEST_F(ContLoctBerlin, SpecialArguments) {
  struct tm tm;
  // A non-zero fill pattern makes any field the call leaves unset show up.
  memset(&tm, 0x55, sizeof tm);
  time_t zero = 0;
  // The epoch is given in UTC whatever the zone (Berlin showed 01:00 then).
  ASSERT_NE(localtime_cont_r(&zero, &tm), nullptr);
  EXPECT_EQ(tm.tm_year, 70);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 0);
  // At the epoch the flag reads as winter time.
  EXPECT_EQ(tm.tm_isdst, 0);

  memset(&tm, 0x55, sizeof tm);
  // A null time pointer is not an error: the output is returned, zeroed in every byte.
  EXPECT_EQ(localtime_cont_r(nullptr, &tm), &tm);
  struct tm zeros;
  memset(&zeros, 0, sizeof zeros);
  EXPECT_EQ(memcmp(&tm, &zeros, sizeof tm), 0);

  time_t now = time(nullptr);
  // A null output pointer gives null.
  EXPECT_EQ(localtime_cont_r(&now, nullptr), nullptr);

  // No local form at the ends of the range, and no overflow on the way there.
  for (time_t t : {std::numeric_limits<time_t>::max(), std::numeric_limits<time_t>::min()})
    EXPECT_EQ(localtime_cont_r(&t, &tm), nullptr) << t;
}

// The text is dd.mm.yyyy, two blanks, hh:mm:ss and a word picked by tm_isdst: 0 gives "non dst", 1
// "dst", -1 "dst not def"; tm_mon 2 prints as 03 and tm_year 121 as 2021.
TEST_F(ContLoctBerlin, AscTimeAndTmDiff) {
  struct tm tm = {};
  tm.tm_mday = 5;
  tm.tm_mon = 2;
  tm.tm_year = 121;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  char buf[CONTLOCT_ASCTIME_SIZE];
  EXPECT_STREQ(ContLoctGetAscTime(&tm, buf), "05.03.2021  07:08:09 non dst");
  tm.tm_isdst = 1;
  EXPECT_STREQ(ContLoctGetAscTime(&tm, buf), "05.03.2021  07:08:09 dst");
  tm.tm_isdst = -1;
  EXPECT_STREQ(ContLoctGetAscTime(&tm, buf), "05.03.2021  07:08:09 dst not def");
  // A null tm prints "NULL"; a null buffer yields null.
  EXPECT_STREQ(ContLoctGetAscTime(nullptr, buf), "NULL");
  EXPECT_EQ(ContLoctGetAscTime(&tm, nullptr), nullptr);

  struct tm a, b;
  // ContLoctTmDiff gives the seconds between two broken-down times read as UTC; a 1899 time with a
  // negative time_t and a 2024 leap date check both signs of a difference spanning more than a
  // century.
  time_t ta = Utc(2024, 3, 1, 0, 0, 0), tb = Utc(1899, 12, 31, 23, 59, 59);
  gmtime_r(&ta, &a);
  gmtime_r(&tb, &b);
  EXPECT_EQ(ContLoctTmDiff(&a, &b), (int64_t)ta - (int64_t)tb);
  EXPECT_EQ(ContLoctTmDiff(&b, &a), (int64_t)tb - (int64_t)ta);
}

// The map is built by the first conversion, so one call comes before cltZoneMap is read; entries
// are contiguous with inclusive ends, since each start is the previous end plus one.
TEST_F(ContLoctBerlin, ZoneMapCoversAllTimeWithSwitchesAtTheRightSeconds) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_cont_r(&now, &tm);
  ASSERT_GT(cltZoneMapTop, 100); // two switches a year since 1980, and the wars
  EXPECT_EQ(cltZoneMap[0].start, ContLoctLowTime);
  EXPECT_EQ(cltZoneMap[cltZoneMapTop - 1].end, ContLoctHighTime);
  for (int i = 1; i < cltZoneMapTop; i++)
    ASSERT_EQ(cltZoneMap[i].start, cltZoneMap[i - 1].end + 1) << i;
  bool found = false;
  for (int i = 1; i < cltZoneMapTop; i++) {
    // Offsets count seconds west of UTC: CET at UTC+1 is -3600 and CEST -7200, and the entry
    // starting exactly at kAutumn must be winter time after a summer entry.
    if (cltZoneMap[i].start == kAutumn) {
      found = true;
      EXPECT_EQ(cltZoneMap[i].offset, -3600);
      EXPECT_EQ(cltZoneMap[i].daylight, 0);
      EXPECT_EQ(cltZoneMap[i - 1].offset, -7200);
      EXPECT_EQ(cltZoneMap[i - 1].daylight, 1);
    }
  }
  EXPECT_TRUE(found);
  // The offset lookup for a UTC time uses the same sign, so January gives -3600 and July -7200.
  EXPECT_EQ(ContLoctGetTimeZoneOffset(Utc(2021, 1, 1, 0, 0, 0)), -3600);
  EXPECT_EQ(ContLoctGetTimeZoneOffset(Utc(2021, 7, 1, 0, 0, 0)), -7200);
}

// 06:08:09 UTC in March is 07:08:09 CET, printed in the 26-byte ctime layout with its trailing
// newline; ctime_cont writes to a buffer of its own.
TEST_F(ContLoctBerlin, CtimeCont) {
  time_t t = Utc(2021, 3, 5, 6, 8, 9);
  char buf[26];
  EXPECT_STREQ(ctime_cont_r(&t, buf), "Fri Mar  5 07:08:09 2021\n");
  EXPECT_STREQ(ctime_cont(&t), "Fri Mar  5 07:08:09 2021\n");
}

// Accepted values return 0 and rejected ones 1; after "old" a rejected "x" reads back as "on", so
// a bad value does not keep the previous mode; ContLoct_Init(nullptr) at the end restores the mode
// for later tests.
TEST_F(ContLoctBerlin, ParameterSelectsTheMode) {
  struct Case {
    const char *value;
    int rc;
    const char *text;
  } cases[] = {{nullptr, 0, "on"}, {"on", 0, "on"},   {"onwards", 0, "on"}, {"off", 0, "off"},
               {"old", 0, "old"},  {"x", 1, "on"},    {"", 1, "on"}};
  for (const Case &c : cases) {
    EXPECT_EQ(ContLoctSetParam(CONTLOCT_PARAM_NAME, c.value), c.rc) << (c.value ? c.value : "null");
    EXPECT_STREQ(ContLoctGetParam(nullptr), c.text) << (c.value ? c.value : "null");
  }
  EXPECT_EQ(ContLoctTestParam(), 0);
  ContLoct_Init(nullptr);
}

// collect has the fprintf shape expected by ContLoctRegisterTrace; it ignores the stream, formats
// into 2048 bytes (longer messages are cut) and appends to trace_text.
int trace_lines = 0;
std::string trace_text;
int collect(FILE *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  trace_text += buf;
  trace_lines++;
  return 0;
}

// Entering the scope reports the native mode and leaving it the default one; with trace level 0 a
// mode change writes nothing, and level 1 is restored before the trace is unregistered.
TEST_F(ContLoctBerlin, ModeMessagesGoThroughTheRegisteredTrace) {
  FILE *fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  ContLoctRegisterTrace(collect, fp);
  trace_text.clear();
  {
    ModeScope m("off");
  }
  EXPECT_NE(trace_text.find("contloctime: use native implementation.\n"), std::string::npos);
  EXPECT_NE(trace_text.find("contloctime: use default implementation.\n"), std::string::npos);
  trace_text.clear();
  ContLoctSetTraceLevel(0);
  ContLoctSetParam(CONTLOCT_PARAM_NAME, "old");
  EXPECT_EQ(trace_text, "");
  ContLoctSetTraceLevel(1);
  ContLoctRegisterTrace(nullptr, nullptr);
  ContLoct_Init(nullptr);
  fclose(fp);
}

// With "off" the result equals localtime_r even ten minutes after the autumn switch, where the
// default mode would show the slow stretch; localtime_cont returns a pointer to storage of its
// own.
TEST_F(ContLoctBerlin, NativeModeIsThePlatform) {
  ModeScope m("off");
  time_t t = kAutumn + 600;
  struct tm c, n;
  ASSERT_NE(localtime_cont_r(&t, &c), nullptr);
  localtime_r(&t, &n);
  EXPECT_EQ(wall(c), wall(n));
  struct tm *s = localtime_cont(&t);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(wall(*s), wall(n));
  struct tm in = n;
  EXPECT_EQ(mktime_cont(&in), t);
}

// In "old" mode IsDoubleInterval is 1 exactly for kAutumn-3600 up to kAutumn+3599, the two real
// hours that show local hour 02, and 0 on either side and at the spring jump.
TEST_F(ContLoctBerlin, OldModeHalvesTheDoubleInterval) {
  ModeScope m("old");
  EXPECT_EQ(IsDoubleInterval(kAutumn - 3601), 0);
  EXPECT_EQ(IsDoubleInterval(kAutumn - 3600), 1);
  EXPECT_EQ(IsDoubleInterval(kAutumn), 1);
  EXPECT_EQ(IsDoubleInterval(kAutumn + 3599), 1);
  EXPECT_EQ(IsDoubleInterval(kAutumn + 3600), 0);
  EXPECT_EQ(IsDoubleInterval(kSpring), 0);
  EXPECT_EQ(IsDoubleInterval(100), 0);

  int64_t prev = INT64_MIN;
  // A step of 7 seconds samples all positions within minutes; the reentrant and non-reentrant
  // forms must agree and never run backwards.
  for (time_t t = kAutumn - 7200; t <= kAutumn + 7200; t += 7) {
    struct tm r;
    ASSERT_NE(localtime_cont_r(&t, &r), nullptr);
    int64_t w = wall(r);
    ASSERT_GE(w, prev) << t;
    prev = w;
    struct tm *s = localtime_cont(&t);
    ASSERT_EQ(wall(*s), w) << t;
  }
  // Unlike the default mode, the middle of the interval still reports summer time.
  time_t t = kAutumn; // middle of the interval shows 02:30 summer time
  struct tm r;
  localtime_cont_r(&t, &r);
  EXPECT_EQ(r.tm_hour, 2);
  EXPECT_EQ(r.tm_min, 30);
  EXPECT_EQ(r.tm_isdst, 1);
  // A step of 61 seconds hits a different second of each minute across the whole doubled interval.
  for (time_t t2 = kAutumn - 3600; t2 < kAutumn + 3600; t2 += 61) {
    struct tm tm;
    localtime_cont_r(&t2, &tm);
    ASSERT_LE(llabs((long long)(mktime_cont(&tm) - t2)), 1) << t2;
  }
}

} // namespace
