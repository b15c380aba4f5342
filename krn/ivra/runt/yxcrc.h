// Checksums of the table runtime: running 32-bit CRCs (CRC-32/BZIP2 and a
// second polynomial), a digest with the structure of the Secure Hash
// Algorithm (not SHA-1: no schedule rotation, no final addition) and a
// reversible byte scrambling. The running values belong to the caller.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Continues the CRC in *crc over the bytes; stores and returns the new value.
KUV_API uint32_t yx_crc32(const void *bytes, size_t length, uint32_t *crc);
uint32_t yx_crc32_ascii(const KUV_UC *text, size_t length, uint32_t *crc);
// Over the four bytes of value, least significant first.
uint32_t yx_crc32_int32(int32_t value, uint32_t *crc);
// Two CRCs in one pass (polynomials 0x04C11DB7 and 0xDEBB20E3); returns the
// second.
uint32_t yx_crc64(const void *bytes, size_t length, uint32_t *crc_a, uint32_t *crc_b);
// The digest of the bytes into five words with extra_rounds + 16 rounds per
// block: 0, or 1 when the work buffer cannot be allocated.
int yx_sha(const void *bytes, size_t length, uint32_t state[5], int extra_rounds);
// Scrambles in place; a second call with the same key restores the bytes.
void yx_scramble(void *bytes, size_t length, long key);

KUV_END_C
