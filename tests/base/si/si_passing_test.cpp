// Descriptor passing over Unix domain sockets: the record on the wire, a real
// hand-over between two processes, and malformed messages, after which no
// received descriptor may stay open.
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/base/si/si_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds the record that travels with a descriptor: four zero bytes, a big-endian 16-bit length, a
// version byte, then family and type as big-endian 32-bit values. That is 4 + 2 + 1 + 8 = 15
// bytes. With AF_INET and SOCK_STREAM it gives the bytes in want below: length 0x0f, family 2,
// type 1. A length above 15 announces extension bytes that the caller appends.
Bytes info_record(int family, int type, unsigned length = 15, unsigned char version = 0) {
  Bytes r = {0, 0, 0, 0, (unsigned char)(length >> 8), (unsigned char)length, version};
  for (uint32_t v : {(uint32_t)family, (uint32_t)type})
    for (int shift = 24; shift >= 0; shift -= 8)
      r.push_back((unsigned char)(v >> shift));
  return r;
}

// Sends data with the descriptors as one control message of the given kind.
void send_raw(int fd, const Bytes &data, const std::vector<int> &fds, int level = SOL_SOCKET,
              int type = SCM_RIGHTS) {
  // The const_cast is needed only because iovec takes a non-const pointer; sendmsg only reads the
  // data.
  struct iovec iov = {const_cast<unsigned char *>(data.data()), data.size()};
  // The cmsghdr member aligns the buffer for a control header, and the byte array leaves room for
  // up to 8 descriptors.
  union {
    struct cmsghdr h;
    unsigned char b[CMSG_SPACE(8 * sizeof(int))];
  } ctl;
  memset(&ctl, 0, sizeof ctl);
  struct msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  // With no descriptors no control buffer is attached at all, which is the "no control data" case.
  if (!fds.empty()) {
    m.msg_control = ctl.b;
    // msg_controllen uses the padded CMSG_SPACE and cmsg_len the unpadded CMSG_LEN; for one int
    // these are 24 and 20 on this platform.
    m.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  // A failing ASSERT here only returns from this helper. A short send shows errno.
  ASSERT_EQ(sendmsg(fd, &m, 0), (ssize_t)data.size()) << strerror(errno);
}

// a and b are the two ends of one Unix domain socket pair, made fresh for each test.
class SiPassing : public sitest::SiTest {
protected:
  // The fields are socketNo, family, type and lastError, in the order the initializers here use.
  SI_SOCK a{-1, 0, 0, 0}, b{-1, 0, 0, 0};
  void SetUp() override {
    SiTest::SetUp();
    // SiInit must succeed before the pair is made and used.
    ASSERT_EQ(SiInit(nullptr), SI_OK);
    sitest::uds_pair(&a, &b);
  }
  void TearDown() override {
    siOs = siOsSystem;
    SiClose(&a);
    SiClose(&b);
    SiTest::TearDown();
  }
};

// A child process connects a TCP socket to a loopback listener and passes it twice over b. The
// parent reads the first pass by hand to check the wire form and the second through SiRecvSocket.
// Then it writes through both to show that they are one connection.
TEST_F(SiPassing, BetweenTwoProcesses) {
  SI_SOCK l;
  ASSERT_EQ(SiSocketIPv4(SOCK_STREAM, &l), SI_OK);
  // The listener's port is read back after listen so the child can connect to it.
  ASSERT_EQ(SiBind(&l, SI_INADDR_LOOPBACK, 4, nullptr), SI_OK);
  ASSERT_EQ(SiListen(&l, 1), SI_OK);
  uint16_t port = sitest::port_of(&l);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child connects and hands its connection over twice.
    close(a.socketNo);
    SI_SOCK t;
    bool ok = SiSocketIPv4(SOCK_STREAM, &t) == SI_OK &&
              SiConnect(&t, SI_INADDR_LOOPBACK, 4, &port) == SI_OK &&
              SiSendSocket(&b, &t, nullptr) == SI_OK && SiSendSocket(&b, &t, nullptr) == SI_OK;
    // The child may close its own descriptor once it is sent, because the parent receives its own
    // copies.
    close(t.socketNo);
    char done;
    // The child stays until the parent writes its byte at the end and exits 0 only if every step
    // succeeded. _exit skips the parent's exit handlers and stdio flushing in the child.
    ok = read(b.socketNo, &done, 1) == 1 && ok;
    _exit(ok ? 0 : 1);
  }
  // The parent closes its copy of the child's end. b is set to -1 first so TearDown's SiClose(&b)
  // is not given that number again.
  SI_SOCK child = b;
  b.socketNo = -1;
  SiClose(&child);
  SI_SOCK server;
  // The accepted socket is the far end of the connection being passed.
  ASSERT_EQ(SiAccept(&l, nullptr, 0, nullptr, &server), SI_OK);

  // The first hand-over as it is on the wire.
  unsigned char data[32] = {};
  // Exactly 15 bytes are read, so the second record stays queued for SiRecvSocket.
  struct iovec iov = {data, 15};
  union {
    struct cmsghdr h;
    unsigned char b[64];
  } ctl;
  struct msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl.b;
  m.msg_controllen = sizeof ctl.b;
  ASSERT_EQ(recvmsg(a.socketNo, &m, 0), 15);
  const unsigned char want[15] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00,
                                  0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(memcmp(data, want, 15), 0);
  // 24 and 20 are CMSG_SPACE and CMSG_LEN of one int, the same as in the send test.
  EXPECT_EQ(m.msg_controllen, 24u);
  struct cmsghdr *c = CMSG_FIRSTHDR(&m);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cmsg_len, 20u);
  EXPECT_EQ(c->cmsg_level, SOL_SOCKET);
  EXPECT_EQ(c->cmsg_type, SCM_RIGHTS);
  int raw;
  memcpy(&raw, CMSG_DATA(c), sizeof raw);
  // The raw descriptor is wrapped by hand so the layer's SiSend can write through it.
  SI_SOCK first = {raw, AF_INET, SOCK_STREAM, 0};

  // The second through the layer.
  SI_SOCK got = {-1, 0, 0, 99};
  ASSERT_EQ(SiRecvSocket(&a, &got), SI_OK) << a.lastError;
  EXPECT_EQ(got.family, AF_INET);
  EXPECT_EQ(got.type, SOCK_STREAM);
  EXPECT_EQ(got.lastError, 0);
  EXPECT_TRUE(traced("SiRecvSocket: received sock " + std::to_string(got.socketNo) +
                     " (AF_INET, SOCK_STREAM)"))
      << trace;

  // Both are the child's connection, now in this process.
  char buf[8] = {};
  uint32_t n;
  // Both writes go down the same TCP connection, so the server reads "onetwo" in order. The loop
  // is needed because one SiRecv may return fewer bytes.
  ASSERT_EQ(SiSend(&first, "one", 3, 0, &n), SI_OK);
  ASSERT_EQ(SiSend(&got, "two", 3, 0, &n), SI_OK);
  std::string seen;
  while (seen.size() < 6 && SiRecv(&server, buf, sizeof buf, 0, &n) == SI_OK && n > 0)
    seen.append(buf, n);
  EXPECT_EQ(seen, "onetwo");

  SiClose(&first);
  SiClose(&got);
  SiClose(&server);
  SiClose(&l);
  // Wakes the child's read so it can exit.
  ASSERT_EQ(write(a.socketNo, "x", 1), 1);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Holds a copy of the control buffer from the last sendmsg that the layer made.
