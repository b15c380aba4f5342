// libFuzzer target over the sub-parameter and formula parsers; its corpus
// replays as the test fuzz_parsers.corpus in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/krn/fparser/parsefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string failure = parsefuzz::ParseFuzzOne(data, size);
  if (!failure.empty()) {
    fprintf(stderr, "%s\n", failure.c_str());
    abort();
  }
  return 0;
}
