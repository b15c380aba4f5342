// Linux platform services: memory and limit reports, core file size,
// temporary files and profiling output names.

#include "krn/uxport/uxlinux.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/gmon.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/thr/thr.h"

namespace {

// One report buffer with its own lock.
struct LinBuffer {
  // Owned by the buffer until LinZAMMTrace hands it out and resets it to null; appends grow it
  // with realloc, so it is always null or a NUL-terminated heap string.
  char *text = nullptr;
  THR_REC_MTX mtx;
  bool ready = false;
};

// Buffer 1 takes warnings, buffer 2 the sizes found by LinGetPhysMemMB, and buffer 3 the lines on
// limits and kernel settings.
LinBuffer LINTrace1Buffer, LINTrace2Buffer, LINTrace3Buffer;

// Every path to a buffer's mutex, whether an append or a hand-out, comes through here. A
// function-local static's initializer runs exactly once even when first callers race, so no lock
// is used before it is made.
THR_REC_MTX *bufferLock(LinBuffer &b) {
  // The three locks are made together, before a second thread can ask.
  static bool made = [] {
    ThrRecMtxInit(&LINTrace1Buffer.mtx, "LINTrace1");
    ThrRecMtxInit(&LINTrace2Buffer.mtx, "LINTrace2");
    ThrRecMtxInit(&LINTrace3Buffer.mtx, "LINTrace3");
    return true;
  }();
  (void)made;
  return &b.mtx;
}

// Consumes args once, so the caller owns va_start and va_end. Returns the characters appended, or
// 0 when nothing was appended.
int appendTo(LinBuffer &b, const char *format, va_list args) {
  THR_REC_MTX *m = bufferLock(b);
  ThrRecMtxLock(m);
  int n = vsprintf_append_U(&b.text, format, args);
  ThrRecMtxUnlock(m);
  return n;
}

int appendf(LinBuffer &b, const char *format, ...) KUV_PRINTF_LIKE(2, 3);
int appendf(LinBuffer &b, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = appendTo(b, format, ap);
  va_end(ap);
  return n;
}

// Zero in LinPhysMemMB means the sizes are not yet found, so a failed probe is tried again on the
// next call.
int LinPhysMemMB = 0;
int LinSwapMB = 0;
int LinTmpfsMB = 0;

// Replaced through LinSetMemoryProbes.
LIN_SYSINFO_FUNC lin_sysinfo = sysinfo;
LIN_STATFS_FUNC lin_statfs = statfs;

// Each mkstemps entry point has its own counter, so the two sequences of candidate names advance
// independently.
uint64_t mkstemps_counter = 0;
uint64_t mkstempsR_counter = 0;

// Set before any work, so a second call returns 1 even when the first call found no variable.
bool gmon_initialized = false;

// One limit as its hard and soft lines; false when it cannot be read.
bool reportLimit(const char *name, int resource, bool megabytes, struct rlimit *out) {
  struct rlimit rl;
  if (getrlimit(resource, &rl) != 0) return false;
  const char *unit = megabytes ? " MB" : "";
  // Shifting by 20 turns bytes into MB: a soft stack limit of 8388608 is reported as 8 MB.
  int shift = megabytes ? 20 : 0;
  if (rl.rlim_max == RLIM_INFINITY) {
    appendf(LINTrace3Buffer, "%s: hard-limit = %s\n", name, "UNLIMITED");
  } else {
    appendf(LINTrace3Buffer, "%s: hard-limit = %lu%s\n", name, (unsigned long)(rl.rlim_max >> shift), unit);
  }
  if (rl.rlim_cur == RLIM_INFINITY) {
    appendf(LINTrace3Buffer, "%s: soft-limit = %s\n", name, "UNLIMITED");
  } else {
    appendf(LINTrace3Buffer, "%s: soft-limit = %lu%s\n", name, (unsigned long)(rl.rlim_cur >> shift), unit);
  }
  *out = rl;
  return true;
}

void warnTooLow(const char *name, unsigned long value, unsigned long minimum) {
  appendf(LINTrace1Buffer, "*** WARNING: resource limit value for '%s' too low (%lu < %lu)\n", name, value, minimum);
}

// The number in a /proc file: 0, -1 when it cannot be opened, -2 without a number.
int readProcNumber(const char *path, unsigned long *value) {
  *value = 0;
  FILE *f = fopen(path, "r");
  if (f == nullptr) return -1;
  unsigned long v = 0;
  int got = fscanf(f, "%lu", &v);
  fclose(f);
  // Callers or the result into their own: -1 | -2 is -1 and 0 | -2 is -2, so any failure leaves
  // the total negative.
  if (got != 1) return -2;
  *value = v;
  return 0;
}

// Only the core file size parameter is known. "default" is accepted and leaves the limit as it is.
// Otherwise only the soft limit changes and the hard limit is written back unchanged, so a value
// above the hard limit makes setrlimit fail and yields -2. With set false the value is only
// validated.
int rlimitSetTest(const char *name, const char *value, bool set) {
  if (name == nullptr || value == nullptr || strcmp(name, LIN_CORE_PARAM_NAME) != 0) return -2;
  struct rlimit rl;
  if (getrlimit(RLIMIT_CORE, &rl) != 0) return -2;
  if (strcmp(value, "default") == 0) return 0;
  rlim_t limit;
  if (strcmp(value, "unlimited") == 0) {
    limit = RLIM_INFINITY;
  } else {
    // A leading digit is required, so "-1" is refused instead of being wrapped by strtoull into a
    // huge count.
    if (value[0] < '0' || value[0] > '9') return -2;
    // A byte count beyond 2 GiB is a real core size: read it whole.
    errno = 0;
    unsigned long long n = strtoull(value, nullptr, 10);
    // A count equal to RLIM_INFINITY would silently mean unlimited, so it is refused along with
    // larger counts.
    if (errno == ERANGE || n >= (unsigned long long)RLIM_INFINITY) return -2;
    limit = (rlim_t)n;
  }
  if (!set) return 0;
  rl.rlim_cur = limit;
  if (setrlimit(RLIMIT_CORE, &rl) != 0) return -2;
  return 0;
}

int mkstempsWith(char *tmpl, int suffix_length, uint64_t *counter) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t len = tmpl != nullptr ? strlen(tmpl) : 0;
  // The X run must end exactly suffix_length characters before the end: for "fileXXXXXX.tmp" with
  // suffix 4, len is 14 and the run starts at 14 - 4 - 6 = 4.
  if (tmpl == nullptr || suffix_length < 0 || len <= (size_t)suffix_length + 5 ||
      strncmp(tmpl + len - suffix_length - 6, "XXXXXX", 6) != 0) {
    errno = EINVAL;
    return -1;
  }
  char *x = tmpl + len - suffix_length - 6;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Time, process id and the counter seed the first name. The seed is stored back, so the next
  // call starts from a different value.
  uint64_t value = (((uint64_t)tv.tv_usec << 16) ^ (uint64_t)tv.tv_sec ^ (uint64_t)getpid()) + *counter;
  *counter = value;
  int otherErrors = 0;
  // At most 62^3 = 238328 candidates are tried.
  for (int attempt = 0; attempt < 62 * 62 * 62; ++attempt) {
    uint64_t v = value;
    for (int i = 0; i < 6; ++i) {
      // The six base-62 digits of the value, lowest first, replace the X run.
      x[i] = letters[v % 62];
      v /= 62;
    }
    int fd = open(tmpl, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return fd;
    // Errors other than an existing name are tolerated up to 1000 in a row, and each existing name
    // resets the count. The thousandth such error returns -1 with its errno.
    if (errno != EEXIST && ++otherErrors >= 1000) return -1;
    if (errno == EEXIST) otherErrors = 0;
    value = ++*counter;
  }
  // When every candidate is taken, the template is emptied and errno is EEXIST.
  tmpl[0] = '\0';
  errno = EEXIST;
  return -1;
}

// The program's own code: its "_start" and "etext" when the process exports
// them, else the bounds of the main program's executable segment.
struct CodeRange {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

// Takes the first loadable executable segment of the first object reported: its start is the load
// address plus its virtual address, and memsz gives its length.
int findMainText(struct dl_phdr_info *info, size_t, void *data) {
  auto *r = static_cast<CodeRange *>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      r->low = info->dlpi_addr + ph.p_vaddr;
      r->high = r->low + ph.p_memsz;
      break;
    }
  }
  return 1; // the main program comes first
}

