// libFuzzer target over the address parsers; its corpus is replayed by
// test_niaddr_corpus in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/base/ni/niaddr_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string failure = nitest::NiAddrFuzzOne(data, size);
  if (!failure.empty()) {
    fprintf(stderr, "%s\n", failure.c_str());
    abort();
  }
  return 0;
}
