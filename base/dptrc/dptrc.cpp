// Process trace: shared state, the trace lock, files, handles and components.

#include "base/dptrc/dptrc.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/thr/thr.h"
#include "flat/strrfb.h"
#include "krn/uxport/uxfile.h"

KUV_BEGIN_C

int ct_level = 0;
// Level of the line being written. CTrcINotice and the level banner of CTrcSetParam set it to 1
// for their lines and restore the saved value. CTrcPrintPgmHeaderExt2 refuses a component whose
// own level is below it.
int EntLev = 2;
FILE *tf = nullptr;
// Filled by CTrcSaveLocation with the file's base name, padded or cut to 12 characters, then the
// line number. For example, "dptrc.cpp" and 135 give "dptrc.cpp   135".
char savloc[CTRC_SAVLOC_LEN];
int ct_time_res = 1;
int ct_log_level = 3;
int ct_backup_files_max = 1;
FILE *umq_tf = nullptr;
FILE *ctrc_ext_tf1, *ctrc_ext_tf2, *ctrc_ext_tf3, *ctrc_ext_tf4, *ctrc_ext_tf5;
FILE *ctrc_ext_tf6, *ctrc_ext_tf7, *ctrc_ext_tf8, *ctrc_ext_tf9, *ctrc_ext_tf10;
FILE *ctrc_ext_tf11, *ctrc_ext_tf12, *ctrc_ext_tf13, *ctrc_ext_tf14, *ctrc_ext_tf15;

// Entry 0 is never handed out. Components occupy indexes 1 to next_free_comp - 1, and only that
// range resolves as a component handle.
CTRC_COMP ctrcadm[CTRC_MAX_COMPS];
// CTrcFileClose of the global stream resets this to 1. After that, every earlier component handle
// falls in the unused part of the table and resolves as an error.
int next_free_comp = 1;
// The global trace stream. Null means the trace is not initialised, and register_comp, CTrcSwitch,
// CTrcPrintAct and CTrcGetParam refuse to work in that case.
FILE *ctrc_fp = nullptr;
// While this is set, every write goes to it, flushes and closes do nothing, and CTrcOpen returns
// output_stream instead of opening a file.
CTRC_OUTPUT_FUNC output_func = nullptr;
void *output_info = nullptr;
FILE *output_stream = nullptr;
int thr_spec_trace = 0;

KUV_END_C

namespace {

THR_REC_MTX ctrcadm_mtx;
std::once_flag ctrcadm_once;
// The release store after the mutex is initialised pairs with the acquire load in lock_ready. A
// thread that reads true therefore also sees an initialised mutex, without going through
// call_once.
std::atomic<bool> ctrcadm_ready{false};
// Set by CTrcLastComp. From then on register_comp refuses new components until CTrcFileClose of
// the global stream clears it.
int ct_no_new_comps = 0;

// Depth of the calling thread's hold on the trace lock.
thread_local int lock_depth = 0;

THR_KEY ctrc_key = THR_KEY_INIT;
std::once_flag ctrc_key_once;
// Cached by the single call_once run, so a failed key creation stays failed for the life of the
// process.
bool ctrc_key_ok = false;

const char kDashes[] = "---------------------------------------------------\n";

void create_lock() {
  std::call_once(ctrcadm_once, [] {
    // No tag: the lock lives as long as the library, also one that dlclose
    // unloads, and a copied tag would be left behind there.
    ThrRecMtxInit(&ctrcadm_mtx, nullptr);
    ctrcadm_ready.store(true, std::memory_order_release);
  });
}

bool lock_ready() { return ctrcadm_ready.load(std::memory_order_acquire); }

// Public functions take the lock and then call others that take it again, such as CTrcSetParam
// calling CTrcINotice. The same thread therefore re-enters it, and lock_depth counts the nesting.
struct Lock {
  Lock() { DpLock(); }
  ~Lock() { DpUnlock(); }
};

// Entries naming a freed record as owner would point at freed memory.
void drop_owner(CTRC_THR_ADM *rec) {
  // Starts at 1 because entry 0 is never used. It scans the whole table, not only up to
  // next_free_comp, so entries left behind by a reset are cleared as well.
  for (int i = 1; i < CTRC_MAX_COMPS; i++)
    if (ctrcadm[i].owner == rec)
      ctrcadm[i].owner = nullptr;
}

// Run through the thread key when a thread that has a record exits. If the lock was never created,
// the owner sweep and the close are skipped and only the memory is freed.
void thr_adm_destructor(void *value) {
  auto *rec = static_cast<CTRC_THR_ADM *>(value);
  if (rec == nullptr)
    return;
  if (lock_ready()) {
    Lock l;
    drop_owner(rec);
    // Nobody can close the thread's own file once its record is gone.
    CTrcICloseStream(rec->fp);
  }
  free(rec);
}

bool create_key() {
  std::call_once(ctrc_key_once, [] {
    THR_RC rc = ThrKeyGet(&ctrc_key, thr_adm_destructor);
    // THR_RC_EXISTS counts as success as well as THR_RC_OK.
    ctrc_key_ok = rc == THR_RC_OK || rc == THR_RC_EXISTS;
  });
  return ctrc_key_ok;
}

FILE *global_or_stderr() { return ctrc_fp != nullptr ? ctrc_fp : stderr; }

// A range check on the pointer only. With next_free_comp 4, the entries at 1, 2 and 3 resolve,
// while &ctrcadm[0] and &ctrcadm[4] return null.
CTRC_COMP *comp_of(CTRC_HDL handle) {
  auto *e = static_cast<CTRC_COMP *>(handle);
  if (e >= &ctrcadm[1] && e < &ctrcadm[next_free_comp])
    return e;
  return nullptr;
}

// Covers the whole table, including entry 0 and the unused tail. CTrcIResolve uses it to tell a
// stale component handle from a stream pointer.
bool inside_table(CTRC_HDL handle) {
  auto p = reinterpret_cast<uintptr_t>(handle);
  return p >= reinterpret_cast<uintptr_t>(&ctrcadm[0]) &&
         p < reinterpret_cast<uintptr_t>(&ctrcadm[CTRC_MAX_COMPS]);
}

// Returns a pointer into path just past the last separator, without copying. With backslash set,
// "a/b\c.trc" gives "c.trc"; without it, the result is "b\c.trc".
const char *base_name(const char *path, bool backslash) {
  const char *b = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || (backslash && *p == '\\'))
      b = p + 1;
  return b;
}

