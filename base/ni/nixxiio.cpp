// NI internals: the framed reads and writes of messages, over the socket or
// through the handle's layer.
#include "base/ni/nixxi.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include "base/dptrc/dptrc.h"
#include "base/fi/fixx.h"
#include "base/ni/nibuf.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxacl.h"
#include "base/ni/nixxhs.h"
#include "base/ni/nixxlh.h"
#include "base/ni/nixxri.h"
#include "krn/kuv/err.h"
#include "krn/uxport/contloct.h"

namespace {

// Part of the handle module: its codes carry the module's name.
const char kModule[] = "base/ni/nixxi";

} // namespace

using namespace nixxi;

// ---- framed messages ---------------------------------------------------------------------------

const char *const NI_MODE_STR[3] = {"MESG_IO", "RAW_IO", "ROUT_IO"};
// The ping and pong bodies, each sized NI_CHECK_MSG_LEN; NiICheck sends one of them as the payload
// of a framed MESG_IO message, or through the handle's buffered layer.
const char NI_PING[NI_CHECK_MSG_LEN] = {'N', 'I', '_', 'P', 'I', 'N', 'G', '\0'};
const char NI_PONG[NI_CHECK_MSG_LEN] = {'N', 'I', '_', 'P', 'O', 'N', 'G', '\0'};

namespace {

// Set after a length the reader refused: the stream has lost its framing.
constexpr unsigned char kReadBroken = 0xFF;

// Process-wide counters of unexpected would-blocks and of the queue test;
// they serve traces and test hooks only.
uint32_t writeEagainCount = 0;
// Reads and writes keep separate counters, so the loud thresholds of eagain_rule are counted per
// direction across all handles of the process.
uint32_t readEagainCount = 0;
// Counts the writes that queue_test turned into NIETIMEOUT; it appears only in queue_test's own
// trace line.
uint32_t blockedCount = 0;

const char *mode_name(int mode) { return mode >= 0 && mode <= 2 ? NI_MODE_STR[mode] : "???"; }

// A would-block on the first attempt of a non-blocking handle is expected and traced at level 3
// only. After a wait, or on a blocking handle, it is unexpected: the shared counter grows and the
// line goes to the error trace for the first ten and at 100, 1000, 10000, 100000 and every
// millionth, else at level 2. Example: the 11th goes to level 2, the 100th to the error trace.
void eagain_rule(NITAB *h, bool firstPass, uint32_t *counter, const char *func, const char *call) {
  if (firstPass && h->mBlockMode == 0) {
    NiIHdlTrc(h, 3, "%s: hdl %d %s would block (errno=EAGAIN)\n", func, h->mHdl, call);
    return;
  }
  const uint32_t n = ++*counter;
  const bool loud = n <= 10 || n == 100 || n == 1000 || n == 10000 || n == 100000 || n % 1000000 == 0;
  if (loud)
    NiITrcErr(kModule, __LINE__, NiIHdlTf(h),
              "%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier (count=%u)\n",
              func, h->mHdl, call, n);
  else
    NiIHdlTrc(h, 2,
              "%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier (count=%u)\n",
              func, h->mHdl, call, n);
}

// The fragmentation test: false ends the call with NIETIMEOUT; otherwise the
// attempt's header and payload parts may be shortened.
bool frag_test(NITAB *h, bool write, uint32_t *hdrPart, uint32_t *dataPart, const char *func) {
  // nip_fragtest at 0 switches the test off; when on, a coin flip by rand() lets about half the
  // attempts through unchanged.
  const uint32_t f = nip_fragtest;
  if (f == 0 || (rand() & 1) == 0)
    return true;
  // e falls in 0..f; zero ends the call as a simulated timeout, any other value caps the bytes of
  // this attempt.
  const uint32_t e = static_cast<uint32_t>(rand()) % (f + 1);
  if (e == 0) {
    NiIHdlTrc(h, 2, "%s: return NIETIMEOUT due to fragmentation test\n", func);
    return false;
  }
  const uint32_t oldHdr = *hdrPart;
  const uint32_t oldData = *dataPart;
  // Example for a write with 4 header and 100 data bytes pending: e=2 cuts the header to 2 and the
  // data to 0; e=10 keeps the header and cuts the data to 6, so the attempt totals e. A read moves
  // header or data, never both in one attempt, so its data part is capped at e itself.
  if (*hdrPart > e) {
    *hdrPart = e;
    if (write)
      *dataPart = 0;
  } else if (write) {
    *dataPart = std::min(*dataPart, e - *hdrPart);
  } else {
    *dataPart = std::min(*dataPart, e);
  }
  NiIHdlTrc(h, 3, "%s: fragmentation %u-%u -> %u-%u (%u)\n", func, oldHdr, oldData, *hdrPart, *dataPart, f);
  return true;
}

// The queue test: false ends this write with NIETIMEOUT.
bool queue_test(NITAB *h, const char *func) {
  // blockLeft lives across calls and handles: once a run of blocked writes starts, it continues on
  // whatever handle writes next.
  static uint32_t blockLeft = 0;
  const uint32_t p = nip_qtest_prob;
  const uint32_t k = nip_qtest_count;
  // nip_qtest_prob at 0 switches the test off entirely.
  if (p == 0)
    return true;
  NiIHdlTrc(h, 3, "%s: qtest_count = %d, qtest_prop = %d, blocked_count = %d\n", func, static_cast<int>(k),
            static_cast<int>(p), static_cast<int>(blockedCount));
  if (blockLeft == 0) {
    // Integer division of the two settings: prob 50 with count 5 gives 10, so a run starts when
    // rand()%101 is 0 to 9, about 10 of 101 calls. A count of 0 never starts a run.
    if (k != 0 && rand() % 101 < static_cast<int>(p / k))
      blockLeft = k + 1;
    else
      return true;
  }
  // Example with count 3: the starting call sets 4 and is blocked with 3 left, the next two are
  // blocked with 2 and 1, the fourth returns true at 0; so count consecutive writes time out and
  // the next one proceeds.
  if (--blockLeft == 0)
    return true;
  ++blockedCount;
  NiIHdlTrc(h, 2, "%s: return NIETIMEOUT due to NIP_QTEST\n", func);
  return false;
}

const char *sock_family_abbrev(const SI_SOCK *s) {
  return s->family == SI_AF_UNIX ? "UD" : s->family == SI_AF_INET ? "I4" : s->family == SI_AF_INET6 ? "I6" : "??";
}

const char *sock_type_abbrev(const SI_SOCK *s) {
  return s->type == SI_SOCK_STREAM ? "ST" : s->type == SI_SOCK_DGRAM ? "DG" : "??";
}

// Ends the wait for a connect under way before data move.
NI_RC finish_connect(NITAB *h, int timeout) {
  // Only a handle still waiting for its connect needs this. The wait uses the caller's timeout,
  // and a NIESERV_USED from it reaches the writer or reader as NIECONN_REFUSED.
  if (h->mType != NI_CONN_WAIT)
    return KUV_O_K;
  NI_RC rc = NiICheckPendConnection(h, timeout, 1);
  return rc == NIESERV_USED ? NIECONN_REFUSED : rc;
}

NI_RC invalid_mode(NITAB *h, int mode, const char *func) {
  return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(h), nullptr, "%s: invalid mode %d for hdl %d",
                   func, mode, h->mHdl);
}

