// The socket glue of the SSL adapter: block mode and status of NI handles
// and SI sockets, waiting with poll, sending and receiving through the
// socket layer for the implementation over the crypto library, and the
// timer that measures the waits.
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "sec/kssl/ksslxxi.h"

namespace {

// Blanks that line the closing part of a send or receive line up.
int Pad(const char *name) {
  // Width that pads a result name to 20 columns and is never negative: a 5-character name such as
  // "SI_OK" gets 15 blanks, and a name of 20 or more characters gets none.
  int n = 20 - static_cast<int>(strlen(name));
  return n > 0 ? n : 0;
}

const char *SiName(SI_RC rc) {
  const char *n = SiGetSiErrorName(rc);
  return n != nullptr ? n : "??";
}

// The poll is repeated this often at most while the system lacks memory.
constexpr int kPollRetries = 4999;

} // namespace

void start_lrtimer(struct timeval *start) { gettimeofday(start, nullptr); }

int read_lrtimer(const struct timeval *start) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Seconds and microseconds are subtracted separately and may borrow: from 10.900000 s to
  // 11.050000 s this gives 1*1000 + (50000 - 900000)/1000 = 1000 - 850 = 150 ms.
  int64_t ms = (static_cast<int64_t>(now.tv_sec) - start->tv_sec) * 1000 + (now.tv_usec - start->tv_usec) / 1000;
  // A negative span, as when the wall clock is set back, reads as 0, and so does a span beyond
  // this bound.
  if (ms < 0 || ms > 2147484LL * 1000)
    return 0;
  return static_cast<int>(ms);
}

// ---- NI handles --------------------------------------------------------------------------

int KuvISSLNiSetBlockmode(int niHdl, unsigned char block) {
  if (niHdl == -1)
    return KSSLERR_NEED_NI_HDL;
  NI_RC nrc = NiHdlSetBlockmode(niHdl, block ? 1 : 0);
  if (nrc != KUV_O_K) {
    KuvISSLTrc(2, "NiHdlSetBlockmode(ni_hdl=%d,block=%s)==%d (%s)\n", niHdl, block ? "TRUE" : "FALSE", nrc,
               NiErrStr(nrc));
    return KSSLERR_BAD_NI_HDL;
  }
  return 0;
}

// Only a broken connection counts as an error here; every other NI status, failures included,
// returns 0.
int KuvISSLNiHdlGetStatus(int niHdl) {
  if (NiHdlGetStatus(niHdl) == NIECONN_BROKEN) {
    KuvISSLTrc(3, "  peer has already closed the connection\n");
    return KSSLERR_CONN_CLOSED;
  }
  return 0;
}

int KuvISSLGetSiSockFromNiHdl(int niHdl, SI_SOCK *sock) {
  NI_RC nrc = NiGetSiSocket(niHdl, sock);
  if (nrc != KUV_O_K) {
    KSSL_TRC_ERR("%.64s(): NiGetSiSock(ni_hdl=%lu)==%d (%.128s)\n", "KuvISSLGetSiSockFromNiHdl",
                 static_cast<unsigned long>(niHdl), nrc, NiErrStr(nrc));
    return KSSLERR_BAD_NI_HDL;
  }
  return 0;
}

// ---- SI sockets --------------------------------------------------------------------------

int KuvISSLSiSetBlockmode(SI_SOCK *sock, unsigned char block) {
  if (sock == nullptr)
    return KSSLERR_NEED_SI_SOCK;
  SI_RC src;
  do
    src = SiSetBlockMode(sock, block ? 1 : 0);
  while (src == SI_EINTR);
  // Broken connections and invalid sockets map to adapter codes, and SI_OK falls through with rc
  // 0.
  int rc = 0;
  if (src == SI_ECONN_BROKEN)
    rc = KSSLERR_CONN_CLOSED;
  else if (src == SI_EINVAL || src == SI_EINVAL_SOCK)
    rc = KSSLERR_BAD_SI_SOCK;
  else if (src != SI_OK) {
    KSSL_TRC_ERR("(Unexpected rval) SSL:SiSetBlockMode(sock=%d, block=%.8s)==%d (%.48s)\n", sock->socketNo,
                 block ? "TRUE" : "FALSE", src, SiName(src));
    return 0;
  }
  KuvISSLTrc(2, "  SSL:SiSetBlockMode(sock=%d, block=%.8s)==%d (%.48s)\n", sock->socketNo, block ? "TRUE" : "FALSE",
             src, SiName(src));
  return rc;
}

