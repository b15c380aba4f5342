/*
 * Holds the logon-group layer's link to one message server: heap copies of its host and service, a
 * flag that they are stored, and one that the message server layer's default connection is logged
 * in. LgAttach and LgIAttach store the texts through LgIAllocAdm, then LogIn sets both time limits
 * and attaches; LgIDetach either drops only the connection or frees everything. Errors are
 * recorded through LgISetErr with the texts of kCodes and a per-thread detail buffer. Registering
 * any non-null replacement switches to internal mode, where LgAttach, LgIAttach and LgIDetach
 * return 0 at once.
 */
#include "krn/lg/lgxx.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "flat/strrfb.h"
#include "krn/kuv/err.h"
#include "krn/ms/msxx.h"
#include "krn/ms/msxxi.h"
#include "krn/ms/msxxtext.h"

// Set through LgSetParam; lg_timeout reaches the message server layer only at the next log-in, as
// both of its time limits.
int lg_timeout = 10000;
int lg_lb_timeout = 60000;
int lg_lb_requests = 1000;
int lg_lb_cache_timeout = 60000;
// The lower layers' codes behind -101 and -102, handed on by LgErrSet.
int last_msrc = 0;
int last_nirc = 0;
unsigned char lg_getj2ee = 0;
// Set by registering any non-null replacement and never cleared here.
unsigned char lg_client_is_msgserver = 0;
LG_REPL_FUNC lg_mslist = nullptr, lg_mschkvhost = nullptr, lg_mschkvhost2 = nullptr, lg_msgetzpc = nullptr,
             lg_msgetname = nullptr;

namespace {

constexpr char kModuleFile[] = "krn/lg/lgxx";
// Release, layer version and build text of the start-up line.
constexpr char kLgRelease[] = "749";
constexpr char kLgBuild[] = "kuvqum20jni 20.0.0";

char *lg_mshost = nullptr;
char *lg_msserv = nullptr;
// lg_attached: host and service are stored; lg_ms_attached: the connection is logged in. A forced
// detach without a host clears only the second, and the next attach logs in again.
unsigned char lg_attached = 0;
unsigned char lg_ms_attached = 0;

// Names of the registered replacements, for traces.
char lg_mslistname[257], lg_mschkvhostname[257], lg_mschkvhostname2[257], lg_msgetzpcname[257],
    lg_msgetapplname[257];

// lg_mtx is usable once lg_mtx_init is set; lg_mtx_rc keeps the creation's code for every later
// caller.
THR_MTX lg_mtx;
unsigned char lg_mtx_init = 0;
int lg_mtx_rc = THR_RC_OK;
std::once_flag lg_mtx_once;

// The message server layer's trace helper serves this layer too.
constexpr auto Trc = MsITrc;

struct CodeText {
  int code;
  const char *name, *text;
};

// Each code's trace name and text; a text's %d or %s is filled by LgISetErr. Unlisted codes read
// as "unknown error".
constexpr CodeText kCodes[] = {
    {0, "KUV_O_K", "unknown error"},
    {LGEINTERN, "LGEINTERN", "internal error"},
    {LGENOMEM, "LGENOMEM", "out of memory (%s)"},
    {LGEINVAL, "LGEINVAL", "internal error (this retcode should be handled by caller of LG-layer) , %s"},
    {LGETIMEOUT, "LGETIMEOUT", "timeout (%d msecs) while waiting for info from message server"},
    {LGENOZPCACTIVE, "LGENOZPCACTIVE", "ZPC not active for server %s"},
    {LGEGRPNOTFOUND, "LGEGRPNOTFOUND", "Group %s not found"},
    {LGESRVNOTFOUND, "LGESRVNOTFOUND", "Server %s not found"},
    {LGENOSERVER, "LGENOSERVER", "no server found"},
    {LGENOGROUPS, "LGENOGROUPS", "no groups found"},
    {LGENOZPCACTIVEG, "LGENOZPCACTIVEG", "no server with ZPC found for group %s"},
    {LGENOENT, "LGENOENT", "no entry found"},
    {LGEACCESSDENIED, "LGEACCESSDENIED", "access denied or not allowed to perform operation"},
    {LGEINTERN2, "LGEINTERN2", "internal error (%s)"},
    {LGENORFC, "LGENORFC", "group %s is not rfc enabled"},
    {LGEMSLAYER, "LGEMSLAYER", "error in MS-layer"},
    {LGENILAYER, "LGENILAYER", "error in NI-layer"},
};

const CodeText *FindCode(int code) {
  for (const CodeText &c : kCodes)
    if (c.code == code)
      return &c;
  return nullptr;
}

bool InternalMode() { return lg_client_is_msgserver != 0; }

int Invalid(int line, const char *func, const char *detail) {
  return LgISetErr(line, LGEINVAL, func, detail);
}

// errno is saved before tracing can change it. On failure -2 is recorded and put in *rc; on
// success *rc is left alone, so callers start it at 0.
char *CopyText(const char *text, const char *func, int *rc) {
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (copy == nullptr) {
    int err = errno;
    Trc(1, "%s: mallocU %d\n", func, static_cast<int>(n));
    snprintf_sRFB(LgIErrtxt(), 256, "strdupU %d bytes failed (%s)", static_cast<int>(n), strerror(err));
    *rc = LgISetErr(__LINE__, LGENOMEM, func, LgIErrtxt());
    return nullptr;
  }
  memcpy(copy, text, n);
  return copy;
}

void FreeStored() {
  free(lg_mshost);
  free(lg_msserv);
  lg_mshost = lg_msserv = nullptr;
}

// Logs the default connection in for this layer, unless it already is.
int LogIn(const char *host, const char *service) {
  // Both time limits are set before the attach and the first failure stops the chain. A failure
  // keeps the code in last_msrc, resets the whole attachment, freeing the stored texts, and
  // returns -101 unrecorded, for LgErrSet to record later.
  static const char func[] = "LgIAttach";
  if (lg_ms_attached)
    return 0;
  const char *what = nullptr;
  int rc = MsSetParam(1, lg_timeout);
  if (rc != 0)
    what = "MsSetParam TIME_S";
  else if ((rc = MsSetParam(2, lg_timeout)) != 0)
    what = "MsSetParam TIME_L";
  else if ((rc = MsAttach("-", "-", 0, host, service)) != 0)
    what = "MsAttach";
  if (what == nullptr) {
    lg_attached = lg_ms_attached = 1;
    return 0;
  }
  last_msrc = rc;
  LgIDetach("", 1);
  char name[MS_TEXT_LEN];
  Trc(1, "%s: %s (rc=%s)\n", func, what, MsIErrorText(rc, name));
  return LGEMSLAYER;
}

// The name is cut to 256 characters, a null one kept as empty; a null function does not leave
// internal mode.
void Register(LG_REPL_FUNC *slot, char *namebuf, LG_REPL_FUNC function, const char *name, const char *func) {
  *slot = function;
  strncpy_sRFB(namebuf, 257, name != nullptr ? name : "", 256);
  if (function != nullptr)
    lg_client_is_msgserver = 1;
  Trc(1, "%s: switch to internal mode (%p=%s)\n", func, reinterpret_cast<void *>(function), namebuf);
}

} // namespace

