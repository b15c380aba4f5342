// The macOS stand-in: answers from the test's script, else built-in values.
#define KUVMAC_NO_RENAME
#include "platform/macos/kuvmac.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/macos/kuvmacctl.h"

#define KUVMAC_API extern "C" __attribute__((visibility("default")))

namespace {

// One scripted reply: either an errno-style failure or a list of numbers. A reply with neither
// makes answer() use the built-in values.
struct Answer {
  bool fail = false;
  // The errno value, or for the mach calls the returned kern_return_t. It is only read when fail
  // is set.
  int err = 0;
  // Positional values; each caller decides what position i means, and missing trailing positions
  // are filled from the built-ins.
  std::vector<long long> values;
};

struct Entry {
  // The replies in order; once they run out, the last one repeats.
  std::vector<Answer> answers;
  // The raw script text, kept for entries such as "interfaces" that text() reads as words rather
  // than numbers.
  std::string text;
  // The number of times next() has consumed this entry. It counts past the end of answers too, so
  // kuvmac_calls reports every call.
  int calls = 0;
};

// Guards script, the file-tracking fields and lastSelect. It is taken by next(), text(), the
// exported control calls and select.
std::mutex lock;
std::map<std::string, Entry> script;
// These three fields record which version of the KUVMAC_SCRIPT file was last loaded. A change in
// modification time (to the nanosecond) or in size triggers a reload.
bool fileRead = false;
struct timespec fileTime;
off_t fileSize = 0;

int errnoByName(const char *t) {
  static const struct {
    const char *name;
    int value;
  } names[] = {{"EINVAL", EINVAL}, {"EIO", EIO}, {"ENOMEM", ENOMEM}, {"EPERM", EPERM}, {"ENXIO", ENXIO}, {"ENOENT", ENOENT}, {"EINTR", EINTR}, {"EAGAIN", EAGAIN}};
  // Symbolic names are matched exactly. Anything else goes through atoi, so "!5" fails with errno
  // 5 and an unknown word gives 0.
  for (const auto &n : names)
    if (strcmp(t, n.name) == 0)
      return n.value;
  return atoi(t);
}

// Splits answers at ';' into Answers. For example, "1 2;!EIO;" gives {1,2}, then a failure with
// EIO, then an empty answer, because the loop also runs once for the text after the final ';'.
Entry parse(const char *answers) {
  Entry e;
  e.text = answers;
  std::string all(answers);
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find(';', at);
    if (end == std::string::npos)
      end = all.size();
    std::string one = all.substr(at, end - at);
    Answer a;
    // Any '!' makes the whole answer a failure. Text before it is ignored, and only trailing
    // spaces are trimmed from the code after it.
    size_t bang = one.find('!');
    if (bang != std::string::npos) {
      a.fail = true;
      std::string code = one.substr(bang + 1);
      while (!code.empty() && code.back() == ' ')
        code.pop_back();
      a.err = errnoByName(code.c_str());
    } else {
      const char *p = one.c_str();
      char *next;
      // strtoll with base 0 skips leading whitespace and accepts hex such as 0x103. Reading stops
      // at the first character that is not part of a number, and the rest of that answer is
      // dropped.
      for (long long v = strtoll(p, &next, 0); next != p; v = strtoll(p, &next, 0)) {
        a.values.push_back(v);
        p = next;
      }
    }
    e.answers.push_back(a);
    at = end + 1;
  }
  return e;
}

// The script file is read again whenever it changed, so that a process that
// cannot call kuvmac_set (a JVM) is scripted step by step; a reread starts
// every sequence anew.
void readFileLocked() {
  // Without KUVMAC_SCRIPT, or when the file cannot be stat'ed, the entries made by kuvmac_set stay
  // as they are.
  const char *path = getenv("KUVMAC_SCRIPT");
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0)
    return;
  if (fileRead && st.st_mtim.tv_sec == fileTime.tv_sec && st.st_mtim.tv_nsec == fileTime.tv_nsec &&
      st.st_size == fileSize)
    return;
  FILE *f = fopen(path, "re");
  if (f == nullptr)
    return;
  fileRead = true;
  fileTime = st.st_mtim;
  fileSize = st.st_size;
  // A reload replaces everything, including entries set with kuvmac_set, and starts every call
  // count at zero.
  script.clear();
  char line[4096];
  while (fgets(line, sizeof line, f) != nullptr) {
    line[strcspn(line, "\r\n")] = '\0';
    char *eq = strchr(line, '=');
    // Lines without '=' and lines starting with '#' are skipped. A '#' after leading spaces is not
    // treated as a comment.
    if (eq == nullptr || line[0] == '#')
      continue;
    // Spaces around the '=' are trimmed: "select = !EINTR" is stored under "select".
    char *end = eq;
    while (end > line && end[-1] == ' ')
      --end;
    *end = '\0';
    const char *value = eq + 1;
    while (*value == ' ')
      ++value;
    script[line] = parse(value);
  }
  fclose(f);
}

