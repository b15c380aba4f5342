// Framed messages over loopback, TCP and Unix domain: NiIWrite, NiIRead, a
// round trip, the public NiWrite and NiRead, and the buffered NiBufSend and NiBufReceive (one buffer per
// message), each beside a raw loop with the same framing (one writev, two
// recvs); and message buffers beside malloc and free.
// The far end is a raw peer thread in every case, so both sides of a
// comparison meet the same partner. Args: transport (0 TCP, 1 Unix domain),
// payload bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "bench/support/rawframe.h"
#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/thr/thr.h"

namespace {

enum class PeerMode { kSink, kSource, kEcho };

std::string g_dir;

void PeerLoop(int fd, PeerMode mode, uint32_t size) {
  std::vector<char> buf(size);
  uint32_t len = 0;
  switch (mode) {
  case PeerMode::kSink:
    while (benchraw::ReadFrame(fd, buf, &len)) {
    }
    break;
  case PeerMode::kSource:
    while (benchraw::WriteFrame(fd, buf.data(), size)) {
    }
    break;
  case PeerMode::kEcho:
    while (benchraw::ReadFrame(fd, buf, &len) && benchraw::WriteFrame(fd, buf.data(), len)) {
    }
    break;
  }
  close(fd);
}

// A raw listener on loopback (TCP) or on the Unix domain name NI derives
// from the port; its thread serves one connection and ends with it.
class Peer {
public:
  Peer(int transport, PeerMode mode, uint32_t size) {
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    bind(tcp_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(tcp_, 4);
    getsockname(tcp_, reinterpret_cast<sockaddr *>(&a), &alen);
    port_ = ntohs(a.sin_port);
    int lis = tcp_;
    if (transport == 1) {
      uds_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un u = {};
      u.sun_family = AF_UNIX;
      path_ = g_dir + "/s" + std::to_string(port_);
      snprintf(u.sun_path, sizeof u.sun_path, "%s", path_.c_str());
      unlink(path_.c_str());
      bind(uds_, reinterpret_cast<sockaddr *>(&u), sizeof u);
      listen(uds_, 4);
      lis = uds_;
    }
    thread_ = std::thread([lis, mode, size] {
      int fd = accept(lis, nullptr, nullptr);
      if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        PeerLoop(fd, mode, size);
      }
    });
  }
  ~Peer() {
    thread_.join();
    close(tcp_);
    if (uds_ >= 0) {
      close(uds_);
      unlink(path_.c_str());
    }
  }
  uint16_t port() const { return port_; }
  std::string path() const { return path_; }

private:
  int tcp_ = -1;
  int uds_ = -1;
  uint16_t port_ = 0;
  std::string path_;
  std::thread thread_;
};

NITAB *NiClient(const Peer &peer, int transport) {
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  NITAB *h = nullptr;
  const int protocol = transport == 1 ? NI_PROTO_FAM_LOCAL : NI_PROTO_FAM_IPv4;
  if (NiIConnect(&target, htons(peer.port()), protocol, NI_BLOCK, &tf, &h) != 0)
    return nullptr;
  return h;
}

int RawClient(const Peer &peer, int transport) {
  int fd;
  if (transport == 1) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un u = {};
    u.sun_family = AF_UNIX;
    snprintf(u.sun_path, sizeof u.sun_path, "%s", peer.path().c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&u), sizeof u) != 0)
      return -1;
  } else {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

void Finish(benchmark::State &state, uint32_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_NiWrite(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  Peer peer(transport, PeerMode::kSink, size);
  NITAB *h = NiClient(peer, transport);
  if (h == nullptr) {
    state.SkipWithError("NiIConnect failed");
    return;
  }
  std::vector<char> msg(size, 'n');
  for (auto _ : state) {
    int n = 0;
    if (NiIWrite(h, msg.data(), size, NI_BLOCK, NI_MESG_IO, &n) != 0) {
      state.SkipWithError("NiIWrite failed");
      break;
    }
  }
  NiICloseHandle(h, 0, 0);
  Finish(state, size);
}

void BM_RawWrite(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  Peer peer(transport, PeerMode::kSink, size);
  int fd = RawClient(peer, transport);
  std::vector<char> msg(size, 'r');
  for (auto _ : state) {
    if (!benchraw::WriteFrame(fd, msg.data(), size)) {
      state.SkipWithError("writev failed");
      break;
    }
  }
  close(fd);
  Finish(state, size);
}

void BM_NiRead(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  Peer peer(transport, PeerMode::kSource, size);
  NITAB *h = NiClient(peer, transport);
  if (h == nullptr) {
    state.SkipWithError("NiIConnect failed");
    return;
  }
  std::vector<char> buf(size);
  for (auto _ : state) {
    int n = 0;
    if (NiIRead(h, buf.data(), size, NI_BLOCK, NI_MESG_IO, &n) != 0) {
      state.SkipWithError("NiIRead failed");
      break;
    }
  }
  NiICloseHandle(h, 0, 0);
  Finish(state, size);
}

void BM_RawRead(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  Peer peer(transport, PeerMode::kSource, size);
  int fd = RawClient(peer, transport);
  std::vector<char> buf(size);
  for (auto _ : state) {
    uint32_t len = 0;
    if (!benchraw::ReadFrame(fd, buf, &len)) {
      state.SkipWithError("recv failed");
      break;
    }
  }
  close(fd);
  Finish(state, size);
}

void BM_NiRoundTrip(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  Peer peer(transport, PeerMode::kEcho, size);
  NITAB *h = NiClient(peer, transport);
  if (h == nullptr) {
    state.SkipWithError("NiIConnect failed");
    return;
  }
  std::vector<char> msg(size, 'e');
  std::vector<char> buf(size);
  for (auto _ : state) {
    int n = 0;
    if (NiIWrite(h, msg.data(), size, NI_BLOCK, NI_MESG_IO, &n) != 0 ||
        NiIRead(h, buf.data(), size, NI_BLOCK, NI_MESG_IO, &n) != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  NiICloseHandle(h, 0, 0);
  Finish(state, size);
}

void BM_RawRoundTrip(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  Peer peer(transport, PeerMode::kEcho, size);
  int fd = RawClient(peer, transport);
  std::vector<char> msg(size, 'e');
  std::vector<char> buf(size);
  for (auto _ : state) {
    uint32_t len = 0;
    if (!benchraw::WriteFrame(fd, msg.data(), size) || !benchraw::ReadFrame(fd, buf, &len)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  close(fd);
  Finish(state, size);
}

NITAB *NiBufClient(const Peer &peer, int transport) {
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  NITAB *h = nullptr;
  const int protocol = transport == 1 ? NI_PROTO_FAM_LOCAL : NI_PROTO_FAM_IPv4;
  if (NiBufIConnect(nullptr, nullptr, &target, htons(peer.port()), protocol, NI_BLOCK, 0, 1, &tf, &h) != 0)
    return nullptr;
  return h;
}

// One message as the buffered layer sends it: a buffer of its own.
NIBUFFER *Message(uint32_t size) {
  NIBUFFER *b = nullptr;
  if (NiBufAlloc(&b, static_cast<int>(size), "bench") != 0)
    return nullptr;
  memset(b->data, 'b', size);
  b->len = static_cast<int>(size);
  return b;
}

void BM_NiBufSend(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  Peer peer(transport, PeerMode::kSink, size);
  NITAB *h = NiBufClient(peer, transport);
  if (h == nullptr) {
    state.SkipWithError("NiBufIConnect failed");
    return;
  }
  for (auto _ : state) {
    NIBUFFER *b = Message(size);
    if (b == nullptr || NiBufSend(h->mHdl, &b, NI_BLOCK) != 0) {
      state.SkipWithError("NiBufSend failed");
      break;
    }
  }
  NiICloseHandle(h, 0, 0);
  Finish(state, size);
}

void BM_NiBufReceive(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  Peer peer(transport, PeerMode::kSource, size);
  NITAB *h = NiBufClient(peer, transport);
  if (h == nullptr) {
    state.SkipWithError("NiBufIConnect failed");
    return;
  }
  for (auto _ : state) {
    NIBUFFER *b = nullptr;
    if (NiBufReceive(h->mHdl, &b, NI_BLOCK) != 0) {
      state.SkipWithError("NiBufReceive failed");
      break;
    }
    NiBufFree(&b);
  }
  NiICloseHandle(h, 0, 0);
  Finish(state, size);
}

void BM_NiBufRoundTrip(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  Peer peer(transport, PeerMode::kEcho, size);
  NITAB *h = NiBufClient(peer, transport);
  if (h == nullptr) {
    state.SkipWithError("NiBufIConnect failed");
    return;
  }
  for (auto _ : state) {
    NIBUFFER *b = Message(size);
    NIBUFFER *in = nullptr;
    if (b == nullptr || NiBufSend(h->mHdl, &b, NI_BLOCK) != 0 || NiBufReceive(h->mHdl, &in, NI_BLOCK) != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
    NiBufFree(&in);
  }
  NiICloseHandle(h, 0, 0);
  Finish(state, size);
}

// The public calls on a plain handle: NiWrite and NiRead.
NI_HDL ApiClient(const Peer &peer, int transport) {
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  NI_HDL h = -1;
  const int protocol = transport == 1 ? NI_PROTO_FAM_LOCAL : NI_PROTO_FAM_IPv4;
  if (NiHandleForAddrEx(&target, peer.port(), protocol, 0, 0, NI_BLOCK, nullptr, &h) != 0)
    return -1;
  return h;
}

void BM_NiApiWrite(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  Peer peer(transport, PeerMode::kSink, size);
  NI_HDL h = ApiClient(peer, transport);
  if (h < 0) {
    state.SkipWithError("NiHandleForAddrEx failed");
    return;
  }
  std::vector<char> msg(size, 'a');
  for (auto _ : state) {
    int n = 0;
    if (NiWrite(h, msg.data(), static_cast<int>(size), NI_BLOCK, &n) != 0) {
      state.SkipWithError("NiWrite failed");
      break;
    }
  }
  NiCloseHandle(h);
  Finish(state, size);
}

void BM_NiApiRead(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  Peer peer(transport, PeerMode::kSource, size);
  NI_HDL h = ApiClient(peer, transport);
  if (h < 0) {
    state.SkipWithError("NiHandleForAddrEx failed");
    return;
  }
  std::vector<char> buf(size);
  for (auto _ : state) {
    int n = 0;
    if (NiRead(h, buf.data(), static_cast<int>(size), NI_BLOCK, &n) != 0) {
      state.SkipWithError("NiRead failed");
      break;
    }
  }
  NiCloseHandle(h);
  Finish(state, size);
}

void BM_NiBufAllocFree(benchmark::State &state) {
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    NIBUFFER *b = nullptr;
    NiBufAlloc(&b, size, "bench");
    benchmark::DoNotOptimize(b);
    NiBufFree(&b);
  }
}

void BM_MallocFree(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0)) + sizeof(NIBUFFER);
  for (auto _ : state) {
    void *p = malloc(size);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

void Args(benchmark::internal::Benchmark *b) {
  for (int transport : {0, 1})
    for (int size : {64, 4096, 28000, 1 << 20})
      b->Args({transport, size});
  b->UseRealTime();
}

BENCHMARK(BM_NiWrite)->Apply(Args);
BENCHMARK(BM_RawWrite)->Apply(Args);
BENCHMARK(BM_NiRead)->Apply(Args);
BENCHMARK(BM_RawRead)->Apply(Args);
BENCHMARK(BM_NiRoundTrip)->Apply(Args);
BENCHMARK(BM_RawRoundTrip)->Apply(Args);
BENCHMARK(BM_NiApiWrite)->Apply(Args);
BENCHMARK(BM_NiApiRead)->Apply(Args);
BENCHMARK(BM_NiBufSend)->Apply(Args);
BENCHMARK(BM_NiBufReceive)->Apply(Args);
BENCHMARK(BM_NiBufRoundTrip)->Apply(Args);
BENCHMARK(BM_NiBufAllocFree)->Arg(64)->Arg(4096)->Arg(28000);
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(4096)->Arg(28000);

// NI set up once for the program, its Unix domain names in a folder of its own.
struct Setup {
  Setup() {
    ThrProcInit();
    CTrcSetTraceLevelFct(0);
    NiInit();
    char dir[] = "/tmp/benchniXXXXXX";
    if (mkdtemp(dir) != nullptr)
      g_dir = dir;
    std::string pattern = g_dir + "/s%d";
    NI_PARAM_DATA p = {};
    p.param = NIP_UDS_PATH;
    p.datatype = NI_DT_UCPTR;
    p.value.ucptr_val = pattern.data();
    NiSetParamEx(&p);
  }
  ~Setup() {
    NiExit();
    rmdir(g_dir.c_str());
  }
} g_setup;

} // namespace