char *LgIErrtxt(void) {
  // One per thread: threads failing at the same time keep their own details.
  static thread_local char errtxt[256];
  return errtxt;
}

// Chooses the argument by the text's placeholder: LGETIMEOUT with number 10000 reads "timeout
// (10000 msecs) ..."; a "%s" text takes the detail, null as empty. Returns code so callers can
// return the call itself.
int LgISetErr(int line, int code, const char *func, const char *detail, int number) {
  const char *text = LgTxt(code);
  if (strstr(text, "%d") != nullptr)
    ErrSet(LG_COMPONENT, LG_VERSION, kModuleFile, line, text, code, "%s", number, func);
  else if (strstr(text, "%s") != nullptr)
    ErrSet(LG_COMPONENT, LG_VERSION, kModuleFile, line, text, code, "%s", detail != nullptr ? detail : "", func);
  else
    ErrSet(LG_COMPONENT, LG_VERSION, kModuleFile, line, text, code, "%s", func);
  return code;
}

// MsInit's code is returned either way; flag 1 only adds the start-up trace line.
int LgInit(int flag) {
  int rc = MsInit();
  if (flag == 1)
    Trc(1, "LG-Layer: Release %s, version %d, %s\n\n", kLgRelease, LG_VERSION, kLgBuild);
  return rc;
}