// Peeks one byte to tell whether the peer is still there, without taking data from the stream.
// With restoreBlocking the socket is switched to non-blocking for the peek, so a quiet peer cannot
// stall the check, and is set back to blocking afterwards.
int KuvISSLSiSockGetStatus(SI_SOCK *sock, unsigned char restoreBlocking) {
  if (sock == nullptr)
    return KSSLERR_NEED_SI_SOCK;
  if (restoreBlocking) {
    int rc = KuvISSLSiSetBlockmode(sock, 0);
    if (rc != 0) {
      KuvISSLTrc(2, "  SSL:SiSockStatus(): SiSetBlockMode failed\n");
      // Blocking mode is put back even after the switch failed, and the first error is what
      // returns.
      KuvISSLSiSetBlockmode(sock, 1);
      return rc;
    }
  }
  unsigned char byte = 0;
  uint32_t n = 0;
  SI_RC src;
  do
    src = SiRecv(sock, &byte, 1, SI_MSG_PEEK, &n);
  while (src == SI_EINTR);
  int rc = 0;
  // A time-out means nothing is waiting yet on a live connection, and waiting data also counts as
  // live.
  if (src == SI_OK && n == 0)
    rc = KSSLERR_CONN_CLOSED; // the peer's end of file: no connection left to check
  else if (src == SI_OK || src == SI_ETIMEOUT)
    rc = 0;
  else if (src == SI_ECONN_BROKEN)
    rc = KSSLERR_CONN_CLOSED;
  else {
    KSSL_TRC_ERR("SiRecv(SI_MSG_PEEK) failed unexpectedly with %s\n", SiName(src));
    rc = KSSLERR_BAD_SI_SOCK;
  }
  if (rc == 0)
    KuvISSLTrc(2, "  SSL:SiSockStatus(sock=%d) OK\n", sock->socketNo);
  else
    KuvISSLTrc(2, "  SSL:SiSockStatus(sock=%d)==%d (%s)\n", sock->socketNo, rc, KuvISSLErrorName(rc));
  if (restoreBlocking)
    KuvISSLSiSetBlockmode(sock, 1);
  return rc;
}

