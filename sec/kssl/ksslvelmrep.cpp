// The SSL adapter over the crypto library: building texts, state lines,
// cipher suites and protocol versions for the trace, the reports of failing
// library calls, and the peer's certificates and cipher suite.
#include "sec/kssl/ksslvelmi.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/dptrc/dptrc.h"

using namespace ksslvelmi;

// ---- text building -----------------------------------------------------------------------

int velmssl_AddStringToBuffer(char *buf, int lineFeed, size_t size, const char *text, size_t len, size_t *pos) {
  // Returns 1 (success) when there is nothing to add, so callers can pass optional texts without
  // checking them first.
  if (text == nullptr || len == 0)
    return 1;
  const size_t need = len + (lineFeed ? 1 : 0);
  // The test uses >= so that one byte is always left for the terminating NUL. For example, with
  // size 10, pos 5 and len 4 and no line feed, 9 < 10 and the text fits. With len 5, 10 >= 10 and
  // the call returns 0 with buf unchanged.
  if (*pos + need >= size)
    return 0;
  memcpy(buf + *pos, text, len);
  *pos += len;
  if (lineFeed)
    buf[(*pos)++] = '\n';
  buf[*pos] = '\0';
  return 1;
}

// Flag bit 1 appends a line feed, bit 2 wraps the text in double quotes and bit 4 in angle
// brackets; quotes win if both are set. A nonzero max cuts the text and marks the cut with "...".
// On success *pos moves past the text and returns 1; if it does not fit, returns 0 and leaves buf
// and *pos unchanged.
int velmssl_AddStringToBufferEx(char *buf, int flags, size_t size, const char *text, size_t len, const char *other,
                                size_t otherLen, size_t max, size_t *pos) {
  // A null text falls back to other/otherLen, and a still-null text becomes the empty string.
  if (text == nullptr) {
    text = other;
    len = otherLen;
  }
  if (text == nullptr)
    text = "";
  // A length of 0 means the text is NUL-terminated and is measured here.
  if (len == 0)
    len = strlen(text);
  const bool cut = max != 0 && len > max;
  if (cut)
    len = max;
  const char *open = (flags & 2) ? "\"" : ((flags & 4) ? "<" : "");
  const char *close = (flags & 2) ? "\"" : ((flags & 4) ? ">" : "");
  // The check below uses the same need that snprintf writes. For example, "abcdef" with max 3 and
  // flags 2 needs 1+3+3+1 = 8 bytes for "\"abc...\"", plus the NUL.
  const size_t need = strlen(open) + len + (cut ? 3 : 0) + strlen(close) + ((flags & 1) ? 1 : 0);
  if (*pos + need >= size)
    return 0;
  size_t at = *pos;
  at += static_cast<size_t>(snprintf(buf + at, size - at, "%s%.*s%s%s%s", open, static_cast<int>(len), text,
                                     cut ? "..." : "", close, (flags & 1) ? "\n" : ""));
  *pos = at;
  return 1;
}

// ---- state lines, cipher suites, protocol versions ---------------------------------------------

int velmssl_state_string(KUVCR_SSL *ssl, char *buf, size_t size) {
  // buf is emptied first, so every early return leaves a valid empty string.
  if (buf != nullptr && size > 0)
    buf[0] = '\0';
  int state = 0;
  if (ssl == nullptr)
    return 0;
  // A failure here is only traced; state keeps 0 and the description is still fetched.
  if (VF(SSL_get_state)(ssl, &state) != 1) {
    unsigned long e = velmssl_LastError();
    KSSL_TRC_ERR("VelmSSL:SSL_get_state() failed(%lx/0x%04lx)}", e, e);
  }
  const char *text = nullptr;
  if (VF(SSL_get_state_description_long)(ssl, &text) != 1) {
    unsigned long e = velmssl_LastError();
    KSSL_TRC_ERR("VelmSSL:SSL_get_state_description_long() failed (%lx/0x%04lx)", e, e);
    text = nullptr;
  }
  if (text == nullptr || text[0] == '\0')
    text = "(?missing text?)";
  // The connected state produces no line, so buf stays empty. velmssl_err_detail_text then skips
  // the empty state_line.
  if (state != KUVCR_STATE_CONNECTED && buf != nullptr && size > 0)
    snprintf(buf, size, "  SSL:SSL_get_state()==0x%04lx \"%.128s\"", static_cast<unsigned long>(state), text);
  return state;
}

// Traces the state at level 1 only when it is not connected. If either library call fails, the
// failure goes to velmssl_ErrTrace and the state read so far is returned.
int velmssl_showstate(KUVCR_SSL *ssl) {
  int state = 0;
  const char *text = nullptr;
  if (ssl == nullptr)
    return 0;
  if (VF(SSL_get_state)(ssl, &state) != 1) {
    velmssl_ErrTrace("velmssl_showstate", "SSL_get_state", nullptr, ssl, 0);
    return state;
  }
  if (VF(SSL_get_state_description_long)(ssl, &text) != 1) {
    velmssl_ErrTrace("velmssl_showstate", "SSL_get_state_description_long", nullptr, ssl, 0);
    return state;
  }
  if (state != KUVCR_STATE_CONNECTED)
    KuvISSLTrc(1, "  SSL_get_state()==0x%04lx \"%.256s\"\n", static_cast<unsigned long>(state),
               text != nullptr && text[0] != '\0' ? text : "(internal VELMOR error)");
  return state;
}

