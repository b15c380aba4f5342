// libFuzzer target over the table runtime's readers of outside bytes; its
// corpus is replayed by test_ivra_corpus in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/krn/ivra/runt/ivra_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string failure = ivratest::IvraFuzzOne(data, size);
  if (!failure.empty()) {
    fprintf(stderr, "%s\n", failure.c_str());
    abort();
  }
  return 0;
}
