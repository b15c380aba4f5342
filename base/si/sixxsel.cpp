// Socket selectors over poll, epoll and select masks, their facade and factory.
#include "base/si/sixxsel.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>

#include <new>

#include "base/dptrc/dptrc.h"
#include "base/dptrc/dptrcln.h"
#include "base/si/siux.h"

// ---- trace ------------------------------------------------------------------------

// Informational lines carry their own level as entry level.
#define SEL_TRC(level, ...)                                                                        \
  do {                                                                                             \
    if (ct_level >= (level)) {                                                                     \
      DpLock();                                                                                    \
      EntLev = (level);                                                                            \
      DpTrc(tf, __VA_ARGS__);                                                                      \
      EntLev = 2;                                                                                  \
      DpUnlock();                                                                                  \
    }                                                                                              \
  } while (0)

// Reports an error with the file and line of the call site, so the trace points at the failing
// step and not at this helper.
#define SEL_ERR(...) DpTrcErrAt(tf, __FILE__, __LINE__, __VA_ARGS__)
#define SEL_WARN(...) DpTrcWarnAt(tf, __FILE__, __LINE__, __VA_ARGS__)

// Saves errno first and restores it just before DpSysErr, so that any change the lock or the
// location save makes to errno does not reach the report of the failed system call.
#define SEL_SYSERR(...)                                                                            \
  do {                                                                                             \
    int selErrno = errno;                                                                          \
    if (ct_level >= 1) {                                                                           \
      DpLock();                                                                                    \
      EntLev = 1;                                                                                  \
      CTrcSaveLocation(__FILE__, __LINE__);                                                        \
      errno = selErrno;                                                                            \
      DpSysErr(tf, __VA_ARGS__);                                                                   \
      EntLev = 2;                                                                                  \
      DpUnlock();                                                                                  \
    }                                                                                              \
  } while (0)

// Loops of a wait that failed for want of memory before it gives up.
#define SISEL_LOOP_LIMIT 5000

// The SISEL mode and status bits as addressable objects, so callers can use them as plain
// variables instead of class constants.
unsigned char SISEL_READ = SISEL::READ, SISEL_WRITE = SISEL::WRITE,
              SISEL_READ_PRI = SISEL::READ_PRI, SISEL_INVAL_SOCK = SISEL::INVAL_SOCK,
              SISEL_SOCK_ERROR = SISEL::SOCK_ERROR;

// Both select-based selectors are bounded by the size of one descriptor mask, SI_FD_SETSIZE, and
// not by a table of their own.
unsigned SISEL_SELECT::MAX_SOCKETS = (unsigned)SI_FD_SETSIZE;
unsigned SISEL_SEL_NT::MAX_SOCKETS = (unsigned)SI_FD_SETSIZE;

namespace {

// Gives the letter when the flag is on and '-' when off, so trace columns keep a fixed width;
// mark(true, 'r') gives 'r', mark(false, 'r') gives '-'.
char mark(bool on, char letter) { return on ? letter : '-'; }

// Keeps only the low 32 bits of a pointer for the fixed %08x columns of the dumps; on 64-bit
// builds the upper half is not shown.
unsigned low32(const void *p) { return (unsigned)(uintptr_t)p; }

// Sets the flag outputs asked for; true when one of them is set.
bool put_flags(unsigned char *read, unsigned char *readPri, unsigned char *write, bool r, bool p,
               bool w) {
  // Each output is written as 0 or 1, but only where the caller passed a pointer.
  if (read != nullptr)
    *read = r;
  if (readPri != nullptr)
    *readPri = p;
  if (write != nullptr)
    *write = w;
  // Only requested outputs count: with read null, write given, r true and w false, nothing the
  // caller asked for is set, so the result is false and next goes on to the following member.
  return (read != nullptr && r) || (readPri != nullptr && p) || (write != nullptr && w);
}

// Marks the end of an iteration: next returns SI_OK with *sock null, and *data is cleared when
// asked for.
void no_member(const SI_SOCK **sock, const void **data) {
  *sock = nullptr;
  if (data != nullptr)
    *data = nullptr;
}

#ifndef KUV_MACOS
// The dump that a registration of a closed descriptor leaves in the trace,
// at every level (epoll only).
void dump_to_trace(SISEL *set) {
  // Collects the full dump in memory first, so it goes to the trace in one locked write and cannot
  // interleave with other trace lines.
  char *text = nullptr;
  size_t length = 0;
  // open_memstream grows the buffer as needed; if it cannot be opened, no dump is written at all.
  FILE *mem = open_memstream(&text, &length);
  if (mem == nullptr)
    return;
  set->dump(mem);
  // fclose finalises text and length, so they can only be read after this call.
  fclose(mem);
  DpLock();
  // Without a trace file the dump goes to stderr.
  CTrcIWrite(tf != nullptr ? tf : stderr, text, length);
  DpUnlock();
  free(text);
}
#endif

// A count equal to max is still accepted; only counts above it are refused.
bool too_big(unsigned n, unsigned max, const char *func) {
  if (n <= max)
    return false;
  SEL_TRC(1, "%s: parameter too big (%u>%u)\n", func, n, max);
  return true;
}

// Allocates with calloc, so each entry starts zeroed; callers rely on zeroed sock pointers to mark
// unused slots.
template <typename T> T *alloc_table(unsigned count, const char *func, const char *what) {
  // On failure the errno of calloc is reported through SEL_SYSERR and null is returned to the
  // caller.
  T *table = static_cast<T *>(calloc(count, sizeof(T)));
  if (table == nullptr)
    SEL_SYSERR("%s: failed to allocate %s[%u]\n", func, what, count);
  return table;
}

// A table of count entries, each set to blank.
template <typename T>
T *blank_table(unsigned count, const T &blank, const char *func, const char *what) {
  // The fill loop does nothing when the allocation failed, so the caller only has to test for
  // null.
  T *table = alloc_table<T>(count, func, what);
  for (unsigned p = 0; table != nullptr && p < count; p++)
    table[p] = blank;
  return table;
}

} // namespace

// Out-of-line destructors of the two base classes.
SISEL::~SISEL() {}
SISEL_SPEC::~SISEL_SPEC() {}

// ---- hash index shared by the position tables ---------------------------------------

SI_RC SiSelHash::create(unsigned capacity, const char *func) {
  // Drops any earlier index first, so calling init again does not leak the old admin memory.
  destroy();
  // The admin memory for capacity keys is sized by the FI library itself and held as one raw
  // block.
  size = FiHshGetAdmSize((int)capacity);
  SEL_TRC(3, "%s: allocate %u bytes for FI (%u)\n", func, (unsigned)size, capacity);
  mem = malloc(size);
  if (mem == nullptr) {
    SEL_SYSERR("%s: failed to allocate KUV_RAW[%u]\n", func, (unsigned)size);
    return SI_EMEMORY;
  }
  // The fresh block is only usable after reset has run FiHshInit over it.
  return reset(capacity, func);
}

SI_RC SiSelHash::reset(unsigned capacity, const char *func) {
  // Without admin memory only an error trace is written and SI_OK is returned; hdl keeps its
  // value, and after destroy that is null, so find misses and insert and erase fail.
  if (mem == nullptr) {
    SEL_ERR("%s: FI admin: AdmMem %p, Size %u\n", func, mem, (unsigned)size);
    return SI_OK;
  }
  // Builds the index in place over mem for capacity keys; removeAll calls this again to empty the
  // index without reallocating.
  int rc = FiHshInit(mem, (int)capacity, 4, 0, &hdl);
  if (rc != FI_OK) {
    SEL_ERR("%s: FiHshInit failed (rc=%d)\n", func, rc);
    // A failed init clears the handle, so find, insert and erase treat the index as absent
    // afterwards.
    hdl = nullptr;
    return SI_EINTERN;
  }
  return SI_OK;
}

// The key is looked up through the address of a local copy of fd; the result is the entry pointer
// stored with that key, or null.
void *SiSelHash::find(int fd, int *entryNo) const {
  int e = 0;
  void *data = nullptr;
  if (hdl != nullptr && FiHshFind(hdl, &fd, &e) == FI_OK)
    data = FiHshGetData(hdl, e);
  // entryNo is 0 on a miss, so callers must test the returned pointer and not the entry number.
  if (entryNo != nullptr)
    *entryNo = data != nullptr ? e : 0;
  return data;
}

// Callers pass the address of the fd field inside the table entry itself, so the key stays valid
// only while the entry does not move; optimizeSet re-inserts moved entries for that reason.
SI_RC SiSelHash::insert(const int *key, void *entry, const char *func) {
  int e = 0;
  // A missing handle is reported as FI_EINVARG, so it takes the same error path as a failed
  // insert.
  int rc = hdl != nullptr ? FiHshInsert(hdl, key, entry, &e) : FI_EINVARG;
  if (rc != FI_OK) {
    SEL_ERR("%s: FiHshInsert failed (rc=%d)\n", func, rc);
    return SI_EINTERN;
  }
  return SI_OK;
}

// Removal needs the FI entry number, so the key is found first; a miss and a failed remove both
// end in the same error trace.
SI_RC SiSelHash::erase(int fd, const char *func, const char *failText) {
  int e = 0;
  int rc = hdl != nullptr ? FiHshFind(hdl, &fd, &e) : FI_EINVARG;
  // FiHshRemove runs only when the find succeeded, so rc holds whichever of the two steps failed.
  if (rc == FI_OK)
    rc = FiHshRemove(hdl, e);
  if (rc != FI_OK) {
    // failText is a format that takes the function name and the FI return code.
    SEL_ERR(failText, func, rc);
    return SI_EINTERN;
  }
  return SI_OK;
}

// Leaves the object empty but reusable, so create can follow, as init does.
void SiSelHash::destroy() {
  free(mem);
  mem = nullptr;
  size = 0;
  hdl = nullptr;
}

// ---- create and locate of the selectors over a hashed table ---------------------------------

template <class D>
template <class E>
SI_RC SiSelSpecBase<D>::locateIn(const SiSelHash &hash, const E *table, const SI_SOCK *sock,
                                 const char *func, unsigned *pos) {
  // The position is the distance of the found entry from the table base; an entry stored at
  // table+3 gives position 3.
  if (sock == nullptr)
    return SI_EINVAL;
  // The index stores pointers into table, so the cast to E is only valid when the same table type
  // was used for the insert.
  const void *entry = hash.find(sock->socketNo);
  if (entry == nullptr) {
    SEL_TRC(2, "%s: sock %d not member of set\n", func, sock->socketNo);
    return SI_EINVAL;
  }
  *pos = unsigned(static_cast<const E *>(entry) - table);
  return SI_OK;
}

// The callback is told of the capacity only after the index exists, so a failed creation sends no
// message.
template <class D>
SI_RC SiSelSpecBase<D>::createIndex(SiSelHash &hash, unsigned capacity, const char *func) {
  SI_RC rc = hash.create(capacity, func);
  if (rc != SI_OK)
    return rc;
  // The callback is optional; every message to it is guarded by a null test.
  if (mCb != nullptr)
    mCb->createMsg(capacity);
  return SI_OK;
}

// ---- poll selector --------------------------------------------------------------------

namespace {

// The event bits a wait call uses for READ, READ_PRI and WRITE.
struct SelBits {
  // Event bits for READ, READ_PRI and WRITE in the encoding of one wait call, so one pair of
  // converters serves both poll and epoll.
  unsigned in, pri, out;
};
// The poll bits come from the short events field and are widened to unsigned for the shared
// converters.
const SelBits kPollBits = {unsigned(SI_POLLIN), unsigned(SI_POLLPRI), unsigned(SI_POLLOUT)};
const SelBits kEpollBits = {EPOLLIN, EPOLLPRI, EPOLLOUT};

// Maps mode bits to wait bits; with the poll table, READ|WRITE gives SI_POLLIN|SI_POLLOUT.
unsigned bits_of(unsigned char mode, const SelBits &b) {
  return ((mode & SISEL::READ) ? b.in : 0) | ((mode & SISEL::READ_PRI) ? b.pri : 0) |
         ((mode & SISEL::WRITE) ? b.out : 0);
}

// The reverse mapping; bits other than in, pri and out are ignored, so error bits never show up as
// a mode.
unsigned char mode_of(unsigned bits, const SelBits &b) {
  return ((bits & b.in) ? SISEL::READ : 0) | ((bits & b.pri) ? SISEL::READ_PRI : 0) |
         ((bits & b.out) ? SISEL::WRITE : 0);
}

short poll_bits(unsigned char mode) { return short(bits_of(mode, kPollBits)); }
// Goes through uint16_t so a negative short is not sign-extended into high bits before the masks
// are tested.
unsigned char poll_mode(short events) { return mode_of(uint16_t(events), kPollBits); }

// Adds the status bits that have no mode: SI_POLLNVAL gives INVAL_SOCK, and a hang-up or an error
// gives SOCK_ERROR.
unsigned char poll_stat(short revents) {
  unsigned char stat = poll_mode(revents);
  if (revents & SI_POLLNVAL)
    stat |= SISEL::INVAL_SOCK;
  if (revents & (SI_POLLHUP | SI_POLLERR))
    stat |= SISEL::SOCK_ERROR;
  return stat;
}

// Traces the resulting mode of a member as three letters, for example "r-w" for READ and WRITE.
void trace_events(const char *func, int fd, unsigned char mode) {
  SEL_TRC(3, "%s: set events of sock %d to: %c%c%c\n", func, fd, mark(mode & SISEL::READ, 'r'),
          mark(mode & SISEL::READ_PRI, 'p'), mark(mode & SISEL::WRITE, 'w'));
}

} // namespace

