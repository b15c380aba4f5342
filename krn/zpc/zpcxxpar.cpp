// Zpc adapter: initialisation, parameters and the configuration check.

#include "krn/zpc/zpcxxpar.h"

#include <ctype.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "base/dptrc/dptrc.h"
#include "base/kuvparam/kuvpar0.h"
#include "base/thr/thr.h"
#include "base/thr/thrheap.h"
#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxdl.h"

// Result of the last ZpcInit that did the work, including a failed one. A repeated call while
// initialised returns it unchanged, and ZpcDone resets it to 0.
int zpc_init_result = 0;
// Program type of the last ZpcInit that passed the argument check. The output and input steps read
// it: type 5 lowers the refresh watermark by 5 seconds per trigger instead of 120, and skips the
// lowering on refresh requests. The initial 10 lies outside the accepted 0 to 9.
int zpc_prg_type = 10;
// Seconds before a context runs out at which a refresh starts. ZpcInit resets it from
// ZPC_REF_WATERMARK, and ZpcIInit copies it into every default record it builds.
int64_t zpc_ref_watermark = 600;
// Context lifetime asked of the mechanism: -1 means indefinite, 0 the mechanism default, and any
// other value is at least the watermark plus 10 seconds.
int64_t zpc_ctx_lifetime = ZPC_INDEFINITE_LIFETIME;
// Process-wide protection levels from 1 (authentication) to 3 (privacy). max_avail is the highest
// level any loaded adapter offers, and each further loaded adapter can raise it.
uint32_t zpc_qop_max = 3, zpc_qop_min = 3, zpc_qop_use = 3, zpc_qop_max_avail = 0;

namespace {

// Source name given to the error tracer with each line number.
const char kModule[] = "zpcxxpar.cpp";

#if defined(KUV_MACOS)
// Library name that slot 0 falls back to when no environment variable or profile parameter names
// one.
const char kBuiltinLib[] = "zpcgss.dyld";
const char kPlatform[] = "Apple Macintosh with Mac OS X (Darwin) INTEL x86_64";
#else
const char kBuiltinLib[] = "zpcgss.so";
const char kPlatform[] = "AMD/Intel x86_64 with Linux";
#endif

// What a program type asks of the initialisation.
struct ProgramRow {
  // Profile parameter under "zpc/" that gives the own name of the first adapter. Later adapters
  // use the same key with "_2" or "_3" appended. Null means no name is set, and default
  // credentials are used.
  const char *identity; // profile parameter of the own name, or null
  // Whether initiating credentials of every adapter must be acquirable, or initialisation fails.
  bool check_initiate;
  // Whether accepting credentials of every adapter must be acquirable. This is checked before the
  // initiating ones.
  bool check_accept;
  // Passed as export_required to ZpcPDLInit for every slot that is loaded.
  bool export_required;
  // Whether zpc/enable is read. Its default "0" turns security off without an error.
  bool consult_enable;
  // Whether the three level settings are traced even when unset, and whether the presence of
  // zpc/gssapi_lib is reported.
  bool trace_settings;
};
// Indexed by program type. ZpcInit keeps the type within 0 to 9 before init_body indexes this
// table. Type 0 takes its own path and never reads its row.
const ProgramRow kPrograms[10] = {
    {nullptr, false, false, false, false, false},           {"identity/as", true, true, true, false, true},
    {"identity/as", true, true, true, false, true},         {"identity/as", true, false, false, true, true},
    {"identity/ms", false, true, false, false, true},       {nullptr, true, false, false, false, false},
    {"identity/lpd", false, true, false, true, false},      {"identity/gw", true, true, false, false, true},
    {"identity/gw", true, true, false, false, true},        {nullptr, false, false, false, false, false},
};

// Library name of one slot, with a text saying where it came from. set marks the slot as decided,
// so later lookups return it unchanged.
struct LibName {
  char path[256];
  char source[80];
  bool set;
};
// Cleared by ZpcPForgetLibnames, or per slot by ZpcPSetLibname with an empty path. ZpcDone leaves
// it as it is.
LibName libnames[ZPC_MAX_ADAPTERS];

// Copy of the name passed to ZpcInit, cut to 256 characters. It is empty when the name is null.
char file_name[257];

const char *level_label(long level) {
  switch (level) {
  case 1: return "Authentication Level";
  case 2: return "Integrity Level";
  case 3: return "Privacy Level";
  default: return "????";
  }
}

// Slot numbers are shown one-based: slot 0 gets no suffix, slot 1 gets "_2" and slot 2 gets "_3".
// The same suffix forms the environment variable names and the profile keys of that slot.
void suffix(int slot, char *out, size_t size) {
  if (slot > 0)
    snprintf(out, size, "_%d", slot + 1);
  else
    out[0] = '\0';
}

// Skips leading blanks and needs a digit or sign next, else returns 0. strtoll stops at the first
// non-digit, so "  900s" gives 900 and "abc" gives 0. The result is clamped to ±0x7FFFFFFF so that
// it fits a 32-bit long.
long number_of(const char *text) {
  while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) ++text;
  if (!isdigit(static_cast<unsigned char>(*text)) && *text != '+' && *text != '-') return 0;
  long long v = strtoll(text, nullptr, 10);
  if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  if (v < -0x7FFFFFFF) v = -0x7FFFFFFF;
  return static_cast<long>(v);
}

