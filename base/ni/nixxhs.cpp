// Host and service name front ends. No process cache exists yet: lookups go
// to the platform layer, and cache-only lookups miss.
#include "base/ni/nixxhs.h"

#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxi.h"
#include "krn/kuv/err.h"

namespace {

const char kModule[] = "base/ni/nixxhs";

// Copies text into buf when it fits; NIETOO_SMALL otherwise.
NI_RC copy_fitting(const char *func, const char *text, char *buf, unsigned int bufferLen, FILE **ppTF) {
  size_t n = strlen(text);
  if (n < bufferLen) {
    memcpy(buf, text, n + 1);
    return KUV_O_K;
  }
  NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_NONE, ppTF, nullptr, "%s: buffer too small (%d<%d)", func,
            static_cast<int>(bufferLen), static_cast<int>(n));
  NiITrcErr(kModule, __LINE__, ppTF, "%s: buffer too small for '%s' (%d<%d)\n", func, text,
            static_cast<int>(bufferLen), static_cast<int>(n));
  return NIETOO_SMALL;
}

bool is_any(const NI_NODEADDR *a) {
  return memcmp(a, &NI_ADDR_ANY_I4_INIT, sizeof *a) == 0 || memcmp(a, &NI_ADDR_ANY_I6_INIT, sizeof *a) == 0;
}

} // namespace

int NiIsIPv6Activated(void) { return (NI_USE_IP_PROTO & 4) != 0; }

NI_RC NiIGetNodeAddr(const char *pHostName, int protocol, NI_NODEADDR *pNodeAddr, unsigned int lookupMode,
                     FILE **ppTF) {
  static const char func[] = "NiIGetNodeAddr";
  char text[NI_NODEADDR_STR_LEN];
  *pNodeAddr = NI_ADDR_ANY_INIT;

  if (pHostName == nullptr) {
    NI_NODEADDR loop = NI_ADDR_LOCAL_INIT;
    if (protocol == NI_PROTO_FAM_IPv4 && !NiIIsIPv4Addr(&loop))
      loop = NI_ADDR_LOCAL_I4_INIT;
    if (protocol == NI_PROTO_FAM_IPv6 && NiIIsIPv4Addr(&loop))
      loop = NI_ADDR_LOCAL_I6_INIT;
    *pNodeAddr = loop;
    NiITrc(2, ppTF, "%s: hostname 'NULL' = addr %s\n", func, NiAddrToStr2(pNodeAddr, text, sizeof text, 1));
    return KUV_O_K;
  }

  // Numeric text never reaches a cache.
  if ((pHostName[0] >= '0' && pHostName[0] <= '9') || strchr(pHostName, ':') != nullptr) {
    NI_NODEADDR addr;
    if (NiStrToAddr(&addr, pHostName) == KUV_O_K) {
      NiAddrToStr(&addr, text, sizeof text, 1);
      const bool v4 = NiIIsIPv4Addr(&addr);
      const char *detail = nullptr;
      if (protocol == NI_PROTO_FAM_IPv4 && !v4)
        detail = "%s: invalid IPv4 address passed (%s)";
      else if (protocol == NI_PROTO_FAM_IPv6 && v4)
        detail = "%s: invalid IPv6 address passed (%s)";
      else if (!v4 && !NiIsIPv6Activated())
        detail = "%s: invalid address passed (%s) IPv6 not active";
      if (detail != nullptr) {
        char line[256];
        snprintf(line, sizeof line, detail, func, text);
        return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, ppTF, nullptr, "%s", line);
      }
      *pNodeAddr = addr;
      NiITrc(2, ppTF, "%s: hostname '%s' = addr %s\n", func, pHostName, text);
      return KUV_O_K;
    }
    // A host name may begin with a digit.
    ErrClear();
  }

  (void)lookupMode;
  NI_NODEADDR list[1];
  unsigned int count = 1;
  NI_RC rc = NiPGetHostByName(pHostName, NiIsIPv6Activated() ? 0 : 1, 0, list, &count, nullptr, 0, ppTF);
  if (rc != KUV_O_K && rc != NIETOO_SMALL)
    return rc;
  const bool v4 = NiIIsIPv4Addr(&list[0]);
  if (protocol == NI_PROTO_FAM_IPv6 && v4)
    return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_ERROR, ppTF, pHostName,
                     "%s: only IPv4 addresses available", pHostName);
  if (protocol == NI_PROTO_FAM_IPv4 && !v4)
    return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_ERROR, ppTF, pHostName,
                     "%s: only IPv6 addresses available", pHostName);
  *pNodeAddr = list[0];
  NiITrc(2, ppTF, "%s: hostname '%s' = addr %s\n", func, pHostName,
         NiAddrToStr2(pNodeAddr, text, sizeof text, 1));
  return KUV_O_K;
}

