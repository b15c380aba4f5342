// The block buffering, length count and padding shared by the SHA digests;
// each digest module brings its compression function and initial values.
#pragma once

#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "flat/kuvcoding.h"

namespace ha_sha {

// Return codes of the SHA functions.
constexpr int kOk = 0;
constexpr int kNull = 1;
constexpr int kStateError = 3;

// The codec's big-endian word of the digest's width.
template <class W>
inline W loadBE(const uint8_t *p) {
  if constexpr (sizeof(W) == 8) return KuvGetBe64(p);
  else return KuvGetBe32(p);
}

template <class W>
inline void storeBE(uint8_t *p, W v) {
  if constexpr (sizeof(W) == 8) KuvPutBe64(p, v);
  else KuvPutBe32(p, v);
}

// Compression of n whole blocks into the chaining words H.
using Blocks32 = void (*)(uint32_t *H, const uint8_t *p, size_t n);
using Blocks64 = void (*)(uint64_t *H, const uint8_t *p, size_t n);

// The block functions behind the SHA contexts; SHA-1 and SHA-256 take the
// processor's SHA instructions when it has them, SHA-512 its AVX2 and BMI2.
void sha1Blocks(uint32_t *H, const uint8_t *p, size_t n);
void sha256Blocks(uint32_t *H, const uint8_t *p, size_t n);
void sha512Blocks(uint64_t *H, const uint8_t *p, size_t n);
void sha1BlocksPortable(uint32_t *H, const uint8_t *p, size_t n);
void sha256BlocksPortable(uint32_t *H, const uint8_t *p, size_t n);
void sha512BlocksPortable(uint64_t *H, const uint8_t *p, size_t n);
#if defined(__x86_64__)
void sha512BlocksAvx2(uint64_t *H, const uint8_t *p, size_t n); // only where AVX2 and BMI2 are
#endif

// SHA-256's round constants, 16-byte aligned.
extern const uint32_t kSha256K[64];

// Which code SHA-1, SHA-256 and SHA-512 run: kAccelQuery leaves the choice
// as it is, kAccelPortable forces the portable code, kAccelAuto takes the
// instructions the processor has. Returns 1 when any digest runs on them.
// Tests switch paths with it; nothing else should.
constexpr int kAccelQuery = -1;
constexpr int kAccelPortable = 0;
constexpr int kAccelAuto = 1;
int shaAccel(int mode);

// Ctx has: W H[n]; W lenLow, lenHigh; uint8_t block[2 * 8 * sizeof(W)];
// int index, computed, corrupted. Blocks(H, p, n) processes n blocks.
template <class Ctx, class W, size_t N>
int reset(Ctx *c, const W (&iv)[N]) {
  if (c == nullptr) return kNull;
  memset(c, 0, sizeof(*c));
  static_assert(sizeof(c->H) >= sizeof(iv));
  memcpy(c->H, iv, sizeof(iv));
  return kOk;
}

template <class Ctx, auto Blocks>
int input(Ctx *c, const unsigned char *data, unsigned int length) {
  using W = std::remove_reference_t<decltype(c->lenLow)>;
  constexpr unsigned int kBlock = sizeof(c->block);
  if (length == 0) return kOk;
  if (c == nullptr || data == nullptr) return kNull;
  if (c->computed) {
    c->corrupted = kStateError;
    return kStateError;
  }
  if (c->corrupted) return c->corrupted;

  // Bit count as a double word; an overflow marks the state.
  W addLow = W(W(length) << 3);
  W addHigh = sizeof(W) == 4 ? W(uint64_t(length) >> 29) : W(0);
  W low = W(c->lenLow + addLow);
  W carry = low < c->lenLow ? 1 : 0;
  W high = W(c->lenHigh + addHigh + carry);
  if (high < c->lenHigh) {
    c->corrupted = kNull;
    return kNull;
  }
  c->lenLow = low;
  c->lenHigh = high;

  unsigned int i = 0;
  if (c->index > 0) {
    unsigned int take = kBlock - unsigned(c->index);
    if (take > length) take = length;
    memcpy(c->block + c->index, data, take);
    c->index += int(take);
    i = take;
    if (unsigned(c->index) < kBlock) return kOk;
    Blocks(c->H, c->block, 1);
    c->index = 0;
  }
  size_t whole = (length - i) / kBlock;
  if (whole > 0) {
    Blocks(c->H, data + i, whole);
    i += unsigned(whole * kBlock);
  }
  memcpy(c->block, data + i, length - i);
  c->index = int(length - i);
  return kOk;
}

template <class Ctx, auto Blocks, size_t DigestBytes>
int result(Ctx *c, unsigned char *digest) {
  using W = std::remove_reference_t<decltype(c->lenLow)>;
  constexpr size_t kBlock = sizeof(c->block);
  constexpr size_t kLenBytes = 2 * sizeof(W);
  if (c == nullptr || digest == nullptr) return kNull;
  if (c->corrupted) return c->corrupted;
  if (!c->computed) {
    size_t idx = size_t(c->index);
    c->block[idx++] = 0x80;
    if (idx > kBlock - kLenBytes) {
      memset(c->block + idx, 0, kBlock - idx);
      Blocks(c->H, c->block, 1);
      idx = 0;
    }
    memset(c->block + idx, 0, kBlock - kLenBytes - idx);
    storeBE<W>(c->block + kBlock - kLenBytes, c->lenHigh);
    storeBE<W>(c->block + kBlock - sizeof(W), c->lenLow);
    Blocks(c->H, c->block, 1);
    explicit_bzero(c->block, sizeof(c->block));
    c->lenLow = 0;
    c->lenHigh = 0;
    c->index = 0;
    c->computed = 1;
  }
  static_assert(DigestBytes % sizeof(W) == 0);
  for (size_t i = 0; i < DigestBytes / sizeof(W); ++i) storeBE<W>(digest + i * sizeof(W), c->H[i]);
  return kOk;
}

template <class W>
inline W rotr(W x, int n) {
  return W(x >> n) | W(x << (8 * sizeof(W) - n));
}

// The eight working variables of SHA-2 and its round. Kept in a local
// object, they live in registers, and unrolled rounds rename them instead of
// moving them.
template <class W, class Sigma>
struct Working {
  W a, b, c, d, e, f, g, h;
  W bc; // a ^ b of the round before: Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c))

