// The hand-made peer of handle passing: framed control messages of the
// buffered protocol and descriptor messages written on POSIX sockets, so tests
// can offer and pass whatever they want, forged exchanges included.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "tests/support/bytes.h"

namespace passpeer {

inline void PutBe32(std::string *s, uint32_t v) { *s += kuvtest::Be32(v); }

inline uint32_t Be32(const std::string &s, size_t at) { return kuvtest::GetBe32(s, at); }

// One framed control message of the buffered protocol.
inline std::string Control(int opcode, int32_t rc, const std::string &data) {
  std::string m("NI_RTERR\0", 9);
  m.push_back(char(NI_VERSION));
  m.push_back(char(opcode));
  m.push_back(0);
  PutBe32(&m, uint32_t(rc));
  PutBe32(&m, 0);
  m += data;
  m.append(4, '\0');
  std::string f;
  PutBe32(&f, uint32_t(m.size()));
  return f + m;
}

inline std::string PassData(unsigned char state, unsigned char count, unsigned char buffered = 0) {
  return std::string{0, char(state), 0, char(buffered), 0, char(count)};
}

// The socket information record and the descriptors of one message.
inline bool SendFds(int over, const std::vector<int> &fds, int family, int type) {
  unsigned char info[SI_SOCKINFO_LEN] = {};
  info[5] = SI_SOCKINFO_LEN;
  for (int i = 0; i < 4; ++i) {
    info[7 + i] = static_cast<unsigned char>(uint32_t(family) >> (24 - 8 * i));
    info[11 + i] = static_cast<unsigned char>(uint32_t(type) >> (24 - 8 * i));
  }
  iovec iov = {info, sizeof info};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.data();
  m.msg_controllen = control.size();
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  return sendmsg(over, &m, MSG_NOSIGNAL) == ssize_t(sizeof info);
}

// One framed message from a raw descriptor within the time-out, or "".
inline std::string ReadFrame(int fd, int timeoutMs = 5000) {
  std::string got;
  auto need = [&](size_t n) {
    while (got.size() < n) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0)
        return false;
      char buf[4096];
      ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0)
        return false;
      got.append(buf, size_t(r));
    }
    return true;
  };
  if (!need(4))
    return "";
  const uint32_t len = Be32(got, 0);
  if (!need(4 + len))
    return "";
  return got.substr(4);
}

inline int Opcode(const std::string &m) {
  return m.size() >= 24 && m.compare(0, 9, std::string("NI_RTERR\0", 9)) == 0 ? m[10] : -1;
}
inline int32_t Rc(const std::string &m) { return int32_t(Be32(m, 12)); }

// A buffered NI handle on a raw connected Unix domain descriptor.
inline NITAB *Wrap(int fd) {
  NITAB *h = nullptr;
  if (NiICreateHandle(&h, NI_INITIAL_CON, &tf) != 0)
    return nullptr;
  h->con.mSocket = SI_SOCK{fd, SI_AF_UNIX, SI_SOCK_STREAM, 0};
  NiIBlockMode(h, 0, 0);
  NiISetStat(h, NI_CONNECTED, "test");
  EXPECT_EQ(NiBufIHdlInit(h), 0);
  return h;
}

inline int TcpListener(int backlog = 4) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(s, backlog);
  return s;
}

} // namespace passpeer
