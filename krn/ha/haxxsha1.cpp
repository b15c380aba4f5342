// SHA-1 message digest.
#include "krn/ha/haxxsha1.h"

#include "flat/kuvcoding.h"
#include "krn/ha/haxxsha.h"

namespace {

// Callers pass 1, 5 or 30.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t kIV[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

} // namespace

void ha_sha::sha1BlocksPortable(uint32_t *H, const uint8_t *p, size_t n) {
  uint32_t w[16];
  for (; n > 0; --n, p += 64) {
    uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4];
    // f is computed from b, c and d before the step changes them.
    auto step = [&](uint32_t f, uint32_t k, uint32_t wt) {
      uint32_t temp = rotl(a, 5) + f + e + k + wt;
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = temp;
    };
    auto next = [&](int t) {
      // W[t] is rotl1 of W[t-3], W[t-8], W[t-14] and W[t-16] XORed, all taken mod 16, so it
      // overwrites W[t-16]'s slot. For t = 16 that is slots 13, 8, 2 and 0.
      uint32_t wt = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
      w[t & 15] = wt;
      return wt;
    };
#pragma GCC unroll 16
    for (int t = 0; t < 16; ++t) {
      w[t] = KuvGetBe32(p + 4 * t);
      step(d ^ (b & (c ^ d)), 0x5A827999, w[t]);
    }
#pragma GCC unroll 4
    for (int t = 16; t < 20; ++t) step(d ^ (b & (c ^ d)), 0x5A827999, next(t));
#pragma GCC unroll 20
    for (int t = 20; t < 40; ++t) step(b ^ c ^ d, 0x6ED9EBA1, next(t));
#pragma GCC unroll 20
    // This is the majority function of b, c and d.
    for (int t = 40; t < 60; ++t) step((b & c) | (d & (b | c)), 0x8F1BBCDC, next(t));
#pragma GCC unroll 20
    for (int t = 60; t < 80; ++t) step(b ^ c ^ d, 0xCA62C1D6, next(t));
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
  }
  explicit_bzero(w, sizeof(w));
}

int haSHA1Reset(HA_SHA1_CTX *c) { return ha_sha::reset(c, kIV); }

// sha1Blocks picks the SHA-instruction path or the portable one.
int haSHA1Input(HA_SHA1_CTX *c, const unsigned char *data, unsigned int length) {
  return ha_sha::input<HA_SHA1_CTX, ha_sha::sha1Blocks>(c, data, length);
}

int haSHA1Result(HA_SHA1_CTX *c, unsigned char *digest) {
  // The 20 bytes are the five chaining words.
  return ha_sha::result<HA_SHA1_CTX, ha_sha::sha1Blocks, 20>(c, digest);
}
