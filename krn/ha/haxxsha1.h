// SHA-1 (FIPS 180-4) with the reference interface.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

typedef struct HA_SHA1_CTX {
  uint32_t H[5];
  uint32_t lenLow, lenHigh; // message length in bits
  uint8_t block[64];
  int index;     // bytes waiting in block
  int computed;  // 1 once the result was computed
  int corrupted; // 0, 1 (length overflow) or 3 (input after the result)
} HA_SHA1_CTX;

KUV_BEGIN_C

// 0, or 1 without state.
KUV_API int haSHA1Reset(HA_SHA1_CTX *state);
// 0; 1 without state or data (a length of 0 is always 0); 3 after the result;
// the state's error code once one is set.
KUV_API int haSHA1Input(HA_SHA1_CTX *state, const unsigned char *data, unsigned int length);
// Writes 20 bytes; the same digest again on later calls. 0, 1 or the error code.
KUV_API int haSHA1Result(HA_SHA1_CTX *state, unsigned char *digest);

KUV_END_C