Bytes g_sent_control;
ssize_t record_sendmsg(int fd, const struct msghdr *m, int flags) {
  const unsigned char *p = static_cast<const unsigned char *>(m->msg_control);
  g_sent_control.assign(p, p + m->msg_controllen);
  return sendmsg(fd, m, flags);
}

TEST_F(SiPassing, SendBuildsOneRightsMessage) {
  siOs.sendmsg = record_sendmsg;
  SI_SOCK passed = {a.socketNo, AF_UNIX, SOCK_STREAM, 0};
  ASSERT_EQ(SiSendSocket(&b, &passed, nullptr), SI_OK);
  // One descriptor takes 24 bytes of control data, and its header says 20.
  ASSERT_EQ(g_sent_control.size(), 24u);
  struct cmsghdr h;
  memcpy(&h, g_sent_control.data(), sizeof h);
  EXPECT_EQ(h.cmsg_len, 20u);
  EXPECT_EQ(h.cmsg_level, SOL_SOCKET);
  EXPECT_EQ(h.cmsg_type, SCM_RIGHTS);
  SI_SOCK got;
  ASSERT_EQ(SiRecvSocket(&a, &got), SI_OK);
  EXPECT_EQ(got.family, AF_UNIX);
  SiClose(&got);

  // A send that does not take the whole record.
  siOs.sendmsg = [](int, const struct msghdr *, int) -> ssize_t { return 9; };
  // The stub claims 9 of the 15 record bytes, so the send is refused with 2050 and the trace shows
  // both lengths.
  EXPECT_EQ(SiSendSocket(&b, &passed, nullptr), SI_EINTERN);
  EXPECT_EQ(b.lastError, 2050);
  EXPECT_TRUE(traced("SiSendSocket: invalid sent data length (9<>15)")) << trace;
}

