// Conversion tables inside the cache block.
#include "krn/rscp/rscpml.h"

#include <stdio.h>
#include <string.h>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"

// This identification text is passed as the module string to every error report made through fail.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpml.cpp#2 $ , withTHREAD_SAFE";

// The copy map is null with size 0 outside a copying phase, so marked() is false and
// rscpct1__copied_t1_table does nothing.
unsigned char *h_t1_copied_ptr = nullptr;
uint16_t h_t1_copy_cachesize = 0;

// The table state at the start of the current load.
static uint32_t last_end_t1, last_first_t2;
// These are set by rscpsst__save_state_of_tabs and read by rscppt__pop_tabs and rscpat__ask_tabs.
// Until the first save they hold zero.
static uint16_t last_noof_t1, last_noof_t2, last_noof_t3;

// Each text parameter is passed with length -1 when present and 0 when absent.
static int fail(int rc, int loc, int line, const char *text, const char *key,
                const char *p1 = nullptr, const char *p2 = nullptr) {
  return rscpe__error(rc, 'C', -1, kWhat, loc, line, text, key, p1, p1 ? -1 : 0, p2,
                      p2 ? -1 : 0);
}

static rscpCCC_t *hdr() { return rscpccc__header(); }
static char *base() { return rscpmpGet(); }

// Reports the configured block length as the parameter of the "cachesize" report.
static int cachesize_small(int loc, int line) {
  char p[64];
  snprintf(p, sizeof p, "cachesize&%ld&?&", static_cast<long>(hdr()->length));
  return fail(RSCPETOOLONG, loc, line, "KUVPARAM(rsts/ccc/cachesize) too small", "F1A", p);
}

static int cache07_small(int loc, int line) {
  char p[64];
  // The reported value is end_t7 - end_t2, the span above the T2 area.
  snprintf(p, sizeof p, "cache07&%ld&?&", static_cast<long>(hdr()->end_t7) - hdr()->end_t2);
  return fail(RSCPETOOLONG, loc, line, "KUVPARAM(rsts/ccc/cache07) small", "F1A", p);
}

static int codelen_bad(int loc, int line, const char *text, const char *table, int len,
                       const char *p2 = nullptr) {
  char p[96];
  snprintf(p, sizeof p, "%.40s&%d&%s&", table != nullptr ? table : "", len, "CPCODELEN");
  return fail(RSCPEINTERN, loc, line, text, "F22", p, p2);
}

// Table n lies n table sizes from the block start, with no bounds check. The creators below return
// 0 for failure.
uint32_t *rscpt1__addr(int n) {
  return reinterpret_cast<uint32_t *>(base() + static_cast<size_t>(RSCPMC_T1_SIZE) * n);
}
uint32_t *rscpt3__addr(int n) {
  return reinterpret_cast<uint32_t *>(base() + static_cast<size_t>(RSCPMC_T3_SIZE) * n);
}
// There is one entry per 128 characters, rounded up, and the byte size is rounded up to a multiple
// of 8. For max_uchar = 200 that gives 2 entries and (8 + 7) / 8 * 8 = 8 bytes.
uint32_t rscpt2n__t2_entries(void) { return (hdr()->max_uchar + 127) / 128; }
uint32_t rscpt2s__t2_size(void) { return (rscpt2n__t2_entries() * 4 + 7) / 8 * 8; }

// Number of the T1 that holds the entry.
static int holder_t1(const uint32_t *entry) {
  // Integer division maps any address inside T1 n to n.
  return static_cast<int>((reinterpret_cast<const char *>(entry) - base()) / RSCPMC_T1_SIZE);
}

// True only during copying, for numbers inside the map that were marked private.
static bool marked(int n) {
  return h_t1_copy_cachesize != 0 && n >= 0 && n < h_t1_copy_cachesize && h_t1_copied_ptr[n] == 1;
}

// Allocation.

