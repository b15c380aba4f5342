/*
 * Keeps OpenSSL's TLS behind an opaque OsslPeer, so the test files that declare the other
 * library's functions of the same names never see OpenSSL's headers. A server peer runs over two
 * memory BIOs: callers push received bytes with ossl_put, advance with ossl_step, collect bytes to
 * send with ossl_take, and repeat until ossl_step returns 1, then exchange data with ossl_read and
 * ossl_write. ossl_client instead runs one blocking handshake over a loopback socket.
 */
#include "tests/platform/kuvcrypto/osslpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

// After SSL_set_bio the two BIOs belong to ssl, so freeing ssl releases them.
struct OsslPeer {
  SSL_CTX *ctx = nullptr;
  SSL *ssl = nullptr;
  BIO *in = nullptr, *out = nullptr;
};

OsslPeer *ossl_server(const std::string &cert, const std::string &key) {
  OsslPeer *p = new OsslPeer;
  p->ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(p->ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(p->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // ssl is still null on this path; SSL_free accepts null, so ossl_free handles a half-built
    // peer.
    ossl_free(p);
    return nullptr;
  }
  p->ssl = SSL_new(p->ctx);
  p->in = BIO_new(BIO_s_mem());
  p->out = BIO_new(BIO_s_mem());
  // in is what the server reads, out what it writes.
  SSL_set_bio(p->ssl, p->in, p->out);
  // Accept state lets SSL_do_handshake run the server side with no SSL_accept call.
  SSL_set_accept_state(p->ssl);
  return p;
}

void ossl_put(OsslPeer *p, const std::string &bytes) {
  // Bytes only wait in the read BIO; the next ossl_step or ossl_read processes them.
  if (!bytes.empty()) BIO_write(p->in, bytes.data(), static_cast<int>(bytes.size()));
}

std::string ossl_take(OsslPeer *p) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(p->out, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

int ossl_step(OsslPeer *p) {
  int r = SSL_do_handshake(p->ssl);
  if (r == 1) return 1;
  int e = SSL_get_error(p->ssl, r);
  // Want-read and want-write both mean the memory BIOs must be pumped, so only other errors count
  // as failure.
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

std::string ossl_read(OsslPeer *p) {
  char buf[4096];
  int n = SSL_read(p->ssl, buf, sizeof buf);
  // An error and no data both give an empty string.
  return n > 0 ? std::string(buf, n) : std::string();
}

bool ossl_write(OsslPeer *p, const std::string &text) {
  return SSL_write(p->ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

void ossl_free(OsslPeer *p) {
  SSL_free(p->ssl);
  SSL_CTX_free(p->ctx);
  delete p;
}

std::string ossl_client(int port, const std::string &cafile) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  // The server certificate must chain to cafile; otherwise SSL_connect fails and the result stays
  // empty.
  SSL_CTX_load_verify_locations(ctx, cafile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string version;
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    if (SSL_connect(ssl) == 1) {
      version = SSL_get_version(ssl);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  close(s);
  SSL_CTX_free(ctx);
  // Empties this thread's OpenSSL error queue so a failure here does not show up in later OpenSSL
  // calls.
  ERR_clear_error();
  return version;
}
