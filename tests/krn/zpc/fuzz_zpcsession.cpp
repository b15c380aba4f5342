// libFuzzer target over the session state machine: frames, blocks, refresh
// requests and moves to another process applied to sessions of the test
// mechanism in each state; other builds replay its corpus.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/krn/zpc/zpcsess_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string failure = zpctest::ZpcSessionFuzzOne(data, size);
  if (!failure.empty()) {
    fprintf(stderr, "%s\n", failure.c_str());
    abort();
  }
  return 0;
}
