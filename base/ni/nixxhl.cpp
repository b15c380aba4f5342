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

const char kModule[] = "base/ni/nixxhl";

void addr_text(const unsigned char *a4, char *out, size_t size) {
  snprintf(out, size, "%u.%u.%u.%u", a4[0], a4[1], a4[2], a4[3]);
}

FILE *trace_of(FILE **ppTF) { return ppTF != nullptr && *ppTF != nullptr ? *ppTF : tf; }

} // namespace

NIHIMPL_LINEAR::NIHIMPL_LINEAR() : NIHS_LINEAR("NI host section") {}

NIHIMPL_LINEAR::~NIHIMPL_LINEAR() = default;

NI_RC NIHIMPL_LINEAR::initLocked(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownAddr) {
  static const char func[] = "NiHLInit";
  if (table != nullptr)
    return alreadyInitialized(func, kModule);
  validTimeout = valid;
  unknownNameTimeout = unknownName;
  unknownAddrTimeout = unknownAddr;
  nextIndex = 0;
  ++generation;
  return setUpTable(func, kModule, entries, "host buf");
}

NI_RC NIHIMPL_LINEAR::init(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownAddr) {
  ThrMtxLock(&mtx);
  NI_RC rc = initLocked(entries, valid, unknownName, unknownAddr);
  ThrMtxUnlock(&mtx);
  return rc;
}

NI_RC NIHIMPL_LINEAR::deallocate() {
  ThrMtxLock(&mtx);
  free(table);
  table = nullptr;
  indexSize = 0;
  nextIndex = 0;
  ++generation;
  ThrMtxUnlock(&mtx);
  return KUV_O_K;
}

NI_RC NIHIMPL_LINEAR::setIndexSize(unsigned entries) {
  ThrMtxLock(&mtx);
  free(table);
  table = nullptr;
  indexSize = 0;
  NI_RC rc = initLocked(entries, validTimeout, unknownNameTimeout, unknownAddrTimeout);
  ThrMtxUnlock(&mtx);
  if (rc != KUV_O_K)
    NiITrcErr(kModule, __LINE__, nullptr, "%s: init failed (rc=%d)\n", "NiHLSetIndexSize", rc);
  return rc;
}

NI_RC NIHIMPL_LINEAR::flush() {
  ThrMtxLock(&mtx);
  if (table != nullptr)
    memset(table, 0, sizeof(HOSTBUF) * indexSize);
  nextIndex = 0;
  ++generation;
  NiITrc(2, &tf, "%s: cache flushed\n", "NiHLFlush");
  lastFlushTime = NiIHSNow();
  ThrMtxUnlock(&mtx);
  return KUV_O_K;
}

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
  if (t.slot >= 0 && t.generation == generation && static_cast<unsigned>(t.slot) < indexSize) {
    HOSTBUF &e = table[t.slot];
    const bool same = e.state == t.state &&
                      (byName ? strcmp(e.name, key) == 0 : memcmp(e.addr, key, sizeof e.addr) == 0);
    if (same)
      return &e;
  }
  if (nextIndex >= indexSize) // a hand-made entry filled the last slot
    return nullptr;
  HOSTBUF *slot = &table[nextIndex];
  if (++nextIndex >= indexSize) {
    memset(table, 0, sizeof(HOSTBUF) * indexSize);
    nextIndex = 0;
    ++generation;
    NiITrc(2, ppTF, "%s: hostbuf overflow\n", func);
    return nullptr;
  }
  return slot;
}

