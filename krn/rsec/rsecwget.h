// Secure store: reading records. Get one value (live or an older version),
// list records with a salted hash of each value, list the live keys, and
// report where the store's files are and which key protects them. Readers
// take no lock file; they rely on whole records being appended and retry
// when they meet one still being written.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <time.h>

#include "flat/kuvdefs.h"
#include "krn/rsec/rsecwdat.h"
#include "krn/rsec/rsecwrdt.h"

#define RSECWRDT_GET_ATTEMPTS 5
#define RSECWRDT_GET_WAIT_MS 600
#define RSECWRDT_LIST_SALT_LEN 32
#define RSECWRDT_VALUE_HASH_LEN 20

KUV_BEGIN_C

typedef struct RSecWrdtGetRecordPrivate {
  unsigned char NoRetry; // a failed attempt is not repeated
  const RSecWrdtExplicitConfiguration *ExplicitConfiguration;
  long Version;                        // 0 the live record; n the n-th deleted one of the key
  RSecWrdtEnvironmentInfo *WriterInfo; // out: the record's writer block
  unsigned char FirstUse;
} RSecWrdtGetRecordPrivate;

typedef struct RSecWrdtGetRecordAPI {
  const char *RecordKey;
  RSecWrdtProcessingInfo *ProcessingInfo;
  char *RecordValue; // text value
  bool IsPlain;
  RSecWrdtGetRecordPrivate *Private;
  bool IsByteValue;
  unsigned char *ByteValue;
  size_t ByteValueLength;
  time_t TimeStamp;
} RSecWrdtGetRecordAPI;

typedef struct RSecWrdtListEntry {
  char *RecordKey;
  int Status; // 0 read, 1 another key, 2 another failure
  time_t TimeStamp;
  bool IsPlain;
  bool IsByteValue;
  long Version;
  unsigned char ValueHash[RSECWRDT_VALUE_HASH_LEN];
} RSecWrdtListEntry;

typedef struct RSecWrdtListRecordsAPI {
  const char *RecordKeyPrefix;
  const RSecWrdtExplicitConfiguration *ExplicitConfiguration;
  bool IncludeDeleted;
  time_t DeletedUpTo;
  RSecWrdtProcessingInfo *ProcessingInfo;
  long LiveCount;
  long DeletedCount;
  long DeletedUpToCount;
  long EntryCount;
  RSecWrdtListEntry *Entries;
} RSecWrdtListRecordsAPI;

typedef struct RSecWrdtListRecordKeysPrivate {
  unsigned char FirstUse;
} RSecWrdtListRecordKeysPrivate;

typedef struct RSecWrdtListRecordKeysAPI {
  const char *RecordKeyPrefix;
  RSecWrdtProcessingInfo *ProcessingInfo;
  long KeyCount;
  char **Keys;
  RSecWrdtListRecordKeysPrivate *Private;
} RSecWrdtListRecordKeysAPI;

typedef struct RSecWrdtInfoPrivate {
  const RSecWrdtExplicitConfiguration *ExplicitConfiguration;
  unsigned char DataFileExists;
  unsigned char KeyFileExists;
  char *LkyFile;
  int LkyFileExists;
  int GlobalKeyMode;
  int LpsMode;
  int LkyState;
  int CryptoLibraryKind;
  char *LpsInfo;
  char *CryptoLibraryPath;
  char *CryptoLibraryVersion;
  unsigned char IsExplicitKey;
  RSecWrdtEnvironmentInfo *KeyWriterInfo;
  unsigned char FirstUse;
} RSecWrdtInfoPrivate;

typedef struct RSecWrdtInfoAPI {
  RSecWrdtProcessingInfo *ProcessingInfo;
  char *DataFile;
  char *KeyFile;
  bool IsDefaultKey;
  time_t KeyTimeStamp;
  RSecWrdtInfoPrivate *Private;
} RSecWrdtInfoAPI;

KUV_API RSecWrdtGetRecordAPI *RSecWrdtGetRecordAPIGet(void);
KUV_API void RSecWrdtGetRecord(RSecWrdtGetRecordAPI *api);
KUV_API void RSecWrdtGetRecordAPIRelease(RSecWrdtGetRecordAPI *api);
KUV_API RSecWrdtListRecordsAPI *RSecWrdtListRecordsAPIGet(void);
KUV_API void RSecWrdtListRecords(RSecWrdtListRecordsAPI *api);
KUV_API void RSecWrdtListRecordsAPIRelease(RSecWrdtListRecordsAPI *api);
KUV_API RSecWrdtListRecordKeysAPI *RSecWrdtListRecordKeysAPIGet(void);
KUV_API void RSecWrdtListRecordKeys(RSecWrdtListRecordKeysAPI *api);
KUV_API void RSecWrdtListRecordKeysAPIRelease(RSecWrdtListRecordKeysAPI *api);
KUV_API RSecWrdtInfoAPI *RSecWrdtInfoAPIGet(void);
KUV_API void RSecWrdtInfo(RSecWrdtInfoAPI *api);
KUV_API void RSecWrdtInfoAPIRelease(RSecWrdtInfoAPI *api);

// Whether a record key can be the key of a stored record at all.
bool rsecwrdt_keyMatchable(const char *key);
// The record key as the 64-byte blank-padded 7-bit field of the data header.
void rsecwrdt_keyField(const char *key, unsigned char field[RSECWRDT_KEY_LEN]);
// The time of a writer block.
time_t rsecwrdt_writerTime(const RSecWrdtEnvironmentInfo *writer);

KUV_END_C
