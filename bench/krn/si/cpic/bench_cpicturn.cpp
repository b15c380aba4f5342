// One turn of a conversation: STSEND (held) and STRCV, which write one
// KUV_SEND with the receive bit and read its echo, beside a raw NI round
// trip of the same request and answer bytes on the same kind of connection
// (the conversation's own handle from KUV_CMNIHANDLE). The far end is one
// plain-socket gateway thread answering at once for both.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "bench/krn/si/cpic/cpicbench.h"
#include "flat/kuvcoding.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicdata.h"
#include "krn/si/gw/gwxx.h"
#include "tests/peers/gwconv.h"

namespace {

using cpicbench::gateway;

// A conversation allocated on its own connection, deleted at the end.
struct Conversation {
  char id[8] = {};
  bool ok = false;
  Conversation() {
    const std::string &port = gateway()->Port();
    CPIC_INIT_OPT opt;
    KUV_INIT_OPTIONS(&opt);
    opt.streaming = 0;
    ok = KUV_STINIT4(id, "QUM", "apphost", "kuvdp01", "127.0.0.1", port.c_str(), 'I', -1, nullptr, &opt,
                     nullptr) == 0 &&
         STALLC(id, nullptr) == 0;
  }
  ~Conversation() {
    if (ok) KUV_CMDELETE(id, nullptr);
  }
};

void BM_CpicTurn(benchmark::State &state) {
  const int32_t n = (int32_t)state.range(0);
  Conversation conv;
  if (!conv.ok) {
    state.SkipWithError("conversation start failed");
    return;
  }
  std::vector<char> out(n, 'q'), in(n);
  for (auto _ : state) {
    int32_t len = n, requested = n, rts = 0, data_received = 0, received = 0, status = 0;
    if (STSEND(conv.id, out.data(), &len, &rts, nullptr) != 0 ||
        STRCV(conv.id, in.data(), &requested, &data_received, &received, &status, &rts, nullptr) != 0 ||
        received != n) {
      state.SkipWithError("turn failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_CpicTurn)->Arg(64)->Arg(4096)->Arg(28000)->UseRealTime();

void BM_RawNiTurn(benchmark::State &state) {
  const int n = (int)state.range(0);
  Conversation conv;
  int hdl = -1;
  if (!conv.ok || KUV_CMNIHANDLE(conv.id, &hdl, nullptr) != 0) {
    state.SkipWithError("conversation start failed");
    return;
  }
  // The request STRCV writes for a held send: header, data, trailer.
  std::vector<unsigned char> request(88 + n, 'q'), answer(80 + n);
  unsigned char *h = request.data();
  memset(h, 0, 80);
  h[0] = 6;
  h[1] = KUV_SEND;
  h[2] = 2;
  h[27] = 8;
  h[30] = WITH_GW_KUV_PARAMS_HDR | SYNC_CPIC_FUNCTION;
  h[31] = F_V_SEND_DATA | F_V_RECEIVE;
  memcpy(h + 40, "BENCH001", 8);
  KuvPutBe32(h + 80 + n, (uint32_t)n);
  KuvPutBe32(h + 84 + n, (uint32_t)n);
  for (auto _ : state) {
    int written = 0, got = 0;
    if (NiWrite(hdl, request.data(), 88 + n, -1, &written) != 0 ||
        NiRead(hdl, answer.data(), 80 + n, -1, &got) != 0 || got != 80 + n) {
      state.SkipWithError("raw NI round trip failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_RawNiTurn)->Arg(64)->Arg(4096)->Arg(28000)->UseRealTime();

}  // namespace
