// Handle passing: a connection's socket sent to another process over a
// Unix domain connection, and taken over there as a handle of its own.
#include "base/ni/nibuf.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxhs.h"
#include "krn/kuv/err.h"
#include "krn/kuv/errcp.h"

namespace {

// Module name passed to every error-set and trace call in this file.
const char kModule[] = "base/ni/nibuf";

} // namespace

// ---- handle passing ---------------------------------------------------------------------------

namespace {

const char *family_text(int family) {
  return family == SI_AF_UNIX ? "UD" : family == SI_AF_INET ? "I4" : family == SI_AF_INET6 ? "I6" : "??";
}

const char *type_text(int type) { return type == SI_SOCK_STREAM ? "ST" : type == SI_SOCK_DGRAM ? "DG" : "??"; }

// The buffered part of a connection that passes handles; a connection that
// holds a failure answers with it.
NI_RC pass_xhdl(NITAB *h, NI_XHDL **ppX) {
  // A non-zero code from NiBufIGetBufHdl is passed up unchanged.
  NI_RC rc = NiBufIGetBufHdl(h, ppX);
  if (rc != KUV_O_K)
    return rc;
  // Only the error state fetches the stored failure. Every other state passes, including SENDING
  // and ACCEPTING.
  return (*ppX)->mStat == NIBUF_STAT_ERR ? NiBufICheckError(h, *ppX) : KUV_O_K;
}

} // namespace

// Clears the three transfer fields in every case, so a later offer starts again at step 0. Status
// and handshake go back only if the handle was still SENDING; a handle in error or ACCEPTING keeps
// its state.
void NiBufIEndTransfer(NITAB *pHdl, NI_XHDL *x) {
  const bool open = x->mStat == NIBUF_STAT_SENDING;
  x->mpSendHdl = nullptr;
  // -1 means no handle number is recorded; proc_pid compares NiIGetHdl of this number with
  // mpSendHdl.
  x->mSendHdlNo = -1;
  x->mSendHdlStep = 0;
  if (open) {
    NiBufISetStatus(pHdl, x, NIBUF_STAT_OK);
    if (x->mHandshake > 0)
      NiBufISetHS(pHdl, x, 0);
  }
}

namespace {

// Only a process of this user (or of the configured one) may take part.
NI_RC check_peer(NITAB *pHdl, const char *func) {
  // NiIUdsPeerCheck returning 1 admits the peer. A negative result and any other value are both
  // refused with NIEINTERN; the two messages differ only in what they report.
  unsigned uid = 0;
  int pid = 0;
  const int trusted = NiIUdsPeerCheck(pHdl, &uid, &pid);
  if (trusted == 1)
    return KUV_O_K;
  if (trusted < 0)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: peer of hdl %d unknown (sirc=%d)", func, pHdl->mHdl, pid);
  return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                   "%s: peer of hdl %d is user %u (pid %d), not a trusted one", func, pHdl->mHdl, uid, pid);
}

// The error message to the other side; the thread keeps its information.
void send_error_keep(NITAB *pHdl, NI_XHDL *x, int timeout, NI_RC rc) {
  // NiBufISendErr can overwrite the thread's error information. The area is saved first and copied
  // back afterwards, so the caller still sees the failure that caused the refusal.
  char *area = nullptr;
  unsigned int length = 0;
  std::string saved;
  if (ErrGetAttr(&area, &length) == 0 && area != nullptr && length > 0)
    saved.assign(area, length);
  NI_RC src = NiBufISendErr(pHdl, x, timeout, rc);
  // A failed error send is only traced; the caller returns its own code either way.
  if (src != KUV_O_K)
    NiIHdlTrc(pHdl, 2, "%s: NiBufISendErr failed (rc=%d)\n", "NiBufIProcMsg", src);
  if (!saved.empty())
    ErrCpTo(saved.data(), static_cast<unsigned int>(saved.size()));
}

