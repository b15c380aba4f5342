// Host and service name front ends over the two process caches, the caches'
// settings and dumps, and the loopback address.
#include "base/ni/nixxhs.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "base/dptrc/dptrc.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxhl.h"
#include "base/ni/nixxhl6.h"
#include "base/ni/nixxi.h"
#include "base/ni/nixxsl.h"
#include "base/si/sixx.h"
#include "base/thr/thrcsuxi.h"
#include "krn/kuv/err.h"

namespace {

// Module tag passed to every error and trace call in this file.
const char kModule[] = "base/ni/nixxhs";
// The dump headers print prefixes of this run with %.*s, so no header width may exceed its length.
const char kDashes[] = "--------------------------------------------------------------------------------------------";

// Copies text into buf when it fits; NIETOO_SMALL otherwise.
NI_RC copy_fitting(const char *func, const char *text, char *buf, unsigned int bufferLen, FILE **ppTF) {
  // The text fits only with room for its terminator: "localhost" has 9 characters and needs
  // bufferLen of at least 10. Otherwise the buffer is left as it was.
  size_t n = strlen(text);
  if (n < bufferLen) {
    memcpy(buf, text, n + 1);
    return KUV_O_K;
  }
  NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_NONE, ppTF, nullptr, "%s: buffer too small (%d<%d)", func,
            static_cast<int>(bufferLen), static_cast<int>(n));
  NiITrcErr(kModule, __LINE__, ppTF, "%s: buffer too small for '%s' (%d<%d)\n", func, text,
            static_cast<int>(bufferLen), static_cast<int>(n));
  return NIETOO_SMALL;
}

// Compares every byte against both the IPv4 and the IPv6 any-address constants, so either form
// counts.
bool is_any(const NI_NODEADDR *a) {
  return memcmp(a, &NI_ADDR_ANY_I4_INIT, sizeof *a) == 0 || memcmp(a, &NI_ADDR_ANY_I6_INIT, sizeof *a) == 0;
}

} // namespace

// Bit 4 of NI_USE_IP_PROTO marks IPv6 as active; NiIHSBufInit makes the same test to choose the
// host cache.
int NiIsIPv6Activated(void) { return (NI_USE_IP_PROTO & 4) != 0; }

// ---- cache base classes ---------------------------------------------------------------------

namespace {
// Atomic so one thread can install a clock while others read it without a lock; nullptr means the
// wall clock.
std::atomic<time_t (*)(void)> now_func{nullptr};
} // namespace

time_t NiIHSNow(void) {
  time_t (*fn)(void) = now_func.load();
  return fn != nullptr ? fn() : time(nullptr);
}

void NiIHSSetNowFunc(time_t (*func)(void)) { now_func = func; }

// Starts at construction time; NiHSBufGetAll prints it as the last flush time.
NIHSIMPL::NIHSIMPL() : lastFlushTime(NiIHSNow()) {}

NIHSIMPL::~NIHSIMPL() = default;

NI_RC NIHSIMPL::setTimeFunc(void *func) {
  timeFunc = func;
  return KUV_O_K;
}

// Gives milliseconds on a clock that wraps every 65536 seconds. Without a custom function it
// yields (seconds mod 65536) * 1000, a value from 0 to 65535000. A custom function's result is
// divided by 1000.
unsigned NIHSIMPL::iClock() const {
  void *fn = timeFunc.load();
  if (fn != nullptr)
    return reinterpret_cast<NIHS_TIME_FUNC>(fn)() / 1000u;
  return static_cast<unsigned>(time(nullptr) % 65536) * 1000u;
}

// Handles one wrap of iClock: start 65535000 and end 1000 give 1000 - 65535000 + 65536000 = 2000
// ms. Unsigned arithmetic makes the intermediate wrap harmless.
unsigned NIHSIMPL::iClockDiff(unsigned start, unsigned end) {
  return end >= start ? end - start : end - start + 65536000u;
}

void NIHSIMPL::traceSlowLookup(unsigned start, FILE **ppTF, const char *fmt, const char *func, const char *what,
                               bool ok) const {
  // A limit of zero turns the slow-lookup trace off; otherwise only lookups taking longer than the
  // limit are traced, at level 1.
  const unsigned limit = getTraceLimit();
  if (limit == 0)
    return;
  const unsigned ms = iClockDiff(start, iClock());
  if (ms > limit)
    NiITrc(1, ppTF, fmt, func, what, ok ? "succeeded" : "failed", static_cast<int>(ms), static_cast<int>(limit),
           "; MT", "");
}

void *NIHSIMPL::allocTable(const char *func, const char *module, unsigned entries, size_t entrySize) {
  // calloc zeroes the table, so every slot starts with state 0, the value ENTRY_TYPE_STR labels
  // STAT_SLOT_FREE. On failure the caller gets nullptr after the error is recorded.
  void *table = calloc(entries, entrySize);
  if (table == nullptr) {
    // errno is saved first, because the error and trace calls that follow may change it.
    const int err = errno;
    const int bytes = static_cast<int>(entries * entrySize);
    NiIErrSet(NIEINTERN, module, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: malloc failed for %d bytes", func,
              bytes);
    DpSysErr(tf, "%s: malloc failed for %d bytes (%d)\n", func, bytes, err);
  }
  return table;
}

