// The conversion guard: a reorganisation and the release of the cache wait
// for a conversion that is reading the tables.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

std::mutex g_order_mutex;
std::vector<std::string> g_order;
void note(const std::string &what) {
  std::lock_guard<std::mutex> lock(g_order_mutex);
  g_order.push_back(what);
}

class Guard : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    g_order.clear();
    rscpSetHook_WaitBefClearCCCC([](int) { return 0; });
  }
  void TearDown() override {
    CacheTest::TearDown();
    rscpSetHook_WaitBefClearCCCC(nullptr);
  }
};

// A converting thread inside the guard; `work` runs in the main thread once
// the converter is in, and must not finish before the converter leaves.
void holdWhile(const std::function<void()> &work, const std::string &done) {
  std::latch inside(1);
  std::atomic<bool> release{false};
  std::thread converter([&] {
    rscpgi__guard_in();
    note("converter in");
    inside.count_down();
    // The other side has started by now or will block on the guard.
    while (!release.load()) std::this_thread::yield();
    note("converter out");
    rscpgo__guard_out();
  });
  inside.wait();
  std::thread other([&] {
    work();
    note(done);
  });
  // Let the other side reach the guard before the converter leaves. No
  // timing is asserted: the order below holds however long this takes.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  release = true;
  converter.join();
  other.join();
}

TEST_F(Guard, ReorganisationWaitsForAConversionInFlight) {
  ASSERT_EQ(rscpi_init(-1), 0);
  ASSERT_EQ(rscpict3_invalidate_convert_tables("guard", 5, -1), 0);
  holdWhile([] { EXPECT_EQ(rscpnr__need_reorg(0, -1), 0); }, "reorganised");
  EXPECT_EQ(g_order, (std::vector<std::string>{"converter in", "converter out", "reorganised"}));
  EXPECT_EQ(H()->reorg_done, 1);
}

TEST_F(Guard, FinishWaitsForAConversionInFlight) {
  ASSERT_EQ(rscpi_init(-1), 0);
  holdWhile([] { EXPECT_EQ(rscpf_finish(-1), 0); }, "finished");
  EXPECT_EQ(g_order, (std::vector<std::string>{"converter in", "converter out", "finished"}));
  EXPECT_EQ(rscpmpGet(), nullptr);
}

}  // namespace
