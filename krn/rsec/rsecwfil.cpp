// Secure store files and directories.
#include "krn/rsec/rsecwfil.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "krn/rsec/rsecwtrc.h"
#include "sec/rng/rngxx.h"

void (*rsecwrdt_openRetryWait)(unsigned milliseconds) = nullptr;

namespace {

const char *const kDataComponents[] = {"data", "rsecwrdt", "security", nullptr};
const char *const kKeyComponents[] = {"key", "rsecwrdt", "security", nullptr};
constexpr int kMaxTrims = 2;

// Links followed on the way to one directory, as the kernel allows.
constexpr int kMaxLinks = 40;

// The directories the running operation has opened, by the text of their
// name: every file of one operation is reached through the same directory,
// whatever its name comes to mean meanwhile. Under the store lock.
std::vector<std::pair<std::string, int>> &operation_directories() {
  static std::vector<std::pair<std::string, int>> dirs;
  return dirs;
}

void sleep_ms(unsigned ms) {
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// open() flags of an fopen mode and the mode fdopen gets; false for a mode
// fopen would refuse.
bool open_flags(const char *mode, int *flags, char fd_mode[4]) {
  int f;
  switch (mode[0]) {
  case 'r':
    f = O_RDONLY;
    break;
  case 'w':
    f = O_WRONLY | O_CREAT | O_TRUNC;
    break;
  case 'a':
    f = O_WRONLY | O_CREAT | O_APPEND;
    break;
  default:
    return false;
  }
  bool plus = false;
  for (const char *m = mode + 1; *m != '\0'; ++m) {
    if (*m == '+')
      plus = true;
    else if (*m == 'x')
      f |= O_EXCL;
  }
  if (plus)
    f = (f & ~O_WRONLY & ~O_RDONLY) | O_RDWR;
  // A store file never passes to a program the process starts.
  *flags = f | O_CLOEXEC;
  fd_mode[0] = mode[0];
  fd_mode[1] = plus ? '+' : 'b';
  fd_mode[2] = plus ? 'b' : '\0';
  fd_mode[3] = '\0';
  return true;
}

bool trusted_owner(const struct stat &st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// Why a directory (or link) met on the way to the store's files may not be
// used; false when it may. The store's own directory ("its directory") may
// be written by nobody else; one on the way only when it is sticky, for
// then only the owners of its entries can change them, and every entry
// taken from it must belong to the effective user or root.
bool unsafe_directory(const struct stat &st, bool own, const char *dir, char *why, size_t size) {
  const char *kind = S_ISLNK(st.st_mode) ? "the symbolic link" : own ? "its directory" : "the directory";
  const char *where = own ? "" : " on its path";
  if (!trusted_owner(st))
    snprintf(why, size, "%s \"%s\"%s belongs to user id %u, neither to the effective user %u nor to root", kind,
             dir, where, (unsigned)st.st_uid, (unsigned)geteuid());
  else if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (own || (st.st_mode & S_ISVTX) == 0))
    snprintf(why, size, "%s \"%s\"%s is writable by group or others (mode %04o)", kind, dir, where,
             (unsigned)(st.st_mode & 07777));
  else
    return false;
  return true;
}

// The components of path put in order at the front or the end of todo.
void push_components(std::deque<std::string> *todo, const std::string &path, bool front) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos)
      slash = path.size();
    if (slash > at)
      parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (front)
    todo->insert(todo->begin(), parts.begin(), parts.end());
  else
    todo->insert(todo->end(), parts.begin(), parts.end());
}

bool only_here(const std::deque<std::string> &todo) {
  for (const std::string &c : todo)
    if (c != ".")
      return false;
  return true;
}

// The directories walked so far, each open (O_PATH) and checked; the first
// is "/". ".." goes back to the one before, which was checked on the way in.
struct WalkedPath {
  std::vector<std::pair<int, std::string>> levels;
  ~WalkedPath() {
    for (auto &l : levels)
      close(l.first);
  }
  std::string shown(const std::string &next = "") const {
    std::string s;
    for (size_t i = 1; i < levels.size(); ++i)
      s += "/" + levels[i].second;
    if (!next.empty())
      s += "/" + next;
    return s.empty() ? "/" : s;
  }
  void back_to_root() {
    while (levels.size() > 1) {
      close(levels.back().first);
      levels.pop_back();
    }
  }
};

// -1 with errno e (after calls that may have changed it).
int fail_with(int e) {
  errno = e;
  return -1;
}

