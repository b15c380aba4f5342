// SSL on NI handles: the one-time start of the adapter, the client and
// server starts, the SSL state and the TLS layer that a start installs in
// the handle, the pending-I/O pushes and the buffered handles' state check.
// The adapter is reached only through the table it installs.
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "base/dptrc/dptrc.h"
#include "base/ni/nibuf.h"
#include "base/ni/nitls.h"
#include "base/ni/nixxi.h"
#include "krn/kuv/err.h"

namespace {

// Part of the handle module: its codes carry the module's name.
const char kModule[] = "base/ni/nixxi";
// The state check came from the buffered handles and keeps their name.
const char kBufModule[] = "base/ni/nibuf";

// Set only when the adapter's init succeeds, so a failed init is tried again by the next start.
bool ssl_initialized = false; // under ssl_section; never reset

// The adapter's calls; the adapter installs them when it is linked.
const NI_TLS_HOOKS *hooks = nullptr;

// The address of the handle's session slot, through which the adapter fills in a new session or
// clears one it has ended.
KSSL_SESSION **session_of(NITAB *h) { return reinterpret_cast<KSSL_SESSION **>(&h->con.mSSLHandle); }
KSSL_SESSION *session(const NITAB *h) { return static_cast<KSSL_SESSION *>(h->con.mSSLHandle); }

NI_RC null_hdl(const char *func) {
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (pHdl == NULL)",
                   func);
}

// Ends a session that no handle state stands for (a start that failed
// half-way); its reference is cleared whatever the adapter answers.
void end_session(NITAB *h, const char *func) {
  if (h->con.mSSLHandle == nullptr)
    return;
  // A closed connection is the normal end and is not traced as a failure.
  int rc = hooks->sessionDone(session_of(h));
  if (rc != 0 && rc != NI_TLS_CONN_CLOSED)
    NiIHdlTrc(h, 2, "%s: hdl %d KuvSSLSessionDone failed rc = %x\n", func, h->mHdl, static_cast<unsigned>(rc));
  h->con.mSSLHandle = nullptr;
}

// A failed adapter step of a start: its line, the session's error, the code.
NI_RC start_step_failed(NITAB *h, const char *func, const char *step, int rc) {
  // Traces the step, copies the session's last error into the error information and maps the
  // adapter code to an NI code.
  NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: %s failed (%d, %s)\n", func, step, rc, hooks->errorName(rc));
  NiISetSslErrorInErrInfo(h, __LINE__);
  return NiISSLtoNiErr(rc);
}

// The failure end of both starts: no SSL, no session, state 0 for the caller.
NI_RC start_failed(NITAB *h, const char *func, NI_RC rc, int *pSslState) {
  // Stop does nothing unless SSL is active; end_session then releases a session that the handle
  // state does not yet stand for. Both return early when there is nothing to end.
  NiIHdlTrc(h, 2, "<<< %s: hdl %d (rc = %d, %s)\n", func, h->mHdl, rc, NiErrStr(rc));
  NiISSLStopOnConn(h);
  end_session(h, func);
  if (pSslState != nullptr)
    *pSslState = 0;
  return rc;
}

// The checks of both starts; a handle that runs SSL keeps its session.
NI_RC start_checks(NITAB *h, NI_STAT type, const char *func) {
  // A handle already running SSL is refused before anything touches its session. A passing handle
  // has its earlier failure mark cleared.
  if (h == nullptr)
    return null_hdl(func);
  if (h->mType != type)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, NiIHdlTf(h), nullptr, "%s: parameter invalid (%s)", func,
                     type == NI_CONNECTED ? "pHdl->mType != NI_CONNECTED" : "pHdl->mType != NI_ACCEPTED");
  if ((h->mSSLState & NI_SSL_ACTIVE) != 0)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, NiIHdlTf(h), nullptr,
                     "%s: parameter invalid (pHdl->mSSLState & NI_SSL_ACTIVE)", func);
  h->mSSLFailed = 0;
  return KUV_O_K;
}

