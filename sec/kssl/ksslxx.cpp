// The public calls of the SSL adapter: start-up and shutdown, sessions,
// the last-error query, parameters and target names. Every call checks the
// adapter state and its handle, then passes the work to the implementation's
// operation table.
#include "sec/kssl/ksslxx.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "base/dptrc/dptrc.h"
#include "sec/kssl/ksslvelm.h"
#include "sec/kssl/ksslxxi.h"

namespace {

const char kPlatformDir[] = ".linuxx86_64_gcc43";
const char kPlatform[] = ".linuxx86_64";
const char kReleaseLabel[] = "kuvqum20 20.0";

const char *PlatformTag() {
  if (strlen(kPlatformDir) >= 2)
    return kPlatformDir + 1;
  if (strlen(kPlatform) >= 2)
    return kPlatform + 1;
  return "AMD/Intel x86_64 with Linux";
}

const char kBar[] = "=================================================\n";

// Reads one of the ssl/ numbers; the value stays when the profile has none.
void ReadNumber(const char *name, int32_t min, int32_t *value) {
  int32_t n = -1;
  const char *raw = nullptr;
  if (KuvISSL_KuvGParam("ssl", name, 0, 0, &raw, nullptr, nullptr, &n, nullptr, nullptr) == 0 && raw != nullptr &&
      n >= min)
    *value = n;
}

void ReadProfile() {
  KuvISSL_KuvGParam(nullptr, "DIR_INSTANCE", 0, 0, nullptr, &kssl_DIR_INSTANCE, nullptr, nullptr, nullptr, nullptr);
  KuvISSL_KuvGParam(nullptr, "DIR_LIBRARY", 0, 0, nullptr, &kssl_DIR_LIBRARY, nullptr, nullptr, nullptr, nullptr);
  ReadNumber("client_cache_size", 0, &kssl_client_cache_size);
  if (kssl_client_cache_size > KSSL_CLIENT_CACHE_SIZE_MAX)
    kssl_client_cache_size = KSSL_CLIENT_CACHE_SIZE_MAX;
  ReadNumber("client_cache_lifetime", 0, &kssl_client_cache_lifetime);
  ReadNumber("server_cache_size", 0, &kssl_server_cache_size);
  ReadNumber("server_cache_lifetime", 0, &kssl_server_cache_lifetime);
  int32_t credListLen = -1;
  ReadNumber("cred_cache_size", 3, &credListLen);
  kssl_cred_list_len = credListLen >= 3 && credListLen <= 2048 ? credListLen : 256;
}

void NormaliseCaches() {
  if (kssl_client_cache_size == 0 || kssl_client_cache_lifetime == 0) {
    kssl_client_cache_size = 0;
    kssl_client_cache_lifetime = 0;
  } else {
    if (kssl_client_cache_size < 0)
      kssl_client_cache_size = 500;
    else if (kssl_client_cache_size > KSSL_CLIENT_CACHE_SIZE_MAX)
      kssl_client_cache_size = KSSL_CLIENT_CACHE_SIZE_MAX;
    if (kssl_client_cache_lifetime < 0)
      kssl_client_cache_lifetime = 3600;
    else if (kssl_client_cache_lifetime < KSSL_CACHE_LIFETIME_MIN)
      kssl_client_cache_lifetime = KSSL_CACHE_LIFETIME_MIN;
    else if (kssl_client_cache_lifetime > KSSL_CACHE_LIFETIME_MAX)
      kssl_client_cache_lifetime = KSSL_CACHE_LIFETIME_MAX;
  }
  // A negative server default would stand for itself in the rule below:
  // it takes the built-in value first.
  if (kssl_server_cache_size < 0)
    kssl_server_cache_size = 8000;
  if (kssl_server_cache_lifetime < 0)
    kssl_server_cache_lifetime = 1440;
  KuvISSLVerifyCTXCacheParams(KSSL_ROLE_SERVER, &kssl_server_cache_size, &kssl_server_cache_lifetime);
}

void ResetSettings() {
  kssl_client_cache_size = 500;
  kssl_client_cache_lifetime = 3600;
  kssl_server_cache_size = 8000;
  kssl_server_cache_lifetime = 1440;
  kssl_cred_list_len = 256;
}

bool Started() { return kssl_is_initialized && fp_SSLwrap != nullptr; }

// The usual opening of a call on a handle: -6 before start-up, -14 for a bad handle.
int CheckHdl(KSSL_HDL h) {
  if (!Started())
    return KSSLERR_INIT_FIRST;
  return KuvISSLIsValidHdl(h) ? 0 : KSSLERR_BAD_KSSL_HDL;
}

bool CredHdlShape(CRED_HDL cred) { return cred != nullptr && reinterpret_cast<uintptr_t>(cred) % 8 == 0; }

KSSL_TRC_ARG Arg(const char *label, const void *ptr, int64_t num = 0) { return KSSL_TRC_ARG{label, ptr, num}; }

void FreeText(char **p) {
  free(*p);
  *p = nullptr;
}

// The closing trace of a call with one argument, a text or a pointer; the
// handle (when valid) keeps the result.
void TraceSessionCall(KSSL_HDL h, const char *func, int rc, const char *label, const void *value, bool text) {
  KSSL_TRC_ARG a[] = {Arg(label, value)};
  KuvPSSLApiTrace(KuvISSLIsValidHdl(h) ? h : nullptr, func, rc,
                  KSSL_ARGS((text ? KSSL_ARG_TEXT : KSSL_ARG_PTR) | KSSL_ARG_IN, 0, 0, 0, 0), a);
}

} // namespace

// ---- process-wide state -----------------------------------------------------------------

unsigned char kssl_is_initialized = 0;
unsigned char kssl_use_profile = 0;
KSSL_FUNCS *fp_SSLwrap = nullptr;
unsigned char threads_available = 0;
THR_MTX kssl_hdl_cache_mtx;
THR_MTX kssl_hostlist_mtx;
FILE *kssltf = nullptr;
char *kssl_DIR_INSTANCE = nullptr;
char *kssl_DIR_LIBRARY = nullptr;
int32_t kssl_client_cache_size = 500;
int32_t kssl_client_cache_lifetime = 3600;
int32_t kssl_server_cache_size = 8000;
int32_t kssl_server_cache_lifetime = 1440;
int32_t kssl_cred_list_len = 256;
KSSL_CRED_ENTRY *kssl_cred_list = nullptr;
unsigned char kssl_default_blockmode = KSSL_BLOCKMODE_OLD;
const char *kssl_platform_tag = nullptr;
KSSL_IMPL_INIT_FN kssl_impl_init = VelmSSL_Init;

