// Interface of the crypto stand-in libkuvcrypto.so: the SSL half (contexts,
// sessions, memory I/O, errors, certificates) and the library calls (version
// record, configuration directory, properties, trace callbacks, memory PSEs).
// Callers load the library at run time and resolve these names; nothing links
// against it. The SSL_ and BIO_ names are those of the crypto library, not
// OpenSSL's: the library exports them under a version node of its own.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque handles.
typedef struct kuvcr_ctx KUVCR_CTX;          // SSL context
typedef struct kuvcr_ssl KUVCR_SSL;          // SSL object (also the session handle)
typedef struct kuvcr_bio KUVCR_BIO;          // memory BIO
typedef struct kuvcr_suite KUVCR_SUITE;      // cipher suite
typedef struct kuvcr_cert KUVCR_CERT;        // certificate
typedef struct kuvcr_certs KUVCR_CERTS;      // certificate chain, the own certificate first
typedef struct kuvcr_dname KUVCR_DNAME;      // distinguished name
typedef KUVCR_SSL KUVCR_SESSION;             // an SSL object's current session

// Version record, owned by the library. The length says which fields after
// it are present: the multi-threading flag from 45 bytes on, the version text
// from 57, the non-blocking flag above 80.
typedef struct KUVCR_VERSION {
  int major, minor, patch, patch_level;
  const char *suffix;
  const char *build;
  const char *reserved;
  int length;          // byte 40
  int multithreaded;   // byte 44
  const char *version; // byte 48
  char reserved2[24];
  int nonblocking;     // byte 80
  int reserved3;
} KUVCR_VERSION;
#ifdef __cplusplus
static_assert(offsetof(KUVCR_VERSION, length) == 40 && offsetof(KUVCR_VERSION, multithreaded) == 44 &&
                  offsetof(KUVCR_VERSION, version) == 48 && offsetof(KUVCR_VERSION, nonblocking) == 80 &&
                  sizeof(KUVCR_VERSION) == 88,
              "version record layout");
#endif

// Descriptor of a memory BIO (type 1030), read and written by the caller.
// Input: the library reads from data + capacity - length and lowers length.
// Output: the library appends at data + length; the caller sets length back
// to 0 once it has sent the bytes.
typedef struct KUVCR_MEM {
  int length;
  char *data;
  int capacity;
} KUVCR_MEM;

// DER encoding handed out by e_Certificate (freed with aux_free_OctetString).
typedef struct KUVCR_OCTETS {
  unsigned int length;
  unsigned char *data;
} KUVCR_OCTETS;

// Certificate entries: kind 3 a subject attribute, 4 an alternative name;
// oid holds the DER contents of the identifier (for alternative names 2.5.29.17
// followed by the GeneralName tag, so dNSName is 55 1D 11 02).
typedef struct KUVCR_CERT_ENTRY {
  int kind;
  int oid_length;
  const unsigned char *oid;
  const char *value;
} KUVCR_CERT_ENTRY;
typedef struct KUVCR_CERT_ENTRY_LIST {
  int count;
  KUVCR_CERT_ENTRY *entries;
} KUVCR_CERT_ENTRY_LIST;

typedef int (*kuvcr_level_cb)(void);
typedef int (*kuvcr_trace_cb)(int level, const char *component, const char *detail, const char *text);

#define KUVCR_BIO_TYPE_MEM 1030
#define KUVCR_STATE_CONNECTED 768
#define KUVCR_STATE_NO_TLS 4624
#define KUVCR_VERSION_CLIENT 0x0300
#define KUVCR_VERSION_SERVER 0x0203
#define KUVCR_TYPE_CLIENT 2
#define KUVCR_TYPE_SERVER 3

