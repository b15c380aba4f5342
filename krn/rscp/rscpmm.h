// Invalidation, reorganisation and reconnection of the conversion cache.
//
// An invalidation raises the cache's generation (`reorg_version`) and marks
// it as waiting for a reorganisation; the next user that notices calls
// rscpnr__need_reorg, which clears the tables and sets the block up again
// in place. Converter objects re-activate when the generation moved.
//
// Conversions read the tables without a lock. They do so inside the guard
// (rscpgi__guard_in / rscpgo__guard_out): enter it before comparing the
// generation, leave it before any re-activation. A reorganisation and
// rscpf_finish wait until nobody is inside before they clear the tables.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// The data dictionary generation this process last set up.
extern uint32_t h_rscp_dd_reorg_version;

// Invalidates everything under the semaphore and the write permission; the
// forms with two underscores expect the caller to hold both. Without a
// reason the function's name is stored; reasons are cut to 36.
KUV_API int rscpict3_invalidate_convert_tables(const char *reason, int reason_len, int p_errmask);
int rscpict3__invalidate_convert_tables(const char *reason, int reason_len, int p_errmask);
// The same for a change of one table; a table name beginning "DD" only
// marks the data dictionary (nothing is flushed), "*" means all tables.
KUV_API int rscpict4_invalidate_convert_tables(const char *table, int table_len, const char *reason,
                                               int reason_len, int p_errmask);
int rscpict4__invalidate_convert_tables(const char *table, int table_len, const char *reason, int reason_len,
                                        int p_errmask);

// Reorganise when the cache is invalid. `locking`: 1 the caller holds the
// semaphore, 2 semaphore and write permission, other values nothing.
int rscpnr__need_reorg(int locking, int p_errmask);
// Leave the reinitialise state once the code page data can be read again.
int rscpr__reconnect(int p_errmask);
// Quality check after a (re)initialisation, summary to the trace.
void check_once_per_shm_reinit(void);

// The conversion guard. Cheap: one atomic counter, no lock.
void rscpgi__guard_in(void);
void rscpgo__guard_out(void);
// Waits until no conversion is inside the guard.
void rscpgw__guard_wait(void);

KUV_END_C
