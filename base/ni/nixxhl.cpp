// The IPv4 host cache. The lock is released while the operating system is
// asked; the answer is stored only into a slot that still is what it was.
#include "base/ni/nixxhl.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxi.h"
#include "krn/kuv/err.h"

namespace {

// Module name passed to the trace, error and table helpers as the source location of every message
// from this file.
const char kModule[] = "base/ni/nixxhl";

void addr_text(const unsigned char *a4, char *out, size_t size) {
  snprintf(out, size, "%u.%u.%u.%u", a4[0], a4[1], a4[2], a4[3]);
}

} // namespace

NIHIMPL_LINEAR::NIHIMPL_LINEAR() : NIHS_LINEAR("NI host section") {}

NIHIMPL_LINEAR::~NIHIMPL_LINEAR() = default;

// Called with the mutex held by both init and setIndexSize; it refuses a second set-up while a
// table exists, and bumping generation makes every Target taken before the rebuild fail the check
// in storeSlot.
NI_RC NIHIMPL_LINEAR::initLocked(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownAddr) {
  static const char func[] = "NiHLInit";
  if (table != nullptr)
    return alreadyInitialized(func, kModule);
  validTimeout = valid;
  unknownNameTimeout = unknownName;
  unknownAddrTimeout = unknownAddr;
  nextIndex = 0;
  // A lookup still waiting on the operating system holds the old generation, so its answer is
  // never written into the new table.
  ++generation;
  return setUpTable(func, kModule, entries, "host buf");
}

NI_RC NIHIMPL_LINEAR::init(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownAddr) {
  ThrMtxLock(&mtx);
  NI_RC rc = initLocked(entries, valid, unknownName, unknownAddr);
  ThrMtxUnlock(&mtx);
  return rc;
}

// Resetting nextIndex and bumping generation inside the callback keeps later appends starting at
// slot 0 and turns away stores from lookups begun before the drop.
NI_RC NIHIMPL_LINEAR::deallocate() {
  return dropTable([this] {
    nextIndex = 0;
    ++generation;
  });
}

NI_RC NIHIMPL_LINEAR::setIndexSize(unsigned entries) {
  return remakeTable("NiHLSetIndexSize", kModule, [&] {
    return initLocked(entries, validTimeout, unknownNameTimeout, unknownAddrTimeout);
  });
}

// Same resets as deallocate: after a flush the table is filled again from slot 0, and pending
// Targets no longer match.
NI_RC NIHIMPL_LINEAR::flush() {
  return clearTable("NiHLFlush", "cache", [this] {
    nextIndex = 0;
    ++generation;
  });
}

// Entries with either valid bit use validTimeout; otherwise STAT_UNKNOWN_NAME uses
// unknownNameTimeout and any other state unknownAddrTimeout. With validTimeout 600 and stamp 1000,
// the entry is still fresh at now 1600 and expired at 1601, because the test is a strict
// less-than.
bool NIHIMPL_LINEAR::expired(const HOSTBUF &e, time_t now) const {
  unsigned timeout = validTimeout;
  if ((e.state & (STAT_VALID_ADDR | STAT_VALID_NAME)) == 0)
    timeout = e.state == STAT_UNKNOWN_NAME ? unknownNameTimeout : unknownAddrTimeout;
  return e.stamp + static_cast<time_t>(timeout) < now;
}

// Under the mutex: the slot to write the answer into, or null when none is
// to be written (the table went away, or this entry emptied a full table).
NIHIMPL_LINEAR::HOSTBUF *NIHIMPL_LINEAR::storeSlot(const Target &t, const char *key, bool byName,
                                                   const char *func, FILE **ppTF) {
  if (!cacheUsable())
    return nullptr;
  // The expired slot found earlier is reused only if no rebuild or removal happened (same
  // generation), it is still in range, and it still holds the same state and key; byName compares
  // the name, otherwise the 4 address bytes.
  if (t.slot >= 0 && t.generation == generation && static_cast<unsigned>(t.slot) < indexSize) {
    HOSTBUF &e = table[t.slot];
    const bool same = e.state == t.state &&
                      (byName ? strcmp(e.name, key) == 0 : memcmp(e.addr, key, sizeof e.addr) == 0);
    if (same)
      return &e;
  }
  // Otherwise the answer is appended at nextIndex, the end of the packed run of used slots.
  if (nextIndex >= indexSize) // a hand-made entry filled the last slot
    return nullptr;
  HOSTBUF *slot = &table[nextIndex];
  // Claiming the last slot wipes the whole table instead of writing: with indexSize 4 and
  // nextIndex 3, the store clears all four slots, restarts at 0, bumps generation and returns
  // null, so this answer is not cached.
  if (++nextIndex >= indexSize) {
    memset(table, 0, sizeof(HOSTBUF) * indexSize);
    nextIndex = 0;
    ++generation;
    NiITrc(2, ppTF, "%s: hostbuf overflow\n", func);
    return nullptr;
  }
  return slot;
}

