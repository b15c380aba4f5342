/*
 * Implements the ZPC session layer on top of GSS-API adapters that are loaded at run time. It
 * holds the error-code table and per-session error records, the trace helpers, the frame format
 * with its header extensions, and the conversion of text to network characters. On top of these
 * sit the session, protection-level and name-query calls and the export and import of contexts.
 * Each public call holds the global mutex through Locked or ZpcPLock, checks initialisation and
 * availability, resolves its handle (null means adapter 0's default record where that is allowed),
 * resets the call's error count with start_call, and ends in ZpcPApiTrace, which traces the result
 * and records a failure. A session runs through ZpcSessionInit, then an initiator or acceptor
 * call, then ZpcProcessOutput and ZpcProcessInput, and ends with ZpcSessionDone or
 * ZpcExportContext; ZpcImportContext rebuilds one from an exported block.
 */
#include "krn/zpc/zpcxx.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "base/dptrc/dptrc.h"
#include "base/dptrc/dptrcln.h"
#include "base/thr/thr.h"
#include "flat/kuvcoding.h"
#include "flat/strrfb.h"
#include "krn/kuv/err.h"
#include "krn/zpc/zpcxxall.h"
#include "krn/zpc/zpcxxdl.h"
#include "krn/zpc/zpcxxpar.h"
#include "krn/zpc/zpcxxthk.h"