// Reads what a link opened with O_PATH | O_NOFOLLOW points to.
bool link_target(int fd, std::string *target) {
  char buf[PATH_MAX + 1];
  ssize_t n = readlinkat(fd, "", buf, sizeof buf);
  if (n >= 0 && (size_t)n >= sizeof buf)
    errno = ENAMETOOLONG;
  if (n < 0 || (size_t)n >= sizeof buf)
    return false;
  target->assign(buf, (size_t)n);
  return true;
}

// Why an opened store file may not be used; false when it may.
bool unsafe_file(const struct stat &st, unsigned permission, unsigned long links, char *why, size_t size) {
  uid_t me = geteuid();
  if (!S_ISREG(st.st_mode))
    snprintf(why, size, "it is not a regular file");
  else if (st.st_nlink > links) // 0: removed since the open, which is no one's planting
    snprintf(why, size, "it has %lu links", (unsigned long)st.st_nlink);
  else if (st.st_uid != me)
    snprintf(why, size, "it belongs to user id %u, not to the effective user %u", (unsigned)st.st_uid, (unsigned)me);
  else if ((st.st_mode & 077 & ~(mode_t)permission) != 0)
    snprintf(why, size, "group or others have access to it (mode %04o)", (unsigned)(st.st_mode & 07777));
  else
    return false;
  return true;
}

// fopen through rsecwrdt_openStoreFile; created files get the permission
// asked for (the umask can only take bits away). NULL with errno, and for a
// refused file with the reason in why.
FILE *open_file(const char *name, const char *mode, unsigned permission, char *why, size_t size) {
  int flags;
  char fd_mode[4];
  if (!open_flags(mode, &flags, fd_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = rsecwrdt_openStoreFile(name, flags, permission, why, size);
  if (fd < 0) {
    if (fd == RSECWRDT_OPEN_UNSAFE)
      errno = EPERM;
    return nullptr;
  }
  FILE *f = fdopen(fd, fd_mode);
  if (f == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

unsigned retry_wait_ms() {
  unsigned char extra = 0;
  if (Rng_PseudoRandomConvenience(&extra, 1) != 0)
    return RSECWRDT_OPEN_WAIT_MS;
  return RSECWRDT_OPEN_WAIT_MS + extra;
}

char *copy_text(const char *text) {
  size_t n = strlen(text);
  char *copy = RSECWRDT_ALLOC_CHARS(n + 1);
  if (copy != nullptr)
    memcpy(copy, text, n + 1);
  return copy;
}

const char *or_none(const char *s) { return s != nullptr ? s : "<NULL>"; }

// Whether a backup file is there; an open that fails otherwise sets *rc.
bool backup_present(const char *name, int *rc) {
  FILE *f = nullptr;
  *rc = rsecwrdt_FileOpen(name, "rb", RSECWRDT_MISSING_TRACE, &f);
  if (f == nullptr)
    return false;
  rsecwrdt_FileClose(name, &f);
  return true;
}

// The walk of rsecwrdt_openCheckedDirectory. A directory the store only
// creates in (as_store false) is held to the rules of one on the way: a
// sticky directory shared with others, such as /tmp, may take new levels.
int open_checked(const char *dir, bool as_store, char *why, size_t size) {
  why[0] = '\0';
  if (dir == nullptr || dir[0] == '\0')
    return fail_with(ENOENT);
  std::deque<std::string> todo;
  if (dir[0] != '/') {
    // A relative directory is walked from "/" over the working directory,
    // whose own way is checked like the rest.
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
      return -1;
    push_components(&todo, cwd, false);
    free(cwd);
  }
  push_components(&todo, dir, false);
  WalkedPath walked;
  int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0)
    return -1;
  walked.levels.push_back({root, "/"});
  struct stat st;
  if (fstat(root, &st) != 0)
    return -1;
  if (unsafe_directory(st, as_store && only_here(todo), "/", why, size))
    return RSECWRDT_OPEN_UNSAFE;
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".")
      continue;
    if (c == "..") {
      if (walked.levels.size() > 1) {
        close(walked.levels.back().first);
        walked.levels.pop_back();
      }
      continue;
    }
    int fd = openat(walked.levels.back().first, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return -1;
    if (fstat(fd, &st) != 0) {
      int e = errno;
      close(fd);
      return fail_with(e);
    }
    std::string shown = walked.shown(c);
    if (unsafe_directory(st, as_store && !S_ISLNK(st.st_mode) && only_here(todo), shown.c_str(), why, size)) {
      close(fd);
      return RSECWRDT_OPEN_UNSAFE;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      bool read = ++links <= kMaxLinks && link_target(fd, &target);
      int e = links > kMaxLinks ? ELOOP : errno;
      close(fd);
      if (!read)
        return fail_with(e);
      if (!target.empty() && target[0] == '/')
        walked.back_to_root();
      push_components(&todo, target, true);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      close(fd);
      return fail_with(ENOTDIR);
    }
    walked.levels.push_back({fd, c});
  }
  // A link's target may have led back to a directory that was only on the way.
  if (fstat(walked.levels.back().first, &st) != 0)
    return -1;
  std::string shown = walked.shown();
  if (unsafe_directory(st, as_store, shown.c_str(), why, size))
    return RSECWRDT_OPEN_UNSAFE;
  int fd = walked.levels.back().first;
  walked.levels.pop_back();
  return fd;
}

} // namespace

int rsecwrdt_openCheckedDirectory(const char *dir, char *why, size_t size) {
  return open_checked(dir, true, why, size);
}

std::string rsecwrdt_directoryOf(const char *name, const char **base) {
  const char *slash = strrchr(name, '/');
  if (base != nullptr)
    *base = slash != nullptr ? slash + 1 : name;
  return slash == nullptr ? "." : slash == name ? "/" : std::string(name, (size_t)(slash - name));
}

int rsecwrdt_storeDirectory(const char *name, const char **base, char *why, size_t size) {
  why[0] = '\0';
  std::string dir = rsecwrdt_directoryOf(name, base);
  RSecWrdtStoreLock guard;
  if (rsecwrdt_currentAPILevel() == 0)
    return rsecwrdt_openCheckedDirectory(dir.c_str(), why, size);
  auto &known = operation_directories();
  for (const auto &d : known)
    if (d.first == dir)
      return fcntl(d.second, F_DUPFD_CLOEXEC, 0);
  int fd = rsecwrdt_openCheckedDirectory(dir.c_str(), why, size);
  if (fd < 0)
    return fd;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    int e = errno;
    close(fd);
    return fail_with(e);
  }
  known.push_back({dir, fd});
  return copy;
}

