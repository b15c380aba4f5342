// Inside the SSL adapter: the session record, the operation table the
// implementation over the crypto library hands back, the process-wide
// state, the code and name tables, the API trace, and the text helpers,
// profile reader, file names, target names, host lists and ALPN lists that
// the whole adapter uses.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include "base/thr/thr.h"
#include "flat/kuvdefs.h"
#include "sec/kssl/ksslxx.h"

#define KSSL_EYECATCHER 0x12763455
#define KSSL_CHAIN_MAX 6
#define KSSL_TARGET_MAX_LABELS 10
#define KSSL_NAME_MAX 255
#define KSSL_PATH_MAX 4091
#define KSSL_PARAM_VALUE_MAX 1023
#define KSSL_CLIENT_CACHE_SIZE_MAX 5000
#define KSSL_SERVER_CACHE_SIZE_MAX 100000
#define KSSL_CACHE_LIFETIME_MIN 10
#define KSSL_CACHE_LIFETIME_MAX 14400
#define KSSL_IO_NO_WAIT_CLOSE 0x400 // a close that would block answers -71

// Session states.
#define KSSL_STATE_CREATED 0
#define KSSL_STATE_NO_CRED 1
#define KSSL_STATE_HANDSHAKE 2
#define KSSL_STATE_ESTABLISHED 4
#define KSSL_STATE_FAILED 7

// Block modes of a session.
#define KSSL_BLOCKMODE_NB 0
#define KSSL_BLOCKMODE_BY_NB 1
#define KSSL_BLOCKMODE_OLD 2

// Protocol names for the ALPN extension: each name followed by a 0 byte;
// len counts every byte with the terminators.
typedef struct KSSL_ALPN_LIST {
  unsigned char *alpn_buf;
  int32_t alpn_len;
  int32_t alpn_count;
} KSSL_ALPN_LIST;

typedef struct KSSL_CHAIN_ENTRY {
  unsigned char *data;
  int32_t len;
} KSSL_CHAIN_ENTRY;

struct KSSL_CRED_BUNDLE;

// The session record behind a KSSL_HDL. Fields named for the client or the
// server side hold that side's data whatever the session's own role.
struct KSSL_SESSION {
  int32_t eyecatcher;
  int32_t last_rc;
  int32_t err_detail_len;
  // One allocation: err_detail_room reserved bytes, then err_detail_len bytes
  // of text and a terminator. The API trace puts its own line into the room.
  char *err_detail;
  int32_t err_detail_room;
  KSSL_ROLE_T role;
  KSSL_AUTH_T auth_type;
  int32_t state;
  int32_t no_target_match;
  unsigned char more_data;
  unsigned char blockmode;
  unsigned char client_cert_received;
  unsigned char resumed;
  struct KSSL_CRED_BUNDLE *cred_bundle;
  CRED_HDL cred_hdl;
  void *impl_session;
  char *target_hostname;
  char *uds_path;
  int32_t target_hostname_len;
  uint16_t client_port, server_port; // host order
  unsigned char client_addr[16], server_addr[16];
  KSSL_ALPN_LIST alpn_list;
  char *alpn_result;
  SI_SOCK *si_sock;
  SI_SOCK si_sock_copy;
  int32_t ni_hdl;
  int32_t io_flags;
  int32_t timeout;
  int32_t io_state;
  int32_t pending_len;
  unsigned char handshake_count;
  // The socket is empty (the last receive took less than it asked for, or a
  // handshake flight has just gone out): the next read that may wait polls
  // before it receives.
  unsigned char rx_drained;
  char *client_subject_dn, *client_issuer_dn, *server_subject_dn, *server_issuer_dn;
  KSSL_CHAIN_ENTRY client_cert_chain[KSSL_CHAIN_MAX], server_cert_chain[KSSL_CHAIN_MAX];
  int32_t client_chain_count, server_chain_count;
  char *sni_hostname;
  char *csuite_name;
  int32_t csuite_id;
  unsigned char cipher_id[4];
  int32_t cipher_id_len;
  int32_t cipher_key_size;
  uint16_t proto_version;
  unsigned char client_chain_has_root, server_chain_has_root;
};