int rscpaT1__allocate_a_T1(uint32_t **t1, uint16_t *number) {
  rscpCCC_t *h = hdr();
  if (t1 != nullptr) *t1 = nullptr;
  if (number != nullptr) *number = 0;
  // T1s grow upward from end_t1 and T2s downward from first_t2, and a T1 is refused when the two
  // would overlap. The 64-bit sum keeps end_t1 plus the size from wrapping. overflow = 1 records
  // lack of space.
  if (static_cast<uint64_t>(h->end_t1) + RSCPMC_T1_SIZE > h->first_t2) {
    h->overflow = 1;
    return cachesize_small(1, __LINE__);
  }
  uint32_t at = h->end_t1;
  h->end_t1 += RSCPMC_T1_SIZE;
  h->noof_t1++;
  // Zeroing makes every entry of the new table empty (kind 0).
  memset(base() + at, 0, RSCPMC_T1_SIZE);
  if (t1 != nullptr) *t1 = reinterpret_cast<uint32_t *>(base() + at);
  if (number != nullptr) *number = static_cast<uint16_t>(at / RSCPMC_T1_SIZE);
  return 0;
}

int rscpaT2__allocate_a_T2(uint16_t **t2, uint32_t *pos) {
  rscpCCC_t *h = hdr();
  if (t2 != nullptr) *t2 = nullptr;
  if (pos != nullptr) *pos = 0;
  uint32_t size = rscpt2s__t2_size();
  // The first test keeps the subtraction from wrapping when the areas have already crossed.
  // Because of >=, a gap of exactly one T2 size is refused.
  if (h->first_t2 < h->end_t1 || size >= h->first_t2 - h->end_t1) {
    h->overflow = 1;
    return cachesize_small(2, __LINE__);
  }
  h->first_t2 -= size;
  h->noof_t2++;
  memset(base() + h->first_t2, 0, size);
  if (t2 != nullptr) *t2 = reinterpret_cast<uint16_t *>(base() + h->first_t2);
  if (pos != nullptr) *pos = h->first_t2;
  return 0;
}

// On failure the whole current load is rolled back to the saved state, not only this table, and 0
// is returned.
int rscpc1__create_t1(void) {
  uint16_t n = 0;
  if (rscpaT1__allocate_a_T1(nullptr, &n) != 0) {
    rscppt__pop_tabs();
    return 0;
  }
  return n;
}

uint32_t rscpc2__create_t2(void) {
  uint32_t pos = 0;
  if (rscpaT2__allocate_a_T2(nullptr, &pos) != 0) {
    rscppt__pop_tabs();
    return 0;
  }
  return pos;
}

// A T3 is reused in this order: frag_t3, then free_t3, then a fresh T1-sized slot carved at
// end_t1. The carved slot yields n = end_t1 / T3_SIZE and leaves n + 1 in frag_t3 for the next
// call. Running out of space here only sets overflow = 1; no error is reported.
int rscpc3__create_t3(void) {
  rscpCCC_t *h = hdr();
  uint32_t n = 0;
  if (h->frag_t3 != 0) {
    n = h->frag_t3;
    h->frag_t3 = 0;
  } else if (h->free_t3 != 0) {
    n = h->free_t3;
    h->free_t3 = 0;
  } else {
    if (static_cast<uint64_t>(h->end_t1) + RSCPMC_T1_SIZE > h->first_t2) {
      h->overflow = 1;
      return 0;
    }
    n = h->end_t1 / RSCPMC_T3_SIZE;
    memset(base() + h->end_t1, 0, RSCPMC_T1_SIZE);
    h->end_t1 += RSCPMC_T1_SIZE;
    h->frag_t3 = n + 1;
  }
  // Reused T3s are zeroed too, since a freed one may not be empty.
  memset(rscpt3__addr(n), 0, RSCPMC_T3_SIZE);
  h->noof_t3++;
  return static_cast<int>(n);
}

int rscpd1__duplicate_t1(int n) {
  int d = rscpc1__create_t1();
  if (d != 0) memcpy(rscpt1__addr(d), rscpt1__addr(n), RSCPMC_T1_SIZE);
  return d;
}

uint32_t rscpd2__duplicate_t2(uint32_t pos) {
  uint32_t d = rscpc2__create_t2();
  // Only the entries (entries * 4 bytes) are copied; the rest of the new T2 stays zero from its
  // creation.
  if (d != 0) memcpy(base() + d, base() + pos, rscpt2n__t2_entries() * 4);
  return d;
}

int rscpd3__duplicate_t3(int n) {
  int d = rscpc3__create_t3();
  if (d != 0) memcpy(rscpt3__addr(d), rscpt3__addr(n), RSCPMC_T3_SIZE);
  return d;
}