uint32_t min_u(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Trace tag of an adapter: ":   " for the first, " #2:" for the second ...
void adapter_tag(int j, char *out, size_t size) {
  if (j == 0)
    snprintf(out, size, ":   ");
  else
    snprintf(out, size, " #%d:", j + 1);
}

// Only acts after a GSS-API failure with a name given and the record's major status in one of two
// routine error codes. It frees the record's own name and refills it from the default credentials
// of the usage, so the record no longer holds the name that failed.
void show_cred_debug_hint(const char *name, ZPC_HDL def, gss_cred_usage_t usage, int rc) {
  if (name == nullptr || name[0] == '\0' || rc != ZPCERR_GSSAPI || def == nullptr) return;
  uint32_t routine = def->major & 0x00FF0000u;
  if (routine != 0x20000u && routine != 0x70000u) return;
  const char *role = usage == GSS_C_ACCEPT ? "acceptor" : "initiator";
  ZpcPFreeName(&def->me);
  def->me.idx = static_cast<uint16_t>(def->idx);
  OM_uint32 life = 0;
  // The error count is restored afterwards, so the caller sees the record as the failure left it.
  uint8_t saved = def->err_count;
  def->err_count = 0xFF; // the hint leaves the first failure in the record
  // A print_type of 0 means no printable form could be obtained, and this is traced as if no
  // credential existed.
  if (ZpcPNameFromCred(def, &def->me, usage, &life) == 0 && def->me.print_type != 0)
    ZpcPDevTrace(1, "    (debug hint: default %.32s = \"%.256s\")\n", role, def->me.print);
  else
    ZpcPDevTraceErr(kModule, __LINE__, "    (debug hint: no default %.32s cred available)\n", role);
  def->err_count = saved;
}

// Credentials of the usage for the record's own name, which stays as given.
int check_cred(ZPC_HDL def, gss_cred_usage_t usage, OM_uint32 *life) {
  // Starts the count from zero, so that a failure of this check is recorded in the record.
  def->err_count = 0;
  ZPC_XPNAME name = {};
  // Works on a copy, so the lookup may fill or change the name while def->me stays as given. The
  // copy is freed on every path.
  int rc = ZpcPCopyID(&name, &def->me);
  if (rc == 0) rc = ZpcPNameFromCred(def, &name, usage, life);
  ZpcPFreeName(&name);
  return rc;
}

// Loads further slots while names exist; each loaded adapter gets its
// default record and may raise the level available.
void load_further(const char *caller, int export_required, bool quoted) {
  // Slot 0 is loaded by the caller. The search stops at the first slot without a name, so slot 2
  // is never tried when slot 1 has none.
  for (int slot = 1; slot < ZPC_MAX_ADAPTERS; ++slot) {
    const char *path = ZpcPGetLibname(caller, slot);
    if (path == nullptr) break;
    // The new adapter is loaded at index zpc_ads_count and then looked up as the last counted one.
    int rc = ZpcPDLInit(zpc_ads_count, path, export_required);
    ZPC_ADAPTER *ad = rc == 0 ? ZpcPAdapter(static_cast<unsigned>(zpc_ads_count - 1)) : nullptr;
    // A load failure, or an adapter that asks to be ignored, is only traced and ends the search.
    // Initialisation still succeeds with the adapters already loaded.
    if (rc != 0 || ad == nullptr) {
      if (quoted)
        ZpcPDevTrace(1, "%.32s(): ignoring Library #%d \"%.256s\"\n", caller, slot + 1, path);
      else
        ZpcPDevTrace(1, "%.32s(): ignoring Library #%d %.256s\n", caller, slot + 1, path);
      break;
    }
    ZPC_HDL def = nullptr;
    // If the default record cannot be built, loading ends without a trace and the adapters loaded
    // so far stay.
    if (ZpcIInit(1, &def, zpc_ads_count - 1) != 0) break;
    if (ad->qop_max > zpc_qop_max_avail) zpc_qop_max_avail = ad->qop_max;
  }
}

// Steps 6 to 12 of the initialisation; the mutex exists when it returns
// 0, and everything is undone by the caller on a failure.
int init_body(int program_type, int *available) {
  static const char kCaller[] = "ZpcInit";
  const ProgramRow &row = kPrograms[program_type];
  ZpcPInitCharTable();
  // Every slot is emptied first, so the count and the slots describe only what this call loads.
  for (int slot = 0; slot < ZPC_MAX_ADAPTERS; ++slot) {
    zpc_ads[slot] = nullptr;
    zpc_dl_hdl[slot] = -1;
  }
  zpc_ads_count = 0;
  struct passwd *pw = getpwuid(getuid());
  char who[96], user[96];
  snprintf(who, sizeof who, "UserId=\"%.64s\" (%lu)", pw != nullptr ? pw->pw_name : "<?\?>",
           static_cast<unsigned long>(getuid()));
  const char *env_user = getenv("USER");
  snprintf(user, sizeof user, "envvar USER=\"%.64s\"", env_user != nullptr ? env_user : "<undefined>");
  ZpcPDevTrace(1, "      %.96s, %.96s\n", who, user);

  // Reset on each initialisation, so a value from an earlier one does not survive once the
  // variable is gone.
  zpc_ref_watermark = 600;
  const char *wm = getenv("ZPC_REF_WATERMARK");
  if (wm != nullptr && wm[0] != '\0') {
    // Examples: "100" leaves 600, "900" gives 900, "30000" gives 21600, and non-numeric text reads
    // as 0 and leaves 600.
    long v = number_of(wm);
    if (v > 21599)
      zpc_ref_watermark = 21600;
    else if (v >= 600)
      zpc_ref_watermark = v;
  }
  ZpcPDevTrace(2, "%.32s(): security context refresh watermark at %.64s\n", kCaller,
               ZpcPCredLifetime(static_cast<OM_uint32>(zpc_ref_watermark)));
  zpc_ctx_lifetime = ZPC_INDEFINITE_LIFETIME;
  const char *lt = getenv("ZPC_CTX_LIFETIME");
  if (lt != nullptr && lt[0] != '\0') {
    // With a watermark of 600: "-1" gives indefinite, "0" gives the mechanism default, "300" is
    // raised to 610, and "5000" stays 5000.
    long v = number_of(lt);
    if (v < 0)
      zpc_ctx_lifetime = ZPC_INDEFINITE_LIFETIME;
    else if (v == 0)
      zpc_ctx_lifetime = 0;
    else
      zpc_ctx_lifetime = v < zpc_ref_watermark + 10 ? zpc_ref_watermark + 10 : v;
  }
  ZpcPDevTrace(2, "%.32s(): will ask for security context lifetime %.64s\n", kCaller,
               zpc_ctx_lifetime < 0    ? "indefinite"
               : zpc_ctx_lifetime == 0 ? "mechanism default"
                                       : ZpcPCredLifetime(static_cast<OM_uint32>(zpc_ctx_lifetime)));
  // A ZPC_QOP of 1 to 3 replaces 3. It becomes the default of the minimum and use levels, never of
  // the maximum.
  long q = 3;
  const char *qop = getenv("ZPC_QOP");
  if (qop != nullptr && qop[0] != '\0') {
    long v = number_of(qop);
    if (v >= 1 && v <= 3) {
      q = v;
      ZpcPDevTrace(1, "%.32s(): from environment ZPC_QOP=%d (%.30s)\n", kCaller, static_cast<int>(q), level_label(q));
    }
  }

  // Type 0 reads no profile values. The library comes from the API, the environment or the builtin
  // name, the maximum is 3, min and use are q, and neither identities nor credentials are checked.
  if (program_type == 0) {
    const char *path = ZpcPGetLibname(kCaller, 0);
    int rc = ZpcPDLInit(0, path, 0);
    if (rc != 0) return rc;
    // Returning 0 here leaves *available at 0: initialisation succeeds without security.
    if (ZpcPAdapter(0) == nullptr) return 0; // the adapter asked to be ignored
    zpc_qop_max = 3;
    zpc_qop_min = zpc_qop_use = static_cast<uint32_t>(q);
    zpc_qop_max_avail = ZpcPAdapter(0)->qop_max;
    ZPC_HDL def = nullptr;
    if ((rc = ZpcIInit(1, &def, 0)) != 0) return rc;
    load_further(kCaller, 0, true);
    *available = 1;
    zpc_available = 1;
    return 0;
  }

  int is_default = 0;
  const char *text = nullptr;
  long number = 0;
  // Only the types whose row says so read this. An unset zpc/enable disables security without a
  // trace, and init still returns 0.
  if (row.consult_enable) {
    ZpcIProfileParam("zpc", "enable", "0", &is_default, &text, &number);
    if (number == 0) {
      if (!is_default)
        ZpcPDevTrace(1, "%.32s(): %.16s/%.40s=%d, external security disabled\n", kCaller, "zpc", "enable", 0);
      return 0;
    }
  }
  // The three levels; a maximum below 1, negative included, means 1.
  struct {
    const char *name;
    long value;
  } levels[3] = {{"data_protection/max", 0}, {"data_protection/min", 0}, {"data_protection/use", 0}};
  ZpcIProfileParam("zpc", levels[0].name, "3", &is_default, &text, &number);
  // The maximum is clamped to 1 to 3. For example, "5" gives 3 and "0" gives 1.
  long mx = number < 1 ? 1 : number > 3 ? 3 : number;
  bool set[3];
  char shown[3][40];
  set[0] = !is_default;
  snprintf(shown[0], sizeof shown[0], "%.32s", is_default ? " " : text);
  // The default text of the minimum is the digit of q.
  char def_digit[2] = {static_cast<char>('0' + q), 0};
  ZpcIProfileParam("zpc", levels[1].name, def_digit, &is_default, &text, &number);
  // The minimum may not exceed the maximum or fall below 1. For example, a maximum of 2 and a
  // minimum of "3" give 2.
  long mn = number < mx ? number : mx;
  if (mn < 1) mn = 1;
  set[1] = !is_default;
  snprintf(shown[1], sizeof shown[1], "%.32s", is_default ? " " : text);
  // The default of the use level is the greater of the minimum and q.
  def_digit[0] = static_cast<char>('0' + (mn > q ? mn : q));
  ZpcIProfileParam("zpc", levels[2].name, def_digit, &is_default, &text, &number);
  // The use level is capped at the maximum and raised to the minimum. For example, max 3, min 2
  // and use "1" give 2.
  long use = number < mx ? number : mx;
  if (use < mn) use = mn;
  set[2] = !is_default;
  snprintf(shown[2], sizeof shown[2], "%.32s", is_default ? " " : text);
  levels[0].value = mx;
  levels[1].value = mn;
  levels[2].value = use;
  for (int i = 0; i < 3; ++i) {
    if (row.trace_settings || set[i])
      ZpcPDevTrace(1, "%.32s(): %.32s %.16s/%.40s=%.32s, using %d (%.30s)\n", kCaller, set[i] ? "  found" : "missing",
                   "zpc", levels[i].name, shown[i], static_cast<int>(levels[i].value), level_label(levels[i].value));
  }
  zpc_qop_max = static_cast<uint32_t>(mx);
  zpc_qop_min = static_cast<uint32_t>(mn);
  zpc_qop_use = static_cast<uint32_t>(use);

  // When settings are traced, the lookup is silent and the decided source is reported instead. A
  // source starting with "profile" means zpc/gssapi_lib was found. Slot 0 always has at least the
  // builtin name, so path is not null.
  const char *path = ZpcPGetLibname(row.trace_settings ? nullptr : kCaller, 0);
  if (row.trace_settings) {
    if (strncmp(libnames[0].source, "profile", 7) == 0)
      ZpcPDevTrace(1, "%.32s(): found  %.16s/%.40s=%.256s\n", kCaller, "zpc", "gssapi_lib", path);
    else
      ZpcPDevTrace(1, "%.32s(): %.16s/%.40s UNDEFINED in profile!\n      YOU DEFINITELY SHOULD SET %.16s/%.40s !!\n",
                   kCaller, "zpc", "gssapi_lib", "zpc", "gssapi_lib");
  }
  int rc = ZpcPDLInit(0, path, row.export_required ? 1 : 0);
  if (rc != 0) return rc;
  // An adapter that asks to be ignored again ends initialisation successfully without security.
  if (ZpcPAdapter(0) == nullptr) return 0;
  ZPC_HDL def0 = nullptr;
  if ((rc = ZpcIInit(1, &def0, 0)) != 0) return rc;
  zpc_qop_max_avail = ZpcPAdapter(0)->qop_max;
  load_further(kCaller, row.export_required ? 1 : 0, false);

  // Every loaded adapter with a default record gets its own name set first, then its credentials
  // checked. The first failure ends initialisation with that code.
  for (int j = 0; j < zpc_ads_count; ++j) {
    ZPC_ADAPTER *ad = ZpcPAdapter(static_cast<unsigned>(j));
    if (ad == nullptr || ad->def == nullptr) continue;
    ZPC_HDL def = ad->def;
    char tag[64];
    adapter_tag(j, tag, sizeof tag);
    char tagged[96];
    // The first adapter's tag is plain; the later ones also show their mechanism name.
    snprintf(tagged, sizeof tagged, "%s%s", tag, j == 0 ? "" : ad->mech_name);
    const char *identity = "";
    if (row.identity != nullptr) {
      char key[48];
      if (j == 0)
        snprintf(key, sizeof key, "%s", row.identity);
      else
        snprintf(key, sizeof key, "%s_%d", row.identity, j + 1);
      // "void" only marks the lookup. is_default tells that the parameter is missing, and a
      // missing identity fails the whole initialisation.
      ZpcIProfileParam("zpc", key, "void", &is_default, &text, &number);
      if (is_default) {
        ZpcPDevTraceErr(kModule, __LINE__, "%.32s(): Missing profile parameter \"%.16s/%.40s\" !", kCaller, "zpc", key);
        return ZPCERR_INIT;
      }
      // The text is copied because it points to the shared buffer that the next profile lookup
      // overwrites.
      static char given[256];
      snprintf(given, sizeof given, "%s", text);
      identity = given;
      def->err_count = 0;
      rc = ZpcPSetNewName(def, &def->me, identity, 0, 0);
      ZpcPDevTrace(1, "%.32s(): %.32s%.7s %.16s/%.40s=%.256s\n", kCaller, rc == 0 ? "  found" : "FAILED", tagged,
                   "zpc", key, identity);
      if (rc != 0) {
        // The hint uses the accepting usage when this program type checks acceptor credentials,
        // else the initiating one.
        show_cred_debug_hint(identity, def, row.check_accept ? GSS_C_ACCEPT : GSS_C_INITIATE, rc);
        return rc;
      }
    }
    OM_uint32 life = 0;
    if (row.check_accept) {
      if ((rc = check_cred(def, GSS_C_ACCEPT, &life)) != 0) {
        ZpcPDevTraceErr(kModule, __LINE__, "  FATAL ZPCERR -- Accepting Credentials%s not available!\n", tagged);
        show_cred_debug_hint(identity, def, GSS_C_ACCEPT, rc);
        return rc;
      }
      ZpcPDevTrace(1, "%.32s(): Accepting  Cred%s ok, lifetime=%.64s\n", kCaller, tagged, ZpcPCredLifetime(life));
    }
    if (row.check_initiate) {
      if ((rc = check_cred(def, GSS_C_INITIATE, &life)) != 0) {
        ZpcPDevTraceErr(kModule, __LINE__, "  FATAL ZPCERR -- Initiating Credendtials%s not available!\n", tagged);
        return rc;
      }
      ZpcPDevTrace(1, "%.32s(): Initiating Cred%s ok, lifetime=%.64s\n", kCaller, tagged, ZpcPCredLifetime(life));
    }
  }
  *available = 1;
  // Availability is set only after every adapter has passed its name and credential checks.
  zpc_available = 1;
  return 0;
}

} // namespace

