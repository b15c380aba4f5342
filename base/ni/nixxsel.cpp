// NI select sets over the socket selectors.
#include "base/ni/nixxsel.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <new>

#include "base/dptrc/dptrc.h"
#include "base/ni/nibuf.h"
#include "base/ni/nixxri.h"

// These are public flag values for callers of NiSelSet and NiSelClear: read and write use the
// selector's own bits, and connect uses the set's bit.
unsigned char NISEL_READ = SISEL::READ;
unsigned char NISEL_WRITE = SISEL::WRITE;
unsigned char NISEL_CONNECT = NISEL::CONNECT;

namespace {

const char kModule[] = "base/ni/nixxsel";
// Bounds the selectInt retries within one select call; once this many tries still end in a recall,
// the call returns and the recall is counted and traced instead.
constexpr int kMaxRecalls = 20000;
constexpr unsigned char kAllBits = 255;
// A listen handle's CONNECT interest is placed on each listen socket as read plus read-priority,
// because an incoming connection shows up as readability.
constexpr unsigned char kListenSockMode = SISEL::READ | SISEL::READ_PRI;
// The select-mismatch mark in the handle record's mSelStat.
constexpr unsigned char kMismatchMark = 0x01;

// Process-wide; they only feed names and traces.
unsigned char nextName = 0;
// recallCnt counts consecutive select calls that ended still recalling, and recallCntTotal counts
// all of them; recallNextTrace is the recallCnt at which the next level-1 trace is written (1000,
// then 100000, then 1000000), and recallMode tags those traces.
unsigned recallCnt = 0;
unsigned recallCntTotal = 0;
unsigned recallMode = 0;
unsigned recallNextTrace = 1000;

NI_RC warn_param(const char *func, const char *test) {
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                   test);
}

// The record of a valid handle, or null with NIEINVAL recorded.
NITAB *check_hdl(int hdl, const char *func) {
  // An hdl of -1 is logged at info level only, while any other unknown handle is logged as a
  // warning.
  NITAB *h = NiIGetHdl(hdl);
  if (h == nullptr)
    NiIErrSet(NIEINVAL, kModule, __LINE__, hdl == -1 ? NI_TRC_INFO : NI_TRC_WARN, nullptr, nullptr,
              "%s: invalid hdl %d", func, hdl);
  return h;
}

bool is_listen(const NITAB *h) { return h->mType == NI_LISTEN || h->mType == NI_RI_LISTEN; }

NI_XHDL *xhdl_of(const NITAB *h) { return is_listen(h) ? nullptr : h->con.mpXhdl; }

// The sockets behind a handle, in the order the set touches them.
int sockets_of(NITAB *h, SI_SOCK *out[2]) {
  int n = 0;
  if (h->mType == NI_LISTEN || h->mType == NI_RI_LISTEN) {
    if (h->lis.mIPSocket.socketNo != NI_INVALID_SOCK)
      out[n++] = &h->lis.mIPSocket;
    if (h->mType == NI_LISTEN && h->lis.mUDSocket.socketNo != NI_INVALID_SOCK)
      out[n++] = &h->lis.mUDSocket;
    return n;
  }
  out[n++] = &h->con.mSocket;
  return n;
}

unsigned char listen_bits(unsigned char sockBits) {
  // Any read or read-priority bit on a listen socket becomes CONNECT; for example READ gives
  // CONNECT, and WRITE alone gives 0.
  return (sockBits & (SISEL::READ | SISEL::READ_PRI)) != 0 ? NISEL::CONNECT : 0;
}

// The error of a selector call on one handle as NI error information.
int member_error(int sirc, const char *func, const char *op, int hdl, bool internalKnown) {
  // SI_EINVAL means that the socket is not in the selector. internalKnown decides whether
  // SI_EINTERN gets the "internal error" text or falls through to the "unknown error" text with
  // its code.
  if (sirc == SI_EINVAL)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr,
                     "%s: %s failed for hdl %d; handle not member of set", func, op, hdl);
  if (sirc == SI_EINTERN && internalKnown)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr,
                     "%s: %s failed for hdl %d; internal error", func, op, hdl);
  return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr,
                   "%s: %s failed for hdl %d; unknown error %d", func, op, hdl, sirc);
}

int set_error(int sirc, const char *func, const char *op) {
  if (sirc == SI_EINTERN)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: %s failed; internal error",
                     func, op);
  return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: %s failed; unknown error %d",
                   func, op, sirc);
}

char flag_char(bool on, char c) { return on ? c : '-'; }

// Calls op on each socket of the handle until it fails or asks to stop
// (*stop); a failure becomes NI error information.
template <class Op>
int each_socket(NITAB *h, const char *func, const char *opName, bool internalKnown, Op op) {
  SI_SOCK *socks[2];
  const int n = sockets_of(h, socks);
  bool stop = false;
  // The loop stops at the first failing socket, so on a listen handle whose IP socket fails, the
  // UD socket is left unchanged.
  for (int i = 0; i < n && !stop; ++i) {
    SI_RC sirc = op(socks[i], &stop);
    if (sirc != SI_OK)
      return member_error(sirc, func, opName, h->mHdl, internalKnown);
  }
  return KUV_O_K;
}

} // namespace

NISEL::~NISEL() = default;

// ---- creation and destruction ----------------------------------------------------------------

NISEL_IMPL *NISEL_IMPL::createSet(const unsigned char *pImpl) {
  static const char func[] = "NiSelICreateSet";
  // nothrow turns an allocation failure into a null return with NIEINTERN recorded, instead of an
  // exception.
  NISEL_IMPL *set = new (std::nothrow) NISEL_IMPL();
  if (set == nullptr) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: new failed for %d bytes", func,
              static_cast<int>(sizeof(NISEL_IMPL)));
    return nullptr;
  }
  SI_RC sirc = set->addSpecImpl(pImpl);
  if (sirc != SI_OK) {
    // The half-built set is deleted before the failure is recorded, so the caller only ever
    // receives a complete set or null.
    delete set;
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: addSpecImpl failed (sirc=%d)",
              func, sirc);
    return nullptr;
  }
  // owner must be set before registering, because every callback reaches the slots and lists
  // through it.
  set->cbFuncs.owner = set;
  set->mSpec->regCBFunc(&set->cbFuncs);
  // The name is the hex value of a process-wide unsigned char counter, so after FF the names start
  // again at 0 and two sets can share a name.
  snprintf(set->name, sizeof set->name, "%X", static_cast<unsigned>(nextName));
  ++nextName;
  NiITrc(3, &tf, "%s: new set%s\n", func, set->name);
  return set;
}

