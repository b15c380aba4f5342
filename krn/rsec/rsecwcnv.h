// Secure store: key change and data conversion. The one operation that
// replaces the store's key material re-enciphers every record into new
// files beside the old ones and renames them over the originals only when
// all are complete; backups made first stop every writer until the
// conversion has ended, or, after a failure or a crash, until an
// administrator has checked the store.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include "flat/kuvdefs.h"
#include "krn/rsec/rsecwlck.h"
#include "krn/rsec/rsecwrdt.h"

KUV_BEGIN_C

// A key given by the caller: a key compound, or a bare 24-byte key.
typedef struct RSecWrdtKeyValue {
  size_t Length;
  const unsigned char *Data;
} RSecWrdtKeyValue;

// Key-management indicator flags, in this order.
#define RSECWRDT_IND_ALLOW_FALLBACK 0
#define RSECWRDT_IND_DISABLE_LPS 1
#define RSECWRDT_IND_STANDALONE 2
#define RSECWRDT_IND_EXPLICIT_KEY 3

typedef struct RSecWrdtConvertAPI {
  const RSecWrdtKeyValue *MigrationKey; // tried when a record does not open with the current key
  const RSecWrdtKeyValue *NewKey;
  const char *RegistrationPassword;
  const char *NewRegistrationPassword;
  const RSecWrdtExplicitConfiguration *ExplicitConfiguration;
  RSecWrdtLockContext *LockContext;
  unsigned char IndicatorFlags[4];
  unsigned char RewriteData; // re-encipher the data file even without a new key file
  unsigned char NoUserCheck; // create a missing local key directory without the user check
  unsigned char CheckOnly;   // only evaluate the key inputs: no lock, nothing written
  unsigned char PurgeDeleted;
  time_t PurgeUpTo; // with PurgeDeleted: deleted records written at or before it; 0 all
  RSecWrdtProcessingInfo *ProcessingInfo;
  int ConvertedPlainCount;
  int ConvertedEncryptedCount;
  int UnconvertedCount; // live records no key opened, copied unchanged
  int PurgedCount;
} RSecWrdtConvertAPI;

typedef struct RSecWrdtChangeKeyPrivate {
  unsigned char FirstUse;
} RSecWrdtChangeKeyPrivate;

typedef struct RSecWrdtChangeKeyAPI {
  const char *EncryptionKey; // hexadecimal; blanks, "-" and ":" between digits ignored
  RSecWrdtProcessingInfo *ProcessingInfo;
  RSecWrdtChangeKeyPrivate *Private;
  RSecWrdtLockContext *LockContext;
} RSecWrdtChangeKeyAPI;

KUV_API RSecWrdtConvertAPI *RSecWrdtConvertAPIGet(void);
KUV_API void RSecWrdtConvert(RSecWrdtConvertAPI *api);
// Frees the processing info and the structure; the inputs are the caller's.
KUV_API void RSecWrdtConvertAPIRelease(RSecWrdtConvertAPI *api);
KUV_API RSecWrdtChangeKeyAPI *RSecWrdtChangeKeyAPIGet(void);
KUV_API void RSecWrdtChangeKey(RSecWrdtChangeKeyAPI *api);
KUV_API void RSecWrdtChangeKeyAPIRelease(RSecWrdtChangeKeyAPI *api);

// Re-enciphers one record of the walk over the old data file (the context is
// the conversion's own).
void rsecwrdt_loopCallbackConvert(FILE *file, unsigned char *dataHeader, unsigned long payloadLength,
                                  unsigned char end, void *context, unsigned char *stop, int *result);

#ifdef RSECWRDT_FAULT_HOOKS
// Test builds only: called at the named points of a conversion ("backups",
// "data-written", "renamed-data", "renamed-key", "renamed") and of a key
// setup ("setup-saved"); a non-zero answer fails the operation there.
extern int (*rsecwrdt_convertFaultPoint)(const char *point);
#endif

KUV_END_C