TEST_F(SiPassing, ReceiveOnlyOnUnixDomainSockets) {
  // The counter is static because a lambda without captures can reach only static storage.
  static int calls;
  calls = 0;
  siOs.recvmsg = [](int, struct msghdr *, int) -> ssize_t { return ++calls, -1; };
  SI_SOCK ip = {a.socketNo, AF_INET, SOCK_STREAM, 77};
  SI_SOCK got = {-1, 0, 0, 0};
  EXPECT_EQ(SiRecvSocket(&ip, &got), SI_EINVAL);
  EXPECT_EQ(ip.lastError, 77);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(got.socketNo, -1);
  EXPECT_TRUE(traced("SiRecvSocket: invalid protocol family")) << trace;
}

// The record announces length 20 and version 3, so 5 extension bytes, "abcde", follow the 15. The
// layer must read and drop them and leave "XY" queued.
TEST_F(SiPassing, LongerRecordIsReadAndDropped) {
  SI_SOCK x, y;
  sitest::uds_pair(&x, &y);
  Bytes msg = info_record(AF_UNIX, SOCK_STREAM, 20, 3);
  msg.insert(msg.end(), {'a', 'b', 'c', 'd', 'e', 'X', 'Y'});
  // x is passed and y stays here, so a write through the received socket can be seen arriving at
  // y.
  send_raw(b.socketNo, msg, {x.socketNo});
  SI_SOCK got;
  ASSERT_EQ(SiRecvSocket(&a, &got), SI_OK) << a.lastError;
  EXPECT_TRUE(traced("SiRecvSocket: longer socket info received (version 3)")) << trace;
  char rest[4] = {};
  uint32_t n = 0;
  ASSERT_EQ(SiRecv(&a, rest, sizeof rest, 0, &n), SI_OK);
  EXPECT_EQ(std::string(rest, n), "XY");
  // The received one is the same socket as x.
  ASSERT_EQ(SiSend(&got, "!", 1, 0, &n), SI_OK);
  ASSERT_EQ(SiRecv(&y, rest, 1, 0, &n), SI_OK);
  EXPECT_EQ(rest[0], '!');
  SiClose(&got);
  SiClose(&x);
  SiClose(&y);
}

// A message that must be refused; fds are the descriptors it carries.
struct Bad {
  const char *name;
  Bytes data;
  std::vector<int> fds;
  const char *line;
  bool closeWriter; // the sender ends its side after the message
};

