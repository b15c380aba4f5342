// Handle passing between processes over buffered Unix domain connections:
// a receiving process (a fork of the test) that collects with NiAcceptEx and
// talks on what it got, and a hand-made peer written on POSIX sockets that
// offers and passes whatever a test wants, forged exchanges included.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/ni/nixxsel.h"
#include "tests/base/ni/nitest.h"
#include "tests/base/ni/passpeer.h"

namespace {

using passpeer::Be32;
using passpeer::Control;
using passpeer::Opcode;
using passpeer::PassData;
using passpeer::PutBe32;
using passpeer::Rc;
using passpeer::ReadFrame;
using passpeer::SendFds;
using passpeer::TcpListener;
using passpeer::Wrap;

// Each test gets a Unix socketpair. One end is wrapped as the NI handle h_, and the raw other end,
// peer_, is the hand-made peer that writes control frames and descriptors.
class NiPassTest : public nitest::NiStarted {
protected:
  void SetUp() override {
    NiStarted::SetUp();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    h_ = Wrap(fds[0]);
    ASSERT_NE(h_, nullptr);
  }
  // The handle is closed only while the NI table still maps its number to h_. Tests that close and
  // wrap a new pair, and tests that pass the handle on, must not close it twice. peer_ is -1 where
  // a test has already closed it.
  void TearDown() override {
    if (h_ != nullptr && NiIGetHdl(h_->mHdl) == h_)
      NiCloseHandle(h_->mHdl);
    if (peer_ >= 0)
      close(peer_);
    NiStarted::TearDown();
  }

  // The peer's offer, answered with the receiver's process id.
  void Offer(const std::string &data) {
    // The zero-timeout NiAcceptEx reads the offer and answers with NI_OPCODE_HDL_PID, but no
    // handle has come yet, so it gives NIETIMEOUT. The process id is read at byte 20 plus the
    // big-endian 32-bit number at byte 16 of the frame, in host byte order.
    ASSERT_TRUE(send(peer_, Control(NI_OPCODE_HDL_OFFER, 0, data).data(), Control(NI_OPCODE_HDL_OFFER, 0, data).size(), 0) > 0);
    NI_HDL out = -1;
    EXPECT_EQ(NiAcceptEx(h_->mHdl, 0, &out, nullptr, nullptr), NIETIMEOUT);
    const std::string pid = ReadFrame(peer_);
    ASSERT_EQ(Opcode(pid), NI_OPCODE_HDL_PID);
    int got = 0;
    memcpy(&got, pid.data() + 20 + Be32(pid, 16), 4);
    EXPECT_EQ(got, getpid());
  }

  NITAB *h_ = nullptr;
  int peer_ = -1;
};

// The server end of a real TCP connection is passed. The unbuffered handle that comes out reports
// the local address and port 0, overwriting the 9 placed in port. Its mPeerPort is the client's
// own port.
TEST_F(NiPassTest, HandMadeSenderPassesAConnectionThatNiAcceptExHandsOut) {
  int lis = TcpListener();
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  getsockname(lis, reinterpret_cast<sockaddr *>(&a), &len);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  int server = accept(lis, nullptr, nullptr);

  ASSERT_NO_FATAL_FAILURE(Offer(PassData(NI_ACCEPTED, 1)));
  // The test's copy of the server socket is closed once it is sent, so only the receiver's copy
  // keeps the connection open.
  ASSERT_TRUE(SendFds(peer_, {server}, SI_AF_INET, SI_SOCK_STREAM));
  close(server);
  NI_HDL out = -1;
  NI_NODEADDR from = {};
  uint16_t port = 9;
  ASSERT_EQ(NiAcceptEx(h_->mHdl, 5000, &out, &from, &port), 0);
  EXPECT_EQ(nitest::Hex(from), nitest::Hex(NI_ADDR_LOCAL_INIT));
  EXPECT_EQ(port, 0);
  EXPECT_EQ(Opcode(ReadFrame(peer_)), NI_OPCODE_HDL_RECEIVED);
  NITAB *n = NiIGetHdl(out);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->mType, NI_ACCEPTED);
  EXPECT_EQ(n->con.mpXhdl, nullptr);
  // The lambda reads the client's local port, which is the peer port that the passed server socket
  // sees.
  EXPECT_EQ(ntohs(n->con.mPeerPort), 0 + [&] {
    sockaddr_in c = {};
    socklen_t l = sizeof c;
    getsockname(client, reinterpret_cast<sockaddr *>(&c), &l);
    return ntohs(c.sin_port);
  }());
  // The handle talks on the passed socket.
  int written = 0;
  ASSERT_EQ(NiWrite(out, "ping", 4, 5000, &written), 0);
  char buf[8];
  // Eight bytes arrive for four bytes of text: NiWrite puts a 4-byte prefix ahead of "ping".
  ASSERT_EQ(recv(client, buf, 8, MSG_WAITALL), 8);
  EXPECT_EQ(std::string(buf + 4, 4), "ping");
  // Nothing more to collect.
  EXPECT_EQ(NiAcceptEx(h_->mHdl, 0, &out, nullptr, nullptr), NIETIMEOUT);
  NiCloseHandle(out);
  close(client);
  close(lis);
}

