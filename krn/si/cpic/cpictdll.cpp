// CPI-C error information calls, partner error text, logon record, and the
// CPI-C trace with its rotation.
#include "krn/si/cpic/cpictdll.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "base/thr/thr.h"
#include "base/thr/thrheap.h"
#include "flat/strrfb.h"
#include "krn/kuv/err.h"
#include "krn/kuv/kuvstr.h"
#include "krn/rscp/rscpsce8.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicattach.h"
#include "krn/zpc/zpcxx.h"

// Current CPI-C trace level; the setters in this file keep it within 0 to 3, and CpicTrc drops
// lines whose level is above it.
int cpic_tl = 0;
// Current CPI-C stream; null while no trace is open, stderr when the level was 0 or opening a file
// failed.
FILE *cpic_tf = nullptr;
// Program arguments remembered by KUV_CMACCP and searched by StSearchPar.
char **st_arg_ptr = nullptr;
// Name, not full path, of the current trace file; empty until one is opened, and CpicFileSizeHook
// reopens under this name.
char cpic_trace_file[CPIC_TRACE_NAME_LEN] = "";
// 1 until setup is done by CpicTrcInit, an explicit trace call or CMDontInitTrace; while it is 1,
// KUV_CMGETTRACE reports no trace.
int init_trace = 1;
// Size limit in MB; -1 until KUV_CMSetTraceFileSize accepts a value.
int cpic_trace_file_size = -1;
// 1 once the size hook has been installed on an open stream.
int trace_file_size_initialized = 0;

