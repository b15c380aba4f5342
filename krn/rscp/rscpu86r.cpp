// UTF-8 to and from UTF-16 in the machine's byte order.
#include "krn/rscp/rscpu86r.h"

#include "krn/rscp/rscpu8.h"

using namespace rscpu;

// Passed as the first argument to each conversion template below.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpu86r.cpp $";
// Default substitute for Utf8nToUtf16nSubstAll. It must have an address, because the decoders take
// the substitute through a pointer.
static const uint32_t kFFFD = rscpReplacementCharacter;

int Utf8nToUtf16nSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                       uint16_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  // Form::Utf16 writes a value above U+FFFF as two surrogate units, so one character can need two
  // destination units.
  return decode<Form::Utf16, false, false>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

int Utf8nToUtf16nNoCCSubst(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                           uint16_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  return decode<Form::Utf16, false, true>(kWhat, src, srcEnd, dst, dstEnd, subst, count);
}

int Utf8nToUtf16nGD(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                    uint16_t *dstEnd) {
  return decodeGD<Form::Utf16, false>(kWhat, src, srcEnd, dst, dstEnd);
}

int Utf8nToUtf16nSubstAll(const unsigned char **src, const unsigned char *srcEnd, uint16_t **dst,
                          uint16_t *dstEnd, const uint32_t *subst, uint32_t *count) {
  // A null subst is replaced by the address of kFFFD, so illegal input is always substituted and
  // never stops the conversion. count works as in Utf8nToUtf16nSubst.
  return decode<Form::Utf16, false, false>(kWhat, src, srcEnd, dst, dstEnd,
                                          subst ? subst : &kFFFD, count);
}

int Utf16nToUtf8nBase(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                      unsigned char *dstEnd, int subst, int mode) {
  // The int substitute is cast to uint32_t as it stands, and mode picks the behaviour at run time.
  // The named forms below fix the mode in the template instead.
  return encodeUtf16Mode<false>(kWhat, src, srcEnd, dst, dstEnd, static_cast<uint32_t>(subst), mode);
}

int Utf16nToUtf8n(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                  unsigned char *dstEnd) {
  // The replacement character is passed, but kPlain stops at an unpaired surrogate rather than
  // substituting it.
  return encodeUtf16<false, kPlain>(kWhat, src, srcEnd, dst, dstEnd, rscpReplacementCharacter);
}

int Utf16nToUtf8nGD(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                    unsigned char *dstEnd) {
  // Unpaired surrogates are encoded as they are. A high surrogate as the last unit still stops
  // with RSCPEUNIQ.
  return encodeUtf16<false, kUnchecked>(kWhat, src, srcEnd, dst, dstEnd, rscpReplacementCharacter);
}

int Utf16nToUtf8nNoCC(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                      unsigned char *dstEnd) {
  return encodeUtf16<false, kNoControls>(kWhat, src, srcEnd, dst, dstEnd, rscpReplacementCharacter);
}

int Utf16nToUtf8nSubst(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                       unsigned char *dstEnd, int subst) {
  // Each unpaired surrogate is replaced by the caller's value, cast from int.
  return encodeUtf16<false, kSubstitute>(kWhat, src, srcEnd, dst, dstEnd, static_cast<uint32_t>(subst));
}

int Utf16nToUtf8nSubstAll(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                          unsigned char *dstEnd) {
  // Same as Utf16nToUtf8nSubst, with U+FFFD as the fixed substitute.
  return encodeUtf16<false, kSubstitute>(kWhat, src, srcEnd, dst, dstEnd, rscpReplacementCharacter);
}

int Utf16nToUtf8nOld(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                     unsigned char *dstEnd) {
  // The Old names forward to the current forms and add nothing of their own.
  return Utf16nToUtf8n(src, srcEnd, dst, dstEnd);
}

int Utf16nToUtf8nGDOld(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                       unsigned char *dstEnd) {
  return Utf16nToUtf8nGD(src, srcEnd, dst, dstEnd);
}

int Utf16nToUtf8nNoCCOld(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                         unsigned char *dstEnd) {
  return Utf16nToUtf8nNoCC(src, srcEnd, dst, dstEnd);
}

int Utf16nToUtf8nSubstOld(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                          unsigned char *dstEnd, int subst) {
  return Utf16nToUtf8nSubst(src, srcEnd, dst, dstEnd, subst);
}

int Utf16nToUtf8nSubstAllOld(const uint16_t **src, const uint16_t *srcEnd, unsigned char **dst,
                             unsigned char *dstEnd) {
  return Utf16nToUtf8nSubstAll(src, srcEnd, dst, dstEnd);
}
