// The scripted SSL adapter stand-in that NI's SSL tests drive: its answers
// must be what the real adapter's declarations promise.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sec/kssl/ksslxx.h"
#include "tests/base/ni/fakessl.h"

namespace {

// Drives the scripted SSL adapter through the KuvSSL calls and checks that its answers follow the
// adapter declarations. fakessl::Reset clears the script and the call counters before each test.
// Tests then set fields of fakessl::script() to choose would-block answers, the I/O state to
// report, a failing step and code, or a closed peer. A session reads and writes one end of a Unix
// socket pair, and the test works the other end directly with read and write. TearDown requires
// fakessl::calls().live to be back at zero, so every session a test opens must end with
// KuvSSLSessionDone.
class FakeSslTest : public ::testing::Test {
protected:
  void SetUp() override {
    fakessl::Reset();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
    sock_ = SI_SOCK{fds_[0], AF_UNIX, SOCK_STREAM, 0};
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
    EXPECT_EQ(fakessl::calls().live, 0) << "every session ended";
  }

  KSSL_HDL Session(KSSL_ROLE_T role = KSSL_ROLE_CLIENT) {
    KSSL_HDL s = nullptr;
    EXPECT_EQ(KuvSSLSessionInit(&s, role, 0), 0);
    EXPECT_EQ(KuvSSLSetSiSock(s, &sock_), 0);
    return s;
  }

  int fds_[2];
  SI_SOCK sock_;
};

TEST_F(FakeSslTest, WouldBlockAnswersCarryTheScriptedStateBeforeTheCallGoesThrough) {
  fakessl::script().wouldBlock = 2;
  fakessl::script().ioState = KSSL_IO_NEED_READ | KSSL_IO_HANDSHAKE;
  KSSL_HDL s = Session();
  uint32_t state = 0;
  // The first two starts answer EWOULDBLOCK and set the scripted I/O state. The third one
  // completes.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(KuvSSLSessionStartNB(s, 0, 0, &state), KSSLERR_EWOULDBLOCK);
    EXPECT_EQ(state, 0x101u);
  }
  EXPECT_EQ(KuvSSLSessionStartNB(s, 0, 0, &state), 0);
  // A target host name is refused once the session has started.
  EXPECT_EQ(KuvSSLSetTargetHostname(s, "host"), KSSLERR_SESSION_ALREADY_STARTED);