int KuvISSLIsValidHdl(KSSL_HDL h) {
  return h != nullptr && reinterpret_cast<uintptr_t>(h) % 8 == 0 && h->eyecatcher == KSSL_EYECATCHER;
}

// ---- start-up and shutdown --------------------------------------------------------------

int KuvSSLInit(unsigned char readProfile, const kuvssl_init_params *initParams, void *) {
  // A second call while started returns 0 at once and does nothing else, so the profile flag and
  // the initParams of that call are not used.
  static const char func[] = "KuvSSLInit";
  if (kssl_is_initialized)
    return 0;
  KuvISSLTrcEntry(func, "read_profile=%d, init_params=%p", readProfile, static_cast<const void *>(initParams));
  // The built-in defaults come back first, so values that a profile set before a shutdown do not
  // carry into this start-up; the profile and initParams are then laid over them.
  ResetSettings();
  // A mutex failure does not stop start-up: it is traced and threads_available stays 0. When the
  // second mutex fails, the first is deleted again, so either both exist or neither does.
  THR_RC trc = ThrMtxInit(&kssl_hdl_cache_mtx, "KSSL_HDL_CACHE");
  if (trc != 0) {
    KSSL_TRC_ERR("%.64s(): ThrMtxInit(KSSL_HDL_CACHE) failed: %.128s\n", func, ThrErrToStr(trc));
  } else if ((trc = ThrMtxInit(&kssl_hostlist_mtx, "KSSL_HOSTLIST")) != 0) {
    KSSL_TRC_ERR("%.64s(): ThrMtxInit(KSSL_HOSTLIST) failed: %.128s\n", func, ThrErrToStr(trc));
    ThrMtxDelete(&kssl_hdl_cache_mtx);
  } else {
    threads_available = 1;
  }
  kssl_platform_tag = PlatformTag();
  KuvISSLTrc(1, "%s", kBar);
  KuvISSLTrc(1, "= SSL Initialization    platform tag=(%s)\n", kssl_platform_tag);
  KuvISSLTrc(1, "=   (%s patchno 510,May  1 2018,mt,ascii, %u/%u/%u)\n", kReleaseLabel, 8u, 64u, 64u);
  kssl_use_profile = readProfile ? 1 : 0;
  if (kssl_use_profile)
    ReadProfile();
  // Certificates that do not fit the target end the session unless this
  // process was started to accept them.
  const char *mismatch = getenv("KUVSSL_ALLOW_SERVER_CERT_MISMATCH");
  // Only the exact text "1" turns this on; "true", "01" or an empty value leave it 0.
  kssl_allow_server_cert_mismatch = mismatch != nullptr && strcmp(mismatch, "1") == 0 ? 1 : 0;
  if (kssl_allow_server_cert_mismatch)
    KuvISSLTrc(1, "= WARNING: KUVSSL_ALLOW_SERVER_CERT_MISMATCH=1 -- sessions go on with a server certificate\n"
                  "=          that does not match the target hostname!\n");
  int rc = 0;
  // The list length comes from kssl_cred_list_len, so the profile may have changed it to any value
  // from 3 to 2048. It was reset to 256 otherwise.
  kssl_cred_list = static_cast<KSSL_CRED_ENTRY *>(calloc(static_cast<size_t>(kssl_cred_list_len),
                                                          sizeof(KSSL_CRED_ENTRY)));
  if (kssl_cred_list == nullptr) {
    KSSL_TRC_ERR("calloc(%ld,%ld) failed!\n", static_cast<long>(kssl_cred_list_len),
                 static_cast<long>(sizeof(KSSL_CRED_ENTRY)));
    rc = KSSLERR_OUT_OF_MEMORY;
  }
  if (rc == 0) {
    // Each initParams cache value replaces the profile value only when its opt flag bit is set.
    // This runs after ReadProfile, so these values win, and before NormaliseCaches, so they are
    // clamped like the others.
    if (initParams != nullptr) {
      const int opt = initParams->opt_flags;
      if (opt & KSSL_OPT_SRV_CACHE_SIZE)
        kssl_server_cache_size = initParams->server_cache_size;
      if (opt & KSSL_OPT_SRV_CACHE_LIFETIME)
        kssl_server_cache_lifetime = initParams->server_cache_lifetime;
      if (opt & KSSL_OPT_CLI_CACHE_SIZE)
        kssl_client_cache_size = initParams->client_cache_size;
      if (opt & KSSL_OPT_CLI_CACHE_LIFETIME)
        kssl_client_cache_lifetime = initParams->client_cache_lifetime;
    }
    NormaliseCaches();
    KSSL_FUNCS *table = nullptr;
    // The implementation fills in its operation table. A return of 0 that leaves the table null is
    // still counted as a failure, so fp_SSLwrap is never null once the adapter is started.
    rc = kssl_impl_init(kssl_use_profile, initParams, &table);
    if (rc == 0 && table == nullptr)
      rc = KSSLERR_INTERNAL_BUG;
    if (rc == 0) {
      fp_SSLwrap = table;
      KuvISSLTrc(1, "= Success -- KuvCryptoLib SSL ready!\n");
      // The flag is set only after fp_SSLwrap holds the table, so Started() never sees the flag
      // without a table.
      kssl_is_initialized = 1;
      KuvISSLInitCache(-1);
    } else {
      fp_SSLwrap = nullptr;
      // A missing or incompatible library is reported as a loading failure; any other code is
      // reported as an initialization failure.
      KuvISSLTrc(1, "*** ERROR => %.64s of SSL library failed -- NO SSL available!\n",
                 rc == KSSLERR_LIB_NOT_FOUND || rc == KSSLERR_INCOMPATIBLE_LIB ? "Loading" : "Initialization");
    }
  }
  KuvISSLTrc(1, "%s\n", kBar);
  // Any failure ends in KuvPSSLDone, which deletes the mutexes and frees the directory texts and
  // the credential list. kssl_is_initialized is still 0 then, so the implementation's Done is not
  // called.
  if (rc != 0)
    KuvPSSLDone();
  return rc;
}

