// NI internals: socket addresses and the set-up of sockets, then
// connecting, listening and accepting.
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

// Part of the handle module: its codes carry the module's name.
const char kModule[] = "base/ni/nixxi";

} // namespace

using namespace nixxi;

// ---- socket addresses and set-up -------------------------------------------------------------

uint16_t lastNetServNoIncDec1 = 0;

namespace {

// Set by the first NiIMakeSockAddr call in the process through an atomic exchange, so the byte
// order line is traced once even when threads race for it.
bool byte_order_traced = false;

// Bit 4 of NI_USE_IP_PROTO is the same bit ip_family reads for its default family; here it only
// labels the policy in trace texts.
const char *proto_policy(void) { return (NI_USE_IP_PROTO & 4) != 0 ? "IPv4/IPv6" : "IPv4"; }

// The Unix domain path of a port: the pattern's "%d" replaced by the port.
// The pattern is never handed to a formatter.
void uds_path(uint16_t port, char *out, size_t size) {
  // nip_uds_path is copied while param_section is held, so a concurrent change of the setting
  // can't be seen half-written; all work after the unlock uses the local copy.
  ThrMtxLock(&param_section);
  char pattern[SI_UDS_PATH_LEN];
  memcpy(pattern, nip_uds_path, sizeof pattern);
  ThrMtxUnlock(&param_section);
  // The copy is cut at its last byte, so strstr and snprintf always find a terminator even when
  // the setting fills the whole buffer.
  pattern[sizeof pattern - 1] = '\0';
  const char *mark = strstr(pattern, "%d");
  // Without a "%d" every port maps to one path, the pattern itself.
  if (mark == nullptr) {
    snprintf(out, size, "%s", pattern);
    return;
  }
  // Only the first "%d" is replaced: the mark - pattern characters before it, the port in decimal,
  // then the rest after the two mark characters. For a pattern "sock%d.x" and port 3200 this gives
  // "sock3200.x", cut to size by snprintf.
  snprintf(out, size, "%.*s%u%s", static_cast<int>(mark - pattern), pattern, static_cast<unsigned>(port), mark + 2);
}

// Records NIEINVAL in the error state and traces the family with handle and socket numbers; the
// caller passes its own name and line, so both the record and the trace point at the caller.
NI_RC invalid_family(NITAB *pHdl, SI_SOCK *sock, const char *func, int line) {
  NiIErrSet(NIEINVAL, kModule, line, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: invalid family %d", func,
            sock->family);
  NiITrcErr(kModule, line, NiIHdlTf(pHdl), "%s: invalid family %d for hdl %d/sock %d\n", func, sock->family,
            hdl_no(pHdl), sock->socketNo);
  return NIEINVAL;
}

// One option call, repeated while interrupted.
SI_RC set_opt(SI_SOCK *sock, int level, int option, const void *value, int32_t length) {
  // The value travels by pointer and length inside an SI_OPT_VAL; the const_cast is only there
  // because that field isn't const.
  SI_OPT_VAL v = {};
  v.value1 = const_cast<void *>(value);
  v.length1 = length;
  SI_RC rc;
  do {
    rc = SiSetSockOpt(sock, level, option, &v);
  } while (rc == SI_EINTR);
  return rc;
}

// Same SI_EINTR retry as set_opt; value must have room for length bytes of the result.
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

// Reports with the socket's last error, the option's name from NiIGetSockOptName and 1 as the last
// argument.
void option_failed(NITAB *pHdl, SI_SOCK *sock, SI_RC rc, SI_FUNC_ID fn, int option, const char *func, int line) {
  NiISystemError(rc, fn, pHdl, sock, sock->lastError, NiIGetSockOptName(option), nullptr, nullptr, func, kModule,
                 line, 1);
}

// A buffer at least the configured size (bit 30: exactly it); the size read.
int adjust_buffer(NITAB *pHdl, SI_SOCK *sock, int option, const char *func) {
  // current is the size read before any change, and it is what the function returns, also after a
  // set; if the read fails it returns 0 and sets nothing.
  int current = 0;
  SI_RC rc = get_opt(sock, SI_SOL_SOCKET, option, &current, sizeof current);
  if (rc != SI_OK) {
    option_failed(pHdl, sock, rc, SI_FN_GETSOCKOPT, option, func, __LINE__);
    return 0;
  }
  // niSockBufferSize packs a size with the NI_SOCK_BUF_FORCE bit. Example: size 65536 without
  // force and a current 131072 leaves the buffer alone; with force it is set to 65536 even though
  // that shrinks it.
  const bool force = (niSockBufferSize & NI_SOCK_BUF_FORCE) != 0;
  const int size = static_cast<int>(niSockBufferSize & ~NI_SOCK_BUF_FORCE);
  // A configured size of zero means no setting at all, forced or not.
  if (size == 0 || (!force && current >= size))
    return current;
  // A failed set is only reported; the socket keeps its old buffer and set-up goes on.
  rc = set_opt(sock, SI_SOL_SOCKET, option, &size, sizeof size);
  if (rc != SI_OK)
    option_failed(pHdl, sock, rc, SI_FN_SETSOCKOPT, option, func, __LINE__);
  return current;
}

// A stream socket's flag; SI_EINVAL (a connection already shut down) is
// not a failure here.
void stream_flag(NITAB *pHdl, SI_SOCK *sock, int level, int option, unsigned char on, const char *func) {
  // The flag goes to SiSetSockOpt as a single byte with a length of 1.
  SI_RC rc = set_opt(sock, level, option, &on, 1);
  if (rc == SI_OK)
    return;
  if (rc == SI_EINVAL) {
    // The shutdown warning is only traced for the keep-alive flag on a handle whose hdl_kind is
    // neither 1 nor 2; the "%%s" in the text is where NiITracePeerAddr puts the peer address.
    if (option == SI_SO_KEEPALIVE && pHdl != nullptr && hdl_kind(pHdl) != 1 && hdl_kind(pHdl) != 2)
      NiITracePeerAddr(pHdl, 0, 0, 0, 1,
                       "*** WARNING => %s: connection from %%s has been already shut down (hdl %d)\n", func,
                       pHdl->mHdl);
    // Every SI_EINVAL ends here without an error report, whichever option was set.
    return;
  }
  option_failed(pHdl, sock, rc, SI_FN_SETSOCKOPT, option, func, __LINE__);
}

// Removes the old file of a Unix domain path. A file that belongs to another
// user is never taken over: the name is in use. foreign tells which.
NI_RC clear_uds_file(NITAB *pHdl, const char *path, bool *foreign, const char *func) {
  *foreign = false;
  // lstat judges the path itself, so a symbolic link is checked by its own owner, not by what it
  // points to.
  struct stat st;
  int err = 0;
  // A file of another effective user is refused with EPERM before any unlink. If lstat fails, for
  // example because there is no file, the unlink below decides, and ENOENT there counts as
  // success.
  if (lstat(path, &st) == 0 && st.st_uid != geteuid()) {
    *foreign = true;
    err = EPERM;
  } else if (unlink(path) != 0 && errno != ENOENT) {
    err = errno;
  } else {
    return KUV_O_K;
  }
  // The user text is NI_ESERV_USED_STR filled with the path, run through ErrSafeAsFmtString into a
  // buffer twice as large before ErrSetSys gets it.
  char text[2 * SI_UDS_PATH_LEN];
  snprintf(text, sizeof text, NI_ESERV_USED_STR, path);
  char textFmt[4 * SI_UDS_PATH_LEN];
  ErrSafeAsFmtString(text, textFmt, sizeof textFmt);
  // Both records carry NIESERV_USED and differ only in the call named ("lstat" with the owner's
  // uid, or "unlink"), so callers see a used name either way and tell the cases apart through
  // foreign.
  if (*foreign)
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kModule, __LINE__, 1, textFmt, NIESERV_USED,
              "%s: file '%s' for hdl %d belongs to user %d", "lstat", err, func, path, hdl_no(pHdl),
              static_cast<int>(st.st_uid));
  else
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kModule, __LINE__, 1, textFmt, NIESERV_USED,
              "%s: could not delete file '%s' for hdl %d", "unlink", err, func, path, hdl_no(pHdl));
  NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: could not delete file '%s' (hdl %d; errno=%d)\n", func, path,
            hdl_no(pHdl), err);
  // NIESERV_USED is also the code the free-port search in NiIBind skips over, so a Unix domain
  // path that can't be cleared is treated like a port in use.
  return NIESERV_USED;
}

