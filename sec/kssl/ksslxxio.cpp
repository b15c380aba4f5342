// The public calls of a session's connection: binding to an NI handle or an
// SI socket, the blocking and non-blocking handshake with its completion,
// reading and writing, pending data, the non-blocking close and the peer
// information of an established session.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "flat/strrfb.h"
#include "sec/kssl/ksslxx.h"
#include "sec/kssl/ksslxxi.h"

// Each public call checks its arguments and the handle through CheckHdl, then the session state,
// stores the per-call io_flags, timeout and io_state on the handle, hands the work to the
// fp_SSLwrap table, and traces the result with the handle only while it is still valid. A
// connection can be bound only while the session is CREATED or NO_CRED; after the start, reading,
// writing, pending data and peer queries need the ESTABLISHED state. Both handshake paths end in
// KuvISSLSessionStartFin, which fetches peer information, matches the target name on the client
// side and sets ESTABLISHED or FAILED. The flag defined here is zero by default; when set, a
// session goes on after KSSLERR_SERVER_CERT_MISMATCH.
unsigned char kssl_allow_server_cert_mismatch = 0;

namespace {

// Returns KSSLERR_INIT_FIRST before initialization or while no wrapper table is loaded,
// KSSLERR_BAD_KSSL_HDL for a handle KuvISSLIsValidHdl rejects, and 0 otherwise; every public call
// here runs it before it reads the handle.
int CheckHdl(KSSL_HDL h) {
  if (!kssl_is_initialized || fp_SSLwrap == nullptr)
    return KSSLERR_INIT_FIRST;
  return KuvISSLIsValidHdl(h) ? 0 : KSSLERR_BAD_KSSL_HDL;
}

KSSL_TRC_ARG Arg(const char *label, const void *ptr, int64_t num = 0) { return KSSL_TRC_ARG{label, ptr, num}; }

// Traces a call with one text argument; an invalid handle is passed to the trace as null.
void TraceText(KSSL_HDL h, const char *func, int rc, const char *label, const char *text) {
  KSSL_TRC_ARG a[] = {Arg(label, text)};
  KuvPSSLApiTrace(KuvISSLIsValidHdl(h) ? h : nullptr, func, rc, KSSL_ARGS(KSSL_ARG_TEXT | KSSL_ARG_IN, 0, 0, 0, 0),
                  a);
}

// The two states before a handshake, in which the connection may still be bound or rebound.
bool SettingUp(KSSL_HDL h) { return h->state == KSSL_STATE_CREATED || h->state == KSSL_STATE_NO_CRED; }

// The local side is the server's for a SERVER session, the client's otherwise.
void Sides(KSSL_HDL h, unsigned char **localAddr, uint16_t **localPort, unsigned char **peerAddr,
           uint16_t **peerPort) {
  // Hands out pointers into the handle, so callers fill the local and peer fields without testing
  // the role again.
  const bool server = h->role == KSSL_ROLE_SERVER;
  *localAddr = server ? h->server_addr : h->client_addr;
  *localPort = server ? &h->server_port : &h->client_port;
  *peerAddr = server ? h->client_addr : h->server_addr;
  *peerPort = server ? &h->client_port : &h->server_port;
}

// Resets the binding fields so a failed or repeated bind leaves no old path, address or port
// behind; uds_path is freed, so it must be heap memory or null.
void ClearBinding(KSSL_HDL h) {
  free(h->uds_path);
  h->uds_path = nullptr;
  memset(h->client_addr, 0, sizeof h->client_addr);
  memset(h->server_addr, 0, sizeof h->server_addr);
  h->client_port = h->server_port = 0;
}

// A broken connection maps to KSSLERR_CONN_CLOSED without a trace; any other NI error is traced at
// level 3 and reported as KSSLERR_BAD_NI_HDL.
int NiFailure(const char *func, const char *call, NI_HDL ni, NI_RC nrc) {
  if (nrc == NIECONN_BROKEN)
    return KSSLERR_CONN_CLOSED;
  KuvISSLTrc(3, "%.64s(): %s(ni_hdl=%lu)==%d (%.128s)!\n", func, call, static_cast<unsigned long>(ni), nrc,
             NiErrStr(nrc));
  return KSSLERR_BAD_NI_HDL;
}

// An SI address of the socket's family as the 16-byte form of the handle.
int SiName(const char *func, SI_SOCK *sock, bool peer, unsigned char *addr16, uint16_t *port, char **udsPath) {
  // Room for the longest local socket path plus slack, zero-filled so that a shorter path is
  // terminated.
  unsigned char raw[SI_UDS_PATH_LEN + 4] = {};
  uint16_t portNet = 0;
  // The port arrives in network byte order and is converted at the end.
  SI_RC src = peer ? SiGetPeerName(sock, raw, sizeof raw, &portNet) : SiGetSockName(sock, raw, sizeof raw, &portNet);
  if (src != SI_OK) {
    const char *name = SiGetSiErrorName(src);
    KuvISSLTrc(2, "%s(): %s() failed with %s\n", func, peer ? "SiGetPeerName" : "SiGetSockName",
               name != nullptr ? name : "??");
    return KSSLERR_BAD_SI_SOCK;
  }
  // A local socket keeps only its path; the last byte is forced to zero so strdup stops inside the
  // buffer even when the name filled it, and the address and port stay cleared.
  if (sock->family == SI_AF_UNIX) {
    raw[sizeof raw - 1] = 0;
    char *copy = strdup(reinterpret_cast<char *>(raw));
    if (copy == nullptr)
      return KSSLERR_OUT_OF_MEMORY;
    *udsPath = copy;
    return 0;
  }
  if (sock->family == SI_AF_INET6) {
    memcpy(addr16, raw, 16);
  } else {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    memcpy(addr16, mapped, 12);
    memcpy(addr16 + 12, raw, 4);
  }
  *port = SiNtoHs(portNet);
  return 0;
}

} // namespace

// ---- binding -----------------------------------------------------------------------------

