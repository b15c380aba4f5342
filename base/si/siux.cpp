// Socket layer over the POSIX socket calls.
#include "base/si/siux.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "base/dptrc/dptrc.h"
#include "base/si/sixx.h"
#include "flat/kuvcoding.h"

// ---- the system calls ------------------------------------------------------------

static int si_sys_ioctl(int fd, unsigned long request, int *value) {
  // ioctl is variadic, so this wrapper gives it a fixed signature that fits the SI_OS table as a
  // plain function pointer; the value travels as a pointer to int, which is what FIONREAD in
  // SiGetPendDataLen fills.
  return ioctl(fd, request, value);
}
// fcntl is variadic too; the argument is always passed as a long, which F_GETFL and F_GETFD ignore
// and F_SETFL and F_SETFD take as the new flag word.
static int si_sys_fcntl(int fd, int command, long argument) { return fcntl(fd, command, argument); }

// Designated initializers bind each system function to its field by name, so the order of fields
// in SI_OS does not matter here.
const SI_OS siOsSystem = {
    .socket = socket,
    .close = close,
    .bind = bind,
    .listen = listen,
    .accept = accept,
    .connect = connect,
    .send = send,
    .writev = writev,
    .sendto = sendto,
    .sendmsg = sendmsg,
    .recv = recv,
    .readv = readv,
    .recvfrom = recvfrom,
    .recvmsg = recvmsg,
    .ioctl = si_sys_ioctl,
    .shutdown = shutdown,
    .getsockname = getsockname,
    .getpeername = getpeername,
    .getsockopt = getsockopt,
    .setsockopt = setsockopt,
    .fcntl = si_sys_fcntl,
    .select = select,
    .poll = poll,
    .sigaction = sigaction,
    .sysconf = sysconf,
    .fstat = fstat,
    .epoll_create1 = epoll_create1,
    .epoll_ctl = epoll_ctl,
    .epoll_wait = epoll_wait,
};

// Every system call in this file goes through siOs rather than calling the function directly;
// because siOs starts as a mutable copy of siOsSystem, replacing one entry at run time redirects
// that call for every function below.
SI_OS siOs = siOsSystem;

// ---- platform records ----------------------------------------------------------------

// clang-format off
extern "C" constexpr SI_CONSTS siConstsLinux = {
    .af_unspec = 0, .af_unix = 1, .af_inet = 2, .af_inet6 = 10,
    .sock_stream = 1, .sock_dgram = 2, .sock_raw = 3,
    .msg_oob = 1, .msg_peek = 2,
    .shut_rd = 0, .shut_wr = 1, .shut_rdwr = 2,
    .sol_socket = 1, .ipproto_ip = 0, .ipproto_tcp = 6, .ipproto_ipv6 = 41,
    .so_reuseaddr = 2, .so_reuseport = 2, .so_error = 4, .so_sndbuf = 7, .so_rcvbuf = 8,
    .so_keepalive = 9, .so_linger = 13, .so_rcvlowat = 18, .so_sndlowat = 19,
    .so_exclusiveaddruse = 0,
    .ip_multicast_if = 32, .ip_multicast_ttl = 33, .ip_multicast_loop = 34,
    .ip_add_membership = 35, .ip_drop_membership = 36,
    .ipv6_v6only = 0, .ipv6_multicast_if = 17, .ipv6_multicast_hops = 18,
    .ipv6_multicast_loop = 19, .ipv6_add_membership = 20, .ipv6_drop_membership = 21,
    .tcp_nodelay = 1,
    .pollin = 1, .pollpri = 2, .pollout = 4, .pollerr = 8, .pollhup = 16, .pollnval = 32,
    .fd_setsize = 65536,
    .halve_buffer_sizes = 1, .own_reuseport = 0,
};

// Same fields as the Linux record but with the macOS numbers; only the record that KUV_MACOS
// selects below feeds the SI_ constants and siConsts.
extern "C" constexpr SI_CONSTS siConstsMacOS = {
    .af_unspec = 0, .af_unix = 1, .af_inet = 2, .af_inet6 = 30,
    .sock_stream = 1, .sock_dgram = 2, .sock_raw = 3,
    .msg_oob = 1, .msg_peek = 2,
    .shut_rd = 0, .shut_wr = 1, .shut_rdwr = 2,
    .sol_socket = 65535, .ipproto_ip = 0, .ipproto_tcp = 6, .ipproto_ipv6 = 41,
    .so_reuseaddr = 4, .so_reuseport = 512, .so_error = 4103, .so_sndbuf = 4097,
    .so_rcvbuf = 4098, .so_keepalive = 8, .so_linger = 128, .so_rcvlowat = 4100,
    .so_sndlowat = 4099, .so_exclusiveaddruse = 0,
    .ip_multicast_if = 9, .ip_multicast_ttl = 10, .ip_multicast_loop = 11,
    .ip_add_membership = 12, .ip_drop_membership = 13,
    .ipv6_v6only = 0, .ipv6_multicast_if = 9, .ipv6_multicast_hops = 10,
    .ipv6_multicast_loop = 11, .ipv6_add_membership = 12, .ipv6_drop_membership = 13,
    .tcp_nodelay = 1,
    .pollin = 1, .pollpri = 2, .pollout = 4, .pollerr = 8, .pollhup = 16, .pollnval = 32,
    .fd_setsize = 32768,
    .halve_buffer_sizes = 0, .own_reuseport = 1,
};
// clang-format on

extern "C" constexpr SI_PLATFORM_INFO siPlatformLinux = {
    "AMD/Intel x86_64 with Linux", 64, "little endian", "supported", 1024, 64, 8, 128};
// Each record is printed field by field by SiIPrintPlatformInfo through siPlatform.
extern "C" constexpr SI_PLATFORM_INFO siPlatformMacOS = {
    "Apple Macintosh with Mac OS X (Darwin) INTEL x86_64",
    64,
    "little endian",
    "supported",
    32768,
    32,
    4,
    4096};

#if defined(KUV_MACOS)
// The platform choice is made at build time; SI_PLAT names the whole record so the constants below
// can read its fields in constant expressions.
#define SI_PLAT siConstsMacOS
const SI_PLATFORM_INFO *const siPlatform = &siPlatformMacOS;
#else
#define SI_PLAT siConstsLinux
const SI_PLATFORM_INFO *const siPlatform = &siPlatformLinux;
// On non-macOS builds compilation stops if the system headers disagree with a sample of the
// hard-coded Linux numbers, so the table cannot silently drift from the headers it is used with.
static_assert(AF_INET6 == 10 && SOL_SOCKET == 1 && SO_SNDBUF == 7 && SO_LINGER == 13 &&
                  IP_ADD_MEMBERSHIP == 35 && IPV6_JOIN_GROUP == 20 && POLLNVAL == 32,
              "the Linux record holds this platform's values");
#endif
// siConsts points at the same record for checks made at run time, such as halve_buffer_sizes in
// SiSetSockOpt.
const SI_CONSTS *const siConsts = &SI_PLAT;

// constinit over constexpr record fields fixes every SI_ constant before any code runs, so static
// initializers elsewhere can read them without depending on initialization order.
constinit const int SI_AF_UNSPEC = SI_PLAT.af_unspec, SI_AF_UNIX = SI_PLAT.af_unix,
                    SI_AF_INET = SI_PLAT.af_inet, SI_AF_INET6 = SI_PLAT.af_inet6;
constinit const int SI_SOCK_STREAM = SI_PLAT.sock_stream, SI_SOCK_DGRAM = SI_PLAT.sock_dgram,
                    SI_SOCK_RAW = SI_PLAT.sock_raw;
constinit const int SI_MSG_OOB = SI_PLAT.msg_oob, SI_MSG_PEEK = SI_PLAT.msg_peek;
constinit const int SI_SHUT_RD = SI_PLAT.shut_rd, SI_SHUT_WR = SI_PLAT.shut_wr,
                    SI_SHUT_RDWR = SI_PLAT.shut_rdwr;
constinit const int SI_SOL_SOCKET = SI_PLAT.sol_socket, SI_IPPROTO_IP = SI_PLAT.ipproto_ip,
                    SI_IPPROTO_TCP = SI_PLAT.ipproto_tcp, SI_IPPROTO_IPV6 = SI_PLAT.ipproto_ipv6;
constinit const int SI_SO_REUSEADDR = SI_PLAT.so_reuseaddr, SI_SO_REUSEPORT = SI_PLAT.so_reuseport,
                    SI_SO_ERROR = SI_PLAT.so_error, SI_SO_SNDBUF = SI_PLAT.so_sndbuf,
                    SI_SO_RCVBUF = SI_PLAT.so_rcvbuf, SI_SO_KEEPALIVE = SI_PLAT.so_keepalive,
                    SI_SO_LINGER = SI_PLAT.so_linger, SI_SO_RCVLOWAT = SI_PLAT.so_rcvlowat,
                    SI_SO_SNDLOWAT = SI_PLAT.so_sndlowat,
                    SI_SO_EXCLUSIVEADDRUSE = SI_PLAT.so_exclusiveaddruse;
constinit const int SI_IP_MULTICAST_IF = SI_PLAT.ip_multicast_if,
                    SI_IP_MULTICAST_TTL = SI_PLAT.ip_multicast_ttl,
                    SI_IP_MULTICAST_LOOP = SI_PLAT.ip_multicast_loop,
                    SI_IP_ADD_MEMBERSHIP = SI_PLAT.ip_add_membership,
                    SI_IP_DROP_MEMBERSHIP = SI_PLAT.ip_drop_membership;
constinit const int SI_IPV6_V6ONLY = SI_PLAT.ipv6_v6only,
                    SI_IPV6_MULTICAST_IF = SI_PLAT.ipv6_multicast_if,
                    SI_IPV6_MULTICAST_HOPS = SI_PLAT.ipv6_multicast_hops,
                    SI_IPV6_MULTICAST_LOOP = SI_PLAT.ipv6_multicast_loop,
                    SI_IPV6_ADD_MEMBERSHIP = SI_PLAT.ipv6_add_membership,
                    SI_IPV6_DROP_MEMBERSHIP = SI_PLAT.ipv6_drop_membership;
constinit const int SI_TCP_NODELAY = SI_PLAT.tcp_nodelay;
// Declared short to match the events and revents fields of the poll entries these bits are
// combined into.
constinit const short SI_POLLIN = SI_PLAT.pollin, SI_POLLPRI = SI_PLAT.pollpri,
                      SI_POLLOUT = SI_PLAT.pollout, SI_POLLERR = SI_PLAT.pollerr,
                      SI_POLLHUP = SI_PLAT.pollhup, SI_POLLNVAL = SI_PLAT.pollnval;
