// Fixed-length text fields (left-aligned, blank-padded, no NUL) and byte
// sequence search.
//
// A field is a pointer and a length n in bytes; its value is the field
// without its trailing blanks (0x20). Only blanks are filler: NUL bytes and
// other white space inside a field are ordinary bytes. Bytes compare as
// unsigned values. No function here reports an error, traces or allocates.
#pragma once

#include <stddef.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Field from string: the string up to its NUL or n bytes, then blanks. A null
// string gives n blanks; a null field or n <= 0 does nothing.
KUV_API void strfcpy(KUV_UC *field, const KUV_UC *str, int n);

// Field of n bytes from a field of m bytes: m < n copies m bytes and pads with
// blanks, else copies n bytes. A null source fills blanks when m != 0 and
// leaves the field alone when m == 0. A negative m counts as 0.
KUV_API void strffcpy(KUV_UC *field, int n, const KUV_UC *src, int m);

// String from field: the field's value and a NUL; buf needs n + 1 bytes.
KUV_API void strzcpy(KUV_UC *buf, const KUV_UC *field, int n);

// String from field within size bytes. When the value fits (length < size) it
// is copied with a NUL and *fits (may be null) becomes 1; otherwise size - 1
// bytes and a NUL are written (nothing for size <= 0) and *fits becomes 0.
KUV_API void strz3cpy(KUV_UC *buf, int size, const KUV_UC *field, int n, int *fits);

// Up to count bytes of src, stopping at its first blank or NUL, then a NUL;
// buf needs count + 1 bytes. Returns the number of bytes copied.
int strz2cpy(KUV_UC *buf, const KUV_UC *src, int count);
int strz2cpyR(KUV_UC *buf, const KUV_UC *src, int count);

// Length of the field's value (0 for a null field or n <= 0).
KUV_API int strflen(const KUV_UC *field, int n);

// 1 when all n bytes are blanks (also for n <= 0 or a null field), else 0.
KUV_API int strfempty(const KUV_UC *field, int n);

// 1 when all n bytes equal c (also for n <= 0 or a null field), else 0.
int strfall(const KUV_UC *field, int c, int n);
int strfallR(const KUV_UC *field, int c, int n);

// First occurrence of the byte c in the n bytes of the field, or null.
KUV_UC *strfchr(const KUV_UC *field, int c, int n);

// 1 when the field's value equals the string, else 0; with null arguments
// 1 only when both are null.
int strfeql(const KUV_UC *field, const KUV_UC *str, int n);

// 1 when the values of two fields are equal (trailing blanks of the longer
// field ignored), else 0; with null arguments 1 only when both are null.
int strffeql(const KUV_UC *a, int alen, const KUV_UC *b, int blen);

// Order of the field's value against the string: the difference of the first
// differing bytes, else the next byte of the longer side (negated when the
// string is longer), 0 when equal. Null arguments: a null string gives the
// field's first byte (0 for a null field or n <= 0); a null field or n <= 0
// gives minus the string's first byte.
KUV_API int strfcmp(const KUV_UC *field, const KUV_UC *str, int n);

// The same order for two fields' values. When either field is null or either
// length <= 0: a's first byte when a holds a byte, else minus b's first byte
// when b holds one, else 0.
KUV_API int strffcmp(const KUV_UC *a, int alen, const KUV_UC *b, int blen);

// Replaces each byte by table[byte] in place (table of 256 entries). In a
// multibyte locale a two-byte character is left as it is.
void memtr(KUV_UC *buf, int len, const KUV_UC *table);

// dst[i] = table[src[i]] for i < len.
void memctr(KUV_UC *dst, const KUV_UC *src, int len, const KUV_UC *table);

// Every "_" becomes a blank; returns str.
KUV_UC *strca_(KUV_UC *str);

// The trailing run of "_" becomes blanks; returns str.
KUV_UC *strct_(KUV_UC *str);

// First occurrence of the pattern in the area; an empty pattern is found at
// the start; null when the area is shorter than the pattern.
void *MemFindMem(const void *area, size_t len, const void *pat, size_t patlen);
KUV_UC *UcaFindUca(const KUV_UC *area, size_t len, const KUV_UC *pat, size_t patlen);

// Last occurrence of the pattern in the area; an empty pattern is found at
// the end (area + len).
void *MemFindRevMem(const void *area, size_t len, const void *pat, size_t patlen);

// Last occurrence of the pattern string in the string; an empty pattern is
// found at the string's NUL.
KUV_UC *UcsFindRevUcs(const KUV_UC *str, const KUV_UC *pat);

// Appends str to the string in buf within size bytes: when buf's length is
// below size, strncpy of str behind it limited to size - length bytes; then
// buf[size - 1] becomes NUL in every case. Nothing for a null buffer or size 0.
void strcatTruncating(KUV_UC *buf, size_t size, const KUV_UC *str);

KUV_END_C
