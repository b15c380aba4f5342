// UTF-8 to and from byte-swapped UCS-4.
#include "krn/rscp/rscpu84w.h"

#include "krn/rscp/rscpu8.h"

using namespace rscpu;

// Passed as the first argument to each conversion template below.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpu84w.cpp $";

int Utf8nToU4nSwSubst(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                      uint32_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  // true selects byte-swapped 32-bit units. When a substitute is given, all of it is written.
  return decode<Form::U4, true, false>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

int Utf8nToU4nSwNoCCSubst(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                          uint32_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  return decode<Form::U4, true, true>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

int Utf8nToU4nSwGD(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                   uint32_t *dstEnd) {
  // No checks, so no substitute and no count.
  return decodeGD<Form::U4, true>(kWhat, src, srcEnd, dst, dstEnd);
}

int U4nSwToUtf8n(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
                 unsigned char *dstEnd) {
  // Refuses values of 2^31 and more, as the machine-order encoder does.
  return encode<uint32_t, true, false, Wide::Refuse>(kWhat, src, srcEnd, dst, dstEnd);
}

int U4nSwToUtf8nNoCC(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
                     unsigned char *dstEnd) {
  // Uses Wide::Replace, not Refuse, so values of 2^31 and more become U+FFFD while control codes
  // are still refused. This is where it differs from U4nToUtf8nNoCC.
  return encode<uint32_t, true, true, Wide::Replace>(kWhat, src, srcEnd, dst, dstEnd);
}

int U4nSwToUtf8nGD(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
                   unsigned char *dstEnd) {
  // Swapped input with no checks; wide values are written as U+FFFD.
  return encode<uint32_t, true, false, Wide::Replace>(kWhat, src, srcEnd, dst, dstEnd);
}