// The content of T1 n moves to a new table d, and n is cleared to a single NEXT entry at index 0
// pointing to d. References to n therefore still lead to the old entries, one level deeper.
int rscpp1__prepend_t1(int n) {
  int d = rscpc1__create_t1();
  if (d == 0) return 0;
  uint32_t *old = rscpt1__addr(n);
  memcpy(rscpt1__addr(d), old, RSCPMC_T1_SIZE);
  memset(old, 0, RSCPMC_T1_SIZE);
  old[0] = RSCPML_T1_NEXT | static_cast<uint32_t>(d);
  return d;
}

// Returns 0 when end_t2 leaves room for RSCPMC_DIR_START plus one RSCPMC_DIR_ENTRY per code page,
// counting one more than noof_cp. Otherwise it reports F24.
int rscpcst1__check_space_for_a_T1(void) {
  rscpCCC_t *h = hdr();
  if (h->end_t2 >= RSCPMC_DIR_START + RSCPMC_DIR_ENTRY * (static_cast<uint32_t>(h->noof_cp) + 1))
    return 0;
  char p[64];
  snprintf(p, sizeof p, "cachesize&%ld&?&", static_cast<long>(h->length));
  return fail(RSCPEINTERN, 3, __LINE__, "KUVPARAM(rsts/ccc/cachesize) too small", "F24", p);
}

// Navigation.

static uint32_t kind(uint32_t e) { return e < RSCPML_T1_CHAR ? 0 : e & 0xE0000000u; }

// A character or rule entry becomes a new T1 whose entries 0 to 256 all repeat the old value, so
// longer sequences through this byte still end at it. Entry 257 stays zero. A depth goes into bits
// 24 to 28 only if none is stored: 0x20000041 with depth 2 becomes 0x22000041.
int rscpce1__copy_enlongating_t1(uint32_t *entry, int depth) {
  uint32_t old = *entry;
  int n = rscpc1__create_t1();
  if (n == 0) return 0;
  if ((old & 0x1F000000u) == 0 && depth > 0)
    old |= (static_cast<uint32_t>(depth) & 0x1F) << 24;
  uint32_t *t1 = rscpt1__addr(n);
  for (int i = 0; i <= 256; ++i) t1[i] = old;
  *entry = RSCPML_T1_NEXT | static_cast<uint32_t>(n);
  return n;
}

// Returns the T1 an entry leads to, creating or privately copying it as needed, or 0 on failure.
int rscpn1__next_t1(uint32_t *entry, int copy, int depth) {
  uint32_t e = *entry;
  if (kind(e) == RSCPML_T1_NEXT) {
    int n = static_cast<int>(e & 0xFFFFFF);
    // A damaged entry may name a table beyond the block.
    if (static_cast<uint64_t>(n + 1) * RSCPMC_T1_SIZE > hdr()->length) {
      hdr()->overflow = 2;
      return 0;
    }
    // copy == 1 builds a derived code page. A table already marked is private to it and may be
    // changed in place.
    if (copy != 1 || marked(n)) return n;
    int holder = holder_t1(entry);
    int d = rscpd1__duplicate_t1(n);
    if (d == 0) return 0;
    rscpct1__copied_t1_table(d);
    // The parent entry is redirected to the copy only if the parent is private. Otherwise the
    // shared parent stays untouched and d is returned unlinked.
    if (marked(holder))
      *entry = RSCPML_T1_NEXT | static_cast<uint32_t>(d);
    else
      fprintf(stderr, "*** Problem: rscpn1__next_t1 modifies T1 %d\n", holder);
    return d;
  }
  // For copy values other than 0 and 1 nothing is created, and the low 24 bits of the entry are
  // returned: a character entry 0x20000041 yields 0x41.
  if (copy != 0 && copy != 1) return static_cast<int>(e & 0xFFFFFF);
  int n;
  // Character and rule entries keep their value under every longer sequence; empty and other kinds
  // get a fresh empty table.
  if (kind(e) == RSCPML_T1_CHAR || kind(e) == RSCPML_T1_RULE) {
    n = rscpce1__copy_enlongating_t1(entry, depth);
  } else {
    n = rscpc1__create_t1();
    if (n != 0) *entry = RSCPML_T1_NEXT | static_cast<uint32_t>(n);
  }
  // A table made for a derived code page is its own: reached again, it is
  // not copied once more.
  if (n != 0 && copy == 1) rscpct1__copied_t1_table(n);
  return n;
}

