// The logon-group road of the connection operations against the test
// message server: the Zpc partner name Java gives is kept, an empty one takes
// the chosen server's; the texts of logon-group failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ext/qum20_jni/cpicconnection.h"
#include "ext/qum20_jni/jnisupport.h"
#include "krn/kuv/err.h"
#include "krn/lg/lgxx.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "tests/krn/lg/lgchoicetest.h"
#include "tests/krn/lg/lgtest.h"

namespace {

using namespace lgchoicetest;

std::vector<unsigned char> ZpcData(const char *partner) {
  std::vector<unsigned char> z(CPIC_ZPC_DATA_LEN, 0);
  z[CPIC_ZPC_MARKER] = 1;
  z[CPIC_ZPC_MODE] = 1;
  z[CPIC_ZPC_ROLE] = 1;
  strcpy(reinterpret_cast<char *>(&z[CPIC_ZPC_PARTNERNAME]), partner);
  return z;
}

std::string Partner(const std::vector<unsigned char> &z) {
  return reinterpret_cast<const char *>(&z[CPIC_ZPC_PARTNERNAME]);
}

TEST(CpicConnectionMs, ZpcPartnerNameGivenIsKeptEmptyIsFilled) {
  CpicConnection::init();
  const std::vector<Server> s = {Srv("secure", 3201, 1, 0, "", "p:CN=secure")};
  Def d;
  d.fav = 0;
  d.reread = 10;
  mspeer::Peer peer(mspeer::Script({Join({{lgtest::kLogin, lgtest::kAccept, lgtest::Storage(DefEntry("Z", d) + ServerEntries(s))},
                                          Reread(s, s), {lgtest::kLogout, lgtest::kClose}})}));
  ASSERT_FALSE(peer.Port().empty());
  char host[CPICCONN_HOST_LEN] = "";
  char group[CPICCONN_GROUP_LEN] = "Z";
  unsigned short port = 0;
  std::vector<unsigned char> given = ZpcData("p:CN=chosen-by-java");
  ASSERT_EQ(CpicConnection::getASfromMS("127.0.0.1", peer.Port().c_str(), host, group, &port, given.data()), 0);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_EQ(port, 3201);
  EXPECT_EQ(Partner(given), "p:CN=chosen-by-java");
  // From the cache now: the server's name lands in an open partner name.
  std::vector<unsigned char> open = ZpcData("");
  ASSERT_EQ(CpicConnection::getASfromMS("127.0.0.1", peer.Port().c_str(), host, group, &port, open.data()), 0);
  EXPECT_EQ(Partner(open), "p:CN=secure");
  EXPECT_EQ(port, 3201);
  LgDetach();
  peer.ExpectClean();
}

TEST(CpicConnectionMs, LogonGroupTexts) {
  ErrSet("CPIC (TCP/IP)", 3, "krn/si/cpic/w9cpic", 1, "connection refused", 17, "%s", "to the gateway");
  const std::string cpic = KUV_CMPERR();
  const struct {
    int code;
    std::string text;
  } cases[] = {
      {LGEGRPNOTFOUND, "LG group not found "},
      {LGENOZPCACTIVE, "LG favourite server of the group does not provide an Zpc name"},
      {LGETIMEOUT, "LG timeout during connect"},
      {LGENOMEM, "LG no memory available"},
      {LGEINTERN, "LG internal error"},
      // Every other code speaks through the error information.
      {LGEINVAL, cpic},
      {LGEMSLAYER, cpic},
      {LGENOZPCACTIVEG, cpic},
  };
  for (const auto &c : cases)
    EXPECT_EQ(CpicConnection::getLGErrorMsg(c.code), c.text) << c.code;
  EXPECT_NE(cpic.find("connection refused"), std::string::npos) << cpic;
}

TEST(CpicConnectionMs, UnknownGroupThrowsTheLgText) {
  CpicConnection::init();
  Def d;
  mspeer::Peer peer(mspeer::Script({{lgtest::kLogin, lgtest::kAccept, lgtest::Storage(DefEntry("OTHER", d)),
                                     lgtest::kStorage, lgtest::kLogout, lgtest::kClose}}));
  char host[CPICCONN_HOST_LEN] = "untouched";
  char group[CPICCONN_GROUP_LEN] = "MISSING";
  unsigned short port = 0;
  try {
    CpicConnection::getASfromMS("127.0.0.1", peer.Port().c_str(), host, group, &port, nullptr);
    FAIL() << "no exception";
  } catch (const RfcCommunicationException &e) {
    EXPECT_EQ(e.text, "LG group not found ");
  }
  EXPECT_STREQ(host, "untouched");
  peer.ExpectClean();
}

// A Zpc library Java leaves open comes from ZPC_LIB; one given stays.
TEST(CpicConnectionZpc, LibraryFromTheEnvironment) {
  std::vector<unsigned char> z = ZpcData("p:CN=x");
  char *lib = reinterpret_cast<char *>(&z[CPIC_ZPC_LIB]);
  unsetenv("ZPC_LIB");
  CpicConnection::zpcLibraryFromEnvironment(z.data());
  EXPECT_STREQ(lib, "");
  setenv("ZPC_LIB", "/opt/zpc/libzpcgss.so", 1);
  CpicConnection::zpcLibraryFromEnvironment(z.data());
  EXPECT_STREQ(lib, "/opt/zpc/libzpcgss.so");
  setenv("ZPC_LIB", "/other.so", 1);
  CpicConnection::zpcLibraryFromEnvironment(z.data());
  EXPECT_STREQ(lib, "/opt/zpc/libzpcgss.so");
  // A longer value is cut to the field, which keeps its terminator and
  // leaves the mode byte behind it alone.
  memset(lib, 0, CPIC_ZPC_NAME_LEN + 1);
  setenv("ZPC_LIB", std::string(300, 'l').c_str(), 1);
  CpicConnection::zpcLibraryFromEnvironment(z.data());
  EXPECT_EQ(strlen(lib), (size_t)CPIC_ZPC_NAME_LEN);
  EXPECT_EQ(z[CPIC_ZPC_MODE], 1);
  unsetenv("ZPC_LIB");
}

// Zpc facts of a conversation that is not there, and conversions through
// a library that is not there, fail with the CPI-C error text.
TEST(CpicConnectionZpc, QueriesAndConversionsFailWithTheErrorText) {
  CpicConnection::init();
  char name[257];
  unsigned char key[512];
  int length = sizeof key;
  const auto fails = [](auto call, const char *what) {
    try {
      call();
      ADD_FAILURE() << what << ": no exception";
    } catch (const RfcInvalidParameterException &e) {
      EXPECT_FALSE(e.text.empty()) << what;
      EXPECT_EQ(e.text, KUV_CMPERR()) << what;
    }
  };
  fails([&] { CpicConnection::getZpcPartnerName("NOSUCHID", name, sizeof name); }, "partner name");
  fails([&] { CpicConnection::getZpcPartnerKey("NOSUCHID", key, &length); }, "partner key");
  setenv("ZPC_LIB", "/nonexistent/libzpc-kuv-test.so", 1);
  fails([&] { CpicConnection::zpcNameToKey(nullptr, "p:CN=x", key, &length); }, "name to key");
  fails([&] { CpicConnection::zpcKeyToName("", key, 4, name, sizeof name); }, "key to name");
  unsetenv("ZPC_LIB");
}

// The facts about this process that nothing in the library asks for yet.
TEST(CpicConnectionOwn, HostAndUser) {
  const char *host = CpicConnection::getOwnHostName();
  ASSERT_NE(host, nullptr);
  EXPECT_GT(strlen(host), 0u);
  EXPECT_EQ(CpicConnection::getOwnHostName(), host);
  // The address text of every address; of an IPv4 one also as the IPv4 text.
  const std::string text = CpicConnection::getOwnIPV6Addr();
  EXPECT_FALSE(text.empty());
  const std::string v4 = CpicConnection::getOwnIPAddr();
  if (!v4.empty()) {
    EXPECT_EQ(text, v4);
    EXPECT_EQ(std::count(v4.begin(), v4.end(), '.'), 3) << v4;
  }
  EXPECT_GT(strlen(CpicConnection::getOwnUserName()), 0u);
}

} // namespace