namespace {

// Long role names for trace headings; unknown roles show as "<?huh?>".
const char *velmssl_CtxRoleText(KSSL_ROLE_T role) {
  switch (role) {
  case KSSL_ROLE_SERVER: return "Server";
  case KSSL_ROLE_ANON_CLIENT: return "Anonymous Client";
  case KSSL_ROLE_CLIENT: return "Client";
  default: return "<?huh?>";
  }
}

// Short role names for the pvflags line; unknown roles give the empty string.
const char *velmssl_ListRoleName(KSSL_ROLE_T role) {
  switch (role) {
  case KSSL_ROLE_CLIENT: return "Client";
  case KSSL_ROLE_SERVER: return "Server";
  case KSSL_ROLE_ANON_CLIENT: return "AnonClient";
  default: return "";
  }
}

// The configured cipher list is preferred; csuites_in_use is used only when nothing non-empty was
// configured. May return null.
const char *velmssl_CsuitesOf(const KSSL_CTX *c) {
  if (c == nullptr)
    return nullptr;
  if (c->csuites != nullptr && c->csuites[0] != '\0')
    return c->csuites;
  return c->csuites_in_use;
}

} // namespace

// Returns 0 when nothing is traced (no context or trace level below 2). Returns 1 when the library
// list could not be read or any suite name could not be read.
int velmssl_show_cipher_suites(const char *prefix, const KSSL_CTX *ctx) {
  if (ctx == nullptr || ctx->ssl_ctx == nullptr || ct_level < 2)
    return 0;
  const KUVCR_SUITE *list[64] = {};
  // n is passed in as the capacity and comes back as the count. It is capped again below, so the
  // loop never reads past list.
  int n = 63;
  if (VF(SSL_CTX_get_default_cipher_suites)(static_cast<KUVCR_CTX *>(ctx->ssl_ctx), list, &n, 0) != 1) {
    velmssl_ErrTrace("velmssl_show_cipher_suites", "SSL_CTX_get_default_cipher_suites", nullptr, nullptr, 0);
    return 1;
  }
  if (n > 63)
    n = 63;
  // The lock keeps the heading and all numbered lines together in the trace.
  DpLock();
  const char *cs = velmssl_CsuitesOf(ctx);
  if (cs != nullptr)
    KuvISSLTrc(2, "%.32s  ciphersuites=%.256s\n", prefix, cs);
  KuvISSLTrc(2, "%.32sThe %.80s SSL_CTX provides these %d cipher suites:\n", prefix, velmssl_CtxRoleText(ctx->role), n);
  int failed = 0;
  for (int i = 0; i < n; i++) {
    char text[300];
    const char *name = nullptr;
    int at = snprintf(text, sizeof text, "%3d.  ", i + 1);
    if (VF(SSL_CIPHER_SUITE_get_name_info)(list[i], &name) != 1 || name == nullptr) {
      velmssl_ErrTrace("velmssl_show_cipher_suites", "SSL_CIPHER_SUITE_get_name_info", nullptr, nullptr, 0);
      snprintf(text + at, sizeof text - static_cast<size_t>(at), "error!");
      failed = 1;
    } else if (strlen(name) >= 256) {
      snprintf(text + at, sizeof text - static_cast<size_t>(at), "name too long to display (%u)",
               static_cast<unsigned>(strlen(name)));
    } else {
      snprintf(text + at, sizeof text - static_cast<size_t>(at), "%s", name);
    }
    KuvISSLTrc(2, "%.32s    %.256s\n", prefix, text);
  }
  DpUnlock();
  return failed;
}

// Joins the names of the suites set on the connection with ':' into one trace line at the given
// level. Suites whose name cannot be read are skipped without a trace.
void velmssl_show_ssl_cipher_suites(KUVCR_SSL *ssl, const char *op, int level) {
  if (ssl == nullptr || ct_level < level)
    return;
  const KUVCR_SUITE *list[64] = {};
  int n = 64;
  if (VF(SSL_get_cipher_suites)(ssl, list, &n) != 1) {
    velmssl_ErrTrace(op, "SSL_get_cipher_suites", nullptr, ssl, 0);
    return;
  }
  char text[1024] = "";
  size_t at = 0;
  for (int i = 0; i < n && i < 64; i++) {
    const char *name = nullptr;
    if (VF(SSL_CIPHER_SUITE_get_name_info)(list[i], &name) != 1 || name == nullptr)
      continue;
    const size_t len = strlen(name) + (at > 0 ? 1 : 0);
    // len includes the ':' separator for every name after the first. If the next name would exceed
    // the 1023 usable bytes, the last three characters already written become "..." and the loop
    // stops.
    if (at + len > sizeof text - 1) {
      // The list does not fit: it ends in "...".
      if (at >= 3)
        memcpy(text + at - 3, "...", 3);
      break;
    }
    at += static_cast<size_t>(snprintf(text + at, sizeof text - at, "%s%s", at > 0 ? ":" : "", name));
  }
  KuvISSLTrc(level, "  Server-configured Ciphersuites: \"%.1024s\"\n", text);
}

