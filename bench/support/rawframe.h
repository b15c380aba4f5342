// The baseline of the framed-message benchmarks: a 4-byte big-endian length
// and the data on plain socket calls (one writev out, two reads in), the
// framing NI and the message server client use.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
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

// All n bytes in sends of any size; a peer gone fails it (no SIGPIPE).
inline bool SendAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    p += k;
    n -= static_cast<size_t>(k);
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

// Whole frames in a byte stream taken in pieces of any size: a far end that
// drains with large reads counts what arrived without a read per frame.
class FrameCounter {
public:
  // Returns the frames the piece completed.
  int64_t Feed(const char *p, size_t n) {
    int64_t done = 0;
    while (n > 0) {
      if (headGot_ < 4) {
        head_[headGot_++] = static_cast<unsigned char>(*p++);
        n--;
        if (headGot_ == 4)
          left_ = KuvGetBe32(head_);
      } else {
        const size_t take = std::min(n, static_cast<size_t>(left_));
        p += take;
        n -= take;
        left_ -= static_cast<uint32_t>(take);
      }
      if (headGot_ == 4 && left_ == 0) {
        headGot_ = 0;
        done++;
      }
    }
    return done;
  }

private:
  unsigned char head_[4] = {};
  unsigned headGot_ = 0;
  uint32_t left_ = 0;
};

// n frames of size bytes back to back, for a far end that sends many in one call.
inline std::vector<char> Frames(int64_t n, uint32_t size, char fill) {
  std::vector<char> out(static_cast<size_t>(n) * (4 + size), fill);
  for (int64_t i = 0; i < n; i++)
    KuvPutBe32(reinterpret_cast<unsigned char *>(out.data()) + i * (4 + size), size);
  return out;
}

// The count of a far end whose connection ended: past any mark a waiter has.
constexpr int64_t kEnded = INT64_MAX;

// A far end that reads whatever comes (read(buf, len): bytes, 0 or less at
// the end) and publishes the frames received so far in count.
template <class Read>
void SinkLoop(Read read, std::atomic<int64_t> &count) {
  std::vector<char> buf(256 * 1024);
  FrameCounter frames;
  for (;;) {
    const long n = read(buf.data(), buf.size());
    if (n <= 0) {
      count.store(kEnded, std::memory_order_release);
      return;
    }
    if (int64_t done = frames.Feed(buf.data(), static_cast<size_t>(n)))
      count.fetch_add(done, std::memory_order_release);
  }
}

// A far end that sends frames when asked: ask holds the number of frames
// asked for so far (negative: stop); write(data, len) sends all or fails.
// frames holds whole frames to send, as many at a time as it has.
template <class Write>
void SourceLoop(Write write, std::atomic<int64_t> &ask, const std::vector<char> &frames, uint32_t size) {
  const int64_t perCall = static_cast<int64_t>(frames.size() / (4 + size));
  int64_t sent = 0;
  for (;;) {
    ask.wait(sent, std::memory_order_acquire);
    const int64_t want = ask.load(std::memory_order_acquire);
    if (want < 0)
      return;
    while (sent < want) {
      const int64_t k = std::min(want - sent, perCall);
      if (!write(frames.data(), static_cast<size_t>(k) * (4 + size)))
        return;
      sent += k;
    }
  }
}

} // namespace benchraw
