// Run-time loader of the ICU 50 libraries: opens the common, data and i18n
// libraries, resolves the functions below by their "_50" names and records
// per group whether it is available. Also the start-up calls of programs on
// the UTF-16 text API. All diagnostics go to standard error under the
// loader's own trace level.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "flat/kuvdefs.h"

#define NLSUI_ICU_VERSION "50.1"
#define NLSUI_ICU_SUFFIX "_50"
#define NLSUI_ICUUC_LIB "libicuuc.so.50"
#define NLSUI_ICUDATA_LIB "libicudata.so.50"
#define NLSUI_ICUI18N_LIB "libicui18n.so.50"
#define NLSUI_MAX_PATH_LN 4097
#define NLSUI_SEARCH_PATH_LN 4098
#define NLSUI_CMDLINE_LN 256

// Loader trace levels.
#define NLSUI_TRC_NONE 0
#define NLSUI_TRC_LOW 1
#define NLSUI_TRC_MEDIUM 4
#define NLSUI_TRC_HIGH 16

// The resolved functions, group by group in the order they are resolved;
// X(library, name): uc the common library, i18n the i18n library. The test
// stand-ins of the libraries are generated from this list.
#define NLSUI_ICU_UTIL(X)        \
  X(uc, u_versionToString)       \
  X(uc, u_errorName)             \
  X(uc, u_getVersion)            \
  X(uc, u_getUnicodeVersion)     \
  X(uc, u_charType)              \
  X(uc, u_getIntPropertyValue)   \
  X(uc, u_charDirection)         \
  X(uc, u_getPropertyEnum)       \
  X(uc, u_getPropertyValueName)  \
  X(uc, uenum_unext)             \
  X(uc, uenum_count)             \
  X(uc, u_strToUpper)
#define NLSUI_ICU_BIDI(X)        \
  X(uc, ubidi_open)              \
  X(uc, ubidi_close)             \
  X(uc, ubidi_setInverse)        \
  X(uc, ubidi_setPara)           \
  X(uc, ubidi_writeReordered)    \
  X(uc, ubidi_getLogicalMap)     \
  X(uc, ubidi_getVisualMap)      \
  X(uc, ubidi_getLevelAt)        \
  X(uc, u_charMirror)
#define NLSUI_ICU_SHAPING(X) X(uc, u_shapeArabic)
#define NLSUI_ICU_NORM(X)               \
  X(uc, unorm_normalize)                \
  X(uc, unorm_quickCheck)               \
  X(uc, unorm_quickCheckWithOptions)    \
  X(uc, unorm_isNormalized)             \
  X(uc, unorm_isNormalizedWithOptions)  \
  X(uc, unorm_next)                     \
  X(uc, unorm_previous)                 \
  X(uc, unorm_concatenate)              \
  X(uc, unorm_compare)
#define NLSUI_ICU_BREAK(X)       \
  X(uc, ubrk_open)               \
  X(uc, ubrk_openRules)          \
  X(uc, ubrk_safeClone)          \
  X(uc, ubrk_close)              \
  X(uc, ubrk_setText)            \
  X(uc, ubrk_current)            \
  X(uc, ubrk_next)               \
  X(uc, ubrk_previous)           \
  X(uc, ubrk_first)              \
  X(uc, ubrk_last)               \
  X(uc, ubrk_preceding)          \
  X(uc, ubrk_following)          \
  X(uc, ubrk_getAvailable)       \
  X(uc, ubrk_countAvailable)     \
  X(uc, ubrk_isBoundary)         \
  X(uc, ubrk_getRuleStatus)      \
  X(uc, ubrk_getLocaleByType)    \
  X(uc, uloc_getDefault)
#define NLSUI_ICU_IDNA(X)        \
  X(uc, uidna_toASCII)           \
  X(uc, uidna_toUnicode)         \
  X(uc, uidna_IDNToASCII)        \
  X(uc, uidna_IDNToUnicode)      \
  X(uc, uidna_compare)