namespace {

// Module name handed to the error and trace helpers for failures raised in this file.
const char kModule[] = "zpcxx";

// One row of the code table: the negative ZPCERR value, its symbolic name, and the text that
// ZpcErrorDescription returns.
struct ZpcErrRow {
  int code;
  const char *name;
  const char *description;
};

// find_code searches this table from the top, so a code listed in two rows, such as -41, resolves
// to its first row. Codes 0 and 1 have rows too, so ZpcErrorName never formats them as unknown.
const ZpcErrRow zpcerr_list[] = {
    {-1, "ZPCERR_INIT", "Resource problem or gssapi library invalid/missing"},
    {-2, "ZPCERR_NO_SEC", "BUG: ZPC not active -- the app mustn't call this routine"},
    {-3, "ZPCERR_NO_RESOURCE", "Resource shortage -- memory allocation failed"},
    {-4, "ZPCERR_GSSAPI", "An operation failed at the GSS-API level"},
    {-5, "ZPCERR_QOP_UNAVAIL", "Installed product lacks requested protection level"},
    {-6, "ZPCERR_AUTH_FAILED", "Authentication failure, no peer name available"},
    {-7, "ZPCERR_FUNC_ARGS", "(bug) Invalid arguments supplied for ZPC-API call"},
    {-8, "ZPCERR_NI", "The network layer reported a failure"},
    {-9, "ZPCERR_INTERNAL", "(bug) ZPC-layer is confused."},
    {-11, "ZPCERR_DEAD", "The referenced session has already been shut down"},
    {-12, "ZPCERR_INVALID_FRAME", "A received frame is invalid/truncated or is no ZPC-frame"},
    {-13, "ZPCERR_CONTEXT_EXPIRED", "The security context of the current session has expired"},
    {-14, "ZPCERR_TRY_LATER", "The call is not possible in the session's current state"},
    {-15, "ZPCERR_NOT_AVAIL", "The requested information is not available"},
    {-16, "ZPCERR_WRONG_FRAME", "(bug) Received frame(-type) unexpected for current state"},
    {-17, "ZPCERR_NAME_TOO_LONG", "The name is too long"},
    {-18, "ZPCERR_INVALID_NAME", "The name is invalid"},
    {-19, "ZPCERR_INVALID_NAMETYPE", "The name type is invalid or not supported"},
    {-20, "ZPCERR_SESSION_ACTIVE", "The session is already active"},
    {-21, "ZPCERR_MISSING_FEATURE", "Established context lacks requested data protection services"},
    {-22, "ZPCERR_BUFFER_TOO_SMALL", "(bug) The requested information exceeds the buffer size"},
    {-23, "ZPCERR_INIT_FIRST", "(bug) ZpcInit() has to be called first!"},
    {-24, "ZPCERR_WRONG_TRANSPORT", "The session's transport kind is not supported"},
    {-25, "ZPCERR_BAD_ZPC_HDL", "(bug) Bad/invalid session handle passed to ZPC-call"},
    {-26, "ZPCERR_SHLIBS_UNSUP", "Shared libraries are not supported on this platform"},
    {-27, "ZPCERR_INSECURE", "A message with insufficient data protection was received"},
    {-28, "ZPCERR_OVERSECURE", "A message with more data protection than allowed was received"},
    {-29, "ZPCERR_SHUTDOWN_MSG", "Peer has terminated the session and sent a notification"},
    {-30, "ZPCERR_SHUTDOWN", "Peer has terminated the session"},
    {-31, "ZPCERR_REFRESH_WRONG_CRED", "The new security context authenticated a different user"},
    {-32, "ZPCERR_UNKNOWN_PARAM", "The parameter is unknown"},
    {-33, "ZPCERR_PARAM_DENIED", "The parameter cannot be changed now"},
    {-34, "ZPCERR_BAD_QOP_VALUE", "The protection level value is invalid"},
    {-35, "ZPCERR_BAD_NT_PREFIX", "The name type prefix of the name is invalid"},
    {-36, "ZPCERR_BAD_MECH_PREFIX", "The mechanism prefix of the name is invalid"},
    {-37, "ZPCERR_PLAUSI", "Releasing a gssapi object failed.  (bug in ZPC or GSSAPI)"},
    {-38, "ZPCERR_UNKNOWN_MECH", "The mechanism is not known to any loaded adapter"},
    {-39, "ZPCERR_STRANGE_GSSAPI", "The GSS-API library returned an implausible result"},
    {-40, "ZPCERR_WRONG_TARGET", "The target's name differs from the name that you provided"},
    {-41, "ZPCERR_AUTH_MISMATCH", "Authenticated user differs from expected peer (ACLentry)"},
    {-41, "ZPCERR_AUTH_MISMATCH", "Authenticated user differs from expected peer"},
    {-42, "ZPCERR_EXPNAME_UNSUPP", "The mechanism cannot export names"},
    {-43, "ZPCERR_UNICODE_MISSING", "Unicode support is missing"},
    {-44, "ZPCERR_UNICODE_CONVERSION", "A text could not be converted"},
    {-46, "ZPCERR_THREAD_MALFUNCT", "The thread library failed"},
    {-47, "ZPCERR_MUTEX_LOCKED", "The global mutex is locked"},
    {-48, "ZPCERR_MUTEX_ERROR", "The global mutex failed"},
    {-49, "ZPCERR_INCOMPAT_MECH", "The peer's ZPC library is non-interoperable with ours"},
    {0, "KUV_O_K", ""},
    {1, "Unknown error", ""},
};

// Linear search that returns a pointer into the static table, valid for the life of the process.
// For a code without a row it returns nullptr, which the callers turn into a generated name or an
// empty description.
const ZpcErrRow *find_code(int code) {
  for (const ZpcErrRow &row : zpcerr_list)
    if (row.code == code) return &row;
  return nullptr;
}

// The single process-wide mutex. zpc_mtx_made guards every use, so the lock helpers do nothing
// until ZpcPMutexInit succeeds and nothing again after ZpcPMutexDelete.
THR_MTX zpc_global_mtx;
bool zpc_mtx_made = false;

// Copies at most capacity - 1 bytes and terminates.
char *copy_cut(char *buffer, size_t capacity, const char *text) {
  // Returns nullptr and touches nothing when there is no room. Otherwise the result is always
  // terminated: capacity 4 with "abcdef" gives "abc".
  if (buffer == nullptr || capacity == 0) return nullptr;
  // strnlenRFB stops at capacity - 1, so a longer text is cut and never copied past the buffer.
  size_t n = strnlenRFB(text, capacity - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return buffer;
}

} // namespace

// These two flags drive need_init and need_avail. Calls fail with ZPCERR_INIT_FIRST before
// initialisation, and with ZPCERR_NO_SEC when initialisation has run but zpc_available is 0.
int zpc_initialised = 0;
int zpc_available = 0;

// Set while a thread holds the global mutex: tells a busy mutex from a
// failing try-lock.
std::atomic<bool> zpc_mtx_held{false};

// The flag is set only after the lock is obtained, and ZpcPUnlock clears it before releasing, so
// it is true only while some thread owns the mutex.
void ZpcPLock(void) {
  if (!zpc_mtx_made) return;
  ThrMtxLock(&zpc_global_mtx);
  zpc_mtx_held.store(true);
}

void ZpcPUnlock(void) {
  if (!zpc_mtx_made) return;
  zpc_mtx_held.store(false);
  ThrMtxUnlock(&zpc_global_mtx);
}

// Probes without blocking. A try-lock that succeeds is released at once and gives 0. A failed one
// is classed by zpc_mtx_held: set means another holder (ZPCERR_MUTEX_LOCKED), clear means the
// try-lock itself failed (ZPCERR_MUTEX_ERROR). Before ZpcPMutexInit the result is 0.
int ZpcPTryMutex(void) {
  if (!zpc_mtx_made) return 0;
  if (ThrMtxTryLock(&zpc_global_mtx) == 0) {
    ThrMtxUnlock(&zpc_global_mtx);
    return 0;
  }
  return zpc_mtx_held.load() ? ZPCERR_MUTEX_LOCKED : ZPCERR_MUTEX_ERROR;
}

// Idempotent: a second call returns 0 and creates nothing. A failing ThrMtxInit leaves
// zpc_mtx_made false, so locking stays switched off.
int ZpcPMutexInit(void) {
  if (zpc_mtx_made) return 0;
  int rc = ThrMtxInit(&zpc_global_mtx, "ZPC_GLOBAL_MTX");
  if (rc == 0) zpc_mtx_made = true;
  return rc;
}

// The flag is cleared before the delete, so ZpcPLock and ZpcPUnlock stop using the mutex first.
void ZpcPMutexDelete(void) {
  if (!zpc_mtx_made) return;
  zpc_mtx_made = false;
  ThrMtxDelete(&zpc_global_mtx);
}

// A handle is valid only when it is non-null and its eyecatcher equals ZPC_EYECATCHER.
// ZpcPFreeSessionRecord zeroes the eyecatcher before it frees the record.
int ZpcPCheckHandle(ZPC_HDL handle) {
  return handle != nullptr && handle->eyecatcher == ZPC_EYECATCHER ? 0 : ZPCERR_BAD_ZPC_HDL;
}

// A null handle selects the default record of adapter slot 0. The result is nullptr when that
// adapter is not loaded or has no default record.
ZPC_HDL ZpcPSession(ZPC_HDL handle) {
  if (handle != nullptr) return handle;
  ZPC_ADAPTER *first = ZpcPAdapter(0);
  return first != nullptr ? first->def : nullptr;
}

// ---- codes and texts ---------------------------------------------------------

const char *ZpcErrorName(int code) {
  // A known code returns a pointer into the static table. Any other code gets a formatted text
  // such as "Unknown errorcode -10".
  const ZpcErrRow *row = find_code(code);
  if (row != nullptr) return row->name;
  // One buffer per thread: callers on other threads never see this text change.
  static thread_local char unknown[64];
  snprintf(unknown, sizeof unknown, "Unknown errorcode %d", code);
  return unknown;
}

// An unknown code gives an empty string, never nullptr, so callers can print the result directly.
const char *ZpcErrorDescription(int code) {
  const ZpcErrRow *row = find_code(code);
  return row != nullptr ? row->description : "";
}

// Reentrant form: the text is copied and cut to capacity - 1 bytes. The result is nullptr when
// buffer is null or capacity is 0.
char *ZpcErrorNameU_r(int code, char *buffer, size_t capacity) {
  return copy_cut(buffer, capacity, ZpcErrorName(code));
}

char *ZpcErrorDescriptionU_r(int code, char *buffer, size_t capacity) {
  return copy_cut(buffer, capacity, ZpcErrorDescription(code));
}

// True only when the current error information is an info record from this component whose RC
// field, read as a decimal number, equals code. A record from any other component counts as not
// set.
int ZpcPErrIsSet(int code) {
  if (!ErrIsAInfo()) return 0;
  if (strcmp(ErrGetFld(ERR_FLD_COMPONENT), ZPC_COMPONENT) != 0) return 0;
  return atoi(ErrGetFld(ERR_FLD_RC)) == code;
}

int ZpcPErrSetSys(const char *module, int line, unsigned char log, const char *text, int code,
                  const char *detail, const char *syscall, int err_no) {
  // A null or empty text is replaced by the code's name, and then a missing detail by the code's
  // description.
  if (text == nullptr || text[0] == '\0') {
    text = ZpcErrorName(code);
    if (detail == nullptr) detail = ZpcErrorDescription(code);
  }
  // Names and messages from peers and libraries may hold '%': taken literally.
  char t[ERR_INFO_MAX_LEN], d[ERR_INFO_MAX_LEN];
  ErrSafeAsFmtString(text, t, sizeof t);
  ErrSafeAsFmtString(detail != nullptr ? detail : "", d, sizeof d);
  // Without a syscall name the log flag and err_no are dropped and the plain ErrSet path is used.
  if (syscall == nullptr)
    return ErrSet(ZPC_COMPONENT, ZPC_COMPONENT_VERSION, module, line, t, code, d);
  return ErrSetSys(ZPC_COMPONENT, ZPC_COMPONENT_VERSION, module, line, log, t, code, d, syscall, err_no);
}

int ZpcPErrSet(const char *module, int line, const char *text, int code, const char *detail) {
  return ZpcPErrSetSys(module, line, 0, text, code, detail, nullptr, 0);
}

// Records code in the global error information unless it is already the current ZPC code, so a
// more detailed record written earlier for the same failure is kept. Always returns 0.
int ZpcErrSet(int code) {
  ZpcPLock();
  if (!ZpcPErrIsSet(code)) ZpcPErrSet(kModule, __LINE__, nullptr, code, nullptr);
  ZpcPUnlock();
  return 0;
}

// ---- trace -------------------------------------------------------------------

int ZpcSetTraceFile(FILE *stream) {
  // Under the trace lock, which every write to the stream holds: the
  // global mutex would invert the order of a Zpc call that traces (mutex,
  // then trace lock) against a trace rotation that hands a new stream here.
  DpLock();
  ntf = stream;
  DpUnlock();
  return 0;
}

// Sets the trace level EntLev to level for one DpTrc call and restores it afterwards. Doing both
// under DpLock keeps other threads from writing their traces at the borrowed level.
void ZpcPCallDpTrc(int level, const char *fmt, const char *text) {
  DpLock();
  int saved = EntLev;
  EntLev = level;
  DpTrc(ntf, fmt, text);
  EntLev = saved;
  DpUnlock();
}

void ZpcPDevTrace(int level, const char *fmt, ...) {
  // Nothing is formatted when the configured level ct_level is below level. The text is cut to
  // 4095 bytes and then passed through "%s", so a '%' inside it is not read as a format again.
  if (ct_level < level) return;
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ZpcPCallDpTrc(level, "%s", text);
}

// Shown whenever tracing is on at all (ct_level at least 1), and written at level 0.
void ZpcPDevTraceErr(const char *module, int line, const char *fmt, ...) {
  if (ct_level < 1) return;
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  char line_fmt[64];
  snprintf(line_fmt, sizeof line_fmt, "*** ERROR => %%s [%-10.10s %3d]\n", module != nullptr ? module : "", line);
  ZpcPCallDpTrc(0, line_fmt, text);
}

// Writes a title line, then one line for each 16 bytes, dumping at most limit bytes. Length 40
// with limit 32 dumps two lines labelled head-only; a null address dumps nothing and is labelled
// no.
void ZpcPHexDump(int level, const char *title, const void *address, size_t length, size_t limit) {
  if (ct_level < level) return;
  size_t n = length < limit ? length : limit;
  const unsigned char *p = static_cast<const unsigned char *>(address);
  if (p == nullptr) n = 0;
  const char *kind = n == 0 ? "no" : (limit < length ? "head-only" : "full");
  ZpcPDevTrace(level, "  '%.50s' (addr=%p, len=%lu) %.16s hexdump\n", title != nullptr ? title : "", address,
               static_cast<unsigned long>(length), kind);
  for (size_t off = 0; off < n; off += 16) {
    char line[128];
    // Each line is the offset, 16 hex bytes in groups of four, then the printable characters with
    // '.' for the rest. That is about 65 characters for offsets below 0x100000, well inside the
    // 128-byte buffer used by the direct byte stores.
    size_t pos = static_cast<size_t>(snprintf(line, sizeof line, "  0x%05lx  ", static_cast<unsigned long>(off)));
    size_t row = n - off < 16 ? n - off : 16;
    for (size_t i = 0; i < 16; ++i) {
      if (i < row)
        pos += static_cast<size_t>(snprintf(line + pos, sizeof line - pos, "%02x", p[off + i]));
      else
        pos += static_cast<size_t>(snprintf(line + pos, sizeof line - pos, "  "));
      // A space follows every fourth byte column. A short last row is padded with blanks so its
      // text column lines up with the rows above.
      if (i % 4 == 3) line[pos++] = ' ';
    }
    for (size_t i = 0; i < row; ++i) {
      // An extra space before the first and the ninth character splits the text column into two
      // halves of eight.
      if (i == 0 || i == 8) line[pos++] = ' ';
      unsigned char c = p[off + i];
      line[pos++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    line[pos] = '\0';
    ZpcPDevTrace(level, "%.100s\n", line);
  }
}

// Formats seconds as hours, minutes and seconds, and the hours do not wrap: 3725 gives "01h 02m
// 05s" and 100000 gives "27h 46m 40s". GSS_C_INDEFINITE and 0 get fixed words. The per-thread
// buffer is overwritten by the next call on the same thread.
const char *ZpcPCredLifetime(OM_uint32 seconds) {
  if (seconds == GSS_C_INDEFINITE) return "Indefinite";
  if (seconds == 0) return "Expired";
  static thread_local char text[32];
  snprintf(text, sizeof text, "%02uh %02um %02us", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

const char *ZpcIQOPName(unsigned level) {
  switch (level) {
  case 0: return "None";
  case 1: return "Open";
  case 2: return "Integrity";
  case 3: return "Privacy";
  case 7: return "min default";
  case 8: return "default";
  case 9: return "max default";
  default: return "????";
  }
}

const char *ZpcIRoleName(unsigned role) {
  static const char *const names[] = {"NO_ROLE", "INITIATE", "ACCEPT", "HIDDEN_INITIATE"};
  return role < 4 ? names[role] : "????";
}

const char *ZpcIStateName(unsigned state) {
  static const char *const names[] = {"NONE",        "UNDECIDED",  "DO_INITIATE",  "DO_ACCEPT", "DO_INI_REFR",
                                      "DO_ACC_REFR", "INITIATING", "ACCEPTING",    "INI_REFR",  "ACC_REFR",
                                      "ESTABLISHED", "SHUTDOWN",   "SHUTDOWN_MSG", "DEAD",      "ERROR"};
  return state < sizeof names / sizeof names[0] ? names[state] : "????";
}

// ---- error records -----------------------------------------------------------

namespace {

// The text of one status value through the adapter's gss_display_status;
// false when the library has none for it.
bool display_status(ZPC_ADAPTER *adapter, const char *caller, OM_uint32 value, int type, char *out, size_t size) {
  // out is terminated first, so a false return still leaves an empty string. size must be at least
  // 1.
  out[0] = '\0';
  if (adapter == nullptr) return false;
  auto display = ZPC_GSS(adapter, ZPC_F_DISPLAY_STATUS, gss_display_status_f);
  OM_uint32 minor = 0, context = 0;
  gss_buffer_desc text = {0, nullptr};
  // One call with a zero message context fetches only the first text, so a status that has several
  // texts contributes just that one.
  OM_uint32 major = display(&minor, value, type, adapter->mech, &context, &text);
  if (major != GSS_S_COMPLETE) {
    ZpcPDevTrace(1,
                 type == GSS_C_GSS_CODE ? "%.32s%.32s: gss_display_status(%.32s,maj_stat=0x%08lx) failed!\n"
                                        : "%.32s%.32s: gss_display_status(%.32s,min_stat=0x%08lx) failed\n",
                 "*** ", caller, adapter->mech_name, static_cast<unsigned long>(value));
    return false;
  }
  // The text is cut to size - 1 bytes, so a 500-byte text in a 301-byte buffer keeps 300. A
  // successful call with a null value gives an empty string. The library's buffer is released
  // after the copy.
  size_t n = text.length < size - 1 ? text.length : size - 1;
  if (text.value != nullptr) memcpy(out, text.value, n);
  out[text.value != nullptr ? n : 0] = '\0';
  auto release = ZPC_GSS(adapter, ZPC_F_RELEASE_BUFFER, gss_release_buffer_f);
  release(&minor, &text);
  return true;
}

// The value whose text shows a major status.
OM_uint32 shown_major(OM_uint32 major) {
  // Picks the one value whose text best shows major. A value with routine 0 is shown as it is.
  // GSS_S_FAILURE shows its calling-error bits when set (0x010D0000 gives 0x01000000), else its
  // supplementary bits. Any other routine error shows only the routine part (0x00070001 gives
  // 0x70000).
  OM_uint32 routine = major & ZPC_GSS_ROUTINE_MASK;
  if (routine == 0) return major;
  if (routine == GSS_S_FAILURE) {
    if ((major & ZPC_GSS_CALLING_MASK) != 0) return major & ZPC_GSS_CALLING_MASK;
    if ((major & ZPC_GSS_SUPPLEMENTARY_MASK) != 0) return major & ZPC_GSS_SUPPLEMENTARY_MASK;
  }
  return routine;
}

// Copies text into the record's tail; the record's field points at it.
const char *put_text(char **tail, const char *text) {
  // Copies the terminator too and moves tail past it. The caller must reserve strlen(text) + 1
  // bytes for each text, which ZpcPErrFunc's size sum does.
  size_t n = strlen(text) + 1;
  memcpy(*tail, text, n);
  const char *at = *tail;
  *tail += n;
  return at;
}

} // namespace

// One free releases the header and all its texts, since they share one allocation. The pointer is
// cleared so the next first failure allocates a new record.
void ZpcPFreeErrRec(ZPC_HDL session) {
  if (session == nullptr) return;
  free(session->err);
  session->err = nullptr;
}

// The three names, the error record and the frame buffer are released before the record itself,
// and the eyecatcher is zeroed before the free.
void ZpcPFreeSessionRecord(ZPC_HDL session) {
  if (session == nullptr) return;
  ZpcPFreeName(&session->me);
  ZpcPFreeName(&session->peer);
  ZpcPFreeName(&session->target);
  ZpcPFreeErrRec(session);
  ZpcPFreeBuffer(&session->frame);
  session->eyecatcher = 0;
  free(session);
}

// Central failure recorder. start_call resets err_count for each call, and only the first failure
// of a call on a valid session replaces the stored major and minor, the global error information
// and the session's error record. Later failures in the same call are only traced. The status
// values are turned into texts through the adapter, and flags choose trace (ZPC_EF_TRACE), error
// information (ZPC_EF_ERRINFO) and text handling of param (ZPC_EF_TEXT).
void ZpcPErrFunc(ZPC_HDL session, ZPC_ADAPTER *adapter, int code, const char *caller, const char *gss_func,
                 OM_uint32 major, OM_uint32 minor, const char *message, const char *param_name, const void *param,
                 size_t param_len, const char *module, int line, unsigned flags) {
  bool first = true;
  if (session != nullptr && ZpcPCheckHandle(session) == 0) {
    // The count stops at 255, so many failures never wrap it back to 1 and make a later failure
    // look like the first.
    if (session->err_count < 0xFF) ++session->err_count;
    first = session->err_count == 1;
    if (first) {
      ZpcPFreeErrRec(session);
      session->major = major;
      session->minor = minor;
    }
  } else {
    // An invalid handle is treated as no session: the failure is still traced and reported, but
    // nothing is written into a record.
    session = nullptr;
  }
  if (caller == nullptr) caller = "?";
  if (module == nullptr) module = "?";
  if (gss_func == nullptr) gss_func = "";
  if (message == nullptr) message = "";

  bool no_text = false;
  char major_text[320] = "", minor_text[320] = "";
  if (major != 0) {
    OM_uint32 value = shown_major(major);
    char shown[301];
    if (!display_status(adapter, caller, value, GSS_C_GSS_CODE, shown, sizeof shown)) {
      // no_text marks that an adapter was asked and had no text. Without an adapter the fallback
      // text is expected, so it is not flagged.
      no_text = adapter != nullptr;
      shown[0] = '\0';
    }
    // The fallback shows the full major value, not the part chosen by shown_major: 0x010D0000 with
    // no text gives "Unknown Code 0x010d0000".
    if (shown[0] == '\0') snprintf(shown, sizeof shown, "Unknown Code 0x%08lx", static_cast<unsigned long>(major));
    snprintf(major_text, sizeof major_text, "%.32s%.*s", "GSS-API(maj): ", 300, shown);
  }
  if (minor != 0) {
    char shown[301];
    if (!display_status(adapter, caller, minor, GSS_C_MECH_CODE, shown, sizeof shown) || shown[0] == '\0')
      snprintf(shown, sizeof shown, "Unknown Code 0x%08lx", static_cast<unsigned long>(minor));
    snprintf(minor_text, sizeof minor_text, "%.32s%.*s", "GSS-API(min): ", 300, shown);
  }

  // A text parameter is kept as name="value"; protected data, tokens and
  // exported contexts are bytes, of which only the length is kept and shown.
  bool is_text = (flags & ZPC_EF_TEXT) != 0;
  char param_text[400] = "";
  if (is_text && param != nullptr) {
    const char *value = static_cast<const char *>(param);
    // The value is read up to param_len bytes when that is given, else up to 260 bytes. At most
    // 260 characters are printed either way.
    int n = static_cast<int>(param_len != 0 ? strnlenRFB(value, param_len) : strnlenRFB(value, 260));
    snprintf(param_text, sizeof param_text, "%.100s=\"%.*s\"", param_name != nullptr ? param_name : "arg",
             n < 260 ? n : 260, value);
  } else if (param != nullptr) {
    snprintf(param_text, sizeof param_text, "%.100s: %lu bytes", param_name != nullptr ? param_name : "arg",
             static_cast<unsigned long>(param_len));
  }
  const char *ident = adapter != nullptr ? adapter->ident : "";

  if ((flags & ZPC_EF_TRACE) != 0) {
    ZpcPDevTrace(1, "%.32s%.32s()==%.32s  [%.15s %u]\n", "*** ERROR => ", caller, ZpcErrorName(code), module,
                 static_cast<unsigned>(line));
    if (major_text[0] != '\0') ZpcPDevTrace(1, "      %.256s\n", major_text);
    if (minor_text[0] != '\0') ZpcPDevTrace(1, "      %.256s\n", minor_text);
    if (message[0] != '\0') ZpcPDevTrace(1, "    %.256s\n", message);
    if (param_text[0] != '\0') ZpcPDevTrace(1, "    %.256s\n", param_text);
  }

  // Only the first failure of the call sets the global error information, the same rule that
  // governs the error record.
  if ((flags & ZPC_EF_ERRINFO) != 0 && first) {
    const char *a, *b;
    // With a GSS major status, the status texts lead: major first, then minor or else the message.
    // Otherwise the code's name leads, followed by the message or else the code's description. The
    // parts are cut to 60, 70 and 120 characters and joined by a newline only when the next part
    // is non-empty.
    if (major_text[0] != '\0') {
      a = major_text;
      b = minor_text[0] != '\0' ? minor_text : message;
    } else {
      a = ZpcErrorName(code);
      b = message[0] != '\0' ? message : ZpcErrorDescription(code);
    }
    char text[300];
    snprintf(text, sizeof text, "%.60s%.2s%.70s%.2s%.120s", a, b[0] != '\0' ? "\n" : "", b,
             param_text[0] != '\0' ? "\n" : "", param_text);
    // caller goes in as the detail and the GSS function, when there is one, as the syscall name,
    // so only GSS failures take the ErrSetSys path.
    ZpcPErrSetSys(module, line, 0, text, code, caller, gss_func[0] != '\0' ? gss_func : nullptr, 0);
  }

  // On a first failure the old record was freed above, so a non-null err here was written by an
  // earlier failure of this call and is kept.
  if (session == nullptr || session->err != nullptr) return;
  // One allocation holds the header and all eight texts. The 8 covers their terminators, so a
  // single free releases everything.
  size_t need = sizeof(ZPC_ERR_REC) + strlen(caller) + strlen(module) + strlen(gss_func) + strlen(major_text) +
                strlen(minor_text) + strlen(ident) + strlen(message) + strlen(param_text) + 8;
  ZPC_ERR_REC *rec = static_cast<ZPC_ERR_REC *>(calloc(1, need));
  if (rec == nullptr) {
    ZpcPDevTrace(1, "%.32s: unable to save error information", caller);
    return;
  }
  // The texts start right after the header struct; each put_text returns where its text begins and
  // moves tail on.
  char *tail = reinterpret_cast<char *>(rec + 1);
  rec->caller = put_text(&tail, caller);
  rec->module = put_text(&tail, module);
  rec->gss_func = put_text(&tail, gss_func);
  rec->major_text = put_text(&tail, major_text);
  rec->minor_text = put_text(&tail, minor_text);
  rec->adapter_ident = put_text(&tail, ident);
  rec->message = put_text(&tail, message);
  rec->param = put_text(&tail, param_text);
  rec->param_len = static_cast<uint32_t>(strlen(param_text));
  rec->param_is_text = is_text ? 1 : 0;
  rec->major = major;
  rec->minor = minor;
  rec->line = static_cast<uint32_t>(line);
  rec->code = code;
  rec->no_status_text = no_text ? 1 : 0;
  session->err = rec;
}

// Traces the result of a public call and records a failure. kinds packs six bits for each of the
// three parameters through ZPC_AP(i, ...): address, numeric, text and hidden, plus a direction in
// bits 1 and 2, where 1 is in and 2 is out. Successful calls are silent below trace level 2;
// failures trace at level 1.
void ZpcPApiTrace(ZPC_HDL session, const char *caller, int code, unsigned kinds, const char *name1,
                  const void *value1, size_t len1, const char *name2, const void *value2, size_t len2,
                  const char *name3, const void *value3, size_t len3) {
  if (ct_level < 2 && code == 0) return;
  const char *names[3] = {name1, name2, name3};
  const void *values[3] = {value1, value2, value3};
  size_t lens[3] = {len1, len2, len3};
  char shown[3][300];
  for (int i = 0; i < 3; ++i) {
    unsigned kind = (kinds >> (6 * i)) & 0x3F;
    shown[i][0] = '\0';
    if ((kind & ZPC_AP_ADDR) != 0) {
      snprintf(shown[i], sizeof shown[i], "address = %p", values[i]);
    } else if ((kind & ZPC_AP_NUM) != 0) {
      // For a numeric parameter the value slot holds a printf format for the number carried in the
      // length slot, "%lu" when null. ZpcErrorInformation passes "%ld" with the code converted
      // through long, so negative codes print correctly.
      const char *fmt = values[i] != nullptr ? static_cast<const char *>(values[i]) : "%lu";
      snprintf(shown[i], sizeof shown[i], fmt, static_cast<unsigned long>(lens[i]));
    }
  }
  if (code != 0) {
    // The failure is recorded only if the error information does not already hold this ZPC code,
    // so a detailed ZpcPErrFunc record made inside the call is kept. The first parameter then
    // becomes the record's parameter, as its formatted text when it is numeric or an address.
    if (!ZpcPErrIsSet(code)) {
      unsigned kind = kinds & 0x3F;
      bool text = (kind & ZPC_AP_TEXT) != 0 && (kind & (ZPC_AP_ADDR | ZPC_AP_NUM)) == 0;
      const void *param = shown[0][0] != '\0' ? shown[0] : values[0];
      size_t len = shown[0][0] != '\0' ? strlen(shown[0]) : lens[0];
      if (names[0] == nullptr) param = nullptr;
      ZpcPErrFunc(session, nullptr, code, caller, nullptr, 0, 0, nullptr, names[0], param, len, kModule, __LINE__,
                  ZPC_EF_ERRINFO | (text || shown[0][0] != '\0' ? ZPC_EF_TEXT : 0));
    }
  }
  int level = code != 0 ? 1 : 2;
  ZpcPDevTrace(level, "%.32s%.32s()==%.40s\n", code != 0 ? "<<- ERROR: " : "<<- ", caller, ZpcErrorName(code));
  for (int i = 0; i < 3; ++i) {
    unsigned kind = (kinds >> (6 * i)) & 0x3F;
    if (names[i] == nullptr || (kind & ZPC_AP_HIDE) != 0) continue;
    unsigned dir = (kind >> 1) & 3;
    // Out parameters are left out of the trace of a failed call; in parameters and those with no
    // direction are still shown.
    if (dir == 2 && code != 0) continue;
    const char *direction = dir == 1 ? " in:" : dir == 2 ? "out:" : "    ";
    if ((kind & ZPC_AP_ADDR) != 0) {
      ZpcPDevTrace(level, "    %.16s &%.32s = %p\n", direction, names[i], values[i]);
    } else if ((kind & ZPC_AP_NUM) != 0) {
      ZpcPDevTrace(level, "    %.16s %.32s = %.256s\n", direction, names[i], shown[i]);
    } else if ((kind & ZPC_AP_TEXT) != 0) {
      const char *value = values[i] != nullptr ? static_cast<const char *>(values[i]) : "";
      // A text is printed up to its length slot when that is non-zero, else up to its terminator.
      int n = static_cast<int>(lens[i] != 0 ? strnlenRFB(value, lens[i]) : strlen(value));
      ZpcPDevTrace(level, "    %.16s %.32s = \"%.*s\"\n", direction, names[i], n, value);
    } else {
      // Bytes handed to or by a call are data, tokens or contexts: length only.
      ZpcPDevTrace(level, "    %.16s %.32s = %lu bytes\n", direction, names[i], static_cast<unsigned long>(lens[i]));
    }
  }
}

// Returns 1 when a text was copied and 0 otherwise, never an error code. number 0 selects the
// stored major status text and 1 the minor one. Any other number, an empty text, or a failed check
// gives 0 with the buffer untouched. Argument and state failures are only traced and recorded.
int ZpcGetErrorText(ZPC_HDL handle, int number, char *buffer, size_t capacity) {
  static const char kCaller[] = "ZpcGetErrorText";
  ZpcPLock();
  int rc = 0;
  int found = 0;
  ZPC_HDL session = ZpcPSession(handle);
  if (buffer == nullptr || capacity == 0) {
    rc = ZPCERR_FUNC_ARGS;
  } else if (!zpc_initialised || !zpc_available) {
    rc = zpc_initialised ? ZPCERR_NO_SEC : ZPCERR_INIT_FIRST;
  } else if (ZpcPCheckHandle(session) != 0) {
    rc = ZPCERR_BAD_ZPC_HDL;
  } else if (session->err != nullptr && (number == 0 || number == 1)) {
    const char *text = number == 0 ? session->err->major_text : session->err->minor_text;
    if (text[0] != '\0') {
      copy_cut(buffer, capacity, text);
      found = 1;
    }
  }
  if (rc != 0)
    ZpcPApiTrace(nullptr, kCaller, rc, ZPC_AP(0, ZPC_AP_NUM | ZPC_AP_IN), "number", nullptr,
                 static_cast<size_t>(number), nullptr, nullptr, 0, nullptr, nullptr, 0);
  ZpcPUnlock();
  return found;
}

// Fills record only when the session's error record comes from exactly code; otherwise it returns
// ZPCERR_NOT_AVAIL with record zeroed. The pointers handed out point into that error record and
// into static tables. They stay valid until the record is replaced by the next first failure or
// freed with the session.
int ZpcErrorInformation(ZPC_HDL handle, int code, ZPC_ERROR_INFO *record) {
  static const char kCaller[] = "ZpcErrorInformation";
  ZpcPLock();
  int rc = 0;
  ZPC_HDL session = ZpcPSession(handle);
  if (record == nullptr) {
    rc = ZPCERR_FUNC_ARGS;
  } else {
    memset(record, 0, sizeof *record);
    if (!zpc_initialised)
      rc = ZPCERR_INIT_FIRST;
    else if (!zpc_available)
      rc = ZPCERR_NO_SEC;
    else if (ZpcPCheckHandle(session) != 0)
      rc = ZPCERR_BAD_ZPC_HDL;
    else if (session->err == nullptr || session->err->code != code)
      rc = ZPCERR_NOT_AVAIL;
  }
  if (rc == 0) {
    const ZPC_ERR_REC *e = session->err;
    record->name = ZpcErrorName(code);
    record->caller = e->caller;
    record->module = e->module;
    record->description = ZpcErrorDescription(code);
    record->message = e->message;
    record->gss_func = e->gss_func;
    record->major_text = e->major_text;
    record->minor_text = e->minor_text;
    // The parameter is passed on only when it was a text. For a byte parameter the "name: n bytes"
    // summary is held back and param is "".
    record->param = e->param_is_text ? static_cast<const char *>(e->param) : "";
    record->line = e->line;
    record->code = e->code;
  }
  // The session's record is what this call reads: its own failures are
  // traced without a session.
  ZpcPApiTrace(nullptr, kCaller, rc, ZPC_AP(0, ZPC_AP_NUM | ZPC_AP_IN), "code", "%ld",
               static_cast<size_t>(static_cast<long>(code)), nullptr, nullptr, 0, nullptr, nullptr, 0);
  ZpcPUnlock();
  return rc;
}

// ---- buffers -------------------------------------------------------------------

int ZpcPAllocBuffer(ZPC_BUFFER *buffer, uint64_t need, int keep) {
  // Makes buffer hold need bytes plus the adapter's largest wrap overhead and ZPC_BUFFER_SLACK. A
  // block that is already large enough is kept as it is, length included.
  uint64_t overhead = zpc_max_wrap_overhead;
  // Frames carry 32-bit lengths: anything larger is no frame of ours.
  if (need > 0xFFFFFFFFull * 2 + 0xFFFF) return ZPCERR_NO_RESOURCE;
  if (buffer->data != nullptr && buffer->capacity >= need + overhead + ZPC_BUFFER_SLACK) return 0;
  // Rounds up in steps of 2048 and takes 40 off. need + overhead = 1000 gives (3143 & ~2047) - 40
  // = 2008, and 5000 gives (7143 & ~2047) - 40 = 6104.
  uint64_t capacity = ((need + overhead + 2143) & ~static_cast<uint64_t>(2047)) - 40;
  unsigned char *data = static_cast<unsigned char *>(malloc(capacity));
  if (data == nullptr) {
    ZpcPDevTrace(1, "ZpcPXAlloc(size=%lu) failed!\n", static_cast<unsigned long>(capacity));
    return ZPCERR_NO_RESOURCE;
  }
  // With keep, the old content moves to the new block, cut to its capacity. Without keep the
  // length is reset, so the block starts empty.
  if (keep && buffer->data != nullptr && buffer->length != 0)
    memcpy(data, buffer->data, buffer->length < capacity ? buffer->length : capacity);
  free(buffer->data);
  buffer->data = data;
  buffer->capacity = capacity;
  // usable is the room left for frame content once the overhead and the slack are set aside.
  buffer->usable = capacity - overhead - ZPC_BUFFER_SLACK;
  if (!keep) buffer->length = 0;
  return 0;
}

// Zeroing the descriptor leaves data null and capacity 0, so the next ZpcPAllocBuffer allocates a
// new block.
void ZpcPFreeBuffer(ZPC_BUFFER *buffer) {
  if (buffer == nullptr) return;
  free(buffer->data);
  memset(buffer, 0, sizeof *buffer);
}

// ---- frames --------------------------------------------------------------------

namespace {

// Rule for one part of a frame: it must be empty, it must be non-empty, or it may be either.
enum { ABSENT = 0, PRESENT = 1, EITHER = 2 };

// One row for each frame type. type repeats the enum value, so ZpcPCheckFrame can tell when the
// table is out of order.
struct FrameRule {
  uint16_t type;
  uint8_t token;
  uint8_t data;
};

// Indexed by frame type, so the rows must stay in enum order. A DATA_MIC frame needs both token
// and data; a DATA_WRAP frame needs a token and no data.
const FrameRule zpc_frame_rules[ZPC_FR_COUNT] = {
    {ZPC_FR_REVERSE_REQ, ABSENT, PRESENT},  {ZPC_FR_INIT_REQ, ABSENT, ABSENT},
    {ZPC_FR_INIT, PRESENT, EITHER},         {ZPC_FR_INIT_ACK, ABSENT, ABSENT},
    {ZPC_FR_ACCEPT, PRESENT, EITHER},       {ZPC_FR_ACCEPT_ACK, ABSENT, ABSENT},
    {ZPC_FR_ACCEPT_FAILED, ABSENT, EITHER}, {ZPC_FR_DATA_OPEN, ABSENT, PRESENT},
    {ZPC_FR_DATA_MIC, PRESENT, PRESENT},    {ZPC_FR_DATA_WRAP, PRESENT, ABSENT},
    {ZPC_FR_SHUTDOWN, ABSENT, ABSENT},      {ZPC_FR_SHUTDOWN_MSG, ABSENT, PRESENT},
    {ZPC_FR_REJECTED, ABSENT, ABSENT},      {ZPC_FR_ERROR, ABSENT, EITHER},
};

// EITHER accepts any length; otherwise presence must match. PRESENT with length 0 fails, and so
// does ABSENT with length 5.
bool obeys(uint8_t rule, uint64_t length) {
  return rule == EITHER || (rule == PRESENT) == (length != 0);
}

// Maps each byte to itself when it is printable ASCII (0x20 to 0x7E) and to '?' otherwise.
// ZpcPInitCharTable fills it once, on first use.
unsigned char zpc_char_table[256];
bool zpc_char_table_made = false;

// A bounded, terminated copy of a text for the trace.
void trace_bad_char(const char *caller, unsigned code, const char *kind, const void *text, size_t length) {
  // Runs only at trace level 2 and up. The text is copied, 300 bytes at most, and terminated,
  // because the source need not have a terminator.
  if (ct_level < 2) return;
  char shown[301];
  size_t n = length < 300 ? length : 300;
  memcpy(shown, text, n);
  shown[n] = '\0';
  ZpcPDevTrace(2, "%.32s(): unrecognized char code %u in \"%s\" string:\n    \"%.300s\"\n", caller, code, kind,
               shown);
}

} // namespace

const char *ZpcIFrameName(unsigned type) {
  static const char *const names[] = {"REVERSE_REQ",   "INIT_REQ",  "INIT",      "INIT_ACK",     "ACCEPT",
                                      "ACCEPT_ACK",    "ACCEPT_FAILED", "DATA_OPEN", "DATA_MIC", "DATA_WRAP",
                                      "SHUTDOWN",      "SHUTDOWN_MSG",  "REJECTED",  "ERROR"};
  return type < ZPC_FR_COUNT ? names[type] : "????";
}

int ZpcDetectFrame(const void *data, size_t length) {
  // Only the first 8 bytes are tested against the frame eyecatcher, and no other header field is
  // read. A buffer of exactly 8 bytes is not taken for a frame.
  return data != nullptr && length > 8 && memcmp(data, ZPC_FRAME_EYE, 8) == 0 ? 1 : 0;
}

// An unknown type fails, and so does a table row whose type differs from its index. Otherwise the
// token and data lengths must obey the type's rules.
int ZpcPCheckFrame(unsigned type, uint32_t token_len, uint32_t data_len) {
  if (type >= ZPC_FR_COUNT) return 0;
  const FrameRule &rule = zpc_frame_rules[type];
  if (rule.type != type) {
    ZpcPDevTrace(1, "ZpcPCheckFrame(): BUG! enum ZPC_FRAME_T is messed up\n");
    return 0;
  }
  return obeys(rule.token, token_len) && obeys(rule.data, data_len) ? 1 : 0;
}

// Builds one frame in out: the fixed header, an optional extension area, then token and data back
// to back. The header holds the eyecatcher in bytes 0 to 7, the type at 8, the protocol version at
// 9, the header length at 10, the token length at 12, the data length at 16, the mechanism id at
// 20 and the flags at 22, all big-endian.
int ZpcPMakeFrame(ZPC_HDL session, const gss_buffer_desc *token, const gss_buffer_desc *data, unsigned type,
                  unsigned flags, const ZPC_EXT_ENTRY *ext, ZPC_BUFFER *out) {
  uint64_t token_len = token != nullptr ? token->length : 0;
  uint64_t data_len = data != nullptr ? data->length : 0;
  uint32_t ext_flags = 0;
  uint64_t sum = 0;
  // Each present entry costs a 2-byte length plus its bytes and sets its bit in ext_flags. An
  // entry with null data is left out entirely, even when it has a length.
  if (ext != nullptr) {
    for (int i = 0; i < ZPC_FRAME_EXT_ENTRIES; ++i) {
      if (ext[i].data == nullptr) continue;
      sum += ext[i].length + 2u;
      ext_flags |= 1u << i;
    }
  }
  // The area also holds a 4-byte flag word, so one entry of 6 bytes gives sum 8 and ext_len 12.
  uint64_t ext_len = ext_flags != 0 ? sum + 4 : 0;
  // Refused with ZPCERR_INTERNAL: a length with no bytes behind it, a length too large for a
  // 32-bit header field, a header whose total is too large for the 16-bit header length field, and
  // a combination of parts the frame type forbids.
  if ((token_len != 0 && token->value == nullptr) || (data_len != 0 && data->value == nullptr) ||
      token_len > 0xFFFFFFFFu || data_len > 0xFFFFFFFFu || ZPC_FRAME_HEADER_LEN + ext_len > 0xFFFF ||
      !ZpcPCheckFrame(type, static_cast<uint32_t>(token_len), static_cast<uint32_t>(data_len)))
    return ZPCERR_INTERNAL;

  // The session's flags are always added. The protection levels travel only in INIT_REQ, INIT and
  // ACCEPT frames: max shifted to bit 3, min to bit 1 and use to bit 5, each masked to its field,
  // which is how ZpcPUnFrame reads them back.
  flags |= session != nullptr ? session->frame_flags : 0;
  if (session != nullptr && (type == ZPC_FR_INIT_REQ || type == ZPC_FR_INIT || type == ZPC_FR_ACCEPT))
    flags |= (session->qop_max << 3 & ZPC_FRF_QOP_MAX) | (session->qop_min << 1 & ZPC_FRF_QOP_MIN) |
             (session->qop_use << 5 & ZPC_FRF_QOP_USE);

  // keep is 0, so any old content of out is dropped and the frame starts at offset 0.
  int rc = ZpcPAllocBuffer(out, token_len + data_len + ext_len, 0);
  if (rc != 0) return rc;
  unsigned char *p = out->data;
  uint64_t header_len = ZPC_FRAME_HEADER_LEN + ext_len;
  // The whole header area, extension included, is zeroed first, so unused bytes go out as 0.
  memset(p, 0, header_len);
  memcpy(p, ZPC_FRAME_EYE, 8);
  p[8] = static_cast<unsigned char>(type);
  p[9] = ZPC_FRAME_VERSION;
  KuvPutBe16(p + 10, static_cast<unsigned>(header_len));
  KuvPutBe32(p + 12, static_cast<uint32_t>(token_len));
  KuvPutBe32(p + 16, static_cast<uint32_t>(data_len));
  KuvPutBe16(p + 20, session != nullptr ? session->mech_id & 0xFFFF : 0);
  KuvPutBe16(p + 22, flags & 0xFFFF);

  if (ext_len != 0) {
    unsigned char *q = p + ZPC_FRAME_HEADER_LEN;
    KuvPutBe32(q, ext_flags);
    q += 4;
    for (int i = 0; i < ZPC_FRAME_EXT_ENTRIES; ++i) {
      if (ext[i].data == nullptr) continue;
      KuvPutBe16(q, ext[i].length);
      if (ext[i].length != 0) memcpy(q + 2, ext[i].data, ext[i].length);
      q += 2 + ext[i].length;
    }
    ZpcPDevTrace(3, "      MakeFrame: (ext_flags = 0x%08lx, ext_len = %u)\n", static_cast<unsigned long>(ext_flags),
                 static_cast<unsigned>(ext_len));
    // q must end exactly at the computed header end. A mismatch means sum and the writing loop
    // disagree, and it is only traced.
    if (q != p + header_len) ZpcPDevTrace(1, "  MakeFrame(): Ooops, program error in header field extension!\n");
  }
  unsigned char *body = p + header_len;
  if (token_len != 0) memcpy(body, token->value, token_len);
  if (data_len != 0) memcpy(body + token_len, data->value, data_len);
  out->length = header_len + token_len + data_len;
  ZpcPDevTrace(3, "      MakeFrame: (len=%d, token=%d, data=%d, flags=0x%04x) FR_%.32s >>\n",
               static_cast<int>(out->length), static_cast<int>(token_len), static_cast<int>(data_len), flags & 0xFFFF,
               ZpcIFrameName(type));
  if (session != nullptr) ++session->frames_made;
  return 0;
}

// Parses the frame at the start of input into frame, whose pointers point into input and last only
// as long as input does. Bytes after frame->used belong to the next frame. ZPCERR_INVALID_FRAME is
// returned for a missing eyecatcher, lengths that reach past the input, parts the type forbids, or
// a malformed extension area.
int ZpcPUnFrame(ZPC_HDL session, const void *input, size_t length, ZPC_FRAME *frame) {
  const unsigned char *p = static_cast<const unsigned char *>(input);
  // frame is cleared first, so after any error return it reads as empty.
  memset(frame, 0, sizeof *frame);
  if (p == nullptr || length < ZPC_FRAME_HEADER_LEN || memcmp(p, ZPC_FRAME_EYE, 8) != 0)
    return ZPCERR_INVALID_FRAME;
  frame->type = p[8];
  frame->version = p[9];
  frame->header_len = KuvGetBe16(p + 10);
  frame->token_len = KuvGetBe32(p + 12);
  frame->data_len = KuvGetBe32(p + 16);
  frame->mech_id = KuvGetBe16(p + 20);
  frame->flags = KuvGetBe16(p + 22);
  // The fixed header is part of every frame, whatever its length field says.
  if (frame->header_len < ZPC_FRAME_HEADER_LEN || length < frame->header_len ||
      length - frame->header_len < frame->token_len || length - frame->header_len - frame->token_len < frame->data_len)
    return ZPCERR_INVALID_FRAME;
  // The checks above compare by subtracting from length, so large 32-bit fields cannot wrap a sum.
  // used is the size of the whole frame: header_len 36, token 100 and data 0 give 136.
  frame->used = static_cast<uint64_t>(frame->header_len) + frame->token_len + frame->data_len;
  // Only known types are checked against the rule table. A type at or beyond ZPC_FR_COUNT passes
  // here and is left to the caller.
  if (frame->type < ZPC_FR_COUNT && !ZpcPCheckFrame(frame->type, frame->token_len, frame->data_len))
    return ZPCERR_INVALID_FRAME;
  if (frame->token_len != 0) frame->token = p + frame->header_len;
  if (frame->data_len != 0) frame->data = p + frame->header_len + frame->token_len;
  ZpcPDevTrace(3, "      UnFrame: (len=%d, token=%d, data=%d, flags=0x%04x) FR_%.32s <<\n",
               static_cast<int>(frame->used), static_cast<int>(frame->token_len), static_cast<int>(frame->data_len),
               frame->flags, ZpcIFrameName(frame->type));

  unsigned max = (frame->flags & ZPC_FRF_QOP_MAX) >> 3;
  unsigned min = (frame->flags & ZPC_FRF_QOP_MIN) >> 1;
  unsigned use = (frame->flags & ZPC_FRF_QOP_USE) >> 5;
  // The peer's levels are taken only as a consistent triple, all non-zero with min <= use <= max;
  // otherwise the peer fields stay 0. For example min 1, use 2 and max 3 are kept, while min 2
  // with use 1 is dropped.
  if (min != 0 && max != 0 && use != 0 && min <= use && use <= max) {
    frame->peer_qop_min = min;
    frame->peer_qop_max = max;
    frame->peer_qop_use = use;
  }

  if (frame->header_len > ZPC_FRAME_HEADER_LEN) {
    unsigned ext_len = frame->header_len - ZPC_FRAME_HEADER_LEN;
    // An extension area shorter than its 4-byte flag word is refused, whatever the protocol
    // version.
    if (ext_len < 4) {
      ZpcPDevTrace(1, "  UnFrame: short header extension length\n");
      return ZPCERR_INVALID_FRAME;
    }
    // Frames below protocol version 3 may carry the extra header bytes, but they are skipped
    // unread.
    if (frame->version < 3) {
      ZpcPDevTrace(2, "  UnFrame: ignoring header extensionsin Protocol V%u !\n", frame->version);
    } else {
      const unsigned char *q = p + ZPC_FRAME_HEADER_LEN;
      const unsigned char *end = q + ext_len;
      frame->ext_flags = KuvGetBe32(q);
      q += 4;
      for (int i = 0; i < ZPC_FRAME_EXT_ENTRIES; ++i) {
        if ((frame->ext_flags & (1u << i)) == 0) continue;
        // Each flagged entry needs 2 length bytes and that many bytes inside the area; 0xFFFFF
        // only shows up in the trace when the length bytes are missing. On failure the entries
        // read so far are wiped, so no pointer into a refused frame remains. Flag bits at or above
        // ZPC_FRAME_EXT_ENTRIES are ignored.
        unsigned l = end - q >= 2 ? KuvGetBe16(q) : 0xFFFFFu;
        if (end - q < 2 || static_cast<size_t>(end - q - 2) < l) {
          ZpcPDevTrace(1, "  UnFrame: ext_header field too large (%u)\n", l);
          memset(frame->ext, 0, sizeof frame->ext);
          return ZPCERR_INVALID_FRAME;
        }
        frame->ext[i].length = static_cast<uint16_t>(l);
        frame->ext[i].data = q + 2;
        q += 2 + l;
      }
      ZpcPDevTrace(3, "      UnFrame: (ext_flags= 0x%08lx, ext_len= %u)\n",
                   static_cast<unsigned long>(frame->ext_flags), ext_len);
      // Bytes left after the last flagged entry are tolerated and only traced.
      if (q != end)
        ZpcPDevTrace(2, "UnFrame(): unparsed header ext. left (len=%u)--ignored.\n", static_cast<unsigned>(end - q));
    }
  }
  if (session != nullptr) ++session->frames_taken;
  return 0;
}

// ---- network characters ----------------------------------------------------------

void ZpcPInitCharTable(void) {
  // Builds the table once; later calls return at once.
  if (zpc_char_table_made) return;
  for (int c = 0; c < 256; ++c)
    zpc_char_table[c] = c >= 0x20 && c <= 0x7E ? static_cast<unsigned char>(c) : '?';
  zpc_char_table_made = true;
}

// Converts up to length bytes of local text to network characters. It stops at a terminator, or
// once capacity - 1 bytes are written. Printable ASCII passes; any other byte becomes '?' and is
// traced. The rest of out is zero-filled, so it is always terminated. "ab\tc" with length 4 gives
// "ab?c" and returns 4.
size_t ZpcPStringToNet(const char *text, size_t length, unsigned char *out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  ZpcPInitCharTable();
  size_t n = 0;
  for (size_t i = 0; text != nullptr && i < length && text[i] != '\0' && n + 1 < capacity; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char net = zpc_char_table[c];
    if (net == '?' && c != '?') trace_bad_char("ZpcPStringToNet", c, "local", text, length);
    out[n++] = net;
  }
  memset(out + n, 0, capacity - n);
  return n;
}

// The reverse direction. Bytes from 0x80 up become '?' and the text goes on, while a control byte
// below 0x20, or 0x7F, ends it; a literal '?' passes. The bytes "ab", 0x0A, "cd" give "ab" and
// return 2. out is zero-filled after the text.
size_t ZpcPNetToString(const unsigned char *bytes, size_t length, char *out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  ZpcPInitCharTable();
  size_t n = 0;
  for (size_t i = 0; bytes != nullptr && i < length && n + 1 < capacity; ++i) {
    unsigned char c = bytes[i];
    if (c >= 0x80) {
      trace_bad_char("ZpcPNetToString", c, "network", bytes, length);
      out[n++] = '?';
      continue;
    }
    if (zpc_char_table[c] == '?' && c != '?') break; // a control character ends the text
    out[n++] = static_cast<char>(c);
  }
  memset(out + n, 0, capacity - n);
  return n;
}

// Returns a malloc'd network copy of at most limit bytes, which the caller frees. The result is
// nullptr, with *out_length 0, for null or empty input, a zero limit or no memory. *out_length may
// be less than n when the text ends early at a terminator.
unsigned char *ZpcPExternalizeString(const char *text, size_t length, size_t limit, size_t *out_length) {
  if (out_length != nullptr) *out_length = 0;
  if (text == nullptr || length == 0 || limit == 0) return nullptr;
  size_t n = length < limit ? length : limit;
  unsigned char *out = static_cast<unsigned char *>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  size_t written = ZpcPStringToNet(text, n, out, n + 1);
  if (out_length != nullptr) *out_length = written;
  return out;
}

// Returns a malloc'd local text, which the caller frees, or nullptr for null or empty bytes. The
// text may be shorter than the input when a control byte ends it.
char *ZpcPLocalizeString(const unsigned char *bytes, size_t length, size_t limit) {
  if (bytes == nullptr || length == 0 || limit == 0) return nullptr;
  size_t n = length < limit ? length : limit;
  char *out = static_cast<char *>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  ZpcPNetToString(bytes, n, out, n + 1);
  return out;
}

// ---- names -----------------------------------------------------------------------

int ZpcPSetNameAclKey(ZPC_XPNAME *name, const unsigned char *key, size_t length) {
  // The key must fit the 16-bit length field. A copy with an extra 0 byte is made before the old
  // name is freed, so a failing malloc leaves name unchanged.
  if (length > 0xFFFF) return ZPCERR_NAME_TOO_LONG;
  unsigned char *copy = static_cast<unsigned char *>(malloc(length + 1));
  if (copy == nullptr) return ZPCERR_NO_RESOURCE;
  if (length != 0) memcpy(copy, key, length);
  copy[length] = 0;
  ZpcPFreeName(name);
  name->aclkey = copy;
  name->aclkey_type = 3;
  name->aclkey_len = static_cast<uint16_t>(length);
  // Sets aclkey_type 3, name_offset 2 and an undecided adapter, with no printable form:
  // ZpcPFreeName above zeroed the print fields.
  name->name_offset = 2;
  name->idx = ZPC_IDX_UNDECIDED;
  return 0;
}

// After the key is freed, the whole name is zeroed, printable form included.
void ZpcPFreeName(ZPC_XPNAME *name) {
  if (name == nullptr) return;
  free(name->aclkey);
  memset(name, 0, sizeof *name);
}

// ---- the error notice --------------------------------------------------------------

int ZpcPMakeErrorFrame(ZPC_HDL session, int code, unsigned flags, ZPC_BUFFER *out) {
  // Only the wrong-target notice can be built; any other code, or no session, gives
  // ZPCERR_INTERNAL.
  if (code != ZPCERR_WRONG_TARGET || session == nullptr) return ZPCERR_INTERNAL;
  static const unsigned char kEmpty[1] = {0};
  ZPC_EXT_ENTRY ext[ZPC_FRAME_EXT_ENTRIES] = {};
  // An empty key still goes out as a present entry of length 0. Its data must be non-null, or
  // ZpcPMakeFrame would leave out the entry and its flag bit.
  ext[ZPC_EXT_ACLKEY].data = session->me.aclkey != nullptr ? session->me.aclkey : kEmpty;
  ext[ZPC_EXT_ACLKEY].length = session->me.aclkey != nullptr ? session->me.aclkey_len : 0;
  size_t name_len = 0;
  unsigned char *name =
      ZpcPExternalizeString(session->me.print, strnlen(session->me.print, sizeof session->me.print), ZPC_NET_TEXT_MAX,
                            &name_len);
  if (name != nullptr && name_len != 0) {
    ext[ZPC_EXT_PRINTNAME].data = name;
    ext[ZPC_EXT_PRINTNAME].length = static_cast<uint16_t>(name_len);
  }
  // The code travels as its absolute value in two big-endian bytes: -40 becomes 0x00 0x28, and
  // ZpcPReceiveErrorFrame negates it back.
  unsigned absolute = static_cast<unsigned>(-code);
  unsigned char code_bytes[2];
  KuvPutBe16(code_bytes, static_cast<uint16_t>(absolute));
  ext[ZPC_EXT_ERRCODE].data = code_bytes;
  ext[ZPC_EXT_ERRCODE].length = 2;
  static const unsigned char kByte = 0;
  // The data part carries a single zero byte.
  gss_buffer_desc data = {1, const_cast<unsigned char *>(&kByte)};
  int rc = ZpcPMakeFrame(session, nullptr, &data, ZPC_FR_ERROR, flags, ext, out);
  // ZpcPMakeFrame copied the externalized name into the frame, so it is freed whether or not the
  // frame was built.
  free(name);
  return rc;
}

// Turns a received ERROR frame into a negative code and always moves the session to ZPC_ST_ERROR.
// A missing or wrongly sized code is traced and becomes -10, and so does a zero code. -10 has no
// row in the table, so it is named "Unknown errorcode -10".
int ZpcPReceiveErrorFrame(ZPC_HDL session, const ZPC_FRAME *frame) {
  static const char kCaller[] = "ZpcPReceiveErrorFrame";
  const ZPC_EXT_ENTRY &entry = frame->ext[ZPC_EXT_ERRCODE];
  int code;
  if ((frame->ext_flags & (1u << ZPC_EXT_ERRCODE)) == 0 || entry.data == nullptr || entry.length != 2) {
    ZpcPDevTraceErr(kModule, __LINE__, "%.32s(): Error code missing in ERROR-Frame!", kCaller);
    code = -10;
  } else {
    // The bytes 0x00 0x28 give -40, ZPCERR_WRONG_TARGET.
    code = -static_cast<int>(entry.data[0] * 256 + entry.data[1]);
    // A notice that names no failure still ends the handshake as one.
    if (code == 0) code = -10;
  }
  if (code == ZPCERR_WRONG_TARGET) {
    const ZPC_EXT_ENTRY &text = frame->ext[ZPC_EXT_ERRTEXT];
    const ZPC_EXT_ENTRY &from = frame->ext[ZPC_EXT_PRINTNAME];
    // The message, and the name of whoever the initiator actually reached, are localized, so a
    // control byte ends them. They are stored as the message and the "answer from" text parameter,
    // and both copies are freed once the record is written.
    char *message = ZpcPLocalizeString(text.data, text.length, ZPC_NET_TEXT_MAX);
    char *answer = ZpcPLocalizeString(from.data, from.length, ZPC_NET_TEXT_MAX);
    ZpcPErrFunc(session, session != nullptr ? ZpcPAdapter(session->idx) : nullptr, code, kCaller, nullptr, 0, 0,
                message, "answer from", answer != nullptr ? answer : "", 0, kModule, __LINE__,
                ZPC_EF_TRACE | ZPC_EF_TEXT | ZPC_EF_ERRINFO);
    free(message);
    free(answer);
    // Whom the initiator really reached: reported, never used as a target.
    const ZPC_EXT_ENTRY &key = frame->ext[ZPC_EXT_ACLKEY];
    // The key is used only when the frame flags it as present.
    if (session != nullptr && (frame->ext_flags & (1u << ZPC_EXT_ACLKEY)) != 0 && key.data != nullptr) {
      // Both forms through the mechanism when it knows the name, else the
      // bytes as they came. The record keeps the -40 as its first failure.
      if (ZpcPSetNewName(session, &session->peer, key.data, key.length, 1) != 0)
        ZpcPSetNameAclKey(&session->peer, key.data, key.length);
    }
  } else if (code != -10) {
    ZpcPDevTrace(1, "%.32s(): Unexpected Error %d from remote\n", kCaller, code);
  }
  if (session != nullptr) session->state = ZPC_ST_ERROR;
  return code;
}

// ---- sessions ------------------------------------------------------------------

namespace {

// The global mutex for the whole of a call.
struct Locked {
  // Locks in the constructor and unlocks in the destructor, so every return path of a public call
  // releases the global mutex.
  Locked() { ZpcPLock(); }
  ~Locked() { ZpcPUnlock(); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

// need_init only requires initialisation to have run; need_avail also requires zpc_available.
int need_init() { return zpc_initialised ? 0 : ZPCERR_INIT_FIRST; }
int need_avail() { return !zpc_initialised ? ZPCERR_INIT_FIRST : !zpc_available ? ZPCERR_NO_SEC : 0; }

// A new call on the session: the error record will describe its first failure.
void start_call(ZPC_HDL s) {
  // Zeroing err_count makes the next ZpcPErrFunc failure the call's first, which replaces the
  // session's error record. A null session is ignored.
  if (s == nullptr) return;
  s->err_count = 0;
  s->major = 0;
  s->minor = 0;
}

// The session a call works on: the handle, or the default record for null.
int session_of(ZPC_HDL handle, bool null_allowed, ZPC_HDL *s) {
  *s = nullptr;
  // A null handle maps to adapter 0's default record only where the call allows it. A missing
  // default record then gives ZPCERR_INTERNAL.
  if (handle == nullptr) {
    if (!null_allowed) return ZPCERR_BAD_ZPC_HDL;
    *s = ZpcPSession(nullptr);
    return *s != nullptr ? 0 : ZPCERR_INTERNAL;
  }
  if (ZpcPCheckHandle(handle) != 0) return ZPCERR_BAD_ZPC_HDL;
  *s = handle;
  return 0;
}

// Clamps v to limit: lower(3, 2) is 2.
uint32_t lower(uint32_t v, uint32_t limit) { return v > limit ? limit : v; }

// Traces the bare result, with no parameters.
void trace_result(ZPC_HDL s, const char *caller, int rc) {
  ZpcPApiTrace(s, caller, rc, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0);
}

} // namespace

// Takes over the values of the adapter that serves the session, once.
void ZpcPSessionUpdate(ZPC_HDL s, unsigned index) {
  // Binds the session to adapter index, once only (adapter_settled). The own name is replaced by
  // the default record's name when the application gave no name, when the given form's adapter is
  // not loaded, or when that adapter differs from index. A name that was given but has no form
  // keeps its request for default credentials. The protection levels are then clamped to the
  // adapter's maximum.
  static const char kCaller[] = "ZpcPSessionUpdate";
  ZPC_ADAPTER *ad = ZpcPAdapter(index);
  if (ad == nullptr || s->adapter_settled) return;
  ZPC_HDL def = ad->def;
  bool replace = !s->own_name_given;
  bool has_form = s->me.aclkey != nullptr || s->me.print_type != 0;
  if (s->own_name_given && has_form) {
    if (ZpcPAdapter(s->me.idx) == nullptr) {
      replace = true;
    } else if (s->me.idx != index) {
      ZpcPDevTrace(1, "%.32s(zpc_hdl=%p,idx=%d): Huh? me->idx==%d, overriding from Adapter\n", kCaller,
                   static_cast<void *>(s), static_cast<int>(index), static_cast<int>(s->me.idx));
      replace = true;
    } else {
      ZpcPDevTrace(2, "%.32s(zpc_hdl=%p,idx=%d): Requesting credentials for name\n    %.256s\n", kCaller,
                   static_cast<void *>(s), static_cast<int>(index), s->me.print);
    }
  } else if (s->own_name_given) {
    ZpcPDevTrace(2, "%.32s(zpc_hdl=%p,idx=%d): <empty> me: Request for default GSS-API credentials\n", kCaller,
                 static_cast<void *>(s), static_cast<int>(index));
  }
  if (replace && def != nullptr) {
    ZpcPDevTrace(2, "%.32s(zpc_hdl=%p,idx=%d): Uses adapter default cred\n    %.256s\n", kCaller,
                 static_cast<void *>(s), static_cast<int>(index), def->me.print);
    ZpcPCopyID(&s->me, &def->me);
  }
  s->idx = index;
  s->me.idx = static_cast<uint16_t>(index);
  // The capabilities come from the adapter descriptor. The mechanism id is taken from the default
  // record when there is one.
  s->privacy_avail = ad->desc.confidentiality;
  s->integrity_avail = ad->desc.integrity;
  s->mech_id = def != nullptr ? def->mech_id : ad->desc.mech_id;
  s->transferable = ad->desc.exportable;
  // An adapter with qop_max 2 turns a session max of 3 into 2; levels that are already lower stay.
  s->qop_max_avail = lower(s->qop_max_avail, ad->qop_max);
  s->qop_max = lower(s->qop_max, ad->qop_max);
  s->qop_use = lower(s->qop_use, ad->qop_max);
  s->qop_min = lower(s->qop_min, ad->qop_max);
  s->adapter_settled = 1;
}

// Prepares a session for a handshake in role, starting only from NONE or UNDECIDED. The frame
// buffer keeps its content while it grows (keep 1). The old session objects and context are
// dropped, the counters reset and the refresh watermark reloaded.
int ZpcPSessionStart(ZPC_HDL s, size_t hint, unsigned role, gss_cred_usage_t usage) {
  if (s->state != ZPC_ST_NONE && s->state != ZPC_ST_UNDECIDED) return ZPCERR_SESSION_ACTIVE;
  // A zero hint sizes the frame buffer for 3500 bytes of content.
  if (hint == 0) hint = 3500;
  if (ZpcPAllocBuffer(&s->frame, hint, 1) != 0) return ZPCERR_NO_RESOURCE;
  s->role = role;
  ZpcPSessionCleanup(s, 1, 0);
  ZpcPDeleteContext(s, ZpcPAdapter(s->idx), "ZpcPSessionStart", __LINE__, 1, &s->ctx);
  s->frames_made = s->frames_taken = 0;
  s->ack_pending = 0;
  s->refresh_watermark = zpc_ref_watermark;
  // An acceptor returns here with transferable untouched. Only an initiator goes on: it imports
  // the peer name, which picks the adapter, and acquires initiating credentials.
  if (usage != GSS_C_INITIATE) return 0;
  unsigned adapter = 0;
  int rc = ZpcPGSSImportName(s, &s->peer, &s->gss_name, &adapter);
  if (rc == 0) {
    ZpcPSessionUpdate(s, adapter);
    rc = ZpcPAcquireCred(s, &s->me, GSS_C_INITIATE, 0, &s->cred, nullptr);
  }
  // On failure the session is cleaned up, set back to no role and marked transferable again.
  // Success clears transferable.
  if (rc != 0) {
    ZpcPSessionCleanup(s, 1, 0);
    s->transferable = 1;
    s->role = ZPC_ROLE_NONE;
    return rc;
  }
  s->transferable = 0;
  return 0;
}

namespace {

// The expected peer or the target, as a printable name or an ACL key.
int set_peer(ZPC_HDL s, const void *name, size_t length, int is_aclkey) {
  // A printable name must be a non-empty string, and an ACL key must have a non-zero length.
  if (name == nullptr || (length == 0 && (is_aclkey || static_cast<const char *>(name)[0] == 0)))
    return ZPCERR_FUNC_ARGS;
  return ZpcPSetNewName(s, &s->peer, name, length, is_aclkey);
}

// Shared body of the initiator calls. auth must be 0 or 1. The target is stored as the expected
// peer, the session is started (name import and credentials), the peer is copied to target, and
// the session is left in DO_INITIATE.
int initiator(const char *caller, ZPC_HDL h, int auth, size_t hint, const void *target, size_t length,
              int is_aclkey) {
  Locked lock;
  int rc = need_avail();
  ZPC_HDL s = nullptr;
  if (rc == 0) rc = session_of(h, false, &s);
  start_call(s);
  if (rc == 0 && (auth != 0 && auth != 1)) rc = ZPCERR_FUNC_ARGS;
  if (rc == 0 && s->state != ZPC_ST_NONE && s->state != ZPC_ST_UNDECIDED) rc = ZPCERR_SESSION_ACTIVE;
  if (rc == 0) rc = set_peer(s, target, length, is_aclkey);
  if (rc == 0) rc = ZpcPSessionStart(s, hint, ZPC_ROLE_INITIATE, GSS_C_INITIATE);
  // target keeps the name as the caller gave it; export_context prefers target for an initiator,
  // so an exported block carries it.
  if (rc == 0) rc = ZpcPCopyID(&s->target, &s->peer);
  if (rc == 0) {
    s->auth_type = static_cast<uint32_t>(auth);
    s->state = ZPC_ST_DO_INITIATE;
  }
  ZpcPApiTrace(s, caller, rc, ZPC_AP(0, ZPC_AP_TEXT | ZPC_AP_IN), "target",
               s != nullptr ? s->peer.print : "", 0, nullptr, nullptr, 0, nullptr, nullptr, 0);
  return rc;
}

// Shared body of the acceptor calls. expect decides whether a peer name is required and stored
// before the session starts. On success the session is in DO_ACCEPT.
int acceptor(const char *caller, ZPC_HDL h, size_t hint, const void *peer, size_t length, int is_aclkey,
             bool expect) {
  Locked lock;
  int rc = need_avail();
  ZPC_HDL s = nullptr;
  if (rc == 0) rc = session_of(h, false, &s);
  start_call(s);
  if (rc == 0 && s->state != ZPC_ST_NONE && s->state != ZPC_ST_UNDECIDED) rc = ZPCERR_SESSION_ACTIVE;
  if (rc == 0 && expect) rc = set_peer(s, peer, length, is_aclkey);
  if (rc == 0) rc = ZpcPSessionStart(s, hint, ZPC_ROLE_ACCEPT, GSS_C_ACCEPT);
  if (rc == 0) s->state = ZPC_ST_DO_ACCEPT;
  trace_result(s, caller, rc);
  return rc;
}

// The own name of the record, derived from the initiating credentials when
// it has no form yet.
int own_name(ZPC_HDL s) {
  // Only a record that lacks the printable form or the ACL key derives its own name, from the
  // initiating credentials. The lifetime is thrown away.
  if (s->me.print_type != 0 && s->me.aclkey != nullptr) return 0;
  OM_uint32 life = 0;
  return ZpcPNameFromCred(s, &s->me, GSS_C_INITIATE, &life);
}

// The rules of ZpcGetPeerName and ZpcGetPeerAclKey when there is no peer name.
int no_peer(ZPC_HDL s, const char *caller, const char *what) {
  // An established session without the name gives ZPCERR_INTERNAL. An acceptor in DO_ACCEPT gets
  // ZPCERR_TRY_LATER, and one after SHUTDOWN gets ZPCERR_NOT_AVAIL.
  if (s->state == ZPC_ST_ESTABLISHED) {
    ZpcPDevTrace(1, "%.32s(): Huh? state=ESTABLISHED, but no %s !?\n", caller, what);
    return ZPCERR_INTERNAL;
  }
  if (s->role == ZPC_ROLE_INITIATE) {
    ZpcPDevTrace(1, "%.32s(): %s not set !?\n", caller, what);
    return ZPCERR_NOT_AVAIL;
  }
  if (s->role == ZPC_ROLE_ACCEPT) return s->state <= ZPC_ST_ACC_REFR ? ZPCERR_TRY_LATER : ZPCERR_NOT_AVAIL;
  return ZPCERR_INTERNAL;
}

// capacity must be at least 1. A text that does not fit is cut, terminated and reported with
// ZPCERR_BUFFER_TOO_SMALL: "abcd" into 3 bytes gives "ab".
int copy_text(const char *text, char *buffer, size_t capacity) {
  size_t n = strlen(text);
  if (n >= capacity) {
    memcpy(buffer, text, capacity - 1);
    buffer[capacity - 1] = '\0';
    return ZPCERR_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, text, n + 1);
  return 0;
}

} // namespace

// Allocates a zeroed record. With two or more adapters the adapter stays undecided until a name or
// a session start picks one; otherwise it is 0. With exactly one adapter the protection levels
// come from its default record, else from the process-wide values that ZpcSetQOP sets when given a
// null handle.
int ZpcSessionInit(ZPC_HDL *handle) {
  static const char kCaller[] = "ZpcSessionInit";
  Locked lock;
  int rc = need_init();
  if (rc == 0 && handle == nullptr) rc = ZPCERR_FUNC_ARGS;
  ZPC_HDL s = nullptr;
  if (rc == 0) {
    s = static_cast<ZPC_HDL>(calloc(1, sizeof(ZPC_HDL_DESC)));
    if (s == nullptr) {
      ZpcPDevTraceErr(kModule, __LINE__, "ZpcPXAlloc(size=%lu) failed!", static_cast<unsigned long>(sizeof *s));
      rc = ZPCERR_NO_RESOURCE;
    }
  }
  if (rc == 0) {
    // Without GSS-API the session is transferable from the start.
    if (!zpc_available) s->transferable = 1;
    s->eyecatcher = ZPC_EYECATCHER;
    uint16_t idx = zpc_ads_count >= 2 ? ZPC_IDX_UNDECIDED : 0;
    s->idx = idx;
    s->me.idx = s->peer.idx = idx;
    s->transport = 1;
    s->state = ZPC_ST_NONE;
    ZPC_HDL def = ZpcPSession(nullptr);
    if (zpc_ads_count == 1 && def != nullptr) {
      s->qop_use = def->qop_use;
      s->qop_min = def->qop_min;
      s->qop_max = def->qop_max;
      s->qop_max_avail = def->qop_max_avail;
    } else {
      s->qop_use = zpc_qop_use;
      s->qop_min = zpc_qop_min;
      s->qop_max = zpc_qop_max;
      s->qop_max_avail = zpc_qop_max_avail;
    }
    s->refresh_watermark = zpc_ref_watermark;
    *handle = s;
  }
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_ADDR | ZPC_AP_OUT), "zpc_hdl", s, 0, nullptr, nullptr, 0, nullptr,
               nullptr, 0);
  return rc;
}

// The GSS context is deleted and the session cleaned up only when GSS-API is available. The record
// is freed in every case and *handle is cleared.
int ZpcSessionDone(ZPC_HDL *handle) {
  static const char kCaller[] = "ZpcSessionDone";
  Locked lock;
  int rc = need_init();
  if (rc == 0 && handle == nullptr) rc = ZPCERR_FUNC_ARGS;
  if (rc == 0 && ZpcPCheckHandle(*handle) != 0) rc = ZPCERR_BAD_ZPC_HDL;
  if (rc == 0) {
    ZPC_HDL s = *handle;
    start_call(s);
    if (zpc_available) {
      ZpcPDeleteContext(s, ZpcPAdapter(s->idx), kCaller, __LINE__, 0, &s->ctx);
      ZpcPSessionCleanup(s, 1, 1);
    }
    ZpcPFreeSessionRecord(s);
    *handle = nullptr;
  }
  // Traced without a session, since the record is gone.
  trace_result(nullptr, kCaller, rc);
  return rc;
}

namespace {

// Shared body of ZpcSetMyName and ZpcSetMyAclKey. With a handle the session must still be in NONE.
// The new name is built in temp first, so a failure leaves the old name. A null handle sets the
// name of a default record: that of the adapter the name resolves to, else adapter 0's.
int set_my_name(const char *caller, ZPC_HDL h, const void *name, size_t length, int is_aclkey) {
  Locked lock;
  int rc = need_avail();
  ZPC_HDL s = nullptr;
  if (rc == 0 && h != nullptr) rc = session_of(h, false, &s);
  // Without a handle, the call's error count is kept on the default record.
  start_call(s != nullptr ? s : ZpcPSession(nullptr));
  if (rc == 0 && s != nullptr && s->state != ZPC_ST_NONE) rc = ZPCERR_NOT_AVAIL;
  ZPC_XPNAME temp = {};
  if (rc == 0) {
    if (name == nullptr) length = 0;
    temp.idx = s != nullptr ? static_cast<uint16_t>(s->idx) : 0;
    rc = ZpcPSetNewName(s != nullptr ? s : ZpcPSession(nullptr), &temp, name != nullptr ? name : "", length,
                        is_aclkey);
  }
  if (rc == 0 && s != nullptr) {
    ZpcPFreeName(&s->me);
    s->me = temp;
    // A printable name whose adapter is not loaded binds the session to adapter 0. An ACL key
    // keeps whatever index ZpcPSetNewName stored.
    if (!is_aclkey)
      s->idx = ZpcPAdapter(temp.idx) != nullptr ? temp.idx : 0;
    else
      s->idx = temp.idx;
    // A name given as ACL key survives the session start as well.
    s->own_name_given = 1;
  } else if (rc == 0) {
    ZPC_ADAPTER *ad = ZpcPAdapter(temp.idx);
    if (ad == nullptr) ad = ZpcPAdapter(0);
    if (ad == nullptr || ad->def == nullptr) {
      ZpcPFreeName(&temp);
      rc = ZPCERR_INTERNAL;
    } else {
      ZpcPFreeName(&ad->def->me);
      ad->def->me = temp;
    }
  }
  // The key bytes are never traced, only "(ACL key)".
  ZpcPApiTrace(s, caller, rc, ZPC_AP(0, ZPC_AP_TEXT | ZPC_AP_IN), "name",
               is_aclkey ? "(ACL key)" : name != nullptr ? static_cast<const char *>(name) : "", 0, nullptr, nullptr,
               0, nullptr, nullptr, 0);
  return rc;
}

} // namespace

int ZpcSetMyName(ZPC_HDL handle, const char *name) { return set_my_name("ZpcSetMyName", handle, name, 0, 0); }

int ZpcSetMyAclKey(ZPC_HDL handle, const unsigned char *aclkey, size_t length) {
  return set_my_name("ZpcSetMyAclKey", handle, aclkey, aclkey != nullptr ? length : 0, 1);
}

// Levels 1 to 3 are taken as given, while 7, 8 and 9 are selectors. For max, 7 takes the current
// min and 8 or 9 the current max. For min, 7 or 8 keep the current min and 9 takes the new max.
// For use, 8 keeps the current use, 7 takes the new min and 9 the new max. Everything is capped at
// the available maximum A, and max is raised to cover min and use.
int ZpcSetQOP(ZPC_HDL handle, unsigned min, unsigned max, unsigned use) {
  static const char kCaller[] = "ZpcSetQOP";
  Locked lock;
  int rc = need_avail();
  ZPC_HDL s = nullptr;
  if (rc == 0 && handle != nullptr) rc = session_of(handle, false, &s);
  start_call(s);
  uint32_t *pm = s != nullptr ? &s->qop_min : &zpc_qop_min;
  uint32_t *px = s != nullptr ? &s->qop_max : &zpc_qop_max;
  uint32_t *pu = s != nullptr ? &s->qop_use : &zpc_qop_use;
  // A is the highest level the session, or with a null handle the process, can provide.
  uint32_t A = s != nullptr ? s->qop_max_avail : zpc_qop_max_avail;
  uint32_t M = *pm, X = *px, U = *pu;
  uint32_t x = 0, m = 0, u = 0;
  if (rc == 0) {
    if (max == 8 || max == 9)
      x = X;
    else if (max == 7)
      x = M;
    else if (max >= 1 && max <= 3)
      x = max;
    else
      rc = ZPCERR_BAD_QOP_VALUE;
    x = lower(x, A);
  }
  if (rc == 0) {
    if (min == 7 || min == 8)
      m = M;
    else if (min == 9)
      m = x;
    else if (min >= 1 && min <= 3)
      m = min;
    else
      rc = ZPCERR_BAD_QOP_VALUE;
    // Example with A 2, min 3 and max 1: m 3 exceeds x 1, so x rises to 3 and then both fall to A,
    // giving min 2 and max 2. A use of 9 then gives 2.
    if (rc == 0 && x < m) {
      x = m;
      if (A < m) x = m = A;
    }
  }
  if (rc == 0) {
    if (use == 8)
      u = U;
    else if (use == 7)
      u = m;
    else if (use == 9)
      u = x;
    else if (use >= 1 && use <= 3)
      u = use > A ? (rc = ZPCERR_QOP_UNAVAIL, 0u) : use;
    else
      rc = ZPCERR_BAD_QOP_VALUE;
    if (rc == 0 && x < u) {
      x = u;
      if (A < u) x = u = A;
    }
  }
  // Nothing is stored after any error. use is stored at least as high as min: min 3 with use 8 and
  // a current use of 1 stores use 3.
  if (rc == 0) {
    *pm = m;
    *px = x;
    *pu = u > m ? u : m;
  }
  // The defaults reach new sessions through the adapters' default records.
  for (int i = 0; rc == 0 && s == nullptr && i < ZPC_MAX_ADAPTERS; ++i) {
    // Each default record gets the new min and max clamped to what its adapter offers, and its use
    // clamped to its new max.
    ZPC_ADAPTER *ad = ZpcPAdapter(static_cast<unsigned>(i));
    if (ad == nullptr || ad->def == nullptr) continue;
    ad->def->qop_min = lower(m, ad->def->qop_max_avail);
    ad->def->qop_max = lower(x, ad->def->qop_max_avail);
    ad->def->qop_use = lower(*pu, ad->def->qop_max);
  }
  char text[160];
  snprintf(text, sizeof text, "min=%u (%.30s), max=%u (%.30s), use=%u (%.30s)", min, ZpcIQOPName(min), max,
           ZpcIQOPName(max), use, ZpcIQOPName(use));
  // Traces the stored values next to the old ones; after a failure the two are the same.
  ZpcPDevTrace(2, "%.32s(): min=%u (old:%u), max=%u (old:%u), use=%u (old:%u)\n", kCaller, *pm, M, *px, X, *pu, U);
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_TEXT | ZPC_AP_IN), "qop", text, 0, nullptr, nullptr, 0, nullptr,
               nullptr, 0);
  return rc;
}

// With a null handle it reports the process-wide levels, and last is 0. For a session, last is its
// qop_last_recv.
int ZpcGetQOP(ZPC_HDL handle, unsigned *min, unsigned *max, unsigned *use, unsigned *last) {
  static const char kCaller[] = "ZpcGetQOP";
  Locked lock;
  int rc = need_avail();
  ZPC_HDL s = nullptr;
  if (rc == 0 && handle != nullptr) rc = session_of(handle, false, &s);
  start_call(s);
  if (rc == 0) {
    if (min != nullptr) *min = s != nullptr ? s->qop_min : zpc_qop_min;
    if (max != nullptr) *max = s != nullptr ? s->qop_max : zpc_qop_max;
    if (use != nullptr) *use = s != nullptr ? s->qop_use : zpc_qop_use;
    if (last != nullptr) *last = s != nullptr ? s->qop_last_recv : 0;
  }
  trace_result(s, kCaller, rc);
  return rc;
}

int ZpcSessionInitiator(ZPC_HDL handle, int auth_type, size_t size_hint, const char *target) {
  return initiator("ZpcSessionInitiator", handle, auth_type, size_hint, target, 0, 0);
}

int ZpcSessionInitiatorAK(ZPC_HDL handle, int auth_type, size_t size_hint, const unsigned char *aclkey,
                          size_t length) {
  return initiator("ZpcSessionInitiatorAK", handle, auth_type, size_hint, aclkey, length, 1);
}

int ZpcSessionAcceptor(ZPC_HDL handle, size_t size_hint) {
  return acceptor("ZpcSessionAcceptor", handle, size_hint, nullptr, 0, 0, false);
}

int ZpcSessionAcceptFrom(ZPC_HDL handle, size_t size_hint, const char *peer) {
  return acceptor("ZpcSessionAcceptFrom", handle, size_hint, peer, 0, 0, true);
}

int ZpcSessionAcceptFromAK(ZPC_HDL handle, size_t size_hint, const unsigned char *aclkey, size_t length) {
  return acceptor("ZpcSessionAcceptFromAK", handle, size_hint, aclkey, length, 1, true);
}

// Wraps length bytes of application data into a frame, or moves the handshake on. Without GSS-API,
// or while the session is in NONE, the input comes back unchanged as the frame with done set.
// Otherwise done reports consumption, and a frame that was produced points into the session's
// frame buffer, which the next call on the session reuses.
int ZpcProcessOutput(ZPC_HDL handle, const void *input, size_t length, int *done, const void **frame,
                     size_t *frame_length) {
  static const char kCaller[] = "ZpcProcessOutput";
  Locked lock;
  int rc = need_init();
  ZPC_HDL s = nullptr;
  if (rc == 0) rc = session_of(handle, false, &s);
  start_call(s);
  if (rc == 0 && (done == nullptr || frame == nullptr || frame_length == nullptr || (length > 0 && input == nullptr)))
    rc = ZPCERR_FUNC_ARGS;
  uint32_t used = 0;
  bool passed = false;
  // The transport kind is checked only while GSS-API is active; the pass-through path accepts any
  // kind.
  if (rc == 0 && zpc_available && s->transport != 1) rc = ZPCERR_WRONG_TRANSPORT;
  if (rc == 0 && (!zpc_available || s->state == ZPC_ST_NONE)) {
    *frame = input;
    *frame_length = length;
    *done = 1;
    passed = true;
  } else if (rc == 0) {
    *done = 0;
    *frame = nullptr;
    *frame_length = 0;
    s->frame.length = 0;
    unsigned flags = 0;
    gss_buffer_desc in = {length, const_cast<void *>(input)};
    rc = ZpcPFrameOut(s, &in, &s->frame, &used, &flags);
    // The input counts as done when all of it was used, or, with empty input, when an established
    // session made no frame. Partial use is also reported as done, but traced.
    if ((length > 0 && used == length) ||
        (length == 0 && (flags & ZPC_STEP_FRAME) == 0 && s->state == ZPC_ST_ESTABLISHED))
      *done = 1;
    else if (length > 0 && used > 0 && used < length) {
      *done = 1;
      ZpcPDevTrace(1, "%.32s(): Huh? used only %u of %u bytes !?\n", kCaller, used, static_cast<unsigned>(length));
    }
    // A frame is handed back only when the step flagged one and actually wrote bytes.
    if ((flags & ZPC_STEP_FRAME) != 0 && s->frame.length != 0) {
      *frame = s->frame.data;
      *frame_length = s->frame.length;
    }
  }
  // Data and frames are shown as lengths only, at every level.
  char text[160];
  if (rc == 0 && done != nullptr && *done)
    snprintf(text, sizeof text, "(%.32s) in=%lu of %lu, out=%lu", s != nullptr ? ZpcIQOPName(s->qop_use) : "",
             static_cast<unsigned long>(passed ? length : used), static_cast<unsigned long>(length),
             static_cast<unsigned long>(*frame_length));
  else
    snprintf(text, sizeof text, "no data");
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_TEXT), "result", text, 0, "ibuf", input, length, "obuf",
               frame != nullptr ? *frame : nullptr, frame_length != nullptr ? *frame_length : 0);
  return rc;
}

// Unwraps received input. The pass-through works as in ZpcProcessOutput. Otherwise data may point
// at the unwrapped payload and back at a frame produced for the peer, held in the session's frame
// buffer. One input may hold two frames, handled in two steps. Empty input with an active session
// does nothing.
int ZpcProcessInput(ZPC_HDL handle, const void *input, size_t length, const void **data, size_t *data_length,
                    const void **back, size_t *back_length) {
  static const char kCaller[] = "ZpcProcessInput";
  Locked lock;
  int rc = need_init();
  ZPC_HDL s = nullptr;
  if (rc == 0) rc = session_of(handle, false, &s);
  start_call(s);
  // Unlike ZpcProcessOutput, the transport is checked even without GSS-API, and input must be
  // non-null even when length is 0.
  if (rc == 0 && s->transport != 1) rc = ZPCERR_WRONG_TRANSPORT;
  if (rc == 0 &&
      (input == nullptr || data == nullptr || data_length == nullptr || back == nullptr || back_length == nullptr))
    rc = ZPCERR_FUNC_ARGS;
  if (rc == 0) {
    *data = nullptr;
    *data_length = 0;
    *back = nullptr;
    *back_length = 0;
  }
  if (rc == 0 && (!zpc_available || s->state == ZPC_ST_NONE)) {
    *data = input;
    *data_length = length;
  } else if (rc == 0 && length > 0) {
    const unsigned char *at = static_cast<const unsigned char *>(input);
    size_t left = length;
    gss_buffer_desc in = {left, const_cast<unsigned char *>(at)};
    const void *got = nullptr;
    size_t got_len = 0;
    uint32_t used = 0;
    unsigned flags = 0;
    rc = ZpcPFrameIn(s, &in, &s->frame, &got, &got_len, &used, &flags);
    if ((flags & ZPC_STEP_DATA) != 0) {
      *data = got;
      *data_length = got_len;
    }
    // used is capped at what was offered, so left never wraps below zero.
    if (used > left) used = static_cast<uint32_t>(left);
    at += used;
    left -= used;
    if ((flags & ZPC_STEP_FRAME) != 0) {
      if (s->frame.length == 0) rc = ZPCERR_INTERNAL;
      // A second frame of the same input: the back frame must stay intact,
      // so a frame that step would make goes to a scratch buffer and is
      // dropped.
      if (rc == 0 && left > 0 && used > 0) {
        // The second step writes into scratch, and any frame it makes is traced and dropped. Data
        // it unwraps replaces the first step's data.
        ZPC_BUFFER scratch = {};
        in = {left, const_cast<unsigned char *>(at)};
        got = nullptr;
        got_len = 0;
        flags = 0;
        rc = ZpcPFrameIn(s, &in, &scratch, &got, &got_len, &used, &flags);
        if ((flags & ZPC_STEP_DATA) != 0) {
          *data = got;
          *data_length = got_len;
        }
        if (scratch.length != 0) ZpcPDevTrace(1, "%.32s(): Ooops! I've messed up my buffer !?\n", kCaller);
        ZpcPFreeBuffer(&scratch);
        if (used > left) used = static_cast<uint32_t>(left);
        left -= used;
      }
      // Taken only now: the buffer may have moved during a second step.
      if (s->frame.length != 0) {
        *back = s->frame.data;
        *back_length = s->frame.length;
        // Clearing the length hands the frame over to the caller, so the next call starts with an
        // empty frame.
        s->frame.length = 0;
      }
    }
    if (rc == 0 && left > 0)
      ZpcPDevTrace(1, "%.32s(): Ooops, remaining input data= %u !?\n", kCaller, static_cast<unsigned>(left));
  }
  char text[160];
  if (rc == 0 && data_length != nullptr && *data_length != 0)
    snprintf(text, sizeof text, "(%.32s) in=%lu, back=%lu, out=%lu", ZpcIQOPName(s->qop_last_recv),
             static_cast<unsigned long>(length), static_cast<unsigned long>(*back_length),
             static_cast<unsigned long>(*data_length));
  else
    snprintf(text, sizeof text, "no data");
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_TEXT), "result", text, 0, "ibuf", input, length, "outbuf",
               data != nullptr ? *data : nullptr, data_length != nullptr ? *data_length : 0);
  return rc;
}

