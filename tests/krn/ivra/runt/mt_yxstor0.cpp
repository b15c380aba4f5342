// The storage module from several threads at once.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "base/thr/thrxx.h"
#include "krn/ivra/runt/yxrudi1.h"
#include "krn/ivra/runt/yxstor0.h"
#include "stor_probe.h"

namespace {

// The thread layer is initialised once, before any test thread touches storage.
class Concurrent : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(ThrProcInit(), THR_RC_OK); }
};

TEST_F(Concurrent, EightThreadsGettingResizingAndFreeingStayConsistent) {
  // The counters are captured before the threads start; they must return to these values once
  // every block has been freed.
  StorStats s0 = StorStats::Now();
  std::atomic<int> ready{0};
  std::atomic<int> corrupt{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      std::mt19937 gen((unsigned)t);
      // Each thread waits until all eight have started, so that their storage calls overlap.
      ready++;
      while (ready.load() < 8) std::this_thread::yield();
      std::vector<std::pair<unsigned char *, size_t>> mine;
      for (int i = 0; i < 400; i++) {
        size_t size = 1 + gen() % 200;
        // Each thread uses its own tag, 16 + t, so the bulk free by tag at the end releases only
        // that thread's blocks. The byte check below expects every byte to read t.
        auto *p = static_cast<unsigned char *>(rstg_get(4, 16 + t, 0, size, t));
        if (p == nullptr) continue;
        mine.push_back({p, size});
        if (gen() % 3 == 0) {
          size_t bigger = size + gen() % 100;
          p = static_cast<unsigned char *>(rstg_realloc(0, p, 0, bigger, t));
          // The record takes the pointer returned by the resize, so later checks and frees use
          // that pointer.
          mine.back() = {p, bigger};
        }
        if (gen() % 2 == 0) {
          size_t k = gen() % mine.size();
          for (size_t j = 0; j < mine[k].second; j++)
            if (mine[k].first[j] != (unsigned char)t) corrupt++;
          rstg_free(4, mine[k].first, 254, 0);
          mine.erase(mine.begin() + (long)k);
        }
      }
      // Half of the threads leave their blocks to a bulk free by tag.
      if (t % 2 == 0)
        for (auto &[p, size] : mine) rstg_free(4, p, 254, 0);
      else
        rstg_free(4, nullptr, 16 + t, 0);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(corrupt.load(), 0);
  EXPECT_EQ(rstg_defect(), 0);
  StorStats s1 = StorStats::Now();
  // Equal block and byte totals show that every block, whether freed singly or by tag, was
  // returned.
  EXPECT_EQ(s1.blocks, s0.blocks);
  EXPECT_EQ(s1.bytes, s0.bytes);
  EXPECT_GE(s1.max_blocks, s0.blocks + 8);
}

TEST_F(Concurrent, RunTimeIdSlotsFromEightThreads) {
  std::vector<std::vector<RUDI>> ids(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        RUDI id = yx_RudiAlloc(8);
        if (id != 0) ids[t].push_back(id);
        // Freeing the newest id every third pass makes slots recycle while other threads are
        // allocating.
        if (i % 3 == 0 && !ids[t].empty()) {
          yx_RudiFree(ids[t].back());
          ids[t].pop_back();
        }
      }
    });
  for (auto &t : threads) t.join();
  std::vector<RUDI> all;
  for (auto &v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // After sorting, any adjacent equal pair is an id held twice, across threads or within one.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a slot was handed out twice";
  EXPECT_EQ(yx_RudiExitProcess(), 0);
  EXPECT_EQ(rstg_defect(), 0);
}

} // namespace