int KuvSSLSetNiHdl(KSSL_HDL session, int ni_hdl) {
  static const char func[] = "KuvSSLSetNiHdl";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, ni_hdl=%d", static_cast<void *>(session), ni_hdl);
  // Binding is allowed only before the handshake; -1 is the value that means no NI handle
  // (KuvSSLSetSiSock stores it), so it is refused here.
  int rc = CheckHdl(session);
  if (rc == 0 && !SettingUp(session))
    rc = KSSLERR_SESSION_ALREADY_STARTED;
  else if (rc == 0 && ni_hdl == -1)
    rc = KSSLERR_BAD_NI_HDL;
  if (rc == 0) {
    KSSL_HDL h = session;
    unsigned char *la, *pa;
    uint16_t *lp, *pp;
    // The role must already be set, because it chooses now which fields are local and which are
    // the peer's.
    Sides(h, &la, &lp, &pa, &pp);
    // Any earlier binding is dropped first so a rebind starts from zeros.
    ClearBinding(h);
    NI_NODEADDR addr{};
    unsigned short port = 0;
    char path[SI_UDS_PATH_LEN + 4] = {};
    // The local name comes back either as an address and port or as a path for a local connection.
    NI_RC nrc = NiHdlGetName(ni_hdl, &addr, &port, path);
    if (nrc != KUV_O_K) {
      rc = NiFailure(func, "NiHdlGetName", ni_hdl, nrc);
    } else {
      *lp = port;
      // A nonempty path means a local connection: the path is kept and no peer address is stored.
      if (path[0] != '\0') {
        h->uds_path = strdup(path);
        if (h->uds_path == nullptr)
          rc = KSSLERR_OUT_OF_MEMORY;
      } else {
        memcpy(la, addr.addr, 16);
        // For a network connection the peer name is asked next, reusing the same buffers.
        nrc = NiHdlGetPeer(ni_hdl, &addr, &port, path);
        if (nrc != KUV_O_K)
          rc = NiFailure(func, "NiHdlGetPeer", ni_hdl, nrc);
        else if (path[0] != '\0') {
          // The connecting side of a local connection has no name of its
          // own: its line names the path it connected to.
          ClearBinding(h);
          h->uds_path = strdup(path);
          if (h->uds_path == nullptr)
            rc = KSSLERR_OUT_OF_MEMORY;
        } else {
          memcpy(pa, addr.addr, 16);
          *pp = port;
        }
      }
    }
    // On success the NI handle is stored and any SI binding dropped; KuvSSLSetSiSock does the
    // reverse, so only one binding holds at a time.
    if (rc == 0) {
      h->ni_hdl = ni_hdl;
      h->si_sock = nullptr;
      KuvISSLTrcSocketInfo(2, h);
    } else {
      // A failure leaves no partial names behind, while ni_hdl and si_sock keep their earlier
      // values.
      ClearBinding(h);
    }
  }
  KSSL_TRC_ARG a[] = {Arg("ni_hdl", nullptr, ni_hdl)};
  KuvPSSLApiTrace(KuvISSLIsValidHdl(session) ? session : nullptr, func, rc, KSSL_DESC_INLINE_NUM, a);
  return rc;
}

int KuvSSLSetSiSock(KSSL_HDL session, SI_SOCK *sock) {
  static const char func[] = "KuvSSLSetSiSock";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, p_si_sock=%p", static_cast<void *>(session), static_cast<void *>(sock));
  int rc = CheckHdl(session);
  if (rc == 0 && !SettingUp(session))
    rc = KSSLERR_SESSION_ALREADY_STARTED;
  else if (rc == 0 && (sock == nullptr || sock->socketNo == -1))
    rc = KSSLERR_BAD_SI_SOCK;
  if (rc == 0) {
    KSSL_HDL h = session;
    unsigned char *la, *pa;
    uint16_t *lp, *pp;
    Sides(h, &la, &lp, &pa, &pp);
    // si_sock points into si_sock_copy, which is overwritten next, so it is cleared first and
    // stays null if this bind fails.
    h->si_sock = nullptr;
    ClearBinding(h);
    // The caller's socket struct is copied into the handle, so the handle refers only to its own
    // copy from here on.
    h->si_sock_copy = *sock;
    SI_SOCK *s = &h->si_sock_copy;
    // Only local, IPv4 and IPv6 families are accepted.
    if (s->family != SI_AF_UNIX && s->family != SI_AF_INET && s->family != SI_AF_INET6)
      rc = KSSLERR_BAD_SI_SOCK;
    else
      rc = SiName(func, s, false, la, lp, &h->uds_path);
    // A local socket has no peer name asked; its path comes from its own name.
    if (rc == 0 && s->family != SI_AF_UNIX)
      rc = SiName(func, s, true, pa, pp, &h->uds_path);
    if (rc == 0) {
      h->si_sock = s;
      h->ni_hdl = -1;
      KuvISSLTrcSocketInfo(2, h);
    } else {
      ClearBinding(h);
    }
  }
  // Traces the pointer and the socket number, with -1 for a null socket.
  KSSL_TRC_ARG a[] = {Arg("p_si_sock     ", sock), Arg("     sock     ", nullptr, sock != nullptr ? sock->socketNo : -1)};
  KuvPSSLApiTrace(KuvISSLIsValidHdl(session) ? session : nullptr, func, rc,
                  KSSL_ARGS(KSSL_ARG_PTR | KSSL_ARG_IN, KSSL_ARG_SNUM | KSSL_ARG_IN, 0, 0, 0), a);
  return rc;
}

// ---- handshake ---------------------------------------------------------------------------

namespace {

// Checks shared by both starts.
int CheckStart(KSSL_HDL h) {
  int rc = CheckHdl(h);
  if (rc != 0)
    return rc;
  // A session needs a binding; -1 and null are the unbound values.
  if (h->ni_hdl == -1 && h->si_sock == nullptr)
    return KSSLERR_NEED_NI_HDL;
  // NO_CRED is tested before the general state test, so the caller learns that credentials are
  // missing rather than that the session has started.
  if (h->state == KSSL_STATE_NO_CRED)
    return KSSLERR_MISSING_SESSION_CRED;
  if (h->state != KSSL_STATE_CREATED)
    return KSSLERR_SESSION_ALREADY_STARTED;
  // Any role other than SERVER needs a target hostname, which KuvISSLSessionStartFin matches
  // against the server certificate.
  if (h->role != KSSL_ROLE_SERVER && h->target_hostname == nullptr)
    return KSSLERR_MISSING_TARGET_HOSTNAME;
  return 0;
}

// The other side's subject DN, or an empty string, for the mismatch warning.
const char *PeerSubject(KSSL_HDL h) {
  const char *s = h->role == KSSL_ROLE_SERVER ? h->client_subject_dn : h->server_subject_dn;
  return s != nullptr ? s : "";
}

} // namespace

