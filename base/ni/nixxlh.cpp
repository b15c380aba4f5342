// Own-host checks: the own host name (read once, handed out in caller
// buffers), whether an address belongs to this host (a datagram socket is
// bound to it), the verification of the own name's address by a connection
// to itself, a constant-time comparison of texts; and the port rules of the
// system's own services.
#include "base/ni/nixxlh.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "base/dptrc/dptrc.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxhs.h"
#include "base/ni/nixxi.h"
#include "base/si/sixx.h"

namespace {

// Module name passed to every error and trace call in this file.
const char kModule[] = "base/ni/nixxlh";
// Longest text the constant-time comparison looks at.
constexpr size_t kNiMaxPasswordLen = 112;

// The own host name. NI's start reads it before any handle exists; a first
// request from elsewhere may read it too, so the reading is serialised.
std::mutex lh_lock;
// Filled by read_host_name; holds an empty string whenever no name has been read, or after a
// release.
char msHostName[NI_MAX_HOSTNAME_LEN];
// Length of msHostName as counted by strnlen, so it never exceeds the buffer size even if the name
// fills the buffer without a terminator.
unsigned msHostNameLen = 0;
// Set only after a successful read; NiIGetLocalName reads lazily while it is 0.
unsigned char msInitialized = 0;

// Caller must hold lh_lock. On failure the flag stays 0 and the buffer is left empty, so the next
// NiIGetLocalName tries the read again.
NI_RC read_host_name() {
  static const char func[] = "NiILHInit";
  memset(msHostName, 0, sizeof msHostName);
  NI_RC rc = NiPMyHostName(msHostName, sizeof msHostName);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: NiPMyHostName failed (rc=%d)\n", func, rc);
    msHostName[0] = '\0';
    return rc;
  }
  msHostNameLen = static_cast<unsigned>(strnlen(msHostName, sizeof msHostName));
  msInitialized = 1;
  return KUV_O_K;
}

bool loopback(const NI_NODEADDR *a) {
  static const unsigned char mapped127[13] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127};
  return memcmp(a->addr, mapped127, sizeof mapped127) == 0 || memcmp(a->addr, NI_ADDR_LOCAL_I6_INIT.addr, 16) == 0;
}

} // namespace

// Checking the flag and reading under one lock keeps two concurrent callers from both reading. A
// second call without NiILHRelease fails with NIECALL.
NI_RC NiILHInit(void) {
  static const char func[] = "NiILHInit";
  std::lock_guard<std::mutex> guard(lh_lock);
  if (msInitialized)
    return NiIErrSet(NIECALL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: already initialized", func);
  return read_host_name();
}

// After this, the next NiILHInit or NiIGetLocalName reads the host name again.
NI_RC NiILHRelease(void) {
  std::lock_guard<std::mutex> guard(lh_lock);
  msInitialized = 0;
  msHostNameLen = 0;
  memset(msHostName, 0, sizeof msHostName);
  return KUV_O_K;
}

NI_RC NiIGetLocalName(char *buffer, unsigned bufferLen) {
  static const char func[] = "NiIGetLocalName";
  // A length of 0 leaves no room even for the terminator.
  if (buffer == nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                     "buffer == NULL");
  // Example: with name "hostA" (length 5), bufferLen 5 copies "host" and returns NIETOO_SMALL,
  // while bufferLen 6 copies the whole name and returns KUV_O_K.
  if (bufferLen < 1)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                     "bufferLen < 1");
  std::lock_guard<std::mutex> guard(lh_lock);
  if (!msInitialized) {
    NI_RC rc = read_host_name();
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: NiILHInit failed (rc=%d)\n", func, rc);
      return rc;
    }
  }
  // Copies at most bufferLen - 1 bytes, so the terminator written next always fits, even when the
  // name is truncated.
  const unsigned copy = msHostNameLen < bufferLen ? msHostNameLen : bufferLen - 1;
  memcpy(buffer, msHostName, copy);
  buffer[copy] = '\0';
  // The truncated text stays in the buffer; the caller gets both the prefix and NIETOO_SMALL.
  if (bufferLen <= msHostNameLen) {
    NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: %d<=%d", func,
              static_cast<int>(bufferLen), static_cast<int>(msHostNameLen));
    NiITrcErr(kModule, __LINE__, nullptr, "%s: buffer too small (%d<=%d)\n", func, static_cast<int>(bufferLen),
              static_cast<int>(msHostNameLen));
    return NIETOO_SMALL;
  }
  return KUV_O_K;
}

