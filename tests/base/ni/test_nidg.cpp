// Datagram handles on loopback, the socket option calls (values checked where
// they reach the system) and the inactive reverse-invoke entry points.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/ni/nixxri.h"
#include "base/si/siux.h"
#include "tests/base/ni/nitest.h"

namespace {

using nitest::Addr;

using nitest::CountHandles;

// Create and Bind record failures with EXPECT and return whatever the call left behind, so a test
// goes on to see later effects.
class NiDgTest : public nitest::NiStarted {
protected:
  NI_HDL Create(int family) {
    NI_HDL h = -1;
    EXPECT_EQ(NiDgHdlCreateForProto(&h, family), 0);
    return h;
  }
  // port is in and out: NI_FIND_FREE_PORT asks for a search and 0 lets the system choose. The
  // value written back is in host order, as the comparison with ntohs of getsockname's port shows.
  static uint16_t Bind(NI_HDL h, const char *addr, uint16_t port) {
    NI_NODEADDR a = Addr(addr);
    EXPECT_EQ(NiDgHdlBind3(h, &a, &port), 0);
    return port;
  }
};

TEST_F(NiDgTest, CreationChoosesTheFamilyAndRefusesOthers) {
  // Each case is one way of making a handle, paired with the socket family it must get. Every
  // handle starts unconnected with a datagram socket.
  struct Case {
    const char *what;
    std::function<NI_RC(NI_HDL *)> create;
    int family;
  } cases[] = {
      {"IPv4", [](NI_HDL *h) { return NiDgHdlCreateForProto(h, SI_AF_INET); }, SI_AF_INET},
      {"IPv6", [](NI_HDL *h) { return NiDgHdlCreateForProto(h, SI_AF_INET6); }, SI_AF_INET6},
      {"mapped address", [](NI_HDL *h) { NI_NODEADDR a = Addr("::ffff:127.0.0.1"); return NiDgHdlCreateForAddr(h, &a); },
       SI_AF_INET},
      {"IPv6 address", [](NI_HDL *h) { NI_NODEADDR a = Addr("::1"); return NiDgHdlCreateForAddr(h, &a); }, SI_AF_INET6},
      {"IPv4 policy", [](NI_HDL *h) { return NiDgHdlCreate(h); }, SI_AF_INET},
  };
  for (const Case &c : cases) {
    NI_HDL h = -1;
    ASSERT_EQ(c.create(&h), 0) << c.what;
    NITAB *t = NiIGetHdl(h);
    ASSERT_NE(t, nullptr) << c.what;
    EXPECT_EQ(t->mType, NI_DG_UNCONNECTED) << c.what;
    EXPECT_EQ(t->con.mSocket.family, c.family) << c.what;
    EXPECT_EQ(t->con.mSocket.type, SI_SOCK_DGRAM) << c.what;
    EXPECT_EQ(NiDgHdlClose(h), 0) << c.what;
  }
  NI_USE_IP_PROTO = 6;
  NI_HDL h6 = -1;
  ASSERT_EQ(NiDgHdlCreate(&h6), 0);
  EXPECT_EQ(NiIGetHdl(h6)->con.mSocket.family, SI_AF_INET6);
  NiDgHdlClose(h6);

  const int before = CountHandles();
  // Each refused call gives NIEINVAL and names its failed check in Field(9): the Unix family, a
  // null output pointer and a null address. None of them leaves a handle behind.
  NI_HDL h = 5;
  EXPECT_EQ(NiDgHdlCreateForProto(&h, SI_AF_UNIX), NIEINVAL);
  EXPECT_NE(Field(9).find("(protocol != SI_AF_INET && protocol != SI_AF_INET6)"), std::string::npos);
  EXPECT_EQ(NiDgHdlCreateForProto(nullptr, SI_AF_INET), NIEINVAL);
  EXPECT_NE(Field(9).find("(pHandle == NULL)"), std::string::npos);
  EXPECT_EQ(NiDgHdlCreateForAddr(&h, nullptr), NIEINVAL);
  EXPECT_NE(Field(9).find("(pNodeAddr == NULL)"), std::string::npos);
  EXPECT_EQ(CountHandles(), before);
}

TEST_F(NiDgTest, BindGivesFreeRangeOrSystemPortsAndRefusesTheWrongFamily) {
  NI_HDL a = Create(SI_AF_INET), b = Create(SI_AF_INET), c = Create(SI_AF_INET);
  // A port search picks from 10000 to 65000, as checked below, and the second search skips the
  // port the first one handed out.
  const uint16_t pa = Bind(a, "::ffff:127.0.0.1", NI_FIND_FREE_PORT);
  const uint16_t pb = Bind(b, "::ffff:127.0.0.1", NI_FIND_FREE_PORT);
  EXPECT_GE(pa, 10000);
  EXPECT_LE(pa, 65000);
  // Two searches never hand out the same port.
  EXPECT_NE(pa, pb);
  // Port 0 leaves the choice to the system, and the port reported back must match what getsockname
  // shows for the socket.
  const uint16_t pc = Bind(c, "::ffff:127.0.0.1", 0);
  EXPECT_NE(pc, 0);
  // The port really is the socket's.
  sockaddr_in sa = {};
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(NiIGetHdl(c)->con.mSocket.socketNo, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  EXPECT_EQ(ntohs(sa.sin_port), pc);

  NI_HDL v6 = Create(SI_AF_INET6);
  NI_NODEADDR mapped = Addr("::ffff:127.0.0.1");
  uint16_t port = 0;
  // An IPv6 socket refuses an IPv4-mapped address, and Field(9) names the condition that failed.
  EXPECT_EQ(NiDgHdlBind3(v6, &mapped, &port), NIEINVAL);
  EXPECT_NE(Field(9).find("NI_IS_IPv4_ADDR( *pNodeAddr ) == TRUE && pHdl->con.mSocket.family != SI_AF_INET"),
            std::string::npos)
      << Field(9);
  // A null port pointer is refused as well, with its own check text.
  EXPECT_EQ(NiDgHdlBind3(v6, nullptr, nullptr), NIEINVAL);
  EXPECT_NE(Field(9).find("(pServNo == NULL)"), std::string::npos);
  for (NI_HDL h : {a, b, c, v6})
    EXPECT_EQ(NiDgHdlClose(h), 0);
}

TEST_F(NiDgTest, BindByNameWithoutHostFollowsTheAnyAddressOfThePolicy) {
  Level(1);
  NI_HDL h = Create(SI_AF_INET);
  // An empty host binds to NI_ADDR_ANY_INIT, which is IPv4 here, so the IPv4 socket takes it.
  // Service "0" lets the system pick the port.
  EXPECT_EQ(NiDgHdlBindName(h, "", "0"), 0);
  NiDgHdlClose(h);

  // With IPv6 in use the any address is ::, which an IPv4 socket cannot take.
  h = Create(SI_AF_INET);
  // With the policy set to 6 and the any address changed to the IPv6 one, the same bind fails. The
  // trace line names the protocol and the handle number, which is printed into line.
  NI_USE_IP_PROTO = 6;
  NI_ADDR_ANY_INIT = NI_ADDR_ANY_I6_INIT;
  EXPECT_EQ(NiDgHdlBindName(h, nullptr, "0"), NIEINVAL);
  char line[96];
  snprintf(line, sizeof line, "invalid protocol 'I6' (rc=0;hdl %d)", h);
  EXPECT_NE(Trace().find(line), std::string::npos) << Trace();
  // A 40-digit service name fails the length check named in Field(9).
  EXPECT_EQ(NiDgHdlBindName(h, nullptr, std::string(40, '9').c_str()), NIEINVAL);
  EXPECT_NE(Field(9).find("(strlenU(pServName) >= NI_MAX_SERVNAME_LEN)"), std::string::npos);
  NiDgHdlClose(h);
}

TEST_F(NiDgTest, SendNeedsAPeerWhileSendToWorksInBothStatesAndReceiveNamesTheSender) {
  NI_HDL rx = Create(SI_AF_INET), tx = Create(SI_AF_INET);
  const uint16_t rxPort = Bind(rx, "::ffff:127.0.0.1", 0);
  const uint16_t txPort = Bind(tx, "::ffff:127.0.0.1", 0);
  const NI_NODEADDR lo = Addr("::ffff:127.0.0.1");
  // rx is non-blocking, so the first receive with nothing queued returns NIETIMEOUT at once.
  ASSERT_EQ(NiHdlSetBlockmode(rx, 0), 0);

  char buf[16];
  int got = -1;
  NI_NODEADDR from = {};
  uint16_t fromPort = 0;
  EXPECT_EQ(NiDgHdlRecvFrom(rx, &from, &fromPort, buf, sizeof buf, &got), NIETIMEOUT);

  int sent = 0;
  // NiDgHdlSend needs a connected datagram handle, and the unconnected tx is refused.
  // NiDgHdlSendTo works on it.
  EXPECT_EQ(NiDgHdlSend(tx, "x", 1, &sent), NIEINVAL);
  EXPECT_NE(Field(9).find("(pHdl->mType != NI_DG_CONNECTED)"), std::string::npos);
  EXPECT_EQ(NiDgHdlSendTo(tx, &lo, rxPort, "first", 5, &sent), 0);
  EXPECT_EQ(sent, 5);
  // NiPeekEx waits for readable data with timeout 5000 before each receive, since rx does not
  // block.
  ASSERT_EQ(NiPeekEx(rx, NI_READ, 0, 5000), 0);
  ASSERT_EQ(NiDgHdlRecvFrom(rx, &from, &fromPort, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, size_t(got)), "first");
  // from gets the sender's address and fromPort the port tx was bound to.
  EXPECT_EQ(nitest::Hex(from), nitest::Hex(lo));
  EXPECT_EQ(fromPort, txPort);

  // After NiDgHdlConnect, Send works and SendTo still does, even with a null count pointer.
  ASSERT_EQ(NiDgHdlConnect(tx, &lo, rxPort), 0);
  EXPECT_EQ(NiIGetHdl(tx)->mType, NI_DG_CONNECTED);
  EXPECT_EQ(NiDgHdlSend(tx, "second", 6, &sent), 0);
  EXPECT_EQ(NiDgHdlSendTo(tx, &lo, rxPort, "third", 5, nullptr), 0);
  for (const char *want : {"second", "third"}) {
    ASSERT_EQ(NiPeekEx(rx, NI_READ, 0, 5000), 0);
    // Null sender address and port pointers are allowed when the caller does not want them.
    ASSERT_EQ(NiDgHdlRecvFrom(rx, nullptr, nullptr, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, size_t(got)), want);
  }
  // A null buffer is refused even with a nonzero length.
  EXPECT_EQ(NiDgHdlRecvFrom(rx, nullptr, nullptr, nullptr, 4, &got), NIEINVAL);
  EXPECT_NE(Field(9).find("(pBuffer == NULL)"), std::string::npos);
  EXPECT_EQ(NiDgHdlClose(rx), 0);
  EXPECT_EQ(NiDgHdlClose(tx), 0);
}

TEST_F(NiDgTest, DatagramCallsRefuseStreamHandles) {
  // nip_connlocal 0 makes the raw connect go over TCP, so con holds a stream socket.
  nip_connlocal = 0;
  uint16_t port = NI_FIND_FREE_PORT;
  NI_HDL lis = -1;
  ASSERT_EQ(NiServerHandleForPort(&port, &lis), 0);
  NI_HDL con = -1;
  ASSERT_EQ(NiRawHandleForAddr(&NI_ADDR_LOCAL_I4_INIT, port, 5000, &con), 0);
  int sent = 0;
  // Checks come in a set order. Send refuses by handle type; JoinGroup refuses a listen handle by
  // its type and a connected stream handle by its socket type.
  EXPECT_EQ(NiDgHdlSend(con, "x", 1, &sent), NIEINVAL);
  EXPECT_NE(Field(9).find("(pHdl->mType != NI_DG_UNCONNECTED && pHdl->mType != NI_DG_CONNECTED)"),
            std::string::npos);
  NI_NODEADDR group = Addr("::ffff:239.1.2.3");
  EXPECT_EQ(NiDgHdlJoinGroup(lis, &group), NIEINVAL);
  EXPECT_NE(Field(9).find("(pHdl->mType == NI_LISTEN)"), std::string::npos);
  EXPECT_EQ(NiDgHdlJoinGroup(con, &group), NIEINVAL);
  EXPECT_NE(Field(9).find("(pHdl->con.mSocket.type != SI_SOCK_DGRAM)"), std::string::npos) << Field(9);
  // NiDgHdlClose refuses the stream handle, so NiCloseHandle closes both handles.
  EXPECT_EQ(NiDgHdlClose(con), NIEINVAL);
  NiCloseHandle(con);
  NiCloseHandle(lis);
}

TEST_F(NiDgTest, MulticastTestOfAddresses) {
  struct {
    const char *addr;
    bool multicast;
  } cases[] = {{"::ffff:239.1.2.3", true}, {"::ffff:224.0.0.1", true}, {"ff02::1", true},
               {"::ffff:10.0.0.1", false}, {"::ffff:240.0.0.1", false}, {"::ffff:223.255.255.255", false},
               {"fe80::1", false}};
  for (const auto &c : cases) {
    NI_NODEADDR a = Addr(c.addr);
    EXPECT_EQ(NI_IS_ADDR_MULTICAST(a), c.multicast) << c.addr;
  }
  NI_HDL h = Create(SI_AF_INET);
  NI_NODEADDR plain = Addr("::ffff:10.0.0.1");
  // JoinGroup refuses an address that is not multicast, and LeaveGroup refuses a null address.
  EXPECT_EQ(NiDgHdlJoinGroup(h, &plain), NIEINVAL);
  EXPECT_NE(Field(9).find("(NI_IS_ADDR_MULTICAST( *pMcNodeAddr ) == FALSE)"), std::string::npos);
  EXPECT_EQ(NiDgHdlLeaveGroup(h, nullptr), NIEINVAL);
  EXPECT_NE(Field(9).find("(pMcNodeAddr == NULL)"), std::string::npos);
  NiDgHdlClose(h);
}

TEST_F(NiDgTest, SelfTestOfAnIPv6GroupNeedsIPv6ActivatedAndMakesNoHandleWithout) {
  Level(1);
  // An unset KUV_IPv6_ACTIVE and the value 0 both count as IPv6 not activated, each with its own
  // trace line, and neither makes a handle.
  unsetenv("KUV_IPv6_ACTIVE");
  const int before = CountHandles();
  NI_NODEADDR group = Addr("ff02::1");
  EXPECT_EQ(NiDgSendToMulticastAddrLocalCheck(&group), NIEINVAL);
  EXPECT_NE(Trace().find("IPv6 not activated (KUV_IPv6_ACTIVE not set)"), std::string::npos) << Trace();
  setenv("KUV_IPv6_ACTIVE", "0", 1);
  EXPECT_EQ(NiDgSendToMulticastAddrLocalCheck(&group), NIEINVAL);
  EXPECT_NE(Trace().find("IPv6 not activated (KUV_IPv6_ACTIVE = 0)"), std::string::npos) << Trace();
  unsetenv("KUV_IPv6_ACTIVE");
  EXPECT_EQ(CountHandles(), before);
  NI_NODEADDR plain = Addr("::ffff:10.0.0.1");
  // A non-multicast IPv4 address and a null pointer are refused too, the null one with its check
  // text.
  EXPECT_EQ(NiDgSendToMulticastAddrLocalCheck(&plain), NIEINVAL);
  EXPECT_EQ(NiDgSendToMulticastAddrLocalCheck(nullptr), NIEINVAL);
  EXPECT_NE(Field(9).find("(pMcAddr == NULL)"), std::string::npos);
}

// ---- socket options ------------------------------------------------------------------------

// What setsockopt received last.
struct SetCall {
  // The level, option and raw value bytes of the last setsockopt that went through siOs.
  int level = -1, option = -1;
  std::vector<unsigned char> value;
} lastSet;

int RecordingSetsockopt(int fd, int level, int option, const void *value, socklen_t length) {
  lastSet.level = level;
  lastSet.option = option;
  lastSet.value.assign(static_cast<const unsigned char *>(value), static_cast<const unsigned char *>(value) + length);
  // The call is recorded and then passed on to the system setsockopt. The option really takes
  // effect, so the getters can read it back.
  return siOsSystem.setsockopt(fd, level, option, value, length);
}

int AsInt(const std::vector<unsigned char> &v) {
  int i = 0;
  memcpy(&i, v.data(), std::min(sizeof i, v.size()));
  // A one-byte value is taken as that byte, e.g. {1} gives 1. Longer values give their first
  // sizeof(int) bytes as an int.
  return v.size() == 1 ? v[0] : i;
}

class NiOptTest : public NiDgTest {
protected:
  void SetUp() override {
    NiDgTest::SetUp();
    nip_connlocal = 0; // a TCP connection, which has every option
    port_ = NI_FIND_FREE_PORT;
    // SetUp opens a server handle on a free port, then a raw connection to it from loopback with
    // timeout 5000.
    ASSERT_EQ(NiServerHandleForPort(&port_, &lis_), 0);
    ASSERT_EQ(NiRawHandleForAddr(&NI_ADDR_LOCAL_I4_INIT, port_, 5000, &con_), 0);
  }
  void TearDown() override {
    // siOs is restored before the closes, so they use the system calls even after a recording
    // test.
    siOs = siOsSystem;
    NiCloseHandle(con_);
    NiCloseHandle(lis_);
    NiDgTest::TearDown();
  }
  uint16_t port_ = 0;
  NI_HDL lis_ = -1, con_ = -1;
};

TEST_F(NiOptTest, EverySetterReachesTheSystemAndReadsBack) {
  // Each case gives a setter, the level, option and int value setsockopt must receive, and a
  // getter with its expected read-back; -1 skips the comparison.
  struct Case {
    const char *what;
    std::function<NI_RC(NI_HDL)> set;
    int level, option;
    int sysValue; // as setsockopt got it
    std::function<int(NI_HDL)> get;
    int readBack; // -1: not compared
  } cases[] = {
      {"reuse", [](NI_HDL h) { return NiSetSO_ReuseAddr(h, 0); }, SOL_SOCKET, SO_REUSEADDR, 0,
       [](NI_HDL h) { unsigned char v = 9; EXPECT_EQ(NiGetSO_ReuseAddr(h, &v), 0); return int(v); }, 0},
      {"keep-alive", [](NI_HDL h) { return NiSetSO_KeepAlive(h, 1); }, SOL_SOCKET, SO_KEEPALIVE, 1,
       [](NI_HDL h) { unsigned char v = 9; EXPECT_EQ(NiGetSO_KeepAlive(h, &v), 0); return int(v); }, 1},
      {"no-delay", [](NI_HDL h) { return NiSetTCP_NoDelay(h, 0); }, IPPROTO_TCP, TCP_NODELAY, 0,
       [](NI_HDL h) { unsigned char v = 9; EXPECT_EQ(NiGetTCP_NoDelay(h, &v), 0); return int(v); }, 0},
      // The socket layer halves sizes; the system doubles them again.
      {"send buffer", [](NI_HDL h) { return NiSetSO_SndBuf(h, 65536); }, SOL_SOCKET, SO_SNDBUF, 32768,
       [](NI_HDL h) { int v = 0; EXPECT_EQ(NiGetSO_SndBuf(h, &v), 0); return v; }, 65536},
      {"receive buffer", [](NI_HDL h) { return NiSetSO_RcvBuf(h, 65536); }, SOL_SOCKET, SO_RCVBUF, 32768,
       [](NI_HDL h) { int v = 0; EXPECT_EQ(NiGetSO_RcvBuf(h, &v), 0); return v; }, 65536},
  };
  // Every setter below goes through the recorder; TearDown restores siOs.
  siOs.setsockopt = RecordingSetsockopt;
  for (const Case &c : cases) {
    lastSet = {};
    ASSERT_EQ(c.set(con_), 0) << c.what;
    EXPECT_EQ(lastSet.level, c.level) << c.what;
    EXPECT_EQ(lastSet.option, c.option) << c.what;
    EXPECT_EQ(AsInt(lastSet.value), c.sysValue) << c.what;
    const int back = c.get(con_);
    if (c.readBack >= 0) {
      EXPECT_EQ(back, c.readBack) << c.what;
    }
  }
  lastSet = {};
  // Linger passes a whole struct linger, whose on/off 1 and 7 seconds arrive unchanged and read
  // back the same.
  ASSERT_EQ(NiSetSO_Linger(con_, 1, 7), 0);
  ASSERT_EQ(lastSet.value.size(), sizeof(linger));
  linger l;
  memcpy(&l, lastSet.value.data(), sizeof l);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 7);
  unsigned char on = 0;
  int seconds = 0;
  ASSERT_EQ(NiGetSO_Linger(con_, &on, &seconds), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(seconds, 7);

  // The multicast options run on a datagram handle. TTL 3 reaches IP_MULTICAST_TTL and reads back
  // as 3; the interface starts as the mapped IPv4 any address and reads back loopback once set.
  NI_HDL dg = Create(SI_AF_INET);
  lastSet = {};
  ASSERT_EQ(NiSetIP_MulticastTTL(dg, 3), 0);
  EXPECT_EQ(lastSet.option, IP_MULTICAST_TTL);
  EXPECT_EQ(AsInt(lastSet.value), 3);
  int hops = 0;
  ASSERT_EQ(NiGetIP_MulticastTTL(dg, &hops), 0);
  EXPECT_EQ(hops, 3);
  NI_NODEADDR ifAddr = {};
  ASSERT_EQ(NiGetIP_MulticastIF(dg, &ifAddr), 0);
  EXPECT_EQ(nitest::Hex(ifAddr), nitest::Hex(Addr("::ffff:0.0.0.0")));
  ASSERT_EQ(NiSetIP_MulticastIF(dg, Addr("::ffff:127.0.0.1")), 0);
  EXPECT_EQ(lastSet.option, IP_MULTICAST_IF);
  ASSERT_EQ(NiGetIP_MulticastIF(dg, &ifAddr), 0);
  EXPECT_EQ(nitest::Hex(ifAddr), nitest::Hex(Addr("::ffff:127.0.0.1")));
  NiDgHdlClose(dg);
}

TEST_F(NiOptTest, ListenHandlesTakeOnlyAddressReuseAndPointersAreCheckedFirst) {
  // A listen handle refuses every option but address reuse, and the handle-type check appears in
  // Field(9).
  const std::function<NI_RC(NI_HDL)> refused[] = {
      [](NI_HDL h) { return NiSetSO_KeepAlive(h, 1); },
      [](NI_HDL h) { unsigned char v; return NiGetSO_KeepAlive(h, &v); },
      [](NI_HDL h) { return NiSetSO_Linger(h, 1, 1); },
      [](NI_HDL h) { unsigned char v; int t; return NiGetSO_Linger(h, &v, &t); },
      [](NI_HDL h) { return NiSetSO_SndBuf(h, 4096); },
      [](NI_HDL h) { int v; return NiGetSO_SndBuf(h, &v); },
      [](NI_HDL h) { return NiSetSO_RcvBuf(h, 4096); },
      [](NI_HDL h) { int v; return NiGetSO_RcvBuf(h, &v); },
      [](NI_HDL h) { return NiSetIP_MulticastIF(h, NI_ADDR_ANY_I4_INIT); },
      [](NI_HDL h) { NI_NODEADDR a; return NiGetIP_MulticastIF(h, &a); },
      [](NI_HDL h) { return NiSetIP_MulticastTTL(h, 1); },
      [](NI_HDL h) { int v; return NiGetIP_MulticastTTL(h, &v); },
      [](NI_HDL h) { return NiSetTCP_NoDelay(h, 1); },
      [](NI_HDL h) { unsigned char v; return NiGetTCP_NoDelay(h, &v); },
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    EXPECT_EQ(refused[i](lis_), NIEINVAL) << i;
    EXPECT_NE(Field(9).find("(pHdl->mType == NI_LISTEN)"), std::string::npos) << i << " " << Field(9);
  }
  // Address reuse on a listen handle goes to its IP socket, checked directly with getsockopt,
  // where any nonzero value counts as set.
  const int fd = NiIGetHdl(lis_)->lis.mIPSocket.socketNo;
  for (int want : {0, 1}) {
    ASSERT_EQ(NiSetSO_ReuseAddr(lis_, want), 0);
    int v = -1;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
    EXPECT_EQ(v != 0, want == 1);
    unsigned char got = 9;
    ASSERT_EQ(NiGetSO_ReuseAddr(lis_, &got), 0);
    EXPECT_EQ(got, want);
  }

  // These calls run on the listen handle, so each null pointer must be refused with its own check
  // text before the handle-type check can fail.
  struct {
    std::function<NI_RC(NI_HDL)> call;
    const char *test;
  } pointers[] = {
      {[](NI_HDL h) { unsigned char v; return NiGetSO_Linger(h, &v, nullptr); }, "(pTimeout == NULL)"},
      {[](NI_HDL h) { int t; return NiGetSO_Linger(h, nullptr, &t); }, "(pOnOff == NULL)"},
      {[](NI_HDL h) { return NiGetSO_ReuseAddr(h, nullptr); }, "(pValue == NULL)"},
      {[](NI_HDL h) { return NiGetIP_MulticastIF(h, nullptr); }, "(pAddr == NULL)"},
      {[](NI_HDL h) { return NiGetIP_MulticastTTL(h, nullptr); }, "(pHops == NULL)"},
  };
  for (const auto &p : pointers) {
    EXPECT_EQ(p.call(lis_), NIEINVAL) << p.test;
    EXPECT_NE(Field(9).find(p.test), std::string::npos) << Field(9);
  }
  // Handle number -1 is refused as an invalid handle.
  EXPECT_EQ(NiSetSO_KeepAlive(-1, 1), NIEINVAL);
  EXPECT_NE(Field(9).find("invalid hdl -1"), std::string::npos);
}

TEST_F(NiOptTest, MulticastInterfaceHasNoIPv6Form) {
  // A datagram handle with an IPv6 socket refuses both the get and the set of the multicast
  // interface.
  NI_HDL dg6 = Create(SI_AF_INET6);
  NI_NODEADDR a = {};
  EXPECT_EQ(NiGetIP_MulticastIF(dg6, &a), NIEINVAL);
  EXPECT_NE(Field(9).find("(pHdl->con.mSocket.family != SI_AF_INET)"), std::string::npos);
  EXPECT_EQ(NiSetIP_MulticastIF(dg6, Addr("::1")), NIEINVAL);
  NiDgHdlClose(dg6);
}

// ---- reverse invoke ------------------------------------------------------------------------

TEST_F(NiDgTest, ReverseInvokeEntryPointsSayTheyAreInactive) {
  Level(1);
  // Each case gives a call, its expected result and whether it records an error (ErrIsAInfo).
  // Every call but NiRiClose traces "<name>: reverse invoke (RI) inactive", and recorded errors
  // carry that same text in Field(9).
  struct {
    const char *name;
    std::function<NI_RC()> call;
    NI_RC result;
    bool records;
  } cases[] = {
      {"NiRiClose", [] { return NiRiClose(); }, 0, false},
      {"NiIRiCliGetHdl", [] { return NiIRiCliGetHdl() == nullptr ? 0 : -1; }, 0, false},
      {"NiIRiCliAccept", [] { return NiIRiCliAccept(); }, NIEINTERN, true},
      {"NiIRiCliConnect",
       [] {
         NI_RC rc = 0;
         // NiIRiCliConnect returning 1 means it took the connect and put the result in rc, so the
         // lambda returns rc then and -1 otherwise.
         return NiIRiCliConnect(&NI_ADDR_LOCAL_I4_INIT, htons(1), 0, nullptr, &rc) == 1 ? rc : -1;
       },
       NIEINTERN, true},
      {"NiIRiSrvPeek", [] { return NiIRiSrvPeek(nullptr, 0); }, NIEINTERN, true},
      {"NiIRiSrvAccept", [] { return NiIRiSrvAccept(nullptr, 0, nullptr, 0, nullptr); }, NIEINTERN, true},
      {"NiIRiSrvCloseHandle", [] { return NiIRiSrvCloseHandle(nullptr); }, NIEINTERN, true},
      {"NiIRiSrvProcEvent", [] { return NiIRiSrvProcEvent(nullptr, 0, nullptr); }, 0, false},
  };
  for (const auto &c : cases) {
    ErrClear();
    ClearTrace();
    EXPECT_EQ(c.call(), c.result) << c.name;
    const std::string line = std::string(c.name) + ": reverse invoke (RI) inactive";
    EXPECT_EQ(Trace().find(line) != std::string::npos, std::string(c.name) != "NiRiClose") << c.name << Trace();
    EXPECT_EQ(ErrIsAInfo() != 0, c.records) << c.name;
    if (c.records) {
      EXPECT_EQ(Field(9), line);
    }
  }
  // None of the calls sets pRiData.
  EXPECT_EQ(pRiData, nullptr);
}

TEST_F(NiDgTest, ConnectAndAcceptReachReverseInvokeOnlyWithItsData) {
  Level(1);
  uint16_t port = NI_FIND_FREE_PORT;
  NI_HDL lis = -1;
  // With pRiData null the connect and accept never reach a reverse-invoke entry point, so no such
  // trace line appears.
  ASSERT_EQ(NiServerHandleForPort(&port, &lis), 0);
  NI_HDL con = -1, acc = -1;
  ASSERT_EQ(NiRawHandleForAddr(&NI_ADDR_LOCAL_I4_INIT, port, 5000, &con), 0);
  ASSERT_EQ(NiAcceptEx(lis, 5000, &acc, nullptr, nullptr), 0);
  EXPECT_EQ(Trace().find("reverse invoke"), std::string::npos);
  NiCloseHandle(acc);
  NiCloseHandle(con);

  // With data present the connect is the entry point's, and it fails; the
  // accept asks for a client handle, gets none and accepts as before.
  int dummy = 0;
  // A non-null pRiData sends the raw connect to NiIRiCliConnect. It fails with NIEINTERN and
  // leaves no handle.
  pRiData = &dummy;
  const int before = CountHandles();
  EXPECT_EQ(NiRawHandleForAddr(&NI_ADDR_LOCAL_I4_INIT, port, 5000, &con), NIEINTERN);
  EXPECT_EQ(CountHandles(), before);
  pRiData = nullptr;
  // The connect runs without the data so it succeeds. The accept then runs with the data present,
  // asks NiIRiCliGetHdl, gets nothing and accepts normally.
  ASSERT_EQ(NiRawHandleForAddr(&NI_ADDR_LOCAL_I4_INIT, port, 5000, &con), 0);
  pRiData = &dummy;
  EXPECT_EQ(NiAcceptEx(lis, 5000, &acc, nullptr, nullptr), 0);
  pRiData = nullptr;
  EXPECT_NE(Trace().find("NiIRiCliConnect: reverse invoke (RI) inactive"), std::string::npos);
  EXPECT_NE(Trace().find("NiIRiCliGetHdl: reverse invoke (RI) inactive"), std::string::npos);
  NiCloseHandle(acc);
  NiCloseHandle(con);
  NiCloseHandle(lis);
}

} // namespace
