// The SSL adapter over the crypto library: loading and resolving it,
// start-up checks, settings, default credentials, the start and the
// shutdown, and the operation table. Its contexts and credential operations
// live in ksslvelmctx.cpp, reports and peer information in ksslvelmrep.cpp,
// sessions in ksslvelmsess.cpp and the reads and writes in ksslvelmio.cpp.
#include "sec/kssl/ksslvelmi.h"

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

using namespace ksslvelmi;

namespace ksslvelmi {

// Entry points of the crypto library, indexed by slot. velmssl_LoadLibrary and velmssl_LoadGost
// fill it, and velmssl_ClearTable zeroes it, so a slot the library does not export stays null.
void *fp_VelmSSL[SLOT_COUNT];

// Per-role default PSE names and in-use names. velmssl_ResetState resets them at the start of each
// VelmSSL_Init and at the end of VelmSSL_Done.
RoleDefaults srv, cli, anon;
std::string kssl_pse_dir;
std::string def_srv_cs, def_cli_cs;
bool has_def_srv_cs = false, has_def_cli_cs = false;
// Set by VelmSSL_Init from KSSL_UF_NO_DEFAULT_CRED. It lets initialization succeed when no default
// credential was created at all.
unsigned char no_default_cred = 0;

// Returns nullptr for any role but the three known ones. Callers therefore pass one of the three
// roles only.
RoleDefaults *velmssl_Defaults(KSSL_ROLE_T role) {
  switch (role) {
  case KSSL_ROLE_SERVER: return &srv;
  case KSSL_ROLE_CLIENT: return &cli;
  case KSSL_ROLE_ANON_CLIENT: return &anon;
  default: return nullptr;
  }
}

// Gives the global handle that a role's default credential is written into, or nullptr for an
// unknown role.
CRED_HDL *velmssl_DefaultHdl(KSSL_ROLE_T role) {
  switch (role) {
  case KSSL_ROLE_SERVER: return &server_cred_hdl;
  case KSSL_ROLE_CLIENT: return &client_cred_hdl;
  case KSSL_ROLE_ANON_CLIENT: return &anon_cred_hdl;
  default: return nullptr;
  }
}

// Both helpers do nothing, and the first returns 0, when the library lacks the call.
unsigned long velmssl_LastError() { return VF(th_last_error) != nullptr ? VF(th_last_error)() : 0; }
void velmssl_ClearErrors() {
  if (VF(aux_free_error) != nullptr)
    VF(aux_free_error)();
}

// A failing library call: the error report, which also clears the stack.
void velmssl_TraceLibError(const char *func, const char *call) { velmssl_ErrTrace(func, call, nullptr, nullptr, 0); }

} // namespace ksslvelmi