void velmssl_show_client_cipher_suites(KUVCR_SSL *ssl, const char *op, int level) {
  if (ssl == nullptr || ct_level < level)
    return;
  char text[1024] = "";
  // The library is given 1023 bytes, and the last byte is set to NUL afterwards, so the text is
  // always terminated.
  if (VF(SSL_get_cipher_suites_peer)(ssl, text, 1023) != 1) {
    velmssl_ErrTrace(op, "SSL_get_cipher_suites_peer", nullptr, ssl, 0);
    return;
  }
  text[sizeof text - 1] = '\0';
  KuvISSLTrc(level, "  Client-offered Ciphersuites: \"%.1024s\"\n", text);
}

// Always returns buf. It stays empty when there is no context, when either pvflags function is not
// loaded, or when reading the flags fails.
char *velmssl_pvflags_string(void *sslCtx, const char *op, const char *prefix, KSSL_ROLE_T role, char *buf,
                             size_t size) {
  if (buf == nullptr || size == 0)
    return buf;
  buf[0] = '\0';
  if (sslCtx == nullptr || VF(SSL_CTX_set_protocol_version_flags) == nullptr ||
      VF(SSL_CTX_get_protocol_version_flags) == nullptr)
    return buf;
  unsigned long flags = 0;
  if (VF(SSL_CTX_get_protocol_version_flags)(static_cast<KUVCR_CTX *>(sslCtx), &flags) != 1) {
    KSSL_TRC_ERR("SSL_CTX_get_protocol_version_flags(%p) failed!", sslCtx);
    velmssl_ErrTrace(op, "SSL_CTX_get_protocol_version_flags", nullptr, nullptr, 0);
    return buf;
  }
  static const struct {
    unsigned long bit;
    const char *name;
  } kBits[] = {{1024, "TLSv1.3"}, {512, "TLSv1.2"}, {256, "TLSv1.1"}, {128, "TLSv1.0"}, {64, "SSLv3"},
               {32, "STRICT"},    {16, "CCec"},     {2, "BEST"},      {1, "BC"}};
  char names[256] = "";
  size_t at = 0;
  // The table is ordered from high bits to low. For example, flags 1536 (1024+512) give
  // "TLSv1.3,TLSv1.2". Bits not in the table are shown only in the numeric pvflags value.
  for (const auto &b : kBits) {
    if ((flags & b.bit) == 0)
      continue;
    // Once names holds more than 236 bytes, ",..." ends the list instead of the next name, which
    // may be up to 16 bytes.
    if (at > 236) {
      snprintf(names + at, sizeof names - at, ",...");
      break;
    }
    at += static_cast<size_t>(snprintf(names + at, sizeof names - at, "%s%.15s", at > 0 ? "," : "", b.name));
  }
  snprintf(buf, size, "%.16s%.32s SSL_CTX %p pvflags=%lu (%.80s)", prefix != nullptr ? prefix : "",
           velmssl_ListRoleName(role), sslCtx, flags, names);
  return buf;
}

// Traces the pvflags line only when velmssl_pvflags_string produced one.
void velmssl_show_pvflags(void *sslCtx, const char *op, const char *prefix, KSSL_ROLE_T role, int level) {
  if (ct_level < level)
    return;
  char text[300];
  if (velmssl_pvflags_string(sslCtx, op, prefix, role, text, sizeof text)[0] != '\0')
    KuvISSLTrc(level, "%.256s\n", text);
}

// Traces the CA names from the server's certificate request, either the initial one or the one
// from renegotiation as chosen by the caller. The library's error state is cleared on every path
// past the first check.
void velmssl_ShowCaDNames(KUVCR_SSL *ssl, int level, int renegotiation) {
  if (ssl == nullptr || ct_level < level || VF(SSL_get_certificate_request_ca_dnames) == nullptr)
    return;
  KUVCR_DNAME **list = nullptr;
  if (VF(SSL_get_certificate_request_ca_dnames)(ssl, &list, renegotiation) == 1) {
    DpLock();
    KuvISSLTrc(level, "  Server's List of trusted CAs (from %s CertRequest message):\n",
               renegotiation ? "renego" : "initial");
    // The list ends with a null entry. Each printed name is released with aux_free_String.
    for (int i = 0; list != nullptr && list[i] != nullptr; i++) {
      char *text = VF(aux_sprint_DName)(nullptr, list[i]);
      if (text != nullptr && text[0] != '\0')
        KuvISSLTrc(level, "    #%-2d \"%.512s\"\n", i + 1, text);
      else
        KuvISSLTrc(level, "    #%-2d HUH!? -- EMPTY DNAME\n", i + 1);
      if (text != nullptr)
        VF(aux_free_String)(text);
    }
    DpUnlock();
  } else if (velmssl_LastError() == KUVCR_E_NO_CERT_REQUEST) {
    KuvISSLTrc(level, "  (No certificate request received from Server)\n");
  }
  velmssl_ClearErrors();
}

