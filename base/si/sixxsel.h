// Socket selectors: a set of SI sockets, each with the events its owner waits
// for and an opaque data pointer. select waits; next hands out the ready
// members one by one.
//
// Four implementations keep one contract behind SISEL: over poll, over epoll
// (the Linux default), over select masks indexed by descriptor, and over
// select masks with a position table found through a hash index. SISEL_IMPL
// owns one of them, chosen by SiSelGetSelectSetType. Members occupy positions;
// a registered CB_FUNCS object hears of every change of a position, so that
// an owner can keep its own record per position beside the selector.
//
// A selector has no lock: one thread uses it at a time. The selector keeps
// the caller's SI_SOCK pointer, which must stay valid while it is a member.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/epoll.h>

#include "base/fi/fixx.h"
#include "base/si/sixx.h"

// Implementation kinds.
typedef enum SI_SELECT_SET_TYPE {
  SI_SEL_TYPE_UNKNOWN = 0,
  SI_SEL_TYPE_POLL = 1,
  SI_SEL_TYPE_EPOLL = 2,
  SI_SEL_TYPE_SELECT = 3,
  SI_SEL_TYPE_SEL_NT = 4,
  SI_SEL_TYPE_SEL_NT_FC = 5,
} SI_SELECT_SET_TYPE;

class SISEL {
public:
  // Modes (what to wait for) and status bits (what happened).
  static constexpr unsigned char READ = 1;
  static constexpr unsigned char WRITE = 2;
  static constexpr unsigned char READ_PRI = 8;
  static constexpr unsigned char INVAL_SOCK = 64;
  static constexpr unsigned char SOCK_ERROR = 128;

  virtual SI_RC init(unsigned maxSockNo) = 0;
  // Adds the socket if it is no member (keeping data), then adds mode to its
  // modes; abs 1 replaces them. data is ignored for an existing member.
  virtual SI_RC set(const SI_SOCK *sock, unsigned char mode, const void *data,
                    unsigned char abs) = 0;
  virtual SI_RC clear(const SI_SOCK *sock, unsigned char mode) = 0;
  virtual SI_RC clearSet() = 0;
  // loopFlag 1: the caller is not inside a next loop.
  virtual SI_RC remove(const SI_SOCK *sock, unsigned char loopFlag) = 0;
  virtual SI_RC removeAll() = 0;
  // Negative time-out: no limit; 0: only looks.
  virtual SI_RC select(int timeoutMs, unsigned *countOut) = 0;
  virtual SI_RC startLoop() = 0;
  // The next ready member; *sock null when none is left. Error conditions of
  // a member come back as SI_EINVAL_SOCK (closed), SI_EINVAL (hang-up) or
  // SI_EINTERN (error) with *sock naming it.
  virtual SI_RC next(unsigned char *read, unsigned char *readPri, unsigned char *write,
                     const SI_SOCK **sock, const void **data) = 0;
  virtual SI_RC getMode(const SI_SOCK *sock, unsigned char *mode) = 0;
  virtual SI_RC getStat(const SI_SOCK *sock, unsigned char *stat) = 0;
  virtual unsigned getMaxSockNo() = 0;
  virtual int isMember(const SI_SOCK *sock) = 0;
  virtual SI_RC getData(const SI_SOCK *sock, const void **data) = 0;
  virtual SI_RC setData(const SI_SOCK *sock, const void *data) = 0;
  virtual void dump(FILE *file) = 0;
  virtual const char *getClassName() = 0;
  virtual ~SISEL();
};

class SISEL_SPEC : public SISEL {
public:
  // Told of every change of a position. The selector never frees it; its
  // owner unregisters it before it goes away.
  class CB_FUNCS {
  public:
    virtual void createMsg(unsigned count) = 0;
    virtual void addMsg(unsigned pos) = 0;
    // Before the member at from moves to the free position to.
    virtual void moveMsg(unsigned from, unsigned to) = 0;
    virtual void removeMsg(unsigned pos) = 0;
    virtual void resetMsg() = 0;
    // For every ready member next reaches, also one it then skips.
    virtual void selectMsg(unsigned pos) = 0;
    // -1 after the dump's column header, then each printed position.
    virtual void dumpEntryMsg(FILE *file, int pos) = 0;

  protected:
    ~CB_FUNCS() = default;
  };

  ~SISEL_SPEC() override;
  // Descriptor at a position, -1 for one outside the used range or free.
  virtual int getSocketNo(unsigned pos) = 0;
  virtual SI_RC getSocketPos(const SI_SOCK *sock, unsigned *pos) = 0;
  virtual SI_RC getStatEx(const SI_SOCK *sock, unsigned char *stat, const SI_SOCK **sockOut,
                          const void **data) = 0;

