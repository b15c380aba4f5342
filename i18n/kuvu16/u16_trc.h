// Diagnostics of the UTF-16 text API: its own trace level and output
// function (standard error by default), framed messages, byte and unit dumps,
// the fixed reports of the UTF-16 functions, and the layer's version.
// Separate from the process trace; nothing else in the library reads it.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "i18n/kuvu16/u16_str.h"

// Levels: the reports ask whether the level is not 0, at least 4, above 4 or
// above 15.
#define U16_TRACE_NONE 0
#define U16_TRACE_LOW 1
#define U16_TRACE_MEDIUM 4
#define U16_TRACE_HIGH 16

#define U16_CMDLINE_LN 256

KUV_BEGIN_C

// Receives every message or dump line, one call each.
typedef void (*u16_trace_func_t)(const char *text, int length);

KUV_EXPORT extern int u16_trace_level;
KUV_EXPORT extern u16_trace_func_t u16_trace_func;
KUV_EXPORT extern char u16_cmdline[U16_CMDLINE_LN + 1];

// The report throttle of fgetcU16: reports before it falls quiet, and for how
// many seconds.
extern int no_fgetcU_errors_max;
extern long fgetcU_errors_interval;

KUV_API void u16_set_trace(u16_trace_func_t func, int level);
KUV_API void setTraceLibu16U16(u16_trace_func_t func, int level);
KUV_API void u16_set_trace_func(u16_trace_func_t func);
// A negative value leaves its setting as it is.
KUV_API void u16_set_fgetcU_error_parameters(int max, long interval);
KUV_API void u16_set_cmdline(const char *text);
KUV_API void u16_trace_to_stderr(const char *text, int length);

// One framed message; with end not 0 the end line closes it, otherwise dump
// lines and u16_endTraceMsg follow.
KUV_API void u16_traceMsg(const char *text, const char *file, int line, int end);
KUV_API void u16_endTraceMsg(void);
KUV_API void u16_internalErrorMsg(const char *file, int line);
KUV_API void u16_traceFopen(const char *path, int fd, const char *name, const char *file, int line);

KUV_API void u16_rawDump(const void *bytes, size_t n);
KUV_API void u16_rawStrDump(const char *text);
KUV_API void u16_charDump(const KUV_UTF16 *units, size_t n);
// counted: a byte count and that many bytes; [first, last): the units read.
KUV_API void u16_rawAndCharDump(const unsigned char *counted, const KUV_UTF16 *first, const KUV_UTF16 *last);
KUV_API void u16_rawFileDumpOpt(FILE *stream);

KUV_API void u16_utf8conv_error(KUV_UTF16 *dst, const char *src, size_t count, const char *file, int line,
                                const char *name);
// Sets ENOMEM in every case.
KUV_API void u16_malloc_error(const char *name, const char *file, int line);
KUV_API void u16_array_short(const char *length, const char *function, const char *array, const char *file,
                             int line);
KUV_API void u16_unknownFormatStr(const KUV_UTF16 *format, int character, const char *file, int line);
KUV_API const void *dbgAlignCheckStringU16(const void *pointer);

// Bytes to units up to and including the zero byte, at most n units; the
// units before the zero (n when none was met).
KUV_API size_t ascii7bitToU16(KUV_UTF16 *dst, const char *src, size_t n);
KUV_API size_t getVersionLibu16U16(KUV_UTF16 *buf, size_t n);
// 0, or 4 for a text of another major version or a newer minor one.
KUV_API int checkVersionLibu16U16(const char *version, int verbose);

// This layer's version text.
extern const char u16_version_text[];

KUV_END_C
