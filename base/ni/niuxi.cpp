// Platform name resolution over getaddrinfo and getnameinfo, and the
// addresses of the local interfaces.
#include "base/ni/niuxi.h"

#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixxi.h"
#include "krn/kuv/err.h"

namespace {

const char kModule[] = "base/ni/niuxi";

// Texts cross to the resolver as 7-bit text: other bytes become '#'.
void to_7bit(const char *in, char *out, size_t size) {
  // Copies at most size - 1 bytes, so a longer input is cut and out always ends with a terminator;
  // size must be at least 1. Example: "h\xE9st" with size 8 comes out as "h#st".
  size_t i = 0;
  for (; in[i] != '\0' && i + 1 < size; ++i)
    out[i] = (static_cast<unsigned char>(in[i]) & 0x80) != 0 ? '#' : in[i];
  out[i] = '\0';
}

// Gives 1 or 0 for one bit of niTraceMask; the lookups below pass it as the log flag that the
// error helpers hand to ErrSetSys.
unsigned char log_flag(int bit) { return (niTraceMask >> bit) & 1; }

// An IPv4 address sits in bytes 12 to 15 and is printed dotted. Any other address is printed as
// eight hex groups without zero compression, so fe80::1 prints as fe80:0:0:0:0:0:0:1.
void numeric_text(const NI_NODEADDR *addr, char *out, size_t size) {
  const unsigned char *a = addr->addr;
  if (NiIIsIPv4Addr(addr)) {
    snprintf(out, size, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    return;
  }
  snprintf(out, size, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3], a[4] << 8 | a[5],
           a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15]);
}

// The resolver's answers, at trace level 3.
void trace_address_info(const struct addrinfo *list, const char *pHostName, FILE **ppTF) {
  // Returns before doing any work unless the global trace level is at least 3.
  if (ct_level < 3)
    return;
  NiITrc(3, ppTF, "addrinfo of '%s':\n", pHostName);
  int i = 0;
  for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next, ++i) {
    char line[512];
    char addr[NI_NODEADDR_STR_LEN];
    int n;
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      // For IPv4 only bytes 12 to 15 are filled, and the other bytes keep this initializer's
      // values; for IPv6 all 16 bytes are overwritten.
      NI_NODEADDR a = NI_ADDR_ANY_I4_INIT;
      unsigned port;
      if (ai->ai_family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
        memcpy(a.addr + 12, &sin->sin_addr, 4);
        port = ntohs(sin->sin_port);
      } else {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr);
        memcpy(a.addr, &sin6->sin6_addr, 16);
        port = ntohs(sin6->sin6_port);
      }
      numeric_text(&a, addr, sizeof addr);
      // The port is turned from network into host order, and NiIGetAddrPortSep chooses the
      // separator from the address text.
      n = snprintf(line, sizeof line, "%d: %s%c%u ", i, addr, NiIGetAddrPortSep(addr), port);
    } else {
      // Other families print their family number and a port of zero.
      n = snprintf(line, sizeof line, "%d: <unknown family %d>%c%d ", i, ai->ai_family, ':', 0);
    }
    // n counts the bytes written so far, and each later snprintf writes at line + n into the space
    // that is left.
    if (ai->ai_canonname != nullptr)
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "'%s' ", ai->ai_canonname);
    const char *type = ai->ai_socktype == SOCK_STREAM ? "STREAM " : ai->ai_socktype == SOCK_DGRAM ? "DGRAM "
                       : ai->ai_socktype == SOCK_RAW ? "RAW " : nullptr;
    if (type != nullptr)
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s", type);
    else
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "<unknown socket type %d> ", ai->ai_socktype);
    // The numbers in brackets are the raw flags, family, socket type, protocol and address length
    // of the entry.
    NiITrc(3, ppTF, "%s(%d-%d-%d-%d-%d)\n", line, ai->ai_flags, ai->ai_family, ai->ai_socktype, ai->ai_protocol,
           static_cast<int>(ai->ai_addrlen));
  }
}

} // namespace

