// Host and service name front ends: every NI name lookup passes here, through
// one process-wide host cache and one service cache.
#pragma once

#include <stdio.h>
#include <time.h>

#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"

// Lookup modes.
#define NIHS_LOOKUP_NORMAL 0
#define NIHS_LOOKUP_BUFONLY 1
#define NIHS_LOOKUP_NOBUF 2

// Protocol families of a lookup.
#define NI_PROTO_FAM_UNSPEC 0
#define NI_PROTO_FAM_LOCAL 1
#define NI_PROTO_FAM_IPv4 2
#define NI_PROTO_FAM_IPv6 4

KUV_BEGIN_C

// Host name or numeric text to address; a null name is the loopback address.
NI_RC NiIGetNodeAddr(const char *pHostName, int protocol, NI_NODEADDR *pNodeAddr, unsigned int lookupMode,
                     FILE **ppTF);
// Address to host name; on failure the numeric text is left in the buffer.
NI_RC NiIGetHostName(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned int bufferLen,
                     unsigned char fullyQualified, unsigned int lookupMode, FILE **ppTF);
// Service name or decimal text to a port in network order.
NI_RC NiIGetServNo(const char *pServName, unsigned short *pServNo, unsigned int lookupMode, FILE **ppTF);
// Port in network order to service name; on failure the decimal port is left.
NI_RC NiIGetServName(unsigned short servNo, char *pServName, unsigned int bufferLen, unsigned int lookupMode,
                     FILE **ppTF);

// 1 when IPv6 is in use.
int NiIsIPv6Activated(void);

// The process caches and their settings. Without caches the settings answer
// NIECALL "not initialized" (the reads 0 or null with an error line).
NI_RC NiIHSBufInit(unsigned entries, unsigned hostValid, unsigned hostUnknownName, unsigned hostUnknownAddr,
                   unsigned servValid, unsigned servUnknownName, unsigned servUnknownPort);
void NiIHSBufRelease(void);
NI_RC NiIHSBufFlush(void);
NI_RC NiISetHSBufIndexSize(unsigned entries);
unsigned NiIGetHSBufIndexSize(void);
// which: 1 valid entries, 2 unknown names, 4 unknown addresses (a bit set).
NI_RC NiISetHBufTimeout(unsigned seconds, unsigned which);
NI_RC NiIGetHBufTimeout(unsigned *pSeconds, unsigned which);
NI_RC NiISetHBufEntry(int protocol, const char *pHostName, const char *addrText, unsigned entryType,
                      unsigned timeStamp);
NI_RC NiISetHostInvalid(const char *pHostName, FILE **ppTF);
NI_RC NiISetHSBufTraceLimit(unsigned milliSec);
unsigned NiIGetHSBufTraceLimit(void);
NI_RC NiISetHSBufTimeFunc(void *func);
void *NiIGetHSBufTimeFunc(void);
// Both caches as text; *pBufferLen: size in, bytes written out; *pDone 1 when
// all of it fit.
NI_RC NiHBufPrintBuf(char *pBuffer, int *pBufferLen, unsigned char *pDone);
NI_RC NiHBufPrintBufInternal(char *pBuffer, int *pBufferLen, unsigned char *pDone, unsigned dumpMode);
// All entries as data lines in a block the caller frees.
NI_RC NiHSBufGetAll(void **ppData, int *pDataLen);
// The NI API form of NiIHSBufInit; the first two arguments are not used.
NI_RC NiHSBufInit(unsigned, unsigned, unsigned entries, unsigned hostValid, unsigned hostUnknownName,
                          unsigned hostUnknownAddr, unsigned servValid, unsigned servUnknownName,
                          unsigned servUnknownPort);
// The address of "localhost", resolved on the first call that succeeds.
NI_RC NiGetLoopbackAddr(NI_NODEADDR *pNodeAddr);

// Seconds of the caches' expiry clock; tests replace the clock (null: time()).
time_t NiIHSNow(void);
void NiIHSSetNowFunc(time_t (*func)(void));

KUV_END_C

#ifdef __cplusplus
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixxi.h"
#include "base/thr/thrcsuxi.h"

// Clock of lookup durations: microseconds.
typedef unsigned (*NIHS_TIME_FUNC)(void);

// Host entry states (a bit set).
#define STAT_SLOT_FREE 0
#define STAT_UNKNOWN_ADDR 1
#define STAT_UNKNOWN_NAME 2
#define STAT_VALID_ADDR 4
#define STAT_VALID_NAME 8

