// Lock file and lock contexts of the store.
#include "krn/rsec/rsecwlck.h"

#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/thr/thrfork.h"
#include "krn/rsec/rsecwdat.h"
#include "krn/rsec/rsecwfil.h"
#include "krn/rsec/rsecwtrc.h"
#include "sec/rng/rngxx.h"

const char rsecwrdtLockPreamble[12] = {'R', 'S', 'e', 'c', 'W', 'r', 'd', 't', 'L', 'o', 'c', 'k'};

void (*rsecwrdt_storeWait)(unsigned milliseconds) = nullptr;
int rsecwrdt_lockWithoutUnnamedFiles = 0;
void (*rsecwrdt_lockStep)(const char *step) = nullptr;
int rsecwrdt_seedBeforeLock = 1;

void rsecwrdt_wait(unsigned milliseconds) {
  if (rsecwrdt_storeWait != nullptr) {
    rsecwrdt_storeWait(milliseconds);
    return;
  }
  struct timespec ts = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

namespace {

void step(const char *name) {
  if (rsecwrdt_lockStep != nullptr)
    rsecwrdt_lockStep(name);
}

// Descriptors on which this process holds or takes a lock of the store's,
// and the directories of held locks. A copy of the process must not keep
// them: a lock stays while any copy of its descriptor lives. Each is opened
// and registered, and unregistered and closed, under g_fdMutex, which a
// fork waits for, so a child never gets one the fork handler misses.
struct Tracked {
  int fd;
  dev_t dev;
  ino_t ino;
};
pthread_mutex_t g_fdMutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<Tracked> *g_fds = nullptr;
uint64_t g_fdsMark = 0; // the process the registered descriptors belong to

void lock_fds_before_fork() { pthread_mutex_lock(&g_fdMutex); }
void unlock_fds_in_parent() { pthread_mutex_unlock(&g_fdMutex); }
void close_fds_in_child() {
  for (const Tracked &t : *g_fds)
    close(t.fd);
  g_fds->clear();
  g_fdsMark = 0;
  pthread_mutex_unlock(&g_fdMutex);
}

void init_fds() {
  static const bool done = [] {
    g_fds = new std::vector<Tracked>();
    g_fds->reserve(16);
    pthread_atfork(lock_fds_before_fork, unlock_fds_in_parent, close_fds_in_child);
    return true;
  }();
  (void)done;
}

// Under g_fdMutex: in a copy made without fork handlers, its copies of the
// descriptors are closed now. Only those that are still the files
// registered: the copy may have closed them and reused their numbers.
void adopt_fds_locked() {
  uint64_t mark = ThrProcessMark();
  if (g_fdsMark == mark)
    return;
  for (const Tracked &t : *g_fds) {
    struct stat st;
    if (fstat(t.fd, &st) == 0 && st.st_dev == t.dev && st.st_ino == t.ino)
      close(t.fd);
  }
  g_fds->clear();
  g_fdsMark = mark;
}

void adopt_fds() {
  init_fds();
  pthread_mutex_lock(&g_fdMutex);
  adopt_fds_locked();
  pthread_mutex_unlock(&g_fdMutex);
}

// A descriptor from open (a callable), registered: -1 with errno as open
// left it.
template <class Open> int open_tracked(Open open) {
  init_fds();
  pthread_mutex_lock(&g_fdMutex);
  adopt_fds_locked();
  int fd = open();
  int e = errno;
  struct stat st = {};
  if (fd >= 0) {
    fstat(fd, &st);
    g_fds->push_back({fd, st.st_dev, st.st_ino});
  }
  pthread_mutex_unlock(&g_fdMutex);
  errno = e;
  return fd;
}

void close_tracked(int fd) {
  if (fd < 0)
    return;
  int e = errno;
  pthread_mutex_lock(&g_fdMutex);
  for (size_t i = 0; i < g_fds->size(); ++i)
    if ((*g_fds)[i].fd == fd) {
      (*g_fds)[i] = g_fds->back();
      g_fds->pop_back();
      break;
    }
  close(fd);
  pthread_mutex_unlock(&g_fdMutex);
  errno = e;
}

// Lock files held by contexts of this process (under the store lock). A
// writer waits for a holder while it keeps the store lock, so waiting for
// another context of its own process could never end. A copy of the
// process holds none of its origin's.
std::set<std::string> &held_here() {
  static std::set<std::string> paths;
  static uint64_t mark = 0;
  uint64_t now = ThrProcessMark();
  if (mark != now) {
    paths.clear();
    mark = now;
  }
  return paths;
}

bool held_by_this_process(const RSecWrdtLockContextPrivate *p) {
  return p->HeldLockFile != nullptr && p->HeldBy == ThrProcessMark();
}

#define LOCK_ERRNO_LIST "[%d=EEXIST,%d=EACCES,%d=ENOENT,%d=EINVAL,%d=ENOTDIR]"

// An open-file-description lock: held per descriptor, so it conflicts with
// other descriptors of the same process too and survives closing others.
// A lock of the given type over the whole file.
struct flock whole_file(short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fl;
}

// The write lock, without waiting: 0, or -1 while another holds a lock.
int take_ofd_lock(int fd) {
  struct flock fl = whole_file(F_WRLCK);
  int rc;
  while ((rc = fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
  }
  return rc;
}

// The kind of lock another descriptor holds on the file, F_UNLCK for none.
// A writer of the store holds its file with a write lock; a read lock is
// nobody's store lock (anyone who may read the file can take one).
short foreign_lock(int fd) {
  struct flock fl = whole_file(F_WRLCK);
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 ? fl.l_type : (short)F_UNLCK;
}

// Whether base in the directory dfd is still the file fd.
bool same_file(int fd, int dfd, const char *base) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && fstatat(dfd, base, &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

ssize_t read_all(int fd, unsigned char *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = pread(fd, buf + got, len - got, (off_t)got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += (size_t)n;
  }
  return (ssize_t)got;
}

// The lock file (or a writer's private name of one) as the store opens its
// files, whatever its number of links: its trust comes from its holder's
// write lock, and nothing is ever written into a found one, so a second
// link (a writer killed while its file still had its private name, or one
// made anywhere else) changes nothing about who holds it. A file of the
// effective user that a umask left without the owner's rights gets them
// back, or its writer's death would keep the store locked for good.
int open_lock_file(int dfd, const char *base, int flags, char *why, size_t size) {
  int fd = rsecwrdt_openFileAtLinks(dfd, base, flags, RSECWRDT_LOCK_FILE_MODE, ULONG_MAX, why, size);
  if (fd != -1 || errno != EACCES)
    return fd;
  int own = rsecwrdt_setOwnModeAt(dfd, base, S_IFREG, RSECWRDT_LOCK_FILE_CREATE_MODE);
  if (own < 0) {
    errno = EACCES;
    return -1;
  }
  close(own);
  return rsecwrdt_openFileAtLinks(dfd, base, flags, RSECWRDT_LOCK_FILE_MODE, ULONG_MAX, why, size);
}

// What a writer finding the lock file learns of it.
enum class Stale { No, Removed, ShortUnlocked, Held, ReadLocked, Refused };

// A lock file whose holder no longer holds its write lock is stale when it
// names this host, or when it stayed short and unlocked for one wait (an
// older writer was between its create and its lock only for a moment). It
// is removed only under its write lock and while its name in the store's
// directory still names it, so two checkers never remove in turn what the
// other saw. A file the store would not use is refused (the reason in why).
Stale check_stale(const RSecWrdtStoreDir &dir, const char *path, bool short_seen_before, char *why, size_t size) {
  int fd = open_tracked([&] { return open_lock_file(dir.fd, dir.base, O_RDWR, why, size); });
  if (fd == RSECWRDT_OPEN_UNSAFE)
    return Stale::Refused;
  if (fd < 0)
    return Stale::No;
  Stale result = Stale::No;
  if (take_ofd_lock(fd) != 0) {
    // A read lock is nobody's store lock, but while it is held the file can
    // be judged by no one alone: it stays until its reader lets go.
    result = foreign_lock(fd) == F_RDLCK ? Stale::ReadLocked : Stale::Held;
  } else if (same_file(fd, dir.fd, dir.base)) {
    unsigned char buf[RSECWRDT_LOCKFILE_LEN];
    ssize_t n = read_all(fd, buf, sizeof buf);
    bool stale = false;
    if (n == RSECWRDT_LOCKFILE_LEN) {
      RSecWrdtEnvironmentInfo me;
      rsecwrdt_getEnvironmentInfo(&me);
      stale = memcmp(buf + 14 + offsetof(RSecWrdtEnvironmentInfo, Host), me.Host, sizeof me.Host) == 0;
    } else if (n < RSECWRDT_LOCKFILE_LEN) {
      if (short_seen_before)
        stale = true;
      else
        result = Stale::ShortUnlocked;
    }
    if (stale) {
      if (unlinkat(dir.fd, dir.base, 0) == 0) {
        RSECWRDT_TRC(1, "Stale lock file \"%s\" (%ld bytes) of a holder that ended removed", path, (long)n);
        result = Stale::Removed;
      } else {
        int e = errno;
        RSECWRDT_TRC(-1, "Stale lock file \"%s\" could not be removed (errno = %d: %s)", path, e, strerror(e));
      }
    }
  }
  close_tracked(fd);
  return result;
}

void report_unknown_holder(const char *path) {
  RSECWRDT_TRC(0,
               "WRDT-2060:  Update of the secure storage is locked by lockfile at \"%s\". Information about the "
               "lock owner is not available. Try again. When status remains, use \"rsecwrdtx removelock\" to force "
               "lock removal.",
               path);
}

// Reports the holder of the lock file: 3, -3, -6 or a text-coding code. A
// short file of a live holder (an older writer's, still being written) is
// reported as of an unknown holder rather than as damaged.
int report_holder(const RSecWrdtStoreDir &dir, const char *path, bool live_holder) {
  FILE *f = nullptr;
  char why[RSECWRDT_UNSAFE_REASON_SIZE];
  int fd = dir.fd < 0 ? -1 : open_lock_file(dir.fd, dir.base, O_RDONLY, why, sizeof why);
  if (fd == RSECWRDT_OPEN_UNSAFE)
    return rsecwrdt_refuseFile(path, why);
  int rc = 0;
  if (fd >= 0 && (f = fdopen(fd, "rb")) == nullptr)
    close(fd);
  // Gone meanwhile: its holder let go. Looking again by name could find the
  // next writer's file, which is not the one that was in the way.
  if (fd < 0 && dir.fd >= 0 && errno == ENOENT)
    rc = rsecwrdt_FileMissing(path, "rb", RSECWRDT_MISSING_REPORT);
  // Other failures go the store's usual way, with its retries.
  else if (f == nullptr)
    rc = rsecwrdt_FileOpenPermission(path, "rb", RSECWRDT_MISSING_REPORT, &f, RSECWRDT_LOCK_FILE_MODE);
  if (rc != 0)
    return rc;
  if (f == nullptr) {
    report_unknown_holder(path);
    return RSEC_WRDT_UPDATE_LOCKED;
  }
  unsigned char buf[RSECWRDT_LOCKFILE_LEN];
  size_t n = fread(buf, 1, sizeof buf, f);
  char *user = nullptr, *host = nullptr;
  if (n < sizeof buf && live_holder) {
    report_unknown_holder(path);
    rc = RSEC_WRDT_UPDATE_LOCKED;
  } else if (n < sizeof buf) {
    RSECWRDT_TRC(0, "WRDT-1620: Lockfile at \"%s\" has unexpected length (%d instead of %d).", path, (int)n,
                 RSECWRDT_LOCKFILE_LEN);
    rc = RSEC_WRDT_FORMAT;
  } else if (memcmp(buf, rsecwrdtLockPreamble, sizeof rsecwrdtLockPreamble) != 0 ||
             buf[12] != RSECWRDT_LOCK_VERSION) {
    RSECWRDT_TRC(0, "WRDT-1636: Lockfile at \"%s\" has unexpected content", path);
    rc = RSEC_WRDT_FORMAT;
  } else {
    RSecWrdtEnvironmentInfo w;
    memcpy(&w, buf + 14, sizeof w);
    rc = rsecwrdt_getCHARforUTF8(w.User, sizeof w.User, &user, 1);
    if (rc == 0)
      rc = rsecwrdt_getCHARforUTF8(w.Host, sizeof w.Host, &host, 1);
    if (rc == 0) {
      char *const texts[] = {user, host};
      for (char *s : texts)
        for (size_t l = strlen(s); l > 0 && s[l - 1] == ' '; --l)
          s[l - 1] = '\0';
      time_t t = 0;
      for (int i = 0; i < 8; ++i)
        t = (time_t)(((unsigned long long)t << 8) | w.Time[i]);
      struct tm tm;
      char when[50] = "";
      if (gmtime_r(&t, &tm) != nullptr)
        strftime(when, sizeof when, "%Y-%m-%d  %H:%M:%S  UTC", &tm);
      RSECWRDT_TRC(0, "WRDT-1670: Update of the secure storage is locked by user \"%s\" from host \"%s\" since \"%s\"%s",
                   user, host, when,
                   buf[13] == RSECWRDT_LOCK_MODE_CALLER
                       ? " (lock management was under application control at the time of lock creation)"
                       : "");
      rc = RSEC_WRDT_UPDATE_LOCKED;
    }
  }
  RSECWRDT_FREE_IF(user);
  RSECWRDT_FREE_IF(host);
  rsecwrdt_FileClose(path, &f);
  return rc;
}

// Gives the complete, locked file fd the name base in dfd: 0, or -1 with
// errno (EEXIST while another lock file has it).
int name_unnamed(int fd, int dfd, const char *base) {
  if (linkat(fd, "", dfd, base, AT_EMPTY_PATH) == 0)
    return 0;
  if (errno != ENOENT && errno != EPERM) // an empty path needs a capability
    return -1;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, dfd, base, AT_SYMLINK_FOLLOW);
}

// Gives a file this writer just made the lock file's mode, whatever the
// umask, and the holder's bytes: 0, or -1 with errno.
int fill(int fd, const unsigned char *bytes) {
  if (fchmod(fd, RSECWRDT_LOCK_FILE_CREATE_MODE) != 0 || rsecwrdt_writeAllAt(fd, bytes, RSECWRDT_LOCKFILE_LEN, 0) != 0)
    return -1;
  fsync(fd);
  return 0;
}

// The private name of a lock file: "." base "." pid "." random part. False
// for anything else in the directory.
bool private_name(const char *name, const char *base) {
  size_t len = strlen(base);
  if (name[0] != '.' || strncmp(name + 1, base, len) != 0 || name[1 + len] != '.')
    return false;
  const char *p = name + len + 2, *digits = p;
  while (*p >= '0' && *p <= '9')
    ++p;
  if (p == digits || *p++ != '.')
    return false;
  const char *random = p;
  while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))
    ++p;
  return *p == '\0' && p - random >= 9;
}

// The same under a private temporary name, linked to base: where the file
// system has no unnamed files. The private file is write-locked from the
// moment it is made, so a writer cleaning up after one that died takes
// only names nobody holds; one that took this name in that moment makes
// this writer start anew.
int make_named_through_link(int dfd, const char *base, const unsigned char *bytes) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char temp[NAME_MAX + 1];
    unsigned char r[4] = {0, 0, 0, 0};
    Rng_PseudoRandomConvenience(r, sizeof r);
    if (snprintf(temp, sizeof temp, ".%.200s.%d.%02x%02x%02x%02x%d", base, (int)getpid(), r[0], r[1], r[2], r[3],
                 attempt) >= (int)sizeof temp) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = open_tracked([&] {
      return openat(dfd, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, RSECWRDT_LOCK_FILE_CREATE_MODE);
    });
    if (fd < 0 && errno == EEXIST)
      continue;
    if (fd < 0)
      return -1;
    step("private name made");
    if (take_ofd_lock(fd) != 0) {
      int e = errno;
      close_tracked(fd);
      if (e == EAGAIN || e == EACCES)
        continue; // a cleaner holds it, and removes the name
      unlinkat(dfd, temp, 0);
      errno = e;
      return -1;
    }
    step("private name locked");
    int rc = fill(fd, bytes);
    if (rc == 0)
      rc = linkat(dfd, temp, dfd, base, 0);
    int e = errno;
    if (rc != 0 && e == ENOENT) {
      close_tracked(fd); // the name went to a cleaner before the lock was ours
      continue;
    }
    if (rc == 0)
      step("named with the private name");
    unlinkat(dfd, temp, 0);
    if (rc != 0) {
      close_tracked(fd);
      errno = e;
      return -1;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// A lock file nobody can see before it is complete and write-locked: made
// unnamed, filled and locked, then given its name, which fails with EEXIST
// while another lock file has it. The descriptor, or -1 with errno.
int make_lock_file(int dfd, const char *base, const unsigned char *bytes) {
  int fd = rsecwrdt_lockWithoutUnnamedFiles ? -1 : open_tracked([&] {
    return openat(dfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, RSECWRDT_LOCK_FILE_CREATE_MODE);
  });
  if (fd < 0)
    return make_named_through_link(dfd, base, bytes);
  step("unnamed file made");
  if (fill(fd, bytes) != 0 || take_ofd_lock(fd) != 0 || name_unnamed(fd, dfd, base) != 0) {
    int e = errno;
    close_tracked(fd);
    // Without /proc an unnamed file cannot be named by others than root.
    if (e == ENOENT && access("/proc/self/fd", F_OK) != 0)
      return make_named_through_link(dfd, base, bytes);
    errno = e;
    return -1;
  }
  return fd;
}

// Private names that writers killed before they dropped them left in the
// lock file's directory: each one nobody write-locks goes, taken under its
// write lock and only while the name still names the file looked at. A
// live writer holds its private file from the moment it is made.
void remove_left_private_names(int dfd, const char *base, const char *path) {
  int listed = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = listed < 0 ? nullptr : fdopendir(listed);
  if (d == nullptr) {
    if (listed >= 0)
      close(listed);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d))
    if (private_name(e->d_name, base))
      names.push_back(e->d_name);
  closedir(d);
  for (const std::string &name : names) {
    char why[RSECWRDT_UNSAFE_REASON_SIZE];
    int fd = open_tracked([&] { return open_lock_file(dfd, name.c_str(), O_RDWR, why, sizeof why); });
    if (fd < 0)
      continue;
    if (take_ofd_lock(fd) == 0 && same_file(fd, dfd, name.c_str()) && unlinkat(dfd, name.c_str(), 0) == 0)
      RSECWRDT_TRC(1, "Private name \"%s\" of lock file \"%s\" left by a writer that ended removed", name.c_str(),
                   path);
    close_tracked(fd);
  }
}

int lock_set(RSecWrdtLockContext *context, const char *path) {
  int waits = 0, failures = 0;
  bool short_seen = false;
  unsigned char bytes[RSECWRDT_LOCKFILE_LEN];
  memcpy(bytes, rsecwrdtLockPreamble, sizeof rsecwrdtLockPreamble);
  bytes[12] = RSECWRDT_LOCK_VERSION;
  bytes[13] = context->Private->ApplicationControlled ? RSECWRDT_LOCK_MODE_CALLER : RSECWRDT_LOCK_MODE_STORE;
  for (;;) {
    RSECWRDT_TRC(3, "WRDT-1961: Before openU(%s)", path);
    // Made, checked, told from a stale one and removed all in the one
    // directory of the operation.
    RSecWrdtStoreDir dir(path);
    if (dir.refused())
      return dir.refuse();
    char *why = dir.why;
    RSecWrdtEnvironmentInfo w;
    rsecwrdt_getEnvironmentInfo(&w);
    memcpy(bytes + 14, &w, sizeof w);
    int fd = dir.fd < 0 ? -1 : make_lock_file(dir.fd, dir.base, bytes);
    int e = fd < 0 ? (dir.fd < 0 ? dir.error : errno) : 0;
    RSECWRDT_TRC(3, "WRDT-1963: After openU(%s)", path);
    RSECWRDT_TRC(3, "open(%s) == %d " LOCK_ERRNO_LIST, path, e, EEXIST, EACCES, ENOENT, EINVAL, ENOTDIR);
    if (fd >= 0) {
      step("named");
      remove_left_private_names(dir.fd, dir.base, path);
      RSECWRDT_TRC(3, "open() --> %d", fd);
      RSECWRDT_TRC(3, "Lockfile \"%s\" closed", path);
      size_t len = strlen(path);
      char *copy = RSECWRDT_ALLOC_CHARS(len + 1);
      int held_dir = copy == nullptr ? -1 : open_tracked([&] { return fcntl(dir.fd, F_DUPFD_CLOEXEC, 0); });
      if (held_dir < 0) {
        unlinkat(dir.fd, dir.base, 0);
        close_tracked(fd);
        RSECWRDT_FREE_IF(copy);
        return RSEC_WRDT_NO_MEMORY;
      }
      memcpy(copy, path, len + 1);
      context->Private->HeldLockFile = copy;
      context->Private->HeldDescriptor = fd;
      context->Private->HeldDirectory = held_dir;
      context->Private->HeldBy = ThrProcessMark();
      held_here().insert(path);
      return 0;
    }
    if (e == EEXIST) {
      if (held_here().count(path) != 0) {
        RSECWRDT_TRC(2, "Lock file \"%s\" is held by another lock context of this process", path);
        return report_holder(dir, path, true);
      }
      Stale s = check_stale(dir, path, short_seen, why, sizeof dir.why);
      if (s == Stale::Refused)
        return rsecwrdt_refuseFile(path, why);
      if (s == Stale::Removed)
        continue;
      short_seen = s == Stale::ShortUnlocked;
      RSECWRDT_TRC(3, "open() == EEXIST; waiting for other process to remove lock");
      if (context->WaitCycles == 0 || (context->WaitCycles > 0 && waits >= context->WaitCycles)) {
        if (s == Stale::ReadLocked)
          RSECWRDT_TRC(0,
                       "Lock file \"%s\" is held by no writer of the secure storage, but another process holds a "
                       "read lock on it, so it is not removed as left behind. Remove it by hand once no writer runs",
                       path);
        return report_holder(dir, path, s == Stale::Held || s == Stale::ReadLocked);
      }
      rsecwrdt_wait(RSECWRDT_LOCK_WAIT_MS);
      ++waits;
      failures = 0;
      continue;
    }
    if (++failures >= 4) {
      RSECWRDT_TRC(0, "WRDT-1560: Could not open lockfile; open(%s) == %d (%s) " LOCK_ERRNO_LIST, path, e,
                   strerror(e), EEXIST, EACCES, ENOENT, EINVAL, ENOTDIR);
      return RSEC_WRDT_FILE_ERROR;
    }
    unsigned char r = 0;
    unsigned wait = RSECWRDT_OPEN_WAIT_MS;
    if (Rng_PseudoRandomConvenience(&r, 1) == 0)
      wait += r;
    RSECWRDT_TRC(2,
                 "WRDT-1562: Could not open lockfile; open(%s) == %d (%s) " LOCK_ERRNO_LIST
                 "Waiting cycle number %d for %d ms, then retrying.",
                 path, e, strerror(e), EEXIST, EACCES, ENOENT, EINVAL, ENOTDIR, failures, (int)wait);
    rsecwrdt_wait(wait);
  }
}

// A lock kept over several operations guards the directory it was made
// in: an operation whose way leads elsewhere now would write unguarded.
int check_held_directory(const RSecWrdtLockContextPrivate *p) {
  RSecWrdtStoreDir dir(p->HeldLockFile);
  if (dir.refused())
    return dir.refuse();
  struct stat now, held;
  if (dir.fd >= 0 && fstat(dir.fd, &now) == 0 && fstat(p->HeldDirectory, &held) == 0 &&
      (now.st_dev != held.st_dev || now.st_ino != held.st_ino)) {
    RSECWRDT_TRC(0,
                 "The directory of lock file \"%s\" is no longer the one in which the lock context holds the lock; "
                 "the secure storage is not changed through it",
                 p->HeldLockFile);
    return RSEC_WRDT_FILE_ERROR;
  }
  return 0;
}

} // namespace

