// Secure store data file: the record format, the writer block, the record
// seal, the payload in its plain and encrypted forms, the 7-bit text coding
// and the walk over the records of the file.
//
// A data file is a run of records without a file header; integers are
// big-endian. Record: preamble "RSecWrdtData" (12), total length (4), type 1
// (1), seven zero bytes, the 152-byte data header, then the payload of
// total - 176 bytes. Data header: record key (64, 7-bit, blank-padded),
// writer block (56), deletion flag, plain flag, binary flag, internal flag,
// eight zero bytes, the seal (HMAC-SHA1 over header bytes 0-131 and the
// payload). The file is only appended to, except for the deletion flag.
#pragma once

#include <stdio.h>

#include "flat/kuvdefs.h"

#define RSECWRDT_PREAMBLE_LEN 12
#define RSECWRDT_RECORD_PREFIX_LEN 24 // preamble, length, type, zeros
#define RSECWRDT_DATA_HEADER_LEN 152
#define RSECWRDT_RECORD_HEADER_LEN 176 // prefix and data header
#define RSECWRDT_RECORD_TYPE 1
#define RSECWRDT_MAX_RECORD_LEN 0x3000150UL
#define RSECWRDT_MAX_DATA_LEN 0x3000000UL

// Offsets in the record prefix.
#define RSECWRDT_REC_LENGTH 12
#define RSECWRDT_REC_TYPE 16

// Offsets in the data header.
#define RSECWRDT_HDR_KEY 0
#define RSECWRDT_KEY_LEN 64
#define RSECWRDT_HDR_WRITER 64
#define RSECWRDT_HDR_DELETED 120
#define RSECWRDT_HDR_PLAIN 121
#define RSECWRDT_HDR_BINARY 122
#define RSECWRDT_HDR_INTERNAL 123
#define RSECWRDT_HDR_SEAL 132
#define RSECWRDT_SEAL_LEN 20
#define RSECWRDT_SEALED_HEADER_LEN 132

// The encrypted block: random (8), data length (4), SHA-1 (20), data,
// random padding up to a multiple of 128.
#define RSECWRDT_BLOCK_PREFIX_LEN 32
#define RSECWRDT_BLOCK_UNIT 128

#define RSECWRDT_NAME_FIELD_LEN 24

#define RSECWRDT_MSG_NON_ASCII "In Non-Unicode environment, only 7-bit ASCII is supported"

// Stops of the text coders.
#define RSECWRDT_CODE_NON_ASCII 16
#define RSECWRDT_CODE_FULL 32

KUV_BEGIN_C

// The writer block of records, the lock file and the key file.
typedef struct RSecWrdtEnvironmentInfo {
  unsigned char Time[8]; // seconds since 1970, big-endian
  char User[RSECWRDT_NAME_FIELD_LEN]; // blank-padded, 7-bit
  char Host[RSECWRDT_NAME_FIELD_LEN];
} RSecWrdtEnvironmentInfo;

// Store key: key type (1 is the only type) and a triple-DES key; 24 zero
// bytes select the record key in effect.
typedef struct RSecWrdtTypedKey {
  int KeyType;
  unsigned char Key[24];
} RSecWrdtTypedKey;

// A decoded payload. Zero before decoding; the decoder sets what it
// produces, from the store allocator.
typedef struct RSecWrdtApplicationData {
  unsigned char Plain;
  unsigned char Binary;
  unsigned char *ByteValue;
  unsigned long ByteValueLength;
  char *TextValue;
} RSecWrdtApplicationData;

extern const char rsecwrdtDataPreamble[RSECWRDT_PREAMBLE_LEN];
extern const RSecWrdtTypedKey rsecwrdtDefaultGlobalKeyFor3DES;

// Called once per record with its data header and payload length, with the
// file positioned behind the header; the payload may be read, the header
// rewritten (after moving back), or a stop requested. At the end (no more
// records) once more with a NULL header and end set: the callback may write
// behind the last record.
typedef void (*RSecWrdtLooperCallback)(FILE *file, unsigned char *dataHeader, unsigned long payloadLength,
                                       unsigned char end, void *context, unsigned char *stop, int *result);

// Big-endian 32-bit fields of the store's files.
unsigned long rsecwrdt_load32(const unsigned char *p);
void rsecwrdt_store32(unsigned char *p, unsigned long value);

