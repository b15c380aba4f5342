// libFuzzer target over a conversation's answer reader and drain, and the
// calls that take fields out of an answer (EXTRACT_TP_NAME, ALLOCATE): the
// input is cut into messages (a 2-byte length each) that a stand-in read
// function hands out as the gateway would, including short buffers and
// pings. Its corpus is replayed as the test fuzz_cpicanswer.corpus in every
// build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "base/ni/nixx.h"
#include "base/thr/thr.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicgw.h"

namespace {

const uint8_t *in_data;
size_t in_size, in_pos;
std::vector<uint8_t> pending;  // rest of the current message

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

// Hands out the next message like NI: the rest stays for the next call
// when the buffer is short (NIETOO_SMALL); no input left is a time-out.
int fake_read(int, void *buffer, int length, int timeout, int *done, unsigned) {
  *done = 0;
  if (pending.empty()) {
    if (in_pos + 2 > in_size) return NIETIMEOUT;
    size_t n = ((size_t)in_data[in_pos] << 8) | in_data[in_pos + 1];
    in_pos += 2;
    n = std::min(n, in_size - in_pos);
    if (n == 1 && in_data[in_pos] == 0xEE) {  // an NI check
      in_pos += 1;
      return NIEPING;
    }
    pending.assign(in_data + in_pos, in_data + in_pos + n);
    in_pos += n;
    if (n == 0) return NIECONN_BROKEN;
  }
  int take = std::min<int>(length, (int)pending.size());
  memcpy(buffer, pending.data(), (size_t)take);
  pending.erase(pending.begin(), pending.begin() + take);
  *done = take;
  return pending.empty() ? 0 : NIETOO_SMALL;
}

int fake_write(int, void *, int length, int, int *done, unsigned) {
  *done = length;
  return 0;
}

int fake_close(int, unsigned) { return 0; }

// A conversation in slot 0 that reads the input.
CONV_PROTO *fuzz_conv() {
  CONV_PROTO *s = &conv_proto[0];
  if (!s->in_use) {
    s->in_use = 1;
    cpic_curr_conv++;
  }
  memcpy(s->conv_id, "FUZZCONV", CONV_ID_LEN);
  memcpy(s->gw_conv_id, "FUZZCONV", CONV_ID_LEN);
  s->read_hdl = s->write_hdl = 1;
  s->read_func = fake_read;
  s->read_func_name = "fake_read";
  s->write_func = fake_write;
  s->write_func_name = "fake_write";
  s->close_func = fake_close;
  s->close_func_name = "fake_close";
  s->gw_hdr_version = 6;
  s->hdr_len = 80;
  s->timeout = 100;
  s->own_timeout = 1;
  s->interrupted_func = 0;
  s->timeout_count = 0;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (conv_proto == nullptr) {
    ThrProcInit();
    STIAllocConvMem(2);
  }
  in_data = data;
  in_size = size;
  in_pos = 0;
  pending.clear();
  CONV_PROTO c;
  memset(&c, 0, sizeof c);
  c.read_hdl = c.write_hdl = 1;
  c.read_func = fake_read;
  c.read_func_name = "fake_read";
  c.gw_hdr_version = 6;
  c.hdr_len = 80;
  int max_data = size > 0 ? data[0] % 64 : 16;
  std::vector<unsigned char> area(80 + (size_t)max_data);
  for (int round = 0; round < 8 && in_pos < in_size; round++) {
    int length = -1, rc = -1, pings = -1;
    int r = STIAsRcvFromGw(&c, area.data(), area.data() + 80, max_data, &length, 100, &pings, &rc);
    check(r == 0 || r == -1 || r == -2 || r == -3, "known result");
    check(length >= 0 && length <= 80 + max_data, "length within the buffer");
    check(c.partial_read >= 0 && c.partial_read <= 80 + max_data, "partial read within the buffer");
    if (r == -1) break;
  }
  pending.clear();
  int r = STIReadPendingData(&c);
  check(r == 0 || r == 17 || r == 18, "known drain result");
  for (int call = 0; call < 2; call++) {
    in_pos = 0;
    pending.clear();
    CONV_PROTO *s = fuzz_conv();
    char tp[CPIC_TP_NAME_LEN];
    int32_t len = -1;
    r = call == 0 ? STETPN("FUZZCONV", tp, &len, nullptr) : STALLC("FUZZCONV", nullptr);
    check(len >= -1 && len <= CPIC_TP_NAME_LEN, "name length within the caller's field");
    if (s->in_use) STIInitConvProto(s, 1);
  }
  ErrClear();
  return 0;
}
