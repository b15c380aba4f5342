// Own-host data. Not part of the library yet: setting it up and releasing it
// do nothing.
#pragma once

#include <stdio.h>

#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"

KUV_BEGIN_C

NI_RC NiILHInit(void);
NI_RC NiILHRelease(void);
// 1 when the address belongs to this host. Until the own-host data exist only
// loopback addresses (127.0.0.0/8 mapped, ::1) count as local.
unsigned char NiILocalCheck(const NI_NODEADDR *pNodeAddr, FILE **ppTF);

// Port rules of the system's own services: "kuvdpNN" 3200+NN, "kuvgwNN"
// 3300+NN, "kuvdpNNs" 4700+NN, "kuvgwNNs" 4800+NN. Ports in network order.
unsigned char NiIKuvServNameCheck(const char *name);
unsigned char NiIKuvNetServNoCheck(uint16_t port);
unsigned char NiIGetCalcNetServNoForServName(const char *name, uint16_t *pPort);
unsigned char NiIGetCalcServNameForNetServNo(uint16_t port, char *buffer, unsigned bufferLen);

KUV_END_C
