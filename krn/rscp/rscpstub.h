// Stand-in for the cache status report until it is built.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/rscp/rscperr.h"

KUV_BEGIN_C

// Writes nothing; 0.
int rscpcs_cache_status(int mode, rscpLineWriter_t linefn, int unused);

KUV_END_C
