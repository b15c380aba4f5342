// 7-bit ASCII results in ring buffers.
#include "krn/rscp/rscpscal.h"

#include <string.h>

#include "krn/rscp/rscpsc2.h"
#include "krn/rscp/rscpsca7.h"

char *A7sToUcsVola(const char *src) {
  // The length includes the NUL, so the ring buffer gets a terminated copy.
  int n = static_cast<int>(strlen(src)) + 1;
  char *buf = rscpuc_next_buff(n);
  memcpy(buf, src, static_cast<size_t>(n));
  return buf;
}

char *A7nToUcnVola(const char *src, int n) {
  // With n of 0, a slot that was never used returns a null pointer. A7nToUcn then copies nothing.
  char *buf = rscpuc_next_buff(n);
  A7nToUcn(buf, src, n);
  return buf;
}

char *UcsToA7sVola(const KUV_UC *src) {
  int n = static_cast<int>(strlen(src)) + 1;
  char *buf = rscpuc_next_buff(n);
  // Converting strlen + 1 bytes carries the NUL through unchanged, which terminates the result.
  UcnToA7n(buf, src, n);
  return buf;
}

char *UcnToA7nVola(const KUV_UC *src, int n) {
  char *buf = rscpuc_next_buff(n);
  UcnToA7n(buf, src, n);
  return buf;
}
