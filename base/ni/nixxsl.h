// The service cache: a fixed table of service names and TCP ports, searched
// linearly, with negative answers kept for a shorter time than positive ones.
#pragma once

#include "base/ni/nixxhs.h"
#include "base/thr/thrcsuxi.h"

class NISIMPL_LINEAR : public NISIMPL {
public:
  static constexpr unsigned NAME_LEN = 32;
  struct SERVBUF {
    unsigned char state; // 0 free, 1 unknown port, 2 unknown name, 4 valid
    char name[NAME_LEN];
    unsigned short port; // network order
    time_t expiry;
  };

  NISIMPL_LINEAR();
  ~NISIMPL_LINEAR() override;
  NI_RC init(unsigned entries, unsigned validTimeout, unsigned unknownNameTimeout,
             unsigned unknownPortTimeout) override;
  NI_RC getServNo(const char *pServName, unsigned short *pServNo, unsigned lookupMode, FILE **ppTF) override;
  NI_RC getServName(unsigned short servNo, char *pServName, unsigned bufferLen, unsigned lookupMode,
                    FILE **ppTF) override;
  NI_RC setIndexSize(unsigned entries) override;
  NI_RC flush() override;
  NI_RC lockLineDump() override;
  NI_RC unlockLineDump() override;
  NI_RC dumpBufLine(char *pLine, unsigned lineLen, unsigned char *pDone, unsigned dumpMode) override;
  NI_RC deallocate();
  void cacheCleanup();

private:
  SERVBUF *newSlot(const char *func, FILE **ppTF);
  NI_RC initLocked(unsigned entries, unsigned valid, unsigned unknownName, unsigned unknownPort);

  SERVBUF *table = nullptr;
  unsigned nextIndex = 0;
  unsigned cursor = 0;
  THR_MTX mtx;
};
