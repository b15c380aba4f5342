// Hash index of hashed tables.
#include "krn/ivra/runt/yxtsvhsh.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

#include "flat/kuvcoding.h"
#include "krn/ivra/runt/yxrabax.h"
#include "krn/ivra/runt/yxstor0.h"

namespace {

const char kSource[] = "yxtsvhsh";

// Rounds n up to a power of two of at least 8, stopping at 0x80000000; for example, n = 0 gives 8
// and n = 100 gives 128, so the bucket index is hash & (size - 1).
uint32_t size_for(uint32_t n) {
  uint32_t size = 8;
  while (size < n && size < 0x80000000u) size <<= 1;
  return size;
}

// Allocates or resizes without filling; null when memory ran out (a block
// being resized then stays as it was).
void *mem_try(void *block, uint64_t bytes) {
  // A request for zero bytes is raised to one, so that the allocator is never asked for an empty
  // block.
  if (bytes == 0) bytes = 1;
  if (block == nullptr) return rstg_get(1, 0, 0, bytes, RSTG_NO_FILL);
  return rstg_realloc(0, block, 0, bytes, RSTG_NO_FILL);
}
void release(void *p) {
  if (p != nullptr) rstg_free(0, p, RSTG_FREE_ONE, 0);
}

// Puts the byte count into message variable 1 and raises SYSTEM_NO_ROLL through yx_rabax; control
// does not come back.
[[noreturn]] void no_roll(uint64_t bytes) {
  yx_rx_var_fmt(1, "%ld", (long)bytes);
  yx_rabax("HshMemGet", "SYSTEM_NO_ROLL", __LINE__, kSource, nullptr);
}

// Fills buckets from .. to - 1 byte-wise with 0xFF, so that each 4-byte word gets all one bits,
// the mark of an empty chain.
void set_buckets_empty(uint32_t *buckets, uint32_t from, uint32_t to) {
  memset(buckets + from, 0xFF, (size_t)(to - from) * 4);
}

// Allocates the order header (raising on failure) and a pairs array with one entry per slot of
// index->size, then installs it with both lists empty. The pairs themselves are left unfilled.
HS_ORDER *AllocPNArray(HASH_DESCR *index) {
  auto *order = static_cast<HS_ORDER *>(HshMemGet(nullptr, 1, sizeof(HS_ORDER)));
  order->pairs = static_cast<HS_PN *>(mem_try(nullptr, (uint64_t)index->size * sizeof(HS_PN)));
  // The header is given back before raising, so that a failed pairs allocation leaves nothing
  // behind.
  if (order->pairs == nullptr) {
    release(order);
    no_roll((uint64_t)index->size * sizeof(HS_PN));
  }
  order->first = order->freeFirst = HS_END;
  order->last = order->freeLast = HS_START;
  index->order = order;
  return order;
}

// Null-safe; clearing index->order makes the index iterate in implicit slot order again.
void FreePNArray(HASH_DESCR *index) {
  if (index->order == nullptr) return;
  release(index->order->pairs);
  release(index->order);
  index->order = nullptr;
}

// Chains slots first .. first + k - 1 in ascending order.
void InitPNArrayValues(HASH_DESCR *index, uint32_t first, uint32_t k) {
  HS_PN *pairs = index->order->pairs;
  // For first = 5 and k = 3 this gives 5 <-> 6 <-> 7, with HS_START before 5 and HS_END after 7;
  // the caller sets the list's first and last itself.
  for (uint32_t i = 0; i < k; i++) {
    pairs[first + i].prev = i == 0 ? HS_START : first + i - 1;
    pairs[first + i].next = i + 1 == k ? HS_END : first + i + 1;
  }
}

// Appends slot to the end of the order.
void link_last(HS_ORDER *order, uint32_t slot) {
  // On an empty list (last is HS_START) the slot becomes the first; otherwise the old last one
  // gets slot as its next.
  order->pairs[slot].prev = order->last == HS_START ? HS_START : order->last;
  order->pairs[slot].next = HS_END;
  if (order->last == HS_START) order->first = slot;
  else order->pairs[order->last].next = slot;
  order->last = slot;
}

// Removes slot from the order and puts it at the front of the free list;
// the previous head of the free list.
uint32_t DeleteFromPNArray(HASH_DESCR *index, uint32_t slot) {
  HS_ORDER *o = index->order;
  HS_PN *pairs = o->pairs;
  // Unlinks slot by pointing its neighbours at each other; when it was an end of the list, first
  // or last moves instead.
  uint32_t p = pairs[slot].prev, n = pairs[slot].next;
  if (p == HS_START) o->first = n;
  else pairs[p].next = n;
  if (n == HS_END) o->last = p;
  else pairs[n].prev = p;
  // The slot is pushed at the front of the free list; on an empty free list it also becomes
  // freeLast.
  uint32_t head = o->freeFirst;
  pairs[slot].prev = HS_START;
  pairs[slot].next = head;
  if (head == HS_END) o->freeLast = slot;
  else pairs[head].prev = slot;
  o->freeFirst = slot;
  return head;
}

// An order array holding the identity order and the implicit free slots.
void make_order(HASH_DESCR *index) {
  // Turns the implicit layout into an explicit one: with used = 3 and freeSlots = 2, the order is
  // 0, 1, 2 and the free list is 3, 4.
  HS_ORDER *o = AllocPNArray(index);
  if (index->used > 0) {
    InitPNArrayValues(index, 0, index->used);
    o->first = 0;
    o->last = index->used - 1;
  }
  if (index->freeSlots > 0) {
    InitPNArrayValues(index, index->used, index->freeSlots);
    o->freeFirst = index->used;
    o->freeLast = index->used + index->freeSlots - 1;
  }
}

// Starts the order over from a sequence of slots.
class OrderBuilder {
public:
  // Empties only the used list. A reused order keeps its free list as it was, and a new one gets
  // its free list in finish().
  explicit OrderBuilder(HASH_DESCR *index) : index_(index) {
    created_ = index->order == nullptr;
    o_ = created_ ? AllocPNArray(index) : index->order;
    o_->first = HS_END;
    o_->last = HS_START;
  }
  void add(uint32_t slot) { link_last(o_, slot); }
  // Must be called after the last add; only an order built here gets the implicit free slots used
  // .. used + freeSlots - 1 chained.
  void finish() {
    if (created_ && index_->freeSlots > 0) {
      InitPNArrayValues(index_, index_->used, index_->freeSlots);
      o_->freeFirst = index_->used;
      o_->freeLast = index_->used + index_->freeSlots - 1;
    }
  }

private:
  HASH_DESCR *index_;
  HS_ORDER *o_;
  bool created_;
};

[[noreturn]] void check_failed(const char *code) {
  yx_rx_var_fmt(1, "%.990s", code);
  yx_rabax("yx_hsCheckConsistency", "RUNT_INTERNAL_ERROR", __LINE__, kSource, nullptr);
}

// Walks a list over `steps` elements from `from` towards `to`; true when it
// arrives at `to` exactly with the last step.
bool walk(const HS_PN *pairs, uint32_t size, uint32_t from, uint32_t to, uint32_t steps, bool forward) {
  // It makes steps - 1 moves, so steps = 1 checks only from == to. A slot number out of range on
  // the way counts as a failure rather than being read.
  uint32_t cur = from;
  for (uint32_t i = 1; i < steps; i++) {
    if (cur >= size) return false;
    cur = forward ? pairs[cur].next : pairs[cur].prev;
  }
  return cur == to;
}

// Frees the table and the index it could not grow (its own or another key's).
void drop_table(TABH *tabh, HASH_DESCR **slot) {
  tabh->status = -1;
  // An index that is the primary key's is not freed here, and *slot keeps pointing at it.
  if (*slot != tabh->primKey.index) {
    yx_hsFree(*slot);
    *slot = nullptr;
  }
  yx_tFreeFlat(tabh);
}

} // namespace

