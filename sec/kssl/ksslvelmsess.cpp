// The SSL adapter over the crypto library: sessions, their preparation,
// handshakes with their final checks, the server name a client sends and a
// server reads from the ClientHello, the client session cache, and the
// session parameters.
#include "sec/kssl/ksslvelmi.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"

using namespace ksslvelmi;

// ---- sessions and handshakes -------------------------------------------------------------

namespace ksslvelmi {

// Anonymous clients count as clients too, so client-only steps such as automatic SNI run for both
// client roles.
bool velmssl_IsClient(KSSL_HDL h) { return h->role == KSSL_ROLE_CLIENT || h->role == KSSL_ROLE_ANON_CLIENT; }

// Asks the library why the call that returned rc stopped. A null SSL or a failed query both give
// KUVCR_IO_UNKNOWN, so callers can compare the result without checking the query first.
int velmssl_IoCode(KUVCR_SSL *ssl, int rc) {
  int code = KUVCR_IO_UNKNOWN;
  if (ssl == nullptr || VF(SSL_check_last_io)(ssl, rc, &code) != 1)
    code = KUVCR_IO_UNKNOWN;
  return code;
}

// Reads the handshake state of the SSL object. A null SSL or a failed query both give 0.
int velmssl_StateOf(KUVCR_SSL *ssl) {
  int state = 0;
  if (ssl != nullptr && VF(SSL_get_state)(ssl, &state) != 1)
    state = 0;
  return state;
}

// The status of the session's socket: 0, -10 or another failure.
int velmssl_SocketStatus(KSSL_HDL h, unsigned char restoreBlocking) {
  // A session with an si socket asks that socket; otherwise the ni handle answers. restoreBlocking
  // reaches only the si socket's check.
  if (h->si_sock != nullptr)
    return KuvISSLSiSockGetStatus(h->si_sock, restoreBlocking);
  return KuvISSLNiHdlGetStatus(h->ni_hdl);
}

} // namespace ksslvelmi

namespace {

// The verify mode of a role and certificate mode; -1 when the pair has none.
int velmssl_VerifyModeOf(KSSL_ROLE_T role, KSSL_AUTH_T auth) {
  // The lookup matches the exact pair, row by row. A plain client with KSSL_AUTH_ASK_CLIENT_CERT,
  // for example, has no row and gets -1, which velmssl_SSL_prepare turns into
  // KSSLERR_BAD_AUTH_TYPE.
  static const struct {
    KSSL_ROLE_T role;
    KSSL_AUTH_T auth;
    int mode;
  } table[] = {{KSSL_ROLE_CLIENT, KSSL_AUTH_NO_CLIENT_CERT, 11},
               {KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, 3},
               {KSSL_ROLE_CLIENT, KSSL_AUTH_ANON_SRVCERT_NO_VERIFY, 8},
               {KSSL_ROLE_CLIENT, KSSL_AUTH_SRVCERT_NO_VERIFY, 0},
               {KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT, 0},
               {KSSL_ROLE_SERVER, KSSL_AUTH_ASK_CLIENT_CERT, 1},
               {KSSL_ROLE_SERVER, KSSL_AUTH_REQUIRE_CLIENT_CERT, 3},
               {KSSL_ROLE_ANON_CLIENT, KSSL_AUTH_NO_CLIENT_CERT, 11},
               {KSSL_ROLE_ANON_CLIENT, KSSL_AUTH_ANON_SRVCERT_NO_VERIFY, 8}};
  for (const auto &r : table)
    if (r.role == role && r.auth == auth)
      return r.mode;
  return -1;
}

// Nulls the owner's pointer after the free, so a second call, or SessionDone after a setter has
// cleared the field, does no harm.
void velmssl_FreeText(char **t) {
  free(*t);
  *t = nullptr;
}

// A list on the handle or one on its context counts. The handshake checks and the ALPN getter ask
// the library for a result only when either list is non-empty.
bool velmssl_HasAlpnList(KSSL_HDL h, const VELM_SESSION *rec) {
  return h->alpn_list.alpn_count > 0 || (rec->ctx != nullptr && rec->ctx->alpn_list.alpn_count > 0);
}

// The level-2 line of a completed handshake: new or resumed, version, suite.
void velmssl_TraceNewOrResumed(const char *op, KUVCR_SSL *ssl, bool resumed, const char *version) {
  // Returns before the cipher query, so the lookup costs nothing when tracing is below level 2.
  if (ct_level < 2)
    return;
  char *name = nullptr;
  int32_t id = 0;
  velmssl_cur_cipher_suite(op, ssl, 1, &name, &id);
  // The two suite bytes are split from id, so an id of 0xC02F prints as {c0,2f}.
  KuvISSLTrc(2, "  %s (%.32s, %.64s{%02x,%02x})\n", resumed ? "Cached session resumed" : "New session", version,
             name != nullptr ? name : "<?missing cipher suite name?>", (id >> 8) & 0xff, id & 0xff);
  free(name);
}

// A handle that has done more than one handshake gets the renegotiation label.
void velmssl_TraceSessionId(const VELM_SESSION *rec, KSSL_HDL h) {
  if (ct_level >= 3)
    KuvISSLHexDump(3, h->handshake_count > 1 ? "renego SSL session ID" : "new SSL session ID", rec->session_id,
                   static_cast<size_t>(rec->session_id_len));
}

// The ClientHello reader's cursor: every read is checked against the end.
struct Cursor {
  // p is the start of the buffer. at and end are offsets into it, and every read moves at forward.
  const unsigned char *p;
  size_t at, end;
  // Checks at <= end first so that end - at cannot wrap around when at has run past end. Then it
  // compares n against the bytes that remain.
  bool Need(size_t n) const { return at <= end && n <= end - at; }
  // Reads one byte and advances. On failure at stays where it was.
  bool U8(unsigned &v) {
    if (!Need(1))
      return false;
    v = p[at++];
    return true;
  }
  // Reads a big-endian 16-bit value, so the bytes 01 05 give 261.
  bool U16(unsigned &v) {
    if (!Need(2))
      return false;
    v = (static_cast<unsigned>(p[at]) << 8) | p[at + 1];
    at += 2;
    return true;
  }
  // Advances without reading, and only within the bounds.
  bool Skip(size_t n) {
    if (!Need(n))
      return false;
    at += n;
    return true;
  }
};

} // namespace