// Asks the table, when it can be used (*pUseCache): a fresh entry that match
// accepts is copied to *pHit (true); an expired one becomes the target of
// the lookup that renews it (what: what that lookup gets, for key).
template <class Match>
bool NIHIMPL_LINEAR::findCached(Match match, bool *pUseCache, Target *pTarget, HOSTBUF *pHit, const char *func,
                                const char *what, const char *key, FILE **ppTF) {
  // The whole scan runs under the mutex; the caller gets copies (*pHit, *pTarget), never a pointer
  // into the table, because the lock is dropped before the operating system is asked.
  ThrMtxLock(&mtx);
  *pUseCache = cacheUsable();
  // The generation is recorded even when nothing matches, so storeSlot can tell whether the table
  // changed before it appends.
  pTarget->generation = generation;
  const time_t now = NiIHSNow();
  // Used entries are packed from slot 0, so the first slot with state 0 ends the scan; only the
  // first matching entry counts, fresh or expired.
  for (unsigned i = 0; *pUseCache && i < indexSize && table[i].state != 0; ++i) {
    const HOSTBUF &e = table[i];
    if (!match(e))
      continue;
    if (!expired(e, now)) {
      *pHit = e;
      ThrMtxUnlock(&mtx);
      return true;
    }
    // An expired match is not returned: its index and state become the target so that the renewed
    // answer overwrites it instead of adding a duplicate.
    NiITrc(2, ppTF, "%s: retrying to get %s for '%s'\n", func, what, key);
    pTarget->slot = static_cast<int>(i);
    pTarget->state = e.state;
    break;
  }
  ThrMtxUnlock(&mtx);
  return false;
}

