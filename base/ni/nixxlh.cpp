// Own-host data: the start and release hooks of NI, with nothing behind them yet.
#include "base/ni/nixxlh.h"

#include <string.h>

NI_RC NiILHInit(void) { return KUV_O_K; }

NI_RC NiILHRelease(void) { return KUV_O_K; }

unsigned char NiILocalCheck(const NI_NODEADDR *pNodeAddr, FILE **) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (pNodeAddr == nullptr)
    return 0;
  const unsigned char *a = pNodeAddr->addr;
  if (memcmp(a, mapped, sizeof mapped) == 0)
    return a[12] == 127 ? 1 : 0;
  return memcmp(a, NI_ADDR_LOCAL_I6_INIT.addr, 16) == 0 ? 1 : 0;
}