  explicit Working(const W *H)
      : a(H[0]), b(H[1]), c(H[2]), d(H[3]), e(H[4]), f(H[5]), g(H[6]), h(H[7]), bc(H[1] ^ H[2]) {}

  // kw is the round's constant plus its message word.
  void round(W kw) {
    W t1 = h + kw + Sigma::S1(e) + (g ^ (e & (f ^ g)));
    W ab = a ^ b;
    W t2 = Sigma::S0(a) + (b ^ (ab & bc));
    bc = ab;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }

  void addTo(W *H) const {
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
    H[5] += f;
    H[6] += g;
    H[7] += h;
  }
};

// The SHA-2 compression of n blocks, rounds unrolled and the message
// schedule kept as a window of 16 words; the window is wiped once per call.
template <class W, int Rounds, class Sigma>
void sha2Blocks(W *H, const uint8_t *p, size_t n, const W *K) {
  W w[16];
  for (; n > 0; --n, p += 16 * sizeof(W)) {
    Working<W, Sigma> s(H);
#pragma GCC unroll 16
    for (int t = 0; t < 16; ++t) {
      w[t] = loadBE<W>(p + sizeof(W) * t);
      s.round(K[t] + w[t]);
    }
    for (int t = 16; t < Rounds; t += 16) {
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) {
        w[j] += Sigma::s0(w[(j + 1) & 15]) + w[(j + 9) & 15] + Sigma::s1(w[(j + 14) & 15]);
        s.round(K[t + j] + w[j]);
      }
    }
    s.addTo(H);
  }
  explicit_bzero(w, sizeof(w));
}

} // namespace ha_sha
