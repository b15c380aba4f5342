// Login, logout and message exchange against the test message server, which
// checks every byte the client sends.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "flat/kuvcoding.h"
#include "krn/kuv/err.h"
#include "krn/ms/msxxi.h"
#include "tests/krn/kuv/errtest.h"
#include "tests/krn/ms/mspeer.h"

namespace {

// Steps of the server's script, as JSON.
const char kLogin[] = R"({"op":"expect","what":"login","msflag":2,"msiflag":8})";
// The answer that completes a login. Without it the attach waits until the long time-out.
const char kAccept[] = R"({"op":"send","what":"login answer","msiflag":8})";
const char kLogout[] = R"({"op":"expect","what":"logout","msiflag":4})";
const char kClose[] = R"({"op":"expect_close"})";

using mspeer::Script;

// Attach logs conn_ in to the test server on loopback. By default it passes the name "-", the
// service "-", no message types, domain 0 and version 4.
class MsLogin : public mspeer::ConnTest {
protected:
  int Attach(const mspeer::Peer &peer, const char *myname = "-", const char *myserv = "-",
             unsigned char msgtypes = 0, int dom = 0, int version = 4) {
    return MsIAttach(&conn_, myname, myserv, msgtypes, "127.0.0.1", peer.Port().c_str(), version, dom, nullptr, 0, 0,
                     0, nullptr, 0);
  }
};

// The login message byte for byte, for the logon-group road and for a named
// client; the logout after it.
TEST_F(MsLogin, LoginAndLogoutByteForByte) {
  struct Case {
    const char *myname, *myserv;
    unsigned char types;
    int dom;
    std::string login, logout;
  } cases[] = {
      {"-", "-", 0, 0, kLogin, kLogout},
      {"qum client", "3600", 0x81, 2,
       R"({"op":"expect","what":"login","msflag":2,"msiflag":8,"fromname":"qum client","fromserv":3600,"msgtype":129,"domain":2})",
       R"({"op":"expect","what":"logout","msiflag":4,"fromname":"qum client","domain":2})"},
  };
  // Each case gets a fresh server, so the login and logout of one case cannot meet the other's
  // script.
  for (const Case &c : cases) {
    mspeer::Peer peer(Script({{c.login, kAccept, c.logout, kClose}}));
    ASSERT_FALSE(peer.Port().empty());
    // For the second case, the types 0x81 show up as msgtype 129 and the service "3600" as
    // fromserv 3600. Domain 2 is carried in both the login and the logout.
    ASSERT_EQ(Attach(peer, c.myname, c.myserv, c.types, c.dom), 0) << Trace();
    EXPECT_EQ(MsIIsAttached(&conn_), 1);
    EXPECT_EQ(conn_.ms_version, 4);
    // A version-4 login allows 32000 data bytes, against 10000 after the old login further down.
    EXPECT_EQ(conn_.max_data_len, 32000);
    // The stored name ends at the first blank, so "qum client" becomes "qum" while "-" stays as it
    // is.
    EXPECT_EQ(std::string(conn_.myname_text), std::string(c.myname).substr(0, strcspn(c.myname, " ")));
    EXPECT_EQ(MsIDetach(&conn_), 0);
    EXPECT_EQ(MsIIsAttached(&conn_), 0);
    peer.ExpectClean();
  }
}

TEST_F(MsLogin, ArgumentsRefusedBeforeConnecting) {
  // A domain of 3, a null host and a null service are each refused with MSEINVAL.
  EXPECT_EQ(MsIAttach(&conn_, "-", "-", 0, "127.0.0.1", "1", 4, 3, nullptr, 0, 0, 0, nullptr, 0), MSEINVAL);
  EXPECT_EQ(MsIAttach(&conn_, "-", "-", 0, nullptr, "1", 4, 0, nullptr, 0, 0, 0, nullptr, 0), MSEINVAL);
  EXPECT_EQ(MsIAttach(&conn_, "-", "-", 0, "127.0.0.1", nullptr, 4, 0, nullptr, 0, 0, 0, nullptr, 0), MSEINVAL);
  // The handle is still -1, so none of the three calls opened a connection.
  EXPECT_EQ(conn_.hdl, -1);
}

TEST_F(MsLogin, VersionRetry) {
  // The server refuses with mserrno -12. After each refusal the client still logs out and closes
  // before trying again.
  const std::string refuse = R"({"op":"send","what":"refusal","mserrno":-12})";
  const std::string login3 = R"({"op":"expect","what":"login version 3","version":3,"msflag":2,"msiflag":8})";
  const std::string logout3 = R"({"op":"expect","what":"logout version 3","version":3,"msiflag":4})";
  {
    // Refused once: the second login carries version 3 in the 110-byte
    // layout, and so does the server's answer.
    mspeer::Peer peer(Script({{kLogin, refuse, kLogout, kClose},
                              {login3, R"({"op":"send","version":3,"msiflag":8})", logout3, kClose}}));
    ASSERT_EQ(Attach(peer), 0) << Trace();
    // After the retry, the client's own version and the one recorded for the server are both 3.
    EXPECT_EQ(conn_.my_version, 3);
    EXPECT_EQ(conn_.ms_version, 3);
    MsIDetach(&conn_);
    peer.ExpectClean();
  }
  {
    // A second refusal ends the attach with MSEWRONGVERSION. The script has no third session, so
    // ExpectClean also shows that no further login was tried.
    mspeer::Peer peer(Script({{kLogin, refuse, kLogout, kClose}, {login3, refuse, logout3, kClose}}));
    EXPECT_EQ(Attach(peer), MSEWRONGVERSION);
    EXPECT_EQ(MsIIsAttached(&conn_), 0);
    peer.ExpectClean();
  }
}

// A server that closes on the new login gets the old one, unanswered.
TEST_F(MsLogin, OldLoginFallback) {
  const std::string oldLogin = R"({"op":"expect","what":"old login","layout":3,"msiflag":3})";
  {
    // The server closes on the new login, the client reconnects and sends the old login, and the
    // attach succeeds without an answer. The logout is then sent in layout 3 as well.
    mspeer::Peer peer(Script({{kLogin, R"({"op":"close"})"},
                              {oldLogin, R"({"op":"expect","what":"logout","layout":3,"msiflag":4})", kClose}}));
    ASSERT_EQ(Attach(peer), 0) << Trace();
    EXPECT_EQ(conn_.old_login, 1);
    EXPECT_EQ(conn_.ms_version, 3);
    // After the old login, the data limit drops from 32000 to 10000.
    EXPECT_EQ(conn_.max_data_len, 10000);
    MsIDetach(&conn_);
    peer.ExpectClean();
  }
  {
    // Closed after the old login too: the next read tells it.
    mspeer::Peer peer(Script({{kLogin, R"({"op":"close"})"}, {oldLogin, R"({"op":"close"})"}}));
    // The attach still succeeds because the old login awaits no answer. The closed connection only
    // shows up on the first read, as MSECONNECTFAILED with NIECONN_BROKEN.
    ASSERT_EQ(Attach(peer), 0) << Trace();
    int len = 0, nirc = 0;
    EXPECT_EQ(MsINiRead(&conn_, 5000, 0, &len, &nirc), MSECONNECTFAILED);
    EXPECT_EQ(nirc, NIECONN_BROKEN);
    peer.ExpectClean();
  }
  {
    // With message types there is no old login: the read's code.
    mspeer::Peer peer(Script(
        {{R"({"op":"expect","what":"login","msflag":2,"msiflag":8,"msgtype":1})", R"({"op":"close"})"}}));
    // With message types there is no fallback, so the attach itself returns MSECONNECTFAILED.
    EXPECT_EQ(Attach(peer, "-", "-", 1), MSECONNECTFAILED);
    EXPECT_EQ(MsIIsAttached(&conn_), 0);
    peer.ExpectClean();
  }
}

TEST_F(MsLogin, AnswersThatEndTheLogin) {
  {
    // An answer that is not from the server gives MSEWRONGSERVER. The client still logs out, and
    // the trace shows a dump of the 110-byte answer.
    mspeer::Peer peer(Script({{kLogin, R"({"op":"send","fromname":"XYZ"})", kLogout, kClose}}));
    EXPECT_EQ(Attach(peer), MSEWRONGSERVER);
    std::string t = Trace();
    EXPECT_NE(t.find("answer not from MSG_SERVER (XYZ"), std::string::npos) << t;
    EXPECT_NE(t.find("| Offset | Data (110 bytes)"), std::string::npos) << t;
    // With 16 bytes per row, 110 bytes fill rows 0 to 96, so the row at 96 is the last and partly
    // filled.
    EXPECT_NE(t.find("| 000096 | "), std::string::npos) << t;
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-29");
    peer.ExpectClean();
  }
  {
    // A name that only begins with the server's is not the server.
    mspeer::Peer peer(Script({{kLogin, R"({"op":"send","fromname":"MSG_SERVER_X"})", kLogout, kClose}}));
    // The server name is compared in full, not by prefix.
    EXPECT_EQ(Attach(peer), MSEWRONGSERVER);
    peer.ExpectClean();
  }
  {
    // A login answer carrying mserrno -14 ends the attach with MSESHUTDOWN. The error record gets
    // rc -24 and the text shown.
    mspeer::Peer peer(Script({{kLogin, R"({"op":"send","mserrno":-14})", kLogout, kClose}}));
    EXPECT_EQ(Attach(peer), MSESHUTDOWN);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "mserrno received (MSESHUTDOWN)");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-24");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), MS_COMPONENT);
    peer.ExpectClean();
  }
  {
    // Silent: the long time-out ends the login.
    mspeer::Peer peer(Script({{kLogin, kClose}}));
    // This 300 replaces the default long time-out of 5000, which keeps the silent case short. The
    // attach returns the NI code NIETIMEOUT itself.
    int t = 300;
    ASSERT_EQ(MsIParam(&conn_, MS_PARAM_SET, MSP_TIMEOUT_LONG, &t), 0);
    EXPECT_EQ(Attach(peer), NIETIMEOUT);
    EXPECT_EQ(MsIIsAttached(&conn_), 0);
    peer.ExpectClean();
  }
  {
    // An answer of fewer bytes than a header.
    mspeer::Peer peer(Script({{kLogin, R"({"op":"raw","hex":"2a2a4d4553534147452a2a0004"})", kLogout, kClose}}));
    EXPECT_EQ(Attach(peer), MSEHEADERINCOMPLETE);
    peer.ExpectClean();
  }
}