// Builds the raw address, clears an old Unix domain file, binds with retry on SI_EINTR and, for an
// IP port of zero, reads the chosen port back into *pPortNet.
NI_RC bind_socket(NITAB *pHdl, SI_SOCK *sock, const NI_NODEADDR *pNodeAddr, uint16_t *pPortNet,
                  unsigned char errorWhenInUse, bool *foreign) {
  static const char func[] = "NiIBindSocket";
  *foreign = false;
  unsigned char raw[SI_UDS_PATH_LEN];
  uint32_t rawLen = 0;
  // A null address binds to the any-address, the same default NiIBind's trace line shows.
  NI_RC rc = NiIMakeSockAddr(pHdl, sock, pNodeAddr != nullptr ? pNodeAddr : &NI_ADDR_ANY_INIT, *pPortNet, raw,
                             &rawLen);
  if (rc != KUV_O_K)
    return rc;
  // A Unix domain socket's raw address is its path; it is solved back to text so the old file of
  // that path can be removed before the bind.
  if (sock->family == SI_AF_UNIX) {
    char path[SI_UDS_PATH_LEN];
    rc = NiISolveSockAddr(pHdl, sock, raw, *pPortNet, 0, 0, nullptr, nullptr, path);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: NiISolveSockAddr failed (rc=%d)\n", func, rc);
      // Any failure to solve the path becomes NIEINTERN, whatever NiISolveSockAddr returned.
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
    // The last argument to NiISystemError is 0 only when the port is in use and the caller didn't
    // set errorWhenInUse to 1; every other failure passes 1.
    unsigned char flag = sirc == SI_EPORT_INUSE && errorWhenInUse != 1 ? 0 : 1;
    rc = NiISystemError(sirc, SI_FN_BIND, pHdl, sock, sock->lastError, nullptr, raw, pPortNet, func, kModule,
                        __LINE__, flag);
    // NIEINVAL from the error mapping becomes NIEINTERN, so a bind never returns an
    // invalid-argument code.
    return rc == NIEINVAL ? NIEINTERN : rc;
  }
  // A port of zero lets the system choose; reading the socket's name back gives the caller the
  // real port. Unix domain sockets have no port to read and keep zero.
  if (*pPortNet == 0 && sock->family != SI_AF_UNIX) {
    // Sixteen bytes hold the raw address of either IP family.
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
  // Handles of kind 2 have no socket for options; the call fails and NiIErrSet traces it at error
  // level.
  if (hdl_kind(pHdl) == 2) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr, "%s: not supported for RI hdl %d",
              func, pHdl->mHdl);
    return nullptr;
  }
  // A listen handle works on its IP socket; its Unix domain socket is used only when no IP socket
  // is open.
  if (hdl_kind(pHdl) == 1)
    return pHdl->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? &pHdl->lis.mIPSocket : &pHdl->lis.mUDSocket;
  return &pHdl->con.mSocket;
}

// Builds the "LEVEL-OPTION" label of option error reports, such as "SOL_SOCKET-SO_RCVBUF".
void option_text(int level, int option, char *out, size_t size) {
  snprintf(out, size, "%s-%s", NiIGetSockLevel(level), NiIGetSockOptName(option));
}

} // namespace

// Turns a node address and port into the raw form the Si calls take, chosen by the socket's
// family; *pRawLen tells how many bytes are valid, and raw must hold SI_UDS_PATH_LEN bytes, the
// largest case.
NI_RC NiIMakeSockAddr(NITAB *pHdl, SI_SOCK *sock, const NI_NODEADDR *pNodeAddr, uint16_t portNet,
                      unsigned char *raw, uint32_t *pRawLen) {
  static const char func[] = "NiIMakeSockAddr";
  // Only the first caller in the process reads false and writes the byte order trace.
  if (!__atomic_exchange_n(&byte_order_traced, true, __ATOMIC_RELAXED)) {
    NiITrc(2, &tf, "%s: CPU byte order: little endian, reverse network, low val .. high val\n",
           "NiITraceByteOrder");
  }
  const NI_NODEADDR *addr = pNodeAddr != nullptr ? pNodeAddr : &NI_ADDR_ANY_INIT;
  if (sock->family == SI_AF_INET) {
    // An AF_INET socket takes only IPv4 addresses; an IPv6 one fails with NIEINVAL and a trace
    // naming the protocol policy.
    if (!NiIIsIPv4Addr(addr)) {
      char text[NI_NODEADDR_STR_LEN];
      NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: socket does not support IPv6",
                func);
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl),
                "%s: IPv6 address '%s' not supported by hdl %d with AF_INET sock %d (probably IPv6 not enabled "
                "(%s))\n",
                func, NiAddrToStr2(addr, text, sizeof text, 1), hdl_no(pHdl), sock->socketNo, proto_policy());
      return NIEINVAL;
    }
    // The IPv4 address is the last four of the sixteen bytes of NI_NODEADDR, and only those four
    // form the raw address.
    memcpy(raw, addr->addr + 12, 4);
    *pRawLen = 4;
    return KUV_O_K;
  }
  if (sock->family == SI_AF_INET6) {
    // The IPv4 any-address on an IPv6 socket is only warned about; its sixteen bytes are still
    // used as they stand.
    if (memcmp(addr, &NI_ADDR_ANY_I4_INIT, sizeof *addr) == 0)
      DpTrcWarnAt(*NiIHdlTf(pHdl), kModule, __LINE__,
                  "%s: probably requested address 0.0.0.0 can't be assign to IPv6 socket (hdl %d/sock %d; "
                  "NI_USE_IP_PROTO=%s)\n",
                  func, hdl_no(pHdl), sock->socketNo, proto_policy());
    memcpy(raw, addr->addr, 16);
    *pRawLen = 16;
    return KUV_O_K;
  }
  if (sock->family == SI_AF_UNIX) {
    char path[SI_UDS_PATH_LEN];
    // For Unix domain sockets the port chooses the path; portNet is in network order and is turned
    // to host order before it goes into the path.
    uds_path(ntohs(portNet), path, sizeof path);
    // Zeroing the whole buffer first, with the loop stopping one byte short of the end, leaves
    // every raw path terminated and zero-padded.
    memset(raw, 0, SI_UDS_PATH_LEN);
    for (size_t i = 0; path[i] != '\0' && i + 1 < SI_UDS_PATH_LEN; ++i)
      raw[i] = static_cast<unsigned char>(path[i]) & 0x7F;
    *pRawLen = SI_UDS_PATH_LEN;
    return KUV_O_K;
  }
  // Any family other than these three fails with NIEINVAL.
  return invalid_family(pHdl, sock, func, __LINE__);
}