  void regCBFunc(CB_FUNCS *cb) { mCb = cb; }

protected:
  CB_FUNCS *mCb = nullptr;
};

// The hash index over member descriptors that the poll, epoll and
// list-and-hash selectors share: key = a descriptor field inside the
// selector's own table, data = that table entry.
struct SiSelHash {
  void *mem = nullptr;
  size_t size = 0;
  FI_HSH_HDL hdl = nullptr;

  SI_RC create(unsigned capacity, const char *func);
  // Lays the index out again in its memory (removeAll).
  SI_RC reset(unsigned capacity, const char *func);
  // The table entry of descriptor fd (and the hash entry number), or null.
  void *find(int fd, int *entryNo = nullptr) const;
  SI_RC insert(const int *key, void *entry, const char *func);
  SI_RC erase(int fd, const char *func, const char *failText);
  void destroy();
};

// Trace labels of the member accessors of one implementation.
struct SiSelLabels {
  const char *getMode, *getStat, *getStatEx, *getData, *setData, *getSocketPos, *clear, *clearSet,
      *select, *startLoop, *next;
};

// The member accessors the four implementations share. D finds a member's
// position (locate) and reads the member's fields there (modeAt, statAt,
// sockAt, dataAt).
template <class D> class SiSelSpecBase : public SISEL_SPEC {
public:
  SI_RC getMode(const SI_SOCK *sock, unsigned char *mode) override;
  SI_RC getStat(const SI_SOCK *sock, unsigned char *stat) override;
  SI_RC getData(const SI_SOCK *sock, const void **data) override;
  SI_RC setData(const SI_SOCK *sock, const void *data) override;
  SI_RC getSocketPos(const SI_SOCK *sock, unsigned *pos) override;
  SI_RC getStatEx(const SI_SOCK *sock, unsigned char *stat, const SI_SOCK **sockOut,
                  const void **data) override;

protected:
  // locate for a selector whose hash index maps a descriptor to an entry of
  // table: the entry's position there.
  template <class E>
  SI_RC locateIn(const SiSelHash &hash, const E *table, const SI_SOCK *sock, const char *func,
                 unsigned *pos);
  // The last step of an init over a hashed table: the index, then the
  // callback told the size.
  SI_RC createIndex(SiSelHash &hash, unsigned capacity, const char *func);

private:
  SI_RC getStatEx(const SI_SOCK *sock, unsigned char *stat, const SI_SOCK **sockOut,
                  const void **data, const char *func);
  D *self() { return static_cast<D *>(this); }
};

class SISEL_POLL final : public SiSelSpecBase<SISEL_POLL> {
public:
#if defined(KUV_MACOS)
  static constexpr unsigned MAX_SOCKETS = 32768;
#else
  static constexpr unsigned MAX_SOCKETS = 65536;
#endif
  static constexpr unsigned KEY_STR_LEN = 4;
  static constexpr unsigned KEY_BIN_LEN = 4;
  static constexpr double OPTIMIZE_FRAG_VAL = 2.0;

  SISEL_POLL() = default;
  ~SISEL_POLL() override;
  SI_RC init(unsigned maxSockNo) override;
  SI_RC set(const SI_SOCK *sock, unsigned char mode, const void *data,
            unsigned char abs) override;
  SI_RC clear(const SI_SOCK *sock, unsigned char mode) override;
  SI_RC clearSet() override;
  SI_RC remove(const SI_SOCK *sock, unsigned char loopFlag) override;
  SI_RC removeAll() override;
  SI_RC select(int timeoutMs, unsigned *countOut) override;
  SI_RC startLoop() override;
  SI_RC next(unsigned char *read, unsigned char *readPri, unsigned char *write,
             const SI_SOCK **sock, const void **data) override;
  unsigned getMaxSockNo() override { return mCapacity; }
  int isMember(const SI_SOCK *sock) override;
  void dump(FILE *file) override;
  const char *getClassName() override { return "SISEL_POLL"; }
  int getSocketNo(unsigned pos) override;

