// TLS through the SSL adapter's non-blocking calls (the memory-I/O engine
// over the crypto stand-in, call flags 0 as NI passes them, trace level 0)
// on both ends of a loopback TCP connection, beside an OpenSSL client and
// server with their own SSL_read/SSL_write on the same kind of connection,
// with the same certificate and key, TLS version and cipher suite.
//
// Transfers: the client writes in pieces of 16 KiB, a reader thread on the
// server takes everything; args: TLS version (2 or 3), bytes per iteration.
// Handshakes: a new connection per iteration, the server on a thread of its
// own, one byte from the server read by the client (which also takes TLS
// 1.3 tickets in); args: TLS version, 1 for resumed sessions.
// The Turns rows run both variants in one row, by turns, with one reading
// (or serving) thread for both, and report the ratio of their rates: on a
// shared host the rows of one variant each meet another state of the
// machine and another placement of their threads, the turns the same.
// Counters: recv and send calls of both ends per MiB (the adapter's through
// the socket layer's system-call table, OpenSSL's through its socket BIO);
// for transfers also the processor time of the writing and of the reading
// end per MiB, for handshakes the server's per handshake (the client's is
// the row's own), without the waits: on a shared host the rates of one run
// swing with the placement of the two threads, these much less.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "base/si/siux.h"
#include "bench/support/turns.h"
#include "sec/kssl/ksslxx.h"
#include "sec/kssl/ksslxxi.h"

namespace {

std::string g_dir;
constexpr size_t kPiece = 16384;
constexpr double kMiB = 1024.0 * 1024.0;

const char *Suite12() { return "ECDHE-ECDSA-AES256-GCM-SHA384"; }
const char *Suite13() { return "TLS_AES_256_GCM_SHA384"; }

// ---- loopback connections -----------------------------------------------------------------------

int Listener(int *port) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 64) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr *>(&a), &n) != 0)
    abort();
  *port = ntohs(a.sin_port);
  return l;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    abort();
  NoDelay(fd);
  return fd;
}

int Accept(int l) {
  int fd = accept(l, nullptr, nullptr);
  if (fd >= 0)
    NoDelay(fd);
  return fd;
}

// ---- system calls counted ---------------------------------------------------------------------

std::atomic<uint64_t> g_recvs{0}, g_sends{0};

ssize_t CountedRecv(int fd, void *b, size_t n, int f) {
  g_recvs.fetch_add(1, std::memory_order_relaxed);
  return siOsSystem.recv(fd, b, n, f);
}
ssize_t CountedReadv(int fd, const struct iovec *v, int c) {
  g_recvs.fetch_add(1, std::memory_order_relaxed);
  return siOsSystem.readv(fd, v, c);
}
ssize_t CountedSend(int fd, const void *b, size_t n, int f) {
  g_sends.fetch_add(1, std::memory_order_relaxed);
  return siOsSystem.send(fd, b, n, f);
}
ssize_t CountedWritev(int fd, const struct iovec *v, int c) {
  g_sends.fetch_add(1, std::memory_order_relaxed);
  return siOsSystem.writev(fd, v, c);
}

long BioCount(BIO *, int oper, const char *, size_t, int, long, int ret, size_t *) {
  if (oper == BIO_CB_READ)
    g_recvs.fetch_add(1, std::memory_order_relaxed);
  else if (oper == BIO_CB_WRITE)
    g_sends.fetch_add(1, std::memory_order_relaxed);
  return ret;
}

int64_t ThreadNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void ResetCounts() {
  g_recvs = 0;
  g_sends = 0;
}

void Report(benchmark::State &st, double bytes) {
  const double mib = bytes / kMiB;
  st.counters["recv_per_MiB"] = mib > 0 ? static_cast<double>(g_recvs.load()) / mib : 0;
  st.counters["send_per_MiB"] = mib > 0 ? static_cast<double>(g_sends.load()) / mib : 0;
}

// ---- the adapter ------------------------------------------------------------------------------------

int g_adapterVersion = 0;

