// The SSL adapter as the NI layer calls it: sessions bound to the socket of
// an NI handle, the non-blocking handshake, read and write, and error names.
//
// Only the declarations live here until the adapter itself is part of the
// library; NI's tests bring a scripted stand-in of these calls.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "base/si/sixx.h"
#include "flat/kuvdefs.h"

typedef struct KSSL_SESSION *KSSL_HDL;
typedef struct KSSL_CRED *CRED_HDL;
typedef int KSSL_ROLE_T;
typedef int KSSL_AUTH_T;

#define KSSL_ROLE_CLIENT 1
#define KSSL_ROLE_SERVER 2

// The codes NI looks at; every other failure is passed on as it is.
#define KSSLERR_FUNC_ARGS -5
#define KSSLERR_INIT_FIRST -6
#define KSSLERR_CONN_CLOSED -10
#define KSSLERR_CLIENT_ONLY -12
#define KSSLERR_BAD_KSSL_HDL -14
#define KSSLERR_BAD_AUTH_TYPE -15
#define KSSLERR_BAD_ROLE -16
#define KSSLERR_SESSION_ALREADY_STARTED -18
#define KSSLERR_BAD_CRED_HDL -46
#define KSSLERR_BAD_MATCH_TYPE -48
#define KSSLERR_EWOULDBLOCK -71 // call again later

// Bits of the I/O state word.
#define KSSL_IO_NEED_READ 0x001
#define KSSL_IO_NEED_WRITE 0x002
#define KSSL_IO_HANDSHAKE 0x100
#define KSSL_IO_RENEGOTIATION 0x200

KUV_BEGIN_C

int KuvSSLInit(int readProfile, void *initParams, void *reserved);
int KuvSSLSetTraceFile(FILE *traceFile);
int KuvSSLSessionInit(KSSL_HDL *pSession, KSSL_ROLE_T role, KSSL_AUTH_T clientCertMode);
int KuvSSLSetSiSock(KSSL_HDL session, SI_SOCK *sock);
int KuvSSLSetTargetHostname(KSSL_HDL session, const char *hostName);
// "NONE" in any case switches certificate name matching off.
int KuvSSLTargetMatchParam(KSSL_HDL session, const char *matchParam);
int KuvSSLSetSessionCredHdl(KSSL_HDL session, CRED_HDL cred);
int KuvSSLSessionStartNB(KSSL_HDL session, int flags, int timeoutMs, uint32_t *pIoState);
int KuvSSLReadNB(KSSL_HDL session, void *buffer, uint32_t capacity, int flags, int timeoutMs,
                 unsigned char *pMoreData, uint32_t *pIoState, uint32_t *pRead);
int KuvSSLWriteNB(KSSL_HDL session, const void *data, uint32_t length, int flags, int timeoutMs,
                  uint32_t *pIoState, uint32_t *pWritten);
// Ends the session and, unless the answer is KSSLERR_EWOULDBLOCK, frees it and
// sets *pSession to null.
int KuvSSLSessionDone(KSSL_HDL *pSession);
int KuvSSLSessionLastError(KSSL_HDL session, int *pCode, const char **pName, const char **pDescription,
                           const char **pDetail, uint32_t *pDetailLen);
// "KSSLERR-Unknown-0x%04x" (the code as unsigned) for a code without a name.
const char *KuvSSLErrorName(int code);

KUV_END_C