void *HshMemGet(void *block, uint64_t n, uint64_t size) {
  // The raising form of mem_try; block may be null for a first allocation.
  void *p = mem_try(block, n * size);
  if (p == nullptr) no_roll(n * size);
  return p;
}

namespace {

// A new index, or null (nothing left allocated) when memory ran out; the
// bytes that could not be had.
HASH_DESCR *create_try(uint32_t owner, uint32_t n, uint64_t *failed) {
  auto *index = static_cast<HASH_DESCR *>(mem_try(nullptr, sizeof(HASH_DESCR)));
  if (index == nullptr) {
    *failed = sizeof(HASH_DESCR);
    return nullptr;
  }
  // Zeroing leaves order null and both arrays null, so yx_hsFree can take apart an index that is
  // only partly built.
  memset(index, 0, sizeof *index);
  index->owner = owner;
  index->size = size_for(n);
  index->mask = index->size - 1;
  // Both arrays are tried before either is checked; failed then reports the bucket bytes when
  // buckets is null, otherwise the entry bytes.
  index->buckets = static_cast<uint32_t *>(mem_try(nullptr, (uint64_t)index->size * 4));
  index->entries = static_cast<HS_SLOT *>(mem_try(nullptr, (uint64_t)index->size * sizeof(HS_SLOT)));
  if (index->buckets == nullptr || index->entries == nullptr) {
    *failed = (uint64_t)index->size * (index->buckets == nullptr ? 4 : sizeof(HS_SLOT));
    yx_hsFree(index);
    return nullptr;
  }
  // Only the buckets are made empty; entries get their contents as lines are hashed in.
  set_buckets_empty(index->buckets, 0, index->size);
  return index;
}

} // namespace

