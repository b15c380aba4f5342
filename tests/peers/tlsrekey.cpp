// A TLS peer on loopback, on OpenSSL's own calls, that renegotiates (TLS 1.2)
// or updates its keys (TLS 1.3) in the middle of the data when asked.
//
//   tlsrekey server --cert F --key F [--version 1.2|1.3]
//   tlsrekey client --port N [--version 1.2|1.3]
//
// The server listens on a free loopback port and prints "PORT <n>"; either
// side prints "HANDSHAKE OK <version>" and then answers each line it reads:
//   RENEG      starts a renegotiation (a server sends its HelloRequest, a
//              client its new ClientHello) and answers "RENEG STARTED" at once
//              (a client's answer goes after its new handshake);
//   RENEGWAIT  the same, with 0.3 seconds between the HelloRequest and the
//              answer;
//   KEYUPDATE  sends a key update that asks for the other side's, then
//              "KEYUPDATE SENT";
//   STATUS     answers "STATUS handshakes=<h> keyupdates=<k>": the Finished
//              messages and the key updates received so far;
//   QUIT       closes; any other line comes back as it is.
// Renegotiations are full handshakes; a server answers the last message of
// one after 0.3 seconds.
// Every wait ends after 20 seconds, and so does the peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

int handshakes = 0, keyUpdates = 0;

void MsgCallback(int writing, int, int type, const void *buf, size_t len, SSL *ssl, void *) {
  if (writing || type != SSL3_RT_HANDSHAKE || len == 0)
    return;
  const int msg = static_cast<const unsigned char *>(buf)[0];
  if (msg == SSL3_MT_KEY_UPDATE)
    ++keyUpdates;
  if (msg != SSL3_MT_FINISHED)
    return;
  // A server holds its last answer of a renegotiation back a little, so
  // that the other side's writes meet the handshake still in progress.
  if (handshakes > 0 && SSL_is_server(ssl))
    usleep(300000);
  ++handshakes;
}

[[noreturn]] void Fail(const char *what) {
  char err[256] = "";
  ERR_error_string_n(ERR_get_error(), err, sizeof err);
  printf("FAIL %s %s\n", what, err);
  fflush(stdout);
  exit(1);
}

void Bound(int fd) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Write(SSL *ssl, const std::string &line) {
  if (SSL_write(ssl, line.data(), static_cast<int>(line.size())) <= 0)
    Fail("write");
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  const bool server = strcmp(argv[1], "server") == 0;
  const char *cert = nullptr, *key = nullptr, *version = "1.2";
  int port = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--cert") == 0) cert = argv[i + 1];
    else if (strcmp(argv[i], "--key") == 0) key = argv[i + 1];
    else if (strcmp(argv[i], "--version") == 0) version = argv[i + 1];
    else if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
  }
  alarm(30);
  SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  const int v = strcmp(version, "1.3") == 0 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx, v);
  SSL_CTX_set_max_proto_version(ctx, v);
  // A renegotiation is a full handshake, whose last word is the server's.
  SSL_CTX_set_options(ctx, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  if (server && (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
                 SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1))
    Fail("certificate");

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (server) {
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
      Fail("listen");
    printf("PORT %d\n", ntohs(a.sin_port));
    fflush(stdout);
    Bound(fd);
    int c = accept(fd, nullptr, nullptr);
    if (c < 0)
      Fail("accept");
    close(fd);
    fd = c;
  } else {
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      Fail("connect");
  }
  Bound(fd);
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_msg_callback(ssl, MsgCallback);
  if ((server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1)
    Fail("handshake");
  printf("HANDSHAKE OK %s\n", SSL_get_version(ssl));
  fflush(stdout);

  std::string in;
  char buf[4096];
  for (;;) {
    size_t eol;
    while ((eol = in.find('\n')) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        printf("CLOSED\n");
        return 0;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string line = in.substr(0, eol);
    in.erase(0, eol + 1);
    printf("GOT %s\n", line.c_str());
    fflush(stdout);
    if (line == "RENEG" || line == "RENEGWAIT") {
      if (SSL_renegotiate(ssl) != 1)
        Fail("renegotiate");
      // A server's HelloRequest goes out now; a client's ClientHello goes
      // with its next write, which waits for the new handshake.
      if (server && SSL_do_handshake(ssl) != 1)
        Fail("hello request");
      if (line == "RENEGWAIT")
        usleep(300000);
      Write(ssl, "RENEG STARTED\n");
    } else if (line == "KEYUPDATE") {
      if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1)
        Fail("key update");
      Write(ssl, "KEYUPDATE SENT\n");
    } else if (line == "STATUS") {
      Write(ssl, "STATUS handshakes=" + std::to_string(handshakes) + " keyupdates=" + std::to_string(keyUpdates) + "\n");
    } else if (line == "QUIT") {
      SSL_shutdown(ssl);
      break;
    } else {
      Write(ssl, line + "\n");
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return 0;
}