NI_RC refuse_offer(NITAB *pHdl, NI_XHDL *x) {
  // Time-out 0, so refusing an offer never blocks the message processing it runs inside.
  send_error_keep(pHdl, x, 0, NIEINTERN);
  return NIEINTERN;
}

// Receiver: an offer.
NI_RC proc_offer(NITAB *pHdl, NI_XHDL *x, const unsigned char *data, int dataLen) {
  // Traces from the pass handlers carry the NiBufIProcMsg name, since they run as part of its
  // message handling.
  static const char func[] = "NiBufIProcMsg";
  // An offer is taken only on an idle OK handle. No accepted handle may be waiting, no earlier
  // offer may be pending, and the pass data must be exactly 6 bytes.
  if (x->mStat != NIBUF_STAT_OK || x->mpAcceptedHdl != nullptr || x->mpPassHdlData != nullptr ||
      dataLen != NI_PASS_DATA_LEN) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
              "%s: invalid internal state (hdl %d;%d;%p;%p;%d)", func, pHdl->mHdl, x->mStat,
              static_cast<void *>(x->mpAcceptedHdl), static_cast<void *>(x->mpPassHdlData), dataLen);
    return refuse_offer(pHdl, x);
  }
  if (check_peer(pHdl, func) != KUV_O_K)
    return refuse_offer(pHdl, x);
  // Nothing of the peer's choosing becomes a state or a socket count that an
  // NI handle of the offered kind cannot have.
  const unsigned char state = data[1], count = data[5];
  const bool stateOk = state == NI_LISTEN || state == NI_CONNECTED || state == NI_ACCEPTED;
  // Only listen handles may bring two sockets. Example: listen with count 2 (Unix plus IP) passes,
  // connected with count 2 is refused, and any count 0 is refused.
  if (!stateOk || !(count == 1 || (count == 2 && state == NI_LISTEN))) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
              "%s: invalid internal state (hdl %d;%d;%p;%p;%d)", func, pHdl->mHdl, x->mStat,
              static_cast<void *>(x->mpAcceptedHdl), static_cast<void *>(x->mpPassHdlData), dataLen);
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: offer of state 0x%x with %d sockets refused (hdl %d)\n", func,
              state, count, pHdl->mHdl);
    return refuse_offer(pHdl, x);
  }
  unsigned pid = 0;
  NiPGetPid(&pid);
  unsigned char pidBytes[4];
  // The pid travels as raw bytes in host order. Both ends share a host over a Unix domain
  // connection, and proc_pid copies the bytes back the same way.
  memcpy(pidBytes, &pid, sizeof pidBytes);
  NI_RC rc = NiBufISendMsg(pHdl, x, 0, NI_OPCODE_HDL_PID, pidBytes, sizeof pidBytes);
  if (rc != KUV_O_K) {
    NiIHdlTrc(pHdl, 2, "%s: NiBufISendMsg failed (rc=%d)\n", func, rc);
    return rc;
  }
  // The pass data is kept for NiBufIRecvHdl, which reads state, settings and socket count from it.
  // Its success path or its fail path frees it.
  x->mpPassHdlData = static_cast<unsigned char *>(malloc(NI_PASS_DATA_LEN));
  if (x->mpPassHdlData == nullptr)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: malloc failed for %d bytes (hdl %d)", func, NI_PASS_DATA_LEN, pHdl->mHdl);
  memcpy(x->mpPassHdlData, data, NI_PASS_DATA_LEN);
  // ACCEPTING with the handshake flag on marks the handle as in a transfer until NiBufIRecvHdl
  // finishes or fails. NIEOPCODE tells NiBufIProcMsg an internal message was consumed.
  NiBufISetStatus(pHdl, x, NIBUF_STAT_ACCEPTING);
  NiBufISetHS(pHdl, x, 1);
  return NIEOPCODE;
}

