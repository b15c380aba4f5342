// Shared pieces of the socket layer tests: the system-call table put back
// after every test, the trace caught in memory, open descriptor counts and
// small socket helpers.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "base/si/siux.h"

namespace sitest {

// Open descriptors of this process.
inline int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr)
    return -1;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      n++;
  closedir(d);
  return n - 1; // the directory's own descriptor
}

inline bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

inline int trace_sink(const char *text, int length, void *context) {
  static_cast<std::string *>(context)->append(text, (size_t)length);
  return length;
}

// Every test starts with the system's calls and the trace caught in a string.
class SiTest : public ::testing::Test {
protected:
  std::string trace;
  int saved_level = 0;

  void SetUp() override {
    siOs = siOsSystem;
    saved_level = ct_level;
    ct_level = 2;
    DpLock();
    CTrcSetOutputMethod(trace_sink, &trace);
    DpUnlock();
  }

  void TearDown() override {
    siOs = siOsSystem;
    DpLock();
    CTrcSetOutputMethod(nullptr, nullptr);
    DpUnlock();
    ct_level = saved_level;
  }

  bool traced(const std::string &piece) const { return trace.find(piece) != std::string::npos; }
};

// A connected Unix domain stream pair as SI records.
inline void uds_pair(SI_SOCK *a, SI_SOCK *b, int type = SOCK_STREAM) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, type, 0, sv), 0) << strerror(errno);
  *a = SI_SOCK{sv[0], AF_UNIX, type, 0};
  *b = SI_SOCK{sv[1], AF_UNIX, type, 0};
}

// A descriptor number nobody has open.
inline int closed_fd() {
  int fd = dup(0);
  close(fd);
  return fd;
}

inline uint16_t port_of(SI_SOCK *s) {
  uint16_t port = 0;
  EXPECT_EQ(SiGetSockName(s, nullptr, 0, &port), SI_OK);
  return port;
}

} // namespace sitest