// Allocates a zeroed VELM_SESSION, hangs it on the handle and works out which role's default
// credential the session will need. A plain client whose auth type is neither USE_CLIENT_CERT nor
// SRVCERT_NO_VERIFY is served by the anonymous default. It becomes ANON_CLIENT once that default
// exists. On any error the session is torn down again through VelmSSL_SessionDone, so the handle
// never keeps a half-built session.
int VelmSSL_SessionInit(KSSL_HDL h) {
  VELM_SESSION *rec = static_cast<VELM_SESSION *>(calloc(1, sizeof(VELM_SESSION)));
  if (rec == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  // The flag is set from creation on, before the socket is prepared.
  rec->hs_in_progress = 1;
  h->impl_session = rec;
  KSSL_ROLE_T need = 0;
  bool becomesAnonymous = false;
  int rc = 0;
  switch (h->role) {
  case KSSL_ROLE_SERVER: need = KSSL_ROLE_SERVER; break;
  case KSSL_ROLE_ANON_CLIENT:
    // An anonymous client accepts only these two auth types. Any other is an argument error, but
    // need is still set.
    if (h->auth_type != KSSL_AUTH_NO_CLIENT_CERT && h->auth_type != KSSL_AUTH_ANON_SRVCERT_NO_VERIFY)
      rc = KSSLERR_FUNC_ARGS;
    need = KSSL_ROLE_ANON_CLIENT;
    break;
  case KSSL_ROLE_CLIENT:
    if (h->auth_type == KSSL_AUTH_USE_CLIENT_CERT || h->auth_type == KSSL_AUTH_SRVCERT_NO_VERIFY) {
      need = KSSL_ROLE_CLIENT;
    } else {
      need = KSSL_ROLE_ANON_CLIENT;
      becomesAnonymous = true;
    }
    break;
  default: rc = KSSLERR_BAD_ROLE;
  }
  if (rc == 0) {
    // An empty default slot for the needed role means there is no credential to fall back on.
    if (*velmssl_DefaultHdl(need) == nullptr) {
      // The caller must give the session a credential before its start.
      h->state = KSSL_STATE_NO_CRED;
      // When no_default_cred is set, a missing default is allowed and the session waits in
      // KSSL_STATE_NO_CRED. Otherwise init fails, although the state has already been set.
      if (!no_default_cred)
        rc = KSSLERR_ROLE_NOT_AVAIL;
    } else if (becomesAnonymous) {
      // The role changes only when the anonymous default exists. In the NO_CRED case a plain
      // client keeps KSSL_ROLE_CLIENT.
      h->role = KSSL_ROLE_ANON_CLIENT;
    }
  }
  if (rc != 0)
    VelmSSL_SessionDone(h);
  return rc;
}

// Sends what remains in the library's output buffer, starting at out_written. Partial writes add
// to out_written, so the next call resumes where this one stopped. With nothing pending it returns
// 0 without touching the network.
int velmssl_write_pending(KSSL_HDL h, int *timeoutMs) {
  VELM_SESSION *rec = velmssl_session(h);
  KUVCR_MEM *out = rec->out_mem;
  if (out == nullptr || out->length <= rec->out_written)
    return 0;
  // The first byte of the whole buffer, not of the unsent part, is taken as the record type of
  // everything pending.
  const unsigned char first = static_cast<unsigned char>(out->data[0]);
  if (first == 22)
    rec->hs_output_pending = 1;
  int32_t n = 0;
  int rc = KuvISSLNetWrite(h, out->data + rec->out_written, out->length - rec->out_written, timeoutMs, &n);
  // n is added whatever rc says, so bytes sent before a would-block are not sent twice.
  rec->out_written += n;
  if (rec->out_written >= out->length) {
    // The peer answers a handshake flight only once it has it all.
    if (first == 22 || first == 20)
      h->rx_drained = 1;
    // Emptying the memory buffer in place lets the library write its next output from the start.
    // out_written is reset with it so the two stay in step.
    out->length = 0;
    rec->out_written = 0;
    // The pending flag is dropped only once the handshake has connected. A flight finished earlier
    // leaves it set.
    if (rec->hs_output_pending && velmssl_StateOf(rec->ssl) == kStateConnected)
      rec->hs_output_pending = 0;
  }
  return rc;
}

// Tears a session down in a fixed order: flush output left from non-blocking writes, shut down,
// send the close_notify that memory-BIO modes queue, then free the SSL object, any unhanded BIOs,
// the cache reference, the context, the texts and the record. With KSSL_IO_NO_WAIT_CLOSE a
// would-block returns early with everything intact, so the caller can simply call again.
int VelmSSL_SessionDone(KSSL_HDL h) {
  static const char func[] = "VelmSSL_SessionDone";
  velmssl_ClearErrors();
  VELM_SESSION *rec = velmssl_session(h);
  // A second call finds no session and returns 0, so repeated teardown does no harm.
  if (rec == nullptr)
    return 0;
  // Every block mode except OLD uses memory BIOs. The library never touches the socket in those
  // modes, so this code must send its output itself.
  const bool memIo = h->blockmode != KSSL_BLOCKMODE_OLD;
  const bool noWait = (h->io_flags & KSSL_IO_NO_WAIT_CLOSE) != 0;
  bool haveWrite = false, unsent = false;
  int writeRc = 0, shutRc = 0;
  // Only NB mode flushes here. Data left from earlier writes goes out ahead of the close_notify
  // that SSL_shutdown appends to the same buffer.
  if (h->blockmode == KSSL_BLOCKMODE_NB && rec->out_mem != nullptr && rec->out_mem->length > rec->out_written) {
    int t = h->timeout;
    int w = velmssl_write_pending(h, &t);
    // Without no-wait, the unsent rest is abandoned and reported as KSSLERR_UNSENT_DATA. That also
    // skips the later close_notify flush.
    if (w == KSSLERR_EWOULDBLOCK) {
      if (noWait)
        return KSSLERR_EWOULDBLOCK;
      unsent = true;
      writeRc = KSSLERR_UNSENT_DATA;
      haveWrite = true;
    } else if (w != 0) {
      writeRc = w;
      haveWrite = true;
    }
  }
  if (rec->ssl != nullptr) {
    int x = 0;
    // Receives the library's shutdown output, which is not used here.
    if (VF(SSL_shutdown)(rec->ssl, &x) != 1) {
      const int code = velmssl_IoCode(rec->ssl, 0);
      // I/O codes below SHOULD_HANDSHAKE, or a missing close_notify, are taken as the peer having
      // gone. They are not traced as errors.
      if (code < KUVCR_IO_SHOULD_HANDSHAKE || velmssl_LastError() == KUVCR_E_NO_CLOSE_NOTIFY) {
        velmssl_ClearErrors();
        // The library wrote to the socket itself and found the peer gone.
        if (!memIo)
          shutRc = KSSLERR_CONN_CLOSED;
      } else {
        velmssl_ErrTrace(func, "SSL_shutdown", h, rec->ssl, 0);
        shutRc = KSSLERR_SSL_SHUTDOWN;
      }
    } else if (!memIo && h->state == KSSL_STATE_ESTABLISHED && velmssl_SocketStatus(h, 1) == KSSLERR_CONN_CLOSED) {
      shutRc = KSSLERR_CONN_CLOSED;
    }
    // Skipped when the first flush already failed, so one failure is not reported twice. Otherwise
    // the close_notify just queued by SSL_shutdown goes out here.
    if (memIo && !unsent && !haveWrite && rec->out_mem != nullptr && rec->out_mem->length > rec->out_written) {
      int t = h->timeout;
      int w = velmssl_write_pending(h, &t);
      // A peer that closed while close_notify was being sent clears any shutdown error. Only the
      // write error is reported.
      if (w == KSSLERR_CONN_CLOSED) {
        shutRc = 0;
        writeRc = w;
        haveWrite = true;
      } else if (w == KSSLERR_EWOULDBLOCK) {
        if (noWait)
          return KSSLERR_EWOULDBLOCK;
        // This code differs from KSSLERR_UNSENT_DATA, so the caller can tell that only the
        // close_notify was lost.
        writeRc = KSSLERR_UNSENT_CLNOTIFY;
        haveWrite = true;
      } else if (w != 0) {
        writeRc = w;
        haveWrite = true;
      }
    }
    if (VF(SSL_free)(rec->ssl) != 1)
      velmssl_ErrTrace(func, "SSL_free", h, nullptr, 0);
    rec->ssl = nullptr;
    // The memory BIOs it was given went with it.
    rec->in_mem = rec->out_mem = nullptr;
  }
  // BIOs made for a preparation that failed before they were handed over.
  for (KUVCR_BIO *b : {rec->in_bio, rec->out_bio})
    if (b != nullptr)
      VF(BIO_free)(b);
  // Nulled so a repeated path cannot free them twice.
  rec->in_bio = rec->out_bio = nullptr;
  // A failed client session must not be resumed by the next connection.
  if (h->state == KSSL_STATE_FAILED)
    KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
  else
    KuvISSLReleaseCacheEntry(&rec->cache_entry, 0);
  h->cred_hdl = nullptr;
  // pse_name points at the context's name, so it is cleared before the context reference goes.
  rec->pse_name = nullptr;
  KuvISSLReleaseCTX(&rec->ctx, 0);
  velmssl_FreeText(&rec->server_name);
  velmssl_FreeText(&rec->alpn_result);
  free(rec->rbuf.data);
  memset(rec, 0, sizeof *rec);
  free(rec);
  h->impl_session = nullptr;
  // A write failure takes precedence: a lost close_notify is reported even if the shutdown also
  // failed.
  return haveWrite ? writeRc : shutRc;
}

// Puts the socket into blocking mode for OLD and into non-blocking mode otherwise, checks that it
// is still usable, and makes sure h->si_sock is set. It then marks a handshake as starting.
// Servers also get first_record_pending, which velmssl_server_first_record clears when it sees the
// first record.
int velmssl_socket_prepare(KSSL_HDL h) {
  VELM_SESSION *rec = velmssl_session(h);
  const bool blocking = h->blockmode == KSSL_BLOCKMODE_OLD;
  int rc = h->si_sock != nullptr ? KuvISSLSiSetBlockmode(h->si_sock, blocking ? 1 : 0)
                                 : KuvISSLNiSetBlockmode(h->ni_hdl, blocking ? 1 : 0);
  if (rc != 0)
    return rc;
  rc = velmssl_SocketStatus(h, blocking ? 1 : 0);
  if (rc != 0)
    return rc;
  if (h->si_sock == nullptr) {
    // The si socket is copied into the handle itself, so h->si_sock stays valid for the life of
    // the session without an allocation of its own.
    rc = KuvISSLGetSiSockFromNiHdl(h->ni_hdl, &h->si_sock_copy);
    if (rc != 0)
      return rc;
    h->si_sock = &h->si_sock_copy;
  }
  rec->hs_in_progress = 1;
  rec->hs_output_pending = 1;
  if (h->role == KSSL_ROLE_SERVER)
    rec->first_record_pending = 1;
  if (blocking)
    return 0;
  // Modes other than OLD need non-blocking support from the library; without it the session cannot
  // start.
  return non_blocking_avail ? 0 : KSSLERR_LIB_WITHOUT_NONBLOCK;
}

// Builds the SSL object from the session's context, then sets its type by role, the verify mode
// from velmssl_SSL_prepare and the handle's ALPN list. Any failure frees the new object, so
// rec->ssl is set only when every step succeeded.
int velmssl_Create_SSL(KSSL_HDL h, VELM_SESSION *rec, KSSL_ROLE_T role) {
  static const char func[] = "velmssl_Create_SSL";
  KUVCR_SSL *ssl = nullptr;
  if (VF(SSL_new)(&ssl, static_cast<KUVCR_CTX *>(rec->ctx->ssl_ctx)) != 1 || ssl == nullptr) {
    velmssl_ErrTrace(func, "SSL_new", h, nullptr, 0);
    return KSSLERR_SSL_NEW;
  }
  int rc = 0;
  const char *failed = nullptr;
  if (VF(SSL_set_type)(ssl, role == KSSL_ROLE_SERVER ? KUVCR_TYPE_SERVER : KUVCR_TYPE_CLIENT) != 1) {
    failed = "SSL_set_type";
    rc = KSSLERR_SSL_SET_TYPE;
  } else if (VF(SSL_set_verify_mode)(ssl, rec->verify_mode) != 1) {
    failed = "SSL_set_verify_mode";
    rc = KSSLERR_SSL_SET_VERIFY_MODE;
  } else if (h->alpn_list.alpn_count > 0 && VF(SSL_set_alpn_protocols) != nullptr) {
    rc = velmssl_push_alpn_list(nullptr, ssl, &h->alpn_list);
  }
  // An ALPN failure carries no call name, so only the two setter failures are traced here.
  if (failed != nullptr)
    velmssl_ErrTrace(func, failed, h, ssl, 0);
  if (rc != 0) {
    if (VF(SSL_free)(ssl) != 1)
      velmssl_ErrTrace(func, "SSL_free", h, nullptr, 0);
    return rc;
  }
  rec->ssl = ssl;
  return 0;
}

namespace {

// The session takes a reference on the context of a default credential.
int velmssl_UseDefaultCtx(KSSL_HDL h, VELM_SESSION *rec, CRED_HDL cred) {
  int rc = KuvISSLUseCTXbyCredHdl(cred, &rec->ctx);
  if (rc != 0)
    return rc;
  h->cred_hdl = cred;
  rec->pse_name = rec->ctx->cred_name;
  return 0;
}

} // namespace

// Works out the verify mode, picks a context (one already chosen, otherwise the role's default),
// builds the SSL object, and then binds it to the socket descriptor (OLD mode) or to a new pair of
// memory BIOs. Servers refresh their cache expiry first. Clients first offer a cached session for
// resumption and set their SNI name.
int velmssl_SSL_prepare(KSSL_HDL h) {
  static const char func[] = "velmssl_SSL_prepare";
  VELM_SESSION *rec = velmssl_session(h);
  velmssl_ClearErrors();
  const int mode = velmssl_VerifyModeOf(h->role, h->auth_type);
  if (mode < 0)
    return KSSLERR_BAD_AUTH_TYPE;
  rec->verify_mode = mode;
  int rc = 0;
  if (h->role == KSSL_ROLE_SERVER) {
    if (rec->ctx == nullptr) {
      if (server_cred_hdl == nullptr)
        return KSSLERR_CRED_NOT_FOUND;
      // A server with a credential bundle must already have a context taken from the bundle.
      // Falling back to the default credential is refused.
      if (h->cred_bundle != nullptr)
        return KSSLERR_MISSING_SESSION_CRED;
      if ((rc = velmssl_UseDefaultCtx(h, rec, server_cred_hdl)) != 0)
        return rc;
    }
    // A context given by the caller may leave pse_name unset, so it is filled from the context
    // here.
    if (rec->pse_name == nullptr)
      rec->pse_name = rec->ctx->cred_name;
    KuvISSLServerCacheExpiration(rec->ctx, 0);
    if ((rc = velmssl_Create_SSL(h, rec, h->role)) != 0)
      return rc;
  } else {
    if (rec->ctx == nullptr) {
      CRED_HDL def = h->role == KSSL_ROLE_ANON_CLIENT ? anon_cred_hdl : client_cred_hdl;
      if (def == nullptr)
        return KSSLERR_CRED_NOT_FOUND;
      if ((rc = velmssl_UseDefaultCtx(h, rec, def)) != 0)
        return rc;
    }
    if (rec->pse_name == nullptr)
      rec->pse_name = rec->ctx->cred_name;
    if ((rc = velmssl_Create_SSL(h, rec, h->role)) != 0)
      return rc;
    const char *target = h->target_hostname;
    // The cache lookup's error is held until after the SNI step. A name is set on the SSL object
    // even when the lookup fails, though the function still returns that error.
    int cacheRc = KuvISSLUseSessionCache(target, target != nullptr ? static_cast<int64_t>(strlen(target)) : 0,
                                         rec->server_name, rec->ctx->ssl_ctx, h->auth_type, rec->ssl,
                                         velmssl_CopySessionBySSL, &rec->cache_entry);
    if (rec->server_name != nullptr) {
      // A missing SSL_ctrl counts as r = 0. Either failure is only traced, and the handshake
      // proceeds without SNI.
      int r = VF(SSL_ctrl) != nullptr ? VF(SSL_ctrl)(rec->ssl, KUVCR_CTRL_SET_SNI, nullptr, rec->server_name) : 0;
      if (r != 1)
        KuvISSLTrc(1, "  SSL:SSL_ctrl(SSL_CTRL_SET_TLSEXT_SNI_HOSTNAME) FAILED with rc=%d\n", r);
    }
    if (cacheRc != 0)
      return cacheRc;
  }
  if (h->blockmode == KSSL_BLOCKMODE_OLD) {
    if (VF(SSL_set_fd)(rec->ssl, h->si_sock->socketNo) != 1) {
      velmssl_ErrTrace(func, "SSL_set_fd(socket)", h, rec->ssl, 0);
      return KSSLERR_SSL_SET_FD;
    }
    return 0;
  }
  // If the first BIO_new fails, the second is not tried. Any BIO already made stays in rec and is
  // freed by VelmSSL_SessionDone.
  if (VF(BIO_new)(&rec->in_bio, KUVCR_BIO_TYPE_MEM) != 1 || VF(BIO_new)(&rec->out_bio, KUVCR_BIO_TYPE_MEM) != 1) {
    velmssl_ErrTrace(func, "BIO_new(BIO_TYPE_MEM)", h, rec->ssl, 0);
    return KSSLERR_BIO_MEM_NEW;
  }
  if (VF(SSL_set_bio)(rec->ssl, rec->in_bio, rec->out_bio) != 1) {
    velmssl_ErrTrace(func, "SSL_set_bio(SSL,BIO_MEM_read,BIO_MEM_write)", h, rec->ssl, 0);
    return KSSLERR_SSL_SET_BIO;
  }
  // The SSL object owns them now.
  KUVCR_BIO *in = rec->in_bio, *out = rec->out_bio;
  rec->in_bio = rec->out_bio = nullptr;
  // Failure to switch read-ahead on is traced but not fatal.
  if (VF(SSL_set_read_ahead_mode)(rec->ssl, 1) != 1)
    velmssl_ErrTrace(func, "SSL_set_read_ahead_mode(ON)", h, rec->ssl, 0);
  // out_mem and in_mem are the buffers inside the BIOs. velmssl_write_pending and
  // VelmSSL_SessionDone read out_mem directly. Both are nulled on failure so that neither is left
  // set without the other.
  if (VF(BIO_mem_get_mem)(out, &rec->out_mem) != 1 || rec->out_mem == nullptr ||
      VF(BIO_mem_get_mem)(in, &rec->in_mem) != 1 || rec->in_mem == nullptr) {
    rec->in_mem = rec->out_mem = nullptr;
    velmssl_ErrTrace(func, "BIO_mem_get_mem", h, rec->ssl, 0);
    return KSSLERR_BIO_ERROR;
  }
  return 0;
}

// Both default to "v?.?", so callers can print them whatever the query gives.
void velmssl_get_protocol_versions(KUVCR_SSL *ssl, const char **negotiated, const char **peer) {
  *negotiated = *peer = "v?.?";
  int n = 0, p = 0;
  if (ssl != nullptr && VF(SSL_get_protocol_version_numbers) != nullptr &&
      VF(SSL_get_protocol_version_numbers)(ssl, &n, &p) == 1) {
    *negotiated = KuvISSLProtoVersString(n);
    *peer = KuvISSLProtoVersString(p);
  }
}

// Copies the negotiated protocol into a 256-byte stack buffer. The length is clamped to 0..255 so
// the terminator always fits. A heap copy replaces rec->alpn_result only when the result is
// non-empty, so an empty answer keeps any earlier result. A failed query is only traced; running
// out of memory is the only error returned.
int velmssl_get_alpn_result(const char *op, VELM_SESSION *rec) {
  if (rec->ssl == nullptr || VF(SSL_get_alpn_protocol) == nullptr)
    return 0;
  char buf[256];
  int len = 255;
  if (VF(SSL_get_alpn_protocol)(rec->ssl, buf, &len) != 1) {
    KuvISSLTrc(2, "  Huh?  SSL::SSL_get_alpn_protocol() failed!?\n");
    return 0;
  }
  if (len < 0)
    len = 0;
  if (len > 255)
    len = 255;
  buf[len] = '\0';
  KuvISSLTrc(3, "  ALPN-result: \"%.256s\"\n", buf);
  if (buf[0] != '\0') {
    char *copy = strdup(buf);
    if (copy == nullptr) {
      KuvISSLTrc(1, "%.64s(): out of memory for the ALPN result\n", op);
      return KSSLERR_OUT_OF_MEMORY;
    }
    free(rec->alpn_result);
    rec->alpn_result = copy;
  }
  return 0;
}

// *len is the capacity on entry and the id length on return. The buffer is zeroed first, so a
// failure leaves zeros and *len 0. A longer id is cut to the capacity: with 32 bytes of room and
// 40 reported, *len becomes 32.
void velmssl_get_session_id(VELM_SESSION *rec, unsigned char *buf, int32_t *len) {
  static const char func[] = "velmssl_get_session_id";
  memset(buf, 0, static_cast<size_t>(*len));
  KUVCR_SESSION *session = nullptr;
  int n = *len;
  if (VF(SSL_get_session)(rec->ssl, &session) != 1 || session == nullptr) {
    velmssl_ErrTrace(func, "SSL_get_session", nullptr, rec->ssl, 0);
    *len = 0;
    return;
  }
  if (VF(SSL_SESSION_get_session_id)(session, buf, &n) != 1) {
    velmssl_ErrTrace(func, "SSL_SESSION_get_session_id", nullptr, rec->ssl, 0);
    *len = 0;
    return;
  }
  *len = n < 0 ? 0 : (n > *len ? *len : n);
}

// Matches the free callback the cache takes. It does nothing for a null SSL or a library without
// SSL_free.
void velmssl_FreeSSL(void *ssl) {
  if (ssl != nullptr && VF(SSL_free) != nullptr)
    VF(SSL_free)(static_cast<KUVCR_SSL *>(ssl));
}

// The cache calls this to copy a cached session onto a new SSL object. Any failure becomes
// KSSLERR_INTERNAL_BUG.
int velmssl_CopySessionBySSL(void *ssl, void *cached) {
  static const char func[] = "velmssl_CopySessionBySSL";
  if (VF(SSL_set_session_by_ssl)(static_cast<KUVCR_SSL *>(ssl), static_cast<KUVCR_SSL *>(cached)) != 1) {
    KuvISSLTrc(3, "  %.64s(): SSL_set_session_by_ssl() failed!\n", func);
    velmssl_ErrTrace(func, "SSL_set_session_by_ssl", nullptr, static_cast<KUVCR_SSL *>(ssl), 0);
    return KSSLERR_INTERNAL_BUG;
  }
  return 0;
}

// Stores a duplicate of the current SSL object under the target hostname, the SNI name, the
// context and the auth type. A session without an id is removed instead of stored. With a cache
// size of 0 nothing is stored, though deleteFirst has already dropped the old entry. The new entry
// replaces the session's reference only after it was added; on failure the duplicate is freed.
void velmssl_AddSSL2Cache(KSSL_HDL h, int deleteFirst) {
  static const char func[] = "velmssl_AddSSL2Cache";
  VELM_SESSION *rec = velmssl_session(h);
  if (deleteFirst)
    KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
  if (rec->session_id_len == 0) {
    KuvISSLTrc(2, "  %.64s(): session_id_len==0 -- session not cache-able\n", func);
    KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
    return;
  }
  if (kssl_client_cache_size <= 0)
    return;
  KuvISSLTrc(3, "  %.64s(): Creating new KSSL_CACHE entry\n", func);
  KUVCR_SSL *copy = nullptr;
  if (VF(SSL_duplicate)(rec->ssl, &copy) != 1 || copy == nullptr) {
    velmssl_ErrTrace(func, "SSL_duplicate", h, rec->ssl, 0);
    return;
  }
  const char *target = h->target_hostname;
  KSSL_CACHE_ENTRY *entry = nullptr;
  int rc = KuvISSLAddToCache(target, target != nullptr ? static_cast<int64_t>(strlen(target)) : 0, rec->server_name,
                             rec->ctx, h->auth_type, copy, velmssl_FreeSSL, &entry);
  if (rc != 0 || entry == nullptr) {
    if (VF(SSL_free)(copy) != 1)
      velmssl_ErrTrace(func, "SSL_free", h, nullptr, 0);
    return;
  }
  // The entry the session held is dropped before the new one takes its place, so the session holds
  // at most one.
  KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
  rec->cache_entry = entry;
}

// Refreshes the cache after a renegotiation. If the id is missing or unchanged, nothing happens.
// Otherwise the new id is stored and cached with deleteFirst 0; velmssl_AddSSL2Cache still drops
// the old entry once the new one is added.
void velmssl_cli_cache_update_on_renego(KSSL_HDL h) {
  VELM_SESSION *rec = velmssl_session(h);
  unsigned char id[32];
  int32_t len = sizeof id;
  velmssl_get_session_id(rec, id, &len);
  if (len == 0 || (len == rec->session_id_len && memcmp(id, rec->session_id, static_cast<size_t>(len)) == 0))
    return;
  memcpy(rec->session_id, id, static_cast<size_t>(len));
  rec->session_id_len = len;
  velmssl_AddSSL2Cache(h, 0);
  if (ct_level >= 2)
    velmssl_ShowCaDNames(rec->ssl, 2, 1);
  if (ct_level >= 3)
    KuvISSLHexDump(3, "renego SSL session ID", rec->session_id, static_cast<size_t>(rec->session_id_len));
}

namespace ksslvelmi {

// The peer's close, with or without its close_notify, ends the session
// quietly whichever call saw it.
bool velmssl_closed_by_peer(int code, unsigned long e) {
  // Relies on the order of the code values: every code at or below RECEIVED_CLOSE_NOTIFY means the
  // peer has closed.
  if (code <= KUVCR_IO_RECEIVED_CLOSE_NOTIFY) {
    KuvISSLTrc(3, "  peer has closed connection\n");
    velmssl_ClearErrors();
    return true;
  }
  if (e == KUVCR_E_NO_CLOSE_NOTIFY) {
    KuvISSLTrc(2, "  no SSL close notify alert messages have been exchanged\n");
    velmssl_ClearErrors();
    return true;
  }
  return false;
}

} // namespace ksslvelmi

// Judges a server handshake from the rc of SSL_accept or a non-blocking step. The ALPN result is
// read first, whatever the outcome. A failure is mapped to a KSSL code: specific library reasons
// first, then a peer close, then the socket's status. A success reads the resumed flag and the
// client certificates, enforces REQUIRE_CLIENT_CERT, gives new sessions the context's cache
// lifetime and stores the session id.
int velmssl_server_handshake_final(const char *op, const char *call, int defaultRc, KSSL_HDL h, int rc) {
  VELM_SESSION *rec = velmssl_session(h);
  KUVCR_SSL *ssl = rec->ssl;
  const char *negotiated = nullptr, *peerVersion = nullptr;
  velmssl_get_protocol_versions(ssl, &negotiated, &peerVersion);
  if (velmssl_HasAlpnList(h, rec)) {
    int arc = velmssl_get_alpn_result(op, rec);
    if (arc != 0)
      return arc;
  }
  if (rc <= 0) {
    const unsigned long e = velmssl_LastError();
    const int state = velmssl_StateOf(ssl);
    const int code = velmssl_IoCode(ssl, rc);
    // All three must agree before the failure is put down to a client that sent no TLS at all.
    if (code == KUVCR_IO_SSL && state == kStateNoTls && e == KUVCR_E_NO_TLS) {
      KuvISSLTrc(2, "  %.64s(): client doesn't talk SSL!\n", op);
      velmssl_ClearErrors();
      return KSSLERR_NO_SSL_REQUEST;
    }
    if (e == KUVCR_E_NO_SHARED_CIPHER || e == KUVCR_E_NO_CIPHERS) {
      KuvISSLTrc(1, " *** ERROR => No common SSL ciphersuite with SSL client!\n");
      if (ct_level >= 2) {
        velmssl_show_ssl_cipher_suites(ssl, op, 2);
        velmssl_show_client_cipher_suites(ssl, op, 2);
      }
      velmssl_ErrTrace_detail(h, call);
      return KSSLERR_NO_COMMON_CIPHERSUITE;
    }
    if (e == KUVCR_E_INAPPROPRIATE_FALLBACK) {
      KuvISSLTrc(1, " *** SSL-Info: Client-requested \"Kick Me\" Handshake failure (rfc7507 TLS_FALLBACK_SCSV)\n");
      velmssl_ErrTrace_detail(h, call);
      return KSSLERR_INAPPROPRIATE_FALLBACK;
    }
    if (e == KUVCR_E_NO_CLIENT_CERT) {
      KuvISSLTrc(1, " *** SSL-Info: Server-configured Handshake failure, client did not send _required_ client "
                    "cert\n");
      velmssl_ErrTrace_detail(h, call);
      return KSSLERR_MISSING_CLIENT_CERT;
    }
    // Checked after the specific reasons, so a reason the library reported still wins over a
    // close.
    if (velmssl_closed_by_peer(code, e))
      return KSSLERR_CONN_CLOSED;
    // A verdict of the library stands even when the client has gone after
    // its alert; only a failure without one is laid at the socket's door.
    const bool known = e == KUVCR_E_NO_COMMON_ALPN || e == KUVCR_E_PROTOCOL_VERSION || e == KUVCR_E_CERT_TIME ||
                       e == KUVCR_E_CERT_UNTRUSTED || e == KUVCR_E_HANDSHAKE_FAILURE;
    if (!known) {
      // Passes restoreBlocking 1 only in OLD mode, as velmssl_socket_prepare does.
      const int src = velmssl_SocketStatus(h, h->blockmode == KSSL_BLOCKMODE_OLD ? 1 : 0);
      if (src != 0) {
        velmssl_ClearErrors();
        return src;
      }
    }
    velmssl_showstate(ssl);
    // An ALPN mismatch returns before the error traces are written.
    if (e == KUVCR_E_NO_COMMON_ALPN)
      return KSSLERR_ALPN_NO_COMMON_PROTOCOL;
    velmssl_ErrTrace_detail(h, call);
    velmssl_ErrTrace(op, call, h, ssl, rc);
    if (e == KUVCR_E_PROTOCOL_VERSION)
      return KSSLERR_UNSUPP_PROTOCOL_VERSION;
    // On failure the peer certificates are still kept in rec->peer_certs when available. A failed
    // fetch only clears the error queue.
    if (VF(SSL_get_peer_certificates)(ssl, &rec->peer_certs) != 1)
      velmssl_ClearErrors();
    return e == KUVCR_E_CERT_TIME           ? KSSLERR_PEER_CERT_EXPIRED
           : e == KUVCR_E_CERT_UNTRUSTED    ? KSSLERR_PEER_CERT_UNTRUSTED
           : e == KUVCR_E_HANDSHAKE_FAILURE ? KSSLERR_HANDSHAKE_FAILURE
                                            : defaultRc;
  }
  int resumed = 0;
  if (VF(SSL_is_session_resumed)(ssl, &resumed) != 1)
    velmssl_ErrTrace(op, "SSL_is_session_resumed", h, ssl, rc);
  if (ct_level >= 3) {
    velmssl_show_ssl_cipher_suites(ssl, op, 3);
    velmssl_show_client_cipher_suites(ssl, op, 3);
  }
  const int state = velmssl_StateOf(ssl);
  if (state != kStateConnected)
    velmssl_showstate(ssl);
  // "No client certificate" lines are logged at level 1 when the handshake did not complete, and
  // at level 3 otherwise.
  const int lineLevel = state == kStateConnected ? 3 : 1;
  bool havePeer = false;
  if (h->auth_type != KSSL_AUTH_NO_CLIENT_CERT) {
    rec->peer_certs = nullptr;
    if (VF(SSL_get_peer_certificates)(ssl, &rec->peer_certs) == 1 && rec->peer_certs != nullptr) {
      int n = 1;
      // Counts certificates from index 1 upward, and the trace shows n - 1: three certificates
      // give FCPath-Len= 2.
      while (VF(aux_get_Certificate_n_from_Certificates)(rec->peer_certs, n + 1) != nullptr)
        ++n;
      havePeer = true;
      h->client_cert_received = 1;
      KuvISSLTrc(3, "  %.32s Client Certificate available (FCPath-Len= %d)\n",
                 h->auth_type == KSSL_AUTH_ASK_CLIENT_CERT ? "Optional" : "REQUIRED", n - 1);
    } else {
      rec->peer_certs = nullptr;
      if (velmssl_LastError() == KUVCR_E_NO_PEER_CERTS)
        velmssl_ClearErrors();
      else
        velmssl_ErrTrace(op, "SSL_get_peer_certificates", h, ssl, rc);
      KuvISSLTrc(lineLevel, "  No Client Certificate\n");
    }
  } else {
    KuvISSLTrc(lineLevel, "  No Client Cert requested (AUTH_%.64s)\n", KuvISSLAuthTypeName(h->auth_type));
  }
  // The certificates are read before this check, so the trace shows them even for an incomplete
  // handshake.
  if (state != kStateConnected) {
    KSSL_TRC_ERR("%.64s(): incomplete SSL handshake\n", op);
    return KSSLERR_UNKNOWN_BEHAVIOUR;
  }
  if (h->auth_type == KSSL_AUTH_REQUIRE_CLIENT_CERT && !havePeer) {
    KuvISSLTrc(3, "  Stop! Required client certificate not present\n");
    return KSSLERR_NO_CLIENT_CERT;
  }
  velmssl_TraceNewOrResumed(op, ssl, resumed != 0, negotiated);
  // Only new sessions get the context's cache lifetime. A session without a context gets 0.
  if (!resumed) {
    KUVCR_SESSION *session = nullptr;
    if (VF(SSL_get_session)(ssl, &session) != 1 || session == nullptr)
      velmssl_ErrTrace(op, "SSL_get_session", h, ssl, rc);
    else if (VF(SSL_SESSION_set_timeout)(session, rec->ctx != nullptr ? rec->ctx->cache_lifetime : 0) != 1)
      velmssl_ErrTrace(op, "SSL_SESSION_set_timeout", h, ssl, rc);
  }
  // Sets the capacity before the call, which overwrites it with the actual id length.
  rec->session_id_len = sizeof rec->session_id;
  velmssl_get_session_id(rec, rec->session_id, &rec->session_id_len);
  h->resumed = resumed ? 1 : 0;
  velmssl_TraceSessionId(rec, h);
  return 0;
}

// Judges a client handshake from the rc of SSL_connect or a write. result keeps the first error,
// and the later steps run only while it is 0. Any error deletes the session's cache entry, so a
// failed handshake is never offered for resumption. A connected handshake with a server
// certificate stores its id and caches new sessions.
int velmssl_client_handshake_final(const char *op, const char *call, int defaultRc, KSSL_HDL h, int rc) {
  VELM_SESSION *rec = velmssl_session(h);
  int result = 0;
  KUVCR_SSL *ssl = rec->ssl;
  const char *negotiated = nullptr, *peerVersion = nullptr;
  velmssl_get_protocol_versions(ssl, &negotiated, &peerVersion);
  int resumed = 0;
  bool resumedKnown = false;
  if (velmssl_HasAlpnList(h, rec))
    result = velmssl_get_alpn_result(op, rec);
  if (result == 0) {
    resumedKnown = VF(SSL_is_session_resumed)(ssl, &resumed) == 1;
    if (rc <= 0) {
      velmssl_showstate(ssl);
      const unsigned long e = velmssl_LastError();
      if (e == KUVCR_E_ALPN_ABORTED) {
        result = KSSLERR_ALPN_SERVER_ABORTED;
      } else {
        velmssl_ErrTrace_detail(h, call);
        // CA names are shown for a failed handshake that was not a resumption, at level 2 or
        // whenever the reason is a rejected client certificate.
        if (!(resumedKnown && resumed) && (ct_level >= 2 || e == KUVCR_E_CLIENT_CERT_REJECTED))
          velmssl_ShowCaDNames(ssl, 1, 0);
        velmssl_ErrTrace(op, call, h, ssl, rc);
        if (VF(SSL_get_peer_certificates)(ssl, &rec->peer_certs) != 1)
          velmssl_ClearErrors();
        result = e == KUVCR_E_CERT_TIME           ? KSSLERR_PEER_CERT_EXPIRED
                 : e == KUVCR_E_CERT_UNTRUSTED    ? KSSLERR_PEER_CERT_UNTRUSTED
                 : e == KUVCR_E_HANDSHAKE_FAILURE ? KSSLERR_HANDSHAKE_FAILURE
                                                  : defaultRc;
      }
    } else {
      const int state = velmssl_StateOf(ssl);
      if (state != kStateConnected)
        velmssl_showstate(ssl);
      if (resumedKnown) {
        int v = -1;
        if (VF(SSL_ctrl) != nullptr && VF(SSL_ctrl)(ssl, KUVCR_CTRL_CLIENT_CERT_STATUS, &v, nullptr) == 1 && v != -1) {
          static const char *const texts[] = {"no CertRequest", "no CertRequest",  "CertReq-NoCert",  "CertReq+CertSent",
                                              "bad CertRequest", "bad CertRequest", "noCert(--)",      "withCert",
                                              "noCert(?-!)",     "withCert",        "noCert(badreq)",  "withCert"};
          // v packs two fields: the low byte r (0 to 2, else 0) and the next byte s (0 or 1, else
          // 0). New sessions use texts[r*2+s]; resumed ones use texts[(r+3)*2+s]. For example, v =
          // 0x0101 gives "CertReq+CertSent" when new and "withCert" when resumed.
          const int r = (v & 0xff) < 3 ? (v & 0xff) : 0;
          const int s = ((v >> 8) & 0xff) < 2 ? ((v >> 8) & 0xff) : 0;
          if (!resumed)
            KuvISSLTrc(3, "  SSLSessionStart: %.20s SSL session (%.32s) %.32s\n",
                       h->handshake_count <= 1 ? "new" : "renego", negotiated, texts[r * 2 + s]);
          else
            KuvISSLTrc(3, "  SSLSessionStart: resumed SSL session (%.32s) %.32s\n", negotiated, texts[(r + 3) * 2 + s]);
        }
      } else {
        velmssl_ErrTrace(op, "SSL_is_session_resumed", h, ssl, rc);
        // If the resumed flag cannot be read, a connected handshake counts as failed.
        if (state == kStateConnected)
          result = KSSLERR_UNKNOWN_BEHAVIOUR;
      }
      rec->peer_certs = nullptr;
      // A missing server certificate fails a connected handshake here. An unconnected one falls
      // through to KSSLERR_NO_SERVER_CERT below.
      if (result == 0 && (VF(SSL_get_peer_certificates)(ssl, &rec->peer_certs) != 1 || rec->peer_certs == nullptr)) {
        rec->peer_certs = nullptr;
        if (velmssl_LastError() == KUVCR_E_NO_PEER_CERTS)
          velmssl_ClearErrors();
        else
          velmssl_ErrTrace(op, "SSL_get_peer_certificates", h, ssl, rc);
        if (state == kStateConnected)
          result = KSSLERR_UNKNOWN_BEHAVIOUR;
      }
      if (result == 0 && rec->peer_certs != nullptr) {
        int n = 1;
        while (VF(aux_get_Certificate_n_from_Certificates)(rec->peer_certs, n + 1) != nullptr)
          ++n;
        h->client_cert_received = 1;
        KuvISSLTrc(3, "  Server Certificate available (FCPath-Len= %d)\n", n - 1);
        if (ct_level >= 2 && !resumed)
          velmssl_ShowCaDNames(ssl, 2, 0);
        if (state == kStateConnected) {
          velmssl_TraceNewOrResumed(op, ssl, resumed != 0, negotiated);
          rec->session_id_len = sizeof rec->session_id;
          velmssl_get_session_id(rec, rec->session_id, &rec->session_id_len);
          // Only new sessions are stored. deleteFirst drops the entry the session was offered from
          // before the new one is added.
          if (!resumed)
            velmssl_AddSSL2Cache(h, 1);
          h->resumed = resumed ? 1 : 0;
          velmssl_TraceSessionId(rec, h);
        } else {
          KSSL_TRC_ERR("%.64s(): incomplete SSL handshake\n", op);
          result = defaultRc;
        }
      } else if (result == 0) {
        KuvISSLTrc(3, "  Stop! Required server certificate not present\n");
        result = KSSLERR_NO_SERVER_CERT;
      }
    }
  }
  // Whichever step failed, the session leaves the cache, so the next connect does not offer it.
  if (result != 0)
    KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
  return result;
}

// Decides the SNI name a client sends. A caller-set name that equals the target hostname, when no
// blacklist exists, turns automatic SNI off process-wide. With no name set, the target hostname is
// tried through the setter and kept unless the blacklist matches it. A caller-set name, when a
// blacklist exists, is dropped if the blacklist matches it.
void velmssl_automagic_clientSNI(KSSL_HDL h) {
  VELM_SESSION *rec = velmssl_session(h);
  if (rec->server_name != nullptr) {
    if (kssl_csni_host_blacklist == nullptr) {
      const char *a = rec->server_name, *b = h->target_hostname != nullptr ? h->target_hostname : "";
      size_t i = 0;
      bool dot = false;
      while (a[i] != '\0' && b[i] != '\0') {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
          return;
        dot = dot || b[i] == '.';
        ++i;
      }
      const bool aEnd = a[i] == '\0' || a[i] == ':', bEnd = b[i] == '\0' || b[i] == ':';
      // For example, the name "Host.Example:443" and the target "host.example" match over 12
      // characters, both end at ':' or the terminator, and a dot was seen, so automatic SNI is
      // switched off. Names shorter than 5 characters never trigger this.
      if (aEnd && bEnd && dot && i >= 5) {
        KuvISSLTrc(1, "  Disabling automagic TLSextSNI--Caller-supplied SNI detected for '%.255s'!\n", rec->server_name);
        kssl_client_sni_enabled = 0;
      }
      return;
    }
  } else if (h->target_hostname != nullptr) {
    // An address or an invalid name is refused there and leaves no name.
    VelmSSL_SetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, h->target_hostname);
    if (rec->server_name == nullptr)
      return;
    // A nonzero match result means the name is not on the blacklist, so the name is kept.
    if (kssl_csni_host_blacklist == nullptr ||
        KuvISSLMatchHostList(rec->server_name, static_cast<int64_t>(strlen(rec->server_name)),
                             &kssl_csni_host_blacklist) != 0) {
      KuvISSLTrc(2, "  Automagically adding TLSextSNI for '%s'\n", rec->server_name);
      return;
    }
  } else {
    return;
  }
  // Reached for a caller-set name when a blacklist exists, or for an automatic name the blacklist
  // matched.
  if (KuvISSLMatchHostList(rec->server_name, static_cast<int64_t>(strlen(rec->server_name)),
                           &kssl_csni_host_blacklist) == 0) {
    KuvISSLTrc(2, "  TLSextSNI blacklisted Host '%.256s'\n", rec->server_name);
    velmssl_FreeText(&rec->server_name);
  }
}

