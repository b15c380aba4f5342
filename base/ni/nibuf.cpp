// Message buffers and buffered handles: allocation with heap accounting,
// references, duplicates and wrapped memory; the extension record of a
// buffered handle with its status, saved error, parameters, hooks and dumps.
#include "base/ni/nibuf.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/dptrc/dptrc.h"
#include "base/ni/niuxi.h"
#include "base/ni/nixxhs.h"
#include "flat/kuvcoding.h"
#include "krn/kuv/err.h"
#include "krn/kuv/errcp.h"

// Running total of the payload bytes of buffers from NiBufIAlloc, read and changed only under
// heap_section; the arithmetic goes through uint32_t, so a total that passes the int32_t range
// wraps instead of trapping.
int32_t nibuf_userHeapSize = 0;
// Zero means no limit. Set through NiBufISetParam; NiBufIAlloc only traces when the total is above
// it, while NiBufIAddToUserQueue answers NIEQUE_FULL once the total reaches it.
uint32_t nibufp_warnUserHeapSize = 0;
// Set to 1 by NiBufIInit when NIBUF_NEW_WRITE_FLAG_MODE_OFF exists; NiBufISelUpdate then asks the
// selector for write whenever the user wants write, known writable or not.
unsigned char nibuf_newWriteFlagModeOff = 0;
// Marker placed in mpReadyIn for a pong the caller waits on or for a passed handle; it is
// recognised by its address and every free path skips it.
NIBUFFER NIPING_BUFFER = {};

namespace {

const char kModule[] = "base/ni/nibuf";

// Usable before the layer starts and after it ends: buffers may be freed by
// their holders at any time.
THR_MTX ref_section = PTHREAD_MUTEX_INITIALIZER;
// Both sections start statically initialised, so buffers can be allocated and freed before
// NiBufIInit runs.
THR_MTX heap_section = PTHREAD_MUTEX_INITIALIZER;
// True between NiBufIInit and NiBufIExit, so repeated NiBufIInit calls initialise the sections
// only once.
bool sections_made = false;

// Run once by NiBufIExit; installed together with pExtProcOpCodeFunc by NiBufISetExtFunc2, which
// refuses a second setting.
NIBUF_EXT_EXIT_FUNC pExtExitFunc = nullptr;

// A negative delta subtracts through the unsigned sum: a total of 100 with delta -40 becomes 60.
// Returns the total as it stood right after the change.
int32_t heap_add(int64_t delta) {
  ThrMtxLock(&heap_section);
  nibuf_userHeapSize = static_cast<int32_t>(static_cast<uint32_t>(nibuf_userHeapSize) + static_cast<uint32_t>(delta));
  int32_t now = nibuf_userHeapSize;
  ThrMtxUnlock(&heap_section);
  return now;
}

void release_own(NIBUFFER **ppBuffer, const char *func);

} // namespace

// Consulted by NiBufIProcMsg for opcodes this file does not handle itself; an answer of NIEINVAL
// there means the opcode was not the extension's either.
NIBUF_EXT_OPCODE_FUNC pExtProcOpCodeFunc = nullptr;


// Reading under the lock keeps the value consistent with a concurrent heap_add.
int32_t NiBufIHeapSize(void) {
  ThrMtxLock(&heap_section);
  int32_t now = nibuf_userHeapSize;
  ThrMtxUnlock(&heap_section);
  return now;
}

// ---- message buffers ---------------------------------------------------------------------

NI_RC NiBufIAlloc(NIBUFFER **ppBuffer, uint32_t length, const char *name) {
  static const char func[] = "NiBufIAlloc";
  // The size is refused before any accounting, so a refused request leaves the heap total
  // untouched.
  if (length > NIBUF_MAXALLOC) {
    NiIErrSet(NIETOO_BIG, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: required size too big (%d>%d)", func,
              static_cast<int>(length), NIBUF_MAXALLOC);
    NiITrcErr(kModule, __LINE__, nullptr, "%s: called with len %d > NIBUF_MAXALLOC (%d)\n", func,
              static_cast<int>(length), NIBUF_MAXALLOC);
    return NIETOO_BIG;
  }
  // The check uses the total before this allocation, so the warning comes on the first allocation
  // after the limit was passed, and the allocation still goes on.
  ThrMtxLock(&heap_section);
  const uint32_t limit = nibufp_warnUserHeapSize;
  if (limit != 0 && static_cast<uint32_t>(nibuf_userHeapSize) > limit)
    NiITrc(2, &tf, "%s: Heap-space %u exhausted by %u bytes\n", func, limit,
           static_cast<uint32_t>(nibuf_userHeapSize) - limit);
  // Counted before malloc and taken back on failure, so the total never misses a buffer that
  // exists.
  nibuf_userHeapSize = static_cast<int32_t>(static_cast<uint32_t>(nibuf_userHeapSize) + length);
  ThrMtxUnlock(&heap_section);

  // Header and payload come from one block: for length 100 the block is sizeof(NIBUFFER) + 100
  // bytes and the payload starts right behind the header.
  const size_t bytes = sizeof(NIBUFFER) + length;
  NIBUFFER *b = static_cast<NIBUFFER *>(malloc(bytes));
  *ppBuffer = b;
  if (b == nullptr) {
    heap_add(-static_cast<int64_t>(length));
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: malloc failed for %d bytes", func,
              static_cast<int>(bytes));
    NiITrcErr(kModule, __LINE__, nullptr, "%s: malloc failed for %d bytes (errno=%d)\n", func, static_cast<int>(bytes),
              errno);
    return NIEINTERN;
  }
  // Only the header is zeroed; the payload bytes are left as malloc gave them.
  memset(b, 0, sizeof(NIBUFFER));
  b->space = reinterpret_cast<unsigned char *>(b + 1);
  b->data = b->space;
  b->spaceLen = static_cast<int32_t>(length);
  b->type = NIBUF_OWN;
  // The single reference belongs to the caller; NiBufDup adds more and NiBufFree removes them.
  b->refCount = 1;
  NiITrc(3, &tf, "%s: malloc %s, to %d bytes\n", func, name != nullptr ? name : "(unspecified)",
         static_cast<int>(length));
  return KUV_O_K;
}

// Checks the caller's arguments, then stores the free function that release_own calls instead of
// free when the last reference goes.
NI_RC NiBufAlloc2(NIBUFFER **ppBuffer, int length, const char *name, NIBUF_FREE_FUNC freeFunc) {
  static const char func[] = "NiBufAlloc2";
  if (ppBuffer == nullptr)
    return NiIParamInvalid(kModule, func, "ppBuffer == NULL");
  if (length < 0)
    return NiIParamInvalid(kModule, func, "length < 0");
  NIBUFFER *b = nullptr;
  NI_RC rc = NiBufIAlloc(&b, static_cast<uint32_t>(length), name);
  if (rc != KUV_O_K)
    return rc;
  b->freeFunc = freeFunc;
  *ppBuffer = b;
  return KUV_O_K;
}

NI_RC NiBufAlloc(NIBUFFER **ppBuffer, int length, const char *name) {
  return NiBufAlloc2(ppBuffer, length, name, nullptr);
}

namespace {

// Gives one reference of an own buffer back.
void release_own(NIBUFFER **ppBuffer, const char *func) {
  // Gives back one reference; a count already at 0 is treated as the last one.
  NIBUFFER *b = *ppBuffer;
  ThrMtxLock(&ref_section);
  const int left = b->refCount > 0 ? --b->refCount : 0;
  ThrMtxUnlock(&ref_section);
  *ppBuffer = nullptr;
  // Other holders remain: only the caller's pointer is cleared and the block stays alive.
  if (left > 0) {
    NiITrc(2, &tf, "%s: ref %d for buf %p\n", func, left, static_cast<void *>(b));
    return;
  }
  if (b->freeFunc != nullptr) {
    // The block is handed over as a fresh buffer (one reference, empty, data at the start of its
    // space) so the free function may reuse it as it is. Its bytes stay counted in the heap total,
    // since only the branch below subtracts them.
    b->refCount = 1;
    b->len = 0;
    b->data = b->space;
    // The free function gets a pointer to a local copy: the caller's pointer is already null, and
    // whatever the function stores stays away from it.
    NIBUFFER *local = b;
    b->freeFunc(&local);
    return;
  }
  // For own buffers spaceLen is the length given to NiBufIAlloc, so this undoes exactly what the
  // allocation added.
  heap_add(-static_cast<int64_t>(b->spaceLen));
  free(b);
}

} // namespace

void NiBufFree(NIBUFFER **ppBuffer) {
  static const char func[] = "NiBufFree";
  if (ppBuffer == nullptr) {
    NiIParamInvalid(kModule, func, "ppBuffer == NULL");
    return;
  }
  NIBUFFER *b = *ppBuffer;
  if (b == nullptr)
    return;
  // The buffer's type decides who owns the memory: a duplicate only borrows its base, a wrapped
  // buffer belongs to its free function, and an own buffer to this layer or its free function.
  switch (b->type) {
  case NIBUF_DUP: {
    // A duplicate holds one reference of its base: that reference is given back first, then only
    // the duplicate's header is freed.
    NIBUFFER *base = b->base;
    NiBufFree(&base);
    free(b);
    *ppBuffer = nullptr;
    return;
  }
  case NIBUF_WRAPPED: {
    // Duplicates hold references of a wrapped buffer too: the wrapper's free
    // function runs only when the last holder lets go.
    ThrMtxLock(&ref_section);
    const int left = b->refCount > 0 ? --b->refCount : 0;
    ThrMtxUnlock(&ref_section);
    if (left > 0) {
      NiITrc(2, &tf, "%s: ref %d for buf %p\n", func, left, static_cast<void *>(b));
      *ppBuffer = nullptr;
      return;
    }
    // The last holder resets the count to 1 and hands the caller's pointer to the wrapper's free
    // function, which then owns both the header and the wrapped memory.
    b->refCount = 1;
    b->freeFunc(ppBuffer);
    return;
  }
  case NIBUF_OWN:
    release_own(ppBuffer, func);
    return;
  default:
    // A type that is none of the three is freed as a bare header, its space untouched.
    free(b);
    *ppBuffer = nullptr;
    return;
  }
}

void NiBufFree2(NIBUFFER **ppBuffer) {
  static const char func[] = "NiBufFree2";
  if (ppBuffer == nullptr) {
    NiIParamInvalid(kModule, func, "ppBuffer == NULL");
    return;
  }
  if (*ppBuffer == nullptr) {
    NiIParamInvalid(kModule, func, "*ppBuffer == NULL");
    return;
  }
  // Clearing the free function makes the last release give the memory back to the heap instead of
  // handing it to the free function; wrapped buffers and duplicates keep theirs.
  if ((*ppBuffer)->type == NIBUF_OWN)
    (*ppBuffer)->freeFunc = nullptr;
  NiBufFree(ppBuffer);
}

NI_RC NiBufWrap(NIBUFFER **ppBuffer, void *pData, int length, int spaceLen, NIBUF_FREE_FUNC pFreeFunc,
                void *pUserPtr) {
  static const char func[] = "NiBufWrap";
  if (ppBuffer == nullptr)
    return NiIParamInvalid(kModule, func, "ppBuffer == NULL");
  if (pData == nullptr)
    return NiIParamInvalid(kModule, func, "pData == NULL");
  if (pFreeFunc == nullptr)
    return NiIParamInvalid(kModule, func, "pFreeFunc == NULL");
  if (length < 0)
    return NiIParamInvalid(kModule, func, "length < 0");
  if (spaceLen < 0)
    return NiIParamInvalid(kModule, func, "spaceLen < 0");
  // A length above the room is reported as NIETOO_BIG rather than as an invalid parameter.
  if (spaceLen < length) {
    NiIParamInvalid(kModule, func, "length > spaceLen");
    return NIETOO_BIG;
  }
  NIBUFFER *b = nullptr;
  // The header comes from NiBufIAlloc with a payload of 0, so wrapping adds nothing to the heap
  // total.
  NI_RC rc = NiBufIAlloc(&b, 0, "NiBufadm");
  if (rc != KUV_O_K)
    return rc;
  // Example: pData with length 10 and spaceLen 16 gives 10 bytes of data in 16 bytes of room, data
  // starting at pData.
  b->space = b->data = static_cast<unsigned char *>(pData);
  b->len = length;
  b->spaceLen = spaceLen;
  b->type = NIBUF_WRAPPED;
  b->freeFunc = pFreeFunc;
  b->userPtr = pUserPtr;
  *ppBuffer = b;
  return KUV_O_K;
}

void *NiBufUnWrap(NIBUFFER **ppBuffer) {
  static const char func[] = "NiBufUnWrap";
  if (ppBuffer == nullptr) {
    NiIParamInvalid(kModule, func, "ppBuffer == NULL");
    return nullptr;
  }
  if (*ppBuffer == nullptr) {
    NiIParamInvalid(kModule, func, "*ppBuffer == NULL");
    return nullptr;
  }
  NIBUFFER *b = *ppBuffer;
  // Only wrapped buffers can be unwrapped; any other type gives null and the buffer stays with the
  // caller.
  if (b->type != NIBUF_WRAPPED)
    return nullptr;
  void *space = b->space;
  // The header is released with free directly: its accounted size was 0, so the heap total needs
  // no change, and the wrapper's free function is not called because the memory goes back to the
  // caller.
  free(b);
  *ppBuffer = nullptr;
  return space;
}

NI_RC NiBufDup(NIBUFFER **ppBufferTo, NIBUFFER *pBufferFrom) {
  static const char func[] = "NiBufDup";
  if (ppBufferTo == nullptr)
    return NiIParamInvalid(kModule, func, "ppBufferTo == NULL");
  if (pBufferFrom == nullptr)
    return NiIParamInvalid(kModule, func, "pBufferFrom == NULL");
  // A duplicate of a duplicate points at the original base, so duplicates are never chained more
  // than one level deep.
  NIBUFFER *base = pBufferFrom->type == NIBUF_DUP ? pBufferFrom->base : pBufferFrom;
  if (base->type != NIBUF_OWN && base->type != NIBUF_WRAPPED)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: invalid type %d", func,
                     base->type);
  NIBUFFER *d = nullptr;
  NI_RC rc = NiBufIAlloc(&d, 0, "NiBufadm");
  if (rc != KUV_O_K)
    return rc;
  // Counting the new reference and copying the header under the same lock keeps the copy
  // consistent with a concurrent release of the base.
  ThrMtxLock(&ref_section);
  const int before = base->refCount++;
  // The copy takes the base's data and len, so a duplicate can be read and advanced without moving
  // the base's view of the bytes.
  memcpy(d, base, sizeof(NIBUFFER));
  ThrMtxUnlock(&ref_section);
  NiITrc(2, &tf, "%s: ref %d for buf %p\n", func, before, static_cast<void *>(base));
  // Type, base and links copied from the base are overwritten: the duplicate is not linked into
  // any queue.
  d->type = NIBUF_DUP;
  d->base = base;
  d->next = d->prev = nullptr;
  *ppBufferTo = d;
  return KUV_O_K;
}

void *NiBufGetPtr(NIBUFFER *pBuffer) {
  if (pBuffer == nullptr) {
    NiIParamInvalid(kModule, "NiBufGetPtr", "pBuffer == NULL");
    return nullptr;
  }
  // Only NiBufWrap sets userPtr; for other buffers it is null, since NiBufIAlloc zeroes the
  // header.
  return pBuffer->userPtr;
}

NI_RC NiBufICallAlloc(NITAB *pHdl, NI_XHDL *pXhdl, NIBUFFER **ppBuffer, int length, const char *name) {
  static const char func[] = "NiBufICallAlloc";
  // The handle's own allocator may return a buffer of any size, so its result is checked against
  // the requested length below.
  NI_ALLOC_FUNC alloc = pXhdl->mpAllocFunc != nullptr ? pXhdl->mpAllocFunc : NiBufAlloc;
  NI_RC rc = alloc(ppBuffer, length, name);
  if (rc != KUV_O_K)
    return rc;
  NIBUFFER *b = *ppBuffer;
  // Accepted buffers start empty with data at the start of their space, whatever the allocator
  // left there.
  if (b != nullptr && b->spaceLen >= length) {
    b->data = b->space;
    b->len = 0;
    return KUV_O_K;
  }
  // An allocator that reported success but returned null counts as a buffer of 0 bytes.
  const int have = b != nullptr ? b->spaceLen : 0;
  NiIErrSet(NIETOO_BIG, kModule, __LINE__, NI_TRC_NONE, pHdl->mppTrcFile, nullptr,
            "%s: retured buffer too small (%d<%d)", func, have, length);
  char peer[NI_NODEADDR_STR_LEN + 1];
  NiAddrToStr(&pHdl->con.mPeerAddr, peer, NI_NODEADDR_STR_LEN, 1);
  uint16_t local = 0;
  NiIGetSockName(pHdl, &pHdl->con.mSocket, nullptr, &local, nullptr, 0);
  NiITrcErr(kModule, __LINE__, pHdl->mppTrcFile, "%s: allocfunc returned small buffer (%d<%d;hdl %d;peer=%s;local=%d)\n",
            func, have, length, pHdl->mHdl, peer, static_cast<int>(ntohs(local)));
  // The small buffer is freed here, so on NIETOO_BIG the caller's pointer is null.
  NiBufFree(ppBuffer);
  return NIETOO_BIG;
}

NI_RC NiBufICopyTo(NITAB *pHdl, NI_XHDL *pXhdl, NIBUFFER **ppBuffer, const unsigned char *data, int length) {
  static const char func[] = "NiBufICopyTo";
  NIBUFFER *b = *ppBuffer;
  // Bytes already lying inside the buffer's space are not copied; data and len are just moved onto
  // them. Example: space of 100 bytes, data at offset 20 with length 30 gives data at offset 20,
  // len 30.
  if (b != nullptr && data >= b->space && length >= 0 && data + length <= b->space + b->spaceLen) {
    b->data = const_cast<unsigned char *>(data);
    b->len = length;
    NiIHdlTrc(pHdl, 3, "%s: Adjusting data in NIBUF len=%d\n", func, length);
    return KUV_O_K;
  }
  // A buffer too small for the new bytes is replaced; one large enough is reused and its old
  // contents overwritten.
  if (b != nullptr && b->spaceLen < length)
    NiBufFree(ppBuffer);
  if (*ppBuffer == nullptr) {
    NI_RC rc = NiBufICallAlloc(pHdl, pXhdl, ppBuffer, length, "NIBUF");
    if (rc != KUV_O_K)
      return rc;
  }
  b = *ppBuffer;
  b->data = b->space;
  b->len = length;
  if (length > 0)
    memmove(b->data, data, static_cast<size_t>(length));
  NiIHdlTrc(pHdl, 3, "%s: save data in NIBUF len=%d\n", func, length);
  return KUV_O_K;
}

NI_RC NiBufIGetParam(NI_PARAM_DATA *pParamData, unsigned char *pHandled) {
  *pHandled = 0;
  if (pParamData->param != NIP_BUF_WARN_HEAP)
    return KUV_O_K;
  *pHandled = 1;
  pParamData->datatype = NI_DT_UINT;
  pParamData->value.uint_val = nibufp_warnUserHeapSize;
  return KUV_O_K;
}

