// Dynamic loader: opens shared libraries by file name into handles 0 to 63,
// resolves symbols in them and closes a library when its last user unloads
// it. A name loaded again shares its handle and raises its use count. One
// mutex guards the handle table and the interface table of dlxx.h, so any
// thread may load, resolve and unload at any time.
#pragma once

#include "flat/kuvdefs.h"

#define DL_MAX_HANDLES 64
// Longest library name, in characters.
#define DL_MAX_NAME 255

// Return codes.
#define DLENOACCESS (-2) // no name, the platform refused the library, or no such symbol
#define DLEINVAL (-3)    // name longer than 255 characters, or invalid handle
#define DLEOVERFLOW (-4) // all 64 handles in use
#define DLECLOSE (-5)    // the platform refused to close the library
#define DLEPARAM (-6)    // DlSetParam with an unknown parameter

// Load flags (bits) of DlLoadLib2.
#define DL_LAZY 0x1      // also 0x2: bind lazily (RTLD_LAZY)
#define DL_NOW 0x4       // bind at once (RTLD_NOW)
#define DL_GLOBAL 0x10   // symbols global (RTLD_GLOBAL)
#define DL_NOLOAD 0x20   // only find a loaded library (RTLD_NOLOAD)
#define DL_NODELETE 0x200 // never unload (RTLD_NODELETE)

KUV_BEGIN_C

// DlLoadLib2 with DL_LAZY.
KUV_API int DlLoadLib(const KUV_UC *name, int *handle);
// *handle becomes -1 first, then the handle on success. A name already loaded
// is not opened again, whatever the flags. 0, DLENOACCESS, DLEINVAL,
// DLEOVERFLOW. A refused library also sets the thread's error information
// (component "DL (Dynamic Loader)").
int DlLoadLib2(const KUV_UC *name, int *handle, int flags);
// Address of symbol in the library of handle; out is unchanged on failure.
// The third argument is not used. 0, DLENOACCESS, DLEINVAL.
KUV_API int DlLoadFunc(int handle, const KUV_UC *symbol, void *unused, void **out);
// Lowers the use count; the last unload closes the library. On success
// *handle becomes -1. 0, DLEINVAL, DLECLOSE.
KUV_API int DlUnloadLib(int *handle);
// There are no parameters: 0 for parameter 0, else DLEPARAM.
int DlSetParam(int param);

// ---- inside the loader -----------------------------------------------------

// The loader's lock (recursive), held around every use of its tables.
void DlLock(void);
void DlUnlock(void);

// Trace lines of the loader on tf: an ordinary line when ct_level reaches
// level, an error line with its source location at level 1.
void DlTrc(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void DlTrcErr(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

KUV_END_C

#ifdef __cplusplus
// Holds the loader's lock for a scope.
struct DlGuard {
  DlGuard() { DlLock(); }
  ~DlGuard() { DlUnlock(); }
  DlGuard(const DlGuard &) = delete;
  DlGuard &operator=(const DlGuard &) = delete;
};
#endif
