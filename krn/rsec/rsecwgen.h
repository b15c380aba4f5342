// Secure store: new keys as key compounds or text, the setup of a standalone
// store in LPS mode with a fresh key and a registration password nobody
// sees, and the formal rules of registration passwords.
#pragma once

#include <stddef.h>

#include "flat/kuvdefs.h"
#include "krn/rsec/rsecwlck.h"
#include "krn/rsec/rsecwrdt.h"

#define RSECWRDT_CHAR_KEY_LEN 69
#define RSECWRDT_GENERATED_PASSWORD_LEN 20
#define RSECWRDT_PASSWORD_MIN_LEN 8

KUV_BEGIN_C

typedef struct RSecWrdtGenerateKeyAPI {
  int KeyType;                // 1 when allocated; the only type
  const char *RequestedKeyId; // optional; also an empty one is used as given
  char *KeyId;                // out: at most 32 characters
  size_t KeyCompoundLength;   // out: 29
  unsigned char *KeyCompound; // out
  RSecWrdtProcessingInfo *ProcessingInfo;
} RSecWrdtGenerateKeyAPI;

typedef struct RSecWrdtGenerateCharKeyPrivate {
  unsigned char FirstUse;
} RSecWrdtGenerateCharKeyPrivate;

typedef struct RSecWrdtGenerateCharKeyAPI {
  char *KeyText; // out: 58 hexadecimal digits in groups of five joined by "-"
  RSecWrdtProcessingInfo *ProcessingInfo;
  RSecWrdtGenerateCharKeyPrivate *Private;
} RSecWrdtGenerateCharKeyAPI;

typedef struct RSecWrdtLPSKeySetupPrivate {
  unsigned char NoUserCheck;
  unsigned char StandaloneAllowed;
  const RSecWrdtExplicitConfiguration *ExplicitConfiguration;
  unsigned char FirstUse;
} RSecWrdtLPSKeySetupPrivate;

typedef struct RSecWrdtLPSKeySetupAPI {
  int KeySetupMode;            // 1 without the old key files, 2 also without the data file, else keep and check
  unsigned char BlockFallback; // refuse fallback protection for the new key
  RSecWrdtProcessingInfo *ProcessingInfo;
  unsigned char IsFallback;   // out
  unsigned char KeySetupDone; // out
  char *NewKeyText;           // out: 58 upper-case hexadecimal digits; zeroed by the release
  RSecWrdtLPSKeySetupPrivate *Private;
  RSecWrdtLockContext *LockContext;
} RSecWrdtLPSKeySetupAPI;

KUV_API RSecWrdtGenerateKeyAPI *RSecWrdtGenerateKeyAPIGet(void);
KUV_API void RSecWrdtGenerateKey(RSecWrdtGenerateKeyAPI *api);
KUV_API void RSecWrdtGenerateKeyAPIRelease(RSecWrdtGenerateKeyAPI *api);
KUV_API RSecWrdtGenerateCharKeyAPI *RSecWrdtGenerateCharKeyAPIGet(void);
KUV_API void RSecWrdtGenerateCharKey(RSecWrdtGenerateCharKeyAPI *api);
KUV_API void RSecWrdtGenerateCharKeyAPIRelease(RSecWrdtGenerateCharKeyAPI *api);
KUV_API RSecWrdtLPSKeySetupAPI *RSecWrdtLPSKeySetupAPIGet(void);
KUV_API void RSecWrdtLPSKeySetup(RSecWrdtLPSKeySetupAPI *api);
KUV_API void RSecWrdtLPSKeySetupAPIRelease(RSecWrdtLPSKeySetupAPI *api);

// 0 when the password passes; else 5 with the first rule it breaks (at most
// messageSize bytes of message).
KUV_API int formalRegPwdComplexityCheck(const char *password, size_t messageSize, char *message);

KUV_END_C
