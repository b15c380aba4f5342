// Own-host data. Not part of the library yet: setting it up and releasing it
// do nothing.
#pragma once

#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"

KUV_BEGIN_C

NI_RC NiILHInit(void);
NI_RC NiILHRelease(void);

KUV_END_C