NI_RC NIHSIMPL::lineTooSmall(const char *func, const char *module, unsigned lineLen, int n, unsigned cursor) {
  NiIErrSet(NIETOO_SMALL, module, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: buffer too small", func);
  NiITrc(1, &tf, "%s: buffer too small (%d<%d;%d)\n", func, static_cast<int>(lineLen), n, static_cast<int>(cursor));
  return NIETOO_SMALL;
}

NI_RC NIHSIMPL::alreadyInitialized(const char *func, const char *module) {
  NiIErrSet(NIECALL, module, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: already initialized", func);
  NiITrcErr(module, __LINE__, nullptr, "%s: already initialized)\n", func);
  return NIECALL;
}

// Only the four single states and the combined valid address/name state have names; any other
// value prints as "-".
const char *NIHIMPL::stateText(unsigned char state) {
  switch (state) {
  case STAT_VALID_ADDR:
    return "valid-address";
  case STAT_VALID_NAME:
    return "valid-name";
  case STAT_VALID_ADDR | STAT_VALID_NAME:
    return "valid-address/name";
  case STAT_UNKNOWN_NAME:
    return "unknown-name";
  case STAT_UNKNOWN_ADDR:
    return "unknown-address";
  default:
    return "-";
  }
}

bool NIHIMPL::nameTooLong(FILE *trace, const char *func, const char *module, const char *name, size_t len,
                          unsigned limit) {
  // A name needs room for its terminator, so length equal to the limit is already too long: with
  // limit 256, a 256-character name warns and returns true.
  if (len < limit)
    return false;
  DpTrcWarnAt(trace, module, __LINE__, "%s: hostname '%s' too long for buffer (%d>=%d)\n", func, name,
              static_cast<int>(len), static_cast<int>(limit));
  return true;
}

NI_RC NIHIMPL::checkLookupName(const char *func, const char *module, const char *name, unsigned lookupMode,
                               unsigned limit, FILE **ppTF, bool *pTooLong) {
  *pTooLong = false;
  // An empty name fails in every lookup mode, before the mode is looked at.
  if (name[0] == '\0')
    return NiIErrSet(NIEHOST_UNKNOWN, module, __LINE__, NI_TRC_NONE, ppTF, name, "hostname empty");
  // NIHS_LOOKUP_NOBUF skips the length test entirely, because such lookups do not store the name.
  if (lookupMode == NIHS_LOOKUP_NOBUF || !nameTooLong(traceOf(ppTF), func, module, name, strlen(name), limit))
    return KUV_O_K;
  // In buffer-only mode an over-long name cannot be answered, so it fails. In other modes
  // *pTooLong is set and success returned, leaving the caller to bypass the buffer.
  if (lookupMode == NIHS_LOOKUP_BUFONLY)
    return NiIErrSet(NIEHOST_UNKNOWN, module, __LINE__, NI_TRC_NONE, ppTF, name, "%s: hostname too long for buffer",
                     func);
  *pTooLong = true;
  return KUV_O_K;
}

NI_RC NIHIMPL::checkEntryArgs(const char *func, const char *module, const char *addrText, NI_NODEADDR *pAddr,
                              unsigned entryType) {
  if (addrText != nullptr && (strlen(addrText) <= 6 || NiStrToAddr(pAddr, addrText) != KUV_O_K)) {
    DpTrcWarnAt(tf, module, __LINE__, "%s: address invalid '%s'\n", func, addrText);
    return NIEINVAL;
  }
  // The accepted values are the indices 0, 1, 2, 4 and 12 of ENTRY_TYPE_STR; 8, valid name alone,
  // is not accepted. This keeps setEntryType's table index in range.
  if (entryType != 0 && entryType != 1 && entryType != 2 && entryType != 4 && entryType != 12) {
    DpTrcWarnAt(tf, module, __LINE__, "%s: Entrytype invalid '%d'\n", func, static_cast<int>(entryType));
    return NIEINVAL;
  }
  return KUV_O_K;
}

NI_RC NIHIMPL::copyName(const char *func, const char *module, const char *name, char *out, unsigned bufferLen,
                        FILE **ppTF) {
  const size_t n = strlen(name);
  // Same fit rule as copy_fitting, but the error is recorded at info level and the name is not
  // traced.
  if (n < bufferLen) {
    memcpy(out, name, n + 1);
    return KUV_O_K;
  }
  return NiIErrSet(NIETOO_SMALL, module, __LINE__, NI_TRC_INFO, ppTF, nullptr, "%s: buffer too small (%d<=%d)", func,
                   static_cast<int>(bufferLen), static_cast<int>(n));
}

void NIHIMPL::setEntryType(const char *func, unsigned char *pState, unsigned entryType) {
  *pState = static_cast<unsigned char>(entryType);
  // entryType indexes the 13-entry ENTRY_TYPE_STR, so it must be below 13; checkEntryArgs only
  // lets through values in that table.
  NiITrc(3, &tf, "%s: set EntryType to '%d = %s'\n", func, static_cast<int>(entryType), ENTRY_TYPE_STR[entryType]);
}

// Builds one dump line for a slot. Mode 2 gives aligned columns, mode 3 a raw line with address
// and name flags and the state in hex. Any other mode gives separator-delimited fields. dual
// selects the two-family layout.
int NIHIMPL::hostDumpLine(char *line, size_t size, unsigned index, unsigned dumpMode, unsigned char state,
                          const char *hostName, const char *stored, char type, bool dual, bool v4) {
  const int i = static_cast<int>(index);
  const char *status = statusText(state);
  const bool noAddr = state == STAT_UNKNOWN_NAME;
  // An unknown-name entry has no address, so every address column shows UNKNOWN_STR instead of the
  // stored text.
  const char *address = noAddr ? UNKNOWN_STR : stored;
  const char *col4 = noAddr ? UNKNOWN_STR : v4 ? stored : EMPTY_STR;
  // The stored address goes to the IPv4 column when v4 is set and to the IPv6 column otherwise.
  // The IPv6 column is blank in a single-family table.
  const char *col6 = !dual ? EMPTY_STR : noAddr ? UNKNOWN_STR : v4 ? EMPTY_STR : stored;
  // For an unknown-address entry the name column shows UNKNOWN_STR.
  const char *name = state == STAT_UNKNOWN_ADDR ? UNKNOWN_STR : hostName;
  if (dumpMode == 2) {
    // 39 characters is the longest IPv6 text form, 15 the longest dotted IPv4 form; %-*.*s pads
    // and truncates to that width.
    const int width = dual ? 39 : 15;
    return snprintf(line, size, "%-4d%-7.7s %c %-*.*s %s%c", i, status, type, width, width, address, name,
                    END_OF_LINE_CHAR);
  }
  if (dumpMode == 3) {
    const char af = addrFlag(state);
    const char nf = nameFlag(state);
    if (dual)
      return snprintf(line, size, "%-4d%-7.7s A[%c] H[%c]  %02x %-15.15s %-40.40s %s [%s]\n", i, status, af, nf,
                      state, col4, col6, name, stored);
    return snprintf(line, size, "%-4d%-7.7s A[%c] H[%c]  %02x %-15.15s %s [%s]\n", i, status, af, nf, state, address,
                    name, stored);
  }
  return snprintf(line, size, "%d%c%s%c%c%c%s%c%s%c%s%c", i, SEPERATOR_CHAR, status, SEPERATOR_CHAR, type,
                  SEPERATOR_CHAR, col4, SEPERATOR_CHAR, col6, SEPERATOR_CHAR, name, END_OF_LINE_CHAR);
}

// Indexed by entry type; the empty strings mark values that are not valid types.
const char *const NIHIMPL::ENTRY_TYPE_STR[13] = {
    "STAT_SLOT_FREE", "STAT_UNKNOWN_ADDR", "STAT_UNKNOWN_NAME", "", "STAT_VALID_ADDR", "", "", "",
    "STAT_VALID_NAME", "", "", "", "STAT_VALID_ADDR | STAT_VALID_NAME"};

namespace {
// Order matches bits 0 to 2 of the which mask in the timeout setters and getters.
const char *const kTimeoutName[3] = {"valid entry", "unknown name", "unknown address"};
} // namespace

// which is a bit mask: bit 0 the valid-entry timeout, bit 1 unknown name, bit 2 unknown address.
// For example, 6 sets the last two. A mask of 0 succeeds and changes nothing.
NI_RC NIHIMPL::setHostBufTimeout(unsigned seconds, unsigned which) {
  if (seconds > MAX_EXPIRE_TIME || which > 7)
    return NIEINVAL;
  std::atomic<unsigned> *field[3] = {&validTimeout, &unknownNameTimeout, &unknownAddrTimeout};
  for (int i = 0; i < 3; ++i) {
    if ((which & (1u << i)) == 0)
      continue;
    // exchange stores the new value and returns the old one for the trace in a single atomic step.
    const unsigned prev = field[i]->exchange(seconds);
    NiITrc(3, &tf, "%s: set timeout (%s) = '%d' (prev = '%d')\n", "NiHsetHostBufTimeout", kTimeoutName[i],
           static_cast<int>(seconds), static_cast<int>(prev));
  }
  return KUV_O_K;
}

// With several bits set, each later field overwrites *pSeconds, so which 7 returns the
// unknown-address timeout. A mask of 0 leaves *pSeconds untouched.
NI_RC NIHIMPL::getHostBufTimeout(unsigned *pSeconds, unsigned which) {
  if (pSeconds == nullptr || which > 7)
    return NIEINVAL;
  const std::atomic<unsigned> *field[3] = {&validTimeout, &unknownNameTimeout, &unknownAddrTimeout};
  for (int i = 0; i < 3; ++i) {
    if ((which & (1u << i)) == 0)
      continue;
    *pSeconds = field[i]->load();
    NiITrc(3, &tf, "%s: get timeout (%s) = '%d'\n", "NiHgetHostBufTimeout", kTimeoutName[i],
           static_cast<int>(*pSeconds));
  }
  return KUV_O_K;
}

void NISIMPL::traceServ(struct servent *entry, int level) {
  // Returns at once unless tracing is at least at the requested level.
  if (ct_level < level || entry == nullptr)
    return;
  char line[1024];
  int n = snprintf(line, sizeof line, "SN='%s'", entry->s_name != nullptr ? entry->s_name : "(null)");
  if (entry->s_aliases == nullptr) {
    n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "; Ali=(null)");
  } else {
    // snprintf reports the length it wanted, so n can reach the buffer size; the loop stops adding
    // aliases once it does.
    for (unsigned i = 0; entry->s_aliases[i] != nullptr && static_cast<size_t>(n) < sizeof line; ++i)
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "; Ali[%u]='%s'", i, entry->s_aliases[i]);
  }
  // s_port is held in network byte order, hence ntohs before printing.
  NiITrc(level, &tf, "%s; Port=%u; PC=%s\n", line, static_cast<unsigned>(ntohs(static_cast<uint16_t>(entry->s_port))),
         entry->s_proto != nullptr ? entry->s_proto : "(null)");
}