bool AdapterFor(int version) {
  if (g_adapterVersion == version)
    return true;
  if (g_adapterVersion != 0)
    KuvSSLDone();
  g_adapterVersion = 0;
  const std::string suites = version == 2 ? std::string("512:") + Suite12() : std::string("1024:") + Suite13();
  kuvssl_init_params p{};
  p.size = sizeof p;
  p.cred_flags = 7;
  p.library_name = KCR_LIB;
  p.server_ciphersuites = suites.c_str();
  p.client_ciphersuites = suites.c_str();
  if (KuvSSLInit(1, &p, nullptr) != 0)
    return false;
  g_adapterVersion = version;
  return true;
}

KSSL_HDL AdapterSession(KSSL_ROLE_T role, int fd) {
  KSSL_HDL h = nullptr;
  if (KuvSSLSessionInit(&h, role, role == KSSL_ROLE_SERVER ? KSSL_AUTH_NO_CLIENT_CERT : KSSL_AUTH_USE_CLIENT_CERT) != 0)
    return nullptr;
  SI_SOCK s{};
  s.socketNo = fd;
  s.family = SI_AF_INET;
  s.type = SI_SOCK_STREAM;
  KuvSSLSetSiSock(h, &s);
  if (role != KSSL_ROLE_SERVER)
    KuvSSLSetTargetHostname(h, "localhost");
  uint32_t io = 0;
  if (KuvSSLSessionStartNB(h, 0, -1, &io) != 0) {
    KuvSSLSessionDone(&h);
    return nullptr;
  }
  return h;
}

bool AdapterWrite(KSSL_HDL h, const char *data, size_t len) {
  size_t at = 0;
  while (at < len) {
    uint32_t io = 0, n = 0;
    if (KuvSSLWriteNB(h, data + at, static_cast<uint32_t>(len - at), 0, -1, &io, &n) != 0)
      return false;
    at += n;
  }
  return true;
}

// Bytes read, or -1 at the end.
int64_t AdapterRead(KSSL_HDL h, char *buf, size_t cap) {
  uint32_t io = 0, n = 0;
  unsigned char more = 0;
  const int rc = KuvSSLReadNB(h, buf, static_cast<uint32_t>(cap), 0, -1, &more, &io, &n);
  return rc == 0 || rc == KSSLERR_EWOULDBLOCK ? static_cast<int64_t>(n) : -1;
}

// ---- OpenSSL's own loop -----------------------------------------------------------------------------

struct OsslCtx {
  SSL_CTX *server = nullptr, *client = nullptr;
  SSL_SESSION *saved = nullptr;
  int version = 0;
};
OsslCtx g_ossl;