// Prepares a socket: creates it when socketNo is NI_INVALID_SOCK, otherwise takes the open one as
// it is, such as an accepted socket; then sets close-on-exec, buffer sizes and the options of its
// type. Failures after creation close the socket.
NI_RC NiIInitSocket(NITAB *pHdl, SI_SOCK *sock) {
  static const char func[] = "NiIInitSocket";
  const bool created = sock->socketNo == NI_INVALID_SOCK;
  if (created) {
    // family and type are saved before SiSocket and written back on failure, so the trace and
    // error report show what was asked for.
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
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: SiSocket failed (sirc=%d; %s; %s; errno=%d: %s)\n", func, rc,
                family_abbrev(sock), type_abbrev(sock), sock->lastError,
                SiGetErrorText(sock->lastError, text, sizeof text));
      NiISystemError(rc, SI_FN_SOCKET, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, func, kModule,
                     __LINE__, 1);
      // The socket is left marked invalid, so callers can test socketNo after a failure.
      sock->socketNo = NI_INVALID_SOCK;
      return NIEINTERN;
    }
  }
  // Where SiPoll isn't available and socket numbers are limited, a number above SI_FD_SETSIZE
  // can't be waited on, so the socket is closed at once.
  if (!SI_POLL_SUPPORTED && SI_SOCKET_NUMBER_LIMIT && sock->socketNo > SI_FD_SETSIZE) {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: socket number too high (%d)",
              func, sock->socketNo);
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: socket number too high (%d>%d;%d;%d)\n", func, sock->socketNo,
              SI_FD_SETSIZE, 0, 1);
    close_sock(pHdl, sock, func, __LINE__, false);
    return NIEINVAL;
  }
  // Threads set up their sockets at the same time: the highest number wins.
  int seen = __atomic_load_n(&g_maxSocketNo, __ATOMIC_RELAXED);
  // The weak compare-exchange reloads seen when it fails, so the loop ends once the stored maximum
  // is at least this socket's number or the store succeeds. Example: seen 40, this socket 42,
  // another thread stores 45 first; the retry reads 45 and stops.
  while (sock->socketNo > seen &&
         !__atomic_compare_exchange_n(&g_maxSocketNo, &seen, sock->socketNo, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }

  SI_RC rc;
  do {
    // Close-on-exec keeps the socket out of executed programs; a failure is reported but doesn't
    // stop set-up.
    rc = SiSetCloseExec(sock, 1);
  } while (rc == SI_EINTR);
  if (rc != SI_OK)
    NiISystemError(rc, SI_FN_SETCLOSEEXEC, pHdl, sock, sock->lastError, "FD_CLOEXEC", nullptr, nullptr, func,
                   kModule, __LINE__, 1);

  // The sizes kept are those read before adjust_buffer changed anything; they stay zero for Unix
  // domain sockets, whose buffers aren't touched.
  int rcvBuf = 0;
  int sndBuf = 0;
  const bool ip = sock->family != SI_AF_UNIX;
  if (ip) {
    rcvBuf = adjust_buffer(pHdl, sock, SI_SO_RCVBUF, func);
    sndBuf = adjust_buffer(pHdl, sock, SI_SO_SNDBUF, func);
  }
  if (sock->type == SI_SOCK_STREAM) {
    if (ip) {
      // IP stream sockets get no-delay and address reuse on and keep-alive off; Unix domain stream
      // sockets get none of these.
      stream_flag(pHdl, sock, SI_IPPROTO_TCP, SI_TCP_NODELAY, 1, func);
      stream_flag(pHdl, sock, SI_SOL_SOCKET, SI_SO_REUSEADDR, 1, func);
      stream_flag(pHdl, sock, SI_SOL_SOCKET, SI_SO_KEEPALIVE, 0, func);
    }
  } else if (sock->type == SI_SOCK_DGRAM) {
    unsigned char on = 1;
    // Datagram sockets of any family get address reuse, and port reuse too when that option is a
    // distinct one.
    rc = set_opt(sock, SI_SOL_SOCKET, SI_SO_REUSEADDR, &on, 1);
    if (rc != SI_OK)
      option_failed(pHdl, sock, rc, SI_FN_SETSOCKOPT, SI_SO_REUSEADDR, func, __LINE__);
    // Where SI_SO_REUSEPORT equals SI_SO_REUSEADDR a second call would only repeat the first.
    if (SI_SO_REUSEPORT != SI_SO_REUSEADDR) {
      rc = set_opt(sock, SI_SOL_SOCKET, SI_SO_REUSEPORT, &on, 1);
      if (rc != SI_OK)
        option_failed(pHdl, sock, rc, SI_FN_SETSOCKOPT, SI_SO_REUSEPORT, func, __LINE__);
    }
  } else {
    NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: invalid socket type (%d)", func,
              sock->type);
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: invalid socket type for %shdl %d/sock %d (%d)\n", func,
              created ? "new " : "", hdl_no(pHdl), sock->socketNo, sock->type);
    // Any other type fails and closes the socket, even one that was passed in already open.
    close_sock(pHdl, sock, func, __LINE__, false);
    return NIEINVAL;
  }
  NiIHdlTrc(pHdl, 2, "%s: set default settings for %shdl %d/sock %d (%s; %s)\n", func, created ? "new " : "",
            hdl_no(pHdl), sock->socketNo, family_abbrev(sock), type_abbrev(sock));
  // The buffer line is written at level 3 under DpLock with EntLev raised for that one trace; the
  // minimum shown is niSockBufferSize without the force bit.
  if (ip && ct_level >= 3) {
    DpLock();
    EntLev = 3;
    DpTrc(*NiIHdlTf(pHdl), "BufSize: Min %d Rcv %d Snd %d %s\n",
          static_cast<int>(niSockBufferSize & ~NI_SOCK_BUF_FORCE), rcvBuf, sndBuf,
          (niSockBufferSize & NI_SOCK_BUF_FORCE) != 0 ? "(forced set)" : " ");
    EntLev = 2;
    DpUnlock();
  }
  return KUV_O_K;
}

// Binds as bind_socket does and drops the foreign flag, which only NiIBind uses.
NI_RC NiIBindSocket(NITAB *pHdl, SI_SOCK *sock, const NI_NODEADDR *pNodeAddr, uint16_t *pPortNet,
                    unsigned char errorWhenInUse) {
  bool foreign;
  return bind_socket(pHdl, sock, pNodeAddr, pPortNet, errorWhenInUse, &foreign);
}

