// Real sockets on the loopback: IPv4, IPv6 where the machine has it, and
// Unix domain; create, bind, listen, connect, accept, read, write, wait and
// close, with the failures a real peer produces.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/base/si/si_fixture.h"

namespace {

using sitest::port_of;

// A private folder for Unix domain socket files.
struct TempDir {
  // Empty when mkdtemp fails, and the destructor then removes nothing.
  std::string path;
  TempDir() {
    // mkdtemp replaces the trailing X characters in t in place and returns t, or null on failure.
    char t[] = "/tmp/si_test_XXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    // The path is quoted for the shell. mkdtemp builds it from the fixed prefix.
    std::string cmd = "rm -rf '" + path + "'";
    if (!path.empty() && system(cmd.c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << path;
  }
};

// True only if an IPv6 stream socket can be created and bound to the loopback. The zeroed port
// lets the system pick one, so no fixed port can clash.
bool have_ipv6() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  struct sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, (struct sockaddr *)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

// One listening socket, one client connected to it and the accepted side.
class SiLoopback : public sitest::SiTest, public ::testing::WithParamInterface<int> {
protected:
  // Declared before the sockets; Unix domain files for the listener are made inside it.
  TempDir dir;
  // A socketNo of -1 marks a record never opened or already closed, and TearDown skips it.
  SI_SOCK listener{-1, 0, 0, 0}, client{-1, 0, 0, 0}, server{-1, 0, 0, 0};
  // Large enough for a Unix domain path as well as a 16-byte IPv6 address.
  unsigned char addr[SI_UDS_PATH_LEN] = {};
  uint32_t addrLen = 0;
  uint16_t port = 0;

  // Builds one connected pair per family: listen, connect, then accept. Connect is blocking and
  // finishes before accept runs because the listen backlog holds the connection.
  void SetUp() override {
    SiTest::SetUp();
    ASSERT_EQ(SiInit(nullptr), SI_OK);
    int family = GetParam();
    if (family == AF_INET6 && !have_ipv6())
      GTEST_SKIP() << "no IPv6 on this machine";
    ASSERT_EQ(SiSocket(family, SOCK_STREAM, 0, &listener), SI_OK);
    EXPECT_EQ(listener.family, family);
    EXPECT_EQ(listener.type, SOCK_STREAM);
    EXPECT_EQ(listener.lastError, 0);
    // The address length chooses how the layer reads addr: 4 for IPv4, 16 for IPv6, and
    // SI_UDS_PATH_LEN for a Unix domain path.
    if (family == AF_INET) {
      memcpy(addr, SI_INADDR_LOOPBACK, 4);
      addrLen = 4;
    } else if (family == AF_INET6) {
      memcpy(addr, SI_IN6ADDR_LOOPBACK, 16);
      addrLen = 16;
    } else {
      snprintf((char *)addr, sizeof addr, "%s/listen", dir.path.c_str());
      // UnixDomainAddressRules shows that any other length is refused for a Unix domain socket.
      addrLen = SI_UDS_PATH_LEN;
    }
    // port is still 0 here. The system picks the port, and the next lines read it back through
    // getsockname.
    ASSERT_EQ(SiBind(&listener, addr, addrLen, &port), SI_OK) << listener.lastError;
    ASSERT_EQ(SiListen(&listener, 5), SI_OK);
    if (family != AF_UNIX) {
      port = port_of(&listener);
      ASSERT_NE(port, 0);
    }
    ASSERT_EQ(SiSocket(family, SOCK_STREAM, 0, &client), SI_OK);
    ASSERT_EQ(SiConnect(&client, addr, addrLen, &port), SI_OK) << client.lastError;
    unsigned char peer[SI_UDS_PATH_LEN];
    uint16_t peerPort = 0;
    // The buffer is sized for a path, so one SiAccept call serves all three families.
    ASSERT_EQ(SiAccept(&listener, peer, sizeof peer, &peerPort, &server), SI_OK);
    EXPECT_EQ(server.family, family);
    EXPECT_EQ(server.type, SOCK_STREAM);
    EXPECT_EQ(server.lastError, 0);
    if (family != AF_UNIX) {
      // The peer seen by the listener is the client: the loopback address with the client's own
      // local port.
      EXPECT_EQ(memcmp(peer, addr, addrLen), 0);
      EXPECT_EQ(peerPort, port_of(&client));
    } else {
      EXPECT_STREQ((char *)peer, ""); // the client has no name
    }
  }

  // Closes accepted side, client and listener. A test that closed one itself sets socketNo to -1
  // first, so nothing is closed twice.
  void TearDown() override {
    for (SI_SOCK *s : {&server, &client, &listener}) {
      if (s->socketNo >= 0) {
        EXPECT_EQ(SiClose(s), SI_OK);
      }
    }
    SiTest::TearDown();
  }
};

TEST_P(SiLoopback, ReadWriteWaitAndClose) {
  // Nothing to read yet: peek times out, a write is possible.
  EXPECT_EQ(SiPeek(&server, SI_PEEK_RD, 0), SI_ETIMEOUT);
  EXPECT_EQ(SiPeek(&server, SI_PEEK_WR, 0), SI_OK);

  uint32_t n = 0;
  ASSERT_EQ(SiSend(&client, "hello", 5, 0, &n), SI_OK);
  EXPECT_EQ(n, 5u);
  // Waits up to 5000 ms for the data rather than relying on timing.
  EXPECT_EQ(SiPeek(&server, SI_PEEK_RD | SI_PEEK_WR, 5000), SI_OK);
  SI_POLL_FD e = {server.socketNo, SI_POLLIN, 0};
  uint32_t ready = 0;
  ASSERT_EQ(SiPoll(&e, 1, 5000, &ready, nullptr), SI_OK);
  EXPECT_EQ(ready, 1u);
  EXPECT_TRUE(e.revents & SI_POLLIN);
  int pending = 0;
  ASSERT_EQ(SiGetPendDataLen(&server, &pending), SI_OK);
  EXPECT_EQ(pending, 5);

  char buf[16] = {};
  // A peek of 2 bytes leaves them queued, so the next full read still returns all five.
  ASSERT_EQ(SiRecv(&server, buf, 2, SI_MSG_PEEK, &n), SI_OK);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(SiRecv(&server, buf, sizeof buf, 0, &n), SI_OK);
  EXPECT_EQ(std::string(buf, n), "hello");

  // Vectors both ways.
  char a[] = "ab", b[] = "cde";
  SI_IOVEC out[2] = {{a, 2}, {b, 3}};
  ASSERT_EQ(SiSendV(&server, out, 2, &n), SI_OK);
  EXPECT_EQ(n, 5u);
  char x[3] = {}, y[8] = {};
  // The reader splits differently from the writer: 3 bytes fill x and the remaining 2 land in y.
  SI_IOVEC in[2] = {{x, 3}, {y, sizeof y}};
  ASSERT_EQ(SiPeek(&client, SI_PEEK_RD, 5000), SI_OK);
  ASSERT_EQ(SiRecvV(&client, in, 2, &n), SI_OK);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(x, 3) + std::string(y, 2), "abcde");

  // Non-blocking read with nothing there: SI_ETIMEOUT.
  unsigned char mode = 9;
  ASSERT_EQ(SiGetBlockMode(&server, &mode), SI_OK);
  EXPECT_EQ(mode, 1);
  ASSERT_EQ(SiSetBlockMode(&server, 0), SI_OK);
  ASSERT_EQ(SiGetBlockMode(&server, &mode), SI_OK);
  EXPECT_EQ(mode, 0);
  // With no data and blocking off, EAGAIN is reported as SI_ETIMEOUT and kept in lastError.
  EXPECT_EQ(SiRecv(&server, buf, sizeof buf, 0, &n), SI_ETIMEOUT);
  EXPECT_EQ(server.lastError, EAGAIN);
  // Blocking again, so the read after the peer's half close waits for the end of the stream.
  ASSERT_EQ(SiSetBlockMode(&server, 1), SI_OK);
  ASSERT_EQ(SiGetBlockMode(&server, &mode), SI_OK);
  EXPECT_EQ(mode, 1);

  // Close-on-exec both ways.
  ASSERT_EQ(SiSetCloseExec(&server, 1), SI_OK);
  ASSERT_EQ(SiGetCloseExec(&server, &mode), SI_OK);
  EXPECT_EQ(mode, 1);
  ASSERT_EQ(SiSetCloseExec(&server, 0), SI_OK);
  ASSERT_EQ(SiGetCloseExec(&server, &mode), SI_OK);
  EXPECT_EQ(mode, 0);

  // The peer's half close: a read of 0 bytes is success.
  ASSERT_EQ(SiShutdown(&client, SI_SHUT_WR), SI_OK);
  // Preset so that a count of 0 is shown to be written.
  n = 99;
  ASSERT_EQ(SiRecv(&server, buf, sizeof buf, 0, &n), SI_OK);
  EXPECT_EQ(n, 0u);

  // The peer gone: writes fail as a broken connection, not with SIGPIPE.
  ASSERT_EQ(SiClose(&client), SI_OK);
  // Marks the record closed so TearDown does not close it again.
  client.socketNo = -1;
  SI_RC rc = SI_OK;
  // The first writes after the peer closes can still succeed on TCP, so up to 100 are tried until
  // one fails. The process survives because SiInit leaves SIGPIPE ignored.
  for (int i = 0; i < 100 && rc == SI_OK; i++)
    rc = SiSend(&server, "x", 1, 0, &n);
  EXPECT_EQ(rc, SI_ECONN_BROKEN);
  EXPECT_TRUE(server.lastError == EPIPE || server.lastError == ECONNRESET) << server.lastError;
}

TEST_P(SiLoopback, NamesOfBothEnds) {
  int family = GetParam();
  unsigned char local[SI_UDS_PATH_LEN] = {}, peer[SI_UDS_PATH_LEN] = {};
  uint16_t lport = 0, pport = 0;
  ASSERT_EQ(SiGetSockName(&server, local, sizeof local, &lport), SI_OK);
  ASSERT_EQ(SiGetPeerName(&client, peer, sizeof peer, &pport), SI_OK);
  if (family == AF_UNIX) {
    // For Unix domain both names are the listen path: the server's own and the one the client
    // connected to.
    EXPECT_STREQ((char *)local, (char *)addr);
    EXPECT_STREQ((char *)peer, (char *)addr);
    // Too small a buffer for a path.
    EXPECT_EQ(SiGetSockName(&server, local, SI_UDS_PATH_LEN - 1, nullptr), SI_EINTERN);
    EXPECT_EQ(server.lastError, 2050);
  } else {
    EXPECT_EQ(memcmp(local, addr, addrLen), 0);
    EXPECT_EQ(memcmp(peer, addr, addrLen), 0);
    // An accepted TCP socket shares the listener's local port, so both names carry the listening
    // port.
    EXPECT_EQ(lport, port);
    EXPECT_EQ(pport, port);
  }
  // Not connected: the listener has no peer.
  EXPECT_EQ(SiGetPeerName(&listener, peer, sizeof peer, &pport), SI_EINVAL);
  // ENOTCONN comes out as SI_EINVAL, matching the SiGetPeerName row of the errno table.
  EXPECT_EQ(listener.lastError, ENOTCONN);
}

TEST_P(SiLoopback, SelectOverTheWideMask) {
  // Static so the mask is kept off the stack.
  static SI_FD_MASK rd, wr;
  SI_FD_ZERO(&rd);
  SI_FD_ZERO(&wr);
  SI_FD_SET(&server, &rd);
  SI_FD_SET(&client, &wr);
  uint32_t ready = 99;
  // select's nfds is one past the highest descriptor watched.
  int nfds = (server.socketNo > client.socketNo ? server.socketNo : client.socketNo) + 1;
  ASSERT_EQ(SiSelect(nfds, &rd, &wr, nullptr, 0, &ready, nullptr), SI_OK);
  // Timeout 0: the client can write and the server has nothing to read, so exactly one descriptor
  // is ready and only its bit stays set.
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(SI_FD_ISSET(&server, &rd), 0);
  EXPECT_EQ(SI_FD_ISSET(&client, &wr), 1);
}

// The name generator gives each family a readable suffix in test names.
INSTANTIATE_TEST_SUITE_P(Families, SiLoopback, ::testing::Values(AF_INET, AF_INET6, AF_UNIX),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return std::string(i.param == AF_INET    ? "IPv4"
                                              : i.param == AF_INET6 ? "IPv6"
                                                                    : "UnixDomain");
                         });

// Tests that build their own sockets, with the layer started once per test.
class SiReal : public sitest::SiTest {
protected:
  void SetUp() override {
    SiTest::SetUp();
    ASSERT_EQ(SiInit(nullptr), SI_OK);
  }
};

TEST_F(SiReal, DatagramsCarryTheSender) {
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !have_ipv6())
      continue;
    const unsigned char *lo = family == AF_INET ? SI_INADDR_LOOPBACK : SI_IN6ADDR_LOOPBACK;
    uint32_t len = family == AF_INET ? 4 : 16;
    SI_SOCK a, b;
    ASSERT_EQ(SiSocket(family, SOCK_DGRAM, 0, &a), SI_OK);
    ASSERT_EQ(SiSocket(family, SOCK_DGRAM, 0, &b), SI_OK);
    // A null port pointer binds with a port the system picks; port_of reads it back.
    ASSERT_EQ(SiBind(&a, lo, len, nullptr), SI_OK);
    ASSERT_EQ(SiBind(&b, lo, len, nullptr), SI_OK);
    uint16_t pa = port_of(&a), pb = port_of(&b);
    uint32_t n = 0;
    ASSERT_EQ(SiSendTo(&a, "dgram", 5, 0, lo, len, &pb, &n), SI_OK);
    EXPECT_EQ(n, 5u);
    char buf[16];
    unsigned char from[16] = {};
    uint16_t fromPort = 0;
    // Waits for the datagram before reading, so the read cannot miss it.
    ASSERT_EQ(SiPeek(&b, SI_PEEK_RD, 5000), SI_OK);
    ASSERT_EQ(SiRecvFrom(&b, buf, sizeof buf, 0, from, sizeof from, &fromPort, &n), SI_OK);
    EXPECT_EQ(std::string(buf, n), "dgram");
    EXPECT_EQ(memcmp(from, lo, len), 0);
    EXPECT_EQ(fromPort, pa);