// Answers 1 or 0 and never an error code: any failure gives 0. A null handle asks the default
// record without requiring a context; a session must be ESTABLISHED. Open is always available,
// while integrity and privacy follow the adapter's capabilities copied in ZpcPSessionUpdate.
int ZpcQueryProtection(ZPC_HDL handle, unsigned level) {
  Locked lock;
  ZPC_HDL s = nullptr;
  if (need_avail() != 0 || session_of(handle, true, &s) != 0) return 0;
  if (handle != nullptr && s->state != ZPC_ST_ESTABLISHED) return 0;
  switch (level) {
  case ZPC_QOP_OPEN: return 1;
  case ZPC_QOP_INTEGRITY: return s->integrity_avail != 0;
  case ZPC_QOP_PRIVACY: return s->privacy_avail != 0;
  default: return 0;
  }
}

// Only marks the request. The state must be ESTABLISHED or later, so an earlier state gets
// ZPCERR_TRY_LATER.
int ZpcRefreshContext(ZPC_HDL handle) {
  static const char kCaller[] = "ZpcRefreshContext";
  Locked lock;
  int rc = need_avail();
  ZPC_HDL s = nullptr;
  if (rc == 0) rc = session_of(handle, false, &s);
  start_call(s);
  if (rc == 0 && s->state < ZPC_ST_ESTABLISHED) rc = ZPCERR_TRY_LATER;
  if (rc == 0) s->refresh_requested = 1;
  trace_result(s, kCaller, rc);
  return rc;
}

