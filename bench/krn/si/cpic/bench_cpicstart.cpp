// Conversation starts per second: KUV_STINIT4, STSPLN, STALLC, KUV_CMDELETE
// beside a raw NI connection carrying the same messages (NiHandle, the
// 64-byte connect exchange, the 453-byte INIT and its answer, the 224-byte
// partner LU, the 80-byte ALLOCATE and its answer, NiCloseHandle). The far
// end is one plain-socket gateway thread for both.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "base/ni/nixx.h"
#include "bench/krn/si/cpic/cpicbench.h"
#include "krn/si/cpic/cpicside.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/gw/gwxx.h"
#include "tests/peers/gwconv.h"

namespace {

using cpicbench::gateway;

void BM_ConversationStart(benchmark::State &state) {
  const std::string &port = gateway()->Port();
  CPIC_INIT_OPT opt;
  KUV_INIT_OPTIONS(&opt);
  opt.streaming = 1;
  const uint32_t lu_len = 7;
  for (auto _ : state) {
    char id[8];
    int rc = KUV_STINIT4(id, "QUM", "apphost", "kuvdp01", "127.0.0.1", port.c_str(), 'I', -1, nullptr, &opt, nullptr);
    if (rc == 0) rc = STSPLN(id, "apphost", &lu_len, nullptr);
    if (rc == 0) rc = STALLC(id, nullptr);
    if (rc == 0) rc = KUV_CMDELETE(id, nullptr);
    if (rc != 0) {
      state.SkipWithError("conversation start failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConversationStart)->UseRealTime();

void BM_RawNiSameMessages(benchmark::State &state) {
  const std::string &port = gateway()->Port();
  unsigned char connect[64] = {2, NORMAL_CLIENT};
  unsigned char init[453] = {6, INITIALIZE_CONVERSATION};
  unsigned char spln[224] = {6, SET_PARTNER_LU_NAME};
  unsigned char allc[80] = {6, ALLOCATE};
  unsigned char answer[636];
  for (auto _ : state) {
    NI_HDL h = -1;
    int n = 0;
    bool ok = NiHandle("127.0.0.1", port.c_str(), 5000, &h) == 0 &&
              NiWrite(h, connect, sizeof connect, 5000, &n) == 0 &&
              NiRead(h, answer, sizeof answer, 5000, &n) == 0 && NiWrite(h, init, sizeof init, 5000, &n) == 0 &&
              NiRead(h, answer, sizeof answer, 5000, &n) == 0 && NiWrite(h, spln, sizeof spln, 5000, &n) == 0 &&
              NiWrite(h, allc, sizeof allc, 5000, &n) == 0 && NiRead(h, answer, sizeof answer, 5000, &n) == 0;
    if (h != -1) NiCloseHandle(h);
    if (!ok) {
      state.SkipWithError("raw NI exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawNiSameMessages)->UseRealTime();

}  // namespace
