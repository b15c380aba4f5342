// The block table of run-time ids: 16384 slots of zero-filled blocks from the
// storage module, named by kind-3 ids with index slot + 29.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/ivra/runt/yxrudi0.h"

#define RUDI_SLOT_COUNT 16384

KUV_BEGIN_C

// A zero-filled block in a free slot: its id, or 0 when no slot is free or the
// block cannot be allocated.
KUV_API RUDI yx_RudiAlloc(uint64_t size);
// Frees the block of a kind-3 id with offset 0 and index 30 or more; other ids
// (slot 0 among them) are ignored.
KUV_API void yx_RudiFree(RUDI id);
KUV_API void yx_RudiInit(void);
// Frees every block and deletes the lock; the result of deleting it, or 0.
KUV_API int yx_RudiExitProcess(void);
// The block in a slot, or null.
void *yx_RudiSlotBlock(uint32_t slot);

KUV_END_C
