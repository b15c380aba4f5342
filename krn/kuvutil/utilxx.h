// Copies between native text and the network form of partners' records
// (7-bit characters kept, others "#"), with three ways to end the text:
// blank-padded to the field, NUL-terminated, or cut at the first blank; and
// the assertion routine.
#pragma once

#include "flat/kuvdefs.h"

// Source length meaning "up to the NUL" (together with one of the flags).
#define UTIL_LEN_TO_NUL 0xFFFF
// Buffers of each convenience function's ring.
#define UTIL_CONV_RING 10

KUV_BEGIN_C

// Converts into a field of `size` bytes: 0, or 32 when the text was cut.
// nul: write a NUL behind (counted in *outlen); blank: stop at the first
// blank; neither: the whole source, the field filled with blanks.
int UtilCpyUcToNet(char *dst, int *outlen, int size, const KUV_UC *src, int len, int nul, int blank);
// The same from network to native text; a NUL written or found at the end
// is not counted, and the field is not filled.
int UtilCpyNetToUc(KUV_UC *dst, int *outlen, int size, const char *src, int len, int nul, int blank);
// The converted text, terminated, in the next buffer of the calling thread's
// ring of this function: valid until the thread's tenth further call of the
// same function. "" when memory runs out or the conversion fails.
char *UtilConvUcToNet(const KUV_UC *src, int len, int nul, int blank);
KUV_UC *UtilConvNetToUc(const char *src, int len, int nul, int blank);

// Reports the failed assertion on standard error and in the trace with the
// call stack, then ends the process abnormally.
[[noreturn]] void kuvAssert(const char *expression, const char *file, int line);

KUV_END_C