// Returns 1 for a loopback address or for any address a datagram socket can be bound to here;
// returns 0 for the any-addresses, a null pointer, or a socket or bind failure.
unsigned char NiILocalCheck(const NI_NODEADDR *pNodeAddr, FILE **ppTF) {
  static const char func[] = "NiILocalCheck";
  static const unsigned char zero8[8] = {};
  static const unsigned char mappedPrefix[4] = {0, 0, 0xff, 0xff};
  if (pNodeAddr == nullptr) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, ppTF, nullptr, "%s: parameter invalid (%s)", func,
              "pNodeAddr == NULL");
    return 0;
  }
  const unsigned char *a = pNodeAddr->addr;
  bool v4 = false;
  // Only addresses whose first eight bytes are zero can be loopback, any, or IPv4-mapped; all
  // others go straight to an IPv6 bind.
  if (memcmp(a, zero8, 8) == 0) {
    if (loopback(pNodeAddr)) {
      NiITrc(3, ppTF, "%s: local loopback address: %s\n", func, NiAddrToStrStatic(pNodeAddr, 1));
      return 1;
    }
    if (memcmp(a, NI_ADDR_ANY_I4_INIT.addr, 16) == 0 || memcmp(a, NI_ADDR_ANY_I6_INIT.addr, 16) == 0)
      return 0;
    // Bytes 8–11 of 00 00 ff ff mark an IPv4-mapped address; its last four bytes are then bound
    // through an IPv4 socket.
    v4 = memcmp(a + 8, mappedPrefix, 4) == 0;
  }
  SI_SOCK sock = {NI_INVALID_SOCK, 0, 0, 0};
  SI_RC rc = v4 ? SiSocketIPv4(SI_SOCK_DGRAM, &sock) : SiSocketIPv6(SI_SOCK_DGRAM, &sock);
  if (rc != SI_OK) {
    char text[128];
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, ppTF, nullptr, "%s: SiSocket failed (sirc=%d)", func, rc);
    NiITrcErr(kModule, __LINE__, ppTF, "%s: SiSocket failed (sirc=%d;%d-%s)\n", func, rc, sock.lastError,
              SiGetErrorText(sock.lastError, text, sizeof text));
    return 0;
  }
  // Port 0 lets the system pick any free port, so the bind only tests whether the address itself
  // is local.
  const uint16_t port = 0;
  // A bind interrupted by a signal is retried until it gives a real result.
  do {
    rc = SiBind(&sock, v4 ? a + 12 : a, v4 ? 4 : 16, &port);
  } while (rc == SI_EINTR);
  if (rc != SI_OK) {
    char text[128];
    NiITrc(3, ppTF, "%s: SiBind failed (sirc=%d;%d-%s %s)\n", func, rc, sock.lastError,
           SiGetErrorText(sock.lastError, text, sizeof text), NiAddrToStrStatic(pNodeAddr, 1));
  }
  // The socket is closed on both outcomes; only the bind result decides the answer.
  SiClose(&sock);
  return rc == SI_OK ? 1 : 0;
}

int NiLocalCheck(const NI_NODEADDR *pNodeAddr) {
  static const char func[] = "NiLocalCheck";
  // Starts NI on first use; if that fails, NiInit's return code is passed back instead of 0 or 1.
  if (niIsInitialized <= 0) {
    NI_RC rc = NiInit();
    if (rc != KUV_O_K)
      return rc;
  }
  if (pNodeAddr == nullptr) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
              "pNodeAddr == NULL");
    return 0;
  }
  const unsigned char local = NiILocalCheck(pNodeAddr, &tf);
  NiITrc(2, &tf, "%s: address %s is %slocal\n", func, NiAddrToStrStatic(pNodeAddr, 1), local ? "" : "not ");
  return local;
}