// The handshake's first step, shared by both starts once the session is set up.
NI_RC start_first_step(NITAB *h, const char *func, int timeout, int *pSslState) {
  uint32_t io = 0;
  // The caller gets NIETIMEOUT while the handshake still waits (would-block or the handshake bit
  // in io) and drives it on later; KUV_O_K means the handshake finished in this call.
  int rc = hooks->sessionStartNB(session(h), 0, timeout, &io);
  if (rc != 0 && rc != NI_TLS_EWOULDBLOCK) {
    // The handshake has begun on the wire.
    rc = start_failed(h, func, start_step_failed(h, func, "KuvSSLSessionStartNB", rc), pSslState);
    // The failure mark is set after start_failed, so it survives that teardown.
    h->mSSLFailed = 1;
    return rc;
  }
  NiISSLSetState(h, io, rc, 0, func, __LINE__);
  NiIHdlTrc(h, 2, "<<< %s: hdl %d(SSLState %x) io_status: %s | %s (rc=%d)\n", func, h->mHdl, h->mSSLState,
            (io & NI_TLS_IO_NEED_READ) != 0 ? "NI_TLS_IO_NEED_READ" : "-",
            (io & NI_TLS_IO_NEED_WRITE) != 0 ? "NI_TLS_IO_NEED_WRITE" : "-", rc);
  if (pSslState != nullptr)
    *pSslState = h->mSSLState;
  return rc == NI_TLS_EWOULDBLOCK || (io & NI_TLS_IO_HANDSHAKE) != 0 ? NIETIMEOUT : KUV_O_K;
}

// The end of a pending-I/O step. A server certificate that does not fit the
// target ends SSL at once, whatever the adapter was told to accept.
NI_RC pending_result(NITAB *h, const char *func, const char *callerName, unsigned callerLine, uint32_t io, int rc) {
  // On a mismatch the state goes to 0 (stop), which ends the session and removes the TLS layer.
  if (rc == NI_TLS_SERVER_CERT_MISMATCH) {
    NiISetSslErrorInErrInfo(h, __LINE__);
    NiISSLSetState(h, io, rc, 1, callerName, callerLine);
    h->mSSLFailed = 1;
    return NiISSLtoNiErr(rc);
  }
  NiISSLSetState(h, io, rc, 0, callerName, callerLine);
  // A step that succeeded or would block counts as done only once the state says connected; before
  // that the handshake is still under way.
  if (rc == 0 || rc == NI_TLS_EWOULDBLOCK)
    return (h->mSSLState & NI_SSL_CONNECTED) != 0 ? KUV_O_K : NIETIMEOUT;
  NiISetSslErrorInErrInfo(h, __LINE__);
  return NiISSLtoNiErr(rc);
}

// Indexed by the negated adapter code, 0 to -49. Example: adapter code -10 selects entry 10,
// NIESSL_CONN_CLOSED. NiISSLtoNiErr maps any code outside the table to NIESSL_ERROR.
constexpr NI_RC kSslCodes[50] = {
    // index: -adapter code
    KUV_O_K,                     NIESSL_ERROR,           NIESSL_ERROR,           NIESSL_ERROR,
    NIESSL_ERROR,                NIESSL_ERROR,           NIESSL_ERROR,           NIESSL_ERROR,
    NIESSL_ERROR,                NIESSL_ERROR,           NIESSL_CONN_CLOSED,     NIESSL_ERROR,
    NIESSL_ERROR,                NIESSL_ERROR,           NIESSL_BAD_KSSL_HDL,    NIESSL_BAD_AUTH_TYPE,
    NIESSL_ERROR,                NIESSL_ERROR,           NIESSL_ERROR,           NIESSL_PEER_INFO_FAILED,
    NIESSL_NO_CLIENT_CERT,       NIESSL_NO_SERVER_CERT,  NIESSL_ERROR,           NIESSL_ERROR,
    NIESSL_ERROR,                NIESSL_NO_SSL3_REQUEST, NIESSL_ERROR,           NIESSL_ERROR,
    NIESSL_ERROR,                NIESSL_ERROR,           NIESSL_SERVER_CERT_MISMATCH, NIESSL_ERROR,
    NIESSL_ERROR,                NIESSL_ERROR,           NIESSL_ERROR,           NIESSL_ERROR,
    NIESSL_ERROR,                NIESSL_ERROR,           NIESSL_ERROR,           NIESSL_ERROR,
    NIESSL_PSE_ERROR,            NIESSL_ERROR,           NIESSL_CRED_NOT_FOUND,  NIESSL_ERROR,
    NIESSL_ERROR,                NIESSL_ERROR,           NIESSL_ERROR,           NIESSL_BAD_TARGET_NAME,
    NIESSL_BAD_MATCH_TYPE,       NIESSL_BAD_MATCH_VALUE,
};


