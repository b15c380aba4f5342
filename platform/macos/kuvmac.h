// The macOS calls of the variant build, provided on Linux by this stand-in.
//
// The variant build includes this header before every source (-include), so
// that the macOS code paths compile against it: the glibc headers that carry
// clashing names are read first, then the macOS names are mapped to kuvmac_
// functions of libkuvmac.so. Nothing here is ever part of a Linux build.
#pragma once

// macOS has no reentrant host and service lookups: glibc's prototypes are
// read under other names, so that the library's own (of the macOS form) can
// take theirs.
#define gethostbyname_r kuvmac_glibc_gethostbyname_r
#define gethostbyaddr_r kuvmac_glibc_gethostbyaddr_r
#define gethostent_r kuvmac_glibc_gethostent_r
#define getservbyname_r kuvmac_glibc_getservbyname_r
#define getservbyport_r kuvmac_glibc_getservbyport_r
#define getservent_r kuvmac_glibc_getservent_r
#include <netdb.h>
#undef gethostbyname_r
#undef gethostbyaddr_r
#undef gethostent_r
#undef getservbyname_r
#undef getservbyport_r
#undef getservent_r

#include <grp.h>
#include <net/if.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Mach ports, host and task statistics -----------------------------------------------------

typedef unsigned int natural_t;
typedef int integer_t;
typedef natural_t mach_port_t;
typedef mach_port_t host_t;
typedef mach_port_t task_t;
typedef mach_port_t vm_map_t;
typedef int kern_return_t;
typedef natural_t mach_msg_type_number_t;
typedef integer_t host_flavor_t;
typedef integer_t *host_info_t;
typedef integer_t *host_info64_t;
typedef natural_t task_flavor_t;
typedef integer_t *task_info_t;
typedef int vm_region_flavor_t;
typedef int *vm_region_info_t;
typedef int vm_prot_t;
typedef unsigned int vm_inherit_t;
typedef int vm_behavior_t;
typedef int boolean_t;
typedef int policy_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;
typedef uint64_t mach_vm_size_t;
typedef uint64_t memory_object_offset_t;

#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5
#define MACH_PORT_NULL 0

#define HOST_VM_INFO 2
#define HOST_CPU_LOAD_INFO 3
#define HOST_CPU_LOAD_INFO_COUNT 4
#define CPU_STATE_USER 0
#define CPU_STATE_SYSTEM 1
#define CPU_STATE_IDLE 2
#define CPU_STATE_NICE 3
#define CPU_STATE_MAX 4

typedef struct host_cpu_load_info {
  natural_t cpu_ticks[CPU_STATE_MAX];
} host_cpu_load_info_data_t;

// The leading 24 integers of the 64-bit VM statistics.
#pragma pack(push, 4)
typedef struct vm_statistics64 {
  natural_t free_count;
  natural_t active_count;
  natural_t inactive_count;
  natural_t wire_count;
  uint64_t zero_fill_count;
  uint64_t reactivations;
  uint64_t pageins;
  uint64_t pageouts;
  uint64_t faults;
  uint64_t cow_faults;
  uint64_t lookups;
  uint64_t hits;
  uint64_t purges;
  natural_t purgeable_count;
  natural_t speculative_count;
} vm_statistics64_data_t;

typedef struct time_value {
  integer_t seconds;
  integer_t microseconds;
} time_value_t;

#define TASK_BASIC_INFO_64 5
#define TASK_BASIC_INFO_64_COUNT 10
typedef struct task_basic_info_64 {
  integer_t suspend_count;
  mach_vm_size_t virtual_size;
  mach_vm_size_t resident_size;
  time_value_t user_time;
  time_value_t system_time;
  policy_t policy;
} task_basic_info_64_data_t;

#define VM_REGION_BASIC_INFO_64 9
#define VM_REGION_BASIC_INFO_COUNT_64 9
typedef struct vm_region_basic_info_64 {
  vm_prot_t protection;
  vm_prot_t max_protection;
  vm_inherit_t inheritance;
  boolean_t shared;
  boolean_t reserved;
  memory_object_offset_t offset;
  vm_behavior_t behavior;
  unsigned short user_wired_count;
} vm_region_basic_info_data_64_t;
#pragma pack(pop)

typedef struct mach_timebase_info {
  uint32_t numer;
  uint32_t denom;
} mach_timebase_info_data_t;

mach_port_t kuvmac_mach_task_self(void);
mach_port_t kuvmac_mach_host_self(void);
kern_return_t kuvmac_host_statistics(host_t host, host_flavor_t flavor, host_info_t info, mach_msg_type_number_t *count);
kern_return_t kuvmac_host_statistics64(host_t host, host_flavor_t flavor, host_info64_t info,
                                       mach_msg_type_number_t *count);