// Binds a handle's sockets: a listen handle's IP socket and then its Unix domain socket on the
// same port, or the connection socket of connection and datagram handles. A port of
// NI_FIND_FREE_PORT starts a search over a range.
NI_RC NiIBind(NITAB *pHdl, const NI_NODEADDR *pNodeAddr, uint16_t *pPortNet, unsigned char udsRequired,
              int reuseControl) {
  static const char func[] = "NiIBind";
  SI_SOCK *sock = nullptr;
  // On a listen handle without an IP socket, sock stays null and only the Unix domain part below
  // runs.
  const bool listen = pHdl->mType == NI_INITIAL_LIS;
  if (listen) {
    if (pHdl->lis.mIPSocket.socketNo != NI_INVALID_SOCK)
      sock = &pHdl->lis.mIPSocket;
  } else if (pHdl->mType == NI_INITIAL_CON || pHdl->mType == NI_DG_CONNECTED || pHdl->mType == NI_DG_UNCONNECTED) {
    sock = &pHdl->con.mSocket;
  } else {
    // Any other handle type is an internal error and nothing gets bound.
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: invalid type (%d) of hdl %d", func, pHdl->mType, pHdl->mHdl);
  }

  if (sock != nullptr && *pPortNet == htons(NI_FIND_FREE_PORT)) {
    unsigned char off = 0;
    SI_OPT_VAL v = {};
    v.value1 = &off;
    v.length1 = 1;
    // Address reuse is switched off on the socket before the free-port search starts.
    NiISetSockOpt(pHdl, SI_SOL_SOCKET, SI_SO_REUSEADDR, &v, "FALSE");
    // Without nip_portrange the search covers 10000 to 65000.
    const int lower = nip_portrange ? nip_minport : 10000;
    const int upper = nip_portrange ? nip_maxport : 65000;
    // lastNetServNoIncDec1 holds the port after the last one found, so with nip_cont_in_range a
    // search goes on from there; otherwise, or when it lies outside the range, it starts at the
    // lower end counting up or the upper end counting down.
    int current = lastNetServNoIncDec1;
    if (!nip_cont_in_range || current < lower || current > upper)
      current = nip_inc_serv_no ? lower : upper;
    int candidate = -1;
    bool bound = false;
    // Each port is tried at most once, wrapping at the ends. Example with 10000 to 65000 counting
    // up from 65000: 65000 is tried first, current wraps to 10000, and after 55001 attempts every
    // port has been tried.
    for (int attempt = 0; attempt < upper - lower + 1; ++attempt) {
      candidate = current;
      if (nip_inc_serv_no)
        current = current >= upper ? lower : current + 1;
      else
        current = current <= lower ? upper : current - 1;
      uint16_t port = htons(static_cast<uint16_t>(candidate));
      bool foreign;
      // errorWhenInUse is 0, so a port in use isn't reported as an error while searching.
      NI_RC rc = bind_socket(pHdl, sock, pNodeAddr, &port, 0, &foreign);
      if (rc == KUV_O_K) {
        // current has already moved past the candidate, so the next search starts one port further
        // on.
        lastNetServNoIncDec1 = static_cast<uint16_t>(current);
        *pPortNet = port;
        bound = true;
        break;
      }
      // Only NIESERV_USED keeps the search going; any other code ends it and is returned.
      if (rc != NIESERV_USED)
        return rc;
      // A traced handle shows its attempts from level 2, others from level 3.
      if (pHdl->mTrace == 1)
        NiITrc(2, NiIHdlTf(pHdl), "%s: port %u already used (errno=%d) ...\n", func, static_cast<unsigned>(candidate),
               sock->lastError);
      else
        NiIHdlTrc(pHdl, 3, "%s: port %u already used (errno=%d) ...\n", func, static_cast<unsigned>(candidate),
                  sock->lastError);
    }
    // The range is exhausted; candidate is the last port tried and is traced with the socket's
    // last error.
    if (!bound) {
      char text[128];
      NiIErrSet(NIENOFREEPORT, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr,
                "%s: no free port for hdl %d within min %d max %d", func, pHdl->mHdl, lower, upper);
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: no more free ports (hdl %d; [%d,%d]; last port: %d; %d: %s)\n",
                func, pHdl->mHdl, lower, upper, candidate, sock->lastError,
                SiGetErrorText(sock->lastError, text, sizeof text));
      return NIENOFREEPORT;
    }
  } else if (sock != nullptr) {
    // An explicit reuse setting is applied only for a fixed, non-zero port;
    // NI_SO_REUSEADDR_DEFAULT leaves what NiIInitSocket set.
    if (reuseControl != NI_SO_REUSEADDR_DEFAULT && *pPortNet != 0) {
      unsigned char on = reuseControl == NI_SO_REUSEADDR_ON ? 1 : 0;
      SI_OPT_VAL v = {};
      v.value1 = &on;
      v.length1 = 1;
      NiISetSockOpt(pHdl, SI_SOL_SOCKET, SI_SO_REUSEADDR, &v, on ? "TRUE" : "FALSE");
    }
    bool foreign;
    // errorWhenInUse is 1 here, so a port in use is reported as an error.
    NI_RC rc = bind_socket(pHdl, sock, pNodeAddr, pPortNet, 1, &foreign);
    if (rc != KUV_O_K)
      return rc;
  }

  const char *what = "";
  if (listen) {
    // The Unix domain socket binds on the port the IP socket ended with, so its path is the one
    // uds_path gives for that port.
    SI_SOCK *uds = &pHdl->lis.mUDSocket;
    what = " (IP only)";
    if (uds->socketNo != NI_INVALID_SOCK) {
      uint16_t port = *pPortNet;
      bool foreign;
      // For a listen handle without an IP socket, *pPortNet is still the caller's port, so the
      // path follows it.
      NI_RC rc = bind_socket(pHdl, uds, nullptr, &port, 1, &foreign);
      if (rc == KUV_O_K) {
        what = " (inc. UDS)";
      } else if (udsRequired == 1 || foreign) {
        // A socket file of another user is never silently passed over.
        return rc;
      } else {
        // A Unix domain bind that isn't required and didn't meet a foreign file is given up: the
        // socket is closed and the handle listens on IP only, with a warning.
        close_sock(pHdl, uds, func, __LINE__, false);
        DpTrcWarnAt(*NiIHdlTf(pHdl), kModule, __LINE__,
                    "%s: Could not bind local domain socket, only listening on internet socket\n", func);
      }
    }
  }
  char line[256];
  // The doubled percent signs survive this snprintf as single escapes, leaving for example "%s:
  // hdl %d bound to %%s (IP only)\n"; NiITraceNodeAddr fills in func and the handle number and
  // puts the address at "%%s".
  snprintf(line, sizeof line, "%%s: hdl %%d bound to %%%%s%s\n", what);
  // Traced at level 1 for a handle with mTrace 1, else at level 2, with numeric addresses.
  NiITraceNodeAddr(pNodeAddr != nullptr ? pNodeAddr : &NI_ADDR_ANY_INIT, pPortNet, 0, NiIHdlTf(pHdl),
                   pHdl->mTrace == 1 ? 1 : 2, line, func, pHdl->mHdl);
  return KUV_O_K;
}

// A fixed name for the four levels option reports use, "?" for any other.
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

// The table holds pointers, so each call compares against the current SI_ option values.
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
  // The first match wins: where SI_SO_REUSEPORT equals SI_SO_REUSEADDR the name returned is
  // "SO_REUSEADDR". Unknown options give "?".
  for (const auto &n : names)
    if (*n.value == option)
      return n.name;
  return "?";
}

// Reads an option of the socket option_socket picks, retrying on SI_EINTR; a failure is reported
// with the "level-option" label.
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

// Sets an option as NiIGetSockOpt reads one; valueText is only what the level 2 trace shows for
// the value, "?" when null.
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

// Reads the socket's own name when own is set, else its peer's, and solves the raw result into
// whichever of node address, port and path the caller passed.
NI_RC sock_name(NITAB *pHdl, SI_SOCK *sock, bool own, NI_NODEADDR *pNodeAddr, uint16_t *pPortNet, char *pPath,
                unsigned char report, const char *func) {
  // raw starts zeroed so a Unix domain path shorter than the buffer stays terminated.
  unsigned char raw[SI_UDS_PATH_LEN] = {};
  uint16_t port = 0;
  SI_RC rc;
  do {
    rc = own ? SiGetSockName(sock, raw, sizeof raw, &port) : SiGetPeerName(sock, raw, sizeof raw, &port);
  } while (rc == SI_EINTR);
  if (rc != SI_OK) {
    // With report other than 1 a failure isn't reported and the result is always NIEINTERN.
    if (report != 1)
      return NIEINTERN;
    // SI_EINVAL is reported as SI_ECONN_BROKEN with 0 as the last argument; other errors keep
    // their code and pass 1.
    bool broken = rc == SI_EINVAL;
    return NiISystemError(broken ? SI_ECONN_BROKEN : rc, own ? SI_FN_GETSOCKNAME : SI_FN_GETPEERNAME, pHdl, sock,
                          sock->lastError, nullptr, nullptr, nullptr, func, kModule, __LINE__, broken ? 0 : 1);
  }
  NI_RC nrc = NiISolveSockAddr(pHdl, sock, raw, port, 0, 0, pNodeAddr, pPortNet, pPath);
  if (nrc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: NiISolveSockAddr failed (rc=%d)\n", func, nrc);
    return NIEINTERN;
  }
  return KUV_O_K;
}

