// Blended code pages: one code page number of the families 61, 62 and 65
// stands for several concrete ones; the user's language key and, where the
// language alone does not decide, the front end's code page pick the member.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

// A code page returned by value.
typedef struct rscpCP4_t {
  char cp[4];
} rscpCP4_t;

KUV_BEGIN_C

// The concrete code page for the output (or input) side. `langu` the
// one-character language key; `ambig` (may be null) set when the front-end
// code page hook was asked; `front` (may be null) receives the four
// characters the hook gave. A code page outside the three families comes
// back unchanged with neither out argument touched.
rscpCP4_t OutCodepagePlusLangu(const char *cp, const char *langu, uint8_t *ambig, char *front);
rscpCP4_t InCodepagePlusLangu(const char *cp, const char *langu, uint8_t *ambig, char *front);

KUV_END_C