NI_RC NIHIMPL_LINEAR::getNodeAddr(const char *pHostName, NI_NODEADDR *pNodeAddr, unsigned lookupMode, int,
                                  FILE **ppTF) {
  static const char func[] = "NiHLGetNodeAddr";
  bool tooLong = false;
  // tooLong does not fail the call here; it only keeps an overlong name out of the cache below.
  NI_RC rc = checkLookupName(func, kModule, pHostName, lookupMode, NAME_LEN, ppTF, &tooLong);
  if (rc != KUV_O_K)
    return rc;
  const size_t len = strlen(pHostName);
  // NOBUF skips the cache both for reading and for storing the answer.
  bool useCache = lookupMode != NIHS_LOOKUP_NOBUF && !tooLong;
  Target target;
  if (useCache) {
    HOSTBUF hit;
    auto named = [&](const HOSTBUF &e) {
      if ((e.state & (STAT_UNKNOWN_NAME | STAT_VALID_NAME)) == 0 || strcmp(e.name, pHostName) != 0)
        return false;
      NiITrc(2, ppTF, "%s: found hostname '%s' in cache (%s)\n", func, pHostName, stateText(e.state));
      return true;
    };
    if (findCached(named, &useCache, &target, &hit, func, "address", pHostName, ppTF)) {
      // A negative entry answers without asking the operating system until unknownNameTimeout has
      // passed.
      if (hit.state == STAT_UNKNOWN_NAME)
        return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_INFO, ppTF, pHostName,
                         "%s: hostname cached as unknown", pHostName);
      // The cached IPv4 bytes go into bytes 12 to 15 of the 16-byte address that
      // NI_ADDR_ANY_I4_INIT starts from.
      NI_NODEADDR found = NI_ADDR_ANY_I4_INIT;
      memcpy(found.addr + 12, hit.addr, 4);
      *pNodeAddr = found;
      return KUV_O_K;
    }
    // In BUFONLY mode a plain miss fails, but an expired entry (target.slot set) still falls
    // through to a fresh lookup that renews it.
    if (useCache && target.slot < 0 && lookupMode == NIHS_LOOKUP_BUFONLY)
      return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_INFO, ppTF, pHostName,
                       "%s: hostname not cached", pHostName);
  }

  NI_NODEADDR list[MAX_ADDRS];
  unsigned count = MAX_ADDRS;
  char canon[NAME_LEN] = "";
  const unsigned start = lookupStart();
  rc = NiPGetHostByName(pHostName, 1, 0, list, &count, canon, sizeof canon, ppTF);
  // Too many addresses is not an error: the first MAX_ADDRS are kept and only list[0] is used
  // below.
  if (rc == NIETOO_SMALL) {
    NiITrc(2, ppTF, "%s: more than %d interfaces found (%d)\n", func, static_cast<int>(MAX_ADDRS),
           static_cast<int>(count));
    rc = KUV_O_K;
    count = MAX_ADDRS;
  }
  // Success with zero addresses is treated like an unknown host, so it is cached as
  // STAT_UNKNOWN_NAME.
  const bool positive = rc == KUV_O_K && count > 0;
  traceSlowLookup(start, ppTF, "%s: to get '%s' %s in %dms (tl=%dms%s%s)\n", func, pHostName, positive);
  if (positive) {
    NiITrc(2, ppTF, "%s: got hostname '%s' from operating system\n", func, pHostName);
  } else {
    if (rc != NIEHOST_UNKNOWN && rc != KUV_O_K)
      NiITrcErr(kModule, __LINE__, ppTF, "%s: NiPGetHostByName failed (rc=%d)\n", func, rc);
    NiITrc(2, ppTF, "%s: hostname '%s' not found by operating system\n", func, pHostName);
  }

  if (useCache) {
    // The lock is taken again only for the store; storeSlot decides whether the slot chosen before
    // the lookup may still be written.
    ThrMtxLock(&mtx);
    HOSTBUF *slot = storeSlot(target, pHostName, true, func, ppTF);
    if (slot != nullptr) {
      // Storing is reached only with useCache, which already excluded names flagged too long, so
      // len + 1 bytes are meant to fit the name field.
      memcpy(slot->name, pHostName, len + 1);
      if (positive) {
        memcpy(slot->addr, list[0].addr + 12, 4);
        // STAT_VALID_ADDR is added only when the name equals the canonical name returned, so only
        // such entries also answer getHostName for this address.
        slot->state = STAT_VALID_NAME | (strcmp(pHostName, canon) == 0 ? STAT_VALID_ADDR : 0);
      } else {
        memset(slot->addr, 0, 4);
        slot->state = STAT_UNKNOWN_NAME;
      }
      slot->stamp = NiIHSNow();
    }
    ThrMtxUnlock(&mtx);
  }
  // The answer is returned from the local list, so it does not depend on whether storeSlot found a
  // slot.
  if (!positive)
    return NIEHOST_UNKNOWN;
  *pNodeAddr = list[0];
  return KUV_O_K;
}