constinit const int SI_FD_SETSIZE = SI_PLAT.fd_setsize;
// IPv4 addresses as their four bytes in network order, in the form SiBind, SiConnect and SiSendTo
// take as raw addresses; the loopback entry is 127.0.0.1.
constinit const unsigned char SI_INADDR_ANY[4] = {0, 0, 0, 0};
constinit const unsigned char SI_INADDR_LOOPBACK[4] = {127, 0, 0, 1};
constinit const unsigned char SI_INADDR_BROADCAST[4] = {255, 255, 255, 255};
// The IPv6 "any" address is all sixteen bytes zero; the loopback address below differs only in its
// last byte, which is 1.
constinit const unsigned char SI_IN6ADDR_ANY[16] = {0};
constinit const unsigned char SI_IN6ADDR_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
// Bits for the mode argument of SiPeek: SI_PEEK_RD asks for POLLIN and POLLPRI, SI_PEEK_WR for
// POLLOUT, and 3 asks for both.
constinit const unsigned char SI_PEEK_RD = 1, SI_PEEK_WR = 2;
constinit const unsigned char SI_IPv6_SUPPORTED = 1, SI_UDS_SUPPORTED = 1, SI_POLL_SUPPORTED = 1,
                              SI_PEND_CONN_SUPPORTED = 1, SI_SOCKET_NUMBER_LIMIT = 1;
// The only non-constant flag here: SiInit sets it to 1 when the KUV_USE_STD_POLL environment
// variable exists, whatever its value.
unsigned char SI_POLL_USE_STD_POLL = 0;

// ---- trace -------------------------------------------------------------------------------

#define SI_TRC_ERR(...) DpTrcErrAt(tf, __FILE__, __LINE__, __VA_ARGS__)

// Traces only at ct_level 1 or above; the lock keeps the EntLev change, the saved file and line
// and the output together, and EntLev is set back to 2 before unlocking.
#define SI_TRC_SYSERR(...)                                                                         \
  do {                                                                                             \
    if (ct_level >= 1) {                                                                           \
      DpLock();                                                                                    \
      EntLev = 1;                                                                                  \
      CTrcSaveLocation(__FILE__, __LINE__);                                                        \
      DpSysErr(tf, __VA_ARGS__);                                                                   \
      EntLev = 2;                                                                                  \
      DpUnlock();                                                                                  \
    }                                                                                              \
  } while (0)

// Levels 3 and higher trace with EntLev 3, lower levels with 2; because the ct_level test comes
// first, arguments such as SiGetErrorText calls are evaluated only when the line is written.
#define SI_TRC(level, ...)                                                                         \
  do {                                                                                             \
    if (ct_level >= (level)) {                                                                     \
      DpLock();                                                                                    \
      EntLev = (level) >= 3 ? 3 : 2;                                                               \
      DpTrc(tf, __VA_ARGS__);                                                                      \
      EntLev = 2;                                                                                  \
      DpUnlock();                                                                                  \
    }                                                                                              \
  } while (0)

// Name lookups used in traces may give null, for example for a family they do not know; a dash
// keeps the %s argument valid.
static const char *si_name_or_dash(const char *name) { return name != nullptr ? name : "-"; }

// ---- errno to SI_RC ----------------------------------------------------------------------

