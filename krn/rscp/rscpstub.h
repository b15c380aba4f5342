// Stand-ins for the cache status report and the text environment until
// those are built: they answer as an unset text environment does.
#pragma once

#include "flat/kuvdefs.h"
#include "krn/rscp/rscperr.h"

KUV_BEGIN_C

// Writes nothing; 0.
int rscpcs_cache_status(int mode, rscpLineWriter_t linefn, int unused);
// 'E', 128.
int rscpGetASLang(char *lang1);
// The user code page hook's answer.
int rscpGetUserUsingCodePage(char *cp4);
// "E" padded with blanks to n, 128; 32 for n <= 0.
int rscpGetLangEnglishOnly(char *field, int n);
// Lists "not possible"; 0.
int rscpiipl__init_inst_processed_lang(void);

KUV_END_C
