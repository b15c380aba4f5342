// Hash context: dispatch to the digests, renderings and algorithm names.
#include "krn/ha/haxx.h"

#include <string.h>
#include <strings.h>

#include "krn/ha/haxxenc.h"

namespace {

// One row per algorithm: haInit, haUpdate and haFinal find the row by the id stored in the context
// and call its three functions.
struct Algorithm {
  int id;
  const char *name;
  // The name is split into letters and digits so that haGetAlgorithm accepts forms such as
  // "sha256" and "SHA-256".
  const char *letters; // the name split for haGetAlgorithm
  const char *digits;
  int digestLength;
  int blockLength;
  int (*init)(HA_CTX *);
  int (*update)(HA_CTX *, const unsigned char *, unsigned int);
  int (*final)(HA_CTX *);
};

int md5Init(HA_CTX *c) {
  haMD5Init(&c->state.md5);
  return HA_OK;
}
int md5Update(HA_CTX *c, const unsigned char *d, unsigned int n) {
  haMD5Update(&c->state.md5, d, n);
  return HA_OK;
}
int md5Final(HA_CTX *c) {
  haMD5Final(c->digest, &c->state.md5);
  return HA_OK;
}
int crcInit(HA_CTX *c) {
  haCRC32Init(&c->state.crc32);
  return HA_OK;
}
int crcUpdate(HA_CTX *c, const unsigned char *d, unsigned int n) {
  haCRC32Update(&c->state.crc32, d, n);
  return HA_OK;
}
int crcFinal(HA_CTX *c) {
  haCRC32Final(&c->state.crc32, c->digest);
  return HA_OK;
}

// SHA384 shares the sha512 state member with SHA512; CRC32 gives 4 as both its digest and block
// length.
const Algorithm kAlgorithms[] = {
    {HA_ALG_MD5, "MD5", "MD", "5", 16, 64, md5Init, md5Update, md5Final},
    {HA_ALG_SHA1, "SHA1", "SHA", "1", 20, 64, [](HA_CTX *c) { return haSHA1Reset(&c->state.sha1); },
     [](HA_CTX *c, const unsigned char *d, unsigned int n) { return haSHA1Input(&c->state.sha1, d, n); },
     [](HA_CTX *c) { return haSHA1Result(&c->state.sha1, c->digest); }},
    {HA_ALG_SHA256, "SHA256", "SHA", "256", 32, 64, [](HA_CTX *c) { return haSHA256Reset(&c->state.sha256); },
     [](HA_CTX *c, const unsigned char *d, unsigned int n) { return haSHA256Input(&c->state.sha256, d, n); },
     [](HA_CTX *c) { return haSHA256Result(&c->state.sha256, c->digest); }},
    {HA_ALG_SHA512, "SHA512", "SHA", "512", 64, 128, [](HA_CTX *c) { return haSHA512Reset(&c->state.sha512); },
     [](HA_CTX *c, const unsigned char *d, unsigned int n) { return haSHA512Input(&c->state.sha512, d, n); },
     [](HA_CTX *c) { return haSHA512Result(&c->state.sha512, c->digest); }},
    {HA_ALG_SHA384, "SHA384", "SHA", "384", 48, 128, [](HA_CTX *c) { return haSHA384Reset(&c->state.sha512); },
     [](HA_CTX *c, const unsigned char *d, unsigned int n) { return haSHA384Input(&c->state.sha512, d, n); },
     [](HA_CTX *c) { return haSHA384Result(&c->state.sha512, c->digest); }},
    {HA_ALG_CRC32, "CRC32", "CRC", "32", 4, 4, crcInit, crcUpdate, crcFinal},
};

const Algorithm *find(int id) {
  for (const Algorithm &a : kAlgorithms)
    if (a.id == id) return &a;
  return nullptr;
}

// name (n characters) is letters, an optional hyphen, digits, in any case.
bool matches(const char *name, size_t n, const Algorithm &a) {
  size_t nl = strlen(a.letters), nd = strlen(a.digits);
  // Only two lengths can match. Example: "sha-1" has n 5, nl 3 and nd 1, so n equals nl + 1 + nd
  // and the fourth character must be a hyphen.
  if (n != nl + nd && n != nl + 1 + nd) return false;
  if (strncasecmp(name, a.letters, nl) != 0) return false;
  const char *rest = name + nl;
  if (n == nl + 1 + nd) {
    if (*rest != '-') return false;
    ++rest;
  }
  // The digits are compared exactly; only the letters ignore case.
  return memcmp(rest, a.digits, nd) == 0;
}

} // namespace