    // The message calls.
    char payload[] = "msg";
    SI_IOVEC iov = {payload, 3};
    SI_MSGHDR out = {};
    out.address = const_cast<unsigned char *>(lo);
    out.addressLength = len;
    out.port = &pa;
    out.iov = &iov;
    out.iovCount = 1;
    ASSERT_EQ(SiSendMsg(&b, &out, 0, &n), SI_OK);
    EXPECT_EQ(n, 3u);
    char got[8] = {};
    SI_IOVEC iin = {got, sizeof got};
    SI_MSGHDR in = {};
    unsigned char sender[16] = {};
    uint16_t senderPort = 0;
    in.address = sender;
    in.addressLength = sizeof sender;
    in.port = &senderPort;
    in.iov = &iin;
    in.iovCount = 1;
    // -1 so the cleared flags after a normal receive are visible.
    in.flags = -1;
    ASSERT_EQ(SiPeek(&a, SI_PEEK_RD, 5000), SI_OK);
    ASSERT_EQ(SiRecvMsg(&a, &in, 0, &n), SI_OK);
    EXPECT_EQ(std::string(got, n), "msg");
    EXPECT_EQ(memcmp(sender, lo, len), 0);
    EXPECT_EQ(senderPort, pb);
    EXPECT_EQ(in.flags, 0);
    SiClose(&a);
    SiClose(&b);
  }
}

