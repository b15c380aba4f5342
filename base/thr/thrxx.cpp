// Thread library, portable layer: process start and end, the thread table,
// creation and waiting, thread keys and shared counters.
#include "base/thr/thrxx.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "base/thr/thruxi.h"

KUV_BEGIN_C
int thr_init_done = 0;
int thr_threaded = 0;
KUV_END_C

namespace {

int thr_shr_lib = 0;
bool thr_atexit_done = false;

// Serialises the process-level start and end against each other.
pthread_mutex_t thr_init_mutex = PTHREAD_MUTEX_INITIALIZER;

pthread_mutex_t cs_thrlib; // key registry
pthread_mutex_t cs_thrtab; // thread table
pthread_mutex_t cs_thrinc; // wait-all flag, shared counters
pthread_mutex_t cs_thrloc; // no user
// Signalled under cs_thrtab when a thread of the table has ended.
pthread_cond_t thr_end_cond;
unsigned thr_end_gen = 0;

struct ThrEntry {
  THR_ID id;
  THR_ID pid;
  char detached;
  bool created; // started by ThrCreate2, so its end is ours to report
  bool ended;   // its start routine is over; a join returns at once
  bool joining; // a ThrWait or ThrExitCode is joining it
  unsigned long serial;
  ThrEntry *next;
};

ThrEntry *thr_head_ptr = nullptr;
ThrEntry *thr_tail_ptr = nullptr;
int thr_id_count = 0;
int thr_detached_count = 0;
unsigned long thr_serial = 0;

struct ThrKeyReg {
  THR_KEY_DESTRUCTOR destructor;
  int key;
  ThrKeyReg *next;
};
ThrKeyReg *thr_dest_table = nullptr;

char thr_waitall_lock = 0;

// Every thread in the table carries a value under this key, so that its end
// is noticed without ever signalling or joining an id that may be stale.
pthread_once_t thr_exit_once = PTHREAD_ONCE_INIT;
pthread_key_t thr_exit_key;
bool thr_exit_key_ok = false;

inline bool threaded() { return __atomic_load_n(&thr_threaded, __ATOMIC_ACQUIRE) != 0; }

// All table helpers below run under cs_thrtab.

void table_append(ThrEntry *e) {
  e->serial = ++thr_serial;
  e->next = nullptr;
  if (thr_tail_ptr != nullptr)
    thr_tail_ptr->next = e;
  else
    thr_head_ptr = e;
  thr_tail_ptr = e;
  thr_id_count++;
  if (e->detached) thr_detached_count++;
}

ThrEntry *table_find(THR_ID id) {
  for (ThrEntry *e = thr_head_ptr; e != nullptr; e = e->next)
    if (e->id == id) return e;
  return nullptr;
}

ThrEntry *table_find_serial(unsigned long serial) {
  for (ThrEntry *e = thr_head_ptr; e != nullptr; e = e->next)
    if (e->serial == serial) return e;
  return nullptr;
}

void table_unlink(ThrEntry *e) {
  ThrEntry *prev = nullptr;
  for (ThrEntry *p = thr_head_ptr; p != nullptr; prev = p, p = p->next) {
    if (p != e) continue;
    if (prev != nullptr)
      prev->next = p->next;
    else
      thr_head_ptr = p->next;
    if (thr_tail_ptr == p) thr_tail_ptr = prev;
    thr_id_count--;
    if (p->detached) thr_detached_count--;
    free(p);
    return;
  }
}

void table_clear() {
  while (thr_head_ptr != nullptr) table_unlink(thr_head_ptr);
}

void thr_on_exit(void *) {
  if (!ThrIsInitDone() || pthread_mutex_lock(&cs_thrtab) != 0) return;
  ThrEntry *e = table_find(ThrGetCurrentId());
  if (e != nullptr) {
    if (e->created && !e->detached) {
      e->ended = true;
      thr_end_gen++;
      pthread_cond_broadcast(&thr_end_cond);
    } else {
      // Nobody can join it: drop it before its id can be reused.
      table_unlink(e);
    }
  }
  pthread_mutex_unlock(&cs_thrtab);
}

void exit_key_create() { thr_exit_key_ok = pthread_key_create(&thr_exit_key, thr_on_exit) == 0; }

void mark_thread() {
  pthread_once(&thr_exit_once, exit_key_create);
  if (thr_exit_key_ok) (void)pthread_setspecific(thr_exit_key, (void *)1);
}

// Registers the calling thread (under cs_thrtab). Failures are ignored.
void register_self() {
  ThrEntry *e = static_cast<ThrEntry *>(calloc(1, sizeof(ThrEntry)));
  if (e == nullptr) return;
  e->id = e->pid = ThrGetCurrentId();
  if (pthread_mutex_lock(&cs_thrtab) != 0) {
    free(e);
    return;
  }
  table_append(e);
  pthread_mutex_unlock(&cs_thrtab);
  mark_thread();
}

struct ThrStart {
  THR_START_ROUTINE start;
  void *arg;
};

void *thr_start(void *p) {
  ThrStart s = *static_cast<ThrStart *>(p);
  free(p);
  mark_thread();
  return s.start(s.arg);
}

void set_value(void **out, void *value) {
  if (out != nullptr) *out = value;
}

// Removes the entry with this serial (if still there) under cs_thrtab.
void remove_serial(unsigned long serial) {
  if (pthread_mutex_lock(&cs_thrtab) != 0) return;
  ThrEntry *e = table_find_serial(serial);
  if (e != nullptr) table_unlink(e);
  pthread_mutex_unlock(&cs_thrtab);
}

// Joins the thread of entry e, found under cs_thrtab, which the caller still
// holds: the entry is marked so that nobody else joins it, the table is
// released for the join, and the entry leaves the table afterwards, except
// after a join refused as a deadlock (13), which leaves it for another try.
THR_RC join_entry(ThrEntry *e, THR_RC (*join)(THR_ID, void **), void **value) {
  e->joining = true;
  unsigned long serial = e->serial;
  THR_ID pid = e->pid;
  pthread_mutex_unlock(&cs_thrtab);
  void *v = nullptr;
  THR_RC rc = join(pid, &v);
  if (rc == THR_RC_DEADLOCK) {
    if (pthread_mutex_lock(&cs_thrtab) == 0) {
      ThrEntry *k = table_find_serial(serial);
      if (k != nullptr) k->joining = false;
      pthread_mutex_unlock(&cs_thrtab);
    }
    return rc;
  }
  remove_serial(serial);
  if (rc == THR_RC_OK) set_value(value, v);
  return rc;
}

void set_waitall_flag(char v) {
  pthread_mutex_lock(&cs_thrinc);
  thr_waitall_lock = v;
  pthread_mutex_unlock(&cs_thrinc);
}

// True when the flag was free and is now ours.
bool take_waitall_flag() {
  if (pthread_mutex_lock(&cs_thrinc) != 0) return false;
  bool ok = thr_waitall_lock == 0;
  if (ok) thr_waitall_lock = 1;
  pthread_mutex_unlock(&cs_thrinc);
  return ok;
}

// Waits for every other thread in the table, one after another.
THR_RC wait_for_all(void **value) {
  if (!take_waitall_flag()) return THR_RC_DEADLOCK;
  THR_ID self = ThrGetCurrentId();
  THR_RC result = THR_RC_OK;
  void *last = nullptr;
  // A thread whose join would deadlock stays in the table; never pick it again.
  std::vector<THR_ID> skip;
  for (;;) {
    if (pthread_mutex_lock(&cs_thrtab) != 0) {
      result = THR_RC_OS_ERROR;
      break;
    }
    ThrEntry *candidate = nullptr;
    for (ThrEntry *e = thr_head_ptr; e != nullptr && candidate == nullptr; e = e->next) {
      if (e->id == self || e->joining) continue;
      bool skipped = false;
      for (THR_ID s : skip) skipped = skipped || s == e->id;
      if (!skipped) candidate = e;
    }
    THR_ID cid = candidate != nullptr ? candidate->id : THR_INVALID_ID;
    pthread_mutex_unlock(&cs_thrtab);
    if (candidate == nullptr) break;
    if (cid == THR_INVALID_ID) {
      result = THR_RC_INTERNAL;
      break;
    }
    void *v = nullptr;
    THR_RC rc = ThrWait(cid, &v);
    if (rc != THR_RC_OK) {
      result = rc;
      if (rc == THR_RC_DEADLOCK) skip.push_back(cid);
    } else if (v != nullptr) {
      last = v;
    }
  }
  set_waitall_flag(0);
  set_value(value, last);
  return result;
}

} // namespace