// What a wait before the next attempt waits for: with a layer, what the
// layer waits for.
unsigned char peek_mode(const NITAB *h, unsigned char plain) {
  // plain is SI_PEEK_WR or SI_PEEK_RD from Framed::wait; a layer may answer with another direction
  // than the data move itself.
  return h->con.mpLayer != nullptr ? h->con.mpLayer->peekMode(h, plain) : plain;
}

// A connection whose SSL ended by an error carries nothing in the clear: its
// peer expects records, and the caller's data were meant to be protected.
NI_RC ssl_failed_before(NITAB *h, const char *func) {
  return NiIErrSet(NIESSL_ERROR, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(h), nullptr,
                   "%s: SSL on hdl %d ended by an error; no data in the clear", func, h->mHdl);
}

// Progress of a session without user data is retried at once, but not for ever.
constexpr int kSslRetries = 1000;

// What the framed I/O does after an SSL attempt that moved nothing.
enum SslNext { kSslMoved, kSslRetry, kSslWait, kSslTimeout };

// An interrupted layer attempt is retried at once until kSslRetries interruptions in the whole
// call, then counts as a would-block. Any result but SI_ETIMEOUT returns kSslMoved, so errors too
// reach the caller's usual result handling. A would-block ends a call with a timeout of 0 or more
// as NIETIMEOUT; only a blocking call (negative timeout) is told to wait and try again.
SslNext ssl_next(NITAB *h, SI_RC src, int *retries, int timeout, const char *func) {
  if (src == SI_EINTR) {
    if (++*retries < kSslRetries)
      return kSslRetry;
    src = SI_ETIMEOUT;
  }
  if (src != SI_ETIMEOUT)
    return kSslMoved;
  NiIHdlTrc(h, 3, "%s: hdl %d SSL session would block (SSLState %x)\n", func, h->mHdl, h->mSSLState);
  return timeout >= 0 ? kSslTimeout : kSslWait;
}

// A line written whatever the trace level, with entry level 0.
void always_line(NITAB *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// EntLev is lowered and restored while DpLock is held, so the line is written at level 0 and the
// previous level is back before the lock is released.
void always_line(NITAB *h, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  int saved = EntLev;
  EntLev = 0;
  DpTrcVar(*NiIHdlTf(h), fmt, ap);
  EntLev = saved;
  DpUnlock();
  va_end(ap);
}

// One framed write or read: what both directions keep between attempts and
// the steps they share. The direction picks the pending header and data, the
// counters and the words of the trace lines.
struct Framed {
  // The pending header and data counts live in h->con, not here: a call that times out leaves them
  // there, and the next call on the handle resumes the same message.
  NITAB *h;
  int timeout;
  int mode;
  const char *func;
  bool write;
  int *done; // bytes of the message moved so far
  int packets = 0; // sends or receives that moved bytes
  // False after an attempt would block or a layer asked to wait; while false each attempt is
  // preceded by a wait, and every attempt that moved bytes sets it back to true.
  bool firstPass = true;
  // Counts the layer's interruptions over the whole call, not per attempt.
  int sslRetries = 0;

  const char *verb() const { return write ? "sent" : "received"; }
  const char *abbr() const { return write ? "wrt" : "rcd"; }
  // The header is 4 bytes long, so 4 means none of it has moved and 0 means it is done.
  int pendHdr() const { return write ? h->con.mPendHdrLenToWrite : h->con.mPendHdrLenToRead; }
  uint32_t pendData() const { return write ? h->con.mPendDataLenToWrite : h->con.mPendDataLenToRead; }

  // Nothing moved yet; a connect under way is finished first, a connection
  // whose SSL failed carries nothing, and the mode must be one of the three.
  NI_RC begin() {
    *done = 0;
    NiIHdlTrc(h, 3, "%s: hdl %d SSLState %x\n", func, h->mHdl, h->mSSLState);
    // The connect is finished before the SSL and mode checks, so a refused connect reports its own
    // error whatever the mode.
    NI_RC rc = finish_connect(h, timeout);
    if (rc != KUV_O_K)
      return rc;
    if (h->mSSLState == 0 && h->mSSLFailed != 0)
      return ssl_failed_before(h, func);
    if (mode != NI_RAW_IO && mode != NI_MESG_IO && mode != NI_ROUT_IO)
      return invalid_mode(h, mode, func);
    return KUV_O_K;
  }

  // The end of a call out of time, with what is still pending.
  NI_RC timedOut() const {
    // Four cases: a raw read; a framed read with its header untouched, so nothing of a message
    // arrived; a partly moved header, e.g. 2 of 4 bytes traced as 2 moved and 2 pending; otherwise
    // partly moved data with the packet count.
    if (!write && mode == NI_RAW_IO)
      NiIHdlTrc(h, 2, "%s: raw read for hdl %d timed out (%dms)\n", func, h->mHdl, timeout);
    else if (!write && pendHdr() == 4)
      NiIHdlTrc(h, 2, "%s: read for hdl %d timed out (%dms)\n", func, h->mHdl, timeout);
    else if (pendHdr() != 0)
      NiIHdlTrc(h, 2, "%s: hdl %d %s incomplete hdr (%s=%d,pnd=%d)\n", func, h->mHdl, verb(), abbr(), 4 - pendHdr(),
                pendHdr());
    else
      NiIHdlTrc(h, 2, "%s: hdl %d %s incomplete data (%s=%d,pnd=%u,pac=%d,%s,%dms)\n", func, h->mHdl, verb(), abbr(),
                *done, pendData(), packets, mode_name(mode), timeout);
    return NIETIMEOUT;
  }

  // Until the socket, or the layer, can move data this way.
  NI_RC wait() const {
    // NiIPeek reports a failing peek as success, so only a timeout or a hard error ends the call
    // here; the timeout gets the pending-state trace of timedOut.
    NI_RC rc = NiIPeek(h, peek_mode(h, write ? SI_PEEK_WR : SI_PEEK_RD), timeout);
    return rc == NIETIMEOUT ? timedOut() : rc;
  }

  // After an attempt of the layer: kGoOn with its result, kAgain for the
  // next attempt, or kEnd with *pRc. A read that failed for good leaves -1
  // as its count.
  enum Step { kGoOn, kAgain, kEnd };
  // A fatal result of the layer wins over its SI_RC; for a read it also replaces the count with -1
  // so no partial count is taken as data.
  Step afterLayer(SI_RC src, NI_RC fatal, NI_RC *pRc) {
    if (fatal != KUV_O_K) {
      if (!write)
        *done = -1;
      *pRc = fatal;
      return kEnd;
    }
    const SslNext next = ssl_next(h, src, &sslRetries, timeout, func);
    if (next == kSslTimeout) {
      *pRc = timedOut();
      return kEnd;
    }
    // Once false, firstPass stays false until bytes move, so a kSslWait makes the next iteration
    // wait before its attempt.
    firstPass = firstPass && next != kSslWait;
    return next == kSslMoved ? kGoOn : kAgain;
  }

  // The socket would block: false when the call may not wait.
  bool wouldBlock(uint32_t *counter, const char *call) {
    // With timeout 0 the caller returns NIETIMEOUT at once; any other timeout makes the next
    // attempt wait first.
    eagain_rule(h, firstPass, counter, func, call);
    if (timeout == 0)
      return false;
    firstPass = false;
    return true;
  }

  // A part of the header, or of the data, moved.
  void partOfHdr(uint32_t n) const {
    NiIHdlTrc(h, 3, "%s: hdl %d %s incomplete hdr (%s=%u,pnd=%d,pac=%d)\n", func, h->mHdl, verb(), abbr(), n,
              pendHdr(), packets);
  }
  void partOfData() const {
    NiIHdlTrc(h, 3, "%s: hdl %d %s incomplete data (%s=%d,pnd=%u,pac=%d)\n", func, h->mHdl, verb(), abbr(), *done,
              pendData(), packets);
  }

  // The whole message moved. A traffic-control check on another thread reads
  // the counters.
  NI_RC complete() const {
    auto &c = h->con;
    uint32_t *msgs = write ? &c.mOutMsgs : &c.mInMsgs;
    uint64_t *bytes = write ? &c.mOutBytes : &c.mInBytes;
    // Only the stores are atomic, not the read and add before them, so the other thread sees whole
    // values. The byte count covers the payload only, never the 4 header bytes.
    __atomic_store_n(msgs, *msgs + 1, __ATOMIC_RELAXED);
    __atomic_store_n(bytes, *bytes + static_cast<uint32_t>(*done), __ATOMIC_RELAXED);
    NiIHdlTrc(h, 3, "%s: hdl %d %s data (%s=%d,pac=%d,%s)\n", func, h->mHdl, verb(), abbr(), *done, packets,
              mode_name(mode));
    return KUV_O_K;
  }
};

} // namespace

