#include "krn/ivra/runt/yxtsvlin.h"

#include <assert.h>
#include <string.h>

#include "krn/ivra/runt/yxrabax.h"
#include "krn/ivra/runt/yxstor0.h"

namespace {

const char kSource[] = "yxtsvlin";
// Temporary copies up to this many entries stay on the stack.
const uint32_t kStackEntries = 1024;

// Stores the byte count and the what text (cut to 990 characters) as message variables, then
// raises the error; never returns.
[[noreturn]] void alloc_failed(const char *function, uint64_t bytes, const char *what) {
  yx_rx_var_fmt(1, "%ld", (long)bytes);
  yx_rx_var_fmt(2, "%.990s", what);
  yx_rabax(function, "TSV_LIN_ALLOC_FAILED", __LINE__, kSource, nullptr);
}

// Header and array share one block, with the array right behind the header; array entries are left
// unset for the caller to fill.
LN_INDEX *alloc_index(const char *function, uint32_t owner, uint32_t capacity) {
  uint64_t size = LN_INDEX_SIZE(capacity);
  auto *index = static_cast<LN_INDEX *>(rstg_get(1, 0, 0, size, RSTG_NO_FILL));
  if (index == nullptr) alloc_failed(function, size, "Session memory");
  index->owner = owner;
  index->count = 0;
  index->capacity = capacity;
  index->free = 0;
  index->array = reinterpret_cast<uint32_t *>(index + 1);
  return index;
}

// A copy of k entries, on the stack when small.
class Aside {
public:
  // Holds k entries so that their source range can be overwritten before put writes them
  // elsewhere; up to kStackEntries entries fit inside the object, and larger copies use a buffer
  // that the destructor frees.
  Aside(const char *function, const uint32_t *from, uint32_t k) : k_(k) {
    if (k <= kStackEntries) {
      p_ = stack_;
    } else {
      p_ = static_cast<uint32_t *>(yx_GetBuffer((size_t)k * 4));
      if (p_ == nullptr) alloc_failed(function, (uint64_t)k * 4, "HEAP");
    }
    memcpy(p_, from, (size_t)k * 4);
  }
  ~Aside() {
    if (p_ != stack_) yx_FreeBuffer(p_);
  }
  Aside(const Aside &) = delete;
  Aside &operator=(const Aside &) = delete;
  void put(uint32_t *to) const { memcpy(to, p_, (size_t)k_ * 4); }

private:
  uint32_t stack_[kStackEntries];
  uint32_t *p_;
  uint32_t k_;
};

} // namespace

LN_INDEX *yx_LinearNew(uint32_t owner, uint32_t capacity) { return alloc_index("yx_LinearNew", owner, capacity); }

LN_INDEX *yx_LinearNewOnBuffer(void *buffer, uint32_t capacity) {
  auto *index = static_cast<LN_INDEX *>(buffer);
  index->owner = LN_OWNER_ON_BUFFER;
  index->count = 0;
  index->capacity = capacity;
  index->free = 0;
  index->array = reinterpret_cast<uint32_t *>(index + 1);
  return index;
}

void yx_LinearFree(LN_INDEX *index) {
  if (index != nullptr) rstg_free(0, index, RSTG_FREE_ONE, 0);
}

// Count and free are kept. The array pointer is set again because the block may move. On failure
// the old index is freed before the error. Growing from capacity 4 to 8 sets positions 4..7 to
// 4..7.
LN_INDEX *yx_LinearResize(LN_INDEX *index, uint32_t capacity) {
  uint64_t size = LN_INDEX_SIZE(capacity);
  uint32_t old = index->capacity;
  auto *grown = static_cast<LN_INDEX *>(rstg_realloc(0, index, 0, size, RSTG_NO_FILL));
  if (grown == nullptr) {
    yx_LinearFree(index);
    alloc_failed("yx_LinearResize", size, "Session memory");
  }
  grown->array = reinterpret_cast<uint32_t *>(grown + 1);
  grown->capacity = capacity;
  for (uint32_t i = old; i < capacity; i++) grown->array[i] = i;
  return grown;
}

