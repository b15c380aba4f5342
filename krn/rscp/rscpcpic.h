// CPI-C conversions: text between the EBCDIC code page "0100" of CPI-C
// partners and a local code page, byte for byte through the flat converter's
// tables, and to and from UTF-16 (little-endian) through a converter object.
//
// All take an output cursor and end, an input cursor and end, and the local
// code page (four characters, ASCII or EBCDIC digits); both cursors advance
// over what was consumed and produced. Results are rscp codes: 0, RSCPETOOLONG
// when the input was longer than the output room, 1 when the flat converter
// cannot serve the pair (the bytes are then copied unchanged).
#pragma once

#include <stddef.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

KUV_API int CpicnToUcn(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]);
KUV_API int CpicnToB8n(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]);
KUV_API int UcnToCpicn(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]);
KUV_API int B8nToCpicn(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]);
// Through `cp` and an intermediate area of at most 1024 bytes: a call
// converts at most that much; characters the conversion object cannot take
// become '#' (units below 0x80 pass).
KUV_API int Utf16nToCpicn(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]);
KUV_API int CpicnToUtf16n(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]);

// Copy min(in_len, out_size) bytes unchanged, that count in both `*in_used`
// and `*out_used`; 0, or RSCPETOOLONG (recorded) when the output was short.
KUV_API int rscpConvertUcnToLegacyCP(char *out, size_t out_size, const char *in, size_t in_len, size_t *in_used,
                                     size_t *out_used);
KUV_API int rscpConvertLegacyCPToUcn(char *out, size_t out_size, const char *in, size_t in_len, size_t *in_used,
                                     size_t *out_used);

// From `from` to `to` by the flat decision: a table translation or a copy;
// any other decision is recorded and the bytes are copied, result 1.
int F1CnvCpic(char **out, char *out_end, const char **in, const char *in_end, const char to[4], const char from[4]);
// From `from` to `to` through a converter object (substituting); a failure
// is recorded and gives RSCPETOOLONG for a full output, else 1.
int CCCCnvCpicn(char **out, char *out_end, const char **in, const char *in_end, const char to[4],
                const char from[4]);

KUV_END_C
