// libFuzzer target over the reading of a message that arrives while a
// registered program accepts: the input is the whole message, an 80-byte
// header (zero-padded when the input is shorter) and its data. The blocks a
// partner declares are found only inside what arrived, and only when the
// message is long enough for them; a complete partner block is then merged
// into local settings and its distributed-trace block copied, as accepting
// does. Its corpus is replayed as the test fuzz_cpicarrival.corpus.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpicaccp.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpiczpc.h"
#include "krn/si/gw/gwxx.h"
#include "tests/fuzz/fuzzinput.h"

using kuvfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  static bool up = [] {
    ThrProcInit();
    return true;
  }();
  (void)up;
  if (size > 34048) return 0;
  unsigned char header[APPC_HDR_LN] = {};
  memcpy(header, input, std::min(size, sizeof header));
  // The data exactly as long as it came, so that a read past it shows.
  size_t data_len = size > APPC_HDR_LN ? size - APPC_HDR_LN : 0;
  std::vector<unsigned char> data(input + std::min(size, sizeof header), input + size);
  int length = (int)std::max<size_t>(size, APPC_HDR_LN);
  CPIC_ARRIVAL a;
  STIParseArrival(header, data.data(), length, &a);
  check(a.type == header[1], "type");
  check(memcmp(a.gw_conv_id, header + 40, 8) == 0, "conversation id");
  check(a.minimum == 0 || a.minimum == 125 || a.minimum == 856 || a.minimum == 901, "minimum");
  check((a.complete != 0) == (length >= a.minimum), "complete");
  if (!a.complete) {
    check(a.zpc == nullptr && a.dt == nullptr, "no blocks in a short message");
    return 0;
  }
  const unsigned char *end = data.data() + data_len;
  if (a.zpc != nullptr) {
    check(a.zpc == data.data() && a.zpc + CPIC_ZPC_DATA_LEN <= end, "Zpc block inside");
    std::vector<unsigned char> local(CPIC_ZPC_DATA_LEN, 0);
    local[CPIC_ZPC_MARKER] = 1;
    local[CPIC_ZPC_MODE] = 2;
    ErrClear();
    int rc = STIZpcMergePartner(local.data(), a.zpc, "fuzz");
    check(rc == 0 || rc == C_NET_CONV_ERROR, "merge");
    check(local[CPIC_ZPC_LIB] == 0 && local[CPIC_ZPC_MYNAME] == 0, "library and own name stay local");
  }
  if (a.dt != nullptr) {
    check(a.dt >= data.data() && a.dt + CPIC_DT_LEN <= end, "distributed-trace block inside");
    CPIC_DT dt;
    memcpy(&dt, a.dt, CPIC_DT_LEN);
  }
  return 0;
}
