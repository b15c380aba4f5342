// NI internals: code texts and names, failure recording, the translation of
// failed socket calls, the trace masks and the address/port separator; the
// handle table, the per-thread record, start and stop, global parameters and
// the set-up of sockets follow in their own sections.
#include "base/ni/nixxi.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include "base/dptrc/dptrc.h"
#include "base/fi/fixx.h"
#include "base/ni/nibuf.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxacl.h"
#include "base/ni/nixxhs.h"
#include "base/ni/nixxlh.h"
#include "base/ni/nixxri.h"
#include "krn/kuv/err.h"
#include "krn/uxport/contloct.h"

namespace {

const char kModule[] = "base/ni/nixxi";

// ---- the code table ---------------------------------------------------------------------

const char kTextIntern[] = "internal error";
const char kTextHostUnknown[] = "hostname '%s' unknown";
const char kTextServUnknown[] = "service '%s' unknown";
const char kTextServUsed[] = "service '%s' in use";
const char kTextTimeout[] = "timeout occured";
const char kTextConnBroken[] = "connection to partner '%s' broken";
const char kTextInval[] = "internal error\n(this retcode should be handled by caller of NI-layer)";
const char kTextConnRefused[] = "partner '%s' not reached";
const char kTextConnPending[] = "timeout while pending for route completion";
const char kTextVersion[] = "invalid client version";
const char kTextNoFreePort[] = "no free connect port found within range";
const char kTextMyHostVerify[] = "verify own hostname '%s' failed";
const char kTextZpcFailure[] = "ZPC processing failed:\n%s";
const char kTextError[] = "*** ERROR ***";

struct CodeEntry {
  NI_RC rc;
  const char *name;
  const char *text; // null: no text of its own
};

constexpr CodeEntry kCodes[] = {
    {KUV_O_K, "KUV_O_K", nullptr},
    {NIEINTERN, "NIEINTERN", kTextIntern},
    {NIEHOST_UNKNOWN, "NIEHOST_UNKNOWN", kTextHostUnknown},
    {NIESERV_UNKNOWN, "NIESERV_UNKNOWN", kTextServUnknown},
    {NIESERV_USED, "NIESERV_USED", kTextServUsed},
    {NIETIMEOUT, "NIETIMEOUT", kTextTimeout},
    {NIECONN_BROKEN, "NIECONN_BROKEN", kTextConnBroken},
    {NIETOO_SMALL, "NIETOO_SMALL", kTextInval},
    {NIEINVAL, "NIEINVAL", kTextInval},
    {NIECONN_REFUSED, "NIECONN_REFUSED", kTextConnRefused},
    {NIEPING, "NIEPING", kTextInval},
    {NIECONN_PENDING, "NIECONN_PENDING", kTextConnPending},
    {NIEVERSION, "NIEVERSION", kTextVersion},
    {NIENOFREEPORT, "NIENOFREEPORT", kTextNoFreePort},
    {NIEMYHOST_VERIFY, "NIEMYHOST_VERIFY", kTextMyHostVerify},
    {NIEZPC_FAILURE, "NIEZPC_FAILURE", kTextZpcFailure},
    {NIEOPCODE, "NIEOPCODE", "Opcode received"},
    {NIEQUE_FULL, "NIEQUE_FULL", "Queue overflow"},
    {NIETOO_BIG, "NIETOO_BIG", "Network packet too big"},
    {NIEACCEPT, "NIEACCEPT", "Accepted handle pending"},
    {NIEPASSED, "NIEPASSED", "Handle passed to other process"},
    {NIENO_ANSWER, "NIENO_ANSWER", nullptr},
    {NIECALL, "NIECALL", "Unexpected function call"},
    {NIEACLDENY, "NIEACLDENY", nullptr},
    {NIEACLLOAD, "NIEACLLOAD", nullptr},
    {NIESSL_ERROR, "NIESSL_ERROR", nullptr},
    {NIESSL_CONN_CLOSED, "NIESSL_CONN_CLOSED", nullptr},
    {NIESSL_BAD_KSSL_HDL, "NIESSL_BAD_KSSL_HDL", nullptr},
    {NIESSL_BAD_AUTH_TYPE, "NIESSL_BAD_AUTH_TYPE", nullptr},
    {NIESSL_PEER_INFO_FAILED, "NIESSL_PEER_INFO_FAILED", nullptr},
    {NIESSL_NO_CLIENT_CERT, "NIESSL_NO_CLIENT_CERT", nullptr},
    {NIESSL_NO_SERVER_CERT, "NIESSL_NO_SERVER_CERT", nullptr},
    {NIESSL_NO_SSL3_REQUEST, "NIESSL_NO_SSL3_REQUEST", nullptr},
    {NIESSL_SERVER_CERT_MISMATCH, "NIESSL_SERVER_CERT_MISMATCH", nullptr},
    {NIESSL_PSE_ERROR, "NIESSL_PSE_ERROR", nullptr},
    {NIESSL_CRED_NOT_FOUND, "NIESSL_CRED_NOT_FOUND", nullptr},
    {NIESSL_BAD_TARGET_NAME, "NIESSL_BAD_TARGET_NAME", nullptr},
    {NIESSL_BAD_MATCH_TYPE, "NIESSL_BAD_MATCH_TYPE", nullptr},
    {NIESSL_BAD_MATCH_VALUE, "NIESSL_BAD_MATCH_VALUE", nullptr},
    {NIEROUT_HOST_UNKNOWN, "NIEROUT_HOST_UNKNOWN", kTextHostUnknown},
    {NIEROUT_SERV_UNKNOWN, "NIEROUT_SERV_UNKNOWN", kTextServUnknown},
    {NIEROUT_CONN_REFUSED, "NIEROUT_CONN_REFUSED", kTextConnRefused},
    {NIEROUT_INTERN, "NIEROUT_INTERN", kTextIntern},
    {NIEROUT_PERM_DENIED, "NIEROUT_PERM_DENIED", "%s: route permission denied (%s to %s, %s)"},
    {NIEROUT_CONN_BROKEN, "NIEROUT_CONN_BROKEN", "connection to %s, %s broken"},
    {NIEROUT_VERSION, "NIEROUT_VERSION", kTextVersion},
    {NIEROUT_CANCELED, "NIEROUT_CANCELED", "route canceled by administator"},
    {NIEROUT_SHUTDOWN, "NIEROUT_SHUTDOWN", "router shutdown"},
    {NIEROUT_INFO_DENIED, "NIEROUT_INFO_DENIED", "info access denied (%s to %s, %s)"},
    {NIEROUT_OVERFLOW, "NIEROUT_OVERFLOW", "maximum number of clients reached"},
    {NIEROUT_MODE_DENIED, "NIEROUT_MODE_DENIED", "talkmode Native2 not allowed"},
    {NIEROUT_NOCLIENT, "NIEROUT_NOCLIENT", "invalid client requested"},
    {NIEROUT_EXTERN, "NIEROUT_EXTERN", nullptr},
    {NIEROUT_ZPC_FAILURE, "NIEROUT_ZPC_FAILURE", kTextZpcFailure},
};

constexpr int kLowestCode = NIEROUT_ZPC_FAILURE;

// Index into kCodes by -rc; -1 where the value is not used.
constexpr std::array<signed char, -kLowestCode + 1> kCodeIndex = [] {
  std::array<signed char, -kLowestCode + 1> index{};
  for (auto &i : index)
    i = -1;
  for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i)
    index[static_cast<size_t>(-kCodes[i].rc)] = static_cast<signed char>(i);
  return index;
}();

const CodeEntry *find_code(NI_RC rc) {
  if (rc > 0 || rc < kLowestCode)
    return nullptr;
  int i = kCodeIndex[static_cast<size_t>(-rc)];
  return i < 0 ? nullptr : &kCodes[i];
}

FILE *trace_file(FILE **ppTF) { return ppTF != nullptr ? *ppTF : tf; }

void trace_unknown(const char *func, NI_RC rc, FILE **ppTF) {
  if (ct_level < 1)
    return;
  DpLock();
  EntLev = 1;
  DpTrc(trace_file(ppTF), "%s: unknown error %d\n", func, rc);
  EntLev = 2;
  DpUnlock();
}

// A system-error line (the text, errno and its text, the location) from
// trace level 1.
__attribute__((format(printf, 3, 4))) void sys_err_line(FILE *fp, int line, const char *fmt, ...) {
  if (ct_level < 1)
    return;
  int err = errno;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  DpLock();
  EntLev = 1;
  CTrcSaveLocation(kModule, line);
  errno = err;
  DpSysErr(fp, "%s", text);
  EntLev = 2;
  DpUnlock();
  errno = err;
}

// A text used as a format prints as itself.
void as_format(const char *text, char *fmt, size_t size) {
  ErrSafeAsFmtString(text, fmt, static_cast<unsigned int>(size));
}

// Only a text whose single conversion is "%s" takes the text argument: the
// router texts hold several, and one argument cannot fill them.
bool takes_text_arg(const char *text) {
  const char *p = strchr(text, '%');
  return p != nullptr && p[1] == 's' && strchr(p + 2, '%') == nullptr;
}

} // namespace

const char *const NI_EINTERN_STR = kTextIntern;
const char *const NI_EHOST_UNKNOWN_STR = kTextHostUnknown;
const char *const NI_ESERV_UNKNOWN_STR = kTextServUnknown;
const char *const NI_ESERV_USED_STR = kTextServUsed;
const char *const NI_ETIMEOUT_STR = kTextTimeout;
const char *const NI_ECONN_BROKEN_STR = kTextConnBroken;
const char *const NI_EINVAL_STR = kTextInval;
const char *const NI_ECONN_REFUSED_STR = kTextConnRefused;
const char *const NI_ECONN_PENDING_STR = kTextConnPending;
const char *const NI_EVERSION_STR = kTextVersion;
const char *const NI_ENOFREEPORT_STR = kTextNoFreePort;
const char *const NI_EMYHOST_VERIFY_STR = kTextMyHostVerify;
const char *const NI_ERROR_STR = kTextError;
const char *const NI_COMPNAME_STR = NI_COMPNAME_STR_INIT;

uint64_t niTraceMask = NI_TRACE_MASK_INIT;
uint64_t siTraceMask = SI_TRACE_MASK_INIT;

int NI_USE_IP_PROTO = 0;
unsigned char nip_trace_connect_errors = 0;
unsigned int ni_max_hdls = 0;
int g_maxSocketNo = 0;

const char *NiIErrorText(NI_RC rc, FILE **ppTF) {
  const CodeEntry *e = find_code(rc);
  if (e != nullptr && e->text != nullptr)
    return e->text;
  trace_unknown("NiIErrorText", rc, ppTF);
  return kTextError;
}

const char *NiIErrorName(NI_RC rc, FILE **ppTF) {
  const CodeEntry *e = find_code(rc);
  if (e != nullptr)
    return e->name;
  trace_unknown("NiIErrorName", rc, ppTF);
  return kTextError;
}

const char *NiErrStr(NI_RC rc) { return NiIErrorName(rc, &tf); }

// ---- recording -----------------------------------------------------------------------------

void NiITrc(int level, FILE **ppTF, const char *fmt, ...) {
  if (ct_level < level)
    return;
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  if (level == 1)
    EntLev = 1;
  DpTrcVar(trace_file(ppTF), fmt, ap);
  if (level == 1)
    EntLev = 2;
  DpUnlock();
  va_end(ap);
}

void NiITrcErr(const char *module, int line, FILE **ppTF, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpTrcErrAtVar(trace_file(ppTF), module, line, fmt, ap);
  va_end(ap);
}

NI_RC NiIErrSet(NI_RC rc, const char *module, int line, int how, FILE **ppTF, const char *textArg,
                const char *detailFmt, ...) {
  char detail[ERR_INFO_MAX_LEN];
  va_list ap;
  va_start(ap, detailFmt);
  vsnprintf(detail, sizeof detail, detailFmt, ap);
  va_end(ap);

  char fmt[2 * ERR_INFO_MAX_LEN];
  as_format(detail, fmt, sizeof fmt);
  const char *text = NiIErrorText(rc, &tf);
  if (takes_text_arg(text)) {
    ErrSet(NI_COMPNAME_STR, NI_VERSION, module, line, text, rc, fmt, textArg ? textArg : "");
  } else {
    char textFmt[2 * ERR_INFO_MAX_LEN];
    as_format(text, textFmt, sizeof textFmt);
    ErrSet(NI_COMPNAME_STR, NI_VERSION, module, line, textFmt, rc, fmt);
  }

  if (how == NI_TRC_ERROR) {
    DpTrcErrAt(trace_file(ppTF), module, line, "%s\n", detail);
  } else if (how == NI_TRC_WARN) {
    DpTrcWarnAt(trace_file(ppTF), module, line, "%s\n", detail);
  } else if (how == NI_TRC_INFO) {
    NiITrc(2, ppTF, "%s\n", detail);
  }
  return rc;
}

// ---- trace masks ---------------------------------------------------------------------------

namespace {
NI_RC new_mask(const char *func, uint64_t *mask, uint64_t value) {
  *mask = value;
  NiITrc(2, &tf, "%s: new mask %016lx\n", func, static_cast<unsigned long>(value));
  return KUV_O_K;
}
} // namespace

NI_RC NiEnableTrace(uint64_t mask) { return new_mask("NiEnableTrace", &niTraceMask, niTraceMask | mask); }
NI_RC NiDisableTrace(uint64_t mask) { return new_mask("NiDisableTrace", &niTraceMask, niTraceMask & ~mask); }
NI_RC NiEnableSiTrace(uint64_t mask) { return new_mask("NiEnableSiTrace", &siTraceMask, siTraceMask | mask); }
NI_RC NiDisableSiTrace(uint64_t mask) {
  return new_mask("NiDisableSiTrace", &siTraceMask, siTraceMask & ~mask);
}
NI_RC NiSetSiTrace(uint64_t mask) { return new_mask("NiSetSiTrace", &siTraceMask, mask); }
uint64_t NiGetSiTrace(void) { return siTraceMask; }

// ---- address/port separator and raw addresses ---------------------------------------------

char NiIGetAddrPortSep(const char *text) {
  if (text == nullptr)
    return ':';
  return strchr(text, '.') != nullptr || strchr(text, ':') == nullptr ? ':' : '.';
}

void NiIAddAddrPortSep(char *text, size_t size) {
  size_t len = strnlen(text, size);
  if (len + 1 >= size)
    return;
  text[len] = NiIGetAddrPortSep(text);
  text[len + 1] = '\0';
}

namespace {
const char *family_abbrev(const SI_SOCK *sock) {
  if (sock == nullptr)
    return "??";
  if (sock->family == SI_AF_UNIX)
    return "UD";
  if (sock->family == SI_AF_INET)
    return "I4";
  if (sock->family == SI_AF_INET6)
    return "I6";
  return "??";
}

const char *type_abbrev(const SI_SOCK *sock) {
  if (sock == nullptr)
    return "??";
  if (sock->type == SI_SOCK_STREAM)
    return "ST";
  if (sock->type == SI_SOCK_DGRAM)
    return "DG";
  return "??";
}

int hdl_no(const NITAB *hdl) { return hdl != nullptr ? hdl->mHdl : -1; }
} // namespace

NI_RC NiISolveSockAddr(NITAB *hdl, SI_SOCK *sock, const unsigned char *raw, uint16_t portNet,
                       unsigned char resolveEmptyPath, unsigned char useOwnName, NI_NODEADDR *pNodeAddr,
                       uint16_t *pPortNet, char *pPath) {
  static const char func[] = "NiISolveSockAddr";
  int family = sock != nullptr ? sock->family : -1;
  if (pPath != nullptr)
    pPath[0] = '\0';
  if (raw == nullptr || (family != SI_AF_INET && family != SI_AF_INET6 && family != SI_AF_UNIX)) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: invalid family %d", func,
              family);
    NiITrcErr(kModule, __LINE__, nullptr, "%s: invalid family %d for hdl %d/sock %d\n", func, family,
              hdl_no(hdl), sock != nullptr ? sock->socketNo : -1);
    return NIEINVAL;
  }
  if (family == SI_AF_INET) {
    if (pNodeAddr != nullptr) {
      *pNodeAddr = NI_ADDR_ANY_I4_INIT;
      memcpy(pNodeAddr->addr + 12, raw, 4);
    }
    if (pPortNet != nullptr)
      *pPortNet = portNet;
    return KUV_O_K;
  }
  if (family == SI_AF_INET6) {
    if (pNodeAddr != nullptr)
      memcpy(pNodeAddr->addr, raw, 16);
    if (pPortNet != nullptr)
      *pPortNet = portNet;
    return KUV_O_K;
  }
  // Unix domain: the raw form is the path.
  if (pNodeAddr != nullptr)
    *pNodeAddr = NI_ADDR_LOCAL_INIT;
  if (pPortNet != nullptr)
    *pPortNet = 0;
  char path[SI_UDS_PATH_LEN];
  size_t len = strnlen(reinterpret_cast<const char *>(raw), SI_UDS_PATH_LEN - 1);
  memcpy(path, raw, len);
  path[len] = '\0';
  if (len == 0 && resolveEmptyPath == 1) {
    unsigned char own[SI_UDS_PATH_LEN] = {};
    SI_RC rc;
    do {
      rc = useOwnName == 1 ? SiGetSockName(sock, own, sizeof own, nullptr)
                           : SiGetPeerName(sock, own, sizeof own, nullptr);
    } while (rc == SI_EINTR);
    if (rc != SI_OK)
      return NiISystemError(rc, useOwnName == 1 ? SI_FN_GETSOCKNAME : SI_FN_GETPEERNAME, hdl, sock,
                            sock->lastError, nullptr, nullptr, nullptr, func, kModule, __LINE__, 1);
    len = strnlen(reinterpret_cast<const char *>(own), SI_UDS_PATH_LEN - 1);
    memcpy(path, own, len);
    path[len] = '\0';
  }
  if (pPath != nullptr)
    memcpy(pPath, path, len + 1);
  return KUV_O_K;
}

// ---- failed socket calls --------------------------------------------------------------------

namespace {

constexpr size_t kTextLen = 500;
constexpr size_t kDetailLen = 256;

bool is_send_func(SI_FUNC_ID f) {
  return f == SI_FN_SEND || f == SI_FN_SENDV || f == SI_FN_SENDTO || f == SI_FN_SENDTO2 ||
         f == SI_FN_SENDMSG || f == SI_FN_SENDMSG2;
}

bool is_recv_func(SI_FUNC_ID f) {
  return f == SI_FN_RECV || f == SI_FN_RECVV || f == SI_FN_RECVFROM || f == SI_FN_RECVFROM2 ||
         f == SI_FN_RECVMSG || f == SI_FN_RECVMSG2;
}

// Connection-like handles carry a peer (the con part of the record).
bool has_peer(const NITAB *hdl) {
  if (hdl == nullptr)
    return false;
  int kind = hdl->mType & 0x0F;
  return kind != 1 && kind != 2;
}

bool is_listen_state(const NITAB *hdl) {
  return hdl != nullptr &&
         (hdl->mType == NI_LISTEN || hdl->mType == NI_RI_LISTEN || hdl->mType == NI_INITIAL_RIL);
}

// "host:service" of the handle's peer from the caches alone; numbers on a miss.
void peer_names(const NITAB *hdl, char *out, size_t size) {
  if (!has_peer(hdl)) {
    snprintf(out, size, "???");
    return;
  }
  char host[256];
  char serv[32];
  NiIGetHostName(&hdl->con.mPeerAddr, host, sizeof host, 0, NIHS_LOOKUP_BUFONLY, &tf);
  NiIAddAddrPortSep(host, sizeof host);
  NiIGetServName(hdl->con.mPeerPort, serv, sizeof serv, NIHS_LOOKUP_BUFONLY, &tf);
  snprintf(out, size, "%s%s", host, serv);
}

// "address<sep>port" in numbers.
void addr_port_text(const NI_NODEADDR *addr, uint16_t portNet, char *out, size_t size) {
  char text[NI_NODEADDR_STR_LEN + 1];
  if (NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1) != KUV_O_K)
    snprintf(text, sizeof text, "???");
  snprintf(out, size, "%s%c%u", text, NiIGetAddrPortSep(text), static_cast<unsigned>(ntohs(portNet)));
}

// The text of a raw address of the socket's family: a path, or address<sep>port.
bool raw_addr_text(NITAB *hdl, SI_SOCK *sock, const unsigned char *raw, uint16_t portNet, char *out,
                   size_t size) {
  NI_NODEADDR addr;
  uint16_t port = 0;
  char path[SI_UDS_PATH_LEN];
  if (NiISolveSockAddr(hdl, sock, raw, portNet, 0, 0, &addr, &port, path) != KUV_O_K)
    return false;
  if (path[0] != '\0')
    snprintf(out, size, "%s", path);
  else
    addr_port_text(&addr, port, out, size);
  return true;
}

// "P=peer; L=own" of a connection whose socket is not Unix domain.
void connection_text(const NITAB *hdl, SI_SOCK *sock, char *out, size_t size) {
  char peer[128];
  addr_port_text(&hdl->con.mPeerAddr, hdl->con.mPeerPort, peer, sizeof peer);
  if (sock == nullptr || sock->family == SI_AF_UNIX) {
    snprintf(out, size, "%s", peer);
    return;
  }
  char own[128] = "???";
  unsigned char raw[SI_UDS_PATH_LEN] = {};
  uint16_t port = 0;
  int saved = sock->lastError;
  SI_RC rc;
  do {
    rc = SiGetSockName(sock, raw, sock->family == SI_AF_INET ? 4 : 16, &port);
  } while (rc == SI_EINTR);
  sock->lastError = saved;
  if (rc == SI_OK) {
    NI_NODEADDR addr;
    if (sock->family == SI_AF_INET) {
      addr = NI_ADDR_ANY_I4_INIT;
      memcpy(addr.addr + 12, raw, 4);
    } else {
      memcpy(addr.addr, raw, 16);
    }
    addr_port_text(&addr, port, own, sizeof own);
  }
  snprintf(out, size, "P=%s; L=%s", peer, own);
}

} // namespace

NI_RC NiISystemError(SI_RC siRc, SI_FUNC_ID siFunc, NITAB *hdl, SI_SOCK *sock, int sysErrno,
                     const char *extraText, const unsigned char *rawAddr, const uint16_t *portNet,
                     const char *funcName, const char *module, int line, unsigned char errorFlag) {
  if (funcName == nullptr)
    funcName = "???";

  // 1. The address involved, as text.
  char addrText[kDetailLen] = "";
  bool haveAddr =
      rawAddr != nullptr && sock != nullptr &&
      raw_addr_text(hdl, sock, rawAddr, portNet != nullptr ? *portNet : 0, addrText, sizeof addrText);

  // 2. Names for the trace and the record.
  const char *siName = SiGetSiErrorName(siRc);
  const char *siFuncName = SiGetFuncName(siFunc);
  const char *sysCall = SiGetLibFuncName(siFunc);
  if (siName == nullptr)
    siName = "???";
  if (siFuncName == nullptr)
    siFuncName = "???";
  if (sysCall == nullptr)
    sysCall = "???";
  const char *recFunc = funcName;

  // 3. The NI code, its text and the siTraceMask bits that let it be traced.
  const bool isBind = siFunc == SI_FN_BIND || siFunc == SI_FN_BIND2;
  const bool isConnect = siFunc == SI_FN_CONNECT || siFunc == SI_FN_CONNECT2;
  const bool isConnectLike = isConnect || siFunc == SI_FN_PEEKPENDCONN;
  const bool isUds = sock != nullptr && sock->family == SI_AF_UNIX;
  const int lastError = sock != nullptr ? sock->lastError : sysErrno;
  NI_RC rc = NIEINTERN;
  char text[kTextLen];
  snprintf(text, sizeof text, "%s", kTextIntern);
  char suffix[kDetailLen] = "";
  bool haveSuffix = false;
  bool dropAddr = false;
  uint64_t bits = 0;

  // Refused and timed-out connects count as errors by mask bit 39 or the
  // connect-error switch.
  auto connect_error_flag = [&](bool refusedByPeer) {
    if ((niTraceMask & (1ULL << NI_TRC_CONNECT)) != 0)
      return;
    errorFlag = 0;
    if (isConnectLike && nip_trace_connect_errors)
      errorFlag = refusedByPeer ? 0 : 1;
  };
  auto partner_text = [&](char *out, size_t size) {
    if (haveAddr && (hdl == nullptr || is_listen_state(hdl)))
      snprintf(out, size, "%s", addrText);
    else
      peer_names(hdl, out, size);
  };

  switch (siRc) {
  case SI_EINVAL:
    rc = NIEINVAL;
    snprintf(text, sizeof text, "%s", kTextInval);
    bits = 0x3;
    if (siFunc == SI_FN_SHUTDOWN && (niTraceMask & (1ULL << NI_TRC_SHUTDOWN_INVAL)) == 0)
      errorFlag = 0;
    break;
  case SI_EINVAL_SOCK:
    rc = NIEINVAL;
    snprintf(text, sizeof text, "%s", kTextInval);
    bits = 1ULL << 1;
    break;
  case SI_EINVAL_FAMI:
    bits = (1ULL << 2) | (1ULL << 3);
    snprintf(suffix, sizeof suffix, "; %d", sock != nullptr ? sock->family : -1);
    haveSuffix = true;
    break;
  case SI_EINVAL_OPT:
    bits = 1ULL << 3;
    break;
  case SI_EINTR:
    bits = 1ULL << 4;
    break;
  case SI_ESYSCALL:
    bits = 1ULL << 5;
    break;
  case SI_EADDR_NAVAIL:
  case SI_ECONN_REFUSE: {
    bits = 1ULL << (siRc == SI_EADDR_NAVAIL ? 6 : 8);
    const char *addr = haveAddr ? addrText : "???";
    if (isBind && isUds) {
      rc = NIESERV_USED;
      snprintf(text, sizeof text, kTextServUsed, addr);
      dropAddr = true;
    } else if (isBind) {
      rc = NIEMYHOST_VERIFY;
      snprintf(text, sizeof text, kTextMyHostVerify, addr);
    } else {
      rc = NIECONN_REFUSED;
      char partner[kDetailLen];
      partner_text(partner, sizeof partner);
      snprintf(text, sizeof text, kTextConnRefused, partner);
      connect_error_flag(siRc == SI_ECONN_REFUSE && (lastError == ECONNREFUSED || lastError == ENOENT));
      if (isConnectLike) {
        sysCall = "connect";
        recFunc = isConnect ? "NiPConnect" : "NiPConnect2";
      }
    }
    break;
  }
  case SI_EPORT_INUSE:
    rc = NIESERV_USED;
    bits = 1ULL << 7;
    snprintf(text, sizeof text, kTextServUsed, isBind && haveAddr ? addrText : "0");
    break;
  case SI_ECONN_INPROG:
    bits = 1ULL << 9;
    break;
  case SI_ECONN_BROKEN: {
    rc = NIECONN_BROKEN;
    bits = 1ULL << 10;
    if (is_send_func(siFunc) && (niTraceMask & (1ULL << NI_TRC_SEND_BROKEN)) == 0)
      errorFlag = 0;
    if (is_recv_func(siFunc) && (niTraceMask & (1ULL << NI_TRC_RECV_BROKEN)) == 0)
      errorFlag = 0;
    char partner[kDetailLen];
    partner_text(partner, sizeof partner);
    snprintf(text, sizeof text, kTextConnBroken, partner);
    if (!haveAddr && has_peer(hdl)) {
      connection_text(hdl, sock, addrText, sizeof addrText);
      haveAddr = true;
    }
    break;
  }
  case SI_ETIMEOUT:
    bits = 1ULL << 11;
    if (isConnect) {
      rc = NIECONN_REFUSED;
      char partner[kDetailLen];
      peer_names(hdl, partner, sizeof partner);
      snprintf(text, sizeof text, kTextConnRefused, partner);
      connect_error_flag(false);
    } else {
      rc = NIETIMEOUT;
      snprintf(text, sizeof text, "%s", kTextTimeout);
    }
    break;
  case SI_EINTERN:
    bits = 1ULL << 12;
    break;
  case SI_ENOTIMPL:
    bits = 1ULL << 13;
    break;
  case SI_EMEMORY:
    bits = 1ULL << 14;
    break;
  case SI_EMFILE:
    rc = NIEINVAL;
    snprintf(text, sizeof text, "%s", kTextInval);
    bits = 1ULL << 15;
    snprintf(suffix, sizeof suffix, "; own high %d; max hds %u", __atomic_load_n(&g_maxSocketNo, __ATOMIC_RELAXED),
             ni_max_hdls);
    haveSuffix = true;
    break;
  default: // SI_OK, 9 and values outside the table: always traced
    break;
  }
  const bool traceOn = (siTraceMask & bits) == bits;

  // 4. Record.
  if ((traceOn && errorFlag == 1 && ct_log_level > 0) || (niTraceMask & (1ULL << NI_TRC_RECORD_ALL)) != 0) {
    char detail[kDetailLen];
    if (haveAddr && !dropAddr)
      snprintf(detail, sizeof detail, "%s: %s", recFunc, addrText);
    else
      snprintf(detail, sizeof detail, "%s", recFunc);
    char textFmt[2 * kTextLen];
    char detailFmt[2 * kDetailLen];
    as_format(text, textFmt, sizeof textFmt);
    as_format(detail, detailFmt, sizeof detailFmt);
    // A code the mask keeps out of the trace writes no log line either.
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, module, line, traceOn ? errorFlag : 0, textFmt, rc, detailFmt,
              sysCall, sysErrno);
  }

  // 5. Trace.
  if (traceOn && ((errorFlag == 1 && ct_level > 0) || ct_level > 1)) {
    if (!haveSuffix && haveAddr && !dropAddr)
      snprintf(suffix, sizeof suffix, "; %s", addrText);
    const char *extraSep = extraText != nullptr ? "; " : "";
    const char *extra = extraText != nullptr ? extraText : "";
    char lineText[kTextLen];
    FILE *trc = tf;
    if (hdl != nullptr && hdl->mppTrcFile != nullptr)
      trc = *hdl->mppTrcFile;
    if (hdl != nullptr && sock != nullptr) {
      snprintf(lineText, sizeof lineText, "%s: %s failed for hdl %d/sock %d\n    (%s/%d; %s; %s%s%s%s)\n",
               funcName, siFuncName, hdl->mHdl, sock->socketNo, siName, sysErrno, family_abbrev(sock),
               type_abbrev(sock), suffix, extraSep, extra);
    } else if (hdl != nullptr) {
      bool listen = (hdl->mType & 0x0F) == 1;
      snprintf(lineText, sizeof lineText, "%s: %s failed for hdl %d / sock %d - sock %d\n    (%s/%d%s%s%s)\n",
               funcName, siFuncName, hdl->mHdl,
               listen ? hdl->lis.mIPSocket.socketNo : (has_peer(hdl) ? hdl->con.mSocket.socketNo : -1),
               listen ? hdl->lis.mUDSocket.socketNo : -1, siName, sysErrno, suffix, extraSep, extra);
    } else {
      // Without a handle the line goes to the process trace.
      snprintf(lineText, sizeof lineText, "%s: %s failed (%s/%d%s%s%s)\n", funcName, siFuncName, siName,
               sysErrno, suffix, extraSep, extra);
    }
    if (errorFlag == 1) {
      DpTrcErrAt(trc, module, line, "%s", lineText);
    } else {
      DpLock();
      EntLev = 1;
      DpTrc(trc, "%s", lineText);
      EntLev = 2;
      DpUnlock();
    }
  }
  return rc;
}

