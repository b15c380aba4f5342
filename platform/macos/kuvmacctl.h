// Scripting the macOS stand-in from tests.
//
// Every call of the stand-in answers from a script entry named after it. An
// entry is a sequence of answers separated by ';', taken one per call; the
// last one stays. An answer is either numbers separated by blanks, or '!'
// and an errno number (or name: EINVAL, EIO, ENOMEM, EPERM, ENXIO, ENOENT, EINTR, EAGAIN)
// for a failure ("!0" fails a Mach call with KERN_FAILURE). Entries without a
// script give built-in values; a few calls (the clocks, getrusage, statfs)
// then ask the host.
//
// Entries and their numbers:
//   mach_task_self, mach_host_self     port
//   host_statistics                    user system idle nice (ticks)
//   host_statistics64                  active wired (pages)
//   task_info                          virtual resident (bytes)
//   vm_region_64                       size reserved
//   sysctl.hw.pagesize, sysctl.hw.memsize, sysctlbyname.hw.logicalcpu
//   sysctl.vm.swapusage                total avail used (bytes)
//   statfs                             bsize blocks bfree bavail
//   getrusage                          user system (microseconds)
//   gettimeofday                       offset from the host's time in microseconds (may be
//                                      negative); "T 1": the time T microseconds after 1970
//                                      (a stopped clock)
//   getgrouplist                       groups after the base group
//   ioctl.SIOCGIFCONF, ioctl.SIOCGIFFLAGS   failures only ("0" answers normally)
//   select                             failures only (else the system's select runs)
// and one entry that is no sequence:
//   interfaces    records separated by ',': "name address up|down"
//                 (an IPv4 or IPv6 address text)
//
// The file named by KUVMAC_SCRIPT, lines "entry = answers", is read before an
// answer whenever it changed (all entries are then the file's, their
// sequences from the start), so that a process that cannot call these
// functions (a JVM) is scripted too.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void kuvmac_set(const char *entry, const char *answers);
void kuvmac_reset(void);
// Calls answered so far for the entry.
int kuvmac_calls(const char *entry);

// The last select call: its descriptor count, and its time-out (1) or
// none (0); -1 before any call.
int kuvmac_last_select(int *nfds, long *sec, long *usec);

#ifdef __cplusplus
}
#endif
