// Character classes and case mapping of single UTF-16 units by the Unicode 3.1
// character database, independent of any locale. Surrogate units belong to no
// class; values outside 0..0xFFFF belong to no class and map to themselves.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

KUV_API int isupperU16(int c);
KUV_API int islowerU16(int c);
KUV_API int isalphaU16(int c);
KUV_API int isalnumU16(int c);
KUV_API int isprintU16(int c);
// Printable but not U+0020.
KUV_API int isgraphU16(int c);
// Printable, not alphanumeric, not U+0020.
KUV_API int ispunctU16(int c);
// 0-9, A-F, a-f only.
KUV_API int isxdigitU16(int c);
KUV_API int isspaceU16(int c);
KUV_API int iscntrlU16(int c);

// Simple (one unit to one unit) mappings; c when there is none.
KUV_API int tolowerU16(int c);
KUV_API int toupperU16(int c);

KUV_END_C