// Finishes either handshake path. rc is the wrapper's result; peer information is fetched (with
// quiet set when rc already failed), the result is adjusted by role, and the state becomes
// ESTABLISHED or FAILED. With a name the outcome is traced here; the non-blocking paths pass null
// and trace on their own. Returns the final code.
int KuvISSLSessionStartFin(const char *name, KSSL_HDL h, int rc) {
  const bool server = h->role == KSSL_ROLE_SERVER;
  int frc = KuvISSLGetPeerInfo(h, rc != 0 ? 1 : 0);
  if (server) {
    // A server reports the fetch's own code only when the handshake itself succeeded; an earlier
    // error is kept.
    if (frc != 0 && rc == 0) {
      KSSL_TRC_ERR("KuvISSLGetPeerInfo() failed -- Failing Client Authentication!\n");
      rc = frc;
    }
  } else {
    // A client without readable server information fails with KSSLERR_NO_SERVER_CERT, and one
    // whose subject DN is null or empty fails with KSSLERR_BAD_X500DN_IN_CERT.
    if (frc != 0 && rc == 0) {
      KSSL_TRC_ERR("KuvISSLGetPeerInfo() failed -- Failing Server Verification!\n");
      rc = KSSLERR_NO_SERVER_CERT;
    } else if (frc == 0 && rc == 0 && (h->server_subject_dn == nullptr || h->server_subject_dn[0] == '\0')) {
      KSSL_TRC_ERR("KuvISSLGetPeerInfo() returned empty subject DN -- Failing Server verification!\n");
      rc = KSSLERR_BAD_X500DN_IN_CERT;
    }
    // Target matching is skipped when no_target_match is 1, and also when rc already holds an
    // error, so the first error wins.
    if (h->no_target_match == 1)
      KuvISSLTrc(3, "  caller requested NO target matching for this session\n");
    else if (rc == 0)
      rc = fp_SSLwrap->MatchTargetName(h, h->server_subject_dn, h->target_hostname);
  }
  // For an expired or untrusted peer certificate, at trace level 2 or more, the rest of the chain
  // is also fetched; its outputs are not kept, and the state still becomes FAILED below.
  if (frc == 0 && (rc == KSSLERR_PEER_CERT_EXPIRED || rc == KSSLERR_PEER_CERT_UNTRUSTED) && ct_level >= 2)
    KuvISSLGetPeerInfo2(h, nullptr, nullptr, nullptr, 0);
  // A server certificate that does not fit the target ends the session,
  // unless the process was started to accept that.
  const bool goOn = rc == 0 || (rc == KSSLERR_SERVER_CERT_MISMATCH && kssl_allow_server_cert_mismatch);
  h->state = goOn ? KSSL_STATE_ESTABLISHED : KSSL_STATE_FAILED;
  if (goOn) {
    // The warning goes out at trace level 1, and rc keeps the mismatch code, so the caller still
    // sees KSSLERR_SERVER_CERT_MISMATCH although the session is ESTABLISHED.
    if (rc == KSSLERR_SERVER_CERT_MISMATCH)
      KuvISSLTrc(1,
                 "  Warning: kssl_hdl=%p goes on after a server certificate mismatch: target=\"%.256s\", "
                 "subject=\"%.256s\"\n",
                 static_cast<void *>(h), h->target_hostname != nullptr ? h->target_hostname : "",
                 PeerSubject(h));
    char status[256] = "";
    if (ct_level >= 2) {
      const char *client = "";
      // A server without a client certificate reports NOT requested when auth_type is
      // KSSL_AUTH_NO_CLIENT_CERT, and NO client cert otherwise.
      if (server)
        client = h->client_cert_received ? ", received client cert"
                                         : (h->auth_type == KSSL_AUTH_NO_CLIENT_CERT ? ", client cert NOT requested"
                                                                                    : ", NO client cert");
      // Example: a new TLS 1.2 session on a server that received a client certificate gives "new
      // SSL session,TLSv1.2,<cipher>, received client cert"; each part is cut to its precision.
      snprintf(status, sizeof status, "%.16s SSL session,%.10s,%.64s%.64s", h->resumed ? "resumed" : "new",
               KuvISSLProtoVersString(h->proto_version), h->csuite_name != nullptr ? h->csuite_name : "?cipher?",
               client);
      KSSL_TRC_ARG a[] = {Arg("status        ", status)};
      KuvPSSLApiTrace(h, name, rc, KSSL_ARGS(KSSL_ARG_TEXT | KSSL_ARG_IN, 0, 0, 0, 0), a);
      // The client DNs are traced only when a client certificate came in, which KuvISSLGetPeerInfo
      // records only on a server.
      if (h->client_cert_received) {
        KuvISSLTrc(2, "  Subject DN = \"%.256s\"\n", h->client_subject_dn != nullptr ? h->client_subject_dn : "");
        KuvISSLTrc(2, "  Issuer  DN = \"%.256s\"\n", h->client_issuer_dn != nullptr ? h->client_issuer_dn : "");
      }
    } else if (name != nullptr) {
      KuvPSSLApiTrace(h, name, rc, 0, nullptr);
    }
  } else if (name != nullptr) {
    // A failed start is traced here only when a name was given.
    KuvPSSLApiTrace(h, name, rc, 0, nullptr);
  }
  return rc;
}

int KuvSSLSessionStart(KSSL_HDL session) {
  static const char func[] = "KuvSSLSessionStart";
  KuvISSLTrcEntry(func, "kssl_hdl=%p", static_cast<void *>(session));
  // The start checks come first, so a refused start leaves the state and block mode untouched.
  int rc = CheckStart(session);
  if (rc != 0) {
    KuvPSSLApiTrace(KuvISSLIsValidHdl(session) ? session : nullptr, func, rc, 0, nullptr);
    return rc;
  }
  KSSL_HDL h = session;
  h->state = KSSL_STATE_HANDSHAKE;
  h->io_state = 0;
  // Any block mode other than BY_NB and OLD is replaced by the process default; as in the blocking
  // read and write, no flags and a timeout of -1 are stored.
  if (h->blockmode != KSSL_BLOCKMODE_BY_NB && h->blockmode != KSSL_BLOCKMODE_OLD)
    h->blockmode = kssl_default_blockmode;
  h->io_flags = 0;
  h->timeout = -1;
  // Only OLD mode uses the wrapper's blocking start; any other mode runs SessionStartNB from this
  // blocking call.
  rc = h->blockmode == KSSL_BLOCKMODE_OLD ? fp_SSLwrap->SessionStart(h) : fp_SSLwrap->SessionStartNB(h);
  return KuvISSLSessionStartFin(func, h, rc);
}

