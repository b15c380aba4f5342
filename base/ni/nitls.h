// SSL on NI handles, as NI sees the SSL adapter: the calls it makes, in a
// table that the adapter fills in when it is linked, and the few codes and
// I/O state bits of the adapter that NI reads. The adapter's glue checks at
// compile time that these numbers are its own.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "base/si/sixx.h"
#include "flat/kuvdefs.h"

#define NI_TLS_ROLE_CLIENT 1
#define NI_TLS_ROLE_SERVER 2

#define NI_TLS_CONN_CLOSED -10
#define NI_TLS_SERVER_CERT_MISMATCH -30
#define NI_TLS_EWOULDBLOCK -71

#define NI_TLS_IO_NEED_READ 0x001
#define NI_TLS_IO_NEED_WRITE 0x002
#define NI_TLS_IO_HANDSHAKE 0x100
#define NI_TLS_IO_RENEGOTIATION 0x200

struct KSSL_SESSION;
struct KSSL_CRED;
struct kuvssl_init_params;

// The adapter's calls, with its own signatures.
typedef struct NI_TLS_HOOKS {
  int (*init)(unsigned char readProfile, const struct kuvssl_init_params *initParams, void *reserved);
  int (*setTraceFile)(FILE *traceFile);
  const char *(*errorName)(int code);
  int (*sessionInit)(struct KSSL_SESSION **pSession, int role, int clientCertMode);
  int (*sessionDone)(struct KSSL_SESSION **pSession);
  int (*sessionLastError)(struct KSSL_SESSION *session, int *pCode, const char **pName, const char **pDescription,
                          const char **pDetail, uint32_t *pDetailLen);
  int (*setSiSock)(struct KSSL_SESSION *session, SI_SOCK *sock);
  int (*setTargetHostname)(struct KSSL_SESSION *session, const char *hostName);
  int (*targetMatchParam)(struct KSSL_SESSION *session, const char *matchParam);
  int (*setSessionCredHdl)(struct KSSL_SESSION *session, struct KSSL_CRED *cred);
  int (*sessionStartNB)(struct KSSL_SESSION *session, int flags, int timeoutMs, uint32_t *pIoState);
  int (*readNB)(struct KSSL_SESSION *session, void *buffer, uint32_t capacity, int flags, int timeoutMs,
                unsigned char *pMoreData, uint32_t *pIoState, uint32_t *pRead);
  int (*writeNB)(struct KSSL_SESSION *session, const void *data, uint32_t length, int flags, int timeoutMs,
                 uint32_t *pIoState, uint32_t *pWritten);
} NI_TLS_HOOKS;

KUV_BEGIN_C

// The adapter's table (null: none). Without one, starting SSL on a handle
// fails with NIESSL_ERROR.
void NiISetTlsHooks(const NI_TLS_HOOKS *hooks);

KUV_END_C
