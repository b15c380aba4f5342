// Session I/O of the SSL adapter over the scripted operation table: binding
// to real sockets and the socket line, the blocking and non-blocking starts
// with their completion, data calls, a server certificate that does not fit
// its target, and the peer information of an established session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "tests/sec/kssl/kssltest.h"

namespace {

using kssltest::KsslTest;

// A connected pair of TCP (or Unix domain) sockets: the client's and the
// one the listener accepted.
struct Conn {
  // Both descriptors stay -1 until Connect fills them; the destructor closes only those that were
  // set, and path is non-empty only for a Unix domain pair, whose socket file it removes.
  int client = -1, server = -1;
  uint16_t clientPort = 0, serverPort = 0;
  std::string path;
  ~Conn() {
    for (int fd : {client, server})
      if (fd >= 0)
        close(fd);
    if (!path.empty())
      unlink(path.c_str());
  }
};

// Builds a loopback listener on port 0 (or on a fresh Unix path), reads back the bound address so
// the client connects to the port the kernel chose, accepts one connection and closes the
// listener. Returns false if any socket step fails, leaving whatever descriptors were made in c
// for its destructor. For TCP it also records both ports in host order: the server's from the
// listener address, the client's from its own socket.
bool Connect(int family, Conn *c) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else if (family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_un *>(&ss);
    a->sun_family = AF_UNIX;
    // mkdtemp makes a unique name, and removing the directory at once leaves a name that does not
    // exist, so bind can create the socket file there.
    char dir[] = "/tmp/ksslioXXXXXX";
    if (mkdtemp(dir) == nullptr)
      return false;
    rmdir(dir);
    c->path = dir;
    snprintf(a->sun_path, sizeof a->sun_path, "%s", dir);
    len = sizeof *a;
  }
  int l = socket(family, SOCK_STREAM, 0);
  // The zeroed port in ss asks the kernel to choose one; getsockname writes the chosen address
  // back into ss, and connect below uses it.
  if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
    if (l >= 0)
      close(l);
    return false;
  }
  c->client = socket(family, SOCK_STREAM, 0);
  bool ok = connect(c->client, reinterpret_cast<sockaddr *>(&ss), len) == 0;
  // accept runs only after a successful connect, so the connection is already pending in the
  // backlog of 1.
  c->server = ok ? accept(l, nullptr, nullptr) : -1;
  close(l);
  // A Unix domain pair has no ports, and ports are read only when the accept succeeded.
  if (family != AF_UNIX && c->server >= 0) {
    sockaddr_storage cs{};
    socklen_t clen = sizeof cs;
    getsockname(c->client, reinterpret_cast<sockaddr *>(&cs), &clen);
    c->serverPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                            : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    c->clientPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&cs)->sin_port
                                            : reinterpret_cast<sockaddr_in6 *>(&cs)->sin6_port);
  }
  return c->server >= 0;
}

// Any family other than AF_INET or AF_INET6 is mapped to the Unix domain value.
SI_SOCK Si(int fd, int family) {
  SI_SOCK s{};
  s.socketNo = fd;
  s.family = family == AF_INET ? SI_AF_INET : (family == AF_INET6 ? SI_AF_INET6 : SI_AF_UNIX);
  s.type = SI_SOCK_STREAM;
  return s;
}

// A null result from the adapter becomes the text "(null)", so tests can compare the outcome as a
// string.
std::string SocketLine(KSSL_HDL h) {
  char buf[512];
  const char *line = KuvISSLGetSocketInfo(h, buf, sizeof buf);
  return line != nullptr ? line : "(null)";
}

class KsslIo : public KsslTest {
 protected:
  // The mismatch allowance is an environment setting of the whole process, so it is cleared before
  // and after each test to keep one test's setting out of the next.
  void SetUp() override {
    KsslTest::SetUp();
    unsetenv("KUVSSL_ALLOW_SERVER_CERT_MISMATCH");
  }
  void TearDown() override {
    unsetenv("KUVSSL_ALLOW_SERVER_CERT_MISMATCH");
    KsslTest::TearDown();
  }

