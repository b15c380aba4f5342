// The service cache. Unlike the host caches it keeps its mutex during the
// operating-system call, so service lookups of all threads take turns.
#include "base/ni/nixxsl.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxi.h"
#include "base/ni/nixxlh.h"
#include "krn/kuv/err.h"

namespace {

// Module name passed with every trace and error call of this file.
const char kModule[] = "base/ni/nixxsl";

} // namespace

NISIMPL_LINEAR::NISIMPL_LINEAR() : NIHS_LINEAR("NI serv section") {}

NISIMPL_LINEAR::~NISIMPL_LINEAR() = default;

// Runs with the mutex held (init takes it). A second call while a table exists fails without
// touching the timeouts. Otherwise it stores the three timeouts, restarts insertion at slot 0 and
// lets the base build a table of entries slots.
NI_RC NISIMPL_LINEAR::initLocked(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownPort) {
  static const char func[] = "NiSrvLInit";
  if (table != nullptr)
    return alreadyInitialized(func, kModule);
  validTimeout = valid;
  unknownNameTimeout = unknownName;
  unknownPortTimeout = unknownPort;
  nextIndex = 0;
  return setUpTable(func, kModule, entries, "serv bufs");
}

NI_RC NISIMPL_LINEAR::init(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownPort) {
  ThrMtxLock(&mtx);
  NI_RC rc = initLocked(entries, valid, unknownName, unknownPort);
  ThrMtxUnlock(&mtx);
  return rc;
}

NI_RC NISIMPL_LINEAR::deallocate() {
  // The callback resets nextIndex, so the first entry of a later table goes to slot 0.
  return dropTable([this] { nextIndex = 0; });
}

NI_RC NISIMPL_LINEAR::setIndexSize(unsigned entries) {
  // The stored timeouts are passed again, so a resize changes only the number of slots.
  return remakeTable("NiSrvLSetIndexSize", kModule, [&] {
    return initLocked(entries, validTimeout, unknownNameTimeout, unknownPortTimeout);
  });
}

NI_RC NISIMPL_LINEAR::flush() {
  // Emptying the table also moves insertion back to slot 0, which keeps the used slots packed at
  // the front.
  return clearTable("NiSrvLFlush", "service cache", [this] { nextIndex = 0; });
}

// The slot for a new entry; a table that fills up is emptied as a whole.
// Called under the mutex with a table.
NISIMPL_LINEAR::SERVBUF *NISIMPL_LINEAR::newSlot(const char *func, FILE **ppTF) {
  // Slots are handed out in order, so used slots stay contiguous from 0, which is what the
  // lookups' stop at the first free slot relies on. Example with indexSize 4: slots 0, 1 and 2 are
  // handed out; at nextIndex 3 the increment reaches 4, the table is zeroed to all-free and null
  // is returned. The answer at hand is then not cached, so at most indexSize − 1 slots are in use
  // at a time.
  SERVBUF *slot = &table[nextIndex];
  if (++nextIndex >= indexSize) {
    memset(table, 0, sizeof(SERVBUF) * indexSize);
    nextIndex = 0;
    NiITrc(2, ppTF, "%s: servbuf overflow\n", func);
    return nullptr;
  }
  return slot;
}

