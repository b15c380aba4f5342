// Sending and receiving over a logged-in connection against the test message
// server, which checks every byte the client sends.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "krn/kuv/err.h"
#include "krn/ms/msxxi.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/krn/ms/mspeer.h"

namespace {

const char kAccept[] = R"({"op":"send","what":"login answer","msiflag":8})";
const char kClose[] = R"({"op":"expect_close"})";

using mspeer::Script;

using mspeer::Hex;

// The login and logout of a client of the given name and message types.
std::string Login(const std::string &name, int types) {
  return R"({"op":"expect","what":"login","msflag":2,"msiflag":8,"fromname":")" + name + R"(","msgtype":)" +
         std::to_string(types) + "}";
}
std::string Logout(const std::string &name) {
  return R"({"op":"expect","what":"logout","msiflag":4,"fromname":")" + name + R"("})";
}

class MsSndRcv : public mspeer::ConnTest {
protected:
  int Attach(const mspeer::Peer &peer, const char *myname = "-", unsigned char types = 0) {
    return MsIAttach(&conn_, myname, "-", types, "127.0.0.1", peer.Port().c_str(), 4, 0, nullptr, 0, 0, 0, nullptr,
                     0);
  }
};

TEST_F(MsSndRcv, NotAttachedRefused) {
  unsigned char key[8] = {};
  EXPECT_EQ(MsISnd2(&conn_, "x", 1, nullptr, 0, "MSG_SERVER", 0, key, MS_REQUEST, 0, 0), MSEINVAL);
  EXPECT_EQ(MsIReceive(&conn_, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0), MSEINVAL);
  EXPECT_EQ(MsISndTypeOnce(&conn_, nullptr, 0, 1, MS_ONE_WAY, nullptr), MSEINVAL);
  EXPECT_EQ(MsIModTypes(&conn_, 1), MSEINVAL);
  EXPECT_EQ(MsIModState(&conn_, 1), MSEINVAL);
  EXPECT_NE(Trace().find("not_attached"), std::string::npos);
}

// A client without a name: requests only to the server, no replies to it;
// refused sends write nothing (the server sees only the request that passes).
TEST_F(MsSndRcv, AnonymousClientRules) {
  mspeer::Peer peer(Script({{Login("-", 0), kAccept,
                             R"({"op":"expect","what":"request","msflag":2,"msiflag":0,"toname":"MSG_SERVER","mskey":"0102030405060708","msgtype":3,"data":"616263646566"})",
                             R"({"op":"expect","what":"admin","msflag":4,"msiflag":5,"toname":"-"})",
                             Logout("-"), kClose}}));
  ASSERT_EQ(Attach(peer), 0) << Trace();
  unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char *to;
    unsigned char flag;
    int rc;
  } cases[] = {
      {"OTHER", MS_REQUEST, MSEINVAL}, {"MSG_SERVER", MS_REPLY, MSEINVAL}, {"MSG_SERVER", 0, MSEINVAL},
      {"MSG_SERVER", MS_REQUEST, 0},   {"-", MS_ADMIN, 0},
  };
  for (const Case &c : cases) {
    const bool admin = c.flag == MS_ADMIN;
    EXPECT_EQ(MsISnd2(&conn_, admin ? nullptr : "abc", admin ? 0 : 3, admin ? nullptr : "def", admin ? 0 : 3, c.to,
                      admin ? 0 : 3, admin ? nullptr : key, c.flag, admin ? 5 : 0, 0),
              c.rc)
        << c.to << " " << int(c.flag);
  }
  EXPECT_NE(Trace().find("inval_request(noname)"), std::string::npos);
  EXPECT_NE(Trace().find("inval_request(noname,msflag=3)"), std::string::npos);
  EXPECT_NE(Trace().find("inval_request(noname,msflag=0)"), std::string::npos);
  MsIDetach(&conn_);
  peer.ExpectClean();
}

