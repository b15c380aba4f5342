// Dynamic loader: the handle table over dlopen, dlsym and dlclose.
#include "krn/dl/dlux.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/dptrc/dptrcln.h"
#include "base/thr/thr.h"
#include "flat/strrfb.h"
#include "krn/kuv/err.h"

namespace {

// kUnset is the zero value every slot has before the first DlLoadLib2 call clears the table;
// cleared slots are kFree, and validHandle accepts only kLoaded.
enum SlotState : unsigned char { kUnset = 0, kFree = 1, kLoaded = 2 };

// One slot per handle: count is the number of successful loads not yet unloaded, and name with
// nameLen is what a later load of the same name is matched against.
struct DlSlot {
  unsigned char state;
  int count;
  int nameLen;
  char name[DL_MAX_NAME + 1];
  void *handle;
};

DlSlot g_slots[DL_MAX_HANDLES];
bool g_slotsReady = false;

// The component name and version go into the thread's error information that dlSetError records;
// kMsgSize bounds the text of a refused dlopen.
constexpr const char *kComponent = "DL (Dynamic Loader)";
constexpr int kComponentVersion = 4;
constexpr size_t kMsgSize = 576;

// Created on first use, before any thread can race for it.
THR_REC_MTX *loaderMutex() {
  // The mutex is recursive, so a caller already holding it through DlGuard, as DlLoadInterface
  // does, can still call DlLoadLib and DlUnloadLib.
  static THR_REC_MTX *m = [] {
    static THR_REC_MTX mtx;
    ThrRecMtxInit(&mtx, "DL");
    return &mtx;
  }();
  return m;
}

void clearSlot(DlSlot &s) {
  s.state = kFree;
  s.count = 0;
  s.nameLen = 0;
  s.name[0] = '\0';
  s.handle = nullptr;
}

// Bits 0x1 and 0x2 both give RTLD_LAZY; unknown bits are ignored. Example: DL_NOW | DL_GLOBAL
// (0x14) gives RTLD_NOW | RTLD_GLOBAL, and flags 0 give mode 0.
int platformMode(int flags) {
  int mode = 0;
  if (flags & (0x1 | 0x2))
    mode |= RTLD_LAZY;
  if (flags & DL_NOW)
    mode |= RTLD_NOW;
  if (flags & DL_GLOBAL)
    mode |= RTLD_GLOBAL;
  if (flags & DL_NOLOAD)
    mode |= RTLD_NOLOAD;
  if (flags & DL_NODELETE)
    mode |= RTLD_NODELETE;
  return mode;
}

bool validHandle(int h) { return h >= 0 && h < DL_MAX_HANDLES && g_slots[h].state == kLoaded; }

// Records a refused library in the calling thread's error information.
void dlSetError(const char *file, int line, const char *message) {
  char safe[2 * kMsgSize];
  ErrSafeAsFmtString(message, safe, sizeof safe);
  ErrSet(kComponent, kComponentVersion, file, line, "DlLoadLib()==DLENOACCESS", DLENOACCESS, safe);
}

// Text of a refused dlopen: the loader's text with errno, or errno alone.
void openFailure(const char *name, int err, const char *loaderText, char *msg) {
  // sys stays empty when errno was 0.
  char sys[128] = "";
  if (err != 0) {
    char buf[128];
    strcpy_sRFB(sys, sizeof sys, strerror_r(err, buf, sizeof buf));
  }
  char main[256];
  char suffix[160] = "";
  // The loader's own text comes first, with errno as a suffix; without that text errno alone forms
  // the message, and "<unknown error>" covers an empty result.
  if (loaderText != nullptr && loaderText[0] != '\0') {
    strncpy_sRFB(main, sizeof main, loaderText, sizeof main - 1);
    sprintf_sRFB(suffix, sizeof suffix, " (errno=%d,%.120s)", err, sys);
  } else {
    sprintf_sRFB(main, sizeof main, "errno=%d, %.120s", err, sys);
  }
  if (main[0] == '\0')
    strcpy_sRFB(main, sizeof main, "<unknown error>");
  snprintf_sRFB(msg, kMsgSize, "%.30s(\"%.160s\") FAILED\n  \"%.200s\" %.80s", "dlopen", name, main, suffix);
}

} // namespace

void DlLock(void) { ThrRecMtxLock(loaderMutex()); }

void DlUnlock(void) { ThrRecMtxUnlock(loaderMutex()); }

void DlTrc(int level, const char *fmt, ...) {
  // The level is checked before taking the trace lock; EntLev applies to this one line and is set
  // back to 2 afterwards.
  if (ct_level < level)
    return;
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  if (level != 2)
    EntLev = level;
  DpTrcVar(tf, fmt, ap);
  EntLev = 2;
  DpUnlock();
  va_end(ap);
}

void DlTrcErr(const char *file, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpTrcErrAtVar(tf, file, line, fmt, ap);
  va_end(ap);
}

int DlLoadLib(const KUV_UC *name, int *handle) { return DlLoadLib2(name, handle, DL_LAZY); }