// The last-component check runs only once the lock exists. An uninitialised trace hands out stderr
// as a stream handle, so later writes through that handle still reach standard error. The flag set
// by a last call stays set even when the registration then fails.
int register_comp(char letter, CTRC_HDL *handle, CTRC_HOOK hook, bool last) {
  if (lock_ready()) {
    Lock l;
    if (ct_no_new_comps) {
      if (ct_level >= 1) {
        CTrcSaveLocation(__FILE__, __LINE__);
        DpTrcErr(ctrc_fp, "CTrcNewComp called after CTrcLastComp");
      }
      if (handle)
        *handle = nullptr;
      return -1;
    }
    if (last)
      ct_no_new_comps = 1;
  }
  // The lock is released between the two blocks and taken again below. ctrc_fp is read here
  // outside the lock.
  if (ctrc_fp == nullptr || !lock_ready()) {
    fprintf(stderr, "*** ERROR => CTrcNewComp: not initialized\n");
    if (handle)
      *handle = stderr;
    return -1;
  }
  Lock l;
  if (next_free_comp >= CTRC_MAX_COMPS) {
    fprintf(stderr, "*** ERROR => CTrcNewComp: too many comps\n");
    if (handle)
      *handle = stderr;
    return -1;
  }
  CTRC_COMP *e = &ctrcadm[next_free_comp];
  e->letter = (char)toupper((unsigned char)letter);
  // A component with letter 'M' starts at level 3; every other component starts at 1.
  e->level = e->letter == 'M' ? 3 : 1;
  e->indent = 0;
  e->hook = hook;
  // Records the registering thread so that its record's destruction can clear this pointer through
  // drop_owner.
  e->owner = CTrcIGetThrAdm();
  if (handle)
    *handle = e;
  // The hook runs before next_free_comp is raised. While it runs, comp_of does not yet accept the
  // new handle.
  CTrcCallHook(e);
  next_free_comp++;
  return 0;
}

void call_all_hooks() {
  for (int i = 1; i < next_free_comp; i++)
    CTrcCallHook(&ctrcadm[i]);
}

// Renames one backup: 1 skipped, 2 rename failed, 0 done.
int CTrcRenameFile(const char *from, const char *to) {
  // A source that does not exist or is not writable is skipped. The target is unlinked first so
  // that the rename replaces it.
  if (access(from, W_OK) != 0)
    return 1;
  unlink(to);
  return rename(from, to) != 0 ? 2 : 0;
}

