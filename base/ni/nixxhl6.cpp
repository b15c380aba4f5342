// The IPv4/IPv6 host cache. The lock is released while the operating system
// is asked; the answer takes a free or the oldest slot, chosen afresh under
// the lock, so a table rebuilt meanwhile is never written out of bounds.
#include "base/ni/nixxhl6.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxi.h"
#include "flat/strrfb.h"
#include "krn/kuv/err.h"

namespace {

// Module name passed to the trace, error and table helpers as the source location of every message
// from this file.
const char kModule[] = "base/ni/nixxhl6";

// The name as 7-bit text; false for a byte of 0x80 or more.
bool to_key(const char *name, char *key, size_t size) {
  size_t i = 0;
  // The copy stops at size - 1 bytes, so a longer name is truncated into the key rather than
  // rejected here.
  for (; name[i] != '\0' && i + 1 < size; ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0x80) != 0)
      return false;
    key[i] = name[i];
  }
  // The key is always terminated, even for an empty name.
  key[i] = '\0';
  return true;
}

// Protocol 0 accepts any family; values other than 0 and the two family constants accept no
// address.
bool family_allowed(const NI_NODEADDR &a, int protocol) {
  if (protocol == 0)
    return true;
  if (protocol == NI_PROTO_FAM_IPv4)
    return NiIIsIPv4Addr(&a) != 0;
  if (protocol == NI_PROTO_FAM_IPv6)
    return NiIIsIPv4Addr(&a) == 0;
  return false;
}

// Formats the address with the library formatter into a local buffer and returns it as a string,
// so the text outlives that buffer.
std::string text_of(const NI_NODEADDR &a) {
  char buf[NI_NODEADDR_STR_LEN];
  return NiAddrToStr2(&a, buf, sizeof buf, 1);
}

} // namespace

NIHIMPL_LINEAR6::NIHIMPL_LINEAR6() : NIHS_LINEAR("NI host section I6") {}

// The policy table is freed here as well as in deallocate and setIndexSize.
NIHIMPL_LINEAR6::~NIHIMPL_LINEAR6() { free(policy); }

NI_RC NIHIMPL_LINEAR6::initLocked(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownAddr) {
  static const char func[] = "NiHL6Init";
  // A leftover policy table also counts as initialised, which is why setIndexSize frees it before
  // calling this.
  if (table != nullptr || policy != nullptr)
    return alreadyInitialized(func, kModule);
  validTimeout = valid;
  unknownNameTimeout = unknownName;
  unknownAddrTimeout = unknownAddr;
  highest = 0;
  rules = 0;
  // The policy table is allocated in the set-up callback; a prefixLen of -1 marks each of its
  // MAX_RULES entries unused.
  NI_RC rc = setUpTable(func, kModule, entries, "host buf", [this] {
    policy = static_cast<PREFPOL *>(allocTable(func, kModule, MAX_RULES, sizeof(PREFPOL)));
    if (policy == nullptr)
      return false;
    for (unsigned i = 0; i < MAX_RULES; ++i)
      policy[i].prefixLen = -1;
    return true;
  });
  // The rules are read from the environment only after a table was made, and a failure in
  // initPolicy does not change the result of the set-up.
  if (rc == KUV_O_K && table != nullptr)
    initPolicy();
  return rc;
}

NI_RC NIHIMPL_LINEAR6::init(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownAddr) {
  ThrMtxLock(&mtx);
  NI_RC rc = initLocked(entries, valid, unknownName, unknownAddr);
  ThrMtxUnlock(&mtx);
  return rc;
}

