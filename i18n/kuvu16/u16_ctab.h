// Unicode 3.1 data of the UTF-16 character functions: class bit tables and
// simple case mappings of the Basic Multilingual Plane. The definitions are
// generated (tools/gen/gen_kuvu16.py); read-only.
#pragma once

#include "flat/kuvdefs.h"

#define U16_LOWER_BLOCKS 12
#define U16_UPPER_BLOCKS 12

KUV_BEGIN_C

// Bit n of word n / 32 (least significant bit first) stands for unit n.
extern const unsigned int upperTab[2048];  // Lu
extern const unsigned int printTab[2048];  // assigned, not Cc, Cf, Cs or Co
extern const unsigned int lowerTab[2048];  // Ll
extern const unsigned int alphaTab[2048];  // Lu, Ll, Lt, Lm, Lo
extern const unsigned int alnumTab[2048];  // letters and Nd, Nl, No

// Case mapping of unit c: c plus Delta[Page[c >> 8]][c & 0xFF], modulo 65536.
extern const unsigned char u16_lowerPage[256];
extern const unsigned short u16_lowerDelta[U16_LOWER_BLOCKS][256];
extern const unsigned char u16_upperPage[256];
extern const unsigned short u16_upperDelta[U16_UPPER_BLOCKS][256];

KUV_END_C
