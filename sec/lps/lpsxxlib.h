// Local protection calls of the crypto library: thin wrappers that convert
// texts to and from UTF-8 and call the functions resolved from the library.
// The library's functions have the same names and signatures (texts in
// UTF-8). Codes: 0 success, otherwise the library's; 1 a missing message
// buffer or a text that cannot be converted; 12 while nothing is resolved.
// Protection level 1 is secure protection, 0 fallback protection.
#pragma once

#include "flat/kuvdefs.h"

#define LPS_MESSAGE_SIZE 1024
#define LPS_CONTEXT_MAX 40
#define LPS_RESTRICTION_MAX 1024
#define LPS_E_MESSAGE 1
#define LPS_E_NOT_LOADED 12

KUV_BEGIN_C

typedef int (*LpsProtectFn)(const char *context, const char *restriction, const unsigned char *data,
                            unsigned int length, unsigned char **protectedData, unsigned int *protectedLength,
                            char *message, int *protectionLevel);
typedef int (*LpsUnprotectFn)(const char *context, const unsigned char *protectedData, unsigned int protectedLength,
                              unsigned char **data, unsigned int *length, char *message, int *protectionLevel);
typedef int (*LpsFreeFn)(unsigned char **data, unsigned int *length, char *message);
typedef int (*LpsInfoFn)(int *info, char *message);
typedef int (*LpsIsFallbackFn)(int protectionLevel, int *isFallback);

// Resolves the five functions from a library handle of krn/dl: 0, or 12
// with the reason in message.
int auxLpsSetKUVCRYPTOLIB(int handle, char *message);

int secLpsProtectData(const char *context, const char *restriction, const unsigned char *data, unsigned int length,
                      unsigned char **protectedData, unsigned int *protectedLength, char *message,
                      int *protectionLevel);
int secLpsUnprotectData(const char *context, const unsigned char *protectedData, unsigned int protectedLength,
                        unsigned char **data, unsigned int *length, char *message, int *protectionLevel);
int secLpsFreeData(unsigned char **data, unsigned int *length, char *message);
// The library's info, then a self test protecting 1, 2, 3, 4 under
// "LPS_INTERNAL": *info is the test's protection level.
int secLpsGetInfo(int *info, char *message);
int secLpsIsFallback(int protectionLevel, int *isFallback);

KUV_END_C
