// libFuzzer target over the frame reader and the error-notice reader; its
// corpus is replayed by test_zpcframe_corpus in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/krn/zpc/zpcframe_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string failure = zpctest::ZpcFrameFuzzOne(data, size);
  if (!failure.empty()) {
    fprintf(stderr, "%s\n", failure.c_str());
    abort();
  }
  return 0;
}