// The server waits 100 ms before answering, so the read-pending state can be seen.
TEST_F(MsLogin, Asynchronous) {
  mspeer::Peer peer(Script({{kLogin, R"({"op":"sleep","ms":100})", kAccept, kLogout, kClose}}));
  std::vector<int> seen;
  int rc = 0;
  // The loop polls every 10 ms, at most 500 times. Each call on the same conn_ carries the pending
  // login one step further.
  for (int i = 0; i < 500; ++i) {
    rc = MsIAttachEx(&conn_, "-", "-", 0, "127.0.0.1", peer.Port().c_str(), 4, 0, nullptr, 0, 0, 0, MS_LOGIN_2,
                     nullptr, 0, nullptr, nullptr, nullptr, 1, nullptr, 0);
    // Only a change of return code is recorded, so repeated pending codes collapse into one entry.
    if (seen.empty() || seen.back() != rc)
      seen.push_back(rc);
    if (rc != MSENISELREAD && rc != MSENISELWRITE)
      break;
    usleep(10000);
  }
  ASSERT_EQ(rc, 0) << Trace();
  // A connect on loopback is pending at first, then the answer is awaited.
  EXPECT_EQ(seen, (std::vector<int>{MSENISELWRITE, MSENISELREAD, 0}));
  MsIDetach(&conn_);
  peer.ExpectClean();
}