  struct FD_EL {
    const SI_SOCK *sock;
    const void *data;
    FD_EL *nxt; // free list
  };

private:
  friend class SiSelSpecBase<SISEL_POLL>;
  static const SiSelLabels kLabels;
  SI_RC locate(const SI_SOCK *sock, const char *func, unsigned *pos);
  unsigned char modeAt(unsigned pos, const SI_SOCK *sock);
  unsigned char statAt(unsigned pos, const SI_SOCK *sock);
  const SI_SOCK *sockAt(unsigned pos) { return mEl[pos].sock; }
  const void *&dataAt(unsigned pos) { return mEl[pos].data; }
  SI_RC optimizeSet();

  unsigned mCount = 0;
  unsigned mHigh = 0; // highest position + 1
  unsigned mCapacity = MAX_SOCKETS;
  unsigned mIter = MAX_SOCKETS; // MAX_SOCKETS: no iteration
  SI_POLL_FD *mPoll = nullptr;
  FD_EL *mEl = nullptr;
  FD_EL *mFree = nullptr;
  SiSelHash mHash;
};

#ifndef KUV_MACOS // the macOS library has no epoll selector
class SISEL_EPOLL final : public SiSelSpecBase<SISEL_EPOLL> {
public:
  static constexpr unsigned MAX_SOCKETS = 65536;
  static constexpr unsigned KEY_STR_LEN = 4;
  static constexpr unsigned KEY_BIN_LEN = 4;

  struct FD_EL {
    const SI_SOCK *sock;
    const void *data;
    int fd;
    uint32_t events;
    uint32_t revents;
    FD_EL *next; // free list or selected list
  };

  SISEL_EPOLL() = default;
  ~SISEL_EPOLL() override;
  SI_RC init(unsigned maxSockNo) override;
  SI_RC set(const SI_SOCK *sock, unsigned char mode, const void *data,
            unsigned char abs) override;
  SI_RC clear(const SI_SOCK *sock, unsigned char mode) override;
  SI_RC clearSet() override;
  SI_RC remove(const SI_SOCK *sock, unsigned char loopFlag) override;
  SI_RC removeAll() override;
  SI_RC select(int timeoutMs, unsigned *countOut) override;
  // A wait's result is consumed by next: nothing to restart.
  SI_RC startLoop() override { return SI_OK; }
  SI_RC next(unsigned char *read, unsigned char *readPri, unsigned char *write,
             const SI_SOCK **sock, const void **data) override;
  unsigned getMaxSockNo() override { return mCapacity; }
  int isMember(const SI_SOCK *sock) override;
  void dump(FILE *file) override;
  const char *getClassName() override { return "SISEL_EPOLL"; }
  int getSocketNo(unsigned pos) override;

private:
  // 0, 1 (a closed descriptor still a member) or SI_EINTERN.
  int modifyEpollFD(FD_EL *entry, int fd, int op, const char *func);
  friend class SiSelSpecBase<SISEL_EPOLL>;
  static const SiSelLabels kLabels;
  SI_RC locate(const SI_SOCK *sock, const char *func, unsigned *pos);
  unsigned char modeAt(unsigned pos, const SI_SOCK *sock);
  unsigned char statAt(unsigned pos, const SI_SOCK *sock);
  const SI_SOCK *sockAt(unsigned pos) { return mEl[pos].sock; }
  const void *&dataAt(unsigned pos) { return mEl[pos].data; }
  SI_RC add(const SI_SOCK *sock, const void *data, FD_EL **entry);
  int pos(const FD_EL *e) const { return int(e - mEl); }
  int linkPos(const FD_EL *e) const;

  unsigned mCount = 0;
  unsigned mHigh = 0;
  unsigned mCapacity = MAX_SOCKETS;
  int mEpollFd = -1;
  struct epoll_event *mEvents = nullptr;
  FD_EL *mEl = nullptr;
  FD_EL *mFree = nullptr;
  FD_EL *mSelected = nullptr;
  SiSelHash mHash;
};
#endif

// Request, result and exception masks of the two select-based selectors.
struct SiSelMasks {
  SI_FD_MASK req[3];    // read, write, exception (READ_PRI)
  SI_FD_MASK result[3]; // copies handed to the wait
};

