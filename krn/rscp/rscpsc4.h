// Copies into fixed fields: filled from the left, padded with blanks to the
// width, never NUL-terminated.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// The string up to `width` bytes, then blanks; a null src gives `width`
// blanks; a width of 0 or less writes nothing.
void rscpuc_strfcpy(KUV_UC *dst, const KUV_UC *src, int width);
// The first min(length, width) bytes of src, then blanks. A null src gives
// nothing when length is 0, else `width` blanks.
void rscpuc_strffcpy(KUV_UC *dst, int width, const KUV_UC *src, int length);

KUV_END_C