// Frees the index memory and both tables; free on null does nothing, so this also works after a
// failed init.
SISEL_POLL::~SISEL_POLL() {
  mHash.destroy();
  free(mPoll);
  free(mEl);
}

// Sets up two parallel tables of mCapacity entries, the poll array handed to the wait and the
// FD_EL side table, plus an index from descriptor to poll entry.
SI_RC SISEL_POLL::init(unsigned maxSockNo) {
  static const char *const func = "SiSelPInit";
  if (too_big(maxSockNo, MAX_SOCKETS, func))
    return SI_EINVAL;
  free(mPoll);
  free(mEl);
  mPoll = nullptr;
  mEl = nullptr;
  mCount = mHigh = 0;
  // At least two slots: maxSockNo 0 or 1 gives a capacity of 2.
  mCapacity = maxSockNo < 2 ? 2 : maxSockNo;
  // An iterator at MAX_SOCKETS, which is never below mHigh, makes next report nothing until select
  // or startLoop runs.
  mIter = MAX_SOCKETS;
  mFree = nullptr;
  // Blank poll entries carry fd -1, the same value remove and removeAll write back.
  SI_POLL_FD unused{};
  unused.fd = -1;
  mPoll = blank_table(mCapacity, unused, func, "SI_POLL_FD");
  if (mPoll == nullptr)
    return SI_EMEMORY;
  // The calloc'd side table starts with every sock null, which marks each slot as free.
  mEl = alloc_table<FD_EL>(mCapacity, func, "FD_EL");
  if (mEl == nullptr)
    return SI_EMEMORY;
  // The index is sized to mCapacity, so it can hold every member the tables can.
  return createIndex(mHash, mCapacity, func);
}

SI_RC SISEL_POLL::locate(const SI_SOCK *sock, const char *func, unsigned *pos) {
  return locateIn(mHash, mPoll, sock, func, pos);
}

// Adds the socket when unknown and then sets its events; an existing member keeps its stored sock
// and data, and only its events change.
SI_RC SISEL_POLL::set(const SI_SOCK *sock, unsigned char mode, const void *data,
                      unsigned char abs) {
  static const char *const func = "SiSelPSet";
  static const char *const addFunc = "SiSelPAdd";
  if (sock == nullptr || mEl == nullptr)
    return SI_EINVAL;
  int fd = sock->socketNo;
  // The index maps the descriptor to its poll entry, so the position is the pointer distance from
  // mPoll.
  void *entry = mHash.find(fd);
  unsigned pos;
  if (entry != nullptr) {
    pos = unsigned(static_cast<SI_POLL_FD *>(entry) - mPoll);
  } else {
    if (fd < 0) {
      SEL_TRC(1, "%s: sock %d negative\n", addFunc, fd);
      return SI_EINVAL;
    }
    // Refuses a new member once mCapacity are in the set, before any slot is taken.
    if (mCount >= mCapacity) {
      SEL_TRC(1, "%s: maximum of sockets reached (%u)\n", addFunc, mCapacity);
      return SI_EINVAL;
    }
    // Holes from earlier removals are reused first, so the range up to mHigh stays as dense as
    // possible.
    bool fromFree = mFree != nullptr;
    if (fromFree) {
      pos = unsigned(mFree - mEl);
    } else {
      // With an empty free list every slot below mHigh is in use, so mCount must equal mHigh;
      // anything else means the bookkeeping has gone out of step.
      if (mCount != mHigh) {
        SEL_ERR("%s: internal status error (%u<>%u)\n", addFunc, mCount, mHigh);
        return SI_EINTERN;
      }
      pos = mHigh;
    }
    // The entry is filled before the insert, because the index key is the address of this very fd
    // field.
    mPoll[pos].fd = fd;
    mPoll[pos].events = 0;
    mPoll[pos].revents = 0;
    // On failure fd goes back to -1 and neither the free list nor mHigh has moved, so no
    // half-added member remains.
    if (mHash.insert(&mPoll[pos].fd, &mPoll[pos], addFunc) != SI_OK) {
      mPoll[pos].fd = -1;
      return SI_EINTERN;
    }
    // The free list head or mHigh advances only after the insert succeeded.
    if (fromFree)
      mFree = mFree->nxt;
    else
      mHigh++;
    mCount++;
    // nxt is cleared, because a member must not stay linked into the free list.
    mEl[pos] = FD_EL{sock, data, nullptr};
    SEL_TRC(3, "%s: sock %d added to set pos %u\n", func, fd, pos);
    if (mCb != nullptr)
      mCb->addMsg(pos);
  }
  // abs 1 replaces the events, any other value adds to them: with SI_POLLIN set, mode WRITE gives
  // IN|OUT for abs 0 and only OUT for abs 1.
  if (abs == 1)
    mPoll[pos].events = 0;
  mPoll[pos].events |= poll_bits(mode);
  trace_events(func, fd, poll_mode(mPoll[pos].events));
  return SI_OK;
}

// Takes the given bits off a member; a member left with no events stays in the set and in the wait
// range.
SI_RC SISEL_POLL::clear(const SI_SOCK *sock, unsigned char mode) {
  static const char *const func = "SiSelPClear";
  unsigned pos;
  SI_RC rc = locate(sock, func, &pos);
  if (rc != SI_OK)
    return rc;
  // Only the bits named in mode are cleared; the others are kept.
  mPoll[pos].events &= ~poll_bits(mode);
  trace_events(func, sock->socketNo, poll_mode(mPoll[pos].events));
  return SI_OK;
}

// Clears the requested events of all slots below mHigh but keeps every member, and leaves the
// revents of the last wait untouched.
SI_RC SISEL_POLL::clearSet() {
  for (unsigned p = 0; p < mHigh; p++)
    mPoll[p].events = 0;
  SEL_TRC(3, "%s: cleared set\n", "SiSelPClearSet");
  return SI_OK;
}

// Takes a member out of the set; with loopFlag 1 a sparse range may be compacted afterwards.
SI_RC SISEL_POLL::remove(const SI_SOCK *sock, unsigned char loopFlag) {
  static const char *const func = "SiSelPRemove";
  unsigned pos;
  SI_RC rc = locate(sock, func, &pos);
  if (rc != SI_OK)
    return rc;
  int fd = sock->socketNo;
  // The index entry goes first; if that fails, nothing else has been changed yet.
  if (mHash.erase(fd, func, "%s: FiRemove failed (rc=%d)\n") != SI_OK)
    return SI_EINTERN;
  mCount--;
  if (mCb != nullptr)
    mCb->removeMsg(pos);
  // Blanks both the poll entry and the side entry, so the slot no longer waits and is no longer a
  // member.
  mPoll[pos] = SI_POLL_FD{-1, 0, 0};
  mEl[pos] = FD_EL{nullptr, nullptr, nullptr};
  // When the top slot is removed the range simply shrinks, and the slot does not go on the free
  // list.
  if (pos + 1 == mHigh) {
    mHigh--;
    SEL_TRC(3, "%s: removed last sock %d (pos=%u)\n", func, fd, pos);
    return SI_OK;
  }
  SEL_TRC(3, "%s: removed sock %d (pos=%u)\n", func, fd, pos);
  // Compacts once the live members times OPTIMIZE_FRAG_VAL fall below the used range; the slot is
  // then not put on the free list, because optimizeSet drops that list.
  if (loopFlag == 1 && (unsigned)(mCount * OPTIMIZE_FRAG_VAL) < mHigh) {
    optimizeSet();
    return SI_OK;
  }
  // Pushes the hole on the head of the free list, so the most recently freed slot is the next one
  // reused.
  mEl[pos].nxt = mFree;
  mFree = &mEl[pos];
  return SI_OK;
}

// Moves the highest members down into the holes, so that a wait polls a
// dense range again.
SI_RC SISEL_POLL::optimizeSet() {
  // Moves the highest members down into the lowest holes.
  static const char *const func = "SiSelPOptimizeSet";
  SEL_TRC(2, "%s: optimizing select set (%u<<%u)\n", func, mCount, mHigh);
  // Positions change here, so a running iteration is ended rather than left pointing at moved
  // entries.
  mIter = MAX_SOCKETS;
  // to starts at the lowest hole and from at the highest member.
  unsigned to = 0;
  while (to < mHigh && mEl[to].sock != nullptr)
    to++;
  int from = int(mHigh) - 1;
  while (from >= 0 && mEl[from].sock == nullptr)
    from--;
  // Runs while a hole lies below a member. Example: members at 0, 2 and 5 with mHigh 6 give to 1
  // and from 5; 5 moves to 1, to then passes 2 and stops at 3, from drops to 2, and the loop ends
  // with mHigh set to 3.
  while (int(to) < from) {
    int fd = mPoll[from].fd;
    // The callback hears of the move before the source is blanked.
    if (mCb != nullptr)
      mCb->moveMsg(unsigned(from), to);
    mEl[to] = mEl[from];
    mPoll[to] = mPoll[from];
    // The index refers to the key inside the poll entry: re-insert it.
    int entryNo = 0;
    // The entry number of the old key is needed because FiHshRemove works by entry, not by key.
    if (mHash.find(fd, &entryNo) == nullptr) {
      SEL_ERR("%s: sock %d not member of set\n", func, fd);
      return SI_EINTERN;
    }
    // The index uses the hash handle directly here, since SiSelHash offers no remove by entry
    // number.
    int frc = FiHshRemove(mHash.hdl, entryNo);
    if (frc != FI_OK) {
      SEL_ERR("%s: FiRemove failed (rc=%d)\n", func, frc);
      return SI_EINTERN;
    }
    // The new key is the fd field of the target entry, so the index follows the move.
    frc = FiHshInsert(mHash.hdl, &mPoll[to].fd, &mPoll[to], &entryNo);
    if (frc != FI_OK) {
      SEL_ERR("%s: FiInsert failed (rc=%d)\n", func, frc);
      return SI_EINTERN;
    }
    // The source is blanked so the search below treats it as a hole.
    mPoll[from] = SI_POLL_FD{-1, 0, 0};
    mEl[from] = FD_EL{nullptr, nullptr, nullptr};
    SEL_TRC(3, "%s: moving entry %u to %u\n", func, unsigned(from), to);
    // Both searches go on from where they stopped, so each slot is looked at a bounded number of
    // times.
    while (to < mHigh && mEl[to].sock != nullptr)
      to++;
    while (from >= 0 && mEl[from].sock == nullptr)
      from--;
  }
  // After the loop to should sit right after the last member; any other value is only traced, and
  // the counts below are set anyway.
  if (to != mCount && to != mCount + 1)
    SEL_ERR("%s: internal status error (%u-%u-%u)\n", func, to, mCount, mHigh);
  // All holes now lie above the members, so mHigh equals mCount and the free list is empty.
  mHigh = mCount;
  mFree = nullptr;
  return SI_OK;
}

// Empties the set but keeps its tables and capacity; the callback is reset first.
SI_RC SISEL_POLL::removeAll() {
  static const char *const func = "SiSelPRemoveAll";
  if (mCb != nullptr)
    mCb->resetMsg();
  mCount = mHigh = 0;
  mIter = MAX_SOCKETS;
  mFree = nullptr;
  // Every slot up to mCapacity is blanked, not only those below mHigh.
  if (mPoll != nullptr)
    for (unsigned p = 0; p < mCapacity; p++)
      mPoll[p] = SI_POLL_FD{-1, 0, 0};
  if (mEl != nullptr)
    memset(mEl, 0, sizeof(FD_EL) * mCapacity);
  // Reinitialises the index in its existing memory instead of removing keys one by one.
  SI_RC rc = mHash.reset(mCapacity, func);
  if (rc != SI_OK)
    return rc;
  SEL_TRC(3, "%s: removed all sockets\n", func);
  return SI_OK;
}

// Waits on the first mHigh poll entries, holes included, and leaves the results in their revents
// for next.
SI_RC SISEL_POLL::select(int timeoutMs, unsigned *countOut) {
  static const char *const func = "SiSelPSelect";
  if (mPoll == nullptr)
    return SI_EINVAL;
  // next walks from the first entry after every wait.
  mIter = 0;
  SEL_TRC(3, "%s: start select (timeout=%d)\n", func, timeoutMs);
  uint32_t ready = 0;
  int err = 0, loops = 0;
  SI_RC rc;
  // An interrupted wait is retried without limit, while SI_ETIMEOUT is retried until loops reaches
  // SISEL_LOOP_LIMIT and then handed on as a failure.
  for (;;) {
    rc = SiPoll(mPoll, mHigh, timeoutMs, &ready, &err);
    if (rc == SI_EINTR)
      continue;
    // SI_ETIMEOUT: the system had no memory for the poll.
    if (rc == SI_ETIMEOUT && ++loops < SISEL_LOOP_LIMIT)
      continue;
    break;
  }
  // Retries are reported as an error even when a later call succeeded.
  if (loops > 0)
    SEL_ERR("%s: poll looped %d times, caused by EAGAIN (limit=%d)\n", func, loops,
            SISEL_LOOP_LIMIT);
  if (rc != SI_OK) {
    char text[128];
    SEL_ERR("%s: SiPoll failed (%d-%s)\n", func, err, SiGetErrorText(err, text, sizeof text));
    // After a failed wait the iterator is parked, so next reports no member.
    mIter = MAX_SOCKETS;
    return SI_EINTERN;
  }
  // The count is traced only without a callback.
  if (mCb == nullptr)
    SEL_TRC(2, "%s: of %u sockets %u selected\n", func, mCount, (unsigned)ready);
  if (countOut != nullptr)
    *countOut = ready;
  return SI_OK;
}