// Sender: the receiver's process id; the descriptors go out.
NI_RC proc_pid(NITAB *pHdl, NI_XHDL *x, const unsigned char *data, int dataLen) {
  static const char func[] = "NiBufIProcMsg";
  // The pid is accepted only at step 0 of a running transfer and must carry at least 4 bytes;
  // extra bytes are ignored.
  if (x->mStat != NIBUF_STAT_SENDING || x->mpSendHdl == nullptr || dataLen < 4 || x->mSendHdlStep != 0)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: invalid internal state (hdl %d;%d;%p;%d<%d)", func, pHdl->mHdl, x->mStat,
                     static_cast<void *>(x->mpSendHdl), dataLen, 4);
  int pid = 0;
  memcpy(&pid, data, sizeof pid);
  NITAB *p = x->mpSendHdl;
  // The slot may have been closed, or even taken again, since the offer.
  if (NiIGetHdl(x->mSendHdlNo) != p) {
    const NI_HDL no = x->mSendHdlNo;
    NiBufIEndTransfer(pHdl, x);
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: hdl %d to pass is closed", func, no);
  }
  // The ready part is flushed with time-out 0. Anything short of a complete flush, NIETIMEOUT
  // included, gives the transfer up.
  if (x->mpCurrOut != nullptr && NiBufISendReadyQueue(pHdl, x, 0) != KUV_O_K) {
    // The descriptors must follow what was already sent, not split a message.
    NiBufIEndTransfer(pHdl, x);
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: out-queue of hdl %d not empty before sending sockets", func, pHdl->mHdl);
  }
  NiIHdlTrc(pHdl, 2, "%s: sending hdl %d over hdl %d to pid %d\n", func, p->mHdl, pHdl->mHdl, pid);
  NI_RC rc = KUV_O_K;
  // Handle types NI_RI_LISTEN and NI_INITIAL_RIL are refused with NIEINVAL here, after the offer
  // already went out.
  if (p->mType == NI_RI_LISTEN || p->mType == NI_INITIAL_RIL) {
    const NI_HDL no = p->mHdl;
    NiBufIEndTransfer(pHdl, x);
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: invalid type of hdl %d", func, no);
  }
  // A listen handle sends its Unix socket before its IP socket, each only if open. The receiver's
  // store_socket picks a slot by family, so the order is not relied on there.
  if (!NiIIsConnKind(p)) {
    if (p->lis.mUDSocket.socketNo != NI_INVALID_SOCK)
      rc = NiBufISendSocket(pHdl, x, &p->lis.mUDSocket, pid);
    if (rc == KUV_O_K && p->lis.mIPSocket.socketNo != NI_INVALID_SOCK)
      rc = NiBufISendSocket(pHdl, x, &p->lis.mIPSocket, pid);
  } else {
    rc = NiBufISendSocket(pHdl, x, &p->con.mSocket, pid);
  }
  // NiBufISendSocket has already ended the transfer on failure.
  if (rc != KUV_O_K)
    return rc;
  // Step 1: the descriptors are out, and only the receipt is accepted now.
  x->mSendHdlStep = 1;
  NiIHdlTrc(pHdl, 3, "%s: sent hdl %d successfully\n", func, p->mHdl);
  return NIEOPCODE;
}

