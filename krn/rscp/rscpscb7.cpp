// Byte text.
#include "krn/rscp/rscpscb7.h"

#include <string.h>

#include "krn/rscp/rscpscal.h"
#include "krn/rscp/rscpsca7.h"

int B8ToA7(int c) { return UcToA7(c); }

// Bytes are copied unchanged, and n of 0 or less copies nothing.
void UcnToB7n(char *dst, const KUV_UC *src, int n) { A7nToUcn(dst, src, n); }

int UcsToB7s(char *dst, const KUV_UC *src) {
  // There is no 7-bit check: bytes with bit 7 set are copied as they are.
  strcpy(dst, src);
  return 0;
}

char *UcsToB7sVola(const KUV_UC *src) { return A7sToUcsVola(src); }
