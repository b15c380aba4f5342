// Native text to and from 7-bit ASCII, into the caller's memory.
// Single characters are passed as int; only the low 8 bits are looked at.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// '#' for a character with bit 7 set, counted in the 7-bit error counter.
KUV_API int UcToA7(int c);

// Low 32 bits of the 7-bit error counter, and its reset.
int UcsToA7s_ErrCnt(void);
void UcsToA7s_ErrReset(void);

void A7sToUcs(KUV_UC *dst, const char *src);
void A7nToUcn(KUV_UC *dst, const char *src, int n);
// Copy up to the first character of 0x80 or more; 1 when there was one
// (the string form writes a NUL in its place), 0 when everything was copied.
int UcsToA7sCheck(char *dst, const KUV_UC *src);
int UcnToA7nCheck(char *dst, const KUV_UC *src, int n);
// Characters of 0x80 or more become `subst`, or '#' when `subst` is not 7-bit.
void UcsToA7sSubst(char *dst, const KUV_UC *src, int subst);
void UcnToA7nSubst(char *dst, const KUV_UC *src, int n, int subst);
// Characters of 0x80 or more become '#'; not counted.
void UcnToA7n(char *dst, const KUV_UC *src, int n);

KUV_END_C
