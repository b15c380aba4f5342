// libFuzzer target over the single table dumps: arbitrary types and keys
// against a live cache with tables of a converted pair. Keys may be taken
// relative to real tables so that the fuzzer reaches their entries. Every
// answer is 0, 1 (refused) and every line at most 99 characters.
#include <stdint.h>
#include <string.h>

#include "krn/rscp/rscpc.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpprop.h"
#include "tests/fuzz/fuzzinput.h"

using kuvfuzz::check;

namespace {

const char *smallCache(const char *name) { return strcmp(name, "rsts/ccc/cachesize") == 0 ? "400000" : nullptr; }

void line(const char *text, int len) {
  check(len >= 0 && len <= 99, "rscpls__look_single", "line length");
  check(text != nullptr, "rscpls__look_single", "null line");
}

struct Anchors {
  uint32_t t1 = 0, t2 = 0, t3 = 0;
};

void quiet(char, const char *, const char *) {}

Anchors setUp() {
  Anchors a;
  rscpSetHook_kuvgparam(smallCache);
  // Refused keys are expected by the thousand: no system log, no error trace.
  rscpSetHook_rslgwri2(quiet);
  rscpst_set_trace(rscpwen__write_err_nowhere, 1);
  rscpi_init(-1);
  rscpCObj_t o;
  rscpCInit(&o, "4110", "8000", 1, 0, 0);
  rscpCActivate(&o);
  rscpCInit(&o, "1100", "4110", 1, 0, 0);
  rscpCActivate(&o);
  if (rscpCCCDir_t *e = rscpfd__find_dir("1100")) a.t1 = e->in[0].t1;
  if (rscpCCCDir_t *e = rscpfd__find_dir("8000")) {
    a.t2 = e->out[0].t2;
    if (a.t2 != 0) {
      uint16_t w;
      memcpy(&w, rscpmpGet() + a.t2 + 2 * (0x3042 / 128), 2);
      if (w & 0x8000) a.t3 = w & 0x7FFF;
    }
  }
  return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const Anchors anchors = setUp();
  kuvfuzz::Input in(data, size);
  int type = static_cast<int8_t>(in.byte());
  uint8_t anchor = in.byte() % 4;
  unsigned char key[8];
  for (unsigned char &b : key) b = in.byte();
  // Anchored keys: the first number counts from a real table.
  uint32_t base = anchor == 1 ? anchors.t1 : anchor == 2 ? anchors.t2 : anchor == 3 ? anchors.t3 : 0;
  int width = (type == 1) ? 2 : 4;
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | key[i];
  v += base;
  for (int i = width - 1; i >= 0; i--, v >>= 8) key[i] = static_cast<unsigned char>(v);
  if (type == 8 && (key[0] & 1)) return 0;  // the whole dump now and then only
  int rc = rscpls__look_single(type, key, line, -1);
  check(rc == 0 || rc == 1, "rscpls__look_single", "result");
  if (type == 3 || type == 8 || type == 9) check(rc == 0, "rscpls__look_single", "refused a type without key");
  if (type < 1 || type > 9) check(rc == 1, "rscpls__look_single", "took an illegal type");
  return 0;
}