namespace {

// One errno value and the SI_RC it becomes.
struct SiErrMap {
  int err;
  SI_RC rc;
};

// Error table for one kind of call; base points to a broader table that si_map searches after this
// one, forming a chain.
struct SiErrClass {
  const SiErrMap *map;
  size_t count;
  const SiErrClass *base; // further entries of the same call
};

// Taking the array by reference lets N come from the array's own type, so the stored count always
// matches the table.
template <size_t N> constexpr SiErrClass si_class(const SiErrMap (&m)[N], const SiErrClass *base) {
  return SiErrClass{m, N, base};
}

// Every call that takes a descriptor.
constexpr SiErrMap kFd[] = {{EBADF, SI_EINVAL_SOCK}, {ENOTSOCK, SI_EINVAL_SOCK}, {EINTR, SI_EINTR}};
// Root of most chains: a closed or non-socket descriptor becomes SI_EINVAL_SOCK and an interrupted
// call SI_EINTR.
constexpr SiErrClass cFd = si_class(kFd, nullptr);

constexpr SiErrMap kSocket[] = {{EINTR, SI_EINTR},
                                {ENOMEM, SI_EMEMORY},
                                {ENOBUFS, SI_EMEMORY},
                                {EINVAL, SI_EINVAL},
                                {EPROTOTYPE, SI_EINVAL},
                                {EPROTONOSUPPORT, SI_EINVAL},
                                {ESOCKTNOSUPPORT, SI_EINVAL},
                                {EAFNOSUPPORT, SI_EINVAL},
                                {ENFILE, SI_EMFILE},
                                {EMFILE, SI_EMFILE}};
// No base, since socket() takes no descriptor; an EBADF from it would fall through to SI_ESYSCALL.
constexpr SiErrClass cSocket = si_class(kSocket, nullptr);

constexpr SiErrMap kBind[] = {{ENOENT, SI_EADDR_NAVAIL},        {EACCES, SI_EADDR_NAVAIL},
                              {EADDRNOTAVAIL, SI_EADDR_NAVAIL}, {ENETUNREACH, SI_EADDR_NAVAIL},
                              {EHOSTUNREACH, SI_EADDR_NAVAIL},  {EINVAL, SI_EINVAL},
                              {EADDRINUSE, SI_EPORT_INUSE}};
// EADDRINUSE gives SI_EPORT_INUSE, letting callers tell a taken port apart from an address that is
// not available here.
constexpr SiErrClass cBind = si_class(kBind, &cFd);

// On a nonblocking listener with nothing pending accept fails with EAGAIN, which reads as
// SI_ETIMEOUT.
constexpr SiErrMap kAccept[] = {{EAGAIN, SI_ETIMEOUT},
                                {ENOMEM, SI_EMEMORY},
                                {ENOBUFS, SI_EMEMORY},
                                {EINVAL, SI_EINVAL},
                                {EPROTO, SI_EINVAL},
                                {ENOTCONN, SI_EINVAL},
                                {ENFILE, SI_EMFILE},
                                {EMFILE, SI_EMFILE},
                                {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
                                {ENETUNREACH, SI_EADDR_NAVAIL},
                                {EHOSTUNREACH, SI_EADDR_NAVAIL},
                                {ECONNABORTED, SI_ECONN_BROKEN},
                                {ECONNRESET, SI_ECONN_BROKEN},
                                {ECONNREFUSED, SI_ECONN_BROKEN}};
constexpr SiErrClass cAccept = si_class(kAccept, &cFd);

// EINPROGRESS from a nonblocking connect becomes SI_ECONN_INPROG; SiPeekPendConn later finds out
// how the attempt ended.
constexpr SiErrMap kConnect[] = {{ENOENT, SI_ECONN_REFUSE},       {EACCES, SI_ECONN_REFUSE},
                                 {ECONNREFUSED, SI_ECONN_REFUSE}, {EINVAL, SI_EINVAL},
                                 {EOPNOTSUPP, SI_EINVAL},         {EISCONN, SI_EINVAL},
                                 {EADDRINUSE, SI_EPORT_INUSE},    {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
                                 {ENETUNREACH, SI_EADDR_NAVAIL},  {EHOSTUNREACH, SI_EADDR_NAVAIL},
                                 {ETIMEDOUT, SI_ETIMEOUT},        {EINPROGRESS, SI_ECONN_INPROG}};
constexpr SiErrClass cConnect = si_class(kConnect, &cFd);

// EPIPE shows up because SiInit ignores SIGPIPE, so writing to a connection the peer has closed
// fails instead of ending the process; EMSGSIZE is grouped with buffer shortage as SI_EMEMORY.
constexpr SiErrMap kSend[] = {{EAGAIN, SI_ETIMEOUT},         {EFAULT, SI_EINVAL},
                              {EINVAL, SI_EINVAL},           {ENOTCONN, SI_EINVAL},
                              {EPIPE, SI_ECONN_BROKEN},      {ECONNABORTED, SI_ECONN_BROKEN},
                              {ECONNRESET, SI_ECONN_BROKEN}, {ECONNREFUSED, SI_ECONN_BROKEN},
                              {EMSGSIZE, SI_EMEMORY},        {ENOBUFS, SI_EMEMORY}};
constexpr SiErrClass cSend = si_class(kSend, &cFd);

constexpr SiErrMap kSendTo[] = {{EOPNOTSUPP, SI_EINVAL},
                                {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
                                {ENETUNREACH, SI_EADDR_NAVAIL},
                                {EHOSTUNREACH, SI_EADDR_NAVAIL}};
// Chained to cSend rather than to cFd: EAGAIN from sendto misses kSendTo, is found in kSend and
// becomes SI_ETIMEOUT, while EBADF goes on to kFd and becomes SI_EINVAL_SOCK.
constexpr SiErrClass cSendTo = si_class(kSendTo, &cSend);

// ETIMEDOUT on a receive means the connection was dropped, so here it maps to SI_ECONN_BROKEN,
// whereas the same errno from connect gives SI_ETIMEOUT.
constexpr SiErrMap kRecv[] = {
    {EAGAIN, SI_ETIMEOUT},         {EFAULT, SI_EINVAL},          {EINVAL, SI_EINVAL},
    {ENOTCONN, SI_EINVAL},         {EPIPE, SI_ECONN_BROKEN},     {ECONNABORTED, SI_ECONN_BROKEN},
    {ECONNRESET, SI_ECONN_BROKEN}, {ETIMEDOUT, SI_ECONN_BROKEN}, {ECONNREFUSED, SI_ECONN_BROKEN}};
constexpr SiErrClass cRecv = si_class(kRecv, &cFd);

constexpr SiErrMap kShutdown[] = {{EINVAL, SI_EINVAL}, {ENOTCONN, SI_EINVAL}};
constexpr SiErrClass cShutdown = si_class(kShutdown, &cFd);

constexpr SiErrMap kSockName[] = {{EINVAL, SI_EINVAL}};
constexpr SiErrClass cSockName = si_class(kSockName, &cFd);

constexpr SiErrMap kPeerName[] = {{ENOTCONN, SI_EINVAL}, {ECONNREFUSED, SI_ECONN_BROKEN}};
// Chained through cSockName to cFd: EINVAL from getpeername resolves in kSockName, EBADF in kFd.
constexpr SiErrClass cPeerName = si_class(kPeerName, &cSockName);

constexpr SiErrMap kGetOpt[] = {
    {EINVAL, SI_EINVAL}, {ENOPROTOOPT, SI_EINVAL}, {EOPNOTSUPP, SI_EINVAL}};
constexpr SiErrClass cGetOpt = si_class(kGetOpt, &cFd);

constexpr SiErrMap kSetOpt[] = {{ENOENT, SI_EINVAL},
                                {EINVAL, SI_EINVAL},
                                {ENOPROTOOPT, SI_EINVAL},
                                {ENODEV, SI_EADDR_NAVAIL},
                                {EADDRNOTAVAIL, SI_EADDR_NAVAIL},
                                {ENETDOWN, SI_EADDR_NAVAIL},
                                {ENETUNREACH, SI_EADDR_NAVAIL},
                                {EHOSTUNREACH, SI_EADDR_NAVAIL}};
constexpr SiErrClass cSetOpt = si_class(kSetOpt, &cFd);

#if defined(KUV_MACOS)
// The code takes EAGAIN on macOS and ENOMEM elsewhere as poll's out-of-memory errno; mapping it to
// SI_ETIMEOUT is what lets si_poll_one retry it.
constexpr int kPollNoMem = EAGAIN;
#else
constexpr int kPollNoMem = ENOMEM;
#endif
constexpr SiErrMap kPoll[] = {{kPollNoMem, SI_ETIMEOUT}, {EFAULT, SI_EINVAL}, {EINTR, SI_EINTR}};
// No base: poll takes no single descriptor, and a bad entry is reported through POLLNVAL rather
// than errno.
constexpr SiErrClass cPoll = si_class(kPoll, nullptr);

// Used by SiSendSocket, where a peer that has gone away gives EPIPE.
constexpr SiErrMap kSendSocket[] = {{EPIPE, SI_ECONN_BROKEN}};
constexpr SiErrClass cSendSocket = si_class(kSendSocket, &cFd);

// Used by SiRecvSocket; EAGAIN on a nonblocking socket becomes SI_ETIMEOUT.
constexpr SiErrMap kRecvSocket[] = {
    {EAGAIN, SI_ETIMEOUT}, {EPIPE, SI_ECONN_BROKEN}, {ENOTCONN, SI_EINVAL}};
constexpr SiErrClass cRecvSocket = si_class(kRecvSocket, &cFd);

// Searches the given class first and then each base in turn, so an entry in a narrower table wins
// over the same errno further down; an errno found in no table of the chain becomes SI_ESYSCALL.
SI_RC si_map(const SiErrClass &c, int err) {
  for (const SiErrClass *p = &c; p != nullptr; p = p->base)
    for (size_t i = 0; i < p->count; i++)
      if (p->map[i].err == err)
        return p->map[i].rc;
  return SI_ESYSCALL;
}

// Records errno of a failed call in the socket and gives its code.
SI_RC si_fail(SI_SOCK *sock, const SiErrClass &c) {
  // errno is copied before anything else can overwrite it; the raw value stays in sock->lastError
  // for SiGetErrorText while the caller gets the mapped code.
  int err = errno;
  sock->lastError = err;
  return si_map(c, err);
}

// For failures this layer finds itself: lastError gets one of the SI_LASTERR_ codes in place of an
// errno, and rc is returned unchanged.
SI_RC si_own_error(SI_SOCK *sock, int lastError, SI_RC rc) {
  sock->lastError = lastError;
  return rc;
}

// ---- addresses ----------------------------------------------------------------------------

union SiAddr {
  // The members overlay one buffer; sockaddr_storage makes it large and aligned enough for any
  // address the system may write back.
  struct sockaddr sa;
  struct sockaddr_in in4;
  struct sockaddr_in6 in6;
  struct sockaddr_un un;
  struct sockaddr_storage ss;
};

// sizeof does not evaluate its operand, so the null pointer only names the member; the assert ties
// the public SI_UDS_PATH_LEN to the real sun_path size.
constexpr uint32_t kUdsPathField = sizeof(((struct sockaddr_un *)nullptr)->sun_path);
static_assert(kUdsPathField == SI_UDS_PATH_LEN, "Unix domain path field");

// Platform length of an address of the family, 0 for an unsupported family.
socklen_t si_addr_len(int family) {
  // A result of 0 marks an unsupported family; si_build_addr and si_check_family test for it
  // before the other helpers are used.
  switch (family) {
  case AF_INET:
    return sizeof(struct sockaddr_in);
  case AF_INET6:
    return sizeof(struct sockaddr_in6);
  case AF_UNIX:
    return sizeof(struct sockaddr_un);
  default:
    return 0;
  }
}

// Raw bytes of an address of the family.
uint32_t si_raw_len(int family) {
  // Every family other than AF_INET and AF_INET6 gets SI_UDS_PATH_LEN, so callers check the family
  // first.
  return family == AF_INET ? 4 : family == AF_INET6 ? 16 : SI_UDS_PATH_LEN;
}

// Builds the platform address. A null address or port means "any" where the
// caller allows it (bind on IP sockets).
SI_RC si_build_addr(SI_SOCK *sock, const unsigned char *address, uint32_t length,
                    const uint16_t *port, bool anyAllowed, SiAddr *out, socklen_t *outLength) {
  // The socket's own family, not anything the caller passes, decides which address layout is
  // built.
  int family = sock->family;
  if (si_addr_len(family) == 0)
    return si_own_error(sock, SI_LASTERR_FAMILY, SI_EINVAL_FAMI);
  // Zeroing supplies the "any" address and port 0 for parts the caller leaves null, and leaves a
  // zero byte after any Unix domain path.
  memset(out, 0, sizeof *out);
  if (family == AF_UNIX) {
    if (address == nullptr)
      return SI_EINVAL;
    // The caller's buffer must be exactly the path field in size; for Unix domain sockets the port
    // argument is never read.
    if (length != SI_UDS_PATH_LEN)
      return si_own_error(sock, SI_LASTERR_LENGTH, SI_EINTERN);
    out->un.sun_family = AF_UNIX;
    // The count stops at the first zero byte and at kUdsPathField - 1, so the last byte of
    // sun_path stays zero; the reported length covers the header and the path bytes only, so the
    // path "ab" gives offsetof(sun_path) + 2.
    size_t n = strnlen(reinterpret_cast<const char *>(address), kUdsPathField - 1);
    memcpy(out->un.sun_path, address, n);
    *outLength = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n);
    return SI_OK;
  }
  // For IP families both address and port are required unless anyAllowed is set; with it, a null
  // one keeps the zero from the memset.
  if ((address == nullptr || port == nullptr) && !anyAllowed)
    return SI_EINVAL;
  // For example an IPv4 socket given a 16-byte address stops here with SI_EINTERN and lastError
  // SI_LASTERR_LENGTH.
  if (address != nullptr && length != si_raw_len(family))
    return si_own_error(sock, SI_LASTERR_LENGTH, SI_EINTERN);
  if (family == AF_INET) {
    out->in4.sin_family = AF_INET;
    // The port is stored as given, with no byte-order conversion, so the caller must already hold
    // it in network byte order.
    if (port != nullptr)
      out->in4.sin_port = *port;
    if (address != nullptr)
      memcpy(&out->in4.sin_addr, address, 4);
  } else {
    out->in6.sin6_family = AF_INET6;
    if (port != nullptr)
      out->in6.sin6_port = *port;
    if (address != nullptr)
      memcpy(&out->in6.sin6_addr, address, 16);
  }
  *outLength = si_addr_len(family);
  return SI_OK;
}

// Checks the caller's address buffer before a call that returns an address.
SI_RC si_check_out_size(SI_SOCK *sock, const unsigned char *addressOut, uint32_t size) {
  // Runs before the system call so an address is never fetched into a buffer that cannot take it;
  // a null buffer means the address is not wanted and always passes.
  if (addressOut != nullptr && size < si_raw_len(sock->family))
    return si_own_error(sock, SI_LASTERR_LENGTH, SI_EINTERN);
  return SI_OK;
}

// Splits an address the system returned (length: what it reported).
SI_RC si_split_addr(SI_SOCK *sock, const SiAddr *a, socklen_t length, unsigned char *addressOut,
                    uint32_t addressSize, uint16_t *portOut) {
  int family = sock->family;
  // Unix domain sockets carry no port, so portOut is left untouched on this path.
  if (family == AF_UNIX) {
    if (addressOut == nullptr)
      return SI_OK;
    if (addressSize < SI_UDS_PATH_LEN)
      return si_own_error(sock, SI_LASTERR_LENGTH, SI_EINTERN);
    // The reported length less two bytes is taken as the path size: a length of 12 copies 10 path
    // bytes, and a length of 2 or less copies none and gives an empty string.
    size_t n = length <= 2 ? 0 : length - 2;
    // The two clamps keep the copy inside the caller's buffer with room for the terminator and
    // inside sun_path; since addressSize is at least SI_UDS_PATH_LEN here, addressOut[n] stays in
    // bounds.
    if (n > addressSize - 1)
      n = addressSize - 1;
    if (n > kUdsPathField)
      n = kUdsPathField;
    memcpy(addressOut, a->un.sun_path, n);
    addressOut[n] = 0;
    return SI_OK;
  }
  // An IP address must come back at exactly the family's size, or it is rejected before anything
  // is written.
  if (length != si_addr_len(family))
    return si_own_error(sock, SI_LASTERR_LENGTH, SI_EINTERN);
  // The port, still in network byte order, is written even when the address buffer then proves too
  // small.
  if (portOut != nullptr)
    *portOut = family == AF_INET ? a->in4.sin_port : a->in6.sin6_port;
  if (addressOut == nullptr)
    return SI_OK;
  if (addressSize < si_raw_len(family))
    return si_own_error(sock, SI_LASTERR_LENGTH, SI_EINTERN);
  if (family == AF_INET)
    memcpy(addressOut, &a->in4.sin_addr, 4);
  else
    memcpy(addressOut, &a->in6.sin6_addr, 16);
  return SI_OK;
}

SI_RC si_check_family(SI_SOCK *sock) {
  if (si_addr_len(sock->family) == 0)
    return si_own_error(sock, SI_LASTERR_FAMILY, SI_EINVAL_FAMI);
  return SI_OK;
}

// Result of a transfer call: its count, or the failure.
SI_RC si_transfer(SI_SOCK *sock, ssize_t n, const SiErrClass &c, uint32_t *countOut) {
  // A negative result goes through the call's error chain; a non-negative ssize_t is narrowed to
  // uint32_t, and countOut may be null when the count is not wanted.
  if (n < 0)
    return si_fail(sock, c);
  if (countOut != nullptr)
    *countOut = static_cast<uint32_t>(n);
  return SI_OK;
}

// The signature bind and connect share, so si_to_addr and si_to_addr2 serve both.
typedef int (*SiAddrCall)(int, const struct sockaddr *, socklen_t);

// bind or connect to an address given as raw bytes and port.
SI_RC si_to_addr(SI_SOCK *sock, SiAddrCall call, const SiErrClass &c, const unsigned char *address,
                 uint32_t addressLength, const uint16_t *port, bool anyAllowed) {
  // Checked here because si_build_addr reads the family and may write lastError through sock.
  if (sock == nullptr)
    return SI_EINVAL;
  SiAddr a;
  socklen_t length;
  SI_RC rc = si_build_addr(sock, address, addressLength, port, anyAllowed, &a, &length);
  if (rc != SI_OK)
    return rc;
  return call(sock->socketNo, &a.sa, length) == 0 ? SI_OK : si_fail(sock, c);
}

// bind or connect with a platform address.
SI_RC si_to_addr2(SI_SOCK *sock, SiAddrCall call, const SiErrClass &c,
                  const struct sockaddr *address, int length) {
  // A negative length is refused before the cast, which would otherwise turn it into a huge
  // unsigned socklen_t.
  if (sock == nullptr || length < 0)
    return SI_EINVAL;
  return call(sock->socketNo, address, (socklen_t)length) == 0 ? SI_OK : si_fail(sock, c);
}

} // namespace

// ---- start and stop -------------------------------------------------------------------------

static std::atomic<bool> siInitDone{false};

SI_RC SiInit(int *errnoOut) {
  // exchange sets the flag and returns its previous value, so only the first caller does the setup
  // and every later caller returns SI_OK at once.
  if (siInitDone.exchange(true))
    return SI_OK;
  if (getenv("KUV_USE_STD_POLL") != nullptr)
    SI_POLL_USE_STD_POLL = 1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  // The current SIGPIPE action is read first so its mask and flags survive; only the handler is
  // replaced.
  int rc = siOs.sigaction(SIGPIPE, nullptr, &action);
  if (rc == 0) {
    // Clearing SA_SIGINFO makes the system use sa_handler, where SIG_IGN is stored, instead of the
    // sa_sigaction field.
    action.sa_flags &= ~SA_SIGINFO;
    action.sa_handler = SIG_IGN;
    // With SIGPIPE ignored, a write to a connection the peer has closed fails with EPIPE, mapped
    // to SI_ECONN_BROKEN, instead of ending the process.
    rc = siOs.sigaction(SIGPIPE, &action, nullptr);
  }
  // errno is handed to the caller and the flag cleared so that a later SiInit runs the setup
  // again.
  if (rc != 0) {
    if (errnoOut != nullptr)
      *errnoOut = errno;
    // A later call tries again.
    siInitDone = false;
    return SI_ESYSCALL;
  }
  return SI_OK;
}

// Undoes nothing: SIGPIPE stays ignored and a later SiInit returns SI_OK without running again.
SI_RC SiExit(int *errnoOut) { return SI_OK; }

// ---- create and close ---------------------------------------------------------------------

SI_RC SiSocket(int family, int type, int protocol, SI_SOCK *out) {
  // out is needed even on failure, since that is where lastError is recorded.
  if (out == nullptr)
    return SI_EINVAL;
  int fd = siOs.socket(family, type, protocol);
  // On failure only socketNo, set to -1, and lastError change in out; family and type keep
  // whatever out held before.
  if (fd < 0) {
    out->socketNo = -1;
    return si_fail(out, cSocket);
  }
  *out = SI_SOCK{fd, family, type, 0};
  return SI_OK;
}

// Shorthands passing protocol 0, which lets the system pick the default protocol for the family
// and type.
SI_RC SiSocketIPv4(int type, SI_SOCK *out) { return SiSocket(AF_INET, type, 0, out); }
SI_RC SiSocketIPv6(int type, SI_SOCK *out) { return SiSocket(AF_INET6, type, 0, out); }
SI_RC SiSocketUDS(int type, SI_SOCK *out) { return SiSocket(AF_UNIX, type, 0, out); }

SI_RC SiClose(SI_SOCK *sock) {
  if (sock == nullptr)
    return SI_EINVAL;
  // The SI_SOCK still holds the closed number afterwards; callers must not use it again.
  return siOs.close(sock->socketNo) == 0 ? SI_OK : si_fail(sock, cFd);
}

// ---- bind, listen, connect, accept -----------------------------------------------------------

SI_RC SiBind(SI_SOCK *sock, const unsigned char *address, uint32_t addressLength,
             const uint16_t *port) {
  // anyAllowed is true: a null address binds to every local address and a null port to 0, which
  // lets the system choose one.
  return si_to_addr(sock, siOs.bind, cBind, address, addressLength, port, true);
}

// The platform sockaddr is passed straight through; only the length is checked.
SI_RC SiBind2(SI_SOCK *sock, const struct sockaddr *address, int length) {
  return si_to_addr2(sock, siOs.bind, cBind, address, length);
}

SI_RC SiListen(SI_SOCK *sock, int backlog) {
  if (sock == nullptr)
    return SI_EINVAL;
  return siOs.listen(sock->socketNo, backlog) == 0 ? SI_OK : si_fail(sock, cFd);
}

SI_RC SiConnect(SI_SOCK *sock, const unsigned char *address, uint32_t addressLength,
                const uint16_t *port) {
  // anyAllowed is false: connect needs both an address and a port on IP sockets.
  return si_to_addr(sock, siOs.connect, cConnect, address, addressLength, port, false);
}

SI_RC SiConnect2(SI_SOCK *sock, const struct sockaddr *address, int length) {
  return si_to_addr2(sock, siOs.connect, cConnect, address, length);
}

SI_RC SiAccept(SI_SOCK *listenSock, unsigned char *addressOut, uint32_t addressSize,
               uint16_t *portOut, SI_SOCK *newSock) {
  if (listenSock == nullptr || newSock == nullptr)
    return SI_EINVAL;
  // Family and output buffer are checked before accept, so these refusals never take a connection
  // off the queue.
  SI_RC rc = si_check_family(listenSock);
  if (rc == SI_OK)
    rc = si_check_out_size(listenSock, addressOut, addressSize);
  if (rc != SI_OK)
    return rc;
  SiAddr a;
  memset(&a, 0, sizeof a);
  // length starts at the family's full size and comes back as what the system wrote, which
  // si_split_addr checks.
  socklen_t length = si_addr_len(listenSock->family);
  int fd = siOs.accept(listenSock->socketNo, &a.sa, &length);
  if (fd < 0)
    return si_fail(listenSock, cAccept);
  rc = si_split_addr(listenSock, &a, length, addressOut, addressSize, portOut);
  if (rc != SI_OK) {
    // Nobody else will ever see this descriptor.
    siOs.close(fd);
    return rc;
  }
  *newSock = SI_SOCK{fd, listenSock->family, listenSock->type, 0};
  return SI_OK;
}

SI_RC SiAccept2(SI_SOCK *sock, struct sockaddr *addressOut, int *lengthInOut, SI_SOCK *newSock) {
  if (sock == nullptr || newSock == nullptr)
    return SI_EINVAL;
  // A null or non-positive length asks the system for no address bytes; the updated length is
  // written back only on success.
  socklen_t length = lengthInOut != nullptr && *lengthInOut > 0 ? (socklen_t)*lengthInOut : 0;
  int fd = siOs.accept(sock->socketNo, addressOut, lengthInOut != nullptr ? &length : nullptr);
  if (fd < 0)
    return si_fail(sock, cAccept);
  if (lengthInOut != nullptr)
    *lengthInOut = (int)length;
  *newSock = SI_SOCK{fd, sock->family, sock->type, 0};
  return SI_OK;
}

// ---- data ------------------------------------------------------------------------------------

SI_RC SiSend(SI_SOCK *sock, const void *data, uint32_t length, int flags, uint32_t *sentOut) {
  if (sock == nullptr)
    return SI_EINVAL;
  // flags go to send unchanged, so they must be the platform's own MSG_ values such as SI_MSG_OOB.
  return si_transfer(sock, siOs.send(sock->socketNo, data, length, flags), cSend, sentOut);
}

SI_RC SiSendV(SI_SOCK *sock, const SI_IOVEC *vectors, uint32_t count, uint32_t *sentOut) {
  if (sock == nullptr)
    return SI_EINVAL;
  // SI_IOVEC is handed to writev as its vector type, so it must share that layout; the count is
  // narrowed to int.
  return si_transfer(sock, siOs.writev(sock->socketNo, vectors, (int)count), cSend, sentOut);
}

SI_RC SiSendTo(SI_SOCK *sock, const void *data, uint32_t length, int flags,
               const unsigned char *address, uint32_t addressLength, const uint16_t *port,
               uint32_t *sentOut) {
  if (sock == nullptr)
    return SI_EINVAL;
  SiAddr a;
  socklen_t alen;
  // sendto always needs an explicit destination; the port is taken in network byte order as for
  // connect.
  SI_RC rc = si_build_addr(sock, address, addressLength, port, false, &a, &alen);
  if (rc != SI_OK)
    return rc;
  return si_transfer(sock, siOs.sendto(sock->socketNo, data, length, flags, &a.sa, alen), cSendTo,
                     sentOut);
}

SI_RC SiSendTo2(SI_SOCK *sock, const void *data, uint32_t length, int flags,
                const struct sockaddr *address, int addressLength, uint32_t *sentOut) {
  // The length is checked for being negative before the cast to socklen_t.
  if (sock == nullptr || addressLength < 0)
    return SI_EINVAL;
  return si_transfer(
      sock, siOs.sendto(sock->socketNo, data, length, flags, address, (socklen_t)addressLength),
      cSendTo, sentOut);
}

SI_RC SiSendMsg(SI_SOCK *sock, const SI_MSGHDR *msg, int flags, uint32_t *sentOut) {
  if (sock == nullptr || msg == nullptr)
    return SI_EINVAL;
  SiAddr a;
  socklen_t alen = 0;
  struct msghdr m;
  memset(&m, 0, sizeof m);
  // Without an address msg_name stays null and the message goes to the connected peer.
  if (msg->address != nullptr) {
    SI_RC rc = si_build_addr(sock, msg->address, msg->addressLength, msg->port, false, &a, &alen);
    if (rc != SI_OK)
      return rc;
    // a lives until this function returns, so msg_name stays valid throughout the sendmsg call
    // below.
    m.msg_name = &a;
    m.msg_namelen = alen;
  }
  // The caller's vectors and control data are used in place, not copied.
  m.msg_iov = msg->iov;
  m.msg_iovlen = msg->iovCount;
  m.msg_control = msg->control;
  m.msg_controllen = msg->controlLength;
  m.msg_flags = msg->flags;
  return si_transfer(sock, siOs.sendmsg(sock->socketNo, &m, flags), cSendTo, sentOut);
}

SI_RC SiSendMsg2(SI_SOCK *sock, const struct msghdr *msg, int flags, uint32_t *sentOut) {
  if (sock == nullptr || msg == nullptr)
    return SI_EINVAL;
  return si_transfer(sock, siOs.sendmsg(sock->socketNo, msg, flags), cSendTo, sentOut);
}

SI_RC SiRecv(SI_SOCK *sock, void *buffer, uint32_t size, int flags, uint32_t *receivedOut) {
  if (sock == nullptr)
    return SI_EINVAL;
  return si_transfer(sock, siOs.recv(sock->socketNo, buffer, size, flags), cRecv, receivedOut);
}

SI_RC SiRecvV(SI_SOCK *sock, SI_IOVEC *vectors, uint32_t count, uint32_t *receivedOut) {
  if (sock == nullptr)
    return SI_EINVAL;
  return si_transfer(sock, siOs.readv(sock->socketNo, vectors, (int)count), cRecv, receivedOut);
}

SI_RC SiRecvFrom(SI_SOCK *sock, void *buffer, uint32_t size, int flags, unsigned char *addressOut,
                 uint32_t addressSize, uint16_t *portOut, uint32_t *receivedOut) {
  if (sock == nullptr)
    return SI_EINVAL;
  // The source address is asked for only when the caller wants the address or the port.
  bool wanted = addressOut != nullptr || portOut != nullptr;
  SiAddr a;
  memset(&a, 0, sizeof a);
  socklen_t length = 0;
  if (wanted) {
    SI_RC rc = si_check_family(sock);
    if (rc != SI_OK)
      return rc;
    // length starts at the family's full size; recvfrom lowers it to what it wrote.
    length = si_addr_len(sock->family);
  }
  ssize_t n = siOs.recvfrom(sock->socketNo, buffer, size, flags, wanted ? &a.sa : nullptr,
                            wanted ? &length : nullptr);
  if (n < 0)
    return si_fail(sock, cRecv);
  // If the address cannot be returned, the data are already in buffer but receivedOut is left
  // unset and the address error is returned.
  if (wanted) {
    SI_RC rc = si_split_addr(sock, &a, length, addressOut, addressSize, portOut);
    if (rc != SI_OK)
      return rc;
  }
  // n is non-negative here, so si_transfer only stores the count.
  return si_transfer(sock, n, cRecv, receivedOut);
}

SI_RC SiRecvFrom2(SI_SOCK *sock, void *buffer, uint32_t size, int flags,
                  struct sockaddr *addressOut, int *lengthInOut, uint32_t *receivedOut) {
  if (sock == nullptr)
    return SI_EINVAL;
  socklen_t length = lengthInOut != nullptr && *lengthInOut > 0 ? (socklen_t)*lengthInOut : 0;
  ssize_t n = siOs.recvfrom(sock->socketNo, buffer, size, flags, addressOut,
                            lengthInOut != nullptr ? &length : nullptr);
  // The length is written back only when data arrived.
  if (n >= 0 && lengthInOut != nullptr)
    *lengthInOut = (int)length;
  return si_transfer(sock, n, cRecv, receivedOut);
}

SI_RC SiRecvMsg(SI_SOCK *sock, SI_MSGHDR *msg, int flags, uint32_t *receivedOut) {
  if (sock == nullptr || msg == nullptr)
    return SI_EINVAL;
  // The address is asked for only with a buffer of non-zero size and, on IP sockets, a port
  // pointer as well; an IP caller without one gets neither address nor port.
  bool wanted = msg->address != nullptr && msg->addressLength != 0 &&
                (sock->family == AF_UNIX || msg->port != nullptr);
  SiAddr a;
  memset(&a, 0, sizeof a);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  if (wanted) {
    SI_RC rc = si_check_family(sock);
    if (rc != SI_OK)
      return rc;
    m.msg_name = &a;
    // msg_namelen starts at the family's full size; recvmsg lowers it to what it wrote.
    m.msg_namelen = si_addr_len(sock->family);
  }
  m.msg_iov = msg->iov;
  m.msg_iovlen = msg->iovCount;
  m.msg_control = msg->control;
  m.msg_controllen = msg->controlLength;
  ssize_t n = siOs.recvmsg(sock->socketNo, &m, flags);
  if (n < 0)
    return si_fail(sock, cRecv);
  // Written back so the caller sees flags such as MSG_CTRUNC and how many control bytes actually
  // arrived.
  msg->flags = m.msg_flags;
  msg->controlLength = (uint32_t)m.msg_controllen;
  if (wanted) {
    // The length the system reported, not the starting size, is what si_split_addr checks.
    SI_RC rc = si_split_addr(sock, &a, m.msg_namelen, msg->address, msg->addressLength, msg->port);
    if (rc != SI_OK)
      return rc;
  }
  return si_transfer(sock, n, cRecv, receivedOut);
}

SI_RC SiRecvMsg2(SI_SOCK *sock, struct msghdr *msg, int flags, uint32_t *receivedOut) {
  if (sock == nullptr || msg == nullptr)
    return SI_EINVAL;
  return si_transfer(sock, siOs.recvmsg(sock->socketNo, msg, flags), cRecv, receivedOut);
}

SI_RC SiGetPendDataLen(SI_SOCK *sock, int *lengthOut) {
  if (sock == nullptr || lengthOut == nullptr)
    return SI_EINVAL;
  int n = 0;
  // FIONREAD gives the number of bytes ready to read without consuming them.
  if (siOs.ioctl(sock->socketNo, FIONREAD, &n) != 0)
    return si_fail(sock, cFd);
  *lengthOut = n;
  return SI_OK;
}

SI_RC SiShutdown(SI_SOCK *sock, int how) {
  if (sock == nullptr)
    return SI_EINVAL;
  // how goes to shutdown unchanged, so it takes the platform values SI_SHUT_RD, SI_SHUT_WR or
  // SI_SHUT_RDWR.
  return siOs.shutdown(sock->socketNo, how) == 0 ? SI_OK : si_fail(sock, cShutdown);
}

// ---- names ----------------------------------------------------------------------------------

typedef int (*SiNameCall)(int, struct sockaddr *, socklen_t *);

// Shared by SiGetSockName and SiGetPeerName: length starts at the family's full size, and
// si_split_addr then rejects a reply of the wrong size or a buffer too small for it.
static SI_RC si_get_name(SI_SOCK *sock, SiNameCall call, const SiErrClass &c,
                         unsigned char *addressOut, uint32_t addressSize, uint16_t *portOut) {
  if (sock == nullptr)
    return SI_EINVAL;
  SI_RC rc = si_check_family(sock);
  if (rc != SI_OK)
    return rc;
  SiAddr a;
  memset(&a, 0, sizeof a);
  socklen_t length = si_addr_len(sock->family);
  if (call(sock->socketNo, &a.sa, &length) != 0)
    return si_fail(sock, c);
  return si_split_addr(sock, &a, length, addressOut, addressSize, portOut);
}

SI_RC SiGetSockName(SI_SOCK *sock, unsigned char *addressOut, uint32_t addressSize,
                    uint16_t *portOut) {
  return si_get_name(sock, siOs.getsockname, cSockName, addressOut, addressSize, portOut);
}

SI_RC SiGetPeerName(SI_SOCK *sock, unsigned char *addressOut, uint32_t addressSize,
                    uint16_t *portOut) {
  return si_get_name(sock, siOs.getpeername, cPeerName, addressOut, addressSize, portOut);
}

static SI_RC si_get_name2(SI_SOCK *sock, SiNameCall call, const SiErrClass &c,
                          struct sockaddr *addressOut, int *lengthInOut) {
  // The length must be present and non-negative before it is cast to socklen_t; the value the
  // system wrote is returned through it on success.
  if (sock == nullptr || lengthInOut == nullptr || *lengthInOut < 0)
    return SI_EINVAL;
  socklen_t length = (socklen_t)*lengthInOut;
  if (call(sock->socketNo, addressOut, &length) != 0)
    return si_fail(sock, c);
  *lengthInOut = (int)length;
  return SI_OK;
}

SI_RC SiGetSockName2(SI_SOCK *sock, struct sockaddr *addressOut, int *lengthInOut) {
  return si_get_name2(sock, siOs.getsockname, cSockName, addressOut, lengthInOut);
}

SI_RC SiGetPeerName2(SI_SOCK *sock, struct sockaddr *addressOut, int *lengthInOut) {
  return si_get_name2(sock, siOs.getpeername, cPeerName, addressOut, lengthInOut);
}

SI_RC SiConvSockAddr(SI_SOCK *sock, const void *rawAddress, uint32_t rawLength,
                     unsigned char *addressOut, uint32_t addressSize, uint16_t *portOut) {
  if (sock == nullptr || rawAddress == nullptr)
    return SI_EINVAL;
  SI_RC rc = si_check_family(sock);
  if (rc != SI_OK)
    return rc;
  SiAddr a;
  memset(&a, 0, sizeof a);
  socklen_t expected = si_addr_len(sock->family);
  // At most the family's address size is copied into the zeroed union, so a long raw buffer cannot
  // overrun it, yet rawLength itself is what si_split_addr checks: an IPv4 socket needs exactly
  // sizeof(struct sockaddr_in).
  memcpy(&a, rawAddress, rawLength < expected ? rawLength : expected);
  return si_split_addr(sock, &a, (socklen_t)rawLength, addressOut, addressSize, portOut);
}

// ---- options --------------------------------------------------------------------------------

namespace {

// How SiSetSockOpt and SiGetSockOpt convert between the caller's SI_OPT_VAL bytes and the system's
// value; each kind also decides the size si_opt_size passes to the system.
enum class SiOptKind {
  Bool,      // set: the byte as an int; get: 1 if the int is non-zero
  BufSize,   // set: the int, halved where the system doubles it; get: the int
  Int,       // the int both ways
  PendError, // get only
  // The on/off byte at value1 plus the int at lingerTime, both ways.
  Linger,
  McastIf4,   // 4-byte interface address
  McastTtl4,  // set: the low byte of the int; get: the byte as an int
  McastLoop4, // set: the byte; get: 1 if the byte is non-zero
  Member4,    // group and interface address, 4 bytes each
  Member6,    // 16-byte group and the interface index
};

// One accepted option: the level and option pair the caller passes and the conversion that applies
// to it.
struct SiOpt {
  int level;
  int option;
  SiOptKind kind;
};

// Only these pairs pass SiSetSockOpt and SiGetSockOpt; the entries use the system's own macros, so
// callers pass platform values such as the SI_ constants. SO_REUSEPORT is listed only on macOS and
// is refused elsewhere with SI_EINVAL_OPT, and options absent here, IPV6_V6ONLY for one, go
// through SiSetSockOpt2 and SiGetSockOpt2.
constexpr SiOpt kOptions[] = {
    {SOL_SOCKET, SO_REUSEADDR, SiOptKind::Bool},
#if defined(KUV_MACOS)
    {SOL_SOCKET, SO_REUSEPORT, SiOptKind::Bool},
#endif
    {SOL_SOCKET, SO_KEEPALIVE, SiOptKind::Bool},
    {SOL_SOCKET, SO_SNDBUF, SiOptKind::BufSize},
    {SOL_SOCKET, SO_RCVBUF, SiOptKind::BufSize},
    {SOL_SOCKET, SO_ERROR, SiOptKind::PendError},
    {SOL_SOCKET, SO_RCVLOWAT, SiOptKind::Int},
    {SOL_SOCKET, SO_SNDLOWAT, SiOptKind::Int},
    {SOL_SOCKET, SO_LINGER, SiOptKind::Linger},
    {IPPROTO_TCP, TCP_NODELAY, SiOptKind::Bool},
    {IPPROTO_IP, IP_MULTICAST_IF, SiOptKind::McastIf4},
    {IPPROTO_IP, IP_MULTICAST_TTL, SiOptKind::McastTtl4},
    {IPPROTO_IP, IP_MULTICAST_LOOP, SiOptKind::McastLoop4},
    {IPPROTO_IP, IP_ADD_MEMBERSHIP, SiOptKind::Member4},
    {IPPROTO_IP, IP_DROP_MEMBERSHIP, SiOptKind::Member4},
    {IPPROTO_IPV6, IPV6_MULTICAST_IF, SiOptKind::Int},
    {IPPROTO_IPV6, IPV6_MULTICAST_HOPS, SiOptKind::Int},
    {IPPROTO_IPV6, IPV6_MULTICAST_LOOP, SiOptKind::Bool},
    {IPPROTO_IPV6, IPV6_JOIN_GROUP, SiOptKind::Member6},
    {IPPROTO_IPV6, IPV6_LEAVE_GROUP, SiOptKind::Member6},
};

// Linear search over the table; the first entry with both level and option equal wins.
const SiOpt *si_find_opt(int level, int option) {
  for (const SiOpt &o : kOptions)
    if (o.level == level && o.option == option)
      return &o;
  return nullptr;
}

// Bytes the system gives for an option when asked.
socklen_t si_opt_size(SiOptKind kind) {
  // The default covers Bool, BufSize, Int, PendError and McastIf4, which the system takes as an
  // int-sized value.
  switch (kind) {
  case SiOptKind::Linger:
    return sizeof(struct linger);
  case SiOptKind::McastTtl4:
  case SiOptKind::McastLoop4:
    return 1;
  case SiOptKind::Member4:
    return sizeof(struct ip_mreq);
  case SiOptKind::Member6:
    return sizeof(struct ipv6_mreq);
  default:
    return sizeof(int);
  }
}

// One buffer large enough for any kind; both option functions zero it first, so bytes a kind does
// not set go to the system as zero.
union SiOptData {
  int i;
  unsigned char b;
  struct linger l;
  struct in_addr a4;
  struct ip_mreq m4;
  struct ipv6_mreq m6;
};

// Checks the option and the caller's value record before any system call.
SI_RC si_opt_prepare(SI_SOCK *sock, int level, int option, const SI_OPT_VAL *value, bool set,
                     const SiOpt **opt) {
  if (sock == nullptr)
    return SI_EINVAL;
  *opt = si_find_opt(level, option);
  // An unknown pair, or an attempt to set SO_ERROR, records SI_LASTERR_OPTION and gives
  // SI_EINVAL_OPT before any pointer in value is looked at.
  if (*opt == nullptr || (set && (*opt)->kind == SiOptKind::PendError))
    return si_own_error(sock, SI_LASTERR_OPTION, SI_EINVAL_OPT);
  if (value == nullptr || value->value1 == nullptr)
    return SI_EINVAL;
  SiOptKind kind = (*opt)->kind;
  if (kind == SiOptKind::Linger && value->lingerTime == nullptr)
    return SI_EINVAL;
  if ((kind == SiOptKind::Member4 || kind == SiOptKind::Member6) && value->value2 == nullptr)
    return SI_EINVAL;
  // A set takes exact lengths, a get wants room enough.
  auto fits = [set](int32_t have, int32_t need) { return set ? have == need : have >= need; };
  bool ok = true;
  if (kind == SiOptKind::McastIf4)
    ok = fits(value->length1, 4);
  else if (kind == SiOptKind::Member4)
    ok = fits(value->length1, 4) && fits(value->length2, 4);
  else if (kind == SiOptKind::Member6)
    ok = fits(value->length1, 16);
  if (!ok)
    return si_own_error(sock, SI_LASTERR_LENGTH, SI_EINTERN);
  return SI_OK;
}

} // namespace

SI_RC SiSetSockOpt(SI_SOCK *sock, int level, int option, const SI_OPT_VAL *value) {
  const SiOpt *opt;
  SI_RC rc = si_opt_prepare(sock, level, option, value, true, &opt);
  if (rc != SI_OK)
    return rc;
  SiOptData d;
  memset(&d, 0, sizeof d);
  // value1 is read as bytes; the lambda fetches an int with memcpy, which works whatever the
  // alignment of value1.
  const unsigned char *v1 = static_cast<const unsigned char *>(value->value1);
  // The int at value 1, for the options that take one.
  auto i1 = [v1] {
    int i;
    memcpy(&i, v1, sizeof i);
    return i;
  };
  socklen_t size = si_opt_size(opt->kind);
  switch (opt->kind) {
  case SiOptKind::Bool:
    // One byte widened to int, so any non-zero byte turns the option on.
    d.i = *v1;
    break;
  case SiOptKind::BufSize:
    // With halve_buffer_sizes set, as in the Linux record, a request for 65536 bytes passes 32768,
    // so the doubled size the system keeps matches the request.
    d.i = siConsts->halve_buffer_sizes ? i1() / 2 : i1();
    break;
  case SiOptKind::Int:
  case SiOptKind::PendError:
    d.i = i1();
    break;
  case SiOptKind::Linger:
    // l_onoff comes from the byte at value1, l_linger from the int at lingerTime.
    d.l.l_onoff = *v1;
    d.l.l_linger = *value->lingerTime;
    break;
  case SiOptKind::McastIf4:
    memcpy(&d.a4, v1, 4);
    break;
  case SiOptKind::McastTtl4:
    // Only the low byte of the int is passed: 300 becomes 44.
    d.b = static_cast<unsigned char>(i1() & 0xff);
    break;
  case SiOptKind::McastLoop4:
    d.b = *v1;
    break;
  case SiOptKind::Member4:
    memcpy(&d.m4.imr_multiaddr, v1, 4);
    memcpy(&d.m4.imr_interface, value->value2, 4);
    break;
  case SiOptKind::Member6:
    memcpy(&d.m6.ipv6mr_multiaddr, v1, 16);
    // The interface index is four bytes from value2, copied into ipv6mr_interface.
    memcpy(&d.m6.ipv6mr_interface, value->value2, 4);
    break;
  }
  // The size comes from the kind, never from the caller's lengths.
  return siOs.setsockopt(sock->socketNo, level, option, &d, size) == 0 ? SI_OK
                                                                       : si_fail(sock, cSetOpt);
}

SI_RC SiGetSockOpt(SI_SOCK *sock, int level, int option, SI_OPT_VAL *value) {
  const SiOpt *opt;
  SI_RC rc = si_opt_prepare(sock, level, option, value, false, &opt);
  if (rc != SI_OK)
    return rc;
  SiOptData d;
  memset(&d, 0, sizeof d);
  socklen_t size = si_opt_size(opt->kind);
  // The system must report exactly the kind's size; a Bool option that came back in one byte
  // instead of sizeof(int) would be refused with SI_LASTERR_LENGTH.
  socklen_t length = size;
  if (siOs.getsockopt(sock->socketNo, level, option, &d, &length) != 0)
    return si_fail(sock, cGetOpt);
  if (length != size)
    return si_own_error(sock, SI_LASTERR_LENGTH, SI_EINTERN);
  unsigned char *v1 = static_cast<unsigned char *>(value->value1);
  switch (opt->kind) {
  case SiOptKind::Bool:
    *v1 = d.i != 0;
    break;
  case SiOptKind::BufSize:
  case SiOptKind::Int:
  case SiOptKind::PendError:
  case SiOptKind::McastIf4:
    // Four bytes of the union go out unchanged; for McastIf4 these are the bytes of the in_addr
    // the system wrote into the same storage.
    memcpy(v1, &d.i, 4);
    break;
  case SiOptKind::Linger:
    *v1 = d.l.l_onoff != 0;
    *value->lingerTime = d.l.l_linger;
    break;
  case SiOptKind::McastTtl4: {
    // The one-byte TTL is widened to an int for the caller, the reverse of the set path.
    int ttl = d.b;
    memcpy(v1, &ttl, sizeof ttl);
    break;
  }
  case SiOptKind::McastLoop4:
    *v1 = d.b != 0;
    break;
  case SiOptKind::Member4:
    memcpy(v1, &d.m4.imr_multiaddr, 4);
    memcpy(value->value2, &d.m4.imr_interface, 4);
    break;
  case SiOptKind::Member6:
    memcpy(v1, &d.m6.ipv6mr_multiaddr, 16);
    memcpy(value->value2, &d.m6.ipv6mr_interface, 4);
    break;
  }
  return SI_OK;
}

// Pass-through with no option table, so any level and option work; the length the system wrote is
// returned on success.
SI_RC SiGetSockOpt2(SI_SOCK *sock, int level, int option, void *valueOut, int *lengthInOut) {
  if (sock == nullptr || lengthInOut == nullptr || *lengthInOut < 0)
    return SI_EINVAL;
  socklen_t length = (socklen_t)*lengthInOut;
  if (siOs.getsockopt(sock->socketNo, level, option, valueOut, &length) != 0)
    return si_fail(sock, cGetOpt);
  *lengthInOut = (int)length;
  return SI_OK;
}

SI_RC SiSetSockOpt2(SI_SOCK *sock, int level, int option, const void *value, int length) {
  if (sock == nullptr || length < 0)
    return SI_EINVAL;
  return siOs.setsockopt(sock->socketNo, level, option, value, (socklen_t)length) == 0
             ? SI_OK
             : si_fail(sock, cSetOpt);
}

// ---- modes ----------------------------------------------------------------------------------

// Whether a bit is set in the descriptor flags that the command reads.
static SI_RC si_flag_bit(SI_SOCK *sock, int command, int bit, unsigned char *out) {
  if (sock == nullptr || out == nullptr)
    return SI_EINVAL;
  // F_GETFL and F_GETFD return the flag word, or -1 on failure.
  int flags = siOs.fcntl(sock->socketNo, command, 0);
  if (flags < 0)
    return si_fail(sock, cFd);
  *out = (flags & bit) ? 1 : 0;
  return SI_OK;
}

SI_RC SiGetBlockMode(SI_SOCK *sock, unsigned char *modeOut) {
  // Mode 1 means blocking, so the O_NONBLOCK bit is inverted on the way out.
  SI_RC rc = si_flag_bit(sock, F_GETFL, O_NONBLOCK, modeOut);
  if (rc == SI_OK)
    *modeOut = !*modeOut;
  return rc;
}

SI_RC SiSetBlockMode(SI_SOCK *sock, unsigned char mode) {
  if (sock == nullptr)
    return SI_EINVAL;
  int flags = siOs.fcntl(sock->socketNo, F_GETFL, 0);
  if (flags < 0)
    return si_fail(sock, cFd);
  // Only mode 1 clears O_NONBLOCK; 0 or any other value sets it, and reading the flags first keeps
  // the other status flags.
  flags = mode == 1 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return siOs.fcntl(sock->socketNo, F_SETFL, flags) == 0 ? SI_OK : si_fail(sock, cFd);
}

SI_RC SiGetCloseExec(SI_SOCK *sock, unsigned char *out) {
  return si_flag_bit(sock, F_GETFD, FD_CLOEXEC, out);
}

SI_RC SiSetCloseExec(SI_SOCK *sock, unsigned char on) {
  if (sock == nullptr)
    return SI_EINVAL;
  // F_SETFD replaces the whole descriptor flag word: on equal to 1 sets FD_CLOEXEC, any other
  // value clears every descriptor flag.
  return siOs.fcntl(sock->socketNo, F_SETFD, on == 1 ? FD_CLOEXEC : 0) == 0 ? SI_OK
                                                                            : si_fail(sock, cFd);
}

// ---- waiting ---------------------------------------------------------------------------------

SI_RC SiSelect(int nfds, SI_FD_MASK *readMask, SI_FD_MASK *writeMask, SI_FD_MASK *exceptMask,
               int timeoutMs, uint32_t *countOut, int *errnoOut) {
  // The masks end at SI_FD_SETSIZE bits; the system must not look further.
  if (nfds < 0 || nfds > SI_FD_MASK_WORDS * 64) {
    // A count out of range is refused without a system call, yet still reports EINVAL through
    // errnoOut as a failed select would.
    if (errnoOut != nullptr)
      *errnoOut = EINVAL;
    return SI_EINVAL;
  }
  struct timeval tv, *ptv = nullptr;
  // A negative timeout leaves the pointer null, so select waits with no limit; 2500 ms becomes 2 s
  // and 500000 µs.
  if (timeoutMs >= 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    ptv = &tv;
  }
  // The SI_FD_MASK buffers are handed over as fd_set, so they must share its bit layout; select
  // rewrites them in place to the ready sets.
  int n =
      siOs.select(nfds, reinterpret_cast<fd_set *>(readMask), reinterpret_cast<fd_set *>(writeMask),
                  reinterpret_cast<fd_set *>(exceptMask), ptv);
  if (n < 0) {
    int err = errno;
    if (errnoOut != nullptr)
      *errnoOut = err;
    // Only the descriptor chain applies: EBADF becomes SI_EINVAL_SOCK, EINTR SI_EINTR and anything
    // else SI_ESYSCALL.
    return si_map(cFd, err);
  }
  if (countOut != nullptr)
    *countOut = (uint32_t)n;
  return SI_OK;
}

SI_RC SiPoll(SI_POLL_FD *entries, uint32_t count, int timeoutMs, uint32_t *countOut,
             int *errnoOut) {
  // Entries go to poll as they are, so SI_POLL_FD must share the layout of struct pollfd; any
  // negative timeout becomes -1, meaning no limit, and a count of 0 means the time ran out.
  int n = siOs.poll(entries, count, timeoutMs < 0 ? -1 : timeoutMs);
  if (n < 0) {
    int err = errno;
    if (errnoOut != nullptr)
      *errnoOut = err;
    return si_map(cPoll, err);
  }
  if (countOut != nullptr)
    *countOut = (uint32_t)n;
  return SI_OK;
}

// Polls one socket, repeating while interrupted and (up to the limit) while
// the system lacks memory for the poll. Gives the returned events, or 0
// with SI_ETIMEOUT when nothing was ready.
#define SI_POLL_LOOP_LIMIT 5000

static SI_RC si_poll_one(SI_SOCK *sock, short events, int timeoutMs, const char *func,
                         short *revents) {
  // Used by SiPeek and SiPeekPendConn; the full timeout applies again on each retry, so the total
  // wait can exceed timeoutMs.
  SI_POLL_FD entry;
  entry.fd = sock->socketNo;
  entry.events = events;
  uint32_t ready = 0;
  int loops = 0;
  SI_RC rc;
  for (;;) {
    entry.revents = 0;
    rc = SiPoll(&entry, 1, timeoutMs, &ready, &sock->lastError);
    // Interrupted polls are retried with no limit.
    if (rc == SI_EINTR)
      continue;
    // SI_ETIMEOUT from SiPoll comes only from the out-of-memory errno, never from an expired wait,
    // which gives SI_OK with ready 0; after the 5000th such failure rc stays SI_ETIMEOUT and
    // becomes SI_ESYSCALL below.
    if (rc == SI_ETIMEOUT && ++loops < SI_POLL_LOOP_LIMIT)
      continue;
    break;
  }
  if (loops > 0)
    SI_TRC_ERR("%s: poll looped %d times, caused by EAGAIN (limit=%d)\n", func, loops,
               SI_POLL_LOOP_LIMIT);
  // sock->lastError already holds poll's errno, passed to SiPoll as its errnoOut.
  if (rc != SI_OK) {
    char text[128];
    SI_TRC_ERR("%s: SiPoll failed for sock %d (%d-%s)\n", func, sock->socketNo, sock->lastError,
               SiGetErrorText(sock->lastError, text, sizeof text));
    return SI_ESYSCALL;
  }
  *revents = entry.revents;
  // A wait that ran out is told apart from exhausted retries: only this path gives SI_ETIMEOUT to
  // callers.
  return ready == 0 ? SI_ETIMEOUT : SI_OK;
}

SI_RC SiPeek(SI_SOCK *sock, unsigned char mode, int timeoutMs) {
  if (sock == nullptr)
    return SI_EINVAL;
  short events = 0;
  // Mode 0 asks for no events, so only error, hang-up or invalid-descriptor conditions or the
  // timeout end the wait.
  if (mode & SI_PEEK_RD)
    events |= POLLIN | POLLPRI;
  if (mode & SI_PEEK_WR)
    events |= POLLOUT;
  short revents = 0;
  SI_RC rc = si_poll_one(sock, events, timeoutMs, "SiPeek", &revents);
  if (rc != SI_OK)
    return rc;
  // The order decides when several bits come back: an invalid descriptor first, then hang-up as
  // SI_EINVAL, then error as SI_EINTERN; readiness alone gives SI_OK.
  if (revents & POLLNVAL)
    return SI_EINVAL_SOCK;
  if (revents & POLLHUP) {
    SI_TRC(2, "%s: hang up occurred in sock %d\n", "SiPeek", sock->socketNo);
    return SI_EINVAL;
  }
  if (revents & POLLERR) {
    SI_TRC(2, "%s: an error occurred in sock %d\n", "SiPeek", sock->socketNo);
    return SI_EINTERN;
  }
  return SI_OK;
}

// After connect gave SI_ECONN_INPROG, the socket turns writable when the attempt ends, and
// SO_ERROR then tells how it ended.
SI_RC SiPeekPendConn(SI_SOCK *sock, int timeoutMs) {
  static const char *const func = "SiPeekPendConn";
  if (sock == nullptr)
    return SI_EINVAL;
  short revents = 0;
  SI_RC rc = si_poll_one(sock, POLLOUT, timeoutMs, func, &revents);
  if (rc == SI_ETIMEOUT)
    SI_TRC(3, "%s: SiPoll timed out for sock %d (%dms)\n", func, sock->socketNo, timeoutMs);
  if (rc != SI_OK)
    return rc;
  if (revents & POLLNVAL)
    return SI_EINVAL_SOCK;
  SI_OPT_VAL value;
  memset(&value, 0, sizeof value);
  // SO_ERROR is read straight into sock->lastError, so afterwards it holds the connect's errno, or
  // 0 when the connection is up.
  value.value1 = &sock->lastError;
  value.length1 = sizeof sock->lastError;
  // Interrupted reads of the option are retried.
  do
    rc = SiGetSockOpt(sock, SOL_SOCKET, SO_ERROR, &value);
  while (rc == SI_EINTR);
  char text[128];
  if (rc == SI_ESYSCALL) {
    SI_TRC_ERR("%s: SiGetSockOpt failed for sock %d(%d-%s)\n", func, sock->socketNo,
               sock->lastError, SiGetErrorText(sock->lastError, text, sizeof text));
    return SI_ESYSCALL;
  }
  // Refusals from the option checks come back as they are, without a trace.
  if (rc != SI_OK)
    return rc;
  if (sock->lastError == 0) {
    SI_TRC(3, "%s: connection of sock %d established\n", func, sock->socketNo);
    return SI_OK;
  }
  // EADDRINUSE gives SI_EPORT_INUSE; every other non-zero error is reported as a refused
  // connection.
  if (sock->lastError == EADDRINUSE)
    return SI_EPORT_INUSE;
  SI_TRC(3, "%s: connection of sock %d broken (%d-%s)\n", func, sock->socketNo, sock->lastError,
         SiGetErrorText(sock->lastError, text, sizeof text));
  return SI_ECONN_REFUSE;
}

// ---- descriptor passing ------------------------------------------------------------------------

namespace {

// Control buffer for one descriptor, aligned for the control header.
union SiRightsBuf {
  // The union aligns the bytes for a cmsghdr; the buffer holds exactly one descriptor's control
  // message.
  struct cmsghdr header;
  unsigned char bytes[CMSG_SPACE(sizeof(int))];
};

// Closes every descriptor that arrived in the message, except keep.
void si_close_received(struct msghdr *m, int keep) {
  // Too short to hold any header means no descriptor arrived, so there is nothing to close.
  if (m->msg_controllen < sizeof(struct cmsghdr))
    return;
  const unsigned char *end = static_cast<unsigned char *>(m->msg_control) + m->msg_controllen;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
      continue;
    const unsigned char *data = CMSG_DATA(c);
    size_t bytes = c->cmsg_len - CMSG_LEN(0);
    // The count is clamped to the end of the control buffer, so a header claiming more bytes than
    // arrived cannot make the loop read past it.
    if (bytes > (size_t)(end - data))
      bytes = (size_t)(end - data);
    // Every whole int in the data is a descriptor now open in this process; leftover bytes shorter
    // than an int are skipped.
    for (size_t i = 0; i + sizeof(int) <= bytes; i += sizeof(int)) {
      int fd;
      memcpy(&fd, data + i, sizeof fd);
      // keep spares one descriptor the caller has taken over; -1 closes them all.
      if (fd != keep)
        siOs.close(fd);
    }
  }
}

// Whether fd is a socket of the family and type the sender announced.
bool si_is_announced_socket(int fd, int family, int type) {
  struct stat st;
  // fstat comes first so getsockopt is only asked about something that is a socket.
  if (siOs.fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
    return false;
  int value = 0;
  socklen_t length = sizeof value;
  if (siOs.getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != family)
    return false;
  // The length is reset because the first getsockopt may have lowered it.
  length = sizeof value;
  return siOs.getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) == 0 && value == type;
}

} // namespace

SI_RC SiSendSocket(SI_SOCK *udsSock, const SI_SOCK *toPass, void *unused) {
  static const char *const func = "SiSendSocket";
  if (udsSock == nullptr || toPass == nullptr)
    return SI_EINVAL;
  // Info block layout: bytes 0 to 3 stay zero, 4 and 5 hold the block length big-endian, byte 6
  // the version, 7 to 10 the family and 11 to 14 the type, in the sender's platform numbers.
  unsigned char info[SI_SOCKINFO_LEN] = {0};
  KuvPutBe16(info + 4, SI_SOCKINFO_LEN);
  info[6] = 0; // version
  KuvPutBe32(info + 7, (uint32_t)toPass->family);
  KuvPutBe32(info + 11, (uint32_t)toPass->type);
  // The info block travels as ordinary data and the descriptor as one SCM_RIGHTS control message
  // in the same sendmsg, so the receiver gets both in one recvmsg.
  struct iovec iov = {info, sizeof info};
  SiRightsBuf control;
  memset(&control, 0, sizeof control);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.bytes;
  m.msg_controllen = sizeof control.bytes;
  struct cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // The sender's toPass stays open; the receiver gets its own descriptor for the same socket.
  memcpy(CMSG_DATA(c), &toPass->socketNo, sizeof(int));
  ssize_t n = siOs.sendmsg(udsSock->socketNo, &m, 0);
  if (n < 0)
    return si_fail(udsSock, cSendSocket);
  // A partial send leaves the peer with an incomplete block, which SiRecvSocket rejects, so it is
  // an error here too.
  if (n != SI_SOCKINFO_LEN) {
    SI_TRC_ERR("%s: invalid sent data length (%d<>%u)\n", func, (int)n, (unsigned)SI_SOCKINFO_LEN);
    return si_own_error(udsSock, SI_LASTERR_LENGTH, SI_EINTERN);
  }
  return SI_OK;
}

SI_RC SiRecvSocket(SI_SOCK *udsSock, SI_SOCK *received) {
  static const char *const func = "SiRecvSocket";
  if (udsSock == nullptr || received == nullptr)
    return SI_EINVAL;
  // Only Unix domain sockets can carry descriptors, so other families are refused before anything
  // is read.
  if (udsSock->family != AF_UNIX) {
    SI_TRC_ERR("%s: invalid protocol family\n", func);
    return SI_EINVAL;
  }
  unsigned char info[SI_SOCKINFO_LEN] = {0};
  struct iovec iov = {info, sizeof info};
  SiRightsBuf control;
  memset(&control, 0, sizeof control);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.bytes;
  // Control room for exactly one descriptor; more than one would set MSG_CTRUNC and be rejected
  // below.
  m.msg_controllen = sizeof control.bytes;
  ssize_t n = siOs.recvmsg(udsSock->socketNo, &m, 0);
  if (n < 0)
    return si_fail(udsSock, cRecvSocket);

  // Any failure from here on closes what arrived.
  struct cmsghdr *c = m.msg_controllen > SI_SOCKINFO_LEN ? CMSG_FIRSTHDR(&m) : nullptr;
  int fd = -1;
  // Read before the checks so the traces can name what was announced; info was zeroed, so a short
  // message yields 0 here.
  int family = (int)KuvGetBe32(info + 7);
  int type = (int)KuvGetBe32(info + 11);
  // probe only names the announced family and type in traces and later serves to close fd.
  SI_SOCK probe = {-1, family, type, 0};
  bool bad = true;
  // Checks in order: the whole info block, untruncated control data with a header sized for one
  // descriptor, an SCM_RIGHTS message, and finally a descriptor that really is a socket of the
  // announced family and type.
  if (n != SI_SOCKINFO_LEN) {
    SI_TRC_ERR("%s: invalid received data length (%d<>%u)\n", func, (int)n,
               (unsigned)SI_SOCKINFO_LEN);
  } else if ((m.msg_flags & MSG_CTRUNC) || c == nullptr || c->cmsg_len != CMSG_LEN(sizeof(int))) {
    SI_TRC_ERR("%s: no valid message received\n", func);
  } else if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
    SI_TRC_ERR("%s: no valid descriptor received\n", func);
  } else {
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    bad = !si_is_announced_socket(fd, family, type);
    if (bad)
      SI_TRC_ERR("%s: received descriptor %d is no socket of the announced kind (%s, %s)\n", func,
                 fd, si_name_or_dash(SiGetFamilyName(&probe)),
                 si_name_or_dash(SiGetTypeName(&probe)));
  }
  if (bad) {
    // Any rejection closes every descriptor that arrived, since none of them is handed to the
    // caller and they would otherwise stay open in this process.
    si_close_received(&m, -1);
    return si_own_error(udsSock, SI_LASTERR_LENGTH, SI_EINTERN);
  }
  // Only one descriptor fits the checked message; nothing else to close.

