#include "ext/qum20_jni/perfmon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/times.h>
#ifndef KUV_MACOS
#include <sys/sysinfo.h>
#include <sys/vfs.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include "krn/uxport/uxfile.h"

extern char **environ;

namespace {

const char *sourceOr(const char *variable, const char *fallback) {
  const char *value = getenv(variable);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

// Held to a configuration file's rules: it decides what runs.
int openProgram(const char *path, const char **why) {
  return UxOpenCheckedFile(path, O_RDONLY, 0, UX_FILE_ROOT_MAY_OWN, why);
}

// The seam may only swap in another program, never a command line: anything but
// an absolute path to an executable regular file is ignored, and so is a link
// or a program another user could have put there.
const char *vmstatProgram() {
  const char *value = getenv("KUV_PERF_VMSTAT");
  if (value == nullptr || value[0] != '/')
    return PERF_VMSTAT_PROGRAM;
  int fd = openProgram(value, nullptr);
  if (fd < 0)
    return PERF_VMSTAT_PROGRAM;
  close(fd);
  return access(value, X_OK) == 0 ? value : PERF_VMSTAT_PROGRAM;
}

bool startsWith(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Reads whole lines, however long, so that a prefix is only ever matched at the
// start of a line.
class LineReader {
 public:
  explicit LineReader(FILE *file) : file_(file) {}
  ~LineReader() { free(line_); }
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;
  char *next() { return getline(&line_, &size_, file_) >= 0 ? line_ : nullptr; }

 private:
  FILE *file_;
  char *line_ = nullptr;
  size_t size_ = 0;
};

// The number that begins at the first decimal digit of the line; the unit
// behind it is ignored.
int extractNumber(const char *line) {
  while (*line != '\0' && (*line < '0' || *line > '9')) ++line;
  return static_cast<int>(strtol(line, nullptr, 10));
}

#ifndef KUV_MACOS
// Cuts a figure in bytes to KB in 32 bits, as the Java arrays carry it.
int toKB32(unsigned long long bytes) {
  return static_cast<int>(static_cast<unsigned int>(bytes >> 10));
}
#endif

// part * 100 / whole, to the nearest integer with halves rounded up.
int percent(unsigned long long part, unsigned long long whole) {
  if (whole == 0) return 0;
  unsigned __int128 num = static_cast<unsigned __int128>(part) * 200 + whole;
  return static_cast<int>(num / (static_cast<unsigned __int128>(whole) * 2));
}

// Calls fn(position, token) for each blank-separated token of the line.
template <typename Fn>
void forEachToken(char *line, Fn fn) {
  char *save = nullptr;
  int at = 0;
  for (char *t = strtok_r(line, " \t\r\n", &save); t != nullptr; t = strtok_r(nullptr, " \t\r\n", &save)) fn(at++, t);
}

void setText(PERF_MSG *msg, const char *text) { snprintf(msg->text, sizeof msg->text, "%s", text); }

// A source the environment names may be another user's plant, so it is
// opened as a configuration file. A refused one is named with its reason:
// the operation's fixed text names the real source.
void openFailed(PERF_MSG *msg, const char *why, const char *operation, const char *path) {
  if (why != nullptr)
    snprintf(msg->text, sizeof msg->text, "%s in fopen(%s)", why, path);
  else
    perfErrorMessage(msg, operation);
}

// Directory `name` below `parent` (its path `pathLen` characters long) is walked
// through descriptors, so no path is resolved twice and no link is followed.
int sumBelow(int parent, const char *name, size_t pathLen, unsigned long long *total, PERF_MSG *msg) {
  if (pathLen + 2 > PERF_PATH_SIZE) {
    setText(msg, PERF_MSG_PATH_OVERFLOW);
    return -1;
  }
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (parent == AT_FDCWD ? 0 : O_NOFOLLOW);
  int fd = openat(parent, name, flags);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    perfErrorMessage(msg, "opendir");
    if (fd >= 0) close(fd);
    return -1;
  }
  size_t dirLen = pathLen + 1;  // the path with "/" appended
  int rc = 0;
  while (struct dirent *entry = readdir(dir)) {
    const char *entryName = entry->d_name;
    if (strcmp(entryName, ".") == 0 || strcmp(entryName, "..") == 0) continue;
    if (entry->d_type == DT_LNK) continue;
    size_t nameLen = strlen(entryName);
    if (dirLen + 2 + nameLen > PERF_PATH_SIZE) {
      setText(msg, PERF_MSG_PATH_OVERFLOW);
      rc = -1;
      break;
    }
    struct stat st;
    if (fstatat(dirfd(dir), entryName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      perfErrorMessage(msg, "stat");
      rc = -1;
      break;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (sumBelow(dirfd(dir), entryName, dirLen + nameLen, total, msg) != 0) {
        rc = -1;
        break;
      }
    } else {
      *total += static_cast<unsigned long long>(st.st_size);
    }
  }
  closedir(dir);
  return rc;
}

}  // namespace

void perfErrorMessage(PERF_MSG *msg, const char *operation) {
  char buffer[256];
  const char *text = strerror_r(errno, buffer, sizeof buffer);
  if (text == nullptr || text[0] == '\0') text = "Unknown IO Error";
  snprintf(msg->text, sizeof msg->text, "%s in %s", text, operation);
}

void perfSources(PERF_SOURCES *src) {
  src->cpuinfo = sourceOr("KUV_PERF_CPUINFO", "/proc/cpuinfo");
  src->stat = sourceOr("KUV_PERF_STAT", "/proc/stat");
  src->status = sourceOr("KUV_PERF_STATUS", "/proc/self/status");
  src->vmstat = vmstatProgram();
  src->times = sourceOr("KUV_PERF_TIMES", nullptr);
}

int perfCountProcessors(const PERF_SOURCES *src, int *count, PERF_MSG *msg) {
  *count = 0;
  const char *why;
  FILE *file = UxOpenConfigFile(src->cpuinfo, &why);
  if (file == nullptr) {
    openFailed(msg, why, "fopen(/proc/cpuinfo)", src->cpuinfo);
    return -1;
  }
  LineReader lines(file);
  while (const char *line = lines.next()) {
    if (startsWith(line, "processor")) ++*count;
  }
  fclose(file);
  return 0;
}

int perfReadCpuTicks(const PERF_SOURCES *src, PERF_CPU_TICKS *ticks, PERF_MSG *msg) {
  const char *why;
  FILE *file = UxOpenConfigFile(src->stat, &why);
  if (file == nullptr) {
    openFailed(msg, why, "fopen(/proc/stat)", src->stat);
    return -1;
  }
  int n = fscanf(file, "cpu %llu %llu %llu %llu", &ticks->user, &ticks->nice, &ticks->sys, &ticks->idle);
  fclose(file);
  if (n != 4) {
    setText(msg, PERF_MSG_INVALID_STAT);
    return -1;
  }
  return 0;
}

int perfReadProcTicks(const PERF_SOURCES *src, PERF_PROC_TICKS *ticks, PERF_MSG *msg) {
  if (src->times == nullptr) {
    struct tms t;
    ticks->elapsed = static_cast<long long>(times(&t));
    ticks->user = static_cast<long long>(t.tms_utime);
    ticks->sys = static_cast<long long>(t.tms_stime);
    return 0;
  }
  const char *why;
  FILE *file = UxOpenConfigFile(src->times, &why);
  if (file == nullptr) {
    openFailed(msg, why, "times", src->times);
    return -1;
  }
  int n = fscanf(file, "%lld %lld %lld", &ticks->elapsed, &ticks->user, &ticks->sys);
  fclose(file);
  if (n != 3) {
    snprintf(msg->text, sizeof msg->text, "Invalid format in %s", src->times);
    return -1;
  }
  return 0;
}

#ifndef KUV_MACOS
int perfReadSysMemory(PERF_SYS_MEMORY *mem, PERF_MSG *msg) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) {
    perfErrorMessage(msg, "sysinfo");
    return -1;
  }
  unsigned long long unit = info.mem_unit;
  mem->memKB = toKB32(unit * info.totalram);
  mem->swapKB = toKB32(unit * info.totalswap);
  mem->usedMemKB = toKB32(unit * (info.totalram - info.freeram));
  mem->usedSwapKB = toKB32(unit * (info.totalswap - info.freeswap));
  return 0;
}