// In MESG_IO and ROUT_IO a 4-byte big-endian length precedes the data; RAW_IO sends the data
// alone. Progress is kept in pHdl->con, so NIETIMEOUT leaves a partly sent message that the next
// call resumes, with *pWritten giving the payload bytes moved by this call. KUV_O_K means the
// whole message is out.
NI_RC NiIWrite(NITAB *pHdl, const void *data, uint32_t length, int timeout, int mode, int *pWritten) {
  static const char func[] = "NiIWrite";
  Framed io{pHdl, timeout, mode, func, true, pWritten};
  NI_RC rc = io.begin();
  if (rc != KUV_O_K)
    return rc;
  auto &c = pHdl->con;
  // RAW_IO drops any pending framed state; the given length is the whole message.
  if (mode == NI_RAW_IO) {
    c.mPendHdrLenToWrite = 0;
    c.mPendDataLenToWrite = length;
  } else if (c.mPendHdrLenToWrite != 0 || c.mPendDataLenToWrite != 0) {
    // A resumed message: *pWritten restarts at 0 and the payload is read from data onward, so the
    // caller passes only the unsent rest and exactly its length. Example: a 100-byte message that
    // timed out after its header and 30 bytes needs the last 70 bytes with length 70; any other
    // length gives NIEINVAL.
    if (length != c.mPendDataLenToWrite) {
      NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr,
                "%s: data not equal with pending data length (%d<>%d)", func, static_cast<int>(length),
                static_cast<int>(c.mPendDataLenToWrite));
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: dataLen <> mPendDataLenToWrite (hdl %d;%d<>%d;%d)\n", func,
                pHdl->mHdl, static_cast<int>(length), static_cast<int>(c.mPendDataLenToWrite),
                c.mPendHdrLenToWrite);
      return NIEINVAL;
    }
  } else {
    // Example: length 300 becomes the bytes 00 00 01 2C; a pending header of 4 means none of it is
    // sent.
    const uint32_t be = htonl(length);
    memcpy(c.mHdrToWrite, &be, 4);
    c.mPendHdrLenToWrite = 4;
    c.mPendDataLenToWrite = length;
  }

  SI_SOCK *sock = &c.mSocket;
  uint32_t limit = 0; // 0: no reduction of the next attempt
  for (;;) {
    if (c.mPendHdrLenToWrite == 0 && c.mPendDataLenToWrite == 0)
      return io.complete();
    uint32_t hdrPart = c.mPendHdrLenToWrite;
    uint32_t dataPart = c.mPendDataLenToWrite;
    // A limit set after a memory failure shrinks the next attempt only, and only its data part:
    // limit 512 with 4 header bytes pending allows 508 data bytes.
    if (limit != 0) {
      dataPart = std::min(dataPart, limit - hdrPart);
      limit = 0;
    }
    // The two test hooks run only for calls with a timeout; a blocking call is never cut short by
    // them, and queue_test runs only when frag_test let the attempt pass.
    if (timeout >= 0) {
      if (!frag_test(pHdl, true, &hdrPart, &dataPart, func) || !queue_test(pHdl, func))
        return io.timedOut();
    }
    // Besides after a would-block, a blocking-mode socket with a timeout is peeked before its
    // first attempt, so the send starts only once the socket is writable within that timeout.
    if (!io.firstPass || (pHdl->mBlockMode == 1 && timeout >= 0)) {
      rc = io.wait();
      if (rc != KUV_O_K)
        return rc;
    }

    // Payload bytes moved by this call are skipped; a resumed message starts at data itself.
    const unsigned char *payload = static_cast<const unsigned char *>(data) + *pWritten;
    uint32_t n = 0;
    SI_RC src;
    SI_FUNC_ID fn;
    const NI_IO_LAYER *layer = c.mpLayer;
    // The layer gets the rest of the header and the payload together and may lower dataPart; its
    // count n includes header bytes, as the checks below assume.
    if (layer != nullptr) {
      fn = SI_FN_SEND;
      NI_RC fatal = KUV_O_K;
      src = layer->send(pHdl, c.mHdrToWrite + (4 - c.mPendHdrLenToWrite), hdrPart, payload, &dataPart, timeout, &n,
                        &fatal, func);
      const Framed::Step step = io.afterLayer(src, fatal, &rc);
      if (step == Framed::kEnd)
        return rc;
      if (step == Framed::kAgain)
        continue;
    } else if (hdrPart > 0) {
      // Without a layer the rest of the header and the payload go out in one vectored send; a
      // zero-length message passes only the header vector. Interruptions retry at once.
      SI_IOVEC v[2];
      v[0].iov_base = c.mHdrToWrite + (4 - c.mPendHdrLenToWrite);
      v[0].iov_len = hdrPart;
      v[1].iov_base = const_cast<unsigned char *>(payload);
      v[1].iov_len = dataPart;
      fn = SI_FN_SENDV;
      do {
        src = SiSendV(sock, v, dataPart > 0 ? 2 : 1, &n);
      } while (src == SI_EINTR);
    } else {
      // With the header done, the payload goes out by a plain send, retried at once when
      // interrupted.
      fn = SI_FN_SEND;
      do {
        src = SiSend(sock, payload, dataPart, 0, &n);
      } while (src == SI_EINTR);
    }
    if (layer != nullptr && src == SI_ECONN_BROKEN)
      sock->lastError = 0;

    if (src == SI_OK) {
      ++io.packets;
      const uint32_t pendHdr = c.mPendHdrLenToWrite;
      // n counts header and payload bytes of this attempt; more than was offered cannot be booked
      // and ends the call.
      if (n > hdrPart + dataPart) {
        NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr,
                  "%s: more data written as passed (hdl %d)", func, pHdl->mHdl);
        NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: more data written as passed (%u>%u;hdl %d)\n", func, n,
                  hdrPart + dataPart, pHdl->mHdl);
        return NIEINTERN;
      }
      // n is compared with what was pending before the attempt: all of it, part of the header, or
      // the whole header plus part of the data. Example with 4+100 pending: n=104 completes, n=2
      // leaves 2 header bytes, n=10 books 6 payload bytes and leaves 94.
      if (n == pendHdr + c.mPendDataLenToWrite) {
        *pWritten += static_cast<int>(c.mPendDataLenToWrite);
        c.mPendHdrLenToWrite = 0;
        c.mPendDataLenToWrite = 0;
      } else if (n < pendHdr) {
        c.mPendHdrLenToWrite = static_cast<unsigned char>(pendHdr - n);
        io.partOfHdr(n);
      } else {
        const uint32_t payloadSent = n - pendHdr;
        c.mPendHdrLenToWrite = 0;
        *pWritten += static_cast<int>(payloadSent);
        c.mPendDataLenToWrite -= payloadSent;
        io.partOfData();
      }
      // After any progress the next attempt goes out without a wait.
      io.firstPass = true;
      continue;
    }
    // SI_ETIMEOUT from the send is the socket's would-block, traced as EAGAIN.
    if (src == SI_ETIMEOUT) {
      if (!io.wouldBlock(&writeEagainCount, SiGetLibFuncName(fn)))
        return io.timedOut();
      continue;
    }
    // A send without memory is retried with a smaller attempt, stepping to 4096, 1024, 512, 128
    // and NI_MTU_MIN. Example: a 5000-byte attempt that fails is retried with 4096, then 1024 if
    // that fails too. Once a failed attempt is no larger than NI_MTU_MIN, the connection is
    // reported broken.
    if (src == SI_EMEMORY) {
      char peer[128];
      peer_text(pHdl, peer, sizeof peer);
      always_line(pHdl, "%s: hdl %d %s failed (errno=%d; hdlLen=%u; dataLen=%u; %s; %s; %s)\n", func, pHdl->mHdl,
                  SiGetLibFuncName(fn), sock->lastError, hdrPart, dataPart, sock_family_abbrev(sock),
                  sock_type_abbrev(sock), peer);
      const uint32_t t = hdrPart + dataPart;
      if (t > NI_MTU_MIN) {
        limit = t > 4096 ? 4096 : t > 1024 ? 1024 : t > 512 ? 512 : t > 128 ? 128 : NI_MTU_MIN;
        always_line(pHdl, "%s: reduce data length (hdlLen=%u; dataLen=%u)\n", func,
                    static_cast<uint32_t>(c.mPendHdrLenToWrite),
                    std::min(c.mPendDataLenToWrite, limit - c.mPendHdrLenToWrite));
        continue;
      }
      NiIErrSet(NIECONN_BROKEN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), peer,
                "%s: MTU size reached (%u+%u<=%d;hdl %d)", func, hdrPart, dataPart, NI_MTU_MIN, pHdl->mHdl);
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: MTU size reached (%u+%u<=%d) for hdl %d; flag connection as broken\n",
                func, hdrPart, dataPart, NI_MTU_MIN, pHdl->mHdl);
      return NIECONN_BROKEN;
    }
    // Every other failure is mapped by NiISystemError; an NIEINVAL from it reaches the caller as
    // NIEINTERN.
    rc = NiISystemError(src, fn, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, func, kModule, __LINE__, 1);
    return rc == NIEINVAL ? NIEINTERN : rc;
  }
}

