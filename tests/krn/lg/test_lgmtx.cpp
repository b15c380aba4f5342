// The layer's mutex from a cold start: eight threads take it at once, and
// the work under it is never shared.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/thr/thrxx.h"
#include "krn/lg/lgxx.h"

TEST(LgMutex, ColdStartOnEightThreads) {
  ASSERT_EQ(ThrProcInit(), 0);
  std::atomic<bool> go{false};
  std::atomic<int> inside{0}, failures{0};
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        if (LgILock("LgTest") != 0) {
          ++failures;
          continue;
        }
        if (inside.fetch_add(1) != 0)
          ++failures;
        ++counter;
        inside.fetch_sub(1);
        if (LgIUnlock("LgTest") != 0)
          ++failures;
      }
    });
  go = true;
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, 8 * 200);
  EXPECT_EQ(LgIInitMtx(), 0);
}