// ---- the layer -----------------------------------------------------------------------------

// One send or receive through the handle's session.
SI_RC tls_io(NITAB *h, bool send, void *buf, uint32_t len, int timeout, uint32_t *pMoved, NI_RC *pFatal,
             const char *func) {
  uint32_t io = 0;
  unsigned char more = 0;
  *pMoved = 0;
  *pFatal = KUV_O_K;
  const int rc = send ? hooks->writeNB(session(h), buf, len, 0, timeout, &io, pMoved)
                      : hooks->readNB(session(h), buf, len, 0, timeout, &more, &io, pMoved);
  if (rc == 0 || rc == NI_TLS_EWOULDBLOCK) {
    NiISSLSetState(h, io, rc, 0, func, __LINE__);
    // A zero-length request counts as done. A success that moved nothing and needs neither
    // direction is reported as SI_EINTR; anything else waits as SI_ETIMEOUT.
    if (rc == 0 && (*pMoved > 0 || len == 0))
      return SI_OK;
    if (rc == 0 && (io & (NI_TLS_IO_NEED_READ | NI_TLS_IO_NEED_WRITE)) == 0)
      return SI_EINTR;
    return SI_ETIMEOUT;
  }
  NiISetSslErrorInErrInfo(h, __LINE__);
  // Any other failure ends SSL on the handle (stop 1), which also ends the session.
  NiISSLSetState(h, io, rc, 1, func, __LINE__);
  h->mSSLFailed = 1;
  // A close seen while receiving is reported as SI_OK with whatever the adapter moved. A close
  // seen while sending is a broken connection.
  if (rc == NI_TLS_CONN_CLOSED)
    return send ? SI_ECONN_BROKEN : SI_OK;
  *pFatal = NiISSLtoNiErr(rc);
  return SI_EINVAL;
}

SI_RC tls_send(NITAB *h, const unsigned char *hdr, uint32_t hdrLen, const unsigned char *data, uint32_t *pDataLen,
               int timeout, uint32_t *pMoved, NI_RC *pFatal, const char *func) {
  if (hdrLen == 0)
    return tls_io(h, true, const_cast<unsigned char *>(data), *pDataLen, timeout, pMoved, pFatal, func);
  // The header goes out with the first payload bytes in one record.
  unsigned char staging[16000];
  // The payload is cut to what fits after the header and *pDataLen tells the caller how much was
  // taken. Example: hdrLen 8 and 20000 payload bytes give 15992. *pMoved then counts the header
  // bytes too.
  memcpy(staging, hdr, hdrLen);
  *pDataLen = std::min<uint32_t>(*pDataLen, sizeof staging - hdrLen);
  memcpy(staging + hdrLen, data, *pDataLen);
  return tls_io(h, true, staging, hdrLen + *pDataLen, timeout, pMoved, pFatal, func);
}

SI_RC tls_recv(NITAB *h, void *buf, uint32_t len, int timeout, uint32_t *pMoved, NI_RC *pFatal, const char *func) {
  return tls_io(h, false, buf, len, timeout, pMoved, pFatal, func);
}

// What the session waits for.
unsigned char tls_peek_mode(const NITAB *h, unsigned char plain) {
  // A pending write takes precedence over a pending read; with neither, the caller's plain mode is
  // kept.
  if ((h->mSSLState & NI_SSL_WRITE) != 0)
    return SI_PEEK_WR;
  if ((h->mSSLState & NI_SSL_READ) != 0)
    return SI_PEEK_RD;
  return plain;
}