NISEL_IMPL::~NISEL_IMPL() {
  if (mSpec != nullptr) {
    // The callbacks are unregistered first, so the selector can no longer write into slots, which
    // is freed below.
    mSpec->regCBFunc(nullptr);
    // The buffered handles forget the set; the selector goes with the base.
    for (unsigned i = 0; slots != nullptr && i < maxEntries; ++i) {
      NITAB *h = slots[i].hdl != -1 ? NiIGetHdl(slots[i].hdl) : nullptr;
      NI_XHDL *x = h != nullptr ? xhdl_of(h) : nullptr;
      if (x != nullptr && x->mpSel == this)
        NiBufISelRemove(h, x, this, 0);
    }
  }
  free(slots);
  slots = nullptr;
}

int NISEL_IMPL::init(unsigned maxSockets) {
  static const char func[] = "NiSelIInit";
  // A set without a selector is treated as an internal error rather than being dereferenced.
  SI_RC sirc = mSpec != nullptr ? mSpec->init(maxSockets) : SI_EINTERN;
  switch (sirc) {
  case SI_OK:
    break;
  case SI_EINVAL:
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: param maxSockets invalid (%d)",
                     func, static_cast<int>(maxSockets));
  case SI_EINTERN:
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: internal error", func);
  case SI_EMEMORY:
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: memory allocation failed",
                     func);
  default:
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: unknown error %d", func,
                     sirc);
  }
  if (slots == nullptr)
    return NIEINTERN; // createMsg recorded why
  NiITrc(3, &tf, "%s: size of set%s is %d\n", func, name, static_cast<int>(maxEntries));
  return KUV_O_K;
}

unsigned NISEL_IMPL::getMaxSockNo() { return mSpec != nullptr ? mSpec->getMaxSockNo() : 0; }

const char *NISEL_IMPL::getClassName() { return mSpec != nullptr ? mSpec->getClassName() : "NISEL_IMPL"; }

// From the selector's set call, SI_EINVAL is reported as the set being full, together with
// getMaxSockNo's capacity.
int NISEL_IMPL::setError(int sirc, const char *funcName, int hdl) {
  if (sirc == SI_EINVAL)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr,
                     "%s: set failed for hdl %d set%s; maxSockets reached (%d)", funcName, hdl, name,
                     static_cast<int>(getMaxSockNo()));
  if (sirc == SI_EINTERN)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr,
                     "%s: set failed for hdl %d set%s; internal error", funcName, hdl, name);
  return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr,
                   "%s: set failed for hdl %d set%s; unknown error %d", funcName, hdl, name, sirc);
}

// ---- operations on one handle ----------------------------------------------------------------

int NISEL_IMPL::set(int hdl, unsigned char mode, const void *data, unsigned char abs) {
  static const char func[] = "NiSelISet";
  NITAB *h = check_hdl(hdl, func);
  if (h == nullptr)
    return NIEINVAL;
  NiITrc(3, &tf, "%s: set flags %x\n", func, mode);
  NI_XHDL *x = xhdl_of(h);
  int rc = KUV_O_K;
  // setHdl tells the addMsg callback which handle a newly taken position belongs to. Every path
  // below resets it to -1 before returning, so positions added outside set get hdl -1.
  setHdl = hdl;
  if (is_listen(h)) {
    // A listen handle accepts only CONNECT; any other bit is refused before any socket is touched.
    if ((mode & ~NISEL::CONNECT) != 0) {
      setHdl = -1;
      return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr,
                       "%s: invalid flags for listen hdl %d", func, hdl);
    }
    SI_SOCK *socks[2];
    const int n = sockets_of(h, socks);
    const unsigned char smode = (mode & NISEL::CONNECT) != 0 ? kListenSockMode : 0;
    // The loop stops at the first failure, so a listen handle may be left with the IP socket set
    // and the UD socket not.
    for (int i = 0; i < n && rc == KUV_O_K; ++i) {
      SI_RC sirc = mSpec->set(socks[i], smode, data, abs);
      if (sirc != SI_OK)
        rc = setError(sirc, func, hdl);
    }
  } else if (x != nullptr) {
    // The buffered layer checks and maps the mode itself.
    rc = NiBufISelSet(h, x, this, mode, data, abs);
  } else if ((mode & ~(SISEL::READ | SISEL::WRITE)) != 0) {
    // An unbuffered connection accepts only READ and WRITE; CONNECT is refused.
    rc = NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr,
                   "%s: invalid flags for none listen hdl %d", func, hdl);
  } else {
    // READ also registers READ_PRI, so priority data wakes the select too; for example READ|WRITE
    // becomes READ|READ_PRI|WRITE. getMode and getStat fold READ_PRI back into READ.
    const unsigned char smode = mode | ((mode & SISEL::READ) != 0 ? SISEL::READ_PRI : 0);
    SI_RC sirc = mSpec->set(&h->con.mSocket, smode, data, abs);
    if (sirc != SI_OK)
      rc = setError(sirc, func, hdl);
  }
  setHdl = -1;
  return rc;
}