// The T2 entry ranges are handled as follows: 0x4000 to 0x5FFF is a whole-block rule and is
// refused, 0 to 0x1FFF means no T3 yet and one is created, and the remaining values yield e &
// 0x7FFF. Only entries from 0x8000 up are copied on write.
int rscpn3__next_t3(uint16_t *t2_entry, int copy) {
  uint16_t e = *t2_entry;
  if (e >= 0x4000 && e <= 0x5FFF) {
    fprintf(stderr, "rscpn3__next_t3 navigating onto T2-rule %d\n", e & 0x1FFF);
    return 0;
  }
  if (e <= 0x1FFF) {
    int n = rscpc3__create_t3();
    if (n != 0) {
      if (copy == 1) rscpct1__copied_t1_table(n);
      *t2_entry = static_cast<uint16_t>(0x8000 | n);
    }
    return n;
  }
  int n = e & 0x7FFF;
  if (e >= 0x8000 && copy == 1 && !marked(n)) {
    int d = rscpd3__duplicate_t3(n);
    if (d == 0) return 0;
    rscpct1__copied_t1_table(d);
    *t2_entry = static_cast<uint16_t>(0x8000 | d);
    return d;
  }
  return n;
}

// Input codes.

// Deepest legal tree: one level per byte of the longest sequence.
static const int kMaxDepth = 127;

static int fill_slot(uint32_t *slot, uint32_t ch, int len, int copy, int *path, int depth);

// Walks into the table below entry. path[0 .. depth-1] holds the table numbers of its ancestors,
// used to detect cycles.
static int fill_below(uint32_t *entry, uint32_t ch, int len, int copy, int *path, int depth) {
  int n = rscpn1__next_t1(entry, copy, -1);
  if (n == 0) return 0;
  // A table that is its own ancestor is a damaged cache: stop there.
  for (int i = 0; i < depth; ++i)
    if (path[i] == n) {
      hdr()->overflow = 2;
      return 0;
    }
  // The limit keeps path inside its kMaxDepth + 1 slots.
  if (depth >= kMaxDepth) {
    hdr()->overflow = 2;
    return 0;
  }
  path[depth] = n;
  uint32_t *t1 = rscpt1__addr(n);
  int count = 0;
  // Entries 0 to 256 are filled; entry 257 is not visited here.
  for (int i = 0; i <= 256; ++i) count += fill_slot(&t1[i], ch, len, copy, path, depth + 1);
  return count;
}

// Fills an empty slot, or a character slot whose non-zero stored length is shorter than len, with
// ch carrying len in bits 24 to 28. For example, 0x21000041 (length 1) gives way to a length-3
// character. Rules stay as they are, and NEXT slots are descended.
static int fill_slot(uint32_t *slot, uint32_t ch, int len, int copy, int *path, int depth) {
  uint32_t v = *slot;
  uint32_t vlen = (v >> 24) & 0x1F;
  if (v < RSCPML_T1_CHAR ||
      (kind(v) == RSCPML_T1_CHAR && vlen != 0 && vlen < static_cast<uint32_t>(len))) {
    *slot = (ch & ~0x1F000000u) | ((static_cast<uint32_t>(len) & 0x1F) << 24);
    return 1;
  }
  if (kind(v) == RSCPML_T1_NEXT) return fill_below(slot, ch, len, copy, path, depth);
  return 0;
}

// The starting table is the holder of entry, so depth begins at 1.
int fillCharInAllEmptySlots(uint32_t *entry, uint32_t ch, int len, int copy) {
  int path[kMaxDepth + 1];
  path[0] = holder_t1(entry);
  return fill_below(entry, ch, len, copy, path, 1);
}

int fillBacktraceCharIntoSlot(uint32_t *slot, uint32_t ch, int len, int copy) {
  int path[kMaxDepth + 1];
  path[0] = holder_t1(slot);
  return fill_slot(slot, ch, len, copy, path, 1);
}

static int group_bad(const char *table, int group, int loc, int line) {
  char p[96];
  snprintf(p, sizeof p, "%.40s&%s&%s&%d&&", table != nullptr ? table : "", "ISO-2022", "group",
           group);
  return fail(RSCPEINTERN, loc, line, "prefix ill.value [-1..11]", "CQ4", p);
}

