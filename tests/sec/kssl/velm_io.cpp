// The memory-I/O engine of the SSL adapter over the real crypto stand-in:
// sessions in block mode 0 on loopback TCP, driven from one thread with
// time-out 0, against each other, against raw-socket peers that send no
// TLS, and through a relay that passes one byte at a time; TLS 1.2 and
// TLS 1.3 through handshake, record reassembly, data and the peer's close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/kuvcrypto/kcrtest.h"
#include "tests/sec/kssl/velmtest.h"

namespace {

using velmtest::Velm;

const char *const kVersions[] = {"1.2", "1.3"};

using velmtest::Bound;
using velmtest::Si;

void SendAll(int fd, const std::string &bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Waits until fd has input (or its peer's end) for at most two seconds.
void WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, 2000);
}

// Waits until n bytes can be read from fd, for at most two seconds.
void WaitBytes(int fd, int n) {
  for (int i = 0; i < 2000; ++i) {
    int have = 0;
    if (ioctl(fd, FIONREAD, &have) == 0 && have >= n)
      return;
    usleep(1000);
  }
}

class Io : public Velm {
 protected:
  void SetUp() override {
    Velm::SetUp();
    // A write after the peer's end fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
  }

  void TearDown() override {
    for (KSSL_HDL h : hdls_)
      if (h != nullptr)
        KuvSSLSessionDone(&h);
    for (int fd : fds_) close(fd);
    unsetenv("KUVSSL_CIPHERSUITES");
    Velm::TearDown();
  }

  // The adapter with the server's protocol versions limited to one.
  void StartAdapter(const char *version = nullptr) {
    if (version != nullptr)
      setenv("KUVSSL_CIPHERSUITES", version[2] == '2' ? "512:HIGH" : "1024:HIGH", 1);
    kuvssl_init_params p = Params(7);
    ASSERT_EQ(KuvSSLInit(1, &p, nullptr), 0) << Trace();
  }

  int Track(int fd) {
    Bound(fd);
    fds_.push_back(fd);
    return fd;
  }

  // A connected loopback pair: *server the accepted end.
  void Pair(int *client, int *server) {
    int port = 0;
    int l = listen_on(&port);
    *client = Track(connect_to(port));
    *server = Track(accept_one(l));
    close(l);
    const int one = 1;
    for (int fd : {*client, *server}) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  KSSL_HDL Session(KSSL_ROLE_T role, int fd) {
    KSSL_HDL h = nullptr;
    EXPECT_EQ(KuvSSLSessionInit(&h, role,
                                role == KSSL_ROLE_SERVER ? KSSL_AUTH_NO_CLIENT_CERT : KSSL_AUTH_USE_CLIENT_CERT),
              0)
        << Trace();
    if (h == nullptr)
      return nullptr;
    SI_SOCK s = Si(fd);
    EXPECT_EQ(KuvSSLSetSiSock(h, &s), 0);
    if (role != KSSL_ROLE_SERVER) {
      EXPECT_EQ(KuvSSLSetTargetHostname(h, "localhost"), 0);
    }
    hdls_.push_back(h);
    return h;
  }

  // One step of a handshake: its start, then what the I/O state asks for.
  struct Side {
    KSSL_HDL h;
    bool started = false;
    uint32_t io = 0;
    int rc = KSSLERR_EWOULDBLOCK;
  };
  void Step(Side &s, int timeout = 0) {
    if (!s.started) {
      s.started = true;
      s.rc = KuvSSLSessionStartNB(s.h, 0, timeout, &s.io);
      return;
    }
    uint32_t n = 0;
    unsigned char more = 0;
    if ((s.io & KSSL_IO_NEED_WRITE) != 0)
      s.rc = KuvSSLWriteNB(s.h, nullptr, 0, 0, timeout, &s.io, &n);
    else
      s.rc = KuvSSLReadNB(s.h, nullptr, 0, 0, timeout, &more, &s.io, &n);
  }
  static bool Busy(const Side &s) {
    return s.h->state == KSSL_STATE_HANDSHAKE && (s.rc == 0 || s.rc == KSSLERR_EWOULDBLOCK);
  }

  // Drives both handshakes from this thread until neither goes on.
  void Handshake(KSSL_HDL client, KSSL_HDL server) {
    Side c{client}, s{server};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && (Busy(c) || Busy(s) || !c.started || !s.started)) {
      if (!c.started || Busy(c))
        Step(c);
      if (!s.started || Busy(s))
        Step(s);
    }
    ASSERT_EQ(c.rc, 0) << Trace();
    ASSERT_EQ(s.rc, 0) << Trace();
    ASSERT_EQ(client->state, KSSL_STATE_ESTABLISHED) << Trace();
    ASSERT_EQ(server->state, KSSL_STATE_ESTABLISHED) << Trace();
  }