// Sender: the receipt; the passed handle is spent in this process.
NI_RC proc_received(NITAB *pHdl, NI_XHDL *x) {
  static const char func[] = "NiBufIProcMsg";
  if (x->mStat != NIBUF_STAT_SENDING || x->mpSendHdl == nullptr || x->mSendHdlStep != 1)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: invalid internal state (hdl %d;%d;%p)", func, pHdl->mHdl, x->mStat,
                     static_cast<void *>(x->mpSendHdl));
  NITAB *p = x->mpSendHdl;
  // The NIEPASSED mark is stored only if the slot still holds the same handle and it is a buffered
  // connection. Later calls on it in this process then fail with that code.
  if (NiIGetHdl(x->mSendHdlNo) == p && NiIIsConnKind(p) && p->con.mpXhdl != nullptr) {
    NiIErrSet(NIEPASSED, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(p), nullptr, "%s:  passed by hdl %d", func,
              pHdl->mHdl);
    // Success is judged by NiBufISetError echoing NIEPASSED; any other result ends the transfer
    // and is returned.
    NI_RC rc = NiBufISetError(p, p->con.mpXhdl, NIEPASSED);
    if (rc != NIEPASSED) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: NiBufISetError failed (rc=%d)\n", func, rc);
      NiBufIEndTransfer(pHdl, x);
      return rc;
    }
  }
  // Drops the NIEPASSED error information set above from the thread, so consuming the receipt
  // leaves no error behind.
  ErrClear();
  NiBufIEndTransfer(pHdl, x);
  return NIEOPCODE;
}

} // namespace

// Any opcode other than 8 or 5 is handled as the receipt, so callers must pass only 5, 6 or 8.
NI_RC NiBufIProcPassing(NITAB *pHdl, NI_XHDL *x, int opcode, const unsigned char *data, int dataLen) {
  if (opcode == NI_OPCODE_HDL_OFFER)
    return proc_offer(pHdl, x, data, dataLen);
  if (opcode == NI_OPCODE_HDL_PID)
    return proc_pid(pHdl, x, data, dataLen);
  return proc_received(pHdl, x);
}

NI_RC NiBufISendSocket(NITAB *pHdl, NI_XHDL *x, SI_SOCK *pSock, int pid) {
  static const char func[] = "NiBufISendSocket";
  SI_RC sirc;
  do {
    // Sent over this handle's own connection socket, with the pid given as a pointer-sized value.
    // Interrupted calls are retried.
    sirc = SiSendSocket(&pHdl->con.mSocket, pSock, reinterpret_cast<void *>(static_cast<intptr_t>(pid)));
  } while (sirc == SI_EINTR);
  if (sirc == SI_OK)
    return KUV_O_K;
  // Every failure ends the transfer here, so callers only pass the code on.
  NiBufIEndTransfer(pHdl, x);
  return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                   "%s: SiSendSocket failed (sirc=%d) for sock %d over hdl %d", func, sirc, pSock->socketNo,
                   pHdl->mHdl);
}

namespace {

// A received socket into the new handle, where one of its kind fits.
NI_RC store_socket(NITAB *n, const SI_SOCK &s, const char *func) {
  // Only stream sockets of an IP or Unix family can fit.
  const bool ip = s.family == SI_AF_INET || s.family == SI_AF_INET6;
  bool fits = s.type == SI_SOCK_STREAM && (ip || s.family == SI_AF_UNIX);
  SI_SOCK *slot = nullptr;
  // A listen handle takes the socket into the slot matching its family. That slot must still be
  // empty, and SO_ACCEPTCONN must report that the socket is listening. The query runs on a copy
  // because the input is const.
  if (fits && n->mType == NI_INITIAL_LIS) {
    slot = ip ? &n->lis.mIPSocket : &n->lis.mUDSocket;
    int listening = 0;
    int len = sizeof listening;
    SI_SOCK probe = s;
    fits = slot->socketNo == NI_INVALID_SOCK &&
           SiGetSockOpt2(&probe, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == SI_OK && listening == 1;
  } else if (fits) {
    // A connection has a single slot, so a second socket never fits.
    slot = &n->con.mSocket;
    fits = slot->socketNo == NI_INVALID_SOCK;
  }
  if (!fits) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(n), nullptr,
              "%s: sock %d (%s; %s) does not fit hdl %d", func, s.socketNo, family_text(s.family),
              type_text(s.type), n->mHdl);
    // A socket that does not fit is closed at once so its descriptor does not leak.
    SI_SOCK doomed = s;
    SiClose(&doomed);
    return NIEINTERN;
  }
  *slot = s;
  return KUV_O_K;
}

} // namespace