void rsecwrdt_forgetStoreDirectories(void) {
  RSecWrdtStoreLock guard;
  for (const auto &d : operation_directories())
    close(d.second);
  operation_directories().clear();
}

int rsecwrdt_openFileAt(int dfd, const char *base, int flags, unsigned permission, char *why, size_t size) {
  return rsecwrdt_openFileAtLinks(dfd, base, flags, permission, 1, why, size);
}

int rsecwrdt_openFileAtLinks(int dfd, const char *base, int flags, unsigned permission, unsigned long links,
                             char *why, size_t size) {
  why[0] = '\0';
  bool create = (flags & O_CREAT) != 0, exclusive = (flags & O_EXCL) != 0, truncate = (flags & O_TRUNC) != 0;
  int plain = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = -1;
  bool created = false;
  // An existing file is opened as it is; a missing one is created
  // exclusively. Something made in between is looked at again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!exclusive) {
      fd = openat(dfd, base, plain);
      if (fd >= 0 || errno != ENOENT || !create)
        break;
    }
    fd = openat(dfd, base, plain | O_CREAT | O_EXCL, (mode_t)permission);
    created = fd >= 0;
    if (fd >= 0 || errno != EEXIST || exclusive)
      break;
  }
  if (fd < 0) {
    if (errno == ELOOP) {
      snprintf(why, size, "it is a symbolic link");
      return RSECWRDT_OPEN_UNSAFE;
    }
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return fail_with(e);
  }
  if (unsafe_file(st, permission, links, why, size)) {
    close(fd);
    return RSECWRDT_OPEN_UNSAFE;
  }
  // A umask without the owner's bits would leave the store unable to open
  // its own file again.
  if (created && (st.st_mode & 07777) != (mode_t)permission && fchmod(fd, (mode_t)permission) != 0) {
    int e = errno;
    close(fd);
    return fail_with(e);
  }
  if (truncate && ftruncate(fd, 0) != 0) {
    int e = errno;
    close(fd);
    return fail_with(e);
  }
  return fd;
}