  // A client session bound to a socket of its own, with a target name.
  KSSL_HDL BoundClient(const char *target = "peer.example.com") {
    KSSL_HDL h = Session();
    // The connection lives in conns_ for the fixture's lifetime because the session holds its
    // socket number; unique_ptr keeps each Conn at a fixed address while the vector grows.
    conns_.push_back(std::make_unique<Conn>());
    // ADD_FAILURE rather than an assertion, because this helper returns a value.
    if (!Connect(AF_INET, conns_.back().get()))
      ADD_FAILURE() << "loopback connection";
    SI_SOCK s = Si(conns_.back()->client, AF_INET);
    EXPECT_EQ(KuvSSLSetSiSock(h, &s), 0);
    // A null target leaves the session without a target name, which the start checks refuse.
    if (target != nullptr) {
      EXPECT_EQ(KuvSSLSetTargetHostname(h, target), 0);
    }
    return h;
  }

  std::vector<std::unique_ptr<Conn>> conns_;
};

TEST_F(KsslIo, BindingRefusesMissingHandlesAndSocketsAndBindsBySide) {
  Start();
  KSSL_HDL h = Session();
  EXPECT_EQ(KuvSSLSetNiHdl(h, -1), KSSLERR_BAD_NI_HDL);
  EXPECT_EQ(KuvSSLSetSiSock(h, nullptr), KSSLERR_BAD_SI_SOCK);
  SI_SOCK none{};
  none.socketNo = -1;
  // A socket number of -1 is refused like a missing socket, and the session stays unbound.
  EXPECT_EQ(KuvSSLSetSiSock(h, &none), KSSLERR_BAD_SI_SOCK);
  EXPECT_EQ(h->si_sock, nullptr);
  EXPECT_EQ(SocketLine(h), "(null)");

  Conn c;
  ASSERT_TRUE(Connect(AF_INET, &c));
  SI_SOCK cs = Si(c.client, AF_INET), ss = Si(c.server, AF_INET);
  KSSL_HDL srv = Session(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT);
  ASSERT_EQ(KuvSSLSetSiSock(h, &cs), 0);
  ASSERT_EQ(KuvSSLSetSiSock(srv, &ss), 0);
  // The session keeps its own copy of the socket description, so the caller's SI_SOCK may go out
  // of scope.
  EXPECT_EQ(h->si_sock, &h->si_sock_copy);
  EXPECT_EQ(h->ni_hdl, -1);
  // Each side names itself first.
  EXPECT_EQ(SocketLine(h), "  SSL SI-sock: local=127.0.0.1:" + std::to_string(c.clientPort) +
                               "  peer=127.0.0.1:" + std::to_string(c.serverPort));
  EXPECT_EQ(SocketLine(srv), "  SSL SI-sock: local=127.0.0.1:" + std::to_string(c.serverPort) +
                                 "  peer=127.0.0.1:" + std::to_string(c.clientPort));
  // server_port is the server's port for both roles: the client's peer port and the server's local
  // port.
  EXPECT_EQ(h->server_port, c.serverPort);
  EXPECT_EQ(srv->server_port, c.serverPort);

  // The socket of a started session stays as it is.
  h->state = KSSL_STATE_HANDSHAKE;
  // The state was set by hand to stand for a started session without running a handshake.
  EXPECT_EQ(KuvSSLSetSiSock(h, &ss), KSSLERR_SESSION_ALREADY_STARTED);
  EXPECT_EQ(KuvSSLSetNiHdl(h, 3), KSSLERR_SESSION_ALREADY_STARTED);
  h->state = KSSL_STATE_CREATED;
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
  EXPECT_EQ(KuvSSLSessionDone(&srv), 0);
}

TEST_F(KsslIo, UnixDomainAndIpv6SocketsGiveTheirLines) {
  Start();
  Conn u;
  ASSERT_TRUE(Connect(AF_UNIX, &u));
  SI_SOCK us = Si(u.server, AF_UNIX);
  KSSL_HDL srv = Session(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT);
  ASSERT_EQ(KuvSSLSetSiSock(srv, &us), 0);
  // For a Unix domain socket the session records the socket's path, here the name Connect made.
  ASSERT_NE(srv->uds_path, nullptr);
  EXPECT_EQ(std::string(srv->uds_path), u.path);
  EXPECT_EQ(SocketLine(srv), "  SSL SI-sock: unix domain socket=\"" + u.path + "\"");
  EXPECT_EQ(KuvSSLSessionDone(&srv), 0);

  Conn v6;
  // Only the IPv6 half is skipped; the Unix domain checks above have already run.
  if (!Connect(AF_INET6, &v6))
    GTEST_SKIP() << "no IPv6 loopback";
  SI_SOCK s6 = Si(v6.client, AF_INET6);
  KSSL_HDL h = Session();
  ASSERT_EQ(KuvSSLSetSiSock(h, &s6), 0);
  EXPECT_EQ(h->uds_path, nullptr);
  // The line writes the loopback address ::1 as ::0.0.0.1.
  EXPECT_EQ(SocketLine(h), "  SSL SI-sock: local=::0.0.0.1:" + std::to_string(v6.clientPort) +
                               "  peer=::0.0.0.1:" + std::to_string(v6.serverPort));
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
}