  // Writes all of data, reading on the other session meanwhile (its output
  // lands in *got); both with time-out 0.
  void Transfer(KSSL_HDL from, KSSL_HDL to, const std::string &data, std::string *got, int readFlags = 0) {
    size_t sent = 0;
    std::vector<char> buf(70000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && (sent < data.size() || got->size() < data.size())) {
      uint32_t io = 0, n = 0;
      if (sent < data.size()) {
        int rc = KuvSSLWriteNB(from, data.data() + sent, static_cast<uint32_t>(data.size() - sent), 0, 0, &io, &n);
        ASSERT_TRUE(rc == 0 || rc == KSSLERR_EWOULDBLOCK) << rc << Tail();
        sent += n;
        if (sent == data.size() && (io & KSSL_IO_NEED_WRITE) != 0)
          --sent; // the rest of the output goes with the next call
      }
      if (sent >= data.size() && (io & KSSL_IO_NEED_WRITE) != 0) {
        KuvSSLWriteNB(from, nullptr, 0, 0, 0, &io, &n);
      }
      unsigned char more = 0;
      int rc = KuvSSLReadNB(to, buf.data(), static_cast<uint32_t>(buf.size()), readFlags, 0, &more, &io, &n);
      ASSERT_TRUE(rc == 0 || rc == KSSLERR_EWOULDBLOCK) << rc << Tail();
      got->append(buf.data(), n);
    }
  }

  std::string Tail() {
    std::string t = Trace();
    return t.size() > 4000 ? t.substr(t.size() - 4000) : t;
  }

  // up from the client to the server, then down the other way (the client
  // filling its buffer from several records), each arriving whole.
  void BothWays(KSSL_HDL client, KSSL_HDL server, const std::string &up, const std::string &down) {
    std::string got;
    ASSERT_NO_FATAL_FAILURE(Transfer(client, server, up, &got));
    EXPECT_TRUE(got == up) << got.size();
    got.clear();
    ASSERT_NO_FATAL_FAILURE(Transfer(server, client, down, &got, 4));
    EXPECT_TRUE(got == down) << got.size();
  }

  // Ends the sessions of the test so far (the next round makes new ones).
  void EndSessions() {
    for (KSSL_HDL &h : hdls_) KuvSSLSessionDone(&h);
    hdls_.clear();
  }

