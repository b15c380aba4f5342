// The result ring of the code page primitives, raw casts between the byte
// forms and 16-bit units, and copies that test for overlapping ranges.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Number of buffers in a thread's result ring: a ring result stays valid
// until the same thread has made this many further requests.
#define RSCPUC_RING_SLOTS 40

// Result of the piecewise copies and fast paths when the destination is too
// small; the code page layer knows the same value as RSCPETOOLONG.
#define RSCPUC_TOOLONG 32

// Next buffer of the calling thread's ring, holding at least `size` bytes.
// A slot's buffer is reused while it is large enough (old contents kept) and
// replaced otherwise; a slot never used and asked for 0 bytes gives a null
// pointer. Aborts the process when memory is exhausted. The caller neither
// frees nor keeps the buffer.
char *rscpuc_next_buff(int size);

// Native bytes widened to 16-bit units (ISO 8859-1 to UCS-2).
void UcsToU2s(uint16_t *dst, const KUV_UC *src);
void UcnToU2n(uint16_t *dst, const KUV_UC *src, int n);

// Native, neutral and multibyte text are the same bytes in this build.
void NeutralUcnToUcn(KUV_UC *dst, const KUV_UC *src, size_t n);
void UcnToNeutralUcn(KUV_UC *dst, const KUV_UC *src, size_t n);
// Copy what both sides allow and move both cursors; 0 when the whole source
// was copied, else 32 (destination too small).
int UcnToUcmbn(KUV_UC **dst, const KUV_UC *dstEnd, const KUV_UC **src, const KUV_UC *srcEnd);
int UcmbnToUcn(KUV_UC **dst, const KUV_UC *dstEnd, const KUV_UC **src, const KUV_UC *srcEnd);
// Byte order of native text never needs swapping; kept for callers. Returns 0.
int SwapUnicodeBuffer(void *buf, size_t len);

// memcpy that reports overlapping ranges on standard error together with the
// caller's file and line, then stops the process unless KUVMEMCPYCHK is "0".
void *memcpyRChk(void *dst, const void *src, size_t len, const char *file, int line);
void *memcpyUChk(void *dst, const void *src, size_t len, const char *file, int line);
// Returns when KUVMEMCPYCHK is exactly "0", else aborts.
void memcpyChkFailed(void);
int mblenU(const char *s, size_t n);

KUV_END_C
