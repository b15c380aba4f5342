// NI internals: the accept list, the trace for chosen peers, traffic
// control and the wake-up sockets.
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
#include <initializer_list>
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

// ---- accept list ---------------------------------------------------------------------------

namespace {

// One slot of the accept list. Used slots always form a prefix of the array: a slot only leaves
// type 0 when it is the first free one, and nothing here sets a type back to 0 except al_free with
// the whole list. So a search can stop at the first free slot. connections counts the accepted
// handles currently charged to this peer.
struct NI_AL_ENTRY {
  NI_NODEADDR peer;
  unsigned char type; // 0 free, else NI_AL_TYPE_*
  uint16_t connections;
};

// Guarded by accListMutex; the pointer is also read without it, atomically,
// by the accept and the close to skip the lock when there is no list.
NI_AL_ENTRY *niAcceptList = nullptr;
// Number of slots in niAcceptList. It is set together with the list in NiAlInit and set back to 0
// by al_free.
unsigned niAcceptListSize = 0;
// Connection limits per entry type. NiAlInit enforces 1 <= suspicious <= unknown <= friendly
// before storing them.
uint16_t niAlMaxUnkConns = 0;
uint16_t niAlMaxFriConns = 0;
uint16_t niAlMaxSusConns = 0;
// Round-robin cursor for reusing friendly slots when the list is full. -1 makes the first scan
// start at slot 0.
int nextSlot = -1;

// The acquire load pairs with the release stores in NiAlInit and al_free. Callers that see a
// non-null pointer still recheck it under accListMutex, because the list may be freed in between.
bool al_exists() { return __atomic_load_n(&niAcceptList, __ATOMIC_ACQUIRE) != nullptr; }

// Starts NI on demand, so every public entry point works before an explicit init; otherwise
// NiInit's failure code is returned.
NI_RC ni_running() { return niIsInitialized > 0 ? KUV_O_K : NiInit(); }

// Records an NIEINVAL error at warning level, naming the function and the failed test, and returns
// NIEINVAL.
NI_RC al_param(const char *func, const char *test) {
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                   test);
}

// Records NIECALL for calls that need the list before NiAlInit has run, or after NiAlRelease.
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

// A pointer argument that must not be null, and the test its error names.
struct AL_ARG {
  const void *value;
  const char *test;
};

// The first null argument, refused.
NI_RC al_args(const char *func, std::initializer_list<AL_ARG> args) {
  // Arguments are checked in the order given, so the error names the first null one and the later
  // ones go unchecked.
  for (const AL_ARG &a : args)
    if (a.value == nullptr)
      return al_param(func, a.test);
  return KUV_O_K;
}

// What every call of the list and of the traced peers begins with: the
// arguments checked, then NI running.
NI_RC al_enter(const char *func, std::initializer_list<AL_ARG> args = {}) {
  NI_RC rc = al_args(func, args);
  return rc != KUV_O_K ? rc : ni_running();
}

// al_enter, then the list's mutex taken (see al_lock).
NI_RC al_enter_locked(const char *func, std::initializer_list<AL_ARG> args = {}) {
  NI_RC rc = al_enter(func, args);
  return rc != KUV_O_K ? rc : al_lock(func);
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
    // Peers are equal only when all 16 address bytes match, so one address in two textual forms
    // gives two entries.
    if (memcmp(e.peer.addr, peer->addr, 16) == 0)
      return i;
  }
  if (!create || size == 0)
    return -1;
  int used = -1;
  for (int n = 0; n < size; ++n) {
    // Wraps to 0 past the last slot or from the initial -1. Example: size 10 and nextSlot 9 gives
    // 0, then 1, 2, ... up to 9, so each slot is visited exactly once.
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
  // Leaves the cursor on the reused slot, so the next full-list search starts just after it and
  // spreads reuse over the friendly entries.
  nextSlot = used;
  NiITrc(2, &tf, "%s: return used friendly slot %d\n", func, used);
  if (pIsNew != nullptr)
    *pIsNew = 1;
  return used;
}

} // namespace

