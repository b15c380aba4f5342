// SHA-384 message digest: SHA-512 with its own initial values, cut to 48 bytes.
#include "krn/ha/haxxsha3.h"

#include "krn/ha/haxxsha.h"

namespace {

// These starting words and the shorter output are all that set SHA-384 apart from SHA-512 here.
constexpr uint64_t kIV[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                             0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                             0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};

} // namespace

int haSHA384Reset(HA_SHA512_CTX *c) { return ha_sha::reset(c, kIV); }

int haSHA384Input(HA_SHA512_CTX *c, const unsigned char *data, unsigned int length) {
  return ha_sha::input<HA_SHA512_CTX, ha_sha::sha512Blocks>(c, data, length);
}

int haSHA384Result(HA_SHA512_CTX *c, unsigned char *digest) {
  // Only the first six of the eight 64-bit chaining words are written.
  return ha_sha::result<HA_SHA512_CTX, ha_sha::sha512Blocks, 48>(c, digest);
}