// A handshake under way is driven on; data are read only once it is done.
NI_RC tls_read_ready(NITAB *h, const char *func) {
  NI_RC rc = NiISSLCheckState(h, func, __LINE__);
  if ((h->mSSLState & NI_SSL_CONNECTED) == 0) {
    NiIHdlTrc(h, 2, "%s: in handshake SSLState %x  return rc %d\n", func, h->mSSLState, rc);
    // Not connected after the check means no data can be read yet. A check that returned KUV_O_K
    // without a connection is still reported as NIESSL_ERROR.
    return rc != KUV_O_K ? rc : NIESSL_ERROR;
  }
  return rc;
}

NI_RC tls_push(NITAB *h, int write, int timeout, const char *callerName, unsigned callerLine) {
  return write != 0 ? NiISSLWritePending(h, timeout, callerName, callerLine)
                    : NiISSLReadPending(h, timeout, callerName, callerLine);
}

// Installed in the handle by NiISSLSetState whenever the SSL state is nonzero and removed when it
// falls to 0.
const NI_IO_LAYER tls_layer = {tls_send, tls_recv, tls_peek_mode, tls_read_ready, tls_push, NiISSLCheckState};

} // namespace

// Until the adapter installs its table, hooks is null and NiISSLInit fails with "no SSL adapter".
void NiISetTlsHooks(const NI_TLS_HOOKS *tlsHooks) { hooks = tlsHooks; }

NI_RC NiISSLtoNiErr(int sslRc) { return sslRc <= 0 && sslRc >= -49 ? kSslCodes[-sslRc] : NIESSL_ERROR; }

const char *NiISSLStatStr(NITAB *pHdl) {
  if (pHdl == nullptr) {
    null_hdl("NiSSLIStatStr");
    return "NIEINVAL";
  }
  const unsigned s = pHdl->mSSLState;
  if (s == 0)
    return "SSL: INACTIVE";
  if ((s & NI_SSL_ACTIVE) == 0)
    return "NIEINVAL";
  static const char *const hs[] = {"SSL: ACTIVE + HS + NO ACT", "SSL: ACTIVE + HS + READ", "SSL: ACTIVE + HS + WRITE",
                                   "SSL: ACTIVE + HS + READ/WRITE"};
  static const char *const conn[] = {"SSL: CONNECTED", "SSL: CONNECTED + READ", "SSL: CONNECTED + WRITE",
                                     "SSL: CONNECTED + READ/WRITE"};
  // Read is bit 1 and write is bit 2. Example: connected with a pending write gives dir 2 and
  // "SSL: CONNECTED + WRITE".
  const unsigned dir = ((s & NI_SSL_READ) != 0 ? 1 : 0) | ((s & NI_SSL_WRITE) != 0 ? 2 : 0);
  return (s & NI_SSL_CONNECTED) != 0 ? conn[dir] : hs[dir];
}

