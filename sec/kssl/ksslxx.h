// The SSL adapter as the NI layer and the message server client call it:
// start-up, sessions bound to the socket of an NI handle, the non-blocking
// handshake, read and write, credentials, parameters and error names.
//
// Every function answers 0 (KUV_O_K) or a negative KSSLERR_ code. None of
// them leaves the library: they keep C linkage but hidden visibility.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "base/si/sixx.h"
#include "flat/kuvdefs.h"

typedef struct KSSL_SESSION *KSSL_HDL;
typedef struct KSSL_CRED *CRED_HDL;
typedef int KSSL_ROLE_T;
typedef int KSSL_AUTH_T;

// Roles.
#define KSSL_ROLE_CLIENT 1
#define KSSL_ROLE_SERVER 2
#define KSSL_ROLE_ANON_CLIENT 3

// Certificate modes of a session.
#define KSSL_AUTH_NO_CLIENT_CERT 0
#define KSSL_AUTH_ASK_CLIENT_CERT 1
#define KSSL_AUTH_REQUIRE_CLIENT_CERT 2
#define KSSL_AUTH_USE_CLIENT_CERT 3
#define KSSL_AUTH_ANON_SRVCERT_NO_VERIFY 4
#define KSSL_AUTH_SRVCERT_NO_VERIFY 5

// Credential reload methods.
#define KSSL_RELOAD_IFCHANGED 0
#define KSSL_RELOAD_UNCONDITIONAL 1

// Global parameters (KuvSSLSetParam).
#define KSSL_PARAM_AUTOMAGIC_SNI 1
#define KSSL_PARAM_ADD_SNI_BLACKLIST 2
#define KSSL_PARAM_REPLACE_SNI_BLACKLIST 3
#define KSSL_PARAM_FLUSH_SNI_BLACKLIST 4
// Credential parameters (KuvSSLSetCredParam).
#define KSSL_CPARAM_TLSEXT_ALPN_LIST 4
// Session parameters (KuvSSLSetSessionParam, KuvSSLGetSessionParam).
#define KSSL_SPARAM_TLSEXT_SNI_HOSTNAME 1
#define KSSL_SPARAM_CHBIND_TLS_UNIQUE 2
#define KSSL_SPARAM_BLOCKING_TYPE 3
#define KSSL_SPARAM_TLSEXT_ALPN_LIST 4
#define KSSL_SPARAM_TLSEXT_ALPN_RESULT 5