// Rewinds to the first entry, so the results of the last wait can be walked again.
SI_RC SISEL_POLL::startLoop() {
  mIter = 0;
  SEL_TRC(3, "%s: iterator reseted\n", "SiSelPStartLoop");
  return SI_OK;
}

// Each call hands out at most one ready member and leaves mIter just after it, so the following
// call goes on from there.
SI_RC SISEL_POLL::next(unsigned char *read, unsigned char *readPri, unsigned char *write,
                       const SI_SOCK **sock, const void **data) {
  static const char *const func = "SiSelPNext";
  if (sock == nullptr)
    return SI_EINVAL;
  // Outputs are zeroed first, so the error returns below leave every flag at 0.
  put_flags(read, readPri, write, false, false, false);
  // Holes and entries with no revents are skipped.
  while (mIter < mHigh) {
    unsigned pos = mIter++;
    short re = mPoll[pos].revents;
    if (re == 0 || mEl[pos].sock == nullptr)
      continue;
    *sock = mEl[pos].sock;
    if (data != nullptr)
      *data = mEl[pos].data;
    if (mCb != nullptr)
      mCb->selectMsg(pos);
    int fd = mPoll[pos].fd;
    // Closed, hung-up and failed descriptors are reported in that order, with *sock already set to
    // the member, before any readiness flag is looked at.
    if (re & SI_POLLNVAL) {
      SEL_TRC(1, "%s: sock %d already closed\n", func, fd);
      return SI_EINVAL_SOCK;
    }
    if (re & SI_POLLHUP) {
      SEL_TRC(2, "%s: a hang up occurred in sock %d\n", func, fd);
      return SI_EINVAL;
    }
    if (re & SI_POLLERR) {
      SEL_TRC(2, "%s: an error occurred in sock %d\n", func, fd);
      return SI_EINTERN;
    }
    // Readiness is only returned when one of the requested outputs is set; otherwise the loop goes
    // on to the next entry.
    bool r = re & SI_POLLIN, p = re & SI_POLLPRI, w = re & SI_POLLOUT;
    SEL_TRC(3, "%s: sock %d selected (pos=%u; revt=%c%c%c)\n", func, fd, pos, mark(r, 'r'),
            mark(p, 'p'), mark(w, 'w'));
    if (put_flags(read, readPri, write, r, p, w))
      return SI_OK;
  }
  if (mCb == nullptr)
    SEL_TRC(3, "%s: no more selected sockets (pos=%u)\n", func, mHigh);
  // Parks the iterator, so further calls end at once until select or startLoop.
  mIter = MAX_SOCKETS;
  put_flags(read, readPri, write, false, false, false);
  no_member(sock, data);
  return SI_OK;
}

// Membership is the presence of the descriptor in the index; the result is 1 or 0.
int SISEL_POLL::isMember(const SI_SOCK *sock) {
  return sock != nullptr && mHash.find(sock->socketNo) != nullptr;
}

// Trace names of the shared accessors, which the base templates read as D::kLabels.
const SiSelLabels SISEL_POLL::kLabels = {
    "SiSelPGetMode",  "SiSelPGetStat",   "SiSelPGetStatEx", "SiSelPGetData", "SiSelPSetData",
    "SiSelPGetSocketPos", "SiSelPClear", "SiSelPClearSet", "SiSelPSelect",  "SiSelPStartLoop",
    "SiSelPNext"};
// The position is enough here; the socket argument is not needed.
unsigned char SISEL_POLL::modeAt(unsigned pos, const SI_SOCK *) {
  return poll_mode(mPoll[pos].events);
}
unsigned char SISEL_POLL::statAt(unsigned pos, const SI_SOCK *) {
  return poll_stat(mPoll[pos].revents);
}

// Positions at or above mHigh give -1, and so do holes, whose fd is -1.
int SISEL_POLL::getSocketNo(unsigned pos) { return pos < mHigh ? mPoll[pos].fd : -1; }

// Prints the counts and then one row per slot, up to three beyond mHigh but never past the
// capacity.
void SISEL_POLL::dump(FILE *file) {
  fprintf(file, "SIPOLL set %p\n", (void *)this);
  fprintf(file,
          "sockets in set: %d\nhighest pos +1: %d\nmax entries   : %d\nevent pos     : %d\n",
          mCount, mHigh, mCapacity, mIter);
  fprintf(file, "socket list   :\n");
  fprintf(file, "  pos  pSocket  pData    nxt FI  keyHdl | socket   events   revents    ");
  if (mCb != nullptr)
    mCb->dumpEntryMsg(file, -1);
  fprintf(file, "\n");
  // Each row shows the slot, its free link, the position the index resolves for its fd, and the
  // requested and returned events.
  for (unsigned p = 0; mEl != nullptr && p < mHigh + 3 && p < mCapacity; p++) {
    const FD_EL &e = mEl[p];
    const SI_POLL_FD &f = mPoll[p];
    // A free link is shown as -1 when null, as its position when inside the table, and as -99 when
    // it points elsewhere.
    int nxt = e.nxt == nullptr ? -1 : (e.nxt >= mEl && e.nxt < mEl + mCapacity) ? int(e.nxt - mEl) : -99;
    int entryNo = 0;
    // fiPos differing from the row position shows that the index and the table disagree for that
    // descriptor.
    void *found = mHash.find(f.fd, &entryNo);
    int fiPos = found != nullptr ? int(static_cast<SI_POLL_FD *>(found) - mPoll) : -1;
    fprintf(file, "%5d: %08x %08x %3d %3d    %3d | %6d %4x (%c%c%c) %4x (%c%c%c%c%c%c)", p,
            low32(e.sock), low32(e.data), nxt, fiPos, entryNo, f.fd, (unsigned)(uint16_t)f.events,
            mark(f.events & SI_POLLIN, 'i'), mark(f.events & SI_POLLPRI, 'p'),
            mark(f.events & SI_POLLOUT, 'o'), (unsigned)(uint16_t)f.revents,
            mark(f.revents & SI_POLLIN, 'i'), mark(f.revents & SI_POLLPRI, 'p'),
            mark(f.revents & SI_POLLOUT, 'o'), mark(f.revents & SI_POLLERR, 'E'),
            mark(f.revents & SI_POLLHUP, 'H'), mark(f.revents & SI_POLLNVAL, 'N'));
    if (mCb != nullptr)
      mCb->dumpEntryMsg(file, int(p));
    fprintf(file, "\n");
  }
  // The free list is printed as a chain of positions in the order next would reuse them.
  fprintf(file, "free list     : ");
  if (mFree == nullptr)
    fprintf(file, "empty\n");
  else {
    for (const FD_EL *e = mFree; e != nullptr; e = e->nxt)
      fprintf(file, ">%d", int(e - mEl));
    fprintf(file, "\n");
  }
}

#ifndef KUV_MACOS // the macOS library has no epoll selector
// ---- epoll selector -----------------------------------------------------------------------

namespace {

// Conversions for the 32-bit epoll events, with the same mode bits as poll.
uint32_t epoll_bits(unsigned char mode) { return bits_of(mode, kEpollBits); }
unsigned char epoll_mode(uint32_t events) { return mode_of(events, kEpollBits); }

// There is no invalid-descriptor bit here; hang-up and error both give SOCK_ERROR.
unsigned char epoll_stat(uint32_t revents) {
  unsigned char stat = epoll_mode(revents);
  if (revents & (EPOLLHUP | EPOLLERR))
    stat |= SISEL::SOCK_ERROR;
  return stat;
}

const char *epoll_op_name(int op) {
  switch (op) {
  case EPOLL_CTL_ADD:
    return "ADD";
  case EPOLL_CTL_MOD:
    return "MOD";
  case EPOLL_CTL_DEL:
    return "DEL";
  default:
    return "???";
  }
}

} // namespace

// The epoll descriptor is closed only when one was created; a failed close is only traced.
SISEL_EPOLL::~SISEL_EPOLL() {
  mHash.destroy();
  free(mEvents);
  free(mEl);
  // siOs supplies the system calls, so close and the epoll calls below all go through one table.
  if (mEpollFd >= 0 && siOs.close(mEpollFd) != 0)
    SEL_SYSERR("%s: close(epollFD) failed\n", "SiSelEP~");
}

// Sets up an epoll instance, the FD_EL table whose entries are registered with it, the event
// buffer for one wait, and the index from descriptor to entry.
SI_RC SISEL_EPOLL::init(unsigned maxSockNo) {
  static const char *const func = "SiSelEPInit";
  if (too_big(maxSockNo, MAX_SOCKETS, func))
    return SI_EINVAL;
  // At least two slots: maxSockNo 0 or 1 gives a capacity of 2.
  mCapacity = maxSockNo < 2 ? 2 : maxSockNo;
  mCount = mHigh = 0;
  mFree = mSelected = nullptr;
  // An earlier instance is closed, so a second init does not keep two epoll descriptors.
  if (mEpollFd >= 0)
    siOs.close(mEpollFd);
  free(mEl);
  free(mEvents);
  mEl = nullptr;
  mEvents = nullptr;
  // Close-on-exec, so that the instance never leaks into started programs.
  mEpollFd = siOs.epoll_create1(EPOLL_CLOEXEC);
  // A failed epoll_create1 is reported as a memory error.
  if (mEpollFd < 0) {
    SEL_SYSERR("%s: failed to allocate epollFD[%u]\n", func, mCapacity);
    return SI_EMEMORY;
  }
  // Blank entries carry fd -1 and null links.
  mEl = blank_table(mCapacity, FD_EL{nullptr, nullptr, -1, 0, 0, nullptr}, func, "FD_EL");
  if (mEl == nullptr)
    return SI_EMEMORY;
  // One wait returns at most mCapacity events, the size of this buffer.
  mEvents = static_cast<struct epoll_event *>(calloc(mCapacity, sizeof(struct epoll_event)));
  if (mEvents == nullptr) {
    SEL_SYSERR("%s: failed to allocate epoll_wait memory (%d)\n", func,
               int(mCapacity * sizeof(struct epoll_event)));
    return SI_EMEMORY;
  }
  return createIndex(mHash, mCapacity, func);
}

// Returns 0 on success, 1 when a modify finds the descriptor gone from the instance, and
// SI_EINTERN for any other failure.
int SISEL_EPOLL::modifyEpollFD(FD_EL *entry, int fd, int op, const char *func) {
  struct epoll_event event;
  memset(&event, 0, sizeof event);
  event.events = entry->events;
  // The kernel hands this pointer back with every event, so select finds the entry without a
  // lookup; entries must therefore stay where they are while registered.
  event.data.ptr = entry;
  if (siOs.epoll_ctl(mEpollFd, op, fd, &event) == 0) {
    SEL_TRC(3, "    %s sock %d with evt=%d ptr=%p \n", epoll_op_name(op), fd, (int)entry->events,
            (void *)entry);
    return 0;
  }
  // errno is saved because the traces below may change it.
  int err = errno;
  // Deleting a descriptor that is already closed, or one whose number now names an unregistered
  // file, counts as success, so remove can always finish.
  if (op == EPOLL_CTL_DEL && err == EBADF) {
    SEL_TRC(1, "%s: sock %d was already closed\n", func, fd);
    return 0;
  }
  if (op == EPOLL_CTL_DEL && err == ENOENT) {
    SEL_TRC(1, "%s: sock %d was already closed and valid again\n", func, fd);
    return 0;
  }
  // Only MOD with ENOENT returns 1, which set answers by removing the member and registering it
  // again.
  if (op == EPOLL_CTL_MOD && err == ENOENT) {
    // The system dropped the closed descriptor from the instance while it is
    // still a member here.
    SEL_TRC(1, "%s: sock %d was already closed but still in this set; remove now\n", func, fd);
    // This dump is written whatever the trace level.
    dump_to_trace(this);
    return 1;
  }
  // Restores the saved errno so SEL_SYSERR reports the epoll_ctl failure.
  errno = err;
  SEL_SYSERR("%s: epoll_ctl failed for sock %d\n", func, fd);
  return SI_EINTERN;
}