// Whatever was stored is freed first, so a null argument leaves nothing stored and returns -3. The
// service is copied only after the host succeeded.
int LgIAllocAdm(const char *host, const char *service) {
  static const char func[] = "LgIAllocAdm";
  FreeStored();
  if (host == nullptr)
    return Invalid(__LINE__, func, "mshost = NULL");
  if (service == nullptr)
    return Invalid(__LINE__, func, "msserv = NULL");
  int rc = 0;
  lg_mshost = CopyText(host, func, &rc);
  if (lg_mshost != nullptr)
    lg_msserv = CopyText(service, func, &rc);
  if (rc != 0)
    FreeStored();
  return rc;
}

int LgIAttach(const char *host_in, const char *service_in) {
  static const char func[] = "LgIAttach";
  if (InternalMode())
    return 0;
  // The arguments may be the stored texts themselves (LgIsAttached hands
  // them out), which a detach frees: work on copies.
  std::string hcopy = host_in != nullptr ? host_in : "", scopy = service_in != nullptr ? service_in : "";
  const char *host = host_in != nullptr ? hcopy.c_str() : nullptr;
  const char *service = service_in != nullptr ? scopy.c_str() : nullptr;
  // Not attached: both texts are required, stored, then logged in to.
  if (!lg_attached) {
    if (host == nullptr)
      return Invalid(__LINE__, func, "mshost = NULL");
    if (service == nullptr)
      return Invalid(__LINE__, func, "msserv = NULL");
    int rc = LgIAllocAdm(host, service);
    return rc != 0 ? rc : LogIn(host, service);
  }
  // Both given: the same server needs only the log-in, which returns 0 at once while still logged
  // in; another server means a full detach first.
  if (host != nullptr && service != nullptr) {
    if (lg_mshost != nullptr && lg_msserv != nullptr && strcmp(host, lg_mshost) == 0 &&
        strcmp(service, lg_msserv) == 0) {
      if (host_in == lg_mshost && service_in == lg_msserv)
        Trc(2, "%s: already attached (identical) to (%s/%s)\n", func, lg_mshost, lg_msserv);
      else
        Trc(2, "%s: already attached to (%s/%s)\n", func, lg_mshost, lg_msserv);
      return LogIn(host, service);
    }
    Trc(2, "%s: detach from (%s/%s)\n", func, lg_mshost != nullptr ? lg_mshost : "-",
        lg_msserv != nullptr ? lg_msserv : "-");
    // A non-null host makes this a full reset: flags cleared and stored texts freed.
    LgIDetach(host, 1);
    int rc = LgIAllocAdm(host, service);
    return rc != 0 ? rc : LogIn(host, service);
  }
  // With a text missing, the stored server is the target; being logged in already ends the call.
  if (lg_mshost != nullptr && lg_msserv != nullptr) {
    Trc(2, "%s: already attached to (%s/%s)\n", func, lg_mshost, lg_msserv);
    if (lg_ms_attached)
      return 0;
    // A given host is used as it stands; with none the stored server is
    // logged in again.
    if (host != nullptr)
      return LogIn(host, service);
    // Copies are passed, so the arguments stay valid even when LogIn's failure path frees the
    // stored texts.
    std::string h = lg_mshost, s = lg_msserv;
    return LogIn(h.c_str(), s.c_str());
  }
  // Attached with nothing stored: the log-in needs both texts, and they are not stored.
  Trc(1, "%s: attached but lg_mshost=%p, lg_msserv=%p\n", func, static_cast<void *>(lg_mshost),
      static_cast<void *>(lg_msserv));
  if (host == nullptr)
    return Invalid(__LINE__, func, "mshost = NULL");
  if (service == nullptr)
    return Invalid(__LINE__, func, "msserv = NULL");
  return LogIn(host, service);
}

// A null host with a stored server touches only the connection: force logs out but keeps the texts
// and lg_attached for a later log-in; without force nothing happens. Any non-null host, whatever
// its text, or nothing stored, resets everything.
int LgIDetach(const char *host, int force) {
  static const char func[] = "LgIDetach";
  if (InternalMode())
    return 0;
  if (host == nullptr && lg_mshost != nullptr && lg_msserv != nullptr) {
    if (force) {
      Trc(2, "%s: force MS detach from (%s/%s)\n", func, lg_mshost, lg_msserv);
      MsDetach();
      lg_ms_attached = 0;
    } else {
      Trc(2, "%s: don't detach from (%s/%s)\n", func, lg_mshost, lg_msserv);
    }
    return 0;
  }
  if (lg_ms_attached)
    MsDetach();
  lg_ms_attached = lg_attached = 0;
  if (lg_mshost != nullptr || lg_msserv != nullptr)
    Trc(2, "%s: detach from %s/%s\n", func, lg_mshost != nullptr ? lg_mshost : "-",
        lg_msserv != nullptr ? lg_msserv : "-");
  else
    Trc(2, "%s: reset lg_attached flag\n", func);
  FreeStored();
  return 0;
}

