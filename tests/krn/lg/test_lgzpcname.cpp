// Zpc names of servers, addresses and groups, and the lists that carry
// them, against the test message server (servers with and without a
// security key; its count of received messages shows calls that ask none).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "krn/kuv/err.h"
#include "krn/lg/lgxx.h"
#include "tests/krn/lg/lgchoicetest.h"
#include "tests/krn/lg/lgtest.h"
#include "tests/krn/ms/mspeer.h"

namespace {

using lgtest::kAccept;
using lgtest::kClose;
using lgtest::kLogin;
using lgtest::kLogout;
using lgtest::kStorage;
using lgtest::Storage;
using mspeer::Script;
using namespace lgchoicetest;

// "secure" has a Zpc name, "plain" none; the group "ZG" lives at the
// address of "groupkey" (with a name), "NZ" at "plain"'s.
std::vector<Server> Servers() {
  std::vector<Server> s = {Srv("secure", 3201, 0, 0, "", "p:CN=secure"), Srv("plain", 3202),
                           Srv("groupkey", 3600, 0, 0, "", "p:CN=group")};
  s[2].ipv4 = "127.0.0.7";
  return s;
}

std::string Groups() {
  Def zg, nz;
  nz.ip[3] = 1;
  nz.port = 3202;
  return DefEntry("ZG", zg) + "," + DefEntry("NZ", nz);
}

class LgZpc : public lgtest::LgTest {
protected:
  std::string Detail() { return ErrGetFld(ERR_FLD_ERROR); }
};

TEST_F(LgZpc, NamesOfServers) {
  mspeer::Peer peer(Script({{kLogin, kAccept, OpServer(Servers(), 3), kLogout, kClose}}));
  const char *port = peer.Port().c_str();
  ASSERT_EQ(LgAttach("127.0.0.1", port), 0);
  char *zpc = nullptr;
  ASSERT_EQ(LgApplSrvZpcname(nullptr, nullptr, nullptr, "secure", &zpc), 0) << Trace();
  ASSERT_NE(zpc, nullptr);
  EXPECT_STREQ(zpc, "p:CN=secure");
  EXPECT_EQ(LgApplSrvZpcname(nullptr, nullptr, nullptr, "plain", &zpc), LGENOZPCACTIVE);
  EXPECT_EQ(zpc, nullptr);
  EXPECT_EQ(Detail(), "ZPC not active for server plain");
  // A named host: the connection is closed afterwards.
  EXPECT_EQ(LgApplSrvZpcname("127.0.0.1", port, nullptr, "nobody", &zpc), LGESRVNOTFOUND);
  EXPECT_EQ(Detail(), "Server nobody not found");
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  peer.ExpectClean();
}

TEST_F(LgZpc, NamesOfAddresses) {
  mspeer::Peer peer(Script({{kLogin, kAccept, OpServer(Servers(), 2), kLogout, kClose}}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  char *zpc = nullptr;
  ASSERT_EQ(LgAdrToZpcName(nullptr, nullptr, nullptr, "127.0.0.7", "3600", &zpc), 0) << Trace();
  EXPECT_STREQ(zpc, "p:CN=group");
  EXPECT_EQ(LgAdrToZpcName(nullptr, nullptr, nullptr, "127.0.0.1", "3202", &zpc), LGENOZPCACTIVE);
  EXPECT_EQ(Detail(), "ZPC not active for server 127.0.0.1 / 3202");
  // Texts that are empty or do not resolve ask nothing.
  EXPECT_EQ(LgAdrToZpcName(nullptr, nullptr, nullptr, "127.0.0.1", "", &zpc), LGEINVAL);
  EXPECT_NE(Detail().find("service = NULL"), std::string::npos);
  EXPECT_EQ(LgAdrToZpcName(nullptr, nullptr, nullptr, "127.0.0.1", "no-such-service-known", &zpc), LGEINVAL);
  EXPECT_EQ(LgDetach(), 0);
  int code = -1;
  const std::string report = peer.Finish(&code);
  EXPECT_EQ(code, 0) << report;
  // Login, the two queries, logout.
  EXPECT_NE(report.find("RECEIVED 4\n"), std::string::npos) << report;
}

// A group's Zpc name is the one of its address; its address and service
// texts point into a group list, valid until 128 further group lists.
TEST_F(LgZpc, NamesOfGroups) {
  Steps conn = {kLogin, kAccept, Storage(Groups()), kStorage, OpServer(Servers(), 1), kStorage,
                OpServer(Servers(), 1), kStorage};
  for (int i = 0; i < 128; ++i)
    conn.push_back(kStorage);
  conn.insert(conn.end(), {kLogout, kClose});
  mspeer::Peer peer(Script({conn}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  char *addr = nullptr, *servno = nullptr, *zpc = nullptr;
  ASSERT_EQ(LgGroupToAdrZpc(nullptr, nullptr, nullptr, "ZG", &addr, &servno, &zpc), 0) << Trace();
  EXPECT_STREQ(zpc, "p:CN=group");
  ASSERT_NE(addr, nullptr);
  ASSERT_NE(servno, nullptr);
  EXPECT_STREQ(addr, "127.0.0.7");
  EXPECT_STREQ(servno, "3600");
  char *addr2 = nullptr, *servno2 = nullptr;
  EXPECT_EQ(LgGroupToAdrZpc(nullptr, nullptr, nullptr, "NZ", &addr2, &servno2, &zpc), LGENOZPCACTIVEG);
  EXPECT_EQ(Detail(), "no server with ZPC found for group NZ");
  EXPECT_EQ(LgGroupToAdrZpc(nullptr, nullptr, nullptr, "NONE", &addr2, &servno2, &zpc), LGEGRPNOTFOUND);
  EXPECT_EQ(Detail(), "Group NONE not found");
  // With "NZ"'s, 127 further lists leave "ZG"'s as it was; the 128th frees it.
  for (int i = 0; i < 128; ++i) {
    if (i == 126) {
      EXPECT_FALSE(lgtest::Freed(addr));
      EXPECT_STREQ(addr, "127.0.0.7");
      EXPECT_STREQ(servno, "3600");
    }
    LgClListEntry *cl = nullptr;
    int n = 0;
    ASSERT_EQ(LgClList(nullptr, nullptr, &cl, &n), 0) << i;
    ASSERT_EQ(n, 2);
  }
  EXPECT_EQ(lgtest::Freed(addr), lgtest::kSeesFrees);
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

// The choice of a group without balancing data hands out the Zpc name of
// the group's address, and the name of the server there.
TEST_F(LgZpc, ChoiceOfAGroupAddress) {
  Def zg;
  zg.gid = 0;
  mspeer::Peer peer(Script({{kLogin, kAccept, Storage(DefEntry("ZG", zg)), kStorage, OpServer(Servers(), 2), kLogout,
                             kClose}}));
  char addr[46], release[16], zpc[257], name[41];
  unsigned short port = 0;
  unsigned char flag = 9;
  ASSERT_EQ(LgGroupZpcSec("127.0.0.1", peer.Port().c_str(), "ZG", addr, sizeof addr, &port, release, sizeof release,
                          zpc, sizeof zpc, &flag, name, sizeof name),
            0)
      << Trace();
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(addr, "127.0.0.7");
  EXPECT_EQ(port, 3600);
  EXPECT_STREQ(zpc, "p:CN=group");
  EXPECT_STREQ(name, "groupkey");
  peer.ExpectClean();
}

// The lists with Zpc names: a server or group address without one keeps
// an empty name.
TEST_F(LgZpc, ListsWithNames) {
  const std::vector<Server> s = Servers();
  std::vector<Server> listed = {s[0], s[1]};
  mspeer::Peer peer(Script({{kLogin, kAccept, Storage(Groups()), kLongList, kListRequest,
                             R"({"op":"listreply","toname":"-","version":4,"entries":)" + ListEntries(listed) + "}",
                             OpServer(s, 2), kStorage, OpServer(s, 2), kStorage, OpServer(s, 2), kLogout, kClose}}));
  const char *port = peer.Port().c_str();
  ASSERT_EQ(LgAttach("127.0.0.1", port), 0);
  LgAsListZpcEntry *as = nullptr;
  LgClListZpcEntry *cl = nullptr;
  int nas = 0, ncl = 0;
  ASSERT_EQ(LgApplSrvInfoWithZpc(nullptr, nullptr, &as, &nas, &cl, &ncl), 0) << Trace();
  ASSERT_EQ(nas, 2);
  EXPECT_STREQ(as[0].as.name, "secure");
  EXPECT_STREQ(as[0].zpcname, "p:CN=secure");
  EXPECT_STREQ(as[1].as.name, "plain");
  EXPECT_STREQ(as[1].zpcname, "");
  // The storage hands the groups out by name.
  ASSERT_EQ(ncl, 2);
  EXPECT_STREQ(cl[0].cl.group, "NZ");
  EXPECT_STREQ(cl[0].cl.servno, "3202");
  EXPECT_STREQ(cl[0].zpcname, "");
  EXPECT_STREQ(cl[1].cl.group, "ZG");
  EXPECT_STREQ(cl[1].zpcname, "p:CN=group");
  LgClListZpcEntry *cl2 = nullptr;
  ASSERT_EQ(LgClListZpc(nullptr, nullptr, &cl2, &ncl), 0) << Trace();
  ASSERT_EQ(ncl, 2);
  EXPECT_NE(cl2, cl);
  EXPECT_STREQ(cl2[1].zpcname, "p:CN=group");
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 1);
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

// Each call's detail is read right after it; with several arguments
// missing, the last one checked is recorded.
TEST_F(LgZpc, ArgumentErrors) {
  static char *sa, *ss, *sz;
  static LgAsListZpcEntry *as;
  static LgClListZpcEntry *cl;
  struct Call {
    int (*run)();
    const char *detail;
  };
  const Call calls[] = {
      {[] { return LgGroupToAdrZpc(nullptr, nullptr, nullptr, "G", nullptr, &ss, &sz); }, "&hostname = NULL"},
      {[] { return LgGroupToAdrZpc(nullptr, nullptr, nullptr, "G", &sa, nullptr, &sz); }, "&service = NULL"},
      {[] { return LgGroupToAdrZpc(nullptr, nullptr, nullptr, "G", &sa, &ss, nullptr); }, "&zpcname = NULL"},
      {[] { return LgGroupToAdrZpc(nullptr, nullptr, nullptr, nullptr, nullptr, &ss, &sz); }, "group = NULL"},
      {[] { return LgAdrToZpcName(nullptr, nullptr, nullptr, nullptr, "3200", &sz); }, "hostname = NULL"},
      {[] { return LgAdrToZpcName(nullptr, nullptr, nullptr, "", "3200", &sz); }, "hostname = NULL"},
      {[] { return LgAdrToZpcName(nullptr, nullptr, nullptr, "h", nullptr, &sz); }, "service = NULL"},
      {[] { return LgAdrToZpcName(nullptr, nullptr, nullptr, "", "", nullptr); }, "&zpcname = NULL"},
      {[] { return LgApplSrvZpcname(nullptr, nullptr, nullptr, nullptr, &sz); }, "applsrv = NULL"},
      {[] { return LgApplSrvZpcname(nullptr, nullptr, nullptr, nullptr, nullptr); }, "&zpcname = NULL"},
      {[] { return LgApplSrvInfoWithZpc(nullptr, nullptr, &as, nullptr, nullptr, nullptr); }, "&ascount = NULL"},
      {[] { return LgApplSrvInfoWithZpc(nullptr, nullptr, nullptr, nullptr, &cl, nullptr); }, "&clcount = NULL"},
  };
  for (const Call &c : calls) {
    EXPECT_EQ(c.run(), LGEINVAL) << c.detail;
    EXPECT_NE(Detail().find(c.detail), std::string::npos) << Detail();
  }
  // Nothing attached: the name calls give -101 without a message server.
  EXPECT_EQ(LgApplSrvZpcname(nullptr, nullptr, nullptr, "secure", &sz), LGEMSLAYER);
  EXPECT_NE(Trace().find("LgIZpcAdrX: LgIAttach(rc=-3)"), std::string::npos);
}

} // namespace
