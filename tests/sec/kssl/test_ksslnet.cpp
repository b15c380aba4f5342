// The SSL adapter's socket glue on real socket pairs: reads and writes that
// would block, a peer that closed, waiting with poll (with the system call
// table where the system will not fail on demand), connection checks, block
// modes and the wait timer.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/si/siux.h"
#include "tests/sec/kssl/kssltest.h"

namespace {

using kssltest::KsslTest;

// Counts each poll that goes through the adapter's call table, so a test can tell whether a read,
// write or peek waited. SetUp resets it because it is shared by every test in the process.
std::atomic<int> pollCalls{0};
// Number of coming polls that fail with ENOMEM before the system's poll runs again. CountingPoll
// takes one off per failed call, so 3 gives three failures and then a real poll.
std::atomic<int> pollNoMem{0};

// Stands in for poll in siOs. It counts the call and fails with errno ENOMEM while pollNoMem is
// above zero. Otherwise it passes the call unchanged to the system table siOsSystem.
int CountingPoll(struct pollfd *fds, nfds_t n, int timeout) {
  ++pollCalls;
  if (pollNoMem > 0) {
    --pollNoMem;
    errno = ENOMEM;
    return -1;
  }
  return siOsSystem.poll(fds, n, timeout);
}

// Counts receives, so a test can tell a read that went straight to recv from one that polled
// first.
std::atomic<int> recvCalls{0};

// Counts the call and then passes it on unchanged, so the result is always the system's own.
ssize_t CountingRecv(int fd, void *buf, size_t n, int flags) {
  ++recvCalls;
  return siOsSystem.recv(fd, buf, n, flags);
}

// Fixture on a connected Unix stream pair. fds_[0] is the adapter's end, wrapped in sock_ and the
// handle h_. fds_[1] is the peer, which the test writes to, drains or closes.
class KsslNet : public KsslTest {
 protected:
  void SetUp() override {
    KsslTest::SetUp();
    // Writing to a closed peer then fails instead of ending the program.
    ASSERT_EQ(SiInit(nullptr), SI_OK);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    sock_.socketNo = fds_[0];
    sock_.family = SI_AF_UNIX;
    sock_.type = SI_SOCK_STREAM;
    // calloc zero-fills the handle, so each field not set here starts at zero. ni_hdl -1 means no
    // NI handle, and si_sock points at sock_, so the calls use the SI socket path.
    h_ = static_cast<KSSL_HDL>(calloc(1, sizeof *h_));
    h_->ni_hdl = -1;
    h_->si_sock = &sock_;
    pollCalls = 0;
    pollNoMem = 0;
    recvCalls = 0;
    // The table is switched last, so none of the setup work is counted. TearDown copies the whole
    // system table back into siOs.
    siOs.poll = CountingPoll;
    siOs.recv = CountingRecv;
  }
  void TearDown() override {
    // The table is restored before the handle is freed and the descriptors are closed. A
    // descriptor already set to -1 by ClosePeer is skipped.
    siOs = siOsSystem;
    free(h_);
    for (int fd : fds_)
      if (fd >= 0)
        close(fd);
    KsslTest::TearDown();
  }