int KuvSSLSessionStartNB(KSSL_HDL session, int flags, int timeoutMs, uint32_t *pIoState) {
  static const char func[] = "KuvSSLSessionStartNB";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, fl=%08x, timeout=%d", static_cast<void *>(session), flags, timeoutMs);
  int rc = CheckHdl(session);
  // pIoState is required, and it is zeroed early so that it reads 0 on every error path where it
  // was given.
  if (rc == 0 && pIoState == nullptr)
    rc = KSSLERR_FUNC_ARGS;
  if (pIoState != nullptr)
    *pIoState = 0;
  if (rc == 0)
    rc = CheckStart(session);
  if (rc == 0) {
    KSSL_HDL h = session;
    h->state = KSSL_STATE_HANDSHAKE;
    h->io_state = 0;
    // This start puts the session in plain NB mode, so BlockingState later refuses the blocking
    // read and write with KSSLERR_BLOCKMODE_MISMATCH.
    h->blockmode = KSSL_BLOCKMODE_NB;
    h->io_flags = flags;
    h->timeout = timeoutMs;
    rc = fp_SSLwrap->SessionStartNB(h);
    *pIoState = static_cast<uint32_t>(h->io_state);
    // While the handshake bit is set and rc is 0 or KSSLERR_EWOULDBLOCK, the state stays HANDSHAKE
    // and the caller calls again or reads or writes, which NonBlockingData drives on. A hard
    // error, or a clear bit, goes to KuvISSLSessionStartFin. A state already changed by the
    // wrapper is left as it is.
    if (h->state == KSSL_STATE_HANDSHAKE &&
        !((rc == 0 || rc == KSSLERR_EWOULDBLOCK) && (h->io_state & KSSL_IO_HANDSHAKE) != 0))
      rc = KuvISSLSessionStartFin(nullptr, h, rc);
  }
  // The argument text is built only when KuvPSSLApiTraced accepts rc.
  char args[96] = "";
  if (KuvPSSLApiTraced(rc))
    snprintf(args, sizeof args, "fl=%08x, timeout=%d%.32s%.16s", static_cast<unsigned>(flags), timeoutMs,
             pIoState != nullptr ? ", io=" : "",
             pIoState != nullptr ? KuvISSLIoStatusDesc(static_cast<int>(*pIoState)) : "");
  TraceText(session, func, rc, "args          ", args);
  return rc;
}

// ---- reading and writing ---------------------------------------------------------------------

namespace {

// The state check of the blocking calls: 0 to go on.
int BlockingState(KSSL_HDL h) {
  switch (h->state) {
  case KSSL_STATE_NO_CRED: return KSSLERR_MISSING_SESSION_CRED;
  case KSSL_STATE_CREATED:
  case KSSL_STATE_HANDSHAKE: return KSSLERR_SESSION_NOT_STARTED;
  // An established session refuses the blocking calls when KuvSSLSessionStartNB put it in NB mode.
  case KSSL_STATE_ESTABLISHED: return h->blockmode == KSSL_BLOCKMODE_NB ? KSSLERR_BLOCKMODE_MISMATCH : 0;
  // FAILED and any other later state give KSSLERR_NO_CONTEXT_YET.
  default: return KSSLERR_NO_CONTEXT_YET;
  }
}

// The non-blocking data call of a session in state 4, or in state 2 after
// driving its handshake to the end.
int NonBlockingData(KSSL_HDL h, bool read, void *buf, const void *data, int32_t len, int32_t *count) {
  *count = 0;
  // Calls the wrapper's non-blocking read or write for n bytes; count receives the bytes moved.
  auto op = [&](int32_t n) {
    return read ? fp_SSLwrap->ReadNB(h, buf, n, count) : fp_SSLwrap->WriteNB(h, data, n, count);
  };
  switch (h->state) {
  case KSSL_STATE_CREATED:
  case KSSL_STATE_NO_CRED: return KSSLERR_SESSION_NOT_STARTED;
  case KSSL_STATE_ESTABLISHED: return op(len);
  case KSSL_STATE_HANDSHAKE: {
    // In HANDSHAKE a zero-length operation drives the handshake on without moving data, and its
    // count is dropped.
    int rc = op(0);
    *count = 0;
    // Same rule as in KuvSSLSessionStartNB: a clear handshake bit or a hard error finishes the
    // handshake; otherwise the handshake is still running and rc, such as KSSLERR_EWOULDBLOCK,
    // goes back with count 0.
    if (h->state == KSSL_STATE_HANDSHAKE &&
        ((h->io_state & KSSL_IO_HANDSHAKE) == 0 || (rc != 0 && rc != KSSLERR_EWOULDBLOCK)))
      rc = KuvISSLSessionStartFin(nullptr, h, rc);
    else if (h->state == KSSL_STATE_HANDSHAKE)
      return rc;
    // Any nonzero result ends the call before data moves, including KSSLERR_SERVER_CERT_MISMATCH
    // on a session that went on as ESTABLISHED; the next call then finds it ESTABLISHED and moves
    // data.
    if (rc != 0)
      return rc;
    if (h->state != KSSL_STATE_ESTABLISHED)
      return KSSLERR_NO_CONTEXT_YET;
    // io_state is reset so that the data operation reports only its own I/O state, not the
    // handshake's.
    h->io_state = 0;
    return op(len);
  }
  default: return KSSLERR_NO_CONTEXT_YET;
  }
}

// The non-blocking read or write once its arguments passed (rc 0).
int NonBlockingCall(KSSL_HDL h, int rc, int flags, int timeoutMs, bool read, void *buf, const void *data, int32_t len,
                    int32_t *n, uint32_t *pIoState) {
  // rc from the argument checks comes in, so the mode check runs only on an accepted handle; a
  // session not in NB mode, including one started blocking, is refused.
  if (rc == 0 && h->blockmode != KSSL_BLOCKMODE_NB)
    rc = KSSLERR_BLOCKMODE_MISMATCH;
  if (rc != 0)
    return rc;
  h->io_flags = flags;
  h->timeout = timeoutMs;
  // io_state is reset before the operation and copied to *pIoState after it, so the caller sees
  // only this call's state.
  h->io_state = 0;
  rc = NonBlockingData(h, read, buf, data, len, n);
  *pIoState = static_cast<uint32_t>(h->io_state);
  return rc;
}

// The blocking read or write: its checks, then the operation of its block
// mode; the blocking calls wait without limit, whatever time-out was given.
int BlockingCall(KSSL_HDL h, bool read, void *buf, const void *data, int len, int timeout, int *place, int32_t *n) {
  // The argument checks run before the handle check; len must be at least 1, timeout -1 or more,
  // and place must be given.
  if ((read ? buf == nullptr : data == nullptr) || len <= 0 || timeout < -1 || place == nullptr)
    return KSSLERR_FUNC_ARGS;
  int rc = CheckHdl(h);
  if (rc == 0)
    rc = BlockingState(h);
  if (rc != 0)
    return rc;
  // The given timeout only has to pass the check above; every blocking call stores no flags and
  // timeout -1.
  h->io_flags = 0;
  h->io_state = 0;
  h->timeout = -1;
  // Only OLD mode uses the blocking wrapper calls; any other mode that passes BlockingState uses
  // the non-blocking ones.
  const bool old = h->blockmode == KSSL_BLOCKMODE_OLD;
  if (read)
    rc = old ? fp_SSLwrap->Read(h, buf, len, n) : fp_SSLwrap->ReadNB(h, buf, len, n);
  else
    rc = old ? fp_SSLwrap->Write(h, data, len, n) : fp_SSLwrap->WriteNB(h, data, len, n);
  // The caller's length is set only on success; the public caller has already zeroed it.
  if (rc == 0)
    *place = *n;
  return rc;
}

} // namespace

