// Storage of the table runtime, and byte and text functions.
#include "krn/ivra/runt/yxstor0.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "base/thr/thrcsuxi.h"
#include "krn/ivra/runt/yxrabax.h"

// A header size that is a multiple of 16 (48 here) keeps the data at the allocator's alignment.
static_assert(sizeof(RSTG_HDR) % 16 == 0);

namespace {

// Everything below is guarded by the storage lock.
THR_CS stor_cs;
int stor_ready;
RSTG_HDR *newest;
// Current counts and their maxima; the maxima never go down.
uint64_t n_blocks, n_bytes, max_blocks, max_bytes;
RSTG_ALLOC_F alloc_hook;
// The live blocks and their sizes: an address is recognised here before its
// header is read, so a second free or a foreign pointer never touches memory
// that is not a live block. Never destroyed: blocks may be freed from exit
// handlers.
std::unordered_map<RSTG_HDR *, uint64_t> *live;

const char kSource[] = "yxstor0";

// The constructor runs rstg_init first, so the lock exists before it is taken; release lets a
// method unlock early, and the destructor then does nothing.
class Locked {
public:
  Locked() {
    rstg_init();
    (void)ThrCSLock(&stor_cs);
  }
  ~Locked() { release(); }
  void release() {
    if (held) (void)ThrCSUnlock(&stor_cs);
    held = false;
  }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

private:
  bool held = true;
};

RSTG_HDR *header_of(void *data) {
  return reinterpret_cast<RSTG_HDR *>(reinterpret_cast<uintptr_t>(data) - sizeof(RSTG_HDR));
}
unsigned char *data_of(RSTG_HDR *h) { return reinterpret_cast<unsigned char *>(h + 1); }

// The hook protocol of RSTG_ALLOC_F stands in for malloc, realloc and free.
void *raw_alloc(size_t n) { return alloc_hook != nullptr ? alloc_hook(nullptr, n) : malloc(n); }
void *raw_resize(void *p, size_t n) { return alloc_hook != nullptr ? alloc_hook(p, n) : realloc(p, n); }
void raw_free(void *p) {
  if (alloc_hook != nullptr)
    (void)alloc_hook(p, 0);
  else
    free(p);
}

// Size 0 passes here; rstg_get returns null for it afterwards.
void check_size(uint64_t size, const char *function) {
  if (size <= RSTG_MAX_SIZE) return;
  yx_rx_var_fmt(1, "%ld", (long)size);
  yx_rabax(function, "RSTG_GET_TOO_MUCH", __LINE__, kSource, nullptr);
}

// Why a block is not fit for use: its magic, and its guard byte or 65535.
struct Damage {
  bool damaged;
  uint32_t magic;
  unsigned guard;
};

// The map is checked first, so the header of an unknown address is never read. Then the magic,
// then whether end still points behind the data. Only then is the guard read: for a 10-byte block,
// a write to an 11th byte changes data[10] from 0xFF and shows as that guard value.
Damage inspect(RSTG_HDR *h) {
  auto it = live->find(h);
  if (it == live->end()) return {true, 0, 65535};
  if (h->magic != RSTG_MAGIC_LIVE) return {true, h->magic, 65535};
  unsigned char *guard = data_of(h) + it->second;
  if (h->end != guard) return {true, h->magic, 65535};
  return {*guard != 0xFF, h->magic, *guard};
}

// yx_rabax ends the thread, so the lock is released first, or it would stay held for good.
[[noreturn]] void raise_damage(Locked &lock, RSTG_HDR *h, const Damage &d, const char *function,
                               const char *error) {
  lock.release();
  yx_rx_var_fmt(1, "%p", (void *)h);
  yx_rx_var_fmt(2, "%ul", d.magic);
  yx_rx_var_fmt(3, "%u", d.guard);
  yx_rabax(function, error, __LINE__, kSource, nullptr);
}

// A negative delta wraps the unsigned sum, which subtracts.
void count_bytes(int64_t delta) {
  n_bytes += (uint64_t)delta;
  if (n_bytes > max_bytes) max_bytes = n_bytes;
}

// Unlinks and releases a block that was checked; under the lock.
void free_block(RSTG_HDR *h) {
  // The size is read before the entry is erased. The magic is set to freed before the memory goes
  // back.
  uint64_t size = (*live)[h];
  if (h->newer != nullptr) h->newer->older = h->older;
  if (h->older != nullptr) h->older->newer = h->newer;
  if (newest == h) newest = h->older;
  live->erase(h);
  h->magic = RSTG_MAGIC_FREED;
  raw_free(h);
  n_blocks--;
  n_bytes -= size;
}

} // namespace