NI_RC NIHIMPL_LINEAR::getNodeAddr(const char *pHostName, NI_NODEADDR *pNodeAddr, unsigned lookupMode, int,
                                  FILE **ppTF) {
  static const char func[] = "NiHLGetNodeAddr";
  if (pHostName[0] == '\0')
    return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_NONE, ppTF, pHostName, "hostname empty");
  const size_t len = strlen(pHostName);
  bool useCache = lookupMode != NIHS_LOOKUP_NOBUF;
  if (useCache && len >= NAME_LEN) {
    DpTrcWarnAt(trace_of(ppTF), kModule, __LINE__, "%s: hostname '%s' too long for buffer (%d>=%d)\n", func,
                pHostName, static_cast<int>(len), static_cast<int>(NAME_LEN));
    if (lookupMode == NIHS_LOOKUP_BUFONLY)
      return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_NONE, ppTF, pHostName,
                       "%s: hostname too long for buffer", func);
    useCache = false;
  }
  Target target;
  if (useCache) {
    ThrMtxLock(&mtx);
    useCache = cacheUsable();
    target.generation = generation;
    const time_t now = NiIHSNow();
    for (unsigned i = 0; useCache && i < indexSize && table[i].state != 0; ++i) {
      HOSTBUF &e = table[i];
      if ((e.state & (STAT_UNKNOWN_NAME | STAT_VALID_NAME)) == 0 || strcmp(e.name, pHostName) != 0)
        continue;
      NiITrc(2, ppTF, "%s: found hostname '%s' in cache (%s)\n", func, pHostName, stateText(e.state));
      if (!expired(e, now)) {
        const unsigned char state = e.state;
        NI_NODEADDR found = NI_ADDR_ANY_I4_INIT;
        memcpy(found.addr + 12, e.addr, 4);
        ThrMtxUnlock(&mtx);
        if (state == STAT_UNKNOWN_NAME)
          return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_INFO, ppTF, pHostName,
                           "%s: hostname cached as unknown", pHostName);
        *pNodeAddr = found;
        return KUV_O_K;
      }
      NiITrc(2, ppTF, "%s: retrying to get address for '%s'\n", func, pHostName);
      target.slot = static_cast<int>(i);
      target.state = e.state;
      break;
    }
    ThrMtxUnlock(&mtx);
    if (useCache && target.slot < 0 && lookupMode == NIHS_LOOKUP_BUFONLY)
      return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_INFO, ppTF, pHostName,
                       "%s: hostname not cached", pHostName);
  }

  NI_NODEADDR list[MAX_ADDRS];
  unsigned count = MAX_ADDRS;
  char canon[NAME_LEN] = "";
  const unsigned start = lookupStart();
  NI_RC rc = NiPGetHostByName(pHostName, 1, 0, list, &count, canon, sizeof canon, ppTF);
  if (rc == NIETOO_SMALL) {
    NiITrc(2, ppTF, "%s: more than %d interfaces found (%d)\n", func, static_cast<int>(MAX_ADDRS),
           static_cast<int>(count));
    rc = KUV_O_K;
    count = MAX_ADDRS;
  }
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
    ThrMtxLock(&mtx);
    HOSTBUF *slot = storeSlot(target, pHostName, true, func, ppTF);
    if (slot != nullptr) {
      memcpy(slot->name, pHostName, len + 1);
      if (positive) {
        memcpy(slot->addr, list[0].addr + 12, 4);
        slot->state = STAT_VALID_NAME | (strcmp(pHostName, canon) == 0 ? STAT_VALID_ADDR : 0);
      } else {
        memset(slot->addr, 0, 4);
        slot->state = STAT_UNKNOWN_NAME;
      }
      slot->stamp = NiIHSNow();
    }
    ThrMtxUnlock(&mtx);
  }
  if (!positive)
    return NIEHOST_UNKNOWN;
  *pNodeAddr = list[0];
  return KUV_O_K;
}

namespace {
NI_RC copy_host(const char *func, const char *name, char *out, unsigned bufferLen, FILE **ppTF) {
  const size_t n = strlen(name);
  if (n < bufferLen) {
    memcpy(out, name, n + 1);
    return KUV_O_K;
  }
  return NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_INFO, ppTF, nullptr, "%s: buffer too small (%d<=%d)",
                   func, static_cast<int>(bufferLen), static_cast<int>(n));
}
} // namespace