// Validates under accListMutex so two concurrent inits cannot both allocate. The checks run in
// order and the first failure wins. Example: (10, 5, 8, 2) passes; (10, 5, 4, 2) fails on
// maxUnknownConns > maxFriendlyConns; (9, ...) fails on size.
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
  // calloc zeroes every slot, so all types start at 0 (free) with 0 connections, which is what
  // NiIAlFindEntry's prefix rule needs.
  NI_AL_ENTRY *list = static_cast<NI_AL_ENTRY *>(calloc(addrListSize, sizeof(NI_AL_ENTRY)));
  if (list == nullptr) {
    // The byte count is clamped to INT_MAX only so that it fits the %d of the messages.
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
  // Published last, with release order, so that any thread seeing the pointer through al_exists
  // also sees the zeroed slots and the limits.
  __atomic_store_n(&niAcceptList, list, __ATOMIC_RELEASE);
  ThrMtxUnlock(&accListMutex);
  NiITrc(1, &tf, "%s: accept list initialized (size=%d; max conns: %d/%d/%d)\n", func,
         static_cast<int>(addrListSize), maxUnknownConns, maxFriendlyConns, maxSuspiciousConns);
  return KUV_O_K;
}

namespace {
// The list gone, its size and limits back at 0 (mutex held).
void al_free() {
  // The pointer is cleared before free, so lock-free al_exists calls stop seeing the list before
  // its memory goes away.
  NI_AL_ENTRY *list = niAcceptList;
  __atomic_store_n(&niAcceptList, static_cast<NI_AL_ENTRY *>(nullptr), __ATOMIC_RELEASE);
  free(list);
  niAcceptListSize = 0;
  niAlMaxUnkConns = 0;
  niAlMaxFriConns = 0;
  niAlMaxSusConns = 0;
}
} // namespace

// Needs an existing list, otherwise NIECALL. Every entry and its connection counts are dropped,
// and handles still flagged mInAcceptList are left as they are.
NI_RC NiAlRelease(void) {
  NI_RC rc = al_enter_locked("NiAlRelease");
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

// Only these three types may be set from outside; NI_AL_TYPE_UNKNOWN is given only by
// NiIAlCheckAccept to peers it has not seen before.
NI_RC NiIAlCheckType(unsigned char newEntryType, const char *func) {
  if (newEntryType != NI_AL_TYPE_FRIENDLY && newEntryType != NI_AL_TYPE_SUSPICIOUS &&
      newEntryType != NI_AL_TYPE_INVADER)
    return al_param(func, "newEntryType != NI_AL_TYPE_FRIENDLY && newEntryType != NI_AL_TYPE_SUSPICIOUS && "
                          "newEntryType != NI_AL_TYPE_INVADER");
  return KUV_O_K;
}

// Acts only on handles whose connection was charged to the list. It retypes the peer's entry and
// gives back that connection, then clears the flag so that the charge is not dropped again here. A
// missing entry leaves the flag set and still returns 0. A missing list gives NIECALL.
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

// Retypes an entry by address. Loopback or local peers are refused with NIEINVAL. With createEntry
// 0, an absent peer is silently ignored, and so is a full list without a reusable friendly slot. A
// new or reused slot starts at 0 connections, even when the friendly peer it replaces still had
// some.
NI_RC NiAlChangeType2(const NI_NODEADDR *pPeerAddr, unsigned char newEntryType, unsigned char createEntry) {
  static const char func[] = "NiAlChangeType";
  NI_RC rc = al_enter(func, {{pPeerAddr, "pPeerAddr == NULL"}});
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

// The caller owns the three arrays and frees them with free. Each array is only allocated when the
// previous one succeeded, and failed holds the size of the first one that did not. The arrays have
// one element per slot, but *pListSize gets only the number of used entries copied.
NI_RC NiAlGetList(NI_NODEADDR **ppPeerAddrList, unsigned char **ppEntryTypeList, uint16_t **ppConnCountList,
                  unsigned *pListSize) {
  static const char func[] = "NiAlGetList";
  NI_RC rc = al_enter_locked(func, {{ppPeerAddrList, "ppPeerAddrList == NULL"},
                                    {ppEntryTypeList, "ppEntryTypeList == NULL"},
                                    {pListSize, "pListSize == NULL"}});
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
    // The mutex is released before freeing. The output pointers are all reset, so the caller never
    // sees a half-filled set.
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

// Charges an incoming connection to its peer. Local peers and a missing list always pass. A new
// peer gets an UNKNOWN entry holding this first connection. An invader is refused. Other types are
// refused once they hold their type's maximum. Example: unknown max 2 with connections 2 returns
// NIETIMEOUT, and with 1 it goes to 2. A full list with no reusable slot lets the connection in
// uncharged, with the flag left clear.
NI_RC NiIAlCheckAccept(NITAB *pHdl) {
  static const char func[] = "NiIAlCheckAccept";
  const NI_NODEADDR *peer = &pHdl->con.mPeerAddr;
  if (!al_exists() || NiILocalCheck(peer, NiIHdlTf(pHdl)))
    return KUV_O_K;
  ThrMtxLock(&accListMutex);
  // Rechecked under the mutex because NiAlRelease may have freed the list since al_exists.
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
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: unknown type of slot %d (type=%d)\n", func, at, e.type);
    }
  }
  ThrMtxUnlock(&accListMutex);
  // Tracing happens after unlock, so address formatting never runs under accListMutex.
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

// Gives back one connection of the peer's entry when one is found with a count above 0, whatever
// the handle's flag says. It then clears the flag even when there is no list.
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

// One traced range. The address is stored already ANDed with the mask, so a peer matches when
// (peer & mask) == addr, byte for byte.
struct NI_TRC_PEER {
  NI_NODEADDR addr; // already masked
  NI_NODEADDR mask;
};

// Guarded by trcPeerMutex; the count is also read without it by the accept.
NI_TRC_PEER niTrcPeerList[NI_TRC_PEER_MAX];
// Length of the used prefix of niTrcPeerList. Removal shifts entries down so that no gaps appear.
unsigned niTrcPeerNo = 0;

// Default mask when the caller gives none: every bit selected, so only the exact address matches.
const NI_NODEADDR kAllBits = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                               0xff, 0xff}};

