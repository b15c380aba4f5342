// Framed messages over TLS on loopback: NiWriteWithSslState and
// NiReadWithSslState on an NI handle whose session runs through the SSL
// adapter over the crypto stand-in, beside a raw OpenSSL SSL_write/SSL_read
// loop with the same framing (a 4-byte big-endian length, then the data).
// The far end is the same raw OpenSSL server thread in both cases. Arg:
// payload bytes.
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

#include <string>
#include <thread>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/thr/thr.h"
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

// One frame as one buffer: length and data.
std::vector<char> Frame(uint32_t size, char fill) {
  std::vector<char> f(4 + size, fill);
  const uint32_t be = htonl(size);
  memcpy(f.data(), &be, 4);
  return f;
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

// A raw OpenSSL server on a loopback port; its thread serves one connection.
class Server {
 public:
  Server(Mode mode, uint32_t size) {
    lis_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    bind(lis_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lis_, 4);
    getsockname(lis_, reinterpret_cast<sockaddr *>(&a), &alen);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, mode, size] {
      int fd = accept(lis_, nullptr, nullptr);
      if (fd < 0)
        return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL *ssl = SSL_new(ServerCtx());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::vector<char> buf(size);
        uint32_t len = 0;
        if (mode == Mode::kSink) {
          while (SslReadFrame(ssl, buf, &len)) {
          }
        } else {
          const std::vector<char> f = Frame(size, 's');
          while (SSL_write(ssl, f.data(), static_cast<int>(f.size())) > 0) {
          }
        }
      }
      SSL_free(ssl);
      close(fd);
    });
  }
  ~Server() {
    thread_.join();
    close(lis_);
  }
  uint16_t port() const { return port_; }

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

void Finish(benchmark::State &state, uint32_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// The client end of one benchmark, against a server of its own; closed with
// the scope. ok() false: the benchmark is skipped with the reason.
class Client {
 public:
  Client(benchmark::State &state, bool ni, Mode mode)
      : size_(static_cast<uint32_t>(state.range(0))), server_(mode, size_) {
    if (!Ready())
      state.SkipWithError("no SSL adapter");
    else if (ni && (hdl_ = NiTlsClient(server_)) < 0)
      state.SkipWithError("TLS start failed");
    else if (!ni && (ssl_ = RawTlsClient(server_, &fd_)) == nullptr)
      state.SkipWithError("SSL_connect failed");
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
  bool ok() const { return hdl_ >= 0 || ssl_ != nullptr; }
  uint32_t size() const { return size_; }
  NI_HDL hdl() const { return hdl_; }
  SSL *ssl() const { return ssl_; }

 private:
  uint32_t size_;
  Server server_;
  NI_HDL hdl_ = -1;
  SSL *ssl_ = nullptr;
  int fd_ = -1;
};

void BM_NiTlsWrite(benchmark::State &state) {
  Client c(state, true, Mode::kSink);
  if (!c.ok())
    return;
  std::vector<char> msg(c.size(), 'n');
  for (auto _ : state) {
    unsigned n = 0, st = 0;
    if (NiWriteWithSslState(c.hdl(), msg.data(), static_cast<int>(c.size()), NI_BLOCK, &n, &st) != 0) {
      state.SkipWithError("NiWriteWithSslState failed");
      break;
    }
  }
  Finish(state, c.size());
}

void BM_RawTlsWrite(benchmark::State &state) {
  Client c(state, false, Mode::kSink);
  if (!c.ok())
    return;
  const std::vector<char> f = Frame(c.size(), 'r');
  for (auto _ : state) {
    if (SSL_write(c.ssl(), f.data(), static_cast<int>(f.size())) <= 0) {
      state.SkipWithError("SSL_write failed");
      break;
    }
  }
  Finish(state, c.size());
}

void BM_NiTlsRead(benchmark::State &state) {
  Client c(state, true, Mode::kSource);
  if (!c.ok())
    return;
  std::vector<char> buf(c.size());
  for (auto _ : state) {
    unsigned n = 0, st = 0;
    if (NiReadWithSslState(c.hdl(), buf.data(), static_cast<int>(c.size()), NI_BLOCK, &n, &st) != 0 ||
        n != c.size()) {
      state.SkipWithError("NiReadWithSslState failed");
      break;
    }
  }
  Finish(state, c.size());
}

void BM_RawTlsRead(benchmark::State &state) {
  Client c(state, false, Mode::kSource);
  if (!c.ok())
    return;
  std::vector<char> buf(c.size());
  for (auto _ : state) {
    uint32_t len = 0;
    if (!SslReadFrame(c.ssl(), buf, &len)) {
      state.SkipWithError("SSL_read failed");
      break;
    }
  }
  Finish(state, c.size());
}

void Args(benchmark::internal::Benchmark *b) {
  for (int size : {64, 28000, 1 << 20}) b->Arg(size);
  b->UseRealTime();
}

BENCHMARK(BM_NiTlsWrite)->Apply(Args);
BENCHMARK(BM_RawTlsWrite)->Apply(Args);
BENCHMARK(BM_NiTlsRead)->Apply(Args);
BENCHMARK(BM_RawTlsRead)->Apply(Args);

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