NI_RC NiBufISetParam(NI_PARAM_DATA *pParamData, unsigned char *pHandled) {
  static const char func[] = "NiBufISetParam";
  *pHandled = 0;
  if (pParamData->param != NIP_BUF_WARN_HEAP)
    return KUV_O_K;
  *pHandled = 1;
  // Only an unsigned value is taken; with pHandled already 1 the caller sees the parameter as this
  // module's even when the type is wrong.
  if (pParamData->datatype != NI_DT_UINT)
    return NiIParamInvalid(kModule, func, "pParamData->datatype != NI_DT_UINT");
  nibufp_warnUserHeapSize = pParamData->value.uint_val;
  NiITrc(2, &tf, "%s: set max heap to %d\n", func, static_cast<int>(nibufp_warnUserHeapSize));
  return KUV_O_K;
}

// ---- start and end of the layer ----------------------------------------------------------

NI_RC NiBufIInit(void) {
  // Sections are initialised once per NiBufIInit/NiBufIExit pair.
  if (!sections_made) {
    ThrMtxInit(&ref_section, "NI ref section");
    ThrMtxInit(&heap_section, "NI heap section");
    sections_made = true;
  }
  // Only the variable's presence counts; any value, the empty one included, switches the mode.
  if (getenv("NIBUF_NEW_WRITE_FLAG_MODE_OFF") != nullptr) {
    nibuf_newWriteFlagModeOff = 1;
    NiITrc(1, &tf, "NiBufIInit: Write-Mode switched off\n");
  }
  return KUV_O_K;
}

NI_RC NiBufIExit(void) {
  // The extension's exit function runs before the sections go away, so it may still free buffers
  // under the locks.
  if (pExtExitFunc != nullptr)
    pExtExitFunc();
  if (sections_made) {
    ThrMtxDelete(&ref_section);
    ThrMtxDelete(&heap_section);
    // Holders may still free their buffers after NI ended.
    ref_section = PTHREAD_MUTEX_INITIALIZER;
    heap_section = PTHREAD_MUTEX_INITIALIZER;
    sections_made = false;
  }
  return KUV_O_K;
}

// ---- the extension ---------------------------------------------------------------------------

NI_XHDL_OPS bufHdlOps = {NiBufIClose, NiBufIRead, NiBufIWrite, NiBufIGetHdlParam, NiBufISetHdlParam, NiBufICheck};

// ---- buffered handles in select sets ----------------------------------------------------------

namespace {

constexpr unsigned char kSelRead = SISEL::READ;
constexpr unsigned char kSelWrite = SISEL::WRITE;
constexpr unsigned char kSelConnect = NISEL::CONNECT;

// An SSL handshake is running: nothing the caller writes can go out.
bool ssl_blocks_write(const NITAB *h) {
  // TLS is active but not yet connected: a write now would go into the handshake, so callers hold
  // write interest back.
  return (h->mSSLState & NI_SSL_ACTIVE) != 0 && (h->mSSLState & NI_SSL_CONNECTED) == 0;
}

// The selector's mode for NI bits: read brings the priority-read bit.
unsigned char sock_mode(unsigned char bits) {
  // Only the read and write bits reach the selector, and read brings the priority-read bit:
  // READ|CONNECT gives READ|READ_PRI.
  bits &= kSelRead | kSelWrite;
  return (bits & kSelRead) != 0 ? static_cast<unsigned char>(bits | SISEL::READ_PRI) : bits;
}

char bit_char(unsigned char bits, unsigned char bit, char c) { return (bits & bit) != 0 ? c : '-'; }

NI_RC other_set(NITAB *pHdl, NI_XHDL *x, NISEL_IMPL *pSet, const char *func) {
  // A handle belongs to at most one set; a handle in no set is accepted for any set.
  if (x->mpSel == nullptr || x->mpSel == pSet)
    return KUV_O_K;
  NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: invalid set (%p<>%p) for hdl %d\n", func,
            static_cast<void *>(static_cast<NISEL *>(x->mpSel)), static_cast<void *>(static_cast<NISEL *>(pSet)),
            pHdl->mHdl);
  return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s:  invalid set (%p<>%p)",
                   func, static_cast<void *>(static_cast<NISEL *>(x->mpSel)),
                   static_cast<void *>(static_cast<NISEL *>(pSet)));
}

// The handle's position in its set's selector into the ready list, or out.
NI_RC ready_list(NITAB *pHdl, NI_XHDL *x, bool insert, const char *func) {
  NISEL_IMPL *set = x->mpSel;
  unsigned pos = 0;
  // The ready list is indexed by the socket's position in the selector, so that position is looked
  // up first.
  SI_RC sirc = set->getSpecImpl()->getSocketPos(&pHdl->con.mSocket, &pos);
  if (sirc != SI_OK) {
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: getSocketPos failed (sirc=%d;hdl %d)\n", func, sirc,
              pHdl->mHdl);
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr,
                     "%s: getSocketPos failed for hdl %d (rc=%d)", func, pHdl->mHdl, sirc);
  }
  if (insert)
    set->listInsert(&set->readyList, static_cast<int>(pos));
  else
    set->listRemove(&set->readyList, static_cast<int>(pos));
  return KUV_O_K;
}

// A failure met while working off an event: saved for the caller's next call.
NI_RC save_failure(NITAB *pHdl, NI_XHDL *x, NI_RC rc) { return NiBufISetError(pHdl, x, rc); }

} // namespace

// Works out from the buffered state both what the selector must watch the socket for (mSetMode)
// and what the user is told is ready (mUserStat), then brings the selector and its ready list in
// line with them. Every change of queues, buffers, handshake or writability calls it.
NI_RC NiBufISelUpdate(NITAB *pHdl, NI_XHDL *x, const void *data, unsigned char forceSet, unsigned char forceRemove) {
  static const char func[] = "NiBufISelUpdate";
  NiIHdlTrc(pHdl, 2,
            ">>> %s: hdl %d mStat %x SetMode %x UserStat %x UserMode %x forceSet %x forceRemove %x SSLState %x\n", func,
            pHdl->mHdl, x->mStat, x->mSetMode, x->mUserStat, x->mUserMode, forceSet, forceRemove, pHdl->mSSLState);
  NiBufIDumpHdlInfo(pHdl, x, 3, 0, 1, 1, 0);
  // Old values are kept to see below whether the selector or the ready list must change.
  const unsigned char oldMode = x->mSetMode, oldStat = x->mUserStat;
  unsigned char mode = 0, stat = 0;
  if (x->mStat == NIBUF_STAT_ERR) {
    // A saved error makes the handle ready for both read and write so that the user's next call
    // meets the error; the mask below keeps only what the user asked for.
    stat = kSelRead | kSelWrite;
  } else {
    const bool hs = x->mHandshake != 0;
    const bool connWait = pHdl->mType == NI_CONN_WAIT;
    const bool sslBlocks = ssl_blocks_write(pHdl);
    // A waiting message or marker makes the handle ready without polling: CONNECT when it stands
    // for a passed handle, READ otherwise.
    if (x->mpReadyIn != nullptr)
      stat = x->mpAcceptedHdl != nullptr ? kSelConnect : kSelRead;
    else if (x->mpFragIn != nullptr || hs || (x->mUserMode & (kSelRead | kSelConnect)) != 0)
      mode |= kSelRead;
    if ((pHdl->mSSLState & NI_SSL_READ) != 0)
      mode |= kSelRead;
    const bool queued = x->mpOutQueue != nullptr;
    // In the older mode user write interest always polls the socket; otherwise it polls only while
    // the handle is not known writable, and not while a TLS handshake runs.
    if (nibuf_newWriteFlagModeOff == 1) {
      if (x->mpCurrOut != nullptr || connWait || (!hs && (queued || (x->mUserMode & kSelWrite) != 0)))
        mode |= kSelWrite;
    } else if (x->mpCurrOut != nullptr || connWait ||
               (!hs && (queued || ((x->mUserMode & kSelWrite) != 0 && x->mWritable == 0)))) {
      if (sslBlocks)
        NiIHdlTrc(pHdl, 2, "%s: want WRITE but SSL HS ongoing\n", func);
      else
        mode |= kSelWrite;
    }
    // The TLS layer can need write even while nothing of the caller's is pending.
    if ((pHdl->mSSLState & NI_SSL_WRITE) != 0)
      mode |= kSelWrite;
    // A handle marked writable by a write event is reported ready for write only with an empty
    // queue, no handshake and no connect pending, since a write would otherwise only be queued.
    if (x->mWritable == 1 && !queued && !hs && !connWait) {
      if (sslBlocks)
        NiIHdlTrc(pHdl, 2, "%s: hdl not writable, SSL HS ongoing\n", func);
      else
        stat |= kSelWrite;
    }
  }
  // Only what the user asked for is reported: stat READ with user mode WRITE gives 0.
  stat &= x->mUserMode;
  x->mSetMode = mode;
  x->mUserStat = stat;
  NiIHdlTrc(pHdl, 3, "%s: SetMode %x UserStat %x UserMode %x\n", func, mode, stat, x->mUserMode);

  NI_RC rc = KUV_O_K;
  if (x->mpSel == nullptr) {
    NiIHdlTrc(pHdl, 2, "%s: skip setting mode/stat, handle not in select set\n", func);
    // Without a selector nothing is applied, and mSetMode is 0 to match what the socket is watched
    // for.
    x->mSetMode = 0;
  } else {
    NISEL_IMPL *set = x->mpSel;
    NiIHdlTrc(pHdl, 2, "%s: update mode: oldMode %x mSetMode %x\n", func, oldMode, mode);
    // The selector is touched only when the mode changed or a set is forced, never on a forced
    // removal, which only takes the handle off the ready list.
    if (forceRemove != 1 && (mode != oldMode || forceSet == 1)) {
      NiIHdlTrc(pHdl, 2, "%s: new MODE %c%c (%c%c) for hdl %d in set%s\n", func, bit_char(mode, kSelRead, 'r'),
                bit_char(mode, kSelWrite, 'w'), bit_char(oldMode, kSelRead, 'r'), bit_char(oldMode, kSelWrite, 'w'),
                pHdl->mHdl, set->name);
      SI_RC sirc = set->getSpecImpl()->set(&pHdl->con.mSocket, sock_mode(mode), data, 1);
      if (sirc != SI_OK) {
        set->setError(sirc, func, pHdl->mHdl);
        rc = NIEINTERN;
      }
    }
    if (rc == KUV_O_K) {
      const bool change = oldStat != stat;
      // Worked cases: old stat 0, new READ inserts; old READ, new 0 removes; old READ, new WRITE
      // changes the stat but the handle stays in the list, so neither is done.
      const bool insert = (forceSet == 1 && stat != 0) || (change && oldStat == 0);
      const bool remove = (forceRemove == 1 && oldStat != 0) || (change && stat == 0);
      NiIHdlTrc(pHdl, 2, "%s: update status: statChange %x insertBuf %x removeBuf %x\n", func, change, insert,
                remove);
      if (insert || remove) {
        if (forceRemove != 1)
          NiIHdlTrc(pHdl, 2, "%s: new STAT %c%c%c (%c%c%c) for hdl %d in set%s\n", func,
                    bit_char(stat, kSelRead, 'r'), bit_char(stat, kSelWrite, 'w'), bit_char(stat, kSelConnect, 'c'),
                    bit_char(oldStat, kSelRead, 'r'), bit_char(oldStat, kSelWrite, 'w'),
                    bit_char(oldStat, kSelConnect, 'c'), pHdl->mHdl, set->name);
        rc = ready_list(pHdl, x, insert, func);
      }
    }
  }
  NiIHdlTrc(pHdl, 2, "<<< %s: hdl %d(%d, %s) SetMode %x UserStat %x UserMode %x\n", func, pHdl->mHdl, rc,
            NiIErrorName(rc, nullptr), x->mSetMode, x->mUserStat, x->mUserMode);
  return rc;
}

NI_RC NiBufISelSet(NITAB *pHdl, NI_XHDL *x, NISEL_IMPL *pSet, unsigned char mode, const void *data,
                   unsigned char abs) {
  static const char func[] = "NiBufISelSet";
  NiIHdlTrc(pHdl, 2, "%s: flags %x (abs %x) for hdl %d\n", func, mode, abs, pHdl->mHdl);
  NI_RC rc = other_set(pHdl, x, pSet, func);
  if (rc != KUV_O_K)
    return rc;
  if (x->mpSel != nullptr) {
    // abs 1 replaces the user's mode; otherwise the new bits are added to those already set.
    x->mUserMode = abs == 1 ? mode : static_cast<unsigned char>(x->mUserMode | mode);
    return NiBufISelUpdate(pHdl, x);
  }
  NiIHdlTrc(pHdl, 3, "%s: add hdl %d to set%s\n", func, pHdl->mHdl, pSet->name);
  x->mpSel = pSet;
  x->mUserMode = mode;
  // Joining forces the selector's mode and the ready list even when the computed values equal the
  // old ones.
  rc = NiBufISelUpdate(pHdl, x, data, 1, 0);
  if (rc != KUV_O_K) {
    // Not joined: the socket may be missing from the selector.
    x->mpSel = nullptr;
    x->mUserMode = 0;
    x->mUserStat = 0;
    x->mSetMode = 0;
  }
  return rc;
}

NI_RC NiBufISelClear(NITAB *pHdl, NI_XHDL *x, NISEL_IMPL *pSet, unsigned char mode) {
  static const char func[] = "NiBufISelClear";
  NiIHdlTrc(pHdl, 2, "%s: flags %x for hdl %d\n", func, mode, pHdl->mHdl);
  NI_RC rc = other_set(pHdl, x, pSet, func);
  if (rc != KUV_O_K)
    return rc;
  // Only the given bits are cleared; the handle stays in the set even when no bits are left.
  x->mUserMode &= static_cast<unsigned char>(~mode);
  return NiBufISelUpdate(pHdl, x);
}

NI_RC NiBufISelRemove(NITAB *pHdl, NI_XHDL *x, NISEL_IMPL *pSet, unsigned char) {
  static const char func[] = "NiBufISelRemove";
  NiIHdlTrc(pHdl, 2, "%s: all flags %x for hdl %d\n", func, x->mUserMode, pHdl->mHdl);
  NI_RC rc = other_set(pHdl, x, pSet, func);
  if (rc != KUV_O_K)
    return rc;
  NiIHdlTrc(pHdl, 3, "%s: remove hdl %d from set%s\n", func, pHdl->mHdl, pSet->name);
  // With the user's mode 0 and a forced removal, the update takes the handle off the ready list;
  // the set is forgotten only when that worked.
  x->mUserMode = 0;
  rc = NiBufISelUpdate(pHdl, x, nullptr, 0, 1);
  if (rc == KUV_O_K)
    x->mpSel = nullptr;
  return rc;
}

NI_RC NiBufISelGetMode(NITAB *pHdl, NI_XHDL *x, NISEL_IMPL *pSet, unsigned char *pMode) {
  NI_RC rc = other_set(pHdl, x, pSet, "NiBufISelGetMode");
  if (rc == KUV_O_K)
    *pMode = x->mUserMode;
  return rc;
}

NI_RC NiBufISelGetStat(NITAB *pHdl, NI_XHDL *x, NISEL_IMPL *pSet, unsigned char *pStat) {
  NI_RC rc = other_set(pHdl, x, pSet, "NiBufISelGetStat");
  if (rc == KUV_O_K)
    *pStat = x->mUserStat;
  return rc;
}

unsigned char NiBufISelIsMember(NITAB *, NI_XHDL *x, NISEL_IMPL *pSet) {
  // A handle in no set is no member of any set, even when pSet is null.
  return x->mpSel != nullptr && x->mpSel == pSet ? 1 : 0;
}

void NiBufISelDump(NITAB *, NI_XHDL *, FILE *file) { fputs(" buf", file); }

// Works off one selector event: first a TLS state check, then a pending connect and the out-queue
// on write, then one read on read. Failures are saved as the handle's error so that the user's
// next call returns them.
NI_RC NiBufISelProcess(NITAB *pHdl, NI_XHDL *x, NISEL_IMPL *, unsigned, unsigned char readable,
                       unsigned char writable) {
  static const char func[] = "NiBufISelProcess";
  NiIHdlTrc(pHdl, 2, "%s: hdl %d process %c%c (mType=%x, SSLState %x)\n", func, pHdl->mHdl, readable ? 'r' : '-',
            writable ? 'w' : '-', pHdl->mType, pHdl->mSSLState);
  if (pHdl->con.mpLayer != nullptr) {
    NI_RC rc = pHdl->con.mpLayer->checkState(pHdl, func, __LINE__);
    // A timeout means the TLS layer is still busy, not a failure.
    if (rc != KUV_O_K && rc != NIETIMEOUT)
      return save_failure(pHdl, x, rc);
  }
  // Plain connections, and TLS ones after their handshake, may read and write.
  const bool sslOpen = pHdl->mSSLState == 0 || (pHdl->mSSLState & NI_SSL_CONNECTED) != 0;
  if (writable && x->mStat != NIBUF_STAT_ERR) {
    if (pHdl->mType == NI_CONN_WAIT) {
      NI_RC rc = NiICheckPendConnection(pHdl, 0, 1);
      // A write event while the connect still runs: only the selector is brought up to date.
      if (rc == NIETIMEOUT) {
        DpTrcWarnAt(*NiIHdlTf(pHdl), kModule, __LINE__, "%s: hdl %d connection still in progress after write event\n",
                    func, pHdl->mHdl);
        return NiBufISelUpdate(pHdl, x);
      }
      if (rc != KUV_O_K)
        return save_failure(pHdl, x, rc == NIESERV_USED ? NIECONN_REFUSED : rc);
    }
    if (sslOpen) {
      if (x->mpOutQueue != nullptr || x->mpCurrOut != nullptr || x->mHandshake != 0) {
        // Queued output, or a running handshake, is worked off with no wait; the handle counts as
        // writable after this even when some stayed queued.
        NI_RC rc = NiBufIEmptyOutQueue(pHdl, x, 0);
        if (rc != KUV_O_K && rc != NIETIMEOUT)
          return save_failure(pHdl, x, rc);
      }
      x->mWritable = 1;
    }
  }
  // A message or a passed handle already waiting is never replaced by a new read.
  if (readable && sslOpen && x->mStat != NIBUF_STAT_ERR && x->mpReadyIn == nullptr && x->mpAcceptedHdl == nullptr) {
    NI_RC rc = NiBufIIn(pHdl, x, 0);
    // An awaited pong becomes the marker, unless a message already waits.
    if (rc == NIEPING) {
      if (x->mpReadyIn == nullptr)
        x->mpReadyIn = &NIPING_BUFFER;
    } else if (rc != KUV_O_K && rc != NIETIMEOUT && rc != NIEACCEPT) {
      return save_failure(pHdl, x, rc);
    }
  }
  return NiBufISelUpdate(pHdl, x);
}

NI_RC NiBufISelError(NITAB *pHdl, NI_XHDL *x, NISEL_IMPL *pSet) {
  // An error event is worked off as both readable and writable, so the failure shows through the
  // normal read and write paths.
  return NiBufISelProcess(pHdl, x, pSet, 0, 1, 1);
}