TEST_F(SiReal, PortInUseAndRefusedConnects) {
  SI_SOCK a, b;
  ASSERT_EQ(SiSocketIPv4(SOCK_STREAM, &a), SI_OK);
  ASSERT_EQ(SiBind(&a, SI_INADDR_LOOPBACK, 4, nullptr), SI_OK);
  uint16_t port = port_of(&a);
  ASSERT_EQ(SiSocketIPv4(SOCK_STREAM, &b), SI_OK);
  // A second bind to a's port: EADDRINUSE is expected as SI_EPORT_INUSE.
  EXPECT_EQ(SiBind(&b, SI_INADDR_LOOPBACK, 4, &port), SI_EPORT_INUSE);
  EXPECT_EQ(b.lastError, EADDRINUSE);

  // a is bound but does not listen: a connect is refused.
  EXPECT_EQ(SiConnect(&b, SI_INADDR_LOOPBACK, 4, &port), SI_ECONN_REFUSE);
  EXPECT_EQ(b.lastError, ECONNREFUSED);
  SiClose(&b);

  // The same without blocking, completed by SiPeekPendConn.
  ASSERT_EQ(SiSocketIPv4(SOCK_STREAM, &b), SI_OK);
  ASSERT_EQ(SiSetBlockMode(&b, 0), SI_OK);
  // A non-blocking connect may be refused at once or report SI_ECONN_INPROG. Either path must end
  // in SI_ECONN_REFUSE.
  SI_RC rc = SiConnect(&b, SI_INADDR_LOOPBACK, 4, &port);
  if (rc == SI_ECONN_INPROG) {
    // Raised above the fixture's 2 so the trace line is emitted. TearDown restores the saved
    // level.
    ct_level = 3;
    rc = SiPeekPendConn(&b, 5000);
    EXPECT_TRUE(traced("SiPeekPendConn: connection of sock")) << trace;
  }
  EXPECT_EQ(rc, SI_ECONN_REFUSE);
  EXPECT_EQ(b.lastError, ECONNREFUSED);
  SiClose(&b);
  SiClose(&a);
}

