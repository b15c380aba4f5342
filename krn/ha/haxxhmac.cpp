// HMAC and PBKDF2.
#include "krn/ha/haxxhmac.h"

#include <string.h>

#include "flat/kuvcoding.h"

namespace {

constexpr unsigned char kInnerPad = 0x36;
constexpr unsigned char kOuterPad = 0x5C;

// Starts ctx as haInit(id) and feeds K0 XOR pad.
int startPadded(HA_CTX *ctx, int id, const unsigned char *k0, unsigned char pad) {
  // haInit zeroes ctx, sets its block and digest lengths and rejects an unknown id.
  int rc = haInit(ctx, id);
  if (rc != HA_OK) return rc;
  if (ctx->digestLength > ctx->blockLength) return HA_E_DIGEST_SIZE;
  unsigned char block[HA_MAX_BLOCK];
  // k0 is always a full block, since haHMACInit zero-pads it.
  for (int i = 0; i < ctx->blockLength; ++i) block[i] = k0[i] ^ pad;
  rc = haUpdate(ctx, block, unsigned(ctx->blockLength));
  explicit_bzero(block, sizeof(block));
  return rc;
}

int hmacAllInto(int id, const unsigned char *data, unsigned int dataLength, const unsigned char *key,
                unsigned int keyLength, unsigned char *out) {
  if (out == nullptr) return HA_E_NULL;
  HA_CTX ctx;
  // Neither rendering is asked for; the digest is then copied out by its length, at most
  // HA_MAX_DIGEST bytes.
  int rc = haHMACAll(id, data, dataLength, key, keyLength, 0, 0, &ctx);
  if (rc == HA_OK) memcpy(out, ctx.digest, size_t(ctx.digestLength));
  // The whole context, K0 included, is wiped before returning.
  explicit_bzero(&ctx, sizeof(ctx));
  return rc;
}

// The two HMAC states after the pads, so that each PBKDF2 iteration costs
// two digests of the message only.
struct Prf {
  HA_CTX inner, outer;
  HA_CTX work;

  int start(int id, const unsigned char *key, unsigned int keyLength) {
    int rc = haHMACInit(id, key, keyLength, &inner);
    // inner keeps K0 in hmacKey, which starting outer needs, so K0 is wiped from both only after
    // that.
    if (rc == HA_OK) rc = startPadded(&outer, id, inner.hmacKey, kOuterPad);
    explicit_bzero(inner.hmacKey, sizeof(inner.hmacKey));
    explicit_bzero(outer.hmacKey, sizeof(outer.hmacKey));
    return rc;
  }

  // HMAC of a || b into out (digest length bytes).
  int run(const unsigned char *a, unsigned int na, const unsigned char *b, unsigned int nb, unsigned char *out) {
    // Copying the keyed state restarts the inner hash without feeding the pad again.
    work = inner;
    int rc = haUpdate(&work, a, na);
    // b may be null with nb 0, since haUpdate returns at once for length 0.
    if (rc == HA_OK) rc = haUpdate(&work, b, nb);
    if (rc == HA_OK) rc = haFinal(&work);
    if (rc != HA_OK) return rc;
    unsigned char mid[HA_MAX_DIGEST];
    // The inner digest is saved before work becomes the outer state; a is read before out is
    // written, so out may be a, as haPBKDF2 uses it.
    memcpy(mid, work.digest, size_t(work.digestLength));
    work = outer;
    rc = haUpdate(&work, mid, unsigned(work.digestLength));
    if (rc == HA_OK) rc = haFinal(&work);
    if (rc == HA_OK) memcpy(out, work.digest, size_t(work.digestLength));
    explicit_bzero(mid, sizeof(mid));
    return rc;
  }

  // The destructor wipes all three states, so every return from haPBKDF2 clears them.
  ~Prf() { explicit_bzero(this, sizeof(*this)); }
};

} // namespace

int haHMACInit(int id, const unsigned char *key, unsigned int keyLength, HA_CTX *ctx) {
  if (key == nullptr || ctx == nullptr || keyLength == 0) return HA_E_NULL;
  // This haInit validates id and supplies the block length; startPadded initialises ctx once more.
  int rc = haInit(ctx, id);
  if (rc != HA_OK) return rc;
  unsigned char k0[HA_MAX_BLOCK] = {};
  unsigned int blockLength = unsigned(ctx->blockLength);
  // A key longer than the block becomes its digest: a 100-byte key with SHA-256's 64-byte block
  // becomes 32 bytes, then zero-padded to 64.
  if (keyLength > blockLength) {
    HA_CTX kh;
    rc = haHashAll(&kh, key, keyLength, id, 0, 0);
    if (rc == HA_OK) memcpy(k0, kh.digest, size_t(kh.digestLength));
    explicit_bzero(&kh, sizeof(kh));
    if (rc != HA_OK) return rc;
  } else {
    memcpy(k0, key, keyLength);
  }
  rc = startPadded(ctx, id, k0, kInnerPad);
  // K0 is stored only after startPadded, whose haInit zeroes the context.
  if (rc == HA_OK) memcpy(ctx->hmacKey, k0, sizeof(k0));
  explicit_bzero(k0, sizeof(k0));
  return rc;
}

int haHMACUpdate(const unsigned char *data, unsigned int length, HA_CTX *ctx) {
  // Unlike haUpdate, length 0 is an error here.
  if (data == nullptr || ctx == nullptr || length == 0) return HA_E_NULL;
  return haUpdate(ctx, data, length);
}