int print_header_line(FILE *fp, const char *prefix, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int print_header_line(FILE *fp, const char *prefix, const char *fmt, ...) {
  char text[DPTRC_LINE_SIZE];
  // n is the length of the prefix (at most two characters here), so the formatted text is appended
  // right after the letter and blank.
  int n = snprintf(text, sizeof text, "%s", prefix);
  va_list ap;
  va_start(ap, fmt);
  DpTrcIFormat(text + n, int(sizeof text) - n, fmt, ap);
  va_end(ap);
  return CTrcIWrite(fp, text, strlen(text));
}

} // namespace

KUV_BEGIN_C

void DpLock(void) {
  // The lock is created on first use, so DpLock works even without CTrcInitLib.
  if (!lock_ready())
    create_lock();
  ThrRecMtxLock(&ctrcadm_mtx);
  lock_depth++;
}

void DpUnlock(void) {
  // The depth never goes below zero, even for an unlock without a matching lock.
  if (lock_depth > 0)
    lock_depth--;
  ThrRecMtxUnlock(&ctrcadm_mtx);
}

// Reports only whether the lock is held, not how deeply.
int DpTrcGetRecursionCount(void) { return lock_depth > 0 ? 1 : 0; }

int CTrcSignal(void) { return 0; }

void CTrcProcExit(void) {}

// The line is written at EntLev 1 and EntLev is restored before the unlock, so other threads that
// take the lock always see the saved value.
void CTrcINotice(const char *text) {
  if (ct_level < 1)
    return;
  DpLock();
  int saved = EntLev;
  EntLev = 1;
  DpTrc(ctrc_fp, "%s", text);
  EntLev = saved;
  DpUnlock();
}

int CTrcSaveLocation(const char *file, int line) {
  const char *name = file != nullptr ? base_name(file, false) : "";
  int n = snprintf(savloc, sizeof savloc, "%-12.12s%d", name, line);
  // snprintf returns the length it would have written. The result is clipped to the characters
  // actually stored, at most 31.
  return n < (int)sizeof savloc ? n : (int)sizeof savloc - 1;
}

void CTrcSetTraceLevelFct(int level) { ct_level = level; }

int CTrcGetTraceLevelFct(void) { return ct_level; }

// Creates the lock ahead of time so that the lock_ready checks in register_comp and CTrcSwitch
// pass.
int CTrcInitLib(void) {
  create_lock();
  return 0;
}

// ---- handles and output -----------------------------------------------------

bool CTrcIIsComp(CTRC_HDL handle) { return comp_of(handle) != nullptr; }

bool CTrcICompBelow(const CTRC_COMP *comp, int level) {
  return comp != nullptr && comp->letter != 0 && comp->level < level;
}

// The checks run in a fixed order: null, then a live component, then a stale table entry, then a
// plain stream. The table check must come before the cast at the end, or a stale component pointer
// would be used as a FILE. A component writes to its thread's own file, falling back to the global
// stream and then to stderr.
int CTrcIResolve(CTRC_HDL handle, CTRC_TARGET *target) {
  target->fp = nullptr;
  target->comp = nullptr;
  target->thr = nullptr;
  if (handle == nullptr) {
    target->fp = stderr;
    return 0;
  }
  if (CTRC_COMP *e = comp_of(handle)) {
    target->comp = e;
    target->thr = CTrcIGetThrAdm();
    target->fp = target->thr && target->thr->fp ? target->thr->fp : global_or_stderr();
    return 0;
  }
  if (inside_table(handle)) {
    // Not a stream: a handle of a component that no longer exists.
    fprintf(global_or_stderr(),
            "ERROR => CTRC_IS_HANDLE2 != CTRC_IS_HANDLE\n"
            "         hdl                      =%p\n"
            "         ctrcadm                  =%p\n"
            "         next_free_comp           =%d\n"
            "         ctrcadm + next_free_comp =%p\n",
            handle, (void *)ctrcadm, next_free_comp, (void *)(ctrcadm + next_free_comp));
    return -1;
  }
  target->fp = static_cast<FILE *>(handle);
  return 0;
}

int CTrcIWrite(FILE *fp, const char *text, size_t length) {
  if (length == 0)
    return 0;
  if (output_func != nullptr)
    return output_func(text, (int)length, output_info) < 0 ? -1 : 0;
  return fwrite(text, 1, length, fp) == length ? 0 : -1;
}