void yx_LinearInit(LN_INDEX *index, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) index->array[i] = i;
  index->count = n;
  index->free = 0;
}

LN_INDEX *yx_LinearFromPhysIndex(uint32_t owner, uint32_t n, uint32_t capacity) {
  LN_INDEX *index = alloc_index("yx_LinearNew", owner, capacity);
  yx_LinearInit(index, n);
  return index;
}

// A nonzero capacity copies only the used entries and drops the free numbers (free stays 0); zero
// copies src's whole array, free numbers included.
LN_INDEX *yx_LinearCopy(uint32_t owner, const LN_INDEX *src, uint32_t capacity) {
  if (capacity != 0) {
    assert(capacity >= src->count);
    LN_INDEX *index = alloc_index("yx_LinearNew", owner, capacity);
    memcpy(index->array, src->array, (size_t)src->count * 4);
    index->count = src->count;
    return index;
  }
  LN_INDEX *index = alloc_index("yx_LinearNew", owner, src->capacity);
  memcpy(index->array, src->array, (size_t)src->capacity * 4);
  index->count = src->count;
  index->free = src->free;
  return index;
}

void yx_LinearMoveToLinear(LN_INDEX *dst, const LN_INDEX *src) {
  memcpy(dst->array, src->array, (size_t)src->count * 4);
  dst->count = src->count;
}

void yx_LinearStorInfo(const LN_INDEX *index, uint64_t *allocated, uint64_t *used) {
  *allocated = LN_INDEX_SIZE(index->capacity);
  *used = index->count == 0 ? 28 : LN_INDEX_SIZE(index->count);
}

// A negative value takes the first free number, or count when there is none; an explicit value
// clears the free list. Example: count 3, a = [0,2,3,1], free 1, n 1 gives v = 1 and a =
// [1,0,2,3], count 4, free 0.
uint32_t yx_LinearInsert(LN_INDEX *index, uint32_t n, int64_t value) {
  assert(n >= 1 && n <= index->count + 1);
  uint32_t *a = index->array;
  uint32_t v;
  if (value >= 0) {
    v = (uint32_t)value;
    index->free = 0;
  } else {
    v = index->free > 0 ? a[index->count] : index->count;
  }
  // The first free number (if any) is overwritten by the moved tail.
  memmove(a + n, a + n - 1, (size_t)(index->count - n + 1) * 4);
  a[n - 1] = v;
  index->count++;
  if (index->free > 0) index->free--;
  return v;
}

// Takes m = min(free, k) free numbers first, in free-list order; when n is count+1 they already
// sit in place. Returns the first new line's physical number.
uint32_t yx_LinearBlockInsert(LN_INDEX *index, uint32_t n, uint32_t k) {
  if (k == 1) return yx_LinearInsert(index, n, -1);
  assert(n >= 1 && n <= index->count + 1);
  uint32_t *a = index->array;
  uint32_t count = index->count, free = index->free;
  uint32_t m = free < k ? free : k;
  if (n <= count) {
    Aside saved("yx_LinearBlockInsert", a + count, m);
    // Free numbers left over (m = k < free) already sit at count + k, where
    // they belong; the moved entries overwrite exactly the m taken ones.
    memmove(a + n - 1 + k, a + n - 1, (size_t)(count - n + 1) * 4);
    saved.put(a + n - 1);
  }
  // Example: count 2, free 1, a = [1,0,2], n 1, k 3: saved [2], tail to a[3..4], a[0] = 2, then 3
  // and 4, giving [2,3,4,1,0], count 5, free 0.
  for (uint32_t j = m; j < k; j++) a[n - 1 + j] = count + free + (j - m);
  index->free -= m;
  index->count += k;
  return a[n - 1];
}

void yx_LinearInsertShift(LN_INDEX *index, uint32_t from, uint32_t to) {
  assert(to <= from && from <= index->count && to >= 1);
  uint32_t *a = index->array;
  uint32_t v = a[from - 1];
  memmove(a + to, a + to - 1, (size_t)(from - to) * 4);
  a[to - 1] = v;
}

