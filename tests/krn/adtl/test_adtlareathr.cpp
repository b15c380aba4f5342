// Threads that serve storage requests against one area at the same time:
// every entry lands, none is lost to another thread's write or growth.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "krn/adtl/adtlxx.h"
#include "krn/adtl/adtlxxarea.h"
#include "tests/krn/adtl/adtlareatest.h"

namespace {

using adtltest::Name;
using adtltest::Ask;
using adtltest::Text40;

TEST(AdtlAreaThreads, WritersAndReaders) {
  // Starts the default area with the smallest tables, so that the 450 creates below make the text
  // table grow while other threads are still creating and reading.
  ASSERT_EQ(AdtlInit(0, 0, 0), 0);
  constexpr int kThreads = 3, kEntries = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      unsigned char d[AD_DATA_LEN];
      for (int i = 0; i < kEntries; ++i) {
        const std::string n = Name("T" + std::to_string(t) + "_" + std::to_string(i));
        // Each name is unique to its thread and index, so every create must succeed; a failed
        // ASSERT leaves only this lambda, not the test.
        ASSERT_EQ(AdtlStrgBldRqCreateText(d, n.c_str(), Text40(n).c_str()), 0);
        ASSERT_EQ(Ask(d).back().rc, 0);
        // A read-all between creates walks the whole table while other threads may be growing it;
        // its reply is not checked, only that it runs alongside.
        ASSERT_EQ(AdtlStrgBldRqReadallText(d), 0);
        Ask(d);
      }
    });
  for (std::thread &th : threads)
    th.join();
  // After every thread has joined, each of the 450 names must be found with its own name as its
  // value.
  unsigned char d[AD_DATA_LEN];
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEntries; ++i) {
      const std::string n = Name("T" + std::to_string(t) + "_" + std::to_string(i));
      ASSERT_EQ(AdtlStrgBldRqReadText(d, n.c_str()), 0);
      const adtltest::Reply r = Ask(d).back();
      ASSERT_EQ(r.rc, 0) << n;
      EXPECT_EQ(r.value(0, 40), Text40(n));
    }
  // Frees the default area so that no later test starts with these entries.
  AdtlFree();
}

} // namespace
