// The SSL adapter over the crypto library, inside: the library's calls by
// slot, and the settings and helpers that its files (ksslvelm*.cpp) share.
#pragma once

#include <string>

#include "sec/kssl/ksslvelm.h"
// Only for the types and signatures: nothing here links against the library.
#include "platform/kuvcrypto/kuvcrypto.h"

// Name, slot, mandatory.
#define VELM_CALLS(X)                                                                                                  \
  X(SSL_API_startup, 0, 1) X(SSL_API_cleanup, 2, 1) X(SSL_API_get_last_error, 1, 1) X(SSL_check_last_io, 3, 1)        \
  X(SSL_new, 4, 1) X(SSL_duplicate, 5, 1) X(SSL_set_session_by_ssl, 6, 1) X(SSL_clear, 7, 1) X(SSL_set_fd, 8, 1)       \
  X(SSL_accept, 9, 1) X(SSL_connect, 10, 1) X(SSL_set_verify_mode, 11, 1) X(SSL_get_state, 12, 1)                      \
  X(SSL_read, 13, 1) X(SSL_write, 14, 1) X(SSL_pending, 15, 1) X(SSL_set_shutdown_mode, 16, 1)                         \
  X(SSL_shutdown, 17, 1) X(SSL_free, 18, 1) X(SSL_renegotiate, 19, 1) X(SSL_ctrl, 20, 0)                               \
  X(SSL_do_handshake, 21, 1) X(SSL_is_session_resumed, 22, 1) X(SSL_get_session, 23, 1)                                \
  X(SSL_get_state_description_long, 24, 1) X(SSL_get_certificate_request_ca_dnames, 25, 0) X(SSL_CTX_new, 26, 1)       \
  X(SSL_CTX_set_default_pse_by_name, 27, 1) X(SSL_CTX_get_default_pse_cert, 28, 0)                                     \
  X(SSL_CTX_set_default_verify_mode, 29, 1) X(SSL_CTX_set_options, 30, 1) X(SSL_CTX_set_session_cache_mode, 31, 1)     \
  X(SSL_CTX_set_session_cache_max_items, 32, 1) X(SSL_CTX_get_session_cache_number, 33, 1)                             \
  X(SSL_CTX_get_default_cipher_suites, 34, 1) X(SSL_CTX_set_default_cipher_suites, 35, 1)                              \
  X(SSL_CTX_flush_session_cache, 39, 1) X(SSL_CTX_free, 40, 1) X(SSL_CTX_set_protocol_version_flags, 36, 0)            \
  X(SSL_CTX_get_protocol_version_flags, 37, 0) X(SSL_get_protocol_version_numbers, 38, 0)                              \
  X(SSL_CTX_set_alpn_protocols, 41, 0) X(SSL_set_alpn_protocols, 42, 0) X(SSL_get_alpn_protocol, 43, 0)                \
  X(SSL_get_peer_certificates, 44, 1) X(SSL_CIPHER_SUITE_get_name_info, 45, 1) X(SSL_CIPHER_SUITE_get_info, 46, 1)     \
  X(SSL_CIPHER_SUITE_get_sym_key_size, 47, 1) X(SSL_get_cipher_suite_used, 48, 1)                                      \
  X(SSL_get_cipher_suite_used_id, 49, 0) X(SSL_get_cipher_suites, 50, 1) X(SSL_get_cipher_suites_peer, 51, 1)          \
  X(SSL_SESSION_set_timeout, 52, 1) X(SSL_SESSION_get_session_id, 53, 1) X(SSL_set_type, 54, 1)                        \
  X(SSL_set_read_ahead_mode, 55, 1) X(SSL_set_bio, 56, 1) X(BIO_new, 57, 1) X(BIO_free, 58, 1)                         \
  X(BIO_free_all, 59, 1) X(BIO_read, 60, 1) X(BIO_write, 61, 1) X(BIO_mem_get_mem, 62, 1)                              \
  X(aux_sprint_error, 63, 1) X(th_last_error, 64, 1) X(th_get_last_error_text, 65, 1) X(aux_free, 66, 1)              \
  X(aux_free_error, 67, 1) X(aux_get_Certificate_n_from_Certificates, 69, 1) X(e_Certificate, 71, 1)                  \
  X(aux_get_serialnumber_of_Certificate, 72, 1) X(aux_get_subject_of_Certificate, 73, 1)                               \
  X(aux_get_issuer_of_Certificate, 74, 1) X(aux_cmp_DName, 75, 1) X(aux_sprint_DName, 76, 1)                           \
  X(aux_free_String, 77, 1) X(aux_free_OctetString, 78, 1) X(kuvcr_init, 79, 0) X(kuvcr_done, 80, 0)                   \
  X(kuvcr_get_version, 81, 0) X(kuvcr_get_velmordir, 82, 0) X(kuvcr_set_velmordir, 83, 0) X(kuvcr_config, 84, 0)      \
  X(kuvvelm_create_CertEntryList, 87, 1) X(kuvvelm_free_CertEntryList, 88, 1)                                          \
  X(kuvvelm_sprint_CertEntryList, 89, 1) X(kuv_create_memory_PSE, 90, 0) X(kuv_delete_memory_PSE, 91, 0)               \
  X(kuv_load_memory_PSE, 92, 0) X(kuvcr_set_property_int, 93, 0) X(kuvcr_get_property_int, 94, 0)                      \
  X(Kuvcryptolib_RegisterTraceCallback, 95, 0) X(Kuvcryptolib_SetTraceLevel, 96, 0)