  std::vector<int> fds_;
  std::vector<KSSL_HDL> hdls_;
};

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

// ---- first bytes that are no TLS ---------------------------------------------------------------

TEST_F(Io, ServerJudgesFirstBytesThatAreNoTls) {
  StartAdapter();
  struct Row {
    const char *name;
    std::string bytes;
    int rc;
    const char *trace;
  } rows[] = {
      {"GET", "GET / HTTP/1.0\r\n\r\n", KSSLERR_HTTP_REQUEST, "Peer is no SSL/TLS Client [\"GET /\" 47 45 54 20 2f]"},
      {"POST", "POST /x HTTP/1.1\r\n\r\n", KSSLERR_HTTP_REQUEST, "Peer is no SSL/TLS Client"},
      {"CONNECT", "CONNECT host:443 HTTP/1.1\r\n\r\n", KSSLERR_HTTPS_PROXY_REQUEST, "[\"CONNE\""},
      {"plain", "hello there, server\n", KSSLERR_NO_SSL_REQUEST, "[\"hello\" 68 65 6c 6c 6f]"},
      {"binary", Bytes({0x01, 0x02, 0x7f, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0}), KSSLERR_NO_SSL_REQUEST,
       "[\".....\" 01 02 7f 00 10]"},
      // A TLS header of version 2.x or a minor version of 32 is no TLS either.
      {"bad version", Bytes({22, 2, 1, 0, 5, 1, 2, 3, 4, 5, 6, 7}), KSSLERR_NO_SSL_REQUEST, "Peer is no SSL/TLS"},
      {"record too large", Bytes({22, 3, 1, 0x7d, 0x00, 1, 0, 0, 0, 0, 0, 0}), KSSLERR_TLS_RECORD_TOO_LARGE,
       "oversized TLS record (len=32005)"},
      {"SSL 2.0 only", Bytes({0x80, 0x2e, 0x01, 0x00, 0x02, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10}),
       KSSLERR_NO_SSL_REQUEST, "Client offers only SSL 2.0"},
      {"SSL 2.0 as 2,0", Bytes({0x80, 0x2e, 0x01, 0x02, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10}),
       KSSLERR_NO_SSL_REQUEST, "Client offers only SSL 2.0"},
      // An SSL 2.0-style hello of no TLS client is judged as a record header.
      {"SSL 2.0 style, challenge 0", Bytes({0x80, 0x1c, 0x01, 0x03, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00}),
       KSSLERR_NO_SSL_REQUEST, "Peer is no SSL/TLS Client [\".....\" 80 1c 01 03 01]"},
      // 9 + 3 + 0 + 16 = 28, announced 0x20.
      {"SSL 2.0 bad lengths", Bytes({0x80, 0x20, 0x01, 0x03, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10}),
       KSSLERR_BAD_SSL2_CLIENTHELLO, "Invalid SSLv2 record length (80 20)"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ClearTrace();
    int c = -1, s = -1;
    Pair(&c, &s);
    SendAll(c, r.bytes);
    KSSL_HDL h = Session(KSSL_ROLE_SERVER, s);
    uint32_t io = 0;
    EXPECT_EQ(KuvSSLSessionStartNB(h, 0, 2000, &io), r.rc) << Trace();
    EXPECT_TRUE(Has(Trace(), r.trace)) << Trace().substr(0, 3000);
    EXPECT_EQ(h->state, KSSL_STATE_FAILED);
  }
}

// An SSL 2.0-style hello of a TLS client goes to the library, which answers
// with its ServerHello. Such a hello carries no extensions: TLS 1.0 (which
// lowers the security level to what its SHA-1 signatures need) and an RSA
// key with RSA key exchange let the library take it.
TEST_F(Io, Ssl2StyleHelloOfATlsClientReachesTheLibrary) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + Path("rsa.key") + "' -out '" +
                          Path("rsa.pem") + "' -subj /CN=localhost -days 2 2>/dev/null && cat '" + Path("rsa.key") +
                          "' '" + Path("rsa.pem") + "' > '" + Path("KUVSSLS.pse") + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  setenv("KUVSSL_CIPHERSUITES", "896:HIGH", 1);
  StartAdapter();
  int c = -1, s = -1;
  Pair(&c, &s);
  // Version 3.1, cipher specs AES256-SHA, AES128-SHA and the renegotiation
  // signal, no session id, a challenge of 16 bytes.
  std::string hello = Bytes({0x80, 0x22, 0x01, 0x03, 0x01, 0x00, 0x09, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x35, 0x00,
                             0x00, 0x2f, 0x00, 0x00, 0xff});
  hello += std::string(16, '\x5c');
  ASSERT_EQ(hello.size(), 0x22u + 2);
  SendAll(c, hello);
  KSSL_HDL h = Session(KSSL_ROLE_SERVER, s);
  uint32_t io = 0;
  ct_level = 2;
  // The server's flight is out; it waits for the client's answer.
  EXPECT_EQ(KuvSSLSessionStartNB(h, 0, 2000, &io), KSSLERR_EWOULDBLOCK) << Trace();
  EXPECT_EQ(io, static_cast<uint32_t>(KSSL_IO_HANDSHAKE | KSSL_IO_NEED_READ));
  EXPECT_TRUE(Has(Trace(), "Initial SSL 2.0 CLIENT-HELLO (clv=3,1)")) << Trace();
  EXPECT_FALSE(Has(Trace(), "ERROR")) << Trace();
  WaitReadable(c);
  unsigned char got[16];
  ASSERT_GE(recv(c, got, sizeof got, MSG_DONTWAIT), 6);
  // A handshake record of TLS 1.0 starting with a ServerHello.
  EXPECT_EQ(got[0], 22);
  EXPECT_EQ(got[1], 3);
  EXPECT_EQ(got[2], 1);
  EXPECT_EQ(got[5], 2);
}

TEST_F(Io, OversizedHeaderBelowTheLimitIsAccepted) {
  StartAdapter();
  int c = -1, s = -1;
  Pair(&c, &s);
  // 20000 bytes announced, 6 sent, then the peer closes.
  SendAll(c, Bytes({22, 3, 1, 0x4e, 0x20, 1, 0, 0, 0, 0, 0}));
  shutdown(c, SHUT_WR);
  KSSL_HDL h = Session(KSSL_ROLE_SERVER, s);
  uint32_t io = 0;
  ct_level = 2;
  EXPECT_EQ(KuvSSLSessionStartNB(h, 0, 2000, &io), KSSLERR_CONN_CLOSED) << Trace();
  const std::string t = Trace();
  EXPECT_TRUE(Has(t, "  SSL:read() oversized TLS record (len=20005)\n")) << t;
  EXPECT_FALSE(Has(t, "ERROR")) << t;
  // The buffer grew for the record and stays within its limit.
  EXPECT_GE(velmssl_session(h)->rbuf.capacity, 20005);
  EXPECT_LE(velmssl_session(h)->rbuf.capacity, VELM_RBUF_MAX);
}

TEST_F(Io, ClientGetsNoTlsRecordFromTheServer) {
  StartAdapter();
  int c = -1, s = -1;
  Pair(&c, &s);
  SendAll(s, "HTTP/1.1 400 Bad Request\r\n\r\n");
  KSSL_HDL h = Session(KSSL_ROLE_CLIENT, c);
  Side side{h};
  for (int i = 0; i < 1000 && (!side.started || Busy(side)); ++i) Step(side, 2000);
  EXPECT_EQ(side.rc, KSSLERR_NO_SSL_RESPONSE) << Trace();
  EXPECT_TRUE(Has(Trace(), "Peer is no SSL/TLS Server [\"HTTP/\" 48 54 54 50 2f]")) << Trace();
  EXPECT_TRUE(Has(Trace(), "ERROR")) << Trace();
}

TEST_F(Io, BufferCapacitySteps) {
  const struct {
    int32_t need, cap;
  } rows[] = {{1, 4064},       {3584, 4064},   {3585, 8128},   {7680, 8128},   {7681, 12224}, {11776, 12224},
              {11777, 16320},  {15872, 16320}, {15873, 20400}, {18464, 20400}, {18465, 18497}, {31744, 31776},
              {31745, 0},      {1 << 30, 0}};
  for (const auto &r : rows) EXPECT_EQ(velmssl_rbuf_capacity(r.need), r.cap) << r.need;
}

// ---- both ends through the engine --------------------------------------------------------------

TEST_F(Io, BothEndsHandshakeAndDataBothWays) {
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    StartAdapter(v);
    int c = -1, s = -1;
    Pair(&c, &s);
    KSSL_HDL client = Session(KSSL_ROLE_CLIENT, c), server = Session(KSSL_ROLE_SERVER, s);
    ASSERT_NO_FATAL_FAILURE(Handshake(client, server));
    const char *proto = nullptr;
    ASSERT_EQ(KuvSSLGetPeerInfo3(client, &proto, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(proto, v[2] == '2' ? "TLSv1.2" : "TLSv1.3");
    const std::string up = Pattern(100000, 1), down = Pattern(70001, 2);
    ASSERT_NO_FATAL_FAILURE(BothWays(client, server, up, down));
    EXPECT_FALSE(Has(Trace(), "ERROR")) << Trace();
    // TLS 1.3 session tickets reach the client after the handshake as
    // application data records without payload.
    if (v[2] == '3') {
      EXPECT_TRUE(Has(Trace(), "TLS app_data(23) record with 0 Bytes payload received")) << Trace();
    }
    EndSessions();
    KuvSSLDone();
  }
}

// The server's TLS 1.3 tickets serve once: a client that resumed keeps the
// ticket of that connection for the next.
TEST_F(Io, Tls13ClientResumesEveryLaterConnection) {
  StartAdapter("1.3");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int c = -1, s = -1;
    Pair(&c, &s);
    KSSL_HDL client = Session(KSSL_ROLE_CLIENT, c), server = Session(KSSL_ROLE_SERVER, s);
    ASSERT_NO_FATAL_FAILURE(Handshake(client, server));
    EXPECT_EQ(client->resumed, round > 0 ? 1 : 0) << Tail();
    // The tickets reach the client ahead of the data.
    std::string got;
    ASSERT_NO_FATAL_FAILURE(Transfer(server, client, "after the tickets\n", &got));
    EXPECT_EQ(got, "after the tickets\n");
    EndSessions();
  }
}

TEST_F(Io, WriteGoesToTheLibraryInPiecesAndTheTraceHoldsNoPlaintext) {
  StartAdapter("1.3");
  int c = -1, s = -1;
  Pair(&c, &s);
  KSSL_HDL client = Session(KSSL_ROLE_CLIENT, c), server = Session(KSSL_ROLE_SERVER, s);
  ASSERT_NO_FATAL_FAILURE(Handshake(client, server));
  std::string data(40000, 'x');
  const std::string marker = "Marker-Zq7!kP";
  for (size_t at = 0; at + marker.size() < data.size(); at += 1000) data.replace(at, marker.size(), marker);
  ct_level = 4;
  ClearTrace();
  std::string got;
  ASSERT_NO_FATAL_FAILURE(Transfer(client, server, data, &got));
  EXPECT_TRUE(got == data);
  const std::string t = Trace();
  EXPECT_TRUE(Has(t, "SSL:SSL_write(len=16384) net=")) << t;
  EXPECT_TRUE(Has(t, "(out=16384 of 40000, prev=")) << t;
  EXPECT_TRUE(Has(t, "(out=32768 of 40000, prev=")) << t;
  EXPECT_TRUE(Has(t, "SSL:SSL_write(len=7232) net=")) << t;
  EXPECT_TRUE(Has(t, "(out=40000 of 40000, prev=")) << t;
  EXPECT_FALSE(Has(t, "Marker")) << t;
  EXPECT_FALSE(Has(t, "4d 61 72 6b")) << t; // nor as hex
  EXPECT_FALSE(Has(t, "4D 61 72 6B")) << t;
}

TEST_F(Io, WriteThatTheNetworkTakesInPartEndsWithTheBytesTaken) {
  StartAdapter("1.2");
  int c = -1, s = -1;
  Pair(&c, &s);
  KSSL_HDL client = Session(KSSL_ROLE_CLIENT, c), server = Session(KSSL_ROLE_SERVER, s);
  ASSERT_NO_FATAL_FAILURE(Handshake(client, server));
  const int small = 4096;
  setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string data = Pattern(4 << 20, 3);
  uint32_t io = 0, n = 0;
  EXPECT_EQ(KuvSSLWriteNB(client, data.data(), static_cast<uint32_t>(data.size()), 0, 0, &io, &n), 0) << Trace();
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, data.size());
  EXPECT_EQ(n % 16384, 0u);
  EXPECT_EQ(io, static_cast<uint32_t>(KSSL_IO_NEED_WRITE));
  // The rest: what waits goes first, then the remaining data.
  std::string got;
  size_t sent = n;
  uint32_t wio = io;
  std::vector<char> buf(65536);
  for (int i = 0; i < 1000000 && got.size() < data.size(); ++i) {
    if (sent < data.size() || (wio & KSSL_IO_NEED_WRITE) != 0) {
      int rc = KuvSSLWriteNB(client, data.data() + sent, static_cast<uint32_t>(data.size() - sent), 0, 0, &wio, &n);
      ASSERT_TRUE(rc == 0 || rc == KSSLERR_EWOULDBLOCK) << rc;
      sent += n;
    }
    unsigned char more = 0;
    int rc = KuvSSLReadNB(server, buf.data(), static_cast<uint32_t>(buf.size()), 0, 0, &more, &io, &n);
    ASSERT_TRUE(rc == 0 || rc == KSSLERR_EWOULDBLOCK) << rc;
    got.append(buf.data(), n);
  }
  EXPECT_TRUE(got == data) << got.size() << Tail();
}

