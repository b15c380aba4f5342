// The text environment: the system's language, code page and ctype locale
// (read from the profile once) and the current user's language, code page
// and locale, switched, tested, reported and reset. The values live in the
// table runtime's status records; switching also sets the process locale
// through the setlocale hook.
//
// The status records are process-wide and unlocked, as the process locale
// is; the switches, counters, callback, warning stamp and assess counts are
// safe to share between threads.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

// A requested text environment.
typedef struct TEXTENV_DESCR {
  char language[15];  // NUL-terminated; the first character is the key
  char locale[256];   // NUL-terminated
  char code_page[5];  // 4 characters and a NUL
} TEXTENV_DESCR;

// Called with the locale name whenever it changes.
typedef int (*kuvLocaleCallback_t)(const char *locale);

KUV_BEGIN_C

// Statistics of the process locale queries and changes.
extern uint64_t h_rscpsltq_ctype_query, h_rscpsltr_ctype_right, h_rscpsltw_ctype_wrong,
    h_rscpslcq_collate_query, h_rscpslcr_collate_right, h_rscpslcw_collate_wrong,
    h_rscpslts_ctype_set, h_rscpslcs_collate_set;

int kuvi1lcl_init1_lang_cp_loc(void);
int kuvi2lcl_init2_lang_cp_loc(void);
int kuvi3lcl_init3_lang_cp_loc(void);
// 0; 1 locale refused (also a name that is not a plain locale name: 1 to 255
// of [A-Za-z0-9_.@-]); 2 bad arguments; 4 code page not allowed. Nothing is
// written to the user's record unless 0.
int kuvslcl_set_lang_cp_loc(const char *lang, const char *cp, const char *locale_cp,
                            const char *locale);
int kuvrlcl_reinit_lang_cp_loc(void);
int kuv1slcl_set_lang_cp_loc(const TEXTENV_DESCR *d);
int kuv1alcl_assess_lang_cp_loc(const TEXTENV_DESCR *d);
int kuv1tlcl_test_lang_cp_loc(const TEXTENV_DESCR *d);
int kuvtlcl_test_lang_cp_loc(void);
int kuvclcl_cur_lang_cp_loc(char *lang, char *cp5, char *locale256, char *front_cp5);
int kuvsl__set_lang_only(const char *lang);
int kuvcpan_ivra_sysinfo_now(kuvLocaleCallback_t cb);
int kuvsac_set_any_collate(void);
int kuvsil_set_individual_locale(void);
int kuvitee_ignore_textenv_errors(void);
int kuvmnc_MNLS_CONVERSION(void);
int kuvfc_FRONT_CONVERSION(void);

// 1 when the text is a locale name the set operation hands to setlocale.
int kuvvln__valid_locale_name(const char *locale);
// 1 when the four characters are a code page (not all blanks, "0" or NUL).
int kuvcps__cp_set(const char *cp4);

// Getters: 0 from the own field, 128 for a default or fallback, 32 for a
// too short output.
int rscpGetASLang(char *lang1);
int rscpGet2ndLang(char *lang1);
int rscpGetUserLoginLang(char *lang1);
int rscpGetUserUsingLang(char *lang1);
int rscpGetUserLoginCodePage(char *cp4);
KUV_API int rscpGetUserUsingCodePage(char *cp4);
int rscpGetUserFrontCodePage(char *cp4);
int rscpGetLangEnglishOnly(char *field, int n);
int rscpGetASLoginLangList(char *field, int n);
int rscpIsLangASLogin(const char *lang);
int rscpGetLoadedLangList(char *list, int n);
int rscpGetAllowedLangList(char *list, int n);
int rscpIsLangLoaded(const char *lang);
int rscpIsLangAllowed(const char *lang);
int SaveCodePageAfterLogin(void);

KUV_END_C

#ifdef __cplusplus
// Forgets the switches, counters, callback, warning stamp and assess counts
// (tests only).
void kuvlcp__reset_for_test();
#endif
