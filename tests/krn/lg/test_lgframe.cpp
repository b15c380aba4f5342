// The logon-group layer's frame: codes and texts, parameters, error
// recording, and the attachment to a message server (test message server).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "krn/kuv/err.h"
#include "krn/lg/lgxx.h"
#include "krn/ms/msxx.h"
#include "krn/ms/msxxtext.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/krn/lg/lgtest.h"
#include "tests/krn/ms/mspeer.h"

namespace {

using mspeer::Script;

using lgtest::kAccept;
using lgtest::kClose;
using lgtest::kLogin;
using lgtest::kLogout;

using LgFrame = lgtest::LgTest;

// Each code goes through both lookups: LgErrorText writes its symbolic name into the caller's
// buffer and LgTxt gives its text template. Codes the layer does not know, including 0, 7,
// negatives and the smallest int shown, are named by their decimal value and get "unknown error".
TEST_F(LgFrame, CodeNamesAndTexts) {
  struct Case {
    int code;
    const char *name, *text;
  } cases[] = {
      {0, "KUV_O_K", "unknown error"},
      {LGEINVAL, "LGEINVAL", "internal error (this retcode should be handled by caller of LG-layer) , %s"},
      {LGETIMEOUT, "LGETIMEOUT", "timeout (%d msecs) while waiting for info from message server"},
      {LGENOZPCACTIVEG, "LGENOZPCACTIVEG", "no server with ZPC found for group %s"},
      {LGENORFC, "LGENORFC", "group %s is not rfc enabled"},
      {LGEMSLAYER, "LGEMSLAYER", "error in MS-layer"},
      {LGENILAYER, "LGENILAYER", "error in NI-layer"},
      {7, "7", "unknown error"},
      {-15, "-15", "unknown error"},
      {-2147483647, "-2147483647", "unknown error"},
  };
  for (const Case &c : cases) {
    char buf[16];
    // Filling with 'x' makes a missing terminator show as a mismatch; 16 bytes hold "-2147483647"
    // (11 characters) plus its NUL.
    memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(LgErrorText(c.code, buf), c.name) << c.code;
    EXPECT_STREQ(LgTxt(c.code), c.text) << c.code;
  }
}

TEST_F(LgFrame, Parameters) {
  // Defaults for ids 1 to 4 in order; the later check shows id 4 is LG_LB_CACHE_TIMEOUT.
  const int defaults[] = {10000, 60000, 1000, 60000};
  for (unsigned char id = 1; id <= 4; ++id) {
    int v = -1;
    ASSERT_EQ(LgGetParam(id, &v), 0);
    EXPECT_EQ(v, defaults[id - 1]) << int(id);
  }
  // A valid id with a null out pointer still returns 0.
  EXPECT_EQ(LgGetParam(LG_TIMEOUT, nullptr), 0);
  EXPECT_EQ(LgSetParam(LG_LB_CACHE_TIMEOUT, 1234), 0);
  // The trace names the parameter in lower case with its new value.
  EXPECT_NE(Trace().find("set lg_lb_cache_timeout to 1234\n"), std::string::npos) << Trace();

  // An unknown id changes nothing and says which.
  EXPECT_EQ(LgSetParam(5, 77), LGEINVAL);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "LG");
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("unknown param 5"), std::string::npos);
  for (unsigned char id = 1; id <= 4; ++id) {
    int v = -1;
    LgGetParam(id, &v);
    // Only id 4 changed, from the earlier set; the rejected id 5 left every value as it was.
    EXPECT_EQ(v, id == 4 ? 1234 : defaults[id - 1]) << int(id);
  }
  // Id 0 is rejected as well.
  EXPECT_EQ(LgGetParam(0, nullptr), LGEINVAL);
  // Puts the cache time-out back to its default of 60000.
  LgSetParam(LG_LB_CACHE_TIMEOUT, 60000);
}