namespace {

// The plugin calls are not part of the stand-in's interface header.
typedef int (*GostLoadFn)(const char *file);
typedef int (*GostUnloadFn)(void);

// One row per library call: the exported symbol name, the slot it fills in fp_VelmSSL, and whether
// its absence makes the load fail.
struct DlCall {
  const char *name;
  int slot;
  int mandatory;
};
// Built from the VELM_CALLS list, one row per call. The null-named row ends the loops in
// velmssl_LoadLibrary and velmssl_slot.
const DlCall velmssl_dl_calls[] = {
#define VELM_ROW(n, s, m) {#n, s, m},
    VELM_CALLS(VELM_ROW)
#undef VELM_ROW
        {nullptr, 0, 0}};

#if defined(KUV_MACOS)
// The library used when neither the caller nor the ssl_lib profile value names one. VelmSSL_Init
// composes it with kssl_DIR_LIBRARY.
const char kDefaultLibrary[] = "libkuvcrypto.dyld";
#else
const char kDefaultLibrary[] = "libkuvcrypto.so";
#endif
// Built-in cipher suite strings, used when no caller value, profile value or environment value
// applies. Only the server string carries PFS.
const char kSrvDefaultCs[] = "HIGH:PFS:MEDIUM:+e3DES";
const char kCliDefaultCs[] = "HIGH:MEDIUM:+e3DES";
// A VELMORDIR value longer than this is cut to this many characters.
constexpr size_t kVelmordirMax = 240;
// An environment cipher suite value of this length or more is ignored in favour of the profile.
constexpr size_t kEnvValueMax = 512;

std::string def_library_name;
std::string kssl_VELMORDIR;
// The version record returned by kuvcr_get_version in VelmSSL_Init. velmssl_startup_check reads
// it, and VelmSSL_Done clears it.
const KUVCR_VERSION *version_record = nullptr;
// The second handle, opened only under KSSL_DBGPARM_DLLOAD_TWICE. It is unloaded before the main
// handle.
int dll_twice_hdl = -1;
bool trace_registered = false;
// Counts every registration and is never reset, so it grows across inits. Against a library newer
// than 8.4.47, each VelmSSL_Init adds two: one with no level callback and one with it.
int trace_registrations = 0;
std::string gost_file;
bool gost_loaded = false;
// Name of the memory PSE created for the anonymous role. VelmSSL_Done deletes it.
const char *def_anon_mempse = nullptr;
// Record whether the SNI setting came from the profile, the environment or a caller.
// VelmSSL_SetParam uses the first two to decide whether to trace a takeover.
unsigned char sni_from_profile = 0, sni_from_env = 0, sni_from_api = 0;

// Storage handed to putenv by velmssl_CreateEnvVar. The environment keeps pointing into these
// buffers, so they have static storage and each serves one variable.
char kuvssl_envvar_csU[575];
char kuvssl_envvar_clcsU[575];
char kuvssl_envvar_csnienU[575];
char kuvssl_envvar_csniblU[1087];

// A line of the crypto library's own trace, in its trace stream.
void velmssl_UmqLine(int entryLevel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Takes the trace lock and sets EntLev to the given level for this one line, then sets it back to
// 2. It writes to umq_tf when that stream exists, else to kssltf.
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

// Trace callback for the crypto library. Null arguments are replaced so the format never gets
// null. Levels 1 and 2 are traced at their own level when ct_level reaches them. Levels 3 to 5 are
// traced at level 3 with the detail appended once ct_level is at least 3. Any other level is
// dropped. For example, level 4 with ct_level 3 gives "UMQ[comp]: text [detail]" at level 3. The
// level is returned unchanged.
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

// Reports ct_level to the library only when it lies in 1..5, else 0, which keeps the library's
// tracing off.
int UlmacryptLib_GetTraceLevel_Callback(void) { return ct_level >= 1 && ct_level <= 5 ? ct_level : 0; }

namespace {

// ---- loading -----------------------------------------------------------------------------

void velmssl_ClearTable() { memset(fp_VelmSSL, 0, sizeof fp_VelmSSL); }

// Resolves every table row from the loaded library. An optional call that is absent leaves its
// slot null. An absent mandatory call unloads both handles, clears the whole table and returns
// KSSLERR_INCOMPATIBLE_LIB, so no half-filled table survives.
int velmssl_LoadLibrary(const kuvssl_init_params *params) {
  static const char func[] = "velmssl_LoadLibrary";
  if (DlLoadLib(reinterpret_cast<const KUV_UC *>(def_library_name.c_str()), &velmssl_hdl) != 0) {
    velmssl_hdl = -1;
    KSSL_TRC_ERR("%.64s(): Unable to load \"%.256s\"\n", func, def_library_name.c_str());
    return KSSLERR_LIB_NOT_FOUND;
  }
  // Debug option: the library is opened a second time and the result is only traced. The handle is
  // kept so VelmSSL_Done can release it.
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

// Does nothing when the library cannot register callbacks. VelmSSL_Init first calls it with no
// level callback, then again with one for newer libraries.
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
  // getpwuid_r reports "no such user" as err 0 with res null. That case is shown as ENOENT, and
  // any other failure by its error number.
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

// Only a KUVCR_DIR_FAILED result is reported. The function is a no-op when the library lacks the
// call.
void velmssl_SetVelmordir(const char *dir) {
  if (VF(kuvcr_set_velmordir) != nullptr && VF(kuvcr_set_velmordir)(dir) == KUVCR_DIR_FAILED)
    KSSL_TRC_ERR("kuvcr_set_velmordir(\"%.250s\") failed !!\n", dir);
}

// The plugin name comes from the caller only when the option flag is set and params->size shows
// the structure is large enough to hold the field. Otherwise, when reading the profile, it comes
// from ssl/GOST_plugin_filename. A bare name without '/' is placed under kssl_DIR_LIBRARY.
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
  // The plugin calls are resolved here, outside the call table, and both are optional.
  DlLoadFunc(velmssl_hdl, reinterpret_cast<const KUV_UC *>("load_GOST_plugin"), nullptr, &load);
  DlLoadFunc(velmssl_hdl, reinterpret_cast<const KUV_UC *>("unload_GOST_plugin"), nullptr, &unload);
  fp_VelmSSL[S_load_GOST_plugin] = load;
  fp_VelmSSL[S_unload_GOST_plugin] = unload;
  if (load == nullptr) {
    KuvISSLTrc(1, "%.32s...NO GOST plugin support in this security toolkit!\n", "= ");
    return;
  }
  // The load call runs only when the unload call also exists. gost_loaded is therefore true only
  // when VelmSSL_Done can undo a successful load.
  gost_loaded = unload != nullptr && reinterpret_cast<GostLoadFn>(load)(gost_file.c_str()) == 0;
  KuvISSLTrc(1, "%.32s%.64s GOST plugin \"%.256s\".\n", "= ", gost_loaded ? "...successfully loaded" : "ERROR trying to load",
             gost_file.c_str());
}

// Sets kssl_VELMORDIR. A library without kuvcr_get_version only adopts a non-empty VELMORDIR
// environment value. Otherwise the version record must show a multithreaded library. The directory
// is then chosen in this order: configDir shorter than 1022 characters, then the environment
// value, then $(DIR_INSTANCE)/sec when reading the profile. The library is asked for the directory
// actually in effect afterwards.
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
    // Plain library with no VELMORDIR: returns 0 before the GOST plugin is looked at.
    if (envDir.empty())
      return 0;
    kssl_VELMORDIR = envDir;
  } else {
    const KUVCR_VERSION *v = version_record;
    char text[512];
    // The record's length tells which fields exist. At 57 or more the version text is used.
    // Otherwise the text is assembled from the numeric fields, and the MT flag is read only from
    // 45.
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
    // Non-blocking support needs a record longer than 80 bytes with the nonblocking flag set.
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
      // The library is told only when its current directory differs from the environment value.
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
    // The directory is read back after any setting so that kssl_VELMORDIR matches the library,
    // whichever source won.
    const char *src = nullptr, *dir = nullptr;
    if (VF(kuvcr_get_velmordir) != nullptr)
      VF(kuvcr_get_velmordir)(&src, &dir);
    // Without a directory known to the library, this returns 0 with kssl_VELMORDIR empty and the
    // GOST plugin not loaded.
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
    // No source was applied here, so the trace names where the library took its directory from.
    if (noCase)
      KuvISSLTrc(1, "=   VELMORDIR location determined through \"%.256s\" --\n", src != nullptr ? src : "<unknown>");
  }
  KuvISSLTrc(1, "=   using VELMORDIR=%.250s\n", kssl_VELMORDIR.c_str());
  velmssl_LoadGost(readProfile, params);
  return 0;
}

// ---- settings ----------------------------------------------------------------------------

void velmssl_CreateEnvVar(char *buf, size_t size, const char *name, const char *value, size_t valueMax) {
  // The name is cut to 32 characters and the value to valueMax. putenv keeps buf itself, so buf
  // must be one of the static buffers. Under kssl_no_putenv the line is only traced.
  snprintf(buf, size, "%.32s=%.*s", name, static_cast<int>(valueMax), value);
  KuvISSLTrc(1, "=   %screating Envvar %.*s\n", kssl_no_putenv ? "NOT " : "", static_cast<int>(size), buf);
  if (!kssl_no_putenv)
    putenv(buf);
}

} // namespace

