// poll built on select, and the reentrant lookups built on the plain ones.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/thr/thrmac.h"
#include "platform/macos/kuvmacctl.h"

namespace {

// Owns both ends of a pipe, fd[0] for reading and fd[1] for writing, and closes them when it goes
// out of scope.
class Pipe {
public:
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  int fd[2];
};

TEST(PollOnSelect, NegativeDescriptorsAreSkipped) {
  // A preset revents must come back cleared, and the negative descriptor must not be counted.
  struct pollfd p = {-1, POLLIN, 0x7f};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(p.revents, 0);
}

// Each case gives a poll timeout in milliseconds and the seconds and microseconds the last select
// must have received; 1500 ms becomes 1 s and 500000 µs.
TEST(PollOnSelect, TimeOutBecomesSecondsAndMicroseconds) {
  struct Case {
    int ms;
    int timed;
    long sec, usec;
  } cases[] = {{0, 1, 0, 0}, {20, 1, 0, 20000}, {1500, 1, 1, 500000}};
  Pipe p;
  char byte = 'x';
  // The read end is made ready first, so even the 1500 ms case returns at once.
  ASSERT_EQ(write(p.fd[1], &byte, 1), 1);
  for (const Case &c : cases) {
    struct pollfd r = {p.fd[0], POLLIN, 0};
    EXPECT_EQ(poll(&r, 1, c.ms), 1);
    int nfds;
    long sec, usec;
    EXPECT_EQ(kuvmac_last_select(&nfds, &sec, &usec), c.timed) << c.ms;
    EXPECT_EQ(sec, c.sec) << c.ms;
    EXPECT_EQ(usec, c.usec) << c.ms;
    // select must be given the highest descriptor plus one.
    EXPECT_EQ(nfds, p.fd[0] + 1);
  }
  // A negative time-out passes none (the descriptor is ready, so it returns).
  struct pollfd r = {p.fd[0], POLLIN, 0};
  EXPECT_EQ(poll(&r, 1, -1), 1);
  int nfds;
  long sec, usec;
  // No timeout passed, so kuvmac_last_select is expected to return 0.
  EXPECT_EQ(kuvmac_last_select(&nfds, &sec, &usec), 0);
}

TEST(PollOnSelect, ReturnedEventsFollowTheSetsTheyWereAskedIn) {
  Pipe p;
  char byte = 'x';
  ASSERT_EQ(write(p.fd[1], &byte, 1), 1);
  struct pollfd fds[3] = {
      {p.fd[0], POLLIN | POLLPRI | POLLOUT, 0}, // readable only
      {p.fd[1], POLLOUT | POLLIN, 0},           // writable only
      {-1, POLLIN, 0},
  };
  // The result counts records with any returned event, not events, so two; the -1 entry is
  // skipped.
  EXPECT_EQ(poll(fds, 3, 0), 2);
  EXPECT_EQ(fds[0].revents, POLLIN);
  EXPECT_EQ(fds[1].revents, POLLOUT);
  EXPECT_EQ(fds[2].revents, 0);
  // Nothing ready: 0 records, and the returned events are cleared.
  ASSERT_EQ(read(p.fd[0], &byte, 1), 1);
  fds[0].events = POLLIN | POLLRDNORM;
  // revents is preset to show that poll clears it when nothing is ready.
  fds[0].revents = POLLIN;
  EXPECT_EQ(poll(fds, 1, 0), 0);
  EXPECT_EQ(fds[0].revents, 0);
  // Normal data counts as POLLRDNORM as well.
  ASSERT_EQ(write(p.fd[1], &byte, 1), 1);
  EXPECT_EQ(poll(fds, 1, 0), 1);
  EXPECT_EQ(fds[0].revents, POLLIN | POLLRDNORM);
}

TEST(PollOnSelect, DescriptorsBeyondTheSetsAreRefused) {
  Pipe p;
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Descriptor THR_POLL_SETSIZE - 1 is the highest the sets can hold. The soft limit is raised to
  // one past it, capped at the hard limit; a failing setrlimit is ignored because the dup below
  // shows whether the slot can be reached.
  if (lim.rlim_cur < THR_POLL_SETSIZE + 1) {
    lim.rlim_cur = lim.rlim_max < THR_POLL_SETSIZE + 1 ? lim.rlim_max : THR_POLL_SETSIZE + 1;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // F_DUPFD returns the lowest free descriptor at or above the argument, so equality means exactly
  // that slot was obtained.
  int last = fcntl(p.fd[1], F_DUPFD, THR_POLL_SETSIZE - 1);
  if (last != THR_POLL_SETSIZE - 1)
    GTEST_SKIP() << "descriptor " << THR_POLL_SETSIZE - 1 << " not available";
  struct pollfd ok = {last, POLLOUT, 0};
  EXPECT_EQ(poll(&ok, 1, 0), 1) << "the highest descriptor of the sets works";
  EXPECT_EQ(ok.revents, POLLOUT);
  int beyond = fcntl(p.fd[1], F_DUPFD, THR_POLL_SETSIZE);
  // Only tested when the slot can be obtained; one descriptor beyond the sets fails the whole call
  // with EINVAL even though the other entry is valid.
  if (beyond == THR_POLL_SETSIZE) {
    struct pollfd fds[2] = {{p.fd[1], POLLOUT, 0}, {beyond, POLLOUT, 0}};
    errno = 0;
    EXPECT_EQ(poll(fds, 2, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    close(beyond);
  }
  close(last);
}

TEST(PollOnSelect, SelectFailuresAreReturnedUnchanged) {
  Pipe p;
  // Makes the wrapped select fail with EINTR, which poll must pass on as -1 with errno unchanged;
  // kuvmac_reset undoes it for the following tests.
  kuvmac_set("select", "!EINTR");
  struct pollfd r = {p.fd[0], POLLIN, 0};
  errno = 0;
  EXPECT_EQ(poll(&r, 1, 0), -1);
  EXPECT_EQ(errno, EINTR);
  kuvmac_reset();
}

TEST(ReentrantLookups, HostByNameCopiesIntoTheCallersBuffer) {
  struct hostent h;
  alignas(char *) char buf[1024];
  int err = -1;
  // A numeric name, so no lookup service is needed; the name and address list must be copied into
  // buf, and the list must be aligned for char pointers.
  ASSERT_EQ(gethostbyname_r("127.0.0.9", &h, buf, sizeof buf, &err), &h);
  EXPECT_STREQ(h.h_name, "127.0.0.9");
  EXPECT_GE(h.h_name, buf);
  EXPECT_LT(h.h_name, buf + sizeof buf);
  ASSERT_NE(h.h_addr_list[0], nullptr);
  EXPECT_EQ(h.h_addr_list[1], nullptr);
  EXPECT_EQ(memcmp(h.h_addr_list[0], "\x7f\x00\x00\x09", 4), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.h_addr_list) % alignof(char *), 0u);
}

TEST(ReentrantLookups, BuffersTooSmallOrMissingGiveNull) {
  struct hostent h;
  alignas(char *) char buf[1024];
  int err;
  // Room for the name but not for the lists.
  errno = 0;
  // Twelve bytes hold the name and its terminator but not the lists, which must give null with
  // ERANGE.
  EXPECT_EQ(gethostbyname_r("127.0.0.9", &h, buf, 12, &err), nullptr);
  EXPECT_EQ(errno, ERANGE);
  // A zero length, a null buffer and a null error pointer each give null.
  EXPECT_EQ(gethostbyname_r("127.0.0.9", &h, buf, 0, &err), nullptr);
  EXPECT_EQ(gethostbyname_r("127.0.0.9", &h, nullptr, sizeof buf, &err), nullptr);
  EXPECT_EQ(gethostbyname_r("127.0.0.9", &h, buf, sizeof buf, nullptr), nullptr);
  struct servent s;
  EXPECT_EQ(getservbyport_r(htons(1), "tcp", &s, buf, 3), nullptr);
}

TEST(ReentrantLookups, ServicesAndAddressesFromTheHostsFiles) {
  alignas(char *) char buf[1024];
  struct hostent h;
  int err;
  struct in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  // Relies on the hosts file mapping loopback to a name containing localhost.
  ASSERT_EQ(gethostbyaddr_r(&lo, sizeof lo, AF_INET, &h, buf, sizeof buf, &err), &h);
  EXPECT_NE(std::string(h.h_name).find("localhost"), std::string::npos) << h.h_name;
  struct servent s, *found = getservent_r(&s, buf, sizeof buf);
  if (found == nullptr)
    GTEST_SKIP() << "no services file";
  // Copied into strings because s points into buf, which the lookup by port reuses; the lookup by
  // name gets buf2 for the same reason.
  std::string name = s.s_name, proto = s.s_proto;
  int port = s.s_port;
  alignas(char *) char buf2[1024];
  struct servent byName, byPort;
  ASSERT_EQ(getservbyname_r(name.c_str(), proto.c_str(), &byName, buf2, sizeof buf2), &byName);
  EXPECT_EQ(byName.s_port, port);
  // s_port stays in network order, as stored by getservent_r, and is passed on unchanged.
  ASSERT_EQ(getservbyport_r(port, proto.c_str(), &byPort, buf, sizeof buf), &byPort);
  EXPECT_EQ(std::string(byPort.s_name), name);
  EXPECT_EQ(std::string(byPort.s_proto), proto);
}

TEST(ReentrantLookups, ThreadsResolvingAtOnceEachGetTheirOwnResult) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  int wrong[kThreads] = {};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread resolves its own address 200 times and counts mismatches in its own slot of
    // wrong, so the threads share no counter; the last address byte must equal t + 1.
    threads.emplace_back([t, &wrong] {
      std::string name = "127.0.0." + std::to_string(t + 1);
      struct hostent h;
      alignas(char *) char buf[512];
      int err;
      for (int i = 0; i < 200; ++i) {
        if (gethostbyname_r(name.c_str(), &h, buf, sizeof buf, &err) != &h || name != h.h_name ||
            (unsigned char)h.h_addr_list[0][3] != t + 1)
          ++wrong[t];
      }
    });
  }
  for (auto &th : threads)
    th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

} // namespace
