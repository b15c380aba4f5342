// The choice of an application server of a logon group against the test
// message server. Its script lists every message a call may send: a call
// served from the cache sends nothing, and any message beyond the script is
// a deviation.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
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
using mspeer::Script;
using lgtest::kStorage;
using lgtest::Storage;
using namespace lgchoicetest;

class LgChoice : public lgtest::LgTest {
protected:
  void SetUp() override {
    lgtest::LgTest::SetUp();
    LgGroupReread();
  }
  // One choice on the kept attachment.
  int Pick(const char *group, std::string *name = nullptr, unsigned char *flag_out = nullptr) {
    char addr[46], release[16], srv[41];
    unsigned short port = 0;
    unsigned char flag = 9;
    int rc = LgGroupSec(nullptr, nullptr, group, addr, sizeof addr, &port, release, sizeof release, &flag, srv,
                        sizeof srv);
    if (name != nullptr)
      *name = srv;
    if (flag_out != nullptr)
      *flag_out = flag;
    addr_ = addr;
    port_ = port;
    release_ = release;
    return rc;
  }
  std::string addr_, release_;
  unsigned short port_ = 0;
};

// Round robin over three servers, logon reread 3: three different servers
// from one read, then a read again; the Java road's calls around it.
TEST_F(LgChoice, RoundRobinRereadsAfterItsLogons) {
  const std::vector<Server> s = {Srv("app_0"), Srv("app_1", 3201), Srv("app_2", 3202)};
  Def d;
  mspeer::Peer peer(Script({Join({{kLogin, kAccept, Storage(DefEntry("GRP", d) + ServerEntries(s))}, Reread(s),
                                  Reread(s), {kLogout, kClose}})}));
  ASSERT_EQ(LgSetParam(LG_TIMEOUT, 10000), 0);
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  std::map<std::string, int> seen;
  for (int i = 0; i < 3; ++i) {
    std::string name;
    unsigned char flag = 0;
    ASSERT_EQ(Pick("GRP", &name, &flag), 0) << Trace();
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(addr_, "127.0.0.1");
    EXPECT_EQ(release_, "749");
    EXPECT_EQ(port_, 3200 + (name.back() - '0')) << name;
    ++seen[name];
  }
  EXPECT_EQ(seen.size(), 3u);
  // The logons are used up: read again.
  std::string name;
  ASSERT_EQ(Pick("GRP", &name), 0) << Trace();
  EXPECT_NE(Trace().find("#logon (3) reached, force reread (next time)"), std::string::npos);
  EXPECT_EQ(LgReset(), 0);
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

// Weighted round robin: 10 and 5 dialog work processes share 30 picks 2:1.
TEST_F(LgChoice, WeightedRoundRobin) {
  std::vector<Server> s = {Srv("big"), Srv("small", 3201)};
  s[0].diawp = 10;
  s[1].diawp = 5;
  Def d;
  d.fav = 202;
  d.reread = 100;
  mspeer::Peer peer(Script({Join({{kLogin, kAccept, Storage(DefEntry("W", d) + ServerEntries(s))}, Reread(s),
                                  {kLogout, kClose}})}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  std::map<std::string, int> seen;
  for (int i = 0; i < 30; ++i) {
    std::string name;
    ASSERT_EQ(Pick("W", &name), 0) << Trace();
    ++seen[name];
  }
  EXPECT_EQ(seen["big"], 20);
  EXPECT_EQ(seen["small"], 10);
  char addr[46], release[16], srv[41];
  unsigned short port = 0;
  unsigned char flag = 0;
  LgGroupEntry *d2 = nullptr;
  ASSERT_EQ(LgGroupDetailsSec(nullptr, nullptr, "W", addr, sizeof addr, &port, release, sizeof release, nullptr, 0,
                              &flag, srv, sizeof srv, &d2),
            0);
  ASSERT_NE(d2, nullptr);
  for (int i = 0; i < d2->count; ++i) {
    const int *v = d2->servers[i].values;
    EXPECT_EQ(v[LG_DELTA_QUALITY], strcmp(d2->servers[i].as.name, "big") == 0 ? -1000 : -2000);
  }
  // The text view of the same entry, never past a small buffer.
  char text[2048];
  int len = -1;
  ASSERT_EQ(LgGroupDetails2Str(nullptr, nullptr, "W", 0, text, sizeof text, &len), 0);
  EXPECT_EQ(len, static_cast<int>(strlen(text)));
  EXPECT_NE(std::string(text).find("  fav type = WEIGHTED_ROUND_ROBIN\n"), std::string::npos) << text;
  // Per server: quality, delta quality, random, work processes.
  const std::string t = text;
  const size_t big = t.find("    big [");
  ASSERT_NE(big, std::string::npos) << t;
  const std::string line = t.substr(big, t.find('\n', big) - big);
  EXPECT_NE(line.find(",-1000,"), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 4), ",10]") << line;
  char small[30];
  ASSERT_EQ(LgGroupDetails2Str(nullptr, nullptr, "W", 0, small, sizeof small, &len), 0);
  EXPECT_EQ(len, 29);
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

// Best of: the delta quality of 0 becomes -2 for quality 5; an instance
// text's "IP=" address replaces the server's; equal qualities go by the
// random number, then alternate.
TEST_F(LgChoice, BestOfQualitiesAndInstanceAddress) {
  std::vector<Server> s = {Srv("five", 3200, 5), Srv("low", 3201, 1, -1, "IP=127.0.0.44,more")};
  Def d;
  d.fav = 0;
  d.reread = 10;
  mspeer::Peer peer(Script({Join({{kLogin, kAccept, Storage(DefEntry("B", d) + ServerEntries(s))}, Reread(s),
                                  {kLogout, kClose}})}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  char addr[46], release[16], srv[41];
  unsigned short port = 0;
  unsigned char flag = 0;
  LgGroupEntry *e = nullptr;
  ASSERT_EQ(LgGroupDetailsSec(nullptr, nullptr, "B", addr, sizeof addr, &port, release, sizeof release, nullptr, 0,
                              &flag, srv, sizeof srv, &e),
            0)
      << Trace();
  EXPECT_STREQ(srv, "five");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->servers[0].values[LG_QUALITY], 3);
  EXPECT_EQ(e->servers[0].values[LG_DELTA_QUALITY], -2);
  // 3 -> 1, then a tie at 1 that the earlier server wins, then "low".
  std::string name;
  ASSERT_EQ(Pick("B", &name), 0);
  EXPECT_EQ(name, "five");
  ASSERT_EQ(Pick("B", &name), 0);
  EXPECT_EQ(name, "five"); // quality 1 ties with "low": the earlier server
  ASSERT_EQ(Pick("B", &name), 0);
  EXPECT_EQ(name, "low");
  EXPECT_EQ(addr_, "127.0.0.44");
  EXPECT_EQ(port_, 3201);
  // An address buffer too small for the text: empty, still 0.
  char tiny[5];
  unsigned short p = 0;
  ASSERT_EQ(LgGroupSec(nullptr, nullptr, "B", tiny, sizeof tiny, &p, release, sizeof release, &flag, srv, sizeof srv),
            0);
  EXPECT_STREQ(tiny, "");
  EXPECT_NE(p, 0);
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

// A definition without balancing data: the group's own address and port,
// flag 0, the server name by address, and a read on every call.
TEST_F(LgChoice, GroupWithoutBalancing) {
  std::vector<Server> named = {Srv("appsrv", 3600)};
  named[0].ipv4 = "127.0.0.7";
  Def d;
  d.version = 3;
  mspeer::Peer peer(Script({{kLogin, kAccept, Storage(DefEntry("V3", d)), kStorage, OpServer(named, 1), kStorage,
                             OpServer(named, 1), kLogout, kClose}}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    std::string name;
    unsigned char flag = 9;
    ASSERT_EQ(Pick("V3", &name, &flag), 0) << Trace();
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(addr_, "127.0.0.7");
    EXPECT_EQ(port_, 3600);
    EXPECT_EQ(release_, "749");
    EXPECT_EQ(name, "appsrv");
  }
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

// The same group when the next read finds no server at its address: the
// entry of the read before, which has the name, serves, and the call
// detaches completely.
TEST_F(LgChoice, GroupAddressNameFromTheEntryReadBefore) {
  std::vector<Server> named = {Srv("appsrv", 3600)}, elsewhere = {Srv("other", 3600)};
  named[0].ipv4 = "127.0.0.7";
  elsewhere[0].ipv4 = "127.0.0.9";
  Def d;
  d.version = 3;
  mspeer::Peer peer(Script({{kLogin, kAccept, Storage(DefEntry("V3", d)), kStorage, OpServer(named, 1), kStorage,
                             OpServer(elsewhere, 1), kLogout, kClose}}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    std::string name;
    unsigned char flag = 9;
    ASSERT_EQ(Pick("V3", &name, &flag), 0) << Trace();
    EXPECT_EQ(name, "appsrv");
    EXPECT_EQ(addr_, "127.0.0.7");
    EXPECT_EQ(port_, 3600);
    EXPECT_EQ(flag, 0);
  }
  EXPECT_NE(Trace().find("failed to read instance name for group V3"), std::string::npos);
  peer.ExpectClean();
}

// Checks before any message: names too long, unknown groups, route keys.
TEST_F(LgChoice, GroupNamesAndKeys) {
  Def d;
  mspeer::Peer peer(Script({{kLogin, kAccept, Storage(DefEntry("OTHER", d)), kStorage, kLogout, kClose}}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  EXPECT_EQ(Pick("ABCDEFGHIJKLMNOPQRSTU"), LGEGRPNOTFOUND);
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("group name too large"), std::string::npos);
  EXPECT_EQ(Pick("ABCDEFGHIJKLMNOPQRST"), LGEGRPNOTFOUND); // 20 accepted, not defined
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "Group ABCDEFGHIJKLMNOPQRST not found");
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();

  char addr[46];
  unsigned short port = 0;
  LgGroupEntry *e = nullptr;
  // A route host keys the cache by its service text; nothing answers there.
  EXPECT_NE(LgGroupDetails("/H/127.0.0.1/S/1/H/", "3600", "G", addr, &port, nullptr, nullptr, nullptr, nullptr, &e), 0);
  EXPECT_NE(Trace().find("connect via router use internal servno=201"), std::string::npos);
  struct Case {
    int rc;
    const char *detail;
  } cases[] = {
      {LgGroupSec(nullptr, nullptr, nullptr, addr, 46, &port, nullptr, 0, nullptr, nullptr, 0), "group = NULL"},
      {LgGroupSec(nullptr, nullptr, "G", nullptr, 46, &port, nullptr, 0, nullptr, nullptr, 0), "addr = NULL"},
      {LgGroupSec(nullptr, nullptr, "G", addr, 46, nullptr, nullptr, 0, nullptr, nullptr, 0), "port = NULL"},
      {LgGroupZpcSec(nullptr, nullptr, "G", addr, 46, &port, nullptr, 0, nullptr, 0, nullptr, nullptr, 0),
       "zpcname = NULL"},
      {LgGroupSec(nullptr, nullptr, "G", addr, 46, &port, nullptr, 0, nullptr, nullptr, 0), "mshost = NULL"},
      {LgAdrPortToName(nullptr, nullptr, nullptr, "1", nullptr), "ipadr = NULL"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.rc, LGEINVAL) << c.detail;
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("ipadr = NULL"), std::string::npos);
}

// The cache answers without a message until the logons run out; a stopped
// server leaves the due entry serving until the cache time-out.
TEST_F(LgChoice, CacheServesWhileServerIsGone) {
  const std::vector<Server> s = {Srv("app_0")};
  Def d;
  d.reread = 2;
  mspeer::Peer peer(Script({Join({{kLogin, kAccept, Storage(DefEntry("C", d) + ServerEntries(s))}, Reread(s),
                                  {R"({"op":"close"})"}})}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  ASSERT_EQ(Pick("C"), 0) << Trace();
  peer.Finish(); // the server stops
  ASSERT_EQ(Pick("C"), 0); // from the cache: no message
  EXPECT_EQ(port_, 3200);
  // Due now; the read fails, the entry serves and is marked outdated.
  char addr[46], release[16], srv[41];
  unsigned short port = 0;
  unsigned char flag = 0;
  LgGroupEntry *e = nullptr;
  LgSetParam(LG_TIMEOUT, 300);
  ASSERT_EQ(LgGroupDetailsSec(nullptr, nullptr, "C", addr, sizeof addr, &port, release, sizeof release, nullptr, 0,
                              &flag, srv, sizeof srv, &e),
            0)
      << Trace();
  EXPECT_EQ(port, 3200);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->outdated_since, 0);
  // Outdated for longer than the cache time-out (60 s): dropped, the call fails.
  e->outdated_since -= 61;
  e->logons_left = 0;
  EXPECT_NE(Pick("C"), 0);
}

// "_A_N_Y_": the message server chooses; the release is its profile value.
TEST_F(LgChoice, AnyGroup) {
  const std::vector<Server> s = {Srv("app_0", 3299)};
  const std::string release =
      R"({"op":"adrequest","opcode":1,"text":"KUV_RELEASE","reply":[{"text":"KUV_RELEASE=753"}]})";
  mspeer::Peer peer(Script({{kLogin, kAccept, OpServer(s, 1), release, OpServer(s, 1, R"(,"next_result":19)"),
                             OpServer(s, 1, R"(,"next_result":4)"), OpServer(s, 1),
                             R"({"op":"adrequest","opcode":1,"text":"KUV_RELEASE","silent":true})",
                             R"({"op":"sleep","ms":1500})"}}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  std::string name = "x";
  unsigned char flag = 9;
  ASSERT_EQ(Pick(LG_ANY_GROUP, &name, &flag), 0) << Trace();
  EXPECT_EQ(addr_, "127.0.0.1");
  EXPECT_EQ(port_, 3299);
  EXPECT_EQ(release_, "753");
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(name, "");
  EXPECT_EQ(Pick(LG_ANY_GROUP), LGENOSERVER);
  EXPECT_EQ(Pick(LG_ANY_GROUP), LGEGRPNOTFOUND);
  // Silent before the release answer: within the layer's time-out.
  LgSetParam(LG_TIMEOUT, 300);
  const int rc = Pick(LG_ANY_GROUP);
  EXPECT_TRUE(rc == LGETIMEOUT || rc == LGEMSLAYER) << rc;
}

// With Zpc, only servers that have a Zpc name are chosen; a group address
// without one gives -10.
TEST_F(LgChoice, ZpcNames) {
  std::vector<Server> s = {Srv("plain", 3200, 9), Srv("secure", 3201, 1, 0, "", "p:CN=secure")};
  Def d;
  d.fav = 0;
  Def v3;
  v3.version = 3;
  mspeer::Peer peer(Script({Join({{kLogin, kAccept, Storage(DefEntry("Z", d) + "," + DefEntry("Z3", v3) + ServerEntries(s))},
                                  Reread(s, s), {kStorage, OpServer(s, 2), kLogout, kClose}})}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  char addr[46], release[16], zpc[257], srv[41];
  unsigned short port = 0;
  unsigned char flag = 0;
  ASSERT_EQ(LgGroupZpcSec(nullptr, nullptr, "Z", addr, sizeof addr, &port, release, sizeof release, zpc, sizeof zpc,
                          &flag, srv, sizeof srv),
            0)
      << Trace();
  EXPECT_STREQ(srv, "secure");
  EXPECT_STREQ(zpc, "p:CN=secure");
  EXPECT_EQ(LgGroupZpcSec(nullptr, nullptr, "Z3", addr, sizeof addr, &port, release, sizeof release, zpc, sizeof zpc,
                          &flag, srv, sizeof srv),
            LGENOZPCACTIVEG);
  EXPECT_STREQ(zpc, "");
  EXPECT_EQ(LgDetach(), 0);
  peer.ExpectClean();
}

// The Java road without a group: the server and group lists; a J2EE query
// the message server does not know is asked once per list.
TEST_F(LgChoice, ServerAndGroupLists) {
  const std::vector<Server> s = {Srv("app_0"), Srv("app_1", 3201)};
  Def d;
  mspeer::Peer peer(Script({{kLogin, kAccept, Storage(DefEntry("FIRST", d) + R"(,{"kind":"C","name":"x","value":"no group"})"),
                             kLongList, kListRequest, R"({"op":"listreply","toname":"-","version":4,"entries":)" + ListEntries(s) + "}",
                             R"({"op":"opserver","requests":1,"servers":[]})", kStorage, kStorage, kLongList, kListRequest,
                             R"({"op":"listreply","toname":"-","version":4,"entries":[]})", kLogout, kClose}}));
  const char *port = peer.Port().c_str();
  LgGetJ2eeInfo(1);
  ASSERT_EQ(LgAttach("127.0.0.1", port), 0);
  LgAsListEntry *as = nullptr;
  LgClListEntry *cl = nullptr;
  int nas = -1, ncl = -1;
  ASSERT_EQ(LgApplSrvInfo(nullptr, nullptr, &as, &nas, &cl, &ncl), 0) << Trace();
  ASSERT_EQ(nas, 2);
  EXPECT_STREQ(as[1].name, "app_1");
  EXPECT_STREQ(as[1].servno, "3201");
  EXPECT_STREQ(as[1].addr, "127.0.0.1");
  ASSERT_EQ(ncl, 1);
  EXPECT_STREQ(cl[0].group, "FIRST");
  EXPECT_STREQ(cl[0].addr, "127.0.0.7");
  EXPECT_STREQ(cl[0].servno, "3600");
  EXPECT_STREQ(cl[0].release, "749");
  LgGroupEntry *lb = nullptr;
  int nlb = 0;
  ASSERT_EQ(LgIClListLb(nullptr, &lb, &nlb), 0);
  ASSERT_EQ(nlb, 1);
  EXPECT_EQ(lb[0].lb_active, 1);
  EXPECT_EQ(lb[0].logons_left, 3);
  // No servers logged in: count 0 and 0; a named host closes.
  as = nullptr;
  EXPECT_EQ(LgApplSrvInfo("127.0.0.1", port, &as, &nas, nullptr, nullptr), 0);
  EXPECT_EQ(nas, 0);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  LgGetJ2eeInfo(0);
  peer.ExpectClean();
}

// A list whose first server carries system service bits asks no J2EE
// question (the script has no answer for one); the bits show in the text.
TEST_F(LgChoice, ServiceBitsStopTheJ2eeQuery) {
  const std::vector<Server> s = {Srv("app_0"), Srv("app_1", 3201)};
  mspeer::Peer peer(Script({{kLogin, kAccept, kLongList, kListRequest,
                             R"({"op":"listreply","toname":"-","version":4,"entries":)" + ListEntries(s, 1) + "}",
                             kLogout, kClose}}));
  LgGetJ2eeInfo(1);
  LgAsListEntry *as = nullptr;
  int nas = -1;
  ASSERT_EQ(LgApplSrvInfo("127.0.0.1", peer.Port().c_str(), &as, &nas, nullptr, nullptr), 0) << Trace();
  ASSERT_EQ(nas, 2);
  EXPECT_NE(std::string(as[0].msgtypes).find("VMC "), std::string::npos) << as[0].msgtypes;
  EXPECT_EQ(std::string(as[0].msgtypes).find("J2EE"), std::string::npos) << as[0].msgtypes;
  LgGetJ2eeInfo(0);
  peer.ExpectClean();
}

TEST(LgChoiceTexts, FavouriteTypesAndMasks) {
  char b[40];
  const struct {
    int type;
    const char *name;
  } cases[] = {{0, "BEST"},          {100, "BEST"}, {101, "RANDOM"}, {200, "RANDOM"}, {201, "ROUND_ROBIN"},
               {202, "WEIGHTED_ROUND_ROBIN"}, {255, "ROUND_ROBIN"}, {256, "256"}, {-1, "-1"}};
  for (const auto &c : cases)
    EXPECT_STREQ(LgGetFavType(c.type, b), c.name) << c.type;
  EXPECT_STREQ(LgGetFavType(1, nullptr), "");
  char mask[33];
  EXPECT_STREQ(LgIDec2Dual(0x80000001u, mask), "10000000000000000000000000000001");
}

} // namespace
