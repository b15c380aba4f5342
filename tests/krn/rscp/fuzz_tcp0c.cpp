// libFuzzer target over the TCP0C file reader: the first byte picks the
// criteria, the rest is the file. Every line handed out must hold for the
// criteria, carry a four-digit code page or none, and the end must report
// the number of lines handed out.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "krn/rscp/rscpf21.h"
#include "tests/fuzz/fuzzinput.h"

using kuvfuzz::fail;

namespace {

bool fourDigits(const char *p) {
  if (strlen(p) != 4) return false;
  for (int i = 0; i < 4; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kuvfuzz::Input in(data, size);
  uint8_t pick = in.byte();
  const char *os = (pick & 1) ? "Linux" : nullptr;
  const char *langs = (pick & 2) ? "DE" : nullptr;
  const char *country = (pick & 4) ? "DE" : nullptr;
  const char *modifier = (pick & 8) ? "-" : nullptr;
  std::vector<uint8_t> copy(in.here(), in.here() + in.left());
  copy.push_back(0);  // fmemopen wants at least one byte
  FILE *f = fmemopen(copy.data(), copy.size() - 1 == 0 ? 1 : copy.size() - 1, "r");
  if (f == nullptr) fail("fmemopen");
  if (copy.size() == 1) fgetc(f);
  FILE *saved = stderr;
  FILE *sink = fopen("/dev/null", "w");
  if (sink != nullptr) stderr = sink;
  int rc = rscpf21f_InitTCP0C_stream(f, "TCP0C.DAT", os, langs, country, modifier, nullptr);
  int hits = 0;
  if (rc == 0) {
    char *l, *c, *m, *cp, *loc;
    while ((rc = rscpf2r_ReadTCP0C(&l, &c, &m, &cp, &loc)) == 0) {
      ++hits;
      if (cp != nullptr && !fourDigits(cp)) fail("rscpf2r_ReadTCP0C", "code page not four digits");
      if (langs != nullptr && (l == nullptr || strchr(langs, l[0]) == nullptr)) fail("rscpf2r_ReadTCP0C", "language");
      if (country != nullptr && (c == nullptr || strncmp(c, "DE", 2) != 0)) fail("rscpf2r_ReadTCP0C", "country");
      for (const char *p : {l, c, m, cp, loc})
        if (p != nullptr && (strlen(p) == 0 || strlen(p) > 497)) fail("rscpf2r_ReadTCP0C", "field length");
      if (hits > 100000) fail("rscpf2r_ReadTCP0C", "does not end");
    }
    if (rc != (hits > 0 ? hits : -1)) fail("rscpf2r_ReadTCP0C", "end count");
    if (rscpf2r_ReadTCP0C(nullptr, nullptr, nullptr, nullptr, nullptr) != -1) fail("rscpf2r_ReadTCP0C", "not closed");
  } else if (rc != 2) {
    fail("rscpf21f_InitTCP0C_stream", "unexpected result");
  }
  stderr = saved;
  if (sink != nullptr) fclose(sink);
  return 0;
}
