// Converters of the data of AD records between the host form and the wire
// form, one pair per opcode; the typed-storage record with the logon-group
// favourite record inside it; storage type and favourite type names; the
// default handlers of AD_ECHO.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/ad/adxx.h"

typedef struct AD_CVT_PAIR {
  int opcode;
  AD_CVT_FN to_ext;
  AD_CVT_FN to_int;
} AD_CVT_PAIR;

#define AD_FAV_EYECATCHER "LG_EYECAT"
#define AD_FAV_EYECATCHER_LEN 9

KUV_BEGIN_C

// The pairs the registry starts with, ended by a pair without functions.
const AD_CVT_PAIR *AdDefaultCvtPairs(void);
// The 100 data bytes unchanged.
void AdCvtNoneToExt(const unsigned char *internal, unsigned char *external);
void AdCvtNoneToInt(const unsigned char *external, unsigned char *internal);

// Name of a storage request type, or its number (in a per-thread buffer).
KUV_MACOS_API const char *AdStrgText(int type);
// Name of a favourite type into buffer (64 bytes); "" without a buffer.
KUV_MACOS_API const char *AdGetFavType(int type, char *buffer);
// Default handlers of AD_ECHO: the request data back as the last reply.
KUV_MACOS_API int AdEcho(const unsigned char *request, unsigned char *reply, unsigned char *status);
KUV_MACOS_API int AdEchoSec(const unsigned char *request, unsigned char *reply, unsigned char *status);

KUV_END_C
