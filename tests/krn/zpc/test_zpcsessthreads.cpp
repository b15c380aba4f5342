// Zpc sessions on several threads: every call is serialised by the global
// mutex, which ZpcQueryMutex reports as busy while another thread holds it.

#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/thr/thr.h"
#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxpar.h"
#include "tests/krn/zpc/zpctest.h"

using namespace zpctest;

namespace {

// The fixture runs in threaded mode on the plain test mechanism with program type 0. tm_ is held
// on the heap so that TearDown can release it only after ZpcDone.
class ZpcSessionThreadTest : public ZpcTest {
 protected:
  void SetUp() override {
    ZpcTest::SetUp();
    ASSERT_EQ(ThrProcInit(), 0); // threaded mode: the mutexes take effect
    tm_ = std::make_unique<TestMech>(ZPCTM_LIB_PLAIN);
    tm_->Reset();
    setenv("ZPC_LIB", tm_->path(), 1);
    int avail = 0;
    ASSERT_EQ(ZpcInit(0, nullptr, &avail, nullptr), 0);
    ASSERT_EQ(avail, 1);
  }
  void TearDown() override {
    ZpcDone();
    unsetenv("ZPC_LIB");
    ZpcPForgetLibnames();
    tm_.reset();
    ZpcTest::TearDown();
  }
  std::unique_ptr<TestMech> tm_;
};

TEST_F(ZpcSessionThreadTest, QueryMutexSeesAnotherThreadHoldingIt) {
  EXPECT_EQ(ZpcQueryMutex(nullptr), 0);
  std::atomic<int> phase{0};
  // The holder thread takes the lock and sets phase to 1. The main thread waits for that and
  // queries while the lock is held. Setting phase to 2 lets the holder unlock, and after the join
  // the mutex reads as free again.
  std::thread holder([&] {
    ZpcPLock();
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    ZpcPUnlock();
  });
  while (phase.load() != 1) std::this_thread::yield();
  EXPECT_EQ(ZpcQueryMutex(nullptr), ZPCERR_MUTEX_LOCKED);
  phase = 2;
  holder.join();
  EXPECT_EQ(ZpcQueryMutex(nullptr), 0);
}

TEST_F(ZpcSessionThreadTest, SessionsOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, so each thread has its own target name. failures is shared by
    // reference.
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 20; ++i) {
        ZPC_HDL h = nullptr;
        if (ZpcSessionInit(&h) != 0) {
          ++failures;
          continue;
        }
        std::string target = "p:CN=peer" + std::to_string(t);
        if (ZpcSetQOP(h, 1, 3, 2) != 0 || ZpcSessionInitiator(h, 1, 0, target.c_str()) != 0) ++failures;
        const char *peer = nullptr;
        if (ZpcGetPeerName(h, &peer) != 0 || target != peer) ++failures;
        unsigned char key[256];
        size_t len = 0;
        if (ZpcNameToAclKey_r(target.c_str(), key, sizeof key, &len) != 0) ++failures;
        if (ZpcSessionDone(&h) != 0 || h != nullptr) ++failures;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Across all 80 sessions (4 threads times 20 rounds), every acquired credential has to be
  // released.
  EXPECT_EQ(tm_->Count("release_cred"), tm_->Count("acquire_cred"));
}

} // namespace