// The address text of a trace line: address<sep>port, or names.
void addr_text(const NI_NODEADDR *addr, const uint16_t *pPortNet, unsigned char useNames, char *out, size_t size) {
  // host stays empty for a null address, so only the port is written; a null port gives the
  // address alone.
  char host[NI_MAX_HOSTNAME_LEN + 2] = "";
  if (addr != nullptr) {
    // useNames 1 looks up host and service names; any other value gives numeric forms.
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
    // NiIAddAddrPortSep appends the separator to host in place, within its size.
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
  // Below the trace level nothing is formatted at all.
  if (ct_level < level)
    return;
  char marked[256];
  size_t n = 0;
  // Each "%%s" in fmt becomes the byte 0x01 before vsnprintf, so the caller's conversions are
  // filled in while the address takes no part in formatting; fmt is cut at 255 characters.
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
  // Only the first mark in the formatted line is replaced by the address; a line without a mark is
  // written as it is.
  char *mark = strchr(line, '\x01');
  char out[512];
  if (mark != nullptr)
    snprintf(out, sizeof out, "%.*s%s%s", static_cast<int>(mark - line), line, address, mark + 1);
  else
    snprintf(out, sizeof out, "%s", line);
  DpLock();
  // EntLev is set to the requested level for this one write under DpLock and restored afterwards;
  // a null ppTF writes to the global tf.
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

// Traces a raw address the caller holds: solves it with NiISolveSockAddr, shows the path for a
// Unix domain socket and the address text otherwise, at the "%%s" of fmt.
NI_RC NiITraceSockAddr(NITAB *pHdl, SI_SOCK *sock, const unsigned char *raw, uint16_t portNet,
                       unsigned char resolveEmptyPath, unsigned char useOwnName, unsigned char useNames, int level,
                       const char *fmt, ...) {
  if (ct_level < level)
    return KUV_O_K;
  NI_NODEADDR addr = NI_ADDR_ANY_INIT;
  uint16_t port = portNet;
  char path[SI_UDS_PATH_LEN] = "";
  // A failed solve is traced but not returned; the line is still written, with the any-address,
  // the given port and an empty path.
  NI_RC rc = NiISolveSockAddr(pHdl, sock, raw, portNet, resolveEmptyPath, useOwnName, &addr, &port, path);
  if (rc != KUV_O_K)
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: NiISolveSockAddr failed (rc=%d)\n", "NiITraceSockAddr", rc);
  char text[NI_MAX_HOSTNAME_LEN + 64];
  if (sock->family == SI_AF_UNIX)
    snprintf(text, sizeof text, "%s", path);
  else
    addr_text(&addr, &port, useNames, text, sizeof text);
  va_list ap;
  va_start(ap, fmt);
  addr_line(NiIHdlTf(pHdl), level, text, fmt, ap);
  va_end(ap);
  return KUV_O_K;
}

// Traces a connection handle's peer. For Unix domain sockets readPath 1 reads the path from the
// socket, its own name when useOwnName is 1; otherwise only the port shows, as "UDS addr (3200)"
// for port 3200. IP peers come from mPeerAddr and mPeerPort.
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
  addr_line(NiIHdlTf(pHdl), level, text, fmt, ap);
  va_end(ap);
  return KUV_O_K;
}

// Traces an address and port not tied to a socket, such as the bound address in NiIBind; a null
// ppTF goes to tf.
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

// Writes each poll entry with its socket, requested and returned events and the names of the
// returned bits, at level 2, under one DpLock so the lines stay together.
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

// SiConnect tries while the local port is in use.
constexpr int kConnectInUseTries = 20;
// Upper bound of NiIListen's loops counter when retrying a free-port listen with a Unix domain
// socket.
constexpr int kListenUdsLoops = 20;
// SI_ETIMEOUT results poll_retried retries before it gives up.
constexpr int kPollEagainLimit = 5000;
// SI_ETIMEOUT results NiIAccept2 accepts before it gives up.
constexpr int kAcceptEagainLimit = 12;

// One IP bit alone picks that family; both bits or neither fall back to bit 4 of NI_USE_IP_PROTO.
int ip_family(int protocol) {
  const int both = NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6;
  if ((protocol & both) == NI_PROTO_FAM_IPv4)
    return SI_AF_INET;
  if ((protocol & both) == NI_PROTO_FAM_IPv6)
    return SI_AF_INET6;
  return (NI_USE_IP_PROTO & 4) != 0 ? SI_AF_INET6 : SI_AF_INET;
}

// A handle is traced from level 2 on, or from level 1 when its own mTrace is 1.
bool is_traced(const NITAB *h) { return ct_level >= 2 || (ct_level >= 1 && h->mTrace == 1); }

} // namespace

// The wait took longer than the time-out plus the configured slack.
void NiIOverdueCheck(time_t start, int timeout) {
  // A zero limit turns the check off, and a negative timeout, a wait without end, can't be
  // overdue.
  if (nip_poll_trc_limit == 0 || timeout < 0)
    return;
  const long took = static_cast<long>(time(nullptr) - start);
  // The timeout in ms is rounded to whole seconds and the slack added. Example: timeout 3000 and
  // limit 2 allow (3000+500)/1000+2 = 5 seconds, so a wait of 6 seconds is traced.
  const long allowed = (timeout + 500L) / 1000 + static_cast<long>(nip_poll_trc_limit);
  if (took > allowed)
    DpTrcWarnAt(tf, kModule, __LINE__, "passed over poll/select timeout (%lds>=%dms+%ds)\n", took, timeout,
                static_cast<int>(nip_poll_trc_limit));
}

namespace nixxi {

// SiPoll repeated while interrupted, and while it lacks resources up to a
// limit; the last result, with the traces of both kinds of trouble.
SI_RC poll_retried(SI_POLL_FD *entries, uint32_t count, int timeout, uint32_t *pReady, int *pErrno, FILE **ppTF,
                   const char *func) {
  int eagain = 0;
  SI_RC rc;
  for (;;) {
    const time_t start = time(nullptr);
    // Each call is timed on its own, so an overlong wait is traced even when it is retried.
    rc = SiPoll(entries, count, timeout, pReady, pErrno);
    NiIOverdueCheck(start, timeout);
    // Interrupted calls are retried without limit and aren't counted.
    if (rc == SI_EINTR)
      continue;
    // SI_ETIMEOUT is counted as a lack of resources and retried up to kPollEagainLimit times; the
    // last result is returned after that.
    if (rc == SI_ETIMEOUT && ++eagain < kPollEagainLimit)
      continue;
    break;
  }
  if (eagain > 0)
    NiITrcErr(kModule, __LINE__, ppTF, "%s: poll looped %d times, caused by EAGAIN (limit=%d)\n", func, eagain,
              kPollEagainLimit);
  // SI_EINVAL is traced as a bad entry array and returned like any other result.
  if (rc == SI_EINVAL)
    NiITrcErr(kModule, __LINE__, ppTF, "%s: poll(%p,%d,%d) caused EFAULT\n", func, static_cast<void *>(entries),
              static_cast<int>(count), timeout);
  return rc;
}

// The numeric peer of a handle as "address<sep>port".
void peer_text(const NITAB *h, char *out, size_t size) {
  // Numeric only, with no name lookups, for trace lines on connection paths.
  addr_port_text(&h->con.mPeerAddr, h->con.mPeerPort, out, size);
}

} // namespace nixxi

namespace {

// Traces the local address the system gave a connection socket; Unix domain sockets have none to
// show.
void local_port_line(NITAB *h, const char *func) {
  SI_SOCK *sock = &h->con.mSocket;
  if (sock->family == SI_AF_UNIX)
    return;
  unsigned char raw[SI_UDS_PATH_LEN] = {};
  uint16_t port = 0;
  SI_RC rc;
  do {
    // The raw length given is 4 for IPv4 and 16 for any other family.
    rc = SiGetSockName(sock, raw, sock->family == SI_AF_INET ? 4 : 16, &port);
  } while (rc == SI_EINTR);
  if (rc != SI_OK) {
    NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: SiGetSockName failed (sirc=%d)\n", func, rc);
    return;
  }
  // Solved with useOwnName 1 and numeric output, at level 1 for a traced handle, else level 2.
  NiITraceSockAddr(h, sock, raw, port, 0, 1, 0, h->mTrace == 1 ? 1 : 2, "%s: hdl %d took local address %%s\n",
                   func, h->mHdl);
}

// The listener behind a fresh Unix domain connection runs as this user, or
// as the one the setting names.
bool uds_peer_trusted(NITAB *h, const char *func) {
  unsigned uid = 0;
  int pid = 0;
  // NiIUdsPeerCheck gives -1 when the peer can't be read, 1 for an accepted user and 0 otherwise.
  const int trusted = NiIUdsPeerCheck(h, &uid, &pid);
  if (trusted < 0) {
    // After a failed read NiIUdsPeerCheck leaves the SI_RC in pid, which is why the trace prints
    // pid as sirc.
    DpTrcWarnAt(*NiIHdlTf(h), kModule, __LINE__, "%s: peer of UDS sock %d unknown (sirc=%d); using TCP\n", func,
                h->con.mSocket.socketNo, pid);
    return false;
  }
  if (trusted == 1)
    return true;
  DpTrcWarnAt(*NiIHdlTf(h), kModule, __LINE__,
              "%s: UDS listener of port %u belongs to user %u (pid %d), not to us; using TCP\n", func,
              static_cast<unsigned>(ntohs(h->con.mPeerPort)), uid, pid);
  return false;
}

// Creates the connection's stream socket of the family and makes it
// non-blocking where connects can be pending; a failure releases the handle.
NI_RC open_con_socket(NITAB *h, int family, const char *func) {
  // family and type are set first; NiIInitSocket creates the socket from them because socketNo is
  // still invalid.
  SI_SOCK *sock = &h->con.mSocket;
  sock->family = family;
  sock->type = SI_SOCK_STREAM;
  NI_RC rc = NiIInitSocket(h, sock);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiIInitSocket failed (rc=%d)\n", func, rc);
    // The whole handle is closed on failure, so the caller must return without touching h again.
    NiICloseHandle(h, 0, 0);
    return rc;
  }
  // Only where connects can be pending is the mode switched here; NiIConnect deals with the other
  // case after the connect.
  if (SI_PEND_CONN_SUPPORTED) {
    NI_RC brc = NiIBlockMode(h, 0, 0);
    if (brc != KUV_O_K)
      NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiIBlockMode failed (rc=%d)\n", func, brc);
  }
  return KUV_O_K;
}