NI_RC NIHIMPL_LINEAR::getHostName(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned bufferLen,
                                  unsigned char fullyQualified, unsigned lookupMode, FILE **ppTF) {
  static const char func[] = "NiHLGetHostName";
  // Only IPv4 addresses are handled, since entries keep 4 address bytes.
  if (!NiIIsIPv4Addr(pNodeAddr)) {
    DpTrcWarnAt(traceOf(ppTF), kModule, __LINE__, "%s: implementation doesn't support IPv6\n", func);
    return NIEINVAL;
  }
  const unsigned char *a4 = pNodeAddr->addr + 12;
  char text[16];
  addr_text(a4, text, sizeof text);
  bool useCache = lookupMode != NIHS_LOOKUP_NOBUF;
  Target target;
  if (useCache) {
    HOSTBUF hit;
    auto ofAddress = [&](const HOSTBUF &e) {
      if ((e.state & (STAT_UNKNOWN_ADDR | STAT_VALID_ADDR)) == 0 || memcmp(e.addr, a4, 4) != 0)
        return false;
      NiITrc(2, ppTF, "%s: found address %s in cache (%s)\n", func, text, stateText(e.state));
      // With fullyQualified 1, a cached name without a dot such as "db1" is passed over and the
      // scan goes on; if nothing else matches, the operating system is asked.
      if ((e.state & STAT_UNKNOWN_ADDR) == 0 && fullyQualified == 1 && strchr(e.name, '.') == nullptr) {
        NiITrc(2, ppTF, "%s: FQDN requested, skip short hostname %s from cache for '%s'\n", func, e.name, text);
        return false;
      }
      return true;
    };
    if (findCached(ofAddress, &useCache, &target, &hit, func, "hostname", text, ppTF))
      return (hit.state & STAT_UNKNOWN_ADDR) != 0 ? NIEHOST_UNKNOWN
                                                  : copyName(func, kModule, hit.name, pHostName, bufferLen, ppTF);
    // As in getNodeAddr, BUFONLY fails only on a plain miss; an expired entry is renewed from the
    // operating system.
    if (useCache && target.slot < 0 && lookupMode == NIHS_LOOKUP_BUFONLY)
      return NIEHOST_UNKNOWN;
  }

  char name[NAME_LEN];
  const unsigned start = lookupStart();
  NI_RC rc = NiPGetHostByAddr(pNodeAddr, 0, name, sizeof name, ppTF);
  const bool positive = rc == KUV_O_K;
  traceSlowLookup(start, ppTF, "%s: to get %s %s in %dms (tl=%dms%s%s)\n", func, text, positive);
  if (positive) {
    NiITrc(2, ppTF, "%s: got address %s from operating system\n", func, text);
  } else {
    if (rc != NIEHOST_UNKNOWN)
      NiITrcErr(kModule, __LINE__, ppTF, "%s: NiPGetHostByAddr failed (rc=%d)\n", func, rc);
    NiITrc(2, ppTF, "%s: address %s not found by operating system\n", func, text);
  }
  if (useCache) {
    ThrMtxLock(&mtx);
    // The key is the 4 raw address bytes, which storeSlot compares with memcmp instead of strcmp
    // because byName is false.
    HOSTBUF *slot = storeSlot(target, reinterpret_cast<const char *>(a4), false, func, ppTF);
    if (slot != nullptr) {
      memcpy(slot->addr, a4, 4);
      if (positive) {
        // Copies the whole NAME_LEN buffer, which is the size of the name field.
        memcpy(slot->name, name, sizeof name);
        slot->state = STAT_VALID_ADDR | STAT_VALID_NAME;
      } else {
        // A negative entry keeps the address and an empty name, so only address lookups can match
        // it.
        slot->name[0] = '\0';
        slot->state = STAT_UNKNOWN_ADDR;
      }
      slot->stamp = NiIHSNow();
    }
    ThrMtxUnlock(&mtx);
  }
  if (!positive)
    return NIEHOST_UNKNOWN;
  return copyName(func, kModule, name, pHostName, bufferLen, ppTF);
}

NI_RC NIHIMPL_LINEAR::setHostEntry(const char *pHostName, const char *addrText, unsigned entryType,
                                   unsigned timeStamp) {
  static const char func[] = "NiHLsetHostEntry";
  // Either argument may be null: a null name or address leaves that field of the entry unchanged.
  if (pHostName != nullptr && nameTooLong(tf, func, kModule, pHostName, strlen(pHostName), NAME_LEN))
    return NIEINVAL;
  NI_NODEADDR addr{};
  if (checkEntryArgs(func, kModule, addrText, &addr, entryType) != KUV_O_K)
    return NIEINVAL;
  if (addrText != nullptr && !NiIIsIPv4Addr(&addr)) {
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: implementation doesn't support IPv6\n", func);
    return NIEINVAL;
  }
  ThrMtxLock(&mtx);
  HOSTBUF *slot = nullptr;
  // The first used entry matching the name or the address is overwritten, so a manual entry
  // replaces a cached one instead of adding a second.
  for (unsigned i = 0; table != nullptr && i < nextIndex && slot == nullptr; ++i) {
    HOSTBUF &e = table[i];
    if (pHostName != nullptr && strcmp(e.name, pHostName) == 0) {
      NiITrc(2, &tf, "%s: found (replacing) hostname '%s' in cache\n", func, pHostName);
      slot = &e;
    } else if (addrText != nullptr && memcmp(e.addr, addr.addr + 12, 4) == 0) {
      NiITrc(2, &tf, "%s: found (replacing) address '%s' in cache\n", func, addrText);
      slot = &e;
    }
  }
  // With no match and no room the call stores nothing and still returns KUV_O_K.
  if (slot == nullptr && table != nullptr && nextIndex < indexSize)
    slot = &table[nextIndex++];
  if (slot != nullptr) {
    const time_t now = NiIHSNow();
    // A timeStamp of 0 means now; a given value lets a caller make the entry expire earlier or
    // later than a fresh one.
    slot->stamp = timeStamp != 0 ? static_cast<time_t>(timeStamp) : now;
    NiITrc(3, &tf, "%s: set timestamp to '%d' (time=%d)\n", func, static_cast<int>(slot->stamp),
           static_cast<int>(now));
    if (addrText != nullptr) {
      memcpy(slot->addr, addr.addr + 12, 4);
      NiITrc(3, &tf, "%s: set address to '%s'\n", func, addrText);
    }
    if (pHostName != nullptr) {
      snprintf(slot->name, sizeof slot->name, "%s", pHostName);
      NiITrc(3, &tf, "%s: set hostname to '%s'\n", func, pHostName);
    }
    if (entryType != 0) {
      setEntryType(func, &slot->state, entryType);
      // An unknown-address type clears the name and an unknown-name type clears the address, so
      // that the cleared field cannot match a lookup.
      if ((entryType & STAT_UNKNOWN_ADDR) != 0) {
        slot->name[0] = '\0';
        NiITrc(3, &tf, "%s: invalidate hostname\n", func);
      }
      if ((entryType & STAT_UNKNOWN_NAME) != 0) {
        memset(slot->addr, 0, 4);
        NiITrc(3, &tf, "%s: invalidate IP address\n", func);
      }
    }
  }
  ThrMtxUnlock(&mtx);
  return KUV_O_K;
}

