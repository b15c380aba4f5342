// The group lists over storage replies of any bytes: each 100 bytes of the
// input are the data of one reply record of the message server's typed
// storage (a short input is padded with zero bytes). The layer runs in
// internal mode, so its storage requests are answered here; the lists that
// come out must hold terminated texts within their fields.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "krn/ad/adxx.h"
#include "krn/lg/lgxx.h"
#include "krn/ms/msxx.h"

namespace {

constexpr size_t kRecord = 100;
const uint8_t *g_data = nullptr;
size_t g_size = 0;
size_t g_next = 0;
bool g_in_request = false;

size_t Records() { return (g_size + kRecord - 1) / kRecord; }

// Every request gets the input's records in order (a read by name gets the
// first one); a storage without records answers "not found".
int Storage(const unsigned char *request, unsigned char *reply, unsigned char *status, int) {
  if (!g_in_request) {
    g_in_request = true;
    g_next = 0;
  }
  const size_t n = request[0] == 22 ? std::min<size_t>(Records(), 1) : Records();
  if (g_next >= n) {
    g_in_request = false;
    *status = AD_STAT_LAST;
    memcpy(reply, request, AD_DATA_LEN);
    return 4;
  }
  memset(reply, 0, AD_DATA_LEN);
  const size_t at = g_next * kRecord;
  memcpy(reply, g_data + at, std::min(kRecord, g_size - at));
  ++g_next;
  *status = g_next < n ? AD_STAT_MORE : AD_STAT_LAST;
  if (*status == AD_STAT_LAST)
    g_in_request = false;
  return 0;
}

int NoServers(MSXXLIST **list, int *count, int, int) {
  *list = nullptr;
  *count = 0;
  return 0;
}

bool Setup() {
  LgInit(0);
  AdDefOpcodeSec(AD_RZL_STRG, Storage);
  LgMsGetList(reinterpret_cast<LG_REPL_FUNC>(NoServers), "fuzz");
  return true;
}

void Check(bool ok) {
  if (!ok)
    abort();
}

bool Terminated(const char *field, size_t size) { return strnlen(field, size) < size; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = Setup();
  (void)ready;
  g_data = data;
  g_size = std::min<size_t>(size, 64 * kRecord);
  g_in_request = false;
  LgClListEntry *cl = nullptr;
  int n = -1;
  if (LgClList(nullptr, nullptr, &cl, &n) == 0)
    for (int i = 0; i < n; ++i) {
      Check(Terminated(cl[i].group, sizeof cl[i].group) && cl[i].group[0] != 0);
      Check(Terminated(cl[i].addr, sizeof cl[i].addr) && Terminated(cl[i].servno, sizeof cl[i].servno));
      Check(strnlen(cl[i].release, sizeof cl[i].release) <= 3);
    }
  LgGroupEntry *lb = nullptr;
  if (LgClListLb(nullptr, nullptr, &lb, &n) == 0)
    for (int i = 0; i < n; ++i) {
      Check(Terminated(lb[i].group, sizeof lb[i].group) && lb[i].servers == nullptr);
      Check(lb[i].lb_active == (lb[i].group_id > 0 && lb[i].time_to_reread > 0 && lb[i].logon_reread > 0));
    }
  n = -1;
  if (LgIClList("G1", &cl, &n) == 0)
    Check(n >= 0 && n <= 1);
  return 0;
}
