// DES primitive and the CBC coders with the tail rule.
#include "krn/rsec/rsecdes.h"

#include <string.h>

#include <array>

#include "flat/kuvcoding.h"
#include "krn/rsec/rsecbkey.h"

namespace {

// ---- FIPS 46-3 tables (bit 1 is the most significant bit) --------------------

constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6, 15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3, 14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0,  14, 9, 14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9,  7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// ---- permutations as byte lookups, built at compile time -------------------

// Moves bit table[j] (1-based from the top of an inBits-wide value) to bit j.
template <size_t N>
constexpr uint64_t permuteBits(uint64_t in, int inBits, const uint8_t (&table)[N]) {
  uint64_t out = 0;
  for (size_t j = 0; j < N; ++j) out = out << 1 | ((in >> (inBits - table[j])) & 1);
  return out;
}

template <int InBits>
using ByteTable = std::array<std::array<uint64_t, 256>, InBits / 8>;

template <int InBits, size_t N>
constexpr ByteTable<InBits> makeByteTable(const uint8_t (&table)[N]) {
  ByteTable<InBits> t{};
  for (int p = 0; p < InBits / 8; ++p)
    for (int v = 0; v < 256; ++v) t[p][v] = permuteBits(uint64_t(v) << (InBits - 8 - 8 * p), InBits, table);
  return t;
}

template <int InBits>
inline uint64_t permute(const ByteTable<InBits> &t, uint64_t in) {
  uint64_t out = 0;
  for (int p = 0; p < InBits / 8; ++p) out |= t[p][(in >> (InBits - 8 - 8 * p)) & 0xFF];
  return out;
}

constexpr ByteTable<64> kIPTable = makeByteTable<64>(kIP);
constexpr ByteTable<64> kFPTable = makeByteTable<64>(kFP);
constexpr ByteTable<64> kPC1Table = makeByteTable<64>(kPC1);
constexpr ByteTable<56> kPC2Table = makeByteTable<56>(kPC2);

// S-box i with P applied: the 32-bit output of a 6-bit input.
constexpr std::array<std::array<uint32_t, 64>, 8> makeSP() {
  std::array<std::array<uint32_t, 64>, 8> sp{};
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 64; ++b) {
      int row = ((b >> 4) & 2) | (b & 1), col = (b >> 1) & 15;
      uint64_t s = uint64_t(kS[i][row * 16 + col]) << (28 - 4 * i);
      sp[i][b] = uint32_t(permuteBits(s, 32, kP));
    }
  return sp;
}

constexpr std::array<std::array<uint32_t, 64>, 8> kSP = makeSP();

// ---- the block cipher ------------------------------------------------------------

struct Schedule {
  // Each round key as two words of four 6-bit pieces, a piece per byte, laid
  // out as the rotated halves feistel() takes apart: S-boxes 6, 4, 2, 0 and
  // 7, 5, 3, 1 from the low byte up.
  uint32_t k[16][2];
};

inline uint64_t load64(const unsigned char *p) { return KuvGetBe64(p); }

inline void store64(unsigned char *p, uint64_t v) { KuvPutBe64(p, v); }

void makeSchedule(const unsigned char *key8, Schedule *s) {
  uint64_t cd = permute<64>(kPC1Table, load64(key8));
  uint32_t c = uint32_t(cd >> 28) & 0x0FFFFFFF, d = uint32_t(cd) & 0x0FFFFFFF;
  for (int r = 0; r < 16; ++r) {
    int n = kShifts[r];
    c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFF;
    d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFF;
    uint64_t k48 = permute<56>(kPC2Table, uint64_t(c) << 28 | d);
    auto piece = [k48](int box) { return uint32_t((k48 >> (42 - 6 * box)) & 0x3F); };
    s->k[r][0] = piece(6) | piece(4) << 8 | piece(2) << 16 | piece(0) << 24;
    s->k[r][1] = piece(7) | piece(5) << 8 | piece(3) << 16 | piece(1) << 24;
  }
}

inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// S-box i reads bits 27-4i .. 32-4i of r (wrapping): r rotated right by 3
// holds the inputs of boxes 6, 4, 2, 0 at bytes 0-3, r rotated left by 1
// those of 7, 5, 3, 1.
inline uint32_t feistel(uint32_t r, const uint32_t *k) {
  uint32_t u = rotr32(r, 3) ^ k[0], t = rotr32(r, 31) ^ k[1];
  return kSP[6][u & 0x3F] ^ kSP[4][(u >> 8) & 0x3F] ^ kSP[2][(u >> 16) & 0x3F] ^ kSP[0][(u >> 24) & 0x3F] ^
         kSP[7][t & 0x3F] ^ kSP[5][(t >> 8) & 0x3F] ^ kSP[3][(t >> 16) & 0x3F] ^ kSP[1][(t >> 24) & 0x3F];
}

// The sixteen rounds between the initial and the final permutation: x is a
// block after IP, the result goes to FP. Since FP undoes IP and both are bit
// permutations (XOR passes through them), chained passes and CBC stay in
// this domain and pay IP and FP once per block.
template <bool Encrypt>
inline uint64_t rounds(uint64_t x, const Schedule &s) {
  uint32_t l = uint32_t(x >> 32), r = uint32_t(x);
#pragma GCC unroll 16
  for (int i = 0; i < 16; i += 2) {
    l ^= feistel(r, s.k[Encrypt ? i : 15 - i]);
    r ^= feistel(l, s.k[Encrypt ? i + 1 : 14 - i]);
  }
  return uint64_t(r) << 32 | l;
}

inline uint64_t ip(uint64_t x) { return permute<64>(kIPTable, x); }
inline uint64_t fp(uint64_t x) { return permute<64>(kFPTable, x); }

uint64_t desBlock(uint64_t in, const Schedule &s, bool encrypt) {
  return fp(encrypt ? rounds<true>(ip(in), s) : rounds<false>(ip(in), s));
}

// ---- CBC with the tail rule ----------------------------------------------------

// One CBC pass of a chain of passes: its key, its direction and its chaining
// value (after IP).
struct Pass {
  const Schedule *s;
  bool encrypt;
  uint64_t chain = 0;
};

// All passes over the data block by block, each a CBC pass of its own: the
// result is that of running the passes one after the other over the whole
// data. The r = length mod 8 trailing bytes are XORed with every pass's mask,
// the encryption of its last full cipher block under its key.
template <int N>
void cbcPasses(unsigned char *data, size_t length, Pass (&passes)[N]) {
  size_t full = length / RSEC_DES_BLOCK * RSEC_DES_BLOCK;
  for (size_t i = 0; i < full; i += RSEC_DES_BLOCK) {
    uint64_t x = ip(load64(data + i));
#pragma GCC unroll 3
    for (int p = 0; p < N; ++p) {
      Pass &ps = passes[p];
      if (ps.encrypt) {
        x = ps.chain = rounds<true>(x ^ ps.chain, *ps.s);
      } else {
        uint64_t in = x;
        x = rounds<false>(x, *ps.s) ^ ps.chain;
        ps.chain = in;
      }
    }
    store64(data + i, fp(x));
  }
  if (length > full) {
    uint64_t mask = 0;
    for (Pass &ps : passes) mask ^= fp(rounds<true>(ps.chain, *ps.s));
    unsigned char m[RSEC_DES_BLOCK];
    store64(m, mask);
    for (size_t i = full; i < length; ++i) data[i] ^= m[i - full];
    explicit_bzero(m, sizeof(m));
  }
  for (Pass &ps : passes) ps.chain = 0;
}

// Key bytes filled up to n with zeros.
template <size_t N>
struct Key {
  unsigned char b[N] = {};
  Key(const unsigned char *key, uint16_t length) {
    if (key != nullptr) memcpy(b, key, length < N ? length : N);
  }
  ~Key() { explicit_bzero(b, sizeof(b)); }
};

struct Single {
  Schedule s;
  explicit Single(const unsigned char *key8) { makeSchedule(key8, &s); }
  ~Single() { explicit_bzero(&s, sizeof(s)); }
  void pass(unsigned char *data, size_t length, bool encrypt) const {
    Pass p[1] = {{&s, encrypt}};
    cbcPasses(data, length, p);
  }
};

