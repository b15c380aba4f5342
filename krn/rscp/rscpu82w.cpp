// UTF-8 to and from byte-swapped UCS-2.
#include "krn/rscp/rscpu82w.h"

#include "krn/rscp/rscpu8.h"

using namespace rscpu;

// Passed as the first argument to each conversion template below.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpu82w.cpp $";

int Utf8nToU2nSwSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                      uint16_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  // The template arguments after the form select byte-swapped units (true here) and the NoCC
  // checks (false). subst and count pass through unchanged.
  return decode<Form::U2, true, false>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

int Utf8nToU2nSwNoCCSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                          uint16_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  return decode<Form::U2, true, true>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

int Utf8nToU2nSwGD(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                   uint16_t *dstEnd) {
  // GD checks nothing, so it takes no substitute and no count.
  return decodeGD<Form::U2, true>(kWhat, src, srcEnd, dst, dstEnd);
}

int U2nSwToUtf8n(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                 unsigned char *dstEnd) {
  // Reads byte-swapped 16-bit units and encodes them one by one, each surrogate unit taken as a
  // value of its own.
  return encode<uint16_t, true, false, Wide::Refuse>(kWhat, src, srcEnd, dst, dstEnd);
}

int U2nSwToUtf8nNoCC(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                     unsigned char *dstEnd) {
  return encode<uint16_t, true, true, Wide::Refuse>(kWhat, src, srcEnd, dst, dstEnd);
}