// Blocking read of up to buf_max bytes; *readlen gets the bytes read on success and stays 0
// otherwise.
int KuvSSLRead(KSSL_HDL session, void *buf, int buf_max, int timeout, int *readlen) {
  static const char func[] = "KuvSSLRead";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, buf=%p, max=%d, timeout=%d", static_cast<void *>(session), buf, buf_max, timeout);
  if (readlen != nullptr)
    *readlen = 0;
  int32_t n = 0;
  int rc = BlockingCall(session, true, buf, nullptr, buf_max, timeout, readlen, &n);
  char args[96] = "";
  // Example trace text: "max=100, received=100 (max)" when the buffer was filled; a negative max
  // is shown as 0.
  if (KuvPSSLApiTraced(rc))
    snprintf(args, sizeof args, "buf= %p, max=%lu, received=%lu%.16s", buf, static_cast<unsigned long>(buf_max > 0 ? buf_max : 0),
             static_cast<unsigned long>(rc == 0 ? n : 0), rc == 0 && n == buf_max ? " (max)" : "");
  TraceText(session, func, rc, "args          ", args);
  return rc;
}

// Blocking write of len bytes; *writelen gets the bytes written on success and stays 0 otherwise.
int KuvSSLWrite(KSSL_HDL session, const void *buf, int len, int timeout, int *writelen) {
  static const char func[] = "KuvSSLWrite";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, buf=%p, len=%d, timeout=%d", static_cast<void *>(session), buf, len, timeout);
  if (writelen != nullptr)
    *writelen = 0;
  int32_t n = 0;
  int rc = BlockingCall(session, false, nullptr, buf, len, timeout, writelen, &n);
  char args[96] = "";
  // The trace adds "(all)" only when the count written equals len.
  if (KuvPSSLApiTraced(rc))
    snprintf(args, sizeof args, "buf= %p, written= %lu of %lu%.16s", buf, static_cast<unsigned long>(rc == 0 ? n : 0),
             static_cast<unsigned long>(len > 0 ? len : 0), rc == 0 && n == len ? " (all)" : "");
  TraceText(session, func, rc, "args          ", args);
  return rc;
}

// Non-blocking read: pMoreData, pIoState and pRead are required, and a null buffer is allowed only
// with capacity 0.
int KuvSSLReadNB(KSSL_HDL session, void *buffer, uint32_t capacity, int flags, int timeoutMs,
                 unsigned char *pMoreData, uint32_t *pIoState, uint32_t *pRead) {
  static const char func[] = "KuvSSLReadNB";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, buf=%p, max=%u, fl=0x%02x, timeout=%d", static_cast<void *>(session), buffer,
                  capacity, static_cast<unsigned>(flags), timeoutMs);
  // Every given output is zeroed before any check, so it holds 0 on failure.
  for (uint32_t *p : {pIoState, pRead})
    if (p != nullptr)
      *p = 0;
  if (pMoreData != nullptr)
    *pMoreData = 0;
  // capacity is taken as signed, so a value above INT32_MAX turns negative and is refused; for
  // example, 0x80000000 becomes -2147483648.
  const int32_t cap = static_cast<int32_t>(capacity);
  int rc = (buffer == nullptr && cap >= 1) || pMoreData == nullptr || pIoState == nullptr || pRead == nullptr ||
                   timeoutMs < -1 || cap < 0
               ? KSSLERR_FUNC_ARGS
               : CheckHdl(session);
  int32_t n = 0;
  rc = NonBlockingCall(session, rc, flags, timeoutMs, true, buffer, nullptr, cap, &n, pIoState);
  // more_data is passed out on KSSLERR_EWOULDBLOCK as well as on success, while the count is
  // passed out only on success.
  if (rc == 0 || rc == KSSLERR_EWOULDBLOCK)
    *pMoreData = session->more_data;
  if (rc == 0)
    *pRead = static_cast<uint32_t>(n);
  char args[128] = "";
  if (KuvPSSLApiTraced(rc))
    snprintf(args, sizeof args, "fl=0x%02x, max=%d, got=%d%.16s, more=%c, io=%.16s", static_cast<unsigned>(flags) & 0xff,
             cap, rc == 0 ? n : 0, rc == 0 && cap > 0 && n == cap ? " (max)" : "",
             pMoreData != nullptr && *pMoreData ? 'Y' : 'N',
             KuvISSLIoStatusDesc(pIoState != nullptr ? static_cast<int>(*pIoState) : 0));
  TraceText(session, func, rc, "args          ", args);
  return rc;
}

