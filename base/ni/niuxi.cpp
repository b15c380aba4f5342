// Platform name resolution over getaddrinfo and getnameinfo.
#include "base/ni/niuxi.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixxi.h"
#include "krn/kuv/err.h"

namespace {

const char kModule[] = "base/ni/niuxi";

// Texts cross to the resolver as 7-bit text: other bytes become '#'.
void to_7bit(const char *in, char *out, size_t size) {
  size_t i = 0;
  for (; in[i] != '\0' && i + 1 < size; ++i)
    out[i] = (static_cast<unsigned char>(in[i]) & 0x80) != 0 ? '#' : in[i];
  out[i] = '\0';
}

unsigned char log_flag(int bit) { return (niTraceMask >> bit) & 1; }

void numeric_text(const NI_NODEADDR *addr, char *out, size_t size) {
  const unsigned char *a = addr->addr;
  if (NiIIsIPv4Addr(addr)) {
    snprintf(out, size, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    return;
  }
  snprintf(out, size, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3], a[4] << 8 | a[5],
           a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15]);
}

} // namespace

NI_RC NiPGetAddrInfoError(const char *funcName, const char *sysCall, int errorNo, const char *text,
                          unsigned char logFlag) {
  if (errorNo == EAI_NONAME || errorNo == 0) {
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kModule, __LINE__, logFlag, NI_EHOST_UNKNOWN_STR, NIEHOST_UNKNOWN,
              "%s: '%s' not found", sysCall, 0, text, funcName, text);
    return NIEHOST_UNKNOWN;
  }
  ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kModule, __LINE__, logFlag, NI_EINTERN_STR, NIEINTERN,
            "%s: '%s' not found", sysCall, errorNo, funcName, text);
  return NIEINTERN;
}

NI_RC NiPGetServInfoError(const char *funcName, const char *sysCall, int errorNo, const char *text,
                          unsigned char logFlag, unsigned char setError) {
  NiITrc(2, &tf, "NiPGetServInfoError: func %s; sys %s; log %x; isErr %x; errorNo %d\n", funcName, sysCall,
         logFlag, setError, errorNo);
  const bool unknown = errorNo == EAI_NONAME || errorNo == EAI_SERVICE || errorNo == 0;
  if (setError == 1) {
    if (unknown)
      ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kModule, __LINE__, logFlag, NI_ESERV_UNKNOWN_STR,
                NIESERV_UNKNOWN, "%s: '%s' not found", sysCall, 0, text, funcName, text);
    else
      ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kModule, __LINE__, logFlag, NI_EINTERN_STR, NIEINTERN,
                "%s: '%s' not found", sysCall, errorNo, funcName, text);
  }
  return unknown ? NIESERV_UNKNOWN : NIEINTERN;
}

NI_RC NiPGetHostByName(const char *pHostName, unsigned char ipv4Only, unsigned char numericOnly,
                       NI_NODEADDR *pNodeAddrList, unsigned int *pCount, char *pCanonName,
                       unsigned int canonLen, FILE **ppTF) {
  static const char func[] = "NiPGetHostByName";
  struct addrinfo hints = {};
  hints.ai_family = ipv4Only == 1 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW; // one answer per address
  if (numericOnly == 1)
    hints.ai_flags |= AI_NUMERICHOST;
  if (pCanonName != nullptr)
    hints.ai_flags |= AI_CANONNAME;
  char name[1024];
  to_7bit(pHostName != nullptr ? pHostName : "", name, sizeof name);
  struct addrinfo *list = nullptr;
  int gai = getaddrinfo(name, nullptr, &hints, &list);
  if (gai != 0)
    return NiPGetAddrInfoError(func, "getaddrinfo", gai, name, log_flag(NI_TRC_HOST_BY_NAME));

  if (pCanonName != nullptr && canonLen > 0) {
    const char *canon = list != nullptr && list->ai_canonname != nullptr ? list->ai_canonname : "";
    snprintf(pCanonName, canonLen, "%s", canon);
  }
  unsigned int capacity = *pCount;
  unsigned int stored = 0;
  const struct addrinfo *ai = list;
  for (; ai != nullptr && stored < capacity; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
      pNodeAddrList[stored++] = NiTransIPv4ToNode(sin->sin_addr.s_addr);
    } else if (ai->ai_family == AF_INET6) {
      if (ipv4Only == 1) {
        NiITrc(2, ppTF, "%s: found unwanted family %d\n", func, ai->ai_family);
        continue;
      }
      const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr);
      memcpy(pNodeAddrList[stored++].addr, &sin6->sin6_addr, 16);
    } else {
      DpTrcWarnAt(ppTF != nullptr ? *ppTF : tf, kModule, __LINE__, "%s: invalid family %d for host %s\n", func,
                  ai->ai_family, name);
    }
  }
  NI_RC rc = KUV_O_K;
  if (ai != nullptr) {
    unsigned int left = 0;
    for (; ai != nullptr; ai = ai->ai_next)
      ++left;
    *pCount = stored + left;
    rc = NIETOO_SMALL;
  } else {
    *pCount = stored;
    if (stored == 0)
      rc = NIEHOST_UNKNOWN;
  }
  freeaddrinfo(list);
  return rc;
}

