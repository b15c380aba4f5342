// The SSL adapter's implementation over the crypto library libkuvcrypto,
// which it loads at run time: start-up and shutdown, the process-wide
// settings, the default credentials, the context operations and the
// credential operations of its operation table.
#pragma once

#include <stdint.h>

#include "sec/kssl/ksslxxi.h"

KUV_BEGIN_C

// Loads and checks the library, reads the settings, creates the default
// credentials and hands back VelmSSL_funcs; every failure after the load
// leaves the adapter unloaded.
int VelmSSL_Init(unsigned char readProfile, const kuvssl_init_params *params, KSSL_FUNCS **table);
int VelmSSL_Done(void);
int VelmSSL_SetParam(int param, int iarg, void *parg);

extern KSSL_FUNCS VelmSSL_funcs;
extern const KSSL_CTX_FUNCS VelmSSL_CTXfuncs;

// The role's default credential, created on first use, and its PSE in use.
int velmssl_GetDefaultCred(KSSL_ROLE_T role, CRED_HDL *cred, const char **pse);
// Splits "digits:" (or digits alone) off a cipher-suite text: *pvflags gets
// their value (0 without), *rest what follows (null when nothing does).
void velmssl_parse_pvflags_from_cs(const char *text, unsigned long *pvflags, const char **rest);
// Days of a duration in seconds, with the hours, minutes and seconds left
// over in the outputs that are given; a negative duration counts as none.
long velmssl_convert_time_dhms(long seconds, int *hours, int *minutes, int *secs);

// Network bytes not yet fed to the library.
typedef struct VELM_READ_BUF {
  unsigned char *data;
  int32_t pos;      // first byte not yet given to the library
  int32_t fill;     // end of the bytes read
  int32_t capacity;
  int32_t rec_len;  // current record (or run) with its header; 0 while unknown
  unsigned char rec_type;
  unsigned char ccs_merged;
  unsigned char new_handshake;
} VELM_READ_BUF;

// The implementation's record of a session (impl_session).
typedef struct VELM_SESSION {
  struct kuvcr_ssl *ssl;  // the library's SSL object from the preparation to the shutdown
  KSSL_CTX *ctx;          // the context the session holds
  char *server_name;      // client: the name sent; server: the name asked for (lower case)
  char *alpn_result;
  struct kuvcr_certs *peer_certs; // owned by the library
  const char *pse_name;           // into ctx
  KSSL_CACHE_ENTRY *cache_entry;
  struct kuvcr_bio *in_bio, *out_bio;
  struct KUVCR_MEM *in_mem, *out_mem;
  VELM_READ_BUF rbuf;
  int32_t handshake_count; // completed after a change-cipher-spec record
  int32_t verify_mode;
  int32_t out_written;     // bytes of out_mem already on the network
  int32_t session_id_len;
  unsigned char session_id[32];
  int32_t bytes_written, bytes_read;
  unsigned char hs_in_progress;
  unsigned char hs_output_pending;
  unsigned char first_record_pending; // server: the client's first record not examined yet
  unsigned char sni_examined;
} VELM_SESSION;
VELM_SESSION *velmssl_session(KSSL_HDL h);

// ---- sessions and handshakes -----------------------------------------------------------------

int VelmSSL_SessionInit(KSSL_HDL h);
int VelmSSL_SessionDone(KSSL_HDL h);
int VelmSSL_SessionStart(KSSL_HDL h);
int VelmSSL_SessionStartNB(KSSL_HDL h);
int VelmSSL_SetSessionParam(KSSL_HDL h, int param, int iarg, void *parg);
int VelmSSL_GetSessionParam(KSSL_HDL h, int param, int *len, void *buf);
int VelmSSL_Read(KSSL_HDL h, void *buf, int32_t len, int32_t *out);
int VelmSSL_Write(KSSL_HDL h, const void *buf, int32_t len, int32_t *out);
int VelmSSL_ReadPending(KSSL_HDL h, int32_t *n);