// ---- error reports -----------------------------------------------------------------------

namespace {

// Maps the I/O classification codes 0 to 7 onto fixed names; any other code gets a placeholder
// text.
const char *velmssl_IoName(int code) {
  static const char *const names[] = {"SSL_ERROR_NONE",
                                      "SSL_ERROR_CONNECTION_LOST",
                                      "SSL_ERROR_RECEIVED_CLOSE_NOTIFY",
                                      "SSL_ERROR_SHOULD_HANDSHAKE",
                                      "SSL_ERROR_SHOULD_READ",
                                      "SSL_ERROR_SHOULD_WRITE",
                                      "SSL_ERROR_SSL",
                                      "SSL_ERROR_UNKNOWN"};
  return code >= 0 && code < 8 ? names[code] : "** unknown SSL error code ***";
}

// The library's error stack without carriage returns and trailing line
// feeds, or empty; the stack is cleared.
std::string velmssl_ErrorStack() {
  std::string out;
  if (VF(aux_sprint_error) == nullptr)
    return out;
  char *text = VF(aux_sprint_error)(nullptr, nullptr, 3);
  if (text != nullptr) {
    for (const char *p = text; *p != '\0'; ++p)
      if (*p != '\r')
        out += *p;
    VF(aux_free)(text);
  }
  // Errors are cleared even when the text could not be printed, so the next report does not show
  // stale entries.
  velmssl_ClearErrors();
  return out;
}

// The session's own context is preferred; otherwise the context of the credential handle is used.
// Returns null if neither exists.
KSSL_CTX *velmssl_HdlCtx(KSSL_HDL h) {
  if (h == nullptr)
    return nullptr;
  VELM_SESSION *rec = velmssl_session(h);
  if (rec != nullptr && rec->ctx != nullptr)
    return rec->ctx;
  return h->cred_hdl != nullptr ? h->cred_hdl->ctx : nullptr;
}

} // namespace

// Writes a failure report at trace level 1 under DpLock. The I/O classification is traced only
// when ssl is given, and the PSE, cipher, pvflags and SNI lines only when h also resolves to a
// context. The library error stack is drained as a side effect.
void velmssl_ErrTrace(const char *op, const char *call, KSSL_HDL h, KUVCR_SSL *ssl, int rc) {
  if (op == nullptr)
    op = "??";
  if (call == nullptr)
    call = "??";
  DpLock();
  if (ssl != nullptr) {
    // 7 is the "SSL_ERROR_UNKNOWN" entry of velmssl_IoName. It is kept when the library cannot
    // classify the last I/O.
    int code = 7;
    if (VF(SSL_check_last_io)(ssl, rc, &code) != 1)
      code = 7;
    KuvISSLTrc(1, "*** ERROR during %.64s() from %.64s()==%.128s\n", op, call, velmssl_IoName(code));
    KSSL_CTX *c = velmssl_HdlCtx(h);
    if (h != nullptr && c != nullptr) {
      KuvISSLTrc(1, "  %.6s SSL session PSE \"%.256s\"\n", KuvISSLRoleAbbrev(c->role),
                 c->cred_name != nullptr ? c->cred_name : "");
      const char *cs = velmssl_CsuitesOf(c);
      if (cs != nullptr)
        KuvISSLTrc(1, "  session ciphersuites=%.255s\n", cs);
      velmssl_show_pvflags(c->ssl_ctx, op, "  ", c->role, 1);
      if (h->sni_hostname != nullptr)
        KuvISSLTrc(1, "  TLSextSNI server_name=\"%.255s\"\n", h->sni_hostname);
    }
  }
  const unsigned long e = velmssl_LastError();
  if (e != 0) {
    const char *text = VF(th_get_last_error_text) != nullptr ? VF(th_get_last_error_text)() : nullptr;
    KuvISSLTrc(1, "%.40s: %.40s() failed  (%lu/0x%08lx)\n   => \"%.200s\"\n", op, call, e, e,
               text != nullptr ? text : "none");
    std::string stack = velmssl_ErrorStack();
    // Trailing line feeds are stripped because the format string below adds its own.
    while (!stack.empty() && stack.back() == '\n')
      stack.pop_back();
    KuvISSLTrc(1, ">> ---------- Begin of Velm-SSL Errorstack ---------- >>\n%.4096s\n", stack.c_str());
    KuvISSLTrc(1, "<< ---------- End of Velm-SSL Errorstack ----------\n");
  } else {
    KuvISSLTrc(1, "  (No LastError / Velm-SSL ErrorStack available!)\n");
  }
  DpUnlock();
}

