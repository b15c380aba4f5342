// Inside the crypto stand-in: the objects behind the handles of kuvcrypto.h
// and the helpers the source files share. Included only by the files that
// work on OpenSSL; kuvcrapi.cpp, which defines the exported SSL_ and BIO_
// names, sees only the kcr_ functions declared at the end.
#pragma once

#ifdef KUVCR_OPENSSL
#define KUVCR_HIDE_SSL_NAMES
#endif
#include "platform/kuvcrypto/kuvcrypto.h"

#ifdef KUVCR_OPENSSL
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// OpenSSL's functions that share a name with an export of this library are
// referenced by their versioned names, so that a call never binds to the
// export of the same name.
#define KUVCR_OSSL(name) __asm__(".symver " #name "," #name "@OPENSSL_3.0.0");
KUVCR_OSSL(SSL_new) KUVCR_OSSL(SSL_clear) KUVCR_OSSL(SSL_set_fd) KUVCR_OSSL(SSL_accept)
KUVCR_OSSL(SSL_connect) KUVCR_OSSL(SSL_get_state) KUVCR_OSSL(SSL_read) KUVCR_OSSL(SSL_write)
KUVCR_OSSL(SSL_pending) KUVCR_OSSL(SSL_shutdown) KUVCR_OSSL(SSL_free) KUVCR_OSSL(SSL_renegotiate)
KUVCR_OSSL(SSL_ctrl) KUVCR_OSSL(SSL_do_handshake) KUVCR_OSSL(SSL_get_session) KUVCR_OSSL(SSL_CTX_new)
KUVCR_OSSL(SSL_CTX_set_options) KUVCR_OSSL(SSL_CTX_free) KUVCR_OSSL(SSL_SESSION_set_timeout)
KUVCR_OSSL(SSL_set_bio) KUVCR_OSSL(BIO_new) KUVCR_OSSL(BIO_free) KUVCR_OSSL(BIO_free_all)
KUVCR_OSSL(BIO_read) KUVCR_OSSL(BIO_write)
#undef KUVCR_OSSL

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ---- errors (kuvcrerr.cpp) --------------------------------------------------
// Sets the calling thread's last error and text; the OpenSSL error queue is
// added to the thread's error stack and cleared.
void kcr_error(unsigned long code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kcr_error_clear();
// Empties OpenSSL's error queue of this thread. A full clear walks every slot
// of the queue and frees each; on the data path it runs twice per record,
// so an empty queue is left as it is.
void kcr_clear_queue();

// ---- library (kuvcrlib.cpp) -------------------------------------------------
// A line for the registered trace callback when the level callback asks for
// it (level 1 only without a level callback).
void kcr_trace(int level, const char *detail, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Whether a line of that level reaches the caller's trace: for texts that
// cost something to make.
bool kcr_trace_on(int level);
// Bytes of a memory PSE; false when no such name.
bool kcr_memory_pse(const char *name, std::string *data);

// ---- PSEs (kuvcrpse.cpp) ----------------------------------------------------
struct KcrPse {
  EVP_PKEY *key = nullptr;
  std::vector<X509 *> certs;   // own certificate first, then its chain
  std::vector<X509 *> anchors; // trust anchors
  KcrPse() = default;
  KcrPse(const KcrPse &) = delete;
  KcrPse &operator=(const KcrPse &) = delete;
  ~KcrPse();
};
// Reads a PSE from its PEM text; false with the thread's error set.
bool kcr_pse_parse(const char *data, size_t length, const char *name, KcrPse *pse);
// Reads a PSE file or memory PSE by name, with the file checks.
bool kcr_pse_load(const char *name, KcrPse *pse);

// ---- objects --------------------------------------------------------------
struct kuvcr_ctx {
  SSL_CTX *ctx = nullptr;
  int type = KUVCR_TYPE_CLIENT;
  int options = 0;
  int verify_mode = 0;
  unsigned long pvflags = 0;
  int security_level = -1; // -1: OpenSSL's default
  std::unique_ptr<KcrPse> pse;
  std::string limit;                 // validity limit of the own certificate
  std::vector<unsigned char> alpn;   // wire form
  std::atomic<int> refs{1};
};

// What a client keeps of its session: shared between an SSL object and its
// duplicates, so that a ticket arriving after the handshake reaches the copy
// in the cache.
struct KcrSession {
  std::mutex m;
  SSL_SESSION *session = nullptr;
  unsigned char id[32] = {};
  unsigned id_length = 0;
  ~KcrSession() {
    if (session != nullptr) SSL_SESSION_free(session);
  }
};

struct kuvcr_bio {
  KUVCR_MEM desc{};
  char *own = nullptr; // the library's buffer
  int own_capacity = 0;
  bool input = false;  // fed to the SSL object (read side)
  BIO *bio = nullptr;
  int fd = -1;         // socket BIO
  bool eof = false;
  struct kuvcr_ssl *watch = nullptr; // server SSL object that looks at the first bytes
  // Output side: while a write of one record runs (lend), the descriptor may
  // point at the record in OpenSSL's own write buffer instead of a copy
  // (lent). OpenSSL builds its next record in the same place, so the bytes
  // are copied out before any further call into it for this SSL object.
  bool lend = false;
  bool lent = false;
};

struct kuvcr_ssl {
  SSL *ssl = nullptr;        // null in a duplicate
  KUVCR_CTX *ctx = nullptr;  // one reference held
  int type = KUVCR_TYPE_CLIENT;
  int verify_mode = 0;
  int last_io = KUVCR_IO_NONE;
  int shutdown_mode = 0;
  bool started = false;
  bool established = false;  // the first handshake is complete
  bool fd_mode = false;
  bool no_tls = false;       // the peer's first bytes are no TLS record
  unsigned char first[5] = {};
  int first_length = 0;
  bool cert_request = false; // the server asked for a certificate
  bool cert_sent = false;
  int peer_version = 0;
  std::string peer_suites;   // the client's offer, as names
  std::string state_text;
  std::vector<unsigned char> alpn_offer;   // client wire form / server list
  KUVCR_CERTS *peer = nullptr;
  std::vector<KUVCR_DNAME *> ca_names;
  std::shared_ptr<KcrSession> session = std::make_shared<KcrSession>();
  kuvcr_bio *out = nullptr;  // the memory BIO it writes to, owned by ssl
};

struct kuvcr_certs {
  std::vector<X509 *> certs;
  ~kuvcr_certs() {
    for (X509 *x : certs) X509_free(x);
  }
};

inline X509 *kcr_x509(const KUVCR_CERT *c) { return reinterpret_cast<X509 *>(const_cast<KUVCR_CERT *>(c)); }
inline KUVCR_CERT *kcr_cert(X509 *x) { return reinterpret_cast<KUVCR_CERT *>(x); }
inline X509_NAME *kcr_name(const KUVCR_DNAME *d) { return reinterpret_cast<X509_NAME *>(const_cast<KUVCR_DNAME *>(d)); }
inline const SSL_CIPHER *kcr_cipher(const KUVCR_SUITE *s) { return reinterpret_cast<const SSL_CIPHER *>(s); }
inline const KUVCR_SUITE *kcr_suite(const SSL_CIPHER *c) { return reinterpret_cast<const KUVCR_SUITE *>(c); }

// Error code of a failed handshake or record operation, from the OpenSSL
// error queue, the verify result and what the peer sent first.
unsigned long kcr_map_error(KUVCR_SSL *s);
// Fills list with the suites (room from *n when above 0, else room) and
// sets *n to their count.
void kcr_list_suites(STACK_OF(SSL_CIPHER) *ciphers, const KUVCR_SUITE **list, int *n, int room);
// Drops the certificates kept for their DER form and alternative names.
void kcr_free_facts();
// Drops one reference; the last frees the context.
void kcr_ctx_release(KUVCR_CTX *c);
// BIO methods of the library, made on first use and freed when it unloads.
const BIO_METHOD *kcr_mem_method();
const BIO_METHOD *kcr_fd_method();
void kcr_free_methods();
#endif // KUVCR_OPENSSL

// ---- the implementations behind the exported SSL_ and BIO_ names --------------
int kcr_check_last_io(KUVCR_SSL *ssl, int rc, int *code);
int kcr_new(KUVCR_SSL **ssl, KUVCR_CTX *ctx);
int kcr_duplicate(KUVCR_SSL *ssl, KUVCR_SSL **copy);
int kcr_set_session_by_ssl(KUVCR_SSL *ssl, KUVCR_SSL *cached);
int kcr_clear(KUVCR_SSL *ssl);
int kcr_set_fd(KUVCR_SSL *ssl, int fd);
int kcr_accept(KUVCR_SSL *ssl);
int kcr_connect(KUVCR_SSL *ssl);
int kcr_set_verify_mode(KUVCR_SSL *ssl, int mode);
int kcr_get_state(KUVCR_SSL *ssl, int *state);
int kcr_read(KUVCR_SSL *ssl, void *buf, int len);
int kcr_write(KUVCR_SSL *ssl, const void *buf, int len);
int kcr_pending(KUVCR_SSL *ssl, int *n);
int kcr_set_shutdown_mode(KUVCR_SSL *ssl, int mode);
int kcr_shutdown(KUVCR_SSL *ssl, int *result);
int kcr_free(KUVCR_SSL *ssl);
int kcr_renegotiate(KUVCR_SSL *ssl);
int kcr_ctrl(KUVCR_SSL *ssl, int cmd, int *larg, void *parg);
int kcr_do_handshake(KUVCR_SSL *ssl);
int kcr_is_session_resumed(KUVCR_SSL *ssl, int *resumed);
int kcr_get_state_description_long(KUVCR_SSL *ssl, const char **text);
int kcr_get_certificate_request_ca_dnames(KUVCR_SSL *ssl, KUVCR_DNAME ***list, int renegotiation);
int kcr_ctx_new(KUVCR_CTX **ctx, int version, int type);
int kcr_ctx_set_default_pse_by_name(KUVCR_CTX *ctx, const char *name);
int kcr_ctx_get_default_pse_cert(KUVCR_CTX *ctx, int index, KUVCR_CERT **cert, int *seconds, const char **limit);
int kcr_ctx_set_default_verify_mode(KUVCR_CTX *ctx, int mode);
int kcr_ctx_set_options(KUVCR_CTX *ctx, int options);
int kcr_ctx_set_session_cache_mode(KUVCR_CTX *ctx, int mode);
int kcr_ctx_set_session_cache_max_items(KUVCR_CTX *ctx, int items);
int kcr_ctx_get_session_cache_number(KUVCR_CTX *ctx, int *number);
int kcr_ctx_get_default_cipher_suites(KUVCR_CTX *ctx, const KUVCR_SUITE **list, int *n);
int kcr_ctx_set_default_cipher_suites(KUVCR_CTX *ctx, const char *text);
int kcr_ctx_flush_session_cache(KUVCR_CTX *ctx, long time);
int kcr_ctx_free(KUVCR_CTX *ctx);
int kcr_ctx_set_protocol_version_flags(KUVCR_CTX *ctx, unsigned long flags);
int kcr_ctx_get_protocol_version_flags(KUVCR_CTX *ctx, unsigned long *flags);
int kcr_get_protocol_version_numbers(KUVCR_SSL *ssl, int *negotiated, int *peer);
int kcr_ctx_set_alpn_protocols(KUVCR_CTX *ctx, const char **names, int n);
int kcr_set_alpn_protocols(KUVCR_SSL *ssl, const char **names, int n);
int kcr_get_alpn_protocol(KUVCR_SSL *ssl, char *buf, int *len);
int kcr_get_peer_certificates(KUVCR_SSL *ssl, KUVCR_CERTS **list);
int kcr_suite_name(const KUVCR_SUITE *suite, const char **name);
int kcr_suite_info(const KUVCR_SUITE *suite, int *id, const char **description);
int kcr_suite_key_size(const KUVCR_SUITE *suite, int *bits);
int kcr_get_cipher_suite_used(KUVCR_SSL *ssl, const KUVCR_SUITE **suite);
int kcr_get_cipher_suite_used_id(KUVCR_SSL *ssl, unsigned char *bytes, int room, int *len);
int kcr_get_cipher_suites(KUVCR_SSL *ssl, const KUVCR_SUITE **list, int *n);
int kcr_get_cipher_suites_peer(KUVCR_SSL *ssl, char *buf, int size);
int kcr_session_set_timeout(KUVCR_SESSION *session, long seconds);
int kcr_session_get_id(KUVCR_SESSION *session, unsigned char *buf, int *len);
int kcr_set_type(KUVCR_SSL *ssl, int type);
int kcr_set_bio(KUVCR_SSL *ssl, KUVCR_BIO *in, KUVCR_BIO *out);
int kcr_bio_new(KUVCR_BIO **bio, int type);
int kcr_bio_free(KUVCR_BIO *bio);
int kcr_bio_read(KUVCR_BIO *bio, void *buf, int len);
int kcr_bio_write(KUVCR_BIO *bio, const void *buf, int len);
int kcr_bio_get_mem(KUVCR_BIO *bio, KUVCR_MEM **desc);