// A whole exchange with an older server: every message converted both ways.
TEST_F(MsLogin, ExchangeWithOlderServers) {
  // Layouts 3 and 2 are older formats. The recorded server version matches the layout of the login
  // answer.
  for (int layout : {3, 2}) {
    const std::string L = std::to_string(layout);
    const std::string reply =
        R"({"op":"send","what":"reply","layout":)" + L +
        R"(,"toname":"qum","fromname":"MSG_SERVER","msflag":3,"msiflag":0,"mskey":"0102030405060708","msgtype":1,"service":"3600","fromserv":3600,"data":"0500680100"})";
    mspeer::Peer peer(Script({{R"({"op":"expect","what":"login","msflag":2,"msiflag":8,"fromname":"qum"})",
                               R"({"op":"send","what":"login answer","layout":)" + L + R"(,"msiflag":8})",
                               R"({"op":"expect","what":"request","layout":)" + L +
                                   R"(,"toname":"MSG_SERVER","fromname":"qum","msflag":2,"msiflag":0,"mskey":"a0a1a2a3a4a5a6a7","msgtype":1,"data":"05006801"})",
                               R"({"op":"ping"})", R"({"op":"verreq"})", reply,
                               R"({"op":"expect","what":"logout","layout":)" + L +
                                   R"(,"msiflag":4,"fromname":"qum"})",
                               kClose}}));
    ASSERT_EQ(Attach(peer, "qum"), 0) << Trace();
    EXPECT_EQ(conn_.ms_version, layout);
    // The request is built by hand in the header and buffer. The key bytes A0 to A7 are expected
    // by the server as mskey "a0a1a2a3a4a5a6a7".
    ASSERT_EQ(MsIBufInit(&conn_), 0);
    MsMsgHeader *h = conn_.header;
    memcpy(h->toname, "MSG_SERVER", 10);
    memcpy(h->fromname, "qum", 3);
    h->msflag = MS_REQUEST;
    h->msgtype = 1;
    for (int i = 0; i < 8; ++i)
      h->mskey[i] = static_cast<unsigned char>(0xA0 + i);
    memcpy(conn_.buffer->data + MS_HDR_LEN, "\x05\x00\x68\x01", 4);
    ASSERT_EQ(MsINiWrite(&conn_, MS_HDR_LEN + 4), 0);

    int len = 0, nirc = 0;
    // The server sends a ping and a version request before the reply. A single read still returns
    // only the reply, with its 5 data bytes.
    ASSERT_EQ(MsINiRead(&conn_, 5000, 0, &len, &nirc), 0) << Trace();
    ASSERT_EQ(len, MS_HDR_LEN + 5);
    h = conn_.header;
    // Names come back blank-padded to 40 characters, and fromserv comes back as a big-endian 3600.
    EXPECT_EQ(std::string(h->toname, 40), std::string("qum").append(37, ' '));
    EXPECT_EQ(std::string(h->fromname, 40), std::string("MSG_SERVER").append(30, ' '));
    EXPECT_EQ(h->msflag, 3);
    EXPECT_EQ(h->msgtype, 1);
    EXPECT_EQ(h->domain, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h->mskey), 8), "\x01\x02\x03\x04\x05\x06\x07\x08");
    EXPECT_EQ(KuvGetBe16(h->fromserv), 3600);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(conn_.buffer->data) + MS_HDR_LEN, 5),
              std::string("\x05\x00\x68\x01\x00", 5));

    // More than an older server takes is refused; nothing reaches it.
    ASSERT_EQ(MsIBufInit(&conn_), 0);
    // The script expects only the logout next, so this oversized write must fail before any byte
    // goes out.
    EXPECT_EQ(MsINiWrite(&conn_, MS_HDR_LEN + 10001), MSEINVAL);
    MsIDetach(&conn_);
    peer.ExpectClean();
  }
}