int NISEL_IMPL::clear(int hdl, unsigned char mode) {
  static const char func[] = "NiSelIClear";
  NITAB *h = check_hdl(hdl, func);
  if (h == nullptr)
    return NIEINVAL;
  NiITrc(3, &tf, "%s: clear flags %x\n", func, mode);
  NI_XHDL *x = xhdl_of(h);
  if (x != nullptr)
    return NiBufISelClear(h, x, this, mode);
  unsigned char smode;
  if (is_listen(h)) {
    if ((mode & ~NISEL::CONNECT) != 0)
      return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr,
                       "%s: invalid flags for listen hdl %d", func, hdl);
    // This applies the same mapping as set, so clearing CONNECT removes both read bits from the
    // listen sockets.
    smode = (mode & NISEL::CONNECT) != 0 ? kListenSockMode : 0;
  } else {
    if ((mode & ~(SISEL::READ | SISEL::WRITE)) != 0)
      return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr,
                       "%s: invalid flags for none listen hdl %d", func, hdl);
    smode = mode | ((mode & SISEL::READ) != 0 ? SISEL::READ_PRI : 0);
  }
  return each_socket(h, func, "clear", true, [&](SI_SOCK *s, bool *) { return mSpec->clear(s, smode); });
}

int NISEL_IMPL::remove(int hdl, unsigned char loopFlag) {
  static const char func[] = "NiSelIRemove";
  NITAB *h = check_hdl(hdl, func);
  if (h == nullptr)
    return NIEINVAL;
  NI_XHDL *x = xhdl_of(h);
  // The buffered layer is told first; if it fails, the sockets stay in the selector and the error
  // is returned.
  if (x != nullptr) {
    NI_RC rc = NiBufISelRemove(h, x, this, loopFlag);
    if (rc != KUV_O_K)
      return rc;
  }
  int rc = each_socket(h, func, "remove", true, [&](SI_SOCK *s, bool *) { return mSpec->remove(s, loopFlag); });
  if (rc == KUV_O_K)
    NiITrc(3, &tf, "%s: removed hdl %d\n", func, hdl);
  return rc;
}

int NISEL_IMPL::removeAll() {
  static const char func[] = "NiSelIRemoveAll";
  if (mSpec == nullptr)
    return KUV_O_K;
  // Only buffered handles that still point at this set are told, so a handle that has since moved
  // to another set is not detached from it.
  for (unsigned i = 0; slots != nullptr && i < maxEntries; ++i) {
    if (slots[i].hdl == -1)
      continue;
    NITAB *h = NiIGetHdl(slots[i].hdl);
    NI_XHDL *x = h != nullptr ? xhdl_of(h) : nullptr;
    if (x != nullptr && x->mpSel == this) {
      NI_RC rc = NiBufISelRemove(h, x, this, 0);
      if (rc != KUV_O_K)
        return rc;
    }
  }
  SI_RC sirc = mSpec->removeAll();
  if (sirc != SI_OK)
    return set_error(sirc, func, "removeAll");
  return KUV_O_K;
}

int NISEL_IMPL::getMode(int hdl, unsigned char *mode) {
  static const char func[] = "NiSelIGetMode";
  NITAB *h = check_hdl(hdl, func);
  if (h == nullptr)
    return NIEINVAL;
  NI_XHDL *x = xhdl_of(h);
  if (x != nullptr)
    return NiBufISelGetMode(h, x, this, mode);
  SI_SOCK *socks[2];
  const int n = sockets_of(h, socks);
  *mode = 0;
  if (n == 0)
    return KUV_O_K;
  // Only the first socket is asked: set and clear give both listen sockets the same mode, so the
  // first stands for both. For example, READ_PRI|WRITE on a connection comes back as READ|WRITE.
  unsigned char m = 0;
  SI_RC sirc = mSpec->getMode(socks[0], &m);
  if (sirc != SI_OK)
    return member_error(sirc, func, "getMode", hdl, false);
  if (is_listen(h))
    *mode = listen_bits(m);
  else
    *mode = (m & SISEL::READ_PRI) != 0 ? static_cast<unsigned char>((m & ~SISEL::READ_PRI) | SISEL::READ) : m;
  return KUV_O_K;
}

int NISEL_IMPL::getStat(int hdl, unsigned char *stat) {
  static const char func[] = "NiSelIGetStat";
  NITAB *h = check_hdl(hdl, func);
  if (h == nullptr)
    return NIEINVAL;
  NI_XHDL *x = xhdl_of(h);
  unsigned char s = 0;
  if (x != nullptr) {
    NI_RC rc = NiBufISelGetStat(h, x, this, &s);
    if (rc != KUV_O_K)
      return rc;
  } else {
    SI_SOCK *socks[2];
    const int n = sockets_of(h, socks);
    // A listen handle tries its sockets in turn until one reports something; a connection stops
    // after its single socket.
    for (int i = 0; i < n; ++i) {
      SI_RC sirc = mSpec->getStat(socks[i], &s);
      if (sirc != SI_OK)
        return member_error(sirc, func, "getStat", hdl, false);
      if (!is_listen(h) || s != 0)
        break;
    }
    if (is_listen(h))
      s = listen_bits(s);
    else if ((s & SISEL::READ_PRI) != 0)
      s = static_cast<unsigned char>((s & ~SISEL::READ_PRI) | SISEL::READ);
  }
  *stat = s & (SISEL::READ | SISEL::WRITE | NISEL::CONNECT);
  return KUV_O_K;
}

unsigned char NISEL_IMPL::isMember(int hdl) {
  NITAB *h = check_hdl(hdl, "NiSelIIsMember");
  if (h == nullptr)
    return 0;
  NI_XHDL *x = xhdl_of(h);
  if (x != nullptr)
    return NiBufISelIsMember(h, x, this);
  SI_SOCK *socks[2];
  if (sockets_of(h, socks) == 0)
    return 0;
  // Membership is read from the first socket only; a listen handle with no valid socket is never a
  // member.
  return mSpec->isMember(socks[0]) ? 1 : 0;
}

int NISEL_IMPL::getData(int hdl, const void **data) {
  static const char func[] = "NiSelIGetData";
  NITAB *h = check_hdl(hdl, func);
  if (h == nullptr)
    return NIEINVAL;
  *data = nullptr;
  // The walk stops at the first socket holding non-null data, so a listen handle reports the IP
  // socket's data unless that is null.
  return each_socket(h, func, "getData", false, [&](SI_SOCK *s, bool *stop) {
    SI_RC sirc = mSpec->getData(s, data);
    *stop = *data != nullptr;
    return sirc;
  });
}

