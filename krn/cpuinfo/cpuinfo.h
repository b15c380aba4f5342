// Processors of the host: sockets, cores, the cores this process may run on,
// a capacity that accounts for a VMware CPU limit, the processor model, the
// operating system and the hypervisor; and binding the process to processors.
#pragma once

#include "flat/kuvdefs.h"

#define CPUINFO_MAX_CPUS 4096
#define CPUINFO_LINE_LN 1024
#define CPUINFO_VMGUEST_LIB "libvmGuestLib.so"

KUV_BEGIN_C

// Every pointer may be null; a heap string (model, system, hypervisor) whose
// pointer is null is freed, the others belong to the caller (free). The
// failure text is static. 1 on success, 0 on failure.
KUV_API int GetCPUInfo(int *one, int *cores, int *cores_available, double *capacity, int *status,
                       char **failure, char **model, char **os, char **hypervisor, int *sockets);
// Processor numbers separated by blanks; 1 when the affinity was set.
KUV_API int SetCPUAffinity(const char *list);

// One processor of /proc/cpuinfo.
typedef struct CPUINFO_THREAD {
  int physical_id;
  int core_id;
  int processor;
} CPUINFO_THREAD;

int GetCPUInfoInternal(int *cores, int *cores_available, double *capacity, int *status, const char **failure,
                       char **model, char **os, char **hypervisor, int *sockets);
const char *GetVirtInfoFromCPUID(void);
int parseprocfs(char *line, char **key, char **value);
int thread_cmp(const void *a, const void *b);

// Tests replace the CPUID instruction (regs: EAX, EBX, ECX, EDX) and the
// processor file; null puts the real ones back.
typedef void (*CPUINFO_CPUID_FUNC)(unsigned leaf, unsigned regs[4]);
void CpuInfoSetProbes(CPUINFO_CPUID_FUNC cpuid, const char *cpuinfo_path);

KUV_END_C