// Besides the index lookup this checks that the entry still holds the same descriptor.
SI_RC SISEL_EPOLL::locate(const SI_SOCK *sock, const char *func, unsigned *p) {
  unsigned at;
  SI_RC rc = locateIn(mHash, mEl, sock, func, &at);
  if (rc != SI_OK)
    return rc;
  // An index entry pointing at a slot with another fd means the index and the table disagree.
  if (mEl[at].fd != sock->socketNo) {
    SEL_ERR("%s: wrong FI entry (sock %d<>sock %d)\n", func, sock->socketNo, mEl[at].fd);
    return SI_EINTERN;
  }
  *p = at;
  return SI_OK;
}

// Takes a slot from the free list, or the next one at mHigh, and indexes it; the caller has
// already checked sock for null.
SI_RC SISEL_EPOLL::add(const SI_SOCK *sock, const void *data, FD_EL **entry) {
  static const char *const func = "SiSelEPAdd";
  // A negative descriptor is refused before any slot is touched.
  int fd = sock->socketNo;
  if (fd < 0) {
    SEL_TRC(1, "%s: sock %d negative\n", func, fd);
    return SI_EINVAL;
  }
  if (mCount >= mCapacity) {
    SEL_TRC(1, "%s: maximum of sockets reached (%u)\n", func, mCapacity);
    return SI_EINVAL;
  }
  // With an empty free list every slot below mHigh is in use, so mCount must equal mHigh.
  FD_EL *e = mFree;
  if (e == nullptr) {
    if (mCount != mHigh) {
      SEL_ERR("%s: internal status error (%u<>%u)\n", func, mCount, mHigh);
      return SI_EINTERN;
    }
    e = &mEl[mHigh];
  }
  // The free link is read before the entry is overwritten, because the new value clears next.
  FD_EL *nextFree = e == mFree ? e->next : mFree;
  *e = FD_EL{sock, data, fd, 0, 0, nullptr};
  // On a failed insert the slot is blanked and its free link restored, so the free list stays
  // intact.
  if (mHash.insert(&e->fd, e, func) != SI_OK) {
    e->sock = nullptr;
    e->data = nullptr;
    e->fd = -1;
    if (e == mFree)
      e->next = nextFree;
    return SI_EINTERN;
  }
  // The free list head or mHigh advances only after the insert succeeded.
  if (e == mFree)
    mFree = nextFree;
  else
    mHigh++;
  mCount++;
  *entry = e;
  return SI_OK;
}

// Adds the socket when unknown, updates its events, and pushes the new event set to the kernel; an
// existing member keeps its sock and data.
SI_RC SISEL_EPOLL::set(const SI_SOCK *sock, unsigned char mode, const void *data,
                       unsigned char abs) {
  static const char *const func = "SiSelEPSet";
  if (sock == nullptr || mEl == nullptr)
    return SI_EINVAL;
  int fd = sock->socketNo;
  // The index maps the descriptor to its FD_EL, the same pointer the kernel returns.
  FD_EL *e = static_cast<FD_EL *>(mHash.find(fd));
  int firc = FI_OK;
  bool added = false;
  // A found entry must hold the same fd, or the index is out of step with the table.
  if (e != nullptr && e->fd != fd) {
    SEL_ERR("%s: wrong FI entry (sock %d<>sock %d)\n", func, fd, e->fd);
    return SI_EINTERN;
  }
  // A new member is registered with EPOLL_CTL_ADD, a known one with EPOLL_CTL_MOD.
  if (e == nullptr) {
    // firc only feeds the failure trace below.
    firc = FI_ENOTFOUND;
    SI_RC rc = add(sock, data, &e);
    if (rc != SI_OK)
      return rc;
    added = true;
    SEL_TRC(3, "%s: sock %d added to set pos %u\n", func, fd, unsigned(pos(e)));
    if (mCb != nullptr)
      mCb->addMsg(unsigned(pos(e)));
  }
  // The old events are kept so a failed modify can restore them.
  uint32_t old = e->events;
  // abs 1 replaces the events, any other value adds to them.
  if (abs == 1)
    e->events = 0;
  e->events |= epoll_bits(mode);
  int r = modifyEpollFD(e, fd, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, func);
  if (r == 0) {
    trace_events(func, fd, epoll_mode(e->events));
    return SI_OK;
  }
  // r holds 1 or SI_EINTERN here.
  SEL_ERR("%s: set events of sock %d failed (rc=%d firc=%d)\n", func, fd, r, firc);
  // Once the removal has taken the member out, the second call finds no entry and uses
  // EPOLL_CTL_ADD, which modifyEpollFD never answers with 1.
  if (r == 1) {
    // The number now names another file: register it anew.
    remove(sock, 1);
    return set(sock, mode, data, abs);
  }
  // A member added by this call is taken out again; an existing one gets its old events back.
  if (added)
    remove(sock, 1);
  else
    e->events = old;
  return SI_EINTERN;
}

// Takes bits off a member and updates the kernel; on failure the old events are restored.
SI_RC SISEL_EPOLL::clear(const SI_SOCK *sock, unsigned char mode) {
  static const char *const func = "SiSelEPClear";
  unsigned p;
  SI_RC rc = locate(sock, func, &p);
  if (rc != SI_OK)
    return rc;
  FD_EL *e = &mEl[p];
  uint32_t old = e->events;
  // Only the bits named in mode are cleared; the member stays registered even with no events.
  e->events &= ~epoll_bits(mode);
  int r = modifyEpollFD(e, e->fd, EPOLL_CTL_MOD, func);
  // A descriptor the kernel has dropped gives SI_EINVAL and stays in the set.
  if (r != 0) {
    e->events = old;
    return r == 1 ? SI_EINVAL : SI_EINTERN;
  }
  trace_events(func, e->fd, epoll_mode(e->events));
  return SI_OK;
}

// Sets the events of every member to zero in the kernel, keeping all registrations.
SI_RC SISEL_EPOLL::clearSet() {
  static const char *const func = "SiSelEPClearSet";
  for (unsigned p = 0; p < mHigh; p++) {
    FD_EL *e = &mEl[p];
    // Holes and entries already at zero are skipped, which saves system calls.
    if (e->sock == nullptr || e->events == 0)
      continue;
    e->events = 0;
    int r = modifyEpollFD(e, e->fd, EPOLL_CTL_MOD, func);
    // The first failure stops the walk, so later members keep their events.
    if (r != 0)
      return r == 1 ? SI_EINVAL : SI_EINTERN;
  }
  SEL_TRC(3, "%s: cleared set\n", func);
  return SI_OK;
}

// Takes a member out of the index, of the selected list and of the kernel instance.
SI_RC SISEL_EPOLL::remove(const SI_SOCK *sock, unsigned char loopFlag) {
  static const char *const func = "SiSelEPRemove";
  unsigned p;
  SI_RC rc = locate(sock, func, &p);
  if (rc != SI_OK)
    return rc;
  FD_EL *e = &mEl[p];
  int fd = e->fd;
  // The index entry goes first; if that fails, nothing else has changed.
  if (mHash.erase(fd, func, "%s: FiRemove failed (rc=%d)\n") != SI_OK)
    return SI_EINTERN;
  // From here on the member counts as gone even if the kernel delete fails below.
  mCount--;
  if (mCb != nullptr)
    mCb->removeMsg(p);
  // A removed member is never handed out by next.
  if (mSelected == e) {
    mSelected = e->next;
    SEL_TRC(3, "%s: sock %d was is selected%s\n", func, fd, " (currently)");
  } else {
    // The selected list is singly linked, so the predecessor is searched to unlink the entry.
    for (FD_EL *q = mSelected; q != nullptr; q = q->next)
      if (q->next == e) {
        q->next = e->next;
        SEL_TRC(3, "%s: sock %d was is selected%s\n", func, fd, "");
        break;
      }
  }
  // next is cleared before the slot goes on the free list, because both lists use this link.
  e->next = nullptr;
  // When the top slot is removed the range shrinks, and the slot does not go on the free list.
  if (p + 1 == mHigh) {
    mHigh--;
    SEL_TRC(3, "%s: removed last sock %d (pos=%u)\n", func, fd, p);
  } else {
    e->next = mFree;
    mFree = e;
    SEL_TRC(3, "%s: removed sock %d (pos=%u)\n", func, fd, p);
  }
  // The blank entry is also what the delete below passes, along with the old fd.
  e->sock = nullptr;
  e->data = nullptr;
  e->fd = -1;
  e->events = 0;
  e->revents = 0;
  // A failed delete gives SI_EINTERN although the member is already out of the set.
  if (modifyEpollFD(e, fd, EPOLL_CTL_DEL, func) != 0)
    return SI_EINTERN;
  SEL_TRC(3, "%s: removed sock %d (pos=%u)\n", func, fd, p);
  return SI_OK;
}

// Drops all members at once by closing the epoll instance and creating a new one.
SI_RC SISEL_EPOLL::removeAll() {
  static const char *const func = "SiSelEPRemoveAll";
  if (mCb != nullptr)
    mCb->resetMsg();
  mCount = mHigh = 0;
  mFree = mSelected = nullptr;
  // Closing the instance removes all its registrations, so no per-member delete is needed.
  if (mEpollFd >= 0 && siOs.close(mEpollFd) != 0)
    SEL_SYSERR("%s: close(epollFD) failed\n", func);
  // If the new instance cannot be created, mEpollFd stays negative and SI_EMEMORY is returned.
  mEpollFd = siOs.epoll_create1(EPOLL_CLOEXEC);
  if (mEpollFd < 0) {
    SEL_SYSERR("%s: failed to allocate epollFD[%u]\n", func, mCapacity);
    return SI_EMEMORY;
  }
  // Every slot up to mCapacity is blanked, not only those below mHigh.
  if (mEl != nullptr)
    for (unsigned p = 0; p < mCapacity; p++)
      mEl[p] = FD_EL{nullptr, nullptr, -1, 0, 0, nullptr};
  SI_RC rc = mHash.reset(mCapacity, func);
  if (rc != SI_OK)
    return rc;
  SEL_TRC(3, "%s: removed all sockets\n", func);
  return SI_OK;
}

// Waits on the epoll instance and builds the selected list from the returned entries for next to
// consume.
SI_RC SISEL_EPOLL::select(int timeoutMs, unsigned *countOut) {
  static const char *const func = "SiSelEPSelect";
  if (mEvents == nullptr)
    return SI_EINVAL;
  SEL_TRC(3, "%s: start select (timeout=%d)\n", func, timeoutMs);
  // Members left over from the last round are unlinked, so every next link is null, as the check
  // in the loop below requires.
  while (mSelected != nullptr) {
    FD_EL *e = mSelected;
    mSelected = e->next;
    e->next = nullptr;
  }
  int n, err = 0, loops = 0;
  for (;;) {
    // A negative timeout becomes -1, which makes epoll_wait wait without limit.
    n = siOs.epoll_wait(mEpollFd, mEvents, int(mCapacity), timeoutMs < 0 ? -1 : timeoutMs);
    if (n >= 0)
      break;
    err = errno;
    if (err == EINTR)
      continue;
    // EAGAIN and ENOMEM are retried until loops reaches SISEL_LOOP_LIMIT, and EINTR without limit.
    if ((err == EAGAIN || err == ENOMEM) && ++loops < SISEL_LOOP_LIMIT)
      continue;
    break;
  }
  if (loops > 0)
    SEL_ERR("%s: poll looped %d times, caused by EAGAIN (limit=%d)\n", func, loops,
            SISEL_LOOP_LIMIT);
  // The iterator needs no parking here: the selected list is already empty.
  if (n < 0) {
    char text[128];
    SEL_ERR("%s: SiEPoll failed (%d-%s)\n", func, err, SiGetErrorText(err, text, sizeof text));
    return SI_EINTERN;
  }
  // The kernel cannot return more entries than are registered, so a larger count means the
  // bookkeeping is out of step.
  if (unsigned(n) > mCount) {
    SEL_ERR("%s: unexpected value retured (%d>%d)\n", func, n, int(mCount));
    return SI_EINTERN;
  }
  if (mCb == nullptr)
    SEL_TRC(2, "%s: of %u sockets %u selected\n", func, mCount, unsigned(n));
  // Each entry is pushed on the head of the list, so next hands members out in the reverse of the
  // order epoll_wait returned them.
  for (int i = 0; i < n; i++) {
    FD_EL *e = static_cast<FD_EL *>(mEvents[i].data.ptr);
    // An event for a slot with no member is skipped with a warning.
    if (e == nullptr || e->sock == nullptr) {
      SEL_WARN("%s: invalid slot selected\n", func);
      continue;
    }
    // An entry already linked, or already at the head, would corrupt the list, so it is skipped.
    if (e->next != nullptr || e == mSelected) {
      SEL_WARN("%s: invalid state of selected slot\n", func);
      continue;
    }
    // The kernel events are stored in the entry so next and statAt can read them.
    e->next = mSelected;
    mSelected = e;
    e->revents = mEvents[i].events;
    SEL_TRC(3, "    [%d] revt=%d ptr=%p (sock %d;evt=%d)\n", i, (int)e->revents, (void *)e, e->fd,
            (int)e->events);
  }
  if (countOut != nullptr)
    *countOut = unsigned(n);
  return SI_OK;
}

