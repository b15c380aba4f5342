// Server and group lists of a message server, the servers of one group and
// names by address, against the test message server: its script lists every
// message a call may send, so a message beyond it shows as a deviation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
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

// The messages of one server list: the long-list notice, the request and
// the reply with these servers.
Steps ServerList(const std::vector<Server> &s, int services = -1) {
  return {kLongList, kListRequest,
          R"({"op":"listreply","toname":"-","version":4,"entries":)" + ListEntries(s, services) + "}"};
}

// Logon queries by name answered with result for every one.
std::string LogonQueries(int requests, int result) {
  return R"({"op":"opserver","requests":)" + std::to_string(requests) + R"(,"logon_result":)" +
         std::to_string(result) + "}";
}

using LgLists = lgtest::LgTest;

// Group definitions of every version, IPv4 and IPv6, with ports and
// releases; what is no group definition stays out.
TEST_F(LgLists, GroupListOfEveryVersion) {
  Def v1, v2, v3, v4, v7;
  v1.version = 1, v1.port = 3601, v1.release = "7491";
  v1.ip[3] = 11;
  v2.version = 2, v2.port = 3602, v2.release = "75";
  v2.ip[3] = 12;
  v3.version = 3, v3.port = 3603, v3.ipv6 = "fd00::3";
  v4.version = 4, v4.port = 65535, v4.ip[3] = 14;
  v7.version = 7;
  const std::string defs = DefEntry("G1", v1) + "," + DefEntry("G2", v2) + "," + DefEntry("G3", v3) + "," +
                           DefEntry("G4", v4) + "," + DefEntry("G7", v7) +
                           R"(,{"kind":"C","name":"app_0","value":"IP=127.0.0.9"})";
  const std::vector<Server> s = {Srv("app_0"), Srv("app_1", 3201)};
  mspeer::Peer peer(Script({Join({{kLogin, kAccept, Storage(defs)}, ServerList(s), {kStorage, kLogout, kClose}})}));
  LgAsListEntry *as = nullptr;
  LgClListEntry *cl = nullptr;
  int nas = -1, ncl = -1;
  ASSERT_EQ(LgApplSrvInfo("127.0.0.1", peer.Port().c_str(), &as, &nas, &cl, &ncl), 0) << Trace();
  ASSERT_EQ(nas, 2);
  EXPECT_STREQ(as[0].name, "app_0");
  EXPECT_STREQ(as[0].host, "h");
  EXPECT_STREQ(as[0].service, "sapdp");
  EXPECT_STREQ(as[1].servno, "3201");
  ASSERT_EQ(ncl, 4);
  const struct {
    const char *group, *addr, *servno, *release;
  } want[] = {{"G1", "127.0.0.11", "3601", "749"},
              {"G2", "127.0.0.12", "3602", "75"},
              {"G3", "fd00::3", "3603", "749"},
              {"G4", "127.0.0.14", "65535", "749"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(cl[i].group, want[i].group);
    EXPECT_STREQ(cl[i].addr, want[i].addr) << want[i].group;
    EXPECT_STREQ(cl[i].servno, want[i].servno) << want[i].group;
    EXPECT_STREQ(cl[i].release, want[i].release) << want[i].group;
  }
  EXPECT_NE(Trace().find("unknown version 7, ignore group G7"), std::string::npos) << Trace();
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  peer.ExpectClean();
}

// Each list stays valid until 128 further lists: the 129th frees the
// first one's memory, the lists of calls 2 to 129 keep their servers.
TEST_F(LgLists, ServerListsLiveInARingOf128) {
  Steps conn = {kLogin, kAccept};
  for (int i = 0; i < 129; ++i) {
    const Steps l = ServerList({Srv(("s" + std::to_string(i)).c_str(), static_cast<int>(3000 + i))});
    conn.insert(conn.end(), l.begin(), l.end());
  }
  conn.insert(conn.end(), {kLogout, kClose});
  mspeer::Peer peer(Script({conn}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  std::vector<LgAsListEntry *> lists;
  for (int i = 0; i < 129; ++i) {
    LgAsListEntry *l = nullptr;
    int n = 0;
    ASSERT_EQ(LgApplSrvInfo(nullptr, nullptr, &l, &n, nullptr, nullptr), 0) << i << Trace();
    ASSERT_EQ(n, 1);
    lists.push_back(l);
  }
  EXPECT_EQ(lgtest::Freed(lists[0]), lgtest::kSeesFrees);
  for (size_t i = 1; i < lists.size(); ++i) {
    ASSERT_FALSE(lgtest::Freed(lists[i])) << i;
    EXPECT_EQ(lists[i][0].name, "s" + std::to_string(i));
    EXPECT_EQ(atoi(lists[i][0].servno), static_cast<int>(3000 + i));
  }
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

// The J2EE query: a server that answers it gets the mark, one without an
// engine none; a message server that does not know the query is asked once
// per list, and a list whose first server carries service bits asks none.
TEST_F(LgLists, J2eeQueries) {
  const std::vector<Server> s = {Srv("app_0"), Srv("app_1", 3201), Srv("app_2", 3202)};
  const std::string engines =
      R"({"op":"opserver","requests":3,"servers":[{"name":"app_0","ipv4":"127.0.0.1","port":3200,"logons":[20]},)"
      R"({"name":"app_1","ipv4":"127.0.0.1","port":3201,"logons":[2]},)"
      R"({"name":"app_2","ipv4":"127.0.0.1","port":3202,"logons":[20]}]})";
  mspeer::Peer peer(Script({Join({{kLogin, kAccept}, ServerList(s), {engines}, ServerList(s), {LogonQueries(1, 1)},
                                  ServerList(s), {LogonQueries(1, 1)}, ServerList(s, 2), {kLogout, kClose}})}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  LgGetJ2eeInfo(1);
  LgAsListEntry *as = nullptr;
  int n = 0;
  ASSERT_EQ(LgApplSrvInfo(nullptr, nullptr, &as, &n, nullptr, nullptr), 0) << Trace();
  ASSERT_EQ(n, 3);
  const std::string plain = as[1].msgtypes;
  EXPECT_EQ(std::string(as[0].msgtypes), plain + "J2EE ");
  EXPECT_EQ(std::string(as[2].msgtypes), plain + "J2EE ");
  EXPECT_EQ(plain.find("J2EE"), std::string::npos);
  for (int list = 0; list < 2; ++list) {
    ASSERT_EQ(LgApplSrvInfo(nullptr, nullptr, &as, &n, nullptr, nullptr), 0) << Trace();
    ASSERT_EQ(n, 3);
    for (int i = 0; i < n; ++i)
      EXPECT_STREQ(as[i].msgtypes, plain.c_str());
  }
  EXPECT_NE(Trace().find("function not supported by msg server, switch off query for J2EE Engine"),
            std::string::npos);
  ASSERT_EQ(LgApplSrvInfo(nullptr, nullptr, &as, &n, nullptr, nullptr), 0) << Trace();
  EXPECT_EQ(n, 3);
  EXPECT_EQ(LgDetach(), 0);
  EXPECT_EQ(lg_getj2ee, 0);
  peer.ExpectClean();
}

// The mark goes in whole or not at all: a types text of 36 to 40
// characters stays as it is, terminated within its field.
TEST_F(LgLists, J2eeMarkNeverPassesTheTypesText) {
  const std::string engine =
      R"({"op":"opserver","requests":4,"servers":[{"name":"app","ipv4":"127.0.0.1","port":3200,"logons":[20]}]})";
  mspeer::Peer peer(Script({{kLogin, kAccept, engine, kLogout, kClose}}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  const struct {
    size_t len;
    bool marked;
  } cases[] = {{0, true}, {35, true}, {36, false}, {40, false}};
  for (const auto &c : cases) {
    LgAsListEntry e;
    memset(&e, 0x55, sizeof e);
    strcpy(e.name, "app");
    memset(e.msgtypes, 'T', c.len);
    e.msgtypes[c.len] = 0;
    EXPECT_EQ(LgIGetJ2eeInfo(&e), 1) << c.len;
    const std::string want = std::string(c.len, 'T') + (c.marked ? "J2EE " : "");
    EXPECT_EQ(std::string(e.msgtypes, strnlen(e.msgtypes, sizeof e.msgtypes)), want) << c.len;
    EXPECT_LT(strnlen(e.msgtypes, sizeof e.msgtypes), sizeof e.msgtypes) << c.len;
  }
  EXPECT_NE(Trace().find("no room for the J2EE mark"), std::string::npos);
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

// A server is available only under its exact name; a missing name is an
// argument error without a message.
TEST_F(LgLists, ServerAvailableByExactName) {
  const std::vector<Server> s = {Srv("App_0"), Srv("app_1", 3201)};
  mspeer::Peer peer(Script({Join({{kLogin, kAccept}, ServerList(s), ServerList(s), ServerList({}), {kLogout, kClose}})}));
  const char *port = peer.Port().c_str();
  ASSERT_EQ(LgAttach("127.0.0.1", port), 0);
  int code = 9;
  EXPECT_EQ(LgApplSrvAvailable(nullptr, nullptr, "App_0", &code), 1) << Trace();
  EXPECT_EQ(code, 0);
  code = 9;
  EXPECT_EQ(LgApplSrvAvailable(nullptr, nullptr, "app_0", &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(LgApplSrvAvailable(nullptr, nullptr, nullptr, &code), 0);
  EXPECT_EQ(code, LGEINVAL);
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("srvname = NULL"), std::string::npos);
  code = 9;
  EXPECT_EQ(LgApplSrvAvailable("127.0.0.1", port, "App_0", &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  peer.ExpectClean();
}

// The servers of a balanced group in the order of its next picks; the call
// is a pick itself. A group without balancing data has no such list.
TEST_F(LgLists, ServersOfAGroup) {
  const std::vector<Server> s = {Srv("app_0"), Srv("app_1", 3201), Srv("app_2", 3202)};
  Def rr, plain;
  plain.version = 3;
  std::vector<Server> named = {Srv("groupsrv", 3600)};
  named[0].ipv4 = "127.0.0.7";
  mspeer::Peer peer(Script({Join({{kLogin, kAccept, Storage(DefEntry("RR", rr) + "," + DefEntry("PLAIN", plain) +
                                                            ServerEntries(s))},
                                  Reread(s), {kStorage, OpServer(named, 1), kLogout, kClose}})}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  LgAsListEntry *as = nullptr;
  int n = 0;
  ASSERT_EQ(LgApplSrvList4Group(nullptr, nullptr, "RR", &as, &n), 0) << Trace();
  ASSERT_EQ(n, 3);
  std::vector<std::string> order;
  for (int i = 0; i < n; ++i)
    order.push_back(as[i].name);
  free(as);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 3u);
  // The list's first server had its pick: the next two picks are the others.
  for (int i = 1; i < 3; ++i) {
    char addr[46], release[16], name[41];
    unsigned short port = 0;
    unsigned char flag = 0;
    ASSERT_EQ(LgGroupSec(nullptr, nullptr, "RR", addr, sizeof addr, &port, release, sizeof release, &flag, name,
                         sizeof name),
              0);
    EXPECT_EQ(name, order[static_cast<size_t>(i)]);
  }
  as = reinterpret_cast<LgAsListEntry *>(&n);
  n = 5;
  EXPECT_EQ(LgApplSrvList4Group(nullptr, nullptr, "PLAIN", &as, &n), LGENORFC);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "group PLAIN is not rfc enabled");
  EXPECT_EQ(as, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

// The name of the server at an address: the message server's answer and
// code as they come; a service text that does not resolve asks nothing.
TEST_F(LgLists, NameByAddress) {
  std::vector<Server> s = {Srv("app_0", 3200)};
  mspeer::Peer peer(Script({{kLogin, kAccept, OpServer(s, 2), kLogout, kClose}}));
  const char *port = peer.Port().c_str();
  ASSERT_EQ(LgAttach("127.0.0.1", port), 0);
  char *name = nullptr;
  ASSERT_EQ(LgAdrPortToName(nullptr, nullptr, "127.0.0.1", "3200", &name), 0) << Trace();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "app_0");
  EXPECT_EQ(LgAdrPortToName(nullptr, nullptr, "127.0.0.1", "no-such-service-known", &name), LGEINVAL);
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("NiServToNo(no-such-service-known) failed"),
            std::string::npos);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 1);
  // A named host closes the connection afterwards.
  EXPECT_EQ(LgAdrPortToName("127.0.0.1", port, "127.0.0.1", "3999", &name), 4);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  peer.ExpectClean();
}

// A silent message server gives -4 with its time-out; a connection that
// breaks gives -101 and leaves the message server's code for LgErrSet.
TEST_F(LgLists, MessageServerFailures) {
  {
    mspeer::Peer peer(Script({{kLogin, kAccept, kLongList, kListRequest, R"({"op":"sleep","ms":1500})"}}));
    LgSetParam(LG_TIMEOUT, 300);
    LgAsListEntry *as = nullptr;
    int n = 7;
    EXPECT_EQ(LgApplSrvInfo("127.0.0.1", peer.Port().c_str(), &as, &n, nullptr, nullptr), LGETIMEOUT);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "timeout (300 msecs) while waiting for info from message server");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(as, nullptr);
  }
  LgSetParam(LG_TIMEOUT, 10000);
  mspeer::Peer peer(Script({{kLogin, kAccept, kLongList, kListRequest, R"({"op":"close"})"}}));
  LgClListEntry *cl = nullptr;
  LgAsListEntry *as = nullptr;
  int nas = 7, ncl = 7;
  EXPECT_EQ(LgApplSrvInfo("127.0.0.1", peer.Port().c_str(), &as, &nas, &cl, &ncl), LGEMSLAYER);
  EXPECT_EQ(nas, 0);
  EXPECT_EQ(ncl, 0);
  EXPECT_NE(last_msrc, 0);
  ErrClear();
  LgErrSet(LGEMSLAYER);
  EXPECT_STRNE(ErrGetFld(ERR_FLD_COMPONENT), "LG");
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
}

// The Java road: the time-out, then the lists of a named message server,
// then the choice for the first group; each call closes its connection.
TEST_F(LgLists, JavaRoad) {
  Def d;
  d.version = 2;
  d.gid = 0; // no balancing: the group's own address
  d.port = 3633;
  std::vector<Server> named = {Srv("groupsrv", 3633)};
  named[0].ipv4 = "127.0.0.7";
  mspeer::Peer peer(Script({Join({{kLogin, kAccept, Storage(DefEntry("PUBLIC", d))}, ServerList({Srv("app_0")}),
                                  {kStorage, kLogout, kClose}}),
                            {kLogin, kAccept, Storage(DefEntry("PUBLIC", d)), kStorage, OpServer(named, 1), kLogout,
                             kClose}}));
  const char *port = peer.Port().c_str();
  ASSERT_EQ(LgSetParam(1, 10000), 0);
  LgAsListEntry *as = nullptr;
  LgClListEntry *cl = nullptr;
  int nas = 0, ncl = 0;
  ASSERT_EQ(LgApplSrvInfo("127.0.0.1", port, &as, &nas, &cl, &ncl), 0) << Trace();
  ASSERT_GE(ncl, 1);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  char addr[46], release[16], name[41];
  unsigned short p = 0;
  unsigned char flag = 9;
  ASSERT_EQ(LgGroupSec("127.0.0.1", port, cl[0].group, addr, sizeof addr, &p, release, sizeof release, &flag, name,
                       sizeof name),
            0)
      << Trace();
  EXPECT_STREQ(addr, "127.0.0.7");
  EXPECT_EQ(p, 3633);
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(name, "groupsrv");
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  EXPECT_EQ(LgReset(), 0);
  peer.ExpectClean();
}

// Argument errors: -3 with the detail of the missing argument, before any
// message (no message server runs here).
TEST_F(LgLists, ArgumentErrors) {
  LgAsListEntry *as = nullptr;
  LgClListEntry *cl = nullptr;
  LgGroupEntry *lb = nullptr;
  LgClListZpcEntry *clz = nullptr;
  char *text = nullptr;
  int n = 0;
  const struct {
    int rc;
    const char *detail;
  } cases[] = {
      {LgApplSrvInfo(nullptr, nullptr, &as, nullptr, nullptr, nullptr), "&ascount = NULL"},
      {LgApplSrvInfo(nullptr, nullptr, nullptr, nullptr, &cl, nullptr), "&clcount = NULL"},
      {LgClList(nullptr, nullptr, nullptr, &n), "cllist = NULL"},
      {LgClList(nullptr, nullptr, &cl, nullptr), "clcount = NULL"},
      {LgClListLb(nullptr, nullptr, &lb, nullptr), "clcount = NULL"},
      {LgClListZpc(nullptr, nullptr, &clz, nullptr), "clcount = NULL"},
      {LgApplSrvList4Group(nullptr, nullptr, nullptr, &as, &n), "group = NULL"},
      {LgApplSrvList4Group(nullptr, nullptr, "G", nullptr, &n), "&aslist = NULL"},
      {LgApplSrvList4Group(nullptr, nullptr, "G", &as, nullptr), "&ascount = NULL"},
      {LgAdrPortToName(nullptr, nullptr, "127.0.0.1", nullptr, &text), "port = NULL"},
      {LgAdrPortToName(nullptr, nullptr, "127.0.0.1", "1", nullptr), "&name = NULL"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.rc, LGEINVAL) << c.detail;
  }
  // The last case's detail is the one recorded.
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("&name = NULL"), std::string::npos);
  EXPECT_EQ(LgClList(nullptr, nullptr, &cl, &n), LGEINVAL);
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("mshost = NULL"), std::string::npos);
}

} // namespace