TEST_F(Io, FlagFourFillsTheBufferFromSeveralRecords) {
  StartAdapter("1.2");
  int c = -1, s = -1;
  Pair(&c, &s);
  KSSL_HDL client = Session(KSSL_ROLE_CLIENT, c), server = Session(KSSL_ROLE_SERVER, s);
  ASSERT_NO_FATAL_FAILURE(Handshake(client, server));
  const std::string data = Pattern(12000, 4);
  for (int i = 0; i < 3; ++i) {
    uint32_t io = 0, n = 0;
    ASSERT_EQ(KuvSSLWriteNB(client, data.data() + i * 4000, 4000, 0, 0, &io, &n), 0);
    ASSERT_EQ(n, 4000u);
    ASSERT_EQ(io, 0u);
  }
  WaitBytes(s, 3 * 4029);
  std::vector<char> buf(10000);
  uint32_t io = 0, n = 0;
  unsigned char more = 0;
  ClearTrace();
  EXPECT_EQ(KuvSSLReadNB(server, buf.data(), 10000, 4, 0, &more, &io, &n), 0) << Trace();
  EXPECT_EQ(n, 10000u) << Trace();
  EXPECT_EQ(more, 1);
  EXPECT_EQ(server->pending_len, 2000);
  EXPECT_TRUE(std::string(buf.data(), 10000) == data.substr(0, 10000));
  // The rest comes from the library without the network.
  EXPECT_EQ(KuvSSLReadNB(server, buf.data(), 10000, 4, 0, &more, &io, &n), 0);
  EXPECT_EQ(n, 2000u);
  EXPECT_EQ(more, 0);
  EXPECT_TRUE(std::string(buf.data(), 2000) == data.substr(10000));
}