  unsigned length = KuvGetBe16(info + 4);
  // A larger announced length means more bytes follow in the stream; exactly length -
  // SI_SOCKINFO_LEN of them are read and thrown away, so the next message starts where it should.
  if (length > SI_SOCKINFO_LEN) {
    // The sender appended information this side does not know: drop it.
    SI_TRC(2, "%s: longer socket info received (version %u)\n", func, (unsigned)info[6]);
    unsigned rest = length - SI_SOCKINFO_LEN;
    void *raw = malloc(rest);
    bool ok = false;
    if (raw == nullptr) {
      SI_TRC_ERR("%s: failed to allocate SI_RAW[%u]\n", func, rest);
    } else {
      uint32_t got = 0;
      // This read follows the socket's blocking mode and may wait for the rest.
      SI_RC rc = SiRecv(udsSock, raw, rest, 0, &got);
      if (rc != SI_OK)
        SI_TRC_ERR("%s: SiRecv failed (rc=%d)\n", func, rc);
      else if (got != rest)
        SI_TRC_ERR("%s: invalid socket info received (%u<>%u)\n", func, (unsigned)got, rest);
      else
        ok = true;
      free(raw);
    }
    if (!ok) {
      // A failed read of the extra bytes also closes the received descriptor, reusing probe to
      // hold its number.
      probe.socketNo = fd;
      SiClose(&probe);
      return si_own_error(udsSock, SI_LASTERR_LENGTH, SI_EINTERN);
    }
  }

