// Internal tables: header, pages, keys and line operations.
#include "krn/ivra/runt/yxtsv.h"

#include <stdio.h>
#include <string.h>

#include "krn/ivra/runt/yxrabax.h"
#include "krn/ivra/runt/yxstor0.h"
#include "krn/ivra/runt/yxtsvbtr.h"
#include "krn/ivra/runt/yxtsvhsh.h"
#include "krn/ivra/runt/yxtsvlin.h"

namespace {

const char kSource[] = "yxtsv";
// An index keeps linear form while its key count stays at or below this bound, and becomes a
// B-tree above it. limit_of picks 192 instead for sorted keys.
const uint32_t kLinearLimit = 4096;
const uint32_t kSortedLinearLimit = 192;

// Delta-log hook set by yx_TsvDeltaHook. While it is null, yx_tLogEntry drops every entry.
YX_DELTA_HOOK logEntry;

// Rounds up to a multiple of 16: 37 becomes 48, and 48 stays 48.
uint64_t pad16(uint64_t n) { return (n + 15) & ~(uint64_t)15; }

// LeftMostBitMask maps a byte to the index of its highest set bit, so 300 (high byte 1) gives 0 +
// 8 = 8. Its entry for 0 is 255, so callers pass values above 0.
uint32_t log2_16(uint32_t v) {
  return v > 0xFF ? LeftMostBitMask[(v >> 8) & 0xFF] + 8u : LeftMostBitMask[v & 0xFF];
}
// floor(log2(v)) of a 32-bit value above 0.
uint32_t log2_32(uint32_t v) { return v > 0xFFFF ? log2_16(v >> 16) + 16 : log2_16(v); }

bool hashed(const TABH *tabh) { return itKeyKind(&tabh->primKey) == IT_KIND_HASHED; }
bool logging(const TABH *tabh) { return (tabh->modeFlags & TABH_MODE_LOG) != 0; }

// Bytes of a page of the given lines, row ids included.
uint64_t page_bytes(const TABH *tabh, uint64_t lines) {
  uint64_t area = lines * tabh->leng;
  // With row ids the line area is padded to 16 bytes and eight bytes per line follow it. For
  // example, 4 lines of 10 bytes take 48 + 32 = 80 bytes.
  if (tabh->stateFlags & TABH_STATE_ROWID) return pad16(area) + 8 * lines;
  return area;
}
// Gives the offset of the row-id array within a page, which equals the page's padded line area.
uint64_t line_area(const TABH *tabh, uint64_t lines) {
  uint64_t area = lines * tabh->leng;
  return (tabh->stateFlags & TABH_STATE_ROWID) ? pad16(area) : area;
}

// Logged changes go to the context in the second extension. The first logged change creates that
// extension.
void log_change(TABH *tabh, int type, int64_t a, int64_t b) {
  if (!logging(tabh)) return;
  TSV_EXT2 *ext2 = yx_TabhExt2Create(tabh);
  yx_tLogEntry(ext2->logContext, type, a, b);
}

// Raises SYSTEM_NO_ROLL with the requested byte count as variable 1.
void no_roll(const char *function, uint64_t bytes) {
  yx_rx_var_fmt(1, "%ld", (long)bytes);
  yx_rabax(function, "SYSTEM_NO_ROLL", __LINE__, kSource, nullptr);
}

// The two differ only in RSTG_NO_FILL. New headers and new page directories come from zalloc; line
// pages come from ralloc.
void *zalloc(uint64_t bytes) { return rstg_get(1, 0, 0, bytes, 0); }
void *ralloc(uint64_t bytes) { return rstg_get(1, 0, 0, bytes, RSTG_NO_FILL); }
// Null is ignored, so optional parts can be released without a check.
void release(void *p) {
  if (p != nullptr) rstg_free(0, p, RSTG_FREE_ONE, 0);
}

// Where physical line p lies: its page, its line within the page and the
// lines of that page.
struct Place {
  // rowIdOffset is the byte offset of the page's row ids, which equals its padded line area.
  unsigned char *page;
  uint32_t line, lines;
  uint64_t rowIdOffset;
};

Place locate(const TABH *tabh, uint32_t p, const char *function) {
  const TSV_BODY *body = tabh->body;
  if (body != nullptr && p < tabh->occu) {
    return {static_cast<unsigned char *>(body->firstPage), p, tabh->occu, line_area(tabh, tabh->occu)};
  }
  TSV_PAGE_ADMIN *admin = body != nullptr ? body->pageAdmin : nullptr;
  // A line beyond the first page needs the page directory. Without one, TABLE_LINE_NOT_EXISTING is
  // raised with the 1-based number p + 1.
  if (admin == nullptr) yx_RxLineNotExisting(function, __LINE__, kSource, tabh, (int64_t)p + 1);
  uint32_t q = p - tabh->occu, s = admin->s, g = admin->growing;
  uint64_t G = (((uint64_t)1 << g) - 1) << s;
  void **dir = tsvPageDir(admin);
  if (q < G) {
    uint32_t k = log2_32((q >> s) + 1);
    uint32_t lines = 1u << (s + k);
    return {static_cast<unsigned char *>(dir[k]), q - (((1u << k) - 1) << s), lines, line_area(tabh, lines)};
  }
  uint64_t r = q - G;
  return {static_cast<unsigned char *>(dir[(r >> admin->f) + g]), (uint32_t)(r & admin->mask),
          1u << admin->f, admin->rowIdOffset};
}

// primKey.count follows fill, and NONEMPTY is set exactly when fill is above 0.
void set_counts(TABH *tabh, uint32_t fill) {
  tabh->fill = fill;
  tabh->primKey.count = fill;
  if (fill == 0) tabh->stateFlags &= (uint8_t)~TABH_STATE_NONEMPTY;
  else tabh->stateFlags |= TABH_STATE_NONEMPTY;
}

// A null key or a non-sorted key gets 4096.
uint32_t limit_of(const ItKey *key) {
  return key != nullptr && itKeyKind(key) == IT_KIND_SORTED ? kSortedLinearLimit : kLinearLimit;
}
uint32_t owner_of(const TABH *tabh) { return tabh->body != nullptr ? tabh->body->owner : 0; }

// The hashed form of a key follows its index: 3 with an order array.
void sync_hash_form(ItKey *key) {
  auto *index = static_cast<HASH_DESCR *>(key->index);
  itKeySetForm(key, index != nullptr && index->order != nullptr ? IT_FORM_HASH : IT_FORM_NONE);
}

// Appends k slots to a hashed table's index; the first new slot.
uint32_t hash_append(TABH *tabh, uint32_t k) {
  ItKey *key = &tabh->primKey;
  auto **index = reinterpret_cast<HASH_DESCR **>(&key->index);
  yx_ItabHsCreateOrResize(tabh, index, k);
  yx_hsAppendIndex(*index, 1);
  uint32_t first = (uint32_t)yx_hsLast(*index);
  if (k > 1) yx_hsAppendIndex(*index, k - 1);
  key->count += k;
  sync_hash_form(key);
  return first;
}

// Drops the body, index and secondary-key links without freeing them. The caller has either freed
// them already or leaves them to other sharers.
void detach(TABH *tabh) {
  tabh->body = nullptr;
  tabh->primKey.index = nullptr;
  tabh->secKeys = nullptr;
  itKeySetForm(&tabh->primKey, IT_FORM_NONE);
  tabh->stateFlags &= (uint8_t)~TABH_STATE_BODY_BITS;
}

// ext2 is released first because its pointer lives in ext1.
void free_extensions(TABH *tabh) {
  if (tabh->ext1 == nullptr) return;
  release(tabh->ext1->ext2);
  release(tabh->ext1);
  tabh->ext1 = nullptr;
}

// A page could not be had: the table goes and, when asked, the error is
// raised with what the table held before.
void page_failed(int line, TABH *tabh, uint32_t allocated, uint64_t lines, uint64_t page, int raise) {
  // fill is read before the free because freeing the table sets it to 0, and the error must report
  // what the table held.
  uint32_t fill = tabh->fill;
  tabh->status = -1;
  yx_tFreeFlatNoCheck(tabh);
  if (raise) RxPageAllocFailed(line, tabh, fill, allocated, lines, page);
}

} // namespace

