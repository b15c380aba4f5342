// SSL on NI handles over the scripted adapter: the state machine of a
// handle's SSL state, the mapping of the adapter's codes, the ends of
// sessions on every road out, and the SSL-aware read and write.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "sec/kssl/ksslxx.h"
#include "tests/base/ni/fakessl.h"
#include "tests/base/ni/nitest.h"

namespace {

// Fixture for the SSL tests: each test starts with NI initialised, the scripted adapter reset and
// a loopback triple of listen handle, connected client and accepted handle. Teardown closes
// whatever is still open, then requires that no adapter session is live, so any test that leaks a
// session fails.
class NiSslTest : public nitest::NiTest {
protected:
  void SetUp() override {
    NiTest::SetUp();
    // The reset comes before NiInit and the pair are made, so the script and the call counters
    // checked by each test start clean for that test.
    fakessl::Reset();
    ASSERT_EQ(NiInit(), 0);
    nitest::LoopbackPair(&lis_, &cli_, &acc_);
  }

  void TearDown() override {
    // Closes only handles that are still in the table, because several tests close cli_ or acc_
    // themselves; the live count is checked after these closes, so sessions left running by a test
    // are ended first.
    for (NI_HDL h : {cli_, acc_, lis_})
      if (h >= 0 && NiIGetHdl(h) != nullptr)
        NiCloseHandle(h);
    EXPECT_EQ(fakessl::calls().live, 0) << "every session ended";
    NiExit();
    NiTest::TearDown();
  }

  // Gives tests the internal record, so they can read mSSLState and con.mSSLHandle directly
  // instead of going through the public calls.
  NITAB *Rec(NI_HDL h) { return NiIGetHdl(h); }

  // A client start that the script lets finish at once.
  void Connected(NI_HDL h = -1) {
    int state = -1;
    // A negative h selects cli_. With the default script the first step completes, so the state is
    // 0x09, which StateTexts names CONNECTED (0x08) plus ACTIVE (0x01).
    ASSERT_EQ(NiSSLStartOnClientConn(h < 0 ? cli_ : h, "localhost", nullptr, 0, nullptr, 0, &state), 0);
    ASSERT_EQ(state, 0x09);
  }

  NI_HDL lis_ = -1, cli_ = -1, acc_ = -1;
};

TEST_F(NiSslTest, FirstStepOfAStartGivesTheStateTheAdapterReports) {
  // The state bits, as StateTexts shows, are 0x01 active, 0x02 read, 0x04 write and 0x08
  // connected. For example, would-block with HANDSHAKE|NEED_WRITE gives 0x01|0x04 = 0x05 and
  // NIETIMEOUT, while a completed step with NEED_WRITE gives 0x09|0x04 = 0x0D and rc 0.
  struct Case {
    int wouldBlock;
    uint32_t io;     // with a would-block answer
    uint32_t doneIo; // with an answer that goes through
    NI_RC rc;
    int state;
  } cases[] = {
      {0, 0, 0, 0, 0x09},
      {0, 0, KSSL_IO_NEED_WRITE, 0, 0x0D},
      // A step that completes but says the handshake still runs.
      {0, 0, KSSL_IO_HANDSHAKE | KSSL_IO_NEED_READ, NIETIMEOUT, 0x03},
      {1, KSSL_IO_HANDSHAKE, 0, NIETIMEOUT, 0x01},
      {1, KSSL_IO_HANDSHAKE | KSSL_IO_NEED_READ, 0, NIETIMEOUT, 0x03},
      {1, KSSL_IO_HANDSHAKE | KSSL_IO_NEED_WRITE, 0, NIETIMEOUT, 0x05},
      {1, KSSL_IO_HANDSHAKE | KSSL_IO_NEED_READ | KSSL_IO_NEED_WRITE, 0, NIETIMEOUT, 0x07},
      // Would block without a handshake bit: active, not connected.
      {1, KSSL_IO_NEED_READ, 0, NIETIMEOUT, 0x01},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "io " << std::hex << c.io << " done " << c.doneIo);
    // The reset for each row also zeroes the done counter, so the check at the end of the row
    // counts only this row's two starts.
    fakessl::Reset();
    fakessl::script().wouldBlock = c.wouldBlock;
    fakessl::script().ioState = c.io;
    fakessl::script().doneIoState = c.doneIo;
    for (bool client : {true, false}) {
      int state = -1;
      NI_RC rc = client ? NiSSLStartOnClientConn(cli_, "localhost", nullptr, 0, nullptr, 0, &state)
                        : NiSSLStartOnServerConn(acc_, 0, 0, nullptr, &state);
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(state, c.state);
      int now = -1;
      EXPECT_EQ(NiHdlGetSSLState(client ? cli_ : acc_, &now), 0);
      EXPECT_EQ(now, c.state);
      // An explicit stop must return the record to state 0 and drop the session pointer, whatever
      // state the start left behind.
      EXPECT_EQ(NiISSLStopOnConn(Rec(client ? cli_ : acc_)), 0);
      EXPECT_EQ(Rec(client ? cli_ : acc_)->mSSLState, 0);
      EXPECT_EQ(Rec(client ? cli_ : acc_)->con.mSSLHandle, nullptr);
    }
    // One client start and one server start per row, and each is ended by the stop, so the adapter
    // sees exactly two session ends.
    EXPECT_EQ(fakessl::calls().done, 2);
  }
}

