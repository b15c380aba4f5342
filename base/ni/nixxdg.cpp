// The NI API of datagram handles: connected and unconnected datagram
// sockets, their sends and receives, and multicast membership.
#include "base/ni/nixx.h"

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "base/ni/nibuf.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxacl.h"
#include "base/ni/nixxhs.h"
#include "base/ni/nixxi.h"
#include "base/ni/nixxlh.h"
#include "base/ni/nixxri.h"
#include "krn/kuv/err.h"

namespace {

const char kModule[] = "base/ni/nixx";

} // namespace

// ---- datagram and multicast handles --------------------------------------------------------

namespace {

// Accepts only sockets of the IPv4 or IPv6 family and of datagram type; each failed test is
// reported by its text and its result is returned as is.
NI_RC dg_socket(const NITAB *h, const char *func) {
  if (h->con.mSocket.family != SI_AF_INET && h->con.mSocket.family != SI_AF_INET6)
    return NiIParamInvalid(kModule, func,
                           "pHdl->con.mSocket.family != SI_AF_INET && pHdl->con.mSocket.family != SI_AF_INET6");
  if (h->con.mSocket.type != SI_SOCK_DGRAM)
    return NiIParamInvalid(kModule, func, "pHdl->con.mSocket.type != SI_SOCK_DGRAM");
  return KUV_O_K;
}

// The frame of the datagram calls: the handle, the pointers (each null one
// named by its test), the state, the family and the type.
NITAB *dg_hdl(NI_HDL hdl, const char *func, std::initializer_list<std::pair<const void *, const char *>> pointers,
              NI_RC *pRc) {
  *pRc = NIEINVAL;
  // Checks run in a fixed order (handle, then each pointer in list order, then state, then
  // socket), so only the first failure is reported; with both pointers null, NiDgHdlSendTo reports
  // "pNodeAddr == NULL" alone.
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return nullptr;
  // A null pointer or a wrong state returns null with *pRc still NIEINVAL, since the result of
  // NiIParamInvalid is dropped here; only a socket failure passes its own code on through *pRc.
  for (const auto &p : pointers)
    if (p.first == nullptr) {
      NiIParamInvalid(kModule, func, p.second);
      return nullptr;
    }
  if (h->mType != NI_DG_UNCONNECTED && h->mType != NI_DG_CONNECTED) {
    NiIParamInvalid(kModule, func, "pHdl->mType != NI_DG_UNCONNECTED && pHdl->mType != NI_DG_CONNECTED");
    return nullptr;
  }
  *pRc = dg_socket(h, func);
  return *pRc == KUV_O_K ? h : nullptr;
}

// An IPv4-mapped address needs an IPv4 socket.
NI_RC dg_ipv4_fits(const NITAB *h, const NI_NODEADDR *pNodeAddr, const char *func, const char *test) {
  // A null address passes, so a bind without an address is never refused here; an IPv6 socket
  // given an IPv4-mapped address is refused.
  if (pNodeAddr != nullptr && NiIIsIPv4Addr(pNodeAddr) && h->con.mSocket.family != SI_AF_INET)
    return NiIParamInvalid(kModule, func, test);
  return KUV_O_K;
}

// "address<sep>port" of a destination, for failure records.
void dg_peer_text(const NI_NODEADDR *pAddr, uint16_t portHost, char *text, size_t size) {
  if (NiAddrToStr(pAddr, text, static_cast<unsigned>(size), 0) != KUV_O_K)
    snprintf(text, size, "???");
  NiIAddAddrPortSep(text, size);
  const size_t used = strlen(text);
  // The buffer has 16 bytes beyond the address length, room for the separator and a port of at
  // most five digits.
  snprintf(text + used, size - used, "%u", static_cast<unsigned>(portHost));
}

// Handles with trace level 1 trace their traffic at level 1, all others at level 2.
int dg_level(const NITAB *h) { return h->mTrace == 1 ? 1 : 2; }

// One whole datagram to the peer (address null) or to an address.
NI_RC dg_send(NITAB *h, const NI_NODEADDR *pAddr, uint16_t portNet, const void *pData, int dataLen, int *pSent,
              const char *func) {
  SI_SOCK *sock = &h->con.mSocket;
  unsigned char raw[SI_UDS_PATH_LEN];
  uint32_t rawLen = 0;
  // Without an address the peer stored by NiDgHdlConnect is the destination; its port is already
  // in network order, as is portNet.
  const NI_NODEADDR *peer = pAddr != nullptr ? pAddr : &h->con.mPeerAddr;
  const uint16_t peerPort = pAddr != nullptr ? portNet : h->con.mPeerPort;
  // The raw socket address is built only for an explicit destination; for a connected send raw and
  // rawLen stay unused.
  if (pAddr != nullptr) {
    NI_RC rc = NiIMakeSockAddr(h, sock, pAddr, portNet, raw, &rawLen);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiIMakeSockAddr failed (rc=%d)\n", func, rc);
      return NIEINTERN;
    }
  }
  uint32_t sent = 0;
  SI_RC sirc;
  // An interrupted call is retried until it ends in another result, so SI_EINTR never reaches the
  // caller.
  do {
    sirc = pAddr != nullptr
               ? SiSendTo(sock, pData, static_cast<uint32_t>(dataLen), 0, raw, rawLen, &portNet, &sent)
               : SiSend(sock, pData, static_cast<uint32_t>(dataLen), 0, &sent);
  } while (sirc == SI_EINTR);
  // The failure text names the destination in host port order, e.g. port 3200 whatever the byte
  // order of peerPort.
  if (sirc != SI_OK) {
    char text[NI_NODEADDR_STR_LEN + 16];
    dg_peer_text(peer, ntohs(peerPort), text, sizeof text);
    return NiISystemError(sirc, pAddr != nullptr ? SI_FN_SENDTO : SI_FN_SEND, h, sock, sock->lastError, text,
                          nullptr, nullptr, func, kModule, __LINE__, 1);
  }
  // The count is written only on success, so on failure the caller's *pSent keeps its old value.
  if (pSent != nullptr)
    *pSent = static_cast<int>(sent);
  NiITraceNodeAddr(peer, &peerPort, 0, NiIHdlTf(h), dg_level(h), "%s: hdl %d sent %d of %d bytes to %%s\n", func,
                   h->mHdl, static_cast<int>(sent), dataLen);
  return KUV_O_K;
}

} // namespace