#endif

int perfReadDiscSpace(const char *path, long long *totalMB, long long *freeMB, PERF_MSG *msg) {
#ifdef KUV_MACOS
  struct statfs fs;
  if (statfs(path, &fs) != 0) {
#else
  struct statfs64 fs;
  if (statfs64(path, &fs) != 0) {
#endif
    perfErrorMessage(msg, "statfs");
    return -1;
  }
  unsigned long long block = static_cast<unsigned long long>(fs.f_bsize);
  *totalMB = static_cast<long long>((block * fs.f_blocks) >> 20);
  *freeMB = static_cast<long long>((block * fs.f_bfree) >> 20);
  return 0;
}

int perfReadProcessMemory(const PERF_SOURCES *src, int *vmSizeKB, int *vmRssKB, PERF_MSG *msg) {
  *vmSizeKB = 0;
  *vmRssKB = 0;
  const char *why;
  FILE *file = UxOpenConfigFile(src->status, &why);
  if (file == nullptr) {
    openFailed(msg, why, "fopen(/proc/self/status)", src->status);
    return -1;
  }
  LineReader lines(file);
  while (const char *line = lines.next()) {
    if (startsWith(line, "VmSize:")) *vmSizeKB = extractNumber(line);
    if (startsWith(line, "VmRSS:")) *vmRssKB = extractNumber(line);
  }
  fclose(file);
  return 0;
}

namespace {

// A descriptor on 0 to 2 (the caller closed its standard streams) would clash
// with the child's own redirections; it is moved above them.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

// A close-on-exec pipe, both ends above the standard streams.
int childPipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  fds[0] = aboveStdio(fds[0]);
  fds[1] = aboveStdio(fds[1]);
  if (fds[0] >= 0 && fds[1] >= 0) return 0;
  int saved = errno;
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
  errno = saved;
  return -1;
}

#ifdef KUV_MACOS
// No exec of a descriptor here: a program other than the default gives way to it.
int startFromDescriptor(int, char *const[], pid_t *, int *) {
  errno = ENOSYS;
  return -1;
}
#else
// From fork to exec only async-signal-safe calls: another thread of the
// caller (a JVM has many) may have held any lock at the fork.
[[noreturn]] void childFailed(int report) {
  int err = errno;
  ssize_t ignored = write(report, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void execChild(int exe, int out, int report, char *const argv[]) {
  // Once unblocked, a signal must not reach a handler of the caller's, and the
  // caller's ignored SIGPIPE (a JVM's) is not the program's.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction old;
    if (sigaction(s, nullptr, &old) != 0) continue;
    if (s == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int in = open("/dev/null", O_RDONLY);
  if (in < 0 || (in != 0 && (dup2(in, 0) != 0 || close(in) != 0)) || dup2(out, 1) != 1) childFailed(report);
  fexecve(exe, argv, environ);
  // A script's interpreter reads it through /dev/fd, so then the descriptor
  // has to outlive the exec.
  if (errno == ENOENT && fcntl(exe, F_SETFD, 0) == 0) fexecve(exe, argv, environ);
  childFailed(report);
}

// As perfStartProgram, for the program open on exe: a name changed since it
// was opened changes nothing. A program that cannot be started so fails; the
// report pipe carries the exec's errno, its closing at the exec the success.
int startFromDescriptor(int exe, char *const argv[], pid_t *pid, int *out) {
  int fds[2], report[2];
  if (childPipe(fds) != 0) return -1;
  if (childPipe(report) != 0) {
    int saved = errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved;
    return -1;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = fork();
  if (child == 0) execChild(exe, fds[1], report[1], argv);
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(fds[1]);
  close(report[1]);
  ssize_t n = 0;
  if (child > 0) {
    while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n < 0) err = errno;
  }
  close(report[0]);
  if (child < 0 || n != 0) {
    close(fds[0]);
    if (child > 0) perfReap(child);
    errno = err;
    return -1;
  }
  *pid = child;
  *out = fds[0];
  return 0;
}
#endif

// The program that runs is the file the check passes now, not whatever the
// name has come to mean since perfSources; refused then, or not startable
// from its descriptor, it gives way to the default, which lies in root's
// directories and is started by its path.
int startVmstat(const char *program, pid_t *pid, int *out) {
  char *const argv[] = {const_cast<char *>(program), const_cast<char *>("-S"), const_cast<char *>("K"), nullptr};
  if (program[0] != '/' || strcmp(program, PERF_VMSTAT_PROGRAM) == 0) return perfStartProgram(program, argv, pid, out);
  const char *why;
  int exe = openProgram(program, &why);
  if (exe < 0 && why == nullptr) return -1;
  if (exe >= 0) exe = aboveStdio(exe);
  if (exe >= 0) {
    int rc = startFromDescriptor(exe, argv, pid, out);
    close(exe);
    if (rc == 0) return 0;
  }
  return startVmstat(PERF_VMSTAT_PROGRAM, pid, out);
}

} // namespace

// The pipe is close-on-exec, so no other child started meanwhile inherits it.
int perfStartProgram(const char *program, char *const argv[], pid_t *pid, int *out) {
  int fds[2];
  if (program[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  if (childPipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The caller's blocked or ignored signals (a JVM ignores SIGPIPE) are not the child's.
  sigset_t none, pipeSignal;
  sigemptyset(&none);
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipeSignal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(pid, program, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    errno = rc;
    return -1;
  }
  *out = fds[0];
  return 0;
}

void perfReap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int perfReadSwapRates(const PERF_SOURCES *src, int *si, int *so, PERF_MSG *msg) {
  *si = 0;
  *so = 0;
  pid_t pid;
  int fd;
  if (startVmstat(src->vmstat, &pid, &fd) != 0) {
    perfErrorMessage(msg, "popen(vmstat -S K)");
    return -1;
  }
  FILE *pipe = fdopen(fd, "r");
  if (pipe == nullptr) {
    perfErrorMessage(msg, "popen(vmstat -S K)");
    close(fd);  // the child sees a closed pipe and ends
    perfReap(pid);
    return -1;
  }
  {
    LineReader lines(pipe);
    int siAt = -1, soAt = -1;
    char *line = lines.next();  // the group captions
    if (line != nullptr && (line = lines.next()) != nullptr) {
      forEachToken(line, [&](int at, const char *t) {
        if (strcmp(t, "si") == 0) siAt = at;
        if (strcmp(t, "so") == 0) soAt = at;
      });
    }
    if (line != nullptr && (line = lines.next()) != nullptr) {
      forEachToken(line, [&](int at, const char *t) {
        if (at == siAt) *si = static_cast<int>(strtol(t, nullptr, 10));
        if (at == soAt) *so = static_cast<int>(strtol(t, nullptr, 10));
      });
    }
    // Read to the end, so that the child never writes into a closed pipe.
    while (lines.next() != nullptr) {
    }
  }
  fclose(pipe);
  perfReap(pid);
  return 0;
}

#ifndef KUV_MACOS
int perfMemoryFigures(const PERF_SOURCES *src, int fig[PERF_MEM_COUNT], PERF_MSG *msg) {
  for (int i = 0; i < PERF_MEM_COUNT; ++i) fig[i] = 0;
  int vmSize, vmRss, si, so;
  PERF_SYS_MEMORY mem;
  if (perfReadProcessMemory(src, &vmSize, &vmRss, msg) != 0 || perfReadSysMemory(&mem, msg) != 0 ||
      perfReadSwapRates(src, &si, &so, msg) != 0)
    return -1;
  fig[PERF_MEM_USED_ALL] = static_cast<int>(static_cast<unsigned int>(mem.usedMemKB) + static_cast<unsigned int>(mem.usedSwapKB));
  fig[PERF_MEM_VMSIZE] = vmSize;
  fig[PERF_MEM_USED] = mem.usedMemKB;
  fig[PERF_MEM_VMRSS] = vmRss;
  fig[PERF_MEM_SI] = si;
  fig[PERF_MEM_SO] = so;
  return 0;
}
#endif

int perfSystemLoad(const PERF_CPU_TICKS *last, const PERF_CPU_TICKS *now) {
  if (now->user < last->user || now->nice < last->nice || now->sys < last->sys || now->idle < last->idle) return -1;
  unsigned long long busy = (now->user + now->nice + now->sys) - (last->user + last->nice + last->sys);
  return percent(busy, busy + (now->idle - last->idle));
}

int perfProcessLoad(const PERF_PROC_TICKS *last, const PERF_PROC_TICKS *now, int numProcessors) {
  if (now->elapsed <= last->elapsed || now->sys < last->sys || now->user < last->user) return -1;
  unsigned long long used = static_cast<unsigned long long>((now->user + now->sys) - (last->user + last->sys));
  unsigned long long elapsed = static_cast<unsigned long long>(now->elapsed - last->elapsed);
  // A host whose processor count could not be read still has one.
  unsigned long long processors = numProcessors > 0 ? static_cast<unsigned long long>(numProcessors) : 1;
  return percent(used, elapsed * processors);
}

int perfSumFileSizes(const char *path, unsigned long long *total, PERF_MSG *msg) {
  return sumBelow(AT_FDCWD, path, strlen(path), total, msg);
}
