// libFuzzer target over the first-character length: for every major, it
// reads nothing beyond the bytes available (the text sits in a buffer of
// exactly that size), never answers a negative length, and the light
// object's length is at least 1; the fixed forms answer their width.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "krn/rscp/rscpllow.h"
#include "tests/fuzz/fuzzinput.h"

using kuvfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kuvfuzz::Input in(data, size);
  int major = in.byte() % 42 - 1;
  size_t n = in.left();
  std::unique_ptr<unsigned char[]> text(new unsigned char[n > 0 ? n : 1]);
  if (n > 0) memcpy(text.get(), in.here(), n);
  int avail = static_cast<int>(n);
  int len = rscpFastLengthOf1stChar(n > 0 ? text.get() : nullptr, avail, major);
  check(len >= 0, "rscpFastLengthOf1stChar", "negative length");
  if (n == 0) check(len == 0, "rscpFastLengthOf1stChar", "a length without bytes");
  if (n > 0 && (major == 10 || major == 14 || major == 19)) check(len == 2, "rscpFastLengthOf1stChar", "UCS-2 width");
  if (n > 0 && (major == 11 || major == 15)) check(len == 4, "rscpFastLengthOf1stChar", "UCS-4 width");
  if (n > 0 && major == 12) {
    unsigned b = text[0];
    int want = b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : b < 0xFC ? 5 : b < 0xFE ? 6 : 0;
    check(len == want, "rscpFastLengthOf1stChar", "UTF-8 length by the lead byte");
  }
  rscpLObj_t o;
  memcpy(o.cp, "0000", 4);
  o.major = major;
  check(rscpLLen(&o, text.get(), avail) >= 1, "rscpLLen", "length below 1");
  return 0;
}
