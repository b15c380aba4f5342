// Host performance figures read from /proc, sysinfo, statfs, times and vmstat.
// The Java natives of HardwarePerfMon are thin wrappers over these functions;
// programs and benchmarks call them without a JVM.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Room for one failure text: the system's error text, " in " and the operation,
// or one of the fixed texts below.
#define PERF_MSG_SIZE 1024
// The directory walk keeps its path within this many bytes, terminator included.
#define PERF_PATH_SIZE 1024

#define PERF_MSG_INVALID_STAT "Invalid format in /proc/stat"
#define PERF_MSG_PATH_OVERFLOW "Buffer overflow while traversing directory tree"

typedef struct PERF_MSG {
  char text[PERF_MSG_SIZE];
} PERF_MSG;

#define PERF_VMSTAT_PROGRAM "/usr/bin/vmstat"

// Where the figures come from. Each name may be replaced through an environment
// variable (so that tests can feed exact figures); unset or empty means the real
// source. `times` is null when the process times come from times(2); otherwise it
// names a file holding "elapsed user system" in clock ticks.
//
// `vmstat` is a program, not a command line: it is started directly (no shell,
// no PATH search) with the arguments "-S" "K". KUV_PERF_VMSTAT is taken only
// when it is an absolute path to an executable regular file; any other value
// (a relative name, a command with arguments or shell syntax, a directory) is
// ignored and PERF_VMSTAT_PROGRAM is used.
typedef struct PERF_SOURCES {
  const char *cpuinfo;  // KUV_PERF_CPUINFO, "/proc/cpuinfo"
  const char *stat;     // KUV_PERF_STAT, "/proc/stat"
  const char *status;   // KUV_PERF_STATUS, "/proc/self/status"
  const char *vmstat;   // KUV_PERF_VMSTAT, PERF_VMSTAT_PROGRAM
  const char *times;    // KUV_PERF_TIMES, null
} PERF_SOURCES;

void perfSources(PERF_SOURCES *src);

// First four counters of the "cpu" line of /proc/stat, in clock ticks.
typedef struct PERF_CPU_TICKS {
  unsigned long long user, nice, sys, idle;
} PERF_CPU_TICKS;

// Elapsed time and the process's user and system time, in clock ticks.
typedef struct PERF_PROC_TICKS {
  long long elapsed, user, sys;
} PERF_PROC_TICKS;

// sysinfo figures in KB, each cut to 32 bits.
typedef struct PERF_SYS_MEMORY {
  int memKB, swapKB, usedMemKB, usedSwapKB;
} PERF_SYS_MEMORY;

// Elements of the getMemory result.
enum {
  PERF_MEM_USED_ALL = 0,  // used memory plus used swap, KB
  PERF_MEM_VMSIZE = 1,
  PERF_MEM_USED = 2,
  PERF_MEM_VMRSS = 3,
  PERF_MEM_SI = 6,
  PERF_MEM_SO = 7,
  PERF_MEM_COUNT = 8
};

// Every reader returns 0, or -1 with the failure text in `msg`.
int perfCountProcessors(const PERF_SOURCES *src, int *count, PERF_MSG *msg);
int perfReadCpuTicks(const PERF_SOURCES *src, PERF_CPU_TICKS *ticks, PERF_MSG *msg);
int perfReadProcTicks(const PERF_SOURCES *src, PERF_PROC_TICKS *ticks, PERF_MSG *msg);
#ifndef KUV_MACOS
int perfReadSysMemory(PERF_SYS_MEMORY *mem, PERF_MSG *msg);
#endif
// Total and free space of the file system holding `path`, in MB.
int perfReadDiscSpace(const char *path, long long *totalMB, long long *freeMB, PERF_MSG *msg);
// VmSize and VmRSS of the process in KB (0 when the file lacks the line).
int perfReadProcessMemory(const PERF_SOURCES *src, int *vmSizeKB, int *vmRssKB, PERF_MSG *msg);
// The si and so columns of `vmstat -S K` (0 when the column is missing). Fails
// when the program cannot be started (src->vmstat must be an absolute path).
// Any program but PERF_VMSTAT_PROGRAM is checked again as the seam is and
// started from the descriptor the check opened, so a name changed after the
// check runs nothing else; refused then, or not startable that way, it gives
// way to PERF_VMSTAT_PROGRAM.
int perfReadSwapRates(const PERF_SOURCES *src, int *si, int *so, PERF_MSG *msg);
#ifndef KUV_MACOS
// All figures of getMemory; on failure `fig` is left as zeros.
int perfMemoryFigures(const PERF_SOURCES *src, int fig[PERF_MEM_COUNT], PERF_MSG *msg);
#endif

// Load in percent between two samples, to the nearest integer; -1 when a
// counter went back (or, for the process, when no time passed).
int perfSystemLoad(const PERF_CPU_TICKS *last, const PERF_CPU_TICKS *now);
int perfProcessLoad(const PERF_PROC_TICKS *last, const PERF_PROC_TICKS *now, int numProcessors);

// Adds the sizes of all files below `path` to *total. Symbolic links are never
// followed. Fails when a path below would exceed PERF_PATH_SIZE - 2 characters.
int perfSumFileSizes(const char *path, unsigned long long *total, PERF_MSG *msg);

// "<system error text> in <operation>" for the current errno.
void perfErrorMessage(PERF_MSG *msg, const char *operation);

// Starts `program` (an absolute path) with `argv` directly, no shell, its
// standard input /dev/null and its standard output on a pipe whose read end
// is returned in *out; the caller reaps it with perfReap. -1 with errno.
int perfStartProgram(const char *program, char *const argv[], pid_t *pid, int *out);
void perfReap(pid_t pid);

#ifdef KUV_MACOS
// The figures of the macOS build: Mach host and task statistics, sysctl,
// getrusage and statfs. One record holds the ports and the baselines.
typedef struct PERF_MAC {
  mach_port_t task, host;
  int numProcessors;
  long long pageSizeKB;
  PERF_CPU_TICKS cpu;    // host ticks
  PERF_PROC_TICKS proc;  // wall, user and system time in milliseconds
  long long pageIns, pageOuts;
  struct timeval lastMemorySample;
} PERF_MAC;

// init: fig = disc MB, memory plus swap KB, memory KB, processors.
int perfMacInit(PERF_MAC *st, long long fig[4], PERF_MSG *msg);
// getCPU: system and process load; -1 on failure, with fig untouched.
int perfMacCpu(PERF_MAC *st, int fig[2], PERF_MSG *msg);
// getMemory: on failure `fig` is left as zeros.
int perfMacMemory(PERF_MAC *st, int fig[PERF_MEM_COUNT], PERF_MSG *msg);
#endif

KUV_END_C