// Checked once without the lock and set under it, so the map is created only once.
void rstg_init(void) {
  if (__atomic_load_n(&stor_ready, __ATOMIC_ACQUIRE)) return;
  THR_RC rc = ThrCSInit2(&stor_cs, "rstg");
  if (rc != THR_RC_OK && rc != THR_RC_EXISTS)
    yx_rabax("rstg_init", "RSTG_INIT", __LINE__, kSource, nullptr);
  (void)ThrCSLock(&stor_cs);
  if (live == nullptr) live = new std::unordered_map<RSTG_HDR *, uint64_t>();
  __atomic_store_n(&stor_ready, 1, __ATOMIC_RELEASE);
  (void)ThrCSUnlock(&stor_cs);
}

// The map and any live blocks are kept; only the lock is deleted.
void rstg_exit_process(void) {
  if (!__atomic_load_n(&stor_ready, __ATOMIC_ACQUIRE)) return;
  __atomic_store_n(&stor_ready, 0, __ATOMIC_RELEASE);
  (void)ThrCSDelete(&stor_cs);
}

void rstg_set_alloc_f(RSTG_ALLOC_F hook) {
  Locked lock;
  alloc_hook = hook;
}

void *rstg_get(int area, int tag, int, uint64_t size, int fill) {
  check_size(size, "rstg_get");
  if (size == 0) return nullptr;
  Locked lock;
  // One byte more than the data holds the guard.
  auto *h = static_cast<RSTG_HDR *>(raw_alloc(sizeof(RSTG_HDR) + size + 1));
  if (h == nullptr) return nullptr;
  // The map entry is made before the block is linked, so a failed insertion only returns the raw
  // memory.
  try {
    live->emplace(h, size);
  } catch (...) {
    raw_free(h);
    return nullptr;
  }
  h->magic = RSTG_MAGIC_LIVE;
  h->area = area;
  h->tag = tag;
  h->end = data_of(h) + size;
  *h->end = 0xFF;
  h->newer = nullptr;
  h->older = newest;
  h->reserved = 0;
  if (newest != nullptr) newest->newer = h;
  newest = h;
  if (++n_blocks > max_blocks) max_blocks = n_blocks;
  count_bytes((int64_t)size);
  // The fill runs after the lock is released, so a large memset does not hold other threads back.
  lock.release();
  if (fill != RSTG_NO_FILL) memset(data_of(h), fill, size);
  return data_of(h);
}

void *rstg_realloc(int, void *data, int, uint64_t size, int fill) {
  check_size(size, "rstg_realloc");
  Locked lock;
  // A null or foreign pointer is not in the map and raises here, before anything is changed.
  RSTG_HDR *h = header_of(data);
  Damage d = inspect(h);
  if (d.damaged) raise_damage(lock, h, d, "rstg_realloc", "RSTG_REALLOC_ILLEGAL_ADDRESS");
  uint64_t old_size = (*live)[h];
  // The map entry is made room for first, so that nothing can fail once the
  // block has moved.
  try {
    live->reserve(live->size() + 1);
  } catch (...) {
    return nullptr;
  }
  auto *moved = static_cast<RSTG_HDR *>(raw_resize(h, sizeof(RSTG_HDR) + size + 1));
  // On failure the old block, its map entry and its links stay as they were.
  if (moved == nullptr) return nullptr;
  // A moved block is rekeyed in the map, and its neighbours, whose links held the old address, are
  // pointed at it.
  if (moved != h) {
    live->erase(h);
    live->emplace(moved, size);
    if (moved->newer != nullptr) moved->newer->older = moved;
    if (moved->older != nullptr) moved->older->newer = moved;
    if (newest == h) newest = moved;
  } else {
    (*live)[h] = size;
  }
  moved->end = data_of(moved) + size;
  *moved->end = 0xFF;
  count_bytes((int64_t)size - (int64_t)old_size);
  lock.release();
  // Only the grown part is filled: old size 10, new 16 fills bytes 10 to 15.
  if (size > old_size && fill != RSTG_NO_FILL) memset(data_of(moved) + old_size, fill, size - old_size);
  return data_of(moved);
}

void *rstg_free(int area, void *data, int mode, int) {
  Locked lock;
  if (mode == RSTG_FREE_ONE) {
    RSTG_HDR *h = header_of(data);
    Damage d = inspect(h);
    if (d.damaged) raise_damage(lock, h, d, "rstg_free", "RSTG_FREE_ILLEGAL_ADDRESS");
    free_block(h);
    return nullptr;
  }
  // Every block is checked, also those not freed; the older link is saved before free_block
  // releases the header. A block of area 4 is freed for area 4 or 6, not for area 3.
  for (RSTG_HDR *h = newest; h != nullptr;) {
    Damage d = inspect(h);
    if (d.damaged) raise_damage(lock, h, d, "delst", "RSTG_FREE_DESTROYED");
    RSTG_HDR *older = h->older;
    if ((mode == RSTG_FREE_ALL || h->tag == mode) && (h->area & area) != 0) free_block(h);
    h = older;
  }
  return nullptr;
}

