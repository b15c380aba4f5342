// Shared by the language list fuzz targets: the thread library up once and
// the layer's level-1 trace going nowhere.
#pragma once

#include "base/thr/thr.h"
#include "krn/rscp/rscperr.h"

namespace rscplist_fuzz {

inline void nowhere(const char *, int) {}

inline void quietLayer() {
  static const bool ready = [] {
    ThrProcInit();
    rscpst_set_trace(nowhere, 1);
    return true;
  }();
  (void)ready;
}

}  // namespace rscplist_fuzz