// This can run whether or not start-up finished. Only a started adapter cleans up credentials and
// contexts and calls the implementation's Done, which gives the return code. The mutexes are
// deleted only when threads_available shows that both were created. The texts and the list are
// freed in every case.
int KuvPSSLDone(void) {
  int rc = 0;
  if (kssl_is_initialized) {
    // Credentials and contexts are cleaned up before the implementation's Done runs and before the
    // table is cleared.
    KuvISSLCleanupCredsAndCTX(0);
    if (fp_SSLwrap != nullptr && fp_SSLwrap->Done != nullptr)
      rc = fp_SSLwrap->Done();
    // Clearing the table and the flag makes Started() false, so every public call returns
    // KSSLERR_INIT_FIRST from now on.
    fp_SSLwrap = nullptr;
    kssl_is_initialized = 0;
  }
  if (threads_available) {
    ThrMtxDelete(&kssl_hostlist_mtx);
    ThrMtxDelete(&kssl_hdl_cache_mtx);
    threads_available = 0;
  }
  FreeText(&kssl_DIR_INSTANCE);
  FreeText(&kssl_DIR_LIBRARY);
  free(kssl_cred_list);
  kssl_cred_list = nullptr;
  return rc;
}

// This is the public shutdown: the same work as KuvPSSLDone, with entry and exit trace lines
// around it.
int KuvSSLDone(void) {
  KuvISSLTrcEntry("KuvSSLDone", "%s", "");
  int rc = KuvPSSLDone();
  KuvPSSLApiTrace(nullptr, "KuvSSLDone", rc, 0, nullptr);
  return rc;
}

// umq_tf follows the new file only if it is unset or still points at the previous adapter trace
// file. A file that another part of the program set stays in place. The call always returns 0.
int KuvSSLSetTraceFile(FILE *traceFile) {
  if (umq_tf == nullptr || umq_tf == kssltf)
    umq_tf = traceFile;
  kssltf = traceFile;
  KuvISSLTrc(2, "<<- KuvSSLSetTraceFile()==KUV_O_K\n");
  return 0;
}

// ---- sessions ---------------------------------------------------------------------------

namespace {

// 0, or -15 with an error line where the combination is a caller's mistake.
int CheckRoleAndMode(KSSL_ROLE_T role, KSSL_AUTH_T auth) {
  // This name is used only in the error lines, which are written on behalf of KuvSSLSessionInit.
  static const char func[] = "KuvSSLSessionInit";
  switch (role) {
  // A server takes only the three modes that say how to treat a client certificate. Only the
  // client-certificate mode gets an error line; any other mode is refused without one.
  case KSSL_ROLE_SERVER:
    if (auth == KSSL_AUTH_NO_CLIENT_CERT || auth == KSSL_AUTH_ASK_CLIENT_CERT || auth == KSSL_AUTH_REQUIRE_CLIENT_CERT)
      return 0;
    if (auth == KSSL_AUTH_USE_CLIENT_CERT)
      KSSL_TRC_ERR("%.64s(ROLE_SERVER, AUTH_DEFAULT_CLIENT_CERT) invalid combination\n", func);
    return KSSLERR_BAD_AUTH_TYPE;
  // Example: a client with KSSL_AUTH_REQUIRE_CLIENT_CERT gets an error line naming the mode and
  // returns KSSLERR_BAD_AUTH_TYPE.
  case KSSL_ROLE_CLIENT:
    if (auth == KSSL_AUTH_USE_CLIENT_CERT || auth == KSSL_AUTH_SRVCERT_NO_VERIFY ||
        auth == KSSL_AUTH_NO_CLIENT_CERT || auth == KSSL_AUTH_ANON_SRVCERT_NO_VERIFY)
      return 0;
    if (auth == KSSL_AUTH_ASK_CLIENT_CERT || auth == KSSL_AUTH_REQUIRE_CLIENT_CERT)
      KSSL_TRC_ERR("%.64s(ROLE_CLIENT,AUTH_%.64s) invalid combination\n", func, KuvISSLAuthTypeName(auth));
    return KSSLERR_BAD_AUTH_TYPE;
  // An anonymous client takes only the modes without a client certificate. The three certificate
  // modes are traced; any other mode is refused silently.
  case KSSL_ROLE_ANON_CLIENT:
    if (auth == KSSL_AUTH_NO_CLIENT_CERT || auth == KSSL_AUTH_ANON_SRVCERT_NO_VERIFY)
      return 0;
    if (auth == KSSL_AUTH_ASK_CLIENT_CERT || auth == KSSL_AUTH_REQUIRE_CLIENT_CERT ||
        auth == KSSL_AUTH_USE_CLIENT_CERT)
      KSSL_TRC_ERR("%.64s(ROLE_ANON_CLIENT,AUTH_%.64s) invalid combination\n", func, KuvISSLAuthTypeName(auth));
    return KSSLERR_BAD_AUTH_TYPE;
  default:
    // An unknown role gives KSSLERR_BAD_ROLE, whatever the mode.
    return KSSLERR_BAD_ROLE;
  }
}

// The whole handle is zeroed before it is freed, so its eyecatcher and pointers are cleared first.
void WipeAndFree(KSSL_HDL h) {
  memset(static_cast<void *>(h), 0, sizeof *h);
  free(h);
}

} // namespace