HASH_DESCR *yx_hsCreate(uint32_t owner, uint32_t n) {
  uint64_t failed = 0;
  HASH_DESCR *index = create_try(owner, n, &failed);
  if (index == nullptr) no_roll(failed);
  return index;
}

void yx_ItabHsCreateOrResize(TABH *tabh, HASH_DESCR **slot, uint32_t k) {
  // A first index is sized for the larger of k and the table's occupancy, and a failure takes the
  // whole table down before raising.
  if (*slot == nullptr) {
    uint64_t failed = 0;
    *slot = create_try(0, k > tabh->occu ? k : tabh->occu, &failed);
    if (*slot == nullptr) {
      drop_table(tabh, slot);
      no_roll(failed);
    }
    return;
  }
  HASH_DESCR *index = *slot;
  // The index grows only when used + k reaches size. For example, with size 8, used 6 and k 3,
  // needed is 9, and one doubling (j = 1) gives 16.
  uint64_t needed = (uint64_t)index->used + k;
  if (needed < index->size) return;
  uint32_t j = 0;
  uint64_t size = index->size;
  while (size <= needed) size <<= 1, j++;
  // Refuses growth when size shifted left by j would pass 0xFFFFFFFE; the table is dropped and
  // TABLE_HASH_OVERFLOW is raised with used and j.
  if ((uint64_t)index->size >= ((uint64_t)0xFFFFFFFEu >> j)) {
    uint32_t used = index->used;
    drop_table(tabh, slot);
    yx_rx_var_fmt(1, "%ld", (long)used);
    yx_rx_var_fmt(2, "%ld", (long)j);
    yx_rx_var_fmt(3, "%s", "Session memory");
    yx_rabax("yx_ItabHsCreateOrResize", "TABLE_HASH_OVERFLOW", __LINE__, kSource, nullptr);
  }
  uint32_t oldSize = index->size, newSize = (uint32_t)size, mask = newSize - 1;
  // Every block is in its place before anything is counted, so that a
  // failure leaves an index that can still be freed.
  uint64_t failed = 0;
  // Each block is replaced only when its resize succeeded, and size and mask stay old until the
  // end, so a failure here still leaves a consistent index for drop_table.
  void *p = mem_try(index->entries, size * sizeof(HS_SLOT));
  if (p != nullptr) index->entries = static_cast<HS_SLOT *>(p);
  else failed = size * sizeof(HS_SLOT);
  if (failed == 0 && index->order != nullptr) {
    p = mem_try(index->order->pairs, size * sizeof(HS_PN));
    if (p != nullptr) index->order->pairs = static_cast<HS_PN *>(p);
    else failed = size * sizeof(HS_PN);
  }
  if (failed == 0) {
    p = mem_try(index->buckets, size * 4);
    if (p != nullptr) index->buckets = static_cast<uint32_t *>(p);
    else failed = size * 4;
  }
  if (failed != 0) {
    // Out of memory: the table goes, as when its pages cannot grow.
    drop_table(tabh, slot);
    no_roll(failed);
  }
  // Rehashes in place from the stored full hashes, with no access to the keys. The new upper
  // buckets are emptied first, and then each old chain is split.
  uint32_t *buckets = index->buckets;
  HS_SLOT *e = index->entries;
  set_buckets_empty(buckets, oldSize, newSize);
  for (uint32_t b = 0; b < oldSize; b++) {
    uint32_t prev = HS_END, cur = buckets[b];
    while (cur != HS_END) {
      uint32_t next = e[cur].next, nb = e[cur].hash & mask;
      // Since nb & (oldSize - 1) == b, a moving entry always lands in a bucket at or above
      // oldSize, which this loop never visits again. For example, hash 0x2B leaves bucket 3 for 11
      // when the size goes from 8 to 16.
      if (nb != b) {
        if (prev == HS_END) buckets[b] = next;
        else e[prev].next = next;
        e[cur].next = buckets[nb];
        buckets[nb] = cur;
      } else {
        prev = cur;
      }
      cur = next;
    }
  }
  // Only now do size and mask match the grown arrays.
  index->size = newSize;
  index->mask = mask;
}