NI_RC NiDgHdlCreateForProto(NI_HDL *pHandle, int protocol) {
  static const char func[] = "NiDgHdlCreateForProto";
  // The protocol is checked before pHandle, and *pHandle is set to -1 only after both checks pass,
  // so any later failure leaves -1 there.
  if (protocol != SI_AF_INET && protocol != SI_AF_INET6)
    return NiIParamInvalid(kModule, func, "protocol != SI_AF_INET && protocol != SI_AF_INET6");
  if (pHandle == nullptr)
    return NiIParamInvalid(kModule, func, "pHandle == NULL");
  *pHandle = -1;
  NITAB *h = nullptr;
  NI_RC rc = NiICreateHandle(&h, NI_INITIAL_CON, &tf);
  if (rc != KUV_O_K)
    return rc;
  h->con.mSocket.family = protocol;
  h->con.mSocket.type = SI_SOCK_DGRAM;
  rc = NiIInitSocket(h, &h->con.mSocket);
  // A handle whose socket can't be set up is closed again, so no half-made handle stays behind.
  if (rc != KUV_O_K) {
    NiICloseHandle(h, 0, 0);
    return rc;
  }
  // New handles start unconnected; NiDgHdlConnect is the only step here that moves them to the
  // connected state.
  NiISetStat(h, NI_DG_UNCONNECTED, func);
  *pHandle = h->mHdl;
  return KUV_O_K;
}

