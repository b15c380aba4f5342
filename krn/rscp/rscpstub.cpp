// Stand-ins until the status report and the text environment exist.
#include "krn/rscp/rscpstub.h"

#include <string.h>

#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"

int rscpcs_cache_status(int, rscpLineWriter_t, int) { return 0; }

int rscpGetASLang(char *lang1) {
  *lang1 = 'E';
  return RSCPENOOBJ;
}

int rscpGetUserUsingCodePage(char *cp4) { return rscpHook_GetUserUsingCodePage(cp4); }

int rscpGetLangEnglishOnly(char *field, int n) {
  if (n <= 0) return RSCPETOOLONG;
  memset(field, ' ', static_cast<size_t>(n));
  field[0] = 'E';
  return RSCPENOOBJ;
}

int rscpiipl__init_inst_processed_lang(void) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) return 0;
  if (h->inst_langs.state == 0) h->inst_langs.state = 1;
  if (h->lang_map_state == 0) h->lang_map_state = 1;
  return 0;
}