void yx_hsRefresh(HASH_DESCR *index, uint32_t n) {
  // Starts the index over empty for n lines: the order goes, the counts go to zero and the arrays
  // are resized, raising on failure. Entry contents are left unfilled.
  FreePNArray(index);
  index->used = index->freeSlots = 0;
  uint32_t size = size_for(n);
  index->buckets = static_cast<uint32_t *>(HshMemGet(index->buckets, size, 4));
  index->entries = static_cast<HS_SLOT *>(HshMemGet(index->entries, size, sizeof(HS_SLOT)));
  index->size = size;
  index->mask = size - 1;
  set_buckets_empty(index->buckets, 0, size);
}

void yx_hsFree(HASH_DESCR *index) {
  if (index == nullptr) return;
  FreePNArray(index);
  release(index->buckets);
  release(index->entries);
  release(index);
}

HASH_DESCR *yx_hsCopy(uint32_t owner, const HASH_DESCR *src) {
  // src->size is already a power of two of at least 8, so size_for gives dst the same size, and
  // both memcpy calls fit.
  HASH_DESCR *dst = yx_hsCreate(owner, src->size);
  memcpy(dst->buckets, src->buckets, (size_t)src->size * 4);
  memcpy(dst->entries, src->entries, (size_t)src->size * sizeof(HS_SLOT));
  dst->used = src->used;
  dst->freeSlots = src->freeSlots;
  dst->flags = src->flags;
  yx_hsClonePNArray(dst, src);
  return dst;
}

void yx_hsClonePNArray(HASH_DESCR *dst, const HASH_DESCR *src) {
  FreePNArray(dst);
  if (src->order == nullptr) return;
  uint32_t size = dst->size;
  dst->size = src->size; // the pairs follow the source's size
  HS_ORDER *o = AllocPNArray(dst);
  dst->size = size;
  HS_PN *pairs = o->pairs;
  *o = *src->order;
  o->pairs = pairs;
  memcpy(pairs, src->order->pairs, (size_t)src->size * sizeof(HS_PN));
}

// A fixed estimate of 48 header bytes and 12 per slot, plus 24 and 8 per slot for an order. For
// example, size 16 and used 5 with an order give 392 bytes allocated and 172 used.
void yx_hsStorInfo(const HASH_DESCR *index, uint64_t *allocated, uint64_t *used) {
  *allocated = *used = 0;
  if (index == nullptr) return;
  *allocated = 48 + 12ull * index->size;
  *used = 48 + 12ull * index->used;
  if (index->order != nullptr) {
    *allocated += 24 + 8ull * index->size;
    *used += 24 + 8ull * index->used;
  }
}

void yx_hsStorInfoDense(const HASH_DESCR *index, uint64_t *bytes) {
  // The size the index would have if rebuilt for its lines: below 8 lines that is 48 + 12 * 8 =
  // 144; for 100 lines it is 12 * 128 + 48 = 1584.
  if (index == nullptr) *bytes = 0;
  else if (index->used < 8) *bytes = 144;
  else *bytes = 12ull * size_for(index->used) + 48;
}

