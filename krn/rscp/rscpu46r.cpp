// UCS-4 to and from UTF-16.
#include "krn/rscp/rscpu46r.h"

#include "krn/rscp/rscpu8.h"

using namespace rscpu;

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpu46r.cpp $";

// Stops before a value whose units do not all fit, with the cursors left on it, so a retry with
// more room resumes there. Example: U+1F600 becomes 0xD83D then 0xDE00.
int U4nToUtf16n(const uint32_t **src, const uint32_t *srcEnd, uint16_t **dst,
                uint16_t *dstEnd) {
  const uint32_t *s = *src;
  uint16_t *d = *dst;
  const Stop *stop = nullptr;
  for (; s < srcEnd; ++s) {
    uint32_t v = *s;
    if (v > kMaximumUTF16) v = rscpReplacementCharacter;
    const ptrdiff_t need = v > kMaximumUCS2 ? 2 : 1;
    if (dstEnd - d < need) {
      stop = &kDestFull;
      break;
    }
    if (need == 1) {
      *d++ = static_cast<uint16_t>(v);
    } else {
      *d++ = static_cast<uint16_t>(0xD800 + ((v - 0x10000) >> 10));
      *d++ = static_cast<uint16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  *src = s;
  *dst = d;
  return stop ? report(kWhat, *stop) : 0;
}

int Utf16nToU4n(const uint16_t **src, const uint16_t *srcEnd, uint32_t **dst,
                uint32_t *dstEnd) {
  const uint16_t *s = *src;
  uint32_t *d = *dst;
  const Stop *stop = nullptr;
  while (s < srcEnd) {
    const uint32_t c = *s;
    // A high surrogate as the last unit is held back before the destination check, left for the
    // next piece of input.
    const bool last = srcEnd - s < 2;
    if (isHigh(c) && last) {
      stop = &kHalfEndU4;
      break;
    }
    if (d >= dstEnd) {
      stop = &kDestFull;
      break;
    }
    // Only a high unit followed by a low one forms a pair; any other surrogate passes through as
    // its own value.
    if (isHigh(c) && isLow(s[1])) {
      *d++ = pairValue(c, s[1]);
      s += 2;
    } else {
      *d++ = c;
      ++s;
    }
  }
  *src = s;
  *dst = d;
  // Both cursors are written back on every path; a stop, if any, goes to report for the result.
  return stop ? report(kWhat, *stop) : 0;
}