int KuvSSLSessionInit(KSSL_HDL *pSession, KSSL_ROLE_T role, KSSL_AUTH_T clientCertMode) {
  static const char func[] = "KuvSSLSessionInit";
  KuvISSLTrcEntry(func, "role=%d, auth_type=%d", role, clientCertMode);
  KSSL_HDL h = nullptr;
  int rc = 0;
  // *pSession is set to null before any other check, so every failure after this point leaves the
  // caller with a null handle.
  if (pSession == nullptr)
    rc = KSSLERR_FUNC_ARGS;
  else {
    *pSession = nullptr;
    if (!Started())
      rc = KSSLERR_INIT_FIRST;
    else if ((h = static_cast<KSSL_HDL>(calloc(1, sizeof *h))) == nullptr)
      rc = KSSLERR_OUT_OF_MEMORY;
  }
  // The defaults are filled in before the role check, so even a refused handle is complete when it
  // is wiped.
  if (h != nullptr) {
    h->eyecatcher = KSSL_EYECATCHER;
    h->role = role;
    h->auth_type = clientCertMode;
    h->state = KSSL_STATE_CREATED;
    h->blockmode = kssl_default_blockmode;
    // A value of -1 in ni_hdl and in the socket copy means no connection yet. KuvSSLSessionDone
    // tests ni_hdl against -1 to pick what it traces.
    h->ni_hdl = -1;
    h->si_sock_copy.socketNo = -1;
    // A bad combination is freed directly, because the implementation has not seen the handle yet.
    // After SessionInit fails, the handle goes through KuvISSLSessionDone, so the implementation's
    // SessionDone runs too.
    rc = CheckRoleAndMode(role, clientCertMode);
    if (rc != 0) {
      WipeAndFree(h);
      h = nullptr;
    } else if ((rc = fp_SSLwrap->SessionInit(h)) != 0) {
      KuvISSLSessionDone(&h);
      h = nullptr;
    }
  }
  if (rc == 0) {
    *pSession = h;
    // The handle is stored only on success. Modes that skip the server certificate check also put
    // a warning in the trace.
    if (clientCertMode == KSSL_AUTH_ANON_SRVCERT_NO_VERIFY || clientCertMode == KSSL_AUTH_SRVCERT_NO_VERIFY)
      KuvISSLTrc(1, "  Warning: KSSL_AUTH_SERVER_CERT_NO_VERIFY requested for kssl_hdl=%p\n", static_cast<void *>(h));
  }
  // A client without a certificate of its own is an anonymous one.
  KSSL_ROLE_T shown = role;
  if (role == KSSL_ROLE_CLIENT &&
      (clientCertMode == KSSL_AUTH_NO_CLIENT_CERT || clientCertMode == KSSL_AUTH_ANON_SRVCERT_NO_VERIFY))
    shown = KSSL_ROLE_ANON_CLIENT;
  // The argument text is built only when KuvPSSLApiTraced says this rc will be traced. Otherwise
  // it stays empty.
  char args[160] = "";
  if (KuvPSSLApiTraced(rc))
    snprintf(args, sizeof args, "role=%d (%.40s), auth_type=%d (%.40s)", role, KuvISSLRoleName(shown), clientCertMode,
             KuvISSLAuthTypeName(clientCertMode));
  KSSL_TRC_ARG a[] = {Arg("args          ", args), Arg("kssl_hdl      ", h)};
  // h is null on every failure path, so the trace is never given a handle that was freed or
  // refused.
  KuvPSSLApiTrace(h, func, rc, KSSL_ARGS(KSSL_ARG_TEXT | KSSL_ARG_IN, KSSL_ARG_PTR | KSSL_ARG_OUT, 0, 0, 0), a);
  return rc;
}

// A null pointer, or a pointer to a null handle, returns 0 and does nothing.
int KuvISSLSessionDone(KSSL_HDL *pSession) {
  if (pSession == nullptr || *pSession == nullptr)
    return 0;
  KSSL_HDL h = *pSession;
  int rc = fp_SSLwrap != nullptr && fp_SSLwrap->SessionDone != nullptr ? fp_SSLwrap->SessionDone(h) : 0;
  // If the implementation would block, nothing is released and *pSession keeps the handle, so the
  // caller can call again later.
  if (rc == KSSLERR_EWOULDBLOCK)
    return rc;
  h->last_rc = 0;
  FreeText(&h->err_detail);
  h->err_detail_len = 0;
  h->err_detail_room = 0;
  // Both certificate chains are emptied. Each has KSSL_CHAIN_MAX entries, and every entry's data
  // is freed and its length set to 0.
  for (KSSL_CHAIN_ENTRY *chain : {h->client_cert_chain, h->server_cert_chain})
    for (int i = 0; i < KSSL_CHAIN_MAX; ++i) {
      free(chain[i].data);
      chain[i].data = nullptr;
      chain[i].len = 0;
    }
  for (char **text : {&h->client_subject_dn, &h->client_issuer_dn, &h->server_subject_dn, &h->server_issuer_dn,
                      &h->sni_hostname, &h->csuite_name, &h->uds_path, &h->target_hostname, &h->alpn_result})
    FreeText(text);
  h->csuite_id = 0;
  KuvISSLReleaseCredBundle(&h->cred_bundle, 0);
  KuvISSLFreeAlpnList(&h->alpn_list);
  // Once the handle is wiped and freed, the caller's pointer is cleared. The returned rc is the
  // implementation's SessionDone result.
  WipeAndFree(h);
  *pSession = nullptr;
  return rc;
}

int KuvSSLSessionDone(KSSL_HDL *pSession) {
  static const char func[] = "KuvSSLSessionDone";
  KuvISSLTrcEntry(func, "kssl_hdl=%p", pSession != nullptr ? static_cast<void *>(*pSession) : nullptr);
  int rc = 0;
  KSSL_HDL h = nullptr;
  const char *label = "... ni_hdl";
  // The connection number is taken from the handle before it is released, with -1 when neither an
  // ni_hdl nor a socket is set.
  int64_t conn = -1;
  if (pSession == nullptr)
    rc = KSSLERR_FUNC_ARGS;
  else if ((rc = CheckHdl(*pSession)) == 0) {
    h = *pSession;
    // Noted before the release, so that the trace can show it afterwards.
    if (h->ni_hdl != -1)
      conn = h->ni_hdl;
    else {
      label = "...    sock";
      conn = h->si_sock != nullptr ? h->si_sock->socketNo : -1;
    }
    // These are set on the handle before KuvISSLSessionDone passes it to the implementation's
    // SessionDone.
    h->io_flags = 0;
    h->timeout = 10000;
    rc = KuvISSLSessionDone(pSession);
    // After a release, h is cleared so the trace gets no freed handle. On KSSLERR_EWOULDBLOCK the
    // handle still exists and is traced.
    if (rc != KSSLERR_EWOULDBLOCK)
      h = nullptr;
  }
  KSSL_TRC_ARG a[] = {Arg(label, nullptr, conn)};
  KuvPSSLApiTrace(h, func, rc, KSSL_ARGS(KSSL_ARG_SNUM | KSSL_ARG_IN, 0, 0, 0, 0), a);
  return rc;
}