int haInit(HA_CTX *ctx, int id) {
  if (ctx == nullptr) return HA_E_NULL;
  // The context is cleared before the id is checked, and algorithm is set only after init
  // succeeds, so a failed haInit leaves algorithm at 0.
  memset(ctx, 0, sizeof(*ctx));
  const Algorithm *a = find(id);
  if (a == nullptr) return HA_E_ALGORITHM;
  ctx->blockLength = a->blockLength;
  ctx->digestLength = a->digestLength;
  int rc = a->init(ctx);
  if (rc != HA_OK) return rc;
  ctx->algorithm = id;
  return HA_OK;
}

int haUpdate(HA_CTX *ctx, const unsigned char *data, unsigned int length) {
  // A zero length succeeds before the null checks, even when ctx or data is null.
  if (length == 0) return HA_OK;
  if (ctx == nullptr || data == nullptr) return HA_E_NULL;
  const Algorithm *a = find(ctx->algorithm);
  if (a == nullptr) return HA_E_ALGORITHM;
  return a->update(ctx, data, length);
}

int haFinal(HA_CTX *ctx) {
  if (ctx == nullptr) return HA_E_NULL;
  const Algorithm *a = find(ctx->algorithm);
  if (a == nullptr) return HA_E_ALGORITHM;
  int rc = a->final(ctx);
  // Both lengths are set again after the final step, from the table row.
  ctx->digestLength = a->digestLength;
  ctx->blockLength = a->blockLength;
  return rc;
}

int haHexEncodeDigest(HA_CTX *ctx) {
  if (ctx == nullptr) return HA_E_NULL;
  const Algorithm *a = find(ctx->algorithm);
  if (a == nullptr) return HA_E_ALGORITHM;
  // Group 0 adds no spaces, so n is twice the digest length, for example 32 for MD5; the
  // terminator goes at hexDigest[n].
  unsigned int n = haHexEncodeBlob(ctx->digest, unsigned(a->digestLength), ctx->hexDigest, 0);
  ctx->hexDigest[n] = '\0';
  ctx->hexLength = int(n);
  return HA_OK;
}

int haBase64EncodeDigest(HA_CTX *ctx) {
  if (ctx == nullptr) return HA_E_NULL;
  // The buffer is zeroed and the encoder gets HA_BASE64_SIZE - 1 bytes, so the last byte stays a
  // terminator.
  memset(ctx->base64Digest, 0, sizeof(ctx->base64Digest));
  ctx->base64Length = 0;
  int length = ctx->digestLength;
  if (length < 0 || length > HA_MAX_DIGEST) return HA_E_BASE64;
  unsigned int written = 0;
  if (haEncBase64UC(ctx->digest, unsigned(length), HA_CODEC_B64_UC, 0, nullptr, ctx->base64Digest,
                    HA_BASE64_SIZE - 1, &written) != 0)
    return HA_E_BASE64;
  ctx->base64Length = int(written);
  return HA_OK;
}

int haHashAll(HA_CTX *ctx, const unsigned char *data, unsigned int length, int id, unsigned char hex,
              unsigned char base64) {
  // Each step runs only while the previous ones succeeded; the encodings run only when their flag
  // is exactly 1.
  int rc = haInit(ctx, id);
  if (rc == HA_OK) rc = haUpdate(ctx, data, length);
  if (rc == HA_OK) rc = haFinal(ctx);
  if (rc == HA_OK && hex == 1) rc = haHexEncodeDigest(ctx);
  if (rc == HA_OK && base64 == 1) rc = haBase64EncodeDigest(ctx);
  return rc;
}

// Writes two uppercase digits per byte and a space after every group bytes, with no terminator.
// Example: AB 01 FF with group 2 gives "AB01 FF", and the function returns 7.
unsigned int haHexEncodeBlob(const unsigned char *data, unsigned int length, char *out, unsigned int group) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (data == nullptr || out == nullptr) return 0;
  unsigned int w = 0;
  for (unsigned int i = 0; i < length; ++i) {
    out[w++] = kDigits[data[i] >> 4];
    out[w++] = kDigits[data[i] & 0xF];
    if (group != 0 && (i + 1) % group == 0) out[w++] = ' ';
  }
  return w;
}

const char *haGetAlgorithmName(int id) {
  const Algorithm *a = find(id);
  return a ? a->name : nullptr;
}

int haGetAlgorithm(const char *name, unsigned int length) {
  // strnlen must equal length, so a name with a NUL inside its first length characters is
  // rejected; names shorter than 3 are also rejected.
  if (name == nullptr || length < 3 || strnlen(name, size_t(length) + 1) != length) return 0;
  for (const Algorithm &a : kAlgorithms)
    if (matches(name, length, a)) return a.id;
  return 0;
}

// Both lookups return 0 for an unknown id.
int haGetDigestLength(int id) {
  const Algorithm *a = find(id);
  return a ? a->digestLength : 0;
}

int haGetBlockLength(int id) {
  const Algorithm *a = find(id);
  return a ? a->blockLength : 0;
}
