// SSL on NI handles over the real adapter and the crypto stand-in, both
// ends in this process on loopback: the handshake driven through the
// SSL-aware read and write as the state bits ask, then a framed message of
// 28000 bytes each way. The protocol version comes from the environment
// (KUVSSL_CIPHERSUITES), the version expected from NI_TLS_EXPECT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "sec/kssl/ksslxx.h"
#include "tests/base/ni/nitest.h"

namespace {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class NiTlsTest : public nitest::NiTest {
protected:
  void SetUp() override {
    NiTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    const char *src = getenv("KSSL_PSE_SRC");
    ASSERT_NE(src, nullptr) << "KSSL_PSE_SRC not set";
    char tmpl[] = "/tmp/ni_tls_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char *f : {"KUVSSLS.pse", "KUVSSLC.pse", "KUVSSLA.pse"}) {
      std::string data = ReadFile(std::string(src) + "/" + f);
      ASSERT_FALSE(data.empty()) << f;
      // PSEs readable by their owner only.
      int fd = open((dir_ + "/" + f).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      close(fd);
    }
    setenv("VELMORDIR", dir_.c_str(), 1);
    ASSERT_EQ(NiInit(), 0);
    nitest::LoopbackPair(&lis_, &cli_, &acc_);
  }

  void TearDown() override {
    for (NI_HDL h : {cli_, acc_, lis_})
      if (h >= 0 && NiIGetHdl(h) != nullptr) {
        EXPECT_EQ(NiCloseHandle(h), 0);
      }
    NiExit();
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    NiTest::TearDown();
  }

  // Waits (at most a second) until the handle's socket is ready the way its
  // SSL state asks for.
  static void Wait(NI_HDL h, unsigned state) {
    int fd = -1;
    ASSERT_EQ(NiHdlToSock(h, &fd), 0);
    pollfd p{fd, static_cast<short>((state & NI_SSL_WRITE) != 0 ? POLLOUT : POLLIN), 0};
    poll(&p, 1, 1000);
  }

  // One step of a handshake that runs: what the state bits ask for.
  static NI_RC Step(NI_HDL h, unsigned *state) {
    unsigned n = 0;
    if ((*state & NI_SSL_WRITE) != 0)
      return NiWriteWithSslState(h, nullptr, 0, 0, &n, state);
    return NiReadWithSslState(h, nullptr, 0, 0, &n, state);
  }

  // Drives both handshakes to their end (or a failure), alternating.
  void Handshake(NI_RC *clientRc, NI_RC *serverRc) {
    int cs = 0, ss = 0;
    *clientRc = NiSSLStartOnClientConn(cli_, target_, match_, KSSL_AUTH_NO_CLIENT_CERT, nullptr, 0, &cs);
    *serverRc = NiSSLStartOnServerConn(acc_, KSSL_AUTH_NO_CLIENT_CERT, 0, nullptr, &ss);
    unsigned cState = static_cast<unsigned>(cs), sState = static_cast<unsigned>(ss);
    for (int i = 0; i < 2000 && (*clientRc == NIETIMEOUT || *serverRc == NIETIMEOUT); ++i) {
      if (*serverRc == NIETIMEOUT) {
        *serverRc = Step(acc_, &sState);
        if (*serverRc == NIETIMEOUT && *clientRc != NIETIMEOUT)
          Wait(acc_, sState);
      }
      if (*clientRc == NIETIMEOUT) {
        *clientRc = Step(cli_, &cState);
        if (*clientRc == NIETIMEOUT && *serverRc != NIETIMEOUT)
          Wait(cli_, cState);
      }
    }
  }

  // One framed message from one handle to the other, written and read in
  // as many pieces as the time-outs make.
  void Carry(NI_HDL from, NI_HDL to, const std::string &msg) {
    std::string got(msg.size() + 16, '\0');
    size_t wrote = 0, read = 0;
    bool written = false, received = false;
    for (int i = 0; i < 20000 && !(written && received); ++i) {
      unsigned n = 0, st = 0;
      if (!written) {
        NI_RC rc = NiWriteWithSslState(from, msg.data() + wrote, static_cast<int>(msg.size() - wrote), 0, &n, &st);
        ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << NiErrStr(rc);
        wrote += n;
        written = rc == 0;
      } else if ((st & NI_SSL_WRITE) != 0) {
        NiWriteWithSslState(from, nullptr, 0, 0, &n, &st);
      }
      NI_RC rc = NiReadWithSslState(to, got.data() + read, static_cast<int>(got.size() - read), 10, &n, &st);
      ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << NiErrStr(rc);
      read += n;
      received = rc == 0;
    }
    ASSERT_TRUE(written && received);
    EXPECT_EQ(wrote, msg.size());
    ASSERT_EQ(read, msg.size());
    EXPECT_TRUE(got.compare(0, read, msg) == 0) << "bytes differ";
  }