NI_RC NIHIMPL_LINEAR6::initPolicy() {
  static const char func[] = "NiHL6InitPolicy";
  // Without the variable no rules exist, and osLookupNameToAddr keeps the operating system's
  // order.
  const char *value = getenv("NI_ADDR_POLICY");
  if (value == nullptr)
    return KUV_O_K;
  const size_t len = strlen(value);
  // Values of 1024 characters or more are rejected whole, since the copy has to fit a 1024-byte
  // buffer for strtok_r.
  if (len >= 1024) {
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: NI_ADDR_POLICY '%s' to large (%d>=%d)\n", func, value,
                static_cast<int>(len), 1024);
    return NIEINVAL;
  }
  char copy[1024];
  memcpy(copy, value, len + 1);
  char *save = nullptr;
  for (char *piece = strtok_r(copy, ";", &save); piece != nullptr; piece = strtok_r(nullptr, ";", &save)) {
    // Checked before each rule so that addPolicyRule always has room for one more; rules added
    // before an overflow stay in effect.
    if (rules >= MAX_RULES) {
      DpTrcWarnAt(tf, kModule, __LINE__, "%s: NI_ADDR_POLICY table overflow (%d>=%d)\n", func,
                  static_cast<int>(rules), static_cast<int>(MAX_RULES));
      return NIEINVAL;
    }
    // A malformed rule is skipped silently and the remaining rules are still read.
    addPolicyRule(piece);
  }
  return KUV_O_K;
}

NI_RC NIHIMPL_LINEAR6::addPolicyRule(const char *rule) {
  static const char func[] = "NiHL6addPolicyRule";
  const size_t len = strlen(rule);
  if (len > MAX_RULE_LEN) {
    DpTrcWarnAt(tf, kModule, __LINE__, "%s: policy rule '%s' too long for buffer (%d>%d)\n", func, rule,
                static_cast<int>(len), static_cast<int>(MAX_RULE_LEN));
    return NIEINVAL;
  }
  char text[MAX_RULE_LEN + 1];
  memcpy(text, rule, len + 1);
  char *comma = strchr(text, ',');
  if (comma == nullptr || comma == text)
    return NIEINVAL;
  *comma = '\0';
  char *slash = strchr(text, '/');
  PREFPOL r;
  if (slash == nullptr || NiStrToAddrMask(text, &r.addr, &r.mask, nullptr) != KUV_O_K)
    return NIEINVAL;
  ErrClear();
  const long prefix = strtol(slash + 1, nullptr, 10);
  const long prec = strtol(comma + 1, nullptr, 10);
  // The casts to unsigned long make negative values fail too, so prefix must be 0 to 128 and
  // precedence 0 to 1000.
  if (static_cast<unsigned long>(prefix) > 128 || static_cast<unsigned long>(prec) > 1000)
    return NIEINVAL;
  r.prefixLen = static_cast<int>(prefix);
  r.precedence = static_cast<int>(prec);
  // Rules stay sorted by prefix length, longest first, with ties after the existing ones;
  // inserting 48 into 64, 32 puts it at index 1, so the first rule that matches an address is its
  // most specific one.
  unsigned at = 0;
  while (at < rules && policy[at].prefixLen >= r.prefixLen)
    ++at;
  // The caller's check that rules < MAX_RULES guarantees room for the shifted entry.
  memmove(&policy[at + 1], &policy[at], sizeof(PREFPOL) * (rules - at));
  policy[at] = r;
  ++rules;
  return KUV_O_K;
}

NI_RC NIHIMPL_LINEAR6::deallocate() {
  return dropTable([this] {
    free(policy);
    policy = nullptr;
    highest = 0;
    rules = 0;
  });
}

NI_RC NIHIMPL_LINEAR6::setIndexSize(unsigned entries) {
  return remakeTable("NiHL6SetIndexSize", kModule, [&] {
    free(policy);
    policy = nullptr;
    // The policy must be freed first because initLocked refuses to run while it is set.
    return initLocked(entries, validTimeout, unknownNameTimeout, unknownAddrTimeout);
  });
}

NI_RC NIHIMPL_LINEAR6::flush() {
  // Resetting highest limits later scans to the first slot of the cleared table.
  return clearTable("NiHL6Flush", "cache", [this] { highest = 0; });
}