// I/O codes of SSL_check_last_io.
#define KUVCR_IO_NONE 0
#define KUVCR_IO_CONNECTION_LOST 1
#define KUVCR_IO_RECEIVED_CLOSE_NOTIFY 2
#define KUVCR_IO_SHOULD_HANDSHAKE 3
#define KUVCR_IO_SHOULD_READ 4
#define KUVCR_IO_SHOULD_WRITE 5
#define KUVCR_IO_SSL 6
#define KUVCR_IO_UNKNOWN 7

// Verify mode bits.
#define KUVCR_VERIFY_PEER 1    // verify the peer's chain against the trust anchors
#define KUVCR_VERIFY_REQUIRE 2 // fail without a peer certificate
#define KUVCR_VERIFY_NO_OWN 8  // present no own certificate

// Protocol version flags.
#define KUVCR_PV_TLS13 1024
#define KUVCR_PV_TLS12 512
#define KUVCR_PV_TLS11 256
#define KUVCR_PV_TLS10 128
#define KUVCR_PV_SSL3 64

// SSL_ctrl commands.
#define KUVCR_CTRL_SET_SNI 256
#define KUVCR_CTRL_GET_SNI 257
#define KUVCR_CTRL_TLS_UNIQUE 258
#define KUVCR_CTRL_CLIENT_CERT_STATUS 259

// Library errors (th_last_error).
#define KUVCR_E_PSE_NOT_FOUND 0x1021u     // PSE file does not exist
#define KUVCR_E_PSE_REFUSED 0x20001F01u   // PSE file refused (path, link, owner, mode)
#define KUVCR_E_PSE_BAD 0x20001F02u       // PSE content unusable
#define KUVCR_E_NO_TLS 0x20000301u
#define KUVCR_E_NO_SHARED_CIPHER 0x20000305u
#define KUVCR_E_NO_CIPHERS 0x20000306u
#define KUVCR_E_PROTOCOL_VERSION 0x20000307u
#define KUVCR_E_NO_CLIENT_CERT 0x20000314u
#define KUVCR_E_INAPPROPRIATE_FALLBACK 0x20000315u
#define KUVCR_E_SSL 0x20000500u            // any other handshake or record failure
#define KUVCR_E_NOT_AVAILABLE 0x20000502u
#define KUVCR_E_HANDSHAKE_FAILURE 0x20000503u
#define KUVCR_E_NO_PEER_CERTS 0x20000508u
#define KUVCR_E_NO_CLOSE_NOTIFY 0x2000050Cu
#define KUVCR_E_NO_CERT_REQUEST 0x2000050Fu
#define KUVCR_E_BAD_ARGUMENT 0x20000510u
#define KUVCR_E_CERT_TIME 0x2000051Cu      // peer certificate expired or not yet valid
#define KUVCR_E_CERT_UNTRUSTED 0x2000051Du
#define KUVCR_E_NO_COMMON_ALPN 0x2000051Eu
#define KUVCR_E_CLIENT_CERT_REJECTED 0x20001040u
#define KUVCR_E_ALPN_ABORTED 0x20001116u
#define KUVCR_E_FIPS 0xA0100022u           // kuvcr_init: FIPS mode requested
#define KUVCR_E_UNKNOWN_PROPERTY 0xA0100010u
#define KUVCR_DIR_FAILED 34                // kuvcr_set_velmordir failed

#define KUVCR_PROP_FIPS "FIPS_140_2_CRYPTO_KERNEL_ACTIVE"
#define KUVCR_MEMPSE_PREFIX "#_MemPSE_#"

// ---- library --------------------------------------------------------------
int kuvcr_init(void);
int kuvcr_done(void);
int kuvcr_get_version(const KUVCR_VERSION **record);
int kuvcr_get_velmordir(const char **source, const char **dir);
int kuvcr_set_velmordir(const char *dir);
int kuvcr_config(const char *name, const char *value);
int kuvcr_set_property_int(const char *name, int value);
int kuvcr_get_property_int(const char *name, int *value);
int Kuvcryptolib_RegisterTraceCallback(kuvcr_level_cb level_cb, kuvcr_trace_cb trace_cb);
int Kuvcryptolib_SetTraceLevel(int level);
int kuv_create_memory_PSE(const char **name);
int kuv_load_memory_PSE(const char *name, const void *data, int length);
int kuv_delete_memory_PSE(const char *name);