// The next answer of the entry; false when it has no script.
bool next(const char *name, Answer *out) {
  std::lock_guard<std::mutex> hold(lock);
  readFileLocked();
  auto it = script.find(name);
  // An entry with no replies counts as unscripted, and its call count is not advanced.
  if (it == script.end() || it->second.answers.empty())
    return false;
  Entry &e = it->second;
  // This index makes the last reply stick. With "1;2" the calls see 1, 2, 2, 2 and so on.
  size_t at = (size_t)e.calls < e.answers.size() ? (size_t)e.calls : e.answers.size() - 1;
  ++e.calls;
  *out = e.answers[at];
  return true;
}

// Reads the entry's raw text without consuming a reply, so its call count stays unchanged.
std::string text(const char *name) {
  std::lock_guard<std::mutex> hold(lock);
  readFileLocked();
  auto it = script.find(name);
  return it == script.end() ? std::string() : it->second.text;
}

long long value(const Answer &a, size_t i, long long fallback) { return i < a.values.size() ? a.values[i] : fallback; }

// The answer of the entry, or the built-in values; an errno-style failure
// sets errno and returns false.
bool answer(const char *name, std::initializer_list<long long> builtin, Answer *out) {
  // An unscripted entry behaves as a successful reply made of the built-in values.
  if (!next(name, out)) {
    out->fail = false;
    out->values.assign(builtin);
  }
  if (out->fail) {
    errno = out->err;
    return false;
  }
  // A partial script keeps the remaining built-ins. For example, host_statistics scripted as
  // "5000" yields {5000, 2000, 30000, 100}.
  for (size_t i = out->values.size(); i < builtin.size(); ++i)
    out->values.push_back(builtin.begin()[i]);
  return true;
}

// This follows sysctl's size protocol. A null oldp only reports the size; a buffer that is too
// small fails with ENOMEM and leaves *oldlenp unchanged.
bool copyOut(const void *data, size_t size, void *oldp, size_t *oldlenp) {
  if (oldlenp == nullptr) {
    errno = EFAULT;
    return false;
  }
  if (oldp == nullptr) {
    *oldlenp = size;
    return true;
  }
  if (*oldlenp < size) {
    errno = ENOMEM;
    return false;
  }
  memcpy(oldp, data, size);
  *oldlenp = size;
  return true;
}

// wide picks the 8-byte form (hw.memsize) over the 4-byte form (hw.pagesize, hw.logicalcpu).
// Scripted values are truncated to fit.
bool scalarOut(const char *entry, long long builtin, void *oldp, size_t *oldlenp, bool wide) {
  Answer a;
  if (!answer(entry, {builtin}, &a))
    return false;
  if (wide) {
    int64_t v = value(a, 0, builtin);
    return copyOut(&v, sizeof v, oldp, oldlenp);
  }
  int32_t v = (int32_t)value(a, 0, builtin);
  return copyOut(&v, sizeof v, oldp, oldlenp);
}

kern_return_t machAnswer(const char *entry, std::initializer_list<long long> builtin, Answer *a) {
  if (answer(entry, builtin, a))
    return KERN_SUCCESS;
  // A scripted failure returns its code directly as the kern_return_t. A code that parses to 0
  // becomes KERN_FAILURE.
  return a->err != 0 ? a->err : KERN_FAILURE;
}

// ---- the interface list ----

struct Interface {
  char name[IFNAMSIZ];
  int family;
  unsigned char addr[16];
  bool up;
};