TEST_F(MsLogin, ReceivedFraming) {
  // 220 hex digits make 110 bytes of 0xaa: a header-sized message with a wrong eye-catcher.
  const std::string wrongEye = R"({"op":"raw","hex":")" + std::string(220, 'a') + R"("})";
  mspeer::Peer peer(Script({{kLogin, kAccept,
                             // A wake-up message, a header alone, an EBCDIC eye-catcher.
                             R"({"op":"raw","hex":"0102030405"})", R"({"op":"send","msiflag":0})",
                             R"({"op":"send","eye":"ebcdic","msiflag":0})", wrongEye,
                             // Announced larger than any message buffer.
                             R"({"op":"bytes","hex":"0001000041424344"})", R"({"op":"sleep","ms":200})"}}));
  ASSERT_EQ(Attach(peer), 0) << Trace();
  int len = 0, nirc = 0;
  // The 5-byte message and the bare 110-byte header are each returned as they are. The message
  // marked EBCDIC is accepted as well.
  ASSERT_EQ(MsINiRead(&conn_, 5000, 0, &len, &nirc), 0);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(conn_.buffer->data), 5), "\x01\x02\x03\x04\x05");
  ASSERT_EQ(MsINiRead(&conn_, 5000, 0, &len, &nirc), 0);
  EXPECT_EQ(len, 110);
  ASSERT_EQ(MsINiRead(&conn_, 5000, 0, &len, &nirc), 0);
  EXPECT_EQ(len, 110);
  EXPECT_EQ(conn_.buffer->data[0], 0x5C);
  // A new capture at level 1 shows which dump is written without raising the level.
  trace_.reset();
  trace_ = std::make_unique<errtest::TraceCapture>(1);
  EXPECT_EQ(MsINiRead(&conn_, 5000, 0, &len, &nirc), MSEWRONGSERVER);
  std::string t = Trace();
  // The dump of 64 bytes, written at trace level 1 without raising it.
  EXPECT_NE(t.find("| Offset | Data (64 bytes)"), std::string::npos) << t;
  // At 16 bytes per row, 64 bytes end with the row at 48, and no row at 64 is written.
  EXPECT_NE(t.find("| 000048 | aaaaaaaa aaaaaaaa aaaaaaaa aaaaaaaa | ................ |"), std::string::npos) << t;
  EXPECT_EQ(t.find("| 000064 |"), std::string::npos);
  EXPECT_EQ(ct_level, 1);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-29");
  // The error text names the host and the port of the connection.
  EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("(127.0.0.1 / " + peer.Port() + ")"), std::string::npos);
  // The frame announced as larger than any buffer is also reported as MSEWRONGSERVER, but with the
  // NI code NIETOO_BIG.
  EXPECT_EQ(MsINiRead(&conn_, 5000, 0, &len, &nirc), MSEWRONGSERVER);
  EXPECT_EQ(nirc, NIETOO_BIG);
  // The script has no logout step, so the connection is reset instead of detached.
  MsIReset(&conn_);
  peer.ExpectClean();
}

