// The client list against the test message server, which builds its replies
// in every list version from the wire layout and checks every byte of the
// requests; the public calls on the default connection and on a handle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "krn/kuv/err.h"
#include "krn/ms/msxx.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/krn/ms/mspeer.h"

namespace {

using mspeer::Script;

const char kName[] = "LISTER";
const char kLogin[] = R"({"op":"expect","what":"login","msflag":2,"msiflag":8,"fromname":"LISTER","msgtype":1})";
const char kAccept[] = R"({"op":"send","what":"login answer","msiflag":8})";
const char kLongList[] =
    R"({"op":"expect","what":"long list","msflag":1,"msiflag":1,"toname":"MSG_SERVER","fromname":"LISTER","data":"40000100"})";
const char kLogout[] = R"({"op":"expect","what":"logout","msiflag":4,"fromname":"LISTER"})";
const char kClose[] = R"({"op":"expect_close"})";

std::string Request(int opcode = 5) {
  char hex[9];
  snprintf(hex, sizeof hex, "%02x006801", opcode);
  return std::string(R"({"op":"expect","what":"list request","msflag":2,"msiflag":1,"toname":"MSG_SERVER",)") +
         R"("fromname":"LISTER","data":")" + hex + R"("})";
}

// A list reply step: version, entries (JSON array), and further fields.
std::string Reply(int version, const std::string &entries, const std::string &more = "") {
  return R"({"op":"listreply","toname":"LISTER","version":)" + std::to_string(version) + R"(,"entries":)" + entries +
         (more.empty() ? "" : "," + more) + "}";
}

// Four servers in the states 0..3, the third without message types.
const char kFour[] =
    R"([{"name":"app_0","host":"h0","serv":"sapdp00","types":1,"ipv4":"10.0.0.1","port":3200,"state":0},)"
    R"({"name":"app_1","host":"h1","serv":"sapdp01","types":3,"ipv4":"10.0.0.2","port":3201,"state":1},)"
    R"({"name":"app_2","host":"h2","serv":"sapdp02","types":0,"ipv4":"10.0.0.3","port":3202,"state":2},)"
    R"({"name":"app_3","host":"h3","serv":"sapdp03","types":4,"ipv4":"10.0.0.4","port":3203,"state":3}])";

std::string Field(const char *f, size_t n) { return std::string(f, n); }
std::string Padded(const std::string &s, size_t n) { return s + std::string(n - s.size(), ' '); }

class MsList : public mspeer::ConnTest {
protected:
  int Attach(const mspeer::Peer &peer) {
    return MsIAttach(&conn_, kName, "-", 1, "127.0.0.1", peer.Port().c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0);
  }
};

// Every list version becomes the same entry: texts of their version's width
// blank-padded, the address mapped for versions without one, state and
// services only where the version carries them; 104 reads as version 1.
TEST_F(MsList, EveryListVersion) {
  const std::string entries =
      R"([{"name":"a_name_of_twenty_chr","host":"host-of-twenty-chars","serv":"sapdp00","types":5,)"
      R"("ipv4":"192.168.1.7","port":3200,"state":2,"services":[2,9],"addr":"20010db8000000000000000000000001"},)"
      R"({"name":"second","host":"h2","serv":"s2","types":1,"ipv4":"10.1.2.3","port":50000,"state":1}])";
  struct Case {
    int version;
    bool state, services, addr;
  } cases[] = {{1, false, false, false},
               {2, true, false, false},
               {3, true, false, true},
               {4, true, true, true},
               {104, false, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    mspeer::Peer peer(Script({{kLogin, kAccept, kLongList, Request(), Reply(c.version, entries), kLogout, kClose}}));
    ASSERT_EQ(Attach(peer), 0) << Trace();
    MSXXLIST *list = nullptr;
    int count = -1;
    ASSERT_EQ(MsIClientList(&conn_, &list, &count, 5000, 0, 0, MS_SERVER_LST), 0) << Trace();
    ASSERT_EQ(count, 2);
    const MSXXLIST &e = list[0];
    EXPECT_EQ(Field(e.name, 40), Padded("a_name_of_twenty_chr", 40));
    EXPECT_EQ(Field(e.host, 64), Padded("host-of-twenty-chars", 64));
    EXPECT_EQ(Field(e.service, 20), Padded("sapdp00", 20));
    EXPECT_EQ(e.msgtypes, 5);
    EXPECT_EQ(memcmp(e.ipv4, "\xc0\xa8\x01\x07", 4), 0);
    EXPECT_EQ(e.port[0] * 256 + e.port[1], 3200);
    EXPECT_EQ(e.state, c.state ? 2 : 0);
    EXPECT_EQ(MsServiceIsActive(&e, 2), c.services ? 1 : 0);
    EXPECT_EQ(MsServiceIsActive(&e, 9), c.services ? 1 : 0);
    EXPECT_EQ(MsServiceIsActive(&e, 3), 0);
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 7};
    const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(e.addr.addr, c.addr ? v6 : mapped, 16), 0);
    EXPECT_EQ(Field(list[1].name, 6), "second");
    EXPECT_EQ(list[1].port[0] * 256 + list[1].port[1], 50000);
    EXPECT_NE(Trace().find("list version = " + std::to_string(c.version)), std::string::npos);
    MsIDetach(&conn_);
    peer.ExpectClean();
  }
}