bool NIHIMPL_LINEAR6::expired(const HOSTBUF &e, time_t now) const {
  unsigned timeout = validTimeout;
  if ((e.state & (STAT_VALID_ADDR | STAT_VALID_NAME)) == 0)
    timeout = e.state == STAT_UNKNOWN_NAME ? unknownNameTimeout : unknownAddrTimeout;
  return e.stamp + static_cast<time_t>(timeout) < now;
}

// Under the mutex: the first live entry that match accepts, or null;
// expired entries met on the way are freed.
template <class Match> NIHIMPL_LINEAR6::HOSTBUF *NIHIMPL_LINEAR6::findLive(Match match) {
  const time_t now = NiIHSNow();
  // highest is the largest index that may hold an entry, so the scan stops there; free slots below
  // it are skipped.
  for (unsigned i = 0; table != nullptr && i <= highest && i < indexSize; ++i) {
    HOSTBUF &e = table[i];
    if (e.state == 0)
      continue;
    // Expired entries met before the match are freed on the spot; ones after it are left for
    // cacheCleanup.
    if (expired(e, now)) {
      e = HOSTBUF{};
      continue;
    }
    if (match(e))
      return &e;
  }
  return nullptr;
}

NI_RC NIHIMPL_LINEAR6::cacheLookupNameToAddr(const char *pHostName, NI_NODEADDR *pNodeAddr, FILE **ppTF) {
  static const char func[] = "NiHL6CacheLookupNameToAddr";
  // A validTimeout of 0 turns the cache off for reading.
  if (validTimeout == 0)
    return NOT_CACHED;
  char key[NAME_LEN];
  // A name with a byte of 0x80 or more is never cached, so it always counts as a miss.
  if (!to_key(pHostName, key, sizeof key)) {
    NiITrc(2, ppTF, "%s: illeagal character in hostname [%s]\n", func, pHostName);
    return NOT_CACHED;
  }
  ThrMtxLock(&mtx);
  const HOSTBUF *e = findLive([&](const HOSTBUF &x) {
    // Keys compare without regard to case, so "Host" and "host" share one entry.
    return (x.state & (STAT_UNKNOWN_NAME | STAT_VALID_NAME)) != 0 && strcasecmpR(x.key, key) == 0;
  });
  if (e == nullptr) {
    ThrMtxUnlock(&mtx);
    NiITrc(2, ppTF, "%s: hostname '%s' not found in cache\n", func, pHostName);
    return NOT_CACHED;
  }
  const char *fam = e->state == STAT_UNKNOWN_NAME ? "no-addr" : NiIIsIPv4Addr(&e->addr) ? "IPv4" : "IPv6";
  NiITrc(2, ppTF, "%s: found hostname '%s' in cache (%s, %s)\n", func, pHostName, fam, stateText(e->state));
  NI_RC rc = NIEHOST_UNKNOWN;
  // A negative entry returns NIEHOST_UNKNOWN and leaves *pNodeAddr untouched.
  if (e->state != STAT_UNKNOWN_NAME) {
    *pNodeAddr = e->addr;
    rc = KUV_O_K;
  }
  ThrMtxUnlock(&mtx);
  return rc;
}

