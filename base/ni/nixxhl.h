// The IPv4 host cache: a fixed table of host names and IPv4 addresses,
// searched linearly, used while IPv6 is not in use.
#pragma once

#include "base/ni/nixxhs.h"
#include "base/thr/thrcsuxi.h"

struct NIHL_HOSTBUF {
  unsigned char state;
  char name[256];
  unsigned char addr[4]; // network order
  time_t stamp;
};

class NIHIMPL_LINEAR : public NIHS_LINEAR<NIHIMPL, NIHL_HOSTBUF> {
public:
  static constexpr unsigned NAME_LEN = sizeof(NIHL_HOSTBUF::name);
  static constexpr unsigned MAX_ADDRS = 48;
  typedef NIHL_HOSTBUF HOSTBUF;

  NIHIMPL_LINEAR();
  ~NIHIMPL_LINEAR() override;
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
  NI_RC deallocate();
  void cacheCleanup() override;

private:
  // Where a lookup's answer goes: a slot to re-resolve, or a new one. The
  // table may change while the system is asked (the lock is not held), so
  // the store checks that the table and the slot are still the ones seen.
  struct Target {
    int slot = -1;
    unsigned generation = 0;
    unsigned char state = 0;
  };
  HOSTBUF *storeSlot(const Target &t, const char *key, bool byName, const char *func, FILE **ppTF);
  template <class Match>
  bool findCached(Match match, bool *pUseCache, Target *pTarget, HOSTBUF *pHit, const char *func, const char *what,
                  const char *key, FILE **ppTF);
  bool expired(const HOSTBUF &e, time_t now) const;
  NI_RC initLocked(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownAddr);
  bool cacheUsable() const { return table != nullptr && indexSize != 0 && validTimeout != 0; }

  unsigned nextIndex = 0;
  unsigned generation = 0; // changes whenever slots are freed or the table rebuilt
};
