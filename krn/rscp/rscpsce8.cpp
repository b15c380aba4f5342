// EBCDIC conversions through the code page 500 tables.
#include "krn/rscp/rscpsce8.h"

#include <atomic>
#include <stdint.h>
#include <string.h>

#include "krn/rscp/rscpsc2.h"
#include "krn/rscp/rscpuc2.h"

namespace {

std::atomic<uint64_t> h_ToE8_err_cnt{0};

inline unsigned char e8ToA7(unsigned char c) {
  // Goes through the native form first; only native results below 0x80 are kept.
  unsigned char u = rscpuc2_E2U[c];
  return u >= 0x80 ? '#' : u;
}

// The table is only looked up for bytes below 0x80; higher bytes become 0x7B directly.
inline unsigned char a7ToE8(unsigned char c) { return c >= 0x80 ? 0x7B : rscpuc2_U2E[c]; }

// One front-to-back pass, so dst may equal src (the in-place forms).
template <unsigned char (*Map)(unsigned char)>
void mapBytes(char *dst, const char *src, int n) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
  unsigned char *d = reinterpret_cast<unsigned char *>(dst);
  // s[i] is read before d[i] is written, and no byte is read again. That is what lets dst equal
  // src.
  for (int i = 0; i < n; i++) {
    d[i] = Map(s[i]);
  }
}

inline unsigned char e2u(unsigned char c) { return rscpuc2_E2U[c]; }
inline unsigned char u2e(unsigned char c) { return rscpuc2_U2E[c]; }

// NUL maps to NUL in every direction, so the string forms map the NUL too.
template <unsigned char (*Map)(unsigned char)>
char *mapStringVola(const char *src) {
  // Mapping strlen + 1 bytes carries the terminator through the same table.
  int n = static_cast<int>(strlen(src)) + 1;
  char *buf = rscpuc_next_buff(n);
  mapBytes<Map>(buf, src, n);
  return buf;
}

template <unsigned char (*Map)(unsigned char)>
char *mapCountedVola(const char *src, int n) {
  // The counted forms map exactly n bytes and add no NUL.
  char *buf = rscpuc_next_buff(n);
  mapBytes<Map>(buf, src, n);
  return buf;
}

}  // namespace

// Masking keeps the table index in 0..255 for any int. For example, -1 uses entry 0xFF and 0x141
// uses entry 0x41.
int E8ToUc(int c) { return rscpuc2_E2U[c & 0xFF]; }
int E8ToB8(int c) { return rscpuc2_E2U[c & 0xFF]; }
int UcToE8(int c) { return rscpuc2_U2E[c & 0xFF]; }
int B8ToE8(int c) { return rscpuc2_U2E[c & 0xFF]; }
// The cast to unsigned char keeps the same low 8 bits as the masks above.
int A7ToE8(int c) { return a7ToE8(static_cast<unsigned char>(c)); }
int E8ToA7(int c) { return e8ToA7(static_cast<unsigned char>(c)); }

int UcsToE8s_ErrCnt(void) {
  // Cut to the low 32 bits in the same way as the 7-bit counter.
  return static_cast<int>(static_cast<uint32_t>(h_ToE8_err_cnt.load(std::memory_order_relaxed)));
}

void UcsToE8s_ErrReset(void) { h_ToE8_err_cnt.store(0, std::memory_order_relaxed); }

void E8sToUcs(KUV_UC *dst, const char *src) {
  // strlen + 1 so that the NUL is mapped and the result is terminated.
  mapBytes<e2u>(dst, src, static_cast<int>(strlen(src)) + 1);
}

void E8nToUcn(KUV_UC *dst, const char *src, int n) { mapBytes<e2u>(dst, src, n); }

int UcsToE8sCheck(char *dst, const KUV_UC *src) {
  // Every byte has a table entry, so the result is 0 whatever the input.
  mapBytes<u2e>(dst, src, static_cast<int>(strlen(src)) + 1);
  return 0;
}

int UcnToE8nCheck(char *dst, const KUV_UC *src, int n) {
  mapBytes<u2e>(dst, src, n);
  return 0;
}

// The substitute is ignored, because the table gives every byte a result.
void UcsToE8sSubst(char *dst, const KUV_UC *src, int subst) { UcsToE8sCheck(dst, src); }

void UcnToE8nSubst(char *dst, const KUV_UC *src, int n, int subst) { mapBytes<u2e>(dst, src, n); }

void UcnToE8n(char *dst, const KUV_UC *src, int n) { mapBytes<u2e>(dst, src, n); }

// The same buffer is passed as source and destination; mapBytes' single forward pass allows that.
void A7nToE8nInPlace(char *buf, int n) { mapBytes<a7ToE8>(buf, buf, n); }

void E8nToA7nInPlace(char *buf, int n) { mapBytes<e8ToA7>(buf, buf, n); }

char *E8sToUcsVola(const char *src) { return mapStringVola<e2u>(src); }
char *E8nToUcnVola(const char *src, int n) { return mapCountedVola<e2u>(src, n); }
char *UcsToE8sVola(const KUV_UC *src) { return mapStringVola<u2e>(src); }
char *UcnToE8nVola(const KUV_UC *src, int n) { return mapCountedVola<u2e>(src, n); }
char *E8sToA7sVola(const char *src) { return mapStringVola<e8ToA7>(src); }
char *E8nToA7nVola(const char *src, int n) { return mapCountedVola<e8ToA7>(src, n); }
char *A7sToE8sVola(const char *src) { return mapStringVola<a7ToE8>(src); }
char *A7nToE8nVola(const char *src, int n) { return mapCountedVola<a7ToE8>(src, n); }