// Offer-only cases are refused as soon as the offer is read, because of a bad state, a bad count
// or short data. In the other cases the offer is answered with a pid, the descriptors are sent,
// and the receive fails after that. In every case out stays -1, the sender gets NI_OPCODE_ERROR
// with NIEINTERN, and the open descriptor count returns to baseline, so every descriptor received
// was closed.
TEST_F(NiPassTest, ForgedExchangesAreRefusedAndEveryReceivedDescriptorIsClosed) {
  struct Case {
    const char *what;
    std::string data;
    std::function<std::vector<int>()> fds; // empty: the offer alone is refused
    int family, type;
    bool twoMessages;
  };
  // The lambda wraps TcpListener so that the two-listener case can capture it by reference.
  auto tcp = [] { return TcpListener(); };
  const std::vector<Case> cases = {
      {"state NI_FREE", PassData(NI_FREE, 1), nullptr, 0, 0, false},
      {"reverse-invoke state", PassData(NI_RI_LISTEN, 1), nullptr, 0, 0, false},
      {"initial state", PassData(NI_INITIAL_CON, 1), nullptr, 0, 0, false},
      {"count 0", PassData(NI_CONNECTED, 0), nullptr, 0, 0, false},
      {"count 3", PassData(NI_LISTEN, 3), nullptr, 0, 0, false},
      {"count 2 for a connection", PassData(NI_CONNECTED, 2), nullptr, 0, 0, false},
      {"short pass data", std::string(5, '\0'), nullptr, 0, 0, false},
      {"pipe", PassData(NI_CONNECTED, 1), [] { int p[2]; pipe(p); close(p[1]); return std::vector<int>{p[0]}; },
       SI_AF_INET, SI_SOCK_STREAM, false},
      {"regular file", PassData(NI_CONNECTED, 1),
       [] { return std::vector<int>{open("/proc/self/status", O_RDONLY)}; }, SI_AF_INET, SI_SOCK_STREAM, false},
      {"UDP labelled a stream", PassData(NI_CONNECTED, 1),
       [] { return std::vector<int>{socket(AF_INET, SOCK_DGRAM, 0)}; }, SI_AF_INET, SI_SOCK_STREAM, false},
      {"UDP for a connection", PassData(NI_CONNECTED, 1),
       [] { return std::vector<int>{socket(AF_INET, SOCK_DGRAM, 0)}; }, SI_AF_INET, SI_SOCK_DGRAM, false},
      {"unconnected stream as listener", PassData(NI_LISTEN, 1),
       [] { return std::vector<int>{socket(AF_INET, SOCK_STREAM, 0)}; }, SI_AF_INET, SI_SOCK_STREAM, false},
      {"two IP listeners", PassData(NI_LISTEN, 2), [&] { return std::vector<int>{tcp(), tcp()}; }, SI_AF_INET,
       SI_SOCK_STREAM, true},
      {"two descriptors in one message", PassData(NI_CONNECTED, 1),
       [] { return std::vector<int>{socket(AF_INET, SOCK_STREAM, 0), socket(AF_INET, SOCK_STREAM, 0)}; },
       SI_AF_INET, SI_SOCK_STREAM, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The baseline is taken before the case makes its descriptors, so both those descriptors and
    // any copies the receiver got must be closed by the end.
    const int baseline = nitest::OpenDescriptors();
    const std::string offer = Control(NI_OPCODE_HDL_OFFER, 0, c.data);
    ASSERT_GT(send(peer_, offer.data(), offer.size(), 0), 0);
    NI_HDL out = -1;
    if (!c.fds) {
      EXPECT_EQ(NiAcceptEx(h_->mHdl, 5000, &out, nullptr, nullptr), NIEINTERN);
      EXPECT_NE(Field(9).find("invalid internal state"), std::string::npos) << Field(9);
    } else {
      EXPECT_EQ(NiAcceptEx(h_->mHdl, 0, &out, nullptr, nullptr), NIETIMEOUT);
      ASSERT_EQ(Opcode(ReadFrame(peer_)), NI_OPCODE_HDL_PID);
      std::vector<int> fds = c.fds();
      // With twoMessages, each descriptor goes in a message of its own. Otherwise all of them
      // travel in one message.
      if (c.twoMessages) {
        for (int fd : fds)
          ASSERT_TRUE(SendFds(peer_, {fd}, c.family, c.type));
      } else {
        ASSERT_TRUE(SendFds(peer_, fds, c.family, c.type));
      }
      // The test's own copies are closed, so only copies held by NI can stay above the baseline.
      for (int fd : fds)
        close(fd);
      EXPECT_NE(NiAcceptEx(h_->mHdl, 5000, &out, nullptr, nullptr), 0);
    }
    EXPECT_EQ(out, -1);
    // The sender learns it.
    const std::string answer = ReadFrame(peer_);
    EXPECT_EQ(Opcode(answer), NI_OPCODE_ERROR);
    EXPECT_EQ(Rc(answer), NIEINTERN);
    EXPECT_EQ(nitest::OpenDescriptors(), baseline);
    // The connection takes the next offer (a fresh pair keeps the cases apart).
    NiCloseHandle(h_->mHdl);
    close(peer_);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    h_ = Wrap(fds[0]);
  }
}

// NiBufIIn is called directly. It gives NIEACCEPT once a passed handle is ready in
// x->mpAcceptedHdl. A second offer before that handle is collected gives NIEINTERN and an error
// frame to the sender, while the first handle stays.
TEST_F(NiPassTest, ASecondOfferBeforeTheFirstHandleIsCollectedIsRefused) {
  int lis = TcpListener();
  ASSERT_NO_FATAL_FAILURE(Offer(PassData(NI_LISTEN, 1)));
  ASSERT_TRUE(SendFds(peer_, {lis}, SI_AF_INET, SI_SOCK_STREAM));
  close(lis);
  NI_XHDL *x = h_->con.mpXhdl;
  ASSERT_EQ(NiBufIIn(h_, x, 5000), NIEACCEPT);
  ASSERT_NE(x->mpAcceptedHdl, nullptr);
  EXPECT_EQ(x->mpAcceptedHdl->mType, NI_LISTEN);
  EXPECT_EQ(Opcode(ReadFrame(peer_)), NI_OPCODE_HDL_RECEIVED);
  const std::string again = Control(NI_OPCODE_HDL_OFFER, 0, PassData(NI_CONNECTED, 1));
  ASSERT_GT(send(peer_, again.data(), again.size(), 0), 0);
  EXPECT_EQ(NiBufIIn(h_, x, 5000), NIEINTERN);
  EXPECT_EQ(Opcode(ReadFrame(peer_)), NI_OPCODE_ERROR);
  // The first handle is still there to be collected.
  NI_HDL out = -1;
  EXPECT_EQ(NiAcceptEx(h_->mHdl, 0, &out, nullptr, nullptr), 0);
  EXPECT_EQ(NiIGetHdl(out)->mType, NI_LISTEN);
  NiCloseHandle(out);
}

// NiPeek reads the user message into the handle without taking it. While that message waits, the
// offer sent after it is not read, so NiAcceptEx times out. Once NiRead takes "hello", a
// zero-timeout accept reads the offer and answers with the pid.
TEST_F(NiPassTest, AMessageAheadOfAPassedHandleIsNotReplacedAndTheHandleFollowsIt) {
  int lis = TcpListener();
  std::string user;
  PutBe32(&user, 5);
  user += "hello";
  ASSERT_GT(send(peer_, user.data(), user.size(), 0), 0);
  char buf[16];
  int got = 0;
  // The message is read into the handle but not taken yet.
  EXPECT_EQ(NiPeek(h_->mHdl, 5000), 0);
  NI_HDL out = -1;
  EXPECT_EQ(NiAcceptEx(h_->mHdl, 100, &out, nullptr, nullptr), NIETIMEOUT);
  // An offer behind it is not read while the message waits.
  const std::string offer = Control(NI_OPCODE_HDL_OFFER, 0, PassData(NI_LISTEN, 1));
  ASSERT_GT(send(peer_, offer.data(), offer.size(), 0), 0);
  EXPECT_EQ(NiAcceptEx(h_->mHdl, 100, &out, nullptr, nullptr), NIETIMEOUT);
  ASSERT_EQ(NiRead(h_->mHdl, buf, sizeof buf, 0, &got), 0);
  EXPECT_EQ(std::string(buf, size_t(got)), "hello");
  EXPECT_EQ(NiAcceptEx(h_->mHdl, 0, &out, nullptr, nullptr), NIETIMEOUT);
  ASSERT_EQ(Opcode(ReadFrame(peer_)), NI_OPCODE_HDL_PID);
  ASSERT_TRUE(SendFds(peer_, {lis}, SI_AF_INET, SI_SOCK_STREAM));
  close(lis);
  ASSERT_EQ(NiAcceptEx(h_->mHdl, 5000, &out, nullptr, nullptr), 0);
  NiCloseHandle(out);
}

// With nip_connlocal at 0, the loopback connection stays on IPv4 TCP, as the "I4; ST" in the text
// shows. NiBufSendHandle refuses to pass over it with NIEINVAL, and both the error detail and the
// trace name the handle con.
TEST_F(NiPassTest, PassingOverTcpIsRefused) {
  Level(1);
  nip_connlocal = 0;
  uint16_t port = NI_FIND_FREE_PORT;
  NI_HDL lis = -1, con = -1, acc = -1;
  ASSERT_EQ(NiBufServerHandleForPort(&port, &lis), 0);
  NI_NODEADDR lo = NI_ADDR_LOCAL_I4_INIT;
  ASSERT_EQ(NiBufHandleForAddr(&lo, port, 5000, &con), 0);
  ASSERT_EQ(NiAcceptEx(lis, 5000, &acc, nullptr, nullptr), 0);
  EXPECT_EQ(NiBufSendHandle(con, lis, 1000, 1), NIEINVAL);
  char text[64];
  snprintf(text, sizeof text, "got nonlocal hdl %d (I4; ST)", con);
  EXPECT_NE(Field(9).find(text), std::string::npos) << Field(9);
  EXPECT_NE(Trace().find(text), std::string::npos);
  NiCloseHandle(acc);
  NiCloseHandle(con);
  NiCloseHandle(lis);
}

// With a timeout of 0, NiBufSendHandle sends the offer and returns NIETIMEOUT while it waits for
// the pid. After the peer closes, NiAcceptEx gives a failure other than a timeout. The failure is
// kept for the next NiWrite, and mpSendHdl is cleared. The count drops only by peer_, so NI holds
// no copy of passHdl.
TEST_F(NiPassTest, ASenderWhosePeerVanishesKeepsTheFailureAndNoDescriptor) {
  uint16_t port = NI_FIND_FREE_PORT;
  NI_HDL passHdl = -1;
  ASSERT_EQ(NiServerHandleForPort(&port, &passHdl), 0);
  const int baseline = nitest::OpenDescriptors();
  EXPECT_EQ(NiBufSendHandle(h_->mHdl, passHdl, 0, 1), NIETIMEOUT);
  EXPECT_EQ(Opcode(ReadFrame(peer_)), NI_OPCODE_HDL_OFFER);
  close(peer_);
  peer_ = -1;
  NI_HDL out = -1;
  const NI_RC rc = NiAcceptEx(h_->mHdl, 5000, &out, nullptr, nullptr);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, NIETIMEOUT);
  // Saved: the next call still reports a failure, no transfer is left open.
  int written = 0;
  EXPECT_NE(NiWrite(h_->mHdl, "x", 1, 0, &written), 0);
  EXPECT_EQ(h_->con.mpXhdl->mpSendHdl, nullptr);
  EXPECT_EQ(nitest::OpenDescriptors(), baseline - 1); // the peer's end only
  NiCloseHandle(passHdl);
}