// Non-blocking write under the same rules as KuvSSLReadNB: a length above INT32_MAX turns negative
// and is refused, null data is allowed only for length 0, and pIoState and pWritten are required.
int KuvSSLWriteNB(KSSL_HDL session, const void *data, uint32_t length, int flags, int timeoutMs,
                  uint32_t *pIoState, uint32_t *pWritten) {
  static const char func[] = "KuvSSLWriteNB";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, buf=%p, len=%u, fl=0x%02x, timeout=%d", static_cast<void *>(session), data,
                  length, static_cast<unsigned>(flags), timeoutMs);
  for (uint32_t *p : {pIoState, pWritten})
    if (p != nullptr)
      *p = 0;
  const int32_t len = static_cast<int32_t>(length);
  int rc = (data == nullptr && len >= 1) || timeoutMs < -1 || pIoState == nullptr || pWritten == nullptr || len < 0
               ? KSSLERR_FUNC_ARGS
               : CheckHdl(session);
  int32_t n = 0;
  rc = NonBlockingCall(session, rc, flags, timeoutMs, false, nullptr, data, len, &n, pIoState);
  if (rc == 0)
    *pWritten = static_cast<uint32_t>(n);
  char args[128] = "";
  if (KuvPSSLApiTraced(rc))
    snprintf(args, sizeof args, "buf= %p, written= %d of %d%.16s io=%.16s", data, rc == 0 ? n : 0, len,
             rc == 0 && n == len ? " (all)" : "",
             KuvISSLIoStatusDesc(pIoState != nullptr ? static_cast<int>(*pIoState) : 0));
  TraceText(session, func, rc, "args          ", args);
  return rc;
}

// Reports pending_len of an established session; CREATED and HANDSHAKE get their own errors, and
// *pendlen is zeroed whenever it was given.
int KuvSSLReadPending(KSSL_HDL session, int *pendlen) {
  static const char func[] = "KuvSSLReadPending";
  int rc = pendlen == nullptr ? KSSLERR_FUNC_ARGS : CheckHdl(session);
  if (pendlen != nullptr)
    *pendlen = 0;
  if (rc == 0) {
    switch (session->state) {
    case KSSL_STATE_ESTABLISHED: *pendlen = session->pending_len; break;
    case KSSL_STATE_CREATED: rc = KSSLERR_SESSION_NOT_STARTED; break;
    case KSSL_STATE_HANDSHAKE: rc = KSSLERR_NO_CONTEXT_YET; break;
    default: break;
    }
  }
  KSSL_TRC_ARG a[] = {Arg("pendlen", nullptr, pendlen != nullptr ? *pendlen : 0)};
  KuvPSSLApiTrace(KuvISSLIsValidHdl(session) ? session : nullptr, func, rc, KSSL_DESC_INLINE_NUM, a);
  return rc;
}

// Like KuvSSLReadPending, but every output is optional, and more_data and io_state are also passed
// out; all three are copied from the handle, with no call to the wrapper.
int KuvSSLReadPendingNB(KSSL_HDL session, int *plen, unsigned char *more, uint32_t *ios) {
  static const char func[] = "KuvSSLReadPendingNB";
  if (plen != nullptr)
    *plen = 0;
  if (more != nullptr)
    *more = 0;
  if (ios != nullptr)
    *ios = 0;
  int rc = CheckHdl(session);
  char args[96] = "";
  if (rc == 0) {
    switch (session->state) {
    case KSSL_STATE_ESTABLISHED:
      if (plen != nullptr)
        *plen = session->pending_len;
      if (more != nullptr)
        *more = session->more_data;
      if (ios != nullptr)
        *ios = static_cast<uint32_t>(session->io_state);
      // The trace text is built only for an established session; other states trace an empty text.
      snprintf(args, sizeof args, "pendlen=%d, more=%c, io=%.16s", session->pending_len, session->more_data ? 'Y' : 'N',
               KuvISSLIoStatusDesc(session->io_state));
      break;
    case KSSL_STATE_CREATED:
    case KSSL_STATE_NO_CRED: rc = KSSLERR_SESSION_NOT_STARTED; break;
    case KSSL_STATE_HANDSHAKE: rc = KSSLERR_NO_CONTEXT_YET; break;
    default: break;
    }
  }
  TraceText(session, func, rc, "args          ", args);
  return rc;
}

// Non-blocking close through KuvISSLSessionDone, which takes the address of the caller's handle
// variable.
int KuvSSLSessionDoneNB(KSSL_HDL *pSession, int flags, int timeout, uint32_t *IOstate) {
  static const char func[] = "KuvSSLSessionDoneNB";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, fl=%08x, timeout=%d", pSession != nullptr ? static_cast<void *>(*pSession) : nullptr,
                  static_cast<unsigned>(flags), timeout);
  if (IOstate != nullptr)
    *IOstate = 0;
  int rc = pSession == nullptr ? KSSLERR_FUNC_ARGS : CheckHdl(*pSession);
  KSSL_HDL h = nullptr;
  // The label and number of the connection are read before the close so the trace can show them
  // afterwards.
  const char *label = "... ni_hdl";
  int64_t conn = -1;
  if (rc == 0) {
    h = *pSession;
    if (h->ni_hdl != -1)
      conn = h->ni_hdl;
    else {
      label = "...    sock";
      conn = h->si_sock != nullptr ? h->si_sock->socketNo : -1;
    }
    h->io_flags = flags;
    h->timeout = timeout;
    h->io_state = 0;
    rc = KuvISSLSessionDone(pSession);
    // Only on KSSLERR_EWOULDBLOCK is io_state passed out and the handle given to the trace; any
    // other result traces with a null handle.
    if (rc == KSSLERR_EWOULDBLOCK) {
      if (IOstate != nullptr)
        *IOstate = static_cast<uint32_t>(h->io_state);
    } else {
      h = nullptr;
    }
  }
  KSSL_TRC_ARG a[] = {Arg(label, nullptr, conn)};
  KuvPSSLApiTrace(h, func, rc, KSSL_ARGS(KSSL_ARG_SNUM | KSSL_ARG_IN, 0, 0, 0, 0), a);
  return rc;
}

// ---- peer information ------------------------------------------------------------------------

