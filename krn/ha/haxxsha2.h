// SHA-256 (FIPS 180-4) with the reference interface.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

typedef struct HA_SHA256_CTX {
  uint32_t H[8];
  uint32_t lenLow, lenHigh; // message length in bits
  uint8_t block[64];
  int index;     // bytes waiting in block
  int computed;  // 1 once the result was computed
  int corrupted; // 0, 1 (length overflow) or 3 (input after the result)
} HA_SHA256_CTX;

KUV_BEGIN_C

// The contract of haSHA1Reset, haSHA1Input and haSHA1Result, 32 digest bytes.
int haSHA256Reset(HA_SHA256_CTX *state);
int haSHA256Input(HA_SHA256_CTX *state, const unsigned char *data, unsigned int length);
int haSHA256Result(HA_SHA256_CTX *state, unsigned char *digest);

KUV_END_C