NI_RC NiBufIHdlInit(NITAB *pHdl) {
  static const char func[] = "NiBufIHdlInit";
  NiIHdlTrc(pHdl, 3, "%s: init for hdl %d\n", func, pHdl->mHdl);
  // A handle gets exactly one extension; a filled one is refused instead of overwritten.
  if (pHdl->con.mpXhdl != nullptr || pHdl->con.mpXhdlOps != nullptr) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, pHdl->mppTrcFile, nullptr, "%s: called with filled extension",
              func);
    NiITrcErr(kModule, __LINE__, pHdl->mppTrcFile, "%s: called with filled extension (%p;%p)\n", func,
              static_cast<void *>(pHdl->con.mpXhdl), static_cast<void *>(pHdl->con.mpXhdlOps));
    return NIEINTERN;
  }
  // calloc leaves every queue, buffer, mode and counter at zero; only the fields below need
  // values.
  NI_XHDL *x = static_cast<NI_XHDL *>(calloc(1, sizeof(NI_XHDL)));
  if (x == nullptr) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, pHdl->mppTrcFile, nullptr, "%s: malloc failed for %d bytes",
              func, static_cast<int>(sizeof(NI_XHDL)));
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: malloc failed for %d bytes (hdl %d\n", func,
              static_cast<int>(sizeof(NI_XHDL)), pHdl->mHdl);
    return NIEINTERN;
  }
  x->mStat = NIBUF_STAT_OK;
  x->mMaxMsgLen = NIBUF_MAXALLOC;
  x->mpAllocFunc = NiBufAlloc;
  x->mSendHdlPossible = static_cast<unsigned char>(NiISendHdlPossible(pHdl));
  // -1 until a handle number is set.
  x->mSendHdlNo = -1;
  pHdl->con.mpXhdl = x;
  pHdl->con.mpXhdlOps = &bufHdlOps;
  return KUV_O_K;
}

NI_RC NiBufIClose(NITAB *pHdl, NI_XHDL *x) {
  static const char func[] = "NiBufIClose";
  // The extension's close runs first, while queues and buffers still exist.
  if (x->mpExtOps != nullptr && x->mpExtOps->close != nullptr)
    x->mpExtOps->close(pHdl, x, x->mpExt);
  NiIHdlTrc(pHdl, 2, "%s: clear buffered extension for hdl %d\n", func, pHdl->mHdl);
  if (x->mpAcceptedHdl != nullptr) {
    NiICloseHandle(x->mpAcceptedHdl, 0, 0);
    x->mpAcceptedHdl = nullptr;
  }
  // free of a null pointer does nothing, so this needs no check.
  free(x->mpPassHdlData);
  x->mpPassHdlData = nullptr;
  if ((x->mpFragIn != nullptr && x->mpFragIn->len > 0) || x->mpCurrOut != nullptr)
    NiIHdlTrc(pHdl, 2, "%s: called while buffer filled %c%c\n", func,
              x->mpFragIn != nullptr && x->mpFragIn->len > 0 ? 'r' : '-', x->mpCurrOut != nullptr ? 'w' : '-');

  // The ready part, from the oldest entry up to the user part, then the user
  // part from its newest entry.
  for (NIBUFFER *e = x->mpCurrOut; e != nullptr && e != x->mpNextUser;) {
    NIBUFFER *newer = e->prev;
    // With no user part the newest ready entry is the list head, so the head is cleared once it is
    // freed.
    if (x->mpOutQueue == e)
      x->mpOutQueue = nullptr;
    NiBufFree(&e);
    e = newer;
  }
  x->mpCurrOut = nullptr;
  if (x->mpNextUser != nullptr) {
    // Read before the loop: the walk from the newest entry stops on reaching this value, which is
    // the entry directly older than mpNextUser.
    NIBUFFER *stop = x->mpNextUser->next;
    for (NIBUFFER *e = x->mpOutQueue; e != nullptr && e != stop;) {
      NIBUFFER *older = e->next;
      NiBufFree(&e);
      if (x->mUserQueueLen > 0)
        --x->mUserQueueLen;
      e = older;
    }
  }
  x->mpOutQueue = x->mpNextUser = nullptr;
  if (x->mUserQueueLen != 0)
    NiITrcErr(kModule, __LINE__, pHdl->mppTrcFile, "%s: mUserQueueLen=%d after freeing queue\n", func,
              static_cast<int>(x->mUserQueueLen));
  NiIHdlTrc(pHdl, 2, "%s: freed out-queue (hdl %d, heap %u)\n", func, pHdl->mHdl,
            static_cast<uint32_t>(NiBufIHeapSize()));
  NiBufFree(&x->mpFragIn);
  // The marker is never freed, only dropped.
  if (x->mpReadyIn != &NIPING_BUFFER)
    NiBufFree(&x->mpReadyIn);
  x->mpReadyIn = nullptr;
  if (x->mpSel != nullptr) {
    // The set keeps the handle; it only loses its readiness and the modes
    // that the buffered layer added for itself.
    if (x->mUserStat != 0)
      ready_list(pHdl, x, false, func);
    // The selector goes back to the user's own bits, without what the buffered layer added for
    // itself.
    const unsigned char userMode = sock_mode(x->mUserMode);
    if (x->mSetMode != (x->mUserMode & (SISEL::READ | SISEL::WRITE)))
      x->mpSel->getSpecImpl()->set(&pHdl->con.mSocket, userMode, nullptr, 1);
    x->mpSel = nullptr;
  }
  pHdl->con.mpXhdl = nullptr;
  pHdl->con.mpXhdlOps = nullptr;
  memset(x, 0x76, sizeof(NI_XHDL));
  free(x);
  return KUV_O_K;
}

NI_RC NiBufIGetBufHdl(NITAB *pHdl, NI_XHDL **ppXhdl) {
  *ppXhdl = pHdl != nullptr && NiIIsConnKind(pHdl) ? pHdl->con.mpXhdl : nullptr;
  if (*ppXhdl == nullptr)
    return NiIParamInvalid(kModule, "NiBufIGetBufHdl", "*ppBufHdl == NULL");
  return KUV_O_K;
}

const char *NiBufIStatusText(unsigned char status, FILE **ppTF) {
  static const char *const names[] = {"OFF", "CONN_WAIT", "OK", "ERR", "ACCEPTING", "SENDING"};
  if (status < sizeof names / sizeof names[0])
    return names[status];
  NiITrc(1, ppTF, "%s: unknown status %d\n", "NiBufIStatusText", status);
  return "???";
}

void NiBufISetStatus(NITAB *pHdl, NI_XHDL *x, unsigned char status) {
  // An unchanged status is neither traced nor written.
  if (x->mStat == status)
    return;
  NiIHdlTrc(pHdl, 3, "%s: hdl %d changed from %s to %s\n", "NiBufISetStatus", pHdl->mHdl,
            NiBufIStatusText(x->mStat, NiIHdlTf(pHdl)), NiBufIStatusText(status, NiIHdlTf(pHdl)));
  x->mStat = status;
}

NI_RC NiBufISetError(NITAB *pHdl, NI_XHDL *x, NI_RC rc) {
  static const char func[] = "NiBufISetError";
  // The first error wins: a later one is only traced and handed back, the saved one stays for the
  // user.
  if (x->mStat == NIBUF_STAT_ERR) {
    NiIHdlTrc(pHdl, 2, "%s: discarding error %d due to older error\n", func, rc);
    return rc;
  }
  NiIHdlTrc(pHdl, 3, "%s: save rc %d in buffer (hdl %d)\n", func, rc, pHdl->mHdl);
  // Input that was partly or wholly read is dropped, since the saved error takes the place of the
  // waiting message.
  NiBufFree(&x->mpFragIn);
  if (x->mpReadyIn != &NIPING_BUFFER)
    NiBufFree(&x->mpReadyIn);
  x->mpReadyIn = nullptr;
  NiBufISetStatus(pHdl, x, NIBUF_STAT_ERR);
  char *area = nullptr;
  unsigned int length = 0;
  // The error module's current information is saved as bytes, for NiBufICheckError to restore.
  const int erc = ErrGetAttr(&area, &length);
  if (erc != 0 || area == nullptr || length == 0) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, pHdl->mppTrcFile, nullptr, "%s: no error information found",
              func);
    NiITrcErr(kModule, __LINE__, pHdl->mppTrcFile, "%s: ErrGetAttr failed (rc=%d) for hdl %d\n", func, erc,
              pHdl->mHdl);
  } else {
    // The default allocator holds the saved area, so a user allocator is never asked for it; the
    // user's is restored right after.
    NI_ALLOC_FUNC saved = x->mpAllocFunc;
    x->mpAllocFunc = NiBufAlloc;
    NiBufICopyTo(pHdl, x, &x->mpReadyIn, reinterpret_cast<const unsigned char *>(area), static_cast<int>(length));
    x->mpAllocFunc = saved;
  }
  // The update makes the handle ready for read and write so that the next call sees the error;
  // only a failure of the update changes the result.
  return NiBufISelUpdate(pHdl, x) != KUV_O_K ? NIEINTERN : rc;
}

NI_RC NiBufICheckError(NITAB *pHdl, NI_XHDL *x) {
  static const char func[] = "NiBufICheckError";
  // The saved area is used once: after it is freed below, mpReadyIn is null, so a later call on
  // the same handle gets NIEINTERN here.
  if (x->mpReadyIn == nullptr || x->mpReadyIn == &NIPING_BUFFER)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, pHdl->mppTrcFile, nullptr,
                     "%s: buffer of hdl %d in stat err without errinfo", func, pHdl->mHdl);
  ErrCpTo(reinterpret_cast<const char *>(x->mpReadyIn->data), static_cast<unsigned int>(x->mpReadyIn->len));
  // Field 3 of the restored information holds the code as decimal text; text that is no number
  // reads as 0 and so gives NIEINTERN below.
  const NI_RC rc = static_cast<NI_RC>(strtol(ErrGetFld(3), nullptr, 10));
  NiIHdlTrc(pHdl, 3, "%s: setting errInfo for hdl %d (rc=%d)\n", func, pHdl->mHdl, rc);
  NiBufFree(&x->mpReadyIn);
  // A saved area without a code still fails the call.
  return rc != KUV_O_K ? rc : NIEINTERN;
}

// ---- handle parameters --------------------------------------------------------------------

NI_RC NiBufIGetHdlParam(NITAB *, NI_XHDL *x, NI_PARAM_DATA *p, unsigned char *pHandled) {
  *pHandled = 1;
  // Every case sets pHandled to 1; only the default case leaves the parameter to other modules.
  switch (p->param) {
  case NIHP_TALKMODE:
    p->datatype = NI_DT_RAW;
    p->value.raw_val = x->mTalkmode;
    return KUV_O_K;
  case NIHP_OUTQUEUE_MOVED:
    p->datatype = NI_DT_RAW;
    // 0 for an empty queue, 1 when something went out since the flag was last cleared, 2
    // otherwise.
    p->value.raw_val = x->mpOutQueue == nullptr ? 0 : x->mOutQueueMoved == 1 ? 1 : 2;
    return KUV_O_K;
  case NIHP_ALLOC_FUNC:
    p->datatype = NI_DT_ALLOCFUNC;
    p->value.allocfunc_val = x->mpAllocFunc;
    return KUV_O_K;
  case NIHP_MAX_QUEUE:
    p->datatype = NI_DT_UINT;
    p->value.uint_val = x->mMaxUserQueLen;
    return KUV_O_K;
  case NIHP_WARN_QUEUE:
    p->datatype = NI_DT_UINT;
    p->value.uint_val = x->mWarnUserQueLen;
    return KUV_O_K;
  case NIHP_MAX_MSG_LEN:
    p->datatype = NI_DT_UINT;
    p->value.uint_val = x->mMaxMsgLen;
    return KUV_O_K;
  default:
    *pHandled = 0;
    return KUV_O_K;
  }
}

NI_RC NiBufISetHdlParam(NITAB *pHdl, NI_XHDL *x, NI_PARAM_DATA *p, unsigned char *pHandled) {
  static const char func[] = "NiBufISetHdlParam";
  *pHandled = 1;
  // pHandled is 1 for every case but the default, including those that fail on a wrong data type.
  switch (p->param) {
  case NIHP_TALKMODE: {
    if (p->datatype != NI_DT_RAW)
      return NiIParamInvalid(kModule, func, "pParamData->datatype != NI_DT_RAW");
    const unsigned char m = p->value.raw_val;
    if (m != NI_MESG_IO && m != NI_ROUT_IO && m != NI_RAW_IO)
      return NiIParamInvalid(kModule, func,
                             "pParamData->value.raw_val != NI_MESG_IO && pParamData->value.raw_val != "
                             "NI_ROUT_IO && pParamData->value.raw_val != NI_RAW_IO");
    // A handle with an extension never takes raw talkmode: raw becomes route mode. During a
    // handshake writes still go in message mode, hence "(saved)" in the trace.
    x->mTalkmode = m == NI_RAW_IO && x->mpExtOps != nullptr ? NI_ROUT_IO : m;
    NiIHdlTrc(pHdl, 2, "%s: set talkmode of hdl %d to %s%s\n", func, pHdl->mHdl, NI_MODE_STR[x->mTalkmode],
              x->mHandshake != 0 ? " (saved)" : "");
    return KUV_O_K;
  }
  case NIHP_BUFSTAT:
    if (p->datatype != NI_DT_RAW)
      return NiIParamInvalid(kModule, func, "pParamData->datatype != NI_DT_RAW");
    if (p->value.raw_val != NI_BUFSTAT_OFF)
      return NiIParamInvalid(kModule, func, "pParamData->value.raw_val != NI_BUFSTAT_OFF");
    NiIHdlTrc(pHdl, 2, "%s: hdl %d, bufstat %d\n", func, pHdl->mHdl, p->value.raw_val);
    // Turning buffering off closes the extension: the handle goes on as a plain one.
    return NiBufIClose(pHdl, x);
  case NIHP_OUTQUEUE_MOVED:
    // Clears the flag only while something is queued, with no type check, so the next get shows
    // whether the queue moved since then.
    if (x->mpOutQueue != nullptr)
      x->mOutQueueMoved = 0;
    return KUV_O_K;
  case NIHP_ALLOC_FUNC:
    if (p->datatype != NI_DT_ALLOCFUNC)
      return NiIParamInvalid(kModule, func, "pParamData->datatype != NI_DT_ALLOCFUNC");
    // Null puts back the default allocator.
    x->mpAllocFunc = p->value.allocfunc_val != nullptr ? p->value.allocfunc_val : NiBufAlloc;
    NiIHdlTrc(pHdl, 2, "%s: set alloc function for hdl %d to %p\n", func, pHdl->mHdl,
              reinterpret_cast<void *>(x->mpAllocFunc));
    return KUV_O_K;
  case NIHP_MAX_QUEUE:
  case NIHP_WARN_QUEUE:
  case NIHP_MAX_MSG_LEN: {
    if (p->datatype != NI_DT_UINT)
      return NiIParamInvalid(kModule, func, "pParamData->datatype != NI_DT_UINT");
    const uint32_t v = p->value.uint_val;
    // Handles with mTrace 1 trace these changes at level 2, all others at 3.
    const int level = pHdl->mTrace == 1 ? 2 : 3;
    if (p->param == NIHP_MAX_QUEUE) {
      x->mMaxUserQueLen = v;
      NiITrc(level, NiIHdlTf(pHdl), "%s: set max queue for hdl %d to %d\n", func, pHdl->mHdl, static_cast<int>(v));
    } else if (p->param == NIHP_WARN_QUEUE) {
      x->mWarnUserQueLen = v;
      NiITrc(level, NiIHdlTf(pHdl), "%s: set warn queue for hdl %d to %d\n", func, pHdl->mHdl, static_cast<int>(v));
    } else {
      x->mMaxMsgLen = v;
      NiITrc(level, NiIHdlTf(pHdl), "%s: set max message length for hdl %d to %d\n", func, pHdl->mHdl,
             static_cast<int>(v));
    }
    return KUV_O_K;
  }
  default:
    *pHandled = 0;
    return KUV_O_K;
  }
}

// ---- public calls on buffered handles ------------------------------------------------------

NI_RC NiBufCheckPendingConn(NI_HDL hdl, int timeout) {
  static const char func[] = "NiBufCheckPendingConn";
  NITAB *h = nullptr;
  if (NiIConnKindHdl(hdl, kModule, func, &h) != KUV_O_K)
    return NIEINVAL;
  NI_XHDL *x = h->con.mpXhdl;
  if (x == nullptr)
    return NiIParamInvalid(kModule, func, "*ppBufHdl == NULL");
  // A saved error is returned before the connect is checked.
  if (x->mStat == NIBUF_STAT_ERR) {
    NI_RC rc = NiBufICheckError(h, x);
    NiIHdlTrc(h, 2, "%s: connect failed for hdl %d (rc=%d) #1\n", func, h->mHdl, rc);
    return rc;
  }
  if (h->mType == NI_CONN_WAIT) {
    NI_RC rc = NiICheckPendConnection(h, timeout, 1);
    if (rc != KUV_O_K) {
      NiIHdlTrc(h, 2, "%s: connect failed for hdl %d (rc=%d) #2\n", func, h->mHdl, rc);
      char host[NI_MAX_HOSTNAME_LEN];
      // A failure other than timeout passes the peer's host name, if NiIGetHostName gives one, to
      // NiISetHostInvalid.
      if (rc != NIETIMEOUT &&
          NiIGetHostName(&h->con.mPeerAddr, host, sizeof host, 0, NIHS_LOOKUP_BUFONLY, NiIHdlTf(h)) == KUV_O_K)
        NiISetHostInvalid(host, NiIHdlTf(h));
      return rc;
    }
  }
  NiIHdlTrc(h, 2, "%s: connection established for hdl %d\n", func, h->mHdl);
  return KUV_O_K;
}

NI_RC NiBufGetTotalOutQueueLen(NI_HDL hdl, uint32_t *pOutQueueLen) {
  static const char func[] = "NiBufGetOutQueueLen";
  if (pOutQueueLen == nullptr)
    return NiIParamInvalid(kModule, func, "pOutQueueLen == NULL");
  NITAB *h = nullptr;
  if (NiIConnKindHdl(hdl, kModule, func, &h) != KUV_O_K)
    return NIEINVAL;
  *pOutQueueLen = 0;
  if (h->con.mpXhdl == nullptr)
    return NiIParamInvalid(kModule, func, "*ppBufHdl == NULL");
  uint32_t n = 0;
  // Counts every entry, ready and user part; NiBufIGetOutQueueLen gives the user part alone.
  for (NIBUFFER *e = h->con.mpXhdl->mpOutQueue; e != nullptr; e = e->next)
    ++n;
  *pOutQueueLen = n;
  return KUV_O_K;
}

uint32_t NiBufIGetOutQueueLen(NI_XHDL *x) { return x->mUserQueueLen; }

void **NiBufIGetExt(NI_XHDL *x) { return &x->mpExt; }

const char *NiBufIGetExtText(NI_XHDL *x) { return x->mpExtOps != nullptr ? "Zpc" : nullptr; }