std::string range_text(const NI_NODEADDR &addr, const NI_NODEADDR &mask) {
  char text[100];
  if (NiAddrMaskToStr(&addr, &mask, text, sizeof text) != KUV_O_K)
    snprintf(text, sizeof text, "???");
  return text;
}

} // namespace

// A relaxed read used as a cheap hint; NiICheckPeerAddr rereads the list under trcPeerMutex.
unsigned NiITrcPeerCount(void) { return __atomic_load_n(&niTrcPeerNo, __ATOMIC_RELAXED); }

// Appends a masked range without looking for duplicates, so adding the same range twice takes two
// slots. Once NI_TRC_PEER_MAX entries are stored, the call fails with NIETOO_SMALL.
NI_RC NiSetTraceForPeer(const NI_NODEADDR *pPeerAddr, const NI_NODEADDR *pPeerMask) {
  static const char func[] = "NiSetTraceForPeer";
  NI_RC rc = al_enter(func, {{pPeerAddr, "pPeerAddr == NULL"}});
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

// Removes every stored range that lies wholly inside the range A/M. Example in leading bytes: a
// stored 10.1 with mask ff.ff is removed by clearing 10 with mask ff. A stored 10 with mask ff is
// not removed by clearing 10.1 with mask ff.ff, because M selects byte 1 and the entry does not.
// An empty list gives NIEINVAL; no match still returns 0.
NI_RC NiClearTraceForPeer(const NI_NODEADDR *pPeerAddr, const NI_NODEADDR *pPeerMask) {
  static const char func[] = "NiClearTraceForPeer";
  NI_RC rc = al_enter(func, {{pPeerAddr, "pPeerAddr == NULL"}});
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
    // The tail shifts down one place, keeping the prefix packed and in order. i is not advanced,
    // so the entry moved into slot i is tested next.
    for (unsigned j = i + 1; j < niTrcPeerNo; ++j)
      niTrcPeerList[j - 1] = niTrcPeerList[j];
    __atomic_store_n(&niTrcPeerNo, niTrcPeerNo - 1, __ATOMIC_RELAXED);
  }
  ThrMtxUnlock(&trcPeerMutex);
  return KUV_O_K;
}

