// Stand-ins until the cache's reorganisation and queries exist.
#include "krn/rscp/rscpstub.h"

#include <string.h>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpmc.h"

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpstub.cpp#1 $ , withTHREAD_SAFE";

int rscpnr__need_reorg(int, int) { return 0; }
int rscpr__reconnect(int) { return 0; }
void check_once_per_shm_reinit(void) {}

int rscpict3_invalidate_convert_tables(const char *, int, int p_errmask) {
  rscpCCC_t *h = rscpccc__header();
  (void)p_errmask;
  return h == nullptr ? RSCPENOCONV : 0;
}

int rscpGetDBCodePages(KUV_UC (*cps)[4], int capacity, int *count) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) {
    *count = 0;
    return rscpe__error(RSCPEBUSY, 'C', -1, kWhat, 1, __LINE__, "Shared mem CCC not yet initialized",
                        "CP6", "CCC not yet initialized", -1, nullptr, 0);
  }
  int n = h->db_cp_count < RSCPMC_DB_CPS ? h->db_cp_count : RSCPMC_DB_CPS;
  int copy = n > capacity ? (capacity < 0 ? 0 : capacity) : n;
  for (int i = 0; i < copy; ++i) memcpy(cps[i], h->db_cps[i], 4);
  *count = copy;
  return n > copy ? RSCPETOOLONG : 0;
}
