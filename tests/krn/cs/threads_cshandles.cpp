// Handles taken and released from several threads at once (the table's
// critical section in threaded mode), each thread running its own streams.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/thr/thrxx.h"
#include "tests/krn/cs/cstest.h"

using namespace cstest;

TEST(CsThreads, HandlesAreNeverGivenTwiceAndStreamsStayApart) {
  ASSERT_EQ(ThrProcInit(), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      Bytes data = TextBytes(4000 + size_t(t) * 100, uint32_t(t));
      for (int round = 0; round < 40; ++round) {
        // Hold a few handles at once, then run a stream on a fresh one.
        int held[5];
        for (int &h : held)
          if (CsRGetHandle(&h) != 0) ++failures;
        Result c = Compress(data, Option(round % 2 == 1, 1 + round % 9, round % 3 == 0));
        Result d = Decompress(c.data);
        if (c.rc != 1 || d.rc != 1 || d.data != data) ++failures;
        for (int h : held) CsRCloseHandle(h);
      }
    });
  }
  // A handle given to two threads at once would mix their streams.
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int> now;
  int h;
  while (CsRGetHandle(&h) == 0) EXPECT_TRUE(now.insert(h).second);
  EXPECT_EQ(now.size(), 998u);
  CsRCloseAllHandles();
}