// The wait and the walk that both select-based selectors share: members are
// met from the newest along the older links (D's first and older).
template <class D> class SiSelMaskSpec : public SiSelSpecBase<D> {
public:
  ~SiSelMaskSpec() override;
  SI_RC clear(const SI_SOCK *sock, unsigned char mode) override;
  SI_RC clearSet() override;
  SI_RC select(int timeoutMs, unsigned *countOut) override;
  SI_RC startLoop() override;
  SI_RC next(unsigned char *read, unsigned char *readPri, unsigned char *write,
             const SI_SOCK **sock, const void **data) override;
  unsigned getMaxSockNo() override { return mCapacity; }
  unsigned char modeAt(unsigned pos, const SI_SOCK *sock);
  unsigned char statAt(unsigned pos, const SI_SOCK *sock);

protected:
  // The init step of both: an empty state and new masks.
  SI_RC createMasks(const char *func);

  unsigned mCount = 0;
  unsigned mHighFd = 0; // highest descriptor + 1: the wait covers those below
  unsigned mCapacity = 0;
  int mIter = -1; // position next examines; -1 none
  unsigned char mInvalid = 0; // the last wait met a closed descriptor
  SiSelMasks *mMasks = nullptr;

private:
  D *self() { return static_cast<D *>(this); }
};

class SISEL_SELECT final : public SiSelMaskSpec<SISEL_SELECT> {
public:
  static unsigned MAX_SOCKETS; // SI_FD_SETSIZE
  static constexpr uint16_t LIST_NULL_VAL = 0xFFFF;

  SISEL_SELECT() { mCapacity = MAX_SOCKETS; }
  ~SISEL_SELECT() override;
  SI_RC init(unsigned maxSockNo) override;
  SI_RC set(const SI_SOCK *sock, unsigned char mode, const void *data,
            unsigned char abs) override;
  SI_RC remove(const SI_SOCK *sock, unsigned char loopFlag) override;
  SI_RC removeAll() override;
  int isMember(const SI_SOCK *sock) override;
  void dump(FILE *file) override;
  const char *getClassName() override { return "SISEL_SELECT"; }
  int getSocketNo(unsigned pos) override;

  struct FD_EL {
    const SI_SOCK *sock;
    const void *data;
    uint16_t nxt; // next older member
    uint16_t prv; // next newer member
  };

private:
  friend class SiSelSpecBase<SISEL_SELECT>;
  friend class SiSelMaskSpec<SISEL_SELECT>;
  static const SiSelLabels kLabels;
  SI_RC locate(const SI_SOCK *sock, const char *func, unsigned *pos);
  const SI_SOCK *sockAt(unsigned pos) { return mEl[pos].sock; }
  const void *&dataAt(unsigned pos) { return mEl[pos].data; }
  int first() const { return mHead == LIST_NULL_VAL ? -1 : int(mHead); }
  int older(unsigned pos) const { return mEl[pos].nxt == LIST_NULL_VAL ? -1 : int(mEl[pos].nxt); }

  uint16_t mHead = LIST_NULL_VAL; // newest member
  FD_EL *mEl = nullptr;
};

class SISEL_SEL_NT final : public SiSelMaskSpec<SISEL_SEL_NT> {
public:
  static unsigned MAX_SOCKETS; // SI_FD_SETSIZE
  static constexpr unsigned KEY_STR_LEN = 4;
  static constexpr unsigned KEY_BIN_LEN = 4;

  struct FD_EL {
    int fd; // -1 when free
    const SI_SOCK *sock;
    const void *data;
    int nxt; // next older member, or the free-list link; -1 none
    int prv; // next newer member; -1 none
  };

  SISEL_SEL_NT() { mCapacity = MAX_SOCKETS; }
  ~SISEL_SEL_NT() override;
  SI_RC init(unsigned maxSockNo) override;
  SI_RC set(const SI_SOCK *sock, unsigned char mode, const void *data,
            unsigned char abs) override;
  SI_RC remove(const SI_SOCK *sock, unsigned char loopFlag) override;
  SI_RC removeAll() override;
  int isMember(const SI_SOCK *sock) override;
  void dump(FILE *file) override;
  const char *getClassName() override { return "SISEL_SEL_NT"; }
  int getSocketNo(unsigned pos) override;

private:
  friend class SiSelSpecBase<SISEL_SEL_NT>;
  friend class SiSelMaskSpec<SISEL_SEL_NT>;
  static const SiSelLabels kLabels;
  SI_RC locate(const SI_SOCK *sock, const char *func, unsigned *pos);
  const SI_SOCK *sockAt(unsigned pos) { return mEl[pos].sock; }
  const void *&dataAt(unsigned pos) { return mEl[pos].data; }
  int first() const { return mTail; }
  int older(unsigned pos) const { return mEl[pos].nxt; }
  SI_RC add(const SI_SOCK *sock, const void *data, unsigned *pos);

  unsigned mHigh = 0; // highest position + 1
  int mTail = -1;     // newest member
  int mFree = -1;
  FD_EL *mEl = nullptr;
  SiSelHash mHash;
};