namespace {

// Limit in MB used when CPIC_TRACE_LOGGING is absent or refused.
constexpr int kDefaultTraceMb = 100;
int cpic_trace_env = -2; // CPIC_TRACE: -2 not read, -1 absent
int size_setup = -1;     // -1 until CpicTrcInit first set the size up

// Thread key for each thread's logon record buffer; CpicTrcFree is its destructor.
THR_KEY loc_buffer_key = THR_KEY_INIT;
constexpr char kEyeCatcher[4] = {'\xC6', '\xD9', '\xC5', '\xC5'}; // "FREE" in EBCDIC
// Bytes in front of the message text of a partner error buffer; the first four of them are the eye
// catcher.
constexpr int kCerrHeader = 12;

// Level and stream of the CPI-C trace become the process trace's too.
void set_level(int level) {
  cpic_tl = level;
  ct_level = level;
}

// Every new stream is the Zpc adapter's too.
void set_stream(FILE *fp) {
  cpic_tf = fp;
  tf = fp;
  ZpcSetTraceFile(fp);
}

// Closes the CPI-C stream; tf is cleared with it when it names the same one,
// and the Zpc adapter, which shares it, writes to standard error again.
void close_stream() {
  if (ntf == cpic_tf && cpic_tf != nullptr)
    ZpcSetTraceFile(nullptr);
  // stderr is never closed, since CpicTrcOpen hands it out as a fallback stream.
  if (cpic_tf != nullptr && cpic_tf != stderr)
    CTrcFileClose(cpic_tf);
  cpic_tf = nullptr;
}

std::string trace_path(const char *name) {
  // With CPIC_TRACE_DIR=/tmp the name CPICTRC42 becomes /tmp/CPICTRC42; without it the bare name
  // is used; snprintf cuts longer paths to CPIC_TRACE_PATH_LEN-1 characters.
  const char *dir = STIGetenv("CPIC_TRACE_DIR");
  if (dir == nullptr)
    return name;
  char path[CPIC_TRACE_PATH_LEN];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  return path;
}

void open_default(const char *caller) {
  // The file name comes from the process id, e.g. pid 4711 gives CPICTRC4711, so processes that
  // share a directory get separate files.
  snprintf(cpic_trace_file, sizeof cpic_trace_file, "CPICTRC%d", (int)getpid());
  set_stream(CpicTrcOpen(cpic_trace_file, caller));
}

// Keeps the file at path as path".old"; failures go to standard error only.
void keep_old(const std::string &path) {
  std::string old = path + ".old";
  // An older copy is removed first; ENOENT, meaning nothing to remove or rename, is not reported.
  if (unlink(old.c_str()) != 0 && errno != ENOENT)
    fprintf(stderr, "unlink(%s) failed: errno = %d\n", old.c_str(), errno);
  if (rename(path.c_str(), old.c_str()) != 0 && errno != ENOENT)
    fprintf(stderr, "rename (%s -> %s) failed: errno = %d\n", path.c_str(), old.c_str(), errno);
}

// Stores code only when rc is given and hands rc back, so callers need not check it for null.
int *logon_rc(int *rc, int code) {
  if (rc != nullptr)
    *rc = code;
  return rc;
}

// Copies at most width characters of text, stopping at its NUL, and converts them into the record
// at offset; a shorter text leaves the rest of its field as memset filled it. field holds the
// widest field, 30.
void put_field(char *record, int offset, int width, const char *text, bool upper) {
  char field[32];
  int n = 0;
  for (; n < width && text[n] != '\0'; n++)
    field[n] = upper ? (char)toupper((unsigned char)text[n]) : text[n];
  UcnToE8nSubst(record + offset, field, n, '#');
}

char *logon(const char *caller, bool upper_all, char *buffer, int *length, const char *t1, const char *t2,
            char c1, const char *t3, const char *t4, const char *t5, char c2, const char *t6, const char *t7,
            int *rc) {
  // rc stays CM_OK unless a failure path below overwrites it.
  logon_rc(rc, CM_OK);
  const struct {
    const char *name;
    const char *text;
  } texts[] = {{"text1", t1}, {"text2", t2}, {"text3", t3}, {"text4", t4},
               {"text5", t5}, {"text6", t6}, {"text7", t7}};
  // A missing text or length is refused instead of being read.
  const char *missing = length == nullptr ? "length" : nullptr;
  // Only the first missing argument is named: length is checked first, then text1 to text7 in
  // order.
  for (const auto &t : texts)
    if (missing == nullptr && t.text == nullptr)
      missing = t.name;
  if (missing != nullptr) {
    CPIC_ERR_SET(C_ILLEGAL_PARAMETER2, "", caller, missing, "NULL");
    logon_rc(rc, CM_PARAMETER_ERROR);
    return nullptr;
  }
  // Return codes other than 0 and 3 count as failure.
  THR_RC krc = ThrKeyGet(&loc_buffer_key, CpicTrcFree);
  if (krc != 0 && krc != 3) {
    CPIC_ERR_SET(C_NO_MEM, "%s", CPIC_LOGON_LEN, caller);
    logon_rc(rc, CM_PRODUCT_SPECIFIC_ERROR);
    return nullptr;
  }
  char *record = buffer;
  if (record != nullptr) {
    // A caller's buffer must hold the whole record; it is never enlarged.
    if (*length < CPIC_LOGON_LEN) {
      CPIC_ERR_SET(C_NO_MEM, "%s", CPIC_LOGON_LEN, caller);
      logon_rc(rc, CM_PRODUCT_SPECIFIC_ERROR);
      return nullptr;
    }
  } else {
    // Without a caller buffer the thread's own one is used: allocated on its first call and kept
    // in the key slot, so the thread's next logon call overwrites the record returned now.
    record = static_cast<char *>(ThrKeyVarGet(&loc_buffer_key));
    if (record == nullptr) {
      record = static_cast<char *>(malloc(CPIC_LOGON_LEN));
      // If the slot can't be set the new block is freed at once, not left behind.
      if (record == nullptr || ThrKeyVarSet(&loc_buffer_key, record) != 0) {
        free(record);
        CPIC_ERR_SET(C_NO_MEM, "%s", CPIC_LOGON_LEN, caller);
        logon_rc(rc, CM_PRODUCT_SPECIFIC_ERROR);
        return nullptr;
      }
    }
  }
  // Layout of the 75 bytes: 0-3 text1, 4-7 text2, 8 char1, 12-14 text3, 15-26 text4, 27-34 text5,
  // 35 char2, 37-44 text6, 45-74 text7; bytes 9-11 and 36 keep the fill value 0x40.
  memset(record, 0x40, CPIC_LOGON_LEN);
  // text1 and text2 are uppercased for both entry points; the other texts only when upper_all is
  // set, as by KUV_CMLOGON and not KUV_CMLOGON2.
  put_field(record, 0, 4, t1, true);
  put_field(record, 4, 4, t2, true);
  UcnToE8nSubst(record + 8, &c1, 1, '#');
  put_field(record, 12, 3, t3, upper_all);
  put_field(record, 15, 12, t4, upper_all);
  put_field(record, 27, 8, t5, upper_all);
  UcnToE8nSubst(record + 35, &c2, 1, '#');
  put_field(record, 37, 8, t6, upper_all);
  put_field(record, 45, 30, t7, upper_all);
  *length = CPIC_LOGON_LEN;
  return record;
}

} // namespace

