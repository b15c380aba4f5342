// UTF-8 (up to 31 bits, six bytes) to and from UCS-4 in the machine's byte order.
#include "krn/rscp/rscpu84r.h"

#include "krn/rscp/rscpu8.h"

using namespace rscpu;

// Passed as the first argument to each conversion template below.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpu84r.cpp $";

int Utf8nToU4nSubst(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                    uint32_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  // Machine-order units without the NoCC checks. When a substitute is given, all 32 bits of it are
  // written.
  return decode<Form::U4, false, false>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

int Utf8nToU4nNoCCSubst(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                        uint32_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  return decode<Form::U4, false, true>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

int Utf8nToU4nGD(const unsigned char **src, const unsigned char *srcEnd, uint32_t **dst,
                 uint32_t *dstEnd) {
  // GD checks nothing, so it takes no substitute and no count.
  return decodeGD<Form::U4, false>(kWhat, src, srcEnd, dst, dstEnd);
}

int U4nToUtf8n(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
               unsigned char *dstEnd) {
  // Wide::Refuse stops with RSCPENOCONV at values of 2^31 and more, which a six-byte sequence
  // cannot hold.
  return encode<uint32_t, false, false, Wide::Refuse>(kWhat, src, srcEnd, dst, dstEnd);
}

int U4nToUtf8nNoCC(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
                   unsigned char *dstEnd) {
  return encode<uint32_t, false, true, Wide::Refuse>(kWhat, src, srcEnd, dst, dstEnd);
}

int U4nToUtf8nGD(const uint32_t **src, const uint32_t *srcEnd, unsigned char **dst,
                 unsigned char *dstEnd) {
  // This is the only form here with Wide::Replace, so values of 2^31 and more are written as
  // U+FFFD instead of stopping the conversion.
  return encode<uint32_t, false, false, Wide::Replace>(kWhat, src, srcEnd, dst, dstEnd);
}