// Files of the library that work on OpenSSL define KUVCR_HIDE_SSL_NAMES:
// these names are OpenSSL's there.
#ifndef KUVCR_HIDE_SSL_NAMES
// ---- sessions -------------------------------------------------------------
int SSL_API_startup(void);
int SSL_API_cleanup(void);
unsigned long SSL_API_get_last_error(void);
int SSL_check_last_io(KUVCR_SSL *ssl, int rc, int *code);
int SSL_new(KUVCR_SSL **ssl, KUVCR_CTX *ctx);
int SSL_duplicate(KUVCR_SSL *ssl, KUVCR_SSL **copy);
int SSL_set_session_by_ssl(KUVCR_SSL *ssl, KUVCR_SSL *cached);
int SSL_clear(KUVCR_SSL *ssl);
int SSL_set_fd(KUVCR_SSL *ssl, int fd);
int SSL_accept(KUVCR_SSL *ssl);
int SSL_connect(KUVCR_SSL *ssl);
int SSL_set_verify_mode(KUVCR_SSL *ssl, int mode);
int SSL_get_state(KUVCR_SSL *ssl, int *state);
int SSL_read(KUVCR_SSL *ssl, void *buf, int len);
int SSL_write(KUVCR_SSL *ssl, const void *buf, int len);
int SSL_pending(KUVCR_SSL *ssl, int *n);
int SSL_set_shutdown_mode(KUVCR_SSL *ssl, int mode);
int SSL_shutdown(KUVCR_SSL *ssl, int *result);
int SSL_free(KUVCR_SSL *ssl);
int SSL_renegotiate(KUVCR_SSL *ssl);
int SSL_ctrl(KUVCR_SSL *ssl, int cmd, int *larg, void *parg);
int SSL_do_handshake(KUVCR_SSL *ssl);
int SSL_is_session_resumed(KUVCR_SSL *ssl, int *resumed);
int SSL_get_session(KUVCR_SSL *ssl, KUVCR_SESSION **session);
int SSL_get_state_description_long(KUVCR_SSL *ssl, const char **text);
int SSL_get_certificate_request_ca_dnames(KUVCR_SSL *ssl, KUVCR_DNAME ***list, int renegotiation);

// ---- contexts -------------------------------------------------------------
int SSL_CTX_new(KUVCR_CTX **ctx, int version, int type);
int SSL_CTX_set_default_pse_by_name(KUVCR_CTX *ctx, const char *name, const void *pin, int pin_length, const void *reserved);
int SSL_CTX_get_default_pse_cert(KUVCR_CTX *ctx, int index, KUVCR_CERT **cert, int *seconds, const char **limit);
int SSL_CTX_set_default_verify_mode(KUVCR_CTX *ctx, int mode);
int SSL_CTX_set_options(KUVCR_CTX *ctx, int options);
int SSL_CTX_set_session_cache_mode(KUVCR_CTX *ctx, int mode);
int SSL_CTX_set_session_cache_max_items(KUVCR_CTX *ctx, int items);
int SSL_CTX_get_session_cache_number(KUVCR_CTX *ctx, int *number);
int SSL_CTX_get_default_cipher_suites(KUVCR_CTX *ctx, const KUVCR_SUITE **list, int *n, int flags);
int SSL_CTX_set_default_cipher_suites(KUVCR_CTX *ctx, const char *text);
int SSL_CTX_flush_session_cache(KUVCR_CTX *ctx, long time);
int SSL_CTX_free(KUVCR_CTX *ctx);
int SSL_CTX_set_protocol_version_flags(KUVCR_CTX *ctx, unsigned long flags);
int SSL_CTX_get_protocol_version_flags(KUVCR_CTX *ctx, unsigned long *flags);
int SSL_get_protocol_version_numbers(KUVCR_SSL *ssl, int *negotiated, int *peer);
int SSL_CTX_set_alpn_protocols(KUVCR_CTX *ctx, const char **names, int n);
int SSL_set_alpn_protocols(KUVCR_SSL *ssl, const char **names, int n);
int SSL_get_alpn_protocol(KUVCR_SSL *ssl, char *buf, int *len);

