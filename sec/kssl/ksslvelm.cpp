// The SSL adapter over the crypto library: loading and resolving it,
// start-up checks, settings, default credentials, SSL contexts and the
// credential operations, sessions with their handshakes, session parameters
// and the blocking reads and writes, and the memory-I/O record engine of the
// non-blocking reads and writes.
#include "sec/kssl/ksslvelm.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "base/kuvparam/kuvpar0.h"
#include "krn/dl/dlxx.h"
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

namespace {

// The plugin calls are not part of the stand-in's interface header.
typedef int (*GostLoadFn)(const char *file);
typedef int (*GostUnloadFn)(void);

enum Slot {
#define VELM_SLOT(n, s, m) S_##n = s,
  VELM_CALLS(VELM_SLOT)
#undef VELM_SLOT
  S_load_GOST_plugin = 85,
  S_unload_GOST_plugin = 86,
  SLOT_COUNT = 97
};

struct DlCall {
  const char *name;
  int slot;
  int mandatory;
};
const DlCall velmssl_dl_calls[] = {
#define VELM_ROW(n, s, m) {#n, s, m},
    VELM_CALLS(VELM_ROW)
#undef VELM_ROW
        {nullptr, 0, 0}};

void *fp_VelmSSL[SLOT_COUNT];

// The library's function of a name, typed; null when it lacks it.
#define VF(n) reinterpret_cast<decltype(&::n)>(fp_VelmSSL[S_##n])

#if defined(KUV_MACOS)
const char kDefaultLibrary[] = "libkuvcrypto.dyld";
#else
const char kDefaultLibrary[] = "libkuvcrypto.so";
#endif
const char kSrvDefaultCs[] = "HIGH:PFS:MEDIUM:+e3DES";
const char kCliDefaultCs[] = "HIGH:MEDIUM:+e3DES";
const char kEmergencyCs[] = "HIGH";
constexpr size_t kVelmordirMax = 240;
constexpr size_t kEnvValueMax = 512;
constexpr unsigned long kFileNotFound1 = 0x1021, kFileNotFound2 = 0x4501;

// Per role: the default PSE, its name as given, the PSE in use and its display name.
struct RoleDefaults {
  std::string def_pse, orig_pse, pse_in_use, pse_in_useU, fallbackU;
  bool def_known = false;
  unsigned char pse_missing = 0;
};
RoleDefaults srv, cli, anon;

std::string def_library_name;
std::string kssl_VELMORDIR;
std::string kssl_pse_dir;
std::string def_srv_cs, def_cli_cs;
bool has_def_srv_cs = false, has_def_cli_cs = false;
const KUVCR_VERSION *version_record = nullptr;
int dll_twice_hdl = -1;
bool trace_registered = false;
int trace_registrations = 0;
std::string gost_file;
bool gost_loaded = false;
const char *def_anon_mempse = nullptr;
unsigned char no_default_cred = 0;
unsigned char sni_from_profile = 0, sni_from_env = 0, sni_from_api = 0;

char kuvssl_envvar_csU[575];
char kuvssl_envvar_clcsU[575];
char kuvssl_envvar_csnienU[575];
char kuvssl_envvar_csniblU[1087];

RoleDefaults *velmssl_Defaults(KSSL_ROLE_T role) {
  switch (role) {
  case KSSL_ROLE_SERVER: return &srv;
  case KSSL_ROLE_CLIENT: return &cli;
  case KSSL_ROLE_ANON_CLIENT: return &anon;
  default: return nullptr;
  }
}

CRED_HDL *velmssl_DefaultHdl(KSSL_ROLE_T role) {
  switch (role) {
  case KSSL_ROLE_SERVER: return &server_cred_hdl;
  case KSSL_ROLE_CLIENT: return &client_cred_hdl;
  case KSSL_ROLE_ANON_CLIENT: return &anon_cred_hdl;
  default: return nullptr;
  }
}

unsigned long velmssl_LastError() { return VF(th_last_error) != nullptr ? VF(th_last_error)() : 0; }
void velmssl_ClearErrors() {
  if (VF(aux_free_error) != nullptr)
    VF(aux_free_error)();
}

// A failing library call: the error report, which also clears the stack.
void velmssl_TraceLibError(const char *func, const char *call) { velmssl_ErrTrace(func, call, nullptr, nullptr, 0); }

// A line of the crypto library's own trace, in its trace stream.
void velmssl_UmqLine(int entryLevel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void velmssl_UmqLine(int entryLevel, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  EntLev = entryLevel;
  DpTrcVar(umq_tf != nullptr ? umq_tf : kssltf, fmt, ap);
  EntLev = 2;
  DpUnlock();
  va_end(ap);
}

} // namespace

int UlmacryptLib_Trace_Callback(int level, const char *component, const char *detail, const char *text) {
  if (component == nullptr)
    component = "??";
  if (detail == nullptr)
    detail = "??";
  if (text == nullptr)
    text = "";
  if ((level == 1 || level == 2) && ct_level >= level)
    velmssl_UmqLine(level, "UMQ[%s]: %s\n", component, text);
  else if (level >= 3 && level <= 5 && ct_level >= 3)
    velmssl_UmqLine(3, "UMQ[%s]: %s [%s]\n", component, text, detail);
  return level;
}

int UlmacryptLib_GetTraceLevel_Callback(void) { return ct_level >= 1 && ct_level <= 5 ? ct_level : 0; }

namespace {

// ---- loading -----------------------------------------------------------------------------

void velmssl_ClearTable() { memset(fp_VelmSSL, 0, sizeof fp_VelmSSL); }

int velmssl_LoadLibrary(const kuvssl_init_params *params) {
  static const char func[] = "velmssl_LoadLibrary";
  if (DlLoadLib(reinterpret_cast<const KUV_UC *>(def_library_name.c_str()), &velmssl_hdl) != 0) {
    velmssl_hdl = -1;
    KSSL_TRC_ERR("%.64s(): Unable to load \"%.256s\"\n", func, def_library_name.c_str());
    return KSSLERR_LIB_NOT_FOUND;
  }
  if (params != nullptr && (params->opt_flags & KSSL_DBGPARM_DLLOAD_TWICE)) {
    int rc = DlLoadLib(reinterpret_cast<const KUV_UC *>(def_library_name.c_str()), &dll_twice_hdl);
    KuvISSLTrc(1, "  Warning: KSSL_DBGPARM_DLLOAD_TWICE requested, DLL loaded twice (%d)\n", rc);
  }
  for (const DlCall *c = velmssl_dl_calls; c->name != nullptr; c++) {
    void *fn = nullptr;
    if (DlLoadFunc(velmssl_hdl, reinterpret_cast<const KUV_UC *>(c->name), nullptr, &fn) == 0) {
      fp_VelmSSL[c->slot] = fn;
    } else if (c->mandatory) {
      KSSL_TRC_ERR("Missing function \"%.128s\"\n", c->name);
      KSSL_TRC_ERR("%.64s(): Unable to load \"%.256s\"\n", func, def_library_name.c_str());
      if (dll_twice_hdl != -1)
        DlUnloadLib(&dll_twice_hdl);
      DlUnloadLib(&velmssl_hdl);
      velmssl_hdl = -1;
      velmssl_initialized = 0;
      velmssl_ClearTable();
      return KSSLERR_INCOMPATIBLE_LIB;
    }
  }
  return 0;
}

void velmssl_RegisterTrace(kuvcr_level_cb levelCb) {
  if (VF(Kuvcryptolib_RegisterTraceCallback) == nullptr)
    return;
  VF(Kuvcryptolib_RegisterTraceCallback)(levelCb, UlmacryptLib_Trace_Callback);
  trace_registered = true;
  trace_registrations++;
}

// ---- start-up check ----------------------------------------------------------------------

void velmssl_TraceUser() {
  char name[64] = "";
  struct passwd pw, *res = nullptr;
  char buf[4096];
  int err = getpwuid_r(getuid(), &pw, buf, sizeof buf, &res);
  if (err == 0 && res != nullptr)
    snprintf(name, sizeof name, "%.63s", res->pw_name);
  else
    snprintf(name, sizeof name, "<errno=%d>", err != 0 ? err : ENOENT);
  const char *user = getenv("USER");
  char userText[64];
  if (user != nullptr)
    snprintf(userText, sizeof userText, "\"%.61s\"", user);
  else
    snprintf(userText, sizeof userText, "<not set>");
  KuvISSLTrc(1, "=   current UserID: \"%s\",  env-var USER=%s\n", name, userText);
}

void velmssl_SetVelmordir(const char *dir) {
  if (VF(kuvcr_set_velmordir) != nullptr && VF(kuvcr_set_velmordir)(dir) == KUVCR_DIR_FAILED)
    KSSL_TRC_ERR("kuvcr_set_velmordir(\"%.250s\") failed !!\n", dir);
}

void velmssl_LoadGost(unsigned char readProfile, const kuvssl_init_params *params) {
  const char *name = nullptr;
  if (params != nullptr && (params->opt_flags & KSSL_OPT_GOST_PLUGIN) && params->size > 88)
    name = params->gost_plugin;
  if (name == nullptr && readProfile)
    name = reinterpret_cast<const char *>(kuvgparam(reinterpret_cast<const KUV_UC *>("ssl/GOST_plugin_filename")));
  if (name == nullptr || name[0] == '\0')
    return;
  gost_file = name;
  if (kssl_DIR_LIBRARY != nullptr && strchr(name, '/') == nullptr) {
    char path[KSSL_PATH_MAX];
    int rc = KuvISSLComposeDsSpec(kssl_DIR_LIBRARY, name, path, sizeof path);
    if (rc != 0) {
      KuvISSLTrc(1, "%.32s(): KuvISSLComposeDsSpec() failed with rc=%d\n", "velmssl_startup_check", rc);
      gost_file.clear();
      return;
    }
    gost_file = path;
  }
  void *load = nullptr, *unload = nullptr;
  DlLoadFunc(velmssl_hdl, reinterpret_cast<const KUV_UC *>("load_GOST_plugin"), nullptr, &load);
  DlLoadFunc(velmssl_hdl, reinterpret_cast<const KUV_UC *>("unload_GOST_plugin"), nullptr, &unload);
  fp_VelmSSL[S_load_GOST_plugin] = load;
  fp_VelmSSL[S_unload_GOST_plugin] = unload;
  if (load == nullptr) {
    KuvISSLTrc(1, "%.32s...NO GOST plugin support in this security toolkit!\n", "= ");
    return;
  }
  gost_loaded = unload != nullptr && reinterpret_cast<GostLoadFn>(load)(gost_file.c_str()) == 0;
  KuvISSLTrc(1, "%.32s%.64s GOST plugin \"%.256s\".\n", "= ", gost_loaded ? "...successfully loaded" : "ERROR trying to load",
             gost_file.c_str());
}

int velmssl_startup_check(unsigned char readProfile, const kuvssl_init_params *params, const char *configDir) {
  std::string envDir;
  const char *env = getenv("VELMORDIR");
  if (env != nullptr && env[0] != '\0') {
    envDir = env;
    if (envDir.size() > kVelmordirMax) {
      KSSL_TRC_ERR("*** ERROR: length of VELMORDIR (%lu) exteeds %lu chars, truncating it!\n",
                   static_cast<unsigned long>(envDir.size()), static_cast<unsigned long>(kVelmordirMax));
      envDir.resize(kVelmordirMax);
    }
  }
  if (VF(kuvcr_get_version) == nullptr) {
    KuvISSLTrc(1, "=   found *plain* VELMOR library\n");
    if (envDir.empty())
      return 0;
    kssl_VELMORDIR = envDir;
  } else {
    const KUVCR_VERSION *v = version_record;
    char text[512];
    if (v != nullptr && v->length >= 57 && v->version != nullptr) {
      snprintf(text, sizeof text, "%.255s", v->version);
    } else if (v != nullptr) {
      snprintf(text, sizeof text, "*OLD* KUVCRYPTOLIB  %d.%d.%d%.32s pl%d  (%.64s) %.64s", v->major, v->minor,
               v->patch, v->suffix != nullptr ? v->suffix : "", v->patch_level, v->build != nullptr ? v->build : "",
               v->length >= 45 ? (v->multithreaded ? "MT-safe" : "NOT MT-safe") : "");
    } else {
      text[0] = '\0';
    }
    KuvISSLTrc(1, "=   found %.256s\n", text);
    non_blocking_avail = v != nullptr && v->length > 80 && v->nonblocking ? 1 : 0;
    if (v == nullptr || v->length < 45 || !v->multithreaded) {
      const std::string bangs(53, '!');
      KuvISSLTrc(1, "%s\n", bangs.c_str());
      KSSL_TRC_ERR("MULTI-THREADED KUVCRYPTOLIB REQUIRED\n");
      KuvISSLTrc(1, "%s\n", bangs.c_str());
      return KSSLERR_INCOMPATIBLE_LIB;
    }
    velmssl_TraceUser();
    bool noCase = false;
    if (configDir != nullptr && strlen(configDir) < 1022) {
      KuvISSLTrc(1, "=   VELMORDIR location supplied via kuvssl_init_params\n");
      velmssl_SetVelmordir(configDir);
    } else if (!envDir.empty()) {
      KuvISSLTrc(1, "=   found VELMORDIR environment variable\n");
      const char *src = nullptr, *dir = nullptr;
      if (VF(kuvcr_get_velmordir) != nullptr)
        VF(kuvcr_get_velmordir)(&src, &dir);
      if (dir == nullptr || envDir != dir)
        velmssl_SetVelmordir(envDir.c_str());
    } else if (readProfile && kssl_DIR_INSTANCE != nullptr) {
      char path[1024];
      int rc = KuvISSLComposeDsSpec(kssl_DIR_INSTANCE, "sec", path, sizeof path);
      if (rc != 0) {
        KSSL_TRC_ERR("KuvISSLComposeDsSpec(%.250s) failed with %d !??\n", kssl_DIR_INSTANCE, rc);
        noCase = true;
      } else {
        velmssl_SetVelmordir(path);
      }
    } else {
      if (readProfile)
        KuvISSLTrc(1, "= Huh?  $(DIR_INSTANCE) not defined -- cannot set VELMORDIR !?\n");
      noCase = true;
    }
    const char *src = nullptr, *dir = nullptr;
    if (VF(kuvcr_get_velmordir) != nullptr)
      VF(kuvcr_get_velmordir)(&src, &dir);
    if (dir == nullptr) {
      KSSL_TRC_ERR("Panic?  KUVCRYPTOLIB does not know VELMORDIR ?\n");
      return 0;
    }
    kssl_VELMORDIR = dir;
    if (kssl_DIR_INSTANCE == nullptr && configDir == nullptr && envDir.empty()) {
      KuvISSLTrc(1, "*************************\n");
      KuvISSLTrc(1, "*** No $(DIR_INSTANCE), maybe you should define env-var VELMORDIR ?\n");
      KuvISSLTrc(1, "*************************\n");
    }
    if (noCase)
      KuvISSLTrc(1, "=   VELMORDIR location determined through \"%.256s\" --\n", src != nullptr ? src : "<unknown>");
  }
  KuvISSLTrc(1, "=   using VELMORDIR=%.250s\n", kssl_VELMORDIR.c_str());
  velmssl_LoadGost(readProfile, params);
  return 0;
}

// ---- settings ----------------------------------------------------------------------------

void velmssl_CreateEnvVar(char *buf, size_t size, const char *name, const char *value, size_t valueMax) {
  snprintf(buf, size, "%.32s=%.*s", name, static_cast<int>(valueMax), value);
  KuvISSLTrc(1, "=   %screating Envvar %.*s\n", kssl_no_putenv ? "NOT " : "", static_cast<int>(size), buf);
  if (!kssl_no_putenv)
    putenv(buf);
}

int velmssl_DefaultPseName(KSSL_ROLE_T role, const kuvssl_init_params *params) {
  RoleDefaults *d = velmssl_Defaults(role);
  if (d->def_known)
    return 0;
  const char *given = nullptr, *param = nullptr, *def = nullptr;
  switch (role) {
  case KSSL_ROLE_SERVER:
    given = params != nullptr ? params->server_pse : nullptr;
    param = "server_pse";
    def = "KUVSSLS.pse";
    break;
  case KSSL_ROLE_CLIENT:
    given = params != nullptr ? params->client_pse : nullptr;
    param = "client_pse";
    def = "KUVSSLC.pse";
    break;
  default:
    given = params != nullptr ? params->anon_pse : nullptr;
    param = "anon_pse";
    def = "KUVSSLA.pse";
    if ((given == nullptr || given[0] == '\0') && params != nullptr && params->anon_mempse != nullptr &&
        params->anon_mempse_len != 0) {
      if (VF(kuv_create_memory_PSE) == nullptr || VF(kuv_delete_memory_PSE) == nullptr ||
          VF(kuv_load_memory_PSE) == nullptr)
        return KSSLERR_INCOMPATIBLE_LIB;
      const char *name = nullptr;
      if (VF(kuv_create_memory_PSE)(&name) != 0 || name == nullptr)
        return KSSLERR_OUT_OF_MEMORY;
      def_anon_mempse = name;
      if (VF(kuv_load_memory_PSE)(name, params->anon_mempse, params->anon_mempse_len) != 0 || strlen(name) >= 127)
        return KSSLERR_OUT_OF_MEMORY;
      d->def_pse = d->orig_pse = name;
      d->def_known = true;
      return 0;
    }
    break;
  }
  char *composed = nullptr;
  int rc = KuvISSLComposeFilename(given, param, def, kssl_pse_dir.empty() ? nullptr : kssl_pse_dir.c_str(), &composed,
                                  nullptr);
  if (rc != 0)
    return rc;
  d->def_pse = composed != nullptr ? composed : "";
  free(composed);
  d->orig_pse = (given != nullptr && given[0] != '\0') ? given : def;
  if (d->orig_pse.size() > 255)
    d->orig_pse.resize(255);
  d->def_known = true;
  return 0;
}

int velmssl_ReadSni() {
  const char *envOn = getenv("KUVSSL_CLIENT_SNI_ENABLED");
  const char *envList = getenv("KUVSSL_CLIENT_SNI_BLACKLIST");
  std::string listText;
  if (kssl_use_profile) {
    int32_t n = 0;
    const char *raw = nullptr;
    if (KuvISSL_KuvGParam("ssl", "new_blockmode", 0, 1, &raw, nullptr, nullptr, &n, nullptr, nullptr) == 0 &&
        raw != nullptr && (n == 1 || n == 2))
      kssl_default_blockmode = static_cast<unsigned char>(n);
    unsigned char flag = 0, changed = 0;
    raw = nullptr;
    if (KuvISSL_KuvGParam("ssl", "client_sni_enabled", 0, 1, &raw, nullptr, nullptr, nullptr, &flag, &changed) == 0 &&
        changed) {
      kssl_client_sni_enabled = flag;
      sni_from_profile = 1;
    }
    raw = nullptr;
    if (KuvISSL_KuvGParam("ssl", "client_sni_blacklist", 0, 1, &raw, nullptr, nullptr, nullptr, nullptr, nullptr) ==
            0 &&
        raw != nullptr && raw[0] != '\0')
      listText = raw;
    if (sni_from_profile && envOn == nullptr) {
      velmssl_CreateEnvVar(kuvssl_envvar_csnienU, sizeof kuvssl_envvar_csnienU, "KUVSSL_CLIENT_SNI_ENABLED", "1", 1);
      if (envList == nullptr && !listText.empty()) {
        std::string packed;
        for (char c : listText)
          if (c != ' ' && c != '\t')
            packed += c;
        velmssl_CreateEnvVar(kuvssl_envvar_csniblU, sizeof kuvssl_envvar_csniblU, "KUVSSL_CLIENT_SNI_BLACKLIST",
                             packed.c_str(), 1024);
      }
    }
  }
  if (!sni_from_profile && envOn != nullptr) {
    kssl_client_sni_enabled = strchr("TtYy1X", envOn[0]) != nullptr && envOn[0] != '\0';
    sni_from_env = 1;
    KuvISSLTrc(1, "=   Envvar %.64s=%.16s\n", "KUVSSL_CLIENT_SNI_ENABLED", kssl_client_sni_enabled ? "TRUE" : "FALSE");
    if (envList != nullptr) {
      KuvISSLTrc(1, "=   Envvar %.64s=%.1024s\n", "KUVSSL_CLIENT_SNI_BLACKLIST", envList);
      listText.assign(envList, strnlen(envList, 1024));
    }
  }
  if (!listText.empty()) {
    int rc = KuvISSLHostListAddEntries(listText.c_str(), 1, &kssl_csni_host_blacklist);
    if (rc != 0)
      return rc;
  }
  return 0;
}

int velmssl_determine_pvflags_and_cs(const char *given, const char *envName, const char *param, const char *builtin,
                                     char *buf, size_t bufSize, std::string *cs, bool *hasCs, unsigned long *pvflags) {
  std::string value;
  bool have = false;
  if (given != nullptr) {
    value = given;
    have = true;
  } else if (kssl_use_profile) {
    const char *raw = nullptr;
    unsigned char changed = 0;
    int rc = KuvISSL_KuvGParam("ssl", param, 0, 1, &raw, nullptr, nullptr, nullptr, nullptr, &changed);
    if (rc != 0)
      return rc;
    std::string profileValue = raw != nullptr ? raw : "";
    const char *env = getenv(envName);
    if (!changed && env != nullptr && env[0] != '\0' && strlen(env) < kEnvValueMax) {
      if (raw != nullptr)
        KuvISSLTrc(1, "=   Envvar %.32s overrides default profile parameter value %.16s/%.32s\n", envName, "ssl",
                   param);
      KuvISSLTrc(1, "=   Envvar %.32s=%.*s\n", envName, static_cast<int>(kEnvValueMax), env);
      value = env;
      have = true;
    } else if (raw != nullptr) {
      value = profileValue;
      have = true;
      if (changed && profileValue.size() < kEnvValueMax && env == nullptr)
        velmssl_CreateEnvVar(buf, bufSize, envName, profileValue.c_str(), 256);
    }
  }
  if (!have)
    value = builtin;
  unsigned long flags = 0;
  const char *rest = nullptr;
  velmssl_parse_pvflags_from_cs(value.c_str(), &flags, &rest);
  if (flags != 0)
    *pvflags = flags;
  *hasCs = rest != nullptr;
  if (*hasCs)
    *cs = value;
  else
    cs->clear();
  return 0;
}

int velmssl_ReadKuvProfile(const kuvssl_init_params *params) {
  if (kssl_DIR_INSTANCE != nullptr && kssl_DIR_INSTANCE[0] == '/') {
    KuvISSLTrc(2, "=   DIR_INSTANCE=\"%.256s\"\n", kssl_DIR_INSTANCE);
    char path[KSSL_PATH_MAX + 1];
    if (KuvISSLComposeDsSpec(kssl_DIR_INSTANCE, "sec", path, sizeof path) != 0) {
      KSSL_TRC_ERR("KuvISSLComposeDsSpec() failed: len(dir)=%lu, len(subdir)=%lu, max=%lu\n",
                   static_cast<unsigned long>(strlen(kssl_DIR_INSTANCE)), 3ul,
                   static_cast<unsigned long>(KSSL_PATH_MAX));
      return KSSLERR_FILENAME_TRUNCATED;
    }
    kssl_pse_dir = path;
  } else if (!kssl_VELMORDIR.empty() && kssl_VELMORDIR[0] == '/') {
    kssl_pse_dir = kssl_VELMORDIR.substr(0, KSSL_PATH_MAX);
  }
  if (!kssl_pse_dir.empty())
    KuvISSLTrc(2, "=   using kssl_pse_dir=\"%.256s\"\n", kssl_pse_dir.c_str());
  if (params != nullptr) {
    if (params->opt_flags & KSSL_OPT_SRV_PV_FLAGS)
      def_srv_pv_flags = static_cast<unsigned long>(params->server_pv_flags);
    def_cli_pv_flags =
        (params->opt_flags & KSSL_OPT_CLI_PV_FLAGS) ? static_cast<unsigned long>(params->client_pv_flags) : def_srv_pv_flags;
  }
  for (KSSL_ROLE_T role : {KSSL_ROLE_SERVER, KSSL_ROLE_CLIENT, KSSL_ROLE_ANON_CLIENT}) {
    int rc = velmssl_DefaultPseName(role, params);
    if (rc != 0)
      return rc;
  }
  int rc = velmssl_ReadSni();
  if (rc != 0)
    return rc;
  if (params != nullptr && (params->opt_flags & KSSL_PARAM_NO_AUTOMAGIC_SNI)) {
    if (kssl_client_sni_enabled)
      KuvISSLTrc(1, "=   Caller requested KSSL_PARAM_NO_AUTOMAGIC_SNI\n");
    kssl_client_sni_enabled = 0;
    sni_from_api = 1;
  }
  const char *srvGiven = params != nullptr ? params->server_ciphersuites : nullptr;
  rc = velmssl_determine_pvflags_and_cs(srvGiven, "KUVSSL_CIPHERSUITES", "ciphersuites", kSrvDefaultCs,
                                        kuvssl_envvar_csU, sizeof kuvssl_envvar_csU, &def_srv_cs, &has_def_srv_cs,
                                        &def_srv_pv_flags);
  if (rc != 0)
    return rc;
  const char *cliGiven = params != nullptr ? (params->client_ciphersuites != nullptr ? params->client_ciphersuites
                                                                                      : params->server_ciphersuites)
                                           : nullptr;
  return velmssl_determine_pvflags_and_cs(cliGiven, "KUVSSL_CLIENT_CIPHERSUITES", "client_ciphersuites", kCliDefaultCs,
                                          kuvssl_envvar_clcsU, sizeof kuvssl_envvar_clcsU, &def_cli_cs, &has_def_cli_cs,
                                          &def_cli_pv_flags);
}

// ---- default credentials -----------------------------------------------------------------

// The fallback of a role's default credential: the server PSE in use for the
// client, the client's (else the server's) for the anonymous client.
const RoleDefaults *velmssl_FallbackOf(KSSL_ROLE_T role) {
  if (role == KSSL_ROLE_CLIENT)
    return server_cred_hdl != nullptr ? &srv : nullptr;
  if (role == KSSL_ROLE_ANON_CLIENT)
    return client_cred_hdl != nullptr ? &cli : (server_cred_hdl != nullptr ? &srv : nullptr);
  return nullptr;
}

void velmssl_NoteInUse(KSSL_ROLE_T role, bool fallbackUsed) {
  RoleDefaults *d = velmssl_Defaults(role);
  const RoleDefaults *fb = velmssl_FallbackOf(role);
  d->pse_missing = fallbackUsed ? 1 : 0;
  if (fallbackUsed && fb != nullptr) {
    d->pse_in_use = fb->pse_in_use;
    d->pse_in_useU = fb->pse_in_useU;
  } else {
    d->pse_in_use = d->def_pse;
    d->pse_in_useU = d->orig_pse;
  }
}

int velmssl_CreateDefaultCred(KSSL_ROLE_T role) {
  RoleDefaults *d = velmssl_Defaults(role);
  const RoleDefaults *fb = velmssl_FallbackOf(role);
  if (fb != nullptr)
    d->fallbackU = fb->pse_in_useU;
  unsigned char missing = 0;
  int rc = KuvISSLAddCredential(&VelmSSL_CTXfuncs, d->def_pse.c_str(), fb != nullptr ? fb->pse_in_use.c_str() : nullptr,
                                role, nullptr, -1, -1, &missing, velmssl_DefaultHdl(role));
  if (rc != 0)
    return rc;
  velmssl_NoteInUse(role, missing != 0);
  return 0;
}

int velmssl_CreateDefaultCreds(int flags) {
  static const struct {
    int flag;
    KSSL_ROLE_T role;
  } order[] = {{KSSL_UF_SERVER_CRED, KSSL_ROLE_SERVER},
               {KSSL_UF_CLIENT_CRED, KSSL_ROLE_CLIENT},
               {KSSL_UF_ANON_CRED, KSSL_ROLE_ANON_CLIENT}};
  for (const auto &o : order) {
    if (!(flags & o.flag))
      continue;
    int rc = velmssl_CreateDefaultCred(o.role);
    if (rc != 0)
      return rc;
  }
  return 0;
}

KSSL_CTX *velmssl_ContextOf(CRED_HDL cred) { return cred != nullptr ? cred->ctx : nullptr; }

// ---- contexts ----------------------------------------------------------------------------

int velmssl_push_alpn_list(void *sslCtx, void *ssl, const KSSL_ALPN_LIST *alpn) {
  if (alpn == nullptr || alpn->alpn_count <= 0 || alpn->alpn_buf == nullptr)
    return 0;
  const char **names = static_cast<const char **>(calloc(static_cast<size_t>(alpn->alpn_count), sizeof(char *)));
  if (names == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  int n = 0;
  for (int32_t at = 0; at < alpn->alpn_len && n < alpn->alpn_count; n++) {
    names[n] = reinterpret_cast<const char *>(alpn->alpn_buf) + at;
    at += static_cast<int32_t>(strlen(names[n])) + 1;
  }
  int rc = 0;
  if (sslCtx != nullptr) {
    if (VF(SSL_CTX_set_alpn_protocols) == nullptr)
      rc = KSSLERR_NOT_SUPPORTED_BY_LIB;
    else if (VF(SSL_CTX_set_alpn_protocols)(static_cast<KUVCR_CTX *>(sslCtx), names, n) != 1) {
      velmssl_TraceLibError("velmssl_push_alpn_list", "SSL_CTX_set_alpn_protocols()");
      rc = KSSLERR_SET_ALPN_PROTOCOLS;
    }
  } else if (ssl != nullptr) {
    if (VF(SSL_set_alpn_protocols) == nullptr)
      rc = KSSLERR_NOT_SUPPORTED_BY_LIB;
    else if (VF(SSL_set_alpn_protocols)(static_cast<KUVCR_SSL *>(ssl), names, n) != 1) {
      velmssl_TraceLibError("velmssl_push_alpn_list", "SSL_set_alpn_protocols()");
      rc = KSSLERR_SET_ALPN_PROTOCOLS;
    }
  }
  free(names);
  return rc;
}

void velmssl_TracePvFlags(KUVCR_CTX *c) {
  unsigned long flags = 0;
  if (ct_level >= 2 && VF(SSL_CTX_get_protocol_version_flags) != nullptr &&
      VF(SSL_CTX_get_protocol_version_flags)(c, &flags) == 1)
    KuvISSLTrc(2, "= protocol version flags 0x%04lx\n", flags);
}

int velmssl_Create_SSL_CTX(KSSL_ROLE_T role, const char *pse, const char *fallback, const char *csuites,
                           const KSSL_ALPN_LIST *alpn, unsigned char *fallbackUsed, KUVCR_CTX **out,
                           const char **csInUse) {
  static const char func[] = "velmssl_Create_SSL_CTX";
  const bool server = role == KSSL_ROLE_SERVER;
  KUVCR_CTX *c = nullptr;
  if (VF(SSL_CTX_new)(&c, server ? KUVCR_VERSION_SERVER : KUVCR_VERSION_CLIENT,
                      server ? KUVCR_TYPE_SERVER : KUVCR_TYPE_CLIENT) != 1 ||
      c == nullptr) {
    velmssl_TraceLibError(func, "SSL_CTX_new");
    return KSSLERR_SSLCTX_NEW;
  }
  VF(SSL_CTX_set_options)(c, server ? 10 : 5145);
  if (pse != nullptr && pse[0] != '\0') {
    bool ok = VF(SSL_CTX_set_default_pse_by_name)(c, pse, nullptr, 0, nullptr) == 1;
    if (!ok) {
      unsigned long err = velmssl_LastError();
      if ((err == kFileNotFound1 || err == kFileNotFound2) && fallback != nullptr && fallback[0] != '\0') {
        velmssl_ClearErrors();
        if (VF(SSL_CTX_set_default_pse_by_name)(c, fallback, nullptr, 0, nullptr) == 1) {
          KuvISSLTrc(1, "=  %.64s():  PSE \"%.256s\" not found,\n", func, pse);
          KuvISSLTrc(1, "=      using PSE \"%.256s\" as fallback\n", fallback);
          if (fallbackUsed != nullptr)
            *fallbackUsed = 1;
          ok = true;
        } else {
          velmssl_ClearErrors();
          ok = VF(SSL_CTX_set_default_pse_by_name)(c, pse, nullptr, 0, nullptr) == 1;
        }
      }
      if (!ok) {
        err = velmssl_LastError();
        KSSL_TRC_ERR("  %.64s():  PSE \"%.256s\": %.64s!\n", func, pse,
                     err == kFileNotFound1 || err == kFileNotFound2 ? "File not found" : "unable to use");
        velmssl_TraceLibError(func, "SSL_CTX_set_default_pse_by_name");
        VF(SSL_CTX_free)(c);
        return KSSLERR_PSE_ERROR;
      }
    }
  }
  const std::string &roleDefault = server ? def_srv_cs : def_cli_cs;
  const bool roleHasDefault = server ? has_def_srv_cs : has_def_cli_cs;
  *csInUse = roleHasDefault ? roleDefault.c_str() : nullptr;
  const char *text = csuites != nullptr && csuites[0] != '\0' ? csuites : (roleHasDefault ? roleDefault.c_str() : nullptr);
  unsigned long flags = 0;
  const char *list = nullptr;
  if (text != nullptr) {
    velmssl_parse_pvflags_from_cs(text, &flags, &list);
    if (flags != 0 && VF(SSL_CTX_set_protocol_version_flags) == nullptr)
      KuvISSLTrc(1, "No support for SSL protocol version parameter in your KUVCRYPTOLIB!\n");
    // A creator's text of only a prefix takes the role's default suites.
    if (list == nullptr && text == csuites && roleHasDefault) {
      unsigned long ignored = 0;
      velmssl_parse_pvflags_from_cs(roleDefault.c_str(), &ignored, &list);
    }
  }
  if (flags == 0)
    flags = server ? (def_srv_pv_flags & ~16ul) : def_cli_pv_flags;
  if (flags != 0) {
    // Flags that cannot be set end the creation: a context on other
    // protocol versions than the ones asked for is never made.
    if (VF(SSL_CTX_set_protocol_version_flags) == nullptr) {
      KSSL_TRC_ERR("%.64s(): SSL_CTX_set_protocol_version_flags(%lu) not available!\n", func, flags);
      VF(SSL_CTX_free)(c);
      return KSSLERR_NOT_SUPPORTED_BY_LIB;
    }
    if (VF(SSL_CTX_set_protocol_version_flags)(c, flags) != 1) {
      KSSL_TRC_ERR("SSL_CTX_set_protocol_version_flags(%lu) failed!\n", flags);
      velmssl_TraceLibError(func, "SSL_CTX_set_protocol_version_flags");
      VF(SSL_CTX_free)(c);
      return KSSLERR_SSLCTX_NEW;
    }
  }
  bool setOk = false;
  if (list != nullptr && list[0] != '\0') {
    setOk = VF(SSL_CTX_set_default_cipher_suites)(c, list) == 1;
    if (!setOk) {
      KSSL_TRC_ERR("cannot set ciphersuites \"%.500s\"\n  for PSE \"%.256s\"\n", list, pse != nullptr ? pse : "");
      velmssl_TraceLibError(func, "SSL_CTX_set_default_cipher_suites");
    }
  }
  if (!setOk) {
    *csInUse = kEmergencyCs;
    KuvISSLTrc(1, "Warning: Emergency ciphersuites=\"%s\"\n", kEmergencyCs);
    if (VF(SSL_CTX_set_default_cipher_suites)(c, kEmergencyCs) != 1) {
      KSSL_TRC_ERR("Setting emergency ciphersuites \"%.256s\" FAILED!\n  for PSE \"%.256s\"\n", kEmergencyCs,
                   pse != nullptr ? pse : "");
      VF(SSL_CTX_free)(c);
      return KSSLERR_SSLCTX_NEW;
    }
  }
  int rc = velmssl_push_alpn_list(c, nullptr, alpn);
  if (rc != 0) {
    VF(SSL_CTX_free)(c);
    return rc;
  }
  velmssl_TracePvFlags(c);
  *out = c;
  return 0;
}

int velmssl_Create_xSSL_CTX(KSSL_ROLE_T role, const char *pse, const char *fallback, const char *csuites,
                            int32_t cacheSize, int32_t cacheLifetime, const KSSL_ALPN_LIST *alpn,
                            unsigned char *fallbackUsed, void **sslCtx, const char **csInUse) {
  static const char func[] = "velmssl_CreateSSL_CTX";
  if (fallbackUsed != nullptr)
    *fallbackUsed = 0;
  *sslCtx = nullptr;
  if (cacheSize == 0 || cacheLifetime == 0)
    cacheSize = 0;
  if (role != KSSL_ROLE_CLIENT && role != KSSL_ROLE_SERVER && role != KSSL_ROLE_ANON_CLIENT)
    return KSSLERR_BAD_ROLE;
  KUVCR_CTX *c = nullptr;
  const char *inUse = nullptr;
  int rc = velmssl_Create_SSL_CTX(role, pse, fallback, csuites, alpn, fallbackUsed, &c, &inUse);
  if (rc != 0)
    return rc;
  if (role != KSSL_ROLE_SERVER) {
    VF(SSL_CTX_set_session_cache_mode)(c, 0);
  } else {
    int mode = 130;
    int size = cacheSize;
    if (size == 0) {
      mode = 0;
    } else if (size < 0) {
      size = kssl_server_cache_size;
      mode = size > 0 ? 130 : 0;
    } else if (size > KSSL_SERVER_CACHE_SIZE_MAX) {
      size = KSSL_SERVER_CACHE_SIZE_MAX;
    }
    if (size < 0)
      size = 0;
    if (VF(SSL_CTX_set_session_cache_mode)(c, mode) != 1)
      velmssl_TraceLibError(func, "SSL_CTX_set_session_cache_mode");
    if (VF(SSL_CTX_set_session_cache_max_items)(c, size) != 1)
      velmssl_TraceLibError(func, "SSL_CTX_set_session_cache_max_items");
  }
  *sslCtx = c;
  if (csInUse != nullptr)
    *csInUse = inUse;
  return 0;
}

void velmssl_Free_xSSL_CTX(void *sslCtx) {
  if (sslCtx != nullptr && VF(SSL_CTX_free) != nullptr)
    VF(SSL_CTX_free)(static_cast<KUVCR_CTX *>(sslCtx));
}

int velmssl_CacheNumber(KUVCR_CTX *c) {
  int n = -1;
  if (VF(SSL_CTX_get_session_cache_number)(c, &n) != 1)
    n = -1;
  return n;
}

int velmssl_ModifyCache_xSSL_CTX(void *sslCtx, KSSL_ROLE_T role, int32_t size, unsigned char flush, int32_t *before,
                                 int32_t *after) {
  if (before != nullptr)
    *before = -1;
  if (after != nullptr)
    *after = -1;
  if (sslCtx == nullptr || role != KSSL_ROLE_SERVER)
    return 0;
  KUVCR_CTX *c = static_cast<KUVCR_CTX *>(sslCtx);
  if (before != nullptr)
    *before = velmssl_CacheNumber(c);
  if (size >= 0)
    VF(SSL_CTX_set_session_cache_mode)(c, size > 0 ? 130 : 0);
  if (size == 0 || flush)
    VF(SSL_CTX_flush_session_cache)(c, 0);
  if (size > 0)
    VF(SSL_CTX_set_session_cache_max_items)(c, size > KSSL_SERVER_CACHE_SIZE_MAX ? KSSL_SERVER_CACHE_SIZE_MAX : size);
  if (after != nullptr)
    *after = velmssl_CacheNumber(c);
  return 0;
}

int velmssl_CheckLifetime(void *sslCtx, KSSL_ROLE_T role, const char *name, int *seconds, KUVCR_CERT **cert) {
  *seconds = -1;
  *cert = nullptr;
  if (sslCtx == nullptr || role == KSSL_ROLE_ANON_CLIENT)
    return 0;
  if (VF(SSL_CTX_get_default_pse_cert) == nullptr) {
    KuvISSLTrc(2, "  ** Warning: KUVCRYPTOLIB without SSL_CTX_get_default_pse_cert!\n");
    return 0;
  }
  const char *limit = nullptr;
  if (VF(SSL_CTX_get_default_pse_cert)(static_cast<KUVCR_CTX *>(sslCtx), -1, cert, seconds, &limit) != 1)
    return KSSLERR_PSE_ERROR;
  if (*seconds == -2 || *seconds == 0) {
    KuvISSLTrc(1, "*** WARNING => Own Cert %.32s! -- limiting UTCTime=%.32s\n    PSE file=\"%.256s\"\n",
               *seconds == -2 ? "Not Yet Valid" : "Expired", limit != nullptr ? limit : "??",
               name != nullptr ? name : "??");
  } else if (*seconds > 0) {
    int s = *seconds;
    KuvISSLTrc(2, "    Cert validity %d days +%02d:%02d:%02d -- UTCTime=%.32s\n    PSE file=\"%.256s\"\n", s / 86400,
               s % 86400 / 3600, s % 3600 / 60, s % 60, limit != nullptr ? limit : "??", name != nullptr ? name : "??");
  }
  return 0;
}

int velmssl_CheckCredLifetime_xSSL_CTX(void *sslCtx, KSSL_ROLE_T role, const char *name) {
  int seconds = -1;
  KUVCR_CERT *cert = nullptr;
  return velmssl_CheckLifetime(sslCtx, role, name, &seconds, &cert);
}

// A target that is an IP address (IPv4 or IPv6, without a port behind it
// and without brackets) as 4 or 16 bytes; 0 when it is a name.
size_t velmssl_TargetAddress(const char *name, unsigned char *addr) {
  char text[64];
  size_t len = strnlen(name, sizeof text);
  if (len >= sizeof text)
    return 0;
  const char *from = name;
  if (name[0] == '[') {
    const char *close = static_cast<const char *>(memchr(name, ']', len));
    if (close == nullptr)
      return 0;
    from = name + 1;
    len = static_cast<size_t>(close - from);
  } else {
    const char *colon = strchr(name, ':');
    if (colon != nullptr && strchr(colon + 1, ':') == nullptr)
      len = static_cast<size_t>(colon - name); // one colon: a port behind an IPv4 address or a name
  }
  memcpy(text, from, len);
  text[len] = '\0';
  if (inet_pton(AF_INET, text, addr) == 1)
    return 4;
  if (inet_pton(AF_INET6, text, addr) == 1)
    return 16;
  return 0;
}

bool velmssl_SameAddress(const char *value, const unsigned char *addr, size_t addrLen) {
  unsigned char a[16];
  int family = addrLen == 4 ? AF_INET : AF_INET6;
  return value != nullptr && inet_pton(family, value, a) == 1 && memcmp(a, addr, addrLen) == 0;
}

bool velmssl_Oid(const KUVCR_CERT_ENTRY &e, const char *oid, int len) {
  return e.oid_length == len && e.oid != nullptr && memcmp(e.oid, oid, static_cast<size_t>(len)) == 0;
}

} // namespace

// The server certificate's names against a target, by RFC 6125: dNSName
// entries with its wildcard rule, iPAddress entries for a target that is an
// address, the common name only when the certificate has neither.
int velmssl_MatchServerNameToCert(KSSL_HDL hdl, KUVCR_CERT *cert, const char *name) {
  KSSL_TARGET_NAME target{};
  target.name = name;
  unsigned char addr[16];
  const size_t addrLen = name != nullptr ? velmssl_TargetAddress(name, addr) : 0;
  if (addrLen == 0) {
    int prc = KuvISSLParseTargetName(&target);
    if (prc != 0)
      return prc;
  }
  int result = KSSLERR_SERVER_CERT_MISMATCH;
  bool hostIds = false; // the certificate has dNSName or iPAddress entries
  KUVCR_CERT_ENTRY_LIST *sans = nullptr;
  if (VF(kuvvelm_create_CertEntryList)(cert, 2, 0, &sans) != 0)
    sans = nullptr;
  // The names as text only for the trace and for a mismatch's detail.
  char *sanText = nullptr;
  auto sanTextNow = [&] {
    int sanLen = 0;
    if (sanText == nullptr && sans != nullptr && sans->count > 0 &&
        VF(kuvvelm_sprint_CertEntryList)(sans, 0, &sanText, &sanLen) != 0)
      sanText = nullptr;
  };
  if (ct_level >= 2)
    sanTextNow();
  if (sanText != nullptr)
    KuvISSLTrc(2, "  Subject Alt Names: %.512s%.5s\n", sanText, strlen(sanText) > 512 ? "[...]" : "");
  for (int i = 0; sans != nullptr && i < sans->count && result != 0; i++) {
    const KUVCR_CERT_ENTRY &e = sans->entries[i];
    const bool dns = e.kind == 4 && velmssl_Oid(e, "\x55\x1d\x11\x02", 4);
    const bool ip = e.kind == 4 && velmssl_Oid(e, "\x55\x1d\x11\x07", 4);
    hostIds = hostIds || dns || ip;
    if (addrLen != 0 && ip && velmssl_SameAddress(e.value, addr, addrLen)) {
      KuvISSLTrc(2, "  MatchTargetName(\"%.256s\", iPAddress=\"%.64s\") == EXACT match\n", name, e.value);
      result = 0;
    } else if (addrLen == 0 && dns && KuvISSLMatchTargetName(&target, "dNSName=\"", e.value) == 0) {
      result = 0;
    }
  }
  KUVCR_CERT_ENTRY_LIST *subject = nullptr;
  if (result != 0 && !hostIds && addrLen == 0 && VF(kuvvelm_create_CertEntryList)(cert, 1, 0, &subject) == 0 &&
      subject != nullptr) {
    for (int i = 0; i < subject->count && result != 0; i++) {
      const KUVCR_CERT_ENTRY &e = subject->entries[i];
      if (e.kind == 3 && velmssl_Oid(e, "\x55\x04\x03", 3) && KuvISSLMatchTargetName(&target, "\"CN=", e.value) == 0)
        result = 0;
    }
  }
  if (result != 0 && hdl != nullptr) {
    sanTextNow();
    char *subjText = nullptr;
    const KUVCR_DNAME *dn = VF(aux_get_subject_of_Certificate)(cert);
    if (dn != nullptr)
      subjText = VF(aux_sprint_DName)(nullptr, dn);
    char sock[256];
    const char *sockLine = KuvISSLGetSocketInfo(hdl, sock, sizeof sock);
    char detail[1537];
    size_t at = 0;
    auto add = [&](const char *fmt, auto... v) {
      if (at < sizeof detail)
        at += static_cast<size_t>(snprintf(detail + at, sizeof detail - at, fmt, v...));
    };
    add("  TargetHostname     = \"%.256s%s\"\n", name, strlen(name) > 256 ? "..." : "");
    if (subjText != nullptr)
      add("  ServerCert.subject = <%.256s>\n", subjText);
    if (sans != nullptr && sans->count > 0)
      add("  ServerCert.SANs    = %.512s\n", sanText != nullptr ? sanText : "<SAN conversion error>");
    else
      add("  ServerCert.SANs    = <none>\n");
    if (sockLine != nullptr)
      add("%.256s\n", sockLine);
    if (at >= sizeof detail)
      at = sizeof detail - 1;
    char *copy = static_cast<char *>(malloc(at + 1));
    if (copy != nullptr) {
      memcpy(copy, detail, at);
      copy[at] = '\0';
      free(hdl->err_detail);
      hdl->err_detail = copy;
      hdl->err_detail_len = static_cast<int32_t>(at);
      hdl->err_detail_room = 0;
    }
    if (subjText != nullptr)
      VF(aux_free_String)(subjText);
  }
  if (sanText != nullptr)
    VF(aux_free_String)(sanText);
  if (sans != nullptr)
    VF(kuvvelm_free_CertEntryList)(sans);
  if (subject != nullptr)
    VF(kuvvelm_free_CertEntryList)(subject);
  KuvISSLFreeTargetName(&target);
  return result;
}

namespace {

int velmssl_MatchServerName_xSSL_CTX(void *sslCtx, KSSL_ROLE_T role, const char *ctxName, const char *serverName,
                                     int32_t *match, int32_t *lifetime) {
  if (match != nullptr)
    *match = -1;
  int seconds = -1;
  KUVCR_CERT *cert = nullptr;
  int rc = velmssl_CheckLifetime(sslCtx, role, ctxName, &seconds, &cert);
  if (lifetime != nullptr)
    *lifetime = seconds;
  if (rc != 0)
    return rc;
  if (cert != nullptr && serverName != nullptr && match != nullptr) {
    int m = velmssl_MatchServerNameToCert(nullptr, cert, serverName);
    *match = m == 0 ? 1 : (m == -30 ? 0 : -1);
  }
  return 0;
}

} // namespace

// ---- text building -----------------------------------------------------------------------

int velmssl_AddStringToBuffer(char *buf, int lineFeed, size_t size, const char *text, size_t len, size_t *pos) {
  if (text == nullptr || len == 0)
    return 1;
  const size_t need = len + (lineFeed ? 1 : 0);
  if (*pos + need >= size)
    return 0;
  memcpy(buf + *pos, text, len);
  *pos += len;
  if (lineFeed)
    buf[(*pos)++] = '\n';
  buf[*pos] = '\0';
  return 1;
}

int velmssl_AddStringToBufferEx(char *buf, int flags, size_t size, const char *text, size_t len, const char *other,
                                size_t otherLen, size_t max, size_t *pos) {
  if (text == nullptr) {
    text = other;
    len = otherLen;
  }
  if (text == nullptr)
    text = "";
  if (len == 0)
    len = strlen(text);
  const bool cut = max != 0 && len > max;
  if (cut)
    len = max;
  const char *open = (flags & 2) ? "\"" : ((flags & 4) ? "<" : "");
  const char *close = (flags & 2) ? "\"" : ((flags & 4) ? ">" : "");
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
  if (buf != nullptr && size > 0)
    buf[0] = '\0';
  int state = 0;
  if (ssl == nullptr)
    return 0;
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
  if (state != KUVCR_STATE_CONNECTED && buf != nullptr && size > 0)
    snprintf(buf, size, "  SSL:SSL_get_state()==0x%04lx \"%.128s\"", static_cast<unsigned long>(state), text);
  return state;
}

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

const char *velmssl_CtxRoleText(KSSL_ROLE_T role) {
  switch (role) {
  case KSSL_ROLE_SERVER: return "Server";
  case KSSL_ROLE_ANON_CLIENT: return "Anonymous Client";
  case KSSL_ROLE_CLIENT: return "Client";
  default: return "<?huh?>";
  }
}

const char *velmssl_ListRoleName(KSSL_ROLE_T role) {
  switch (role) {
  case KSSL_ROLE_CLIENT: return "Client";
  case KSSL_ROLE_SERVER: return "Server";
  case KSSL_ROLE_ANON_CLIENT: return "AnonClient";
  default: return "";
  }
}

const char *velmssl_CsuitesOf(const KSSL_CTX *c) {
  if (c == nullptr)
    return nullptr;
  if (c->csuites != nullptr && c->csuites[0] != '\0')
    return c->csuites;
  return c->csuites_in_use;
}

} // namespace

int velmssl_show_cipher_suites(const char *prefix, const KSSL_CTX *ctx) {
  if (ctx == nullptr || ctx->ssl_ctx == nullptr || ct_level < 2)
    return 0;
  const KUVCR_SUITE *list[64] = {};
  int n = 63;
  if (VF(SSL_CTX_get_default_cipher_suites)(static_cast<KUVCR_CTX *>(ctx->ssl_ctx), list, &n, 0) != 1) {
    velmssl_ErrTrace("velmssl_show_cipher_suites", "SSL_CTX_get_default_cipher_suites", nullptr, nullptr, 0);
    return 1;
  }
  if (n > 63)
    n = 63;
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
  if (VF(SSL_get_cipher_suites_peer)(ssl, text, 1023) != 1) {
    velmssl_ErrTrace(op, "SSL_get_cipher_suites_peer", nullptr, ssl, 0);
    return;
  }
  text[sizeof text - 1] = '\0';
  KuvISSLTrc(level, "  Client-offered Ciphersuites: \"%.1024s\"\n", text);
}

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
  for (const auto &b : kBits) {
    if ((flags & b.bit) == 0)
      continue;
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

void velmssl_show_pvflags(void *sslCtx, const char *op, const char *prefix, KSSL_ROLE_T role, int level) {
  if (ct_level < level)
    return;
  char text[300];
  if (velmssl_pvflags_string(sslCtx, op, prefix, role, text, sizeof text)[0] != '\0')
    KuvISSLTrc(level, "%.256s\n", text);
}

void velmssl_ShowCaDNames(KUVCR_SSL *ssl, int level, int renegotiation) {
  if (ssl == nullptr || ct_level < level || VF(SSL_get_certificate_request_ca_dnames) == nullptr)
    return;
  KUVCR_DNAME **list = nullptr;
  if (VF(SSL_get_certificate_request_ca_dnames)(ssl, &list, renegotiation) == 1) {
    DpLock();
    KuvISSLTrc(level, "  Server's List of trusted CAs (from %s CertRequest message):\n",
               renegotiation ? "renego" : "initial");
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
  velmssl_ClearErrors();
  return out;
}

KSSL_CTX *velmssl_HdlCtx(KSSL_HDL h) {
  if (h == nullptr)
    return nullptr;
  VELM_SESSION *rec = velmssl_session(h);
  if (rec != nullptr && rec->ctx != nullptr)
    return rec->ctx;
  return h->cred_hdl != nullptr ? h->cred_hdl->ctx : nullptr;
}

} // namespace

void velmssl_ErrTrace(const char *op, const char *call, KSSL_HDL h, KUVCR_SSL *ssl, int rc) {
  if (op == nullptr)
    op = "??";
  if (call == nullptr)
    call = "??";
  DpLock();
  if (ssl != nullptr) {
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
    while (!stack.empty() && stack.back() == '\n')
      stack.pop_back();
    KuvISSLTrc(1, ">> ---------- Begin of Velm-SSL Errorstack ---------- >>\n%.4096s\n", stack.c_str());
    KuvISSLTrc(1, "<< ---------- End of Velm-SSL Errorstack ----------\n");
  } else {
    KuvISSLTrc(1, "  (No LastError / Velm-SSL ErrorStack available!)\n");
  }
  DpUnlock();
}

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
  if (ok && p->stack != nullptr && p->stack[0] != '\0' && pos < 2927) {
    // The stack is cut after its last line break that still fits, so that
    // the whole detail stays below the limit.
    size_t room = 2937 - pos;
    std::string stack;
    for (const char *c = p->stack; *c != '\0'; ++c)
      if (*c != '\r')
        stack += *c;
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
  if (pos > kMax) {
    KSSL_TRC_ERR("%s(): Huh? Unexpected ErrString size (%ld instead of < %ld)", func, static_cast<long>(pos),
                 static_cast<long>(kMax));
    pos = kMax;
    buf[pos] = '\0';
  }
  *lenOut = static_cast<int32_t>(pos);
  return buf;
}

void velmssl_ErrTrace_detail(KSSL_HDL h, const char *call) {
  if (h == nullptr)
    return;
  VELM_ERR_PARTS parts{};
  parts.call = call;
  parts.err = velmssl_LastError();
  if (parts.err != 0 && VF(th_get_last_error_text) != nullptr)
    parts.err_text = VF(th_get_last_error_text)();
  std::string errText = parts.err_text != nullptr ? parts.err_text : "";
  if (parts.err_text != nullptr)
    parts.err_text = errText.c_str();
  VELM_SESSION *rec = velmssl_session(h);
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
  if (id != nullptr && VF(SSL_get_cipher_suite_used_id) != nullptr &&
      VF(SSL_get_cipher_suite_used_id)(ssl, bytes, 4, &len) == 1)
    *id = len == 3 ? (bytes[1] << 8) | bytes[2] : (bytes[0] << 8) | bytes[1];
  return 0;
}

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
  cert->data = static_cast<unsigned char *>(malloc(der->length > 0 ? der->length : 1));
  if (cert->data == nullptr) {
    KuvISSLTrc(3, "ERROR: %.64s(): malloc(%lu) failed!\n", func, static_cast<unsigned long>(der->length));
    VF(aux_free_OctetString)(der);
    return KSSLERR_OUT_OF_MEMORY;
  }
  memcpy(cert->data, der->data, der->length);
  cert->len = static_cast<int32_t>(der->length);
  VF(aux_free_OctetString)(der);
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
    velmssl_ClearErrors();
  }
  int negotiated = 0, peer = 0;
  if (VF(SSL_get_protocol_version_numbers) != nullptr &&
      VF(SSL_get_protocol_version_numbers)(ssl, &negotiated, &peer) == 1 && (negotiated >> 8) == 3)
    *protoVersion = static_cast<uint16_t>(negotiated);
  int rc = velmssl_cur_cipher_suite(func, ssl, quiet, csuiteName, csuiteId);
  if (rc != 0)
    return quiet ? 0 : undo(rc);
  return 0;
}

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
  if (max > KSSL_CHAIN_MAX)
    max = KSSL_CHAIN_MAX;
  for (int32_t i = 0; i < max; i++) {
    int rootIndex = -1;
    int rc = velmssl_getcertificate(h, ssl, i + 2, &certs[i], &rootIndex, quiet);
    if (rc != 0)
      return rc;
    if (certs[i].data == nullptr)
      break;
    ++*count;
    isRoot[i] = rootIndex > 0;
  }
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
    id[0] = id[1] = 0xff;
    *idLen = 2;
  }
  return 0;
}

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
  int rc = velmssl_MatchServerNameToCert(h, cert, target != nullptr ? target : "");
  // A session that fails on the name must not be resumed by the next connection.
  if (rc == KSSLERR_SERVER_CERT_MISMATCH && !kssl_allow_server_cert_mismatch && rec != nullptr)
    KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
  return rc;
}