  std::string Protocol(NI_HDL h) {
    const char *proto = nullptr;
    KSSL_HDL s = static_cast<KSSL_HDL>(NiIGetHdl(h)->con.mSSLHandle);
    EXPECT_EQ(KuvSSLGetPeerInfo3(s, &proto, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    return proto != nullptr ? proto : "";
  }

  std::string dir_;
  NI_HDL lis_ = -1, cli_ = -1, acc_ = -1;
  const char *target_ = "localhost";
  const char *match_ = nullptr;
};

TEST_F(NiTlsTest, FramedMessagesBothWays) {
  NI_RC c = 0, s = 0;
  Handshake(&c, &s);
  ASSERT_EQ(c, 0) << NiErrStr(c) << " " << Field(ERR_FLD_ERROR) << " " << Field(ERR_FLD_DETAIL);
  ASSERT_EQ(s, 0) << NiErrStr(s);
  int state = 0;
  EXPECT_EQ(NiHdlGetSSLState(cli_, &state), 0);
  EXPECT_EQ(state & (NI_SSL_ACTIVE | NI_SSL_CONNECTED), NI_SSL_ACTIVE | NI_SSL_CONNECTED);
  const char *want = getenv("NI_TLS_EXPECT");
  if (want != nullptr) {
    EXPECT_EQ(Protocol(cli_), want);
    EXPECT_EQ(Protocol(acc_), want);
  }

  std::string up(28000, '\0'), down(28000, '\0');
  for (size_t i = 0; i < up.size(); ++i) {
    up[i] = static_cast<char>(i * 7 + 1);
    down[i] = static_cast<char>(i * 13 + 5);
  }
  Carry(cli_, acc_, up);
  Carry(acc_, cli_, down);
  // A second message after the first, both ways again.
  Carry(cli_, acc_, std::string(64, 'q'));
  Carry(acc_, cli_, std::string(1, 'a'));
}

// Buffered handles: the starts leave the handshake to the buffered layer,
// which drives it when it reads and writes.
TEST_F(NiTlsTest, BufferedHandlesCarryTheSameMessages) {
  int on = NI_BUFSTAT_ON;
  ASSERT_EQ(NiSetHdlParam(cli_, NIHP_BUFSTAT, &on), 0);
  ASSERT_EQ(NiSetHdlParam(acc_, NIHP_BUFSTAT, &on), 0);
  // Messages sent while the handshake runs wait in the queue.
  int queue = 10;
  ASSERT_EQ(NiSetHdlParam(cli_, NIHP_MAX_QUEUE, &queue), 0);
  ASSERT_EQ(NiSetHdlParam(acc_, NIHP_MAX_QUEUE, &queue), 0);
  NI_RC rc = NiBufSSLStartOnClientConn(cli_, "localhost", nullptr, KSSL_AUTH_NO_CLIENT_CERT, nullptr, 0);
  ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << NiErrStr(rc);
  rc = NiBufSSLStartOnServerConn(acc_, KSSL_AUTH_NO_CLIENT_CERT, 0, nullptr);
  ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << NiErrStr(rc);

  std::string up(28000, '\0');
  for (size_t i = 0; i < up.size(); ++i)
    up[i] = static_cast<char>(i * 11 + 3);
  auto send = [&](NI_HDL h, const std::string &msg) {
    NIBUFFER *b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, static_cast<int>(msg.size()), "test"), 0);
    memcpy(b->data, msg.data(), msg.size());
    b->len = static_cast<int32_t>(msg.size());
    NI_RC r = NiBufSend(h, &b, 0);
    ASSERT_TRUE(r == 0 || r == NIETIMEOUT) << NiErrStr(r);
    ASSERT_EQ(b, nullptr) << "queued";
  };
  // Waits for one message on `to`, keeping `from` going.
  auto receive = [&](NI_HDL to, NI_HDL from) {
    std::string got;
    for (int i = 0; i < 5000 && got.empty(); ++i) {
      NIBUFFER *b = nullptr;
      NI_RC r = NiBufReceive(to, &b, 1);
      if (r == 0) {
        got.assign(reinterpret_cast<char *>(b->data), static_cast<size_t>(b->len));
        NiBufFree(&b);
        break;
      }
      EXPECT_EQ(r, NIETIMEOUT) << NiErrStr(r);
      if (r != NIETIMEOUT)
        break;
      r = NiBufReceive(from, &b, 0);
      EXPECT_TRUE(r == NIETIMEOUT) << NiErrStr(r);
    }
    return got;
  };
  send(cli_, up);
  const std::string atServer = receive(acc_, cli_);
  ASSERT_EQ(atServer.size(), up.size());
  EXPECT_TRUE(atServer == up) << "bytes differ";
  int state = 0;
  EXPECT_EQ(NiHdlGetSSLState(cli_, &state), 0);
  EXPECT_EQ(state & NI_SSL_CONNECTED, NI_SSL_CONNECTED);

  const std::string down(28000, 'd');
  send(acc_, down);
  EXPECT_EQ(receive(cli_, acc_), down);
  // Two messages at once arrive as two.
  send(acc_, "first");
  send(acc_, "second");
  EXPECT_EQ(receive(cli_, acc_), "first");
  EXPECT_EQ(receive(cli_, acc_), "second");
}

TEST_F(NiTlsTest, CertificateForAnotherNameEndsTheHandshake) {
  target_ = "other.example";
  NI_RC c = 0, s = 0;
  Handshake(&c, &s);
  EXPECT_EQ(c, NIESSL_SERVER_CERT_MISMATCH) << NiErrStr(c);
  EXPECT_EQ(NiIGetHdl(cli_)->mSSLState, 0);
  EXPECT_EQ(NiIGetHdl(cli_)->con.mSSLHandle, nullptr);
}

TEST_F(NiTlsTest, ExplicitNoneSwitchesNameMatchingOff) {
  target_ = "other.example";
  match_ = "NONE";
  Level(1);
  NI_RC c = 0, s = 0;
  Handshake(&c, &s);
  ASSERT_EQ(c, 0) << NiErrStr(c);
  ASSERT_EQ(s, 0) << NiErrStr(s);
  EXPECT_NE(Trace().find("other.example"), std::string::npos) << Trace();
  Carry(cli_, acc_, std::string(100, 'n'));
}

} // namespace