namespace ksslvelmi {

// Runs once per role until def_known is cleared by velmssl_ResetState. The name comes from the
// caller's PSE field, the role's profile parameter, or the role's default file. kssl_pse_dir is
// used as the directory when it is set.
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
    // The anonymous role uses the caller's in-memory PSE only when no file name was given.
    if ((given == nullptr || given[0] == '\0') && params != nullptr && params->anon_mempse != nullptr &&
        params->anon_mempse_len != 0) {
      if (VF(kuv_create_memory_PSE) == nullptr || VF(kuv_delete_memory_PSE) == nullptr ||
          VF(kuv_load_memory_PSE) == nullptr)
        return KSSLERR_INCOMPATIBLE_LIB;
      const char *name = nullptr;
      if (VF(kuv_create_memory_PSE)(&name) != 0 || name == nullptr)
        return KSSLERR_OUT_OF_MEMORY;
      // Recorded before loading, so VelmSSL_Done deletes the memory PSE even if the load below
      // fails.
      def_anon_mempse = name;
      // A failed load, or a name of 127 characters or more, is returned as KSSLERR_OUT_OF_MEMORY.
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
  // The composed name is copied and then freed. orig_pse keeps the name as given, or the default
  // file name, cut to 255 characters.
  d->def_pse = composed != nullptr ? composed : "";
  free(composed);
  d->orig_pse = (given != nullptr && given[0] != '\0') ? given : def;
  if (d->orig_pse.size() > 255)
    d->orig_pse.resize(255);
  d->def_known = true;
  return 0;
}

} // namespace ksslvelmi