TEST_F(NiSslTest, StateChangesFollowTheIoWordAndOnlyChangesAreTraced) {
  Level(2);
  NITAB *h = Rec(cli_);
  Connected();
  // sslRc is the adapter's return for the step. A would-block answer with a handshake or
  // renegotiation bit clears CONNECTED; for example, RENEGOTIATION|NEED_READ gives 0x03.
  struct Step {
    uint32_t io;
    int sslRc;
    int state;
  } steps[] = {
      {KSSL_IO_NEED_WRITE, 0, 0x0D},
      // A need to read is not kept outside a handshake.
      {KSSL_IO_NEED_READ, KSSLERR_EWOULDBLOCK, 0x09},
      // A renegotiation takes the handle back into a handshake state ...
      {KSSL_IO_RENEGOTIATION | KSSL_IO_NEED_READ, KSSLERR_EWOULDBLOCK, 0x03},
      {KSSL_IO_RENEGOTIATION | KSSL_IO_NEED_WRITE, 0, 0x05},
      // ... until a call answers 0 without a handshake bit.
      {0, KSSLERR_EWOULDBLOCK, 0x01},
      {0, 0, 0x09},
  };
  for (const Step &s : steps) {
    // The trace is cleared before every step. Each step's state differs from the one before it, so
    // each step must write its own "new SSLState" line.
    ClearTrace();
    EXPECT_EQ(NiISSLSetState(h, s.io, s.sslRc, 0, "test", 1), 0);
    EXPECT_EQ(h->mSSLState, s.state) << std::hex << s.io;
    EXPECT_NE(Trace().find("new SSLState"), std::string::npos) << Trace();
  }
  ClearTrace();
  // The last step left 0x09, and a would-block-free call with io 0 yields 0x09 again. An unchanged
  // state writes no trace line.
  EXPECT_EQ(NiISSLSetState(h, 0, 0, 0, "test", 1), 0);
  EXPECT_EQ(Trace().find("new SSLState"), std::string::npos) << Trace();
  EXPECT_EQ(NiISSLSetState(nullptr, 0, 0, 0, "test", 1), NIEINVAL);
}