TEST_F(SiReal, PendingConnectCompletes) {
  SI_SOCK l, c, s;
  ASSERT_EQ(SiSocketIPv4(SOCK_STREAM, &l), SI_OK);
  ASSERT_EQ(SiBind(&l, SI_INADDR_LOOPBACK, 4, nullptr), SI_OK);
  ASSERT_EQ(SiListen(&l, 1), SI_OK);
  uint16_t port = port_of(&l);
  ASSERT_EQ(SiSocketIPv4(SOCK_STREAM, &c), SI_OK);
  ASSERT_EQ(SiSetBlockMode(&c, 0), SI_OK);
  SI_RC rc = SiConnect(&c, SI_INADDR_LOOPBACK, 4, &port);
  // On the loopback a non-blocking connect may complete at once, so both results are accepted.
  ASSERT_TRUE(rc == SI_OK || rc == SI_ECONN_INPROG) << rc;
  EXPECT_EQ(SiPeekPendConn(&c, 5000), SI_OK);
  EXPECT_EQ(c.lastError, 0);
  // Null address and port with length 0: the connection is accepted without reporting the peer.
  ASSERT_EQ(SiAccept(&l, nullptr, 0, nullptr, &s), SI_OK);
  SiClose(&s);
  SiClose(&c);
  SiClose(&l);
}