// An EAI_NONAME or zero code becomes NIEHOST_UNKNOWN, with 0 recorded as the system error. Any
// other resolver code becomes NIEINTERN, with that code recorded. The error is always set.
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

// Works like NiPGetAddrInfoError, but EAI_SERVICE also counts as unknown. The error is recorded
// only when setError is 1, while the return code is the same either way.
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

// *pCount is the capacity of pNodeAddrList on entry and the number of results on return. Example:
// capacity 2 and three IPv4 answers store two addresses, set *pCount to 3 and return NIETOO_SMALL.
// A successful lookup that stores nothing returns NIEHOST_UNKNOWN.
NI_RC NiPGetHostByName(const char *pHostName, unsigned char ipv4Only, unsigned char numericOnly,
                       NI_NODEADDR *pNodeAddrList, unsigned int *pCount, char *pCanonName,
                       unsigned int canonLen, FILE **ppTF) {
  static const char func[] = "NiPGetHostByName";
  struct addrinfo hints = {};
  // Only the value 1 means IPv4 only; any other value asks for both families.
  hints.ai_family = ipv4Only == 1 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW; // one answer per address
  if (numericOnly == 1)
    hints.ai_flags |= AI_NUMERICHOST;
  if (pCanonName != nullptr)
    hints.ai_flags |= AI_CANONNAME;
  char name[1024];
  // A null host name is looked up as the empty string, and names longer than 1023 bytes are cut.
  to_7bit(pHostName != nullptr ? pHostName : "", name, sizeof name);
  struct addrinfo *list = nullptr;
  // No service is given, so the ports in the results stay zero.
  int gai = getaddrinfo(name, nullptr, &hints, &list);
  if (gai != 0)
    return NiPGetAddrInfoError(func, "getaddrinfo", gai, name, log_flag(NI_TRC_HOST_BY_NAME));
  trace_address_info(list, name, ppTF);

  // The canonical name is taken from the first entry only, as an empty string if there is none,
  // and is cut to canonLen - 1 characters.
  if (pCanonName != nullptr && canonLen > 0) {
    const char *canon = list != nullptr && list->ai_canonname != nullptr ? list->ai_canonname : "";
    snprintf(pCanonName, canonLen, "%s", canon);
  }
  // Capacity is read before *pCount is reused as the output.
  unsigned int capacity = *pCount;
  unsigned int stored = 0;
  const struct addrinfo *ai = list;
  // The loop stops once capacity is reached, leaving ai at the first entry not stored; the check
  // after the loop depends on that.
  for (; ai != nullptr && stored < capacity; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
      pNodeAddrList[stored++] = NiTransIPv4ToNode(sin->sin_addr.s_addr);
    } else if (ai->ai_family == AF_INET6) {
      // IPv6 entries skipped in IPv4-only mode do not use up a slot.
      if (ipv4Only == 1) {
        NiITrc(2, ppTF, "%s: found unwanted family %d\n", func, ai->ai_family);
        continue;
      }
      const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr);
      memcpy(pNodeAddrList[stored++].addr, &sin6->sin6_addr, 16);
    } else {
      // Entries of other families are skipped with a warning, written to the caller's trace file
      // if one is given and to tf otherwise.
      DpTrcWarnAt(ppTF != nullptr ? *ppTF : tf, kModule, __LINE__, "%s: invalid family %d for host %s\n", func,
                  ai->ai_family, name);
    }
  }
  NI_RC rc = KUV_O_K;
  // ai is non-null only when the list outlasted the capacity. The rest is counted without any
  // family filter, so the total can include entries that would not have been stored.
  if (ai != nullptr) {
    unsigned int left = 0;
    for (; ai != nullptr; ai = ai->ai_next)
      ++left;
    *pCount = stored + left;
    rc = NIETOO_SMALL;
  } else {
    *pCount = stored;
    // The lookup succeeded but gave nothing usable, for example only unknown families.
    if (stored == 0)
      rc = NIEHOST_UNKNOWN;
  }
  // The list is freed on every path after a successful getaddrinfo.
  freeaddrinfo(list);
  return rc;
}