// Pops members from the selected list; each call hands out at most one, and a popped entry is
// never handed out again in this round.
SI_RC SISEL_EPOLL::next(unsigned char *read, unsigned char *readPri, unsigned char *write,
                        const SI_SOCK **sock, const void **data) {
  static const char *const func = "SiSelEPNext";
  if (sock == nullptr)
    return SI_EINVAL;
  put_flags(read, readPri, write, false, false, false);
  // Each entry is unlinked as it is popped, so a later remove of it finds nothing to unlink.
  while (mSelected != nullptr) {
    FD_EL *e = mSelected;
    // An entry with no events is skipped with a warning.
    mSelected = e->next;
    e->next = nullptr;
    if (e->revents == 0) {
      SEL_WARN("%s: sock %d without event selected\n", func, e->fd);
      continue;
    }
    *sock = e->sock;
    if (data != nullptr)
      *data = e->data;
    // The position is only needed for the callback and the trace.
    unsigned p = unsigned(pos(e));
    if (mCb != nullptr)
      mCb->selectMsg(p);
    uint32_t re = e->revents;
    // Hang-up is reported before error, both with *sock already set, before any readiness flag is
    // looked at.
    if (re & EPOLLHUP) {
      SEL_TRC(2, "%s: a hang up occurred in sock %d\n", func, e->fd);
      return SI_EINVAL;
    }
    if (re & EPOLLERR) {
      SEL_TRC(2, "%s: an error occurred in sock %d\n", func, e->fd);
      return SI_EINTERN;
    }
    bool r = re & EPOLLIN, pr = re & EPOLLPRI, w = re & EPOLLOUT;
    SEL_TRC(3, "%s: sock %d selected (pos=%u; revt=%c%c%c)\n", func, e->fd, p, mark(r, 'r'),
            mark(pr, 'p'), mark(w, 'w'));
    // Readiness is only returned when one of the requested outputs is set; otherwise the next
    // entry is popped.
    if (put_flags(read, readPri, write, r, pr, w))
      return SI_OK;
  }
  if (mCb == nullptr)
    SEL_TRC(3, "%s: no more selected sockets (pos=%u)\n", func, mHigh);
  // The list is empty here, so further calls end at once until the next select.
  put_flags(read, readPri, write, false, false, false);
  no_member(sock, data);
  return SI_OK;
}

// Membership is the presence of the descriptor in the index; the result is 1 or 0.
int SISEL_EPOLL::isMember(const SI_SOCK *sock) {
  return sock != nullptr && mHash.find(sock->socketNo) != nullptr;
}

const SiSelLabels SISEL_EPOLL::kLabels = {
    "SiSelEPGetMode", "SiSelEPGetStat",      "SiSelEPGetStatEx", "SiSelEPGetData",
    "SiSelEPSetData", "SiSelEPGetSocketPos", "SiSelEPClear",     "SiSelEPClearSet",
    "SiSelEPSelect",  "SiSelEPStartLoop",    "SiSelEPNext"};
// The position is enough here; the socket argument is not needed.
unsigned char SISEL_EPOLL::modeAt(unsigned p, const SI_SOCK *) {
  return epoll_mode(mEl[p].events);
}
unsigned char SISEL_EPOLL::statAt(unsigned p, const SI_SOCK *) {
  return epoll_stat(mEl[p].revents);
}

// Positions at or above mHigh give -1, and so do holes, whose fd is -1.
int SISEL_EPOLL::getSocketNo(unsigned p) { return p < mHigh ? mEl[p].fd : -1; }

// Turns a link into a position for the dump: -1 for null, -99 for a pointer outside the table.
int SISEL_EPOLL::linkPos(const FD_EL *e) const {
  if (e == nullptr)
    return -1;
  return e >= mEl && e < mEl + mCapacity ? pos(e) : -99;
}

// Prints the counts and one row per slot, up to three beyond mHigh but never past the capacity.
void SISEL_EPOLL::dump(FILE *file) {
  fprintf(file, "SIEPOLL set %p\n", (void *)this);
  fprintf(file, "sockets in set: %d\nhighest pos +1: %d\nmax entries   : %d\n", mCount, mHigh,
          mCapacity);
  fprintf(file, "socket list   :\n");
  fprintf(file, "  pos  pSocket  pData    nxt FI  keyHdl | socket     events      revents");
  if (mCb != nullptr)
    mCb->dumpEntryMsg(file, -1);
  fprintf(file, "\n");
  for (unsigned p = 0; mEl != nullptr && p < mHigh + 3 && p < mCapacity; p++) {
    const FD_EL &e = mEl[p];
    int entryNo = 0;
    void *found = mHash.find(e.fd, &entryNo);
    int fiPos = found != nullptr ? pos(static_cast<FD_EL *>(found)) : -1;
    fprintf(file, "%5d: %08x %08x %3d %3d    %3d | %6d %4x (%c%c%c) %4x (%c%c%c%c%c)", p,
            low32(e.sock), low32(e.data), linkPos(e.next), fiPos, entryNo, e.fd, e.events,
            mark(e.events & EPOLLIN, 'i'), mark(e.events & EPOLLPRI, 'p'),
            mark(e.events & EPOLLOUT, 'o'), e.revents, mark(e.revents & EPOLLIN, 'i'),
            mark(e.revents & EPOLLPRI, 'p'), mark(e.revents & EPOLLOUT, 'o'),
            mark(e.revents & EPOLLERR, 'E'), mark(e.revents & EPOLLHUP, 'H'));
    if (mCb != nullptr)
      mCb->dumpEntryMsg(file, int(p));
    fprintf(file, "\n");
  }
  // Both lists are chained through the same next field and are printed as chains of positions.
  const FD_EL *lists[2] = {mFree, mSelected};
  const char *titles[2] = {"free list     : ", "selcted list  : "};
  for (int l = 0; l < 2; l++) {
    fprintf(file, "%s", titles[l]);
    if (lists[l] == nullptr) {
      fprintf(file, "empty\n");
      continue;
    }
    for (const FD_EL *e = lists[l]; e != nullptr; e = e->next)
      fprintf(file, ">%d", linkPos(e));
    fprintf(file, "\n");
  }
}

#endif

// ---- select masks shared by the select and list-and-hash selectors ---------------------

namespace {

// Indices of the read, write and exception masks within req and result.
enum { MASK_READ = 0, MASK_WRITE = 1, MASK_EXCEPT = 2 };

// READ_PRI lives in the exception mask; each mode bit sets or clears its own mask for the socket.
void masks_set_mode(SiSelMasks *m, const SI_SOCK *sock, unsigned char mode, bool on) {
  if (mode & SISEL::READ)
    (on ? SI_FD_SET : SI_FD_CLR)(sock, &m->req[MASK_READ]);
  if (mode & SISEL::READ_PRI)
    (on ? SI_FD_SET : SI_FD_CLR)(sock, &m->req[MASK_EXCEPT]);
  if (mode & SISEL::WRITE)
    (on ? SI_FD_SET : SI_FD_CLR)(sock, &m->req[MASK_WRITE]);
}

// Reads a mode from a set of three masks, requested or result, using the same bit mapping.
unsigned char masks_get(const SI_FD_MASK *three, const SI_SOCK *sock) {
  unsigned char mode = 0;
  if (SI_FD_ISSET(sock, &three[MASK_READ]))
    mode |= SISEL::READ;
  if (SI_FD_ISSET(sock, &three[MASK_EXCEPT]))
    mode |= SISEL::READ_PRI;
  if (SI_FD_ISSET(sock, &three[MASK_WRITE]))
    mode |= SISEL::WRITE;
  return mode;
}

// Traces the requested mode that remains after a change.
void masks_trace(const char *func, const SiSelMasks *m, const SI_SOCK *sock) {
  trace_events(func, sock->socketNo, masks_get(m->req, sock));
}

// Clears the socket in both the requested and the result masks, so a removed member is not handed
// out from a pending result.
void masks_clear_member(SiSelMasks *m, const SI_SOCK *sock) {
  for (int k = 0; k < 3; k++) {
    SI_FD_CLR(sock, &m->req[k]);
    SI_FD_CLR(sock, &m->result[k]);
  }
}

// Status from the last wait; after a wait that met a closed descriptor only
// a probe tells which member it was.
unsigned char masks_stat(const SiSelMasks *m, const SI_SOCK *sock, unsigned char invalid) {
  if (invalid) {
    // The probe works on a copy of the socket. Only the closed state is reported after such a
    // wait; ready bits are not.
    SI_SOCK probe = *sock;
    return SiPeek(&probe, SI_PEEK_RD, 0) == SI_EINVAL_SOCK ? SISEL::INVAL_SOCK : 0;
  }
  return masks_get(m->result, sock);
}

// The wait of both select-based selectors over the descriptors below highFd.
SI_RC masks_wait(SiSelMasks *m, unsigned highFd, int timeoutMs, const char *func, unsigned members,
                 bool quiet, unsigned char *invalid, unsigned *countOut) {
  // Only the bytes that cover descriptors below highFd are copied: highFd 10 gives 2 bytes,
  // covering descriptors 0 to 15.
  size_t bytes = (highFd + 7) / 8;
  if (bytes > sizeof(SI_FD_MASK))
    bytes = sizeof(SI_FD_MASK);
  // The wait overwrites its masks, so the requested masks are copied into the result masks first.
  for (int k = 0; k < 3; k++)
    memcpy(m->result[k].bits, m->req[k].bits, bytes);
  SEL_TRC(3, "%s: start select (timeout=%d)\n", func, timeoutMs);
  *invalid = 0;
  uint32_t ready = 0;
  int err = 0;
  SI_RC rc;
  // A range above the mask size is taken as SI_EINVAL without calling SiSelect.
  if (highFd > (unsigned)SI_FD_SETSIZE) {
    rc = SI_EINVAL;
  } else {
    // An interrupted wait is retried without limit.
    do
      rc = SiSelect(int(highFd), &m->result[MASK_READ], &m->result[MASK_WRITE],
                    &m->result[MASK_EXCEPT], timeoutMs, &ready, &err);
    while (rc == SI_EINTR);
  }
  // A closed member gives SI_OK with the invalid flag set.
  if (rc == SI_EINVAL_SOCK) {
    // The masks still hold the requested bits: next probes every member.
    *invalid = 1;
    SEL_TRC(1, "%s: few sockets already closed\n", func);
    // At least one is reported, so the caller goes on to call next, which finds the closed member.
    if (ready == 0) {
      SEL_TRC(2, "%s: set selFDs to 1 (no timeout)\n", func);
      ready = 1;
    }
  } else if (rc != SI_OK) {
    // Nothing of a failed wait may be handed out by next.
    for (int k = 0; k < 3; k++)
      memset(m->result[k].bits, 0, bytes);
    // Other failures are reported as SI_EINTERN; SI_EINVAL returns SI_OK with nothing ready.
    if (rc != SI_EINVAL) {
      char text[128];
      SEL_ERR("%s: SiSelect failed (%d-%s)\n", func, err, SiGetErrorText(err, text, sizeof text));
      return SI_EINTERN;
    }
    SEL_TRC(2, "%s: SiSelect returned SI_EINVAL; sleep for %d ms\n", func, timeoutMs);
    // The results are already cleared, so next finds no member either way.
    ready = 0;
  }
  // The count is traced only when quiet is true, which callers pass when there is no callback.
  if (quiet)
    SEL_TRC(2, "%s: of %u sockets %u selected\n", func, members, (unsigned)ready);
  if (countOut != nullptr)
    *countOut = ready;
  return SI_OK;
}

// Whether a member met by next was found ready by the last wait.
bool masks_candidate(const SiSelMasks *m, const SI_SOCK *member, unsigned char invalid,
                     const char *func) {
  bool r = SI_FD_ISSET(member, &m->result[MASK_READ]);
  bool w = SI_FD_ISSET(member, &m->result[MASK_WRITE]);
  bool e = SI_FD_ISSET(member, &m->result[MASK_EXCEPT]);
  // A member with no result bit is not a candidate.
  if (!r && !w && !e)
    return false;
  SEL_TRC(3, "%s: sock %d selected (revt=%c%c%c%s)\n", func, member->socketNo, mark(r, 'r'),
          mark(w, 'w'), mark(e, 'e'), invalid ? " cs" : "");
  return true;
}

// For a ready member: SI_OK to hand it out, SI_EINVAL_SOCK for a closed one,
// -1 to go on with the next member.
SI_RC masks_decide(const SI_SOCK *member, unsigned char invalid, const SiSelMasks *m,
                   const char *func, unsigned char *read, unsigned char *readPri,
                   unsigned char *write) {
  // Without a closed member the result bits are the answer; the exception mask feeds readPri.
  if (!invalid) {
    bool r = SI_FD_ISSET(member, &m->result[MASK_READ]);
    bool w = SI_FD_ISSET(member, &m->result[MASK_WRITE]);
    bool e = SI_FD_ISSET(member, &m->result[MASK_EXCEPT]);
    // -1 when the ready bits are not among the requested outputs, so next moves on.
    return put_flags(read, readPri, write, r, e, w) ? SI_OK : -1;
  }
  // After a wait that met a closed descriptor the result bits are still the requested ones, so
  // only members the probe finds closed are reported.
  SI_SOCK probe = *member;
  if (SiPeek(&probe, SI_PEEK_RD, 0) == SI_EINVAL_SOCK) {
    SEL_TRC(1, "%s: sock %d already closed\n", func, member->socketNo);
    return SI_EINVAL_SOCK;
  }
  // A member that is still open is skipped after such a wait.
  return -1;
}

// Prints the r, w and e bits of one descriptor in the given masks.
void masks_chars(FILE *file, const SI_FD_MASK *three, int fd) {
  // A socket holding only the descriptor is enough to test the mask bits.
  SI_SOCK s{fd, 0, 0, 0};
  fprintf(file, "%c%c%c", mark(SI_FD_ISSET(&s, &three[MASK_READ]), 'r'),
          mark(SI_FD_ISSET(&s, &three[MASK_WRITE]), 'w'),
          mark(SI_FD_ISSET(&s, &three[MASK_EXCEPT]), 'e'));
}

} // namespace