  *received = SI_SOCK{fd, family, type, 0};
  // The received socket takes the announced family and type, which the checks above proved match
  // the descriptor.
  SI_TRC(2, "%s: received sock %d (%s, %s)\n", func, fd, si_name_or_dash(SiGetFamilyName(received)),
         si_name_or_dash(SiGetTypeName(received)));
  return SI_OK;
}

// ---- usable descriptors ----------------------------------------------------------------------

int SiGetMaxSockets(uint32_t maxTry) {
  static const char *const func = "SiGetMaxSockets";
  // sysconf gives the process descriptor limit; a value beyond INT32_MAX is capped.
  long limit = siOs.sysconf(_SC_OPEN_MAX);
  if (limit >= 0)
    return limit > INT32_MAX ? INT32_MAX : (int)limit;
  SI_TRC_SYSERR("%s: sysconf(_SC_OPEN_MAX) failed; use iteration\n", func);
  // Fallback: IPv4 stream sockets are opened until one fails or maxTry is reached, then all are
  // closed, so the result counts only descriptors that were still free at that moment.
  size_t bytes = (size_t)maxTry * sizeof(SI_SOCK);
  // With maxTry 0 a single byte is requested, so a null result always means the allocation failed;
  // the loop then opens nothing and 0 is returned.
  SI_SOCK *socks = static_cast<SI_SOCK *>(malloc(bytes > 0 ? bytes : 1));
  if (socks == nullptr) {
    SI_TRC_ERR("%s: malloc failed for %d bytes (%d)\n", func, (int)bytes, errno);
    return -1;
  }
  uint32_t n = 0;
  while (n < maxTry && SiSocketIPv4(SOCK_STREAM, &socks[n]) == SI_OK)
    n++;
  for (uint32_t i = 0; i < n; i++)
    SiClose(&socks[i]);
  free(socks);
  return n > INT32_MAX ? INT32_MAX : (int)n;
}