// ---- the handle table ----------------------------------------------------------------------

NITAB *nitab = nullptr;
NITAB *g_pActiveHdlList = nullptr;
THR_REC_MTX hdl_section;
THR_KEY nithr_key = THR_KEY_INIT;

namespace {

void *nitab_free = nullptr;
FT_HDL nitab_free_hdl = nullptr;

const char *const kStateNames[][2] = {
    {"\x00", "NI_FREE"},         {"\x01", "NI_INITIAL_LIS"}, {"\x02", "NI_INITIAL_RIL"},
    {"\x03", "NI_INITIAL_CON"},  {"\x11", "NI_LISTEN"},      {"\x22", "NI_RI_LISTEN"},
    {"\x34", "NI_CONN_WAIT"},    {"\x35", "NI_CONNECTED"},   {"\x36", "NI_ACCEPTED"},
    {"\x47", "NI_DG_CONNECTED"}, {"\x48", "NI_DG_UNCONNECTED"},
};

int hdl_kind(const NITAB *h) { return h->mType & 0x0F; }
bool is_initial(NI_STAT s) { return s == NI_INITIAL_LIS || s == NI_INITIAL_RIL || s == NI_INITIAL_CON; }

FILE **hdl_tf(const NITAB *h) { return h != nullptr && h->mppTrcFile != nullptr ? h->mppTrcFile : &tf; }

void vhdl_trc(const NITAB *pHdl, int level, const char *fmt, va_list ap) {
  const bool traced = pHdl != nullptr && pHdl->mTrace == 1;
  if (ct_level < (traced ? 1 : level))
    return;
  DpLock();
  int saved = EntLev;
  if (traced)
    EntLev = 1;
  else if (level == 3)
    EntLev = 3;
  DpTrcVar(*hdl_tf(pHdl), fmt, ap);
  EntLev = saved;
  DpUnlock();
}

// Closes a socket, repeated while interrupted; the failure as an NI code.
NI_RC close_sock(NITAB *pHdl, SI_SOCK *sock, const char *func, int line, bool report) {
  SI_RC rc;
  do {
    rc = SiClose(sock);
  } while (rc == SI_EINTR);
  NI_RC result = KUV_O_K;
  if (rc != SI_OK && report)
    result = NiISystemError(rc, SI_FN_CLOSE, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, func,
                            kModule, line, 1);
  sock->socketNo = NI_INVALID_SOCK;
  return result;
}

void unlink_active(NITAB *h) {
  if (h->mppPrev != nullptr)
    *h->mppPrev = h->mpNext;
  if (h->mpNext != nullptr)
    h->mpNext->mppPrev = h->mppPrev;
  h->mpNext = nullptr;
  h->mppPrev = nullptr;
}

} // namespace

FILE **NiIHdlTf(const NITAB *pHdl) { return hdl_tf(pHdl); }

int NiIIsConnKind(const NITAB *pHdl) { return hdl_kind(pHdl) != 1 && hdl_kind(pHdl) != 2 ? 1 : 0; }

void NiIHdlTrc(const NITAB *pHdl, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vhdl_trc(pHdl, level, fmt, ap);
  va_end(ap);
}

const char *NiIStateText(NI_STAT state) {
  for (const auto &e : kStateNames)
    if (static_cast<unsigned char>(e[0][0]) == state)
      return e[1];
  return "INVALID";
}

NITAB *NiIGetHdl(NI_HDL hdl) {
  if (hdl < 0 || nitab == nullptr)
    return nullptr;
  unsigned slot = static_cast<unsigned>(hdl >> NI_HDL_SHIFT);
  if (slot >= ni_max_hdls)
    return nullptr;
  NITAB *h = &nitab[slot];
  if (h->mType <= 0x0F || h->mHdl != hdl)
    return nullptr;
  return h;
}

NI_RC NiIParamInvalid(const char *module, const char *func, const char *test) {
  return NiIErrSet(NIEINVAL, module, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                   test);
}

NITAB *NiIApiHdl(NI_HDL hdl, const char *module, const char *func) {
  NITAB *h = NiIGetHdl(hdl);
  if (h == nullptr)
    NiIErrSet(NIEINVAL, module, __LINE__, hdl == -1 ? NI_TRC_INFO : NI_TRC_WARN, nullptr, nullptr,
              "%s: invalid hdl %d", func, hdl);
  return h;
}

NI_RC NiIConnKindHdl(NI_HDL hdl, const char *module, const char *func, NITAB **ppHdl) {
  *ppHdl = NiIGetHdl(hdl);
  if (*ppHdl == nullptr || !NiIIsConnKind(*ppHdl))
    return NiIErrSet(NIEINVAL, module, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: invalid hdl %d", func, hdl);
  return KUV_O_K;
}

NI_RC NiICreateHandle(NITAB **ppHdl, NI_STAT initialState, FILE **ppTF) {
  static const char func[] = "NiICreateHandle";
  if (niIsInitialized <= 0) {
    NI_RC rc = NiInit();
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, ppTF, "%s: NiInit failed (rc=%d)\n", func, rc);
      return rc;
    }
  }
  if (*ppHdl != nullptr)
    NiITrcErr(kModule, __LINE__, ppTF, "%s: *ppHdl should be NULL\n", func);
  // No caller passes another state; refused before a slot is taken.
  if (!is_initial(initialState))
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, ppTF, nullptr, "%s: invalid type (%d)", func,
                     initialState);
  if (nitab_free_hdl == nullptr)
    DpTrcWarnAt(*(ppTF != nullptr ? ppTF : &tf), kModule, __LINE__, "%s: nitab_free_hdl=NULL; niIsInitialized=%d\n",
                func, niIsInitialized);

  ThrRecMtxLock(&hdl_section);
  int slot = -1;
  if (FtTakeSlot(nitab_free_hdl, &slot) != FT_OK || slot < 0 || static_cast<unsigned>(slot) >= ni_max_hdls) {
    ThrRecMtxUnlock(&hdl_section);
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, ppTF, nullptr, "%s: no more free handles (%d)",
                     func, static_cast<int>(ni_max_hdls));
  }
  NITAB *h = &nitab[slot];
  int counter = ((h->mHdl & NI_HDL_COUNTER_MASK) + 1) & NI_HDL_COUNTER_MASK;
  memset(h, 0, sizeof *h);
  h->mHdl = (slot << NI_HDL_SHIFT) + counter;
  h->mType = initialState;
  h->mpNext = g_pActiveHdlList;
  if (g_pActiveHdlList != nullptr)
    g_pActiveHdlList->mppPrev = &h->mpNext;
  h->mppPrev = &g_pActiveHdlList;
  g_pActiveHdlList = h;
  ThrRecMtxUnlock(&hdl_section);

  h->mCreateTime = time(nullptr);
  // Set by another thread under the parameter mutex; read here without it.
  h->mTrace = __atomic_load_n(&nip_trace_all, __ATOMIC_RELAXED);
  h->mppTrcFile = ppTF;
  h->mBlockMode = 1;
  h->mSSLState = 0;
  h->mInTcList = 0;
  if (initialState == NI_INITIAL_CON) {
    h->con.mpLayer = nullptr;
    h->con.mSocket.socketNo = NI_INVALID_SOCK;
    h->con.mPeerAddr = NI_ADDR_ANY_INIT;
  } else {
    // A reverse-invoke pseudo-listen handle keeps no sockets of its own.
    h->lis.mIPSocket.socketNo = NI_INVALID_SOCK;
    h->lis.mUDSocket.socketNo = NI_INVALID_SOCK;
    h->lis.mAcl = nullptr;
  }
  NiIHdlTrc(h, 2, "%s: hdl %d state %s\n", func, h->mHdl, NiIStateText(initialState));
  *ppHdl = h;
  return KUV_O_K;
}

NI_RC NiICloseHandle(NITAB *pHdl, unsigned char removeFile, unsigned char) {
  static const char func[] = "NiICloseHandle";
  NI_RC result = KUV_O_K;
  const NI_STAT state = pHdl->mType;
  const int kind = hdl_kind(pHdl);

  if (state == NI_CONN_WAIT)
    NiIHdlTrc(pHdl, 2, "%s: called for hdl %d while waiting for connection\n", func, pHdl->mHdl);
  if (is_initial(state))
    NiIHdlTrc(pHdl, 2, "%s: closing initial hdl %d\n", func, pHdl->mHdl);
  else if (kind == 1)
    NiIHdlTrc(pHdl, 2, "%s: shutdown and close hdl %d/sock %d/UDS sock %d\n", func, pHdl->mHdl,
              pHdl->lis.mIPSocket.socketNo, pHdl->lis.mUDSocket.socketNo);
  else if (kind == 2)
    NiIHdlTrc(pHdl, 2, "%s: shutdown and close pseudo listen hdl %d/sock %d\n", func, pHdl->mHdl,
              pHdl->lis.mIPSocket.socketNo);
  else
    NiIHdlTrc(pHdl, 2, "%s: shutdown and close hdl %d/sock %d\n", func, pHdl->mHdl, pHdl->con.mSocket.socketNo);

  if (state != NI_FREE) {
    if ((pHdl->mSSLState & 1) != 0)
      NiISSLStopOnConn(pHdl);
    if (kind == 1) {
      if (pHdl->lis.mAcl != nullptr)
        NiIAclDelete(pHdl);
      if (pHdl->lis.mIPSocket.socketNo != NI_INVALID_SOCK)
        result = close_sock(pHdl, &pHdl->lis.mIPSocket, func, __LINE__, true);
      SI_SOCK *uds = &pHdl->lis.mUDSocket;
      if (uds->socketNo != NI_INVALID_SOCK) {
        char path[SI_UDS_PATH_LEN];
        if (removeFile == 1 && NiIGetSockName(pHdl, uds, nullptr, nullptr, path, 0) == KUV_O_K &&
            path[0] != '\0' && unlink(path) != 0 && errno != ENOENT) {
          sys_err_line(*hdl_tf(pHdl), __LINE__, "%s: remove '%s' failed for hdl %d\n", func, path, pHdl->mHdl);
        }
        close_sock(pHdl, uds, func, __LINE__, false);
      }
    } else if (kind == 2) {
      NiIRiSrvCloseHandle(pHdl);
    } else {
      if (pHdl->con.mpXhdl != nullptr && pHdl->con.mpXhdlOps != nullptr)
        pHdl->con.mpXhdlOps->close(pHdl, pHdl->con.mpXhdl);
      if (pHdl->con.mInAcceptList == 1)
        NiIAccListRelease(pHdl);
      if (pHdl->con.mSocket.socketNo != NI_INVALID_SOCK)
        result = close_sock(pHdl, &pHdl->con.mSocket, func, __LINE__, true);
      pHdl->con.mPendDataLenToRead = 0;
      pHdl->con.mPendHdrLenToRead = 0;
      pHdl->con.mPendDataLenToWrite = 0;
      pHdl->con.mPendHdrLenToWrite = 0;
      pHdl->con.mpXhdl = nullptr;
      pHdl->con.mpXhdlOps = nullptr;
    }
    if (__atomic_load_n(&pHdl->mInTcList, __ATOMIC_RELAXED) == 1)
      NiITcDelHdl(pHdl);
  }

  ThrRecMtxLock(&hdl_section);
  if (pHdl->mType != NI_FREE) {
    pHdl->mType = NI_FREE;
    FtReturnSlot(nitab_free_hdl, static_cast<int>(pHdl - nitab));
    unlink_active(pHdl);
  } else {
    DpTrcWarnAt(*hdl_tf(pHdl), kModule, __LINE__, "%s: hdl %d closed in the meantime; race? (old rc=%d)\n", func,
                pHdl->mHdl, result);
    result = NIEINVAL;
  }
  ThrRecMtxUnlock(&hdl_section);
  return result;
}

// Also at the last NiExit, which has counted down before NI ends.
NI_RC NiCloseAll(void) {
  if (nitab == nullptr)
    return KUV_O_K;
  ThrRecMtxLock(&hdl_section);
  for (unsigned i = 0; i < ni_max_hdls; ++i)
    if (nitab[i].mType != NI_FREE)
      NiICloseHandle(&nitab[i], 1, 0);
  ThrRecMtxUnlock(&hdl_section);
  return KUV_O_K;
}

void NiIWalkNitab(void (*func)(NITAB *pHdl, void *arg), void *arg) {
  ThrRecMtxLock(&hdl_section);
  for (NITAB *h = g_pActiveHdlList; h != nullptr; h = h->mpNext) {
    if (h->mType == NI_FREE) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: NI-chain destroyed\n", "NiIWalkNitab");
      break;
    }
    func(h, arg);
  }
  ThrRecMtxUnlock(&hdl_section);
}

void NiITstWalkFunc(NITAB *pHdl, void *text) {
  if (ct_level < 1)
    return;
  DpLock();
  EntLev = 1;
  DpTrc(*hdl_tf(pHdl), "hdl %d: %s\n", pHdl->mHdl, static_cast<const char *>(text));
  EntLev = 2;
  DpUnlock();
}

void NiITstWalk(void) { NiIWalkNitab(NiITstWalkFunc, const_cast<char *>("NiITstWalk")); }

void NiIHdlResetTrace(NITAB *pHdl, void *value) {
  if (value != nullptr)
    pHdl->mTrace = *static_cast<unsigned char *>(value);
}

namespace {

const char *type_name(int type) {
  if (type == SI_SOCK_STREAM)
    return "STREAM";
  if (type == SI_SOCK_DGRAM)
    return "DATAGRAM";
  return "INVALID";
}

const char *family_name(int family) {
  if (family == SI_AF_INET)
    return "IPv4";
  if (family == SI_AF_INET6)
    return "IPv6";
  if (family == SI_AF_UNIX)
    return "LOCAL";
  return "INVALID";
}

// "address<sep>port" of a socket's own or peer name, or its path; "-" when
// the name cannot be read.
void name_text(NITAB *pHdl, SI_SOCK *sock, bool own, char *out, size_t size) {
  NI_NODEADDR addr;
  uint16_t port = 0;
  char path[SI_UDS_PATH_LEN];
  NI_RC rc = own ? NiIGetSockName(pHdl, sock, &addr, &port, path, 0)
                 : NiIGetPeerName(pHdl, sock, &addr, &port, path, 0);
  if (rc != KUV_O_K) {
    snprintf(out, size, "-");
    return;
  }
  // A port of 0 shows the (Unix domain) path instead.
  if (sock->family == SI_AF_UNIX || port == 0) {
    snprintf(out, size, "%s", path);
    return;
  }
  char text[NI_NODEADDR_STR_LEN + 2];
  NiAddrToStr(&addr, text, NI_NODEADDR_STR_LEN, 1);
  NiIAddAddrPortSep(text, sizeof text);
  snprintf(out, size, "%s%u", text, static_cast<unsigned>(ntohs(port)));
}

} // namespace

NI_RC NiIHdlDump(NITAB *pHdl, char *buffer, int bufferLen) {
  char timeText[32] = "\n";
  struct tm tmBuf;
  time_t created = pHdl->mCreateTime;
  if (localtime_cont_r(&created, &tmBuf) != nullptr)
    strftime(timeText, sizeof timeText, "%a %b %d %H:%M:%S %Y\n", &tmBuf);

  const bool listen = hdl_kind(pHdl) == 1;
  const bool conn = !listen && hdl_kind(pHdl) != 2;
  char sockText[32];
  char typeText[64];
  char local[2 * SI_UDS_PATH_LEN + 64];
  char remote[SI_UDS_PATH_LEN + 64] = "-";
  if (listen) {
    SI_SOCK *ip = &pHdl->lis.mIPSocket;
    SI_SOCK *uds = &pHdl->lis.mUDSocket;
    const bool hasIp = ip->socketNo != NI_INVALID_SOCK;
    const bool hasUds = uds->socketNo != NI_INVALID_SOCK;
    if (hasIp && hasUds) {
      snprintf(sockText, sizeof sockText, "%d, %d", ip->socketNo, uds->socketNo);
      snprintf(typeText, sizeof typeText, "%s %s %s", type_name(ip->type), family_name(ip->family),
               family_name(uds->family));
    } else {
      snprintf(sockText, sizeof sockText, "%d", hasIp ? ip->socketNo : uds->socketNo);
      snprintf(typeText, sizeof typeText, "%s %s", type_name(ip->type),
               family_name(hasIp ? ip->family : uds->family));
    }
    char ipText[SI_UDS_PATH_LEN + 64] = "-";
    char udsText[SI_UDS_PATH_LEN] = "";
    if (hasIp)
      name_text(pHdl, ip, true, ipText, sizeof ipText);
    if (hasUds)
      name_text(pHdl, uds, true, udsText, sizeof udsText);
    snprintf(local, sizeof local, "%s %s", ipText, udsText);
  } else if (conn) {
    SI_SOCK *s = &pHdl->con.mSocket;
    snprintf(sockText, sizeof sockText, "%d", s->socketNo);
    snprintf(typeText, sizeof typeText, "%s %s", type_name(s->type), family_name(s->family));
    char own[SI_UDS_PATH_LEN + 64] = "-";
    if (s->socketNo != NI_INVALID_SOCK)
      name_text(pHdl, s, true, own, sizeof own);
    snprintf(local, sizeof local, "%s ", own);
    if ((pHdl->mType == NI_CONNECTED || pHdl->mType == NI_ACCEPTED || pHdl->mType == NI_DG_CONNECTED) &&
        s->socketNo != NI_INVALID_SOCK)
      name_text(pHdl, s, false, remote, sizeof remote);
  } else {
    snprintf(sockText, sizeof sockText, "%d", pHdl->lis.mIPSocket.socketNo);
    snprintf(typeText, sizeof typeText, "%s %s", type_name(pHdl->lis.mIPSocket.type),
             family_name(pHdl->lis.mIPSocket.family));
    snprintf(local, sizeof local, "- ");
  }
  const bool buffered = conn && (pHdl->mType == NI_CONNECTED || pHdl->mType == NI_ACCEPTED) &&
                        pHdl->con.mpXhdl != nullptr;
  const char *ext = conn && pHdl->con.mpXhdl != nullptr ? NiBufIGetExtText(pHdl->con.mpXhdl) : nullptr;

  char text[NI_HDL_DUMP_LEN];
  snprintf(text, sizeof text,
           "\nHANDLE   = %-5d\nTIME     = %sSOCKET   = %s\nSTAT     = %s\nTYPE     = %s\nOUT      = %lu "
           "messages %lu bytes\nIN       = %lu messages %lu bytes\nLOCAL    = %s\nREMOTE   = %s\nOPTIONS  = "
           "%s%s%s\n",
           pHdl->mHdl, timeText, sockText, NiIStateText(pHdl->mType), typeText,
           static_cast<unsigned long>(conn ? pHdl->con.mOutMsgs : 0),
           static_cast<unsigned long>(conn ? pHdl->con.mOutBytes : 0),
           static_cast<unsigned long>(conn ? pHdl->con.mInMsgs : 0),
           static_cast<unsigned long>(conn ? pHdl->con.mInBytes : 0), local, remote, buffered ? "BUFFERED " : "",
           pHdl->mTrace == 1 ? "TRACE " : "", ext != nullptr ? ext : "");
  if (buffer == nullptr) {
    if (ct_level >= 1) {
      DpLock();
      EntLev = 1;
      DpTrc(*hdl_tf(pHdl), "%s", text);
      EntLev = 2;
      DpUnlock();
    }
    return KUV_O_K;
  }
  size_t len = strlen(text);
  if (bufferLen <= 0 || len >= static_cast<size_t>(bufferLen))
    return NIETOO_SMALL;
  memcpy(buffer, text, len + 1);
  return KUV_O_K;
}

void NiIHdlDump3(NITAB *pHdl, void *) { NiIHdlDump(pHdl, nullptr, 0); }

// ---- per-thread record --------------------------------------------------------------------

NI_THR_GLOB *NiIGetThrGlob(void) {
  static const char func[] = "NiIGetThrGlob";
  if (niIsInitialized <= 0) {
    NI_RC rc = NiInit();
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: NiInit failed (rc=%d)\n", func, rc);
      return nullptr;
    }
  }
  if (nithr_key == THR_KEY_INIT)
    return nullptr;
  auto *glob = static_cast<NI_THR_GLOB *>(ThrKeyVarGet(&nithr_key));
  if (glob != nullptr)
    return glob;
  NI_RC rc = NiThrInit();
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: NiThrInit failed (rc=%d)\n", func, rc);
    return nullptr;
  }
  return static_cast<NI_THR_GLOB *>(ThrKeyVarGet(&nithr_key));
}

NI_RC NiIThrInit(void) {
  static const char func[] = "NiIThrInit";
  if (nithr_key == THR_KEY_INIT)
    return NIEINTERN;
  if (ThrKeyVarGet(&nithr_key) != nullptr)
    return KUV_O_K;
  auto *glob = static_cast<NI_THR_GLOB *>(calloc(1, sizeof(NI_THR_GLOB)));
  if (glob == nullptr) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: calloc failed for %d bytes",
              func, static_cast<int>(sizeof(NI_THR_GLOB)));
    sys_err_line(tf, __LINE__, "%s: calloc failed for %d bytes\n", func, static_cast<int>(sizeof(NI_THR_GLOB)));
    return NIEINTERN;
  }
  glob->localAddr = nip_local_addr;
  if (ThrKeyVarSet(&nithr_key, glob) != THR_RC_OK) {
    free(glob);
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: ThrKeyVarSet failed",
                     func);
  }
  return KUV_O_K;
}

void NiIThrExit(void *pThrGlob) {
  if (nithr_key == THR_KEY_INIT)
    return;
  void *own = ThrKeyVarGet(&nithr_key);
  void *glob = pThrGlob != nullptr ? pThrGlob : own;
  if (glob == nullptr)
    return;
  // Only the caller's own value is cleared: another thread's would stay set
  // to nothing while its record leaked.
  if (glob == own)
    ThrKeyVarSet(&nithr_key, nullptr);
  free(glob);
}

// ---- start, stop and global parameters ---------------------------------------------------

NI_NODEADDR nip_local_addr = NI_ADDR_ANY_I4_INIT;
unsigned char g_connectAcl = 0;
uint32_t niSockBufferSize = 0;
THR_MTX param_section;
THR_MTX wakeupMutex;
THR_MTX trcPeerMutex;
THR_MTX accListMutex;
THR_REC_MTX tcListMutex;
THR_MTX ssl_section;

unsigned char nip_portrange = 0;
uint16_t nip_maxport = 1023;
uint16_t nip_minport = 0;
uint32_t nip_fragtest = 0;
unsigned char nip_connlocal = 1;
uint32_t nip_queue_len = 20;
uint16_t nip_qtest_count = 0;
unsigned char nip_qtest_prob = 0;
unsigned char nip_trace_all = 0;
unsigned char nip_inc_serv_no = 0;
unsigned char nip_cont_in_range = 1;
uint32_t nip_poll_trc_limit = 0;
uint32_t nip_auto_resolve_ports = 1;
unsigned char nip_disable_uds_for_listen = 0;

namespace {

// The pattern of Unix domain socket paths; empty until NI starts.
char nip_uds_path[SI_UDS_PATH_LEN] = "";
// The mutexes live from the first start on: a failed start keeps them.
bool sections_made = false;

constexpr unsigned kLocalAddrCount = 200;

// The pattern is a path with exactly one "%d" and no other '%'.
bool uds_pattern_ok(const char *pattern) {
  const char *p = strchr(pattern, '%');
  return p != nullptr && p[1] == 'd' && strchr(p + 2, '%') == nullptr;
}

void free_table(void) {
  free(nitab_free);
  nitab_free = nullptr;
  nitab_free_hdl = nullptr;
  free(nitab);
  nitab = nullptr;
  ni_max_hdls = 0;
  g_pActiveHdlList = nullptr;
}

NI_RC init_failed(NI_RC rc) {
  free_table();
  int err = 0;
  SiExit(&err);
  return rc;
}

void read_connect_restriction(const char *func) {
  const char *v = getenv("KUV_CONNECT_RESTRICTION");
  if (v == nullptr)
    return;
  if (strcmp(v, "LOCAL") == 0) {
    g_connectAcl = 1;
    NiITrc(2, &tf, "%s: restrict connect to local addresses\n", func);
  } else {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: invalid value '%s' for KUV_CONNECT_RESTRICTION\n", func, v);
  }
}

void read_sock_buf_size(const char *func) {
  const char *v = getenv("NI_SOCK_BUF_SIZE");
  if (v == nullptr)
    return;
  NiITrc(1, &tf, "%s: NI_SOCK_BUF_SIZE %s\n", func, v);
  // Checked at full width before it is narrowed: no value wraps into range.
  errno = 0;
  char *end = nullptr;
  unsigned long long n = v[0] >= '0' && v[0] <= '9' ? strtoull(v, &end, 10) : ULLONG_MAX;
  if (errno == ERANGE || n > NI_SOCK_BUF_ENV_MAX) {
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: ignore value of NI_SOCK_BUF_SIZE, valid range 0 - %u\n", func,
                NI_SOCK_BUF_ENV_MAX);
    return;
  }
  niSockBufferSize = static_cast<uint32_t>(n);
  NiITrc(1, &tf, "%s: set socket buffer size to %u\n", func, niSockBufferSize);
}

// IPv6 stays in use only when an interface that is up carries ::1 and
// another IPv6 address.
NI_RC check_ipv6(const char *func) {
  NI_NODEADDR addrs[kLocalAddrCount];
  unsigned char up[kLocalAddrCount];
  unsigned count = 0;
  NI_RC rc = NiPGetNodeAddrList(addrs, up, kLocalAddrCount, 1, &count);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: failed to read local adresses (rc=%d)\n", func, rc);
    return rc;
  }
  if (count > kLocalAddrCount) {
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: found more than %d (%d) local address\n", func,
                static_cast<int>(kLocalAddrCount), static_cast<int>(count));
    count = kLocalAddrCount;
  }
  bool loopback = false;
  bool other = false;
  for (unsigned i = 0; i < count; ++i) {
    if (!up[i] || NiIIsIPv4Addr(&addrs[i]))
      continue;
    if (memcmp(&addrs[i], &NI_ADDR_LOCAL_I6_INIT, sizeof addrs[i]) == 0)
      loopback = true;
    else
      other = true;
  }
  if (loopback && other) {
    NI_ADDR_LOCAL_INIT = NI_ADDR_LOCAL_I6_INIT;
    NI_ADDR_ANY_INIT = NI_ADDR_ANY_I6_INIT;
    nip_local_addr = NI_ADDR_ANY_I6_INIT;
    return KUV_O_K;
  }
  if (!other)
    NiITrcErr(kModule, __LINE__, nullptr, "%s: no IPv6 address configured, IPv6 will not be initialized\n", func);
  else
    NiITrcErr(kModule, __LINE__, nullptr,
              "%s: no IPv6 localhost address '::1' configured, IPv6 will not be initialized\n", func);
  NI_USE_IP_PROTO = 2;
  return KUV_O_K;
}

} // namespace

