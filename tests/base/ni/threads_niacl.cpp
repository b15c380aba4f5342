// Access control lists under threads: two threads accept loopback
// connections on their own listen handles while a third loads good and bad
// lists on both, dumps, flushes and reads the status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/ni/nixxacl.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/rawframe.h"

namespace {

// Adds nothing to NiStarted; the test below owns and closes its two listen handles itself.
class NiAclThreadTest : public nitest::NiStarted {};

TEST_F(NiAclThreadTest, AcceptsWhileListsAreReplacedDumpedAndFlushed) {
  constexpr int kRounds = 60;
  NI_HDL lis[2] = {-1, -1};
  // Both ports are overwritten by NiServerHandleForPort, and each acceptor then connects to the
  // port of its own handle.
  uint16_t port[2] = {0xFFFF, 0xFFFF};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(NiServerHandleForPort(&port[i], &lis[i]), 0);
    // Each handle starts with a list that permits the loopback range, so early accepts can succeed
    // before the loader changes anything.
    ASSERT_EQ(NiAclCreate(lis[i], "permit 127.0.0.0/8\n", nullptr), 0);
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> permitted{0};
  std::atomic<int> denied{0};
  std::vector<std::thread> acceptors;
  for (int i = 0; i < 2; ++i)
    acceptors.emplace_back([&, i] {
      // Each round either counts as bad (the raw connect or the accept failed) or as permitted or
      // denied, so with no bad rounds the two acceptors account for exactly 2 * kRounds outcomes.
      for (int r = 0; r < kRounds; ++r) {
        int s = rawframe::Peer::ConnectTcp(port[i]);
        if (s < 0) {
          ++bad;
          continue;
        }
        NI_HDL con = -1;
        // The result depends on whichever list the loader last put on this handle: 0 counts as
        // permitted, NIEACLDENY as denied, and anything else, including a timeout, as bad.
        NI_RC rc = NiAcceptEx(lis[i], 5000, &con, nullptr, nullptr);
        if (rc == 0) {
          ++permitted;
          NiCloseHandle(con);
        } else if (rc == NIEACLDENY) {
          ++denied;
        } else {
          ++bad;
        }
        close(s);
      }
    });
  std::thread loader([&] {
    const char *texts[] = {"deny 127.0.0.1\npermit 10.0.0.0/8\n", "allow 127.0.0.0/8\n", "permit 127.0.0.0/8 3\n",
                           "permit ::1\n"};
    char buf[64];
    for (unsigned n = 0; !done.load(); ++n) {
      // n % 2 picks the handle and n % 4 the text, so lis[0] only ever gets texts 0 and 2 and
      // lis[1] only texts 1 and 3.
      NI_HDL h = lis[n % 2];
      NI_RC rc = NiAclCreate(h, texts[n % 4], nullptr);
      // A load may fail with NIEACLLOAD or NIEINVAL, but dump, flush and status must still work on
      // the handle afterwards.
      if (rc != 0 && rc != NIEACLLOAD && rc != NIEINVAL)
        ++bad;
      if (NiAclDump(h, nullptr, buf, sizeof buf) != 0 || NiAclFlush(h) != 0)
        ++bad;
      NI_RC st = NiAclGetStatus(h);
      if (st != 0 && st != NIEINVAL)
        ++bad;
    }
  });
  for (std::thread &t : acceptors)
    t.join();
  // done is set only after both acceptors end, so the lists keep changing for every accept.
  done = true;
  loader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(permitted + denied, 2 * kRounds);
  for (NI_HDL h : lis)
    EXPECT_EQ(NiCloseHandle(h), 0);
  // Closing both listen handles must leave the active handle list empty.
  EXPECT_EQ(g_pActiveHdlList, nullptr);
}

} // namespace