NI_RC NIHIMPL_LINEAR6::cacheLookupAddrToName(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned bufferLen,
                                             unsigned char fullyQualified, FILE **ppTF) {
  static const char func[] = "NiHL6CacheLookupAddrToName";
  const std::string text = text_of(*pNodeAddr);
  ThrMtxLock(&mtx);
  const HOSTBUF *e = findLive([&](const HOSTBUF &x) {
    // All 16 address bytes are compared, so an IPv4 entry matches only the same 16-byte form of
    // that address.
    if ((x.state & (STAT_UNKNOWN_ADDR | STAT_VALID_ADDR)) == 0 || memcmp(x.addr.addr, pNodeAddr->addr, 16) != 0)
      return false;
    NiITrc(2, ppTF, "%s: found address %s in cache (%s)\n", func, text.c_str(), stateText(x.state));
    if ((x.state & STAT_UNKNOWN_ADDR) == 0 && fullyQualified == 1 && strchr(x.name, '.') == nullptr) {
      NiITrc(2, ppTF, "%s: FQDN requested, skip short hostname %s from cache for '%s'\n", func, x.name,
             text.c_str());
      return false;
    }
    return true;
  });
  NI_RC rc = NOT_CACHED;
  if (e != nullptr && (e->state & STAT_UNKNOWN_ADDR) != 0) {
    rc = NIEHOST_UNKNOWN;
  } else if (e != nullptr) {
    // With bufferLen 0 nothing is written, yet the hit still returns KUV_O_K.
    if (bufferLen > 0)
      snprintf(pHostName, bufferLen, "%s", e->name);
    rc = KUV_O_K;
  }
  ThrMtxUnlock(&mtx);
  if (rc == NOT_CACHED)
    NiITrc(2, ppTF, "%s: address %s not found in cache\n", func, text.c_str());
  return rc;
}

NI_RC NIHIMPL_LINEAR6::osLookupNameToAddr(const char *pHostName, NI_NODEADDR *pNodeAddr, int protocol,
                                          FILE **ppTF) {
  static const char func[] = "NiHL6OSLookupNameToAddr";
  // The rules are copied under the lock: a rebuild may free them meanwhile.
  PREFPOL rulesNow[MAX_RULES];
  ThrMtxLock(&mtx);
  // With no policy table the copy is empty and no rules are applied.
  const unsigned nRules = policy != nullptr ? rules : 0;
  if (nRules != 0)
    memcpy(rulesNow, policy, sizeof(PREFPOL) * nRules);
  ThrMtxUnlock(&mtx);

  NI_NODEADDR list[MAX_ADDRS];
  unsigned count = MAX_ADDRS;
  char canon[NAME_LEN];
  const unsigned start = lookupStart();
  NI_RC rc = NiPGetHostByName(pHostName, 0, 0, list, &count, canon, sizeof canon, ppTF);
  traceSlowLookup(start, ppTF, "%s: to get '%s' %s in %dms (tl=%dms%s%s)\n", func, pHostName,
                  rc == KUV_O_K || rc == NIETOO_SMALL);
  *pNodeAddr = NI_ADDR_ANY_I6_INIT;
  // Too many addresses is not an error; the first MAX_ADDRS are ranked.
  if (rc == NIETOO_SMALL) {
    NiITrc(2, ppTF, "%s: more than %d addresses found (%d)\n", func, static_cast<int>(MAX_ADDRS),
           static_cast<int>(count));
    count = MAX_ADDRS;
  } else if (rc != KUV_O_K || count == 0) {
    NiITrc(2, ppTF, "%s: hostname '%s' not found by operating system\n", func, pHostName);
    return NIEHOST_UNKNOWN;
  }
  *pNodeAddr = list[0];
  if (nRules != 0) {
    NiITrc(2, ppTF, "%s: applying 'preference policy'\n", func);
    int best = -1;
    // Each allowed address takes the precedence of its first matching rule, which is the longest
    // prefix; the highest precedence wins, and a tie keeps the earlier address because the
    // comparison is strict. Example: list[0] matches a rule with precedence 10 and list[1] one
    // with 40, so list[1] is returned.
    for (unsigned a = 0; a < count; ++a) {
      if (!family_allowed(list[a], protocol))
        continue;
      for (unsigned r = 0; r < nRules; ++r) {
        if (NiAddrMatch(&list[a], &rulesNow[r].addr, &rulesNow[r].mask) == 1) {
          if (rulesNow[r].precedence > best) {
            best = rulesNow[r].precedence;
            *pNodeAddr = list[a];
          }
          break;
        }
      }
    }
    // Precedence is never below 0, so best >= 0 means at least one rule matched an allowed
    // address.
    if (best >= 0)
      return KUV_O_K;
    DpTrcWarnAt(traceOf(ppTF), kModule, __LINE__, "%s: 'policy table' does not match\n", func);
  }
  // With no rules or no match and no protocol, the operating system's first address stays.
  if (protocol == 0)
    return KUV_O_K;
  // Otherwise the first address of the requested family is taken, keeping the operating system's
  // order.
  for (unsigned a = 0; a < count; ++a) {
    if (family_allowed(list[a], protocol)) {
      if (a != 0)
        NiITrc(2, ppTF, "%s: switch address to %u in list because of protocol\n", func, a);
      *pNodeAddr = list[a];
      return KUV_O_K;
    }
  }
  NiITrc(2, ppTF, "%s: hostname '%s' (for protocol '%s') not found by operating system\n", func, pHostName,
         protocol == NI_PROTO_FAM_IPv4 ? "IPv4" : "IPv6");
  return NIEHOST_UNKNOWN;
}

