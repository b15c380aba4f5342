// The accept list and the trace for chosen peers on connections from a client
// that is really elsewhere: a network namespace behind a veth pair, with many
// source addresses (tests/base/ni/nspeer.h). Each test runs in a child
// process that owns the namespaces.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"
#include "tests/base/ni/nspeer.h"

namespace {

// The listener's Unix domain twin lives in the file system, which the
// namespaces share: tests of this program running at once take their own port.
const uint16_t kPort = static_cast<uint16_t>(20000 + getpid() % 20000);

struct Entry {
  std::string addr;
  int type;
  int count;
  bool operator==(const Entry &o) const { return addr == o.addr && type == o.type && count == o.count; }
};

std::vector<Entry> List() {
  NI_NODEADDR *addrs = nullptr;
  unsigned char *types = nullptr;
  uint16_t *counts = nullptr;
  unsigned n = 0;
  std::vector<Entry> out;
  if (NiAlGetList(&addrs, &types, &counts, &n) != 0)
    return out;
  for (unsigned i = 0; i < n; ++i) {
    char text[NI_NODEADDR_STR_LEN];
    out.push_back({NiAddrToStr2(&addrs[i], text, sizeof text, 1), types[i], counts[i]});
  }
  free(addrs);
  free(types);
  free(counts);
  return out;
}

class NiAlNetnsTest : public nitest::NiTest {
protected:
  // Runs body(client, listen handle) in a child with the namespaces made and
  // NI started; skips when namespaces are refused.
  template <typename Body> void Run(Body body) {
    const int rc = nitest::RunInChild([&]() -> int {
      nspeer::Client client;
      int setup = client.Setup();
      if (setup != 0)
        return setup;
      ThrProcInit();
      setenv("KUV_IPv6_ACTIVE", "1", 1);
      uint16_t port = kPort;
      NI_HDL lis = -1;
      if (NiInit() != 0 || NiServerHandleForPort(&port, &lis) != 0)
        return 2;
      int rc = body(client, lis);
      NiAlRelease();
      const NI_NODEADDR zero = {};
      NiClearTraceForPeer(&zero, &zero);
      NiCloseHandle(lis);
      if (rc == 0 && g_pActiveHdlList != nullptr)
        rc = 3; // a handle was left
      NiExit();
      return rc;
    });
    if (rc == nspeer::kNoNamespace)
      GTEST_SKIP() << "network namespaces are refused here (unshare CLONE_NEWNET needs CAP_SYS_ADMIN)";
    ASSERT_NE(rc, nspeer::kNoSetup) << "could not set up the namespaces";
    EXPECT_EQ(rc, 0) << Trace();
  }
};

NI_RC Accept(NI_HDL lis, NI_HDL *out) { return NiAcceptEx(lis, 5000, out, nullptr, nullptr); }

TEST_F(NiAlNetnsTest, LimitsPerKindOfPeer) {
  Level(2);
  Run([](nspeer::Client &c, NI_HDL lis) -> int {
    NITEST_STEP(10, NiAlInit(10, 2, 5, 1) == 0);
    std::vector<NI_HDL> held;
    NI_HDL h = -1;
    for (int i = 0; i < 2; ++i) {
      NITEST_STEP(11, c.Connect("10.9.0.2", kPort) && Accept(lis, &h) == 0);
      held.push_back(h);
    }
    // The third connection of the unknown peer: refused, no handle handed out.
    h = -1;
    NITEST_STEP(12, c.Connect("10.9.0.2", kPort) && Accept(lis, &h) == NIETIMEOUT && h == -1);
    NITEST_STEP(13, List() == (std::vector<Entry>{{"10.9.0.2", NI_AL_TYPE_UNKNOWN, 2}}));
    // Friendly now, and the classified connection no longer counts: four more.
    NITEST_STEP(14, NiAlChangeType(held[0], NI_AL_TYPE_FRIENDLY) == 0);
    NITEST_STEP(15, List() == (std::vector<Entry>{{"10.9.0.2", NI_AL_TYPE_FRIENDLY, 1}}));
    for (int i = 0; i < 4; ++i) {
      NITEST_STEP(16, c.Connect("10.9.0.2", kPort) && Accept(lis, &h) == 0);
      held.push_back(h);
    }
    NITEST_STEP(17, c.Connect("10.9.0.2", kPort) && Accept(lis, &h) == NIETIMEOUT);
    // A second classification of the same handle changes nothing.
    NITEST_STEP(18, NiAlChangeType(held[0], NI_AL_TYPE_INVADER) == 0);
    NITEST_STEP(19, List() == (std::vector<Entry>{{"10.9.0.2", NI_AL_TYPE_FRIENDLY, 5}}));
    // Closing counts down; the classified handle was no longer counted.
    for (NI_HDL x : held)
      NiCloseHandle(x);
    held.clear();
    NITEST_STEP(20, List() == (std::vector<Entry>{{"10.9.0.2", NI_AL_TYPE_FRIENDLY, 0}}));

    // A suspicious peer gets one connection; an invader none.
    const NI_NODEADDR sus = nitest::Addr("::ffff:10.9.0.10");
    const NI_NODEADDR inv = nitest::Addr("fd00:9::2");
    NITEST_STEP(21, NiAlChangeType2(&sus, NI_AL_TYPE_SUSPICIOUS, 1) == 0 && NiAlChangeType2(&inv, NI_AL_TYPE_INVADER, 1) == 0);
    NITEST_STEP(22, c.Connect("10.9.0.10", kPort) && Accept(lis, &h) == 0);
    held.push_back(h);
    NITEST_STEP(23, c.Connect("10.9.0.10", kPort) && Accept(lis, &h) == NIETIMEOUT);
    for (int i = 0; i < 2; ++i)
      NITEST_STEP(24, c.Connect("fd00:9::2", kPort) && Accept(lis, &h) == NIETIMEOUT);
    // The listen handle stays usable.
    NITEST_STEP(25, c.Connect("10.9.0.11", kPort) && Accept(lis, &h) == 0);
    held.push_back(h);
    // The list goes while two connections are counted; their close finds nothing.
    NITEST_STEP(26, NiAlRelease() == 0);
    for (NI_HDL x : held)
      NITEST_STEP(27, NiCloseHandle(x) == 0);
    NITEST_STEP(28, NiAlInit(10, 1, 1, 1) == 0 && List().empty());
    c.DropAll();
    return 0;
  });
  const std::string t = Trace();
  EXPECT_NE(t.find("NiAlInit: accept list initialized (size=10; max conns: 2/5/1)"), std::string::npos) << t;
  EXPECT_NE(t.find("NiIAlCheckAccept: connection rejected (unknown peer 10.9.0.2; max=2)"), std::string::npos) << t;
  EXPECT_NE(t.find("NiIAlCheckAccept: connection rejected (friendly peer 10.9.0.2; max=5)"), std::string::npos) << t;
  EXPECT_NE(t.find("NiIAlCheckAccept: connection rejected (suspicious peer 10.9.0.10; max=1)"), std::string::npos)
      << t;
  EXPECT_EQ(nitest::CountOf(t, "NiIAlCheckAccept: connection rejected (invader peer fd00:9::2)"), 2) << t;
}

TEST_F(NiAlNetnsTest, AFullTable) {
  Level(2);
  Run([](nspeer::Client &c, NI_HDL lis) -> int {
    NITEST_STEP(10, NiAlInit(10, 1, 1, 1) == 0);
    std::vector<NI_HDL> held;
    NI_HDL h = -1;
    std::vector<Entry> expected;
    for (int i = 10; i < 20; ++i) {
      const std::string src = "10.9.0." + std::to_string(i);
      NITEST_STEP(11, c.Connect(src.c_str(), kPort) && Accept(lis, &h) == 0);
      held.push_back(h);
      expected.push_back({src, NI_AL_TYPE_UNKNOWN, 1});
    }
    // An eleventh peer finds no entry: accepted, and counted nowhere.
    NITEST_STEP(12, c.Connect("10.9.0.20", kPort) && Accept(lis, &h) == 0);
    NITEST_STEP(13, NiCloseHandle(h) == 0);
    NITEST_STEP(14, c.Connect("10.9.0.20", kPort) && Accept(lis, &h) == 0);
    NI_HDL eleventh = h;
    NITEST_STEP(15, List() == expected);
    // A friendly entry without connections is taken over by a new peer.
    NITEST_STEP(16, NiAlChangeType(held[5], NI_AL_TYPE_FRIENDLY) == 0);
    NITEST_STEP(17, c.Connect("10.9.0.21", kPort) && Accept(lis, &h) == 0);
    held.push_back(h);
    expected[5] = {"10.9.0.21", NI_AL_TYPE_UNKNOWN, 1};
    NITEST_STEP(18, List() == expected);
    // The entry's old peer is a new one now, and the table is full again.
    NITEST_STEP(19, c.Connect("10.9.0.15", kPort) && Accept(lis, &h) == 0);
    held.push_back(h);
    NITEST_STEP(20, List() == expected);
    // Connections of the own host count nowhere: the own veth address, and loopback.
    const NI_NODEADDR self = nitest::Addr("::ffff:10.9.0.1");
    const NI_NODEADDR lo = nitest::Addr("::ffff:127.0.0.1");
    for (const NI_NODEADDR *a : {&self, &self, &lo, &lo}) {
      NI_HDL con = -1;
      NITEST_STEP(21, NiRawHandleForAddr(a, kPort, 5000, &con) == 0 && Accept(lis, &h) == 0);
      held.push_back(con);
      held.push_back(h);
    }
    // A plain TCP connection from the own veth address.
    int raw = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, "10.9.0.1", &a.sin_addr);
    NITEST_STEP(22, connect(raw, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && Accept(lis, &h) == 0);
    held.push_back(h);
    NITEST_STEP(23, List() == expected);
    close(raw);
    NiCloseHandle(eleventh);
    for (NI_HDL x : held)
      NiCloseHandle(x);
    c.DropAll();
    return 0;
  });
  const std::string t = Trace();
  EXPECT_NE(t.find("NiIAlFindEntry: last free accept list entry in use (10)"), std::string::npos) << t;
  EXPECT_NE(t.find("NiIAlFindEntry: no free slot found (max=10)"), std::string::npos) << t;
}

TEST_F(NiAlNetnsTest, APeerInARangeIsTracedInFull) {
  Level(1);
  Run([](nspeer::Client &c, NI_HDL lis) -> int {
    const NI_NODEADDR net = nitest::Addr("::ffff:10.9.0.0");
    const NI_NODEADDR mask = nitest::Prefix(120);
    const NI_NODEADDR six = nitest::Addr("fd00:9::");
    const NI_NODEADDR m64 = nitest::Prefix(64);
    NITEST_STEP(10, NiSetTraceForPeer(&net, &mask) == 0 && NiSetTraceForPeer(&six, &m64) == 0);
    NI_HDL h[3];
    NITEST_STEP(11, c.Connect("10.9.0.2", kPort) && Accept(lis, &h[0]) == 0);
    NITEST_STEP(12, c.Connect("fd00:9::2", kPort) && Accept(lis, &h[1]) == 0);
    // Removing the ranges changes no handle marked already; new ones are not.
    NITEST_STEP(13, NiClearTraceForPeer(&net, &mask) == 0);
    NITEST_STEP(14, c.Connect("10.9.0.2", kPort) && Accept(lis, &h[2]) == 0);
    for (NI_HDL x : h)
      NiCloseHandle(x);
    c.DropAll();
    return 0;
  });
  const std::string t = Trace();
  const size_t first = t.find("NiICheckPeerAddr: peer of hdl ");
  ASSERT_NE(first, std::string::npos) << t;
  EXPECT_NE(t.find("matches trace mask 10.9.0.0/24", first), std::string::npos) << t;
  EXPECT_NE(t.find("matches trace mask fd00:9::/64"), std::string::npos) << t;
  EXPECT_EQ(nitest::CountOf(t, "NiICheckPeerAddr: peer of hdl"), 2) << t;
  // The accept's own line about each marked handle, written at level 1.
  EXPECT_EQ(nitest::CountOf(t, "NiIAccept2: hdl "), 4) << t; // accepted from, took local address
}

} // namespace
