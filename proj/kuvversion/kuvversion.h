// Version records: lines "#[%]KUV<key>: <value>" kept as plain text in
// every program file of the system, read back from this library or from any
// file by path.
#pragma once

#include "flat/kuvdefs.h"

#define KUV_VERSION_MARKER "#[%]KUV"
// Longest record after the marker; longer ones are cut.
#define KUV_VERSION_RECORD_MAX 126

#define KUV_FILE_VERSION "7490, 510, 28, 6382"
#define KUV_PRODUCT_VERSION "749, patch 510, changelist 1841390"
#define KUV_PLATFORM "linuxx86_64"
#define KUV_SPECIAL_BUILD "opt (May  1 2018, 13:06:18)"
#define KUV_COMPATIBILITY_LEVEL "0"

// The records as one block, each NUL-terminated. A program file carries
// them by defining a kept array from it (see kuvversionrec.cpp).
#define KUV_VERSION_RECORDS                                                                                 \
  KUV_VERSION_MARKER "FileVersion: " KUV_FILE_VERSION "\0" KUV_VERSION_MARKER                               \
                     "ProductVersion: " KUV_PRODUCT_VERSION "\0" KUV_VERSION_MARKER "Platform: " KUV_PLATFORM \
                     "\0" KUV_VERSION_MARKER "SpecialBuild: " KUV_SPECIAL_BUILD "\0" KUV_VERSION_MARKER        \
                     "CompatibilityLevel: " KUV_COMPATIBILITY_LEVEL

KUV_BEGIN_C

// path NULL: this library's own values, 1. Else the records found in the
// file: 1 when the four texts (and the level, when asked for) were found,
// else 0 with the texts NULL. Texts are the caller's, freed with free; the
// two numbers may be NULL.
KUV_API int GetKUVFileVersionEx(const char *path, char **fileVersion, char **productVersion, char **platform,
                                char **specialBuild, int *fileVersionNumber, int *compatibilityLevel);
KUV_API int GetKUVFileVersion(const char *path, char **fileVersion, char **productVersion, char **platform,
                              char **specialBuild);

KUV_END_C