// Looks up "prefix/name" among the set parameters, then among the default parameters. An empty
// value counts as missing, and def fills in. The text is copied into a 257-byte buffer, so longer
// values are cut, and each call overwrites the buffer. It returns 0 on every path.
int ZpcIProfileParam(const char *prefix, const char *name, const char *def, int *is_default, const char **text,
                     long *number) {
  struct Value {
    char text[257];
  };
  Value *v = ThrHeapObject<Value>();
  char key[64];
  // The key keeps at most 16 characters of the prefix and 40 of the name.
  snprintf(key, sizeof key, "%.16s/%.40s", prefix, name);
  const char *found = kuvgparam(key);
  bool dflt = false;
  if (found == nullptr || found[0] == '\0') found = kuvgdefparam(key);
  if (found == nullptr || found[0] == '\0') {
    dflt = true;
    if (def == nullptr) ZpcPDevTrace(1, "ZpcIProfileParam(): p_default = (NULL) !?\n");
    // A null default yields an empty text and the number 0.
    found = def != nullptr ? def : "";
  }
  // Without memory for the copy the text found itself is handed out.
  const char *value = found;
  if (v != nullptr) {
    snprintf(v->text, sizeof v->text, "%s", found);
    value = v->text;
  }
  // The number is parsed from the copy, so "3x" gives 3 and a non-numeric text gives 0.
  long n = number_of(value);
  ZpcPDevTrace(4, "  <<- ZpcIProfileParam(): (%.16s) %.16s/%.40s = \"%.256s\" value=%d\n", dflt ? "default" : "custom",
               prefix, name, value, static_cast<int>(n));
  // Each output is optional; null pointers are skipped.
  if (is_default != nullptr) *is_default = dflt ? 1 : 0;
  if (text != nullptr) *text = value;
  if (number != nullptr) *number = n;
  return 0;
}

