// libFuzzer target over the neutral conversion entries: arbitrary caller
// bytes between single-byte, double-byte and both UTF-16 forms, with
// arbitrary lengths and input and output addresses even or odd. Input and
// output sit in buffers of exactly their size (plus the alignment byte
// before them); the cursors stay inside their ranges and the answer is one
// of the entries' codes.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "base/thr/thr.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpneut.h"
#include "tests/fuzz/fuzzinput.h"
#include "tests/krn/rscp/rscpconv_fuzz.h"

using kuvfuzz::check;

namespace {

const char *const kPages[] = {"1100", "4103", "4102", "8000"};

typedef int (*Entry)(rscpCObj_t *, unsigned char **, unsigned char *, const unsigned char **, const unsigned char *);
const Entry kEntries[] = {rscpCConvertNeutral, rscpCConvertNeutralA, rscpCConvertInNeutral};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!rscpconv_fuzz::cacheReady()) return 0;
  kuvfuzz::Input in(data, size);
  uint8_t pick = in.byte();
  uint8_t setting = in.byte();
  size_t room = in.value<uint16_t>() % 4200;
  const char *from = kPages[pick % 4], *to = kPages[(pick >> 2) % 4];
  Entry entry = kEntries[(pick >> 4) % 3];
  int in_off = (pick >> 6) & 1, out_off = (pick >> 7) & 1;
  rscpCObj_t o;
  rscpCInit(&o, from, to, setting % 4, (setting >> 2) % 3, (setting >> 4) % 3);
  rscpCSetCtrlCodeCv(&o, (setting >> 6) & 1);
  rscpCSetKUVOwnChCv(&o, (setting >> 7) & 1);
  if (rscpCActivate(&o) != 0) return 0;
  size_t n = in.left();
  std::unique_ptr<unsigned char[]> text(new unsigned char[n + 2]);
  unsigned char *ib = text.get() + in_off;
  if (n > 0) memcpy(ib, in.here(), n);
  std::unique_ptr<unsigned char[]> out(new unsigned char[room + 2]);
  unsigned char *ob = out.get() + out_off;
  const unsigned char *ip = ib;
  unsigned char *op = ob;
  int rc = entry(&o, &op, ob + room, &ip, ib + n);
  check(ip >= ib && ip <= ib + n, "neutral entry", "input cursor outside the input");
  check(op >= ob && op <= ob + room, "neutral entry", "output cursor outside the output");
  check(rc == 0 || rc == RSCPENOCONV || rc == RSCPEUNIQ || rc == RSCPETOOLONG || rc == RSCPEINVAL ||
            rc == RSCPEINTERN,
        "neutral entry", "unexpected code");
  return 0;
}
