// Host performance figures of the macOS build: Mach host and task
// statistics, sysctl, getrusage and statfs in place of /proc and sysinfo.
#include <errno.h>
#include <mach/mach.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sysctl.h>
#include <sys/time.h>

#include "ext/qum20_jni/perfmon.h"

namespace {

// The shared region of the system libraries is mapped into every task; it
// is left out of the virtual size when the region there is reserved.
constexpr vm_address_t kSharedRegion = 0x7fff70000000ULL;
constexpr unsigned long long kSharedRegionExtra = 0x8fe00000ULL;

// snprintf cuts a text longer than msg->text and always ends it with a terminator, so the buffer
// is never overrun.
void setText(PERF_MSG *msg, const char *text) { snprintf(msg->text, sizeof msg->text, "%s", text); }

// Shifts bytes down to KB, then keeps the low 32 bits through unsigned int before the cast to int;
// for example, 3221225472 bytes become 3145728.
int toKB32(unsigned long long bytes) { return static_cast<int>(static_cast<unsigned int>(bytes >> 10)); }

// Reads the host's cumulative tick counters for all CPUs, so a load comes only from the difference
// of two samples. On failure it returns false and leaves ticks untouched.
bool cpuTicks(host_t host, PERF_CPU_TICKS *ticks) {
  host_cpu_load_info_data_t load;
  mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
  // count goes in as the buffer's capacity in natural_t units and comes back as the number the
  // kernel filled.
  if (host_statistics(host, HOST_CPU_LOAD_INFO, reinterpret_cast<host_info_t>(&load), &count) != KERN_SUCCESS)
    return false;
  ticks->user = load.cpu_ticks[CPU_STATE_USER];
  ticks->sys = load.cpu_ticks[CPU_STATE_SYSTEM];
  ticks->idle = load.cpu_ticks[CPU_STATE_IDLE];
  ticks->nice = load.cpu_ticks[CPU_STATE_NICE];
  return true;
}

// For example, 5 s and 1999 µs give 5001 ms; any part below a millisecond is dropped.
long long toMs(const struct timeval &tv) { return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000; }

// Wall time and the own process's user and system time, in milliseconds.
bool procTimes(PERF_PROC_TICKS *t) {
  struct timeval now;
  struct rusage usage;
  // t is written only after getrusage succeeds, so a failure keeps the previous sample whole.
  gettimeofday(&now, nullptr);
  if (getrusage(RUSAGE_SELF, &usage) != 0)
    return false;
  t->elapsed = toMs(now);
  t->user = toMs(usage.ru_utime);
  t->sys = toMs(usage.ru_stime);
  return true;
}

// Reads a value through a two-level MIB with len set to sizeof(T), so T must match the kernel's
// type: int for the page size, uint64_t for the memory size.
template <typename T> bool sysctlValue(int a, int b, T *out) {
  int name[2] = {a, b};
  size_t len = sizeof *out;
  return sysctl(name, 2, out, &len, nullptr, 0) == 0;
}

} // namespace

// Must run before perfMacCpu and perfMacMemory, because it stores the processor count, the ports,
// the page size and the first CPU and process samples they compare against. fig gets the disc MB
// of ".", memory plus swap in KB, memory in KB and the processor count; the first failing step
// returns -1 with msg set.
int perfMacInit(PERF_MAC *st, long long fig[4], PERF_MSG *msg) {
  int processors = 0;
  size_t len = sizeof processors;
  st->numProcessors = 0;
  if (sysctlbyname("hw.logicalcpu", &processors, &len, nullptr, 0) != 0) {
    perfErrorMessage(msg, "sysctlbyname( \"hw.logicalcpu\" )");
    return -1;
  }
  st->numProcessors = processors;
  st->task = mach_task_self();
  if (st->task == 0 || st->task == static_cast<mach_port_t>(-1)) {
    setText(msg, "mach_task_self(): Unable to get Mach Port");
    return -1;
  }
  st->host = mach_host_self();
  int pageSize = 0;
  if (!sysctlValue(CTL_HW, HW_PAGESIZE, &pageSize)) {
    perfErrorMessage(msg, "sysctl( CTL_HW, HW_PAGESIZE )");
    return -1;
  }
  // For example, a 16384-byte page gives 16.
  st->pageSizeKB = pageSize >> 10;
  if (!cpuTicks(st->host, &st->cpu)) {
    setText(msg, "host_statistics( HOST_CPU_LOAD_INFO )");
    return -1;
  }
  st->pageIns = 0;
  st->pageOuts = 0;
  gettimeofday(&st->lastMemorySample, nullptr);
  if (!procTimes(&st->proc)) {
    setText(msg, "getrusage()");
    return -1;
  }
  uint64_t memSize = 0;
  if (!sysctlValue(CTL_HW, HW_MEMSIZE, &memSize)) {
    perfErrorMessage(msg, "sysctl( CTL_HW, HW_MEMSIZE )");
    return -1;
  }
  long long memKB = static_cast<long long>(memSize >> 10);
  xsw_usage swap;
  if (!sysctlValue(CTL_VM, VM_SWAPUSAGE, &swap)) {
    perfErrorMessage(msg, "sysctl( CTL_VM, VM_SWAPUSAGE )");
    return -1;
  }
  long long totalMB, freeMB;
  if (perfReadDiscSpace(".", &totalMB, &freeMB, msg) != 0)
    return -1;
  fig[0] = totalMB;
  // xsu_total is in bytes, so dividing by 1024 puts it in KB like memKB; 2 GiB of swap and 8 GiB
  // of memory give 2097152 + 8388608.
  fig[1] = static_cast<long long>(swap.xsu_total / 1024) + memKB;
  fig[2] = memKB;
  fig[3] = processors;
  return 0;
}