// All-zero bytes and the IPv4 any-address both count as no local address.
bool addr_unset(const NI_NODEADDR *a) {
  static const unsigned char zero[16] = {};
  return memcmp(a->addr, zero, 16) == 0 || memcmp(a->addr, NI_ADDR_ANY_I4_INIT.addr, 16) == 0;
}

} // namespace

namespace nixxi {

// True for the IPv6 loopback address, or for an address whose first 12 bytes match those of the
// IPv4 any-address and whose 13th byte is 127.
bool is_loopback(const NI_NODEADDR *a) {
  return memcmp(a->addr, NI_ADDR_LOCAL_I6_INIT.addr, 16) == 0 ||
         (memcmp(a->addr, NI_ADDR_ANY_I4_INIT.addr, 12) == 0 && a->addr[12] == 127);
}

} // namespace nixxi

void NiISetStat(NITAB *pHdl, NI_STAT state, const char *callerName) {
  pHdl->mType = state;
  const char *name = NiIStateText(state);
  NiIHdlTrc(pHdl, 2, "%s: state of hdl %d %s\n", callerName, pHdl->mHdl, strcmp(name, "INVALID") == 0 ? "???" : name);
}

// Reads the peer's credentials with SO_PEERCRED: 1 when the peer's uid is the effective uid or
// equals nip_uds_peer_uid (never matched while that is negative), 0 for any other user, -1 when
// the read fails.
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

// 1 only for a handle of a kind other than 1 or 2 whose connection socket is open and of the Unix
// domain family.
int NiISendHdlPossible(const NITAB *pHdl) {
  return hdl_kind(pHdl) != 1 && hdl_kind(pHdl) != 2 && pHdl->con.mSocket.socketNo != NI_INVALID_SOCK &&
                 pHdl->con.mSocket.family == SI_AF_UNIX
             ? 1
             : 0;
}

// Waits up to timeout for a pending connect of the handle; setState 1 also moves the handle's
// state with the result.
NI_RC NiICheckPendConnection(NITAB *pHdl, int timeout, unsigned char setState) {
  static const char func[] = "NiICheckPendConnection";
  char peer[128];
  // The peer text is built before the wait so each trace below can show it.
  peer_text(pHdl, peer, sizeof peer);
  const time_t start = time(nullptr);
  SI_RC rc = SiPeekPendConn(&pHdl->con.mSocket, timeout);
  NiIOverdueCheck(start, timeout);
  if (rc == SI_OK) {
    NiIHdlTrc(pHdl, 2, "%s: connection of hdl %d to %s established\n", func, pHdl->mHdl, peer);
    // With setState 1 a stream socket becomes NI_CONNECTED and any other type NI_DG_CONNECTED.
    if (setState == 1)
      NiISetStat(pHdl, pHdl->con.mSocket.type == SI_SOCK_STREAM ? NI_CONNECTED : NI_DG_CONNECTED, func);
    return KUV_O_K;
  }
  if (rc == SI_ETIMEOUT) {
    NiIHdlTrc(pHdl, 2, "%s: connection of hdl %d to %s still in progress (%d)\n", func, pHdl->mHdl, peer, timeout);
    // Still pending with setState 1: a handle not in NI_CONN_WAIT is traced as inconsistent and
    // put into that state.
    if (setState == 1 && pHdl->mType != NI_CONN_WAIT) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: invalid state of hdl %d (%d)\n", func, pHdl->mHdl,
                pHdl->mType);
      NiISetStat(pHdl, NI_CONN_WAIT, func);
    }
    return NIETIMEOUT;
  }
  // For the error report the raw peer address is rebuilt from mPeerAddr and mPeerPort; if that
  // fails the report goes without it.
  unsigned char raw[SI_UDS_PATH_LEN];
  uint32_t rawLen = 0;
  const bool haveRaw =
      NiIMakeSockAddr(pHdl, &pHdl->con.mSocket, &pHdl->con.mPeerAddr, pHdl->con.mPeerPort, raw, &rawLen) == KUV_O_K;
  NI_RC nrc = NiISystemError(rc, SI_FN_PEEKPENDCONN, pHdl, &pHdl->con.mSocket, pHdl->con.mSocket.lastError, nullptr,
                             haveRaw ? raw : nullptr, &pHdl->con.mPeerPort, func, kModule, __LINE__, 1);
  // NIEINVAL from the mapping becomes NIEINTERN, as in the other connect paths.
  return nrc == NIEINVAL ? NIEINTERN : nrc;
}

// Connects the handle's connection socket to the target; returns KUV_O_K, NIECONN_PENDING for a
// connect still in progress, or the mapped system error.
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
  // Up to 20 tries while SiConnect says the port is in use; any other result ends the loop at
  // once.
  for (int attempt = 0; attempt < kConnectInUseTries; ++attempt) {
    rc = SiConnect(sock, raw, rawLen, &portNet);
    if (rc != SI_EPORT_INUSE)
      break;
    ++inUse;
  }
  // The peer is stored whatever the result, so NiICheckPendConnection, traces and error reports
  // after this see the target.
  pHdl->con.mPeerAddr = *pTarget;
  pHdl->con.mPeerPort = portNet;

  if (rc == SI_OK) {
    NiIHdlTrc(pHdl, 2, "%s: connection of hdl %d established to %s\n", func, pHdl->mHdl, target);
    return KUV_O_K;
  }
  // An interrupted connect counts as in progress. With a timeout the connect is checked once, and
  // a time-out there becomes NIECONN_PENDING; with a timeout of 0 pending is returned at once.
  if (rc == SI_EINTR || rc == SI_ECONN_INPROG) {
    if (timeout != 0) {
      nrc = NiICheckPendConnection(pHdl, timeout, 0);
      return nrc == NIETIMEOUT ? NIECONN_PENDING : nrc;
    }
    NiIHdlTrc(pHdl, 2, "%s: connection of hdl %d to %s in progress (timeout=0)\n", func, pHdl->mHdl, target);
    return NIECONN_PENDING;
  }
  // Still in use after all tries is traced as an error; another failure after some in-use tries
  // only gets a warning naming it.
  if (rc == SI_EPORT_INUSE)
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: port still in use after %d tries\n", func, inUse);
  else if (inUse > 0)
    DpTrcWarnAt(*NiIHdlTf(pHdl), kModule, __LINE__, "%s: error %s after %d SI_EPORT_INUSE\n", func,
                SiGetSiErrorName(rc) != nullptr ? SiGetSiErrorName(rc) : "???", inUse);
  // errorFlag goes to NiISystemError as its last argument: NiIConnect passes 0 for the Unix domain
  // attempt and 1 for IP.
  nrc = NiISystemError(rc, SI_FN_CONNECT, pHdl, sock, sock->lastError, nullptr, raw, &portNet, func, kModule,
                       __LINE__, errorFlag);
  return nrc == NIEINVAL ? NIEINTERN : nrc;
}

