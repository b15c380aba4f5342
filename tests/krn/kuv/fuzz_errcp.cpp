// libFuzzer target over a peer's error information record (ErrCpNetToInt):
// whatever arrives, the result is one of the documented codes; a record
// taken is read field by field, printed, changed and sent on, and its
// network form reads back as the same record; a refused one leaves nothing.
#include <stdint.h>
#include <string.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "krn/kuv/err.h"
#include "krn/kuv/errcp.h"
#include "tests/fuzz/fuzzinput.h"

namespace {

using kuvfuzz::check;

int ignoreTrace(const char *, int length, void *) { return length; }

std::string area() {
  char *a = nullptr;
  unsigned int n = 0;
  ErrGetAttr(&a, &n);
  return a != nullptr ? std::string(a, n) : std::string();
}

// The network form of the thread's record, taken in again: the same record.
void sendsOnUnchanged(const char *what) {
  const std::string before = area();
  char net[ERR_INFO_MAX_LEN * 4];
  unsigned int len = 0;
  check(ErrCpIntToNet(net, &len, sizeof net) == 0, what, "network form refused");
  check(ErrCpNetToInt(net, len) == 0, what, "own network form not taken back");
  const std::string again = area();
  char net2[ERR_INFO_MAX_LEN * 4];
  unsigned int len2 = 0;
  check(ErrCpIntToNet(net2, &len2, sizeof net2) == 0 && len2 == len && memcmp(net, net2, len) == 0, what,
        "network form changes on the way back");
  check(again.size() == before.size(), what, "record changes length on the way back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  DpLock();
  CTrcSetOutputMethod(ignoreTrace, nullptr);
  DpUnlock();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ErrSet("FUZZ", 1, "fuzz.cpp", 1, "an own record", 1, "kept while a longer one is refused");
  const std::string own = area();
  const int rc = ErrCpNetToInt(reinterpret_cast<const char *>(data), static_cast<unsigned int>(size));
  check(rc == 0 || rc == -1 || rc == -6 || rc == -8, "ErrCpNetToInt", "result outside its codes");
  if (rc == -1) {
    check(area() == own, "ErrCpNetToInt", "a record too long changes the thread's own");
  } else if (rc != 0) {
    check(area().empty() && ErrIsAInfo() == 0, "ErrCpNetToInt", "a refused record leaves information");
  } else {
    check(area().size() <= ERR_INFO_MAX_LEN, "ErrCpNetToInt", "record longer than the area");
    for (int n = 0; n < ERR_FIELD_COUNT; n++) {
      check(ErrGetFld(n) != nullptr, "ErrGetFld", "no text");
      if (n >= 2 && n <= 15) {
        check(ErrGetFldL(n, 'E') != nullptr, "ErrGetFldL", "no text");
      }
    }
    const char *f[18];
    ErrGetAll(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &f[11], &f[12],
              &f[13], &f[14], &f[15], &f[16], &f[17]);
    ErrGet(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &f[11], &f[12], &f[13]);
    check(ErrPr() != nullptr && ErrPrL('E') != nullptr, "ErrPr", "no text");
    sendsOnUnchanged("ErrCpNetToInt");
    // Fields of a peer's record can be replaced like the thread's own.
    const int r1 = ErrReplace(ERR_FLD_MODULE, "replaced.cpp");
    const int r2 = ErrReplace(ERR_FLD_RC, 42);
    const int r3 = ErrReplace(ERR_FLD_DETAIL, "detail %s", "text");
    check(r1 <= 0 && r2 <= 0 && r3 <= 0, "ErrReplace", "result outside its codes");
    check(area().size() <= ERR_INFO_MAX_LEN, "ErrReplace", "record longer than the area");
    if (r1 == 0) {
      check(strcmp(ErrGetFld(ERR_FLD_MODULE), "replaced.cpp") == 0, "ErrReplace", "field not replaced");
    }
    sendsOnUnchanged("ErrReplace");
  }
  ErrClear();
  return 0;
}