// Under the mutex: slots with expired entries become free, and used ones
// move down into free slots below them.
void NIHIMPL_LINEAR6::cacheCleanup() {
  if (table == nullptr || indexSize == 0)
    return;
  const time_t now = NiIHSNow();
  // The range packed is highest + 1 slots, capped at indexSize.
  const unsigned top = packTable(highest < indexSize ? highest + 1 : indexSize.load(),
                                 [&](const HOSTBUF &e) { return e.state != 0 && expired(e, now); });
  // An empty table leaves highest at 0, the same value flush sets.
  highest = top > 0 ? top - 1 : 0;
}

NI_RC NIHIMPL_LINEAR6::addEntry(const char *func, const char *pHostName, const NI_NODEADDR *pNodeAddr,
                                unsigned state, FILE **ppTF) {
  ThrMtxLock(&mtx);
  // When the cache can't be used the answer is dropped, and the caller still sees KUV_O_K.
  if (!usable()) {
    ThrMtxUnlock(&mtx);
    return KUV_O_K;
  }
  // Cleaning first frees expired slots, so a free one is preferred over evicting a live entry.
  cacheCleanup();
  unsigned slot = 0;
  unsigned oldest = 0;
  bool freeFound = false;
  // The first free slot is taken; if none exists, the entry with the smallest stamp is replaced.
  for (unsigned i = 0; i < indexSize; ++i) {
    if (table[i].state == 0) {
      slot = i;
      freeFound = true;
      break;
    }
    if (table[i].stamp < table[oldest].stamp)
      oldest = i;
  }
  if (!freeFound)
    slot = oldest;
  HOSTBUF &e = table[slot];
  char key[NAME_LEN];
  // Such a name is not entered and the call still returns KUV_O_K.
  if (!to_key(pHostName, key, sizeof key)) {
    NiITrc(2, ppTF, "%s: illeagal character in hostname [%s]\n", func, pHostName);
    e.key[0] = '\0';
    ThrMtxUnlock(&mtx);
    return KUV_O_K;
  }
  e.state = static_cast<unsigned char>(state);
  e.addr = *pNodeAddr;
  snprintf(e.name, sizeof e.name, "%s", pHostName);
  memcpy(e.key, key, sizeof key);
  e.stamp = NiIHSNow();
  // highest must cover every used slot, or findLive and setHostEntry would not see this one.
  if (slot > highest)
    highest = slot;
  ThrMtxUnlock(&mtx);
  return KUV_O_K;
}

NI_RC NIHIMPL_LINEAR6::cacheAddName(const char *pHostName, const NI_NODEADDR *pNodeAddr, unsigned entryType,
                                    FILE **ppTF) {
  static const char func[] = "NiHL6CacheAddName";
  // A wrong type is only logged; the entry is still added with that state.
  if (entryType != STAT_VALID_NAME && entryType != STAT_UNKNOWN_NAME)
    NiITrcErr(kModule, __LINE__, ppTF, "%s: invalid type(%s, %d)\n", func, pHostName, static_cast<int>(entryType));
  return addEntry(func, pHostName, pNodeAddr, entryType, ppTF);
}

