// SHA-512 message digest and the compression function it shares with SHA-384.
#include "krn/ha/haxxsha5.h"

#include "krn/ha/haxxsha.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint64_t K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

constexpr uint64_t kIV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                             0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

struct Sigma {
  static uint64_t S0(uint64_t x) { return ha_sha::rotr(x, 28) ^ ha_sha::rotr(x, 34) ^ ha_sha::rotr(x, 39); }
  static uint64_t S1(uint64_t x) { return ha_sha::rotr(x, 14) ^ ha_sha::rotr(x, 18) ^ ha_sha::rotr(x, 41); }
  static uint64_t s0(uint64_t x) { return ha_sha::rotr(x, 1) ^ ha_sha::rotr(x, 8) ^ (x >> 7); }
  static uint64_t s1(uint64_t x) { return ha_sha::rotr(x, 19) ^ ha_sha::rotr(x, 61) ^ (x >> 6); }
};

} // namespace

void ha_sha::sha512BlocksPortable(uint64_t *H, const uint8_t *p, size_t n) {
  ha_sha::sha2Blocks<uint64_t, 80, Sigma>(H, p, n, K);
}

#if defined(__x86_64__)
// The rounds are a serial chain on the general registers, so the message
// schedule goes to the vector unit beside them: each 128-bit lane holds two
// consecutive words of one block, the low lane one block and the high lane
// the next, as the schedule's recurrence reaches back only two words.
#define HA_SHA5_TARGET __attribute__((target("avx2,bmi2")))

namespace {

template <int N>
HA_SHA5_TARGET inline __m256i rotr(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
}

// A rotation by whole bytes is one byte shuffle instead of two shifts and an or.
HA_SHA5_TARGET inline __m256i rotr8(__m256i x) {
  const __m256i bytes = _mm256_set_epi64x(0x080f0e0d0c0b0a09LL, 0x0007060504030201LL, 0x080f0e0d0c0b0a09LL,
                                          0x0007060504030201LL);
  return _mm256_shuffle_epi8(x, bytes);
}

HA_SHA5_TARGET inline __m256i s0(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr<1>(x), rotr8(x)), _mm256_srli_epi64(x, 7));
}

HA_SHA5_TARGET inline __m256i s1(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr<19>(x), rotr<61>(x)), _mm256_srli_epi64(x, 6));
}

// Words 2g and 2g + 1 of both blocks from the eight pairs before them; x is
// the ring of pairs, x[g % 8] holding words 2g - 16 and 2g - 15.
HA_SHA5_TARGET inline __m256i nextPair(const __m256i *x, int g) {
  __m256i w15 = _mm256_alignr_epi8(x[(g + 1) & 7], x[g & 7], 8);
  __m256i w7 = _mm256_alignr_epi8(x[(g + 5) & 7], x[(g + 4) & 7], 8);
  return _mm256_add_epi64(_mm256_add_epi64(x[g & 7], s0(w15)), _mm256_add_epi64(w7, s1(x[(g + 7) & 7])));
}

HA_SHA5_TARGET inline __m256i withK(__m256i w, int g) {
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(K + 2 * g));
  return _mm256_add_epi64(w, _mm256_broadcastsi128_si256(k));
}

// Two blocks per pass: the schedule of both is computed while the first
// block's rounds run, and the second block's rounds read it afterwards. wk
// holds W + K by pairs, wk[4g .. 4g + 1] of the first block and
// wk[4g + 2 .. 4g + 3] of the second. A lone last block fills both lanes.
HA_SHA5_TARGET __attribute__((flatten)) void sha512Avx2(uint64_t *H, const uint8_t *p, size_t n) {
  const __m256i swap = _mm256_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL, 0x08090a0b0c0d0e0fLL,
                                         0x0001020304050607LL);
  alignas(32) uint64_t wk[4 * 40];
  while (n > 0) {
    const uint8_t *second = n > 1 ? p + 128 : p;
    __m256i x[8];
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
      __m256i m = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g))),
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(second + 16 * g)), 1);
      x[g] = _mm256_shuffle_epi8(m, swap);
      _mm256_store_si256(reinterpret_cast<__m256i *>(wk + 4 * g), withK(x[g], g));
    }
    // The rounds read W + K back from memory, as an operand of their add;
    // left to itself the compiler takes each word out of the vector
    // registers instead, which costs more.
    const uint64_t *in = wk;
    asm("" : "+r"(in));
    // Loops of sixteen rounds (a whole turn of the ring, so every pass uses
    // the same registers) keep the code small, which ran faster than eighty
    // unrolled rounds. The second block's words sit two places after the
    // first's.
    auto sixteen = [](ha_sha::Working<uint64_t, Sigma> &s, const uint64_t *r) {
#pragma GCC unroll 16
      for (int t = 0; t < 16; ++t) s.round(r[4 * (t / 2) + (t & 1)]);
    };
    ha_sha::Working<uint64_t, Sigma> s(H);
    for (int g0 = 0; g0 < 32; g0 += 8) {
#pragma GCC unroll 8
      for (int g = g0; g < g0 + 8; ++g) {
        x[g & 7] = nextPair(x, g + 8);
        _mm256_store_si256(reinterpret_cast<__m256i *>(wk + 4 * (g + 8)), withK(x[g & 7], g + 8));
        s.round(in[4 * g]);
        s.round(in[4 * g + 1]);
      }
    }
    sixteen(s, in + 4 * 32);
    s.addTo(H);
    if (n == 1) break;
    ha_sha::Working<uint64_t, Sigma> s2(H);
    for (const uint64_t *r = in + 2; r < in + 4 * 40; r += 4 * 8) sixteen(s2, r);
    s2.addTo(H);
    p += 256;
    n -= 2;
  }
  explicit_bzero(wk, sizeof(wk));
}

} // namespace

void ha_sha::sha512BlocksAvx2(uint64_t *H, const uint8_t *p, size_t n) { sha512Avx2(H, p, n); }
#endif

void haSHA512Compress(uint64_t *H, const uint8_t *block) { ha_sha::sha512Blocks(H, block, 1); }

int haSHA512Reset(HA_SHA512_CTX *c) { return ha_sha::reset(c, kIV); }

int haSHA512Input(HA_SHA512_CTX *c, const unsigned char *data, unsigned int length) {
  return ha_sha::input<HA_SHA512_CTX, ha_sha::sha512Blocks>(c, data, length);
}

int haSHA512Result(HA_SHA512_CTX *c, unsigned char *digest) {
  return ha_sha::result<HA_SHA512_CTX, ha_sha::sha512Blocks, 64>(c, digest);
}
