// The buffered connect through a router, each case in a network namespace of
// its own (the router listens on the fixed router port there): the record on
// the wire, the router's pong, error, early data or silence, and a route of
// one hop that needs no router. Skipped with a message where namespaces are
// refused.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/ni/nibuf.h"
#include "base/ni/nixxhs.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/nictl.h"
#include "tests/peers/rawframe.h"
#include "tests/peers/router.h"

namespace {

// Exit codes for a failed setup: Check skips on kNoNamespace and stops on kNoSetup, so no test
// body may return 90 or 91.
constexpr int kNoNamespace = 90;
constexpr int kNoSetup = 91;

// The record the client sends for /H/gate1/H/target/S/3200: the first hop
// taken, one left.
std::string SentRecord() {
  return nictl::RouteRecord({{"gate1", "3299", ""}, {"target", "3200", ""}}, 0, 1, 12);
}

// Runs body in a child inside a new network namespace with NI started and
// gate1 known as 127.0.0.1; the child's exit code (0 ok, else the failing step).
template <typename Fn> int InNamespace(Fn body) {
  // The namespace change happens only in the child, so the test process and the other tests keep
  // their own network.
  return nitest::RunInChild([&]() -> int {
    if (unshare(CLONE_NEWNET) != 0)
      return kNoNamespace;
    // A new namespace starts with lo down; without it neither the router on 3299 nor the target on
    // 3200 is reachable at 127.0.0.1.
    if (system("ip link set lo up") != 0)
      return kNoSetup;
    ThrProcInit();
    if (NiInit() != 0 || NiISetHBufEntry(0, "gate1", "127.0.0.1", 12, 0) != 0)
      return kNoSetup;
    const int rc = body();
    NiExit();
    return rc;
  });
}

class NiRouteConnectTest : public nitest::NiTest {
protected:
  void Check(int rc) {
    if (rc == kNoNamespace)
      GTEST_SKIP() << "network namespaces are refused here (unshare CLONE_NEWNET needs CAP_SYS_ADMIN)";
    // ASSERT stops the test here, so a setup failure is not reported as an ordinary step failure.
    ASSERT_NE(rc, kNoSetup) << "could not set up the namespace";
    EXPECT_EQ(rc, 0) << Trace();
  }
};

TEST_F(NiRouteConnectTest, ThroughARouterThatAcceptsTheRoute) {
  Check(InNamespace([]() -> int {
    // This listener stands for target: the router opens its relayed connection to port 3200 here.
    int listenFd = router::ListenOn(3200);
    if (listenFd < 0)
      return 1;
    NITAB *h = nullptr;
    // The buffered pass runs first, then the plain one; each pass has its own router, while the
    // listener is shared.
    for (unsigned char buffered : {1, 0}) {
      router::Process r(3299, SentRecord(), router::Mode::PongAndRelay, 0, 3200);
      if (NiBufIConnect("/H/gate1/H/target/S/3200", "3200", nullptr, 0, NI_PROTO_FAM_UNSPEC, NI_BLOCK, 0, buffered,
                        &tf, &h) != 0)
        return 2;
      // Behind the router the target answers; plain handles are plain again.
      if ((h->con.mpXhdl != nullptr) != (buffered == 1) || h->con.mSocket.family == SI_AF_UNIX)
        return 3;
      // Waits up to 10 s for the router's relayed connection before accepting it.
      pollfd p = {listenFd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1)
        return 4;
      rawframe::Peer target(accept(listenFd, nullptr, nullptr));
      if (!target.SendFrame("from target"))
        return 5;
      char buf[64];
      int n = 0;
      // Only the buffered handle has mpXhdl, so it reads through NiBufIRead; the plain handle
      // reads one message with NI_MESG_IO.
      NI_RC rc = buffered ? NiBufIRead(h, h->con.mpXhdl, buf, sizeof buf, NI_BLOCK, &n)
                          : NiIRead(h, buf, sizeof buf, NI_BLOCK, NI_MESG_IO, &n);
      if (rc != 0 || std::string(buf, n) != "from target")
        return 6;
      NiICloseHandle(h, 0, 0);
      if (r.Wait() != router::kOk)
        return 7;
    }
    close(listenFd);
    return 0;
  }));
}

TEST_F(NiRouteConnectTest, ARouterErrorBecomesTheResultAndNoHandleRemains) {
  Check(InNamespace([]() -> int {
    for (unsigned char buffered : {1, 0}) {
      router::Process r(3299, SentRecord(), router::Mode::Error, NIEROUT_PERM_DENIED);
      NITAB *h = nullptr;
      // Cleared first, so error field 9 holds only what this connect writes.
      ErrClear();
      if (NiBufIConnect("/H/gate1/H/target/S/3200", "3200", nullptr, 0, NI_PROTO_FAM_UNSPEC, NI_BLOCK, 0, buffered,
                        &tf, &h) != NIEROUT_PERM_DENIED)
        return 10 + buffered;
      if (std::string(ErrGetFld(9)) != "no route permission for this client")
        return 20 + buffered;
      // An empty active list shows the failed connect released the handle it had created.
      if (g_pActiveHdlList != nullptr)
        return 30 + buffered;
      if (r.Wait() != router::kOk)
        return 40 + buffered;
    }
    return 0;
  }));
}

TEST_F(NiRouteConnectTest, UserDataBeforeThePongFailsTheConnect) {
  Check(InNamespace([]() -> int {
    router::Process r(3299, SentRecord(), router::Mode::DataFirst);
    NITAB *h = nullptr;
    ErrClear();
    // A plain connect (buffered 0); the router's data arrives where only its answer to the route
    // is expected.
    if (NiBufIConnect("/H/gate1/H/target/S/3200", "3200", nullptr, 0, NI_PROTO_FAM_UNSPEC, NI_BLOCK, 0, 0, &tf, &h) !=
        NIEINTERN)
      return 1;
    if (std::string(ErrGetFld(9)).find("invalid data received") == std::string::npos)
      return 2;
    if (g_pActiveHdlList != nullptr)
      return 3;
    return r.Wait() == router::kOk ? 0 : 4;
  }));
}

TEST_F(NiRouteConnectTest, ASilentRouterTimesAPlainConnectOut) {
  Check(InNamespace([]() -> int {
    // This route carries the password top/secret, so the record expected by the router differs
    // from SentRecord.
    router::Process r(3299, nictl::RouteRecord({{"gate1", "3299", "top/secret"}, {"target", "3200", ""}}, 0, 1, 22),
                      router::Mode::Silent);
    NITAB *h = nullptr;
    ErrClear();
    // A timeout of 300 instead of NI_BLOCK, so the silent router ends the connect with NIETIMEOUT.
    if (NiBufIConnect("/H/gate1/P/top/secret/H/target/S/3200", "3200", nullptr, 0, NI_PROTO_FAM_UNSPEC, 300, 0, 0,
                      &tf, &h) != NIETIMEOUT)
      return 1;
    const std::string detail = ErrGetFld(9);
    // The password is shown as *** in the error text, never as top/secret.
    if (detail.find("route connect '/H/gate1/P/***/H/target/S/3200' timeout") == std::string::npos)
      return 2;
    if (g_pActiveHdlList != nullptr)
      return 3;
    return r.Wait() == router::kOk ? 0 : 4;
  }));
}

TEST_F(NiRouteConnectTest, ABufferedConnectWithTimeOutZeroLeavesTheAnswerToTheNextCall) {
  Check(InNamespace([]() -> int {
    NITAB *h = nullptr;
    {
      // While the router has not answered, user messages wait.
      router::Process r(3299, SentRecord(), router::Mode::Silent);
      // Timeout 0 on a buffered connect: it returns before any answer, with 0 or NIECONN_PENDING.
      NI_RC rc = NiBufIConnect("/H/gate1/H/target/S/3200", "3200", nullptr, 0, NI_PROTO_FAM_UNSPEC, 0, 0, 1, &tf, &h);
      if (rc != 0 && rc != NIECONN_PENDING)
        return 1;
      // The handle is left waiting for the router's answer.
      if (h->con.mpXhdl == nullptr || h->con.mpXhdl->mStat != NIBUF_STAT_CONN_WAIT)
        return 2;
      NIBUFFER *b = nullptr;
      NiBufAlloc(&b, 4, "msg");
      memcpy(b->data, "wait", 4);
      b->len = 4;
      // A send with timeout 0 times out and leaves the buffer with the caller (b not null), so it
      // is freed here.
      if (NiBufSend(h->mHdl, &b, 0) != NIETIMEOUT || b == nullptr)
        return 3;
      NiBufFree(&b);
      NiICloseHandle(h, 0, 0);
    }
    // The router's error comes with the next call that reads.
    router::Process r(3299, SentRecord(), router::Mode::Error, NIEROUT_CONN_REFUSED);
    NI_RC rc = NiBufIConnect("/H/gate1/H/target/S/3200", "3200", nullptr, 0, NI_PROTO_FAM_UNSPEC, 0, 0, 1, &tf, &h);
    if (rc != 0 && rc != NIECONN_PENDING)
      return 4;
    NIBUFFER *in = nullptr;
    // The refusal surfaces on the first blocking read, and no buffer is handed out.
    if (NiBufReceive(h->mHdl, &in, NI_BLOCK) != NIEROUT_CONN_REFUSED || in != nullptr)
      return 5;
    NiICloseHandle(h, 0, 0);
    return 0;
  }));
}

TEST_F(NiRouteConnectTest, ARouteOfOneHopConnectsDirectly) {
  Check(InNamespace([]() -> int {
    // No router runs here: a route of a single /H/…/S/ hop goes straight to this listener.
    rawframe::Listener target;
    const std::string port = std::to_string(target.port());
    const std::string route = "/H/127.0.0.1/S/" + port;
    NITAB *h = nullptr;
    if (NiBufIConnect(route.c_str(), port.c_str(), nullptr, 0, NI_PROTO_FAM_IPv4, NI_BLOCK, 0, 1, &tf, &h) != 0)
      return 1;
    // The buffered handle is ready at once, with no wait for a router's answer.
    if (h->con.mpXhdl->mStat != NIBUF_STAT_OK)
      return 2;
    rawframe::Peer peer(target.Accept());
    NIBUFFER *b = nullptr;
    NiBufAlloc(&b, 2, "msg");
    memcpy(b->data, "hi", 2);
    b->len = 2;
    if (NiBufSend(h->mHdl, &b, NI_BLOCK) != 0)
      return 3;
    // The first bytes on the wire are the user's: no record went out.
    if (peer.Recv(6) != rawframe::Frame("hi"))
      return 4;
    NiICloseHandle(h, 0, 0);
    return 0;
  }));
}

} // namespace