// The script format is comma-separated "name address [state]". Any state other than "down" counts
// as up, and entries whose address parses as neither IPv4 nor IPv6 are dropped.
std::vector<Interface> interfaces() {
  std::string all = text("interfaces");
  if (all.empty())
    all = "lo0 127.0.0.1 up,lo0 ::1 up,en0 192.168.10.20 up";
  std::vector<Interface> out;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(',', at);
    if (end == std::string::npos)
      end = all.size();
    char name[64] = "", addr[64] = "", state[16] = "up";
    // The %63s and %15s widths keep input words within the local buffers. Words need no separator
    // other than a space, because commas already split the entries.
    if (sscanf(all.substr(at, end - at).c_str(), "%63s %63s %15s", name, addr, state) >= 2) {
      Interface i = {};
      snprintf(i.name, sizeof i.name, "%s", name);
      i.up = strcmp(state, "down") != 0;
      if (inet_pton(AF_INET, addr, i.addr) == 1)
        i.family = AF_INET;
      else if (inet_pton(AF_INET6, addr, i.addr) == 1)
        i.family = AF_INET6;
      if (i.family != 0)
        out.push_back(i);
    }
    at = end + 1;
  }
  return out;
}

// BSD records: the name, then the address with its length; max(32, 16 + sa_len) bytes each.
std::vector<char> records() {
  std::vector<char> out;
  for (const Interface &i : interfaces()) {
    // The buffer is large enough for an IPv6 address record. Byte 0 holds the length and byte 1
    // the family, followed by the address at the BSD offset: 4 for IPv4, 8 for IPv6.
    unsigned char sa[28] = {};
    uint8_t len;
    if (i.family == AF_INET) {
      len = 16;
      memcpy(sa + 4, i.addr, 4);
    } else {
      len = 28;
      memcpy(sa + 8, i.addr, 16);
    }
    sa[0] = len;
    sa[1] = (uint8_t)i.family;
    // For IPv4 the record is 16 + 16 = 32 bytes; for IPv6 it is 16 + 28 = 44 bytes. The default
    // list therefore gives 32 + 44 + 32 = 108 bytes.
    size_t size = 16 + (size_t)len < 32 ? 32 : 16 + (size_t)len;
    size_t at = out.size();
    out.resize(at + size, 0);
    memcpy(out.data() + at, i.name, IFNAMSIZ);
    memcpy(out.data() + at + 16, sa, len);
  }
  return out;
}

int ifconfAnswer(struct kuvmac_ifconf *ifc) {
  Answer a;
  // A scripted failure is checked before the argument, so it takes precedence and is counted even
  // for a null ifc.
  if (!answer("ioctl.SIOCGIFCONF", {0}, &a))
    return -1;
  if (ifc == nullptr || ifc->ifc_len < 0) {
    errno = EINVAL;
    return -1;
  }
  // Only whole records go out; the length says how much was written.
  std::vector<char> all = records();
  size_t used = 0;
  while (used < all.size()) {
    // The size is read back from the length byte at offset 16 with the same formula records()
    // used. With ifc_len 70 and the default list, the first record (32 bytes) fits but the next
    // (44 bytes) would reach 76, so only 32 bytes are written.
    size_t size = 16 + (size_t)(uint8_t)all[used + 16] < 32 ? 32 : 16 + (size_t)(uint8_t)all[used + 16];
    if (used + size > (size_t)ifc->ifc_len)
      break;
    used += size;
  }
  memcpy(ifc->ifc_ifcu.ifcu_buf, all.data(), used);
  ifc->ifc_len = (int)used;
  return 0;
}

int ifflags(struct kuvmac_ifreq *req) {
  Answer a;
  if (!answer("ioctl.SIOCGIFFLAGS", {0}, &a))
    return -1;
  for (const Interface &i : interfaces()) {
    // The first interface with this name wins, so lo0 takes the state of its IPv4 entry.
    if (strncmp(i.name, req->ifr_name, IFNAMSIZ) == 0) {
      req->ifr_ifru.ifru_flags = (short)(i.up ? IFF_UP | IFF_RUNNING : 0);
      return 0;
    }
  }
  // A name that is not in the list gets ENXIO.
  errno = ENXIO;
  return -1;
}

} // namespace

// Replacing an entry resets its call count. A later reload of a changed script file will drop it
// again.
KUVMAC_API void kuvmac_set(const char *entry, const char *answers) {
  std::lock_guard<std::mutex> hold(lock);
  script[entry] = parse(answers);
}

KUVMAC_API void kuvmac_reset(void) {
  std::lock_guard<std::mutex> hold(lock);
  script.clear();
}