KUV_BEGIN_C

int ThrIsInitDone(void) { return __atomic_load_n(&thr_init_done, __ATOMIC_ACQUIRE); }

THR_RC ThrLibInit(void) {
  if (ThrIsInitDone()) return THR_RC_OK;
  pthread_mutex_lock(&thr_init_mutex);
  if (thr_init_done) {
    pthread_mutex_unlock(&thr_init_mutex);
    return THR_RC_OK;
  }
  (void)ThrIInit();
  (void)ThrPModInit();
  pthread_mutex_t *mutexes[] = {&cs_thrlib, &cs_thrtab, &cs_thrinc, &cs_thrloc};
  size_t made = 0;
  for (; made < 4; made++)
    if (pthread_mutex_init(mutexes[made], nullptr) != 0) break;
  pthread_condattr_t ca;
  bool cond_ok = made == 4 && pthread_condattr_init(&ca) == 0;
  if (cond_ok) {
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    cond_ok = pthread_cond_init(&thr_end_cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
  }
  if (!cond_ok) {
    while (made > 0) pthread_mutex_destroy(mutexes[--made]);
    pthread_mutex_unlock(&thr_init_mutex);
    return THR_RC_OS_ERROR;
  }
  thr_waitall_lock = 0;
  register_self();
  __atomic_store_n(&thr_init_done, 1, __ATOMIC_RELEASE);
  if (!thr_shr_lib && !thr_atexit_done) {
    thr_atexit_done = true;
    atexit([] { (void)ThrProcExit(); });
  }
  pthread_mutex_unlock(&thr_init_mutex);
  return THR_RC_OK;
}

THR_RC ThrProcInit(void) {
  THR_RC rc = ThrLibInit();
  if (rc == THR_RC_OK) __atomic_store_n(&thr_threaded, 1, __ATOMIC_RELEASE);
  return rc;
}

THR_RC ThrProcExit(void) {
  pthread_mutex_lock(&thr_init_mutex);
  if (!thr_init_done) {
    pthread_mutex_unlock(&thr_init_mutex);
    return THR_RC_OK;
  }
  if (pthread_mutex_lock(&cs_thrtab) == 0) {
    table_clear();
    pthread_mutex_unlock(&cs_thrtab);
  }
  (void)ThrPModExit();
  (void)ThrIExit();
  // Back to single-threaded first, so that no caller picks up a mutex that is
  // being destroyed.
  __atomic_store_n(&thr_threaded, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&thr_init_done, 0, __ATOMIC_RELEASE);
  pthread_cond_destroy(&thr_end_cond);
  pthread_mutex_destroy(&cs_thrtab);
  pthread_mutex_destroy(&cs_thrlib);
  pthread_mutex_destroy(&cs_thrinc);
  int rc = pthread_mutex_destroy(&cs_thrloc);
  pthread_mutex_unlock(&thr_init_mutex);
  return rc;
}

void ThrSharedLibraryAware(void) {
  pthread_mutex_lock(&thr_init_mutex);
  thr_shr_lib = 1;
  pthread_mutex_unlock(&thr_init_mutex);
}

THR_RC ThrCreate(THR_START_ROUTINE start, void *arg, THR_ID *id) {
  THR_ATTR attr = {0, 0, 0};
  return ThrCreate2(&attr, start, arg, id);
}

THR_RC ThrCreate2(const THR_ATTR *attr, THR_START_ROUTINE start, void *arg, THR_ID *id) {
  *id = THR_INVALID_ID;
  if (!threaded()) return THR_RC_NOT_INIT;
  if (start == nullptr) return THR_RC_INVALID_PARAM;
  ThrStart *s = static_cast<ThrStart *>(malloc(sizeof(ThrStart)));
  if (s == nullptr) return THR_RC_NO_RESOURCES;
  s->start = start;
  s->arg = arg;
  ThrEntry *e = static_cast<ThrEntry *>(calloc(1, sizeof(ThrEntry)));
  // The table stays locked until the new thread is registered, so that even a
  // thread that ends at once finds its entry.
  if (pthread_mutex_lock(&cs_thrtab) != 0) {
    free(s);
    free(e);
    return THR_RC_OS_ERROR;
  }
  THR_ID tid, pid;
  THR_RC rc = ThrPCreate(attr, thr_start, s, &tid, &pid);
  if (rc != THR_RC_OK) {
    pthread_mutex_unlock(&cs_thrtab);
    free(s);
    free(e);
    return rc;
  }
  if (e != nullptr) {
    e->id = tid;
    e->pid = pid;
    e->detached = attr != nullptr && attr->detachstate == THR_DETACHED;
    e->created = true;
    table_append(e);
  }
  pthread_mutex_unlock(&cs_thrtab);
  *id = tid;
  return THR_RC_OK;
}

THR_RC ThrDetach(THR_ID id) {
  if (!threaded()) return THR_RC_NOT_INIT;
  if (pthread_mutex_lock(&cs_thrtab) != 0) return THR_RC_OS_ERROR;
  ThrEntry *e = table_find(id);
  if (e == nullptr || e->joining) {
    pthread_mutex_unlock(&cs_thrtab);
    return THR_RC_BAD_ID;
  }
  if (!e->detached) {
    e->detached = 1;
    thr_detached_count++;
  }
  // Detached under the table lock: the entry (so the id) is known to be live.
  THR_RC rc = ThrPDetach(e->pid);
  if (e->ended) table_unlink(e); // it will not report its end again
  pthread_mutex_unlock(&cs_thrtab);
  return rc;
}

THR_RC ThrCancel(THR_ID id) {
  if (!threaded()) return THR_RC_NOT_INIT;
  if (pthread_mutex_lock(&cs_thrtab) != 0) return THR_RC_OS_ERROR;
  ThrEntry *e = table_find(id);
  THR_RC rc;
  if (e != nullptr) {
    rc = ThrPCancel(e->pid);
    if (rc == THR_RC_OK) table_unlink(e);
  } else {
    // An id outside the table may be stale; only the caller's own is safe.
    rc = ThrIdEqual(id, ThrGetCurrentId()) ? ThrPCancel(id) : THR_RC_BAD_ID;
  }
  pthread_mutex_unlock(&cs_thrtab);
  return rc;
}

THR_RC ThrKill(THR_ID id, int sig) {
  if (!threaded()) return THR_RC_NOT_INIT;
  if (ThrIdEqual(id, ThrGetCurrentId())) return ThrPKill(id, sig);
  if (pthread_mutex_lock(&cs_thrtab) != 0) return THR_RC_OS_ERROR;
  ThrEntry *e = table_find(id);
  THR_RC rc = e == nullptr || e->ended ? THR_RC_BAD_ID : ThrPKill(e->pid, sig);
  pthread_mutex_unlock(&cs_thrtab);
  return rc;
}

void ThrExit(void *value) { ThrPExit(value); }

THR_RC ThrExitCode(THR_ID id, void **value) {
  if (!threaded()) return THR_RC_NOT_INIT;
  if (ThrIdEqual(id, ThrGetCurrentId())) return THR_RC_ALIVE;
  if (pthread_mutex_lock(&cs_thrtab) != 0) return THR_RC_OS_ERROR;
  ThrEntry *e = table_find(id);
  if (e == nullptr || e->detached) {
    pthread_mutex_unlock(&cs_thrtab);
    return THR_RC_BAD_ID;
  }
  // A thread the library did not start leaves the table when it ends; one that
  // someone is joining is not ours to join.
  if (e->joining || !e->created) {
    pthread_mutex_unlock(&cs_thrtab);
    return THR_RC_ALIVE;
  }
  if (!e->ended) {
    // Its end may not have been reported (no key value); ask without blocking.
    void *v = nullptr;
    int rc = pthread_tryjoin_np((pthread_t)e->pid, &v);
    if (rc == 0) {
      table_unlink(e);
      pthread_mutex_unlock(&cs_thrtab);
      set_value(value, v);
      return THR_RC_OK;
    }
    pthread_mutex_unlock(&cs_thrtab);
    if (rc == EBUSY) return THR_RC_ALIVE;
    return rc == ESRCH || rc == EINVAL ? THR_RC_BAD_ID : THR_RC_OS_ERROR;
  }
  return join_entry(e, ThrPExitCode, value);
}

THR_RC ThrWait(THR_ID id, void **value) {
  if (!threaded()) return THR_RC_NOT_INIT;
  if (ThrIdEqual(id, ThrGetCurrentId())) return THR_RC_DEADLOCK;
  if (id == THR_INVALID_ID) return wait_for_all(value);
  if (pthread_mutex_lock(&cs_thrtab) != 0) return THR_RC_OS_ERROR;
  ThrEntry *e = table_find(id);
  // Not a thread we know (its id may be stale), or already being joined.
  if (e == nullptr || e->joining) {
    pthread_mutex_unlock(&cs_thrtab);
    return THR_RC_BAD_ID;
  }
  if (e->detached) { // the join would be refused
    table_unlink(e);
    pthread_mutex_unlock(&cs_thrtab);
    return THR_RC_BAD_ID;
  }
  return join_entry(e, ThrPWait, value);
}

THR_RC ThrWaitAll(THR_ID *which, void **value) {
  if (!threaded()) return THR_RC_NOT_INIT;
  if (!take_waitall_flag()) return THR_RC_DEADLOCK;
  THR_ID self = ThrGetCurrentId();
  THR_RC result;
  std::vector<THR_ID> ids;
  for (;;) {
    if (pthread_mutex_lock(&cs_thrtab) != 0) {
      *which = THR_INVALID_ID;
      result = THR_RC_OS_ERROR;
      break;
    }
    int others = 0;
    for (ThrEntry *e = thr_head_ptr; e != nullptr; e = e->next)
      if (!e->detached && e->id != self) others++;
    if (others == 0) {
      pthread_mutex_unlock(&cs_thrtab);
      *which = THR_INVALID_ID;
      result = THR_RC_DEADLOCK;
      break;
    }
    try {
      ids.clear();
      ids.reserve((size_t)thr_id_count);
    } catch (...) {
      pthread_mutex_unlock(&cs_thrtab);
      *which = THR_INVALID_ID;
      result = THR_RC_NO_MEMORY;
      break;
    }
    for (ThrEntry *e = thr_head_ptr; e != nullptr; e = e->next)
      if (e->id != self && e->id != THR_INVALID_ID) ids.push_back(e->pid);
    unsigned seen = thr_end_gen;
    pthread_mutex_unlock(&cs_thrtab);

    result = THR_RC_ALIVE;
    for (THR_ID id : ids) {
      void *v = nullptr;
      THR_RC rc = ThrExitCode(id, &v);
      if (rc == THR_RC_ALIVE || rc == THR_RC_BAD_ID) continue;
      if (rc == THR_RC_OK) {
        *which = id;
        set_value(value, v);
      } else {
        *which = THR_INVALID_ID;
      }
      result = rc;
      break;
    }
    if (result != THR_RC_ALIVE) break;
    // Nothing has ended yet: sleep until a thread ends, one second at most.
    if (pthread_mutex_lock(&cs_thrtab) == 0) {
      ThrPWaitAll(&thr_end_cond, &cs_thrtab, &thr_end_gen, seen);
      pthread_mutex_unlock(&cs_thrtab);
    }
  }
  set_waitall_flag(0);
  return result;
}

THR_RC ThrCleanup(void) {
  if (!ThrIsInitDone()) return THR_RC_BAD_ID;
  if (pthread_mutex_lock(&cs_thrtab) != 0) return THR_RC_OS_ERROR;
  ThrEntry *e = table_find(ThrGetCurrentId());
  if (e != nullptr) table_unlink(e);
  pthread_mutex_unlock(&cs_thrtab);
  return e != nullptr ? THR_RC_OK : THR_RC_BAD_ID;
}

THR_ID ThrGetCurrentId(void) { return (THR_ID)pthread_self(); }

int ThrIdEqual(THR_ID a, THR_ID b) { return a == b ? 1 : 0; }

char *ThrId2Str(char *buffer, THR_ID id) { return ThrPId2Str(buffer, id); }

void ThrTableCounts(int *entries, int *detached) {
  *entries = *detached = 0;
  if (!ThrIsInitDone() || pthread_mutex_lock(&cs_thrtab) != 0) return;
  *entries = thr_id_count;
  *detached = thr_detached_count;
  pthread_mutex_unlock(&cs_thrtab);
}

// Thread keys. The registry records which keys the library made; the
// destructors themselves are run by the platform.

THR_RC ThrKeyGet(THR_KEY *key, THR_KEY_DESTRUCTOR destructor) {
  // Locked whenever the library mutexes exist: callers may already be
  // threads even before threaded mode.
  bool locked = ThrIsInitDone() != 0;
  if (locked && pthread_mutex_lock(&cs_thrlib) != 0) return THR_RC_OS_ERROR;
  THR_RC rc = THR_RC_OK;
  int k = __atomic_load_n(key, __ATOMIC_ACQUIRE);
  bool known = false;
  if (k != -1)
    for (ThrKeyReg *r = thr_dest_table; r != nullptr && !known; r = r->next) known = r->key == k;
  if (known) {
    rc = THR_RC_EXISTS;
  } else {
    __atomic_store_n(key, -1, __ATOMIC_RELEASE);
    THR_KEY made = -1;
    rc = ThrPKeyGet(&made, destructor);
    if (rc == THR_RC_OK) {
      ThrKeyReg *r = static_cast<ThrKeyReg *>(malloc(sizeof(ThrKeyReg)));
      if (r != nullptr) {
        r->destructor = destructor;
        r->key = made;
        r->next = thr_dest_table;
        thr_dest_table = r;
      } else {
        rc = THR_RC_NO_MEMORY; // the key itself is usable
      }
      __atomic_store_n(key, made, __ATOMIC_RELEASE);
    }
  }
  if (locked) pthread_mutex_unlock(&cs_thrlib);
  return rc;
}

THR_RC ThrKeyDel(THR_KEY *key) {
  bool locked = ThrIsInitDone() != 0;
  if (locked && pthread_mutex_lock(&cs_thrlib) != 0) return THR_RC_OS_ERROR;
  int k = __atomic_load_n(key, __ATOMIC_ACQUIRE);
  THR_RC rc;
  if (k == -1) {
    rc = THR_RC_INVALID_PARAM;
  } else {
    rc = ThrPKeyDel(k);
    for (ThrKeyReg **pp = &thr_dest_table; *pp != nullptr; pp = &(*pp)->next) {
      if ((*pp)->key != k) continue;
      ThrKeyReg *r = *pp;
      *pp = r->next;
      free(r);
      break;
    }
    __atomic_store_n(key, -1, __ATOMIC_RELEASE);
  }
  if (locked) pthread_mutex_unlock(&cs_thrlib);
  return rc;
}

static THR_RC key_ensure(THR_KEY *key) {
  if (__atomic_load_n(key, __ATOMIC_ACQUIRE) != -1) return THR_RC_OK;
  THR_RC rc = ThrKeyGet(key, nullptr);
  return rc == THR_RC_EXISTS ? THR_RC_OK : rc;
}

THR_RC ThrKeyVarSet(THR_KEY *key, void *value) {
  THR_RC rc = key_ensure(key);
  if (rc != THR_RC_OK && rc != THR_RC_NO_MEMORY) return rc;
  return ThrPKeyVarSet(__atomic_load_n(key, __ATOMIC_ACQUIRE), value);
}

void *ThrKeyVarGet(THR_KEY *key) {
  THR_RC rc = key_ensure(key);
  if (rc != THR_RC_OK && rc != THR_RC_NO_MEMORY) return nullptr;
  return ThrPKeyVarGet(__atomic_load_n(key, __ATOMIC_ACQUIRE));
}

// Shared counters.

static int64_t var_change(int64_t *var, bool set, int64_t value) {
  bool locked = threaded() && pthread_mutex_lock(&cs_thrinc) == 0;
  int64_t result = set ? (*var = value) : (*var += value);
  if (locked) pthread_mutex_unlock(&cs_thrinc);
  return result;
}

int64_t ThrVarSet(int64_t *var, int64_t value) { return var_change(var, true, value); }
int64_t ThrVarIncrement(int64_t *var) { return var_change(var, false, 1); }
int64_t ThrVarDecrement(int64_t *var) { return var_change(var, false, -1); }

void *ThrMalloc(size_t size) { return malloc(size); }

int ThrFree(void *ptr) {
  free(ptr);
  return 0;
}

void ThrCleanupKeyMem(void) {}

void ThrSetMemHdl(void) {}

KUV_END_C
