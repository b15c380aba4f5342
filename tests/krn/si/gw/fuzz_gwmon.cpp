// libFuzzer target over the readers of what a gateway answers the monitor
// client: info replies, conversation-id replies, "CONT" answers and
// registration counts. The first byte picks the reader; its corpus replays
// as the test fuzz_gwmon.corpus.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "krn/si/gw/gwxxmon.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

// Text outputs must end inside their buffers.
bool terminated(const char *buf, int size) { return memchr(buf, 0, (size_t)size) != nullptr; }

void convid(const std::vector<unsigned char> &reply, unsigned char sizes) {
  // Output buffers of 1 to 16 bytes, exact-size heap blocks.
  int host_len = 1 + (sizes & 15), service_len = 1 + (sizes >> 4);
  std::vector<char> host((size_t)host_len, 'x'), service((size_t)service_len, 'x');
  unsigned char local = 0xEE;
  int rc = GwMonParseConvid(reply.data(), (int)reply.size(), &local, host.data(), host_len, service.data(),
                            service_len);
  if ((int)reply.size() < GW_MON_CONVID_MIN) check(rc == -1, "short reply refused");
  if (rc == 0) {
    check(terminated(host.data(), host_len) && terminated(service.data(), service_len), "texts terminated");
    check(local == reply[1], "local flag taken");
  } else {
    check(local == 0xEE, "nothing stored on failure");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const unsigned char which = data[0] & 3, sizes = data[1];
  // An exact-size copy so that any read past the answer is caught.
  std::vector<unsigned char> answer(data + 2, data + size);
  const int n = (int)answer.size();
  switch (which) {
    case 0: {
      int nitrc = 0, state = 0, conv_no = 0, reg_state = -5;
      unsigned char frag = 0, keep = 0;
      int rc = GwMonParseInfo(answer.data(), n, &nitrc, &state, &frag, &conv_no, &keep, &reg_state);
      if (n < GW_MON_INFO_LN) check(rc == -1 && reg_state == -5, "short info reply refused untouched");
      else check(reg_state >= 0 && reg_state <= 255, "one-byte output");
      break;
    }
    case 1:
      convid(answer, sizes);
      break;
    case 2: {
      int rc = GwMonParseContAnswer(answer.data(), n);
      if (n != GW_CONT_ANSWER_LN) check(rc == -1, "answer of another length refused");
      break;
    }
    default: {
      GW_NO_REGISTRATION counts;
      memset(&counts, 0x55, sizeof counts);
      GwMonParseNoReg(answer.data(), n, &counts);
      static const unsigned char zero[sizeof counts] = {};
      if (n < (int)sizeof counts) check(memcmp(&counts, zero, sizeof counts) == 0, "short answer zeroes");
      else check(memcmp(&counts, answer.data(), sizeof counts) == 0, "eight bytes copied");
      break;
    }
  }
  return 0;
}