void NiISetIPProtoUsage(void) {
  if (NI_USE_IP_PROTO != 0)
    return;
  NI_USE_IP_PROTO = 2;
  const char *active = getenv("KUV_IPv6_ACTIVE");
  if (active != nullptr) {
    long v = strtol(active, nullptr, 10);
    if (v == 1)
      NI_USE_IP_PROTO = 6;
    else if (v != 0)
      NiITrcErr(kModule, __LINE__, nullptr, "%s: invalid value '%s' for KUV_IPv6_ACTIVE [0,1]\n",
                "NiISetIPProtoUsage", active);
  } else if (getenv("NI_USEIPv6") != nullptr) {
    NI_USE_IP_PROTO = 6;
  }
}

NI_RC NiISetConnectAcl(unsigned char flag) {
  g_connectAcl = flag;
  return KUV_O_K;
}

NI_RC NiIInit(uint32_t maxHandles) {
  static const char func[] = "NiIInit";
  if (nitab != nullptr) {
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: NI already initialized (%p)\n", func, static_cast<void *>(nitab));
    NiIWalkNitab(NiIHdlDump3, nullptr);
  }

  if (!sections_made) {
    ThrRecMtxInit(&hdl_section, "NI hdl section");
    ThrMtxInit(&param_section, "NI param section");
    ThrMtxInit(&wakeupMutex, "NI wakeup mutex");
    ThrMtxInit(&trcPeerMutex, "NI trc-peer mutex");
    ThrMtxInit(&accListMutex, "NI accept-list mutex");
    ThrRecMtxInit(&tcListMutex, "NI traffic control mutex");
    ThrMtxInit(&ssl_section, "NI SSL section");
    sections_made = true;
  }
  if (nithr_key == THR_KEY_INIT)
    ThrKeyGet(&nithr_key, NiIThrExit);

  int err = 0;
  SI_RC sirc = SiInit(&err);
  if (sirc != SI_OK)
    return NiISystemError(sirc, SI_FN_INIT, nullptr, nullptr, err, nullptr, nullptr, nullptr, func, kModule,
                          __LINE__, 1);

  if (nitab == nullptr) {
    ni_max_hdls = maxHandles;
    size_t bytes = sizeof(NITAB) * maxHandles;
    nitab = static_cast<NITAB *>(calloc(maxHandles, sizeof(NITAB)));
    if (nitab == nullptr) {
      NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: malloc failed for %d bytes",
                func, static_cast<int>(bytes));
      sys_err_line(tf, __LINE__, "%s: malloc failed for %d bytes (%d)\n", func, static_cast<int>(bytes), errno);
      return init_failed(NIEINTERN);
    }
    NiITrc(2, &tf, "%s: allocated nitab (%d at %p)\n", func, static_cast<int>(maxHandles),
           static_cast<void *>(nitab));

    size_t ftBytes = FtGetAdmSize(0, static_cast<int>(maxHandles), sizeof(int32_t));
    nitab_free = malloc(ftBytes);
    if (nitab_free == nullptr) {
      NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: malloc failed for %d bytes",
                func, static_cast<int>(ftBytes));
      sys_err_line(tf, __LINE__, "%s: malloc failed for %d bytes (%d)\n", func, static_cast<int>(ftBytes),
                   errno);
      return init_failed(NIEINTERN);
    }
    memset(nitab_free, 0, 16);
    int ftrc = FtInit(nitab_free, "NITAB_FREE", 0, static_cast<int>(maxHandles), sizeof(int32_t),
                      &nitab_free_hdl);
    if (ftrc != FT_OK) {
      NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: FtInit failed (rc=%d)", func,
                ftrc);
      return init_failed(NIEINTERN);
    }
  }

  read_connect_restriction(func);
  NiISetIPProtoUsage();
  if ((NI_USE_IP_PROTO & 4) != 0) {
    NI_RC rc = check_ipv6(func);
    if (rc != KUV_O_K)
      return init_failed(rc);
  }

  NI_RC rc = NiIHSBufInit(100, 0, 600, 600, 0, 600, 600);
  bool cachesMade = rc == KUV_O_K;
  if (rc == NIECALL) {
    NiITrc(2, &tf, "%s: host/serv bufs already initialized\n", func);
  } else if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: failed to create host/serv bufs (rc=%d)\n", func, rc);
    return init_failed(rc);
  }
  rc = NiILHInit();
  if (rc == NIECALL) {
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: localhost structures already initialized\n", func);
  } else if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: NiLHInit failed (rc=%d)\n", func, rc);
    if (cachesMade)
      NiIHSBufRelease();
    return init_failed(rc);
  }

  read_sock_buf_size(func);
  if (ni_max_hdls > static_cast<unsigned>(SI_FD_SETSIZE))
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: FD_SETSIZE (%d) < NI_FD_SETSIZE (%d)\n", func, SI_FD_SETSIZE,
                static_cast<int>(ni_max_hdls));
  ThrMtxLock(&param_section);
  snprintf(nip_uds_path, sizeof nip_uds_path, "%s", NI_UDS_PATH_DEFAULT);
  ThrMtxUnlock(&param_section);
  return KUV_O_K;
}

NI_RC NiIExit(void) {
  static const char func[] = "NiIExit";
  NiRiClose();
  NiCloseAll();
  NiIHSBufRelease();
  // The calling thread's record would be out of reach once the key is gone.
  NiIThrExit(nullptr);
  // Without the thread library the deletes refuse and keep their names: the
  // sections stay made for the next start instead of being made again.
  if (sections_made && ThrIsInitDone()) {
    ThrRecMtxDelete(&hdl_section);
    ThrMtxDelete(&param_section);
    ThrMtxDelete(&wakeupMutex);
    ThrMtxDelete(&trcPeerMutex);
    ThrMtxDelete(&accListMutex);
    ThrRecMtxDelete(&tcListMutex);
    ThrMtxDelete(&ssl_section);
    sections_made = false;
  }
  if (nithr_key != THR_KEY_INIT)
    ThrKeyDel(&nithr_key);
  nithr_key = THR_KEY_INIT;

  NI_RC result = KUV_O_K;
  int err = 0;
  SI_RC sirc = SiExit(&err);
  if (sirc != SI_OK)
    result = NiISystemError(sirc, SI_FN_EXIT, nullptr, nullptr, err, nullptr, nullptr, nullptr, func, kModule,
                            __LINE__, 1);
  NiILHRelease();
  free(nitab_free);
  nitab_free = nullptr;
  nitab_free_hdl = nullptr;
  if (nitab != nullptr)
    NiITrc(2, &tf, "%s: free nitab %p\n", func, static_cast<void *>(nitab));
  free(nitab);
  nitab = nullptr;
  ni_max_hdls = 0;
  NiIAccListFree();
  g_pActiveHdlList = nullptr;
  NI_ADDR_ANY_INIT = NI_ADDR_ANY_I4_INIT;
  NI_ADDR_LOCAL_INIT = NI_ADDR_LOCAL_I4_INIT;
  NI_USE_IP_PROTO = 0;
  return result;
}

// ---- parameters ------------------------------------------------------------------------------

namespace {

const char kSetFunc[] = "NiSetParamEx";
const char kGetFunc[] = "NiGetParamEx";

const char *on_off(unsigned char v) { return v ? "on" : "off"; }

} // namespace

// The datatype a set demands; 0: any (read as a 32-bit value).
int NiIParamType(int param) {
  switch (param) {
  case NIP_PORTRANGE:
  case NIP_CONNLOCAL:
  case NIP_TRACE_ALL:
  case NIP_INC_SERV_NO:
  case NIP_CONT_IN_RANGE:
  case NIP_TRACE_CONNECT_ERRORS:
  case NIP_DISABLE_UDS_FOR_LISTEN_HANDLES:
    return NI_DT_BOOL;
  case NIP_MAXPORT:
  case NIP_MINPORT:
    return NI_DT_USHORT;
  case NIP_HSBUF_OPCODE:
    return NI_DT_RAW;
  case NIP_UDS_PATH:
    return NI_DT_UCPTR;
  case NIP_LOCAL_ADDR:
    return NI_DT_NODEADDR;
  case NIP_DNS_TIME_FUNC:
    return NI_DT_VOIDPTR;
  case NIP_QUEUE_LEN:
  case NIP_DNS_TRC_LIMIT:
    return 0;
  default:
    return NI_DT_UINT;
  }
}

namespace {

const char *type_test(int type) {
  switch (type) {
  case NI_DT_BOOL:
    return "pParamData->datatype != NI_DT_BOOL";
  case NI_DT_RAW:
    return "pParamData->datatype != NI_DT_RAW";
  case NI_DT_USHORT:
    return "pParamData->datatype != NI_DT_USHORT";
  case NI_DT_UCPTR:
    return "pParamData->datatype != NI_DT_UCPTR";
  case NI_DT_NODEADDR:
    return "pParamData->datatype != NI_DT_NODEADDR";
  case NI_DT_VOIDPTR:
    return "pParamData->datatype != NI_DT_VOIDPTR";
  default:
    return "pParamData->datatype != NI_DT_UINT";
  }
}

// Opcode 0 of NIP_HSBUF_OPCODE: both caches as text into the trace.
NI_RC dump_caches(void) {
  if (ct_level < 1)
    return KUV_O_K;
  int size = 24576;
  for (;;) {
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (buf == nullptr)
      return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr,
                       "%s: malloc failed for %d bytes", kSetFunc, size);
    int len = size;
    unsigned char done = 0;
    NI_RC rc = NiHBufPrintBuf(buf, &len, &done);
    if (rc != KUV_O_K) {
      free(buf);
      NiITrcErr(kModule, __LINE__, nullptr, "%s: dump failed (rc=%d)\n", kSetFunc, rc);
      return KUV_O_K;
    }
    if (done || size > INT_MAX / 2) {
      NiITrc(1, &tf, "\n%s\n", buf);
      free(buf);
      return KUV_O_K;
    }
    free(buf);
    size *= 2;
  }
}

void set_qtest(uint32_t v) {
  const unsigned prob = v & 0xFF;
  const unsigned count = (v >> 8) & 0xFFFF;
  if (v != 0 && prob >= 1 && prob <= 100 && count != 0 && (v >> 24) == 0) {
    nip_qtest_prob = static_cast<unsigned char>(prob);
    nip_qtest_count = static_cast<uint16_t>(count);
    NiITrc(1, &tf, "%s: set NIP_QTEST to (%d, %d) ~ %d\n", kSetFunc, count, prob, static_cast<int>(v));
    return;
  }
  if (v != 0)
    NiITrc(1, &tf, "%s: illegal value (%d, %d) ~ %d for NIP_QTEST\n", kSetFunc, count, prob, static_cast<int>(v));
  nip_qtest_prob = 0;
  nip_qtest_count = 0;
  NiITrc(1, &tf, "%s: switch NIP_QTEST off\n", kSetFunc);
}

NI_RC set_uds_path(const char *path) {
  if (path == nullptr)
    return NiIParamInvalid(kModule, kSetFunc, "pParamData->value.ucptr_val == NULL");
  size_t len = strlen(path);
  if (len > NI_UDS_PATH_MAX) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr,
              "%s: path too long for param NIP_UDS_PATH (%d>=%d)", kSetFunc, static_cast<int>(len),
              NI_UDS_PATH_MAX + 1);
    NiITrcErr(kModule, __LINE__, nullptr, "%s: path too long for param NIP_UDS_PATH (%d>=%d) '%s'\n", kSetFunc,
              static_cast<int>(len), NI_UDS_PATH_MAX + 1, path);
    return NIEINVAL;
  }
  // The pattern is filled with the port: one "%d" and nothing else a
  // formatter would read.
  if (!uds_pattern_ok(path))
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr,
                     "%s: pattern for param NIP_UDS_PATH needs one %%d and no other %% ('%s')", kSetFunc, path);
  memcpy(nip_uds_path, path, len + 1);
  NiITrc(2, &tf, "%s: Set UDS path to %s\n", kSetFunc, nip_uds_path);
  return KUV_O_K;
}

// The parameter under param_section.
NI_RC apply_param(NI_PARAM_DATA *p) {
  const uint32_t any = p->value.uint_val;
  switch (p->param) {
  case NIP_PORTRANGE:
    nip_portrange = p->value.bool_val ? 1 : 0;
    NiITrc(2, &tf, "%s: switch NIP_PORTRANGE %s\n", kSetFunc, on_off(nip_portrange));
    return KUV_O_K;
  case NIP_MAXPORT:
    nip_maxport = p->value.ushort_val;
    NiITrc(2, &tf, "%s: set NIP_MAXPORT %d\n", kSetFunc, nip_maxport);
    return KUV_O_K;
  case NIP_MINPORT:
    nip_minport = p->value.ushort_val == 0 ? 1 : p->value.ushort_val;
    NiITrc(2, &tf, "%s: set NIP_MINPORT %d\n", kSetFunc, nip_minport);
    return KUV_O_K;
  case NIP_HSBUF_OPCODE:
    if (p->value.raw_val == 0)
      return dump_caches();
    if (p->value.raw_val == 1)
      return NiIHSBufFlush();
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: opcode %d unknown",
                     kSetFunc, p->value.raw_val);
  case NIP_HSBUF_INDEX_SIZE:
    return NiISetHSBufIndexSize(p->value.uint_val);
  case NIP_FRAGTEST:
    nip_fragtest = p->value.uint_val;
    if (nip_fragtest == 0)
      NiITrc(1, &tf, "%s: switch NIP_FRAGTEST off\n", kSetFunc);
    else
      NiITrc(1, &tf, "%s: switch NIP_FRAGTEST to %d\n", kSetFunc, static_cast<int>(nip_fragtest));
    return KUV_O_K;
  case NIP_CONNLOCAL:
    nip_connlocal = p->value.bool_val;
    NiITrc(2, &tf, "%s: switch NIP_CONNLOCAL %s%s\n", kSetFunc, on_off(nip_connlocal), "");
    return KUV_O_K;
  case NIP_UDS_PATH:
    return set_uds_path(p->value.ucptr_val);
  case NIP_QUEUE_LEN:
    nip_queue_len = any < 5 ? 5 : any;
    NiITrc(2, &tf, "%s: set NIP_QUEUE_LEN to %d\n", kSetFunc, static_cast<int>(nip_queue_len));
    return KUV_O_K;
  case NIP_QTEST:
    set_qtest(p->value.uint_val);
    return KUV_O_K;
  case NIP_LOCAL_ADDR: {
    NI_THR_GLOB *glob = NiIGetThrGlob();
    if (glob == nullptr) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: NiIGetThrGlob failed\n", kSetFunc);
      return NIEINTERN;
    }
    glob->localAddr = p->value.nodeaddr_val;
    char text[NI_NODEADDR_STR_LEN];
    NiITrc(2, &tf, "%s: Set NIP_LOCAL_ADDR to %s\n", kSetFunc,
           NiAddrToStr2(&glob->localAddr, text, sizeof text, 1));
    return KUV_O_K;
  }
  case NIP_DNS_TRC_LIMIT:
    return NiISetHSBufTraceLimit(any);
  case NIP_DNS_TIME_FUNC:
    return NiISetHSBufTimeFunc(p->value.voidptr_val);
  case NIP_TRACE_ALL:
    __atomic_store_n(&nip_trace_all, p->value.bool_val, __ATOMIC_RELAXED);
    NiITrc(2, &tf, "%s: switch NIP_TRACE_ALL %s\n", kSetFunc, on_off(nip_trace_all));
    return KUV_O_K;
  case NIP_INC_SERV_NO:
    nip_inc_serv_no = p->value.bool_val ? 1 : 0;
    NiITrc(2, &tf, "%s: switch NIP_INC_SERV_NO to %s\n", kSetFunc, nip_inc_serv_no ? "inc" : "dec");
    return KUV_O_K;
  case NIP_CONT_IN_RANGE:
    nip_cont_in_range = p->value.bool_val ? 1 : 0;
    NiITrc(2, &tf, "%s: switch NIP_CONT_IN_RANGE %s\n", kSetFunc, on_off(nip_cont_in_range));
    return KUV_O_K;
  case NIP_POLL_TRC_LIMIT:
    nip_poll_trc_limit = p->value.uint_val;
    if (nip_poll_trc_limit == 0)
      NiITrc(1, &tf, "%s: switch poll/select trace off\n", kSetFunc);
    else
      NiITrc(1, &tf, "%s: switch poll/select trace to %d\n", kSetFunc, static_cast<int>(nip_poll_trc_limit));
    return KUV_O_K;
  case NIP_HOSTBUF_TIMEOUT: {
    NI_RC rc = NiISetHBufTimeout(p->value.uint_val, 1);
    if (rc == KUV_O_K)
      NiITrc(2, &tf, "%s: set NI hostbuffer timeout %d\n", kSetFunc, static_cast<int>(p->value.uint_val));
    return rc;
  }
  case NIP_HOSTBUF_TIMEOUT_INVALID: {
    NI_RC rc = NiISetHBufTimeout(p->value.uint_val, 6);
    if (rc == KUV_O_K)
      NiITrc(2, &tf, "%s: set NI hostbuffer timeout for invalid entries %d\n", kSetFunc,
             static_cast<int>(p->value.uint_val));
    return rc;
  }
  case NIP_SOCK_BUFFER_SIZE:
    niSockBufferSize = p->value.uint_val;
    NiITrc(2, &tf, "%s: set NIP_SOCK_BUFFER_SIZE %u\n", kSetFunc, niSockBufferSize);
    return KUV_O_K;
  case NIP_AUTO_RESOLVE_KUV_PORTS:
    nip_auto_resolve_ports = p->value.uint_val;
    NiITrc(2, &tf, "%s: switch NIP_AUTO_RESOLVE_KUV_PORTS %s\n", kSetFunc, on_off(nip_auto_resolve_ports != 0));
    return KUV_O_K;
  case NIP_TRACE_CONNECT_ERRORS:
    nip_trace_connect_errors = p->value.bool_val ? 1 : 0;
    NiITrc(2, &tf, "%s: switch NIP_TRACE_CONNECT_ERRORS %s\n", kSetFunc, on_off(nip_trace_connect_errors));
    return KUV_O_K;
  case NIP_DISABLE_UDS_FOR_LISTEN_HANDLES:
    nip_disable_uds_for_listen = p->value.bool_val;
    NiITrc(2, &tf, "%s: switch NIP_DISABLE_UDS_FOR_LISTEN_HANDLES %s%s\n", kSetFunc,
           on_off(nip_disable_uds_for_listen), "");
    return KUV_O_K;
  default:
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: param %d", kSetFunc,
                     p->param);
  }
}

// Steps shared by set and get: the record, NI running, the buffered layer.
NI_RC param_frame(NI_PARAM_DATA *p, const char *func, bool set, bool *handled) {
  *handled = false;
  if (p == nullptr)
    return NiIParamInvalid(kModule, func, "pParamData == NULL");
  if (niIsInitialized <= 0) {
    NI_RC rc = NiInit();
    if (rc != KUV_O_K)
      return rc;
  }
  unsigned char done = 0;
  NI_RC rc = set ? NiBufISetParam(p, &done) : NiBufIGetParam(p, &done);
  if (rc != KUV_O_K)
    return rc;
  *handled = done == 1;
  return KUV_O_K;
}

NI_RC get_param(NI_PARAM_DATA *p) {
  auto as_bool = [p](unsigned char v) {
    p->datatype = NI_DT_BOOL;
    p->value.bool_val = v;
    return KUV_O_K;
  };
  auto as_uint = [p](uint32_t v) {
    p->datatype = NI_DT_UINT;
    p->value.uint_val = v;
    return KUV_O_K;
  };
  auto as_ushort = [p](uint16_t v) {
    p->datatype = NI_DT_USHORT;
    p->value.ushort_val = v;
    return KUV_O_K;
  };
  switch (p->param) {
  case NIP_PORTRANGE:
    return as_bool(nip_portrange);
  case NIP_MAXPORT:
    return as_ushort(nip_maxport);
  case NIP_MINPORT:
    return as_ushort(nip_minport);
  case NIP_HSBUF_INDEX_SIZE:
    return as_uint(NiIGetHSBufIndexSize());
  case NIP_NI_VERSION:
    return as_uint(NI_VERSION);
  case NIP_FRAGTEST:
    return as_uint(nip_fragtest);
  case NIP_CONNLOCAL:
    return as_bool(nip_connlocal);
  case NIP_UDS_PATH:
    if (p->datatype != NI_DT_UCPTR)
      return NiIParamInvalid(kModule, kGetFunc, "pParamData->datatype != NI_DT_UCPTR");
    if (p->value.ucptr_val == nullptr)
      return NiIParamInvalid(kModule, kGetFunc, "pParamData->value.ucptr_val == NULL");
    memcpy(p->value.ucptr_val, nip_uds_path, strlen(nip_uds_path) + 1);
    return KUV_O_K;
  case NIP_QUEUE_LEN:
    return as_uint(nip_queue_len);
  case NIP_QTEST:
    return as_uint(static_cast<uint32_t>(nip_qtest_count) * 256 + nip_qtest_prob);
  case NIP_LOCAL_ADDR: {
    NI_THR_GLOB *glob = NiIGetThrGlob();
    if (glob == nullptr) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: NiIGetThrGlob failed\n", kGetFunc);
      return NIEINTERN;
    }
    p->datatype = NI_DT_NODEADDR;
    p->value.nodeaddr_val = glob->localAddr;
    return KUV_O_K;
  }
  case NIP_DNS_TRC_LIMIT:
    return as_uint(NiIGetHSBufTraceLimit());
  case NIP_DNS_TIME_FUNC:
    p->datatype = NI_DT_VOIDPTR;
    p->value.voidptr_val = NiIGetHSBufTimeFunc();
    return KUV_O_K;
  case NIP_TRACE_ALL:
    return as_bool(nip_trace_all);
  case NIP_INC_SERV_NO:
    return as_bool(nip_inc_serv_no);
  case NIP_CONT_IN_RANGE:
    return as_bool(nip_cont_in_range);
  case NIP_POLL_TRC_LIMIT:
    return as_uint(nip_poll_trc_limit);
  case NIP_SOCK_BUFFER_SIZE:
    return as_uint(niSockBufferSize);
  case NIP_TRACE_CONNECT_ERRORS:
    return as_bool(nip_trace_connect_errors);
  case NIP_DISABLE_UDS_FOR_LISTEN_HANDLES:
    return as_bool(nip_disable_uds_for_listen);
  default:
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: param %d unknown",
                     kGetFunc, p->param);
  }
}

} // namespace

NI_RC NiSetParamEx(NI_PARAM_DATA *pParamData) {
  bool handled;
  NI_RC rc = param_frame(pParamData, kSetFunc, true, &handled);
  if (rc != KUV_O_K || handled)
    return rc;
  const int param = pParamData->param;
  if (param > NIP_MAX_GLOBAL || param == 0 || (param >= NIP_NI_VERSION && param <= 8))
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: param %d", kSetFunc, param);
  const int type = NiIParamType(param);
  if (type != 0 && pParamData->datatype != type)
    return NiIParamInvalid(kModule, kSetFunc, type_test(type));
  ThrMtxLock(&param_section);
  rc = apply_param(pParamData);
  ThrMtxUnlock(&param_section);
  return rc;
}

NI_RC NiGetParamEx(NI_PARAM_DATA *pParamData) {
  bool handled;
  NI_RC rc = param_frame(pParamData, kGetFunc, false, &handled);
  if (rc != KUV_O_K || handled)
    return rc;
  ThrMtxLock(&param_section);
  rc = get_param(pParamData);
  ThrMtxUnlock(&param_section);
  return rc;
}

// ---- socket addresses and set-up -------------------------------------------------------------

uint16_t lastNetServNoIncDec1 = 0;

namespace {

bool byte_order_traced = false;

const char *proto_policy(void) { return (NI_USE_IP_PROTO & 4) != 0 ? "IPv4/IPv6" : "IPv4"; }

// The Unix domain path of a port: the pattern's "%d" replaced by the port.
// The pattern is never handed to a formatter.
void uds_path(uint16_t port, char *out, size_t size) {
  ThrMtxLock(&param_section);
  char pattern[SI_UDS_PATH_LEN];
  memcpy(pattern, nip_uds_path, sizeof pattern);
  ThrMtxUnlock(&param_section);
  pattern[sizeof pattern - 1] = '\0';
  const char *mark = strstr(pattern, "%d");
  if (mark == nullptr) {
    snprintf(out, size, "%s", pattern);
    return;
  }
  snprintf(out, size, "%.*s%u%s", static_cast<int>(mark - pattern), pattern, static_cast<unsigned>(port), mark + 2);
}

NI_RC invalid_family(NITAB *pHdl, SI_SOCK *sock, const char *func, int line) {
  NiIErrSet(NIEINVAL, kModule, line, NI_TRC_NONE, hdl_tf(pHdl), nullptr, "%s: invalid family %d", func,
            sock->family);
  NiITrcErr(kModule, line, hdl_tf(pHdl), "%s: invalid family %d for hdl %d/sock %d\n", func, sock->family,
            hdl_no(pHdl), sock->socketNo);
  return NIEINVAL;
}

// One option call, repeated while interrupted.
SI_RC set_opt(SI_SOCK *sock, int level, int option, const void *value, int32_t length) {
  SI_OPT_VAL v = {};
  v.value1 = const_cast<void *>(value);
  v.length1 = length;
  SI_RC rc;
  do {
    rc = SiSetSockOpt(sock, level, option, &v);
  } while (rc == SI_EINTR);
  return rc;
}

SI_RC get_opt(SI_SOCK *sock, int level, int option, void *value, int32_t length) {
  SI_OPT_VAL v = {};
  v.value1 = value;
  v.length1 = length;
  SI_RC rc;
  do {
    rc = SiGetSockOpt(sock, level, option, &v);
  } while (rc == SI_EINTR);
  return rc;
}

void option_failed(NITAB *pHdl, SI_SOCK *sock, SI_RC rc, SI_FUNC_ID fn, int option, const char *func, int line) {
  NiISystemError(rc, fn, pHdl, sock, sock->lastError, NiIGetSockOptName(option), nullptr, nullptr, func, kModule,
                 line, 1);
}

// A buffer at least the configured size (bit 30: exactly it); the size read.
int adjust_buffer(NITAB *pHdl, SI_SOCK *sock, int option, const char *func) {
  int current = 0;
  SI_RC rc = get_opt(sock, SI_SOL_SOCKET, option, &current, sizeof current);
  if (rc != SI_OK) {
    option_failed(pHdl, sock, rc, SI_FN_GETSOCKOPT, option, func, __LINE__);
    return 0;
  }
  const bool force = (niSockBufferSize & NI_SOCK_BUF_FORCE) != 0;
  const int size = static_cast<int>(niSockBufferSize & ~NI_SOCK_BUF_FORCE);
  if (size == 0 || (!force && current >= size))
    return current;
  rc = set_opt(sock, SI_SOL_SOCKET, option, &size, sizeof size);
  if (rc != SI_OK)
    option_failed(pHdl, sock, rc, SI_FN_SETSOCKOPT, option, func, __LINE__);
  return current;
}

// A stream socket's flag; SI_EINVAL (a connection already shut down) is
// not a failure here.
void stream_flag(NITAB *pHdl, SI_SOCK *sock, int level, int option, unsigned char on, const char *func) {
  SI_RC rc = set_opt(sock, level, option, &on, 1);
  if (rc == SI_OK)
    return;
  if (rc == SI_EINVAL) {
    if (option == SI_SO_KEEPALIVE && pHdl != nullptr && hdl_kind(pHdl) != 1 && hdl_kind(pHdl) != 2)
      NiITracePeerAddr(pHdl, 0, 0, 0, 1,
                       "*** WARNING => %s: connection from %%s has been already shut down (hdl %d)\n", func,
                       pHdl->mHdl);
    return;
  }
  option_failed(pHdl, sock, rc, SI_FN_SETSOCKOPT, option, func, __LINE__);
}

// Removes the old file of a Unix domain path. A file that belongs to another
// user is never taken over: the name is in use. foreign tells which.
NI_RC clear_uds_file(NITAB *pHdl, const char *path, bool *foreign, const char *func) {
  *foreign = false;
  struct stat st;
  int err = 0;
  if (lstat(path, &st) == 0 && st.st_uid != geteuid()) {
    *foreign = true;
    err = EPERM;
  } else if (unlink(path) != 0 && errno != ENOENT) {
    err = errno;
  } else {
    return KUV_O_K;
  }
  char text[2 * SI_UDS_PATH_LEN];
  snprintf(text, sizeof text, NI_ESERV_USED_STR, path);
  char textFmt[4 * SI_UDS_PATH_LEN];
  ErrSafeAsFmtString(text, textFmt, sizeof textFmt);
  if (*foreign)
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kModule, __LINE__, 1, textFmt, NIESERV_USED,
              "%s: file '%s' for hdl %d belongs to user %d", "lstat", err, func, path, hdl_no(pHdl),
              static_cast<int>(st.st_uid));
  else
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kModule, __LINE__, 1, textFmt, NIESERV_USED,
              "%s: could not delete file '%s' for hdl %d", "unlink", err, func, path, hdl_no(pHdl));
  NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: could not delete file '%s' (hdl %d; errno=%d)\n", func, path,
            hdl_no(pHdl), err);
  return NIESERV_USED;
}