// The library's function of a name, typed; null when it lacks it.
#define VF(n) reinterpret_cast<decltype(&::n)>(ksslvelmi::fp_VelmSSL[ksslvelmi::S_##n])

namespace ksslvelmi {

enum Slot {
#define VELM_SLOT(n, s, m) S_##n = s,
  VELM_CALLS(VELM_SLOT)
#undef VELM_SLOT
  S_load_GOST_plugin = 85,
  S_unload_GOST_plugin = 86,
  SLOT_COUNT = 97
};

// The library's functions by slot; all null while it is not loaded.
extern void *fp_VelmSSL[SLOT_COUNT];

constexpr int kStateConnected = KUVCR_STATE_CONNECTED;
constexpr int kStateNoTls = KUVCR_STATE_NO_TLS;

// ---- settings and default credentials (ksslvelm.cpp) ----------------------------------------

// Per role: the default PSE, its name as given, the PSE in use and its display name.
struct RoleDefaults {
  std::string def_pse, orig_pse, pse_in_use, pse_in_useU, fallbackU;
  bool def_known = false;
  unsigned char pse_missing = 0;
};
extern RoleDefaults srv, cli, anon;

extern std::string kssl_pse_dir;
// The roles' default cipher-suite texts and whether they have one.
extern std::string def_srv_cs, def_cli_cs;
extern bool has_def_srv_cs, has_def_cli_cs;
// Started without default credentials: sessions wait for one of their own.
extern unsigned char no_default_cred;

RoleDefaults *velmssl_Defaults(KSSL_ROLE_T role);
CRED_HDL *velmssl_DefaultHdl(KSSL_ROLE_T role);
unsigned long velmssl_LastError();
void velmssl_ClearErrors();
// A failing library call: the error report, which also clears the stack.
void velmssl_TraceLibError(const char *func, const char *call);
// Settles the role's default PSE file name once.
int velmssl_DefaultPseName(KSSL_ROLE_T role, const kuvssl_init_params *params);
// The fallback of a role's default credential: the server PSE in use for the
// client, the client's (else the server's) for the anonymous client.
const RoleDefaults *velmssl_FallbackOf(KSSL_ROLE_T role);
void velmssl_NoteInUse(KSSL_ROLE_T role, bool fallbackUsed);
KSSL_CTX *velmssl_ContextOf(CRED_HDL cred);

// ---- contexts and the credential operations (ksslvelmctx.cpp) -------------------------------

int velmssl_push_alpn_list(void *sslCtx, void *ssl, const KSSL_ALPN_LIST *alpn);
int VelmSSL_ServerCacheCleanup(KSSL_CTX *ctx, int64_t now, int32_t *before, int32_t *after);
int VelmSSL_SetSessionCred(KSSL_HDL h, const char *name, KSSL_AUTH_T *authType);
int VelmSSL_SetSessionCredHdl(KSSL_HDL h, CRED_HDL cred);
int VelmSSL_CreateCredHdl(const char *name, KSSL_ROLE_T role, const char *csuites, int32_t size, int32_t lifetime,
                          CRED_HDL *cred);
int VelmSSL_ReloadCred(const char *name, int32_t when, int32_t *count);
int VelmSSL_ReloadCredHdl(CRED_HDL cred, int32_t when, const char *csuites, int32_t size, int32_t lifetime,
                          unsigned char *reloaded);
int VelmSSL_ModifyCacheByCredHdl(CRED_HDL cred, unsigned char flush, int32_t size, int32_t lifetime);
int VelmSSL_SetCredParam(CRED_HDL cred, int cparam, int iarg, void *parg);
int VelmSSL_GetCredParam(CRED_HDL cred, int cparam, int *len, void *buf);
int VelmSSL_GetDefCredName(KSSL_ROLE_T role, const char **pse, const char **given, const char **fallback,
                           const char **dir);

// ---- sessions (ksslvelmsess.cpp) ------------------------------------------------------------

bool velmssl_IsClient(KSSL_HDL h);
int velmssl_IoCode(KUVCR_SSL *ssl, int rc);
int velmssl_StateOf(KUVCR_SSL *ssl);
// The status of the session's socket: 0, -10 or another failure.
int velmssl_SocketStatus(KSSL_HDL h, unsigned char restoreBlocking);
// The peer's close, with or without its close_notify, ends the session
// quietly whichever call saw it.
bool velmssl_closed_by_peer(int code, unsigned long e);

} // namespace ksslvelmi