void yx_hsAppendIndex(HASH_DESCR *index, uint32_t k) {
  // Accounts for k lines appended at the logical end. The hash entries must be filled by the
  // caller. In the implicit layout the new lines take slots used .. used + k - 1, which uses up
  // free slots first.
  HS_ORDER *o = index->order;
  if (o == nullptr) {
    index->freeSlots -= k < index->freeSlots ? k : index->freeSlots;
  } else if (index->used == 0) {
    // Every line went: the identity order starts over at slot 0.
    FreePNArray(index);
    index->freeSlots = 0;
  } else {
    // Free slots are reused from the front of the free list first. For example, with used 5,
    // freeSlots 2 and k 4, slots 5 and 6 are reused, and then the loop below adds 7 and 8.
    uint32_t m = k < index->freeSlots ? k : index->freeSlots;
    for (uint32_t i = 0; i < m; i++) {
      uint32_t s = o->freeFirst;
      o->freeFirst = o->pairs[s].next;
      if (o->freeFirst == HS_END) o->freeLast = HS_START;
      else o->pairs[o->freeFirst].prev = HS_START;
      link_last(o, s);
    }
    index->freeSlots -= m;
    // Once every free slot is used, used + j equals the old used + freeSlots + (j - m), the first
    // slot never handed out.
    for (uint32_t j = m; j < k; j++) link_last(o, index->used + j);
  }
  index->used += k;
}

void yx_hsDelNoHashUpd(HASH_DESCR *index, uint32_t slot) {
  // Takes a slot out of the order and counts it free; the buckets are not touched.
  if (index->used == 0) return;
  if (index->order == nullptr) {
    // Dropping the last slot keeps the implicit layout, because that slot becomes the first
    // implicit free slot used .. used + freeSlots - 1.
    if (slot == index->used - 1) {
      index->used--;
      index->freeSlots++;
      return;
    }
    make_order(index);
  }
  DeleteFromPNArray(index, slot);
  index->used--;
  index->freeSlots++;
}

void yx_hsDelLastNoHashUpd(HASH_DESCR *index) {
  // The last line in logical order, which with an explicit order need not be the highest slot.
  int64_t last = yx_hsLast(index);
  if (last >= 0) yx_hsDelNoHashUpd(index, (uint32_t)last);
}

void yx_hsLinearToPNArray(HASH_DESCR *index, const LN_INDEX *linear) {
  OrderBuilder order(index);
  for (uint32_t i = 0; i < linear->count; i++) order.add(linear->array[i]);
  order.finish();
}

void yx_hsBtreeToPNArray(HASH_DESCR *index, BT_INDEX *btree) {
  OrderBuilder order(index);
  BT_LEAF *leaf;
  uint32_t i;
  // Btree positions start at 1, and the iteration stops at the first negative result (-1 past the
  // end).
  for (int64_t v = yx_BtreeIterInit(btree, 1, &leaf, &i); v >= 0; v = yx_BtreeIterNext(&leaf, &i))
    order.add((uint32_t)v);
  order.finish();
}

void yx_hsMapPNArray(HASH_DESCR *dst, const HASH_DESCR *src, const TABH *tabh) {
  // Rebuilds dst's order from src's logical order with an empty free list. Each line of tabh
  // reached through src carries its slot in dst.
  HS_ORDER *o = dst->order != nullptr ? dst->order : AllocPNArray(dst);
  o->first = o->freeFirst = HS_END;
  o->last = o->freeLast = HS_START;
  dst->freeSlots = 0;
  bool identity = true;
  uint32_t pos = 0;
  for (int64_t p = yx_hsFirst(src); p >= 0; p = yx_hsNext(src, p), pos++) {
    uint32_t slot;
    // The first 4 bytes of the line hold the slot, and memcpy reads them whatever their alignment.
    memcpy(&slot, yx_tgetPhysReadOnly(tabh, p), 4);
    if (slot != pos) identity = false;
    link_last(o, slot);
  }
  // When the slots come out as 0, 1, 2 ..., the explicit order is dropped, since the implicit
  // layout says the same.
  if (identity) FreePNArray(dst);
}

int64_t yx_hsFirst(const HASH_DESCR *index) {
  if (index == nullptr || index->used == 0) return -1;
  return index->order == nullptr ? 0 : (int64_t)index->order->first;
}