// An entry of the credential list; a CRED_HDL is the address of one.
struct KSSL_CTX;
typedef struct KSSL_CRED {
  struct KSSL_CTX *ctx; // the context made from it now
  char *pse_name;
  char *alt_pse_name; // the fallback name given at creation, or null
  KSSL_ROLE_T role;
  unsigned char has_alt_name;
  unsigned char fallback_active; // the context was made from the fallback name
} KSSL_CRED_ENTRY;

// The context operations of the implementation, in slot order. They run
// outside kssl_hdl_cache_mtx, except free when a caller that holds it drops
// the last user of a replaced context.
typedef struct KSSL_CTX_FUNCS {
  int (*create)(KSSL_ROLE_T role, const char *pse, const char *fallback, const char *csuites, int32_t cacheSize,
                int32_t cacheLifetime, const KSSL_ALPN_LIST *alpn, unsigned char *fallbackUsed, void **sslCtx,
                const char **csuitesInUse);
  void (*free_ctx)(void *sslCtx);
  int (*modify_cache)(void *sslCtx, KSSL_ROLE_T role, int32_t cacheSize, unsigned char flush, int32_t *before,
                      int32_t *after);
  // 0 when the credential's certificate fits the server name.
  int (*match_server_name)(void *sslCtx, KSSL_ROLE_T role, const char *ctxName, const char *serverName,
                           int32_t *match, int32_t *lifetime);
  int (*check_lifetime)(void *sslCtx, KSSL_ROLE_T role, const char *name);
} KSSL_CTX_FUNCS;

// An SSL context made from a credential. It lives while it is the current
// context of a credential or has users; a replaced one waits on the free
// list for its last user.
typedef struct KSSL_CTX {
  struct KSSL_CTX *next; // free list link; null while current
  void *ssl_ctx;         // the crypto library's context
  const KSSL_CTX_FUNCS *ctx_ops;
  char *cred_name;
  char *csuites;
  const char *csuites_in_use; // not owned
  KSSL_ALPN_LIST alpn_list;
  long refcount;
  KSSL_ROLE_T role;
  int32_t cache_size;
  int32_t cache_lifetime;
  int64_t next_srv_cache_cleanup;
} KSSL_CTX;

// Server names of a bundle and the server credential each gets.
typedef struct KSSL_BUNDLE_ENTRY {
  CRED_HDL cred;
  char *server_name; // lower case
  int64_t name_len;
} KSSL_BUNDLE_ENTRY;

typedef struct KSSL_CRED_BUNDLE {
  CRED_HDL default_cred; // no server name asked for
  CRED_HDL any_cred;     // a name without an entry
  int32_t refcount;      // the owner's hold and one per session
  int32_t released;      // the owner let it go
  int32_t count;
  int32_t max_entries;
  KSSL_BUNDLE_ENTRY entries[];
} KSSL_CRED_BUNDLE;

#define KSSL_ANY_SRVNAME "**ANY_SRVNAME**"
#define KSSL_BUNDLE_KIND_NAME 1
#define KSSL_BUNDLE_KIND_DEFAULT 2
#define KSSL_BUNDLE_KIND_ANY 3

// An entry of the client session cache.
typedef struct KSSL_CACHE_ENTRY {
  struct KSSL_CACHE_ENTRY *next, *prev;
  void *tls_session;
  void (*free_fn)(void *tlsSession);
  KSSL_CTX *ctx; // holds a user of it
  char *host_key;
  char *extra_key;
  int64_t host_key_len, extra_key_len;
  int64_t refcount; // the adding session and each resuming one
  int64_t created;
  int64_t last_used;
  KSSL_AUTH_T auth_type;
  int32_t released; // left the cache, still held
} KSSL_CACHE_ENTRY;