// The data limit: parts adding up to it pass, one byte more is refused, and
// a reply above it goes out as a bare header carrying MSEREPLYTOOLARGE.
TEST_F(MsSndRcv, DataLimit) {
  const std::string a(31000, 'a'), b(1000, 'b');
  mspeer::Peer peer(Script(
      {{Login("qum", 0), kAccept,
        R"({"op":"expect","what":"full","msflag":1,"msiflag":0,"toname":"peer","fromname":"qum","data":")" +
            Hex(a + b) + R"("})",
        R"({"op":"expect","what":"bare reply","msflag":3,"msiflag":0,"toname":"peer","fromname":"qum","mserrno":-13})",
        Logout("qum"), kClose}}));
  ASSERT_EQ(Attach(peer, "qum"), 0) << Trace();
  EXPECT_EQ(MsISnd2(&conn_, a.data(), 31000, b.data(), 1000, "peer", 0, nullptr, MS_ONE_WAY, 0, 0), 0);
  EXPECT_EQ(MsISnd2(&conn_, a.data(), 31000, b.data(), 1001, "peer", 0, nullptr, MS_ONE_WAY, 0, 0), MSEINVAL);
  EXPECT_EQ(MsISnd2(&conn_, a.data(), -1, nullptr, 0, "peer", 0, nullptr, MS_ONE_WAY, 0, 0), MSEINVAL);
  EXPECT_EQ(MsISnd2(&conn_, a.data(), 0x7fffffff, b.data(), 0x7fffffff, "peer", 0, nullptr, MS_ONE_WAY, 0, 0),
            MSEINVAL);
  EXPECT_NE(Trace().find("len1/2 31000/1001"), std::string::npos);
  // A named client's reply to the server itself is refused too.
  EXPECT_EQ(MsISnd2(&conn_, nullptr, 0, nullptr, 0, "MSG_SERVER", 0, nullptr, MS_REPLY, 0, 0), MSEINVAL);
  EXPECT_NE(Trace().find("inval_request(MS_REPLY)"), std::string::npos);
  EXPECT_EQ(MsISnd2(&conn_, a.data(), 31000, b.data(), 1001, "peer", 0, nullptr, MS_REPLY, 0, 0), 0);
  EXPECT_NE(Trace().find("(Reply): len1/2 31000/1001"), std::string::npos);
  EXPECT_EQ(MsIIsAttached(&conn_), 1);
  MsIDetach(&conn_);
  peer.ExpectClean();
}

// Messages received: the outputs, the checks by name and by type, wake-ups,
// silence, and the codes that come without outputs.
TEST_F(MsSndRcv, Receive) {
  // Two wake-ups in one write.
  const std::string wakes = R"({"op":"bytes","hex":"00000005000000000000000005000000000000"})";
  mspeer::Peer peer(Script({{
      Login("qum", 0x22),
      kAccept,
      R"({"op":"send","msflag":2,"msiflag":1,"toname":"qum","fromname":"caller","mskey":"1112131415161718","msgtype":2,"data":"68656c6c6f"})",
      R"({"op":"send","msflag":1,"msiflag":1,"toname":"qux"})",
      R"({"op":"send","msflag":1,"msiflag":1,"toname":" anyone","mserrno":-14})",
      R"({"op":"send","msflag":1,"msiflag":2,"msgtype":64})",
      R"({"op":"send","msflag":1,"msiflag":2,"msgtype":2})",
      R"({"op":"send","msflag":1,"msiflag":0,"mserrno":-11,"data":"00"})",
      wakes,
      Logout("qum"),
      kClose,
  }}));
  ASSERT_EQ(Attach(peer, "qum", 0x22), 0) << Trace();
  unsigned char *data = nullptr, key[8] = {}, flag = 0;
  int len = -1;
  char from[41] = {};
  ASSERT_EQ(MsIReceive(&conn_, &data, &len, key, &flag, from, 5000, 0), 0) << Trace();
  ASSERT_EQ(len, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), 5), "hello");
  EXPECT_EQ(std::string(from), "caller" + std::string(34, ' '));
  const unsigned char wantKey[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(memcmp(key, wantKey, 8), 0);
  EXPECT_EQ(flag, MS_REQUEST);
  // Addressed to another name; a receiver beginning with a blank passes and
  // hands its mserrno over with the outputs.
  EXPECT_EQ(MsIReceive(&conn_, nullptr, nullptr, nullptr, nullptr, nullptr, 5000, 0), MSEWRONGNAME);
  EXPECT_NE(Trace().find("name ? (qux"), std::string::npos);
  flag = 0;
  EXPECT_EQ(MsIReceive(&conn_, nullptr, &len, nullptr, &flag, nullptr, 5000, 0), MSESHUTDOWN);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(flag, MS_ONE_WAY);
  // By type: no shared bit, then a shared one.
  EXPECT_EQ(MsIReceive(&conn_, nullptr, nullptr, nullptr, nullptr, nullptr, 5000, 0), MSEWRONGTYPE);
  EXPECT_NE(Trace().find("type ? (64 34)"), std::string::npos);
  EXPECT_EQ(MsIReceive(&conn_, nullptr, nullptr, nullptr, nullptr, nullptr, 5000, 0), 0);
  // A destroyed message: its code, outputs untouched.
  len = 77;
  EXPECT_EQ(MsIReceive(&conn_, nullptr, &len, nullptr, nullptr, nullptr, 5000, 0), MSEMSGDESTROYED);
  EXPECT_EQ(len, 77);
  // Two wake-ups, then silence; then silence alone.
  // Whether the second wake-up is read by the same call depends on when NI
  // sees it; either way no call reports a message and silence ends in -2.
  EXPECT_EQ(MsIReceive(&conn_, nullptr, nullptr, nullptr, nullptr, nullptr, 5000, 0), MSEWAKEUP);
  int rc = MsIReceive(&conn_, nullptr, nullptr, nullptr, nullptr, nullptr, 200, 0);
  if (rc == MSEWAKEUP)
    rc = MsIReceive(&conn_, nullptr, nullptr, nullptr, nullptr, nullptr, 200, 0);
  EXPECT_EQ(rc, MSENOMSG);
  EXPECT_EQ(MsIIsAttached(&conn_), 1);
  MsIDetach(&conn_);
  peer.ExpectClean();
}

