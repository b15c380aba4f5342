// Native text to plain byte text. In this build 8-bit byte text is the
// native text and 7-bit byte text is copied unchanged.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// As UcToA7: '#' for bit 7, counted.
int B8ToA7(int c);
void UcnToB7n(char *dst, const KUV_UC *src, int n);
// Copies the string with its NUL; returns 0.
KUV_API int UcsToB7s(char *dst, const KUV_UC *src);
// Copy with NUL into a ring buffer.
char *UcsToB7sVola(const KUV_UC *src);

KUV_END_C
