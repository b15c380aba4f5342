// libFuzzer target over the frame reader: a byte stream from a peer, cut into
// pieces as the input says, read with NiIRead into small buffers. Every
// message NI hands out must be the one a plain parser finds in the stream,
// a refused length must end framed reading, and the end of the stream must
// show as a broken connection. Its corpus is replayed in every build.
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

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "krn/kuv/err.h"
#include "tests/base/ni/sockpair.h"
#include "tests/support/nifuzz.h"

namespace {

struct Expected {
  std::vector<std::string> messages;
  bool refused = false; // a complete header with a length the reader refuses
};

// Input layout: buffer length, limit, mode, piece seed, then the stream.
constexpr size_t kPrefix = 4;

Expected Parse(const std::string &stream, uint32_t limit) {
  Expected e;
  size_t at = 0;
  while (stream.size() - at >= 4) {
    const auto *p = reinterpret_cast<const unsigned char *>(stream.data() + at);
    const uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    if (len >= 0x80000000U || (limit != 0 && len > limit)) {
      e.refused = true;
      return e;
    }
    if (stream.size() - at - 4 < len)
      break;
    e.messages.push_back(stream.substr(at + 4, len));
    at += 4 + len;
  }
  return e;
}

std::string Fail(const char *what, int detail = 0) { return kuvtest::FuzzFailure("frame reader", what, detail); }

std::string RunOne(const uint8_t *data, size_t size) {
  if (size < kPrefix)
    return "";
  const uint32_t bufferLen = 1 + data[0] % 64;
  const uint32_t limit = data[1] == 0 ? 0 : uint32_t(data[1]) * 4;
  const bool raw = (data[2] & 1) != 0;
  unsigned piece = data[3];
  const std::string stream(reinterpret_cast<const char *>(data + kPrefix), size - kPrefix);
  if (stream.size() > 60000)
    return "";

  int fds[2];
  NITAB *h = nullptr;
  if (!sockpair::Open(&h, &fds[1]))
    return Fail("no handle on a socket pair", errno);
  NiIHdlSetMaxValidPacketLen(h, limit);

  std::string failure;
  std::vector<std::string> got;
  std::string current;
  std::string rawBytes;
  size_t sent = 0;
  bool closed = false;
  NI_RC last = 0;
  std::vector<char> buf(bufferLen);
  for (int calls = 0; calls < 200000; ++calls) {
    if (!closed) {
      // The next piece of the stream, 1 to 32 bytes as the seed goes.
      piece = piece * 1103515245u + 12345u;
      const size_t want = std::min<size_t>(1 + (piece >> 16) % 32, stream.size() - sent);
      ssize_t n = want > 0 ? send(fds[1], stream.data() + sent, want, MSG_NOSIGNAL) : 0;
      if (n > 0)
        sent += size_t(n);
      if (sent == stream.size()) {
        shutdown(fds[1], SHUT_WR);
        closed = true;
      }
    }
    int n = -2;
    last = NiIRead(h, buf.data(), bufferLen, closed ? NI_BLOCK : 0, raw ? NI_RAW_IO : NI_MESG_IO, &n);
    if (last == 0 || last == NIETIMEOUT || last == NIETOO_SMALL) {
      if (n < 0 || uint32_t(n) > bufferLen) {
        failure = Fail("read count outside the buffer", n);
        break;
      }
      (raw ? rawBytes : current).append(buf.data(), size_t(n));
      if (last == 0 && !raw) {
        got.push_back(current);
        current.clear();
      }
      continue;
    }
    if (last == NIECONN_BROKEN && n != 0)
      failure = Fail("a closed stream read bytes", n);
    break;
  }

  if (failure.empty()) {
    if (raw) {
      if (last != NIECONN_BROKEN)
        failure = Fail("raw stream did not end as broken", last);
      else if (rawBytes != stream)
        failure = Fail("raw bytes differ", int(rawBytes.size()));
    } else {
      const Expected e = Parse(stream, limit);
      if (last != (e.refused ? NIEINTERN : NIECONN_BROKEN))
        failure = Fail("unexpected end", last);
      else if (got != e.messages)
        failure = Fail("messages differ", int(got.size()));
      else if (e.refused) {
        int n = 0;
        if (NiIRead(h, buf.data(), bufferLen, 0, NI_MESG_IO, &n) != NIEINTERN)
          failure = Fail("framed read after a refused length");
      }
    }
  }
  NiICloseHandle(h, 0, 0);
  close(fds[1]);
  ErrClear();
  return failure;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return kuvtest::NiFuzzInit(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return kuvtest::FuzzVerdict(RunOne(data, size));
}
