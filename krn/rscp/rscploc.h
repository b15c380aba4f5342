// Code page and locale selection: finds the code page and the locale of a
// language (the cache's language map first, then the locale table file) and
// puts them in force in the text environment, retrying without the country.
#pragma once

#include "flat/kuvdefs.h"

// Key and result of one locale table lookup.
typedef struct rscpTCP0C_t {
  char os[16];        // blank padded
  char language;
  char country[3];    // blank padded; three blanks: any country
  char modifier[8];   // blank padded
  char locale[256];   // result, NUL-terminated
  char code_page[4];  // result
} rscpTCP0C_t;

KUV_BEGIN_C

int rscpcls__codepage_and_locale_set(const char *lang, unsigned char skip09, int p_errmask, int country_mode);
int rscpcls_codepage_and_locale_set(const char *lang, unsigned char skip09, int p_errmask);
int rscpcll_codepage_locale_login(const char *lang, unsigned char skip09);
// Always 0: "0000" and "C" when nothing is found.
int rscpclg__codepage_and_locale_get(const char *lang, int lookup_mode, char *cp5, char *locale256,
                                     int p_errmask, int country_mode);
int rscpclg_codepage_and_locale_get(const char *lang, int lookup_mode, char *cp5, char *locale256,
                                    int p_errmask);
// 0 with the results filled; 128 when the file cannot be read or has no row.
int rscps0c__select_from_TCP0C(rscpTCP0C_t *rec, int p_errmask);
// Always 128: there is no such table.
int rscps09__select_from_TCP09(const char *key5, int p_errmask);
const char *rscpk09__show_key(const char *key5);
const char *rscpk0c__show_key(const rscpTCP0C_t *rec);

KUV_END_C

#ifdef __cplusplus
// Forgets the remembered values and the old-cache switch (tests only).
void rscploc__reset_for_test();
#endif
