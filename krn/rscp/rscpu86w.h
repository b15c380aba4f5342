// UTF-8 to and from byte-swapped UTF-16.
// Cursor convention and results: krn/rscp/rscpuerr.h.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// As the machine-order forms, with every unit byte-swapped.
int Utf8nToUtf16nSwSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                         uint16_t *dstEnd, const uint32_t *subst, uint32_t *count);
// Decodes as Utf8nToUtf16nNoCCSubst does, but writes every unit byte-swapped, surrogate halves
// included.
int Utf8nToUtf16nSwNoCCSubst(const unsigned char **src, const unsigned char *srcEnd,
                             uint16_t **dst, uint16_t *dstEnd, const uint32_t *subst,
                             uint32_t *count);
// No validation; units are written byte-swapped.
int Utf8nToUtf16nSwGD(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                      uint16_t *dstEnd);
// Reads byte-swapped UTF-16. Unpaired surrogates stop it, and so does a high surrogate as the last
// unit, as in Utf16nToUtf8n.
int Utf16nSwToUtf8n(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                    unsigned char *dstEnd);
// Unpaired surrogates pass through, each encoded on its own.
int Utf16nSwToUtf8nGD(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                      unsigned char *dstEnd);
// Refuses U+0000..U+001F and U+007F..U+009F, read from swapped units.
int Utf16nSwToUtf8nNoCC(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                        unsigned char *dstEnd);

KUV_END_C
