// libFuzzer target over the converters that read UTF-8 or UTF-16 text from
// outside into native text: whatever the bytes, the cursors stay inside
// their buffers (each exactly as large as given), the output never grows
// beyond its room, string forms are terminated, and the result is 0 or a
// single code bit.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "krn/rscp/rscpuc3.h"
#include "tests/fuzz/fuzzinput.h"
#include "tests/krn/rscp/rscpconv_fuzz.h"

using kuvfuzz::check;

namespace {

const char *codePage(uint8_t b) {
  static const char *const cps[] = {nullptr, "1100", "1160", "8000", "8400", "4110", "0100", "1401"};
  return cps[b % 8];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rscpconv_fuzz::startOnce();
  kuvfuzz::Input in(data, size);
  uint8_t which = in.byte();
  const char *cp = codePage(in.byte());
  size_t room = in.byte() * 4u;
  size_t n = in.left();
  std::unique_ptr<char[]> text(new char[n + 1]);
  if (n > 0) memcpy(text.get(), in.here(), n);
  text[n] = 0;
  std::unique_ptr<char[]> out(new char[room + 1]);
  char *o = out.get();
  const char *i = text.get();
  int rc = 0;
  switch (which % 7) {
    case 0:
      rc = Utf8nToUcnCP(cp, &o, out.get() + room, &i, text.get() + n);
      break;
    case 1:
      rc = Utf8nToUcnCP_4(cp, &o, out.get() + room, &i, text.get() + n);
      break;
    case 2:
      rc = Utf16nToUcnCP(cp, &o, out.get() + room, &i, text.get() + n);
      break;
    case 3:
      rc = Utf8nToUcn_2(&o, out.get() + room, &i, text.get() + n);
      check(o == out.get() + room, "Utf8nToUcn_2", "field not filled");
      break;
    case 4: {
      int len = -1;
      rc = Utf8nToUcnOverlap_2(out.get(), static_cast<int>(room), &len, text.get(), static_cast<int>(n));
      check(len >= 0 && static_cast<size_t>(len) <= room, "Utf8nToUcnOverlap_2", "length");
      o += len;
      i += n;
      break;
    }
    case 5: {
      // In place, as the message server converts records.
      std::vector<char> buf(n > room ? n : room);
      if (n > 0) memcpy(buf.data(), text.get(), n);
      int len = -1;
      rc = Utf8nToUcnOverlap_2(buf.data(), static_cast<int>(room), &len, buf.data(), static_cast<int>(n));
      check(len >= 0 && static_cast<size_t>(len) <= room, "Utf8nToUcnOverlap_2 in place", "length");
      i += n;
      break;
    }
    default: {
      int len = -1;
      int size = static_cast<int>(room + 1);
      rc = Utf8sToUcs(out.get(), size, &len, text.get());
      check(len >= 0 && len < size && out[static_cast<size_t>(len)] == 0, "Utf8sToUcs", "not terminated");
      i += n;
      break;
    }
  }
  check(rscpconv_fuzz::oneCode(rc), "converter", "result is not a single code");
  check(o >= out.get() && o <= out.get() + room, "converter", "output cursor outside");
  check(i >= text.get() && i <= text.get() + n, "converter", "input cursor outside");
  return 0;
}