// The exported symbols, when found, replace the segment's bounds. The result is true only for a
// non-empty range.
bool programCode(CodeRange *r) {
  dl_iterate_phdr(findMainText, r);
  if (void *s = dlsym(RTLD_DEFAULT, "_start")) r->low = (uintptr_t)s;
  if (void *e = dlsym(RTLD_DEFAULT, "etext")) r->high = (uintptr_t)e;
  return r->low != 0 && r->high > r->low;
}

} // namespace

// The measuring pass walks a copy, since a va_list can be walked only once. Nothing is appended
// when the text is empty or vsnprintf fails, and a failed realloc leaves the old buffer in place.
int vsprintf_append_U(char **buffer, const char *format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int add = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (add <= 0) return 0;
  size_t old = *buffer != nullptr ? strlen(*buffer) : 0;
  char *grown = static_cast<char *>(realloc(*buffer, old + (size_t)add + 1));
  if (grown == nullptr) return 0;
  memset(grown + old, 0, (size_t)add + 1);
  *buffer = grown;
  vsnprintf(grown + old, (size_t)add + 1, format, args);
  return add;
}

int LINTrace1(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = appendTo(LINTrace1Buffer, format, ap);
  va_end(ap);
  return n;
}

int LINTrace3(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = appendTo(LINTrace3Buffer, format, ap);
  va_end(ap);
  return n;
}