namespace {

// Records that the name's address is not the own one.
NI_RC verify_failed(const char *name) {
  // The name is passed both as the error's extra text and in the message.
  return NiIErrSet(NIEMYHOST_VERIFY, kModule, __LINE__, NI_TRC_ERROR, nullptr, name, "verify own hostname '%s' failed",
                   name);
}

} // namespace

// With a null name, resolves the own host name. It then resolves the name to an address and
// listens on that address. Mode 0 accepts once listening succeeds. Any other mode also connects to
// the listener and accepts within timeout, and mode 1 rejects a loopback result. pNodeAddr is
// written only on success.
NI_RC NiIMyAddrVerify(const char *pMyHostName, int timeout, NI_NODEADDR *pNodeAddr, unsigned char mode) {
  static const char func[] = "NiIMyAddrVerify";
  char own[NI_MAX_HOSTNAME_LEN];
  const char *name = pMyHostName;
  NI_RC rc;
  if (name == nullptr) {
    rc = NiIGetLocalName(own, sizeof own);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: getHostName failed (rc=%d)\n", func, rc);
      return rc;
    }
    name = own;
  }
  NiITrc(2, &tf, "--- verify own hostname '%s' -->\n", name);
  NI_NODEADDR addr;
  rc = NiIGetNodeAddr(name, NI_PROTO_FAM_UNSPEC, &addr, NIHS_LOOKUP_NORMAL, &tf);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: getNodeAddr failed ('%s'; rc=%d)\n", func, name, rc);
    return rc;
  }
  if (mode == 1 && loopback(&addr))
    return verify_failed(name);

  char addrText[NI_NODEADDR_STR_LEN + 1];
  NiAddrToStr2(&addr, addrText, sizeof addrText, 1);
  NITAB *lis = nullptr;
  // Starts at 0 and is passed by pointer; the value it holds after NiIListen is the port the
  // connect targets.
  uint16_t port = 0;
  rc = NiIListen(&addr, &port, 0, 0, 0, &lis, NI_SO_REUSEADDR_DEFAULT);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: NiIListen failed ('%s'; %s; rc=%d)\n", func, name, addrText, rc);
    return rc;
  }
  if (mode == 0) {
    NiITrc(2, &tf, "<-- verify own hostname o.k. ---\n");
    // In mode 0, a successful listen on the resolved address is taken as proof; no connection is
    // made.
    NiICloseHandle(lis, 1, 0);
    if (pNodeAddr != nullptr)
      *pNodeAddr = addr;
    return KUV_O_K;
  }

  NITAB *con = nullptr;
  rc = NiIConnect(&addr, port, NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6, timeout, &tf, &con);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: NiIConnect failed ('%s'; %s%c%d; %dms; rc=%d)\n", func, name,
              addrText, NiIGetAddrPortSep(addrText), static_cast<int>(ntohs(port)), timeout, rc);
    NiICloseHandle(lis, 1, 0);
    // A pending connect has already produced a handle, which must be closed here.
    if (rc == NIECONN_PENDING && con != nullptr)
      NiICloseHandle(con, 0, 0);
    // Only a refused connection is reported as a failed verification; other connect errors are
    // returned unchanged.
    return rc == NIECONN_REFUSED ? verify_failed(name) : rc;
  }
  NITAB *acc = nullptr;
  rc = NiIAccept2(lis, timeout, &tf, &acc, 0);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: NiIAccept failed ('%s'; %s%c%d; %dms; rc=%d)\n", func, name,
              addrText, NiIGetAddrPortSep(addrText), static_cast<int>(ntohs(port)), timeout, rc);
    NiICloseHandle(lis, 1, 0);
    NiICloseHandle(con, 0, 0);
    // An ACL denial can still leave an accepted handle that needs closing.
    if (rc == NIEACLDENY && acc != nullptr)
      NiICloseHandle(acc, 0, 0);
    // An accept timeout counts as a failed verification, since the connection never reached the
    // listener.
    return rc == NIETIMEOUT ? verify_failed(name) : rc;
  }
  NiITrc(2, &tf, "<-- verify own hostname o.k. ---\n");
  NiICloseHandle(lis, 1, 0);
  NiICloseHandle(con, 0, 0);
  NiICloseHandle(acc, 0, 0);
  if (pNodeAddr != nullptr)
    *pNodeAddr = addr;
  return KUV_O_K;
}