kern_return_t kuvmac_task_info(task_t task, task_flavor_t flavor, task_info_t info, mach_msg_type_number_t *count);
kern_return_t kuvmac_vm_region_64(vm_map_t task, vm_address_t *address, vm_size_t *size, vm_region_flavor_t flavor,
                                  vm_region_info_t info, mach_msg_type_number_t *count, mach_port_t *object);
uint64_t kuvmac_mach_absolute_time(void);
kern_return_t kuvmac_mach_timebase_info(mach_timebase_info_data_t *info);

// ---- sysctl -----------------------------------------------------------------------------------

#define CTL_VM 2
#define CTL_HW 6
#define HW_PAGESIZE 7
#define HW_MEMSIZE 24
#define VM_SWAPUSAGE 5

typedef struct xsw_usage {
  uint64_t xsu_total;
  uint64_t xsu_avail;
  uint64_t xsu_used;
  uint32_t xsu_pagesize;
  boolean_t xsu_encrypted;
} xsw_usage;

int kuvmac_sysctl(int *name, unsigned namelen, void *oldp, size_t *oldlenp, void *newp, size_t newlen);
int kuvmac_sysctlbyname(const char *name, void *oldp, size_t *oldlenp, void *newp, size_t newlen);

// ---- file systems, process times, wall time ---------------------------------------------------

#define MFSTYPENAMELEN 16
#define MAXPATHLEN 1024
struct kuvmac_statfs {
  uint32_t f_bsize;
  int32_t f_iosize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint64_t f_files;
  uint64_t f_ffree;
  fsid_t f_fsid;
  uid_t f_owner;
  uint32_t f_type;
  uint32_t f_flags;
  uint32_t f_fssubtype;
  char f_fstypename[MFSTYPENAMELEN];
  char f_mntonname[MAXPATHLEN];
  char f_mntfromname[MAXPATHLEN];
  uint32_t f_flags_ext;
  uint32_t f_reserved[7];
};
int kuvmac_statfs(const char *path, struct kuvmac_statfs *buf);
int kuvmac_getrusage(int who, struct rusage *usage);
int kuvmac_gettimeofday(struct timeval *tv, void *tz);

// ---- interface configuration in the BSD layout ------------------------------------------------

// A socket address that leads with its length.
struct kuvmac_sockaddr {
  uint8_t sa_len;
  uint8_t sa_family;
  char sa_data[14];
};

// 16 bytes of name and 16 of address or flags: a record of the interface list
// is max(32, 16 + sa_len) bytes long.
// The member paths are glibc's, so that its ifr_ and ifc_ macros apply.
struct kuvmac_ifreq {
  union {
    char ifrn_name[IFNAMSIZ];
  } ifr_ifrn;
  union {
    struct kuvmac_sockaddr ifru_addr;
    struct kuvmac_sockaddr ifru_dstaddr;
    struct kuvmac_sockaddr ifru_broadaddr;
    short ifru_flags;
    int ifru_ivalue;
    int ifru_mtu;
    char *ifru_data;
  } ifr_ifru;
};

#pragma pack(push, 4)
struct kuvmac_ifconf {
  int ifc_len;
  union {
    char *ifcu_buf;
    struct kuvmac_ifreq *ifcu_req;
  } ifc_ifcu;
};
#pragma pack(pop)

#define KUVMAC_SIOCGIFCONF 0xc00c6924UL
#define KUVMAC_SIOCGIFFLAGS 0xc0206911UL

int kuvmac_ioctl(int fd, unsigned long request, ...);

// ---- select, observed ----------------------------------------------------------------------

// The system's select; the stand-in notes the time-out it was given.
int kuvmac_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout);

// ---- directory service ------------------------------------------------------------------------

// macOS form: the base group comes first in the list.
int kuvmac_getgrouplist(const char *name, int basegid, int *groups, int *ngroups);

#ifdef __cplusplus
}
#endif

#ifndef KUVMAC_NO_RENAME
#define mach_task_self kuvmac_mach_task_self
#define mach_host_self kuvmac_mach_host_self
#define host_statistics kuvmac_host_statistics
#define host_statistics64 kuvmac_host_statistics64
#define task_info kuvmac_task_info
#define vm_region_64 kuvmac_vm_region_64
#define mach_absolute_time kuvmac_mach_absolute_time
#define mach_timebase_info kuvmac_mach_timebase_info
#define sysctl kuvmac_sysctl
#define sysctlbyname kuvmac_sysctlbyname
#define statfs kuvmac_statfs
#define getrusage kuvmac_getrusage
#define gettimeofday kuvmac_gettimeofday
#define ioctl kuvmac_ioctl
#define ifreq kuvmac_ifreq
#define ifconf kuvmac_ifconf
#undef SIOCGIFCONF
#undef SIOCGIFFLAGS
#define SIOCGIFCONF KUVMAC_SIOCGIFCONF
#define SIOCGIFFLAGS KUVMAC_SIOCGIFFLAGS
#define getgrouplist kuvmac_getgrouplist
#define select kuvmac_select
#endif
