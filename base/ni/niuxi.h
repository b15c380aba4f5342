// Platform name resolution: the only place where NI asks the operating
// system for host and service names (getaddrinfo and getnameinfo).
#pragma once

#include <stdio.h>

#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Addresses of a host. *pCount: capacity on entry, addresses on return
// (NIETOO_SMALL: all answers, of which the first fill the list).
NI_RC NiPGetHostByName(const char *pHostName, unsigned char ipv4Only, unsigned char numericOnly,
                       NI_NODEADDR *pNodeAddrList, unsigned int *pCount, char *pCanonName,
                       unsigned int canonLen, FILE **ppTF);
// Name of an address, or with numericHost 1 its numeric text.
NI_RC NiPGetHostByAddr(const NI_NODEADDR *pNodeAddr, unsigned char numericHost, char *pHostName,
                       unsigned int bufferLen, FILE **ppTF);
// Port (network order) of a TCP service name; setError 0 records nothing.
NI_RC NiPGetServByName(const char *pServName, unsigned short *pServNo, FILE **ppTF, unsigned char setError);
// Service name of a port in network order.
NI_RC NiPGetServByPort(unsigned short servNo, char *pServName, unsigned int bufferLen, FILE **ppTF,
                       unsigned char setError);

// Addresses of the local interfaces (IPv4 from the interface list, IPv6 from
// the kernel's address file when IPv6 is in use). pUpList (may be null) gets
// 1 or 0 per address; without it interfaces that are down are left out.
// withLinkLocal 0 leaves out fe80::/64. *pCount: all addresses found, of
// which the first listSize are stored.
NI_RC NiPGetNodeAddrList(NI_NODEADDR *pNodeAddrList, unsigned char *pUpList, unsigned listSize,
                         unsigned char withLinkLocal, unsigned *pCount);

// One hardware address, in the order the interface reports it.
typedef struct NI_MACADDR {
  unsigned char addr[6];
} NI_MACADDR;

// Hardware addresses of the local interfaces (all-zero ones left out);
// *pCount: all found, of which the first listSize are stored.
NI_RC NiPGetMacAddrList(NI_MACADDR *pMacAddrList, unsigned listSize, unsigned *pCount);
// The own host name (gethostname).
NI_RC NiPMyHostName(char *pHostName, unsigned bufferLen);
NI_RC NiPGetPid(unsigned *pPid);

// Resolver failures as NI codes with error information.
NI_RC NiPGetAddrInfoError(const char *funcName, const char *sysCall, int errorNo, const char *text,
                          unsigned char logFlag);
NI_RC NiPGetServInfoError(const char *funcName, const char *sysCall, int errorNo, const char *text,
                          unsigned char logFlag, unsigned char setError);

KUV_END_C
