// Framed messages over TLS on loopback: NiWriteWithSslState and
// NiReadWithSslState on an NI handle whose session runs through the SSL
// adapter over the crypto stand-in, beside a raw OpenSSL SSL_write/SSL_read
// loop with the same framing (a 4-byte big-endian length, then the data).
// The far end is a raw OpenSSL server thread of the same code for both.
// NI and the raw loop are measured by turns in one benchmark (counter ratio:
// the raw loop's time over NI's), a turn being a batch of messages the
// server has whole (write) or the client has read (read); the calling
// thread and the servers keep to two processors of the program's set (see
// bench/support/turns.h). Arg: payload bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/thr/thr.h"
#include "bench/support/rawframe.h"
#include "bench/support/turns.h"
#include "sec/kssl/ksslxx.h"

namespace {

std::string g_dir;
bool Ready();

enum class Mode { kSink, kSource };

bool SslReadAll(SSL *ssl, void *buf, size_t n) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    int got = SSL_read(ssl, p, static_cast<int>(n > (1u << 30) ? (1u << 30) : n));
    if (got <= 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool SslReadFrame(SSL *ssl, std::vector<char> &buf, uint32_t *len) {
  uint32_t be = 0;
  if (!SslReadAll(ssl, &be, 4))
    return false;
  *len = ntohl(be);
  if (buf.size() < *len)
    buf.resize(*len);
  return SslReadAll(ssl, buf.data(), *len);
}

SSL_CTX *ServerCtx() {
  static SSL_CTX *ctx = [] {
    SSL_CTX *c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(c, (g_dir + "/pse/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(c, (g_dir + "/pse/server.key").c_str(), SSL_FILETYPE_PEM);
    return c;
  }();
  return ctx;
}

// A raw OpenSSL server on a loopback port; its thread serves one connection:
// a sink counts the frames it received in received, a source sends the
// frames asked for in asked (negative: stop).
class Server {
 public:
  Server(Mode mode, uint32_t size, int cpu) {
    lis_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    bind(lis_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lis_, 4);
    getsockname(lis_, reinterpret_cast<sockaddr *>(&a), &alen);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, mode, size, cpu] {
      benchturns::Pinned pin(cpu);
      int fd = accept(lis_, nullptr, nullptr);
      if (fd < 0)
        return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL *ssl = SSL_new(ServerCtx());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        if (mode == Mode::kSink) {
          SSL_set_read_ahead(ssl, 1);
          benchraw::SinkLoop(
              [ssl](char *p, size_t n) { return static_cast<long>(SSL_read(ssl, p, static_cast<int>(n))); },
              received);
        } else {
          // Every frame a record of its own, as a peer that writes message
          // by message makes them; the records of the next batch are made
          // once this one is sent, while the client reads, so a turn is the
          // client's reading rather than the server's encryption.
          BIO *out = BIO_new(BIO_s_mem());
          SSL_set0_wbio(ssl, out);
          std::vector<char> chunk(1 << 20);
          size_t made = 0;
          auto make = [ssl, size](const char *p, size_t n) {
            for (size_t at = 0; at < n; at += 4 + size)
              if (SSL_write(ssl, p + at, static_cast<int>(4 + size)) <= 0)
                return false;
            return true;
          };
          benchraw::SourceLoop(
              [&](const char *p, size_t n) {
                if (made < n && !make(p + made, n - made))
                  return false;
                for (int got; (got = BIO_read(out, chunk.data(), static_cast<int>(chunk.size()))) > 0;)
                  if (!benchraw::SendAll(fd, chunk.data(), static_cast<size_t>(got)))
                    return false;
                made = n;
                return make(p, n);
              },
              asked, benchraw::Frames(benchturns::Batch(size, benchturns::Way::kRead), size, 's'), size);
        }
      }
      SSL_free(ssl);
      close(fd);
    });
  }
  ~Server() {
    asked.store(-1);
    asked.notify_one();
    shutdown(lis_, SHUT_RDWR);
    thread_.join();
    close(lis_);
  }
  uint16_t port() const { return port_; }

  std::atomic<int64_t> received{0};
  std::atomic<int64_t> asked{0};

 private:
  int lis_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// An NI client handle with its TLS handshake done, or -1.
NI_HDL NiTlsClient(const Server &server) {
  NI_HDL h = -1;
  const std::string serv = std::to_string(server.port());
  if (NiHandle("127.0.0.1", serv.c_str(), NI_BLOCK, &h) != 0)
    return -1;
  int st = 0;
  NI_RC rc = NiSSLStartOnClientConn(h, "localhost", nullptr, KSSL_AUTH_NO_CLIENT_CERT, nullptr, NI_BLOCK, &st);
  while (rc == NIETIMEOUT) {
    unsigned n = 0, ust = 0;
    rc = (st & NI_SSL_WRITE) != 0 ? NiWriteWithSslState(h, nullptr, 0, NI_BLOCK, &n, &ust)
                                  : NiReadWithSslState(h, nullptr, 0, NI_BLOCK, &n, &ust);
    st = static_cast<int>(ust);
  }
  if (rc != 0) {
    NiCloseHandle(h);
    return -1;
  }
  return h;
}

SSL *RawTlsClient(const Server &server, int *fd) {
  static SSL_CTX *ctx = [] {
    SSL_CTX *c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(c, (g_dir + "/pse/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(*fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    return nullptr;
  int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, *fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

// The client end of one side of a row, against a server of its own; closed
// with the scope. Write and Read: one framed message each. error() empty:
// connected.
class Client {
 public:
  Client(bool ni, Mode mode, uint32_t size, int cpu)
      : size_(size), server_(mode, size, cpu), frame_(benchraw::Frames(1, size, ni ? 'n' : 'r')), buf_(size) {
    if (!Ready())
      error_ = "no SSL adapter";
    else if (ni && (hdl_ = NiTlsClient(server_)) < 0)
      error_ = "TLS start failed";
    else if (!ni && (ssl_ = RawTlsClient(server_, &fd_)) == nullptr)
      error_ = "SSL_connect failed";
  }
  ~Client() {
    if (hdl_ >= 0)
      NiCloseHandle(hdl_);
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (fd_ >= 0)
      close(fd_);
  }
  const char *error() const { return error_; }
  Server &server() { return server_; }
  bool Write() {
    unsigned n = 0, st = 0;
    if (hdl_ >= 0)
      return NiWriteWithSslState(hdl_, frame_.data() + 4, static_cast<int>(size_), NI_BLOCK, &n, &st) == 0;
    return SSL_write(ssl_, frame_.data(), static_cast<int>(frame_.size())) > 0;
  }
  bool Read() {
    if (hdl_ >= 0) {
      unsigned n = 0, st = 0;
      return NiReadWithSslState(hdl_, buf_.data(), static_cast<int>(size_), NI_BLOCK, &n, &st) == 0 && n == size_;
    }
    uint32_t len = 0;
    return SslReadFrame(ssl_, buf_, &len) && len == size_;
  }

 private:
  uint32_t size_;
  Server server_;
  std::vector<char> frame_;
  std::vector<char> buf_;
  const char *error_ = "";
  NI_HDL hdl_ = -1;
  SSL *ssl_ = nullptr;
  int fd_ = -1;
};

template <benchturns::Way way>
void BM_TlsTurns(benchmark::State &state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const int64_t batch = benchturns::Batch(size, way);
  const benchturns::Processors cpus;
  benchturns::Pinned pin(cpus.near);
  const Mode mode = way == benchturns::Way::kWrite ? Mode::kSink : Mode::kSource;
  Client ni(true, mode, size, cpus.far);
  Client raw(false, mode, size, cpus.far);
  if (*ni.error() != 0 || *raw.error() != 0) {
    state.SkipWithError(*ni.error() != 0 ? ni.error() : raw.error());
    return;
  }
  benchturns::Turns turns("ni", "raw");
  benchturns::CallTimes times;
  for (auto _ : state) {
    if (!turns.Both([&] { return benchturns::Turn(ni, ni.server(), way, batch, &times); },
                    [&] { return benchturns::Turn(raw, raw.server(), way, batch, nullptr); })) {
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

void Args(benchmark::internal::Benchmark *b) {
  for (int size : {64, 28000, 1 << 20}) b->Arg(size);
  b->UseRealTime();
}

BENCHMARK(BM_TlsTurns<benchturns::Way::kWrite>)->Name("BM_NiTlsWriteTurns")->Apply(Args);
BENCHMARK(BM_TlsTurns<benchturns::Way::kRead>)->Name("BM_NiTlsReadTurns")->Apply(Args);

// NI and the SSL adapter set up once for the program on its first use (not
// at load time, before the library's own globals), with certificates and
// PSEs made by the crypto stand-in's fixture script in a folder of its own.
struct Setup {
  Setup() {
    signal(SIGPIPE, SIG_IGN);
    ThrProcInit();
    CTrcSetTraceLevelFct(0);
    NiInit();
    char dir[] = "/tmp/benchnitlsXXXXXX";
    if (mkdtemp(dir) == nullptr)
      return;
    g_dir = dir;
    const std::string cmd = std::string("sh '") + KUV_SOURCE_DIR + "/tests/platform/kuvcrypto/mkpse.sh' '" + g_dir +
                            "/pse'";
    if (system(cmd.c_str()) != 0)
      return;
    setenv("VELMORDIR", (g_dir + "/pse").c_str(), 1);
    kuvssl_init_params p = {};
    p.size = sizeof p;
    p.cred_flags = KSSL_UF_SERVER_CRED | KSSL_UF_CLIENT_CRED | KSSL_UF_ANON_CRED;
    p.library_name = KUV_CRYPTO_LIB;
    ready = KuvSSLInit(1, &p, nullptr) == 0;
  }
  ~Setup() {
    NiExit();
    if (!g_dir.empty())
      system(("rm -rf '" + g_dir + "'").c_str());
  }
  bool ready = false;
};

bool Ready() {
  static Setup setup;
  return setup.ready;
}

} // namespace
