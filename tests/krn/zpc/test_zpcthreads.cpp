// Texts handed out in buffers of the adapter stay each thread's own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "krn/zpc/zpcxx.h"

namespace {

// Each of four threads asks 2000 times for the name of its own unknown code (-100 to -103) and for
// the lifetime text of t+1 hours. For example, t=1 uses 7200 seconds and expects "02h 00m 00s". A
// text overwritten by another thread counts as wrong.
TEST(ZpcThreads, UnknownCodesAndLifetimesKeepTheirText) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      int code = -100 - t;
      std::string name = "Unknown errorcode " + std::to_string(code);
      OM_uint32 seconds = 3600u * (t + 1);
      char life[16];
      snprintf(life, sizeof life, "%02uh 00m 00s", t + 1);
      for (int i = 0; i < 2000; ++i) {
        const char *n = ZpcErrorName(code);
        const char *l = ZpcPCredLifetime(seconds);
        if (name != n || strcmp(l, life) != 0) ++wrong;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
