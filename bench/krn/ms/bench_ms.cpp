// A message round trip (header plus data) through MsISnd2 and MsIReceive to
// an echo peer on plain POSIX sockets, beside a raw socket round trip of the
// same framed bytes to the same peer. Arg: data bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/support/rawframe.h"
#include "krn/ms/msxxi.h"

namespace {

// Bytes of the message header. Frames shorter than this are echoed back unchanged, and each round
// trip counts this many bytes plus the data bytes.
constexpr int kHdr = 110;

// Reads one frame into buf, then trims buf to the length ReadFrame reports, so callers can take
// msg.size() and in.size() as the frame's length.
bool RecvFrame(int fd, std::vector<char> &buf) {
  uint32_t len = 0;
  if (!benchraw::ReadFrame(fd, buf, &len))
    return false;
  buf.resize(len);
  return true;
}

// The echo peer: answers the login as the message server does, then sends
// every message back as a reply (flag 3, no addressing) until the client
// closes.
class EchoServer {
public:
  // Binds the loopback address with port zero, so the system picks a free port, and getsockname
  // reads that port back. The thread starts last, after lfd_ and port_ are set.
  EchoServer() {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lfd_, 2);
    socklen_t l = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // join waits for Serve to end, which happens once the client closes or a write fails. So each
  // benchmark closes its connection before the peer leaves scope.
  ~EchoServer() {
    thread_.join();
    close(lfd_);
  }
  std::string Port() const { return std::to_string(port_); }

private:
  // Serves only the first accepted connection. TCP_NODELAY stops small replies from waiting for
  // more data before they are sent.
  void Serve() {
    int fd = accept(lfd_, nullptr, nullptr);
    if (fd < 0)
      return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> msg;
    bool first = true;
    while (RecvFrame(fd, msg)) {
      if (msg.size() >= kHdr) {
        msg[66] = 3;
        // The first message is the login, so the 40 bytes from offset 68 become MSG_SERVER padded
        // with spaces. Every later reply has byte 67 cleared instead.
        if (first) {
          std::string from = "MSG_SERVER" + std::string(30, ' ');
          memcpy(msg.data() + 68, from.data(), 40);
          first = false;
        } else {
          msg[67] = 0;
        }
      }
      if (!benchraw::WriteFrame(fd, msg.data(), static_cast<uint32_t>(msg.size())))
        break;
    }
    close(fd);
  }
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

void BM_MsRoundTrip(benchmark::State &state) {
  const int size = static_cast<int>(state.range(0));
  EchoServer peer;
  MsConnection conn;
  memset(&conn, 0, sizeof conn);
  MsIReset(&conn);
  if (MsIInit() != 0 ||
      MsIAttach(&conn, "-", "-", 0, "127.0.0.1", peer.Port().c_str(), 4, 0, nullptr, 0, 0, 0, nullptr, 0) != 0) {
    state.SkipWithError("login failed");
    MsIReset(&conn);
    return;
  }
  std::vector<char> data(static_cast<size_t>(size), 'm');
  unsigned char key[8] = {};
  for (auto _ : state) {
    unsigned char *in = nullptr;
    int len = 0;
    // Each iteration sends one request and waits for its echo, and the reply must carry back
    // exactly as many data bytes as were sent.
    if (MsISnd2(&conn, data.data(), size, nullptr, 0, "MSG_SERVER", 0, key, MS_REQUEST, MS_SEND_NAME, 0) != 0 ||
        MsIReceive(&conn, &in, &len, key, nullptr, nullptr, -1, 0) != 0 || len != size) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  MsIDetach(&conn);
  MsIReset(&conn);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kHdr + size));
}

void BM_RawRoundTrip(benchmark::State &state) {
  const int size = static_cast<int>(state.range(0));
  EchoServer peer;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(peer.Port())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // One frame of header and data bytes, starting with a fixed 13-byte marker.
  std::vector<char> msg(static_cast<size_t>(kHdr + size), 'm'), in;
  memcpy(msg.data(), "**MESSAGE**\0\4", 13);
  // The first exchange plays the part of the login and stays outside the timing, so every timed
  // reply takes the echo server's later branch.
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      !benchraw::WriteFrame(fd, msg.data(), static_cast<uint32_t>(msg.size())) || !RecvFrame(fd, in)) {
    state.SkipWithError("connect failed");
    close(fd);
    return;
  }
  for (auto _ : state) {
    if (!benchraw::WriteFrame(fd, msg.data(), static_cast<uint32_t>(msg.size())) || !RecvFrame(fd, in) ||
        in.size() != msg.size()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kHdr + size));
}

// Real time, because each round trip waits on the peer thread and the socket rather than using
// this thread's CPU.
BENCHMARK(BM_MsRoundTrip)->Arg(100)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawRoundTrip)->Arg(100)->Arg(4096)->UseRealTime();

} // namespace