NI_RC NISIMPL_LINEAR::getServNo(const char *pServName, unsigned short *pServNo, unsigned lookupMode, FILE **ppTF) {
  static const char func[] = "NiSrvLGetServNo";
  const size_t len = strlen(pServName);
  bool useCache = lookupMode != NIHS_LOOKUP_NOBUF;
  // A cached name needs room for its terminator, so 32 or more characters cannot be stored.
  // Buffer-only mode then fails; the other modes ask the operating system without the cache.
  if (useCache && len >= NAME_LEN) {
    DpTrcWarnAt(ppTF != nullptr ? *ppTF : tf, kModule, __LINE__,
                "%s: service name '%s' too long for buffer (%d>=%d)\n", func, pServName, static_cast<int>(len),
                static_cast<int>(NAME_LEN));
    if (lookupMode == NIHS_LOOKUP_BUFONLY)
      return NiIErrSet(NIESERV_UNKNOWN, kModule, __LINE__, NI_TRC_NONE, ppTF, pServName,
                       "%s: service name too long for buffer", func);
    useCache = false;
  }
  // The mutex is held from the search through the store. An expired slot remembered in retry
  // therefore still belongs to the table when the fresh answer is written into it.
  ThrMtxLock(&mtx);
  SERVBUF *retry = nullptr;
  if (useCache) {
    const time_t now = NiIHSNow();
    // The scan ends at the first free slot, or at once when no table exists.
    for (unsigned i = 0; table != nullptr && i < indexSize && table[i].state != 0; ++i) {
      SERVBUF &e = table[i];
      // Unknown-port entries hold no name and belong to the port direction, so they are skipped.
      if (e.state == 1 || strcmp(e.name, pServName) != 0)
        continue;
      NiITrc(2, ppTF, "%s: found service name '%s' in cache\n", func, pServName);
      // An expired hit is not answered from the cache. Its slot is reused for the new answer, and
      // even buffer-only mode goes on to the operating system.
      if (e.expiry < now) {
        NiITrc(2, ppTF, "%s: retrying to get port number for '%s'\n", func, pServName);
        retry = &e;
        break;
      }
      // Copied before the lock goes: a resize may free the slot at once.
      const unsigned char state = e.state;
      const unsigned short port = e.port;
      ThrMtxUnlock(&mtx);
      // A live unknown-name entry answers negatively without an operating-system call.
      if (state == 2)
        return NiIErrSet(NIESERV_UNKNOWN, kModule, __LINE__, NI_TRC_INFO, ppTF, pServName,
                         "%s: service name cached as unknown", func);
      *pServNo = port;
      return KUV_O_K;
    }
    // Buffer-only mode with no hit at all fails here; nothing is asked of the operating system.
    if (retry == nullptr && lookupMode == NIHS_LOOKUP_BUFONLY) {
      ThrMtxUnlock(&mtx);
      return NiIErrSet(NIESERV_UNKNOWN, kModule, __LINE__, NI_TRC_INFO, ppTF, pServName,
                       "%s: service name not cached", func);
    }
  }
  uint16_t reserve = 0;
  // A calculated fallback port exists only when automatic port resolution is on, the name passes
  // its check and a number can be calculated. The lookup is then called with 0 as its last
  // argument instead of 1.
  const bool haveReserve = nip_auto_resolve_ports != 0 && NiIKuvServNameCheck(pServName) == 1 &&
                           NiIGetCalcNetServNoForServName(pServName, &reserve) == 1;
  const unsigned start = lookupStart();
  unsigned short port = 0;
  NI_RC rc = NiPGetServByName(pServName, &port, ppTF, haveReserve ? 0 : 1);
  traceSlowLookup(start, ppTF, "%s: to get '%s' %s in %dms (tl=%dms%s%s)\n", func, pServName, rc == KUV_O_K);
  bool positive = rc == KUV_O_K;
  if (!positive) {
    NiITrc(2, ppTF, "%s: service name '%s' not found by operating system\n", func, pServName);
    if (haveReserve) {
      // The calculated port is in network order, as the ntohs for the trace shows.
      NiITrc(2, ppTF, "%s: calculate port no %u\n", func, static_cast<unsigned>(ntohs(reserve)));
      port = reserve;
      positive = true;
    }
  } else {
    NiITrc(2, ppTF, "%s: got service name '%s' from operating system\n", func, pServName);
  }
  // A failed operating-system answer without a fallback is cached as unknown name, so repeated
  // misses stop reaching the operating system until unknownNameTimeout passes.
  if (useCache && table != nullptr) {
    SERVBUF *slot = retry != nullptr ? retry : newSlot(func, ppTF);
    if (slot != nullptr) {
      // The copy of len + 1 bytes fits because useCache is still true only when len < NAME_LEN.
      memcpy(slot->name, pServName, len + 1);
      slot->port = positive ? port : 0;
      slot->state = positive ? 4 : 2;
      slot->expiry = NiIHSNow() + (positive ? validTimeout : unknownNameTimeout);
    }
  }
  ThrMtxUnlock(&mtx);
  // Unlike the cached negative answer, this path sets no NI error information.
  if (!positive)
    return NIESERV_UNKNOWN;
  *pServNo = port;
  return KUV_O_K;
}

namespace {
// Copies name with its terminator only when it fits. Example: "http" has n = 4 and needs bufferLen
// of at least 5; otherwise NIETOO_SMALL is returned and out is left unchanged.
NI_RC copy_name(const char *func, const char *name, char *out, unsigned bufferLen, FILE **ppTF) {
  const size_t n = strlen(name);
  if (n < bufferLen) {
    memcpy(out, name, n + 1);
    return KUV_O_K;
  }
  return NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_INFO, ppTF, nullptr, "%s: buffer too small (%d<=%d)",
                   func, static_cast<int>(bufferLen), static_cast<int>(n));
}
} // namespace

