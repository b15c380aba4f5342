// Fast network-text paths for overlapping buffers.
#include "krn/rscp/rscpsc6.h"

#include <string.h>

#include "krn/rscp/rscpsc2.h"

namespace {

template <typename D, typename S>
int viaRing(int (*plain)(D *, int, int *, const S *), D *dst, int size, int *outLen, const S *src) {
  // Below 1 the plain form writes nothing, sets *outLen to 0 when outLen is not null and returns
  // 32. No ring buffer is taken.
  if (size < 1) {
    return plain(dst, size, outLen, src);
  }
  int n = 0;
  // The plain form converts into a ring buffer and never touches dst, so all of src is read before
  // dst is written. It always puts a NUL after its n bytes, so the n + 1 bytes copied back fit in
  // `size`.
  D *tmp = rscpuc_next_buff(size);
  int rc = plain(tmp, size, &n, src);
  memcpy(dst, tmp, static_cast<size_t>(n) + 1);
  if (outLen != nullptr) {
    *outLen = n;
  }
  return rc;
}

template <typename D, typename S>
int counted(int (*core)(const void *, D **, const D *, const S **, const S *), D *dst, int size,
            int *outLen, const S *src, int length) {
  D *d = dst;
  // A negative size or length is clamped to 0. With size 0 and a positive length nothing is copied
  // and the result is 32; with length 0 the result is 0.
  int rc = core(nullptr, &d, dst + (size > 0 ? size : 0), &src, src + (length > 0 ? length : 0));
  if (outLen != nullptr) {
    *outLen = static_cast<int>(d - dst);
  }
  return rc;
}

}  // namespace

int UcsToUtf8sFastOverlap(char *dst, int size, int *outLen, const KUV_UC *src) {
  return viaRing(UcsToUtf8sFast, dst, size, outLen, src);
}

int Utf8sToUcsFastOverlap(KUV_UC *dst, int size, int *outLen, const char *src) {
  return viaRing(Utf8sToUcsFast, dst, size, outLen, src);
}

int UcnToUtf8nFastOverlap_2(char *dst, int size, int *outLen, const KUV_UC *src, int length) {
  return counted(UcnToUtf8nCPFast, dst, size, outLen, src, length);
}

int Utf8nToUcnFastOverlap_2(KUV_UC *dst, int size, int *outLen, const char *src, int length) {
  return counted(Utf8nToUcnCPFast, dst, size, outLen, src, length);
}
