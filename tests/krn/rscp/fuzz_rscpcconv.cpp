// libFuzzer target over the conversion loop's readers of caller text: the
// table walk (with its tunnel and copy members and ISO-2022 input), the
// language-dependent multi-byte method with the GOF escape forms, the
// character-number method and the UTF-16 get methods, under every miss and
// broken setting. Input and output sit in buffers of exactly their size;
// the cursors stay inside them and the answer is one of the loop's codes.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "base/thr/thr.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpmc.h"
#include "tests/fuzz/fuzzinput.h"

using kuvfuzz::check;

namespace {

struct Case {
  const char *in, *out;
  int method;       // 0: as activated
  uint32_t family;  // 0: as activated; else input and language family
};

const Case kCases[] = {
    {"1100", "4110", 0, 0},  {"4110", "1100", 0, 0},  {"8000", "4110", 0, 0},  {"8402", "4110", 0, 0},
    {"8200", "4110", 0, 0},  {"4103", "1100", 0, 0},  {"4102", "8000", 0, 0},  {"8000", "1100", 10, 0},
    {"8000", "1100", 11, 0}, {"8000", "4110", 8, 3},  {"1100", "4110", 8, 20}, {"0100", "4110", 8, 21},
    {"1100", "4110", 8, 13}, {"8000", "1100", 27, 0}, {"4103", "1100", 39, 0}, {"4110", "0100", 0, 0},
};

bool ready() {
  static bool ok = [] {
    ThrProcInit();
    return rscpi_init(-1) == 0;
  }();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!ready()) return 0;
  kuvfuzz::Input in(data, size);
  const Case &k = kCases[in.byte() % (sizeof kCases / sizeof *kCases)];
  uint8_t setting = in.byte();
  size_t room = in.byte();
  rscpCObj_t o;
  rscpCInit(&o, k.in, k.out, setting % 4, (setting >> 2) % 3, 0);
  rscpCSetCtrlCodeCv(&o, (setting >> 4) & 1);
  rscpCSetKUVOwnChCv(&o, (setting >> 5) & 1);
  if (rscpCActivate(&o) != 0) return 0;
  if (k.method != 0) o.method = k.method;
  if (k.family != 0) o.in_major = o.langu_dep_in_major = k.family;
  size_t n = in.left();
  std::unique_ptr<unsigned char[]> text(new unsigned char[n > 0 ? n : 1]);
  if (n > 0) memcpy(text.get(), in.here(), n);
  std::unique_ptr<unsigned char[]> out(new unsigned char[room > 0 ? room : 1]);
  // Two calls, the second from where the first stopped, as callers do.
  const unsigned char *ip = text.get(), *iend = text.get() + n;
  for (int call = 0; call < 2; ++call) {
    unsigned char *op = out.get();
    const unsigned char *before = ip;
    int rc = rscpCConvert(&o, &op, out.get() + room, &ip, iend);
    check(ip >= before && ip <= iend, "rscpCConvert", "input cursor outside the input");
    check(op >= out.get() && op <= out.get() + room, "rscpCConvert", "output cursor outside the output");
    check(rc == 0 || rc == RSCPENOCONV || rc == RSCPEUNIQ || rc == RSCPETOOLONG || rc == RSCPEINVAL,
          "rscpCConvert", "unexpected code");
    if (rc == 0 && o.fill_rest == 0) check(ip == iend, "rscpCConvert", "success with input left");
    if (rc == 0 || ip == iend) break;
  }
  return 0;
}