// ---- the process caches ---------------------------------------------------------------------

namespace {

// The process-wide caches are set together by the init functions and cleared together by
// NiIHSBufRelease. Each front end tests them before use.
NIHIMPL *mspHBufImpl = nullptr;
NISIMPL *mspSBufImpl = nullptr;

bool have_caches() { return mspHBufImpl != nullptr && mspSBufImpl != nullptr; }

NI_RC not_initialized(const char *func) {
  return NiIErrSet(NIECALL, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: not initialized", func);
}

void not_initialized_line(const char *func) { NiITrcErr(kModule, __LINE__, nullptr, "%s: not initialized\n", func); }

// Zero, or anything above the maximum, becomes MAX_EXPIRE_TIME. ensure_caches passes 0 for the
// valid timeouts, so they become the maximum, not zero.
unsigned clamp_timeout(unsigned s) { return s == 0 || s > NIHSIMPL::MAX_EXPIRE_TIME ? NIHSIMPL::MAX_EXPIRE_TIME : s; }

// Creates the caches with the defaults when none exist yet.
bool ensure_caches(const char *func, FILE **ppTF) {
  // Creates default caches with 100 entries on first use. NIECALL, already initialized, is
  // accepted, and success is judged by the pointers themselves.
  if (mspHBufImpl != nullptr && mspSBufImpl != nullptr)
    return true;
  NI_RC rc = NiIHSBufInit(100, 0, 600, 600, 0, 600, 600);
  if (rc != KUV_O_K && rc != NIECALL) {
    NiITrcErr(kModule, __LINE__, ppTF, "%s: NiIHSBufInit failed (rc=%d)\n", func, rc);
    return false;
  }
  return mspHBufImpl != nullptr && mspSBufImpl != nullptr;
}

} // namespace

NI_RC NiIHSBufInit(unsigned entries, unsigned hostValid, unsigned hostUnknownName, unsigned hostUnknownAddr,
                   unsigned servValid, unsigned servUnknownName, unsigned servUnknownPort) {
  static const char func[] = "NiIHSBufInit";
  // Refuses if either cache exists, so a half-set pair is never replaced.
  if (mspHBufImpl != nullptr || mspSBufImpl != nullptr)
    return NiIErrSet(NIECALL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: already initialized", func);
  // NiISetIPProtoUsage runs first because the protocol usage it sets is read on the next line to
  // pick the IPv4/IPv6 or IPv4-only cache.
  NiISetIPProtoUsage();
  const bool v6 = (NI_USE_IP_PROTO & 4) != 0;
  NiITrc(2, &tf, v6 ? "%s: initialize hostname buffer (IPv4/IPv6)\n" : "%s: initialize hostname buffer (IPv4)\n",
         func);
  NIHIMPL *host = v6 ? static_cast<NIHIMPL *>(new (std::nothrow) NIHIMPL_LINEAR6)
                     : static_cast<NIHIMPL *>(new (std::nothrow) NIHIMPL_LINEAR);
  if (host == nullptr) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr,
              "%s: malloc failed for %s buffer implementation", func, v6 ? "IPv6" : "IPv4");
    DpSysErr(tf, "%s: malloc failed for %s buffer implementation\n", func, v6 ? "IPv6" : "IPv4");
    return NIEINTERN;
  }
  NISIMPL *serv = new (std::nothrow) NISIMPL_LINEAR;
  if (serv == nullptr) {
    delete host;
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr,
              "%s: malloc failed for service buffer implementation", func);
    DpSysErr(tf, "%s: malloc failed for service buffer implementation\n", func);
    return NIEINTERN;
  }
  const char *disabled = getenv("KUV_NI_CACHE_DISABLED");
  // Only the exact value 1 disables caching, which it does by giving both tables zero entries.
  if (disabled != nullptr && strtol(disabled, nullptr, 10) == 1) {
    NiITrc(1, &tf, "%s: KUV_NI_CACHE_DISABLED=1\n", func);
    entries = 0;
  }
  NI_RC rc = host->init(entries, clamp_timeout(hostValid), clamp_timeout(hostUnknownName),
                        clamp_timeout(hostUnknownAddr));
  if (rc == KUV_O_K)
    rc = serv->init(entries, clamp_timeout(servValid), clamp_timeout(servUnknownName),
                    clamp_timeout(servUnknownPort));
  // SiInit runs only after both caches initialized.
  if (rc == KUV_O_K) {
    int sysErrno = 0;
    SI_RC si = SiInit(&sysErrno);
    if (si != SI_OK)
      rc = NiISystemError(si, SI_FN_INIT, nullptr, nullptr, sysErrno, nullptr, nullptr, nullptr, func, kModule,
                          __LINE__, 1);
  }
  // The pointers are published only after every step succeeded; on any failure both objects are
  // deleted and the globals stay null.
  if (rc != KUV_O_K) {
    delete host;
    delete serv;
    return rc;
  }
  mspHBufImpl = host;
  mspSBufImpl = serv;
  return KUV_O_K;
}