// One buffer is handed out per call, so a caller drains all three by calling until it gets 0. The
// text leaves the buffer under its lock and is returned after the unlock.
int LinZAMMTrace(char **text) {
  if (text == nullptr) return 0;
  LinBuffer *buffers[] = {&LINTrace1Buffer, &LINTrace2Buffer, &LINTrace3Buffer};
  for (int i = 0; i < 3; ++i) {
    THR_REC_MTX *m = bufferLock(*buffers[i]);
    ThrRecMtxLock(m);
    char *t = buffers[i]->text;
    if (t != nullptr && t[0] != '\0') {
      buffers[i]->text = nullptr;
      ThrRecMtxUnlock(m);
      *text = t;
      return i + 1;
    }
    ThrRecMtxUnlock(m);
  }
  return 0;
}

void LinSetMemoryProbes(LIN_SYSINFO_FUNC sysinfo_func, LIN_STATFS_FUNC statfs_func) {
  lin_sysinfo = sysinfo_func != nullptr ? sysinfo_func : sysinfo;
  lin_statfs = statfs_func != nullptr ? statfs_func : statfs;
}

// Both probes must pass before the globals are set, so a failed call prints to stderr, returns 0
// and leaves the cache empty. Warnings appended before such a failure stay in buffer 1.
int LinGetPhysMemMB(int *swap_mb, int *tmpfs_mb) {
  if (LinPhysMemMB == 0) {
    struct sysinfo si;
    memset(&si, 0, sizeof si);
    if (lin_sysinfo(&si) != 0 || si.mem_unit == 0) {
      fputs("ERROR: not a Linux 2.4 kernel\n\n", stderr);
      return 0;
    }
    // Counts are in mem_unit units: 4194304 units of 4096 bytes are 17179869184 bytes, which
    // shifted by 20 gives 16384 MB.
    int phys = (int)(((uint64_t)si.totalram * si.mem_unit) >> 20);
    int swap = (int)(((uint64_t)si.totalswap * si.mem_unit) >> 20);
    if (swap < LIN_MIN_SWAP_MB) {
      appendf(LINTrace1Buffer,
              "Warning: Swap space is configured quite small with %d MB.\n"
              " It should be configured with at least 20 GB on 64 bit systems.\n\n",
              swap);
    }
    struct statfs fs;
    memset(&fs, 0, sizeof fs);
    if (lin_statfs("/dev/shm/", &fs) != 0 || fs.f_type != LIN_TMPFS_MAGIC) {
      fputs("ERROR: TMPFS not mounted on /dev/shm\n\n", stderr);
      return 0;
    }
    // KB per block times thousands of blocks: a block size of 4096 and 2097152 blocks give 4 *
    // 2048 = 8192 MB. The product is clamped to INT_MAX below.
    uint64_t tmpfs = ((uint64_t)fs.f_bsize / 1024) * ((uint64_t)fs.f_blocks / 1024);
    int tmpfsMb = tmpfs > INT_MAX ? INT_MAX : (int)tmpfs;
    if (tmpfsMb < LIN_MIN_TMPFS_MB) {
      appendf(LINTrace1Buffer,
              "Warning: tmpfs at /dev/shm is configured quite small with %d MB!\n"
              " Minimum value is %d MB.\n"
              " Recommended size is 75 %% of RAM + swap.\n\n",
              tmpfsMb, LIN_MIN_TMPFS_MB);
    }
    // The physical size is stored last, because it marks the cache as filled.
    LinSwapMB = swap;
    LinTmpfsMB = tmpfsMb;
    LinPhysMemMB = phys;
    appendf(LINTrace2Buffer, "LinPhysMemMB = %d MB\nLinSwapMB = %d MB\nLinTmpfsMB = %d MB\n", phys, swap, tmpfsMb);
  }
  if (swap_mb != nullptr) *swap_mb = LinSwapMB;
  if (tmpfs_mb != nullptr) *tmpfs_mb = LinTmpfsMB;
  return LinPhysMemMB;
}