// Groups 0 to 11 select the subtree root[group], and -1 uses root itself. Any other group is
// reported, but entry continues on root and that report's code is returned at the end.
int rscpei6__enter_in_126code(uint32_t *root, const char *table, int code, int copy, int len,
                              const unsigned char *bytes, int mode, int group) {
  uint32_t *t1 = root;
  int result = 0;
  if (group >= 0 && group <= 11) {
    int n = rscpn1__next_t1(&root[group], copy, 0);
    if (n == 0) return cachesize_small(4, __LINE__);
    t1 = rscpt1__addr(n);
  } else if (group != -1) {
    result = group_bad(table, group, 5, __LINE__);
  }
  // Checked only after the group step, so a bad length may follow table creation for the group.
  if (len < 1 || len > 126)
    return codelen_bad(6, __LINE__, "field CPCODELEN ill.value [1..126]", table, len);
  for (int i = 0; i < len - 1; ++i) {
    int n = rscpn1__next_t1(&t1[bytes[i]], copy, i + 1);
    if (n == 0) return cachesize_small(7, __LINE__);
    t1 = rscpt1__addr(n);
  }
  uint32_t *e = &t1[bytes[len - 1]];
  // The code is truncated to 24 bits under the character kind.
  uint32_t ch = (static_cast<uint32_t>(code) & 0xFFFFFF) | RSCPML_T1_CHAR;
  // An empty slot takes the character. An existing character is replaced only in mode 1, and a
  // rule only in mode 1 when len is at least the rule's stored length. A NEXT slot means longer
  // sequences exist: the character fills every empty slot below and entry 257 of this table.
  switch (kind(*e)) {
  case 0:
    *e = ch;
    break;
  case RSCPML_T1_CHAR:
    if (mode == 1) *e = ch;
    break;
  case RSCPML_T1_RULE:
    if (mode == 1 && static_cast<uint32_t>(len) >= ((*e >> 24) & 0x1F)) *e = ch;
    break;
  case RSCPML_T1_NEXT:
    fillCharInAllEmptySlots(e, ch, len, copy);
    fillBacktraceCharIntoSlot(&t1[257], ch, len, copy);
    break;
  default:
    break;
  }
  return result;
}

int rscpeir__enter_in_rule(uint32_t *root, const char *table, int copy, int rule, int attr, int len,
                           const unsigned char *bytes, int mode, int at_prefix, int group) {
  char p[64];
  if (len < 1 || len > 126) {
    snprintf(p, sizeof p, "%d&", len);
    return fail(RSCPEINVAL, 8, __LINE__, "rscpeir__enter_in_rule(..p_codelen..)", "F1A", p);
  }
  if (attr >= 64 || attr < 0) {
    fprintf(stderr, "rscpeir__enter_in_rule: attr  %d  is too large to fit.\n", attr);
    snprintf(p, sizeof p, "%d&&&&&", attr);
    return fail(RSCPEINTERN, 9, __LINE__, "rule attr does not fit into T1", "CQ4", p);
  }
  // Bits 24 to 28 hold the length, bits 13 to 18 attr (below 64) and the low 13 bits the rule. For
  // rule 5, attr 3 and len 2 the entry is 0x62006005.
  uint32_t entry = RSCPML_T1_RULE | (static_cast<uint32_t>(len) & 0x1F) << 24 |
                   static_cast<uint32_t>(attr) << 13 | (static_cast<uint32_t>(rule) & 0x1FFF);
  uint32_t *t1 = root;
  if (group >= 0 && group <= 11) {
    int n = rscpn1__next_t1(&root[group], copy, 0);
    if (n == 0)
      return fail(RSCPETOOLONG, 10, __LINE__, "CCC overflow by rscpeir__enter_in_rule", "F1A",
                  "cachesize&?&?&");
    t1 = rscpt1__addr(n);
  } else if (group != -1) {
    return group_bad(table, group, 11, __LINE__);
  }
  // A character on the path wins and stops the walk, and NEXT entries are followed unless at the
  // last byte. For an existing rule, the same rule and attr (low 19 bits) or a mode other than 1
  // keeps it. Otherwise the new rule overwrites it when this byte ends the sequence or the old
  // rule is not longer than this point. Failing both, the old rule is pushed one table down and
  // the new one placed at the next byte.
  for (int i = 0; i < len; ++i) {
    uint32_t *e = &t1[bytes[i]];
    uint32_t v = *e;
    switch (kind(v)) {
    case RSCPML_T1_CHAR:
      return 0;
    case RSCPML_T1_NEXT: {
      if (i == len - 1) return 0;
      int n = rscpn1__next_t1(e, copy, i + 1);
      if (n == 0) return cachesize_small(12, __LINE__);
      t1 = rscpt1__addr(n);
      continue;
    }
    case RSCPML_T1_RULE: {
      if ((v & 0x7FFFF) == (entry & 0x7FFFF) || mode != 1) return 0;
      int used = i + 1;
      if (used >= len || static_cast<uint32_t>(used) >= ((v >> 24) & 0x1F)) {
        *e = entry;
        return 0;
      }
      int n = rscpce1__copy_enlongating_t1(e, used);
      if (n != 0 && copy == 1) rscpct1__copied_t1_table(n);
      if (n == 0)
        return fail(RSCPETOOLONG, 13, __LINE__, "CCC overflow by rscpeir__enter_in_rule", "F1A",
                    "cachesize&?&?&");
      rscpt1__addr(n)[bytes[i + 1]] = entry;
      return 0;
    }
    // Without at_prefix, tables are made for the remaining bytes, and the final slot must be
    // empty. With at_prefix, the rule sits at this byte and covers every longer sequence.
    default:
      if (!at_prefix) {
        for (int j = i; j < len - 1; ++j) {
          int n = rscpn1__next_t1(&t1[bytes[j]], copy, j + 1);
          if (n == 0) return cachesize_small(14, __LINE__);
          t1 = rscpt1__addr(n);
        }
        e = &t1[bytes[len - 1]];
        if (*e != 0) {
          hdr()->overflow = 2;
          return fail(RSCPETOOLONG, 15, __LINE__, "Inconsistencies in T1", "CQ4");
        }
      }
      *e = entry;
      return 0;
    }
  }
  return 0;
}