#define NLSUI_ICU_COLLATION(X)   \
  X(i18n, ucol_open)             \
  X(i18n, ucol_strcoll)          \
  X(i18n, ucol_close)            \
  X(i18n, ucol_setStrength)      \
  X(i18n, ucol_getSortKey)       \
  X(i18n, ucol_getLocaleByType)
#define NLSUI_ICU_TRANS(X)            \
  X(i18n, utrans_openU)               \
  X(i18n, utrans_openInverse)         \
  X(i18n, utrans_close)               \
  X(i18n, utrans_getUnicodeID)        \
  X(i18n, utrans_setFilter)           \
  X(i18n, utrans_countAvailableIDs)   \
  X(i18n, utrans_openIDs)             \
  X(i18n, utrans_transUChars)
#define NLSUI_ICU_CALENDAR(X)    \
  X(i18n, ucal_getAvailable)     \
  X(i18n, ucal_countAvailable)   \
  X(i18n, ucal_open)             \
  X(i18n, ucal_close)            \
  X(i18n, ucal_set)              \
  X(i18n, ucal_setDate)          \
  X(i18n, ucal_get)              \
  X(i18n, ucal_getMillis)        \
  X(i18n, ucal_setMillis)

KUV_BEGIN_C

// A resolved function; callers cast it to the function's own type.
typedef void (*NLSUI_ICU_FN)(void);

#define NLSUI_DECLARE_FPTR(lib, name) extern NLSUI_ICU_FN name##_FPTR;
NLSUI_ICU_UTIL(NLSUI_DECLARE_FPTR)
NLSUI_ICU_BIDI(NLSUI_DECLARE_FPTR)
NLSUI_ICU_SHAPING(NLSUI_DECLARE_FPTR)
NLSUI_ICU_NORM(NLSUI_DECLARE_FPTR)
NLSUI_ICU_BREAK(NLSUI_DECLARE_FPTR)
NLSUI_ICU_IDNA(NLSUI_DECLARE_FPTR)
NLSUI_ICU_COLLATION(NLSUI_DECLARE_FPTR)
NLSUI_ICU_TRANS(NLSUI_DECLARE_FPTR)
NLSUI_ICU_CALENDAR(NLSUI_DECLARE_FPTR)
#undef NLSUI_DECLARE_FPTR

// 1 when every function of the group was resolved.
extern unsigned char IcuUtil, IcuBiDi, IcuShaping, IcuNorm, IcuBreak, IcuIDNA, IcuCollation, IcuTrans;
extern unsigned char KuvWith7bitUnicode;
extern unsigned int nlsui_init_trace_level;
extern char extraIcuSearchPath[NLSUI_SEARCH_PATH_LN];
extern char *extraPathPtr;
extern void *libicuucHandle;
extern void *libicui18nHandle;

// Loads ICU (a missing common library ends the process unless
// NLSUI_7BIT_FALLBACK is set), then names the profiling output.
KUV_API int nlsui_initialize(void);
// From now on nothing is loaded.
KUV_API void nlsui_set7bitUnicode(void);
// The command line for the UTF-16 layer's diagnostics: the arguments joined
// by blanks, at most 256 characters, 8-bit bytes as '#'.
KUV_API void nlsui_store_cmdline(int argc, char **argv);

int loadIcu(bool may_fail);
// may_fail false: a missing common library ends the process. 0 when the
// common library and its groups are loaded, 1 otherwise.
int loadIcuDo(bool may_fail);
char *nlsui_addIcuSearchPath(const char *path);
int useFallBackCtype(void);
int useICUCtype(void);
void *openLibIcuUc(void);
void *openLibIcuI18n(void);
void closeLibIcuI18n(void);
int mapIcuUtilFunctions(void);
int mapUbidiFunctions(void);
int mapUnormFunctions(void);
int mapUbrkFunctions(void);
int mapUcalFunctions(void);
void *nlsui_dlopen(const char *path);
void *nlsui_dlsym(void *handle, const char *name);
void nlsui_dlclose(void *handle);
// 0, or -1 (with a low-level trace) when the joined path would not fit.
int nlsui_build_full_path(const char *dir, const char *name, char *out);
void nlsui_initLoadIcuTrace(void);

KUV_END_C