// After an old login a break before the first message means the server
// refused the login; after a message it is a wrong server.
TEST_F(MsSndRcv, OldLoginBreak) {
  const std::string oldLogin = R"({"op":"expect","what":"old login","layout":3,"msiflag":3})";
  const std::string closeNew = R"({"op":"close"})";
  struct Case {
    bool message;
    int rc;
  } cases[] = {{false, MSECONNECTFAILED}, {true, MSEWRONGSERVER}};
  for (const Case &c : cases) {
    std::vector<std::string> second = {oldLogin};
    if (c.message)
      second.push_back(R"({"op":"send","layout":3,"msflag":1,"msiflag":0,"data":"01"})");
    second.push_back(R"({"op":"close"})");
    mspeer::Peer peer(Script({{Login("-", 0), closeNew}, second}));
    ASSERT_EQ(Attach(peer), 0) << Trace();
    ASSERT_EQ(conn_.old_login, 1);
    if (c.message) {
      int len = 0;
      EXPECT_EQ(MsIReceive(&conn_, nullptr, &len, nullptr, nullptr, nullptr, 5000, 0), 0) << Trace();
      EXPECT_EQ(len, 1);
    }
    ErrClear();
    EXPECT_EQ(MsIReceive(&conn_, nullptr, nullptr, nullptr, nullptr, nullptr, 5000, 0), c.rc) << Trace();
    EXPECT_EQ(MsIIsAttached(&conn_), 0);
    EXPECT_EQ(MsILastNiRc(&conn_), 0);
    EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), c.rc);
    peer.ExpectClean();
  }
}

// Sending once by type with the answer naming the taker; changing types and
// state, byte for byte.
TEST_F(MsSndRcv, TypeOnceAndModify) {
  mspeer::Peer peer(Script({{
      Login("qum", 1),
      kAccept,
      R"({"op":"expect","what":"once","msflag":2,"msiflag":7,"msgtype":8,"fromname":"qum","data":"7879"})",
      R"({"op":"send","msflag":3,"msiflag":7,"fromname":"taker"})",
      R"({"op":"expect","what":"once one-way","msflag":1,"msiflag":7,"msgtype":8,"fromname":"qum"})",
      R"({"op":"expect","what":"types","msiflag":6,"msgtype":5,"fromname":"qum"})",
      R"({"op":"expect","what":"state","msiflag":9,"msgtype":2,"fromname":"qum"})",
      Logout("qum"),
      kClose,
  }}));
  ASSERT_EQ(Attach(peer, "qum", 1), 0) << Trace();
  char name[40];
  memset(name, 'z', sizeof name);
  EXPECT_EQ(MsISndTypeOnce(&conn_, "xy", 2, 8, MS_REQUEST, name), 0) << Trace();
  EXPECT_EQ(std::string(name, 40), "taker" + std::string(35, ' '));
  EXPECT_EQ(MsISndTypeOnce(&conn_, nullptr, 0, 8, MS_REPLY, nullptr), MSEINVAL);
  EXPECT_EQ(MsISndTypeOnce(&conn_, "x", 32001, 8, MS_ONE_WAY, nullptr), MSEINVAL);
  EXPECT_EQ(MsISndTypeOnce(&conn_, nullptr, 0, 8, MS_ONE_WAY, nullptr), 0);
  EXPECT_EQ(MsIModTypes(&conn_, 5), 0);
  EXPECT_EQ(conn_.msgtypes, 5);
  EXPECT_NE(Trace().find("change msgtypes from"), std::string::npos);
  EXPECT_EQ(MsIModState(&conn_, 2), 0);
  MsIDetach(&conn_);
  peer.ExpectClean();
}

} // namespace
