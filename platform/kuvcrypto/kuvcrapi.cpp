// The exported SSL_ and BIO_ names. They share their names with OpenSSL's
// functions, so they live in a file that never sees OpenSSL's declarations
// and pass each call to the library's own implementation.
#include "platform/kuvcrypto/kuvcrint.h"

// Gives each wrapper default visibility, so the names are exported from the shared library
// whatever the build's default visibility is.
#define X __attribute__((visibility("default")))

// Neither startup nor cleanup reaches the library's implementation: each only returns 1.
X int SSL_API_startup(void) { return 1; }
X int SSL_API_cleanup(void) { return 1; }
X unsigned long SSL_API_get_last_error(void) { return th_last_error(); }
X int SSL_check_last_io(KUVCR_SSL *s, int rc, int *code) { return kcr_check_last_io(s, rc, code); }
// As with most calls here, the return value is whatever the kcr_ function returns, and the new
// connection comes back through the out pointer rather than as the result.
X int SSL_new(KUVCR_SSL **s, KUVCR_CTX *c) { return kcr_new(s, c); }
X int SSL_duplicate(KUVCR_SSL *s, KUVCR_SSL **copy) { return kcr_duplicate(s, copy); }
X int SSL_set_session_by_ssl(KUVCR_SSL *s, KUVCR_SSL *cached) { return kcr_set_session_by_ssl(s, cached); }
X int SSL_clear(KUVCR_SSL *s) { return kcr_clear(s); }
X int SSL_set_fd(KUVCR_SSL *s, int fd) { return kcr_set_fd(s, fd); }
X int SSL_accept(KUVCR_SSL *s) { return kcr_accept(s); }
X int SSL_connect(KUVCR_SSL *s) { return kcr_connect(s); }
X int SSL_set_verify_mode(KUVCR_SSL *s, int mode) { return kcr_set_verify_mode(s, mode); }
X int SSL_get_state(KUVCR_SSL *s, int *state) { return kcr_get_state(s, state); }
X int SSL_read(KUVCR_SSL *s, void *buf, int len) { return kcr_read(s, buf, len); }
X int SSL_write(KUVCR_SSL *s, const void *buf, int len) { return kcr_write(s, buf, len); }
X int SSL_pending(KUVCR_SSL *s, int *n) { return kcr_pending(s, n); }
X int SSL_set_shutdown_mode(KUVCR_SSL *s, int mode) { return kcr_set_shutdown_mode(s, mode); }
X int SSL_shutdown(KUVCR_SSL *s, int *result) { return kcr_shutdown(s, result); }
X int SSL_free(KUVCR_SSL *s) { return kcr_free(s); }
X int SSL_renegotiate(KUVCR_SSL *s) { return kcr_renegotiate(s); }
// The integer argument travels by pointer and goes to kcr_ctrl as is, together with the command
// and parg.
X int SSL_ctrl(KUVCR_SSL *s, int cmd, int *larg, void *parg) { return kcr_ctrl(s, cmd, larg, parg); }
X int SSL_do_handshake(KUVCR_SSL *s) { return kcr_do_handshake(s); }
X int SSL_is_session_resumed(KUVCR_SSL *s, int *resumed) { return kcr_is_session_resumed(s, resumed); }
X int SSL_get_session(KUVCR_SSL *s, KUVCR_SESSION **session) {
  // A null out pointer ends the call with 0 before s is looked at.
  if (session == nullptr) return 0;
  *session = s;
  // The session handed out is the connection handle s itself, so the SSL_SESSION_ calls later
  // receive that handle; the result is 1 for a non-null s and 0 for null, and a null s is still
  // written through.
  return s != nullptr;
}
X int SSL_get_state_description_long(KUVCR_SSL *s, const char **text) { return kcr_get_state_description_long(s, text); }
X int SSL_get_certificate_request_ca_dnames(KUVCR_SSL *s, KUVCR_DNAME ***list, int reneg) {
  return kcr_get_certificate_request_ca_dnames(s, list, reneg);
}

