// Fuzz target over storage replies: one record's data through the integer
// and text parsers, and a whole reply block through the long-text reader.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "krn/adtl/adtlxx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  unsigned char rec[AD_DATA_LEN] = {};
  memcpy(rec, data, size < AD_DATA_LEN ? size : AD_DATA_LEN);
  char *name = nullptr, *text = nullptr;
  int ns = 0, nl = -1, ts = 0, tl = -1;
  int32_t v[10];
  if (AdtlStrgRspGetIntg(rec, &name, &ns, &nl, v) == 0 && (nl < 0 || nl > 20))
    abort();
  if (AdtlStrgRspGetText(rec, &name, &ns, &nl, &text, &ts, &tl) == 0 && (tl < 0 || tl > 40))
    abort();
  AdXStrgLoadBalance(rec);
  AdtlStrgGetType(rec);
  // The whole input as a block, in an exact buffer.
  std::vector<unsigned char> blk(data, data + size);
  tl = -1;
  text = nullptr;
  if (AdtlStrgRspGetLongText(blk.data(), static_cast<int>(size), &name, &ns, &nl, &text, &ts, &tl) == 0 &&
      text != nullptr && (tl < 0 || tl > 200))
    abort();
  return 0;
}
