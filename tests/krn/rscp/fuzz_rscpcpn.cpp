// libFuzzer target over the readers of character set names that browsers
// and other programs send: any bytes, any length, exactly as long as said
// (or NUL-terminated). An answer is a known code page or "0000" with 128,
// and a found code page always has a name of its own.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "krn/rscp/rscpcpn.h"
#include "tests/fuzz/fuzzinput.h"

using kuvfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kuvfuzz::Input in(data, size);
  uint8_t how = in.byte();
  size_t n = in.left();
  bool terminated = how & 1;
  std::unique_ptr<char[]> name(new char[n + (terminated ? 1 : 0) + 1]);
  if (n > 0) memcpy(name.get(), in.here(), n);
  if (terminated) name[n] = 0;
  int len = terminated ? -1 : static_cast<int>(n);
  char cp[4];
  memset(cp, '?', 4);
  int rc = (how & 2) ? rscpGetCPFromBrowser(cp, name.get(), len) : rscpCPFromName(cp, name.get(), len);
  check(rc == 0 || rc == 128, "code page of a name", "result");
  if (rc == 128) {
    check(memcmp(cp, "0000", 4) == 0, "code page of a name", "not found but not 0000");
    return 0;
  }
  for (char c : cp) check(c >= '0' && c <= '9', "code page of a name", "not four digits");
  char http[RSCPCPN_NAME_MAX + 1];
  rscpHttpNameOfCP(http, cp);
  check(http[0] != 0, "code page of a name", "found a code page without a name");
  return 0;
}