// NI_NAMEREQD makes getnameinfo fail when the address has no name, instead of returning the
// numeric form. With numericHost equal to 1, the numeric text itself is the result.
NI_RC NiPGetHostByAddr(const NI_NODEADDR *pNodeAddr, unsigned char numericHost, char *pHostName,
                       unsigned int bufferLen, FILE **ppTF) {
  static const char func[] = "NiPGetHostByAddr";
  // The storage is zeroed, so the port and the IPv6 scope and flow fields are zero.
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
  // Room is needed for the terminator, so a 10-character name needs a bufferLen of at least 11.
  if (n >= bufferLen) {
    NiITrcErr(kModule, __LINE__, ppTF, "NiPGetHostByAddr: name '%s' too long (%d>=%d)\n", name,
              static_cast<int>(n), static_cast<int>(bufferLen));
    return NIETOO_SMALL;
  }
  memcpy(pHostName, name, n + 1);
  // Only name lookups are traced; a numeric result is not.
  if (numericHost != 1) {
    char text[NI_NODEADDR_STR_LEN];
    numeric_text(pNodeAddr, text, sizeof text);
    if (ct_level >= 3) {
      // EntLev is raised to 3 under DpLock so that this one line is traced at level 3, then set to
      // 2.
      DpLock();
      EntLev = 3;
      DpTrc(ppTF != nullptr ? *ppTF : tf, "%s: addrname of %s is '%s'\n", func, text, name);
      EntLev = 2;
      DpUnlock();
    }
  }
  return KUV_O_K;
}

