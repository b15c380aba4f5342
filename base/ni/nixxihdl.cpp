// NI internals: the handle table and its walks, the per-thread record,
// start and stop of NI, and the global parameters.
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

// ---- the handle table ----------------------------------------------------------------------

NITAB *nitab = nullptr;
// Head of a doubly linked list of the handles in use. Each node's mppPrev points at the pointer
// that points to it, either this head or the previous node's mpNext, so a node can be removed
// without walking the list. The list is changed only while hdl_section is held.
NITAB *g_pActiveHdlList = nullptr;
// Recursive mutex that guards taking and returning slots and the active list. It has to be
// recursive because NiCloseAll holds it while each NiICloseHandle call locks it again.
THR_REC_MTX hdl_section;
// Key of the per-thread record. THR_KEY_INIT means the key has not been created; NiIInit creates
// it with NiIThrExit as the destructor of each thread's value.
THR_KEY nithr_key = THR_KEY_INIT;

namespace {

// Memory behind the free-slot table, and the handle that Ft calls use for it. Both are null before
// NiIInit and after NiIExit or a failed start.
void *nitab_free = nullptr;
FT_HDL nitab_free_hdl = nullptr;

// Each row pairs a state with its name: the first byte of the first string is the state's code,
// and NiIStateText compares that byte with the state.
const char *const kStateNames[][2] = {
    {"\x00", "NI_FREE"},         {"\x01", "NI_INITIAL_LIS"}, {"\x02", "NI_INITIAL_RIL"},
    {"\x03", "NI_INITIAL_CON"},  {"\x11", "NI_LISTEN"},      {"\x22", "NI_RI_LISTEN"},
    {"\x34", "NI_CONN_WAIT"},    {"\x35", "NI_CONNECTED"},   {"\x36", "NI_ACCEPTED"},
    {"\x47", "NI_DG_CONNECTED"}, {"\x48", "NI_DG_UNCONNECTED"},
};

} // namespace

namespace nixxi {

// Low four bits of mType. Code here treats 1 as a listen handle with an IP and a Unix domain
// socket, 2 as a pseudo-listen handle, and anything else as a connection.
int hdl_kind(const NITAB *h) { return h->mType & 0x0F; }

} // namespace nixxi

namespace {
// The three states a handle may be created in, before it listens or connects.
bool is_initial(NI_STAT s) { return s == NI_INITIAL_LIS || s == NI_INITIAL_RIL || s == NI_INITIAL_CON; }

// A handle with mTrace 1 is written whenever ct_level is at least 1, whatever level is asked;
// other handles need ct_level to reach level. For example, with ct_level 1 and level 2, an
// untraced handle writes nothing, while a traced one writes at entry level 1. EntLev is changed
// under DpLock and put back afterwards, so other trace writers keep their level.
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
  DpTrcVar(*NiIHdlTf(pHdl), fmt, ap);
  EntLev = saved;
  DpUnlock();
}

} // namespace

namespace nixxi {

// Closes a socket, repeated while interrupted; the failure as an NI code.
NI_RC close_sock(NITAB *pHdl, SI_SOCK *sock, const char *func, int line, bool report) {
  SI_RC rc;
  // SiClose is called again for as long as it reports an interrupted call.
  do {
    rc = SiClose(sock);
  } while (rc == SI_EINTR);
  NI_RC result = KUV_O_K;
  // Callers pass report false for the Unix domain socket of a listen handle, so a failed close
  // there yields KUV_O_K.
  if (rc != SI_OK && report)
    result = NiISystemError(rc, SI_FN_CLOSE, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, func,
                            kModule, line, 1);
  // The socket is marked invalid even when the close failed, so a later close of the same handle
  // skips it.
  sock->socketNo = NI_INVALID_SOCK;
  return result;
}

} // namespace nixxi

namespace {

// Removes a handle from the active list in constant time through its back pointer. Both links are
// cleared afterwards, so a second call changes nothing. The caller holds hdl_section.
void unlink_active(NITAB *h) {
  if (h->mppPrev != nullptr)
    *h->mppPrev = h->mpNext;
  if (h->mpNext != nullptr)
    h->mpNext->mppPrev = h->mppPrev;
  h->mpNext = nullptr;
  h->mppPrev = nullptr;
}

} // namespace

