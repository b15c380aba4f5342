// UTF-8 <-> UTF-16 conversion of the UTF-16 text API, its reporting forms,
// arrays of strings, the odd-address check, and the forwarders through which
// the wrapper modules reach the diagnostics. Independent of code pages.
//
// Decoding takes overlong forms and encoded surrogates; a value above
// U+FFFF becomes a surrogate pair. Encoding works unit by unit: a surrogate
// pair becomes two three-byte sequences. Capacities and results are in units
// on the UTF-16 side and bytes on the UTF-8 side; (size_t)-1 as a source
// length means "up to and including the terminator".
#pragma once

#include <stddef.h>

#include "i18n/kuvu16/u16_str.h"
#include "i18n/kuvu16/u16_trc.h"

#define U16_NOLEN ((size_t)-1)

KUV_BEGIN_C

// Units stored before the terminator; capacity when it was filled (no
// terminator); (size_t)-1 with EILSEQ for invalid input. dst null: counts.
KUV_API size_t Utf8s_To_U16(KUV_UTF16 *dst, const char *src, size_t capacity);
// Units stored (the terminator included in the (size_t)-1 form); 0 with
// ERANGE when the destination is too small, 0 with EILSEQ for invalid input
// when invalid is null; otherwise each invalid byte becomes subst and is
// counted in *invalid.
KUV_API size_t Utf8n_To_U16(KUV_UTF16 *dst, size_t capacity, const char *src, size_t length, size_t *invalid,
                            KUV_UTF16 subst);
// Bytes stored before the terminator; size when it was filled (no
// terminator); dst null: the bytes needed. A unit that does not fit ends the
// text there.
KUV_API size_t U16s_To_Utf8s_U16(char *dst, const KUV_UTF16 *src, size_t size);
// Exactly n units, no limit, no terminator; (size_t)-1 for a null dst.
KUV_API size_t U16n_To_Utf8_U16(char *dst, const KUV_UTF16 *src, size_t n);
// Bytes stored (the terminator included in the (size_t)-1 form); 0 with
// ERANGE when the destination is too small; dst null or size 0: bytes needed.
KUV_API size_t U16n_To_Utf8n_U16(char *dst, size_t size, const KUV_UTF16 *src, size_t n);

// Reporting forms: a filled destination is reported as too short (with the
// function, array and length names) and sets ENAMETOOLONG; invalid UTF-8 is
// reported with the function name.
size_t nlsui_Utf8sToU2s_checked(KUV_UTF16 *dst, const char *src, size_t capacity, const char *file, int line,
                                const char *function, const char *array, const char *length);
size_t nlsui_U2sToUtf8s_checked(char *dst, const KUV_UTF16 *src, size_t size, const char *file, int line,
                                const char *function, const char *array, const char *length);
// For the wrappers: 0 when the whole text with its terminator fits; else the
// report of a short array, ENAMETOOLONG and -1, and dst holds nothing usable.
int nlsui_U2sToUtf8s_whole(char *dst, const KUV_UTF16 *src, size_t size, const char *file, int line,
                           const char *function, const char *array, const char *length);

// Arrays of strings (kind 0 a command line, 1 the environment): a new
// null-terminated array of new UTF-16 strings, released with
// nlsui_freeenvironU. An invalid environment string is left out; an invalid
// command-line string, a failed allocation or another kind end the process.
KUV_UTF16 **nlsui_alloc_wcsarBase(int count, char **strings, int kind);
KUV_UTF16 **nlsui_alloc_wcsar(int count, char **strings);
KUV_UTF16 **nlsui_alloc_env(char **strings);
KUV_UTF16 **nlsui_getenvironU(void);
int nlsui_freeenvironU(KUV_UTF16 **array);

// The address when it is even. An odd one is reported on standard error and
// ends the process with abort() unless KUVCASTRAW2UCCHK is "0".
void *nlsui_cast_raw2uc(void *address, const KUV_UTF16 *file, int line);
const char *nlsmchk_id(void);

void nlsui_set_trace(u16_trace_func_t func, int level);
void nlsui_set_trace_func(u16_trace_func_t func);
void nlsui_internalErrorMsg(const char *file, int line);
void nlsui_array_short(const char *length, const char *function, const char *array, const char *file, int line);
void nlsui_utf8conv_error(KUV_UTF16 *dst, const char *src, size_t count, const char *file, int line,
                          const char *name);
void nlsui_malloc_error(const char *name, const char *file, int line);
// The path's low bytes, at most its last 80 units.
void nlsui_traceFopen(const KUV_UTF16 *path, int fd, const char *name, const char *file, int line);

KUV_END_C
