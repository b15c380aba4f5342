// A raw framing peer for NI tests: one end of a stream connection driven by
// plain POSIX calls, never by NI's own code, so that a framing fault is not
// mirrored on both ends. A frame is a 4-byte big-endian length and the
// payload; the peer builds and parses them itself.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/support/bytes.h"

namespace rawframe {

inline std::string Frame(const std::string &payload) {
  return kuvtest::Be32(static_cast<uint32_t>(payload.size())) + payload;
}

inline std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty())
      out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A TCP listener on 127.0.0.1 with a port of the system's choice.
class Listener {
public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      close(fd_);
      fd_ = -1;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0)
      close(fd_);
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The next connection, or -1 when none comes within the wait.
  int Accept(int timeoutMs = 30000) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
      return -1;
    return accept(fd_, nullptr, nullptr);
  }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One connected end. Every wait is bounded, so a peer never hangs a test.
class Peer {
public:
  explicit Peer(int fd = -1) : fd_(fd) {}
  ~Peer() { Close(); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // To an IPv4 address in host order, 127.0.0.1 unless given.
  static int ConnectTcp(uint16_t port, uint32_t ip = INADDR_LOOPBACK) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static int ConnectUnix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  bool Send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool SendFrame(const std::string &payload) { return Send(Frame(payload)); }

  // Exactly n bytes (fewer when the connection ends or nothing comes in time).
  std::string Recv(size_t n, int timeoutMs = 30000) {
    std::string out;
    while (out.size() < n) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) != 1)
        break;
      char buf[65536];
      ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  // Whatever has arrived by now, without waiting.
  std::string Drain(size_t max = 1 << 20) {
    std::string out;
    char buf[65536];
    while (out.size() < max) {
      ssize_t got = recv(fd_, buf, std::min(sizeof buf, max - out.size()), MSG_DONTWAIT);
      if (got <= 0)
        break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  // One frame parsed here; false when it is incomplete or cut off.
  bool RecvFrame(std::string *payload, int timeoutMs = 30000) {
    std::string hdr = Recv(4, timeoutMs);
    if (hdr.size() != 4)
      return false;
    const uint32_t n = kuvtest::GetBe32(hdr, 0);
    *payload = Recv(n, timeoutMs);
    return payload->size() == n;
  }

  void SetRecvBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void Close() {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

} // namespace rawframe
