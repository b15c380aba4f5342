// The host cache while IPv6 is in use: IPv4 and IPv6 addresses, names
// compared without regard to case, the oldest entry replaced when the table
// is full, and the address chosen by the preference policy NI_ADDR_POLICY.
#pragma once

#include "base/ni/nixxhs.h"
#include "base/thr/thrcsuxi.h"

struct NIHL6_HOSTBUF {
  unsigned char state;
  char name[256];
  char key[256]; // the name as 7-bit text, compared without case
  NI_NODEADDR addr;
  time_t stamp;
};

class NIHIMPL_LINEAR6 : public NIHS_LINEAR<NIHIMPL, NIHL6_HOSTBUF> {
public:
  // Names must be shorter than this, 256 bytes, to fit with their terminating zero, so a
  // 255-character name is the longest that fits.
  static constexpr unsigned NAME_LEN = sizeof(NIHL6_HOSTBUF::name);
  static constexpr unsigned MAX_ADDRS = 48;
  static constexpr unsigned MAX_RULES = 20;
  static constexpr unsigned MAX_RULE_LEN = 55;
  static constexpr int NOT_CACHED = -1001;
  typedef NIHL6_HOSTBUF HOSTBUF;
  // One rule of the address preference policy, built from an address, a mask with its prefix
  // length, and a precedence value.
  struct PREFPOL {
    int prefixLen;
    NI_NODEADDR addr;
    NI_NODEADDR mask;
    int precedence;
  };

  NIHIMPL_LINEAR6();
  ~NIHIMPL_LINEAR6() override;
  NI_RC init(unsigned entries, unsigned validTimeout, unsigned unknownNameTimeout,
             unsigned unknownAddrTimeout) override;
  NI_RC getNodeAddr(const char *pHostName, NI_NODEADDR *pNodeAddr, unsigned lookupMode, int protocol,
                    FILE **ppTF) override;
  NI_RC getHostName(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned bufferLen,
                    unsigned char fullyQualified, unsigned lookupMode, FILE **ppTF) override;
  NI_RC setHostInvalid(const char *pHostName, FILE **ppTF) override;
  NI_RC setHostEntry(const char *pHostName, const char *addrText, unsigned entryType, unsigned timeStamp) override;
  NI_RC setIndexSize(unsigned entries) override;
  NI_RC flush() override;
  NI_RC dumpBufLine(char *pLine, unsigned lineLen, unsigned char *pDone, unsigned dumpMode) override;

  NI_RC cacheLookupNameToAddr(const char *pHostName, NI_NODEADDR *pNodeAddr, FILE **ppTF);
  NI_RC cacheLookupAddrToName(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned bufferLen,
                              unsigned char fullyQualified, FILE **ppTF);
  NI_RC osLookupNameToAddr(const char *pHostName, NI_NODEADDR *pNodeAddr, int protocol, FILE **ppTF);
  NI_RC cacheAddName(const char *pHostName, const NI_NODEADDR *pNodeAddr, unsigned entryType, FILE **ppTF);
  NI_RC cacheAddAddress(const NI_NODEADDR *pNodeAddr, const char *pHostName, unsigned entryType, FILE **ppTF);
  NI_RC initPolicy();
  NI_RC addPolicyRule(const char *rule);
  NI_RC deallocate();
  void cacheCleanup() override;
  unsigned ruleCount() const { return rules; }
  // Gives nullptr when no policy array exists or i is at or past ruleCount(), so looping i from 0
  // to ruleCount()-1 never reads past the array.
  const PREFPOL *rule(unsigned i) const { return policy != nullptr && i < rules ? &policy[i] : nullptr; }

private:
  NI_RC initLocked(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownAddr);
  bool expired(const HOSTBUF &e, time_t now) const;
  // Walks the table with the caller's predicate; callers pass the test for the name or address
  // they want.
  template <class Match> HOSTBUF *findLive(Match match);
  // False when the table is not allocated, has no slots, or the valid-entry timeout is zero.
  bool usable() const { return table != nullptr && indexSize != 0 && validTimeout != 0; }
  NI_RC addEntry(const char *func, const char *pHostName, const NI_NODEADDR *pNodeAddr, unsigned state,
                 FILE **ppTF);

  // Array of rule entries; rules counts how many are filled in, up to MAX_RULES.
  PREFPOL *policy = nullptr;
  unsigned highest = 0;
  unsigned rules = 0;
};