// Installs caller-built implementations without calling their init. NiIHSBufRelease later deletes
// them, so they must come from new.
NI_RC NiIHSBufInit2(NIHIMPL *pHostImpl, NISIMPL *pServImpl) {
  static const char func[] = "NiIHSBufInit2";
  if (mspHBufImpl != nullptr || mspSBufImpl != nullptr)
    return NiIErrSet(NIECALL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: already initialized", func);
  mspHBufImpl = pHostImpl;
  mspSBufImpl = pServImpl;
  // The pointers are set before SiInit and reset to null if it fails, so a failed call leaves no
  // caches installed.
  int sysErrno = 0;
  SI_RC si = SiInit(&sysErrno);
  if (si != SI_OK) {
    mspHBufImpl = nullptr;
    mspSBufImpl = nullptr;
    return NiISystemError(si, SI_FN_INIT, nullptr, nullptr, sysErrno, nullptr, nullptr, nullptr, func, kModule,
                          __LINE__, 1);
  }
  return KUV_O_K;
}

void NiIHSBufRelease(void) {
  // After release, the next front-end call recreates default caches through ensure_caches.
  delete mspHBufImpl;
  delete mspSBufImpl;
  mspHBufImpl = nullptr;
  mspSBufImpl = nullptr;
}

// The first two arguments are ignored; the rest pass straight to NiIHSBufInit.
NI_RC NiHSBufInit(unsigned, unsigned, unsigned entries, unsigned hostValid, unsigned hostUnknownName,
                  unsigned hostUnknownAddr, unsigned servValid, unsigned servUnknownName, unsigned servUnknownPort) {
  NI_RC rc = NiIHSBufInit(entries, hostValid, hostUnknownName, hostUnknownAddr, servValid, servUnknownName,
                          servUnknownPort);
  if (rc != KUV_O_K)
    NiITrcErr(kModule, __LINE__, nullptr, "%s: HS Buffer init failed (rc=%d)\n", "NiHSBufInit", rc);
  return rc;
}

// ---- loopback address -----------------------------------------------------------------------

namespace {
// Guards loopback_known and loopback_addr, so only one thread resolves the name and all readers
// see a whole address.
THR_MTX loopback_mtx = PTHREAD_MUTEX_INITIALIZER;
bool loopback_known = false;
// Fallback returned until a lookup of the local host name succeeds.
NI_NODEADDR loopback_addr = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}};
} // namespace

