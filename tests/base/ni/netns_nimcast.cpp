// The local multicast self-test in a network namespace of its own: a veth
// pair with the MULTICAST flag and routes for 224.0.0.0/4 and ff00::/8.
// Each case runs in a child process, so the namespace goes with it.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/si/siux.h"
#include "tests/base/ni/nitest.h"

namespace {

constexpr int kNoNamespace = 77;
constexpr int kNoSetup = 78;

int SetupNamespace() {
  if (unshare(CLONE_NEWNET) != 0)
    return kNoNamespace;
  if (system("ip link set lo up && ip link add nimc0 type veth peer name nimc1 && "
             "ip link set nimc0 multicast on && ip link set nimc0 up && ip link set nimc1 up && "
             "ip addr add 10.7.0.1/24 dev nimc0 && ip route add 224.0.0.0/4 dev nimc0 && "
             "ip -6 addr add fd07::1/64 dev nimc0 nodad && ip -6 route replace ff00::/8 dev nimc0 table local && "
             "ip -6 route replace ff00::/8 dev nimc0") != 0)
    return kNoSetup;
  // The kernel gives the other end its own multicast route, whose only address
  // is still tentative; IPv6 groups would be routed there and have no source.
  if (system("ip -6 route del multicast ff00::/8 dev nimc1 table local 2>/dev/null || true") != 0)
    return kNoSetup;
  ThrProcInit();
  return NiInit() == 0 ? 0 : kNoSetup;
}

using nitest::CountHandles;

// Sends that claim success and send nothing: no receiver ever gets a datagram.
ssize_t SwallowSend(int, const void *, size_t length, int) { return ssize_t(length); }

class NiMcastNetns : public nitest::NiTest {
protected:
  template <typename Fn> void InNamespace(Fn body) {
    const int rc = nitest::RunInChild([&] {
      const int s = SetupNamespace();
      return s != 0 ? s : body();
    });
    if (rc == kNoNamespace)
      GTEST_SKIP() << "network namespaces are refused here";
    if (rc == kNoSetup)
      GTEST_SKIP() << "the veth pair and its routes could not be set up";
    EXPECT_EQ(rc, 0);
  }
};

TEST_F(NiMcastNetns, SelfTestSucceedsForAnIPv4GroupAndClosesItsHandles) {
  InNamespace([] {
    const int before = CountHandles();
    NI_NODEADDR v4 = nitest::Addr("::ffff:239.1.2.3");
    if (NiDgSendToMulticastAddrLocalCheck(&v4) != 0)
      return 1;
    // Members of a group are reached by what is sent to it, on either family.
    NI_HDL rx = -1, tx = -1;
    NI_NODEADDR any = NI_ADDR_ANY_I4_INIT;
    uint16_t port = 0;
    if (NiDgHdlCreateForAddr(&rx, &v4) != 0 || NiDgHdlBind3(rx, &any, &port) != 0 || NiDgHdlJoinGroup(rx, &v4) != 0)
      return 3;
    if (NiDgHdlCreateForAddr(&tx, &v4) != 0 || NiDgHdlSendTo(tx, &v4, port, "grp", 3, nullptr) != 0)
      return 4;
    char buf[8];
    int got = 0;
    if (NiPeekEx(rx, NI_READ, 0, 5000) != 0 || NiDgHdlRecvFrom(rx, nullptr, nullptr, buf, 8, &got) != 0 || got != 3)
      return 5;
    if (NiDgHdlLeaveGroup(rx, &v4) != 0 || NiDgHdlClose(rx) != 0 || NiDgHdlClose(tx) != 0)
      return 6;
    return CountHandles() == before ? 0 : 7;
  });
}

TEST_F(NiMcastNetns, SelfTestSucceedsForAnIPv6GroupWithIPv6Active) {
  InNamespace([] {
    setenv("KUV_IPv6_ACTIVE", "1", 1);
    const int before = CountHandles();
    NI_NODEADDR v6 = nitest::Addr("ff05::1:3");
    const NI_RC rc = NiDgSendToMulticastAddrLocalCheck(&v6);
    unsetenv("KUV_IPv6_ACTIVE");
    if (rc != 0)
      return 10 + (rc < 0 ? -rc : rc) % 100;
    return CountHandles() == before ? 0 : 2;
  });
}

TEST_F(NiMcastNetns, SelfTestGivesNIEINTERNWhenNoReceiverGetsTheDatagram) {
  InNamespace([] {
    const int before = CountHandles();
    siOs.send = SwallowSend;
    NI_NODEADDR v4 = nitest::Addr("::ffff:239.1.2.3");
    const NI_RC rc = NiDgSendToMulticastAddrLocalCheck(&v4);
    siOs = siOsSystem;
    if (rc != NIEINTERN)
      return 1;
    return CountHandles() == before ? 0 : 2;
  });
}

TEST_F(NiMcastNetns, JoinFailsWithoutARouteAndTheSelfTestSaysSo) {
  InNamespace([] {
    if (system("ip route del 224.0.0.0/4 dev nimc0 && ip link set nimc0 down") != 0)
      return kNoSetup;
    const int before = CountHandles();
    NI_NODEADDR v4 = nitest::Addr("::ffff:239.1.2.3");
    const NI_RC rc = NiDgSendToMulticastAddrLocalCheck(&v4);
    if (rc == 0 || rc == NIEINVAL)
      return 1;
    return CountHandles() == before ? 0 : 2;
  });
}

} // namespace
