// Thread library: POSIX platform layer, the per-thread block and the
// thread-safe editions of the standard library's static-result calls.
#include "base/thr/thruxi.h"

#ifdef KUV_MACOS
#include "base/thr/thrmac.h"
#endif

#include <errno.h>
#ifndef KUV_MACOS
#include <link.h>
#endif
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "flat/strrfb.h"
#include "krn/rscp/rscpsca7.h"

// The replacements below take the standard names, so every call of them in the
// library binds here; they must never leave the library.
#define THR_STD KUV_HIDDEN

namespace {

// This is the key of the per-thread block. ThrIGlobGet creates it on first use when it reads -1,
// and ThrIDestructor leaves the slot alone while the key is -1.
THR_KEY thr_tsd_key = THR_KEY_INIT;

THR_RC map_create_error(int rc) {
  // EAGAIN and ENOMEM mean a lack of resources; every other create error is an OS error.
  return rc == EAGAIN || rc == ENOMEM ? THR_RC_NO_RESOURCES : THR_RC_OS_ERROR;
}

#ifndef KUV_MACOS
// The platform keeps the thread-local storage of the objects loaded (and
// its own thread record) at the top of a new thread's stack: what it takes
// of a stack size before the thread has any. Summed over every object
// loaded, which is more than the static block holds, never less.
size_t stack_taken_by_platform(void) {
  size_t tls = 0;
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        // Each PT_TLS segment adds its memory size rounded up to its alignment: 100 bytes aligned
        // to 64 count as 128.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_TLS) continue;
          // An alignment of 0 or 1 counts as 1, which keeps the division defined.
          size_t align = ph.p_align > 1 ? ph.p_align : 1;
          *static_cast<size_t *>(data) += (ph.p_memsz + align - 1) / align * align;
        }
        // Returning 0 lets dl_iterate_phdr go on to the next loaded object.
        return 0;
      },
      &tls);
  // The thread record, the loader's reserve for objects loaded later, and
  // the guard page, each well under this.
  const size_t kRecordAndGuard = 16384;
  return tls + kRecordAndGuard;
}
#else
// Nothing is added here, so the requested size goes to pthread_attr_setstacksize unchanged.
size_t stack_taken_by_platform(void) { return 0; }
#endif

} // namespace

KUV_BEGIN_C

// Platform layer.

THR_RC ThrPModInit(void) { return THR_RC_OK; }
THR_RC ThrPModExit(void) { return THR_RC_OK; }
THR_RC ThrIInit(void) { return THR_RC_OK; }
THR_RC ThrIExit(void) { return THR_RC_OK; }

// This initialises pattr, which the caller destroys after use. A null attr acts as all zeros, and
// scope or detach values outside the named ones keep the defaults. A detach state of 0 means
// joinable. Setter failures are ignored, so only a failing pthread_attr_init gives an error.
THR_RC ThrPAttrBuild(const THR_ATTR *attr, pthread_attr_t *pattr) {
  if (pthread_attr_init(pattr) != 0) return THR_RC_OS_ERROR;
  THR_ATTR none = {0, 0, 0};
  if (attr == nullptr) attr = &none;
  if (attr->scope == THR_SCOPE_SYSTEM)
    (void)pthread_attr_setscope(pattr, PTHREAD_SCOPE_SYSTEM);
  else if (attr->scope == THR_SCOPE_PROCESS)
    (void)pthread_attr_setscope(pattr, PTHREAD_SCOPE_PROCESS);
  if (attr->detachstate == 0 || attr->detachstate == THR_JOINABLE)
    (void)pthread_attr_setdetachstate(pattr, PTHREAD_CREATE_JOINABLE);
  else if (attr->detachstate == THR_DETACHED)
    (void)pthread_attr_setdetachstate(pattr, PTHREAD_CREATE_DETACHED);
  // If 64 KiB is asked, is above THR_STACK_MIN, and the loaded objects' TLS sums to 3 KiB, the
  // stack is set to 64 KiB + 3 KiB + 16384 bytes.
  if (attr->stacksize != 0) {
    // The size asked for (at least the minimum) is left for the thread itself.
    size_t size = attr->stacksize > THR_STACK_MIN ? (size_t)attr->stacksize : THR_STACK_MIN;
    (void)pthread_attr_setstacksize(pattr, size + stack_taken_by_platform());
  } else {
    // Without a requested size the default is kept, raised to THR_STACK_DEFAULT_MIN if smaller. It
    // is left alone if it cannot be read.
    size_t size = 0;
    if (pthread_attr_getstacksize(pattr, &size) == 0)
      (void)pthread_attr_setstacksize(pattr, size > THR_STACK_DEFAULT_MIN ? size : THR_STACK_DEFAULT_MIN);
  }
  return THR_RC_OK;
}

