// Index library: hash index and free-slot table.
#include "base/fi/fixx.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "base/thr/thrheap.h"
#include "flat/strrfb.h"

namespace {

// Pairs a return code with its fixed text; the tables below are searched linearly, so their order
// does not matter.
struct ErrText {
  int code;
  const KUV_UC *text;
};

const ErrText FiErrTextTab[] = {
    {FI_OK, "FI_OK: successful operation"},
    {FI_ERROR, "FI_ERROR: General error"},
    {FI_ENOMEM, "FI_ENOMEM: No more memory"},
    {FI_EEXISTS, "FI_EEXISTS: Entry already exists"},
    {FI_ENOTFOUND, "FI_ENOTFOUND: Entry not found"},
    {FI_EINTERN, "FI_EINTERN: Internal error"},
    {FI_EINVARG, "FI_EINVARG: Invalid argument"},
    {FI_ENOTIMPL, "FI_ENOTIMPL: Not yet implemented"},
    {FI_ALREADYINIT, "FI_ALREADYINIT: Already initialized"},
};

const ErrText FtErrTextTab[] = {
    {FT_OK, "FT_OK: successful operation"},
    {FT_ERROR, "FT_ERROR: General error"},
    {FT_ENOMEM, "FT_ENOMEM: No more memory"},
    {FT_EEXISTS, "FT_EEXISTS: Entry already exists"},
    {FT_ENOTFOUND, "FT_ENOTFOUND: Entry not found"},
    {FT_EINTERN, "FT_EINTERN: Internal error"},
    {FT_EINVARG, "FT_EINVARG: Invalid argument"},
    {FT_ENOTIMPL, "FT_ENOTIMPL: Not yet implemented"},
    {FT_ALREADYINIT, "FT_ALREADYINIT: Already initialized"},
};

// One buffer per thread, so that a text stays put while another thread asks.
struct TmpErrMsgBuf {
  // Room for the function name, the fixed words and any int code.
  KUV_UC text[1000];
};

// Gives the table text of a known code. Any other code is formatted with the asking function's
// name into the calling thread's buffer. The buffer type is the same for both callers, so the text
// lasts only until that thread's next unknown code from either function. When no buffer can be
// had, a fixed text is returned instead.
template <size_t N> const KUV_UC *errText(const ErrText (&tab)[N], const char *fn, int code) {
  for (const ErrText &e : tab)
    if (e.code == code)
      return e.text;
  TmpErrMsgBuf *tmpErrMsgBuf = ThrHeapObject<TmpErrMsgBuf>();
  if (tmpErrMsgBuf == nullptr)
    return "unknon error code";
  sprintf_sRFB(tmpErrMsgBuf->text, sizeof tmpErrMsgBuf->text, "%s: unknon error code: %d", fn, code);
  return tmpErrMsgBuf->text;
}

// ---- hash index ----

constexpr uintptr_t kAlign = 8;

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
size_t roundUp8(size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

// About one and a half buckets per entry: n = 10 gives 16 buckets, n = 3 gives 5.
int64_t bucketCount(int64_t n) { return 3 * n / 2 + 1; }

// Each byte folds in as h ^ (h << 5) ^ byte. Bytes {1, 2} give 1, then 1 ^ 32 ^ 2 = 35.
uint32_t hashKey(const void *key, int len) {
  const unsigned char *p = static_cast<const unsigned char *>(key);
  uint32_t h = 0;
  for (int i = 0; i < len; i++)
    h = h ^ ((h << 5) ^ p[i]);
  return h;
}

// The same hash over N bytes, unrolled.
template <int N>
inline uint32_t hashFixed(const unsigned char *p) {
  // Must give exactly what hashKey gives for N bytes: FiHshInsert picks the bucket with hashKey,
  // while lookups of 4- and 8-byte keys use this.
  uint32_t h = 0;
#pragma GCC unroll 8
  for (int i = 0; i < N; i++)
    h = h ^ ((h << 5) ^ p[i]);
  return h;
}

// Only N of 4 and 8 reach this, so a key fills its word exactly.
template <int N>
using Word = std::conditional_t<N == 4, uint32_t, uint64_t>;

template <int N>
inline Word<N> loadKey(const void *p) {
  // memcpy reads a key at any address, aligned or not.
  Word<N> v;
  memcpy(&v, p, N);
  return v;
}

bool sameKey(const void *a, const void *b, int len) { return memcmp(a, b, size_t(len)) == 0; }

// The entry holding key, 0 when none; prev receives its chain predecessor
// (0 when it heads its bucket) and bucket its bucket. N is the key length
// for the 4- and 8-byte paths (keys compared as one word), 0 for any other.
template <int N>
inline int lookupIn(const FI_HSH_ADM *a, const void *key, int *prev, int *bucket) {
  const unsigned char *k = static_cast<const unsigned char *>(key);
  const uint32_t h = N != 0 ? hashFixed<N>(k) : hashKey(key, a->keyLen);
  // The unsigned hash modulo the bucket count selects the chain.
  const int b = int(h % uint32_t(a->bucketCount));
  int before = 0;
  // Entry number 0 ends a chain, so an empty bucket (0) makes no pass.
  for (int e = a->bucket[b]; e != 0; e = a->entry[e].next) {
    const void *ek = a->entry[e].key;
    const bool same = N != 0 ? loadKey<N>(ek) == loadKey<N>(key) : sameKey(ek, key, a->keyLen);
    if (same) {
      if (prev)
        *prev = before;
      if (bucket)
        *bucket = b;
      return e;
    }
    // Remembered so a caller can unlink the found entry from its singly linked chain.
    before = e;
  }
  return 0;
}

inline int lookup(const FI_HSH_ADM *a, const void *key, int *prev = nullptr, int *bucket = nullptr) {
  // Key lengths 4 and 8 take the word-compare paths; all others compare keyLen bytes.
  switch (a->keyLen) {
  case 4:
    return lookupIn<4>(a, key, prev, bucket);
  case 8:
    return lookupIn<8>(a, key, prev, bucket);
  default:
    return lookupIn<0>(a, key, prev, bucket);
  }
}

// ---- free-slot table ----

constexpr int kHeader = int(sizeof(FT_ADM));
// The offsets in the header comment (slots from 40, elements 8 bytes into a slot) rest on these
// sizes.
static_assert(sizeof(FT_ADM) == 40 && sizeof(FT_SLOT) == 8, "free-slot table layout");
// In a slot's prev word, this marks a slot that is not on the used list.
constexpr int kNeverUsed = -1;

FT_SLOT *slotAt(FT_ADM *t, int off) {
  return reinterpret_cast<FT_SLOT *>(reinterpret_cast<char *>(t) + off);
}

// Slot 2 with slotSize 24 lies at 40 + 48 = 88.
int slotOffset(const FT_ADM *t, int i) { return kHeader + i * t->slotSize; }

// A slot offset that lies on a slot of the table.
bool validSlot(const FT_ADM *t, int off) {
  // With slotSize 24 and count 3, offsets 40, 64 and 88 pass; 52 and 112 fail. A zero slotSize, as
  // FtInit leaves on an oversized table, fails all.
  if (off < kHeader || t->slotSize <= 0)
    return false;
  int64_t rel = int64_t(off) - kHeader;
  return rel % t->slotSize == 0 && rel / t->slotSize < t->count;
}

// Empty both lists, then visit the slots in address order: used ones go to the
// front of the used list, free ones to the end of the free list, others nowhere.
enum SlotClass { kUsed, kFree, kNeither };

// Used slots are pushed to the front, so the used list ends up in descending address order. Free
// slots are appended and keep ascending order. Slots classed as neither keep their words and are
// on no list.
template <class Classify> int rebuild(FT_ADM *t, Classify classify) {
  if (t == nullptr)
    return FT_EINVARG;
  t->usedHead = 0;
  t->freeHead = 0;
  // Tail of the free list, kept so each free slot is appended without a walk.
  int lastFree = 0;
  for (int i = 0; i < t->count; i++) {
    int off = slotOffset(t, i);
    FT_SLOT *s = slotAt(t, off);
    // The element begins right after the slot's 8-byte prev/next pair.
    switch (classify(s, reinterpret_cast<char *>(s) + sizeof(FT_SLOT))) {
    case kUsed:
      s->prev = 0;
      s->next = t->usedHead;
      if (t->usedHead != 0)
        slotAt(t, t->usedHead)->prev = off;
      t->usedHead = off;
      break;
    case kFree:
      // Marked as not in use, so that a later FtAutoRebuild sees it free.
      s->prev = kNeverUsed;
      s->next = 0;
      if (lastFree != 0)
        slotAt(t, lastFree)->next = off;
      else
        t->freeHead = off;
      lastFree = off;
      break;
    // A slot on neither list keeps its old words untouched.
    case kNeither:
      break;
    }
  }
  return FT_OK;
}

} // namespace

// ---- hash index ----

size_t FiHshGetAdmSize(int n) {
  // A negative count is sized as zero entries.
  if (n < 0)
    n = 0;
  // Bucket ints rounded to 8, 24 bytes per entry, plus a fixed part for the header and entries 0
  // and 1. For n = 10: 64 + 240 + 216 = 520 bytes.
  return roundUp8(size_t(4 * bucketCount(n))) + 24 * size_t(n) + 216;
}

// The fourth argument is ignored. The INT_MAX check keeps the bucket count and entry numbers
// within int.
int FiHshInit(void *mem, int n, int keyLen, int, FI_HSH_HDL *hdl) {
  if (mem == nullptr || hdl == nullptr || reinterpret_cast<uintptr_t>(mem) % kAlign != 0 || n < 2 ||
      keyLen < 1 || bucketCount(n) + 2 > INT_MAX)
    return FI_EINVARG;
  // The handle is the block itself; all links in it are absolute pointers and entry numbers.
  FI_HSH_ADM *a = static_cast<FI_HSH_ADM *>(mem);
  *hdl = a;
  a->keyLen = keyLen;
  a->maxEntries = n;
  a->entrySlots = n + 2;
  a->bucketCount = int(bucketCount(n));
  // The bucket array starts right after the header.
  a->bucket = reinterpret_cast<int *>(a + 1);
  memset(a->bucket, 0, sizeof(int) * size_t(a->bucketCount));
  // Entries start at the next 8-byte boundary after the last bucket.
  a->entry = reinterpret_cast<FI_HSH_ENTRY *>(
      roundUp8(reinterpret_cast<uintptr_t>(a->bucket + a->bucketCount)));
  // Entries 0 and 1 are zeroed and never join the free list, so 0 can mean "none".
  memset(a->entry, 0, sizeof(FI_HSH_ENTRY) * 2);
  // Chains entries 2 .. n + 1 into the free list: for n = 3, 2 → 3 → 4 → 0.
  for (int e = 2; e <= n + 1; e++)
    a->entry[e] = FI_HSH_ENTRY{e <= n ? e + 1 : 0, nullptr, nullptr};
  a->freeHead = 2;
  return FI_OK;
}

int FiHshFind(FI_HSH_HDL a, const void *key, int *entryNo) {
  if (a == nullptr || key == nullptr || entryNo == nullptr)
    return FI_EINVARG;
  *entryNo = lookup(a, key);
  return *entryNo != 0 ? FI_OK : FI_ENOTFOUND;
}

int FiHshInsert(FI_HSH_HDL a, const void *key, void *data, int *entryNo) {
  if (a == nullptr || key == nullptr || entryNo == nullptr)
    return FI_EINVARG;
  *entryNo = 0;
  // Duplicates are refused before an entry is taken, so a refused insert costs nothing.
  if (lookup(a, key) != 0)
    return FI_EEXISTS;
  int e = a->freeHead;
  if (e == 0)
    return FI_ENOMEM;
  FI_HSH_ENTRY &ent = a->entry[e];
  // Pops the free list head.
  a->freeHead = ent.next;
  int b = int(hashKey(key, a->keyLen) % uint32_t(a->bucketCount));
  // Only the key's address is stored, so the caller's bytes must stay unchanged while indexed.
  ent.key = key;
  ent.data = data;
  // The new entry heads its bucket's chain.
  ent.next = a->bucket[b];
  a->bucket[b] = e;
  *entryNo = e;
  return FI_OK;
}

int FiHshRemove(FI_HSH_HDL a, int entryNo) {
  // Only numbers 2 .. n + 1 are ever handed out.
  if (a == nullptr || entryNo < 2 || entryNo > a->maxEntries + 1)
    return FI_EINVARG;
  // A free entry keeps no key: its old key may be gone already.
  if (a->entry[entryNo].key == nullptr)
    return FI_ENOTFOUND;
  int prev = 0, b = 0;
  // Looks the entry up again by its own key. This yields the chain predecessor and bucket needed
  // to unlink it; keys are unique, so the hit is this entry.
  int e = lookup(a, a->entry[entryNo].key, &prev, &b);
  if (e == 0)
    return FI_ENOTFOUND;
  FI_HSH_ENTRY &ent = a->entry[e];
  if (prev == 0)
    a->bucket[b] = ent.next;
  else
    a->entry[prev].next = ent.next;
  // A null key marks the entry free for FiHshRemove and FiHshGetData.
  ent.key = nullptr;
  ent.data = nullptr;
  // Freed entries go to the free list front, so the next insert reuses this number.
  ent.next = a->freeHead;
  a->freeHead = e;
  return FI_OK;
}

void *FiHshGetData(FI_HSH_HDL a, int entryNo) {
  if (a == nullptr || entryNo < 2 || entryNo > a->maxEntries + 1 || a->entry[entryNo].key == nullptr)
    return nullptr;
  return a->entry[entryNo].data;
}

// ---- free-slot table ----

size_t FtGetAdmSize(int, int count, size_t elemSize) {
  // A negative count is sized as zero slots.
  if (count < 0)
    count = 0;
  // For elemSize 20: slots of 24 + 8 = 32 bytes, so count 3 needs 96 + 40 = 136 bytes.
  return (roundUp8(elemSize) + 8) * size_t(count) + size_t(kHeader);
}

int FtInit(void *mem, const KUV_UC *name, int flags, int count, size_t elemSize, FT_HDL *hdl) {
  if (count <= 0 || mem == nullptr || name == nullptr || hdl == nullptr)
    return FT_EINVARG;
  FT_ADM *t = static_cast<FT_ADM *>(mem);
  *hdl = t;
  // One byte larger than the name, so the copy's terminator fits while the name itself holds 16
  // bytes without one.
  KUV_UC padded[sizeof t->name + 1];
  strcpy_sRFB(padded, sizeof t->name, name);
  size_t len = strlen(padded);
  // Blanks run from the copied text to the end, so the compared name holds no terminator.
  memset(padded + len, ' ', sizeof t->name - len);
  // A block already holding this name is left as it is, lists and all.
  if (memcmp(t->name, padded, sizeof t->name) == 0)
    return FT_ALREADYINIT;
  if (flags & FT_ATTACH_ONLY)
    return FT_ENOTFOUND;
  // Element rounded up to 8, plus the 8-byte FT_SLOT before it.
  uint64_t slotSize = roundUp8(elemSize) + 8;
  memcpy(t->name, padded, sizeof t->name);
  t->count = count;
  // An oversized slot is stored as 0, which validSlot and FtReturnSlot refuse.
  t->slotSize = slotSize > uint64_t(INT_MAX) ? 0 : int(slotSize);
  t->usedHead = 0;
  // Slot 0 at offset 40 heads the free list.
  t->freeHead = kHeader;
  t->reserved = 0;
  t->elemOffset = kHeader + int(sizeof(FT_SLOT));
  if (slotSize > uint64_t(INT_MAX) || slotSize * uint64_t(count) + kHeader > uint64_t(INT_MAX))
    return FT_ENOMEM;
  // Every slot starts free, in address order, with prev -1; the last slot's next is 0.
  for (int i = 0; i < count; i++) {
    FT_SLOT *s = slotAt(t, slotOffset(t, i));
    s->prev = kNeverUsed;
    s->next = i + 1 < count ? slotOffset(t, i + 1) : 0;
  }
  return FT_OK;
}

int FtRebuild(FT_HDL t, int (*used)(void *elem)) {
  if (used == nullptr)
    return FT_EINVARG;
  return rebuild(t, [used](FT_SLOT *, void *elem) { return used(elem) ? kUsed : kFree; });
}

int FtRebuild2(FT_HDL t, int (*used)(void *elem, void *user), void *user) {
  if (used == nullptr)
    return FT_EINVARG;
  return rebuild(t, [used, user](FT_SLOT *, void *elem) { return used(elem, user) ? kUsed : kFree; });
}

int FtAutoRebuild(FT_HDL t) {
  // The -1 in prev, written by FtInit, rebuild and FtReturnSlot, is what tells used slots from the
  // rest.
  return rebuild(t, [](FT_SLOT *s, void *) {
    if (s->prev != kNeverUsed)
      return kUsed;
    return s->next != kNeverUsed ? kFree : kNeither;
  });
}

int FtDestroy(FT_HDL t) {
  if (t == nullptr)
    return FT_EINVARG;
  memset(t->name, ' ', sizeof t->name);
  return FT_OK;
}

// Taking from an empty free list (head 0) gives FT_ENOMEM.
int FtTakeSlot(FT_HDL t, int *elemNo) {
  if (t == nullptr || elemNo == nullptr)
    return FT_EINVARG;
  int off = t->freeHead;
  if (off == 0)
    return FT_ENOMEM;
  // A head that does not lie on a slot boundary inside the table is refused, not followed.
  if (!validSlot(t, off))
    return FT_EINTERN;
  FT_SLOT *s = slotAt(t, off);
  t->freeHead = s->next;
  // prev 0 both marks the slot in use and makes it the first of the used list.
  s->prev = 0;
  s->next = t->usedHead;
  if (t->usedHead != 0)
    slotAt(t, t->usedHead)->prev = off;
  t->usedHead = off;
  *elemNo = (off - kHeader) / t->slotSize;
  return FT_OK;
}

int FtReturnSlot(FT_HDL t, int elemNo) {
  if (t == nullptr || elemNo < 0 || elemNo >= t->count || t->slotSize <= 0)
    return FT_EINVARG;
  int off = slotOffset(t, elemNo);
  FT_SLOT *s = slotAt(t, off);
  // A slot whose prev is -1 is not on the used list, so returning it twice is refused.
  if (s->prev == kNeverUsed)
    return FT_EINVARG;
  // The used list is doubly linked, so the slot unlinks without a walk.
  if (s->next != 0)
    slotAt(t, s->next)->prev = s->prev;
  if (s->prev != 0)
    slotAt(t, s->prev)->next = s->next;
  else
    t->usedHead = s->next;
  // Marked as not in use, so that FtAutoRebuild counts it free.
  s->prev = kNeverUsed;
  s->next = t->freeHead;
  t->freeHead = off;
  return FT_OK;
}

// Range check only: the element is given whether its slot is used or free.
void *FtElement(FT_HDL t, int elemNo) {
  if (t == nullptr || elemNo < 0 || elemNo >= t->count)
    return nullptr;
  // The element offset is multiplied in 64 bits, so the product cannot overflow int.
  return reinterpret_cast<char *>(t) + t->elemOffset + int64_t(elemNo) * t->slotSize;
}

const KUV_UC *FiGetErrInfo(int code) { return errText(FiErrTextTab, "FiGetErrInfo", code); }

const KUV_UC *FtGetErrInfo(int code) { return errText(FtErrTextTab, "FtGetErrInfo", code); }