// Decides a slot's name once and caches it. Later sources override earlier ones: the builtin name
// (slot 0 only), then ZPC_LIB_64 or ZPC_LIB with the slot suffix, then the profile parameter
// zpc/gssapi_lib with the suffix. Slots 1 and 2 with neither return null. A non-null caller gets
// the choice traced.
const char *ZpcPGetLibname(const char *caller, int slot) {
  if (slot < 0 || slot >= ZPC_MAX_ADAPTERS) return nullptr;
  LibName &ln = libnames[slot];
  // A name pinned through ZpcPSetLibname is already set, so the environment and the profile never
  // replace it.
  if (!ln.set) {
    char sfx[8];
    suffix(slot, sfx, sizeof sfx);
    if (slot == 0) {
      snprintf(ln.path, sizeof ln.path, "%s", kBuiltinLib);
      snprintf(ln.source, sizeof ln.source, "builtin default");
      ln.set = true;
    }
    char var[48];
    // The 64 variable wins. The plain one is read only when the 64 variable is unset or empty, and
    // var keeps the name of the one last read for the source text.
    snprintf(var, sizeof var, "ZPC_LIB_64%s", sfx);
    const char *v = getenv(var);
    if (v == nullptr || v[0] == '\0') {
      snprintf(var, sizeof var, "ZPC_LIB%s", sfx);
      v = getenv(var);
    }
    if (v != nullptr && v[0] != '\0') {
      snprintf(ln.path, sizeof ln.path, "%s", v);
      snprintf(ln.source, sizeof ln.source, "environment variable %.32s", var);
      ln.set = true;
    }
    char key[32];
    snprintf(key, sizeof key, "gssapi_lib%s", sfx);
    int is_default = 1;
    const char *text = nullptr;
    ZpcIProfileParam("zpc", key, "", &is_default, &text, nullptr);
    // text is never null here, since ZpcIProfileParam always fills it when asked.
    if (!is_default && text[0] != '\0') {
      snprintf(ln.path, sizeof ln.path, "%s", text);
      snprintf(ln.source, sizeof ln.source, "profile parameter \"zpc/%.32s\"", key);
      ln.set = true;
    }
    if (!ln.set) return nullptr;
  }
  if (caller != nullptr) {
    char num[16] = "";
    if (slot > 0) snprintf(num, sizeof num, " #%d", slot);
    ZpcPDevTrace(1, "%.32s(): Trying %.128s as\n    gssapi library name%.16s: \"%.255s\".\n", caller,
                 ln.source[0] != '\0' ? ln.source : "by API call", num, ln.path);
  }
  return ln.path;
}

