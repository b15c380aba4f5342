// Connects per second to a gateway: GwIConnect (connect, 64-byte request,
// 64-byte answer checked, close) beside a raw NI connect with the same
// exchange (NiHandle, NiWrite, NiRead, NiCloseHandle). The far end is one
// plain-socket peer thread for both, answering every request with the same
// 64-byte accept.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/ni/nixx.h"
#include "flat/kuvcoding.h"
#include "krn/si/gw/gwxx.h"
#include "tests/support/sockio.h"

namespace {

// Accepts connections one after the other: reads one framed request,
// answers with a 64-byte accept (header version 6, return code 0), waits
// for the close.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr *>(&a), len);
    listen(fd_, 64);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { Run(); });
  }
  ~Peer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  const std::string &Port() const { return port_; }

 private:
  void Run() {
    unsigned char answer[4 + 64] = {0, 0, 0, 64};
    answer[4 + 54] = 6;
    answer[4 + 55] = 0x03;
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char head[4], body[256];
      if (kuvtest::RecvAll(c, head, 4)) {
        size_t n = KuvGetBe32(head);
        if (n <= sizeof body && kuvtest::RecvAll(c, body, n)) {
          send(c, answer, sizeof answer, MSG_NOSIGNAL);
          char rest;
          while (recv(c, &rest, 1, 0) > 0) {
          }
        }
      }
      close(c);
    }
  }
  int fd_ = -1;
  std::string port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Peer *peer() {
  static Peer *p = [] {
    NiInit();
    return new Peer;
  }();
  return p;
}

void BM_GwIConnect(benchmark::State &state) {
  const std::string &port = peer()->Port();
  for (auto _ : state) {
    NI_HDL h = -1, h2 = -1;
    unsigned char version = 0, accept = 0, accept2 = 0;
    int zpc = 0;
    char code_page[4];
    int rc = GwIConnect(NORMAL_CLIENT, "127.0.0.1", nullptr, port.c_str(), "benchhost", nullptr, "bench", nullptr,
                        &h, &h2, 0, &version, nullptr, &accept, &accept2, 5000, &zpc, -1, nullptr, code_page, -1);
    if (rc != 0) {
      state.SkipWithError("GwIConnect failed");
      break;
    }
    GwCloseFptr(h, -1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GwIConnect)->UseRealTime();

void BM_RawNiConnect(benchmark::State &state) {
  const std::string &port = peer()->Port();
  unsigned char request[64] = {2, 3};
  unsigned char answer[636];
  for (auto _ : state) {
    NI_HDL h = -1;
    int n = 0;
    if (NiHandle("127.0.0.1", port.c_str(), 5000, &h) != 0 || NiWrite(h, request, sizeof request, 5000, &n) != 0 ||
        NiRead(h, answer, sizeof answer, 5000, &n) != 0 || n != 64) {
      state.SkipWithError("raw NI exchange failed");
      break;
    }
    NiCloseHandle(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawNiConnect)->UseRealTime();

}  // namespace
