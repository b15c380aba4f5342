// Neutral conversion entries: conversions for callers whose buffers are plain
// byte sequences at any address. A 16-bit side is exchanged with the caller
// high byte first whatever byte order the code page's tables use (the
// little-endian Unicode forms are swapped on the way), and odd addresses go
// through aligned copies. Beside them: a length-based conversion, the
// encoding of one code point, and an activation that sets the substitution
// directly.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpc.h"

// Temporary areas up to this size live on the stack.
#define RSCPNEUT_STACK_AREA 2048

KUV_BEGIN_C

// The cursors advance over what was consumed and produced (a failure before
// the conversion leaves them alone). 0 or an rscp code.
KUV_API int rscpCConvertNeutral(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end,
                                const unsigned char **in, const unsigned char *in_end);
// As rscpCConvertNeutral, but the output takes as many columns as the input:
// a shorter result is padded with the output's space character. A 16-bit
// output at an odd address skips its first byte (left unwritten).
KUV_API int rscpCConvertNeutralA(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end,
                                 const unsigned char **in, const unsigned char *in_end);
// Only the input is neutral; the output is written as rscpCConvert writes it.
KUV_API int rscpCConvertInNeutral(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end,
                                  const unsigned char **in, const unsigned char *in_end);
// rscpCConvert over lengths: out_len gives the room and receives the bytes
// produced, in_len gives the input and receives the bytes consumed.
KUV_API int rscpc_convert(unsigned char *out, int *out_len, const unsigned char *in, int *in_len, rscpCObj_t *obj);
// Writes code point `code` in the object's output code page at *out.
KUV_API int rscpCEncodeU4(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end, uint32_t code);
// Initialises and activates in one call; `subst` 0 keeps "#".
KUV_API int rscplct2_lookup_convert_tables(rscpCObj_t *obj, const char in[4], const char out[4], uint16_t subst,
                                           char use_1_subst, char allow_bytes, int errmask);

// The character size of a side (its space length), computed once and kept
// in the object: 0 when the code page is unknown.
int rscpneut__in_size(rscpCObj_t *obj);
int rscpneut__out_size(rscpCObj_t *obj);

KUV_END_C
