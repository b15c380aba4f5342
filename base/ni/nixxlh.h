// Own-host checks: the own host name, whether an address is one of this
// host's, the verification of the own name's address, a constant-time text
// comparison; and the port rules of the system's own services.
#pragma once

#include <stdio.h>

#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Reads the own host name once (NIECALL when it was read already).
NI_RC NiILHInit(void);
NI_RC NiILHRelease(void);
// The own host name, read first when needed; NIETOO_SMALL with the name cut
// when bufferLen is not above its length; NIEINVAL for bufferLen 0.
NI_RC NiIGetLocalName(char *buffer, unsigned bufferLen);
// 1 when the address belongs to this host: loopback addresses at once, others
// when a datagram socket binds to them. 0 for the any addresses and null.
unsigned char NiILocalCheck(const NI_NODEADDR *pNodeAddr, FILE **ppTF);
// The same for programs (NI started first when it is not; its code on failure).
int NiLocalCheck(const NI_NODEADDR *pNodeAddr);
// Whether a host name (null: the own one) resolves to an address of this
// host. Mode 0 only listens on the address; mode 1 also refuses loopback
// addresses and connects to itself within timeout ms (NIEMYHOST_VERIFY when
// the address proves not to be the own one). Every handle it opens is closed.
NI_RC NiIMyAddrVerify(const char *pMyHostName, int timeout, NI_NODEADDR *pNodeAddr, unsigned char mode);
// 0 when the texts are equal, NIEINTERN otherwise, in a time that does not
// depend on where they differ; a user text above 112 characters is refused.
NI_RC NiITimeConstPasswordCheck(const char *pRefPw, const char *pUserPw);

// Port rules of the system's own services: "kuvdpNN" 3200+NN, "kuvgwNN"
// 3300+NN, "kuvdpNNs" 4700+NN, "kuvgwNNs" 4800+NN. Ports in network order.
unsigned char NiIKuvServNameCheck(const char *name);
unsigned char NiIKuvNetServNoCheck(uint16_t port);
unsigned char NiIGetCalcNetServNoForServName(const char *name, uint16_t *pPort);
unsigned char NiIGetCalcServNameForNetServNo(uint16_t port, char *buffer, unsigned bufferLen);

KUV_END_C
