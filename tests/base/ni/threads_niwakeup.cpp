// Wake-up clients on several threads attach, execute and detach while the
// owner waits in a select set, collects and finally closes the server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/ni/nixxi.h"
#include "base/ni/nixxsel.h"
#include "tests/base/ni/nitest.h"

namespace {

class NiWakeupThreads : public nitest::NiStarted {};

TEST_F(NiWakeupThreads, ClientsComeAndGoWhileTheOwnerCollectsAndCloses) {
  NI_WAKEUP_SERVER *server = nullptr;
  ASSERT_EQ(NiWakeupOpen(&server), 0);
  NISEL *set = nullptr;
  ASSERT_EQ(NiSelNewSet(&set), 0);
  ASSERT_EQ(NiSelSet(set, NiWakeupGetNiHdl(server), NISEL_READ, nullptr), 0);

  constexpr int kThreads = 4, kRounds = 50;
  std::atomic<int> sent{0}, failures{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        NI_WAKEUP_CLIENT *c = nullptr;
        if (NiWakeupAttach(server, &c) != 0) {
          ++failures;
          continue;
        }
        if (NiWakeupExec(c) == 0)
          ++sent;
        else
          ++failures;
        if (NiWakeupDetach(&c) != 0)
          ++failures;
      }
      ++done;
    });
  // A client the owner keeps past the close.
  NI_WAKEUP_CLIENT *kept = nullptr;
  ASSERT_EQ(NiWakeupAttach(server, &kept), 0);

  unsigned collected = 0;
  for (bool last = false; !last;) {
    last = done.load() == kThreads;
    if (NiSelSelect(set, last ? 0 : 50) != 0)
      continue;
    unsigned char r = 0;
    while (NiSelNext(set, &r, nullptr, nullptr, nullptr) != -1) {
    }
    unsigned n = 0;
    NI_RC rc = NiWakeupCollect(server, &n);
    ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc;
    collected += n;
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  // Datagrams of detached clients may be dropped: at most what was sent.
  EXPECT_LE(collected, static_cast<unsigned>(sent.load()));
  NiSelDestroySet(&set);
  EXPECT_EQ(NiWakeupClose(&server), 0);
  EXPECT_EQ(NiWakeupExec(kept), NIECONN_BROKEN);
  EXPECT_EQ(NiWakeupDetach(&kept), 0);
}

} // namespace