// The operations of the implementation over the crypto library, in slot order.
typedef struct KSSL_FUNCS KSSL_FUNCS;
struct KSSL_FUNCS {
  int (*Init)(unsigned char readProfile, const kuvssl_init_params *params, KSSL_FUNCS **table);
  int (*Done)(void);
  // May set state KSSL_STATE_NO_CRED and turn CLIENT into ANONYMOUS-CLIENT.
  int (*SessionInit)(KSSL_HDL h);
  // Closes with h->io_flags and h->timeout; -71 keeps the handle.
  int (*SessionDone)(KSSL_HDL h);
  int (*SessionStart)(KSSL_HDL h);
  int (*Read)(KSSL_HDL h, void *buf, int32_t cap, int32_t *readLen);
  int (*Write)(KSSL_HDL h, const void *data, int32_t len, int32_t *written);
  int (*ReadPending)(KSSL_HDL h, int32_t *pendLen);
  int (*GetPeerInfo)(KSSL_HDL h, KSSL_CHAIN_ENTRY *first, char **subject, char **issuer, char **csuiteName,
                     int32_t *csuiteId, uint16_t *protoVersion, unsigned char quiet);
  int (*GetPeerInfo2)(KSSL_HDL h, int32_t capacity, KSSL_CHAIN_ENTRY *entries, int32_t *added,
                      unsigned char *hasRoot, unsigned char *cipherId, int32_t *cipherIdLen, int32_t *keySize,
                      unsigned char quiet);
  int (*ServerCacheCleanup)(struct KSSL_CTX *ctx, int64_t now, int32_t *before, int32_t *after);
  int (*SetSessionCred)(KSSL_HDL h, const char *credName, KSSL_AUTH_T *authType);
  int (*CreateCredHdl)(const char *credName, KSSL_ROLE_T role, const char *csuites, int32_t cacheSize,
                       int32_t cacheLifetime, CRED_HDL *cred);
  int (*SetSessionCredHdl)(KSSL_HDL h, CRED_HDL cred);
  int (*ReloadCred)(const char *credName, int32_t when, int32_t *count);
  int (*ReloadCredHdl)(CRED_HDL cred, int32_t when, const char *csuites, int32_t cacheSize, int32_t cacheLifetime,
                       unsigned char *reloaded);
  int (*ModifyCacheByCredHdl)(CRED_HDL cred, unsigned char flush, int32_t cacheSize, int32_t cacheLifetime);
  // 0 when the server certificate fits the target host name, else -30.
  int (*MatchTargetName)(KSSL_HDL h, const char *subjectDn, const char *targetHostname);
  int (*SessionStartNB)(KSSL_HDL h);
  int (*ReadNB)(KSSL_HDL h, void *buf, int32_t cap, int32_t *readLen);
  int (*WriteNB)(KSSL_HDL h, const void *data, int32_t len, int32_t *written);
  int (*SetSessionParam)(KSSL_HDL h, int sparam, int iarg, void *parg);
  int (*GetSessionParam)(KSSL_HDL h, int sparam, int *iarg, void *parg);
  int (*SetCredParam)(CRED_HDL cred, int cparam, int iarg, void *parg);
  int (*GetCredParam)(CRED_HDL cred, int cparam, int *iarg, void *parg);
  int (*GetDefCredName)(KSSL_ROLE_T role, const char **acred, const char **ocred, const char **fbcred,
                        const char **psedir);
  int (*SetParam)(int param, int iarg, void *parg);
};

// Parsed target host name.
typedef struct KSSL_TARGET_NAME {
  const char *name;  // as set; not owned
  char *label_text;  // cut at the first ":" and without trailing dots
  int32_t label_text_len;
  int32_t label_count;
  int32_t label_start[KSSL_TARGET_MAX_LABELS];
  int32_t label_len[KSSL_TARGET_MAX_LABELS];
} KSSL_TARGET_NAME;