// A non-empty path pins the slot's name and marks it as given through the API. A null or empty one
// clears the slot and decides it again at once. NO_RESOURCE is returned for a slot out of range,
// or when nothing names the slot.
int ZpcPSetLibname(const char *path, int slot) {
  if (slot < 0 || slot >= ZPC_MAX_ADAPTERS) return ZPCERR_NO_RESOURCE;
  LibName &ln = libnames[slot];
  if (path != nullptr && path[0] != '\0') {
    snprintf(ln.path, sizeof ln.path, "%s", path);
    snprintf(ln.source, sizeof ln.source, "filename supplied through ZpcSetParam(LIBNAME)");
    ln.set = true;
    return 0;
  }
  ln = LibName{};
  return ZpcPGetLibname(nullptr, slot) != nullptr ? 0 : ZPCERR_NO_RESOURCE;
}

// After this, every slot is decided afresh when next asked for, and names pinned through the API
// are lost.
void ZpcPForgetLibnames(void) {
  for (LibName &ln : libnames) ln = LibName{};
}

// Builds a new default record for the slot's adapter from the process-wide settings, replaces the
// adapter's previous one, and hands the same record to the caller. For example, with global levels
// 3/3/3 and an adapter offering 2: the record's maximum is 2, the global minimum drops to 2 for
// later adapters, the record's minimum is 2 and its use level is 2.
int ZpcIInit(int level, ZPC_HDL *record, int slot) {
  static const char kCaller[] = "ZpcIInit";
  ZPC_ADAPTER *ad = ZpcPAdapter(static_cast<unsigned>(slot));
  // Cleared first, so every failure leaves the caller's pointer null.
  if (record != nullptr) *record = nullptr;
  if (ad == nullptr) return ZPCERR_INTERNAL;
  // Zero-filled, so fields not set below start at 0 and the names start empty.
  ZPC_HDL d = static_cast<ZPC_HDL>(calloc(1, sizeof(ZPC_HDL_DESC)));
  if (d == nullptr) {
    ZpcPDevTraceErr(kModule, __LINE__, "ZpcPXAlloc(size=%lu) failed!", static_cast<unsigned long>(sizeof *d));
    return ZPCERR_NO_RESOURCE;
  }
  d->eyecatcher = ZPC_EYECATCHER;
  d->idx = static_cast<uint32_t>(slot);
  d->transport = 1;
  d->state = ZPC_ST_NONE;
  d->mech_id = ad->desc.mech_id;
  d->privacy_avail = ad->desc.confidentiality;
  d->integrity_avail = ad->desc.integrity;
  d->me.idx = d->peer.idx = static_cast<uint16_t>(slot);
  d->refresh_watermark = zpc_ref_watermark;
  d->transferable = 1;
  d->qop_max_avail = ad->qop_max;
  d->qop_max = min_u(zpc_qop_max, ad->qop_max);
  // The maximum is limited only in the record, while the minimum below is lowered globally.
  if (zpc_qop_max > ad->qop_max && ct_level >= level)
    ZpcPDevTrace(level, "%.32s(): \"%.32s\" limits zpc/data_protection/max = %d (%.30s)\n", kCaller, ad->ident,
                 static_cast<int>(ad->qop_max), level_label(ad->qop_max));
  if (zpc_qop_min > ad->qop_max) {
    zpc_qop_min = ad->qop_max;
    if (ct_level >= level)
      ZpcPDevTrace(level, "%.32s(): \"%.32s\" limits zpc/data_protection/min = %d (%.30s)\n", kCaller, ad->ident,
                   static_cast<int>(ad->qop_max), level_label(ad->qop_max));
  }
  d->qop_min = zpc_qop_min;
  d->qop_use = min_u(zpc_qop_use, d->qop_max);
  // The earlier default record of this adapter is freed. The adapter keeps the new one, and the
  // caller's pointer refers to that same record.
  ZpcPFreeSessionRecord(ad->def);
  ad->def = d;
  if (record != nullptr) *record = d;
  return 0;
}

