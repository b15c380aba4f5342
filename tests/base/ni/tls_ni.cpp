// NI handles over real TLS 1.2 and TLS 1.3 on loopback: the SSL adapter over
// the crypto stand-in on both ends, against a Python ssl peer that speaks
// NI's framing inside TLS, and against openssl s_server. Handshakes are
// driven through the SSL-aware read and write with the state bits they
// return, the caller waiting for what those bits ask for.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "sec/kssl/ksslxx.h"
#include "tests/base/ni/nitest.h"
#include "tests/platform/kuvcrypto/kcrtest.h"

namespace {

const char *const kVersions[] = {"1.2", "1.3"};
constexpr int kMessage = 28000;

// Byte i of a test message, as the Python peer makes it too.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7 + (i >> 8)) & 0xff);
  return s;
}

std::string PeerScript() {
  const char *src = getenv("KUV_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/peers/nitlspeer.py";
}

// The Python peer as an echo server with the fixture's server certificate.
std::vector<std::string> EchoServer(const char *version) {
  return {"python3", PeerScript(), "--serve", "--cert", pse("server.pem"), "--key", pse("server.key"),
          "--version", version};
}

// The port a peer printed as "PORT <n>", 0 when it printed none.
int PortOf(Peer &p) {
  if (!p.wait_for("\n"))
    return 0;
  size_t at = p.seen.find("PORT ");
  return at == std::string::npos ? 0 : atoi(p.seen.c_str() + at + 5);
}

// One end of a handshake: its last result and state bits.
struct Side {
  NI_HDL h = -1;
  NI_RC rc = NIETIMEOUT;
  unsigned state = 0;
  std::vector<unsigned> seen; // states returned while the handshake ran
  std::string error;          // the error information of its failure
};

int SocketOf(NI_HDL h) {
  int fd = -1;
  EXPECT_EQ(NiHdlToSock(h, &fd), 0);
  return fd;
}

class NiTls : public nitest::NiStarted {
 protected:
  void SetUp() override {
    NiStarted::SetUp();
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(getenv("VELMORDIR"), nullptr) << "the PSE fixture is not set up";
    // NI starts the adapter with its first SSL call; the test starts it
    // earlier, the same way, for its own credentials.
    ASSERT_EQ(KuvSSLInit(1, nullptr, nullptr), 0);
    ASSERT_EQ(KuvSSLSetParam(KSSL_PARAM_AUTOMAGIC_SNI, 1, nullptr), 0);
  }

  // A server credential from a PSE of the fixture, limited to one version.
  CRED_HDL ServerCred(const std::string &pse, const char *version) {
    CRED_HDL c = nullptr;
    const char *suites = version == nullptr ? nullptr : version[2] == '2' ? "512:HIGH" : "1024:HIGH";
    EXPECT_EQ(KuvSSLCreateCredHdl(::pse(pse).c_str(), KSSL_ROLE_SERVER, suites, -1, -1, &c), 0) << pse;
    return c;
  }

  // A connected handle and its accepted partner on loopback.
  void Connect(NI_HDL *client, NI_HDL *server, bool buffered = false) {
    uint16_t port = 0;
    NI_HDL l = -1;
    ASSERT_EQ(NiServerHandleForPort(&port, &l), 0);
    const std::string serv = std::to_string(port);
    ASSERT_EQ((buffered ? NiBufHandle : NiHandle)("127.0.0.1", serv.c_str(), 5000, client), 0);
    ASSERT_EQ(NiAcceptEx(l, 5000, server, nullptr, nullptr), 0);
    NiCloseHandle(l);
  }

  NI_HDL ConnectTo(int port, bool buffered = false) {
    NI_HDL h = -1;
    const std::string serv = std::to_string(port);
    EXPECT_EQ((buffered ? NiBufHandle : NiHandle)("127.0.0.1", serv.c_str(), 5000, &h), 0);
    return h;
  }

  NI_HDL Accept() {
    NI_HDL h = -1;
    EXPECT_EQ(NiAcceptEx(listen_, 20000, &h, nullptr, nullptr), 0);
    return h;
  }

  // Drives the running handshakes to their end from this thread: each waits
  // for the readiness its state bits name, then takes one pending step. A
  // side that fails ends the drive (its partner may wait for ever).
  static void Drive(std::vector<Side *> sides) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<Side *> running;
      for (Side *s : sides)
        if (s->rc != 0 && s->rc != NIETIMEOUT)
          return;
      for (Side *s : sides) {
        if (s->rc != NIETIMEOUT)
          continue;
        s->seen.push_back(s->state);
        short ev = 0;
        if ((s->state & NI_SSL_READ) != 0)
          ev |= POLLIN;
        if ((s->state & NI_SSL_WRITE) != 0)
          ev |= POLLOUT;
        fds.push_back({SocketOf(s->h), ev, 0});
        running.push_back(s);
      }
      if (running.empty() || std::chrono::steady_clock::now() > end)
        return;
      poll(fds.data(), fds.size(), 100);
      for (Side *s : running) {
        unsigned n = 0;
        if ((s->state & NI_SSL_WRITE) != 0)
          s->rc = NiWriteWithSslState(s->h, nullptr, 0, 0, &n, &s->state);
        else
          s->rc = NiReadWithSslState(s->h, nullptr, 0, 0, &n, &s->state);
        if (s->rc != 0 && s->rc != NIETIMEOUT) {
          s->error = ErrPr();
          return;
        }
      }
    }
  }

  // While a handshake ran, every state said what to wait for.
  static void ExpectWaitStates(const Side &s) {
    for (unsigned st : s.seen)
      EXPECT_TRUE(st == 0x03 || st == 0x05 || st == 0x07) << std::hex << st;
  }

  // Both handshakes of a pair, client and server started with time-out 0.
  void Handshake(NI_HDL client, NI_HDL server, CRED_HDL serverCred, Side *c, Side *s,
                 const char *target = "localhost", const char *match = nullptr) {
    int st = 0;
    c->h = client;
    s->h = server;
    c->rc = NiSSLStartOnClientConn(client, target, match, KSSL_AUTH_NO_CLIENT_CERT, nullptr, 0, &st);
    c->state = static_cast<unsigned>(st);
    s->rc = NiSSLStartOnServerConn(server, KSSL_AUTH_NO_CLIENT_CERT, 0, serverCred, &st);
    s->state = static_cast<unsigned>(st);
    Drive({c, s});
  }

  // One framed message from one handle to the other, both with time-out 0.
  void Transfer(NI_HDL from, NI_HDL to, const std::string &data, std::string *got) {
    std::vector<char> buf(data.size() + 16);
    unsigned written = 0, st = 0, n = 0;
    NI_RC wrc = NIETIMEOUT, rrc = NIETIMEOUT;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((wrc == NIETIMEOUT || rrc == NIETIMEOUT) && std::chrono::steady_clock::now() < end) {
      if (wrc == NIETIMEOUT)
        wrc = NiWriteWithSslState(from, data.data(), static_cast<int>(data.size()), 0, &written, &st);
      if (rrc == NIETIMEOUT)
        rrc = NiReadWithSslState(to, buf.data(), static_cast<int>(buf.size()), 0, &n, &st);
      if (wrc == NIETIMEOUT || rrc == NIETIMEOUT) {
        pollfd p[2] = {{SocketOf(from), POLLOUT, 0}, {SocketOf(to), POLLIN, 0}};
        poll(p, 2, 50);
      }
    }
    ASSERT_EQ(wrc, 0) << ErrPr();
    ASSERT_EQ(rrc, 0) << ErrPr();
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(st, static_cast<unsigned>(NI_SSL_ACTIVE | NI_SSL_CONNECTED));
    got->assign(buf.data(), n);
  }

  // A client handshake alone (the peer is another process).
  void ClientHandshake(Side *c, NI_HDL h, const char *target = "localhost", const char *match = nullptr,
                       int timeout = 0) {
    int st = 0;
    c->h = h;
    c->rc = NiSSLStartOnClientConn(h, target, match, KSSL_AUTH_NO_CLIENT_CERT, nullptr, timeout, &st);
    c->state = static_cast<unsigned>(st);
    Drive({c});
  }

  NI_HDL listen_ = -1;
};