// Builds the multi-line error detail from p into a malloc'ed buffer of kMax+2 bytes, which the
// caller frees. Returns null if that allocation fails. *lenOut gets the text length without the
// NUL, clamped to kMax.
char *velmssl_err_detail_text(const VELM_ERR_PARTS *p, int32_t *lenOut) {
  static const char func[] = "velmssl_ErrTrace_detail";
  const size_t kMax = 3000;
  char *buf = static_cast<char *>(malloc(kMax + 2));
  if (buf == nullptr)
    return nullptr;
  buf[0] = '\0';
  size_t pos = 0;
  bool ok = true;
  char line[640];
  // After the first write that does not fit, ok stays false and all later lines are dropped. Lines
  // already written stay in place.
  auto put = [&](const char *text) {
    if (ok && !velmssl_AddStringToBuffer(buf, 1, kMax + 2, text, strlen(text), &pos))
      ok = false;
  };
  const char *call = p->call != nullptr ? p->call : "??";
  if (p->err != 0) {
    if (p->err_text != nullptr)
      snprintf(line, sizeof line, "  SSL:%.48s() failed  (%lu/0x%04lx)\n  => \"%.256s\"", call, p->err, p->err,
               p->err_text);
    else
      snprintf(line, sizeof line, "  SSL:%.48s() failed  (%lu/0x%04lx) (?text missing?)", call, p->err, p->err);
    put(line);
  } else if (p->call != nullptr) {
    snprintf(line, sizeof line, "%.48s() failed  (0/0x00) Huh??", call);
    put(line);
  }
  if (p->state_line != nullptr && p->state_line[0] != '\0')
    put(p->state_line);
  if (p->socket_line != nullptr)
    put(p->socket_line);
  if (p->role_abbrev != nullptr) {
    snprintf(line, sizeof line, "  %.6s SSL session PSE \"%.128s\"", p->role_abbrev, p->pse != nullptr ? p->pse : "");
    put(line);
  }
  if (p->csuites != nullptr) {
    snprintf(line, sizeof line, "  session ciphersuites=%.255s", p->csuites);
    put(line);
  }
  if (p->pvflags != nullptr && p->pvflags[0] != '\0') {
    snprintf(line, sizeof line, "%.255s", p->pvflags);
    put(line);
  }
  if (p->sni != nullptr) {
    snprintf(line, sizeof line, "  TLSextSNI server_name=\"%.192s\"", p->sni);
    put(line);
  }
  if (p->target != nullptr) {
    snprintf(line, sizeof line, "  Target Hostname=\"%.192s\"", p->target);
    put(line);
  }
  // room is 2937 minus pos. For example, at pos 1000 the room is 1937 bytes. A longer stack is
  // then cut after the last '\n' found at index 1936 or earlier. If no line break fits, the stack
  // is left out together with its marker lines.
  if (ok && p->stack != nullptr && p->stack[0] != '\0' && pos < 2927) {
    // The stack is cut after its last line break that still fits, so that
    // the whole detail stays below the limit.
    size_t room = 2937 - pos;
    std::string stack;
    for (const char *c = p->stack; *c != '\0'; ++c)
      if (*c != '\r')
        stack += *c;
    // Safe to call back() here because p->stack is non-empty at this point. A stack with only
    // carriage returns would be empty, though.
    if (stack.back() != '\n')
      stack += '\n';
    if (stack.size() > room) {
      size_t cut = stack.rfind('\n', room - 1);
      stack.resize(cut == std::string::npos ? 0 : cut + 1);
    }
    if (!stack.empty()) {
      put(">> ---- VelmSSL ErrStack: ----");
      if (ok && !velmssl_AddStringToBuffer(buf, 0, kMax + 2, stack.data(), stack.size(), &pos))
        ok = false;
      put("<< ---------------------------");
    }
  }
  if (!ok)
    KSSL_TRC_ERR("%s(): Dazed and confused, ErrString buffer miscalculated (buf_ok==FALSE, cur_len=%ld)", func,
                 static_cast<long>(pos));
  // A final guard: an oversized result is cut at kMax bytes and re-terminated.
  if (pos > kMax) {
    KSSL_TRC_ERR("%s(): Huh? Unexpected ErrString size (%ld instead of < %ld)", func, static_cast<long>(pos),
                 static_cast<long>(kMax));
    pos = kMax;
    buf[pos] = '\0';
  }
  *lenOut = static_cast<int32_t>(pos);
  return buf;
}

