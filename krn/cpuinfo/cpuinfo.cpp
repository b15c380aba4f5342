// CPU and virtualisation information.

#include "krn/cpuinfo/cpuinfo.h"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Off x86 all four registers read as zero, so GetVirtInfoFromCPUID returns null there.
void realCpuid(unsigned leaf, unsigned regs[4]) {
#if defined(__x86_64__) || defined(__i386__)
  __cpuid(leaf, regs[0], regs[1], regs[2], regs[3]);
#else
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

// Process-wide probes used by every call below; CpuInfoSetProbes replaces them, for example to
// read recorded data.
CPUINFO_CPUID_FUNC cpuinfo_cpuid = realCpuid;
const char *cpuinfo_path = "/proc/cpuinfo";

constexpr size_t kMaskBytes = CPUINFO_MAX_CPUS / 8;

// The guest library's calls as the call sites use them.
typedef int (*VmOpenHandle)(void **handle);
typedef int (*VmUpdateInfo)(void *handle);
typedef int (*VmGetU32)(void *handle, uint32_t *value);
typedef int (*VmCloseHandle)(void *handle);

// Joins EBX, ECX and EDX of the leaf, in that order, into 12 bytes with no terminator.
void signature(unsigned leaf, char out[12]) {
  unsigned r[4] = {0, 0, 0, 0};
  cpuinfo_cpuid(leaf, r);
  memcpy(out, &r[1], 4);
  memcpy(out + 4, &r[2], 4);
  memcpy(out + 8, &r[3], 4);
}

char *copyOf(const char *text) { return strdup(text); }

void replace(char **slot, const char *text) {
  free(*slot);
  *slot = copyOf(text);
}

// One line of at most CPUINFO_LINE_LN - 1 characters; the rest of a longer
// line is passed over, so that its tail never reads as a line of its own.
bool readLine(FILE *f, char *line) {
  if (fgets(line, CPUINFO_LINE_LN, f) == nullptr) return false;
  // No line feed means the line was cut, or it was the file's last line, in which case fgetc meets
  // EOF at once.
  if (strchr(line, '\n') == nullptr) {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

int decimal(const char *text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return (int)v;
}

bool sameCore(const CPUINFO_THREAD &a, const CPUINFO_THREAD &b) {
  return a.physical_id == b.physical_id && a.core_id == b.core_id;
}

// VMware: the capacity scaled by the virtual machine's CPU limit.
void applyVmwareLimit(int cores, double *capacity, char **hypervisor) {
  // A missing library, a missing symbol or a failed call leaves capacity and hypervisor as they
  // were.
  void *lib = dlopen(CPUINFO_VMGUEST_LIB, RTLD_NOW);
  if (lib == nullptr) return;
  auto open = reinterpret_cast<VmOpenHandle>(dlsym(lib, "VMGuestLib_OpenHandle"));
  auto update = reinterpret_cast<VmUpdateInfo>(dlsym(lib, "VMGuestLib_UpdateInfo"));
  auto limitOf = reinterpret_cast<VmGetU32>(dlsym(lib, "VMGuestLib_GetCpuLimitMHz"));
  auto speedOf = reinterpret_cast<VmGetU32>(dlsym(lib, "VMGuestLib_GetHostProcessorSpeed"));
  auto closeHandle = reinterpret_cast<VmCloseHandle>(dlsym(lib, "VMGuestLib_CloseHandle"));
  if (open == nullptr || update == nullptr || limitOf == nullptr || speedOf == nullptr || closeHandle == nullptr) {
    dlclose(lib);
    return;
  }
  void *handle = nullptr;
  if (open(&handle) != 0) {
    dlclose(lib);
    return;
  }
  uint32_t limit = 0, speed = 0;
  // Short-circuit evaluation: once a call fails, the later getters are not called.
  bool ok = update(handle) == 0 && limitOf(handle, &limit) == 0 && speedOf(handle, &speed) == 0;
  closeHandle(handle);
  dlclose(lib);
  if (!ok || speed == 0) return;
  // Example: a 4000 MHz limit on a 2000 MHz host gives ratio 2, and with 4 cores a capacity of 4
  // becomes 4 * 2 / 4 = 2. With ratio 5 nothing is scaled, but the hypervisor still becomes
  // VMware.
  double ratio = (double)limit / (double)speed;
  replace(hypervisor, "VMware");
  if ((double)cores > ratio) *capacity = *capacity * ratio / cores;
}

} // namespace

void CpuInfoSetProbes(CPUINFO_CPUID_FUNC cpuid, const char *path) {
  // Null restores the real probe and /proc/cpuinfo.
  cpuinfo_cpuid = cpuid != nullptr ? cpuid : realCpuid;
  cpuinfo_path = path != nullptr ? path : "/proc/cpuinfo";
}

const char *GetVirtInfoFromCPUID(void) {
  unsigned r[4] = {0, 0, 0, 0};
  cpuinfo_cpuid(1, r);
  // Bit 31 of ECX from leaf 1 must be set before the hypervisor leaves are read.
  if ((r[2] & 0x80000000U) == 0) return nullptr;
  cpuinfo_cpuid(0x40000000U, r);
  // The unsigned subtraction also rejects EAX below 0x40000000, which wraps to a large number;
  // 0x40000010 gives 0x10 and passes.
  if (r[0] - 0x40000000U > 0xFFFFU) return nullptr;
  char sig1[12], sig2[12];
  signature(0x40000000U, sig1);
  signature(0x40000100U, sig2);
  if (memcmp(sig1, "KVMKVMKVM", 9) == 0) return "KVM";
  if (memcmp(sig1, "XenVMMXenVMM", 12) == 0) return "Xen";
  if (memcmp(sig1, "VMWareVMWare", 12) == 0) return "VMware";
  // A KVM or Xen signature at 0x40000100 takes precedence over the Hyper-V one at 0x40000000.
  if (memcmp(sig1, "Microsoft Hv", 12) == 0) {
    if (memcmp(sig2, "KVMKVMKVM", 9) == 0) return "KVM";
    if (memcmp(sig2, "XenVMMXenVMM", 12) == 0) return "Xen";
    return "HyperV";
  }
  return "Unknown";
}

// Splits in place at the first colon, trims blanks and tabs at the end of the key and whitespace
// around the value: "model name\t: Foo \n" gives key "model name" and value "Foo". Lines without a
// colon give 0.
int parseprocfs(char *line, char **key, char **value) {
  char *colon = strchr(line, ':');
  if (colon == nullptr) return 0;
  *colon = '\0';
  for (char *e = colon; e > line && (e[-1] == ' ' || e[-1] == '\t');) *--e = '\0';
  char *v = colon + 1;
  while (*v == ' ' || *v == '\t') ++v;
  size_t n = strlen(v);
  while (n > 0 && strchr("\t\n\r ", v[n - 1]) != nullptr) v[--n] = '\0';
  *key = line;
  *value = v;
  return 1;
}

// Orders by physical id, then core id, so threads of one core end up adjacent; the processor
// number plays no part.
int thread_cmp(const void *a, const void *b) {
  const auto *x = static_cast<const CPUINFO_THREAD *>(a);
  const auto *y = static_cast<const CPUINFO_THREAD *>(b);
  if (x->physical_id != y->physical_id) return x->physical_id < y->physical_id ? -1 : 1;
  if (x->core_id != y->core_id) return x->core_id < y->core_id ? -1 : 1;
  return 0;
}

// Reads the file twice: the first pass counts processor lines to size the array, and the second
// fills it. On failure 0 is returned with *failure set, while os and model may already hold
// allocated text.
int GetCPUInfoInternal(int *cores, int *cores_available, double *capacity, int *status, const char **failure,
                       char **model, char **os, char **hypervisor, int *sockets) {
  struct utsname u;
  if (uname(&u) == 0) {
    // The extra 3 bytes cover two spaces and the terminator.
    size_t n = strlen(u.sysname) + strlen(u.release) + strlen(u.machine) + 3;
    *os = static_cast<char *>(malloc(n));
    if (*os != nullptr) snprintf(*os, n, "%s %s %s", u.sysname, u.release, u.machine);
  } else {
    *os = copyOf("Linux");
  }
  *model = copyOf("x86_64");
  int online = (int)sysconf(_SC_NPROCESSORS_ONLN);
  const char *hyper = GetVirtInfoFromCPUID();
  // Under Xen the online CPU count stands for cores and capacity, and the file is not read.
  if (hyper != nullptr && strcmp(hyper, "Xen") == 0) {
    *cores = *cores_available = online;
    *capacity = online;
    *status = 1;
    *hypervisor = copyOf("Xen");
    return 1;
  }

  char line[CPUINFO_LINE_LN];
  char *key, *value;
  FILE *f = fopen(cpuinfo_path, "r");
  if (f == nullptr) {
    *failure = "fopen /proc/cpuinfo failed";
    return 0;
  }
  int count = 0;
  while (readLine(f, line)) {
    if (parseprocfs(line, &key, &value) && strcmp(key, "processor") == 0) ++count;
  }
  fclose(f);
  // At least one element is allocated, so a file without processor lines does not request a
  // zero-size block; filled is then 0.
  auto *threads = static_cast<CPUINFO_THREAD *>(calloc(count > 0 ? (size_t)count : 1, sizeof(CPUINFO_THREAD)));
  if (threads == nullptr) {
    *failure = "malloc for threads failed";
    return 0;
  }
  f = fopen(cpuinfo_path, "r");
  if (f == nullptr) {
    free(threads);
    *failure = "fopen /proc/cpuinfo failed";
    return 0;
  }
  // Only KVM and HyperV are recorded here; VMware may be set later by applyVmwareLimit.
  if (hyper != nullptr && (strcmp(hyper, "KVM") == 0 || strcmp(hyper, "HyperV") == 0)) *hypervisor = copyOf(hyper);
  int index = -1;
  while (readLine(f, line)) {
    if (!parseprocfs(line, &key, &value)) continue;
    if (strcmp(key, "processor") == 0) {
      // Processors added between the two passes are ignored.
      if (++index >= count) break;
      threads[index] = {index, 0, decimal(value)};
    } else if (index < 0) {
      continue;
    } else if (strcmp(key, "model name") == 0) {
      if (index == 0) replace(model, value);
    } else if (strcmp(key, "physical id") == 0) {
      threads[index].physical_id = decimal(value);
    } else if (strcmp(key, "core id") == 0) {
      threads[index].core_id = decimal(value);
    }
  }
  fclose(f);
  // The number of threads actually filled, capped at the first pass's count.
  int filled = index + 1 < count ? index + 1 : count;
  qsort(threads, (size_t)filled, sizeof *threads, thread_cmp);
  int nSockets = 1, nCores = 1;
  // After sorting, each change of physical id starts a new socket and each change of the id pair a
  // new core: (0,0),(0,0),(0,1),(1,0) gives 2 sockets and 3 cores.
  for (int i = 1; i < filled; ++i) {
    if (threads[i].physical_id != threads[i - 1].physical_id) ++nSockets;
    if (!sameCore(threads[i], threads[i - 1])) ++nCores;
  }
  *sockets = nSockets;
  *cores = *cores_available = nCores;
  *capacity = nCores;

  unsigned char mask[kMaskBytes];
  memset(mask, 0, sizeof mask);
  // Counts cores among the threads this process may run on, in the same sorted order; if none of
  // them is allowed, the totals stay.
  if (sched_getaffinity(0, sizeof mask, reinterpret_cast<cpu_set_t *>(mask)) == 0) {
    int selected = 0, available = 1;
    const CPUINFO_THREAD *previous = nullptr;
    for (int i = 0; i < filled; ++i) {
      int p = threads[i].processor;
      if (p < 0 || p >= CPUINFO_MAX_CPUS || !CPU_ISSET_S(p, sizeof mask, reinterpret_cast<cpu_set_t *>(mask))) {
        continue;
      }
      if (previous != nullptr && !sameCore(threads[i], *previous)) ++available;
      previous = &threads[i];
      ++selected;
    }
    if (selected > 0) {
      *cores_available = available;
      *capacity = available;
    }
  }
  free(threads);
  *status = 1;
  // The VMware scaling divides by all cores, not only the allowed ones.
  applyVmwareLimit(nCores, capacity, hypervisor);
  // On success the hypervisor text is never null.
  if (*hypervisor == nullptr) *hypervisor = copyOf("");
  return 1;
}

int GetCPUInfo(int *one, int *cores, int *cores_available, double *capacity, int *status, char **failure,
               char **model, char **os, char **hypervisor, int *sockets) {
  // Null out-pointers are passed over, strings the caller did not ask for are freed, and failure
  // points to an empty string when nothing failed.
  if (one != nullptr) *one = 1;
  int c = 0, avail = 0, st = 0, sock = 0;
  double cap = 0;
  const char *fail = nullptr;
  char *m = nullptr, *o = nullptr, *h = nullptr;
  int rc = GetCPUInfoInternal(&c, &avail, &cap, &st, &fail, &m, &o, &h, &sock);
  if (cores != nullptr) *cores = c;
  if (cores_available != nullptr) *cores_available = avail;
  if (capacity != nullptr) *capacity = cap;
  if (status != nullptr) *status = st;
  if (failure != nullptr) *failure = const_cast<char *>(fail != nullptr ? fail : "");
  if (sockets != nullptr) *sockets = sock;
  if (model != nullptr) {
    *model = m;
  } else {
    free(m);
  }
  if (os != nullptr) {
    *os = o;
  } else {
    free(o);
  }
  if (hypervisor != nullptr) {
    *hypervisor = h;
  } else {
    free(h);
  }
  return rc;
}

// Takes space-separated CPU numbers: "0 2 x 5" selects CPUs 0, 2 and 5, and "3abc" counts as 3.
// Tokens that do not start with a digit are skipped. Returns 1 when the mask was applied, else 0.
int SetCPUAffinity(const char *list) {
  if (list == nullptr) return 0;
  char *copy = strdup(list);
  if (copy == nullptr) return 0;
  unsigned char mask[kMaskBytes];
  memset(mask, 0, sizeof mask);
  bool seen = false;
  char *cursor = nullptr;
  for (char *tok = strtok_r(copy, " ", &cursor); tok != nullptr; tok = strtok_r(nullptr, " ", &cursor)) {
    if (*tok < '0' || *tok > '9') continue;
    errno = 0;
    long n = strtol(tok, nullptr, 10);
    // Numbers that overflow or exceed CPUINFO_MAX_CPUS are skipped; a number equal to it counts as
    // seen but sets no bit.
    if (errno == ERANGE || n > CPUINFO_MAX_CPUS) continue;
    seen = true;
    if (n < CPUINFO_MAX_CPUS) CPU_SET_S((size_t)n, sizeof mask, reinterpret_cast<cpu_set_t *>(mask));
  }
  free(copy);
  if (!seen) return 0;
  return sched_setaffinity(0, sizeof mask, reinterpret_cast<cpu_set_t *>(mask)) == 0 ? 1 : 0;
}
