// Small questions to the conversion cache: database code pages, legacy and
// formatting code page, front-end switches, languages and ISO-2022 patterns.
// Each query refreshes first: when the cache's generation moved since its
// last call it runs the reorganisation check.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Refresh step: `block` and `seen` are the caller's copies of the cache
// address and of the generation it last saw.
int rscpcwr__check_and_wait_for_reorg(char **block, int *seen);

// 0 allowed, 4096 no database code pages, 128 not allowed, 256 no cache.
// `list` (202 bytes) receives the code pages passed over, then ".".
KUV_API int rscpcpa_codepage_allowed(const KUV_UC *cp4, char *list, int p_errmask);
// 32 when there are more than `capacity` (that many are copied).
KUV_API int rscpGetDBCodePages(KUV_UC (*cps)[4], int capacity, int *count);
KUV_API int kuvcpm_codepages_mixed(void);
// Four characters, not terminated.
KUV_API const KUV_UC *rscpGetLegacyCodePage(void);
KUV_API const KUV_UC *rscpGetFormattingCodePage(void);
KUV_API int rscpuga_utf8_gui_allowed(int *value);
KUV_API int rscpuga_rtl_in_ltr_allowed(int *value);
KUV_API int rscpbcf_bidi_ctrl_filter(int *value);
KUV_API int rscppin_print_indic_digits(int *value);
KUV_API int rscpccv_cfont_cache_version(int *value);
KUV_API int rscpGetDBLang(KUV_UC *lang1);
KUV_API int rscpGetPossibleLangListLen(void);
KUV_API int rscpGetPossibleLangList(KUV_UC *field, int n);
KUV_API int rscpIsLangPossible(KUV_UC key);
KUV_API int rscpGetSysLoginLangList(KUV_UC *field, int n);
// `locale` (256 bytes) may be null.
KUV_API int rscpiGetMBCodePageForLanguage(KUV_UC key, KUV_UC *cp4, char *locale, int country_mode);
KUV_API int rscpGetMBCodePageForLanguage(KUV_UC key, KUV_UC *cp4, char *locale);
KUV_API int rscpGetCodePageForLanguage(KUV_UC key, KUV_UC *cp4, char *locale);
KUV_API int rscpiGetCodePageForLanguage(KUV_UC key, KUV_UC *cp4, char *locale, int country_mode);

KUV_API int get2022ByIx(int ix, int *strt_len, const char **strt, int *back_len, const char **back);
KUV_API int get2022IxBySi(int back_len, const char *back);
KUV_API int get2022IxBy2022(int strt_len, const char *strt, int back_len, const char *back);

KUV_END_C