int KuvSSLSessionLastError(KSSL_HDL session, int *pCode, const char **pName, const char **pDescription,
                           const char **pDetail, uint32_t *pDetailLen) {
  // Every output is set to a placeholder first, so a call that fails the handle check still leaves
  // defined values.
  if (pCode != nullptr)
    *pCode = 0;
  if (pName != nullptr)
    *pName = "<?>";
  if (pDescription != nullptr)
    *pDescription = "<?>";
  if (pDetail != nullptr)
    *pDetail = "";
  if (pDetailLen != nullptr)
    *pDetailLen = 0;
  int rc = CheckHdl(session);
  if (rc != 0)
    return rc;
  const char *desc = nullptr;
  // The name and description both come from the last_rc stored in the handle.
  const char *name = KuvISSLErrorNameAndDesc(session->last_rc, &desc);
  if (pCode != nullptr)
    *pCode = session->last_rc;
  if (pName != nullptr)
    *pName = name;
  if (pDescription != nullptr)
    *pDescription = desc;
  if (pDetail != nullptr && session->err_detail != nullptr)
    *pDetail = session->err_detail + session->err_detail_room;
  if (pDetailLen != nullptr)
    *pDetailLen = static_cast<uint32_t>(session->err_detail_len);
  return 0;
}

// ---- parameters -------------------------------------------------------------------------

int KuvSSLSetParam(int param, int iarg, void *parg) {
  static const char func[] = "KuvSSLSetParam";
  KuvISSLTrcEntry(func, "gparam=%d (%s), iarg=%d, parg=%p", param, KuvISSLParamName(param), iarg, parg);
  // A global parameter has no handle, so only start-up is checked before the table is called.
  int rc = Started() ? fp_SSLwrap->SetParam(param, iarg, parg) : KSSLERR_INIT_FIRST;
  char args[128];
  snprintf(args, sizeof args, "gparam=%d (%.32s), iarg=%d", param, KuvISSLParamName(param), iarg);
  TraceSessionCall(nullptr, func, rc, "...", args, true);
  return rc;
}

int KuvSSLSetCredParam(CRED_HDL cred, int cparam, int iarg, void *parg) {
  static const char func[] = "KuvSSLSetCredParam";
  KuvISSLTrcEntry(func, "cred_hdl=%p, cparam=%d (%s), iarg=%d", static_cast<void *>(cred), cparam,
                  KuvISSLCredParamName(cparam), iarg);
  // Only null and 8-byte alignment are checked here. Unlike a session handle, no eyecatcher is
  // read.
  int rc = !Started() ? KSSLERR_INIT_FIRST
                      : (!CredHdlShape(cred) ? KSSLERR_BAD_CRED_HDL : fp_SSLwrap->SetCredParam(cred, cparam, iarg, parg));
  char args[160];
  snprintf(args, sizeof args, "cred_hdl=%p, cparam=%d (%.32s), iarg=%d", static_cast<void *>(cred), cparam,
           KuvISSLCredParamName(cparam), iarg);
  TraceSessionCall(nullptr, func, rc, "...", args, true);
  return rc;
}

int KuvSSLSetSessionParam(KSSL_HDL session, int sparam, int iarg, void *parg) {
  static const char func[] = "KuvSSLSetSessionParam";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, sparam=%d (%s), iarg=%d", static_cast<void *>(session), sparam,
                  KuvISSLSessionParamName(sparam), iarg);
  int rc = CheckHdl(session);
  if (rc == 0) {
    // The blocking type is handled here and not by the implementation. Every other parameter goes
    // to the table.
    if (sparam != KSSL_SPARAM_BLOCKING_TYPE)
      rc = fp_SSLwrap->SetSessionParam(session, sparam, iarg, parg);
    else if (session->state != KSSL_STATE_CREATED && session->state != KSSL_STATE_NO_CRED)
      rc = KSSLERR_SESSION_ALREADY_STARTED;
    else if (iarg == KSSL_BLOCKMODE_BY_NB)
      session->blockmode = KSSL_BLOCKMODE_BY_NB;
    else if (iarg != KSSL_BLOCKMODE_OLD)
      rc = KSSLERR_BLOCKMODE_MISMATCH;
    else if (session->cred_bundle != nullptr) {
      // The bundle's credential is chosen inside the non-blocking handshake.
      KuvISSLTrc(1, "  Session is using CredBundle -- OLD Blocking mode impossible!\n");
      rc = KSSLERR_BLOCKMODE_MISMATCH;
    } else
      session->blockmode = KSSL_BLOCKMODE_OLD;
  }
  char args[128];
  snprintf(args, sizeof args, "sparam=%d (%.32s), iarg=%d", sparam, KuvISSLSessionParamName(sparam), iarg);
  TraceSessionCall(session, func, rc, "...", args, true);
  return rc;
}

int KuvSSLGetSessionParam(KSSL_HDL session, int sparam, int *iarg, void *parg) {
  static const char func[] = "KuvSSLGetSessionParam";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, sparam=%d (%s)", static_cast<void *>(session), sparam,
                  KuvISSLSessionParamName(sparam));
  int rc = CheckHdl(session);
  if (rc == 0)
    rc = iarg == nullptr ? KSSLERR_FUNC_ARGS : fp_SSLwrap->GetSessionParam(session, sparam, iarg, parg);
  char args[128];
  snprintf(args, sizeof args, "sparam=%d (%.32s), iarg=%d", sparam, KuvISSLSessionParamName(sparam),
           iarg != nullptr ? *iarg : 0);
  TraceSessionCall(session, func, rc, "...", args, true);
  return rc;
}