NI_RC bind_socket(NITAB *pHdl, SI_SOCK *sock, const NI_NODEADDR *pNodeAddr, uint16_t *pPortNet,
                  unsigned char errorWhenInUse, bool *foreign) {
  static const char func[] = "NiIBindSocket";
  *foreign = false;
  unsigned char raw[SI_UDS_PATH_LEN];
  uint32_t rawLen = 0;
  NI_RC rc = NiIMakeSockAddr(pHdl, sock, pNodeAddr != nullptr ? pNodeAddr : &NI_ADDR_ANY_INIT, *pPortNet, raw,
                             &rawLen);
  if (rc != KUV_O_K)
    return rc;
  if (sock->family == SI_AF_UNIX) {
    char path[SI_UDS_PATH_LEN];
    rc = NiISolveSockAddr(pHdl, sock, raw, *pPortNet, 0, 0, nullptr, nullptr, path);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: NiISolveSockAddr failed (rc=%d)\n", func, rc);
      return NIEINTERN;
    }
    rc = clear_uds_file(pHdl, path, foreign, func);
    if (rc != KUV_O_K)
      return rc;
  }
  SI_RC sirc;
  do {
    sirc = SiBind(sock, raw, rawLen, pPortNet);
  } while (sirc == SI_EINTR);
  if (sirc != SI_OK) {
    unsigned char flag = sirc == SI_EPORT_INUSE && errorWhenInUse != 1 ? 0 : 1;
    rc = NiISystemError(sirc, SI_FN_BIND, pHdl, sock, sock->lastError, nullptr, raw, pPortNet, func, kModule,
                        __LINE__, flag);
    return rc == NIEINVAL ? NIEINTERN : rc;
  }
  if (*pPortNet == 0 && sock->family != SI_AF_UNIX) {
    unsigned char own[16];
    do {
      sirc = SiGetSockName(sock, own, sizeof own, pPortNet);
    } while (sirc == SI_EINTR);
    if (sirc != SI_OK) {
      NiISystemError(sirc, SI_FN_GETSOCKNAME, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, func,
                     kModule, __LINE__, 1);
      return NIEINTERN;
    }
  }
  return KUV_O_K;
}

// The socket the option calls of a handle work on, or null.
SI_SOCK *option_socket(NITAB *pHdl, const char *func) {
  if (hdl_kind(pHdl) == 2) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, hdl_tf(pHdl), nullptr, "%s: not supported for RI hdl %d",
              func, pHdl->mHdl);
    return nullptr;
  }
  if (hdl_kind(pHdl) == 1)
    return pHdl->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? &pHdl->lis.mIPSocket : &pHdl->lis.mUDSocket;
  return &pHdl->con.mSocket;
}

void option_text(int level, int option, char *out, size_t size) {
  snprintf(out, size, "%s-%s", NiIGetSockLevel(level), NiIGetSockOptName(option));
}

} // namespace

NI_RC NiIMakeSockAddr(NITAB *pHdl, SI_SOCK *sock, const NI_NODEADDR *pNodeAddr, uint16_t portNet,
                      unsigned char *raw, uint32_t *pRawLen) {
  static const char func[] = "NiIMakeSockAddr";
  if (!__atomic_exchange_n(&byte_order_traced, true, __ATOMIC_RELAXED)) {
    NiITrc(2, &tf, "%s: CPU byte order: little endian, reverse network, low val .. high val\n",
           "NiITraceByteOrder");
  }
  const NI_NODEADDR *addr = pNodeAddr != nullptr ? pNodeAddr : &NI_ADDR_ANY_INIT;
  if (sock->family == SI_AF_INET) {
    if (!NiIIsIPv4Addr(addr)) {
      char text[NI_NODEADDR_STR_LEN];
      NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), nullptr, "%s: socket does not support IPv6",
                func);
      NiITrcErr(kModule, __LINE__, hdl_tf(pHdl),
                "%s: IPv6 address '%s' not supported by hdl %d with AF_INET sock %d (probably IPv6 not enabled "
                "(%s))\n",
                func, NiAddrToStr2(addr, text, sizeof text, 1), hdl_no(pHdl), sock->socketNo, proto_policy());
      return NIEINVAL;
    }
    memcpy(raw, addr->addr + 12, 4);
    *pRawLen = 4;
    return KUV_O_K;
  }
  if (sock->family == SI_AF_INET6) {
    if (memcmp(addr, &NI_ADDR_ANY_I4_INIT, sizeof *addr) == 0)
      DpTrcWarnAt(*hdl_tf(pHdl), kModule, __LINE__,
                  "%s: probably requested address 0.0.0.0 can't be assign to IPv6 socket (hdl %d/sock %d; "
                  "NI_USE_IP_PROTO=%s)\n",
                  func, hdl_no(pHdl), sock->socketNo, proto_policy());
    memcpy(raw, addr->addr, 16);
    *pRawLen = 16;
    return KUV_O_K;
  }
  if (sock->family == SI_AF_UNIX) {
    char path[SI_UDS_PATH_LEN];
    uds_path(ntohs(portNet), path, sizeof path);
    memset(raw, 0, SI_UDS_PATH_LEN);
    for (size_t i = 0; path[i] != '\0' && i + 1 < SI_UDS_PATH_LEN; ++i)
      raw[i] = static_cast<unsigned char>(path[i]) & 0x7F;
    *pRawLen = SI_UDS_PATH_LEN;
    return KUV_O_K;
  }
  return invalid_family(pHdl, sock, func, __LINE__);
}

NI_RC NiIInitSocket(NITAB *pHdl, SI_SOCK *sock) {
  static const char func[] = "NiIInitSocket";
  const bool created = sock->socketNo == NI_INVALID_SOCK;
  if (created) {
    const int family = sock->family;
    const int type = sock->type;
    SI_RC rc;
    do {
      rc = SiSocket(family, type, 0, sock);
    } while (rc == SI_EINTR);
    if (rc != SI_OK) {
      sock->family = family;
      sock->type = type;
      char text[128];
      NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: SiSocket failed (sirc=%d; %s; %s; errno=%d: %s)\n", func, rc,
                family_abbrev(sock), type_abbrev(sock), sock->lastError,
                SiGetErrorText(sock->lastError, text, sizeof text));
      NiISystemError(rc, SI_FN_SOCKET, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, func, kModule,
                     __LINE__, 1);
      sock->socketNo = NI_INVALID_SOCK;
      return NIEINTERN;
    }
  }
  if (!SI_POLL_SUPPORTED && SI_SOCKET_NUMBER_LIMIT && sock->socketNo > SI_FD_SETSIZE) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), nullptr, "%s: socket number too high (%d)",
              func, sock->socketNo);
    NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: socket number too high (%d>%d;%d;%d)\n", func, sock->socketNo,
              SI_FD_SETSIZE, 0, 1);
    close_sock(pHdl, sock, func, __LINE__, false);
    return NIEINVAL;
  }
  // Threads set up their sockets at the same time: the highest number wins.
  int seen = __atomic_load_n(&g_maxSocketNo, __ATOMIC_RELAXED);
  while (sock->socketNo > seen &&
         !__atomic_compare_exchange_n(&g_maxSocketNo, &seen, sock->socketNo, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }

  SI_RC rc;
  do {
    rc = SiSetCloseExec(sock, 1);
  } while (rc == SI_EINTR);
  if (rc != SI_OK)
    NiISystemError(rc, SI_FN_SETCLOSEEXEC, pHdl, sock, sock->lastError, "FD_CLOEXEC", nullptr, nullptr, func,
                   kModule, __LINE__, 1);

  int rcvBuf = 0;
  int sndBuf = 0;
  const bool ip = sock->family != SI_AF_UNIX;
  if (ip) {
    rcvBuf = adjust_buffer(pHdl, sock, SI_SO_RCVBUF, func);
    sndBuf = adjust_buffer(pHdl, sock, SI_SO_SNDBUF, func);
  }
  if (sock->type == SI_SOCK_STREAM) {
    if (ip) {
      stream_flag(pHdl, sock, SI_IPPROTO_TCP, SI_TCP_NODELAY, 1, func);
      stream_flag(pHdl, sock, SI_SOL_SOCKET, SI_SO_REUSEADDR, 1, func);
      stream_flag(pHdl, sock, SI_SOL_SOCKET, SI_SO_KEEPALIVE, 0, func);
    }
  } else if (sock->type == SI_SOCK_DGRAM) {
    unsigned char on = 1;
    rc = set_opt(sock, SI_SOL_SOCKET, SI_SO_REUSEADDR, &on, 1);
    if (rc != SI_OK)
      option_failed(pHdl, sock, rc, SI_FN_SETSOCKOPT, SI_SO_REUSEADDR, func, __LINE__);
    if (SI_SO_REUSEPORT != SI_SO_REUSEADDR) {
      rc = set_opt(sock, SI_SOL_SOCKET, SI_SO_REUSEPORT, &on, 1);
      if (rc != SI_OK)
        option_failed(pHdl, sock, rc, SI_FN_SETSOCKOPT, SI_SO_REUSEPORT, func, __LINE__);
    }
  } else {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), nullptr, "%s: invalid socket type (%d)", func,
              sock->type);
    NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: invalid socket type for %shdl %d/sock %d (%d)\n", func,
              created ? "new " : "", hdl_no(pHdl), sock->socketNo, sock->type);
    close_sock(pHdl, sock, func, __LINE__, false);
    return NIEINVAL;
  }
  NiIHdlTrc(pHdl, 2, "%s: set default settings for %shdl %d/sock %d (%s; %s)\n", func, created ? "new " : "",
            hdl_no(pHdl), sock->socketNo, family_abbrev(sock), type_abbrev(sock));
  if (ip && ct_level >= 3) {
    DpLock();
    EntLev = 3;
    DpTrc(*hdl_tf(pHdl), "BufSize: Min %d Rcv %d Snd %d %s\n",
          static_cast<int>(niSockBufferSize & ~NI_SOCK_BUF_FORCE), rcvBuf, sndBuf,
          (niSockBufferSize & NI_SOCK_BUF_FORCE) != 0 ? "(forced set)" : " ");
    EntLev = 2;
    DpUnlock();
  }
  return KUV_O_K;
}

NI_RC NiIBindSocket(NITAB *pHdl, SI_SOCK *sock, const NI_NODEADDR *pNodeAddr, uint16_t *pPortNet,
                    unsigned char errorWhenInUse) {
  bool foreign;
  return bind_socket(pHdl, sock, pNodeAddr, pPortNet, errorWhenInUse, &foreign);
}

NI_RC NiIBind(NITAB *pHdl, const NI_NODEADDR *pNodeAddr, uint16_t *pPortNet, unsigned char udsRequired,
              int reuseControl) {
  static const char func[] = "NiIBind";
  SI_SOCK *sock = nullptr;
  const bool listen = pHdl->mType == NI_INITIAL_LIS;
  if (listen) {
    if (pHdl->lis.mIPSocket.socketNo != NI_INVALID_SOCK)
      sock = &pHdl->lis.mIPSocket;
  } else if (pHdl->mType == NI_INITIAL_CON || pHdl->mType == NI_DG_CONNECTED || pHdl->mType == NI_DG_UNCONNECTED) {
    sock = &pHdl->con.mSocket;
  } else {
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, hdl_tf(pHdl), nullptr,
                     "%s: invalid type (%d) of hdl %d", func, pHdl->mType, pHdl->mHdl);
  }

  if (sock != nullptr && *pPortNet == htons(NI_FIND_FREE_PORT)) {
    unsigned char off = 0;
    SI_OPT_VAL v = {};
    v.value1 = &off;
    v.length1 = 1;
    NiISetSockOpt(pHdl, SI_SOL_SOCKET, SI_SO_REUSEADDR, &v, "FALSE");
    const int lower = nip_portrange ? nip_minport : 10000;
    const int upper = nip_portrange ? nip_maxport : 65000;
    int current = lastNetServNoIncDec1;
    if (!nip_cont_in_range || current < lower || current > upper)
      current = nip_inc_serv_no ? lower : upper;
    int candidate = -1;
    bool bound = false;
    for (int attempt = 0; attempt < upper - lower + 1; ++attempt) {
      candidate = current;
      if (nip_inc_serv_no)
        current = current >= upper ? lower : current + 1;
      else
        current = current <= lower ? upper : current - 1;
      uint16_t port = htons(static_cast<uint16_t>(candidate));
      bool foreign;
      NI_RC rc = bind_socket(pHdl, sock, pNodeAddr, &port, 0, &foreign);
      if (rc == KUV_O_K) {
        lastNetServNoIncDec1 = static_cast<uint16_t>(current);
        *pPortNet = port;
        bound = true;
        break;
      }
      if (rc != NIESERV_USED)
        return rc;
      // A traced handle shows its attempts from level 2, others from level 3.
      if (pHdl->mTrace == 1)
        NiITrc(2, hdl_tf(pHdl), "%s: port %u already used (errno=%d) ...\n", func, static_cast<unsigned>(candidate),
               sock->lastError);
      else
        NiIHdlTrc(pHdl, 3, "%s: port %u already used (errno=%d) ...\n", func, static_cast<unsigned>(candidate),
                  sock->lastError);
    }
    if (!bound) {
      char text[128];
      NiIErrSet(NIENOFREEPORT, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), nullptr,
                "%s: no free port for hdl %d within min %d max %d", func, pHdl->mHdl, lower, upper);
      NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: no more free ports (hdl %d; [%d,%d]; last port: %d; %d: %s)\n",
                func, pHdl->mHdl, lower, upper, candidate, sock->lastError,
                SiGetErrorText(sock->lastError, text, sizeof text));
      return NIENOFREEPORT;
    }
  } else if (sock != nullptr) {
    if (reuseControl != NI_SO_REUSEADDR_DEFAULT && *pPortNet != 0) {
      unsigned char on = reuseControl == NI_SO_REUSEADDR_ON ? 1 : 0;
      SI_OPT_VAL v = {};
      v.value1 = &on;
      v.length1 = 1;
      NiISetSockOpt(pHdl, SI_SOL_SOCKET, SI_SO_REUSEADDR, &v, on ? "TRUE" : "FALSE");
    }
    bool foreign;
    NI_RC rc = bind_socket(pHdl, sock, pNodeAddr, pPortNet, 1, &foreign);
    if (rc != KUV_O_K)
      return rc;
  }

  const char *what = "";
  if (listen) {
    SI_SOCK *uds = &pHdl->lis.mUDSocket;
    what = " (IP only)";
    if (uds->socketNo != NI_INVALID_SOCK) {
      uint16_t port = *pPortNet;
      bool foreign;
      NI_RC rc = bind_socket(pHdl, uds, nullptr, &port, 1, &foreign);
      if (rc == KUV_O_K) {
        what = " (inc. UDS)";
      } else if (udsRequired == 1 || foreign) {
        // A socket file of another user is never silently passed over.
        return rc;
      } else {
        close_sock(pHdl, uds, func, __LINE__, false);
        DpTrcWarnAt(*hdl_tf(pHdl), kModule, __LINE__,
                    "%s: Could not bind local domain socket, only listening on internet socket\n", func);
      }
    }
  }
  char line[256];
  snprintf(line, sizeof line, "%%s: hdl %%d bound to %%%%s%s\n", what);
  NiITraceNodeAddr(pNodeAddr != nullptr ? pNodeAddr : &NI_ADDR_ANY_INIT, pPortNet, 0, hdl_tf(pHdl),
                   pHdl->mTrace == 1 ? 1 : 2, line, func, pHdl->mHdl);
  return KUV_O_K;
}

const char *NiIGetSockLevel(int level) {
  if (level == SI_SOL_SOCKET)
    return "SOL_SOCKET";
  if (level == SI_IPPROTO_IP)
    return "IPPROTO_IP";
  if (level == SI_IPPROTO_IPV6)
    return "IPPROTO_IPV6";
  if (level == SI_IPPROTO_TCP)
    return "SI_IPPROTO_TCP";
  return "?";
}

const char *NiIGetSockOptName(int option) {
  const struct {
    const int *value;
    const char *name;
  } names[] = {
      {&SI_SO_SNDBUF, "SO_SNDBUF"},
      {&SI_SO_RCVBUF, "SO_RCVBUF"},
      {&SI_SO_ERROR, "SO_ERROR"},
      {&SI_SO_REUSEADDR, "SO_REUSEADDR"},
      {&SI_SO_REUSEPORT, "SO_REUSEPORT"},
      {&SI_SO_KEEPALIVE, "SO_KEEPALIVE"},
      {&SI_SO_LINGER, "SO_LINGER"},
      {&SI_IP_MULTICAST_IF, "IP_MULTICAST_IF"},
      {&SI_IP_MULTICAST_TTL, "IP_MULTICAST_TTL"},
      {&SI_IP_MULTICAST_LOOP, "IP_MULTICAST_LOOP"},
      {&SI_IP_ADD_MEMBERSHIP, "IP_ADD_MEMBERSHIP"},
      {&SI_IP_DROP_MEMBERSHIP, "IP_DROP_MEMBERSHIP"},
      {&SI_IPV6_MULTICAST_IF, "IPV6_MULTICAST_IF"},
      {&SI_IPV6_MULTICAST_HOPS, "IPV6_MULTICAST_HOPS"},
      {&SI_IPV6_MULTICAST_LOOP, "IPV6_MULTICAST_LOOP"},
      {&SI_IPV6_ADD_MEMBERSHIP, "IPV6_JOIN_GROUP"},
      {&SI_IPV6_DROP_MEMBERSHIP, "IPV6_LEAVE_GROUP"},
      {&SI_TCP_NODELAY, "TCP_NODELAY"},
  };
  for (const auto &n : names)
    if (*n.value == option)
      return n.name;
  return "?";
}

NI_RC NiIGetSockOpt(NITAB *pHdl, int level, int option, SI_OPT_VAL *value) {
  static const char func[] = "NiIGetSockOpt";
  SI_SOCK *sock = option_socket(pHdl, func);
  if (sock == nullptr)
    return NIEINVAL;
  SI_RC rc;
  do {
    rc = SiGetSockOpt(sock, level, option, value);
  } while (rc == SI_EINTR);
  if (rc == SI_OK)
    return KUV_O_K;
  char text[64];
  option_text(level, option, text, sizeof text);
  return NiISystemError(rc, SI_FN_GETSOCKOPT, pHdl, sock, sock->lastError, text, nullptr, nullptr, func, kModule,
                        __LINE__, 1);
}

NI_RC NiISetSockOpt(NITAB *pHdl, int level, int option, const SI_OPT_VAL *value, const char *valueText) {
  static const char func[] = "NiISetSockOpt";
  SI_SOCK *sock = option_socket(pHdl, func);
  if (sock == nullptr)
    return NIEINVAL;
  SI_RC rc;
  do {
    rc = SiSetSockOpt(sock, level, option, value);
  } while (rc == SI_EINTR);
  if (rc != SI_OK) {
    char text[64];
    option_text(level, option, text, sizeof text);
    return NiISystemError(rc, SI_FN_SETSOCKOPT, pHdl, sock, sock->lastError, text, nullptr, nullptr, func, kModule,
                          __LINE__, 1);
  }
  NiIHdlTrc(pHdl, 2, "%s: set option %s-%s of hdl %d to %s\n", func, NiIGetSockLevel(level),
            NiIGetSockOptName(option), pHdl->mHdl, valueText != nullptr ? valueText : "?");
  return KUV_O_K;
}

namespace {

NI_RC sock_name(NITAB *pHdl, SI_SOCK *sock, bool own, NI_NODEADDR *pNodeAddr, uint16_t *pPortNet, char *pPath,
                unsigned char report, const char *func) {
  unsigned char raw[SI_UDS_PATH_LEN] = {};
  uint16_t port = 0;
  SI_RC rc;
  do {
    rc = own ? SiGetSockName(sock, raw, sizeof raw, &port) : SiGetPeerName(sock, raw, sizeof raw, &port);
  } while (rc == SI_EINTR);
  if (rc != SI_OK) {
    if (report != 1)
      return NIEINTERN;
    bool broken = rc == SI_EINVAL;
    return NiISystemError(broken ? SI_ECONN_BROKEN : rc, own ? SI_FN_GETSOCKNAME : SI_FN_GETPEERNAME, pHdl, sock,
                          sock->lastError, nullptr, nullptr, nullptr, func, kModule, __LINE__, broken ? 0 : 1);
  }
  NI_RC nrc = NiISolveSockAddr(pHdl, sock, raw, port, 0, 0, pNodeAddr, pPortNet, pPath);
  if (nrc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: NiISolveSockAddr failed (rc=%d)\n", func, nrc);
    return NIEINTERN;
  }
  return KUV_O_K;
}

// The address text of a trace line: address<sep>port, or names.
void addr_text(const NI_NODEADDR *addr, const uint16_t *pPortNet, unsigned char useNames, char *out, size_t size) {
  char host[NI_MAX_HOSTNAME_LEN + 2] = "";
  if (addr != nullptr) {
    if (useNames == 1)
      NiIGetHostName(addr, host, NI_MAX_HOSTNAME_LEN, 0, NIHS_LOOKUP_NORMAL, &tf);
    else
      NiAddrToStr(addr, host, NI_NODEADDR_STR_LEN, 1);
  }
  if (pPortNet == nullptr) {
    snprintf(out, size, "%s", host);
    return;
  }
  char serv[32];
  if (useNames == 1)
    NiIGetServName(*pPortNet, serv, sizeof serv, NIHS_LOOKUP_NORMAL, &tf);
  else
    snprintf(serv, 6, "%u", static_cast<unsigned>(ntohs(*pPortNet)));
  if (addr != nullptr) {
    NiIAddAddrPortSep(host, sizeof host);
    snprintf(out, size, "%s%s", host, serv);
  } else {
    snprintf(out, size, "%s", serv);
  }
}

// Formats the caller's line (with "%%s" for the address) and writes it with
// the address filled in.
// The address never passes through a format: the "%%s" becomes a mark before
// the caller's arguments are filled in, and the mark is replaced afterwards.
void addr_line(FILE **ppTF, int level, const char *address, const char *fmt, va_list ap) {
  if (ct_level < level)
    return;
  char marked[256];
  size_t n = 0;
  for (const char *p = fmt; *p != '\0' && n + 1 < sizeof marked; ++p) {
    if (p[0] == '%' && p[1] == '%' && p[2] == 's') {
      marked[n++] = '\x01';
      p += 2;
    } else {
      marked[n++] = *p;
    }
  }
  marked[n] = '\0';
  char line[256];
  vsnprintf(line, sizeof line, marked, ap);
  char *mark = strchr(line, '\x01');
  char out[512];
  if (mark != nullptr)
    snprintf(out, sizeof out, "%.*s%s%s", static_cast<int>(mark - line), line, address, mark + 1);
  else
    snprintf(out, sizeof out, "%s", line);
  DpLock();
  int saved = EntLev;
  EntLev = level;
  DpTrc(*(ppTF != nullptr ? ppTF : &tf), "%s", out);
  EntLev = saved;
  DpUnlock();
}

} // namespace

NI_RC NiIGetSockName(NITAB *pHdl, SI_SOCK *sock, NI_NODEADDR *pNodeAddr, uint16_t *pPortNet, char *pPath,
                     unsigned char report) {
  return sock_name(pHdl, sock, true, pNodeAddr, pPortNet, pPath, report, "NiIGetSockName");
}

NI_RC NiIGetPeerName(NITAB *pHdl, SI_SOCK *sock, NI_NODEADDR *pNodeAddr, uint16_t *pPortNet, char *pPath,
                     unsigned char report) {
  return sock_name(pHdl, sock, false, pNodeAddr, pPortNet, pPath, report, "NiIGetPeerName");
}

NI_RC NiITraceSockAddr(NITAB *pHdl, SI_SOCK *sock, const unsigned char *raw, uint16_t portNet,
                       unsigned char resolveEmptyPath, unsigned char useOwnName, unsigned char useNames, int level,
                       const char *fmt, ...) {
  if (ct_level < level)
    return KUV_O_K;
  NI_NODEADDR addr = NI_ADDR_ANY_INIT;
  uint16_t port = portNet;
  char path[SI_UDS_PATH_LEN] = "";
  NI_RC rc = NiISolveSockAddr(pHdl, sock, raw, portNet, resolveEmptyPath, useOwnName, &addr, &port, path);
  if (rc != KUV_O_K)
    NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: NiISolveSockAddr failed (rc=%d)\n", "NiITraceSockAddr", rc);
  char text[NI_MAX_HOSTNAME_LEN + 64];
  if (sock->family == SI_AF_UNIX)
    snprintf(text, sizeof text, "%s", path);
  else
    addr_text(&addr, &port, useNames, text, sizeof text);
  va_list ap;
  va_start(ap, fmt);
  addr_line(hdl_tf(pHdl), level, text, fmt, ap);
  va_end(ap);
  return KUV_O_K;
}

NI_RC NiITracePeerAddr(NITAB *pHdl, unsigned char readPath, unsigned char useOwnName, unsigned char useNames,
                       int level, const char *fmt, ...) {
  if (ct_level < level)
    return KUV_O_K;
  char text[NI_MAX_HOSTNAME_LEN + 64];
  SI_SOCK *sock = &pHdl->con.mSocket;
  if (sock->family == SI_AF_UNIX) {
    if (readPath == 1) {
      char path[SI_UDS_PATH_LEN];
      if (sock_name(pHdl, sock, useOwnName == 1, nullptr, nullptr, path, 1, "NiITracePeerAddr") == KUV_O_K)
        snprintf(text, sizeof text, "%s", path);
      else
        snprintf(text, sizeof text, "*** ERROR ***");
    } else {
      snprintf(text, sizeof text, "UDS addr (%d)", static_cast<int>(ntohs(pHdl->con.mPeerPort)));
    }
  } else {
    addr_text(&pHdl->con.mPeerAddr, &pHdl->con.mPeerPort, useNames, text, sizeof text);
  }
  va_list ap;
  va_start(ap, fmt);
  addr_line(hdl_tf(pHdl), level, text, fmt, ap);
  va_end(ap);
  return KUV_O_K;
}

NI_RC NiITraceNodeAddr(const NI_NODEADDR *pNodeAddr, const uint16_t *pPortNet, unsigned char useNames, FILE **ppTF,
                       int level, const char *fmt, ...) {
  if (ct_level < level)
    return KUV_O_K;
  char text[NI_MAX_HOSTNAME_LEN + 64];
  addr_text(pNodeAddr, pPortNet, useNames, text, sizeof text);
  va_list ap;
  va_start(ap, fmt);
  addr_line(ppTF, level, text, fmt, ap);
  va_end(ap);
  return KUV_O_K;
}

void DumpPFDS(const SI_POLL_FD *entries, int count, const char *name) {
  if (ct_level < 2)
    return;
  DpLock();
  DpTrc(tf, "pfd at %p: (%s)\n", static_cast<const void *>(entries), name != nullptr ? name : "-");
  for (int i = 0; i < count; ++i) {
    DpTrc(tf, "index %d: sock %d, events = 0x%x revents = 0x%x (", i, entries[i].fd,
          static_cast<unsigned>(entries[i].events), static_cast<unsigned>(entries[i].revents));
    const short r = entries[i].revents;
    if (r & SI_POLLIN)
      DpTrcNoTiNoThr(tf, "POLLIN ");
    if (r & SI_POLLOUT)
      DpTrcNoTiNoThr(tf, "POLLOUT ");
    if (r & SI_POLLHUP)
      DpTrcNoTiNoThr(tf, "POLLHUP ");
    if (r & SI_POLLERR)
      DpTrcNoTiNoThr(tf, "POLLERR ");
    DpTrcNoTiNoThr(tf, "... \n");
  }
  DpUnlock();
}

// ---- connecting, listening and accepting ------------------------------------------------------

int64_t nip_uds_peer_uid = -1;

namespace {

constexpr int kConnectInUseTries = 20;
constexpr int kListenUdsLoops = 20;
constexpr int kPollEagainLimit = 5000;
constexpr int kAcceptEagainLimit = 12;

int ip_family(int protocol) {
  const int both = NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6;
  if ((protocol & both) == NI_PROTO_FAM_IPv4)
    return SI_AF_INET;
  if ((protocol & both) == NI_PROTO_FAM_IPv6)
    return SI_AF_INET6;
  return (NI_USE_IP_PROTO & 4) != 0 ? SI_AF_INET6 : SI_AF_INET;
}

bool is_traced(const NITAB *h) { return ct_level >= 2 || (ct_level >= 1 && h->mTrace == 1); }

} // namespace