NI_RC NiGetLoopbackAddr(NI_NODEADDR *pNodeAddr) {
  static const char func[] = "NiGetLoopbackAddr";
  if (pNodeAddr == nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr,
                     "%s: parameter invalid (pNodeAddr == NULL)", func);
  ThrMtxLock(&loopback_mtx);
  // Once a lookup succeeds, its result is kept for the life of the process. A name is passed, so
  // NiIGetNodeAddr does not call back into this function while the mutex is held.
  if (!loopback_known) {
    NI_NODEADDR addr;
    NI_RC rc = NiIGetNodeAddr(NI_LOCALHOST_STR, NI_PROTO_FAM_UNSPEC, &addr, NIHS_LOOKUP_NORMAL, &tf);
    if (rc == KUV_O_K) {
      loopback_addr = addr;
      loopback_known = true;
    } else {
      // Keep ::ffff:127.0.0.1 and ask again next time.
      NiITrcErr(kModule, __LINE__, nullptr, "%s: NiIGetNodeAddr failed (rc=%d)\n", func, rc);
    }
  }
  *pNodeAddr = loopback_addr;
  ThrMtxUnlock(&loopback_mtx);
  NiITraceNodeAddr(pNodeAddr, nullptr, 0, &tf, 3, "%s: return %%s", func);
  // Returns success even when the lookup failed, handing back the fallback address.
  return KUV_O_K;
}

// ---- front ends -----------------------------------------------------------------------------

NI_RC NiIGetNodeAddr(const char *pHostName, int protocol, NI_NODEADDR *pNodeAddr, unsigned int lookupMode,
                     FILE **ppTF) {
  static const char func[] = "NiIGetNodeAddr";
  // The output is first set to the any address, so every failing path leaves it defined.
  char text[NI_NODEADDR_STR_LEN];
  *pNodeAddr = NI_ADDR_ANY_INIT;
  if (!ensure_caches(func, ppTF))
    return NIEINTERN;

  // A null name means the loopback address. It is replaced by the family's local constant when the
  // requested protocol differs: IPv4 requested with an IPv6 loopback gives the IPv4 local address.
  if (pHostName == nullptr) {
    NI_NODEADDR loop;
    NiGetLoopbackAddr(&loop);
    if (protocol == NI_PROTO_FAM_IPv4 && !NiIIsIPv4Addr(&loop)) {
      DpTrcWarnAt(ppTF != nullptr && *ppTF != nullptr ? *ppTF : tf, kModule, __LINE__,
                  "%s: default loopback address is IPv6 (%s)\n", func, NiAddrToStr2(&loop, text, sizeof text, 1));
      loop = NI_ADDR_LOCAL_I4_INIT;
    } else if (protocol == NI_PROTO_FAM_IPv6 && NiIIsIPv4Addr(&loop)) {
      DpTrcWarnAt(ppTF != nullptr && *ppTF != nullptr ? *ppTF : tf, kModule, __LINE__,
                  "%s: default loopback address is IPv4 (%s)\n", func, NiAddrToStr2(&loop, text, sizeof text, 1));
      loop = NI_ADDR_LOCAL_I6_INIT;
    }
    *pNodeAddr = loop;
    NiITrc(2, ppTF, "%s: hostname 'NULL' = addr %s\n", func, NiAddrToStr2(pNodeAddr, text, sizeof text, 1));
    return KUV_O_K;
  }

  // Numeric text never reaches a cache.
  if ((pHostName[0] >= '0' && pHostName[0] <= '9') || strchr(pHostName, ':') != nullptr) {
    // Text that parses as an address is checked against the requested family and returned
    // directly. "::1" with IPv4 requested fails with NIEINVAL, and an IPv6 literal also fails when
    // IPv6 is not active.
    NI_NODEADDR addr;
    if (NiStrToAddr(&addr, pHostName) == KUV_O_K) {
      NiAddrToStr(&addr, text, sizeof text, 1);
      const bool v4 = NiIIsIPv4Addr(&addr);
      const char *detail = nullptr;
      if (protocol == NI_PROTO_FAM_IPv4 && !v4)
        detail = "%s: invalid IPv4 address passed (%s)";
      else if (protocol == NI_PROTO_FAM_IPv6 && v4)
        detail = "%s: invalid IPv6 address passed (%s)";
      else if (!v4 && !NiIsIPv6Activated())
        detail = "%s: invalid address passed (%s) IPv6 not active";
      if (detail != nullptr) {
        char line[256];
        snprintf(line, sizeof line, detail, func, text);
        return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, ppTF, nullptr, "%s", line);
      }
      *pNodeAddr = addr;
      NiITrc(2, ppTF, "%s: hostname '%s' = addr %s\n", func, pHostName, text);
      return KUV_O_K;
    }
    // A host name may begin with a digit.
    ErrClear();
  }

  NI_NODEADDR found;
  // Cache lookup for real names; a failure returns its code with the output still the any address.
  NI_RC rc = mspHBufImpl->getNodeAddr(pHostName, &found, lookupMode, protocol, ppTF);
  if (rc != KUV_O_K)
    return rc;
  // A family mismatch after lookup is reported as NIEHOST_UNKNOWN, not NIEINVAL, since the name
  // exists but has no address of that family.
  const bool v4 = NiIIsIPv4Addr(&found);
  if (protocol == NI_PROTO_FAM_IPv6 && v4)
    return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_ERROR, ppTF, pHostName,
                     "%s: only IPv4 addresses available", pHostName);
  if (protocol == NI_PROTO_FAM_IPv4 && !v4)
    return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_ERROR, ppTF, pHostName,
                     "%s: only IPv6 addresses available", pHostName);
  *pNodeAddr = found;
  NiITrc(2, ppTF, "%s: hostname '%s' = addr %s\n", func, pHostName, NiAddrToStr2(pNodeAddr, text, sizeof text, 1));
  return KUV_O_K;
}