namespace {

// ---- operations of the table -------------------------------------------------------------


int VelmSSL_ServerCacheCleanup(KSSL_CTX *ctx, int64_t now, int32_t *before, int32_t *after) {
  *before = *after = -1;
  if (ctx == nullptr) {
    KuvISSLTrc(1, "Huh? %s() called with NULL ctx!\n", "VelmSSL_ServerCacheCleanup");
    return 0;
  }
  KUVCR_CTX *c = static_cast<KUVCR_CTX *>(ctx->ssl_ctx);
  *before = velmssl_CacheNumber(c);
  if (VF(SSL_CTX_flush_session_cache)(c, static_cast<long>(now)) != 1)
    velmssl_TraceLibError("VelmSSL_ServerCacheCleanup", "SSL_CTX_flush_session_cache");
  *after = velmssl_CacheNumber(c);
  return 0;
}

// The session's context sits in its record until the session ends.
KSSL_CTX *&velmssl_SessionCtx(KSSL_HDL h) { return velmssl_session(h)->ctx; }

void velmssl_DropSessionCred(KSSL_HDL h) {
  KuvISSLReleaseCTX(&velmssl_SessionCtx(h), 0);
  h->cred_hdl = nullptr;
}

void velmssl_BecomeAnonymous(KSSL_HDL h) {
  if (h->auth_type == KSSL_AUTH_USE_CLIENT_CERT)
    h->auth_type = KSSL_AUTH_NO_CLIENT_CERT;
  else if (h->auth_type == KSSL_AUTH_SRVCERT_NO_VERIFY)
    h->auth_type = KSSL_AUTH_ANON_SRVCERT_NO_VERIFY;
  h->role = KSSL_ROLE_ANON_CLIENT;
}

bool velmssl_IsTenantAnonymous(const char *name) {
  size_t n = strlen(name);
  if (n < 22)
    return false;
  const char *tail = name + n - 21;
  return (tail[-1] == '/' || tail[-1] == '\\') && strncmp(tail, "KUVSSLD_ANONYM", 14) == 0 &&
         strcmp(tail + 17, ".pse") == 0;
}

int velmssl_UseDefault(KSSL_HDL h, KSSL_ROLE_T role) {
  CRED_HDL cred = nullptr;
  int rc = velmssl_GetDefaultCred(role, &cred, nullptr);
  if (rc != 0)
    return rc;
  rc = KuvISSLUseCTXbyCredHdl(cred, &velmssl_SessionCtx(h));
  if (rc == 0)
    h->cred_hdl = cred;
  return rc;
}

int VelmSSL_SetSessionCred(KSSL_HDL h, const char *name, KSSL_AUTH_T *authType) {
  static const char func[] = "VelmSSL_SetSessionCred";
  if (h->state != KSSL_STATE_CREATED && h->state != KSSL_STATE_NO_CRED)
    return KSSLERR_SESSION_ALREADY_STARTED;
  char *file = nullptr;
  int rc = KuvISSLComposeFilename(name, nullptr, nullptr, kssl_pse_dir.empty() ? nullptr : kssl_pse_dir.c_str(), &file,
                                  nullptr);
  if (rc != 0)
    return rc;
  const std::string pse = file != nullptr ? file : "";
  free(file);
  velmssl_DropSessionCred(h);
  if (h->role == KSSL_ROLE_SERVER) {
    if (server_cred_hdl == nullptr || srv.def_pse.empty() ||
        KuvISSLCompareB7Filenames(pse.c_str(), srv.def_pse.c_str()) != 0)
      return KSSLERR_NOT_IMPLEMENTED_SERVER;
    KuvISSLTrc(3, "  %.64s(): request for default server credentials\n", func);
    rc = KuvISSLUseCTXbyCredHdl(server_cred_hdl, &velmssl_SessionCtx(h));
    if (rc == 0)
      h->cred_hdl = server_cred_hdl;
  } else if (velmssl_IsTenantAnonymous(pse.c_str())) {
    KuvISSLTrc(3, "  %.64s(): request for tenant anonymous credentials \"%.256s\"\n", func, pse.c_str());
    velmssl_BecomeAnonymous(h);
    rc = KuvISSLFindOrCreateCTX(h, &VelmSSL_CTXfuncs, pse.c_str(), h->role, &velmssl_SessionCtx(h));
  } else if (velmssl_DefaultPseName(KSSL_ROLE_CLIENT, nullptr) == 0 &&
             KuvISSLCompareB7Filenames(pse.c_str(), cli.def_pse.c_str()) == 0) {
    KuvISSLTrc(3, "  %.64s(): request for default client credentials\n", func);
    rc = velmssl_UseDefault(h, KSSL_ROLE_CLIENT);
    if (rc == 0 && cli.pse_missing)
      KuvISSLTrc(2, "WARNING: KUVSSLC.pse missing -- using KUVSSLS.pse as fallback\n");
  } else if (velmssl_DefaultPseName(KSSL_ROLE_ANON_CLIENT, nullptr) == 0 &&
             KuvISSLCompareB7Filenames(pse.c_str(), anon.def_pse.c_str()) == 0) {
    KuvISSLTrc(3, "  %.64s(): request for anonymous credentials\n", func);
    rc = velmssl_UseDefault(h, KSSL_ROLE_ANON_CLIENT);
    if (rc == 0 && anon.pse_missing)
      KuvISSLTrc(2, "WARNING: KUVSSLA.pse missing -- using KUVSSL%.16s.pse as fallback\n", cli.pse_missing ? "S" : "C");
    if (rc == 0)
      velmssl_BecomeAnonymous(h);
  } else {
    rc = KuvISSLFindOrCreateCTX(h, &VelmSSL_CTXfuncs, pse.c_str(), h->role, &velmssl_SessionCtx(h));
  }
  if (rc != 0) {
    velmssl_DropSessionCred(h);
    return rc;
  }
  if (authType != nullptr)
    *authType = h->auth_type;
  return 0;
}

int VelmSSL_SetSessionCredHdl(KSSL_HDL h, CRED_HDL cred) {
  if (h->state != KSSL_STATE_CREATED && h->state != KSSL_STATE_NO_CRED)
    return KSSLERR_SESSION_ALREADY_STARTED;
  velmssl_DropSessionCred(h);
  if (cred == nullptr)
    return 0;
  int rc = KuvISSLUseCTXbyCredHdl(cred, &velmssl_SessionCtx(h));
  if (rc == 0)
    h->cred_hdl = cred;
  return rc;
}

int VelmSSL_CreateCredHdl(const char *name, KSSL_ROLE_T role, const char *csuites, int32_t size, int32_t lifetime,
                  CRED_HDL *cred) {
  std::string file;
  if (name != nullptr && strcmp(name, "**DEFAULT**") == 0) {
    CRED_HDL def = nullptr;
    const char *pse = nullptr;
    int rc = velmssl_GetDefaultCred(role, &def, &pse);
    if (rc == KSSLERR_BAD_ROLE)
      return rc;
    if (rc != 0 || def == nullptr)
      return KSSLERR_CRED_NOT_FOUND;
    if (csuites == nullptr && size == -1 && lifetime == -1) {
      *cred = def;
      return 0;
    }
    file = pse != nullptr ? pse : "";
  } else {
    char *composed = nullptr;
    int rc = KuvISSLComposeFilename(name, nullptr, nullptr, kssl_pse_dir.empty() ? nullptr : kssl_pse_dir.c_str(),
                                    &composed, nullptr);
    if (rc != 0)
      return rc;
    file = composed != nullptr ? composed : "";
    free(composed);
  }
  int rc = KuvISSLAddCredential(&VelmSSL_CTXfuncs, file.c_str(), nullptr, role, csuites, size, lifetime, nullptr, cred);
  if (rc == 0 && ct_level >= 2 && velmssl_ContextOf(*cred) != nullptr)
    velmssl_show_cipher_suites("  ", velmssl_ContextOf(*cred));
  return rc;
}

int VelmSSL_ReloadCred(const char *name, int32_t when, int32_t *count) {
  *count = 0;
  if (name != nullptr && strcmp(name, "**ALL**") == 0)
    return KuvISSLReloadCredential(nullptr, when, 1, count);
  char *file = nullptr;
  int rc = KuvISSLComposeFilename(name, nullptr, nullptr, kssl_pse_dir.empty() ? nullptr : kssl_pse_dir.c_str(), &file,
                                  nullptr);
  if (rc != 0)
    return rc;
  rc = KuvISSLReloadCredential(file, when, 0, count);
  free(file);
  return rc;
}

int VelmSSL_ReloadCredHdl(CRED_HDL cred, int32_t when, const char *csuites, int32_t size, int32_t lifetime,
                  unsigned char *reloaded) {
  KSSL_CTX *ref = nullptr;
  int rc = KuvISSLUseCTXbyCredHdl(cred, &ref);
  if (rc != 0)
    return rc;
  const KSSL_ROLE_T role = cred->role;
  const bool isDefault =
      cred == *velmssl_DefaultHdl(role == KSSL_ROLE_SERVER || role == KSSL_ROLE_CLIENT || role == KSSL_ROLE_ANON_CLIENT
                                      ? role
                                      : KSSL_ROLE_SERVER);
  std::string fallback;
  bool withFallback = false;
  if (cred->has_alt_name && role != KSSL_ROLE_SERVER) {
    const RoleDefaults *fb = velmssl_FallbackOf(role);
    if (fb != nullptr) {
      fallback = fb->pse_in_use;
      withFallback = true;
      if (isDefault)
        velmssl_Defaults(role)->fallbackU = fb->pse_in_useU;
    }
  }
  const bool wasOnFallback = cred->fallback_active != 0;
  const std::string pse = cred->pse_name != nullptr ? cred->pse_name : "";
  unsigned char fallbackUsed = 0;
  rc = KuvISSLReloadCredHdl(cred, when, pse.c_str(), withFallback ? fallback.c_str() : nullptr, csuites, size, lifetime,
                            &fallbackUsed, reloaded);
  if (rc == 0 && reloaded != nullptr && *reloaded) {
    const char *status = fallbackUsed ? "FALLBACK" : (withFallback && wasOnFallback ? "NEW" : "OK");
    if (isDefault)
      velmssl_NoteInUse(role, fallbackUsed != 0);
    KuvISSLTrc(1, "  Reload %.16s for SSL cred \"%.250s\"\n", status, pse.c_str());
    if (fallbackUsed)
      KuvISSLTrc(1, "    fallback to \"%.250s\"\n", fallback.c_str());
  }
  KuvISSLReleaseCTX(&ref, 0);
  return rc;
}

int VelmSSL_ModifyCacheByCredHdl(CRED_HDL cred, unsigned char flush, int32_t size, int32_t lifetime) {
  return KuvISSLModifyCacheByCredHdl(cred, flush, size, lifetime);
}

int VelmSSL_SetCredParam(CRED_HDL cred, int cparam, int, void *parg) {
  static const char func[] = "VelmSSL_SetCredParam";
  if (cparam != KSSL_CPARAM_TLSEXT_ALPN_LIST)
    return KSSLERR_UNKNOWN_CRED_PARAM;
  if (VF(SSL_CTX_set_alpn_protocols) == nullptr || VF(SSL_get_alpn_protocol) == nullptr)
    return KSSLERR_NOT_SUPPORTED_BY_LIB;
  const char *text = static_cast<const char *>(parg);
  KSSL_ALPN_LIST alpn{};
  int rc = KuvISSLParseAlpnList(text, &alpn);
  if (rc != 0)
    return rc;
  KSSL_CTX *ctx = nullptr;
  rc = KuvISSLUseCTXbyCredHdl(cred, &ctx);
  if (rc != 0) {
    KuvISSLFreeAlpnList(&alpn);
    return rc;
  }
  ThrMtxLock(&kssl_hdl_cache_mtx);
  VF(SSL_CTX_flush_session_cache)(static_cast<KUVCR_CTX *>(ctx->ssl_ctx), 0);
  rc = velmssl_push_alpn_list(ctx->ssl_ctx, nullptr, &alpn);
  if (rc == 0) {
    KuvISSLFreeAlpnList(&ctx->alpn_list);
    ctx->alpn_list = alpn;
    alpn = KSSL_ALPN_LIST{};
  }
  ThrMtxUnlock(&kssl_hdl_cache_mtx);
  KuvISSLTrc(3, "  %.32s()==%.16s ALPN list \"%.256s\"\n", func, rc == 0 ? "OK" : "FAILED", text != nullptr ? text : "");
  KuvISSLFreeAlpnList(&alpn);
  KuvISSLReleaseCTX(&ctx, 0);
  return rc;
}

int VelmSSL_GetCredParam(CRED_HDL, int, int *, void *) { return KSSLERR_UNKNOWN_CRED_PARAM; }

int VelmSSL_GetDefCredName(KSSL_ROLE_T role, const char **pse, const char **given, const char **fallback, const char **dir) {
  if (pse != nullptr || given != nullptr || fallback != nullptr) {
    const RoleDefaults *d = velmssl_Defaults(role);
    if (d == nullptr)
      return KSSLERR_BAD_ROLE;
    if (pse != nullptr)
      *pse = d->pse_in_useU.empty() ? nullptr : d->pse_in_useU.c_str();
    if (given != nullptr)
      *given = d->orig_pse.empty() ? nullptr : d->orig_pse.c_str();
    if (fallback != nullptr)
      *fallback = role == KSSL_ROLE_SERVER || d->fallbackU.empty() ? nullptr : d->fallbackU.c_str();
  }
  if (dir != nullptr)
    *dir = kssl_pse_dir.empty() ? nullptr : kssl_pse_dir.c_str();
  return 0;
}

void velmssl_ResetState() {
  srv = RoleDefaults();
  cli = RoleDefaults();
  anon = RoleDefaults();
  server_cred_hdl = client_cred_hdl = anon_cred_hdl = nullptr;
  def_library_name.clear();
  kssl_VELMORDIR.clear();
  kssl_pse_dir.clear();
  def_srv_cs.clear();
  def_cli_cs.clear();
  has_def_srv_cs = has_def_cli_cs = false;
  def_srv_pv_flags = def_cli_pv_flags = 0;
  gost_file.clear();
  no_default_cred = 0;
  kssl_client_sni_enabled = 0;
  sni_from_profile = sni_from_env = sni_from_api = 0;
  kssl_no_putenv = 0;
}

} // namespace