X int SSL_CTX_new(KUVCR_CTX **c, int version, int type) { return kcr_ctx_new(c, version, type); }
// Only c and the name reach the implementation; the three trailing arguments are accepted and
// dropped.
X int SSL_CTX_set_default_pse_by_name(KUVCR_CTX *c, const char *name, const void *, int, const void *) {
  return kcr_ctx_set_default_pse_by_name(c, name);
}
X int SSL_CTX_get_default_pse_cert(KUVCR_CTX *c, int index, KUVCR_CERT **cert, int *seconds, const char **limit) {
  return kcr_ctx_get_default_pse_cert(c, index, cert, seconds, limit);
}
X int SSL_CTX_set_default_verify_mode(KUVCR_CTX *c, int mode) { return kcr_ctx_set_default_verify_mode(c, mode); }
X int SSL_CTX_set_options(KUVCR_CTX *c, int options) { return kcr_ctx_set_options(c, options); }
X int SSL_CTX_set_session_cache_mode(KUVCR_CTX *c, int mode) { return kcr_ctx_set_session_cache_mode(c, mode); }
X int SSL_CTX_set_session_cache_max_items(KUVCR_CTX *c, int items) { return kcr_ctx_set_session_cache_max_items(c, items); }
X int SSL_CTX_get_session_cache_number(KUVCR_CTX *c, int *number) { return kcr_ctx_get_session_cache_number(c, number); }
// The trailing int is dropped; the list and its count come back through list and n.
X int SSL_CTX_get_default_cipher_suites(KUVCR_CTX *c, const KUVCR_SUITE **list, int *n, int) {
  return kcr_ctx_get_default_cipher_suites(c, list, n);
}
X int SSL_CTX_set_default_cipher_suites(KUVCR_CTX *c, const char *text) { return kcr_ctx_set_default_cipher_suites(c, text); }
X int SSL_CTX_flush_session_cache(KUVCR_CTX *c, long time) { return kcr_ctx_flush_session_cache(c, time); }
X int SSL_CTX_free(KUVCR_CTX *c) { return kcr_ctx_free(c); }
X int SSL_CTX_set_protocol_version_flags(KUVCR_CTX *c, unsigned long flags) { return kcr_ctx_set_protocol_version_flags(c, flags); }
X int SSL_CTX_get_protocol_version_flags(KUVCR_CTX *c, unsigned long *flags) { return kcr_ctx_get_protocol_version_flags(c, flags); }
X int SSL_get_protocol_version_numbers(KUVCR_SSL *s, int *negotiated, int *peer) {
  return kcr_get_protocol_version_numbers(s, negotiated, peer);
}
#ifndef KUVCR_OMIT_CTX_ALPN
// Left out when KUVCR_OMIT_CTX_ALPN is defined, one of the test builds the comment before
// SSL_set_type describes; the per-connection ALPN calls below stay in every build.
X int SSL_CTX_set_alpn_protocols(KUVCR_CTX *c, const char **names, int n) { return kcr_ctx_set_alpn_protocols(c, names, n); }
#endif
// The names array and its count n go to the implementation together, as in the context-wide form
// above.
X int SSL_set_alpn_protocols(KUVCR_SSL *s, const char **names, int n) { return kcr_set_alpn_protocols(s, names, n); }
X int SSL_get_alpn_protocol(KUVCR_SSL *s, char *buf, int *len) { return kcr_get_alpn_protocol(s, buf, len); }

X int SSL_get_peer_certificates(KUVCR_SSL *s, KUVCR_CERTS **list) { return kcr_get_peer_certificates(s, list); }
X int SSL_CIPHER_SUITE_get_name_info(const KUVCR_SUITE *suite, const char **name) { return kcr_suite_name(suite, name); }
X int SSL_CIPHER_SUITE_get_info(const KUVCR_SUITE *suite, int *id, const char **description) {
  return kcr_suite_info(suite, id, description);
}
X int SSL_CIPHER_SUITE_get_sym_key_size(const KUVCR_SUITE *suite, int *bits) { return kcr_suite_key_size(suite, bits); }
X int SSL_get_cipher_suite_used(KUVCR_SSL *s, const KUVCR_SUITE **suite) { return kcr_get_cipher_suite_used(s, suite); }
X int SSL_get_cipher_suite_used_id(KUVCR_SSL *s, unsigned char *bytes, int room, int *len) {
  return kcr_get_cipher_suite_used_id(s, bytes, room, len);
}
X int SSL_get_cipher_suites(KUVCR_SSL *s, const KUVCR_SUITE **list, int *n) { return kcr_get_cipher_suites(s, list, n); }
X int SSL_get_cipher_suites_peer(KUVCR_SSL *s, char *buf, int size) { return kcr_get_cipher_suites_peer(s, buf, size); }
X int SSL_SESSION_set_timeout(KUVCR_SESSION *session, long seconds) { return kcr_session_set_timeout(session, seconds); }
// Like SSL_SESSION_set_timeout, this takes the handle SSL_get_session gave back, which is the
// connection handle.
X int SSL_SESSION_get_session_id(KUVCR_SESSION *session, unsigned char *buf, int *len) {
  return kcr_session_get_id(session, buf, len);
}
// Test builds for the loaders leave out a mandatory name or an optional one;
// names OpenSSL has too cannot be left out, since a lookup through the
// library's handle would then find OpenSSL's function.
#ifndef KUVCR_OMIT_SET_TYPE
X int SSL_set_type(KUVCR_SSL *s, int type) { return kcr_set_type(s, type); }
#endif
// Records are always read as the memory descriptor holds them.
X int SSL_set_read_ahead_mode(KUVCR_SSL *s, int) { return s != nullptr; }
X int SSL_set_bio(KUVCR_SSL *s, KUVCR_BIO *in, KUVCR_BIO *out) { return kcr_set_bio(s, in, out); }

// type selects the kind of BIO; the new one comes back through bio and the return value is
// kcr_bio_new's.
X int BIO_new(KUVCR_BIO **bio, int type) { return kcr_bio_new(bio, type); }
X int BIO_free(KUVCR_BIO *bio) { return kcr_bio_free(bio); }
// BIO_free_all and BIO_free reach the same kcr_bio_free call; nothing here walks a chain of BIOs.
X int BIO_free_all(KUVCR_BIO *bio) { return kcr_bio_free(bio); }
X int BIO_read(KUVCR_BIO *bio, void *buf, int len) { return kcr_bio_read(bio, buf, len); }
X int BIO_write(KUVCR_BIO *bio, const void *buf, int len) { return kcr_bio_write(bio, buf, len); }
// Gives the memory descriptor of a BIO, the form in which, by the comment on
// SSL_set_read_ahead_mode, records are always read.
X int BIO_mem_get_mem(KUVCR_BIO *bio, KUVCR_MEM **desc) { return kcr_bio_get_mem(bio, desc); }