namespace {

// Pointers into the handle for one side's certificate data: chain is the chain array, and the
// others are the fields to fill.
struct PeerFields {
  KSSL_CHAIN_ENTRY *chain;
  int32_t *count;
  unsigned char *hasRoot;
  char **subject, **issuer;
};

// The peer is the client for a SERVER session and the server otherwise, the opposite of the local
// side in Sides.
PeerFields Peer(KSSL_HDL h) {
  if (h->role == KSSL_ROLE_SERVER)
    return {h->client_cert_chain, &h->client_chain_count, &h->client_chain_has_root, &h->client_subject_dn,
            &h->client_issuer_dn};
  return {h->server_cert_chain, &h->server_chain_count, &h->server_chain_has_root, &h->server_subject_dn,
          &h->server_issuer_dn};
}

// The state check of the peer information calls.
int PeerState(KSSL_HDL h) {
  int rc = CheckHdl(h);
  if (rc != 0)
    return rc;
  // Only ESTABLISHED allows peer queries; HANDSHAKE, FAILED and any other later state give
  // KSSLERR_NO_CONTEXT_YET.
  switch (h->state) {
  case KSSL_STATE_CREATED:
  case KSSL_STATE_NO_CRED: return KSSLERR_SESSION_NOT_STARTED;
  case KSSL_STATE_ESTABLISHED: return 0;
  default: return KSSLERR_NO_CONTEXT_YET;
  }
}

} // namespace

// Maps the two-byte protocol version to its name, for example 0x0303 to TLSv1.2; an unknown value
// gives v?.?.
const char *KuvISSLProtoVersString(int version) {
  switch (version) {
  case 0x0300: return "SSLv3";
  case 0x0301: return "TLSv1.0";
  case 0x0302: return "TLSv1.1";
  case 0x0303: return "TLSv1.2";
  case 0x0304: return "TLSv1.3";
  default: return "v?.?";
  }
}

// Fetches the first peer certificate, subject, issuer, cipher suite and protocol version once: a
// set csuite_name marks the fetch as done, so later calls return 0 without asking the wrapper.
int KuvISSLGetPeerInfo(KSSL_HDL h, unsigned char quiet) {
  if (h->csuite_name != nullptr)
    return 0;
  PeerFields p = Peer(h);
  int rc = fp_SSLwrap->GetPeerInfo(h, &p.chain[0], p.subject, p.issuer, &h->csuite_name, &h->csuite_id,
                                   &h->proto_version, quiet);
  // A received certificate counts as one chain entry if none were counted yet, and on a server it
  // marks the client certificate as received.
  if (p.chain[0].data != nullptr) {
    if (*p.count == 0)
      *p.count = 1;
    if (h->role == KSSL_ROLE_SERVER)
      h->client_cert_received = 1;
  }
  return rc;
}

// Fetches the rest of the chain and the cipher details once (cipher_id_len 0 means not fetched
// yet), then fills whichever outputs are given.
int KuvISSLGetPeerInfo2(KSSL_HDL h, KSSL_CHAIN_ENTRY **chain, int32_t *count, unsigned char *hasRoot,
                        unsigned char quiet) {
  PeerFields p = Peer(h);
  int rc = 0;
  if (h->cipher_id_len == 0) {
    // New entries go after those already counted, and at most KSSL_CHAIN_MAX - 1 are asked for;
    // with a maximum of 10, one counted entry gives room 9 from index 1, and none counted is also
    // capped at 9.
    int32_t room = KSSL_CHAIN_MAX - *p.count;
    if (room > KSSL_CHAIN_MAX - 1)
      room = KSSL_CHAIN_MAX - 1;
    int32_t added = 0;
    rc = fp_SSLwrap->GetPeerInfo2(h, room, &p.chain[*p.count], &added, p.hasRoot, h->cipher_id, &h->cipher_id_len,
                                  &h->cipher_key_size, quiet);
    // An added count below 1 or above room is ignored, and the chain count stays as it was.
    if (added > 0 && added <= room)
      *p.count += added;
  }
  if (chain != nullptr)
    *chain = p.chain;
  if (count != nullptr)
    *count = *p.count;
  if (hasRoot != nullptr)
    *hasRoot = *p.hasRoot;
  return rc;
}

// Public query of the first peer certificate, the DNs and the cipher suite name of an established
// session; the returned pointers point into the handle.
int KuvSSLGetPeerInfo(KSSL_HDL session, const unsigned char **cert, int *cert_len, const char **subject_dn,
                      const char **issuer_dn, const char **csuite_name) {
  static const char func[] = "KuvSSLGetPeerInfo";
  if (cert != nullptr)
    *cert = nullptr;
  if (cert_len != nullptr)
    *cert_len = 0;
  for (const char **t : {subject_dn, issuer_dn, csuite_name})
    if (t != nullptr)
      *t = nullptr;
  // cert and cert_len must both be given or both be null.
  int rc = (cert == nullptr) != (cert_len == nullptr) ? KSSLERR_FUNC_ARGS : PeerState(session);
  if (rc == 0)
    rc = KuvISSLGetPeerInfo(session, 0);
  if (rc == 0) {
    PeerFields p = Peer(session);
    // Without a peer certificate, cert stays null and cert_len stays 0.
    if (cert != nullptr && p.chain[0].data != nullptr) {
      *cert = p.chain[0].data;
      *cert_len = p.chain[0].len;
    }
    if (subject_dn != nullptr)
      *subject_dn = *p.subject;
    if (issuer_dn != nullptr)
      *issuer_dn = *p.issuer;
    if (csuite_name != nullptr)
      *csuite_name = session->csuite_name;
  }
  char len[32] = "<no cert>";
  if (cert_len != nullptr && *cert_len > 0)
    snprintf(len, sizeof len, "%d", *cert_len);
  KSSL_TRC_ARG a[] = {Arg("subject    ", subject_dn != nullptr ? *subject_dn : nullptr),
                      Arg("issuer     ", issuer_dn != nullptr ? *issuer_dn : nullptr), Arg("cert_len   ", len),
                      Arg("csuite_name", csuite_name != nullptr ? *csuite_name : nullptr)};
  const int out = KSSL_ARG_TEXT | KSSL_ARG_OUT;
  KuvPSSLApiTrace(KuvISSLIsValidHdl(session) ? session : nullptr, func, rc, KSSL_ARGS(out, out, out, out, 0), a);
  return rc;
}

