// Process and thread attach and detach of the CPI-C layer (1 for success).
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Once per process; without a vector the program's own name serves.
KUV_API int KUV_CPIC_PROCESS_ATTACH(char **argv);
KUV_API int KUV_CPIC_THREAD_ATTACH(void);
KUV_API int KUV_CPIC_THREAD_DETACH(void);
KUV_API int KUV_CPIC_PROCESS_DETACH(void);
// The load hook's attach, left for the first use of the layer: loading
// stays free of work (a program's main may first have to wipe an argument).
void CpicAttachOnFirstUse(void);
// At the layer's entry points: makes an attach left for the first use, once,
// whichever thread comes first; the others wait for it.
void CpicAttachNow(void);
// The table, the record key and the locks of the layer.
int CpicProExit(void);
// Where the command line is read ("%d": the process id); tests point it
// elsewhere to take the "ps" road.
extern const char *cpic_cmdline_format;

KUV_END_C
