// Bounded 8-bit text functions: formatting, copying, appending and measuring
// with the destination size passed, the 8-bit case functions and the stream
// readers. None of them writes a trace line or an error record; results tell
// every failure.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "flat/kuvdefs.h"

#define KUV_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

// Formatting (the standard printf language). sprintf_sRFB: length written, or -1
// when size is 0, the output was cut or could not be encoded. snprintf_sRFB: the
// same, but a cut or failed output returns size and size 0 returns 0. A cut text
// is terminated at size-1.
KUV_API int sprintf_sRFB(KUV_UC *dst, size_t size, const KUV_UC *fmt, ...) KUV_PRINTF_LIKE(3, 4);
KUV_API int snprintf_sRFB(KUV_UC *dst, size_t size, const KUV_UC *fmt, ...) KUV_PRINTF_LIKE(3, 4);

// Copying, appending, measuring. Results: 0, or 34 (ERANGE_RFB) when the data
// do not fit.
KUV_API int strcpy_sRFB(KUV_UC *dst, size_t size, const KUV_UC *src);
KUV_API int strncpy_sRFB(KUV_UC *dst, size_t size, const KUV_UC *src, size_t count);
KUV_API int strcat_sRFB(KUV_UC *dst, size_t size, const KUV_UC *src);
KUV_API int strncat_sRFB(KUV_UC *dst, size_t size, const KUV_UC *src, size_t count);
KUV_API size_t strnlenRFB(const KUV_UC *s, size_t limit);
KUV_API int memcpy_sRFB(void *dst, size_t size, const void *src, size_t len);
KUV_API int memmove_sRFB(void *dst, size_t size, const void *src, size_t len);
KUV_API KUV_UC *strtok_rRFB(KUV_UC *s, const KUV_UC *delim, KUV_UC **cursor);
KUV_API KUV_UC *gets_sRFB(KUV_UC *buf, size_t size);

// Case functions: per byte through the current locale; the double-byte
// characters of a multi-byte locale are left alone.
KUV_API int strcasecmpR(const KUV_UC *a, const KUV_UC *b);
KUV_API int strncasecmpR(const KUV_UC *a, const KUV_UC *b, size_t count);
KUV_API KUV_UC *strtoupperR(KUV_UC *s);
KUV_API KUV_UC *strtolowerR(KUV_UC *s);
KUV_API KUV_UC *strntoupperR(KUV_UC *s, size_t count);
KUV_API KUV_UC *strntolowerR(KUV_UC *s, size_t count);
KUV_API KUV_UC *strcpytoupperR(KUV_UC *dst, const KUV_UC *src);
KUV_API KUV_UC *strcpytolowerR(KUV_UC *dst, const KUV_UC *src);

// Stream readers: a white-space separated word, a line (newline kept), a long
// or an int. -1 on end of file before any data or on a stream error; the number
// readers return 1 for a clamped value and -2 (with the byte stored) when no
// number starts.
KUV_API int fget_strR(KUV_UC *buf, int size, FILE *stream);
KUV_API int fget_lineR(KUV_UC *buf, int size, FILE *stream);
KUV_API int fget_longR(long *value, FILE *stream);
KUV_API int fget_intR(int *value, FILE *stream);

KUV_BEGIN_C

// Internal to the library; other layers call them by these names.
int vsprintf_sRFB(KUV_UC *dst, size_t size, const KUV_UC *fmt, va_list ap) KUV_PRINTF_LIKE(3, 0);
int vsnprintf_sRFB(KUV_UC *dst, size_t size, const KUV_UC *fmt, va_list ap) KUV_PRINTF_LIKE(3, 0);

// Number-text buffer states of the number readers.
enum {
  NLSUI_NUSPACE_LOCAL = 0,      // the caller's in-call array
  NLSUI_NUSPACE_LOCAL_FULL = 1, // the first heap allocation failed
  NLSUI_NUSPACE_HEAP = 2,       // a heap buffer, owned by the caller
  NLSUI_NUSPACE_HEAP_FULL = 3,  // enlarging failed; the heap buffer stays
};

// Doubles the buffer: state 0 moves it to the heap, state 2 reallocates. A failed
// allocation keeps pointer and size and enters state 1 or 3, where it does nothing.
void nlsui_enlar_nuspace(KUV_UC **buf, size_t *size, int *state);

KUV_END_C