int rsecwrdt_setOwnModeAt(int dfd, const char *base, unsigned type, unsigned mode) {
  int fd = openat(dfd, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  int err = 0;
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (fstat(fd, &st) != 0)
    err = errno;
  else if ((st.st_mode & S_IFMT) != (mode_t)type)
    err = type == S_IFDIR ? ENOTDIR : EINVAL;
  else if (st.st_uid != geteuid())
    err = EPERM;
  // fchmod takes no O_PATH descriptor; its /proc link is the same file.
  else if ((st.st_mode & 07777) != (mode_t)mode && fchmodat(AT_FDCWD, self, (mode_t)mode, 0) != 0)
    err = errno;
  if (err == 0)
    return fd;
  close(fd);
  return fail_with(err);
}

namespace {

// The final step of both opens: the file in its directory, the directory
// closed again.
int open_in(int dfd, const char *base, int flags, unsigned permission, char *why, size_t size) {
  if (dfd < 0)
    return dfd;
  int fd = rsecwrdt_openFileAt(dfd, base, flags, permission, why, size);
  int e = errno;
  close(dfd);
  errno = e;
  return fd;
}

} // namespace

int rsecwrdt_openStoreFile(const char *name, int flags, unsigned permission, char *why, size_t size) {
  const char *base = nullptr;
  int dfd = rsecwrdt_storeDirectory(name, &base, why, size);
  return open_in(dfd, base, flags, permission, why, size);
}

int rsecwrdt_openCheckedFile(const char *name, int flags, unsigned permission, char *why, size_t size) {
  const char *base = nullptr;
  std::string dir = rsecwrdt_directoryOf(name, &base);
  int dfd = rsecwrdt_openCheckedDirectory(dir.c_str(), why, size);
  return open_in(dfd, base, flags, permission, why, size);
}

RSecWrdtStoreDir::RSecWrdtStoreDir(const char *name) : name_(name) {
  fd = rsecwrdt_storeDirectory(name, &base, why, sizeof why);
  error = fd < 0 ? errno : 0;
}

RSecWrdtStoreDir::~RSecWrdtStoreDir() {
  if (fd >= 0)
    close(fd);
}

int RSecWrdtStoreDir::refuse() const { return rsecwrdt_refuseFile(name_, why); }

int rsecwrdt_FileOpenPermission(const char *name, const char *mode, int missingPolicy, FILE **handle,
                                unsigned permission) {
  *handle = nullptr;
  for (int attempt = 1;; ++attempt) {
    RSECWRDT_TRC(3, "WRDT-1756: Before fopenU(%s)", name);
    errno = 0;
    char why[RSECWRDT_UNSAFE_REASON_SIZE];
    FILE *f = open_file(name, mode, permission, why, sizeof why);
    int err = errno;
    RSECWRDT_TRC(3, "WRDT-1758: After fopenU(%s)", name);
    if (f != nullptr) {
      RSECWRDT_TRC(3, "File \"%s\" opened in mode \"%s\"", name, mode);
      *handle = f;
      return 0;
    }
    if (why[0] != '\0')
      return rsecwrdt_refuseFile(name, why);
    if (err == 0 || err == ENOENT) {
      if (err == 0)
        RSECWRDT_TRC(3, "WRDT-1787: fopen() == NULL, but errno == 0; treating like ENOENT");
      return rsecwrdt_FileMissing(name, mode, missingPolicy);
    }
    if (attempt == RSECWRDT_OPEN_ATTEMPTS) {
      RSECWRDT_TRC(0, "WRDT-1400: File \"%s\" cannot be opened in mode \"%s\": %s (errno = %d)", name, mode,
                   strerror(err), err);
      return RSEC_WRDT_FILE_ERROR;
    }
    unsigned wait = retry_wait_ms();
    RSECWRDT_TRC(2,
                 "WRDT-1490: File \"%s\" cannot be opened in mode \"%s\": %s (errno = %d). Waiting cycle number "
                 "%d for %d ms, then retrying.",
                 name, mode, strerror(err), err, attempt, (int)wait);
    (rsecwrdt_openRetryWait != nullptr ? rsecwrdt_openRetryWait : sleep_ms)(wait);
  }
}

int rsecwrdt_FileMissing(const char *name, const char *mode, int missingPolicy) {
  const char *text = strerror(ENOENT);
  switch (missingPolicy) {
  case RSECWRDT_MISSING_TRACE:
    RSECWRDT_TRC(2,
                 "WRDT-1430: File \"%s\" cannot be opened in mode \"%s\": %s (errno = %d); at this "
                 "location, this is not considered an error",
                 name, mode, text, ENOENT);
    return 0;
  case RSECWRDT_MISSING_REPORT:
    RSECWRDT_TRC(-2, "WRDT-1440: File \"%s\" cannot be opened in mode \"%s\": %s (errno = %d)", name, mode, text,
                 ENOENT);
    return 0;
  default:
    RSECWRDT_TRC(0, "WRDT-1450: File \"%s\" cannot be opened in mode \"%s\": %s (errno = %d)", name, mode, text,
                 ENOENT);
    return RSEC_WRDT_FILE_ERROR;
  }
}

int rsecwrdt_FileOpen(const char *name, const char *mode, int missingPolicy, FILE **handle) {
  return rsecwrdt_FileOpenPermission(name, mode, missingPolicy, handle, RSECWRDT_FILE_MODE);
}

int rsecwrdt_refuseFile(const char *name, const char *why) {
  RSECWRDT_TRC(0,
               "File \"%s\" is not used: %s. The secure storage uses only files that no other user can have "
               "placed, changed or read",
               name, why);
  return RSEC_WRDT_FILE_ERROR;
}

int rsecwrdt_writeAllAt(int fd, const unsigned char *buf, size_t len, long long at) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, buf + done, len - done, (off_t)(at + (long long)done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return -1;
    done += (size_t)n;
  }
  return 0;
}