TEST_F(NiTls, PythonPeerEchoesAndSendsFramedMessages) {
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    // The Python server echoes what the NI client sends.
    Peer server(EchoServer(v));
    const int port = PortOf(server);
    ASSERT_GT(port, 0) << server.seen;
    Side cs;
    ClientHandshake(&cs, ConnectTo(port));
    ASSERT_EQ(cs.rc, 0) << ErrPr() << server.seen;
    ExpectWaitStates(cs);
    EXPECT_TRUE(server.wait_for(std::string("HANDSHAKE OK TLSv") + v)) << server.seen;
    EXPECT_TRUE(server.wait_for("SNI localhost")) << server.seen;
    const std::string data = Pattern(kMessage);
    unsigned written = 0, n = 0, st = 0;
    ASSERT_EQ(NiWriteWithSslState(cs.h, data.data(), kMessage, 20000, &written, &st), 0) << ErrPr();
    EXPECT_EQ(written, static_cast<unsigned>(kMessage));
    std::vector<char> buf(kMessage + 100);
    ASSERT_EQ(NiReadWithSslState(cs.h, buf.data(), static_cast<int>(buf.size()), 20000, &n, &st), 0) << ErrPr();
    ASSERT_EQ(n, static_cast<unsigned>(kMessage));
    EXPECT_TRUE(std::string(buf.data(), n) == data);
    NiCloseHandle(cs.h);
    EXPECT_TRUE(server.wait_for("ECHOED 1 28000")) << server.seen;

    // The Python client sends a message that the NI server sends back.
    uint16_t lport = 0;
    ASSERT_EQ(NiServerHandleForPort(&lport, &listen_), 0);
    Peer client({"python3", PeerScript(), "--port", std::to_string(lport), "--ca", pse("ca.pem"), "--version", v});
    NI_HDL s = Accept();
    NiCloseHandle(listen_);
    Side ss;
    int ist = 0;
    ss.h = s;
    ss.rc = NiSSLStartOnServerConn(s, KSSL_AUTH_NO_CLIENT_CERT, 0, nullptr, &ist);
    ss.state = static_cast<unsigned>(ist);
    Drive({&ss});
    ASSERT_EQ(ss.rc, 0) << ErrPr() << client.seen;
    ExpectWaitStates(ss);
    ASSERT_EQ(NiReadWithSslState(s, buf.data(), static_cast<int>(buf.size()), 20000, &n, &st), 0) << ErrPr();
    ASSERT_EQ(n, static_cast<unsigned>(kMessage));
    EXPECT_TRUE(std::string(buf.data(), n) == data);
    ASSERT_EQ(NiWriteWithSslState(s, buf.data(), static_cast<int>(n), 20000, &written, &st), 0) << ErrPr();
    EXPECT_TRUE(client.wait_for("ECHO OK")) << client.seen;
    EXPECT_TRUE(client.seen.find(std::string("HANDSHAKE OK TLSv") + v) != std::string::npos) << client.seen;
    NiCloseHandle(s);
  }
}

