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

KUV_END_C