void rsecwrdt_FileClose(const char *name, FILE **handle) {
  if (*handle == nullptr) {
    RSECWRDT_TRC(2, "NULL-Pointer closing for file \"%s\"", name);
    return;
  }
  fclose(*handle);
  *handle = nullptr;
  RSECWRDT_TRC(3, "File \"%s\" closed", name);
}

int rsecwrdtRemoveFile(const char *name, unsigned char reportAsError) {
  RSecWrdtStoreDir dir(name);
  if (dir.refused())
    return dir.refuse();
  errno = dir.error;
  return rsecwrdt_removeFileAt(dir.fd, dir.base, name, reportAsError);
}

int rsecwrdt_removeFileAt(int dfd, const char *base, const char *name, unsigned char reportAsError) {
  // As remove(): an empty directory in the file's place goes too.
  if (dfd >= 0 &&
      (unlinkat(dfd, base, 0) == 0 || (errno == EISDIR && unlinkat(dfd, base, AT_REMOVEDIR) == 0))) {
    RSECWRDT_TRC(2, "File \"%s\" removed", name);
    return 0;
  }
  int err = errno;
  if (err == ENOENT) {
    RSECWRDT_TRC(3, "removeU(%s) == ENOENT (file did not exist)", name);
    return 0;
  }
  RSECWRDT_TRC(reportAsError ? 0 : -2, "Removal of file \"%s\" failed (\"%s\", errno = %d)", name, strerror(err),
               err);
  return RSEC_WRDT_FORMAT;
}