// ---- records split across reads ---------------------------------------------------------------

TEST_F(Io, PeerPassingOneByteAtATime) {
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    StartAdapter(v);
    int port = 0;
    int l = Track(listen_on(&port));
    Peer relay({"python3", std::string(KSSL_PEERS_DIR) + "/tlsdribble.py", "--target", std::to_string(port)});
    ASSERT_TRUE(relay.wait_for("\n", 20)) << relay.seen;
    const size_t at = relay.seen.find("PORT ");
    ASSERT_NE(at, std::string::npos) << relay.seen;
    int c = Track(connect_to(atoi(relay.seen.c_str() + at + 5)));
    int s = Track(accept_one(l));
    KSSL_HDL client = Session(KSSL_ROLE_CLIENT, c), server = Session(KSSL_ROLE_SERVER, s);
    ct_level = 2;
    ASSERT_NO_FATAL_FAILURE(Handshake(client, server));
    const std::string up = Pattern(3000, 5), down = Pattern(2000, 6);
    ASSERT_NO_FATAL_FAILURE(BothWays(client, server, up, down));
    // The engine took the records in from reads of a byte.
    EXPECT_TRUE(Has(Trace(), "(in=1, max=")) << Tail();
    EXPECT_FALSE(Has(Trace(), "ERROR")) << Tail();
    EndSessions();
    KuvSSLDone();
  }
}

// ---- the peer's close --------------------------------------------------------------------------

TEST_F(Io, HalfARecordThenCloseGivesConnClosed) {
  StartAdapter("1.2");
  int c = -1, s = -1;
  Pair(&c, &s);
  KSSL_HDL client = Session(KSSL_ROLE_CLIENT, c), server = Session(KSSL_ROLE_SERVER, s);
  ASSERT_NO_FATAL_FAILURE(Handshake(client, server));
  for (const auto &half : {Bytes({23, 3, 3, 0, 64, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                  19, 20}),
                           Bytes({23, 3, 3})}) {
    SCOPED_TRACE(half.size());
    SendAll(c, half);
    if (half.size() == 3)
      shutdown(c, SHUT_WR);
    else
      WaitReadable(s);
    char buf[100];
    uint32_t io = 0, n = 0;
    unsigned char more = 0;
    ct_level = 2;
    ClearTrace();
    int rc = KuvSSLReadNB(server, buf, sizeof buf, 0, half.size() == 3 ? 2000 : 0, &more, &io, &n);
    if (half.size() == 3) {
      EXPECT_EQ(rc, KSSLERR_CONN_CLOSED) << Trace();
      // The 25 bytes of before and these 3 bytes make no record either.
      EXPECT_TRUE(Has(Trace(), "  Incomplete TLS record (28 of 69 bytes) on conn close!")) << Trace();
    } else {
      // Half a record waits for its rest.
      EXPECT_TRUE(rc == 0 || rc == KSSLERR_EWOULDBLOCK) << rc;
      EXPECT_EQ(io, static_cast<uint32_t>(KSSL_IO_NEED_READ));
      EXPECT_EQ(n, 0u);
    }
  }
}