// Resets the counters and allocates one zeroed block with the requested and result masks.
template <class D> SI_RC SiSelMaskSpec<D>::createMasks(const char *func) {
  mCount = mHighFd = 0;
  mIter = -1;
  mInvalid = 0;
  free(mMasks);
  mMasks = alloc_table<SiSelMasks>(1, func, "SI_FD_MASK");
  return mMasks != nullptr ? SI_OK : SI_EMEMORY;
}

// ---- select selector ---------------------------------------------------------------------

SISEL_SELECT::~SISEL_SELECT() { free(mEl); }

// Uses a table indexed directly by descriptor, so a member's position is its descriptor number.
SI_RC SISEL_SELECT::init(unsigned maxSockNo) {
  static const char *const func = "SiSelSInit";
  if (too_big(maxSockNo, MAX_SOCKETS, func))
    return SI_EINVAL;
  // Here the capacity is not raised to a minimum; it only limits the number of members.
  mCapacity = maxSockNo;
  // Members form a doubly linked list from mHead through nxt.
  mHead = LIST_NULL_VAL;
  free(mEl);
  mEl = nullptr;
  SI_RC rc = createMasks(func);
  if (rc != SI_OK)
    return rc;
  // The table always has MAX_SOCKETS entries, whatever maxSockNo says, because it is indexed by
  // descriptor.
  mEl = alloc_table<FD_EL>(MAX_SOCKETS, func, "FD_EL");
  if (mEl == nullptr)
    return SI_EMEMORY;
  // The callback is told the table size, not maxSockNo.
  if (mCb != nullptr)
    mCb->createMsg(MAX_SOCKETS);
  return SI_OK;
}

namespace {

// Shows the 16-bit list end marker as -1.
int link16(uint16_t link) { return link == SISEL_SELECT::LIST_NULL_VAL ? -1 : int(link); }

// The descriptor must be a valid index into the table and the masks.
bool select_in_range(const SI_SOCK *sock, const char *func) {
  if (sock->socketNo >= 0 && unsigned(sock->socketNo) < SISEL_SELECT::MAX_SOCKETS)
    return true;
  SEL_TRC(1, "%s: sock %d out of range (0<=x<%u)\n", func, sock->socketNo,
          SISEL_SELECT::MAX_SOCKETS);
  return false;
}

} // namespace

// A slot with a null sock is not a member, even if its descriptor is in range.
SI_RC SISEL_SELECT::locate(const SI_SOCK *sock, const char *func, unsigned *pos) {
  if (sock == nullptr || mEl == nullptr || !select_in_range(sock, func))
    return SI_EINVAL;
  // The position handed back is the descriptor itself.
  if (mEl[sock->socketNo].sock == nullptr) {
    SEL_TRC(2, "%s: sock %d not member of set\n", func, sock->socketNo);
    return SI_EINVAL;
  }
  *pos = unsigned(sock->socketNo);
  return SI_OK;
}

// Adds the socket at the head of the list when new, then changes its mask bits; an existing member
// keeps its sock and data.
SI_RC SISEL_SELECT::set(const SI_SOCK *sock, unsigned char mode, const void *data,
                        unsigned char abs) {
  static const char *const func = "SiSelSSet";
  if (sock == nullptr || mEl == nullptr || !select_in_range(sock, func))
    return SI_EINVAL;
  // The descriptor fits 16 bits because select_in_range limits it to MAX_SOCKETS.
  uint16_t fd = uint16_t(sock->socketNo);
  FD_EL &e = mEl[fd];
  // A slot with a null sock is free.
  if (e.sock == nullptr) {
    if (mCount >= mCapacity) {
      SEL_TRC(1, "%s: maximum of sockets reached (%u)\n", func, mCapacity);
      return SI_EINVAL;
    }
    // The new member becomes the head and the old head becomes its successor.
    e = FD_EL{sock, data, mHead, LIST_NULL_VAL};
    if (mHead != LIST_NULL_VAL)
      mEl[mHead].prv = fd;
    mHead = fd;
    mCount++;
    // mHighFd is one above the highest descriptor ever added; fd 7 makes it at least 8. Only
    // removeAll lowers it again.
    if (unsigned(fd) + 1 > mHighFd)
      mHighFd = unsigned(fd) + 1;
    SEL_TRC(3, "%s: sock %d added to set\n", func, int(fd));
    if (mCb != nullptr)
      mCb->addMsg(fd);
  }
  // With abs 1 the bits outside mode are cleared first, so exactly mode remains.
  if (abs == 1)
    masks_set_mode(mMasks, sock, (unsigned char)~mode, false);
  // With abs 0 the bits are added to those already set.
  masks_set_mode(mMasks, sock, mode, true);
  masks_trace(func, mMasks, sock);
  return SI_OK;
}

// Unlinks the member, clears its masks and blanks its slot; mHighFd is not lowered.
SI_RC SISEL_SELECT::remove(const SI_SOCK *sock, unsigned char loopFlag) {
  static const char *const func = "SiSelSRemove";
  unsigned pos;
  SI_RC rc = locate(sock, func, &pos);
  if (rc != SI_OK)
    return rc;
  uint16_t fd = uint16_t(sock->socketNo);
  FD_EL &e = mEl[fd];
  // A member's position is its descriptor, so locate has already proved the slot is in use.
  mCount--;
  if (mCb != nullptr)
    mCb->removeMsg(fd);
  // Either the predecessor or the head skips the removed member.
  if (e.prv != LIST_NULL_VAL)
    mEl[e.prv].nxt = e.nxt;
  else
    mHead = e.nxt;
  if (e.nxt != LIST_NULL_VAL)
    mEl[e.nxt].prv = e.prv;
  // A running iteration goes on with the older neighbour; outside one the
  // next select or startLoop sets it anew, so moving it is harmless.
  if (mIter == int(fd))
    mIter = link16(e.nxt);
  (void)loopFlag;
  // Its result bits are cleared too, so next cannot hand it out.
  masks_clear_member(mMasks, sock);
  // The blank slot has a null sock, which is what marks it as free.
  e = FD_EL{nullptr, nullptr, 0, 0};
  SEL_TRC(3, "%s: removed sock %d\n", func, int(fd));
  return SI_OK;
}

// Empties the set, keeping the table and the masks.
SI_RC SISEL_SELECT::removeAll() {
  if (mCb != nullptr)
    mCb->resetMsg();
  mCount = mHighFd = 0;
  mHead = LIST_NULL_VAL;
  mIter = -1;
  mInvalid = 0;
  // Only the requested masks are zeroed; the results are replaced by the next wait.
  if (mMasks != nullptr)
    for (int k = 0; k < 3; k++)
      SI_FD_ZERO(&mMasks->req[k]);
  // The whole table is zeroed, as it is indexed by descriptor.
  if (mEl != nullptr)
    memset(mEl, 0, sizeof(FD_EL) * MAX_SOCKETS);
  SEL_TRC(3, "%s: removed all sockets\n", "SiSelSRemoveAll");
  return SI_OK;
}

// Range checks come first, so any descriptor can be tested without indexing outside the table.
int SISEL_SELECT::isMember(const SI_SOCK *sock) {
  return sock != nullptr && mEl != nullptr && sock->socketNo >= 0 &&
         unsigned(sock->socketNo) < MAX_SOCKETS && mEl[sock->socketNo].sock != nullptr;
}

const SiSelLabels SISEL_SELECT::kLabels = {
    "SiSelSGetMode",  "SiSelSGetStat",   "SiSelSGetStatEx", "SiSelSGetData", "SiSelSSetData",
    "SiSelSGetSocketPos", "SiSelSClear", "SiSelSClearSet", "SiSelSSelect",  "SiSelSStartLoop",
    "SiSelSNext"};
// A position is a descriptor here, so it is returned as it is when in range.
int SISEL_SELECT::getSocketNo(unsigned pos) { return pos < MAX_SOCKETS ? int(pos) : -1; }

// Prints the counts and then one row per descriptor, up to three beyond mHighFd.
void SISEL_SELECT::dump(FILE *file) {
  fprintf(file, "SISELECT set %p\n", (void *)this);
  fprintf(file,
          "sockets in set: %d\nhighest pos +1: %d\nmax entries   : %d\nevent pos     : %d\n"
          "socket list   : %d\ninvalid socket: %s\n",
          mCount, mHighFd, mCapacity, mIter, int(mHead), mInvalid ? "TRUE" : "false");
  fprintf(file, "socket list   :\n");
  fprintf(file, "  pos  pSocket  pData    prv nxt | socket   ev  rev");
  if (mCb != nullptr)
    mCb->dumpEntryMsg(file, -1);
  fprintf(file, "\n");
  // Rows show the list links and the requested and result bits of each descriptor.
  for (unsigned fd = 0; mEl != nullptr && fd < mHighFd + 3 && fd < MAX_SOCKETS; fd++) {
    const FD_EL &e = mEl[fd];
    fprintf(file, "%5d: %08x %08x %3d %3d | %6d ", fd, low32(e.sock), low32(e.data),
            link16(e.prv), link16(e.nxt), fd);
    masks_chars(file, mMasks->req, int(fd));
    fprintf(file, " ");
    masks_chars(file, mMasks->result, int(fd));
    if (mCb != nullptr)
      mCb->dumpEntryMsg(file, int(fd));
    fprintf(file, "\n");
  }
}

// ---- list-and-hash selector -------------------------------------------------------------

SISEL_SEL_NT::~SISEL_SEL_NT() {
  // Frees the index memory and the table; the masks are freed by the base destructor.
  mHash.destroy();
  free(mEl);
}

// Like the select selector, but with a compact table of mCapacity slots found through an index, so
// descriptors need not be small.
SI_RC SISEL_SEL_NT::init(unsigned maxSockNo) {
  static const char *const func = "SiSelNInit";
  if (too_big(maxSockNo, MAX_SOCKETS, func))
    return SI_EINVAL;
  mHigh = 0;
  // At least two slots: maxSockNo 0 or 1 gives a capacity of 2.
  mCapacity = maxSockNo < 2 ? 2 : maxSockNo;
  // mTail holds the newest member and mFree the first free slot, with -1 for none.
  mTail = mFree = -1;
  free(mEl);
  mEl = nullptr;
  SI_RC rc = createMasks(func);
  if (rc != SI_OK)
    return rc;
  // Blank entries carry fd -1 and both links at -1.
  mEl = blank_table(mCapacity, FD_EL{-1, nullptr, nullptr, -1, -1}, func, "FD_EL");
  if (mEl == nullptr)
    return SI_EMEMORY;
  return createIndex(mHash, mCapacity, func);
}

// Positions are slot numbers found through the index, not descriptors.
SI_RC SISEL_SEL_NT::locate(const SI_SOCK *sock, const char *func, unsigned *pos) {
  return locateIn(mHash, mEl, sock, func, pos);
}

// Takes a free slot or the next one at mHigh, indexes it and links it in as the newest member.
SI_RC SISEL_SEL_NT::add(const SI_SOCK *sock, const void *data, unsigned *pos) {
  static const char *const func = "SiSelNAdd";
  int fd = sock->socketNo;
  if (fd < 0) {
    SEL_TRC(1, "%s: sock %d negative\n", func, fd);
    return SI_EINVAL;
  }
  // Beyond the masks the member could never be waited on.
  if (unsigned(fd) >= (unsigned)SI_FD_SETSIZE) {
    // Descriptors at or above SI_FD_SETSIZE are refused.
    SEL_TRC(1, "%s: sock %d out of range (0<=x<%u)\n", func, fd, (unsigned)SI_FD_SETSIZE);
    return SI_EINVAL;
  }
  // Refuses a new member once mCapacity are in the set, before any slot is taken.
  if (mCount >= mCapacity) {
    SEL_TRC(1, "%s: maximum of sockets reached (%u)\n", func, mCapacity);
    return SI_EINVAL;
  }
  unsigned p;
  // With an empty free list every slot below mHigh is in use, so mCount must equal mHigh.
  bool fromFree = mFree >= 0;
  if (fromFree) {
    p = unsigned(mFree);
  } else {
    if (mCount != mHigh) {
      SEL_ERR("%s: internal status error (%u<>%u)\n", func, mCount, mHigh);
      return SI_EINTERN;
    }
    p = mHigh;
  }
  FD_EL &e = mEl[p];
  // The free link lives in nxt, so it is read before nxt is used for the member list.
  int nextFree = e.nxt;
  e.fd = fd;
  // The key is the fd field inside the slot, which is set before the insert.
  if (mHash.insert(&e.fd, &e, func) != SI_OK) {
    e.fd = -1;
    return SI_EINTERN;
  }
  // The free list head or mHigh advances only after the insert succeeded.
  if (fromFree)
    mFree = nextFree;
  else
    mHigh++;
  mCount++;
  e.sock = sock;
  e.data = data;
  // nxt leads to the older member and prv to the newer, so a walk from mTail along nxt goes from
  // newest to oldest.
  e.nxt = mTail;
  e.prv = -1;
  // The former newest member points back to this slot.
  if (mTail >= 0)
    mEl[mTail].prv = int(p);
  mTail = int(p);
  // mHighFd is one above the highest descriptor ever added and bounds the wait.
  if (unsigned(fd) + 1 > mHighFd)
    mHighFd = unsigned(fd) + 1;
  *pos = p;
  return SI_OK;
}