// ---- header, pages and accessors

const uint8_t LeftMostBitMask[256] = {
    255, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    5,   5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    6,   6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6,   6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7,   7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7,   7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7,   7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7,   7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

uint32_t yx_TabhFill(const TABH *tabh) { return tabh != nullptr ? tabh->fill : 0; }
uint32_t yx_TabhLengR(const TABH *tabh) { return tabh->leng; }
int yx_TabhRfc(const TABH *tabh) { return (tabh->modeFlags & TABH_MODE_LOG) ? 1 : 0; }
void yx_TabhRfcSet(TABH *tabh, int on) {
  if (on & 1) tabh->modeFlags |= TABH_MODE_LOG;
  else tabh->modeFlags &= (uint8_t)~TABH_MODE_LOG;
}
void *yx_TabhXtyp(const TABH *tabh) { return tabh->xtyp; }
uint32_t yx_TabhId(const TABH *tabh) { return tabh->id; }
TSV_EXT1 *yx_TabhExt1(const TABH *tabh) { return tabh->ext1; }
TSV_EXT2 *yx_TabhExt2(const TABH *tabh) {
  return tabh != nullptr && tabh->ext1 != nullptr ? tabh->ext1->ext2 : nullptr;
}
// Gives the lines per full page, 1 << f. It takes f from the admin or, before an admin exists,
// from the line length.
uint32_t yx_tFullPageCnt(const TABH *tabh) {
  uint32_t f, s;
  tsvPageAdminShift(tabh, &f, &s);
  return 1u << f;
}
void yx_tUnsetWriteAddresses(void) {}
int yx_tCheckTabh(void) { return 0; }

// Idempotent. A new body has one reference, owner 0 and last -1.
TSV_BODY *yx_TabhStoreInit(TABH *tabh) {
  if (tabh->body != nullptr) return tabh->body;
  auto *body = static_cast<TSV_BODY *>(zalloc(sizeof(TSV_BODY)));
  if (body == nullptr) no_roll("yx_TabhStoreInit", sizeof(TSV_BODY));
  body->refs = 1;
  body->owner = 0;
  body->last = -1;
  body->flags &= (uint8_t)~1u;
  tabh->body = body;
  return body;
}

TSV_EXT1 *yx_TabhExt1Create(TABH *tabh) {
  if (tabh->ext1 == nullptr) {
    tabh->ext1 = static_cast<TSV_EXT1 *>(zalloc(sizeof(TSV_EXT1)));
    if (tabh->ext1 == nullptr) no_roll("yx_TabhExt1Create", sizeof(TSV_EXT1));
  }
  return tabh->ext1;
}

// Creates ext1 first if needed. A new ext2 points back to its table.
TSV_EXT2 *yx_TabhExt2Create(TABH *tabh) {
  TSV_EXT1 *ext1 = yx_TabhExt1Create(tabh);
  if (ext1->ext2 == nullptr) {
    ext1->ext2 = static_cast<TSV_EXT2 *>(zalloc(sizeof(TSV_EXT2)));
    if (ext1->ext2 == nullptr) no_roll("yx_TabhExt2Create", sizeof(TSV_EXT2));
    ext1->ext2->tabh = tabh;
  }
  return ext1->ext2;
}

// Without an admin, f is the largest shift for which a page of 1 << f lines fits in 16383 bytes. s
// is one more than the shift of occu, capped at f. With leng 100 and occu 4: 16383 / 100 = 163, so
// f = 7 (128-line pages); log2(4) = 2, so s = 3 and the growing pages hold 8, 16, 32 and 64 lines.
// Lines longer than 8191 bytes get f = s = 0, one line per page.
void tsvPageAdminShift(const TABH *tabh, uint32_t *f, uint32_t *s) {
  const TSV_PAGE_ADMIN *admin = tabh->body != nullptr ? tabh->body->pageAdmin : nullptr;
  if (admin != nullptr) {
    *f = admin->f;
    *s = admin->s;
    return;
  }
  if (tabh->leng > 8191) {
    *f = *s = 0;
    return;
  }
  *f = log2_16(16383 / tabh->leng);
  uint32_t s1 = tabh->occu == 0 ? 0 : log2_16(tabh->occu) + 1;
  *s = s1 < *f ? s1 : *f;
}

// Picks the first page's line count. Lines over 8192 bytes get 1. With no size hint it is 4 when
// four lines fit in 8191 bytes, else a full page. A hint that fits in 8191 bytes is taken whole.
// Otherwise it is a full page, or with remainder whatever is left after full pages. With leng 100:
// n 50 gives 50; n 200 gives 128, or 200 % 128 = 72 with remainder.
uint32_t ComputeTabhOccu(const TABH *tabh, uint32_t n, int remainder) {
  if (tabh->leng > 8192) return 1;
  uint32_t f = tabh->leng > 8191 ? 0 : log2_16(16383 / tabh->leng);
  uint32_t full = 1u << f;
  if (n == 0) return 4 * tabh->leng <= 8191 ? 4 : full;
  if ((uint64_t)n * tabh->leng <= 8191) return n;
  if (!remainder) return full;
  uint32_t r = n % full;
  return r == 0 ? full : r;
}

// Once the first page is addressable its size is fixed, because page sizes and line positions all
// depend on occu.
TSV_BODY *yx_tAdaptTabhOccu(TABH *tabh, uint32_t n) {
  if (tabh->body != nullptr && tabh->body->addressable != 0) return tabh->body;
  tabh->occu = (uint16_t)ComputeTabhOccu(tabh, n, true);
  return tabh->body;
}

void yx_SetMaxOccu(TABH *tabh) { tabh->occu = (uint16_t)yx_tFullPageCnt(tabh); }

// p is a 0-based physical line number.
void *yx_tLineAddr(const TABH *tabh, uint32_t p) {
  Place at = locate(tabh, p, "yx_tLineAddr");
  return at.page + (uint64_t)at.line * tabh->leng;
}

// count is the number of lines from p to the end of its page, so a caller can walk them by leng
// without another lookup.
void *yx_tBlockAddr(const TABH *tabh, uint32_t p, uint32_t *count, void **addr) {
  Place at = locate(tabh, p, "yx_tBlockAddr");
  *count = at.lines - at.line;
  *addr = at.page + (uint64_t)at.line * tabh->leng;
  return *addr;
}

// Row ids sit at 8 bytes per line, starting at the page's rowIdOffset.
void yx_tLineAndRowIdAddr(const TABH *tabh, uint32_t p, void **line, void **rowId) {
  Place at = locate(tabh, p, "yx_tLineAndRowIdAddr");
  *line = at.page + (uint64_t)at.line * tabh->leng;
  *rowId = at.page + at.rowIdOffset + 8ull * at.line;
}

void yx_tBlockAndRowIdAddr(const TABH *tabh, uint32_t p, uint32_t *count, void **line, void **rowId) {
  Place at = locate(tabh, p, "yx_tBlockAndRowIdAddr");
  *count = at.lines - at.line;
  *line = at.page + (uint64_t)at.line * tabh->leng;
  *rowId = at.page + at.rowIdOffset + 8ull * at.line;
}

// Page 0 is the first page when there is one; later numbers go through the directory, growing
// pages first. A number out of range gives a null address and 0 bytes.
void yx_tGetPageAddrLeng(const TABH *tabh, uint32_t n, void **addr, uint64_t *bytes, uint64_t *lineBytes) {
  *addr = nullptr;
  *bytes = 0;
  const TSV_BODY *body = tabh->body;
  if (body == nullptr) return;
  if (body->firstPage != nullptr) {
    if (n == 0) {
      *addr = body->firstPage;
      *bytes = page_bytes(tabh, tabh->occu);
      *lineBytes = line_area(tabh, tabh->occu);
      return;
    }
    n--;
  }
  TSV_PAGE_ADMIN *admin = body->pageAdmin;
  if (admin == nullptr || n >= admin->pages) return;
  uint32_t lines = n < admin->growing ? 1u << (admin->s + n) : 1u << admin->f;
  *addr = tsvPageDir(admin)[n];
  *bytes = page_bytes(tabh, lines);
  *lineBytes = line_area(tabh, lines);
}

// Makes room for n lines past fill and returns the body, or null after a failure, in which case
// the table has already been freed. The steps run in order: bound the total, allocate the first
// page, make the directory address enough lines, then allocate pages until allocated reaches the
// total.
TSV_BODY *tsvAppendBody(TABH *tabh, uint32_t n, int raise) {
  uint64_t needed64 = (uint64_t)tabh->fill + n;
  // The total may not exceed 2147483647. An n with its top bit set reads as negative and is
  // refused.
  if ((int32_t)n < 0 || needed64 > 2147483647u) {
    yx_rx_var_fmt(1, "%ld", (long)tabh->fill);
    yx_rx_var_fmt(2, "%ld", (long)n);
    yx_rx_var_fmt(3, "%ld", 2147483647L);
    yx_rx_var_fmt(4, "%s", "Session memory");
    yx_rabax("tsvAppendBody", "ITAB_TOO_MANY_LINES", __LINE__, kSource, nullptr);
  }
  uint32_t needed = (uint32_t)needed64;
  TSV_BODY *body = tabh->body;
  // The first page always holds occu lines and is allocated before any directory.
  if (body == nullptr || body->addressable == 0) {
    body = yx_TabhStoreInit(tabh);
    uint64_t bytes = page_bytes(tabh, tabh->occu);
    body->firstPage = ralloc(bytes);
    if (body->firstPage == nullptr) {
      RxNoRollMemory("tsvAllocOccursArea", __LINE__, "TSV_TNEW_OCCURS_NO_ROLL_MEMORY", tabh, bytes, !raise);
      return nullptr;
    }
    body->addressable = body->allocated = tabh->occu;
  }
  uint32_t f, s;
  tsvPageAdminShift(tabh, &f, &s);
  if (body->addressable < needed) {
    TSV_PAGE_ADMIN *admin = body->pageAdmin;
    if (admin != nullptr) {
      // Grows by 8 slots or by the current slot count, whichever is larger, and by more if still
      // short. With f 7, 4 slots, 1000 addressable and 2200 needed: e = 8 reaches 2024, so e
      // becomes 8 + ((175 >> 7) + 1) = 10, reaching 2280.
      uint64_t e = admin->slots > 8 ? admin->slots : 8;
      uint64_t reach = (e << f) + body->addressable;
      if (reach < needed) e += ((needed - 1 - reach) >> f) + 1;
      uint64_t bytes = sizeof(TSV_PAGE_ADMIN) + 8 * (admin->slots + e);
      auto *grown = static_cast<TSV_PAGE_ADMIN *>(rstg_realloc(0, admin, 0, bytes, RSTG_NO_FILL));
      if (grown == nullptr) {
        RxNoRollMemory("tsvPageAdminResize", __LINE__, "TSV_TNEW_BLOCKS_NO_ROLL_MEMORY", tabh, bytes, !raise);
        return nullptr;
      }
      body->pageAdmin = grown;
      grown->slots += (uint32_t)e;
      body->addressable += (uint32_t)(e << f);
    } else {
      // G is what the first page plus all f - s growing pages hold. With occu 4, f 7 and s 3, G =
      // 120 + 4 = 124, which covers 100 needed with 4 slots. For 300 needed, growing pages are
      // skipped (s = f) and (295 >> 7) + 1 = 3 full pages give 388 lines.
      uint64_t G = ((((uint64_t)1 << (f - s)) - 1) << s) + tabh->occu;
      uint64_t slots, addressable;
      if (G >= needed) {
        slots = f - s;
        addressable = G;
      } else {
        s = f;
        slots = tabh->occu >= needed ? 0 : ((needed - tabh->occu - 1) >> f) + 1;
        addressable = tabh->occu + (slots << f);
      }
      uint64_t bytes = sizeof(TSV_PAGE_ADMIN) + 8 * slots;
      admin = static_cast<TSV_PAGE_ADMIN *>(zalloc(bytes));
      if (admin == nullptr) {
        RxNoRollMemory("tsvPageAdminResize", __LINE__, "TSV_TNEW_BLOCKS_NO_ROLL_MEMORY", tabh, bytes, !raise);
        return nullptr;
      }
      admin->fullPageBytes = page_bytes(tabh, 1ull << f);
      admin->rowIdOffset = line_area(tabh, 1ull << f);
      admin->f = (uint8_t)f;
      admin->s = (uint8_t)s;
      admin->mask = (1u << f) - 1;
      admin->slots = (uint32_t)slots;
      admin->pages = 0;
      admin->growing = 0;
      body->pageAdmin = admin;
      body->addressable = (uint32_t)addressable;
    }
  }
  TSV_PAGE_ADMIN *admin = body->pageAdmin;
  // Growing pages are allocated in order of size before any full page. The full pages then come in
  // one batch of k that covers the rest.
  while (body->allocated < needed) {
    void **dir = tsvPageDir(admin);
    if (admin->pages < (uint32_t)(f - s)) {
      uint32_t lines = 1u << (s + admin->pages);
      void *page = ralloc(page_bytes(tabh, lines));
      if (page == nullptr) {
        page_failed(__LINE__, tabh, body->allocated, lines, admin->pages + 1, raise);
        return nullptr;
      }
      dir[admin->pages] = page;
      body->allocated += lines;
      admin->growing++;
      admin->pages++;
      continue;
    }
    uint32_t k = ((needed - body->allocated - 1) >> f) + 1;
    for (uint32_t i = 0; i < k; i++) {
      void *page = ralloc(admin->fullPageBytes);
      if (page == nullptr) {
        // Pages already placed in the directory are counted before the report. page_failed then
        // frees the table together with them.
        body->allocated += i << f;
        page_failed(__LINE__, tabh, body->allocated, (uint64_t)k << f, k, raise);
        return nullptr;
      }
      dir[admin->pages++] = page;
    }
    body->allocated += k << f;
  }
  return body;
}

// Leaves only the first page's occu lines, or no lines when there is no first page.
void tsvPageAdminFree(TABH *tabh) {
  TSV_BODY *body = tabh->body;
  if (body == nullptr) return;
  if (body->pageAdmin != nullptr) {
    void **dir = tsvPageDir(body->pageAdmin);
    for (uint32_t i = 0; i < body->pageAdmin->pages; i++) release(dir[i]);
    release(body->pageAdmin);
    body->pageAdmin = nullptr;
  }
  body->addressable = body->allocated = body->firstPage != nullptr ? tabh->occu : 0;
}

// There is one buffer per thread, so the next call on the same thread overwrites the previous
// result.
const KUV_UC *yx_tLabelToStr(const TABH *tabh) {
  static thread_local char nameBuffer[32];
  if (tabh == nullptr) snprintf(nameBuffer, sizeof nameBuffer, "IT_initial");
  else snprintf(nameBuffer, sizeof nameBuffer, "IT_%lu", (unsigned long)tabh->label);
  return nameBuffer;
}

// ---- runtime errors

void RxInvalidTableOp(const KUV_UC *function, int line, const TABH *) {
  yx_rabax(function, "TABLE_INVALID_OPERATION", line, kSource, nullptr);
}

void RxPageAllocFailed(int line, const TABH *tabh, uint32_t fill, uint32_t allocated, uint64_t lines, uint64_t page) {
  yx_rx_var_fmt(2, "%ld", (long)tabh->leng);
  yx_rx_var_fmt(3, "%ld", (long)fill);
  yx_rx_var_fmt(4, "%ld", (long)allocated);
  yx_rx_var_fmt(5, "%ld", (long)lines);
  yx_rx_var_fmt(6, "%ld", (long)page);
  yx_rx_var_fmt(7, "%s", "Session memory");
  yx_rabax("tsvAllocPages", "TSV_TNEW_PAGE_ALLOC_FAILED", line, kSource, nullptr);
}

void yx_RxLineNotExisting(const KUV_UC *function, int line, const KUV_UC *source, const TABH *, int64_t lineNo) {
  yx_rx_var_fmt(1, "%ld", (long)lineNo);
  yx_rabax(function, "TABLE_LINE_NOT_EXISTING", line, source, nullptr);
}

void yx_RxItabDuplicateKey(const KUV_UC *function, int line, const KUV_UC *source, const TABH *, int64_t,
                           const void *) {
  yx_rx_var_fmt(1, "%s", "PRIMARY_KEY");
  yx_rabax(function, "ITAB_DUPLICATE_KEY", line, source, nullptr);
}

void yx_RxItabIllegalIndexOp(const KUV_UC *function, int line, const KUV_UC *source, const TABH *, int64_t) {
  yx_rx_var_fmt(1, "%s", "PRIMARY_KEY");
  yx_rabax(function, "ITAB_ILLEGAL_INDEX_OP", line, source, nullptr);
}

void yx_RxItabNoScndKeysAllowed(const KUV_UC *function, int line, const KUV_UC *source) {
  yx_rabax(function, "ITAB_NO_SCND_KEYS_ALLOWED", line, source, nullptr);
}

// The table is freed and its status set to -1 before any raise. With noRaise set, that is the only
// effect.
void RxNoRollMemory(const KUV_UC *function, int line, const KUV_UC *errorId, TABH *tabh, uint64_t bytes,
                    int noRaise) {
  tabh->status = -1;
  yx_tFreeFlatNoCheck(tabh);
  if (noRaise) return;
  yx_rx_var_fmt(2, "%ld", (long)bytes);
  yx_rx_var_fmt(3, "%s", "Session memory");
  yx_rabax(function, errorId, line, kSource, nullptr);
}

void yx_RxVarFmtKeyName(int number, const void *) { yx_rx_var_fmt(number, "%s", "PRIMARY_KEY"); }

void yx_RxIllegalSwitch(const KUV_UC *function, int line, int64_t value) {
  yx_rx_var_fmt(1, "%ld", (long)value);
  yx_rabax(function, "RUNT_ILLEGAL_SWITCH", line, kSource, nullptr);
}

// ---- keys and index maintenance

int64_t yx_tGetPhysLineNr(const TABH *tabh, uint32_t n) {
  // n is the 1-based logical line and the result is the 0-based physical line. Without an index, a
  // non-hashed table maps line n to n - 1.
  if (tabh == nullptr) return -1;
  const ItKey *key = &tabh->primKey;
  switch (itKeyForm(key)) {
  case IT_FORM_NONE: return hashed(tabh) ? (int64_t)n : (int64_t)n - 1;
  case IT_FORM_LINEAR: return static_cast<const LN_INDEX *>(key->index)->array[n - 1];
  case IT_FORM_BTREE: return yx_BtreeGetValue(static_cast<BT_INDEX *>(key->index), n);
  default: return n;
  }
}

// An out-of-range n or a missing key gives -1. A hashed key maps through its hash index.
int64_t yx_tLogToPhysLineNr(const TABH *tabh, const ItKey *key, uint32_t n) {
  if (tabh == nullptr || key == nullptr || n == 0 || n > key->count) return -1;
  switch (itKeyForm(key)) {
  case IT_FORM_NONE: return (int64_t)n - 1;
  case IT_FORM_LINEAR: return static_cast<const LN_INDEX *>(key->index)->array[n - 1];
  case IT_FORM_BTREE: return yx_BtreeGetValue(static_cast<BT_INDEX *>(key->index), n);
  default: return yx_hsLogToPhysNr(static_cast<const HASH_DESCR *>(key->index), n - 1);
  }
}

// Returns the 1-based logical number, or -1. Without an index, physical p is line p + 1, and that
// number must not exceed fill.
int64_t yx_tPhysToLogLineNr(const TABH *tabh, uint32_t p) {
  if (tabh == nullptr || tabh->fill == 0) return -1;
  const ItKey *key = &tabh->primKey;
  switch (itKeyForm(key)) {
  case IT_FORM_BTREE: return yx_BtreePhysToLogLineNr(static_cast<BT_INDEX *>(key->index), p);
  case IT_FORM_HASH: return yx_hsPhysToLogNr(static_cast<const HASH_DESCR *>(key->index), p);
  case IT_FORM_LINEAR: return yx_LinearPhysToLogLineNr(static_cast<const LN_INDEX *>(key->index), p);
  default: {
    int64_t n = hashed(tabh) ? (int64_t)p : (int64_t)p + 1;
    return n == 0 || n > tabh->fill ? -1 : n;
  }
  }
}

// Counts slots that hold no line: allocated minus fill by default, or the free count kept by a
// hash, B-tree or linear index.
uint32_t yx_tFreeListCnt(const TABH *tabh, const ItKey *key) {
  if (tabh == nullptr) return 0;
  uint32_t loose = tabh->body != nullptr ? tabh->body->allocated - tabh->fill : 0;
  if (key == nullptr) return loose;
  if (itKeyKind(key) == IT_KIND_HASHED || itKeyForm(key) == IT_FORM_HASH) {
    auto *index = static_cast<const HASH_DESCR *>(key->index);
    return index != nullptr ? index->freeSlots : 0;
  }
  switch (itKeyForm(key)) {
  case IT_FORM_BTREE: return static_cast<const BT_INDEX *>(key->index)->freeValues;
  case IT_FORM_LINEAR: return static_cast<const LN_INDEX *>(key->index)->free;
  default: return loose;
  }
}

// Does nothing when an index already exists. The new index is sized by the larger of key count and
// fill. Past limit_of it is a B-tree; otherwise it is a linear index with capacity for every
// allocated line.
void yx_tInitIndex(TABH *tabh, ItKey *key) {
  if (key->index != nullptr) return;
  uint32_t n = key->count > tabh->fill ? key->count : tabh->fill;
  uint32_t owner = owner_of(tabh);
  if (n > limit_of(key)) {
    key->index = yx_BtreeFromPhysIndex(owner, n);
    itKeySetForm(key, IT_FORM_BTREE);
  } else {
    uint32_t allocated = tabh->body != nullptr ? tabh->body->allocated : 0;
    key->index = yx_LinearFromPhysIndex(owner, n, allocated > n ? allocated : n);
    itKeySetForm(key, IT_FORM_LINEAR);
  }
}

// An always-stale key is only marked stale. A secondary key within the table's key count keeps its
// previous stale flag in bit 0 of number, and becomes stale only when the table has lines. A key
// whose bits 5 and 6 hold 2 also gets its slot set to all ones.
void ClearKeyIndexAttributes(TABH *tabh, ItKey *key) {
  key->count = 0;
  itKeySetForm(key, IT_FORM_NONE);
  if (key->flags & IT_FLAG_ALWAYS_STALE) {
    key->flags |= IT_FLAG_STALE;
    return;
  }
  uint32_t number = key->number >> 3;
  if (number >= 1 && tabh->secKeys != nullptr && (uint32_t)(tabh->secKeys->count & 0x0F) >= number) {
    key->number = (uint8_t)((key->number & ~1u) | ((key->flags & IT_FLAG_STALE) ? 1u : 0u));
    if (tabh->fill != 0) key->flags |= IT_FLAG_STALE;
    else key->flags &= (uint8_t)~IT_FLAG_STALE;
    if (((key->kind >> 5) & 3u) == 2) tabh->secKeys->slots[key->slot & 0x1F] = ~(uint64_t)0;
  }
}

// Hashed keys are always freed through the hash. Other keys are freed by form, and an unknown form
// raises RUNT_ILLEGAL_SWITCH.
void yx_tFreeIndex(TABH *tabh, ItKey *key) {
  if (itKeyKind(key) == IT_KIND_HASHED) {
    yx_hsFree(static_cast<HASH_DESCR *>(key->index));
  } else {
    switch (itKeyForm(key)) {
    case IT_FORM_NONE: break;
    case IT_FORM_LINEAR: yx_LinearFree(static_cast<LN_INDEX *>(key->index)); break;
    case IT_FORM_BTREE: yx_BtreeFree(static_cast<BT_INDEX *>(key->index)); break;
    default: yx_RxIllegalSwitch("yx_tFreeIndex", __LINE__, itKeyForm(key));
    }
  }
  key->index = nullptr;
  ClearKeyIndexAttributes(tabh, key);
}

// A hashed index is kept and refreshed for n slots; any other index is freed.
void yx_tRefreshIndex(TABH *tabh, ItKey *key, uint32_t n) {
  if (itKeyKind(key) == IT_KIND_HASHED && key->index != nullptr) {
    yx_hsRefresh(static_cast<HASH_DESCR *>(key->index), n);
    ClearKeyIndexAttributes(tabh, key);
  } else {
    yx_tFreeIndex(tabh, key);
  }
}

void yx_tFreeIndices(TABH *tabh) {
  yx_tFreeIndex(tabh, &tabh->primKey);
  itKeySetForm(&tabh->primKey, IT_FORM_NONE);
}

// Here an index only moves upward to a B-tree. If the count exceeds the limit before or after the
// change, a missing or linear index is converted. Under the limit, a linear index is created or
// widened to the allocated lines. With c 4000, delta 200 and limit 4096, the key becomes a B-tree.
void yx_tAdaptIndexForInsDelOp(uint32_t owner, TABH *tabh, ItKey *key, int64_t delta) {
  int64_t c = key->count;
  int64_t limit = limit_of(key);
  uint32_t form = itKeyForm(key);
  uint32_t allocated = tabh->body != nullptr ? tabh->body->allocated : 0;
  if (c + delta > limit || c > limit) {
    switch (form) {
    case IT_FORM_NONE:
      key->index = yx_BtreeFromPhysIndex(owner, (uint32_t)c);
      itKeySetForm(key, IT_FORM_BTREE);
      return;
    case IT_FORM_LINEAR: {
      auto *linear = static_cast<LN_INDEX *>(key->index);
      key->index = yx_BtreeFromLinearIndex(owner, linear, (uint32_t)c);
      yx_LinearFree(linear);
      itKeySetForm(key, IT_FORM_BTREE);
      return;
    }
    case IT_FORM_BTREE: return;
    default: yx_RxIllegalSwitch("yx_tAdaptIndexForInsDelOp", __LINE__, form);
    }
  }
  switch (form) {
  case IT_FORM_NONE:
    key->index = yx_LinearFromPhysIndex(owner, (uint32_t)c, allocated > c ? allocated : (uint32_t)c);
    itKeySetForm(key, IT_FORM_LINEAR);
    return;
  case IT_FORM_LINEAR: {
    auto *linear = static_cast<LN_INDEX *>(key->index);
    if (linear->capacity < allocated) key->index = yx_LinearResize(linear, allocated);
    return;
  }
  case IT_FORM_BTREE: return;
  default: yx_RxIllegalSwitch("yx_tAdaptIndexForInsDelOp", __LINE__, form);
  }
}

uint32_t yx_tInsIntoTabKey(TABH *tabh, ItKey *key, uint32_t n, uint32_t k, int forceIndex) {
  // Appending with no index keeps physical = logical - 1. With count 10, n 11 and k 3, the lines
  // go to physical 10 to 12 and count becomes 13.
  if (itKeyForm(key) == IT_FORM_NONE && n == key->count + 1 && !forceIndex) {
    uint32_t p = key->count;
    key->count += k;
    return p;
  }
  if (itKeyForm(key) != IT_FORM_BTREE) yx_tAdaptIndexForInsDelOp(owner_of(tabh), tabh, key, k);
  uint32_t p;
  switch (itKeyForm(key)) {
  case IT_FORM_LINEAR: {
    auto *x = static_cast<LN_INDEX *>(key->index);
    p = k == 1 ? yx_LinearInsert(x, n, -1) : yx_LinearBlockInsert(x, n, k);
    break;
  }
  case IT_FORM_BTREE: {
    auto *x = static_cast<BT_INDEX *>(key->index);
    p = k == 1 ? yx_BtreeInsert(x, n, -1) : yx_BtreeBlockInsert(x, n, k);
    break;
  }
  default: yx_RxIllegalSwitch("yx_tInsIntoTabKey", __LINE__, itKeyForm(key));
  }
  key->count += k;
  return p;
}

void yx_tInsValIntoTabKey(TABH *tabh, ItKey *key, uint32_t n, uint32_t p) {
  if (itKeyForm(key) == IT_FORM_NONE && p == key->count && n == key->count + 1) {
    key->count++;
    return;
  }
  if (itKeyForm(key) != IT_FORM_BTREE) yx_tAdaptIndexForInsDelOp(owner_of(tabh), tabh, key, 1);
  switch (itKeyForm(key)) {
  case IT_FORM_LINEAR: yx_LinearInsert(static_cast<LN_INDEX *>(key->index), n, p); break;
  case IT_FORM_BTREE: yx_BtreeInsert(static_cast<BT_INDEX *>(key->index), n, p); break;
  default: yx_RxIllegalSwitch("yx_tInsValIntoTabKey", __LINE__, itKeyForm(key));
  }
  key->count++;
}

// Hashed tables may only append; other tables insert through the primary key. lineW gets the first
// new line's physical number, logical number and address.
void tsvInsertIndex(TABH *tabh, uint32_t n, uint32_t k, ItLineW *lineW) {
  uint32_t p;
  if (hashed(tabh)) {
    // A hashed table's order is the order of appending.
    if (n != tabh->fill + 1) RxInvalidTableOp("tsvInsertIndex", __LINE__, tabh);
    p = hash_append(tabh, k);
  } else {
    p = yx_tInsIntoTabKey(tabh, &tabh->primKey, n, k, false);
  }
  set_counts(tabh, tabh->fill + k);
  lineW->phys = p;
  lineW->logical = n;
  lineW->line = yx_tLineAddr(tabh, p);
}

void yx_tdelFromTabKey(TABH *tabh, ItKey *key, uint32_t n, uint32_t k, int keepFree) {
  // With no index, deleting a range that reaches the last line only shortens the count: count 10,
  // n 8 and k 3 give 7. A block delete in a table with holes goes through an index.
  if (itKeyForm(key) == IT_FORM_NONE && (uint64_t)n + k - 1 >= key->count &&
      (k == 1 || !(tabh->stateFlags & TABH_STATE_HOLES))) {
    key->count -= k;
    return;
  }
  if (itKeyForm(key) != IT_FORM_BTREE) yx_tAdaptIndexForInsDelOp(owner_of(tabh), tabh, key, -(int64_t)k);
  switch (itKeyForm(key)) {
  case IT_FORM_LINEAR: {
    auto *x = static_cast<LN_INDEX *>(key->index);
    if (k == 1) yx_LinearDelete(x, n);
    else yx_LinearBlockDelete(x, n, k, keepFree);
    break;
  }
  case IT_FORM_BTREE: {
    auto *x = static_cast<BT_INDEX *>(key->index);
    if (k == 1) yx_BtreeDelete(x, n, keepFree);
    else yx_BtreeBlockDelete(x, n, k, keepFree);
    break;
  }
  default: yx_RxIllegalSwitch("yx_tdelFromTabKey", __LINE__, itKeyForm(key));
  }
  key->count -= k;
}

void yx_tdelBase(TABH *tabh, ItKey *key, uint32_t n, uint32_t k, int keepFree) {
  yx_tdelFromTabKey(tabh, key, n, k, keepFree);
  // A primary-numbered key other than tabh->primKey passes its form on to primKey.
  if ((key->number >> 3) == 0 && key != &tabh->primKey) itKeySetForm(&tabh->primKey, itKeyForm(key));
}

// ---- line operations

void yx_tInitFlat(TABH *tabh, uint32_t leng, uint32_t n) {
  // The header is zeroed first, so every field not set below starts at 0. leng 0 raises. n 0 sets
  // NO_SIZE, which yx_tRefreshFlatNoCheck reads to keep some growing pages. occu is computed
  // without the remainder rule.
  memset(tabh, 0, sizeof *tabh);
  if (leng == 0) yx_rabax("InitFlatBase", "TSV_TNEW_ENTRY_ZERO_LENGTH", __LINE__, kSource, nullptr);
  tabh->modeFlags = TABH_MODE_TOUCHED | (n == 0 ? TABH_MODE_NO_SIZE : 0);
  tabh->leng = leng;
  tabh->id = 0xFFFFFFFFu;
  tabh->status = -1;
  tabh->primKey.kind = (uint8_t)((IT_KIND_STANDARD << 2) | (2 << 5));
  tabh->primKey.flags = 0x06;
  tabh->occu = (uint16_t)ComputeTabhOccu(tabh, n, false);
}

TABH *yx_tCreate(uint32_t leng, uint32_t n) {
  auto *tabh = static_cast<TABH *>(zalloc(sizeof(TABH)));
  if (tabh != nullptr) yx_tInitFlat(tabh, leng, n);
  return tabh;
}

// occu is recomputed with the remainder rule so the other lines fill full pages exactly. With leng
// 100 and n 200, that gives a 72-line first page plus one 128-line page, 200 lines in all.
TSV_BODY *yx_tInitAndFillFlat(TABH *tabh, uint32_t leng, uint32_t n) {
  yx_tInitFlat(tabh, leng, n);
  tabh->occu = (uint16_t)ComputeTabhOccu(tabh, n, true);
  TSV_BODY *body = tsvAppendBody(tabh, n, true);
  set_counts(tabh, n);
  return body;
}

TSV_BODY *yx_tNewStdBody(TABH *tabh, uint32_t n) {
  TSV_BODY *body = tsvAppendBody(tabh, n, false);
  // After a failure the table is freed: nothing of it is touched again.
  if (body != nullptr && tabh->body != nullptr) set_counts(tabh, n);
  return body;
}

// n is 1-based; 0 or a value past fill gives null. Hashed tables have no access by line number and
// raise.
static void *tget(TABH *tabh, uint32_t n, const char *function) {
  if (tabh == nullptr) return nullptr;
  if (hashed(tabh)) RxInvalidTableOp(function, __LINE__, tabh);
  if (n == 0 || n > tabh->fill) return nullptr;
  return yx_tLineAddr(tabh, (uint32_t)yx_tGetPhysLineNr(tabh, n));
}
void *yx_tget(TABH *tabh, uint32_t n) { return tget(tabh, n, "yx_tget"); }
void *yx_tgetShareable(TABH *tabh, uint32_t n) { return tget(tabh, n, "yx_tgetShareable"); }
void *yx_tgetReadOnly(TABH *tabh, uint32_t n) { return tget(tabh, n, "yx_tgetReadOnly"); }

void *yx_tgetPhys(TABH *tabh, int64_t p) {
  // -1 is the not-found value of the line-number functions. Only this variant sets TOUCHED.
  if (tabh == nullptr || p == -1) return nullptr;
  tabh->modeFlags |= TABH_MODE_TOUCHED;
  return yx_tLineAddr(tabh, (uint32_t)p);
}
void *yx_tgetPhysNoShareCheck(const TABH *tabh, int64_t p) {
  return tabh == nullptr || p == -1 ? nullptr : yx_tLineAddr(tabh, (uint32_t)p);
}
void *yx_tgetPhysShareable(const TABH *tabh, int64_t p) { return yx_tgetPhysNoShareCheck(tabh, p); }
void *yx_tgetPhysReadOnly(const TABH *tabh, int64_t p) { return yx_tgetPhysNoShareCheck(tabh, p); }

// Without a usable index the last line is physical fill - 1; with one, the index names it.
void *yx_tgetLastNoShareCheck(TABH *tabh, const ItKey *key) {
  if (tabh == nullptr || tabh->fill == 0) return nullptr;
  int64_t p = (int64_t)tabh->fill - 1;
  if (key != nullptr && key->index != nullptr) {
    if (itKeyKind(key) == IT_KIND_HASHED) p = yx_hsLast(static_cast<const HASH_DESCR *>(key->index));
    else if (itKeyForm(key) == IT_FORM_LINEAR) p = static_cast<const LN_INDEX *>(key->index)->array[tabh->fill - 1];
    else if (itKeyForm(key) == IT_FORM_BTREE) p = yx_BtreeGetValue(static_cast<BT_INDEX *>(key->index), tabh->fill);
  }
  return p < 0 ? nullptr : yx_tLineAddr(tabh, (uint32_t)p);
}

static void *tgetupd(TABH *tabh, uint32_t n, const char *function) {
  if (tabh == nullptr) return nullptr;
  if (hashed(tabh)) RxInvalidTableOp(function, __LINE__, tabh);
  if (n == 0 || n > tabh->fill) return nullptr;
  // Logs logical n with the 1-based physical number p + 1, before the caller changes the line.
  int64_t p = yx_tGetPhysLineNr(tabh, n);
  log_change(tabh, TSV_LOG_UPDATE, n, p + 1);
  return yx_tLineAddr(tabh, (uint32_t)p);
}
void *yx_tgetupd(TABH *tabh, uint32_t n) { return tgetupd(tabh, n, "yx_tgetupd"); }
void *yx_tgetupdNoShareCheck(TABH *tabh, uint32_t n) { return tgetupd(tabh, n, "yx_tgetupdNoShareCheck"); }

void *yx_tgetPhysUpdNoShareCheck(TABH *tabh, int64_t p) {
  if (tabh == nullptr || p == -1) return nullptr;
  // Only without an index or holes does a physical line name a logical one (line p + 1); otherwise
  // the whole table is logged.
  if (itKeyForm(&tabh->primKey) != IT_FORM_NONE || (tabh->stateFlags & TABH_STATE_HOLES))
    log_change(tabh, TSV_LOG_WHOLE, 0, 0);
  else log_change(tabh, TSV_LOG_UPDATE, p + 1, p + 1);
  return yx_tLineAddr(tabh, (uint32_t)p);
}

// When not logging, n is returned unchecked. When logging, an out-of-range n gives 0 and nothing
// is logged.
uint32_t yx_tupd(TABH *tabh, uint32_t n) {
  if (hashed(tabh)) RxInvalidTableOp("yx_tupd", __LINE__, tabh);
  if (!logging(tabh)) return n;
  if (n == 0 || n > tabh->fill) return 0;
  log_change(tabh, TSV_LOG_UPDATE, n, yx_tGetPhysLineNr(tabh, n) + 1);
  return n;
}

uint32_t yx_tmod(TABH *tabh, uint32_t n, const void *line) {
  void *at = yx_tgetupd(tabh, n);
  if (at == nullptr) return 0;
  // Skipped when the caller already wrote into the table line itself, since memcpy must not copy a
  // region onto itself.
  if (at != line) memcpy(at, line, tabh->leng);
  return n;
}

// lineW starts as null with all-ones numbers, and keeps them on a silent return: n 0, n past fill
// + 1, or count 0. n = fill + 1 appends.
void tsvInsert(TABH *tabh, uint32_t n, uint32_t count, ItLineW *lineW) {
  lineW->line = nullptr;
  lineW->reserved = 0;
  lineW->phys = lineW->logical = 0xFFFFFFFFu;
  if (n == 0 || n > tabh->fill + 1 || count == 0) return;
  if (hashed(tabh) && n != tabh->fill + 1) RxInvalidTableOp("tsvInsert", __LINE__, tabh);
  tsvAppendBody(tabh, count, true);
  tsvInsertIndex(tabh, n, count, lineW);
}

static void *tnew(TABH *tabh, uint32_t *n) {
  ItLineW w;
  tsvInsert(tabh, tabh->fill + 1, 1, &w);
  // Logs the new line's logical number and its 1-based physical number.
  log_change(tabh, TSV_LOG_APPEND, w.logical, (int64_t)w.phys + 1);
  if (n != nullptr) *n = w.logical;
  return w.line;
}
void *yx_tnew(TABH *tabh, uint32_t *n) { return tnew(tabh, n); }
void *yx_tnewNoShareCheck(TABH *tabh, uint32_t *n) { return tnew(tabh, n); }
void yx_tappNoShareCheck(TABH *tabh, ItLineW *lineW) {
  tsvInsert(tabh, tabh->fill + 1, 1, lineW);
  log_change(tabh, TSV_LOG_APPEND, lineW->logical, (int64_t)lineW->phys + 1);
}

void yx_tinsnew(TABH *tabh, uint32_t n, uint32_t count, ItLineW *lineW) {
  tsvInsert(tabh, n, count, lineW);
  if (lineW->line == nullptr) return;
  // A block insert cannot be logged as a single line, so the whole table is logged.
  if (count == 1) log_change(tabh, TSV_LOG_INSERT, lineW->logical, (int64_t)lineW->phys + 1);
  else log_change(tabh, TSV_LOG_WHOLE, 0, 0);
}
void yx_tinsnewNoShareCheck(TABH *tabh, uint32_t n, uint32_t count, ItLineW *lineW) {
  yx_tinsnew(tabh, n, count, lineW);
}

void *yx_tins(TABH *tabh, uint32_t n, const void *line) {
  ItLineW w;
  yx_tinsnew(tabh, n, 1, &w);
  if (w.line != nullptr && w.line != line) memcpy(w.line, line, tabh->leng);
  return w.line;
}

void *yx_tinsnew_legacy(TABH *tabh, uint32_t n, uint32_t count) {
  ItLineW w;
  yx_tinsnew(tabh, n, count, &w);
  return w.line;
}

// Appends count lines at the end under any of the three kinds, then logs the whole table. count 0
// returns the empty lineW.
static ItLineW tnewNoIdxUpd(TABH *tabh, uint32_t count, const char *function) {
  ItLineW w = {nullptr, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
  if (count == 0) return w;
  tsvAppendBody(tabh, count, true);
  switch (itKeyKind(&tabh->primKey)) {
  case IT_KIND_STANDARD:
  case IT_KIND_SORTED:
  case IT_KIND_HASHED: tsvInsertIndex(tabh, tabh->fill + 1, count, &w); break;
  default: yx_RxIllegalSwitch(function, __LINE__, itKeyKind(&tabh->primKey));
  }
  log_change(tabh, TSV_LOG_WHOLE, 0, 0);
  return w;
}
void *yx_tnewNoIdxUpd(TABH *tabh, uint32_t count) { return tnewNoIdxUpd(tabh, count, "yx_tnewNoIdxUpd").line; }
void *yx_tnewNoIdxUpdNoShareCheck(TABH *tabh, uint32_t count) {
  return tnewNoIdxUpd(tabh, count, "yx_tnewNoIdxUpdNoShareCheck").line;
}
ItLineW yx_tnewNoIdxUpd_0(TABH *tabh, uint32_t count) { return tnewNoIdxUpd(tabh, count, "yx_tnewNoIdxUpd_0"); }

uint32_t yx_tdelByPrefKey(TABH *tabh, ItKey *key, uint32_t n, uint32_t count) {
  ItKey *k = key != nullptr ? key : &tabh->primKey;
  if (itKeyKind(k) == IT_KIND_HASHED) RxInvalidTableOp("yx_tdelByPrefKey", __LINE__, tabh);
  if (n == 0 || n > tabh->fill || count == 0) return 0;
  // Clamped to the lines from n to the end: fill 10, n 8 and count 5 delete 3.
  if (count > tabh->fill - n + 1) count = tabh->fill - n + 1;
  // Deleting the only line of a one-line table logs the whole table.
  if (count == 1 && !(n == 1 && tabh->fill == 1)) log_change(tabh, TSV_LOG_DELETE, n, 0);
  else log_change(tabh, TSV_LOG_WHOLE, 0, 0);
  yx_tdelBase(tabh, k, n, count, true);
  uint32_t fill = tabh->fill - count;
  tabh->fill = fill;
  // Deleting through another key does not lower primKey.count, so it is set to fill here.
  if (k != &tabh->primKey) tabh->primKey.count = fill;
  if (fill == 0) tabh->stateFlags &= (uint8_t)~TABH_STATE_NONEMPTY;
  return n;
}

uint32_t yx_tdel(TABH *tabh, uint32_t n, uint32_t count) { return yx_tdelByPrefKey(tabh, nullptr, n, count); }

// Does nothing for a missing index, an empty table or a negative slot. Otherwise it frees the slot
// without rehashing and lowers both counts.
static void hash_delete(TABH *tabh, int64_t slot) {
  ItKey *key = &tabh->primKey;
  auto *index = static_cast<HASH_DESCR *>(key->index);
  if (index == nullptr || tabh->fill == 0 || slot < 0) return;
  yx_hsDelNoHashUpd(index, (uint32_t)slot);
  key->count--;
  tabh->fill--;
  if (tabh->fill == 0) tabh->stateFlags &= (uint8_t)~TABH_STATE_NONEMPTY;
  sync_hash_form(key);
}

void yx_tdelLastNoIdxUpd(TABH *tabh) {
  switch (itKeyKind(&tabh->primKey)) {
  case IT_KIND_STANDARD:
  case IT_KIND_SORTED: yx_tdelByPrefKey(tabh, nullptr, tabh->fill, 1); break;
  case IT_KIND_HASHED:
    hash_delete(tabh, yx_hsLast(static_cast<const HASH_DESCR *>(tabh->primKey.index)));
    break;
  default: yx_RxIllegalSwitch("yx_tdelLastNoIdxUpd", __LINE__, itKeyKind(&tabh->primKey));
  }
}

void yx_tdelPhysNoHashUpd(TABH *tabh, uint32_t p) {
  if (!hashed(tabh)) RxInvalidTableOp("yx_tdelPhysNoHashUpd", __LINE__, tabh);
  auto *index = static_cast<const HASH_DESCR *>(tabh->primKey.index);
  // Only a slot that holds a line leaves the order.
  if (index == nullptr || yx_hsPhysToLogNr(index, p) < 0) return;
  hash_delete(tabh, p);
}

TSV_BODY *yx_tRefreshFlatNoCheck(TABH *tabh) {
  TSV_BODY *body = tabh->body;
  // A shared body is left to the other sharers and this header starts empty, unless NO_DETACH is
  // set.
  if (body != nullptr && !(tabh->modeFlags & TABH_MODE_NO_DETACH) && body->sharers > 0) {
    body->sharers--;
    body->refs--;
    detach(tabh);
    body = nullptr;
  }
  log_change(tabh, TSV_LOG_WHOLE, 0, 0);
  yx_tRefreshIndex(tabh, &tabh->primKey, tabh->occu);
  itKeySetForm(&tabh->primKey, IT_FORM_NONE);
  if (body == nullptr) {
    set_counts(tabh, 0);
    return nullptr;
  }
  TSV_PAGE_ADMIN *admin = body->pageAdmin;
  if (admin != nullptr) {
    uint32_t k = 0;
    // A table created without a size keeps its first growing pages, at most one when a first page
    // exists and two without, and frees the rest. Otherwise the whole directory goes. With s 3,
    // occu 4 and k 1, allocated becomes 8 + 4 = 12.
    if ((tabh->modeFlags & TABH_MODE_NO_SIZE) && admin->s != admin->f) {
      uint32_t most = body->firstPage != nullptr ? 1 : 2;
      k = admin->growing < most ? admin->growing : most;
    }
    if (k > 0) {
      void **dir = tsvPageDir(admin);
      for (uint32_t i = k; i < admin->pages; i++) release(dir[i]);
      admin->pages = admin->growing = (uint16_t)k;
      body->allocated = (((1u << k) - 1) << admin->s) + tabh->occu;
    } else {
      tsvPageAdminFree(tabh);
    }
  }
  set_counts(tabh, 0);
  body->last = -1;
  return body;
}

TSV_BODY *yx_tRefreshFlat(TABH *tabh) { return yx_tRefreshFlatNoCheck(tabh); }

// Drops the shared part, logs the whole table when bit 0 of log is set and logging is on, then
// zeroes the counts.
void yx_tRefreshFlatNoCheckForCopy(TABH *tabh, int kind, int log) {
  yx_tsvSharedPartFree(tabh, kind);
  if ((log & 1) && logging(tabh)) log_change(tabh, TSV_LOG_WHOLE, 0, 0);
  set_counts(tabh, 0);
}

// With other sharers, only this header's reference is dropped; otherwise pages, index and body are
// freed. Either way the header is detached.
void yx_tsvSharedPartFree(TABH *tabh, int) {
  TSV_BODY *body = tabh->body;
  if (body != nullptr && body->sharers > 0) {
    body->sharers--;
    body->refs--;
  } else {
    if (body != nullptr) {
      tsvPageAdminFree(tabh);
      release(body->firstPage);
      body->firstPage = nullptr;
    }
    if (tabh->primKey.index != nullptr) yx_tFreeIndex(tabh, &tabh->primKey);
    release(body);
  }
  detach(tabh);
}

void yx_tFreeFlatNoCheck(TABH *tabh) {
  // Logging tables log the free first and keep their extensions, since the log context lives
  // there.
  if (logging(tabh)) {
    log_change(tabh, TSV_LOG_FREE, 0, 0);
    log_change(tabh, TSV_LOG_WHOLE, 0, 0);
  }
  yx_tsvSharedPartFree(tabh, 0);
  if (!logging(tabh)) free_extensions(tabh);
  set_counts(tabh, 0);
}

void yx_tFreeFlat(TABH *tabh) { yx_tFreeFlatNoCheck(tabh); }

void yx_tdiscard(TABH *tabh) {
  if (!logging(tabh)) {
    yx_tFreeFlatNoCheck(tabh);
    return;
  }
  // The first context word is taken before the free, and the discard entry is logged with that
  // copy. Only then are the extensions freed.
  uint64_t aside = yx_TabhExt2Create(tabh)->logContext[0];
  yx_tFreeFlatNoCheck(tabh);
  yx_tLogEntry(&aside, TSV_LOG_DISCARD, 0, 0);
  free_extensions(tabh);
}

void yx_TabhFreePcb(TABH *, int) {}

// The release store pairs with the acquire load in yx_tLogEntry, so a reader on another thread
// sees a hook stored here.
void yx_TsvDeltaHook(YX_DELTA_HOOK hook) { __atomic_store_n(&logEntry, hook, __ATOMIC_RELEASE); }

void yx_tLogEntry(void *context, int type, int64_t a, int64_t b) {
  YX_DELTA_HOOK hook = __atomic_load_n(&logEntry, __ATOMIC_ACQUIRE);
  if (hook != nullptr) hook(context, type, a, b);
}

// p1 is the 1-based physical number that logged entries carry. For insert and append, a p1 past
// the allocated lines gives a null address; for update it returns 1; p1 0 returns -1.
int yx_tlogline(const TABH *tabh, int type, int64_t p1, void **addr) {
  uint32_t allocated = tabh->body != nullptr ? tabh->body->allocated : 0;
  switch (type) {
  case TSV_LOG_APPEND:
  case TSV_LOG_INSERT:
    if (p1 == 0) return -1;
    *addr = p1 <= allocated ? yx_tLineAddr(tabh, (uint32_t)(p1 - 1)) : nullptr;
    return 0;
  case TSV_LOG_UPDATE:
    if (p1 == 0) return -1;
    if (p1 > allocated) return 1;
    *addr = yx_tLineAddr(tabh, (uint32_t)(p1 - 1));
    return 0;
  default: *addr = nullptr; return 0;
  }
}

// Replays one entry. Append, insert and update hand the line to the caller through addr to fill. A
// delete, insert or update that finds no line returns -1.
int yx_tplayback(TABH *tabh, int type, uint32_t n, void **addr) {
  void *line = nullptr;
  int rc = 0;
  switch (type) {
  case TSV_LOG_APPEND: line = yx_tnew(tabh, nullptr); break;
  case TSV_LOG_DELETE:
    if (yx_tdelByPrefKey(tabh, nullptr, n, 1) == 0) rc = -1;
    break;
  case TSV_LOG_INSERT:
    line = yx_tinsnew_legacy(tabh, n, 1);
    if (line == nullptr) rc = -1;
    break;
  case TSV_LOG_UPDATE:
  case TSV_LOG_UPDATE2:
    line = yx_tgetupd(tabh, n);
    if (line == nullptr) rc = -1;
    break;
  case TSV_LOG_FREE: yx_tFreeFlat(tabh); break;
  default: break;
  }
  if (addr != nullptr) *addr = line;
  return rc;
}

int yxSet_table_sharing(void) { return 0; }

// Returns 0 only for "on" or "off"; anything else, null included, gives -1.
int yxTest_table_sharing(const void *, const KUV_UC *value) {
  return value != nullptr && (strcmp(value, "on") == 0 || strcmp(value, "off") == 0) ? 0 : -1;
}