// Three CBC passes in one loop: a, b, c for encryption (encrypt, decrypt,
// encrypt), c, b, a for decryption.
void threePasses(const Schedule &a, const Schedule &b, const Schedule &c, unsigned char *data, size_t length,
                 bool encrypt) {
  if (encrypt) {
    Pass p[3] = {{&a, true}, {&b, false}, {&c, true}};
    cbcPasses(data, length, p);
  } else {
    Pass p[3] = {{&c, false}, {&b, true}, {&a, false}};
    cbcPasses(data, length, p);
  }
}

void singleDes(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length, bool encrypt) {
  if (data == nullptr || length == 0) return;
  Key<8> k(key, keyLength);
  Single(k.b).pass(data, length, encrypt);
}

void twoKeyInner(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length, bool encrypt) {
  if (data == nullptr || length == 0) return;
  Key<16> k(key, keyLength);
  Single k1(k.b), k2(k.b + 8);
  threePasses(k1.s, k2.s, k1.s, data, length, encrypt);
}

// Outer CBC: the block is chained once around the three ciphers.
void twoKeyOuter(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length, bool encrypt) {
  if (data == nullptr || length == 0) return;
  Key<16> k(key, keyLength);
  Single k1(k.b), k2(k.b + 8);
  auto ede = [&](uint64_t x) { return rounds<true>(rounds<false>(rounds<true>(x, k1.s), k2.s), k1.s); };
  auto ded = [&](uint64_t x) { return rounds<false>(rounds<true>(rounds<false>(x, k1.s), k2.s), k1.s); };
  uint64_t chain = 0;
  size_t full = length / RSEC_DES_BLOCK * RSEC_DES_BLOCK;
  for (size_t i = 0; i < full; i += RSEC_DES_BLOCK) {
    uint64_t x = ip(load64(data + i));
    if (encrypt) {
      chain = ede(x ^ chain);
      store64(data + i, fp(chain));
    } else {
      store64(data + i, fp(ded(x) ^ chain));
      chain = x;
    }
  }
  if (length > full) {
    unsigned char mask[RSEC_DES_BLOCK];
    store64(mask, fp(ede(chain)));
    for (size_t i = full; i < length; ++i) data[i] ^= mask[i - full];
    explicit_bzero(mask, sizeof(mask));
  }
}

int defaultCoder(unsigned char *data, uint32_t length, bool encrypt) {
  if (data == nullptr || length < RSEC_DES_BLOCK) return 1;
  unsigned char key[RSEC_DES_BLOCK];
  rsecDefaultCoderKey(key);
  Single(key).pass(data, length, encrypt);
  explicit_bzero(key, sizeof(key));
  return 0;
}

} // namespace

void rsecebv1__encode_block_v1(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length) {
  singleDes(key, keyLength, data, length, true);
}

void rsecdbv1__decode_block_v1(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length) {
  singleDes(key, keyLength, data, length, false);
}

void rsecte__t_encryptiC(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length) {
  twoKeyInner(key, keyLength, data, length, true);
}

void rsectd__t_decryptiC(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length) {
  twoKeyInner(key, keyLength, data, length, false);
}

void rsecte__t_encryptoC(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length) {
  twoKeyOuter(key, keyLength, data, length, true);
}

void rsectd__t_decryptoC(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length) {
  twoKeyOuter(key, keyLength, data, length, false);
}

int rsecedv1_encode_default_v1(unsigned char *data, uint32_t length) { return defaultCoder(data, length, true); }

int rsecddv1_decode_default_v1(unsigned char *data, uint32_t length) { return defaultCoder(data, length, false); }

void rsecDes3Passes(const unsigned char *key24, unsigned char *data, size_t length, int encrypt) {
  if (key24 == nullptr || data == nullptr || length == 0) return;
  Single k1(key24), k2(key24 + 8), k3(key24 + 16);
  threePasses(k1.s, k2.s, k3.s, data, length, encrypt != 0);
}

void rsecDesBlock(const unsigned char *key8, const unsigned char *in, unsigned char *out, int encrypt) {
  if (key8 == nullptr || in == nullptr || out == nullptr) return;
  Single k(key8);
  store64(out, desBlock(load64(in), k.s, encrypt != 0));
}
