// Host lists matched on threads while another thread replaces and empties
// them (ThreadSanitizer run).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/sec/kssl/kssltest.h"

namespace {

using kssltest::KsslTest;

TEST_F(KsslTest, HostListReplacedWhileMatched) {
  Start();
  KSSL_HOSTLIST *list = nullptr;
  ASSERT_EQ(KuvISSLHostListAddEntries("*.corp,host1", 0, &list), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> matched{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      // At least some rounds each, however the threads are scheduled.
      for (int n = 0; n < 200 || !stop.load(); ++n) {
        // "x.corp" is in every list the writer makes (none while emptied),
        // "other" in none.
        if (KuvISSLMatchHostList("x.corp", 0, &list) == 0)
          ++matched;
        EXPECT_EQ(KuvISSLMatchHostList("other", 0, &list), 1);
      }
    });
  for (int i = 0; i < 300; ++i) {
    std::string text = "*.corp,h" + std::to_string(i);
    ASSERT_EQ(KuvISSLHostListAddEntries(text.c_str(), i % 3 == 0, &list), 0);
    if (i % 50 == 49) {
      ASSERT_EQ(KuvISSLHostListAddEntries(nullptr, 0, &list), 0);
    }
  }
  stop = true;
  for (auto &t : readers) t.join();
  ASSERT_EQ(KuvISSLHostListAddEntries("*.corp", 0, &list), 0);
  EXPECT_EQ(KuvISSLMatchHostList("x.corp", 0, &list), 0);
  KuvISSLFreeHostList(&list);
}

} // namespace
