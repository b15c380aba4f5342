// Threads with areas of their own take descriptors from the one process-wide
// table at the same time: none is handed to two of them.
#include "base/fi/fixx.h"

#include <stdint.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(FiTreeThreads, DescriptorsAreNeverShared) {
  constexpr int kThreads = 4, kRounds = 300, kHeld = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &failures] {
      std::vector<uint64_t> mem(FiGetAdmSize(kHeld, 4, 4, 0) / 8 + 1);
      FI_ADM *area = nullptr;
      if (FiInit(mem.data(), "THREADED", 0, kHeld, 4, 4, '*', ' ', &area) != FI_OK) {
        failures++;
        return;
      }
      for (int r = 0; r < kRounds; r++) {
        FI_DESCR *held[kHeld];
        for (int i = 0; i < kHeld; i++)
          if (FiOpenIndex(area, t * 100 + i, 0, nullptr, 4, &held[i]) != FI_OK)
            failures++;
        // Another thread writing into one of ours would change its id or area.
        for (int i = 0; i < kHeld; i++)
          if (held[i]->id != t * 100 + i || held[i]->area != area)
            failures++;
        for (int i = 0; i < kHeld; i++)
          if (FiCloseIndex(held[i]) != FI_OK)
            failures++;
      }
    });
  }
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
}

} // namespace