// ---- trace lines -------------------------------------------------------------------

void CpicTrc(int level, const char *fmt, ...) {
  // A level 2 line is dropped without taking the lock while cpic_tl is 0 or 1.
  if (cpic_tl < level)
    return;
  DpLock();
  // The stream is checked again under the lock, since another thread may close it between the
  // level check and the write.
  if (cpic_tf != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    DpTrcVar(cpic_tf, fmt, ap);
    va_end(ap);
  }
  DpUnlock();
}

void CpicTrcErrTo(FILE *stream, const char *file, int line, const char *fmt, va_list ap) {
  DpLock();
  if (stream != nullptr) {
    EntLev = 1;
    CTrcSaveLocation(file, line);
    DpTrcErrVar(stream, fmt, ap);
    EntLev = 2;
  }
  DpUnlock();
}

void CpicTrcErr(const char *file, int line, const char *fmt, ...) {
  // Error lines are written at every level from 1 up and never at 0.
  if (cpic_tl < 1)
    return;
  va_list ap;
  va_start(ap, fmt);
  DpLock();  // the stream is read under the trace lock
  CpicTrcErrTo(cpic_tf, file, line, fmt, ap);
  DpUnlock();
  va_end(ap);
}

// ---- error information -------------------------------------------------------------

const char *KUV_CMPERR(void) { return ErrIsAInfo() ? ErrPr() : "no KUV ErrInfo available"; }

const char *KUV_CMPERRL(char language) { return ErrIsAInfo() ? ErrPrL(language) : "no KUV ErrInfo available"; }