// ---- the memory-I/O engine -------------------------------------------------------------------

#define VELM_RBUF_MAX 31776 // the read buffer never grows beyond this

// Non-blocking reading and writing through the session's memory BIOs; len 0
// only drives a handshake or pending output.
int VelmSSL_ReadNB(KSSL_HDL h, void *buf, int32_t len, int32_t *out);
int VelmSSL_WriteNB(KSSL_HDL h, const void *buf, int32_t len, int32_t *out);
// The buffer size for n bytes in its few steps; 0 when n is above the limit.
int32_t velmssl_rbuf_capacity(int32_t n);
// Length (header included) and type of the record whose header hdr holds:
// 0, -73 for an oversized one, or -25/-26/-27 (server) and -75 (client)
// when the bytes are no TLS record header.
int velmssl_decode_tlsrec(KSSL_HDL h, const unsigned char *hdr, int32_t *recLen, unsigned char *recType);
// The read engine: cuts the buffered bytes into records, reads what the
// current one lacks and feeds one run at a time to the library; *out counts
// the bytes delivered into buf.
int velmssl_read(KSSL_HDL h, VELM_READ_BUF *rb, void *buf, int32_t len, int *timeoutMs, int32_t *out);
int velmssl_socket_prepare(KSSL_HDL h);
int velmssl_SSL_prepare(KSSL_HDL h);
int velmssl_Create_SSL(KSSL_HDL h, VELM_SESSION *rec, KSSL_ROLE_T role);
int velmssl_server_handshake_final(const char *op, const char *call, int defaultRc, KSSL_HDL h, int rc);
int velmssl_client_handshake_final(const char *op, const char *call, int defaultRc, KSSL_HDL h, int rc);
void velmssl_automagic_clientSNI(KSSL_HDL h);
// Looks for the host name a ClientHello asks for in one whole record (its
// 5-byte header included) and makes it the session's server name; reads
// nothing beyond len, whatever the length fields say. Always 0.
int velmssl_check_TLSext_SNI(KSSL_HDL h, int recType, const unsigned char *rec, int32_t len);
// The server's step on the client's first complete record: server name,
// credential of the bundle (or the 7-byte alert and -76), SSL object.
int velmssl_server_first_record(KSSL_HDL h, int recType, const unsigned char *rec, int32_t len);
int velmssl_get_alpn_result(const char *op, VELM_SESSION *rec);
void velmssl_get_session_id(VELM_SESSION *rec, unsigned char *buf, int32_t *len);
void velmssl_get_protocol_versions(struct kuvcr_ssl *ssl, const char **negotiated, const char **peer);
void velmssl_AddSSL2Cache(KSSL_HDL h, int deleteFirst);
void velmssl_cli_cache_update_on_renego(KSSL_HDL h);
void velmssl_FreeSSL(void *ssl);
int velmssl_CopySessionBySSL(void *ssl, void *cached);
// Sends what the output memory holds; 0, -71 or the network's failure.
int velmssl_write_pending(KSSL_HDL h, int *timeoutMs);
int velmssl_read_error(const char *op, KSSL_HDL h, int rc);

// ---- peer information, name matching, reports ------------------------------------------------

int VelmSSL_GetPeerInfo(KSSL_HDL h, KSSL_CHAIN_ENTRY *first, char **subject, char **issuer, char **csuiteName,
                        int32_t *csuiteId, uint16_t *protoVersion, unsigned char quiet);
// The peer's chain behind its own certificate, at most max entries.
int VelmSSL_GetPeerInfo2(KSSL_HDL h, int32_t max, KSSL_CHAIN_ENTRY *certs, int32_t *count,
                         unsigned char *lastIsRoot, unsigned char *id, int32_t *idLen, int32_t *keySize,
                         unsigned char quiet);
