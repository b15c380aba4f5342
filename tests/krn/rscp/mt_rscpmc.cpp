// Concurrent first users of the conversion cache: one initialisation that
// every caller waits for, a failed one that the next caller repeats, and the
// cache lock serialising changes of the block.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "krn/rscp/rscpmc.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

// Guards g_e10, because the system-log hook can be called from several threads at once while they
// initialise the cache together.
std::mutex g_mutex;
int g_e10 = 0;
void countE10(char, const char *key, const char *) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Counts only entries whose key starts with E10; the tests expect exactly one such entry for
  // each initialisation that succeeds.
  g_e10 += memcmp(key, "E10", 3) == 0;
}

std::atomic<int> g_allocs{0};
int failFirst(void **block, unsigned char *spare, unsigned char *attached, const char **kind,
              size_t size, int location, int a, int b) {
  // The post-increment reads 0 only on the first call, so that call alone fails with a null block
  // and every later call goes to the real allocator.
  if (g_allocs++ == 0) {
    *block = nullptr;
    return RSCPEINTERN;
  }
  return rscph_AllocateCCCC(block, spare, attached, kind, size, location, a, b);
}

class ConcurrentInit : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    rscpSetHook_rslgwri2(countE10);
    // Reset after the hook is installed, so each test counts from zero.
    g_e10 = 0;
  }
  // Runs fn on 8 threads started together; their results.
  template <class F> std::vector<int> OnEightThreads(F fn) {
    std::vector<int> rc(8, -1);
    // All eight threads wait here and then call fn together, which makes the contention as high as
    // possible; each writes only its own rc slot, so no lock is needed.
    std::barrier start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        rc[i] = fn(i);
      });
    for (auto &t : threads) t.join();
    return rc;
  }
};

TEST_F(ConcurrentInit, OneInitialisationForEveryFirstUser) {
  // rscpf_finish ends each round, so every round has to initialise again; g_e10 keeps adding up,
  // which is why it equals round + 1.
  for (int round = 0; round < 3; ++round) {
    std::vector<int> rc = OnEightThreads([](int i) {
      return i % 2 == 0 ? rscpi_init(-1) : rscpi_init_just_in_case("thread");
    });
    EXPECT_EQ(rc, std::vector<int>(8, 0));
    EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_INITIALIZED);
    EXPECT_EQ(H()->attaches, 1);
    EXPECT_EQ(g_e10, round + 1);
    ASSERT_EQ(rscpf_finish(-1), 0);
  }
}

TEST_F(ConcurrentInit, AFailedInitialisationIsRepeatedByTheNextCaller) {
  g_allocs = 0;
  rscpSetHook_AllocateCCCC(failFirst);
  std::vector<int> rc = OnEightThreads([](int) { return rscpi_init(-1); });
  int failed = 0;
  for (int r : rc) failed += r != 0;
  EXPECT_EQ(failed, 1);
  // One failed allocation and one that succeeds: only the caller that hit the failure sees an
  // error, and the next caller repeats the setup once.
  EXPECT_EQ(g_allocs.load(), 2);
  EXPECT_EQ(g_e10, 1);
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_INITIALIZED);
}

TEST_F(ConcurrentInit, TheCacheLockSerialisesChanges) {
  ASSERT_EQ(rscpi_init(-1), 0);
  std::vector<std::vector<uint64_t>> ids(8);
  OnEightThreads([&ids](int i) {
    for (int n = 0; n < 500; ++n) {
      uint64_t id = 0;
      if (rscpGetNewICUObjectID(&id) != 0) return 1;
      ids[i].push_back(id);
    }
    return 0;
  });
  std::set<uint64_t> all;
  for (auto &v : ids) all.insert(v.begin(), v.end());
  // 8 threads times 500 calls makes 4000 distinct ids, and the counter ends at 4000, so no
  // increment was lost or duplicated.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(H()->ICUObjID, 4000u);
}

} // namespace