int NISEL_IMPL::setData(int hdl, const void *data) {
  static const char func[] = "NiSelISetData";
  NITAB *h = check_hdl(hdl, func);
  if (h == nullptr)
    return NIEINVAL;
  // The same data is stored on every socket of the handle.
  return each_socket(h, func, "setData", false, [&](SI_SOCK *s, bool *) { return mSpec->setData(s, data); });
}

// ---- the lists -------------------------------------------------------------------------------

bool NISEL_IMPL::isFree(int pos) const {
  const SLOT &s = slots[pos];
  return s.hdl == -1 && s.next == -1 && s.prev == -1;
}

bool NISEL_IMPL::isListed(const LIST &list, int pos) const {
  // A non-head position counts as listed whenever it has a predecessor, so this cannot tell which
  // list that predecessor belongs to.
  return list.first == pos || slots[pos].prev != -1;
}

void NISEL_IMPL::listInsert(LIST *list, int pos) {
  if (slots == nullptr || pos < 0 || static_cast<unsigned>(pos) >= maxEntries)
    return;
  SLOT &s = slots[pos];
  // A position already linked into either list, or at the head of either, is left alone, so each
  // position is in at most one list at a time.
  if (s.next != -1 || s.prev != -1 || selList.first == pos || readyList.first == pos)
    return;
  // Insertion is at the head. For example, with first 3, inserting 5 gives 5→3, slots[3].prev 5
  // and count one higher.
  s.next = list->first;
  if (list->first != LIST_NULL_VAL)
    slots[list->first].prev = pos;
  s.prev = -1;
  list->first = pos;
  ++list->count;
  NiITrc(3, &tf, "%s: add hdl %d [%d] to %s-list (%d) of set%s\n", "NiSelIListInsert", s.hdl, pos, listName(list),
         list->count, name);
}

void NISEL_IMPL::listRemove(LIST *list, int pos) {
  static const char func[] = "NiSelIListRemove";
  if (slots == nullptr || pos < 0 || static_cast<unsigned>(pos) >= maxEntries)
    return;
  SLOT &s = slots[pos];
  // Nothing happens for an empty list or for a position that is neither linked nor the head.
  if (list->count == 0 || (s.next == -1 && s.prev == -1 && list->first != pos))
    return;
  // A position with a successor but no predecessor that is not the head is inconsistent; its
  // dangling successor link is cut and the list is left as it is.
  if (s.prev == -1 && list->first != pos) {
    NiITrcErr(kModule, __LINE__, &tf, "%s: internal status error (%d;%d)\n", func, pos, list->first);
    s.next = -1;
    return;
  }
  // The cursor advances before the unlink, while slots[pos].next is still intact, so a walk
  // through next2 goes on from the following position.
  if (cursor == pos)
    incNext();
  if (s.prev != -1)
    slots[s.prev].next = s.next;
  else
    list->first = s.next;
  if (s.next != -1)
    slots[s.next].prev = s.prev;
  s.next = s.prev = -1;
  --list->count;
  NiITrc(3, &tf, "%s: remove hdl %d [%d] from %s-list (%d) of set%s\n", func, s.hdl, pos, listName(list),
         list->count, name);
}

// ---- callbacks of the selector ---------------------------------------------------------------

void NISEL_IMPL::CB_FUNCS_IMPL::createMsg(unsigned count) {
  static const char func[] = "NiSelICreateMsg";
  // The selector calls this with its capacity when it is initialised; the old slot array is
  // replaced and every new slot starts free.
  free(owner->slots);
  // maxEntries is zeroed before the malloc, so after a failed allocation no code indexes past the
  // null array. A count of 0 still allocates one slot, so slots is non-null while maxEntries stays
  // 0.
  owner->maxEntries = 0;
  owner->slots = static_cast<SLOT *>(malloc(sizeof(SLOT) * (count == 0 ? 1 : count)));
  if (owner->slots == nullptr) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: new failed for %d*%d bytes", func,
              static_cast<int>(count), static_cast<int>(sizeof(SLOT)));
    return;
  }
  for (unsigned i = 0; i < count; ++i)
    owner->slots[i] = SLOT{-1, -1, -1};
  owner->maxEntries = count;
}

void NISEL_IMPL::CB_FUNCS_IMPL::addMsg(unsigned pos) {
  static const char func[] = "NiSelIAddMsg";
  if (owner->slots == nullptr || pos >= owner->maxEntries)
    return;
  SLOT &s = owner->slots[pos];
  // An occupied target is only traced; it is then overwritten with the handle from setHdl.
  if (!owner->isFree(static_cast<int>(pos)))
    NiITrcErr(kModule, __LINE__, &tf, "%s: internal status error (hdl %d;%d)\n", func, s.hdl, static_cast<int>(pos));
  s = SLOT{owner->setHdl, -1, -1};
  if (s.hdl != -1)
    NiITrc(3, &tf, "%s: added hdl %d to set%s\n", func, s.hdl, owner->name);
}

// The selector moved an entry from one position to another. Its slot is copied, the old position
// freed, and the links, list heads and cursor repointed. Example: list 5→2 moved from 2 to 0 sets
// slots[5].next to 0, and slots[0].prev stays 5.
void NISEL_IMPL::CB_FUNCS_IMPL::moveMsg(unsigned from, unsigned to) {
  static const char func[] = "NiSelIMoveMsg";
  NISEL_IMPL *o = owner;
  if (o->slots == nullptr || from >= o->maxEntries || to >= o->maxEntries)
    return;
  if (!o->isFree(static_cast<int>(to)))
    NiITrcErr(kModule, __LINE__, &tf, "%s: internal status error (hdl %d;%d)\n", func, o->slots[to].hdl,
              static_cast<int>(to));
  SLOT e = o->slots[from];
  o->slots[to] = e;
  o->slots[from] = SLOT{-1, -1, -1};
  const int f = static_cast<int>(from), t = static_cast<int>(to);
  // A slot without a predecessor may head either list, so both heads are checked.
  if (e.prev == -1) {
    if (o->selList.first == f)
      o->selList.first = t;
    if (o->readyList.first == f)
      o->readyList.first = t;
  } else {
    o->slots[e.prev].next = t;
  }
  if (e.next != -1)
    o->slots[e.next].prev = t;
  if (o->cursor == f)
    o->cursor = t;
}