// Runs one case per round. The sockets and the pipe are made fresh each round because the table
// holds their descriptor numbers and each receive must start on an empty pair.
TEST_F(SiPassing, MalformedMessagesCloseWhatArrived) {
  // The bound 7 must equal the number of entries in cases.
  for (int round = 0; round < 7; round++) {
    SI_SOCK rx, tx;
    sitest::uds_pair(&rx, &tx);
    SI_SOCK s1, s2, s3;
    sitest::uds_pair(&s1, &s2);
    ASSERT_EQ(SiSocketIPv4(SOCK_DGRAM, &s3), SI_OK);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    Bytes good = info_record(AF_UNIX, SOCK_STREAM);
    // The cases are a short record, more than one descriptor, no descriptor, a non-socket or a
    // socket of the wrong type for what the record announces, and an extension cut short. In the
    // last case the record claims 20 bytes but only 2 of 5 extension bytes follow, and the writer
    // is shut so the read ends instead of blocking.
    const Bad cases[] = {
        {"short data",
         Bytes(good.begin(), good.begin() + 10),
         {s1.socketNo},
         "SiRecvSocket: invalid received data length (10<>15)",
         false},
        {"two descriptors",
         good,
         {s1.socketNo, s2.socketNo},
         "SiRecvSocket: no valid message received",
         false},
        {"three descriptors, control data cut",
         good,
         {s1.socketNo, s2.socketNo, s3.socketNo},
         "SiRecvSocket: no valid message received",
         false},
        {"no control data", good, {}, "SiRecvSocket: no valid message received", false},
        {"a pipe announced as a stream socket",
         info_record(AF_INET, SOCK_STREAM),
         {pipefd[0]},
         "is no socket of the announced kind (AF_INET, SOCK_STREAM)",
         false},
        {"a datagram socket announced as stream",
         info_record(AF_INET, SOCK_STREAM),
         {s3.socketNo},
         "is no socket of the announced kind",
         false},
        {"extension cut short",
         [&] {
           Bytes m = info_record(AF_UNIX, SOCK_STREAM, 20);
           m.insert(m.end(), {'a', 'b'});
           return m;
         }(),
         {s1.socketNo},
         "SiRecvSocket: invalid socket info received (2<>5)",
         true},
    };
    const Bad &c = cases[round];
    SCOPED_TRACE(c.name);
    trace.clear();
    send_raw(tx.socketNo, c.data, c.fds);
    if (c.closeWriter) {
      ASSERT_EQ(SiShutdown(&tx, SI_SHUT_WR), SI_OK);
    }
    // The count is taken after the send, while the descriptors are still in flight. Any descriptor
    // the refused receive takes in must be closed again to keep the count equal.
    int before = sitest::open_fds();
    // socketNo -5 is a sentinel; a refused receive must leave got untouched.
    SI_SOCK got = {-5, 0, 0, 0};
    EXPECT_EQ(SiRecvSocket(&rx, &got), SI_EINTERN);
    EXPECT_EQ(rx.lastError, 2050);
    EXPECT_EQ(got.socketNo, -5);
    EXPECT_EQ(sitest::open_fds(), before);
    EXPECT_TRUE(traced(c.line)) << trace;
    // Every socket of the round is closed, so the next round starts from the same count.
    for (SI_SOCK *s : {&rx, &tx, &s1, &s2, &s3})
      SiClose(s);
    close(pipefd[0]);
    close(pipefd[1]);
  }
}

// recvmsg that delivers a real message and then marks it as cut.
ssize_t recvmsg_ctrunc(int fd, struct msghdr *m, int flags) {
  // A real message, descriptor included, arrives first and is then marked as cut. The layer must
  // still close what came in.
  ssize_t n = recvmsg(fd, m, flags);
  m->msg_flags |= MSG_CTRUNC;
  return n;
}

// recvmsg that hands out a control message of another kind.
ssize_t recvmsg_other_kind(int, struct msghdr *m, int) {
  // Fills the caller's own buffers with a valid record but a control message of type 99. Nothing
  // is read from the socket and no descriptor arrives.
  Bytes r = info_record(AF_UNIX, SOCK_STREAM);
  memcpy(m->msg_iov[0].iov_base, r.data(), 15);
  struct cmsghdr *c = CMSG_FIRSTHDR(m);
  c->cmsg_len = CMSG_LEN(sizeof(int));
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = 99;
  m->msg_controllen = CMSG_SPACE(sizeof(int));
  m->msg_flags = 0;
  return 15;
}

// One real record is queued. The truncated receive consumes it, and the foreign-kind stub never
// reads the socket, so the queue is empty by the second call.
TEST_F(SiPassing, TruncatedOrForeignControlDataIsRefused) {
  SI_SOCK x, y;
  sitest::uds_pair(&x, &y);
  send_raw(b.socketNo, info_record(AF_UNIX, SOCK_STREAM), {x.socketNo});
  int before = sitest::open_fds();
  // The count was taken after send_raw, so the descriptor that recvmsg_ctrunc really delivers must
  // be closed by the layer.
  siOs.recvmsg = recvmsg_ctrunc;
  SI_SOCK got;
  EXPECT_EQ(SiRecvSocket(&a, &got), SI_EINTERN);
  EXPECT_EQ(a.lastError, 2050);
  EXPECT_EQ(sitest::open_fds(), before);

  siOs.recvmsg = recvmsg_other_kind;
  EXPECT_EQ(SiRecvSocket(&a, &got), SI_EINTERN);
  EXPECT_TRUE(traced("SiRecvSocket: no valid descriptor received")) << trace;
  EXPECT_EQ(sitest::open_fds(), before);
  SiClose(&x);
  SiClose(&y);
}

} // namespace