TEST_F(NiSslTest, AdapterCodesMapToNiCodes) {
  // These are the only adapter codes in -49..0 with their own NI code. Every other code in that
  // range, such as -11, must fall back to NIESSL_ERROR.
  const std::vector<std::pair<int, NI_RC>> named = {
      {0, 0},     {-10, -30}, {-14, -31}, {-15, -32}, {-19, -33}, {-20, -34}, {-21, -35},
      {-25, -36}, {-30, -37}, {-40, -38}, {-42, -39}, {-47, -40}, {-48, -41}, {-49, -42},
  };
  for (int code = -49; code <= 0; ++code) {
    NI_RC want = NIESSL_ERROR;
    for (const auto &n : named)
      if (n.first == code)
        want = n.second;
    EXPECT_EQ(NiISSLtoNiErr(code), want) << code;
  }
  // Codes below the range, just past it, and positive codes also give the generic error.
  for (int code : {-71, -50, 5, 1})
    EXPECT_EQ(NiISSLtoNiErr(code), NIESSL_ERROR) << code;
}

TEST_F(NiSslTest, StateTexts) {
  NITAB *h = Rec(cli_);
  // 0x08, connected without active, is not a valid combination and yields the text "NIEINVAL"
  // rather than a state description.
  const std::vector<std::pair<int, std::string>> texts = {
      {0x00, "SSL: INACTIVE"},
      {0x07, "SSL: ACTIVE + HS + READ/WRITE"},
      {0x03, "SSL: ACTIVE + HS + READ"},
      {0x05, "SSL: ACTIVE + HS + WRITE"},
      {0x01, "SSL: ACTIVE + HS + NO ACT"},
      {0x0F, "SSL: CONNECTED + READ/WRITE"},
      {0x0B, "SSL: CONNECTED + READ"},
      {0x0D, "SSL: CONNECTED + WRITE"},
      {0x09, "SSL: CONNECTED"},
      {0x08, "NIEINVAL"},
  };
  for (const auto &t : texts) {
    h->mSSLState = static_cast<unsigned char>(t.first);
    EXPECT_EQ(NiISSLStatStr(h), t.second) << t.first;
  }
  // The loop left 0x08 in the record, so the inactive state is restored before the null check and
  // before teardown closes this handle.
  h->mSSLState = 0;
  ErrClear();
  // A null record returns the same "NIEINVAL" text and fills the error detail, whose text uses the
  // function name as it stands there.
  EXPECT_STREQ(NiISSLStatStr(nullptr), "NIEINVAL");
  EXPECT_NE(Field(ERR_FLD_DETAIL).find("NiSSLIStatStr: parameter invalid (pHdl == NULL)"), std::string::npos)
      << Field(ERR_FLD_DETAIL);
}

