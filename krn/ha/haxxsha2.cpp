// SHA-256 message digest.
#include "krn/ha/haxxsha2.h"

#include "krn/ha/haxxsha.h"

// Round t of sha2Blocks adds kSha256K[t] to its message word.
alignas(16) const uint32_t ha_sha::kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

// S0 and S1 act on a and e in each round, while s0 and s1 extend the message schedule.
struct Sigma {
  static uint32_t S0(uint32_t x) { return ha_sha::rotr(x, 2) ^ ha_sha::rotr(x, 13) ^ ha_sha::rotr(x, 22); }
  static uint32_t S1(uint32_t x) { return ha_sha::rotr(x, 6) ^ ha_sha::rotr(x, 11) ^ ha_sha::rotr(x, 25); }
  static uint32_t s0(uint32_t x) { return ha_sha::rotr(x, 7) ^ ha_sha::rotr(x, 18) ^ (x >> 3); }
  static uint32_t s1(uint32_t x) { return ha_sha::rotr(x, 17) ^ ha_sha::rotr(x, 19) ^ (x >> 10); }
};

// The starting chaining words that reset copies into H.
constexpr uint32_t kIV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

} // namespace

// Runs 64 rounds. The first 16 take the block's words, and the other 48 take words rebuilt in the
// 16-word window.
void ha_sha::sha256BlocksPortable(uint32_t *H, const uint8_t *p, size_t n) {
  ha_sha::sha2Blocks<uint32_t, 64, Sigma>(H, p, n, ha_sha::kSha256K);
}

int haSHA256Reset(HA_SHA256_CTX *c) { return ha_sha::reset(c, kIV); }

int haSHA256Input(HA_SHA256_CTX *c, const unsigned char *data, unsigned int length) {
  return ha_sha::input<HA_SHA256_CTX, ha_sha::sha256Blocks>(c, data, length);
}

int haSHA256Result(HA_SHA256_CTX *c, unsigned char *digest) {
  // The 32 bytes are the eight chaining words written big-endian.
  return ha_sha::result<HA_SHA256_CTX, ha_sha::sha256Blocks, 32>(c, digest);
}
