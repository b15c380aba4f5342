// SHA-384 (FIPS 180-4) with the reference interface, on the SHA-512 state.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/ha/haxxsha5.h"

KUV_BEGIN_C

// The contract of haSHA1Reset, haSHA1Input and haSHA1Result, 48 digest bytes.
int haSHA384Reset(HA_SHA512_CTX *state);
int haSHA384Input(HA_SHA512_CTX *state, const unsigned char *data, unsigned int length);
int haSHA384Result(HA_SHA512_CTX *state, unsigned char *digest);

KUV_END_C