NI_RC NiDgHdlCreate(NI_HDL *pHandle) {
  NiISetIPProtoUsage();
  // Bit 4 of the setting chooses IPv6: a value of 4 or 6 gives an IPv6 socket, a value of 1 gives
  // IPv4.
  return NiDgHdlCreateForProto(pHandle, (NI_USE_IP_PROTO & 4) != 0 ? SI_AF_INET6 : SI_AF_INET);
}

NI_RC NiDgHdlCreateForAddr(NI_HDL *pHandle, const NI_NODEADDR *pNodeAddr) {
  if (pNodeAddr == nullptr)
    return NiIParamInvalid(kModule, "NiDgHdlCreateForAddr", "pNodeAddr == NULL");
  // IPv4-mapped addresses get an IPv4 socket, every other address an IPv6 one, which dg_ipv4_fits
  // then accepts.
  return NiDgHdlCreateForProto(pHandle, NiIIsIPv4Addr(pNodeAddr) ? SI_AF_INET : SI_AF_INET6);
}

NI_RC NiDgHdlBind3(NI_HDL hdl, const NI_NODEADDR *pNodeAddr, uint16_t *pServNo) {
  static const char func[] = "NiDgHdlBind3";
  NI_RC rc;
  NITAB *h = dg_hdl(hdl, func, {{pServNo, "pServNo == NULL"}}, &rc);
  if (h == nullptr)
    return rc;
  rc = dg_ipv4_fits(h, pNodeAddr, func,
                    "pNodeAddr != NULL && NI_IS_IPv4_ADDR( *pNodeAddr ) == TRUE && pHdl->con.mSocket.family != "
                    "SI_AF_INET");
  if (rc != KUV_O_K)
    return rc;
  // NI_FIND_FREE_PORT goes through unswapped, any other port is put in network order; on success
  // the bound port comes back in host order, e.g. 3200 in, htons, bind, 3200 out.
  uint16_t portNet = *pServNo == NI_FIND_FREE_PORT ? NI_FIND_FREE_PORT : htons(*pServNo);
  rc = NiIBind(h, pNodeAddr, &portNet, 0, NI_SO_REUSEADDR_DEFAULT);
  if (rc == KUV_O_K)
    *pServNo = ntohs(portNet);
  return rc;
}

NI_RC NiDgHdlBindName(NI_HDL hdl, const char *pHostName, const char *pServName) {
  static const char func[] = "NiDgHdlBindName";
  NI_RC rc;
  NITAB *h = dg_hdl(hdl, func, {{pServName, "pServName == NULL"}}, &rc);
  if (h == nullptr)
    return rc;
  // Both names must leave room for their terminator: a service name of exactly NI_MAX_SERVNAME_LEN
  // characters is refused.
  if (strlen(pServName) >= NI_MAX_SERVNAME_LEN)
    return NiIParamInvalid(kModule, func, "strlenU(pServName) >= NI_MAX_SERVNAME_LEN");
  if (pHostName != nullptr && strlen(pHostName) >= NI_MAX_HOSTNAME_LEN)
    return NiIParamInvalid(kModule, func, "strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN");
  NI_NODEADDR addr = NI_ADDR_ANY_INIT;
  // A null or empty host name keeps the any address, binding the port on every local address.
  if (pHostName != nullptr && pHostName[0] != '\0') {
    rc = NiIGetNodeAddr(pHostName, NI_PROTO_FAM_UNSPEC, &addr, NIHS_LOOKUP_NORMAL, NiIHdlTf(h));
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: invalid hostname '%s' (rc=%d;hdl %d)\n", func, pHostName, rc,
                hdl);
      return NIEINVAL;
    }
  }
  uint16_t portNet = 0;
  rc = NiIGetServNo(pServName, &portNet, NIHS_LOOKUP_NORMAL, NiIHdlTf(h));
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: invalid service '%s' (rc=%d;hdl %d)\n", func, pServName, rc,
              hdl);
    return NIEINVAL;
  }
  const bool v4 = NiIIsIPv4Addr(&addr) != 0;
  // The looked-up address and the socket must be of the same family: an IPv4-mapped address on an
  // IPv6 socket, or the reverse, is refused with "I4" or "I6" in the error.
  if (v4 != (h->con.mSocket.family == SI_AF_INET)) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(h), nullptr, "%s: invalid protocol '%s'", func,
              v4 ? "I4" : "I6");
    NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: invalid protocol '%s' (rc=%d;hdl %d)\n", func, v4 ? "I4" : "I6",
              0, hdl);
    return NIEINVAL;
  }
  // Unlike NiDgHdlBind3, the bound port is not reported back to the caller.
  return NiIBind(h, &addr, &portNet, 0, NI_SO_REUSEADDR_DEFAULT);
}