NI_RC NIHIMPL_LINEAR::setHostInvalid(const char *pHostName, FILE **ppTF) {
  static const char func[] = "NiHLsetHostInvalid";
  if (nameTooLong(traceOf(ppTF), func, kModule, pHostName, strlen(pHostName), NAME_LEN))
    return NIEHOST_UNKNOWN;
  ThrMtxLock(&mtx);
  // Only slots below nextIndex are used, and only the first entry with this name is removed.
  for (unsigned i = 0; table != nullptr && i < nextIndex; ++i) {
    if (table[i].state == 0 || strcmp(table[i].name, pHostName) != 0)
      continue;
    NiITrc(2, ppTF, "%s: found (resetting) hostname '%s' in cache\n", func, pHostName);
    // The last used entry moves into the freed slot to keep the run packed; with nextIndex 5 and i
    // 1, slot 4 moves to 1, slot 4 is cleared and nextIndex becomes 4.
    if (i + 1 < nextIndex)
      table[i] = table[nextIndex - 1];
    table[nextIndex - 1] = HOSTBUF{};
    --nextIndex;
    // Slots moved, so pending Targets must not write into them; the bumped generation sends those
    // answers to fresh slots.
    ++generation;
    ThrMtxUnlock(&mtx);
    return KUV_O_K;
  }
  ThrMtxUnlock(&mtx);
  return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_NONE, ppTF, pHostName, "%s: hostname not cached",
                   func);
}

void NIHIMPL_LINEAR::cacheCleanup() {
  if (table == nullptr)
    return;
  const time_t now = NiIHSNow();
  bool moved = false;
  // packTable drops expired entries and returns the new count of used slots, which becomes
  // nextIndex.
  nextIndex = packTable(nextIndex, [&](const HOSTBUF &e) { return e.state != 0 && expired(e, now); }, &moved);
  // Only a move of surviving entries invalidates outstanding Targets.
  if (moved)
    ++generation;
}

NI_RC NIHIMPL_LINEAR::dumpBufLine(char *pLine, unsigned lineLen, unsigned char *pDone, unsigned dumpMode) {
  return dumpLine("NiHLDumpBufLine", kModule, pLine, lineLen, pDone, dumpMode, 3, false,
                  [dumpMode](const HOSTBUF &e, unsigned i, char *line, size_t size) {
                    char stored[16];
                    addr_text(e.addr, stored, sizeof stored);
                    // Type 'A' marks entries with a valid name; negative entries show a blank.
                    const char type = (e.state & STAT_VALID_NAME) != 0 ? 'A' : ' ';
                    return hostDumpLine(line, size, i, dumpMode, e.state, e.name, stored, type, false, true);
                  });
}
