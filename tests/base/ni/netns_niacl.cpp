// Access control lists against a peer that is really elsewhere: the test
// process makes a network namespace (10.9.0.1), a second one holds a raw
// client behind a veth pair (10.9.0.2) that connects whenever the test asks
// (tests/base/ni/nspeer.h). Both vanish with their processes.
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
#include "tests/base/ni/nspeer.h"

namespace {

constexpr uint16_t kPort = 3211;

// 0 when every step gave the expected result; else the number of the step.
int RunTest() {
  nspeer::Client client;
  int rc = client.Setup();
  if (rc != 0)
    return rc;
  auto connect = [&client] { return client.Connect("10.9.0.2", kPort); };
  ThrProcInit();
  NI_HDL lis = -1;
  uint16_t port = kPort;
  NI_NODEADDR from = {};
  NI_HDL con = -1;
  const NI_NODEADDR remote = nitest::Addr("::ffff:10.9.0.2");
  if (NiInit() != 0 || NiServerHandleForPort(&port, &lis) != 0)
    rc = 10;
  // The peer's network permitted.
  else if (NiAclCreate(lis, "permit 10.9.0.0/24\n", nullptr) != 0 || !connect() ||
           NiAcceptEx(lis, 5000, &con, &from, nullptr) != 0 || memcmp(&from, &remote, sizeof from) != 0)
    rc = 11;
  else if (NiCloseHandle(con) != 0)
    rc = 12;
  // A list that does not name it: refused at the accept.
  else if (NiAclCreate(lis, "permit 10.1.0.0/16\n", nullptr) != 0 || !connect() ||
           NiAcceptEx(lis, 5000, &con, &from, nullptr) != NIEACLDENY || memcmp(&from, &remote, sizeof from) != 0)
    rc = 13;
  else {
    NI_NODEADDR a = nitest::Addr("::ffff:192.168.1.1");
    NI_NODEADDR b = nitest::Addr("::ffff:10.1.2.3");
    if (NiAclCheckAddr(lis, &a) != NIEACLDENY || NiAclCheckAddr(lis, &b) != 0)
      rc = 14;
  }
  // A bad text keeps that list, and it goes on refusing.
  if (rc == 0 && (NiAclCreate(lis, "allow 10.9.0.0/24\n", nullptr) != NIEACLLOAD || !connect() ||
                  NiAcceptEx(lis, 5000, &con, nullptr, nullptr) != NIEACLDENY))
    rc = 15;
  if (rc == 0 && g_pActiveHdlList != nullptr && g_pActiveHdlList->mpNext != nullptr)
    rc = 16; // a refused connection left its handle
  NiExit();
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
  if (WEXITSTATUS(status) == nspeer::kNoNamespace)
    GTEST_SKIP() << "network namespaces are refused here (unshare CLONE_NEWNET needs CAP_SYS_ADMIN)";
  ASSERT_NE(WEXITSTATUS(status), nspeer::kNoSetup) << "could not set up the namespaces";
  EXPECT_EQ(WEXITSTATUS(status), 0) << Trace();
  const std::string t = Trace();
  EXPECT_NE(t.find("NiAcl::checkAddress: 10.9.0.2 -> deny (no rule matched, count=1)"), std::string::npos) << t;
  EXPECT_NE(t.find("NiAcl::checkAddress: 192.168.1.1 -> deny (no rule matched, count=2)"), std::string::npos) << t;
  // The kept list, with its count.
  EXPECT_NE(t.find("NiAcl::checkAddress: 10.9.0.2 -> deny (no rule matched, count=3)"), std::string::npos) << t;
}

} // namespace
