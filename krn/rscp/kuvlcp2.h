// The process code page (four characters, "1100" until set from the profile
// or the environment; the profile always wins) and the database code pages
// (one from the profile, or whatever the installed provider reports).
//
// Nothing here locks: set the process code page before other threads read it.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Output array of code pages, its capacity in code pages, the count written.
typedef int (*rscpDBCodePagesProc_t)(KUV_UC (*cps)[4], int capacity, int *count);

// First four characters used; returns 0.
KUV_API int SetProcessCodePageFromProfile(const KUV_UC *cp);
// 0 when taken; 1 when ignored because the profile set the code page.
int SetProcessCodePageFromEnv(const KUV_UC *cp);
KUV_API void GetProcessCodePage(KUV_UC *cp);
void GetProcessCodePageR(KUV_UC *cp);
// Four characters, not terminated.
KUV_API const KUV_UC *GetProcessCodePageU(void);

// A code page number in ASCII, EBCDIC, UTF-16LE or UTF-16BE digits as four
// ASCII characters, held in memory order in the result. Reads eight bytes
// unless the first four are ASCII digits.
uint32_t rscpUnderstandCodePageNumber(const void *bytes);

// NUL-terminated text. 0 when recorded or rejected as not numeric; 1 when
// ignored because a provider is installed.
KUV_API int SetDBCodePageFromProfile(const KUV_UC *cp);
int SetDBCodePageFromRSCP(rscpDBCodePagesProc_t provider);
// 0 with the code pages; 32 when capacity is too small (count says how many
// there are); 128 when none is known.
KUV_API int GetDBCodePages(KUV_UC (*cps)[4], int capacity, int *count);

KUV_END_C