// Wrong role, listen handle and invalid handle are all refused with NIEINVAL. The sessionInit
// count of 0 shows that the refusal happens before any adapter session is made.
TEST_F(NiSslTest, StartsRefusedWithoutTouchingTheHandle) {
  // A client start on an accepted handle, a server start on a connected one.
  int state = -1;
  EXPECT_EQ(NiSSLStartOnClientConn(acc_, "localhost", nullptr, 0, nullptr, 0, &state), NIEINVAL);
  EXPECT_EQ(NiSSLStartOnServerConn(cli_, 0, 0, nullptr, &state), NIEINVAL);
  EXPECT_EQ(NiSSLStartOnClientConn(lis_, "localhost", nullptr, 0, nullptr, 0, &state), NIEINVAL);
  EXPECT_EQ(NiSSLStartOnClientConn(-1, "localhost", nullptr, 0, nullptr, 0, &state), NIEINVAL);
  EXPECT_EQ(NiBufSSLStartOnClientConn(-1, "localhost", nullptr, 0, nullptr, 0), NIEINVAL);
  EXPECT_EQ(NiBufSSLStartOnServerConn(-1, 0, 0, nullptr), NIEINVAL);
  EXPECT_EQ(fakessl::calls().sessionInit, 0);

  // A second start while the handshake runs, and after it, leaves the
  // running session as it is.
  fakessl::script().wouldBlock = 1;
  // The start stops at its first would-block answer with the handshake bit and NEED_READ set, so
  // it returns NIETIMEOUT in state 0x03.
  fakessl::script().ioState = KSSL_IO_HANDSHAKE | KSSL_IO_NEED_READ;
  ASSERT_EQ(NiSSLStartOnClientConn(cli_, "localhost", nullptr, 0, nullptr, 0, &state), NIETIMEOUT);
  void *session = Rec(cli_)->con.mSSLHandle;
  ASSERT_NE(session, nullptr);
  ErrClear();
  // The refusal comes from the ACTIVE-bit check named in the detail. The session pointer and state
  // 0x03 stay as they were.
  EXPECT_EQ(NiSSLStartOnClientConn(cli_, "localhost", nullptr, 0, nullptr, 0, &state), NIEINVAL);
  EXPECT_NE(Field(ERR_FLD_DETAIL).find("parameter invalid (pHdl->mSSLState & NI_SSL_ACTIVE)"), std::string::npos)
      << Field(ERR_FLD_DETAIL);
  EXPECT_EQ(Rec(cli_)->con.mSSLHandle, session);
  EXPECT_EQ(Rec(cli_)->mSSLState, 0x03);
  // The handshake goes on and completes; a start now is refused the same way.
  unsigned st = 0;
  unsigned n = 0;
  // A null buffer with length 0 only drives the pending handshake. The script now lets the step
  // complete, so the state becomes 0x09.
  EXPECT_EQ(NiReadWithSslState(cli_, nullptr, 0, 0, &n, &st), 0);
  EXPECT_EQ(st, 0x09u);
  EXPECT_EQ(NiSSLStartOnClientConn(cli_, "localhost", nullptr, 0, nullptr, 0, &state), NIEINVAL);
  EXPECT_EQ(Rec(cli_)->con.mSSLHandle, session);
  // One session was created across all these calls, and the refused starts ended none.
  EXPECT_EQ(fakessl::calls().sessionInit, 1);
  EXPECT_EQ(fakessl::calls().done, 0);
}

TEST_F(NiSslTest, FailingStepsEndTheSessionTheStartMade) {
  // sessions is how many adapter sessions the start created and therefore must end. The
  // SessionInit case fails before a session exists, so nothing is ended.
  struct Case {
    const char *name;
    const char *target;
    const char *match;
    bool cred;
    const char *failAt;
    NI_RC rc;
    int sessions; // made by the start
  } cases[] = {
      {"null target", nullptr, nullptr, false, "", NIESSL_ERROR, 1},
      {"empty target", "", nullptr, false, "", NIESSL_ERROR, 1},
      {"dots target", "...", nullptr, false, "", NIESSL_ERROR, 1},
      {"match other than NONE", "localhost", "CN", false, "", NIESSL_BAD_MATCH_TYPE, 1},
      {"socket", "localhost", nullptr, false, "SetSiSock", NIESSL_ERROR, 1},
      {"credential", "localhost", nullptr, true, "SetSessionCredHdl", NIESSL_ERROR, 1},
      {"handshake", "localhost", nullptr, false, "SessionStartNB", NIESSL_ERROR, 1},
      {"session", "localhost", nullptr, false, "SessionInit", NIESSL_ERROR, 0},
  };
  // Only its address is used, as a non-null credential so that the SetSessionCredHdl step runs.
  static int credential;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakessl::Reset();
    fakessl::script().failAt = c.failAt;
    int state = -1;
    EXPECT_EQ(NiSSLStartOnClientConn(cli_, c.target, c.match, 0, c.cred ? &credential : nullptr, 0, &state), c.rc);
    // Even on failure the state output is 0, and the record holds neither state nor session.
    EXPECT_EQ(state, 0);
    EXPECT_EQ(Rec(cli_)->mSSLState, 0);
    EXPECT_EQ(Rec(cli_)->con.mSSLHandle, nullptr);
    EXPECT_EQ(fakessl::calls().done, c.sessions);
    EXPECT_EQ(fakessl::calls().live, 0);
  }
  // The server start too.
  fakessl::Reset();
  fakessl::script().failAt = "SessionStartNB";
  // KSSLERR_PSE_ERROR is one of the mapped codes, so the server start returns NIESSL_PSE_ERROR and
  // not the generic error.
  fakessl::script().failCode = KSSLERR_PSE_ERROR;
  ErrClear();
  int state = -1;
  EXPECT_EQ(NiSSLStartOnServerConn(acc_, 0, 0, nullptr, &state), NIESSL_PSE_ERROR);
  EXPECT_EQ(fakessl::calls().done, 1);
  // The error information holds the adapter's error.
  EXPECT_EQ(Field(ERR_FLD_RC), std::to_string(KSSLERR_PSE_ERROR));
  EXPECT_NE(Field(ERR_FLD_DETAIL).find("KSSL: scripted failure"), std::string::npos) << Field(ERR_FLD_DETAIL);
}