// Returns the handle's own trace file when it has one, and the global tf for a null handle or a
// handle without one.
FILE **NiIHdlTf(const NITAB *pHdl) {
  return pHdl != nullptr && pHdl->mppTrcFile != nullptr ? pHdl->mppTrcFile : &tf;
}

// 1 for every handle whose kind is neither listen (1) nor pseudo-listen (2).
int NiIIsConnKind(const NITAB *pHdl) { return hdl_kind(pHdl) != 1 && hdl_kind(pHdl) != 2 ? 1 : 0; }

void NiIHdlTrc(const NITAB *pHdl, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vhdl_trc(pHdl, level, fmt, ap);
  va_end(ap);
}

// Linear search of kStateNames; any code not in the table yields "INVALID".
const char *NiIStateText(NI_STAT state) {
  for (const auto &e : kStateNames)
    if (static_cast<unsigned char>(e[0][0]) == state)
      return e[1];
  return "INVALID";
}

// A handle number is slot << NI_HDL_SHIFT plus a counter. The slot gives the entry, and the stored
// mHdl must equal hdl exactly. For example, after slot 3 with counter 5 is closed and reused with
// counter 6, the old number (3 << NI_HDL_SHIFT) + 5 is refused. Entries whose type is 0x0F or less
// are refused as well.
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

// The recorded line is this one, not the caller's; the func and the failed test text tell the
// cases apart.
NI_RC NiIParamInvalid(const char *module, const char *func, const char *test) {
  return NiIErrSet(NIEINVAL, module, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                   test);
}

// Returns null for an unknown or stale handle and records NIEINVAL. A hdl of -1 is reported only
// at info level; every other bad value is reported as a warning.
NITAB *NiIApiHdl(NI_HDL hdl, const char *module, const char *func) {
  NITAB *h = NiIGetHdl(hdl);
  if (h == nullptr)
    NiIErrSet(NIEINVAL, module, __LINE__, hdl == -1 ? NI_TRC_INFO : NI_TRC_WARN, nullptr, nullptr,
              "%s: invalid hdl %d", func, hdl);
  return h;
}

// Refuses only the two listen states; every other state passes, initial ones included.
NI_RC NiIConnOnly(const NITAB *pHdl, const char *module, const char *func) {
  if (pHdl->mType == NI_LISTEN)
    return NiIParamInvalid(module, func, "pHdl->mType == NI_LISTEN");
  if (pHdl->mType == NI_RI_LISTEN)
    return NiIParamInvalid(module, func, "pHdl->mType == NI_RI_LISTEN");
  return KUV_O_K;
}

