// A plain-socket gateway thread for conversations: it answers the connect
// request with a version-6 accept, INIT with the conversation id
// "BENCH001" (streaming confirmed when asked for), ALLOCATE with return
// code 0, and a KUV_SEND with the receive bit at once with the echo of its
// data (complete, return code 0); other requests get no answer.
// Connections are served one after the other, each until the client closes
// it. Written on POSIX sockets from the wire format, not on the library.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "flat/kuvcoding.h"
#include "tests/support/sockio.h"

namespace gwconv {

// One frame: its 4-byte length and the payload in one write.
inline bool SendFrame(int fd, const unsigned char *payload, size_t n) {
  unsigned char len[4];
  KuvPutBe32(len, (uint32_t)n);
  iovec parts[2] = {{len, 4}, {const_cast<unsigned char *>(payload), n}};
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = 2;
  size_t left = n + 4;
  while (left > 0) {
    ssize_t sent = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    left -= (size_t)sent;
    while (m.msg_iovlen > 0 && (size_t)sent >= m.msg_iov[0].iov_len) {
      sent -= (ssize_t)m.msg_iov[0].iov_len;
      m.msg_iov++;
      m.msg_iovlen--;
    }
    if (m.msg_iovlen > 0) {
      m.msg_iov[0].iov_base = static_cast<unsigned char *>(m.msg_iov[0].iov_base) + sent;
      m.msg_iov[0].iov_len -= (size_t)sent;
    }
  }
  return true;
}

// A listening TCP socket on a free loopback port; *port gets the number.
inline int ListenLoopback(std::string *port, int backlog = 64) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), len);
  listen(fd, backlog);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = std::to_string(ntohs(a.sin_port));
  return fd;
}

class Gateway {
 public:
  Gateway() {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Gateway() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  const std::string &Port() const { return port_; }
  // Waits (at most ms) until the gateway holds no connection any more.
  bool WaitIdle(int ms = 5000) {
    for (int waited = 0; open_ != 0; waited += 1) {
      if (waited >= ms) return false;
      usleep(1000);
    }
    return true;
  }

 private:
  void Serve(int c) {
    unsigned char body[34048 + 88];
    bool first = true;
    for (;;) {
      unsigned char head[4];
      if (!kuvtest::RecvAll(c, head, 4)) return;
      size_t n = KuvGetBe32(head);
      if (n > sizeof body || !kuvtest::RecvAll(c, body, n)) return;
      unsigned char answer[136] = {};
      if (first) {
        first = false;
        memcpy(answer, body, n < sizeof answer ? n : sizeof answer);
        answer[54] = 6;
        answer[55] = 0x03;
        int rc_off = n == 136 ? 130 : 58;
        memset(answer + rc_off, 0, 5);
        if (!SendFrame(c, answer, n)) return;
        continue;
      }
      if (n >= 88 && body[1] == 203 && (body[31] & 0x08) && body[27] == 8) {
        // The echo is written over the request: header, then its data.
        uint32_t len = KuvGetBe32(body + n - 8);
        if (len > n - 88) continue;
        body[26] = body[27] = 0;
        memset(body + 30, 0, 10);
        memcpy(body + 40, "BENCH001", 8);
        memset(body + 48, 0, 20);
        KuvPutBe32(body + 52, 2);
        KuvPutBe32(body + 56, len);
        if (!SendFrame(c, body, 80 + len)) return;
        continue;
      }
      if (n < 80 || (body[1] != 1 && body[1] != 5)) continue;
      memcpy(answer, body, 80);
      memset(answer + 30, 0, 10);
      if (body[1] == 1) {
        memcpy(answer + 40, "BENCH001", 8);
        if (n > 80 + 32 && body[80 + 32] == 1) answer[21] |= 0x02;  // streaming confirmed
      }
      if (!SendFrame(c, answer, 80)) return;
    }
  }
  void Run() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      open_++;
      Serve(c);
      close(c);
      open_--;
    }
  }
  int fd_ = -1;
  std::string port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::thread thread_;
};

}  // namespace gwconv