// Owns one implementation and forwards every operation to it. A derived
// class reaches the implementation through getSpecImpl to register its
// callback object.
class SISEL_IMPL : public SISEL {
public:
  // Implementation requests.
  static constexpr unsigned char POLL = 0; // asks for the default
  static constexpr unsigned char SELECT = 1;
  static constexpr unsigned char F_CONN = 2;

  SISEL_IMPL() = default;
  ~SISEL_IMPL() override;
  virtual SI_RC addSpecImpl(const unsigned char *impl);
  // A facade with its implementation, or null.
  static SISEL_IMPL *createSet(unsigned char *impl);

  SISEL_SPEC *getSpecImpl() const { return mSpec; }

  SI_RC init(unsigned maxSockNo) override;
  SI_RC set(const SI_SOCK *sock, unsigned char mode, const void *data,
            unsigned char abs) override;
  SI_RC clear(const SI_SOCK *sock, unsigned char mode) override;
  SI_RC clearSet() override;
  SI_RC remove(const SI_SOCK *sock, unsigned char loopFlag) override;
  SI_RC removeAll() override;
  SI_RC select(int timeoutMs, unsigned *countOut) override;
  SI_RC startLoop() override;
  SI_RC next(unsigned char *read, unsigned char *readPri, unsigned char *write,
             const SI_SOCK **sock, const void **data) override;
  SI_RC getMode(const SI_SOCK *sock, unsigned char *mode) override;
  SI_RC getStat(const SI_SOCK *sock, unsigned char *stat) override;
  unsigned getMaxSockNo() override;
  int isMember(const SI_SOCK *sock) override;
  SI_RC getData(const SI_SOCK *sock, const void **data) override;
  SI_RC setData(const SI_SOCK *sock, const void *data) override;
  void dump(FILE *file) override;
  const char *getClassName() override { return "SISEL_IMPL"; }

protected:
  SISEL_SPEC *mSpec = nullptr;
};

KUV_BEGIN_C

// Byte copies of the SISEL modes, for callers without classes.
SI_API extern unsigned char SISEL_READ, SISEL_WRITE, SISEL_READ_PRI, SISEL_INVAL_SOCK,
    SISEL_SOCK_ERROR;

// ---- factory ------------------------------------------------------------------

SI_API SI_SELECT_SET_TYPE SiSelGetSelectSetType(const unsigned char *impl);
SI_API const char *SiSelGetTypeNameForSelectSetType(SI_SELECT_SET_TYPE type);
SI_API unsigned SiSelGetMaxSocketNoForSelectSetType(const char *impl);

// ---- plain function interface ---------------------------------------------------

SI_API SI_RC SiSelNewSet(SISEL_IMPL **set, unsigned maxSockNo);
SI_API SI_RC SiSelDestroySet(SISEL **set);
SI_API SI_RC SiSelSet(SISEL_IMPL *set, const SI_SOCK *sock, unsigned char mode, const void *data);
SI_API SI_RC SiSelSetAbs(SISEL_IMPL *set, const SI_SOCK *sock, unsigned char mode,
                         const void *data);
SI_API SI_RC SiSelClear(SISEL_IMPL *set, const SI_SOCK *sock, unsigned char mode);
SI_API SI_RC SiSelClearSet(SISEL_IMPL *set);
SI_API SI_RC SiSelRemove(SISEL_IMPL *set, const SI_SOCK *sock);
SI_API SI_RC SiSelRemoveAll(SISEL_IMPL *set);
SI_API SI_RC SiSelSelect(SISEL_IMPL *set, int timeoutMs, unsigned *countOut);
SI_API SI_RC SiSelStartLoop(SISEL_IMPL *set);
SI_API SI_RC SiSelNext(SISEL_IMPL *set, unsigned char *read, unsigned char *readPri,
                       unsigned char *write, const SI_SOCK **sock, const void **data);
SI_API SI_RC SiSelMode(SISEL_IMPL *set, const SI_SOCK *sock, unsigned char *mode);
SI_API SI_RC SiSelStat(SISEL_IMPL *set, const SI_SOCK *sock, unsigned char *stat);
SI_API unsigned getMaxSockNo(SISEL_IMPL *set);
SI_API int isMember(SISEL_IMPL *set, const SI_SOCK *sock);
SI_API SI_RC getData(SISEL_IMPL *set, const SI_SOCK *sock, const void **data);
SI_API SI_RC setData(SISEL_IMPL *set, const SI_SOCK *sock, const void *data);
SI_API void dump(SISEL_IMPL *set, FILE *file);

KUV_END_C
