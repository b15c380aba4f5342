// SHA-1 and SHA-256 on the x86 SHA instructions, and the choice between
// them (and SHA-512's AVX2 code) and the portable code, made once from CPUID.
#include "krn/ha/haxxsha.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define HA_SHA_X86 1
#endif

namespace {

#ifdef HA_SHA_X86

// Lets these functions use the SHA, SSE4.1 and SSSE3 instructions whatever the build's baseline;
// they may run only after cpuHasSha has confirmed all three.
#define HA_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Runs n 64-byte blocks through the SHA-256 compression and updates the eight words of H in place.
HA_SHA_TARGET void sha256Ni(uint32_t *H, const uint8_t *p, size_t n) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(H)), 0xB1);
  // The shuffles, the alignr and the blend regroup H[0..7] so that s0 holds the ABEF half and s1
  // the CDGH half; the stores after the loop undo the same regrouping.
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(H + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);
  s1 = _mm_blend_epi16(s1, t, 0xF0);
  for (; n > 0; --n, p += 64) {
    const __m128i save0 = s0, save1 = s1;
    __m128i m[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i w;
      if (g < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g)), swap);
      } else {
        // Each group of four schedule words comes from the four previous groups kept in m: msg1
        // mixes groups g-4 and g-3, the alignr adds the words seven back from groups g-2 and g-1,
        // and msg2 finishes with group g-1.
        w = _mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]);
        w = _mm_add_epi32(w, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
        w = _mm_sha256msg2_epu32(w, m[(g + 3) & 3]);
      }
      m[g & 3] = w;
      // _mm_load_si128 needs kSha256K to be 16-byte aligned; group g takes the constants of rounds
      // 4g to 4g+3.
      __m128i k = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i *>(ha_sha::kSha256K + 4 * g)));
      s1 = _mm_sha256rnds2_epu32(s1, s0, k);
      // Each rnds2 does two rounds with the low two words of k, so the second call takes the upper
      // pair moved down by the 0x0E shuffle.
      s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(k, 0x0E));
    }
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }
  t = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(H), _mm_blend_epi16(t, s1, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(H + 4), _mm_alignr_epi8(s1, t, 8));
}

HA_SHA_TARGET void sha1Ni(uint32_t *H, const uint8_t *p, size_t n) {
  const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(H)), 0x1B);
  __m128i e = _mm_set_epi32(int(H[4]), 0, 0, 0);
  for (; n > 0; --n, p += 64) {
    const __m128i saveAbcd = abcd, saveE = e;
    __m128i m[4];
    __m128i prev = abcd; // the state before the last four rounds
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g) {
      __m128i w;
      if (g < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g)), swap);
      } else {
        w = _mm_sha1msg1_epu32(m[g & 3], m[(g + 1) & 3]);
        w = _mm_xor_si128(w, m[(g + 2) & 3]);
        w = _mm_sha1msg2_epu32(w, m[(g + 3) & 3]);
      }
      m[g & 3] = w;
      // The first group adds E to the words directly; later groups derive E from the A value four
      // rounds back, which sha1nexte rotates left by 30 before adding.
      __m128i ein = g == 0 ? _mm_add_epi32(e, w) : _mm_sha1nexte_epu32(prev, w);
      prev = abcd;
      // g/5 picks the round function for 20 rounds at a time, five groups of four; the switch is
      // there because the selector must be a compile-time constant.
      switch (g / 5) {
      case 0: abcd = _mm_sha1rnds4_epu32(abcd, ein, 0); break;
      case 1: abcd = _mm_sha1rnds4_epu32(abcd, ein, 1); break;
      case 2: abcd = _mm_sha1rnds4_epu32(abcd, ein, 2); break;
      default: abcd = _mm_sha1rnds4_epu32(abcd, ein, 3); break;
      }
    }
    // The E due after the last four rounds, plus the block's starting E.
    e = _mm_sha1nexte_epu32(prev, saveE);
    abcd = _mm_add_epi32(abcd, saveAbcd);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(H), _mm_shuffle_epi32(abcd, 0x1B));
  H[4] = uint32_t(_mm_extract_epi32(e, 3));
}

// CPUID leaf 1 ECX bits 9 and 19 are SSSE3 and SSE4.1, and leaf 7 EBX bit 29 is the SHA
// extensions; an unavailable leaf gives false.
bool cpuHasSha() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}

#if defined(__x86_64__)
// The compiler's check also asks whether the system saves the vector state.
bool cpuHasAvx2Bmi2() {
  // Needed because this can run from a static initialiser, before the compiler's own CPU detection
  // has run.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}
#endif

#else

bool cpuHasSha() { return false; }

#endif

// Zero in static storage until pick fills it, so a null field marks a choice not yet made.
struct Choice {
  ha_sha::Blocks32 sha1, sha256;
  ha_sha::Blocks64 sha512;
};

Choice pick(bool hardware) {
  Choice c = {ha_sha::sha1BlocksPortable, ha_sha::sha256BlocksPortable, ha_sha::sha512BlocksPortable};
#ifdef HA_SHA_X86
  if (hardware && cpuHasSha()) {
    c.sha1 = sha1Ni;
    c.sha256 = sha256Ni;
  }
#if defined(__x86_64__)
  if (hardware && cpuHasAvx2Bmi2()) c.sha512 = ha_sha::sha512BlocksAvx2;
#endif
#endif
  return c;
}

Choice g_choice = pick(true);

} // namespace

// Static initialisers of other modules may hash before this one ran.
void ha_sha::sha1Blocks(uint32_t *H, const uint8_t *p, size_t n) {
  // pick fills all three fields, so testing the one about to be called is enough.
  if (g_choice.sha1 == nullptr) g_choice = pick(true);
  g_choice.sha1(H, p, n);
}

void ha_sha::sha256Blocks(uint32_t *H, const uint8_t *p, size_t n) {
  if (g_choice.sha256 == nullptr) g_choice = pick(true);
  g_choice.sha256(H, p, n);
}

void ha_sha::sha512Blocks(uint64_t *H, const uint8_t *p, size_t n) {
  if (g_choice.sha512 == nullptr) g_choice = pick(true);
  g_choice.sha512(H, p, n);
}

// Only kAccelPortable and kAccelAuto choose again; any other mode just makes sure a choice exists.
// SHA-256 is not tested because pick sets it together with SHA-1.
int ha_sha::shaAccel(int mode) {
  if (mode == kAccelPortable || mode == kAccelAuto) g_choice = pick(mode == kAccelAuto);
  else if (g_choice.sha1 == nullptr) g_choice = pick(true);
  return g_choice.sha1 != ha_sha::sha1BlocksPortable || g_choice.sha512 != ha_sha::sha512BlocksPortable;
}