// On failure *ppHdl may still be non-null: a valid handle of listen or pseudo-listen kind is
// stored and then refused.
NI_RC NiIConnKindHdl(NI_HDL hdl, const char *module, const char *func, NITAB **ppHdl) {
  *ppHdl = NiIGetHdl(hdl);
  if (*ppHdl == nullptr || !NiIIsConnKind(*ppHdl))
    return NiIErrSet(NIEINVAL, module, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: invalid hdl %d", func, hdl);
  return KUV_O_K;
}

// Starts NI on demand. It then takes a free slot, gives it a new handle number and pushes it onto
// the active list, all under hdl_section. The remaining fields are filled in after the lock is
// released, and the handle reaches the caller only through *ppHdl at the end.
NI_RC NiICreateHandle(NITAB **ppHdl, NI_STAT initialState, FILE **ppTF) {
  static const char func[] = "NiICreateHandle";
  if (niIsInitialized <= 0) {
    NI_RC rc = NiInit();
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, ppTF, "%s: NiInit failed (rc=%d)\n", func, rc);
      return rc;
    }
  }
  // Only traced; creation goes on and overwrites *ppHdl.
  if (*ppHdl != nullptr)
    NiITrcErr(kModule, __LINE__, ppTF, "%s: *ppHdl should be NULL\n", func);
  // No caller passes another state; refused before a slot is taken.
  if (!is_initial(initialState))
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, ppTF, nullptr, "%s: invalid type (%d)", func,
                     initialState);
  // Only a warning; the slot take that follows decides whether creation can go on.
  if (nitab_free_hdl == nullptr)
    DpTrcWarnAt(*(ppTF != nullptr ? ppTF : &tf), kModule, __LINE__, "%s: nitab_free_hdl=NULL; niIsInitialized=%d\n",
                func, niIsInitialized);

  ThrRecMtxLock(&hdl_section);
  int slot = -1;
  // The slot from the free table is also checked against ni_max_hdls before it is used as an
  // index.
  if (FtTakeSlot(nitab_free_hdl, &slot) != FT_OK || slot < 0 || static_cast<unsigned>(slot) >= ni_max_hdls) {
    ThrRecMtxUnlock(&hdl_section);
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, ppTF, nullptr, "%s: no more free handles (%d)",
                     func, static_cast<int>(ni_max_hdls));
  }
  NITAB *h = &nitab[slot];
  // The counter is read from the slot's previous number before memset wipes it, and it wraps
  // inside NI_HDL_COUNTER_MASK: a counter equal to the mask becomes 0. This change of counter is
  // what lets NiIGetHdl refuse stale numbers.
  int counter = ((h->mHdl & NI_HDL_COUNTER_MASK) + 1) & NI_HDL_COUNTER_MASK;
  // Clearing the whole entry also clears the list links and the state of the previous owner; the
  // needed fields are set again below.
  memset(h, 0, sizeof *h);
  h->mHdl = (slot << NI_HDL_SHIFT) + counter;
  h->mType = initialState;
  // Push at the head: the old head's back pointer now points at this node's mpNext, and this
  // node's back pointer points at the head variable.
  h->mpNext = g_pActiveHdlList;
  if (g_pActiveHdlList != nullptr)
    g_pActiveHdlList->mppPrev = &h->mpNext;
  h->mppPrev = &g_pActiveHdlList;
  g_pActiveHdlList = h;
  ThrRecMtxUnlock(&hdl_section);

  // Creation time, shown on the TIME line of NiIHdlDump.
  h->mCreateTime = time(nullptr);
  // Set by another thread under the parameter mutex; read here without it.
  h->mTrace = __atomic_load_n(&nip_trace_all, __ATOMIC_RELAXED);
  h->mppTrcFile = ppTF;
  h->mBlockMode = 1;
  h->mSSLState = 0;
  h->mInTcList = 0;
  // Connection handles use the con part and listen kinds use the lis part, so only that part's
  // sockets are marked invalid.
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

