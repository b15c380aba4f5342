// libFuzzer target over the address preference policy (NI_ADDR_POLICY): any
// text gives at most 20 rules, longest prefix first, each within its limits.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/ni/nixxhl6.h"

namespace {
void Fail(const char *what) {
  fprintf(stderr, "policy check failed: %s\n", what);
  abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str(); // the environment ends a value at its first zero
  setenv("NI_ADDR_POLICY", text.c_str(), 1);
  NIHIMPL_LINEAR6 cache;
  if (cache.init(4, 86400, 600, 600) != 0)
    Fail("init");
  if (cache.ruleCount() > NIHIMPL_LINEAR6::MAX_RULES)
    Fail("rule count");
  int last = 128;
  for (unsigned i = 0; i < cache.ruleCount(); ++i) {
    const NIHIMPL_LINEAR6::PREFPOL *r = cache.rule(i);
    if (r == nullptr || r->prefixLen < 0 || r->prefixLen > 128 || r->precedence < 0 || r->precedence > 1000)
      Fail("rule limits");
    if (r->prefixLen > last)
      Fail("rule order");
    last = r->prefixLen;
  }
  unsetenv("NI_ADDR_POLICY");
  return 0;
}