// ---- platform information -------------------------------------------------------------------

void SiIPrintPlatformInfo(FILE *out, const SI_PLATFORM_INFO *p) {
  // Prints the component header and then each field of the record.
  if (out == nullptr || p == nullptr)
    return;
  fprintf(out, "Component name    : %s\n", SI_COMPNAME_STR);
  fprintf(out, "Version           : %d\n", SI_VERSION);
  fprintf(out, "Last modification : Sep 20 2004\n\n");
  fprintf(out, "Platform          : %s\n", p->platform);
  fprintf(out, "                    %d bit\n", p->bits);
  fprintf(out, "                    %s\n\n", p->byte_order);
  fprintf(out, "IPv6              : %s\n\n", p->ipv6);
  fprintf(out, "FD_SETSIZE        : %d\n", p->fd_setsize);
  fprintf(out, "NFDBITS           : %d\n", p->nfdbits);
  fprintf(out, "sizeof(fd_mask)   : %d\n", p->fd_mask_size);
  fprintf(out, "sizeof(fd_set)    : %d\n\n", p->fd_set_size);
}

void SiPrintPlatformInfo(FILE *out) { SiIPrintPlatformInfo(out, siPlatform); }

void SiTracePlatformInfo(void) {
  // Nothing is written unless tracing is on; the lock keeps the lines together in the trace file.
  if (ct_level < 1)
    return;
  DpLock();
  FILE *fp = CTrcFp(tf);
  SiPrintPlatformInfo(fp);
  // CTrcFp may give null, which SiIPrintPlatformInfo already ignores, so only the flush needs the
  // check.
  if (fp != nullptr)
    fflush(fp);
  DpUnlock();
}
