// UTF-8 to and from UTF-16 in the machine's byte order.
// Cursor convention and results: krn/rscp/rscpuerr.h.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Validating decoders. subst null: illegal input stops the conversion
// (RSCPENOCONV); otherwise each illegal character becomes the low 16 bits of
// *subst, counted in *count when count is not null. NoCC also refuses
// 0x00..0x1F, 0x7F and U+0081..U+009F. GD: no checks.
// Values above U+FFFF become surrogate pairs, above U+10FFFF are illegal.
int Utf8nToUtf16nSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                       uint16_t *dstEnd, const uint32_t *subst, uint32_t *count);
int Utf8nToUtf16nNoCCSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                           uint16_t *dstEnd, const uint32_t *subst, uint32_t *count);
int Utf8nToUtf16nGD(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                    uint16_t *dstEnd);
// Always substituting: subst null means U+FFFD. Only a full destination or
// a sequence cut off by the source end stops it.
int Utf8nToUtf16nSubstAll(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                          uint16_t *dstEnd, const uint32_t *subst, uint32_t *count);

// Encoder modes: 0 plain, 1 unchecked (unpaired surrogates encoded as they
// are), 2 refusing U+0000..U+001F and U+007F..U+009F, 3 substituting unpaired
// surrogates by subst. Unpaired surrogates stop modes 0 and 2; a high
// surrogate as the last unit stops every mode with RSCPEUNIQ, so that the
// caller can append the low half.
int Utf16nToUtf8nBase(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                      unsigned char *dstEnd, int subst, int mode);
int Utf16nToUtf8n(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                  unsigned char *dstEnd);
int Utf16nToUtf8nGD(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                    unsigned char *dstEnd);
int Utf16nToUtf8nNoCC(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                      unsigned char *dstEnd);
int Utf16nToUtf8nSubst(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                       unsigned char *dstEnd, int subst);
int Utf16nToUtf8nSubstAll(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                          unsigned char *dstEnd);
// Earlier names of the five forms above; the same conversions.
int Utf16nToUtf8nOld(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                     unsigned char *dstEnd);
int Utf16nToUtf8nGDOld(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                       unsigned char *dstEnd);
int Utf16nToUtf8nNoCCOld(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                         unsigned char *dstEnd);
int Utf16nToUtf8nSubstOld(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                          unsigned char *dstEnd, int subst);
int Utf16nToUtf8nSubstAllOld(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                             unsigned char *dstEnd);

KUV_END_C