NI_RC NiBufISetExtFunc2(NIBUF_EXT_EXIT_FUNC exitFunc, NIBUF_EXT_OPCODE_FUNC opcodeFunc, FILE **ppTF,
                        unsigned char trace) {
  static const char func[] = "NiBufISetExtFunc";
  // Both functions are set together and only while neither is set; a second call fails with
  // NIECALL.
  if (pExtExitFunc == nullptr && pExtProcOpCodeFunc == nullptr) {
    pExtExitFunc = exitFunc;
    pExtProcOpCodeFunc = opcodeFunc;
    return KUV_O_K;
  }
  NiIErrSet(NIECALL, kModule, __LINE__, NI_TRC_NONE, ppTF, nullptr, "%s: external functions already set", func);
  // The caller decides whether the refusal is traced here.
  if (trace == 1)
    NiITrc(3, ppTF, "%s: external functions already set (%p;%p)\n", func, reinterpret_cast<void *>(pExtExitFunc),
           reinterpret_cast<void *>(pExtProcOpCodeFunc));
  return NIECALL;
}

NI_RC NiBufISetExtFunc(NIBUF_EXT_EXIT_FUNC exitFunc, NIBUF_EXT_OPCODE_FUNC opcodeFunc, FILE **ppTF) {
  NI_RC rc = NiBufISetExtFunc2(exitFunc, opcodeFunc, ppTF, 0);
  if (rc != KUV_O_K)
    NiITrcErr(kModule, __LINE__, ppTF, "%s: external functions already set (%p;%p)\n", "NiBufISetExtFunc",
              reinterpret_cast<void *>(pExtExitFunc), reinterpret_cast<void *>(pExtProcOpCodeFunc));
  return rc;
}

// ---- dumps -----------------------------------------------------------------------------------

namespace {

void dump_line(NITAB *pHdl, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void dump_line(NITAB *pHdl, int level, const char *fmt, ...) {
  // Checked before va_start so a dump below the trace level costs nothing.
  if (ct_level < level)
    return;
  va_list ap;
  va_start(ap, fmt);
  // EntLev takes the dump's level for this one line and is restored after, all under DpLock so
  // that other threads' traces see the old value.
  DpLock();
  const int saved = EntLev;
  EntLev = level;
  DpTrcNoThrVar(*NiIHdlTf(pHdl), fmt, ap);
  EntLev = saved;
  DpUnlock();
  va_end(ap);
}

void dump_blocks(NITAB *pHdl, NI_XHDL *x, int level, bool header, bool misc, bool inOut) {
  // Called on every change of a handle's select state: skip the argument work.
  if (ct_level < level)
    return;
  // Each block is written as a separate line, header and misc only on request; the M/S line always
  // comes.
  if (header)
    dump_line(pHdl, level, "\n%s: hdl %d\n", "NiBufIDumpHdlInfo", pHdl->mHdl);
  if (misc)
    dump_line(pHdl, level,
              "  Misc: mType 0x%x mStat 0x%x mTalkmode 0x%x mHandshake 0x%x mWritable 0x%x\n        mpAcceptedHdl "
              "%p\n        mMaxMsgLen %u mMaxUserQueLen %u mWarnUserQueLen %u\n",
              pHdl->mType, x->mStat, x->mTalkmode, x->mHandshake, x->mWritable,
              static_cast<void *>(x->mpAcceptedHdl), x->mMaxMsgLen, x->mMaxUserQueLen, x->mWarnUserQueLen);
  dump_line(pHdl, level, "  M/S:  mSetMode 0x%x mUserStat 0x%x mUserMode 0x%x\n", x->mSetMode, x->mUserStat,
            x->mUserMode);
  if (inOut)
    dump_line(pHdl, level,
              "  IN:   mpFragIn %p mpReadyIn %p\n  OUT:  mUserQueueLen %u\n        mpOutQueue %p mpNextUser %p "
              "mpCurrOut %p\n",
              static_cast<void *>(x->mpFragIn), static_cast<void *>(x->mpReadyIn), x->mUserQueueLen,
              static_cast<void *>(x->mpOutQueue), static_cast<void *>(x->mpNextUser),
              static_cast<void *>(x->mpCurrOut));
}

} // namespace

void NiBufIDumpHdlInfo(NITAB *pHdl, NI_XHDL *x, int level, unsigned char header, unsigned char misc,
                       unsigned char, unsigned char inOut) {
  // The fourth flag has no block and is not used.
  dump_blocks(pHdl, x, level, header != 0, misc != 0, inOut != 0);
}

void NiBufIDumpOutQueue(NITAB *pHdl, NI_XHDL *x, int level) {
  if (x->mpOutQueue == nullptr || ct_level < level)
    return;
  dump_line(pHdl, level, "\n%s: mpOutQueue for hdl %d\n", "NiBufIDumpOutQueue", pHdl->mHdl);
  dump_blocks(pHdl, x, level, false, true, true);
  uint32_t walked = 0;
  bool metNextUser = false;
  NIBUFFER *printed = nullptr;
  // Walks from the newest entry toward mpCurrOut, covering the user part and any ready entries
  // newer than mpCurrOut; "_" marks mpNextUser.
  for (NIBUFFER *e = x->mpOutQueue; e != nullptr && e != x->mpCurrOut; e = e->next) {
    // A prev link that does not point back to the entry printed before means the list is broken:
    // the walk stops there.
    if (printed != nullptr && e->prev != printed) {
      dump_line(pHdl, level, ", prev %p, break loop\n", static_cast<void *>(e->prev));
      break;
    }
    if (e == x->mpNextUser)
      metNextUser = true;
    dump_line(pHdl, level, "%c%p (%d)", e == x->mpNextUser ? '_' : ' ', static_cast<void *>(e), e->len);
    ++walked;
    printed = e;
  }
  if (x->mpCurrOut != nullptr)
    dump_line(pHdl, level, ">%p (%d)\n", static_cast<void *>(x->mpCurrOut), x->mpCurrOut->len);
  // mpNextUser not met on the walk is printed with its links, for finding where the list went
  // wrong.
  if (x->mpNextUser != nullptr && !metNextUser)
    dump_line(pHdl, level, "mpNextUser %p: prev %p, next %p\n", static_cast<void *>(x->mpNextUser),
              static_cast<void *>(x->mpNextUser->prev), static_cast<void *>(x->mpNextUser->next));
  // The walk counts ready entries as well as user ones, so a difference shows here whenever ready
  // entries newer than mpCurrOut exist.
  if (walked != x->mUserQueueLen)
    dump_line(pHdl, level, "mUserQueueLen %d<>%d\n", static_cast<int>(walked), static_cast<int>(x->mUserQueueLen));
  dump_line(pHdl, level, "\n");
}

// ---- out-queue and sending -------------------------------------------------------------------

namespace {

// During a handshake every write goes in message mode, whatever the talkmode.
int write_mode(const NI_XHDL *x) { return x->mHandshake != 0 ? NI_MESG_IO : x->mTalkmode; }

// Inserts e as the newest entry of the ready part.
NI_RC link_ready(NITAB *pHdl, NI_XHDL *x, NIBUFFER *e) {
  // The new entry goes directly behind mpNextUser, i.e. after every older ready entry, so ready
  // entries go out in the order they were linked.
  NIBUFFER *u = x->mpNextUser;
  if (u != nullptr) {
    e->prev = u;
    e->next = u->next;
    if (u->next != nullptr)
      u->next->prev = e;
    u->next = e;
  } else {
    e->prev = nullptr;
    e->next = x->mpOutQueue;
    if (x->mpOutQueue != nullptr)
      x->mpOutQueue->prev = e;
    x->mpOutQueue = e;
  }
  // A first ready entry becomes the one being sent, and the selector must now watch for write.
  if (x->mpCurrOut == nullptr) {
    x->mpCurrOut = e;
    return NiBufISelUpdate(pHdl, x);
  }
  return KUV_O_K;
}

// Unlinks the oldest entry of the queue.
void unlink_oldest(NI_XHDL *x, NIBUFFER *e) {
  // Works for any entry: both neighbours are joined and the head moves when the entry was the
  // head.
  if (e->prev != nullptr)
    e->prev->next = e->next;
  if (e->next != nullptr)
    e->next->prev = e->prev;
  if (x->mpOutQueue == e)
    x->mpOutQueue = e->next;
  e->next = e->prev = nullptr;
}

// The frame begun by a write that stopped: true when any of it reached the wire.
bool frame_begun(const NITAB *pHdl, uint32_t length) {
  // Nothing went out while the pending header count is still 4 and the whole length is still
  // pending: for length 100, header 4 and data 100 means not begun; header 0 and data 60 means
  // begun.
  return pHdl->con.mPendHdrLenToWrite != 4 || pHdl->con.mPendDataLenToWrite != length;
}

} // namespace

NI_RC NiBufISendReadyQueue(NITAB *pHdl, NI_XHDL *x, int timeout) {
  static const char func[] = "NiBufISendReadyQueue";
  if (pHdl->con.mpLayer != nullptr) {
    // Sending waits for the TLS layer: a handshake shows as NIETIMEOUT, and either result stops
    // sending.
    NI_RC rc = pHdl->con.mpLayer->checkState(pHdl, func, __LINE__);
    if (rc != KUV_O_K) {
      NiIHdlTrc(pHdl, 2, "%s: SSL %s hdl %d (SSLState %x) rc %d\n", func, rc == NIETIMEOUT ? "HS" : "error",
                pHdl->mHdl, pHdl->mSSLState, rc);
      return rc;
    }
  }
  while (x->mpCurrOut != nullptr) {
    NIBUFFER *e = x->mpCurrOut;
    // Cleared before each write; only a later write event marks the handle writable again.
    x->mWritable = 0;
    int written = 0;
    NI_RC rc = NiIWrite(pHdl, e->data, static_cast<uint32_t>(e->len), timeout, write_mode(x), &written);
    if (rc == NIETIMEOUT) {
      // Part of the entry went out: data and len move past the written bytes so the next call
      // resumes there, e.g. len 100, written 40 leaves data+40 and len 60.
      if (written > 0) {
        e->data += written;
        e->len -= written;
        x->mOutQueueMoved = 1;
      }
      return NIETIMEOUT;
    }
    if (rc != KUV_O_K)
      return rc;
    x->mOutQueueMoved = 1;
    // The newer neighbour is taken before the entry is unlinked and freed.
    NIBUFFER *newer = e->prev;
    unlink_oldest(x, e);
    NiBufFree(&e);
    x->mpCurrOut = newer;
    // Reaching the user part ends the ready part: nothing is being sent any more, and the selector
    // drops write unless the user part needs it.
    if (newer == x->mpNextUser) {
      x->mpCurrOut = nullptr;
      return NiBufISelUpdate(pHdl, x);
    }
  }
  return KUV_O_K;
}

// Writes one message ahead of the user part: directly when nothing ready is pending, else behind
// the ready part. Returns 0 when all of it went out and NIETIMEOUT when the rest was queued. With
// ppBuffer given, the buffer is taken over on every path.
NI_RC NiBufIPrivWrite(NITAB *pHdl, NI_XHDL *x, NIBUFFER **ppBuffer, const void *data, int dataLen, int timeout) {
  static const char func[] = "NiBufIPrivWrite";
  const unsigned char *bytes = ppBuffer != nullptr ? (*ppBuffer)->data : static_cast<const unsigned char *>(data);
  const int length = ppBuffer != nullptr ? (*ppBuffer)->len : dataLen;
  int written = 0;
  NI_RC rc = KUV_O_K;
  bool began = false;
  // Pending ready entries go out first so that messages stay in their order.
  if (x->mpCurrOut != nullptr) {
    rc = NiBufISendReadyQueue(pHdl, x, timeout);
    if (rc != KUV_O_K && rc != NIETIMEOUT) {
      if (ppBuffer != nullptr)
        NiBufFree(ppBuffer);
      return rc;
    }
  }
  // Only with the ready part empty may the new message be written directly; otherwise it is queued
  // whole.
  if (x->mpCurrOut == nullptr) {
    x->mWritable = 0;
    if (pHdl->mSSLState == 0 || (pHdl->mSSLState & NI_SSL_CONNECTED) != 0) {
      rc = NiIWrite(pHdl, bytes, static_cast<uint32_t>(length), timeout, write_mode(x), &written);
      began = rc == NIETIMEOUT && frame_begun(pHdl, static_cast<uint32_t>(length));
    } else {
      // A TLS handshake in progress counts as would-block: the message is queued.
      rc = NIETIMEOUT;
    }
    if (rc != NIETIMEOUT) {
      if (ppBuffer != nullptr)
        NiBufFree(ppBuffer);
      return rc;
    }
  }

  NIBUFFER *entry = ppBuffer != nullptr ? *ppBuffer : nullptr;
  // Queues the unsent rest: 100 bytes with 30 written queue data+30 with length 70. A given buffer
  // is reused in place, since the rest lies inside its space.
  NI_RC crc = NiBufICopyTo(pHdl, x, &entry, bytes + written, length - written);
  if (crc != KUV_O_K) {
    if (ppBuffer != nullptr)
      *ppBuffer = entry;
    // Nothing of this frame went out and nothing is queued ahead: the pending counts are cleared
    // and the message is just not sent.
    if (!began && x->mpCurrOut == nullptr) {
      // Nothing of the frame went out: it is simply not sent.
      pHdl->con.mPendHdrLenToWrite = 0;
      pHdl->con.mPendDataLenToWrite = 0;
      return crc;
    }
    // The rest of a begun frame cannot be kept: the stream would carry half a
    // message, so the connection ends here.
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: rest of message for hdl %d could not be queued (rc=%d)\n", func,
              pHdl->mHdl, crc);
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr,
              "%s: rest of message for hdl %d could not be queued", func, pHdl->mHdl);
    NiBufISetError(pHdl, x, NIEINTERN);
    NiIShutdownHandle(pHdl, NI_SHUT_RDWR);
    return NIEINTERN;
  }
  // The buffer now belongs to the queue.
  if (ppBuffer != nullptr)
    *ppBuffer = nullptr;
  rc = link_ready(pHdl, x, entry);
  if (rc != KUV_O_K)
    return rc;
  NiIHdlTrc(pHdl, 3, "%s: put buffer %p in ready-queue for hdl %d\n", func, static_cast<void *>(entry), pHdl->mHdl);
  NiBufIDumpOutQueue(pHdl, x, 3);
  // Queued counts as would-block for the caller.
  return NIETIMEOUT;
}

NI_RC NiBufIAddToUserQueue(NITAB *pHdl, NI_XHDL *x, NIBUFFER **ppBuffer, const void *data, int dataLen) {
  static const char func[] = "NiBufIAddToUserQueue";
  // A full user part takes nothing, not even a given buffer, and says NIETIMEOUT.
  if (x->mUserQueueLen >= x->mMaxUserQueLen) {
    NiIHdlTrc(pHdl, 2, "%s: queue for hdl %d full (%d packets)\n", func, pHdl->mHdl,
              static_cast<int>(x->mUserQueueLen));
    return NIETIMEOUT;
  }
  NIBUFFER *e = nullptr;
  if (ppBuffer != nullptr) {
    e = *ppBuffer;
    *ppBuffer = nullptr;
  } else {
    NI_RC rc = NiBufICopyTo(pHdl, x, &e, static_cast<const unsigned char *>(data), dataLen);
    if (rc != KUV_O_K)
      return rc;
  }
  // The new entry becomes the newest of the whole list; mpNextUser is set only when it is the sole
  // user entry, so it stays on the oldest.
  e->prev = nullptr;
  e->next = x->mpOutQueue;
  if (x->mpOutQueue != nullptr)
    x->mpOutQueue->prev = e;
  x->mpOutQueue = e;
  if (x->mpNextUser == nullptr)
    x->mpNextUser = e;
  ++x->mUserQueueLen;
  // During a handshake the user part is held back, so the selector needs no change.
  if (x->mHandshake == 0) {
    NI_RC rc = NiBufISelUpdate(pHdl, x);
    if (rc != KUV_O_K)
      return rc;
  }
  const int32_t heap = NiBufIHeapSize();
  NiIHdlTrc(pHdl, 2, "%s: added buffer %p to out-queue (hdl %d, %d packets, heap %d)\n", func,
            static_cast<void *>(e), pHdl->mHdl, static_cast<int>(x->mUserQueueLen), heap);
  NiBufIDumpOutQueue(pHdl, x, 3);
  // An early warning, given once the data is queued: with max 100, warn 10 and 90 entries, 10 + 90
  // >= 100 gives NIEQUE_FULL. The 64-bit sum cannot overflow.
  if (static_cast<uint64_t>(x->mWarnUserQueLen) + x->mUserQueueLen >= x->mMaxUserQueLen) {
    NiIHdlTrc(pHdl, 2, "%s: out-queue for hdl %d down to %d packets\n", func, pHdl->mHdl,
              static_cast<int>(x->mMaxUserQueLen - x->mUserQueueLen));
    return NIEQUE_FULL;
  }
  // The heap warning also answers NIEQUE_FULL, even with room left in the queue.
  if (nibufp_warnUserHeapSize != 0 && static_cast<uint32_t>(heap) >= nibufp_warnUserHeapSize) {
    NiIHdlTrc(pHdl, 2, "%s: heap-space exhausted (%d > limit %d)\n", func, heap,
              static_cast<int>(nibufp_warnUserHeapSize));
    return NIEQUE_FULL;
  }
  return KUV_O_K;
}

NI_RC NiBufIRemoveFromUserQueue(NITAB *pHdl, NI_XHDL *x, unsigned char keep) {
  static const char func[] = "NiBufIRemoveFromUserQueue";
  NIBUFFER *u = x->mpNextUser;
  if (u == nullptr)
    return KUV_O_K;
  // The next user entry is the one just newer; null when this was the last.
  x->mpNextUser = u->prev;
  if (x->mUserQueueLen > 0)
    --x->mUserQueueLen;
  // keep 1 moves the oldest user entry to the ready part, where it becomes the one being sent if
  // nothing else is; keep 0 frees it once the extension has used it.
  if (keep == 1) {
    if (x->mpCurrOut == nullptr)
      x->mpCurrOut = u;
  } else {
    if (x->mpCurrOut == u)
      x->mpCurrOut = nullptr;
    unlink_oldest(x, u);
    NiBufFree(&u);
  }
  NI_RC rc = NiBufISelUpdate(pHdl, x);
  if (rc != KUV_O_K)
    NiIHdlTrc(pHdl, 2, "%s: NiBufISelUpdate failed (rc=%d)\n", func, rc);
  const int32_t heap = NiBufIHeapSize();
  if (x->mpNextUser != nullptr) {
    NiIHdlTrc(pHdl, 3, "%s: reduced user-queue (hdl %d, %d packets, heap now %d)\n", func, pHdl->mHdl,
              static_cast<int>(x->mUserQueueLen), heap);
  } else {
    NiIHdlTrc(pHdl, 3, "%s: free user-queue (hdl %d, heap now %d)\n", func, pHdl->mHdl, heap);
    // With no user part and nothing being sent, the list must be empty: a head left over is traced
    // and the pointer cleared.
    if (x->mpCurrOut == nullptr && x->mpOutQueue != nullptr) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: internal status error\n", func);
      x->mpOutQueue = nullptr;
    }
  }
  NiBufIDumpOutQueue(pHdl, x, 3);
  return KUV_O_K;
}