  // Mode 0 sets O_NONBLOCK, as BlockModeAndStatusResults checks with fcntl.
  void NonBlocking() { ASSERT_EQ(KuvISSLSiSetBlockmode(&sock_, 0), 0); }
  void ClosePeer() {
    close(fds_[1]);
    // Setting -1 keeps TearDown from closing the descriptor a second time.
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  SI_SOCK sock_{};
  KSSL_HDL h_ = nullptr;
};

TEST_F(KsslNet, ReadWouldBlockGetsDataAndSeesTheClose) {
  NonBlocking();
  char buf[16];
  // got starts at 7 to show that a read that would block sets it to 0. With a time-out of 0 it
  // also returns without any poll.
  int32_t got = 7;
  int timeout = 0;
  EXPECT_EQ(KuvISSLNetRead(h_, buf, sizeof buf, 1, &timeout, &got), KSSLERR_EWOULDBLOCK);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(pollCalls, 0);
  ASSERT_EQ(write(fds_[1], "hello", 5), 5);
  EXPECT_EQ(KuvISSLNetRead(h_, buf, sizeof buf, 1, &timeout, &got), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "hello");
  // With a time-out the read waits for the rest of its minimum.
  ASSERT_EQ(write(fds_[1], "ab", 2), 2);
  // Two bytes are already there and the minimum is 4. The read can finish only after this thread
  // writes the last two, so it has to wait.
  std::thread late([this] { EXPECT_EQ(write(fds_[1], "cd", 2), 2); });
  timeout = 10000;
  EXPECT_EQ(KuvISSLNetRead(h_, buf, sizeof buf, 4, &timeout, &got), 0);
  late.join();
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "abcd");
  ClosePeer();
  EXPECT_EQ(KuvISSLNetRead(h_, buf, sizeof buf, 1, &timeout, &got), KSSLERR_CONN_CLOSED);
  // A zero-length buffer and a handle without si_sock are both refused as internal bugs, not as
  // would-block.
  EXPECT_EQ(KuvISSLNetRead(h_, buf, 0, 1, &timeout, &got), KSSLERR_INTERNAL_BUG);
  h_->si_sock = nullptr;
  EXPECT_EQ(KuvISSLNetRead(h_, buf, sizeof buf, 1, &timeout, &got), KSSLERR_INTERNAL_BUG);
}

// A read that took less than it asked for left the socket empty: the next
// read that may wait polls first instead of a receive that would block.
TEST_F(KsslNet, ReadAfterEmptyingTheSocketPollsBeforeItReceives) {
  NonBlocking();
  char buf[16];
  int32_t got = 0;
  int timeout = 10000;
  ASSERT_EQ(write(fds_[1], "hello", 5), 5);
  // Five bytes fill less than the 16-byte buffer, so the socket is now empty. This first read took
  // exactly one receive.
  ASSERT_EQ(KuvISSLNetRead(h_, buf, sizeof buf, 1, &timeout, &got), 0);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(recvCalls, 1);
  std::thread late([this] {
    usleep(50000);
    EXPECT_EQ(write(fds_[1], "world", 5), 5);
  });
  // The writer sleeps first, so this read must wait. recvCalls 2 and pollCalls 1 show that it
  // polled and then made one receive, with no receive that failed before the poll.
  ASSERT_EQ(KuvISSLNetRead(h_, buf, sizeof buf, 1, &timeout, &got), 0);
  late.join();
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "world");
  EXPECT_EQ(recvCalls, 2) << "no receive that would block";
  EXPECT_EQ(pollCalls, 1);
  // Without time to wait the read still looks, and finds nothing.
  timeout = 0;
  // With time-out 0 the read makes a receive (the third) instead of a poll, and reports
  // would-block.
  EXPECT_EQ(KuvISSLNetRead(h_, buf, sizeof buf, 1, &timeout, &got), KSSLERR_EWOULDBLOCK);
  EXPECT_EQ(recvCalls, 3);
  EXPECT_EQ(pollCalls, 1);
  // A read that filled its buffer receives again at once.
  ASSERT_EQ(write(fds_[1], "0123456789abcdefXYZ", 19), 19);
  timeout = 10000;
  // 19 bytes: this read fills all 16 bytes of its buffer, so the next read receives at once. It
  // gets "XYZ" without a poll: 3 + 2 = 5 receives and still one poll.
  ASSERT_EQ(KuvISSLNetRead(h_, buf, sizeof buf, 1, &timeout, &got), 0);
  EXPECT_EQ(got, 16);
  ASSERT_EQ(KuvISSLNetRead(h_, buf, sizeof buf, 1, &timeout, &got), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "XYZ");
  EXPECT_EQ(pollCalls, 1);
  EXPECT_EQ(recvCalls, 5);
}