// A list in parts (all but the last with MSEMOREDATA) gives the entries of
// every part; a trailing piece shorter than an entry is not read.
TEST_F(MsList, PartsAreMerged) {
  mspeer::Peer peer(Script(
      {{kLogin, kAccept, kLongList, Request(), Reply(3, kFour, R"("per_part":1,"tail":"0102")"), kLogout, kClose}}));
  ASSERT_EQ(Attach(peer), 0) << Trace();
  MSXXLIST *list = nullptr;
  int count = 0;
  ASSERT_EQ(MsIClientList(&conn_, &list, &count, 5000, 0, 0, MS_SERVER_LST), 0) << Trace();
  ASSERT_EQ(count, 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Field(list[i].name, 5), "app_" + std::to_string(i));
  MsIDetach(&conn_);
  peer.ExpectClean();
}

// The filters: message types, and active servers (state 0 or 1) only.
TEST_F(MsList, Filters) {
  struct Case {
    int only_typed, only_active;
    std::vector<int> kept;
  } cases[] = {{0, 0, {0, 1, 2, 3}}, {1, 0, {0, 1, 3}}, {0, 1, {0, 1}}, {1, 1, {0, 1}}};
  for (const Case &c : cases) {
    mspeer::Peer peer(Script({{kLogin, kAccept, kLongList, Request(), Reply(2, kFour), kLogout, kClose}}));
    ASSERT_EQ(Attach(peer), 0) << Trace();
    MSXXLIST *list = nullptr;
    int count = 0;
    ASSERT_EQ(MsIClientList(&conn_, &list, &count, 5000, c.only_typed, c.only_active, MS_SERVER_LST), 0);
    ASSERT_EQ(count, static_cast<int>(c.kept.size())) << c.only_typed << c.only_active;
    for (size_t i = 0; i < c.kept.size(); ++i)
      EXPECT_EQ(Field(list[i].name, 5), "app_" + std::to_string(c.kept[i]));
    MsIDetach(&conn_);
    peer.ExpectClean();
  }
}

// A server that does not know the request (-9) gets the old one by name to
// "clientinfo" and answers with bare version-1 entries.
TEST_F(MsList, OldServerAnswersClientinfo) {
  mspeer::Peer peer(Script({{kLogin, kAccept, kLongList, Request(),
                             R"({"op":"send","what":"unknown","toname":"LISTER","msflag":3,"msiflag":1,"mserrno":-9})",
                             R"({"op":"expect","what":"clientinfo","msflag":1,"msiflag":1,"toname":"clientinfo","fromname":"LISTER"})",
                             Reply(1, kFour, R"("prefix":false)"), kLogout, kClose}}));
  ASSERT_EQ(Attach(peer), 0) << Trace();
  MSXXLIST *list = nullptr;
  int count = 0;
  ASSERT_EQ(MsIClientList(&conn_, &list, &count, 5000, 0, 0, MS_SERVER_LST), 0) << Trace();
  ASSERT_EQ(count, 4);
  EXPECT_EQ(Field(list[3].name, 20), Padded("app_3", 20));
  EXPECT_EQ(list[3].msgtypes, 4);
  MsIDetach(&conn_);
  peer.ExpectClean();
}

