// Stand-ins for the cache's reorganisation, reconnection, quality check,
// invalidation and database code page query until those are built: each
// reports that nothing needed doing.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

int rscpnr__need_reorg(int locking, int p_errmask);
int rscpr__reconnect(int p_errmask);
void check_once_per_shm_reinit(void);
int rscpict3_invalidate_convert_tables(const char *reason, int reason_len, int p_errmask);
// The database code pages of the cache header.
int rscpGetDBCodePages(KUV_UC (*cps)[4], int capacity, int *count);

KUV_END_C
