// Own-host checks where this host has an address besides loopback: the test
// runs in a network namespace of its own joined to a client namespace by a
// veth pair (tests/base/ni/nspeer.h), in a mount namespace whose hosts file
// names the addresses, and in a host name namespace. Built without the no-DNS
// interposer, so that the sandbox's hosts file answers.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/ni/nixxlh.h"
#include "base/si/siux.h"
#include "tests/base/ni/nitest.h"
#include "tests/base/ni/nspeer.h"

namespace {

constexpr int kNoSandbox = 79;

using nitest::WriteFile;

// The hosts file of the sandbox (written into d) over /etc; 0 or kNoSandbox.
int Sandbox(const std::string &d) {
  const bool written = WriteFile(d + "/hosts", "127.0.0.1 localhost\n"
                                               "10.9.0.1 kuvself\n"
                                               "fd00:9::1 kuvself6\n"
                                               "127.0.0.1 kuvloop\n"
                                               "10.9.0.2 kuvother\n") &&
                       WriteFile(d + "/nsswitch.conf", "hosts: files\n");
  if (!written || unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return kNoSandbox;
  for (const char *f : {"hosts", "nsswitch.conf"})
    if (mount((d + "/" + f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND, nullptr) != 0)
      return kNoSandbox;
  return sethostname("kuvself", 7) == 0 ? 0 : kNoSandbox;
}

using nitest::OpenDescriptors;

std::atomic<int> g_sockets{0};
int CountingSocket(int domain, int type, int protocol) {
  ++g_sockets;
  return siOsSystem.socket(domain, type, protocol);
}
int RefusedConnect(int, const struct sockaddr *, socklen_t) {
  errno = ECONNREFUSED;
  return -1;
}
// The connection never shows up at the accept.
int NothingToAccept(int, struct sockaddr *, socklen_t *) {
  errno = EAGAIN;
  return -1;
}

std::string Text(const NI_NODEADDR &a) {
  char buf[NI_NODEADDR_STR_LEN];
  return NiAddrToStr2(&a, buf, sizeof buf, 1);
}

int RunTest(const std::string &dir) {
  nspeer::Client client;
  int rc = client.Setup();
  if (rc != 0)
    return rc;
  if (Sandbox(dir) != 0)
    return kNoSandbox;
  ThrProcInit();
  setenv("KUV_IPv6_ACTIVE", "1", 1);
  NITEST_STEP(10, NiInit() == 0);

  // The own veth addresses are local, the client's are not.
  struct {
    const char *addr;
    unsigned char local;
  } cases[] = {{"::ffff:10.9.0.1", 1}, {"fd00:9::1", 1}, {"::ffff:10.9.0.2", 0}, {"fd00:9::2", 0}};
  for (const auto &c : cases) {
    const NI_NODEADDR a = nitest::Addr(c.addr);
    NITEST_STEP(11, NiILocalCheck(&a, &tf) == c.local);
  }

  const int fds = OpenDescriptors();
  NI_NODEADDR a = {};
  // The own name (from the host name namespace) and the names of the own addresses.
  NITEST_STEP(12, NiMyAddrVerify(nullptr, 2000, &a) == 0 && Text(a) == "10.9.0.1");
  a = {};
  NITEST_STEP(13, NiMyAddrVerify("kuvself6", 2000, &a) == 0 && Text(a) == "fd00:9::1");
  NITEST_STEP(14, NiMyAddrCheck("kuvself", &a) == 0 && OpenDescriptors() == fds);
  // A loopback name is refused before any socket is made.
  siOs.socket = CountingSocket;
  NITEST_STEP(15, NiMyAddrVerify("kuvloop", 2000, &a) == NIEMYHOST_VERIFY && g_sockets == 0);
  siOs = siOsSystem;
  // The client's address is no address of this host, in either mode.
  NITEST_STEP(16, NiMyAddrCheck("kuvother", &a) == NIEMYHOST_VERIFY && OpenDescriptors() == fds);
  NITEST_STEP(17, NiMyAddrVerify("kuvother", 2000, &a) == NIEMYHOST_VERIFY && OpenDescriptors() == fds);
  // A refused connection, and one that never arrives at the accept.
  siOs.connect = RefusedConnect;
  NITEST_STEP(18, NiMyAddrVerify("kuvself", 2000, &a) == NIEMYHOST_VERIFY && OpenDescriptors() == fds);
  siOs = siOsSystem;
  siOs.accept = NothingToAccept;
  NITEST_STEP(19, NiMyAddrVerify("kuvself", 200, &a) == NIEMYHOST_VERIFY && OpenDescriptors() == fds);
  siOs = siOsSystem;
  NITEST_STEP(20, g_pActiveHdlList == nullptr);

  // A connect to the own veth address takes the listener's Unix domain socket.
  std::string pattern = dir + "/s%d";
  NI_PARAM_DATA p = {};
  p.param = NIP_UDS_PATH;
  p.datatype = NI_DT_UCPTR;
  p.value.ucptr_val = pattern.data();
  NITEST_STEP(22, NiSetParamEx(&p) == 0);
  uint16_t port = 3213;
  NI_HDL lis = -1;
  NI_HDL con = -1;
  NI_HDL acc = -1;
  const NI_NODEADDR self = nitest::Addr("::ffff:10.9.0.1");
  NITEST_STEP(23, NiServerHandleForPort(&port, &lis) == 0);
  NITEST_STEP(24, NiRawHandleForAddr(&self, port, 2000, &con) == 0 && NiAcceptEx(lis, 2000, &acc, nullptr, nullptr) == 0);
  NITAB *h = NiIGetHdl(con);
  NITEST_STEP(25, h != nullptr && h->con.mSocket.family == SI_AF_UNIX && NiISendHdlPossible(h));
  NiCloseHandle(acc);
  NiCloseHandle(con);
  NiCloseHandle(lis);
  NiExit();
  return 0;
}

class NiLhSandboxTest : public nitest::NiTest {};

TEST_F(NiLhSandboxTest, OwnAddressesBesidesLoopback) {
  Level(2);
  char dir[] = "/tmp/nilh_sandbox_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const int rc = nitest::RunInChild([&]() { return RunTest(dir); });
  system((std::string("rm -rf ") + dir).c_str());
  if (rc == nspeer::kNoNamespace)
    GTEST_SKIP() << "network namespaces are refused here (unshare CLONE_NEWNET needs CAP_SYS_ADMIN)";
  if (rc == kNoSandbox)
    GTEST_SKIP() << "resolver sandbox refused (mount and host name namespaces need CAP_SYS_ADMIN)";
  ASSERT_NE(rc, nspeer::kNoSetup) << "could not set up the namespaces";
  EXPECT_EQ(rc, 0) << Trace();
  const std::string t = Trace();
  EXPECT_NE(t.find("--- verify own hostname 'kuvself' -->"), std::string::npos) << t;
  EXPECT_NE(t.find("verify own hostname 'kuvloop' failed"), std::string::npos) << t;
  EXPECT_NE(t.find("NiIMyAddrVerify: NiIConnect failed ('kuvself'; 10.9.0.1:"), std::string::npos) << t;
  EXPECT_NE(t.find("NiIMyAddrVerify: NiIAccept failed ('kuvself'; 10.9.0.1:"), std::string::npos) << t;
}

} // namespace
