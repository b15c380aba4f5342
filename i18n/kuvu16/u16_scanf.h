// The scanf family of the UTF-16 text API. The format is UTF-16 text; the
// input is a zero-terminated UTF-16 string or a stream whose UTF-8 bytes are
// decoded by u16_get. Numbers are collected as 8-bit text and converted by
// strtol / strtoul / strtod / strtold; strings, characters and scan sets are
// stored as units.
//
// Differences from C's scanf that callers rely on: no hexadecimal floating
// input, the words inf and infinity set errno to ERANGE, and a stream keeps
// only the last pushed-back unit when it is ASCII.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "i18n/kuvu16/u16_str.h"

KUV_BEGIN_C

// Values stored, 0, or -1 (input ended before anything matched; a null
// stream, string or format: EBADF / EINVAL).
KUV_API int scanfU16(const KUV_UTF16 *format, ...);
KUV_API int fscanfU16(FILE *stream, const KUV_UTF16 *format, ...);
KUV_API int sscanfU16(const KUV_UTF16 *text, const KUV_UTF16 *format, ...);
KUV_API int vsscanfU16(const KUV_UTF16 *text, const KUV_UTF16 *format, va_list args);
// The engine: the stream when given (locked for the whole call), else the
// string.
int vvfscanfU16(const KUV_UTF16 *text, FILE *stream, const KUV_UTF16 *format, va_list args);
int vvfscanf_sU16(const KUV_UTF16 *text, FILE *stream, const KUV_UTF16 *format, int unused, va_list args);

KUV_END_C