TEST_F(Io, DataBeforeTheCloseComesFirst) {
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    StartAdapter(v);
    int c = -1, s = -1;
    Pair(&c, &s);
    KSSL_HDL client = Session(KSSL_ROLE_CLIENT, c), server = Session(KSSL_ROLE_SERVER, s);
    ASSERT_NO_FATAL_FAILURE(Handshake(client, server));
    uint32_t io = 0, n = 0;
    ASSERT_EQ(KuvSSLWriteNB(client, "last words", 10, 0, 0, &io, &n), 0);
    shutdown(c, SHUT_WR);
    WaitReadable(s);
    char buf[64];
    unsigned char more = 0;
    std::string got;
    int rc = 0;
    // TLS 1.3: tickets the server sent are none of the client's business here.
    for (int i = 0; i < 10 && got.empty(); ++i) {
      rc = KuvSSLReadNB(server, buf, sizeof buf, 0, 2000, &more, &io, &n);
      got.append(buf, n);
    }
    EXPECT_EQ(rc, 0) << Trace();
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(KuvSSLReadNB(server, buf, sizeof buf, 0, 2000, &more, &io, &n), KSSLERR_CONN_CLOSED) << Trace();
    EndSessions();
    KuvSSLDone();
  }
}

// ---- against openssl -------------------------------------------------------------------------

// openssl s_server on a free port in its plain mode: what the client sends
// shows on its output, lines on its input go to the client.
Peer *PlainServer(int *port, const std::vector<std::string> &extra) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = free_port();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(*port),
                                     "-cert", pse("server.pem"), "-key", pse("server.key"), "-CAfile", pse("ca.pem")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Peer *p = new Peer(argv);
    if (p->wait_for("ACCEPT"))
      return p;
    delete p;
  }
  ADD_FAILURE() << "openssl s_server did not start";
  return nullptr;
}

// Reads from h until want has arrived (or 20 seconds passed).
std::string ReadUntil(KSSL_HDL h, const std::string &want, int *lastRc) {
  std::string got;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  *lastRc = 0;
  while (std::chrono::steady_clock::now() < end && got.find(want) == std::string::npos) {
    uint32_t io = 0, n = 0;
    unsigned char more = 0;
    *lastRc = KuvSSLReadNB(h, buf, sizeof buf, 0, 200, &more, &io, &n);
    if (*lastRc != 0 && *lastRc != KSSLERR_EWOULDBLOCK)
      break;
    got.append(buf, n);
  }
  return got;
}

void WriteAll(KSSL_HDL h, const std::string &data) {
  size_t sent = 0;
  uint32_t io = 0, n = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && (sent < data.size() || (io & KSSL_IO_NEED_WRITE) != 0)) {
    int rc = KuvSSLWriteNB(h, data.data() + sent, static_cast<uint32_t>(data.size() - sent), 0, 200, &io, &n);
    ASSERT_TRUE(rc == 0 || rc == KSSLERR_EWOULDBLOCK) << rc;
    sent += n;
  }
  ASSERT_EQ(sent, data.size());
}

TEST_F(Io, ClientAgainstOpensslServerWithResumption) {
  StartAdapter();
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    KuvISSLFlushClientCache(0);
    const bool tls13 = v[2] == '3';
    int port = 0;
    std::unique_ptr<Peer> s(PlainServer(&port, {tls13 ? "-tls1_3" : "-tls1_2", "-naccept", "2"}));
    ASSERT_NE(s, nullptr);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ClearTrace();
      KSSL_HDL h = Session(KSSL_ROLE_CLIENT, Track(connect_to(port)));
      Side side{h};
      for (int i = 0; i < 1000 && (!side.started || Busy(side)); ++i) Step(side, 2000);
      ASSERT_EQ(side.rc, 0) << Tail();
      ASSERT_EQ(h->state, KSSL_STATE_ESTABLISHED) << Tail();
      EXPECT_EQ(h->resumed, round) << Tail();
      const std::string hello = "hello from the adapter " + std::to_string(round) + "\n";
      ASSERT_NO_FATAL_FAILURE(WriteAll(h, hello));
      ASSERT_TRUE(s->wait_for(hello.substr(0, hello.size() - 1))) << s->seen;
      // Two lines from the server; TLS 1.3 tickets come before the first.
      s->send("first line\n");
      int rc = 0;
      EXPECT_NE(ReadUntil(h, "first line\n", &rc).find("first line\n"), std::string::npos) << rc << Tail();
      s->send("second line\n");
      EXPECT_NE(ReadUntil(h, "second line\n", &rc).find("second line\n"), std::string::npos)
          << rc << Tail() << s->seen;
      ASSERT_NO_FATAL_FAILURE(WriteAll(h, "still talking\n"));
      EXPECT_TRUE(s->wait_for("still talking")) << s->seen;
      EXPECT_FALSE(Has(Trace(), "ERROR")) << Tail();
      EndSessions();
    }
  }
}