// Both ids are made invalid first, so a failure leaves them invalid. On success both hold the same
// pthread_t value.
THR_RC ThrPCreate(const THR_ATTR *attr, THR_START_ROUTINE start, void *arg, THR_ID *id, THR_ID *pid) {
  *id = *pid = THR_INVALID_ID;
  pthread_attr_t pattr;
  THR_RC rc = ThrPAttrBuild(attr, &pattr);
  if (rc != THR_RC_OK) return rc;
  pthread_t t;
  int prc = pthread_create(&t, &pattr, start, arg);
  // The attributes are destroyed whether or not the thread was created; destroying them does not
  // affect a thread already created.
  pthread_attr_destroy(&pattr);
  if (prc != 0) return map_create_error(prc);
  *id = *pid = (THR_ID)t;
  return THR_RC_OK;
}

// Any failure counts as a bad id.
THR_RC ThrPDetach(THR_ID pid) { return pthread_detach((pthread_t)pid) == 0 ? THR_RC_OK : THR_RC_BAD_ID; }

THR_RC ThrPCancel(THR_ID pid) { return pthread_cancel((pthread_t)pid) == 0 ? THR_RC_OK : THR_RC_BAD_ID; }

THR_RC ThrPKill(THR_ID pid, int sig) {
  int rc = pthread_kill((pthread_t)pid, sig);
  if (rc == 0) return THR_RC_OK;
  // ESRCH, no such thread, is a bad id; EINVAL, an invalid signal, is a bad parameter.
  if (rc == ESRCH) return THR_RC_BAD_ID;
  if (rc == EINVAL) return THR_RC_INVALID_PARAM;
  return THR_RC_OS_ERROR;
}

void ThrPExit(void *value) { pthread_exit(value); }

// This joins the thread, so a thread can be asked only once. ESRCH and EINVAL are a bad id; other
// errors are OS errors.
THR_RC ThrPExitCode(THR_ID pid, void **value) {
  int rc = pthread_join((pthread_t)pid, value);
  if (rc == 0) return THR_RC_OK;
  return rc == ESRCH || rc == EINVAL ? THR_RC_BAD_ID : THR_RC_OS_ERROR;
}

// This joins like ThrPExitCode but maps errors differently. EDEADLK, as for a thread joining
// itself, is a deadlock; every other error is a bad id.
THR_RC ThrPWait(THR_ID pid, void **value) {
  int rc = pthread_join((pthread_t)pid, value);
  if (rc == 0) return THR_RC_OK;
  return rc == EDEADLK ? THR_RC_DEADLOCK : THR_RC_BAD_ID;
}

// The caller holds mtx. The wait ends when *generation differs from seen, or on any wait error,
// the one-second time-out included. The deadline is fixed before the loop, so spurious wakeups do
// not extend it.
void ThrPWaitAll(pthread_cond_t *cond, pthread_mutex_t *mtx, const unsigned *generation, unsigned seen) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 1;
  while (*generation == seen)
    if (pthread_cond_timedwait(cond, mtx, &deadline) != 0) break;
}

char *ThrPId2Str(char *buffer, THR_ID id) {
  // The id is written as an unsigned decimal, cut to THR_ID_STR_LEN bytes including the
  // terminator.
  snprintf(buffer, THR_ID_STR_LEN, "%lu", id);
  return buffer;
}

THR_RC ThrPKeyGet(THR_KEY *key, THR_KEY_DESTRUCTOR destructor) {
  pthread_key_t k;
  // On failure the key is -1, which ThrPKeyVarGet treats as no key.
  if (pthread_key_create(&k, destructor) != 0) {
    *key = -1;
    return THR_RC_NO_RESOURCES;
  }
  *key = (THR_KEY)k;
  return THR_RC_OK;
}

THR_RC ThrPKeyDel(THR_KEY key) { return pthread_key_delete((pthread_key_t)key) == 0 ? THR_RC_OK : THR_RC_BAD_KEY; }

THR_RC ThrPKeyVarSet(THR_KEY key, void *value) {
  int rc = pthread_setspecific((pthread_key_t)key, value);
  if (rc == 0) return THR_RC_OK;
  if (rc == ENOMEM) return THR_RC_NO_MEMORY;
  if (rc == EINVAL) return THR_RC_BAD_KEY;
  return THR_RC_OS_ERROR;
}