NI_RC NiIGetHostName(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned int bufferLen,
                     unsigned char fullyQualified, unsigned int lookupMode, FILE **ppTF) {
  static const char func[] = "NiIGetHostName";
  // The output is emptied first, so it holds a string even when the caches cannot be created.
  if (bufferLen > 0)
    pHostName[0] = '\0';
  if (!ensure_caches(func, ppTF))
    return NIEINTERN;
  const char *fq = fullyQualified == 1 ? " (fq)" : "";
  if (pNodeAddr == nullptr) {
    NI_RC rc = copy_fitting(func, NI_LOCALHOST_STR, pHostName, bufferLen, ppTF);
    if (rc == KUV_O_K)
      NiITrc(2, ppTF, "%s: addr NULL = hostname '%s'%s\n", func, pHostName, fq);
    return rc;
  }
  // Any addresses are answered with their fixed text in the matching family, without a cache
  // lookup.
  if (is_any(pNodeAddr)) {
    return copy_fitting(func, NiIIsIPv4Addr(pNodeAddr) ? NI_ADDR_ANY_STR_I4 : NI_ADDR_ANY_STR_I6, pHostName,
                        bufferLen, ppTF);
  }
  NI_RC rc = mspHBufImpl->getHostName(pNodeAddr, pHostName, bufferLen, fullyQualified, lookupMode, ppTF);
  char text[NI_NODEADDR_STR_LEN];
  NiAddrToStr(pNodeAddr, text, sizeof text, 1);
  if (rc != KUV_O_K) {
    if (bufferLen > 0)
      snprintf(pHostName, bufferLen, "%s", text);
    return rc;
  }
  NiITrc(2, ppTF, "%s: addr %s = hostname '%s'%s\n", func, text, pHostName, fq);
  return KUV_O_K;
}

NI_RC NiIGetServNo(const char *pServName, unsigned short *pServNo, unsigned int lookupMode, FILE **ppTF) {
  static const char func[] = "NiIGetServNo";
  *pServNo = 0;
  if (!ensure_caches(func, ppTF))
    return NIEINTERN;
  size_t n = strlen(pServName);
  // Up to five digits are taken as a port number: "8080" returns htons(8080). "70000" exceeds
  // 65535, and six-digit text is never parsed here; both go to the service cache.
  if (n > 0 && n <= 5 && strspn(pServName, "0123456789") == n) {
    unsigned value = 0;
    for (size_t i = 0; i < n; ++i)
      value = value * 10 + static_cast<unsigned>(pServName[i] - '0');
    if (value <= 65535) {
      *pServNo = htons(static_cast<uint16_t>(value));
      NiITrc(2, ppTF, "%s: servicename '%s' = port %s\n", func, pServName, pServName);
      return KUV_O_K;
    }
  }
  NI_RC rc = mspSBufImpl->getServNo(pServName, pServNo, lookupMode, ppTF);
  if (rc == KUV_O_K)
    NiITrc(2, ppTF, "%s: servicename '%s' = port %u\n", func, pServName, static_cast<unsigned>(ntohs(*pServNo)));
  return rc;
}

NI_RC NiIGetServName(unsigned short servNo, char *pServName, unsigned int bufferLen, unsigned int lookupMode,
                     FILE **ppTF) {
  static const char func[] = "NiIGetServName";
  if (bufferLen > 0)
    pServName[0] = '\0';
  if (!ensure_caches(func, ppTF))
    return NIEINTERN;
  NI_RC rc = mspSBufImpl->getServName(servNo, pServName, bufferLen, lookupMode, ppTF);
  // On failure the port is written in decimal as the name, and the error code is still returned.
  if (rc != KUV_O_K) {
    if (bufferLen > 0)
      snprintf(pServName, bufferLen, "%u", static_cast<unsigned>(ntohs(servNo)));
    return rc;
  }
  NiITrc(2, ppTF, "%s: port %u = servicename '%s'\n", func, static_cast<unsigned>(ntohs(servNo)), pServName);
  return KUV_O_K;
}

// ---- settings -------------------------------------------------------------------------------