void NISEL_IMPL::CB_FUNCS_IMPL::removeMsg(unsigned pos) {
  static const char func[] = "NiSelIRemoveMsg";
  NISEL_IMPL *o = owner;
  if (o->slots == nullptr || pos >= o->maxEntries)
    return;
  const int p = static_cast<int>(pos);
  SLOT &s = o->slots[p];
  // Only a position that is linked or heads a list needs unlinking before it is freed.
  if (s.next != -1 || s.prev != -1 || o->selList.first == p || o->readyList.first == p) {
    NITAB *h = s.hdl != -1 ? NiIGetHdl(s.hdl) : nullptr;
    if (o->readyList.first == p || (h != nullptr && xhdl_of(h) != nullptr)) {
      // The buffered layer takes a position out of the ready list before
      // its socket goes.
      if (o->readyList.count > 0 && o->isListed(o->readyList, p) && o->selList.first != p) {
        NiITrcErr(kModule, __LINE__, &tf, "%s: internal status error (hdl %d;%d)\n", func, s.hdl, p);
        o->listRemove(&o->readyList, p);
      }
    }
    o->listRemove(&o->selList, p);
  }
  s = SLOT{-1, -1, -1};
}

void NISEL_IMPL::CB_FUNCS_IMPL::resetMsg() {
  static const char func[] = "NiSelIResetMsg";
  NISEL_IMPL *o = owner;
  // After the selector is cleared, the select list and the walk start over; the ready list should
  // already be empty, and if not it is traced and dropped.
  o->selList = LIST{};
  o->cursor = -1;
  o->inReadyList = 0;
  if (o->readyList.count != 0 || o->readyList.first != LIST_NULL_VAL) {
    NiITrcErr(kModule, __LINE__, &tf, "%s: internal status error (%d;%d)\n", func, o->readyList.first,
              o->readyList.count);
    o->readyList = LIST{};
  }
  for (unsigned i = 0; o->slots != nullptr && i < o->maxEntries; ++i)
    o->slots[i] = SLOT{-1, -1, -1};
}

// The selector reports the position of the socket it is handing out; selectInt reads selPos right
// after each next call to find that socket's slot.
void NISEL_IMPL::CB_FUNCS_IMPL::selectMsg(unsigned pos) { owner->selPos = pos; }

void NISEL_IMPL::CB_FUNCS_IMPL::dumpEntryMsg(FILE *file, int pos) {
  // A negative position asks for the column header only.
  if (pos < 0) {
    fprintf(file, " | handle  prv nxt | t");
    return;
  }
  NISEL_IMPL *o = owner;
  if (o->slots == nullptr || static_cast<unsigned>(pos) >= o->maxEntries)
    return;
  const SLOT &s = o->slots[pos];
  fprintf(file, " | hdl %-3d %3d %3d |", s.hdl, s.prev, s.next);
  NITAB *h = NiIGetHdl(s.hdl);
  if (h == nullptr) {
    fprintf(file, " -");
    return;
  }
  char letter;
  // The letter gives the handle kind for the dump: L listen, R reverse-invoke listen, W connect
  // wait, C connected or accepted, D datagram, E any other type.
  switch (h->mType) {
  case NI_LISTEN:
    letter = 'L';
    break;
  case NI_RI_LISTEN:
    letter = 'R';
    break;
  case NI_CONN_WAIT:
    letter = 'W';
    break;
  case NI_CONNECTED:
  case NI_ACCEPTED:
    letter = 'C';
    break;
  case NI_DG_CONNECTED:
  case NI_DG_UNCONNECTED:
    letter = 'D';
    break;
  default:
    letter = 'E';
    break;
  }
  fprintf(file, " %c %x ", letter, h->mType);
  NI_XHDL *x = xhdl_of(h);
  if ((letter == 'W' || letter == 'C') && x != nullptr)
    NiBufISelDump(h, x, file);
}

void NISEL_IMPL::dump(FILE *file) {
  fprintf(file, "NISEL set %p (%s)\n", static_cast<void *>(static_cast<NISEL *>(this)), name);
  fprintf(file,
          "select list   : %d (%d)\nready list    : %d (%d)\nnext          : %d (%c)\nset handle    : %d (-1)\n"
          "sel handle    : %d\nmax entries   : %d\nRI servers    : %d\n",
          selList.first, selList.count, readyList.first, readyList.count, cursor, inReadyList == 1 ? 'b' : 's',
          setHdl, static_cast<int>(selPos), static_cast<int>(maxEntries), static_cast<int>(riServers));
  if (mSpec != nullptr)
    mSpec->dump(file);
}

// ---- select and walk -------------------------------------------------------------------------

void NISEL_IMPL::clearMismatchMark(NITAB *h) { h->mSelStat &= static_cast<unsigned char>(~kMismatchMark); }

// The mark makes this return true only the first time per handle until it is cleared, so the
// mismatch trace is written once and errorCnt counts handles, not events.
bool NISEL_IMPL::markMismatch(NITAB *h) {
  if ((h->mSelStat & kMismatchMark) != 0)
    return false;
  h->mSelStat |= kMismatchMark;
  ++errorCnt;
  return true;
}