// Validates the arguments, then brings the adapter up once. While initialised, later calls only
// report availability and return the first result. The body runs under the global mutex. On a
// failure everything is undone and the mutex is deleted, so a later call can try again.
int ZpcInit(int program_type, const char *name, int *available, void *reserved) {
  static const char kCaller[] = "ZpcInit";
  (void)reserved;
  if (ntf == nullptr) ntf = stderr;
  ZpcPDevTrace(3, "->> %.32s(prg=%d, ini_fname=%.256s, &sec_avail=%p)\n", kCaller, program_type,
               name != nullptr ? name : "(NULL)", static_cast<void *>(available));
  // program_type indexes kPrograms, so values outside 0 to 9 are refused, as is a null available.
  // A refused call leaves zpc_init_result untouched.
  if (program_type < 0 || program_type > 9 || available == nullptr) {
    ZpcPApiTrace(nullptr, kCaller, ZPCERR_FUNC_ARGS, ZPC_AP(0, ZPC_AP_NUM | ZPC_AP_IN), "prg", "%lu",
                 static_cast<size_t>(program_type), nullptr, nullptr, 0, nullptr, nullptr, 0);
    return ZPCERR_FUNC_ARGS;
  }
  snprintf(file_name, sizeof file_name, "%s", name != nullptr ? name : "");
  *available = zpc_available;
  if (zpc_initialised) {
    ZpcPDevTrace(3, "%.32s(): already initialized, ignoring this call\n", kCaller);
    return zpc_init_result;
  }
  ZpcPDevTrace(1, "%.32s(): Initializing Ferrowane (ZPC)\n", kCaller);
  ZpcPDevTrace(1, "      %.80s (mt,ascii,KUV_UC/size_t/void* = %u/%u/%u)\n", kPlatform, 8u, 64u, 64u);
  *available = 0;
  zpc_available = 0;
  zpc_prg_type = program_type;
  // The mutex must exist before the lock. init_body and any undo run while it is held.
  int rc = ZpcPMutexInit();
  if (rc != 0) {
    ZpcPDevTrace(1, "%.32s(): ThrMtxInit(zpc_global_mtx) failed: %.64s\n", kCaller, ThrErrToStr(rc));
    rc = ZPCERR_THREAD_MALFUNCT;
  } else {
    ZpcPLock();
    // Marked before the body runs and cleared again on failure, so only a successful call makes
    // later calls return early.
    zpc_initialised = 1;
    rc = init_body(program_type, available);
    if (rc != 0) {
      ZpcIDone();
      zpc_available = 0;
      *available = 0;
      zpc_initialised = 0;
    }
    ZpcPUnlock();
    // On failure the mutex is deleted only after it is unlocked.
    if (rc != 0) ZpcPMutexDelete();
  }
  const char *avail = *available ? "true" : "false";
  // Traced at level 2 and above, or whenever the result is an error.
  if (ct_level >= 2 || rc != 0)
    ZpcPApiTrace(nullptr, kCaller, rc, ZPC_AP(0, ZPC_AP_TEXT | ZPC_AP_OUT), "sec_avail", avail, 0, nullptr, nullptr,
                 0, nullptr, nullptr, 0);
  zpc_init_result = rc;
  return rc;
}

