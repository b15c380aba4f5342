// Two threads accept connections of a client in another network namespace,
// each on its own listen handle, classify and close them, while other threads
// classify peers by address and list them, add and clear peers traced in
// full, and replace, dump and flush the access lists of the listen handles.
// Runs in a child process that owns the namespaces.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxacl.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"
#include "tests/base/ni/nspeer.h"

namespace {

constexpr int kRounds = 60;

// Runs in the child. It returns 0 on success, the Setup code if the namespaces fail, and 10 to 13
// for init, listen, bad-result and leftover-handle failures.
int RunTest() {
  nspeer::Client client;
  int rc = client.Setup();
  if (rc != 0)
    return rc;
  ThrProcInit();
  if (NiInit() != 0 || NiAlInit(10, 3, 5, 1) != 0)
    return 10;
  NI_HDL lis[2] = {-1, -1};
  // These ports are fixed because the client in the other namespace connects to them by number.
  uint16_t ports[2] = {3214, 3215};
  for (int i = 0; i < 2; ++i)
    if (NiServerHandleForPort(&ports[i], &lis[i]) != 0)
      return 11;

  std::mutex clientLock; // the client takes one request at a time
  std::atomic<int> bad{0};
  std::atomic<bool> done{false};

  auto acceptor = [&](int k) {
    std::vector<NI_HDL> held;
    for (int i = 0; i < kRounds; ++i) {
      const std::string src = "10.9.0." + std::to_string(10 + (i + k) % 5);
      {
        std::lock_guard<std::mutex> g(clientLock);
        if (!client.Connect(src.c_str(), ports[k]))
          ++bad;
      }
      NI_HDL h = -1;
      const NI_RC arc = NiAcceptEx(lis[k], 5000, &h, nullptr, nullptr);
      if (arc == 0) {
        if (i % 3 == 0)
          NiAlChangeType(h, NI_AL_TYPE_FRIENDLY);
        held.push_back(h);
        if (held.size() > 4) {
          NiCloseHandle(held.front());
          held.erase(held.begin());
        }
      } else if (arc != NIETIMEOUT && arc != NIEACLDENY) {
        ++bad;
      }
    }
    for (NI_HDL h : held)
      NiCloseHandle(h);
  };
  auto classifier = [&]() {
    const unsigned char types[] = {NI_AL_TYPE_FRIENDLY, NI_AL_TYPE_SUSPICIOUS, NI_AL_TYPE_FRIENDLY,
                                   NI_AL_TYPE_INVADER};
    for (int i = 0; !done; ++i) {
      const NI_NODEADDR a = nitest::Addr(("::ffff:10.9.0." + std::to_string(10 + i % 6)).c_str());
      if (NiAlChangeType2(&a, types[i % 4], i % 2) != 0)
        ++bad;
      NI_NODEADDR *addrs = nullptr;
      unsigned char *t = nullptr;
      uint16_t *counts = nullptr;
      unsigned n = 0;
      if (NiAlGetList(&addrs, &t, &counts, &n) != 0 || n > 10)
        ++bad;
      free(addrs);
      free(t);
      free(counts);
    }
  };
  auto tracer = [&]() {
    const NI_NODEADDR net = nitest::Addr("::ffff:10.9.0.0");
    const NI_NODEADDR m = nitest::Prefix(124);
    for (int i = 0; !done; ++i) {
      NiSetTraceForPeer(&net, &m); // NIETOO_SMALL when full
      if (i % 3 == 2)
        NiClearTraceForPeer(&net, &m);
      NI_NODEADDR addrs[NI_TRC_PEER_MAX];
      NI_NODEADDR masks[NI_TRC_PEER_MAX];
      unsigned found = 0;
      if (NiGetTraceForPeerList(addrs, masks, NI_TRC_PEER_MAX, &found) != 0 || found > NI_TRC_PEER_MAX)
        ++bad;
    }
  };
  // Results are ignored here; only concurrent use matters. Because texts use i % 3 and handles use
  // i % 2, every text meets every handle within six rounds.
  auto acls = [&]() {
    const char *texts[] = {"permit 10.9.0.0/24\n", "permit 10.9.0.8/29\ndeny 10.9.0.12\n", "allow nothing\n"};
    char dump[256];
    for (int i = 0; !done; ++i) {
      NiAclCreate(lis[i % 2], texts[i % 3], nullptr);
      NiAclDump(lis[i % 2], nullptr, dump, sizeof dump);
      if (i % 5 == 4)
        NiAclFlush(lis[i % 2]);
      NiAclGetStatus(lis[i % 2]);
    }
  };

  // The other threads start before the acceptors and run until done is set, after both acceptors
  // have joined.
  std::thread others[] = {std::thread(classifier), std::thread(tracer), std::thread(acls)};
  std::thread a0(acceptor, 0);
  std::thread a1(acceptor, 1);
  a0.join();
  a1.join();
  done = true;
  for (std::thread &t : others)
    t.join();
  client.DropAll();
  NiAlRelease();
  const NI_NODEADDR zero = {};
  NiClearTraceForPeer(&zero, &zero);
  for (NI_HDL h : lis)
    NiCloseHandle(h);
  if (bad != 0)
    rc = 12;
  else if (g_pActiveHdlList != nullptr)
    rc = 13;
  // NiExit is called only after the leftover-handle check has read g_pActiveHdlList.
  NiExit();
  return rc;
}

TEST(NiAlThreads, AcceptingWhileListsChange) {
  // kNoNamespace skips the test, kNoSetup fails it, and any other nonzero code fails the final
  // check.
  const int rc = nitest::RunInChild(RunTest);
  if (rc == nspeer::kNoNamespace)
    GTEST_SKIP() << "network namespaces are refused here (unshare CLONE_NEWNET needs CAP_SYS_ADMIN)";
  ASSERT_NE(rc, nspeer::kNoSetup) << "could not set up the namespaces";
  EXPECT_EQ(rc, 0);
}

} // namespace
