// Keyed digests (HMAC, RFC 2104) over the hash context, and PBKDF2 (RFC 8018)
// with HMAC as pseudo-random function. Codes are those of haxx.h.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/ha/haxx.h"

KUV_BEGIN_C

// 1 for a missing key or context or a key length of 0; else haInit's code,
// or 0 with K0 kept in ctx->hmacKey and the inner pad fed.
int haHMACInit(int id, const unsigned char *key, unsigned int keyLength, HA_CTX *ctx);
// 1 for missing data or context or a length of 0; else haUpdate's code.
int haHMACUpdate(const unsigned char *data, unsigned int length, HA_CTX *ctx);
// The HMAC into ctx->digest, rendered when hex / base64 is 1; wipes K0.
int haHMACFinal(unsigned char hex, unsigned char base64, HA_CTX *ctx);
// Init, one update and final; 1 for a missing pointer or a length of 0.
int haHMACAll(int id, const unsigned char *data, unsigned int dataLength, const unsigned char *key,
              unsigned int keyLength, unsigned char hex, unsigned char base64, HA_CTX *ctx);
// haHMACAll on a context of their own; on success the 16, 20, 32, 48 or 64
// digest bytes go to out.
int haHMACAll_MD5(const unsigned char *data, unsigned int dataLength, const unsigned char *key,
                  unsigned int keyLength, unsigned char *out);
int haHMACAll_SHA1(const unsigned char *data, unsigned int dataLength, const unsigned char *key,
                   unsigned int keyLength, unsigned char *out);
int haHMACAll_SHA256(const unsigned char *data, unsigned int dataLength, const unsigned char *key,
                     unsigned int keyLength, unsigned char *out);
int haHMACAll_SHA384(const unsigned char *data, unsigned int dataLength, const unsigned char *key,
                     unsigned int keyLength, unsigned char *out);
int haHMACAll_SHA512(const unsigned char *data, unsigned int dataLength, const unsigned char *key,
                     unsigned int keyLength, unsigned char *out);

// PBKDF2 with HMAC of the digest id: keyLength bytes to out. 0; 1 for a
// missing pointer or an empty password, salt or key; 2 when the key needs
// 65536 blocks or more; 4 for an unknown id. An iteration count of 1 or less
// gives U1 alone.
int haPBKDF2(int id, const unsigned char *password, unsigned int passwordLength, const unsigned char *salt,
             unsigned int saltLength, int iterations, unsigned int keyLength, unsigned char *out);

KUV_END_C
