// libFuzzer target over the partner's condensed list through the bounded
// reader: the first byte is the language key, the rest the received list in
// a buffer of exactly its length. Within that length the answer must agree
// with an independent walk of the groups.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpmc2.h"
#include "tests/fuzz/fuzzinput.h"
#include "tests/krn/rscp/rscplist_fuzz.h"

using kuvfuzz::fail;

namespace {

// 16 for a list that overruns or announces too much; 128 or 0 with the
// group's code page; -1 when no group holds the key.
int walk(const std::vector<char> &l, char key, const char **cp) {
  if (l.empty() || static_cast<unsigned char>(l[0]) > 50) return 16;
  size_t pos = 1;
  for (int g = 0; g < static_cast<unsigned char>(l[0]); ++g) {
    if (l.size() < pos + 5) return 16;
    size_t k = static_cast<unsigned char>(l[pos + 4]);
    if (l.size() < pos + 5 + k) return 16;
    *cp = l.data() + pos;
    if (k == 0) return 128;
    if (memchr(l.data() + pos + 5, key, k) != nullptr) return 0;
    pos += 5 + k;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rscplist_fuzz::quietLayer();
  kuvfuzz::Input in(data, size);
  char key = static_cast<char>(in.byte());
  std::vector<char> list(in.here(), in.here() + in.left());
  // The received bytes alone: any read past them is caught.
  char *exact = list.empty() ? nullptr : new char[list.size()];
  if (exact != nullptr) memcpy(exact, list.data(), list.size());
  char cp[4] = {'-', '-', '-', '-'};
  int rc = rscpLangCPListGetCPn(cp, exact, static_cast<int>(list.size()), key, "4110", "SID 1");
  rscpce_clear_error();
  const char *want = nullptr;
  int expect = key == ' ' ? 0 : walk(list, key, &want);
  if (key == ' ') want = "4110";
  if (expect == -1) {
    if (rc != 0) fail("rscpLangCPListGetCPn", "no group holds the key");
  } else {
    if (rc != expect) fail("rscpLangCPListGetCPn", "result differs from the independent walk");
    if (want != nullptr && rc != 16 && memcmp(cp, want, 4) != 0) fail("rscpLangCPListGetCPn", "code page differs");
  }
  delete[] exact;
  return 0;
}
