// CRC-32/ISO-HDLC (ISO 3309, ITU-T V.42): the common CRC-32.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

typedef struct HA_CRC32_CTX {
  uint32_t crc; // CRC of the bytes so far, in its final (complemented) form
  int finished; // set by haCRC32Final
} HA_CRC32_CTX;

KUV_BEGIN_C

// Nothing without context.
KUV_API void haCRC32Init(HA_CRC32_CTX *ctx);
// Nothing for length 0 or a missing pointer; pieces give the one-piece result.
KUV_API void haCRC32Update(HA_CRC32_CTX *ctx, const unsigned char *data, unsigned int length);
// The CRC as 4 bytes, most significant first; the context can go on.
KUV_API void haCRC32Final(HA_CRC32_CTX *ctx, unsigned char *out);

KUV_END_C