int ZpcQueryFixProcess(ZPC_HDL handle, int *fixed) {
  static const char kCaller[] = "ZpcQueryFixProcess";
  Locked lock;
  int rc = need_avail();
  ZPC_HDL s = nullptr;
  if (rc == 0) rc = session_of(handle, false, &s);
  start_call(s);
  if (rc == 0 && fixed == nullptr) rc = ZPCERR_FUNC_ARGS;
  // fixed is 1 while the session is neither DEAD nor ERROR and not transferable, as after an
  // initiator's successful ZpcPSessionStart.
  if (rc == 0) *fixed = s->state != ZPC_ST_DEAD && s->state != ZPC_ST_ERROR && !s->transferable;
  trace_result(s, kCaller, rc);
  return rc;
}

// Returns a pointer into the session record. State NONE gives ZPCERR_TRY_LATER, and a missing
// printable form is handled by no_peer's rules.
int ZpcGetPeerName(ZPC_HDL handle, const char **name) {
  static const char kCaller[] = "ZpcGetPeerName";
  Locked lock;
  int rc = need_avail();
  ZPC_HDL s = nullptr;
  if (rc == 0) rc = session_of(handle, false, &s);
  start_call(s);
  if (rc == 0 && name == nullptr) rc = ZPCERR_FUNC_ARGS;
  if (name != nullptr) *name = nullptr;
  if (rc == 0 && s->state == ZPC_ST_NONE) rc = ZPCERR_TRY_LATER;
  if (rc == 0 && s->peer.print_type == 0) rc = no_peer(s, kCaller, "peer_name");
  if (rc == 0) *name = s->peer.print;
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_TEXT | ZPC_AP_OUT), "name", rc == 0 ? *name : nullptr, 0, nullptr,
               nullptr, 0, nullptr, nullptr, 0);
  return rc;
}