// The wait took longer than the time-out plus the configured slack.
void NiIOverdueCheck(time_t start, int timeout) {
  if (nip_poll_trc_limit == 0 || timeout < 0)
    return;
  const long took = static_cast<long>(time(nullptr) - start);
  const long allowed = (timeout + 500L) / 1000 + static_cast<long>(nip_poll_trc_limit);
  if (took > allowed)
    DpTrcWarnAt(tf, kModule, __LINE__, "passed over poll/select timeout (%lds>=%dms+%ds)\n", took, timeout,
                static_cast<int>(nip_poll_trc_limit));
}

namespace {

// SiPoll repeated while interrupted, and while it lacks resources up to a
// limit; the last result, with the traces of both kinds of trouble.
SI_RC poll_retried(SI_POLL_FD *entries, uint32_t count, int timeout, uint32_t *pReady, int *pErrno, FILE **ppTF,
                   const char *func) {
  int eagain = 0;
  SI_RC rc;
  for (;;) {
    const time_t start = time(nullptr);
    rc = SiPoll(entries, count, timeout, pReady, pErrno);
    NiIOverdueCheck(start, timeout);
    if (rc == SI_EINTR)
      continue;
    if (rc == SI_ETIMEOUT && ++eagain < kPollEagainLimit)
      continue;
    break;
  }
  if (eagain > 0)
    NiITrcErr(kModule, __LINE__, ppTF, "%s: poll looped %d times, caused by EAGAIN (limit=%d)\n", func, eagain,
              kPollEagainLimit);
  if (rc == SI_EINVAL)
    NiITrcErr(kModule, __LINE__, ppTF, "%s: poll(%p,%d,%d) caused EFAULT\n", func, static_cast<void *>(entries),
              static_cast<int>(count), timeout);
  return rc;
}

// The numeric peer of a handle as "address<sep>port".
void peer_text(const NITAB *h, char *out, size_t size) { addr_port_text(&h->con.mPeerAddr, h->con.mPeerPort, out, size); }

void local_port_line(NITAB *h, const char *func) {
  SI_SOCK *sock = &h->con.mSocket;
  if (sock->family == SI_AF_UNIX)
    return;
  unsigned char raw[SI_UDS_PATH_LEN] = {};
  uint16_t port = 0;
  SI_RC rc;
  do {
    rc = SiGetSockName(sock, raw, sock->family == SI_AF_INET ? 4 : 16, &port);
  } while (rc == SI_EINTR);
  if (rc != SI_OK) {
    NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: SiGetSockName failed (sirc=%d)\n", func, rc);
    return;
  }
  NiITraceSockAddr(h, sock, raw, port, 0, 1, 0, h->mTrace == 1 ? 1 : 2, "%s: hdl %d took local address %%s\n",
                   func, h->mHdl);
}

// The listener behind a fresh Unix domain connection runs as this user, or
// as the one the setting names.
bool uds_peer_trusted(NITAB *h, const char *func) {
  unsigned uid = 0;
  int pid = 0;
  const int trusted = NiIUdsPeerCheck(h, &uid, &pid);
  if (trusted < 0) {
    DpTrcWarnAt(*hdl_tf(h), kModule, __LINE__, "%s: peer of UDS sock %d unknown (sirc=%d); using TCP\n", func,
                h->con.mSocket.socketNo, pid);
    return false;
  }
  if (trusted == 1)
    return true;
  DpTrcWarnAt(*hdl_tf(h), kModule, __LINE__,
              "%s: UDS listener of port %u belongs to user %u (pid %d), not to us; using TCP\n", func,
              static_cast<unsigned>(ntohs(h->con.mPeerPort)), uid, pid);
  return false;
}

// Creates the connection's stream socket of the family and makes it
// non-blocking where connects can be pending; a failure releases the handle.
NI_RC open_con_socket(NITAB *h, int family, const char *func) {
  SI_SOCK *sock = &h->con.mSocket;
  sock->family = family;
  sock->type = SI_SOCK_STREAM;
  NI_RC rc = NiIInitSocket(h, sock);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: NiIInitSocket failed (rc=%d)\n", func, rc);
    NiICloseHandle(h, 0, 0);
    return rc;
  }
  if (SI_PEND_CONN_SUPPORTED) {
    NI_RC brc = NiIBlockMode(h, 0, 0);
    if (brc != KUV_O_K)
      NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: NiIBlockMode failed (rc=%d)\n", func, brc);
  }
  return KUV_O_K;
}

bool addr_unset(const NI_NODEADDR *a) {
  static const unsigned char zero[16] = {};
  return memcmp(a->addr, zero, 16) == 0 || memcmp(a->addr, NI_ADDR_ANY_I4_INIT.addr, 16) == 0;
}

bool is_loopback(const NI_NODEADDR *a) {
  return memcmp(a->addr, NI_ADDR_LOCAL_I6_INIT.addr, 16) == 0 ||
         (memcmp(a->addr, NI_ADDR_ANY_I4_INIT.addr, 12) == 0 && a->addr[12] == 127);
}

} // namespace

void NiISetStat(NITAB *pHdl, NI_STAT state, const char *callerName) {
  pHdl->mType = state;
  const char *name = NiIStateText(state);
  NiIHdlTrc(pHdl, 2, "%s: state of hdl %d %s\n", callerName, pHdl->mHdl, strcmp(name, "INVALID") == 0 ? "???" : name);
}

int NiIUdsPeerCheck(NITAB *pHdl, unsigned *pUid, int *pPid) {
  struct ucred cred = {};
  int len = sizeof cred;
  SI_RC rc;
  do {
    rc = SiGetSockOpt2(&pHdl->con.mSocket, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  } while (rc == SI_EINTR);
  if (rc != SI_OK) {
    *pPid = rc;
    return -1;
  }
  *pUid = static_cast<unsigned>(cred.uid);
  *pPid = static_cast<int>(cred.pid);
  return cred.uid == geteuid() || (nip_uds_peer_uid >= 0 && static_cast<int64_t>(cred.uid) == nip_uds_peer_uid);
}

int NiISendHdlPossible(const NITAB *pHdl) {
  return hdl_kind(pHdl) != 1 && hdl_kind(pHdl) != 2 && pHdl->con.mSocket.socketNo != NI_INVALID_SOCK &&
                 pHdl->con.mSocket.family == SI_AF_UNIX
             ? 1
             : 0;
}

NI_RC NiICheckPendConnection(NITAB *pHdl, int timeout, unsigned char setState) {
  static const char func[] = "NiICheckPendConnection";
  char peer[128];
  peer_text(pHdl, peer, sizeof peer);
  const time_t start = time(nullptr);
  SI_RC rc = SiPeekPendConn(&pHdl->con.mSocket, timeout);
  NiIOverdueCheck(start, timeout);
  if (rc == SI_OK) {
    NiIHdlTrc(pHdl, 2, "%s: connection of hdl %d to %s established\n", func, pHdl->mHdl, peer);
    if (setState == 1)
      NiISetStat(pHdl, pHdl->con.mSocket.type == SI_SOCK_STREAM ? NI_CONNECTED : NI_DG_CONNECTED, func);
    return KUV_O_K;
  }
  if (rc == SI_ETIMEOUT) {
    NiIHdlTrc(pHdl, 2, "%s: connection of hdl %d to %s still in progress (%d)\n", func, pHdl->mHdl, peer, timeout);
    if (setState == 1 && pHdl->mType != NI_CONN_WAIT) {
      NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: invalid state of hdl %d (%d)\n", func, pHdl->mHdl,
                pHdl->mType);
      NiISetStat(pHdl, NI_CONN_WAIT, func);
    }
    return NIETIMEOUT;
  }
  unsigned char raw[SI_UDS_PATH_LEN];
  uint32_t rawLen = 0;
  const bool haveRaw =
      NiIMakeSockAddr(pHdl, &pHdl->con.mSocket, &pHdl->con.mPeerAddr, pHdl->con.mPeerPort, raw, &rawLen) == KUV_O_K;
  NI_RC nrc = NiISystemError(rc, SI_FN_PEEKPENDCONN, pHdl, &pHdl->con.mSocket, pHdl->con.mSocket.lastError, nullptr,
                             haveRaw ? raw : nullptr, &pHdl->con.mPeerPort, func, kModule, __LINE__, 1);
  return nrc == NIEINVAL ? NIEINTERN : nrc;
}

NI_RC NiIConnectSocket(NITAB *pHdl, const NI_NODEADDR *pTarget, uint16_t portNet, int timeout,
                       unsigned char errorFlag) {
  static const char func[] = "NiIConnectSocket";
  SI_SOCK *sock = &pHdl->con.mSocket;
  unsigned char raw[SI_UDS_PATH_LEN];
  uint32_t rawLen = 0;
  NI_RC nrc = NiIMakeSockAddr(pHdl, sock, pTarget, portNet, raw, &rawLen);
  if (nrc != KUV_O_K)
    return nrc;
  char target[128];
  if (sock->family == SI_AF_UNIX)
    snprintf(target, sizeof target, "%s", reinterpret_cast<const char *>(raw));
  else
    addr_port_text(pTarget, portNet, target, sizeof target);
  NiIHdlTrc(pHdl, 3, "%s: hdl %d is connecting to %s (timeout=%d)\n", func, pHdl->mHdl, target, timeout);

  SI_RC rc = SI_OK;
  int inUse = 0;
  for (int attempt = 0; attempt < kConnectInUseTries; ++attempt) {
    rc = SiConnect(sock, raw, rawLen, &portNet);
    if (rc != SI_EPORT_INUSE)
      break;
    ++inUse;
  }
  pHdl->con.mPeerAddr = *pTarget;
  pHdl->con.mPeerPort = portNet;

  if (rc == SI_OK) {
    NiIHdlTrc(pHdl, 2, "%s: connection of hdl %d established to %s\n", func, pHdl->mHdl, target);
    return KUV_O_K;
  }
  if (rc == SI_EINTR || rc == SI_ECONN_INPROG) {
    if (timeout != 0) {
      nrc = NiICheckPendConnection(pHdl, timeout, 0);
      return nrc == NIETIMEOUT ? NIECONN_PENDING : nrc;
    }
    NiIHdlTrc(pHdl, 2, "%s: connection of hdl %d to %s in progress (timeout=0)\n", func, pHdl->mHdl, target);
    return NIECONN_PENDING;
  }
  if (rc == SI_EPORT_INUSE)
    NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: port still in use after %d tries\n", func, inUse);
  else if (inUse > 0)
    DpTrcWarnAt(*hdl_tf(pHdl), kModule, __LINE__, "%s: error %s after %d SI_EPORT_INUSE\n", func,
                SiGetSiErrorName(rc) != nullptr ? SiGetSiErrorName(rc) : "???", inUse);
  nrc = NiISystemError(rc, SI_FN_CONNECT, pHdl, sock, sock->lastError, nullptr, raw, &portNet, func, kModule,
                       __LINE__, errorFlag);
  return nrc == NIEINVAL ? NIEINTERN : nrc;
}

NI_RC NiIConnect(const NI_NODEADDR *pTarget, uint16_t portNet, int protocol, int timeout, FILE **ppTF,
                 NITAB **ppHdl) {
  static const char func[] = "NiIConnect";
  NITAB *h = nullptr;
  NI_RC rc = NiICreateHandle(&h, NI_INITIAL_CON, ppTF);
  if (rc != KUV_O_K)
    return rc;
  const unsigned char local = NiILocalCheck(pTarget, hdl_tf(h));
  char targetText[NI_NODEADDR_STR_LEN + 1];
  if (NiAddrToStr(pTarget, targetText, NI_NODEADDR_STR_LEN, 1) != KUV_O_K)
    snprintf(targetText, sizeof targetText, "???");

  if (g_connectAcl == 1 && !local) {
    DpTrcWarnAt(*hdl_tf(h), kModule, __LINE__, "%s: blocked connection to %s (KUV_CONNECT_RESTRICTION)\n", func,
                targetText);
    NiICloseHandle(h, 0, 0);
    return NIEINVAL;
  }
  if (pRiData != nullptr) {
    NI_RC riRc = NIEINTERN;
    if (NiIRiCliConnect(pTarget, portNet, timeout, h, &riRc) != 0) {
      NiICloseHandle(h, 0, 0);
      return riRc;
    }
  }

  SI_SOCK *sock = &h->con.mSocket;
  const bool udsWanted = protocol == NI_PROTO_FAM_LOCAL ||
                         ((protocol == 0 || (protocol & NI_PROTO_FAM_LOCAL) != 0) && nip_connlocal);
  if (SI_UDS_SUPPORTED && local && udsWanted) {
    rc = open_con_socket(h, SI_AF_UNIX, func);
    if (rc != KUV_O_K)
      return rc;
    rc = NiIConnectSocket(h, pTarget, portNet, timeout, 0);
    if (rc == KUV_O_K && !uds_peer_trusted(h, func))
      rc = NIECONN_REFUSED;
    if (rc != KUV_O_K) {
      close_sock(h, sock, func, __LINE__, false);
      // A failed attempt leaves nothing behind for the next one.
      ErrClear();
    }
  }

  if (sock->socketNo == NI_INVALID_SOCK) {
    if (protocol == NI_PROTO_FAM_LOCAL) {
      char partner[64];
      snprintf(partner, sizeof partner, "localhost%c%u", NiIGetAddrPortSep("localhost"),
               static_cast<unsigned>(ntohs(portNet)));
      NiIErrSet(NIECONN_REFUSED, kModule, __LINE__, NI_TRC_NONE, hdl_tf(h), partner, "%s: UDS connect only", func);
      NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: force UDS connect to '%s' failed (%d; %d)\n", func, partner,
                SI_UDS_SUPPORTED ? 1 : 0, local);
      NiICloseHandle(h, 0, 0);
      return NIECONN_REFUSED;
    }
    rc = open_con_socket(h, ip_family(protocol), func);
    if (rc != KUV_O_K)
      return rc;
    NI_THR_GLOB *thr = NiIGetThrGlob();
    if (thr == nullptr) {
      NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: NiIGetThrGlob failed\n", func);
      NiICloseHandle(h, 0, 0);
      return NIEINTERN;
    }
    const NI_NODEADDR localAddr = thr->localAddr;
    uint16_t localPort = nip_portrange ? htons(NI_FIND_FREE_PORT) : 0;
    const bool unset = addr_unset(&localAddr);
    if (!unset || nip_portrange) {
      const NI_NODEADDR *bindAddr = unset ? &NI_ADDR_ANY_INIT : &localAddr;
      if (!unset && NiIIsIPv4Addr(pTarget) != NiIIsIPv4Addr(&localAddr)) {
        char localText[NI_NODEADDR_STR_LEN + 1];
        if (NiAddrToStr(&localAddr, localText, NI_NODEADDR_STR_LEN, 1) != KUV_O_K)
          snprintf(localText, sizeof localText, "???");
        DpTrcWarnAt(*hdl_tf(h), kModule, __LINE__, "%s: hdl %d tries to connect to '%s' over interface '%s'\n",
                    func, h->mHdl, targetText, localText);
      }
      rc = NiIBind(h, bindAddr, &localPort, 0, NI_SO_REUSEADDR_DEFAULT);
      if (rc != KUV_O_K) {
        NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: NiIBind failed (rc=%d)\n", func, rc);
        NiICloseHandle(h, 0, 0);
        return rc;
      }
    }
    rc = NiIConnectSocket(h, pTarget, portNet, timeout, 1);
    if ((rc == KUV_O_K || rc == NIECONN_PENDING) && is_traced(h))
      local_port_line(h, func);
    if (rc == NIECONN_PENDING) {
      NiISetStat(h, NI_CONN_WAIT, func);
      *ppHdl = h;
      return NIECONN_PENDING;
    }
    if (rc != KUV_O_K) {
      NiICloseHandle(h, 0, 0);
      return rc;
    }
  }

  if (!SI_PEND_CONN_SUPPORTED) {
    NI_RC brc = NiIBlockMode(h, 0, 1);
    if (brc != KUV_O_K)
      NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: NiIBlockMode failed (rc=%d)\n", func, brc);
  }
  NiISetStat(h, NI_CONNECTED, func);
  *ppHdl = h;
  return KUV_O_K;
}

NI_RC NiIListen(const NI_NODEADDR *pAddr, uint16_t *pPortNet, int protocol, unsigned char buffered, int loops,
                NITAB **ppHdl, int reuseControl) {
  static const char func[] = "NiIListen";
  const uint16_t portIn = *pPortNet;
  for (;;) {
    NITAB *h = nullptr;
    NI_RC rc = NiICreateHandle(&h, NI_INITIAL_LIS, &tf);
    if (rc != KUV_O_K)
      return rc;

    int family = 0;
    bool uds = false;
    bool searchWithUds = false;
    if (protocol != 0) {
      if ((protocol & (NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)
        family = ip_family(protocol);
      if ((protocol & NI_PROTO_FAM_LOCAL) != 0) {
        if (pAddr != nullptr && !is_loopback(pAddr) && family != 0) {
          NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, hdl_tf(h), nullptr, "%s: invalid protocol %d (%d/%d)",
                    func, protocol, 1, 1);
          NiICloseHandle(h, 0, 0);
          return NIEINVAL;
        }
        uds = true;
        searchWithUds = *pPortNet == htons(NI_FIND_FREE_PORT);
      }
    } else {
      family = ip_family(0);
      uds = pAddr == nullptr && nip_connlocal && !nip_disable_uds_for_listen;
    }

    if (family != 0) {
      h->lis.mIPSocket.family = family;
      h->lis.mIPSocket.type = SI_SOCK_STREAM;
      rc = NiIInitSocket(h, &h->lis.mIPSocket);
    }
    if (rc == KUV_O_K && uds) {
      h->lis.mUDSocket.family = SI_AF_UNIX;
      h->lis.mUDSocket.type = SI_SOCK_STREAM;
      rc = NiIInitSocket(h, &h->lis.mUDSocket);
    }
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: NiIInitSocket failed (rc=%d)\n", func, rc);
      NiICloseHandle(h, 0, 0);
      return rc;
    }

    rc = NiIBind(h, pAddr, pPortNet, (protocol & NI_PROTO_FAM_LOCAL) != 0 ? 1 : 0, reuseControl);
    if (rc != KUV_O_K) {
      if (rc != NIEINTERN && searchWithUds) {
        ++loops;
        if (loops < kListenUdsLoops) {
          NiICloseHandle(h, 1, 0);
          *pPortNet = portIn;
          continue;
        }
        NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: failed to bind UDS (rc=%d;loops=%d)\n", func, rc, loops);
      }
      NiICloseHandle(h, 1, 0);
      return rc;
    }

    NI_RC brc = NiIBlockMode(h, 0, 0);
    if (brc != KUV_O_K)
      NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: NiIBlockMode failed (rc=%d)\n", func, brc);

    for (SI_SOCK *s : {&h->lis.mIPSocket, &h->lis.mUDSocket}) {
      if (s->socketNo == NI_INVALID_SOCK)
        continue;
      SI_RC src;
      do {
        src = SiListen(s, static_cast<int>(nip_queue_len));
      } while (src == SI_EINTR);
      if (src != SI_OK) {
        NiISystemError(src, SI_FN_LISTEN, h, s, s->lastError, nullptr, nullptr, nullptr, func, kModule, __LINE__, 1);
        NiICloseHandle(h, 1, 0);
        return NIEINTERN;
      }
    }
    if (buffered == 1)
      h->lis.mpAcceptInit = NiBufIHdlInit;
    NiISetStat(h, NI_LISTEN, func);
    *ppHdl = h;
    return KUV_O_K;
  }
}

NI_RC NiIPeekListen(NITAB *pHdl, int timeout, SI_SOCK **ppReady) {
  static const char func[] = "NiIPeekListen";
  SI_POLL_FD fds[2] = {};
  uint32_t count = 0;
  int ipAt = -1;
  int udsAt = -1;
  if (pHdl->lis.mIPSocket.socketNo != NI_INVALID_SOCK) {
    ipAt = static_cast<int>(count);
    fds[count].fd = pHdl->lis.mIPSocket.socketNo;
    fds[count++].events = static_cast<short>(SI_POLLIN | SI_POLLPRI);
  }
  if (pHdl->lis.mUDSocket.socketNo != NI_INVALID_SOCK) {
    udsAt = static_cast<int>(count);
    fds[count].fd = pHdl->lis.mUDSocket.socketNo;
    fds[count++].events = static_cast<short>(SI_POLLIN | SI_POLLPRI);
  }
  uint32_t ready = 0;
  int sysErrno = 0;
  SI_RC rc = poll_retried(fds, count, timeout, &ready, &sysErrno, hdl_tf(pHdl), func);
  if (rc != SI_OK) {
    NI_RC nrc = NiISystemError(rc, SI_FN_POLL, pHdl, nullptr, sysErrno, nullptr, nullptr, nullptr, func, kModule,
                               __LINE__, 1);
    return nrc == NIEINVAL ? NIEINTERN : nrc;
  }
  if (ready == 0) {
    NiIHdlTrc(pHdl, 3, "%s: peek for hdl %d timed out (%dms)\n", func, pHdl->mHdl, timeout);
    return NIETIMEOUT;
  }
  const short in = static_cast<short>(SI_POLLIN | SI_POLLPRI);
  if (ppReady != nullptr) {
    if (udsAt >= 0 && (fds[udsAt].revents & in) != 0) {
      *ppReady = &pHdl->lis.mUDSocket;
    } else if (ipAt >= 0 && (fds[ipAt].revents & in) != 0) {
      *ppReady = &pHdl->lis.mIPSocket;
    } else {
      *ppReady = nullptr;
      NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: invalid status (%d-%d-%d-%d)\n", func, static_cast<int>(ready),
                static_cast<int>(count), ipAt >= 0 ? fds[ipAt].revents : 0, udsAt >= 0 ? fds[udsAt].revents : 0);
      return NIETIMEOUT;
    }
  }
  NiIHdlTrc(pHdl, 3, "%s: peek successful for hdl %d\n", func, pHdl->mHdl);
  return KUV_O_K;
}

NI_RC NiIAccept2(NITAB *pListen, int timeout, FILE **ppTF, NITAB **ppHdl, unsigned char useNames) {
  static const char func[] = "NiIAccept2";
  if (pListen->mType != NI_LISTEN) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pListen), nullptr, "%s: invalid type %d", func,
              pListen->mType);
    NiITrcErr(kModule, __LINE__, hdl_tf(pListen), "%s: invalid type %d for hdl %d\n", func, pListen->mType,
              pListen->mHdl);
    return NIEINTERN;
  }
  const bool both = pListen->lis.mIPSocket.socketNo != NI_INVALID_SOCK &&
                    pListen->lis.mUDSocket.socketNo != NI_INVALID_SOCK;
  SI_SOCK *only =
      pListen->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? &pListen->lis.mIPSocket : &pListen->lis.mUDSocket;
  unsigned char raw[SI_UDS_PATH_LEN] = {};
  uint16_t portNet = 0;
  SI_SOCK accepted = {NI_INVALID_SOCK, 0, 0, 0};
  SI_SOCK *from = only;
  int eagain = 0;
  bool waitFirst = both;
  for (;;) {
    if (waitFirst) {
      SI_SOCK *ready = nullptr;
      NI_RC prc = NiIPeekListen(pListen, timeout, both ? &ready : nullptr);
      if (prc == NIETIMEOUT)
        return NIETIMEOUT;
      if (prc != KUV_O_K) {
        NiITrcErr(kModule, __LINE__, hdl_tf(pListen), "%s: NiIPeekListen failed (rc=%d)\n", func, prc);
        return prc;
      }
      if (both)
        from = ready;
    }
    waitFirst = true;
    SI_RC rc;
    do {
      memset(raw, 0, sizeof raw);
      rc = SiAccept(from, raw, from->family == SI_AF_UNIX ? SI_UDS_PATH_LEN : (from->family == SI_AF_INET ? 4 : 16),
                    &portNet, &accepted);
    } while (rc == SI_EINTR);
    if (rc == SI_OK)
      break;
    if (rc == SI_ECONN_BROKEN) {
      NiIHdlTrc(pListen, 3, "%s: hdl %d accepted already closed connection\n", func, pListen->mHdl);
      continue;
    }
    if (rc == SI_ETIMEOUT) {
      ++eagain;
      if (eagain >= 2)
        NiITrcErr(kModule, __LINE__, hdl_tf(pListen),
                  "%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier\n", func,
                  pListen->mHdl, "accept");
      if (eagain >= kAcceptEagainLimit)
        return NIETIMEOUT;
      continue;
    }
    return NiISystemError(rc, SI_FN_ACCEPT, pListen, from, from->lastError, nullptr, nullptr, nullptr, func, kModule,
                          __LINE__, 1);
  }

  NiIHdlTrc(pListen, 3, "%s: hdl %d accepted connection\n", func, pListen->mHdl);
  NITAB *h = nullptr;
  NI_RC rc = NiICreateHandle(&h, NI_INITIAL_CON, ppTF);
  if (rc != KUV_O_K) {
    close_sock(pListen, &accepted, func, __LINE__, false);
    return rc;
  }
  h->con.mSocket = accepted;
  NiISolveSockAddr(h, &h->con.mSocket, raw, portNet, 0, 0, &h->con.mPeerAddr, &h->con.mPeerPort, nullptr);

  rc = NiIAclCheckAccept(pListen, &h->con.mPeerAddr);
  if (rc == NIEACLDENY) {
    NiIHdlTrc(pListen, 2, "%s: ACL permission denied for %s (rc=%d)\n", func,
              NiAddrToStrStatic(&h->con.mPeerAddr, 0), rc);
    // The caller reads the peer and releases the handle.
    *ppHdl = h;
    return NIEACLDENY;
  }
  if (NiIAlCheckAccept(h) != KUV_O_K) {
    // A refused connection looks like none within the time-out.
    NiICloseHandle(h, 1, 0);
    return NIETIMEOUT;
  }

  rc = NiIInitSocket(h, &h->con.mSocket);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: NiIInitSocket failed (rc=%d)\n", func, rc);
    NiICloseHandle(h, 1, 0);
    return rc;
  }
  NI_RC brc = NiIBlockMode(h, 0, 0);
  if (brc != KUV_O_K)
    NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: NiIBlockMode failed (rc=%d)\n", func, brc);
  if (pListen->mTrace == 1)
    h->mTrace = 1;
  NiISetStat(h, NI_ACCEPTED, func);
  if (NiITrcPeerCount() != 0 && h->mTrace != 1)
    NiICheckPeerAddr(h, &h->con.mPeerAddr);

  if (is_traced(h)) {
    NiITraceSockAddr(h, &h->con.mSocket, raw, portNet, 1, 1, useNames, h->mTrace == 1 ? 1 : 2,
                     "%s: hdl %d accepted hdl %d from %%s\n", func, pListen->mHdl, h->mHdl);
    local_port_line(h, func);
  }
  if (pListen->lis.mpAcceptInit != nullptr) {
    rc = pListen->lis.mpAcceptInit(h);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: initialization of specialized type failed (rc=%d)\n", func, rc);
      NiICloseHandle(h, 1, 0);
      return rc;
    }
  }
  *ppHdl = h;
  return KUV_O_K;
}

NI_RC NiIAccept(NITAB *pListen, int timeout, FILE **ppTF, NITAB **ppHdl) {
  return NiIAccept2(pListen, timeout, ppTF, ppHdl, 1);
}

// ---- framed messages ---------------------------------------------------------------------------

const char *const NI_MODE_STR[3] = {"MESG_IO", "RAW_IO", "ROUT_IO"};
const char NI_PING[NI_CHECK_MSG_LEN] = {'N', 'I', '_', 'P', 'I', 'N', 'G', '\0'};
const char NI_PONG[NI_CHECK_MSG_LEN] = {'N', 'I', '_', 'P', 'O', 'N', 'G', '\0'};