// Only the first entry is used. *pServNo gets the port exactly as it is in the socket address, in
// network byte order and not converted.
NI_RC NiPGetServByName(const char *pServName, unsigned short *pServNo, FILE **ppTF, unsigned char setError) {
  static const char func[] = "NiPGetServByName";
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Service names longer than 31 bytes are cut.
  char name[32];
  to_7bit(pServName != nullptr ? pServName : "", name, sizeof name);
  struct addrinfo *list = nullptr;
  // With a null node, the answers carry the port of the named service, and only that port is read.
  int gai = getaddrinfo(nullptr, name, &hints, &list);
  if (gai != 0)
    return NiPGetServInfoError(func, "getaddrinfo", gai, name, log_flag(NI_TRC_SERV_BY_NAME), setError);
  trace_address_info(list, name, ppTF);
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

// servNo is expected in network byte order: it goes into sin_port unchanged and is turned with
// ntohs only for the message text.
NI_RC NiPGetServByPort(unsigned short servNo, char *pServName, unsigned int bufferLen, FILE **ppTF,
                       unsigned char setError) {
  static const char func[] = "NiPGetServByPort";
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = servNo;
  char serv[32];
  char portText[NI_SERVNO_STR_LEN];
  // The port in decimal host order, used in the error and trace texts.
  snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(ntohs(servNo)));
  int gai = getnameinfo(reinterpret_cast<struct sockaddr *>(&sin), sizeof sin, nullptr, 0, serv, sizeof serv,
                        NI_NAMEREQD);
  if (gai != 0)
    return NiPGetServInfoError(func, "getnameinfo", gai, portText, log_flag(NI_TRC_SERV_BY_PORT), setError);
  // The system answers a port it has no name for with the number itself.
  size_t n = strlen(serv);
  // Example: port 12345 with no service entry gets "12345" back, which passes every test here. It
  // is reported with code 0, so the result is NIESERV_UNKNOWN.
  if (n > 0 && n <= 5 && strspn(serv, "0123456789") == n && atoi(serv) <= 65535)
    return NiPGetServInfoError(func, "getnameinfo", 0, portText, log_flag(NI_TRC_SERV_BY_PORT), setError);
  // As in NiPGetHostByAddr, the name plus its terminator must fit in bufferLen.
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

// ---- local interfaces -------------------------------------------------------------------------

namespace {

// One address collected before it is copied out. up is 1 or 0, and name keeps at most 16
// characters of the interface name.
struct LocalAddr {
  NI_NODEADDR addr;
  unsigned char up;
  char name[17];
};

// Compares all of the first 8 bytes, so only addresses under fe80::/64 match.
bool is_link_local(const NI_NODEADDR &a) {
  static const unsigned char prefix[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
  return memcmp(a.addr, prefix, sizeof prefix) == 0;
}

// The interface list, grown by step bytes until two calls in a row give the
// same length.
NI_RC read_ifconf(const char *func, int fd, std::vector<char> *buf, int *length, size_t size = 4000,
                  size_t step = 400) {
  // last is -1 until a call succeeds. Before that, EINVAL just grows the buffer and tries again.
  // Any other errno, or EINVAL after a success, ends with NIEINTERN. Example: 3200 bytes at size
  // 4000 and again 3200 at 4400 returns a length of 3200.
  int last = -1;
  for (;;) {
    try {
      // The buffer is reallocated and zeroed each round, and an allocation failure becomes
      // NIEINTERN.
      buf->assign(size, 0);
    } catch (const std::bad_alloc &) {
      NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: malloc failed for %d bytes", func,
                static_cast<int>(size));
      return NIEINTERN;
    }
    struct ifconf ifc;
    ifc.ifc_len = static_cast<int>(size);
    ifc.ifc_buf = buf->data();
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
      if (errno != EINVAL || last != -1) {
        int err = errno;
        ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kModule, __LINE__, 1, NI_EINTERN_STR, NIEINTERN,
                  "%s: ioctl failed (%d)", "ioctl", err, func, err);
        DpTrcErrAt(tf, kModule, __LINE__, "%s: ioctl failed (%d: %s)\n", func, err, strerror(err));
        return NIEINTERN;
      }
    } else if (ifc.ifc_len == last) {
      *length = last;
      return KUV_O_K;
    } else {
      last = ifc.ifc_len;
    }
    // The loop has no size limit; it ends only on two equal lengths in a row or on an error.
    size += step;
  }
}

void add_addr(std::vector<LocalAddr> *out, const NI_NODEADDR &addr, unsigned char up, const char *name) {
  LocalAddr l;
  l.addr = addr;
  l.up = up;
  snprintf(l.name, sizeof l.name, "%s", name);
  out->push_back(l);
}

// The interface's address with its up flag (asked of the system; up when
// that fails); an interface that is down is left out unless flags are kept.
void add_interface(const char *func, int fd, const char *ifName, const NI_NODEADDR &a, bool keepFlags,
                   std::vector<LocalAddr> *found) {
  char name[IFNAMSIZ + 1];
  // ifr_name need not be terminated when it is full, so at most IFNAMSIZ characters are copied.
  snprintf(name, sizeof name, "%.*s", IFNAMSIZ, ifName);
  unsigned char up = 1;
  struct ifreq flagReq;
  memset(&flagReq, 0, sizeof flagReq);
  memcpy(flagReq.ifr_name, ifName, IFNAMSIZ);
  // If the flags cannot be read, up stays 1 and the failure is only traced.
  if (ioctl(fd, SIOCGIFFLAGS, &flagReq) < 0)
    NiITrc(2, &tf, "%s: ioctl failed for '%s' (%d: %s)\n", func, name, errno, strerror(errno));
  else
    up = (flagReq.ifr_flags & IFF_UP) != 0;
  // keepFlags is set when the caller wants up states; down interfaces are then kept with up 0.
  if (!keepFlags && !up)
    return;
  add_addr(found, a, up, name);
}

