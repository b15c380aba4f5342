// Thai display cells and the word-separation tables.
#pragma once

#include <stddef.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// 0 for the TIS-620 combining marks (D1, D4..DA, E7..EE), 1 for other bytes.
extern const int iASCIIThaiLeadByteHashTabl[256];
KUV_API int iLeadByteLookup(unsigned char b);
// Bytes of the display cell at p: a base character and the combining marks
// that follow it. The scan stops at the first byte that is not a mark, so
// the text must end in one (a NUL does).
KUV_API int IsTHAILeadByte(const unsigned char *p);

extern char rscpWordSeperators[255];
extern int rscpWordSeperatorCnt;
extern char rscpWordSeperatorFlags[256];
extern char rscpCommonChars[256];
extern int rscpCommonCharCnt;
extern char rscpCommonCharIs7Bit;
extern int rscpSplitWordInitStatus;

// Separators: null for the default (0x20..0x3F); `len` -1 for NUL-terminated
// text, at most 255 are taken. Returns &rscpSplitWordInitStatus.
KUV_API int *nlsInitializeSplitWord(const char *separators, int len, void (*trace)(const char *text, int len));

// The database tables behind separators and common characters do not exist
// here: both record RSCPENOOBJ and return it.
KUV_API int rscpLoadUMGCOMCHAR(void);
// `code_pages` points at four-character code pages whose number is the int
// stored just before the first.
KUV_API int rscpGetUMGCOMCHAR(const char *code_pages, size_t *count);

KUV_END_C
