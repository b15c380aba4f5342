// CRC-32, reflected, table-driven, one byte a step.
#include "krn/ha/haxxcrc32.h"

#include <array>

#include "flat/kuvcoding.h"

namespace {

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

} // namespace

void haCRC32Init(HA_CRC32_CTX *ctx) {
  if (ctx == nullptr) return;
  ctx->crc = 0;
  ctx->finished = 0;
}

void haCRC32Update(HA_CRC32_CTX *ctx, const unsigned char *data, unsigned int length) {
  if (ctx == nullptr || data == nullptr || length == 0) return;
  uint32_t c = ~ctx->crc;
  for (unsigned int i = 0; i < length; ++i) c = kTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  ctx->crc = ~c;
}

void haCRC32Final(HA_CRC32_CTX *ctx, unsigned char *out) {
  if (ctx == nullptr || out == nullptr) return;
  KuvPutBe32(out, ctx->crc);
  ctx->finished = 1;
}
