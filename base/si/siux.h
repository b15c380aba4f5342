// Socket layer, platform side: the table of operating-system calls the layer
// makes, and the per-platform records of constants and platform facts.
//
// Every system call of the layer goes through siOs. Tests put their own
// functions into it to produce failures the system will not give on demand
// (poll out of memory, ENOBUFS, short sends, a failing sysconf) and put
// siOsSystem back afterwards.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "base/si/sixx.h"
#include "flat/kuvdefs.h"

typedef struct SI_OS {
  int (*socket)(int domain, int type, int protocol);
  int (*close)(int fd);
  int (*bind)(int fd, const struct sockaddr *address, socklen_t length);
  int (*listen)(int fd, int backlog);
  int (*accept)(int fd, struct sockaddr *address, socklen_t *length);
  int (*connect)(int fd, const struct sockaddr *address, socklen_t length);
  ssize_t (*send)(int fd, const void *data, size_t length, int flags);
  ssize_t (*writev)(int fd, const struct iovec *vectors, int count);
  ssize_t (*sendto)(int fd, const void *data, size_t length, int flags,
                    const struct sockaddr *address, socklen_t addressLength);
  ssize_t (*sendmsg)(int fd, const struct msghdr *msg, int flags);
  ssize_t (*recv)(int fd, void *buffer, size_t size, int flags);
  ssize_t (*readv)(int fd, const struct iovec *vectors, int count);
  ssize_t (*recvfrom)(int fd, void *buffer, size_t size, int flags, struct sockaddr *address,
                      socklen_t *addressLength);
  ssize_t (*recvmsg)(int fd, struct msghdr *msg, int flags);
  int (*ioctl)(int fd, unsigned long request, int *value);
  int (*shutdown)(int fd, int how);
  int (*getsockname)(int fd, struct sockaddr *address, socklen_t *length);
  int (*getpeername)(int fd, struct sockaddr *address, socklen_t *length);
  int (*getsockopt)(int fd, int level, int option, void *value, socklen_t *length);
  int (*setsockopt)(int fd, int level, int option, const void *value, socklen_t length);
  int (*fcntl)(int fd, int command, long argument);
  int (*select)(int nfds, fd_set *readMask, fd_set *writeMask, fd_set *exceptMask,
                struct timeval *timeout);
  int (*poll)(struct pollfd *entries, nfds_t count, int timeoutMs);
  int (*sigaction)(int signal, const struct sigaction *action, struct sigaction *old);
  long (*sysconf)(int name);
  int (*fstat)(int fd, struct stat *status);
  // The epoll selector's instance and its registrations.
  int (*epoll_create1)(int flags);
  int (*epoll_ctl)(int epfd, int op, int fd, struct epoll_event *event);
  int (*epoll_wait)(int epfd, struct epoll_event *events, int maxEvents, int timeoutMs);
} SI_OS;

// Constant values of one platform.
typedef struct SI_CONSTS {
  int af_unspec, af_unix, af_inet, af_inet6;
  int sock_stream, sock_dgram, sock_raw;
  int msg_oob, msg_peek;
  int shut_rd, shut_wr, shut_rdwr;
  int sol_socket, ipproto_ip, ipproto_tcp, ipproto_ipv6;
  int so_reuseaddr, so_reuseport, so_error, so_sndbuf, so_rcvbuf, so_keepalive, so_linger,
      so_rcvlowat, so_sndlowat, so_exclusiveaddruse;
  int ip_multicast_if, ip_multicast_ttl, ip_multicast_loop, ip_add_membership, ip_drop_membership;
  int ipv6_v6only, ipv6_multicast_if, ipv6_multicast_hops, ipv6_multicast_loop, ipv6_add_membership,
      ipv6_drop_membership;
  int tcp_nodelay;
  short pollin, pollpri, pollout, pollerr, pollhup, pollnval;
  int fd_setsize;
  // Buffer sizes are halved before setsockopt (the system doubles them).
  unsigned char halve_buffer_sizes;
  // SO_REUSEPORT is an option of its own (not another name of SO_REUSEADDR).
  unsigned char own_reuseport;
} SI_CONSTS;

// The facts SiPrintPlatformInfo writes.
typedef struct SI_PLATFORM_INFO {
  const char *platform;
  int bits;
  const char *byte_order;
  const char *ipv6;
  int fd_setsize, nfdbits, fd_mask_size, fd_set_size;
} SI_PLATFORM_INFO;

KUV_BEGIN_C

extern SI_OS siOs;
extern const SI_OS siOsSystem;

extern const SI_CONSTS siConstsLinux;
extern const SI_CONSTS siConstsMacOS;
// The build's own platform.
extern const SI_CONSTS *const siConsts;

extern const SI_PLATFORM_INFO siPlatformLinux;
extern const SI_PLATFORM_INFO siPlatformMacOS;
extern const SI_PLATFORM_INFO *const siPlatform;

// SiPrintPlatformInfo for a given platform record.
void SiIPrintPlatformInfo(FILE *out, const SI_PLATFORM_INFO *platform);

KUV_END_C