namespace {

// Set after a length the reader refused: the stream has lost its framing.
constexpr unsigned char kReadBroken = 0xFF;

// Process-wide counters of unexpected would-blocks and of the queue test;
// they serve traces and test hooks only.
uint32_t writeEagainCount = 0;
uint32_t readEagainCount = 0;
uint32_t blockedCount = 0;

const char *mode_name(int mode) { return mode >= 0 && mode <= 2 ? NI_MODE_STR[mode] : "???"; }

void eagain_rule(NITAB *h, bool firstPass, uint32_t *counter, const char *func, const char *call) {
  if (firstPass && h->mBlockMode == 0) {
    NiIHdlTrc(h, 3, "%s: hdl %d %s would block (errno=EAGAIN)\n", func, h->mHdl, call);
    return;
  }
  const uint32_t n = ++*counter;
  const bool loud = n <= 10 || n == 100 || n == 1000 || n == 10000 || n == 100000 || n % 1000000 == 0;
  if (loud)
    NiITrcErr(kModule, __LINE__, hdl_tf(h),
              "%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier (count=%u)\n",
              func, h->mHdl, call, n);
  else
    NiIHdlTrc(h, 2,
              "%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier (count=%u)\n",
              func, h->mHdl, call, n);
}

// The fragmentation test: false ends the call with NIETIMEOUT; otherwise the
// attempt's header and payload parts may be shortened.
bool frag_test(NITAB *h, bool write, uint32_t *hdrPart, uint32_t *dataPart, const char *func) {
  const uint32_t f = nip_fragtest;
  if (f == 0 || (rand() & 1) == 0)
    return true;
  const uint32_t e = static_cast<uint32_t>(rand()) % (f + 1);
  if (e == 0) {
    NiIHdlTrc(h, 2, "%s: return NIETIMEOUT due to fragmentation test\n", func);
    return false;
  }
  const uint32_t oldHdr = *hdrPart;
  const uint32_t oldData = *dataPart;
  if (*hdrPart > e) {
    *hdrPart = e;
    if (write)
      *dataPart = 0;
  } else if (write) {
    *dataPart = std::min(*dataPart, e - *hdrPart);
  } else {
    *dataPart = std::min(*dataPart, e);
  }
  NiIHdlTrc(h, 3, "%s: fragmentation %u-%u -> %u-%u (%u)\n", func, oldHdr, oldData, *hdrPart, *dataPart, f);
  return true;
}

// The queue test: false ends this write with NIETIMEOUT.
bool queue_test(NITAB *h, const char *func) {
  static uint32_t blockLeft = 0;
  const uint32_t p = nip_qtest_prob;
  const uint32_t k = nip_qtest_count;
  if (p == 0)
    return true;
  NiIHdlTrc(h, 3, "%s: qtest_count = %d, qtest_prop = %d, blocked_count = %d\n", func, static_cast<int>(k),
            static_cast<int>(p), static_cast<int>(blockedCount));
  if (blockLeft == 0) {
    if (k != 0 && rand() % 101 < static_cast<int>(p / k))
      blockLeft = k + 1;
    else
      return true;
  }
  if (--blockLeft == 0)
    return true;
  ++blockedCount;
  NiIHdlTrc(h, 2, "%s: return NIETIMEOUT due to NIP_QTEST\n", func);
  return false;
}

NI_RC write_timeout(NITAB *h, int written, int sends, int mode, int timeout, const char *func) {
  if (h->con.mPendHdrLenToWrite != 0)
    NiIHdlTrc(h, 2, "%s: hdl %d sent incomplete hdr (wrt=%d,pnd=%d)\n", func, h->mHdl,
              4 - h->con.mPendHdrLenToWrite, h->con.mPendHdrLenToWrite);
  else
    NiIHdlTrc(h, 2, "%s: hdl %d sent incomplete data (wrt=%d,pnd=%u,pac=%d,%s,%dms)\n", func, h->mHdl, written,
              h->con.mPendDataLenToWrite, sends, mode_name(mode), timeout);
  return NIETIMEOUT;
}

NI_RC read_timeout(NITAB *h, int readCount, int receives, int mode, int timeout, const char *func) {
  if (mode == NI_RAW_IO)
    NiIHdlTrc(h, 2, "%s: raw read for hdl %d timed out (%dms)\n", func, h->mHdl, timeout);
  else if (h->con.mPendHdrLenToRead == 4)
    NiIHdlTrc(h, 2, "%s: read for hdl %d timed out (%dms)\n", func, h->mHdl, timeout);
  else if (h->con.mPendHdrLenToRead != 0)
    NiIHdlTrc(h, 2, "%s: hdl %d received incomplete hdr (rcd=%d,pnd=%d)\n", func, h->mHdl,
              4 - h->con.mPendHdrLenToRead, h->con.mPendHdrLenToRead);
  else
    NiIHdlTrc(h, 2, "%s: hdl %d received incomplete data (rcd=%d,pnd=%u,pac=%d,%s,%dms)\n", func, h->mHdl, readCount,
              h->con.mPendDataLenToRead, receives, mode_name(mode), timeout);
  return NIETIMEOUT;
}

const char *sock_family_abbrev(const SI_SOCK *s) {
  return s->family == SI_AF_UNIX ? "UD" : s->family == SI_AF_INET ? "I4" : s->family == SI_AF_INET6 ? "I6" : "??";
}

const char *sock_type_abbrev(const SI_SOCK *s) {
  return s->type == SI_SOCK_STREAM ? "ST" : s->type == SI_SOCK_DGRAM ? "DG" : "??";
}

// Ends the wait for a connect under way before data move.
NI_RC finish_connect(NITAB *h, int timeout) {
  if (h->mType != NI_CONN_WAIT)
    return KUV_O_K;
  NI_RC rc = NiICheckPendConnection(h, timeout, 1);
  return rc == NIESERV_USED ? NIECONN_REFUSED : rc;
}

NI_RC invalid_mode(NITAB *h, int mode, const char *func) {
  return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, hdl_tf(h), nullptr, "%s: invalid mode %d for hdl %d",
                   func, mode, h->mHdl);
}

// What a wait before the next attempt waits for: with a layer, what the
// layer waits for.
unsigned char peek_mode(const NITAB *h, unsigned char plain) {
  return h->con.mpLayer != nullptr ? h->con.mpLayer->peekMode(h, plain) : plain;
}

// A connection whose SSL ended by an error carries nothing in the clear: its
// peer expects records, and the caller's data were meant to be protected.
NI_RC ssl_failed_before(NITAB *h, const char *func) {
  return NiIErrSet(NIESSL_ERROR, kModule, __LINE__, NI_TRC_ERROR, hdl_tf(h), nullptr,
                   "%s: SSL on hdl %d ended by an error; no data in the clear", func, h->mHdl);
}

// Progress of a session without user data is retried at once, but not for ever.
constexpr int kSslRetries = 1000;

// What the framed I/O does after an SSL attempt that moved nothing.
enum SslNext { kSslMoved, kSslRetry, kSslWait, kSslTimeout };

SslNext ssl_next(NITAB *h, SI_RC src, int *retries, int timeout, const char *func) {
  if (src == SI_EINTR) {
    if (++*retries < kSslRetries)
      return kSslRetry;
    src = SI_ETIMEOUT;
  }
  if (src != SI_ETIMEOUT)
    return kSslMoved;
  NiIHdlTrc(h, 3, "%s: hdl %d SSL session would block (SSLState %x)\n", func, h->mHdl, h->mSSLState);
  return timeout >= 0 ? kSslTimeout : kSslWait;
}

// A line written whatever the trace level, with entry level 0.
void always_line(NITAB *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void always_line(NITAB *h, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  int saved = EntLev;
  EntLev = 0;
  DpTrcVar(*hdl_tf(h), fmt, ap);
  EntLev = saved;
  DpUnlock();
  va_end(ap);
}

} // namespace

NI_RC NiIWrite(NITAB *pHdl, const void *data, uint32_t length, int timeout, int mode, int *pWritten) {
  static const char func[] = "NiIWrite";
  *pWritten = 0;
  NiIHdlTrc(pHdl, 3, "%s: hdl %d SSLState %x\n", func, pHdl->mHdl, pHdl->mSSLState);
  NI_RC rc = finish_connect(pHdl, timeout);
  if (rc != KUV_O_K)
    return rc;
  if (pHdl->mSSLState == 0 && pHdl->mSSLFailed != 0)
    return ssl_failed_before(pHdl, func);
  auto &c = pHdl->con;
  if (mode == NI_RAW_IO) {
    c.mPendHdrLenToWrite = 0;
    c.mPendDataLenToWrite = length;
  } else if (mode == NI_MESG_IO || mode == NI_ROUT_IO) {
    if (c.mPendHdrLenToWrite != 0 || c.mPendDataLenToWrite != 0) {
      if (length != c.mPendDataLenToWrite) {
        NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), nullptr,
                  "%s: data not equal with pending data length (%d<>%d)", func, static_cast<int>(length),
                  static_cast<int>(c.mPendDataLenToWrite));
        NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: dataLen <> mPendDataLenToWrite (hdl %d;%d<>%d;%d)\n", func,
                  pHdl->mHdl, static_cast<int>(length), static_cast<int>(c.mPendDataLenToWrite),
                  c.mPendHdrLenToWrite);
        return NIEINVAL;
      }
    } else {
      const uint32_t be = htonl(length);
      memcpy(c.mHdrToWrite, &be, 4);
      c.mPendHdrLenToWrite = 4;
      c.mPendDataLenToWrite = length;
    }
  } else {
    return invalid_mode(pHdl, mode, func);
  }

  SI_SOCK *sock = &c.mSocket;
  bool firstPass = true;
  int sends = 0;
  int sslRetries = 0;
  uint32_t limit = 0; // 0: no reduction of the next attempt
  for (;;) {
    if (c.mPendHdrLenToWrite == 0 && c.mPendDataLenToWrite == 0) {
      // A traffic-control check on another thread reads the counters.
      __atomic_store_n(&c.mOutMsgs, c.mOutMsgs + 1, __ATOMIC_RELAXED);
      __atomic_store_n(&c.mOutBytes, c.mOutBytes + static_cast<uint32_t>(*pWritten), __ATOMIC_RELAXED);
      NiIHdlTrc(pHdl, 3, "%s: hdl %d sent data (wrt=%d,pac=%d,%s)\n", func, pHdl->mHdl, *pWritten, sends,
                mode_name(mode));
      return KUV_O_K;
    }
    uint32_t hdrPart = c.mPendHdrLenToWrite;
    uint32_t dataPart = c.mPendDataLenToWrite;
    if (limit != 0) {
      dataPart = std::min(dataPart, limit - hdrPart);
      limit = 0;
    }
    if (timeout >= 0) {
      if (!frag_test(pHdl, true, &hdrPart, &dataPart, func) || !queue_test(pHdl, func))
        return write_timeout(pHdl, *pWritten, sends, mode, timeout, func);
    }
    if (!firstPass || (pHdl->mBlockMode == 1 && timeout >= 0)) {
      rc = NiIPeek(pHdl, peek_mode(pHdl, SI_PEEK_WR), timeout);
      if (rc == NIETIMEOUT)
        return write_timeout(pHdl, *pWritten, sends, mode, timeout, func);
      if (rc != KUV_O_K)
        return rc;
    }

    const unsigned char *payload = static_cast<const unsigned char *>(data) + *pWritten;
    uint32_t n = 0;
    SI_RC src;
    SI_FUNC_ID fn;
    const NI_IO_LAYER *layer = c.mpLayer;
    if (layer != nullptr) {
      fn = SI_FN_SEND;
      NI_RC fatal = KUV_O_K;
      src = layer->send(pHdl, c.mHdrToWrite + (4 - c.mPendHdrLenToWrite), hdrPart, payload, &dataPart, timeout, &n,
                        &fatal, func);
      if (fatal != KUV_O_K)
        return fatal;
      const SslNext next = ssl_next(pHdl, src, &sslRetries, timeout, func);
      if (next == kSslTimeout)
        return write_timeout(pHdl, *pWritten, sends, mode, timeout, func);
      firstPass = firstPass && next != kSslWait;
      if (next != kSslMoved)
        continue;
    } else if (hdrPart > 0) {
      SI_IOVEC v[2];
      v[0].iov_base = c.mHdrToWrite + (4 - c.mPendHdrLenToWrite);
      v[0].iov_len = hdrPart;
      v[1].iov_base = const_cast<unsigned char *>(payload);
      v[1].iov_len = dataPart;
      fn = SI_FN_SENDV;
      do {
        src = SiSendV(sock, v, dataPart > 0 ? 2 : 1, &n);
      } while (src == SI_EINTR);
    } else {
      fn = SI_FN_SEND;
      do {
        src = SiSend(sock, payload, dataPart, 0, &n);
      } while (src == SI_EINTR);
    }
    if (layer != nullptr && src == SI_ECONN_BROKEN)
      sock->lastError = 0;

    if (src == SI_OK) {
      ++sends;
      const uint32_t pendHdr = c.mPendHdrLenToWrite;
      if (n > hdrPart + dataPart) {
        NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), nullptr,
                  "%s: more data written as passed (hdl %d)", func, pHdl->mHdl);
        NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: more data written as passed (%u>%u;hdl %d)\n", func, n,
                  hdrPart + dataPart, pHdl->mHdl);
        return NIEINTERN;
      }
      if (n == pendHdr + c.mPendDataLenToWrite) {
        *pWritten += static_cast<int>(c.mPendDataLenToWrite);
        c.mPendHdrLenToWrite = 0;
        c.mPendDataLenToWrite = 0;
      } else if (n < pendHdr) {
        c.mPendHdrLenToWrite = static_cast<unsigned char>(pendHdr - n);
        NiIHdlTrc(pHdl, 3, "%s: hdl %d sent incomplete hdr (wrt=%u,pnd=%d,pac=%d)\n", func, pHdl->mHdl, n,
                  c.mPendHdrLenToWrite, sends);
      } else {
        const uint32_t payloadSent = n - pendHdr;
        c.mPendHdrLenToWrite = 0;
        *pWritten += static_cast<int>(payloadSent);
        c.mPendDataLenToWrite -= payloadSent;
        NiIHdlTrc(pHdl, 3, "%s: hdl %d sent incomplete data (wrt=%d,pnd=%u,pac=%d)\n", func, pHdl->mHdl, *pWritten,
                  c.mPendDataLenToWrite, sends);
      }
      firstPass = true;
      continue;
    }
    if (src == SI_ETIMEOUT) {
      eagain_rule(pHdl, firstPass, &writeEagainCount, func, SiGetLibFuncName(fn));
      if (timeout == 0)
        return write_timeout(pHdl, *pWritten, sends, mode, timeout, func);
      firstPass = false;
      continue;
    }
    if (src == SI_EMEMORY) {
      char peer[128];
      peer_text(pHdl, peer, sizeof peer);
      always_line(pHdl, "%s: hdl %d %s failed (errno=%d; hdlLen=%u; dataLen=%u; %s; %s; %s)\n", func, pHdl->mHdl,
                  SiGetLibFuncName(fn), sock->lastError, hdrPart, dataPart, sock_family_abbrev(sock),
                  sock_type_abbrev(sock), peer);
      const uint32_t t = hdrPart + dataPart;
      if (t > NI_MTU_MIN) {
        limit = t > 4096 ? 4096 : t > 1024 ? 1024 : t > 512 ? 512 : t > 128 ? 128 : NI_MTU_MIN;
        always_line(pHdl, "%s: reduce data length (hdlLen=%u; dataLen=%u)\n", func,
                    static_cast<uint32_t>(c.mPendHdrLenToWrite),
                    std::min(c.mPendDataLenToWrite, limit - c.mPendHdrLenToWrite));
        continue;
      }
      NiIErrSet(NIECONN_BROKEN, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), peer,
                "%s: MTU size reached (%u+%u<=%d;hdl %d)", func, hdrPart, dataPart, NI_MTU_MIN, pHdl->mHdl);
      NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: MTU size reached (%u+%u<=%d) for hdl %d; flag connection as broken\n",
                func, hdrPart, dataPart, NI_MTU_MIN, pHdl->mHdl);
      return NIECONN_BROKEN;
    }
    rc = NiISystemError(src, fn, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, func, kModule, __LINE__, 1);
    return rc == NIEINVAL ? NIEINTERN : rc;
  }
}

NI_RC NiIRead(NITAB *pHdl, void *buffer, uint32_t bufferLen, int timeout, int mode, int *pRead) {
  static const char func[] = "NiIRead";
  *pRead = 0;
  NiIHdlTrc(pHdl, 3, "%s: hdl %d SSLState %x\n", func, pHdl->mHdl, pHdl->mSSLState);
  NI_RC rc = finish_connect(pHdl, timeout);
  if (rc != KUV_O_K)
    return rc;
  if (pHdl->mSSLState == 0 && pHdl->mSSLFailed != 0)
    return ssl_failed_before(pHdl, func);
  auto &c = pHdl->con;
  char peer[128];
  if (mode == NI_RAW_IO) {
    if (bufferLen == 0) {
      NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), nullptr, "%s: buffer length 0", func);
      NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: RAW_MODE read with buffer length 0 (hdl %d)\n", func,
                pHdl->mHdl);
      return NIETOO_SMALL;
    }
    c.mPendHdrLenToRead = 0;
    c.mPendDataLenToRead = 0;
  } else if (mode == NI_MESG_IO || mode == NI_ROUT_IO) {
    if (c.mPendHdrLenToRead == kReadBroken) {
      // The stream lost its framing at a refused length; what follows would
      // be read as headers of messages that are not there.
      peer_text(pHdl, peer, sizeof peer);
      return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, hdl_tf(pHdl), nullptr,
                       "%s: invalid data before; no framed reads on hdl %d (peer=%s)", func, pHdl->mHdl, peer);
    }
    if (c.mPendHdrLenToRead == 0 && c.mPendDataLenToRead == 0)
      c.mPendHdrLenToRead = 4;
    else if (c.mPendHdrLenToRead == 0 && bufferLen == 0)
      return NIETOO_SMALL;
  } else {
    return invalid_mode(pHdl, mode, func);
  }

  SI_SOCK *sock = &c.mSocket;
  unsigned char *out = static_cast<unsigned char *>(buffer);
  bool firstPass = true;
  int receives = 0;
  int sslRetries = 0;
  for (;;) {
    const bool raw = mode == NI_RAW_IO;
    const bool inHdr = !raw && c.mPendHdrLenToRead != 0;
    uint32_t hdrPart = inHdr ? c.mPendHdrLenToRead : 0;
    uint32_t dataPart = raw ? bufferLen : std::min(c.mPendDataLenToRead, bufferLen - static_cast<uint32_t>(*pRead));
    if (timeout >= 0 && !frag_test(pHdl, false, &hdrPart, &dataPart, func))
      return read_timeout(pHdl, *pRead, receives, mode, timeout, func);
    // A session may hold decrypted bytes that the socket no longer shows:
    // with SSL only a session that waits for the network is waited for.
    if (!firstPass || (pHdl->mBlockMode == 1 && timeout >= 0 && c.mpLayer == nullptr)) {
      rc = NiIPeek(pHdl, peek_mode(pHdl, SI_PEEK_RD), timeout);
      if (rc == NIETIMEOUT)
        return read_timeout(pHdl, *pRead, receives, mode, timeout, func);
      if (rc != KUV_O_K)
        return rc;
    }
    unsigned char *target = inHdr ? c.mHdrToRead + (4 - c.mPendHdrLenToRead) : out + *pRead;
    const uint32_t size = inHdr ? hdrPart : dataPart;
    uint32_t n = 0;
    SI_RC src;
    if (const NI_IO_LAYER *layer = c.mpLayer; layer != nullptr) {
      rc = layer->readReady(pHdl, func);
      if (rc != KUV_O_K)
        return rc;
      NI_RC fatal = KUV_O_K;
      src = layer->recv(pHdl, target, size, timeout, &n, &fatal, func);
      if (fatal != KUV_O_K) {
        *pRead = -1;
        return fatal;
      }
      const SslNext next = ssl_next(pHdl, src, &sslRetries, timeout, func);
      if (next == kSslTimeout)
        return read_timeout(pHdl, *pRead, receives, mode, timeout, func);
      firstPass = firstPass && next != kSslWait;
      if (next != kSslMoved)
        continue;
    } else {
      do {
        src = SiRecv(sock, target, size, 0, &n);
      } while (src == SI_EINTR);
    }

    if (src != SI_OK && src != SI_ETIMEOUT) {
      if (sock->lastError == EFAULT)
        NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: recv(%d,%p,%u,0) caused EFAULT\n", func, sock->socketNo,
                  static_cast<void *>(target), size);
      rc = NiISystemError(src, SI_FN_RECV, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, func, kModule,
                          __LINE__, 1);
      *pRead = -1;
      return rc == NIEINVAL ? NIEINTERN : rc;
    }
    if (src == SI_ETIMEOUT) {
      eagain_rule(pHdl, firstPass, &readEagainCount, func, "recv");
      if (timeout == 0)
        return read_timeout(pHdl, *pRead, receives, mode, timeout, func);
      firstPass = false;
      continue;
    }
    if (n == 0) {
      sock->lastError = 0;
      *pRead = 0;
      return NiISystemError(SI_ECONN_BROKEN, SI_FN_RECV, pHdl, sock, 0, nullptr, nullptr, nullptr, func, kModule,
                            __LINE__, 0);
    }
    ++receives;
    bool complete = false;
    if (raw || (!inHdr && n == c.mPendDataLenToRead)) {
      *pRead += static_cast<int>(n);
      c.mPendHdrLenToRead = 0;
      c.mPendDataLenToRead = 0;
      complete = true;
    } else if (inHdr && n == c.mPendHdrLenToRead) {
      c.mPendHdrLenToRead = 0;
      uint32_t be;
      memcpy(&be, c.mHdrToRead, 4);
      const uint32_t len = ntohl(be);
      if (n < 4)
        NiIHdlTrc(pHdl, 2, "%s: hdl %d received fragmented hdr (rcd=%u,pac=%d,len=%u)\n", func, pHdl->mHdl, n,
                  receives, len);
      if (len > NI_MAX_FRAME_LEN || (c.mMaxValidPacketLen != 0 && len > c.mMaxValidPacketLen)) {
        c.mPendHdrLenToRead = kReadBroken;
        c.mPendDataLenToRead = 0;
        peer_text(pHdl, peer, sizeof peer);
        uint16_t localPort = 0;
        NiIGetSockName(pHdl, sock, nullptr, &localPort, nullptr, 0);
        NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), nullptr,
                  "%s: invalid data (0x%x/0x%x); probably RAW_IO", func, len, c.mMaxValidPacketLen);
        NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: invalid data (0x%x/0x%x;mode=%d;hdl %d;peer=%s;local=%d)\n",
                  func, len, c.mMaxValidPacketLen, mode, pHdl->mHdl, peer, static_cast<int>(ntohs(localPort)));
        return NIEINTERN;
      }
      c.mPendDataLenToRead = len;
      if (bufferLen == 0)
        return len == 0 ? KUV_O_K : NIETOO_SMALL;
      complete = len == 0;
    } else if (!inHdr && n < c.mPendDataLenToRead) {
      const uint32_t needed = c.mPendDataLenToRead;
      *pRead += static_cast<int>(n);
      c.mPendDataLenToRead -= n;
      if (static_cast<uint32_t>(*pRead) == bufferLen) {
        peer_text(pHdl, peer, sizeof peer);
        NiIHdlTrc(pHdl, 2, "%s: hdl %d receive reached bufferLen (rcd=%d,pnd=%u,pac=%d), peer=%s\n", func,
                  pHdl->mHdl, *pRead, c.mPendDataLenToRead, receives, peer);
        NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), nullptr,
                  "%s: hdl %d buffer too small (%u<%u), peer=%s", func, pHdl->mHdl, bufferLen,
                  needed + static_cast<uint32_t>(*pRead) - n, peer);
        return NIETOO_SMALL;
      }
      NiIHdlTrc(pHdl, 3, "%s: hdl %d received incomplete data (rcd=%d,pnd=%u,pac=%d)\n", func, pHdl->mHdl, *pRead,
                c.mPendDataLenToRead, receives);
    } else if (inHdr && n < c.mPendHdrLenToRead) {
      c.mPendHdrLenToRead = static_cast<unsigned char>(c.mPendHdrLenToRead - n);
      NiIHdlTrc(pHdl, 3, "%s: hdl %d received incomplete hdr (rcd=%u,pnd=%d,pac=%d)\n", func, pHdl->mHdl, n,
                c.mPendHdrLenToRead, receives);
    } else {
      NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), nullptr,
                "%s: more data received as buffer length (%u>%u+%u)", func, n, static_cast<uint32_t>(*pRead), size);
      NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: more data received as buffer length (%u>%u+%u;hdl %d)\n", func,
                n, static_cast<uint32_t>(*pRead), size, pHdl->mHdl);
      return NIEINTERN;
    }
    if (complete) {
      __atomic_store_n(&c.mInMsgs, c.mInMsgs + 1, __ATOMIC_RELAXED);
      __atomic_store_n(&c.mInBytes, c.mInBytes + static_cast<uint32_t>(*pRead), __ATOMIC_RELAXED);
      NiIHdlTrc(pHdl, 3, "%s: hdl %d received data (rcd=%d,pac=%d,%s)\n", func, pHdl->mHdl, *pRead, receives,
                mode_name(mode));
      return KUV_O_K;
    }
    if (c.mSingleRead == 1)
      return read_timeout(pHdl, *pRead, receives, mode, timeout, func);
    firstPass = true;
  }
}

NI_RC NiICheck(NITAB *pHdl, int timeout, unsigned char ping, int *pSent) {
  static const char func[] = "NiICheck";
  const char *msg = ping == 1 ? NI_PING : NI_PONG;
  int already = pSent != nullptr && *pSent > 0 ? std::min(*pSent, NI_CHECK_MSG_LEN) : 0;
  if (pHdl->con.mpXhdl != nullptr) {
    NI_RC brc = NiBufIWriteUserMsg(pHdl, pHdl->con.mpXhdl, msg + already, NI_CHECK_MSG_LEN - already, timeout);
    if (brc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: NiBufIWriteUserMsg failed (rc=%d)\n", func, brc);
      return brc;
    }
    NiIHdlTrc(pHdl, 2, "%s: hdl %d sent %s to partner\n", func, pHdl->mHdl, msg);
    return KUV_O_K;
  }
  int written = 0;
  NI_RC rc = NiIWrite(pHdl, msg + already, static_cast<uint32_t>(NI_CHECK_MSG_LEN - already), timeout, NI_MESG_IO,
                      &written);
  if (rc == NIETIMEOUT && pSent != nullptr) {
    *pSent += written;
    NiIHdlTrc(pHdl, 2, "%s: send incomplete (%d)\n", func, *pSent);
    return NIETIMEOUT;
  }
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: NiIWrite failed (rc=%d)\n", func, rc);
    return rc;
  }
  NiIHdlTrc(pHdl, 2, "%s: hdl %d sent %s to partner\n", func, pHdl->mHdl, msg);
  return KUV_O_K;
}

NI_RC NiICheck2(NITAB *pHdl, int timeout, int *pCount) {
  static const char func[] = "NiICheck2";
  *pCount = 0;
  auto &c = pHdl->con;
  switch (c.mCheckState) {
  case 1:
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, hdl_tf(pHdl), nullptr,
                     "%s: mixed usage of hdl %d with NiCheck()", func, pHdl->mHdl);
  case 0: {
    c.mCheckState = NI_CHECKINT;
    c.mCheck2Answers = 0;
    NI_RC rc = NiICheck(pHdl, timeout, 1, nullptr);
    if (rc != KUV_O_K)
      return rc;
    NiIHdlTrc(pHdl, 2, "%s: hdl %d sent NI_PING to partner\n", func, pHdl->mHdl);
    return KUV_O_K;
  }
  case NI_CHECKINT:
    if (c.mCheck2Answers == 0) {
      NiIHdlTrc(pHdl, 2, "%s: no answer since last NiCheck2 call\n", func);
      return NIENO_ANSWER;
    }
    --c.mCheck2Answers;
    NiIHdlTrc(pHdl, 2, "%s: number of pending messages: %u\n", func, c.mCheck2Answers);
    if (c.mCheck2Answers == 0)
      c.mCheckState = 0;
    *pCount = static_cast<int>(c.mCheck2Answers);
    return KUV_O_K;
  default:
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, hdl_tf(pHdl), nullptr,
                     "%s: hdl %d in illegal status %d", func, pHdl->mHdl, c.mCheckState);
  }
}

NI_RC NiICheck2Cancel(NITAB *pHdl) {
  static const char func[] = "NiICheck2Cancel";
  auto &c = pHdl->con;
  if (c.mCheckState == 0)
    return KUV_O_K;
  if (c.mCheckState == NI_CHECKINT) {
    NiIHdlTrc(pHdl, 2, "%s: reset hdl %d from status NI_CHECKINT\n", func, pHdl->mHdl);
    c.mCheckState = 0;
    c.mCheck2Answers = 0;
    return KUV_O_K;
  }
  if (c.mCheckState == 1)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, hdl_tf(pHdl), nullptr,
                     "%s: mixed usage of hdl %d with NiCheck()", func, pHdl->mHdl);
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, hdl_tf(pHdl), nullptr, "%s: hdl %d in illegal status %d",
                   func, pHdl->mHdl, c.mCheckState);
}

