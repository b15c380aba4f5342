// The local interface list from the system, in a network namespace of its
// own (made in a child process): loopback and a veth pair, one end down.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/ni/niuxi.h"
#include "tests/base/ni/nitest.h"

namespace {

constexpr int kNoNamespace = 77;
constexpr int kNoSetup = 78;

// Runs in the child: 0 when the lists are as the namespace was made.
int ListInNamespace() {
  if (unshare(CLONE_NEWNET) != 0)
    return kNoNamespace;
  if (system("ip link set lo up && ip link add nitv0 type veth peer name nitv1 && "
             "ip addr add 10.77.0.1/24 dev nitv0 && ip addr add 10.77.0.2/24 dev nitv1 && "
             "ip link set nitv0 up") != 0)
    return kNoSetup;
  NI_USE_IP_PROTO = 2;
  auto text = [](const NI_NODEADDR &a) {
    char buf[NI_NODEADDR_STR_LEN];
    return std::string(NiAddrToStr2(&a, buf, sizeof buf, 1));
  };
  NI_NODEADDR list[8];
  unsigned char up[8];
  unsigned count = 0;
  if (NiPGetNodeAddrList(list, up, 8, 1, &count) != 0 || count != 3)
    return 1;
  // The kernel's order of the interfaces is its own.
  std::set<std::string> entries;
  for (unsigned i = 0; i < count; ++i)
    entries.insert(text(list[i]) + "=" + std::to_string(up[i]) + ";");
  std::string all;
  for (const std::string &e : entries)
    all += e;
  if (all != "10.77.0.1=1;10.77.0.2=0;127.0.0.1=1;") {
    fprintf(stderr, "listed: %s\n", all.c_str());
    return 2;
  }
  // Without flags only interfaces that are up; a short list gets the count.
  if (NiPGetNodeAddrList(list, nullptr, 8, 0, &count) != 0 || count != 2 || text(list[0]) == "10.77.0.2" ||
      text(list[1]) == "10.77.0.2")
    return 3;
  if (NiPGetNodeAddrList(list, up, 1, 1, &count) != 0 || count != 3)
    return 4;
  // Hardware addresses: the two veth ends (loopback's is all zero).
  NI_MACADDR macs[4];
  if (NiPGetMacAddrList(macs, 4, &count) != 0 || count != 2)
    return 5;
  return 0;
}

class NiAddrListTest : public nitest::NiTest {};

TEST_F(NiAddrListTest, LoopbackAndVethWithTheirUpFlags) {
  const int rc = nitest::RunInChild(ListInNamespace);
  if (rc == kNoNamespace)
    GTEST_SKIP() << "network namespaces are refused here (unshare CLONE_NEWNET needs CAP_SYS_ADMIN)";
  ASSERT_NE(rc, kNoSetup) << "could not set up the namespace";
  EXPECT_EQ(rc, 0) << "check " << rc << " failed";
}

TEST_F(NiAddrListTest, OwnHostNameAndProcessId) {
  char name[256];
  ASSERT_EQ(NiPMyHostName(name, sizeof name), 0);
  char expected[256];
  ASSERT_EQ(gethostname(expected, sizeof expected), 0);
  EXPECT_STREQ(name, expected);
  unsigned pid = 0;
  ASSERT_EQ(NiPGetPid(&pid), 0);
  EXPECT_EQ(pid, static_cast<unsigned>(getpid()));
}

} // namespace