int VelmSSL_MatchTargetName(KSSL_HDL h, const char *unused, const char *target);
// 0 when the certificate fits the target name, -30 when not (with a handle,
// its detail then names target, subject, alternative names and socket), or
// the target's parse failure.
int velmssl_MatchServerNameToCert(KSSL_HDL hdl, struct kuvcr_cert *cert, const char *name);
// Peer certificate n (1 the peer's own) as a DER copy; none beyond the chain's end.
int velmssl_getcertificate(KSSL_HDL h, struct kuvcr_ssl *ssl, int n, KSSL_CHAIN_ENTRY *cert, int *rootIndex,
                           unsigned char quiet);
int velmssl_cur_cipher_suite(const char *op, struct kuvcr_ssl *ssl, unsigned char quiet, char **name, int32_t *id);

// The report of a failing library call with its I/O outcome and error stack
// (which it clears); h and ssl may be null.
void velmssl_ErrTrace(const char *op, const char *call, KSSL_HDL h, struct kuvcr_ssl *ssl, int rc);
// The pieces of a session's failure detail; null pieces are left out.
typedef struct VELM_ERR_PARTS {
  const char *call;
  unsigned long err;
  const char *err_text;
  const char *state_line, *socket_line, *role_abbrev, *pse, *csuites, *pvflags, *sni, *target;
  const char *stack;
} VELM_ERR_PARTS;
// The detail text (below 3000 characters, the stack cut at a line break) in
// a new allocation.
char *velmssl_err_detail_text(const VELM_ERR_PARTS *parts, int32_t *len);
// Replaces the handle's detail with the failure of a call.
void velmssl_ErrTrace_detail(KSSL_HDL h, const char *call);
int velmssl_state_string(struct kuvcr_ssl *ssl, char *buf, size_t size);
int velmssl_showstate(struct kuvcr_ssl *ssl);
int velmssl_show_cipher_suites(const char *prefix, const KSSL_CTX *ctx);
void velmssl_show_ssl_cipher_suites(struct kuvcr_ssl *ssl, const char *op, int level);
void velmssl_show_client_cipher_suites(struct kuvcr_ssl *ssl, const char *op, int level);
char *velmssl_pvflags_string(void *sslCtx, const char *op, const char *prefix, KSSL_ROLE_T role, char *buf,
                             size_t size);
void velmssl_show_pvflags(void *sslCtx, const char *op, const char *prefix, KSSL_ROLE_T role, int level);
void velmssl_ShowCaDNames(struct kuvcr_ssl *ssl, int level, int renegotiation);
int velmssl_AddStringToBuffer(char *buf, int lineFeed, size_t size, const char *text, size_t len, size_t *pos);
int velmssl_AddStringToBufferEx(char *buf, int flags, size_t size, const char *text, size_t len, const char *other,
                                size_t otherLen, size_t max, size_t *pos);
// Registered with the crypto library: its trace lines and the level it asks.
int UlmacryptLib_Trace_Callback(int level, const char *component, const char *detail, const char *text);
int UlmacryptLib_GetTraceLevel_Callback(void);

// ---- state the tests look at -------------------------------------------------------------

extern int velmssl_hdl; // library handle, -1 when none
extern unsigned char velmssl_initialized;
extern unsigned char non_blocking_avail;
extern unsigned char kssl_client_sni_enabled;
extern unsigned char kssl_no_putenv;
extern KSSL_HOSTLIST *kssl_csni_host_blacklist;
extern unsigned long def_srv_pv_flags, def_cli_pv_flags;
extern CRED_HDL server_cred_hdl, client_cred_hdl, anon_cred_hdl;
// The library's address of a name (null when it lacks it or is not loaded).
void *velmssl_slot(const char *name);
const char *velmssl_VELMORDIR(void);
const char *velmssl_pse_dir(void);
// The role's default cipher-suite text (null when none).
const char *velmssl_def_ciphersuites(KSSL_ROLE_T role);
// 1 while the trace callbacks are registered; how often they were registered.
int velmssl_trace_registrations(int *count);

KUV_END_C