// Each unreadable limit or /proc value is or-ed into the result, so the result is 0, -1 or -2.
int LINCheckMemorySettings(void) {
  int rc = 0;
  struct rlimit rl;
  if (reportLimit("virtual memory", RLIMIT_AS, true, &rl)) {
    if (rl.rlim_cur != RLIM_INFINITY) {
      appendf(LINTrace1Buffer, "*** WARNING: resource limit value for '%s' (%lu) should be 'unlimited'.\n",
              "virtual memory", (unsigned long)rl.rlim_cur);
    }
  } else {
    rc |= -1;
  }
  if (!reportLimit("core size", RLIMIT_CORE, true, &rl)) rc |= -1;
  if (!reportLimit("data segment size", RLIMIT_DATA, true, &rl)) rc |= -1;
  if (reportLimit("stack size", RLIMIT_STACK, true, &rl)) {
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < LIN_MIN_STACK_BYTES) {
      warnTooLow("stack size", (unsigned long)rl.rlim_cur, LIN_MIN_STACK_BYTES);
    }
  } else {
    rc |= -1;
  }
  if (reportLimit("max open files", RLIMIT_NOFILE, false, &rl)) {
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < LIN_MIN_OPEN_FILES) {
      warnTooLow("max open files", (unsigned long)rl.rlim_cur, LIN_MIN_OPEN_FILES);
    }
  } else {
    rc |= -1;
  }
  // A page of 4096 bytes gives 4.
  unsigned long pageKb = (unsigned long)sysconf(_SC_PAGESIZE) / 1024;
  appendf(LINTrace3Buffer, "Page Size: %lu KB\n", pageKb);
  unsigned long shmmax = 0, shmall = 0;
  rc |= readProcNumber("/proc/sys/kernel/shmmax", &shmmax);
  appendf(LINTrace3Buffer, "kernel.shmmax = %lu MB\n", shmmax >> 20);
  rc |= readProcNumber("/proc/sys/kernel/shmall", &shmall);
  // The kernel's default page count is close to 2^64: multiply without wrapping.
  unsigned __int128 allMb = ((unsigned __int128)shmall * pageKb) >> 10;
  // Pages times KB per page, shifted by 10: 2097152 pages of 4 KB are 8388608 KB, or 8192 MB. A
  // value beyond ULONG_MAX is clamped.
  appendf(LINTrace3Buffer, "kernel.shmall = %lu MB\n", allMb > ULONG_MAX ? ULONG_MAX : (unsigned long)allMb);
  return rc;
}