// A negative key, as left by a failed ThrPKeyGet, answers null without asking pthread.
void *ThrPKeyVarGet(THR_KEY key) { return key < 0 ? nullptr : pthread_getspecific((pthread_key_t)key); }

// Per-thread block.

THR_GLOB *ThrIGlobGet(void) {
  // A library not yet initialised is initialised here; if that fails, every replacement answers
  // null.
  if (!ThrIsInitDone() && ThrLibInit() != THR_RC_OK) return nullptr;
  // The key is made lazily. THR_RC_EXISTS and THR_RC_NO_MEMORY fall through to reading the key
  // again; any other failure gives null.
  if (__atomic_load_n(&thr_tsd_key, __ATOMIC_ACQUIRE) == -1) {
    THR_RC rc = ThrKeyGet(&thr_tsd_key, ThrIDestructor);
    if (rc != THR_RC_OK && rc != THR_RC_EXISTS && rc != THR_RC_NO_MEMORY) return nullptr;
  }
  THR_KEY key = __atomic_load_n(&thr_tsd_key, __ATOMIC_ACQUIRE);
  THR_GLOB *g = static_cast<THR_GLOB *>(ThrPKeyVarGet(key));
  if (g != nullptr) return g;
  // The block starts zero-filled: every buffer pointer is null and every size is 0 until a lookup
  // grows it.
  g = static_cast<THR_GLOB *>(calloc(1, sizeof(THR_GLOB)));
  if (g == nullptr) return nullptr;
  // Seed 1 gives rand the same start as the standard rand before any srand.
  g->seed = 1;
  (void)ThrPKeyVarSet(key, g);
  return g;
}

// This runs as the key's destructor with the thread's block, or with null to free the calling
// thread's own block.
void ThrIDestructor(void *block) {
  THR_KEY key = __atomic_load_n(&thr_tsd_key, __ATOMIC_ACQUIRE);
  if (block == nullptr) {
    if (key == -1) return;
    block = ThrPKeyVarGet(key);
    if (block == nullptr) return;
  }
  // The key's slot is cleared first when it still holds this block. A later ThrIGlobGet on this
  // thread then allocates a fresh block instead of returning freed memory.
  if (key != -1 && ThrPKeyVarGet(key) == block) (void)ThrPKeyVarSet(key, nullptr);
  THR_GLOB *g = static_cast<THR_GLOB *>(block);
  // Shadow password entries hold password hashes: wipe them before release.
  if (g->getspent_buf != nullptr) explicit_bzero(g->getspent_buf, g->getspent_size);
  // The record's pointers lead into that buffer, and the record itself is wiped too.
  explicit_bzero(&g->getspent_sp, sizeof(g->getspent_sp));
  char *buffers[] = {g->getgrnam_buf, g->getgrgid_buf, g->getlogin_buf, g->getpwent_buf,
                     g->getpwnam_buf, g->getpwuid_buf, g->ttyname_buf,  g->getspent_buf};
  // Freeing a buffer that was never grown, and so is null, does nothing.
  for (char *b : buffers) free(b);
  free(g);
}

// The buffer is allocated at first on first use and kept, so later calls start at the grown size.
// Each ERANGE grows it by step until the size exceeds limit. With 1024, 1024 and 1048576, the
// sizes run 1024, 2048 and on to 1049600, whose ERANGE is returned.
int ThrIGrowCall(char **buf, size_t *size, size_t first, size_t step, size_t limit,
                 int (*call)(void *ctx, char *buffer, size_t size), void *ctx) {
  if (*buf == nullptr) {
    char *b = static_cast<char *>(malloc(first));
    if (b == nullptr) {
      errno = ENOMEM;
      return ENOMEM;
    }
    *buf = b;
    *size = first;
  }
  for (;;) {
    int rc = call(ctx, *buf, *size);
    // Only ERANGE grows the buffer; success and every other error are returned as they are.
    if (rc != ERANGE || *size > limit) return rc;
    char *b = static_cast<char *>(realloc(*buf, *size + step));
    // A failed realloc leaves the old buffer and size in place for the next call.
    if (b == nullptr) {
      errno = ENOMEM;
      return ENOMEM;
    }
    *buf = b;
    *size += step;
  }
}

KUV_END_C