NI_RC NISIMPL_LINEAR::getServName(unsigned short servNo, char *pServName, unsigned bufferLen, unsigned lookupMode,
                                  FILE **ppTF) {
  static const char func[] = "NiSrvLGetServName";
  char portText[8];
  // Host-order decimal used only in traces; at most five digits and the terminator fit in 8 bytes.
  snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(ntohs(servNo)));
  const bool useCache = lookupMode != NIHS_LOOKUP_NOBUF;
  ThrMtxLock(&mtx);
  SERVBUF *retry = nullptr;
  if (useCache) {
    const time_t now = NiIHSNow();
    for (unsigned i = 0; table != nullptr && i < indexSize && table[i].state != 0; ++i) {
      SERVBUF &e = table[i];
      // Unknown-name entries carry port 0 and no name for this direction. Valid entries written by
      // either lookup direction are found here.
      if (e.state == 2 || e.port != servNo)
        continue;
      NiITrc(2, ppTF, "%s: found port number %s in cache\n", func, portText);
      if (e.expiry < now) {
        NiITrc(2, ppTF, "%s: retrying to get service name for '%s'\n", func, portText);
        retry = &e;
        break;
      }
      // The copy is made before the mutex is released, while the slot is still certain to exist.
      NI_RC rc = e.state == 1 ? NIESERV_UNKNOWN : copy_name(func, e.name, pServName, bufferLen, ppTF);
      ThrMtxUnlock(&mtx);
      return rc;
    }
    // Buffer-only mode with no hit fails without setting error information.
    if (retry == nullptr && lookupMode == NIHS_LOOKUP_BUFONLY) {
      ThrMtxUnlock(&mtx);
      return NIESERV_UNKNOWN;
    }
  }
  char reserve[NAME_LEN];
  const bool haveReserve = nip_auto_resolve_ports != 0 && NiIKuvNetServNoCheck(servNo) == 1 &&
                           NiIGetCalcServNameForNetServNo(servNo, reserve, sizeof reserve) == 1;
  const unsigned start = lookupStart();
  char name[NAME_LEN];
  NI_RC rc = NiPGetServByPort(servNo, name, sizeof name, ppTF, haveReserve ? 0 : 1);
  traceSlowLookup(start, ppTF, "%s: to get %s %s in %dms (tl=%dms%s%s)\n", func, portText, rc == KUV_O_K);
  bool positive = rc == KUV_O_K;
  if (!positive) {
    NiITrc(2, ppTF, "%s: port %s not found by operating system\n", func, portText);
    if (haveReserve) {
      NiITrc(2, ppTF, "%s: calculate service name %s\n", func, reserve);
      // The whole reserve buffer is copied, so name keeps the calculated name's terminator.
      memcpy(name, reserve, sizeof name);
      positive = true;
    }
  } else {
    NiITrc(2, ppTF, "%s: got port %s from operating system\n", func, portText);
  }
  if (useCache && table != nullptr) {
    // name holds at most 31 characters, so a positive name always fits.
    SERVBUF *slot = retry != nullptr ? retry : newSlot(func, ppTF);
    if (slot != nullptr) {
      slot->port = servNo;
      if (positive)
        memcpy(slot->name, name, sizeof name);
      else
        slot->name[0] = '\0';
      // A miss without a fallback is cached as unknown port, with an empty name and the
      // unknown-port timeout.
      slot->state = positive ? 4 : 1;
      slot->expiry = NiIHSNow() + (positive ? validTimeout : unknownPortTimeout);
    }
  }
  ThrMtxUnlock(&mtx);
  if (!positive)
    return NIESERV_UNKNOWN;
  // The caller's buffer is filled from the local copy after the mutex is released.
  return copy_name(func, name, pServName, bufferLen, ppTF);
}

void NISIMPL_LINEAR::cacheCleanup() {
  if (table == nullptr)
    return;
  const time_t now = NiIHSNow();
  // Drops the used slots whose expiry has passed. The base returns the new insertion point, which
  // keeps nextIndex just past the packed entries.
  nextIndex = packTable(nextIndex, [now](const SERVBUF &e) { return e.state != 0 && e.expiry < now; });
}

NI_RC NISIMPL_LINEAR::dumpBufLine(char *pLine, unsigned lineLen, unsigned char *pDone, unsigned dumpMode) {
  // Mode 2 gives fixed-width columns; any other mode gives separator-delimited fields. An
  // unknown-name entry shows UNKNOWN_STR as its port, an unknown-port entry shows UNKNOWN_STR as
  // its name, and only state 4 shows VALID.
  return dumpLine("NiSrvLDumpBufLine", kModule, pLine, lineLen, pDone, dumpMode, 2, false,
                  [dumpMode](const SERVBUF &e, unsigned i, char *line, size_t size) {
                    char port[8];
                    if (e.state == 2)
                      snprintf(port, sizeof port, "%s", UNKNOWN_STR);
                    else
                      snprintf(port, sizeof port, "%u", static_cast<unsigned>(ntohs(e.port)));
                    const char *status = e.state == 4 ? "VALID" : "UNKNOWN";
                    const char *name = e.state == 1 ? UNKNOWN_STR : e.name;
                    if (dumpMode == 2)
                      return snprintf(line, size, "%-4d%-7s %-11s %s%c", static_cast<int>(i), status, port, name,
                                      END_OF_LINE_CHAR);
                    return snprintf(line, size, "%d%c%s%c%s%c%s%c", static_cast<int>(i), SEPERATOR_CHAR, status,
                                    SEPERATOR_CHAR, port, SEPERATOR_CHAR, name, END_OF_LINE_CHAR);
                  });
}
