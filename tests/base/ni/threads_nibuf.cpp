// Message buffers shared between threads: duplicates taken and given back
// and buffers allocated and freed on several threads at once keep the
// reference counts and the heap sum exact.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/ni/nibuf.h"
#include "tests/base/ni/nitest.h"

namespace {

class NiBufThreadTest : public nitest::NiStarted {};

TEST_F(NiBufThreadTest, DuplicatesOnManyThreadsReleaseTheBaseOnce) {
  const int32_t heap = NiBufIHeapSize();
  NIBUFFER *base = nullptr;
  ASSERT_EQ(NiBufAlloc(&base, 256, "shared"), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([base] {
      for (int i = 0; i < 5000; ++i) {
        NIBUFFER *d = nullptr;
        if (NiBufDup(&d, base) != 0)
          return;
        NIBUFFER *own = nullptr;
        NiBufAlloc(&own, 100 + i % 50, "own");
        NiBufFree(&own);
        NiBufFree(&d);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(base->refCount, 1);
  EXPECT_EQ(NiBufIHeapSize(), heap + 256);
  NiBufFree(&base);
  EXPECT_EQ(NiBufIHeapSize(), heap);
}

} // namespace