NI_RC NIHIMPL_LINEAR::getHostName(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned bufferLen,
                                  unsigned char fullyQualified, unsigned lookupMode, FILE **ppTF) {
  static const char func[] = "NiHLGetHostName";
  if (!NiIIsIPv4Addr(pNodeAddr)) {
    DpTrcWarnAt(trace_of(ppTF), kModule, __LINE__, "%s: implementation doesn't support IPv6\n", func);
    return NIEINVAL;
  }
  const unsigned char *a4 = pNodeAddr->addr + 12;
  char text[16];
  addr_text(a4, text, sizeof text);
  bool useCache = lookupMode != NIHS_LOOKUP_NOBUF;
  Target target;
  if (useCache) {
    ThrMtxLock(&mtx);
    useCache = cacheUsable();
    target.generation = generation;
    const time_t now = NiIHSNow();
    for (unsigned i = 0; useCache && i < indexSize && table[i].state != 0; ++i) {
      HOSTBUF &e = table[i];
      if ((e.state & (STAT_UNKNOWN_ADDR | STAT_VALID_ADDR)) == 0 || memcmp(e.addr, a4, 4) != 0)
        continue;
      NiITrc(2, ppTF, "%s: found address %s in cache (%s)\n", func, text, stateText(e.state));
      if ((e.state & STAT_UNKNOWN_ADDR) == 0 && fullyQualified == 1 && strchr(e.name, '.') == nullptr) {
        NiITrc(2, ppTF, "%s: FQDN requested, skip short hostname %s from cache for '%s'\n", func, e.name, text);
        continue;
      }
      if (!expired(e, now)) {
        NI_RC rc = (e.state & STAT_UNKNOWN_ADDR) != 0 ? NIEHOST_UNKNOWN
                                                      : copy_host(func, e.name, pHostName, bufferLen, ppTF);
        ThrMtxUnlock(&mtx);
        return rc;
      }
      NiITrc(2, ppTF, "%s: retrying to get hostname for '%s'\n", func, text);
      target.slot = static_cast<int>(i);
      target.state = e.state;
      break;
    }
    ThrMtxUnlock(&mtx);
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
    HOSTBUF *slot = storeSlot(target, reinterpret_cast<const char *>(a4), false, func, ppTF);
    if (slot != nullptr) {
      memcpy(slot->addr, a4, 4);
      if (positive) {
        memcpy(slot->name, name, sizeof name);
        slot->state = STAT_VALID_ADDR | STAT_VALID_NAME;
      } else {
        slot->name[0] = '\0';
        slot->state = STAT_UNKNOWN_ADDR;
      }
      slot->stamp = NiIHSNow();
    }
    ThrMtxUnlock(&mtx);
  }
  if (!positive)
    return NIEHOST_UNKNOWN;
  return copy_host(func, name, pHostName, bufferLen, ppTF);
}