TEST_F(MsLogin, BrokenConnection) {
  // Closed in the middle of a message after one was read: a read failure.
  mspeer::Peer peer(Script({{kLogin, kAccept, R"({"op":"bytes","hex":"000000c8414243"})", R"({"op":"close"})"}}));
  ASSERT_EQ(Attach(peer), 0);
  int len = 0, nirc = 0;
  // The connection breaks in the middle of a message. The result is MSEREADFAILED with
  // NIECONN_BROKEN and rc -36, and a later read fails the same way.
  EXPECT_EQ(MsINiRead(&conn_, 5000, 0, &len, &nirc), MSEREADFAILED);
  EXPECT_EQ(nirc, NIECONN_BROKEN);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-36");
  EXPECT_EQ(MsINiRead(&conn_, 0, 1, &len, &nirc), MSEREADFAILED);
  MsIReset(&conn_);
  peer.ExpectClean();
}

// Sends that NI queues or that time out.
TEST_F(MsLogin, WriteResults) {
  // The fake must not capture anything so that it converts to the function pointer msNiBufSend.
  // Its answer and call count therefore live in statics.
  static NI_RC answer;
  static int calls;
  auto fake = [](NI_HDL, NIBUFFER **ppBuffer, int) -> NI_RC {
    ++calls;
    // The buffer is freed only for the OK and queue-full answers, and left in place otherwise.
    if (answer == KUV_O_K || answer == NIEQUE_FULL)
      NiBufFree(ppBuffer);
    return answer;
  };
  mspeer::Peer peer(Script({{kLogin, kAccept, kClose}}));
  ASSERT_EQ(Attach(peer), 0);
  // The real send is swapped out only after the login went through. It is restored before the
  // reset.
  msNiBufSend = fake;
  struct {
    NI_RC ni;
    unsigned char written;
    int timeR, result, calls;
  } cases[] = {
      {NIEQUE_FULL, 0, 0, MSENIQUEUE, 1},    {NIETIMEOUT, 0, 0, MSECONNECTFAILED, 1},
      {NIETIMEOUT, 1, 0, MSENILAYER, 1},     {NIETIMEOUT, 1, 50, MSENILAYER, 2},
      {NIEROUT_PERM_DENIED, 0, 0, MSENILAYER, 1},
  };
  for (auto &c : cases) {
    answer = c.ni;
    calls = 0;
    conn_.written_once = c.written;
    conn_.ms_timeR = c.timeR;
    ASSERT_EQ(MsIBufInit(&conn_), 0);
    EXPECT_EQ(MsINiWrite(&conn_, MS_HDR_LEN), c.result) << c.ni;
    EXPECT_EQ(calls, c.calls);
    // Every other case keeps the NI code in ni_rc.
    if (c.result == MSENIQUEUE)
      EXPECT_EQ(conn_.written_once, 1);
    else
      EXPECT_EQ(conn_.ni_rc, c.ni);
  }
  msNiBufSend = NiBufSend;
  MsIReset(&conn_);
  peer.ExpectClean();
}