NI_RC NiBufIFinishHandshake(NITAB *pHdl, NI_XHDL *x, int timeout) {
  static const char func[] = "NiBufIFinishHandshake";
  // Sends the ready part while one exists, otherwise reads; the level drops to 0 only through
  // NiBufISetHS, which NiBufIIn calls on the pong of a routed connect.
  while (x->mHandshake != 0) {
    NI_RC rc = x->mpCurrOut != nullptr ? NiBufISendReadyQueue(pHdl, x, timeout) : NiBufIIn(pHdl, x, timeout);
    if (rc != KUV_O_K) {
      if (rc == NIEPING)
        DpTrcWarnAt(*NiIHdlTf(pHdl), kModule, __LINE__, "%s: PONG received during handshake\n", func);
      return rc;
    }
  }
  return KUV_O_K;
}

NI_RC NiBufIEmptyOutQueue(NITAB *pHdl, NI_XHDL *x, int timeout) {
  static const char func[] = "NiBufIEmptyOutQueue";
  if (x->mHandshake != 0) {
    NI_RC rc = NiBufIFinishHandshake(pHdl, x, timeout);
    // A pong during the handshake becomes the marker for the user; the call reports would-block.
    if (rc == NIEPING) {
      if (x->mpReadyIn == nullptr)
        x->mpReadyIn = &NIPING_BUFFER;
      return NIETIMEOUT;
    }
    // NIEACCEPT leaves the out-queue to be worked off as usual.
    if (rc != KUV_O_K && rc != NIEACCEPT)
      return rc;
  }
  NI_RC rc = NiBufISendReadyQueue(pHdl, x, timeout);
  if (rc != KUV_O_K)
    return rc;
  // Handles the user part oldest first, each message only after the ready part is empty.
  while (x->mpOutQueue != nullptr) {
    // User messages wait for the handshake to end.
    if (x->mHandshake != 0)
      return NIETIMEOUT;
    if (x->mpNextUser == nullptr) {
      NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: no more packets in user- or ready-queue?\n", func);
      NiBufIDumpOutQueue(pHdl, x, 1);
      return NIETIMEOUT;
    }
    if (x->mpExtOps == nullptr) {
      // Without an extension the oldest user entry joins the ready part and is sent as it is.
      NiBufIRemoveFromUserQueue(pHdl, x, 1);
      rc = NiBufISendReadyQueue(pHdl, x, timeout);
      if (rc != KUV_O_K)
        return rc;
      continue;
    }
    unsigned char *out = nullptr;
    int outLen = 0;
    unsigned char consumed = 0;
    NIBUFFER *u = x->mpNextUser;
    // The extension turns the user entry into wire bytes, which go out as a private message; the
    // entry stays queued until the extension reports it consumed.
    rc = x->mpExtOps->output(pHdl, x, x->mpExt, u->data, u->len, &out, &outLen, &consumed);
    if (rc != KUV_O_K)
      return rc;
    rc = NiBufIPrivWrite(pHdl, x, nullptr, out, outLen, timeout);
    if (consumed == 1)
      NiBufIRemoveFromUserQueue(pHdl, x, 0);
    if (rc != KUV_O_K)
      return rc;
  }
  return KUV_O_K;
}

NI_RC NiBufISetHS(NITAB *pHdl, NI_XHDL *x, unsigned char on) {
  static const char func[] = "NiBufISetHS";
  // Sends the ready part with no wait; only real failures are returned, a timeout is just traced.
  // The flag only decides whether a connect still pending is traced too.
  auto flush_ready = [&](bool always) -> NI_RC {
    NI_RC rc = NiBufISendReadyQueue(pHdl, x, 0);
    if (rc != KUV_O_K && rc != NIETIMEOUT)
      return rc;
    if (rc == NIETIMEOUT && (always || pHdl->mType != NI_CONN_WAIT))
      NiIHdlTrc(pHdl, 2, "%s: ready-queue could not be freed (hdl %d)\n", func, pHdl->mHdl);
    if (x->mpFragIn != nullptr)
      DpTrcWarnAt(*NiIHdlTf(pHdl), kModule, __LINE__, "%s: hdl %d in fragment read\n", func, pHdl->mHdl);
    return KUV_O_K;
  };
  if (on == 1) {
    // Entering the first level sends what is ready first, so the handshake messages queue behind
    // as little as possible.
    if (x->mHandshake == 0 && x->mpCurrOut != nullptr) {
      NI_RC rc = flush_ready(false);
      if (rc != KUV_O_K)
        return rc;
    }
    // Levels nest; the selector changes only on the step from 0 to 1 and back.
    ++x->mHandshake;
    if (x->mHandshake == 1) {
      NI_RC rc = NiBufISelUpdate(pHdl, x);
      if (rc != KUV_O_K)
        NiIHdlTrc(pHdl, 2, "%s: NiBufISelUpdate failed (rc=%d)\n", func, rc);
    }
  } else {
    if (x->mHandshake == 0)
      return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                       "%s: invalid status for hdl %d", func, pHdl->mHdl);
    // Leaving the last level sends the ready part, then lowers the level and works off the user
    // part held back during the handshake.
    if (x->mHandshake == 1 && x->mpCurrOut != nullptr) {
      NI_RC rc = flush_ready(true);
      if (rc != KUV_O_K)
        return rc;
    }
    --x->mHandshake;
    if (x->mHandshake == 0) {
      NI_RC rc = NiBufISelUpdate(pHdl, x);
      if (rc != KUV_O_K)
        NiIHdlTrc(pHdl, 2, "%s: NiBufISelUpdate failed (rc=%d)\n", func, rc);
      if (x->mpOutQueue != nullptr) {
        rc = NiBufIEmptyOutQueue(pHdl, x, 0);
        if (rc != KUV_O_K && rc != NIETIMEOUT)
          return rc;
      }
    }
  }
  NiIHdlTrc(pHdl, 2, "handshake for hdl %d = %d\n", pHdl->mHdl, x->mHandshake);
  return KUV_O_K;
}

NI_RC NiBufIWrite(NITAB *pHdl, NI_XHDL *x, const void *data, int dataLen, int timeout, int *pWritten) {
  static const char func[] = "NiBufIWrite";
  NiIHdlTrc(pHdl, 3, "\n%s: start\n", func);
  *pWritten = 0;
  // A saved error is returned before anything is written.
  if (x->mStat == NIBUF_STAT_ERR)
    return NiBufICheckError(pHdl, x);
  NI_RC result = KUV_O_K;
  NI_RC rc = NiBufIEmptyOutQueue(pHdl, x, timeout);
  if (rc != KUV_O_K && rc != NIETIMEOUT)
    return rc;
  if (rc == NIETIMEOUT) {
    // The queue is still blocked: the data is copied into the user part. A full user part returns
    // NIETIMEOUT with *pWritten still 0; NIEQUE_FULL returns after the data was taken.
    result = NiBufIAddToUserQueue(pHdl, x, nullptr, data, dataLen);
    if (result != KUV_O_K && result != NIEQUE_FULL)
      return result;
  } else if (x->mpExtOps != nullptr) {
    unsigned char *out = nullptr;
    int outLen = 0;
    unsigned char consumed = 0;
    rc = x->mpExtOps->output(pHdl, x, x->mpExt, static_cast<const unsigned char *>(data), dataLen, &out, &outLen,
                             &consumed);
    if (rc != KUV_O_K)
      return rc;
    rc = NiBufIPrivWrite(pHdl, x, nullptr, out, outLen, timeout);
    if (rc != KUV_O_K && rc != NIETIMEOUT)
      return rc;
    // What the extension did not consume is queued as the original user data.
    if (consumed != 1) {
      result = NiBufIAddToUserQueue(pHdl, x, nullptr, data, dataLen);
      if (result != KUV_O_K && result != NIEQUE_FULL)
        return result;
    }
  } else {
    // Without an extension the data goes out as a private message; a rest that could not go out is
    // queued by NiBufIPrivWrite, which counts as written.
    rc = NiBufIPrivWrite(pHdl, x, nullptr, data, dataLen, timeout);
    if (rc != KUV_O_K && rc != NIETIMEOUT)
      return rc;
  }
  *pWritten = dataLen;
  if (NiBufISelUpdate(pHdl, x) != KUV_O_K)
    return NIEINTERN;
  return result;
}

NI_RC NiBufSend(NI_HDL hdl, NIBUFFER **ppBuffer, int timeout) {
  static const char func[] = "NiBufSend";
  NITAB *h = nullptr;
  if (NiIConnKindHdl(hdl, kModule, func, &h) != KUV_O_K)
    return NIEINVAL;
  if (ppBuffer == nullptr)
    return NiIParamInvalid(kModule, func, "ppBuffer == NULL");
  if (*ppBuffer == nullptr)
    return NiIParamInvalid(kModule, func, "*ppBuffer == NULL");
  NiIHdlTrc(h, 3, "\n%s: start\n", func);
  NI_XHDL *x = h->con.mpXhdl;
  if (x == nullptr)
    return NiIParamInvalid(kModule, func, "*ppBufHdl == NULL");
  if (x->mStat == NIBUF_STAT_ERR)
    return NiBufICheckError(h, x);
  NI_RC result = KUV_O_K;
  NI_RC rc = NiBufIEmptyOutQueue(h, x, timeout);
  if (rc != KUV_O_K && rc != NIETIMEOUT) {
    // On failure the caller's buffer is freed here, so the caller never has to.
    NiBufFree(ppBuffer);
    return rc;
  }
  if (rc == NIETIMEOUT) {
    // A full user part leaves the buffer with the caller.
    result = NiBufIAddToUserQueue(h, x, ppBuffer, nullptr, 0);
    if (result != KUV_O_K && result != NIEQUE_FULL)
      return result;
  } else if (x->mpExtOps != nullptr) {
    unsigned char *out = nullptr;
    int outLen = 0;
    unsigned char consumed = 0;
    rc = x->mpExtOps->output(h, x, x->mpExt, (*ppBuffer)->data, (*ppBuffer)->len, &out, &outLen, &consumed);
    if (rc != KUV_O_K) {
      NiBufFree(ppBuffer);
      return rc;
    }
    rc = NiBufIPrivWrite(h, x, nullptr, out, outLen, timeout);
    if (rc != KUV_O_K && rc != NIETIMEOUT) {
      NiBufFree(ppBuffer);
      return rc;
    }
    // A consumed buffer is freed here; an unconsumed one moves into the user part.
    if (consumed == 1) {
      NiBufFree(ppBuffer);
    } else {
      result = NiBufIAddToUserQueue(h, x, ppBuffer, nullptr, 0);
      if (result != KUV_O_K && result != NIEQUE_FULL) {
        NiBufFree(ppBuffer);
        return result;
      }
    }
  } else {
    // NiBufIPrivWrite takes the buffer over on every path.
    rc = NiBufIPrivWrite(h, x, ppBuffer, nullptr, 0, timeout);
    if (rc != KUV_O_K && rc != NIETIMEOUT)
      return rc;
  }
  if (NiBufISelUpdate(h, x) != KUV_O_K)
    return NIEINTERN;
  return result;
}

NI_RC NiBufIWriteUserMsg(NITAB *pHdl, NI_XHDL *x, const void *data, int dataLen, int timeout) {
  static const char func[] = "NiBufIWriteUserMsg";
  if (x->mStat == NIBUF_STAT_ERR)
    return NiBufICheckError(pHdl, x);
  // A raw handle outside a handshake cannot carry framed messages.
  if (x->mTalkmode == NI_RAW_IO && x->mHandshake == 0)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                     "%s: invalid talkmode of hdl %d", func, pHdl->mHdl);
  NI_RC rc = NiBufIPrivWrite(pHdl, x, nullptr, data, dataLen, timeout);
  // Queued counts as success for these messages.
  return rc == NIETIMEOUT ? KUV_O_K : rc;
}

// ---- control messages ------------------------------------------------------------------------

namespace {

// A plain handle in the middle of writing a message may not send anything.
bool write_begun(const NITAB *pHdl, const NI_XHDL *x) {
  // Only a plain handle (no extension) can be caught halfway through a message; a buffered one
  // queues its reply behind instead.
  return x == nullptr && pHdl->con.mPendDataLenToWrite != 0;
}

// Codes from NIEROUT_ZPC_FAILURE up to NIEROUT_HOST_UNKNOWN, both included, are the only ones a
// peer may send.
bool is_router_code(NI_RC rc) { return rc <= NIEROUT_HOST_UNKNOWN && rc >= NIEROUT_ZPC_FAILURE; }

} // namespace

// Builds one control message: the eye, the version at byte 9, the opcode at 10, rc at 12 and the
// area length at 16, both big-endian, then the error area in network form, the data and a zero
// trailer. Buffered handles send it ahead of the user part; plain ones write it directly.
NI_RC NiBufISendMsg2(NITAB *pHdl, NI_XHDL *x, int timeout, NI_RC rc, int opcode, const void *data, int dataLen) {
  static const char func[] = "NiBufISendMsg2";
  char *area = nullptr;
  unsigned int areaLen = 0;
  int erc = ErrGetAttr(&area, &areaLen);
  // -2 means there is no error information: the message goes with an empty area.
  if (erc != 0 && erc != -2) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: ErrGetAttr failed (rc=%d)",
              func, erc);
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: ErrGetAttr failed (rc=%d) for hdl %d\n", func, erc,
              pHdl->mHdl);
    return NIEINTERN;
  }
  if (erc == -2)
    areaLen = 0;
  if (dataLen < 0 || (dataLen > 0 && data == nullptr))
    dataLen = 0;
  // The converted area may take up to twice its internal length: areaLen 50 and dataLen 10 need
  // 100 + 10 + NI_RTERR_MIN_LEN bytes.
  const size_t size = 2 * static_cast<size_t>(areaLen) + static_cast<size_t>(dataLen) + NI_RTERR_MIN_LEN;
  unsigned char *msg = static_cast<unsigned char *>(calloc(1, size));
  if (msg == nullptr) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: malloc failed for %d bytes",
              func, static_cast<int>(size));
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: malloc failed for %d bytes (hdl %d)\n", func,
              static_cast<int>(size), pHdl->mHdl);
    return NIEINTERN;
  }
  memcpy(msg, NI_RTERR_EYE, NI_RTERR_EYE_LEN);
  msg[9] = NI_VERSION;
  msg[10] = static_cast<unsigned char>(opcode);
  KuvPutBe32(msg + 12, static_cast<uint32_t>(rc));
  unsigned int n = 0;
  // A failed conversion sends an empty area rather than none of the message.
  if (areaLen > 0 && ErrCpIntToNet(reinterpret_cast<char *>(msg + NI_RTERR_HDR_LEN), &n, static_cast<int>(2 * areaLen)) != 0)
    n = 0;
  // The error information is cleared once taken into the message.
  ErrClear();
  // Version messages without data carry no error area.
  if ((opcode == NI_OPCODE_VERSION_REQ || opcode == NI_OPCODE_VERSION_ANS) && dataLen == 0)
    n = 0;
  KuvPutBe32(msg + 16, n);
  if (dataLen > 0)
    memcpy(msg + NI_RTERR_HDR_LEN + n, data, static_cast<size_t>(dataLen));
  memset(msg + NI_RTERR_HDR_LEN + n + dataLen, 0, NI_RTERR_MIN_LEN - NI_RTERR_HDR_LEN);
  // Example: an area of 40 bytes and no data give NI_RTERR_MIN_LEN + 40 bytes on the wire.
  const int length = NI_RTERR_MIN_LEN + static_cast<int>(n) + dataLen;

  NI_RC result;
  if (x != nullptr) {
    if (x->mTalkmode == NI_RAW_IO && x->mHandshake == 0) {
      result = NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                         "%s: invalid talkmode of hdl %d", func, pHdl->mHdl);
    } else {
      result = NiBufIPrivWrite(pHdl, x, nullptr, msg, length, timeout);
      if (result == NIETIMEOUT)
        result = KUV_O_K;
    }
  } else {
    int written = 0;
    result = NiIWrite(pHdl, msg, static_cast<uint32_t>(length), timeout, NI_MESG_IO, &written);
  }
  if (result != KUV_O_K)
    NiIHdlTrc(pHdl, 2, "%s: send for hdl %d failed (rc=%d)\n", func, pHdl->mHdl, result);
  free(msg);
  return result;
}

NI_RC NiBufISendErr(NITAB *pHdl, NI_XHDL *x, int timeout, NI_RC rc) {
  static const char func[] = "NiBufISendErr";
  // No error information to carry: one is set here, so the peer always gets some.
  if (!ErrIsAInfo()) {
    NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: error in hdl %d", func,
              pHdl->mHdl);
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: no errInfo set for hdl %d\n", func, pHdl->mHdl);
  }
  NiIHdlTrc(pHdl, 2, "%s: send ni-error rc %d to hdl %d\n", func, rc, pHdl->mHdl);
  return NiBufISendMsg2(pHdl, x, timeout, rc, NI_OPCODE_ERROR, nullptr, 0);
}

NI_RC NiBufISendMsg(NITAB *pHdl, NI_XHDL *x, int timeout, int opcode, const void *data, int dataLen) {
  static const char func[] = "NiBufISendMsg";
  // The message carries an NIEVERSION error information set here, since NiBufISendMsg2 always
  // takes the current one.
  NiIErrSet(NIEVERSION, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: local hdl %d", func,
            pHdl->mHdl);
  NiIHdlTrc(pHdl, 2, "%s: send opCode %d to hdl %d (dataLen=%d)\n", func, opcode, pHdl->mHdl, dataLen);
  return NiBufISendMsg2(pHdl, x, timeout, NIEVERSION, opcode, data, dataLen);
}