NI_RC NIHIMPL_LINEAR6::cacheAddAddress(const NI_NODEADDR *pNodeAddr, const char *pHostName, unsigned entryType,
                                       FILE **ppTF) {
  static const char func[] = "NiHL6AddAddress";
  if (entryType != STAT_VALID_ADDR && entryType != STAT_UNKNOWN_ADDR)
    NiITrcErr(kModule, __LINE__, ppTF, "%s: invalid type(%d)\n", func, static_cast<int>(entryType));
  return addEntry(func, pHostName, pNodeAddr, entryType, ppTF);
}

NI_RC NIHIMPL_LINEAR6::getNodeAddr(const char *pHostName, NI_NODEADDR *pNodeAddr, unsigned lookupMode,
                                   int protocol, FILE **ppTF) {
  static const char func[] = "NiHL6GetNodeAddr";
  bool tooLong = false;
  NI_RC rc = checkLookupName(func, kModule, pHostName, lookupMode, NAME_LEN, ppTF, &tooLong);
  if (rc != KUV_O_K)
    return rc;
  // Only this branch reads or fills the cache; the other asks the operating system with the given
  // family and caches nothing.
  if (protocol == 6 || (protocol == 0 && lookupMode != NIHS_LOOKUP_NOBUF)) {
    // The lock is held only to read usable(); the lookups below take it again themselves.
    ThrMtxLock(&mtx);
    const bool cache = lookupMode != NIHS_LOOKUP_NOBUF && !tooLong && usable();
    ThrMtxUnlock(&mtx);
    if (!cache) {
      rc = osLookupNameToAddr(pHostName, pNodeAddr, 0, ppTF);
    } else {
      rc = cacheLookupNameToAddr(pHostName, pNodeAddr, ppTF);
      // A negative entry is a final answer, and no lookup is made until it expires.
      if (rc == KUV_O_K || rc == NIEHOST_UNKNOWN) {
        if (rc == NIEHOST_UNKNOWN)
          NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_INFO, ppTF, pHostName,
                    "%s: hostname cached as unknown", pHostName);
        return rc;
      }
      rc = osLookupNameToAddr(pHostName, pNodeAddr, 0, ppTF);
      if (rc != KUV_O_K) {
        // A failed lookup is cached as STAT_UNKNOWN_NAME; *pNodeAddr then holds the any address
        // set in osLookupNameToAddr.
        cacheAddName(pHostName, pNodeAddr, STAT_UNKNOWN_NAME, ppTF);
        return rc;
      }
      NiITrc(2, ppTF, "%s: hostname '%s' resolved to address '%s' from operating system\n", func, pHostName,
             text_of(*pNodeAddr).c_str());
      cacheAddName(pHostName, pNodeAddr, STAT_VALID_NAME, ppTF);
      return KUV_O_K;
    }
  } else {
    if (lookupMode != NIHS_LOOKUP_NOBUF)
      NiITrc(2, ppTF, "%s: protocol %s selected, setting lookup mode to NOBUF\n", func,
             protocol == NI_PROTO_FAM_IPv4 ? "IPv4" : "IPv6");
    rc = osLookupNameToAddr(pHostName, pNodeAddr, protocol == 6 ? 0 : protocol, ppTF);
  }
  if (rc == KUV_O_K)
    NiITrc(2, ppTF, "%s: hostname '%s' resolved to address '%s' from operating system\n", func, pHostName,
           text_of(*pNodeAddr).c_str());
  return rc;
}