NI_RC NiBufIRecvHdl(NITAB *pHdl, NI_XHDL *x, int timeout) {
  static const char func[] = "NiBufIIn";
  // Runs in ACCEPTING state, after proc_offer stored the pass data and no earlier handle is
  // waiting.
  if (x->mpAcceptedHdl != nullptr)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: mpAcceptedHdl != NULL for hdl %d", func, pHdl->mHdl);
  if (x->mpPassHdlData == nullptr)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: mpPassHdlData = NULL for hdl %d", func, pHdl->mHdl);
  // Before the first descriptor nothing is built: a time-out only means
  // "not yet", and the next call waits on.
  NI_RC rc = NiIPeek(pHdl, SI_PEEK_RD, timeout);
  if (rc == NIETIMEOUT)
    return NIETIMEOUT;
  const unsigned char *d = x->mpPassHdlData;
  const bool listen = d[1] == NI_LISTEN;
  const int count = d[5];
  NITAB *n = nullptr;
  // Every failure after the first peek goes through this lambda. It closes the half-built handle
  // and any sockets stored in it, drops the pass data, returns the connection to OK with the
  // handshake off, and sends the error to the sender.
  auto fail = [&](NI_RC code) {
    if (n != nullptr)
      NiICloseHandle(n, 0, 0);
    free(x->mpPassHdlData);
    x->mpPassHdlData = nullptr;
    NiBufISetStatus(pHdl, x, NIBUF_STAT_OK);
    if (x->mHandshake > 0)
      NiBufISetHS(pHdl, x, 0);
    // Once descriptors are due, a time-out means the transfer broke, so it becomes NIEINTERN.
    if (code == NIETIMEOUT)
      code = NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                       "%s: sockets of hdl %d not received in time", func, pHdl->mHdl);
    send_error_keep(pHdl, x, timeout, code);
    return code;
  };
  if (rc != KUV_O_K) {
    NiIHdlTrc(pHdl, 2, "%s: NiIPeek failed (rc=%d)\n", func, rc);
    return fail(rc);
  }
  rc = NiICreateHandle(&n, listen ? NI_INITIAL_LIS : NI_INITIAL_CON, pHdl->mppTrcFile);
  if (rc != KUV_O_K) {
    NiIHdlTrc(pHdl, 2, "%s: NiICreateHandle failed (rc=%d)\n", func, rc);
    // Cleared so fail does not close a handle that was never made.
    n = nullptr;
    return fail(rc);
  }
  // proc_offer already checked the count; this guards the loop.
  if (count != 1 && count != 2)
    return fail(NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                          "%s: noOfSockets = %d for hdl %d", func, count, pHdl->mHdl));
  // After the first socket, each later peek waits at least 500 ms. Example: time-out 0 peeks 0
  // then 500; 2000 stays 2000; a negative value stays as given.
  int wait = timeout;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      rc = NiIPeek(pHdl, SI_PEEK_RD, wait);
      if (rc != KUV_O_K) {
        NiIHdlTrc(pHdl, 2, "%s: NiIPeek failed (rc=%d)\n", func, rc);
        return fail(rc);
      }
    }
    // Filled in by SiRecvSocket; the invalid number shows an unset socket.
    SI_SOCK s = {NI_INVALID_SOCK, 0, 0, 0};
    SI_RC sirc;
    do {
      sirc = SiRecvSocket(&pHdl->con.mSocket, &s);
    } while (sirc == SI_EINTR);
    if (sirc != SI_OK)
      return fail(NiISystemError(sirc, SI_FN_RECVSOCKET, pHdl, &pHdl->con.mSocket, pHdl->con.mSocket.lastError,
                                 nullptr, nullptr, nullptr, func, kModule, __LINE__, 1));
    rc = store_socket(n, s, func);
    if (rc != KUV_O_K)
      return fail(rc);
    if (wait >= 0 && wait < 500)
      wait = 500;
  }

  if (pHdl->mTrace == 1)
    n->mTrace = 1;
  // d[4] is the block mode: any non-zero value sets blocking.
  rc = NiIBlockMode(n, d[4] != 0 ? 1 : 0, 0);
  if (rc != KUV_O_K) {
    NiIHdlTrc(pHdl, 2, "%s: NiIBlockMode failed (rc=%d)\n", func, rc);
    return fail(rc);
  }
  // d[1] is the state the offer carried, already limited to listen, connected or accepted.
  NiISetStat(n, d[1], func);
  if (listen) {
    // d[3] set on a listen handle makes its accepted connections buffered.
    if (d[3] == 1)
      n->lis.mpAcceptInit = NiBufIHdlInit;
    // The trace shows the IP socket's address if present, else the Unix one.
    SI_SOCK *s = n->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? &n->lis.mIPSocket : &n->lis.mUDSocket;
    const bool both = n->lis.mIPSocket.socketNo != NI_INVALID_SOCK && n->lis.mUDSocket.socketNo != NI_INVALID_SOCK;
    NiITraceSockAddr(n, s, nullptr, 0, 1, 1, 0, n->mTrace == 1 ? 1 : 2, "%s: hdl %d accepted hdl %d bound to %%s%s\n",
                     func, pHdl->mHdl, n->mHdl, both ? " (inc. UDS)" : "");
  } else {
    // d[3] makes the connection buffered. d[2] is then applied as its talk mode through the
    // ordinary handle-parameter path.
    if (d[3] == 1) {
      rc = NiBufIHdlInit(n);
      if (rc != KUV_O_K) {
        NiIHdlTrc(pHdl, 2, "%s: NiBufIHdlInit failed (rc=%d)\n", func, rc);
        return fail(rc);
      }
      NI_PARAM_DATA pd = {};
      pd.param = NIHP_TALKMODE;
      pd.datatype = NI_DT_RAW;
      pd.value.raw_val = d[2];
      unsigned char handled = 0;
      rc = NiBufISetHdlParam(n, n->con.mpXhdl, &pd, &handled);
      if (rc != KUV_O_K) {
        NiIHdlTrc(pHdl, 2, "%s: NiBufISetParam failed (rc=%d)\n", func, rc);
        return fail(rc);
      }
    }
    rc = NiIGetPeerName(n, &n->con.mSocket, &n->con.mPeerAddr, &n->con.mPeerPort, nullptr, 1);
    if (rc != KUV_O_K) {
      NiIHdlTrc(pHdl, 2, "%s: NiIGetPeerName failed (rc=%d)\n", func, rc);
      return fail(rc);
    }
    NiITracePeerAddr(n, 0, 0, 0, n->mTrace == 1 ? 1 : 2, "%s: hdl %d accepted hdl %d from %%s\n", func, pHdl->mHdl,
                     n->mHdl);
  }

  free(x->mpPassHdlData);
  x->mpPassHdlData = nullptr;
  // With no user message waiting, the ping buffer is set as a marker so the connection looks
  // readable. A real message ahead keeps its place, and NiBufGetSentHdl clears the marker.
  if (x->mpReadyIn == nullptr)
    x->mpReadyIn = &NIPING_BUFFER;
  x->mpAcceptedHdl = n;
  rc = NiBufISelUpdate(pHdl, x);
  if (rc != KUV_O_K) {
    NiIHdlTrc(pHdl, 2, "%s: NiBufISelUpdate failed (rc=%d)\n", func, rc);
    // Both effects are undone before fail closes the new handle.
    x->mpAcceptedHdl = nullptr;
    if (x->mpReadyIn == &NIPING_BUFFER)
      x->mpReadyIn = nullptr;
    return fail(rc);
  }
  // The receipt's result is ignored, and ErrClear drops any error it left. The handle is already
  // stored for collection either way.
  NiBufISendMsg(pHdl, x, timeout, NI_OPCODE_HDL_RECEIVED, nullptr, 0);
  ErrClear();
  NiBufISetHS(pHdl, x, 0);
  NiBufISetStatus(pHdl, x, NIBUF_STAT_OK);
  // NIEACCEPT: the handle now waits for NiBufGetSentHdl.
  return NIEACCEPT;
}

