// Stand-in for what the trace needs of the CPI-C layer: opening the CPI-C
// trace file as the process trace, limiting its size and the size hook that
// switches to a fresh file, keeping the full one as "<name>.old".
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "base/dptrc/dptrc.h"

// Trace level of the stand-in CPI-C layer.
extern int cpic_double_level;

// Opens "<CPIC_TRACE_DIR>/<name>" (or name) as a new process trace file and
// remembers name for the size hook. Standard error when it cannot be opened.
FILE *CpicTrcOpenDouble(const char *name);
// 1 to 2047 MB; 19 for anything else.
int CpicSetTraceFileSizeDouble(int megabytes);
// Same hook with a limit in bytes, for small test files.
void CpicSetTraceFileBytesDouble(int64_t bytes);
// The size hook: close, rotate to ".old", reopen; counts its calls.
int CpicFileSizeHookDouble(CTRC_HDL handle, int64_t size);
extern int cpic_double_hook_calls;
