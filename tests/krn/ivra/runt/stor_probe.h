// Counters of the storage module as one value, for before-and-after checks.
#pragma once

#include <stdint.h>

#include "krn/ivra/runt/yxstor0.h"

struct StorStats {
  uint64_t blocks = 0, bytes = 0, max_blocks = 0, max_bytes = 0;
  static StorStats Now() {
    StorStats s;
    rstg_get_stats(&s.blocks, &s.bytes, &s.max_blocks, &s.max_bytes);
    return s;
  }
};