NI_RC NiBufSendHandle(NI_HDL hdl, NI_HDL sendHdl, int timeout, unsigned char settings) {
  static const char func[] = "NiBufSendHandle";
  NITAB *h = nullptr;
  // The carrying handle must be a connection; the handle to pass may be of any kind.
  if (NiIConnKindHdl(hdl, kModule, func, &h) != KUV_O_K)
    return NIEINVAL;
  NITAB *p = NiIGetHdl(sendHdl);
  if (p == nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: invalid hdl %d", func,
                     sendHdl);
  NI_XHDL *x = nullptr;
  NI_RC rc = pass_xhdl(h, &x);
  if (rc != KUV_O_K)
    return rc;
  // Only connections marked able to pass handles may carry one; the message names the socket's
  // family and type.
  if (x->mSendHdlPossible == 0)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(h), nullptr, "%s: got nonlocal hdl %d (%s; %s)",
                     func, hdl, family_text(h->con.mSocket.family), type_text(h->con.mSocket.type));
  rc = check_peer(h, func);
  if (rc != KUV_O_K)
    return rc;
  // The ready part is flushed first. A time-out is only traced, and the offer queues behind what
  // remains.
  if (x->mpCurrOut != nullptr) {
    rc = NiBufISendReadyQueue(h, x, timeout);
    if (rc == NIETIMEOUT) {
      NiIHdlTrc(h, 2, "%s: pending data in out-queue\n", func);
    } else if (rc != KUV_O_K) {
      NiIHdlTrc(h, 2, "%s: NiBufISendReadyQueue failed (rc=%d)\n", func, rc);
      return rc;
    }
  }
  // Unread input is only warned about; it does not stop the transfer.
  if (x->mpFragIn != nullptr && x->mpFragIn->len > 0)
    DpTrcWarnAt(*NiIHdlTf(h), kModule, __LINE__, "%s: pending data in in-queue\n", func);
  // If an earlier transfer is still recorded, the out-queue is emptied before its fields are
  // overwritten; failure or time-out is returned.
  if (x->mpSendHdl != nullptr) {
    rc = NiBufIEmptyOutQueue(h, x, timeout);
    if (rc != KUV_O_K)
      return rc;
  }

  x->mpSendHdl = p;
  x->mSendHdlNo = sendHdl;
  x->mSendHdlStep = 0;
  NiIHdlTrc(h, 2, "%s: starting transfer of hdl %d over hdl %d\n", func, sendHdl, hdl);
  // Pass data layout: [1] handle type, [2] talk mode, [3] buffered flag, [4] block mode, [5]
  // socket count; [0] stays 0.
  unsigned char data[NI_PASS_DATA_LEN] = {};
  data[1] = p->mType;
  if (NiIIsConnKind(p))
    data[5] = 1;
  else
    data[5] = static_cast<unsigned char>((p->lis.mUDSocket.socketNo != NI_INVALID_SOCK ? 1 : 0) +
                                         (p->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? 1 : 0));
  if (settings == 1) {
    if (NiIIsConnKind(p) && p->con.mpXhdl != nullptr) {
      data[3] = 1;
      data[2] = p->con.mpXhdl->mTalkmode;
    } else {
      data[3] = !NiIIsConnKind(p) && p->lis.mpAcceptInit == NiBufIHdlInit ? 1 : 0;
    }
    data[4] = p->mBlockMode;
  } else {
    // Without settings, the receiver gets a buffered, message-mode handle, and block mode 0 leaves
    // it non-blocking.
    data[2] = NI_MESG_IO;
    data[3] = 1;
  }
  // SENDING is set before the offer goes out, so the pid answer finds the state it requires.
  NiBufISetStatus(h, x, NIBUF_STAT_SENDING);
  NiBufISetHS(h, x, 1);
  rc = NiBufISendMsg(h, x, timeout, NI_OPCODE_HDL_OFFER, data, sizeof data);
  if (rc != KUV_O_K) {
    NiBufIEndTransfer(h, x);
    return rc;
  }
  rc = NiBufIFinishHandshake(h, x, timeout);
  if (rc == KUV_O_K || rc == NIETIMEOUT || rc == NIEACCEPT)
    return rc == KUV_O_K && x->mpSendHdl == nullptr ? KUV_O_K : NIETIMEOUT;
  if (rc == NIEPING) {
    // A pong that arrived meanwhile is kept as the ping marker for NiBufGetSentHdl to report; the
    // transfer runs on.
    if (x->mpReadyIn == nullptr)
      x->mpReadyIn = &NIPING_BUFFER;
    return NIETIMEOUT;
  }
  // The receiver refused, vanished or broke the exchange: given up here, and
  // the connection keeps the failure for its next call.
  NiBufIEndTransfer(h, x);
  NiBufISetError(h, x, rc);
  return rc;
}