// Host names with at most one "*" each, stored in lower case.
typedef struct KSSL_HOSTLIST {
  char *pool; // entries, each followed by a 0 byte
  int64_t pool_used;
  int64_t pool_size;
  char **names; // into pool
  int64_t *lens;
  int32_t *wild_pos; // position of the "*", or -1
  int64_t count;
  int64_t capacity; // a multiple of 16
} KSSL_HOSTLIST;

// One argument of the API trace. The descriptor of a call holds a 6-bit
// group of KSSL_ARG_* bits for each argument, lowest first.
typedef struct KSSL_TRC_ARG {
  const char *label;
  const void *ptr; // the text, the pointer, the data, or the format of a number
  int64_t num;     // the number, or the length of the text or data
} KSSL_TRC_ARG;

#define KSSL_ARG_TEXT 1
#define KSSL_ARG_IN 2
#define KSSL_ARG_OUT 4
#define KSSL_ARG_PTR 8
#define KSSL_ARG_UNUM 16
#define KSSL_ARG_SNUM 32
#define KSSL_ARGS(a, b, c, d, e) ((a) | ((b) << 6) | ((c) << 12) | ((d) << 18) | ((e) << 24))
// One unsigned number shown inside the parentheses of the result line.
#define KSSL_DESC_INLINE_NUM (KSSL_ARG_IN | KSSL_ARG_UNUM)

KUV_BEGIN_C

// ---- process-wide state ------------------------------------------------------------------

extern unsigned char kssl_is_initialized;
extern unsigned char kssl_use_profile;
extern KSSL_FUNCS *fp_SSLwrap;
extern unsigned char threads_available;
extern THR_MTX kssl_hdl_cache_mtx;
extern THR_MTX kssl_hostlist_mtx;
extern FILE *kssltf;
extern char *kssl_DIR_INSTANCE;
extern char *kssl_DIR_LIBRARY;
extern int32_t kssl_client_cache_size;
extern int32_t kssl_client_cache_lifetime;
extern int32_t kssl_server_cache_size;
extern int32_t kssl_server_cache_lifetime;
extern int32_t kssl_cred_list_len;
extern KSSL_CRED_ENTRY *kssl_cred_list;
extern unsigned char kssl_default_blockmode;
extern const char *kssl_platform_tag;

// The implementation's start-up operation, which KuvSSLInit calls before any
// table is known: VelmSSL_Init, which loads the crypto library. Tests of the
// public layer plug a scripted one in here.
typedef int (*KSSL_IMPL_INIT_FN)(unsigned char readProfile, const kuvssl_init_params *params, KSSL_FUNCS **table);
extern KSSL_IMPL_INIT_FN kssl_impl_init;

// The shared shutdown behind KuvSSLDone and a failed KuvSSLInit.
int KuvPSSLDone(void);
// The release behind a failed KuvSSLSessionInit and the two closes.
int KuvISSLSessionDone(KSSL_HDL *pSession);
// Not null, a multiple of 8 and with the eye-catcher.
int KuvISSLIsValidHdl(KSSL_HDL h);

// ---- codes, names, API trace -------------------------------------------------------------

const char *KuvISSLErrorName(int rc);
// The description goes to *desc when it is given ("<?>" for an unknown code).
const char *KuvISSLErrorNameAndDesc(int rc, const char **desc);
const char *KuvISSLRoleName(KSSL_ROLE_T role);
const char *KuvISSLRoleAbbrev(KSSL_ROLE_T role);
const char *KuvISSLAuthTypeName(KSSL_AUTH_T auth);
const char *KuvISSLReloadMethod(int method);
const char *KuvISSLParamName(int param);
const char *KuvISSLCredParamName(int cparam);
const char *KuvISSLSessionParamName(int sparam);
const char *KuvISSLRecordTypeName(int type);
const char *KuvISSLIoStatusDesc(int ioState);