int NISEL_IMPL::select(int timeout, unsigned *count) {
  static const char func[] = "NiSelISelect";
  // errorCnt starts from 0 on each select call, so it only counts mismatches found during this
  // call.
  errorCnt = 0;
  NiITrc(3, &tf, ">>> %s: Start (timeout %d)\n", func, timeout);
  int rc = KUV_O_K;
  unsigned char recall = 0;
  int tries = 0;
  // selectInt is repeated while the selector woke up but no handle ended up listed, up to
  // kMaxRecalls tries.
  do {
    selectTry = tries;
    rc = selectInt(timeout, count, &recall);
  } while (recall == 1 && ++tries < kMaxRecalls);
  if (recall == 0) {
    recallCnt = 0;
    recallNextTrace = 1000;
    recallMode = 0;
  } else {
    // Level-1 traces come at the 1000th, 100000th and 1000000th consecutive recalling call, with
    // recallMode 1, 2 and 3. After that recallNextTrace stays 1000000, which recallCnt has already
    // passed, so only level-2 traces follow.
    if (recallCnt == recallNextTrace) {
      if (ct_level >= 1)
        NiITrc(1, &tf, "%s: select recall after %d tries (%x)\n", func, kMaxRecalls, recallMode);
      if (recallNextTrace == 1000) {
        recallNextTrace = 100000;
        recallMode = 1;
      } else if (recallNextTrace == 100000) {
        recallNextTrace = 1000000;
        recallMode = 2;
      } else {
        recallMode = 3;
      }
    } else {
      NiITrc(2, &tf, "%s: select recall after %d tries (%x/%x/%x)\n", func, kMaxRecalls, recallMode, recallCnt,
             recallCntTotal);
    }
    ++recallCnt;
    ++recallCntTotal;
  }
  NiITrc(3, &tf, "<<< %s: End rc = %d\n", func, rc);
  return rc;
}

int NISEL_IMPL::selectInt(int timeout, unsigned *count, unsigned char *recall) {
  static const char func[] = "NiSelISelectInt";
  *recall = 0;
  *count = 0;
  NiITrc(3, &tf, ">>> %s: Start\n", func);
  // The previous select list is unlinked, but the ready list is kept, because the buffered layer
  // fills it.
  for (int p = selList.first; p != -1;) {
    const int nxt = slots[p].next;
    slots[p].next = slots[p].prev = -1;
    p = nxt;
  }
  selList = LIST{};
  cursor = -1;
  inReadyList = 0;
  // Handles that are already ready turn this into a poll, so buffered data is handed out at once
  // while the sockets are still checked.
  if (readyList.count != 0) {
    timeout = 0;
    NiITrc(2, &tf, "%s: handles ready; reset timeout\n", func);
  }
  unsigned n = 0;
  const time_t start = time(nullptr);
  SI_RC sirc = mSpec->select(timeout, &n);
  NiIOverdueCheck(start, timeout);
  if (sirc != SI_OK)
    return set_error(sirc, func, "select");

  for (;;) {
    unsigned char r = 0, pr = 0, w = 0;
    const SI_SOCK *sock = nullptr;
    const void *data = nullptr;
    SI_RC nrc = mSpec->next(&r, &pr, &w, &sock, &data);
    if (sock == nullptr)
      break;
    const unsigned pos = selPos;
    const int sockNo = mSpec->getSocketNo(pos);
    // A position beyond the slot array is treated as having no handle.
    const int hdl = pos < maxEntries ? slots[pos].hdl : -1;
    NITAB *h = hdl != -1 ? NiIGetHdl(hdl) : nullptr;
    NI_XHDL *x = h != nullptr ? xhdl_of(h) : nullptr;
    // The marks are cleared only on the first try, so the retries within one select call do not
    // repeat the mismatch traces.
    if (h != nullptr && selectTry == 0)
      clearMismatchMark(h);
    // The socket's name for a trace line, made only where one is written:
    // a wait hands out its ready sockets without formatting anything.
    char what[48];
    auto name = [&]() -> const char * {
      if (hdl != -1)
        snprintf(what, sizeof what, "hdl %d/sock %d", hdl, sockNo);
      else
        snprintf(what, sizeof what, "sock %d", sockNo);
      return what;
    };
    // A socket whose handle is closed (or whose descriptor is) goes: it would
    // else be reported on every pass.
    if (nrc == SI_EINVAL_SOCK || (hdl != -1 && h == nullptr)) {
      NiITrc(1, &tf, "%s: remove closed %s\n", func, name());
      // The removal uses a copy that carries the selector's socket number, because the handle's
      // record may no longer hold it.
      SI_SOCK byNumber = *sock;
      byNumber.socketNo = sockNo;
      mSpec->remove(&byNumber, 0);
      continue;
    }
    const bool failed = nrc == SI_EINVAL || nrc == SI_EINTERN;
    if (failed)
      NiITrc(2, &tf, "%s: error detected on %s\n", func, name());
    // A socket without a handle is offered to reverse invoke when servers are counted, and a
    // nonzero answer drops it. Otherwise it is listed, so next2 reports it with hdl -1, which next
    // then skips.
    if (h == nullptr) {
      if (riServers > 0 && NiIRiSrvProcEvent(this, pos, data) != KUV_O_K)
        continue;
      listInsert(&selList, static_cast<int>(pos));
      continue;
    }
    if (x != nullptr) {
      // Events on the handle's own socket go to the buffered layer, which decides readiness
      // itself, so the position is not put on the select list here. An event on a different socket
      // number is a mismatch.
      if (sockNo == h->con.mSocket.socketNo) {
        if (failed)
          NiBufISelError(h, x, this);
        else
          NiBufISelProcess(h, x, this, pos, r != 0 || pr != 0, w != 0);
      } else {
        if (markMismatch(h))
          NiITrcErr(kModule, __LINE__, &tf, "%s: internal status error (hdl %d/sock %d !e [sock %d])\n", func, hdl,
                    sockNo, h->con.mSocket.socketNo);
        if (ct_level >= 1)
          dump(tf);
      }
      continue;
    }
    // The socket must be one the handle owns; otherwise the slot's handle now refers to other
    // sockets, and the event is dropped.
    bool mine;
    if (h->mType == NI_LISTEN)
      mine = sockNo == h->lis.mIPSocket.socketNo || sockNo == h->lis.mUDSocket.socketNo;
    else if (h->mType == NI_RI_LISTEN)
      mine = sockNo == h->lis.mIPSocket.socketNo;
    else
      mine = sockNo == h->con.mSocket.socketNo;
    if (!mine) {
      if (markMismatch(h)) {
        if (h->mType == NI_LISTEN)
          NiITrcErr(kModule, __LINE__, &tf, "%s: internal status error (hdl %d/sock %d !e [sock %d, sock %d])\n",
                    func, hdl, sockNo, h->lis.mIPSocket.socketNo, h->lis.mUDSocket.socketNo);
        else
          NiITrcErr(kModule, __LINE__, &tf, "%s: internal status error (hdl %d/sock %d !e [sock %d])\n", func, hdl,
                    sockNo, is_listen(h) ? h->lis.mIPSocket.socketNo : h->con.mSocket.socketNo);
      }
      continue;
    }
    listInsert(&selList, static_cast<int>(pos));
  }

  *count = static_cast<unsigned>(selList.count + readyList.count);
  // A recall is requested when the selector reported events but none were listed. Example: n 1 on
  // a closed handle's socket; the socket is removed, count stays 0, so the select runs again.
  if (*count == 0 && n > 0) {
    *recall = 1;
    NiITrc(2, &tf, "<<< %s: End with RECALL\n", func);
    return KUV_O_K;
  }
  startLoop();
  NiITrc(3, &tf, "<<< %s: End %d handles selected (%d buffered)\n", func, static_cast<int>(*count),
         readyList.count);
  return KUV_O_K;
}