// ---- two processes ---------------------------------------------------------------------

// The receiving process: collects one handle (seen first by a select set with
// the connect bit) and works with it as mode says; the exit code tells.
int Receive(int fd, char mode) {
  // Each exit code from 10 to 20 marks the step that failed.
  NITAB *h = Wrap(fd);
  if (h == nullptr)
    return 10;
  NISEL *set = nullptr;
  if (NiSelNewSet(&set) != 0 || NiSelSet(set, h->mHdl, NISEL_CONNECT, nullptr) != 0)
    return 11;
  unsigned char r = 0, w = 0, c = 0;
  int ready = -1;
  // The loop polls up to 50 times at 200 ms each, about 10 s in all, until NiSelNext names a ready
  // handle.
  for (int i = 0; i < 50 && ready == -1; ++i) {
    NiSelSelect(set, 200);
    ready = NiSelNext(set, &r, &w, &c, nullptr);
  }
  // The passed handle must be reported on h with the connect bit set.
  if (ready != h->mHdl || c != 1)
    return 12;
  NI_HDL out = -1;
  if (NiAcceptEx(h->mHdl, 5000, &out, nullptr, nullptr) != 0)
    return 13;
  NITAB *n = NiIGetHdl(out);
  char buf[16];
  int got = 0;
  if (mode == 'L') {
    // Both listening sockets, stored by their family; accepted connections buffered.
    if (n->mType != NI_LISTEN || n->lis.mUDSocket.family != SI_AF_UNIX || n->lis.mIPSocket.family != SI_AF_INET ||
        n->lis.mpAcceptInit != NiBufIHdlInit)
      return 14;
    NI_HDL acc = -1;
    if (NiAcceptEx(out, 10000, &acc, nullptr, nullptr) != 0)
      return 15;
    if (NiRead(acc, buf, sizeof buf, 10000, &got) != 0 || std::string(buf, size_t(got)) != "hello")
      return 16;
    if (NiWrite(acc, "world", 5, 5000, &got) != 0)
      return 17;
    // After the write side is shut, NiPeek waits up to 5 s, so the process stays until the parent
    // has read "world" and closed its client.
    NiShutdownHandle(acc, 1);
    NiPeek(acc, 5000);
  } else if (mode == 'P') {
    // A plain connection passed without its settings: buffered, message mode, non-blocking.
    if (n->mType != NI_ACCEPTED || n->con.mpXhdl == nullptr || n->con.mpXhdl->mTalkmode != NI_MESG_IO ||
        n->mBlockMode != 0)
      return 18;
    if (NiRead(out, buf, sizeof buf, 10000, &got) != 0 || std::string(buf, size_t(got)) != "plain")
      return 19;
  } else if (mode == 'B') {
    if (n->con.mpXhdl == nullptr || NiWrite(out, "moved", 5, 5000, &got) != 0)
      return 20;
  }
  NiSelDestroySet(&set);
  return 0;
}

