// CRC-32, reflected: long inputs folded by carry-less multiplication where
// the processor has it, the rest eight bytes a step by sliced tables.
#include "krn/ha/haxxcrc32.h"

#include <string.h>

#include <array>

#include "krn/ha/haxxcrcfold.h"
#include "flat/kuvcoding.h"

namespace {

// Entry n is the reflected register after eight shift steps of n with 0xEDB88320; n = 0x80 reaches
// 1 after seven shifts, so entry 0x80 is 0xEDB88320 itself.
constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

// Slice k advances a byte's contribution by k further zero bytes.
using Slices = std::array<std::array<uint32_t, 256>, 8>;
constexpr Slices makeSlices() {
  Slices s{};
  s[0] = kTable;
  for (int k = 1; k < 8; k++)
    for (int i = 0; i < 256; i++) s[k][i] = (s[k - 1][i] >> 8) ^ kTable[s[k - 1][i] & 0xFF];
  return s;
}
constexpr Slices kSlices = makeSlices();

// c is the register itself, not complemented.
uint32_t sliced(uint32_t c, const unsigned char *p, size_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t lo, hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + 4, 4);
    // The eight bytes must sit in lo and hi in input order, first byte lowest, so big-endian hosts
    // swap them.
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) lo = __builtin_bswap32(lo), hi = __builtin_bswap32(hi);
    // The register meets only the first four bytes; byte 0 is then followed by seven more, hence
    // slice 7.
    lo ^= c;
    c = kSlices[7][lo & 0xFF] ^ kSlices[6][(lo >> 8) & 0xFF] ^ kSlices[5][(lo >> 16) & 0xFF] ^ kSlices[4][lo >> 24] ^
        kSlices[3][hi & 0xFF] ^ kSlices[2][(hi >> 8) & 0xFF] ^ kSlices[1][(hi >> 16) & 0xFF] ^ kSlices[0][hi >> 24];
  }
  for (; n > 0; n--, p++) c = kTable[(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

constexpr size_t kFoldFrom = 64;

} // namespace

void haCRC32Init(HA_CRC32_CTX *ctx) {
  if (ctx == nullptr) return;
  ctx->crc = 0;
  ctx->finished = 0;
}

void haCRC32Update(HA_CRC32_CTX *ctx, const unsigned char *data, unsigned int length) {
  if (ctx == nullptr || data == nullptr || length == 0) return;
  // The stored value is complemented, so the register is recovered here and complemented back at
  // the end; after haCRC32Init the register starts as 0xFFFFFFFF.
  uint32_t c = ~ctx->crc;
  if (length >= kFoldFrom && haCrcFoldUsable()) {
    // foldBlocks takes whole 16-byte blocks, at least 64 bytes: for length 100 it folds 96 and
    // leaves 4 for the tables.
    const size_t whole = length & ~size_t(15);
    unsigned char rest[16];
    hacrcfold::foldBlocks<true>(c, data, whole, rest);
    // The 16 folded bytes give the same CRC from a zero register, so the register restarts at 0
    // over them.
    c = sliced(0, rest, 16);
    data += whole;
    length -= unsigned(whole);
  }
  ctx->crc = ~sliced(c, data, length);
}

void haCRC32Final(HA_CRC32_CTX *ctx, unsigned char *out) {
  if (ctx == nullptr || out == nullptr) return;
  // crc is only read here, so later updates continue from it.
  KuvPutBe32(out, ctx->crc);
  ctx->finished = 1;
}
