// Shared by the fuzz targets over the converters: the thread library started
// once, as the library's users start it, and the check that a result is 0
// or a single rscp code bit.
#pragma once

#include "base/thr/thr.h"

namespace rscpconv_fuzz {

inline void startOnce() {
  static bool started = (ThrProcInit(), true);
  (void)started;
}

inline bool oneCode(int rc) { return rc >= 0 && (rc & (rc - 1)) == 0; }

}  // namespace rscpconv_fuzz
