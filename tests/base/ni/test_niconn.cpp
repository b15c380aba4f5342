// Connecting, listening and accepting with NI handles on loopback: the choice
// between the Unix domain socket and TCP, the check of the user behind a
// Unix domain listener, local-only connects, the connect restriction, pending
// connects, the sockets of listen handles and the accept loop.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/si/siux.h"
#include "tests/base/ni/nitest.h"
#include "tests/peers/rawframe.h"

namespace {

int ActiveHandles() {
  int n = 0;
  for (NITAB *h = g_pActiveHdlList; h != nullptr; h = h->mpNext)
    ++n;
  return n;
}

class NiConnTest : public nitest::NiStarted {
protected:
  void TearDown() override {
    // Putting siOs back to siOsSystem undoes any system call a test replaced, such as accept.
    // Resetting nip_uds_peer_uid to -1 drops any user a test named as trusted, so the next test
    // starts from both defaults.
    siOs = siOsSystem;
    nip_uds_peer_uid = -1;
    NiStarted::TearDown();
  }

  // A listen handle on a free port; *port in host order.
  NITAB *Listen(int protocol, const NI_NODEADDR *addr, uint16_t *port) {
    NITAB *h = nullptr;
    // NI_FIND_FREE_PORT goes in network order so NiIListen searches for a port and writes the
    // chosen one back into p, still in network order. A failed listen is recorded by EXPECT
    // without stopping the test and returns a null handle.
    uint16_t p = htons(NI_FIND_FREE_PORT);
    EXPECT_EQ(NiIListen(addr, &p, protocol, 0, 0, &h, NI_SO_REUSEADDR_DEFAULT), 0);
    *port = ntohs(p);
    return h;
  }

