// Own-host checks on loopback and in a host name namespace of the test's own:
// which addresses count as local (and when a socket is needed to tell), the
// own host name in caller buffers, the own-address verification of loopback
// names, and the constant-time comparison.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/ni/nixxlh.h"
#include "base/si/siux.h"
#include "tests/base/ni/nitest.h"

namespace {

std::atomic<int> g_sockets{0};
int CountingSocket(int domain, int type, int protocol) {
  ++g_sockets;
  return siOsSystem.socket(domain, type, protocol);
}

class NiLocalTest : public nitest::NiStarted {
protected:
  void SetUp() override {
    nitest::NiStarted::SetUp();
    g_sockets = 0;
    siOs.socket = CountingSocket;
  }
  void TearDown() override {
    siOs = siOsSystem;
    nitest::NiStarted::TearDown();
  }
};

TEST_F(NiLocalTest, LoopbackAndAnyAddressesAreDecidedWithoutASocket) {
  struct Case {
    const char *addr;
    unsigned char local;
    bool socket; // a socket is needed to decide
  } cases[] = {
      {"::ffff:127.0.0.2", 1, false}, {"::ffff:127.255.0.1", 1, false}, {"::1", 1, false},
      {"::ffff:0.0.0.0", 0, false},   {"::", 0, false},
      // Not loopback: only a bind tells, and these belong to no host here.
      {"::ffff:192.0.2.7", 0, true},  {"2001:db8::7", 0, true},          {"::127.0.0.1", 0, true},
  };
  Level(3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.addr);
    const NI_NODEADDR a = nitest::Addr(c.addr);
    g_sockets = 0;
    EXPECT_EQ(NiILocalCheck(&a, &tf), c.local);
    EXPECT_EQ(g_sockets, c.socket ? 1 : 0);
  }
  const std::string t = Trace();
  EXPECT_NE(t.find("NiILocalCheck: local loopback address: 127.0.0.2"), std::string::npos) << t;
  EXPECT_NE(t.find("NiILocalCheck: SiBind failed (sirc="), std::string::npos) << t;
  EXPECT_NE(t.find("192.0.2.7)"), std::string::npos) << t;

  ErrClear();
  EXPECT_EQ(NiILocalCheck(nullptr, &tf), 0);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiILocalCheck: parameter invalid (pNodeAddr == NULL)");
}

TEST_F(NiLocalTest, ProgramsAskThroughNiLocalCheck) {
  Level(2);
  const NI_NODEADDR lo = nitest::Addr("::ffff:127.0.0.1");
  const NI_NODEADDR far = nitest::Addr("::ffff:192.0.2.7");
  EXPECT_EQ(NiLocalCheck(&lo), 1);
  EXPECT_EQ(NiLocalCheck(&far), 0);
  EXPECT_EQ(NiLocalCheck(nullptr), 0);
  const std::string t = Trace();
  EXPECT_NE(t.find("NiLocalCheck: address 127.0.0.1 is local"), std::string::npos) << t;
  EXPECT_NE(t.find("NiLocalCheck: address 192.0.2.7 is not local"), std::string::npos) << t;
  EXPECT_NE(t.find("NiLocalCheck: parameter invalid (pNodeAddr == NULL)"), std::string::npos) << t;
}

// A socket failure counts as "not local", recorded.
int NoSocket(int, int, int) {
  errno = EMFILE;
  return -1;
}

TEST_F(NiLocalTest, AFailedSocketCountsAsNotLocal) {
  siOs.socket = NoSocket;
  const NI_NODEADDR a = nitest::Addr("::ffff:192.0.2.7");
  ErrClear();
  EXPECT_EQ(NiILocalCheck(&a, &tf), 0);
  EXPECT_EQ(Field(ERR_FLD_RC), std::to_string(NIEINTERN));
  EXPECT_NE(Field(ERR_FLD_DETAIL).find("NiILocalCheck: SiSocket failed (sirc="), std::string::npos)
      << Field(ERR_FLD_DETAIL);
}

