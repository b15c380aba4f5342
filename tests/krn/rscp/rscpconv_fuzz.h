// Shared by the fuzz targets over the converters: the thread library (and
// the conversion cache) started once, as the library's users start them,
// and the check that a result is 0 or a single rscp code bit.
#pragma once

#include "base/thr/thr.h"
#include "krn/rscp/rscpmc.h"

namespace rscpconv_fuzz {

inline void startOnce() {
  static bool started = (ThrProcInit(), true);
  (void)started;
}

// The thread library and the conversion cache, started once: false when the
// cache could not be set up.
inline bool cacheReady() {
  static bool ok = [] {
    ThrProcInit();
    return rscpi_init(-1) == 0;
  }();
  return ok;
}

inline bool oneCode(int rc) { return rc >= 0 && (rc & (rc - 1)) == 0; }

}  // namespace rscpconv_fuzz