// Output codes.

// The T3 entry of a character, or null when there is no T3 (or the
// character lies outside the T2).
static uint32_t *out_entry(uint16_t *t2, int code, int copy) {
  // code / 128 selects the T2 entry and code % 128 the T3 entry: code 300 gives T2 entry 2 and T3
  // entry 44.
  if (code < 0 || static_cast<uint32_t>(code) / 128 >= rscpt2n__t2_entries()) return nullptr;
  int n = rscpn3__next_t3(&t2[code / 128], copy);
  if (n == 0) return nullptr;
  // An entry of a damaged T2 may name a T3 beyond the block.
  if (static_cast<uint64_t>(n + 1) * RSCPMC_T3_SIZE > hdr()->length) {
    hdr()->overflow = 2;
    return nullptr;
  }
  return &rscpt3__addr(n)[code % 128];
}

// The top byte holds the count 1 and bits 16 to 23 the byte. An existing entry is overwritten in
// modes 1 and 3. A missing T3 returns RSCPETOOLONG without a report.
int rscpeo1__enter_out_1code(uint16_t *t2, const char *table, int code, int byte, int mode,
                             int copy) {
  uint32_t *e = out_entry(t2, code, copy);
  if (e == nullptr) return RSCPETOOLONG;
  if (*e == 0 || mode == 1 || mode == 3) *e = 0x01000000u | (static_cast<uint32_t>(byte) & 0xFF) << 16;
  return 0;
}

// Stores n bytes in the long-character area without alignment; the position.
static bool store_long(const unsigned char *bytes, int n, uint32_t *pos) {
  // The long-character area grows downward from first_t7 and may not pass end_t2; the 64-bit
  // arithmetic keeps the comparison from wrapping.
  rscpCCC_t *h = hdr();
  if (static_cast<int64_t>(h->first_t7) - n < static_cast<int64_t>(h->end_t2)) return false;
  h->first_t7 -= n;
  memcpy(base() + h->first_t7, bytes, n);
  *pos = h->first_t7;
  return true;
}