int KuvSSLGetDefaultCredName(KSSL_ROLE_T role, const char **acred, const char **ocred, const char **fbcred,
                             const char **psedir) {
  static const char func[] = "KuvSSLGetDefaultCredName";
  KuvISSLTrcEntry(func, "role=%d", role);
  // All outputs are cleared first, so a failed call leaves them null.
  for (const char **p : {acred, ocred, fbcred, psedir})
    if (p != nullptr)
      *p = nullptr;
  int rc = 0;
  // Role 0 with all three credential outputs null asks only for the PSE directory. Example: (0,
  // null, null, null, &dir) passes, but (0, &a, …) gets KSSLERR_BAD_ROLE.
  const bool dirOnly = role == 0 && acred == nullptr && ocred == nullptr && fbcred == nullptr;
  if (!Started())
    rc = KSSLERR_INIT_FIRST;
  else if ((role < KSSL_ROLE_CLIENT || role > KSSL_ROLE_ANON_CLIENT) && !dirOnly) {
    KSSL_TRC_ERR("%.64s(role=%d) -- invalid role specified!\n", func, role);
    rc = KSSLERR_BAD_ROLE;
  } else
    rc = fp_SSLwrap->GetDefCredName(role, acred, ocred, fbcred, psedir);
  // The trace reads the outputs after the call, so it shows what the implementation returned.
  const KSSL_TRC_ARG a[] = {Arg("role          ", nullptr, role),
                            Arg("active_cred   ", acred != nullptr ? *acred : nullptr),
                            Arg("orig_cred     ", ocred != nullptr ? *ocred : nullptr),
                            Arg("fallback_cred ", fbcred != nullptr ? *fbcred : nullptr),
                            Arg("sslpse_dir    ", psedir != nullptr ? *psedir : nullptr)};
  const int out = KSSL_ARG_TEXT | KSSL_ARG_OUT;
  KuvPSSLApiTrace(nullptr, func, rc, KSSL_ARGS(KSSL_ARG_SNUM | KSSL_ARG_IN, out, out, out, out), a);
  return rc;
}

// ---- target names -----------------------------------------------------------------------

namespace {

// 0, or the code that refuses setting up a client session in this state.
int CheckClientSetup(KSSL_HDL h) {
  // The state is checked before the role, so a server session that has already started gets
  // KSSLERR_SESSION_ALREADY_STARTED, not KSSLERR_CLIENT_ONLY.
  if (h->state != KSSL_STATE_CREATED && h->state != KSSL_STATE_NO_CRED)
    return KSSLERR_SESSION_ALREADY_STARTED;
  return h->role == KSSL_ROLE_SERVER ? KSSLERR_CLIENT_ONLY : 0;
}

} // namespace

int KuvSSLSetTargetHostname(KSSL_HDL session, const char *hostName) {
  static const char func[] = "KuvSSLSetTargetHostname";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, hostname=\"%.256s\"", static_cast<void *>(session),
                  hostName != nullptr ? hostName : "(null)");
  int rc = CheckHdl(session);
  // strspn skips leading dots, so an empty name or a name made only of dots is refused. Example:
  // "..." has index 3 at '\0' and gives KSSLERR_FUNC_ARGS, while ".a" passes.
  if (rc == 0 && (hostName == nullptr || hostName[strspn(hostName, ".")] == '\0'))
    rc = KSSLERR_FUNC_ARGS;
  if (rc == 0)
    rc = CheckClientSetup(session);
  if (rc == 0) {
    char *copy = nullptr;
    size_t len = 0;
    // The copy is made before the old name is freed, so a failed copy keeps the earlier target
    // name.
    rc = KuvISSLCopyString(func, hostName, nullptr, 0, &copy, &len);
    if (rc == 0) {
      free(session->target_hostname);
      session->target_hostname = copy;
      session->target_hostname_len = static_cast<int32_t>(len);
    }
  }
  TraceSessionCall(session, func, rc, "hostname      ", hostName, true);
  return rc;
}

int KuvSSLTargetMatchParam(KSSL_HDL session, const char *matchParam) {
  static const char func[] = "KuvSSLTargetMatchParam";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, matchparam=\"%.64s\"", static_cast<void *>(session),
                  matchParam != nullptr ? matchParam : "(null)");
  int rc = CheckHdl(session);
  if (rc == 0 && (matchParam == nullptr || matchParam[0] == '\0'))
    rc = KSSLERR_FUNC_ARGS;
  if (rc == 0)
    rc = CheckClientSetup(session);
  if (rc == 0) {
    // "NONE" in any case is the only accepted value; it turns target matching off for this
    // session. Any other text gives KSSLERR_BAD_MATCH_TYPE, and this call offers no way to turn
    // matching back on.
    if (strcasecmp(matchParam, "NONE") == 0)
      session->no_target_match = 1;
    else
      rc = KSSLERR_BAD_MATCH_TYPE;
  }
  TraceSessionCall(session, func, rc, "matchparam    ", matchParam, true);
  return rc;
}

// ---- credentials and bundles ------------------------------------------------------------

namespace {

// After attaching a credential: a session without one gets state 0, a
// failed attach leaves a session without one.
void AfterAttach(KSSL_HDL h, int rc) {
  // Example: attaching to a NO_CRED session moves it to CREATED, while a failed attach on a
  // CREATED session moves it to NO_CRED. Other states are not changed.
  if (rc == 0 && h->state == KSSL_STATE_NO_CRED)
    h->state = KSSL_STATE_CREATED;
  else if (rc != 0 && h->state == KSSL_STATE_CREATED)
    h->state = KSSL_STATE_NO_CRED;
}

// A session counts as being set up only in these two states. Every credential call checks this
// before it changes anything.
bool SettingUp(KSSL_HDL h) { return h->state == KSSL_STATE_CREATED || h->state == KSSL_STATE_NO_CRED; }

bool BundleShape(const KSSL_CRED_BUNDLE *b) { return b != nullptr && reinterpret_cast<uintptr_t>(b) % 8 == 0; }

} // namespace