// Public query of the peer chain and cipher details; KuvISSLGetPeerInfo runs first so the first
// chain entry is in place before the rest is added behind it.
int KuvSSLGetPeerInfo2(KSSL_HDL session, unsigned char exclude_root, const KSSL_CHAIN_ENTRY **cert_array,
                       int *cert_array_size, const unsigned char **cipher_id, int *cipher_id_len,
                       int *cipher_key_size) {
  static const char func[] = "KuvSSLGetPeerInfo2";
  if (cert_array != nullptr)
    *cert_array = nullptr;
  if (cipher_id != nullptr)
    *cipher_id = nullptr;
  for (int *n : {cert_array_size, cipher_id_len, cipher_key_size})
    if (n != nullptr)
      *n = 0;
  // Each pointer pair, array with size and id with length, must be given together.
  int rc = (cert_array == nullptr) != (cert_array_size == nullptr) || (cipher_id == nullptr) != (cipher_id_len == nullptr)
               ? KSSLERR_FUNC_ARGS
               : PeerState(session);
  if (rc == 0)
    rc = KuvISSLGetPeerInfo(session, 0);
  KSSL_CHAIN_ENTRY *chain = nullptr;
  int32_t count = 0;
  unsigned char hasRoot = 0;
  if (rc == 0)
    rc = KuvISSLGetPeerInfo2(session, &chain, &count, &hasRoot, 0);
  if (rc == 0) {
    // exclude_root drops the last entry when a root is marked and there is more than one entry;
    // for example, 3 entries are reported as 2, while a lone certificate stays at 1.
    if (exclude_root && hasRoot && count > 1)
      --count;
    if (cert_array != nullptr) {
      *cert_array = chain;
      *cert_array_size = count;
    }
    if (cipher_id != nullptr) {
      *cipher_id = session->cipher_id;
      *cipher_id_len = session->cipher_id_len;
    }
    if (cipher_key_size != nullptr)
      *cipher_key_size = session->cipher_key_size;
  }
  char cipher[32] = "<Not available>";
  // The cipher id is shown as hex of its first two or three bytes; a shorter id shows <Not
  // available>.
  if (rc == 0 && session->cipher_id_len >= 2) {
    const unsigned char *c = session->cipher_id;
    if (session->cipher_id_len >= 3)
      snprintf(cipher, sizeof cipher, "%02x%02x%02x", c[0], c[1], c[2]);
    else
      snprintf(cipher, sizeof cipher, "%02x%02x", c[0], c[1]);
  }
  char args[192];
  snprintf(args, sizeof args, "#certs= %d, keysize= %d, cipher= %.128s", count, rc == 0 ? session->cipher_key_size : 0,
           cipher);
  TraceText(session, func, rc, "args          ", args);
  return rc;
}

namespace {

// A session parameter text of the implementation, fetched once into place.
void FetchText(KSSL_HDL h, int sparam, char **place) {
  // A filled place is kept, so the parameter is fetched at most once per session.
  if (*place != nullptr)
    return;
  char buf[259] = {};
  int len = static_cast<int>(sizeof buf);
  // The wrapper gets the buffer size in len. A failed call, a zero len, an empty text or a failed
  // strdup leaves place null, so the next query asks again; the last byte is forced to zero before
  // the copy.
  if (fp_SSLwrap->GetSessionParam(h, sparam, &len, buf) == 0 && len > 0 && buf[0] != '\0') {
    buf[sizeof buf - 1] = '\0';
    *place = strdup(buf);
  }
}

} // namespace

// Public query of the protocol name, cipher suite, peer subject, ALPN result and SNI hostname;
// every output is optional, and the returned texts point into the handle.
int KuvSSLGetPeerInfo3(KSSL_HDL session, const char **proto_vers, const char **csuite_name, int *csuite_id,
                       const char **peer_subj_name, const char **alpn_result, const char **tlsext_sni) {
  static const char func[] = "KuvSSLGetPeerInfo3";
  for (const char **t : {proto_vers, csuite_name, peer_subj_name, alpn_result, tlsext_sni})
    if (t != nullptr)
      *t = nullptr;
  if (csuite_id != nullptr)
    *csuite_id = 0;
  int rc = PeerState(session);
  if (rc == 0)
    rc = KuvISSLGetPeerInfo(session, 0);
  if (rc == 0) {
    // A proto_version of 0 leaves the name null rather than giving v?.?.
    if (proto_vers != nullptr && session->proto_version != 0)
      *proto_vers = KuvISSLProtoVersString(session->proto_version);
    if (csuite_name != nullptr)
      *csuite_name = session->csuite_name;
    if (csuite_id != nullptr)
      *csuite_id = session->csuite_id;
    if (peer_subj_name != nullptr)
      *peer_subj_name = *Peer(session).subject;
    if (alpn_result != nullptr) {
      FetchText(session, KSSL_SPARAM_TLSEXT_ALPN_RESULT, &session->alpn_result);
      *alpn_result = session->alpn_result;
    }
    if (tlsext_sni != nullptr) {
      FetchText(session, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &session->sni_hostname);
      *tlsext_sni = session->sni_hostname;
    }
  }
  char args[400] = "";
  if (ct_level >= 2 && rc == 0) {
    size_t at = 0;
    // Appends while room remains; snprintf returns the length it wanted, so at can pass the buffer
    // size, after which nothing more is added.
    auto add = [&](const char *fmt, auto... v) {
      if (at < sizeof args)
        at += static_cast<size_t>(snprintf(args + at, sizeof args - at, fmt, v...));
    };
    if (proto_vers != nullptr)
      add("pv=%.10s:", *proto_vers != nullptr ? *proto_vers : "");
    if (csuite_name != nullptr)
      add("cs=%.48s:", *csuite_name != nullptr ? *csuite_name : "");
    // The id is shown as its two low bytes, so 0x1234 gives {0x12,0x34}.
    if (csuite_id != nullptr && *csuite_id != 0)
      add("cs_id={0x%02x,0x%02x}:", (*csuite_id >> 8) & 0xff, *csuite_id & 0xff);
    if (alpn_result != nullptr)
      add("alpn=%.20s:", *alpn_result != nullptr ? *alpn_result : "");
    if (tlsext_sni != nullptr)
      add("sni=%.20s:", *tlsext_sni != nullptr ? *tlsext_sni : "");
    if (peer_subj_name != nullptr)
      add("peer=<%.255s>", *peer_subj_name != nullptr ? *peer_subj_name : "<no_peer_cert>");
    // Any text longer than 384 characters, written or wanted, is cut at 384.
    if (at > 384)
      args[384] = '\0';
  }
  TraceText(session, func, rc, "args          ", args);
  return rc;
}
