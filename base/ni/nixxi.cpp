// NI internals: code texts and names, failure recording, the translation of
// failed socket calls, the trace masks and the address/port separator. The
// handle module's other concerns are in nixxihdl.cpp (handle table, start,
// parameters), nixxisock.cpp (sockets, connect, listen, accept), nixxiio.cpp
// (framed messages), nixxial.cpp (accept list, peer trace, traffic control,
// wake-up sockets) and nixxtls.cpp (SSL on handles).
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

using namespace nixxi;

namespace {

// Module name that this file passes to error records and trace lines as the location of a failure.
const char kModule[] = "base/ni/nixxi";

// ---- the code table ---------------------------------------------------------------------

const char kTextIntern[] = "internal error";
// The texts with a single "%s" are filled either by the textArg of NiIErrSet or by the snprintf
// calls in NiISystemError, which pass the host, service or partner as that argument.
const char kTextHostUnknown[] = "hostname '%s' unknown";
const char kTextServUnknown[] = "service '%s' unknown";
const char kTextServUsed[] = "service '%s' in use";
const char kTextTimeout[] = "timeout occured";
const char kTextConnBroken[] = "connection to partner '%s' broken";
// This text is shared by three codes in kCodes (NIETOO_SMALL, NIEINVAL and NIEPING), so the name
// rather than the text tells them apart.
const char kTextInval[] = "internal error\n(this retcode should be handled by caller of NI-layer)";
const char kTextConnRefused[] = "partner '%s' not reached";
const char kTextConnPending[] = "timeout while pending for route completion";
const char kTextVersion[] = "invalid client version";
const char kTextNoFreePort[] = "no free connect port found within range";
const char kTextMyHostVerify[] = "verify own hostname '%s' failed";
const char kTextZpcFailure[] = "ZPC processing failed:\n%s";
const char kTextError[] = "*** ERROR ***";

// One row for each NI return code: its symbolic name and its message. A null text makes
// NiIErrorText treat the code as unknown.
struct CodeEntry {
  NI_RC rc;
  const char *name;
  const char *text; // null: no text of its own
};

// Lookups go through kCodeIndex by value, so the order of the rows does not matter. Each rc must
// lie between kLowestCode and 0, and if two rows share an rc the later row wins the index slot.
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

// The index array has one slot for each value from 0 down to this code, so every row's rc must be
// no lower than it.
constexpr int kLowestCode = NIEROUT_ZPC_FAILURE;

// Index into kCodes by -rc; -1 where the value is not used.
constexpr std::array<signed char, -kLowestCode + 1> kCodeIndex = [] {
  // Value-initialisation would leave every slot at 0, which is the KUV_O_K row, so all slots are
  // first set to -1 ("no row").
  std::array<signed char, -kLowestCode + 1> index{};
  for (auto &i : index)
    i = -1;
  // Slot -rc takes the row number. The signed char limits the table to 127 rows.
  for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i)
    index[static_cast<size_t>(-kCodes[i].rc)] = static_cast<signed char>(i);
  return index;
}();

// Positive codes and codes below kLowestCode give null without touching the array. An in-range
// value with no row gives null through its -1 slot. Example: rc 0 reads slot 0 and yields the
// KUV_O_K row.
const CodeEntry *find_code(NI_RC rc) {
  if (rc > 0 || rc < kLowestCode)
    return nullptr;
  int i = kCodeIndex[static_cast<size_t>(-rc)];
  return i < 0 ? nullptr : &kCodes[i];
}

// A non-null ppTF is used as it is, even when *ppTF is null. Only a null ppTF falls back to NI's
// own trace file.
FILE *trace_file(FILE **ppTF) { return ppTF != nullptr ? *ppTF : tf; }

// Writes only at trace level 1 or higher. The line is written under DpLock at entry level 1, and
// the level is set back to 2 before the lock is released.
void trace_unknown(const char *func, NI_RC rc, FILE **ppTF) {
  if (ct_level < 1)
    return;
  DpLock();
  EntLev = 1;
  DpTrc(trace_file(ppTF), "%s: unknown error %d\n", func, rc);
  EntLev = 2;
  DpUnlock();
}

} // namespace

