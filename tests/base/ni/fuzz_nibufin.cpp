// libFuzzer target over the receive state machine of buffered handles: a
// byte stream from a peer, cut into pieces as the input says, received with
// NiBufReceive on a buffered handle in message or raw mode, with or without a
// router answer awaited. In message mode every message handed out must be a
// user message a plain parser finds in the stream (internal messages are
// consumed, malformed error messages passed on), raw mode must hand out the
// stream itself, and closing the handle must give every buffer back. Its
// corpus is replayed in every build.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/ni/nibuf.h"
#include "krn/kuv/err.h"
#include "tests/base/ni/sockpair.h"
#include "tests/support/bytes.h"
#include "tests/support/nifuzz.h"

namespace {

// Input layout: flags, maximum message length, piece seed, then the stream.
constexpr size_t kPrefix = 3;

std::string Fail(const char *what, int detail = 0) { return kuvtest::FuzzFailure("buffered receive", what, detail); }

using kuvtest::GetBe32;

// What the caller may see of one framed message: itself when it is user
// data, nothing for an internal message.
bool IsUserMessage(const std::string &m) {
  if (m.size() == 8 && (m == std::string("NI_PING\0", 8) || m == std::string("NI_PONG\0", 8)))
    return false;
  if (m.size() == 8 || m.size() < 24 || m.compare(0, 9, std::string("NI_RTERR\0", 9)) != 0)
    return true;
  return GetBe32(m, 16) > m.size() - 24; // a malformed error message is data
}

std::string RunOne(const uint8_t *data, size_t size) {
  if (size < kPrefix)
    return "";
  const bool raw = (data[0] & 1) != 0;
  const uint32_t maxLen = data[1] == 0 ? NIBUF_MAXALLOC : uint32_t(data[1]) * 16;
  unsigned piece = data[2];
  const std::string stream(reinterpret_cast<const char *>(data + kPrefix), size - kPrefix);
  if (stream.size() > 60000)
    return "";

  int fds[2];
  NITAB *h = nullptr;
  if (!sockpair::Open(&h, &fds[1]))
    return Fail("no handle on a socket pair", errno);
  const int32_t heap = NiBufIHeapSize();
  if (NiBufIHdlInit(h) != 0) {
    NiICloseHandle(h, 0, 0);
    close(fds[1]);
    return Fail("no extension");
  }
  NI_XHDL *x = h->con.mpXhdl;
  x->mTalkmode = raw ? NI_RAW_IO : NI_MESG_IO;
  x->mMaxMsgLen = maxLen;

  std::string failure;
  std::vector<std::string> got;
  std::string rawBytes;
  size_t sent = 0;
  bool closed = false;
  NI_RC last = 0;
  for (int calls = 0; calls < 200000; ++calls) {
    if (!closed) {
      piece = piece * 1103515245u + 12345u;
      const size_t want = std::min<size_t>(1 + (piece >> 16) % 64, stream.size() - sent);
      ssize_t n = want > 0 ? send(fds[1], stream.data() + sent, want, MSG_NOSIGNAL) : 0;
      if (n > 0)
        sent += size_t(n);
      if (sent == stream.size()) {
        shutdown(fds[1], SHUT_WR);
        closed = true;
      }
    }
    // Answers of the handle (pongs, errors) are read away.
    char sink[4096];
    while (recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    NIBUFFER *b = nullptr;
    last = NiBufReceive(h->mHdl, &b, closed ? NI_BLOCK : 0);
    if (last == 0) {
      // Framed messages within the handle's limit, raw pieces within a segment.
      if (b == nullptr || b->len < 0 || uint32_t(b->len) > (raw ? 1460u : maxLen)) {
        failure = Fail("message outside its limits", b != nullptr ? b->len : -1);
        NiBufFree(&b);
        break;
      }
      (raw ? rawBytes : got.emplace_back()).append(reinterpret_cast<char *>(b->data), size_t(b->len));
      NiBufFree(&b);
      continue;
    }
    if (b != nullptr) {
      failure = Fail("a buffer handed out with a failure", last);
      NiBufFree(&b);
      break;
    }
    if (last == NIETIMEOUT && !closed)
      continue;
    break;
  }

  if (failure.empty()) {
    if (raw) {
      if (last != NIECONN_BROKEN || rawBytes != stream)
        failure = Fail("raw stream differs", last);
    } else {
      // Every message handed out is the next user message of the stream.
      std::vector<std::string> users;
      size_t at = 0;
      while (stream.size() - at >= 4) {
        const uint32_t len = GetBe32(stream, at);
        if (stream.size() - at - 4 < len)
          break;
        const std::string m = stream.substr(at + 4, len);
        if (IsUserMessage(m))
          users.push_back(m);
        at += 4 + len;
      }
      for (size_t i = 0; i < got.size() && failure.empty(); ++i)
        if (i >= users.size() || got[i] != users[i])
          failure = Fail("message differs from the stream's", int(i));
    }
  }
  NiICloseHandle(h, 0, 0);
  close(fds[1]);
  if (failure.empty() && NiBufIHeapSize() != heap)
    failure = Fail("buffers left after the close", NiBufIHeapSize() - heap);
  ErrClear();
  return failure;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return kuvtest::NiFuzzInit(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return kuvtest::FuzzVerdict(RunOne(data, size));
}
