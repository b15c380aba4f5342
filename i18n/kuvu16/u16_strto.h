// String to number conversions of the UTF-16 text API, as their C library
// twins with the end position in units. strtodU16 normalises the number
// into a short 8-bit decimal text (at most 24 significant digits; further
// integer digits become a power of ten, further fraction digits are dropped)
// and converts that with strtod.
#pragma once

#include "i18n/kuvu16/u16_str.h"

KUV_BEGIN_C

// errno: ERANGE on overflow and underflow, EINVAL for a base of 1, below 0
// or above 36; otherwise left alone.
KUV_API double strtodU16(const KUV_UTF16 *text, KUV_UTF16 **end);
KUV_API long strtolU16(const KUV_UTF16 *text, KUV_UTF16 **end, int base);
KUV_API unsigned long strtoulU16(const KUV_UTF16 *text, KUV_UTF16 **end, int base);
KUV_API long long strtollU16(const KUV_UTF16 *text, KUV_UTF16 **end, int base);
KUV_API unsigned long long strtoullU16(const KUV_UTF16 *text, KUV_UTF16 **end, int base);

// Placeholders of the 8-bit build: 0.
KUV_API double strtodU(void);
KUV_API long strtolU(void);
KUV_API unsigned long strtoulU(void);

KUV_END_C
