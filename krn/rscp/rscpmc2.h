// Cache options: switches in the cache header and process-wide switches of
// the conversion cache, its table loading and its error printing.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Whether each group of code page tables would come from a database.
extern unsigned char h_rscp_use_db_00, h_rscp_use_db_01, h_rscp_use_db_02, h_rscp_use_db_0c,
    h_rscp_use_db_seg, h_rscp_use_db_umg, h_rscp_use_db_rest;
extern unsigned char h_rscp_legacyRFC;
extern unsigned char h_rscp_W9loadDb_check;
extern unsigned char h_rscp_locales;

// 0 or an rscp return code; errors are recorded with the mask -1.
KUV_API int rscpso_set_option(int option, int value, int p_errmask);
// 0 with the value stored, or 1 when the option cannot be read now.
KUV_API int rscpgo_get_option(int option, uint32_t *value);

// Processed languages and the language lists handed to partners of remote
// calls. Code pages are four characters without terminator; a system id is
// a NUL-terminated text of which the part before the first blank counts.

// Builds the installation's processed languages, the language map and the
// condensed list once per cache, without switching the process locale: each
// language gets what the selection would put in force. 0, or the code of the
// cache lock request.
int rscpiipl__init_inst_processed_lang(void);
int rscpispl__init_syst_processed_lang(void);
// 0; 64 without cache; 1 when the list cannot be built.
KUV_API int rscpLangCPListGetSize(int *size);
// 0; 32 when size is below the list's length (nothing copied); 64; 1.
KUV_API int rscpLangCPListGet(char *buf, int size);
// The partner's code page for a language from the partner's condensed list:
// 0, 16, 128. The caller must hand the whole received list: the groups are
// read as the count byte and the group lengths say. Callers inside the
// library use rscpLangCPListGetCPn.
KUV_API int rscpLangCPListGetCP(char *cp4, const char *list, char key, const char *con_cp4, const char *sid);
// The same within the received length: a list whose groups overrun it, or
// an empty one, gives 16.
int rscpLangCPListGetCPn(char *cp4, const char *list, int list_len, char key, const char *con_cp4,
                         const char *sid);
// From a destination list (type "A", at most 250 characters): 0, 16, 2048.
KUV_API int rscpLangCPListGetCPdst(char *cp4, const char *dst, char key, const char *con_cp4, const char *dst_name);
// For a partner without a list: 0, 16, 2048.
KUV_API int rscpLangCPListGetCPtry(char *cp4, char key, const char *con_cp4, const char *sid);
int readLangCPlistA(char *cp4, const char *list, char key);
int getLocalZnCP(char *cp4, char key);
int isNonULang(char key);
const char *legacyInfoGet(const char *sid);
void RFCtrace(const char *text, int point);
void dumpLClst(const char *list, int len, char *buf, int size);
// 1 with the code page (cp5) and locale (256) that selecting the language
// would put in force, without switching anything; 0 when it would refuse.
int rscpwsl__would_select(char key, char *cp5, char *locale256);

KUV_END_C
