// Building, moving and resolving run-time ids.
#include "krn/ivra/runt/yxrudi0.h"

#include "krn/ivra/runt/yxrabax.h"
#include "krn/ivra/runt/yxrudi1.h"
#include "krn/ivra/runt/yxtypes.h"

namespace {

const char kSource[] = "yxrudi0";

// The kinds that carry an index; kind 6 is handled in yx_RudiSet before this is asked.
bool has_index(int kind) {
  switch (kind) {
  case 2: case 3: case 4: case 7: case 8: case 9: case 10: case 11: case 12: case 14: return true;
  default: return false;
  }
}

[[noreturn]] void invalid(RUDI id, const char *function) {
  // For kind 3, index 30 and offset 16, variable 1 reads "03.00001E.00000010".
  yx_rx_var_fmt(1, "%02X.%06X.%08X", RUDI_KIND(id), RUDI_INDEX(id), RUDI_OFFSET(id));
  yx_rx_var_fmt(2, "%.990s", " ");
  yx_rabax(function, "SYSTEM_RUDI_INVALID", __LINE__, kSource, nullptr);
}

} // namespace

RUDI yx_RudiSet(int kind, uint32_t index, uint32_t offset) {
  // Kind 6 ignores the index: offset 5 gives 0x500000006.
  if (kind == 6) return (RUDI)offset << 32 | 6;
  const char *error = nullptr;
  if (!has_index(kind))
    error = "SYSTEM_RUDI_ILLEGAL_MODE";
  else if (index > 0xFFFFFF)
    error = "SYSTEM_RUDI_OVERFLOW";
  if (error != nullptr) {
    yx_rx_var_fmt(1, "%d", kind);
    yx_rx_var_fmt(2, "%d", (int)index);
    yx_rx_var_fmt(3, "%d", (int)offset);
    yx_rabax("yx_RudiSet", error, __LINE__, kSource, nullptr);
  }
  // Kind 3, index 30, offset 16 gives 0x000000100000001E03.
  return (RUDI)offset << 32 | (RUDI)index << 8 | (RUDI)kind;
}

RUDI yx_RudiGenSet(uint32_t a, uint32_t b) {
  // Computed in 32 bits, so a large a never spills into the offset.
  uint32_t low = a * 256U + 1U;
  return (RUDI)b << 32 | low;
}

RUDI yx_RudiSetElement(int kind, uint32_t length, int decimals, ...) {
  // Kind and decimals are cut to their low byte before the lookup.
  int number = yx_XtypElementIndex(kind & 0xFF, length, decimals & 0xFF);
  return yx_RudiSet(6, 0, (uint32_t)number);
}

RUDI yx_RudiAdd(RUDI id, int64_t delta) {
  switch (RUDI_KIND(id)) {
  case 2: case 3: case 4: case 6: case 14: {
    // The sum wraps modulo 2^32, and the low word (kind and index) is kept: offset 16 with delta
    // -4 gives 12.
    uint32_t offset = RUDI_OFFSET(id) + (uint32_t)delta;
    return (id & 0xFFFFFFFFULL) | (RUDI)offset << 32;
  }
  default: invalid(id, "yx_RudiAdd");
  }
}

void *yx_Rudi(RUDI id) {
  unsigned kind = RUDI_KIND(id);
  // An empty or freed slot gives null and falls through to the raise.
  if (kind == 3 && RUDI_INDEX(id) >= RUDI_FIRST_SLOT_INDEX) {
    auto *block = static_cast<unsigned char *>(yx_RudiSlotBlock(RUDI_INDEX(id) - RUDI_FIRST_SLOT_INDEX));
    if (block != nullptr) return block + RUDI_OFFSET(id);
  } else if (kind == 6 && RUDI_OFFSET(id) < YX_XTYP_ELEMENT_COUNT) {
    return yx_XtypElement((int)RUDI_OFFSET(id));
  }
  invalid(id, "invalid_rudi");
}