// Frees a handle's resources by kind, then marks it free, returns its slot and unlinks it under
// hdl_section. The result is that of the main socket close (IP or connection); a failure on the
// Unix domain socket is not reported. A handle found already free under the lock yields NIEINVAL.
// The third argument is not read.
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

  // A handle that is already free skips all resource release and goes straight to the locked
  // check.
  if (state != NI_FREE) {
    if ((pHdl->mSSLState & NI_SSL_ACTIVE) != 0)
      NiISSLStopOnConn(pHdl);
    if (kind == 1) {
      if (pHdl->lis.mAcl != nullptr)
        NiIAclDelete(pHdl);
      if (pHdl->lis.mIPSocket.socketNo != NI_INVALID_SOCK)
        result = close_sock(pHdl, &pHdl->lis.mIPSocket, func, __LINE__, true);
      SI_SOCK *uds = &pHdl->lis.mUDSocket;
      if (uds->socketNo != NI_INVALID_SOCK) {
        char path[SI_UDS_PATH_LEN];
        // The file is removed only when removeFile is 1 and a non-empty path was read. A file that
        // is already gone (ENOENT) is not an error; any other unlink failure is traced.
        if (removeFile == 1 && NiIGetSockName(pHdl, uds, nullptr, nullptr, path, 0) == KUV_O_K &&
            path[0] != '\0' && unlink(path) != 0 && errno != ENOENT) {
          sys_err_line(*NiIHdlTf(pHdl), __LINE__, "%s: remove '%s' failed for hdl %d\n", func, path, pHdl->mHdl);
        }
        close_sock(pHdl, uds, func, __LINE__, false);
      }
    } else if (kind == 2) {
      NiIRiSrvCloseHandle(pHdl);
    } else {
      // The extension layer is closed through its own ops first, before the socket below it.
      if (pHdl->con.mpXhdl != nullptr && pHdl->con.mpXhdlOps != nullptr)
        pHdl->con.mpXhdlOps->close(pHdl, pHdl->con.mpXhdl);
      if (pHdl->con.mInAcceptList == 1)
        NiIAccListRelease(pHdl);
      if (pHdl->con.mSocket.socketNo != NI_INVALID_SOCK)
        result = close_sock(pHdl, &pHdl->con.mSocket, func, __LINE__, true);
      // Pending lengths and extension pointers are cleared so that nothing left over is seen by
      // the next owner of the slot.
      pHdl->con.mPendDataLenToRead = 0;
      pHdl->con.mPendHdrLenToRead = 0;
      pHdl->con.mPendDataLenToWrite = 0;
      pHdl->con.mPendHdrLenToWrite = 0;
      pHdl->con.mpXhdl = nullptr;
      pHdl->con.mpXhdlOps = nullptr;
    }
    // Handles on the traffic control list are removed from it before the slot is given back.
    if (__atomic_load_n(&pHdl->mInTcList, __ATOMIC_RELAXED) == 1)
      NiITcDelHdl(pHdl);
  }

  ThrRecMtxLock(&hdl_section);
  // Checked again under the lock: another thread may have closed the same handle while its
  // resources were being released.
  if (pHdl->mType != NI_FREE) {
    pHdl->mType = NI_FREE;
    // The slot index is the handle's distance from the start of nitab.
    FtReturnSlot(nitab_free_hdl, static_cast<int>(pHdl - nitab));
    unlink_active(pHdl);
  } else {
    DpTrcWarnAt(*NiIHdlTf(pHdl), kModule, __LINE__, "%s: hdl %d closed in the meantime; race? (old rc=%d)\n", func,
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

// Calls func for each active handle while hdl_section is held. If func closes its handle, the
// unlink clears mpNext and the walk ends there. A free entry found on the list is taken as a
// broken chain, and the walk stops.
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

// Writes at entry level 1 and leaves EntLev at 2 afterwards.
void NiITstWalkFunc(NITAB *pHdl, void *text) {
  if (ct_level < 1)
    return;
  DpLock();
  EntLev = 1;
  DpTrc(*NiIHdlTf(pHdl), "hdl %d: %s\n", pHdl->mHdl, static_cast<const char *>(text));
  EntLev = 2;
  DpUnlock();
}

// Traces one line per active handle.
void NiITstWalk(void) { NiIWalkNitab(NiITstWalkFunc, const_cast<char *>("NiITstWalk")); }

// Walk function: value points to the new trace flag; a null value leaves the handle unchanged.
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
  // The address text gets the separator from NiIAddAddrPortSep, and the port is turned from
  // network to host order: a port of 3200 prints as "<address><separator>3200".
  NiAddrToStr(&addr, text, NI_NODEADDR_STR_LEN, 1);
  NiIAddAddrPortSep(text, sizeof text);
  snprintf(out, size, "%s%u", text, static_cast<unsigned>(ntohs(port)));
}

} // namespace

