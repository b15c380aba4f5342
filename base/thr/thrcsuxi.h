// Thread library, locks: plain, recursive and generic mutexes, critical
// sections, events, semaphores and read-write locks.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "base/thr/thrxx.h"
#include "flat/kuvdefs.h"

// Plain mutex, default attributes. Lock calls do nothing until ThrProcInit.
typedef pthread_mutex_t THR_MTX;

// Recursive mutex with a lock count; always locks.
typedef struct THR_REC_MTX {
  int lockcount;
  THR_ID owner; // holder, THR_INVALID_ID when free
  pthread_mutex_t mutex;
  char *tag;
} THR_REC_MTX;

#define THR_GENERIC_MTX_MAGIC 0x1FA6AF8BU
#define THR_GENERIC_MTX_RECURSIVE 0x1U

// Optionally recursive mutex that can be locked with a time-out. On macOS,
// which has no timed mutex lock, the count and owner are guarded by the inner
// mutex and waiters wait on the condition.
typedef struct THR_GENERIC_MTX {
  uint32_t magic;
  uint32_t flags;
  int lockcount;
  THR_ID owner;
  char *tag;
  pthread_mutex_t mutex;
#ifdef KUV_MACOS
  pthread_cond_t cond;
#endif
} THR_GENERIC_MTX;

// "DONE" read as a big-endian number.
#define THR_CS_MAGIC 0x444F4E45U

// Recursive critical section; a zero-filled record is valid and initialises
// itself on its first lock in threaded mode.
typedef struct THR_CS {
  uint32_t magic;
  int lockcount;
  THR_ID owner;
  pthread_mutex_t mutex;
  char *tag;
} THR_CS;

typedef struct THR_EVT {
  pthread_cond_t cond;
  pthread_mutex_t mutex;
  uint32_t signalled;
} THR_EVT;

typedef struct THR_SEM {
  THR_MTX mutex;
  THR_EVT event;
  int value;
} THR_SEM;

// Read-write lock that prefers writers.
typedef struct THR_RWL {
  THR_MTX mutex;
  THR_EVT readers;
  THR_EVT writer;
  int state;          // readers holding it, -1 a writer, 0 free
  int waitingwriters; // announced writers not yet holding it
} THR_RWL;

KUV_BEGIN_C

THR_RC ThrMtxInit(THR_MTX *mtx, const char *name);
THR_RC ThrMtxLock(THR_MTX *mtx);
THR_RC ThrMtxTryLock(THR_MTX *mtx);
THR_RC ThrMtxUnlock(THR_MTX *mtx);
THR_RC ThrMtxDelete(THR_MTX *mtx);

THR_RC ThrRecMtxInit(THR_REC_MTX *mtx, const char *tag);
THR_RC ThrRecMtxLock(THR_REC_MTX *mtx);
THR_RC ThrRecMtxUnlock(THR_REC_MTX *mtx);
THR_RC ThrRecMtxDelete(THR_REC_MTX *mtx);

THR_RC ThrGenericMtxInit(THR_GENERIC_MTX *mtx, int flags, const char *tag);
// ms: -1 without limit, 0 try once, else milliseconds.
THR_RC ThrGenericMtxLock(THR_GENERIC_MTX *mtx, int64_t ms);
THR_RC ThrGenericMtxUnlock(THR_GENERIC_MTX *mtx);
THR_RC ThrGenericMtxDelete(THR_GENERIC_MTX *mtx);

THR_RC ThrCSInit2(THR_CS *cs, const char *tag);
THR_RC ThrCSLock(THR_CS *cs);
THR_RC ThrCSUnlock(THR_CS *cs);
THR_RC ThrCSDelete(THR_CS *cs);

int ThrIsThreaded(void);
const char *ThrErrToStr(int code);

THR_RC ThrEvtInit(THR_EVT *evt);
THR_RC ThrEvtSet(THR_EVT *evt);
THR_RC ThrEvtReset(THR_EVT *evt);
THR_RC ThrEvtWait(THR_EVT *evt, int ms);
THR_RC ThrEvtWaitReset(THR_EVT *evt, int ms);
THR_RC ThrEvtDelete(THR_EVT *evt);

THR_RC ThrSemInit(THR_SEM *sem, int value);
THR_RC ThrSemUp(THR_SEM *sem, int amount);
THR_RC ThrSemDown(THR_SEM *sem, int amount);
THR_RC ThrSemDelete(THR_SEM *sem);

THR_RC ThrRwlInit(THR_RWL *rwl);
THR_RC ThrRwlSharedLock(THR_RWL *rwl, int ms);
THR_RC ThrRwlExclusiveLock(THR_RWL *rwl, int ms);
THR_RC ThrRwlUnlock(THR_RWL *rwl);
THR_RC ThrRwlDelete(THR_RWL *rwl);

KUV_END_C