int haHMACFinal(unsigned char hex, unsigned char base64, HA_CTX *ctx) {
  if (ctx == nullptr) return HA_E_NULL;
  // This finishes the inner hash.
  int rc = haFinal(ctx);
  if (rc != HA_OK) return rc;
  int id = ctx->algorithm;
  unsigned char inner[HA_MAX_DIGEST];
  unsigned char k0[HA_MAX_BLOCK];
  unsigned int innerLength = unsigned(ctx->digestLength);
  // The inner digest and K0 are copied out because startPadded's haInit zeroes ctx.
  memcpy(inner, ctx->digest, innerLength);
  memcpy(k0, ctx->hmacKey, sizeof(k0));
  rc = startPadded(ctx, id, k0, kOuterPad);
  if (rc == HA_OK) rc = haUpdate(ctx, inner, innerLength);
  if (rc == HA_OK) rc = haFinal(ctx);
  if (rc == HA_OK && hex == 1) rc = haHexEncodeDigest(ctx);
  if (rc == HA_OK && base64 == 1) rc = haBase64EncodeDigest(ctx);
  explicit_bzero(inner, sizeof(inner));
  explicit_bzero(k0, sizeof(k0));
  // K0 is wiped whatever the outcome.
  explicit_bzero(ctx->hmacKey, sizeof(ctx->hmacKey));
  return rc;
}

int haHMACAll(int id, const unsigned char *data, unsigned int dataLength, const unsigned char *key,
              unsigned int keyLength, unsigned char hex, unsigned char base64, HA_CTX *ctx) {
  if (data == nullptr || key == nullptr || ctx == nullptr || dataLength == 0 || keyLength == 0) return HA_E_NULL;
  int rc = haHMACInit(id, key, keyLength, ctx);
  if (rc == HA_OK) rc = haHMACUpdate(data, dataLength, ctx);
  if (rc == HA_OK) return haHMACFinal(hex, base64, ctx);
  // On success haHMACFinal wipes the key; this covers the failure paths.
  explicit_bzero(ctx->hmacKey, sizeof(ctx->hmacKey));
  return rc;
}

int haHMACAll_MD5(const unsigned char *data, unsigned int dataLength, const unsigned char *key,
                  unsigned int keyLength, unsigned char *out) {
  return hmacAllInto(HA_ALG_MD5, data, dataLength, key, keyLength, out);
}

int haHMACAll_SHA1(const unsigned char *data, unsigned int dataLength, const unsigned char *key,
                   unsigned int keyLength, unsigned char *out) {
  return hmacAllInto(HA_ALG_SHA1, data, dataLength, key, keyLength, out);
}

int haHMACAll_SHA256(const unsigned char *data, unsigned int dataLength, const unsigned char *key,
                     unsigned int keyLength, unsigned char *out) {
  return hmacAllInto(HA_ALG_SHA256, data, dataLength, key, keyLength, out);
}

int haHMACAll_SHA384(const unsigned char *data, unsigned int dataLength, const unsigned char *key,
                     unsigned int keyLength, unsigned char *out) {
  return hmacAllInto(HA_ALG_SHA384, data, dataLength, key, keyLength, out);
}

int haHMACAll_SHA512(const unsigned char *data, unsigned int dataLength, const unsigned char *key,
                     unsigned int keyLength, unsigned char *out) {
  return hmacAllInto(HA_ALG_SHA512, data, dataLength, key, keyLength, out);
}

int haPBKDF2(int id, const unsigned char *password, unsigned int passwordLength, const unsigned char *salt,
             unsigned int saltLength, int iterations, unsigned int keyLength, unsigned char *out) {
  // Digest length 0 marks an unknown id.
  unsigned int hLen = unsigned(haGetDigestLength(id));
  if (hLen == 0) return HA_E_ALGORITHM;
  // The number of hLen blocks covering keyLength: 40 bytes with SHA-256's 32 give 2.
  uint64_t blocks = (uint64_t(keyLength) + hLen - 1) / hLen;
  // The block index goes out as a 32-bit big-endian counter, held here below 65536.
  if (blocks >= 65536) return HA_E_TOO_LONG;
  // These checks come after the length checks, so an unknown id reports HA_E_ALGORITHM even with
  // null pointers.
  if (password == nullptr || salt == nullptr || out == nullptr || passwordLength == 0 || saltLength == 0 ||
      keyLength == 0)
    return HA_E_NULL;

  Prf prf;
  int rc = prf.start(id, password, passwordLength);
  unsigned char u[HA_MAX_DIGEST], t[HA_MAX_DIGEST];
  for (uint32_t i = 1; rc == HA_OK && i <= blocks; ++i) {
    unsigned char index[4];
    KuvPutBe32(index, i);
    // U1 is the PRF of the salt followed by the block index.
    rc = prf.run(salt, saltLength, index, 4, u);
    memcpy(t, u, hLen);
    // Each further U is the PRF of the previous one and is XORed into t; iterations of 1 or less
    // leave t as U1.
    for (int j = 2; rc == HA_OK && j <= iterations; ++j) {
      rc = prf.run(u, hLen, nullptr, 0, u);
      for (unsigned int k = 0; k < hLen; ++k) t[k] ^= u[k];
    }
    unsigned int offset = (i - 1) * hLen;
    // The last block is cut: with keyLength 40 and hLen 32, block 2 writes 8 bytes at offset 32.
    unsigned int n = keyLength - offset < hLen ? keyLength - offset : hLen;
    if (rc == HA_OK) memcpy(out + offset, t, n);
  }
  explicit_bzero(u, sizeof(u));
  explicit_bzero(t, sizeof(t));
  return rc;
}
