// libFuzzer target over what a gateway sends: connect answers and received
// messages (header conversion to version 6 and trailer widening). The first
// byte picks the reader; its corpus replays as the test fuzz_gwinput.corpus.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "krn/si/cpic/cpicts.h"
#include "krn/si/gw/gwxx.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

void connect_answer(const uint8_t *data, size_t size) {
  if (size < 1) return;
  int version = data[0] & 1 ? 3 : 2;
  // An exact-size copy so that any read past the answer is caught.
  std::vector<unsigned char> answer(data + 1, data + size);
  unsigned char hv, acc, acc2;
  int echo = 0, zpc = 0;
  char cp[4];
  int rc = GwIConnCheckAnsw(answer.data(), (int)answer.size(), version, &hv, &acc, &acc2, &echo, &zpc, cp);
  if ((int)answer.size() < (version == 2 ? 64 : 136)) check(rc == INVALID_LEN, "short answer refused");
  if (rc == 0) check(echo == 0 || echo == 1, "echo is a flag");
}

void received_message(const uint8_t *data, size_t size) {
  const int room = 34581;
  if (size > 34048) return;
  std::vector<unsigned char> buf(data, data + size);
  buf.resize(room, 0xEE);
  int total = (int)size;
  if (total < 1) return;
  APPCHDR6 *h = reinterpret_cast<APPCHDR6 *>(buf.data());
  int hl = GwHdrLen(h);
  if (hl == 0 || total < hl) return;
  if (GwOutCheck2(h, APPC_HDR_VERSION, &total, room) != 0) return;
  check(total >= APPC_HDR_LN && total <= room, "converted length within the buffer");
  int params_ln = -1, before = total;
  if (GwCheckReceivedKuvParams(h, &total, &params_ln, room) == 0) {
    check(total >= before && total <= room, "widened length within the buffer");
    check(params_ln >= 0 && params_ln <= total - APPC_HDR_LN, "trailer inside the message");
  } else {
    check(total == before, "refusal changes nothing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 0x80)
    received_message(data + 1, size - 1);
  else
    connect_answer(data, size);
  return 0;
}