// A framed read first gathers the 4-byte header into mHdrToRead, then reads that many data bytes
// into the buffer; RAW_IO takes what one receive delivers, up to bufferLen. State stays in
// pHdl->con across calls: a resumed read starts again at the buffer's start with *pRead at 0.
// KUV_O_K means the message is complete.
NI_RC NiIRead(NITAB *pHdl, void *buffer, uint32_t bufferLen, int timeout, int mode, int *pRead) {
  static const char func[] = "NiIRead";
  Framed io{pHdl, timeout, mode, func, false, pRead};
  NI_RC rc = io.begin();
  if (rc != KUV_O_K)
    return rc;
  auto &c = pHdl->con;
  char peer[128];
  if (mode == NI_RAW_IO) {
    // A raw read of zero bytes could not tell data from a closed peer, so it is refused; a raw
    // read also clears any framed read state.
    if (bufferLen == 0) {
      NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: buffer length 0", func);
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: RAW_MODE read with buffer length 0 (hdl %d)\n", func,
                pHdl->mHdl);
      return NIETOO_SMALL;
    }
    c.mPendHdrLenToRead = 0;
    c.mPendDataLenToRead = 0;
  } else {
    if (c.mPendHdrLenToRead == kReadBroken) {
      // The stream lost its framing at a refused length; what follows would
      // be read as headers of messages that are not there.
      peer_text(pHdl, peer, sizeof peer);
      return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                       "%s: invalid data before; no framed reads on hdl %d (peer=%s)", func, pHdl->mHdl, peer);
    }
    // A fresh message starts with its 4-byte header. With the header done and data pending, a
    // zero-length buffer gets NIETOO_SMALL without touching the socket, as after a header-only
    // call.
    if (c.mPendHdrLenToRead == 0 && c.mPendDataLenToRead == 0)
      c.mPendHdrLenToRead = 4;
    else if (c.mPendHdrLenToRead == 0 && bufferLen == 0)
      return NIETOO_SMALL;
  }

  SI_SOCK *sock = &c.mSocket;
  unsigned char *out = static_cast<unsigned char *>(buffer);
  for (;;) {
    const bool raw = mode == NI_RAW_IO;
    const bool inHdr = !raw && c.mPendHdrLenToRead != 0;
    uint32_t hdrPart = inHdr ? c.mPendHdrLenToRead : 0;
    // A raw read offers the whole buffer each time; a framed read offers the smaller of the
    // pending data and the buffer space still free. In the header phase dataPart feeds only the
    // fragmentation test.
    uint32_t dataPart = raw ? bufferLen : std::min(c.mPendDataLenToRead, bufferLen - static_cast<uint32_t>(*pRead));
    if (timeout >= 0 && !frag_test(pHdl, false, &hdrPart, &dataPart, func))
      return io.timedOut();
    // A session may hold decrypted bytes that the socket no longer shows:
    // with SSL only a session that waits for the network is waited for.
    if (!io.firstPass || (pHdl->mBlockMode == 1 && timeout >= 0 && c.mpLayer == nullptr)) {
      rc = io.wait();
      if (rc != KUV_O_K)
        return rc;
    }
    // Header bytes land after those already received; data lands after the bytes this call already
    // stored.
    unsigned char *target = inHdr ? c.mHdrToRead + (4 - c.mPendHdrLenToRead) : out + *pRead;
    const uint32_t size = inHdr ? hdrPart : dataPart;
    uint32_t n = 0;
    SI_RC src;
    // The layer is asked first whether a read may start; its refusal ends the call with that code.
    if (const NI_IO_LAYER *layer = c.mpLayer; layer != nullptr) {
      rc = layer->readReady(pHdl, func);
      if (rc != KUV_O_K)
        return rc;
      NI_RC fatal = KUV_O_K;
      src = layer->recv(pHdl, target, size, timeout, &n, &fatal, func);
      const Framed::Step step = io.afterLayer(src, fatal, &rc);
      if (step == Framed::kEnd)
        return rc;
      if (step == Framed::kAgain)
        continue;
    } else {
      do {
        src = SiRecv(sock, target, size, 0, &n);
      } while (src == SI_EINTR);
    }

    // A hard failure sets *pRead to -1, so bytes stored earlier in this call are not reported;
    // EFAULT gets an extra line with the target address.
    if (src != SI_OK && src != SI_ETIMEOUT) {
      if (sock->lastError == EFAULT)
        NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: recv(%d,%p,%u,0) caused EFAULT\n", func, sock->socketNo,
                  static_cast<void *>(target), size);
      rc = NiISystemError(src, SI_FN_RECV, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, func, kModule,
                          __LINE__, 1);
      *pRead = -1;
      return rc == NIEINVAL ? NIEINTERN : rc;
    }
    if (src == SI_ETIMEOUT) {
      if (!io.wouldBlock(&readEagainCount, "recv"))
        return io.timedOut();
      continue;
    }
    // Zero bytes without error is the peer's orderly close, reported as a broken connection with
    // errno 0 and *pRead 0.
    if (n == 0) {
      sock->lastError = 0;
      *pRead = 0;
      return NiISystemError(SI_ECONN_BROKEN, SI_FN_RECV, pHdl, sock, 0, nullptr, nullptr, nullptr, func, kModule,
                            __LINE__, 0);
    }
    ++io.packets;
    bool complete = false;
    // A raw read completes with any count; a framed read completes when the data still pending
    // arrive in full.
    if (raw || (!inHdr && n == c.mPendDataLenToRead)) {
      *pRead += static_cast<int>(n);
      c.mPendHdrLenToRead = 0;
      c.mPendDataLenToRead = 0;
      complete = true;
    } else if (inHdr && n == c.mPendHdrLenToRead) {
      // The header is complete: its big-endian length becomes the data to read. n below 4 means
      // this attempt brought only the last part of a header that came in pieces.
      c.mPendHdrLenToRead = 0;
      uint32_t be;
      memcpy(&be, c.mHdrToRead, 4);
      const uint32_t len = ntohl(be);
      if (n < 4)
        NiIHdlTrc(pHdl, 2, "%s: hdl %d received fragmented hdr (rcd=%u,pac=%d,len=%u)\n", func, pHdl->mHdl, n,
                  io.packets, len);
      // A length above NI_MAX_FRAME_LEN, or above the handle's own limit when that is nonzero,
      // marks the stream broken: every later framed read fails until a RAW_IO read clears the read
      // state.
      if (len > NI_MAX_FRAME_LEN || (c.mMaxValidPacketLen != 0 && len > c.mMaxValidPacketLen)) {
        c.mPendHdrLenToRead = kReadBroken;
        c.mPendDataLenToRead = 0;
        peer_text(pHdl, peer, sizeof peer);
        uint16_t localPort = 0;
        NiIGetSockName(pHdl, sock, nullptr, &localPort, nullptr, 0);
        NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr,
                  "%s: invalid data (0x%x/0x%x); probably RAW_IO", func, len, c.mMaxValidPacketLen);
        NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: invalid data (0x%x/0x%x;mode=%d;hdl %d;peer=%s;local=%d)\n",
                  func, len, c.mMaxValidPacketLen, mode, pHdl->mHdl, peer, static_cast<int>(ntohs(localPort)));
        return NIEINTERN;
      }
      c.mPendDataLenToRead = len;
      // With no buffer the call only reads the header: the length stays pending for NiIPending and
      // a later read, and only a zero-length message completes with KUV_O_K.
      if (bufferLen == 0)
        return len == 0 ? KUV_O_K : NIETOO_SMALL;
      // A zero-length message is complete with its header; otherwise the data follow in the next
      // iteration, unless the handle allows one receive per call.
      complete = len == 0;
    } else if (!inHdr && n < c.mPendDataLenToRead) {
      // needed is the data pending before this attempt; with the bytes stored before it, the error
      // text shows the message size. Example: a 50-byte buffer for 80 data bytes reports 50<80.
      const uint32_t needed = c.mPendDataLenToRead;
      *pRead += static_cast<int>(n);
      c.mPendDataLenToRead -= n;
      // A full buffer with data still pending gives NIETOO_SMALL; *pRead holds what was stored and
      // the rest stays pending for the next call.
      if (static_cast<uint32_t>(*pRead) == bufferLen) {
        peer_text(pHdl, peer, sizeof peer);
        NiIHdlTrc(pHdl, 2, "%s: hdl %d receive reached bufferLen (rcd=%d,pnd=%u,pac=%d), peer=%s\n", func,
                  pHdl->mHdl, *pRead, c.mPendDataLenToRead, io.packets, peer);
        NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr,
                  "%s: hdl %d buffer too small (%u<%u), peer=%s", func, pHdl->mHdl, bufferLen,
                  needed + static_cast<uint32_t>(*pRead) - n, peer);
        return NIETOO_SMALL;
      }
      io.partOfData();
    } else if (inHdr && n < c.mPendHdrLenToRead) {
      // The header still misses bytes; the cast is within range since fewer than 4 remain.
      c.mPendHdrLenToRead = static_cast<unsigned char>(c.mPendHdrLenToRead - n);
      io.partOfHdr(n);
    } else {
      // Left over is a count above what was pending, which the offered size should exclude, so it
      // ends the call.
      NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr,
                "%s: more data received as buffer length (%u>%u+%u)", func, n, static_cast<uint32_t>(*pRead), size);
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: more data received as buffer length (%u>%u+%u;hdl %d)\n", func,
                n, static_cast<uint32_t>(*pRead), size, pHdl->mHdl);
      return NIEINTERN;
    }
    if (complete)
      return io.complete();
    // A handle limited to one receive per call returns NIETIMEOUT after partial progress, keeping
    // the state for the next call.
    if (c.mSingleRead == 1)
      return io.timedOut();
    io.firstPass = true;
  }
}

