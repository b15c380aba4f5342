// Socket layer (SI): the one place that talks to the operating system's
// sockets. Every call takes the caller's SI_SOCK record, returns a small
// positive SI_RC (0 = success) and leaves the errno of a failed system call in
// the record's lastError. Addresses travel as raw bytes plus a port in network
// order: 4 bytes for SI_AF_INET, 16 for SI_AF_INET6, a NUL-terminated path
// with declared length 108 for SI_AF_UNIX. The "2" variants pass platform
// structures straight through.
//
// Platform constants are named read-only objects, so that no caller needs the
// platform's socket headers for them.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "flat/kuvdefs.h"

// The Linux library keeps the layer to itself; the macOS library exports it.
#if defined(KUV_MACOS)
#define SI_API KUV_EXPORT
#else
#define SI_API
#endif

#define SI_COMPNAME_STR "SI (socket interface)"
#define SI_VERSION 2

typedef int SI_RC;

#define SI_OK 0
#define SI_EINVAL 1
#define SI_EINVAL_SOCK 2
#define SI_EINVAL_FAMI 3
#define SI_EINVAL_OPT 4
#define SI_EINTR 5
#define SI_ESYSCALL 6
#define SI_EADDR_NAVAIL 7
#define SI_EPORT_INUSE 8
#define SI_ECONN_REFUSE 10
#define SI_ECONN_INPROG 11
#define SI_ECONN_BROKEN 12
#define SI_ETIMEOUT 13
#define SI_EINTERN 14
#define SI_ENOTIMPL 15
#define SI_EMEMORY 16
#define SI_EMFILE 17

// The layer's own lastError values (beside errno values).
#define SI_LASTERR_FAMILY 2048 // family not supported
#define SI_LASTERR_OPTION 2049 // level or option not supported
#define SI_LASTERR_LENGTH 2050 // a length does not fit

// Declared length of a Unix domain address (the platform's path field).
#define SI_UDS_PATH_LEN 108

typedef struct SI_SOCK {
  int32_t socketNo;  // platform descriptor
  int32_t family;    // SI_AF_UNIX, SI_AF_INET or SI_AF_INET6
  int32_t type;      // SI_SOCK_STREAM, SI_SOCK_DGRAM or SI_SOCK_RAW
  int32_t lastError; // errno of the last failed call, or SI_LASTERR_*
} SI_SOCK;

// One poll entry: the platform's own record, handed to poll unchanged.
typedef struct pollfd SI_POLL_FD;

// Select mask of 65536 bits: descriptor n is bit n % 64 of word n / 64.
#define SI_FD_MASK_WORDS 1024
typedef struct SI_FD_MASK {
  uint64_t bits[SI_FD_MASK_WORDS];
} SI_FD_MASK;

typedef struct iovec SI_IOVEC;

// Option value. For SI_SO_LINGER the first length field is instead a
// pointer to the linger time in seconds.
typedef struct SI_OPT_VAL {
  void *value1;
  union {
    int32_t length1;
    int32_t *lingerTime;
  };
  void *value2;
  int32_t length2;
} SI_OPT_VAL;

// Message for SiSendMsg / SiRecvMsg.
typedef struct SI_MSGHDR {
  unsigned char *address; // destination (send) or sender (receive); null for none
  uint32_t addressLength; // send: 4, 16 or 108 by family; receive: buffer capacity
  uint16_t *port;         // network order
  SI_IOVEC *iov;
  uint32_t iovCount;
  void *control;
  uint32_t controlLength; // receive: capacity in, length received out
  int32_t flags;          // send: passed on; receive: the system's returned flags
} SI_MSGHDR;