TEST_F(KsslNet, WriteToAFullSocketWouldBlockOrWaitsForRoom) {
  NonBlocking();
  std::vector<char> chunk(65536, 'x');
  int timeout = 0;
  int32_t written = 0;
  int rc = 0;
  size_t total = 0;
  // Fill the socket until it takes nothing more.
  for (int i = 0; i < 1000 && rc == 0; ++i) {
    // Each round offers 64 KiB and stops at the first non-zero result, after at most 1000 rounds.
    // total adds what each call reports written, the last call included.
    rc = KuvISSLNetWrite(h_, chunk.data(), static_cast<int32_t>(chunk.size()), &timeout, &written);
    total += static_cast<size_t>(written);
  }
  // A full socket with time-out 0 gives would-block at once, without polling.
  ASSERT_EQ(rc, KSSLERR_EWOULDBLOCK);
  EXPECT_EQ(pollCalls, 0);
  // A reader empties the other end once the write waits for room.
  std::atomic<size_t> drained{0};
  // The write below can finish only after room is made for its whole chunk. So the reader drains
  // everything queued until then plus that chunk.
  const size_t want = total + chunk.size();
  std::thread reader([&] {
    // The reader starts draining only after the write has polled, which shows that the write
    // waited for room instead of finding it.
    while (pollCalls == 0)
      usleep(1000);
    char buf[65536];
    while (drained < want) {
      ssize_t n = read(fds_[1], buf, sizeof buf);
      if (n <= 0)
        break;
      drained += static_cast<size_t>(n);
    }
  });
  timeout = 30000;
  EXPECT_EQ(KuvISSLNetWrite(h_, chunk.data(), static_cast<int32_t>(chunk.size()), &timeout, &written), 0);
  EXPECT_EQ(written, static_cast<int32_t>(chunk.size()));
  EXPECT_GT(pollCalls, 0);
  reader.join();
  EXPECT_EQ(drained, want);
  // A zero-length write succeeds.
  EXPECT_EQ(KuvISSLNetWrite(h_, chunk.data(), 0, &timeout, &written), 0);
  ClosePeer();
  EXPECT_EQ(KuvISSLNetWrite(h_, "abc", 3, &timeout, &written), KSSLERR_CONN_CLOSED);
  h_->si_sock = nullptr;
  // Without si_sock a write reports NEED_SI_SOCK, where a read gives INTERNAL_BUG.
  EXPECT_EQ(KuvISSLNetWrite(h_, "abc", 3, &timeout, &written), KSSLERR_NEED_SI_SOCK);
}

TEST_F(KsslNet, PeekWaitsWithPollAndRetriesWhileMemoryLacks) {
  // ev starts at 5 to show that a peek that finds nothing sets it to 0. With time-out 0 it does
  // this without calling the table's poll.
  short ev = 5;
  int timeout = 0;
  EXPECT_EQ(KuvISSLSiPeek(&sock_, SI_POLLIN, &ev, &timeout), 0);
  EXPECT_EQ(pollCalls, 0);
  EXPECT_EQ(ev, 0);
  EXPECT_EQ(KuvISSLSiPeek(nullptr, SI_POLLIN, &ev, &timeout), SI_EINVAL);

  ct_level = 2;
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  // Three ENOMEM failures followed by success make four polls. The trace counts the three retries
  // as "EAGAIN looped 3 times".
  pollNoMem = 3;
  timeout = 20000;
  EXPECT_EQ(KuvISSLSiPeek(&sock_, SI_POLLIN, &ev, &timeout), SI_OK);
  EXPECT_EQ(ev & SI_POLLIN, SI_POLLIN);
  EXPECT_EQ(pollCalls, 4);
  // The time-out comes back reduced by the time spent, but it stays above zero.
  EXPECT_GT(timeout, 0);
  EXPECT_LE(timeout, 20000);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "SSL:SiPoll(sock=" + std::to_string(fds_[0]) + "): poll EAGAIN looped 3 times (max=5000)")) << t;
  EXPECT_TRUE(Has(t, "evt=R, slept  =")) << t;
  EXPECT_TRUE(Has(t, "Ready")) << t;

  // The poll gives up after 5000 tries.
  pollCalls = 0;
  // Every poll fails here. The peek stops after 5000 calls, sets the time-out to 0 and reports
  // SI_ETIMEOUT.
  pollNoMem = 100000;
  timeout = 20000;
  EXPECT_EQ(KuvISSLSiPeek(&sock_, SI_POLLIN, &ev, &timeout), SI_ETIMEOUT);
  EXPECT_EQ(pollCalls, 5000);
  EXPECT_EQ(timeout, 0);
  EXPECT_TRUE(Has(Trace(), "looped 4999 times (max=5000)"));
}