// Copies at most listLen entries, but *pFound gets the full count. A result larger than listLen
// tells the caller that the list was cut short. *pFound is zeroed before NI is started, so it is 0
// on that failure.
NI_RC NiGetTraceForPeerList(NI_NODEADDR *pPeerAddrList, NI_NODEADDR *pPeerAddrMaskList, unsigned listLen,
                            unsigned *pFound) {
  static const char func[] = "NiGetTraceForPeerList";
  NI_RC rc = al_args(func, {{pPeerAddrList, "pPeerAddrList == NULL"},
                            {pPeerAddrMaskList, "pPeerAddrMaskList == NULL"},
                            {pFound, "pFound == NULL"}});
  if (rc != KUV_O_K)
    return rc;
  *pFound = 0;
  rc = ni_running();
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

// The first matching range turns full tracing on for the handle. Nothing here turns it off again.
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
        NiITrc(1, NiIHdlTf(pHdl), "%s: peer of hdl %d matches trace mask %s\n", func, pHdl->mHdl,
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

// Reads a counter that the I/O thread writes, without tearing.
template <typename T> T tc_load(const T *counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

// amount + counter, kept at the type's maximum instead of wrapping round to a
// threshold that the counter has already passed.
template <typename T> T tc_threshold(T amount, T counter) {
  const T sum = static_cast<T>(amount + counter);
  return sum < counter ? static_cast<T>(~T{0}) : sum;
}

// Takes the record out of the list when it is linked; every removal ends here.
void tc_unlink(NITAB *h) {
  // A record is in the list exactly when it has a predecessor or is the head. An unlinked record
  // with stale pointers is left alone apart from the reset below.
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

// Reports every bad field before returning NIEINVAL, so one trace shows all problems. It needs a
// positive checktime, at least one threshold or the SSL wait, and a callback. "false" is printed
// because the sslConnected test is only reached when it is 0.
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
  // Targets are absolute and 0 means not asked. Example: mTcInOctets 600 with mInBytes 550 is
  // still outstanding. With all targets met and no SSL wait, it returns false.
  const auto &c = h->con;
  return (c.mTcInOctets != 0 && tc_load(&c.mInBytes) < c.mTcInOctets) ||
         (c.mTcOutOctets != 0 && tc_load(&c.mOutBytes) < c.mTcOutOctets) ||
         (c.mTcInMsgs != 0 && tc_load(&c.mInMsgs) < c.mTcInMsgs) ||
         (c.mTcOutMsgs != 0 && tc_load(&c.mOutMsgs) < c.mTcOutMsgs) ||
         (c.mTcSslConnected != 0 && (tc_load(&h->mSSLState) & NI_SSL_CONNECTED) == 0);
}

} // namespace

// Only accepted stream sockets over IPv4, IPv6 or Unix sockets qualify; other sockets get NIEINVAL
// without a recorded error. A handle already listed keeps its place and has its registration
// replaced. Example: mInBytes 500 and inOctets 100 give target 600. inOctets 0 gives target 500,
// which already counts as met.
NI_RC NiITcAddHdl(NITAB *pHdl, NI_TC_PARAM *pParam) {
  static const char func[] = "NiITcAddHdl";
  if (pHdl == nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (pHdl == NULL)",
                     func);
  if (pHdl->mType != NI_ACCEPTED)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, NiIHdlTf(pHdl), nullptr,
                     "%s: parameter invalid (pHdl->mType != NI_ACCEPTED)", func);
  NI_RC rc = tc_check_param(pParam, NiIHdlTf(pHdl));
  if (rc != KUV_O_K)
    return rc;
  const SI_SOCK &s = pHdl->con.mSocket;
  if (s.type != SI_SOCK_STREAM || (s.family != SI_AF_INET && s.family != SI_AF_INET6 && s.family != SI_AF_UNIX))
    return NIEINVAL;

  // The recursive mutex lets a callback that runs under NiITcCheck call NiITcAddHdl or NiITcDelHdl
  // on the same thread.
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
  // The deadline is clamped rather than allowed to overflow time_t. Checktime is known to be
  // positive here.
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

// Returns NIEINVAL without a recorded error when the handle is not listed, so a second delete is
// harmless.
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

// Walks the list once per call. Freed or already removed handles are dropped. A handle whose
// targets are all met is dropped with a warning, since the application should have deleted it. A
// handle is left alone before its deadline. At the deadline, its callback runs under tcListMutex.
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
      DpTrcWarnAt(*NiIHdlTf(h), kModule, __LINE__, "%s: invalid status of hdl %d - remove handle with NiTcDelHdl()\n",
                  func, h->mHdl);
      tc_unlink(h);
      continue;
    }
    if (now < h->con.mTcDeadline)
      continue;
    if (h->con.mTcCallback == nullptr) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: invalid TC callback for hdl %d\nremove handle from list\n", func,
                h->mHdl);
      tc_unlink(h);
      continue;
    }
    const time_t deadline = h->con.mTcDeadline;
    NiIHdlTrc(h, 2, "%s: calling traffic control callback for hdl %d\n", func, h->mHdl);
    h->con.mTcCallback(h->mHdl, h->con.mTcUserData);
    // The callback must either delete the handle or register it again, which moves the deadline.
    // If it did neither, the handle is removed so that it does not fire on every later check.
    if (h->mInTcList == 1 && h->con.mTcDeadline == deadline) {
      tc_unlink(h);
      NiITrcErr(kModule, __LINE__, NiIHdlTf(h), "%s: hdl %d must be removed from application\nremove handle from list\n",
                func, h->mHdl);
    }
  }
  ThrRecMtxUnlock(&tcListMutex);
  return KUV_O_K;
}

