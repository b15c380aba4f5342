// UTF-8 to and from byte-swapped UTF-16.
#include "krn/rscp/rscpu86w.h"

#include "krn/rscp/rscpu8.h"

using namespace rscpu;

// Passed as the first argument to each conversion template below.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpu86w.cpp $";

int Utf8nToUtf16nSwSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                         uint16_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  // true selects byte-swapped UTF-16 units. A value above U+FFFF still becomes a surrogate pair,
  // with each of the two units swapped.
  return decode<Form::Utf16, true, false>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

int Utf8nToUtf16nSwNoCCSubst(const unsigned char **src, const unsigned char *srcEnd,
                             uint16_t **dst, uint16_t *dstEnd, const uint32_t *subst,
                             uint32_t *count) {
  return decode<Form::Utf16, true, true>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

int Utf8nToUtf16nSwGD(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                      uint16_t *dstEnd) {
  // GD does no checks, so it takes no substitute and no count.
  return decodeGD<Form::Utf16, true>(kWhat, src, srcEnd, dst, dstEnd);
}

int Utf16nSwToUtf8n(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                    unsigned char *dstEnd) {
  // The three encoders here differ from Utf16nToUtf8n, Utf16nToUtf8nGD and Utf16nToUtf8nNoCC only
  // in the first template argument.
  return encodeUtf16<true, kPlain>(kWhat, src, srcEnd, dst, dstEnd, rscpReplacementCharacter);
}

int Utf16nSwToUtf8nGD(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                      unsigned char *dstEnd) {
  // Unchecked mode encodes unpaired surrogates as they are.
  return encodeUtf16<true, kUnchecked>(kWhat, src, srcEnd, dst, dstEnd, rscpReplacementCharacter);
}

int Utf16nSwToUtf8nNoCC(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                        unsigned char *dstEnd) {
  // Refuses control characters, as the machine-order NoCC form does.
  return encodeUtf16<true, kNoControls>(kWhat, src, srcEnd, dst, dstEnd, rscpReplacementCharacter);
}