// Builds a fixed block of labelled lines for one handle. With a null buffer the block goes to the
// trace when ct_level is at least 1, and the result is KUV_O_K. Otherwise it is copied only if the
// text and its terminator fit: 300 characters need a bufferLen of at least 301, and a shorter or
// non-positive length gives NIETOO_SMALL.
NI_RC NiIHdlDump(NITAB *pHdl, char *buffer, int bufferLen) {
  // The default "\n" keeps the TIME line ending in a newline when the time cannot be converted;
  // the strftime format ends in one as well.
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
    // With both sockets open, both numbers and both families are listed; the type always comes
    // from the IP socket.
    if (hasIp && hasUds) {
      snprintf(sockText, sizeof sockText, "%d, %d", ip->socketNo, uds->socketNo);
      snprintf(typeText, sizeof typeText, "%s %s %s", type_name(ip->type), family_name(ip->family),
               family_name(uds->family));
    } else {
      // With only one socket, its number is shown; when neither is open, the Unix domain value is
      // shown.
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
    // LOCAL reads "<ip name> <uds path>", with "-" for a missing IP name.
    snprintf(local, sizeof local, "%s %s", ipText, udsText);
  } else if (conn) {
    SI_SOCK *s = &pHdl->con.mSocket;
    snprintf(sockText, sizeof sockText, "%d", s->socketNo);
    snprintf(typeText, sizeof typeText, "%s %s", type_name(s->type), family_name(s->family));
    char own[SI_UDS_PATH_LEN + 64] = "-";
    if (s->socketNo != NI_INVALID_SOCK)
      name_text(pHdl, s, true, own, sizeof own);
    snprintf(local, sizeof local, "%s ", own);
    // The peer name is read only in connected or accepted states that still have a socket;
    // otherwise REMOTE stays "-".
    if ((pHdl->mType == NI_CONNECTED || pHdl->mType == NI_ACCEPTED || pHdl->mType == NI_DG_CONNECTED) &&
        s->socketNo != NI_INVALID_SOCK)
      name_text(pHdl, s, false, remote, sizeof remote);
  } else {
    snprintf(sockText, sizeof sockText, "%d", pHdl->lis.mIPSocket.socketNo);
    snprintf(typeText, sizeof typeText, "%s %s", type_name(pHdl->lis.mIPSocket.type),
             family_name(pHdl->lis.mIPSocket.family));
    snprintf(local, sizeof local, "- ");
  }
  // BUFFERED is shown only for connected or accepted connections with an extension layer.
  const bool buffered = conn && (pHdl->mType == NI_CONNECTED || pHdl->mType == NI_ACCEPTED) &&
                        pHdl->con.mpXhdl != nullptr;
  const char *ext = conn && pHdl->con.mpXhdl != nullptr ? NiBufIGetExtText(pHdl->con.mpXhdl) : nullptr;

  char text[NI_HDL_DUMP_LEN];
  // The dump has a fixed length: long names and extension texts are cut,
  // as meant.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
  // Message and byte counters are shown as 0 for listen kinds, whose con fields are not in use.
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
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  if (buffer == nullptr) {
    if (ct_level >= 1) {
      DpLock();
      EntLev = 1;
      DpTrc(*NiIHdlTf(pHdl), "%s", text);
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

// Walk adapter: dumps each handle to the trace only.
void NiIHdlDump3(NITAB *pHdl, void *) { NiIHdlDump(pHdl, nullptr, 0); }

// ---- per-thread record --------------------------------------------------------------------

NI_THR_GLOB *NiIGetThrGlob(void) {
  // Starts NI on demand and returns the calling thread's record. If the record is missing,
  // NiThrInit is asked to create it and the key is read again. The result is null when the start
  // fails, the key does not exist, or creation fails.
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

// Creates the calling thread's record once; a thread that already has one gets KUV_O_K.
NI_RC NiIThrInit(void) {
  static const char func[] = "NiIThrInit";
  if (nithr_key == THR_KEY_INIT)
    return NIEINTERN;
  if (ThrKeyVarGet(&nithr_key) != nullptr)
    return KUV_O_K;
  // calloc gives a zeroed record, so only localAddr needs setting.
  auto *glob = static_cast<NI_THR_GLOB *>(calloc(1, sizeof(NI_THR_GLOB)));
  if (glob == nullptr) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: calloc failed for %d bytes",
              func, static_cast<int>(sizeof(NI_THR_GLOB)));
    sys_err_line(tf, __LINE__, "%s: calloc failed for %d bytes\n", func, static_cast<int>(sizeof(NI_THR_GLOB)));
    return NIEINTERN;
  }
  // Copied at creation: later changes to nip_local_addr do not reach records that already exist.
  glob->localAddr = nip_local_addr;
  if (ThrKeyVarSet(&nithr_key, glob) != THR_RC_OK) {
    // The record is freed if it cannot be stored, so nothing is left unowned.
    free(glob);
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: ThrKeyVarSet failed",
                     func);
  }
  return KUV_O_K;
}

// Called by the key as the destructor with the thread's value, and by NiIExit with null to mean
// the caller's own record.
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
// Set to 1 by KUV_CONNECT_RESTRICTION=LOCAL at start, or to any value by NiISetConnectAcl.
unsigned char g_connectAcl = 0;
// 0 unless NI_SOCK_BUF_SIZE or NIP_SOCK_BUFFER_SIZE sets it.
uint32_t niSockBufferSize = 0;
// Held by NiSetParamEx and NiGetParamEx around each apply or read, and by NiIInit while it resets
// the path pattern.
THR_MTX param_section;
THR_MTX wakeupMutex;
THR_MTX trcPeerMutex;
THR_MTX accListMutex;
THR_REC_MTX tcListMutex;
THR_MTX ssl_section;

unsigned char nip_portrange = 0;
// NIP_MINPORT never stores 0: a request for 0 is stored as 1.
uint16_t nip_maxport = 1023;
uint16_t nip_minport = 0;
uint32_t nip_fragtest = 0;
unsigned char nip_connlocal = 1;
// NIP_QUEUE_LEN stores at least 5.
uint32_t nip_queue_len = 20;
// Set together with nip_qtest_prob by set_qtest from one packed value.
uint16_t nip_qtest_count = 0;
unsigned char nip_qtest_prob = 0;
// Copied into each new handle's mTrace, using a relaxed atomic load and store.
unsigned char nip_trace_all = 0;
unsigned char nip_inc_serv_no = 0;
unsigned char nip_cont_in_range = 1;
uint32_t nip_poll_trc_limit = 0;
uint32_t nip_auto_resolve_ports = 1;
unsigned char nip_disable_uds_for_listen = 0;

namespace {

// The pattern of Unix domain socket paths; empty until NI starts.
} // namespace

namespace nixxi {
// Pattern for Unix domain socket paths. Each NiIInit resets it to NI_UDS_PATH_DEFAULT under
// param_section, and NIP_UDS_PATH replaces it.
char nip_uds_path[SI_UDS_PATH_LEN] = "";
} // namespace nixxi

namespace {
// The mutexes live from the first start on: a failed start keeps them.
bool sections_made = false;

// Size of the address and up-flag arrays in check_ipv6.
constexpr unsigned kLocalAddrCount = 200;

// The pattern is a path with exactly one "%d" and no other '%'.
bool uds_pattern_ok(const char *pattern) {
  // For example, "dir/sock%d" passes, while "dir/sock%s", "dir/%d%d" and "dir/sock" fail.
  const char *p = strchr(pattern, '%');
  return p != nullptr && p[1] == 'd' && strchr(p + 2, '%') == nullptr;
}

// Puts the table state back to empty, so a later NiIInit allocates again because nitab is null.
void free_table(void) {
  free(nitab_free);
  nitab_free = nullptr;
  nitab_free_hdl = nullptr;
  free(nitab);
  nitab = nullptr;
  ni_max_hdls = 0;
  g_pActiveHdlList = nullptr;
}

// Undoes the SiInit of this start as well. The mutexes and the thread key are kept.
NI_RC init_failed(NI_RC rc) {
  free_table();
  int err = 0;
  SiExit(&err);
  return rc;
}

// Only the exact value "LOCAL" sets the restriction; any other value is traced, and an unset
// variable leaves g_connectAcl as it was.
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
  // A value that does not start with a digit is taken as ULLONG_MAX, so a leading space or sign is
  // rejected. Text after the digits is ignored: "12k" gives 12.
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
  // count may exceed the capacity; it is clamped below to what the arrays hold.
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
    // Interfaces that are down and IPv4 addresses are skipped; only IPv6 addresses count.
    if (!up[i] || NiIIsIPv4Addr(&addrs[i]))
      continue;
    if (memcmp(&addrs[i], &NI_ADDR_LOCAL_I6_INIT, sizeof addrs[i]) == 0)
      loopback = true;
    else
      other = true;
  }
  if (loopback && other) {
    // Both defaults and the global local address switch to IPv6, and the records of threads
    // created later copy it.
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
  // Without both addresses, NI goes on with IPv4 only; this is not an error.
  NI_USE_IP_PROTO = 2;
  return KUV_O_K;
}

} // namespace