// Return codes.
#define KSSLERR_LIB_NOT_FOUND -1
#define KSSLERR_INCOMPATIBLE_LIB -2
#define KSSLERR_LIBINIT_FAILED -3
#define KSSLERR_OUT_OF_MEMORY -4
#define KSSLERR_FUNC_ARGS -5
#define KSSLERR_INIT_FIRST -6
#define KSSLERR_NOT_YET_IMPLEMENTED -7
#define KSSLERR_INTERNAL_BUG -8
#define KSSLERR_UNKNOWN_BEHAVIOUR -9
#define KSSLERR_CONN_CLOSED -10
#define KSSLERR_SERVER_ONLY -11
#define KSSLERR_CLIENT_ONLY -12
#define KSSLERR_NO_CONTEXT_YET -13
#define KSSLERR_BAD_KSSL_HDL -14
#define KSSLERR_BAD_AUTH_TYPE -15
#define KSSLERR_BAD_ROLE -16
#define KSSLERR_SESSION_NOT_STARTED -17
#define KSSLERR_SESSION_ALREADY_STARTED -18
#define KSSLERR_PEER_INFO_FAILED -19
#define KSSLERR_NO_CLIENT_CERT -20
#define KSSLERR_NO_SERVER_CERT -21
#define KSSLERR_KUVPARAM_MISSING -22
#define KSSLERR_NEED_NI_HDL -23
#define KSSLERR_BAD_NI_HDL -24
#define KSSLERR_NO_SSL_REQUEST -25
#define KSSLERR_HTTP_REQUEST -26
#define KSSLERR_HTTPS_PROXY_REQUEST -27
#define KSSLERR_MISSING_TARGET_HOSTNAME -28
#define KSSLERR_THREAD_MALFUNCT -29
#define KSSLERR_SERVER_CERT_MISMATCH -30
#define KSSLERR_ROLE_NOT_AVAIL -31
#define KSSLERR_NEED_SI_SOCK -32
#define KSSLERR_BAD_SI_SOCK -33
#define KSSLERR_SISEND -36
#define KSSLERR_SIRECV -37
#define KSSLERR_SIPEEK -38
#define KSSLERR_PLATFORM_UNSUPPORTED -39
#define KSSLERR_PSE_ERROR -40
#define KSSLERR_FILENAME_TRUNCATED -41
#define KSSLERR_CRED_NOT_FOUND -42
#define KSSLERR_NOT_SUPPORTED_BY_LIB -43
#define KSSLERR_NOT_IMPLEMENTED_SERVER -44
#define KSSLERR_NOT_IMPLEMENTED_CLIENT -45
#define KSSLERR_BAD_CRED_HDL -46
#define KSSLERR_BAD_TARGET_NAME -47
#define KSSLERR_BAD_MATCH_TYPE -48
#define KSSLERR_BAD_MATCH_VALUE -49
#define KSSLERR_CERT_PRIVKEY_MISMATCH -52
#define KSSLERR_SSLCTX_NEW -54
#define KSSLERR_SSL_NEW -55
#define KSSLERR_SSL_ACCEPT -56
#define KSSLERR_SSL_CONNECT -57
#define KSSLERR_SSL_READ -58
#define KSSLERR_SSL_WRITE -59
#define KSSLERR_SSL_SHUTDOWN -60
#define KSSLERR_SSL_SET_TYPE -61
#define KSSLERR_SSL_SET_FD -62
#define KSSLERR_BIO_MEM_NEW -63
#define KSSLERR_SSL_SET_BIO -64
#define KSSLERR_BIO_ERROR -65
#define KSSLERR_SSL_CTRL -66
#define KSSLERR_SSL_SET_VERIFY_MODE -67
#define KSSLERR_SET_ALPN_PROTOCOLS -68
#define KSSLERR_LIB_WITHOUT_NONBLOCK -70
#define KSSLERR_EWOULDBLOCK -71 // no error: call again later
#define KSSLERR_BLOCKMODE_MISMATCH -72
#define KSSLERR_TLS_RECORD_TOO_LARGE -73
#define KSSLERR_BAD_SSL2_CLIENTHELLO -74
#define KSSLERR_NO_SSL_RESPONSE -75
#define KSSLERR_SRVNAME_NOTSERVICED -76
#define KSSLERR_UNSENT_DATA -77
#define KSSLERR_UNSENT_CLNOTIFY -78
#define KSSLERR_UNKNOWN_PARAM -79
#define KSSLERR_BAD_X500DN_IN_CERT -80
#define KSSLERR_CRED_EXPIRED -81
#define KSSLERR_CRED_MISSING_PIN -82
#define KSSLERR_CRED_NOT_EXISTING -83
#define KSSLERR_BAD_CRED_BUNDLE -84
#define KSSLERR_CRED_BUNDLE_LIMIT -85
#define KSSLERR_MISSING_SESSION_CRED -86
#define KSSLERR_UNKNOWN_SESSION_PARAM -90
#define KSSLERR_INVALID_SESSION_PARAM -91
#define KSSLERR_BUFFER_TOO_SMALL -92
#define KSSLERR_NO_IPADDR_NAME -93
#define KSSLERR_NAME_TOO_LONG -94
#define KSSLERR_BAD_SRVNAME -95
#define KSSLERR_UNKNOWN_CRED_PARAM -96
#define KSSLERR_BAD_CRED_PARAM -97
#define KSSLERR_BAD_ALPN_LIST -98
#define KSSLERR_NO_COMMON_CIPHERSUITE -100
#define KSSLERR_PEER_CERT_EXPIRED -101
#define KSSLERR_PEER_CERT_UNTRUSTED -102
#define KSSLERR_HANDSHAKE_FAILURE -103
#define KSSLERR_ALPN_NO_COMMON_PROTOCOL -104
#define KSSLERR_ALPN_SERVER_ABORTED -105
#define KSSLERR_MISSING_CLIENT_CERT -106
#define KSSLERR_INAPPROPRIATE_FALLBACK -107
#define KSSLERR_UNSUPP_PROTOCOL_VERSION -108

// Bits of the I/O state word.
#define KSSL_IO_NEED_READ 0x001
#define KSSL_IO_NEED_WRITE 0x002
#define KSSL_IO_HANDSHAKE 0x100
#define KSSL_IO_RENEGOTIATION 0x200