// Waits with SiPoll until the socket is ready for event or the time runs out. *timeoutMs is the
// budget (-1 or a missing pointer waits without limit) and, when positive, is cut by the time
// spent, so repeated calls share one budget. Once polling has started, any outcome but a ready
// socket returns SI_ETIMEOUT.
int KuvISSLSiPeek(SI_SOCK *sock, short event, short *revents, int *timeoutMs) {
  static const char func[] = "SSL:SiPoll";
  if (revents != nullptr)
    *revents = 0;
  if (sock == nullptr) {
    KSSL_TRC_ERR("%s() called with si_sock==NULL", func);
    return SI_EINVAL;
  }
  const int timeout = timeoutMs != nullptr ? *timeoutMs : -1;
  const char *evt = event == SI_POLLIN ? "R" : (event == SI_POLLOUT ? "W" : "?");
  KuvISSLTrc(2, "  --> %.32s(sock=%d, evt=%.16s, timeout=%4d ms)%.16s\n", func, sock->socketNo, evt, timeout,
             timeout == 0 || timeout < -1 ? " Huh!?" : "");
  // A zero budget returns 0 at once without polling, leaving *revents at 0.
  if (timeout == 0)
    return 0;
  struct timeval start {};
  // The clock is read only when the budget must be cut or the slept time is traced at level 2.
  const bool timed = timeout > 0 || ct_level >= 2;
  if (timed)
    start_lrtimer(&start);
  SI_POLL_FD fd{};
  fd.fd = sock->socketNo;
  fd.events = event;
  uint32_t ready = 0;
  int retries = 0;
  SI_RC src;
  for (;;) {
    fd.revents = 0;
    ready = 0;
    src = SiPoll(&fd, 1, timeout, &ready, nullptr);
    if (src == SI_EINTR)
      continue;
    // A time-out result is polled again up to kPollRetries extra times, which is why the trace
    // shows kPollRetries + 1 as its maximum; interrupted polls repeat without counting.
    if (src == SI_ETIMEOUT && retries < kPollRetries) {
      ++retries;
      continue;
    }
    break;
  }
  if (retries > 0)
    KSSL_TRC_ERR("%.32s(sock=%d): poll EAGAIN looped %d times (max=%d)", func, sock->socketNo, retries,
                 kPollRetries + 1);
  int rc;
  if (src == SI_OK && ready > 0) {
    rc = SI_OK;
    if (revents != nullptr)
      *revents = fd.revents;
  } else {
    if (src == SI_EINVAL)
      KSSL_TRC_ERR("%.32s(sock=%d): poll(%d,%d,%d) caused EFAULT", func, sock->socketNo, sock->socketNo, event,
                   timeout);
    rc = SI_ETIMEOUT;
  }
  const int slept = timed ? read_lrtimer(&start) : 0;
  // A 500 ms budget with the socket ready after 120 ms leaves 380; a time-out or an overrun leaves
  // 0. Budgets of 0 or -1 are left untouched.
  if (timeoutMs != nullptr && *timeoutMs > 0)
    *timeoutMs = rc == SI_OK ? (*timeoutMs > slept ? *timeoutMs - slept : 0) : 0;
  KuvISSLTrc(2, "  <-- %.32s(sock=%d, evt=%s, slept  =%4d ms) %.32s\n", func, sock->socketNo, evt, slept,
             rc == SI_OK ? "Ready" : "Timeout!");
  return rc;
}

// ---- data --------------------------------------------------------------------------------

namespace {

// Sends len bytes, or receives up to len and at least minLen; -71 when the
// socket would block and the time-out (0: none) passed.
int NetTransfer(KSSL_HDL h, bool send, char *buf, int32_t len, int32_t minLen, int *timeoutMs, int32_t *count) {
  SI_SOCK *sock = h->si_sock;
  int32_t done = 0;
  int rc = 0;
  // Waits for the socket when there is time to; false when there is not.
  auto wait = [&] {
    short ev = 0;
    return timeoutMs != nullptr && *timeoutMs != 0 &&
           KuvISSLSiPeek(sock, send ? SI_POLLOUT : SI_POLLIN, &ev, timeoutMs) == SI_OK;
  };
  // A send goes on until all len bytes are out. A receive stops after any read once done is above
  // 0 and minLen is reached: with len 100 and minLen 10, reads of 4 and then 8 stop at 12.
  while (done < len && (send || done == 0 || done < minLen)) {
    uint32_t n = 0;
    // After a read that returned fewer bytes than asked, the loop polls first when there is time,
    // instead of calling SiRecv straight away. The flag is cleared so that only one wait follows
    // each short read.
    if (!send && h->rx_drained && timeoutMs != nullptr && *timeoutMs != 0) {
      h->rx_drained = 0;
      if (!wait()) {
        rc = KSSLERR_EWOULDBLOCK;
        break;
      }
    }
    SI_RC src = send ? SiSend(sock, buf + done, static_cast<uint32_t>(len - done), 0, &n)
                     : SiRecv(sock, buf + done, static_cast<uint32_t>(len - done), 0, &n);
    // Kept in the handle, so it also holds for the next receive call on this handle.
    if (!send)
      h->rx_drained = src == SI_OK && n > 0 && static_cast<int32_t>(n) < len - done;
    // Once per system call: the names are looked up only when traced.
    if (ct_level >= 2 && send)
      KuvISSLTrc(2, "  SSL:SiSend(sock=%4d)==%2d (%.48s) %*.20s(out=%d of %d)\n", sock->socketNo, src, SiName(src),
                 Pad(SiName(src)), "", static_cast<int>(n), len - done);
    else if (ct_level >= 2)
      KuvISSLTrc(2, "  SSL:SiRecv(sock=%4d)==%2d (%.48s) %*.20s(in=%d, max=%d)%s\n", sock->socketNo, src, SiName(src),
                 Pad(SiName(src)), "", static_cast<int>(n), len - done, src == SI_OK && n == 0 ? " EOF!" : "");
    if (src == SI_EINTR)
      continue;
    if (src == SI_OK && (send || n > 0)) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (src == SI_OK) {
      rc = KSSLERR_CONN_CLOSED; // a read of nothing: the peer closed
      break;
    }
    // SI_ETIMEOUT from the call itself: the loop waits if the budget allows, otherwise it reports
    // KSSLERR_EWOULDBLOCK.
    if (src == SI_ETIMEOUT) {
      if (wait())
        continue;
      rc = KSSLERR_EWOULDBLOCK;
      break;
    }
    rc = src == SI_ECONN_BROKEN ? KSSLERR_CONN_CLOSED : (send ? KSSLERR_SISEND : KSSLERR_SIRECV);
    break;
  }
  // The count is written on every exit, so a failed transfer still tells how many bytes went
  // through.
  if (count != nullptr)
    *count = done;
  return rc;
}

} // namespace