// Always starts afresh: when attached, the arguments are copied first because a full detach frees
// the stored texts, which may be the very ones LgIsAttached handed out.
int LgAttach(const char *host, const char *service) {
  if (InternalMode())
    return 0;
  if (lg_attached) {
    Trc(2, "%s: attached to %s/%s => LgDetach()\n", "LgAttach", lg_mshost != nullptr ? lg_mshost : "-",
        lg_msserv != nullptr ? lg_msserv : "-");
    std::string h = host != nullptr ? host : "", s = service != nullptr ? service : "";
    LgIDetach("", 1);
    return LgIAttach(host != nullptr ? h.c_str() : nullptr, service != nullptr ? s.c_str() : nullptr);
  }
  return LgIAttach(host, service);
}

// The pointers are the stored texts, valid until the next full detach or attach to another server.
int LgIsAttached(const char **host, const char **service) {
  if (!lg_attached)
    return 0;
  if (host != nullptr)
    *host = lg_mshost;
  if (service != nullptr)
    *service = lg_msserv;
  return 1;
}

// Also clears the J2EE flag set by LgGetJ2eeInfo.
int LgDetach(void) {
  if (lg_attached) {
    LgIDetach("", 1);
    lg_getj2ee = 0;
  } else {
    Trc(2, "%s: not attached\n", "LgDetach");
  }
  return 0;
}

int LgReset(void) { return 0; }

// The value is not range-checked; an unknown id records -3 with "unknown param N" in the thread's
// detail buffer.
int LgSetParam(unsigned char id, int value) {
  static const char func[] = "LgSetParam";
  int *slot = nullptr;
  const char *name = nullptr;
  switch (id) {
  case LG_TIMEOUT: slot = &lg_timeout, name = "lg_timeout"; break;
  case LG_LB_TIMEOUT: slot = &lg_lb_timeout, name = "lg_lb_timeout"; break;
  case LG_LB_REQUESTS: slot = &lg_lb_requests, name = "lg_lb_requests"; break;
  case LG_LB_CACHE_TIMEOUT: slot = &lg_lb_cache_timeout, name = "lg_lb_cache_timeout"; break;
  default:
    snprintf_sRFB(LgIErrtxt(), 256, "unknown param %d", id);
    return Invalid(__LINE__, func, LgIErrtxt());
  }
  *slot = value;
  Trc(2, "set %s to %d\n", name, value);
  return 0;
}

int LgGetParam(unsigned char id, int *value) {
  int v = 0;
  switch (id) {
  case LG_TIMEOUT: v = lg_timeout; break;
  case LG_LB_TIMEOUT: v = lg_lb_timeout; break;
  case LG_LB_REQUESTS: v = lg_lb_requests; break;
  case LG_LB_CACHE_TIMEOUT: v = lg_lb_cache_timeout; break;
  default:
    snprintf_sRFB(LgIErrtxt(), 256, "unknown param %d", id);
    return Invalid(__LINE__, "LgGetParam", LgIErrtxt());
  }
  if (value != nullptr)
    *value = v;
  return 0;
}

// Names are cut to the 16-byte buffer; unlisted codes come out as decimal, such as "-999" for
// -999.
char *LgErrorText(int code, char *buffer) {
  if (buffer == nullptr)
    return nullptr;
  const CodeText *c = FindCode(code);
  if (c != nullptr)
    strcpy_sRFB(buffer, 16, c->name);
  else
    snprintf_sRFB(buffer, 16, "%d", code);
  return buffer;
}

const char *LgTxt(int code) {
  const CodeText *c = FindCode(code);
  return c != nullptr ? c->text : "unknown error";
}