int64_t yx_hsLast(const HASH_DESCR *index) {
  if (index == nullptr || index->used == 0) return -1;
  return index->order == nullptr ? (int64_t)index->used - 1 : (int64_t)index->order->last;
}

// -1 means past the end and -2 before the start; stepping forward from -2 gives the first slot,
// and from -1 it stays at -1.
int64_t yx_hsNext(const HASH_DESCR *index, int64_t slot) {
  if (index == nullptr || index->used == 0 || slot == -1) return -1;
  if (slot == -2) return yx_hsFirst(index);
  if (index->order == nullptr) return slot + 1 < index->used ? slot + 1 : -1;
  uint32_t n = index->order->pairs[slot].next;
  return n == HS_END ? -1 : (int64_t)n;
}

int64_t yx_hsPrev(const HASH_DESCR *index, int64_t slot) {
  if (index == nullptr || index->used == 0 || slot == -2) return -2;
  if (slot == -1) return yx_hsLast(index);
  if (index->order == nullptr) return slot > 0 ? slot - 1 : -2;
  uint32_t p = index->order->pairs[slot].prev;
  return p == HS_START ? -2 : (int64_t)p;
}

int64_t yx_hsNextN(const HASH_DESCR *index, int64_t slot, uint32_t k) {
  if (index == nullptr || slot == -1 || k >= index->used) return -1;
  if (index->order == nullptr) {
    // From -2, k steps land on slot k - 1: for example, k = 1 gives 0, and slot 3 with k = 2 gives
    // 5 when 5 < used.
    int64_t to = (slot == -2 ? -1 : slot) + k;
    return to < index->used ? to : -1;
  }
  for (uint32_t i = 0; i < k && slot != -1; i++) slot = yx_hsNext(index, slot);
  return slot;
}

int64_t yx_hsPrevN(const HASH_DESCR *index, int64_t slot, uint32_t k) {
  if (index == nullptr || slot == -2 || k >= index->used) return -2;
  if (index->order == nullptr) {
    // From -1 it counts back from used: for example, with used 10 and k 1 the result is 9, and a
    // negative result becomes -2.
    int64_t to = (slot == -1 ? (int64_t)index->used : slot) - k;
    return to >= 0 ? to : -2;
  }
  for (uint32_t i = 0; i < k && slot != -2; i++) slot = yx_hsPrev(index, slot);
  return slot;
}

int64_t yx_hsLogToPhysNr(const HASH_DESCR *index, uint32_t n) {
  // The position is 0-based here. In the implicit layout it is its own slot, with no range check.
  if (index->order == nullptr) return n;
  if (n >= index->used) return -1;
  const HS_ORDER *o = index->order;
  if (n == 0) return o->first;
  if (n == index->used - 1) return o->last;
  uint32_t slot;
  // The walk starts from the nearer end: with used 10 and n 7 it goes back from the last slot in
  // two steps.
  if (n < index->used / 2) {
    slot = o->first;
    for (uint32_t i = 0; i < n; i++) slot = o->pairs[slot].next;
  } else {
    slot = o->last;
    for (uint32_t i = index->used - 1; i > n; i--) slot = o->pairs[slot].prev;
  }
  return slot;
}

int64_t yx_hsPhysToLogNr(const HASH_DESCR *index, uint32_t slot) {
  if (index == nullptr) return -1;
  if (index->order == nullptr) return slot < index->used ? (int64_t)slot + 1 : -1;
  // The logical number is 1-based and found by a linear walk; a slot not in the order gives -1.
  int64_t n = 1;
  for (uint32_t s = index->order->first; s != HS_END; s = index->order->pairs[s].next, n++)
    if (s == slot) return n;
  return -1;
}

uint32_t yx_hsBlockCnt(const HASH_DESCR *index, uint32_t slot, uint32_t max) {
  if (max <= 1) return 1;
  // Counts how far the order goes on through slot + 1, slot + 2 ... up to max. For example, the
  // order 4, 5, 6, 9 from slot 4 with max 10 gives 3.
  uint32_t run = 1;
  for (int64_t cur = slot; run < max; run++) {
    int64_t next = yx_hsNext(index, cur);
    if (next != cur + 1) break;
    cur = next;
  }
  return run;
}

