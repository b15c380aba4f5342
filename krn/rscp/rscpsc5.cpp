// Fast network-text paths.
#include "krn/rscp/rscpsc5.h"

#include <string.h>

#include "krn/rscp/rscpsca7.h"

namespace {

// Single pass, front to back: dst may equal src.
template <bool Counted, typename D, typename S>
int fastCore(D **dst, const D *dstEnd, const S **src, const S *srcEnd) {
  // Works on local copies of both cursors and stores them back after the loop, so the caller sees
  // how far each side got even when the copy stopped early.
  D *d = *dst;
  const S *s = *src;
  for (; s < srcEnd && d < dstEnd; s++, d++) {
    unsigned char c = static_cast<unsigned char>(*s);
    // On the counted way UcToA7 returns '#' and also bumps the shared 7-bit error counter. The
    // other way writes '#' directly, so nothing is counted.
    if (c >= 0x80) {
      c = Counted ? static_cast<unsigned char>(UcToA7(c)) : '#';
    }
    *d = static_cast<D>(c);
  }
  *dst = d;
  *src = s;
  // Running out of destination while source remains gives 32. For example, 5 source bytes and room
  // for 3: both cursors move by 3 and the result is 32. When both ends are reached together the
  // result is 0.
  return s == srcEnd ? 0 : RSCPUC_TOOLONG;
}

template <bool Counted, typename D, typename S>
int fastString(D *dst, int size, int *outLen, const S *src) {
  if (size < 1) {  // not even room for the NUL: write nothing
    if (outLen != nullptr) {
      *outLen = 0;
    }
    return RSCPUC_TOOLONG;
  }
  const S *srcEnd = src + strlen(src);
  D *d = dst;
  // The end given to the core is one byte short of the buffer, which keeps the last byte for the
  // NUL. For example, size 4 and "hello" give "hel", a NUL, *outLen 3 and 32.
  int rc = fastCore<Counted>(&d, dst + (size - 1), &src, srcEnd);
  *d = '\0';
  if (outLen != nullptr) {
    *outLen = static_cast<int>(d - dst);
  }
  return rc;
}

}  // namespace

int Utf8nToUcnCPFast(const void *ignored, KUV_UC **dst, const KUV_UC *dstEnd, const char **src,
                     const char *srcEnd) {
  return fastCore<false>(dst, dstEnd, src, srcEnd);
}

int UcnToUtf8nCPFast(const void *ignored, char **dst, const char *dstEnd, const KUV_UC **src,
                     const KUV_UC *srcEnd) {
  return fastCore<true>(dst, dstEnd, src, srcEnd);
}

int UcsToUtf8sFast(char *dst, int size, int *outLen, const KUV_UC *src) {
  return fastString<true>(dst, size, outLen, src);
}

int Utf8sToUcsFast(KUV_UC *dst, int size, int *outLen, const char *src) {
  return fastString<false>(dst, size, outLen, src);
}