NI_RC NiDgHdlConnect(NI_HDL hdl, const NI_NODEADDR *pNodeAddr, uint16_t servNo) {
  static const char func[] = "NiDgHdlConnect";
  NI_RC rc;
  NITAB *h = dg_hdl(hdl, func, {{pNodeAddr, "pNodeAddr == NULL"}}, &rc);
  if (h == nullptr)
    return rc;
  // The null test inside dg_ipv4_fits can't trigger here, as dg_hdl already refused a null
  // address.
  rc = dg_ipv4_fits(h, pNodeAddr, func,
                    "pNodeAddr != NULL && NI_IS_IPv4_ADDR( * pNodeAddr ) == TRUE && pHdl->con.mSocket.family != "
                    "SI_AF_INET");
  if (rc != KUV_O_K)
    return rc;
  rc = NiIConnectSocket(h, pNodeAddr, htons(servNo), NI_BLOCK, 1);
  if (rc != KUV_O_K)
    return rc;
  // State and peer change only after the connect succeeded, so a failed connect leaves the handle
  // and any earlier peer as they were.
  NiISetStat(h, NI_DG_CONNECTED, func);
  h->con.mPeerAddr = *pNodeAddr;
  h->con.mPeerPort = htons(servNo);
  return KUV_O_K;
}

NI_RC NiDgHdlSend(NI_HDL hdl, const void *pData, int dataLen, int *pSent) {
  static const char func[] = "NiDgHdlSend";
  NI_RC rc;
  NITAB *h = dg_hdl(hdl, func, {{pData, "pData == NULL"}}, &rc);
  if (h == nullptr)
    return rc;
  // Only connected handles may send without an address, as dg_send then relies on the stored peer.
  if (h->mType != NI_DG_CONNECTED)
    return NiIParamInvalid(kModule, func, "pHdl->mType != NI_DG_CONNECTED");
  return dg_send(h, nullptr, 0, pData, dataLen, pSent, func);
}

NI_RC NiDgHdlSendTo(NI_HDL hdl, const NI_NODEADDR *pNodeAddr, uint16_t servNo, const void *pData, int dataLen,
                    int *pSent) {
  static const char func[] = "NiDgHdlSendTo";
  NI_RC rc;
  NITAB *h = dg_hdl(hdl, func, {{pNodeAddr, "pNodeAddr == NULL"}, {pData, "pData == NULL"}}, &rc);
  if (h == nullptr)
    return rc;
  // Sending to an address is allowed in both the connected and the unconnected state.
  return dg_send(h, pNodeAddr, htons(servNo), pData, dataLen, pSent, func);
}