NI_RC NiIPeek(NITAB *pHdl, unsigned char mode, int timeout) {
  static const char func[] = "NiIPeek";
  const char dir = mode == SI_PEEK_WR ? 'w' : 'r';
  const time_t start = time(nullptr);
  SI_RC rc = SiPeek(&pHdl->con.mSocket, mode, timeout);
  NiIOverdueCheck(start, timeout);
  switch (rc) {
  case SI_OK:
    NiIHdlTrc(pHdl, 3, "%s: peek successful for hdl %d (%c)\n", func, pHdl->mHdl, dir);
    return KUV_O_K;
  case SI_EINVAL:
  case SI_EINVAL_SOCK:
  case SI_EINTERN:
    // The read or write that follows reports the socket's own error.
    NiIHdlTrc(pHdl, 3, "%s: peek for hdl %d failed (%c; rc=%d)\n", func, pHdl->mHdl, dir, rc);
    return KUV_O_K;
  case SI_ETIMEOUT:
    NiIHdlTrc(pHdl, 3, "%s: peek for hdl %d timed out (%c; %dms)\n", func, pHdl->mHdl, dir, timeout);
    return NIETIMEOUT;
  default: {
    char extra[32];
    snprintf(extra, sizeof extra, "%c; %d", dir, timeout);
    return NiISystemError(rc, SI_FN_PEEK, pHdl, &pHdl->con.mSocket, pHdl->con.mSocket.lastError, extra, nullptr,
                          nullptr, func, kModule, __LINE__, 1);
  }
  }
}

NI_RC NiISelect(SI_FD_MASK *readMask, SI_FD_MASK *writeMask, int timeout, uint32_t *pReady, unsigned char trace) {
  static const char func[] = "NiISelect";
  auto dump = [&](int level) {
    if (ct_level < level)
      return;
    if (timeout < 0)
      NiITrc(level, &tf, "%s: timeout NI_BLOCK\n", func);
    else
      NiITrc(level, &tf, "%s: timeout %dms\n", func, timeout);
    NiITrc(level, &tf, "%s: maximum fd=%d\n", func, __atomic_load_n(&g_maxSocketNo, __ATOMIC_RELAXED));
    const struct {
      SI_FD_MASK *mask;
      const char *name;
    } masks[2] = {{readMask, "read"}, {writeMask, "write"}};
    for (const auto &m : masks) {
      if (m.mask == nullptr) {
        NiITrc(level, &tf, "%s: %s-mask is NULL\n", func, m.name);
        continue;
      }
      DpLock();
      DpTrc(tf, "%s: fds in %s-mask: ", func, m.name);
      for (int fd = 0; fd <= __atomic_load_n(&g_maxSocketNo, __ATOMIC_RELAXED) && fd < SI_FD_MASK_WORDS * 64; ++fd)
        if ((m.mask->bits[fd / 64] >> (fd % 64)) & 1)
          DpTrcNoTiNoThr(tf, "%d ", fd);
      DpTrcNoTiNoThr(tf, "\n");
      DpUnlock();
    }
  };
  if (trace)
    dump(3);
  uint32_t ready = 0;
  int sysErrno = 0;
  SI_RC rc;
  do {
    const time_t start = time(nullptr);
    rc = SiSelect(__atomic_load_n(&g_maxSocketNo, __ATOMIC_RELAXED) + 1, readMask, writeMask, nullptr, timeout, &ready, &sysErrno);
    NiIOverdueCheck(start, timeout);
  } while (rc == SI_EINTR);
  if (rc != SI_OK) {
    if (rc == SI_EINVAL_SOCK)
      dump(1);
    NiISystemError(rc, SI_FN_SELECT, nullptr, nullptr, sysErrno, nullptr, nullptr, nullptr, func, kModule, __LINE__,
                   1);
    return NIEINTERN;
  }
  if (pReady != nullptr)
    *pReady = ready;
  if (ready == 0) {
    if (trace && timeout != 0)
      NiITrc(3, &tf, "%s: TIMEOUT occured (%dms)\n", func, timeout);
    return NIETIMEOUT;
  }
  return KUV_O_K;
}

NI_RC NiIPoll(SI_POLL_FD *entries, uint32_t count, int timeout, uint32_t *pReady) {
  static const char func[] = "NiIPoll";
  if (ct_level >= 3) {
    if (timeout < 0)
      NiITrc(3, &tf, "%s: timeout NI_BLOCK\n", func);
    else
      NiITrc(3, &tf, "%s: timeout %dms\n", func, timeout);
    DumpPFDS(entries, static_cast<int>(count), "IN");
  }
  uint32_t ready = 0;
  int sysErrno = 0;
  SI_RC rc = poll_retried(entries, count, timeout, &ready, &sysErrno, &tf, func);
  if (rc != SI_OK) {
    NiISystemError(rc, SI_FN_POLL, nullptr, nullptr, sysErrno, nullptr, nullptr, nullptr, func, kModule, __LINE__, 1);
    return NIEINTERN;
  }
  if (pReady != nullptr)
    *pReady = ready;
  if (ready == 0) {
    if (timeout != 0)
      NiITrc(3, &tf, "%s: TIMEOUT occured (%d ms)\n", func, timeout);
    return NIETIMEOUT;
  }
  if (ct_level >= 3)
    DumpPFDS(entries, static_cast<int>(count), "OUT");
  return KUV_O_K;
}

NI_RC NiIShutdownHandle(NITAB *pHdl, int howTo) {
  static const char func[] = "NiIShutdownHandle";
  if (pHdl->mType == NI_CONN_WAIT)
    NiIHdlTrc(pHdl, 2, "%s: called while waiting for connection for hdl %d\n", func, pHdl->mHdl);
  if (howTo != NI_SHUT_RD && howTo != NI_SHUT_WR && howTo != NI_SHUT_RDWR) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, hdl_tf(pHdl), nullptr, "%s: invalid howTo %d", func, howTo);
    NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: invalid howTo %d for hdl %d\n", func, howTo, pHdl->mHdl);
    return NIEINVAL;
  }
  const int how = howTo == NI_SHUT_RD ? SI_SHUT_RD : howTo == NI_SHUT_WR ? SI_SHUT_WR : SI_SHUT_RDWR;
  SI_SOCK *sock = &pHdl->con.mSocket;
  SI_RC rc;
  do {
    rc = SiShutdown(sock, how);
  } while (rc == SI_EINTR);
  if (rc == SI_EINVAL) {
    NiIHdlTrc(pHdl, 2, "%s: hdl %d not connected anymore (socket %d; howTo=%d; sirc=%d; errno=%d)\n", func, pHdl->mHdl,
              sock->socketNo, howTo, rc, sock->lastError);
  } else if (rc != SI_OK) {
    return NiISystemError(rc, SI_FN_SHUTDOWN, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, func, kModule,
                          __LINE__, 1);
  }
  NiIHdlTrc(pHdl, 2, "%s: shutdown %c%c of hdl %d\n", func, howTo == NI_SHUT_WR ? '-' : 'r',
            howTo == NI_SHUT_RD ? '-' : 'w', pHdl->mHdl);
  return KUV_O_K;
}

NI_RC NiIBlockMode(NITAB *pHdl, unsigned char blocking, unsigned char onlyIfChanged) {
  static const char func[] = "NiIBlockMode";
  const char *text = blocking ? "TRUE" : "FALSE";
  if (onlyIfChanged == 1 && pHdl->mBlockMode == blocking) {
    NiIHdlTrc(pHdl, 3, "%s: leave blockmode for hdl %d %s\n", func, pHdl->mHdl, text);
    return KUV_O_K;
  }
  if (hdl_kind(pHdl) == 2)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, hdl_tf(pHdl), nullptr, "%s: not supported for RI hdl %d",
                     func, pHdl->mHdl);
  SI_SOCK *socks[2] = {};
  if (hdl_kind(pHdl) == 1) {
    socks[0] = &pHdl->lis.mIPSocket;
    socks[1] = &pHdl->lis.mUDSocket;
  } else {
    socks[0] = &pHdl->con.mSocket;
  }
  for (SI_SOCK *s : socks) {
    if (s == nullptr || s->socketNo == NI_INVALID_SOCK)
      continue;
    SI_RC rc;
    do {
      rc = SiSetBlockMode(s, blocking);
    } while (rc == SI_EINTR);
    if (rc != SI_OK)
      return NiISystemError(rc, SI_FN_SETBLOCKMODE, pHdl, s, s->lastError, nullptr, nullptr, nullptr, func, kModule,
                            __LINE__, 1);
  }
  pHdl->mBlockMode = blocking;
  NiIHdlTrc(pHdl, 3, "%s: set blockmode for hdl %d %s\n", func, pHdl->mHdl, text);
  return KUV_O_K;
}

uint32_t NiIPending(NITAB *pHdl, int mode, unsigned char raw) {
  if (raw != 1 && pHdl->con.mpXhdl != nullptr && pHdl->con.mpXhdlOps != nullptr) {
    int len = 0;
    pHdl->con.mpXhdlOps->check(pHdl, pHdl->con.mpXhdl, 0, &len, mode);
    return len > 0 ? static_cast<uint32_t>(len) : 0;
  }
  return mode == NI_READ ? pHdl->con.mPendDataLenToRead : pHdl->con.mPendDataLenToWrite;
}

NI_RC NiIHdlGetStatus(NITAB *pHdl) {
  static const char func[] = "NiIHdlGetStatus";
  const unsigned char wasBlocking = pHdl->mBlockMode;
  if (wasBlocking == 1 && NiIBlockMode(pHdl, 0, 1) != KUV_O_K) {
    ErrClear();
    return NIEINVAL;
  }
  SI_SOCK *sock = &pHdl->con.mSocket;
  unsigned char byte = 0;
  uint32_t n = 0;
  SI_RC rc;
  do {
    rc = SiRecv(sock, &byte, 1, SI_MSG_PEEK, &n);
  } while (rc == SI_EINTR);
  const int lastError = sock->lastError;
  if (wasBlocking == 1 && NiIBlockMode(pHdl, 1, 1) != KUV_O_K) {
    ErrClear();
    return NIEINVAL;
  }
  char errText[128];
  if (rc == SI_OK && n > 0) {
    int pending = 0;
    SiGetPendDataLen(sock, &pending);
    NiIHdlTrc(pHdl, 3, "%s: hdl %d/sock %d ok, data pending (len=%d)\n", func, pHdl->mHdl, sock->socketNo, pending);
    return KUV_O_K;
  }
  if (rc == SI_ETIMEOUT) {
    NiIHdlTrc(pHdl, 3, "%s: hdl %d/sock %d ok, no data pending\n", func, pHdl->mHdl, sock->socketNo);
    return NIETIMEOUT;
  }
  if (rc == SI_OK) {
    NiITracePeerAddr(pHdl, 0, 0, 0, 3, "%s: hdl %d/sock %d connection has been closed by remote peer %%s\n", func,
                     pHdl->mHdl, sock->socketNo);
    return NIECONN_BROKEN;
  }
  SiGetErrorText(lastError, errText, sizeof errText);
  if (rc == SI_ECONN_BROKEN) {
    NiITracePeerAddr(pHdl, 0, 0, 0, 3, "%s: hdl %d/sock %d connection %%s has been closed (%d: %s)\n", func,
                     pHdl->mHdl, sock->socketNo, lastError, errText);
    return NIECONN_BROKEN;
  }
  NiITracePeerAddr(pHdl, 0, 0, 0, 3, "%s: hdl %d/sock %d connection %%s has pending error (%d: %s)\n", func,
                   pHdl->mHdl, sock->socketNo, lastError, errText);
  return NIEINVAL;
}

NI_RC NiIHdlSetMaxValidPacketLen(NITAB *pHdl, uint32_t limit) {
  static const char func[] = "NiIHdlSetMaxValidPacketLen";
  if (pHdl->mType == NI_LISTEN)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, hdl_tf(pHdl), nullptr,
                     "%s: parameter invalid (pHdl->mType == NI_LISTEN)", func);
  if (pHdl->mType == NI_RI_LISTEN)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, hdl_tf(pHdl), nullptr,
                     "%s: parameter invalid (pHdl->mType == NI_RI_LISTEN)", func);
  NiIHdlTrc(pHdl, 2, "%s: new len %u for hdl %d\n", func, limit, pHdl->mHdl);
  pHdl->con.mMaxValidPacketLen = limit;
  return KUV_O_K;
}

NI_RC NiIHdlGetMaxValidPacketLen(NITAB *pHdl, uint32_t *pLimit) {
  static const char func[] = "NiIHdlGetMaxValidPacketLen";
  *pLimit = 0;
  if (pHdl->mType == NI_LISTEN)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, hdl_tf(pHdl), nullptr,
                     "%s: parameter invalid (pHdl->mType == NI_LISTEN)", func);
  if (pHdl->mType == NI_RI_LISTEN)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, hdl_tf(pHdl), nullptr,
                     "%s: parameter invalid (pHdl->mType == NI_RI_LISTEN)", func);
  *pLimit = pHdl->con.mMaxValidPacketLen;
  return KUV_O_K;
}

// ---- accept list ---------------------------------------------------------------------------

namespace {

struct NI_AL_ENTRY {
  NI_NODEADDR peer;
  unsigned char type; // 0 free, else NI_AL_TYPE_*
  uint16_t connections;
};

// Guarded by accListMutex; the pointer is also read without it, atomically,
// by the accept and the close to skip the lock when there is no list.
NI_AL_ENTRY *niAcceptList = nullptr;
unsigned niAcceptListSize = 0;
uint16_t niAlMaxUnkConns = 0;
uint16_t niAlMaxFriConns = 0;
uint16_t niAlMaxSusConns = 0;
int nextSlot = -1;

bool al_exists() { return __atomic_load_n(&niAcceptList, __ATOMIC_ACQUIRE) != nullptr; }

NI_RC ni_running() { return niIsInitialized > 0 ? KUV_O_K : NiInit(); }

NI_RC al_param(const char *func, const char *test) {
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                   test);
}

NI_RC al_missing(const char *func) {
  return NiIErrSet(NIECALL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: accept list not initialized",
                   func);
}

// Takes the mutex when the list exists: 0, or NIECALL recorded without it.
NI_RC al_lock(const char *func) {
  ThrMtxLock(&accListMutex);
  if (niAcceptList != nullptr)
    return KUV_O_K;
  ThrMtxUnlock(&accListMutex);
  return al_missing(func);
}

// The entry of a peer (mutex held): found, made (*pIsNew 1), or -1.
int NiIAlFindEntry(const NI_NODEADDR *peer, unsigned char create, unsigned char *pIsNew) {
  static const char func[] = "NiIAlFindEntry";
  if (pIsNew != nullptr)
    *pIsNew = 0;
  const int size = static_cast<int>(niAcceptListSize);
  for (int i = 0; i < size; ++i) {
    NI_AL_ENTRY &e = niAcceptList[i];
    if (e.type == 0) {
      if (!create)
        return -1;
      if (i == size - 1)
        DpTrcWarnAt(tf, kModule, __LINE__, "%s: last free accept list entry in use (%d)\n", func, size);
      if (pIsNew != nullptr)
        *pIsNew = 1;
      return i;
    }
    if (memcmp(e.peer.addr, peer->addr, 16) == 0)
      return i;
  }
  if (!create || size == 0)
    return -1;
  int used = -1;
  for (int n = 0; n < size; ++n) {
    nextSlot = nextSlot + 1 >= size || nextSlot < 0 ? 0 : nextSlot + 1;
    const NI_AL_ENTRY &e = niAcceptList[nextSlot];
    if (e.type == NI_AL_TYPE_FRIENDLY) {
      if (e.connections == 0) {
        if (pIsNew != nullptr)
          *pIsNew = 1;
        return nextSlot;
      }
      if (used < 0)
        used = nextSlot;
    }
  }
  if (used < 0) {
    NiITrc(2, &tf, "%s: no free slot found (max=%d)\n", func, size);
    return -1;
  }
  nextSlot = used;
  NiITrc(2, &tf, "%s: return used friendly slot %d\n", func, used);
  if (pIsNew != nullptr)
    *pIsNew = 1;
  return used;
}

} // namespace

NI_RC NiAlInit(unsigned addrListSize, uint16_t maxUnknownConns, uint16_t maxFriendlyConns,
               uint16_t maxSuspiciousConns) {
  static const char func[] = "NiAlInit";
  NI_RC rc = ni_running();
  if (rc != KUV_O_K)
    return rc;
  ThrMtxLock(&accListMutex);
  if (niAcceptList != nullptr)
    rc = NiIErrSet(NIECALL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: accept list already initialized",
                   func);
  else if (addrListSize < 10)
    rc = al_param(func, "addrListSize < 10");
  else if (maxUnknownConns < 1)
    rc = al_param(func, "maxUnknownConns < 1");
  else if (maxFriendlyConns < 1)
    rc = al_param(func, "maxFriendlyConns < 1");
  else if (maxSuspiciousConns < 1)
    rc = al_param(func, "maxSuspiciousConns < 1");
  else if (maxSuspiciousConns > maxUnknownConns)
    rc = al_param(func, "maxSuspiciousConns > maxUnknownConns");
  else if (maxUnknownConns > maxFriendlyConns)
    rc = al_param(func, "maxUnknownConns > maxFriendlyConns");
  if (rc != KUV_O_K) {
    ThrMtxUnlock(&accListMutex);
    return rc;
  }
  NI_AL_ENTRY *list = static_cast<NI_AL_ENTRY *>(calloc(addrListSize, sizeof(NI_AL_ENTRY)));
  if (list == nullptr) {
    const int bytes = static_cast<int>(std::min<size_t>(static_cast<size_t>(addrListSize) * sizeof(NI_AL_ENTRY),
                                                        INT_MAX));
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: malloc failed for %d bytes", func,
              bytes);
    NiITrcErr(kModule, __LINE__, nullptr, "%s: malloc failed for %d bytes (%d)\n", func, bytes,
              static_cast<int>(addrListSize));
    ThrMtxUnlock(&accListMutex);
    return NIEINTERN;
  }
  niAcceptListSize = addrListSize;
  niAlMaxUnkConns = maxUnknownConns;
  niAlMaxFriConns = maxFriendlyConns;
  niAlMaxSusConns = maxSuspiciousConns;
  __atomic_store_n(&niAcceptList, list, __ATOMIC_RELEASE);
  ThrMtxUnlock(&accListMutex);
  NiITrc(1, &tf, "%s: accept list initialized (size=%d; max conns: %d/%d/%d)\n", func,
         static_cast<int>(addrListSize), maxUnknownConns, maxFriendlyConns, maxSuspiciousConns);
  return KUV_O_K;
}

namespace {
// The list gone, its size and limits back at 0 (mutex held).
void al_free() {
  NI_AL_ENTRY *list = niAcceptList;
  __atomic_store_n(&niAcceptList, static_cast<NI_AL_ENTRY *>(nullptr), __ATOMIC_RELEASE);
  free(list);
  niAcceptListSize = 0;
  niAlMaxUnkConns = 0;
  niAlMaxFriConns = 0;
  niAlMaxSusConns = 0;
}
} // namespace

NI_RC NiAlRelease(void) {
  static const char func[] = "NiAlRelease";
  NI_RC rc = ni_running();
  if (rc != KUV_O_K)
    return rc;
  rc = al_lock(func);
  if (rc != KUV_O_K)
    return rc;
  al_free();
  ThrMtxUnlock(&accListMutex);
  return KUV_O_K;
}

void NiIAccListFree(void) {
  // NI's exit: its mutexes are gone by now and no other thread may use NI.
  al_free();
}

NI_RC NiIAlCheckType(unsigned char newEntryType, const char *func) {
  if (newEntryType != NI_AL_TYPE_FRIENDLY && newEntryType != NI_AL_TYPE_SUSPICIOUS &&
      newEntryType != NI_AL_TYPE_INVADER)
    return al_param(func, "newEntryType != NI_AL_TYPE_FRIENDLY && newEntryType != NI_AL_TYPE_SUSPICIOUS && "
                          "newEntryType != NI_AL_TYPE_INVADER");
  return KUV_O_K;
}

NI_RC NiIAlChangeType(NITAB *pHdl, unsigned char newEntryType) {
  static const char func[] = "NiAlChangeType";
  if (pHdl->con.mInAcceptList != 1)
    return KUV_O_K;
  if (!al_exists())
    return al_missing(func);
  NI_RC rc = al_lock(func);
  if (rc != KUV_O_K)
    return rc;
  const int at = NiIAlFindEntry(&pHdl->con.mPeerAddr, 0, nullptr);
  if (at >= 0) {
    NI_AL_ENTRY &e = niAcceptList[at];
    e.type = newEntryType;
    if (e.connections > 0)
      --e.connections;
    pHdl->con.mInAcceptList = 0;
  }
  ThrMtxUnlock(&accListMutex);
  return KUV_O_K;
}

NI_RC NiAlChangeType2(const NI_NODEADDR *pPeerAddr, unsigned char newEntryType, unsigned char createEntry) {
  static const char func[] = "NiAlChangeType";
  if (pPeerAddr == nullptr)
    return al_param(func, "pPeerAddr == NULL");
  NI_RC rc = ni_running();
  if (rc != KUV_O_K)
    return rc;
  if (NiILocalCheck(pPeerAddr, &tf))
    return al_param(func, "NiILocalCheck(pPeerAddr, &tf) == TRUE");
  rc = NiIAlCheckType(newEntryType, func);
  if (rc != KUV_O_K)
    return rc;
  rc = al_lock(func);
  if (rc != KUV_O_K)
    return rc;
  unsigned char isNew = 0;
  const int at = NiIAlFindEntry(pPeerAddr, createEntry, &isNew);
  if (at >= 0) {
    NI_AL_ENTRY &e = niAcceptList[at];
    if (isNew)
      e = NI_AL_ENTRY{*pPeerAddr, newEntryType, 0};
    else
      e.type = newEntryType;
  }
  ThrMtxUnlock(&accListMutex);
  return KUV_O_K;
}

NI_RC NiAlGetList(NI_NODEADDR **ppPeerAddrList, unsigned char **ppEntryTypeList, uint16_t **ppConnCountList,
                  unsigned *pListSize) {
  static const char func[] = "NiAlGetList";
  if (ppPeerAddrList == nullptr)
    return al_param(func, "ppPeerAddrList == NULL");
  if (ppEntryTypeList == nullptr)
    return al_param(func, "ppEntryTypeList == NULL");
  if (pListSize == nullptr)
    return al_param(func, "pListSize == NULL");
  NI_RC rc = ni_running();
  if (rc != KUV_O_K)
    return rc;
  rc = al_lock(func);
  if (rc != KUV_O_K)
    return rc;
  const unsigned size = niAcceptListSize;
  *ppPeerAddrList = static_cast<NI_NODEADDR *>(malloc(sizeof(NI_NODEADDR) * size));
  *ppEntryTypeList = *ppPeerAddrList != nullptr ? static_cast<unsigned char *>(malloc(size)) : nullptr;
  if (ppConnCountList != nullptr)
    *ppConnCountList = *ppEntryTypeList != nullptr ? static_cast<uint16_t *>(malloc(sizeof(uint16_t) * size)) : nullptr;
  size_t failed = 0;
  if (*ppPeerAddrList == nullptr)
    failed = sizeof(NI_NODEADDR) * size;
  else if (*ppEntryTypeList == nullptr)
    failed = size;
  else if (ppConnCountList != nullptr && *ppConnCountList == nullptr)
    failed = sizeof(uint16_t) * size;
  if (failed != 0) {
    ThrMtxUnlock(&accListMutex);
    free(*ppPeerAddrList);
    free(*ppEntryTypeList);
    *ppPeerAddrList = nullptr;
    *ppEntryTypeList = nullptr;
    if (ppConnCountList != nullptr)
      *ppConnCountList = nullptr;
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: malloc failed for %d bytes",
                     func, static_cast<int>(std::min<size_t>(failed, INT_MAX)));
  }
  unsigned n = 0;
  for (; n < size && niAcceptList[n].type != 0; ++n) {
    (*ppPeerAddrList)[n] = niAcceptList[n].peer;
    (*ppEntryTypeList)[n] = niAcceptList[n].type;
    if (ppConnCountList != nullptr)
      (*ppConnCountList)[n] = niAcceptList[n].connections;
  }
  *pListSize = n;
  ThrMtxUnlock(&accListMutex);
  return KUV_O_K;
}

NI_RC NiIAlCheckAccept(NITAB *pHdl) {
  static const char func[] = "NiIAlCheckAccept";
  const NI_NODEADDR *peer = &pHdl->con.mPeerAddr;
  if (!al_exists() || NiILocalCheck(peer, hdl_tf(pHdl)))
    return KUV_O_K;
  ThrMtxLock(&accListMutex);
  if (niAcceptList == nullptr) {
    ThrMtxUnlock(&accListMutex);
    return KUV_O_K;
  }
  unsigned char isNew = 0;
  const int at = NiIAlFindEntry(peer, 1, &isNew);
  const char *kind = nullptr;
  int max = 0;
  if (at >= 0) {
    NI_AL_ENTRY &e = niAcceptList[at];
    if (isNew) {
      e = NI_AL_ENTRY{*peer, NI_AL_TYPE_UNKNOWN, 1};
      pHdl->con.mInAcceptList = 1;
    } else if (e.type == NI_AL_TYPE_INVADER) {
      kind = "invader";
    } else if (e.type == NI_AL_TYPE_UNKNOWN || e.type == NI_AL_TYPE_FRIENDLY || e.type == NI_AL_TYPE_SUSPICIOUS) {
      max = e.type == NI_AL_TYPE_UNKNOWN ? niAlMaxUnkConns
            : e.type == NI_AL_TYPE_FRIENDLY ? niAlMaxFriConns
                                             : niAlMaxSusConns;
      if (e.connections >= max) {
        kind = e.type == NI_AL_TYPE_UNKNOWN ? "unknown" : e.type == NI_AL_TYPE_FRIENDLY ? "friendly" : "suspicious";
      } else {
        ++e.connections;
        pHdl->con.mInAcceptList = 1;
      }
    } else {
      NiITrcErr(kModule, __LINE__, hdl_tf(pHdl), "%s: unknown type of slot %d (type=%d)\n", func, at, e.type);
    }
  }
  ThrMtxUnlock(&accListMutex);
  if (kind == nullptr)
    return KUV_O_K;
  char text[NI_NODEADDR_STR_LEN + 1];
  NiAddrToStr2(peer, text, sizeof text, 1);
  if (strcmp(kind, "invader") == 0)
    NiIHdlTrc(pHdl, 2, "%s: connection rejected (invader peer %s)\n", func, text);
  else
    NiIHdlTrc(pHdl, 2, "%s: connection rejected (%s peer %s; max=%d)\n", func, kind, text, max);
  return NIETIMEOUT;
}

void NiIAccListRelease(NITAB *pHdl) {
  if (al_exists()) {
    ThrMtxLock(&accListMutex);
    if (niAcceptList != nullptr) {
      const int at = NiIAlFindEntry(&pHdl->con.mPeerAddr, 0, nullptr);
      if (at >= 0 && niAcceptList[at].connections > 0)
        --niAcceptList[at].connections;
    }
    ThrMtxUnlock(&accListMutex);
  }
  pHdl->con.mInAcceptList = 0;
}

// ---- trace for chosen peers ----------------------------------------------------------------

namespace {

struct NI_TRC_PEER {
  NI_NODEADDR addr; // already masked
  NI_NODEADDR mask;
};

// Guarded by trcPeerMutex; the count is also read without it by the accept.
NI_TRC_PEER niTrcPeerList[NI_TRC_PEER_MAX];
unsigned niTrcPeerNo = 0;

const NI_NODEADDR kAllBits = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                               0xff, 0xff}};

std::string range_text(const NI_NODEADDR &addr, const NI_NODEADDR &mask) {
  char text[100];
  if (NiAddrMaskToStr(&addr, &mask, text, sizeof text) != KUV_O_K)
    snprintf(text, sizeof text, "???");
  return text;
}

} // namespace

unsigned NiITrcPeerCount(void) { return __atomic_load_n(&niTrcPeerNo, __ATOMIC_RELAXED); }

NI_RC NiSetTraceForPeer(const NI_NODEADDR *pPeerAddr, const NI_NODEADDR *pPeerMask) {
  static const char func[] = "NiSetTraceForPeer";
  if (pPeerAddr == nullptr)
    return al_param(func, "pPeerAddr == NULL");
  NI_RC rc = ni_running();
  if (rc != KUV_O_K)
    return rc;
  const NI_NODEADDR &mask = pPeerMask != nullptr ? *pPeerMask : kAllBits;
  NI_TRC_PEER entry;
  for (int i = 0; i < 16; ++i) {
    entry.addr.addr[i] = pPeerAddr->addr[i] & mask.addr[i];
    entry.mask.addr[i] = mask.addr[i];
  }
  ThrMtxLock(&trcPeerMutex);
  if (niTrcPeerNo >= NI_TRC_PEER_MAX) {
    ThrMtxUnlock(&trcPeerMutex);
    return NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: no more free slots (%d)",
                     func, NI_TRC_PEER_MAX);
  }
  niTrcPeerList[niTrcPeerNo] = entry;
  __atomic_store_n(&niTrcPeerNo, niTrcPeerNo + 1, __ATOMIC_RELAXED);
  ThrMtxUnlock(&trcPeerMutex);
  if (ct_level >= 2)
    NiITrc(2, &tf, "%s: new address %s\n", func, range_text(entry.addr, entry.mask).c_str());
  return KUV_O_K;
}

