// Stand-in until the status report exists.
#include "krn/rscp/rscpstub.h"

int rscpcs_cache_status(int, rscpLineWriter_t, int) { return 0; }