// An IPv4 datagram socket to ask the interfaces with.
bool open_dgram(const char *func, SI_SOCK *sock) {
  // On success the caller owns the socket and must close it with SiClose.
  SI_RC sirc = SiSocketIPv4(SI_SOCK_DGRAM, sock);
  if (sirc == SI_OK)
    return true;
  char text[128];
  NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: SiSocketIPv4 failed (sirc=%d)", func,
            sirc);
  NiITrcErr(kModule, __LINE__, nullptr, "%s: SiSocketIPv4 failed (sirc=%d;%d-%s)\n", func, sirc, sock->lastError,
            SiGetErrorText(sock->lastError, text, sizeof text));
  return false;
}

#ifndef KUV_MACOS
// "/proc/net/if_inet6": every address listed counts as up.
void read_ipv6_file(std::vector<LocalAddr> *out, unsigned char withLinkLocal) {
  // Each line holds the address as 32 hex digits read as four words, then the interface index,
  // prefix length, scope and flags in hex, then the device name.
  static const char path[] = "/proc/net/if_inet6";
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    NiITrc(1, &tf, "%s: could not open file '%s' (errno=%d)\n", "NiPParseIPv6File", path, errno);
    return;
  }
  unsigned w[4];
  unsigned index, prefix, scope, flags;
  char dev[21];
  // Reading stops at end of file or at the first line that does not yield all nine fields.
  while (fscanf(f, "%08x%08x%08x%08x %02x %02x %02x %02x %20s\n", &w[0], &w[1], &w[2], &w[3], &index, &prefix,
                &scope, &flags, dev) == 9) {
    NI_NODEADDR a;
    for (int i = 0; i < 4; ++i) {
      // htonl puts each word back into byte order, so 0xfe800000 becomes the bytes fe 80 00 00.
      uint32_t net = htonl(w[i]);
      memcpy(a.addr + 4 * i, &net, 4);
    }
    if (!withLinkLocal && is_link_local(a))
      continue;
    add_addr(out, a, 1, dev);
  }
  fclose(f);
}
#endif

// The first listSize interfaces into the caller's lists; the count covers all.
NI_RC store_found(const char *func, const std::vector<LocalAddr> &found, NI_NODEADDR *pNodeAddrList,
                  unsigned char *pUpList, unsigned listSize, unsigned *pCount) {
  // Every address is reported in the count, but at most listSize are copied. Example: 5 found with
  // listSize 3 copies three, sets *pCount to 5 and still returns KUV_O_K.
  NiITrc(3, &tf, "%s: got %d interface(s) from operating system\n", func, static_cast<int>(found.size()));
  if (found.size() > listSize)
    NiITrc(3, &tf, "returning only the first %d\n", listSize);
  for (unsigned i = 0; i < found.size() && i < listSize; ++i) {
    pNodeAddrList[i] = found[i].addr;
    // The up list is optional and is filled only when given.
    if (pUpList != nullptr)
      pUpList[i] = found[i].up;
    char text[NI_NODEADDR_STR_LEN];
    numeric_text(&found[i].addr, text, sizeof text);
    NiITrc(3, &tf, "\t\t[%2d-%-8s] IPv%c-Address: %s%s\n", i, found[i].name,
           NiIIsIPv4Addr(&found[i].addr) ? '4' : '6', text,
           pUpList == nullptr ? "" : (found[i].up ? " UP" : " DOWN"));
  }
  *pCount = static_cast<unsigned>(found.size());
  return KUV_O_K;
}

} // namespace

