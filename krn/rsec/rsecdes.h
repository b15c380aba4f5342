// DES (FIPS 46-3) coders of the store. All work in place. CBC with IV zero and
// a tail rule: the r = length mod 8 trailing bytes are XORed with the block
// encryption of the last full cipher block (the zero block when there is
// none), in both directions. Keys carry a 16-bit length; a short key is
// filled up with zero bytes. The first byte of a block or key is its most
// significant byte; parity bits are ignored.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"

#define RSEC_DES_BLOCK 8

KUV_BEGIN_C

// Single DES under the first min(keyLength, 8) key bytes.
void rsecebv1__encode_block_v1(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length);
void rsecdbv1__decode_block_v1(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length);

// Two-key triple DES (k1 = bytes 0-7, k2 = bytes 8-15), three whole CBC
// passes: encrypt k1, decrypt k2, encrypt k1 (and the inverse).
void rsecte__t_encryptiC(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length);
void rsectd__t_decryptiC(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length);
// Two-key triple DES in outer CBC: each block is chained, then encrypted with
// k1, decrypted with k2, encrypted with k1 (and the inverse).
void rsecte__t_encryptoC(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length);
void rsectd__t_decryptoC(const unsigned char *key, uint16_t keyLength, unsigned char *data, uint32_t length);

// Single DES under the default coder's key (rsecbkey.h); 1 without change
// when the length is under 8, else 0.
int rsecedv1_encode_default_v1(unsigned char *data, uint32_t length);
int rsecddv1_decode_default_v1(unsigned char *data, uint32_t length);

// The three-key record passes of rsecstoc over the first length bytes:
// encrypt k1, decrypt k2, encrypt k3 (decrypt: the inverse), each a whole
// CBC pass with the tail rule. key holds 24 bytes.
void rsecDes3Passes(const unsigned char *key24, unsigned char *data, size_t length, int encrypt);

// One block under an 8-byte key (known-answer checks).
void rsecDesBlock(const unsigned char *key8, const unsigned char *in, unsigned char *out, int encrypt);

KUV_END_C
