// Continuous local time in a zone without daylight-saving time.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "krn/uxport/contloct.h"
#include "tests/support/timezone.h"

namespace {

// The zone is set during static initialisation, before any test's first conversion builds the zone
// map.
const bool zone_set = kuvtest::SetTimeZone("UTC");

// Without daylight-saving time the map holds a single entry from ContLoctLowTime to
// ContLoctHighTime with offset 0, so conversions equal gmtime_r and mktime_cont returns the same
// time.
TEST(ContLoctUtc, OneMapEntryCoversAllTime) {
  ASSERT_TRUE(zone_set);
  time_t now = time(nullptr);
  struct tm c, n;
  ASSERT_NE(localtime_cont_r(&now, &c), nullptr);
  ASSERT_EQ(cltZoneMapTop, 1);
  EXPECT_EQ(cltZoneMap[0].start, ContLoctLowTime);
  EXPECT_EQ(cltZoneMap[0].end, ContLoctHighTime);
  EXPECT_EQ(cltZoneMap[0].offset, 0);
  EXPECT_EQ(cltZoneMap[0].daylight, 0);
  gmtime_r(&now, &n);
  EXPECT_EQ(timegm(&c), timegm(&n));
  EXPECT_EQ(ContLoctGetTimeZoneOffset(0), 0);
  struct tm in = n;
  EXPECT_EQ(mktime_cont(&in), now);
}

} // namespace
