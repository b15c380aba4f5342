// The set-up that NI's fuzz targets share: NI started once with its trace
// off, and checks whose failure text ends the run, so that libFuzzer keeps
// the input that broke them.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/thr/thr.h"

namespace kuvtest {

// For LLVMFuzzerInitialize: 0 when NI is ready.
inline int NiFuzzInit() {
  ThrProcInit();
  CTrcSetTraceLevelFct(0);
  return NiInit() == 0 ? 0 : 1;
}

// The text of a failed check: "<area>: <what> (<detail>)".
inline std::string FuzzFailure(const char *area, const char *what, int detail = 0) {
  char text[160];
  snprintf(text, sizeof text, "%s: %s (%d)", area, what, detail);
  return text;
}

// For LLVMFuzzerTestOneInput: a failed check ends the run.
inline int FuzzVerdict(const std::string &failure) {
  if (!failure.empty()) {
    fprintf(stderr, "%s\n", failure.c_str());
    abort();
  }
  return 0;
}

}  // namespace kuvtest