int KuvSSLCreateCredHdl(const char *credName, KSSL_ROLE_T role, const char *csuites, int csize, int cltime,
                        CRED_HDL *cred) {
  static const char func[] = "KuvSSLCreateCredHdl";
  KuvISSLTrcEntry(func, "cred_name=\"%.256s\", role=%d", credName != nullptr ? credName : "(null)", role);
  if (cred != nullptr)
    *cred = nullptr;
  int rc = 0;
  // csuites, csize and cltime are passed to the implementation without checks here; they appear in
  // the trace as given.
  if (!Started())
    rc = KSSLERR_INIT_FIRST;
  else if (credName == nullptr || credName[0] == '\0' || cred == nullptr)
    rc = KSSLERR_FUNC_ARGS;
  else if (role < KSSL_ROLE_CLIENT || role > KSSL_ROLE_ANON_CLIENT)
    rc = KSSLERR_BAD_ROLE;
  else
    rc = fp_SSLwrap->CreateCredHdl(credName, role, csuites, csize, cltime, cred);
  const KSSL_TRC_ARG a[] = {Arg("cred_name     ", credName), Arg("ciphersuites  ", csuites),
                            Arg("cache_size    ", nullptr, csize), Arg("cache_lifetime", nullptr, cltime),
                            Arg("cred_hdl      ", cred != nullptr ? static_cast<void *>(*cred) : nullptr)};
  const int in = KSSL_ARG_IN;
  KuvPSSLApiTrace(nullptr, func, rc,
                  KSSL_ARGS(KSSL_ARG_TEXT | in, KSSL_ARG_TEXT | in, KSSL_ARG_SNUM | in, KSSL_ARG_SNUM | in,
                            KSSL_ARG_PTR | KSSL_ARG_OUT),
                  a);
  return rc;
}

int KuvSSLReloadCredential(const char *credName, int when, int *count) {
  static const char func[] = "KuvSSLReloadCredential";
  KuvISSLTrcEntry(func, "cred_name=\"%.256s\", when=%d", credName != nullptr ? credName : "(null)", when);
  if (count != nullptr)
    *count = 0;
  int rc = 0;
  // count is required and was zeroed first. The when value must be one of the two reload methods.
  if (!Started())
    rc = KSSLERR_INIT_FIRST;
  else if (credName == nullptr || credName[0] == '\0' || count == nullptr ||
           (when != KSSL_RELOAD_IFCHANGED && when != KSSL_RELOAD_UNCONDITIONAL))
    rc = KSSLERR_FUNC_ARGS;
  else
    rc = fp_SSLwrap->ReloadCred(credName, when, count);
  char args[400];
  snprintf(args, sizeof args, "cred_name=\"%.256s\", when=%.16s, count=%d", credName != nullptr ? credName : "",
           KuvISSLReloadMethod(when), count != nullptr ? *count : 0);
  TraceSessionCall(nullptr, func, rc, "...", args, true);
  return rc;
}

int KuvSSLReloadCredHdl(CRED_HDL cred, int when, const char *csuites, int csize, int cltime,
                        unsigned char *reloaded) {
  static const char func[] = "KuvSSLReloadCredHdl";
  KuvISSLTrcEntry(func, "cred_hdl=%p, when=%d", static_cast<void *>(cred), when);
  if (reloaded != nullptr)
    *reloaded = 0;
  int rc = 0;
  if (!Started())
    rc = KSSLERR_INIT_FIRST;
  else if (!CredHdlShape(cred))
    rc = KSSLERR_BAD_CRED_HDL;
  else if (when != KSSL_RELOAD_IFCHANGED && when != KSSL_RELOAD_UNCONDITIONAL)
    rc = KSSLERR_FUNC_ARGS;
  else {
    // A local flag is passed on, so the implementation always gets a usable pointer even when
    // reloaded is null.
    unsigned char flag = 0;
    rc = fp_SSLwrap->ReloadCredHdl(cred, when, csuites, csize, cltime, &flag);
    if (reloaded != nullptr)
      *reloaded = flag;
  }
  char args[200];
  snprintf(args, sizeof args, "cred_hdl=%p, when=%.16s, reloaded=%d", static_cast<void *>(cred),
           KuvISSLReloadMethod(when), reloaded != nullptr ? *reloaded : 0);
  TraceSessionCall(nullptr, func, rc, "...", args, true);
  return rc;
}

int KuvSSLModifyCacheByCredHdl(CRED_HDL cred, unsigned char flush, int csize, int cltime) {
  static const char func[] = "KuvSSLModifyCacheByCredHdl";
  KuvISSLTrcEntry(func, "cred_hdl=%p, flush=%d, size=%d, lifetime=%d", static_cast<void *>(cred), flush, csize, cltime);
  // Flush, size and lifetime go to the implementation without range checks here.
  int rc = !Started() ? KSSLERR_INIT_FIRST
                      : (!CredHdlShape(cred) ? KSSLERR_BAD_CRED_HDL
                                             : fp_SSLwrap->ModifyCacheByCredHdl(cred, flush, csize, cltime));
  char args[200];
  snprintf(args, sizeof args, "cred_hdl=%p, flush=%d, size=%d, lifetime=%d", static_cast<void *>(cred), flush, csize,
           cltime);
  TraceSessionCall(nullptr, func, rc, "...", args, true);
  return rc;
}

int KuvSSLSetSessionCredential(KSSL_HDL session, const char *credName) {
  static const char func[] = "KuvSSLSetSessionCredential";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, cred_name=\"%.256s\"", static_cast<void *>(session),
                  credName != nullptr ? credName : "(null)");
  int rc = CheckHdl(session);
  if (rc == 0 && (credName == nullptr || credName[0] == '\0'))
    rc = KSSLERR_FUNC_ARGS;
  else if (rc == 0 && !SettingUp(session))
    rc = KSSLERR_SESSION_ALREADY_STARTED;
  else if (rc == 0) {
    // The implementation gets the address of auth_type, so it can change the session's mode as it
    // attaches the named credential.
    rc = fp_SSLwrap->SetSessionCred(session, credName, &session->auth_type);
    AfterAttach(session, rc);
  }
  TraceSessionCall(session, func, rc, "cred_name     ", credName, true);
  return rc;
}

int KuvSSLSetSessionCredHdl(KSSL_HDL session, CRED_HDL cred) {
  static const char func[] = "KuvSSLSetSessionCredHdl";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, cred_hdl=%p", static_cast<void *>(session), static_cast<void *>(cred));
  int rc = CheckHdl(session);
  if (rc == 0 && !CredHdlShape(cred))
    rc = KSSLERR_BAD_CRED_HDL;
  else if (rc == 0 && !SettingUp(session))
    rc = KSSLERR_SESSION_ALREADY_STARTED;
  else if (rc == 0) {
    rc = fp_SSLwrap->SetSessionCredHdl(session, cred);
    AfterAttach(session, rc);
  }
  TraceSessionCall(session, func, rc, "cred_hdl      ", cred, false);
  return rc;
}