// The removed number lands at the new count, becoming the first free number.
void yx_LinearDelete(LN_INDEX *index, uint32_t n) {
  assert(n >= 1 && n <= index->count);
  uint32_t *a = index->array;
  uint32_t v = a[n - 1];
  memmove(a + n - 1, a + n, (size_t)(index->count - n) * 4);
  a[--index->count] = v;
  index->free++;
}

// k is cut to the entries from n to the end. With keepFree the removed numbers join the front of
// the free list in their old order; without it they are dropped and free stays.
void yx_LinearBlockDelete(LN_INDEX *index, uint32_t n, uint32_t k, int keepFree) {
  assert(n >= 1 && n <= index->count);
  if (k > index->count - n + 1) k = index->count - n + 1;
  if (k == 0) return;
  if (k == 1 && keepFree) {
    yx_LinearDelete(index, n);
    return;
  }
  uint32_t *a = index->array;
  uint32_t count = index->count, free = index->free;
  uint32_t behind = count - (n - 1 + k);
  if (keepFree) {
    // The removed numbers become the first free numbers, the older ones
    // already lie behind them (at the old count).
    if (behind > 0) {
      Aside removed("yx_LinearBlockDelete", a + n - 1, k);
      memmove(a + n - 1, a + n - 1 + k, (size_t)behind * 4);
      removed.put(a + count - k);
    }
    index->free += k;
  } else {
    // Forgotten numbers must not turn into free ones: the free numbers move
    // down with the entries behind the range.
    memmove(a + n - 1, a + n - 1 + k, (size_t)(behind + free) * 4);
  }
  index->count -= k;
}

// Returns the 1-based position of p among the used entries, or -1.
int64_t yx_LinearPhysToLogLineNr(const LN_INDEX *index, uint32_t p) {
  if (index == nullptr) return -1;
  for (uint32_t i = 0; i < index->count; i++)
    if (index->array[i] == p) return (int64_t)i + 1;
  return -1;
}

// Length of the run of consecutive ascending numbers from position n, capped by max and count;
// [5,6,7,9] gives 3.
uint32_t yx_LinearBlockCnt(const LN_INDEX *index, uint32_t n, uint32_t max) {
  assert(n >= 1 && n <= index->count);
  const uint32_t *a = index->array + n - 1;
  uint32_t limit = index->count - n + 1;
  if (max < limit) limit = max;
  uint32_t run = 1;
  while (run < limit && a[run] == a[0] + run) run++;
  return run;
}

// Sorts only the used entries; free numbers are untouched.
void yx_LinearInsertionSort(LN_INDEX *index) {
  uint32_t *a = index->array;
  for (uint32_t i = 1; i < index->count; i++) {
    uint32_t v = a[i], j = i;
    for (; j > 0 && a[j - 1] > v; j--) a[j] = a[j - 1];
    a[j] = v;
  }
}

// On a match, pos is the leftmost equal position and the result is 0; otherwise pos is the insert
// position, with 4 inside the array and 8 at count+1 (also when empty).
int yx_UnitBinarySearchOnItself(const uint32_t *values, uint32_t count, uint32_t v, uint32_t *pos) {
  if (count == 0) {
    *pos = 1;
    return 8;
  }
  int64_t lo = 1, hi = count, mid = 1;
  int64_t found = 0;
  bool greater = false;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    uint32_t e = values[mid - 1];
    if (v < e) {
      hi = mid - 1;
      greater = false;
    } else if (v == e) {
      found = mid;
      hi = mid - 1;
      greater = false;
    } else {
      lo = mid + 1;
      greater = true;
    }
  }
  if (found != 0) {
    *pos = (uint32_t)found;
    return 0;
  }
  *pos = (uint32_t)(mid + (greater ? 1 : 0));
  return *pos > count ? 8 : 4;
}

int yx_LinearBinarySearchOnItself(const LN_INDEX *index, uint32_t v, uint32_t *pos) {
  return yx_UnitBinarySearchOnItself(index->array, index->count, v, pos);
}
