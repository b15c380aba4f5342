// libFuzzer target over the conversion loop's readers of caller text: the
// table walk (with its tunnel and copy members and ISO-2022 input), the
// language-dependent multi-byte method with the GOF escape forms, the
// character-number method and the UTF-16 get methods, under every miss and
// broken setting, the multi-byte method between families, blended code
// pages and T1-shortcut pairs. Input and output sit in buffers of exactly
// their size; the cursors stay inside them and the answer is one of the
// loop's codes; restartable pieces give the one-shot result.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "base/thr/thr.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscpmc.h"
#include "tests/fuzz/fuzzinput.h"
#include "tests/krn/rscp/rscpconv_fuzz.h"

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
    // The multi-byte method between families (by the method table and by
    // hand, with EUC and escape-form input given by their family), blended
    // code pages on either side, T1-shortcut pairs, Big5 and UTF-16 input.
    {"8000", "8200", 0, 0},  {"8200", "8000", 0, 0},  {"6200", "8000", 0, 0},  {"6230", "8000", 6, 0},
    {"8000", "6280", 6, 0},  {"8000", "6280", 7, 0},  {"8000", "6280", 6, 1},  {"8000", "6280", 6, 20},
    {"8300", "8000", 6, 0},  {"8500", "6250", 6, 0},  {"6100", "4110", 0, 0},  {"4110", "6200", 0, 0},
    {"6500", "4110", 0, 0},  {"1160", "1101", 0, 0},  {"1100", "4103", 0, 0},  {"8300", "4110", 0, 0},
    {"4102", "1100", 0, 0},
};

// Pairs whose output carries no state between calls: cut into two pieces
// at any point, restartable input gives the one-shot result.
bool stateless(const Case &k) { return strcmp(k.out, "8200") != 0 && k.method == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!rscpconv_fuzz::cacheReady()) return 0;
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
  // Restartable with substitution: two pieces, the second beginning where
  // the first stopped, give the one-shot result.
  if (!stateless(k) || n == 0) return 0;
  // A fresh object for each run: a restartable one keeps its input state.
  auto fresh = [&]() {
    rscpCInit(&o, k.in, k.out, RSCPC_MISS_SUBST, 2, 0);
    rscpCSetCtrlCodeCv(&o, (setting >> 4) & 1);
    rscpCSetKUVOwnChCv(&o, (setting >> 5) & 1);
    return rscpCActivate(&o) == 0;
  };
  if (!fresh()) return 0;
  size_t big = n * 8 + 16;
  std::unique_ptr<unsigned char[]> whole(new unsigned char[big]), parts(new unsigned char[big]);
  unsigned char *wp = whole.get();
  const unsigned char *wi = text.get();
  if (rscpCConvert(&o, &wp, whole.get() + big, &wi, iend) != 0) return 0;
  size_t cut = room % (n + 1);
  if (!fresh()) return 0;
  unsigned char *pp = parts.get();
  const unsigned char *pi = text.get();
  int rc = rscpCConvert(&o, &pp, parts.get() + big, &pi, text.get() + cut);
  check(rc == 0 || rc == RSCPEUNIQ, "rscpCConvert", "first piece failed where the whole did not");
  rc = rscpCConvert(&o, &pp, parts.get() + big, &pi, iend);
  check(rc == 0 && pi == iend, "rscpCConvert", "second piece failed where the whole did not");
  check(pp - parts.get() == wp - whole.get() && memcmp(parts.get(), whole.get(), static_cast<size_t>(pp - parts.get())) == 0,
        "rscpCConvert", "pieces differ from the one-shot result");
  return 0;
}
