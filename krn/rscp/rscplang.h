// Language keys: the single-character keys of the system and their two-letter
// ISO 639 codes, and the 16-bit keys (0xAC00 to 0xCFFE) that name languages
// without a single-character key by their code.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// The 49 single-character keys in table order, NUL-terminated.
const char *rscpolk__old_language_keys(void);

// ISO codes are two characters without terminator. Each returns 0 with the
// result written, else 1.
KUV_API int rscpLangKuvToIso(KUV_UC *iso, KUV_UC key);
KUV_API int rscpLangKuvU16ToIso(KUV_UC *iso, uint16_t key);
KUV_API int rscpLangIsoToKuv(KUV_UC *key, const KUV_UC *iso);
KUV_API int rscpLangIsoToKuvU16(uint16_t *key, const KUV_UC *iso);

KUV_END_C