// Reports 0 both for an unknown entry and for an entry that has not been called.
KUVMAC_API int kuvmac_calls(const char *entry) {
  std::lock_guard<std::mutex> hold(lock);
  auto it = script.find(entry);
  return it == script.end() ? 0 : it->second.calls;
}

// A scripted failure returns port 0 instead of a kern_return_t.
KUVMAC_API mach_port_t kuvmac_mach_task_self(void) {
  Answer a;
  return answer("mach_task_self", {0x103}, &a) ? (mach_port_t)value(a, 0, 0) : 0;
}

KUVMAC_API mach_port_t kuvmac_mach_host_self(void) {
  Answer a;
  return answer("mach_host_self", {0x203}, &a) ? (mach_port_t)value(a, 0, 0) : 0;
}

KUVMAC_API kern_return_t kuvmac_host_statistics(host_t, host_flavor_t flavor, host_info_t info,
                                                mach_msg_type_number_t *count) {
  // Only the CPU-load flavor is served, and the caller's count must hold a full record.
  if (flavor != HOST_CPU_LOAD_INFO || count == nullptr || *count < HOST_CPU_LOAD_INFO_COUNT)
    return KERN_INVALID_ARGUMENT;
  Answer a;
  kern_return_t kr = machAnswer("host_statistics", {4000, 2000, 30000, 100}, &a);
  if (kr != KERN_SUCCESS)
    return kr;
  host_cpu_load_info_data_t load;
  // Tick slots beyond the scripted or built-in values are set to 0.
  for (int i = 0; i < CPU_STATE_MAX; ++i)
    load.cpu_ticks[i] = (natural_t)value(a, (size_t)i, 0);
  memcpy(info, &load, sizeof load);
  *count = HOST_CPU_LOAD_INFO_COUNT;
  return KERN_SUCCESS;
}

KUVMAC_API kern_return_t kuvmac_host_statistics64(host_t, host_flavor_t flavor, host_info64_t info,
                                                  mach_msg_type_number_t *count) {
  // count is measured in integer_t units, so the check converts it to bytes before comparing with
  // the record size.
  if (flavor != HOST_VM_INFO || count == nullptr || *count * sizeof(integer_t) < sizeof(vm_statistics64_data_t))
    return KERN_INVALID_ARGUMENT;
  Answer a;
  kern_return_t kr = machAnswer("host_statistics64", {200000, 100000}, &a);
  if (kr != KERN_SUCCESS)
    return kr;
  vm_statistics64_data_t vm = {};
  vm.active_count = (natural_t)value(a, 0, 0);
  vm.wire_count = (natural_t)value(a, 1, 0);
  memcpy(info, &vm, sizeof vm);
  *count = sizeof vm / sizeof(integer_t);
  return KERN_SUCCESS;
}

KUVMAC_API kern_return_t kuvmac_task_info(task_t, task_flavor_t flavor, task_info_t info,
                                          mach_msg_type_number_t *count) {
  if (flavor != TASK_BASIC_INFO_64 || count == nullptr || *count < TASK_BASIC_INFO_64_COUNT)
    return KERN_INVALID_ARGUMENT;
  Answer a;
  // The built-in values are 4 GiB virtual size and 64 MiB resident size.
  kern_return_t kr = machAnswer("task_info", {4LL << 30, 64LL << 20}, &a);
  if (kr != KERN_SUCCESS)
    return kr;
  task_basic_info_64_data_t t = {};
  t.virtual_size = (mach_vm_size_t)value(a, 0, 0);
  t.resident_size = (mach_vm_size_t)value(a, 1, 0);
  memcpy(info, &t, sizeof t);
  *count = TASK_BASIC_INFO_64_COUNT;
  return KERN_SUCCESS;
}

// address is left unchanged. Value 0 gives the region size and a nonzero value 1 sets reserved,
// which lets a test mark a region as reserved.
KUVMAC_API kern_return_t kuvmac_vm_region_64(vm_map_t, vm_address_t *address, vm_size_t *size,
                                             vm_region_flavor_t flavor, vm_region_info_t info,
                                             mach_msg_type_number_t *count, mach_port_t *object) {
  if (flavor != VM_REGION_BASIC_INFO_64 || count == nullptr || *count < VM_REGION_BASIC_INFO_COUNT_64 ||
      address == nullptr || size == nullptr)
    return KERN_INVALID_ARGUMENT;
  Answer a;
  kern_return_t kr = machAnswer("vm_region_64", {0x20000000, 0}, &a);
  if (kr != KERN_SUCCESS)
    return kr;
  vm_region_basic_info_data_64_t r = {};
  r.reserved = value(a, 1, 0) != 0;
  memcpy(info, &r, sizeof r);
  *size = (vm_size_t)value(a, 0, 0);
  *count = VM_REGION_BASIC_INFO_COUNT_64;
  if (object != nullptr)
    *object = MACH_PORT_NULL;
  return KERN_SUCCESS;
}

