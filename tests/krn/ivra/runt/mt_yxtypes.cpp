// The descriptor table is built once even when several threads ask for it
// first at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "krn/ivra/runt/yxtypes.h"

TEST(ElementsConcurrently, FirstUseFromEightThreads) {
  std::atomic<int> ready{0};
  std::vector<const YX_XTYP_ELEMENT *> seen(8);
  std::vector<unsigned> lengths(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] {
      ready++;
      while (ready.load() < 8) std::this_thread::yield();
      seen[i] = yx_XtypElement(301);
      lengths[i] = yx_XtypLength(seen[i]) + yx_XtypOutLength(yx_XtypElement(114 + i));
    });
  for (auto &t : threads) t.join();
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(lengths[i], 10 + yx_XtypOutLength(yx_XtypElement(114 + i)));
  }
  EXPECT_EQ(yx_XtypOutLength(seen[0]), 10u);
}
