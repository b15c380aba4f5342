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

KUV_END_C
