// Light converter: the byte length of the first character of a text in a
// code page, told from the code page's major (its encoding scheme) and the
// first bytes, without activating a converter; and a tiny object that
// remembers a code page and its major straight from the compiled-in data.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

typedef struct rscpLObj_t {
  char cp[4];  // "0000" after rscpLFinish
  int major;
} rscpLObj_t;

KUV_BEGIN_C

// Stores the code page and, when the compiled-in data has it, its major:
// 0, or RSCPENOCONV with the major left as it was.
int rscpLCreate(rscpLObj_t *obj, const char *cp);
// The first character's length; 1 where it cannot be told.
int rscpLLen(const rscpLObj_t *obj, const unsigned char *bytes, int avail);
// The longest character; 1 where it is not known.
int rscpLMaxLen(const rscpLObj_t *obj);
void rscpLFinish(rscpLObj_t *obj);
// The four code page characters as one value.
uint32_t rscpLGetCpUnsafe(const rscpLObj_t *obj);
// With type 1 without its first ten characters.
const char *rscpllowId(int type);

// The length in bytes of the character at `bytes`; 0 when it cannot be
// told (nothing available, an unknown major, a byte that starts nothing).
// Reads nothing at or beyond bytes + avail; the length may exceed avail.
int rscpFastLengthOf1stChar(const unsigned char *bytes, int avail, int major);
// The longest character of a major; 0 when not known.
int NLS_max_length_of_char(int major);

KUV_END_C