TEST_F(Io, ServerAgainstOpensslClientWithResumption) {
  StartAdapter();
  for (const char *v : kVersions) {
    SCOPED_TRACE(v);
    const bool tls13 = v[2] == '3';
    const std::string sess = dir_ + "/sess.pem";
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      int port = 0;
      int l = Track(listen_on(&port));
      std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                       tls13 ? "-tls1_3" : "-tls1_2", "-ign_eof"};
      argv.push_back(round == 0 ? "-sess_out" : "-sess_in");
      argv.push_back(sess);
      Peer client(argv);
      KSSL_HDL h = Session(KSSL_ROLE_SERVER, Track(accept_one(l)));
      Side side{h};
      for (int i = 0; i < 1000 && (!side.started || Busy(side)); ++i) Step(side, 2000);
      ASSERT_EQ(side.rc, 0) << Tail();
      EXPECT_EQ(h->resumed, round) << Tail();
      ASSERT_NO_FATAL_FAILURE(WriteAll(h, "from the adapter\n"));
      EXPECT_TRUE(client.wait_for("from the adapter")) << client.seen;
      client.send("from openssl\n");
      int rc = 0;
      EXPECT_NE(ReadUntil(h, "from openssl\n", &rc).find("from openssl\n"), std::string::npos) << rc << Tail();
      EndSessions();
      client.close_input();
      client.finish();
    }
  }
}

// ---- handshakes in the middle of the data ---------------------------------------------------