// Sorts a received message into ping, pong, control message or user data. Internal ones are
// handled here, set *pLen to 0 and return NIEOPCODE, or NIEPING for an awaited pong; user data
// returns 0 with *pLen unchanged.
NI_RC NiBufIProcMsg(NITAB *pHdl, NI_XHDL *x, unsigned char *msg, int *pLen, NI_RC *pPeerRc,
                    unsigned char *pPeerVersion) {
  static const char func[] = "NiBufIProcMsg";
  *pPeerRc = KUV_O_K;
  const int len = *pLen;
  auto &c = pHdl->con;
  // A ping is answered through NiICheck unless a plain handle is halfway through writing.
  if (len == NI_CHECK_MSG_LEN && memcmp(msg, NI_PING, NI_CHECK_MSG_LEN) == 0) {
    *pLen = 0;
    NiIHdlTrc(pHdl, 2, "%s: hdl %d received NI_PING, reply NI_PONG\n", func, pHdl->mHdl);
    if (write_begun(pHdl, x)) {
      DpTrcWarnAt(*NiIHdlTf(pHdl), kModule, __LINE__, "%s: hdl %d mPendDataLenToWrite > 0 (%d), do not send PONG\n",
                  func, pHdl->mHdl, static_cast<int>(c.mPendDataLenToWrite));
      return NIEOPCODE;
    }
    NI_RC rc = NiICheck(pHdl, 0, 0, nullptr);
    if (rc != KUV_O_K) {
      NiIHdlTrc(pHdl, 2, "%s: NiICheck failed (rc=%d)\n", func, rc);
      return rc;
    }
    return NIEOPCODE;
  }
  if (len == NI_CHECK_MSG_LEN && memcmp(msg, NI_PONG, NI_CHECK_MSG_LEN) == 0) {
    *pLen = 0;
    // mCheckState 1 means the caller waits on this pong: its arrival ends the check with NIEPING.
    if (c.mCheckState == 1) {
      NiIHdlTrc(pHdl, 2, "%s: hdl %d received NI_PONG, check o.k.\n", func, pHdl->mHdl);
      c.mCheckState = 0;
      return NIEPING;
    }
    // In NI_CHECKINT state pongs are counted, not handed on.
    if (c.mCheckState == NI_CHECKINT) {
      ++c.mCheck2Answers;
      NiIHdlTrc(pHdl, 2, "%s: hdl %d received NI_PONG: wait_count: %d\n", func, pHdl->mHdl,
                static_cast<int>(c.mCheck2Answers));
      return NIEOPCODE;
    }
    NiIHdlTrc(pHdl, 2, "%s: hdl %d received NI_PONG\n", func, pHdl->mHdl);
    return NIEOPCODE;
  }
  // A message of ping length that is neither, one shorter than the minimum, or one without the eye
  // is user data.
  if (len == NI_CHECK_MSG_LEN || len < NI_RTERR_MIN_LEN || memcmp(msg, NI_RTERR_EYE, NI_RTERR_EYE_LEN) != 0)
    return KUV_O_K;

  NiIHdlTrc(pHdl, 3, "%s: message detected\n", func);
  const uint32_t n = KuvGetBe32(msg + 16);
  // The area length must fit the bytes after the fixed part: with len NI_RTERR_MIN_LEN + 30, an
  // area of 40 is refused and the message is left as user data.
  const uint32_t room = static_cast<uint32_t>(len) - NI_RTERR_MIN_LEN;
  if (n > room) {
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: invalid error-msg received (%u>%u)\n", func, n, room);
    return KUV_O_K;
  }
  const unsigned char version = msg[9];
  if (pPeerVersion != nullptr)
    *pPeerVersion = version;
  // Versions below 29 carry no opcode; their messages read as opcode 0.
  const int opcode = version < 29 ? 0 : msg[10];
  const NI_RC msgRc = static_cast<NI_RC>(KuvGetBe32(msg + 12));
  const int dataLen = static_cast<int>(room - n);
  const unsigned char *data = msg + NI_RTERR_HDR_LEN + n;

  if (opcode == NI_OPCODE_ERROR) {
    *pLen = 0;
    // The peer's error information replaces the local one.
    const int crc = ErrCpNetToInt(reinterpret_cast<const char *>(msg + NI_RTERR_HDR_LEN), n);
    // Only router codes with readable information reach the caller as they are.
    if (is_router_code(msgRc) && crc == 0) {
      *pPeerRc = msgRc;
    } else {
      // Only the router codes may come from a peer; anything else, or an
      // error information that cannot be read, is an internal error here.
      *pPeerRc = NIEINTERN;
      if (crc == 0)
        ErrReplace(3, NIEINTERN);
      else
        NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr,
                  "%s: invalid error information from peer (rc=%d)", func, msgRc);
    }
    NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: hdl %d received rc=%d (%s) from peer\n", func, pHdl->mHdl,
              msgRc, NiIErrorName(msgRc, NiIHdlTf(pHdl)));
    // An error from the peer ends a running handle transfer.
    if (x != nullptr && x->mStat == NIBUF_STAT_SENDING)
      NiBufIEndTransfer(pHdl, x);
    return NIEOPCODE;
  }

  *pLen = 0;
  NiIHdlTrc(pHdl, 2, "%s: hdl %d processing opcode %d (len=%d; vers=%d)\n", func, pHdl->mHdl, opcode, dataLen,
            version);
  if (opcode == NI_OPCODE_VERSION_REQ) {
    if (write_begun(pHdl, x)) {
      DpTrcWarnAt(*NiIHdlTf(pHdl), kModule, __LINE__,
                  "%s: hdl %d mPendDataLenToWrite > 0 (%d), do not send VERSION\n", func, pHdl->mHdl,
                  static_cast<int>(c.mPendDataLenToWrite));
      return NIEOPCODE;
    }
    NI_RC rc = NiBufISendMsg(pHdl, x, 0, NI_OPCODE_VERSION_ANS, nullptr, 0);
    if (rc != KUV_O_K) {
      NiIHdlTrc(pHdl, 2, "%s: NiBufISendMsg failed (rc=%d)\n", func, rc);
      return rc;
    }
    return NIEOPCODE;
  }
  // A version answer reaches the caller only when one was asked for: the message is shortened to
  // one byte holding the peer's version.
  if (opcode == NI_OPCODE_VERSION_ANS) {
    if (c.mPeerVersionReq == 1) {
      msg[0] = version;
      *pLen = 1;
      c.mPeerVersionReq = 0;
      return KUV_O_K;
    }
    return NIEOPCODE;
  }
  const bool passing = opcode == NI_OPCODE_HDL_PID || opcode == NI_OPCODE_HDL_RECEIVED || opcode == NI_OPCODE_HDL_OFFER;
  // Handle-passing opcodes go to NiBufIProcPassing, but only for buffered handles.
  if (x != nullptr && passing)
    return NiBufIProcPassing(pHdl, x, opcode, data, dataLen);
  if (x != nullptr && pExtProcOpCodeFunc != nullptr) {
    NI_RC rc = pExtProcOpCodeFunc(pHdl, x, opcode, 0, data, dataLen);
    // NIEINVAL means the extension did not know the opcode either.
    if (rc != NIEINVAL)
      return rc;
  }
  // Plain handles take no part in handle passing: its opcodes are answered
  // there like any other unknown one.
  NiIErrSet(NIEVERSION, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: unknown opcode %d received",
            func, opcode);
  NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: unknown opcode %d received (hdl %d)\n", func, opcode,
            pHdl->mHdl);
  if (write_begun(pHdl, x)) {
    DpTrcWarnAt(*NiIHdlTf(pHdl), kModule, __LINE__,
                "%s: hdl %d mPendDataLenToWrite > 0 (%d), do not send ERROR-INFO\n", func, pHdl->mHdl,
                static_cast<int>(c.mPendDataLenToWrite));
    return NIEOPCODE;
  }
  NI_RC rc = NiBufISendErr(pHdl, x, 0, NIEVERSION);
  if (rc != KUV_O_K) {
    NiIHdlTrc(pHdl, 2, "%s: NiBufISendErr failed (rc=%d)\n", func, rc);
    // A failed answer becomes NIEINTERN, not the send's own code.
    return NIEINTERN;
  }
  return NIEOPCODE;
}

// ---- receiving -------------------------------------------------------------------------------

namespace {

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic time in milliseconds, so clock changes do not shorten or stretch a time-out.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// When a time-out begins: only a positive one needs the clock.
int64_t start_of(int timeout) { return timeout > 0 ? now_ms() : 0; }

// What is left of a time-out that began at start (-1 and 0 stay).
int time_left(int timeout, int64_t start) {
  // A time-out of 500 with 200 elapsed leaves 300; with 600 elapsed it leaves 0, and the caller
  // then only polls.
  if (timeout <= 0)
    return timeout;
  const int64_t left = timeout - (now_ms() - start);
  return left > 0 ? static_cast<int>(left) : 0;
}

int raw_size(NITAB *pHdl) {
  // Raw reads take 1440 bytes on an IPv6 socket to a peer that is not IPv4, and 1460 otherwise.
  return pHdl->con.mSocket.family == SI_AF_INET6 && !NiIIsIPv4Addr(&pHdl->con.mPeerAddr) ? 1440 : 1460;
}

void add_received(NITAB *pHdl, NI_XHDL *x, int n, const char *func) {
  // A read that brought nothing, or found no buffer, leaves the length as it was.
  if (x->mpFragIn != nullptr && n > 0)
    x->mpFragIn->len += n;
  NiIHdlTrc(pHdl, 3, "%s: NIBUF len=%d\n", func, x->mpFragIn != nullptr ? x->mpFragIn->len : 0);
}

// One message read from the socket into mpFragIn; 0 when it is complete.
NI_RC read_packet(NITAB *pHdl, NI_XHDL *x, int timeout, int mode) {
  static const char func[] = "NiBufIIn";
  const bool rawMode = mode == NI_RAW_IO;
  for (;;) {
    unsigned char *target = nullptr;
    uint32_t size = 0;
    // A partial message continues behind the bytes already read, into the room left.
    if (x->mpFragIn != nullptr) {
      NIBUFFER *f = x->mpFragIn;
      target = f->data + f->len;
      size = static_cast<uint32_t>(f->space + f->spaceLen - target);
    } else if (rawMode) {
      // Raw mode needs a buffer before the first read; the update lets the selector see the partly
      // read input.
      NI_RC rc = NiBufICallAlloc(pHdl, x, &x->mpFragIn, raw_size(pHdl), "NIBUF-IN");
      if (rc != KUV_O_K)
        return rc;
      rc = NiBufISelUpdate(pHdl, x);
      if (rc != KUV_O_K)
        return rc;
      target = x->mpFragIn->data;
      size = static_cast<uint32_t>(x->mpFragIn->spaceLen);
    }
    int n = 0;
    NI_RC rc = NiIRead(pHdl, target, size, timeout, mode, &n);
    if (rc == NIETIMEOUT) {
      add_received(pHdl, x, n, func);
      return NIETIMEOUT;
    }
    if (rc == NIETOO_SMALL) {
      // NIETOO_SMALL with a buffer, or in raw mode, cannot be a first-read length report.
      if (x->mpFragIn != nullptr || rawMode)
        return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, NiIHdlTf(pHdl), nullptr,
                         "%s: NIETOO_SMALL with allocated buffer", func);
      const uint32_t want = pHdl->con.mPendDataLenToRead;
      // A length above the handle's maximum is refused before anything is allocated: with max
      // 1000, a pending 2000 gives NIETOO_BIG.
      if (want > x->mMaxMsgLen) {
        NiIErrSet(NIETOO_BIG, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr,
                  "%s: message length %d exceeds max (%d)", func, static_cast<int>(want),
                  static_cast<int>(x->mMaxMsgLen));
        char peer[NI_NODEADDR_STR_LEN + 1];
        NiAddrToStr(&pHdl->con.mPeerAddr, peer, NI_NODEADDR_STR_LEN, 1);
        uint16_t local = 0;
        NiIGetSockName(pHdl, &pHdl->con.mSocket, nullptr, &local, nullptr, 0);
        NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: invalid data (len=%d;0x%x;max=%d;hdl %d;peer=%s%c%d;local=%d)\n",
                  func, static_cast<int>(want), want, static_cast<int>(x->mMaxMsgLen), pHdl->mHdl, peer,
                  NiIGetAddrPortSep(peer), static_cast<int>(ntohs(pHdl->con.mPeerPort)),
                  static_cast<int>(ntohs(local)));
        return NIETOO_BIG;
      }
      rc = NiBufICallAlloc(pHdl, x, &x->mpFragIn, static_cast<int>(want), "NIBUF-IN");
      if (rc != KUV_O_K)
        return rc;
      continue;
    }
    if (rc != KUV_O_K)
      return rc;
    // A complete message with no buffer is empty: a buffer of 0 bytes still carries it to the
    // caller.
    if (x->mpFragIn == nullptr) {
      rc = NiBufICallAlloc(pHdl, x, &x->mpFragIn, 0, "NIBUF-IN");
      if (rc != KUV_O_K)
        return rc;
      rc = NiBufISelUpdate(pHdl, x);
      if (rc != KUV_O_K)
        return rc;
    }
    add_received(pHdl, x, n, func);
    return KUV_O_K;
  }
}

} // namespace

// Reads until one message is ready in mpReadyIn. Internal messages are handled on the way and
// reading goes on within the time-out; a routed connect finishes here when its pong arrives. A
// message already waiting stops reading.
NI_RC NiBufIIn(NITAB *pHdl, NI_XHDL *x, int timeout) {
  static const char func[] = "NiBufIIn";
  const int64_t start = start_of(timeout);
  const bool handshake = x->mHandshake != 0;
  for (;;) {
    // While a handle is being passed, reading is NiBufIRecvHdl's.
    if (x->mStat == NIBUF_STAT_ACCEPTING)
      return NiBufIRecvHdl(pHdl, x, time_left(timeout, start));
    // A message already waiting is never replaced by the next one.
    if (x->mpReadyIn != nullptr && x->mpReadyIn != &NIPING_BUFFER)
      return NIETIMEOUT;
    // Handshake messages are always framed, whatever the talkmode.
    const int mode = x->mHandshake != 0 ? NI_MESG_IO : x->mTalkmode;
    NI_RC rc = read_packet(pHdl, x, time_left(timeout, start), mode);
    if (rc != KUV_O_K) {
      // A connection that fails takes the transfer on it along.
      if (rc != NIETIMEOUT && x->mStat == NIBUF_STAT_SENDING)
        NiBufIEndTransfer(pHdl, x);
      return rc;
    }
    NIBUFFER *f = x->mpFragIn;

    // Framed messages, and every message while a routed connect waits, go through NiBufIProcMsg
    // before the caller may see them.
    if (mode == NI_MESG_IO || x->mStat == NIBUF_STAT_CONN_WAIT) {
      int len = f->len;
      NI_RC peerRc = KUV_O_K;
      rc = NiBufIProcMsg(pHdl, x, f->data, &len, &peerRc, nullptr);
      if (rc == NIEPING || rc == NIEOPCODE) {
        NiBufFree(&x->mpFragIn);
        NI_RC urc = NiBufISelUpdate(pHdl, x);
        if (urc != KUV_O_K)
          return urc;
        if (rc == NIEPING) {
          if (x->mStat != NIBUF_STAT_CONN_WAIT)
            return NIEPING;
          // The router took the route.
          pHdl->con.mCheckState = 0;
          // The connect is done: the handshake level raised by NiBufIConnect is lowered again.
          NiBufISetStatus(pHdl, x, NIBUF_STAT_OK);
          return NiBufISetHS(pHdl, x, 0);
        }
        // A router error from the peer is the caller's result.
        if (peerRc != KUV_O_K)
          return peerRc;
        // The exchange this read was driving has ended: nothing for the caller.
        if (handshake && x->mHandshake == 0)
          return KUV_O_K;
        // An internal message is not the caller's: wait on for one that is,
        // within what is left of the time-out.
        if (timeout == 0)
          return NIETIMEOUT;
        continue;
      }
      if (rc != KUV_O_K) {
        NiIHdlTrc(pHdl, 2, "%s: NiBufIProcMsg failed (rc=%d)\n", func, rc);
        return rc;
      }
      // Only control messages may arrive before the route is confirmed.
      if (x->mStat == NIBUF_STAT_CONN_WAIT) {
        NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: invalid data received",
                  func);
        NiITrcErr(kModule, __LINE__, NiIHdlTf(pHdl), "%s: invalid data received (hdl %d;len=%d;msg=%d)\n", func,
                  pHdl->mHdl, f->len, len);
        return NIEINTERN;
      }
      // NiBufIProcMsg may shorten the message, as with a version answer of one byte.
      f->len = len;
    }

    if (x->mpExtOps != nullptr) {
      const bool ping = f->len == NI_CHECK_MSG_LEN && memcmp(f->data, NI_PING, NI_CHECK_MSG_LEN) == 0;
      const bool pong = f->len == NI_CHECK_MSG_LEN && memcmp(f->data, NI_PONG, NI_CHECK_MSG_LEN) == 0;
      const bool err = f->len >= NI_RTERR_MIN_LEN && memcmp(f->data, NI_RTERR_EYE, NI_RTERR_EYE_LEN) == 0;
      // In route mode control messages pass to the caller unchanged; everything else goes through
      // the extension.
      if (x->mTalkmode == NI_ROUT_IO && (ping || pong || err)) {
        NiIHdlTrc(pHdl, 3,
                  ping   ? "%s: NI_PING detected on hdl %d\n"
                  : pong ? "%s: NI_PONG detected on hdl %d\n"
                         : "%s: error message detected on hdl %d\n",
                  func, pHdl->mHdl);
      } else {
        unsigned char *out = nullptr;
        int outLen = 0;
        rc = x->mpExtOps->input(pHdl, x, x->mpExt, f->data, f->len, time_left(timeout, start), &out, &outLen);
        // NIEOPCODE means the extension kept the input for itself: the buffer is dropped and
        // reading goes on.
        if (rc == NIEOPCODE) {
          NiBufFree(&x->mpFragIn);
          continue;
        }
        if (rc != KUV_O_K)
          return rc;
        // The extension's output replaces the raw bytes, in place when it lies inside the same
        // buffer.
        rc = NiBufICopyTo(pHdl, x, &x->mpFragIn, out, outLen);
        if (rc != KUV_O_K)
          return rc;
      }
    }
    x->mpReadyIn = x->mpFragIn;
    x->mpFragIn = nullptr;
    NiIHdlTrc(pHdl, 3, "%s: packet complete for hdl %d\n", func, pHdl->mHdl);
    return KUV_O_K;
  }
}

// While a ready part is pending, waits for read and write together so sending goes on; write
// events send with no wait, and any read or error event ends the waiting. Then one read runs with
// the time left.
NI_RC NiBufITryToRead(NITAB *pHdl, NI_XHDL *x, int timeout) {
  static const char func[] = "NiBufITryToRead";
  bool writable = false;
  const int64_t start = start_of(timeout);
  while (x->mpCurrOut != nullptr) {
    SI_POLL_FD fd = {};
    fd.fd = pHdl->con.mSocket.socketNo;
    fd.events = static_cast<short>(SI_POLLIN | SI_POLLPRI | SI_POLLOUT);
    uint32_t ready = 0;
    NI_RC rc = NiIPoll(&fd, 1, time_left(timeout, start), &ready);
    if (rc != KUV_O_K)
      return rc;
    // Once writable, the flag stays set for the rest of the loop.
    if ((fd.revents & SI_POLLOUT) != 0)
      writable = true;
    if (writable) {
      rc = NiBufIEmptyOutQueue(pHdl, x, 0);
      if (rc != KUV_O_K && rc != NIETIMEOUT) {
        NiIHdlTrc(pHdl, 2, "%s: NiBufIEmptyOutQueue failed (rc=%d)\n", func, rc);
        return rc;
      }
    }
    if ((fd.revents & (SI_POLLIN | SI_POLLPRI | SI_POLLERR | SI_POLLHUP | SI_POLLNVAL)) != 0)
      break;
  }
  return NiBufIIn(pHdl, x, time_left(timeout, start));
}

namespace {

// The marker in mpReadyIn: a pong for the caller's check, or a passed handle.
NI_RC take_marker(NITAB *pHdl, NI_XHDL *x, const char *func) {
  // The marker for a passed handle stays until the handle is taken: NIEACCEPT every time.
  if (x->mpAcceptedHdl != nullptr)
    return NIEACCEPT;
  // Otherwise the marker stood for a pong and is used up here.
  x->mpReadyIn = nullptr;
  NI_RC rc = NiBufISelUpdate(pHdl, x);
  if (rc != KUV_O_K)
    NiIHdlTrc(pHdl, 2, "%s: NiBufISelUpdate failed (rc=%d)\n", func, rc);
  return NIEPING;
}

// A ready message, reading when none waits: 0, or why there is none.
NI_RC ready_message(NITAB *pHdl, NI_XHDL *x, int timeout, const char *func) {
  // Saved error first, then the marker, then a waiting message, and only then a read.
  if (x->mStat == NIBUF_STAT_ERR)
    return NiBufICheckError(pHdl, x);
  if (x->mpReadyIn == &NIPING_BUFFER)
    return take_marker(pHdl, x, func);
  if (x->mpReadyIn == nullptr) {
    NI_RC rc = NiBufITryToRead(pHdl, x, timeout);
    if (rc != KUV_O_K)
      return rc;
    if (x->mpReadyIn == &NIPING_BUFFER)
      return take_marker(pHdl, x, func);
    if (x->mpReadyIn == nullptr)
      return NIETIMEOUT;
  }
  return KUV_O_K;
}

} // namespace

