// UTF-16 character and line input from streams whose bytes are UTF-8. A code
// point above U+FFFF is stored as a surrogate pair; invalid UTF-8 never ends
// a read: it becomes '#' (or the readers' substitute) and is reported
// through the UTF-16 diagnostics. A byte that breaks a sequence is put back
// into the stream, so that the character it starts is read next.
//
// Every public reader holds the stream's lock for its whole read.
#pragma once

#include <stdio.h>

#include "i18n/kuvu16/u16_str.h"

KUV_BEGIN_C

// The decoder, on a stream the caller has locked. raw (5 bytes, may be null)
// receives the count and the bytes of an invalid sequence; *err is EILSEQ
// for one, else 0. Result: a code point, '#' for an invalid sequence, -1 at
// end of file.
int getc_unlockedU16_errno(FILE *stream, unsigned char *raw, int *err);
int getc_unlockedU16(FILE *stream, unsigned char *raw);

// One unit, -1 at end of file; a code point above U+FFFF is U+FFFD and is
// reported like an invalid sequence. Reports fall quiet after the set
// maximum for the set interval (u16_set_fgetcU_error_parameters).
KUV_API int fgetcU16(FILE *stream);
// At most n-1 units, up to and including a newline; null at end of file
// before any unit (buffer untouched) or on a stream error.
KUV_API KUV_UTF16 *fgetsU16(KUV_UTF16 *buf, int n, FILE *stream);
// Unbounded reads are refused: reads nothing, null with EINVAL.
KUV_API KUV_UTF16 *getsU16(KUV_UTF16 *buf);
// A line of standard input without its newline, at most size-1 units.
KUV_API KUV_UTF16 *gets_sU16(KUV_UTF16 *buf, size_t size);
// size * count units (a pair counts two); whole items read.
KUV_API size_t freadU16(KUV_UTF16 *buf, size_t size, size_t count, FILE *stream);
// A word after white space, or a line with its newline; the bytes of an
// invalid sequence become subst. Units stored; -1 at end of file before any
// or on a stream error; -2 when invalid UTF-8 was met.
KUV_API int fget_strU16(KUV_UTF16 *buf, int size, FILE *stream, int subst);
KUV_API int fget_lineU16(KUV_UTF16 *buf, int size, FILE *stream, int subst);
// As fget_longR / fget_intR, with the white space before the number read
// as UTF-8: a non-ASCII first character is stored with result -2.
KUV_API int fget_longU16(long *value, FILE *stream);
KUV_API int fget_intU16(int *value, FILE *stream);

// The throttle of fgetcU16's reports: invalid sequences counted since the
// last reset, and when the "too many" report was written.
extern int no_fgetcU_errors;
extern long last_fgetcU_error;

KUV_END_C