  // Data passes through the socket once the reads stop blocking.
  uint32_t n = 0;
  // As with the start, the first two writes answer EWOULDBLOCK before the third one puts the bytes
  // on the socket.
  EXPECT_EQ(KuvSSLWriteNB(s, "abc", 3, 0, 0, &state, &n), KSSLERR_EWOULDBLOCK);
  EXPECT_EQ(KuvSSLWriteNB(s, "abc", 3, 0, 0, &state, &n), KSSLERR_EWOULDBLOCK);
  EXPECT_EQ(KuvSSLWriteNB(s, "abc", 3, 0, 0, &state, &n), 0);
  EXPECT_EQ(n, 3u);
  char buf[8] = {};
  ASSERT_EQ(read(fds_[1], buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  ASSERT_EQ(write(fds_[1], "xy", 2), 2);
  EXPECT_EQ(KuvSSLReadNB(s, buf, sizeof buf, 0, 0, nullptr, &state, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(memcmp(buf, "xy", 2), 0);

  fakessl::script().peerClosed = true;
  // A closed peer fails the read. The session's last error then reports both the code and its
  // name.
  EXPECT_EQ(KuvSSLReadNB(s, buf, sizeof buf, 0, 0, nullptr, &state, &n), KSSLERR_CONN_CLOSED);
  int code = 0;
  const char *name = nullptr;
  EXPECT_EQ(KuvSSLSessionLastError(s, &code, &name, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(code, KSSLERR_CONN_CLOSED);
  EXPECT_STREQ(name, "KSSLERR_CONN_CLOSED");
  // KuvSSLSessionDone sets the caller's handle to null and counts one done call.
  EXPECT_EQ(KuvSSLSessionDone(&s), 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(fakessl::calls().done, 1);
}

TEST_F(FakeSslTest, TheScriptChoosesWhichCallFails) {
  // For each step, the calls run in order and stop at the first failure. That failure must be the
  // scripted step returning the scripted code -57.
  for (const char *step : {"SessionInit", "SetSiSock", "SessionStartNB", "ReadNB", "WriteNB"}) {
    fakessl::Reset();
    fakessl::script().failAt = step;
    fakessl::script().failCode = -57;
    KSSL_HDL s = nullptr;
    int rc = KuvSSLSessionInit(&s, KSSL_ROLE_CLIENT, 0);
    if (rc == 0)
      rc = KuvSSLSetSiSock(s, &sock_);
    uint32_t state = 0, n = 0;
    char buf[4];
    if (rc == 0)
      rc = KuvSSLSessionStartNB(s, 0, 0, &state);
    if (rc == 0)
      rc = KuvSSLReadNB(s, buf, 0, 0, 0, nullptr, &state, &n);
    if (rc == 0)
      rc = KuvSSLWriteNB(s, nullptr, 0, 0, 0, &state, &n);
    EXPECT_EQ(rc, -57) << step;
    // When SessionInit itself fails, no session exists and s stays null. Every other step leaves a
    // session that has to be ended.
    if (s != nullptr) {
      EXPECT_EQ(KuvSSLSessionDone(&s), 0);
    }
    EXPECT_EQ(s, nullptr) << step;
  }
}

TEST_F(FakeSslTest, ArgumentsAreCheckedAsTheAdapterDoes) {
  KSSL_HDL s = nullptr;
  // Role 3 and authentication type 9 are outside the valid ranges. Either failure leaves the
  // handle null.
  EXPECT_EQ(KuvSSLSessionInit(&s, 3, 0), KSSLERR_BAD_ROLE);
  EXPECT_EQ(KuvSSLSessionInit(&s, KSSL_ROLE_CLIENT, 9), KSSLERR_BAD_AUTH_TYPE);
  EXPECT_EQ(s, nullptr);
  KSSL_HDL server = Session(KSSL_ROLE_SERVER);
  EXPECT_EQ(KuvSSLSetTargetHostname(server, "host"), KSSLERR_CLIENT_ONLY);
  EXPECT_EQ(KuvSSLSessionDone(&server), 0);
  KSSL_HDL client = Session();
  // "..." is refused as a host name argument. The match parameter accepts "none", treats "CN" as a
  // wrong match type, and refuses an empty string.
  EXPECT_EQ(KuvSSLSetTargetHostname(client, "..."), KSSLERR_FUNC_ARGS);
  EXPECT_EQ(KuvSSLTargetMatchParam(client, "none"), 0);
  EXPECT_EQ(KuvSSLTargetMatchParam(client, "CN"), KSSLERR_BAD_MATCH_TYPE);
  EXPECT_EQ(KuvSSLTargetMatchParam(client, ""), KSSLERR_FUNC_ARGS);
  EXPECT_EQ(KuvSSLSetSessionCredHdl(client, nullptr), KSSLERR_BAD_CRED_HDL);
  EXPECT_EQ(KuvSSLSessionDone(&client), 0);
  // A null handle pointer is an argument error, while a pointer to a null handle is a bad handle.
  EXPECT_EQ(KuvSSLSessionDone(nullptr), KSSLERR_FUNC_ARGS);
  KSSL_HDL none = nullptr;
  EXPECT_EQ(KuvSSLSessionDone(&none), KSSLERR_BAD_KSSL_HDL);
}

TEST_F(FakeSslTest, CodesWithoutANameShowTheirUnsignedValue) {
  EXPECT_STREQ(KuvSSLErrorName(0), "KUV_O_K");
  EXPECT_STREQ(KuvSSLErrorName(KSSLERR_EWOULDBLOCK), "KSSLERR_EWOULDBLOCK");
  // A negative code is shown as its 32-bit unsigned value: -34 becomes 0xffffffde. A positive code
  // such as 5 is padded to four hex digits.
  EXPECT_STREQ(KuvSSLErrorName(-34), "KSSLERR-Unknown-0xffffffde");
  EXPECT_STREQ(KuvSSLErrorName(5), "KSSLERR-Unknown-0x0005");
}

} // namespace