// fig[0] is the host load and fig[1] the own process's load spread over the processors, both since
// the previous call.
int perfMacCpu(PERF_MAC *st, int fig[2], PERF_MSG *msg) {
  PERF_CPU_TICKS cpu;
  if (!cpuTicks(st->host, &cpu)) {
    setText(msg, "host_statistics( HOST_CPU_LOAD_INFO )");
    return -1;
  }
  int system = perfSystemLoad(&st->cpu, &cpu);
  // The CPU baseline moves here, before getrusage, so a getrusage failure still advances it.
  st->cpu = cpu;
  PERF_PROC_TICKS proc;
  if (!procTimes(&proc)) {
    setText(msg, "getrusage()");
    return -1;
  }
  fig[0] = system;
  fig[1] = perfProcessLoad(&st->proc, &proc, st->numProcessors);
  st->proc = proc;
  return 0;
}

// fig is zeroed first, so any early return leaves zeros.
int perfMacMemory(PERF_MAC *st, int fig[PERF_MEM_COUNT], PERF_MSG *msg) {
  for (int i = 0; i < PERF_MEM_COUNT; ++i)
    fig[i] = 0;
  task_basic_info_64_data_t task;
  mach_msg_type_number_t count = TASK_BASIC_INFO_64_COUNT;
  if (task_info(st->task, TASK_BASIC_INFO_64, reinterpret_cast<task_info_t>(&task), &count) != KERN_SUCCESS) {
    setText(msg, "task_info(): ");
    return -1;
  }
  // vm_region_64 finds the region at or above this address and updates address and size to that
  // region.
  vm_address_t address = kSharedRegion;
  vm_size_t size = 0;
  vm_region_basic_info_data_64_t region;
  mach_port_t object = 0;
  count = VM_REGION_BASIC_INFO_COUNT_64;
  if (vm_region_64(st->task, &address, &size, VM_REGION_BASIC_INFO_64, reinterpret_cast<vm_region_info_t>(&region),
                   &count, &object) != KERN_SUCCESS) {
    setText(msg, "vm_region_64(): ");
    return -1;
  }
  unsigned long long virtualSize = task.virtual_size;
  unsigned long long shared = static_cast<unsigned long long>(size) + kSharedRegionExtra;
  // The subtraction happens only when virtualSize is larger, so it cannot wrap below zero.
  if (region.reserved && virtualSize > shared)
    virtualSize -= shared;
  vm_statistics64_data_t vm;
  count = sizeof vm / sizeof(integer_t);
  if (host_statistics64(st->host, HOST_VM_INFO, reinterpret_cast<host_info64_t>(&vm), &count) != KERN_SUCCESS) {
    setText(msg, "host_statistics64(): ");
    return -1;
  }
  // Active plus wired pages times the page size; 100000 + 50000 pages at 16 KB give 2400000 KB.
  long long usedKB = (static_cast<long long>(vm.active_count) + vm.wire_count) * st->pageSizeKB;
  xsw_usage swap;
  if (!sysctlValue(CTL_VM, VM_SWAPUSAGE, &swap)) {
    perfErrorMessage(msg, "sysctl( CTL_VM, VM_SWAPUSAGE )");
    return -1;
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  long elapsed = static_cast<long>(now.tv_sec - st->lastMemorySample.tv_sec) +
                 static_cast<long>(now.tv_usec - st->lastMemorySample.tv_usec) / 1000000;
  // The next call measures its elapsed time from this sample.
  st->lastMemorySample = now;
  // The page-in and page-out counts are not read: the rates are 0 against
  // baselines of 0, or -1 when no time has passed.
  int rate = elapsed > 0 ? 0 : -1;
  fig[PERF_MEM_USED_ALL] = static_cast<int>(static_cast<unsigned int>(swap.xsu_used >> 10) + static_cast<unsigned int>(usedKB));
  fig[PERF_MEM_VMSIZE] = toKB32(virtualSize);
  fig[PERF_MEM_USED] = static_cast<int>(usedKB);
  fig[PERF_MEM_VMRSS] = toKB32(task.resident_size);
  fig[PERF_MEM_SI] = rate;
  fig[PERF_MEM_SO] = rate;
  return 0;
}