// Base of every cache. Time-outs, trace limit and time function are written
// without the cache's mutex, so they are atomics.
class NIHSIMPL {
public:
  static constexpr unsigned MAX_EXPIRE_TIME = 86400;
  static constexpr unsigned MIN_EXPIRE_TIME = 0;
  static constexpr char SEPERATOR_CHAR = '\t';
  static constexpr char END_OF_LINE_CHAR = '\n';
  static constexpr const char *EMPTY_STR = "~";
  static constexpr const char *UNKNOWN_STR = "-";

  NIHSIMPL();
  virtual ~NIHSIMPL();
  virtual NI_RC setIndexSize(unsigned entries) = 0;
  virtual NI_RC setTimeFunc(void *func);
  virtual NI_RC flush() = 0;
  virtual NI_RC lockLineDump() = 0;
  virtual NI_RC unlockLineDump() = 0;
  virtual NI_RC dumpBufLine(char *pLine, unsigned lineLen, unsigned char *pDone, unsigned dumpMode) = 0;

  void *getTimeFunc() const { return timeFunc.load(); }
  time_t getLastFlushTime() const { return lastFlushTime.load(); }
  NI_RC setTraceLimit(unsigned ms) {
    traceLimit = ms;
    return 0;
  }
  unsigned getTraceLimit() const { return traceLimit.load(); }
  unsigned getIndexSize() const { return indexSize.load(); }
  unsigned iClock() const;
  static unsigned iClockDiff(unsigned start, unsigned end);

protected:
  // Start of an operating-system lookup, and its trace line when it took
  // longer than the trace limit (fmt takes func, what, result, ms, limit).
  unsigned lookupStart() const { return getTraceLimit() != 0 ? iClock() : 0; }
  void traceSlowLookup(unsigned start, FILE **ppTF, const char *fmt, const char *func, const char *what,
                       bool ok) const;
  // A new table of entries (zeroed), or null with the failure recorded.
  static void *allocTable(const char *func, const char *module, unsigned entries, size_t entrySize);
  // NIETOO_SMALL for a dump line of n bytes that does not fit lineLen.
  static NI_RC lineTooSmall(const char *func, const char *module, unsigned lineLen, int n, unsigned cursor);
  // NIECALL for a second init.
  static NI_RC alreadyInitialized(const char *func, const char *module);
  // The trace file a caller named, else NI's.
  static FILE *traceOf(FILE **ppTF) { return ppTF != nullptr && *ppTF != nullptr ? *ppTF : tf; }

public:

protected:
  std::atomic<void *> timeFunc{nullptr};
  std::atomic<time_t> lastFlushTime;
  std::atomic<unsigned> indexSize{0};
  std::atomic<unsigned> traceLimit{0};
};

