// NI select sets: one thread waits on many NI handles and then walks through
// those that are ready. A set translates each handle into the sockets behind
// it (a listen handle has an IP and a Unix domain listening socket, any other
// handle one connection socket) and keeps them in a socket selector. Buffered
// handles decide their readiness in the buffered layer, which may declare a
// handle ready without a socket event (a whole message already received); the
// set keeps those in a second list and does not block while it is not empty.
//
// A set has no lock: one thread uses it at a time, and no other thread closes
// or changes its handles meanwhile.
#pragma once

#include <stdio.h>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/si/sixxsel.h"
#include "flat/kuvdefs.h"

class NISEL {
public:
  static constexpr unsigned char CONNECT = 4;

  virtual int init(unsigned maxSockets) = 0;
  virtual int set(int hdl, unsigned char mode, const void *data, unsigned char abs) = 0;
  virtual int clear(int hdl, unsigned char mode) = 0;
  virtual int remove(int hdl, unsigned char loopFlag) = 0;
  virtual int removeAll() = 0;
  virtual int select(int timeout, unsigned *count) = 0;
  virtual int startLoop() = 0;
  virtual int next(unsigned char *read, unsigned char *write, unsigned char *connect, int *hdl,
                   const void **data) = 0;
  virtual int next2(unsigned char *read, unsigned char *readPri, unsigned char *write, unsigned char *connect,
                    const SI_SOCK **sock, int *hdl, const void **data) = 0;
  virtual int getMode(int hdl, unsigned char *mode) = 0;
  virtual int getStat(int hdl, unsigned char *stat) = 0;
  virtual unsigned getMaxSockNo() = 0;
  virtual unsigned char isMember(int hdl) = 0;
  virtual int getData(int hdl, const void **data) = 0;
  virtual int setData(int hdl, const void *data) = 0;
  virtual void dump(FILE *file) = 0;
  virtual unsigned getError() = 0;
  virtual const char *getClassName() = 0;
  virtual ~NISEL();
};

// The one implementation: the NI operations over a socket selector that it
// owns through its SISEL_IMPL base. Its slot array follows the selector's
// positions through the selector's callbacks.
class NISEL_IMPL final : public NISEL, public SISEL_IMPL {
public:
  static constexpr int LIST_NULL_VAL = -1;

  struct SLOT {
    int hdl; // -1: none
    int next;
    int prev;
  };
  struct LIST {
    int first = LIST_NULL_VAL;
    int count = 0;
  };

  class CB_FUNCS_IMPL final : public SISEL_SPEC::CB_FUNCS {
  public:
    void createMsg(unsigned count) override;
    void addMsg(unsigned pos) override;
    void moveMsg(unsigned from, unsigned to) override;
    void removeMsg(unsigned pos) override;
    void resetMsg() override;
    void selectMsg(unsigned pos) override;
    void dumpEntryMsg(FILE *file, int pos) override;
    NISEL_IMPL *owner = nullptr;
  };

  // A set not yet initialised, or null with the error information set.
  static NISEL_IMPL *createSet(const unsigned char *pImpl);
  ~NISEL_IMPL() override;

  using SISEL_IMPL::clear;
  using SISEL_IMPL::getData;
  using SISEL_IMPL::getMode;
  using SISEL_IMPL::getStat;
  using SISEL_IMPL::isMember;
  using SISEL_IMPL::next;
  using SISEL_IMPL::remove;
  using SISEL_IMPL::set;
  using SISEL_IMPL::setData;

  int init(unsigned maxSockets) override;
  int set(int hdl, unsigned char mode, const void *data, unsigned char abs) override;
  int clear(int hdl, unsigned char mode) override;
  int remove(int hdl, unsigned char loopFlag) override;
  int removeAll() override;
  int select(int timeout, unsigned *count) override;
  int startLoop() override;
  int next(unsigned char *read, unsigned char *write, unsigned char *connect, int *hdl,
           const void **data) override;
  int next2(unsigned char *read, unsigned char *readPri, unsigned char *write, unsigned char *connect,
            const SI_SOCK **sock, int *hdl, const void **data) override;
  int getMode(int hdl, unsigned char *mode) override;
  int getStat(int hdl, unsigned char *stat) override;
  unsigned getMaxSockNo() override;
  unsigned char isMember(int hdl) override;
  int getData(int hdl, const void **data) override;
  int setData(int hdl, const void *data) override;
  void dump(FILE *file) override;
  unsigned getError() override { return errorCnt; }
  const char *getClassName() override;
  virtual int selectInt(int timeout, unsigned *count, unsigned char *recall);

  // The buffered layer's access to the set.
  void listInsert(LIST *list, int pos);
  void listRemove(LIST *list, int pos);
  // A failed selector set as NI error information; the NI code.
  int setError(int sirc, const char *funcName, int hdl);

  char name[8] = {};
  LIST readyList;

private:
  NISEL_IMPL() = default;
  bool isFree(int pos) const;
  bool isListed(const LIST &list, int pos) const;
  void incNext();
  void clearMismatchMark(NITAB *h);
  bool markMismatch(NITAB *h);
  const char *listName(const LIST *list) const { return list == &selList ? "sel" : "buf"; }

  SLOT *slots = nullptr;
  unsigned maxEntries = 0;
  LIST selList;
  int cursor = -1;
  unsigned char inReadyList = 0;
  CB_FUNCS_IMPL cbFuncs;
  int setHdl = -1;
  unsigned selPos = 0;
  unsigned riServers = 0;
  unsigned errorCnt = 0;
  int selectTry = 0;
};

KUV_BEGIN_C

// The NI mode bits, copies of the selector's read and write and the value 4.
extern unsigned char NISEL_READ, NISEL_WRITE, NISEL_CONNECT;

NI_RC NiSelNewSet(NISEL **pNewSelSet);
NI_RC NiSelNewSet2(NISEL **pNewSelSet, int maxSockets);
// pImpl: null, SISEL_IMPL::POLL, SISEL_IMPL::SELECT or SISEL_IMPL::F_CONN.
NI_RC NiSelNewSet3(NISEL **pNewSelSet, int maxSockets, const unsigned char *pImpl);
NI_RC NiSelDestroySet(NISEL **pSelSet);
// Adds mode bits; data is kept when the handle's socket joins the set.
NI_RC NiSelSet(NISEL *pSet, int hdl, unsigned char mode, const void *data);
// Clears mode bits (255: all); a handle left without bits leaves the set.
NI_RC NiSelClear(NISEL *pSet, int hdl, unsigned char mode);
NI_RC NiSelClearSet(NISEL *pSet);
// 0 with ready handles, NIETIMEOUT without, or a failure; timeout in ms,
// negative without limit.
NI_RC NiSelSelect(NISEL *pSet, int timeout);
// The next ready handle, or -1 when the walk is over.
int NiSelNext(NISEL *pSet, unsigned char *read, unsigned char *write, unsigned char *connect, const void **data);
unsigned char NiSelIsMember(NISEL *pSet, int hdl);
unsigned NiSelGetError(NISEL *pSet);
const char *NiSelGetSelTypeNameString(NISEL *pSet);
void NiSelDump(NISEL *pSet, FILE *pFile);
unsigned NiSelGetMaxSocketNoForSelectSetType(const unsigned char *pImpl);

KUV_END_C
