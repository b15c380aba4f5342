// The date module's per-thread results: two threads converting different
// values at once each read back their own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "krn/ivra/runt/zdate.h"

namespace {

TEST(ZdateThreads, EachThreadKeepsItsOwnResults) {
  std::atomic<int> failures{0};
  auto run = [&failures](long seconds, const char *want_time, const char *stamp, int want_year) {
    for (int i = 0; i < 20000; i++) {
      char *t = zdate_seconds2time(seconds);
      struct tm *tm = zdate_stamp2tm(stamp);
      if (std::string(t) != want_time || tm->tm_year + 1900 != want_year) failures++;
    }
  };
  std::thread a(run, 3723L, "010203", "20240315123456", 2024);
  std::thread b(run, -1L, "235959", "19991231235959", 1999);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

} // namespace
