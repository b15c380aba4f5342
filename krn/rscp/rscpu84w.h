// UTF-8 to and from byte-swapped UCS-4.
// Cursor convention and results: krn/rscp/rscpuerr.h.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// As the machine-order forms, with every unit byte-swapped.
int Utf8nToU4nSwSubst(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                      uint32_t *dstEnd, const uint32_t *subst, uint32_t *count);
int Utf8nToU4nSwNoCCSubst(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                          uint32_t *dstEnd, const uint32_t *subst, uint32_t *count);
int Utf8nToU4nSwGD(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                   uint32_t *dstEnd);
// Unlike U4nToUtf8nNoCC, the NoCC encoder writes U+FFFD for values of 2^31 and more.
int U4nSwToUtf8n(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
                 unsigned char *dstEnd);
int U4nSwToUtf8nNoCC(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
                     unsigned char *dstEnd);
int U4nSwToUtf8nGD(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
                   unsigned char *dstEnd);

KUV_END_C
