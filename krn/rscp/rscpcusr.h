// Diagnostic wrappers: the conversion entries and the object set-up with an
// explanation through the caller's writer when they fail (the failed step,
// the recorded error, buffer sizes and hex dumps of the input around the
// place where the conversion stopped), and the converter pair between the
// user's code page and UTF-16 little-endian.
//
// The dumps show input bytes as they are: never pass secrets through these
// wrappers.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpc.h"
#include "krn/rscp/rscpeprt.h"
#include "krn/rscp/rscperr.h"

// Two converters between the user's code page and "4103", set up and torn
// down together. private1: 0 inactive, 1 (2, 3) active.
typedef struct rscpCPair_t {
  int private1;
  int private2;
  rscpCObj_t to_uc;    // "4103" to the user's code page
  rscpCObj_t from_uc;  // the user's code page to "4103"
} rscpCPair_t;

KUV_BEGIN_C

// The conversion's result, unchanged; the title and the diagnosis go to
// the writer only when it fails.
KUV_API int rscpCConvertWithDiag(rscpCObj_t *conv, unsigned char **out, unsigned char *out_end,
                                 const unsigned char **in, const unsigned char *in_end, const char *title,
                                 rscpLineWriter_t writer);
KUV_API int rscpCConvertNeutralWithDiag(rscpCObj_t *conv, unsigned char **out, unsigned char *out_end,
                                        const unsigned char **in, const unsigned char *in_end, const char *title,
                                        rscpLineWriter_t writer);
KUV_API int rscpCConvertNeutralAWithDiag(rscpCObj_t *conv, unsigned char **out, unsigned char *out_end,
                                         const unsigned char **in, const unsigned char *in_end, const char *title,
                                         rscpLineWriter_t writer);
KUV_API int rscpCConvertInNeutralWithDiag(rscpCObj_t *conv, unsigned char **out, unsigned char *out_end,
                                          const unsigned char **in, const unsigned char *in_end, const char *title,
                                          rscpLineWriter_t writer);

// rscpCInit and six setters in one call; the first failing step ends it and
// is explained through `linefn` when one is given.
KUV_API int rscpCInit11WithDiag(rscpCObj_t *conv, const char *incp, const char *outcp, int miss, int broken,
                                int fill, uint32_t substU4, unsigned char filter, int useF1, int ctrlCodeCv,
                                int ownChCv, int drop, const char *title, rscpLineFn_t linefn, void *ctx);
KUV_API int rscpCActivateWithDiag(rscpCObj_t *conv, const char *title, rscpLineFn_t linefn, void *ctx);

// mode 1 activates an inactive pair (an active one is left as it is).
KUV_API int rscpCPairInitActivate(rscpCPair_t *pair, int mode);
KUV_API int rscpCPairFinish(rscpCPair_t *pair);
KUV_API void rscpCPairDumpObj(const rscpCPair_t *pair, rscpLineWriter_t writer, int level);

// Hex dump: prefix, offset column (8 or 16 digits, other values none),
// 16 byte columns placed by offset mod 16, the printable characters.
void rscpBufferDiag(const void *addr, int length, const char *prefix, const char *next_prefix, long offset,
                    int offset_digits, rscpLineWriter_t writer);
// The tail of the consumed input (at most used_max bytes) and the head of
// the rest (about rest_max bytes, ending on a 16-byte boundary). A range
// out of order (or a null start) is only described: nothing is read.
void rscpInputBufferDiag(const unsigned char *start, const unsigned char *cur, const unsigned char *end,
                         int used_max, int rest_max, rscpLineWriter_t writer);

KUV_END_C
