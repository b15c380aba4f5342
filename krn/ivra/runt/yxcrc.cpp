// Checksums: running CRCs, the digest and the byte scrambling.
#include "krn/ivra/runt/yxcrc.h"

#include <stdlib.h>
#include <string.h>

#include <array>

#include "krn/ha/haxxcrcfold.h"
#include "flat/kuvcoding.h"

namespace {

using Table = std::array<uint32_t, 256>;

// Entry i: i in the top byte, shifted left eight times, XOR-ing the
// polynomial whenever the bit shifted out was set (no reflection).
constexpr Table make_table(uint32_t poly) {
  Table t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t v = i << 24;
    for (int k = 0; k < 8; k++) v = (v & 0x80000000U) != 0 ? (v << 1) ^ poly : v << 1;
    t[i] = v;
  }
  return t;
}

constexpr Table table_a = make_table(0x04C11DB7U);
constexpr Table table_b = make_table(0xDEBB20E3U);

// Slicing by eight for table A: slice k advances a byte's contribution by k
// further zero bytes, so eight bytes take eight lookups and no carried shifts.
using Slices = std::array<Table, 8>;
constexpr Slices make_slices(const Table &t) {
  Slices s{};
  s[0] = t;
  for (int k = 1; k < 8; k++)
    for (int i = 0; i < 256; i++) s[k][i] = (s[k - 1][i] << 8) ^ t[s[k - 1][i] >> 24];
  return s;
}
constexpr Slices slices_a = make_slices(table_a);

// v is the register itself.
uint32_t sliced_a(uint32_t v, const unsigned char *b, size_t n) {
  const Slices &s = slices_a;
  for (; n >= 8; n -= 8, b += 8) {
    uint32_t hi = v ^ KuvGetBe32(b);
    v = s[7][hi >> 24] ^ s[6][(hi >> 16) & 0xFF] ^ s[5][(hi >> 8) & 0xFF] ^ s[4][hi & 0xFF] ^ s[3][b[4]] ^
        s[2][b[5]] ^ s[1][b[6]] ^ s[0][b[7]];
  }
  for (; n > 0; n--, b++) v = (v << 8) ^ table_a[(v >> 24) ^ *b];
  return v;
}

// The stored value is the complemented register, so a computation can go on
// from it. Long inputs are folded by carry-less multiplication where the
// processor has it.
uint32_t run_a(uint32_t crc, const unsigned char *b, size_t n) {
  uint32_t v = ~crc;
  if (n >= 64 && haCrcFoldUsable()) {
    const size_t whole = n & ~size_t(15);
    unsigned char rest[16];
    hacrcfold::foldBlocks<false>(v, b, whole, rest);
    v = sliced_a(0, rest, 16);
    b += whole;
    n -= whole;
  }
  return ~sliced_a(v, b, n);
}

// A reversible scrambling mask, not a secret: any fixed bytes serve, and only
// the same table restores what it scrambled.
const unsigned char scramble_table[64] = {
    0xE6, 0xEC, 0x7C, 0x9A, 0x84, 0x25, 0x5A, 0x23, 0x8A, 0x67, 0x90, 0xAB,
    0xBE, 0x7D, 0xFF, 0xA9, 0x05, 0x5E, 0x81, 0x7F, 0x8C, 0x1A, 0x39, 0xF1,
    0xA8, 0xC5, 0x3E, 0x24, 0x87, 0x81, 0xA2, 0x7C, 0x7F, 0xC1, 0xFD, 0x87,
    0x43, 0x80, 0xEC, 0x8A, 0x2C, 0x70, 0x9C, 0x47, 0x22, 0xC7, 0x47, 0xA3,
    0x11, 0x69, 0x9C, 0xEA, 0xFA, 0x2C, 0x8F, 0xD3, 0x64, 0xC0, 0x25, 0x6C,
    0x4A, 0xFD, 0x66, 0xB3,};

inline uint32_t rotl(uint32_t v, int n) { return v << n | v >> (32 - n); }

} // namespace

uint32_t yx_crc32(const void *bytes, size_t length, uint32_t *crc) {
  *crc = run_a(*crc, static_cast<const unsigned char *>(bytes), length);
  return *crc;
}

uint32_t yx_crc32_ascii(const KUV_UC *text, size_t length, uint32_t *crc) { return yx_crc32(text, length, crc); }

uint32_t yx_crc32_int32(int32_t value, uint32_t *crc) {
  uint32_t u = (uint32_t)value;
  unsigned char b[4];
  KuvPutLe32(b, u);
  return yx_crc32(b, 4, crc);
}

uint32_t yx_crc64(const void *bytes, size_t length, uint32_t *crc_a, uint32_t *crc_b) {
  const auto *b = static_cast<const unsigned char *>(bytes);
  uint32_t a = ~*crc_a, c = ~*crc_b;
  for (size_t i = 0; i < length; i++) {
    a = (a << 8) ^ table_a[(a >> 24) ^ b[i]];
    c = (c << 8) ^ table_b[(c >> 24) ^ b[i]];
  }
  *crc_a = ~a;
  *crc_b = ~c;
  return *crc_b;
}

int yx_sha(const void *bytes, size_t length, uint32_t state[5], int extra_rounds) {
  size_t r = length % 64;
  size_t total = length - r + (r < 57 ? 64 : 128);
  auto *buf = static_cast<unsigned char *>(calloc(total, 1));
  if (buf == nullptr) return 1;
  if (length > 0) memcpy(buf, bytes, length);
  buf[length] = 0x80;
  uint32_t len32 = (uint32_t)length;
  KuvPutBe32(buf + total - 4, len32);

  uint32_t h[5] = {0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U, 0xC3D2E1F0U};
  long n = (long)extra_rounds + 16;
  long q = n / 4;
  for (size_t off = 0; n > 0 && off < total; off += 64) {
    uint32_t w[16];
    for (int j = 0; j < 16; j++) {
      w[j] = KuvGetBe32(buf + off + 4 * j);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (long j = 0; j < n; j++) {
      uint32_t wj;
      if (j < 16) {
        wj = w[j];
      } else {
        // W[j-16] ^ W[j-14] ^ W[j-8] ^ W[j-3], kept in a ring of 16.
        wj = w[j & 15] ^ w[(j - 14) & 15] ^ w[(j - 8) & 15] ^ w[(j - 3) & 15];
        w[j & 15] = wj;
      }
      uint32_t f, k;
      if (j < q) {
        f = (b & c) | (~b & d), k = 0x5A827999U;
      } else if (j < 2 * q) {
        f = b ^ c ^ d, k = 0x6ED9EBA1U;
      } else if (j < 6 * q) {
        f = (b & (c | d)) | (c & d), k = 0x8F1BBCDCU;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6U;
      }
      uint32_t t = rotl(a, 5) + f + e + wj + k;
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] = a, h[1] = b, h[2] = c, h[3] = d, h[4] = e;
  }
  free(buf);
  memcpy(state, h, sizeof h);
  return 0;
}

void yx_scramble(void *bytes, size_t length, long key) {
  uint32_t k = (uint32_t)key;
  unsigned index = (k ^ (k << 1) ^ (k >> 5)) & 63;
  unsigned char mult = 0xFF;
  auto *b = static_cast<unsigned char *>(bytes);
  for (size_t i = 0; i < length; i++) {
    b[i] ^= (unsigned char)(mult * i) ^ scramble_table[index];
    index = (index + 1) & 63;
    mult = (unsigned char)(mult + k);
  }
}
