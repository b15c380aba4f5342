// The table of connections addressed by handle and the default connection.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/thr/thrxx.h"
#include "krn/ms/msxx.h"

namespace {

TEST(MsHandleTable, DefaultConnection) {
  MsConnection *c = MsGetMyConn();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->hdl, -1);
  EXPECT_EQ(c->slot, -1);
  EXPECT_EQ(c->ms_timeS, 3000);
  EXPECT_EQ(c->ms_timeL, 5000);
  EXPECT_EQ(c->max_data_len, 32000);
  EXPECT_EQ(c->login_iflag, 8);
}

// One table through its whole life; the process holds only this test's table.
TEST(MsHandleTable, Lifecycle) {
  int h = 7;
  EXPECT_EQ(MsRCreateHdl(&h), MSENOTINIT);
  EXPECT_EQ(MsRDeleteHdl(&h), MSENOTINIT);
  EXPECT_EQ(MsRSetTimeS(0, 1), MSENOTINIT);
  EXPECT_EQ(MsRGetTable(), nullptr);
  EXPECT_EQ(MsRInit(0), MSEINVAL);
  EXPECT_EQ(MsRInit(-1), MSEINVAL);
  ASSERT_EQ(MsRInit(2), 0);
  EXPECT_EQ(MsRInit(3), MSEALREADYINIT);
  EXPECT_EQ(MsRGetMaxConn(), 2);
  EXPECT_EQ(MsRCreateHdl(nullptr), MSEINVAL);

  int a = -5, b = -5;
  ASSERT_EQ(MsRCreateHdl(&a), 0);
  ASSERT_EQ(MsRCreateHdl(&b), 0);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(MsRGetTable()[1].slot, 1);
  EXPECT_EQ(MsRGetTable()[1].hdl, -1);
  // Full: the output stays as it was.
  int full = 42;
  EXPECT_EQ(MsRCreateHdl(&full), MSENOMEM);
  EXPECT_EQ(full, 42);

  // Time-outs of a taken slot; free and outside slots are refused.
  EXPECT_EQ(MsRSetTimeS(b, 1234), 0);
  EXPECT_EQ(MsRSetTimeL(b, 4321), 0);
  int t = 0;
  EXPECT_EQ(MsRGetTimeS(b, &t), 0);
  EXPECT_EQ(t, 1234);
  EXPECT_EQ(MsRGetTimeL(b, &t), 0);
  EXPECT_EQ(t, 4321);
  EXPECT_EQ(MsRGetTimeS(b, nullptr), MSEINVAL);
  EXPECT_EQ(MsRSetTimeS(2, 1), MSEINVHDL);
  EXPECT_EQ(MsRSetTimeS(-1, 1), MSEINVHDL);

  // Freed slots: -1 in the output, also for a slot already free.
  EXPECT_EQ(MsRDeleteHdl(&a), 0);
  EXPECT_EQ(a, -1);
  int again = 0;
  EXPECT_EQ(MsRDeleteHdl(&again), MSEINVHDL);
  EXPECT_EQ(again, -1);
  EXPECT_EQ(MsRGetTimeS(0, &t), MSEINVHDL);
  int out = 2;
  EXPECT_EQ(MsRDeleteHdl(&out), MSEINVHDL);
  EXPECT_EQ(out, 2);

  // A freed slot is taken again with its defaults.
  ASSERT_EQ(MsRCreateHdl(&a), 0);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(MsRGetTable()[0].ms_timeS, 3000);

  EXPECT_EQ(MsRFree(0), MSEINUSE);
  EXPECT_EQ(MsRGetMaxConn(), 2);
  EXPECT_EQ(MsRFree(1), 0);
  EXPECT_EQ(MsRGetTable(), nullptr);
  EXPECT_EQ(MsRGetMaxConn(), 0);
  EXPECT_EQ(MsRFree(0), 0);
  ASSERT_EQ(MsRInit(1), 0);
  EXPECT_EQ(MsRFree(0), 0);
}

// Slots taken and freed from several threads: no slot is ever handed to two
// holders at once.
TEST(MsHandleTable, ThreadsTakeDistinctSlots) {
  constexpr int kThreads = 8, kRounds = 200;
  // The thread library locks only in a process that declared itself threaded.
  ASSERT_EQ(ThrProcInit(), THR_RC_OK);
  ASSERT_EQ(MsRInit(kThreads), 0);
  std::atomic<int> holders[kThreads] = {};
  std::atomic<int> clashes{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        int h = -1;
        if (MsRCreateHdl(&h) != 0 || h < 0 || h >= kThreads) {
          ++failures;
          continue;
        }
        if (holders[h].fetch_add(1) != 0)
          ++clashes;
        holders[h].fetch_sub(1);
        if (MsRDeleteHdl(&h) != 0)
          ++failures;
      }
    });
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(MsRFree(0), 0);
}

} // namespace
