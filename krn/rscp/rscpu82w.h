// UTF-8 to and from byte-swapped UCS-2.
// Cursor convention and results: krn/rscp/rscpuerr.h.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// As the machine-order forms, with every unit byte-swapped.
int Utf8nToU2nSwSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                      uint16_t *dstEnd, const uint32_t *subst, uint32_t *count);
int Utf8nToU2nSwNoCCSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                          uint16_t *dstEnd, const uint32_t *subst, uint32_t *count);
int Utf8nToU2nSwGD(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                   uint16_t *dstEnd);
int U2nSwToUtf8n(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                 unsigned char *dstEnd);
int U2nSwToUtf8nNoCC(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                     unsigned char *dstEnd);

KUV_END_C