// Output is flushed before fork so that buffered text is not written twice. The child leaves
// through _exit with Receive's code, so the copied test framework never runs its exit handlers.
// The parent keeps fds[0].
pid_t StartReceiver(int *pFd, char mode) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(Receive(fds[1], mode));
  }
  close(fds[1]);
  *pFd = fds[0];
  return pid;
}

// Wait gives the child's exit code, or -1 when waitpid fails or the child did not exit normally,
// for example when a signal killed it.
int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// The listener carries both a Unix and an IP socket. In 'L' mode the receiver accepts this
// process's client on the passed listener, reads "hello" and answers "world".
TEST_F(NiPassTest, AListenHandleWithBothSocketsGoesToAnotherProcessThatAcceptsOnIt) {
  uint16_t port = NI_FIND_FREE_PORT;
  NI_HDL lis = -1;
  ASSERT_EQ(NiBufServerHandleForPort(&port, &lis), 0);
  ASSERT_NE(NiIGetHdl(lis)->lis.mUDSocket.socketNo, NI_INVALID_SOCK);
  int fd = -1;
  pid_t child = StartReceiver(&fd, 'L');
  ASSERT_GT(child, 0);
  NITAB *c = Wrap(fd);
  ASSERT_NE(c, nullptr);
  // Flag 1 passes the handle with its settings.
  NI_RC rc = NiBufSendHandle(c->mHdl, lis, 10000, 1);
  EXPECT_EQ(rc, 0);
  // The listener now lives on in the receiver; this process lets go of it
  // without removing its socket file.
  NiCloseHandleKP(lis);
  NI_HDL client = -1;
  NI_NODEADDR lo = NI_ADDR_LOCAL_I4_INIT;
  ASSERT_EQ(NiBufHandleForAddr(&lo, port, 5000, &client), 0);
  int written = 0;
  ASSERT_EQ(NiWrite(client, "hello", 5, 5000, &written), 0);
  char buf[16];
  int got = 0;
  ASSERT_EQ(NiRead(client, buf, sizeof buf, 10000, &got), 0);
  EXPECT_EQ(std::string(buf, size_t(got)), "world");
  NiCloseHandle(client);
  EXPECT_EQ(Wait(child), 0);
  NiCloseHandle(c->mHdl);
}