TEST_F(NiTls, OpensslServerReceivesTheServerName) {
  int port = 0;
  std::unique_ptr<Peer> s(start_s_server(&port, {"-tlsextdebug"}));
  ASSERT_NE(s, nullptr);
  Side cs;
  ClientHandshake(&cs, ConnectTo(port));
  ASSERT_EQ(cs.rc, 0) << ErrPr() << s->seen;
  EXPECT_TRUE(s->wait_for("TLS client extension \"server name\"")) << s->seen;
  EXPECT_TRUE(s->wait_for(".localhost")) << s->seen;
  NiCloseHandle(cs.h);
}

// A certificate for another name ends the handshake unless the caller
// switches matching off, which the trace then says.
TEST_F(NiTls, CertificateForAnotherName) {
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    NI_HDL c = -1, s = -1;
    Connect(&c, &s);
    Side cs, ss;
    Handshake(c, s, ServerCred("other.pse", v), &cs, &ss);
    EXPECT_EQ(cs.rc, NIESSL_SERVER_CERT_MISMATCH) << ErrPr();
    int st = -1;
    EXPECT_EQ(NiHdlGetSSLState(c, &st), 0);
    EXPECT_EQ(st, 0) << "SSL stopped on the client";
    NiCloseHandle(c);
    NiCloseHandle(s);

    Level(1);
    ClearTrace();
    Connect(&c, &s);
    Side cs2, ss2;
    Handshake(c, s, ServerCred("other.pse", v), &cs2, &ss2, "localhost", "NONE");
    ASSERT_EQ(cs2.rc, 0) << ErrPr() << Trace();
    ASSERT_EQ(ss2.rc, 0) << ErrPr();
    const std::string t = Trace();
    EXPECT_NE(t.find("hdl " + std::to_string(c) + ": server certificate not matched against target localhost"),
              std::string::npos)
        << t;
    std::string got;
    Transfer(c, s, "hello", &got);
    EXPECT_EQ(got, "hello");
    NiCloseHandle(c);
    NiCloseHandle(s);
    Level(0);
  }
}