// Finds the host_name in a ClientHello record and stores it in lowercase as the session's server
// name. The function always returns 0; parse failures are only traced. sni_examined is set before
// any check, so the getter can tell "looked and found none" from "not yet looked".
int velmssl_check_TLSext_SNI(KSSL_HDL h, int recType, const unsigned char *rec, int32_t len) {
  static const char func[] = "velmssl_check_TLSextSNI";
  VELM_SESSION *s = velmssl_session(h);
  s->sni_examined = 1;
  // Checks the record header: 5 bytes, handshake type, major version 3 and a minor version of at
  // most 15.
  if (rec == nullptr || len < 5 || recType != 22 || rec[0] != 22 || rec[1] != 3 || rec[2] > 15)
    return 0;
  const int rv0 = rec[1], rv1 = rec[2];
  const unsigned recLen = (static_cast<unsigned>(rec[3]) << 8) | rec[4];
  auto helloFailed = [&] {
    KuvISSLTrc(2, "%.32s(): parsing ClientHello failed\n", func);
    return 0;
  };
  // The record must be exactly one whole record. A ClientHello split across records is not parsed.
  if (static_cast<int64_t>(recLen) + 5 != len)
    return helloFailed();
  // Offsets are relative to the record body, and end is the body length.
  Cursor c{rec + 5, 0, recLen};
  unsigned type = 0;
  if (!c.U8(type))
    return helloFailed();
  if (type != 1)
    return 0;
  unsigned hi = 0, mid = 0;
  if (!c.U8(hi) || !c.U16(mid))
    return helloFailed();
  // The 24-bit message length must fill the record exactly, with its 4 header bytes, and be over
  // 40.
  const unsigned msgLen = (hi << 16) | mid;
  if (msgLen <= 40 || msgLen + 4 != recLen)
    return helloFailed();
  unsigned cv0 = 0, cv1 = 0;
  if (!c.U8(cv0) || !c.U8(cv1) || cv0 != 3 || cv1 > 15)
    return helloFailed();
  unsigned n = 0;
  // Skips the 32-byte random, then a session id of at most 32 bytes.
  if (!c.Skip(32) || !c.U8(n) || n > 32 || !c.Skip(n))
    return helloFailed();
  // The cipher suite list must be non-empty and of even length, since each suite takes two bytes.
  if (!c.U16(n) || n <= 1 || (n & 1) != 0 || !c.Skip(n))
    return helloFailed();
  // At least one compression method is required.
  if (!c.U8(n) || n == 0 || !c.Skip(n))
    return helloFailed();
  if (c.at == c.end) {
    KuvISSLTrc(3, "  (%d,%d) ClientHello (clv=%d,%d) without TLS extensions\n", rv0, rv1, static_cast<int>(cv0),
               static_cast<int>(cv1));
    return 0;
  }
  auto extFailed = [&] {
    KuvISSLTrc(2, "%.32s(): parsing TLS extensions failed\n", func);
    return 0;
  };
  unsigned extTotal = 0;
  // The extension block's length must reach exactly to the end of the record.
  if (!c.U16(extTotal) || extTotal != c.end - c.at)
    return extFailed();
  while (c.at < c.end) {
    unsigned extType = 0, extLen = 0;
    if (!c.U16(extType) || !c.U16(extLen) || !c.Need(extLen))
      return extFailed();
    // Only extension type 0 with content is examined; every other extension is skipped by its
    // length, which Need has already checked.
    if (extType != 0 || extLen == 0) {
      c.Skip(extLen);
      continue;
    }
    // A cursor bounded by this extension alone, so the name list cannot read past it.
    Cursor e{c.p, c.at, c.at + extLen};
    unsigned listLen = 0;
    if (!e.U16(listLen) || !e.Need(listLen))
      return extFailed();
    // Then it is cut to the list's own declared length.
    e.end = e.at + listLen;
    while (e.at < e.end) {
      unsigned nameType = 0, nameLen = 0;
      if (!e.U8(nameType) || !e.U16(nameLen) || !e.Need(nameLen))
        return extFailed();
      if (nameType != 0 || nameLen == 0) {
        e.Skip(nameLen);
        continue;
      }
      // Names of 256 bytes or more are refused, in line with the 255-character limit the setter
      // keeps.
      if (nameLen >= 256)
        return extFailed();
      // If the allocation fails, any earlier name stays and nothing is traced.
      char *name = static_cast<char *>(malloc(nameLen + 1));
      if (name == nullptr)
        return 0;
      for (unsigned i = 0; i < nameLen; ++i) {
        const unsigned char ch = e.p[e.at + i];
        // Only ASCII capitals are lowered; every other byte is copied as it is.
        name[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : static_cast<char>(ch);
      }
      name[nameLen] = '\0';
      free(s->server_name);
      s->server_name = name;
      KuvISSLTrc(2, "  (%d,%d) ClientHello (clv=%d,%d) TLSextSNI=\"%.255s\"\n", rv0, rv1, static_cast<int>(cv0),
                 static_cast<int>(cv1), name);
      // The first host_name entry wins, and the rest of the ClientHello is not examined.
      return 0;
    }
    // An SNI extension without a host_name entry ends the scan with no name and no trace.
    return 0;
  }
  KuvISSLTrc(3, "  (%d,%d) ClientHello (clv=%d,%d), TLSexts but no SNI\n", rv0, rv1, static_cast<int>(cv0),
             static_cast<int>(cv1));
  return 0;
}

namespace {

const char *velmssl_KindName(int kind) {
  switch (kind) {
  case KSSL_BUNDLE_KIND_NAME: return "Matching";
  case KSSL_BUNDLE_KIND_DEFAULT: return "Default";
  case KSSL_BUNDLE_KIND_ANY: return "Fallback";
  default: return "?!";
  }
}

// Writes one level-2 line per credential choice, naming which bundle rule picked it and the SNI it
// was picked for.
void velmssl_trace_cred(const VELM_SESSION *rec, CRED_HDL cred, KSSL_AUTH_T auth, int kind) {
  char sni[160];
  if (rec->server_name != nullptr && rec->server_name[0] != '\0')
    snprintf(sni, sizeof sni, "for TLSextSNI=\"%.128s\"", rec->server_name);
  else
    snprintf(sni, sizeof sni, "for no TLSextSNI");
  if (cred == nullptr)
    KuvISSLTrc(2, "  no %s cred_hdl configured %s\n", velmssl_KindName(kind), sni);
  else
    KuvISSLTrc(2, "  %s cred_hdl=%p  %s\n    (%.32s) PSE \"%.256s\"\n", velmssl_KindName(kind),
               static_cast<void *>(cred), sni, KuvISSLAuthTypeName(auth),
               cred->pse_name != nullptr ? cred->pse_name : "?!");
}

} // namespace

// Runs on a server's first record. It clears the pending flag, reads the SNI and, when a
// credential bundle is set, picks the credential for that name. If no credential fits, one of two
// fixed alert records is written straight to the network and the session fails with
// KSSLERR_SRVNAME_NOTSERVICED. The record chosen depends on whether the client sent a non-empty
// name. Otherwise the picked credential's context replaces the current one before the SSL object
// is built.
int velmssl_server_first_record(KSSL_HDL h, int recType, const unsigned char *data, int32_t len) {
  VELM_SESSION *rec = velmssl_session(h);
  rec->first_record_pending = 0;
  velmssl_check_TLSext_SNI(h, recType, data, len);
  if (h->cred_bundle != nullptr) {
    CRED_HDL cred = nullptr;
    int kind = 0;
    KuvISSLGetServerCredFromBundle(h->cred_bundle, rec->server_name, &cred, &kind);
    velmssl_trace_cred(rec, cred, h->auth_type, kind);
    if (cred == nullptr) {
      static const unsigned char unrecognizedName[7] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x70};
      static const unsigned char handshakeFailure[7] = {0x15, 0x03, 0x00, 0x00, 0x02, 0x02, 0x28};
      const bool named = rec->server_name != nullptr && rec->server_name[0] != '\0';
      int timeout = h->timeout;
      int32_t written = 0;
      // The write's result is ignored; the session fails either way.
      KuvISSLNetWrite(h, named ? unrecognizedName : handshakeFailure, 7, &timeout, &written);
      return KSSLERR_SRVNAME_NOTSERVICED;
    }
    // The old context and credential are let go first, so a failure below leaves no stale
    // credential on the handle.
    KuvISSLReleaseCTX(&rec->ctx, 0);
    h->cred_hdl = nullptr;
    int rc = KuvISSLUseCTXbyCredHdl(cred, &rec->ctx);
    if (rc != 0)
      return rc;
    h->cred_hdl = cred;
    rec->pse_name = rec->ctx->cred_name;
  }
  return velmssl_SSL_prepare(h);
}

