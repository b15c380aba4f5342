// The T1 shortcut: for a pair of simple code pages, a private copy of the
// input T1 whose character entries hold the output bytes themselves, so that
// a table conversion reads one entry per input byte. The copy is recorded in
// the cache as a node of the pair, which later activations find and bind.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpc.h"
#include "krn/rscp/rscpnode.h"

KUV_BEGIN_C

// 1 when the bound object's pair may take the shortcut.
int rscpt1s__applies(const rscpCObj_t *obj, const rscpCCCDir_t *in, const rscpCCCDir_t *out);
// Binds the node of the pair when the input code page's list holds one: 1,
// else 0.
int rscpt1s__find(rscpCObj_t *obj, const rscpCCCDir_t *in);
// Creates the node and binds it; the caller holds the semaphore and write
// permission. 0 done (also when a list is full and the pair goes without
// one), else an overflow: the activation invalidates the tables and retries.
int rscpt1s__create(rscpCObj_t *obj, rscpCCCDir_t *in, rscpCCCDir_t *out);
// Visits entries 0 to 255 of T1 `t1`: with `apply` 0 only checks (0 nothing
// would change, 128 a change is needed), else writes the output entries,
// copying every sub-table on the way to a change (counted in `node`).
int enterShortcutIntoOneT1(rscpCObj_t *obj, uint32_t t1, int apply, rscpT1Node_t *node);

KUV_END_C