// Option flags of the start-up record.
#define KSSL_OPT_SRV_CACHE_SIZE 0x01
#define KSSL_OPT_SRV_CACHE_LIFETIME 0x02
#define KSSL_OPT_CLI_CACHE_SIZE 0x04
#define KSSL_OPT_CLI_CACHE_LIFETIME 0x08
#define KSSL_OPT_GOST_PLUGIN 0x10
#define KSSL_OPT_SRV_PV_FLAGS 0x20
#define KSSL_OPT_CLI_PV_FLAGS 0x40
#define KSSL_OPT_NO_PUTENV 0x80
#define KSSL_PARAM_NO_AUTOMAGIC_SNI 0x100
#define KSSL_DBGPARM_DLLOAD_TWICE 0x40000
// Credential flags of the start-up record: default credentials to create.
#define KSSL_UF_SERVER_CRED 1
#define KSSL_UF_CLIENT_CRED 2
#define KSSL_UF_ANON_CRED 4
#define KSSL_UF_NO_DEFAULT_CRED 8

// Optional start-up record of KuvSSLInit (null: all defaults). Owned by the
// caller and read only during the call.
typedef struct kuvssl_init_params {
  int size;       // sizeof the record as the caller built it
  int cred_flags; // KSSL_UF_*
  int opt_flags;  // KSSL_OPT_*
  const char *library_name;
  const char *server_pse;
  const char *client_pse;
  const char *anon_pse;
  const char *config_dir;
  const char *server_ciphersuites;
  int server_cache_size;
  int server_cache_lifetime;
  int client_cache_size;
  int client_cache_lifetime;
  const char *client_ciphersuites;
  const char *gost_plugin;
  int server_pv_flags;
  int client_pv_flags;
  const void *anon_mempse;
  int anon_mempse_len;
} kuvssl_init_params;

KUV_BEGIN_C

// ---- start-up, trace, codes --------------------------------------------------------------

// Starts the adapter once; later calls answer 0 at once until KuvSSLDone.
int KuvSSLInit(unsigned char readProfile, const kuvssl_init_params *initParams, void *reserved);
int KuvSSLDone(void);
// The adapter's trace stream; the crypto library's too while it had none or
// shared the old one.
int KuvSSLSetTraceFile(FILE *traceFile);
// Constant name of a code, also before KuvSSLInit. A code without a name
// gives "KSSLERR-Unknown-0x%04x" (the code as unsigned) in a per-thread
// buffer that the next unknown code overwrites.
const char *KuvSSLErrorName(int code);

// ---- sessions ----------------------------------------------------------------------------

int KuvSSLSessionInit(KSSL_HDL *pSession, KSSL_ROLE_T role, KSSL_AUTH_T clientCertMode);
// Ends the session and, unless the answer is KSSLERR_EWOULDBLOCK, frees it and
// sets *pSession to null.
int KuvSSLSessionDone(KSSL_HDL *pSession);
// Result of the last call on the handle with its name, description and
// detail lines; every given place is preset first. The texts belong to the
// handle (or are constant).
int KuvSSLSessionLastError(KSSL_HDL session, int *pCode, const char **pName, const char **pDescription,
                           const char **pDetail, uint32_t *pDetailLen);
int KuvSSLSetParam(int param, int iarg, void *parg);
int KuvSSLSetCredParam(CRED_HDL cred, int cparam, int iarg, void *parg);
int KuvSSLSetSessionParam(KSSL_HDL session, int sparam, int iarg, void *parg);
int KuvSSLGetSessionParam(KSSL_HDL session, int sparam, int *iarg, void *parg);
// Names of a role's active, configured and fallback default credential and
// the PSE directory; role 0 with only psedir asks for the directory alone.
int KuvSSLGetDefaultCredName(KSSL_ROLE_T role, const char **acred, const char **ocred, const char **fbcred,
                             const char **psedir);

// The host name a client session expects from its server (sent as server
// name indication, matched against the certificate).
int KuvSSLSetTargetHostname(KSSL_HDL session, const char *hostName);
// "NONE" in any case switches certificate name matching off.
int KuvSSLTargetMatchParam(KSSL_HDL session, const char *matchParam);

// ---- credentials and bundles -------------------------------------------------------------

// A credential (a PSE opened for a role) that lives as long as the adapter;
// csize and cltime -1 take the defaults of the role's session cache.
int KuvSSLCreateCredHdl(const char *credName, KSSL_ROLE_T role, const char *csuites, int csize, int cltime,
                        CRED_HDL *cred);