// Creates a connection handle and connects it, first over a Unix domain socket for a local target,
// otherwise or after that fails over IP. *ppHdl is set on success and on NIECONN_PENDING; every
// other failure closes the handle.
NI_RC NiIConnect(const NI_NODEADDR *pTarget, uint16_t portNet, int protocol, int timeout, FILE **ppTF,
                 NITAB **ppHdl) {
  static const char func[] = "NiIConnect";
  NITAB *h = nullptr;
  NI_RC rc = NiICreateHandle(&h, NI_INITIAL_CON, ppTF);
  if (rc != KUV_O_K)
    return rc;
  const unsigned char local = NiILocalCheck(pTarget, NiIHdlTf(h));
  char targetText[NI_NODEADDR_STR_LEN + 1];
  if (NiAddrToStr(pTarget, targetText, NI_NODEADDR_STR_LEN, 1) != KUV_O_K)
    snprintf(targetText, sizeof targetText, "???");

  // With g_connectAcl set to 1, only local targets may be connected.
  if (g_connectAcl == 1 && !local) {
    DpTrcWarnAt(*NiIHdlTf(h), kModule, __LINE__, "%s: blocked connection to %s (KUV_CONNECT_RESTRICTION)\n", func,
                targetText);
    NiICloseHandle(h, 0, 0);
    return NIEINVAL;
  }
  if (pRiData != nullptr) {
    NI_RC riRc = NIEINTERN;
    // A non-zero result of NiIRiCliConnect ends the connect with its code from riRc and the handle
    // closed; zero lets the ordinary connect go on.
    if (NiIRiCliConnect(pTarget, portNet, timeout, h, &riRc) != 0) {
      NiICloseHandle(h, 0, 0);
      return riRc;
    }
  }

  SI_SOCK *sock = &h->con.mSocket;
  // Example: protocol NI_PROTO_FAM_LOCAL alone always wants UDS; protocol 0, or one with the local
  // bit among others, wants it only when nip_connlocal is set; IPv4 alone never does.
  const bool udsWanted = protocol == NI_PROTO_FAM_LOCAL ||
                         ((protocol == 0 || (protocol & NI_PROTO_FAM_LOCAL) != 0) && nip_connlocal);
  if (SI_UDS_SUPPORTED && local && udsWanted) {
    rc = open_con_socket(h, SI_AF_UNIX, func);
    if (rc != KUV_O_K)
      return rc;
    rc = NiIConnectSocket(h, pTarget, portNet, timeout, 0);
    // A connected Unix domain peer that isn't trusted becomes NIECONN_REFUSED, which closes the
    // socket and leads to the IP path.
    if (rc == KUV_O_K && !uds_peer_trusted(h, func))
      rc = NIECONN_REFUSED;
    if (rc != KUV_O_K) {
      close_sock(h, sock, func, __LINE__, false);
      // A failed attempt leaves nothing behind for the next one.
      ErrClear();
    }
  }

  // The IP path runs only when no socket is open after the Unix domain attempt.
  if (sock->socketNo == NI_INVALID_SOCK) {
    // A request for Unix domain only never falls back to IP; the partner in the error is
    // "localhost", the address separator and the port.
    if (protocol == NI_PROTO_FAM_LOCAL) {
      char partner[64];
      snprintf(partner, sizeof partner, "localhost%c%u", NiIGetAddrPortSep("localhost"),
               static_cast<unsigned>(ntohs(portNet)));
      NiIErrSet(NIECONN_REFUSED, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(h), partner, "%s: UDS connect only", func);
      NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: force UDS connect to '%s' failed (%d; %d)\n", func, partner,
                SI_UDS_SUPPORTED ? 1 : 0, local);
      NiICloseHandle(h, 0, 0);
      return NIECONN_REFUSED;
    }
    rc = open_con_socket(h, ip_family(protocol), func);
    if (rc != KUV_O_K)
      return rc;
    NI_THR_GLOB *thr = NiIGetThrGlob();
    if (thr == nullptr) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiIGetThrGlob failed\n", func);
      NiICloseHandle(h, 0, 0);
      return NIEINTERN;
    }
    const NI_NODEADDR localAddr = thr->localAddr;
    // With a port range the local port comes from NiIBind's free-port search; otherwise port 0
    // lets the system choose.
    uint16_t localPort = nip_portrange ? htons(NI_FIND_FREE_PORT) : 0;
    const bool unset = addr_unset(&localAddr);
    // The socket is bound before connecting only when the thread has a local address or a port
    // range is configured.
    if (!unset || nip_portrange) {
      const NI_NODEADDR *bindAddr = unset ? &NI_ADDR_ANY_INIT : &localAddr;
      // A local address of another IP family than the target is only warned about; bind and
      // connect still run.
      if (!unset && NiIIsIPv4Addr(pTarget) != NiIIsIPv4Addr(&localAddr)) {
        char localText[NI_NODEADDR_STR_LEN + 1];
        if (NiAddrToStr(&localAddr, localText, NI_NODEADDR_STR_LEN, 1) != KUV_O_K)
          snprintf(localText, sizeof localText, "???");
        DpTrcWarnAt(*NiIHdlTf(h), kModule, __LINE__, "%s: hdl %d tries to connect to '%s' over interface '%s'\n",
                    func, h->mHdl, targetText, localText);
      }
      rc = NiIBind(h, bindAddr, &localPort, 0, NI_SO_REUSEADDR_DEFAULT);
      if (rc != KUV_O_K) {
        NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiIBind failed (rc=%d)\n", func, rc);
        NiICloseHandle(h, 0, 0);
        return rc;
      }
    }
    rc = NiIConnectSocket(h, pTarget, portNet, timeout, 1);
    if ((rc == KUV_O_K || rc == NIECONN_PENDING) && is_traced(h))
      local_port_line(h, func);
    // A pending connect hands the handle out in NI_CONN_WAIT, to be finished with
    // NiICheckPendConnection.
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

  // Where pending connects aren't supported, open_con_socket left the mode alone; NiIBlockMode is
  // called here, after connecting, with 1 as its last argument, and a failure is only traced.
  if (!SI_PEND_CONN_SUPPORTED) {
    NI_RC brc = NiIBlockMode(h, 0, 1);
    if (brc != KUV_O_K)
      NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiIBlockMode failed (rc=%d)\n", func, brc);
  }
  NiISetStat(h, NI_CONNECTED, func);
  *ppHdl = h;
  return KUV_O_K;
}

// Creates a listen handle with an IP socket, a Unix domain socket or both, binds them on one port
// and sets them listening; the outer loop repeats only for a free-port search that includes a Unix
// domain socket.
NI_RC NiIListen(const NI_NODEADDR *pAddr, uint16_t *pPortNet, int protocol, unsigned char buffered, int loops,
                NITAB **ppHdl, int reuseControl) {
  static const char func[] = "NiIListen";
  // NiIBind writes the port it found into *pPortNet, so portIn restores the request before each
  // new try.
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
        // Unix domain together with an IP family is refused for an address that isn't loopback;
        // with a null or loopback address both sockets are made.
        if (pAddr != nullptr && !is_loopback(pAddr) && family != 0) {
          NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(h), nullptr, "%s: invalid protocol %d (%d/%d)",
                    func, protocol, 1, 1);
          NiICloseHandle(h, 0, 0);
          return NIEINVAL;
        }
        uds = true;
        searchWithUds = *pPortNet == htons(NI_FIND_FREE_PORT);
      }
    } else {
      // Without a protocol the family follows the policy, and a Unix domain socket is added only
      // for a null address when nip_connlocal is on and UDS listening isn't disabled.
      family = ip_family(0);
      uds = pAddr == nullptr && nip_connlocal && !nip_disable_uds_for_listen;
    }

    // With no IP socket wanted, rc still holds the KUV_O_K of NiICreateHandle.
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
      NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiIInitSocket failed (rc=%d)\n", func, rc);
      NiICloseHandle(h, 0, 0);
      return rc;
    }

    // udsRequired is 1 whenever the protocol asks for Unix domain, so a failed UDS bind then fails
    // the whole listen.
    rc = NiIBind(h, pAddr, pPortNet, (protocol & NI_PROTO_FAM_LOCAL) != 0 ? 1 : 0, reuseControl);
    if (rc != KUV_O_K) {
      // Only a free-port search with UDS retries, on a fresh handle, and never after NIEINTERN.
      // Example: loops 0 on entry gives one first try and 19 retries, stopping when loops reaches
      // 20.
      if (rc != NIEINTERN && searchWithUds) {
        ++loops;
        if (loops < kListenUdsLoops) {
          NiICloseHandle(h, 1, 0);
          *pPortNet = portIn;
          continue;
        }
        NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: failed to bind UDS (rc=%d;loops=%d)\n", func, rc, loops);
      }
      NiICloseHandle(h, 1, 0);
      return rc;
    }

    // Both listen sockets are switched before SiListen; a failure is only traced.
    NI_RC brc = NiIBlockMode(h, 0, 0);
    if (brc != KUV_O_K)
      NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiIBlockMode failed (rc=%d)\n", func, brc);

    // Each open socket listens with a queue of nip_queue_len; a failure on either closes the whole
    // handle.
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
    // With buffered 1 every handle NiIAccept2 later creates is initialised through NiBufIHdlInit.
    if (buffered == 1)
      h->lis.mpAcceptInit = NiBufIHdlInit;
    NiISetStat(h, NI_LISTEN, func);
    *ppHdl = h;
    return KUV_O_K;
  }
}

