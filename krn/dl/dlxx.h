// Interface libraries: a library loaded once per path, and a named entry
// function in it that hands out the library's interface. Counted per path.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/dl/dlux.h"

#define DL_MAX_INTERFACES 64

KUV_BEGIN_C

// Loads path when not loaded yet and returns what the function symbol in it
// returns (called without arguments); null when the path, the symbol or the
// interface is missing. A library whose first call fails is unloaded again.
void *DlLoadInterface(const KUV_UC *symbol, const KUV_UC *path);
// Lowers the path's count and unloads the library at 0: 0, DLECLOSE when the
// path is not loaded, or the result of the unload.
int DlUnloadInterface(const KUV_UC *path);

KUV_END_C
