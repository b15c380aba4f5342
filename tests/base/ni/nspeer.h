// A client in a network namespace of its own, joined to the test's namespace
// by a veth pair: the test side holds 10.9.0.1 and fd00:9::1, the client
// 10.9.0.2, the extra sources 10.9.0.10 .. 10.9.0.29 and fd00:9::2. On the
// test's request the client connects from a chosen source address and holds
// the connection until told to drop them all. Setup() moves the calling
// process into a new network namespace, so it runs in a child process of
// the test; both namespaces vanish with their processes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nspeer {

constexpr int kNoNamespace = 77;
constexpr int kNoSetup = 78;

struct Request {
  char op; // 'c' connect, 'x' drop all, 'q' quit
  char source[46];
  uint16_t port; // host order
};

[[noreturn]] inline void RunClient(int toTest, int fromTest) {
  if (unshare(CLONE_NEWNET) != 0)
    _exit(kNoNamespace);
  char c = 'u';
  if (write(toTest, &c, 1) != 1 || read(fromTest, &c, 1) != 1)
    _exit(kNoSetup);
  std::string setup = "ip link set lo up && ip addr add 10.9.0.2/24 dev nitv1 && "
                      "ip -6 addr add fd00:9::2/64 dev nitv1 nodad";
  for (int i = 10; i < 30; ++i)
    setup += " && ip addr add 10.9.0." + std::to_string(i) + "/24 dev nitv1";
  setup += " && ip link set nitv1 up";
  if (system((setup + " >/dev/null 2>&1").c_str()) != 0)
    _exit(kNoSetup);
  c = 'l';
  if (write(toTest, &c, 1) != 1)
    _exit(kNoSetup);
  std::vector<int> held;
  Request r;
  while (read(fromTest, &r, sizeof r) == static_cast<ssize_t>(sizeof r) && r.op != 'q') {
    c = 'k';
    if (r.op == 'x') {
      for (int s : held)
        close(s);
      held.clear();
    } else {
      const bool v6 = strchr(r.source, ':') != nullptr;
      int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_storage src = {};
      sockaddr_storage dst = {};
      socklen_t len;
      if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&src);
        auto *b = reinterpret_cast<sockaddr_in6 *>(&dst);
        a->sin6_family = b->sin6_family = AF_INET6;
        inet_pton(AF_INET6, r.source, &a->sin6_addr);
        inet_pton(AF_INET6, "fd00:9::1", &b->sin6_addr);
        b->sin6_port = htons(r.port);
        len = sizeof(sockaddr_in6);
      } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&src);
        auto *b = reinterpret_cast<sockaddr_in *>(&dst);
        a->sin_family = b->sin_family = AF_INET;
        inet_pton(AF_INET, r.source, &a->sin_addr);
        inet_pton(AF_INET, "10.9.0.1", &b->sin_addr);
        b->sin_port = htons(r.port);
        len = sizeof(sockaddr_in);
      }
      if (bind(s, reinterpret_cast<sockaddr *>(&src), len) != 0 ||
          connect(s, reinterpret_cast<sockaddr *>(&dst), len) != 0)
        c = 'f';
      held.push_back(s);
    }
    if (write(toTest, &c, 1) != 1)
      break;
  }
  _exit(0);
}

class Client {
public:
  // 0, kNoNamespace or kNoSetup.
  int Setup() {
    if (unshare(CLONE_NEWNET) != 0)
      return kNoNamespace;
    int up[2];
    int down[2];
    if (pipe(up) != 0 || pipe(down) != 0)
      return kNoSetup;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0)
      return kNoSetup;
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      RunClient(up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    up_ = up[0];
    down_ = down[1];
    char c = 0;
    if (read(up_, &c, 1) != 1)
      return kNoNamespace;
    const std::string setup = "ip link set lo up && ip link add nitv0 type veth peer name nitv1 && "
                              "ip link set nitv1 netns " + std::to_string(pid_) +
                              " && ip addr add 10.9.0.1/24 dev nitv0 && "
                              "ip -6 addr add fd00:9::1/64 dev nitv0 nodad && ip link set nitv0 up";
    if (system((setup + " >/dev/null 2>&1").c_str()) != 0 || write(down_, "c", 1) != 1 || read(up_, &c, 1) != 1 ||
        c != 'l')
      return kNoSetup;
    return 0;
  }

  // A connection from source to the test's address of that family, held.
  bool Connect(const char *source, uint16_t port) { return Ask('c', source, port); }
  bool DropAll() { return Ask('x', "", 0); }

  ~Client() {
    if (pid_ > 0) {
      Ask('q', "", 0);
      close(down_);
      close(up_);
      waitpid(pid_, nullptr, 0);
    }
  }

private:
  bool Ask(char op, const char *source, uint16_t port) {
    Request r = {};
    r.op = op;
    snprintf(r.source, sizeof r.source, "%s", source);
    r.port = port;
    char c = 0;
    if (write(down_, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
      return false;
    if (op == 'q')
      return true;
    return read(up_, &c, 1) == 1 && c == 'k';
  }

  int up_ = -1;
  int down_ = -1;
  pid_t pid_ = -1;
};

} // namespace nspeer
