// Own-host data: the start and release hooks of NI, with nothing behind them
// yet; and the port rules of the system's own services.
#include "base/ni/nixxlh.h"

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixxi.h"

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

// ---- port rules of the own services ------------------------------------------------------

namespace {
bool own_port(unsigned p) { return (p >= 3200 && p <= 3399) || (p >= 4700 && p <= 4899); }
bool digit(char c) { return c >= '0' && c <= '9'; }
} // namespace

unsigned char NiIKuvServNameCheck(const char *name) {
  static const char func[] = "NiIKuvServNameCheck";
  const size_t len = name != nullptr ? strlen(name) : 0;
  bool ok = false;
  if (len == 7 || len == 8) {
    ok = strncmp(name, "kuv", 3) == 0 && (strncmp(name + 3, "dp", 2) == 0 || strncmp(name + 3, "gw", 2) == 0) &&
         digit(name[5]) && digit(name[6]) && (len == 7 || name[7] == 's');
  } else if (len >= 1 && len <= 4 && strspn(name, "0123456789") == len) {
    ok = own_port(static_cast<unsigned>(atoi(name)));
  }
  NiITrc(2, &tf, "%s: %s %s (len %u)\n", func, name != nullptr ? name : "(null)", ok ? "OK" : "not supported",
         static_cast<unsigned>(len));
  return ok ? 1 : 0;
}

unsigned char NiIKuvNetServNoCheck(uint16_t port) {
  const unsigned p = ntohs(port);
  const bool ok = own_port(p);
  NiITrc(2, &tf, "%s: %u %s\n", "NiIKuvNetServNoCheck", p, ok ? "OK" : "not supported");
  return ok ? 1 : 0;
}

unsigned char NiIGetCalcNetServNoForServName(const char *name, uint16_t *pPort) {
  static const char func[] = "NiIGetCalcNetServNoForServName";
  const size_t len = strlen(name);
  unsigned port = 0;
  unsigned nn = 0;
  // Only names of the rule form ("kuv" + kind + two digits [+ 's']) get a port.
  if ((len == 7 || len == 8) && digit(name[5]) && digit(name[6])) {
    nn = static_cast<unsigned>((name[5] - '0') * 10 + (name[6] - '0'));
    if (strncmp(name + 3, "dp", 2) == 0)
      port = (len == 8 ? 4700 : 3200) + nn;
    else if (strncmp(name + 3, "gw", 2) == 0)
      port = (len == 8 ? 4800 : 3300) + nn;
  }
  NiITrc(2, &tf, "%s: %s -> %u %s (NN %02u)\n", func, name, port, port != 0 ? "OK" : "unknown", nn);
  if (port == 0)
    return 0;
  *pPort = htons(static_cast<uint16_t>(port));
  return 1;
}

unsigned char NiIGetCalcServNameForNetServNo(uint16_t port, char *buffer, unsigned bufferLen) {
  const unsigned p = ntohs(port);
  const char *fmt = nullptr;
  unsigned base = 0;
  unsigned need = 9;
  if (p >= 3200 && p <= 3299) {
    fmt = "kuvdp%02u";
    base = 3200;
  } else if (p >= 3300 && p <= 3399) {
    fmt = "kuvgw%02u";
    base = 3300;
  } else if (p >= 4700 && p <= 4799) {
    fmt = "kuvdp%02us";
    base = 4700;
    need = 10;
  } else if (p >= 4800 && p <= 4899) {
    fmt = "kuvgw%02us";
    base = 4800;
    need = 10;
  }
  const bool ok = fmt != nullptr && buffer != nullptr && bufferLen >= need;
  if (ok)
    snprintf(buffer, bufferLen, fmt, p - base);
  NiITrc(2, &tf, "%s: %u -> %s (buflen %u)\n", "NiIGetCalcServNameForNetServNo", p, ok ? buffer : "unknown",
         bufferLen);
  return ok ? 1 : 0;
}
