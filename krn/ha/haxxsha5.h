// SHA-512 (FIPS 180-4) with the reference interface; its state serves
// SHA-384 too.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

typedef struct HA_SHA512_CTX {
  uint64_t H[8];
  uint64_t lenLow, lenHigh; // message length in bits
  uint8_t block[128];
  int index;     // bytes waiting in block
  int computed;  // 1 once the result was computed
  int corrupted; // 0, 1 (length overflow) or 3 (input after the result)
} HA_SHA512_CTX;

KUV_BEGIN_C

// The contract of haSHA1Reset, haSHA1Input and haSHA1Result, 64 digest bytes.
int haSHA512Reset(HA_SHA512_CTX *state);
int haSHA512Input(HA_SHA512_CTX *state, const unsigned char *data, unsigned int length);
int haSHA512Result(HA_SHA512_CTX *state, unsigned char *digest);

// One 128-byte block into the chaining words (SHA-384 and SHA-512).
void haSHA512Compress(uint64_t *H, const uint8_t *block);

KUV_END_C
