// Threads building, reading and executing blocks at the same time: each
// works on its own scratch areas and reader position.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "krn/ad/adxx.h"
#include "tests/krn/ad/adtest.h"

namespace {

// Eight threads each run 200 rounds of building, reading back and executing their own blocks at
// the same time, so any scratch area or reader position shared between threads shows up as wrong
// records, wrong counts or wrong reply lengths.
TEST(AdThreads, EightThreadsBuildReadAndExecute) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int round = 0; round < 200; ++round) {
        // The block size cycles through 1 to 20 records and differs between threads in the same
        // round: for thread 3 in round 19 it is 1 + 22 % 20 = 3.
        const int n = 1 + (t + round) % 20;
        unsigned char *blk = nullptr;
        int len = 0;
        for (int i = 0; i < n; ++i) {
          AD_REC r = adtest::Rec(AD_RZL_STRG, "thread " + std::to_string(t) + " record " + std::to_string(i));
          // Mode 1 starts a new block and mode 2 appends to it, so only the first record of a
          // round passes 1.
          if (AdWriteRec(&r, i == 0 ? 1 : 2, &blk, &len) != 0)
            ++bad;
        }
        // Reading and executing work on a string this thread owns instead of on the block pointer
        // the writer returned.
        const std::string copy(reinterpret_cast<char *>(blk), static_cast<size_t>(len));
        int state = AD_READ_FIRST, seen = 0;
        do {
          AD_REC *rec = nullptr;
          if (AdReadRec(reinterpret_cast<const unsigned char *>(copy.data()), len, &state, &rec) != 0 ||
              rec == nullptr) {
            ++bad;
            break;
          }
          // Records come back in the order they were written, so the seen-th record must carry the
          // text with index seen.
          const std::string want = "thread " + std::to_string(t) + " record " + std::to_string(seen);
          if (memcmp(rec->data, want.data(), want.size()) != 0)
            ++bad;
          ++seen;
        } while (state == AD_READ_MORE);
        if (seen != n)
          ++bad;
        unsigned char *rp = nullptr;
        int rl = 0;
        // Storage records get no self-identification record in front, so n requests should give a
        // reply of exactly n records after the header.
        if (AdExecBlk(reinterpret_cast<const unsigned char *>(copy.data()), len, &rp, &rl) != 0 ||
            rl != AD_HDR_LEN + n * AD_REC_LEN)
          ++bad;
      }
    });
  }
  for (auto &th : threads)
    th.join();
  // The counter is atomic so increments from all eight threads are kept, and zero means every
  // write, read, comparison, count and execution passed.
  EXPECT_EQ(bad.load(), 0);
}

} // namespace
