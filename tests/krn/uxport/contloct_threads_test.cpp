// The zone map is built once even when the first conversions run at once.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "krn/uxport/contloct.h"
#include "tests/support/timezone.h"

namespace {

const bool zone_set = kuvtest::SetTimeZone("Europe/Berlin");

TEST(ContLoctThreads, ConcurrentFirstConversionsSeeTheWholeMap) {
  ASSERT_TRUE(zone_set);
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      while (!go.load())
        std::this_thread::yield();
      for (int k = 0; k < 200; k++) {
        // Summer and winter times of 2001 to 2021: every entry must be there.
        time_t t = (time_t)(1000000000 + (int64_t)(i * 200 + k) * 400009);
        struct tm c, n;
        if (localtime_cont_r(&t, &c) == nullptr || localtime_r(&t, &n) == nullptr ||
            timegm(&c) != timegm(&n) || c.tm_isdst != n.tm_isdst) {
          // Inside the slow hours the two differ by design.
          if (IsDoubleInterval(t) != 1)
            wrong++;
        }
      }
    });
  }
  go = true;
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(cltZoneMapTop, 100);
}

} // namespace