namespace nixxi {

// A system-error line (the text, errno and its text, the location) from
// trace level 1.
__attribute__((format(printf, 3, 4))) void sys_err_line(FILE *fp, int line, const char *fmt, ...) {
  // Nothing happens below trace level 1.
  if (ct_level < 1)
    return;
  // errno is saved before anything else. It is put back just before DpSysErr, so the line reports
  // the caller's error whatever the calls in between did, and put back once more at the end, so
  // the caller finds it unchanged.
  int err = errno;
  // The formatted text is cut to 511 characters.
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

} // namespace nixxi

namespace {

// A text used as a format prints as itself.
void as_format(const char *text, char *fmt, size_t size) {
  // The size is narrowed to unsigned int because that is the type the callee takes.
  ErrSafeAsFmtString(text, fmt, static_cast<unsigned int>(size));
}

// Only a text whose single conversion is "%s" takes the text argument: the
// router texts hold several, and one argument cannot fill them.
bool takes_text_arg(const char *text) {
  // "hostname '%s' unknown" gives true. "%s: route permission denied (%s to %s, %s)" gives false
  // because of the later '%'. A text with no '%' at all also gives false.
  const char *p = strchr(text, '%');
  return p != nullptr && p[1] == 's' && strchr(p + 2, '%') == nullptr;
}

} // namespace

// The exported message strings point into the same texts as kCodes, so the table and callers share
// one copy of each.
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

// siTraceMask selects which socket error codes NiISystemError traces and records. niTraceMask bits
// change how particular failures (shutdown, send, recv, connect) are classed, and one of its bits
// forces a record for every failure.
uint64_t niTraceMask = NI_TRACE_MASK_INIT;
uint64_t siTraceMask = SI_TRACE_MASK_INIT;

int NI_USE_IP_PROTO = 0;
unsigned char nip_trace_connect_errors = 0;
unsigned int ni_max_hdls = 0;
// Read atomically in the SI_EMFILE case of NiISystemError, where it is reported as the process's
// highest socket number.
int g_maxSocketNo = 0;

// A code that has a row but a null text (KUV_O_K or NIEACLDENY, for example) is treated the same
// as an unknown code: the error string is returned and a line is traced.
const char *NiIErrorText(NI_RC rc, FILE **ppTF) {
  const CodeEntry *e = find_code(rc);
  if (e != nullptr && e->text != nullptr)
    return e->text;
  trace_unknown("NiIErrorText", rc, ppTF);
  return kTextError;
}

// Every code with a row gets its name, KUV_O_K included. Only codes without a row fall back to the
// error string.
const char *NiIErrorName(NI_RC rc, FILE **ppTF) {
  const CodeEntry *e = find_code(rc);
  if (e != nullptr)
    return e->name;
  trace_unknown("NiIErrorName", rc, ppTF);
  return kTextError;
}

// Any unknown-code line goes to NI's trace file.
const char *NiErrStr(NI_RC rc) { return NiIErrorName(rc, &tf); }

// ---- recording -----------------------------------------------------------------------------

void NiITrc(int level, FILE **ppTF, const char *fmt, ...) {
  // The level is checked before the lock is taken. Level-1 lines are written at entry level 1,
  // like error lines, and level 2 is restored before the lock is released.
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

// There is no trace-level check here: the error line is always handed to DpTrcErrAtVar.
void NiITrcErr(const char *module, int line, FILE **ppTF, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpTrcErrAtVar(trace_file(ppTF), module, line, fmt, ap);
  va_end(ap);
}

// The detail is formatted first and then turned into a format string. When the code's text takes
// exactly one "%s", that text itself is the record's format and textArg fills it (an empty string
// when textArg is null); otherwise the text is also turned into a format. The code is returned, so
// callers can write "return NiIErrSet(...)".
NI_RC NiIErrSet(NI_RC rc, const char *module, int line, int how, FILE **ppTF, const char *textArg,
                const char *detailFmt, ...) {
  char detail[ERR_INFO_MAX_LEN];
  va_list ap;
  va_start(ap, detailFmt);
  vsnprintf(detail, sizeof detail, detailFmt, ap);
  va_end(ap);

  char fmt[2 * ERR_INFO_MAX_LEN];
  as_format(detail, fmt, sizeof fmt);
  // &tf is passed so that an unknown code is traced to NI's file rather than to the caller's file.
  const char *text = NiIErrorText(rc, &tf);
  if (takes_text_arg(text)) {
    ErrSet(NI_COMPNAME_STR, NI_VERSION, module, line, text, rc, fmt, textArg ? textArg : "");
  } else {
    char textFmt[2 * ERR_INFO_MAX_LEN];
    as_format(text, textFmt, sizeof textFmt);
    ErrSet(NI_COMPNAME_STR, NI_VERSION, module, line, textFmt, rc, fmt);
  }

  // how selects an error line, a warning line or a level-2 trace of the detail. Any other value
  // (for example NI_TRC_NONE) records the failure without a trace.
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
// The whole mask is replaced by value and the new mask is traced at level 2. Example: with
// niTraceMask 0x1, NiEnableTrace(0x4) gives 0x5, and NiDisableTrace(0x1) then gives 0x4.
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

// The separator is appended only when there is room for it and the terminator, which means len + 1
// < size. Example: with size 10, an 8-character text becomes 9 characters and a 9-character text
// stays as it is. Text without a terminator within size is also left alone.
void NiIAddAddrPortSep(char *text, size_t size) {
  size_t len = strnlen(text, size);
  if (len + 1 >= size)
    return;
  text[len] = NiIGetAddrPortSep(text);
  text[len + 1] = '\0';
}

namespace nixxi {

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

// A null handle gives -1, so trace lines still get a number.
int hdl_no(const NITAB *hdl) { return hdl != nullptr ? hdl->mHdl : -1; }

} // namespace nixxi

// Splits a raw socket address by the socket's family. IPv4 puts its 4 bytes into the last 4 bytes
// of the IPv4 template address. IPv6 copies all 16 bytes. Unix domain yields the local address,
// port 0 and the path. Every output pointer may be null. pPath must hold SI_UDS_PATH_LEN bytes.
NI_RC NiISolveSockAddr(NITAB *hdl, SI_SOCK *sock, const unsigned char *raw, uint16_t portNet,
                       unsigned char resolveEmptyPath, unsigned char useOwnName, NI_NODEADDR *pNodeAddr,
                       uint16_t *pPortNet, char *pPath) {
  static const char func[] = "NiISolveSockAddr";
  int family = sock != nullptr ? sock->family : -1;
  // The path is cleared first so that IP families leave it empty. raw_addr_text relies on this to
  // tell a path from an address.
  if (pPath != nullptr)
    pPath[0] = '\0';
  // A missing raw address or an unsupported family is recorded without a trace, and then one error
  // line names the handle and socket.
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
  // The copy stops at SI_UDS_PATH_LEN - 1 bytes, so the raw path does not need a terminator.
  size_t len = strnlen(reinterpret_cast<const char *>(raw), SI_UDS_PATH_LEN - 1);
  memcpy(path, raw, len);
  path[len] = '\0';
  // An empty path is replaced only on request, by asking the socket for its own name (useOwnName
  // 1) or for its peer's name.
  if (len == 0 && resolveEmptyPath == 1) {
    unsigned char own[SI_UDS_PATH_LEN] = {};
    SI_RC rc;
    // Interrupted calls are retried until they give another result.
    do {
      rc = useOwnName == 1 ? SiGetSockName(sock, own, sizeof own, nullptr)
                           : SiGetPeerName(sock, own, sizeof own, nullptr);
    } while (rc == SI_EINTR);
    // The socket cannot be null here, because the family check above has already read it.
    if (rc != SI_OK)
      return NiISystemError(rc, useOwnName == 1 ? SI_FN_GETSOCKNAME : SI_FN_GETPEERNAME, hdl, sock,
                            sock->lastError, nullptr, nullptr, nullptr, func, kModule, __LINE__, 1);
    len = strnlen(reinterpret_cast<const char *>(own), SI_UDS_PATH_LEN - 1);
    memcpy(path, own, len);
    path[len] = '\0';
  }
  // The copy includes the terminator.
  if (pPath != nullptr)
    memcpy(pPath, path, len + 1);
  return KUV_O_K;
}

// ---- failed socket calls --------------------------------------------------------------------

namespace {

// kTextLen bounds the message and trace-line buffers of the failed-call path. kDetailLen bounds
// the address, partner and suffix pieces.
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
  // The low four bits of mType give the handle kind. Kinds 1 and 2 carry no peer, and
  // system_error_line treats kind 1 as a listening handle.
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
  // A name longer than the caller's room is cut to it.
  const std::string text = std::string(host) + serv;
  snprintf(out, size, "%s", text.c_str());
}

} // namespace

namespace nixxi {

// "address<sep>port" in numbers.
void addr_port_text(const NI_NODEADDR *addr, uint16_t portNet, char *out, size_t size) {
  char text[NI_NODEADDR_STR_LEN + 1];
  if (NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1) != KUV_O_K)
    snprintf(text, sizeof text, "???");
  snprintf(out, size, "%s%c%u", text, NiIGetAddrPortSep(text), static_cast<unsigned>(ntohs(portNet)));
}

} // namespace nixxi

namespace {

// The text of a raw address of the socket's family: a path, or address<sep>port.
bool raw_addr_text(NITAB *hdl, SI_SOCK *sock, const unsigned char *raw, uint16_t portNet, char *out,
                   size_t size) {
  // Returns false only when NiISolveSockAddr rejects the family or the raw address. With
  // resolveEmptyPath 0 it never queries the socket.
  NI_NODEADDR addr;
  uint16_t port = 0;
  char path[SI_UDS_PATH_LEN];
  if (NiISolveSockAddr(hdl, sock, raw, portNet, 0, 0, &addr, &port, path) != KUV_O_K)
    return false;
  // A non-empty path appears only for Unix-domain sockets. An empty Unix path falls through to the
  // local address with port 0.
  if (path[0] != '\0')
    snprintf(out, size, "%s", path);
  else
    addr_port_text(&addr, port, out, size);
  return true;
}

// "P=peer; L=own" of a connection whose socket is not Unix domain.
void connection_text(const NITAB *hdl, SI_SOCK *sock, char *out, size_t size) {
  // The peer comes from the handle in numbers. A missing or Unix-domain socket gives the peer
  // alone.
  char peer[128];
  addr_port_text(&hdl->con.mPeerAddr, hdl->con.mPeerPort, peer, sizeof peer);
  if (sock == nullptr || sock->family == SI_AF_UNIX) {
    snprintf(out, size, "%s", peer);
    return;
  }
  char own[128] = "???";
  unsigned char raw[SI_UDS_PATH_LEN] = {};
  uint16_t port = 0;
  // The socket's lastError is saved and restored around the own-name query, so the error of the
  // failed call is not replaced by this one.
  int saved = sock->lastError;
  SI_RC rc;
  do {
    // The raw length is 4 bytes for IPv4 and 16 otherwise, which matches the copies below.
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

// The trace line of a failed socket call: about the handle and socket, the
// handle alone, or the process; an error line when errorFlag is 1.
void system_error_line(const NITAB *hdl, const SI_SOCK *sock, const char *funcName, const char *siFuncName,
                       const char *siName, int sysErrno, const char *suffix, const char *extraText,
                       unsigned char errorFlag, const char *module, int line) {
  // Builds one of three line shapes and sends it to the handle's own trace file when it has one,
  // otherwise to NI's.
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
    // Listening handles (kind 1) show their IP and Unix-domain socket numbers. Handles with a peer
    // show their connection socket. Kind 2 shows -1 for both.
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
  // errorFlag 1 gives an error line. Any other value gives a plain line written at entry level 1
  // under the lock.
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

} // namespace

// Turns a failed socket call into an NI code and its message, then decides from siTraceMask,
// niTraceMask, errorFlag and the trace and log levels whether to record it, trace it, both or
// neither. The NI code is returned in every case.
NI_RC NiISystemError(SI_RC siRc, SI_FUNC_ID siFunc, NITAB *hdl, SI_SOCK *sock, int sysErrno,
                     const char *extraText, const unsigned char *rawAddr, const uint16_t *portNet,
                     const char *funcName, const char *module, int line, unsigned char errorFlag) {
  if (funcName == nullptr)
    funcName = "???";

  // 1. The address involved, as text.
  char addrText[kDetailLen] = "";
  // The address is known only when a raw address and a socket are given and can be solved. The
  // broken-connection case may fill it in later.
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
  // Connect failures replace this name in the record, not in the trace line.
  const char *recFunc = funcName;

  // 3. The NI code, its text and the siTraceMask bits that let it be traced.
  const bool isBind = siFunc == SI_FN_BIND || siFunc == SI_FN_BIND2;
  const bool isConnect = siFunc == SI_FN_CONNECT || siFunc == SI_FN_CONNECT2;
  const bool isConnectLike = isConnect || siFunc == SI_FN_PEEKPENDCONN;
  const bool isUds = sock != nullptr && sock->family == SI_AF_UNIX;
  // The socket's own last error takes precedence over the sysErrno argument when there is a
  // socket.
  const int lastError = sock != nullptr ? sock->lastError : sysErrno;
  // Codes that the switch does not remap (SI_EINTR, SI_ESYSCALL, SI_EMEMORY and others) stay
  // NIEINTERN with the internal-error text.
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
  // The raw address names the partner only when there is no handle or the handle is listening.
  // Otherwise the handle's peer is named from the caches.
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
    // traceOn needs every bit in bits, so SI_EINVAL is traced only when siTraceMask has both bit 0
    // and bit 1. Example: mask 0x2 traces SI_EINVAL_SOCK but not SI_EINVAL.
    bits = 0x3;
    // Invalid shutdowns are traced as plain lines unless their mask bit is set.
    if (siFunc == SI_FN_SHUTDOWN && (niTraceMask & (1ULL << NI_TRC_SHUTDOWN_INVAL)) == 0)
      errorFlag = 0;
    break;
  case SI_EINVAL_SOCK:
    rc = NIEINVAL;
    snprintf(text, sizeof text, "%s", kTextInval);
    bits = 1ULL << 1;
    break;
  case SI_EINVAL_FAMI:
    // The code stays NIEINTERN. The socket's family, or -1 without a socket, goes into the suffix.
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
    // A bind on a Unix-domain socket becomes "service in use". The path is already in the text, so
    // it is kept out of the detail and the suffix. Other binds become an own-host failure, and
    // everything else becomes a refused connect.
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
      // Only a refusal with ECONNREFUSED or ENOENT counts as a refusal by the peer, which can
      // clear the error flag.
      connect_error_flag(siRc == SI_ECONN_REFUSE && (lastError == ECONNREFUSED || lastError == ENOENT));
      // For connect-like calls the record names "connect" as the system call and NiPConnect or
      // NiPConnect2 as the function.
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
    // The address appears only for binds that have one. Otherwise the text names service "0".
    snprintf(text, sizeof text, kTextServUsed, isBind && haveAddr ? addrText : "0");
    break;
  case SI_ECONN_INPROG:
    bits = 1ULL << 9;
    break;
  case SI_ECONN_BROKEN: {
    rc = NIECONN_BROKEN;
    bits = 1ULL << 10;
    // A broken connection found by a send or receive is traced as a plain line unless the matching
    // niTraceMask bit is set.
    if (is_send_func(siFunc) && (niTraceMask & (1ULL << NI_TRC_SEND_BROKEN)) == 0)
      errorFlag = 0;
    if (is_recv_func(siFunc) && (niTraceMask & (1ULL << NI_TRC_RECV_BROKEN)) == 0)
      errorFlag = 0;
    char partner[kDetailLen];
    partner_text(partner, sizeof partner);
    snprintf(text, sizeof text, kTextConnBroken, partner);
    // Without a raw address, the connection's peer and local endpoints become the address text for
    // the record and the trace.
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
    // The suffix reports the highest socket number and the handle limit next to the code.
    snprintf(suffix, sizeof suffix, "; own high %d; max hds %u", __atomic_load_n(&g_maxSocketNo, __ATOMIC_RELAXED),
             ni_max_hdls);
    haveSuffix = true;
    break;
  // With bits 0 the check below is always true, so these codes are traced whenever the levels
  // allow it.
  default: // SI_OK, 9 and values outside the table: always traced
    break;
  }
  // Tracing needs every bit of this code in siTraceMask. Example: bits 0xC with a mask of 0x4
  // gives false.
  const bool traceOn = (siTraceMask & bits) == bits;

  // 4. Record.
  if ((traceOn && errorFlag == 1 && ct_log_level > 0) || (niTraceMask & (1ULL << NI_TRC_RECORD_ALL)) != 0) {
    // A record is written for a traced error when logging is on, and for every failure when the
    // record-all bit is set. Its detail is the function name, followed by ": address" unless the
    // address was dropped.
    char detail[kDetailLen];
    if (haveAddr && !dropAddr)
      snprintf(detail, sizeof detail, "%s: %s", recFunc, addrText);
    else
      snprintf(detail, sizeof detail, "%s", recFunc);
    char textFmt[2 * kTextLen];
    char detailFmt[2 * kDetailLen];
    // Both texts are converted to format form so that characters in names and addresses are
    // printed and not read as conversions.
    as_format(text, textFmt, sizeof textFmt);
    as_format(detail, detailFmt, sizeof detailFmt);
    // A code the mask keeps out of the trace writes no log line either.
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, module, line, traceOn ? errorFlag : 0, textFmt, rc, detailFmt,
              sysCall, sysErrno);
  }

  // 5. Trace.
  if (traceOn && ((errorFlag == 1 && ct_level > 0) || ct_level > 1)) {
    // Suffixes set by a case (family, descriptor counts) take precedence over the address, and a
    // dropped Unix path is not added.
    if (!haveSuffix && haveAddr && !dropAddr)
      snprintf(suffix, sizeof suffix, "; %s", addrText);
    system_error_line(hdl, sock, funcName, siFuncName, siName, sysErrno, suffix, extraText, errorFlag, module, line);
  }
  // The NI code is returned whether or not anything was recorded or traced.
  return rc;
}