TEST_F(KsslIo, BindingToARealNiHandleAndItsGlue) {
  Start();
  // NI is initialised before any of its handles are made; NiExit at the end pairs with this.
  ASSERT_EQ(NiInit(), 0);
  uint16_t port = 0;
  NI_HDL lis = -1, con = -1, acc = -1;
  // port starts at 0 and receives the port the listening handle was given.
  ASSERT_EQ(NiServerHandleForPort(&port, &lis), 0);
  NI_NODEADDR a{};
  ASSERT_EQ(NiStrToAddr(&a, "127.0.0.1"), 0);
  ASSERT_EQ(NiRawHandleForAddr(&a, port, 5000, &con), 0);
  ASSERT_EQ(NiAcceptEx(lis, 5000, &acc, nullptr, nullptr), 0);
  KSSL_HDL h = Session();
  ASSERT_EQ(KuvSSLSetNiHdl(h, con), 0);
  EXPECT_EQ(h->ni_hdl, con);
  EXPECT_EQ(h->si_sock, nullptr);
  const std::string line = SocketLine(h);
  // rfind at position 0 checks that the line begins with the handle prefix.
  EXPECT_EQ(line.rfind("  SSL NI-hdl " + std::to_string(con) + ": ", 0), 0u) << line;
  // NI takes a local connection over its Unix domain socket: the line names its path.
  if (h->uds_path == nullptr) {
    // Over TCP the peer is the listener's port.
    EXPECT_EQ(h->server_port, port);
    EXPECT_TRUE(Has(line, "  peer=127.0.0.1:" + std::to_string(port))) << line;
  } else {
    EXPECT_TRUE(Has(line, "unix domain socket=\"" + std::string(h->uds_path) + "\"")) << line;
    // Over the Unix path, the path itself carries the port number.
    EXPECT_TRUE(Has(h->uds_path, std::to_string(port))) << h->uds_path;
  }
  SI_SOCK s{};
  // These glue calls take the raw handle number and work without any session.
  EXPECT_EQ(KuvISSLGetSiSockFromNiHdl(con, &s), 0);
  EXPECT_GE(s.socketNo, 0);
  EXPECT_EQ(KuvISSLNiSetBlockmode(con, 0), 0);
  EXPECT_EQ(KuvISSLNiSetBlockmode(con, 1), 0);
  EXPECT_EQ(KuvISSLNiHdlGetStatus(con), 0);
  // A closed handle is no handle.
  EXPECT_EQ(NiCloseHandle(con), 0);
  KSSL_HDL h2 = Session();
  // Binding to the closed handle fails and leaves ni_hdl at -1.
  EXPECT_EQ(KuvSSLSetNiHdl(h2, con), KSSLERR_BAD_NI_HDL);
  EXPECT_EQ(h2->ni_hdl, -1);
  EXPECT_EQ(KuvISSLGetSiSockFromNiHdl(con, &s), KSSLERR_BAD_NI_HDL);
  EXPECT_EQ(KuvISSLNiSetBlockmode(con, 0), KSSLERR_BAD_NI_HDL);
  // h is unbound from the closed handle before it is finished.
  h->ni_hdl = -1;
  for (KSSL_HDL *p : {&h, &h2})
    EXPECT_EQ(KuvSSLSessionDone(p), 0);
  NiCloseHandle(acc);
  NiCloseHandle(lis);
  NiExit();
}

TEST_F(KsslIo, SocketLineWritesEveryAddressForm) {
  Start();
  KSSL_HDL h = Session();
  // A handle number set by hand with no NI handle behind it, so the line is built from client_addr
  // and client_port, which the loop writes directly.
  h->ni_hdl = 7;
  struct Row {
    unsigned char addr[16];
    const char *text;
  } rows[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3}, "[::1:2:3]"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "[fe80:0:0:0:0:0:0:1]"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::0.0.0.1"},
  };
  // Each row pairs 16 address bytes with the text the line must show for them; only the part up to
  // "peer=" is compared.
  for (const Row &r : rows) {
    memcpy(h->client_addr, r.addr, 16);
    h->client_port = 3300;
    const std::string want = std::string("  SSL NI-hdl 7: local=") + r.text + ":3300  peer=";
    EXPECT_EQ(SocketLine(h).substr(0, want.size()), want);
  }
  // Unbound again before the session is finished, since 7 was never a real handle.
  h->ni_hdl = -1;
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
}

