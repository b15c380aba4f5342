// Key compounds.
#include "krn/rsec/rseckey.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "krn/ha/haxx.h"

namespace {

// The first two bytes of SHA-1 over the key id in 7-bit ASCII (when given)
// followed by the 25 bytes of key type and key.
void check_bytes(const char *keyId, const unsigned char *typed_key, unsigned char out[2]) {
  // Hashes the key id's bytes first and then 25 bytes of type and key, so the same key under two
  // ids gets two different outer checks. A null id and an empty id hash the same bytes, so a
  // compound made without an id has an outer check equal to its inner one.
  HA_CTX ctx;
  haInit(&ctx, HA_ALG_SHA1);
  if (keyId != nullptr) {
    for (const char *c = keyId; *c != '\0'; ++c) {
      // Bytes of 0x80 and above are hashed as '#', so ids that differ only in such bytes share a
      // check.
      unsigned char b = (unsigned char)*c < 0x80 ? (unsigned char)*c : '#';
      haUpdate(&ctx, &b, 1);
    }
  }
  haUpdate(&ctx, typed_key, 25);
  haFinal(&ctx);
  // Only two digest bytes are kept: they become the inner check at compound offset 25 or the outer
  // check at offset 27.
  out[0] = ctx.digest[0];
  out[1] = ctx.digest[1];
  explicit_bzero(&ctx, sizeof ctx);
}

int fail(char *message, size_t size, int code, const char *format, ...) __attribute__((format(printf, 4, 5)));
int fail(char *message, size_t size, int code, const char *format, ...) {
  // With no buffer or a size of 0, only the code is returned; vsnprintf truncates to size and
  // always terminates.
  if (message != nullptr && size > 0) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, size, format, ap);
    va_end(ap);
  }
  return code;
}

} // namespace

int rsecwrdtParseKeyCompound(const char *keyId, size_t length, const unsigned char *compound, RSecWrdtTypedKey *key,
                             size_t messageSize, char *message) {
  // Emptied first so a caller sees an empty message on success.
  if (message != nullptr && messageSize > 0)
    message[0] = '\0';
  if (key == nullptr || (compound == nullptr && length > 0))
    return fail(message, messageSize, -12, "Key compound has length 0");
  // Without an id, a 24-byte input is a bare key and gets type 1 here. With an id, the same input
  // fails below: -11 if its first byte is not 1, -12 otherwise.
  if (length == 24 && keyId == nullptr) {
    key->KeyType = 1;
    memcpy(key->Key, compound, 24);
    return 0;
  }
  if (length == 0)
    return fail(message, messageSize, -12, "Key compound has length 0");
  // Only a compound's first byte is a key type; in a bare key given with a
  // wrong length it is a byte of the key, and is not quoted.
  if (compound[0] != 1 && length == RSECWRDT_COMPOUND_LEN)
    return fail(message, messageSize, -11, "Key type %d is not supported", compound[0]);
  if (compound[0] != 1)
    return fail(message, messageSize, -11,
                "Key type is not supported (%zu bytes given: a key has 24, a key compound 29 beginning with key "
                "type 1)",
                length);
  if (length != RSECWRDT_COMPOUND_LEN)
    return fail(message, messageSize, -12, "Key compound has incorrect length for key of type 1");
  unsigned char check[2];
  check_bytes(nullptr, compound, check);
  // The inner check is verified before the key id is looked at, so a damaged compound gives -13
  // even when the id is too long.
  if (memcmp(check, compound + 25, 2) != 0)
    return fail(message, messageSize, -13, "Key compound has incorrect inner checksum");
  if (keyId != nullptr) {
    if (strlen(keyId) > RSECWRDT_KEY_ID_MAX)
      return fail(message, messageSize, -15, "Length of reference KeyID \"%s\" is too long", keyId);
    check_bytes(keyId, compound, check);
    if (memcmp(check, compound + 27, 2) != 0)
      return fail(message, messageSize, -14, "Key compound has incorrect outer checksum for KeyID");
  }
  key->KeyType = 1;
  memcpy(key->Key, compound + 1, 24);
  return 0;
}

void rsecwrdtMakeKeyCompound(const char *keyId, const RSecWrdtTypedKey *key,
                             unsigned char compound[RSECWRDT_COMPOUND_LEN]) {
  // Layout: type at 0, key at 1..24, inner check at 25..26, outer check at 27..28. Both checks
  // hash only bytes 0..24, so writing the inner check first does not change the outer one.
  compound[0] = (unsigned char)key->KeyType;
  memcpy(compound + 1, key->Key, 24);
  check_bytes(nullptr, compound, compound + 25);
  check_bytes(keyId != nullptr ? keyId : "", compound, compound + 27);
}