int KUV_CMGERRL(int level, const char **component, const char **version, const char **module, const char **line,
                const char **error, int *rc, const char **detail, const char **syscall, const char **err_no,
                const char **location, const char **time, const char **release, const char **errno_text,
                const char **counter) {
  const char *rc_text = nullptr;
  // Having no error information and a failing ErrGetL give the same result.
  if (!ErrIsAInfo() || ErrGetL((char)level, component, version, module, line, error, &rc_text, detail, syscall,
                               err_no, location, time, release, errno_text, counter) != 0) {
    if (rc != nullptr)
      *rc = 0;
    CpicTrc(2, "%s: no error information available\n", "KUV_CMGERR");
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (rc != nullptr)
    *rc = rc_text != nullptr ? (int)strtol(rc_text, nullptr, 10) : 0;
  return CM_OK;
}

int KUV_CMGERR(const char **component, const char **version, const char **module, const char **line,
               const char **error, int *rc, const char **detail, const char **syscall, const char **err_no,
               const char **location, const char **time, const char **release, const char **errno_text,
               const char **counter) {
  return KUV_CMGERRL(32, component, version, module, line, error, rc, detail, syscall, err_no, location, time,
                     release, errno_text, counter);
}

int KUV_CMERRNO(int *rc) {
  // Only the numeric return code is asked for; every text pointer is null.
  return KUV_CMGERR(nullptr, nullptr, nullptr, nullptr, nullptr, rc, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr);
}

// There is nothing to reset; the call always succeeds.
int KUV_CMRSTERRNO(void) { return CM_OK; }

const char *KUV_CMCERR(const char *data, int *length) {
  // One buffer per thread: receives on two connections never share it.
  struct Text {
    char text[CPIC_CERR_BUF_LEN];
  };
  // A buffer of 12 bytes or fewer holds no text and gives null.
  if (data == nullptr || length == nullptr || *length <= kCerrHeader)
    return nullptr;
  if (memcmp(data, kEyeCatcher, sizeof kEyeCatcher) != 0)
    return nullptr;
  // A longer message keeps what fits into the buffer.
  Text *buf = ThrHeapObject<Text>();
  if (buf == nullptr)
    return nullptr;
  char *text = buf->text;
  // Example: *length 40 gives n = 28 text bytes; 300 gives 288, cut to 256.
  int n = *length - kCerrHeader;
  if (n > CPIC_CERR_BUF_LEN)
    n = CPIC_CERR_BUF_LEN;
  E8nToUcn(text, data + kCerrHeader, n);
  const char *p = text;
  // Leading blanks of the converted text are skipped and taken off n: a text "  OK" of 4 bytes
  // returns "OK" with *length 2.
  while (n > 0 && *p == ' ') {
    p++;
    n--;
  }
  *length = n;
  return p;
}

char *KUV_CMLOGON(char *buffer, int *length, const char *text1, const char *text2, char char1, const char *text3,
                  const char *text4, const char *text5, char char2, const char *text6, const char *text7, int *rc) {
  return logon("KUV_CMLOGON", true, buffer, length, text1, text2, char1, text3, text4, text5, char2, text6, text7,
               rc);
}

char *KUV_CMLOGON2(char *buffer, int *length, const char *text1, const char *text2, char char1, const char *text3,
                   const char *text4, const char *text5, char char2, const char *text6, const char *text7,
                   int *rc) {
  return logon("KUV_CMLOGON2", false, buffer, length, text1, text2, char1, text3, text4, text5, char2, text6,
               text7, rc);
}

int KUV_CMINIT(void) {
  // A failure goes to standard error only, as no trace stream exists yet.
  if (CTrcInitLib() != 0) {
    fprintf(stderr, "%s: CTrcInitLib() failed\n", "KUV_CMINIT");
    return CM_UNSUCCESSFUL;
  }
  return CM_OK;
}

// Deletes the logon buffer key at process exit.
int CpicTrcProcExit(void) { return ThrKeyDel(&loc_buffer_key); }

void CpicTrcFree(void *buffer) {
  // With a buffer, as when called as the key's destructor at thread end, only that block is freed.
  if (buffer != nullptr) {
    free(buffer);
    return;
  }
  // With null the calling thread's own buffer is freed and its slot cleared, so its next logon
  // allocates anew; nothing is done when the key was never created.
  if (loc_buffer_key == THR_KEY_INIT)
    return;
  free(ThrKeyVarGet(&loc_buffer_key));
  ThrKeyVarSet(&loc_buffer_key, nullptr);
}

// ---- trace control -----------------------------------------------------------------

FILE *CpicTrcOpen(const char *name, const char *caller) {
  DpLock();
  // An open stream is kept and returned and the name is then ignored; KUV_CMTRACE and
  // KUV_CMCHANGETRACEFILE close it first.
  if (cpic_tf != nullptr && cpic_tl != 0) {
    FILE *fp = cpic_tf;
    DpUnlock();
    CpicTrc(2, "%s: trace already initialized\n", "CpicTrcOpen");
    return fp;
  }
  // At level 0 no file is opened and stderr is the stream.
  if (cpic_tl == 0) {
    DpUnlock();
    return stderr;
  }
  std::string path = trace_path(name);
  FILE *fp = CTrcInit(path.c_str(), 1, cpic_tl);
  // A failed open falls back to stderr after a message there, so none of the paths returns null.
  if (fp == nullptr || fp == stderr) {
    fprintf(stderr, "*** ERROR => %s: fopen %s\n", "CpicTrcOpen", path.c_str());
    fp = stderr;
  }
  DpTrc(fp, "opened by %s (version=%s.%s)\n", caller != nullptr ? caller : "unknown", CPIC_RELEASE,
        CPIC_BUILD_DATE);
  DpUnlock();
  return fp;
}

void CpicTrcClose(const char *new_name, const char *caller) {
  DpLock();
  if (cpic_tf == nullptr) {
    DpUnlock();
    return;
  }
  if (cpic_tl > 0) {
    // The switch message goes into the old file before it is closed.
    DpTrc(cpic_tf, "%s: switch trace file %s ", caller != nullptr ? caller : "unknown", cpic_trace_file);
    if (new_name != nullptr)
      DpTrcNoThr(cpic_tf, " to %s", new_name);
    DpTrcNoThr(cpic_tf, "\n");
  }
  close_stream();
  DpUnlock();
}

void CpicTrcInit(int from_env, int use_level, int level, int stop, const char *caller) {
  CpicAttachNow();
  DpLock();
  // Setup happens once: each branch that picks a level sets init_trace to 0, and later calls only
  // raise the level and set up the size.
  if (init_trace) {
    // A level that was set before the first setup wins over environment and argument; only the
    // default file is opened.
    if (cpic_tl != 0) {
      open_default(caller);
      init_trace = 0;
    } else {
      if (from_env) {
        // Example: CPIC_TRACE=5 is cut to 3 and opens the default file; CPIC_TRACE=0 sets level 0,
        // opens nothing and still ends setup; unset gives -1 and leaves the choice to use_level.
        // The value is read once and cached.
        if (cpic_trace_env == -2) {
          const char *v = STIGetenv("CPIC_TRACE");
          cpic_trace_env = v != nullptr ? (int)strtol(v, nullptr, 10) : -1;
          if (cpic_trace_env > 3)
            cpic_trace_env = 3;
        }
        if (cpic_trace_env >= 0) {
          set_level(cpic_trace_env);
          if (cpic_trace_env != 0)
            open_default(caller);
          init_trace = 0;
        }
      }
      // The caller's level counts only when the environment decided nothing, and only if positive,
      // again capped at 3.
      if (use_level && init_trace && level > 0) {
        set_level(level > 3 ? 3 : level);
        open_default(caller);
        init_trace = 0;
      }
    }
    // stop ends setup even when nothing was opened, so later calls skip this block.
    if (stop)
      init_trace = 0;
  }
  // Here the level is only ever raised, also after setup; without an open stream this changes the
  // level alone.
  if (cpic_tl < level)
    set_level(level > 3 ? 3 : level);
  // Size setup runs once until CpicTrcReset, and is skipped when a limit was already set. Example:
  // CPIC_TRACE_LOGGING=500 gives 500 MB; 0, 3000 or non-numeric text are refused and 100 MB is
  // used.
  if (size_setup == -1 && !trace_file_size_initialized) {
    size_setup = 0;
    if (cpic_trace_file_size == -1) {
      const char *v = STIGetenv("CPIC_TRACE_LOGGING");
      int mb = v != nullptr ? (int)strtol(v, nullptr, 10) : kDefaultTraceMb;
      if (KUV_CMSetTraceFileSize(mb) != CM_OK)
        KUV_CMSetTraceFileSize(kDefaultTraceMb);
    }
  }
  DpUnlock();
}

int STIChangeTraceAll(void) {
  DpLock();
  // Copies the global level and stream into each of the cpic_max_conv conversation slots; nothing
  // happens while conv_proto is null.
  for (int i = 0; conv_proto != nullptr && i < cpic_max_conv; i++) {
    conv_proto[i].trace_level = cpic_tl;
    conv_proto[i].trace_file = cpic_tf;
  }
  DpUnlock();
  return 0;
}

int STIChangeTraceLevelAll(void) {
  DpLock();
  for (int i = 0; conv_proto != nullptr && i < cpic_max_conv; i++)
    conv_proto[i].trace_level = cpic_tl;
  DpUnlock();
  return 0;
}

int STIChangeTraceFileAll(void) {
  DpLock();
  for (int i = 0; conv_proto != nullptr && i < cpic_max_conv; i++)
    conv_proto[i].trace_file = cpic_tf;
  DpUnlock();
  return 0;
}

int KUV_CMTRACE(int level, const char *file) {
  CpicAttachNow();
  // Levels outside 0 to 3 are refused; 0 closes the trace, and without a file name only the level
  // changes.
  if (level > 3 || level < 0)
    return CM_PRODUCT_SPECIFIC_ERROR;
  if (level == 0)
    return KUV_CMCLOSETRACEFILE("KUV_CMTRACE_LEVEL0");
  if (file == nullptr)
    return KUV_CMCHANGETRACELEVEL(level);
  // The copy keeps the name valid even when file points into cpic_trace_file, which is overwritten
  // below.
  std::string name = file;
  // The lock is held from closing the old stream to publishing the new one.
  DpLock();
  CpicTrcClose(name.c_str(), "KUV_CMTRACE");
  // The level is set before opening, since CpicTrcOpen returns stderr at level 0 and passes the
  // level to CTrcInit.
  set_level(level);
  FILE *fp = CpicTrcOpen(name.c_str(), "KUV_CMTRACE");
  if (fp == nullptr) {
    DpUnlock();
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  set_stream(fp);
  init_trace = 0;
  // At most CPIC_TRACE_NAME_LEN-1 characters of the name are kept.
  strncpy_sRFB(cpic_trace_file, sizeof cpic_trace_file, name.c_str(), sizeof cpic_trace_file - 1);
  STIChangeTraceAll();
  DpUnlock();
  CpicTrc(2, "%s: set global filename to %s\n", "KUV_CMTRACE", name.c_str());
  return CM_OK;
}

int KUV_CMCHANGETRACELEVEL(int level) {
  const char *me = "KUV_CMCHANGETRACELEVEL";
  DpLock();
  // Without an open stream the level can't be changed; KUV_CMTRACE with a file name opens one.
  if (cpic_tf == nullptr) {
    DpUnlock();
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (level > 3 || level < 0) {
    DpUnlock();
    return CM_PARAMETER_ERROR;
  }
  // Logged before the change, so the message for level 0 still reaches the file about to be
  // closed.
  if (level == 0)
    CpicTrc(1, "%s: change trace level from %d to 0 and close file\n", me, cpic_tl);
  else
    CpicTrc(1, "%s: change trace level from %d to %d \n", me, cpic_tl, level);
  // The same level again changes nothing; level 0 also closes the stream and clears it from every
  // conversation slot.
  if (level != cpic_tl) {
    set_level(level);
    STIChangeTraceLevelAll();
    if (level == 0) {
      close_stream();
      STIChangeTraceFileAll();
    }
  }
  DpUnlock();
  return CM_OK;
}

int KUV_CMCHANGETRACEFILE(const char *name) {
  const char *me = "KUV_CMCHANGETRACEFILE";
  DpLock();
  if (cpic_tf == nullptr) {
    DpUnlock();
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (name == nullptr) {
    DpUnlock();
    return CM_PARAMETER_ERROR;
  }
  std::string wanted = name; // may be cpic_trace_file itself
  CpicTrc(1, "%s: Close current trace file.\n", me);
  CpicTrc(1, "%s: New trace file name  %.80s\n", me, wanted.c_str());
  // After this close cpic_tf is null, so CpicTrc writes nothing until set_stream below.
  CpicTrcClose(wanted.c_str(), me);
  // Reopening under the current name rotates: the full file becomes name.old first, so the open
  // starts an empty file; a different name leaves the old file as it is.
  if (wanted == cpic_trace_file)
    keep_old(trace_path(wanted.c_str()));
  FILE *fp = CpicTrcOpen(wanted.c_str(), me);
  if (fp == nullptr) {
    DpUnlock();
    return CM_UNSUCCESSFUL;
  }
  set_stream(fp);
  init_trace = 0;
  strncpy_sRFB(cpic_trace_file, sizeof cpic_trace_file, wanted.c_str(), sizeof cpic_trace_file - 1);
  STIChangeTraceFileAll();
  CpicTrc(2, "%s: set global filename to  %.80s\n", me, wanted.c_str());
  DpUnlock();
  return CM_OK;
}

int KUV_CMCLOSETRACEFILE(const char *caller) {
  const char *me = "KUV_CMCLOSETRACEFILE";
  // A null caller is refused before anything is touched.
  if (caller == nullptr)
    return CM_PARAMETER_ERROR;
  DpLock();
  // Written before the level drops to 0, when CpicTrc would drop them.
  CpicTrc(1, "%s: Trace Level set to 0 \n", me);
  CpicTrc(1, "%s: Trace File closed by %.80s \n", me, caller);
  set_level(0);
  STIChangeTraceLevelAll();
  close_stream();
  STIChangeTraceFileAll();
  DpUnlock();
  return CM_OK;
}

int KUV_CMGETTRACE(int *level) {
  CpicAttachNow();
  DpLock();
  // Until setup has run the level is reported as 0 with an error, even when a level is already
  // stored.
  if (init_trace) {
    DpUnlock();
    if (level != nullptr)
      *level = 0;
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  if (level == nullptr) {
    DpUnlock();
    return CM_PARAMETER_ERROR;
  }
  *level = cpic_tl;
  DpUnlock();
  return CM_OK;
}

int KUV_CMGETTRACEPTR(FILE **stream) {
  if (stream == nullptr)
    return CM_PARAMETER_ERROR;
  DpLock();
  *stream = cpic_tf;
  DpUnlock();
  return CM_OK;
}

int KUV_CMSETTRACEPTR(FILE *stream, const char *caller, int level) {
  const char *me = "KUV_CMSETTRACEPTR";
  if (stream == nullptr) {
    CpicTrc(2, "%s: trace file pointer = <NULL>\n", me);
    return CM_PARAMETER_ERROR;
  }
  DpLock();
  // The caller's own stream is kept when it is the current one.
  if (!init_trace && cpic_tf != nullptr && cpic_tf != stream)
    CpicTrcClose(caller, me);
  cpic_tf = stream;
  ZpcSetTraceFile(stream);
  // Level clamped: 7 gives 3, -1 gives 0.
  cpic_tl = level < 0 ? 0 : level > 3 ? 3 : level;
  if (caller != nullptr)
    CpicTrc(2, "%s: write trace to %s\n", me, caller);
  CpicTrc(2, "%s: set trace level to %d\n", me, cpic_tl);
  // This ends setup too, so a later CpicTrcInit only raises the level.
  init_trace = 0;
  DpUnlock();
  return CM_OK;
}

int KUV_CMSetTraceFileSize(int megabytes) {
  const char *me = "KUV_CMSetTraceFileSize";
  DpLock();
  // Allowed are 1 to 2047 MB; 2047 << 20 is 2146435072 bytes, below 2^31. The error line needs
  // level 2 and an open stream.
  if (megabytes < 1 || megabytes > 2047) {
    if (cpic_tl >= 2 && cpic_tf != nullptr)
      CpicTrcErr(__FILE__, __LINE__, "%s: invalid value: %d , allowed 1 - 2047 only\n", me, megabytes);
    DpUnlock();
    return CM_PARAMETER_ERROR;
  }
  // Without an open stream the value is only stored and trace_file_size_initialized stays 0.
  int old = cpic_trace_file_size;
  cpic_trace_file_size = megabytes;
  if (cpic_tf == nullptr) {
    DpUnlock();
    return CM_OK;
  }
  // Example: 100 MB gives a limit of 104857600 bytes; past it the trace writer calls
  // CpicFileSizeHook.
  DpTrcSetFileSizeHook((int64_t)megabytes << 20, CpicFileSizeHook);
  trace_file_size_initialized = 1;
  if (old == -1)
    CpicTrc(2, "%s: trace file size limited to %d MB\n", me, megabytes);
  else
    CpicTrc(2, "%s: change trace file size limit from %d to %d MB\n", me, old, megabytes);
  DpUnlock();
  return CM_OK;
}

int CpicFileSizeHook(CTRC_HDL handle, int64_t size) {
  DpLock();
  // Only the CPI-C file rotates; another trace file past the limit is left as it is.
  if (cpic_tf == nullptr || CTrcFp(handle) != cpic_tf || cpic_trace_file[0] == '\0') {
    DpUnlock();
    return 0;
  }
  // Rotation reopens under the current name, which KUV_CMCHANGETRACEFILE turns into keeping the
  // full file as ".old"; the copy keeps the name while that call overwrites cpic_trace_file. The
  // hook returns 0 in every case.
  std::string name = cpic_trace_file;
  KUV_CMCHANGETRACEFILE(name.c_str());
  CpicTrc(1, "CpicFileSizeHook: name of trace file %.80s \n", name.c_str());
  DpUnlock();
  return 0;
}

int CMDontInitTrace(void) {
  DpLock();
  // Ends setup without opening anything: CpicTrcInit then opens no default file, though it can
  // still raise the level.
  init_trace = 0;
  DpUnlock();
  return CM_OK;
}

int CMSetTimeout(const int *timeout) {
  if (timeout == nullptr)
    return CM_PRODUCT_SPECIFIC_ERROR;
  // The value is only checked; nothing is stored.
  return *timeout < 0 ? CM_PARAMETER_ERROR : CM_OK;
}

int KUV_CMACCP(char **argv) {
  // The array must stay valid as long as StSearchPar may read it.
  st_arg_ptr = argv;
  if (CTrcInitLib() != 0) {
    fprintf(stderr, "%s: CTrcInitLib() failed\n", "KUV_CMACCP");
    return CM_UNSUCCESSFUL;
  }
  CpicGetTraceLevel();
  // Setup only runs when cpic_tl is already nonzero; stop then ends setup even if no file was
  // opened.
  if (cpic_tl != 0) {
    CpicTrcInit(1, 0, 0, 1, "KUV_CMACCP");
    CpicTrc(2, "%s(..)\n", "KUV_CMACCP");
  }
  return CM_OK;
}

char *StSearchPar(const char *prefix, int index) {
  if (st_arg_ptr == nullptr || prefix == nullptr || index < 0)
    return nullptr;
  // Example: argv {"prog", "CPIC_TRACE=2"} with prefix "CPIC_TRACE=" gives "2"; argv[0] is never
  // searched. With no match, index 0 gives null and another index gives argv[index] whole, if that
  // many arguments exist.
  int count = 0;
  while (st_arg_ptr[count] != nullptr)
    count++;
  if (count < index + 1)
    return nullptr;
  size_t n = strlen(prefix);
  for (int i = 1; i < count; i++)
    if (strncmp(st_arg_ptr[i], prefix, n) == 0)
      return st_arg_ptr[i] + n;
  return index != 0 ? st_arg_ptr[index] : nullptr;
}

int CpicGetTraceLevel(void) {
  // CPIC_TRACE= is looked for before TRACE=; the number is not clamped here, and no argument gives
  // 0.
  const char *v = StSearchPar("CPIC_TRACE=", 0);
  if (v == nullptr)
    v = StSearchPar("TRACE=", 0);
  return v != nullptr ? (int)strtol(v, nullptr, 10) : 0;
}

char *CMGetDest(char **argv) {
  if (argv == nullptr || argv[0] == nullptr)
    return nullptr;
  // Walks back from the end of argv[0] to the last '/', ':', '>', '\\' or ']', cutting the string
  // at every '.' or ';' passed except a first character; "/opt/x.y.z" gives "x", and argv[0] is
  // changed in place.
  char *s = argv[0];
  char *p = s + strlen(s);
  while (p > s) {
    char c = p[-1];
    if (c == '/' || c == ':' || c == '>' || c == '\\' || c == ']')
      break;
    if ((c == '.' || c == ';') && p - 1 != s)
      p[-1] = '\0';
    p--;
  }
  return p;
}

int StrCopy(char *dst, const char *src, int n) { return strz2cpy(dst, src, n); }

void CpicTrcReset(void) {
  // Every trace variable gets its start value back, so the next CpicTrcInit reads the environment
  // again.
  DpLock();
  close_stream();
  cpic_tl = 0;
  cpic_trace_file[0] = '\0';
  init_trace = 1;
  cpic_trace_file_size = -1;
  trace_file_size_initialized = 0;
  cpic_trace_env = -2;
  size_setup = -1;
  DpUnlock();
}