// ping equal to 1 sends NI_PING, any other value NI_PONG. *pSent, when given, holds the payload
// bytes already sent by earlier calls that timed out, and only the rest is passed, matching the
// pending length NiIWrite demands. A handle with a buffered layer sends through it instead,
// without that bookkeeping.
NI_RC NiICheck(NITAB *pHdl, int timeout, unsigned char ping, int *pSent) {
  static const char func[] = "NiICheck";
  const char *msg = ping == 1 ? NI_PING : NI_PONG;
  // The resume point is clamped to 0 through NI_CHECK_MSG_LEN, so a negative or oversized *pSent
  // cannot move the pointer outside the message.
  int already = pSent != nullptr && *pSent > 0 ? std::min(*pSent, NI_CHECK_MSG_LEN) : 0;
  if (pHdl->con.mpXhdl != nullptr) {
    NI_RC brc = NiBufIWriteUserMsg(pHdl, pHdl->con.mpXhdl, msg + already, NI_CHECK_MSG_LEN - already, timeout);
    if (brc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: NiBufIWriteUserMsg failed (rc=%d)\n", func, brc);
      return brc;
    }
    NiIHdlTrc(pHdl, 2, "%s: hdl %d sent %s to partner\n", func, pHdl->mHdl, msg);
    return KUV_O_K;
  }
  int written = 0;
  NI_RC rc = NiIWrite(pHdl, msg + already, static_cast<uint32_t>(NI_CHECK_MSG_LEN - already), timeout, NI_MESG_IO,
                      &written);
  // Without pSent a timeout takes the failure path below and is traced as a failed write.
  if (rc == NIETIMEOUT && pSent != nullptr) {
    *pSent += written;
    NiIHdlTrc(pHdl, 2, "%s: send incomplete (%d)\n", func, *pSent);
    return NIETIMEOUT;
  }
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: NiIWrite failed (rc=%d)\n", func, rc);
    return rc;
  }
  NiIHdlTrc(pHdl, 2, "%s: hdl %d sent %s to partner\n", func, pHdl->mHdl, msg);
  return KUV_O_K;
}