TEST_F(Io, PeerRenegotiatesOrUpdatesKeysInTheMiddleOfTheData) {
  StartAdapter();
  const struct Row {
    const char *name;
    KSSL_ROLE_T role; // the adapter's
    const char *version;
    const char *command;
  } rows[] = {{"client, TLS 1.2 renegotiation", KSSL_ROLE_CLIENT, "1.2", "RENEG\n"},
              {"client, TLS 1.2 renegotiation, data after a pause", KSSL_ROLE_CLIENT, "1.2", "RENEGWAIT\n"},
              {"client, TLS 1.3 key update", KSSL_ROLE_CLIENT, "1.3", "KEYUPDATE\n"},
              {"server, TLS 1.3 key update", KSSL_ROLE_SERVER, "1.3", "KEYUPDATE\n"}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ClearTrace();
    KSSL_HDL h = nullptr;
    int fd = -1;
    std::unique_ptr<Peer> peer;
    if (r.role == KSSL_ROLE_CLIENT) {
      peer.reset(new Peer({KSSL_REKEY_PEER, "server", "--cert", pse("server.pem"), "--key", pse("server.key"),
                           "--version", r.version}));
      ASSERT_TRUE(peer->wait_for("\n")) << peer->seen;
      const size_t at = peer->seen.find("PORT ");
      ASSERT_NE(at, std::string::npos) << peer->seen;
      fd = Track(connect_to(atoi(peer->seen.c_str() + at + 5)));
      h = Session(KSSL_ROLE_CLIENT, fd);
    } else {
      int port = 0;
      int l = Track(listen_on(&port));
      peer.reset(new Peer({KSSL_REKEY_PEER, "client", "--port", std::to_string(port), "--version", r.version}));
      fd = Track(accept_one(l));
      h = Session(KSSL_ROLE_SERVER, fd);
    }
    Side side{h};
    for (int i = 0; i < 1000 && (!side.started || Busy(side)); ++i) Step(side, 2000);
    ASSERT_EQ(side.rc, 0) << Tail();
    ASSERT_TRUE(peer->wait_for("HANDSHAKE OK")) << peer->seen;
    const uint8_t handshakes = h->handshake_count;
    int rc = 0;
    const std::string during = "written during the handshake\n";
    if (r.version[2] == '2') {
      ASSERT_NO_FATAL_FAILURE(WriteAll(h, r.command));
      uint32_t io = 0, n = 0;
      if (r.command[5] == 'W') {
        // The HelloRequest alone starts the handshake; the data that follows
        // meets a write driving it and waits for the next read.
        char buf[64];
        unsigned char more = 0;
        for (int i = 0; i < 2000 && velmssl_session(h)->hs_in_progress == 0; ++i) {
          ASSERT_EQ(KuvSSLReadNB(h, buf, sizeof buf, 0, 0, &more, &io, &n), KSSLERR_EWOULDBLOCK) << Tail();
          ASSERT_EQ(n, 0u);
          usleep(1000);
        }
        WaitReadable(fd);
        ASSERT_EQ(KuvSSLWriteNB(h, during.data(), static_cast<uint32_t>(during.size()), 0, 0, &io, &n), 0) << Tail();
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(io & KSSL_IO_HANDSHAKE, static_cast<uint32_t>(KSSL_IO_HANDSHAKE)) << std::hex << io;
        EXPECT_GT(h->pending_len, 0) << Tail();
      }
      // The data behind the HelloRequest is delivered while the new
      // handshake has only begun.
      EXPECT_NE(ReadUntil(h, "RENEG STARTED\n", &rc).find("RENEG STARTED\n"), std::string::npos) << rc << Tail();
      EXPECT_EQ(velmssl_session(h)->hs_in_progress, 1);
      // A write meanwhile drives the handshake and takes nothing until it is
      // complete.
      int waited = 0;
      n = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (n == 0 && std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(KuvSSLWriteNB(h, during.data(), static_cast<uint32_t>(during.size()), 0, 0, &io, &n), 0) << Tail();
        if (n == 0) {
          ++waited;
          EXPECT_TRUE(io == (KSSL_IO_HANDSHAKE | KSSL_IO_NEED_READ) || io == (KSSL_IO_HANDSHAKE | KSSL_IO_NEED_WRITE))
              << std::hex << io;
          WaitReadable(fd);
        }
      }
      EXPECT_GT(waited, 0);
      ASSERT_EQ(n, during.size()) << Tail();
      EXPECT_EQ(velmssl_session(h)->hs_in_progress, 0);
      EXPECT_EQ(h->handshake_count, handshakes + 1) << Tail();
      EXPECT_NE(ReadUntil(h, during, &rc).find(during), std::string::npos) << rc << Tail();
      ASSERT_NO_FATAL_FAILURE(WriteAll(h, "STATUS\n"));
      const std::string status = ReadUntil(h, "\n", &rc);
      EXPECT_EQ(status, "STATUS handshakes=2 keyupdates=0\n") << rc << Tail();
    } else {
      // The key update asks for the adapter's own, which the library sends
      // as soon as it has read the peer's.
      ASSERT_NO_FATAL_FAILURE(WriteAll(h, r.command));
      EXPECT_NE(ReadUntil(h, "KEYUPDATE SENT\n", &rc).find("KEYUPDATE SENT\n"), std::string::npos) << rc << Tail();
      ASSERT_NO_FATAL_FAILURE(WriteAll(h, "STATUS\n"));
      const std::string status = ReadUntil(h, "\n", &rc);
      EXPECT_EQ(status, "STATUS handshakes=1 keyupdates=1\n") << rc << Tail();
      EXPECT_EQ(h->handshake_count, handshakes);
    }
    // The data goes on with the new keys.
    const std::string more = Pattern(30000, 9);
    std::string line;
    for (char ch : more) line.push_back(static_cast<char>('a' + (static_cast<unsigned char>(ch) % 26)));
    line += "\n";
    ASSERT_NO_FATAL_FAILURE(WriteAll(h, line));
    EXPECT_NE(ReadUntil(h, line, &rc).find(line), std::string::npos) << rc << Tail();
    EXPECT_FALSE(Has(Trace(), "ERROR")) << Tail();
    ASSERT_NO_FATAL_FAILURE(WriteAll(h, "QUIT\n"));
    EXPECT_EQ(peer->finish(), 0) << peer->seen;
    EndSessions();
  }
}

// ---- the end of a session ---------------------------------------------------------------------

TEST_F(Io, CloseNotifyThatCannotBeWritten) {
  StartAdapter("1.2");
  for (bool noWait : {false, true}) {
    SCOPED_TRACE(noWait);
    int c = -1, s = -1;
    Pair(&c, &s);
    KSSL_HDL client = Session(KSSL_ROLE_CLIENT, c), server = Session(KSSL_ROLE_SERVER, s);
    ASSERT_NO_FATAL_FAILURE(Handshake(client, server));
    // The socket takes nothing more: its peer reads nothing.
    const std::string junk(65536, 'j');
    while (send(c, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    uint32_t io = 0;
    KSSL_HDL h = client;
    hdls_.erase(std::find(hdls_.begin(), hdls_.end(), client));
    if (!noWait) {
      EXPECT_EQ(KuvSSLSessionDoneNB(&h, 0, 0, &io), KSSLERR_UNSENT_CLNOTIFY) << Tail();
      EXPECT_EQ(h, nullptr);
      continue;
    }
    // The end can be repeated; given up, the close_notify counts as unsent output.
    EXPECT_EQ(KuvSSLSessionDoneNB(&h, KSSL_IO_NO_WAIT_CLOSE, 0, &io), KSSLERR_EWOULDBLOCK) << Tail();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KuvSSLSessionDoneNB(&h, KSSL_IO_NO_WAIT_CLOSE, 0, &io), KSSLERR_EWOULDBLOCK) << Tail();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KuvSSLSessionDoneNB(&h, 0, 0, &io), KSSLERR_UNSENT_DATA) << Tail();
    EXPECT_EQ(h, nullptr);
  }
}

} // namespace
