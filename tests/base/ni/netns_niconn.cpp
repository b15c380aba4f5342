// The connect restriction against a peer that is really elsewhere: the test
// process makes a network namespace, a second one holds a raw peer behind a
// veth pair (10.9.0.1 here, 10.9.0.2 there). Both vanish with their processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/rawframe.h"

namespace {

constexpr int kNoNamespace = 77;
constexpr int kNoSetup = 78;
constexpr uint16_t kPort = 3200;

// In the peer's namespace: a raw listener that greets every caller with one
// frame, until the pipe from the test closes.
[[noreturn]] void RunPeer(int toTest, int fromTest) {
  if (unshare(CLONE_NEWNET) != 0)
    _exit(kNoNamespace);
  char c = 'u';
  if (write(toTest, &c, 1) != 1 || read(fromTest, &c, 1) != 1)
    _exit(kNoSetup);
  if (system("ip link set lo up && ip addr add 10.9.0.2/24 dev nitv1 && ip link set nitv1 up") != 0)
    _exit(kNoSetup);
  int lis = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, "10.9.0.2", &a.sin_addr);
  if (bind(lis, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lis, 4) != 0)
    _exit(kNoSetup);
  c = 'l';
  if (write(toTest, &c, 1) != 1)
    _exit(kNoSetup);
  for (;;) {
    pollfd p[2] = {{lis, POLLIN, 0}, {fromTest, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || p[1].revents != 0)
      _exit(0);
    rawframe::Peer peer(accept(lis, nullptr, nullptr));
    peer.SendFrame("remote");
  }
}

// In the test's namespace: 0 when the peer is reachable without the
// restriction and refused with it, leaving no handle.
int RunTest() {
  if (unshare(CLONE_NEWNET) != 0)
    return kNoNamespace;
  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0)
    return kNoSetup;
  fflush(nullptr);
  pid_t peer = fork();
  if (peer < 0)
    return kNoSetup;
  if (peer == 0) {
    close(up[0]);
    close(down[1]);
    RunPeer(up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  char c = 0;
  if (read(up[0], &c, 1) != 1)
    return kNoNamespace;
  const std::string setup = "ip link set lo up && ip link add nitv0 type veth peer name nitv1 && "
                            "ip link set nitv1 netns " + std::to_string(peer) +
                            " && ip addr add 10.9.0.1/24 dev nitv0 && ip link set nitv0 up";
  if (system(setup.c_str()) != 0 || write(down[1], "c", 1) != 1 || read(up[0], &c, 1) != 1 || c != 'l')
    return kNoSetup;

  int rc = 0;
  ThrProcInit();
  if (NiInit() != 0)
    rc = 10;
  NI_NODEADDR remote = nitest::Addr("::ffff:10.9.0.2");
  NITAB *h = nullptr;
  if (rc == 0 && NiIConnect(&remote, htons(kPort), 0, NI_BLOCK, &tf, &h) != 0)
    rc = 11;
  char buf[16];
  int n = 0;
  if (rc == 0 && (NiIRead(h, buf, sizeof buf, NI_BLOCK, NI_MESG_IO, &n) != 0 || std::string(buf, n) != "remote"))
    rc = 12;
  if (h != nullptr)
    NiICloseHandle(h, 0, 0);
  h = nullptr;
  NiISetConnectAcl(1);
  if (rc == 0 && NiIConnect(&remote, htons(kPort), 0, NI_BLOCK, &tf, &h) != NIEINVAL)
    rc = 13;
  if (rc == 0 && (h != nullptr || g_pActiveHdlList != nullptr))
    rc = 14;
  NiExit();
  close(down[1]);
  waitpid(peer, nullptr, 0);
  return rc;
}

class NiConnNetnsTest : public nitest::NiTest {};

TEST_F(NiConnNetnsTest, TheConnectRestrictionRefusesAPeerInAnotherNamespace) {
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
  // 11, 12: the peer was not reachable without the restriction; 13, 14: the
  // restriction let the connect through or left a handle.
  EXPECT_EQ(WEXITSTATUS(status), 0) << Trace();
  EXPECT_NE(Trace().find("blocked connection to 10.9.0.2 (KUV_CONNECT_RESTRICTION)"), std::string::npos) << Trace();
}

} // namespace
