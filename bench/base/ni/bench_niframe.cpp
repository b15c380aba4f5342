// Framed messages over loopback, TCP and Unix domain: NiIWrite, NiIRead, a
// round trip, the public NiWrite and NiRead, and the buffered NiBufSend and
// NiBufReceive (one buffer per message), each beside a raw loop with the same
// framing (one writev out, two recvs in); and message buffers beside malloc
// and free.
//
// Each socket row measures NI and the raw loop by turns in one benchmark
// (counter ratio: the raw loop's time over NI's): a turn moves a batch of
// messages through one connection, then the same batch through the other,
// the order changing every time. A turn ends when the far end has the whole
// batch (writes), when NI or the raw loop has read it (reads), or with the
// last answer (round trips), so a one-way row is timed per completed message
// rather than per send. Both connections have a raw far end of their own
// with the same code, on the second processor of the program's set; the
// calling thread keeps to the first. kernel_share is the calling thread's
// processor time in the kernel over its NI calls. Args: transport (0 TCP,
// 1 Unix domain), payload bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "bench/support/rawframe.h"
#include "bench/support/turns.h"
#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/thr/thr.h"

namespace {

using benchturns::Way;

enum class PeerMode { kSink, kSource, kEcho };

std::string g_dir;

// A raw listener on loopback (TCP) or on the Unix domain name NI derives
// from the port; its thread serves one connection and ends with it. A sink
// counts the frames it received in received; a source sends the frames
// asked for in asked (negative: stop); an echo returns every frame.
class Peer {
public:
  Peer(int transport, PeerMode mode, uint32_t size, int cpu) : size_(size) {
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    bind(tcp_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(tcp_, 4);
    getsockname(tcp_, reinterpret_cast<sockaddr *>(&a), &alen);
    port_ = ntohs(a.sin_port);
    lis_ = tcp_;
    if (transport == 1) {
      uds_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un u = {};
      u.sun_family = AF_UNIX;
      path_ = g_dir + "/s" + std::to_string(port_);
      snprintf(u.sun_path, sizeof u.sun_path, "%s", path_.c_str());
      unlink(path_.c_str());
      bind(uds_, reinterpret_cast<sockaddr *>(&u), sizeof u);
      listen(uds_, 4);
      lis_ = uds_;
    }
    thread_ = std::thread([this, mode, cpu] {
      benchturns::Pinned pin(cpu);
      int fd = accept(lis_, nullptr, nullptr);
      if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Serve(fd, mode);
        close(fd);
      }
    });
  }
  ~Peer() {
    asked.store(-1);
    asked.notify_one();
    shutdown(lis_, SHUT_RDWR);
    thread_.join();
    close(tcp_);
    if (uds_ >= 0) {
      close(uds_);
      unlink(path_.c_str());
    }
  }
  uint16_t port() const { return port_; }
  std::string path() const { return path_; }

  std::atomic<int64_t> received{0};
  std::atomic<int64_t> asked{0};

private:
  void Serve(int fd, PeerMode mode) {
    std::vector<char> buf(size_);
    uint32_t len = 0;
    switch (mode) {
    case PeerMode::kSink:
      benchraw::SinkLoop([fd](char *p, size_t n) { return static_cast<long>(recv(fd, p, n, 0)); }, received);
      break;
    case PeerMode::kSource:
      benchraw::SourceLoop([fd](const char *p, size_t n) { return benchraw::SendAll(fd, p, n); },
          asked, benchraw::Frames(benchturns::Batch(size_, Way::kRead), size_, 's'), size_);
      break;
    case PeerMode::kEcho:
      while (benchraw::ReadFrame(fd, buf, &len) && benchraw::WriteFrame(fd, buf.data(), len)) {
      }
      break;
    }
  }