TEST_F(KsslIo, StartChecksComeBeforeAnyStep) {
  Start();
  KSSL_HDL unbound = Session();
  // A null io place is refused before the binding is checked; with io given, the unbound session
  // fails on the binding and io is still cleared to 0.
  uint32_t io = 99;
  EXPECT_EQ(KuvSSLSessionStartNB(unbound, 0, 0, nullptr), KSSLERR_FUNC_ARGS);
  EXPECT_EQ(KuvSSLSessionStartNB(unbound, 0, 0, &io), KSSLERR_NEED_NI_HDL);
  EXPECT_EQ(io, 0u);
  KSSL_HDL noTarget = BoundClient(nullptr);
  // Both start calls check the target name, and a refused start leaves the state at created.
  EXPECT_EQ(KuvSSLSessionStartNB(noTarget, 0, 0, &io), KSSLERR_MISSING_TARGET_HOSTNAME);
  EXPECT_EQ(KuvSSLSessionStart(noTarget), KSSLERR_MISSING_TARGET_HOSTNAME);
  EXPECT_EQ(noTarget->state, KSSL_STATE_CREATED);
  // Once the target is set, the no-credential state is the next check to fail.
  noTarget->state = KSSL_STATE_NO_CRED;
  ASSERT_EQ(KuvSSLSetTargetHostname(noTarget, "peer.example.com"), 0);
  EXPECT_EQ(KuvSSLSessionStartNB(noTarget, 0, 0, &io), KSSLERR_MISSING_SESSION_CRED);
  // None of the refused starts reached the operation table.
  EXPECT_EQ(scripted::Count("SessionStartNB") + scripted::Count("SessionStart"), 0);
  EXPECT_EQ(KuvSSLSessionStartNB(nullptr, 0, 0, &io), KSSLERR_BAD_KSSL_HDL);
  for (KSSL_HDL *p : {&unbound, &noTarget})
    EXPECT_EQ(KuvSSLSessionDone(p), 0);
}

