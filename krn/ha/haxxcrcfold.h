// CRC-32 (polynomial 0x04C11DB7) over long inputs by carry-less
// multiplication: the bytes are folded, 64 at a time in four lanes, into 16
// bytes that leave the same CRC from a zero register, so the caller finishes
// them and the tail with its own byte tables. Both bit orders: reflected (the
// common CRC-32) and plain (CRC-32/BZIP2). Only where the processor has
// PCLMULQDQ; haCrcFoldUsable() says so at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HA_CRC_FOLD 1
#endif

namespace hacrcfold {

// x^e mod P, with bit i the coefficient of x^i.
constexpr uint32_t xPowMod(unsigned e) {
  uint32_t r = 1;
  for (unsigned i = 0; i < e; i++) r = (r & 0x80000000U) != 0 ? (r << 1) ^ 0x04C11DB7U : r << 1;
  return r;
}

constexpr uint32_t reverse32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; i++) r |= ((v >> i) & 1U) << (31 - i);
  return r;
}

// The multipliers that carry a 128-bit block d bits further. Plain order:
// the low half (x^0..x^63) by x^d, the high half by x^(d+64). Reflected
// order, where bit k of a lane stands for x^(63-k) and a product comes out
// one degree up: the low lane (the high-degree half) by x^(d+63), the high
// lane by x^(d-1).
struct Keys {
  uint64_t lo, hi;
};
constexpr Keys plainKeys(unsigned d) { return {xPowMod(d), xPowMod(d + 64)}; }
constexpr Keys reflectedKeys(unsigned d) {
  return {uint64_t(reverse32(xPowMod(d + 63))) << 32, uint64_t(reverse32(xPowMod(d - 1))) << 32};
}

} // namespace hacrcfold

#ifdef HA_CRC_FOLD

inline bool haCrcFoldUsable() {
  static const bool usable = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return usable;
}

namespace hacrcfold {

__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Plain order reads each block most significant byte first.
template <bool Reflected> __attribute__((target("pclmul,ssse3"))) inline __m128i load(const unsigned char *q) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  if constexpr (Reflected) return v;
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Folds reg (the running register, not complemented) and n bytes, n >= 64 and
// a multiple of 16, into out.
template <bool Reflected>
__attribute__((target("pclmul,ssse3"))) void foldBlocks(uint32_t reg, const unsigned char *p, size_t n,
                                                         unsigned char out[16]) {
  constexpr Keys k4 = Reflected ? reflectedKeys(512) : plainKeys(512);
  constexpr Keys k1 = Reflected ? reflectedKeys(128) : plainKeys(128);
  const __m128i keys4 = _mm_set_epi64x(int64_t(k4.hi), int64_t(k4.lo));
  const __m128i keys1 = _mm_set_epi64x(int64_t(k1.hi), int64_t(k1.lo));
  __m128i x0 = load<Reflected>(p), x1 = load<Reflected>(p + 16), x2 = load<Reflected>(p + 32),
          x3 = load<Reflected>(p + 48);
  const __m128i r = _mm_cvtsi32_si128(int(reg));
  x0 = _mm_xor_si128(x0, Reflected ? r : _mm_slli_si128(r, 12));
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x0 = fold(x0, keys4, load<Reflected>(p));
    x1 = fold(x1, keys4, load<Reflected>(p + 16));
    x2 = fold(x2, keys4, load<Reflected>(p + 32));
    x3 = fold(x3, keys4, load<Reflected>(p + 48));
  }
  __m128i x = fold(fold(fold(x0, keys1, x1), keys1, x2), keys1, x3);
  for (; n >= 16; n -= 16, p += 16) x = fold(x, keys1, load<Reflected>(p));
  // The residue goes back in the bytes' own order: the same swap undoes it.
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), x);
  if constexpr (!Reflected) _mm_storeu_si128(reinterpret_cast<__m128i *>(out), load<false>(out));
}

} // namespace hacrcfold

#else

inline bool haCrcFoldUsable() { return false; }

namespace hacrcfold {
template <bool Reflected> void foldBlocks(uint32_t, const unsigned char *, size_t, unsigned char *) {}
} // namespace hacrcfold

#endif