// Both entry points share rlimitSetTest and differ only in the set flag.
int RlimitSetParam(const char *name, const char *value) { return rlimitSetTest(name, value, true); }
int RlimitTestParam(const char *name, const char *value) { return rlimitSetTest(name, value, false); }

int KUV_mkstemps(char *name_template, int suffix_length) {
  return mkstempsWith(name_template, suffix_length, &mkstemps_counter);
}

int KUV_mkstempsR(char *name_template, int suffix_length) {
  return mkstempsWith(name_template, suffix_length, &mkstempsR_counter);
}

// The first argument in /proc's command line, up to its NUL, names the program; its last path
// component is used, or "unknown" when nothing could be read. With prefix "/tmp/gmon" and
// "/usr/bin/disp" the variable becomes "/tmp/gmon_disp", cut to LIN_GMON_VALUE_LN characters.
// Returns 0 when the variable is absent, else setenv's result.
int Linux_initialize_gmon(void) {
  if (gmon_initialized) return 1;
  gmon_initialized = true;
  const char *prefix = getenv(LIN_GMON_VARIABLE);
  if (prefix == nullptr) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%lu/cmdline", (unsigned long)getpid());
  // The buffer is one byte larger than the read, so the text is always terminated.
  char cmdline[513] = {0};
  ssize_t got = -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    got = read(fd, cmdline, 512);
    close(fd);
  }
  const char *program = "unknown";
  if (got > 0 && cmdline[0] != '\0') {
    const char *slash = strrchr(cmdline, '/');
    program = slash != nullptr ? slash + 1 : cmdline;
  }
  char value[LIN_GMON_VALUE_LN + 1];
  snprintf(value, sizeof value, "%s_%s", prefix, program);
  return setenv(LIN_GMON_VARIABLE, value, 1);
}

// The parent gets the child's id, or -1, unchanged. Only a child that has the variable set and
// finds its code range changes the variable, for example "/tmp/gmon_disp" with tag "w3" becomes
// "/tmp/gmon_disp-w3". That child then starts profiling over the range.
pid_t fork_Linux(const char *tag) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  const char *prefix = getenv(LIN_GMON_VARIABLE);
  CodeRange code;
  if (prefix != nullptr && programCode(&code)) {
    // Two extra bytes hold the dash and the NUL.
    size_t n = strlen(prefix) + (tag != nullptr ? strlen(tag) : 0) + 2;
    char *value = static_cast<char *>(malloc(n));
    if (value != nullptr) {
      snprintf(value, n, "%s-%s", prefix, tag != nullptr ? tag : "");
      setenv(LIN_GMON_VARIABLE, value, 1);
      free(value);
    }
    monstartup(code.low, code.high);
  }
  return pid;
}

// 1 when the symbol resolves in the process's global scope, else 0.
int Lin_libgcc_ok(void) { return dlsym(RTLD_DEFAULT, "_Unwind_GetIPInfo") != nullptr ? 1 : 0; }

void UxportDummy(void) {}
