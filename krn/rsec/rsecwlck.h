// Secure store: the lock file that serialises writers of all processes, and
// the lock contexts through which callers hold it.
//
// Lock file (data directory, 0600 under the umask), 70 bytes: "RSecWrdtLock"
// (12), version 1, mode (2 taken through a caller's context, 1 by the store
// for one operation), the holder's writer block (56). Its holder also keeps
// an open-file-description write lock on it, so that a file left by a holder
// that died can be told from one whose holder lives. The file is complete and
// locked before it gets its name, so nobody ever sees it empty or locks it
// first; a file left behind is removed only under its write lock.
//
// A lock belongs to the process that took it. A copy of the process closes
// its copies of the lock's descriptors (at once after fork(), at its first
// lock call after a clone without fork handlers), and a context it
// inherited holding a lock holds nothing there: an operation through it
// takes the lock as any writer, and releasing it removes no file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/rsec/rsecwrdt.h"

#define RSECWRDT_LOCKFILE_LEN 70
#define RSECWRDT_LOCK_VERSION 1
#define RSECWRDT_LOCK_MODE_STORE 1
#define RSECWRDT_LOCK_MODE_CALLER 2
#define RSECWRDT_LOCK_WAIT_MS 1000
#define RSECWRDT_RELEASE_DELAY_MS 1200

KUV_BEGIN_C

typedef struct RSecWrdtLockContextPrivate {
  unsigned char ApplicationControlled; // 1 from RSecWrdtLockContextGet
  char *HeldLockFile;                  // the lock file while this context holds it
  int HeldDescriptor;                  // its descriptor, which carries the lock; -1 when none
  int HeldDirectory;                   // the directory it was made in; -1 when none
  uint64_t HeldBy;                     // the process that holds it (its ThrProcessMark)
} RSecWrdtLockContextPrivate;

typedef struct RSecWrdtLockContext {
  int LockMode;          // 0 take the lock file; 1 "No lock"
  int WaitCycles;        // one-second waits for another holder; negative: no limit; 0: none
  unsigned char NoDelay; // release without the waits around the removal
  RSecWrdtLockContextPrivate *Private;
} RSecWrdtLockContext;

typedef struct RSecWrdtRemoveLockAPI {
  RSecWrdtProcessingInfo *ProcessingInfo;
} RSecWrdtRemoveLockAPI;

extern const char rsecwrdtLockPreamble[12];

// A new unlocked context with the defaults, or NULL.
KUV_API RSecWrdtLockContext *RSecWrdtLockContextGet(void);
// Removes the lock file the context holds (with the waits unless NoDelay),
// frees the context and clears the pointer. NULL does nothing.
KUV_API void RSecWrdtLockContextRelease(RSecWrdtLockContext **context);
// Takes the lock file for the context: 0, 3 (another holder), -2, -3, -6,
// -9 or a text-coding code. A context that holds it already gives 0, or -3
// when the lock file's directory name leads to another directory now.
int rsecwrdt_lockSet(RSecWrdtLockContext *context);

KUV_API RSecWrdtRemoveLockAPI *RSecWrdtRemoveLockAPIGet(void);
KUV_API void RSecWrdtRemoveLock(RSecWrdtRemoveLockAPI *api);
KUV_API void RSecWrdtRemoveLockAPIRelease(RSecWrdtRemoveLockAPI *api);

// Test seam: the store's waits (lock cycles, release delays, read retries);
// NULL sleeps.
extern void (*rsecwrdt_storeWait)(unsigned milliseconds);
void rsecwrdt_wait(unsigned milliseconds);
// Test seam: when set, the lock file is made under a private temporary name
// and linked to its name, as on a file system without unnamed files.
extern int rsecwrdt_lockWithoutUnnamedFiles;
// Test seam: called at each step of making and releasing the lock file
// (the step's name), so a test can end the writer there.
extern void (*rsecwrdt_lockStep)(const char *step);
// Test seam: when 0, the random generator is first seeded where it is
// first drawn from, inside the lock, as before (for the benchmark).
extern int rsecwrdt_seedBeforeLock;

KUV_END_C
