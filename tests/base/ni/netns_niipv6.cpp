// IPv6 activation at NI start, each case in a network namespace of its own
// (made in a child process, so it vanishes with the child whatever happens):
// only loopback, a veth pair with a unique local address, and that pair
// with loopback down.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"

namespace {

constexpr int kNoNamespace = 77;
constexpr int kNoSetup = 78;

struct Case {
  const char *name;
  const char *setup; // shell commands run inside the namespace
  int proto;         // NI_USE_IP_PROTO after the start
  const char *local; // NI_ADDR_LOCAL_INIT
  const char *any;   // NI_ADDR_ANY_INIT and nip_local_addr
  const char *line;  // error line expected, or null
};

class NiIpv6Test : public nitest::NiTest, public ::testing::WithParamInterface<Case> {};

// Runs in the child: 0 when NI came up as the case says.
int StartInNamespace(const Case &c) {
  if (unshare(CLONE_NEWNET) != 0)
    return kNoNamespace;
  if (system(c.setup) != 0)
    return kNoSetup;
  setenv("KUV_IPv6_ACTIVE", "1", 1);
  ThrProcInit();
  if (NiInit() != 0)
    return 1;
  const bool ok = NI_USE_IP_PROTO == c.proto &&
                  memcmp(&NI_ADDR_LOCAL_INIT, nitest::Addr(c.local).addr, 16) == 0 &&
                  memcmp(&NI_ADDR_ANY_INIT, nitest::Addr(c.any).addr, 16) == 0 &&
                  memcmp(&nip_local_addr, nitest::Addr(c.any).addr, 16) == 0;
  NiExit();
  return ok ? 0 : 1;
}

TEST_P(NiIpv6Test, StartsAsTheNamespacesAddressesAllow) {
  const Case &c = GetParam();
  Level(1);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = StartInNamespace(c);
    fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace)
    GTEST_SKIP() << "network namespaces are refused here (unshare CLONE_NEWNET needs CAP_SYS_ADMIN)";
  ASSERT_NE(WEXITSTATUS(status), kNoSetup) << "could not set up the namespace: " << c.setup;
  EXPECT_EQ(WEXITSTATUS(status), 0) << Trace();
  const std::string trace = Trace();
  if (c.line != nullptr)
    EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
  else
    EXPECT_EQ(trace.find("IPv6 will not be initialized"), std::string::npos) << trace;
}

#define NI_TEST_VETH                                                                                          \
  "ip link add nitv0 type veth peer name nitv1 && ip link set nitv0 up && ip link set nitv1 up && "            \
  "ip -6 addr add fd00::1/64 dev nitv0 nodad"

INSTANTIATE_TEST_SUITE_P(
    Namespaces, NiIpv6Test,
    ::testing::Values(
        Case{"LoopbackOnly", "ip link set lo up", 2, "::ffff:127.0.0.1", "::ffff:0.0.0.0",
             "NiIInit: no IPv6 address configured, IPv6 will not be initialized"},
        Case{"UniqueLocalAddress", "ip link set lo up && " NI_TEST_VETH, 6, "::1", "::", nullptr},
        Case{"NoLoopback", NI_TEST_VETH, 2, "::ffff:127.0.0.1", "::ffff:0.0.0.0",
             "NiIInit: no IPv6 localhost address '::1' configured, IPv6 will not be initialized"}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