// The walk starts at the head of the select list and otherwise at the head of the ready list.
int NISEL_IMPL::startLoop() {
  if (selList.first != LIST_NULL_VAL) {
    cursor = selList.first;
    inReadyList = 0;
  } else {
    cursor = readyList.first;
    inReadyList = 1;
  }
  return KUV_O_K;
}

void NISEL_IMPL::incNext() {
  if (cursor == -1)
    return;
  // After the select list ends the walk moves on to the ready list. Example: select list 4→1 and
  // ready list 7 are visited as 4, 1, 7, then the cursor is -1.
  cursor = slots[cursor].next;
  if (cursor == -1 && inReadyList == 0) {
    inReadyList = 1;
    cursor = readyList.first;
  }
}

// Each position under the cursor is looked up by its socket number. A listen handle reports
// CONNECT, a buffered handle reports the buffered layer's status, and a plain socket reports its
// status, or its registered mode when the status carries a socket error. A position is returned
// only if a bit the caller asked for, by passing a non-null pointer, is set; otherwise the walk
// moves on.
int NISEL_IMPL::next2(unsigned char *read, unsigned char *readPri, unsigned char *write, unsigned char *connect,
                      const SI_SOCK **sock, int *hdl, const void **data) {
  static const char func[] = "NiSelINext2";
  for (;;) {
    if (cursor == -1) {
      *sock = nullptr;
      *hdl = -1;
      return KUV_O_K;
    }
    const int pos = cursor;
    *hdl = slots[pos].hdl;
    const int sockNo = mSpec->getSocketNo(static_cast<unsigned>(pos));
    SI_SOCK probe = {sockNo, 0, 0, 0};
    unsigned char st = 0;
    SI_RC sirc = mSpec->getStatEx(&probe, &st, sock, data);
    if (sirc != SI_OK) {
      // A failure here means the walk's position and the selector disagree; the full set is dumped
      // at trace level 1 and above.
      if (sirc == SI_EINVAL || sirc == SI_EINTERN) {
        NiITrcErr(kModule, __LINE__, &tf, "%s: getStatEx failed (sirc=%d) for pos=%d; hdl %d; sock %d\n", func, sirc,
                  pos, *hdl, sockNo);
        if (ct_level >= 1)
          dump(tf);
        return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr,
                         "%s: next failed; internal error", func);
      }
      return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr,
                       "%s: next failed; unknown error %d", func, sirc);
    }
    NITAB *h = *hdl != -1 ? NiIGetHdl(*hdl) : nullptr;
    NI_XHDL *x = h != nullptr ? xhdl_of(h) : nullptr;
    unsigned char bits;
    if (h != nullptr && is_listen(h)) {
      bits = listen_bits(st);
    } else if (x != nullptr) {
      NI_RC rc = NiBufISelGetStat(h, x, this, &bits);
      if (rc != KUV_O_K)
        return rc;
    } else {
      bits = st;
      if ((st & SISEL::SOCK_ERROR) != 0)
        mSpec->getMode(*sock, &bits);
    }
    const bool r = (bits & SISEL::READ) != 0, p = (bits & SISEL::READ_PRI) != 0, w = (bits & SISEL::WRITE) != 0,
               c = (bits & NISEL::CONNECT) != 0;
    if (read != nullptr)
      *read = r;
    if (readPri != nullptr)
      *readPri = p;
    if (write != nullptr)
      *write = w;
    if (connect != nullptr)
      *connect = c;
    // The cursor moves before the return, so the next call continues after this position.
    incNext();
    if ((read != nullptr && r) || (readPri != nullptr && p) || (write != nullptr && w) ||
        (connect != nullptr && c))
      return KUV_O_K;
    NiITrc(2, &tf, "%s: not interested in event on hdl %d (%c|%c|%c|%c %x)\n", func, *hdl,
           flag_char(read != nullptr, 'r'), flag_char(readPri != nullptr, 'p'), flag_char(write != nullptr, 'w'),
           flag_char(connect != nullptr, 'c'), bits);
  }
}

int NISEL_IMPL::next(unsigned char *read, unsigned char *write, unsigned char *connect, int *hdl,
                     const void **data) {
  unsigned char pri = 0;
  for (;;) {
    const SI_SOCK *sock = nullptr;
    // Read-priority is asked for only together with read, and then folded into it. For example pri
    // 1 with read 0 returns read 1.
    int rc = next2(read, read != nullptr ? &pri : nullptr, write, connect, &sock, hdl, data);
    // The loop ends on an error, at the end of the walk, or at a position with a handle; positions
    // without a handle are skipped.
    if (rc != KUV_O_K || sock == nullptr || *hdl != -1) {
      if (read != nullptr)
        *read = static_cast<unsigned char>(*read | pri);
      return rc;
    }
  }
}

// ---- public calls --------------------------------------------------------------------------

