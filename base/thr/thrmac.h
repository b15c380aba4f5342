// Calls that the macOS build defines itself: poll built on select, and the
// reentrant host and service lookups built on the plain ones. Only the macOS
// build has them; on Linux they are the system's.
#pragma once

#ifdef KUV_MACOS

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// select's sets hold descriptors 0 to THR_POLL_SETSIZE - 1; a record with a
// descriptor beyond them is refused (-1, EINVAL) before anything is waited for.
#define THR_POLL_SETSIZE 2048

KUV_EXPORT int poll(struct pollfd *fds, nfds_t count, int timeoutMs);

// Each locks one process-wide mutex, calls the system's plain function and
// copies its result into the caller's record and buffer (its lists on
// pointer boundaries); null when the lookup failed (*hostErrno: its
// h_errno), when the copy does not fit (errno ERANGE) or without a record,
// buffer or error pointer (errno EINVAL).
KUV_EXPORT struct hostent *gethostbyname_r(const char *name, struct hostent *result, char *buffer, int length,
                                           int *hostErrno);
KUV_EXPORT struct hostent *gethostbyaddr_r(const void *addr, socklen_t len, int type, struct hostent *result,
                                           char *buffer, int length, int *hostErrno);
KUV_EXPORT struct hostent *gethostent_r(struct hostent *result, char *buffer, int length, int *hostErrno);
KUV_EXPORT struct servent *getservbyname_r(const char *name, const char *proto, struct servent *result, char *buffer,
                                           int length);
KUV_EXPORT struct servent *getservbyport_r(int port, const char *proto, struct servent *result, char *buffer,
                                           int length);
KUV_EXPORT struct servent *getservent_r(struct servent *result, char *buffer, int length);

KUV_END_C

#endif
