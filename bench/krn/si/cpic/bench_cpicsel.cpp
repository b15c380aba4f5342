// Select mode of server programs, in one run:
// - the wake-up path: changes of a conversation's select status posted by
//   the program and applied by the listener (KUV_CMLISTEN, KUV_CMGETNEXTHDL),
//   beside the same number of loopback datagrams sent with sendto and taken
//   with recvfrom after epoll_wait;
// - listen and next-handle cycles over 1000 conversations accepted on
//   registered programs: each asks the gateway for data (KUV_CMLISTEN3) and
//   is received once the listener hands its handle out, beside an
//   epoll_wait loop that writes the same request on the same 1000 sockets
//   and reads the answers as they come.
// The gateway is a plain-socket thread of this program (registration,
// partner arrival, answers to receives), written from the wire format.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/ni/nixx.h"
#include "flat/kuvcoding.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicaccp.h"
#include "krn/si/cpic/w9cpicdata.h"
#include "krn/si/cpic/w9cpiclisten.h"
#include "krn/si/cpic/w9cpicreg.h"
#include "krn/si/cpic/w9cpicsel.h"
#include "tests/peers/gwconv.h"
#include "tests/support/sockio.h"

namespace {

constexpr int kConversations = 1000;
constexpr unsigned char kReceive = 9, kAccept = 209, kArrival = 207;

// Registration side of a gateway: connect answer, the 512-byte block, a
// partner at once on every accept request, and one byte of data ("x") on
// every receive request. All connections in one epoll loop.
class RegGateway {
 public:
  RegGateway() {
    fd_ = gwconv::ListenLoopback(&port_, 1024);
    ep_ = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev);
    thread_ = std::thread([this] { Run(); });
  }
  ~RegGateway() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto &s : state_) close(s.first);
    close(fd_);
    close(ep_);
  }
  const std::string &Port() const { return port_; }

 private:
  // One frame of a ready connection: false when it closed.
  bool Serve(int c, int &step) {
    unsigned char head[4];
    if (!kuvtest::RecvAll(c, head, 4)) return false;
    size_t n = KuvGetBe32(head);
    if (n > sizeof body_ || !kuvtest::RecvAll(c, body_, n)) return false;
    if (step == 0) {  // the connect request
      unsigned char answer[136] = {};
      memcpy(answer, body_, n < sizeof answer ? n : sizeof answer);
      answer[54] = 6;
      answer[55] = 0x03;
      memset(answer + (n == 136 ? 130 : 58), 0, 5);
      step = 1;
      return gwconv::SendFrame(c, answer, n);
    }
    if (step == 1) {  // the host and program block
      step = 2;
      return true;
    }
    if (n < 80 || (body_[1] != kAccept && body_[1] != kReceive)) return true;
    unsigned char answer[81] = {};
    answer[0] = 6;
    answer[1] = body_[1] == kAccept ? kArrival : kReceive;
    answer[2] = body_[2];
    if (body_[1] == kAccept) {
      char id[16];
      snprintf(id, sizeof id, "R%07d", ++arrivals_);
      memcpy(answer + 40, id, 8);
      return gwconv::SendFrame(c, answer, 80);
    }
    memcpy(answer + 40, body_ + 40, 8);
    KuvPutBe32(answer + 52, 2);
    KuvPutBe32(answer + 56, 1);
    answer[80] = 'x';
    return gwconv::SendFrame(c, answer, 81);
  }
  void Run() {
    epoll_event evs[64];
    while (!stop_) {
      int n = epoll_wait(ep_, evs, 64, 100);
      for (int i = 0; i < n; i++) {
        int c = evs[i].data.fd;
        if (c == fd_) {
          int s = accept(fd_, nullptr, nullptr);
          if (s < 0) continue;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = s;
          epoll_ctl(ep_, EPOLL_CTL_ADD, s, &ev);
          state_[s] = 0;
          continue;
        }
        if (!Serve(c, state_[c])) {
          epoll_ctl(ep_, EPOLL_CTL_DEL, c, nullptr);
          state_.erase(c);
          close(c);
        }
      }
    }
  }
  int fd_ = -1, ep_ = -1, arrivals_ = 0;
  std::string port_;
  std::map<int, int> state_;
  unsigned char body_[34048 + 88];
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One receive of the gateway's answer on a conversation.
bool Receive(const std::string &id) {
  char buf[64];
  int32_t req = sizeof buf, dr = 0, rl = 0, st = 0, rts = 0;
  return STRCV(id.c_str(), buf, &req, &dr, &rl, &st, &rts, nullptr) == CM_OK;
}

// The program's side, made once: the select set, and 1000 conversations
// accepted on as many registrations in select mode.
struct Server {
  RegGateway gw;
  std::vector<std::string> ids;
  std::map<int, std::string> by_handle;
  bool ok = false;
  Server() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    setenv("SIDE_INFO", "/nonexistent/sideinfo", 1);
    NiInit();
    KUV_CMMAXCONV(2 * kConversations + 100);
    if (STIInitSelSet(nullptr) != CM_OK) return;
    std::string host = "127.0.0.1", serv = gw.Port();
    for (int i = 0; i < kConversations; i++) {
      char tp[] = "BENCHTP";
      int h = -1;
      unsigned char id[CONV_ID_LEN];
      if (KUV_CMREGTP3(tp, host.data(), serv.data(), &h, nullptr, nullptr) != CM_OK ||
          KUV_CMACCPTP3(h, 10, id, nullptr, nullptr) != CM_OK)
        return;
      ids.emplace_back(reinterpret_cast<char *>(id), CONV_ID_LEN);
      by_handle[h] = ids.back();
      // An accepted conversation receives first, before any listen.
      if (!Receive(ids.back())) return;
    }
    ok = true;
  }
};

