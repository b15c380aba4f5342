// libFuzzer target over the type-A destination list: the first byte is the
// language key, the rest the list text. The answer is 0, 16 or 2048, a code
// page handed out comes from the list or the connection, and a list over
// 250 characters is refused without ending the process.
#include <stdint.h>
#include <string.h>

#include <string>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpmc2.h"
#include "tests/fuzz/fuzzinput.h"
#include "tests/krn/rscp/rscplist_fuzz.h"

using kuvfuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rscplist_fuzz::quietLayer();
  kuvfuzz::Input in(data, size);
  char key = static_cast<char>(in.byte());
  std::string list(reinterpret_cast<const char *>(in.here()), in.left());
  list = list.c_str();  // a text ends at its first NUL
  char cp[4] = {'-', '-', '-', '-'};
  int rc = rscpLangCPListGetCPdst(cp, list.c_str(), key, "4110", "DEST");
  rscpce_clear_error();
  if (rc != 0 && rc != RSCPEINVAL && rc != RSCPENOCONV) fail("rscpLangCPListGetCPdst", "unexpected result");
  if (list.size() > 250 && key != ' ' && rc != RSCPEINVAL) fail("rscpLangCPListGetCPdst", "long list taken");
  if (rc == 0 && memcmp(cp, "4110", 4) != 0) {
    std::string work = list;
    size_t dash = work.find('-');
    if (dash != std::string::npos) work[dash] = ',';
    if (work.find(std::string(cp, 4)) == std::string::npos) fail("rscpLangCPListGetCPdst", "code page not in list");
  }
  char cp2[4];
  rc = readLangCPlistA(cp2, list.c_str(), key);
  if (rc != 0 && rc != RSCPEINVAL && rc != RSCPENOCONV) fail("readLangCPlistA", "unexpected result");
  return 0;
}