// Abstract host cache.
class NIHIMPL : public NIHSIMPL {
public:
  static const char *const ENTRY_TYPE_STR[13];
  // The state as the lookup traces show it ("valid-name", ...).
  static const char *stateText(unsigned char state);
  // The columns of a dump line: "VALID" or "UNKNOWN", and the detailed
  // flags of the address (R resolved, I invalid) and the name (A, I).
  static const char *statusText(unsigned char state) {
    return (state & (STAT_VALID_ADDR | STAT_VALID_NAME)) != 0 ? "VALID" : "UNKNOWN";
  }
  static char addrFlag(unsigned char state) {
    return (state & STAT_VALID_ADDR) != 0 ? 'R' : (state & STAT_UNKNOWN_ADDR) != 0 ? 'I' : '-';
  }
  static char nameFlag(unsigned char state) {
    return (state & STAT_VALID_NAME) != 0 ? 'A' : (state & STAT_UNKNOWN_NAME) != 0 ? 'I' : '-';
  }
  virtual NI_RC init(unsigned entries, unsigned validTimeout, unsigned unknownNameTimeout,
                     unsigned unknownAddrTimeout) = 0;
  virtual NI_RC getNodeAddr(const char *pHostName, NI_NODEADDR *pNodeAddr, unsigned lookupMode, int protocol,
                            FILE **ppTF) = 0;
  virtual NI_RC getHostName(const NI_NODEADDR *pNodeAddr, char *pHostName, unsigned bufferLen,
                            unsigned char fullyQualified, unsigned lookupMode, FILE **ppTF) = 0;
  virtual NI_RC setHostInvalid(const char *pHostName, FILE **ppTF) = 0;
  virtual NI_RC setHostEntry(const char *pHostName, const char *addrText, unsigned entryType,
                             unsigned timeStamp) = 0;
  NI_RC setHostBufTimeout(unsigned seconds, unsigned which);
  NI_RC getHostBufTimeout(unsigned *pSeconds, unsigned which);

protected:
  // The checks and pieces the host caches share; module is the cache's own,
  // for its error records and trace lines.
  //
  // true, with a warning, for a name of limit bytes or more.
  static bool nameTooLong(FILE *trace, const char *func, const char *module, const char *name, size_t len,
                          unsigned limit);
  // The name of a lookup: an empty one fails; one too long for the table
  // sets *pTooLong and fails only where the table alone may answer.
  static NI_RC checkLookupName(const char *func, const char *module, const char *name, unsigned lookupMode,
                               unsigned limit, FILE **ppTF, bool *pTooLong);
  // The address text (into *pAddr) and the entry type of a hand-made entry.
  static NI_RC checkEntryArgs(const char *func, const char *module, const char *addrText, NI_NODEADDR *pAddr,
                              unsigned entryType);
  // The type of a hand-made entry into its state.
  static void setEntryType(const char *func, unsigned char *pState, unsigned entryType);
  // A found name into the caller's buffer, or NIETOO_SMALL.
  static NI_RC copyName(const char *func, const char *module, const char *name, char *out, unsigned bufferLen,
                        FILE **ppTF);
  // One line of a host cache's dump (modes 1 to 3) for an entry of the
  // given state, host name, address text and type letter. An IPv4/IPv6
  // cache (dual) has a wider address column and one column for each
  // family, v4 telling which one the address takes.
  static int hostDumpLine(char *line, size_t size, unsigned index, unsigned dumpMode, unsigned char state,
                          const char *hostName, const char *stored, char type, bool dual, bool v4);

  std::atomic<unsigned> validTimeout{0};
  std::atomic<unsigned> unknownNameTimeout{0};
  std::atomic<unsigned> unknownAddrTimeout{0};
};

// Abstract service cache; ports in network byte order.
class NISIMPL : public NIHSIMPL {
public:
  virtual NI_RC init(unsigned entries, unsigned validTimeout, unsigned unknownNameTimeout,
                     unsigned unknownPortTimeout) = 0;
  virtual NI_RC getServNo(const char *pServName, unsigned short *pServNo, unsigned lookupMode, FILE **ppTF) = 0;
  virtual NI_RC getServName(unsigned short servNo, char *pServName, unsigned bufferLen, unsigned lookupMode,
                            FILE **ppTF) = 0;
  virtual void traceServ(struct servent *entry, int level);

protected:
  std::atomic<unsigned> validTimeout{0};
  std::atomic<unsigned> unknownNameTimeout{0};
  std::atomic<unsigned> unknownPortTimeout{0};
};