TEST_F(NiTls, UntrustedCertificateIsReportedWithTheAdaptersDetail) {
  NI_HDL c = -1, s = -1;
  Connect(&c, &s);
  Side cs, ss;
  Handshake(c, s, ServerCred("stranger.pse", nullptr), &cs, &ss);
  EXPECT_NE(cs.rc, 0);
  EXPECT_NE(cs.rc, NIETIMEOUT);
  EXPECT_LE(cs.rc, NIESSL_ERROR);
  EXPECT_GE(cs.rc, NIESSL_BAD_MATCH_VALUE);
  // The adapter's name of the code, its code and its description.
  EXPECT_NE(cs.error.find("ERROR       KSSLERR_PEER_CERT_UNTRUSTED"), std::string::npos) << cs.error;
  EXPECT_NE(cs.error.find("RC          -102"), std::string::npos) << cs.error;
  EXPECT_NE(cs.error.find("DETAIL      KSSL: The peer's X.509 Certificate (chain) is untrusted"), std::string::npos)
      << cs.error;
  NiCloseHandle(c);
  NiCloseHandle(s);
}

TEST_F(NiTls, PeerClosingInTheHandshake) {
  Peer server({"python3", PeerScript(), "--serve", "--mode", "hsclose"});
  const int port = PortOf(server);
  ASSERT_GT(port, 0) << server.seen;
  Side cs;
  ClientHandshake(&cs, ConnectTo(port));
  EXPECT_EQ(cs.rc, NIESSL_CONN_CLOSED) << ErrPr() << server.seen;
  EXPECT_TRUE(server.wait_for("CLOSED")) << server.seen;
  NiCloseHandle(cs.h);
}

TEST_F(NiTls, BufferedHandlesCarryTheSameMessages) {
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    Peer server(EchoServer(v));
    const int port = PortOf(server);
    ASSERT_GT(port, 0) << server.seen;
    NI_HDL h = ConnectTo(port, true);
    NI_RC rc = NiBufSSLStartOnClientConn(h, "localhost", nullptr, KSSL_AUTH_NO_CLIENT_CERT, nullptr, 20000);
    ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc << ErrPr();
    const std::string data = Pattern(kMessage);
    for (int round = 0; round < 2; ++round) {
      NIBUFFER *out = nullptr;
      ASSERT_EQ(NiBufAlloc(&out, kMessage, "tls"), 0);
      memcpy(out->data, data.data(), kMessage);
      out->len = kMessage;
      rc = NiBufSend(h, &out, 20000);
      ASSERT_TRUE(rc == 0 || rc == NIETIMEOUT) << rc << ErrPr();
      NIBUFFER *in = nullptr;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      do rc = NiBufReceive(h, &in, 1000);
      while (rc == NIETIMEOUT && std::chrono::steady_clock::now() < end);
      ASSERT_EQ(rc, 0) << ErrPr() << server.seen;
      ASSERT_EQ(in->len, kMessage);
      EXPECT_TRUE(std::string(reinterpret_cast<char *>(in->data), in->len) == data);
      NiBufFree(&in);
    }
    EXPECT_TRUE(server.wait_for("SNI localhost")) << server.seen;
    NiCloseHandle(h);
    EXPECT_TRUE(server.wait_for("ECHOED 2 56000")) << server.seen;
  }
}

} // namespace