TEST_F(SiReal, PeekOnHungUpAndClosedSockets) {
  SI_SOCK a, b;
  sitest::uds_pair(&a, &b);
  ASSERT_EQ(SiClose(&b), SI_OK);
  // The peer closed, and the poll sees a hang-up, which SiPeek reports as SI_EINVAL and traces.
  EXPECT_EQ(SiPeek(&a, SI_PEEK_RD, 1000), SI_EINVAL);
  EXPECT_TRUE(traced("SiPeek: hang up occurred in sock ")) << trace;
  SiClose(&a);

  // closed_fd yields a descriptor number known to be closed, so every call gets EBADF, expected as
  // SI_EINVAL_SOCK.
  SI_SOCK gone = {sitest::closed_fd(), AF_INET, SOCK_STREAM, 0};
  EXPECT_EQ(SiPeek(&gone, SI_PEEK_RD, 0), SI_EINVAL_SOCK);
  EXPECT_EQ(SiClose(&gone), SI_EINVAL_SOCK);
  EXPECT_EQ(gone.lastError, EBADF);
  char c;
  uint32_t n;
  EXPECT_EQ(SiRecv(&gone, &c, 1, 0, &n), SI_EINVAL_SOCK);
}

// A poll that keeps lacking memory.
int g_polls;
// Negative means fail forever, a positive value counts down the failures left, and zero passes
// through to the real poll.
int g_nomem_left;
// Counts each call and fails with ENOMEM while g_nomem_left is nonzero.
int poll_nomem(struct pollfd *entries, nfds_t count, int timeout) {
  g_polls++;
  if (g_nomem_left != 0) {
    if (g_nomem_left > 0)
      g_nomem_left--;
    errno = ENOMEM;
    return -1;
  }
  return poll(entries, count, timeout);
}
int g_eintr_left;
// The decrement happens after the test: with 7 it fails 7 times, and the 8th call reaches the real
// poll.
int poll_eintr(struct pollfd *entries, nfds_t count, int timeout) {
  g_polls++;
  if (g_eintr_left-- > 0) {
    errno = EINTR;
    return -1;
  }
  return poll(entries, count, timeout);
}