int rscpeo4__enter_out_4code(uint16_t *t2, const char *table, int code, int n, int b1, int b2, int b3,
                             int b4, int mode, int copy) {
  uint32_t *e = out_entry(t2, code, copy);
  if (e == nullptr) {
    char p[32];
    snprintf(p, sizeof p, "U+%06lx", static_cast<unsigned long>(code));
    return fail(RSCPETOOLONG, 16, __LINE__, "enter output char, but no T3", "F5K", p);
  }
  if (*e != 0 && mode != 1) return 0;
  auto b = [](int v, int shift) { return (static_cast<uint32_t>(v) & 0xFF) << shift; };
  // One to three bytes are stored inline with the count in the top byte, e.g. n = 2, 0xC3 0xA9
  // gives 0x02C3A900. Four bytes go to the long-character area, and the entry holds 0x04 plus
  // their position.
  switch (n) {
  case 1:
    *e = 0x01000000u | b(b1, 16);
    return 0;
  case 2:
    *e = 0x02000000u | b(b1, 16) | b(b2, 8);
    return 0;
  case 3:
    *e = 0x03000000u | b(b1, 16) | b(b2, 8) | b(b3, 0);
    return 0;
  case 4: {
    unsigned char four[4] = {static_cast<unsigned char>(b1), static_cast<unsigned char>(b2),
                             static_cast<unsigned char>(b3), static_cast<unsigned char>(b4)};
    uint32_t pos;
    if (!store_long(four, 4, &pos)) return cache07_small(17, __LINE__);
    *e = 0x04000000u | pos;
    return 0;
  }
  default:
    return codelen_bad(18, __LINE__, "field CPCODELEN ill.value [1..4]", table, n);
  }
}

int rscpeo6__enter_out_126code(uint16_t *t2, const char *table, int code, int n,
                               const unsigned char *bytes, int mode, int copy) {
  uint32_t *e = out_entry(t2, code, copy);
  if (e == nullptr) return RSCPETOOLONG;
  if (*e != 0 && mode != 1) return 0;
  // Out-of-range lengths are an error unless the parameter is set and does not start with '0'. In
  // that case a line goes to stderr, a warning report is made whose result is dropped, and
  // RSCPENOOBJ is returned.
  if (n < 5 || n > 126) {
    static const char kIgnore[] = "rscp/ignore_error/tcp07_cpcodelen";
    const char *v = rscpHook_kuvgparam(kIgnore);
    if (v == nullptr || v[0] == '0')
      return codelen_bad(19, __LINE__, "field CPCODELEN ill.value [5..126]", table, n);
    unsigned char first[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && i < n && bytes != nullptr; ++i) first[i] = bytes[i];
    fprintf(stderr, "T=%s C=%05ld : len=%03d bytes=%02x %02x %02x %02x..\n",
            table != nullptr ? table : "", static_cast<long>(code), n, first[0], first[1],
            first[2], first[3]);
    codelen_bad(20, __LINE__, "(W) field CPCODELEN ill.value [5..126]", table, n, kIgnore);
    return RSCPENOOBJ;
  }
  uint32_t pos;
  if (!store_long(bytes, n, &pos)) return cache07_small(21, __LINE__);
  *e = static_cast<uint32_t>(n) << 24 | pos;
  return 0;
}

// A whole-block rule entry accepts only the same rule, and other non-T3 values from 0x2000 are
// refused. A T3 entry takes 0x80000000 | param << 8 | rule & 0x7F. An equal existing entry is
// accepted; a different one gives RSCPEUNIQ.
int rscpeor__enter_out_rule(uint16_t *t2, const char *table, int code, int rule, int param,
                            int reserved, int copy) {
  if (code < 0 || static_cast<uint32_t>(code) / 128 >= rscpt2n__t2_entries()) return RSCPEUNIQ;
  uint16_t *te = &t2[code / 128];
  uint16_t v = *te;
  if (v >= 0x4000 && v <= 0x5FFF) return rule == (v & 0x1FFF) ? 0 : RSCPEUNIQ;
  if (v >= 0x2000 && v < 0x8000) return RSCPEUNIQ;
  int n = rscpn3__next_t3(te, copy);
  if (n == 0) return RSCPETOOLONG;
  uint32_t *t3 = rscpt3__addr(n);
  uint32_t want = 0x80000000u | (static_cast<uint32_t>(param) & 0xFFFF) << 8 |
                  (static_cast<uint32_t>(rule) & 0x7F);
  uint32_t *e = &t3[code % 128];
  if (*e == 0)
    *e = want;
  else if (*e != want)
    return RSCPEUNIQ;
  // Entering the last character of a block (code % 128 == 127) can collapse the T3 when no freed
  // T3 is already held. That needs all 128 entries equal to one rule whose param is below 64;
  // param 3, rule 5 makes the T2 entry 0x4185. The emptied T3 is kept in free_t3 for reuse.
  if (code % 128 != 127 || hdr()->free_t3 != 0) return 0;
  uint32_t first = t3[0];
  uint32_t first_param = (first >> 8) & 0xFFFF;
  if ((first & 0x80000000u) == 0 || first_param >= 64) return 0;
  for (int i = 1; i < 128; ++i)
    if (t3[i] != first) return 0;
  *te = static_cast<uint16_t>(0x4000 | first_param << 7 | (first & 0x7F));
  memset(t3, 0, RSCPMC_T3_SIZE);
  hdr()->free_t3 = static_cast<uint32_t>(n);
  hdr()->noof_t3--;
  return 0;
}

