// Fuzz target over the memory-I/O read engine: the input, after a first
// byte that chooses the side (even: server, odd: client), is what the peer
// sends on a loopback connection before it closes. The session reads it
// through the engine until it fails or the peer's end shows: first bytes,
// record headers, SSL 2.0-style hellos, merged runs, buffer growth and the
// close in the middle of a record. With the crypto stand-in loadable and
// its PSEs in KSSL_PSE_SRC the sessions are real ones (the library judges
// the records fed to it); without, a bare session record stops at the
// first feed. Every result must be one of the adapter's codes, and the
// read buffer must stay within its limit and its fill level.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/dptrc/dptrc.h"
#include "base/thr/thr.h"
#include "sec/kssl/ksslvelm.h"
#include "sec/kssl/ksslxxi.h"

namespace {

int listener = -1;
sockaddr_in listen_addr{};
bool with_library = false;

bool Setup() {
  ThrProcInit();
  signal(SIGPIPE, SIG_IGN);
  FILE *null = fopen("/dev/null", "w");
  KuvSSLSetTraceFile(null);
  kssltf = null;
  ct_level = 2;
  listener = socket(AF_INET, SOCK_STREAM, 0);
  listen_addr.sin_family = AF_INET;
  listen_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof listen_addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&listen_addr), sizeof listen_addr) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&listen_addr), &len) != 0 || listen(listener, 8) != 0)
    abort();
  const char *pse = getenv("KSSL_PSE_SRC");
  if (pse != nullptr) {
    setenv("VELMORDIR", pse, 1);
    kssl_impl_init = VelmSSL_Init;
    kuvssl_init_params p{};
    p.size = sizeof p;
    p.cred_flags = 7;
    with_library = KuvSSLInit(1, &p, nullptr) == 0;
  }
  return true;
}

void Check(KSSL_HDL h, int rc) {
  // The adapter's codes are 0 and the negative KSSLERR_ values.
  if (rc > 0 || rc < -120)
    abort();
  VELM_SESSION *rec = velmssl_session(h);
  if (rec == nullptr)
    return;
  const VELM_READ_BUF &b = rec->rbuf;
  if (b.capacity > VELM_RBUF_MAX || b.pos < 0 || b.pos > b.fill || b.fill > b.capacity || b.rec_len < 0)
    abort();
}

bool GoesOn(int rc) { return rc == 0 || rc == KSSLERR_EWOULDBLOCK; }

void RealSession(KSSL_ROLE_T role, SI_SOCK *sock) {
  KSSL_HDL h = nullptr;
  if (KuvSSLSessionInit(&h, role, role == KSSL_ROLE_SERVER ? KSSL_AUTH_NO_CLIENT_CERT : KSSL_AUTH_SRVCERT_NO_VERIFY) !=
      0)
    abort();
  if (KuvSSLSetSiSock(h, sock) != 0)
    abort();
  if (role != KSSL_ROLE_SERVER && KuvSSLSetTargetHostname(h, "localhost") != 0)
    abort();
  uint32_t io = 0, n = 0;
  int rc = KuvSSLSessionStartNB(h, 0, 0, &io);
  Check(h, rc);
  char buf[512];
  for (int i = 0; i < 200 && GoesOn(rc) && (h->state == KSSL_STATE_HANDSHAKE || h->state == KSSL_STATE_ESTABLISHED);
       ++i) {
    unsigned char more = 0;
    if ((io & KSSL_IO_NEED_WRITE) != 0)
      rc = KuvSSLWriteNB(h, nullptr, 0, 0, 0, &io, &n);
    else
      rc = KuvSSLReadNB(h, buf, h->state == KSSL_STATE_ESTABLISHED ? sizeof buf : 0, 0, 0, &more, &io, &n);
    Check(h, rc);
  }
  KuvSSLSessionDone(&h);
}

void BareSession(KSSL_ROLE_T role, SI_SOCK *sock) {
  KSSL_SESSION h{};
  VELM_SESSION rec{};
  h.impl_session = &rec;
  h.role = role;
  h.blockmode = KSSL_BLOCKMODE_NB;
  h.si_sock = sock;
  h.state = KSSL_STATE_HANDSHAKE;
  rec.hs_in_progress = 1;
  rec.first_record_pending = role == KSSL_ROLE_SERVER;
  rec.rbuf.data = static_cast<unsigned char *>(malloc(4064));
  rec.rbuf.capacity = 4064;
  int rc = 0;
  for (int i = 0; i < 200 && GoesOn(rc); ++i) {
    int32_t out = 0;
    rc = VelmSSL_ReadNB(&h, nullptr, 0, &out);
    Check(&h, rc);
  }
  free(rec.rbuf.data);
  free(rec.server_name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  if (size < 1 || size > 60000)
    return 0;
  const KSSL_ROLE_T role = (data[0] & 1) == 0 ? KSSL_ROLE_SERVER : KSSL_ROLE_CLIENT;
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  if (peer < 0 || connect(peer, reinterpret_cast<sockaddr *>(&listen_addr), sizeof listen_addr) != 0)
    abort();
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0)
    abort();
  size_t at = 1;
  while (at < size) {
    ssize_t w = send(peer, data + at, size - at, MSG_NOSIGNAL);
    if (w <= 0)
      abort();
    at += static_cast<size_t>(w);
  }
  shutdown(peer, SHUT_WR);
  SI_SOCK sock{};
  sock.socketNo = fd;
  sock.family = SI_AF_INET;
  sock.type = SI_SOCK_STREAM;
  if (with_library)
    RealSession(role, &sock);
  else
    BareSession(role, &sock);
  close(fd);
  close(peer);
  return 0;
}
