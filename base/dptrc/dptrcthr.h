// Per-thread trace files, thread levels and indentation.
//
// After CTrcThrOpen a thread's lines through every component handle go to
// its own file; with thread levels on, component lines appear only when the
// writing thread's own level reaches EntLev.
#pragma once

#include "flat/kuvdefs.h"

typedef void *CTRC_HDL;

// Level of a thread that opened its own file: it writes everything.
#define CTRC_THR_LEVEL_ALL 2147483647

KUV_BEGIN_C

CTRC_HDL CTrcThrOpen(const char *path, int mode, int level);
int CTrcThrClose(CTRC_HDL handle);
int CTrcThrSetTraceLevel(CTRC_HDL handle, int level);
int CTrcThrGetTraceLevel(CTRC_HDL handle);
void CTrcThrResetTrace(void);

int CTrcChangeHdlIndent(CTRC_HDL handle, int delta);
int CTrcSetHdlIndent(CTRC_HDL handle, int indent);
int CTrcChangeGlobalIndent(int delta);
int CTrcSetGlobalIndent(int indent);

KUV_END_C