// ---- peer and cipher suites ---------------------------------------------------
int SSL_get_peer_certificates(KUVCR_SSL *ssl, KUVCR_CERTS **list);
int SSL_CIPHER_SUITE_get_name_info(const KUVCR_SUITE *suite, const char **name);
int SSL_CIPHER_SUITE_get_info(const KUVCR_SUITE *suite, int *id, const char **description);
int SSL_CIPHER_SUITE_get_sym_key_size(const KUVCR_SUITE *suite, int *bits);
int SSL_get_cipher_suite_used(KUVCR_SSL *ssl, const KUVCR_SUITE **suite);
int SSL_get_cipher_suite_used_id(KUVCR_SSL *ssl, unsigned char *bytes, int room, int *len);
int SSL_get_cipher_suites(KUVCR_SSL *ssl, const KUVCR_SUITE **list, int *n);
int SSL_get_cipher_suites_peer(KUVCR_SSL *ssl, char *buf, int size);
int SSL_SESSION_set_timeout(KUVCR_SESSION *session, long seconds);
int SSL_SESSION_get_session_id(KUVCR_SESSION *session, unsigned char *buf, int *len);
int SSL_set_type(KUVCR_SSL *ssl, int type);
int SSL_set_read_ahead_mode(KUVCR_SSL *ssl, int mode);
int SSL_set_bio(KUVCR_SSL *ssl, KUVCR_BIO *in, KUVCR_BIO *out);

// ---- memory I/O -------------------------------------------------------------
int BIO_new(KUVCR_BIO **bio, int type);
int BIO_free(KUVCR_BIO *bio);
int BIO_free_all(KUVCR_BIO *bio);
int BIO_read(KUVCR_BIO *bio, void *buf, int len);
int BIO_write(KUVCR_BIO *bio, const void *buf, int len);
int BIO_mem_get_mem(KUVCR_BIO *bio, KUVCR_MEM **desc);

#endif // KUVCR_HIDE_SSL_NAMES

// ---- errors and certificates ------------------------------------------------
unsigned long th_last_error(void);
const char *th_get_last_error_text(void);
char *aux_sprint_error(void *unused1, void *unused2, int mode);
void aux_free(void *p);
void aux_free_error(void);
KUVCR_CERT *aux_get_Certificate_n_from_Certificates(KUVCR_CERTS *list, int n);
KUVCR_OCTETS *e_Certificate(const KUVCR_CERT *cert);
char *aux_get_serialnumber_of_Certificate(const KUVCR_CERT *cert);
const KUVCR_DNAME *aux_get_subject_of_Certificate(const KUVCR_CERT *cert);
const KUVCR_DNAME *aux_get_issuer_of_Certificate(const KUVCR_CERT *cert);
int aux_cmp_DName(const KUVCR_DNAME *a, const KUVCR_DNAME *b);
char *aux_sprint_DName(void *unused, const KUVCR_DNAME *dn);
void aux_free_String(char *s);
void aux_free_OctetString(KUVCR_OCTETS *os);
int kuvvelm_create_CertEntryList(const KUVCR_CERT *cert, int which, int flags, KUVCR_CERT_ENTRY_LIST **list);
int kuvvelm_sprint_CertEntryList(const KUVCR_CERT_ENTRY_LIST *list, int flags, char **text, int *len);
void kuvvelm_free_CertEntryList(KUVCR_CERT_ENTRY_LIST *list);

#ifdef __cplusplus
}
#endif
