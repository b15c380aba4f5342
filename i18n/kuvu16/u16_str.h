// UTF-16 edition of the standard string and memory functions. Units are
// compared and copied as plain 16-bit values: no function looks at surrogate
// pairs. Sizes and counts are in units; a destination size includes the
// terminating zero unit. The bounded forms behave as their 8-bit twins in
// flat/strrfb.h (results 0 or 34) with units for bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"

#ifndef KUV_UTF16_DEFINED
#define KUV_UTF16_DEFINED
// One UTF-16 code unit in the machine's byte order.
typedef uint16_t KUV_UTF16;
#endif

KUV_BEGIN_C

// c: an int of which the low 16 bits are the unit sought or stored.
KUV_API size_t strlenU16(const KUV_UTF16 *s);
KUV_API size_t strnlenU16(const KUV_UTF16 *s, size_t limit);
KUV_API KUV_UTF16 *strcpyU16(KUV_UTF16 *d, const KUV_UTF16 *s);
KUV_API int strcpy_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s);
KUV_API KUV_UTF16 *strncpyU16(KUV_UTF16 *d, const KUV_UTF16 *s, size_t n);
KUV_API int strncpy_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s, size_t n);
KUV_API KUV_UTF16 *strcatU16(KUV_UTF16 *d, const KUV_UTF16 *s);
KUV_API int strcat_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s);
KUV_API KUV_UTF16 *strncatU16(KUV_UTF16 *d, const KUV_UTF16 *s, size_t n);
KUV_API int strncat_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s, size_t n);
KUV_API int strcmpU16(const KUV_UTF16 *a, const KUV_UTF16 *b);
KUV_API int strncmpU16(const KUV_UTF16 *a, const KUV_UTF16 *b, size_t n);
KUV_API KUV_UTF16 *strchrU16(const KUV_UTF16 *s, int c);
KUV_API KUV_UTF16 *strrchrU16(const KUV_UTF16 *s, int c);
KUV_API KUV_UTF16 *strpbrkU16(const KUV_UTF16 *s, const KUV_UTF16 *set);
KUV_API size_t strspnU16(const KUV_UTF16 *s, const KUV_UTF16 *set);
KUV_API size_t strcspnU16(const KUV_UTF16 *s, const KUV_UTF16 *set);
KUV_API KUV_UTF16 *strstrU16(const KUV_UTF16 *s, const KUV_UTF16 *t);
// Released by the caller with free(); null when memory is short.
KUV_API KUV_UTF16 *strdupU16(const KUV_UTF16 *s);
// One process-wide cursor, shared by all threads: use strtok_rU16 there.
KUV_API KUV_UTF16 *strtokU16(KUV_UTF16 *s, const KUV_UTF16 *delimiters);
KUV_API KUV_UTF16 *strtok_rU16(KUV_UTF16 *s, const KUV_UTF16 *delimiters, KUV_UTF16 **cursor);

KUV_API int memcmpU16(const KUV_UTF16 *a, const KUV_UTF16 *b, size_t n);
KUV_API KUV_UTF16 *memchrU16(const KUV_UTF16 *s, int c, size_t n);
KUV_API KUV_UTF16 *memsetU16(KUV_UTF16 *d, int c, size_t n);
KUV_API int memcpy_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s, size_t n);
KUV_API int memmove_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s, size_t n);

// Case functions through tolowerU16 / toupperU16 (i18n/kuvu16/u16_ctype.h).
KUV_API int strcasecmpU16(const KUV_UTF16 *a, const KUV_UTF16 *b);
KUV_API int strncasecmpU16(const KUV_UTF16 *a, const KUV_UTF16 *b, size_t n);
KUV_API KUV_UTF16 *strtoupperU16(KUV_UTF16 *s);
KUV_API KUV_UTF16 *strtolowerU16(KUV_UTF16 *s);
KUV_API KUV_UTF16 *strntoupperU16(KUV_UTF16 *s, size_t n);
KUV_API KUV_UTF16 *strntolowerU16(KUV_UTF16 *s, size_t n);
KUV_API KUV_UTF16 *strcpytoupperU16(KUV_UTF16 *d, const KUV_UTF16 *s);
KUV_API KUV_UTF16 *strcpytolowerU16(KUV_UTF16 *d, const KUV_UTF16 *s);

// The U names of the one-byte build: allocation and copies do their work,
// every other one returns 0 (or null) and touches nothing.
KUV_API void *mallocU(size_t n);
KUV_API void *reallocU(void *p, size_t n);
KUV_API void *callocU(size_t count, size_t n);
KUV_API void *memcpyU(void *d, const void *s, size_t n);
KUV_API void *memmoveU(void *d, const void *s, size_t n);
KUV_API size_t strlenU(const KUV_UC *s);
KUV_API KUV_UC *strcatU(KUV_UC *d, const KUV_UC *s);
KUV_API KUV_UC *strchrU(const KUV_UC *s, int c);
KUV_API int strcmpU(const KUV_UC *a, const KUV_UC *b);
KUV_API KUV_UC *strcpyU(KUV_UC *d, const KUV_UC *s);
KUV_API size_t strcspnU(const KUV_UC *s, const KUV_UC *set);
KUV_API KUV_UC *strdupU(const KUV_UC *s);
KUV_API KUV_UC *strncatU(KUV_UC *d, const KUV_UC *s, size_t n);
KUV_API int strncmpU(const KUV_UC *a, const KUV_UC *b, size_t n);
KUV_API KUV_UC *strncpyU(KUV_UC *d, const KUV_UC *s, size_t n);
KUV_API KUV_UC *strpbrkU(const KUV_UC *s, const KUV_UC *set);
KUV_API KUV_UC *strrchrU(const KUV_UC *s, int c);
KUV_API size_t strspnU(const KUV_UC *s, const KUV_UC *set);
KUV_API KUV_UC *strstrU(const KUV_UC *s, const KUV_UC *t);
KUV_API KUV_UC *strtokU(KUV_UC *s, const KUV_UC *delimiters);
KUV_API KUV_UC *strtok_rU(KUV_UC *s, const KUV_UC *delimiters, KUV_UC **cursor);
KUV_API int memcmpU(const void *a, const void *b, size_t n);
KUV_API void *memchrU(const void *s, int c, size_t n);
KUV_API void *memsetU(void *d, int c, size_t n);
KUV_API int fgetcU(void *stream);
KUV_API KUV_UC *fgetsU(KUV_UC *buf, int n, void *stream);
KUV_API KUV_UC *getsU(KUV_UC *buf);
KUV_API size_t freadU(void *buf, size_t size, size_t count, void *stream);
KUV_API int fputcU(int c, void *stream);
KUV_API int fputsU(const KUV_UC *s, void *stream);
KUV_API int putsU(const KUV_UC *s);

KUV_END_C