// Function identifiers by which callers report a failed SI call.
typedef uint16_t SI_FUNC_ID;
enum {
  SI_FN_NONE = 0,
  SI_FN_INIT,
  SI_FN_EXIT,
  SI_FN_SOCKET,
  SI_FN_SOCKET_IPV4,
  SI_FN_SOCKET_IPV6,
  SI_FN_SOCKET_UDS,
  SI_FN_CLOSE,
  SI_FN_BIND,
  SI_FN_BIND2,
  SI_FN_LISTEN,
  SI_FN_ACCEPT,
  SI_FN_ACCEPT2,
  SI_FN_CONNECT,
  SI_FN_CONNECT2,
  SI_FN_SEND,
  SI_FN_SENDV,
  SI_FN_SENDTO,
  SI_FN_SENDTO2,
  SI_FN_SENDMSG,
  SI_FN_SENDMSG2,
  SI_FN_RECV,
  SI_FN_RECVV,
  SI_FN_RECVFROM,
  SI_FN_RECVFROM2,
  SI_FN_RECVMSG,
  SI_FN_RECVMSG2,
  SI_FN_GETPENDDATALEN,
  SI_FN_SHUTDOWN,
  SI_FN_GETSOCKNAME,
  SI_FN_GETSOCKNAME2,
  SI_FN_GETPEERNAME,
  SI_FN_GETPEERNAME2,
  SI_FN_GETSOCKOPT,
  SI_FN_GETSOCKOPT2,
  SI_FN_SETSOCKOPT,
  SI_FN_SETSOCKOPT2,
  SI_FN_GETBLOCKMODE,
  SI_FN_SETBLOCKMODE,
  SI_FN_GETCLOSEEXEC,
  SI_FN_SETCLOSEEXEC,
  SI_FN_SELECT,
  SI_FN_POLL,
  SI_FN_PEEK,
  SI_FN_PEEKPENDCONN,
  SI_FN_SENDSOCKET,
  SI_FN_RECVSOCKET,
  SI_FN_COUNT
};

KUV_BEGIN_C

// ---- platform constants ------------------------------------------------------

SI_API extern const int SI_AF_UNSPEC, SI_AF_UNIX, SI_AF_INET, SI_AF_INET6;
SI_API extern const int SI_SOCK_STREAM, SI_SOCK_DGRAM, SI_SOCK_RAW;
SI_API extern const int SI_MSG_OOB, SI_MSG_PEEK;
SI_API extern const int SI_SHUT_RD, SI_SHUT_WR, SI_SHUT_RDWR;
SI_API extern const int SI_SOL_SOCKET, SI_IPPROTO_IP, SI_IPPROTO_TCP, SI_IPPROTO_IPV6;
SI_API extern const int SI_SO_REUSEADDR, SI_SO_REUSEPORT, SI_SO_ERROR, SI_SO_SNDBUF, SI_SO_RCVBUF,
    SI_SO_KEEPALIVE, SI_SO_LINGER, SI_SO_RCVLOWAT, SI_SO_SNDLOWAT, SI_SO_EXCLUSIVEADDRUSE;
SI_API extern const int SI_IP_MULTICAST_IF, SI_IP_MULTICAST_TTL, SI_IP_MULTICAST_LOOP,
    SI_IP_ADD_MEMBERSHIP, SI_IP_DROP_MEMBERSHIP;
SI_API extern const int SI_IPV6_V6ONLY, SI_IPV6_MULTICAST_IF, SI_IPV6_MULTICAST_HOPS,
    SI_IPV6_MULTICAST_LOOP, SI_IPV6_ADD_MEMBERSHIP, SI_IPV6_DROP_MEMBERSHIP;
SI_API extern const int SI_TCP_NODELAY;
SI_API extern const short SI_POLLIN, SI_POLLPRI, SI_POLLOUT, SI_POLLERR, SI_POLLHUP, SI_POLLNVAL;
SI_API extern const int SI_FD_SETSIZE;
SI_API extern const unsigned char SI_INADDR_ANY[4], SI_INADDR_LOOPBACK[4], SI_INADDR_BROADCAST[4];
SI_API extern const unsigned char SI_IN6ADDR_ANY[16], SI_IN6ADDR_LOOPBACK[16];
SI_API extern const unsigned char SI_PEEK_RD, SI_PEEK_WR;
SI_API extern const unsigned char SI_IPv6_SUPPORTED, SI_UDS_SUPPORTED, SI_POLL_SUPPORTED,
    SI_PEND_CONN_SUPPORTED, SI_SOCKET_NUMBER_LIMIT;
// 1 once SiInit found "KUV_USE_STD_POLL" in the environment.
SI_API extern unsigned char SI_POLL_USE_STD_POLL;

// ---- start and stop -----------------------------------------------------------

// Once per process: ignores SIGPIPE, so that writing to a lost connection
// fails with SI_ECONN_BROKEN instead of ending the process.
SI_API SI_RC SiInit(int *errnoOut);
SI_API SI_RC SiExit(int *errnoOut);

// ---- create and close ---------------------------------------------------------

