// Secure store: the local key file, which keeps the key-encryption key of a
// store in LPS mode protected by the crypto library's local protection, the
// loading of those functions, and a mock that can stand in for them.
//
// Local key file: "RSecWrdtLKY" (11), protection kind (1 library, 0 mock),
// writer block (56), N (4, big-endian, at most 32768), CRC-32 over bytes
// 0-71 and the protected data (4), the N protected bytes (key type 1 and
// the 24 KEK bytes under the context "WRDT_<SID>").
#pragma once

#include "flat/kuvdefs.h"
#include "krn/rsec/rsecwdat.h"
#include "sec/lps/lpsxxlib.h"

#define RSECWRDT_LKY_HEADER_LEN 76
#define RSECWRDT_LKY_MAX_PROTECTED 32768
#if defined(KUV_MACOS)
#define RSECWRDT_LPS_DEFAULT_LIBRARY "libkuvcrypto.dyld"
#else
#define RSECWRDT_LPS_DEFAULT_LIBRARY "libkuvcrypto.so"
#endif

// Library kinds of the table.
#define RSECWRDT_LPS_FROM_PARAMETER 1
#define RSECWRDT_LPS_DEFAULT_NAME 2
#define RSECWRDT_LPS_MOCK 3
#define RSECWRDT_LPS_RESET 99

KUV_BEGIN_C

typedef struct RSecWrdtLpsProxy {
  unsigned char loaded;
  LpsProtectFn protect;
  LpsUnprotectFn unprotect;
  LpsFreeFn free;
  LpsInfoFn info;
  LpsIsFallbackFn isFallback;
  char libraryPath[1025];
  int libraryKind;
  char libraryVersion[1025];
} RSecWrdtLpsProxy;

extern RSecWrdtLpsProxy lpsProxy;
extern int lpsMockMode;
extern int lpsMockBehavior;

// Fills lpsProxy once: 0, -2 or -19.
int rsecwrdt_loadLPSfunctions(void);
// The KEK from the local key file; *lkyState 1 (secure) or 2 (fallback).
// 0, 5, -6, -8, -9, -17, -19 or the configuration's code.
int rsecwrdt_readKEKfromLKY(RSecWrdtTypedKey *kek, int *lkyState);
// A new local key file protecting kek: header and protected data in one
// buffer of the store allocator. fallbackPermitted decides whether fallback
// protection is accepted (else WRDT-3020, 4). 0, 4, -8, -9, -17 or -19.
int rsecwrdt_buildLKY(const RSecWrdtTypedKey *kek, unsigned char standalone, unsigned char fallbackPermitted,
                      unsigned char **lky, unsigned long *lkyLength);

// Empties the table and sets the mock mode (2 secure, 3 fallback; other
// values the library). Modes 2 and 3 only in builds with the test option;
// elsewhere they are refused with a trace line.
KUV_API void rsecwrdt_setLPSMock(int mode);
// Mock behaviour and the data its unprotect returns in behaviour 1 (kept by
// reference).
KUV_API void rsecwrdt_setLPSMockBehavior(int behavior, const unsigned char *data, unsigned int length);

KUV_END_C