NI_RC NiIHSBufFlush(void) {
  if (!have_caches())
    return not_initialized("NiIHSBufFlush");
  // Both caches are flushed even if the host flush fails; a service error takes precedence in the
  // result.
  NI_RC hrc = mspHBufImpl->flush();
  NI_RC src = mspSBufImpl->flush();
  return src != KUV_O_K ? src : hrc;
}

NI_RC NiISetHSBufIndexSize(unsigned entries) {
  if (!have_caches())
    return not_initialized("NiISetHSBufIndexSize");
  // Same order and precedence as the flush: both tables are resized, and the service result wins.
  NI_RC hrc = mspHBufImpl->setIndexSize(entries);
  NI_RC src = mspSBufImpl->setIndexSize(entries);
  return src != KUV_O_K ? src : hrc;
}

unsigned NiIGetHSBufIndexSize(void) {
  if (!have_caches()) {
    not_initialized_line("NiIGetHSBufIndexSize");
    return 0;
  }
  // Reports only the host table's size.
  return mspHBufImpl->getIndexSize();
}

NI_RC NiISetHBufTimeout(unsigned seconds, unsigned which) {
  if (mspHBufImpl == nullptr)
    return not_initialized("NiISetHBufTimeout");
  return mspHBufImpl->setHostBufTimeout(seconds, which);
}

NI_RC NiIGetHBufTimeout(unsigned *pSeconds, unsigned which) {
  if (mspHBufImpl == nullptr)
    return not_initialized("NiIGetHBufTimeout");
  return mspHBufImpl->getHostBufTimeout(pSeconds, which);
}

NI_RC NiISetHBufEntry(int protocol, const char *pHostName, const char *addrText, unsigned entryType,
                      unsigned timeStamp) {
  // The protocol is only validated against 0, 2 and 4, and is checked before initialization; it is
  // not passed on.
  if (protocol != 0 && protocol != 2 && protocol != 4)
    return NIEINVAL;
  if (mspHBufImpl == nullptr)
    return not_initialized("NiISetHBufEntry");
  return mspHBufImpl->setHostEntry(pHostName, addrText, entryType, timeStamp);
}

NI_RC NiISetHostInvalid(const char *pHostName, FILE **ppTF) {
  if (mspHBufImpl == nullptr)
    return not_initialized("NiISetHostInvalid");
  return mspHBufImpl->setHostInvalid(pHostName, ppTF);
}

NI_RC NiISetHSBufTraceLimit(unsigned milliSec) {
  if (mspHBufImpl == nullptr)
    return not_initialized("NiISetHSBufTraceLimit");
  return mspHBufImpl->setTraceLimit(milliSec);
}

unsigned NiIGetHSBufTraceLimit(void) {
  if (mspHBufImpl == nullptr) {
    not_initialized_line("NiIGetHSBufTraceLimit");
    return 0;
  }
  return mspHBufImpl->getTraceLimit();
}

NI_RC NiISetHSBufTimeFunc(void *func) {
  if (!have_caches())
    return not_initialized("NiISetHSBufTimeFunc");
  // Both caches get the same clock, so their slow-lookup traces measure alike.
  mspHBufImpl->setTimeFunc(func);
  mspSBufImpl->setTimeFunc(func);
  return KUV_O_K;
}

void *NiIGetHSBufTimeFunc(void) {
  if (!have_caches()) {
    not_initialized_line("NiIGetHSBufTimeFunc");
    return nullptr;
  }
  return mspHBufImpl->getTimeFunc();
}

// ---- dumps ----------------------------------------------------------------------------------

namespace {

// Appends text when it fits with its terminating zero.
bool append(char *buf, int size, int *used, const char *text) {
  const size_t n = strlen(text);
  // Refuses text that would not fit with its terminator, writing nothing: size 10, used 5 and five
  // characters fail because 5 + 5 >= 10.
  if (static_cast<size_t>(*used) + n >= static_cast<size_t>(size))
    return false;
  memcpy(buf + *used, text, n + 1);
  *used += static_cast<int>(n);
  return true;
}

// Writes the cache's lines; false when one did not fit (rc 0) or failed.
bool dump_lines(NIHSIMPL *c, char *buf, int size, int *used, unsigned mode, const char *what, NI_RC *rc) {
  char line[1024];
  for (;;) {
    unsigned char done = 0;
    *rc = c->dumpBufLine(line, sizeof line, &done, mode);
    if (*rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: %s failed (rc=%d; %d)\n", "NiHBufPrintBuf", what, *rc, size - *used);
      return false;
    }
    // done == 1 means the cache has no more lines.
    if (done == 1)
      return true;
    // A line that does not fit ends the dump with rc still KUV_O_K, which the caller reads as an
    // incomplete but successful dump.
    if (!append(buf, size, used, line))
      return false;
  }
}

} // namespace