// Gathers everything known about the failure of call on h and stores the finished text in
// h->err_detail, freeing any earlier detail. Nothing is stored if h is null or an allocation
// fails.
void velmssl_ErrTrace_detail(KSSL_HDL h, const char *call) {
  if (h == nullptr)
    return;
  VELM_ERR_PARTS parts{};
  parts.call = call;
  parts.err = velmssl_LastError();
  if (parts.err != 0 && VF(th_get_last_error_text) != nullptr)
    parts.err_text = VF(th_get_last_error_text)();
  // The error text is copied into errText, so parts.err_text points at storage owned by this
  // function for the rest of the call.
  std::string errText = parts.err_text != nullptr ? parts.err_text : "";
  if (parts.err_text != nullptr)
    parts.err_text = errText.c_str();
  VELM_SESSION *rec = velmssl_session(h);
  // state stays empty for a connected session or one without a connection, so no state line is
  // added.
  char state[200] = "";
  if (rec != nullptr && rec->ssl != nullptr)
    velmssl_state_string(rec->ssl, state, sizeof state);
  parts.state_line = state;
  char sock[256];
  parts.socket_line = KuvISSLGetSocketInfo(h, sock, 255);
  KSSL_CTX *c = velmssl_HdlCtx(h);
  char pv[300] = "";
  parts.role_abbrev = KuvISSLRoleAbbrev(h->role);
  if (c != nullptr) {
    parts.pse = c->cred_name;
    parts.csuites = velmssl_CsuitesOf(c);
    velmssl_pvflags_string(c->ssl_ctx, "velmssl_ErrTrace_detail", "  ", c->role, pv, sizeof pv);
  }
  parts.pvflags = pv;
  parts.sni = h->sni_hostname;
  parts.target = h->target_hostname;
  // Reading the stack also clears it. The string must live until velmssl_err_detail_text has
  // copied it.
  std::string stack = velmssl_ErrorStack();
  parts.stack = stack.c_str();
  int32_t len = 0;
  char *text = velmssl_err_detail_text(&parts, &len);
  if (text == nullptr)
    return;
  // Room in front for the public call's own line ("name()==code"), which
  // would otherwise replace this text when the call ends.
  const int32_t room = 112;
  char *whole = static_cast<char *>(malloc(static_cast<size_t>(room + len) + 1));
  if (whole == nullptr) {
    free(text);
    return;
  }
  // The layout is room spaces, then the detail text with its NUL. err_detail_len counts only the
  // text, and err_detail_room counts the spaces in front of it.
  memset(whole, ' ', room);
  memcpy(whole + room, text, static_cast<size_t>(len) + 1);
  free(text);
  free(h->err_detail);
  h->err_detail = whole;
  h->err_detail_len = len;
  h->err_detail_room = room;
}

// ---- peer information ----------------------------------------------------------------------

VELM_SESSION *velmssl_session(KSSL_HDL h) {
  return h != nullptr ? static_cast<VELM_SESSION *>(h->impl_session) : nullptr;
}