bool OsslFor(int version) {
  if (g_ossl.version == version)
    return true;
  SSL_SESSION_free(g_ossl.saved);
  SSL_CTX_free(g_ossl.server);
  SSL_CTX_free(g_ossl.client);
  g_ossl = OsslCtx{};
  const int v = version == 2 ? TLS1_2_VERSION : TLS1_3_VERSION;
  g_ossl.server = SSL_CTX_new(TLS_server_method());
  g_ossl.client = SSL_CTX_new(TLS_client_method());
  for (SSL_CTX *c : {g_ossl.server, g_ossl.client}) {
    SSL_CTX_set_min_proto_version(c, v);
    SSL_CTX_set_max_proto_version(c, v);
    SSL_CTX_set_cipher_list(c, Suite12());
    SSL_CTX_set_ciphersuites(c, Suite13());
  }
  if (SSL_CTX_use_certificate_chain_file(g_ossl.server, (g_dir + "/server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(g_ossl.server, (g_dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(g_ossl.client, (g_dir + "/ca.pem").c_str(), nullptr) != 1)
    return false;
  SSL_CTX_set_verify(g_ossl.client, SSL_VERIFY_PEER, nullptr);
  g_ossl.version = version;
  return true;
}

SSL *OsslSession(bool server, int fd, bool resume) {
  SSL *ssl = SSL_new(server ? g_ossl.server : g_ossl.client);
  SSL_set_fd(ssl, fd);
  BIO_set_callback_ex(SSL_get_rbio(ssl), BioCount);
  if (!server) {
    SSL_set1_host(ssl, "localhost");
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (resume && g_ossl.saved != nullptr)
      SSL_set_session(ssl, g_ossl.saved);
  }
  if ((server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

bool OsslWrite(SSL *ssl, const char *data, size_t len) {
  size_t at = 0;
  while (at < len) {
    const int n = SSL_write(ssl, data + at, static_cast<int>(len - at));
    if (n <= 0)
      return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

int64_t OsslRead(SSL *ssl, char *buf, size_t cap) {
  const int n = SSL_read(ssl, buf, static_cast<int>(cap));
  return n > 0 ? n : -1;
}

// ---- the two sides as one interface ------------------------------------------------------------------

struct AdapterSide {
  static bool For(int version) { return AdapterFor(version); }
  using Hdl = KSSL_HDL;
  static Hdl Open(bool server, int fd, bool) {
    if (!server && !resumeWanted)
      KuvISSLFlushClientCache(0);
    return AdapterSession(server ? KSSL_ROLE_SERVER : KSSL_ROLE_CLIENT, fd);
  }
  static bool Resumed(Hdl h) { return h->resumed != 0; }
  static void Keep(Hdl) {}
  static bool Write(Hdl h, const char *d, size_t n) { return AdapterWrite(h, d, n); }
  static int64_t Read(Hdl h, char *b, size_t n) { return AdapterRead(h, b, n); }
  static void Close(Hdl h) { KuvSSLSessionDone(&h); }
  static bool resumeWanted;
};
bool AdapterSide::resumeWanted = false;

struct OsslSide {
  static bool For(int version) { return OsslFor(version); }
  using Hdl = SSL *;
  static Hdl Open(bool server, int fd, bool resume) { return OsslSession(server, fd, resume); }
  static bool Resumed(Hdl h) { return SSL_session_reused(h) == 1; }
  static void Keep(Hdl h) {
    if (g_ossl.saved == nullptr)
      g_ossl.saved = SSL_get1_session(h);
  }
  static bool Write(Hdl h, const char *d, size_t n) { return OsslWrite(h, d, n); }
  static int64_t Read(Hdl h, char *b, size_t n) { return OsslRead(h, b, n); }
  static void Close(Hdl h) {
    SSL_shutdown(h);
    SSL_free(h);
  }
};

// ---- a connection with a reading thread on its server end -------------------------------------

template <class Side>
class Pipe {
public:
  ~Pipe() { Close(); }

  // ownReader: a thread of its own reads the server end; else ReadSome.
  bool Open(bool ownReader = true) {
    int port = 0;
    const int l = Listener(&port);
    c_ = Connect(port);
    s_ = Accept(l);
    close(l);
    std::thread hs([&] { server_ = Side::Open(true, s_, false); });
    client_ = Side::Open(false, c_, false);
    hs.join();
    if (client_ == nullptr || server_ == nullptr)
      return false;
    if (ownReader)
      reader_ = std::thread([this] {
        std::vector<char> buf(65536);
        while (ReadSome(buf)) {
        }
      });
    return true;
  }

  // One read of the server end; false at its end.
  bool ReadSome(std::vector<char> &buf) {
    const int64_t before = ThreadNs();
    const int64_t n = Side::Read(server_, buf.data(), buf.size());
    if (n < 0)
      return false;
    if (measuring.load(std::memory_order_relaxed))
      readerNs.fetch_add(ThreadNs() - before, std::memory_order_relaxed);
    got_.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    return true;
  }

  // Bytes written that the reader has not had yet.
  bool Outstanding() const { return got_.load(std::memory_order_acquire) < sent.load(std::memory_order_acquire); }

  // Writes size bytes in pieces of 16 KiB and waits until the reader has them.
  bool Once(size_t size) {
    static const std::vector<char> data(kPiece, 'x');
    const int64_t before = ThreadNs();
    sent += size;
    bool ok = true;
    for (size_t at = 0; ok && at < size; at += kPiece)
      ok = Side::Write(client_, data.data(), std::min(kPiece, size - at));
    writerNs += ThreadNs() - before;
    while (ok && Outstanding()) std::this_thread::yield();
    return ok;
  }

  // A read waiting on the server end returns.
  void Unblock() {
    if (c_ >= 0)
      shutdown(c_, SHUT_RDWR);
  }

  void Close() {
    if (client_ != nullptr)
      Side::Close(client_);
    client_ = nullptr;
    Unblock();
    if (reader_.joinable())
      reader_.join();
    if (server_ != nullptr)
      Side::Close(server_);
    server_ = nullptr;
    for (int *fd : {&c_, &s_})
      if (*fd >= 0)
        close(*fd);
    c_ = s_ = -1;
  }

  std::atomic<uint64_t> sent{0};
  int64_t writerNs = 0; // processor time of the writes
  std::atomic<int64_t> readerNs{0};
  std::atomic<bool> measuring{false};

private:
  int c_ = -1, s_ = -1;
  typename Side::Hdl client_{}, server_{};
  std::thread reader_;
  std::atomic<uint64_t> got_{0};
};

// ---- handshakes against a server thread ----------------------------------------------------------

// The server's part: a handshake, one byte, then the client's end.
template <class Side>
void ServeOne(int fd) {
  char b[64];
  typename Side::Hdl h = Side::Open(true, fd, false);
  if (h != nullptr) {
    if (Side::Write(h, "x", 1))
      while (Side::Read(h, b, sizeof b) >= 0) {
      }
    Side::Close(h);
  }
  close(fd);
}

// The client's part: 0 when it failed, 1 after a full handshake, 2 after a
// resumed one; keep leaves the session for the next.
template <class Side>
int ClientOnce(int port, bool resume, bool keep) {
  AdapterSide::resumeWanted = resume;
  const int fd = Connect(port);
  typename Side::Hdl h = Side::Open(false, fd, resume);
  bool ok = h != nullptr;
  bool resumed = false;
  if (ok) {
    char b[8];
    int64_t n = 0;
    while (n == 0) n = Side::Read(h, b, sizeof b); // TLS 1.3 tickets come first
    ok = n == 1;
    resumed = Side::Resumed(h);
    if (keep)
      Side::Keep(h);
    Side::Close(h);
  }
  close(fd);
  return ok ? (resumed ? 2 : 1) : 0;
}

// One server thread with a listener per variant, serving whichever has a
// connection waiting: the variants of a turns row meet the same thread.
class Servers {
public:
  using Serve = void (*)(int fd);
  ~Servers() { Stop(); }

  void Start(std::vector<Serve> serves) {
    serves_ = std::move(serves);
    for (size_t i = 0; i < serves_.size(); ++i) {
      int port = 0;
      listeners_.push_back(Listener(&port));
      ports_.push_back(port);
    }
    thread_ = std::thread([this] {
      std::vector<pollfd> fds;
      for (int l : listeners_)
        fds.push_back(pollfd{l, POLLIN, 0});
      while (!stop_.load()) {
        if (poll(fds.data(), fds.size(), -1) <= 0)
          continue;
        for (size_t i = 0; i < fds.size() && !stop_.load(); ++i) {
          if ((fds[i].revents & POLLIN) == 0)
            continue;
          const int fd = Accept(listeners_[i]);
          if (fd < 0)
            abort();
          const int64_t before = ThreadNs();
          serves_[i](fd);
          serverNs.fetch_add(ThreadNs() - before, std::memory_order_relaxed);
        }
      }
    });
  }

  int Port(size_t i) const { return ports_[i]; }

  void Stop() {
    if (!thread_.joinable())
      return;
    stop_ = true;
    close(Connect(ports_[0]));
    thread_.join();
    for (int l : listeners_)
      close(l);
    AdapterSide::resumeWanted = false;
  }

  std::atomic<int64_t> serverNs{0};

private:
  std::vector<Serve> serves_;
  std::vector<int> listeners_, ports_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

template <class Side>
class Handshaker {
public:
  // The server, and a first connection that leaves the session to resume.
  bool Start(bool resume) {
    resume_ = resume;
    servers_.Start({ServeOne<Side>});
    const bool ok = Once(true) != 0;
    servers_.serverNs = 0;
    return ok;
  }
  int Once(bool keep = false) { return ClientOnce<Side>(servers_.Port(0), resume_, keep); }
  int64_t ServerNs() const { return servers_.serverNs.load(); }

private:
  bool resume_ = false;
  Servers servers_;
};

// ---- one variant per row ---------------------------------------------------------------------------

template <class Side>
void Transfer(benchmark::State &st) {
  const size_t size = static_cast<size_t>(st.range(1));
  Pipe<Side> pipe;
  if (!Side::For(static_cast<int>(st.range(0))) || !pipe.Open()) {
    st.SkipWithError("set-up failed");
    return;
  }
  bool ok = true;
  ResetCounts();
  pipe.measuring = true;
  for (auto _ : st)
    if (ok)
      ok = pipe.Once(size);
  pipe.measuring = false;
  if (!ok)
    st.SkipWithError("write failed");
  const double mib = static_cast<double>(pipe.sent.load()) / kMiB;
  Report(st, static_cast<double>(pipe.sent.load()));
  st.counters["writer_us_per_MiB"] = static_cast<double>(pipe.writerNs) / 1000.0 / mib;
  st.counters["reader_us_per_MiB"] = static_cast<double>(pipe.readerNs.load()) / 1000.0 / mib;
  st.SetBytesProcessed(static_cast<int64_t>(pipe.sent.load()));
}

template <class Side>
void Handshakes(benchmark::State &st) {
  Handshaker<Side> hs;
  if (!Side::For(static_cast<int>(st.range(0))) || !hs.Start(st.range(1) != 0)) {
    st.SkipWithError("set-up failed");
    return;
  }
  int64_t resumedCount = 0;
  bool ok = true;
  for (auto _ : st) {
    const int r = ok ? hs.Once() : 0;
    ok = r != 0;
    resumedCount += r == 2;
  }
  if (!ok)
    st.SkipWithError("handshake failed");
  st.SetItemsProcessed(st.iterations());
  st.counters["resumed_share"] = st.iterations() > 0 ? static_cast<double>(resumedCount) / st.iterations() : 0;
  // The client's processor time is the row's own; the server's per handshake beside it.
  st.counters["server_us"] =
      st.iterations() > 0 ? static_cast<double>(hs.ServerNs()) / 1000.0 / static_cast<double>(st.iterations()) : 0;
}

void BM_Transfer_Adapter(benchmark::State &st) { Transfer<AdapterSide>(st); }
void BM_Transfer_OpenSSL(benchmark::State &st) { Transfer<OsslSide>(st); }
void BM_Handshake_Adapter(benchmark::State &st) { Handshakes<AdapterSide>(st); }
void BM_Handshake_OpenSSL(benchmark::State &st) { Handshakes<OsslSide>(st); }

// ---- both variants in turns ---------------------------------------------------------------------------

// Each iteration runs the operation once through the adapter and once
// through OpenSSL, the order changing every time (bench/support/turns.h).
void BM_TransferTurns(benchmark::State &st) {
  const int version = static_cast<int>(st.range(0));
  const size_t size = static_cast<size_t>(st.range(1));
  Pipe<AdapterSide> a;
  Pipe<OsslSide> o;
  if (!AdapterFor(version) || !OsslFor(version) || !a.Open(false) || !o.Open(false)) {
    st.SkipWithError("set-up failed");
    return;
  }
  // One reading thread for both, on the connection whose turn it is.
  std::atomic<int> active{-1};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> buf(65536);
    while (!stop.load()) {
      const int w = active.load(std::memory_order_acquire);
      if (w == 0 ? a.Outstanding() : w == 1 && o.Outstanding()) {
        if (!(w == 0 ? a.ReadSome(buf) : o.ReadSome(buf)))
          break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  benchturns::Turns turns("adapter", "openssl");
  bool ok = true;
  for (auto _ : st)
    if (ok)
      ok = turns.Both(
          [&] {
            active = 0;
            return a.Once(size);
          },
          [&] {
            active = 1;
            return o.Once(size);
          });
  stop = true;
  // A turn that failed leaves the reader waiting for bytes that never come.
  if (!ok) {
    a.Unblock();
    o.Unblock();
  }
  reader.join();
  if (!ok)
    st.SkipWithError("write failed");
  turns.Report(st, static_cast<double>(a.sent.load()) / kMiB, "MiB_per_s");
}

void BM_HandshakeTurns(benchmark::State &st) {
  const int version = static_cast<int>(st.range(0));
  const bool resume = st.range(1) != 0;
  Servers servers;
  if (!AdapterFor(version) || !OsslFor(version)) {
    st.SkipWithError("set-up failed");
    return;
  }
  servers.Start({ServeOne<AdapterSide>, ServeOne<OsslSide>});
  const int a = servers.Port(0), o = servers.Port(1);
  if (ClientOnce<AdapterSide>(a, resume, true) == 0 || ClientOnce<OsslSide>(o, resume, true) == 0) {
    st.SkipWithError("set-up failed");
    return;
  }
  benchturns::Turns turns("adapter", "openssl");
  bool ok = true;
  // A handshake counts when it is what the row asks for: full, or resumed.
  const int wanted = resume ? 2 : 1;
  for (auto _ : st)
    if (ok)
      ok = turns.Both([&] { return ClientOnce<AdapterSide>(a, resume, false) == wanted; },
                      [&] { return ClientOnce<OsslSide>(o, resume, false) == wanted; });
  if (!ok)
    st.SkipWithError("handshake failed");
  turns.Report(st, static_cast<double>(st.iterations()), "per_s");
}

void TransferArgs(benchmark::internal::Benchmark *b) {
  b->ArgsProduct({{2, 3}, {16384, 1 << 20, 100 << 20}})->UseRealTime();
}
void HandshakeArgs(benchmark::internal::Benchmark *b) { b->ArgsProduct({{2, 3}, {0, 1}})->UseRealTime(); }

BENCHMARK(BM_Transfer_Adapter)->Apply(TransferArgs);
BENCHMARK(BM_Transfer_OpenSSL)->Apply(TransferArgs);
BENCHMARK(BM_Handshake_Adapter)->Apply(HandshakeArgs);
BENCHMARK(BM_Handshake_OpenSSL)->Apply(HandshakeArgs);
// A turn of 100 MiB takes a tenth of a second: enough of them for the mean.
BENCHMARK(BM_TransferTurns)->ArgsProduct({{2, 3}, {16384, 1 << 20}})->UseRealTime();
BENCHMARK(BM_TransferTurns)->ArgsProduct({{2, 3}, {100 << 20}})->UseRealTime()->MinTime(4);
BENCHMARK(BM_HandshakeTurns)->Apply(HandshakeArgs);

} // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/bench_kssl_XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    return 1;
  g_dir = std::string(tmpl) + "/pse";
  const std::string mk = std::string("sh '") + MKPSE + "' '" + g_dir + "'";
  if (system(mk.c_str()) != 0)
    return 1;
  setenv("VELMORDIR", g_dir.c_str(), 1);
  // A peer gone in a failed row ends that row, not the program.
  signal(SIGPIPE, SIG_IGN);
  ct_level = 0;
  // Every recv and send of the adapter goes through the socket layer's table.
  siOs.recv = CountedRecv;
  siOs.readv = CountedReadv;
  siOs.send = CountedSend;
  siOs.writev = CountedWritev;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_adapterVersion != 0)
    KuvSSLDone();
  siOs = siOsSystem;
  const std::string rm = std::string("rm -rf '") + tmpl + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