// Reloads every credential made from the PSE; *count says how many changed.
int KuvSSLReloadCredential(const char *credName, int when, int *count);
int KuvSSLReloadCredHdl(CRED_HDL cred, int when, const char *csuites, int csize, int cltime,
                        unsigned char *reloaded);
int KuvSSLModifyCacheByCredHdl(CRED_HDL cred, unsigned char flush, int csize, int cltime);
int KuvSSLSetSessionCredential(KSSL_HDL session, const char *credName);
int KuvSSLSetSessionCredHdl(KSSL_HDL session, CRED_HDL cred);
// The credential of a session after its handshake started.
int KuvSSLGetSessionCredHdl(KSSL_HDL session, CRED_HDL *cred);

// Server names mapped to server credentials, for servers that choose their
// credential by the name the client asks for. A null cred removes the name;
// the bundle is made when *bundle is null. The owner lets it go with
// KuvSSLReleaseCredBundle; sessions that use it keep it until they end.
struct KSSL_CRED_BUNDLE;
int KuvSSLAddCredHdlToCredBundle(CRED_HDL cred, const char *serverName, struct KSSL_CRED_BUNDLE **bundle,
                                 int *match, int *lifetime);
int KuvSSLReleaseCredBundle(struct KSSL_CRED_BUNDLE **bundle);
int KuvSSLSetSessionCredBundle(KSSL_HDL session, struct KSSL_CRED_BUNDLE *bundle);

// ---- binding, handshake and data ---------------------------------------------------------

// A session talks over an NI handle or over a copy of an SI socket record,
// bound before its handshake starts.
int KuvSSLSetNiHdl(KSSL_HDL session, int niHdl);
int KuvSSLSetSiSock(KSSL_HDL session, SI_SOCK *sock);
// The blocking handshake; the session then takes only the blocking calls.
int KuvSSLSessionStart(KSSL_HDL session);
// One step of the non-blocking handshake: KSSLERR_EWOULDBLOCK asks to wait
// for the I/O state bits and go on through KuvSSLReadNB or KuvSSLWriteNB.
int KuvSSLSessionStartNB(KSSL_HDL session, int flags, int timeoutMs, uint32_t *pIoState);
int KuvSSLRead(KSSL_HDL session, void *buffer, int capacity, int timeoutMs, int *pRead);
int KuvSSLWrite(KSSL_HDL session, const void *data, int length, int timeoutMs, int *pWritten);
// A capacity (or length) of 0 only drives a pending handshake or output.
int KuvSSLReadNB(KSSL_HDL session, void *buffer, uint32_t capacity, int flags, int timeoutMs,
                 unsigned char *pMoreData, uint32_t *pIoState, uint32_t *pRead);
int KuvSSLWriteNB(KSSL_HDL session, const void *data, uint32_t length, int flags, int timeoutMs,
                  uint32_t *pIoState, uint32_t *pWritten);
int KuvSSLReadPending(KSSL_HDL session, int *pPending);
int KuvSSLReadPendingNB(KSSL_HDL session, int *pPending, unsigned char *pMoreData, uint32_t *pIoState);
// The non-blocking close: KSSLERR_EWOULDBLOCK keeps the handle.
int KuvSSLSessionDoneNB(KSSL_HDL *pSession, int flags, int timeoutMs, uint32_t *pIoState);

// ---- peer information of an established session ---------------------------------------------

// The texts and certificates belong to the handle until it is released.
struct KSSL_CHAIN_ENTRY;
int KuvSSLGetPeerInfo(KSSL_HDL session, const unsigned char **cert, int *certLen, const char **subjectDn,
                      const char **issuerDn, const char **csuiteName);
// The peer's chain behind its own certificate (without a root at its end
// when excludeRoot is set), the cipher suite's identifier and key size.
int KuvSSLGetPeerInfo2(KSSL_HDL session, unsigned char excludeRoot, const struct KSSL_CHAIN_ENTRY **certArray,
                       int *certArraySize, const unsigned char **cipherId, int *cipherIdLen, int *cipherKeySize);
int KuvSSLGetPeerInfo3(KSSL_HDL session, const char **protoVers, const char **csuiteName, int *csuiteId,
                       const char **peerSubjName, const char **alpnResult, const char **tlsextSni);

KUV_END_C