TEST_F(NiSslTest, MatchingIsSwitchedOffOnlyByAnExplicitNone) {
  Level(1);
  Connected();
  // With no match type given, no match call is made and no "not matched" line is traced.
  EXPECT_EQ(fakessl::calls().match, 0);
  EXPECT_EQ(Trace().find("not matched"), std::string::npos);
  // The first session is stopped so the second start is not refused as already active.
  NiISSLStopOnConn(Rec(cli_));
  int state = -1;
  // An explicit "none" makes one match call and traces a WARNING that names the handle and the
  // target.
  ASSERT_EQ(NiSSLStartOnClientConn(cli_, "gw.example", "none", 0, nullptr, 0, &state), 0);
  EXPECT_EQ(fakessl::calls().match, 1);
  const std::string t = Trace();
  EXPECT_NE(t.find("WARNING"), std::string::npos) << t;
  EXPECT_NE(t.find("hdl " + std::to_string(cli_)), std::string::npos) << t;
  EXPECT_NE(t.find("gw.example"), std::string::npos) << t;
}

TEST_F(NiSslTest, CloseEndsTheSessionUnlessTheHandleKeepsIt) {
  // The setting is refused with NIEINTERN on a handle without SSL and with NIEINVAL on an invalid
  // handle.
  EXPECT_EQ(NiHdlSetParamNoSslSessionDone(cli_, 1), NIEINTERN);
  EXPECT_EQ(NiHdlSetParamNoSslSessionDone(-1, 1), NIEINVAL);
  Connected();
  ASSERT_EQ(NiCloseHandle(cli_), 0);
  EXPECT_EQ(fakessl::calls().done, 1);
  EXPECT_EQ(fakessl::calls().live, 0);

  int state = -1;
  ASSERT_EQ(NiSSLStartOnServerConn(acc_, 0, 0, nullptr, &state), 0);
  EXPECT_EQ(NiHdlSetParamNoSslSessionDone(acc_, 1), 0);
  KSSL_HDL kept = static_cast<KSSL_HDL>(Rec(acc_)->con.mSSLHandle);
  // With the setting on, closing the handle leaves the session live and the done count unchanged.
  // The test ends the session itself so that teardown's live count of 0 holds.
  ASSERT_EQ(NiCloseHandle(acc_), 0);
  EXPECT_EQ(fakessl::calls().done, 1);
  EXPECT_EQ(fakessl::calls().live, 1);
  EXPECT_EQ(KuvSSLSessionDone(&kept), 0);
}

TEST_F(NiSslTest, PlainReadAndWriteRefuseAnSslHandle) {
  Connected();
  int n = 0;
  char buf[8];
  // Once SSL is active, the plain write and read calls are refused with NIESSL_ERROR instead of
  // sending or taking bytes in the clear.
  EXPECT_EQ(NiWrite(cli_, "x", 1, 0, &n), NIESSL_ERROR);
  EXPECT_EQ(NiRead(cli_, buf, sizeof buf, 0, &n), NIESSL_ERROR);
}