// ---- sessions and handshakes -------------------------------------------------------------

namespace {

constexpr int kStateConnected = KUVCR_STATE_CONNECTED;
constexpr int kStateNoTls = KUVCR_STATE_NO_TLS;

bool velmssl_IsClient(KSSL_HDL h) { return h->role == KSSL_ROLE_CLIENT || h->role == KSSL_ROLE_ANON_CLIENT; }

// The verify mode of a role and certificate mode; -1 when the pair has none.
int velmssl_VerifyModeOf(KSSL_ROLE_T role, KSSL_AUTH_T auth) {
  static const struct {
    KSSL_ROLE_T role;
    KSSL_AUTH_T auth;
    int mode;
  } table[] = {{KSSL_ROLE_CLIENT, KSSL_AUTH_NO_CLIENT_CERT, 11},
               {KSSL_ROLE_CLIENT, KSSL_AUTH_USE_CLIENT_CERT, 3},
               {KSSL_ROLE_CLIENT, KSSL_AUTH_ANON_SRVCERT_NO_VERIFY, 8},
               {KSSL_ROLE_CLIENT, KSSL_AUTH_SRVCERT_NO_VERIFY, 0},
               {KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT, 0},
               {KSSL_ROLE_SERVER, KSSL_AUTH_ASK_CLIENT_CERT, 1},
               {KSSL_ROLE_SERVER, KSSL_AUTH_REQUIRE_CLIENT_CERT, 3},
               {KSSL_ROLE_ANON_CLIENT, KSSL_AUTH_NO_CLIENT_CERT, 11},
               {KSSL_ROLE_ANON_CLIENT, KSSL_AUTH_ANON_SRVCERT_NO_VERIFY, 8}};
  for (const auto &r : table)
    if (r.role == role && r.auth == auth)
      return r.mode;
  return -1;
}

int velmssl_IoCode(KUVCR_SSL *ssl, int rc) {
  int code = KUVCR_IO_UNKNOWN;
  if (ssl == nullptr || VF(SSL_check_last_io)(ssl, rc, &code) != 1)
    code = KUVCR_IO_UNKNOWN;
  return code;
}

int velmssl_StateOf(KUVCR_SSL *ssl) {
  int state = 0;
  if (ssl != nullptr && VF(SSL_get_state)(ssl, &state) != 1)
    state = 0;
  return state;
}

// The status of the session's socket: 0, -10 or another failure.
int velmssl_SocketStatus(KSSL_HDL h, unsigned char restoreBlocking) {
  if (h->si_sock != nullptr)
    return KuvISSLSiSockGetStatus(h->si_sock, restoreBlocking);
  return KuvISSLNiHdlGetStatus(h->ni_hdl);
}

void velmssl_FreeText(char **t) {
  free(*t);
  *t = nullptr;
}

bool velmssl_HasAlpnList(KSSL_HDL h, const VELM_SESSION *rec) {
  return h->alpn_list.alpn_count > 0 || (rec->ctx != nullptr && rec->ctx->alpn_list.alpn_count > 0);
}

// The level-2 line of a completed handshake: new or resumed, version, suite.
void velmssl_TraceNewOrResumed(const char *op, KUVCR_SSL *ssl, bool resumed, const char *version) {
  if (ct_level < 2)
    return;
  char *name = nullptr;
  int32_t id = 0;
  velmssl_cur_cipher_suite(op, ssl, 1, &name, &id);
  KuvISSLTrc(2, "  %s (%.32s, %.64s{%02x,%02x})\n", resumed ? "Cached session resumed" : "New session", version,
             name != nullptr ? name : "<?missing cipher suite name?>", (id >> 8) & 0xff, id & 0xff);
  free(name);
}

void velmssl_TraceSessionId(const VELM_SESSION *rec, KSSL_HDL h) {
  if (ct_level >= 3)
    KuvISSLHexDump(3, h->handshake_count > 1 ? "renego SSL session ID" : "new SSL session ID", rec->session_id,
                   static_cast<size_t>(rec->session_id_len));
}

// The ClientHello reader's cursor: every read is checked against the end.
struct Cursor {
  const unsigned char *p;
  size_t at, end;
  bool Need(size_t n) const { return at <= end && n <= end - at; }
  bool U8(unsigned &v) {
    if (!Need(1))
      return false;
    v = p[at++];
    return true;
  }
  bool U16(unsigned &v) {
    if (!Need(2))
      return false;
    v = (static_cast<unsigned>(p[at]) << 8) | p[at + 1];
    at += 2;
    return true;
  }
  bool Skip(size_t n) {
    if (!Need(n))
      return false;
    at += n;
    return true;
  }
};

} // namespace