NI_RC NiISSLInit(void) {
  static const char func[] = "NiISSLInit";
  NI_RC result = KUV_O_K;
  ThrMtxLock(&ssl_section);
  // Only the first successful call runs the adapter's init; later calls return KUV_O_K at once.
  if (!ssl_initialized && hooks == nullptr) {
    result = NiIErrSet(NIESSL_ERROR, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: no SSL adapter", func);
  } else if (!ssl_initialized) {
    int rc = hooks->init(1, nullptr, nullptr);
    if (rc == 0) {
      ssl_initialized = true;
    } else {
      result = NiISSLtoNiErr(rc);
      NiIErrSet(result, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: KuvSSLInit failed (%d, %s)", func, rc,
                hooks->errorName(rc));
    }
  }
  ThrMtxUnlock(&ssl_section);
  return result;
}

NI_RC NiISSLSetState(NITAB *pHdl, uint32_t ioState, int sslRc, unsigned char stop, const char *callerName,
                     unsigned callerLine) {
  static const char func[] = "NiISSLSetState";
  if (pHdl == nullptr)
    return null_hdl(func);
  const unsigned char old = pHdl->mSSLState;
  unsigned char now;
  // Stop gives 0. A handshake or renegotiation gives active without connected, plus the directions
  // the adapter needs. Otherwise the state is connected once rc is 0 or it already was, and only
  // the write need is kept. Example: old active+connected with io needing only read gives
  // active+connected, unchanged.
  if (stop == 1) {
    now = 0;
  } else if ((ioState & (NI_TLS_IO_HANDSHAKE | NI_TLS_IO_RENEGOTIATION)) != 0) {
    now = NI_SSL_ACTIVE | ((ioState & NI_TLS_IO_NEED_READ) != 0 ? NI_SSL_READ : 0) |
          ((ioState & NI_TLS_IO_NEED_WRITE) != 0 ? NI_SSL_WRITE : 0);
  } else {
    now = NI_SSL_ACTIVE | (sslRc == 0 || (old & NI_SSL_CONNECTED) != 0 ? NI_SSL_CONNECTED : 0) |
          ((ioState & NI_TLS_IO_NEED_WRITE) != 0 ? NI_SSL_WRITE : 0);
  }
  // An unchanged state touches neither the session nor the layer.
  if (now == old)
    return KUV_O_K;
  if ((now & NI_SSL_CONNECTED) != 0 && (old & NI_SSL_CONNECTED) == 0)
    NiIHdlTrc(pHdl, 2, "%s: SSL handshake finished now (SSLState %x)\n", func, now);
  if (now == NI_SSL_ACTIVE)
    NiIHdlTrc(pHdl, 1, "%s: not connected but without read/write pending from %u\n", func, callerLine);
  // Leaving SSL ends the session unless the handle asked to skip that; the reference is cleared in
  // both cases.
  if ((old & NI_SSL_ACTIVE) != 0 && (now & NI_SSL_ACTIVE) == 0) {
    if (pHdl->con.mSSLHandle != nullptr && pHdl->mSslNoSessionDoneOnCloseHandle == 0) {
      int rc = hooks->sessionDone(session_of(pHdl));
      if (rc != 0 && rc != NI_TLS_CONN_CLOSED) {
        NiIHdlTrc(pHdl, 2, "%s: hdl %d KuvSSLSessionDone failed rc = %x\n", func, pHdl->mHdl,
                  static_cast<unsigned>(rc));
        NiISetSslErrorInErrInfo(pHdl, __LINE__);
      }
    }
    pHdl->con.mSSLHandle = nullptr;
  }
  pHdl->mSSLState = now;
  pHdl->con.mpLayer = now != 0 ? &tls_layer : nullptr;
  NiIHdlTrc(pHdl, 2, "%s: hdl %d new SSLState %s (%x -> %x) [%s %u]\n", func, pHdl->mHdl, NiISSLStatStr(pHdl), old,
            now, callerName != nullptr ? callerName : "", callerLine);
  return KUV_O_K;
}

namespace {

// The session of both starts up to the handshake's first step; a client
// names its target between the socket and the credential.
NI_RC start_session(NITAB *pHdl, const char *func, int role, int authType, const char *targetHostName,
                    const char *matchParam, void *credHdl, int timeout, int *pSslState) {
  // Cleared first, so a failure before sessionInit ends no stale session. With no adapter,
  // NiISSLInit fails and the teardown calls no hook, because start_checks refused active handles.
  pHdl->con.mSSLHandle = nullptr;
  NI_RC rc = NiISSLInit();
  if (rc != KUV_O_K)
    return start_failed(pHdl, func, rc, pSslState);
  // Each later step fails through start_failed, which ends the half-made session.
  int src = hooks->sessionInit(session_of(pHdl), role, authType);
  if (src != 0)
    return start_failed(pHdl, func, start_step_failed(pHdl, func, "KuvSSLSessionInit", src), pSslState);
  KSSL_SESSION *s = session(pHdl);
  if ((src = hooks->setSiSock(s, &pHdl->con.mSocket)) != 0)
    return start_failed(pHdl, func, start_step_failed(pHdl, func, "KuvSSLSetSiSock", src), pSslState);
  if (role == NI_TLS_ROLE_CLIENT) {
    if ((src = hooks->setTargetHostname(s, targetHostName)) != 0)
      return start_failed(pHdl, func, start_step_failed(pHdl, func, "KuvSSLSetTargetHostname", src), pSslState);
    // Without a match parameter the adapter matches the certificate against
    // the target; only a caller that says "NONE" switches that off.
    if (matchParam != nullptr) {
      // "NONE" is only warned about here; it still goes to the adapter like any other match
      // parameter.
      if (strcasecmp(matchParam, "NONE") == 0)
        DpTrcWarnAt(*NiIHdlTf(pHdl), kModule, __LINE__,
                    "%s: hdl %d: server certificate not matched against target %s (match parameter %s)\n", func,
                    pHdl->mHdl, targetHostName != nullptr ? targetHostName : "(null)", matchParam);
      if ((src = hooks->targetMatchParam(s, matchParam)) != 0)
        return start_failed(pHdl, func, start_step_failed(pHdl, func, "KuvSSLTargetMatchParam", src), pSslState);
    }
  }
  // A null credential leaves the adapter's choice of credential in place.
  if (credHdl != nullptr) {
    NiIHdlTrc(pHdl, 2, "%s: set KuvSSLSetSessionCredHdl\n", func);
    if ((src = hooks->setSessionCredHdl(s, static_cast<KSSL_CRED *>(credHdl))) != 0)
      return start_failed(pHdl, func, start_step_failed(pHdl, func, "KuvSSLSetSessionCredHdl", src), pSslState);
  }
  return start_first_step(pHdl, func, timeout, pSslState);
}

} // namespace

NI_RC NiISSLStartOnClientConn(NITAB *pHdl, const char *targetHostName, const char *matchParam, int authType,
                              void *credHdl, int timeout, int *pSslState) {
  static const char func[] = "NiISSLStartOnClientConn";
  // A client start needs a connected handle; the adapter gets the handle's trace file before the
  // session is made.
  NI_RC rc = start_checks(pHdl, NI_CONNECTED, func);
  if (rc != KUV_O_K)
    return rc;
  if (hooks != nullptr)
    hooks->setTraceFile(*NiIHdlTf(pHdl));
  NiIHdlTrc(pHdl, 2, ">>> %s: hdl %d (SSLState %x)\n", func, pHdl->mHdl, pHdl->mSSLState);
  return start_session(pHdl, func, NI_TLS_ROLE_CLIENT, authType, targetHostName, matchParam, credHdl, timeout,
                       pSslState);
}

NI_RC NiISSLStartOnServerConn(NITAB *pHdl, int authType, int timeout, void *credHdl, int *pSslState) {
  static const char func[] = "NiISSLStartOnServerConn";
  // A server start needs an accepted handle and names no target.
  NI_RC rc = start_checks(pHdl, NI_ACCEPTED, func);
  if (rc != KUV_O_K)
    return rc;
  if (hooks != nullptr)
    hooks->setTraceFile(*NiIHdlTf(pHdl));
  NiIHdlTrc(pHdl, 2, ">>> %s: hdl %d\n", func, pHdl->mHdl);
  return start_session(pHdl, func, NI_TLS_ROLE_SERVER, authType, nullptr, nullptr, credHdl, timeout, pSslState);
}

NI_RC NiISSLWritePending(NITAB *pHdl, int timeout, const char *callerName, unsigned callerLine) {
  static const char func[] = "NiISSLWritePending";
  if (pHdl == nullptr)
    return null_hdl(func);
  const unsigned char before = pHdl->mSSLState;
  uint32_t io = 0, written = 0;
  // A write of zero bytes with no buffer only drives pending output or handshake steps.
  int rc = hooks->writeNB(session(pHdl), nullptr, 0, 0, timeout, &io, &written);
  NiIHdlTrc(pHdl, 2, "%s: hdl %d [%s %u] ssl %x (to %u rc %d state %x)\n", func, pHdl->mHdl, callerName, callerLine,
            before, static_cast<unsigned>(timeout), rc, io);
  if (rc != 0 && rc != NI_TLS_EWOULDBLOCK)
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: KuvSSLWriteNB failed, rc=%d, %s\n", func, rc, hooks->errorName(rc));
  return pending_result(pHdl, func, callerName, callerLine, io, rc);
}

NI_RC NiISSLReadPending(NITAB *pHdl, int timeout, const char *callerName, unsigned callerLine) {
  static const char func[] = "NiISSLReadPending";
  if (pHdl == nullptr)
    return null_hdl(func);
  const unsigned char before = pHdl->mSSLState;
  unsigned char buffer[1];
  unsigned char more = 0;
  uint32_t io = 0, length = 0;
  // A read of zero bytes drives pending handshake input; the one-byte buffer only gives the
  // adapter a non-null address.
  int rc = hooks->readNB(session(pHdl), buffer, 0, 0, timeout, &more, &io, &length);
  NiIHdlTrc(pHdl, 2, "%s: hdl %d [%s %u] ssl %x (to %u rc %d state %x)\n", func, pHdl->mHdl, callerName, callerLine,
            before, static_cast<unsigned>(timeout), rc, io);
  if (rc != 0 && rc != NI_TLS_EWOULDBLOCK)
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: hdl %d KuvSSLReadNB(0) rc=%d, %s\n", func, pHdl->mHdl, rc,
              hooks->errorName(rc));
  return pending_result(pHdl, func, callerName, callerLine, io, rc);
}