// Adds the socket when unknown, then changes its mask bits; an existing member keeps its sock and
// data.
SI_RC SISEL_SEL_NT::set(const SI_SOCK *sock, unsigned char mode, const void *data,
                        unsigned char abs) {
  static const char *const func = "SiSelNSet";
  if (sock == nullptr || mEl == nullptr)
    return SI_EINVAL;
  // Membership is found through the index by descriptor.
  if (mHash.find(sock->socketNo) == nullptr) {
    unsigned p;
    SI_RC rc = add(sock, data, &p);
    if (rc != SI_OK)
      return rc;
    SEL_TRC(3, "%s: sock %d added to set pos %u\n", func, sock->socketNo, p);
    if (mCb != nullptr)
      mCb->addMsg(p);
  }
  // The bits of mode are set first; with abs 1 the others are cleared afterwards, so exactly mode
  // remains.
  masks_set_mode(mMasks, sock, mode, true);
  if (abs == 1)
    masks_set_mode(mMasks, sock, (unsigned char)~mode, false);
  masks_trace(func, mMasks, sock);
  return SI_OK;
}

// Unlinks the member, clears its masks, frees its slot and removes it from the index.
SI_RC SISEL_SEL_NT::remove(const SI_SOCK *sock, unsigned char loopFlag) {
  static const char *const func = "SiSelNRemove";
  unsigned p;
  SI_RC rc = locate(sock, func, &p);
  if (rc != SI_OK)
    return rc;
  FD_EL &e = mEl[p];
  int fd = e.fd;
  // The index entry goes first; if that fails, nothing else has changed.
  if (mHash.erase(fd, func, "%s: FiRemove failed (rc=%d)\n") != SI_OK)
    return SI_EINTERN;
  mCount--;
  if (mCb != nullptr)
    mCb->removeMsg(p);
  // Either the newer neighbour or mTail skips the removed member.
  if (e.prv >= 0)
    mEl[e.prv].nxt = e.nxt;
  else
    mTail = e.nxt;
  if (e.nxt >= 0)
    mEl[e.nxt].prv = e.prv;
  // As in the select selector, also outside a loop: harmless there.
  if (mIter == int(p))
    mIter = e.nxt;
  (void)loopFlag;
  // Its result bits are cleared too, so next cannot hand it out.
  masks_clear_member(mMasks, sock);
  // The slot is blanked before the free link is written into nxt.
  e = FD_EL{-1, nullptr, nullptr, -1, -1};
  // When the top slot is removed the range shrinks, and the slot does not go on the free list.
  if (p + 1 == mHigh) {
    mHigh--;
  } else {
    e.nxt = mFree;
    mFree = int(p);
    SEL_TRC(3, "%s: removed sock %d (pos=%u)\n", func, fd, p);
  }
  SEL_TRC(3, "%s: removed sock %d\n", func, fd);
  return SI_OK;
}

// Empties the set but keeps the table, the masks and the index memory.
SI_RC SISEL_SEL_NT::removeAll() {
  static const char *const func = "SiSelNRemoveAll";
  if (mCb != nullptr)
    mCb->resetMsg();
  mCount = mHigh = mHighFd = 0;
  mIter = mTail = mFree = -1;
  mInvalid = 0;
  // Only the requested masks are zeroed; the results are replaced by the next wait.
  if (mMasks != nullptr)
    for (int k = 0; k < 3; k++)
      SI_FD_ZERO(&mMasks->req[k]);
  if (mEl != nullptr)
    for (unsigned p = 0; p < mCapacity; p++)
      mEl[p] = FD_EL{-1, nullptr, nullptr, -1, -1};
  // Reinitialises the index in its existing memory.
  SI_RC rc = mHash.reset(mCapacity, func);
  if (rc != SI_OK)
    return rc;
  SEL_TRC(3, "%s: removed all sockets\n", func);
  return SI_OK;
}

// Membership is the presence of the descriptor in the index; the result is 1 or 0.
int SISEL_SEL_NT::isMember(const SI_SOCK *sock) {
  return sock != nullptr && mHash.find(sock->socketNo) != nullptr;
}

const SiSelLabels SISEL_SEL_NT::kLabels = {
    "SiSelNGetMode",  "SiSelNGetStat",   "SiSelNGetStatEx", "SiSelNGetData", "SiSelNSetData",
    "SiSelNGetSocketPos", "SiSelNClear", "SiSelNClearSet", "SiSelNSelect",  "SiSelNStartLoop",
    "SiSelNNext"};
// Positions at or above mHigh give -1, and so do free slots, whose fd is -1.
int SISEL_SEL_NT::getSocketNo(unsigned pos) { return pos < mHigh ? mEl[pos].fd : -1; }

// Prints the counts and lists, then one row per slot up to three beyond mHigh.
void SISEL_SEL_NT::dump(FILE *file) {
  fprintf(file, "SISELNT set %p\n", (void *)this);
  fprintf(file,
          "sockets in set: %d\nhighest pos +1: %d\nhighest fd  +1: %d\nmax entries   : %d\n"
          "event pos     : %d\nsocket list   : %d\nfree list     : %d\ninvalid socket: %s\n",
          mCount, mHigh, mHighFd, mCapacity, mIter, mTail, mFree, mInvalid ? "TRUE" : "false");
  fprintf(file, "  pos           pSocket            pData prv nxt FI  keyHdl | socket   ev rev");
  if (mCb != nullptr)
    mCb->dumpEntryMsg(file, -1);
  fprintf(file, "\n");
  for (unsigned p = 0; mEl != nullptr && p < mHigh + 3 && p < mCapacity; p++) {
    const FD_EL &e = mEl[p];
    int entryNo = 0;
    void *found = mHash.find(e.fd, &entryNo);
    int fiPos = found != nullptr ? int(static_cast<FD_EL *>(found) - mEl) : -1;
    // The pointer columns are 16 wide but show only the low 32 bits.
    fprintf(file, "%5d: %16x %16x %3d %3d %3d    %3d | %6d  ", p, low32(e.sock), low32(e.data),
            e.prv, e.nxt, fiPos, entryNo, e.fd);
    masks_chars(file, mMasks->req, e.fd);
    fprintf(file, " ");
    masks_chars(file, mMasks->result, e.fd);
    if (mCb != nullptr)
      mCb->dumpEntryMsg(file, int(p));
    fprintf(file, "\n");
  }
}

// ---- the wait and walk of both select-based selectors ---------------------------------------

template <class D> SiSelMaskSpec<D>::~SiSelMaskSpec() { free(mMasks); }

// The mode is read from the requested masks by descriptor; the position is not needed.
template <class D> unsigned char SiSelMaskSpec<D>::modeAt(unsigned, const SI_SOCK *sock) {
  return masks_get(mMasks->req, sock);
}

// The status comes from the last wait, or from a probe after a wait that met a closed member.
template <class D> unsigned char SiSelMaskSpec<D>::statAt(unsigned, const SI_SOCK *sock) {
  return masks_stat(mMasks, sock, mInvalid);
}

// Takes bits off a member's requested masks.
template <class D> SI_RC SiSelMaskSpec<D>::clear(const SI_SOCK *sock, unsigned char mode) {
  unsigned pos;
  // The lookup only proves membership; the masks are addressed by descriptor.
  SI_RC rc = self()->locate(sock, D::kLabels.clear, &pos);
  if (rc != SI_OK)
    return rc;
  // Only the bits named in mode are cleared; the member stays in the set.
  masks_set_mode(mMasks, sock, mode, false);
  masks_trace(D::kLabels.clear, mMasks, sock);
  return SI_OK;
}

// Clears every requested bit but keeps all members; the results of the last wait stay.
template <class D> SI_RC SiSelMaskSpec<D>::clearSet() {
  if (mMasks != nullptr)
    for (int k = 0; k < 3; k++)
      SI_FD_ZERO(&mMasks->req[k]);
  SEL_TRC(3, "%s: cleared set\n", D::kLabels.clearSet);
  return SI_OK;
}

// Sets the iterator to the newest member and waits on all descriptors below mHighFd.
template <class D> SI_RC SiSelMaskSpec<D>::select(int timeoutMs, unsigned *countOut) {
  if (mMasks == nullptr)
    return SI_EINVAL;
  // The iterator is set before the wait, so next starts at the newest member even if the wait
  // fails.
  mIter = self()->first();
  // mInvalid is set by the wait and read by next and statAt until the next wait.
  return masks_wait(mMasks, mHighFd, timeoutMs, D::kLabels.select, mCount, this->mCb == nullptr,
                    &mInvalid, countOut);
}

// Rewinds to the newest member, so the results of the last wait can be walked again.
template <class D> SI_RC SiSelMaskSpec<D>::startLoop() {
  mIter = self()->first();
  SEL_TRC(3, "%s: iterator reseted\n", D::kLabels.startLoop);
  return SI_OK;
}

// Members from the newest along the older links.
template <class D>
SI_RC SiSelMaskSpec<D>::next(unsigned char *read, unsigned char *readPri, unsigned char *write,
                             const SI_SOCK **sock, const void **data) {
  const char *func = D::kLabels.next;
  if (sock == nullptr)
    return SI_EINVAL;
  // Outputs are zeroed first, so an SI_EINVAL_SOCK return leaves every flag at 0.
  put_flags(read, readPri, write, false, false, false);
  // The walk ends at the list end or at a slot with no member.
  while (mIter >= 0 && self()->sockAt(unsigned(mIter)) != nullptr) {
    unsigned p = unsigned(mIter);
    const SI_SOCK *member = self()->sockAt(p);
    // The iterator moves on before the member is handed out, so the caller may remove that member
    // during the loop.
    mIter = self()->older(p);
    // Members with no result bit are skipped.
    if (!masks_candidate(mMasks, member, mInvalid, func))
      continue;
    if (this->mCb != nullptr)
      this->mCb->selectMsg(p);
    *sock = member;
    if (data != nullptr)
      *data = self()->dataAt(p);
    // -1 means go on with the next member; any other code is returned with *sock set.
    SI_RC rc = masks_decide(member, mInvalid, mMasks, func, read, readPri, write);
    if (rc != -1)
      return rc;
  }
  // Parks the iterator, so further calls end at once until select or startLoop.
  mIter = -1;
  if (this->mCb == nullptr)
    SEL_TRC(3, "%s: no more selected sockets\n", func);
  put_flags(read, readPri, write, false, false, false);
  no_member(sock, data);
  return SI_OK;
}

// The templates are defined in this file, so each selector that uses them is instantiated here.
template class SiSelMaskSpec<SISEL_SELECT>;
template class SiSelMaskSpec<SISEL_SEL_NT>;

// ---- member accessors shared by the four implementations -----------------------------------

template <class D> SI_RC SiSelSpecBase<D>::getMode(const SI_SOCK *sock, unsigned char *mode) {
  unsigned pos;
  SI_RC rc = self()->locate(sock, D::kLabels.getMode, &pos);
  if (rc == SI_OK)
    *mode = self()->modeAt(pos, sock);
  return rc;
}

// The same lookup as getStatEx, traced under the getStat label.
template <class D> SI_RC SiSelSpecBase<D>::getStat(const SI_SOCK *sock, unsigned char *stat) {
  return getStatEx(sock, stat, nullptr, nullptr, D::kLabels.getStat);
}

template <class D>
SI_RC SiSelSpecBase<D>::getStatEx(const SI_SOCK *sock, unsigned char *stat,
                                  const SI_SOCK **sockOut, const void **data) {
  // The public form traces under the getStatEx label.
  return getStatEx(sock, stat, sockOut, data, D::kLabels.getStatEx);
}

template <class D>
SI_RC SiSelSpecBase<D>::getStatEx(const SI_SOCK *sock, unsigned char *stat,
                                  const SI_SOCK **sockOut, const void **data, const char *func) {
  // Every accessor first finds the position, which each selector defines in its own way.
  unsigned pos;
  SI_RC rc = self()->locate(sock, func, &pos);
  if (rc != SI_OK)
    return rc;
  *stat = self()->statAt(pos, sock);
  // The stored socket and data are returned only when asked for.
  if (sockOut != nullptr)
    *sockOut = self()->sockAt(pos);
  if (data != nullptr)
    *data = self()->dataAt(pos);
  return SI_OK;
}