// Runs a whole blocking handshake: socket, client SNI, SSL object, then SSL_accept or SSL_connect,
// whose return goes straight into the final check. This path reads no first record, so a server
// with a credential bundle and no context is refused by velmssl_SSL_prepare.
int VelmSSL_SessionStart(KSSL_HDL h) {
  VELM_SESSION *rec = velmssl_session(h);
  h->resumed = 0;
  int rc = velmssl_socket_prepare(h);
  if (rc != 0)
    return rc;
  if (velmssl_IsClient(h) && kssl_client_sni_enabled)
    velmssl_automagic_clientSNI(h);
  if ((rc = velmssl_SSL_prepare(h)) != 0)
    return rc;
  // The SSL object already exists, so the first-record step must not run.
  rec->first_record_pending = 0;
  if (h->role == KSSL_ROLE_SERVER)
    return velmssl_server_handshake_final("VelmSSL_SessionStart", "SSL_accept", KSSLERR_SSL_ACCEPT, h,
                                          VF(SSL_accept)(rec->ssl));
  return velmssl_client_handshake_final("VelmSSL_SessionStart", "SSL_connect", KSSLERR_SSL_CONNECT, h,
                                        VF(SSL_connect)(rec->ssl));
}

// Starts a non-blocking handshake and returns once it would block. The read buffer grows to 4064
// bytes when its capacity is below 3500. A server then waits for the ClientHello through a
// zero-length ReadNB. A client builds its SSL object, lets SSL_connect queue the ClientHello and
// flushes it with a zero-length WriteNB. Any error other than would-block marks the session
// FAILED.
int VelmSSL_SessionStartNB(KSSL_HDL h) {
  static const char func[] = "VelmSSL_SessionStartNB";
  VELM_SESSION *rec = velmssl_session(h);
  h->io_state = 0;
  h->state = KSSL_STATE_HANDSHAKE;
  int rc = velmssl_socket_prepare(h);
  if (rc == 0 && rec->rbuf.capacity < 3500) {
    // realloc keeps the old block on failure, so rbuf stays valid.
    unsigned char *data = static_cast<unsigned char *>(realloc(rec->rbuf.data, 4064));
    if (data == nullptr)
      rc = KSSLERR_OUT_OF_MEMORY;
    else {
      rec->rbuf.data = data;
      rec->rbuf.capacity = 4064;
    }
  }
  int32_t n = 0;
  unsigned char none = 0;
  if (rc == 0 && h->role == KSSL_ROLE_SERVER) {
    rc = fp_SSLwrap->ReadNB(h, &none, 0, &n);
  } else if (rc == 0) {
    if (kssl_client_sni_enabled)
      velmssl_automagic_clientSNI(h);
    rc = velmssl_SSL_prepare(h);
    if (rc == 0) {
      const int r = VF(SSL_connect)(rec->ssl);
      // With memory BIOs the first SSL_connect queues the ClientHello and returns -1 wanting to
      // read. Any other non-positive return is a failure.
      if (r < 1 && !(r == -1 && velmssl_IoCode(rec->ssl, r) == KUVCR_IO_SHOULD_READ)) {
        velmssl_ErrTrace(func, "SSL_connect", h, rec->ssl, r);
        velmssl_showstate(rec->ssl);
        h->state = KSSL_STATE_FAILED;
        return KSSLERR_SSL_CONNECT;
      }
      rc = fp_SSLwrap->WriteNB(h, &none, 0, &n);
      if (rc == KSSLERR_CONN_CLOSED) {
        // Called with rc 1, so it takes the success path; its result is not used.
        velmssl_client_handshake_final(func, "SSL_write", KSSLERR_SSL_WRITE, h, 1);
        h->state = KSSL_STATE_FAILED;
      }
    }
  }
  if (rc != 0 && rc != KSSLERR_EWOULDBLOCK)
    h->state = KSSL_STATE_FAILED;
  return rc;
}