namespace {

NI_RC new_set(const char *func, NISEL **pNewSelSet, int maxSockets, const unsigned char *pImpl, bool checkImpl) {
  if (pNewSelSet == nullptr)
    return warn_param(func, "pNewSelSet == NULL");
  if (maxSockets < 0)
    return warn_param(func, "maxSockets < 0");
  // Only NiSelNewSet3 checks the kind; the other entry points always pass null.
  if (checkImpl && pImpl != nullptr && *pImpl != SISEL_IMPL::POLL && *pImpl != SISEL_IMPL::SELECT &&
      *pImpl != SISEL_IMPL::F_CONN)
    return warn_param(func, "pImpl != NULL && *pImpl != SISEL_IMPL::POLL && *pImpl != SISEL_IMPL::SELECT && "
                            "*pImpl != SISEL_IMPL::F_CONN");
  *pNewSelSet = nullptr;
  NISEL_IMPL *set = NISEL_IMPL::createSet(pImpl);
  if (set == nullptr)
    return NIEINTERN;
  NI_RC rc = set->init(static_cast<unsigned>(maxSockets));
  if (rc != KUV_O_K) {
    delete static_cast<NISEL *>(set);
    return rc;
  }
  *pNewSelSet = set;
  return KUV_O_K;
}

} // namespace

// NiSelNewSet uses 2048 sockets, and its error texts carry the name NiSelNewSet2.
NI_RC NiSelNewSet(NISEL **pNewSelSet) { return new_set("NiSelNewSet2", pNewSelSet, 2048, nullptr, false); }

NI_RC NiSelNewSet2(NISEL **pNewSelSet, int maxSockets) {
  return new_set("NiSelNewSet2", pNewSelSet, maxSockets, nullptr, false);
}

NI_RC NiSelNewSet3(NISEL **pNewSelSet, int maxSockets, const unsigned char *pImpl) {
  return new_set("NiSelNewSet3", pNewSelSet, maxSockets, pImpl, true);
}

NI_RC NiSelDestroySet(NISEL **pSelSet) {
  if (pSelSet == nullptr)
    return warn_param("NiSelDestroySet", "pSelSet == NULL");
  // The caller's pointer is nulled before the delete; a null *pSelSet is accepted.
  NISEL *set = *pSelSet;
  *pSelSet = nullptr;
  delete set;
  return KUV_O_K;
}

NI_RC NiSelSet(NISEL *pSet, int hdl, unsigned char mode, const void *data) {
  if (pSet == nullptr)
    return warn_param("NiSelSet", "pSet == NULL");
  return pSet->set(hdl, mode, data, 0);
}

NI_RC NiSelClear(NISEL *pSet, int hdl, unsigned char mode) {
  static const char func[] = "NiSelClear";
  if (pSet == nullptr)
    return warn_param(func, "pSet == NULL");
  NITAB *h = check_hdl(hdl, func);
  if (h == nullptr)
    return NIEINVAL;
  // Clearing a handle that is not in the set succeeds without doing anything.
  if (pSet->isMember(hdl) != 1)
    return KUV_O_K;
  // A mode of all bits removes the handle from the set entirely.
  if (mode == kAllBits) {
    pSet->remove(hdl, 1);
    return KUV_O_K;
  }
  // Bits that this handle kind cannot hold are masked off here, rather than refused by clear.
  if (is_listen(h))
    mode &= NISEL::CONNECT;
  else if (xhdl_of(h) != nullptr)
    mode &= SISEL::READ | SISEL::WRITE | NISEL::CONNECT;
  else
    mode &= SISEL::READ | SISEL::WRITE;
  NI_RC rc = pSet->clear(hdl, mode);
  if (rc != KUV_O_K)
    return rc;
  // left starts at 1, so a failing getMode keeps the handle in the set; a handle with no mode left
  // is removed.
  unsigned char left = 1;
  pSet->getMode(hdl, &left);
  if (left == 0)
    pSet->remove(hdl, 1);
  return KUV_O_K;
}

NI_RC NiSelClearSet(NISEL *pSet) {
  if (pSet == nullptr)
    return warn_param("NiSelClearSet", "pSet == NULL");
  return pSet->removeAll();
}

NI_RC NiSelSelect(NISEL *pSet, int timeout) {
  if (pSet == nullptr)
    return warn_param("NiSelSelect", "pSet == NULL");
  unsigned count = 0;
  NI_RC rc = pSet->select(timeout, &count);
  if (rc != KUV_O_K)
    return rc;
  // A select with nothing listed reports NIETIMEOUT.
  return count == 0 ? NIETIMEOUT : KUV_O_K;
}

int NiSelNext(NISEL *pSet, unsigned char *read, unsigned char *write, unsigned char *connect, const void **data) {
  if (pSet == nullptr) {
    warn_param("NiSelNext", "pSet == NULL");
    return -1;
  }
  int hdl = -1;
  // Both an error and the end of the walk return -1; only the recorded error information tells
  // them apart.
  if (pSet->next(read, write, connect, &hdl, data) != KUV_O_K)
    return -1;
  return hdl;
}

unsigned char NiSelIsMember(NISEL *pSet, int hdl) {
  static const char func[] = "NiSelIsMember";
  // The handle is checked before the set pointer, so an invalid handle is recorded even when pSet
  // is null.
  if (check_hdl(hdl, func) == nullptr)
    return 0;
  if (pSet == nullptr) {
    warn_param(func, "pSet == NULL");
    return 0;
  }
  return pSet->isMember(hdl);
}

unsigned NiSelGetError(NISEL *pSet) {
  if (pSet == nullptr) {
    warn_param("NiSelGetError", "pSet == NULL");
    return 0;
  }
  return pSet->getError();
}

const char *NiSelGetSelTypeNameString(NISEL *pSet) {
  if (pSet == nullptr) {
    warn_param("NiSelGetSelTypeNameString", "pSet == NULL");
    return nullptr;
  }
  return pSet->getClassName();
}

void NiSelDump(NISEL *pSet, FILE *pFile) {
  if (pSet == nullptr) {
    warn_param("NiSelDump", "pSet == NULL");
    return;
  }
  if (pFile == nullptr) {
    warn_param("NiSelDump", "pFile == NULL");
    return;
  }
  pSet->dump(pFile);
}

unsigned NiSelGetMaxSocketNoForSelectSetType(const unsigned char *pImpl) {
  return SiSelGetMaxSocketNoForSelectSetType(reinterpret_cast<const char *>(pImpl));
}