TEST_F(SiReal, PeekGivesUpAfter5000PollsWithoutMemory) {
  SI_SOCK a, b;
  sitest::uds_pair(&a, &b);
  siOs.poll = poll_nomem;
  g_polls = 0;
  // Never succeeds, so SiPeek must stop on its own after 5000 polls and report ENOMEM.
  g_nomem_left = -1;
  EXPECT_EQ(SiPeek(&a, SI_PEEK_RD, 0), SI_ESYSCALL);
  EXPECT_EQ(g_polls, 5000);
  EXPECT_EQ(a.lastError, ENOMEM);
  EXPECT_TRUE(traced("SiPeek: poll looped 5000 times, caused by EAGAIN (limit=5000)")) << trace;
  EXPECT_TRUE(traced("SiPeek: SiPoll failed for sock " + std::to_string(a.socketNo) + " (" +
                     std::to_string(ENOMEM) + "-Cannot allocate memory)"))
      << trace;
  EXPECT_TRUE(traced("*** ERROR => ")) << trace;

  // A few failures, then the poll works: the count is traced, the answer stands.
  trace.clear();
  g_polls = 0;
  g_nomem_left = 3;
  // Puts a byte on the socket so the real poll finds data once the failures run out.
  ASSERT_EQ(SiSend(&b, "z", 1, 0, nullptr), SI_OK);
  EXPECT_EQ(SiPeek(&a, SI_PEEK_RD, 1000), SI_OK);
  // 3 failing polls plus 1 real one make 4, and the trace reports the 3.
  EXPECT_EQ(g_polls, 4);
  EXPECT_TRUE(traced("SiPeek: poll looped 3 times, caused by EAGAIN (limit=5000)")) << trace;

  // Interruptions repeat without count or trace.
  trace.clear();
  siOs.poll = poll_eintr;
  g_polls = 0;
  g_eintr_left = 7;
  EXPECT_EQ(SiPeek(&a, SI_PEEK_RD, 1000), SI_OK);
  // 7 interrupted polls plus 1 real one make 8; interruptions leave the trace empty.
  EXPECT_EQ(g_polls, 8);
  EXPECT_EQ(trace, "");

  // The same limit holds for a pending connect.
  siOs.poll = poll_nomem;
  g_polls = 0;
  g_nomem_left = -1;
  // The descriptor here is a Unix domain socket; only the poll limit is under test.
  EXPECT_EQ(SiPeekPendConn(&a, 0), SI_ESYSCALL);
  EXPECT_EQ(g_polls, 5000);
  EXPECT_TRUE(traced("SiPeekPendConn: poll looped 5000 times")) << trace;
  siOs = siOsSystem;
  SiClose(&a);
  SiClose(&b);
}

TEST_F(SiReal, UnixDomainAddressRules) {
  int binds = 0;
  // Static because the capture-less bind replacement below can only reach static storage.
  static int *counter;
  counter = &binds;
  static struct sockaddr_un seen;
  static socklen_t seenLen;
  // Fake bind that records what it is given and succeeds, without touching the file system.
  siOs.bind = [](int, const struct sockaddr *a, socklen_t len) {
    ++*counter;
    // Copies no more than the struct holds, even if len were larger.
    memcpy(&seen, a, len < sizeof seen ? len : sizeof seen);
    seenLen = len;
    return 0;
  };
  SI_SOCK s = {5, AF_UNIX, SOCK_STREAM, 0};
  const unsigned char path[SI_UDS_PATH_LEN] = "/tmp/x";
  // Every length other than SI_UDS_PATH_LEN is refused before bind, including lengths near it such
  // as 107 and 109.
  for (uint32_t len : {0u, 4u, 16u, 107u, 109u}) {
    s.lastError = 0;
    EXPECT_EQ(SiBind(&s, path, len, nullptr), SI_EINTERN) << len;
    EXPECT_EQ(s.lastError, 2050);
  }
  EXPECT_EQ(binds, 0);

  // A 200-character path: the first 107 are used.
  std::string longPath(200, 'p');
  ASSERT_EQ(SiBind(&s, (const unsigned char *)longPath.c_str(), SI_UDS_PATH_LEN, nullptr), SI_OK);
  EXPECT_EQ(binds, 1);
  // 2 header bytes plus 107 path bytes: the 200-character path is cut to 107, and the terminator
  // is not counted.
  EXPECT_EQ(seenLen, 2u + 107u);
  EXPECT_EQ(std::string(seen.sun_path), std::string(107, 'p'));
  EXPECT_EQ(seen.sun_family, AF_UNIX);
  ASSERT_EQ(SiBind(&s, path, SI_UDS_PATH_LEN, nullptr), SI_OK);
  // "/tmp/x" has 6 characters, so 2 + 6.
  EXPECT_EQ(seenLen, 2u + 6u);
}