SI_API SI_RC SiSocket(int family, int type, int protocol, SI_SOCK *out);
SI_API SI_RC SiSocketIPv4(int type, SI_SOCK *out);
SI_API SI_RC SiSocketIPv6(int type, SI_SOCK *out);
SI_API SI_RC SiSocketUDS(int type, SI_SOCK *out);
SI_API SI_RC SiClose(SI_SOCK *sock);

// ---- bind, listen, connect, accept ---------------------------------------------

SI_API SI_RC SiBind(SI_SOCK *sock, const unsigned char *address, uint32_t addressLength,
                    const uint16_t *port);
SI_API SI_RC SiListen(SI_SOCK *sock, int backlog);
SI_API SI_RC SiConnect(SI_SOCK *sock, const unsigned char *address, uint32_t addressLength,
                       const uint16_t *port);
SI_API SI_RC SiAccept(SI_SOCK *listenSock, unsigned char *addressOut, uint32_t addressSize,
                      uint16_t *portOut, SI_SOCK *newSock);
// Completes a non-blocking connect that gave SI_ECONN_INPROG.
SI_API SI_RC SiPeekPendConn(SI_SOCK *sock, int timeoutMs);

// ---- data ----------------------------------------------------------------------

SI_API SI_RC SiSend(SI_SOCK *sock, const void *data, uint32_t length, int flags, uint32_t *sentOut);
SI_API SI_RC SiSendV(SI_SOCK *sock, const SI_IOVEC *vectors, uint32_t count, uint32_t *sentOut);
SI_API SI_RC SiSendTo(SI_SOCK *sock, const void *data, uint32_t length, int flags,
                      const unsigned char *address, uint32_t addressLength, const uint16_t *port,
                      uint32_t *sentOut);
SI_API SI_RC SiSendMsg(SI_SOCK *sock, const SI_MSGHDR *msg, int flags, uint32_t *sentOut);
// A received length of 0 on a stream means the peer closed: SI_OK.
SI_API SI_RC SiRecv(SI_SOCK *sock, void *buffer, uint32_t size, int flags, uint32_t *receivedOut);
SI_API SI_RC SiRecvV(SI_SOCK *sock, SI_IOVEC *vectors, uint32_t count, uint32_t *receivedOut);
SI_API SI_RC SiRecvFrom(SI_SOCK *sock, void *buffer, uint32_t size, int flags,
                        unsigned char *addressOut, uint32_t addressSize, uint16_t *portOut,
                        uint32_t *receivedOut);
SI_API SI_RC SiRecvMsg(SI_SOCK *sock, SI_MSGHDR *msg, int flags, uint32_t *receivedOut);
SI_API SI_RC SiGetPendDataLen(SI_SOCK *sock, int *lengthOut);
SI_API SI_RC SiShutdown(SI_SOCK *sock, int how);

// ---- descriptor passing over a Unix domain socket ------------------------------

// Bytes of the information record sent with a passed descriptor.
#define SI_SOCKINFO_LEN 15
SI_API SI_RC SiSendSocket(SI_SOCK *udsSock, const SI_SOCK *toPass, void *unused);
SI_API SI_RC SiRecvSocket(SI_SOCK *udsSock, SI_SOCK *received);

// ---- names ---------------------------------------------------------------------

SI_API SI_RC SiGetSockName(SI_SOCK *sock, unsigned char *addressOut, uint32_t addressSize,
                           uint16_t *portOut);
SI_API SI_RC SiGetPeerName(SI_SOCK *sock, unsigned char *addressOut, uint32_t addressSize,
                           uint16_t *portOut);
// Splits a platform address of the socket's family into address bytes and port.
SI_API SI_RC SiConvSockAddr(SI_SOCK *sock, const void *rawAddress, uint32_t rawLength,
                            unsigned char *addressOut, uint32_t addressSize, uint16_t *portOut);

// ---- options and modes -----------------------------------------------------------

SI_API SI_RC SiGetSockOpt(SI_SOCK *sock, int level, int option, SI_OPT_VAL *value);
SI_API SI_RC SiSetSockOpt(SI_SOCK *sock, int level, int option, const SI_OPT_VAL *value);
SI_API SI_RC SiGetBlockMode(SI_SOCK *sock, unsigned char *modeOut);
SI_API SI_RC SiSetBlockMode(SI_SOCK *sock, unsigned char mode);
SI_API SI_RC SiGetCloseExec(SI_SOCK *sock, unsigned char *out);
SI_API SI_RC SiSetCloseExec(SI_SOCK *sock, unsigned char on);