// Fails without touching *data when the socket is not a member.
template <class D> SI_RC SiSelSpecBase<D>::getData(const SI_SOCK *sock, const void **data) {
  unsigned pos;
  SI_RC rc = self()->locate(sock, D::kLabels.getData, &pos);
  if (rc == SI_OK)
    *data = self()->dataAt(pos);
  return rc;
}

template <class D> SI_RC SiSelSpecBase<D>::setData(const SI_SOCK *sock, const void *data) {
  unsigned pos;
  SI_RC rc = self()->locate(sock, D::kLabels.setData, &pos);
  // dataAt yields the stored field itself, so this assignment replaces the data of the member.
  if (rc == SI_OK)
    self()->dataAt(pos) = data;
  return rc;
}

// The position means what locate of the selector makes it mean: a slot number, or the descriptor
// for the select selector.
template <class D> SI_RC SiSelSpecBase<D>::getSocketPos(const SI_SOCK *sock, unsigned *pos) {
  return self()->locate(sock, D::kLabels.getSocketPos, pos);
}

// The accessors of every selector built in this file are instantiated here.
template class SiSelSpecBase<SISEL_POLL>;
#ifndef KUV_MACOS
template class SiSelSpecBase<SISEL_EPOLL>;
#endif
template class SiSelSpecBase<SISEL_SELECT>;
template class SiSelSpecBase<SISEL_SEL_NT>;

// ---- facade and factory --------------------------------------------------------------------

SI_SELECT_SET_TYPE SiSelGetSelectSetType(const unsigned char *impl) {
  if (SiInit(nullptr) != SI_OK)
    return SI_SEL_TYPE_UNKNOWN;
  // A null request, POLL or F_CONN picks the poll-style default of the platform.
  if (impl == nullptr || *impl == SISEL_IMPL::POLL || *impl == SISEL_IMPL::F_CONN) {
#if defined(KUV_MACOS)
    return SI_SEL_TYPE_POLL;
#else
    // SI_POLL_USE_STD_POLL at 1 selects poll; any other value selects epoll.
    return SI_POLL_USE_STD_POLL == 1 ? SI_SEL_TYPE_POLL : SI_SEL_TYPE_EPOLL;
#endif
  }
  // SELECT is the only other request that is known.
  if (*impl == SISEL_IMPL::SELECT)
    return SI_SEL_TYPE_SELECT;
  // Any other request is traced and mapped to SI_SEL_TYPE_UNKNOWN.
  SEL_TRC(1, "%s: invalid implementation type %d\n", "SiSelGetSelectSetType", int(*impl));
  return SI_SEL_TYPE_UNKNOWN;
}

// Gives the name of a set type for traces; unknown values print as SI_SEL_TYPE_UNKNOWN.
const char *SiSelGetTypeNameForSelectSetType(SI_SELECT_SET_TYPE type) {
  switch (type) {
  case SI_SEL_TYPE_POLL:
    return "SI_SEL_TYPE_POLL";
  case SI_SEL_TYPE_EPOLL:
    return "SI_SEL_TYPE_EPOLL";
  case SI_SEL_TYPE_SELECT:
    return "SI_SEL_TYPE_SELECT";
  case SI_SEL_TYPE_SEL_NT:
    return "SI_SEL_TYPE_SEL_NT";
  case SI_SEL_TYPE_SEL_NT_FC:
    return "SI_SEL_TYPE_SEL_NT_FC";
  default:
    return "SI_SEL_TYPE_UNKNOWN";
  }
}

// Gives the most sockets a selector of the requested kind accepts, or 0 when the kind is unknown.
unsigned SiSelGetMaxSocketNoForSelectSetType(const char *impl) {
  // The request is read as one unsigned byte, the same form SiSelGetSelectSetType takes.
  const unsigned char *request = reinterpret_cast<const unsigned char *>(impl);
  SI_SELECT_SET_TYPE type = SiSelGetSelectSetType(request);
  unsigned max = 0;
  switch (type) {
  case SI_SEL_TYPE_POLL:
    max = SISEL_POLL::MAX_SOCKETS;
    break;
#ifndef KUV_MACOS
  case SI_SEL_TYPE_EPOLL:
    max = SISEL_EPOLL::MAX_SOCKETS;
    break;
#endif
  case SI_SEL_TYPE_SELECT:
    max = SISEL_SELECT::MAX_SOCKETS;
    break;
  case SI_SEL_TYPE_SEL_NT:
    max = SISEL_SEL_NT::MAX_SOCKETS;
    break;
  default:
    break;
  }
  // The trace needs a trace file, since the lookup may run before one is set up.
  if (tf != nullptr)
    SEL_TRC(2, "%s: got select set type %d (%s), maxSockNo %u for pImpl %u\n",
            "SiSelGetMaxSocketNoForSelectSetType", int(type),
            SiSelGetTypeNameForSelectSetType(type), max,
            request != nullptr ? unsigned(*request) : 0u);
  return max;
}

// The facade owns its implementation and deletes it.
SISEL_IMPL::~SISEL_IMPL() { delete mSpec; }

// Builds the selector for the requested kind; the current one is replaced only when the new one
// exists.
SI_RC SISEL_IMPL::addSpecImpl(const unsigned char *impl) {
  SI_SELECT_SET_TYPE type = SiSelGetSelectSetType(impl);
  SISEL_SPEC *spec = nullptr;
  switch (type) {
  case SI_SEL_TYPE_POLL:
    spec = new (std::nothrow) SISEL_POLL();
    break;
#ifndef KUV_MACOS
  case SI_SEL_TYPE_EPOLL:
    spec = new (std::nothrow) SISEL_EPOLL();
    break;
#endif
  case SI_SEL_TYPE_SELECT:
    spec = new (std::nothrow) SISEL_SELECT();
    break;
  case SI_SEL_TYPE_SEL_NT:
    spec = new (std::nothrow) SISEL_SEL_NT();
    break;
  default:
    return SI_EINVAL;
  }
  // new (std::nothrow) gives null instead of throwing, so a failed allocation is reported here.
  if (spec == nullptr) {
    SEL_TRC(1, "%s: memory allocation (new) failed to create specialized class (%x)\n",
            "SiSelAddSpecImpl", impl != nullptr ? unsigned(*impl) : 0u);
    return SI_EMEMORY;
  }
  // The old implementation is deleted only after the new one was created.
  delete mSpec;
  mSpec = spec;
  return SI_OK;
}

// Returns a facade holding a selector of the requested kind, or null.
SISEL_IMPL *SISEL_IMPL::createSet(unsigned char *impl) {
  SISEL_IMPL *set = new (std::nothrow) SISEL_IMPL();
  if (set == nullptr) {
    SEL_TRC(1, "%s: failed to create select class\n", "SiSelCreateSet");
    return nullptr;
  }
  // A facade whose selector could not be built is deleted, so callers never see one without a
  // selector.
  if (set->addSpecImpl(impl) != SI_OK) {
    delete set;
    return nullptr;
  }
  return set;
}

// A facade without implementation accepts no operation.
#define SISEL_FORWARD(call)                                                                        \
  do {                                                                                             \
    if (mSpec == nullptr)                                                                          \
      return SI_EINVAL;                                                                            \
    return mSpec->call;                                                                            \
  } while (0)

// Each call forwards to the selector; without one it fails with SI_EINVAL, and the other forwards
// below do the same.
SI_RC SISEL_IMPL::init(unsigned maxSockNo) { SISEL_FORWARD(init(maxSockNo)); }
SI_RC SISEL_IMPL::set(const SI_SOCK *sock, unsigned char mode, const void *data,
                      unsigned char abs) {
  SISEL_FORWARD(set(sock, mode, data, abs));
}
SI_RC SISEL_IMPL::clear(const SI_SOCK *sock, unsigned char mode) {
  SISEL_FORWARD(clear(sock, mode));
}
SI_RC SISEL_IMPL::clearSet() { SISEL_FORWARD(clearSet()); }
SI_RC SISEL_IMPL::remove(const SI_SOCK *sock, unsigned char loopFlag) {
  SISEL_FORWARD(remove(sock, loopFlag));
}
SI_RC SISEL_IMPL::removeAll() { SISEL_FORWARD(removeAll()); }
SI_RC SISEL_IMPL::select(int timeoutMs, unsigned *countOut) {
  SISEL_FORWARD(select(timeoutMs, countOut));
}
SI_RC SISEL_IMPL::startLoop() { SISEL_FORWARD(startLoop()); }
SI_RC SISEL_IMPL::next(unsigned char *read, unsigned char *readPri, unsigned char *write,
                       const SI_SOCK **sock, const void **data) {
  SISEL_FORWARD(next(read, readPri, write, sock, data));
}
SI_RC SISEL_IMPL::getMode(const SI_SOCK *sock, unsigned char *mode) {
  SISEL_FORWARD(getMode(sock, mode));
}
SI_RC SISEL_IMPL::getStat(const SI_SOCK *sock, unsigned char *stat) {
  SISEL_FORWARD(getStat(sock, stat));
}
// Without a selector the limit is 0.
unsigned SISEL_IMPL::getMaxSockNo() { return mSpec != nullptr ? mSpec->getMaxSockNo() : 0; }
// Without a selector no socket is a member.
int SISEL_IMPL::isMember(const SI_SOCK *sock) {
  return mSpec != nullptr ? mSpec->isMember(sock) : 0;
}
SI_RC SISEL_IMPL::getData(const SI_SOCK *sock, const void **data) {
  SISEL_FORWARD(getData(sock, data));
}
SI_RC SISEL_IMPL::setData(const SI_SOCK *sock, const void *data) {
  SISEL_FORWARD(setData(sock, data));
}
// Without a selector nothing is dumped.
void SISEL_IMPL::dump(FILE *file) {
  if (mSpec != nullptr)
    mSpec->dump(file);
}

// ---- plain function interface ----------------------------------------------------------------

SI_RC SiSelNewSet(SISEL_IMPL **set, unsigned maxSockNo) {
  *set = SISEL_IMPL::createSet(nullptr);
  // The set uses the default kind, the same as a null request to SiSelGetSelectSetType.
  if (*set == nullptr)
    return SI_EMEMORY;
  // A set that fails init is deleted and *set set to null, so the caller gets a set only when it
  // is usable.
  SI_RC rc = (*set)->init(maxSockNo);
  if (rc != SI_OK) {
    delete *set;
    *set = nullptr;
  }
  return rc;
}

// A null pointer to the set pointer is accepted as a no-op.
SI_RC SiSelDestroySet(SISEL **set) {
  if (set == nullptr)
    return SI_OK;
  // *set is cleared before the delete, so the caller's pointer never refers to a freed set.
  SISEL *old = *set;
  *set = nullptr;
  // Deleting a null set does nothing.
  delete old;
  return SI_OK;
}

// Adds the bits of mode to those already requested for the socket.
SI_RC SiSelSet(SISEL_IMPL *set, const SI_SOCK *sock, unsigned char mode, const void *data) {
  return set->set(sock, mode, data, 0);
}
// Replaces the requested bits of the socket with mode.
SI_RC SiSelSetAbs(SISEL_IMPL *set, const SI_SOCK *sock, unsigned char mode, const void *data) {
  return set->set(sock, mode, data, 1);
}
SI_RC SiSelClear(SISEL_IMPL *set, const SI_SOCK *sock, unsigned char mode) {
  return set->clear(sock, mode);
}
SI_RC SiSelClearSet(SISEL_IMPL *set) { return set->clearSet(); }
// Removes with loopFlag 1, so the poll selector may compact its range.
SI_RC SiSelRemove(SISEL_IMPL *set, const SI_SOCK *sock) { return set->remove(sock, 1); }
SI_RC SiSelRemoveAll(SISEL_IMPL *set) { return set->removeAll(); }
SI_RC SiSelSelect(SISEL_IMPL *set, int timeoutMs, unsigned *countOut) {
  return set->select(timeoutMs, countOut);
}
SI_RC SiSelStartLoop(SISEL_IMPL *set) { return set->startLoop(); }
SI_RC SiSelNext(SISEL_IMPL *set, unsigned char *read, unsigned char *readPri,
                unsigned char *write, const SI_SOCK **sock, const void **data) {
  return set->next(read, readPri, write, sock, data);
}
SI_RC SiSelMode(SISEL_IMPL *set, const SI_SOCK *sock, unsigned char *mode) {
  return set->getMode(sock, mode);
}
SI_RC SiSelStat(SISEL_IMPL *set, const SI_SOCK *sock, unsigned char *stat) {
  return set->getStat(sock, stat);
}
// These plain forms call through set without testing it for null.
unsigned getMaxSockNo(SISEL_IMPL *set) { return set->getMaxSockNo(); }
int isMember(SISEL_IMPL *set, const SI_SOCK *sock) { return set->isMember(sock); }
SI_RC getData(SISEL_IMPL *set, const SI_SOCK *sock, const void **data) {
  return set->getData(sock, data);
}
SI_RC setData(SISEL_IMPL *set, const SI_SOCK *sock, const void *data) {
  return set->setData(sock, data);
}
void dump(SISEL_IMPL *set, FILE *file) { set->dump(file); }