// Returns KUV_O_K only when both texts are equal, otherwise NIEINTERN (also for a user text over
// 112 chars). Run time depends on the user text's length, not on where it differs.
NI_RC NiITimeConstPasswordCheck(const char *pRefPw, const char *pUserPw) {
  static const char func[] = "NiITimeConstPasswordCheck";
  if (pRefPw == nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                     "pRefPw == NULL");
  if (pUserPw == nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                     "pUserPw == NULL");
  // Reads at most 113 chars, so an overlong or unterminated user text is detected without scanning
  // past the limit.
  const size_t userLen = strnlen(pUserPw, kNiMaxPasswordLen + 1);
  if (userLen > kNiMaxPasswordLen)
    return NIEINTERN;
  const size_t refLen = strnlen(pRefPw, kNiMaxPasswordLen + 1);
  // Every position of the user's text is looked at, whatever differed before;
  // the reference is read within its length only.
  unsigned diff = userLen == refLen ? 0u : 1u;
  for (size_t i = 0; i < userLen; ++i) {
    const unsigned char ref = i < refLen ? static_cast<unsigned char>(pRefPw[i]) : 0;
    diff |= static_cast<unsigned>(static_cast<unsigned char>(pUserPw[i]) ^ ref);
  }
  return diff == 0 ? KUV_O_K : NIEINTERN;
}

// ---- port rules of the own services ------------------------------------------------------

namespace {
// Ports of the own services: 3200–3399 for the plain names, 4700–4899 for the names ending in 's'.
bool own_port(unsigned p) { return (p >= 3200 && p <= 3399) || (p >= 4700 && p <= 4899); }
bool digit(char c) { return c >= '0' && c <= '9'; }
} // namespace

// Accepts "kuvdpNN" or "kuvgwNN", optionally with a trailing 's', or a number of 1–4 digits inside
// own_port's ranges. Example: "kuvgw05s" and "3201" pass, "kuvxx01" and "5000" do not; a null name
// has length 0 and fails.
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
  // The port arrives in network byte order and is converted before the range test.
  const unsigned p = ntohs(port);
  const bool ok = own_port(p);
  NiITrc(2, &tf, "%s: %u %s\n", "NiIKuvNetServNoCheck", p, ok ? "OK" : "not supported");
  return ok ? 1 : 0;
}

unsigned char NiIGetCalcNetServNoForServName(const char *name, uint16_t *pPort) {
  static const char func[] = "NiIGetCalcNetServNoForServName";
  // name must not be null, because strlen is called on it before any check.
  const size_t len = strlen(name);
  unsigned port = 0;
  unsigned nn = 0;
  // Only names of the rule form ("kuv" + kind + two digits [+ 's']) get a port.
  if ((len == 7 || len == 8) && digit(name[5]) && digit(name[6])) {
    // Example: "kuvdp01" gives nn 1 and port 3201; "kuvgw12s" gives nn 12 and port 4800 + 12 =
    // 4812.
    nn = static_cast<unsigned>((name[5] - '0') * 10 + (name[6] - '0'));
    if (strncmp(name + 3, "dp", 2) == 0)
      port = (len == 8 ? 4700 : 3200) + nn;
    else if (strncmp(name + 3, "gw", 2) == 0)
      port = (len == 8 ? 4800 : 3300) + nn;
  }
  NiITrc(2, &tf, "%s: %s -> %u %s (NN %02u)\n", func, name, port, port != 0 ? "OK" : "unknown", nn);
  // pPort is left untouched when no port was derived; on success it gets the port in network byte
  // order.
  if (port == 0)
    return 0;
  *pPort = htons(static_cast<uint16_t>(port));
  return 1;
}

// Inverse of NiIGetCalcNetServNoForServName. Example: port 4805 lies in 4700–4799 and gives
// "kuvdp05s". The buffer must hold at least need bytes: 9 for the plain forms, 10 for the 's'
// forms.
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
