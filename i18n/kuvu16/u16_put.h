// UTF-16 character and string output to streams as UTF-8. Every unit is
// encoded on its own (a surrogate pair becomes two three-byte sequences,
// which the readers of u16_get take back as the same two units). The public
// writers hold the stream's lock for their whole write.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include "i18n/kuvu16/u16_str.h"

KUV_BEGIN_C

// The unit's low 16 bits as UTF-8; the argument, or -1 when a byte cannot be
// written. The unlocked form needs the caller's lock.
int putc_unlockedU16(int unit, FILE *stream);
KUV_API int fputcU16(int unit, FILE *stream);
// size * count units. With stop set a failure returns -1; without it the
// whole items written, with the bytes written so far (those of a failing
// unit included) in *bytes when bytes is not null.
ssize_t fwrite_unlockedU16(const KUV_UTF16 *units, size_t size, size_t count, FILE *stream, size_t *bytes,
                           int stop);
KUV_API size_t fwriteU16(const KUV_UTF16 *units, size_t size, size_t count, FILE *stream);
KUV_API size_t u16_fwriteU16(const KUV_UTF16 *units, size_t size, size_t count, FILE *stream, size_t *bytes);
KUV_API size_t u16_fwriteU(const KUV_UTF16 *units, size_t size, size_t count, FILE *stream, size_t *bytes);
// Bytes written (putsU16: with the newline); -1 on a write failure.
KUV_API int fputsU16(const KUV_UTF16 *s, FILE *stream);
KUV_API int putsU16(const KUV_UTF16 *s);

KUV_END_C