// A length of 0 or less succeeds at once without touching the socket; *written is set even when
// the send fails.
int KuvISSLNetWrite(KSSL_HDL h, const void *data, int32_t len, int *timeoutMs, int32_t *written) {
  if (written != nullptr)
    *written = 0;
  if (len <= 0)
    return 0;
  if (h->si_sock == nullptr)
    return KSSLERR_NEED_SI_SOCK;
  return NetTransfer(h, true, static_cast<char *>(const_cast<void *>(data)), len, len, timeoutMs, written);
}

// Unlike the write, an empty buffer or a missing socket is KSSLERR_INTERNAL_BUG here.
int KuvISSLNetRead(KSSL_HDL h, void *buf, int32_t cap, int32_t minLen, int *timeoutMs, int32_t *got) {
  if (got != nullptr)
    *got = 0;
  if (cap <= 0 || h->si_sock == nullptr)
    return KSSLERR_INTERNAL_BUG;
  int32_t done = 0;
  int rc = NetTransfer(h, false, static_cast<char *>(buf), cap, minLen, timeoutMs, &done);
  if (got != nullptr)
    *got = done;
  // What was read stays the caller's even when the wait for more ends.
  if (rc == KSSLERR_EWOULDBLOCK && done > 0)
    rc = 0;
  return rc;
}

// Checks that the peer is still connected and, given a positive budget, waits for incoming data
// and then checks once more. Handles in any mode other than KSSL_BLOCKMODE_NB get the temporary
// non-blocking peek.
int KuvISSLNetCheck(KSSL_HDL h, int *timeoutMs) {
  if (h->si_sock == nullptr)
    return KSSLERR_NEED_SI_SOCK;
  int rc = KuvISSLSiSockGetStatus(h->si_sock, h->blockmode != KSSL_BLOCKMODE_NB ? 1 : 0);
  if (rc != 0 || timeoutMs == nullptr || *timeoutMs <= 0)
    return rc;
  short ev = 0;
  SI_RC src = KuvISSLSiPeek(h->si_sock, SI_POLLIN, &ev, timeoutMs);
  // Being readable may mean data or an end of file, and the second peek tells which of the two it
  // is.
  if (src == SI_OK)
    return KuvISSLSiSockGetStatus(h->si_sock, h->blockmode != KSSL_BLOCKMODE_NB ? 1 : 0);
  if (src == SI_ECONN_BROKEN)
    return KSSLERR_CONN_CLOSED;
  if (src == SI_ETIMEOUT)
    return KSSLERR_EWOULDBLOCK;
  return KSSLERR_SIPEEK;
}