namespace {

#ifdef KUV_MACOS
// macOS: IPv4 and IPv6 addresses both come from the interface list, whose
// records carry their address length (max(32, 16 + length) bytes each).
constexpr size_t kIfconfStart = 3200, kIfconfStep = 320;

void collect_interfaces(const char *func, int fd, const std::vector<char> &buf, int length,
                        unsigned char withLinkLocal, bool keepFlags, std::vector<LocalAddr> *found) {
  // IPv6 records are taken only when bit 4 of NI_USE_IP_PROTO is set.
  const bool withIPv6 = (NI_USE_IP_PROTO & 4) != 0;
  for (int off = 0; off + static_cast<int>(sizeof(struct ifreq)) <= length;) {
    struct ifreq req;
    memcpy(&req, buf.data() + off, sizeof req);
    const int addrLen = req.ifr_addr.sa_len;
    const int family = req.ifr_addr.sa_family;
    // Each record starts with a 16-byte name, and the address must lie fully inside the returned
    // length to be used.
    const bool whole = off + 16 + addrLen <= length;
    NI_NODEADDR a = NI_ADDR_ANY_I4_INIT;
    bool take = false;
    if (family == AF_INET && addrLen >= static_cast<int>(sizeof(struct sockaddr_in)) && whole) {
      struct sockaddr_in sin;
      memcpy(&sin, buf.data() + off + 16, sizeof sin);
      memcpy(a.addr + 12, &sin.sin_addr, 4);
      take = true;
    } else if (family == AF_INET6 && withIPv6 && addrLen >= static_cast<int>(sizeof(struct sockaddr_in6)) && whole) {
      struct sockaddr_in6 sin6;
      memcpy(&sin6, buf.data() + off + 16, sizeof sin6);
      memcpy(a.addr, &sin6.sin6_addr, 16);
      take = withLinkLocal || !is_link_local(a);
    }
    // Example: a 28-byte sockaddr_in6 advances by 44 bytes, and a 16-byte sockaddr_in by 32.
    off += addrLen + 16 > 32 ? addrLen + 16 : 32;
    if (take)
      add_interface(func, fd, req.ifr_name, a, keepFlags, found);
  }
}
#else
constexpr size_t kIfconfStart = 4000, kIfconfStep = 400;

// The interface list carries IPv4 addresses; IPv6 ones come from the
// kernel's address file.
void collect_interfaces(const char *func, int fd, const std::vector<char> &buf, int length,
                        unsigned char withLinkLocal, bool keepFlags, std::vector<LocalAddr> *found) {
  // Here the records have a fixed size of sizeof(struct ifreq), and only IPv4 records are used.
  for (int off = 0; off + static_cast<int>(sizeof(struct ifreq)) <= length; off += sizeof(struct ifreq)) {
    struct ifreq req;
    memcpy(&req, buf.data() + off, sizeof req);
    if (req.ifr_addr.sa_family != AF_INET)
      continue;
    struct sockaddr_in sin;
    memcpy(&sin, &req.ifr_addr, sizeof sin);
    NI_NODEADDR a = NI_ADDR_ANY_I4_INIT;
    memcpy(a.addr + 12, &sin.sin_addr, 4);
    add_interface(func, fd, req.ifr_name, a, keepFlags, found);
  }
  // IPv6 addresses are appended after all IPv4 ones, and only when bit 4 of NI_USE_IP_PROTO is
  // set.
  if ((NI_USE_IP_PROTO & 4) != 0)
    read_ipv6_file(found, withLinkLocal);
}
#endif

} // namespace

// Opens a datagram socket, reads the interface list, collects the addresses, and closes the socket
// before storing. A non-null pUpList also keeps interfaces that are down. *pCount is left
// unchanged on failure.
NI_RC NiPGetNodeAddrList(NI_NODEADDR *pNodeAddrList, unsigned char *pUpList, unsigned listSize,
                         unsigned char withLinkLocal, unsigned *pCount) {
  static const char func[] = "NiPGetNodeAddrList";
  SI_SOCK sock;
  if (!open_dgram(func, &sock))
    return NIEINTERN;
  std::vector<char> buf;
  int length = 0;
  NI_RC rc = read_ifconf(func, sock.socketNo, &buf, &length, kIfconfStart, kIfconfStep);
  std::vector<LocalAddr> found;
  if (rc == KUV_O_K)
    collect_interfaces(func, sock.socketNo, buf, length, withLinkLocal, pUpList != nullptr, &found);
  // The socket is closed on both the error path and the success path.
  SiClose(&sock);
  if (rc != KUV_O_K)
    return rc;
  return store_found(func, found, pNodeAddrList, pUpList, listSize, pCount);
}

