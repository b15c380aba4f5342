// Per-thread last error, its text and the error stack. The thread-local
// record is plain data, so the library registers no thread-exit destructor
// and can be unloaded while threads that used it live on.
#include "platform/kuvcrypto/kuvcrint.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// code is 0 when no error is set, and text is the last message. stack gathers every line since the
// last clear, NUL-terminated, and stack_length is its length.
struct ThreadError {
  unsigned long code;
  char text[512];
  char stack[8192];
  size_t stack_length;
};
thread_local ThreadError th;

void append(const char *line) {
  size_t n = strlen(line);
  // A line that does not fit whole, with its newline and terminator, is dropped. The earliest
  // lines are kept and the buffer never overflows.
  if (th.stack_length + n + 2 > sizeof th.stack) return;
  memcpy(th.stack + th.stack_length, line, n);
  th.stack_length += n;
  th.stack[th.stack_length++] = '\n';
  th.stack[th.stack_length] = 0;
}
} // namespace

// The message is truncated to 511 characters. The error code and text are replaced, while the
// stack only grows.
void kcr_error(unsigned long code, const char *fmt, ...) {
  th.code = code;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(th.text, sizeof th.text, fmt, ap);
  va_end(ap);
  char line[700];
  snprintf(line, sizeof line, "kuvcrypto: 0x%08lx %s", code, th.text);
  append(line);
  const char *file = nullptr, *func = nullptr, *data = nullptr;
  int lineno = 0, flags = 0;
  unsigned long e;
  // ERR_get_error_all removes each entry as it reads it, so the next error does not report the
  // same OpenSSL entries again.
  while ((e = ERR_get_error_all(&file, &lineno, &func, &data, &flags)) != 0) {
    char reason[256];
    ERR_error_string_n(e, reason, sizeof reason);
    // The extra data is appended only when OpenSSL flags it as text.
    snprintf(line, sizeof line, "openssl: %s%s%s", reason, (flags & ERR_TXT_STRING) && data != nullptr ? ": " : "",
             (flags & ERR_TXT_STRING) && data != nullptr ? data : "");
    append(line);
  }
  kcr_trace(1, "error", "%s", th.text);
}

void kcr_clear_queue() {
  // Peeking is cheap, and a full clear would walk every slot even when the queue is empty.
  if (ERR_peek_error() != 0) ERR_clear_error();
}

void kcr_error_clear() {
  th.code = 0;
  th.text[0] = 0;
  th.stack[0] = 0;
  th.stack_length = 0;
  kcr_clear_queue();
}

unsigned long kcr_map_error(KUVCR_SSL *s) {
  // A peer whose first bytes were no TLS record takes precedence over whatever the queue holds.
  if (s->no_tls) return KUVCR_E_NO_TLS;
  // This looks at the most recent queue entry without removing it, so kcr_error can still copy the
  // queue to the stack.
  unsigned long e = ERR_peek_last_error();
  // An empty queue after a lost connection means the peer closed without close_notify. Any other
  // non-SSL error maps to the generic code.
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return e == 0 && s->last_io == KUVCR_IO_CONNECTION_LOST ? KUVCR_E_NO_CLOSE_NOTIFY : KUVCR_E_SSL;
  switch (ERR_GET_REASON(e)) {
  case SSL_R_CERTIFICATE_VERIFY_FAILED: {
    // The verify result separates a time problem (expired or not yet valid) from an untrusted
    // chain.
    long v = SSL_get_verify_result(s->ssl);
    return v == X509_V_ERR_CERT_HAS_EXPIRED || v == X509_V_ERR_CERT_NOT_YET_VALID ? KUVCR_E_CERT_TIME : KUVCR_E_CERT_UNTRUSTED;
  }
  case SSL_R_NO_SHARED_CIPHER:
    return KUVCR_E_NO_SHARED_CIPHER;
  case SSL_R_NO_CIPHERS_AVAILABLE:
  case SSL_R_NO_CIPHER_MATCH:
    return KUVCR_E_NO_CIPHERS;
  case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    return KUVCR_E_NO_CLIENT_CERT;
  case SSL_R_INAPPROPRIATE_FALLBACK:
  case SSL_R_TLSV1_ALERT_INAPPROPRIATE_FALLBACK:
    return KUVCR_E_INAPPROPRIATE_FALLBACK;
  case SSL_R_NO_APPLICATION_PROTOCOL:
    return KUVCR_E_NO_COMMON_ALPN;
  case SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL:
    return KUVCR_E_ALPN_ABORTED;
  case SSL_R_UNSUPPORTED_PROTOCOL:
  case SSL_R_NO_PROTOCOLS_AVAILABLE:
  case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
  case SSL_R_WRONG_SSL_VERSION:
  case SSL_R_UNSUPPORTED_SSL_VERSION:
  case SSL_R_VERSION_TOO_LOW:
  case SSL_R_VERSION_TOO_HIGH:
  case SSL_R_WRONG_VERSION_NUMBER:
    return KUVCR_E_PROTOCOL_VERSION;
  case SSL_R_UNEXPECTED_EOF_WHILE_READING:
    return KUVCR_E_NO_CLOSE_NOTIFY;
  case SSL_R_HTTP_REQUEST:
  case SSL_R_HTTPS_PROXY_REQUEST:
    return KUVCR_E_NO_TLS;
  case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    return KUVCR_E_CLIENT_CERT_REJECTED;
  case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
  case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
  case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
  case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
  case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
  case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
  case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
  case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
    // The server turned the handshake down after asking for a certificate:
    // this side's certificate (or its absence) is the likely reason.
    return s->type == KUVCR_TYPE_CLIENT && s->cert_request ? KUVCR_E_CLIENT_CERT_REJECTED : KUVCR_E_HANDSHAKE_FAILURE;
  default:
    return KUVCR_E_SSL;
  }
}

extern "C" {
__attribute__((visibility("default"))) unsigned long th_last_error(void) { return th.code; }

__attribute__((visibility("default"))) const char *th_get_last_error_text(void) {
  // Returns null when no error is set.
  return th.code != 0 ? th.text : nullptr;
}

__attribute__((visibility("default"))) char *aux_sprint_error(void *, void *, int) {
  // Returns a heap copy that the caller frees with aux_free, or null when the stack is empty. The
  // arguments are not used.
  if (th.stack_length == 0) return nullptr;
  return strdup(th.stack);
}

__attribute__((visibility("default"))) void aux_free(void *p) { free(p); }

// Resets code, text and stack, and empties this thread's OpenSSL queue.
__attribute__((visibility("default"))) void aux_free_error(void) { kcr_error_clear(); }
}
