// Call stack of the calling thread into the trace.
#pragma once

#include "base/dptrc/dptrc.h"

KUV_BEGIN_C

// The stack between the C-STACK rule lines; the result is the stack writer's
// (0, or -1 when a line could not be written). The flag has no effect.
KUV_API int CTrcStack2(CTRC_HDL handle, int flag);
KUV_API int CTrcStack(CTRC_HDL handle);

// Return addresses of the calling thread (count: in the maximum, out the number).
KUV_API int DpTDumpStackAddrs(void **addrs, int *count);
// One frame's text, as a dump line shows it, cut to length - 1 characters.
KUV_API int DpTStackSymbol(void *address, int length, char *buffer);

KUV_END_C
