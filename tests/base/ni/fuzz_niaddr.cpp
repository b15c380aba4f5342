// libFuzzer target over the address parsers; its corpus is replayed by
// test_niaddr_corpus in every build.
#include <stdint.h>

#include "tests/base/ni/niaddr_fuzz.h"
#include "tests/support/nifuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return kuvtest::FuzzVerdict(nitest::NiAddrFuzzOne(data, size));
}