NI_RC NiISSLStopOnConn(NITAB *pHdl) {
  static const char func[] = "NiISSLStopOnConn";
  if (pHdl == nullptr)
    return null_hdl(func);
  NiITrc(2, &tf, "%s: hdl %u SSLState %x\n", func, static_cast<unsigned>(pHdl->mHdl), pHdl->mSSLState);
  // Stopping an inactive handle is a no-op; otherwise state 0 ends the session and removes the TLS
  // layer.
  if ((pHdl->mSSLState & NI_SSL_ACTIVE) == 0)
    return KUV_O_K;
  return NiISSLSetState(pHdl, 0, 0, 1, func, __LINE__);
}

NI_RC NiIHdlSetParamNoSslSessionDone(NITAB *pHdl, unsigned char value) {
  static const char func[] = "NiIHdlSetParamNoSslSessionDone";
  if (pHdl == nullptr)
    return null_hdl(func);
  // Only an active SSL handle takes the setting, which makes a later state drop to 0 skip the
  // adapter's session end.
  if ((pHdl->mSSLState & NI_SSL_ACTIVE) == 0) {
    NiIHdlTrc(pHdl, 2, "%s: call on non SSL connection\n", func);
    return NIEINTERN;
  }
  pHdl->mSslNoSessionDoneOnCloseHandle = value;
  NiIHdlTrc(pHdl, 2, "%s: set mSslNoSessionDoneOnCloseHandle val = %x\n", func, value);
  return KUV_O_K;
}