// State 0 sends a ping and enters NI_CHECKINT. In NI_CHECKINT each call takes one answer counted
// in mCheck2Answers, or returns NIENO_ANSWER when there is none; at zero answers the state returns
// to 0, so the next call pings again. State 1 belongs to NiCheck. *pCount is the number of answers
// left.
NI_RC NiICheck2(NITAB *pHdl, int timeout, int *pCount) {
  static const char func[] = "NiICheck2";
  *pCount = 0;
  auto &c = pHdl->con;
  switch (c.mCheckState) {
  case 1:
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: mixed usage of hdl %d with NiCheck()", func, pHdl->mHdl);
  case 0: {
    // The state changes before the ping goes out, so a ping that fails leaves NI_CHECKINT with no
    // answers, and later calls return NIENO_ANSWER until NiICheck2Cancel.
    c.mCheckState = NI_CHECKINT;
    c.mCheck2Answers = 0;
    NI_RC rc = NiICheck(pHdl, timeout, 1, nullptr);
    if (rc != KUV_O_K)
      return rc;
    NiIHdlTrc(pHdl, 2, "%s: hdl %d sent NI_PING to partner\n", func, pHdl->mHdl);
    return KUV_O_K;
  }
  case NI_CHECKINT:
    if (c.mCheck2Answers == 0) {
      NiIHdlTrc(pHdl, 2, "%s: no answer since last NiCheck2 call\n", func);
      return NIENO_ANSWER;
    }
    --c.mCheck2Answers;
    NiIHdlTrc(pHdl, 2, "%s: number of pending messages: %u\n", func, c.mCheck2Answers);
    if (c.mCheck2Answers == 0)
      c.mCheckState = 0;
    *pCount = static_cast<int>(c.mCheck2Answers);
    return KUV_O_K;
  default:
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: hdl %d in illegal status %d", func, pHdl->mHdl, c.mCheckState);
  }
}

// Only NI_CHECKINT is reset, together with its answer count; the idle state succeeds unchanged,
// and the NiCheck state or any other value is refused and left as it is.
NI_RC NiICheck2Cancel(NITAB *pHdl) {
  static const char func[] = "NiICheck2Cancel";
  auto &c = pHdl->con;
  if (c.mCheckState == 0)
    return KUV_O_K;
  if (c.mCheckState == NI_CHECKINT) {
    NiIHdlTrc(pHdl, 2, "%s: reset hdl %d from status NI_CHECKINT\n", func, pHdl->mHdl);
    c.mCheckState = 0;
    c.mCheck2Answers = 0;
    return KUV_O_K;
  }
  if (c.mCheckState == 1)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: mixed usage of hdl %d with NiCheck()", func, pHdl->mHdl);
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr, "%s: hdl %d in illegal status %d",
                   func, pHdl->mHdl, c.mCheckState);
}

// Waits up to timeout for the socket to turn readable or writable; the start time lets
// NiIOverdueCheck compare the elapsed time with the timeout. A peek that fails is passed as
// success, while other errors go through NiISystemError with direction and timeout as extra text.
NI_RC NiIPeek(NITAB *pHdl, unsigned char mode, int timeout) {
  static const char func[] = "NiIPeek";
  const char dir = mode == SI_PEEK_WR ? 'w' : 'r';
  const time_t start = time(nullptr);
  SI_RC rc = SiPeek(&pHdl->con.mSocket, mode, timeout);
  NiIOverdueCheck(start, timeout);
  switch (rc) {
  case SI_OK:
    NiIHdlTrc(pHdl, 3, "%s: peek successful for hdl %d (%c)\n", func, pHdl->mHdl, dir);
    return KUV_O_K;
  case SI_EINVAL:
  case SI_EINVAL_SOCK:
  case SI_EINTERN:
    // The read or write that follows reports the socket's own error.
    NiIHdlTrc(pHdl, 3, "%s: peek for hdl %d failed (%c; rc=%d)\n", func, pHdl->mHdl, dir, rc);
    return KUV_O_K;
  case SI_ETIMEOUT:
    NiIHdlTrc(pHdl, 3, "%s: peek for hdl %d timed out (%c; %dms)\n", func, pHdl->mHdl, dir, timeout);
    return NIETIMEOUT;
  default: {
    char extra[32];
    snprintf(extra, sizeof extra, "%c; %d", dir, timeout);
    return NiISystemError(rc, SI_FN_PEEK, pHdl, &pHdl->con.mSocket, pHdl->con.mSocket.lastError, extra, nullptr,
                          nullptr, func, kModule, __LINE__, 1);
  }
  }
}