  uint32_t size_;
  int tcp_ = -1;
  int uds_ = -1;
  int lis_ = -1;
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

NITAB *NiBufClient(const Peer &peer, int transport) {
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  NITAB *h = nullptr;
  const int protocol = transport == 1 ? NI_PROTO_FAM_LOCAL : NI_PROTO_FAM_IPv4;
  if (NiBufIConnect(nullptr, nullptr, &target, htons(peer.port()), protocol, NI_BLOCK, 0, 1, &tf, &h) != 0)
    return nullptr;
  return h;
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

int RawClient(const Peer &peer, int transport) {
  int fd;
  if (transport == 1) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un u = {};
    u.sun_family = AF_UNIX;
    snprintf(u.sun_path, sizeof u.sun_path, "%s", peer.path().c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&u), sizeof u) != 0) {
      close(fd);
      return -1;
    }
  } else {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// The NI side of a row: one message out or in through the calls the row
// names, on a connection of the kind it makes.
enum class Api { kFramed, kPublic, kBuffered };

class NiSide {
public:
  NiSide(Api api, const Peer &peer, int transport, uint32_t size) : api_(api), size_(size), msg_(size, 'n') {
    if (api == Api::kFramed)
      tab_ = NiClient(peer, transport);
    else if (api == Api::kBuffered)
      tab_ = NiBufClient(peer, transport);
    else
      hdl_ = ApiClient(peer, transport);
    if (tab_ != nullptr)
      hdl_ = tab_->mHdl;
  }
  ~NiSide() {
    if (tab_ != nullptr)
      NiICloseHandle(tab_, 0, 0);
    else if (hdl_ >= 0)
      NiCloseHandle(hdl_);
  }
  bool ok() const { return hdl_ >= 0; }
  // Where in its page the last message started: the page's start for the
  // caller's buffer, where the heap put it for the buffered layer's own.
  size_t offset() const { return offset_; }
  bool Write() {
    int n = 0;
    switch (api_) {
    case Api::kFramed:
      return NiIWrite(tab_, msg_.At(0), size_, NI_BLOCK, NI_MESG_IO, &n) == 0;
    case Api::kPublic:
      return NiWrite(hdl_, msg_.At(0), static_cast<int>(size_), NI_BLOCK, &n) == 0;
    case Api::kBuffered: {
      // One message as the buffered layer sends it: a buffer of its own.
      NIBUFFER *b = nullptr;
      if (NiBufAlloc(&b, static_cast<int>(size_), "bench") != 0)
        return false;
      memset(b->data, 'b', size_);
      b->len = static_cast<int>(size_);
      offset_ = reinterpret_cast<uintptr_t>(b->data) % 4096;
      return NiBufSend(hdl_, &b, NI_BLOCK) == 0;
    }
    }
    return false;
  }
  bool Read() {
    int n = 0;
    switch (api_) {
    case Api::kFramed:
      return NiIRead(tab_, msg_.At(0), size_, NI_BLOCK, NI_MESG_IO, &n) == 0 && n == static_cast<int>(size_);
    case Api::kPublic:
      return NiRead(hdl_, msg_.At(0), static_cast<int>(size_), NI_BLOCK, &n) == 0 && n == static_cast<int>(size_);
    case Api::kBuffered: {
      NIBUFFER *b = nullptr;
      if (NiBufReceive(hdl_, &b, NI_BLOCK) != 0)
        return false;
      const bool whole = b->len == static_cast<int>(size_);
      offset_ = reinterpret_cast<uintptr_t>(b->data) % 4096;
      NiBufFree(&b);
      return whole;
    }
    }
    return false;
  }

private:
  Api api_;
  uint32_t size_;
  benchturns::Pages msg_;
  size_t offset_ = 0;
  NITAB *tab_ = nullptr;
  NI_HDL hdl_ = -1;
};

// The raw loop, each message placed in its page where NI's last one was;
// fresh (the buffered rows): every message goes out of a heap block of its own, made, filled
// and freed around the write, as a caller of the buffered layer gets, fills
// and gives up a buffer per message.
class RawSide {
public:
  RawSide(const Peer &peer, int transport, uint32_t size, const NiSide &ni, bool fresh)
      : fd_(RawClient(peer, transport)), size_(size), fresh_(fresh), ni_(ni), msg_(size, 'r'), buf_(size, 0) {}
  ~RawSide() {
    if (fd_ >= 0)
      close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Write() {
    if (!fresh_)
      return benchraw::WriteFrame(fd_, msg_.At(ni_.offset()), size_);
    // The same block as a message buffer: its header, then the data.
    char *block = static_cast<char *>(malloc(sizeof(NIBUFFER) + size_));
    if (block == nullptr)
      return false;
    char *m = block + sizeof(NIBUFFER);
    memset(m, 'r', size_);
    const bool ok = benchraw::WriteFrame(fd_, m, size_);
    free(block);
    return ok;
  }
  bool Read() {
    unsigned char be[4];
    return kuvtest::RecvAll(fd_, be, 4) && KuvGetBe32(be) == size_ &&
           kuvtest::RecvAll(fd_, buf_.At(ni_.offset()), size_);
  }

private:
  int fd_;
  uint32_t size_;
  bool fresh_;
  const NiSide &ni_;
  benchturns::Pages msg_;
  benchturns::Pages buf_;
};

template <Api api, Way way>
void BM_Turns(benchmark::State &state) {
  const int transport = static_cast<int>(state.range(0));
  const uint32_t size = static_cast<uint32_t>(state.range(1));
  const int64_t batch = benchturns::Batch(size, way);
  const benchturns::Processors cpus;
  benchturns::Pinned pin(cpus.near);
  const PeerMode mode = way == Way::kWrite  ? PeerMode::kSink
                        : way == Way::kRead ? PeerMode::kSource
                                            : PeerMode::kEcho;
  Peer niPeer(transport, mode, size, cpus.far);
  Peer rawPeer(transport, mode, size, cpus.far);
  NiSide ni(api, niPeer, transport, size);
  RawSide raw(rawPeer, transport, size, ni, api == Api::kBuffered);
  if (!ni.ok() || !raw.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  benchturns::Turns turns("ni", "raw");
  benchturns::CallTimes times;
  bool ok = true;
  for (auto _ : state) {
    ok = turns.Both([&] { return benchturns::Turn(ni, niPeer, way, batch, &times); },
                    [&] { return benchturns::Turn(raw, rawPeer, way, batch, nullptr); });
    if (!ok) {
      state.SkipWithError("a turn failed");
      break;
    }
  }
  const double messages = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  turns.Report(state, messages, "messages_per_s");
  times.Report(state);
  state.counters["batch"] = static_cast<double>(batch);
  state.SetBytesProcessed(static_cast<int64_t>(messages * 2) * size);
}

// A message buffer made and given back beside malloc and free of the same
// bytes, by turns of a thousand each (counter cost: NI's time over malloc's).
void BM_NiBufAllocFreeTurns(benchmark::State &state) {
  const int size = static_cast<int>(state.range(0));
  const size_t bytes = static_cast<size_t>(size) + sizeof(NIBUFFER);
  constexpr int kBatch = 1000;
  const benchturns::Processors cpus;
  benchturns::Pinned pin(cpus.near);
  // What earlier rows left on the heap decides how free and malloc of the
  // larger sizes go (into a bin, or back into the top of the heap): start
  // every row from a heap given back as far as it goes.
  malloc_trim(0);
  benchturns::Turns turns("nibuf", "malloc");
  benchturns::CallTimes times;
  for (auto _ : state) {
    turns.Both(
        [&] {
          times.Begin();
          for (int i = 0; i < kBatch; i++) {
            NIBUFFER *b = nullptr;
            NiBufAlloc(&b, size, "bench");
            benchmark::DoNotOptimize(b);
            NiBufFree(&b);
          }
          times.End();
          return true;
        },
        [&] {
          for (int i = 0; i < kBatch; i++) {
            void *p = malloc(bytes);
            benchmark::DoNotOptimize(p);
            free(p);
          }
          return true;
        });
  }
  turns.Report(state, static_cast<double>(state.iterations()) * kBatch, "per_s");
  times.Report(state);
}

void Args(benchmark::internal::Benchmark *b) {
  for (int transport : {0, 1})
    for (int size : {64, 4096, 28000, 1 << 20})
      b->Args({transport, size});
  b->UseRealTime();
}

// The buffered layer's rows stop at the largest message callers send.
void BufArgs(benchmark::internal::Benchmark *b) {
  for (int transport : {0, 1})
    for (int size : {64, 4096, 28000})
      b->Args({transport, size});
  b->UseRealTime();
}

BENCHMARK(BM_Turns<Api::kFramed, Way::kWrite>)->Name("BM_NiIWriteTurns")->Apply(Args);
BENCHMARK(BM_Turns<Api::kFramed, Way::kRead>)->Name("BM_NiIReadTurns")->Apply(Args);
BENCHMARK(BM_Turns<Api::kFramed, Way::kRoundTrip>)->Name("BM_NiIRoundTripTurns")->Apply(Args);
BENCHMARK(BM_Turns<Api::kPublic, Way::kWrite>)->Name("BM_NiWriteTurns")->Apply(Args);
BENCHMARK(BM_Turns<Api::kPublic, Way::kRead>)->Name("BM_NiReadTurns")->Apply(Args);
BENCHMARK(BM_Turns<Api::kBuffered, Way::kWrite>)->Name("BM_NiBufSendTurns")->Apply(BufArgs);
BENCHMARK(BM_Turns<Api::kBuffered, Way::kRead>)->Name("BM_NiBufReceiveTurns")->Apply(BufArgs);
BENCHMARK(BM_Turns<Api::kBuffered, Way::kRoundTrip>)->Name("BM_NiBufRoundTripTurns")->Apply(BufArgs);
BENCHMARK(BM_NiBufAllocFreeTurns)->Arg(64)->Arg(4096)->Arg(28000)->UseRealTime();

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