NI_RC NIHIMPL_LINEAR::setHostEntry(const char *pHostName, const char *addrText, unsigned entryType,
                                   unsigned timeStamp) {
  static const char func[] = "NiHLsetHostEntry";
  if (pHostName != nullptr && strlen(pHostName) >= NAME_LEN) {
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: hostname '%s' too long for buffer (%d>=%d)\n", func, pHostName,
                static_cast<int>(strlen(pHostName)), static_cast<int>(NAME_LEN));
    return NIEINVAL;
  }
  NI_NODEADDR addr{};
  if (addrText != nullptr && (strlen(addrText) <= 6 || NiStrToAddr(&addr, addrText) != KUV_O_K)) {
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: address invalid '%s'\n", func, addrText);
    return NIEINVAL;
  }
  if (entryType != 0 && entryType != 1 && entryType != 2 && entryType != 4 && entryType != 12) {
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: Entrytype invalid '%d'\n", func, static_cast<int>(entryType));
    return NIEINVAL;
  }
  if (addrText != nullptr && !NiIIsIPv4Addr(&addr)) {
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: implementation doesn't support IPv6\n", func);
    return NIEINVAL;
  }
  ThrMtxLock(&mtx);
  HOSTBUF *slot = nullptr;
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
  if (slot == nullptr && table != nullptr && nextIndex < indexSize)
    slot = &table[nextIndex++];
  if (slot != nullptr) {
    const time_t now = NiIHSNow();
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
      slot->state = static_cast<unsigned char>(entryType);
      NiITrc(3, &tf, "%s: set EntryType to '%d = %s'\n", func, static_cast<int>(entryType),
             ENTRY_TYPE_STR[entryType]);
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
  const size_t len = strlen(pHostName);
  if (len >= NAME_LEN) {
    DpTrcWarnAt(trace_of(ppTF), kModule, __LINE__, "%s: hostname '%s' too long for buffer (%d>=%d)\n", func,
                pHostName, static_cast<int>(len), static_cast<int>(NAME_LEN));
    return NIEHOST_UNKNOWN;
  }
  ThrMtxLock(&mtx);
  for (unsigned i = 0; table != nullptr && i < nextIndex; ++i) {
    if (table[i].state == 0 || strcmp(table[i].name, pHostName) != 0)
      continue;
    NiITrc(2, ppTF, "%s: found (resetting) hostname '%s' in cache\n", func, pHostName);
    if (i + 1 < nextIndex)
      table[i] = table[nextIndex - 1];
    table[nextIndex - 1] = HOSTBUF{};
    --nextIndex;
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
  auto dead = [&](const HOSTBUF &e) { return e.state != 0 && expired(e, now); };
  unsigned top = nextIndex;
  bool moved = false;
  for (unsigned i = 0; i < top; ++i) {
    if (dead(table[i])) {
      table[i] = HOSTBUF{};
      moved = true;
    }
    while (table[i].state == 0 && top > i + 1) {
      HOSTBUF &last = table[--top];
      if (last.state == 0)
        continue;
      if (dead(last)) {
        last = HOSTBUF{};
        continue;
      }
      table[i] = last;
      last = HOSTBUF{};
      moved = true;
    }
  }
  while (top > 0 && table[top - 1].state == 0)
    --top;
  nextIndex = top;
  if (moved)
    ++generation;
}

NI_RC NIHIMPL_LINEAR::dumpBufLine(char *pLine, unsigned lineLen, unsigned char *pDone, unsigned dumpMode) {
  return dumpLine("NiHLDumpBufLine", kModule, pLine, lineLen, pDone, dumpMode, 3, false,
                  [dumpMode](const HOSTBUF &e, unsigned i, char *line, size_t size) {
                    const char *status = statusText(e.state);
                    char stored[16];
                    addr_text(e.addr, stored, sizeof stored);
                    const char *address = e.state == STAT_UNKNOWN_NAME ? UNKNOWN_STR : stored;
                    const char *name = e.state == STAT_UNKNOWN_ADDR ? UNKNOWN_STR : e.name;
                    const char a = (e.state & STAT_VALID_NAME) != 0 ? 'A' : ' ';
                    if (dumpMode == 2)
                      return snprintf(line, size, "%-4d%-7.7s %c %-15.15s %s%c", static_cast<int>(i), status, a,
                                      address, name, END_OF_LINE_CHAR);
                    if (dumpMode == 3) {
                      const char af = addrFlag(e.state);
                      const char nf = nameFlag(e.state);
                      return snprintf(line, size, "%-4d%-7.7s A[%c] H[%c]  %02x %-15.15s %s [%s]\n",
                                      static_cast<int>(i), status, af, nf, e.state, address, name, stored);
                    }
                    return snprintf(line, size, "%d%c%s%c%c%c%s%c%s%c%s%c", static_cast<int>(i), SEPERATOR_CHAR,
                                    status, SEPERATOR_CHAR, a, SEPERATOR_CHAR, address, SEPERATOR_CHAR, EMPTY_STR,
                                    SEPERATOR_CHAR, name, END_OF_LINE_CHAR);
                  });
}
