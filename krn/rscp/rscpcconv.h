// The conversion loop: one buffer from the input code page of an activated
// converter object into its output code page.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpc.h"

KUV_BEGIN_C

// Both cursors advance over exactly what was consumed and written, also on
// failure. 0 or an rscp code (recorded in the thread's error stack); a
// method number without a loop of its own answers as an unsupported pair.
KUV_API int rscpCConvert(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end, const unsigned char **in,
                         const unsigned char *in_end);

KUV_END_C
