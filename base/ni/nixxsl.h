// The service cache: a fixed table of service names and TCP ports, searched
// linearly, with negative answers kept for a shorter time than positive ones.
#pragma once

#include "base/ni/nixxhs.h"
#include "base/thr/thrcsuxi.h"

struct NISL_SERVBUF {
  unsigned char state; // 0 free, 1 unknown port, 2 unknown name, 4 valid
  char name[32];
  unsigned short port; // network order
  time_t expiry;
};

class NISIMPL_LINEAR : public NIHS_LINEAR<NISIMPL, NISL_SERVBUF> {
public:
  static constexpr unsigned NAME_LEN = sizeof(NISL_SERVBUF::name);
  typedef NISL_SERVBUF SERVBUF;

  NISIMPL_LINEAR();
  ~NISIMPL_LINEAR() override;
  NI_RC init(unsigned entries, unsigned validTimeout, unsigned unknownNameTimeout,
             unsigned unknownPortTimeout) override;
  NI_RC getServNo(const char *pServName, unsigned short *pServNo, unsigned lookupMode, FILE **ppTF) override;
  NI_RC getServName(unsigned short servNo, char *pServName, unsigned bufferLen, unsigned lookupMode,
                    FILE **ppTF) override;
  NI_RC setIndexSize(unsigned entries) override;
  NI_RC flush() override;
  NI_RC dumpBufLine(char *pLine, unsigned lineLen, unsigned char *pDone, unsigned dumpMode) override;
  NI_RC deallocate();
  void cacheCleanup() override;

private:
  SERVBUF *newSlot(const char *func, FILE **ppTF);
  NI_RC initLocked(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownPort);

  unsigned nextIndex = 0;
};