Server *server() {
  static Server *s = new Server;
  return s;
}

// Runs the listener until the set has nothing more for it.
void Listen() {
  for (int r = KUV_CMLISTEN(0, nullptr); r == CM_OK; r = KUV_CMLISTEN(0, nullptr)) {
    int h = 0;
    while (KUV_CMGETNEXTHDL(&h, nullptr, nullptr) == CM_OK && h != -1) {
    }
  }
}

void BM_WakeupPath(benchmark::State &state) {
  Server *s = server();
  if (!s->ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  CONV_PROTO *c = STISearchConv(s->ids[0].c_str(), 0, 0);
  for (auto _ : state) {
    // An add and a clear, each taken by the listener.
    STISelSet(c, c->read_hdl, nullptr);
    Listen();
    STISelClear(c, c->read_hdl, 255);
    Listen();
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_WakeupPath)->UseRealTime();

void BM_RawDatagrams(benchmark::State &state) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(rx, reinterpret_cast<sockaddr *>(&a), len);
  getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len);
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = rx;
  epoll_ctl(ep, EPOLL_CTL_ADD, rx, &ev);
  unsigned char msg[CPIC_WAKEUP_MSG_LEN] = {}, in[CPIC_WAKEUP_MSG_LEN];
  for (auto _ : state) {
    for (int i = 0; i < 2; i++) {
      sendto(tx, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&a), len);
      epoll_event got;
      if (epoll_wait(ep, &got, 1, 1000) != 1 || recvfrom(rx, in, sizeof in, 0, nullptr, nullptr) != sizeof in) {
        state.SkipWithError("datagram lost");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
  close(ep);
  close(rx);
  close(tx);
}
BENCHMARK(BM_RawDatagrams)->UseRealTime();

// Hands out what the set has ready within timeout ms; receives on every
// conversation handed out. False when a receive fails.
bool Serve(Server *s, int timeout, int *received) {
  // One wake-up message is applied per pass: passes until the set is quiet.
  for (int r = KUV_CMLISTEN(timeout, nullptr); r == CM_OK; r = KUV_CMLISTEN(0, nullptr)) {
    int h = 0;
    while (KUV_CMGETNEXTHDL(&h, nullptr, nullptr) == CM_OK && h != -1) {
      auto it = s->by_handle.find(h);
      if (it == s->by_handle.end()) continue;
      if (!Receive(it->second)) return false;
      ++*received;
    }
  }
  return true;
}

void BM_ListenCycle(benchmark::State &state) {
  Server *s = server();
  if (!s->ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  // The listener takes the posted changes between requests, as a server
  // thread does: a burst of more than the wake-up socket holds would wait
  // for the repair of the check period.
  constexpr int kBurst = 64;
  for (auto _ : state) {
    int received = 0, posted = 0;
    for (std::string &id : s->ids) {
      int want = 64;
      if (KUV_CMLISTEN3(reinterpret_cast<unsigned char *>(id.data()), &want, nullptr) != CM_OK) {
        state.SkipWithError("KUV_CMLISTEN3 failed");
        return;
      }
      if (++posted % kBurst == 0 && !Serve(s, 0, &received)) {
        state.SkipWithError("receive failed");
        return;
      }
    }
    for (int idle = 0; received < kConversations && idle < 5;) {
      int before = received;
      if (!Serve(s, 1000, &received)) {
        state.SkipWithError("receive failed");
        return;
      }
      idle = received == before ? idle + 1 : 0;
    }
    if (received < kConversations) {
      state.SkipWithError("answers missing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kConversations);
}
BENCHMARK(BM_ListenCycle)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EpollCycle(benchmark::State &state) {
  Server *s = server();
  if (!s->ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  // The same sockets, the same request bytes as a receive request.
  std::vector<int> socks;
  int ep = epoll_create1(0);
  for (auto &[h, id] : s->by_handle) {
    int sock = -1;
    NiHdlToSock(h, &sock);
    socks.push_back(sock);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = sock;
    epoll_ctl(ep, EPOLL_CTL_ADD, sock, &ev);
  }
  unsigned char request[80] = {};
  request[0] = 6;
  request[1] = kReceive;
  request[2] = 7;
  std::vector<epoll_event> evs(kConversations);
  for (auto _ : state) {
    for (int sock : socks) gwconv::SendFrame(sock, request, sizeof request);
    int received = 0;
    while (received < kConversations) {
      int n = epoll_wait(ep, evs.data(), kConversations, 1000);
      if (n <= 0) {
        state.SkipWithError("answers missing");
        close(ep);
        return;
      }
      for (int i = 0; i < n; i++) {
        unsigned char frame[4 + 81];
        if (!kuvtest::RecvAll(evs[i].data.fd, frame, sizeof frame)) {
          state.SkipWithError("answer cut");
          close(ep);
          return;
        }
        received++;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kConversations);
  close(ep);
}
BENCHMARK(BM_EpollCycle)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