TEST_F(NiSslTest, MessagesThroughTheSession) {
  Connected();
  int state = -1;
  ASSERT_EQ(NiSSLStartOnServerConn(acc_, 0, 0, nullptr, &state), 0);
  const std::string msg(5000, 'm');
  unsigned n = 0, st = 0;
  // 5000 bytes written in blocking mode come out whole from one blocking read into a 6000-byte
  // buffer; the test requires at least one adapter write and two adapter reads.
  ASSERT_EQ(NiWriteWithSslState(cli_, msg.data(), static_cast<int>(msg.size()), NI_BLOCK, &n, &st), 0);
  EXPECT_EQ(n, msg.size());
  EXPECT_EQ(st, 0x09u);
  std::string got(6000, '\0');
  ASSERT_EQ(NiReadWithSslState(acc_, got.data(), static_cast<int>(got.size()), NI_BLOCK, &n, &st), 0);
  ASSERT_EQ(n, msg.size());
  EXPECT_EQ(got.substr(0, n), msg);
  EXPECT_GE(fakessl::calls().write, 1);
  EXPECT_GE(fakessl::calls().read, 2);

  // A session that waits: time-outs that keep the message's state.
  fakessl::script().wouldBlock = 0;
  // The accepted handle is switched to non-blocking, so a read with timeout 0 and nothing pending
  // returns NIETIMEOUT with a count of 0.
  NiIBlockMode(Rec(acc_), 0, 0);
  EXPECT_EQ(NiReadWithSslState(acc_, got.data(), static_cast<int>(got.size()), 0, &n, &st), NIETIMEOUT);
  EXPECT_EQ(n, 0u);

  // Without data only pending session I/O is pushed.
  EXPECT_EQ(NiWriteWithSslState(cli_, nullptr, 0, 0, &n, &st), 0);
  EXPECT_EQ(NiReadWithSslState(cli_, nullptr, 0, 0, &n, &st), 0);
  EXPECT_EQ(st, 0x09u);
  // A null count pointer, null data with a non-zero length, and a listen handle are all refused
  // with NIEINVAL.
  EXPECT_EQ(NiReadWithSslState(cli_, got.data(), 10, 0, nullptr, &st), NIEINVAL);
  EXPECT_EQ(NiWriteWithSslState(cli_, nullptr, 1, 0, &n, &st), NIEINVAL);
  EXPECT_EQ(NiReadWithSslState(lis_, got.data(), 10, 0, &n, &st), NIEINVAL);
}

