// Native text to and from 7-bit ASCII, with the result in a buffer of the
// calling thread's result ring (valid until the ring comes round again).
// String forms return a NUL-terminated buffer; counted forms a buffer of
// exactly n bytes, not terminated.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

char *A7sToUcsVola(const char *src);
char *A7nToUcnVola(const char *src, int n);
// '#' for each character of 0x80 or more; not counted.
char *UcsToA7sVola(const KUV_UC *src);
char *UcnToA7nVola(const KUV_UC *src, int n);

KUV_END_C