// Reports the negotiated suite. *name receives a strdup'ed copy (freed by the caller with free)
// and *id a 16-bit suite number. Returns KSSLERR_PEER_INFO_FAILED or KSSLERR_OUT_OF_MEMORY on
// failure, with traces suppressed when quiet is set.
int velmssl_cur_cipher_suite(const char *op, KUVCR_SSL *ssl, unsigned char quiet, char **name, int32_t *id) {
  if (name != nullptr)
    *name = nullptr;
  if (id != nullptr)
    *id = 0;
  const KUVCR_SUITE *suite = nullptr;
  const char *text = nullptr;
  if (VF(SSL_get_cipher_suite_used)(ssl, &suite) != 1 || suite == nullptr) {
    if (!quiet)
      velmssl_ErrTrace(op, "SSL_get_cipher_suite_used", nullptr, ssl, 0);
    return KSSLERR_PEER_INFO_FAILED;
  }
  if (VF(SSL_CIPHER_SUITE_get_name_info)(suite, &text) != 1 || text == nullptr) {
    if (!quiet)
      velmssl_ErrTrace(op, "SSL_CIPHER_SUITE_get_name_info", nullptr, ssl, 0);
    return KSSLERR_PEER_INFO_FAILED;
  }
  if (name != nullptr && (*name = strdup(text)) == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  unsigned char bytes[4] = {};
  int len = 0;
  // With a three-byte id the first byte is skipped; otherwise the first two bytes are used. For
  // example, bytes {0x00,0xC0,0x2F} with len 3 give 0xC02F. If the id function is missing or
  // fails, *id stays 0.
  if (id != nullptr && VF(SSL_get_cipher_suite_used_id) != nullptr &&
      VF(SSL_get_cipher_suite_used_id)(ssl, bytes, 4, &len) == 1)
    *id = len == 3 ? (bytes[1] << 8) | bytes[2] : (bytes[0] << 8) | bytes[1];
  return 0;
}

// Copies the DER encoding of certificate n of the peer chain (1 is the peer's own) into
// cert->data, malloc'ed for the caller. Returns 0 with cert->data null when the peer sent no
// certificates, or when n > 1 is past the chain's end. For n > 1, a certificate whose subject
// equals its issuer sets *rootIndex to n.
int velmssl_getcertificate(KSSL_HDL h, KUVCR_SSL *ssl, int n, KSSL_CHAIN_ENTRY *cert, int *rootIndex,
                           unsigned char quiet) {
  static const char func[] = "velmssl_getcertificate";
  cert->data = nullptr;
  cert->len = 0;
  if (rootIndex != nullptr)
    *rootIndex = -1;
  KUVCR_CERTS *chain = nullptr;
  if (VF(SSL_get_peer_certificates)(ssl, &chain) != 1 || chain == nullptr) {
    velmssl_ClearErrors();
    return 0;
  }
  KUVCR_CERT *c = VF(aux_get_Certificate_n_from_Certificates)(chain, n);
  if (c == nullptr) {
    // Only a missing first certificate is an error.
    if (n != 1)
      return 0; // the end of the chain
    if (!quiet)
      velmssl_ErrTrace(func, "aux_get_Certificate_n_from_Certificates", h, ssl, 0);
    return KSSLERR_PEER_INFO_FAILED;
  }
  bool root = false;
  if (n > 1) {
    const KUVCR_DNAME *subject = VF(aux_get_subject_of_Certificate)(c);
    const KUVCR_DNAME *issuer = VF(aux_get_issuer_of_Certificate)(c);
    if (subject == nullptr || issuer == nullptr) {
      if (!quiet)
        velmssl_ErrTrace(func, subject == nullptr ? "aux_get_subject_of_Certificate" : "aux_get_issuer_of_Certificate",
                         h, ssl, 0);
      return KSSLERR_PEER_INFO_FAILED;
    }
    root = VF(aux_cmp_DName)(subject, issuer) == 0;
    if (root && rootIndex != nullptr)
      *rootIndex = n;
  }
  KUVCR_OCTETS *der = VF(e_Certificate)(c);
  if (der == nullptr) {
    if (!quiet)
      velmssl_ErrTrace(func, "e_Certificate", h, ssl, 0);
    return KSSLERR_PEER_INFO_FAILED;
  }
  // At least one byte is allocated, so a successful call never leaves cert->data null. Callers
  // treat a null pointer as the end of the chain.
  cert->data = static_cast<unsigned char *>(malloc(der->length > 0 ? der->length : 1));
  if (cert->data == nullptr) {
    KuvISSLTrc(3, "ERROR: %.64s(): malloc(%lu) failed!\n", func, static_cast<unsigned long>(der->length));
    VF(aux_free_OctetString)(der);
    return KSSLERR_OUT_OF_MEMORY;
  }
  memcpy(cert->data, der->data, der->length);
  cert->len = static_cast<int32_t>(der->length);
  VF(aux_free_OctetString)(der);
  // Dumps the certificate at trace level 3, or already at level 2 when quiet is set. Chain
  // certificates are numbered from 1 in the title.
  if (ct_level >= 3 || (quiet && ct_level >= 2)) {
    char title[64];
    if (n == 1)
      snprintf(title, sizeof title, "peer certificate");
    else
      snprintf(title, sizeof title, "peer chain certificate #%d%.32s", n - 1, root ? " =rootCA" : "");
    KuvISSLDumpCert(quiet ? 2 : 3, title, cert->data, static_cast<size_t>(cert->len));
  }
  return 0;
}

// Fills in the peer's first certificate, its subject and issuer texts, the cipher suite and the
// protocol version. All outputs are reset first. Returns 0 with empty outputs when h has no
// connection.
int VelmSSL_GetPeerInfo(KSSL_HDL h, KSSL_CHAIN_ENTRY *first, char **subject, char **issuer, char **csuiteName,
                        int32_t *csuiteId, uint16_t *protoVersion, unsigned char quiet) {
  static const char func[] = "VelmSSL_GetPeerInfo";
  first->data = nullptr;
  first->len = 0;
  *subject = *issuer = *csuiteName = nullptr;
  *csuiteId = 0;
  *protoVersion = 0;
  VELM_SESSION *rec = velmssl_session(h);
  if (rec == nullptr || rec->ssl == nullptr)
    return 0;
  KUVCR_SSL *ssl = rec->ssl;
  // Frees and resets every output on failure, so the caller never receives a partial result that
  // it would have to free.
  auto undo = [&](int rc) {
    free(first->data);
    first->data = nullptr;
    first->len = 0;
    free(*subject);
    free(*issuer);
    free(*csuiteName);
    *subject = *issuer = *csuiteName = nullptr;
    *csuiteId = 0;
    *protoVersion = 0;
    return rc;
  };
  KUVCR_CERTS *chain = nullptr;
  // A server that asked for no certificate has none to look for.
  const bool none = h->role == KSSL_ROLE_SERVER && h->auth_type == KSSL_AUTH_NO_CLIENT_CERT;
  if (!none && VF(SSL_get_peer_certificates)(ssl, &chain) == 1 && chain != nullptr) {
    int rc = velmssl_getcertificate(h, ssl, 1, first, nullptr, quiet);
    if (rc != 0)
      return undo(rc);
    KUVCR_CERT *c = VF(aux_get_Certificate_n_from_Certificates)(chain, 1);
    for (int which = 0; which < 2; which++) {
      const KUVCR_DNAME *dn = which == 0 ? VF(aux_get_subject_of_Certificate)(c) : VF(aux_get_issuer_of_Certificate)(c);
      char *text = dn != nullptr ? VF(aux_sprint_DName)(nullptr, dn) : nullptr;
      if (text == nullptr) {
        if (!quiet)
          velmssl_ErrTrace(func, "aux_sprint_DName", h, ssl, 0);
        return undo(KSSLERR_PEER_INFO_FAILED);
      }
      char *copy = strdup(text);
      VF(aux_free_String)(text);
      if (copy == nullptr)
        return undo(KSSLERR_OUT_OF_MEMORY);
      (which == 0 ? *subject : *issuer) = copy;
    }
  } else if (!none) {
    // Having no peer certificate is not an error here; the library error left by the query is
    // cleared.
    velmssl_ClearErrors();
  }
  int negotiated = 0, peer = 0;
  // The version is stored only when its high byte is 3; for example, 0x0303 is stored as 0x0303.
  // Otherwise *protoVersion stays 0.
  if (VF(SSL_get_protocol_version_numbers) != nullptr &&
      VF(SSL_get_protocol_version_numbers)(ssl, &negotiated, &peer) == 1 && (negotiated >> 8) == 3)
    *protoVersion = static_cast<uint16_t>(negotiated);
  int rc = velmssl_cur_cipher_suite(func, ssl, quiet, csuiteName, csuiteId);
  if (rc != 0)
    return quiet ? 0 : undo(rc);
  return 0;
}

// Fetches the chain certificates after the peer's own into certs[0..*count-1], where certs[i]
// holds chain entry i+2, together with the suite id and key size. id must have room for 4 bytes.
int VelmSSL_GetPeerInfo2(KSSL_HDL h, int32_t max, KSSL_CHAIN_ENTRY *certs, int32_t *count, unsigned char *lastIsRoot,
                         unsigned char *id, int32_t *idLen, int32_t *keySize, unsigned char quiet) {
  static const char func[] = "VelmSSL_GetPeerInfo2";
  *count = 0;
  *lastIsRoot = 0;
  memset(id, 0, 4);
  *idLen = 0;
  *keySize = 0;
  VELM_SESSION *rec = velmssl_session(h);
  if (rec == nullptr || rec->ssl == nullptr)
    return 0;
  KUVCR_SSL *ssl = rec->ssl;
  bool isRoot[KSSL_CHAIN_MAX] = {};
  // max is clamped so that isRoot and the chain loop never exceed KSSL_CHAIN_MAX entries.
  if (max > KSSL_CHAIN_MAX)
    max = KSSL_CHAIN_MAX;
  for (int32_t i = 0; i < max; i++) {
    int rootIndex = -1;
    int rc = velmssl_getcertificate(h, ssl, i + 2, &certs[i], &rootIndex, quiet);
    // On error the certificates counted so far remain in certs and belong to the caller.
    if (rc != 0)
      return rc;
    if (certs[i].data == nullptr)
      break;
    ++*count;
    isRoot[i] = rootIndex > 0;
  }
  // Only a self-signed certificate in the last position counts as the chain's root.
  if (*count > 0 && isRoot[*count - 1])
    *lastIsRoot = 1;
  // A self-signed certificate inside the chain: the peer sends what it should not.
  for (int32_t i = 0; i + 1 < *count; i++)
    if (isRoot[i] && !quiet)
      KuvISSLTrc(2, "Misconfigured Peer %.256s? Cert %d of %d is RootCA certificate\n",
                 h->target_hostname != nullptr ? h->target_hostname : "", i + 2, *count + 1);
  const KUVCR_SUITE *suite = nullptr;
  int bits = 0;
  if (VF(SSL_get_cipher_suite_used)(ssl, &suite) != 1 || suite == nullptr) {
    if (!quiet)
      velmssl_ErrTrace(func, "SSL_get_cipher_suite_used", h, ssl, 0);
    return KSSLERR_PEER_INFO_FAILED;
  }
  if (VF(SSL_CIPHER_SUITE_get_sym_key_size)(suite, &bits) != 1) {
    if (!quiet)
      velmssl_ErrTrace(func, "SSL_CIPHER_SUITE_get_key_size", h, ssl, 0);
    return KSSLERR_PEER_INFO_FAILED;
  }
  *keySize = bits;
  int len = 0;
  if (VF(SSL_get_cipher_suite_used_id) != nullptr && VF(SSL_get_cipher_suite_used_id)(ssl, id, 4, &len) == 1 &&
      len > 0) {
    *idLen = len;
  } else {
    // When no id is available, the id is reported as the two bytes 0xff 0xff.
    id[0] = id[1] = 0xff;
    *idLen = 2;
  }
  return 0;
}

// The second argument is not used. The target is matched against the peer's first certificate, and
// a missing certificate is traced and reported as KSSLERR_PEER_INFO_FAILED.
int VelmSSL_MatchTargetName(KSSL_HDL h, const char *, const char *target) {
  VELM_SESSION *rec = velmssl_session(h);
  KUVCR_CERTS *chain = nullptr;
  KUVCR_CERT *cert = nullptr;
  if (rec != nullptr && rec->ssl != nullptr && VF(SSL_get_peer_certificates)(rec->ssl, &chain) == 1 &&
      chain != nullptr)
    cert = VF(aux_get_Certificate_n_from_Certificates)(chain, 1);
  if (cert == nullptr) {
    velmssl_ErrTrace("VelmSSL_MatchTargetName", "aux_get_Certificate_n_from_Certificates", h,
                     rec != nullptr ? rec->ssl : nullptr, 0);
    return KSSLERR_PEER_INFO_FAILED;
  }
  // A null target is matched as the empty string.
  int rc = velmssl_MatchServerNameToCert(h, cert, target != nullptr ? target : "");
  // A session that fails on the name must not be resumed by the next connection.
  if (rc == KSSLERR_SERVER_CERT_MISMATCH && !kssl_allow_server_cert_mismatch && rec != nullptr)
    KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
  return rc;
}