NI_RC NiISetSslErrorInErrInfo(NITAB *pHdl, int line) {
  static const char func[] = "NiISetSslErrorInErrInfo";
  if (pHdl == nullptr)
    return null_hdl(func);
  if (pHdl->con.mSSLHandle == nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, NiIHdlTf(pHdl), nullptr,
                     "%s: parameter invalid (pHdl->con.mSSLHandle == KSSL_INVALID_HDL)", func);
  int code = 0;
  const char *name = nullptr, *description = nullptr, *detail = nullptr;
  uint32_t detailLen = 0;
  // When the adapter has no last error to give, nothing is recorded and KUV_O_K is still returned.
  if (hooks->sessionLastError(session(pHdl), &code, &name, &description, &detail, &detailLen) != 0)
    return KUV_O_K;
  char nameFmt[2 * ERR_INFO_MAX_LEN];
  // The adapter's name is made safe before it is used as ErrSet's format string.
  ErrSafeAsFmtString(name != nullptr ? name : "", nameFmt, static_cast<unsigned int>(sizeof nameFmt));
  ErrSet(NI_COMPNAME_STR, NI_VERSION, kModule, line, nameFmt, code, "KSSL: %s",
         description != nullptr ? description : "");
  return KUV_O_K;
}

NI_RC NiISSLCheckState(NITAB *pHdl, const char *callerName, unsigned int callerLine) {
  static const char func[] = "NiISSLCheckState";
  if (pHdl == nullptr)
    return NiIParamInvalid(kBufModule, func, "pHdl == NULL");
  const int hdl = pHdl->mHdl;
  if ((pHdl->mSSLState & NI_SSL_ACTIVE) == 0) {
    NiIHdlTrc(pHdl, 2, "%s: no SSL active on hdl %d [%s %u]\n", func, hdl, callerName, callerLine);
    return KUV_O_K;
  }
  // Connected with no direction pending needs nothing.
  if (pHdl->mSSLState == (NI_SSL_ACTIVE | NI_SSL_CONNECTED)) {
    NiIHdlTrc(pHdl, 3, "%s: no SSL event to process on hdl %d [%s %u]\n", func, hdl, callerName, callerLine);
    return KUV_O_K;
  }
  auto invalid = [&](NI_RC rc) {
    NiIHdlTrc(pHdl, 1, "%s: hdl %d got invalid state from SSL layer rc = %d\n", func, hdl, rc);
    return rc;
  };
  const unsigned char pending = NI_SSL_READ | NI_SSL_WRITE;
  if ((pHdl->mSSLState & NI_SSL_CONNECTED) == 0) {
    NiIHdlTrc(pHdl, 2, "%s: SSLState %x on hdl %d [%s %u]\n", func, pHdl->mSSLState, hdl, callerName, callerLine);
    // A handshake with no direction pending is probed once with a write push. If that still leaves
    // it unconnected and without a need, the state is reported as NIESSL_ERROR.
    if ((pHdl->mSSLState & pending) == 0) {
      NiIHdlTrc(pHdl, 1, "%s: SSLState %x, hdl %d in HS no pending event, get SSL state [%s %u]\n", func,
                pHdl->mSSLState, hdl, callerName, callerLine);
      NI_RC rc = NiISSLWritePending(pHdl, 1, func, __LINE__);
      if (rc != KUV_O_K && rc != NIETIMEOUT)
        return invalid(rc);
      if ((pHdl->mSSLState & NI_SSL_CONNECTED) == 0 && (pHdl->mSSLState & pending) == 0) {
        NiIHdlTrc(pHdl, 1, "%s: SSLState %x, hdl %d still in HS no pending event, return NIESSL_ERROR [%s %u]\n",
                  func, pHdl->mSSLState, hdl, callerName, callerLine);
        return NIESSL_ERROR;
      }
    }
    if ((pHdl->mSSLState & NI_SSL_CONNECTED) == 0) {
      if ((pHdl->mSSLState & NI_SSL_WRITE) != 0) {
        NI_RC rc = NiISSLWritePending(pHdl, 1, func, __LINE__);
        if (rc != KUV_O_K && rc != NIETIMEOUT)
          return invalid(rc);
      }
      // Read is pushed only when the write push has not already finished the handshake and the
      // session still waits for input.
      if ((pHdl->mSSLState & (NI_SSL_CONNECTED | NI_SSL_READ)) == NI_SSL_READ) {
        NI_RC rc = NiISSLReadPending(pHdl, 1, func, __LINE__);
        if (rc != KUV_O_K && rc != NIETIMEOUT)
          return invalid(rc);
      }
      if ((pHdl->mSSLState & NI_SSL_CONNECTED) == 0) {
        NiIHdlTrc(pHdl, 2, "%s: SSLState %x on hdl %d handshake ongoing [%s %u]\n", func, pHdl->mSSLState, hdl,
                  callerName, callerLine);
        return NIETIMEOUT;
      }
    }
  }
  // Connected: output the session still holds goes out before the buffered
  // layer's own.
  NI_XHDL *x = pHdl->con.mpXhdl;
  // Runs only for a buffered handle whose own output queue is empty. The push's result, which may
  // be NIETIMEOUT, is returned to the caller.
  if ((pHdl->mSSLState & NI_SSL_WRITE) != 0 && x != nullptr && x->mpOutQueue == nullptr) {
    NI_RC rc = NiISSLWritePending(pHdl, 1, func, __LINE__);
    if (rc != KUV_O_K && rc != NIETIMEOUT)
      return invalid(rc);
    return rc;
  }
  return KUV_O_K;
}