NI_RC NiClearTraceForPeer(const NI_NODEADDR *pPeerAddr, const NI_NODEADDR *pPeerMask) {
  static const char func[] = "NiClearTraceForPeer";
  if (pPeerAddr == nullptr)
    return al_param(func, "pPeerAddr == NULL");
  NI_RC rc = ni_running();
  if (rc != KUV_O_K)
    return rc;
  const NI_NODEADDR &M = pPeerMask != nullptr ? *pPeerMask : kAllBits;
  const NI_NODEADDR &A = *pPeerAddr;
  ThrMtxLock(&trcPeerMutex);
  if (niTrcPeerNo == 0) {
    ThrMtxUnlock(&trcPeerMutex);
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: no occupied slots", func);
  }
  if (ct_level >= 2)
    NiITrc(2, &tf, "%s: remove address(es) %s\n", func, range_text(A, M).c_str());
  unsigned i = 0;
  while (i < niTrcPeerNo) {
    const NI_TRC_PEER &e = niTrcPeerList[i];
    // Within A/M: wherever M selects a bit, the entry's mask selects it too
    // and the entry's address equals A.
    bool within = true;
    for (int b = 0; b < 16 && within; ++b)
      within = (e.addr.addr[b] & M.addr[b]) == ((A.addr[b] | static_cast<unsigned char>(~e.mask.addr[b])) & M.addr[b]);
    if (!within) {
      ++i;
      continue;
    }
    if (ct_level >= 2)
      NiITrc(2, &tf, "    %s removed\n", range_text(e.addr, e.mask).c_str());
    for (unsigned j = i + 1; j < niTrcPeerNo; ++j)
      niTrcPeerList[j - 1] = niTrcPeerList[j];
    __atomic_store_n(&niTrcPeerNo, niTrcPeerNo - 1, __ATOMIC_RELAXED);
  }
  ThrMtxUnlock(&trcPeerMutex);
  return KUV_O_K;
}

NI_RC NiGetTraceForPeerList(NI_NODEADDR *pPeerAddrList, NI_NODEADDR *pPeerAddrMaskList, unsigned listLen,
                            unsigned *pFound) {
  static const char func[] = "NiGetTraceForPeerList";
  if (pPeerAddrList == nullptr)
    return al_param(func, "pPeerAddrList == NULL");
  if (pPeerAddrMaskList == nullptr)
    return al_param(func, "pPeerAddrMaskList == NULL");
  if (pFound == nullptr)
    return al_param(func, "pFound == NULL");
  *pFound = 0;
  NI_RC rc = ni_running();
  if (rc != KUV_O_K)
    return rc;
  ThrMtxLock(&trcPeerMutex);
  for (unsigned i = 0; i < niTrcPeerNo; ++i) {
    if (i < listLen) {
      pPeerAddrList[i] = niTrcPeerList[i].addr;
      pPeerAddrMaskList[i] = niTrcPeerList[i].mask;
    }
  }
  *pFound = niTrcPeerNo;
  ThrMtxUnlock(&trcPeerMutex);
  return KUV_O_K;
}

void NiICheckPeerAddr(NITAB *pHdl, const NI_NODEADDR *pPeer) {
  static const char func[] = "NiICheckPeerAddr";
  ThrMtxLock(&trcPeerMutex);
  for (unsigned i = 0; i < niTrcPeerNo; ++i) {
    const NI_TRC_PEER &e = niTrcPeerList[i];
    bool match = true;
    for (int b = 0; b < 16 && match; ++b)
      match = (pPeer->addr[b] & e.mask.addr[b]) == e.addr.addr[b];
    if (match) {
      if (ct_level >= 1)
        NiITrc(1, hdl_tf(pHdl), "%s: peer of hdl %d matches trace mask %s\n", func, pHdl->mHdl,
               range_text(e.addr, e.mask).c_str());
      pHdl->mTrace = 1;
      break;
    }
  }
  ThrMtxUnlock(&trcPeerMutex);
}

// ---- traffic control -----------------------------------------------------------------------

NITAB *g_pTcHdlList = nullptr;

namespace {

// The list flag is read without tcListMutex by the close of a handle, and the
// traffic counters are written by the thread doing the I/O while a check on
// another thread reads them: both go through relaxed atomics.
void tc_set_flag(NITAB *h, unsigned char on) { __atomic_store_n(&h->mInTcList, on, __ATOMIC_RELAXED); }

template <typename T> T tc_load(const T *counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

// amount + counter, kept at the type's maximum instead of wrapping round to a
// threshold that the counter has already passed.
template <typename T> T tc_threshold(T amount, T counter) {
  const T sum = static_cast<T>(amount + counter);
  return sum < counter ? static_cast<T>(~T{0}) : sum;
}

// Takes the record out of the list when it is linked; every removal ends here.
void tc_unlink(NITAB *h) {
  const bool linked = h->mpTcPrev != nullptr || g_pTcHdlList == h;
  if (linked) {
    if (h->mpTcPrev != nullptr)
      h->mpTcPrev->mpTcNext = h->mpTcNext;
    else
      g_pTcHdlList = h->mpTcNext;
    if (h->mpTcNext != nullptr)
      h->mpTcNext->mpTcPrev = h->mpTcPrev;
  }
  h->mpTcNext = nullptr;
  h->mpTcPrev = nullptr;
  tc_set_flag(h, 0);
}

NI_RC tc_check_param(const NI_TC_PARAM *p, FILE **ppTF) {
  static const char func[] = "NiITcCheckParam";
  if (p == nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, ppTF, nullptr, "%s: parameter invalid (pParam == NULL)",
                     func);
  bool bad = false;
  if (p->checktime <= 0) {
    NiITrcErr(kModule, __LINE__, ppTF, "%s: invalid TC checktime '%lld'\n", func,
              static_cast<long long>(p->checktime));
    bad = true;
  }
  if (p->inOctets == 0 && p->outOctets == 0 && p->inMsgs == 0 && p->outMsgs == 0 && p->sslConnected == 0) {
    NiITrcErr(kModule, __LINE__, ppTF,
              "%s: invalid TC thresholds\ninOctets = '%lu', outOctets = '%lu'\ninMsgs = '%lu', outMsgs = "
              "'%lu'\nsslConnected = '%s'\n",
              func, static_cast<unsigned long>(p->inOctets), static_cast<unsigned long>(p->outOctets),
              static_cast<unsigned long>(p->inMsgs), static_cast<unsigned long>(p->outMsgs), "false");
    bad = true;
  }
  if (p->callback == nullptr) {
    NiITrcErr(kModule, __LINE__, ppTF, "%s: invalid TC callback\n", func);
    bad = true;
  }
  return bad ? NIEINVAL : KUV_O_K;
}

// Something the registration asks for has not happened yet.
bool tc_outstanding(const NITAB *h) {
  const auto &c = h->con;
  return (c.mTcInOctets != 0 && tc_load(&c.mInBytes) < c.mTcInOctets) ||
         (c.mTcOutOctets != 0 && tc_load(&c.mOutBytes) < c.mTcOutOctets) ||
         (c.mTcInMsgs != 0 && tc_load(&c.mInMsgs) < c.mTcInMsgs) ||
         (c.mTcOutMsgs != 0 && tc_load(&c.mOutMsgs) < c.mTcOutMsgs) ||
         (c.mTcSslConnected != 0 && (tc_load(&h->mSSLState) & NI_SSL_CONNECTED) == 0);
}

} // namespace

NI_RC NiITcAddHdl(NITAB *pHdl, NI_TC_PARAM *pParam) {
  static const char func[] = "NiITcAddHdl";
  if (pHdl == nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (pHdl == NULL)",
                     func);
  if (pHdl->mType != NI_ACCEPTED)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, hdl_tf(pHdl), nullptr,
                     "%s: parameter invalid (pHdl->mType != NI_ACCEPTED)", func);
  NI_RC rc = tc_check_param(pParam, hdl_tf(pHdl));
  if (rc != KUV_O_K)
    return rc;
  const SI_SOCK &s = pHdl->con.mSocket;
  if (s.type != SI_SOCK_STREAM || (s.family != SI_AF_INET && s.family != SI_AF_INET6 && s.family != SI_AF_UNIX))
    return NIEINVAL;

  ThrRecMtxLock(&tcListMutex);
  const bool added = pHdl->mInTcList == 0;
  if (added) {
    pHdl->mpTcPrev = nullptr;
    pHdl->mpTcNext = g_pTcHdlList;
    if (g_pTcHdlList != nullptr)
      g_pTcHdlList->mpTcPrev = pHdl;
    g_pTcHdlList = pHdl;
    tc_set_flag(pHdl, 1);
  }
  auto &c = pHdl->con;
  const time_t now = NiIHSNow();
  // A check time beyond the clock's range means no deadline at all.
  const int64_t room = INT64_MAX - static_cast<int64_t>(now);
  c.mTcDeadline = pParam->checktime > room ? static_cast<time_t>(INT64_MAX) : now + pParam->checktime;
  c.mTcInOctets = tc_threshold(pParam->inOctets, tc_load(&c.mInBytes));
  c.mTcOutOctets = tc_threshold(pParam->outOctets, tc_load(&c.mOutBytes));
  c.mTcInMsgs = tc_threshold(pParam->inMsgs, tc_load(&c.mInMsgs));
  c.mTcOutMsgs = tc_threshold(pParam->outMsgs, tc_load(&c.mOutMsgs));
  c.mTcSslConnected = pParam->sslConnected;
  c.mTcUserData = pParam->userData;
  c.mTcCallback = pParam->callback;
  NiIHdlTrc(pHdl, 2, "%s: %s hdl %d in traffic control list\n", func, added ? "add" : "update", pHdl->mHdl);
  ThrRecMtxUnlock(&tcListMutex);
  return KUV_O_K;
}

NI_RC NiITcDelHdl(NITAB *pHdl) {
  static const char func[] = "NiITcDelHdl";
  if (pHdl == nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (pHdl == NULL)",
                     func);
  NI_RC rc = NIEINVAL;
  ThrRecMtxLock(&tcListMutex);
  if (pHdl->mInTcList == 1) {
    tc_unlink(pHdl);
    NiIHdlTrc(pHdl, 2, "%s: removed hdl %d from traffic control list\n", func, pHdl->mHdl);
    rc = KUV_O_K;
  }
  ThrRecMtxUnlock(&tcListMutex);
  return rc;
}

NI_RC NiITcCheck(void) {
  static const char func[] = "NiITcCheck";
  const time_t now = NiIHSNow();
  ThrRecMtxLock(&tcListMutex);
  NITAB *next = nullptr;
  for (NITAB *h = g_pTcHdlList; h != nullptr; h = next) {
    // A callback may change its own handle only, so the next one stays valid.
    next = h->mpTcNext;
    if (h->mType == NI_FREE || h->mInTcList == 0) {
      tc_unlink(h);
      NiIHdlTrc(h, 2, "%s: hdl %d removed from traffic control list\n", func, h->mHdl);
      continue;
    }
    if (!tc_outstanding(h)) {
      DpTrcWarnAt(*hdl_tf(h), kModule, __LINE__, "%s: invalid status of hdl %d - remove handle with NiTcDelHdl()\n",
                  func, h->mHdl);
      tc_unlink(h);
      continue;
    }
    if (now < h->con.mTcDeadline)
      continue;
    if (h->con.mTcCallback == nullptr) {
      NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: invalid TC callback for hdl %d\nremove handle from list\n", func,
                h->mHdl);
      tc_unlink(h);
      continue;
    }
    const time_t deadline = h->con.mTcDeadline;
    NiIHdlTrc(h, 2, "%s: calling traffic control callback for hdl %d\n", func, h->mHdl);
    h->con.mTcCallback(h->mHdl, h->con.mTcUserData);
    if (h->mInTcList == 1 && h->con.mTcDeadline == deadline) {
      tc_unlink(h);
      NiITrcErr(kModule, __LINE__, hdl_tf(h), "%s: hdl %d must be removed from application\nremove handle from list\n",
                func, h->mHdl);
    }
  }
  ThrRecMtxUnlock(&tcListMutex);
  return KUV_O_K;
}

// ---- wake-up sockets ---------------------------------------------------------------------------

namespace {

constexpr unsigned char kWakeupByte = 0x76;
constexpr int kCollectAllBuffer = 1024;

NI_RC wakeup_param(const char *func, const char *test) {
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                   test);
}

int wakeup_family() { return (NI_USE_IP_PROTO & 4) != 0 ? SI_AF_INET6 : SI_AF_INET; }

// A datagram handle with its socket, or the failure (no handle left).
NI_RC wakeup_socket(NITAB **ppHdl, const char *func) {
  NITAB *h = nullptr;
  NI_RC rc = NiICreateHandle(&h, NI_INITIAL_CON, &tf);
  if (rc != KUV_O_K)
    return rc;
  h->con.mSocket.family = wakeup_family();
  h->con.mSocket.type = SI_SOCK_DGRAM;
  rc = NiIInitSocket(h, &h->con.mSocket);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, &tf, "%s: NiIInitSocket failed (rc=%d)\n", func, rc);
    NiICloseHandle(h, 0, 0);
    return rc;
  }
  // No other socket may share the port: the server's would take wake-ups
  // away, a client's would borrow its sender identity.
  unsigned char off = 0;
  SI_OPT_VAL v = {};
  v.value1 = &off;
  v.length1 = 1;
  NiISetSockOpt(h, SI_SOL_SOCKET, SI_SO_REUSEADDR, &v, "FALSE");
  if (SI_SO_REUSEPORT != SI_SO_REUSEADDR)
    NiISetSockOpt(h, SI_SOL_SOCKET, SI_SO_REUSEPORT, &v, "FALSE");
  *ppHdl = h;
  return KUV_O_K;
}

void check_dgram(const NITAB *h, const char *func, bool error) {
  if (h == nullptr || h->con.mSocket.type == SI_SOCK_DGRAM)
    return;
  const char *fmt = "%s: no datagram sock %d (fam=%d; type=%d); hdl %d (state=0x%x)\n";
  if (error)
    NiITrcErr(kModule, __LINE__, &tf, fmt, func, h->con.mSocket.socketNo, h->con.mSocket.family, h->con.mSocket.type,
              h->mHdl, h->mType);
  else
    DpTrcWarnAt(tf, kModule, __LINE__, fmt, func, h->con.mSocket.socketNo, h->con.mSocket.family,
                h->con.mSocket.type, h->mHdl, h->mType);
}

// The lines of a wake-up handle: level 1 when it is traced in full.
int wakeup_level(const NITAB *h, int level) { return h != nullptr && h->mTrace == 1 ? 1 : level; }

bool is_loopback(const unsigned char *raw, int family) {
  if (family == SI_AF_INET)
    return raw[0] == 127;
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(raw, v6, 16) == 0 || (memcmp(raw, mapped, 12) == 0 && raw[12] == 127);
}

void free_server(NI_WAKEUP_SERVER *s) {
  ThrMtxDelete(&s->mutex);
  delete s;
}

} // namespace

NI_RC NiWakeupOpen(NI_WAKEUP_SERVER **ppServer) {
  static const char func[] = "NiWakeupOpen";
  if (ppServer == nullptr)
    return wakeup_param(func, "ppServer == NULL");
  if (*ppServer != nullptr)
    return wakeup_param(func, "*ppServer != NULL");
  NI_WAKEUP_SERVER *s = new (std::nothrow) NI_WAKEUP_SERVER();
  if (s == nullptr)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: malloc failed for %d bytes",
                     func, static_cast<int>(sizeof(NI_WAKEUP_SERVER)));
  s->port = htons(NI_FIND_FREE_PORT);
  NiGetLoopbackAddr(&s->address);
  NITAB *h = nullptr;
  NI_RC rc = wakeup_socket(&h, "NiIWakeupBind");
  if (rc == KUV_O_K) {
    rc = NiIBind(h, &s->address, &s->port, 0, NI_SO_REUSEADDR_DEFAULT);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, &tf, "%s: NiIBind failed (rc=%d)\n", "NiIWakeupBind", rc);
      NiICloseHandle(h, 0, 0);
    }
  }
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, &tf, "%s: NiIWakeupBind failed (rc=%d)\n", func, rc);
    delete s;
    *ppServer = nullptr;
    return rc;
  }
  NiISetStat(h, NI_DG_UNCONNECTED, "NiIWakeupBind");
  s->handle = h;
  char name[40];
  snprintf(name, sizeof name, "wakeup server %d", ntohs(s->port));
  ThrMtxInit(&s->mutex, name);
  NiITrc(wakeup_level(h, 3), &tf, "%s: new datagram wakeup server %d\n", func, ntohs(s->port));
  *ppServer = s;
  return KUV_O_K;
}

NI_RC NiWakeupClose(NI_WAKEUP_SERVER **ppServer) {
  static const char func[] = "NiWakeupClose";
  if (ppServer == nullptr)
    return wakeup_param(func, "ppServer == NULL");
  if (*ppServer == nullptr)
    return wakeup_param(func, "*ppServer == NULL");
  NI_WAKEUP_SERVER *s = *ppServer;
  ThrMtxLock(&wakeupMutex);
  ThrMtxLock(&s->mutex);
  NITAB *h = __atomic_load_n(&s->handle, __ATOMIC_ACQUIRE);
  check_dgram(h, func, true);
  const int level = wakeup_level(h, 3);
  NI_RC rc = h != nullptr ? NiICloseHandle(h, 0, 0) : KUV_O_K;
  __atomic_store_n(&s->handle, static_cast<NITAB *>(nullptr), __ATOMIC_RELEASE);
  const int port = ntohs(s->port);
  if (s->attached > 0) {
    NiITrc(level, &tf, "%s: close wakup server %d\n", func, port);
    ThrMtxUnlock(&s->mutex);
  } else {
    NiITrc(level, &tf, "%s: delete wakup server %d\n", func, port);
    ThrMtxUnlock(&s->mutex);
    free_server(s);
  }
  *ppServer = nullptr;
  ThrMtxUnlock(&wakeupMutex);
  return rc;
}

NI_RC NiWakeupAttach(NI_WAKEUP_SERVER *pServer, NI_WAKEUP_CLIENT **ppClient) {
  static const char func[] = "NiWakeupAttach";
  static const char inner[] = "NiIWakeupConnect";
  ThrMtxLock(&wakeupMutex);
  if (ppClient == nullptr || *ppClient != nullptr || pServer == nullptr) {
    ThrMtxUnlock(&wakeupMutex);
    return NIEINVAL;
  }
  ThrMtxLock(&pServer->mutex);
  ThrMtxUnlock(&wakeupMutex);
  // A closed server's port may belong to anybody by now.
  if (__atomic_load_n(&pServer->handle, __ATOMIC_ACQUIRE) == nullptr) {
    ThrMtxUnlock(&pServer->mutex);
    return NiIErrSet(NIECONN_BROKEN, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr,
                     "%s: wakeup server %d already closed", func, ntohs(pServer->port));
  }
  NI_WAKEUP_CLIENT *c = new (std::nothrow) NI_WAKEUP_CLIENT();
  if (c == nullptr) {
    ThrMtxUnlock(&pServer->mutex);
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: malloc failed for %d bytes",
                     func, static_cast<int>(sizeof(NI_WAKEUP_CLIENT)));
  }
  c->server = pServer;
  NITAB *h = nullptr;
  NI_RC rc = wakeup_socket(&h, inner);
  if (rc == KUV_O_K) {
    rc = NiIConnectSocket(h, &pServer->address, pServer->port, NI_BLOCK, 1);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, &tf, "%s: NiIConnectSocket failed (rc=%d)\n", inner, rc);
    } else {
      NI_NODEADDR own;
      rc = NiIGetSockName(h, &h->con.mSocket, &own, &c->port, nullptr, 1);
      if (rc != KUV_O_K)
        NiITrcErr(kModule, __LINE__, &tf, "%s: NiIGetSockName failed (rc=%d)\n", inner, rc);
    }
    if (rc != KUV_O_K) {
      rc = NIECONN_REFUSED;
      NiICloseHandle(h, 0, 0);
    }
  }
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, &tf, "%s: NiIWakeupConnect failed (%d)\n", func, rc);
    delete c;
    *ppClient = nullptr;
    ThrMtxUnlock(&pServer->mutex);
    return rc;
  }
  NiISetStat(h, NI_DG_CONNECTED, inner);
  c->handle = h;
  ++pServer->attached;
  pServer->clientPorts.push_back(c->port);
  NiITrc(wakeup_level(h, 3), &tf, "%s: new wakeup client attached to %d->%d (%d)\n", func, ntohs(c->port),
         ntohs(pServer->port), pServer->attached);
  ThrMtxUnlock(&pServer->mutex);
  *ppClient = c;
  return KUV_O_K;
}

NI_RC NiWakeupDetach(NI_WAKEUP_CLIENT **ppClient) {
  static const char func[] = "NiWakeupDetach";
  if (ppClient == nullptr)
    return wakeup_param(func, "ppClient == NULL");
  if (*ppClient == nullptr)
    return wakeup_param(func, "*ppClient == NULL");
  NI_WAKEUP_CLIENT *c = *ppClient;
  NI_WAKEUP_SERVER *s = c->server;
  check_dgram(c->handle, func, true);
  const int level = wakeup_level(c->handle, 3);
  ThrMtxLock(&s->mutex);
  NI_RC rc = NiICloseHandle(c->handle, 0, 0);
  c->handle = nullptr;
  --s->attached;
  for (auto it = s->clientPorts.begin(); it != s->clientPorts.end(); ++it)
    if (*it == c->port) {
      s->clientPorts.erase(it);
      break;
    }
  const int port = ntohs(s->port);
  if (__atomic_load_n(&s->handle, __ATOMIC_ACQUIRE) != nullptr || s->attached > 0) {
    NiITrc(level, &tf, "%s: wakeup client detached from %d (%d)\n", func, port, s->attached);
    ThrMtxUnlock(&s->mutex);
  } else {
    NiITrc(level, &tf, "%s: last wakeup client detached from %d\n", func, port);
    ThrMtxUnlock(&s->mutex);
    free_server(s);
  }
  delete c;
  *ppClient = nullptr;
  return rc;
}

namespace {

NI_RC wakeup_send(NI_WAKEUP_CLIENT *c, const void *data, unsigned len, const char *func) {
  NI_WAKEUP_SERVER *s = c->server;
  if (__atomic_load_n(&s->handle, __ATOMIC_ACQUIRE) == nullptr) {
    NiITrc(wakeup_level(c->handle, 2), &tf, "%s: wakeup server %d already closed\n", func, ntohs(s->port));
    return NIECONN_BROKEN;
  }
  NITAB *h = c->handle;
  if (len == 1 && data == &kWakeupByte)
    NiITrc(wakeup_level(h, 3), &tf, "%s: send wakeup signal to %d->%d (sock %d)\n", func, ntohs(c->port),
           ntohs(s->port), h->con.mSocket.socketNo);
  else
    NiITrc(wakeup_level(h, 3), &tf, "%s: send wakeup signal to %d->%d (len=%d; sock %d)\n", func, ntohs(c->port),
           ntohs(s->port), static_cast<int>(len), h->con.mSocket.socketNo);
  check_dgram(h, "NiIWakeupSend", false);
  uint32_t sent = 0;
  SI_RC sirc;
  do
    sirc = SiSend(&h->con.mSocket, data, len, 0, &sent);
  while (sirc == SI_EINTR);
  if (sirc != SI_OK)
    return NiISystemError(sirc, SI_FN_SEND, h, &h->con.mSocket, h->con.mSocket.lastError, nullptr, nullptr, nullptr,
                          "NiIWakeupSend", kModule, __LINE__, 1);
  if (sent != len) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: invalid length (%d<>%d)",
              "NiIWakeupSend", static_cast<int>(sent), static_cast<int>(len));
    NiITrcErr(kModule, __LINE__, &tf, "%s: invalid length (%d<>%d) for hdl %d\n", "NiIWakeupSend",
              static_cast<int>(sent), static_cast<int>(len), h->mHdl);
    return NIEINTERN;
  }
  return KUV_O_K;
}

// 1 when the sender is an attached client of the server.
bool from_client(NI_WAKEUP_SERVER *s, const unsigned char *raw, uint16_t portNet) {
  if (!is_loopback(raw, s->handle->con.mSocket.family))
    return false;
  ThrMtxLock(&s->mutex);
  bool known = false;
  for (uint16_t p : s->clientPorts)
    known = known || p == portNet;
  ThrMtxUnlock(&s->mutex);
  return known;
}

// Collect-all (buffer null) or single mode.
NI_RC wakeup_receive(NI_WAKEUP_SERVER *s, void *buffer, int bufferLen, unsigned *pCount, unsigned *pReceived) {
  static const char func[] = "NiIWakeupReceive";
  const bool all = buffer == nullptr;
  unsigned char local[kCollectAllBuffer];
  unsigned char *buf = all ? local : static_cast<unsigned char *>(buffer);
  const uint32_t size = all ? sizeof local : static_cast<uint32_t>(bufferLen < 0 ? 0 : bufferLen);
  if (pCount != nullptr)
    *pCount = 0;
  NITAB *h = s->handle;
  if (h == nullptr)
    return NiIErrSet(NIECONN_BROKEN, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr,
                     "%s: wakeup server %d already closed", func, ntohs(s->port));
  check_dgram(h, func, false);
  unsigned count = 0;
  for (;;) {
    NI_RC rc = NiIPeek(h, SI_PEEK_RD, 0);
    if (rc != KUV_O_K)
      return rc == NIETIMEOUT && all && count > 0 ? KUV_O_K : rc;
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    uint16_t portNet = 0;
    uint32_t got = 0;
    SI_RC sirc;
    do
      sirc = SiRecvFrom(&h->con.mSocket, buf, size, 0, raw, sizeof raw, &portNet, &got);
    while (sirc == SI_EINTR);
    if (sirc != SI_OK)
      return NiISystemError(sirc, SI_FN_RECVFROM, h, &h->con.mSocket, h->con.mSocket.lastError, nullptr, nullptr,
                            nullptr, func, kModule, __LINE__, 1);
    NiITraceSockAddr(h, &h->con.mSocket, raw, portNet, 0, 0, 0, wakeup_level(h, 2),
                     "%s: hdl %d received %u bytes from %%s\n", func, h->mHdl, got);
    // Only the process's own clients may wake the owner.
    if (!from_client(s, raw, portNet)) {
      NiITraceSockAddr(h, &h->con.mSocket, raw, portNet, 0, 0, 0, 1,
                       "*** WARNING => %s: dropped datagram of %u bytes from %%s (not an attached client)\n", func,
                       got);
      continue;
    }
    if (all) {
      if (got != 1 || buf[0] != kWakeupByte)
        return NiIErrSet(NIETOO_BIG, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr,
                         "%s: unexpected datagram of %u bytes", func, got);
      if (pCount != nullptr)
        *pCount = ++count;
      else
        ++count;
      continue;
    }
    if (pCount != nullptr)
      *pCount = 1;
    if (pReceived != nullptr)
      *pReceived = got;
    return KUV_O_K;
  }
}

} // namespace

NI_RC NiWakeupExec(NI_WAKEUP_CLIENT *pClient) {
  if (pClient == nullptr)
    return wakeup_param("NiWakeupExec", "pClient == NULL");
  return wakeup_send(pClient, &kWakeupByte, 1, "NiWakeupExec");
}

NI_RC NiWakeupExec2(NI_WAKEUP_CLIENT *pClient, const void *data, unsigned len) {
  if (pClient == nullptr)
    return wakeup_param("NiWakeupExec2", "pClient == NULL");
  return wakeup_send(pClient, data, len, "NiWakeupExec2");
}

NI_RC NiWakeupCollect(NI_WAKEUP_SERVER *pServer, unsigned *pCount) {
  if (pServer == nullptr)
    return wakeup_param("NiWakeupCollect", "pServer == NULL");
  return wakeup_receive(pServer, nullptr, 0, pCount, nullptr);
}

NI_RC NiWakeupCollect2(NI_WAKEUP_SERVER *pServer, void *buffer, int bufferLen, unsigned *pReceived) {
  if (pServer == nullptr)
    return wakeup_param("NiWakeupCollect2", "pServer == NULL");
  if (buffer == nullptr)
    return wakeup_param("NiWakeupCollect2", "buffer == NULL");
  return wakeup_receive(pServer, buffer, bufferLen, nullptr, pReceived);
}

NI_HDL NiWakeupGetNiHdl(NI_WAKEUP_SERVER *pServer) {
  if (pServer == nullptr) {
    wakeup_param("NiWakeupGetNiHdl", "pServer == NULL");
    return -1;
  }
  NITAB *h = pServer->handle;
  return h != nullptr ? h->mHdl : -1;
}

unsigned NiWakeupGetCntNo(NI_WAKEUP_SERVER *pServer) {
  if (pServer == nullptr) {
    wakeup_param("NiWakeupGetCntNo", "pServer == NULL");
    return static_cast<unsigned>(-1);
  }
  ThrMtxLock(&pServer->mutex);
  const unsigned n = pServer->attached;
  ThrMtxUnlock(&pServer->mutex);
  return n;
}