// Decides the protocol once: while NI_USE_IP_PROTO is not 0, nothing changes. The default is 2.
// KUV_IPv6_ACTIVE=1 gives 6, 0 keeps 2, and other numbers are traced and keep 2; text that strtol
// reads as 0 keeps 2 silently. NI_USEIPv6 counts only when KUV_IPv6_ACTIVE is unset, and then any
// value gives 6.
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

// Stored without a lock; always succeeds.
NI_RC NiISetConnectAcl(unsigned char flag) {
  g_connectAcl = flag;
  return KUV_O_K;
}

// Steps in order: the mutexes (once), the thread key, SiInit, the handle and free tables, the
// environment, the IPv6 check, the host/serv caches, the localhost data, the socket buffer size
// and the path pattern. A start while a table exists traces the handles in use and keeps that
// table, so earlier handle numbers stay valid.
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

    // The free table manages maxHandles slots of 32-bit entries in memory that this code
    // allocates.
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
  // Only the value 6 from NiISetIPProtoUsage has bit 4 set, so only then are the local IPv6
  // addresses checked.
  if ((NI_USE_IP_PROTO & 4) != 0) {
    NI_RC rc = check_ipv6(func);
    if (rc != KUV_O_K)
      return init_failed(rc);
  }

  // NIECALL means the caches already exist and is accepted; cachesMade records whether this call
  // made them, so a later failure releases only caches it created.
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
  // Only a warning; the handle count is not reduced.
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
  // Order matters: handles are closed while hdl_section still exists, and the caller's own record
  // is freed before the key is deleted.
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

  // The result reflects only SiExit; the steps before and after it do not change it.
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
  // The address defaults and the protocol choice go back to IPv4 and 0, so the next start reads
  // the environment and checks IPv6 again.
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
    // Type 0: the datatype is not checked, and the value is read from uint_val.
    return 0;
  default:
    return NI_DT_UINT;
  }
}