NI_RC NiPGetHostByAddr(const NI_NODEADDR *pNodeAddr, unsigned char numericHost, char *pHostName,
                       unsigned int bufferLen, FILE **ppTF) {
  static const char func[] = "NiPGetHostByAddr";
  struct sockaddr_storage ss = {};
  socklen_t len;
  if (NiIIsIPv4Addr(pNodeAddr)) {
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, pNodeAddr->addr + 12, 4);
    len = sizeof(struct sockaddr_in);
  } else {
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    memcpy(&sin6->sin6_addr, pNodeAddr->addr, 16);
    len = sizeof(struct sockaddr_in6);
  }
  char name[256];
  int gai = getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), len, name, sizeof name, nullptr, 0,
                        numericHost == 1 ? NI_NUMERICHOST : NI_NAMEREQD);
  if (gai != 0) {
    char text[NI_NODEADDR_STR_LEN];
    if (numericHost == 1)
      snprintf(text, sizeof text, "???");
    else
      numeric_text(pNodeAddr, text, sizeof text);
    return NiPGetAddrInfoError(func, "getnameinfo", gai, text, log_flag(NI_TRC_HOST_BY_ADDR));
  }
  size_t n = strlen(name);
  if (n >= bufferLen) {
    NiITrcErr(kModule, __LINE__, ppTF, "NiPGetHostByAddr: name '%s' too long (%d>=%d)\n", name,
              static_cast<int>(n), static_cast<int>(bufferLen));
    return NIETOO_SMALL;
  }
  memcpy(pHostName, name, n + 1);
  if (numericHost != 1) {
    char text[NI_NODEADDR_STR_LEN];
    numeric_text(pNodeAddr, text, sizeof text);
    if (ct_level >= 3) {
      DpLock();
      EntLev = 3;
      DpTrc(ppTF != nullptr ? *ppTF : tf, "%s: addrname of %s is '%s'\n", func, text, name);
      EntLev = 2;
      DpUnlock();
    }
  }
  return KUV_O_K;
}

NI_RC NiPGetServByName(const char *pServName, unsigned short *pServNo, FILE **ppTF, unsigned char setError) {
  static const char func[] = "NiPGetServByName";
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  char name[32];
  to_7bit(pServName != nullptr ? pServName : "", name, sizeof name);
  struct addrinfo *list = nullptr;
  int gai = getaddrinfo(nullptr, name, &hints, &list);
  if (gai != 0)
    return NiPGetServInfoError(func, "getaddrinfo", gai, name, log_flag(NI_TRC_SERV_BY_NAME), setError);
  NI_RC rc = KUV_O_K;
  if (list == nullptr) {
    rc = NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, ppTF, nullptr, "%s: result for '%s' is NULL",
                   func, name);
  } else if (list->ai_family == AF_INET) {
    *pServNo = reinterpret_cast<const struct sockaddr_in *>(list->ai_addr)->sin_port;
  } else if (list->ai_family == AF_INET6) {
    *pServNo = reinterpret_cast<const struct sockaddr_in6 *>(list->ai_addr)->sin6_port;
  } else {
    rc = NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, ppTF, nullptr, "%s: invalid family %d", func,
                   list->ai_family);
  }
  freeaddrinfo(list);
  return rc;
}

NI_RC NiPGetServByPort(unsigned short servNo, char *pServName, unsigned int bufferLen, FILE **ppTF,
                       unsigned char setError) {
  static const char func[] = "NiPGetServByPort";
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = servNo;
  char serv[32];
  char portText[NI_SERVNO_STR_LEN];
  snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(ntohs(servNo)));
  int gai = getnameinfo(reinterpret_cast<struct sockaddr *>(&sin), sizeof sin, nullptr, 0, serv, sizeof serv,
                        NI_NAMEREQD);
  if (gai != 0)
    return NiPGetServInfoError(func, "getnameinfo", gai, portText, log_flag(NI_TRC_SERV_BY_PORT), setError);
  // The system answers a port it has no name for with the number itself.
  size_t n = strlen(serv);
  if (n > 0 && n <= 5 && strspn(serv, "0123456789") == n && atoi(serv) <= 65535)
    return NiPGetServInfoError(func, "getnameinfo", 0, portText, log_flag(NI_TRC_SERV_BY_PORT), setError);
  if (n >= bufferLen) {
    NiITrcErr(kModule, __LINE__, ppTF, "NiPGetServByPort: name '%s' too long (%d>=%d)\n", serv,
              static_cast<int>(n), static_cast<int>(bufferLen));
    return NIETOO_SMALL;
  }
  memcpy(pServName, serv, n + 1);
  if (ct_level >= 3) {
    DpLock();
    EntLev = 3;
    DpTrc(ppTF != nullptr ? *ppTF : tf, "%s: servname of %s is '%s'\n", func, portText, serv);
    EntLev = 2;
    DpUnlock();
  }
  return KUV_O_K;
}