// Nanoseconds of the host's monotonic clock, in ticks of one nanosecond.
KUVMAC_API uint64_t kuvmac_mach_absolute_time(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // With the 1/1 timebase below, a caller converting ticks gets these nanoseconds back unchanged.
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

KUVMAC_API kern_return_t kuvmac_mach_timebase_info(mach_timebase_info_data_t *info) {
  info->numer = 1;
  info->denom = 1;
  return KERN_SUCCESS;
}

KUVMAC_API int kuvmac_sysctl(int *name, unsigned namelen, void *oldp, size_t *oldlenp, void *newp, size_t) {
  // Only two-level names are accepted, and nothing can be set.
  if (name == nullptr || namelen != 2 || newp != nullptr) {
    errno = EINVAL;
    return -1;
  }
  bool ok;
  if (name[0] == CTL_HW && name[1] == HW_PAGESIZE) {
    ok = scalarOut("sysctl.hw.pagesize", 4096, oldp, oldlenp, false);
  } else if (name[0] == CTL_HW && name[1] == HW_MEMSIZE) {
    ok = scalarOut("sysctl.hw.memsize", 16LL << 30, oldp, oldlenp, true);
  } else if (name[0] == CTL_VM && name[1] == VM_SWAPUSAGE) {
    Answer a;
    // The three values are total, available and used, in that order. The built-ins are a 2 GiB
    // total with 256 MiB used.
    ok = answer("sysctl.vm.swapusage", {2LL << 30, (2LL << 30) - (256LL << 20), 256LL << 20}, &a);
    if (ok) {
      xsw_usage xsw = {};
      xsw.xsu_total = (uint64_t)value(a, 0, 0);
      xsw.xsu_avail = (uint64_t)value(a, 1, 0);
      xsw.xsu_used = (uint64_t)value(a, 2, 0);
      xsw.xsu_pagesize = 4096;
      ok = copyOut(&xsw, sizeof xsw, oldp, oldlenp);
    }
  } else {
    errno = ENOENT;
    ok = false;
  }
  return ok ? 0 : -1;
}

KUVMAC_API int kuvmac_sysctlbyname(const char *name, void *oldp, size_t *oldlenp, void *newp, size_t) {
  if (name == nullptr || newp != nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Every name other than hw.logicalcpu fails with ENOENT. Scripting it under
  // "sysctlbyname.hw.logicalcpu" replaces the built-in 8.
  if (strcmp(name, "hw.logicalcpu") != 0) {
    errno = ENOENT;
    return -1;
  }
  return scalarOut("sysctlbyname.hw.logicalcpu", 8, oldp, oldlenp, false) ? 0 : -1;
}

KUVMAC_API int kuvmac_statfs(const char *path, struct kuvmac_statfs *buf) {
  struct statfs host;
  // The host's own figures become the built-ins, so an unscripted call passes them through. The
  // path must exist on the host.
  if (statfs(path, &host) != 0)
    return -1;
  Answer a;
  if (!answer("statfs", {(long long)host.f_bsize, (long long)host.f_blocks, (long long)host.f_bfree,
                         (long long)host.f_bavail},
              &a))
    return -1;
  memset(buf, 0, sizeof *buf);
  buf->f_bsize = (uint32_t)value(a, 0, 0);
  buf->f_iosize = (int32_t)buf->f_bsize;
  buf->f_blocks = (uint64_t)value(a, 1, 0);
  buf->f_bfree = (uint64_t)value(a, 2, 0);
  buf->f_bavail = (uint64_t)value(a, 3, 0);
  // The filesystem type is always reported as "apfs", whatever the host uses.
  snprintf(buf->f_fstypename, sizeof buf->f_fstypename, "apfs");
  return 0;
}

KUVMAC_API int kuvmac_getrusage(int who, struct rusage *usage) {
  if (getrusage(who, usage) != 0)
    return -1;
  // Times are converted to microseconds so a script can replace them as single numbers. For
  // example, "1500000" gives 1 s 500000 µs of user time and keeps the host's system time.
  long long user = (long long)usage->ru_utime.tv_sec * 1000000 + usage->ru_utime.tv_usec;
  long long sys = (long long)usage->ru_stime.tv_sec * 1000000 + usage->ru_stime.tv_usec;
  Answer a;
  if (!answer("getrusage", {user, sys}, &a))
    return -1;
  user = value(a, 0, 0);
  sys = value(a, 1, 0);
  usage->ru_utime.tv_sec = user / 1000000;
  usage->ru_utime.tv_usec = user % 1000000;
  usage->ru_stime.tv_sec = sys / 1000000;
  usage->ru_stime.tv_usec = sys % 1000000;
  return 0;
}

KUVMAC_API int kuvmac_gettimeofday(struct timeval *tv, void *) {
  Answer a;
  if (!answer("gettimeofday", {0, 0}, &a))
    return -1;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Value 0 is an offset in microseconds added to the real clock. A nonzero value 1 makes value 0
  // absolute instead, so "5000000 1" yields exactly 5 s and 0 µs.
  long long us = (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000 + value(a, 0, 0);
  if (value(a, 1, 0) != 0)
    us = value(a, 0, 0);
  tv->tv_sec = us / 1000000;
  tv->tv_usec = us % 1000000;
  return 0;
}

KUVMAC_API int kuvmac_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  // Only one pointer argument is read, which fits both served requests and the usual
  // single-argument ioctls.
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (request == KUVMAC_SIOCGIFCONF)
    return ifconfAnswer(static_cast<struct kuvmac_ifconf *>(arg));
  if (request == KUVMAC_SIOCGIFFLAGS)
    return ifflags(static_cast<struct kuvmac_ifreq *>(arg));
  // Requests other than the two interface queries go to the host's ioctl unchanged.
  return ioctl(fd, request, arg);
}

namespace {
// The arguments of the most recent select, kept for tests through kuvmac_last_select.
struct LastSelect {
  int called = 0, nfds = 0, timed = 0;
  long sec = 0, usec = 0;
} lastSelect;
} // namespace

KUVMAC_API int kuvmac_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout) {
  {
    // The arguments are recorded before the scripted answer is taken, so a call that fails by
    // script is recorded too.
    std::lock_guard<std::mutex> hold(lock);
    lastSelect.called = 1;
    lastSelect.nfds = nfds;
    lastSelect.timed = timeout != nullptr;
    lastSelect.sec = timeout != nullptr ? (long)timeout->tv_sec : 0;
    lastSelect.usec = timeout != nullptr ? (long)timeout->tv_usec : 0;
  }
  Answer a;
  if (!answer("select", {0}, &a))
    return -1;
  // A successful scripted answer only decides whether the host's select runs; its values are not
  // used.
  return select(nfds, r, w, e, timeout);
}

KUVMAC_API int kuvmac_last_select(int *nfds, long *sec, long *usec) {
  std::lock_guard<std::mutex> hold(lock);
  // Returns -1 before the first select. After that it returns 1 when a timeout was given and 0
  // when it was not.
  if (!lastSelect.called)
    return -1;
  *nfds = lastSelect.nfds;
  *sec = lastSelect.sec;
  *usec = lastSelect.usec;
  return lastSelect.timed;
}

KUVMAC_API int kuvmac_getgrouplist(const char *name, int basegid, int *groups, int *ngroups) {
  Answer a;
  // The built-in list is empty, so an unscripted call reports only basegid.
  if (name == nullptr || ngroups == nullptr || !answer("getgrouplist", {}, &a))
    return -1;
  // basegid always comes first. Scripted groups equal to it are skipped, while other duplicates
  // are kept.
  std::vector<int> all{basegid};
  for (long long g : a.values)
    if (g != basegid)
      all.push_back((int)g);
  int room = *ngroups;
  *ngroups = (int)all.size();
  // When the list does not fit, the first room groups are copied, *ngroups reports the full count,
  // and the call returns -1. For example, with room 2 and script "20 30" the caller gets {basegid,
  // 20}, *ngroups becomes 3, and the call returns -1.
  if ((int)all.size() > room) {
    memcpy(groups, all.data(), sizeof(int) * (size_t)(room > 0 ? room : 0));
    return -1;
  }
  memcpy(groups, all.data(), sizeof(int) * all.size());
  return 0;
}
