// Self-checks of the conversion cache: the header's plausibility and the
// memory and lock description.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpeprt.h"

KUV_BEGIN_C

// Error lines go to `err`, warning lines to `warn` (either may be null);
// the counts are stored when the pointers are not null. 0 after a complete
// check, 1 when there was no usable block to check.
KUV_API int rscpqc_quality_check(rscpLineFn_t err, void *err_ctx, rscpLineFn_t warn, void *warn_ctx, int level,
                                 unsigned int *errors, unsigned int *warnings);
// Three lines on the block and the lock hook's description. Returns 0.
KUV_API int rscpmli_memory_and_lock_info(rscpLineFn_t linefn, void *ctx, int level, int *problems);
// 1 when the 16 characters are a plausible time stamp (YYYYMMDDhhmmss00).
int rscp_rslgtch(const char *stamp16);

KUV_END_C
