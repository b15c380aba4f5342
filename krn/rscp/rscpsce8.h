// Native text and 7-bit ASCII to and from 8-bit EBCDIC (code page 500).
// Single characters are passed as int; only the low 8 bits are looked at.
// Every byte has a result, so nothing here fails.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

int E8ToUc(int c);
int E8ToB8(int c);
int UcToE8(int c);
int B8ToE8(int c);
// 0x7B (EBCDIC '#') for a character with bit 7 set; not counted.
int A7ToE8(int c);
// '#' when the native form has bit 7 set; not counted.
int E8ToA7(int c);

// The EBCDIC error counter: no conversion counts, it is kept for callers.
int UcsToE8s_ErrCnt(void);
void UcsToE8s_ErrReset(void);

// String forms end at the NUL (0x00 in both code pages) and write one.
void E8sToUcs(KUV_UC *dst, const char *src);
KUV_API void E8nToUcn(KUV_UC *dst, const char *src, int n);
// Every native byte has an EBCDIC form: these return 0.
int UcsToE8sCheck(char *dst, const KUV_UC *src);
int UcnToE8nCheck(char *dst, const KUV_UC *src, int n);
// As the Check forms; the substitute is never needed.
void UcsToE8sSubst(char *dst, const KUV_UC *src, int subst);
void UcnToE8nSubst(char *dst, const KUV_UC *src, int n, int subst);
void UcnToE8n(char *dst, const KUV_UC *src, int n);
// Bytes of 0x80 or more become 0x7B, the others their EBCDIC form.
void A7nToE8nInPlace(char *buf, int n);
// Each byte becomes its native form, or '#' when that has bit 7 set.
void E8nToA7nInPlace(char *buf, int n);

// Results in a buffer of the calling thread's result ring.
char *E8sToUcsVola(const char *src);
char *E8nToUcnVola(const char *src, int n);
char *UcsToE8sVola(const KUV_UC *src);
char *UcnToE8nVola(const KUV_UC *src, int n);
char *E8sToA7sVola(const char *src);
char *E8nToA7nVola(const char *src, int n);
char *A7sToE8sVola(const char *src);
char *A7nToE8nVola(const char *src, int n);

KUV_END_C
