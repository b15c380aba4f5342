// Storage entries through the logon-group layer against the test message
// server's typed storage (which checks every request byte).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "krn/kuv/err.h"
#include "krn/lg/lgxx.h"
#include "krn/ms/msxx.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/krn/lg/lgtest.h"
#include "tests/krn/ms/mspeer.h"

namespace {

using mspeer::Script;

using lgtest::kAccept;
using lgtest::kClose;
using lgtest::kLogin;
using lgtest::kLogout;
using lgtest::kStorage;

using LgAdm = lgtest::LgTest;

// Reads, writes and deletes on one kept connection (null host after the
// first call), closed by the last call that names the host.
TEST_F(LgAdm, EntriesReadWrittenAndDeleted) {
  // The key "LOAD" of the integer entry is held only in EBCDIC.
  const std::string text40(40, 'T');
  mspeer::Peer peer(Script({{kLogin, kAccept,
                             lgtest::Storage(R"({"kind":"I","name":"hex:d3d6c1c440404040404040404040404040404040","value":[1,2,3,4,5,-6,7,-1000,3,10]},)"
                                     R"({"kind":"C","name":"GROUP_A","value":"text of a"},)"
                                     R"({"kind":"C","name":"FULL","value":")" + text40 + R"("},)"
                                     R"({"kind":"C","name":"ABCDEFGHIJKLMNOPQRST","value":"long key"})"),
                             kStorage, kStorage, kStorage, kStorage, kStorage, kStorage, kStorage, kStorage, kStorage,
                             kStorage, kStorage, kStorage, kLogout, kClose}}));
  ASSERT_FALSE(peer.Port().empty());
  const char *port = peer.Port().c_str();
  ASSERT_EQ(LgAttach("127.0.0.1", port), 0);
  int v[10] = {};
  ASSERT_EQ(LgGetInteger(nullptr, nullptr, "LOAD", v), 0) << Trace();
  EXPECT_EQ(v[5], -6);
  EXPECT_EQ(v[7], -1000);

  char text[41];
  EXPECT_EQ(LgGetShortText(nullptr, nullptr, "GROUP_A", text), 0);
  EXPECT_STREQ(text, "text of a");
  EXPECT_EQ(MsIsAttached(), 1); // no host: kept
  // A key of 25 characters is sent as its first 20.
  EXPECT_EQ(LgGetShortTextSec(nullptr, nullptr, "ABCDEFGHIJKLMNOPQRSTUVWXY", text, sizeof text), 0);
  EXPECT_STREQ(text, "long key");

  // 40 characters leave no room for the terminator in 40 bytes.
  strcpy(text, "old");
  EXPECT_EQ(LgGetShortText(nullptr, nullptr, "FULL", text), LGEINVAL);
  EXPECT_STREQ(text, "");
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("text does not fit (use LgGetShortTextSec)"),
            std::string::npos);
  EXPECT_EQ(LgGetShortTextSec(nullptr, nullptr, "FULL", text, 41), 0);
  EXPECT_EQ(std::string(text), text40);

  LG_SHORT_TEXT_ENTRY e = {};
  memcpy(e.key, "MISSING", 7);
  EXPECT_EQ(LgGetShortText2(nullptr, nullptr, &e), LGENOENT);

  const int w[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  EXPECT_EQ(LgSetInteger(nullptr, nullptr, "NEWSRV", w), 0);
  LG_INTEGER_ENTRY ie = {};
  memcpy(ie.key, "NEWSRV", 6);
  ASSERT_EQ(LgGetInteger2(nullptr, nullptr, &ie), 0);
  EXPECT_EQ(ie.values[0], 9);
  EXPECT_EQ(LgSetShortText(nullptr, nullptr, "GROUP_A", "changed"), 0);
  EXPECT_EQ(LgGetShortText(nullptr, nullptr, "GROUP_A", text), 0);
  EXPECT_STREQ(text, "changed");
  EXPECT_EQ(LgDelShortText(nullptr, nullptr, "GROUP_A"), 0);
  EXPECT_EQ(LgDelShortText("127.0.0.1", port, "GROUP_A"), LGENOENT);
  // A named host closes the connection.
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  EXPECT_EQ(MsIsAttached(), 0);
  peer.ExpectClean();
}

TEST_F(LgAdm, RefusedWritesAndArguments) {
  mspeer::Peer peer(Script({{kLogin, kAccept, lgtest::Storage("", 1), kStorage, kStorage, kLogout, kClose}}));
  const char *port = peer.Port().c_str();
  const int w[10] = {};
  ASSERT_EQ(LgAttach("127.0.0.1", port), 0);
  EXPECT_EQ(LgSetInteger(nullptr, nullptr, "SRV", w), LGEACCESSDENIED);
  EXPECT_EQ(LgDelInteger("127.0.0.1", port, "SRV"), LGEACCESSDENIED);
  peer.ExpectClean();

  // Refused before anything is sent.
  char text[41];
  struct Case {
    int rc;
    const char *detail;
  } cases[] = {
      {LgGetInteger(nullptr, nullptr, "K", nullptr), "intg = NULL"},
      {LgGetInteger(nullptr, nullptr, "", const_cast<int *>(w)), "key = NULL or key[0] = 0"},
      {LgSetShortText(nullptr, nullptr, "K", nullptr), "text = NULL"},
      {LgGetShortText(nullptr, nullptr, nullptr, text), "key = NULL or key[0] = 0"},
      {LgDelInteger(nullptr, nullptr, nullptr), "key = NULL or key[0] = 0"},
      {LgGetInteger2(nullptr, nullptr, nullptr), "intg = NULL"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.rc, LGEINVAL) << c.detail;
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("intg = NULL"), std::string::npos);
  // Not attached and no host named: the attach refuses.
  EXPECT_EQ(LgGetShortText(nullptr, nullptr, "K", text), LGEINVAL);
}

TEST_F(LgAdm, SilentServerTimesOut) {
  mspeer::Peer peer(Script({{kLogin, kAccept, R"({"op":"sleep","ms":1500})"}}));
  LgSetParam(LG_TIMEOUT, 300);
  char text[41];
  EXPECT_EQ(LgGetShortText("127.0.0.1", peer.Port().c_str(), "K", text), LGEMSLAYER);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "timeout (300 msecs) while waiting for info from message server");
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
}

} // namespace