namespace {

// A little-endian word of n bytes (0 to 4).
inline uint32_t le_word(const unsigned char *p, uint32_t n) {
  // Bytes are read little-endian, so that the hash is the same on every byte order.
  if (n == 4) return KuvGetLe32(p);
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; i++) w |= (uint32_t)p[i] << (8 * i);
  return w;
}

#define HS_MIX(a, b, c)                                                                                                \
  do {                                                                                                                 \
    a -= b; a -= c; a ^= c >> 13;                                                                                      \
    b -= c; b -= a; b ^= a << 8;                                                                                       \
    c -= a; c -= b; c ^= b >> 13;                                                                                      \
    a -= b; a -= c; a ^= c >> 12;                                                                                      \
    b -= c; b -= a; b ^= a << 16;                                                                                      \
    c -= a; c -= b; c ^= b >> 5;                                                                                       \
    a -= b; a -= c; a ^= c >> 3;                                                                                       \
    b -= c; b -= a; b ^= a << 10;                                                                                      \
    c -= a; c -= b; c ^= b >> 15;                                                                                      \
  } while (0)

} // namespace

// Hashes length bytes of key, with the seed starting c. Whole 12-byte blocks are added to a, b and
// c and mixed, then the length and the up to 11 remaining bytes go in with a last mix; c is the
// result.
uint32_t yx_HashJenkin(const void *key, uint32_t length, uint32_t seed) {
  const auto *k = static_cast<const unsigned char *>(key);
  uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = seed;
  uint32_t len = length;
  for (; len >= 12; len -= 12, k += 12) {
    a += le_word(k, 4);
    b += le_word(k + 4, 4);
    c += le_word(k + 8, 4);
    HS_MIX(a, b, c);
  }
  // The length goes into the low byte of c, which is why tail bytes 8 to 10 are shifted up by 8.
  // For example, with 10 tail bytes, 0 to 3 go to a, 4 to 7 to b, and 8 and 9 to c.
  c += length;
  // The tail: bytes 8 to 10 go into c from its second byte up.
  if (len > 8) c += le_word(k + 8, len - 8) << 8;
  if (len > 4) b += le_word(k + 4, len > 8 ? 4 : len - 4);
  a += le_word(k, len > 4 ? 4 : len);
  HS_MIX(a, b, c);
  return c;
}
#undef HS_MIX

// Returns 1 when the index holds together and 0 otherwise, or raises RUNT_INTERNAL_ERROR with the
// code when raise is set. A null index passes.
int yx_hsCheckConsistency(const HASH_DESCR *index, int raise) {
  if (index == nullptr) return 1;
  const char *code = nullptr;
  const HS_ORDER *o = index->order;
  uint32_t size = index->size;
  // The codes are checked in order: 0 for counts beyond size, 1 for the used list's ends, 2 for
  // the free list's ends, 3 for forward walks and 4 for backward ones, with a for the used list
  // and b for the free one.
  if ((uint64_t)index->used + index->freeSlots > size) code = "0";
  else if (o != nullptr) {
    const HS_PN *pp = o->pairs;
    if (index->used == 0 && (o->first != HS_END || o->last != HS_START)) code = "1a";
    else if (index->used > 0 && (o->first >= size || pp[o->first].prev != HS_START || o->last >= size ||
                                 pp[o->last].next != HS_END))
      code = "1b";
    else if (index->freeSlots == 0 && (o->freeFirst != HS_END || o->freeLast != HS_START)) code = "2a";
    else if (index->freeSlots > 0 && (o->freeFirst >= size || o->freeLast >= size || pp[o->freeLast].next != HS_END))
      code = "2b";
    else if (index->used > 0 && !walk(pp, size, o->first, o->last, index->used, true)) code = "3a";
    else if (index->freeSlots > 0 && !walk(pp, size, o->freeFirst, o->freeLast, index->freeSlots, true)) code = "3b";
    else if (index->used > 0 && !walk(pp, size, o->last, o->first, index->used, false)) code = "4a";
    else if (index->freeSlots > 0 && !walk(pp, size, o->freeLast, o->freeFirst, index->freeSlots, false))
      code = "4b";
  }
  if (code == nullptr) return 1;
  if (raise) check_failed(code);
  return 0;
}

