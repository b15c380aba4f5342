// Reverse-invoke entry points: inactive in this library. Nothing creates a
// reverse-invoke handle, so closing one and ending the state have nothing to do.
#pragma once

#include "base/ni/nixxi.h"
#include "flat/kuvdefs.h"

KUV_BEGIN_C

NI_RC NiRiClose(void);
NI_RC NiIRiSrvCloseHandle(NITAB *pHdl);

KUV_END_C