// Same rules as ZpcGetPeerName, applied to the ACL key, which is traced by its length only.
int ZpcGetPeerAclKey(ZPC_HDL handle, const unsigned char **aclkey, size_t *length) {
  static const char kCaller[] = "ZpcGetPeerAclKey";
  Locked lock;
  int rc = need_avail();
  ZPC_HDL s = nullptr;
  if (rc == 0) rc = session_of(handle, false, &s);
  start_call(s);
  if (rc == 0 && (aclkey == nullptr || length == nullptr)) rc = ZPCERR_FUNC_ARGS;
  if (rc == 0) {
    *aclkey = nullptr;
    *length = 0;
  }
  if (rc == 0 && s->state == ZPC_ST_NONE) rc = ZPCERR_TRY_LATER;
  if (rc == 0 && s->peer.aclkey == nullptr) rc = no_peer(s, kCaller, "peer_aclkey");
  if (rc == 0) {
    *aclkey = s->peer.aclkey;
    *length = s->peer.aclkey_len;
  }
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_OUT), "aclkey", nullptr, rc == 0 ? *length : 0, nullptr, nullptr, 0,
               nullptr, nullptr, 0);
  return rc;
}

namespace {

// The own name of the session or default record, derived when needed.
int my_name(ZPC_HDL handle, ZPC_HDL *s) {
  // Shared by the own-name getters. A null handle reads adapter 0's default record, and a missing
  // form is first derived from the initiating credentials.
  int rc = need_avail();
  if (rc == 0) rc = session_of(handle, true, s);
  start_call(*s);
  if (rc == 0) rc = own_name(*s);
  return rc;
}

} // namespace

