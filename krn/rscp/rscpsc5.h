// Fast paths between native text and peers' network text (UTF-8 on the
// wire). In this 8-bit build nothing is decoded or encoded: 7-bit characters
// are copied and every other byte becomes '#'. Results: 0 when the whole
// source was converted, RSCPUC_TOOLONG (32) when the destination was too small.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpsc2.h"

KUV_BEGIN_C

// Cores: copy while both sides have room and move both cursors. The first
// argument is not used. The way to network text counts every replaced byte
// in the 7-bit error counter (through UcToA7); the way back does not.
int Utf8nToUcnCPFast(const void *ignored, KUV_UC **dst, const KUV_UC *dstEnd, const char **src,
                     const char *srcEnd);
int UcnToUtf8nCPFast(const void *ignored, char **dst, const char *dstEnd, const KUV_UC **src,
                     const KUV_UC *srcEnd);

// NUL-terminated forms: convert at most size - 1 bytes, always write a NUL
// after them and store the bytes written (without the NUL) in *outLen when
// outLen is not null. A size below 1 writes nothing and gives RSCPUC_TOOLONG.
int UcsToUtf8sFast(char *dst, int size, int *outLen, const KUV_UC *src);
int Utf8sToUcsFast(KUV_UC *dst, int size, int *outLen, const char *src);

KUV_END_C