NI_RC NiBufGetSentHdl(NI_HDL hdl, int timeout, NI_HDL *pOutHdl) {
  static const char func[] = "NiBufGetSentHdl";
  NITAB *h = nullptr;
  if (NiIConnKindHdl(hdl, kModule, func, &h) != KUV_O_K)
    return NIEINVAL;
  if (pOutHdl == nullptr)
    return NiIParamInvalid(kModule, func, "pOutHandle == NULL");
  NI_XHDL *x = nullptr;
  NI_RC rc = pass_xhdl(h, &x);
  if (rc != KUV_O_K)
    return rc;
  // A handle that came behind a message waits until the message is taken.
  if (x->mpReadyIn != nullptr && x->mpReadyIn != &NIPING_BUFFER)
    return NIETIMEOUT;
  if (x->mpAcceptedHdl == nullptr) {
    // The marker without a handle stands for a pong: it is consumed, the select state is
    // refreshed, and NIEPING is returned.
    if (x->mpReadyIn == &NIPING_BUFFER) {
      x->mpReadyIn = nullptr;
      rc = NiBufISelUpdate(h, x);
      if (rc != KUV_O_K)
        NiIHdlTrc(h, 2, "%s: NiBufISelUpdate failed (rc=%d)\n", func, rc);
      return NIEPING;
    }
    rc = NiBufITryToRead(h, x, timeout);
    // The handshake is driven only while no message is ready, so a user message is never
    // overtaken.
    if (rc == KUV_O_K && x->mHandshake != 0 && x->mpReadyIn == nullptr)
      rc = NiBufIFinishHandshake(h, x, timeout);
    if (rc == NIETIMEOUT || rc == NIEPING)
      return rc;
    // Other failures are stored on the connection, and NiBufISetError's result is returned.
    if (rc != KUV_O_K && rc != NIEACCEPT)
      return NiBufISetError(h, x, rc);
  }
  // Checked again after reading, because a user message may have arrived ahead of the handle.
  if (x->mpAcceptedHdl == nullptr || (x->mpReadyIn != nullptr && x->mpReadyIn != &NIPING_BUFFER))
    return NIETIMEOUT;
  *pOutHdl = x->mpAcceptedHdl->mHdl;
  // The caller now holds the handle number; the connection keeps no reference.
  x->mpAcceptedHdl = nullptr;
  if (x->mpReadyIn == &NIPING_BUFFER)
    x->mpReadyIn = nullptr;
  // Refreshes the select state so the connection stops looking readable; this call's result is
  // what the caller gets.
  return NiBufISelUpdate(h, x);
}