RSecWrdtLockContext *RSecWrdtLockContextGet(void) {
  RSecWrdtLockContext *c = (RSecWrdtLockContext *)RSECWRDT_ALLOC_BYTES(sizeof(RSecWrdtLockContext));
  if (c == nullptr)
    return nullptr;
  RSecWrdtLockContextPrivate *p = (RSecWrdtLockContextPrivate *)RSECWRDT_ALLOC_BYTES(sizeof *p);
  if (p == nullptr) {
    RSECWRDT_FREE_IF(c);
    return nullptr;
  }
  p->ApplicationControlled = 1;
  p->HeldLockFile = nullptr;
  p->HeldDescriptor = -1;
  p->HeldDirectory = -1;
  p->HeldBy = 0;
  c->LockMode = 0;
  c->WaitCycles = 5;
  c->NoDelay = 0;
  c->Private = p;
  return c;
}

int rsecwrdt_lockSet(RSecWrdtLockContext *context) {
  if (context == nullptr || context->Private == nullptr)
    return RSEC_WRDT_API_MISUSE;
  RSecWrdtLockContextPrivate *p = context->Private;
  if (held_by_this_process(p)) {
    RSECWRDT_TRC(3, "Lock already set");
    return check_held_directory(p);
  }
  if (p->HeldLockFile != nullptr) {
    // A copy of the process that took the lock: that process still holds
    // it, and this one has not taken it. Its descriptors here are closed
    // with the copy's others, never through the context.
    RSecWrdtStoreLock guard;
    RSECWRDT_TRC(2, "Lock file \"%s\" is held by the process this lock context was copied from; taking the lock",
                 p->HeldLockFile);
    RSECWRDT_FREE(p->HeldLockFile);
    p->HeldLockFile = nullptr;
    p->HeldDescriptor = p->HeldDirectory = -1;
    p->HeldBy = 0;
  }
  if (context->LockMode == 1) {
    RSECWRDT_TRC(3, "Lock mode \"No lock\"");
    return 0;
  }
  // The generator's first seeding costs up to several hundred milliseconds
  // of processor time: spent here, not while every other writer waits.
  if (rsecwrdt_seedBeforeLock)
    Rng_PseudoRandomInit(RNG_DEFAULT_STRENGTH, 0);
  RSecWrdtStoreLock guard;
  adopt_fds();
  RSecWrdtConfiguration *cfg = nullptr;
  int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
  if (rc != 0)
    return rc;
  rc = lock_set(context, cfg->LockFile);
  rsecwrdt_releaseConfiguration(cfg, 0);
  return rc;
}