NI_RC NiBufIRead(NITAB *pHdl, NI_XHDL *x, void *buffer, int bufferLen, int timeout, int *pReadLen) {
  static const char func[] = "NiBufIRead";
  NiIHdlTrc(pHdl, 3, "\n%s starting\n", func);
  *pReadLen = 0;
  NI_RC rc = ready_message(pHdl, x, timeout, func);
  if (rc != KUV_O_K)
    return rc;
  NIBUFFER *m = x->mpReadyIn;
  // The caller gets min(len, bufferLen), never less than 0: a message of 100 bytes into 40 copies
  // 40.
  const int n = bufferLen < m->len ? (bufferLen > 0 ? bufferLen : 0) : m->len;
  if (n > 0)
    memcpy(buffer, m->data, static_cast<size_t>(n));
  *pReadLen = n;
  // The rest stays waiting for the next call: 100 into 40 leaves 60 and returns NIETOO_SMALL.
  if (m->len > n) {
    NiIHdlTrc(pHdl, 3, "%s: NIBUF len=%d\n", func, m->len);
    NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_NONE, NiIHdlTf(pHdl), nullptr, "%s: buffer too small (%d<%d)",
              func, bufferLen, m->len);
    m->data += n;
    m->len -= n;
    return NIETOO_SMALL;
  }
  NiBufFree(&x->mpReadyIn);
  // A passed handle still waiting puts the marker back, so the next read reports it.
  if (x->mpAcceptedHdl != nullptr)
    x->mpReadyIn = &NIPING_BUFFER;
  rc = NiBufISelUpdate(pHdl, x);
  if (rc != KUV_O_K)
    NiIHdlTrc(pHdl, 2, "%s: NiBufISelUpdate failed (rc=%d)\n", func, rc);
  return KUV_O_K;
}

NI_RC NiBufReceive(NI_HDL hdl, NIBUFFER **ppBuffer, int timeout) {
  static const char func[] = "NiBufReceive";
  NITAB *h = nullptr;
  if (NiIConnKindHdl(hdl, kModule, func, &h) != KUV_O_K)
    return NIEINVAL;
  if (ppBuffer == nullptr)
    return NiIParamInvalid(kModule, func, "ppBuffer == NULL");
  *ppBuffer = nullptr;
  NiIHdlTrc(h, 3, "\n%s starting\n", func);
  NI_XHDL *x = h->con.mpXhdl;
  if (x == nullptr)
    return NiIParamInvalid(kModule, func, "*ppBufHdl == NULL");
  NI_RC rc = ready_message(h, x, timeout, func);
  if (rc != KUV_O_K)
    return rc;
  *ppBuffer = x->mpReadyIn;
  x->mpReadyIn = x->mpAcceptedHdl != nullptr ? &NIPING_BUFFER : nullptr;
  rc = NiBufISelUpdate(h, x);
  if (rc != KUV_O_K)
    NiIHdlTrc(h, 2, "%s: NiBufISelUpdate failed (rc=%d)\n", func, rc);
  return KUV_O_K;
}

NI_RC NiBufICheck(NITAB *pHdl, NI_XHDL *x, int timeout, int *pLen, int mode) {
  NiIHdlTrc(pHdl, 2, "NiBufICheck: mode %x hdl %d\n", mode, pHdl->mHdl);
  // Anything but a read check works off the out-queue with the time-out.
  if (mode != NI_READ) {
    if (pLen != nullptr)
      *pLen = 0;
    return NiBufIEmptyOutQueue(pHdl, x, timeout);
  }
  const bool ready = x->mpReadyIn != nullptr && x->mpReadyIn != &NIPING_BUFFER;
  // A complete message waiting with nothing partly read answers at once.
  if (x->mpFragIn == nullptr && ready) {
    if (pLen != nullptr)
      *pLen = x->mpReadyIn->len;
    return KUV_O_K;
  }
  // A message already waiting is never replaced by the next one.
  if (x->mpReadyIn == nullptr) {
    NI_RC rc = NiBufITryToRead(pHdl, x, timeout);
    if (rc != KUV_O_K && rc != NIETIMEOUT)
      return rc;
  }
  // The length reported is that of the waiting message, or of what a partial message holds so far.
  int len = 0;
  if (x->mpReadyIn != nullptr && x->mpReadyIn != &NIPING_BUFFER)
    len = x->mpReadyIn->len;
  else if (x->mpFragIn != nullptr)
    len = x->mpFragIn->len;
  if (pLen != nullptr)
    *pLen = len;
  return x->mpReadyIn != nullptr && x->mpReadyIn != &NIPING_BUFFER ? KUV_O_K : NIETIMEOUT;
}

namespace {

NI_RC buf_ssl_done(NITAB *h, const char *func, NI_RC rc) {
  NiIHdlTrc(h, 2, "<<< %s: hdl %d (%d, %s)\n", func, h->mHdl, rc, NiErrStr(rc));
  return rc;
}

} // namespace

NI_RC NiBufSSLStartOnClientConn(NI_HDL hdl, const char *targetHostName, const char *matchParam, int authType,
                                void *credHdl, int timeout) {
  static const char func[] = "NiBufSSLStartOnClientConn";
  NITAB *h = nullptr;
  NI_RC rc = NiIConnKindHdl(hdl, kModule, func, &h);
  if (rc != KUV_O_K)
    return rc;
  int state = 0;
  // state is filled by the call but not used.
  return buf_ssl_done(h, func,
                      NiISSLStartOnClientConn(h, targetHostName, matchParam, authType, credHdl, timeout, &state));
}

NI_RC NiBufSSLStartOnServerConn(NI_HDL hdl, int authType, int timeout, void *credHdl) {
  static const char func[] = "NiBufSSLStartOnServerConn";
  NITAB *h = nullptr;
  NI_RC rc = NiIConnKindHdl(hdl, kModule, func, &h);
  if (rc != KUV_O_K)
    return rc;
  int state = 0;
  return buf_ssl_done(h, func, NiISSLStartOnServerConn(h, authType, timeout, credHdl, &state));
}

// ---- route strings and records ----------------------------------------------------------------

namespace {

// One hop of a route string: where to connect, with which service, and the password given to it.
struct RouteHop {
  std::string host;
  std::string service;
  std::string password;
};

// Splits a route string into its hops. A "/W/" password belongs to the
// following hop; a hop without "/S/" takes the router service unless it is
// the last one, which takes the caller's.
std::vector<RouteHop> split_route(const std::string &route, const std::string &service) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (at != std::string::npos) {
    // Each hop text runs from behind its "/H/" to the next "/H/" or the end of the string.
    const size_t next = route.find("/H/", at + 3);
    texts.push_back(route.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3));
    at = next;
  }
  std::vector<RouteHop> hops;
  std::string passOn;
  bool received = false;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string t = texts[i];
    RouteHop hop;
    const size_t s = t.find("/S/");
    std::string rest = s != std::string::npos ? t.substr(s + 3) : t;
    std::string own;
    bool gotP = false;
    // "/P/" is looked for only when no "/W/" password came from the hop before, and "/W/" only
    // when no "/P/" was found.
    if (!received) {
      const size_t p = rest.find("/P/");
      if (p != std::string::npos) {
        own = rest.substr(p + 3);
        rest.resize(p);
        gotP = true;
      }
    }
    std::string forNext;
    bool gotW = false;
    if (!gotP) {
      const size_t w = rest.find("/W/");
      if (w != std::string::npos) {
        forNext = rest.substr(w + 3);
        rest.resize(w);
        gotW = true;
      }
    }
    if (s != std::string::npos) {
      hop.host = t.substr(0, s);
      hop.service = rest;
    } else {
      hop.host = rest;
      // A hop without "/S/" takes the router service unless it is the last.
      hop.service = i + 1 < texts.size() ? NI_ROUTE_SERVICE : service;
    }
    hop.password = received ? passOn : own;
    // A "/W/" found here gives its password to the next hop.
    received = gotW;
    passOn = forNext;
    hops.push_back(hop);
  }
  return hops;
}

// Appends text as 7-bit characters and its terminator.
void put_a7(unsigned char *out, const char *text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes above 0x7F become '#', so an entry holds 7-bit text only.
    out[i] = c > 0x7F ? '#' : c;
  }
  out[n] = 0;
}

// Bytes of a zero-terminated text that ends before limit, or -1.
long text_end(const unsigned char *area, uint32_t from, uint32_t limit) {
  // Only bytes before limit count; -1 when no terminator is among them.
  for (uint32_t i = from; i < limit; ++i)
    if (area[i] == 0)
      return static_cast<long>(i - from);
  return -1;
}

void copy_cut(char *out, size_t size, const unsigned char *text) {
  // snprintf cuts a longer text to size - 1 bytes and always terminates it.
  snprintf(out, size, "%s", reinterpret_cast<const char *>(text));
}

// Takes one entry of an entry area of areaLen bytes.
NI_RC route_entry(const unsigned char *area, uint32_t areaLen, uint32_t *pOffset, int protocol, FILE **ppTF,
                  char *pHost, char *pService, char *pPassword, NI_NODEADDR *pNodeAddr, uint16_t *pPortNet,
                  const ni_iroute *pRecord, unsigned char *pPreceding) {
  static const char func[] = "NiBufIRouteGetNext";
  const uint32_t o = *pOffset;
  auto invalid = [&]() {
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, ppTF, nullptr, "%s: invalid route received", func);
  };
  if (o >= areaLen) {
    NiITrcErr(kModule, __LINE__, ppTF, "%s: invalid route received (%u;%u)\n", func, o, areaLen);
    return invalid();
  }
  const long hostLen = text_end(area, o, areaLen);
  if (hostLen < 0 || o + hostLen + 1 >= areaLen) {
    NiITrcErr(kModule, __LINE__, ppTF, "%s: invalid route received (%u;%u;%ld)\n", func, o, areaLen, hostLen);
    return invalid();
  }
  const uint32_t so = o + static_cast<uint32_t>(hostLen) + 1;
  const long servLen = text_end(area, so, areaLen);
  if (servLen < 0 || so + servLen + 1 >= areaLen) {
    NiITrcErr(kModule, __LINE__, ppTF, "%s: invalid route received (%u;%u;%ld;%ld)\n", func, o, areaLen, hostLen,
              servLen);
    return invalid();
  }
  const uint32_t po = so + static_cast<uint32_t>(servLen) + 1;
  const long passLen = text_end(area, po, areaLen);
  if (passLen < 0) {
    NiITrcErr(kModule, __LINE__, ppTF, "%s: invalid route received (%u;%u;%ld;%ld;%ld)\n", func, o, areaLen,
              hostLen, servLen, passLen);
    return invalid();
  }
  *pOffset = po + static_cast<uint32_t>(passLen) + 1;
  if (pHost != nullptr)
    copy_cut(pHost, NI_ROUTE_HOST_LEN, area + o);
  if (pService != nullptr)
    copy_cut(pService, NI_ROUTE_SERV_LEN, area + so);
  if (pPassword != nullptr)
    copy_cut(pPassword, NI_ROUTE_PASS_LEN, area + po);
  // Host and service are resolved only when the caller asks for an address or a port.
  if (pNodeAddr != nullptr) {
    *pNodeAddr = NI_ADDR_ANY_INIT;
    char host[NI_ROUTE_HOST_LEN];
    copy_cut(host, sizeof host, area + o);
    NI_RC rc = NiIGetNodeAddr(host, protocol, pNodeAddr, NIHS_LOOKUP_NORMAL, ppTF);
    if (rc != KUV_O_K)
      return rc;
  }
  if (pPortNet != nullptr) {
    *pPortNet = 0;
    char serv[NI_ROUTE_SERV_LEN];
    copy_cut(serv, sizeof serv, area + so);
    NI_RC rc = NiIGetServNo(serv, pPortNet, NIHS_LOOKUP_NORMAL, ppTF);
    if (rc != KUV_O_K)
      return rc;
  }
  if (pPreceding != nullptr) {
    // Entries read so far cannot be more than the entries there are: fewer entries than rest is
    // refused.
    if (pRecord->entries < pRecord->rest) {
      NiITrcErr(kModule, __LINE__, ppTF, "%s: invalid route received (%d;%d)\n", func, pRecord->entries,
                pRecord->rest);
      return invalid();
    }
    *pPreceding = static_cast<unsigned char>(pRecord->entries - pRecord->rest - 1);
  }
  return KUV_O_K;
}

uint32_t area_len(const ni_iroute *r) {
  const uint32_t n = KuvGetBe32(r->lenBE);
  // A stated length above the area's size is read as the whole area.
  return n < NI_ROUTE_AREA_MAX ? n : NI_ROUTE_AREA_MAX;
}

} // namespace

NI_RC NiBufIAddRouteEntry(const char *pHost, const char *pService, const char *pPassword, FILE **ppTF,
                          ni_iroute *pRecord) {
  static const char func[] = "NiBufIAddRouteEntry";
  const size_t h = strlen(pHost), s = strlen(pService), p = strlen(pPassword);
  const uint32_t used = KuvGetBe32(pRecord->lenBE);
  // Each text takes its terminator: host "a", service "b" and an empty password need 1 + 1 + 0 + 3
  // = 5 bytes.
  const size_t need = h + s + p + 3;
  if (need > NI_ROUTE_AREA_MAX - used) {
    NiIErrSet(NIETOO_SMALL, kModule, __LINE__, NI_TRC_ERROR, ppTF, nullptr, "%s: not enough space (%d>%d-%d)", func,
              static_cast<int>(need), NI_ROUTE_AREA_MAX, static_cast<int>(used));
    return NIETOO_SMALL;
  }
  // The entry count is one byte.
  if (pRecord->entries == NI_ROUTE_MAX_HOPS)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, ppTF, nullptr, "%s: more than %d hops in route", func,
                     NI_ROUTE_MAX_HOPS);
  unsigned char *out = pRecord->area + used;
  put_a7(out, pHost, h);
  put_a7(out + h + 1, pService, s);
  put_a7(out + h + s + 2, pPassword, p);
  // rest counts the entries not yet used; NiRouteGetNext and NiBufIConnect lower it one by one.
  ++pRecord->entries;
  ++pRecord->rest;
  KuvPutBe32(pRecord->lenBE, used + static_cast<uint32_t>(need));
  return KUV_O_K;
}

NI_RC NiBufIHostToRoute(const char *pRoute, const char *pService, unsigned char talkmode, FILE **ppTF,
                        ni_iroute *pRecord) {
  static const char func[] = "NiBufIHostToRoute";
  // The header is written anew; any record passed in is lost.
  memset(pRecord, 0, sizeof *pRecord);
  memcpy(pRecord->eye, NI_ROUTE_EYE, sizeof pRecord->eye);
  pRecord->routeVersion = NI_ROUTE_VERSION;
  pRecord->niVersion = NI_VERSION;
  pRecord->talkmode = talkmode;
  // A plain host name makes a one-entry route without a password.
  if (strncmp(pRoute, "/H/", 3) != 0)
    return NiBufIAddRouteEntry(pRoute, pService, "", ppTF, pRecord);
  if (ct_level >= 2) {
    // Masked by NiSecStr2, so no password reaches the trace.
    std::string masked(strlen(pRoute) + 1, '\0');
    if (NiSecStr2(pRoute, masked.data(), static_cast<int>(masked.size())) == KUV_O_K)
      NiITrc(2, ppTF, "RouteString <%s>\n", masked.c_str());
    ErrClear();
  }
  const std::vector<RouteHop> hops = split_route(pRoute, pService);
  if (hops.size() > NI_ROUTE_MAX_HOPS)
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_ERROR, ppTF, nullptr, "%s: more than %d hops in route", func,
                     NI_ROUTE_MAX_HOPS);
  // A differing last service is only traced; the route's own value is used.
  const std::string &last = hops.back().service;
  if (last != pService)
    NiITrc(2, ppTF, "service in route <%s> != servname param <%s>\n", last.c_str(), pService);
  for (const RouteHop &hop : hops) {
    NI_RC rc = NiBufIAddRouteEntry(hop.host.c_str(), hop.service.c_str(), hop.password.c_str(), ppTF, pRecord);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, ppTF, "%s: NiBufIAddRouteEntry failed (rc=%d)\n", func, rc);
      return rc;
    }
  }
  return KUV_O_K;
}

NI_RC NiBufIRouteGetNext(const ni_iroute *pRecord, uint32_t *pOffset, int protocol, FILE **ppTF, char *pHost,
                         char *pService, char *pPassword, NI_NODEADDR *pNodeAddr, uint16_t *pPortNet,
                         unsigned char *pPreceding) {
  return route_entry(pRecord->area, area_len(pRecord), pOffset, protocol, ppTF, pHost, pService, pPassword,
                     pNodeAddr, pPortNet, pRecord, pPreceding);
}

NI_RC NiBufIRouteToTable(int *pCount, const ni_iroute *pRecord, NI_ROUTE_TABLE *pTable, int tableSize,
                         FILE **ppTF) {
  static const char func[] = "NiRouteToTable";
  const int count = pRecord->entries;
  *pCount = count;
  // A table smaller than the route keeps its last entries: count 5 and table 3 put entries 2, 3
  // and 4 into rows 0, 1 and 2.
  const int rows = tableSize < count ? tableSize : count;
  uint32_t offset = 0;
  for (int i = 0; i < count; ++i) {
    char host[NI_ROUTE_HOST_LEN], serv[NI_ROUTE_SERV_LEN];
    NI_RC rc = NiBufIRouteGetNext(pRecord, &offset, NI_PROTO_FAM_UNSPEC, ppTF, host, serv, nullptr, nullptr,
                                  nullptr, nullptr);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, ppTF, "%s: NiBufIRouteGetNext failed (rc=%d)\n", func, rc);
      return rc;
    }
    // row stays negative for the entries that do not fit.
    const int row = i - (count - rows);
    if (row >= 0) {
      snprintf(pTable[row].hostname, sizeof pTable[row].hostname, "%s", host);
      snprintf(pTable[row].service, sizeof pTable[row].service, "%s", serv);
    }
  }
  if (ct_level >= 2) {
    NiITrc(2, ppTF, "%s result from total %d entries:\n", func, count);
    NiITrc(2, ppTF, "%-20s/%-*s\n", "hostname", 32, "service");
    for (int r = 0; r < rows; ++r)
      NiITrc(2, ppTF, "%-20s/%-*s%s\n", pTable[r].hostname, 32, pTable[r].service,
             r + (count - rows) == 0 ? " < next" : "");
  }
  return KUV_O_K;
}