// Refused with INIT_FIRST when not initialised. Adapters, conversion names and the export buffer
// are released under the lock, then the mutex is deleted, so the next ZpcInit starts over. Cached
// library names are kept.
int ZpcDone(void) {
  static const char kCaller[] = "ZpcDone";
  ZpcPDevTrace(3, "->> %s()\n", kCaller);
  if (!zpc_initialised) return ZPCERR_INIT_FIRST;
  ZpcPLock();
  ZpcIDone();
  ZpcPFreeConversionNames();
  ZpcPFreeExportBuffer();
  zpc_initialised = 0;
  zpc_available = 0;
  zpc_init_result = 0;
  ZpcPUnlock();
  ZpcPMutexDelete();
  return 0;
}

int ZpcSetParam(int id, const char *text) {
  static const char kCaller[] = "ZpcSetParam";
  ZpcPLock();
  int rc;
  // Only library names can be set: ids 1 and 8 go to slot 0, 9 to slot 1 and 10 to slot 2. Any
  // change is refused once initialised.
  int slot = id == 1 || id == 8 ? 0 : id == 9 ? 1 : id == 10 ? 2 : -1;
  if (slot < 0)
    rc = ZPCERR_UNKNOWN_PARAM;
  else if (zpc_initialised)
    rc = ZPCERR_PARAM_DENIED;
  else
    rc = ZpcPSetLibname(text, slot);
  ZpcPApiTrace(nullptr, kCaller, rc, ZPC_AP(0, ZPC_AP_NUM | ZPC_AP_IN) | ZPC_AP(1, ZPC_AP_TEXT | ZPC_AP_IN), "id",
               "%lu", static_cast<size_t>(id), "text", text, 0, nullptr, nullptr, 0);
  ZpcPUnlock();
  return rc;
}

int ZpcGetParam(int id, const char **text, long *number) {
  static const char kCaller[] = "ZpcGetParam";
  if (text != nullptr) *text = nullptr;
  if (number != nullptr) *number = 0;
  ZpcPLock();
  int rc = 0;
  // Library ids can be read at any time. Mechanism ids 2, 6 and 7 map to adapter slots 0 to 2 and
  // need an initialised, available adapter.
  int lib_slot = id == 1 || id == 8 ? 0 : id == 9 ? 1 : id == 10 ? 2 : -1;
  int mech_slot = id == 2 ? 0 : id == 6 ? 1 : id == 7 ? 2 : -1;
  if (lib_slot >= 0) {
    if (text != nullptr) *text = ZpcPGetLibname(nullptr, lib_slot);
  } else if (mech_slot >= 0) {
    rc = !zpc_initialised ? ZPCERR_INIT_FIRST : !zpc_available ? ZPCERR_NO_SEC : 0;
    ZPC_ADAPTER *ad = rc == 0 ? ZpcPAdapter(static_cast<unsigned>(mech_slot)) : nullptr;
    // An empty slot returns 0 with a null text and the number 0.
    if (ad != nullptr) {
      if (text != nullptr) *text = ad->mech_name;
      if (number != nullptr) *number = ad->desc.mech_id;
    }
  } else {
    rc = ZPCERR_UNKNOWN_PARAM;
  }
  ZpcPApiTrace(nullptr, kCaller, rc, ZPC_AP(0, ZPC_AP_NUM | ZPC_AP_IN), "id", "%lu", static_cast<size_t>(id),
               nullptr, nullptr, 0, nullptr, nullptr, 0);
  ZpcPUnlock();
  return rc;
}

// Answers ids 1, 3, 4 and 5 for the session's adapter. The other ids within 1 to 10 get
// UNKNOWN_PARAM. A null handle skips the handle check and is passed to ZpcPSession as is. A handle
// whose state is at or below ZPC_ST_DO_ACC_REFR gets TRY_LATER.
int ZpcGetSessionParam(ZPC_HDL handle, int id, const char **text, long *number) {
  static const char kCaller[] = "ZpcGetSessionParam";
  if (text != nullptr) *text = nullptr;
  if (number != nullptr) *number = 0;
  ZpcPLock();
  int rc = !zpc_initialised ? ZPCERR_INIT_FIRST : !zpc_available ? ZPCERR_NO_SEC : 0;
  if (rc == 0 && (id < 1 || id > 10)) rc = ZPCERR_UNKNOWN_PARAM;
  if (rc == 0 && handle != nullptr) rc = ZpcPCheckHandle(handle);
  ZPC_HDL s = rc == 0 ? ZpcPSession(handle) : nullptr;
  ZPC_ADAPTER *ad = s != nullptr ? ZpcPAdapter(s->idx) : nullptr;
  if (rc == 0 && s != nullptr) s->err_count = 0;
  if (rc == 0 && (ad == nullptr || (handle != nullptr && handle->state <= ZPC_ST_DO_ACC_REFR)))
    rc = ZPCERR_TRY_LATER;
  if (rc == 0) {
    switch (id) {
    case 1:
      if (text == nullptr)
        rc = ZPCERR_FUNC_ARGS;
      else
        *text = ZpcPGetLibname(nullptr, static_cast<int>(s->idx));
      break;
    case 3:
      if (text == nullptr && number == nullptr) {
        rc = ZPCERR_FUNC_ARGS;
      } else {
        if (text != nullptr) *text = ad->mech_name;
        if (number != nullptr) *number = ad->desc.mech_id;
      }
      break;
    case 4:
    case 5:
      if (number == nullptr)
        rc = ZPCERR_FUNC_ARGS;
      else
        *number = id == 4 ? ad->cr_version_query : ad->cr_newer;
      break;
    default: rc = ZPCERR_UNKNOWN_PARAM;
    }
  }
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_NUM | ZPC_AP_IN), "id", "%lu", static_cast<size_t>(id), nullptr,
               nullptr, 0, nullptr, nullptr, 0);
  ZpcPUnlock();
  return rc;
}