NI_RC NiDgHdlRecvFrom(NI_HDL hdl, NI_NODEADDR *pNodeAddr, uint16_t *pServNo, void *pBuffer, int bufferLen,
                      int *pReceived) {
  static const char func[] = "NiDgHdlRecvFrom";
  NI_RC rc;
  NITAB *h = dg_hdl(hdl, func, {{pBuffer, "pBuffer == NULL"}}, &rc);
  if (h == nullptr)
    return rc;
  SI_SOCK *sock = &h->con.mSocket;
  unsigned char raw[SI_UDS_PATH_LEN] = {};
  uint16_t portNet = 0;
  uint32_t got = 0;
  SI_RC sirc;
  do {
    // A zero or negative buffer length is passed on as 0.
    sirc = SiRecvFrom(sock, pBuffer, bufferLen > 0 ? static_cast<uint32_t>(bufferLen) : 0, 0, raw, sizeof raw,
                      &portNet, &got);
  } while (sirc == SI_EINTR);
  // A timeout is traced at level 2 and returned as NIETIMEOUT, not as a system error.
  if (sirc == SI_ETIMEOUT) {
    NiIHdlTrc(h, 2, "%s: receive for hdl %d timed out\n", func, hdl);
    return NIETIMEOUT;
  }
  if (sirc != SI_OK)
    return NiISystemError(sirc, SI_FN_RECVFROM, h, sock, sock->lastError, nullptr, nullptr, nullptr, func, kModule,
                          __LINE__, 1);
  // The byte count is written before the sender's address is decoded, so it is set even when that
  // decoding fails.
  if (pReceived != nullptr)
    *pReceived = static_cast<int>(got);
  NI_NODEADDR from = NI_ADDR_ANY_INIT;
  uint16_t fromPort = 0;
  rc = NiISolveSockAddr(h, sock, raw, portNet, 0, 0, &from, &fromPort, nullptr);
  if (rc != KUV_O_K)
    return rc;
  // Address and port are optional outputs; the port is given back in host order.
  if (pNodeAddr != nullptr)
    *pNodeAddr = from;
  if (pServNo != nullptr)
    *pServNo = ntohs(fromPort);
  NiITraceNodeAddr(&from, &fromPort, 0, NiIHdlTf(h), dg_level(h), "%s: hdl %d received %d bytes from %%s\n", func,
                   hdl, static_cast<int>(got));
  return KUV_O_K;
}

NI_RC NiDgHdlClose(NI_HDL hdl) {
  NI_RC rc;
  // The empty list means only handle, state and socket are checked, so a handle of another type is
  // refused instead of closed.
  NITAB *h = dg_hdl(hdl, "NiDgHdlClose", {}, &rc);
  if (h == nullptr)
    return rc;
  return NiICloseHandle(h, 0, 0);
}

// Unlike the public calls, this one checks neither the handle nor the addresses; callers must pass
// a datagram handle and a multicast address.
NI_RC NiIDgHdlGroupAdm(NITAB *pHdl, const NI_NODEADDR *pMcNodeAddr, const NI_NODEADDR *pIfAddr, unsigned char join) {
  static const char func[] = "NiIDgHdlGroupAdm";
  SI_SOCK *sock = &pHdl->con.mSocket;
  unsigned char group[SI_UDS_PATH_LEN];
  uint32_t groupLen = 0;
  NI_RC rc = NiIMakeSockAddr(pHdl, sock, pMcNodeAddr, 0, group, &groupLen);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: NiIMakeSockAddr failed (rc=%d)\n", func, rc);
    return rc;
  }
  SI_OPT_VAL v = {};
  v.value1 = group;
  v.length1 = static_cast<int32_t>(groupLen);
  unsigned char ifRaw[SI_UDS_PATH_LEN];
  int32_t ifIndex = 0;
  int level, option;
  // IPv4 membership names the interface by address, the any address when none is given; IPv6
  // membership uses interface index 0.
  if (sock->family == SI_AF_INET) {
    uint32_t ifLen = 0;
    rc = NiIMakeSockAddr(pHdl, sock, pIfAddr != nullptr ? pIfAddr : &NI_ADDR_ANY_I4_INIT, 0, ifRaw, &ifLen);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: NiIMakeSockAddr failed (rc=%d)\n", func, rc);
      return rc;
    }
    v.value2 = ifRaw;
    v.length2 = static_cast<int32_t>(ifLen);
    level = SI_IPPROTO_IP;
    // Only a join value of 1 joins; every other value leaves the group.
    option = join == 1 ? SI_IP_ADD_MEMBERSHIP : SI_IP_DROP_MEMBERSHIP;
  } else {
    v.value2 = &ifIndex;
    v.length2 = sizeof ifIndex;
    level = SI_IPPROTO_IPV6;
    option = join == 1 ? SI_IPV6_ADD_MEMBERSHIP : SI_IPV6_DROP_MEMBERSHIP;
  }
  char groupText[NI_NODEADDR_STR_LEN + 1];
  char ifText[NI_NODEADDR_STR_LEN + 1] = "0.0.0.0";
  NiAddrToStr(pMcNodeAddr, groupText, sizeof groupText, 0);
  if (pIfAddr != nullptr)
    NiAddrToStr(pIfAddr, ifText, sizeof ifText, 0);
  const char *what = join == 1 ? "join" : "leave";
  rc = NiISetSockOpt(pHdl, level, option, &v, nullptr);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: failed to %s %s on interface %s\n", func, what, groupText,
              ifText);
    return rc;
  }
  NiIHdlTrc(pHdl, 2, "%s: %s %s on interface %s\n", func, what, groupText, ifText);
  return KUV_O_K;
}