// ---- platform structures passed through --------------------------------------------

SI_API SI_RC SiBind2(SI_SOCK *sock, const struct sockaddr *address, int length);
SI_API SI_RC SiConnect2(SI_SOCK *sock, const struct sockaddr *address, int length);
SI_API SI_RC SiAccept2(SI_SOCK *sock, struct sockaddr *addressOut, int *lengthInOut,
                       SI_SOCK *newSock);
SI_API SI_RC SiSendTo2(SI_SOCK *sock, const void *data, uint32_t length, int flags,
                       const struct sockaddr *address, int addressLength, uint32_t *sentOut);
SI_API SI_RC SiSendMsg2(SI_SOCK *sock, const struct msghdr *msg, int flags, uint32_t *sentOut);
SI_API SI_RC SiRecvFrom2(SI_SOCK *sock, void *buffer, uint32_t size, int flags,
                         struct sockaddr *addressOut, int *lengthInOut, uint32_t *receivedOut);
SI_API SI_RC SiRecvMsg2(SI_SOCK *sock, struct msghdr *msg, int flags, uint32_t *receivedOut);
SI_API SI_RC SiGetSockName2(SI_SOCK *sock, struct sockaddr *addressOut, int *lengthInOut);
SI_API SI_RC SiGetPeerName2(SI_SOCK *sock, struct sockaddr *addressOut, int *lengthInOut);
SI_API SI_RC SiGetSockOpt2(SI_SOCK *sock, int level, int option, void *valueOut, int *lengthInOut);
SI_API SI_RC SiSetSockOpt2(SI_SOCK *sock, int level, int option, const void *value, int length);

// ---- waiting -------------------------------------------------------------------------

// Descriptors outside the mask are ignored (SI_FD_ISSET gives 0 for them).
SI_API void SI_FD_ZERO(SI_FD_MASK *mask);
SI_API void SI_FD_SET(const SI_SOCK *sock, SI_FD_MASK *mask);
SI_API void SI_FD_CLR(const SI_SOCK *sock, SI_FD_MASK *mask);
SI_API int SI_FD_ISSET(const SI_SOCK *sock, const SI_FD_MASK *mask);
// A negative time-out waits without limit, 0 only polls. Nothing ready is
// SI_OK with a count of 0. errno goes to errnoOut.
SI_API SI_RC SiSelect(int nfds, SI_FD_MASK *readMask, SI_FD_MASK *writeMask, SI_FD_MASK *exceptMask,
                      int timeoutMs, uint32_t *countOut, int *errnoOut);
SI_API SI_RC SiPoll(SI_POLL_FD *entries, uint32_t count, int timeoutMs, uint32_t *countOut,
                    int *errnoOut);
// Readiness of one socket (mode: SI_PEEK_RD | SI_PEEK_WR); nothing ready is SI_ETIMEOUT.
SI_API SI_RC SiPeek(SI_SOCK *sock, unsigned char mode, int timeoutMs);

// ---- byte order -------------------------------------------------------------------------

SI_API uint32_t SiHtoNl(uint32_t value);
SI_API uint32_t SiNtoHl(uint32_t value);
SI_API uint16_t SiHtoNs(uint16_t value);
SI_API uint16_t SiNtoHs(uint16_t value);

// ---- information ---------------------------------------------------------------------------

// Null for values without a name or text.
SI_API const char *SiGetSiErrorName(SI_RC rc);
SI_API const char *SiGetSiErrorText(SI_RC rc);
// Text of a lastError value into buffer (terminated at size - 1); returns buffer.
SI_API char *SiGetErrorText(int lastError, char *buffer, int size);
SI_API const char *SiGetFamilyName(const SI_SOCK *sock);
SI_API const char *SiGetTypeName(const SI_SOCK *sock);
SI_API const char *SiGetFuncName(SI_FUNC_ID id);
SI_API const char *SiGetLibFuncName(SI_FUNC_ID id);
// Usable descriptors: the system's limit, or when it cannot be asked, how
// many of maxTry IPv4 sockets could be created; -1 when out of memory.
SI_API int SiGetMaxSockets(uint32_t maxTry);
SI_API void SiTraceLastError(const SI_SOCK *sock);
SI_API void SiPrintPlatformInfo(FILE *out);
SI_API void SiTracePlatformInfo(void);

KUV_END_C
