// libFuzzer target over the code page number reader
// (rscpUnderstandCodePageNumber): it reads no more than it may (four bytes
// when they are ASCII digits, else eight), and a number it reads in any of
// its four forms reads the same in the other three.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "krn/rscp/kuvlcp2.h"
#include "tests/fuzz/fuzzinput.h"

using kuvfuzz::check;

namespace {

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  unsigned char bytes[8] = {0};
  memcpy(bytes, data, size < 8 ? size : 8);
  const bool ascii = digit(bytes[0]) && digit(bytes[1]) && digit(bytes[2]) && digit(bytes[3]);
  const size_t n = ascii ? 4 : 8;
  std::unique_ptr<unsigned char[]> exact(new unsigned char[n]);
  memcpy(exact.get(), bytes, n);
  const uint32_t v = rscpUnderstandCodePageNumber(exact.get());
  unsigned char cp[4];
  memcpy(cp, &v, 4);
  if (!(digit(cp[0]) && digit(cp[1]) && digit(cp[2]) && digit(cp[3]))) {
    check(memcmp(cp, bytes, 4) == 0, "rscpUnderstandCodePageNumber", "unknown form not given back as it is");
    return 0;
  }
  unsigned char forms[4][8] = {};
  for (int i = 0; i < 4; i++) {
    forms[0][i] = cp[i];
    forms[1][i] = static_cast<unsigned char>(0xF0 + (cp[i] - '0'));  // EBCDIC
    forms[2][2 * i] = cp[i];                                        // UTF-16LE
    forms[3][2 * i + 1] = cp[i];                                    // UTF-16BE
  }
  for (const auto &f : forms) {
    check(rscpUnderstandCodePageNumber(f) == v, "rscpUnderstandCodePageNumber", "forms of one number differ");
  }
  return 0;
}
