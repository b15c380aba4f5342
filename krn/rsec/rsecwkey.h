// Secure store: the key file and the key core, which finds the store's
// encryption key (EK) and, for key management, builds new key and local key
// files.
//
// Key file: "RSecWrdtKey" (11), type (1). Type 1: the EK in plain (24) and a
// writer block (56). Type 2: writer block (56), key-encryption type (0
// fallback KEK, 1 KEK from a registration password), salt (32), flags (bit 0
// fallback LPS permitted, bit 1 standalone, bit 2 explicit key), L (4), seal
// (HMAC-SHA1 under the KEK over bytes 0-105 and the encrypted part), CRC-32
// (over bytes 0-125 and the encrypted part), the encrypted part (L bytes: 32
// random bytes, key type 1, the EK).
#pragma once

#include "flat/kuvdefs.h"
#include "krn/rsec/rsecwdat.h"

#define RSECWRDT_KEYFILE_HEADER_LEN 12
#define RSECWRDT_KEYFILE1_LEN 92
#define RSECWRDT_KEYFILE2_OPEN_LEN 118
#define RSECWRDT_KEYFILE2_PART_LEN 57
#define RSECWRDT_KEYFILE2_LEN (RSECWRDT_KEYFILE_HEADER_LEN + RSECWRDT_KEYFILE2_OPEN_LEN + RSECWRDT_KEYFILE2_PART_LEN)
#define RSECWRDT_KEYFILE_MAX_PART 32768
#define RSECWRDT_PBKDF2_ITERATIONS 10000

// Offsets in a type-2 key file.
#define RSECWRDT_KF_WRITER 12
#define RSECWRDT_KF_KEK_TYPE 68
#define RSECWRDT_KF_SALT 69
#define RSECWRDT_KF_FLAGS 101
#define RSECWRDT_KF_LENGTH 102
#define RSECWRDT_KF_SEAL 106
#define RSECWRDT_KF_CRC 126
#define RSECWRDT_KF_PART 130

#define RSECWRDT_KF_FLAG_FALLBACK 1
#define RSECWRDT_KF_FLAG_STANDALONE 2
#define RSECWRDT_KF_FLAG_EXPLICIT 4

// Global key modes.
#define RSECWRDT_GKM_NONE 0
#define RSECWRDT_GKM_PLAIN 1
#define RSECWRDT_GKM_LPS 2
#define RSECWRDT_GKM_LPS_FALLBACK 3
#define RSECWRDT_GKM_STANDALONE 4
#define RSECWRDT_GKM_UNKNOWN 99

KUV_BEGIN_C

extern const char rsecwrdtKeyPreamble[11];

// Key-management inputs of the key core; each counts as given when not
// null or not 0. None given: the current key is only read.
typedef struct RSecWrdtKeyInputs {
  const RSecWrdtTypedKey *NewKey;
  const char *Password;
  const char *NewPassword;
  unsigned char AllowFallback;
  unsigned char DisableLps;
  unsigned char Standalone;
  unsigned char ExplicitKey;
} RSecWrdtKeyInputs;

// What the key core tells beside the current key, cleared by the call. The
// global key mode is set always, the rest only on success.
typedef struct RSecWrdtKeyReport {
  int GlobalKeyMode;
  int LkyState;
  RSecWrdtEnvironmentInfo Writer; // of the key file; zero without one
  unsigned char KeyFileFlags;     // of a type-2 key file
  // The new key file and local key file when the inputs ask for them
  // (store allocator), for the caller to free.
  unsigned char *NewKeyFile;
  unsigned long NewKeyFileLength;
  unsigned char *NewLky;
  unsigned long NewLkyLength;
} RSecWrdtKeyReport;

// The current EK into currentKey; inputs and report may be NULL (without a
// report the new files are freed here).
int rsecwrdt_keyCore(const RSecWrdtKeyInputs *inputs, RSecWrdtTypedKey *currentKey, RSecWrdtKeyReport *report);

KUV_END_C