TEST_F(SiReal, PeerNameIntoTooSmallBufferWritesThePortFirst) {
  if (!have_ipv6())
    GTEST_SKIP() << "no IPv6 on this machine";
  SI_SOCK l, c, s;
  ASSERT_EQ(SiSocketIPv6(SOCK_STREAM, &l), SI_OK);
  ASSERT_EQ(SiBind(&l, SI_IN6ADDR_LOOPBACK, 16, nullptr), SI_OK);
  ASSERT_EQ(SiListen(&l, 1), SI_OK);
  uint16_t port = port_of(&l);
  ASSERT_EQ(SiSocketIPv6(SOCK_STREAM, &c), SI_OK);
  ASSERT_EQ(SiConnect(&c, SI_IN6ADDR_LOOPBACK, 16, &port), SI_OK);
  unsigned char small[4] = {9, 9, 9, 9};
  uint16_t peerPort = 0;
  // The 4-byte buffer is too small for an IPv6 address. The port is still written, while the
  // address bytes stay untouched.
  EXPECT_EQ(SiGetPeerName(&c, small, sizeof small, &peerPort), SI_EINTERN);
  EXPECT_EQ(c.lastError, 2050);
  EXPECT_EQ(peerPort, port);
  EXPECT_EQ(small[0], 9);
  // SiAccept checks the buffer before it takes the connection.
  l.lastError = 0;
  EXPECT_EQ(SiAccept(&l, small, sizeof small, nullptr, &s), SI_EINTERN);
  EXPECT_EQ(l.lastError, 2050);
  // The connection is still queued after the refused SiAccept, so this accept gets it.
  ASSERT_EQ(SiAccept(&l, nullptr, 0, nullptr, &s), SI_OK);
  SiClose(&s);
  SiClose(&c);
  SiClose(&l);
}

TEST_F(SiReal, ConvSockAddrSplitsPlatformAddresses) {
  SI_SOCK s4 = {-1, AF_INET, SOCK_STREAM, 0};
  struct sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_port = htons(3300);
  // The bytes compared below are the address in network order.
  in.sin_addr.s_addr = htonl(0x0a000001);
  unsigned char a[16];
  uint16_t p = 0;
  ASSERT_EQ(SiConvSockAddr(&s4, &in, sizeof in, a, 4, &p), SI_OK);
  // The port is passed on in network byte order, exactly as stored in the structure.
  EXPECT_EQ(p, htons(3300));
  EXPECT_EQ(memcmp(a, "\x0a\0\0\x01", 4), 0);
  // A raw length of 8 is shorter than sockaddr_in and is rejected with lastError 2050.
  EXPECT_EQ(SiConvSockAddr(&s4, &in, 8, a, 4, &p), SI_EINTERN);
  EXPECT_EQ(s4.lastError, 2050);

  SI_SOCK su = {-1, AF_UNIX, SOCK_STREAM, 0};
  struct sockaddr_un un = {};
  un.sun_family = AF_UNIX;
  strcpy(un.sun_path, "/tmp/.kuvstream3300");
  unsigned char path[SI_UDS_PATH_LEN];
  // 2 bytes of family plus the 19 characters of the path.
  ASSERT_EQ(SiConvSockAddr(&su, &un, 2 + 19, path, sizeof path, nullptr), SI_OK);
  EXPECT_STREQ((char *)path, "/tmp/.kuvstream3300");
  // A length covering only the family field gives an empty path.
  ASSERT_EQ(SiConvSockAddr(&su, &un, 2, path, sizeof path, nullptr), SI_OK);
  EXPECT_STREQ((char *)path, "");
  // A raw length past the structure reads no further than the path field.
  memset(un.sun_path, 'q', sizeof un.sun_path);
  // With 4000 as the length and no terminator in sun_path, the copy stops at 107 characters and is
  // terminated.
  ASSERT_EQ(SiConvSockAddr(&su, &un, 4000, path, sizeof path, nullptr), SI_OK);
  EXPECT_EQ(strlen((char *)path), 107u);
}

// accept that gives the connection but an address length nobody expects.
int accept_odd_length(int fd, struct sockaddr *a, socklen_t *len) {
  // Takes the real connection, then reports an address length of 8 whatever the peer's address
  // was.
  int c = accept(fd, a, len);
  *len = 8;
  return c;
}