TEST_F(KsslNet, ConnectionCheckSeesDataAndTheClose) {
  h_->blockmode = KSSL_BLOCKMODE_NB;
  NonBlocking();
  int timeout = 0;
  // An open connection with nothing to read is not an error for the check, either without waiting
  // or with a writer that comes late.
  EXPECT_EQ(KuvISSLNetCheck(h_, &timeout), 0);
  std::thread late([this] { EXPECT_EQ(write(fds_[1], "x", 1), 1); });
  timeout = 20000;
  EXPECT_EQ(KuvISSLNetCheck(h_, &timeout), 0);
  late.join();
  // The blocking kind switches the socket back to blocking after its look.
  h_->blockmode = KSSL_BLOCKMODE_OLD;
  timeout = 0;
  EXPECT_EQ(KuvISSLNetCheck(h_, &timeout), 0);
  EXPECT_EQ(fcntl(fds_[0], F_GETFL) & O_NONBLOCK, 0);
  char c;
  // The byte is read so the socket is empty. Then only the peer's close can make the check and the
  // status call report CONN_CLOSED.
  ASSERT_EQ(read(fds_[0], &c, 1), 1);
  ClosePeer();
  EXPECT_EQ(KuvISSLNetCheck(h_, &timeout), KSSLERR_CONN_CLOSED);
  EXPECT_EQ(KuvISSLSiSockGetStatus(&sock_, 0), KSSLERR_CONN_CLOSED);
}

TEST_F(KsslNet, BlockModeAndStatusResults) {
  EXPECT_EQ(KuvISSLSiSetBlockmode(nullptr, 1), KSSLERR_NEED_SI_SOCK);
  EXPECT_EQ(KuvISSLSiSetBlockmode(&sock_, 0), 0);
  EXPECT_NE(fcntl(fds_[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(KuvISSLSiSetBlockmode(&sock_, 1), 0);
  EXPECT_EQ(fcntl(fds_[0], F_GETFL) & O_NONBLOCK, 0);
  // A status call with 1 leaves the socket in blocking mode.
  EXPECT_EQ(KuvISSLSiSockGetStatus(&sock_, 1), 0);
  EXPECT_EQ(fcntl(fds_[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(KuvISSLSiSockGetStatus(nullptr, 1), KSSLERR_NEED_SI_SOCK);
  SI_SOCK gone = sock_;
  // A descriptor number the test expects to be unopened. Both calls report BAD_SI_SOCK for it
  // instead of failing later.
  gone.socketNo = 100000;
  EXPECT_EQ(KuvISSLSiSetBlockmode(&gone, 1), KSSLERR_BAD_SI_SOCK);
  EXPECT_EQ(KuvISSLSiSockGetStatus(&gone, 0), KSSLERR_BAD_SI_SOCK);
  // The NI variant refuses handle -1 with NEED_NI_HDL.
  EXPECT_EQ(KuvISSLNiSetBlockmode(-1, 1), KSSLERR_NEED_NI_HDL);
}

TEST_F(KsslNet, TimerGivesZeroWhenTheClockWentBack) {
  struct timeval start;
  // read_lrtimer gives the time elapsed since the start that start_lrtimer recorded. It never
  // gives a negative value.
  start_lrtimer(&start);
  EXPECT_GE(read_lrtimer(&start), 0);
  struct timeval future = start;
  // A start that lies in the future, as after the clock went back, gives 0.
  future.tv_sec += 3600;
  EXPECT_EQ(read_lrtimer(&future), 0);
  struct timeval ancient = start;
  // A start this far in the past also gives 0.
  ancient.tv_sec -= 2147485;
  EXPECT_EQ(read_lrtimer(&ancient), 0);
  struct timeval earlier = start;
  // Two seconds back gives at least 2000, so the result counts milliseconds.
  earlier.tv_sec -= 2;
  EXPECT_GE(read_lrtimer(&earlier), 2000);
}

} // namespace
