// Thread library, portable layer: return codes, thread ids, the process-level
// start and end, the thread table, creation and waiting, thread keys.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

typedef int THR_RC;

#define THR_RC_OK 0
#define THR_RC_ALIVE 1
#define THR_RC_INVALID_PARAM 2
#define THR_RC_EXISTS 3
#define THR_RC_INTERNAL 4
#define THR_RC_BAD_ID 5
#define THR_RC_BAD_KEY 6
#define THR_RC_NO_MEMORY 7
#define THR_RC_NOT_INIT 8
#define THR_RC_CS_NOT_LOCKED 9
#define THR_RC_CS_NOT_OWNER 10
#define THR_RC_NOT_SUPPORTED 11
#define THR_RC_OS_ERROR 12
#define THR_RC_DEADLOCK 13
#define THR_RC_NO_RESOURCES 14
#define THR_RC_TIMEOUT 15

// The platform thread id (pthread_t in this build).
typedef unsigned long THR_ID;
// 32-bit all-ones, zero-extended: no thread, or "all other threads" for ThrWait.
#define THR_INVALID_ID ((THR_ID)0xFFFFFFFFUL)
// Room for an id written by ThrId2Str, NUL included.
#define THR_ID_STR_LEN 21

// Thread key variable: -1 until created.
typedef int THR_KEY;
#define THR_KEY_INIT (-1)

typedef void (*THR_KEY_DESTRUCTOR)(void *value);
typedef void *(*THR_START_ROUTINE)(void *arg);

#define THR_SCOPE_SYSTEM 1
#define THR_SCOPE_PROCESS 2
#define THR_JOINABLE 1
#define THR_DETACHED 2

// Creation attributes of a new thread.
typedef struct THR_ATTR {
  uint32_t scope;       // 1 system, 2 process, else platform default
  uint32_t detachstate; // 0 or 1 joinable, 2 detached, else platform default
  uint64_t stacksize;   // bytes; 0: platform default, at least 512 KiB
} THR_ATTR;

#define THR_STACK_MIN 16384UL
#define THR_STACK_DEFAULT_MIN 524288UL

KUV_BEGIN_C

// Process state: 1 once the library's mutexes exist / in threaded mode.
// Read them with ThrIsInitDone / ThrIsThreaded from other threads.
extern int thr_init_done;
extern int thr_threaded;

int ThrIsInitDone(void);

// The process-level initialisation (library mutexes, registration of the
// calling thread); run by ThrProcInit and implicitly by critical sections and
// the per-thread block. 0 or 12.
THR_RC ThrLibInit(void);

THR_RC ThrProcInit(void);
THR_RC ThrProcExit(void);
void ThrSharedLibraryAware(void);

THR_RC ThrCreate(THR_START_ROUTINE start, void *arg, THR_ID *id);
THR_RC ThrCreate2(const THR_ATTR *attr, THR_START_ROUTINE start, void *arg, THR_ID *id);
THR_RC ThrDetach(THR_ID id);
THR_RC ThrCancel(THR_ID id);
THR_RC ThrKill(THR_ID id, int sig);
void ThrExit(void *value) __attribute__((noreturn));
THR_RC ThrExitCode(THR_ID id, void **value);
THR_RC ThrWait(THR_ID id, void **value);
THR_RC ThrWaitAll(THR_ID *which, void **value);
THR_RC ThrCleanup(void);

THR_ID ThrGetCurrentId(void);
int ThrIdEqual(THR_ID a, THR_ID b);
// Writes the id in decimal; the buffer holds at least THR_ID_STR_LEN bytes.
char *ThrId2Str(char *buffer, THR_ID id);

THR_RC ThrKeyGet(THR_KEY *key, THR_KEY_DESTRUCTOR destructor);
THR_RC ThrKeyDel(THR_KEY *key);
THR_RC ThrKeyVarSet(THR_KEY *key, void *value);
void *ThrKeyVarGet(THR_KEY *key);

int64_t ThrVarSet(int64_t *var, int64_t value);
int64_t ThrVarIncrement(int64_t *var);
int64_t ThrVarDecrement(int64_t *var);

void *ThrMalloc(size_t size);
int ThrFree(void *ptr);
void ThrCleanupKeyMem(void);
void ThrSetMemHdl(void);

// Number of entries of the thread table and of those marked detached
// (for diagnostics and tests).
void ThrTableCounts(int *entries, int *detached);

KUV_END_C