namespace {

// The profile is read first. new_blockmode is taken only when it is 1 or 2, and client_sni_enabled
// only when the profile marks it changed. The environment decides SNI only when the profile did
// not. The resulting blacklist text replaces kssl_csni_host_blacklist.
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
    // A profile-enabled SNI is exported as KUVSSL_CLIENT_SNI_ENABLED=1 when the variable is unset.
    // The profile blacklist is exported too, with blanks and tabs removed.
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
    // strchr also finds the terminating NUL, so the second test keeps an empty value from reading
    // as true. "Yes" enables SNI and "no" disables it.
    kssl_client_sni_enabled = strchr("TtYy1X", envOn[0]) != nullptr && envOn[0] != '\0';
    sni_from_env = 1;
    KuvISSLTrc(1, "=   Envvar %.64s=%.16s\n", "KUVSSL_CLIENT_SNI_ENABLED", kssl_client_sni_enabled ? "TRUE" : "FALSE");
    if (envList != nullptr) {
      KuvISSLTrc(1, "=   Envvar %.64s=%.1024s\n", "KUVSSL_CLIENT_SNI_BLACKLIST", envList);
      listText.assign(envList, strnlen(envList, 1024));
    }
  }
  if (!listText.empty()) {
    // Passing 1 replaces the list, as VelmSSL_SetParam does for KSSL_PARAM_REPLACE_SNI_BLACKLIST.
    int rc = KuvISSLHostListAddEntries(listText.c_str(), 1, &kssl_csni_host_blacklist);
    if (rc != 0)
      return rc;
  }
  return 0;
}

// Precedence runs from the caller's text, to the environment (only when the profile value is
// unchanged, non-empty and shorter than kEnvValueMax), to the profile value, to the built-in
// string. A changed profile value is exported when the variable is unset.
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
  // A leading number sets the PV flags, and the full string, number included, is kept as the
  // cipher suite when text follows. For example, "3:HIGH" gives pvflags 3 and cs "3:HIGH". "5"
  // gives pvflags 5 and no cs. "HIGH" leaves pvflags unchanged and keeps cs "HIGH".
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

// Order matters. The PSE directory must be known before the per-role PSE names are composed. The
// SNI settings are read before the caller's KSSL_PARAM_NO_AUTOMAGIC_SNI, so the caller's flag
// wins. The cipher suites may then override the PV flags set from params.
int velmssl_ReadKuvProfile(const kuvssl_init_params *params) {
  // An absolute DIR_INSTANCE gives its "sec" subdirectory. Otherwise an absolute VELMORDIR, cut to
  // KSSL_PATH_MAX, becomes the PSE directory.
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
    // Client flags default to the server's. For example, a caller setting only
    // KSSL_OPT_SRV_PV_FLAGS with 2 gets 2 for both roles.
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
  // A caller who gives only server cipher suites gets them for the client too.
  const char *cliGiven = params != nullptr ? (params->client_ciphersuites != nullptr ? params->client_ciphersuites
                                                                                      : params->server_ciphersuites)
                                           : nullptr;
  return velmssl_determine_pvflags_and_cs(cliGiven, "KUVSSL_CLIENT_CIPHERSUITES", "client_ciphersuites", kCliDefaultCs,
                                          kuvssl_envvar_clcsU, sizeof kuvssl_envvar_clcsU, &def_cli_cs, &has_def_cli_cs,
                                          &def_cli_pv_flags);
}

} // namespace

// ---- default credentials -----------------------------------------------------------------

namespace ksslvelmi {

// The fallback of a role's default credential: the server PSE in use for the
// client, the client's (else the server's) for the anonymous client.
const RoleDefaults *velmssl_FallbackOf(KSSL_ROLE_T role) {
  // These handles are only set for earlier roles because velmssl_CreateDefaultCreds creates
  // server, client and anonymous in that order.
  if (role == KSSL_ROLE_CLIENT)
    return server_cred_hdl != nullptr ? &srv : nullptr;
  if (role == KSSL_ROLE_ANON_CLIENT)
    return client_cred_hdl != nullptr ? &cli : (server_cred_hdl != nullptr ? &srv : nullptr);
  return nullptr;
}

// pse_missing records that KuvISSLAddCredential fell back. In that case the in-use names are
// copied from the fallback role, else they are the role's own.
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

KSSL_CTX *velmssl_ContextOf(CRED_HDL cred) { return cred != nullptr ? cred->ctx : nullptr; }

} // namespace ksslvelmi