namespace {

constexpr size_t kGrowLimit = 1048576;

// Arguments of one growing lookup: the record, the key and the result pointer.
template <class Rec> struct Lookup {
  Rec *rec;
  const char *name;
  unsigned long num;
  // The reentrant call sets this to the record when found and to null when not.
  Rec *result;
};

// Runs a growing lookup in the block; the record on success, else null.
template <class Rec>
Rec *grow_lookup(char *THR_GLOB::*buf, size_t THR_GLOB::*size, Rec THR_GLOB::*rec, size_t first, size_t step,
                 const char *name, unsigned long num, int (*call)(void *, char *, size_t)) {
  // The member pointers pick which buffer, size and record of the block this lookup uses. The
  // returned record lives in the block, so the same function's next call on this thread overwrites
  // it.
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  Lookup<Rec> l = {&(g->*rec), name, num, nullptr};
  int rc = ThrIGrowCall(&(g->*buf), &(g->*size), first, step, kGrowLimit, call, &l);
  // Any failure, not-found included, answers null.
  return rc == 0 ? l.result : nullptr;
}

// The reentrant lookups answer 0 with a null result when nothing was found.
template <class Rec> int found(int rc, const Lookup<Rec> *l) { return rc != 0 ? rc : l->result != nullptr ? 0 : ENOENT; }

int call_getgrnam(void *c, char *b, size_t n) {
  auto *l = static_cast<Lookup<struct group> *>(c);
  int rc = getgrnam_r(l->name, l->rec, b, n, &l->result);
  return found(rc, l);
}
int call_getgrgid(void *c, char *b, size_t n) {
  auto *l = static_cast<Lookup<struct group> *>(c);
  int rc = getgrgid_r((gid_t)l->num, l->rec, b, n, &l->result);
  return found(rc, l);
}
int call_getpwnam(void *c, char *b, size_t n) {
  auto *l = static_cast<Lookup<struct passwd> *>(c);
  int rc = getpwnam_r(l->name, l->rec, b, n, &l->result);
  return found(rc, l);
}
int call_getpwuid(void *c, char *b, size_t n) {
  auto *l = static_cast<Lookup<struct passwd> *>(c);
  int rc = getpwuid_r((uid_t)l->num, l->rec, b, n, &l->result);
  return found(rc, l);
}
int call_getpwent(void *c, char *b, size_t n) {
  auto *l = static_cast<Lookup<struct passwd> *>(c);
  int rc = getpwent_r(l->rec, b, n, &l->result);
  return found(rc, l);
}
int call_getspent(void *c, char *b, size_t n) {
  auto *l = static_cast<Lookup<struct spwd> *>(c);
  int rc = getspent_r(l->rec, b, n, &l->result);
  return found(rc, l);
}

// getlogin_r and ttyname_r answer with the error number itself.
int call_getlogin(void *, char *b, size_t n) { return getlogin_r(b, n); }
// ctx points to ttyname's fd parameter, which is valid only during that call.
int call_ttyname(void *c, char *b, size_t n) { return ttyname_r(*static_cast<int *>(c), b, n); }

// Text results kept in a growing buffer of the block.
char *grow_text(char *THR_GLOB::*buf, size_t THR_GLOB::*size, size_t first, size_t step, size_t limit,
                int (*call)(void *, char *, size_t), void *ctx) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  // On success the text sits at the start of the block's buffer, where the next call of the same
  // function overwrites it.
  return ThrIGrowCall(&(g->*buf), &(g->*size), first, step, limit, call, ctx) == 0 ? g->*buf : nullptr;
}

} // namespace

KUV_BEGIN_C

THR_STD char *asctime(const struct tm *tm) noexcept {
  THR_GLOB *g = ThrIGlobGet();
  // The result lives in the block, and this thread's next asctime overwrites it; without a block
  // the answer is null.
  return g != nullptr ? asctime_r(tm, g->asctime_buf) : nullptr;
}

THR_STD char *ctime(const time_t *t) noexcept {
  THR_GLOB *g = ThrIGlobGet();
  return g != nullptr ? ctime_r(t, g->ctime_buf) : nullptr;
}

THR_STD struct tm *gmtime(const time_t *t) noexcept {
  THR_GLOB *g = ThrIGlobGet();
  return g != nullptr ? gmtime_r(t, &g->gmtime_tm) : nullptr;
}

THR_STD struct tm *localtime(const time_t *t) noexcept {
  THR_GLOB *g = ThrIGlobGet();
  return g != nullptr ? localtime_r(t, &g->localtime_tm) : nullptr;
}