// -101 and -102 pass the kept lower-layer code on. Otherwise an error already recorded by this
// component with this code, at the location ErrGetMyLocation reports, is kept and 0 returned.
int LgErrSet(int code) {
  if (code == LGEMSLAYER)
    return MsErrSet(last_msrc);
  if (code == LGENILAYER)
    return NiErrSet(last_nirc);
  const char *component = nullptr, *rc = nullptr, *location = nullptr;
  if (ErrIsAInfo() &&
      ErrGet(&component, nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, nullptr, &location, nullptr,
             nullptr, nullptr, nullptr) == 0) {
    const char *mine = ErrGetMyLocation();
    if (component != nullptr && rc != nullptr && location != nullptr && mine != nullptr &&
        strcmp(location, mine) == 0 && strcmp(component, LG_COMPONENT) == 0 && atoi(rc) == code)
      return 0;
  }
  // The text with its placeholders shown as "?".
  std::string text;
  // Placeholders become "?": "Group %s not found" is recorded as "Group ? not found".
  for (const char *p = LgTxt(code); *p != 0; ++p) {
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
      text += '?';
      ++p;
    } else {
      text += *p;
    }
  }
  return ErrSet(LG_COMPONENT, LG_VERSION, "", 0, "%s", code, "", text.c_str());
}

// A buffer under 500 bytes gives -3, and no error information gives -1 with an empty buffer;
// neither is recorded.
int LgGroupErrmsg(char *buffer, int size) {
  if (buffer == nullptr || size < 500)
    return LGEINVAL;
  if (!ErrIsAInfo()) {
    buffer[0] = 0;
    return LGEINTERN;
  }
  strcpy_sRFB(buffer, static_cast<size_t>(size), ErrPr());
  return 0;
}

void LgGetJ2eeInfo(int flag) {
  Trc(2, "%s: get j2ee info = %s\n", "LgGetJ2eeInfo", flag ? "TRUE" : "FALSE");
  lg_getj2ee = flag ? 1 : 0;
}

// Any non-zero code of the message server layer becomes -101.
int LgSetSSLParam(int ssl, int auth_type, const char *cert_path) {
  return MsSetSSLParam(ssl, auth_type, cert_path) == 0 ? 0 : LGEMSLAYER;
}

// The code is kept for LgErrSet; only an SSL-layer failure maps to -101, any other to -3, which is
// not recorded.
int LgReloadCert(void) {
  int rc = MsReloadCert();
  if (rc == 0)
    return 0;
  last_msrc = rc;
  return rc == MSESSLLAYER ? LGEMSLAYER : LGEINVAL;
}

void LgMsGetList(LG_REPL_FUNC function, const char *name) {
  Register(&lg_mslist, lg_mslistname, function, name, "LgMsGetList");
}
void LgMsSetMsChkVhost(LG_REPL_FUNC function, const char *name) {
  Register(&lg_mschkvhost, lg_mschkvhostname, function, name, "LgMsSetMsChkVhost");
}
void LgMsSetMsChkVhost2(LG_REPL_FUNC function, const char *name) {
  Register(&lg_mschkvhost2, lg_mschkvhostname2, function, name, "LgMsSetMsChkVhost2");
}
void LgMsGetZpc(LG_REPL_FUNC function, const char *name) {
  Register(&lg_msgetzpc, lg_msgetzpcname, function, name, "LgMsGetZpc");
}
void LgMsGetNameByIpadr(LG_REPL_FUNC function, const char *name) {
  Register(&lg_msgetname, lg_msgetapplname, function, name, "LgMsGetNameByIpadr");
}

int LgIInitMtx(void) {
  // call_once runs the creation once even with concurrent callers; a failed creation is never
  // retried, and its code is returned from then on.
  std::call_once(lg_mtx_once, [] {
    lg_mtx_rc = ThrMtxInit(&lg_mtx, "LG");
    if (lg_mtx_rc == THR_RC_OK)
      lg_mtx_init = 1;
  });
  return lg_mtx_rc;
}

namespace {
// Records -13 with the failed step's name and the thread library's text as detail.
int MtxErr(int line, const char *func, const char *what, int rc) {
  char detail[256];
  snprintf_sRFB(detail, sizeof detail, "%s failed (%s)", what, ThrErrToStr(rc));
  return LgISetErr(line, LGEINTERN2, func, detail);
}
} // namespace

// Creates the mutex on first use; a creation failure is reported as -13 like a lock failure.
int LgILock(const char *func) {
  int rc = LgIInitMtx();
  if (rc != THR_RC_OK)
    return MtxErr(__LINE__, func, "LgIInitMtx", rc);
  rc = ThrMtxLock(&lg_mtx);
  return rc == THR_RC_OK ? 0 : MtxErr(__LINE__, func, "ThrMtxLock", rc);
}

int LgIUnlock(const char *func) {
  int rc = ThrMtxUnlock(&lg_mtx);
  return rc == THR_RC_OK ? 0 : MtxErr(__LINE__, func, "ThrMtxUnlock", rc);
}