// Selects on the given masks over all descriptors up to g_maxSocketNo, retrying an interrupted
// select with the full timeout again. NIETIMEOUT means nothing was ready; *pReady is written only
// after a select that succeeded.
NI_RC NiISelect(SI_FD_MASK *readMask, SI_FD_MASK *writeMask, int timeout, uint32_t *pReady, unsigned char trace) {
  static const char func[] = "NiISelect";
  // Traces the timeout and the set bits of each mask at the given level, only when the trace level
  // reaches it.
  auto dump = [&](int level) {
    if (ct_level < level)
      return;
    if (timeout < 0)
      NiITrc(level, &tf, "%s: timeout NI_BLOCK\n", func);
    else
      NiITrc(level, &tf, "%s: timeout %dms\n", func, timeout);
    NiITrc(level, &tf, "%s: maximum fd=%d\n", func, __atomic_load_n(&g_maxSocketNo, __ATOMIC_RELAXED));
    const struct {
      SI_FD_MASK *mask;
      const char *name;
    } masks[2] = {{readMask, "read"}, {writeMask, "write"}};
    for (const auto &m : masks) {
      if (m.mask == nullptr) {
        NiITrc(level, &tf, "%s: %s-mask is NULL\n", func, m.name);
        continue;
      }
      DpLock();
      DpTrc(tf, "%s: fds in %s-mask: ", func, m.name);
      // The dump stops at the highest socket number and at the last bit the mask can hold, 64 per
      // word.
      for (int fd = 0; fd <= __atomic_load_n(&g_maxSocketNo, __ATOMIC_RELAXED) && fd < SI_FD_MASK_WORDS * 64; ++fd)
        if ((m.mask->bits[fd / 64] >> (fd % 64)) & 1)
          DpTrcNoTiNoThr(tf, "%d ", fd);
      DpTrcNoTiNoThr(tf, "\n");
      DpUnlock();
    }
  };
  if (trace)
    dump(3);
  uint32_t ready = 0;
  int sysErrno = 0;
  SI_RC rc;
  do {
    const time_t start = time(nullptr);
    // g_maxSocketNo is read again for each attempt, so a socket opened meanwhile is covered;
    // select wants the highest descriptor plus one.
    rc = SiSelect(__atomic_load_n(&g_maxSocketNo, __ATOMIC_RELAXED) + 1, readMask, writeMask, nullptr, timeout, &ready, &sysErrno);
    NiIOverdueCheck(start, timeout);
  } while (rc == SI_EINTR);
  if (rc != SI_OK) {
    // A bad descriptor dumps the masks at level 1, even when the caller asked for no trace.
    if (rc == SI_EINVAL_SOCK)
      dump(1);
    NiISystemError(rc, SI_FN_SELECT, nullptr, nullptr, sysErrno, nullptr, nullptr, nullptr, func, kModule, __LINE__,
                   1);
    return NIEINTERN;
  }
  if (pReady != nullptr)
    *pReady = ready;
  if (ready == 0) {
    if (trace && timeout != 0)
      NiITrc(3, &tf, "%s: TIMEOUT occured (%dms)\n", func, timeout);
    return NIETIMEOUT;
  }
  return KUV_O_K;
}

NI_RC NiIPoll(SI_POLL_FD *entries, uint32_t count, int timeout, uint32_t *pReady) {
  static const char func[] = "NiIPoll";
  if (ct_level >= 3) {
    if (timeout < 0)
      NiITrc(3, &tf, "%s: timeout NI_BLOCK\n", func);
    else
      NiITrc(3, &tf, "%s: timeout %dms\n", func, timeout);
    DumpPFDS(entries, static_cast<int>(count), "IN");
  }
  uint32_t ready = 0;
  int sysErrno = 0;
  // poll_retried does the retrying; a failure is traced through NiISystemError but always returned
  // as NIEINTERN.
  SI_RC rc = poll_retried(entries, count, timeout, &ready, &sysErrno, &tf, func);
  if (rc != SI_OK) {
    NiISystemError(rc, SI_FN_POLL, nullptr, nullptr, sysErrno, nullptr, nullptr, nullptr, func, kModule, __LINE__, 1);
    return NIEINTERN;
  }
  if (pReady != nullptr)
    *pReady = ready;
  if (ready == 0) {
    if (timeout != 0)
      NiITrc(3, &tf, "%s: TIMEOUT occured (%d ms)\n", func, timeout);
    return NIETIMEOUT;
  }
  if (ct_level >= 3)
    DumpPFDS(entries, static_cast<int>(count), "OUT");
  return KUV_O_K;
}

// Maps the NI direction to the socket one and retries on interruption. SI_EINVAL means the socket
// is no longer connected; that is traced and treated as success.
NI_RC NiIShutdownHandle(NITAB *pHdl, int howTo) {
  static const char func[] = "NiIShutdownHandle";
  if (pHdl->mType == NI_CONN_WAIT)
    NiIHdlTrc(pHdl, 2, "%s: called while waiting for connection for hdl %d\n", func, pHdl->mHdl);
  if (howTo != NI_SHUT_RD && howTo != NI_SHUT_WR && howTo != NI_SHUT_RDWR) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: invalid howTo %d", func, howTo);
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: invalid howTo %d for hdl %d\n", func, howTo, pHdl->mHdl);
    return NIEINVAL;
  }
  const int how = howTo == NI_SHUT_RD ? SI_SHUT_RD : howTo == NI_SHUT_WR ? SI_SHUT_WR : SI_SHUT_RDWR;
  SI_SOCK *sock = &pHdl->con.mSocket;
  SI_RC rc;
  do {
    rc = SiShutdown(sock, how);
  } while (rc == SI_EINTR);
  if (rc == SI_EINVAL) {
    NiIHdlTrc(pHdl, 2, "%s: hdl %d not connected anymore (socket %d; howTo=%d; sirc=%d; errno=%d)\n", func, pHdl->mHdl,
              sock->socketNo, howTo, rc, sock->lastError);
  } else if (rc != SI_OK) {
    return NiISystemError(rc, SI_FN_SHUTDOWN, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, func, kModule,
                          __LINE__, 1);
  }
  NiIHdlTrc(pHdl, 2, "%s: shutdown %c%c of hdl %d\n", func, howTo == NI_SHUT_WR ? '-' : 'r',
            howTo == NI_SHUT_RD ? '-' : 'w', pHdl->mHdl);
  return KUV_O_K;
}

