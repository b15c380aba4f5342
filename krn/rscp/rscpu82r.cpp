// UTF-8 to and from UCS-2 in the machine's byte order.
#include "krn/rscp/rscpu82r.h"

#include "krn/rscp/rscpu8.h"

using namespace rscpu;

// Passed as the what text to rscpuerr__report by every stop of the converters below.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpu82r.cpp $";

// Validating decode into UCS-2 in machine order: with subst set, each illegal sequence or value
// above 0xFFFF becomes one *subst unit and bumps *count; a sequence cut off by srcEnd returns
// RSCPEUNIQ with *src left at its lead byte.
int Utf8nToU2nSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                    uint16_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  return decode<Form::U2, false, false>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

// Also refuses control codes 0x00..0x1F, 0x7F and two-byte 0x81..0x9F.
int Utf8nToU2nNoCCSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                        uint16_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  return decode<Form::U2, false, true>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

// Unchecked: values above 0xFFFF become U+FFFD.
int Utf8nToU2nGD(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                 uint16_t *dstEnd) {
  return decodeGD<Form::U2, false>(kWhat, src, srcEnd, dst, dstEnd);
}

// Surrogates are encoded as themselves, three bytes each.
int U2nToUtf8n(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
               unsigned char *dstEnd) {
  return encode<uint16_t, false, false, Wide::Refuse>(kWhat, src, srcEnd, dst, dstEnd);
}

int U2nToUtf8nNoCC(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                   unsigned char *dstEnd) {
  return encode<uint16_t, false, true, Wide::Refuse>(kWhat, src, srcEnd, dst, dstEnd);
}
