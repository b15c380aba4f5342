// Helpers for table tests: a header in test memory, lines stamped with their
// number, and the page walk.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "krn/ivra/runt/yxtsv.h"

// A table header owned by the test; the table is freed with it.
struct Tab {
  TABH h;
  Tab(uint32_t leng, uint32_t n) { yx_tInitFlat(&h, leng, n); }
  ~Tab() { yx_tFreeFlat(&h); }
  Tab(const Tab &) = delete;
  Tab &operator=(const Tab &) = delete;
  TABH *operator->() { return &h; }
  operator TABH *() { return &h; }
};

// Writes v into the first 4 bytes of a line and fills the rest from it.
inline void Stamp(void *line, uint32_t leng, uint32_t v) {
  auto *b = static_cast<unsigned char *>(line);
  for (uint32_t i = 0; i < leng; i++) b[i] = (unsigned char)(v * 7 + i);
  if (leng >= 4) memcpy(b, &v, 4);
}
inline bool Stamped(const void *line, uint32_t leng, uint32_t v) {
  std::vector<unsigned char> want(leng);
  Stamp(want.data(), leng, v);
  return memcmp(want.data(), line, leng) == 0;
}
inline uint32_t StampOf(const void *line) {
  uint32_t v;
  memcpy(&v, line, 4);
  return v;
}

struct Page {
  void *addr;
  uint64_t bytes, lineBytes;
};
inline std::vector<Page> Pages(const TABH *t) {
  std::vector<Page> v;
  for (uint32_t n = 0;; n++) {
    Page p{nullptr, 0, 0};
    yx_tGetPageAddrLeng(t, n, &p.addr, &p.bytes, &p.lineBytes);
    if (p.addr == nullptr) return v;
    v.push_back(p);
  }
}

// The stamps of the lines in logical order.
inline std::vector<uint32_t> Stamps(TABH *t) {
  std::vector<uint32_t> v;
  for (uint32_t n = 1; n <= t->fill; n++) v.push_back(StampOf(yx_tget(t, n)));
  return v;
}
