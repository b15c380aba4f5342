// One-call converters between native text (the user's code page) and UTF-8
// or UTF-16, the prepared converters for repeated short conversions, and
// string functions for native, 16-bit and 32-bit strings.
//
// Counted ("n") converters take a pointer to the output cursor, the output
// end, a pointer to the input cursor and the input end, all byte pointers
// (UTF-16 is counted in bytes, little-endian); both cursors advance over
// exactly what was produced and consumed. A code page of null means the
// user's code page (the GetUserUsingCodePage hook). Results are rscp codes:
// 0, RSCPETOOLONG when the output was too small, or the failing step's code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Substitute characters without counterpart, take broken input like them,
// convert own characters.
KUV_API int UcnToUtf8nCP(const char *cp, char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end);
KUV_API int Utf8nToUcnCP(const char *cp, KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end);
// Stop at the first character without counterpart (RSCPENOCONV) or broken
// input, the input cursor on it.
KUV_API int UcnToUtf8nCP_4(const char *cp, char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end);
KUV_API int Utf8nToUcnCP_4(const char *cp, KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end);
// As the plain forms, own characters left to the code pages' own tables.
KUV_API int UcnToUtf8nCP_5(const char *cp, char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end);
KUV_API int Utf8nToUcnCP_5(const char *cp, KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end);
KUV_API int UcnToUtf16nCP(const char *cp, char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end);
KUV_API int UcnToUtf16nCPGD(const char *cp, char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end);
KUV_API int Utf16nToUcnCP(const char *cp, KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end);
KUV_API int Utf16nToUcnCPGD(const char *cp, KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end);

// NUL-terminated input into `out` of `size` bytes, always terminated (also
// after a failure); `*out_len` (when not null) receives the bytes produced.
// RSCPETOOLONG: as much as fitted. A size below 1 gives RSCPEINVAL and
// writes nothing.
KUV_API int UcsToUtf8s(char *out, int size, int *out_len, const KUV_UC *in);
KUV_API int Utf8sToUcs(KUV_UC *out, int size, int *out_len, const char *in);
// The same through a temporary buffer, so `out` may overlap the input.
KUV_API int UcsToUtf8sOverlap(char *out, int size, int *out_len, const KUV_UC *in);
KUV_API int Utf8sToUcsOverlap(KUV_UC *out, int size, int *out_len, const char *in);
// Counted, no terminator, `in_len` bytes into at most `size`; source and
// destination may overlap in any way.
KUV_API int UcnToUtf8nOverlap_2(char *out, int size, int *out_len, const KUV_UC *in, int in_len);
KUV_API int Utf8nToUcnOverlap_2(KUV_UC *out, int size, int *out_len, const char *in, int in_len);

// Prepared converters with the user's code page, one set per thread: the
// prep call (re)builds the thread's object when the user's code page changed
// and otherwise only counts a reuse. A conversion whose object was never
// prepared (or whose preparation failed) prepares it first. The _2 forms
// serve blank-padded fields: trailing input blanks that do not fit are
// dropped, and whatever the result, the rest of the output up to its end is
// filled with blanks and the output cursor moved there.
KUV_API int Utf8nToUcn_2prep(void);
KUV_API int Utf8nToUcn_3prep(void);
KUV_API int UcnToUtf8n_2prep(void);
KUV_API int UcnToUtf8n_3prep(void);
KUV_API int Utf8nToUcn_2(KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end);
KUV_API int Utf8nToUcn_3(KUV_UC **out, KUV_UC *out_end, const char **in, const char *in_end);
KUV_API int UcnToUtf8n_2(char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end);
KUV_API int UcnToUtf8n_3(char **out, char *out_end, const KUV_UC **in, const KUV_UC *in_end);

// String functions: no failure, no limit but the terminator.
KUV_API int UcsLen(const KUV_UC *s);
KUV_API size_t U2sLen(const uint16_t *s);
KUV_API size_t Utf16sLen(const uint16_t *s);
KUV_API size_t U4sLen(const uint32_t *s);
KUV_API uint16_t *U2sCpy(uint16_t *dst, const uint16_t *src);
KUV_API uint32_t *U4sCpy(uint32_t *dst, const uint32_t *src);
KUV_API int UcsToB8sNolim(char *dst, const KUV_UC *src);
KUV_API size_t B8sToUcsNolim(KUV_UC *dst, const char *src);

KUV_END_C