// With onlyIfChanged 1 an unchanged mode is not set again. RI handles are refused; a listener
// changes both its sockets, skipping invalid ones. The first failure ends the call, possibly after
// one socket changed, and mBlockMode is set only when every socket succeeded.
NI_RC NiIBlockMode(NITAB *pHdl, unsigned char blocking, unsigned char onlyIfChanged) {
  static const char func[] = "NiIBlockMode";
  const char *text = blocking ? "TRUE" : "FALSE";
  if (onlyIfChanged == 1 && pHdl->mBlockMode == blocking) {
    NiIHdlTrc(pHdl, 3, "%s: leave blockmode for hdl %d %s\n", func, pHdl->mHdl, text);
    return KUV_O_K;
  }
  if (hdl_kind(pHdl) == 2)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, NiIHdlTf(pHdl), nullptr, "%s: not supported for RI hdl %d",
                     func, pHdl->mHdl);
  SI_SOCK *socks[2] = {};
  if (hdl_kind(pHdl) == 1) {
    socks[0] = &pHdl->lis.mIPSocket;
    socks[1] = &pHdl->lis.mUDSocket;
  } else {
    socks[0] = &pHdl->con.mSocket;
  }
  for (SI_SOCK *s : socks) {
    if (s == nullptr || s->socketNo == NI_INVALID_SOCK)
      continue;
    SI_RC rc;
    do {
      rc = SiSetBlockMode(s, blocking);
    } while (rc == SI_EINTR);
    if (rc != SI_OK)
      return NiISystemError(rc, SI_FN_SETBLOCKMODE, pHdl, s, s->lastError, nullptr, nullptr, nullptr, func, kModule,
                            __LINE__, 1);
  }
  pHdl->mBlockMode = blocking;
  NiIHdlTrc(pHdl, 3, "%s: set blockmode for hdl %d %s\n", func, pHdl->mHdl, text);
  return KUV_O_K;
}

// Unless raw is 1, a handle with a buffered layer asks that layer, and a negative answer becomes
// 0. Otherwise it returns the framed data still pending in the chosen direction, which after a
// header-only read is the message length.
uint32_t NiIPending(NITAB *pHdl, int mode, unsigned char raw) {
  if (raw != 1 && pHdl->con.mpXhdl != nullptr && pHdl->con.mpXhdlOps != nullptr) {
    int len = 0;
    pHdl->con.mpXhdlOps->check(pHdl, pHdl->con.mpXhdl, 0, &len, mode);
    return len > 0 ? static_cast<uint32_t>(len) : 0;
  }
  return mode == NI_READ ? pHdl->con.mPendDataLenToRead : pHdl->con.mPendDataLenToWrite;
}

// Peeks one byte without removing it, in non-blocking mode for the probe, restoring blocking mode
// afterwards. Data pending gives KUV_O_K, nothing pending NIETIMEOUT, an orderly close or broken
// connection NIECONN_BROKEN, any other error NIEINVAL; a failing mode switch clears its error and
// returns NIEINVAL.
NI_RC NiIHdlGetStatus(NITAB *pHdl) {
  static const char func[] = "NiIHdlGetStatus";
  const unsigned char wasBlocking = pHdl->mBlockMode;
  if (wasBlocking == 1 && NiIBlockMode(pHdl, 0, 1) != KUV_O_K) {
    ErrClear();
    return NIEINVAL;
  }
  SI_SOCK *sock = &pHdl->con.mSocket;
  unsigned char byte = 0;
  uint32_t n = 0;
  SI_RC rc;
  do {
    rc = SiRecv(sock, &byte, 1, SI_MSG_PEEK, &n);
  } while (rc == SI_EINTR);
  // Saved before the mode is restored, since a failing SiSetBlockMode leaves its own lastError on
  // the socket.
  const int lastError = sock->lastError;
  if (wasBlocking == 1 && NiIBlockMode(pHdl, 1, 1) != KUV_O_K) {
    ErrClear();
    return NIEINVAL;
  }
  char errText[128];
  if (rc == SI_OK && n > 0) {
    int pending = 0;
    SiGetPendDataLen(sock, &pending);
    NiIHdlTrc(pHdl, 3, "%s: hdl %d/sock %d ok, data pending (len=%d)\n", func, pHdl->mHdl, sock->socketNo, pending);
    return KUV_O_K;
  }
  if (rc == SI_ETIMEOUT) {
    NiIHdlTrc(pHdl, 3, "%s: hdl %d/sock %d ok, no data pending\n", func, pHdl->mHdl, sock->socketNo);
    return NIETIMEOUT;
  }
  if (rc == SI_OK) {
    // The doubled percent leaves a %s in the formatted text for NiITracePeerAddr to fill with the
    // peer address.
    NiITracePeerAddr(pHdl, 0, 0, 0, 3, "%s: hdl %d/sock %d connection has been closed by remote peer %%s\n", func,
                     pHdl->mHdl, sock->socketNo);
    return NIECONN_BROKEN;
  }
  SiGetErrorText(lastError, errText, sizeof errText);
  if (rc == SI_ECONN_BROKEN) {
    NiITracePeerAddr(pHdl, 0, 0, 0, 3, "%s: hdl %d/sock %d connection %%s has been closed (%d: %s)\n", func,
                     pHdl->mHdl, sock->socketNo, lastError, errText);
    return NIECONN_BROKEN;
  }
  NiITracePeerAddr(pHdl, 0, 0, 0, 3, "%s: hdl %d/sock %d connection %%s has pending error (%d: %s)\n", func,
                   pHdl->mHdl, sock->socketNo, lastError, errText);
  return NIEINVAL;
}

namespace {

// A listening handle has no packet length of its own.
NI_RC no_listener(NITAB *h, const char *func) {
  // Both kinds of listener are refused at warning level, since only a connection has a packet
  // length limit.
  if (h->mType == NI_LISTEN)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, NiIHdlTf(h), nullptr,
                     "%s: parameter invalid (pHdl->mType == NI_LISTEN)", func);
  if (h->mType == NI_RI_LISTEN)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, NiIHdlTf(h), nullptr,
                     "%s: parameter invalid (pHdl->mType == NI_RI_LISTEN)", func);
  return KUV_O_K;
}

} // namespace

// A limit of 0 means none, as NiIRead checks only a nonzero limit; it applies to the next header
// received, not to a length already pending.
NI_RC NiIHdlSetMaxValidPacketLen(NITAB *pHdl, uint32_t limit) {
  static const char func[] = "NiIHdlSetMaxValidPacketLen";
  NI_RC rc = no_listener(pHdl, func);
  if (rc != KUV_O_K)
    return rc;
  NiIHdlTrc(pHdl, 2, "%s: new len %u for hdl %d\n", func, limit, pHdl->mHdl);
  pHdl->con.mMaxValidPacketLen = limit;
  return KUV_O_K;
}

// The result is cleared first, so a listener yields 0 along with its error.
NI_RC NiIHdlGetMaxValidPacketLen(NITAB *pHdl, uint32_t *pLimit) {
  *pLimit = 0;
  NI_RC rc = no_listener(pHdl, "NiIHdlGetMaxValidPacketLen");
  if (rc != KUV_O_K)
    return rc;
  *pLimit = pHdl->con.mMaxValidPacketLen;
  return KUV_O_K;
}
