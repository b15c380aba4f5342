// Result ring, raw casts and overlap-testing copies.
#include "krn/rscp/rscpsc2.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct RingSlot {
  char *buf;
  int cap;
};

// Each thread has its own ring, so a result can never be handed to a second
// caller or freed under a reader on another thread. The ring itself is plain
// data: it stays addressable while the thread's exit handlers run.
struct Ring {
  RingSlot slot[RSCPUC_RING_SLOTS];
  int next;
  bool reaperArmed;
};
constinit thread_local Ring h_buf = {};

// Frees the calling thread's buffers when the thread ends. A ring request made
// by a later exit handler of the same thread still works; what it allocates
// is not freed.
struct RingReaper {
  bool armed = false;
  ~RingReaper() {
    for (RingSlot &s : h_buf.slot) {
      free(s.buf);
      s.buf = nullptr;
      s.cap = 0;
    }
  }
};
thread_local RingReaper ringReaper;

void armReaper() {
  h_buf.reaperArmed = true;
  ringReaper.armed = true;  // first use registers the destructor
}

}  // namespace

char *rscpuc_next_buff(int size) {
  Ring &r = h_buf;
  RingSlot &s = r.slot[r.next];
  r.next = r.next + 1 == RSCPUC_RING_SLOTS ? 0 : r.next + 1;
  if (s.cap >= size) {
    return s.buf;
  }
  if (!r.reaperArmed) {
    armReaper();
  }
  free(s.buf);
  s.buf = nullptr;
  s.cap = 0;
  char *p = static_cast<char *>(malloc(static_cast<size_t>(size)));
  if (p == nullptr) {
    abort();
  }
  s.buf = p;
  s.cap = size;
  return p;
}

void UcsToU2s(uint16_t *dst, const KUV_UC *src) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
  while ((*dst++ = *s++) != 0) {
  }
}

void UcnToU2n(uint16_t *dst, const KUV_UC *src, int n) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
  for (int i = 0; i < n; i++) {
    dst[i] = s[i];
  }
}

void NeutralUcnToUcn(KUV_UC *dst, const KUV_UC *src, size_t n) {
  if (dst != src) {
    memmove(dst, src, n);
  }
}

void UcnToNeutralUcn(KUV_UC *dst, const KUV_UC *src, size_t n) {
  NeutralUcnToUcn(dst, src, n);
}

int UcnToUcmbn(KUV_UC **dst, const KUV_UC *dstEnd, const KUV_UC **src, const KUV_UC *srcEnd) {
  ptrdiff_t room = dstEnd - *dst;
  ptrdiff_t rest = srcEnd - *src;
  ptrdiff_t n = room < rest ? room : rest;
  if (n > 0) {
    memmove(*dst, *src, static_cast<size_t>(n));
    *dst += n;
    *src += n;
  }
  return *src < srcEnd ? RSCPUC_TOOLONG : 0;
}

int UcmbnToUcn(KUV_UC **dst, const KUV_UC *dstEnd, const KUV_UC **src, const KUV_UC *srcEnd) {
  return UcnToUcmbn(dst, dstEnd, src, srcEnd);
}

int SwapUnicodeBuffer(void *buf, size_t len) { return 0; }

namespace {

bool rangesOverlap(const void *dst, const void *src, size_t len) {
  if (len == 0) {
    return false;
  }
  uintptr_t d = reinterpret_cast<uintptr_t>(dst);
  uintptr_t s = reinterpret_cast<uintptr_t>(src);
  return (s > d && s - d < len) || (s <= d && d - s < len);
}

void *checkedCopy(const char *name, void *dst, const void *src, size_t len, const char *file, int line) {
  if (!rangesOverlap(dst, src, len)) {
    return memcpy(dst, src, len);
  }
  fprintf(stderr, "%s overlapping - from: %p to: %p len: %d (%s:%d)\n", name, src, dst,
          static_cast<int>(len), file != nullptr ? file : "", line);
  memcpyChkFailed();
  // Allowed to go on: copy as if through a temporary, the only defined result.
  return memmove(dst, src, len);
}

}  // namespace

void *memcpyRChk(void *dst, const void *src, size_t len, const char *file, int line) {
  return checkedCopy("memcpyR", dst, src, len, file, line);
}

void *memcpyUChk(void *dst, const void *src, size_t len, const char *file, int line) {
  return checkedCopy("memcpyU", dst, src, len, file, line);
}

void memcpyChkFailed(void) {
  const char *v = getenv("KUVMEMCPYCHK");
  if (v != nullptr && strcmp(v, "0") == 0) {
    return;
  }
  abort();
}

int mblenU(const char *s, size_t n) { return mblen(s, n); }