TEST_F(NiSslTest, SessionFailuresStopSsl) {
  // A peer close gives NIECONN_BROKEN and a failing adapter call gives NIESSL_ERROR. In both cases
  // SSL is stopped: state 0, no session and one session end.
  struct Case {
    const char *name;
    bool read;
    bool closed; // else a failure of the call
    NI_RC rc;
  } cases[] = {
      {"read, peer closed", true, true, NIECONN_BROKEN},
      {"write, peer closed", false, true, NIECONN_BROKEN},
      {"read fails", true, false, NIESSL_ERROR},
      {"write fails", false, false, NIESSL_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakessl::Reset();
    Connected();
    if (c.closed)
      fakessl::script().peerClosed = true;
    else
      fakessl::script().failAt = c.read ? "ReadNB" : "WriteNB";
    unsigned n = 0, st = 0;
    char buf[16];
    NI_RC rc = c.read ? NiReadWithSslState(cli_, buf, sizeof buf, 0, &n, &st)
                      : NiWriteWithSslState(cli_, "abc", 3, 0, &n, &st);
    EXPECT_EQ(rc, c.rc);
    if (c.read && !c.closed) {
      // A failed read reports a count with all bits set, not 0.
      EXPECT_EQ(n, ~0u) << "read count of a failed read";
    }
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(Rec(cli_)->con.mSSLHandle, nullptr);
    EXPECT_EQ(fakessl::calls().done, 1);
  }
}

TEST_F(NiSslTest, ServerCertificateMismatchEndsTheHandshake) {
  fakessl::script().wouldBlock = 1;
  fakessl::script().ioState = KSSL_IO_HANDSHAKE | KSSL_IO_NEED_READ;
  int state = -1;
  ASSERT_EQ(NiSSLStartOnClientConn(cli_, "localhost", nullptr, 0, nullptr, 0, &state), NIETIMEOUT);
  fakessl::script().failAt = "ReadNB";
  fakessl::script().failCode = KSSLERR_SERVER_CERT_MISMATCH;
  unsigned n = 0, st = 0;
  char buf[16];
  // A certificate mismatch reported while the handshake is pending maps to its own NI code and
  // ends the session. The adapter write count of 0 shows no data went out.
  EXPECT_EQ(NiReadWithSslState(cli_, buf, sizeof buf, 0, &n, &st), NIESSL_SERVER_CERT_MISMATCH);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(Rec(cli_)->con.mSSLHandle, nullptr);
  EXPECT_EQ(fakessl::calls().done, 1);
  EXPECT_EQ(fakessl::calls().write, 0) << "no user data moved";
}

TEST_F(NiSslTest, PeerClosingDuringTheHandshake) {
  fakessl::script().wouldBlock = 1;
  fakessl::script().ioState = KSSL_IO_HANDSHAKE | KSSL_IO_NEED_READ;
  int state = -1;
  ASSERT_EQ(NiSSLStartOnClientConn(cli_, "localhost", nullptr, 0, nullptr, 0, &state), NIETIMEOUT);
  fakessl::script().peerClosed = true;
  unsigned n = 0, st = 0;
  char buf[16];
  // A peer close during the handshake returns NIESSL_CONN_CLOSED but only clears the read bit:
  // 0x03 becomes 0x01. The session is ended by the later close.
  EXPECT_EQ(NiReadWithSslState(cli_, buf, sizeof buf, 0, &n, &st), NIESSL_CONN_CLOSED);
  EXPECT_EQ(Rec(cli_)->mSSLState, 0x01) << "the pending read leaves SSL on";
  EXPECT_EQ(NiCloseHandle(cli_), 0);
  EXPECT_EQ(fakessl::calls().done, 1);
}

// Once SSL ended by an error, nothing goes out or comes in in the clear,
// until SSL is started again.
TEST_F(NiSslTest, NoDataInTheClearAfterSslFailed) {
  // Each case ends SSL through an error, either on a write after connecting or in the handshake
  // step of the start.
  struct Case {
    const char *name;
    const char *failAt;
    int failCode;
  } cases[] = {
      {"write failure", "WriteNB", KSSLERR_SSL_WRITE},
      {"handshake failure", "SessionStartNB", KSSLERR_PEER_CERT_UNTRUSTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakessl::Reset();
    int state = -1;
    // failAt is a const char*, so it is compared through std::string to compare the text and not
    // the pointer.
    if (c.failAt != std::string("SessionStartNB"))
      Connected();
    fakessl::script().failAt = c.failAt;
    fakessl::script().failCode = c.failCode;
    unsigned n = 0, st = 0;
    if (c.failAt == std::string("SessionStartNB"))
      EXPECT_EQ(NiSSLStartOnClientConn(cli_, "localhost", nullptr, 0, nullptr, 0, &state), NIESSL_ERROR);
    else
      EXPECT_EQ(NiWriteWithSslState(cli_, "abc", 3, 0, &n, &st), NIESSL_ERROR);
    ASSERT_EQ(Rec(cli_)->mSSLState, 0);
    // The script's failure is cleared so that the refusals that follow come from NI and not from
    // the adapter.
    fakessl::script().failAt.clear();
    EXPECT_EQ(NiWriteWithSslState(cli_, "plain", 5, 0, &n, &st), NIESSL_ERROR);
    EXPECT_NE(Field(ERR_FLD_DETAIL).find("no data in the clear"), std::string::npos) << Field(ERR_FLD_DETAIL);
    int w = 0;
    EXPECT_EQ(NiWrite(cli_, "plain", 5, 0, &w), NIESSL_ERROR);
    char buf[8];
    EXPECT_EQ(NiReadWithSslState(cli_, buf, sizeof buf, 0, &n, &st), NIESSL_ERROR);
    // A new start lifts it.
    Connected();
    EXPECT_EQ(NiWriteWithSslState(cli_, "abc", 3, 0, &n, &st), 0);
    NiISSLStopOnConn(Rec(cli_));
    // An explicit stop is no failure.
    EXPECT_EQ(NiWrite(cli_, "plain", 5, 0, &w), 0);
  }
  // Failures before the handshake began leave the connection as it was.
  fakessl::Reset();
  // A failure at SetSiSock comes before the handshake step, so it does not block plain traffic and
  // NiWrite still succeeds.
  fakessl::script().failAt = "SetSiSock";
  int state = -1;
  EXPECT_EQ(NiSSLStartOnClientConn(cli_, "localhost", nullptr, 0, nullptr, 0, &state),
            NIESSL_ERROR);
  int w = 0;
  EXPECT_EQ(NiWrite(cli_, "plain", 5, 0, &w), 0);
}

TEST_F(NiSslTest, HandshakeWithoutPendingEventIsAnError) {
  // With HANDSHAKE alone and no read or write need, the start leaves state 0x01.
  fakessl::script().wouldBlock = 5;
  fakessl::script().ioState = KSSL_IO_HANDSHAKE;
  int state = -1;
  ASSERT_EQ(NiSSLStartOnClientConn(cli_, "localhost", nullptr, 0, nullptr, 0, &state), NIETIMEOUT);
  ASSERT_EQ(state, 0x01);
  // A handshake with no pending event is reported as NIESSL_ERROR.
  EXPECT_EQ(NiISSLCheckState(Rec(cli_), "test", 1), NIESSL_ERROR);
  fakessl::script().ioState = KSSL_IO_HANDSHAKE | KSSL_IO_NEED_WRITE;
  // Once the script reports NEED_WRITE, the check returns NIETIMEOUT and records 0x05.
  EXPECT_EQ(NiISSLCheckState(Rec(cli_), "test", 1), NIETIMEOUT);
  EXPECT_EQ(Rec(cli_)->mSSLState, 0x05);
  fakessl::script().wouldBlock = 0;
  // After the would-block answers stop, the first check still times out and the second completes
  // with state 0x09.
  EXPECT_EQ(NiISSLCheckState(Rec(cli_), "test", 1), NIETIMEOUT);
  EXPECT_EQ(NiISSLCheckState(Rec(cli_), "test", 1), KUV_O_K);
  EXPECT_EQ(Rec(cli_)->mSSLState, 0x09);
}

// In a fresh process: no start may have gone before.
int InitRetried() {
  fakessl::Reset();
  if (NiInit() != 0)
    return 10;
  fakessl::script().failAt = "Init";
  ErrClear();
  if (NiISSLInit() != NIESSL_ERROR || fakessl::calls().init != 1)
    return 11;
  if (std::string(ErrGetFld(ERR_FLD_DETAIL)).find("KuvSSLInit failed") == std::string::npos)
    return 12;
  fakessl::script().failAt.clear();
  // The adapter init is tried again after a failure (count 2), but not after a success: the third
  // call leaves the count at 2.
  if (NiISSLInit() != 0 || fakessl::calls().init != 2)
    return 13;
  if (NiISSLInit() != 0 || fakessl::calls().init != 2)
    return 14;
  NiExit();
  return 0;
}

TEST(NiSslInit, AFailedAdapterStartIsTriedAgain) {
  // The threadsafe style re-runs the test binary for the child, so InitRetried starts without any
  // adapter init done by other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(InitRetried()), ::testing::ExitedWithCode(0), "");
}

} // namespace