TEST_F(LgFrame, ErrorRecording) {
  // Codes of the layer carry their text with "?" for the detail.
  EXPECT_EQ(LgErrSet(LGEGRPNOTFOUND), 0);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "LG");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "Group ? not found");
  // The RC field holds the code in decimal; LGEGRPNOTFOUND shows as "-6".
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-6");
  LgErrSet(LGETIMEOUT);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "timeout (? msecs) while waiting for info from message server");

  // A failure behind -101 is recorded as the message server's.
  last_msrc = MSESHUTDOWN;
  LgErrSet(LGEMSLAYER);
  // For LGEMSLAYER the RC field holds the stored message-server code in last_msrc, not -101.
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), std::to_string(MSESHUTDOWN).c_str());

  // Recorded inside the layer: the text filled with the detail.
  LgISetErr(__LINE__, LGETIMEOUT, "LgTest", nullptr, 2500);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "timeout (2500 msecs) while waiting for info from message server");
  // The module field names the layer's source, not the calling test.
  EXPECT_STREQ(ErrGetFld(ERR_FLD_MODULE), "krn/lg/lgxx");

  char buf[600];
  // A buffer size of 499 is refused, and so is a null buffer; 600 is accepted.
  EXPECT_EQ(LgGroupErrmsg(buf, 499), LGEINVAL);
  EXPECT_EQ(LgGroupErrmsg(nullptr, 600), LGEINVAL);
  ASSERT_EQ(LgGroupErrmsg(buf, sizeof buf), 0);
  EXPECT_NE(std::string(buf).find("timeout (2500 msecs)"), std::string::npos) << buf;
  ErrClear();
  strcpy(buf, "old");
  // With nothing recorded the call returns LGEINTERN and still empties the buffer.
  EXPECT_EQ(LgGroupErrmsg(buf, sizeof buf), LGEINTERN);
  EXPECT_STREQ(buf, "");
}

TEST_F(LgFrame, AttachLogsInOncePerServer) {
  // The script allows one login only, so ExpectClean fails if any repeated attach below logs in
  // again.
  mspeer::Peer peer(Script({{kLogin, kAccept, kLogout, kClose}}));
  ASSERT_FALSE(peer.Port().empty());
  const char *host = nullptr, *serv = nullptr;
  EXPECT_EQ(LgIsAttached(&host, &serv), 0);
  ASSERT_EQ(LgIAttach("127.0.0.1", peer.Port().c_str()), 0) << Trace();
  ASSERT_EQ(LgIsAttached(&host, &serv), 1);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_EQ(serv, peer.Port());
  // Same server again, also with the layer's own texts: no second login.
  EXPECT_EQ(LgIAttach("127.0.0.1", peer.Port().c_str()), 0);
  // Passing back the layer's own stored host and service pointers counts as the identical server.
  EXPECT_EQ(LgIAttach(host, serv), 0);
  EXPECT_NE(Trace().find("already attached (identical)"), std::string::npos);
  // Null host and service keep the current attachment.
  EXPECT_EQ(LgIAttach(nullptr, nullptr), 0);
  EXPECT_EQ(MsIsAttached(), 1);
  EXPECT_EQ(LgDetach(), 0);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  peer.ExpectClean();
}

TEST_F(LgFrame, AnotherServiceLogsInAnew) {
  mspeer::Peer first(Script({{kLogin, kAccept, kLogout, kClose}}));
  mspeer::Peer second(Script({{kLogin, kAccept, kLogout, kClose}}));
  ASSERT_EQ(LgIAttach("127.0.0.1", first.Port().c_str()), 0) << Trace();
  ASSERT_EQ(LgIAttach("127.0.0.1", second.Port().c_str()), 0) << Trace();
  const char *serv = nullptr;
  LgIsAttached(nullptr, &serv);
  EXPECT_EQ(serv, second.Port());
  // The first peer already got its logout and close, so attaching to another port detached from it
  // first.
  first.ExpectClean();
  LgDetach();
  second.ExpectClean();
}