namespace {

// A hundred clients through one router hop, all through the public calls.
TEST_F(NiRouteConnectTest, AHundredClientsThroughARouterExchangeTheirMessages) {
  Check(InNamespace([]() -> int {
    // Message i grows by 50 bytes per client; client 99 sends "message of client 99" plus 4950
    // 'm's, 4970 bytes, within the 8192 byte buffer.
    constexpr int kClients = 100;
    uint16_t port = 3200;
    NI_HDL lis = -1;
    // The server handle takes port 3200, where the router relays every client.
    if (NiBufServerHandleForPort(&port, &lis) != 0)
      return 1;
    router::Process r(3299, SentRecord(), router::Mode::PongAndRelay, 0, 3200, kClients);
    std::vector<NI_HDL> clients, served;
    for (int i = 0; i < kClients; ++i) {
      NI_HDL c = -1;
      if (NiBufHandle("/H/gate1/H/target/S/3200", "3200", NI_BLOCK, &c) != 0)
        return 2;
      NI_HDL s = -1;
      // Each client is accepted before the next connects, so served[i] is the server end of
      // clients[i].
      if (NiAcceptEx(lis, 10000, &s, nullptr, nullptr) != 0)
        return 3;
      const std::string msg = "message of client " + std::to_string(i) + std::string(static_cast<size_t>(i) * 50, 'm');
      int n = 0;
      if (NiWrite(c, msg.data(), static_cast<int>(msg.size()), NI_BLOCK, &n) != 0)
        return 4;
      char buf[8192];
      if (NiRead(s, buf, sizeof buf, 10000, &n) != 0 || std::string(buf, n) != msg)
        return 5;
      // The server echoes the message, so data passes both ways through the router.
      if (NiWrite(s, buf, n, NI_BLOCK, &n) != 0 || NiRead(c, buf, sizeof buf, 10000, &n) != 0 ||
          std::string(buf, n) != msg)
        return 6;
      // Handles stay open until the loop ends, so all hundred connections are held at once.
      clients.push_back(c);
      served.push_back(s);
    }
    for (NI_HDL h : clients)
      if (NiCloseHandle(h) != 0)
        return 7;
    for (NI_HDL h : served)
      if (NiCloseHandle(h) != 0)
        return 8;
    // After every close, no handle may remain in the active list.
    if (NiCloseHandle(lis) != 0 || g_pActiveHdlList != nullptr)
      return 9;
    return r.Wait() == router::kOk ? 0 : 10;
  }));
}

} // namespace