NI_RC NiIGetHostName(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned int bufferLen,
                     unsigned char fullyQualified, unsigned int lookupMode, FILE **ppTF) {
  static const char func[] = "NiIGetHostName";
  if (bufferLen > 0)
    pHostName[0] = '\0';
  const char *fq = fullyQualified == 1 ? " (fq)" : "";
  if (pNodeAddr == nullptr) {
    NI_RC rc = copy_fitting(func, NI_LOCALHOST_STR, pHostName, bufferLen, ppTF);
    if (rc == KUV_O_K)
      NiITrc(2, ppTF, "%s: addr NULL = hostname '%s'%s\n", func, pHostName, fq);
    return rc;
  }
  if (is_any(pNodeAddr)) {
    return copy_fitting(func, NiIIsIPv4Addr(pNodeAddr) ? NI_ADDR_ANY_STR_I4 : NI_ADDR_ANY_STR_I6, pHostName,
                        bufferLen, ppTF);
  }
  NI_RC rc = NIEHOST_UNKNOWN;
  if (lookupMode != NIHS_LOOKUP_BUFONLY)
    rc = NiPGetHostByAddr(pNodeAddr, 0, pHostName, bufferLen, ppTF);
  char text[NI_NODEADDR_STR_LEN];
  NiAddrToStr(pNodeAddr, text, sizeof text, 1);
  if (rc != KUV_O_K) {
    if (bufferLen > 0)
      snprintf(pHostName, bufferLen, "%s", text);
    return rc;
  }
  NiITrc(2, ppTF, "%s: addr %s = hostname '%s'%s\n", func, text, pHostName, fq);
  return KUV_O_K;
}

NI_RC NiIGetServNo(const char *pServName, unsigned short *pServNo, unsigned int lookupMode, FILE **ppTF) {
  static const char func[] = "NiIGetServNo";
  *pServNo = 0;
  size_t n = strlen(pServName);
  if (n > 0 && n <= 5 && strspn(pServName, "0123456789") == n) {
    unsigned value = 0;
    for (size_t i = 0; i < n; ++i)
      value = value * 10 + static_cast<unsigned>(pServName[i] - '0');
    if (value <= 65535) {
      *pServNo = htons(static_cast<uint16_t>(value));
      NiITrc(2, ppTF, "%s: servicename '%s' = port %s\n", func, pServName, pServName);
      return KUV_O_K;
    }
  }
  if (lookupMode == NIHS_LOOKUP_BUFONLY)
    return NIESERV_UNKNOWN;
  NI_RC rc = NiPGetServByName(pServName, pServNo, ppTF, 1);
  if (rc == KUV_O_K)
    NiITrc(2, ppTF, "%s: servicename '%s' = port %u\n", func, pServName,
           static_cast<unsigned>(ntohs(*pServNo)));
  return rc;
}

NI_RC NiIGetServName(unsigned short servNo, char *pServName, unsigned int bufferLen, unsigned int lookupMode,
                     FILE **ppTF) {
  static const char func[] = "NiIGetServName";
  if (bufferLen > 0)
    pServName[0] = '\0';
  NI_RC rc = NIESERV_UNKNOWN;
  if (lookupMode != NIHS_LOOKUP_BUFONLY)
    rc = NiPGetServByPort(servNo, pServName, bufferLen, ppTF, 1);
  if (rc != KUV_O_K) {
    if (bufferLen > 0)
      snprintf(pServName, bufferLen, "%u", static_cast<unsigned>(ntohs(servNo)));
    return rc;
  }
  NiITrc(2, ppTF, "%s: port %u = servicename '%s'\n", func, static_cast<unsigned>(ntohs(servNo)), pServName);
  return KUV_O_K;
}

// ---- the caches, not created yet ----------------------------------------------------------

namespace {
NI_RC no_caches(const char *func) {
  return NiIErrSet(NIECALL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: not initialized", func);
}

void no_caches_line(const char *func) { NiITrcErr(kModule, __LINE__, nullptr, "%s: not initialized\n", func); }
} // namespace

NI_RC NiIHSBufInit(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned) {
  NiISetIPProtoUsage();
  return KUV_O_K;
}

void NiIHSBufRelease(void) {}

NI_RC NiIHSBufFlush(void) { return no_caches("NiIHSBufFlush"); }

NI_RC NiISetHSBufIndexSize(unsigned) { return no_caches("NiISetHSBufIndexSize"); }

unsigned NiIGetHSBufIndexSize(void) {
  no_caches_line("NiIGetHSBufIndexSize");
  return 0;
}

NI_RC NiISetHBufTimeout(unsigned, unsigned) { return no_caches("NiISetHBufTimeout"); }

NI_RC NiISetHSBufTraceLimit(unsigned) { return no_caches("NiISetHSBufTraceLimit"); }

unsigned NiIGetHSBufTraceLimit(void) {
  no_caches_line("NiIGetHSBufTraceLimit");
  return 0;
}

NI_RC NiISetHSBufTimeFunc(void *) { return no_caches("NiISetHSBufTimeFunc"); }

void *NiIGetHSBufTimeFunc(void) {
  no_caches_line("NiIGetHSBufTimeFunc");
  return nullptr;
}

NI_RC NiHBufPrintBuf(char *pBuffer, int *pBufferLen, unsigned char *pDone) {
  if (pBuffer != nullptr && pBufferLen != nullptr && *pBufferLen > 0)
    pBuffer[0] = '\0';
  if (pBufferLen != nullptr)
    *pBufferLen = 0;
  if (pDone != nullptr)
    *pDone = 1;
  return no_caches("NiHBufPrintBuf");
}