// Walks the records from the current position: 0, the first non-zero result
// of the callback, -6 for a malformed record (nothing is read past it) or
// -8 when positioning fails.
int rsecwrdt_genericLooper(FILE *file, void *context, RSecWrdtLooperCallback callback);
// The same; a walk that stops at a record the end of the file cuts short
// (its prefix, header or payload) gives that record's position in *tornAt,
// otherwise -1.
int rsecwrdt_genericLooperTail(FILE *file, void *context, RSecWrdtLooperCallback callback, long long *tornAt);

// Whether a walk's callback needs a record, judged by its data header.
typedef int (*RSecWrdtLooperFilter)(const unsigned char *dataHeader, void *context);
// rsecwrdt_genericLooperTail for a callback that needs few of the records:
// every record is checked as there, but those the filter turns down are
// passed over without the file being positioned for them, which is most of
// the cost of a walk through records of other keys. The file is positioned
// as there for each callback.
int rsecwrdt_genericLooperFiltered(FILE *file, void *context, RSecWrdtLooperFilter wants,
                                   RSecWrdtLooperCallback callback, long long *tornAt);

// The time, the real user's name and the host name.
KUV_API void rsecwrdt_getEnvironmentInfo(RSecWrdtEnvironmentInfo *info);

// The seal of a record, and whether a record's seal holds.
void rsecwrdt_computeSeal(const unsigned char *dataHeader, const unsigned char *payload, unsigned long payloadLength,
                          unsigned char seal[RSECWRDT_SEAL_LEN]);
int rsecwrdt_checkSeal(const unsigned char *dataHeader, const unsigned char *payload, unsigned long payloadLength);

// Payload of a value: a byte value (binary set) or a NUL-terminated text,
// plain or encrypted under the store key. 0, -4, -8 or -9; on success a new
// buffer (store allocator) and its length.
int rsecwrdt_getPayloadRecordDataFromApplicationData(unsigned char plain, unsigned char binary,
                                                     const unsigned char *byteValue, unsigned long byteValueLength,
                                                     const char *textValue, const RSecWrdtTypedKey *storeKey,
                                                     unsigned long *payloadLength, unsigned char **payload);
// The value of a payload. Encrypted payloads are tried with the store key,
// the default key, then the migration and the new key when given. 0, -4,
// -5 (no key fits), -6, -8 or -9; on failure the output stays empty.
int rsecwrdt_getPayloadApplicationDataFromRecordData(unsigned long payloadLength, const unsigned char *payload,
                                                     const unsigned char *dataHeader, unsigned char plain,
                                                     unsigned char binary, const RSecWrdtTypedKey *storeKey,
                                                     const RSecWrdtTypedKey *migrationKey,
                                                     const RSecWrdtTypedKey *newKey, RSecWrdtApplicationData *out);
// Frees what a decoding produced (values wiped first) and clears it.
void rsecwrdt_freeApplicationData(RSecWrdtApplicationData *data);
// Whether a deciphered block holds its length and matching SHA-1.
int rsecwrdt_checkEncryptedPayloadIsCorrect(const unsigned char *block, unsigned long length);

// Byte-by-byte copies of 7-bit text, advancing both cursors: 0; 32 on a
// full destination; 16 at a byte of 0x80 or above unless replace is set,
// which writes '#' instead. *nonAscii (when given) is set at such a byte.
KUV_API int RSecWrdtUcnToUtf8n(char **dst, const char *dstEnd, const KUV_UC **src, const KUV_UC *srcEnd,
                               unsigned char replace, unsigned char *nonAscii);
KUV_API int RSecWrdtUtf8nToUcn(KUV_UC **dst, const KUV_UC *dstEnd, const char **src, const char *srcEnd,
                               unsigned char replace, unsigned char *nonAscii);
// A new NUL-terminated text (store allocator) of coded bytes: 0, -4 with the
// reason reported, or -9; *result is NULL on failure.
KUV_API int rsecwrdt_getCHARforUTF8(const char *coded, unsigned long length, char **result, unsigned char replace);
KUV_API const char *getERROR_TEXT_FOR_NON_ASCII_IN_NUC(void);

KUV_END_C
