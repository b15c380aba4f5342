// The choice started on eight threads at once from a cold start (mutex,
// cache): one thread reads the group, the others are served from the cache,
// and the picks stay whole (round robin shares them evenly).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thr/thrxx.h"
#include "krn/lg/lgxx.h"
#include "tests/krn/lg/lgchoicetest.h"

using namespace lgchoicetest;

TEST(LgChoiceThreads, ColdStartOnEightThreads) {
  ASSERT_EQ(ThrProcInit(), 0);
  ASSERT_EQ(LgInit(0), 0);
  const std::vector<Server> s = {Srv("app_0"), Srv("app_1", 3201), Srv("app_2", 3202), Srv("app_3", 3203)};
  Def d;
  d.reread = 1000;
  mspeer::Peer peer(mspeer::Script(
      {Join({{lgtest::kLogin, lgtest::kAccept, lgtest::Storage(DefEntry("MT", d) + ServerEntries(s))}, Reread(s),
             {lgtest::kLogout, lgtest::kClose}})}));
  const std::string port = peer.Port();
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::mutex m;
  std::map<std::string, int> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < 5; ++i) {
        char addr[46], release[16], name[41];
        unsigned short p = 0;
        unsigned char flag = 0;
        if (LgGroupSec("127.0.0.1", port.c_str(), "MT", addr, sizeof addr, &p, release, sizeof release, &flag, name,
                       sizeof name) != 0 ||
            flag != 1) {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> l(m);
        ++seen[name];
      }
    });
  go = true;
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(seen.size(), 4u);
  for (const auto &[name, n] : seen)
    EXPECT_EQ(n, 10) << name;
  peer.ExpectClean();
}