namespace {

// Two routers one behind the other: the first takes its hop and forwards the
// record to the second, whose answer comes back to the client through it.
TEST_F(NiRouteConnectTest, TwoRoutersOneBehindTheOther) {
  Check(InNamespace([]() -> int {
    const std::vector<nictl::Hop> hops = {{"gate1", "3299", ""}, {"gate2", "3299", "pw2"}, {"target", "3200", ""}};
    constexpr uint32_t kSecond = 0x7F000002; // 127.0.0.2
    // The first pass lets the second router accept; the second pass has it refuse with
    // NIEROUT_CONN_REFUSED.
    for (bool accepts : {true, false}) {
      int listenFd = router::ListenOn(3200);
      if (listenFd < 0)
        return 1;
      router::Config first;
      first.port = 3299;
      // The first router gets the record with two hops still to take and forwards the record with
      // one left.
      first.expected = nictl::RouteRecord(hops, 0, 2, 12);
      first.mode = router::Mode::Forward;
      first.nextIp = kSecond;
      first.nextPort = 3299;
      first.forward = nictl::RouteRecord(hops, 0, 1, 12 + 15);
      router::Config second;
      second.listenIp = kSecond;
      second.port = 3299;
      second.expected = first.forward;
      second.mode = accepts ? router::Mode::PongAndRelay : router::Mode::Error;
      second.code = NIEROUT_CONN_REFUSED;
      second.nextPort = 3200;
      // The second router is started before the first, which forwards to it.
      router::Process r2(second);
      router::Process r1(first);
      NI_HDL h = -1;
      const NI_RC rc = NiBufHandle("/H/gate1/H/gate2/P/pw2/H/target/S/3200", "3200", NI_BLOCK, &h);
      if (!accepts) {
        // Nothing reaches target on refusal, so the listener is closed at once; the handle must
        // stay -1 and none may remain.
        close(listenFd);
        if (rc != NIEROUT_CONN_REFUSED || h != -1 || g_pActiveHdlList != nullptr)
          return 2;
        continue;
      }
      if (rc != 0)
        return 3;
      pollfd p = {listenFd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1)
        return 4;
      rawframe::Peer target(accept(listenFd, nullptr, nullptr));
      int n = 0;
      if (NiWrite(h, "through two", 11, NI_BLOCK, &n) != 0)
        return 5;
      std::string got;
      if (!target.RecvFrame(&got) || got != "through two")
        return 6;
      NiCloseHandle(h);
      close(listenFd);
      if (r1.Wait() != router::kOk || r2.Wait() != router::kOk)
        return 7;
    }
    return 0;
  }));
}

} // namespace