// The output is cleared first. Asking before the handshake has moved the session past
// KSSL_STATE_HANDSHAKE gives KSSLERR_SESSION_NOT_STARTED, which depends on how the state values
// are ordered.
int KuvSSLGetSessionCredHdl(KSSL_HDL session, CRED_HDL *cred) {
  static const char func[] = "KuvSSLGetSessionCredHdl";
  KuvISSLTrcEntry(func, "kssl_hdl=%p", static_cast<void *>(session));
  if (cred != nullptr)
    *cred = nullptr;
  int rc = CheckHdl(session);
  if (rc == 0 && cred == nullptr)
    rc = KSSLERR_FUNC_ARGS;
  else if (rc == 0 && session->state <= KSSL_STATE_HANDSHAKE)
    rc = KSSLERR_SESSION_NOT_STARTED;
  else if (rc == 0 && session->cred_hdl == nullptr)
    rc = KSSLERR_CRED_NOT_FOUND;
  else if (rc == 0)
    *cred = session->cred_hdl;
  TraceSessionCall(session, func, rc, "cred_hdl      ", cred != nullptr ? static_cast<void *>(*cred) : nullptr, false);
  return rc;
}

int KuvSSLAddCredHdlToCredBundle(CRED_HDL cred, const char *serverName, KSSL_CRED_BUNDLE **bundle, int *match,
                                 int *lifetime) {
  static const char func[] = "KuvSSLAddCredHdlToCredBundle";
  KuvISSLTrcEntry(func, "cred_hdl=%p, server_name=\"%.256s\"", static_cast<void *>(cred),
                  serverName != nullptr ? serverName : "(null)");
  // The match and lifetime results start at -1 and are copied out even when a check fails, so
  // callers see -1 then.
  int32_t m = -1, l = -1;
  int rc = 0;
  // A null cred is passed on to the bundle call, as is a null *bundle. The shape checks and the
  // server-role check apply only to values that are present.
  if (!Started())
    rc = KSSLERR_INIT_FIRST;
  else if (bundle == nullptr)
    rc = KSSLERR_FUNC_ARGS;
  else if (cred != nullptr && !CredHdlShape(cred))
    rc = KSSLERR_BAD_CRED_HDL;
  else if (*bundle != nullptr && !BundleShape(*bundle))
    rc = KSSLERR_BAD_CRED_BUNDLE;
  else if (cred != nullptr && KuvISSLCheckCredHdl(cred) != 0)
    rc = KSSLERR_BAD_CRED_HDL;
  else if (cred != nullptr && cred->role != KSSL_ROLE_SERVER)
    rc = KSSLERR_SERVER_ONLY;
  else
    rc = KuvISSLAddCredHdlToCredBundle(cred, serverName, bundle, &m, &l);
  if (match != nullptr)
    *match = m;
  if (lifetime != nullptr)
    *lifetime = l;
  const KSSL_TRC_ARG a[] = {Arg("cred_hdl      ", cred), Arg("server_name   ", serverName),
                            Arg("cred_bundle   ", bundle != nullptr ? static_cast<void *>(*bundle) : nullptr),
                            Arg("srvid_match   ", nullptr, m), Arg("cred_lifetime ", nullptr, l)};
  const int in = KSSL_ARG_IN;
  KuvPSSLApiTrace(nullptr, func, rc,
                  KSSL_ARGS(KSSL_ARG_PTR | in, KSSL_ARG_TEXT | in, KSSL_ARG_PTR | in | KSSL_ARG_OUT,
                            KSSL_ARG_SNUM | KSSL_ARG_OUT, KSSL_ARG_SNUM | KSSL_ARG_OUT),
                  a);
  return rc;
}

int KuvSSLReleaseCredBundle(KSSL_CRED_BUNDLE **bundle) {
  static const char func[] = "KuvSSLReleaseCredBundle";
  KuvISSLTrcEntry(func, "cred_bundle=%p", bundle != nullptr ? static_cast<void *>(*bundle) : nullptr);
  // The pointer is kept before the release, so the trace shows the bundle that was passed in.
  const void *shown = bundle != nullptr ? static_cast<void *>(*bundle) : nullptr;
  int rc = 0;
  if (!Started())
    rc = KSSLERR_INIT_FIRST;
  else if (bundle == nullptr)
    rc = KSSLERR_FUNC_ARGS;
  else if (!BundleShape(*bundle))
    rc = KSSLERR_BAD_CRED_BUNDLE;
  else
    KuvISSLReleaseCredBundle(bundle, 1);
  TraceSessionCall(nullptr, func, rc, "cred_bundle   ", shown, false);
  return rc;
}

int KuvSSLSetSessionCredBundle(KSSL_HDL session, KSSL_CRED_BUNDLE *bundle) {
  static const char func[] = "KuvSSLSetSessionCredBundle";
  KuvISSLTrcEntry(func, "kssl_hdl=%p, cred_bundle=%p", static_cast<void *>(session), static_cast<void *>(bundle));
  int rc = CheckHdl(session);
  if (rc == 0 && !BundleShape(bundle))
    rc = KSSLERR_BAD_CRED_BUNDLE;
  else if (rc == 0 && !SettingUp(session))
    rc = KSSLERR_SESSION_ALREADY_STARTED;
  else if (rc == 0 && session->role != KSSL_ROLE_SERVER)
    rc = KSSLERR_SERVER_ONLY;
  else if (rc == 0) {
    // On success the session moves to CREATED and the bundle's default credential is attached
    // through the table; the result of that attach is not checked.
    rc = KuvISSLUseCredBundle(bundle, &session->cred_bundle);
    if (rc == 0) {
      session->state = KSSL_STATE_CREATED;
      fp_SSLwrap->SetSessionCredHdl(session, bundle->default_cred);
    }
    // The server picks the bundle's credential inside the non-blocking
    // handshake; the old blocking mode cannot.
    session->blockmode = KSSL_BLOCKMODE_BY_NB;
  }
  TraceSessionCall(session, func, rc, "cred_bundle   ", bundle, false);
  return rc;
}