bool rsecwrdt_storeFileExists(const char *name) {
  RSecWrdtStoreDir dir(name);
  struct stat st;
  return dir.fd >= 0 && fstatat(dir.fd, dir.base, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int rsecwrdt_renameStoreFile(const char *from, const char *to) {
  RSecWrdtStoreDir a(from), b(to);
  for (const RSecWrdtStoreDir *d : {&a, &b})
    if (d->refused()) {
      d->refuse();
      errno = EPERM;
      return -1;
    }
  if (a.fd < 0 || b.fd < 0) {
    errno = a.fd < 0 ? a.error : b.error;
    return -1;
  }
  return renameat(a.fd, a.base, b.fd, b.base);
}

int rsecwrdt_syncStoreDirectory(const char *name) {
  RSecWrdtStoreDir dir(name);
  if (dir.fd < 0) {
    errno = dir.refused() ? EPERM : dir.error;
    return -1;
  }
  // A descriptor of the walk only names the directory; fsync needs it open.
  int fd = openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  int rc = fsync(fd);
  int e = errno;
  close(fd);
  errno = e;
  return rc;
}

int rsecwrdt_checkForExistingBackupFiles(void) {
  RSecWrdtConfiguration *cfg = nullptr;
  int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
  if (rc != 0)
    return rc;
  if (backup_present(cfg->DataBackupFile, &rc)) {
    RSECWRDT_TRC(0,
                 "WRDT-4380: The data file backup at location \"%s\" exists. This indicates that a previous "
                 "conversion process terminated incompletely and the current data file might be corrupt. Review "
                 "the current status of the secure storage with the \"list\" command. If necessary, restore the "
                 "backup by renaming it to \"%s\" and check again. When you have the correct file restored as "
                 "data file, delete the backup file manually.",
                 cfg->DataBackupFile, cfg->DataFile);
    rc = RSEC_WRDT_FORMAT;
  } else if (rc == 0 && backup_present(cfg->KeyBackupFile, &rc)) {
    RSECWRDT_TRC(0,
                 "WRDT-4400: The key file backup at location \"%s\" exists. This indicates that a previous "
                 "conversion process terminated incompletely and the current data file might be corrupt. "
                 "Review the current status of the secure storage with the \"list\" command. If necessary, "
                 "restore the backup by renaming it to \"%s\" and check again. When you have the correct file "
                 "restored as key file, delete the backup file manually.",
                 cfg->KeyBackupFile, cfg->KeyFile);
    rc = RSEC_WRDT_FORMAT;
  }
  rsecwrdt_releaseConfiguration(cfg, 0);
  return rc;
}

int rsecwrdt_findExistingPath(char *dir, const char *const *expected, int maxTrims, int *trims) {
  *trims = 0;
  char *requested = copy_text(dir);
  if (requested == nullptr)
    return RSEC_WRDT_NO_MEMORY;
  int rc = 0;
  for (;;) {
    struct stat st;
    if (stat(dir, &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        RSECWRDT_TRC(0, "WRDT-6243: Create path \"%s\": Existing subpath \"%s\" is a file, no directory", requested,
                     dir);
        rc = RSEC_WRDT_DIRECTORY;
      }
      break;
    }
    int err = errno;
    if (err != ENOENT) {
      RSECWRDT_TRC(0, "statU(%s) == %d (%s)", dir, err, strerror(err));
      rc = RSEC_WRDT_DIRECTORY;
      break;
    }
    if (*trims >= maxTrims) {
      RSECWRDT_TRC(0, "WRDT-6263: Create path \"%s\": Even after %d trims, the remaining path \"%s\" still does not exist",
                   requested, maxTrims, dir);
      rc = RSEC_WRDT_DIRECTORY;
      break;
    }
    char *slash = strrchr(dir, '/');
    if (slash == nullptr) {
      RSECWRDT_TRC(0,
                   "WRDT-6274: Create path \"%s\": No more path separator (%c) found in \"%s\" during starting point "
                   "search for directory creation",
                   requested, '/', dir);
      rc = RSEC_WRDT_DIRECTORY;
      break;
    }
    const char *last = slash + 1;
    if (expected[*trims] == nullptr || strcmp(last, expected[*trims]) != 0) {
      RSECWRDT_TRC(0, "WRDT-6295: Create path \"%s\": Path component \"%s\" is not allowed at creation level %d (expected \"%s\")",
                   requested, last, *trims + 1, or_none(expected[*trims]));
      rc = RSEC_WRDT_DIRECTORY;
      break;
    }
    *slash = '\0'; // the removed component stays readable behind the cut
    ++*trims;
    if (expected[*trims] != nullptr) {
      const char *parent_slash = strrchr(dir, '/');
      const char *parent = parent_slash != nullptr ? parent_slash + 1 : dir;
      if (strcmp(parent, expected[*trims]) != 0) {
        RSECWRDT_TRC(0, "WRDT-6331: Create path \"%s\": \"%s\" requires \"%s\" to be the parent", requested, last,
                     expected[*trims]);
        rc = RSEC_WRDT_DIRECTORY;
        break;
      }
    }
  }
  RSECWRDT_FREE(requested);
  return rc;
}

namespace {

int refuse_creation(const char *dir, const char *why) {
  RSECWRDT_TRC(0,
               "Directory \"%s\" is not created: %s. The secure storage creates directories only on a path that "
               "no other user can have placed or changed",
               dir, why);
  return RSEC_WRDT_DIRECTORY;
}

// A level another process made since the search for the existing part. It
// is taken as it is, never changed, when it is no link and passes the rules
// of the store's own directory. The descriptor (O_PATH); -1 with errno set;
// or RSECWRDT_OPEN_UNSAFE with the reason in why.
int open_existing_level(int parent, const char *name, const char *path, char *why, size_t size) {
  int fd = openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return fail_with(e);
  }
  bool unsafe = unsafe_directory(st, true, path, why, size);
  if (!unsafe && S_ISLNK(st.st_mode)) {
    snprintf(why, size, "\"%s\" is a symbolic link", path);
    unsafe = true;
  }
  if (unsafe) {
    close(fd);
    return RSECWRDT_OPEN_UNSAFE;
  }
  if (!S_ISDIR(st.st_mode)) {
    close(fd);
    return fail_with(ENOTDIR);
  }
  return fd;
}

// The level this call just made, given the store's permission. The
// process-wide umask stays as it is (other threads may be creating files),
// and may have left the owner no right to open the level for reading. The
// descriptor, or -1 with errno.
int open_made_level(int parent, const char *name) {
  return rsecwrdt_setOwnModeAt(parent, name, S_IFDIR, RSECWRDT_DIRECTORY_MODE);
}

} // namespace

int rsecwrdt_createPath(const char *dir, const char *const *expected, int count, unsigned char noUserCheck,
                        const char *systemId) {
  size_t size = strlen(dir) + 1;
  for (int i = 0; i < count; ++i)
    size += 1 + strlen(expected[i]);
  size_t sid_length = strlen(systemId);
  char *path = RSECWRDT_ALLOC_CHARS(size);
  char *user = RSECWRDT_ALLOC_CHARS(sid_length + 4);
  if (path == nullptr || user == nullptr) {
    RSECWRDT_FREE(path);
    RSECWRDT_FREE(user);
    return RSEC_WRDT_NO_MEMORY;
  }
  for (size_t i = 0; i < sid_length; ++i)
    user[i] = (char)tolower((unsigned char)systemId[i]);
  memcpy(user + sid_length, "adm", 4);
  memcpy(path, dir, strlen(dir) + 1);
  int rc = 0;
  // The part that exists is walked as the store reads it; every new level is
  // made and set private through the descriptor of the level above, so no
  // name another user can change ever decides what is created or changed.
  char why[RSECWRDT_UNSAFE_REASON_SIZE];
  WalkedPath levels;
  // The levels this call made, by the level above: taken back when a later
  // step fails, so that none is left that the next call would trip over.
  std::vector<std::pair<int, const char *>> made;
  int parent = open_checked(dir, false, why, sizeof why);
  if (parent == RSECWRDT_OPEN_UNSAFE) {
    rc = refuse_creation(dir, why);
  } else if (parent < 0) {
    int err = errno;
    RSECWRDT_TRC(0, "_mkdirU(%s) == %d (%s)", dir, err, strerror(err));
    rc = RSEC_WRDT_DIRECTORY;
  } else {
    levels.levels.push_back({parent, dir});
  }
  for (int i = 0; i < count && rc == 0; ++i) {
    strcat(path, "/");
    strcat(path, expected[count - 1 - i]);
    if (!noUserCheck) {
      // A user that cannot be looked up passes: the check only guards against
      // creating the store's directories for the wrong owner.
      struct passwd *pw = getpwuid(geteuid());
      if (pw != nullptr && pw->pw_name != nullptr && strcmp(pw->pw_name, user) != 0) {
        RSECWRDT_TRC(0,
                     "WRDT-6622: Directory creation is not possible because the effective user is \"%s\" which "
                     "does not match the expected operating system user \"%s\" for a system with SID %s (new "
                     "directories are created with permission \"700\"). In program \"rsecwrdtx\", you can disable "
                     "this check by the optional argument \"-noUserCheck\" for demonstration purposes. In "
                     "productive usage, this is not recommended, as it might cause runtime access by the server "
                     "to fail.",
                     pw->pw_name, user, systemId);
        rc = RSEC_WRDT_DIRECTORY;
        break;
      }
    }
    const char *name = expected[count - 1 - i];
    parent = levels.levels.back().first;
    int level = -1, err = 0;
    if (mkdirat(parent, name, RSECWRDT_DIRECTORY_MODE) == 0) {
      made.push_back({parent, name});
      level = open_made_level(parent, name);
      err = level < 0 ? errno : 0;
    } else if (errno == EEXIST) {
      // Another process of the user creating the same store.
      level = open_existing_level(parent, name, path, why, sizeof why);
      err = level == -1 ? errno : 0;
    } else {
      err = errno;
    }
    if (level >= 0) {
      levels.levels.push_back({level, name});
    } else if (level == RSECWRDT_OPEN_UNSAFE) {
      rc = refuse_creation(path, why);
    } else {
      RSECWRDT_TRC(0, "_mkdirU(%s) == %d (%s)", path, err, strerror(err));
      rc = RSEC_WRDT_DIRECTORY;
    }
  }
  // By name in the level above, where no other user can replace them.
  for (auto m = made.rbegin(); rc != 0 && m != made.rend(); ++m)
    unlinkat(m->first, m->second, AT_REMOVEDIR);
  RSECWRDT_FREE(path);
  RSECWRDT_FREE(user);
  return rc;
}

RSecWrdtCreateDirectoriesAPI *RSecWrdtCreateDirectoriesAPIGet(void) {
  return rsecwrdt_newAPI<RSecWrdtCreateDirectoriesAPI>();
}

namespace {

int create_directories(RSecWrdtCreateDirectoriesAPI *api) {
  RSecWrdtConfiguration *cfg = nullptr;
  int rc = rsecwrdt_getConfiguration(&cfg, nullptr);
  if (rc != 0)
    return rc;
  char *data = nullptr, *key = nullptr;
  int data_trims = 0, key_trims = 0;
  unsigned char no_user_check = api->Private->NoUserCheck;
  api->DataPath = copy_text(cfg->DataPath);
  api->KeyPath = copy_text(cfg->KeyPath);
  data = copy_text(cfg->DataPath);
  key = copy_text(cfg->KeyPath);
  if (api->DataPath == nullptr || api->KeyPath == nullptr || data == nullptr || key == nullptr)
    rc = RSEC_WRDT_NO_MEMORY;
  if (rc == 0)
    rc = rsecwrdt_findExistingPath(data, kDataComponents, kMaxTrims, &data_trims);
  if (rc == 0)
    rc = rsecwrdt_findExistingPath(key, kKeyComponents, kMaxTrims, &key_trims);
  if (rc == 0 && data_trims > 0) {
    rc = rsecwrdt_createPath(data, kDataComponents, data_trims, no_user_check, cfg->SystemId);
    if (rc == 0) {
      api->DataDirectoryCreated = true;
      // The data levels may have made the key directory, or part of it.
      RSECWRDT_FREE(key);
      key = copy_text(cfg->KeyPath);
      rc = key == nullptr ? RSEC_WRDT_NO_MEMORY : rsecwrdt_findExistingPath(key, kKeyComponents, kMaxTrims, &key_trims);
    }
    if (rc == 0 && key_trims == 0) {
      if (strcmp(cfg->KeyPath, cfg->DataPath) == 0)
        api->KeyDirectoryCreated = true;
    } else if (rc == 0) {
      rc = rsecwrdt_createPath(key, kKeyComponents, key_trims, no_user_check, cfg->SystemId);
      if (rc == 0)
        api->KeyDirectoryCreated = true;
    }
  } else if (rc == 0 && key_trims > 0) {
    rc = rsecwrdt_createPath(key, kKeyComponents, key_trims, no_user_check, cfg->SystemId);
    if (rc == 0)
      api->KeyDirectoryCreated = true;
  }
  RSECWRDT_FREE(data);
  RSECWRDT_FREE(key);
  rsecwrdt_releaseConfiguration(cfg, 0);
  return rc;
}

} // namespace

void RSecWrdtCreateDirectories(RSecWrdtCreateDirectoriesAPI *api) {
  if (api == nullptr || api->Private == nullptr)
    return;
  rsecwrdt_runAPI({.Function = "RSecWrdtCreateDirectories",
                   .ExplicitConfiguration = api->Private->ExplicitConfiguration,
                   .ProcessingInfo = &api->ProcessingInfo,
                   .FirstUse = &api->Private->FirstUse,
                   .ReuseCode = "WRDT-6538"},
                  [api] { return create_directories(api); });
}

void RSecWrdtCreateDirectoriesAPIRelease(RSecWrdtCreateDirectoriesAPI *api) {
  if (api == nullptr)
    return;
  RSECWRDT_FREE(api->DataPath);
  RSECWRDT_FREE(api->KeyPath);
  rsecwrdt_freeAPI(api);
}

RSecWrdtRemoveFilesAPI *RSecWrdtRemoveFilesAPIGet(void) { return rsecwrdt_newAPI<RSecWrdtRemoveFilesAPI>(); }

namespace {

int remove_files() {
  RSecWrdtConfiguration *test = nullptr;
  int rc = rsecwrdt_getConfiguration(&test, nullptr);
  if (rc != 0)
    return rc;
  // The regular store, determined as if no explicit configuration were given.
  RSecWrdtConfiguration *saved = gpAPILevelData->Configuration;
  gpAPILevelData->Configuration = nullptr;
  RSecWrdtConfiguration *regular = nullptr;
  rc = rsecwrdt_getConfiguration(&regular, nullptr);
  gpAPILevelData->Configuration = saved;
  if (rc != 0) {
    rsecwrdt_releaseConfiguration(test, 0);
    return rc;
  }
  const char *const test_files[] = {test->DataFile,       test->KeyFile,       test->LockFile,
                                    test->DataBackupFile, test->KeyBackupFile, test->LkyFile};
  const char *const regular_files[] = {regular->DataFile,       regular->KeyFile,       regular->LockFile,
                                       regular->DataBackupFile, regular->KeyBackupFile, regular->LkyFile};
  bool distinct = strcmp(test->SystemId, regular->SystemId) != 0;
  for (size_t i = 0; i < sizeof test_files / sizeof test_files[0]; ++i)
    distinct = distinct && strcmp(test_files[i], regular_files[i]) != 0;
  if (distinct) {
    for (const char *name : test_files)
      rsecwrdtRemoveFile(name, 0);
  } else {
    RSECWRDT_TRC(0, "WRDT-6157: An attempt was made to delete the productive WrdtStore. This method can only "
                    "handle a test environment that differs from the productive data.");
    rc = RSEC_WRDT_API_MISUSE;
  }
  rsecwrdt_releaseConfiguration(regular, 1);
  rsecwrdt_releaseConfiguration(test, 0);
  return rc;
}

} // namespace

void RSecWrdtRemoveFiles(RSecWrdtRemoveFilesAPI *api) {
  if (api == nullptr)
    return;
  rsecwrdt_runAPI({.Function = "RSecWrdtRemoveFiles",
                   .ExplicitConfiguration = api->ExplicitConfiguration,
                   .ProcessingInfo = &api->ProcessingInfo},
                  [] { return remove_files(); });
}

void RSecWrdtRemoveFilesAPIRelease(RSecWrdtRemoveFilesAPI *api) {
  if (api != nullptr)
    rsecwrdt_freeAPI(api);
}
