// The secure store for programs: one directory configured once per process,
// then records stored, read and removed under their keys. Every function
// returns 0 or the code of the failure and then, when given an error record,
// fills it with the code and at most 1023 characters of the text (zero the
// record before the call: its last byte is never written).
//
// Codes: the store's own (1 no such record, 2 value too long, 3 locked by
// another process, -1 invalid record key, ...), 4 the buffer is missing or
// too small, -8 a failure found before the store was asked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"

#define SECSTOREACCESS_TEXT_LEN 1024

typedef struct SecStoreAccessError {
  int32_t rc;
  char text[SECSTOREACCESS_TEXT_LEN];
} SecStoreAccessError;

KUV_BEGIN_C

// System "QUM", data and key files in dir (NULL or "" is "."). Only the
// first call of the process configures; later ones return 0 at once.
KUV_API int SecStoreAccess_init(const char *dir);
// Stores length bytes under key; no data or length 0 deletes the record.
KUV_API int SecStoreAccess_putRecord(const char *key, const unsigned char *data, size_t length,
                                     SecStoreAccessError *err);
// *length: in the capacity of buffer, out the record's length (also when the
// buffer is too small: 4, buffer untouched).
KUV_API int SecStoreAccess_getRecord(const char *key, unsigned char *buffer, size_t *length,
                                     SecStoreAccessError *err);
KUV_API int SecStoreAccess_removeRecord(const char *key, SecStoreAccessError *err);

KUV_END_C
