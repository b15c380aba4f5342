// UCS-4 to and from UTF-16, both in the machine's byte order.
// Cursor convention and results: krn/rscp/rscpuerr.h.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Values up to U+FFFF (surrogate values included) as one unit, up to U+10FFFF
// as a surrogate pair, anything larger as U+FFFD.
KUV_API int U4nToUtf16n(const uint32_t **src, const uint32_t *srcEnd, uint16_t **dst,
                        uint16_t *dstEnd);
// Pairs to their value; unpaired surrogates as their own value, except a high
// surrogate as the last unit (RSCPEUNIQ, left for more input).
KUV_API int Utf16nToU4n(const uint16_t **src, const uint16_t *srcEnd, uint32_t **dst,
                        uint32_t *dstEnd);

KUV_END_C
