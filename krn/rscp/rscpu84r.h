// UTF-8 (up to 31 bits, six bytes) to and from UCS-4 in the machine's byte order.
// Cursor convention and results: krn/rscp/rscpuerr.h.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Validating decoders: as in krn/rscp/rscpu82r.h, with the whole 32-bit
// substitute written; every value a sequence carries fits.
int Utf8nToU4nSubst(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                    uint32_t *dstEnd, const uint32_t *subst, uint32_t *count);
int Utf8nToU4nNoCCSubst(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                        uint32_t *dstEnd, const uint32_t *subst, uint32_t *count);
int Utf8nToU4nGD(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                 uint32_t *dstEnd);

// Encoders. Values of 2^31 and more: refused (RSCPENOCONV) by the plain and
// NoCC forms, written as U+FFFD by GD.
int U4nToUtf8n(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
               unsigned char *dstEnd);
int U4nToUtf8nNoCC(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
                   unsigned char *dstEnd);
int U4nToUtf8nGD(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
                 unsigned char *dstEnd);

KUV_END_C
