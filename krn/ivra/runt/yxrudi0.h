// Run-time ids: a 64-bit value naming run-time data without being a pointer.
// Bits 0-7 the kind, 8-31 the index, 32-63 the offset. Kind 3 with an index of
// 29 or more names a block of the slot table (yxrudi1.h), kind 6 the
// elementary type descriptor whose number is the offset (yxtypes.h).
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

typedef uint64_t RUDI;

#define RUDI_KIND(id) ((unsigned)((id) & 0xFF))
#define RUDI_INDEX(id) ((uint32_t)(((id) >> 8) & 0xFFFFFF))
#define RUDI_OFFSET(id) ((uint32_t)((id) >> 32))
// The index of slot 0 of the block table.
#define RUDI_FIRST_SLOT_INDEX 29

KUV_BEGIN_C

// Raises "SYSTEM_RUDI_OVERFLOW" for an index above 0xFFFFFF and
// "SYSTEM_RUDI_ILLEGAL_MODE" for an illegal kind.
KUV_API RUDI yx_RudiSet(int kind, uint32_t index, uint32_t offset);
// Kind 1: b in the offset, a in the index.
KUV_API RUDI yx_RudiGenSet(uint32_t a, uint32_t b);
// The kind-6 id of the descriptor of an elementary type.
KUV_API RUDI yx_RudiSetElement(int kind, uint32_t length, int decimals, ...);
// The offset moved by delta (kinds 2, 3, 4, 6 and 14; others raise).
KUV_API RUDI yx_RudiAdd(RUDI id, int64_t delta);
// The address an id names; raises "SYSTEM_RUDI_INVALID" for any other id.
KUV_API void *yx_Rudi(RUDI id);

KUV_END_C