// Waits up to timeout for a connection on either listen socket; when ppReady is given it reports
// which socket is ready.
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
  SI_RC rc = poll_retried(fds, count, timeout, &ready, &sysErrno, NiIHdlTf(pHdl), func);
  if (rc != SI_OK) {
    NI_RC nrc = NiISystemError(rc, SI_FN_POLL, pHdl, nullptr, sysErrno, nullptr, nullptr, nullptr, func, kModule,
                               __LINE__, 1);
    return nrc == NIEINVAL ? NIEINTERN : nrc;
  }
  // No ready entry after the poll is the time-out.
  if (ready == 0) {
    NiIHdlTrc(pHdl, 3, "%s: peek for hdl %d timed out (%dms)\n", func, pHdl->mHdl, timeout);
    return NIETIMEOUT;
  }
  const short in = static_cast<short>(SI_POLLIN | SI_POLLPRI);
  if (ppReady != nullptr) {
    // The Unix domain socket is checked first, so when both are ready its connection is taken
    // first.
    if (udsAt >= 0 && (fds[udsAt].revents & in) != 0) {
      *ppReady = &pHdl->lis.mUDSocket;
    } else if (ipAt >= 0 && (fds[ipAt].revents & in) != 0) {
      *ppReady = &pHdl->lis.mIPSocket;
    } else {
      *ppReady = nullptr;
      // Poll reported ready entries but neither socket shows input; this is traced and treated as
      // the time-out.
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: invalid status (%d-%d-%d-%d)\n", func, static_cast<int>(ready),
                static_cast<int>(count), ipAt >= 0 ? fds[ipAt].revents : 0, udsAt >= 0 ? fds[udsAt].revents : 0);
      return NIETIMEOUT;
    }
  }
  NiIHdlTrc(pHdl, 3, "%s: peek successful for hdl %d\n", func, pHdl->mHdl);
  return KUV_O_K;
}

// Accepts one connection on an NI_LISTEN handle and wraps it in a new connection handle: waits,
// accepts with retries, solves the peer, runs two access checks, sets up the socket and calls the
// listener's accept hook.
NI_RC NiIAccept2(NITAB *pListen, int timeout, FILE **ppTF, NITAB **ppHdl, unsigned char useNames) {
  static const char func[] = "NiIAccept2";
  if (pListen->mType != NI_LISTEN) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pListen), nullptr, "%s: invalid type %d", func,
              pListen->mType);
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pListen), "%s: invalid type %d for hdl %d\n", func, pListen->mType,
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
  // With a single socket the first accept is tried at once without waiting; only after an
  // SI_ETIMEOUT or a broken connection does the loop wait with the timeout. With both sockets it
  // always waits first to learn which one is ready.
  bool waitFirst = both;
  for (;;) {
    if (waitFirst) {
      SI_SOCK *ready = nullptr;
      NI_RC prc = NiIPeekListen(pListen, timeout, both ? &ready : nullptr);
      if (prc == NIETIMEOUT)
        return NIETIMEOUT;
      if (prc != KUV_O_K) {
        NiITrcErr(kModule, __LINE__, NiIHdlTf(pListen), "%s: NiIPeekListen failed (rc=%d)\n", func, prc);
        return prc;
      }
      if (both)
        from = ready;
    }
    waitFirst = true;
    SI_RC rc;
    do {
      // raw is cleared before each try so nothing from a failed accept mixes into the address.
      memset(raw, 0, sizeof raw);
      // The raw buffer length follows the family: the whole path buffer for Unix domain, 4 for
      // IPv4, 16 for IPv6.
      rc = SiAccept(from, raw, from->family == SI_AF_UNIX ? SI_UDS_PATH_LEN : (from->family == SI_AF_INET ? 4 : 16),
                    &portNet, &accepted);
    } while (rc == SI_EINTR);
    if (rc == SI_OK)
      break;
    // A peer gone before the accept sends the loop back to wait for the next connection.
    if (rc == SI_ECONN_BROKEN) {
      NiIHdlTrc(pListen, 3, "%s: hdl %d accepted already closed connection\n", func, pListen->mHdl);
      continue;
    }
    if (rc == SI_ETIMEOUT) {
      ++eagain;
      // The first SI_ETIMEOUT can come from the unwaited first try; from the second on, accept
      // failed right after a ready poll, which is traced. At 12 the call gives up with NIETIMEOUT.
      if (eagain >= 2)
        NiITrcErr(kModule, __LINE__, NiIHdlTf(pListen),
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
    // Without a new handle the accepted socket is closed through the listen handle.
    close_sock(pListen, &accepted, func, __LINE__, false);
    return rc;
  }
  h->con.mSocket = accepted;
  // The peer fields are filled from the accepted raw address before the access checks read them.
  NiISolveSockAddr(h, &h->con.mSocket, raw, portNet, 0, 0, &h->con.mPeerAddr, &h->con.mPeerPort, nullptr);

  rc = NiIAclCheckAccept(pListen, &h->con.mPeerAddr);
  // On denial the new handle isn't closed here; the level 2 trace names the peer numerically.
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

  // socketNo is already valid, so NiIInitSocket creates nothing and only sets the options on the
  // accepted socket.
  rc = NiIInitSocket(h, &h->con.mSocket);
  if (rc != KUV_O_K) {
    NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiIInitSocket failed (rc=%d)\n", func, rc);
    NiICloseHandle(h, 1, 0);
    return rc;
  }
  NI_RC brc = NiIBlockMode(h, 0, 0);
  if (brc != KUV_O_K)
    NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: NiIBlockMode failed (rc=%d)\n", func, brc);
  // A traced listen handle passes its trace flag on to each accepted handle.
  if (pListen->mTrace == 1)
    h->mTrace = 1;
  NiISetStat(h, NI_ACCEPTED, func);
  // The peer check runs only when a peer list is configured and the handle isn't already traced.
  if (NiITrcPeerCount() != 0 && h->mTrace != 1)
    NiICheckPeerAddr(h, &h->con.mPeerAddr);

  if (is_traced(h)) {
    // resolveEmptyPath and useOwnName are 1, so a Unix domain peer without a path is still shown.
    NiITraceSockAddr(h, &h->con.mSocket, raw, portNet, 1, 1, useNames, h->mTrace == 1 ? 1 : 2,
                     "%s: hdl %d accepted hdl %d from %%s\n", func, pListen->mHdl, h->mHdl);
    local_port_line(h, func);
  }
  // A failure of the listener's accept hook closes the new handle and returns the hook's code.
  if (pListen->lis.mpAcceptInit != nullptr) {
    rc = pListen->lis.mpAcceptInit(h);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: initialization of specialized type failed (rc=%d)\n", func, rc);
      NiICloseHandle(h, 1, 0);
      return rc;
    }
  }
  *ppHdl = h;
  return KUV_O_K;
}

// Accepts as NiIAccept2 does, with host and service names looked up for the trace.
NI_RC NiIAccept(NITAB *pListen, int timeout, FILE **ppTF, NITAB **ppHdl) {
  return NiIAccept2(pListen, timeout, ppTF, ppHdl, 1);
}