// A failing reply code ends the list with the entries of earlier parts;
// a reply without its prefix and a list version no conversion knows.
TEST_F(MsList, ReplyCodesAndMalformedReplies) {
  struct Case {
    const char *what;
    std::vector<std::string> replies;
    int rc, count;
  } cases[] = {
      {"code 4 in the second part",
       {Reply(4, kFour, R"("per_part":2,"code":0,"mserrno":-28)"), Reply(4, kFour, R"("code":4)")},
       4,
       2},
      {"code 19 at once", {Reply(4, kFour, R"("code":19)")}, MSOP_NOTSET, 0},
      {"no prefix", {R"({"op":"send","toname":"LISTER","msflag":3,"msiflag":1,"data":"0500"})"}, MSEINVAL, 0},
      {"list version 50", {Reply(50, kFour)}, 0, 0},
      {"list version 0", {Reply(0, kFour)}, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> steps = {kLogin, kAccept, kLongList, Request()};
    steps.insert(steps.end(), c.replies.begin(), c.replies.end());
    steps.push_back(kLogout);
    steps.push_back(kClose);
    mspeer::Peer peer(Script({steps}));
    ASSERT_EQ(Attach(peer), 0) << Trace();
    MSXXLIST *list = reinterpret_cast<MSXXLIST *>(&conn_);
    int count = -1;
    EXPECT_EQ(MsIClientList(&conn_, &list, &count, 5000, 0, 1, MS_SERVER_LST), c.rc) << Trace();
    EXPECT_EQ(count, c.count);
    if (c.count == 0) {
      EXPECT_EQ(list, nullptr);
    }
    MsIDetach(&conn_);
    peer.ExpectClean();
  }
}

// A server that keeps announcing further parts: beyond 65536 entries the
// call ends with MSEINVAL and reads nothing more.
TEST_F(MsList, EndlessListIsBounded) {
  std::string entries = "[";
  for (int i = 0; i < 400; ++i)
    entries += std::string(i ? "," : "") + R"({"name":"n)" + std::to_string(i) + R"(","types":1})";
  entries += "]";
  // 164 parts of 400: the last one passes 65536.
  mspeer::Peer peer(Script({{kLogin, kAccept, kLongList, Request(),
                             Reply(1, entries, R"("repeat":164,"mserrno":-28)"), kLogout, kClose}}));
  ASSERT_EQ(Attach(peer), 0) << Trace();
  MSXXLIST *list = nullptr;
  int count = -1;
  EXPECT_EQ(MsIClientList(&conn_, &list, &count, 30000, 0, 0, MS_SERVER_LST), MSEINVAL);
  EXPECT_EQ(count, 0);
  EXPECT_NE(Trace().find("more than 65536 list entries"), std::string::npos);
  MsIDetach(&conn_);
  peer.ExpectClean();
}

TEST(MsListEntry, ConversionRefusals) {
  unsigned char wire[160] = {};
  MSXXLIST e;
  EXPECT_EQ(MsConvMsxxlist(&e, 3, wire, 4), -1);
  EXPECT_EQ(MsConvMsxxlist(&e, 4, wire, 5), -1);
  EXPECT_EQ(MsConvMsxxlist(&e, 4, wire, 0), -1);
  EXPECT_EQ(MsConvMsxxlist(&e, 4, wire, 4), 0);
  struct {
    int version, size;
  } sizes[] = {{1, 67}, {2, 115}, {3, 150}, {4, 160}, {0, 160}, {50, 160}, {101, 67}, {104, 67}};
  for (auto s : sizes)
    EXPECT_EQ(MsClientEntrySize(s.version), s.size) << s.version;
}

TEST(MsListEntry, ServiceBits) {
  MSXXLIST e;
  memset(&e, 0, sizeof e);
  EXPECT_EQ(MsServiceModEntry(&e, 9, 1), 0);
  EXPECT_EQ(MsServiceModEntry(&e, 0, 1), 0);
  EXPECT_EQ(e.services[1], 2);
  EXPECT_EQ(e.services[0], 1);
  EXPECT_EQ(MsServiceIsActive(&e, 9), 1);
  EXPECT_EQ(MsServiceModEntry(&e, 9, 0), 0);
  EXPECT_EQ(MsServiceIsActive(&e, 9), 0);
  EXPECT_EQ(MsServiceModEntry(&e, 10, 1), MSEINVAL);
  EXPECT_EQ(MsServiceModEntry(nullptr, 1, 1), MSEINVAL);
  EXPECT_EQ(MsServiceIsActive(&e, 10), 0);
  EXPECT_EQ(MsServiceIsActive(nullptr, 0), 0);
}

TEST(MsListEntry, RequestBuffers) {
  unsigned char req[4];
  int len = 0;
  ASSERT_EQ(MsClientListBuf(req, &len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(memcmp(req, "\x05\x00\x68\x01", 4), 0);
  ASSERT_EQ(MsClientListSubsystemBuf(req, &len), 0);
  EXPECT_EQ(memcmp(req, "\x4d\x00\x68\x01", 4), 0);
}

} // namespace
