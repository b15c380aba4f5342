// Dummy inter-process modules of the conversion cache.
#include "krn/rscp/rscpmc3.h"

#include "krn/rscp/rscperr.h"

// Stands in for the two inter-process init modules: both forward to one helper that answers by
// kind and records an error only for kinds other than 0 and 1.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpmc3.cpp#1 $ , withTHREAD_SAFE";

static int dummy(int kind, const char *name) {
  if (kind == 0) return 0;
  if (kind == 1) return RSCPENOOBJ;
  return rscpe__error(RSCPENOOBJ, 'C', -1, kWhat, 1, __LINE__, "Dummy module without real rscpmc[34]", "CPV",
                      "Dummy-IPC ", -1, name, -1);
}

int rscpmc3__init(int kind, ...) { return dummy(kind, "rscpmc3_init"); }
int rscpmc4__init(int kind, ...) { return dummy(kind, "rscpmc4_init"); }