namespace {

// The fallback's in-use PSE is handed to KuvISSLAddCredential to use when the role's own PSE is
// missing. The handle is written straight into the role's global.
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

// The fixed order lets client and anonymous credentials fall back on ones already created. The
// first error stops the loop, and credentials created before it are kept.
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

} // namespace

// -1 means no library is loaded. VelmSSL_Done unloads only when this is not -1.
int velmssl_hdl = -1;
unsigned char velmssl_initialized = 0;
unsigned char non_blocking_avail = 0;
unsigned char kssl_client_sni_enabled = 0;
unsigned char kssl_no_putenv = 0;
KSSL_HOSTLIST *kssl_csni_host_blacklist = nullptr;
unsigned long def_srv_pv_flags = 0, def_cli_pv_flags = 0;
CRED_HDL server_cred_hdl = nullptr, client_cred_hdl = nullptr, anon_cred_hdl = nullptr;

// Positional initialization: the order must match the fields of KSSL_FUNCS.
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

// Splits a remaining duration into days, which are returned, and the hours, minutes and seconds
// within the day. For example, 90061 seconds gives 1 day, 1 hour, 1 minute and 1 second.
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

// Reads an optional leading decimal number. It counts only when followed by ':' or the end, with
// blanks before it skipped. For example, "12:HIGH" gives 12 with rest "HIGH". "12:" and "12" give
// 12 with no rest. "12x" and "HIGH" give 0 with the whole text as rest. Empty or blank text gives
// 0 with no rest.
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
    // Digits stop adding once the value reaches 100000000, so the result never exceeds 999999999.
    // Further digits are still skipped.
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
namespace {

// Clears the configuration and the handle variables without releasing anything. VelmSSL_Done calls
// it only after the credentials and library are released.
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


// Creates the role's default credential on first use, with the PSE name from profile and defaults
// only, since no params are available here. Only that role's credential is created. An unknown
// role gives KSSLERR_BAD_ROLE.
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

// Every failure after the state reset goes through VelmSSL_Done, which undoes whatever stage was
// reached. *table is set only on full success. Without params, all three default credentials are
// requested.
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
  // Registered before kuvcr_init so the library can trace its own start. The FIPS property is
  // likewise set before init, since init is where activation can fail.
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
    // Packs the version as major*1000000 + minor*1000 + patch. For example, 8.4.47 gives 8004047,
    // so only 8.4.48 or later also registers the level callback.
    const long number = v->major * 1000000L + v->minor * 1000L + v->patch;
    if (number > 8004047L)
      velmssl_RegisterTrace(UlmacryptLib_GetTraceLevel_Callback);
  }
  // Marked initialized before SSL_API_startup and the checks, so a failure from here on is undone
  // by VelmSSL_Done.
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
  // The client credential fell back on another PSE because its own is missing.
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

// Each step checks its own state, which is why VelmSSL_Init can call this at any stage of a failed
// start. Credentials, the memory PSE, the plugin and trace callbacks are released while the
// library is still loaded. Only then is the library shut down and unloaded.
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

// KSSL_PARAM_AUTOMAGIC_SNI overrides profile and environment, and the takeover is traced when it
// turns enabled SNI off. The blacklist calls add to or replace the list from a copied string. Null
// or empty text is accepted and changes nothing. Unknown parameters give KSSLERR_UNKNOWN_PARAM.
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

// Linear lookup by exported name. It gives nullptr for a name not in the table and for a slot the
// library did not provide.
void *velmssl_slot(const char *name) {
  for (const DlCall *c = velmssl_dl_calls; c->name != nullptr; c++)
    if (strcmp(c->name, name) == 0)
      return fp_VelmSSL[c->slot];
  return nullptr;
}
const char *velmssl_VELMORDIR(void) { return kssl_VELMORDIR.c_str(); }
const char *velmssl_pse_dir(void) { return kssl_pse_dir.c_str(); }
// The client and anonymous roles share the client cipher suites. nullptr means none was
// determined.
const char *velmssl_def_ciphersuites(KSSL_ROLE_T role) {
  if (role == KSSL_ROLE_SERVER)
    return has_def_srv_cs ? def_srv_cs.c_str() : nullptr;
  return has_def_cli_cs ? def_cli_cs.c_str() : nullptr;
}
// Returns whether a trace callback is registered now, while the count covers every registration
// since start.
int velmssl_trace_registrations(int *count) {
  if (count != nullptr)
    *count = trace_registrations;
  return trace_registered ? 1 : 0;
}
