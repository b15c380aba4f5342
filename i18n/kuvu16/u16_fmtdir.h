// Pieces of a conversion directive that the printf and scanf engines
// share: the length modifier, decimal numbers in a format, and the decimal
// point (also of strtodU16). Internal to the UTF-16 text API.
#pragma once

#include "i18n/kuvu16/u16_str.h"

namespace u16fmt {

// Length modifier codes.
enum {
  kLenNone = 0,
  kLenHH = 2,
  kLenH = 4,
  kLenL = 8,
  kLenLL = 16,
  kLenJ = 32,
  kLenZ = 64,
  kLenT = 128,
  kLenBigL = 256
};

struct LengthModifier {
  int code;
};

// hh h l ll j z t L at *p; *p moves past it.
void LengthModifier_parse(LengthModifier *l, const KUV_UTF16 **p);

// Decimal digits at *p, saturated at INT_MAX; *p moves past them.
int readDecimal(const KUV_UTF16 **p);

// The first byte of the locale's decimal point, '.' when it is not ASCII.
int decimalPoint();

}  // namespace u16fmt