TEST_F(NiPassTest, PassedConnectionsArriveAsAskedAndTheSendersBufferedHandleIsSpent) {
  uint16_t port = NI_FIND_FREE_PORT;
  NI_HDL lis = -1;
  ASSERT_EQ(NiBufServerHandleForPort(&port, &lis), 0);
  NI_NODEADDR lo = NI_ADDR_LOCAL_I4_INIT;

  // A plain connection with settings flag 0.
  {
    NI_HDL plainLis = -1, client = -1, acc = -1;
    uint16_t p2 = NI_FIND_FREE_PORT;
    ASSERT_EQ(NiServerHandleForPort(&p2, &plainLis), 0);
    ASSERT_EQ(NiRawHandleForAddr(&lo, p2, 5000, &client), 0);
    ASSERT_EQ(NiAcceptEx(plainLis, 5000, &acc, nullptr, nullptr), 0);
    int fd = -1;
    pid_t child = StartReceiver(&fd, 'P');
    NITAB *c = Wrap(fd);
    // Flag 0 passes the accepted connection without its settings. The child checks that it arrives
    // buffered, in message mode and non-blocking.
    EXPECT_EQ(NiBufSendHandle(c->mHdl, acc, 10000, 0), 0);
    int written = 0;
    ASSERT_EQ(NiWrite(client, "plain", 5, 5000, &written), 0);
    EXPECT_EQ(Wait(child), 0);
    for (NI_HDL h : {acc, client, plainLis, c->mHdl})
      NiCloseHandle(h);
  }

  // A buffered connection: once it is passed, this process's handle gives
  // NIEPASSED once and NIEINTERN after.
  NI_HDL client = -1, acc = -1;
  ASSERT_EQ(NiBufHandleForAddr(&lo, port, 5000, &client), 0);
  ASSERT_EQ(NiAcceptEx(lis, 5000, &acc, nullptr, nullptr), 0);
  ASSERT_NE(NiIGetHdl(acc)->con.mpXhdl, nullptr);
  int fd = -1;
  pid_t child = StartReceiver(&fd, 'B');
  NITAB *c = Wrap(fd);
  // After this pass, the child writes "moved" on the connection, and the client here reads it.
  EXPECT_EQ(NiBufSendHandle(c->mHdl, acc, 10000, 1), 0);
  char buf[16];
  int got = 0;
  ASSERT_EQ(NiRead(client, buf, sizeof buf, 10000, &got), 0);
  EXPECT_EQ(std::string(buf, size_t(got)), "moved");
  EXPECT_EQ(NiWrite(acc, "x", 1, 0, &got), NIEPASSED);
  EXPECT_EQ(NiRead(acc, buf, sizeof buf, 0, &got), NIEINTERN);
  NiCloseHandle(client);
  EXPECT_EQ(Wait(child), 0);
  for (NI_HDL h : {acc, lis, c->mHdl})
    NiCloseHandle(h);
}

