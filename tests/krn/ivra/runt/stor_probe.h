// Counters of the storage module as one value, for before-and-after checks.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "krn/ivra/runt/yxstor0.h"

struct StorStats {
  uint64_t blocks = 0, bytes = 0, max_blocks = 0, max_bytes = 0;
  static StorStats Now() {
    StorStats s;
    rstg_get_stats(&s.blocks, &s.bytes, &s.max_blocks, &s.max_bytes);
    return s;
  }
};

// An allocator for rstg_set_alloc_f that, once armed, lets `allowed` more
// allocations through and fails the others.
namespace stor_probe {
inline int failing, allowed;
inline void *FailingAlloc(void *p, size_t size) {
  if (size == 0) {
    free(p);
    return nullptr;
  }
  if (failing && allowed-- <= 0) return nullptr;
  return p ? realloc(p, size) : malloc(size);
}
} // namespace stor_probe
