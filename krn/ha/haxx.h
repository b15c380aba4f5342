// Hash library: one caller-owned context for MD5, SHA-1, SHA-256, SHA-384,
// SHA-512 and CRC-32; init, update, final, then the digest as upper-case
// hexadecimal or Base64 text. HMAC, PBKDF2 and the codecs are in haxxhmac.h
// and haxxenc.h.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/ha/haxxcrc32.h"
#include "krn/ha/haxxmd5.h"
#include "krn/ha/haxxsha1.h"
#include "krn/ha/haxxsha2.h"
#include "krn/ha/haxxsha3.h"
#include "krn/ha/haxxsha5.h"

// Algorithm ids.
#define HA_ALG_MD5 0xA501
#define HA_ALG_SHA1 0xA502
#define HA_ALG_SHA256 0xA503
#define HA_ALG_SHA512 0xA504
#define HA_ALG_SHA384 0xA505
#define HA_ALG_CRC32 0xC320

// Return codes.
#define HA_OK 0
#define HA_E_NULL 1          // missing pointer or length; SHA length overflow
#define HA_E_TOO_LONG 2      // PBKDF2: 65536 blocks or more
#define HA_E_STATE 3         // SHA input after the result
#define HA_E_ALGORITHM 4     // unknown algorithm id
#define HA_E_DIGEST_SIZE 5   // HMAC: digest longer than the block
#define HA_E_BASE64 6        // Base64 rendering of the digest failed

#define HA_MAX_DIGEST 64
#define HA_MAX_BLOCK 128
#define HA_HEX_SIZE (2 * HA_MAX_DIGEST + 1)
#define HA_BASE64_SIZE 89

typedef struct HA_CTX {
  int blockLength;  // the algorithm's block size; HMAC's pad length
  int digestLength;
  int algorithm;    // 0 until haInit succeeds
  union {
    HA_MD5_CTX md5;
    HA_SHA1_CTX sha1;
    HA_SHA256_CTX sha256;
    HA_SHA512_CTX sha512; // SHA-384 as well
    HA_CRC32_CTX crc32;
  } state;
  unsigned char digest[HA_MAX_DIGEST]; // valid after haFinal
  char hexDigest[HA_HEX_SIZE];
  int hexLength;
  unsigned char hmacKey[HA_MAX_BLOCK]; // HMAC's padded key K0
  char base64Digest[HA_BASE64_SIZE];
  int base64Length;
} HA_CTX;

KUV_BEGIN_C

// Zeroes the context and starts the algorithm: 0, 1 without context, 4 for
// an unknown id (the context stays zeroed, without id).
int haInit(HA_CTX *ctx, int id);
// 0 at once for length 0; 1 for a missing context or data; 4 for an unknown
// id; else the algorithm's code (SHA: 3 after the result or the state's code).
int haUpdate(HA_CTX *ctx, const unsigned char *data, unsigned int length);
// Finishes into ctx->digest: 0, 1, 4 or the algorithm's code. MD5 and CRC-32
// need haInit again; a SHA state gives the same digest again.
int haFinal(HA_CTX *ctx);
// The digest as upper-case hexadecimal, terminated: 0, 1 or 4.
int haHexEncodeDigest(HA_CTX *ctx);
// The digest as standard Base64 with padding, terminated: 0, 1 or 6.
int haBase64EncodeDigest(HA_CTX *ctx);
// Init, update, final and the renderings asked for (flags compared with 1);
// the first nonzero code, else 0.
int haHashAll(HA_CTX *ctx, const unsigned char *data, unsigned int length, int id,
              unsigned char hex, unsigned char base64);
// Two upper-case hexadecimal characters a byte, a blank after every group
// bytes when group is not 0; no terminator. The number of characters written.
unsigned int haHexEncodeBlob(const unsigned char *data, unsigned int length, char *out,
                             unsigned int group);
// "MD5", "SHA1", "SHA256", "SHA384", "SHA512", "CRC32"; null for another id.
const char *haGetAlgorithmName(int id);
// The id of a terminated name of exactly length characters, in either case,
// with or without one hyphen before the digits ("sha-256"); else 0.
int haGetAlgorithm(const char *name, unsigned int length);
// Digest and block length of an algorithm; 0 for an unknown id.
int haGetDigestLength(int id);
int haGetBlockLength(int id);

KUV_END_C