int CTrcIWriteThrough(FILE *fp, const char *text, size_t length) {
  // Trace writes are serialised by DpLock; the stream's own lock is not
  // taken twice more for a line.
  if (length == 0 || output_func != nullptr || CTrcIPending(fp) != 0)
    return CTrcIWrite(fp, text, length);
#if defined(__GLIBC__)
  // Reads the descriptor field directly instead of calling fileno, in line with CTrcIPending.
  int fd = fp->_fileno; // -1 for streams without a descriptor
#else
  int fd = fileno(fp);
#endif
  if (fd < 0)
    return CTrcIWrite(fp, text, length);
  // Loops over partial writes and retries on EINTR. A zero-byte write is treated as failure so the
  // loop cannot spin forever.
  for (size_t done = 0; done < length;) {
    ssize_t w = write(fd, text + done, length - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return -1;
    done += size_t(w);
  }
  return 0;
}

void CTrcICloseStream(FILE *fp) {
  if (fp == nullptr || fp == stderr || output_func != nullptr)
    return;
  // tf must not go on naming a closed stream.
  if (tf == fp)
    tf = nullptr;
  // A stream handed in through CTrcSetFpTf or the global stream is closed like any other; only
  // stderr and output-method mode are exempt.
  fclose(fp);
}

int CTrcIFlush(FILE *fp) {
  if (output_func != nullptr)
    return 0;
  return fflush(fp) == 0 ? 0 : -1;
}

int CTrcIPrintf(FILE *fp, const char *fmt, ...) {
  char text[DPTRC_LINE_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = DpTrcIFormat(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0)
    return -1;
  // A formatted line longer than the buffer is written cut to the buffer size minus one.
  return CTrcIWrite(fp, text, n < (int)sizeof text ? (size_t)n : sizeof text - 1);
}

FILE *CTrcFp(CTRC_HDL handle) {
  Lock l;
  CTRC_TARGET t;
  // A stale component handle gives null rather than a stream.
  return CTrcIResolve(handle, &t) == 0 ? t.fp : nullptr;
}

// Returns the component's level, or 0 for a stream, a null handle or a stale handle. In those
// cases the letter is also 0.
int CTrcTransHdl(CTRC_HDL handle, FILE **stream, char *letter, int *level) {
  Lock l;
  CTRC_TARGET t;
  int rc = CTrcIResolve(handle, &t);
  char c = rc == 0 && t.comp ? t.comp->letter : 0;
  int lv = rc == 0 && t.comp ? t.comp->level : 0;
  if (stream)
    *stream = rc == 0 ? t.fp : nullptr;
  if (letter)
    *letter = c;
  if (level)
    *level = lv;
  return lv;
}

int CTrcCompLev(CTRC_HDL handle) {
  Lock l;
  CTRC_COMP *e = comp_of(handle);
  // Any handle that is not a live component, null included, reports level 3.
  return e ? e->level : 3;
}

// ---- thread records -----------------------------------------------------------

CTRC_THR_ADM *CTrcIGetThrAdm(void) {
  if (!create_key())
    return nullptr;
  auto *rec = static_cast<CTRC_THR_ADM *>(ThrKeyVarGet(&ctrc_key));
  if (rec != nullptr)
    return rec;
  // calloc zero-fills the record, so a new thread has no file of its own and level 0.
  rec = static_cast<CTRC_THR_ADM *>(calloc(1, sizeof *rec));
  // When the key cannot be set, the record is freed again so that nothing leaks, and null is
  // returned.
  if (rec == nullptr || ThrKeyVarSet(&ctrc_key, rec) != THR_RC_OK) {
    free(rec);
    fprintf(global_or_stderr(), "CTrcIGetThrAdm: ThrKeyVarGet failed\n");
    return nullptr;
  }
  return rec;
}

// Clears owners under the lock, then empties the key so the exit destructor will not see this
// record again, then frees it. The record's fp is not closed here.
void CTrcIFreeThrAdm(void) {
  if (!create_key())
    return;
  auto *rec = static_cast<CTRC_THR_ADM *>(ThrKeyVarGet(&ctrc_key));
  if (rec == nullptr)
    return;
  {
    Lock l;
    drop_owner(rec);
  }
  ThrKeyVarSet(&ctrc_key, nullptr);
  free(rec);
}

// ---- files ------------------------------------------------------------------------

int CTrcIOpenOwnFile(const char *path, int trunc, mode_t mode) {
  // A file planted in a shared directory by another user (or a link to one)
  // would hand that user the trace; a FIFO would block the process.
  return UxOpenCheckedFile(path, O_WRONLY | O_CREAT | (trunc ? O_TRUNC : O_APPEND), mode,
                           UX_FILE_GROUP_MAY_WRITE | UX_FILE_ONE_LINK, nullptr);
}

// Mode 1 truncates; any other value appends. In output-method mode a banner is written only at
// level 2 or above and only with a path. Both null-path returns happen before base_name would be
// handed a null path.
FILE *CTrcOpen(const char *path, int mode) {
  CTrcIResetTimeStamp();
  FILE *fp;
  if (output_func != nullptr) {
    fp = output_stream;
    if (ct_level < 2 || path == nullptr)
      return fp;
  } else if (path == nullptr) {
    return stderr;
  } else {
    // Never with a process-wide umask change: other threads may be
    // creating files of their own.
    int fd = CTrcIOpenOwnFile(path, mode == 1, 0640);
    fp = fd >= 0 ? fdopen(fd, mode == 1 ? "w" : "a") : nullptr;
    if (fp == nullptr) {
      // If fdopen fails, the descriptor is closed so it does not leak, and the banner still goes
      // out to stderr.
      if (fd >= 0)
        close(fd);
      fprintf(stderr, "*** ERROR => CTrcOpen: fopen %s\n", path);
      fp = stderr;
    }
  }
  CTrcIWrite(fp, "\n", 1);
  CTrcIWrite(fp, kDashes, sizeof kDashes - 1);
  CTrcIPrintf(fp, "trc file: \"%s\", trc level: %d, release: \"%s\"\n", base_name(path, true), ct_level,
              CTRC_RELEASE);
  CTrcIWrite(fp, kDashes, sizeof kDashes - 1);
  CTrcIFlush(fp);
  return fp;
}

// Only the first call, while ctrc_fp is null, sets the level and the global stream. Later calls
// open further files and return them without touching the global state.
FILE *CTrcInit(const char *path, int mode, int level) {
  Lock l;
  bool first = ctrc_fp == nullptr;
  if (first)
    ct_level = level;
  FILE *fp = CTrcOpen(path, mode);
  if (first)
    ctrc_fp = fp;
  CTrcIGetThrAdm();
  return fp;
}

FILE *CTrcSetFp(FILE *stream, int level) {
  Lock l;
  // The level is always replaced, but the stream becomes the global one only when none is set.
  ct_level = level;
  if (ctrc_fp == nullptr)
    ctrc_fp = stream;
  CTrcIGetThrAdm();
  return stream;
}

void CTrcSetFpTf(FILE *stream) {
  Lock l;
  tf = stream;
}

// Read without the lock.
FILE *CTrcGetFpTf(void) { return tf; }

int CTrcFileClose(CTRC_HDL handle) {
  Lock l;
  CTRC_TARGET t;
  if (CTrcIResolve(handle, &t) != 0)
    return -1;
  FILE *fp = t.fp;
  // Closing the global stream empties the component table and clears the last-component flag, so
  // every earlier component handle becomes stale.
  if (fp == ctrc_fp) {
    ctrc_fp = nullptr;
    next_free_comp = 1;
    ct_no_new_comps = 0;
  }
  // For a component handle this frees the calling thread's record, not necessarily the record of
  // the thread that registered the component.
  if (t.comp != nullptr)
    CTrcIFreeThrAdm();
  CTrcICloseStream(fp);
  return 0;
}

int CTrcFileTrunc(CTRC_HDL handle) {
  Lock l;
  CTRC_TARGET t;
  if (CTrcIResolve(handle, &t) != 0)
    return -1;
  if (t.fp == stderr || output_func != nullptr)
    return 0;
  // fseeko first writes out any buffered lines, then ftruncate empties the file behind them.
  if (fseeko(t.fp, 0, SEEK_SET) != 0 || ftruncate(fileno(t.fp), 0) != 0)
    return -1;
  return 0;
}

// Rotates the backups from the oldest down, so no file is overwritten before it has been moved.
// With count 3: path.old.1 becomes path.old.2, path.old becomes path.old.1, and path becomes
// path.old. Count 1 only moves path to path.old, and count 0 deletes path.
int CTrcBackupFiles(const char *path, int count) {
  if (path == nullptr)
    return 0;
  if (count == 0) {
    unlink(path);
    return 0;
  }
  char from[256], to[256];
  // A name that does not fit is skipped: a cut name would move another file.
  auto fits = [](int n) { return n > 0 && n < 256; };
  for (int k = count - 1; k >= 2; k--) {
    if (fits(snprintf(from, sizeof from, "%s.old.%u", path, (unsigned)(k - 1))) &&
        fits(snprintf(to, sizeof to, "%s.old.%u", path, (unsigned)k)))
      CTrcRenameFile(from, to);
  }
  if (count >= 2 && fits(snprintf(from, sizeof from, "%s.old", path)) &&
      fits(snprintf(to, sizeof to, "%s.old.%u", path, 1u)))
    CTrcRenameFile(from, to);
  if (fits(snprintf(to, sizeof to, "%s.old", path)))
    CTrcRenameFile(path, to);
  return 0;
}

void CTrcSetOutputMethod(CTRC_OUTPUT_FUNC function, void *context) {
  Lock l;
  output_func = function;
  output_info = context;
  // A null function returns writes to the streams. output_stream stays stderr either way.
  output_stream = stderr;
}

CTRC_OUTPUT_FUNC CTrcGetOutputFunc(void) { return output_func; }

int CTrcPrintPgmHeaderExt2(CTRC_HDL handle, int relno, int patchlevel, int patchno, int intno,
                           const char *sysno, const char *sid, const char *profile) {
  Lock l;
  CTRC_TARGET t;
  if (CTrcIResolve(handle, &t) != 0)
    return -1;
  // Refused when the component's own level is below EntLev; a stream handle is never refused.
  if (CTrcICompBelow(t.comp, EntLev))
    return -1;
  // Component lines start with the letter and a blank, for example "M "; streams get no prefix.
  char prefix[3] = {0, 0, 0};
  if (t.comp != nullptr && t.comp->letter) {
    prefix[0] = t.comp->letter;
    prefix[1] = ' ';
  }
  FILE *fp = t.fp;
  if (sysno)
    print_header_line(fp, prefix, "sysno      %s\n", sysno);
  if (sid)
    print_header_line(fp, prefix, "sid        %s\n", sid);
  print_header_line(fp, prefix, "systemid   %d (%s)\n", 390, "AMD/Intel x86_64 with Linux");
  print_header_line(fp, prefix, "relno      %d\n", relno);
  print_header_line(fp, prefix, "patchlevel %d\n", patchlevel);
  print_header_line(fp, prefix, "patchno    %d\n", patchno);
  print_header_line(fp, prefix, "intno      %d\n", intno);
  print_header_line(fp, prefix, "make       %s, %s%s, %s%s\n", "multithreaded", "ASCII", ", 64 bit",
                    "optimized", "");
  if (profile)
    print_header_line(fp, prefix, "profile    %s\n", profile);
  print_header_line(fp, prefix, "pid        %d\n", (int)getpid());
  print_header_line(fp, prefix, "%s", "\n");
  CTrcIFlush(fp);
  // Resets the time stamp after the header, as CTrcOpen does before its banner.
  CTrcIResetTimeStamp();
  return 0;
}

int CTrcPrintPgmHeader(CTRC_HDL handle, int relno, int patchlevel, int patchno, int intno) {
  return CTrcPrintPgmHeaderExt2(handle, relno, patchlevel, patchno, intno, nullptr, nullptr, nullptr);
}

int CTrcPrintPgmHeaderExt(CTRC_HDL handle, int relno, int patchlevel, int patchno, int intno,
                          const char *sysno, const char *sid) {
  return CTrcPrintPgmHeaderExt2(handle, relno, patchlevel, patchno, intno, sysno, sid, nullptr);
}

// Works on an upper-cased copy of at most 128 characters. "on, 10 m, global=on" gives on, 10485760
// bytes and global. "ON 5K" gives 5120. On any error, result is left unchanged.
int CTrcGetLoggingInfo(const char *text, CTRC_LOGGING_INFO *result) {
  if (text == nullptr)
    return -1;
  char buf[129];
  size_t n = 0;
  for (; text[n] && n < 128; n++)
    buf[n] = (char)toupper((unsigned char)text[n]);
  buf[n] = 0;
  CTRC_LOGGING_INFO info = {false, 0, false};
  char *cursor = nullptr;
  char *tok = strtok_r(buf, " ,", &cursor);
  if (tok == nullptr)
    return -1;
  if (strcmp(tok, "OFF") == 0) {
    info.on = false;
  } else if (strcmp(tok, "ON") == 0) {
    info.on = true;
    tok = strtok_r(nullptr, " ,", &cursor);
    // Requiring a leading digit rejects signs and empty numbers before strtoll runs.
    if (tok == nullptr || !isdigit((unsigned char)tok[0]))
      return -1;
    char *end = nullptr;
    errno = 0;
    long long num = strtoll(tok, &end, 10);
    if (errno != 0 || num < 0)
      return -1;
    const char *unit = end;
    // The unit is either glued to the number or the next token. "10KB" leaves "KB", which is
    // rejected.
    if (*unit == 0) {
      unit = strtok_r(nullptr, " ,", &cursor);
      if (unit == nullptr)
        return -1;
    }
    long long mult;
    if (strcmp(unit, "K") == 0)
      mult = 1024;
    else if (strcmp(unit, "M") == 0)
      mult = 1048576;
    else
      return -1;
    // Rejects a product that would overflow 64 bits before multiplying.
    if (num > INT64_MAX / mult)
      return -1;
    info.size = num * mult;
  } else {
    return -1;
  }
  // Runs for OFF as well. Unknown tokens are ignored.
  while ((tok = strtok_r(nullptr, " ,", &cursor)) != nullptr)
    if (strcmp(tok, "GLOBAL=ON") == 0)
      info.global = true;
  if (result)
    *result = info;
  return 0;
}

// ---- components ---------------------------------------------------------------------

int CTrcNewComp(char letter, CTRC_HDL *handle, CTRC_HOOK hook) {
  return register_comp(letter, handle, hook, false);
}

int CTrcLastComp(char letter, CTRC_HDL *handle, CTRC_HOOK hook) {
  return register_comp(letter, handle, hook, true);
}

void CTrcCallHook(CTRC_COMP *e) {
  if (e == nullptr || e->hook == nullptr)
    return;
  if (ct_level >= 2) {
    FILE *fp = tf != nullptr ? tf : stderr;
    CTrcIPrintf(fp, "Calling hook function for component '%c'\n", e->letter);
    CTrcIFlush(fp);
  }
  // The hook receives the smaller of the component's level and ct_level. A component at 3 with
  // ct_level 2 gets 2.
  e->hook(e->level < ct_level ? e->level : ct_level);
}

// Level 1 counts as lower, levels other than 0 and 1 as upper, and level 0 as neither. Entries
// without a letter are skipped. Output is cut to size - 1 characters, and size must be at least 1
// for the final terminator.
char *CTrcActComps(char *buf, size_t size) {
  int total = 0, lower = 0, upper = 0;
  for (int i = 1; i < next_free_comp; i++) {
    const CTRC_COMP &e = ctrcadm[i];
    if (!e.letter)
      continue;
    total++;
    if (e.level == 1)
      lower++;
    else if (e.level != 0)
      upper++;
  }
  size_t n = 0;
  auto put = [&](char c) {
    if (n + 1 < size)
      buf[n++] = c;
  };
  auto puts_ = [&](const char *s) {
    while (*s)
      put(*s++);
  };
  // For example, three components at 1 and X at 3 give "all, X", because the smaller group is
  // listed. When any component is at 0, only the non-zero letters are listed, in lower case at 1
  // and upper case above.
  if (total == 0 || lower == total) {
    puts_("all");
  } else if (upper == total) {
    puts_("All");
  } else if (lower + upper == total) {
    bool few_upper = upper < lower;
    puts_(few_upper ? "all, " : "All, ");
    for (int i = 1; i < next_free_comp; i++) {
      const CTRC_COMP &e = ctrcadm[i];
      if (!e.letter)
        continue;
      if (few_upper && e.level != 1)
        put(e.letter);
      else if (!few_upper && e.level == 1)
        put((char)tolower((unsigned char)e.letter));
    }
  } else {
    for (int i = 1; i < next_free_comp; i++) {
      const CTRC_COMP &e = ctrcadm[i];
      if (!e.letter || e.level == 0)
        continue;
      put(e.level == 1 ? (char)tolower((unsigned char)e.letter) : e.letter);
    }
  }
  buf[n] = 0;
  return buf;
}

int CTrcPrintAct(void) {
  Lock l;
  if (ctrc_fp == nullptr)
    return -1;
  // 2010 bytes hold "All, " plus up to 1999 letters and the terminator. The buffer is static, so
  // calls share it under the lock.
  static char text[2010];
  CTrcActComps(text, sizeof text);
  CTrcIPrintf(ctrc_fp, "*\n*  ACTIVE TRACE LEVEL           %d\n", ct_level);
  CTrcIPrintf(ctrc_fp, "*  ACTIVE TRACE COMPONENTS      %s\n*\n", text);
  CTrcIFlush(ctrc_fp);
  return 0;
}

// The low seven bits of mode pick add (1), lower (2) or set exactly (3). Bit 0x80 makes level the
// level of upper-case letters and sets ct_level to the highest resulting component level. *active
// points into a static buffer holding the state before the switch; the buffer is overwritten by
// the next call.
int CTrcSwitch(const char *letters, int mode, int level, const char **active, int *old_level) {
  if (ctrc_fp == nullptr || !lock_ready())
    return -1;
  Lock l;
  static char before[2010];
  if (active) {
    CTrcActComps(before, sizeof before);
    *active = before;
  }
  if (old_level)
    *old_level = ct_level;
  bool from_arg = (mode & 0x80) != 0;
  int upper_level = from_arg ? level : 3;
  int m = mode & 0x7f;
  int highest = -1;
  if (letters != nullptr) {
    const char *p = letters;
    if (strncmp(p, "All", 3) == 0) {
      // "All" and "all" are accepted only with mode 3, and "Allall" is refused. After the prefix,
      // the remaining letters are applied as an add.
      if (m != 3 || strncmp(p + 3, "all", 3) == 0)
        return -1;
      for (int i = 1; i < next_free_comp; i++)
        if (ctrcadm[i].letter)
          ctrcadm[i].level = upper_level;
      m = 1;
      p += 3;
    } else if (strncmp(p, "all", 3) == 0) {
      if (m != 3)
        return -1;
      for (int i = 1; i < next_free_comp; i++)
        if (ctrcadm[i].letter)
          ctrcadm[i].level = 1;
      m = 1;
      p += 3;
    }
    for (int i = 1; i < next_free_comp; i++) {
      CTRC_COMP &e = ctrcadm[i];
      char up = e.letter;
      if (!up)
        continue; // a thread file, not a component
      char low = (char)tolower((unsigned char)up);
      // The lower-case letter is checked first. With mode 3 and "Ab", A goes to the upper level, B
      // goes to 1, and every other component goes to 0.
      if (strchr(p, low) != nullptr)
        e.level = m == 2 ? 0 : 1;
      else if (strchr(p, up) != nullptr)
        e.level = m == 2 ? 1 : upper_level;
      else if (m == 3)
        e.level = 0;
      if (e.level > highest)
        highest = e.level;
    }
    if (!from_arg) {
      if (level >= 0)
        ct_level = level;
    } else if (highest >= 0) {
      ct_level = highest;
    }
  } else if (level >= 0) {
    ct_level = level;
  }
  if (letters != nullptr || level >= 0)
    CTrcPrintAct();
  // Hooks run on every successful call, even when neither letters nor a level were given.
  call_all_hooks();
  return 0;
}

int CTrcSetParam(CTRC_HDL handle, int selector, void *value) {
  Lock l;
  CTRC_COMP *e = comp_of(handle);
  // Accepts only a live component or the global stream.
  if (e == nullptr && (handle == nullptr || handle != ctrc_fp))
    return -1;
  int saved = EntLev;
  switch (selector) {
  case CTP_FILEPTR:
    CTrcINotice("CTrcSetParam: cannot set the filepointer.\n");
    return -1;
  case CTP_HOOKFUNC:
    if (e == nullptr) {
      if (ct_level >= 1) {
        CTrcSaveLocation(__FILE__, __LINE__);
        DpTrcErr(handle, "CTrcSetParam: Wrong handle\n");
      }
      return -1;
    }
    e->hook = reinterpret_cast<CTRC_HOOK>(value);
    CTrcCallHook(e);
    return 0;
  case CTP_TRCLEVEL: {
    // The level travels inside the pointer value itself.
    int lv = (int)reinterpret_cast<intptr_t>(value);
    if (ct_level >= 1) {
      EntLev = 1;
      DpTrc(handle, "*\n");
      DpTrc(handle, "* SWITCH TRC-LEVEL to %d\n", lv);
      DpTrc(handle, "*\n");
      EntLev = saved;
    }
    // A component handle changes only that component. The global stream changes ct_level and calls
    // every hook.
    if (e != nullptr) {
      e->level = lv;
      CTrcCallHook(e);
    } else {
      ct_level = lv;
      call_all_hooks();
    }
    return 0;
  }
  default:
    return -1;
  }
}

int CTrcGetParam(CTRC_HDL handle, int selector, void *value) {
  Lock l;
  CTRC_COMP *e = comp_of(handle);
  switch (selector) {
  case CTP_TRCLEVEL:
    if (ctrc_fp == nullptr || value == nullptr)
      return -1;
    *static_cast<int *>(value) = e != nullptr && e->level < ct_level ? e->level : ct_level;
    return 0;
  case CTP_FILEPTR: {
    if (ctrc_fp == nullptr || value == nullptr)
      return -1;
    CTRC_THR_ADM *rec = CTrcIGetThrAdm();
    *static_cast<FILE **>(value) = rec && rec->fp ? rec->fp : ctrc_fp;
    return 0;
  }
  case CTP_HOOKFUNC:
    if (e == nullptr) {
      if (ct_level >= 1) {
        CTrcSaveLocation(__FILE__, __LINE__);
        DpTrcErr(handle, "CTrcGetParam: Wrong handle for CTP_HOOKFUNC\n");
      }
      return -1;
    }
    if (value == nullptr)
      return -1;
    *static_cast<CTRC_HOOK *>(value) = e->hook;
    return 0;
  default:
    return -1;
  }
}

KUV_END_C