// The frame of the linear caches: a table of entries under one mutex, its
// set-up and the line-by-line dump. Entry has a state byte, 0 for a free slot.
template <class Base, class Entry> class NIHS_LINEAR : public Base {
public:
  NI_RC lockLineDump() override {
    ThrMtxLock(&mtx);
    cursor = 0;
    return KUV_O_K;
  }
  NI_RC unlockLineDump() override {
    ThrMtxUnlock(&mtx);
    return KUV_O_K;
  }
  // Drops expired entries; the dump calls it before its first line.
  virtual void cacheCleanup() = 0;

protected:
  explicit NIHS_LINEAR(const char *lockName) { ThrMtxInit(&mtx, lockName); }
  ~NIHS_LINEAR() override {
    free(table);
    ThrMtxDelete(&mtx);
  }

  // Under the mutex, without a table: a table of the given entries (none for
  // 0), traced as 'what'. more() makes what else the cache needs beside the
  // table and answers false when it could not; the table is freed then.
  template <class More> NI_RC setUpTable(const char *func, const char *module, unsigned entries, const char *what,
                                         More more) {
    cursor = 0;
    if (entries == 0) {
      this->indexSize = 0;
      NiITrc(2, &tf, "%s: disable %s\n", func, what);
      return KUV_O_K;
    }
    table = static_cast<Entry *>(NIHSIMPL::allocTable(func, module, entries, sizeof(Entry)));
    if (table != nullptr && !more()) {
      free(table);
      table = nullptr;
    }
    if (table == nullptr) {
      this->indexSize = 0;
      return NIEINTERN;
    }
    this->indexSize = entries;
    NiITrc(2, &tf, "%s: alloc %s (%d entries)\n", func, what, static_cast<int>(entries));
    return KUV_O_K;
  }
  NI_RC setUpTable(const char *func, const char *module, unsigned entries, const char *what) {
    return setUpTable(func, module, entries, what, [] { return true; });
  }

  // The table gone; forget() drops what the cache keeps beside it.
  template <class Forget> NI_RC dropTable(Forget forget) {
    ThrMtxLock(&mtx);
    freeTable();
    forget();
    ThrMtxUnlock(&mtx);
    return KUV_O_K;
  }

  // The table made again under one hold of the mutex, so that no lookup
  // sees it half made: remake() builds it anew (as the init does).
  template <class Remake> NI_RC remakeTable(const char *func, const char *module, Remake remake) {
    ThrMtxLock(&mtx);
    freeTable();
    NI_RC rc = remake();
    ThrMtxUnlock(&mtx);
    if (rc != KUV_O_K)
      NiITrcErr(module, __LINE__, nullptr, "%s: init failed (rc=%d)\n", func, rc);
    return rc;
  }

  // Under the mutex: the slots below top packed, dead entries freed and live
  // ones moved down into free slots below them. The new top; *pMoved (when
  // asked) set where a slot below top was freed or filled.
  template <class Dead> unsigned packTable(unsigned top, Dead dead, bool *pMoved = nullptr) {
    bool moved = false;
    for (unsigned i = 0; i < top; ++i) {
      if (dead(table[i])) {
        table[i] = Entry{};
        moved = true;
      }
      while (table[i].state == 0 && top > i + 1) {
        Entry &last = table[--top];
        if (last.state == 0)
          continue;
        if (dead(last)) {
          last = Entry{};
          continue;
        }
        table[i] = last;
        last = Entry{};
        moved = true;
      }
    }
    while (top > 0 && table[top - 1].state == 0)
      --top;
    if (pMoved != nullptr)
      *pMoved = moved;
    return top;
  }

  // Every entry freed; forget() resets what the cache keeps beside them.
  // what: the cache as its trace line names it.
  template <class Forget> NI_RC clearTable(const char *func, const char *what, Forget forget) {
    ThrMtxLock(&mtx);
    if (table != nullptr)
      memset(table, 0, sizeof(Entry) * this->indexSize);
    forget();
    NiITrc(2, &tf, "%s: %s flushed\n", func, what);
    this->lastFlushTime = NiIHSNow();
    ThrMtxUnlock(&mtx);
    return KUV_O_K;
  }

  // One line of a dump under lockLineDump: the next taken entry from the
  // cursor on, written by line(entry, index, buffer, size) which returns the
  // length; *pDone 1 once there is none. The modes run from 1 to lastMode.
  // stopAtFree ends the dump at the first free slot (a table kept packed).
  template <class Line> NI_RC dumpLine(const char *func, const char *module, char *pLine, unsigned lineLen,
                                       unsigned char *pDone, unsigned dumpMode, unsigned lastMode, bool stopAtFree,
                                       Line line) {
    if (lineLen > 0)
      pLine[0] = '\0';
    if (dumpMode < 1 || dumpMode > lastMode)
      return NiIErrSet(NIEINVAL, module, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: dump mode %u invalid", func,
                       dumpMode);
    if (table != nullptr) {
      if (cursor == 0)
        cacheCleanup();
      for (unsigned i = cursor; i < this->indexSize; ++i) {
        if (table[i].state == 0) {
          if (stopAtFree)
            break;
          continue;
        }
        char text[512];
        const int n = line(table[i], i, text, sizeof text);
        if (n < 0 || static_cast<unsigned>(n) >= lineLen)
          return NIHSIMPL::lineTooSmall(func, module, lineLen, n, cursor);
        memcpy(pLine, text, static_cast<size_t>(n) + 1);
        cursor = i + 1;
        if (pDone != nullptr)
          *pDone = 0;
        return KUV_O_K;
      }
      cursor = this->indexSize;
    }
    if (pDone != nullptr)
      *pDone = 1;
    return KUV_O_K;
  }

  Entry *table = nullptr;
  unsigned cursor = 0;
  THR_MTX mtx;

private:
  void freeTable() {
    free(table);
    table = nullptr;
    this->indexSize = 0;
  }
};

// Installs two caller-made, initialised caches; they become owned here.
NI_RC NiIHSBufInit2(NIHIMPL *pHostImpl, NISIMPL *pServImpl);
#endif
