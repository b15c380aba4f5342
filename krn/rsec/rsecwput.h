// Secure store: writing and deleting records. A put appends the new record,
// synced, before it marks older live records of the key deleted, so a
// reader sees the old value or the new one and a failed or killed put loses
// nothing; all under the lock file.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "flat/kuvdefs.h"
#include "krn/rsec/rsecwlck.h"
#include "krn/rsec/rsecwrdt.h"

#define RSECWRDT_MAX_KEY_CHARS 64
#define RSECWRDT_VALUE_LIMIT 0x10000UL
#define RSECWRDT_VALUE_LIMIT_AGREED 0x1000000UL
#define RSECWRDT_KEY_CHARACTERS "ABCDEFGHIJKLMNOPQRSTUVWXYZ_/0123456789"

KUV_BEGIN_C

typedef struct RSecWrdtPutRecordPrivate {
  const RSecWrdtExplicitConfiguration *ExplicitConfiguration;
  unsigned char IsInternal;    // header byte 123 of the new record
  unsigned char NoLengthLimit; // raises the length limit
  unsigned char FirstUse;
} RSecWrdtPutRecordPrivate;

typedef struct RSecWrdtPutRecordAPI {
  const char *RecordKey;
  const char *RecordValue; // text value; NULL deletes
  bool IsPlain;
  RSecWrdtProcessingInfo *ProcessingInfo;
  RSecWrdtPutRecordPrivate *Private;
  bool IsByteValue;
  const unsigned char *ByteValue; // NULL deletes
  size_t ByteValueLength;
  const char *NoLengthCheckShibboleth; // agreement text raising the limit, or NULL
  RSecWrdtLockContext *LockContext;
} RSecWrdtPutRecordAPI;

KUV_API RSecWrdtPutRecordAPI *RSecWrdtPutRecordAPIGet(void);
KUV_API void RSecWrdtPutRecord(RSecWrdtPutRecordAPI *api);
KUV_API void RSecWrdtPutRecordAPIRelease(RSecWrdtPutRecordAPI *api);

// The agreement text for a namespace (into a buffer of 512 bytes).
KUV_API void RSecWrdtAgreementText(const char *nameSpace, int length, char *buffer, size_t size);

// -2 with a message when a built-in key setting cannot be used: writers
// refuse then, readers go on with the built-in key.
int rsecwrdt_checkKeySettings(void);

#ifdef RSECWRDT_FAULT_HOOKS
// Test seam of the store's test archive: called at the named points of a
// put ("locked", "appended"); a test may end the process there.
extern void (*rsecwrdt_putFaultPoint)(const char *point);
#endif

KUV_END_C
