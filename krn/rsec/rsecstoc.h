// The store's record cipher: three-key triple DES as three whole CBC passes
// (inner CBC, not the usual outer-CBC triple DES), and in-place Base64
// helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// 24 zero bytes: the key that selects the record key of rsecbkey.h.
extern const unsigned char RSEC_DEFAULT_KEY[24];

// Record encryption and decryption in place. The key (k1, k2, k3) is filled
// up to 24 bytes with zeros; 24 zero bytes select the record key in effect.
// Only the first (length mod 65536) bytes are coded: the rest of a longer
// buffer stays as it is, and exactly 65536 bytes are left alone. Stored
// records and key files rely on this cut. A length below 1 does nothing.
void RSecPEncrypt(const unsigned char *key, uint16_t keyLength, unsigned char *data, int length);
void RSecPDecrypt(const unsigned char *key, uint16_t keyLength, unsigned char *data, int length);

// The same over the whole buffer, without the cut.
void RSecPEncryptWhole(const unsigned char *key, uint16_t keyLength, unsigned char *data, size_t length);
void RSecPDecryptWhole(const unsigned char *key, uint16_t keyLength, unsigned char *data, size_t length);

// Base64 text length 4 x ceil(length / 3): 0; 1 for length 0; 2 without out.
int rseceb64l_encbase64_length(uint32_t length, uint32_t *outLength);
// Binary length of a Base64 text: 0; 1 for a length under 4; 2 without text;
// 3 without out.
int rsecdb64l_decbase64_length(uint32_t textLength, const char *text, uint32_t *outLength);
// Encodes the first length bytes of buf in place (standard alphabet, "=",
// no line breaks, no terminator): 0; 1 without buffer or a capacity under 4;
// 2 for a capacity under the length or a length of 0; 3 when the text does
// not fit; 4 when the length cannot be computed.
int rseceb64_encode_base64(unsigned char *buf, uint32_t length, uint32_t capacity, uint32_t *outLength);
// Decodes in place into the start of text, up to the first "=": 0; 1 without
// text or for a length under 4; 2 without out; 3 for a character outside the
// alphabet.
int rsecdb64_decode_base64(char *text, uint32_t length, uint32_t *outLength);

KUV_END_C
