// The baseline of the framed-message benchmarks: a 4-byte big-endian length
// and the data on plain socket calls (one writev out, two reads in), the
// framing NI and the message server client use.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <vector>

#include "flat/kuvcoding.h"
#include "tests/support/sockio.h"

namespace benchraw {

inline bool WriteFrame(int fd, const char *data, uint32_t len) {
  unsigned char be[4];
  KuvPutBe32(be, len);
  iovec v[2] = {{be, 4}, {const_cast<char *>(data), len}};
  size_t left = 4 + len;
  while (left > 0) {
    ssize_t n = writev(fd, v, 2);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    left -= static_cast<size_t>(n);
    for (iovec &x : v) {
      size_t take = std::min(x.iov_len, static_cast<size_t>(n));
      x.iov_base = static_cast<char *>(x.iov_base) + take;
      x.iov_len -= take;
      n -= static_cast<ssize_t>(take);
    }
  }
  return true;
}

// The buffer only grows, so a loop of reads allocates once.
inline bool ReadFrame(int fd, std::vector<char> &buf, uint32_t *len) {
  unsigned char be[4];
  if (!kuvtest::RecvAll(fd, be, 4))
    return false;
  *len = KuvGetBe32(be);
  if (buf.size() < *len)
    buf.resize(*len);
  return kuvtest::RecvAll(fd, buf.data(), *len);
}

} // namespace benchraw