int ZpcGetMyName(ZPC_HDL handle, const char **name) {
  static const char kCaller[] = "ZpcGetMyName";
  Locked lock;
  ZPC_HDL s = nullptr;
  // *name is cleared first, so a failure never leaves an old value behind.
  if (name != nullptr) *name = nullptr;
  int rc = name == nullptr ? ZPCERR_FUNC_ARGS : my_name(handle, &s);
  if (rc == 0) *name = s->me.print;
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_TEXT | ZPC_AP_OUT), "name", rc == 0 ? *name : nullptr, 0, nullptr,
               nullptr, 0, nullptr, nullptr, 0);
  return rc;
}

// Copies the printable name; a short buffer gets a cut, terminated text and
// ZPCERR_BUFFER_TOO_SMALL.
int ZpcGetMyName_r(ZPC_HDL handle, char *buffer, size_t capacity) {
  static const char kCaller[] = "ZpcGetMyName_r";
  Locked lock;
  ZPC_HDL s = nullptr;
  if (buffer != nullptr && capacity != 0) buffer[0] = '\0';
  int rc = buffer == nullptr || capacity == 0 ? ZPCERR_FUNC_ARGS : my_name(handle, &s);
  if (rc == 0) rc = copy_text(s->me.print, buffer, capacity);
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_TEXT | ZPC_AP_OUT), "name", rc == 0 ? buffer : nullptr, 0, nullptr,
               nullptr, 0, nullptr, nullptr, 0);
  return rc;
}