TEST_F(KsslIo, NonBlockingHandshakeGoesOnThroughAReadOfNothing) {
  Start();
  KSSL_HDL h = BoundClient();
  auto &steps = scripted::script().steps;
  // Three scripted results: the first step would block, wanting a read during the handshake, and
  // the next two succeed.
  steps = {{KSSLERR_EWOULDBLOCK, KSSL_IO_HANDSHAKE | KSSL_IO_NEED_READ, 0}, {0, 0, 0}, {0, 0, 0}};
  uint32_t io = 0;
  ASSERT_EQ(KuvSSLSessionStartNB(h, 0, 5000, &io), KSSLERR_EWOULDBLOCK);
  EXPECT_EQ(io, static_cast<uint32_t>(KSSL_IO_HANDSHAKE | KSSL_IO_NEED_READ));
  EXPECT_EQ(h->state, KSSL_STATE_HANDSHAKE);
  EXPECT_EQ(h->blockmode, KSSL_BLOCKMODE_NB);
  int pend = 7;
  // There is no context while handshaking, yet the pending count is still cleared.
  EXPECT_EQ(KuvSSLReadPending(h, &pend), KSSLERR_NO_CONTEXT_YET);
  EXPECT_EQ(pend, 0);
  // A handshaking session already counts as started.
  EXPECT_EQ(KuvSSLSessionStartNB(h, 0, 0, &io), KSSLERR_SESSION_ALREADY_STARTED);

  unsigned char more = 1;
  uint32_t got = 5;
  // A read of nothing with a null buffer is enough to drive the handshake to completion;
  // completion runs the target-name match and the peer-information fetch once each.
  ASSERT_EQ(KuvSSLReadNB(h, nullptr, 0, 0, 5000, &more, &io, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(h->state, KSSL_STATE_ESTABLISHED);
  // The handshake step, then the read of length 0 in the same call.
  EXPECT_EQ(scripted::Count("ReadNB"), 2);
  EXPECT_EQ(scripted::Count("MatchTargetName"), 1);
  EXPECT_EQ(scripted::Count("GetPeerInfo"), 1);

  char buf[16];
  ASSERT_EQ(KuvSSLReadNB(h, buf, sizeof buf, 0, 0, &more, &io, &got), 0);
  EXPECT_EQ(got, sizeof buf);
  int n = 0;
  // A session started non-blocking refuses the blocking data calls.
  EXPECT_EQ(KuvSSLRead(h, buf, sizeof buf, -1, &n), KSSLERR_BLOCKMODE_MISMATCH);
  EXPECT_EQ(KuvSSLWrite(h, buf, 4, -1, &n), KSSLERR_BLOCKMODE_MISMATCH);
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
}

TEST_F(KsslIo, BlockingSessionsRefuseTheNonBlockingCallsAndBadArguments) {
  Start();
  KSSL_HDL h = BoundClient();
  ASSERT_EQ(KuvSSLSessionStart(h), 0);
  EXPECT_EQ(h->state, KSSL_STATE_ESTABLISHED);
  EXPECT_EQ(scripted::Count("SessionStart"), 1);
  char buf[8];
  unsigned char more = 0;
  uint32_t io = 0, got = 0;
  // After a blocking start the non-blocking data calls are refused.
  EXPECT_EQ(KuvSSLReadNB(h, buf, sizeof buf, 0, 0, &more, &io, &got), KSSLERR_BLOCKMODE_MISMATCH);
  EXPECT_EQ(KuvSSLWriteNB(h, buf, 1, 0, 0, &io, &got), KSSLERR_BLOCKMODE_MISMATCH);
  int n = 99;
  // A timeout of -2 is refused while -1 is accepted, and the count place is cleared even on
  // refusal.
  EXPECT_EQ(KuvSSLRead(h, buf, sizeof buf, -2, &n), KSSLERR_FUNC_ARGS);
  EXPECT_EQ(n, 0);
  // A null buffer, a zero length and a negative length are each refused in both directions, and
  // each clears n.
  struct {
    void *buf;
    int len;
  } bad[] = {{nullptr, 8}, {buf, 0}, {buf, -1}};
  for (auto &b : bad) {
    n = 99;
    EXPECT_EQ(KuvSSLRead(h, b.buf, b.len, -1, &n), KSSLERR_FUNC_ARGS);
    EXPECT_EQ(KuvSSLWrite(h, b.buf, b.len, -1, &n), KSSLERR_FUNC_ARGS);
    EXPECT_EQ(n, 0);
  }
  // The scripted read returns 3 bytes although 8 were offered.
  scripted::script().steps = {{0, 0, 3}};
  ASSERT_EQ(KuvSSLRead(h, buf, sizeof buf, 100, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(h->timeout, -1); // the blocking calls wait without limit
  EXPECT_EQ(KuvSSLWrite(h, buf, 8, -1, &n), 0);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(scripted::Count("Read") + scripted::Count("Write"), 2);

  // A session of the non-blocking kind of blocking calls uses those operations.
  KSSL_HDL nb = BoundClient();
  ASSERT_EQ(KuvSSLSetSessionParam(nb, KSSL_SPARAM_BLOCKING_TYPE, KSSL_BLOCKMODE_BY_NB, nullptr), 0);
  ASSERT_EQ(KuvSSLSessionStart(nb), 0);
  EXPECT_EQ(KuvSSLRead(nb, buf, sizeof buf, -1, &n), 0);
  EXPECT_EQ(scripted::Count("SessionStartNB"), 1);
  EXPECT_EQ(scripted::Count("ReadNB"), 1);
  for (KSSL_HDL *p : {&h, &nb})
    EXPECT_EQ(KuvSSLSessionDone(p), 0);
}

TEST_F(KsslIo, DataCallsFollowTheSessionState) {
  Start();
  KSSL_HDL h = BoundClient();
  char buf[8];
  int n = 0;
  // Data before any start is refused as not started; the no-credential state has its own code.
  EXPECT_EQ(KuvSSLRead(h, buf, sizeof buf, -1, &n), KSSLERR_SESSION_NOT_STARTED);
  h->state = KSSL_STATE_NO_CRED;
  EXPECT_EQ(KuvSSLRead(h, buf, sizeof buf, -1, &n), KSSLERR_MISSING_SESSION_CRED);
  h->state = KSSL_STATE_CREATED;
  // A failed handshake leaves a session that refuses data.
  scripted::script().steps = {{KSSLERR_SSL_CONNECT, 0, 0}};
  uint32_t io = 0, got = 0;
  unsigned char more = 0;
  // The scripted connect failure moves the session to the failed state.
  EXPECT_EQ(KuvSSLSessionStartNB(h, 0, 0, &io), KSSLERR_SSL_CONNECT);
  EXPECT_EQ(h->state, KSSL_STATE_FAILED);
  EXPECT_EQ(KuvSSLReadNB(h, buf, sizeof buf, 0, 0, &more, &io, &got), KSSLERR_NO_CONTEXT_YET);
  EXPECT_EQ(KuvSSLWriteNB(h, buf, 2, 0, 0, &io, &got), KSSLERR_NO_CONTEXT_YET);
  int pend = 3;
  unsigned char m = 1;
  // The pending query still succeeds on a failed session, reporting nothing pending and no more
  // data.
  EXPECT_EQ(KuvSSLReadPendingNB(h, &pend, &m, &io), 0);
  EXPECT_EQ(pend, 0);
  EXPECT_EQ(m, 0);
  const char *name = nullptr;
  int code = 0;
  // Only the code and name places are asked for; the other places are given as null.
  ASSERT_EQ(KuvSSLSessionLastError(h, &code, &name, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(code, 0); // the last call (the pending query) succeeded
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
}

TEST_F(KsslIo, NonBlockingCloseKeepsTheHandleWhileItWaits) {
  Start();
  KSSL_HDL h = BoundClient();
  uint32_t io = 9;
  // A null handle place is refused, and io is cleared.
  EXPECT_EQ(KuvSSLSessionDoneNB(nullptr, 0, 0, &io), KSSLERR_FUNC_ARGS);
  EXPECT_EQ(io, 0u);
  // The script makes the first close would-block once.
  scripted::script().sessionDoneBlocks = 1;
  EXPECT_EQ(KuvSSLSessionDoneNB(&h, 0, 0, &io), KSSLERR_EWOULDBLOCK);
  // While the close waits, the caller's handle stays set so the call can be repeated with it; the
  // completed close clears it to null and leaves no live session in the operation table.
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(KuvSSLSessionDoneNB(&h, 0, 0, &io), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(scripted::calls().liveSessions, 0);
}

// The completion of a start whose server certificate does not fit the
// target: fatal by default, a warning when the process allows it.
TEST_F(KsslIo, CertificateMismatchIsFatalUnlessAllowed) {
  // allow sets the environment allowance, blocking picks KuvSSLSessionStart over
  // KuvSSLSessionStartNB, and state and dataRc are the expected outcome.
  struct Row {
    bool allow;
    bool blocking;
    int state;
    int dataRc;
  } rows[] = {
      {false, false, KSSL_STATE_FAILED, KSSLERR_NO_CONTEXT_YET},
      {false, true, KSSL_STATE_FAILED, KSSLERR_NO_CONTEXT_YET},
      {true, false, KSSL_STATE_ESTABLISHED, 0},
      {true, true, KSSL_STATE_ESTABLISHED, 0},
  };
  // Each row starts the library afresh with a reinstalled script and a cleared trace at level 1,
  // and ends with KuvSSLDone, so no row sees another row's trace or session.
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.allow ? "allowed" : "default") + (r.blocking ? ", blocking" : ", non-blocking"));
    if (r.allow)
      setenv("KUVSSL_ALLOW_SERVER_CERT_MISMATCH", "1", 1);
    else
      unsetenv("KUVSSL_ALLOW_SERVER_CERT_MISMATCH");
    ClearTrace();
    ct_level = 1;
    scripted::Install();
    Start();
    // The scripted name match reports a mismatch between the target other.example.com and the
    // subject CN=peer.example.com.
    scripted::script().targetMatchRc = KSSLERR_SERVER_CERT_MISMATCH;
    KSSL_HDL h = BoundClient("other.example.com");
    uint32_t io = 0;
    // Both kinds of start return the mismatch code; only the state and the data calls show whether
    // the session goes on.
    int rc = r.blocking ? KuvSSLSessionStart(h) : KuvSSLSessionStartNB(h, 0, 0, &io);
    EXPECT_EQ(rc, KSSLERR_SERVER_CERT_MISMATCH);
    EXPECT_EQ(h->state, r.state);
    char buf[8];
    int n = 0;
    uint32_t got = 0;
    unsigned char more = 0;
    if (r.blocking) {
      EXPECT_EQ(KuvSSLRead(h, buf, sizeof buf, -1, &n), r.dataRc);
      EXPECT_EQ(KuvSSLWrite(h, buf, 2, -1, &n), r.dataRc);
    } else {
      EXPECT_EQ(KuvSSLReadNB(h, buf, sizeof buf, 0, 0, &more, &io, &got), r.dataRc);
      EXPECT_EQ(KuvSSLWriteNB(h, buf, 2, 0, 0, &io, &got), r.dataRc);
    }
    // The warning, and the line with target and subject, appear only when the mismatch is allowed.
    std::string t = Trace();
    EXPECT_EQ(Has(t, "WARNING: KUVSSL_ALLOW_SERVER_CERT_MISMATCH=1"), r.allow);
    EXPECT_EQ(Has(t, "goes on after a server certificate mismatch: target=\"other.example.com\", "
                     "subject=\"CN=peer.example.com\""),
              r.allow);
    EXPECT_EQ(KuvSSLSessionDone(&h), 0);
    ct_level = 0;
    KuvSSLDone();
  }
}

TEST_F(KsslIo, CompletionFailsServerVerificationWithoutPeerData) {
  Start();
  // peerRc and subject script the peer information, noMatch turns target matching off, rc is the
  // expected start result and matches the number of name-match calls. A failed peer fetch gives
  // no-server-cert and an empty subject gives bad-DN, both before any match; with matching off the
  // start succeeds without a match call.
  struct Row {
    int peerRc;
    const char *subject;
    int noMatch;
    int rc;
    int matches;
  } rows[] = {
      {KSSLERR_PEER_INFO_FAILED, "CN=x", 0, KSSLERR_NO_SERVER_CERT, 0},
      {0, "", 0, KSSLERR_BAD_X500DN_IN_CERT, 0},
      {0, "CN=x", 1, 0, 0},
      {0, "CN=x", 0, 0, 1},
  };
  for (const Row &r : rows) {
    // The operation log is cleared per row, so the counts cover only this row.
    scripted::calls().ops.clear();
    scripted::script().peerInfoRc = r.peerRc;
    scripted::script().peerSubject = r.subject;
    KSSL_HDL h = BoundClient();
    if (r.noMatch) {
      ASSERT_EQ(KuvSSLTargetMatchParam(h, "none"), 0);
    }
    EXPECT_EQ(KuvSSLSessionStart(h), r.rc) << r.subject;
    EXPECT_EQ(scripted::Count("MatchTargetName"), r.matches);
    EXPECT_EQ(KuvSSLSessionDone(&h), 0);
  }
}

class KsslPeer : public KsslIo {
 protected:
  // An established client whose server sent a chain of three ending with its root.
  KSSL_HDL Established() {
    // The last chain entry is the root, which a caller may ask to leave out.
    scripted::script().peerChain = {"leaf", "intermediate", "root"};
    scripted::script().peerChainHasRoot = true;
    KSSL_HDL h = BoundClient();
    EXPECT_EQ(KuvSSLSessionStart(h), 0);
    return h;
  }
};

TEST_F(KsslPeer, ChainIsFetchedOnceAndItsRootLeftOutOnRequest) {
  Start();
  KSSL_HDL h = Established();
  const KSSL_CHAIN_ENTRY *chain = nullptr;
  int count = 0, idLen = 0, keySize = 0;
  const unsigned char *id = nullptr;
  // A non-zero second argument leaves out the root, so 3 entries become 2.
  ASSERT_EQ(KuvSSLGetPeerInfo2(h, 1, &chain, &count, &id, &idLen, &keySize), 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(KuvSSLGetPeerInfo2(h, 0, &chain, &count, &id, &idLen, &keySize), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(chain[1].data), static_cast<size_t>(chain[1].len)),
            "intermediate");
  EXPECT_EQ(idLen, 2);
  EXPECT_EQ(keySize, 128);
  // Two queries fetch the chain only once; the single GetPeerInfo is the one made at completion.
  EXPECT_EQ(scripted::Count("GetPeerInfo2"), 1);
  EXPECT_EQ(scripted::Count("GetPeerInfo"), 1);
  // Places that belong together.
  EXPECT_EQ(KuvSSLGetPeerInfo2(h, 0, &chain, nullptr, nullptr, nullptr, nullptr), KSSLERR_FUNC_ARGS);
  EXPECT_EQ(KuvSSLGetPeerInfo2(h, 0, nullptr, nullptr, &id, nullptr, nullptr), KSSLERR_FUNC_ARGS);

  const unsigned char *cert = nullptr;
  int certLen = 0;
  const char *subject = nullptr, *issuer = nullptr, *suite = nullptr;
  // The certificate returned is the first chain entry, the leaf.
  ASSERT_EQ(KuvSSLGetPeerInfo(h, &cert, &certLen, &subject, &issuer, &suite), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(cert), static_cast<size_t>(certLen)), "leaf");
  EXPECT_STREQ(subject, "CN=peer.example.com");
  EXPECT_STREQ(issuer, "CN=CA");
  EXPECT_STREQ(suite, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
}

TEST_F(KsslPeer, InformationWaitsForAnEstablishedSession) {
  const unsigned char *cert = reinterpret_cast<const unsigned char *>("x");
  int certLen = 5;
  // A lone certificate place is refused even before start-up.
  EXPECT_EQ(KuvSSLGetPeerInfo(nullptr, &cert, nullptr, nullptr, nullptr, nullptr), KSSLERR_FUNC_ARGS);
  // The refused call still clears the certificate place.
  EXPECT_EQ(cert, nullptr);
  Start();
  KSSL_HDL h = BoundClient();
  // Created gives not-started and handshaking gives no-context; in both cases every output place
  // that was given is cleared.
  for (int state : {KSSL_STATE_CREATED, KSSL_STATE_HANDSHAKE}) {
    h->state = state;
    const int want = state == KSSL_STATE_CREATED ? KSSLERR_SESSION_NOT_STARTED : KSSLERR_NO_CONTEXT_YET;
    const char *subject = "x", *issuer = "x", *suite = "x", *pv = "x", *alpn = "x", *sni = "x", *peer = "x";
    cert = reinterpret_cast<const unsigned char *>("x");
    certLen = 5;
    EXPECT_EQ(KuvSSLGetPeerInfo(h, &cert, &certLen, &subject, &issuer, &suite), want);
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(certLen, 0);
    for (const char *t : {subject, issuer, suite})
      EXPECT_EQ(t, nullptr);
    const KSSL_CHAIN_ENTRY *chain = h->server_cert_chain;
    int count = 4, keySize = 4, id = 4;
    EXPECT_EQ(KuvSSLGetPeerInfo2(h, 0, &chain, &count, nullptr, nullptr, &keySize), want);
    EXPECT_EQ(chain, nullptr);
    EXPECT_EQ(count + keySize, 0);
    suite = "x";
    EXPECT_EQ(KuvSSLGetPeerInfo3(h, &pv, &suite, &id, &peer, &alpn, &sni), want);
    for (const char *t : {pv, suite, peer, alpn, sni})
      EXPECT_EQ(t, nullptr);
    EXPECT_EQ(id, 0);
  }
  // None of the refused queries fetched peer information.
  EXPECT_EQ(scripted::Count("GetPeerInfo"), 0);
  h->state = KSSL_STATE_CREATED;
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
}

TEST_F(KsslPeer, ThirdQueryGivesVersionSuiteAndNegotiatedExtensions) {
  // Version numbers map to names, and an unknown one gives "v?.?".
  EXPECT_STREQ(KuvISSLProtoVersString(0x0303), "TLSv1.2");
  EXPECT_STREQ(KuvISSLProtoVersString(0x0304), "TLSv1.3");
  EXPECT_STREQ(KuvISSLProtoVersString(0x0200), "v?.?");
  Start();
  KSSL_HDL h = Established();
  const char *pv = nullptr, *suite = nullptr, *peer = nullptr, *alpn = "x", *sni = "x";
  int id = 0;
  // At level 2 the query writes its results to the trace.
  ct_level = 2;
  ASSERT_EQ(KuvSSLGetPeerInfo3(h, &pv, &suite, &id, &peer, &alpn, &sni), 0);
  EXPECT_STREQ(pv, "TLSv1.3");
  EXPECT_STREQ(suite, "TLS_AES_128_GCM_SHA256");
  // The suite id 0x1301 appears in the trace as its two bytes {0x13,0x01}.
  EXPECT_EQ(id, 0x1301);
  EXPECT_STREQ(peer, "CN=peer.example.com");
  // No ALPN was negotiated, so alpn is cleared to null while the trace shows it as empty.
  EXPECT_EQ(alpn, nullptr);
  EXPECT_TRUE(Has(Trace(), "pv=TLSv1.3:cs=TLS_AES_128_GCM_SHA256:cs_id={0x13,0x01}:alpn=:sni=:peer=<CN=peer.example.com>"))
      << Trace();
  scripted::script().alpnResult = "h2";
  // Places the caller does not want may be null; only alpn is fetched here.
  ASSERT_EQ(KuvSSLGetPeerInfo3(h, nullptr, nullptr, nullptr, nullptr, &alpn, nullptr), 0);
  EXPECT_STREQ(alpn, "h2");
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
}

} // namespace
