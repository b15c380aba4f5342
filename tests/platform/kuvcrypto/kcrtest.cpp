/*
 * Helpers for kuvcrypto tests: runtime loading of the library's functions, child processes driven
 * over pipes, loopback sockets, and MemIo, which runs a KUVCR_SSL over a real socket through two
 * memory descriptors. MemIo keeps bytes read from the socket in buf, hands whole TLS records to
 * the input descriptor for each library call, and sends whatever the library left in the output
 * descriptor. A MemIo needs a connected fd and an SSL object, and handshake must succeed before
 * write and read are used.
 */
#include "tests/platform/kuvcrypto/kcrtest.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

Kcr::Kcr() {
  if (DlLoadLib("libkuvcrypto.so", &handle) != 0) {
    ADD_FAILURE() << "libkuvcrypto.so not loaded (LD_LIBRARY_PATH)";
    return;
  }
// Each name listed by KCR_NAMES is looked up in the library and stored in the member of the same
// name, cast to that member's type; names that are not found are collected in missing, so a test
// can report them instead of calling a null pointer.
#define KCR_LOAD(n)                                                                                                    \
  {                                                                                                                    \
    void *p = nullptr;                                                                                                 \
    if (DlLoadFunc(handle, #n, nullptr, &p) == 0) n = reinterpret_cast<decltype(n)>(p);                               \
    else missing.push_back(#n);                                                                                        \
  }
  KCR_NAMES(KCR_LOAD)
#undef KCR_LOAD
}

Kcr::~Kcr() {
  if (handle != -1) DlUnloadLib(&handle);
}

// Empty when VELMORDIR is unset, so pse() then yields "/name".
std::string pse_dir() {
  const char *d = getenv("VELMORDIR");
  return d != nullptr ? d : "";
}

std::string pse(const std::string &name) { return pse_dir() + "/" + name; }

// The child reads its stdin from one pipe and writes both stdout and stderr to the other, so
// wait_for sees both streams mixed. O_CLOEXEC closes the parent's pipe ends in the exec'd program;
// the dup2 copies stay open. A failed exec exits with 127.
Peer::Peer(const std::vector<std::string> &argv) {
  int i[2], o[2];
  if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return;
  pid = fork();
  if (pid == 0) {
    dup2(i[0], 0);
    dup2(o[1], 1);
    dup2(o[1], 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(i[0]);
  close(o[1]);
  in = i[1];
  out = o[0];
}

Peer::~Peer() {
  close_input();
  if (out != -1) close(out);
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// seen is never trimmed, so text that already arrived still matches. The timeout applies to each
// poll, so the whole wait can last longer than the given seconds.
bool Peer::wait_for(const std::string &text, int seconds) {
  while (seen.find(text) == std::string::npos) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, n);
  }
  return true;
}

void Peer::send(const std::string &text) {
  if (in != -1) {
    EXPECT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
}

void Peer::close_input() {
  if (in != -1) close(in);
  in = -1;
}

// Closing the input first lets a peer that reads until end of input stop. The result is the raw
// waitpid status, which callers decode with WIFEXITED and WEXITSTATUS.
int Peer::finish() {
  close_input();
  char buf[4096];
  ssize_t n;
  while ((n = read(out, buf, sizeof buf)) > 0) seen.append(buf, n);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
  return status;
}

int listen_on(int *port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// Binding port 0 lets the kernel pick the port. Another process can take it after close, which is
// why start_s_server retries.
int free_port() {
  int port = 0;
  int s = listen_on(&port);
  close(s);
  return port;
}

int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int accept_one(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// s_server prints "ACCEPT" once it listens, so a missing line within the wait means the start
// failed. The loop tries up to 5 times, each with a fresh port.
Peer *start_s_server(int *port, const std::vector<std::string> &extra) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = free_port();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(*port),
                                     "-naccept", "1", "-rev", "-cert", pse("server.pem"), "-key", pse("server.key"),
                                     "-CAfile", pse("ca.pem")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Peer *p = new Peer(argv);
    if (p->wait_for("ACCEPT")) return p;
    delete p; // the port was taken meanwhile
  }
  ADD_FAILURE() << "openssl s_server did not start";
  return nullptr;
}

// Failures are reported with EXPECT, so the context is still returned, possibly only partly set
// up.
KUVCR_CTX *make_ctx(Kcr &k, int type, const char *pse_name, unsigned long pvflags, const char *ciphers) {
  KUVCR_CTX *c = nullptr;
  EXPECT_EQ(k.SSL_CTX_new(&c, type == KUVCR_TYPE_SERVER ? KUVCR_VERSION_SERVER : KUVCR_VERSION_CLIENT, type), 1);
  if (pse_name != nullptr) {
    EXPECT_EQ(k.SSL_CTX_set_default_pse_by_name(c, pse(pse_name).c_str(), nullptr, 0, nullptr), 1) << last_error(k);
  }
  if (pvflags != 0) {
    EXPECT_EQ(k.SSL_CTX_set_protocol_version_flags(c, pvflags), 1) << last_error(k);
  }
  if (ciphers != nullptr) {
    EXPECT_EQ(k.SSL_CTX_set_default_cipher_suites(c, ciphers), 1) << last_error(k);
  }
  return c;
}

// For example, error 0x1234 with text "bad" gives "0x00001234 bad".
std::string last_error(Kcr &k) {
  char buf[64];
  snprintf(buf, sizeof buf, "0x%08lx ", k.th_last_error());
  const char *t = k.th_get_last_error_text();
  return buf + std::string(t != nullptr ? t : "(no text)");
}

MemIo::MemIo(Kcr &kk, KUVCR_SSL *s, int f) : k(kk), ssl(s), fd(f) {
  EXPECT_EQ(k.BIO_new(&in, KUVCR_BIO_TYPE_MEM), 1);
  EXPECT_EQ(k.BIO_new(&out, KUVCR_BIO_TYPE_MEM), 1);
  EXPECT_EQ(k.SSL_set_bio(ssl, in, out), 1);
  EXPECT_EQ(k.BIO_mem_get_mem(in, &inm), 1);
  EXPECT_EQ(k.BIO_mem_get_mem(out, &outm), 1);
}

// Loops over partial sends. Resetting length to 0 lets the library's next output start at the
// front of the buffer.
bool MemIo::flush() {
  int done = 0;
  while (done < outm->length) {
    ssize_t n = ::send(fd, outm->data + done, outm->length - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<int>(n);
  }
  outm->length = 0;
  return true;
}

// A TLS record header is 5 bytes with a big-endian body length in bytes 3 and 4. For example,
// header 16 03 03 00 30 gives 48+5 = 53, returned only once all 53 bytes are in b.
static size_t complete_record(const std::vector<char> &b, size_t at) {
  if (b.size() < at + 5) return 0;
  size_t len = (static_cast<unsigned char>(b[at + 3]) << 8 | static_cast<unsigned char>(b[at + 4])) + 5;
  return b.size() >= at + len ? len : 0;
}

bool MemIo::read_record() {
  for (;;) {
    if (complete_record(buf, 0) != 0) return true;
    // need covers only the rest of the header or of the first record, so recv never takes bytes of
    // the next record. For example, 3 bytes buffered need 2 more; a full header announcing 48 with
    // 5 bytes buffered needs 48.
    size_t need = buf.size() < 5 ? 5 - buf.size() : (static_cast<unsigned char>(buf[3]) << 8 | static_cast<unsigned char>(buf[4])) + 5 - buf.size();
    char tmp[16384];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return false;
    ssize_t n = recv(fd, tmp, need < sizeof tmp ? need : sizeof tmp, 0);
    if (n <= 0) return false;
    buf.insert(buf.end(), tmp, tmp + n);
  }
}

// Application-data records (type 23) go in one per call, so each SSL_read sees a single record.
// Consecutive handshake records are batched. The descriptor is cleared afterwards so the library
// never keeps a pointer into buf, which erase and insert may move.
int MemIo::feed(char *data, int len) {
  size_t run = complete_record(buf, 0);
  // Handshake records that are already here go in as one run.
  if (run != 0 && buf[0] != 23) {
    size_t next;
    while ((next = complete_record(buf, run)) != 0 && buf[run] != 23) run += next;
  }
  inm->data = buf.data();
  inm->length = inm->capacity = static_cast<int>(run);
  int r = k.SSL_read(ssl, data, len);
  size_t consumed = inm->capacity - inm->length;
  inm->data = nullptr;
  inm->length = inm->capacity = 0;
  buf.erase(buf.begin(), buf.begin() + consumed);
  return r;
}

// A client first sends its hello; then records are fed until the state is connected. The result is
// 0 on success, -1 on a socket failure, or the library's last error code.
long MemIo::handshake(bool client) {
  if (client) {
    int r = k.SSL_connect(ssl);
    int io = -1;
    k.SSL_check_last_io(ssl, r, &io);
    if (r <= 0 && io != KUVCR_IO_SHOULD_READ) return static_cast<long>(k.th_last_error());
    if (!flush()) return -1;
  }
  for (;;) {
    int state = 0;
    k.SSL_get_state(ssl, &state);
    if (state == KUVCR_STATE_CONNECTED) return flush() ? 0 : -1;
    if (complete_record(buf, 0) == 0 && !read_record()) return -1;
    int r = feed(nullptr, 0);
    if (!flush()) return -1;
    int io = -1;
    k.SSL_check_last_io(ssl, r, &io);
    if (r <= 0 && io != KUVCR_IO_SHOULD_READ) return static_cast<long>(k.th_last_error());
  }
}

bool MemIo::write(const std::string &text) {
  return k.SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size()) && flush();
}

// Stops early when the socket fails or the library reports something other than "should read". A
// last record can take the result past n bytes.
std::string MemIo::read(size_t n) {
  std::string got;
  while (got.size() < n) {
    if (complete_record(buf, 0) == 0 && !read_record()) break;
    char tmp[16384];
    int r = feed(tmp, sizeof tmp);
    flush();
    if (r > 0) {
      got.append(tmp, r);
      continue;
    }
    int io = -1;
    k.SSL_check_last_io(ssl, r, &io);
    if (io != KUVCR_IO_SHOULD_READ) break; // a record without data (a ticket) is no failure
  }
  return got;
}

// Only the command's stdout is captured; its exit status is discarded.
std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// An unopened file yields an empty string.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
