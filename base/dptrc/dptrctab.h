// Character column tables of hex dumps (generated: tools/gen/gen_dptrctab.py).
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// EBCDIC (code page 273) byte -> native byte, and its inverse.
extern const unsigned char prToAsciiTab[256];
extern const unsigned char prToEbcdicTab[256];

KUV_END_C