// Load bracketing.

void rscpsst__save_state_of_tabs(void) {
  // Must run before a load, so that rscppt__pop_tabs and rscpat__ask_tabs have a base.
  rscpCCC_t *h = hdr();
  last_end_t1 = h->end_t1;
  last_first_t2 = h->first_t2;
  last_noof_t1 = h->noof_t1;
  last_noof_t2 = h->noof_t2;
  last_noof_t3 = h->noof_t3;
}

// Zeroes the T1s and T2s made since the save and restores the bounds and counts. frag_t3 and
// free_t3 are dropped because they may point into the cleared space.
void rscppt__pop_tabs(void) {
  rscpCCC_t *h = hdr();
  // A state saved for another block (or none) is no place to return to.
  if (last_end_t1 < h->first_t1 || last_end_t1 > h->end_t1 || last_first_t2 < h->first_t2 ||
      last_first_t2 > h->end_t2)
    return;
  memset(base() + last_end_t1, 0, h->end_t1 - last_end_t1);
  memset(base() + h->first_t2, 0, last_first_t2 - h->first_t2);
  h->frag_t3 = h->free_t3 = 0;
  h->end_t1 = last_end_t1;
  h->first_t2 = last_first_t2;
  h->noof_t1 = last_noof_t1;
  h->noof_t2 = last_noof_t2;
  h->noof_t3 = last_noof_t3;
}

// Reports the tables added since the save, as 16-bit differences.
void rscpat__ask_tabs(int16_t *t1, int16_t *t2, uint16_t *t3) {
  rscpCCC_t *h = hdr();
  if (t1 != nullptr) *t1 = static_cast<int16_t>(h->noof_t1 - last_noof_t1);
  if (t2 != nullptr) *t2 = static_cast<int16_t>(h->noof_t2 - last_noof_t2);
  if (t3 != nullptr) *t3 = static_cast<uint16_t>(h->noof_t3 - last_noof_t3);
}

// When no map is obtained, the copy map stays unset and copying proceeds without marks.
void rscpsct1__start_copying_of_t1_tables(int count) {
  uint16_t size = static_cast<uint16_t>(count);
  void *map = size == 0 ? nullptr
                        : rscpHook_rstg_get(0, 0, "RSCPML  ", size, RSCPH_NO_FILL, 1);
  if (map == nullptr) {
    fprintf(stderr, "rscpml: Cannot get %ld bytes.\n", static_cast<long>(size));
    return;
  }
  memset(map, 0, size);
  h_t1_copied_ptr = static_cast<unsigned char *>(map);
  h_t1_copy_cachesize = size;
}

// Numbers outside the map, or calls with no map, are ignored.
void rscpct1__copied_t1_table(int n) {
  if (h_t1_copy_cachesize != 0 && n >= 0 && n < h_t1_copy_cachesize) h_t1_copied_ptr[n] = 1;
}

// Without a map this only resets the size.
void rscpfct1__finish_copying_of_t1_tables(void) {
  if (h_t1_copied_ptr != nullptr) rscpHook_rstg_free(0, h_t1_copied_ptr, RSCPH_FREE_MARK, 2);
  h_t1_copied_ptr = nullptr;
  h_t1_copy_cachesize = 0;
}

// Lower-case letters count as 0: "1F" gives 31, "1f" gives 16.
int rscph2i__hex_to_int(const char *two) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
  };
  return digit(two[0]) * 16 + digit(two[1]);
}