// ---- session parameters ------------------------------------------------------------------

namespace {

int velmssl_SetServerName(KSSL_HDL h, const char *text) {
  static const char func[] = "VelmSSL_SetSessionParam";
  VELM_SESSION *rec = velmssl_session(h);
  if (VF(SSL_ctrl) == nullptr)
    return KSSLERR_NOT_SUPPORTED_BY_LIB;
  if (text == nullptr || text[0] == '\0') {
    velmssl_FreeText(&rec->server_name);
    return 0;
  }
  const char *colon = strchr(text, ':');
  if (colon != nullptr && strchr(colon + 1, ':') != nullptr)
    return KSSLERR_BAD_SRVNAME;
  // For "host:443" only the 4 characters of "host" are kept.
  const size_t len = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
  if (len >= 256) {
    KSSL_TRC_ERR("%.32s(): supplied hostname too long (%lu chars, max=255)\n", func, static_cast<unsigned long>(len));
    return KSSLERR_BAD_SRVNAME;
  }
  if (len == 0)
    return KSSLERR_BAD_SRVNAME;
  char *name = static_cast<char *>(malloc(len + 1));
  if (name == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  bool letter = false, ok = true;
  for (size_t i = 0; i < len; ++i) {
    char ch = text[i];
    if (ch >= 'A' && ch <= 'Z')
      ch = static_cast<char>(ch - 'A' + 'a');
    if (ch >= 'a' && ch <= 'z')
      letter = true;
    else if (!((ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_'))
      ok = false;
    name[i] = ch;
  }
  name[len] = '\0';
  if (!ok || !letter) {
    free(name);
    return KSSLERR_BAD_SRVNAME;
  }
  free(rec->server_name);
  rec->server_name = name;
  return 0;
}

// A text parameter: the length reported (with the terminator when counted
// is 1), then the text with its terminator when the buffer holds one byte
// more than that length.
int velmssl_PutText(const char *text, int counted, int *len, char *buf, int cap) {
  // A missing text reports length 0 and succeeds.
  if (text == nullptr) {
    *len = 0;
    return 0;
  }
  *len = static_cast<int>(strlen(text)) + counted;
  // A null buffer asks only for the length. With counted 1, "host" reports 5, and a buffer needs 6
  // bytes to receive it.
  if (buf == nullptr)
    return 0;
  if (cap < *len + 1)
    return KSSLERR_BUFFER_TOO_SMALL;
  memcpy(buf, text, strlen(text) + 1);
  return 0;
}

// A client returns the name it will send. A server in memory modes returns what the ClientHello
// parser stored and fails until the parser has run. A server in OLD mode asks the library, which
// knows the name only after the handshake has read it.
int velmssl_GetServerName(KSSL_HDL h, int *len, char *buf) {
  VELM_SESSION *rec = velmssl_session(h);
  const int cap = *len;
  if (buf != nullptr && cap > 0)
    buf[0] = '\0';
  // A client's own name is counted with its terminator.
  if (h->role != KSSL_ROLE_SERVER)
    return velmssl_PutText(rec->server_name, 1, len, buf, cap);
  if (h->blockmode != KSSL_BLOCKMODE_OLD) {
    if (!rec->sni_examined) {
      *len = 0;
      return KSSLERR_SESSION_NOT_STARTED;
    }
    return velmssl_PutText(rec->server_name, 1, len, buf, cap);
  }
  if (VF(SSL_ctrl) == nullptr)
    return KSSLERR_NOT_SUPPORTED_BY_LIB;
  if (rec->ssl == nullptr) {
    *len = 0;
    return KSSLERR_SESSION_NOT_STARTED;
  }
  char name[256];
  int n = sizeof name;
  if (VF(SSL_ctrl)(rec->ssl, KUVCR_CTRL_GET_SNI, &n, name) != 1 || n < 0 || n >= static_cast<int>(sizeof name)) {
    KuvISSLTrc(1, "  SSL:SSL_ctrl(SSL_CTRL_GET_TLSEXT_SNI_HOSTNAME) FAILED!\n");
    *len = 0;
    return KSSLERR_SSL_CTRL;
  }
  name[n] = '\0';
  // A name read from the library is counted without its terminator.
  return velmssl_PutText(name, 0, len, buf, cap);
}

// Gives the tls-unique binding of an established session, up to 128 bytes. The buffer must be one
// byte longer than the data although no terminator is written: 12 bytes need a capacity of 13.
int velmssl_GetTlsUnique(KSSL_HDL h, int *len, unsigned char *buf) {
  VELM_SESSION *rec = velmssl_session(h);
  const int cap = *len;
  if (VF(SSL_ctrl) == nullptr)
    return KSSLERR_NOT_SUPPORTED_BY_LIB;
  if (h->state != KSSL_STATE_ESTABLISHED || rec->ssl == nullptr) {
    *len = 0;
    return KSSLERR_SESSION_NOT_STARTED;
  }
  unsigned char bytes[128];
  int n = sizeof bytes;
  if (VF(SSL_ctrl)(rec->ssl, KUVCR_CTRL_TLS_UNIQUE, &n, bytes) != 1 || n < 0 || n > static_cast<int>(sizeof bytes)) {
    KuvISSLTrc(1, "  SSL:SSL_ctrl(SSL_CTRL_GET_CHBIND_TLS_UNIQUE) FAILED!\n");
    velmssl_ClearErrors();
    *len = 0;
    return KSSLERR_SSL_CTRL;
  }
  *len = n;
  if (buf == nullptr)
    return 0;
  if (cap < n + 1)
    return KSSLERR_BUFFER_TOO_SMALL;
  memcpy(buf, bytes, static_cast<size_t>(n));
  return 0;
}

// Needs an established session. With no ALPN list configured it reports length 0 and succeeds. The
// result is counted without its terminator.
int velmssl_GetAlpnResult(KSSL_HDL h, int *len, char *buf) {
  VELM_SESSION *rec = velmssl_session(h);
  const int cap = *len;
  if (buf != nullptr && cap > 0)
    buf[0] = '\0';
  if (h->state != KSSL_STATE_ESTABLISHED) {
    *len = 0;
    return KSSLERR_SESSION_NOT_STARTED;
  }
  if (!velmssl_HasAlpnList(h, rec)) {
    *len = 0;
    return 0;
  }
  if (VF(SSL_get_alpn_protocol) == nullptr)
    return KSSLERR_NOT_SUPPORTED_BY_LIB;
  return velmssl_PutText(rec->alpn_result, 0, len, buf, cap);
}

} // namespace

// The third argument is ignored. An ALPN list is accepted only when the library has both the
// setter and the getter, since the handshake checks use both.
int VelmSSL_SetSessionParam(KSSL_HDL h, int param, int, void *parg) {
  switch (param) {
  case KSSL_SPARAM_TLSEXT_SNI_HOSTNAME:
    return velmssl_SetServerName(h, static_cast<const char *>(parg));
  case KSSL_SPARAM_TLSEXT_ALPN_LIST:
    if (VF(SSL_set_alpn_protocols) == nullptr || VF(SSL_get_alpn_protocol) == nullptr)
      return KSSLERR_NOT_SUPPORTED_BY_LIB;
    return KuvISSLParseAlpnList(static_cast<const char *>(parg), &h->alpn_list);
  default: return KSSLERR_UNKNOWN_SESSION_PARAM;
  }
}

int VelmSSL_GetSessionParam(KSSL_HDL h, int param, int *len, void *buf) {
  switch (param) {
  case KSSL_SPARAM_TLSEXT_SNI_HOSTNAME:
    return velmssl_GetServerName(h, len, static_cast<char *>(buf));
  case KSSL_SPARAM_CHBIND_TLS_UNIQUE:
    return velmssl_GetTlsUnique(h, len, static_cast<unsigned char *>(buf));
  case KSSL_SPARAM_TLSEXT_ALPN_RESULT:
    return velmssl_GetAlpnResult(h, len, static_cast<char *>(buf));
  // Unknown parameters also report length 0.
  default:
    *len = 0;
    return KSSLERR_UNKNOWN_SESSION_PARAM;
  }
}