int ZpcGetMyAclKey(ZPC_HDL handle, const unsigned char **aclkey, size_t *length) {
  static const char kCaller[] = "ZpcGetMyAclKey";
  Locked lock;
  ZPC_HDL s = nullptr;
  if (aclkey != nullptr) *aclkey = nullptr;
  if (length != nullptr) *length = 0;
  int rc = aclkey == nullptr || length == nullptr ? ZPCERR_FUNC_ARGS : my_name(handle, &s);
  if (rc == 0) {
    *aclkey = s->me.aclkey;
    *length = s->me.aclkey_len;
  }
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_OUT), "aclkey", nullptr, rc == 0 ? *length : 0, nullptr, nullptr, 0,
               nullptr, nullptr, 0);
  return rc;
}

int ZpcGetMyAclKey_r(ZPC_HDL handle, unsigned char *buffer, size_t capacity, size_t *length) {
  static const char kCaller[] = "ZpcGetMyAclKey_r";
  Locked lock;
  ZPC_HDL s = nullptr;
  // The whole buffer is zeroed first. A key longer than capacity copies nothing and gives
  // ZPCERR_BUFFER_TOO_SMALL. The key is binary, so *length, not a terminator, marks its end.
  if (buffer != nullptr && capacity != 0) memset(buffer, 0, capacity);
  if (length != nullptr) *length = 0;
  int rc = buffer == nullptr || capacity == 0 || length == nullptr ? ZPCERR_FUNC_ARGS : my_name(handle, &s);
  if (rc == 0 && s->me.aclkey_len > capacity) rc = ZPCERR_BUFFER_TOO_SMALL;
  if (rc == 0) {
    memcpy(buffer, s->me.aclkey, s->me.aclkey_len);
    *length = s->me.aclkey_len;
  }
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_OUT), "aclkey", nullptr, rc == 0 ? *length : 0, nullptr, nullptr, 0,
               nullptr, nullptr, 0);
  return rc;
}

// usage 1 asks for initiating credentials and 2 for accepting ones. With check, the own name and
// its lifetime in seconds are read from those credentials first; without it only the stored
// printable form is copied. A record with no printable form gives an empty buffer and success.
int ZpcGetIdentity(ZPC_HDL handle, char *buffer, size_t capacity, int usage, int check, unsigned long *lifetime) {
  static const char kCaller[] = "ZpcGetIdentity";
  Locked lock;
  if (lifetime != nullptr) *lifetime = 0;
  int rc = need_avail();
  ZPC_HDL s = nullptr;
  if (rc == 0) rc = session_of(handle, true, &s);
  start_call(s);
  if (rc == 0 && (buffer == nullptr || capacity == 0 || (usage != 1 && usage != 2))) rc = ZPCERR_FUNC_ARGS;
  if (rc == 0) buffer[0] = '\0';
  if (rc == 0 && check) {
    OM_uint32 life = 0;
    rc = ZpcPNameFromCred(s, &s->me, usage == 1 ? GSS_C_INITIATE : GSS_C_ACCEPT, &life);
    if (rc == 0 && lifetime != nullptr) *lifetime = life;
  }
  if (rc == 0 && s->me.print_type != 0) rc = copy_text(s->me.print, buffer, capacity);
  ZpcPApiTrace(s, kCaller, rc, ZPC_AP(0, ZPC_AP_TEXT | ZPC_AP_OUT), "name", rc == 0 ? buffer : nullptr, 0, nullptr,
               nullptr, 0, nullptr, nullptr, 0);
  return rc;
}

// Without GSS-API a fixed dummy text is returned. A null handle names the adapter in slot, and a
// slot out of range or empty gives ZPCERR_NOT_AVAIL. A session names its own adapter, except that
// an acceptor with no peer adapter name gets ZPCERR_TRY_LATER up to ACC_REFR and ZPCERR_NOT_AVAIL
// after that.
int ZpcGetAdapterName(ZPC_HDL handle, int slot, char *buffer, size_t capacity) {
  static const char kCaller[] = "ZpcGetAdapterName";
  Locked lock;
  int rc = need_init();
  ZPC_HDL s = nullptr;
  if (rc == 0 && handle != nullptr) rc = session_of(handle, false, &s);
  start_call(s);
  if (rc == 0 && (buffer == nullptr || capacity == 0)) rc = ZPCERR_FUNC_ARGS;
  if (rc == 0) {
    buffer[0] = '\0';
    const char *text = nullptr;
    if (!zpc_available) {
      text = "Internal Dummy ZPC-Adapter -- no GSS-API library installed.\n";
    } else if (s == nullptr) {
      ZPC_ADAPTER *ad = slot >= 0 && slot < ZPC_MAX_ADAPTERS ? ZpcPAdapter(static_cast<unsigned>(slot)) : nullptr;
      if (ad != nullptr) text = ad->ident;
    } else if (s->role == ZPC_ROLE_ACCEPT && s->peer_adapter[0] == '\0') {
      rc = s->state <= ZPC_ST_ACC_REFR ? ZPCERR_TRY_LATER : ZPCERR_NOT_AVAIL;
    } else {
      ZPC_ADAPTER *ad = ZpcPAdapter(s->idx);
      if (ad != nullptr) text = ad->ident;
    }
    if (rc == 0) rc = text != nullptr ? copy_text(text, buffer, capacity) : ZPCERR_NOT_AVAIL;
  }
  trace_result(s, kCaller, rc);
  return rc;
}

int ZpcGetPeerAdapterName(ZPC_HDL handle, char *buffer, size_t capacity) {
  static const char kCaller[] = "ZpcGetPeerAdapterName";
  Locked lock;
  int rc = need_avail();
  ZPC_HDL s = nullptr;
  if (rc == 0) rc = session_of(handle, false, &s);
  start_call(s);
  if (rc == 0 && (buffer == nullptr || capacity == 0)) rc = ZPCERR_FUNC_ARGS;
  if (rc == 0) {
    buffer[0] = '\0';
    // With no peer adapter name, the states from UNDECIDED to ACC_REFR give ZPCERR_TRY_LATER, an
    // established session gives ZPCERR_INTERNAL, and any other state ZPCERR_NOT_AVAIL.
    if (s->peer_adapter[0] == '\0')
      rc = s->state >= ZPC_ST_UNDECIDED && s->state <= ZPC_ST_ACC_REFR ? ZPCERR_TRY_LATER
           : s->state == ZPC_ST_ESTABLISHED                              ? ZPCERR_INTERNAL
                                                                         : ZPCERR_NOT_AVAIL;
    else
      rc = copy_text(s->peer_adapter, buffer, capacity);
  }
  trace_result(s, kCaller, rc);
  return rc;
}

// Takes no Locked guard: it reports the global mutex's state through ZpcPTryMutex, which holds the
// mutex only briefly when it is free. The handle is only validated.
int ZpcQueryMutex(ZPC_HDL handle) {
  int rc = need_avail();
  if (rc == 0 && handle != nullptr && ZpcPCheckHandle(handle) != 0) rc = ZPCERR_BAD_ZPC_HDL;
  if (rc == 0) rc = ZpcPTryMutex();
  return rc;
}

// ---- export and import -----------------------------------------------------------

