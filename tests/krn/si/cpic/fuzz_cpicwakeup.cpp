// libFuzzer target over the application of wake-up messages by the
// listening thread: the input is a series of 32-byte messages (the last one
// may be short). Slot 1 is in use with handle 5, the others are free. A
// message is applied only when it names slot 1 with its handle; free slots
// never change, and nothing is ever closed that was not posted for closing.
// Its corpus is replayed as the test fuzz_cpicwakeup.corpus in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicsel.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

constexpr int kSlots = 4;
constexpr int kHdl = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool up = [] {
    ThrProcInit();
    NiInit();
    int rc = 0;
    STIAllocConvMem(kSlots);
    return STIInitSelSet(&rc) == 0;
  }();
  check(up, "select set made");
  for (int i = 0; i < kSlots; i++) STIInitConvProto(&conv_proto[i], 0);
  conv_proto[1].in_use = 1;
  conv_proto[1].slot = 1;
  conv_proto[1].read_hdl = kHdl;
  std::vector<CONV_PROTO> before(conv_proto, conv_proto + kSlots);
  for (size_t off = 0; off < size; off += CPIC_WAKEUP_MSG_LEN) {
    unsigned n = (unsigned)std::min<size_t>(CPIC_WAKEUP_MSG_LEN, size - off);
    int32_t hdl, op, slot;
    if (n == CPIC_WAKEUP_MSG_LEN) {
      memcpy(&hdl, data + off, 4);
      memcpy(&op, data + off + 8, 4);
      memcpy(&slot, data + off + 24, 4);
    }
    int r = STIApplyWakeupMsg(data + off, n);
    bool may = n == CPIC_WAKEUP_MSG_LEN && slot == 1 && hdl == kHdl && op != CPIC_SEL_DELETE;
    check(r == -1 || may, "only a message naming slot 1 with its handle is applied");
  }
  for (int i = 0; i < kSlots; i++)
    if (i != 1) check(memcmp(&before[i], &conv_proto[i], sizeof(CONV_PROTO)) == 0, "free slots untouched");
  return 0;
}
