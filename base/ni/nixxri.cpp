// Reverse-invoke entry points: inactive.
#include "base/ni/nixxri.h"

NI_RC NiRiClose(void) { return KUV_O_K; }

NI_RC NiIRiSrvCloseHandle(NITAB *) { return KUV_O_K; }
