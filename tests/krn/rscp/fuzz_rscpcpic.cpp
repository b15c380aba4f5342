// libFuzzer target over the CPI-C conversions of a partner's text: whatever
// the bytes and code page, the cursors stay inside their buffers (each
// exactly as large as given), the flat forms move both cursors alike, and
// the result is 0 or a single code bit.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "krn/rscp/rscpcpic.h"
#include "tests/fuzz/fuzzinput.h"
#include "tests/krn/rscp/rscpconv_fuzz.h"

using kuvfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rscpconv_fuzz::startOnce();
  kuvfuzz::Input in(data, size);
  uint8_t which = in.byte();
  static const char *const cps[] = {"1100", "1160", "0120", "1401", "8000", "\xF1\xF1\xF0\xF0"};
  uint8_t pick = in.byte();
  char cp[4];
  if (pick < 6 * 40) {
    memcpy(cp, cps[pick % 6], 4);
  } else {
    for (char &c : cp) c = static_cast<char>(in.byte());
  }
  size_t room = in.byte() * 16u;
  size_t n = in.left();
  std::unique_ptr<char[]> text(new char[n > 0 ? n : 1]);
  if (n > 0) memcpy(text.get(), in.here(), n);
  std::unique_ptr<char[]> out(new char[room > 0 ? room : 1]);
  char *o = out.get();
  const char *i = text.get();
  int rc = 0;
  switch (which % 4) {
    case 0:
      rc = CpicnToUcn(&o, out.get() + room, &i, text.get() + n, cp);
      check(o - out.get() == i - text.get(), "CpicnToUcn", "cursors moved apart");
      break;
    case 1:
      rc = UcnToCpicn(&o, out.get() + room, &i, text.get() + n, cp);
      check(o - out.get() == i - text.get(), "UcnToCpicn", "cursors moved apart");
      break;
    case 2:
      rc = CpicnToUtf16n(&o, out.get() + room, &i, text.get() + n, cp);
      // Whole units when it succeeds; a local code page that is no
      // single-byte page (4103 itself, say) fails and may copy bytes.
      check((rc != 0 && rc != 32) || (o - out.get()) % 2 == 0, "CpicnToUtf16n", "odd output");
      break;
    default:
      rc = Utf16nToCpicn(&o, out.get() + room, &i, text.get() + n, cp);
      break;
  }
  check(rscpconv_fuzz::oneCode(rc), "CPI-C conversion", "result is not a single code");
  check(o >= out.get() && o <= out.get() + room, "CPI-C conversion", "output cursor outside");
  check(i >= text.get() && i <= text.get() + n, "CPI-C conversion", "input cursor outside");
  return 0;
}
