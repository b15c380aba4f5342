// libFuzzer target over the merge of a partner's Zpc settings block (776
// bytes as the partner sent them) into local settings: the first input byte
// picks the local record, the rest is the block (cut or zero-padded). The
// library path and own name never change, mode and protection level are
// never lowered, and the partner name stays terminated inside its field.
// Its corpus is replayed as the test fuzz_cpiczpc.corpus in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpiczpc.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool up = [] {
    ThrProcInit();
    return true;
  }();
  (void)up;
  if (size < 1) return 0;
  uint8_t pick = data[0];
  std::vector<unsigned char> local(CPIC_ZPC_DATA_LEN, 0), partner(CPIC_ZPC_DATA_LEN, 0);
  memcpy(partner.data(), data + 1, std::min(size - 1, partner.size()));
  local[CPIC_ZPC_MARKER] = 1;
  if (pick & 1) memcpy(&local[CPIC_ZPC_PARTNERNAME], "p:mine", 6);
  if (pick & 2) memcpy(&local[CPIC_ZPC_MYNAME], "s:me", 4);
  if (pick & 4) memcpy(&local[CPIC_ZPC_LIB], "/local/lib.so", 13);
  local[CPIC_ZPC_MODE] = (pick >> 3) % 3;
  local[CPIC_ZPC_QOP] = (pick >> 5) % 4;
  local[CPIC_ZPC_ROLE] = (pick >> 7) ? 2 : 0;
  std::vector<unsigned char> before = local;
  ErrClear();
  int rc = STIZpcMergePartner(local.data(), partner.data(), "fuzz");
  check(rc == 0 || rc == C_NET_CONV_ERROR, "result");
  check(memcmp(&local[CPIC_ZPC_MYNAME], &before[CPIC_ZPC_MYNAME], CPIC_ZPC_NAME_LEN + 1) == 0, "own name kept");
  check(memcmp(&local[CPIC_ZPC_LIB], &before[CPIC_ZPC_LIB], CPIC_ZPC_NAME_LEN + 1) == 0, "library kept");
  check(local[CPIC_ZPC_QOP] >= before[CPIC_ZPC_QOP] && local[CPIC_ZPC_QOP] <= 3, "level only raised");
  check(before[CPIC_ZPC_MODE] != 2 ? local[CPIC_ZPC_MODE] == before[CPIC_ZPC_MODE]
                                   : local[CPIC_ZPC_MODE] == 2 || local[CPIC_ZPC_MODE] == 1,
        "mode never lowered");
  check(memchr(&local[CPIC_ZPC_PARTNERNAME], 0, CPIC_ZPC_NAME_LEN + 1) != nullptr, "partner name terminated");
  if (before[CPIC_ZPC_PARTNERNAME] != 0)
    check(memcmp(&local[CPIC_ZPC_PARTNERNAME], &before[CPIC_ZPC_PARTNERNAME], CPIC_ZPC_NAME_LEN + 1) == 0,
          "own partner name kept");
  return 0;
}
