// EBCDIC tables: IBM code page 500 against native text (ISO 8859-1).
// The definitions are generated (tools/gen/gen_rscpuc2.py); read-only.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// EBCDIC byte -> native byte; code page 500's controls without a native
// counterpart read as a blank.
extern const unsigned char rscpuc2_E2U[256];
// Native byte -> EBCDIC byte; the inverse of rscpuc2_E2U except that native
// controls without an EBCDIC counterpart become the EBCDIC blank 0x40.
extern const unsigned char rscpuc2_U2E[256];

KUV_END_C
