// The report buffers under appends from several threads while another
// thread collects: every character arrives once, and no entry is torn.

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "krn/uxport/uxlinux.h"

// Four writers each append 500 seven-character entries, alternating the two trace calls, while one
// collector drains. The total length together with every entry's presence shows that nothing was
// lost, doubled or torn.
TEST(UxLinuxThreads, AppendsAndCollectsLoseNothing) {
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<bool> done{false};
  std::string collected;
  std::thread collector([&] {
    char *text = nullptr;
    for (;;) {
      // done is read before draining, so after the writers have finished, one more full drain runs
      // before the loop ends.
      bool last = done.load();
      // A non-zero return means text was handed over as a heap string that the caller frees.
      while (LinZAMMTrace(&text) != 0) {
        collected += text;
        free(text);
      }
      if (last) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          LINTrace1("<%d:%03d>", t, i);
        } else {
          LINTrace3("<%d:%03d>", t, i);
        }
      }
    });
  }
  for (auto &w : writers) w.join();
  done = true;
  collector.join();
  // Each entry <t:iii> is 7 characters, since t is one digit and i is below 1000.
  ASSERT_EQ(collected.size(), size_t(kThreads * kEach * 7));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      char entry[16];
      snprintf(entry, sizeof entry, "<%d:%03d>", t, i);
      EXPECT_NE(collected.find(entry), std::string::npos) << entry;
    }
  }
}