namespace {

// Text of the failed check, used in the NIEINVAL message.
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

// v packs the probability into the low 8 bits and the count into the next 16, and the top 8 bits
// must be 0. For example, 0x0A32 gives probability 0x32 (50) and count 0x0A (10), and the test is
// switched on. 0x0A00 has probability 0, is traced as illegal and switches the test off. A value
// of 0 switches it off without the illegal trace.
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
  // The limit shown is NI_UDS_PATH_MAX + 1, so a path of exactly NI_UDS_PATH_MAX characters is
  // accepted.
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
  // The terminator is copied as well.
  memcpy(nip_uds_path, path, len + 1);
  NiITrc(2, &tf, "%s: Set UDS path to %s\n", kSetFunc, nip_uds_path);
  return KUV_O_K;
}

// The parameter under param_section.
NI_RC apply_param(NI_PARAM_DATA *p) {
  // Value of the type-0 parameters, NIP_QUEUE_LEN and NIP_DNS_TRC_LIMIT.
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
    // A length below 5 is raised: 3 becomes 5.
    nip_queue_len = any < 5 ? 5 : any;
    NiITrc(2, &tf, "%s: set NIP_QUEUE_LEN to %d\n", kSetFunc, static_cast<int>(nip_queue_len));
    return KUV_O_K;
  case NIP_QTEST:
    set_qtest(p->value.uint_val);
    return KUV_O_K;
  case NIP_LOCAL_ADDR: {
    // Changes only the calling thread's record; other threads keep their own address.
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
    // Pairs with the relaxed load in NiICreateHandle; handles that already exist keep their
    // mTrace.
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

// Each helper sets datatype together with the value, so the caller learns the type from the reply.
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
  // The caller must pass its own buffer with datatype NI_DT_UCPTR; strlen plus 1 bytes of the
  // pattern are copied into it.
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
    // The same packing set_qtest reads: count times 256 plus probability.
    return as_uint(static_cast<uint32_t>(nip_qtest_count) * 256 + nip_qtest_prob);
  // Returns the calling thread's address, creating its record if needed.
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

// Order: the shared front, the range check, the datatype check, and then the change under
// param_section.
NI_RC NiSetParamEx(NI_PARAM_DATA *pParamData) {
  bool handled;
  NI_RC rc = param_frame(pParamData, kSetFunc, true, &handled);
  if (rc != KUV_O_K || handled)
    return rc;
  const int param = pParamData->param;
  // Refuses 0, anything above NIP_MAX_GLOBAL, and the range from NIP_NI_VERSION to 8, which
  // therefore cannot be set.
  if (param > NIP_MAX_GLOBAL || param == 0 || (param >= NIP_NI_VERSION && param <= 8))
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: param %d", kSetFunc, param);
  const int type = NiIParamType(param);
  // A parameter of type 0 accepts any datatype.
  if (type != 0 && pParamData->datatype != type)
    return NiIParamInvalid(kModule, kSetFunc, type_test(type));
  ThrMtxLock(&param_section);
  rc = apply_param(pParamData);
  ThrMtxUnlock(&param_section);
  return rc;
}

// No range check here: unknown parameters are refused by get_param's default case.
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
