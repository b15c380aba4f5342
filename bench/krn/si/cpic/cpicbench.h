// The gateway of a CPI-C benchmark program: one plain-socket gateway thread
// for all its benchmarks, NI ready and no side information file.
#pragma once

#include <stdlib.h>

#include "base/ni/nixx.h"
#include "tests/peers/gwconv.h"

namespace cpicbench {

inline gwconv::Gateway *gateway() {
  static gwconv::Gateway *g = [] {
    NiInit();
    setenv("SIDE_INFO", "/nonexistent/sideinfo", 1);
    return new gwconv::Gateway;
  }();
  return g;
}

}  // namespace cpicbench
