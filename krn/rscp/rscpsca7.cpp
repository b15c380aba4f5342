// Native text to and from 7-bit ASCII.
#include "krn/rscp/rscpsca7.h"

#include <atomic>
#include <stdint.h>
#include <string.h>

namespace {

// Bytes replaced by '#' on the counted paths. Relaxed atomic: a statistic that
// many threads bump, never a synchronisation point.
std::atomic<uint64_t> h_ToA7_err_cnt{0};

// A substitute with bit 7 set falls back to '#'. For example, 0xE9 gives '#', while '?' stays '?'.
inline unsigned char subst7(int subst) {
  return (subst & 0x80) != 0 ? '#' : static_cast<unsigned char>(subst);
}

}  // namespace

int UcToA7(int c) {
  if ((c & 0x80) != 0) {
    // A relaxed increment is enough here: only the total matters, and no other data is ordered by
    // it.
    h_ToA7_err_cnt.fetch_add(1, std::memory_order_relaxed);
    return '#';
  }
  return c;
}

int UcsToA7s_ErrCnt(void) {
  // The 64-bit count is cut to its low 32 bits and then read as int. For example, 2^32 + 5 reads
  // as 5.
  return static_cast<int>(static_cast<uint32_t>(h_ToA7_err_cnt.load(std::memory_order_relaxed)));
}

void UcsToA7s_ErrReset(void) { h_ToA7_err_cnt.store(0, std::memory_order_relaxed); }

void A7sToUcs(KUV_UC *dst, const char *src) { strcpy(dst, src); }

void A7nToUcn(KUV_UC *dst, const char *src, int n) {
  if (n > 0) {
    memcpy(dst, src, static_cast<size_t>(n));
  }
}

int UcsToA7sCheck(char *dst, const KUV_UC *src) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
  // Bytes are copied one by one until the NUL. On the first byte of 0x80 or more its slot gets a
  // NUL instead, so dst holds the 7-bit prefix as a terminated string.
  for (;; s++, dst++) {
    if (*s >= 0x80) {
      *dst = '\0';
      return 1;
    }
    if ((*dst = static_cast<char>(*s)) == '\0') {
      return 0;
    }
  }
}

int UcnToA7nCheck(char *dst, const KUV_UC *src, int n) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
  for (int i = 0; i < n; i++) {
    // The counted form stops without terminating. The bytes before the high one are already
    // written and the rest of dst is left as it was.
    if (s[i] >= 0x80) {
      return 1;
    }
    dst[i] = static_cast<char>(s[i]);
  }
  return 0;
}

void UcnToA7nSubst(char *dst, const KUV_UC *src, int n, int subst) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
  unsigned char sub = subst7(subst);
  for (int i = 0; i < n; i++) {
    dst[i] = static_cast<char>(s[i] >= 0x80 ? sub : s[i]);
  }
}

void UcsToA7sSubst(char *dst, const KUV_UC *src, int subst) {
  // The length includes the NUL, which is below 0x80, so the terminator is copied unchanged.
  UcnToA7nSubst(dst, src, static_cast<int>(strlen(src)) + 1, subst);
}

// Goes through the substitute path rather than UcToA7, which is why these replacements are not
// counted.
void UcnToA7n(char *dst, const KUV_UC *src, int n) { UcnToA7nSubst(dst, src, n, '#'); }
