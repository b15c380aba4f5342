// Key compounds: the external form of a store key, a key type byte, the
// 24-byte key, an inner check over both and an outer check that binds them
// to a key id.
#pragma once

#include <stddef.h>

#include "flat/kuvdefs.h"
#include "krn/rsec/rsecwdat.h"

#define RSECWRDT_COMPOUND_LEN 29
#define RSECWRDT_KEY_ID_MAX 32

KUV_BEGIN_C

// Fills key from a compound of length bytes (a bare 24-byte key when no key
// id is given): 0, or -11 (key type), -12 (length), -13 (inner check), -14
// (outer check) or -15 (key id too long) with a message of at most
// messageSize bytes.
int rsecwrdtParseKeyCompound(const char *keyId, size_t length, const unsigned char *compound,
                             RSecWrdtTypedKey *key, size_t messageSize, char *message);
// The compound of a key for a key id (or none): 29 bytes.
void rsecwrdtMakeKeyCompound(const char *keyId, const RSecWrdtTypedKey *key,
                             unsigned char compound[RSECWRDT_COMPOUND_LEN]);

KUV_END_C
