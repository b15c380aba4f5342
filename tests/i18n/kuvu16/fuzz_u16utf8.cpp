// libFuzzer target over the UTF-8 readers of the UTF-16 text API; its corpus
// is replayed in every build (fuzz_u16utf8.corpus and test_u16utf8_corpus).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/i18n/kuvu16/u16utf8_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string failure = u16test::Utf8FuzzOne(data, size);
  if (!failure.empty()) {
    fprintf(stderr, "%s\n", failure.c_str());
    abort();
  }
  return 0;
}