int rstg_defect(void) {
  Locked lock;
  for (RSTG_HDR *h = newest; h != nullptr; h = h->older)
    if (inspect(h).damaged) return -1;
  return 0;
}

int rstg_get_stats(uint64_t *blocks, uint64_t *bytes, uint64_t *mblocks, uint64_t *mbytes) {
  Locked lock;
  if (blocks != nullptr) *blocks = n_blocks;
  if (bytes != nullptr) *bytes = n_bytes;
  if (mblocks != nullptr) *mblocks = max_blocks;
  if (mbytes != nullptr) *mbytes = max_bytes;
  return 0;
}

void *yx_resize(void *block, int, int, const KUV_UC *, uint64_t size, int fill) {
  // New blocks get area 4 and tag 248, so rstg_free(4, ..., 248, ...) frees all of them.
  if (block == nullptr) return rstg_get(4, RSTG_TAG_RESIZE, 0, size, fill);
  return rstg_realloc(0, block, 0, size, fill);
}

// The fill uses the caller's old_size, not the block's recorded size.
void *yx_resize_memset(int, void *block, uint64_t old_size, uint64_t new_size, int fill, const KUV_UC *source) {
  auto *p = static_cast<unsigned char *>(yx_resize(block, 0, 0, source, new_size, RSTG_NO_FILL));
  if (p != nullptr && old_size < new_size) memset(p + old_size, fill, new_size - old_size);
  return p;
}

void yx_storfree(void *data, int mode) { (void)rstg_free(4, data, mode, 0); }

// Plain malloc: these buffers are not in the list and not counted.
void *yx_GetBuffer(size_t size) { return malloc(size); }
void yx_FreeBuffer(void *buffer) { free(buffer); }
int db_get_table_buffer_size_mb(void) { return 20; }

// Trailing blanks are dropped: "AB  " with length 4 gives 2; all blanks or a negative length give
// 0.
int yx_csize(const KUV_UC *text, int length) {
  while (length > 0 && text[length - 1] == ' ') length--;
  return length > 0 ? length : 0;
}

// Leading zeros are dropped: "00120" with length 5 gives 3; all zeros give 0.
int yx_nsize(const KUV_UC *text, int length) {
  int i = 0;
  while (i < length && text[i] == '0') i++;
  return length - i;
}

// At most 30 characters, stopping at NUL, blank or '=': "ABC=1" gives 3.
int yx_psize(const KUV_UC *name) {
  if (name == nullptr) return 0;
  int n = 0;
  while (n < 30 && name[n] != '\0' && name[n] != ' ' && name[n] != '=') n++;
  return n;
}

// Each byte is copied inverted: 0x0F becomes 0xF0.
void yx_xmemcpy(void *dst, const void *src, size_t length) {
  auto *d = static_cast<unsigned char *>(dst);
  const auto *s = static_cast<const unsigned char *>(src);
  for (size_t i = 0; i < length; i++) d[i] = (unsigned char)~s[i];
}

// The index of the first differing byte, or length when all are equal.
size_t yx_MemCmpPos(const void *a, const void *b, size_t length) {
  const auto *x = static_cast<const unsigned char *>(a);
  const auto *y = static_cast<const unsigned char *>(b);
  size_t i = 0;
  while (i < length && x[i] == y[i]) i++;
  return i;
}

// The count of leading bytes equal to the low byte of value.
size_t yx_MemSpn(const void *bytes, size_t length, int value) {
  const auto *b = static_cast<const unsigned char *>(bytes);
  size_t i = 0;
  while (i < length && b[i] == (unsigned char)value) i++;
  return i;
}

size_t yx_StrSpn(const KUV_UC *text, size_t length, int value) { return yx_MemSpn(text, length, value); }

// Bytes 'A', 0, 0x07 with out_size 16 give "|A\0\x07|" in 10 bytes with the NUL. A byte is written
// only if it leaves room for the NUL, and the closing '|' only when every byte fit.
KUV_UC *yx_dumpreg(KUV_UC *out, size_t out_size, const void *bytes, size_t length) {
  if (out_size == 0) return out;
  size_t pos = 0;
  if (out_size >= 2) {
    const auto *b = static_cast<const unsigned char *>(bytes);
    out[pos++] = '|';
    size_t i = 0;
    for (; i < length; i++) {
      bool printable = b[i] != 0 && isprint(b[i]);
      size_t need = printable ? 1 : b[i] == 0 ? 2 : 4;
      if (pos + need + 1 > out_size) break;
      if (printable)
        out[pos++] = (KUV_UC)b[i];
      else if (b[i] == 0)
        out[pos++] = '\\', out[pos++] = '0';
      else
        pos += (size_t)snprintf(out + pos, 5, "\\x%0*X", 2, b[i]);
    }
    if (i == length && pos + 2 <= out_size) out[pos++] = '|';
  }
  out[pos] = '\0';
  return out;
}
