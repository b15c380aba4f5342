// UTF-16 to UTF-16, repairing unpaired surrogates.
// Cursor convention and results: krn/rscp/rscpuerr.h.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Copies the units; each unpaired surrogate is reported, replaced by '#' and
// consumed, and the copy goes on. A high surrogate as the last unit stops the
// copy on it with RSCPEUNIQ (the low half may follow in more input). Result:
// what the hook returned for the last report (RSCPETOOLONG when the
// destination filled, the copy stopping on the unit that did not fit), or 0
// when nothing was reported.
int Utf16nToUtf16n(const uint16_t **src, const uint16_t *srcEnd, uint16_t **dst,
                   uint16_t *dstEnd);

KUV_END_C
