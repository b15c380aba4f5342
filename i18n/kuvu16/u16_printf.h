// The printf family of the UTF-16 text API. Formats, string arguments and
// results are UTF-16 units; output goes to a stream (each unit encoded as
// UTF-8 by u16_put) or into a caller's unit buffer. The engine has its own
// format walk and integer text; floating text comes from the C library.
//
// Differences from C's printf that callers rely on: %s always takes UTF-16
// text, %p prints the address without "0x" and a null pointer as "(nil)",
// there is no %n, the zero flag is ignored when a precision smaller than the
// width is given (floating conversions too), %a without a precision uses 6,
// a negative width from '*' does not left-justify, negative zero prints
// without its sign, and a width applies to %% as well.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "i18n/kuvu16/u16_str.h"

KUV_BEGIN_C

// Unbounded capacity of vvfprintfU16.
#define U16_UNBOUNDED ((size_t)-1)

KUV_API int printfU16(const KUV_UTF16 *format, ...);
KUV_API int vprintfU16(const KUV_UTF16 *format, va_list args);
KUV_API int fprintfU16(FILE *stream, const KUV_UTF16 *format, ...);
KUV_API int vfprintfU16(FILE *stream, const KUV_UTF16 *format, va_list args);
KUV_API int sprintfU16(KUV_UTF16 *buf, const KUV_UTF16 *format, ...);
KUV_API int vsprintfU16(KUV_UTF16 *buf, const KUV_UTF16 *format, va_list args);
// At most capacity units with the zero unit; the capacity when the output
// reached it (the text is then cut and terminated at capacity-1).
KUV_API int snprintfU16(KUV_UTF16 *buf, size_t capacity, const KUV_UTF16 *format, ...);
KUV_API int vsnprintfU16(KUV_UTF16 *buf, size_t capacity, const KUV_UTF16 *format, va_list args);
// The engine: the stream when given, else the buffer with *capacity units
// (U16_UNBOUNDED for none). Units written, or -1 (errno EBADF, EINVAL,
// ENOMEM, or an invalid directive).
KUV_API int vvfprintfU16(FILE *stream, KUV_UTF16 *buf, const size_t *capacity, const KUV_UTF16 *format,
                         va_list args);
int vvfprintf_sU16(FILE *stream, KUV_UTF16 *buf, const size_t *capacity, const KUV_UTF16 *format, int unused,
                   va_list args);

// Bounded forms with the conventions of sprintf_sRFB / snprintf_sRFB:
// sprintf_sU16 gives the length, or -1 for size 0, a cut output or a failure;
// snprintf_sU16 gives the length, the size for a cut output, the engine's
// negative result for a failure, 0 for size 0.
KUV_API int sprintf_sU16(KUV_UTF16 *dst, size_t size, const KUV_UTF16 *format, ...);
KUV_API int vsprintf_sU16(KUV_UTF16 *dst, size_t size, const KUV_UTF16 *format, va_list args);
KUV_API int snprintf_sU16(KUV_UTF16 *dst, size_t size, const KUV_UTF16 *format, ...);
KUV_API int vsnprintf_sU16(KUV_UTF16 *dst, size_t size, const KUV_UTF16 *format, va_list args);

KUV_END_C