// Tries a configuration without bringing the adapter up: it loads the library named by
// KUVCRYPTOLIB, builds a default record, sets the identity, acquires both credentials and asks for
// two version answers, then tears everything down. It returns 0 on success. Negative codes: -1
// already running, -3 bad identity or no library name, -4 load, -5 record, -6 identity, -7
// credentials, -8 or -9 unsupported library.
int ZpcCheck(const uint16_t *identity) {
  static const char kCaller[] = "ZpcCheck";
  ZpcPDevTrace(2, "%.32s(): Starting to check Ferrowane (ZPC) initialization\n", kCaller);
  if (zpc_initialised) {
    ZpcPDevTrace(1, "%.32s(): ZPC already running, aborting check!\n", kCaller);
    return -1;
  }
  // These process-wide levels stay set after the check returns.
  zpc_qop_max = 3;
  zpc_qop_min = 1;
  zpc_qop_use = 3;
  char id[256];
  size_t n = 0;
  // At most 255 characters are taken. Characters at or above 0x80 become '?', so "abc" followed by
  // a non-ASCII letter gives "abc?".
  for (; identity != nullptr && identity[n] != 0 && n + 1 < sizeof id; ++n)
    id[n] = identity[n] < 0x80 ? static_cast<char>(identity[n]) : '?';
  id[n] = '\0';
  if (n == 0) {
    ZpcPDevTrace(1, "%.32s(): Invalid parameter for ZPC identity, aborting check!\n", kCaller);
    return -3;
  }
  const char *lib = kuvgparam("KUVCRYPTOLIB");
  if (lib == nullptr || lib[0] == '\0') {
    ZpcPDevTrace(1,
                 "%.32s(): Parameter %s not set, unable to determine name of ZPC library, aborting check!\n",
                 kCaller, "KUVCRYPTOLIB");
    return -3;
  }
  ZpcPInitCharTable();
  int result = 0;
  int rc = ZpcPDLInit(0, lib, 1);
  if (rc != 0 || ZpcPAdapter(0) == nullptr) {
    ZpcPDevTrace(1, "%.32s(): An error occurred when trying to load the ZPC library (rc=%d), aborting check!\n",
                 kCaller, rc);
    result = -4;
  }
  ZPC_HDL def = nullptr;
  if (result == 0 && (rc = ZpcIInit(2, &def, 0)) != 0) {
    ZpcPDevTrace(1, "%.32s(): An error occurred when trying to initialize the ZPC library (rc=%d), aborting check!\n",
                 kCaller, rc);
    result = -5;
  }
  if (result == 0 && (rc = ZpcPSetNewName(def, &def->me, id, 0, 0)) != 0) {
    ZpcPDevTrace(1, "%.32s(): An error occurred when trying to set the ZPC identity (rc=%d), aborting check!\n",
                 kCaller, rc);
    result = -6;
  }
  // Accepting credentials are checked first. The first failure ends the loop with -7.
  for (gss_cred_usage_t usage : {GSS_C_ACCEPT, GSS_C_INITIATE}) {
    if (result != 0) break;
    OM_uint32 life = 0;
    if ((rc = check_cred(def, usage, &life)) != 0) {
      ZpcPDevTrace(1,
                   "%.32s(): An error occurred when trying to acquire %.16s credentials for ZPC identity (rc=%d), "
                   "aborting check!\n",
                   kCaller, usage == GSS_C_ACCEPT ? "accepting" : "initiating", rc);
      result = -7;
    }
  }
  if (result == 0) {
    // ZpcGetSessionParam refuses unless both flags are set, so they are set for the two queries
    // and restored afterwards.
    int was_init = zpc_initialised, was_avail = zpc_available;
    zpc_initialised = zpc_available = 1;
    long query = 0, newer = 0;
    int rc4 = ZpcGetSessionParam(nullptr, ZPC_PARAM_VERSION_QUERY, nullptr, &query);
    int rc5 = ZpcGetSessionParam(nullptr, ZPC_PARAM_NEWER_LIB, nullptr, &newer);
    zpc_initialised = was_init;
    zpc_available = was_avail;
    if (rc4 != 0 || rc5 != 0) {
      ZpcPDevTrace(1, "%.32s(): The library \"%.256s\" is unknown; the check supports only the newer crypto "
                      "library releases.\n", kCaller, lib);
      result = -9;
    } else if (query && newer) {
      result = 0;
    } else {
      ZpcPDevTrace(1, "%.32s(): The library \"%.256s\" is a release the check does not support; it supports only "
                      "the newer crypto library releases.\n", kCaller, lib);
      result = query || newer ? -8 : -9;
    }
  }
  // Teardown runs after each failure that follows the library load. The -1 and -3 returns happen
  // before anything is loaded.
  ZpcIDone();
  ZpcPFreeConversionNames();
  ZpcPDevTrace(2, "%.32s(): Finished (rc=%d)\n", kCaller, result);
  return result;
}