THR_STD struct group *getgrnam(const char *name) {
  // The buffer starts at 1024 bytes and grows by 1024 to just past kGrowLimit.
  return grow_lookup(&THR_GLOB::getgrnam_buf, &THR_GLOB::getgrnam_size, &THR_GLOB::getgrnam_gr, 1024, 1024, name, 0,
                     call_getgrnam);
}

THR_STD struct group *getgrgid(gid_t gid) {
  return grow_lookup(&THR_GLOB::getgrgid_buf, &THR_GLOB::getgrgid_size, &THR_GLOB::getgrgid_gr, 1024, 1024, nullptr,
                     gid, call_getgrgid);
}

THR_STD struct passwd *getpwnam(const char *name) {
  return grow_lookup(&THR_GLOB::getpwnam_buf, &THR_GLOB::getpwnam_size, &THR_GLOB::getpwnam_pw, 1024, 1024, name, 0,
                     call_getpwnam);
}

THR_STD struct passwd *getpwuid(uid_t uid) {
  return grow_lookup(&THR_GLOB::getpwuid_buf, &THR_GLOB::getpwuid_size, &THR_GLOB::getpwuid_pw, 1024, 1024, nullptr,
                     uid, call_getpwuid);
}

THR_STD struct passwd *getpwent(void) {
  return grow_lookup(&THR_GLOB::getpwent_buf, &THR_GLOB::getpwent_size, &THR_GLOB::getpwent_pw, 1024, 1024, nullptr,
                     0, call_getpwent);
}

THR_STD struct spwd *getspent(void) {
  return grow_lookup(&THR_GLOB::getspent_buf, &THR_GLOB::getspent_size, &THR_GLOB::getspent_sp, 1025, 1025, nullptr,
                     0, call_getspent);
}

THR_STD char *getlogin(void) {
  // The buffer starts at 10 bytes and grows by 9 each time getlogin_r reports ERANGE.
  return grow_text(&THR_GLOB::getlogin_buf, &THR_GLOB::getlogin_size, 10, 9, kGrowLimit, call_getlogin, nullptr);
}

THR_STD char *ttyname(int fd) noexcept {
  // Growth stops once the size passes 1024: 64, 128 and on to 1088, whose ERANGE gives null.
  return grow_text(&THR_GLOB::ttyname_buf, &THR_GLOB::ttyname_size, 64, 64, 1024, call_ttyname, &fd);
}

#ifdef KUV_MACOS

// macOS: the library's own reentrant lookups, which return the record.
THR_STD struct hostent *gethostbyname(const char *name) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  // This thread's h_errno receives the lookup's error, as the plain gethostbyname would set it.
  return gethostbyname_r(name, &g->hostent[THR_NET_HOSTBYNAME], g->netbuf[THR_NET_HOSTBYNAME], THR_NETBUF_LEN,
                         &h_errno);
}

THR_STD struct hostent *gethostbyaddr(const void *addr, socklen_t len, int type) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  return gethostbyaddr_r(addr, len, type, &g->hostent[THR_NET_HOSTBYADDR], g->netbuf[THR_NET_HOSTBYADDR],
                         THR_NETBUF_LEN, &h_errno);
}

THR_STD struct hostent *gethostent(void) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  return gethostent_r(&g->hostent[THR_NET_HOSTENT], g->netbuf[THR_NET_HOSTENT], THR_NETBUF_LEN, &h_errno);
}

THR_STD struct servent *getservbyname(const char *name, const char *proto) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  return getservbyname_r(name, proto, &g->getservbyname_se, g->netbuf[THR_NET_SERVBYNAME], THR_NETBUF_LEN);
}

THR_STD struct servent *getservbyport(int port, const char *proto) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  return getservbyport_r(port, proto, &g->getservbyport_se, g->netbuf[THR_NET_SERVBYPORT], THR_NETBUF_LEN);
}

THR_STD struct servent *getservent(void) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  return getservent_r(&g->getservent_se, g->netbuf[THR_NET_SERVENT], THR_NETBUF_LEN);
}

#else

THR_STD struct hostent *gethostbyname(const char *name) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  struct hostent *result = nullptr;
  // The int result is not used: result stays null unless the lookup found a record that fit.
  gethostbyname_r(name, &g->hostent[THR_NET_HOSTBYNAME], g->netbuf[THR_NET_HOSTBYNAME], THR_NETBUF_LEN, &result,
                  &h_errno);
  return result;
}

