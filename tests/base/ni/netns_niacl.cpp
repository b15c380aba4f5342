// Access control lists against a peer that is really elsewhere: the test
// process makes a network namespace (10.9.0.1), a second one holds a raw
// client behind a veth pair (10.9.0.2) that connects whenever the test asks.
// Both vanish with their processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxacl.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"

namespace {

constexpr int kNoNamespace = 77;
constexpr int kNoSetup = 78;
constexpr uint16_t kPort = 3211;

// In the peer's namespace: one connection to the test per byte received,
// all held open until the pipe from the test closes.
[[noreturn]] void RunPeer(int toTest, int fromTest) {
  if (unshare(CLONE_NEWNET) != 0)
    _exit(kNoNamespace);
  char c = 'u';
  if (write(toTest, &c, 1) != 1 || read(fromTest, &c, 1) != 1)
    _exit(kNoSetup);
  if (system("ip link set lo up && ip addr add 10.9.0.2/24 dev nitv1 && ip link set nitv1 up") != 0)
    _exit(kNoSetup);
  c = 'l';
  if (write(toTest, &c, 1) != 1)
    _exit(kNoSetup);
  std::vector<int> held;
  while (read(fromTest, &c, 1) == 1) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, "10.9.0.1", &a.sin_addr);
    c = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 'k' : 'f';
    held.push_back(s);
    if (write(toTest, &c, 1) != 1)
      break;
  }
  _exit(0);
}

struct Peer {
  int up = -1;
  int down = -1;
  pid_t pid = -1;
  bool Connect() {
    char c = 'c';
    return write(down, &c, 1) == 1 && read(up, &c, 1) == 1 && c == 'k';
  }
};

int Setup(Peer *p) {
  if (unshare(CLONE_NEWNET) != 0)
    return kNoNamespace;
  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0)
    return kNoSetup;
  fflush(nullptr);
  p->pid = fork();
  if (p->pid < 0)
    return kNoSetup;
  if (p->pid == 0) {
    close(up[0]);
    close(down[1]);
    RunPeer(up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  p->up = up[0];
  p->down = down[1];
  char c = 0;
  if (read(p->up, &c, 1) != 1)
    return kNoNamespace;
  const std::string setup = "ip link set lo up && ip link add nitv0 type veth peer name nitv1 && "
                            "ip link set nitv1 netns " + std::to_string(p->pid) +
                            " && ip addr add 10.9.0.1/24 dev nitv0 && ip link set nitv0 up";
  if (system(setup.c_str()) != 0 || write(p->down, "c", 1) != 1 || read(p->up, &c, 1) != 1 || c != 'l')
    return kNoSetup;
  return 0;
}

// 0 when every step gave the expected result; else the number of the step.
int RunTest() {
  Peer peer;
  int rc = Setup(&peer);
  if (rc != 0)
    return rc;
  ThrProcInit();
  NI_HDL lis = -1;
  uint16_t port = kPort;
  NI_NODEADDR from = {};
  NI_HDL con = -1;
  const NI_NODEADDR remote = nitest::Addr("::ffff:10.9.0.2");
  if (NiInit() != 0 || NiServerHandleForPort(&port, &lis) != 0)
    rc = 10;
  // The peer's network permitted.
  else if (NiAclCreate(lis, "permit 10.9.0.0/24\n", nullptr) != 0 || !peer.Connect() ||
           NiAcceptEx(lis, 5000, &con, &from, nullptr) != 0 || memcmp(&from, &remote, sizeof from) != 0)
    rc = 11;
  else if (NiCloseHandle(con) != 0)
    rc = 12;
  // A list that does not name it: refused at the accept.
  else if (NiAclCreate(lis, "permit 10.1.0.0/16\n", nullptr) != 0 || !peer.Connect() ||
           NiAcceptEx(lis, 5000, &con, &from, nullptr) != NIEACLDENY || memcmp(&from, &remote, sizeof from) != 0)
    rc = 13;
  else {
    NI_NODEADDR a = nitest::Addr("::ffff:192.168.1.1");
    NI_NODEADDR b = nitest::Addr("::ffff:10.1.2.3");
    if (NiAclCheckAddr(lis, &a) != NIEACLDENY || NiAclCheckAddr(lis, &b) != 0)
      rc = 14;
  }
  // A bad text keeps that list, and it goes on refusing.
  if (rc == 0 && (NiAclCreate(lis, "allow 10.9.0.0/24\n", nullptr) != NIEACLLOAD || !peer.Connect() ||
                  NiAcceptEx(lis, 5000, &con, nullptr, nullptr) != NIEACLDENY))
    rc = 15;
  if (rc == 0 && g_pActiveHdlList != nullptr && g_pActiveHdlList->mpNext != nullptr)
    rc = 16; // a refused connection left its handle
  NiExit();
  close(peer.down);
  waitpid(peer.pid, nullptr, 0);
  return rc;
}

class NiAclNetnsTest : public nitest::NiTest {};

TEST_F(NiAclNetnsTest, AListRefusesAPeerInAnotherNamespaceAtTheAccept) {
  Level(1);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = RunTest();
    fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace)
    GTEST_SKIP() << "network namespaces are refused here (unshare CLONE_NEWNET needs CAP_SYS_ADMIN)";
  ASSERT_NE(WEXITSTATUS(status), kNoSetup) << "could not set up the namespaces";
  EXPECT_EQ(WEXITSTATUS(status), 0) << Trace();
  const std::string t = Trace();
  EXPECT_NE(t.find("NiAcl::checkAddress: 10.9.0.2 -> deny (no rule matched, count=1)"), std::string::npos) << t;
  EXPECT_NE(t.find("NiAcl::checkAddress: 192.168.1.1 -> deny (no rule matched, count=2)"), std::string::npos) << t;
  // The kept list, with its count.
  EXPECT_NE(t.find("NiAcl::checkAddress: 10.9.0.2 -> deny (no rule matched, count=3)"), std::string::npos) << t;
}

} // namespace