// The closing line of a public call (see the descriptor bits above); with a
// handle and a name the result becomes the handle's last result and, for a
// failure, the first detail line. args holds one entry per non-zero group.
void KuvPSSLApiTrace(KSSL_HDL h, const char *name, int rc, int32_t descriptor, const KSSL_TRC_ARG *args);
// Whether that closing line for rc reaches the trace at its level: the hot
// calls format their argument text only then.
bool KuvPSSLApiTraced(int rc);
// The entry line "->> name(args)" at level 3.
void KuvISSLTrcEntry(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A line of the adapter at a trace level, under the trace lock.
void KuvISSLTrc(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// An error line ("*** ERROR => ... [file line]") at level 1.
void KuvISSLTrcErrAt(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#define KSSL_TRC_ERR(...) KuvISSLTrcErrAt(__FILE__, __LINE__, __VA_ARGS__)
void KuvISSLHexDump(int level, const char *title, const void *data, size_t len);
void KuvISSLDumpCert(int level, const char *title, const unsigned char *cert, size_t len);
// Base64 (standard alphabet, "=" padding); with lineBreaks a newline after
// every 64 characters and after a last, shorter line. out needs room for
// ((len + 2) / 3) * 4 characters plus the newlines; nothing is terminated.
void KuvISSLb64enc(const unsigned char *data, size_t len, unsigned char lineBreaks, char *out, size_t *outLen);
// The connection of the session in one line, or null when it has none.
char *KuvISSLGetSocketInfo(KSSL_HDL h, char *buf, size_t size);
void KuvISSLTrcSocketInfo(int level, KSSL_HDL h);

// ---- handshake completion, peer information, socket glue -------------------------------------

// 1 when KUVSSL_ALLOW_SERVER_CERT_MISMATCH=1 was set at start-up: a session
// whose server certificate does not fit its target then goes on.
extern unsigned char kssl_allow_server_cert_mismatch;
// The end of every handshake: peer data, name match, state 4 or 7.
int KuvISSLSessionStartFin(const char *name, KSSL_HDL h, int rc);
// Fetch the peer data, and the rest of the chain, once into the handle.
int KuvISSLGetPeerInfo(KSSL_HDL h, unsigned char quiet);
int KuvISSLGetPeerInfo2(KSSL_HDL h, KSSL_CHAIN_ENTRY **chain, int32_t *count, unsigned char *hasRoot,
                        unsigned char quiet);
const char *KuvISSLProtoVersString(int version);

// Raw network I/O of a session for the implementation: 0, -71 (call again),
// -10 (peer closed) or another KSSLERR_ code. Time-outs in milliseconds.
int KuvISSLNiSetBlockmode(int niHdl, unsigned char block);
int KuvISSLNiHdlGetStatus(int niHdl);
int KuvISSLGetSiSockFromNiHdl(int niHdl, SI_SOCK *sock);
int KuvISSLSiSetBlockmode(SI_SOCK *sock, unsigned char block);
int KuvISSLSiSockGetStatus(SI_SOCK *sock, unsigned char restoreBlocking);
// Waits for one event; the time-out place is lowered by the time slept.
// SI_OK when ready, SI_ETIMEOUT when not.
int KuvISSLSiPeek(SI_SOCK *sock, short event, short *revents, int *timeoutMs);
int KuvISSLNetWrite(KSSL_HDL h, const void *data, int32_t len, int *timeoutMs, int32_t *written);
int KuvISSLNetRead(KSSL_HDL h, void *buf, int32_t cap, int32_t minLen, int *timeoutMs, int32_t *got);
int KuvISSLNetCheck(KSSL_HDL h, int *timeoutMs);
void start_lrtimer(struct timeval *start);
// Milliseconds since start; 0 when the clock went back or too long passed.
int read_lrtimer(const struct timeval *start);

// ---- text helpers ------------------------------------------------------------------------

size_t kuvissl_append_stringU(char *buf, const char *text, size_t len);
int KuvISSLCopyString(const char *caller, const char *text, const char *text2, size_t len, char **place,
                      size_t *lenPlace);
int KuvISSLCopyStringB7(const char *caller, const char *text, const char *text2, size_t len, char **place,
                        size_t *lenPlace);
char *KuvISSLDupStringB7(const char *text, size_t len);
int KuvISSLstrncasecmp(const char *a, const char *b, size_t n);
int KuvISSLstrncasecmpU(const char *a, const char *b, size_t n);
int KuvISSLstrcasecmp(const char *a, const char *b);

// ---- profile parameters and file names ---------------------------------------------------

// Looks "prefix/name" (or the bare name) up and fills the given places:
// raw (valid until the next lookup of the thread), two owned copies, the
// decimal value, the yes/no flag and whether a value came at all.
int KuvISSL_KuvGParam(const char *prefix, const char *name, int required, int quiet, const char **raw,
                      char **copy, char **copy2, int32_t *number, unsigned char *flag, unsigned char *changed);
// Where the reader gets values: the profile lookup, which knows none.
// Tests put a source of their own here.
typedef const char *(*KSSL_PARAM_LOOKUP_FN)(const char *fullName, const char **origin);
extern KSSL_PARAM_LOOKUP_FN kssl_param_lookup;
int KuvISSLComposeFilename(const char *name, const char *param, const char *defaultName, const char *dir,
                           char **out1, char **out2);
int KuvISSLComposeDsSpec(const char *dir, const char *name, char *buf, int32_t size);

// ---- cache settings ----------------------------------------------------------------------

// Size and lifetime of a role's session cache, normalised in place (negative:
// the role's default).
int KuvISSLVerifyCTXCacheParams(KSSL_ROLE_T role, int32_t *size, int32_t *lifetime);

// ---- credentials and contexts ------------------------------------------------------------

extern int32_t kssl_client_cred_count;
extern int32_t kssl_server_cred_count;
extern KSSL_CTX *kssl_ctx_free_list;
// Seconds of the clock the caches and contexts go by; tests put their own here.
typedef int64_t (*KSSL_CLOCK_FN)(void);
extern KSSL_CLOCK_FN kssl_clock;

// Functions with a `locked` flag take kssl_hdl_cache_mtx themselves when it
// is 0 and expect the caller to hold it when it is 1.
void KuvISSLGetCredCountMTX(KSSL_ROLE_T role, int32_t *first, int32_t *end);
// 0 when cred is an entry of the list, else KSSLERR_BAD_CRED_HDL.
int KuvISSLCheckCredHdl(CRED_HDL cred);
void KuvISSLUseCTXwithMTX(KSSL_CTX *ctx);
int KuvISSLUseCTXbyCredHdl(CRED_HDL cred, KSSL_CTX **ctx);
void KuvISSLReleaseCTX(KSSL_CTX **ctx, int locked);
void KuvISSLDeleteCTX(KSSL_CTX **ctx, int locked);
int KuvISSLCreateCTX(const KSSL_CTX_FUNCS *ops, const char *pse, const char *fallback, KSSL_ROLE_T role,
                     const char *csuites, int32_t cacheSize, int32_t cacheLifetime, const KSSL_ALPN_LIST *alpn,
                     unsigned char *fallbackUsed, KSSL_CTX **ctx);
int KuvISSLAddCredential(const KSSL_CTX_FUNCS *ops, const char *pse, const char *fallback, KSSL_ROLE_T role,
                         const char *csuites, int32_t cacheSize, int32_t cacheLifetime, unsigned char *fallbackUsed,
                         CRED_HDL *cred);
int KuvISSLFindOrCreateCTX(KSSL_HDL h, const KSSL_CTX_FUNCS *ops, const char *pse, KSSL_ROLE_T role, KSSL_CTX **ctx);
int KuvISSLReloadCredHdl(CRED_HDL cred, int method, const char *pse, const char *fallback, const char *csuites,
                         int32_t cacheSize, int32_t cacheLifetime, unsigned char *fallbackUsed,
                         unsigned char *reloaded);
int KuvISSLReloadCredential(const char *pse, int method, int all, int32_t *count);
int KuvISSLModifyCacheByCredHdl(CRED_HDL cred, unsigned char flush, int32_t cacheSize, int32_t cacheLifetime);
void KuvISSLServerCacheExpiration(KSSL_CTX *ctx, int force);
void KuvISSLCleanupCredsAndCTX(int locked);
int KuvISSLCompareB7PseNames(const char *a, const char *b);
int KuvISSLCompareB7Filenames(const char *a, const char *b);

// ---- credential bundles ------------------------------------------------------------------

extern int32_t kssl_cred_bundle_max_entries;
int KuvISSLCreateCredBundle(KSSL_CRED_BUNDLE **bundle, CRED_HDL defaultCred);
int KuvISSLUseCredBundle(KSSL_CRED_BUNDLE *bundle, KSSL_CRED_BUNDLE **ref);
void KuvISSLReleaseCredBundle(KSSL_CRED_BUNDLE **ref, int markReleased);
int KuvISSLAddCredHdlToCredBundle(CRED_HDL cred, const char *serverName, KSSL_CRED_BUNDLE **bundle, int32_t *match,
                                  int32_t *lifetime);
void KuvISSLGetServerCredFromBundle(KSSL_CRED_BUNDLE *bundle, const char *serverName, CRED_HDL *cred, int *kind);

// ---- client session cache ----------------------------------------------------------------

extern int32_t kssl_cache_elems;
void KuvISSLInitCache(int32_t size);
void KuvISSLFlushClientCache(int locked);
void KuvISSLFlushCacheByCTX(KSSL_CTX *ctx, int locked, int32_t *count);
int KuvISSLAddToCache(const char *hostKey, int64_t hostKeyLen, const char *extraKey, KSSL_CTX *ctx,
                      KSSL_AUTH_T authType, void *tlsSession, void (*freeFn)(void *), KSSL_CACHE_ENTRY **entry);
// Copies the session of a matching entry into target with copyFn (0: done).
int KuvISSLUseSessionCache(const char *hostKey, int64_t hostKeyLen, const char *extraKey, void *sslCtx,
                           KSSL_AUTH_T authType, void *target, int (*copyFn)(void *target, void *tlsSession),
                           KSSL_CACHE_ENTRY **entry);
void KuvISSLDeleteFromCache(KSSL_CACHE_ENTRY **entry, int locked, int alsoRelease);
void KuvISSLReleaseCacheEntry(KSSL_CACHE_ENTRY **entry, int locked);

// ---- names -------------------------------------------------------------------------------

int KuvISSLParseTargetName(KSSL_TARGET_NAME *parsed);
void KuvISSLFreeTargetName(KSSL_TARGET_NAME *parsed);
int KuvISSLMatchTargetName(const KSSL_TARGET_NAME *parsed, const char *label, const char *pattern);
int KuvISSLOldMatchTargetName(const char *subjectDn, const char *target);
int KuvISSLHostListAddEntries(const char *text, unsigned char replace, KSSL_HOSTLIST **list);
void KuvISSLFreeHostList(KSSL_HOSTLIST **list);
// 0 when the name matches an entry, 1 otherwise.
int KuvISSLMatchHostList(const char *name, int64_t len, KSSL_HOSTLIST **list);
int KuvISSLParseAlpnList(const char *text, KSSL_ALPN_LIST *alpn);
void KuvISSLFreeAlpnList(KSSL_ALPN_LIST *alpn);

KUV_END_C