// Loopback names are never the own address in the strict mode, and nothing
// is opened to find that out; the plain mode only listens on the address.
TEST_F(NiLocalTest, TheOwnAddressOfALoopbackName) {
  Level(2);
  NI_NODEADDR a = {};
  ErrClear();
  EXPECT_EQ(NiMyAddrVerify("127.0.0.1", 1000, &a), NIEMYHOST_VERIFY);
  EXPECT_EQ(g_sockets, 0);
  EXPECT_NE(Field(ERR_FLD_DETAIL).find("verify own hostname '127.0.0.1' failed"), std::string::npos)
      << Field(ERR_FLD_DETAIL);

  EXPECT_EQ(NiMyAddrCheck("127.0.0.1", &a), 0);
  EXPECT_EQ(nitest::Hex(a), nitest::Hex(nitest::Addr("::ffff:127.0.0.1")));
  EXPECT_EQ(g_sockets, 1); // the listen socket, and no connection
  EXPECT_EQ(g_pActiveHdlList, nullptr);
  const std::string t = Trace();
  EXPECT_NE(t.find("--- verify own hostname '127.0.0.1' -->"), std::string::npos) << t;
  EXPECT_NE(t.find("<-- verify own hostname o.k. ---"), std::string::npos) << t;

  // A name the resolver does not know.
  EXPECT_EQ(NiMyAddrCheck("no-such-host.invalid", &a), NIEHOST_UNKNOWN);
}

TEST_F(NiLocalTest, TheOwnHostNameIsReadOnce) {
  // NI's start read it.
  ErrClear();
  EXPECT_EQ(NiILHInit(), NIECALL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiILHInit: already initialized");
  char buf[4] = "xyz";
  EXPECT_EQ(NiIGetLocalName(buf, 0), NIEINVAL);
  EXPECT_STREQ(buf, "xyz");
  EXPECT_EQ(NiILHRelease(), 0);
  EXPECT_EQ(NiILHInit(), 0);
}

// In a host name namespace the test names the machine.
TEST(NiOwnName, TheNameInBuffersOfEverySize) {
  const int rc = nitest::RunInChild([]() -> int {
    if (unshare(CLONE_NEWUTS) != 0 || sethostname("kuvhost", 7) != 0)
      return 90;
    ThrProcInit();
    if (NiInit() != 0)
      return 1;
    // Renaming the machine later changes nothing: the name was read at the start.
    sethostname("other", 5);
    char buf[16];
    memset(buf, '#', sizeof buf);
    if (NiIGetLocalName(buf, 8) != 0 || strcmp(buf, "kuvhost") != 0)
      return 2;
    memset(buf, '#', sizeof buf);
    ErrClear();
    if (NiIGetLocalName(buf, 7) != NIETOO_SMALL || strcmp(buf, "kuvhos") != 0)
      return 3;
    if (strcmp(ErrGetFld(ERR_FLD_DETAIL), "NiIGetLocalName: 7<=7") != 0)
      return 4;
    if (NiIGetLocalName(buf, 1) != NIETOO_SMALL || buf[0] != '\0')
      return 5;
    if (NiMyHostName(buf, sizeof buf) != 0 || strcmp(buf, "kuvhost") != 0)
      return 6;
    // After NI's end the name is read afresh.
    NiExit();
    if (NiIGetLocalName(buf, sizeof buf) != 0 || strcmp(buf, "other") != 0)
      return 7;
    return 0;
  });
  if (rc == 90)
    GTEST_SKIP() << "host name namespaces are refused here (unshare CLONE_NEWUTS needs CAP_SYS_ADMIN)";
  EXPECT_EQ(rc, 0);
}

TEST(NiTimeConst, EqualTextsOnly) {
  const std::string longest(112, 'p');
  const std::string tooLong(113, 'p');
  struct Case {
    const char *ref;
    const char *user;
    NI_RC rc;
  } cases[] = {
      {"secret", "secret", 0},
      {"", "", 0},
      {"secret", "secreT", NIEINTERN},
      {"secret", "xecret", NIEINTERN},
      {"secret", "secre", NIEINTERN},  // a proper prefix
      {"secre", "secret", NIEINTERN},  // the reference is the prefix
      {"secret", "", NIEINTERN},
      {"", "s", NIEINTERN},
      {longest.c_str(), longest.c_str(), 0},
      {tooLong.c_str(), tooLong.c_str(), NIEINTERN}, // above 112 characters
      {tooLong.c_str(), longest.c_str(), NIEINTERN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " / " + c.user);
    EXPECT_EQ(NiITimeConstPasswordCheck(c.ref, c.user), c.rc);
  }
  EXPECT_EQ(NiITimeConstPasswordCheck(nullptr, "a"), NIEINVAL);
  EXPECT_EQ(NiITimeConstPasswordCheck("a", nullptr), NIEINVAL);
}

} // namespace
