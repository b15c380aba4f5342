// Fixed-field copies.
#include "krn/rscp/rscpsc4.h"

#include <string.h>

namespace {

void fill(KUV_UC *dst, int width, const KUV_UC *src, size_t len) {
  size_t w = static_cast<size_t>(width);
  if (len > w) {
    len = w;
  }
  if (len > 0) {
    memmove(dst, src, len);  // the two fields may overlap
  }
  memset(dst + len, ' ', w - len);
}

}  // namespace

void rscpuc_strfcpy(KUV_UC *dst, const KUV_UC *src, int width) {
  if (width <= 0) {
    return;
  }
  fill(dst, width, src, src == nullptr ? 0 : strnlen(src, static_cast<size_t>(width)));
}

void rscpuc_strffcpy(KUV_UC *dst, int width, const KUV_UC *src, int length) {
  if (width <= 0 || (src == nullptr && length == 0)) {
    return;
  }
  // A negative length is treated as an empty source.
  fill(dst, width, src, src == nullptr || length < 0 ? 0 : static_cast<size_t>(length));
}
