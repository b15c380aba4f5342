// UTF-16 to UTF-16 with unpaired surrogates replaced.
#include "krn/rscp/rscpu66r.h"

#include "krn/rscp/rscpu8.h"

using namespace rscpu;

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpu66r.cpp $";

int Utf16nToUtf16n(const uint16_t **src, const uint16_t *srcEnd, uint16_t **dst,
                   uint16_t *dstEnd) {
  const uint16_t *s = *src;
  uint16_t *d = *dst;
  int rc = 0;
  while (s < srcEnd) {
    uint16_t c = *s;
    if (isHigh(c) && srcEnd - s >= 2 && isLow(s[1])) {
      if (dstEnd - d < 2) break;
      *d++ = c;
      *d++ = s[1];
      s += 2;
      continue;
    }
    if (isHigh(c) && srcEnd - s < 2) {
      // Left for the caller to append the low half: a pair split between two
      // pieces of input comes out as in one piece.
      *src = s;
      *dst = d;
      return report(kWhat, kHalfEnd);
    }
    const Stop *half = nullptr;
    if (isHigh(c))
      half = &kHalfMiddle;
    else if (isLow(c))
      half = &kHalfLow;
    if (half) {
      rc = report(kWhat, *half);
      c = '#';
    }
    if (d >= dstEnd) break;
    *d++ = c;
    ++s;
  }
  *src = s;
  *dst = d;
  return s < srcEnd ? report(kWhat, kDestFull) : rc;
}