// *handle is set to -1 before any check that can fail, so every failure after this point leaves it
// at -1.
int DlLoadLib2(const KUV_UC *name, int *handle, int flags) {
  if (handle == nullptr)
    return DLEINVAL;
  *handle = -1;
  int mode = platformMode(flags);
  DlGuard lock;
  // The table is cleared lazily under the lock, on the first load.
  if (!g_slotsReady) {
    for (DlSlot &s : g_slots)
      clearSlot(s);
    g_slotsReady = true;
  }
  if (name == nullptr || name[0] == '\0') {
    DlTrcErr(__FILE__, __LINE__, "%.32s: %.32s libname supplied\n", "DlLoadLib",
             name == nullptr ? "NULL" : "empty string");
    return DLENOACCESS;
  }
  size_t len = strnlen(name, DL_MAX_NAME + 1);
  if (len > DL_MAX_NAME) {
    DlTrcErr(__FILE__, __LINE__, "%.32s: libname too long (%d chars, max %d)\n  \"%.256s\"", "DlLoadLib",
             int(strlen(name)), DL_MAX_NAME + 1, name);
    return DLEINVAL;
  }

  // A name matches only byte for byte with equal length; a match is reused whatever flags this
  // call passes.
  int h = -1;
  for (int i = 0; i < DL_MAX_HANDLES && h < 0; i++)
    if (g_slots[i].state == kLoaded && g_slots[i].nameLen == int(len) && memcmp(g_slots[i].name, name, len) == 0)
      h = i;
  if (h < 0) {
    for (int i = 0; i < DL_MAX_HANDLES && h < 0; i++)
      if (g_slots[i].state == kFree)
        h = i;
    if (h < 0) {
      DlTrcErr(__FILE__, __LINE__, "%.32s: no free handle (max %d)", "DlLoadLib", DL_MAX_HANDLES);
      return DLEOVERFLOW;
    }
    // errno is cleared so that openFailure reports 0 when dlopen fails without setting it.
    errno = 0;
    void *lib = dlopen(name, mode);
    if (lib == nullptr) {
      int err = errno;
      const char *text = dlerror();
      char msg[kMsgSize];
      openFailure(name, err, text, msg);
      DlTrcErr(__FILE__, __LINE__, "%.64s - %.544s\n", "DlLoadLib()==DLENOACCESS", msg);
      dlSetError(__FILE__, __LINE__, msg);
      return DLENOACCESS;
    }
    // The slot is filled only after dlopen succeeded, so a refused library leaves it free. The
    // memcpy of len + 1 also copies the terminator.
    DlSlot &s = g_slots[h];
    s.handle = lib;
    s.nameLen = int(len);
    s.state = kLoaded;
    s.count = 0;
    memcpy(s.name, name, len + 1);
  }
  DlSlot &s = g_slots[h];
  *handle = h;
  // The count becomes 1 on the first load and rises by one on each repeated load of the same name.
  s.count++;
  DlTrc(2, "%.32s: successful %.32s(\"%.256s\"), hdl %d, count %d, addr %p\n", "DlLoadLib", "dlopen", name, h,
        s.count, s.handle);
  return KUV_O_K;
}

int DlLoadFunc(int handle, const KUV_UC *symbol, void *, void **out) {
  DlGuard lock;
  if (!validHandle(handle)) {
    DlTrcErr(__FILE__, __LINE__, "DlLoadFunc: invalid handle (%d)", handle);
    return DLEINVAL;
  }
  if (out == nullptr)
    return DLEINVAL;
  DlSlot &s = g_slots[handle];
  if (symbol == nullptr)
    return DLENOACCESS;
  // dlerror is cleared first, so text returned after a null address belongs to this dlsym call.
  dlerror();
  void *addr = dlsym(s.handle, symbol);
  const char *text = addr == nullptr ? dlerror() : nullptr;
  if (text != nullptr) {
    DlTrc(3, "DlLoadFunc: dlsym(%.128s)= %.512s -> DLENOACCESS  (from %.255s)\n", symbol, text, s.name);
    return DLENOACCESS;
  }
  *out = addr;
  DlTrc(3, "DlLoadFunc(%.128s)==%p  (from %.255s)\n", symbol, addr, s.name);
  return KUV_O_K;
}

int DlUnloadLib(int *handle) {
  if (handle == nullptr)
    return DLEINVAL;
  DlGuard lock;
  int h = *handle;
  if (!validHandle(h)) {
    DlTrcErr(__FILE__, __LINE__, "%.32s: invalid handle (%d)", "DlUnloadLib", h);
    return DLEINVAL;
  }
  DlSlot &s = g_slots[h];
  // The guard keeps the count from going below 0; a count of 1 drops to 0 and the library is
  // closed.
  if (s.count > 0)
    s.count--;
  if (s.count > 0) {
    DlTrc(2, "%.32s: counted (count=%d) hdl %d (\"%.256s\")\n", "DlUnloadLib", s.count, h, s.name);
    *handle = -1;
    return KUV_O_K;
  }
  // When dlclose fails, the slot stays loaded with count 0 and *handle keeps its value.
  if (dlclose(s.handle) != 0) {
    const char *text = dlerror();
    DlTrcErr(__FILE__, __LINE__, "%.32s: dlclose(\"%.256s\"), hdl %d failed:\n    %.512s\n", "DlUnloadLib", s.name,
             h, text != nullptr ? text : "");
    return DLECLOSE;
  }
  DlTrc(3, "%.32s: shared library (\"%.256s\"), hdl %d\n", "DlUnloadLib", s.name, h);
  clearSlot(s);
  *handle = -1;
  return KUV_O_K;
}

int DlSetParam(int param) { return param == 0 ? KUV_O_K : DLEPARAM; }
