// Mutexes, critical sections, events, semaphores and read-write locks.
#include "base/thr/thrcsuxi.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace {

// Serialises the set-up and deletion of critical sections.
pthread_mutex_t cs_mutex = PTHREAD_MUTEX_INITIALIZER;

const char *const thr_err_text[] = {
    "Operation completed successfully.",
    "Thread still alive.",
    "Invalid parameter passed.",
    "Attempt was made to initialize an item which already exists.",
    "Thread library internal error.",
    "Thread ID is invalid.",
    "Thread specific data key is invalid.",
    "Error occurred while attempting to allocate memory.",
    "Thread library not yet initialized.",
    "Attempt was made to unlock a critical section which is not currently locked.",
    "Attempt was made to unlock a critical section owned by another thread.",
    "Threads not supported on this platform.",
    "Operating system error occurred.",
    "Operation would cause the calling thread to deadlock.",
    "Operation failed due to lack of resources.",
    "Operation timed out.",
};

// Counts and owners are read by threads that do not hold the mutex (to refuse
// a foreign unlock), so they are accessed atomically.
inline int load_int(const int *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void store_int(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline THR_ID load_id(const THR_ID *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void store_id(THR_ID *p, THR_ID v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline uint32_t load_magic(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store_magic(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

inline bool threaded() { return __atomic_load_n(&thr_threaded, __ATOMIC_ACQUIRE) != 0; }
inline bool init_done() { return __atomic_load_n(&thr_init_done, __ATOMIC_ACQUIRE) != 0; }

char *tag_copy(const char *tag) { return tag != nullptr ? strdup(tag) : nullptr; }

[[noreturn]] void panic_unbalanced(const char *function, const char *tag) {
  fprintf(stderr, "%s: PANIC: #unlock > #lock, tag: \"%s\"\n", function, tag != nullptr ? tag : "not set");
  fflush(stderr);
  abort();
}

// A recursive or default platform mutex; 0 or 12.
THR_RC init_platform_mutex(pthread_mutex_t *mtx, bool recursive) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return THR_RC_OS_ERROR;
  if (recursive && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
    pthread_mutexattr_destroy(&attr);
    return THR_RC_OS_ERROR;
  }
  int rc = pthread_mutex_init(mtx, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

#ifndef KUV_MACOS // the macOS generic mutex keeps its count under its inner mutex
// Lock bookkeeping shared by the recursive mutex, the generic mutex and the
// critical section: the holder is recorded so that an unlock by a thread that
// does not hold the lock is refused before the count changes.
void note_locked(int *count, THR_ID *owner) {
  store_id(owner, ThrGetCurrentId());
  store_int(count, load_int(count) + 1);
}

// Unlock of a counted record: 2 when the caller does not hold it (nothing
// changes) or the platform refuses; does not return on an unbalanced unlock.
THR_RC counted_unlock(pthread_mutex_t *mtx, int *count, THR_ID *owner, const char *function, const char *tag) {
  int n = load_int(count);
  if (n <= 0) panic_unbalanced(function, tag);
  THR_ID self = ThrGetCurrentId();
  if (!ThrIdEqual(load_id(owner), self)) return THR_RC_INVALID_PARAM;
  if (n == 1) store_id(owner, THR_INVALID_ID);
  store_int(count, n - 1);
  if (pthread_mutex_unlock(mtx) != 0) {
    store_int(count, n);
    store_id(owner, self);
    return THR_RC_INVALID_PARAM;
  }
  return THR_RC_OK;
}

#endif

// The calling thread's id as the owner fields of the recursive records hold
// it, compared only with itself: on Linux the thread pointer, one load
// without a call, unique among live threads as pthread_self is.
inline THR_ID self_id() {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
  return (THR_ID)__builtin_thread_pointer();
#else
  return (THR_ID)pthread_self();
#endif
}

// Recursive records (recursive mutex, critical section): a relock by the
// holder, seen from the owner field, only counts; the platform mutex is
// taken by the outermost lock and given back by the last unlock. Only the
// holder writes its own id, so the owner read is safe without the mutex.
inline __attribute__((always_inline)) THR_RC recursive_lock(pthread_mutex_t *mtx, int *count, THR_ID *owner) {
  const THR_ID self = self_id();
  if (load_id(owner) != self) {
    if (pthread_mutex_lock(mtx) != 0) return THR_RC_INVALID_PARAM;
    store_id(owner, self);
  }
  store_int(count, load_int(count) + 1);
  return THR_RC_OK;
}

inline __attribute__((always_inline)) THR_RC recursive_unlock(pthread_mutex_t *mtx, int *count, THR_ID *owner,
                                                              const char *function, const char *tag) {
  const int n = load_int(count);
  if (n <= 0) panic_unbalanced(function, tag);
  const THR_ID self = self_id();
  if (load_id(owner) != self) return THR_RC_INVALID_PARAM;
  if (n > 1) {
    store_int(count, n - 1);
    return THR_RC_OK;
  }
  store_id(owner, THR_INVALID_ID);
  store_int(count, 0);
  if (pthread_mutex_unlock(mtx) != 0) {
    store_int(count, n);
    store_id(owner, self);
    return THR_RC_INVALID_PARAM;
  }
  return THR_RC_OK;
}

// Absolute wall-clock deadline ms milliseconds from now; false when the clock
// cannot be read.
bool deadline_after(int64_t ms, struct timespec *ts) {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) return false;
  ts->tv_sec = now.tv_sec + ms / 1000;
  long nsec = now.tv_usec * 1000L + (long)(ms % 1000) * 1000000L;
  if (nsec > 999999999L) {
    ts->tv_sec += 1;
    nsec -= 1000000000L;
  } else if (nsec < 0) { // negative time-outs: a deadline in the past
    ts->tv_sec -= 1;
    nsec += 1000000000L;
  }
  ts->tv_nsec = nsec;
  return true;
}

// Waits on cond (its mutex held) until take() succeeds: without limit for
// ms -1, not at all for 0, else until the deadline. 0, 15 or 12.
template <class Take>
THR_RC wait_to_take(pthread_cond_t *cond, pthread_mutex_t *mtx, int64_t ms, const struct timespec *deadline,
                    Take take) {
  for (;;) {
    if (take()) return THR_RC_OK;
    if (ms == 0) return THR_RC_TIMEOUT;
    int rc = ms == -1 ? pthread_cond_wait(cond, mtx) : pthread_cond_timedwait(cond, mtx, deadline);
    if (rc == ETIMEDOUT) return THR_RC_TIMEOUT;
    if (rc != 0) return THR_RC_OS_ERROR;
  }
}

} // namespace

KUV_BEGIN_C

int ThrIsThreaded(void) { return __atomic_load_n(&thr_threaded, __ATOMIC_ACQUIRE); }

const char *ThrErrToStr(int code) {
  if (code < 0 || code > THR_RC_TIMEOUT) return "Error code not defined by the thread library.";
  return thr_err_text[code];
}

// Plain mutex.

THR_RC ThrMtxInit(THR_MTX *mtx, const char *name) {
  (void)name;
  return pthread_mutex_init(mtx, nullptr) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

THR_RC ThrMtxLock(THR_MTX *mtx) {
  if (!threaded()) return THR_RC_OK;
  return pthread_mutex_lock(mtx) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

THR_RC ThrMtxTryLock(THR_MTX *mtx) {
  if (!threaded()) return THR_RC_OK;
  return pthread_mutex_trylock(mtx) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

THR_RC ThrMtxUnlock(THR_MTX *mtx) {
  if (!threaded()) return THR_RC_OK;
  return pthread_mutex_unlock(mtx) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

THR_RC ThrMtxDelete(THR_MTX *mtx) {
  if (!ThrIsInitDone()) return THR_RC_NOT_INIT;
  return pthread_mutex_destroy(mtx) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

// Recursive mutex.

THR_RC ThrRecMtxInit(THR_REC_MTX *mtx, const char *tag) {
  // The owner field counts the relocks, as for the critical section.
  THR_RC rc = init_platform_mutex(&mtx->mutex, false);
  if (rc != THR_RC_OK) return rc;
  store_int(&mtx->lockcount, 0);
  store_id(&mtx->owner, THR_INVALID_ID);
  mtx->tag = tag_copy(tag);
  return THR_RC_OK;
}

THR_RC ThrRecMtxLock(THR_REC_MTX *mtx) { return recursive_lock(&mtx->mutex, &mtx->lockcount, &mtx->owner); }

THR_RC ThrRecMtxUnlock(THR_REC_MTX *mtx) {
  return recursive_unlock(&mtx->mutex, &mtx->lockcount, &mtx->owner, "ThrRecMtxUnlock", mtx->tag);
}

THR_RC ThrRecMtxDelete(THR_REC_MTX *mtx) {
  if (!ThrIsInitDone()) return THR_RC_NOT_INIT;
  free(mtx->tag);
  mtx->tag = nullptr;
  return pthread_mutex_destroy(&mtx->mutex) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

// Generic mutex.

THR_RC ThrGenericMtxInit(THR_GENERIC_MTX *mtx, int flags, const char *tag) {
#ifdef KUV_MACOS
  if (pthread_cond_init(&mtx->cond, nullptr) != 0) return THR_RC_OS_ERROR;
  if (pthread_mutex_init(&mtx->mutex, nullptr) != 0) {
    pthread_cond_destroy(&mtx->cond);
    return THR_RC_OS_ERROR;
  }
#else
  THR_RC rc = init_platform_mutex(&mtx->mutex, (flags & THR_GENERIC_MTX_RECURSIVE) != 0);
  if (rc != THR_RC_OK) return rc;
#endif
  mtx->flags = (uint32_t)flags;
  store_id(&mtx->owner, THR_INVALID_ID);
  store_int(&mtx->lockcount, 0);
  mtx->tag = tag_copy(tag);
  store_magic(&mtx->magic, THR_GENERIC_MTX_MAGIC);
  return THR_RC_OK;
}

#ifdef KUV_MACOS

THR_RC ThrGenericMtxLock(THR_GENERIC_MTX *mtx, int64_t ms) {
  if (load_magic(&mtx->magic) != THR_GENERIC_MTX_MAGIC) return THR_RC_INVALID_PARAM;
  const bool recursive = (mtx->flags & THR_GENERIC_MTX_RECURSIVE) != 0;
  const THR_ID self = ThrGetCurrentId();
  // As on Linux, a negative time-out other than -1 is a deadline in the past.
  struct timespec deadline = {0, 0};
  if (ms != -1 && ms != 0 && !deadline_after(ms, &deadline)) return THR_RC_OS_ERROR;
  if (pthread_mutex_lock(&mtx->mutex) != 0) return THR_RC_OS_ERROR;
  THR_RC rc = wait_to_take(&mtx->cond, &mtx->mutex, ms, &deadline, [&] {
    const int n = load_int(&mtx->lockcount);
    if (n != 0 && !(recursive && ThrIdEqual(load_id(&mtx->owner), self))) return false;
    store_id(&mtx->owner, self);
    store_int(&mtx->lockcount, n + 1);
    return true;
  });
  pthread_mutex_unlock(&mtx->mutex);
  return rc;
}

THR_RC ThrGenericMtxUnlock(THR_GENERIC_MTX *mtx) {
  if (load_magic(&mtx->magic) != THR_GENERIC_MTX_MAGIC) return THR_RC_INVALID_PARAM;
  if (pthread_mutex_lock(&mtx->mutex) != 0) return THR_RC_OS_ERROR;
  const int n = load_int(&mtx->lockcount) - 1;
  if (n < 0) panic_unbalanced("ThrGenericMtxUnlock", mtx->tag);
  // As on Linux, only the holder unlocks.
  if (!ThrIdEqual(load_id(&mtx->owner), ThrGetCurrentId())) {
    pthread_mutex_unlock(&mtx->mutex);
    return THR_RC_INVALID_PARAM;
  }
  store_int(&mtx->lockcount, n);
  int signalled = 0;
  if (n == 0) {
    store_id(&mtx->owner, THR_INVALID_ID);
    // Every waiter looks again: a single wake-up could go to one whose wait
    // just timed out, and the others would sleep on a free mutex.
    signalled = pthread_cond_broadcast(&mtx->cond);
  }
  pthread_mutex_unlock(&mtx->mutex);
  return signalled == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

THR_RC ThrGenericMtxDelete(THR_GENERIC_MTX *mtx) {
  if (!ThrIsInitDone()) return THR_RC_NOT_INIT;
  if (load_magic(&mtx->magic) != THR_GENERIC_MTX_MAGIC) return THR_RC_INVALID_PARAM;
  free(mtx->tag);
  mtx->tag = nullptr;
  store_magic(&mtx->magic, 0);
  int c = pthread_cond_destroy(&mtx->cond);
  int m = pthread_mutex_destroy(&mtx->mutex);
  return c == 0 && m == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

#else

THR_RC ThrGenericMtxLock(THR_GENERIC_MTX *mtx, int64_t ms) {
  if (load_magic(&mtx->magic) != THR_GENERIC_MTX_MAGIC) return THR_RC_INVALID_PARAM;
  if (ms == -1) {
    if (pthread_mutex_lock(&mtx->mutex) != 0) return THR_RC_OS_ERROR;
  } else if (ms == 0) {
    if (pthread_mutex_trylock(&mtx->mutex) != 0) return THR_RC_TIMEOUT;
  } else {
    struct timespec deadline;
    if (!deadline_after(ms, &deadline)) return THR_RC_OS_ERROR;
    int rc = pthread_mutex_timedlock(&mtx->mutex, &deadline);
    if (rc == ETIMEDOUT) return THR_RC_TIMEOUT;
    if (rc != 0) return THR_RC_OS_ERROR;
  }
  note_locked(&mtx->lockcount, &mtx->owner);
  return THR_RC_OK;
}

THR_RC ThrGenericMtxUnlock(THR_GENERIC_MTX *mtx) {
  if (load_magic(&mtx->magic) != THR_GENERIC_MTX_MAGIC) return THR_RC_INVALID_PARAM;
  return counted_unlock(&mtx->mutex, &mtx->lockcount, &mtx->owner, "ThrGenericMtxUnlock", mtx->tag);
}

THR_RC ThrGenericMtxDelete(THR_GENERIC_MTX *mtx) {
  if (!ThrIsInitDone()) return THR_RC_NOT_INIT;
  if (load_magic(&mtx->magic) != THR_GENERIC_MTX_MAGIC) return THR_RC_INVALID_PARAM;
  free(mtx->tag);
  mtx->tag = nullptr;
  store_magic(&mtx->magic, 0);
  return pthread_mutex_destroy(&mtx->mutex) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

#endif

// Critical section.

THR_RC ThrCSInit2(THR_CS *cs, const char *tag) {
  if (!ThrIsInitDone()) {
    THR_RC rc = ThrLibInit();
    if (rc != THR_RC_OK) return rc;
  }
  if (pthread_mutex_lock(&cs_mutex) != 0) return THR_RC_OS_ERROR;
  if (load_magic(&cs->magic) == THR_CS_MAGIC) {
    pthread_mutex_unlock(&cs_mutex);
    return THR_RC_EXISTS;
  }
  // The owner field counts the relocks, so the platform mutex need not.
  THR_RC rc = init_platform_mutex(&cs->mutex, false);
  if (rc == THR_RC_OK) {
    store_int(&cs->lockcount, 0);
    store_id(&cs->owner, THR_INVALID_ID);
    cs->tag = tag_copy(tag);
    store_magic(&cs->magic, THR_CS_MAGIC);
  }
  pthread_mutex_unlock(&cs_mutex);
  return rc;
}

// Threaded mode is entered after the library's set-up and left before its
// end, so a section set up in it needs no further check.
THR_RC ThrCSLock(THR_CS *cs) {
  if (!threaded()) return THR_RC_OK;
  if (load_magic(&cs->magic) != THR_CS_MAGIC) {
    if (!init_done()) {
      THR_RC rc = ThrLibInit();
      if (rc != THR_RC_OK) return rc;
    }
    (void)ThrCSInit2(cs, nullptr);
    if (load_magic(&cs->magic) != THR_CS_MAGIC) return THR_RC_INTERNAL;
  }
  return recursive_lock(&cs->mutex, &cs->lockcount, &cs->owner);
}

THR_RC ThrCSUnlock(THR_CS *cs) {
  if (!threaded()) return THR_RC_OK;
  if (load_magic(&cs->magic) != THR_CS_MAGIC) return THR_RC_NOT_INIT;
  return recursive_unlock(&cs->mutex, &cs->lockcount, &cs->owner, "ThrCSUnlock", cs->tag);
}

THR_RC ThrCSDelete(THR_CS *cs) {
  if (!threaded()) return THR_RC_OK;
  if (!ThrIsInitDone()) return THR_RC_NOT_INIT;
  if (pthread_mutex_lock(&cs_mutex) != 0) return THR_RC_OS_ERROR;
  if (load_magic(&cs->magic) != THR_CS_MAGIC) {
    pthread_mutex_unlock(&cs_mutex);
    return THR_RC_NOT_INIT;
  }
  store_magic(&cs->magic, 0);
  free(cs->tag);
  cs->tag = nullptr;
  THR_RC rc = pthread_mutex_destroy(&cs->mutex) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
  pthread_mutex_unlock(&cs_mutex);
  return rc;
}

// Event: a flag with a condition variable.

THR_RC ThrEvtInit(THR_EVT *evt) {
  if (pthread_cond_init(&evt->cond, nullptr) != 0) return THR_RC_OS_ERROR;
  if (pthread_mutex_init(&evt->mutex, nullptr) != 0) {
    pthread_cond_destroy(&evt->cond);
    return THR_RC_OS_ERROR;
  }
  evt->signalled = 0;
  return THR_RC_OK;
}

THR_RC ThrEvtSet(THR_EVT *evt) {
  if (!threaded()) return THR_RC_OK;
  if (pthread_mutex_lock(&evt->mutex) != 0) return THR_RC_OS_ERROR;
  evt->signalled = 1;
  int sig = pthread_cond_signal(&evt->cond);
  int unl = pthread_mutex_unlock(&evt->mutex);
  return sig == 0 && unl == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

THR_RC ThrEvtReset(THR_EVT *evt) {
  if (!threaded()) return THR_RC_OK;
  if (pthread_mutex_lock(&evt->mutex) != 0) return THR_RC_OS_ERROR;
  evt->signalled = 0;
  return pthread_mutex_unlock(&evt->mutex) == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

static THR_RC evt_wait(THR_EVT *evt, int ms, bool reset) {
  if (!threaded()) return THR_RC_OK;
  struct timespec deadline = {0, 0};
  if (ms != -1 && ms != 0) (void)deadline_after(ms, &deadline);
  if (pthread_mutex_lock(&evt->mutex) != 0) return THR_RC_OS_ERROR;
  THR_RC result = wait_to_take(&evt->cond, &evt->mutex, ms, &deadline, [&] {
    if (evt->signalled != 1) return false;
    if (reset) evt->signalled = 0;
    return true;
  });
  if (pthread_mutex_unlock(&evt->mutex) != 0) return THR_RC_OS_ERROR;
  return result;
}

THR_RC ThrEvtWait(THR_EVT *evt, int ms) { return evt_wait(evt, ms, false); }

THR_RC ThrEvtWaitReset(THR_EVT *evt, int ms) { return evt_wait(evt, ms, true); }

THR_RC ThrEvtDelete(THR_EVT *evt) {
  if (!ThrIsInitDone()) return THR_RC_NOT_INIT;
  int m = pthread_mutex_destroy(&evt->mutex);
  int c = pthread_cond_destroy(&evt->cond);
  return m == 0 && c == 0 ? THR_RC_OK : THR_RC_OS_ERROR;
}

// Semaphore: a plain mutex, an event and a count.

THR_RC ThrSemInit(THR_SEM *sem, int value) {
  if (ThrMtxInit(&sem->mutex, "thr semaphore") != THR_RC_OK) return THR_RC_OS_ERROR;
  THR_RC rc = ThrEvtInit(&sem->event);
  if (rc != THR_RC_OK) return rc;
  sem->value = value;
  return THR_RC_OK;
}

THR_RC ThrSemUp(THR_SEM *sem, int amount) {
  THR_RC rc = ThrMtxLock(&sem->mutex);
  if (rc != THR_RC_OK) return rc;
  (void)ThrEvtSet(&sem->event);
  sem->value += amount;
  return ThrMtxUnlock(&sem->mutex);
}

THR_RC ThrSemDown(THR_SEM *sem, int amount) {
  if (amount != 1) return THR_RC_NOT_SUPPORTED;
  THR_RC rc = ThrMtxLock(&sem->mutex);
  if (rc != THR_RC_OK) return rc;
  while (sem->value == 0) {
    // Outside threaded mode nothing could ever raise the value while we wait.
    if (!threaded()) return THR_RC_DEADLOCK;
    if ((rc = ThrMtxUnlock(&sem->mutex)) != THR_RC_OK) return rc;
    if ((rc = ThrEvtWaitReset(&sem->event, -1)) != THR_RC_OK) return rc;
    (void)ThrMtxLock(&sem->mutex);
    if (sem->value > 1) (void)ThrEvtSet(&sem->event);
  }
  sem->value -= 1;
  return ThrMtxUnlock(&sem->mutex);
}

THR_RC ThrSemDelete(THR_SEM *sem) {
  (void)ThrEvtDelete(&sem->event);
  return ThrMtxDelete(&sem->mutex);
}

// Read-write lock preferring writers.

THR_RC ThrRwlInit(THR_RWL *rwl) {
  if (ThrMtxInit(&rwl->mutex, "thr rwlock") != THR_RC_OK) return THR_RC_OS_ERROR;
  THR_RC rc = ThrEvtInit(&rwl->readers);
  if (rc != THR_RC_OK) return rc;
  if ((rc = ThrEvtInit(&rwl->writer)) != THR_RC_OK) return rc;
  rwl->state = 0;
  rwl->waitingwriters = 0;
  return THR_RC_OK;
}

THR_RC ThrRwlSharedLock(THR_RWL *rwl, int ms) {
  for (bool first = true;; first = false) {
    THR_RC rc = ThrMtxLock(&rwl->mutex);
    if (rc != THR_RC_OK) return rc;
    bool taken = rwl->state >= 0 && rwl->waitingwriters == 0;
    if (taken) rwl->state += 1;
    if ((rc = ThrMtxUnlock(&rwl->mutex)) != THR_RC_OK) return rc;
    if (taken) {
      // A woken reader passes the wake-up on to the next waiting one. Only a
      // reader that got the lock does so: a blocked one would wake itself and spin.
      if (!first) (void)ThrEvtSet(&rwl->readers);
      return THR_RC_OK;
    }
    if (ms == 0) return THR_RC_TIMEOUT;
    if (!threaded()) return THR_RC_DEADLOCK;
    if ((rc = ThrEvtWaitReset(&rwl->readers, ms)) != THR_RC_OK) return rc;
  }
}

THR_RC ThrRwlExclusiveLock(THR_RWL *rwl, int ms) {
  THR_RC saved = THR_RC_OK;
  bool first = true;
  for (;;) {
    THR_RC rc = ThrMtxLock(&rwl->mutex);
    if (rc != THR_RC_OK) return rc;
    if (first) rwl->waitingwriters += 1;
    first = false;
    bool taken = false;
    bool withdrawn = false;
    if (rwl->state == 0) {
      rwl->waitingwriters -= 1;
      rwl->state = -1;
      taken = true;
    } else if (ms == 0 || !threaded()) {
      rwl->waitingwriters -= 1;
      withdrawn = true;
    }
    // Readers held back only by this announcement may go on now.
    bool wake_readers = withdrawn && rwl->waitingwriters == 0 && rwl->state >= 0;
    if ((rc = ThrMtxUnlock(&rwl->mutex)) != THR_RC_OK) return rc;
    if (taken) return THR_RC_OK;
    if (withdrawn) {
      if (wake_readers) (void)ThrEvtSet(&rwl->readers);
      if (ms != 0) return THR_RC_DEADLOCK; // outside threaded mode nobody frees it
      return saved != THR_RC_OK ? saved : THR_RC_TIMEOUT;
    }
    rc = ThrEvtWaitReset(&rwl->writer, ms);
    if (rc != THR_RC_OK) {
      saved = rc;
      ms = 0;
    }
  }
}

THR_RC ThrRwlUnlock(THR_RWL *rwl) {
  THR_RC rc = ThrMtxLock(&rwl->mutex);
  if (rc != THR_RC_OK) return rc;
  if (rwl->state == 0) { // nobody holds it
    (void)ThrMtxUnlock(&rwl->mutex);
    return THR_RC_INVALID_PARAM;
  }
  if (rwl->state == -1)
    rwl->state = 0;
  else
    rwl->state -= 1;
  bool writers = rwl->waitingwriters > 0;
  int state = rwl->state;
  if ((rc = ThrMtxUnlock(&rwl->mutex)) != THR_RC_OK) return rc;
  if (writers) return state == 0 ? ThrEvtSet(&rwl->writer) : THR_RC_OK;
  return ThrEvtSet(&rwl->readers);
}

THR_RC ThrRwlDelete(THR_RWL *rwl) {
  (void)ThrEvtDelete(&rwl->writer);
  (void)ThrEvtDelete(&rwl->readers);
  return ThrMtxDelete(&rwl->mutex);
}

KUV_END_C
