// SHA-1 message digest.
#include "krn/ha/haxxsha1.h"

#include "krn/ha/haxxsha.h"

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(uint32_t *H, const uint8_t *block) {
  uint32_t w[16];
  for (int t = 0; t < 16; ++t) w[t] = ha_sha::loadBE<uint32_t>(block + 4 * t);
  uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t wt;
    if (t < 16) {
      wt = w[t];
    } else {
      wt = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
      w[t & 15] = wt;
    }
    uint32_t f, k;
    if (t < 20) {
      f = d ^ (b & (c ^ d));
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (d & (b | c));
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t temp = rotl(a, 5) + f + e + k + wt;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  H[0] += a;
  H[1] += b;
  H[2] += c;
  H[3] += d;
  H[4] += e;
  explicit_bzero(w, sizeof(w));
}

constexpr uint32_t kIV[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

} // namespace

int haSHA1Reset(HA_SHA1_CTX *c) { return ha_sha::reset(c, kIV); }

int haSHA1Input(HA_SHA1_CTX *c, const unsigned char *data, unsigned int length) {
  return ha_sha::input<HA_SHA1_CTX, compress>(c, data, length);
}

int haSHA1Result(HA_SHA1_CTX *c, unsigned char *digest) {
  return ha_sha::result<HA_SHA1_CTX, compress, 20>(c, digest);
}