TEST_F(MsLogin, ParametersAndErrorRecords) {
  int v = 0;
  // 32110 is 32000 data bytes plus the 110-byte header. The buffer length can be read but not set.
  EXPECT_EQ(MsIParam(&conn_, 1, MSP_BUFFER_LN, &v), 0);
  EXPECT_EQ(v, 32110);
  v = 1;
  EXPECT_EQ(MsIParam(&conn_, MS_PARAM_SET, MSP_BUFFER_LN, &v), MSEINVAL);
  // Parameter ids 6 and 0 are refused. Modes 1 and 0 both read.
  EXPECT_EQ(MsIParam(&conn_, MS_PARAM_SET, 6, &v), MSEINVAL);
  EXPECT_EQ(MsIParam(&conn_, 1, 0, &v), MSEINVAL);
  v = 7;
  // Any nonzero SSL value is stored as 1.
  EXPECT_EQ(MsIParam(&conn_, MS_PARAM_SET, MSP_SSL, &v), 0);
  EXPECT_EQ(conn_.ssl, 1);
  for (int id : {MSP_TIMEOUT_SHORT, MSP_TIMEOUT_LONG, MSP_TIMEOUT_RETRY}) {
    v = 1234 + id;
    EXPECT_EQ(MsIParam(&conn_, MS_PARAM_SET, id, &v), 0);
    v = 0;
    EXPECT_EQ(MsIParam(&conn_, 0, id, &v), 0);
    EXPECT_EQ(v, 1234 + id);
  }
  // The reset restores the default time-outs and turns SSL off.
  MsIReset(&conn_);
  EXPECT_EQ(conn_.ms_timeS, 3000);
  EXPECT_EQ(conn_.ms_timeL, 5000);
  EXPECT_EQ(conn_.ssl, 0);

  conn_.ni_rc = NIECONN_REFUSED;
  ErrClear();
  // With an NI code present, MSENILAYER is recorded as rc -10 under the NI component.
  MsIErrSet(&conn_, MSENILAYER);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-10");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "NI (network interface)");
  ErrClear();
  MsIErrSet(&conn_, MSEREADFAILED);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-36");
  // The connection has no host or service after the reset, so both show as "?".
  EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_ERROR)), "Reading data from the message server (? / ?) failed.\n"
                                                   "Please check the trace file of the message server.");
  // The connection has no handle after the reset, and a null output is refused as well.
  EXPECT_EQ(MsIPrvGetHdl(&conn_), MSEINVAL);
  EXPECT_EQ(MsIPrvGetHdl2(&conn_, nullptr), MSEINVAL);
}

TEST_F(MsLogin, HexDumpRows) {
  unsigned char data[17];
  for (int i = 0; i < 17; ++i)
    data[i] = static_cast<unsigned char>(0x41 + i);
  // 0x7f has no printable form, so its column shows a dot.
  data[16] = 0x7f;
  // Sixteen bytes fill exactly one row, so no row at 16 follows.
  MsIPrintBinary(tf, data, 16);
  std::string t = Trace();
  EXPECT_NE(t.find("| 000000 | 41424344 45464748 494a4b4c 4d4e4f50 | ABCDEFGHIJKLMNOP |"), std::string::npos) << t;
  EXPECT_EQ(t.find("| 000016 |"), std::string::npos);
  // The seventeenth byte starts a second row, padded to the full width. A border line is written
  // with the dump.
  MsIPrintBinary(tf, data, 17);
  t = Trace();
  EXPECT_NE(t.find("| 000016 | 7f                                  | .                |"), std::string::npos) << t;
  EXPECT_NE(t.find("+--------+-------------------------------------+------------------+"), std::string::npos);
}

} // namespace