NI_RC NiHBufPrintBufInternal(char *pBuffer, int *pBufferLen, unsigned char *pDone, unsigned dumpMode) {
  static const char func[] = "NiHBufPrintBuf";
  const char *bad = pBuffer == nullptr     ? "pBuffer == NULL"
                    : pBufferLen == nullptr ? "pBufferLen == NULL"
                    : pDone == nullptr      ? "pDone == NULL"
                    : *pBufferLen < 0       ? "*pBufferLen < 0"
                                            : nullptr;
  if (bad != nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                     bad);
  *pDone = 0;
  // Parameter checks come first and clear *pDone before the initialization test.
  if (!have_caches())
    return not_initialized(func);
  const int size = *pBufferLen;
  int used = 0;
  if (size > 0)
    pBuffer[0] = '\0';
  // Headers and dash widths follow the table layout: the two-family table has the wider IPv6
  // column.
  const bool v6 = NiIsIPv6Activated() != 0;
  const char *title;
  int dashes;
  if (v6) {
    title = dumpMode == 3 ? "#   status  Addr Name Raw address IPv4    IPv6                                     hostname"
                          : "#   status  t address IPv4/IPv6                       hostname";
    dashes = dumpMode == 3 ? 91 : 62;
  } else {
    title = dumpMode == 3 ? "#   status  Addr Name Raw address IPv4    hostname" : "#   status  t address IPv4    hostname";
    dashes = dumpMode == 3 ? 50 : 45;
  }
  char header[512];
  snprintf(header, sizeof header, "%.*s\n%s\n%.*s\n", dashes, kDashes, title, dashes, kDashes);

  // The host lock is held only while host lines are written and is released before the service
  // section.
  NI_RC rc = mspHBufImpl->lockLineDump();
  if (rc != KUV_O_K)
    return rc;
  // If the header does not fit, no host lines are read and rc keeps the lock's success code.
  bool complete = append(pBuffer, size, &used, header) &&
                  dump_lines(mspHBufImpl, pBuffer, size, &used, dumpMode, "dumpHostLine", &rc);
  mspHBufImpl->unlockLineDump();
  if (rc != KUV_O_K)
    return rc;
  if (complete) {
    rc = mspSBufImpl->lockLineDump();
    if (rc != KUV_O_K)
      return rc;
    char servHeader[160];
    snprintf(servHeader, sizeof servHeader, "\n%.39s\n#   status  port        service\n%.39s\n", kDashes, kDashes);
    // The service section is attempted only after all host lines fitted, and only with at least
    // 114 bytes still free.
    complete = size - used >= 114 && append(pBuffer, size, &used, servHeader) &&
               dump_lines(mspSBufImpl, pBuffer, size, &used, dumpMode, "dumpServLine", &rc);
    mspSBufImpl->unlockLineDump();
    if (rc != KUV_O_K)
      return rc;
  }
  *pBufferLen = used;
  *pDone = complete ? 1 : 0;
  return KUV_O_K;
}

NI_RC NiHBufPrintBuf(char *pBuffer, int *pBufferLen, unsigned char *pDone) {
  return NiHBufPrintBufInternal(pBuffer, pBufferLen, pDone, 2);
}

NI_RC NiHSBufGetAll(void **ppData, int *pDataLen) {
  static const char func[] = "NiHSBufGetAll";
  // *ppData must be null on entry, since a new block is returned through it.
  const char *bad = ppData == nullptr      ? "ppData == NULL"
                    : *ppData != nullptr   ? "*ppData != NULL"
                    : pDataLen == nullptr  ? "pDataLen == NULL"
                                           : nullptr;
  if (bad != nullptr)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_WARN, nullptr, nullptr, "%s: parameter invalid (%s)", func,
                     bad);
  *pDataLen = 0;
  if (!have_caches())
    return not_initialized(func);
  // Allows 187 bytes per slot plus one more line and 51 for the trailer; with an index size of 100
  // that is 101 * 187 + 51 = 18938 bytes.
  const int size = static_cast<int>((mspHBufImpl->getIndexSize() + 1) * 187 + 51);
  char *block = static_cast<char *>(malloc(static_cast<size_t>(size)));
  if (block == nullptr)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: malloc failed for %d bytes",
                     func, size);
  block[0] = '\0';
  int used = 0;
  NI_RC rc = KUV_O_K;
  // Data lines go straight into the block, each bounded by the space left.
  auto lines = [&](NIHSIMPL *c, const char *what) {
    c->lockLineDump();
    for (;;) {
      unsigned char done = 0;
      // Mode-1 lines are written straight into the block, bounded by the space left, so an
      // over-long line returns the implementation's own code.
      rc = c->dumpBufLine(block + used, static_cast<unsigned>(size - used), &done, 1);
      if (rc != KUV_O_K) {
        NiITrcErr(kModule, __LINE__, nullptr, "%s: %s failed (rc=%d; %d)\n", func, what, rc, size - used);
        break;
      }
      if (done == 1)
        break;
      // Moves past the line just written, which was terminated in place.
      used += static_cast<int>(strlen(block + used));
    }
    c->unlockLineDump();
    return rc == KUV_O_K;
  };
  bool ok = lines(mspHBufImpl, "dumpHostLine");
  bool fits = true;
  if (ok) {
    // "*\n" separates the host and service sections; a later "*\n" precedes the process id and
    // another the flush time.
    fits = append(block, size, &used, "*\n");
    ok = fits && lines(mspSBufImpl, "dumpServLine");
  }
  if (ok) {
    unsigned pid = 0;
    NiPGetPid(&pid);
    char tail[128];
    snprintf(tail, sizeof tail, "*\n%u\n", pid);
    fits = append(block, size, &used, tail);
    if (fits) {
      const time_t flushed = mspHBufImpl->getLastFlushTime();
      struct tm tmv;
      char when[64] = "";
      // asctime_r's text ends in a newline; if localtime_r fails, the time field stays empty.
      if (localtime_r(&flushed, &tmv) != nullptr)
        asctime_r(&tmv, when);
      snprintf(tail, sizeof tail, "*\n%s", when);
      fits = append(block, size, &used, tail);
    }
    ok = fits;
  }
  // On failure the block is freed. Lack of space is reported as NIETOO_SMALL; otherwise the
  // failing dump's code is returned.
  if (!ok) {
    free(block);
    if (!fits) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: sprintf failed (%d;%d)\n", func, size, used);
      return NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: buffer too small", func);
    }
    return rc;
  }
  *ppData = block;
  *pDataLen = used + 1;
  return KUV_O_K;
}