NI_RC NIHIMPL_LINEAR6::getHostName(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned bufferLen,
                                   unsigned char fullyQualified, unsigned lookupMode, FILE **ppTF) {
  static const char func[] = "NiHL6GetHostName";
  const std::string text = text_of(*pNodeAddr);
  ThrMtxLock(&mtx);
  const bool cache = lookupMode != NIHS_LOOKUP_NOBUF && usable();
  ThrMtxUnlock(&mtx);
  char name[NAME_LEN] = "";
  if (cache) {
    // A NOT_CACHED result, including a short name skipped because fullyQualified was asked for,
    // falls through to the operating system.
    NI_RC rc = cacheLookupAddrToName(pNodeAddr, name, sizeof name, fullyQualified, ppTF);
    if (rc == KUV_O_K)
      return copyName(func, kModule, name, pHostName, bufferLen, ppTF);
    if (rc == NIEHOST_UNKNOWN)
      return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_NONE, ppTF, text.c_str(),
                       "%s: address cached as unknown", text.c_str());
  }
  const unsigned start = lookupStart();
  NI_RC rc = NiPGetHostByAddr(pNodeAddr, 0, name, sizeof name, ppTF);
  traceSlowLookup(start, ppTF, "%s: to get %s %s in %dms (tl=%dms%s%s)\n", func, text.c_str(), rc == KUV_O_K);
  const bool positive = rc == KUV_O_K;
  if (!positive) {
    if (rc != NIEHOST_UNKNOWN)
      NiITrcErr(kModule, __LINE__, ppTF, "%s: NiPGetHostByAddr failed (rc=%d)\n", func, rc);
    NiITrc(2, ppTF, "%s: address %s not found by operating system\n", func, text.c_str());
    // The name is cleared so that a negative entry is stored with an empty name.
    name[0] = '\0';
  } else {
    NiITrc(2, ppTF, "%s: address '%s' resolved to hostname '%s' from operating system\n", func, text.c_str(), name);
  }
  // The answer is cached only when the cache was usable at the start; addEntry checks again under
  // the lock.
  if (cache)
    cacheAddAddress(pNodeAddr, name, positive ? STAT_VALID_ADDR : STAT_UNKNOWN_ADDR, ppTF);
  if (!positive)
    return NIEHOST_UNKNOWN;
  return copyName(func, kModule, name, pHostName, bufferLen, ppTF);
}

NI_RC NIHIMPL_LINEAR6::setHostEntry(const char *pHostName, const char *addrText, unsigned entryType,
                                    unsigned timeStamp) {
  static const char func[] = "NiHL6SetHostEntry";
  char key[NAME_LEN] = "";
  if (pHostName != nullptr) {
    if (nameTooLong(tf, func, kModule, pHostName, strlen(pHostName), NAME_LEN))
      return NIEINVAL;
    // Names that can't form a key are rejected here, unlike the lookups, which only skip the
    // cache.
    if (!to_key(pHostName, key, sizeof key)) {
      DpTrcWarnAt(tf, kModule, __LINE__, "%s: illeagal character in hostname [%s]\n", func, pHostName);
      return NIEINVAL;
    }
  }
  NI_NODEADDR addr{};
  if (checkEntryArgs(func, kModule, addrText, &addr, entryType) != KUV_O_K)
    return NIEINVAL;
  ThrMtxLock(&mtx);
  HOSTBUF *slot = nullptr;
  unsigned index = 0;
  // Only slots up to highest are searched; a used entry whose key or full address matches is
  // updated in place.
  for (unsigned i = 0; table != nullptr && i <= highest && i < indexSize && slot == nullptr; ++i) {
    HOSTBUF &e = table[i];
    if (e.state == 0)
      continue;
    if (pHostName != nullptr && strcasecmpR(e.key, key) == 0) {
      NiITrc(2, &tf, "%s: updating hostname '%s' in cache\n", func, pHostName);
      slot = &e;
    } else if (addrText != nullptr && memcmp(e.addr.addr, addr.addr, 16) == 0) {
      NiITrc(2, &tf, "%s: updating address '%s' in cache\n", func, addrText);
      slot = &e;
    }
    // The loop stops right after a match, so index ends up holding the matching slot.
    index = i;
  }
  // With no match the first free slot anywhere in the table is used; if none is free, nothing is
  // stored and the call still returns KUV_O_K.
  for (unsigned i = 0; slot == nullptr && table != nullptr && i < indexSize; ++i) {
    if (table[i].state == 0) {
      slot = &table[i];
      index = i;
    }
  }
  if (slot != nullptr) {
    // Raising highest keeps the new slot inside the range that later scans cover.
    if (index > highest)
      highest = index;
    const time_t now = NiIHSNow();
    slot->stamp = timeStamp != 0 ? static_cast<time_t>(timeStamp) : now;
    if (addrText != nullptr)
      slot->addr = addr;
    if (pHostName != nullptr) {
      snprintf(slot->name, sizeof slot->name, "%s", pHostName);
      memcpy(slot->key, key, sizeof key);
    }
    if (entryType != 0) {
      setEntryType(func, &slot->state, entryType);
      // An unknown-address type clears the name and key, and an unknown-name type resets the
      // address, so the cleared field cannot match a lookup.
      if ((entryType & STAT_UNKNOWN_ADDR) != 0) {
        slot->name[0] = '\0';
        slot->key[0] = '\0';
      }
      if ((entryType & STAT_UNKNOWN_NAME) != 0)
        slot->addr = NI_ADDR_ANY_I6_INIT;
    }
  }
  ThrMtxUnlock(&mtx);
  return KUV_O_K;
}