// ---- wake-up sockets ---------------------------------------------------------------------------

namespace {

// The one-byte payload that NiWakeupExec sends. Collect mode counts only datagrams that are
// exactly this byte.
constexpr unsigned char kWakeupByte = 0x76;
// Size of the stack buffer that collect mode receives into; the content is only checked for a
// single byte.
constexpr int kCollectAllBuffer = 1024;

NI_RC wakeup_param(const char *func, const char *test) {
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                   test);
}

// IPv6 when bit value 4 of NI_USE_IP_PROTO is set, otherwise IPv4. Servers and clients both use
// this, so the families match.
int wakeup_family() { return (NI_USE_IP_PROTO & 4) != 0 ? SI_AF_INET6 : SI_AF_INET; }

// A datagram handle with its socket, or the failure (no handle left).
NI_RC wakeup_socket(NITAB **ppHdl, const char *func) {
  // *ppHdl is written only on success. If socket setup fails, the new handle is closed again and
  // no handle leaks.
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

// Only traces a non-datagram socket, as an error or a warning; it never stops the caller. A null
// handle is ignored.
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

// The caller must have released s->mutex and no other thread may still use the server, since both
// the mutex and the object are destroyed.
void free_server(NI_WAKEUP_SERVER *s) {
  ThrMtxDelete(&s->mutex);
  delete s;
}

} // namespace

// *ppServer must start null. The server's datagram socket is bound to the loopback address with
// NI_FIND_FREE_PORT. s->port is passed by address to NiIBind and is afterwards traced and used by
// clients to connect. The mutex is initialized only after a successful bind, so the failure path
// uses plain delete and not free_server.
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

// Locks wakeupMutex, then the server's mutex, in the same order as NiWakeupAttach. While clients
// are still attached, only the socket is closed, and the last NiWakeupDetach frees the object.
// With no clients, the object is freed here. A server that is already closed returns 0.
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

// wakeupMutex is held until the server's mutex is taken, so NiWakeupClose cannot run between the
// argument checks and the lock. Bad arguments give NIEINVAL without a recorded error. Connect or
// getsockname failures are reported as NIECONN_REFUSED.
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
  // Recording the client's own port is what lets wakeup_receive accept this client's datagrams.
  pServer->clientPorts.push_back(c->port);
  NiITrc(wakeup_level(h, 3), &tf, "%s: new wakeup client attached to %d->%d (%d)\n", func, ntohs(c->port),
         ntohs(pServer->port), pServer->attached);
  ThrMtxUnlock(&pServer->mutex);
  *ppClient = c;
  return KUV_O_K;
}

// Closes the client's socket and removes one matching port from the server's list. The server is
// freed only when it is already closed and this was its last client; the client is always freed.
// The server's mutex protects the count and the port list.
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

// Sending to a closed server gives NIECONN_BROKEN without touching the socket. The call is retried
// while it is interrupted. A short send is recorded as NIEINVAL but returned as NIEINTERN.
NI_RC wakeup_send(NI_WAKEUP_CLIENT *c, const void *data, unsigned len, const char *func) {
  NI_WAKEUP_SERVER *s = c->server;
  if (__atomic_load_n(&s->handle, __ATOMIC_ACQUIRE) == nullptr) {
    NiITrc(wakeup_level(c->handle, 2), &tf, "%s: wakeup server %d already closed\n", func, ntohs(s->port));
    return NIECONN_BROKEN;
  }
  NITAB *h = c->handle;
  // Comparing pointers tells the single wake-up byte from NiWakeupExec apart from caller data,
  // which is only used to pick the trace line.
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
      // Foreign datagrams are consumed and dropped with a warning, and the loop goes on reading,
      // so they cannot stop collection.
      NiITraceSockAddr(h, &h->con.mSocket, raw, portNet, 0, 0, 0, 1,
                       "*** WARNING => %s: dropped datagram of %u bytes from %%s (not an attached client)\n", func,
                       got);
      continue;
    }
    if (all) {
      // Any other payload ends collect mode with NIETOO_BIG. Wake-ups already counted stay in
      // *pCount.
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

// Returns -1 both for a null server and for a closed one, whose handle has been cleared.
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
    // Returns UINT_MAX for a null server, which cannot be told apart from a real count by the type
    // alone.
    return static_cast<unsigned>(-1);
  }
  ThrMtxLock(&pServer->mutex);
  const unsigned n = pServer->attached;
  ThrMtxUnlock(&pServer->mutex);
  return n;
}