namespace {

// One report line into the dump table, blank-filled to its line length.
void dump_line(TABH *dump, const char *text) {
  // Text beyond the line length is cut off, and the rest of the new line is blank-filled.
  auto *line = static_cast<char *>(yx_tnew(dump, nullptr));
  size_t n = strlen(text);
  if (n > dump->leng) n = dump->leng;
  memset(line, ' ', dump->leng);
  memcpy(line, text, n);
}

} // namespace

void yx_ItabHsShow(const TABH *tabh, int withChains, TABH *dumpTable) {
  char outBuff[256];
  const HASH_DESCR *index = tabh != nullptr && itKeyKind(&tabh->primKey) == IT_KIND_HASHED
                                ? static_cast<const HASH_DESCR *>(tabh->primKey.index)
                                : nullptr;
  if (index == nullptr) {
    dump_line(dumpTable, "Hash admin not allocated");
    return;
  }
  snprintf(outBuff, sizeof outBuff, "Hash-Table-Id: %u ", tabh->id);
  dump_line(dumpTable, outBuff);
  // The chain length counts; without memory for them the lines of counts are left out.
  std::unique_ptr<uint32_t[]> lengths(new (std::nothrow) uint32_t[1000]());
  uint32_t longest = 0, nonEmpty = 0;
  for (uint32_t b = 0; b < index->size; b++) {
    if (withChains) snprintf(outBuff, sizeof outBuff, "[%i] ", (int)b);
    bool pending = withChains;
    uint32_t length = 0;
    // Stopping after size + 1 steps keeps a chain that loops back from being walked forever.
    for (uint32_t s = index->buckets[b]; s != HS_END && length <= index->size; s = index->entries[s].next) {
      length++;
      if (!withChains) continue;
      size_t at = strlen(outBuff);
      snprintf(outBuff + at, sizeof outBuff - at, " -> %d(%u)", (int)s, index->entries[s].hash);
      pending = true;
      // After 60 characters the line is written out and continued indented, which keeps every
      // snprintf well inside the 256-byte buffer.
      if (strlen(outBuff) > 60) {
        dump_line(dumpTable, outBuff);
        snprintf(outBuff, sizeof outBuff, "     ");
        pending = false;
      }
    }
    if (pending) dump_line(dumpTable, outBuff);
    if (length > longest) longest = length;
    if (length > 0) nonEmpty++;
    // Chains of 999 entries or more are all counted under 999.
    if (lengths != nullptr) lengths[length > 999 ? 999 : length]++;
  }
  for (uint32_t l = 0; lengths != nullptr && l < 1000; l++) {
    if (lengths[l] == 0) continue;
    snprintf(outBuff, sizeof outBuff, "[%d] %d", (int)l, (int)lengths[l]);
    dump_line(dumpTable, outBuff);
  }
  // An empty table has no average: it shows 0 rather than a division by 0.
  float chainAverage = nonEmpty > 0 ? (float)tabh->fill / (float)nonEmpty : 0.0f;
  snprintf(outBuff, sizeof outBuff, "Cnt = %d COLL-Max = %d   COLL-Schnitt %f", (int)tabh->fill, (int)longest,
           (double)chainAverage);
  dump_line(dumpTable, outBuff);
  // Matches yx_hsStorInfo's figures: 12 bytes per slot and 48 without an order, plus 8 per slot
  // and 24 with one.
  uint64_t overhead = index->order != nullptr ? 20ull * index->size + 72 : 12ull * index->size + 48;
  float perLine = tabh->fill > 0 ? (float)overhead / (float)tabh->fill : 0.0f;
  snprintf(outBuff, sizeof outBuff, "Leng[%d], HsSize[%d] Ov[%d] Schnitt[%f]", (int)tabh->leng, (int)index->size,
           (int)overhead, (double)perLine);
  dump_line(dumpTable, outBuff);
  snprintf(outBuff, sizeof outBuff, "HS[%lu], CO[%lu], PN[%lu]", (unsigned long)(4ull * index->size),
           (unsigned long)(8ull * index->size),
           (unsigned long)(index->order != nullptr ? 8ull * index->size + 24 : 0));
  dump_line(dumpTable, outBuff);
  // A line of 40 asterisks closes the report.
  memset(outBuff, '*', 40);
  outBuff[40] = 0;
  dump_line(dumpTable, outBuff);
}