TEST_F(LgFrame, PublicAttachWithStoredTexts) {
  // Two logins are scripted because the public LgAttach detaches and logs in again even for the
  // identical server.
  mspeer::Peer peer(Script({{kLogin, kAccept, kLogout, kClose}, {kLogin, kAccept, kLogout, kClose}}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0) << Trace();
  const char *host = nullptr, *serv = nullptr;
  ASSERT_EQ(LgIsAttached(&host, &serv), 1);
  ASSERT_EQ(LgAttach(host, serv), 0) << Trace();
  EXPECT_NE(Trace().find("=> LgDetach()"), std::string::npos);
  LgIsAttached(&host, &serv);
  EXPECT_EQ(serv, peer.Port());
  LgDetach();
  peer.ExpectClean();
}

TEST_F(LgFrame, DetachWithoutHostKeepsTheServer) {
  mspeer::Peer peer(Script({{kLogin, kAccept, kLogout, kClose}, {kLogin, kAccept, kLogout, kClose}}));
  ASSERT_EQ(LgIAttach("127.0.0.1", peer.Port().c_str()), 0) << Trace();
  // With no host and 0 the message-server connection stays; with 1 it is closed but the server
  // stays remembered.
  EXPECT_EQ(LgIDetach(nullptr, 0), 0);
  EXPECT_EQ(MsIsAttached(), 1);
  EXPECT_EQ(LgIDetach(nullptr, 1), 0);
  EXPECT_EQ(MsIsAttached(), 0);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 1);
  // Logged in again to the remembered server.
  ASSERT_EQ(LgIAttach(nullptr, nullptr), 0) << Trace();
  EXPECT_EQ(MsIsAttached(), 1);
  // A given host ends the attachment.
  EXPECT_EQ(LgIDetach("127.0.0.1", 0), 0);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  EXPECT_EQ(MsIsAttached(), 0);
  peer.ExpectClean();
}

TEST_F(LgFrame, AttachFailures) {
  EXPECT_EQ(LgIAttach(nullptr, "3600"), LGEINVAL);
  // The error field names the null argument.
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("mshost = NULL"), std::string::npos);
  EXPECT_EQ(LgIAttach("127.0.0.1", nullptr), LGEINVAL);
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("msserv = NULL"), std::string::npos);

  // A refused login: -101 with the server's code kept, nothing attached.
  mspeer::Peer peer(Script({{kLogin, R"({"op":"send","mserrno":-14})", kLogout, kClose}}));
  // The server's refusal is kept in last_msrc and the layer returns LGEMSLAYER.
  EXPECT_EQ(LgIAttach("127.0.0.1", peer.Port().c_str()), LGEMSLAYER);
  EXPECT_EQ(last_msrc, MSESHUTDOWN);
  EXPECT_EQ(LgIsAttached(nullptr, nullptr), 0);
  EXPECT_NE(Trace().find("MsAttach (rc=MSESHUTDOWN)"), std::string::npos) << Trace();
  peer.ExpectClean();

  // The layer's time-out is the connection's.
  mspeer::Peer silent(Script({{kLogin, R"({"op":"sleep","ms":2000})"}}));
  // A 300 ms limit against a peer that sleeps 2000 ms makes the attach time out, seen as
  // MSEWAKEUP.
  LgSetParam(LG_TIMEOUT, 300);
  EXPECT_EQ(LgIAttach("127.0.0.1", silent.Port().c_str()), LGEMSLAYER);
  EXPECT_EQ(last_msrc, MSEWAKEUP);
}

TEST_F(LgFrame, SslSettings) {
  // Without credentials a reload is the caller's fault.
  EXPECT_EQ(LgReloadCert(), LGEINVAL);
  // LgSetSSLParam returns 0 when the message-server call succeeds and LGEMSLAYER otherwise.
  EXPECT_EQ(LgSetSSLParam(0, 0, nullptr), MsSetSSLParam(0, 0, nullptr) == 0 ? 0 : LGEMSLAYER);
}

// LgGetJ2eeInfo(1) sets lg_getj2ee and traces it; LgDetach clears it back to 0.
TEST_F(LgFrame, J2eeFlagClearedByDetach) {
  LgGetJ2eeInfo(1);
  EXPECT_EQ(lg_getj2ee, 1);
  EXPECT_NE(Trace().find("get j2ee info = TRUE"), std::string::npos);
  mspeer::Peer peer(Script({{kLogin, kAccept, kLogout, kClose}}));
  ASSERT_EQ(LgAttach("127.0.0.1", peer.Port().c_str()), 0);
  LgDetach();
  EXPECT_EQ(lg_getj2ee, 0);
  peer.ExpectClean();
}

} // namespace