  // One message each way between two NI handles.
  static void Exchange(NITAB *a, NITAB *b) {
    int n = 0;
    ASSERT_EQ(NiIWrite(a, "ping!", 5, NI_BLOCK, NI_MESG_IO, &n), 0);
    char buf[16];
    // Each NI_MESG_IO read yields exactly one message, so n is 5 for "ping!" and 4 for "pong".
    // Sixteen bytes hold either message.
    ASSERT_EQ(NiIRead(b, buf, sizeof buf, NI_BLOCK, NI_MESG_IO, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ping!");
    ASSERT_EQ(NiIWrite(b, "pong", 4, NI_BLOCK, NI_MESG_IO, &n), 0);
    ASSERT_EQ(NiIRead(a, buf, sizeof buf, NI_BLOCK, NI_MESG_IO, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "pong");
  }

  // The socket file the listener creates for a port, under the fixture's directory: port 3300
  // gives dir_ + "/s3300". ForeignListener binds the same name for its port.
  std::string UdsFile(uint16_t port) const { return dir_ + "/s" + std::to_string(port); }
};

TEST_F(NiConnTest, LocalConnectsTakeTheUnixDomainSocketWhenAllowed) {
  // Each case sets the protocol for NiIConnect and the nip_connlocal setting, and says whether the
  // connection must use the Unix domain socket. NiISendHdlPossible reports 1 on a Unix domain
  // connection.
  struct Case {
    int protocol;
    unsigned char connlocal;
    bool uds;
  };
  // Protocol 0 follows nip_connlocal and IPv4 alone never takes the Unix domain socket. LOCAL
  // alone takes it whatever nip_connlocal says, while LOCAL with IPv4 takes it only when
  // nip_connlocal is 1.
  const Case cases[] = {{0, 1, true},
                        {0, 0, false},
                        {NI_PROTO_FAM_IPv4, 1, false},
                        {NI_PROTO_FAM_LOCAL, 1, true},
                        {NI_PROTO_FAM_LOCAL, 0, true},
                        {NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4, 1, true},
                        {NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4, 0, false}};
  uint16_t port = 0;
  // Protocol 0 with no address gives a listener with both a Unix domain and an IP socket, and the
  // socket file must exist on disk.
  NITAB *lis = Listen(0, nullptr, &port);
  ASSERT_NE(lis, nullptr);
  ASSERT_NE(lis->lis.mUDSocket.socketNo, NI_INVALID_SOCK);
  ASSERT_NE(lis->lis.mIPSocket.socketNo, NI_INVALID_SOCK);
  struct stat st;
  ASSERT_EQ(stat(UdsFile(port).c_str(), &st), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " connlocal " << int(c.connlocal));
    nip_connlocal = c.connlocal;
    NITAB *con = nullptr;
    NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
    // The port goes in network order, and NI_BLOCK makes the call return only once the connection
    // is up.
    ASSERT_EQ(NiIConnect(&target, htons(port), c.protocol, NI_BLOCK, &tf, &con), 0);
    EXPECT_EQ(con->mType, NI_CONNECTED);
    EXPECT_EQ(NiISendHdlPossible(con), c.uds ? 1 : 0);
    NITAB *acc = nullptr;
    // The same listen handle accepts the connection whichever of its two sockets it arrived on.
    ASSERT_EQ(NiIAccept2(lis, NI_BLOCK, &tf, &acc, 0), 0);
    EXPECT_EQ(acc->mType, NI_ACCEPTED);
    EXPECT_EQ(NiISendHdlPossible(acc), c.uds ? 1 : 0);
    // The accepted handle comes out non-blocking (mBlockMode 0) even though the accept itself
    // waited with NI_BLOCK.
    EXPECT_EQ(acc->mBlockMode, 0);
    if (!c.uds) {
      // The accepted handle knows its peer's address and port.
      sockaddr_in own = {};
      socklen_t len = sizeof own;
      // getsockname gives the connecting socket's port in network order. It is compared
      // unconverted with mPeerPort, so mPeerPort holds network order too.
      ASSERT_EQ(getsockname(con->con.mSocket.socketNo, reinterpret_cast<sockaddr *>(&own), &len), 0);
      EXPECT_EQ(acc->con.mPeerPort, own.sin_port);
      EXPECT_EQ(nitest::Hex(acc->con.mPeerAddr), nitest::Hex(NI_ADDR_LOCAL_I4_INIT));
    }
    Exchange(con, acc);
    // Both ends close in every round, so the next case's accept finds only the new connection.
    EXPECT_EQ(NiICloseHandle(con, 0, 0), 0);
    EXPECT_EQ(NiICloseHandle(acc, 0, 0), 0);
  }
  // After the listener is closed with 1 as second argument, the socket file is gone, as the
  // failing stat below checks.
  EXPECT_EQ(NiICloseHandle(lis, 1, 0), 0);
  EXPECT_NE(stat(UdsFile(port).c_str(), &st), 0);
}

// A child of user 65534 listens on the Unix domain name of a port while this
// process listens on the port over TCP; it ends when the pipe closes.
class ForeignListener {
public:
  // There are two pipes. ready tells the parent the child is listening, and hold_ keeps the child
  // alive until the parent closes its write end. If either pipe fails no child starts and ok()
  // stays false.
  explicit ForeignListener(const std::string &path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0)
      return;
    // Flushing stdio before fork keeps buffered output from being written once by each process.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold_[1]);
      // The group is changed before the user because an unprivileged process cannot change its
      // group afterwards. Exit codes 2 to 4 tell the failed steps apart, but the parent only sees
      // that no byte arrives on ready.
      if (setgid(65534) != 0 || setuid(65534) != 0)
        _exit(2);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
        _exit(3);
      char c = 1;
      if (write(ready[1], &c, 1) != 1)
        _exit(4);
      // read blocks until the parent closes hold_[1], when it returns 0. The child then removes
      // its socket file and leaves with _exit, running none of the parent's exit handlers.
      while (read(hold_[0], &c, 1) > 0) {
      }
      unlink(path.c_str());
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    char c = 0;
    // ok_ is true only if the child wrote its byte. If the child exits early, its write end closes
    // and read returns 0.
    ok_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  // Closing hold_[1] ends the child's read loop. waitpid then reaps it, and by then the child has
  // unlinked its socket file.
  ~ForeignListener() {
    close(hold_[1]);
    if (pid_ > 0)
      waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

private:
  // -1 in both ends makes the destructor's close simply return an error when the pipes were never
  // made.
  int hold_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST_F(NiConnTest, AUnixDomainListenerOfAnotherUserIsLeftForTcp) {
  // The child runs as another user and needs write access to the directory to create its socket
  // file.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  // A plain TCP listener holds the port while the child's Unix domain socket takes that port's
  // file name, so NiIConnect with protocol 0 finds both.
  rawframe::Listener tcp;
  ASSERT_TRUE(tcp.ok());
  ForeignListener foreign(UdsFile(tcp.port()));
  ASSERT_TRUE(foreign.ok()) << "the child could not listen";
  Level(1);
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  NITAB *con = nullptr;
  // The socket file is owned by user 65534. The connect leaves it with only a trace line and no
  // error detail, and goes over TCP instead, so NiISendHdlPossible gives 0.
  ASSERT_EQ(NiIConnect(&target, htons(tcp.port()), 0, NI_BLOCK, &tf, &con), 0);
  EXPECT_EQ(NiISendHdlPossible(con), 0);
  EXPECT_NE(Trace().find("belongs to user 65534"), std::string::npos) << Trace();
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "");
  rawframe::Peer peer(tcp.Accept());
  ASSERT_TRUE(peer.ok());
  int n = 0;
  ASSERT_EQ(NiIWrite(con, "tcp", 3, NI_BLOCK, NI_MESG_IO, &n), 0);
  std::string got;
  ASSERT_TRUE(peer.RecvFrame(&got));
  EXPECT_EQ(got, "tcp");
  NiICloseHandle(con, 0, 0);

  // Local only: nothing else may be used.
  const int before = ActiveHandles();
  // With NI_PROTO_FAM_LOCAL the TCP fallback is not allowed, so the same connect is refused and no
  // handle stays on the active list.
  EXPECT_EQ(NiIConnect(&target, htons(tcp.port()), NI_PROTO_FAM_LOCAL, NI_BLOCK, &tf, &con), NIECONN_REFUSED);
  EXPECT_EQ(ActiveHandles(), before);

  // A user named by the setting is trusted.
  nip_uds_peer_uid = 65534;
  con = nullptr;
  // With 65534 named in nip_uds_peer_uid, the connect takes the foreign Unix domain socket.
  // TearDown resets the setting to -1.
  ASSERT_EQ(NiIConnect(&target, htons(tcp.port()), 0, NI_BLOCK, &tf, &con), 0);
  EXPECT_EQ(NiISendHdlPossible(con), 1);
  NiICloseHandle(con, 0, 0);
}

TEST_F(NiConnTest, ALocalOnlyConnectThatCannotBeMadeIsRefused) {
  rawframe::Listener tcp; // a TCP listener alone does not help
  ASSERT_TRUE(tcp.ok());
  struct Case {
    const char *target;
    uint16_t port;
  };
  // The first target is the IPv4-mapped loopback, where only TCP listens; the second is an address
  // elsewhere. Neither offers a Unix domain connection, so NI_PROTO_FAM_LOCAL must refuse instead
  // of using TCP.
  const Case cases[] = {{"::ffff:127.0.0.1", tcp.port()}, {"::ffff:10.9.9.9", 3200}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    const int before = ActiveHandles();
    NI_NODEADDR target = nitest::Addr(c.target);
    NITAB *con = nullptr;
    ErrClear();
    EXPECT_EQ(NiIConnect(&target, htons(c.port), NI_PROTO_FAM_LOCAL, NI_BLOCK, &tf, &con), NIECONN_REFUSED);
    // The refused call leaves the output pointer null and adds nothing to the active list.
    EXPECT_EQ(con, nullptr);
    EXPECT_EQ(ActiveHandles(), before);
    EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiIConnect: UDS connect only");
    // The error text names the target as localhost with the port, for the remote address as well
    // as for loopback.
    EXPECT_NE(Field(ERR_FLD_ERROR).find("localhost:" + std::to_string(c.port)), std::string::npos)
        << Field(ERR_FLD_ERROR);
  }
}

TEST_F(NiConnTest, TheConnectRestrictionRefusesPeersElsewhere) {
  g_connectAcl = 1;
  Level(1);
  const int before = ActiveHandles();
  NI_NODEADDR remote = nitest::Addr("::ffff:10.9.0.2");
  NITAB *con = nullptr;
  ErrClear();
  EXPECT_EQ(NiIConnect(&remote, htons(3200), 0, NI_BLOCK, &tf, &con), NIEINVAL);
  EXPECT_EQ(con, nullptr);
  EXPECT_EQ(ActiveHandles(), before);
  EXPECT_NE(Trace().find("blocked connection to 10.9.0.2 (KUV_CONNECT_RESTRICTION)"), std::string::npos) << Trace();
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "");

  // Loopback stays reachable, IPv4 and IPv6.
  rawframe::Listener tcp;
  ASSERT_TRUE(tcp.ok());
  // Under the same setting a connect to the IPv4 loopback still succeeds.
  NI_NODEADDR local = NI_ADDR_LOCAL_I4_INIT;
  ASSERT_EQ(NiIConnect(&local, htons(tcp.port()), NI_PROTO_FAM_IPv4, NI_BLOCK, &tf, &con), 0);
  NiICloseHandle(con, 0, 0);

  // The IPv6 loopback socket binds with port 0, so the system picks the port. getsockname fills
  // sin6_port in network order, which goes straight into NiIConnect. Without IPv6 loopback the
  // remaining checks are skipped.
  int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6 = {};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a6;
  if (bind(fd6, reinterpret_cast<sockaddr *>(&a6), sizeof a6) != 0 || listen(fd6, 2) != 0 ||
      getsockname(fd6, reinterpret_cast<sockaddr *>(&a6), &len) != 0) {
    close(fd6);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  NI_NODEADDR local6 = NI_ADDR_LOCAL_I6_INIT;
  con = nullptr;
  // EXPECT instead of ASSERT, so that fd6 is closed even when the connect fails; con is closed
  // only if it was made.
  EXPECT_EQ(NiIConnect(&local6, a6.sin6_port, NI_PROTO_FAM_IPv6, NI_BLOCK, &tf, &con), 0);
  if (con != nullptr)
    NiICloseHandle(con, 0, 0);
  close(fd6);
}

TEST_F(NiConnTest, AConnectWithoutWaitingCompletesLater) {
  rawframe::Listener tcp;
  ASSERT_TRUE(tcp.ok());
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  // With byWrite false, NiICheckPendConnection finishes a pending connect. With true, the connect
  // is left pending for NiIWrite to finish.
  for (bool byWrite : {false, true}) {
    NITAB *con = nullptr;
    // Block mode 0 starts the connect without waiting. On loopback it may already be complete (rc
    // 0), so both results pass, and the NI_CONN_WAIT checks run only when it is pending.
    NI_RC rc = NiIConnect(&target, htons(tcp.port()), NI_PROTO_FAM_IPv4, 0, &tf, &con);
    ASSERT_TRUE(rc == 0 || rc == NIECONN_PENDING) << rc;
    ASSERT_NE(con, nullptr);
    if (rc == NIECONN_PENDING) {
      EXPECT_EQ(con->mType, NI_CONN_WAIT);
      if (!byWrite) {
        ASSERT_EQ(NiICheckPendConnection(con, NI_BLOCK, 1), 0);
        EXPECT_EQ(con->mType, NI_CONNECTED);
      }
    }
    // A write on a handle still connecting finishes the connect first.
    int n = 0;
    ASSERT_EQ(NiIWrite(con, "late", 4, NI_BLOCK, NI_MESG_IO, &n), 0);
    EXPECT_EQ(con->mType, NI_CONNECTED);
    // The raw listener accepts only after the write, and the frame written earlier still arrives
    // whole.
    rawframe::Peer peer(tcp.Accept());
    std::string got;
    ASSERT_TRUE(peer.RecvFrame(&got));
    EXPECT_EQ(got, "late");
    NiICloseHandle(con, 0, 0);
  }
}

TEST_F(NiConnTest, ARefusedConnectLeavesNoHandle) {
  // A bound socket that does not listen keeps the port without taking calls.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the system choose, and getsockname reads the chosen port back in the network order
  // NiIConnect expects. The socket never calls listen.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
  const int before = ActiveHandles();
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  NITAB *con = nullptr;
  // For protocol 0 and for IPv4 alone, the refused connect leaves con null and the active list as
  // before.
  for (int protocol : {0, NI_PROTO_FAM_IPv4}) {
    EXPECT_EQ(NiIConnect(&target, a.sin_port, protocol, NI_BLOCK, &tf, &con), NIECONN_REFUSED);
    EXPECT_EQ(con, nullptr);
    EXPECT_EQ(ActiveHandles(), before);
  }
  close(fd);
}

TEST_F(NiConnTest, OutgoingConnectionsBindInTheConfiguredPortRange) {
  rawframe::Listener tcp;
  ASSERT_TRUE(tcp.ok());
  // With nip_portrange set, the outgoing socket must get a local port from nip_minport to
  // nip_maxport, here one of the ten ports 47310 to 47319.
  nip_portrange = 1;
  nip_minport = 47310;
  nip_maxport = 47319;
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  NITAB *con = nullptr;
  ASSERT_EQ(NiIConnect(&target, htons(tcp.port()), NI_PROTO_FAM_IPv4, NI_BLOCK, &tf, &con), 0);
  sockaddr_in own = {};
  socklen_t len = sizeof own;
  ASSERT_EQ(getsockname(con->con.mSocket.socketNo, reinterpret_cast<sockaddr *>(&own), &len), 0);
  EXPECT_GE(ntohs(own.sin_port), 47310);
  EXPECT_LE(ntohs(own.sin_port), 47319);
  NiICloseHandle(con, 0, 0);

  // Every port of the range taken: no connection and no handle.
  std::vector<int> busy;
  // Each port of the range gets a listening socket on the any address, since a is zeroed apart
  // from its port. Sockets that fail to bind or listen are closed at once and not kept.
  for (int p = 47310; p <= 47319; ++p) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 1) == 0)
      busy.push_back(fd);
    else
      close(fd);
  }
  const int before = ActiveHandles();
  con = nullptr;
  // With no free port in the range the connect returns NIENOFREEPORT, and the handle made for the
  // attempt leaves the active list again.
  EXPECT_EQ(NiIConnect(&target, htons(tcp.port()), NI_PROTO_FAM_IPv4, NI_BLOCK, &tf, &con), NIENOFREEPORT);
  EXPECT_EQ(ActiveHandles(), before);
  for (int fd : busy)
    close(fd);
}

TEST_F(NiConnTest, ListenHandlesGetTheSocketsTheProtocolAsks) {
  // Each case sets the protocol, an optional listen address and nip_disable_uds_for_listen. It
  // then gives the expected return code and whether the IP and Unix domain sockets are opened.
  struct Case {
    const char *name;
    int protocol;
    const char *addr;
    unsigned char disableUds;
    NI_RC rc;
    bool ip;
    bool uds;
  };
  // Protocol 0 gets a Unix domain socket only with no address and Unix domain sockets not switched
  // off. An explicit family set is followed as given, and LOCAL with IPv4 on a non-loopback
  // address is refused.
  const Case cases[] = {
      {"policy with UDS", 0, nullptr, 0, 0, true, true},
      {"UDS switched off", 0, nullptr, 1, 0, true, false},
      {"an address given", 0, "::ffff:127.0.0.1", 0, 0, true, false},
      {"UDS alone", NI_PROTO_FAM_LOCAL, nullptr, 0, 0, false, true},
      {"IPv4 alone", NI_PROTO_FAM_IPv4, nullptr, 0, 0, true, false},
      {"both on loopback", NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4, "::ffff:127.0.0.1", 0, 0, true, true},
      {"both on another address", NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4, "::ffff:10.0.0.1", 0, NIEINVAL, false,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    nip_disable_uds_for_listen = c.disableUds;
    // addr is passed only when c.addr is set; otherwise NiIListen gets a null address pointer.
    NI_NODEADDR addr = c.addr != nullptr ? nitest::Addr(c.addr) : NI_NODEADDR{};
    NITAB *h = nullptr;
    uint16_t p = htons(NI_FIND_FREE_PORT);
    const int before = ActiveHandles();
    ErrClear();
    ASSERT_EQ(NiIListen(c.addr != nullptr ? &addr : nullptr, &p, c.protocol, 0, 0, &h, NI_SO_REUSEADDR_DEFAULT), c.rc);
    // The refused case must name the protocol in the error detail and leave the active list as it
    // was.
    if (c.rc != 0) {
      EXPECT_NE(Field(ERR_FLD_DETAIL).find("NiIListen: invalid protocol 3 (1/1)"), std::string::npos);
      EXPECT_EQ(ActiveHandles(), before);
      continue;
    }
    EXPECT_EQ(h->mType, NI_LISTEN);
    // A new listen handle is non-blocking (mBlockMode 0).
    EXPECT_EQ(h->mBlockMode, 0);
    EXPECT_EQ(h->lis.mIPSocket.socketNo != NI_INVALID_SOCK, c.ip);
    EXPECT_EQ(h->lis.mUDSocket.socketNo != NI_INVALID_SOCK, c.uds);
    NiICloseHandle(h, 1, 0);
  }
}

// The first accept finds the connection gone (the peer left before it).
int g_aborts = 0;
int AbortOnceAccept(int fd, struct sockaddr *address, socklen_t *length) {
  // g_aborts counts the failures still to fake, and the test decrements it after the comparison.
  // With 1, the first call fails with ECONNABORTED and leaves 0; the next call sees 0, goes to the
  // real accept and leaves -1.
  if (g_aborts-- > 0) {
    errno = ECONNABORTED;
    return -1;
  }
  return accept(fd, address, length);
}

TEST_F(NiConnTest, AConnectionGoneBeforeTheAcceptIsPassedOver) {
  // Protocol 0 gives the combined Unix domain and TCP listener and IPv4 gives TCP alone. The peer
  // connects over TCP both times.
  for (int protocol : {0, NI_PROTO_FAM_IPv4}) {
    SCOPED_TRACE(protocol);
    uint16_t port = 0;
    NITAB *lis = Listen(protocol, nullptr, &port);
    ASSERT_NE(lis, nullptr);
    rawframe::Peer peer(rawframe::Peer::ConnectTcp(port));
    ASSERT_TRUE(peer.ok());
    Level(3);
    ClearTrace();
    g_aborts = 1;
    // The replacement makes the first accept attempt report a connection already gone. NiIAccept2
    // must trace that once and try again, which reaches the real connection.
    siOs.accept = AbortOnceAccept;
    NITAB *acc = nullptr;
    ASSERT_EQ(NiIAccept2(lis, NI_BLOCK, &tf, &acc, 0), 0);
    // siOs goes back to the system calls at once, so the reads and closes below use the real
    // functions.
    siOs = siOsSystem;
    EXPECT_EQ(nitest::CountOf(Trace(), "accepted already closed connection"), 1) << Trace();
    // The handle returned is the real connection: data the peer sends after the accept arrives on
    // it.
    ASSERT_TRUE(peer.SendFrame("after"));
    char buf[8];
    int n = 0;
    ASSERT_EQ(NiIRead(acc, buf, sizeof buf, NI_BLOCK, NI_MESG_IO, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "after");
    NiICloseHandle(acc, 0, 0);
    NiICloseHandle(lis, 1, 0);
    Level(0);
  }
}

TEST_F(NiConnTest, AcceptWaitsOnlyAsLongAsAsked) {
  uint16_t port = 0;
  NITAB *lis = Listen(0, nullptr, &port);
  ASSERT_NE(lis, nullptr);
  NITAB *acc = nullptr;
  ErrClear();
  // Timeout 0 checks once without waiting and 10 waits briefly. With nothing pending all three
  // calls return NIETIMEOUT, leave acc null and record no error detail.
  EXPECT_EQ(NiIPeekListen(lis, 0, nullptr), NIETIMEOUT);
  EXPECT_EQ(NiIAccept2(lis, 0, &tf, &acc, 0), NIETIMEOUT);
  EXPECT_EQ(NiIAccept2(lis, 10, &tf, &acc, 0), NIETIMEOUT);
  EXPECT_EQ(acc, nullptr);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "");

  // Waiting connections on both sockets: the Unix domain one first.
  rawframe::Peer tcp(rawframe::Peer::ConnectTcp(port));
  // One client comes over TCP and one over the Unix domain socket file of the same port.
  rawframe::Peer uds(rawframe::Peer::ConnectUnix(UdsFile(port)));
  ASSERT_TRUE(tcp.ok() && uds.ok());
  SI_SOCK *ready = nullptr;
  // With both ready, NiIPeekListen reports the Unix domain socket. NiIAccept takes that connection
  // first, where handle sending is possible, and the TCP one next.
  ASSERT_EQ(NiIPeekListen(lis, NI_BLOCK, &ready), 0);
  EXPECT_EQ(ready, &lis->lis.mUDSocket);
  ASSERT_EQ(NiIAccept(lis, NI_BLOCK, &tf, &acc), 0);
  EXPECT_EQ(NiISendHdlPossible(acc), 1);
  NITAB *acc2 = nullptr;
  ASSERT_EQ(NiIAccept(lis, NI_BLOCK, &tf, &acc2), 0);
  EXPECT_EQ(NiISendHdlPossible(acc2), 0);
  NiICloseHandle(acc, 0, 0);
  NiICloseHandle(acc2, 0, 0);

  // Only listen handles accept.
  ErrClear();
  // Both waiting connections have been taken, so a non-waiting accept on the listener times out
  // again.
  EXPECT_EQ(NiIAccept2(acc2->mType == NI_FREE ? lis : lis, 0, &tf, &acc, 0), NIETIMEOUT);
  NITAB *notListening = nullptr;
  // A handle made with NI_INITIAL_CON is not a listen handle. Accepting on it gives NIEINTERN,
  // with its type in the error detail.
  ASSERT_EQ(NiICreateHandle(&notListening, NI_INITIAL_CON, &tf), 0);
  EXPECT_EQ(NiIAccept2(notListening, 0, &tf, &acc, 0), NIEINTERN);
  EXPECT_NE(Field(ERR_FLD_DETAIL).find("NiIAccept2: invalid type 3"), std::string::npos);
  NiICloseHandle(notListening, 0, 0);
  NiICloseHandle(lis, 1, 0);
}

NITAB *g_initialised = nullptr;
// Keeps the handle it was given and fails, so the test can inspect that handle after NiIAccept2
// has dealt with the failure.
NI_RC FailingInit(NITAB *h) {
  g_initialised = h;
  return NIEINVAL;
}

TEST_F(NiConnTest, AcceptedHandlesInheritTraceAndRunTheInitialiser) {
  uint16_t port = 0;
  NITAB *lis = Listen(NI_PROTO_FAM_IPv4, nullptr, &port);
  ASSERT_NE(lis, nullptr);
  // The listener's mTrace is set by hand, and the accepted handle must copy it.
  lis->mTrace = 1;
  Level(1);
  rawframe::Peer one(rawframe::Peer::ConnectTcp(port));
  NITAB *acc = nullptr;
  ASSERT_EQ(NiIAccept2(lis, NI_BLOCK, &tf, &acc, 0), 0);
  EXPECT_EQ(acc->mTrace, 1);
  // The trace names the accepted handle's number and peer address. It also names the local address
  // with the listen port.
  EXPECT_NE(Trace().find("accepted hdl " + std::to_string(acc->mHdl) + " from 127.0.0.1:"), std::string::npos)
      << Trace();
  EXPECT_NE(Trace().find("took local address 127.0.0.1:" + std::to_string(port)), std::string::npos);
  NiICloseHandle(acc, 0, 0);

  // mpAcceptInit runs on the newly accepted handle, and its error becomes NiIAccept2's result.
  lis->lis.mpAcceptInit = FailingInit;
  rawframe::Peer two(rawframe::Peer::ConnectTcp(port));
  const int before = ActiveHandles();
  acc = nullptr;
  EXPECT_EQ(NiIAccept2(lis, NI_BLOCK, &tf, &acc, 0), NIEINVAL);
  ASSERT_NE(g_initialised, nullptr);
  // g_initialised still points at the table entry. It has been freed (NI_FREE) and taken off the
  // active list, so the count is unchanged.
  EXPECT_EQ(g_initialised->mType, NI_FREE);
  EXPECT_EQ(ActiveHandles(), before);
  // The peer of the refused handle sees its connection end.
  EXPECT_EQ(two.Recv(1), "");
  NiICloseHandle(lis, 1, 0);
}

} // namespace
