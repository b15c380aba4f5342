// Own-host data: the start and release hooks of NI, with nothing behind them yet.
#include "base/ni/nixxlh.h"

NI_RC NiILHInit(void) { return KUV_O_K; }

NI_RC NiILHRelease(void) { return KUV_O_K; }