THR_STD struct hostent *gethostbyaddr(const void *addr, socklen_t len, int type) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  struct hostent *result = nullptr;
  gethostbyaddr_r(addr, len, type, &g->hostent[THR_NET_HOSTBYADDR], g->netbuf[THR_NET_HOSTBYADDR], THR_NETBUF_LEN,
                  &result, &h_errno);
  return result;
}

THR_STD struct hostent *gethostent(void) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  struct hostent *result = nullptr;
  gethostent_r(&g->hostent[THR_NET_HOSTENT], g->netbuf[THR_NET_HOSTENT], THR_NETBUF_LEN, &result, &h_errno);
  return result;
}

THR_STD struct servent *getservbyname(const char *name, const char *proto) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  struct servent *result = nullptr;
  getservbyname_r(name, proto, &g->getservbyname_se, g->netbuf[THR_NET_SERVBYNAME], THR_NETBUF_LEN, &result);
  return result;
}

THR_STD struct servent *getservbyport(int port, const char *proto) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  struct servent *result = nullptr;
  getservbyport_r(port, proto, &g->getservbyport_se, g->netbuf[THR_NET_SERVBYPORT], THR_NETBUF_LEN, &result);
  return result;
}

THR_STD struct servent *getservent(void) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  struct servent *result = nullptr;
  getservent_r(&g->getservent_se, g->netbuf[THR_NET_SERVENT], THR_NETBUF_LEN, &result);
  return result;
}

#endif

THR_STD struct dirent64 *readdir64(DIR *dir) {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  struct dirent64 *result = nullptr;
  // struct dirent64 holds NAME_MAX + 1 name bytes on Linux, so the reentrant
  // form is safe here despite its deprecation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  int rc = readdir64_r(dir, &g->readdir64_de, &result);
#pragma GCC diagnostic pop
  // At the end of the directory, readdir64_r answers 0 with a null result, which is passed on as
  // null.
  return rc == 0 ? result : nullptr;
}

THR_STD int rand(void) noexcept {
  THR_GLOB *g = ThrIGlobGet();
  // Without a block, the current time in seconds becomes the answer.
  if (g == nullptr) return (int)time(nullptr);
  // Each thread draws from its own seed.
  return rand_r(&g->seed);
}

THR_STD void srand(unsigned int seed) noexcept {
  THR_GLOB *g = ThrIGlobGet();
  if (g != nullptr) g->seed = seed;
}

THR_STD char *strtok(char *__restrict string, const char *__restrict delimiters) noexcept {
  THR_GLOB *g = ThrIGlobGet();
  if (g == nullptr) return nullptr;
  // A new string drops any cursor left from an earlier one.
  if (string != nullptr)
    g->strtok_cursor = nullptr;
  else if (g->strtok_cursor == nullptr)
    return nullptr; // nothing to continue
  return strtok_r(string, delimiters, &g->strtok_cursor);
}

// Explicit-buffer editions.

char *ThrStrtok(char *string, const char *delimiters, char **cursor) {
  return strtok_rRFB(string, delimiters, cursor);
}

// size must be at least 1. The buffer is emptied first so every path leaves a terminated string.
char *ThrStrError(int number, char *buffer, int size) {
  if (size < 1) return nullptr;
  buffer[0] = '\0';
  char room[256];
  // The char-returning strerror_r may answer with its own text instead of filling room, so the
  // returned pointer is used.
  const char *text = strerror_r(number, room, sizeof room);
  const char *fmt = nullptr;
  // The text is copied only when it fits with its terminator: with size 20, a 19-character text
  // fits, and a 20-character one is replaced by the number message.
  if (text == nullptr)
    fmt = "(%d) - illegal errno";
  else if (strlen(text) < (size_t)size)
    A7sToUcs(buffer, text);
  else
    fmt = "(%d) - error text too long";
  // snprintf cuts the number message to size as well.
  if (fmt != nullptr) snprintf(buffer, (size_t)size, fmt, number);
  return buffer;
}

char *ThrAsctime(const struct tm *tm, char *buffer) { return asctime_r(tm, buffer); }

char *ThrCtime(const time_t *t, char *buffer) { return ctime_r(t, buffer); }

struct tm *ThrLocaltime(const time_t *t, struct tm *result) { return localtime_r(t, result); }

struct tm *ThrGmtime(const time_t *t, struct tm *result) { return gmtime_r(t, result); }

int ThrRand(unsigned int *seed) { return rand_r(seed); }

KUV_END_C