// A peer of another user: the receiver refuses its offer, the sender offers
// it nothing.
TEST_F(NiPassTest, APeerOfAnotherUserTakesNoPartEitherWay) {
  // Without root the test is skipped. The child must drop to user and group 65534.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a peer as user 65534";
  const std::string path = dir_ + "/peer";
  // The directory and the socket file are made open to all, so the child can still connect after
  // it drops to user 65534.
  chmod(dir_.c_str(), 0777);
  int srv = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  chmod(path.c_str(), 0777);
  ASSERT_EQ(listen(srv, 2), 0);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // The group is set first, because after setuid the process may no longer change its group.
    // Exit codes 30 to 35 mark the step that failed.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(30);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      _exit(31);
    const std::string offer = Control(NI_OPCODE_HDL_OFFER, 0, PassData(NI_CONNECTED, 1));
    if (send(s, offer.data(), offer.size(), 0) <= 0)
      _exit(32);
    const std::string answer = ReadFrame(s);
    if (Opcode(answer) != NI_OPCODE_ERROR || Rc(answer) != NIEINTERN)
      _exit(33);
    // Then the other way: nothing at all may arrive.
    int again = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(again, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      _exit(34);
    char c;
    // recv gives 0 only on an orderly close. That happens when the parent closes s without sending
    // anything.
    _exit(recv(again, &c, 1, 0) == 0 ? 0 : 35);
  }
  int fd = accept(srv, nullptr, nullptr);
  NITAB *r = Wrap(fd);
  NI_HDL out = -1;
  // The first connection offers a handle, and the receiver refuses it with NIEINTERN and "not a
  // trusted one". The child checks for the error frame.
  EXPECT_EQ(NiAcceptEx(r->mHdl, 5000, &out, nullptr, nullptr), NIEINTERN);
  EXPECT_NE(Field(9).find("not a trusted one"), std::string::npos) << Field(9);
  NiCloseHandle(r->mHdl);

  fd = accept(srv, nullptr, nullptr);
  NITAB *s = Wrap(fd);
  uint16_t port = NI_FIND_FREE_PORT;
  NI_HDL passHdl = -1;
  ASSERT_EQ(NiServerHandleForPort(&port, &passHdl), 0);
  // On the second connection NiBufSendHandle returns NIEINTERN. The child sees no offer, and
  // mpSendHdl is left null.
  EXPECT_EQ(NiBufSendHandle(s->mHdl, passHdl, 1000, 1), NIEINTERN);
  EXPECT_EQ(s->con.mpXhdl->mpSendHdl, nullptr);
  NiCloseHandle(s->mHdl);
  EXPECT_EQ(Wait(child), 0);
  NiCloseHandle(passHdl);
  close(srv);
}

} // namespace