int VelmSSL_SessionInit(KSSL_HDL h) {
  VELM_SESSION *rec = static_cast<VELM_SESSION *>(calloc(1, sizeof(VELM_SESSION)));
  if (rec == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  rec->hs_in_progress = 1;
  h->impl_session = rec;
  KSSL_ROLE_T need = 0;
  bool becomesAnonymous = false;
  int rc = 0;
  switch (h->role) {
  case KSSL_ROLE_SERVER: need = KSSL_ROLE_SERVER; break;
  case KSSL_ROLE_ANON_CLIENT:
    if (h->auth_type != KSSL_AUTH_NO_CLIENT_CERT && h->auth_type != KSSL_AUTH_ANON_SRVCERT_NO_VERIFY)
      rc = KSSLERR_FUNC_ARGS;
    need = KSSL_ROLE_ANON_CLIENT;
    break;
  case KSSL_ROLE_CLIENT:
    if (h->auth_type == KSSL_AUTH_USE_CLIENT_CERT || h->auth_type == KSSL_AUTH_SRVCERT_NO_VERIFY) {
      need = KSSL_ROLE_CLIENT;
    } else {
      need = KSSL_ROLE_ANON_CLIENT;
      becomesAnonymous = true;
    }
    break;
  default: rc = KSSLERR_BAD_ROLE;
  }
  if (rc == 0) {
    if (*velmssl_DefaultHdl(need) == nullptr) {
      // The caller must give the session a credential before its start.
      h->state = KSSL_STATE_NO_CRED;
      if (!no_default_cred)
        rc = KSSLERR_ROLE_NOT_AVAIL;
    } else if (becomesAnonymous) {
      h->role = KSSL_ROLE_ANON_CLIENT;
    }
  }
  if (rc != 0)
    VelmSSL_SessionDone(h);
  return rc;
}

int velmssl_write_pending(KSSL_HDL h, int *timeoutMs) {
  VELM_SESSION *rec = velmssl_session(h);
  KUVCR_MEM *out = rec->out_mem;
  if (out == nullptr || out->length <= rec->out_written)
    return 0;
  const unsigned char first = static_cast<unsigned char>(out->data[0]);
  if (first == 22)
    rec->hs_output_pending = 1;
  int32_t n = 0;
  int rc = KuvISSLNetWrite(h, out->data + rec->out_written, out->length - rec->out_written, timeoutMs, &n);
  rec->out_written += n;
  if (rec->out_written >= out->length) {
    // The peer answers a handshake flight only once it has it all.
    if (first == 22 || first == 20)
      h->rx_drained = 1;
    out->length = 0;
    rec->out_written = 0;
    if (rec->hs_output_pending && velmssl_StateOf(rec->ssl) == kStateConnected)
      rec->hs_output_pending = 0;
  }
  return rc;
}

int VelmSSL_SessionDone(KSSL_HDL h) {
  static const char func[] = "VelmSSL_SessionDone";
  velmssl_ClearErrors();
  VELM_SESSION *rec = velmssl_session(h);
  if (rec == nullptr)
    return 0;
  const bool memIo = h->blockmode != KSSL_BLOCKMODE_OLD;
  const bool noWait = (h->io_flags & KSSL_IO_NO_WAIT_CLOSE) != 0;
  bool haveWrite = false, unsent = false;
  int writeRc = 0, shutRc = 0;
  if (h->blockmode == KSSL_BLOCKMODE_NB && rec->out_mem != nullptr && rec->out_mem->length > rec->out_written) {
    int t = h->timeout;
    int w = velmssl_write_pending(h, &t);
    if (w == KSSLERR_EWOULDBLOCK) {
      if (noWait)
        return KSSLERR_EWOULDBLOCK;
      unsent = true;
      writeRc = KSSLERR_UNSENT_DATA;
      haveWrite = true;
    } else if (w != 0) {
      writeRc = w;
      haveWrite = true;
    }
  }
  if (rec->ssl != nullptr) {
    int x = 0;
    if (VF(SSL_shutdown)(rec->ssl, &x) != 1) {
      const int code = velmssl_IoCode(rec->ssl, 0);
      if (code < KUVCR_IO_SHOULD_HANDSHAKE || velmssl_LastError() == KUVCR_E_NO_CLOSE_NOTIFY) {
        velmssl_ClearErrors();
        // The library wrote to the socket itself and found the peer gone.
        if (!memIo)
          shutRc = KSSLERR_CONN_CLOSED;
      } else {
        velmssl_ErrTrace(func, "SSL_shutdown", h, rec->ssl, 0);
        shutRc = KSSLERR_SSL_SHUTDOWN;
      }
    } else if (!memIo && h->state == KSSL_STATE_ESTABLISHED && velmssl_SocketStatus(h, 1) == KSSLERR_CONN_CLOSED) {
      shutRc = KSSLERR_CONN_CLOSED;
    }
    if (memIo && !unsent && !haveWrite && rec->out_mem != nullptr && rec->out_mem->length > rec->out_written) {
      int t = h->timeout;
      int w = velmssl_write_pending(h, &t);
      if (w == KSSLERR_CONN_CLOSED) {
        shutRc = 0;
        writeRc = w;
        haveWrite = true;
      } else if (w == KSSLERR_EWOULDBLOCK) {
        if (noWait)
          return KSSLERR_EWOULDBLOCK;
        writeRc = KSSLERR_UNSENT_CLNOTIFY;
        haveWrite = true;
      } else if (w != 0) {
        writeRc = w;
        haveWrite = true;
      }
    }
    if (VF(SSL_free)(rec->ssl) != 1)
      velmssl_ErrTrace(func, "SSL_free", h, nullptr, 0);
    rec->ssl = nullptr;
    // The memory BIOs it was given went with it.
    rec->in_mem = rec->out_mem = nullptr;
  }
  // BIOs made for a preparation that failed before they were handed over.
  for (KUVCR_BIO *b : {rec->in_bio, rec->out_bio})
    if (b != nullptr)
      VF(BIO_free)(b);
  rec->in_bio = rec->out_bio = nullptr;
  // A failed client session must not be resumed by the next connection.
  if (h->state == KSSL_STATE_FAILED)
    KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
  else
    KuvISSLReleaseCacheEntry(&rec->cache_entry, 0);
  h->cred_hdl = nullptr;
  rec->pse_name = nullptr;
  KuvISSLReleaseCTX(&rec->ctx, 0);
  velmssl_FreeText(&rec->server_name);
  velmssl_FreeText(&rec->alpn_result);
  free(rec->rbuf.data);
  memset(rec, 0, sizeof *rec);
  free(rec);
  h->impl_session = nullptr;
  return haveWrite ? writeRc : shutRc;
}

int velmssl_socket_prepare(KSSL_HDL h) {
  VELM_SESSION *rec = velmssl_session(h);
  const bool blocking = h->blockmode == KSSL_BLOCKMODE_OLD;
  int rc = h->si_sock != nullptr ? KuvISSLSiSetBlockmode(h->si_sock, blocking ? 1 : 0)
                                 : KuvISSLNiSetBlockmode(h->ni_hdl, blocking ? 1 : 0);
  if (rc != 0)
    return rc;
  rc = velmssl_SocketStatus(h, blocking ? 1 : 0);
  if (rc != 0)
    return rc;
  if (h->si_sock == nullptr) {
    rc = KuvISSLGetSiSockFromNiHdl(h->ni_hdl, &h->si_sock_copy);
    if (rc != 0)
      return rc;
    h->si_sock = &h->si_sock_copy;
  }
  rec->hs_in_progress = 1;
  rec->hs_output_pending = 1;
  if (h->role == KSSL_ROLE_SERVER)
    rec->first_record_pending = 1;
  if (blocking)
    return 0;
  return non_blocking_avail ? 0 : KSSLERR_LIB_WITHOUT_NONBLOCK;
}

int velmssl_Create_SSL(KSSL_HDL h, VELM_SESSION *rec, KSSL_ROLE_T role) {
  static const char func[] = "velmssl_Create_SSL";
  KUVCR_SSL *ssl = nullptr;
  if (VF(SSL_new)(&ssl, static_cast<KUVCR_CTX *>(rec->ctx->ssl_ctx)) != 1 || ssl == nullptr) {
    velmssl_ErrTrace(func, "SSL_new", h, nullptr, 0);
    return KSSLERR_SSL_NEW;
  }
  int rc = 0;
  const char *failed = nullptr;
  if (VF(SSL_set_type)(ssl, role == KSSL_ROLE_SERVER ? KUVCR_TYPE_SERVER : KUVCR_TYPE_CLIENT) != 1) {
    failed = "SSL_set_type";
    rc = KSSLERR_SSL_SET_TYPE;
  } else if (VF(SSL_set_verify_mode)(ssl, rec->verify_mode) != 1) {
    failed = "SSL_set_verify_mode";
    rc = KSSLERR_SSL_SET_VERIFY_MODE;
  } else if (h->alpn_list.alpn_count > 0 && VF(SSL_set_alpn_protocols) != nullptr) {
    rc = velmssl_push_alpn_list(nullptr, ssl, &h->alpn_list);
  }
  if (failed != nullptr)
    velmssl_ErrTrace(func, failed, h, ssl, 0);
  if (rc != 0) {
    if (VF(SSL_free)(ssl) != 1)
      velmssl_ErrTrace(func, "SSL_free", h, nullptr, 0);
    return rc;
  }
  rec->ssl = ssl;
  return 0;
}

namespace {

// The session takes a reference on the context of a default credential.
int velmssl_UseDefaultCtx(KSSL_HDL h, VELM_SESSION *rec, CRED_HDL cred) {
  int rc = KuvISSLUseCTXbyCredHdl(cred, &rec->ctx);
  if (rc != 0)
    return rc;
  h->cred_hdl = cred;
  rec->pse_name = rec->ctx->cred_name;
  return 0;
}

} // namespace

int velmssl_SSL_prepare(KSSL_HDL h) {
  static const char func[] = "velmssl_SSL_prepare";
  VELM_SESSION *rec = velmssl_session(h);
  velmssl_ClearErrors();
  const int mode = velmssl_VerifyModeOf(h->role, h->auth_type);
  if (mode < 0)
    return KSSLERR_BAD_AUTH_TYPE;
  rec->verify_mode = mode;
  int rc = 0;
  if (h->role == KSSL_ROLE_SERVER) {
    if (rec->ctx == nullptr) {
      if (server_cred_hdl == nullptr)
        return KSSLERR_CRED_NOT_FOUND;
      if (h->cred_bundle != nullptr)
        return KSSLERR_MISSING_SESSION_CRED;
      if ((rc = velmssl_UseDefaultCtx(h, rec, server_cred_hdl)) != 0)
        return rc;
    }
    if (rec->pse_name == nullptr)
      rec->pse_name = rec->ctx->cred_name;
    KuvISSLServerCacheExpiration(rec->ctx, 0);
    if ((rc = velmssl_Create_SSL(h, rec, h->role)) != 0)
      return rc;
  } else {
    if (rec->ctx == nullptr) {
      CRED_HDL def = h->role == KSSL_ROLE_ANON_CLIENT ? anon_cred_hdl : client_cred_hdl;
      if (def == nullptr)
        return KSSLERR_CRED_NOT_FOUND;
      if ((rc = velmssl_UseDefaultCtx(h, rec, def)) != 0)
        return rc;
    }
    if (rec->pse_name == nullptr)
      rec->pse_name = rec->ctx->cred_name;
    if ((rc = velmssl_Create_SSL(h, rec, h->role)) != 0)
      return rc;
    const char *target = h->target_hostname;
    int cacheRc = KuvISSLUseSessionCache(target, target != nullptr ? static_cast<int64_t>(strlen(target)) : 0,
                                         rec->server_name, rec->ctx->ssl_ctx, h->auth_type, rec->ssl,
                                         velmssl_CopySessionBySSL, &rec->cache_entry);
    if (rec->server_name != nullptr) {
      int r = VF(SSL_ctrl) != nullptr ? VF(SSL_ctrl)(rec->ssl, KUVCR_CTRL_SET_SNI, nullptr, rec->server_name) : 0;
      if (r != 1)
        KuvISSLTrc(1, "  SSL:SSL_ctrl(SSL_CTRL_SET_TLSEXT_SNI_HOSTNAME) FAILED with rc=%d\n", r);
    }
    if (cacheRc != 0)
      return cacheRc;
  }
  if (h->blockmode == KSSL_BLOCKMODE_OLD) {
    if (VF(SSL_set_fd)(rec->ssl, h->si_sock->socketNo) != 1) {
      velmssl_ErrTrace(func, "SSL_set_fd(socket)", h, rec->ssl, 0);
      return KSSLERR_SSL_SET_FD;
    }
    return 0;
  }
  if (VF(BIO_new)(&rec->in_bio, KUVCR_BIO_TYPE_MEM) != 1 || VF(BIO_new)(&rec->out_bio, KUVCR_BIO_TYPE_MEM) != 1) {
    velmssl_ErrTrace(func, "BIO_new(BIO_TYPE_MEM)", h, rec->ssl, 0);
    return KSSLERR_BIO_MEM_NEW;
  }
  if (VF(SSL_set_bio)(rec->ssl, rec->in_bio, rec->out_bio) != 1) {
    velmssl_ErrTrace(func, "SSL_set_bio(SSL,BIO_MEM_read,BIO_MEM_write)", h, rec->ssl, 0);
    return KSSLERR_SSL_SET_BIO;
  }
  // The SSL object owns them now.
  KUVCR_BIO *in = rec->in_bio, *out = rec->out_bio;
  rec->in_bio = rec->out_bio = nullptr;
  if (VF(SSL_set_read_ahead_mode)(rec->ssl, 1) != 1)
    velmssl_ErrTrace(func, "SSL_set_read_ahead_mode(ON)", h, rec->ssl, 0);
  if (VF(BIO_mem_get_mem)(out, &rec->out_mem) != 1 || rec->out_mem == nullptr ||
      VF(BIO_mem_get_mem)(in, &rec->in_mem) != 1 || rec->in_mem == nullptr) {
    rec->in_mem = rec->out_mem = nullptr;
    velmssl_ErrTrace(func, "BIO_mem_get_mem", h, rec->ssl, 0);
    return KSSLERR_BIO_ERROR;
  }
  return 0;
}

void velmssl_get_protocol_versions(KUVCR_SSL *ssl, const char **negotiated, const char **peer) {
  *negotiated = *peer = "v?.?";
  int n = 0, p = 0;
  if (ssl != nullptr && VF(SSL_get_protocol_version_numbers) != nullptr &&
      VF(SSL_get_protocol_version_numbers)(ssl, &n, &p) == 1) {
    *negotiated = KuvISSLProtoVersString(n);
    *peer = KuvISSLProtoVersString(p);
  }
}

int velmssl_get_alpn_result(const char *op, VELM_SESSION *rec) {
  if (rec->ssl == nullptr || VF(SSL_get_alpn_protocol) == nullptr)
    return 0;
  char buf[256];
  int len = 255;
  if (VF(SSL_get_alpn_protocol)(rec->ssl, buf, &len) != 1) {
    KuvISSLTrc(2, "  Huh?  SSL::SSL_get_alpn_protocol() failed!?\n");
    return 0;
  }
  if (len < 0)
    len = 0;
  if (len > 255)
    len = 255;
  buf[len] = '\0';
  KuvISSLTrc(3, "  ALPN-result: \"%.256s\"\n", buf);
  if (buf[0] != '\0') {
    char *copy = strdup(buf);
    if (copy == nullptr) {
      KuvISSLTrc(1, "%.64s(): out of memory for the ALPN result\n", op);
      return KSSLERR_OUT_OF_MEMORY;
    }
    free(rec->alpn_result);
    rec->alpn_result = copy;
  }
  return 0;
}

void velmssl_get_session_id(VELM_SESSION *rec, unsigned char *buf, int32_t *len) {
  static const char func[] = "velmssl_get_session_id";
  memset(buf, 0, static_cast<size_t>(*len));
  KUVCR_SESSION *session = nullptr;
  int n = *len;
  if (VF(SSL_get_session)(rec->ssl, &session) != 1 || session == nullptr) {
    velmssl_ErrTrace(func, "SSL_get_session", nullptr, rec->ssl, 0);
    *len = 0;
    return;
  }
  if (VF(SSL_SESSION_get_session_id)(session, buf, &n) != 1) {
    velmssl_ErrTrace(func, "SSL_SESSION_get_session_id", nullptr, rec->ssl, 0);
    *len = 0;
    return;
  }
  *len = n < 0 ? 0 : (n > *len ? *len : n);
}

void velmssl_FreeSSL(void *ssl) {
  if (ssl != nullptr && VF(SSL_free) != nullptr)
    VF(SSL_free)(static_cast<KUVCR_SSL *>(ssl));
}

int velmssl_CopySessionBySSL(void *ssl, void *cached) {
  static const char func[] = "velmssl_CopySessionBySSL";
  if (VF(SSL_set_session_by_ssl)(static_cast<KUVCR_SSL *>(ssl), static_cast<KUVCR_SSL *>(cached)) != 1) {
    KuvISSLTrc(3, "  %.64s(): SSL_set_session_by_ssl() failed!\n", func);
    velmssl_ErrTrace(func, "SSL_set_session_by_ssl", nullptr, static_cast<KUVCR_SSL *>(ssl), 0);
    return KSSLERR_INTERNAL_BUG;
  }
  return 0;
}

void velmssl_AddSSL2Cache(KSSL_HDL h, int deleteFirst) {
  static const char func[] = "velmssl_AddSSL2Cache";
  VELM_SESSION *rec = velmssl_session(h);
  if (deleteFirst)
    KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
  if (rec->session_id_len == 0) {
    KuvISSLTrc(2, "  %.64s(): session_id_len==0 -- session not cache-able\n", func);
    KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
    return;
  }
  if (kssl_client_cache_size <= 0)
    return;
  KuvISSLTrc(3, "  %.64s(): Creating new KSSL_CACHE entry\n", func);
  KUVCR_SSL *copy = nullptr;
  if (VF(SSL_duplicate)(rec->ssl, &copy) != 1 || copy == nullptr) {
    velmssl_ErrTrace(func, "SSL_duplicate", h, rec->ssl, 0);
    return;
  }
  const char *target = h->target_hostname;
  KSSL_CACHE_ENTRY *entry = nullptr;
  int rc = KuvISSLAddToCache(target, target != nullptr ? static_cast<int64_t>(strlen(target)) : 0, rec->server_name,
                             rec->ctx, h->auth_type, copy, velmssl_FreeSSL, &entry);
  if (rc != 0 || entry == nullptr) {
    if (VF(SSL_free)(copy) != 1)
      velmssl_ErrTrace(func, "SSL_free", h, nullptr, 0);
    return;
  }
  KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
  rec->cache_entry = entry;
}

void velmssl_cli_cache_update_on_renego(KSSL_HDL h) {
  VELM_SESSION *rec = velmssl_session(h);
  unsigned char id[32];
  int32_t len = sizeof id;
  velmssl_get_session_id(rec, id, &len);
  if (len == 0 || (len == rec->session_id_len && memcmp(id, rec->session_id, static_cast<size_t>(len)) == 0))
    return;
  memcpy(rec->session_id, id, static_cast<size_t>(len));
  rec->session_id_len = len;
  velmssl_AddSSL2Cache(h, 0);
  if (ct_level >= 2)
    velmssl_ShowCaDNames(rec->ssl, 2, 1);
  if (ct_level >= 3)
    KuvISSLHexDump(3, "renego SSL session ID", rec->session_id, static_cast<size_t>(rec->session_id_len));
}

// The peer's close, with or without its close_notify, ends the session
// quietly whichever call saw it.
static bool velmssl_closed_by_peer(int code, unsigned long e) {
  if (code <= KUVCR_IO_RECEIVED_CLOSE_NOTIFY) {
    KuvISSLTrc(3, "  peer has closed connection\n");
    velmssl_ClearErrors();
    return true;
  }
  if (e == KUVCR_E_NO_CLOSE_NOTIFY) {
    KuvISSLTrc(2, "  no SSL close notify alert messages have been exchanged\n");
    velmssl_ClearErrors();
    return true;
  }
  return false;
}

int velmssl_server_handshake_final(const char *op, const char *call, int defaultRc, KSSL_HDL h, int rc) {
  VELM_SESSION *rec = velmssl_session(h);
  KUVCR_SSL *ssl = rec->ssl;
  const char *negotiated = nullptr, *peerVersion = nullptr;
  velmssl_get_protocol_versions(ssl, &negotiated, &peerVersion);
  if (velmssl_HasAlpnList(h, rec)) {
    int arc = velmssl_get_alpn_result(op, rec);
    if (arc != 0)
      return arc;
  }
  if (rc <= 0) {
    const unsigned long e = velmssl_LastError();
    const int state = velmssl_StateOf(ssl);
    const int code = velmssl_IoCode(ssl, rc);
    if (code == KUVCR_IO_SSL && state == kStateNoTls && e == KUVCR_E_NO_TLS) {
      KuvISSLTrc(2, "  %.64s(): client doesn't talk SSL!\n", op);
      velmssl_ClearErrors();
      return KSSLERR_NO_SSL_REQUEST;
    }
    if (e == KUVCR_E_NO_SHARED_CIPHER || e == KUVCR_E_NO_CIPHERS) {
      KuvISSLTrc(1, " *** ERROR => No common SSL ciphersuite with SSL client!\n");
      if (ct_level >= 2) {
        velmssl_show_ssl_cipher_suites(ssl, op, 2);
        velmssl_show_client_cipher_suites(ssl, op, 2);
      }
      velmssl_ErrTrace_detail(h, call);
      return KSSLERR_NO_COMMON_CIPHERSUITE;
    }
    if (e == KUVCR_E_INAPPROPRIATE_FALLBACK) {
      KuvISSLTrc(1, " *** SSL-Info: Client-requested \"Kick Me\" Handshake failure (rfc7507 TLS_FALLBACK_SCSV)\n");
      velmssl_ErrTrace_detail(h, call);
      return KSSLERR_INAPPROPRIATE_FALLBACK;
    }
    if (e == KUVCR_E_NO_CLIENT_CERT) {
      KuvISSLTrc(1, " *** SSL-Info: Server-configured Handshake failure, client did not send _required_ client "
                    "cert\n");
      velmssl_ErrTrace_detail(h, call);
      return KSSLERR_MISSING_CLIENT_CERT;
    }
    if (velmssl_closed_by_peer(code, e))
      return KSSLERR_CONN_CLOSED;
    // A verdict of the library stands even when the client has gone after
    // its alert; only a failure without one is laid at the socket's door.
    const bool known = e == KUVCR_E_NO_COMMON_ALPN || e == KUVCR_E_PROTOCOL_VERSION || e == KUVCR_E_CERT_TIME ||
                       e == KUVCR_E_CERT_UNTRUSTED || e == KUVCR_E_HANDSHAKE_FAILURE;
    if (!known) {
      const int src = velmssl_SocketStatus(h, h->blockmode == KSSL_BLOCKMODE_OLD ? 1 : 0);
      if (src != 0) {
        velmssl_ClearErrors();
        return src;
      }
    }
    velmssl_showstate(ssl);
    if (e == KUVCR_E_NO_COMMON_ALPN)
      return KSSLERR_ALPN_NO_COMMON_PROTOCOL;
    velmssl_ErrTrace_detail(h, call);
    velmssl_ErrTrace(op, call, h, ssl, rc);
    if (e == KUVCR_E_PROTOCOL_VERSION)
      return KSSLERR_UNSUPP_PROTOCOL_VERSION;
    if (VF(SSL_get_peer_certificates)(ssl, &rec->peer_certs) != 1)
      velmssl_ClearErrors();
    return e == KUVCR_E_CERT_TIME           ? KSSLERR_PEER_CERT_EXPIRED
           : e == KUVCR_E_CERT_UNTRUSTED    ? KSSLERR_PEER_CERT_UNTRUSTED
           : e == KUVCR_E_HANDSHAKE_FAILURE ? KSSLERR_HANDSHAKE_FAILURE
                                            : defaultRc;
  }
  int resumed = 0;
  if (VF(SSL_is_session_resumed)(ssl, &resumed) != 1)
    velmssl_ErrTrace(op, "SSL_is_session_resumed", h, ssl, rc);
  if (ct_level >= 3) {
    velmssl_show_ssl_cipher_suites(ssl, op, 3);
    velmssl_show_client_cipher_suites(ssl, op, 3);
  }
  const int state = velmssl_StateOf(ssl);
  if (state != kStateConnected)
    velmssl_showstate(ssl);
  const int lineLevel = state == kStateConnected ? 3 : 1;
  bool havePeer = false;
  if (h->auth_type != KSSL_AUTH_NO_CLIENT_CERT) {
    rec->peer_certs = nullptr;
    if (VF(SSL_get_peer_certificates)(ssl, &rec->peer_certs) == 1 && rec->peer_certs != nullptr) {
      int n = 1;
      while (VF(aux_get_Certificate_n_from_Certificates)(rec->peer_certs, n + 1) != nullptr)
        ++n;
      havePeer = true;
      h->client_cert_received = 1;
      KuvISSLTrc(3, "  %.32s Client Certificate available (FCPath-Len= %d)\n",
                 h->auth_type == KSSL_AUTH_ASK_CLIENT_CERT ? "Optional" : "REQUIRED", n - 1);
    } else {
      rec->peer_certs = nullptr;
      if (velmssl_LastError() == KUVCR_E_NO_PEER_CERTS)
        velmssl_ClearErrors();
      else
        velmssl_ErrTrace(op, "SSL_get_peer_certificates", h, ssl, rc);
      KuvISSLTrc(lineLevel, "  No Client Certificate\n");
    }
  } else {
    KuvISSLTrc(lineLevel, "  No Client Cert requested (AUTH_%.64s)\n", KuvISSLAuthTypeName(h->auth_type));
  }
  if (state != kStateConnected) {
    KSSL_TRC_ERR("%.64s(): incomplete SSL handshake\n", op);
    return KSSLERR_UNKNOWN_BEHAVIOUR;
  }
  if (h->auth_type == KSSL_AUTH_REQUIRE_CLIENT_CERT && !havePeer) {
    KuvISSLTrc(3, "  Stop! Required client certificate not present\n");
    return KSSLERR_NO_CLIENT_CERT;
  }
  velmssl_TraceNewOrResumed(op, ssl, resumed != 0, negotiated);
  if (!resumed) {
    KUVCR_SESSION *session = nullptr;
    if (VF(SSL_get_session)(ssl, &session) != 1 || session == nullptr)
      velmssl_ErrTrace(op, "SSL_get_session", h, ssl, rc);
    else if (VF(SSL_SESSION_set_timeout)(session, rec->ctx != nullptr ? rec->ctx->cache_lifetime : 0) != 1)
      velmssl_ErrTrace(op, "SSL_SESSION_set_timeout", h, ssl, rc);
  }
  rec->session_id_len = sizeof rec->session_id;
  velmssl_get_session_id(rec, rec->session_id, &rec->session_id_len);
  h->resumed = resumed ? 1 : 0;
  velmssl_TraceSessionId(rec, h);
  return 0;
}

int velmssl_client_handshake_final(const char *op, const char *call, int defaultRc, KSSL_HDL h, int rc) {
  VELM_SESSION *rec = velmssl_session(h);
  int result = 0;
  KUVCR_SSL *ssl = rec->ssl;
  const char *negotiated = nullptr, *peerVersion = nullptr;
  velmssl_get_protocol_versions(ssl, &negotiated, &peerVersion);
  int resumed = 0;
  bool resumedKnown = false;
  if (velmssl_HasAlpnList(h, rec))
    result = velmssl_get_alpn_result(op, rec);
  if (result == 0) {
    resumedKnown = VF(SSL_is_session_resumed)(ssl, &resumed) == 1;
    if (rc <= 0) {
      velmssl_showstate(ssl);
      const unsigned long e = velmssl_LastError();
      if (e == KUVCR_E_ALPN_ABORTED) {
        result = KSSLERR_ALPN_SERVER_ABORTED;
      } else {
        velmssl_ErrTrace_detail(h, call);
        if (!(resumedKnown && resumed) && (ct_level >= 2 || e == KUVCR_E_CLIENT_CERT_REJECTED))
          velmssl_ShowCaDNames(ssl, 1, 0);
        velmssl_ErrTrace(op, call, h, ssl, rc);
        if (VF(SSL_get_peer_certificates)(ssl, &rec->peer_certs) != 1)
          velmssl_ClearErrors();
        result = e == KUVCR_E_CERT_TIME           ? KSSLERR_PEER_CERT_EXPIRED
                 : e == KUVCR_E_CERT_UNTRUSTED    ? KSSLERR_PEER_CERT_UNTRUSTED
                 : e == KUVCR_E_HANDSHAKE_FAILURE ? KSSLERR_HANDSHAKE_FAILURE
                                                  : defaultRc;
      }
    } else {
      const int state = velmssl_StateOf(ssl);
      if (state != kStateConnected)
        velmssl_showstate(ssl);
      if (resumedKnown) {
        int v = -1;
        if (VF(SSL_ctrl) != nullptr && VF(SSL_ctrl)(ssl, KUVCR_CTRL_CLIENT_CERT_STATUS, &v, nullptr) == 1 && v != -1) {
          static const char *const texts[] = {"no CertRequest", "no CertRequest",  "CertReq-NoCert",  "CertReq+CertSent",
                                              "bad CertRequest", "bad CertRequest", "noCert(--)",      "withCert",
                                              "noCert(?-!)",     "withCert",        "noCert(badreq)",  "withCert"};
          const int r = (v & 0xff) < 3 ? (v & 0xff) : 0;
          const int s = ((v >> 8) & 0xff) < 2 ? ((v >> 8) & 0xff) : 0;
          if (!resumed)
            KuvISSLTrc(3, "  SSLSessionStart: %.20s SSL session (%.32s) %.32s\n",
                       h->handshake_count <= 1 ? "new" : "renego", negotiated, texts[r * 2 + s]);
          else
            KuvISSLTrc(3, "  SSLSessionStart: resumed SSL session (%.32s) %.32s\n", negotiated, texts[(r + 3) * 2 + s]);
        }
      } else {
        velmssl_ErrTrace(op, "SSL_is_session_resumed", h, ssl, rc);
        if (state == kStateConnected)
          result = KSSLERR_UNKNOWN_BEHAVIOUR;
      }
      rec->peer_certs = nullptr;
      if (result == 0 && (VF(SSL_get_peer_certificates)(ssl, &rec->peer_certs) != 1 || rec->peer_certs == nullptr)) {
        rec->peer_certs = nullptr;
        if (velmssl_LastError() == KUVCR_E_NO_PEER_CERTS)
          velmssl_ClearErrors();
        else
          velmssl_ErrTrace(op, "SSL_get_peer_certificates", h, ssl, rc);
        if (state == kStateConnected)
          result = KSSLERR_UNKNOWN_BEHAVIOUR;
      }
      if (result == 0 && rec->peer_certs != nullptr) {
        int n = 1;
        while (VF(aux_get_Certificate_n_from_Certificates)(rec->peer_certs, n + 1) != nullptr)
          ++n;
        h->client_cert_received = 1;
        KuvISSLTrc(3, "  Server Certificate available (FCPath-Len= %d)\n", n - 1);
        if (ct_level >= 2 && !resumed)
          velmssl_ShowCaDNames(ssl, 2, 0);
        if (state == kStateConnected) {
          velmssl_TraceNewOrResumed(op, ssl, resumed != 0, negotiated);
          rec->session_id_len = sizeof rec->session_id;
          velmssl_get_session_id(rec, rec->session_id, &rec->session_id_len);
          if (!resumed)
            velmssl_AddSSL2Cache(h, 1);
          h->resumed = resumed ? 1 : 0;
          velmssl_TraceSessionId(rec, h);
        } else {
          KSSL_TRC_ERR("%.64s(): incomplete SSL handshake\n", op);
          result = defaultRc;
        }
      } else if (result == 0) {
        KuvISSLTrc(3, "  Stop! Required server certificate not present\n");
        result = KSSLERR_NO_SERVER_CERT;
      }
    }
  }
  if (result != 0)
    KuvISSLDeleteFromCache(&rec->cache_entry, 0, 1);
  return result;
}

void velmssl_automagic_clientSNI(KSSL_HDL h) {
  VELM_SESSION *rec = velmssl_session(h);
  if (rec->server_name != nullptr) {
    if (kssl_csni_host_blacklist == nullptr) {
      const char *a = rec->server_name, *b = h->target_hostname != nullptr ? h->target_hostname : "";
      size_t i = 0;
      bool dot = false;
      while (a[i] != '\0' && b[i] != '\0') {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
          return;
        dot = dot || b[i] == '.';
        ++i;
      }
      const bool aEnd = a[i] == '\0' || a[i] == ':', bEnd = b[i] == '\0' || b[i] == ':';
      if (aEnd && bEnd && dot && i >= 5) {
        KuvISSLTrc(1, "  Disabling automagic TLSextSNI--Caller-supplied SNI detected for '%.255s'!\n", rec->server_name);
        kssl_client_sni_enabled = 0;
      }
      return;
    }
  } else if (h->target_hostname != nullptr) {
    // An address or an invalid name is refused there and leaves no name.
    VelmSSL_SetSessionParam(h, KSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, h->target_hostname);
    if (rec->server_name == nullptr)
      return;
    if (kssl_csni_host_blacklist == nullptr ||
        KuvISSLMatchHostList(rec->server_name, static_cast<int64_t>(strlen(rec->server_name)),
                             &kssl_csni_host_blacklist) != 0) {
      KuvISSLTrc(2, "  Automagically adding TLSextSNI for '%s'\n", rec->server_name);
      return;
    }
  } else {
    return;
  }
  if (KuvISSLMatchHostList(rec->server_name, static_cast<int64_t>(strlen(rec->server_name)),
                           &kssl_csni_host_blacklist) == 0) {
    KuvISSLTrc(2, "  TLSextSNI blacklisted Host '%.256s'\n", rec->server_name);
    velmssl_FreeText(&rec->server_name);
  }
}

int velmssl_check_TLSext_SNI(KSSL_HDL h, int recType, const unsigned char *rec, int32_t len) {
  static const char func[] = "velmssl_check_TLSextSNI";
  VELM_SESSION *s = velmssl_session(h);
  s->sni_examined = 1;
  if (rec == nullptr || len < 5 || recType != 22 || rec[0] != 22 || rec[1] != 3 || rec[2] > 15)
    return 0;
  const int rv0 = rec[1], rv1 = rec[2];
  const unsigned recLen = (static_cast<unsigned>(rec[3]) << 8) | rec[4];
  auto helloFailed = [&] {
    KuvISSLTrc(2, "%.32s(): parsing ClientHello failed\n", func);
    return 0;
  };
  if (static_cast<int64_t>(recLen) + 5 != len)
    return helloFailed();
  Cursor c{rec + 5, 0, recLen};
  unsigned type = 0;
  if (!c.U8(type))
    return helloFailed();
  if (type != 1)
    return 0;
  unsigned hi = 0, mid = 0;
  if (!c.U8(hi) || !c.U16(mid))
    return helloFailed();
  const unsigned msgLen = (hi << 16) | mid;
  if (msgLen <= 40 || msgLen + 4 != recLen)
    return helloFailed();
  unsigned cv0 = 0, cv1 = 0;
  if (!c.U8(cv0) || !c.U8(cv1) || cv0 != 3 || cv1 > 15)
    return helloFailed();
  unsigned n = 0;
  if (!c.Skip(32) || !c.U8(n) || n > 32 || !c.Skip(n))
    return helloFailed();
  if (!c.U16(n) || n <= 1 || (n & 1) != 0 || !c.Skip(n))
    return helloFailed();
  if (!c.U8(n) || n == 0 || !c.Skip(n))
    return helloFailed();
  if (c.at == c.end) {
    KuvISSLTrc(3, "  (%d,%d) ClientHello (clv=%d,%d) without TLS extensions\n", rv0, rv1, static_cast<int>(cv0),
               static_cast<int>(cv1));
    return 0;
  }
  auto extFailed = [&] {
    KuvISSLTrc(2, "%.32s(): parsing TLS extensions failed\n", func);
    return 0;
  };
  unsigned extTotal = 0;
  if (!c.U16(extTotal) || extTotal != c.end - c.at)
    return extFailed();
  while (c.at < c.end) {
    unsigned extType = 0, extLen = 0;
    if (!c.U16(extType) || !c.U16(extLen) || !c.Need(extLen))
      return extFailed();
    if (extType != 0 || extLen == 0) {
      c.Skip(extLen);
      continue;
    }
    Cursor e{c.p, c.at, c.at + extLen};
    unsigned listLen = 0;
    if (!e.U16(listLen) || !e.Need(listLen))
      return extFailed();
    e.end = e.at + listLen;
    while (e.at < e.end) {
      unsigned nameType = 0, nameLen = 0;
      if (!e.U8(nameType) || !e.U16(nameLen) || !e.Need(nameLen))
        return extFailed();
      if (nameType != 0 || nameLen == 0) {
        e.Skip(nameLen);
        continue;
      }
      if (nameLen >= 256)
        return extFailed();
      char *name = static_cast<char *>(malloc(nameLen + 1));
      if (name == nullptr)
        return 0;
      for (unsigned i = 0; i < nameLen; ++i) {
        const unsigned char ch = e.p[e.at + i];
        name[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : static_cast<char>(ch);
      }
      name[nameLen] = '\0';
      free(s->server_name);
      s->server_name = name;
      KuvISSLTrc(2, "  (%d,%d) ClientHello (clv=%d,%d) TLSextSNI=\"%.255s\"\n", rv0, rv1, static_cast<int>(cv0),
                 static_cast<int>(cv1), name);
      return 0;
    }
    return 0;
  }
  KuvISSLTrc(3, "  (%d,%d) ClientHello (clv=%d,%d), TLSexts but no SNI\n", rv0, rv1, static_cast<int>(cv0),
             static_cast<int>(cv1));
  return 0;
}

namespace {

const char *velmssl_KindName(int kind) {
  switch (kind) {
  case KSSL_BUNDLE_KIND_NAME: return "Matching";
  case KSSL_BUNDLE_KIND_DEFAULT: return "Default";
  case KSSL_BUNDLE_KIND_ANY: return "Fallback";
  default: return "?!";
  }
}

void velmssl_trace_cred(const VELM_SESSION *rec, CRED_HDL cred, KSSL_AUTH_T auth, int kind) {
  char sni[160];
  if (rec->server_name != nullptr && rec->server_name[0] != '\0')
    snprintf(sni, sizeof sni, "for TLSextSNI=\"%.128s\"", rec->server_name);
  else
    snprintf(sni, sizeof sni, "for no TLSextSNI");
  if (cred == nullptr)
    KuvISSLTrc(2, "  no %s cred_hdl configured %s\n", velmssl_KindName(kind), sni);
  else
    KuvISSLTrc(2, "  %s cred_hdl=%p  %s\n    (%.32s) PSE \"%.256s\"\n", velmssl_KindName(kind),
               static_cast<void *>(cred), sni, KuvISSLAuthTypeName(auth),
               cred->pse_name != nullptr ? cred->pse_name : "?!");
}

} // namespace

int velmssl_server_first_record(KSSL_HDL h, int recType, const unsigned char *data, int32_t len) {
  VELM_SESSION *rec = velmssl_session(h);
  rec->first_record_pending = 0;
  velmssl_check_TLSext_SNI(h, recType, data, len);
  if (h->cred_bundle != nullptr) {
    CRED_HDL cred = nullptr;
    int kind = 0;
    KuvISSLGetServerCredFromBundle(h->cred_bundle, rec->server_name, &cred, &kind);
    velmssl_trace_cred(rec, cred, h->auth_type, kind);
    if (cred == nullptr) {
      static const unsigned char unrecognizedName[7] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x70};
      static const unsigned char handshakeFailure[7] = {0x15, 0x03, 0x00, 0x00, 0x02, 0x02, 0x28};
      const bool named = rec->server_name != nullptr && rec->server_name[0] != '\0';
      int timeout = h->timeout;
      int32_t written = 0;
      KuvISSLNetWrite(h, named ? unrecognizedName : handshakeFailure, 7, &timeout, &written);
      return KSSLERR_SRVNAME_NOTSERVICED;
    }
    KuvISSLReleaseCTX(&rec->ctx, 0);
    h->cred_hdl = nullptr;
    int rc = KuvISSLUseCTXbyCredHdl(cred, &rec->ctx);
    if (rc != 0)
      return rc;
    h->cred_hdl = cred;
    rec->pse_name = rec->ctx->cred_name;
  }
  return velmssl_SSL_prepare(h);
}

int VelmSSL_SessionStart(KSSL_HDL h) {
  VELM_SESSION *rec = velmssl_session(h);
  h->resumed = 0;
  int rc = velmssl_socket_prepare(h);
  if (rc != 0)
    return rc;
  if (velmssl_IsClient(h) && kssl_client_sni_enabled)
    velmssl_automagic_clientSNI(h);
  if ((rc = velmssl_SSL_prepare(h)) != 0)
    return rc;
  rec->first_record_pending = 0;
  if (h->role == KSSL_ROLE_SERVER)
    return velmssl_server_handshake_final("VelmSSL_SessionStart", "SSL_accept", KSSLERR_SSL_ACCEPT, h,
                                          VF(SSL_accept)(rec->ssl));
  return velmssl_client_handshake_final("VelmSSL_SessionStart", "SSL_connect", KSSLERR_SSL_CONNECT, h,
                                        VF(SSL_connect)(rec->ssl));
}

int VelmSSL_SessionStartNB(KSSL_HDL h) {
  static const char func[] = "VelmSSL_SessionStartNB";
  VELM_SESSION *rec = velmssl_session(h);
  h->io_state = 0;
  h->state = KSSL_STATE_HANDSHAKE;
  int rc = velmssl_socket_prepare(h);
  if (rc == 0 && rec->rbuf.capacity < 3500) {
    unsigned char *data = static_cast<unsigned char *>(realloc(rec->rbuf.data, 4064));
    if (data == nullptr)
      rc = KSSLERR_OUT_OF_MEMORY;
    else {
      rec->rbuf.data = data;
      rec->rbuf.capacity = 4064;
    }
  }
  int32_t n = 0;
  unsigned char none = 0;
  if (rc == 0 && h->role == KSSL_ROLE_SERVER) {
    rc = fp_SSLwrap->ReadNB(h, &none, 0, &n);
  } else if (rc == 0) {
    if (kssl_client_sni_enabled)
      velmssl_automagic_clientSNI(h);
    rc = velmssl_SSL_prepare(h);
    if (rc == 0) {
      const int r = VF(SSL_connect)(rec->ssl);
      if (r < 1 && !(r == -1 && velmssl_IoCode(rec->ssl, r) == KUVCR_IO_SHOULD_READ)) {
        velmssl_ErrTrace(func, "SSL_connect", h, rec->ssl, r);
        velmssl_showstate(rec->ssl);
        h->state = KSSL_STATE_FAILED;
        return KSSLERR_SSL_CONNECT;
      }
      rc = fp_SSLwrap->WriteNB(h, &none, 0, &n);
      if (rc == KSSLERR_CONN_CLOSED) {
        velmssl_client_handshake_final(func, "SSL_write", KSSLERR_SSL_WRITE, h, 1);
        h->state = KSSL_STATE_FAILED;
      }
    }
  }
  if (rc != 0 && rc != KSSLERR_EWOULDBLOCK)
    h->state = KSSL_STATE_FAILED;
  return rc;
}

// ---- session parameters ------------------------------------------------------------------

namespace {

int velmssl_SetServerName(KSSL_HDL h, const char *text) {
  static const char func[] = "VelmSSL_SetSessionParam";
  VELM_SESSION *rec = velmssl_session(h);
  if (VF(SSL_ctrl) == nullptr)
    return KSSLERR_NOT_SUPPORTED_BY_LIB;
  if (text == nullptr || text[0] == '\0') {
    velmssl_FreeText(&rec->server_name);
    return 0;
  }
  const char *colon = strchr(text, ':');
  if (colon != nullptr && strchr(colon + 1, ':') != nullptr)
    return KSSLERR_BAD_SRVNAME;
  const size_t len = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
  if (len >= 256) {
    KSSL_TRC_ERR("%.32s(): supplied hostname too long (%lu chars, max=255)\n", func, static_cast<unsigned long>(len));
    return KSSLERR_BAD_SRVNAME;
  }
  if (len == 0)
    return KSSLERR_BAD_SRVNAME;
  char *name = static_cast<char *>(malloc(len + 1));
  if (name == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  bool letter = false, ok = true;
  for (size_t i = 0; i < len; ++i) {
    char ch = text[i];
    if (ch >= 'A' && ch <= 'Z')
      ch = static_cast<char>(ch - 'A' + 'a');
    if (ch >= 'a' && ch <= 'z')
      letter = true;
    else if (!((ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_'))
      ok = false;
    name[i] = ch;
  }
  name[len] = '\0';
  if (!ok || !letter) {
    free(name);
    return KSSLERR_BAD_SRVNAME;
  }
  free(rec->server_name);
  rec->server_name = name;
  return 0;
}

// A text parameter: the length reported (with the terminator when counted
// is 1), then the text with its terminator when the buffer holds one byte
// more than that length.
int velmssl_PutText(const char *text, int counted, int *len, char *buf, int cap) {
  if (text == nullptr) {
    *len = 0;
    return 0;
  }
  *len = static_cast<int>(strlen(text)) + counted;
  if (buf == nullptr)
    return 0;
  if (cap < *len + 1)
    return KSSLERR_BUFFER_TOO_SMALL;
  memcpy(buf, text, strlen(text) + 1);
  return 0;
}

int velmssl_GetServerName(KSSL_HDL h, int *len, char *buf) {
  VELM_SESSION *rec = velmssl_session(h);
  const int cap = *len;
  if (buf != nullptr && cap > 0)
    buf[0] = '\0';
  // A client's own name is counted with its terminator.
  if (h->role != KSSL_ROLE_SERVER)
    return velmssl_PutText(rec->server_name, 1, len, buf, cap);
  if (h->blockmode != KSSL_BLOCKMODE_OLD) {
    if (!rec->sni_examined) {
      *len = 0;
      return KSSLERR_SESSION_NOT_STARTED;
    }
    return velmssl_PutText(rec->server_name, 1, len, buf, cap);
  }
  if (VF(SSL_ctrl) == nullptr)
    return KSSLERR_NOT_SUPPORTED_BY_LIB;
  if (rec->ssl == nullptr) {
    *len = 0;
    return KSSLERR_SESSION_NOT_STARTED;
  }
  char name[256];
  int n = sizeof name;
  if (VF(SSL_ctrl)(rec->ssl, KUVCR_CTRL_GET_SNI, &n, name) != 1 || n < 0 || n >= static_cast<int>(sizeof name)) {
    KuvISSLTrc(1, "  SSL:SSL_ctrl(SSL_CTRL_GET_TLSEXT_SNI_HOSTNAME) FAILED!\n");
    *len = 0;
    return KSSLERR_SSL_CTRL;
  }
  name[n] = '\0';
  return velmssl_PutText(name, 0, len, buf, cap);
}

int velmssl_GetTlsUnique(KSSL_HDL h, int *len, unsigned char *buf) {
  VELM_SESSION *rec = velmssl_session(h);
  const int cap = *len;
  if (VF(SSL_ctrl) == nullptr)
    return KSSLERR_NOT_SUPPORTED_BY_LIB;
  if (h->state != KSSL_STATE_ESTABLISHED || rec->ssl == nullptr) {
    *len = 0;
    return KSSLERR_SESSION_NOT_STARTED;
  }
  unsigned char bytes[128];
  int n = sizeof bytes;
  if (VF(SSL_ctrl)(rec->ssl, KUVCR_CTRL_TLS_UNIQUE, &n, bytes) != 1 || n < 0 || n > static_cast<int>(sizeof bytes)) {
    KuvISSLTrc(1, "  SSL:SSL_ctrl(SSL_CTRL_GET_CHBIND_TLS_UNIQUE) FAILED!\n");
    velmssl_ClearErrors();
    *len = 0;
    return KSSLERR_SSL_CTRL;
  }
  *len = n;
  if (buf == nullptr)
    return 0;
  if (cap < n + 1)
    return KSSLERR_BUFFER_TOO_SMALL;
  memcpy(buf, bytes, static_cast<size_t>(n));
  return 0;
}

int velmssl_GetAlpnResult(KSSL_HDL h, int *len, char *buf) {
  VELM_SESSION *rec = velmssl_session(h);
  const int cap = *len;
  if (buf != nullptr && cap > 0)
    buf[0] = '\0';
  if (h->state != KSSL_STATE_ESTABLISHED) {
    *len = 0;
    return KSSLERR_SESSION_NOT_STARTED;
  }
  if (!velmssl_HasAlpnList(h, rec)) {
    *len = 0;
    return 0;
  }
  if (VF(SSL_get_alpn_protocol) == nullptr)
    return KSSLERR_NOT_SUPPORTED_BY_LIB;
  return velmssl_PutText(rec->alpn_result, 0, len, buf, cap);
}

} // namespace

int VelmSSL_SetSessionParam(KSSL_HDL h, int param, int, void *parg) {
  switch (param) {
  case KSSL_SPARAM_TLSEXT_SNI_HOSTNAME:
    return velmssl_SetServerName(h, static_cast<const char *>(parg));
  case KSSL_SPARAM_TLSEXT_ALPN_LIST:
    if (VF(SSL_set_alpn_protocols) == nullptr || VF(SSL_get_alpn_protocol) == nullptr)
      return KSSLERR_NOT_SUPPORTED_BY_LIB;
    return KuvISSLParseAlpnList(static_cast<const char *>(parg), &h->alpn_list);
  default: return KSSLERR_UNKNOWN_SESSION_PARAM;
  }
}

int VelmSSL_GetSessionParam(KSSL_HDL h, int param, int *len, void *buf) {
  switch (param) {
  case KSSL_SPARAM_TLSEXT_SNI_HOSTNAME:
    return velmssl_GetServerName(h, len, static_cast<char *>(buf));
  case KSSL_SPARAM_CHBIND_TLS_UNIQUE:
    return velmssl_GetTlsUnique(h, len, static_cast<unsigned char *>(buf));
  case KSSL_SPARAM_TLSEXT_ALPN_RESULT:
    return velmssl_GetAlpnResult(h, len, static_cast<char *>(buf));
  default:
    *len = 0;
    return KSSLERR_UNKNOWN_SESSION_PARAM;
  }
}

// ---- blocking reading and writing --------------------------------------------------------------

int velmssl_read_error(const char *op, KSSL_HDL h, int rc) {
  VELM_SESSION *rec = velmssl_session(h);
  if (rc > 0)
    return 0;
  const unsigned long e = velmssl_LastError();
  const int code = velmssl_IoCode(rec->ssl, rc);
  if (rc == 0) {
    if (code > KUVCR_IO_RECEIVED_CLOSE_NOTIFY) {
      if (e == KUVCR_E_NO_CLOSE_NOTIFY) {
        KuvISSLTrc(2, "  no SSL close notify alert messages have been exchanged\n");
        velmssl_ClearErrors();
      } else if (e == KUVCR_E_NOT_AVAILABLE) {
        KuvISSLTrc(3, "  Huh? Returning CONN_CLOSED for missing method error...\n");
        velmssl_ClearErrors();
      } else {
        velmssl_ErrTrace(op, "SSL_read", h, rec->ssl, rc);
      }
    } else {
      KuvISSLTrc(3, "  peer has closed connection\n");
      velmssl_ClearErrors();
    }
    return KSSLERR_CONN_CLOSED;
  }
  if (velmssl_closed_by_peer(code, e))
    return KSSLERR_CONN_CLOSED;
  if (e == KUVCR_E_NOT_AVAILABLE) {
    KuvISSLTrc(3, "  Huh? Converting ESSL_API_FUNCTIONALITY_NOT_AVAILABLE into CONN_CLOSED\n");
    velmssl_ClearErrors();
    return KSSLERR_CONN_CLOSED;
  }
  const int src = velmssl_SocketStatus(h, h->blockmode == KSSL_BLOCKMODE_OLD ? 1 : 0);
  if (src != 0) {
    velmssl_ClearErrors();
    return src;
  }
  velmssl_ErrTrace_detail(h, "SSL_read");
  velmssl_ErrTrace(op, "SSL_read", h, rec->ssl, rc);
  // A certificate refused while a handshake runs through reads.
  return e == KUVCR_E_CERT_TIME        ? KSSLERR_PEER_CERT_EXPIRED
         : e == KUVCR_E_CERT_UNTRUSTED ? KSSLERR_PEER_CERT_UNTRUSTED
                                       : KSSLERR_SSL_READ;
}

int VelmSSL_Read(KSSL_HDL h, void *buf, int32_t len, int32_t *out) {
  VELM_SESSION *rec = velmssl_session(h);
  *out = 0;
  velmssl_ClearErrors();
  if (h->blockmode != KSSL_BLOCKMODE_OLD)
    return KSSLERR_BLOCKMODE_MISMATCH;
  if (rec == nullptr || rec->ssl == nullptr)
    return KSSLERR_INTERNAL_BUG;
  const int n = VF(SSL_read)(rec->ssl, buf, len);
  if (n < 1) {
    h->pending_len = 0;
    return velmssl_read_error("VelmSSL_Read", h, n);
  }
  *out = n;
  int pending = 0;
  if (n < len || VF(SSL_pending)(rec->ssl, &pending) != 1)
    pending = 0;
  h->pending_len = pending;
  if (velmssl_IsClient(h))
    velmssl_cli_cache_update_on_renego(h);
  return 0;
}

int VelmSSL_Write(KSSL_HDL h, const void *buf, int32_t len, int32_t *out) {
  static const char func[] = "VelmSSL_Write";
  VELM_SESSION *rec = velmssl_session(h);
  *out = 0;
  velmssl_ClearErrors();
  if (h->blockmode != KSSL_BLOCKMODE_OLD)
    return KSSLERR_BLOCKMODE_MISMATCH;
  if (rec == nullptr || rec->ssl == nullptr)
    return KSSLERR_INTERNAL_BUG;
  const int r = VF(SSL_write)(rec->ssl, buf, len);
  if (r == len) {
    *out = r;
    return 0;
  }
  if (r > 0) {
    KSSL_TRC_ERR("SSL_write() wrote less than requested ?!\n");
    return KSSLERR_SSL_WRITE;
  }
  if (velmssl_LastError() == KUVCR_E_NO_CLOSE_NOTIFY) {
    KuvISSLTrc(2, "  no SSL close notify alert messages have been exchanged\n");
    velmssl_ClearErrors();
    return KSSLERR_CONN_CLOSED;
  }
  if (velmssl_IoCode(rec->ssl, r) <= KUVCR_IO_RECEIVED_CLOSE_NOTIFY) {
    KuvISSLTrc(3, "  peer has closed connection\n");
    velmssl_ClearErrors();
    return KSSLERR_CONN_CLOSED;
  }
  const int src = velmssl_SocketStatus(h, 1);
  if (src != 0) {
    velmssl_ClearErrors();
    return src;
  }
  velmssl_ErrTrace(func, "SSL_write", h, rec->ssl, r);
  return KSSLERR_SSL_WRITE;
}

int VelmSSL_ReadPending(KSSL_HDL h, int32_t *n) {
  VELM_SESSION *rec = velmssl_session(h);
  int p = 0;
  if (rec == nullptr || rec->ssl == nullptr || VF(SSL_pending)(rec->ssl, &p) != 1)
    p = 0;
  *n = p;
  return 0;
}

// ---- the memory-I/O engine ---------------------------------------------------------------------

namespace {

constexpr int32_t kRecordLenMax = 0x7C00;    // larger records are refused
constexpr int32_t kRecordLenQuiet = 0x4800;  // larger ones are traced
constexpr int kFlagMissingOnly = 0x001;      // read only what the record lacks
constexpr int kFlagFill = 0x004;             // read all the buffer takes, fill the caller's buffer
constexpr int kFlagInputWithoutBuf = 0x800;  // process network input without a buffer
constexpr unsigned char kTypeCcs = 20, kTypeHandshake = 22, kTypeAppData = 23;

bool velmssl_IsServer(KSSL_HDL h) { return h->role == KSSL_ROLE_SERVER; }

bool velmssl_OutputWaits(const VELM_SESSION *rec) {
  return rec->out_mem != nullptr && rec->out_mem->length > rec->out_written;
}

unsigned char velmssl_OutputFirstByte(const VELM_SESSION *rec) {
  return static_cast<unsigned char>(rec->out_mem->data[rec->out_written]);
}

// Makes room for need bytes from the buffer start, the unread bytes moved
// there; never beyond the limit.
int velmssl_Reserve(VELM_READ_BUF *rb, int32_t need) {
  const int32_t unread = rb->fill - rb->pos;
  if (need > rb->capacity) {
    const int32_t cap = velmssl_rbuf_capacity(need);
    if (cap == 0)
      return KSSLERR_TLS_RECORD_TOO_LARGE;
    unsigned char *grown = static_cast<unsigned char *>(malloc(static_cast<size_t>(cap)));
    if (grown == nullptr)
      return KSSLERR_OUT_OF_MEMORY;
    if (unread > 0)
      memcpy(grown, rb->data + rb->pos, static_cast<size_t>(unread));
    free(rb->data);
    rb->data = grown;
    rb->capacity = cap;
  } else if (rb->pos > 0 && unread > 0) {
    memmove(rb->data, rb->data + rb->pos, static_cast<size_t>(unread));
  }
  rb->pos = 0;
  rb->fill = unread;
  return 0;
}

// An SSL 2.0-style hello at the start of a server's input: 1 when it sets
// the record, 0 when the bytes are to be judged as a TLS header (or more
// are needed), or its failure.
int velmssl_Ssl2Hello(KSSL_HDL h, VELM_SESSION *rec, VELM_READ_BUF *rb) {
  static const char func[] = "velmssl_read";
  const unsigned char *p = rb->data + rb->pos;
  const int32_t unread = rb->fill - rb->pos;
  if ((p[0] & 0x80) == 0 || p[2] != 1)
    return 0;
  // SSL 2.0 itself is version 0.2; 2.0 as major and minor byte is refused alike.
  if ((p[3] == 0 && p[4] == 2) || (p[3] == 2 && p[4] == 0)) {
    KSSL_TRC_ERR("%s(): Client offers only SSL 2.0 -- which we do not support\n", func);
    return KSSLERR_NO_SSL_REQUEST;
  }
  if (unread < 11)
    return 0;
  const bool tlsClient = p[3] == 3 && p[4] < 32 && p[7] == 0 && p[9] == 0 && p[10] != 0 && (p[8] == 0 || p[8] == 16);
  if (!tlsClient)
    return 0;
  const int32_t len = ((p[0] & 0x7f) << 8) | p[1];
  const int32_t inner = 9 + ((p[5] << 8) | p[6]) + p[8] + p[10];
  if (len != inner) {
    KSSL_TRC_ERR("%s(): Invalid SSLv2 record length (%02x %02x)\n", func, p[0], p[1]);
    return KSSLERR_BAD_SSL2_CLIENTHELLO;
  }
  rb->rec_len = len + 2;
  rb->rec_type = kTypeHandshake;
  rec->hs_in_progress = 1;
  KuvISSLTrc(2, "  Initial SSL 2.0 CLIENT-HELLO (clv=%d,%d)\n", 3, p[4]);
  (void)h;
  return 1;
}

// Recognises the record at the read position and merges the complete
// records behind it into one run, unless it is application data.
int velmssl_Recognise(KSSL_HDL h, VELM_SESSION *rec, VELM_READ_BUF *rb) {
  if (velmssl_IsServer(h) && rec->first_record_pending) {
    int rc = velmssl_Ssl2Hello(h, rec, rb);
    if (rc < 0)
      return rc;
    if (rc == 1)
      return 0;
    if (rb->fill - rb->pos < 11 && (rb->data[rb->pos] & 0x80) != 0 && rb->data[rb->pos + 2] == 1)
      return 0; // an SSL 2.0-style hello needs its first 11 bytes
  }
  int32_t len = 0;
  unsigned char type = 0;
  int rc = velmssl_decode_tlsrec(h, rb->data + rb->pos, &len, &type);
  if (rc != 0)
    return rc;
  KuvISSLTrc(4, "  TLS record type=%d (%s)  len=%d\n", type, KuvISSLRecordTypeName(type), len);
  rb->rec_len = len;
  rb->rec_type = type;
  rb->ccs_merged = 0;
  if (type == kTypeHandshake)
    rec->hs_in_progress = 1;
  if (type == kTypeAppData)
    return 0;
  while (rb->pos + rb->rec_len + 5 <= rb->fill) {
    const unsigned char *next = rb->data + rb->pos + rb->rec_len;
    if ((rc = velmssl_decode_tlsrec(h, next, &len, &type)) != 0)
      return rc;
    if (type == kTypeAppData || rb->pos + rb->rec_len + len > rb->fill)
      break;
    rb->rec_len += len;
    if (type == kTypeCcs)
      rb->ccs_merged = 1;
    KuvISSLTrc(4, "  merging TLS record type=%d (%s)  len=%d  (total=%d)\n", type, KuvISSLRecordTypeName(type), len,
               rb->rec_len);
  }
  return 0;
}

// The end of a pass that delivered or completed something: w when the
// output writer failed, else -1 to go on while a handshake runs, else 0.
int velmssl_EndOrLoop(const VELM_SESSION *rec, int w) {
  if (w != 0)
    return w;
  return rec->hs_in_progress || rec->hs_output_pending ? -1 : 0;
}

} // namespace

int32_t velmssl_rbuf_capacity(int32_t n) {
  // Steps by (n + 511) / 512: 0..7 -> 4064, 8..15 -> 8128, 16..23 -> 12224,
  // 24..31 -> 16320, up to 18464 -> 20400; then n + 32.
  static const int32_t steps[] = {4064, 8128, 12224, 16320};
  int32_t cap;
  if (n <= 3584 || n <= 7680 || n <= 11776 || n <= 15872) {
    const int idx = n <= 3584 ? 0 : n <= 7680 ? 1 : n <= 11776 ? 2 : 3;
    cap = steps[idx];
  } else if (n <= 18464) {
    cap = 20400;
  } else {
    cap = n + 32;
  }
  return cap > VELM_RBUF_MAX || n < 0 ? 0 : cap;
}

int velmssl_decode_tlsrec(KSSL_HDL h, const unsigned char *p, int32_t *recLen, unsigned char *recType) {
  if (p[0] >= 20 && p[0] <= 23 && p[1] == 3 && p[2] < 32) {
    const int32_t len = (p[3] << 8) | p[4];
    if (len > kRecordLenQuiet) {
      char text[96];
      snprintf(text, sizeof text, "  SSL:read() oversized TLS record (len=%d)", len + 5);
      if (len > kRecordLenMax) {
        KSSL_TRC_ERR("%s\n", text);
        return KSSLERR_TLS_RECORD_TOO_LARGE;
      }
      KuvISSLTrc(2, "  %128s\n", text);
    }
    *recLen = len + 5;
    *recType = p[0];
    return 0;
  }
  char shown[6];
  for (int i = 0; i < 5; ++i)
    shown[i] = p[i] >= 32 && p[i] <= 126 ? static_cast<char>(p[i]) : '.';
  shown[5] = '\0';
  const bool server = velmssl_IsServer(h);
  char text[128];
  snprintf(text, sizeof text, "Peer is no SSL/TLS %.20s [\"%.6s\" %02x %02x %02x %02x %02x]", server ? "Client" : "Server",
           shown, p[0], p[1], p[2], p[3], p[4]);
  if (!server) {
    KSSL_TRC_ERR("%s\n", text);
    return KSSLERR_NO_SSL_RESPONSE;
  }
  KuvISSLTrc(2, "  %s\n", text);
  if (memcmp(p, "GET ", 4) == 0 || memcmp(p, "POST ", 5) == 0)
    return KSSLERR_HTTP_REQUEST;
  if (memcmp(p, "CONNE", 5) == 0)
    return KSSLERR_HTTPS_PROXY_REQUEST;
  return KSSLERR_NO_SSL_REQUEST;
}

int velmssl_read(KSSL_HDL h, VELM_READ_BUF *rb, void *bufArg, int32_t len, int *timeoutMs, int32_t *out) {
  static const char func[] = "velmssl_read";
  VELM_SESSION *rec = velmssl_session(h);
  unsigned char *buf = static_cast<unsigned char *>(bufArg);
  *out = 0;
  if (h->pending_len > 0) {
    if (rec->ssl == nullptr)
      return KSSLERR_INTERNAL_BUG;
    if (len <= 0)
      return 0;
    const int n = VF(SSL_read)(rec->ssl, buf, len);
    if (n < 1)
      return velmssl_read_error(func, h, n);
    *out = n;
    int p = 0;
    if (VF(SSL_pending)(rec->ssl, &p) != 1 || p < 0)
      p = 0;
    h->pending_len = p;
    return 0;
  }
  const bool driving = len <= 0;
  int w = 0;
  for (;;) {
    int rc = 0;
    if (rb->fill - rb->pos > 4 && rb->rec_len == 0 && (rc = velmssl_Recognise(h, rec, rb)) != 0)
      return rc;
    if (*out > 0 || w != 0)
      return w;
    const int32_t unread = rb->fill - rb->pos;
    const bool firstPending = velmssl_IsServer(h) && rec->first_record_pending;
    const int32_t need = rb->rec_len != 0 ? rb->rec_len : firstPending ? 11 : 5;
    const int32_t freeCap = rb->capacity - unread;
    int32_t size;
    if (rb->rec_len == 0) {
      size = (h->io_flags & kFlagFill) != 0 && (h->io_flags & kFlagMissingOnly) == 0 ? freeCap & ~15 : 16;
      if (driving && !rec->hs_in_progress && size > 16)
        size = 16;
      if (size < need - unread)
        size = need - unread;
    } else if (unread < rb->rec_len) {
      const int32_t m = rb->rec_len - unread;
      size = (h->io_flags & kFlagMissingOnly) != 0 ? m : (m + 20) & ~15;
      if ((h->io_flags & kFlagFill) != 0 && size < freeCap + 15)
        size = freeCap & ~15;
      if (size < m)
        size = m;
    } else {
      size = 16;
    }
    const bool appData = rb->rec_len != 0 && rb->rec_type == kTypeAppData;
    // During a handshake the library judges type-23 records too: TLS 1.3
    // carries its encrypted handshake messages in them.
    if (driving && appData && !rec->hs_in_progress)
      return unread < rb->rec_len ? KuvISSLNetCheck(h, timeoutMs) : 0;
    if (unread < need) {
      int32_t room = unread + size;
      if (room > rb->capacity) {
        if (room > VELM_RBUF_MAX && need <= VELM_RBUF_MAX)
          room = VELM_RBUF_MAX;
        if ((rc = velmssl_Reserve(rb, room)) != 0)
          return rc;
      } else if ((rc = velmssl_Reserve(rb, rb->capacity)) != 0) {
        return rc;
      }
      if (size > rb->capacity - rb->fill)
        size = rb->capacity - rb->fill;
      int32_t got = 0;
      rc = KuvISSLNetRead(h, rb->data + rb->fill, size, need - unread, timeoutMs, &got);
      rb->fill += got;
      if (rc != 0)
        return rc;
      if (rb->rec_len == 0)
        continue;
    }
    if (rb->fill - rb->pos < rb->rec_len) {
      if (rec->hs_in_progress || rec->hs_output_pending)
        continue;
      return 0;
    }
    if (firstPending && (rc = velmssl_server_first_record(h, rb->rec_type, rb->data + rb->pos, rb->rec_len)) != 0)
      return rc;
    if (rec->ssl == nullptr || rec->in_mem == nullptr)
      return KSSLERR_INTERNAL_BUG;
    const unsigned char runType = rb->rec_type;
    if (runType == kTypeCcs || rb->ccs_merged)
      rb->new_handshake = 1;
    if (runType == kTypeCcs || runType == kTypeHandshake)
      rec->hs_in_progress = 1;
    const bool inHandshake = rec->hs_in_progress != 0;
    KUVCR_MEM *in = rec->in_mem;
    const KUVCR_MEM saved = *in;
    const int32_t runLen = rb->rec_len;
    in->data = reinterpret_cast<char *>(rb->data + rb->pos);
    in->length = in->capacity = runLen;
    int n = VF(SSL_read)(rec->ssl, len > 0 ? buf : nullptr, len > 0 ? len : 0);
    int32_t consumed = in->capacity - in->length;
    if (consumed < 0 || consumed > rb->rec_len)
      consumed = rb->rec_len;
    if (inHandshake)
      KuvISSLTrc(2, "  SSL:SSL_read(netin=%5d) handshake, processed=%5d\n", rb->rec_len, consumed);
    else
      KuvISSLTrc(2, "  SSL:SSL_read(reclen=%5d) data, out=%5d\n", rb->rec_len, n);
    rb->pos += consumed;
    if (rb->pos >= rb->fill)
      rb->pos = rb->fill = 0;
    rb->rec_len = 0;
    rb->rec_type = 0;
    rb->ccs_merged = 0;
    *in = saved;
    if (velmssl_OutputWaits(rec))
      w = velmssl_write_pending(h, timeoutMs);
    if (driving && n < 1) {
      // Application data that arrived while a renegotiation was being driven
      // waits inside the library for the caller's next read.
      int p = 0;
      if (VF(SSL_pending)(rec->ssl, &p) == 1 && p > 0) {
        h->pending_len = p;
        return w;
      }
    }
    if (n > 0 && (!inHandshake || runType == kTypeAppData)) {
      if (runType != kTypeAppData) {
        KSSL_TRC_ERR("%s(): Huh!? app data (len=%d) returned from handshake message!?\n", func, n);
        return KSSLERR_INTERNAL_BUG;
      }
      *out += n;
      h->pending_len = 0;
      if (n >= len) {
        int p = 0;
        if (VF(SSL_pending)(rec->ssl, &p) != 1) {
          velmssl_ErrTrace(func, "SSL_pending", h, rec->ssl, 0);
          p = 0;
        }
        h->pending_len = p > 0 ? p : 0;
      }
      if (h->pending_len > 0) {
        rc = velmssl_EndOrLoop(rec, w);
        if (rc >= 0)
          return rc;
      }
      continue;
    }
    const int code = velmssl_IoCode(rec->ssl, n);
    // A library that takes nothing of a whole run and asks for more would
    // have it fed again and again.
    if (consumed == 0 && code == KUVCR_IO_SHOULD_READ) {
      KSSL_TRC_ERR("%s(): SSL_read() took nothing of %d bytes\n", func, runLen);
      return w != 0 ? w : KSSLERR_INTERNAL_BUG;
    }
    int result;
    if (rec->hs_in_progress && code == KUVCR_IO_SHOULD_READ) {
      if (rb->new_handshake) {
        ++rec->handshake_count;
        rb->new_handshake = 0;
      }
      if (velmssl_StateOf(rec->ssl) == kStateConnected) {
        rec->hs_in_progress = 0;
        ++h->handshake_count;
        if (!velmssl_OutputWaits(rec))
          rec->hs_output_pending = 0;
        if (n < 1)
          n = 1;
      } else if (n < 1) {
        rc = velmssl_EndOrLoop(rec, w);
        if (rc >= 0)
          return rc;
        continue;
      }
      result = 0;
      if (!rec->hs_in_progress) {
        velmssl_ClearErrors();
        result = velmssl_IsServer(h) ? velmssl_server_handshake_final(func, "SSL_read", KSSLERR_SSL_READ, h, n)
                                     : velmssl_client_handshake_final(func, "SSL_read", KSSLERR_SSL_READ, h, n);
        // Application data the library took in with the last handshake record.
        int p = 0;
        if (result == 0 && VF(SSL_pending)(rec->ssl, &p) == 1 && p > 0)
          h->pending_len = p;
      }
      if (result == 0 && w == 0) {
        if (*out < len)
          continue;
        return 0;
      }
    } else if (!rec->hs_in_progress && n < 1 && code == KUVCR_IO_SHOULD_READ && runType == kTypeAppData) {
      // Session tickets and key updates of TLS 1.3 arrive this way too; the
      // library answers them with -1 or 0 and "should read".
      KuvISSLTrc(3, "  TLS app_data(23) record with 0 Bytes payload received (SSL_read()==-1)\n");
      velmssl_ClearErrors();
      // A TLS 1.3 client receives its tickets this way; a server's ticket
      // may serve only once, so the cache keeps the latest.
      if (velmssl_IsClient(h))
        velmssl_cli_cache_update_on_renego(h);
      if (rb->fill - rb->pos >= 5)
        continue;
      return w;
    } else {
      result = velmssl_read_error(func, h, n);
    }
    if (w != 0 && (result == 0 || result == KSSLERR_EWOULDBLOCK))
      result = w;
    return result;
  }
}

int VelmSSL_ReadNB(KSSL_HDL h, void *buf, int32_t len, int32_t *out) {
  VELM_SESSION *rec = velmssl_session(h);
  *out = 0;
  h->io_state = 0;
  h->more_data = 0;
  velmssl_ClearErrors();
  if (rec == nullptr)
    return KSSLERR_INTERNAL_BUG;
  VELM_READ_BUF *rb = &rec->rbuf;
  int timeout = h->timeout;
  int rc = 0;
  if (velmssl_OutputWaits(rec))
    rc = velmssl_write_pending(h, &timeout);
  if (rc == 0 && !velmssl_OutputWaits(rec) &&
      (rec->hs_in_progress || len > 0 || (h->io_flags & kFlagInputWithoutBuf) != 0)) {
    unsigned char *dst = static_cast<unsigned char *>(buf);
    rc = velmssl_read(h, rb, buf, len, &timeout, out);
    // Further application records already buffered, without waiting.
    int none = 0;
    while (rc == 0 && (h->io_flags & kFlagFill) != 0 && *out > 0 && *out < len && h->pending_len == 0 &&
           rb->rec_len != 0 && rb->rec_type == kTypeAppData) {
      int32_t more = 0;
      rc = velmssl_read(h, rb, dst + *out, len - *out, &none, &more);
      *out += more;
      if (more == 0)
        break;
    }
  }
  const bool waits = velmssl_OutputWaits(rec);
  if (waits) {
    h->io_state |= KSSL_IO_NEED_WRITE;
    const unsigned char first = velmssl_OutputFirstByte(rec);
    if (first == kTypeCcs || first == kTypeHandshake)
      h->io_state |= KSSL_IO_HANDSHAKE;
  }
  const int32_t unread = rb->fill - rb->pos;
  if (rec->hs_in_progress) {
    h->io_state |= KSSL_IO_HANDSHAKE;
    if (!waits)
      h->io_state |= KSSL_IO_NEED_READ;
  } else if (h->pending_len == 0) {
    int32_t recLen = rb->rec_len;
    if (recLen == 0 && unread >= 5)
      recLen = ((rb->data[rb->pos + 3] << 8) | rb->data[rb->pos + 4]) + 5;
    if (unread > 0 && recLen != 0 && unread >= recLen) {
      h->more_data = 1;
    } else if (unread > 0 && rc == KSSLERR_CONN_CLOSED) {
      if (recLen != 0)
        KuvISSLTrc(2, "  Incomplete TLS record (%d of %d bytes) on conn close!\n", unread, recLen);
      else
        KuvISSLTrc(2, "  Incomplete TLS record header (%d bytes) on conn close!\n", unread);
    } else if (unread > 0 || (rc == KSSLERR_EWOULDBLOCK && !waits)) {
      // Nothing buffered after a read that would block waits for input as well.
      h->io_state |= KSSL_IO_NEED_READ;
    }
  }
  if (h->pending_len > 0)
    h->more_data = 1;
  if (*out > 0) {
    rec->bytes_read += *out;
    if (rc == KSSLERR_CONN_CLOSED || rc == KSSLERR_EWOULDBLOCK)
      rc = 0;
  }
  return rc;
}

int VelmSSL_WriteNB(KSSL_HDL h, const void *bufArg, int32_t len, int32_t *out) {
  static const char func[] = "VelmSSL_WriteNB";
  VELM_SESSION *rec = velmssl_session(h);
  const unsigned char *buf = static_cast<const unsigned char *>(bufArg);
  *out = 0;
  h->io_state = 0;
  velmssl_ClearErrors();
  if (rec == nullptr || rec->ssl == nullptr)
    return KSSLERR_INTERNAL_BUG;
  int timeout = h->timeout;
  int rc = 0;
  auto closedTrace = [&](int r) {
    if (r == KSSLERR_CONN_CLOSED && velmssl_IsClient(h) && h->state == KSSL_STATE_ESTABLISHED)
      velmssl_showstate(rec->ssl);
  };
  if (velmssl_OutputWaits(rec)) {
    rc = velmssl_write_pending(h, &timeout);
    closedTrace(rc);
  }
  if (rc == 0 && !velmssl_OutputWaits(rec) && rec->hs_in_progress) {
    int32_t none = 0;
    rc = velmssl_read(h, &rec->rbuf, nullptr, 0, &timeout, &none);
    closedTrace(rc);
    // Nothing was written: the I/O state tells what the handshake waits for.
    if (rc == KSSLERR_EWOULDBLOCK)
      rc = 0;
  }
  if (rc == 0 && !velmssl_OutputWaits(rec) && !rec->hs_output_pending && !rec->hs_in_progress) {
    while (*out < len) {
      const int32_t piece = len - *out < 16384 ? len - *out : 16384;
      const int r = VF(SSL_write)(rec->ssl, buf + *out, piece);
      const int32_t net = rec->out_mem != nullptr ? rec->out_mem->length - rec->out_written : 0;
      // Lengths only: no byte of the plaintext reaches the trace.
      if (r <= 0)
        KuvISSLTrc(3, "  SSL:SSL_write(len=%u)==%d\n", static_cast<unsigned>(piece), r);
      else
        KuvISSLTrc(3, "  SSL:SSL_write(len=%u) net=%u  (out=%u of %u, prev=%lu)\n", static_cast<unsigned>(piece),
                   static_cast<unsigned>(net), static_cast<unsigned>(*out + r), static_cast<unsigned>(len),
                   static_cast<unsigned long>(rec->bytes_written));
      if (r == 0) {
        KuvISSLTrc(1, "%.64s(): strange -- SSL_write()==0 ?\n", func);
        break;
      }
      if (r < 0) {
        velmssl_ErrTrace(func, "SSL_write", h, rec->ssl, r);
        rc = KSSLERR_SSL_WRITE;
        break;
      }
      rec->bytes_written += r;
      *out += r;
      if (net <= 0) {
        KSSL_TRC_ERR("%.64s(): strange -- SSL_write()>0, but no network write data ?\n", func);
        rc = KSSLERR_SSL_WRITE;
        break;
      }
      if ((rc = velmssl_write_pending(h, &timeout)) != 0) {
        closedTrace(rc);
        break;
      }
    }
  }
  const bool waits = velmssl_OutputWaits(rec);
  if (waits) {
    h->io_state |= KSSL_IO_NEED_WRITE;
    if (velmssl_OutputFirstByte(rec) != kTypeAppData)
      h->io_state |= KSSL_IO_HANDSHAKE;
  }
  if (rec->hs_in_progress) {
    h->io_state |= KSSL_IO_HANDSHAKE;
    if (!waits)
      h->io_state |= KSSL_IO_NEED_READ;
  }
  if (rc == KSSLERR_EWOULDBLOCK && *out > 0)
    rc = 0;
  return rc;
}

int velmssl_hdl = -1;
unsigned char velmssl_initialized = 0;
unsigned char non_blocking_avail = 0;
unsigned char kssl_client_sni_enabled = 0;
unsigned char kssl_no_putenv = 0;
KSSL_HOSTLIST *kssl_csni_host_blacklist = nullptr;
unsigned long def_srv_pv_flags = 0, def_cli_pv_flags = 0;
CRED_HDL server_cred_hdl = nullptr, client_cred_hdl = nullptr, anon_cred_hdl = nullptr;

KSSL_FUNCS VelmSSL_funcs = {VelmSSL_Init,
                            VelmSSL_Done,
                            VelmSSL_SessionInit,
                            VelmSSL_SessionDone,
                            VelmSSL_SessionStart,
                            VelmSSL_Read,
                            VelmSSL_Write,
                            VelmSSL_ReadPending,
                            VelmSSL_GetPeerInfo,
                            VelmSSL_GetPeerInfo2,
                            VelmSSL_ServerCacheCleanup,
                            VelmSSL_SetSessionCred,
                            VelmSSL_CreateCredHdl,
                            VelmSSL_SetSessionCredHdl,
                            VelmSSL_ReloadCred,
                            VelmSSL_ReloadCredHdl,
                            VelmSSL_ModifyCacheByCredHdl,
                            VelmSSL_MatchTargetName,
                            VelmSSL_SessionStartNB,
                            VelmSSL_ReadNB,
                            VelmSSL_WriteNB,
                            VelmSSL_SetSessionParam,
                            VelmSSL_GetSessionParam,
                            VelmSSL_SetCredParam,
                            VelmSSL_GetCredParam,
                            VelmSSL_GetDefCredName,
                            VelmSSL_SetParam};

const KSSL_CTX_FUNCS VelmSSL_CTXfuncs = {velmssl_Create_xSSL_CTX, velmssl_Free_xSSL_CTX, velmssl_ModifyCache_xSSL_CTX,
                                         velmssl_MatchServerName_xSSL_CTX, velmssl_CheckCredLifetime_xSSL_CTX};

long velmssl_convert_time_dhms(long seconds, int *hours, int *minutes, int *secs) {
  // A duration already over (an expired certificate) reads as none left.
  const long left = seconds > 0 ? seconds : 0;
  if (hours != nullptr)
    *hours = static_cast<int>(left / 3600 % 24);
  if (minutes != nullptr)
    *minutes = static_cast<int>(left / 60 % 60);
  if (secs != nullptr)
    *secs = static_cast<int>(left % 60);
  return left / 86400;
}

void velmssl_parse_pvflags_from_cs(const char *text, unsigned long *pvflags, const char **rest) {
  *pvflags = 0;
  *rest = nullptr;
  if (text == nullptr)
    return;
  while (*text == ' ' || *text == '\t')
    text++;
  if (*text == '\0')
    return;
  const char *p = text;
  unsigned long value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value < 100000000ul)
      value = value * 10 + static_cast<unsigned long>(*p - '0');
    p++;
  }
  if (p != text && (*p == ':' || *p == '\0')) {
    *pvflags = value;
    if (*p == ':' && p[1] != '\0')
      *rest = p + 1;
    return;
  }
  *rest = text;
}

int velmssl_GetDefaultCred(KSSL_ROLE_T role, CRED_HDL *cred, const char **pse) {
  int flag = role == KSSL_ROLE_SERVER ? KSSL_UF_SERVER_CRED
                                      : (role == KSSL_ROLE_CLIENT ? KSSL_UF_CLIENT_CRED
                                                                  : (role == KSSL_ROLE_ANON_CLIENT ? KSSL_UF_ANON_CRED : 0));
  if (flag == 0)
    return KSSLERR_BAD_ROLE;
  if (*velmssl_DefaultHdl(role) == nullptr) {
    int rc = velmssl_DefaultPseName(role, nullptr);
    if (rc == 0)
      rc = velmssl_CreateDefaultCreds(flag);
    if (rc != 0)
      return rc;
  }
  *cred = *velmssl_DefaultHdl(role);
  if (pse != nullptr)
    *pse = velmssl_Defaults(role)->pse_in_use.c_str();
  return 0;
}

int VelmSSL_Init(unsigned char readProfile, const kuvssl_init_params *params, KSSL_FUNCS **table) {
  *table = nullptr;
  velmssl_ResetState();
  const int credFlags =
      params != nullptr ? params->cred_flags : (KSSL_UF_SERVER_CRED | KSSL_UF_CLIENT_CRED | KSSL_UF_ANON_CRED);
  if (params != nullptr && (credFlags & 7) == 0)
    KuvISSLTrc(1, "= Initialization with _no_ default credentials\n");
  if (params != nullptr && (params->opt_flags & KSSL_OPT_NO_PUTENV))
    kssl_no_putenv = 1;
  char *libName = nullptr;
  int rc = KuvISSLComposeFilename(params != nullptr ? params->library_name : nullptr, "ssl_lib", kDefaultLibrary,
                                  kssl_DIR_LIBRARY, &libName, nullptr);
  if (rc != 0) {
    VelmSSL_Done();
    return rc;
  }
  def_library_name = libName != nullptr ? libName : kDefaultLibrary;
  free(libName);
  if ((rc = velmssl_LoadLibrary(params)) != 0) {
    VelmSSL_Done();
    return rc;
  }
  int fips = 0;
  if (readProfile) {
    const char *v = reinterpret_cast<const char *>(kuvgparam(reinterpret_cast<const KUV_UC *>("umq/fips/enable")));
    if (v != nullptr)
      fips = atoi(v);
  }
  velmssl_RegisterTrace(nullptr);
  if (VF(kuvcr_set_property_int) != nullptr) {
    int prc = VF(kuvcr_set_property_int)(KUVCR_PROP_FIPS, fips);
    if (prc != 0)
      KuvISSLTrc(2, "=   kuvcr_set_property_int failed with return code = %d \n", prc);
  }
  if (VF(kuvcr_init) != nullptr) {
    int irc = VF(kuvcr_init)();
    if (irc != 0) {
      if (static_cast<unsigned>(irc) == KUVCR_E_FIPS && fips == 1)
        KSSL_TRC_ERR("FIPS 140-2 mode in UlmacryptLib can not be activated\n");
      else
        KSSL_TRC_ERR("Global initialization (kuvcr_init) failed with return code %d \n", irc);
      VelmSSL_Done();
      return KSSLERR_LIBINIT_FAILED;
    }
  }
  if (VF(kuvcr_get_property_int) != nullptr) {
    int value = 0;
    int prc = VF(kuvcr_get_property_int)(KUVCR_PROP_FIPS, &value);
    if (prc != 0)
      KuvISSLTrc(2, "=   Library call kuvcr_get_property_int failed with return code %d \n", prc);
    else
      KuvISSLTrc(1, "=   %s FIPS 140-2 crypto kernel \n", value == 1 ? "enabled" : "disabled");
  }
  if (VF(kuvcr_get_version) != nullptr) {
    const KUVCR_VERSION *v = nullptr;
    int vrc = VF(kuvcr_get_version)(&v);
    if (vrc != 0 || v == nullptr) {
      KSSL_TRC_ERR("kuvcr_get_version()==%d (FAILURE)  UlmacryptLib Initialization bug??\n", vrc);
      VelmSSL_Done();
      return KSSLERR_LIBINIT_FAILED;
    }
    version_record = v;
    const long number = v->major * 1000000L + v->minor * 1000L + v->patch;
    if (number > 8004047L)
      velmssl_RegisterTrace(UlmacryptLib_GetTraceLevel_Callback);
  }
  velmssl_initialized = 1;
  VF(SSL_API_startup)();
  if ((rc = velmssl_startup_check(readProfile, params, params != nullptr ? params->config_dir : nullptr)) != 0 ||
      (rc = velmssl_ReadKuvProfile(params)) != 0) {
    VelmSSL_Done();
    return rc;
  }
  no_default_cred = (credFlags & KSSL_UF_NO_DEFAULT_CRED) ? 1 : 0;
  if ((rc = velmssl_CreateDefaultCreds(credFlags)) != 0) {
    VelmSSL_Done();
    return rc;
  }
  if (client_cred_hdl != nullptr && cli.pse_missing) {
    KuvISSLTrc(1, "******** Warning ********\n");
    KuvISSLTrc(1, "*** No SSL-client PSE \"%.256s\" available\n", "KUVSSLC.pse");
    KuvISSLTrc(1, "*** -- this might limit SSL-client side connectivity\n");
    KuvISSLTrc(1, "********\n");
  }
  if (server_cred_hdl != nullptr) {
    velmssl_show_cipher_suites("= ", velmssl_ContextOf(server_cred_hdl));
  } else if (client_cred_hdl == nullptr && anon_cred_hdl == nullptr && !no_default_cred) {
    KSSL_TRC_ERR("You MUST request KSSL_UF_NO_DEFAULT_CRED for KuvSSLInit() without default creds!\n");
    VelmSSL_Done();
    return KSSLERR_ROLE_NOT_AVAIL;
  }
  if (params != nullptr) {
    for (CRED_HDL c : {client_cred_hdl, anon_cred_hdl})
      if (velmssl_ContextOf(c) != nullptr)
        velmssl_show_cipher_suites("= ", velmssl_ContextOf(c));
  }
  *table = &VelmSSL_funcs;
  return 0;
}

int VelmSSL_Done(void) {
  KuvISSLCleanupCredsAndCTX(0);
  if (def_anon_mempse != nullptr && VF(kuv_delete_memory_PSE) != nullptr)
    VF(kuv_delete_memory_PSE)(def_anon_mempse);
  def_anon_mempse = nullptr;
  if (gost_loaded && fp_VelmSSL[S_unload_GOST_plugin] != nullptr)
    reinterpret_cast<GostUnloadFn>(fp_VelmSSL[S_unload_GOST_plugin])();
  gost_loaded = false;
  KuvISSLFreeHostList(&kssl_csni_host_blacklist);
  if (trace_registered && VF(Kuvcryptolib_RegisterTraceCallback) != nullptr)
    VF(Kuvcryptolib_RegisterTraceCallback)(nullptr, nullptr);
  trace_registered = false;
  if (velmssl_hdl != -1) {
    if (VF(SSL_API_cleanup) != nullptr)
      VF(SSL_API_cleanup)();
    if (VF(kuvcr_done) != nullptr)
      VF(kuvcr_done)();
    if (dll_twice_hdl != -1)
      DlUnloadLib(&dll_twice_hdl);
    DlUnloadLib(&velmssl_hdl);
  }
  velmssl_hdl = -1;
  dll_twice_hdl = -1;
  version_record = nullptr;
  non_blocking_avail = 0;
  velmssl_initialized = 0;
  velmssl_ClearTable();
  velmssl_ResetState();
  return 0;
}

int VelmSSL_SetParam(int param, int iarg, void *parg) {
  switch (param) {
  case KSSL_PARAM_AUTOMAGIC_SNI:
    if ((sni_from_profile || sni_from_env) && kssl_client_sni_enabled && iarg == 0)
      KuvISSLTrc(1, "  SSL/TLS: Caller takes control automatic addition of TLSextSNI\n");
    kssl_client_sni_enabled = iarg != 0;
    sni_from_api = 1;
    return 0;
  case KSSL_PARAM_ADD_SNI_BLACKLIST:
  case KSSL_PARAM_REPLACE_SNI_BLACKLIST: {
    const char *text = static_cast<const char *>(parg);
    if (text == nullptr || text[0] == '\0')
      return 0;
    char *copy = nullptr;
    int rc = KuvISSLCopyStringB7("VelmSSL_SetParam", text, nullptr, strlen(text), &copy, nullptr);
    if (rc != 0)
      return rc;
    rc = KuvISSLHostListAddEntries(copy, param == KSSL_PARAM_REPLACE_SNI_BLACKLIST, &kssl_csni_host_blacklist);
    free(copy);
    return rc;
  }
  case KSSL_PARAM_FLUSH_SNI_BLACKLIST:
    KuvISSLTrc(2, "  KuvSSL: Flushing TLSextSNI host blacklist (count=%d)\n",
               kssl_csni_host_blacklist != nullptr ? static_cast<int>(kssl_csni_host_blacklist->count) : 0);
    KuvISSLFreeHostList(&kssl_csni_host_blacklist);
    return 0;
  default:
    return KSSLERR_UNKNOWN_PARAM;
  }
}

void *velmssl_slot(const char *name) {
  for (const DlCall *c = velmssl_dl_calls; c->name != nullptr; c++)
    if (strcmp(c->name, name) == 0)
      return fp_VelmSSL[c->slot];
  return nullptr;
}
const char *velmssl_VELMORDIR(void) { return kssl_VELMORDIR.c_str(); }
const char *velmssl_pse_dir(void) { return kssl_pse_dir.c_str(); }
const char *velmssl_def_ciphersuites(KSSL_ROLE_T role) {
  if (role == KSSL_ROLE_SERVER)
    return has_def_srv_cs ? def_srv_cs.c_str() : nullptr;
  return has_def_cli_cs ? def_cli_cs.c_str() : nullptr;
}
int velmssl_trace_registrations(int *count) {
  if (count != nullptr)
    *count = trace_registrations;
  return trace_registered ? 1 : 0;
}
