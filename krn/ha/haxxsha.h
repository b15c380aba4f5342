// The block buffering, length count and padding shared by the SHA digests;
// each digest module brings its compression function and initial values.
#pragma once

#include <stdint.h>
#include <string.h>

#include <type_traits>

namespace ha_sha {

// Return codes of the SHA functions.
constexpr int kOk = 0;
constexpr int kNull = 1;
constexpr int kStateError = 3;

template <class W>
inline W loadBE(const uint8_t *p) {
  W v = 0;
  for (size_t i = 0; i < sizeof(W); ++i) v = W(v << 8) | p[i];
  return v;
}

template <class W>
inline void storeBE(uint8_t *p, W v) {
  for (size_t i = sizeof(W); i-- > 0;) {
    p[i] = uint8_t(v);
    v = W(v >> 8);
  }
}

// Ctx has: W H[n]; W lenLow, lenHigh; uint8_t block[2 * 8 * sizeof(W)];
// int index, computed, corrupted. Compress(H, block) processes one block.
template <class Ctx, class W, size_t N>
int reset(Ctx *c, const W (&iv)[N]) {
  if (c == nullptr) return kNull;
  memset(c, 0, sizeof(*c));
  static_assert(sizeof(c->H) >= sizeof(iv));
  memcpy(c->H, iv, sizeof(iv));
  return kOk;
}

template <class Ctx, auto Compress>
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
    Compress(c->H, c->block);
    c->index = 0;
  }
  for (; length - i >= kBlock; i += kBlock) Compress(c->H, data + i);
  memcpy(c->block, data + i, length - i);
  c->index = int(length - i);
  return kOk;
}

template <class Ctx, auto Compress, size_t DigestBytes>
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
      Compress(c->H, c->block);
      idx = 0;
    }
    memset(c->block + idx, 0, kBlock - kLenBytes - idx);
    storeBE<W>(c->block + kBlock - kLenBytes, c->lenHigh);
    storeBE<W>(c->block + kBlock - sizeof(W), c->lenLow);
    Compress(c->H, c->block);
    explicit_bzero(c->block, sizeof(c->block));
    c->lenLow = 0;
    c->lenHigh = 0;
    c->index = 0;
    c->computed = 1;
  }
  for (size_t i = 0; i < DigestBytes; ++i)
    digest[i] = uint8_t(c->H[i / sizeof(W)] >> (8 * (sizeof(W) - 1 - i % sizeof(W))));
  return kOk;
}

template <class W>
inline W rotr(W x, int n) {
  return W(x >> n) | W(x << (8 * sizeof(W) - n));
}

// The SHA-2 compression function; Sigma gives the four rotation functions.
template <class W, int Rounds, class Sigma>
void sha2Compress(W *H, const uint8_t *block, const W *K) {
  W w[Rounds];
  for (int t = 0; t < 16; ++t) w[t] = loadBE<W>(block + sizeof(W) * t);
  for (int t = 16; t < Rounds; ++t) w[t] = w[t - 16] + Sigma::s0(w[t - 15]) + w[t - 7] + Sigma::s1(w[t - 2]);
  W a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
  for (int t = 0; t < Rounds; ++t) {
    W t1 = h + Sigma::S1(e) + (g ^ (e & (f ^ g))) + K[t] + w[t];
    W t2 = Sigma::S0(a) + ((a & b) | (c & (a | b)));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  H[0] += a;
  H[1] += b;
  H[2] += c;
  H[3] += d;
  H[4] += e;
  H[5] += f;
  H[6] += g;
  H[7] += h;
  explicit_bzero(w, sizeof(w));
}

} // namespace ha_sha