NI_RC NiRouteToTable(int *pCount, const char *pRouteString, NI_ROUTE_TABLE *pRouteTable, int tableSize) {
  static const char func[] = "NiRouteToTable";
  if (pCount == nullptr)
    return NiIParamInvalid(kModule, func, "pCount == NULL");
  if (pRouteString == nullptr)
    return NiIParamInvalid(kModule, func, "pRouteString == NULL");
  if (pRouteTable == nullptr && tableSize != 0)
    return NiIParamInvalid(kModule, func, "pRouteTable == NULL && tableSize != 0");
  if (tableSize < 0)
    return NiIParamInvalid(kModule, func, "tableSize < 0");
  if (ct_level >= 2) {
    std::string masked(strlen(pRouteString) + 1, '\0');
    if (NiSecStr2(pRouteString, masked.data(), static_cast<int>(masked.size())) == KUV_O_K)
      NiITrc(2, &tf, "%s: got '%s'\n", func, masked.c_str());
  }
  std::unique_ptr<ni_iroute> record(new (std::nothrow) ni_iroute);
  if (!record)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: malloc failed for %d bytes",
                     func, static_cast<int>(sizeof(ni_iroute)));
  // With an empty service the last hop without "/S/" gets no service.
  NI_RC rc = NiBufIHostToRoute(pRouteString, "", NI_MESG_IO, &tf, record.get());
  if (rc != KUV_O_K)
    return rc;
  return NiBufIRouteToTable(pCount, record.get(), pRouteTable, tableSize, &tf);
}

// Takes the next unread entry of a received route in place: the record's offset and rest change in
// the caller's bytes, so each call gives the next hop.
NI_RC NiRouteGetNext(unsigned char *pRouteData, int routeLen, NI_ROUTE_HOP *pHop, unsigned char resolve) {
  static const char func[] = "NiRouteGetNext";
  if (pRouteData == nullptr)
    return NiIParamInvalid(kModule, func, "pRouteData == NULL");
  if (pHop == nullptr)
    return NiIParamInvalid(kModule, func, "pHop == NULL");
  // A buffer shorter than the header or without the route eye is no route.
  if (routeLen < NI_ROUTE_HDR_LEN || memcmp(pRouteData, NI_ROUTE_EYE, 9) != 0) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: invalid request, route expected\n", func);
    return NIEINVAL;
  }
  ni_iroute *r = reinterpret_cast<ni_iroute *>(pRouteData);
  if (r->rest == 0) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: no entries left in route\n", func);
    return NIEINVAL;
  }
  // The stated length is read only as far as bytes were received.
  const uint32_t stated = KuvGetBe32(r->lenBE);
  const uint32_t received = static_cast<uint32_t>(routeLen) - NI_ROUTE_HDR_LEN;
  if (stated > received || stated > NI_ROUTE_AREA_MAX) {
    NiITrcErr(kModule, __LINE__, nullptr, "%s: invalid route received (%u>%u)\n", func, stated, received);
    return NiIErrSet(NIEINVAL, kModule, __LINE__, NI_TRC_NONE, nullptr, nullptr, "%s: invalid route received", func);
  }
  // Everything the hop does not get below, address and port included, reads as zero.
  memset(pHop, 0, sizeof *pHop);
  uint32_t offset = KuvGetBe32(r->offsetBE);
  NiITrc(2, &tf, "%s: next entry %u\n", func, offset);
  uint16_t portNet = 0;
  unsigned char preceding = 0;
  NI_RC rc = route_entry(r->area, stated, &offset, NI_PROTO_FAM_UNSPEC, &tf, pHop->hostname, pHop->service,
                         pHop->password, resolve ? &pHop->nodeAddr : nullptr, resolve ? &portNet : nullptr, r,
                         &preceding);
  if (rc != KUV_O_K)
    return rc;
  KuvPutBe32(r->offsetBE, offset);
  --r->rest;
  if (resolve)
    pHop->port = ntohs(portNet);
  pHop->src_entries = preceding;
  pHop->rst_entries = r->rest;
  NiITrc(3, &tf, "%s: hostname:%s, service:%s, rst_entries:%d, src_entries:%d\n", func, pHop->hostname,
         pHop->service, static_cast<int>(pHop->rst_entries), static_cast<int>(pHop->src_entries));
  return KUV_O_K;
}

// Rebuilds the route string with the last hop's host and service replaced. Passwords are kept but
// written as "/P/" on the hop that holds them: "/H/a/W/pw/H/b/S/x" comes back with "/P/pw" on the
// new last hop.
NI_RC NiModifyRoute(char *pRouteString, int bufferLen, const char *pHostName, const char *pServName) {
  static const char func[] = "NiModifyRoute";
  if (pRouteString == nullptr)
    return NiIParamInvalid(kModule, func, "pRouteString == NULL");
  if (pHostName == nullptr)
    return NiIParamInvalid(kModule, func, "pHostName == NULL");
  if (pServName == nullptr)
    return NiIParamInvalid(kModule, func, "pServName == NULL");
  if (bufferLen < 32)
    return NiIParamInvalid(kModule, func, "bufferLen < 32");
  std::unique_ptr<ni_iroute> record(new (std::nothrow) ni_iroute);
  if (!record)
    return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, nullptr, nullptr, "%s: malloc failed for %d bytes",
                     func, static_cast<int>(sizeof(ni_iroute)));
  NI_RC rc = NiBufIHostToRoute(pRouteString, "", NI_MESG_IO, &tf, record.get());
  if (rc != KUV_O_K)
    return rc;
  const int count = record->entries;
  pRouteString[0] = '\0';
  // Starts at 1 for the terminator: with bufferLen 32, "/H/" plus a host of 4 needs 1 + 4 + 3 = 8
  // and leaves used at 8.
  size_t used = 1; // the terminator
  auto append = [&](const char *marker, const char *text) -> bool {
    const size_t n = strlen(text);
    if (used + n + 3 > static_cast<size_t>(bufferLen)) {
      NiITrcErr(kModule, __LINE__, nullptr, "%s: buffer length %d too small for route\n", func, bufferLen);
      return false;
    }
    // The marker is written over the old terminator, the text with its own terminator right
    // behind.
    memcpy(pRouteString + used - 1, marker, 3);
    memcpy(pRouteString + used + 2, text, n + 1);
    used += n + 3;
    return true;
  };
  uint32_t offset = 0;
  for (int i = 0; i < count; ++i) {
    char host[NI_ROUTE_HOST_LEN], serv[NI_ROUTE_SERV_LEN], pass[NI_ROUTE_PASS_LEN];
    rc = NiBufIRouteGetNext(record.get(), &offset, NI_PROTO_FAM_UNSPEC, &tf, host, serv, pass, nullptr, nullptr,
                            nullptr);
    if (rc != KUV_O_K)
      return rc;
    const bool lastHop = i + 1 == count;
    if (!append("/H/", lastHop ? pHostName : host))
      return NIETOO_SMALL;
    const char *s = lastHop ? pServName : serv;
    // Middle hops with an empty service get no "/S/"; the last hop always gets one.
    if ((lastHop || s[0] != '\0') && !append("/S/", s))
      return NIETOO_SMALL;
    if (pass[0] != '\0' && !append("/P/", pass))
      return NIETOO_SMALL;
  }
  return KUV_O_K;
}

// Copies a route string with each password, from "/P/" or "/W/" to the next "/H/" or the end,
// replaced by "***" where room allows.
NI_RC NiSecStr2(const char *pInStr, char *pSecStr, int bufferLen) {
  static const char func[] = "NiSecStr2";
  if (pInStr == nullptr)
    return NiIParamInvalid(kModule, func, "pInStr == NULL");
  if (pSecStr == nullptr)
    return NiIParamInvalid(kModule, func, "pSecStr == NULL");
  const size_t inLen = strlen(pInStr);
  // The input must fit the buffer with its terminator.
  if (bufferLen <= 0 || inLen >= static_cast<size_t>(bufferLen)) {
    NiIParamInvalid(kModule, func, "strlenU(pInStr) >= bufferLen");
    return NIETOO_SMALL;
  }
  // A password runs to the end of its hop, "/" included, so that no part of
  // it reaches a trace.
  std::string out;
  long spare = bufferLen - static_cast<long>(inLen) - 1;
  size_t at = 0;
  while (at < inLen) {
    const char *p = strstr(pInStr + at, "/P/");
    const char *w = strstr(pInStr + at, "/W/");
    // The earlier of the two markers comes first.
    const char *m = p == nullptr ? w : w == nullptr ? p : std::min(p, w);
    if (m == nullptr) {
      out.append(pInStr + at);
      break;
    }
    const size_t start = static_cast<size_t>(m - pInStr) + 3;
    out.append(pInStr + at, start - at);
    const char *hop = strstr(pInStr + start, "/H/");
    const size_t end = hop != nullptr ? static_cast<size_t>(hop - pInStr) : inLen;
    spare += static_cast<long>(end - start);
    if (spare >= 3) {
      out.append("***");
      spare -= 3;
    }
    at = end;
  }
  memcpy(pSecStr, out.c_str(), out.size() + 1);
  return KUV_O_K;
}

// ---- the connect under every connect call -----------------------------------------------------

namespace {

void trace_route(const ni_iroute *r, FILE **ppTF, const char *func) {
  // Only routes of two or more hops are traced.
  if (ct_level < 2 || r->entries < 2)
    return;
  NiITrc(2, ppTF, "%s: connect to route:\n", func);
  uint32_t offset = 0;
  for (int i = 0; i < r->entries; ++i) {
    char host[NI_ROUTE_HOST_LEN], serv[NI_ROUTE_SERV_LEN], pass[NI_ROUTE_PASS_LEN];
    if (NiBufIRouteGetNext(r, &offset, NI_PROTO_FAM_UNSPEC, ppTF, host, serv, pass, nullptr, nullptr, nullptr) !=
        KUV_O_K)
      break;
    // A password shows only as "<pass>".
    NiITrc(2, ppTF, "\t<%s>\t\t<%s>\t\t%s\n", host, serv, pass[0] != '\0' ? "<pass>" : "");
  }
}

// The route string as traces and error texts may show it.
std::string shown_route(const char *route) {
  if (route == nullptr)
    return std::string();
  // 64 bytes more than the route, since masking may lengthen it; "<route>" stands in for it when
  // masking fails.
  std::string out(strlen(route) + 64, '\0');
  if (NiSecStr2(route, out.data(), static_cast<int>(out.size())) != KUV_O_K)
    return "<route>";
  out.resize(strlen(out.c_str()));
  return out;
}

void close_failed(NITAB *h, const char *host) {
  if (host != nullptr)
    NiISetHostInvalid(host, NiIHdlTf(h));
  NiICloseHandle(h, 0, 0);
}

} // namespace

// Turns a host or route string into a route record, resolves and connects to the first hop, and
// then either returns the plain handle or adds the buffered extension. With hops left, the rest of
// the record goes to the router during a handshake and the pong confirms the route.
NI_RC NiBufIConnect(const char *pHost, const char *pService, const NI_NODEADDR *pNodeAddr, uint16_t portNet,
                    int protocol, int timeout, unsigned char raw, unsigned char buffered, FILE **ppTF,
                    NITAB **ppHdl) {
  static const char func[] = "NiBufIConnect";
  if ((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)
    return NiIParamInvalid(kModule, func,
                           "(protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4 | "
                           "NI_PROTO_FAM_IPv6)) != 0");
  std::unique_ptr<ni_iroute> record;
  // Without a host name the given address and port are used as they are; no address means any.
  NI_NODEADDR target = pNodeAddr != nullptr ? *pNodeAddr : NI_ADDR_ANY_INIT;
  uint16_t port = portNet;
  bool hopsLeft = false;
  if (pHost != nullptr) {
    record.reset(new (std::nothrow) ni_iroute);
    if (!record)
      return NiIErrSet(NIEINTERN, kModule, __LINE__, NI_TRC_ERROR, ppTF, nullptr, "%s: malloc failed for %d bytes",
                       func, static_cast<int>(sizeof(ni_iroute)));
    NI_RC rc = NiBufIHostToRoute(pHost, pService != nullptr ? pService : "", raw, ppTF, record.get());
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, ppTF, "%s: NiBufIHostToRoute failed (rc=%d)\n", func, rc);
      return rc;
    }
    trace_route(record.get(), ppTF, func);
    uint32_t offset = KuvGetBe32(record->offsetBE);
    // Only the IPv4 and IPv6 bits go to the name lookup.
    rc = NiBufIRouteGetNext(record.get(), &offset, protocol & (NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6), ppTF, nullptr,
                            nullptr, nullptr, &target, &port, nullptr);
    if (rc != KUV_O_K)
      return rc;
    // The first entry is used up before the record is sent, so the router finds the offset at the
    // second entry and rest one lower.
    KuvPutBe32(record->offsetBE, offset);
    --record->rest;
    hopsLeft = record->rest > 0;
    // A router is never reached through a Unix domain socket.
    if (hopsLeft && protocol == NI_PROTO_FAM_UNSPEC)
      protocol = NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6;
  }

  const std::string shown = shown_route(pHost);
  NITAB *h = nullptr;
  bool pending = false;
  // A plain connect turns a time-out of 0 into blocking; a buffered one keeps the time-out as
  // given.
  int connectTimeout = buffered ? timeout : (timeout == 0 ? NI_BLOCK : timeout);
  NI_RC rc = NiIConnect(&target, port, protocol, connectTimeout, ppTF, &h);
  if (rc == NIECONN_PENDING && buffered) {
    // A buffered pending connect goes on without waiting: the route record is only queued.
    pending = true;
    timeout = 0;
  } else if (rc == NIECONN_PENDING) {
    char partner[NI_MAX_HOSTNAME_LEN + 40];
    char portText[NI_SERVNO_STR_LEN];
    NiServToStr(ntohs(port), portText, sizeof portText);
    // The partner is shown as the masked route or the address, with the service name or the port
    // number.
    snprintf(partner, sizeof partner, "%s%c%s", pHost != nullptr ? shown.c_str() : NiAddrToStrStatic(&target, 1),
             NiIGetAddrPortSep(pHost != nullptr ? pHost : ""), pService != nullptr ? pService : portText);
    const int lastError = h->con.mSocket.lastError;
    // Loud when connect tracing is on, or when connect errors are traced and the cause is neither
    // refusal nor a missing file.
    const bool loud = ct_level >= 1 && ((niTraceMask >> NI_TRC_CONNECT & 1) != 0 ||
                                        (nip_trace_connect_errors != 0 && lastError != ECONNREFUSED &&
                                         lastError != ENOENT));
    char text[NI_MAX_HOSTNAME_LEN + 80];
    snprintf(text, sizeof text, NI_ECONN_REFUSED_STR, partner);
    char textFmt[2 * sizeof text];
    ErrSafeAsFmtString(text, textFmt, sizeof textFmt);
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kModule, __LINE__, loud ? 1 : 0, textFmt, NIECONN_REFUSED,
              "%s: connection pending after %dms", "connect", lastError, func, connectTimeout);
    NiIHdlTrc(h, loud ? 1 : 2, "%s: non-buffered connect pending after %dms (hdl %d;%s)\n", func, connectTimeout,
              h->mHdl, partner);
    NiICloseHandle(h, 0, 0);
    return NIECONN_REFUSED;
  } else if (rc != KUV_O_K) {
    return rc;
  }
  // A direct plain connect needs no extension.
  if (!buffered && !hopsLeft) {
    *ppHdl = h;
    return KUV_O_K;
  }

  rc = NiBufIHdlInit(h);
  if (rc != KUV_O_K) {
    NiICloseHandle(h, 0, 0);
    return rc;
  }
  NI_XHDL *x = h->con.mpXhdl;
  // raw 1 sets the talkmode directly, bypassing the route-mode rule of NiBufISetHdlParam.
  if (raw == 1)
    x->mTalkmode = NI_RAW_IO;
  if (!hopsLeft) {
    *ppHdl = h;
    return pending ? NIECONN_PENDING : KUV_O_K;
  }

  NiITrc(2, ppTF, "%s: forward route to ZOVidoruv\n", func);
  // Connect-wait status, an awaited pong and a raised handshake make NiBufIIn treat the pong as
  // the route's confirmation, and the record goes out framed.
  NiBufISetStatus(h, x, NIBUF_STAT_CONN_WAIT);
  h->con.mCheckState = 1;
  NiBufISetHS(h, x, 1);
  const int recordLen = NI_ROUTE_HDR_LEN + static_cast<int>(KuvGetBe32(record->lenBE));
  if (buffered) {
    // Routed handles cannot pass handles.
    x->mSendHdlPossible = 0;
    rc = NiBufIPrivWrite(h, x, nullptr, record.get(), recordLen, timeout);
    if (rc != KUV_O_K && rc != NIETIMEOUT) {
      close_failed(h, pHost);
      return rc;
    }
    if (pending) {
      *ppHdl = h;
      return NIECONN_PENDING;
    }
    // Non-blocking buffered handles return at once; the pong is worked off later by read events.
    if (timeout != NI_BLOCK) {
      *ppHdl = h;
      return KUV_O_K;
    }
    rc = NiBufIIn(h, x, NI_BLOCK);
    if (rc != KUV_O_K) {
      NiITrcErr(kModule, __LINE__, &tf, "%s: route connect for buffered hdl %d failed (rc=%d;%s); pong not received\n",
                func, h->mHdl, rc, NiIErrorName(rc, &tf));
      NiICloseHandle(h, 0, 0);
      return rc;
    }
    *ppHdl = h;
    return KUV_O_K;
  }

  // A plain handle must get the whole record out within the time-out: a rest left queued is a
  // refused connect.
  rc = NiBufIPrivWrite(h, x, nullptr, record.get(), recordLen, timeout);
  if (rc == NIETIMEOUT) {
    NiIErrSet(NIECONN_REFUSED, kModule, __LINE__, NI_TRC_NONE, ppTF, shown.c_str(),
              "%s: route could not be sent in %dms", func, timeout);
    NiITrcErr(kModule, __LINE__, ppTF, "%s: non-buffered hdl %d could not be sent in %dms (%s)\n", func, h->mHdl,
              timeout, shown.c_str());
    close_failed(h, pHost);
    return NIECONN_REFUSED;
  }
  if (rc != KUV_O_K) {
    close_failed(h, pHost);
    return rc;
  }
  rc = NiBufIIn(h, x, timeout);
  if (rc == KUV_O_K) {
    // The route stands: the extension is dropped and the plain handle returned.
    NiBufIClose(h, x);
    *ppHdl = h;
    return KUV_O_K;
  }
  if (rc == NIETIMEOUT) {
    NiITrc(1, ppTF, "%s: route connect of non-buffered hdl %d to '%s' timeout\n", func, h->mHdl, shown.c_str());
    NiIErrSet(NIETIMEOUT, kModule, __LINE__, NI_TRC_NONE, ppTF, nullptr, "%s: route connect '%s' timeout", func,
              shown.c_str());
  } else {
    NiITrcErr(kModule, __LINE__, ppTF, "%s: route connect for non-buffered hdl %d failed (rc=%d;%s); pong not received\n",
              func, h->mHdl, rc, NiIErrorName(rc, ppTF));
  }
  NiICloseHandle(h, 0, 0);
  return rc;
}
