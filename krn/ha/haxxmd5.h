// MD5 message digest (RFC 1321) with the reference interface.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

typedef struct HA_MD5_CTX {
  uint32_t state[4];  // chaining words A, B, C, D
  uint32_t count[2];  // message length in bits, low word first
  uint8_t buffer[64]; // input not yet processed
} HA_MD5_CTX;

KUV_BEGIN_C

// A missing pointer or a length of 0 makes these do nothing.
KUV_API void haMD5Init(HA_MD5_CTX *state);
KUV_API void haMD5Update(HA_MD5_CTX *state, const unsigned char *data, unsigned int length);
// Writes the 16 digest bytes and wipes the state.
KUV_API void haMD5Final(unsigned char *digest, HA_MD5_CTX *state);

KUV_END_C