NI_RC NIHIMPL_LINEAR6::setHostInvalid(const char *pHostName, FILE **ppTF) {
  static const char func[] = "NiHL6SetHostInvalid";
  if (nameTooLong(traceOf(ppTF), func, kModule, pHostName, strlen(pHostName), NAME_LEN))
    return NIEHOST_UNKNOWN;
  char key[NAME_LEN];
  if (!to_key(pHostName, key, sizeof key)) {
    NiITrc(2, ppTF, "%s: illeagal character in hostname [%s]\n", func, pHostName);
    return NIEHOST_UNKNOWN;
  }
  bool freed = false;
  ThrMtxLock(&mtx);
  // Every entry with this key is freed, not just the first one, and the remaining entries are not
  // moved.
  for (unsigned i = 0; table != nullptr && i <= highest && i < indexSize; ++i) {
    if (table[i].state != 0 && strcasecmpR(table[i].key, key) == 0) {
      NiITrc(2, ppTF, "%s: remove hostname '%s' (index=%d) from cache\n", func, pHostName, static_cast<int>(i));
      table[i] = HOSTBUF{};
      freed = true;
    }
  }
  ThrMtxUnlock(&mtx);
  if (freed)
    return KUV_O_K;
  return NiIErrSet(NIEHOST_UNKNOWN, kModule, __LINE__, NI_TRC_NONE, ppTF, pHostName, "%s: hostname not cached",
                   func);
}

NI_RC NIHIMPL_LINEAR6::dumpBufLine(char *pLine, unsigned lineLen, unsigned char *pDone, unsigned dumpMode) {
  return dumpLine("NiHL6DumpBufLine", kModule, pLine, lineLen, pDone, dumpMode, 3, true,
                  [dumpMode](const HOSTBUF &e, unsigned i, char *line, size_t size) {
                    const std::string stored = text_of(e.addr);
                    // 'R' marks entries with a valid address and 'A' those with only a valid name;
                    // negative entries show a blank.
                    const char type = (e.state & STAT_VALID_ADDR) != 0   ? 'R'
                                      : (e.state & STAT_VALID_NAME) != 0 ? 'A'
                                                                         : ' ';
                    return hostDumpLine(line, size, i, dumpMode, e.state, e.name, stored.c_str(), type, true,
                                        NiIIsIPv4Addr(&e.addr) != 0);
                  });
}