TEST_F(SiReal, AcceptWithOddAddressClosesTheConnection) {
  // -7 shows whether SiAccept wrote s.
  SI_SOCK l, c, s = {-7, 0, 0, 0};
  ASSERT_EQ(SiSocketIPv4(SOCK_STREAM, &l), SI_OK);
  ASSERT_EQ(SiBind(&l, SI_INADDR_LOOPBACK, 4, nullptr), SI_OK);
  ASSERT_EQ(SiListen(&l, 1), SI_OK);
  uint16_t port = port_of(&l);
  ASSERT_EQ(SiSocketIPv4(SOCK_STREAM, &c), SI_OK);
  ASSERT_EQ(SiConnect(&c, SI_INADDR_LOOPBACK, 4, &port), SI_OK);
  // Counted before the failing accept; the same count afterwards shows the accepted descriptor was
  // closed.
  int before = sitest::open_fds();
  siOs.accept = accept_odd_length;
  EXPECT_EQ(SiAccept(&l, nullptr, 0, nullptr, &s), SI_EINTERN);
  EXPECT_EQ(l.lastError, 2050);
  EXPECT_EQ(s.socketNo, -7); // not handed out
  EXPECT_EQ(sitest::open_fds(), before);
  // The client sees the connection end.
  char ch;
  uint32_t n = 1;
  ASSERT_EQ(SiPeek(&c, SI_PEEK_RD, 5000), SI_OK);
  SI_RC rc = SiRecv(&c, &ch, 1, 0, &n);
  // Depending on how the close reaches the client, it sees either a 0-byte read or a broken
  // connection.
  EXPECT_TRUE(rc == SI_OK ? n == 0 : rc == SI_ECONN_BROKEN) << rc;
  SiClose(&c);
  SiClose(&l);
}

TEST_F(SiReal, SelectWatchesDescriptorsBeyondThePlatformSetSize) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // At least 5001 descriptors are needed so that F_DUPFD can return 5000 or more.
  if (rl.rlim_cur < 5001)
    GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
  SI_SOCK a, b;
  sitest::uds_pair(&a, &b);
  // F_DUPFD returns the lowest free descriptor at or above 5000, for the same socket as a.
  int high = fcntl(a.socketNo, F_DUPFD, 5000);
  ASSERT_GE(high, 5000);
  SI_SOCK h = {high, AF_UNIX, SOCK_STREAM, 0};
  ASSERT_EQ(SiSend(&b, "!", 1, 0, nullptr), SI_OK);
  static SI_FD_MASK rd;
  SI_FD_ZERO(&rd);
  SI_FD_SET(&h, &rd);
  uint32_t ready = 0;
  // nfds 65536 is accepted, while 65537 is refused in the errno test.
  ASSERT_EQ(SiSelect(65536, &rd, nullptr, nullptr, 5000, &ready, nullptr), SI_OK);
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(SI_FD_ISSET(&h, &rd), 1);
  SiClose(&h);
  SiClose(&a);
  SiClose(&b);
}

TEST_F(SiReal, MaxSockets) {
  // With sysconf working, the result is its _SC_OPEN_MAX answer, whatever the argument.
  EXPECT_EQ(SiGetMaxSockets(10), (int)sysconf(_SC_OPEN_MAX));

  // Without the system's answer, count by creating sockets.
  siOs.sysconf = [](int) -> long {
    errno = EINVAL;
    return -1;
  };
  int before = sitest::open_fds();
  EXPECT_EQ(SiGetMaxSockets(10), 10);
  // Every socket made while counting has been closed again.
  EXPECT_EQ(sitest::open_fds(), before);
  EXPECT_TRUE(traced("SiGetMaxSockets: sysconf(_SC_OPEN_MAX) failed; use iteration")) << trace;
  EXPECT_EQ(SiGetMaxSockets(0), 0);

  static int made;
  made = 0;
  // The first 3 sockets are real, after which every creation fails with EMFILE, so the count stops
  // at 3.
  siOs.socket = [](int d, int t, int p) {
    if (++made > 3) {
      errno = EMFILE;
      return -1;
    }
    return socket(d, t, p);
  };
  EXPECT_EQ(SiGetMaxSockets(10), 3);
  EXPECT_EQ(sitest::open_fds(), before);
}

} // namespace
