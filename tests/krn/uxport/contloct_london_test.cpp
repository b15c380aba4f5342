// A zone with more periods than the zone map's static room: the map moves to
// the heap and grows, and stays whole and in order.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include "krn/uxport/contloct.h"
#include "tests/support/timezone.h"

namespace {

// The zone must be set before the first conversion builds the zone map.
const bool zone_set = kuvtest::SetTimeZone("Europe/London");

TEST(ContLoctLondon, MapBeyondTheStaticRoomIsWholeAndInOrder) {
  ASSERT_TRUE(zone_set);
  if (!kuvtest::HaveZone("Europe/London"))
    GTEST_SKIP() << "tzdata for Europe/London is not installed";
  time_t now = time(nullptr);
  struct tm r;
  ASSERT_NE(localtime_cont_r(&now, &r), nullptr);

  // More than 200 periods from 1900 on: the map has left its static array.
  ASSERT_GT(cltZoneMapTop, 200);
  const CLT_ZONE_ENTRY *m = cltZoneMap;
  EXPECT_EQ(m[0].start, ContLoctLowTime);
  EXPECT_EQ(m[cltZoneMapTop - 1].end, ContLoctHighTime);
  for (int i = 1; i < cltZoneMapTop; i++) {
    SCOPED_TRACE("entry " + std::to_string(i));
    ASSERT_EQ(m[i].start, m[i - 1].end + 1);
    ASSERT_LT(m[i].start, m[i].end);
    // Each period holds the platform's offset and daylight flag.
    time_t t = (time_t)m[i].start;
    struct tm native;
    ASSERT_NE(localtime_r(&t, &native), nullptr);
    EXPECT_EQ(m[i].offset, -(int64_t)native.tm_gmtoff);
    EXPECT_EQ(m[i].daylight, native.tm_isdst > 0 ? 1 : 0);
    // Away from its switches a period converts as the platform does,
    // also for the entries that only the grown map holds.
    if (m[i].end != ContLoctHighTime && m[i].end - m[i].start > 8 * 3600) {
      time_t mid = (time_t)(m[i].start + (m[i].end - m[i].start) / 2);
      struct tm cont, plat;
      ASSERT_NE(localtime_cont_r(&mid, &cont), nullptr);
      ASSERT_NE(localtime_r(&mid, &plat), nullptr);
      EXPECT_EQ(timegm(&cont), timegm(&plat));
      EXPECT_EQ(cont.tm_isdst, plat.tm_isdst);
    }
  }
}

} // namespace