namespace {

// The block of the last ZpcExportContext.
ZPC_BUFFER zpc_export_buffer;

// The minimum capacity of a caller's buffer for an exported session.
constexpr size_t kExportMin = 28000;

// A record image carries no address of the process that made it, and an
// image read from a block is used only after every address in it is gone.
void clear_addresses(ZPC_HDL_DESC *r) {
  // The target is cleared entirely; ZpcImportContext rebuilds it from the peer for an initiator.
  r->err = nullptr;
  r->frame = ZPC_BUFFER{};
  r->ctx = nullptr;
  r->gss_name = nullptr;
  r->cred = nullptr;
  r->unwrapped = gss_buffer_desc{0, nullptr};
  r->me.aclkey = nullptr;
  r->peer.aclkey = nullptr;
  r->target = ZPC_XPNAME{};
}

// A name without a key contributes 0 bytes, even when its length field is set.
uint16_t key_len(const ZPC_XPNAME &n) { return n.aclkey != nullptr ? n.aclkey_len : 0; }

void parts_text(char *text, size_t size, uint64_t total, uint64_t me, uint64_t peer, uint64_t gss) {
  // Trace text of a block: its total, the image size and the lengths of the two keys and the
  // context token.
  snprintf(text, size, "%lu bytes (zpc=%u/me=%lu/peer=%lu  gssapi=%lu)", static_cast<unsigned long>(total),
           static_cast<unsigned>(sizeof(ZPC_HDL_DESC)), static_cast<unsigned long>(me),
           static_cast<unsigned long>(peer), static_cast<unsigned long>(gss));
}

// The exported context goes back into the session that stays.
int reimport(ZPC_HDL s, ZPC_ADAPTER *ad, const char *caller, gss_buffer_desc *token) {
  // There is nothing to restore without a token or an adapter. Only the routine and calling-error
  // bits count (mask 0xFFFF0000), so supplementary bits alone mean success. On failure the context
  // is gone and the session moves to ZPC_ST_ERROR.
  if (token->length == 0 || ad == nullptr) return 0;
  OM_uint32 minor = 0;
  OM_uint32 major = ZPC_GSS(ad, ZPC_F_IMPORT_SEC_CONTEXT, gss_import_sec_context_f)(&minor, token, &s->ctx);
  if ((major & 0xFFFF0000u) == 0) return 0;
  ZpcPDevTrace(1, "%.32s(): Memory shortage, malloc(%u) failed\n\tSecurity context lost!\n", caller,
               static_cast<unsigned>(token->length));
  ZpcPErrFunc(s, ad, ZPCERR_GSSAPI, caller, "gss_import_sec_context", major, minor,
              "Emergency re-import of security context failed", "context", nullptr, token->length, kModule, __LINE__,
              ZPC_EF_TRACE | ZPC_EF_ERRINFO);
  s->ctx = nullptr;
  s->state = ZPC_ST_ERROR;
  return ZPCERR_GSSAPI;
}

// Shared body of both export calls. The block holds the record image with no addresses, then the
// exported context token, then the own and the peer ACL keys. On success the record is freed and
// *handle cleared. The pointer form hands out zpc_export_buffer itself, which the next export
// reuses. fixed is 0 only on success; on failure the session stays here, its context re-imported
// if it was already exported.
int export_context(const char *caller, bool buffer_form, ZPC_HDL *handle, void *buffer, size_t capacity,
                   const void **block, size_t *length, int *fixed) {
  Locked lock;
  int rc = need_avail();
  // The buffer form needs at least kExportMin bytes up front, even when the block turns out
  // smaller.
  if (rc == 0 && (fixed == nullptr || handle == nullptr || length == nullptr ||
                  (buffer_form ? buffer == nullptr || capacity < kExportMin : block == nullptr)))
    rc = ZPCERR_FUNC_ARGS;
  ZPC_HDL s = nullptr;
  if (rc == 0) rc = session_of(*handle, false, &s);
  if (fixed != nullptr) *fixed = 1;
  if (length != nullptr) *length = 0;
  if (block != nullptr) *block = nullptr;
  start_call(s);
  if (s != nullptr) ZpcPDevTrace(3, "     zpc_hdl=%p\n", static_cast<void *>(s));
  ZPC_ADAPTER *ad = s != nullptr ? ZpcPAdapter(s->idx) : nullptr;
  // A session that holds GSS objects but has no loaded adapter for its index cannot be exported.
  if (rc == 0 && ad == nullptr && (s->ctx != nullptr || s->cred != nullptr || s->gss_name != nullptr)) {
    ZpcPDevTrace(1, "%s(): p_zpc_hdl->idx(%d) invalid!\n", caller, static_cast<int>(s->idx));
    rc = ZPCERR_INTERNAL;
  }
  if (rc == 0 && s->transport != 1) rc = ZPCERR_WRONG_TRANSPORT;
  // Objects of this process that cannot travel keep the session here: the
  // export is refused and the session goes on (during a handshake, say).
  if (rc == 0) {
    bool dead = s->state == ZPC_ST_DEAD || s->state == ZPC_ST_ERROR;
    // Credentials or a name block the export in any state after NONE up to ACC_REFR. A live
    // context blocks it unless the session is transferable and its adapter can export contexts.
    // The context of a DEAD or ERROR session never blocks, since it is deleted below.
    bool creds_stay = (s->cred != nullptr || s->gss_name != nullptr) && s->state != ZPC_ST_NONE &&
                      s->state <= ZPC_ST_ACC_REFR;
    bool ctx_stays = s->ctx != nullptr && !dead && !(s->transferable && ad != nullptr && ad->desc.exportable);
    if (creds_stay || ctx_stays) {
      ZpcPDevTrace(1, "Huh? %.32s() fails -- persistent GSS-API object(s): %.32s %.32s\n", caller,
                   ctx_stays ? "context" : "", creds_stay ? "creds" : "");
      ZpcPErrFunc(s, ad, ZPCERR_TRY_LATER, caller, nullptr, 0, 0,
                  "The session holds GSS-API objects that cannot leave this process", "state", ZpcIStateName(s->state),
                  0, kModule, __LINE__, ZPC_EF_TRACE | ZPC_EF_TEXT | ZPC_EF_ERRINFO);
      rc = ZPCERR_TRY_LATER;
    }
  }
  gss_buffer_desc token = {0, nullptr};
  uint64_t total = 0;
  uint16_t me_len = 0, peer_len = 0;
  if (rc == 0) {
    // In NONE, or after ACC_REFR, the first cleanup runs with the same flags as in
    // ZpcPSessionStart; the second cleanup runs in every state.
    if (s->state == ZPC_ST_NONE || s->state > ZPC_ST_ACC_REFR) ZpcPSessionCleanup(s, 1, 0);
    ZpcPSessionCleanup(s, 0, 1);
    if (s->state == ZPC_ST_DEAD || s->state == ZPC_ST_ERROR) {
      ZpcPDeleteContext(s, ad, caller, __LINE__, 1, &s->ctx);
      s->transferable = 1;
    }
    if (s->ctx != nullptr) {
      OM_uint32 minor = 0;
      // gss_export_sec_context deactivates the context in this process, so ctx is cleared whatever
      // the outcome.
      OM_uint32 major = ZPC_GSS(ad, ZPC_F_EXPORT_SEC_CONTEXT, gss_export_sec_context_f)(&minor, &s->ctx, &token);
      if ((major & 0xFFFF0000u) != 0) {
        ZpcPErrFunc(s, ad, ZPCERR_GSSAPI, caller, "gss_export_sec_context", major, minor,
                    "Export of security context failed", nullptr, nullptr, 0, kModule, __LINE__,
                    ZPC_EF_TRACE | ZPC_EF_ERRINFO);
        rc = ZPCERR_GSSAPI;
      }
      s->ctx = nullptr;
    }
  }
  // The initiator takes the target the caller named, so that a restart in
  // the other process goes there too.
  const ZPC_XPNAME *peer = nullptr;
  if (rc == 0) {
    *fixed = 0;
    // An initiator's block carries target, the name the caller asked for, when it has a key;
    // otherwise it carries the peer.
    peer = s->role == ZPC_ROLE_INITIATE && s->target.aclkey != nullptr ? &s->target : &s->peer;
    me_len = key_len(s->me);
    peer_len = key_len(*peer);
    // A 1200-byte token, a 30-byte own key and no peer key give sizeof(ZPC_HDL_DESC) + 1230 bytes.
    total = sizeof(ZPC_HDL_DESC) + token.length + me_len + peer_len;
    if (ZpcPAllocBuffer(&zpc_export_buffer, total, 0) != 0) rc = ZPCERR_NO_RESOURCE;
  }
  if (rc == 0) {
    if (s->state >= ZPC_ST_INITIATING && s->state <= ZPC_ST_ESTABLISHED && token.length == 0)
      ZpcPDevTrace(1, "%.32s(): Huh? Exported gssapi sec_context has 0 bytes?\n", caller);
    // The image is a copy: the live record keeps its addresses until it is freed below.
    ZPC_HDL_DESC image = *s;
    image.peer = *peer;
    clear_addresses(&image);
    image.export_size = sizeof(ZPC_HDL_DESC);
    image.export_ctx_len = static_cast<uint32_t>(token.length);
    image.me.aclkey_len = me_len;
    image.peer.aclkey_len = peer_len;
    unsigned char *p = zpc_export_buffer.data;
    memcpy(p, &image, sizeof image);
    p += sizeof image;
    if (token.length != 0) memcpy(p, token.value, token.length);
    p += token.length;
    if (me_len != 0) memcpy(p, s->me.aclkey, me_len);
    p += me_len;
    if (peer_len != 0) memcpy(p, peer->aclkey, peer_len);
    zpc_export_buffer.length = total;
    // A buffer too small for the block fails after the context was already exported. The caller's
    // buffer is not written, and the re-import below puts the context back.
    if (buffer_form && capacity < total) {
      ZpcPDevTrace(1, "%.32s(): Buffer too small: need=%lu, supplied=%lu\n", caller,
                   static_cast<unsigned long>(total), static_cast<unsigned long>(capacity));
      rc = ZPCERR_BUFFER_TOO_SMALL;
    } else if (buffer_form) {
      memcpy(buffer, zpc_export_buffer.data, total);
      // The rest of the caller's buffer is zeroed, so it holds nothing beyond the block.
      memset(static_cast<unsigned char *>(buffer) + total, 0, capacity - total);
      // The caller has its copy: the keys in it are not kept here as well.
      memset(zpc_export_buffer.data, 0, total);
      zpc_export_buffer.length = 0;
      *length = total;
    } else {
      *block = zpc_export_buffer.data;
      *length = total;
    }
  }
  if (rc != 0 && s != nullptr && token.length != 0) {
    *fixed = 1;
    // A failed re-import turns BUFFER_TOO_SMALL into ZPCERR_GSSAPI, since the session has then
    // lost its context. Other failures keep their code.
    int again = reimport(s, ad, caller, &token);
    if (rc == ZPCERR_BUFFER_TOO_SMALL && again != 0) rc = again;
  } else if (rc != 0 && fixed != nullptr) {
    *fixed = 1;
  }
  char text[128];
  parts_text(text, sizeof text, total, me_len, peer_len, token.length);
  // On success the session is about to be freed, so the trace and any record go without it.
  ZpcPApiTrace(rc == 0 ? nullptr : s, caller, rc, ZPC_AP(0, ZPC_AP_TEXT | ZPC_AP_OUT), "result",
               rc == 0 ? text : "", 0, nullptr, nullptr, 0, nullptr, nullptr, 0);
  // The token holds the exported context, so it is wiped before it is released.
  if (token.value != nullptr) {
    memset(token.value, 0, token.length);
    ZpcPReleaseBuffer(nullptr, ad, caller, __LINE__, 1, &token);
  }
  if (rc == 0) {
    ZpcPFreeSessionRecord(s);
    *handle = nullptr;
  }
  return rc;
}

// Every refused image is traced with its reason and reported as ZPCERR_INTERNAL.
int bad_image(const char *why) {
  ZpcPDevTrace(1, "ZpcImportContext(): image refused: %.64s\n", why);
  return ZPCERR_INTERNAL;
}

// Every field of an image that steers the session is checked: the block
// came from outside the process.
int check_image(ZPC_HDL_DESC *r, size_t token_len) {
  // Enumerations must lie in their ranges, and the transport must be the one kind the frame calls
  // support.
  if (r->state > ZPC_ST_ERROR) return bad_image("state");
  if (r->role > ZPC_ROLE_HIDDEN_INITIATE) return bad_image("role");
  if (r->transport != 1) return bad_image("transport kind");
  const uint32_t levels[] = {r->qop_use,     r->qop_min,      r->qop_max,      r->qop_max_avail,
                             r->qop_last_recv, r->peer_qop_min, r->peer_qop_max, r->peer_qop_use};
  // Every level, including the peer's, must be at most ZPC_QOP_PRIVACY.
  for (uint32_t level : levels)
    if (level > ZPC_QOP_PRIVACY) return bad_image("protection level");
  // A context token needs a loaded adapter to import it; without a token the index may also be
  // undecided.
  if (token_len != 0 ? ZpcPAdapter(r->idx) == nullptr : ZpcPAdapter(r->idx) == nullptr && r->idx != ZPC_IDX_UNDECIDED)
    return bad_image("adapter index");
  // Only an established context travels, and a handshake never does.
  bool with_context =
      r->state == ZPC_ST_ESTABLISHED || r->state == ZPC_ST_DO_INI_REFR || r->state == ZPC_ST_DO_ACC_REFR;
  bool handshake = r->state == ZPC_ST_DO_INITIATE || (r->state >= ZPC_ST_INITIATING && r->state <= ZPC_ST_ACC_REFR);
  // ESTABLISHED without a token is refused, and so is NONE with one. Every handshake state is
  // refused, with or without a token.
  if (handshake || with_context != (token_len != 0)) return bad_image("state and context");
  ZPC_XPNAME *names[2] = {&r->me, &r->peer};
  for (ZPC_XPNAME *n : names) {
    // Each name needs a known print type, offsets inside its forms, and a loaded or undecided
    // adapter. print is terminated in place before strlen reads it, so the length stays inside the
    // field.
    if (n->print_type > 9 || n->text_offset >= ZPC_PRINTNAME_MAX || n->name_offset > n->aclkey_len ||
        (ZpcPAdapter(n->idx) == nullptr && n->idx != ZPC_IDX_UNDECIDED))
      return bad_image("name");
    n->print[ZPC_PRINTNAME_MAX - 1] = '\0';
    if (n->text_offset > strlen(n->print)) return bad_image("name");
  }
  // peer_adapter is also terminated in place, since copy_text later reads it with strlen.
  r->peer_adapter[sizeof r->peer_adapter - 1] = '\0';
  return 0;
}

// A byte form copied out of the block, terminated.
int take_key(ZPC_XPNAME *n, const unsigned char *bytes) {
  // Length 0 leaves the name without a key and resets its type and offset. Otherwise a terminated
  // private copy gets type 3, and name_offset stays as check_image accepted it.
  uint16_t len = n->aclkey_len;
  n->aclkey = nullptr;
  if (len == 0) {
    n->aclkey_type = 0;
    n->name_offset = 0;
    return 0;
  }
  n->aclkey = static_cast<unsigned char *>(malloc(len + 1u));
  if (n->aclkey == nullptr) return ZPCERR_NO_RESOURCE;
  memcpy(n->aclkey, bytes, len);
  n->aclkey[len] = 0;
  n->aclkey_type = 3;
  return 0;
}

} // namespace

// Wipes the whole capacity, not only the last block's length, before freeing.
void ZpcPFreeExportBuffer(void) {
  if (zpc_export_buffer.data != nullptr) memset(zpc_export_buffer.data, 0, zpc_export_buffer.capacity);
  ZpcPFreeBuffer(&zpc_export_buffer);
}

int ZpcExportContext(ZPC_HDL *handle, const void **block, size_t *length, int *fixed) {
  // Pointer form: the block stays in the library's export buffer.
  return export_context("ZpcExportContext", false, handle, nullptr, 0, block, length, fixed);
}

int ZpcExportContext_r(ZPC_HDL *handle, void *buffer, size_t capacity, size_t *length, int *fixed) {
  // Copy form: the block is copied into the caller's buffer and the library's copy is wiped.
  return export_context("ZpcExportContext_r", true, handle, buffer, capacity, nullptr, length, fixed);
}

// Rebuilds a session from an export block. The block must be exactly the image plus the token and
// key lengths the image states. The image is checked field by field, the keys are copied, an
// initiator's target is rebuilt from the peer, and the token is imported through the adapter. Any
// failure frees the partial record and leaves *handle null.
int ZpcImportContext(const void *block, size_t length, ZPC_HDL *handle) {
  static const char kCaller[] = "ZpcImportContext";
  Locked lock;
  ZpcPDevTrace(3, "->> %.32s(&ctx=%p, ctx_len=%u, &zpc_hdl=%p)\n", kCaller, block, static_cast<unsigned>(length),
               static_cast<void *>(handle));
  int rc = need_avail();
  if (handle != nullptr) *handle = nullptr;
  if (rc == 0 && (handle == nullptr || block == nullptr || length == 0)) rc = ZPCERR_FUNC_ARGS;
  if (rc == 0 && length < sizeof(ZPC_HDL_DESC)) {
    ZpcPDevTrace(1, "%.32s(): context_len=%u < sizeof(ZPC_HDL)=%u !\n", kCaller, static_cast<unsigned>(length),
                 static_cast<unsigned>(sizeof(ZPC_HDL_DESC)));
    rc = ZPCERR_FUNC_ARGS;
  }
  ZPC_HDL r = nullptr;
  if (rc == 0) {
    r = static_cast<ZPC_HDL>(calloc(1, sizeof(ZPC_HDL_DESC)));
    if (r == nullptr) rc = ZPCERR_NO_RESOURCE;
  }
  uint64_t token_len = 0, me_len = 0, peer_len = 0;
  const unsigned char *bytes = static_cast<const unsigned char *>(block);
  if (rc == 0) {
    memcpy(r, bytes, sizeof(ZPC_HDL_DESC));
    // The image's addresses belong to the exporting process, so they are cleared at once, before
    // anything reads them.
    clear_addresses(r);
    token_len = r->export_ctx_len;
    me_len = r->me.aclkey_len;
    peer_len = r->peer.aclkey_len;
    // Summed in 64 bits from 32- and 16-bit fields, so the total cannot wrap before it is compared
    // with length.
    uint64_t want = sizeof(ZPC_HDL_DESC) + token_len + me_len + peer_len;
    if (r->eyecatcher != ZPC_EYECATCHER) {
      ZpcPDevTrace(1, "%.32s(): invalid magic number? Is this really an\n    exported context? (context=%p,len=%u)\n",
                   kCaller, block, static_cast<unsigned>(length));
      rc = ZPCERR_INTERNAL;
    } else if (r->export_size != sizeof(ZPC_HDL_DESC)) {
      ZpcPDevTrace(1, "%.32s(): Cannot import context --\nsizeof(ZPC_HDL_DESC)=%u, but context says %u\n", kCaller,
                   static_cast<unsigned>(sizeof(ZPC_HDL_DESC)), r->export_size);
      rc = ZPCERR_INTERNAL;
    } else if (want != length) {
      ZpcPDevTrace(1,
                   "%.32s(): Bit rot?!  context should be %u bytes\n\t(zpc=%u, gss=%u + me=%u + peer=%u), but it is "
                   "%u\n",
                   kCaller, static_cast<unsigned>(want), static_cast<unsigned>(sizeof(ZPC_HDL_DESC)),
                   static_cast<unsigned>(token_len), static_cast<unsigned>(me_len), static_cast<unsigned>(peer_len),
                   static_cast<unsigned>(length));
      rc = ZPCERR_INTERNAL;
    } else {
      rc = check_image(r, token_len);
    }
  }
  const unsigned char *token = bytes + sizeof(ZPC_HDL_DESC);
  // The keys follow the token in the block: the own key first, then the peer key.
  if (rc == 0) rc = take_key(&r->me, token + token_len);
  if (rc == 0) rc = take_key(&r->peer, token + token_len + me_len);
  if (rc == 0 && r->role == ZPC_ROLE_INITIATE && r->peer.aclkey != nullptr) rc = ZpcPCopyID(&r->target, &r->peer);
  if (rc == 0 && token_len != 0) {
    ZPC_ADAPTER *ad = ZpcPAdapter(r->idx);
    gss_buffer_desc in = {token_len, const_cast<unsigned char *>(token)};
    OM_uint32 minor = 0;
    OM_uint32 major = ZPC_GSS(ad, ZPC_F_IMPORT_SEC_CONTEXT, gss_import_sec_context_f)(&minor, &in, &r->ctx);
    // Judged by the routine and calling-error bits, as in reimport.
    if ((major & 0xFFFF0000u) != 0) {
      r->ctx = nullptr;
      ZpcPErrFunc(nullptr, ad, ZPCERR_GSSAPI, kCaller, "gss_import_sec_context", major, minor,
                  "Import of security context failed", "context", nullptr, length, kModule, __LINE__,
                  ZPC_EF_TRACE | ZPC_EF_ERRINFO);
      rc = ZPCERR_GSSAPI;
    }
  }
  if (rc == 0) {
    // The export-only fields and the error state are reset, so the new session starts with no
    // error recorded.
    r->export_size = 0;
    r->export_ctx_len = 0;
    r->err_count = 0;
    r->major = r->minor = 0;
    *handle = r;
  } else if (r != nullptr) {
    ZpcPFreeSessionRecord(r);
  }
  char text[128];
  parts_text(text, sizeof text, length, me_len, peer_len, token_len);
  // Traced without a session, on success as well.
  ZpcPApiTrace(nullptr, kCaller, rc, ZPC_AP(0, ZPC_AP_TEXT | ZPC_AP_IN) | ZPC_AP(1, ZPC_AP_ADDR | ZPC_AP_OUT),
               "input context", text, 0, "zpc_hdl", rc == 0 ? static_cast<void *>(*handle) : nullptr, 0, nullptr,
               nullptr, 0);
  return rc;
}
