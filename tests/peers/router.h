// A router for NI tests, on plain POSIX calls in a process of its own: it
// accepts its clients, reads each one's first frame, compares it byte for byte with
// the route record the test expects, and then answers as the test asks. It
// stops by itself: every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/peers/nictl.h"
#include "tests/peers/rawframe.h"

namespace router {

enum class Mode {
  PongAndRelay, // NI_PONG, then bytes both ways to the next hop
  Forward,      // the updated record to the next router, its answer back, then bytes both ways
  Error,        // NI_RTERR with a router code and error information
  DataFirst,    // a user message where the answer belongs
  Silent,       // no answer at all
};

// Exit codes of the router process.
constexpr int kOk = 0;
constexpr int kNoClient = 2;
constexpr int kRecordDiffers = 3;
constexpr int kNoRelay = 4;

inline void WaitForClose(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
      return;
    if (recv(fd, buf, sizeof buf, 0) <= 0)
      return;
  }
}

inline void Relay(int a, int b) {
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, 10000) <= 0)
      return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0)
        continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0)
        return;
      if (send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
        return;
    }
  }
}

// What one router does.
struct Config {
  uint32_t listenIp = INADDR_LOOPBACK;
  uint16_t port = 0;
  std::string expected; // the record it must receive
  Mode mode = Mode::Silent;
  int32_t code = 0;     // the router code of Mode::Error
  uint32_t nextIp = INADDR_LOOPBACK;
  uint16_t nextPort = 0;
  std::string forward;  // the record Mode::Forward sends on
  int clients = 1;
};

// Serves one client: the record must be the expected one.
inline int ServeOne(int fd, const Config &c) {
  rawframe::Peer client(fd);
  std::string record;
  if (!client.RecvFrame(&record, 10000) || record != c.expected) {
    fprintf(stderr, "router: received %s\nrouter: expected %s\n", rawframe::Hex(record).c_str(),
            rawframe::Hex(c.expected).c_str());
    return kRecordDiffers;
  }
  const int32_t code = c.code;
  switch (c.mode) {
  case Mode::PongAndRelay:
  case Mode::Forward: {
    rawframe::Peer next(rawframe::Peer::ConnectTcp(c.nextPort, c.nextIp));
    if (!next.ok())
      return kNoRelay;
    if (c.mode == Mode::Forward) {
      std::string answer;
      if (!next.SendFrame(c.forward) || !next.RecvFrame(&answer, 10000))
        return kNoRelay;
      client.SendFrame(answer);
    } else {
      client.SendFrame(std::string("NI_PONG\0", 8));
    }
    Relay(client.fd(), next.fd());
    return kOk;
  }
  case Mode::Error:
    client.SendFrame(nictl::RtErr(40, 0, code,
                                  nictl::ErrInfo("route permission denied", code, "NI (router)",
                                                 "no route permission for this client")));
    break;
  case Mode::DataFirst:
    client.SendFrame("user data");
    break;
  case Mode::Silent:
    break;
  }
  WaitForClose(client.fd());
  return kOk;
}

// Runs the router on an open listen socket for a number of clients, each in
// a process of its own; the exit code tells the test whether every record
// was the expected one.
inline int Serve(int listenFd, const Config &c) {
  const int clients = c.clients;
  if (clients == 1) {
    pollfd p = {listenFd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
      return kNoClient;
    return ServeOne(accept(listenFd, nullptr, nullptr), c);
  }
  std::vector<pid_t> children;
  int result = kOk;
  for (int i = 0; i < clients; ++i) {
    pollfd p = {listenFd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
      result = kNoClient;
      break;
    }
    const int fd = accept(listenFd, nullptr, nullptr);
    const pid_t child = fork();
    if (child == 0) {
      close(listenFd);
      _exit(ServeOne(fd, c));
    }
    close(fd);
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    if (waitpid(c, &status, 0) != c || !WIFEXITED(status) || WEXITSTATUS(status) != kOk)
      result = result == kOk ? kRecordDiffers : result;
  }
  return result;
}

// A TCP listen socket on an IPv4 address (host order; 127.0.0.1 by default)
// and a fixed port, or -1.
inline int ListenOn(uint16_t port, uint32_t ip = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The router in a child process.
class Process {
public:
  explicit Process(const Config &c) {
    const int fd = ListenOn(c.port, c.listenIp);
    if (fd < 0)
      return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0)
      _exit(Serve(fd, c));
    close(fd);
  }
  Process(uint16_t port, const std::string &expected, Mode mode, int32_t code = 0, uint16_t relayPort = 0,
          int clients = 1)
      : Process(Config{INADDR_LOOPBACK, port, expected, mode, code, INADDR_LOOPBACK, relayPort, "", clients}) {}
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  // The router's exit code once it ended.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_)
      return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
};

} // namespace router
