// The writer through the real system log calls: a datagram socket bound at
// /dev/log (as root, only where no system log daemon owns the path; removed
// afterwards) receives what glibc sends for one catalogued message.

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "krn/uxport/uxsyslog.h"
#include "tests/support/child.h"

namespace {

constexpr const char *kDevLog = "/dev/log";

class DevLog {
 public:
  DevLog() {
    struct stat st;
    if (geteuid() != 0) {
      why_ = "not root";
      return;
    }
    if (lstat(kDevLog, &st) == 0 || errno != ENOENT) {
      why_ = "/dev/log exists (a system log daemon owns it)";
      return;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, kDevLog);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      why_ = std::string("cannot bind /dev/log: ") + strerror(errno);
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    bound_ = true;
  }
  ~DevLog() {
    if (fd_ >= 0) close(fd_);
    if (bound_) unlink(kDevLog);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string &why() const { return why_; }

  // One datagram; empty when none comes within a generous wait (a safety
  // net against a hang, not a time limit of the writer).
  std::string receive() {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return "";
    char buf[1024];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string why_;
};

TEST(UxSyslogDevLog, OneMessageReachesTheSocketWithIdentityKeyAndText) {
  DevLog log;
  if (!log.ok()) GTEST_SKIP() << log.why();
  pid_t child = -1;
  auto r = kuvtest::RunInChild([&child] {
    if (SyslInit("SID", "42", "LOG_LOCAL0", "1") != 0) return 2;
    WriteSyslog("A10", "", LOG_INFO);
    printf("pid=%d\n", (int)getpid());
    return 0;
  });
  ASSERT_EQ(r.code, 0) << r.output;
  std::string datagram = log.receive();
  std::string pid = r.output.substr(4, r.output.find('\n') - 4);
  // <PRI>time stamp, identity[pid]: key, blank, text.
  std::regex form("<" + std::to_string(LOG_LOCAL0 | LOG_INFO) + ">.*KUVSID_42\\[" + pid +
                  "\\]: A10 Vantor System: Initialization complete");
  EXPECT_TRUE(std::regex_search(datagram, form)) << "received: " << datagram;
}

}  // namespace
