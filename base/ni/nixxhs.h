// Host and service name front ends: every NI name lookup passes here.
//
// The process caches are not part of the library yet: until they are, each
// lookup asks the operating system directly, and a lookup in cache-only mode
// (NIHS_LOOKUP_BUFONLY, used by trace and error texts) always misses and
// leaves the numeric text.
#pragma once

#include <stdio.h>

#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"

// Lookup modes.
#define NIHS_LOOKUP_NORMAL 0
#define NIHS_LOOKUP_BUFONLY 1
#define NIHS_LOOKUP_NOBUF 2

// Protocol families of a lookup.
#define NI_PROTO_FAM_UNSPEC 0
#define NI_PROTO_FAM_LOCAL 1
#define NI_PROTO_FAM_IPv4 2
#define NI_PROTO_FAM_IPv6 4

KUV_BEGIN_C

// Host name or numeric text to address; a null name is the loopback address.
NI_RC NiIGetNodeAddr(const char *pHostName, int protocol, NI_NODEADDR *pNodeAddr, unsigned int lookupMode,
                     FILE **ppTF);
// Address to host name; on failure the numeric text is left in the buffer.
NI_RC NiIGetHostName(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned int bufferLen,
                     unsigned char fullyQualified, unsigned int lookupMode, FILE **ppTF);
// Service name or decimal text to a port in network order.
NI_RC NiIGetServNo(const char *pServName, unsigned short *pServNo, unsigned int lookupMode, FILE **ppTF);
// Port in network order to service name; on failure the decimal port is left.
NI_RC NiIGetServName(unsigned short servNo, char *pServName, unsigned int bufferLen, unsigned int lookupMode,
                     FILE **ppTF);

// 1 when IPv6 is in use.
int NiIsIPv6Activated(void);

// The process caches and their settings. The caches are not created yet:
// NiIHSBufInit makes nothing, and the settings answer as for absent caches
// (NIECALL "not initialized"; the reads 0 or null with an error line).
NI_RC NiIHSBufInit(unsigned entries, unsigned hostValid, unsigned hostUnknownName, unsigned hostUnknownAddr,
                   unsigned servValid, unsigned servUnknownName, unsigned servUnknownPort);
void NiIHSBufRelease(void);
NI_RC NiIHSBufFlush(void);
NI_RC NiISetHSBufIndexSize(unsigned entries);
unsigned NiIGetHSBufIndexSize(void);
NI_RC NiISetHBufTimeout(unsigned seconds, unsigned which);
NI_RC NiISetHSBufTraceLimit(unsigned milliSec);
unsigned NiIGetHSBufTraceLimit(void);
NI_RC NiISetHSBufTimeFunc(void *func);
void *NiIGetHSBufTimeFunc(void);
// Both caches as text; *pBufferLen: size in, bytes written out; *pDone 1 when
// all of it fit.
NI_RC NiHBufPrintBuf(char *pBuffer, int *pBufferLen, unsigned char *pDone);

KUV_END_C
