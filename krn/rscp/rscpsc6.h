// Fast network-text paths whose destination may overlap their source.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpsc5.h"

KUV_BEGIN_C

// As UcsToUtf8sFast/Utf8sToUcsFast, converting through a ring buffer of
// `size` bytes first, so that dst may overlap src.
int UcsToUtf8sFastOverlap(char *dst, int size, int *outLen, const KUV_UC *src);
int Utf8sToUcsFastOverlap(KUV_UC *dst, int size, int *outLen, const char *src);

// Counted forms: room for `size` bytes, no NUL; *outLen (when not null) gets
// the bytes written. The conversion is byte for byte, front to back, so dst
// may equal src.
int UcnToUtf8nFastOverlap_2(char *dst, int size, int *outLen, const KUV_UC *src, int length);
int Utf8nToUcnFastOverlap_2(KUV_UC *dst, int size, int *outLen, const char *src, int length);

KUV_END_C