void RSecWrdtLockContextRelease(RSecWrdtLockContext **context) {
  if (context == nullptr || *context == nullptr)
    return;
  RSecWrdtLockContext *c = *context;
  RSecWrdtProcessingInfo *info = nullptr;
  bool own = false;
  rsecwrdt_runAPI({.Function = "RSecWrdtLockContextRelease", .ProcessingInfo = &info}, [c, &own] {
    adopt_fds();
    if (c->Private == nullptr || c->Private->HeldLockFile == nullptr)
      return 0;
    // In a copy of the holder the file is still the holder's lock.
    if (!(own = held_by_this_process(c->Private))) {
      RSECWRDT_TRC(2, "Lock file \"%s\" is held by the process this lock context was copied from; it is left as it is",
                   c->Private->HeldLockFile);
      return 0;
    }
    if (!c->NoDelay)
      rsecwrdt_wait(RSECWRDT_RELEASE_DELAY_MS);
    // Removed while the descriptor lock is still held, so no checker can
    // take the file for stale in between; from the directory it was made in,
    // whatever the name of that directory means now; and only while the name
    // is still this context's file, never another writer's.
    const char *path = c->Private->HeldLockFile, *base = nullptr;
    rsecwrdt_directoryOf(path, &base);
    step("release");
    if (!same_file(c->Private->HeldDescriptor, c->Private->HeldDirectory, base))
      RSECWRDT_TRC(1, "Lock file \"%s\" no longer names the file this lock context made; it is left as it is", path);
    else if (rsecwrdt_removeFileAt(c->Private->HeldDirectory, base, path, 1) != 0)
      RSECWRDT_TRC(0,
                   "WRDT-1730: Unable to remove lock file \"%s\". Not reporting as error to caller, as read "
                   "operations are still possible.",
                   c->Private->HeldLockFile);
    step("released");
    if (!c->NoDelay)
      rsecwrdt_wait(RSECWRDT_RELEASE_DELAY_MS);
    held_here().erase(c->Private->HeldLockFile);
    return 0;
  });
  rsecwrdt_ProcessingInfoFree(info);
  if (c->Private != nullptr) {
    if (own) {
      close_tracked(c->Private->HeldDescriptor);
      close_tracked(c->Private->HeldDirectory);
    }
    RSECWRDT_FREE_IF(c->Private->HeldLockFile);
    RSECWRDT_FREE_IF(c->Private);
  }
  RSECWRDT_FREE_IF(c);
  *context = nullptr;
}

RSecWrdtRemoveLockAPI *RSecWrdtRemoveLockAPIGet(void) { return rsecwrdt_newAPI<RSecWrdtRemoveLockAPI>(); }

void RSecWrdtRemoveLock(RSecWrdtRemoveLockAPI *api) {
  if (api == nullptr)
    return;
  rsecwrdt_runAPI({.Function = "RSecWrdtRemoveLock", .ProcessingInfo = &api->ProcessingInfo}, [] {
    RSecWrdtConfiguration *cfg = nullptr;
    int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
    if (rc == 0) {
      rc = rsecwrdtRemoveFile(cfg->LockFile, 1);
      rsecwrdt_releaseConfiguration(cfg, 0);
    }
    return rc;
  });
}

void RSecWrdtRemoveLockAPIRelease(RSecWrdtRemoveLockAPI *api) {
  if (api != nullptr)
    rsecwrdt_freeAPI(api);
}