namespace {

NI_RC dg_group(NI_HDL hdl, const NI_NODEADDR *pMcNodeAddr, unsigned char join, const char *func) {
  NITAB *h = NiIApiHdl(hdl, kModule, func);
  if (h == nullptr)
    return NIEINVAL;
  // The socket test runs only when NiIConnOnly succeeded, and the address is checked only after
  // both handle tests.
  NI_RC rc = NiIConnOnly(h, kModule, func);
  if (rc == KUV_O_K)
    rc = dg_socket(h, func);
  if (rc != KUV_O_K)
    return rc;
  if (pMcNodeAddr == nullptr)
    return NiIParamInvalid(kModule, func, "pMcNodeAddr == NULL");
  if (!NI_IS_ADDR_MULTICAST(*pMcNodeAddr))
    return NiIParamInvalid(kModule, func, "NI_IS_ADDR_MULTICAST( *pMcNodeAddr ) == FALSE");
  // No interface is passed, so the group is joined or left on the default interface.
  return NiIDgHdlGroupAdm(h, pMcNodeAddr, nullptr, join);
}

} // namespace

NI_RC NiDgHdlJoinGroup(NI_HDL hdl, const NI_NODEADDR *pMcNodeAddr) {
  return dg_group(hdl, pMcNodeAddr, 1, "NiDgHdlJoinGroup");
}

NI_RC NiDgHdlLeaveGroup(NI_HDL hdl, const NI_NODEADDR *pMcNodeAddr) {
  return dg_group(hdl, pMcNodeAddr, 0, "NiDgHdlLeaveGroup");
}

