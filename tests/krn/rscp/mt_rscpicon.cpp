// The icon texts and records handed out belong to the calling thread.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>

#include "krn/rscp/rscpicon.h"

TEST(RscpIconThreads, EachThreadKeepsItsOwnResult) {
  std::atomic<int> ready{0};
  std::atomic<bool> mismatch{false};
  auto worker = [&](uint32_t code, char c1, char c2) {
    const rscpIconBytes_t *r = rscp__GetIcon_i_bbbbbb(code);
    const char name[2] = {c1, c2};
    const char *text = rscp__GetIcon(name);
    char want_text[7];
    memcpy(want_text, text, 6);
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    // The other thread has made its calls by now.
    for (int i = 0; i < 1000; ++i) {
      if (r->bytes[3] != c1 || r->bytes[5] != c2 || memcmp(text, want_text, 6) != 0) mismatch = true;
      rscp__GetIcon_i_bbbbbb(code);
      rscp__GetIcon(name);
    }
  };
  std::thread a(worker, 0x110100u + 2232, '0', 'a');
  std::thread b(worker, 0x110100u + 37, '1', '1');
  a.join();
  b.join();
  EXPECT_FALSE(mismatch);
}