#ifdef KUV_MACOS

// There is no MAC lookup on this platform: the call reports zero addresses and succeeds.
NI_RC NiPGetMacAddrList(NI_MACADDR *, unsigned, unsigned *pCount) {
  NiITrcErr(kModule, __LINE__, nullptr, "%s: no implementation on this platform (%s)\n", "NiPGetMacAddrList",
            "Apple Macintosh with Mac OS X (Darwin) INTEL x86_64");
  *pCount = 0;
  return KUV_O_K;
}

#else

// Asks each IPv4 interface record for its hardware address and skips all-zero ones. Addresses
// beyond listSize are counted but not copied. A failed ioctl ends the loop with NIEINTERN and
// leaves *pCount unchanged.
NI_RC NiPGetMacAddrList(NI_MACADDR *pMacAddrList, unsigned listSize, unsigned *pCount) {
  static const char func[] = "NiPGetMacAddrList";
  SI_SOCK sock;
  if (!open_dgram(func, &sock))
    return NIEINTERN;
  std::vector<char> buf;
  int length = 0;
  // Uses the default start size of 4000 and step of 400.
  NI_RC rc = read_ifconf(func, sock.socketNo, &buf, &length);
  unsigned count = 0;
  for (int off = 0; rc == KUV_O_K && off + static_cast<int>(sizeof(struct ifreq)) <= length;
       off += sizeof(struct ifreq)) {
    struct ifreq req;
    memcpy(&req, buf.data() + off, sizeof req);
    if (req.ifr_addr.sa_family != AF_INET)
      continue;
    struct ifreq hw;
    memset(&hw, 0, sizeof hw);
    memcpy(hw.ifr_name, req.ifr_name, IFNAMSIZ);
    if (ioctl(sock.socketNo, SIOCGIFHWADDR, &hw) < 0) {
      const int err = errno;
      rc = NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: ioctl failed (%d)", func,
                     err);
      break;
    }
    const unsigned char *m = reinterpret_cast<const unsigned char *>(hw.ifr_hwaddr.sa_data);
    static const unsigned char zero[6] = {};
    if (memcmp(m, zero, 6) == 0)
      continue;
    NiITrc(3, &tf, "%s: %d: fam=%d; %02x:%02x:%02x:%02x:%02x:%02x\n", func, static_cast<int>(count),
           hw.ifr_hwaddr.sa_family, m[0], m[1], m[2], m[3], m[4], m[5]);
    // count keeps growing past listSize, so the caller learns the full number.
    if (count < listSize)
      memcpy(pMacAddrList[count].addr, m, 6);
    ++count;
  }
  SiClose(&sock);
  if (rc != KUV_O_K)
    return rc;
  *pCount = count;
  return KUV_O_K;
}

#endif

NI_RC NiPMyHostName(char *pHostName, unsigned bufferLen) {
  // gethostname need not terminate a cut name, so the last byte is forced to zero afterward. A
  // bufferLen of 0 writes nothing.
  if (gethostname(pHostName, bufferLen) != 0) {
    const int err = errno;
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kModule, __LINE__, 1, NI_EINTERN_STR, NIEINTERN, "%s: gethostname failed",
              "gethostname", err, "NiPMyHostName");
    DpSysErr(tf, "%s: gethostnameU failed\n", "NiPMyHostName");
    return NIEINTERN;
  }
  if (bufferLen > 0)
    pHostName[bufferLen - 1] = '\0';
  return KUV_O_K;
}

NI_RC NiPGetPid(unsigned *pPid) {
  *pPid = static_cast<unsigned>(getpid());
  return KUV_O_K;
}