NI_RC NiDgSendToMulticastAddrLocalCheck(const NI_NODEADDR *pMcAddr) {
  static const char func[] = "NiDgSendToMulticastAddrLocalCheck";
  if (pMcAddr == nullptr)
    return NiIParamInvalid(kModule, func, "pMcAddr == NULL");
  if (!NI_IS_ADDR_MULTICAST(*pMcAddr))
    return NiIParamInvalid(kModule, func, "NI_IS_ADDR_MULTICAST( *pMcAddr ) == FALSE");
  const bool v4 = NiIIsIPv4Addr(pMcAddr) != 0;
  // Test handles are made for the any address of the group's family, so their sockets match the
  // group.
  const NI_NODEADDR local = v4 ? NI_ADDR_ANY_I4_INIT : NI_ADDR_ANY_I6_INIT;
  char group[NI_NODEADDR_STR_LEN + 1];
  NI_RC rc = NiAddrToStr(pMcAddr, group, sizeof group, 0);
  if (rc != KUV_O_K) {
    // When the group can't be written as text, its 16 bytes are traced as two 64-bit halves, first
    // byte highest.
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) {
      hi = hi << 8 | pMcAddr->addr[i];
      lo = lo << 8 | pMcAddr->addr[8 + i];
    }
    NiITrc(1, &tf, "%s: NiAddrToStr for 0x%016lx %016lx failed with rc = %d\n", func, static_cast<unsigned long>(hi),
           static_cast<unsigned long>(lo), rc);
    return NIEINVAL;
  }
  NiITrc(2, &tf, "%s: test for IP address %s\n", func, group);
  if (!v4) {
    // IPv6 groups are tested only when KUV_IPv6_ACTIVE is set to a number of at least 1; as atoi
    // is used, a value that isn't a number counts as 0 and fails.
    const char *env = getenv("KUV_IPv6_ACTIVE");
    if (env == nullptr) {
      NiITrc(1, &tf, "%s: check IPv6 address (%s) failed, IPv6 not activated (KUV_IPv6_ACTIVE not set)\n", func,
             group);
      return NIEINVAL;
    }
    const int active = atoi(env);
    if (active < 1) {
      NiITrc(1, &tf, "%s: check IPv6 address (%s) failed, IPv6 not activated (KUV_IPv6_ACTIVE = %d)\n", func, group,
             active);
      return NIEINVAL;
    }
  }

  // hdlX sends, hdl1 and hdl2 receive; -1 marks a handle not made, which cleanup skips.
  NI_HDL hdls[3] = {-1, -1, -1}; // X, 1, 2
  static const char *const names[3] = {"hdlX", "hdl1", "hdl2"};
  NI_RC result = KUV_O_K;
  // Each step below runs only while result is still KUV_O_K, so the first failure skips all later
  // steps but cleanup.
  for (int i = 0; i < 3 && result == KUV_O_K; ++i) {
    rc = NiDgHdlCreateForAddr(&hdls[i], &local);
    if (rc != KUV_O_K) {
      NiITrc(1, &tf, "%s: (%s) NiDgHdlCreateForAddr for %s failed with rc = %d\n", func, group, names[i], rc);
      result = NIEINVAL;
    }
  }
  // Both receivers get address reuse before binding, which the second bind to the same port
  // depends on.
  for (int i = 1; i < 3 && result == KUV_O_K; ++i) {
    rc = NiSetSO_ReuseAddr(hdls[i], 1);
    if (rc != KUV_O_K) {
      NiITrc(1, &tf, "%s: (%s) NiSetSO_ReuseAddr for %s failed with rc = %d\n", func, group, names[i], rc);
      result = NIEINVAL;
    }
  }
  if (result == KUV_O_K && v4) {
    // Nothing of the test may leave the host.
    rc = NiSetIP_MulticastTTL(hdls[0], 0);
    if (rc != KUV_O_K) {
      NiITrc(1, &tf, "%s: (%s) NiSetIP_MulticastTTL for hdlX to 0 failed with rc = %d\n", func, group, rc);
      result = NIEINVAL;
    } else {
      NiITrc(2, &tf, "%s: NiSetIP_MulticastTTL for hdlX to 0 OK\n", func);
    }
  }
  uint16_t port = 0;
  if (result == KUV_O_K) {
    // hdl1 binds with port 0, and the port it actually got comes back in port.
    rc = NiDgHdlBind3(hdls[1], &local, &port);
    if (rc != KUV_O_K) {
      NiITrc(1, &tf, "%s: (%s) NiDgHdlBind3 for hdl1 failed with rc = %d\n", func, group, rc);
      result = NIEINVAL;
    } else {
      NiITrc(2, &tf, "%s: NiDgHdlBind3 for hdl1 netServNo = %u\n", func, static_cast<unsigned>(port));
    }
  }
  if (result == KUV_O_K) {
    uint16_t same = port;
    // hdl2 binds to hdl1's port, so one datagram to the group must reach both receivers.
    rc = NiDgHdlBind3(hdls[2], &local, &same);
    if (rc != KUV_O_K) {
      NiITrc(1, &tf, "%s: (%s) NiDgHdlBind3 for hdl2 failed with rc = %d\n", func, group, rc);
      result = NIEINVAL;
    } else {
      NiITrc(2, &tf, "%s: NiDgHdlBind3 for hdl2 servNo = %u\n", func, static_cast<unsigned>(same));
    }
  }
  for (int i = 1; i < 3 && result == KUV_O_K; ++i) {
    rc = NiDgHdlJoinGroup(hdls[i], pMcAddr);
    if (rc != KUV_O_K) {
      NiITrc(1, &tf, "%s: NiDgHdlJoinGroup for %s to %s failed with rc = %d\n", func, names[i], group, rc);
      result = rc;
    }
  }
  if (result == KUV_O_K) {
    // hdlX connects to the group on the receivers' port, so NiDgHdlSend can be used for the probe.
    rc = NiDgHdlConnect(hdls[0], pMcAddr, port);
    if (rc != KUV_O_K) {
      NiITrc(1, &tf, "%s: NiDgHdlConnect for hdlX to %s:%u failed with rc = %d\n", func, group,
             static_cast<unsigned>(port), rc);
      result = rc;
    }
  }
  if (result == KUV_O_K) {
    static const unsigned char probe[4] = {'a', 'b', 'c', 'd'};
    int sent = 0;
    rc = NiDgHdlSend(hdls[0], probe, 4, &sent);
    // A short send also counts as failure; socket error 1 gives NIEINTERN, any other error
    // NIEINVAL.
    if (rc != KUV_O_K || sent < 4) {
      NITAB *x = NiIGetHdl(hdls[0]);
      const int err = x != nullptr ? x->con.mSocket.lastError : 0;
      NiITrc(1, &tf, "%s: NiDgHdlSend for %s:%d failed with rc = %d (errno %d)\n", func, group,
             static_cast<int>(port), rc, err);
      result = err == 1 ? NIEINTERN : NIEINVAL;
    } else {
      NiITrc(2, &tf, "%s: NiDgHdlSend %s:%d (%d bytes) for hdlX %x %x %x %x OK\n", func, group,
             static_cast<int>(port), sent, probe[0], probe[1], probe[2], probe[3]);
    }
  }
  for (int i = 1; i < 3 && result == KUV_O_K; ++i) {
    // Each receiver must become readable within the timeout of 5000, or the test ends with
    // NIEINTERN.
    rc = NiPeekEx(hdls[i], NI_READ, 0, 5000);
    if (rc != KUV_O_K) {
      NiITrc(1, &tf, "%s: (%s) NiPeek for %s failed with rc = %d\n", func, group, names[i], rc);
      result = NIEINTERN;
    }
  }
  for (int i = 1; i < 3 && result == KUV_O_K; ++i) {
    // The buffer is larger than the probe, so a longer datagram would show up as a count other
    // than 4 instead of being cut to 4.
    unsigned char buffer[10] = {};
    int got = 0;
    rc = NiDgHdlRecvFrom(hdls[i], nullptr, nullptr, buffer, sizeof buffer, &got);
    if (rc != KUV_O_K || got != 4) {
      NiITrc(1, &tf, "%s: (%s) NiDgHdlRecvFrom for %s failed with rc = %d (%d/%d)\n", func, group, names[i], rc,
             got, 4);
      result = NIEINTERN;
    } else {
      NiITrc(2, &tf, "%s: NiDgHdlRecvFrom %d bytes for %s %x %x %x %x\n", func, got, names[i], buffer[0], buffer[1],
             buffer[2], buffer[3]);
    }
  }
  // Receivers are closed before the sender, and whatever closing returns, result is not changed.
  for (int i : {1, 2, 0}) {
    if (hdls[i] == -1)
      continue;
    rc = NiDgHdlClose(hdls[i]);
    if (rc != KUV_O_K)
      NiITrc(1, &tf, "%s: (%s) NiDgHdlClose for %s failed with rc = %d\n", func, group, names[i], rc);
  }
  NiITrc(2, &tf, "%s: finished (rc = %d)\n", func, result);
  return result;
}
