// UTF-8 to and from UCS-2 in the machine's byte order.
// Cursor convention and results: krn/rscp/rscpuerr.h.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Validating decoders. subst null: illegal input stops the conversion
// (RSCPENOCONV); otherwise each illegal character becomes the low 16 bits of
// *subst, counted in *count when count is not null. NoCC also refuses
// 0x00..0x1F, 0x7F and U+0081..U+009F. GD: no checks.
// Values above U+FFFF are illegal; GD writes U+FFFD for them.
int Utf8nToU2nSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                    uint16_t *dstEnd, const uint32_t *subst, uint32_t *count);
int Utf8nToU2nNoCCSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                        uint16_t *dstEnd, const uint32_t *subst, uint32_t *count);
int Utf8nToU2nGD(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                 uint16_t *dstEnd);

// Encoders; a surrogate unit is encoded on its own. NoCC refuses
// U+0000..U+001F and U+007F..U+009F.
int U2nToUtf8n(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
               unsigned char *dstEnd);
int U2nToUtf8nNoCC(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                   unsigned char *dstEnd);

KUV_END_C
