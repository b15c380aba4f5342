// Code page loader: life-cycle calls, the table readers and the data files.
#include "krn/rscp/rscpdl.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpf5.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpll.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpml.h"
#include "krn/rscp/rscprule.h"
#include "krn/rscp/rscpscb7.h"
#include "krn/uxport/uxfile.h"

#include <algorithm>

// Source identification given to rscpe__error by every loader error in this file.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpdl.cpp#2 $ , withTHREAD_SAFE";

int rscpli__load_init(void) {
  // There is nothing to set up; 0 is returned through the call trace object.
  RscpCallTrace trace("rscpli__load_init");
  return trace.Return(0);
}

int rscplf__load_finish(void) { return 0; }
int rscplp__load_possible(void) { return 0; }

// Table numbers of the loader's read counters.
enum { kTCPSBUILD = 11, kTCPSEG = 12, kTCPSPTL = 13, kTCPSPTS = 14, kTCPSRULE = 15 };

// A parameter given with length 0 is passed on with -1. A nonzero length is passed as given, and a
// missing parameter keeps its length unchanged.
static int loadError(int rc, int number, int line, const char *text, const char *key, const char *p1 = nullptr,
                     int l1 = 0, const char *p2 = nullptr, int l2 = 0) {
  return rscpe__error(rc, 'C', -1, kWhat, number, line, text, key, p1, p1 != nullptr && l1 == 0 ? -1 : l1, p2,
                      p2 != nullptr && l2 == 0 ? -1 : l2);
}

// The current cache length goes into the error's parameter, so the message shows the size that was
// too small.
static int cachesizeError(int number, int line, const char *text) {
  char p[64];
  snprintf(p, sizeof p, "cachesize&%ld&?&", static_cast<long>(rscpccc__header()->length));
  return loadError(RSCPETOOLONG, number, line, text, "F1A", p);
}

// Maps a load type to a slot from 0 to 3: 5 and 21 give 0, 6 and 22 give 1, 9 and 25 give 2, and
// 10 and 26 give 3. For 10, bits 2-3 give 2*2-2 = 2 and bits 0-1 give 1, which together make 3.
int rscpls__load_slot(int load_type) {
  return ((((load_type >> 2) & 3) * 2 - 2) | ((load_type & 3) - 1)) & 3;
}

// The inverse of rscpls__load_slot: slots 0 to 3 give 5, 6, 9 and 10 for input, and 21, 22, 25 and
// 26 for output.
static int loadTypeOf(bool input, int slot) {
  return (input ? 5 : 21) + ((((slot >> 1) << 2) & 7) | (slot & 1));
}

// Bits 2-3 of mode choose which code points are kept: 1 keeps those up to 0x10FFFF, 2 keeps those
// above it, and any other value keeps all of them.
int rscplcf__cp_filter(int mode, uint32_t c) {
  switch ((mode >> 2) & 3) {
    case 1:
      return c <= 0x10FFFF;
    case 2:
      return c > 0x10FFFF;
    default:
      return 1;
  }
}

// Load types up to 10 are input and update the slot's in side; all others update its out side. The
// character count grows by n, and max_len keeps the largest length seen.
void rscplcc__count_chars(int load_type, rscpCCCDir_t *entry, int n, int max_len) {
  int slot = rscpls__load_slot(load_type);
  int32_t *chars = load_type <= 10 ? &entry->in[slot].chars : &entry->out[slot].chars;
  int32_t *longest = load_type <= 10 ? &entry->in[slot].max_len : &entry->out[slot].max_len;
  *chars += n;
  if (max_len > *longest) *longest = max_len;
}

// Undoes the tables and writes the reason to the function trace; a long reason is cut to fit the
// 96-character line.
void rscplpt__pop_tabs(const char *reason) {
  rscppt__pop_tabs();
  char line[96];
  int n = snprintf(line, sizeof line, "rscpdl: tables undone: %s", reason);
  rscptf3__trace_function(line, n);
}

static void markLoading() { rscpgtm__get_thread_mem()->loading = 1; }

// Empties one input slot: its table number, counts and longest length.
static void clearInSlot(rscpCCCDir_t *entry, int slot) {
  entry->in[slot].t1 = 0;
  entry->in[slot].chars = 0;
  entry->in[slot].tables = 0;
  entry->in[slot].max_len = 0;
}

static void clearOutSlot(rscpCCCDir_t *entry, int slot) {
  entry->out[slot].t2 = 0;
  entry->out[slot].chars = 0;
  entry->out[slot].tables = 0;
  entry->out[slot].max_len = 0;
}

// T2 positions are byte offsets from the base returned by rscpmpGet.
static uint16_t *t2At(uint32_t pos) { return reinterpret_cast<uint16_t *>(rscpmpGet() + pos); }

// Feeds every entry of the map's four lists to `element`, in this order: one-byte, two-byte, short
// variable-length, long. The first error stops the walk and is returned.
int ApplyMapFromF5(int load_type, rscpCCCDir_t *entry, const rscpF5Map_t *map, uint32_t *t1, uint16_t *t2,
                   int mode, int over_out, int over_in, int copy) {
  bool input = load_type <= 10;
  // -1 when none of the low ten flag bits is set, 0 otherwise; the value is passed to every input
  // entry.
  int prefix = (entry->flags & 0x3FF) == 0 ? -1 : 0;
  auto element = [&](uint32_t c, const unsigned char *b, int len, bool is_long) {
    // The space character's bytes are stored before filtering, so the entry gets them even when
    // the mode filters out U+0020. Only the first four bytes are kept, but space_len records the
    // full length.
    if (c == 0x20) {
      memset(entry->space, 0, sizeof entry->space);
      memcpy(entry->space, b, static_cast<size_t>(std::min(len, 4)));
      entry->space_len = len;
    }
    // Characters outside the mode's range are skipped without an error.
    if (!rscplcf__cp_filter(mode, c)) return 0;
    const char *table = is_long ? "TCPSPTL" : "TCPSPTS";
    int rc;
    if (input)
      rc = rscpei6__enter_in_126code(t1, table, static_cast<int>(c), copy, len, b, over_in, prefix);
    else if (is_long)
      rc = rscpeo6__enter_out_126code(t2, table, static_cast<int>(c), len, b, over_out, copy);
    else
      rc = rscpeo4__enter_out_4code(t2, table, static_cast<int>(c), len, b[0], len > 1 ? b[1] : 0,
                                    len > 2 ? b[2] : 0, len > 3 ? b[3] : 0, over_out, copy);
    // A missing object, or a duplicate on the input side, leaves the character out without
    // counting it. A duplicate on the short output path is treated as entered and is counted.
    if (rc == RSCPENOOBJ || (input && rc == RSCPEUNIQ)) return 0;
    if (!input && !is_long && rc == RSCPEUNIQ) rc = 0;
    if (rc == 0) {
      rscplcc__count_chars(load_type, entry, 1, len);
      return 0;
    }
    // Any other failure undoes the tables before the error is returned.
    rscplpt__pop_tabs(is_long ? "enter_._126code" : "enter_._4code");
    return rc;
  };
  for (int i = 0; i < map->n_spt1; ++i) {
    // One-byte rows are 4 bytes long: a 24-bit little-endian code point followed by the byte.
    // Two-byte rows are 8 bytes long, with the two bytes at offset 3.
    const unsigned char *e = map->spt1 + 4 * i;
    rscpitrc__incr_table_read_counter(kTCPSPTS);
    int rc = element(rscpf5_cp24le(e), e + 3, 1, false);
    if (rc != 0) return rc;
  }
  for (int i = 0; i < map->n_spt2; ++i) {
    const unsigned char *e = map->spt2 + 8 * i;
    rscpitrc__incr_table_read_counter(kTCPSPTS);
    int rc = element(rscpf5_cp24le(e), e + 3, 2, false);
    if (rc != 0) return rc;
  }
  for (int i = 0; i < map->n_spts; ++i) {
    const unsigned char *e = map->spts + 8 * i;
    rscpitrc__incr_table_read_counter(kTCPSPTS);
    // The length is the low five bits of the fourth byte, capped at 4 because at most four bytes
    // follow it in the 8-byte row.
    int rc = element(rscpf5_cp24le(e), e + 4, std::min(e[3] & 0x1F, 4), false);
    if (rc != 0) return rc;
  }
  for (int i = 0; i < map->n_sptl; ++i) {
    const rscpF5Sptl_t *e = &map->sptl[i];
    rscpitrc__incr_table_read_counter(kTCPSPTL);
    int rc = element(rscpf5_cp24le(e->cp), e->bytes, e->len, true);
    if (rc != 0) return rc;
  }
  return 0;
}

int rscplus5__load_unicode_seg_F5(int load_type, rscpCCCDir_t *entry, const KUV_UC *segid, uint32_t *t1,
                                  uint16_t *t2, int mode, int usage, int over_out, int over_in, int depth,
                                  int copy) {
  char id[5];
  // The segment id is narrowed to five characters for the lookup and for messages.
  UcnToB7n(id, segid, 5);
  const rscpF5Seg_t *seg = rscpf5gsr_get_f5_segment_raw(id);
  if (seg == nullptr) {
    char text[64], p[64];
    snprintf(text, sizeof text, "in segment \"%*.*s\"not in F5 memory", 5, 5, id);
    snprintf(p, sizeof p, "%*.*s&%04ld/%02ld/%02ld&", 5, 5, id, 2014L, 9L, 30L);
    return loadError(RSCPENOCONV, 36, __LINE__, text, "CPD", p);
  }
  markLoading();
  rscpitrc__incr_table_read_counter(kTCPSEG);
  int kind = seg->kind & 3;
  // A build segment lists other segments. Its rows are copied (more than RSCPF5_BUILD_MAX_ROWS is
  // an internal error) and sorted by sequence, with ties kept in their stored order. Each row is
  // then loaded recursively with depth one less.
  if (kind == RSCPF5_SEG_BUILD) {
    rscpF5BuildRow_t rows[RSCPF5_BUILD_MAX_ROWS];
    int n = 0;
    for (const rscpF5BuildRow_t *r = static_cast<const rscpF5BuildRow_t *>(seg->contents); !rscpf5_build_end(r);
         ++r) {
      rscpitrc__incr_table_read_counter(kTCPSBUILD);
      if (n == RSCPF5_BUILD_MAX_ROWS) return loadError(RSCPEINTERN, 26, __LINE__, "Too many rows in TCPSBUILD", "CPN");
      rows[n++] = *r;
    }
    std::stable_sort(rows, rows + n, [](const rscpF5BuildRow_t &a, const rscpF5BuildRow_t &b) {
      return F5_TCPSBUILD_by_seq(&a, &b) < 0;
    });
    for (int i = 0; i < n; ++i) {
      int k = rscpf5_build_kind(&rows[i]);
      // Row kinds 2 to 4 are loaded with usage 2, all other kinds with usage 1. Each row brings
      // its own override flags for output and input.
      int rc = rscplus5__load_unicode_seg_F5(load_type, entry, reinterpret_cast<const KUV_UC *>(rows[i].id), t1,
                                             t2, mode, k >= 2 && k <= 4 ? 2 : 1, rscpf5_build_over_out(&rows[i]),
                                             rscpf5_build_over_in(&rows[i]), depth - 1, copy);
      if (rc != 0) {
        rscplpt__pop_tabs("get segment recursively (without Syslog)");
        return rc;
      }
    }
    return 0;
  }
  if (kind == RSCPF5_SEG_MAP || kind == RSCPF5_SEG_RULE) {
    int by_usage = mode & 3;
    // The low two bits of mode select a usage: a usage-2 segment is skipped when they are 1, and a
    // usage-1 segment when they are 2. Usage 0, as passed by the top-level load, is never skipped.
    if ((usage == 2 && by_usage == 1) || (usage == 1 && by_usage == 2)) return 0;
    if (kind == RSCPF5_SEG_MAP)
      return ApplyMapFromF5(load_type, entry, static_cast<const rscpF5Map_t *>(seg->contents), t1, t2, mode,
                            over_out, over_in, copy);
    rscpitrc__incr_table_read_counter(kTCPSRULE);
    return ApplyRuleF5(load_type, entry, static_cast<const rscpF5Rule_t *>(seg->contents), t1, t2, mode, over_out,
                       over_in, copy);
  }
  // Any other kind is an internal error naming the kind and the id.
  char p1[16];
  snprintf(p1, sizeof p1, "%d&", seg->kind);
  return loadError(RSCPEINTERN, 25, __LINE__, "Illegal TCPSEG-KIND in F5", "CPN", p1, 0, id, 5);
}

int rscpluc5__load_unicode_cp_F5(const rscpCCCDir_t *entry) {
  // A code page without a build segment is reported as empty.
  return loadError(RSCPEINTERN, 27, __LINE__, "code page is empty", "CPQ", entry->cp, 4, "&no segid&");
}

int rscplcr__load_cp_recursive(int load_type, rscpCCCDir_t *entry, rscpCCCDir_t *from, uint32_t *t1, uint16_t *t2,
                               int mode, int copy) {
  static const char kNoDb[] = "cp shall be read from DB, but no DB interface compiled";
  // Sources '0', '1', '3' and '4' are recorded as an error, but loading goes on. Sources ' ' and
  // '2' go on without one, and any other source ends the load.
  switch (from->source) {
    case '0':
    case '1':
      loadError(RSCPEINTERN, 21, __LINE__, kNoDb, "CPF", from->cp, 4);
      break;
    case '3':
    case '4':
      loadError(RSCPEINTERN, 23, __LINE__, kNoDb, "CPF", from->cp, 4);
      break;
    case ' ':
    case '2':
      break;
    default:
      return loadError(RSCPEINTERN, 34, __LINE__, "cp shall be read, but no source available", "CPF", from->cp, 4);
  }
  markLoading();
  // A blank build id leaves no segment to start from.
  if (memcmp(from->build, "     ", 5) == 0) return rscpluc5__load_unicode_cp_F5(from);
  // The top-level load uses usage 0, no overrides and a depth of 9.
  int rc = rscplus5__load_unicode_seg_F5(load_type, entry, reinterpret_cast<const KUV_UC *>(from->build), t1, t2,
                                         mode, 0, 0, 0, 9, copy);
  // On RSCPENOOBJ, the result comes from the check of the code page file.
  if (rc == RSCPENOOBJ) return rscplucf__load_unicode_cp_file(from->cp);
  return rc;
}

// The copy-on-write bracket of one duplication: the map covers every T1 and
// T3 number of the block.
static bool startCopying() {
  // The size passed covers one unit for every RSCPMC_T3_SIZE bytes of the cache, plus one. A zero
  // h_t1_copy_cachesize afterwards means copying could not start.
  rscpsct1__start_copying_of_t1_tables(static_cast<int>(rscpccc__header()->length / RSCPMC_T3_SIZE + 1));
  return h_t1_copy_cachesize != 0;
}

// Copies the source slot's T1 table and loads the code page again into the copy in copy mode. The
// target slot thus gets the base table plus whatever `mode` admits. Its table count is the number
// of T1 tables created in between.
int duplicate_and_add_in(rscpCCCDir_t *entry, int from_slot, int to_slot, int mode) {
  rscpCCC_t *h = rscpccc__header();
  int before = h->noof_t1;
  int copy = 0;
  if (startCopying()) {
    copy = entry->in[from_slot].t1 != 0 ? rscpd1__duplicate_t1(entry->in[from_slot].t1) : 0;
    if (copy != 0) rscpct1__copied_t1_table(copy);
  }
  // No copy (copying could not start, the source slot is empty, or the duplication failed) is
  // reported as a cache that is too small. The target slot is cleared and the tables are undone.
  if (copy == 0) {
    rscpfct1__finish_copying_of_t1_tables();
    clearInSlot(entry, to_slot);
    int rc = cachesizeError(52, __LINE__, "KUVPARAM(rsts/ccc/cachesize) too small");
    rscplpt__pop_tabs("overflow while loading control codes");
    return rc;
  }
  // The counts start from the source slot's counts, since the reload adds to them.
  entry->in[to_slot].chars = entry->in[from_slot].chars;
  entry->in[to_slot].max_len = entry->in[from_slot].max_len;
  // The output table of the same source slot is passed along, or null when that slot has none.
  uint16_t *t2 = entry->out[from_slot].t2 != 0 ? t2At(entry->out[from_slot].t2) : nullptr;
  int rc = rscplcr__load_cp_recursive(loadTypeOf(true, to_slot), entry, entry, rscpt1__addr(copy), t2, mode, 1);
  // The copying bracket is closed whether or not the reload succeeded.
  rscpfct1__finish_copying_of_t1_tables();
  if (rc != 0) {
    clearInSlot(entry, to_slot);
    rscplpt__pop_tabs("overflow while loading input control codes");
    return rc;
  }
  // Only a successful reload saves the table state and fills the target slot.
  rscpsst__save_state_of_tabs();
  entry->in[to_slot].t1 = static_cast<uint16_t>(copy);
  entry->in[to_slot].tables = static_cast<uint16_t>(h->noof_t1 - before);
  return 0;
}

// The output counterpart of duplicate_and_add_in: it duplicates a T2 table and counts the T2 and
// T3 tables created.
int duplicate_and_add_out(rscpCCCDir_t *entry, int from_slot, int to_slot, int mode) {
  rscpCCC_t *h = rscpccc__header();
  int before = h->noof_t2 + h->noof_t3;
  uint32_t copy = 0;
  // copy stays 0 when copying cannot start, when the source slot has no T2, or when the
  // duplication returns 0.
  if (startCopying()) copy = entry->out[from_slot].t2 != 0 ? rscpd2__duplicate_t2(entry->out[from_slot].t2) : 0;
  if (copy == 0) {
    rscpfct1__finish_copying_of_t1_tables();
    clearOutSlot(entry, to_slot);
    int rc = cachesizeError(52, __LINE__, "KUVPARAM(rsts/ccc/cachesize) too small");
    rscplpt__pop_tabs("overflow while loading output control codes");
    return rc;
  }
  entry->out[to_slot].chars = entry->out[from_slot].chars;
  entry->out[to_slot].max_len = entry->out[from_slot].max_len;
  uint32_t *t1 = entry->in[from_slot].t1 != 0 ? rscpt1__addr(entry->in[from_slot].t1) : nullptr;
  int rc = rscplcr__load_cp_recursive(loadTypeOf(false, to_slot), entry, entry, t1, t2At(copy), mode, 1);
  rscpfct1__finish_copying_of_t1_tables();
  if (rc != 0) {
    clearOutSlot(entry, to_slot);
    rscplpt__pop_tabs("overflow while loading output control codes");
    return rc;
  }
  rscpsst__save_state_of_tabs();
  entry->out[to_slot].t2 = copy;
  entry->out[to_slot].tables = static_cast<uint16_t>(h->noof_t2 + h->noof_t3 - before);
  return 0;
}

// Loads the direction's slot 0 once, then adds the slot the load type asks for by duplicating slot
// 0 (slot 2 for slot 3). A final check rejects a cache whose T1/T3 area has grown into the T2
// area.
int rscplc__load_codepage(int load_type, rscpCCCDir_t *entry) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr || entry == nullptr) return RSCPEINTERN;
  bool input = load_type <= 10;
  rscpsst__save_state_of_tabs();
  // Slot 0 is built only when it has no table yet; a later call goes straight to the duplication.
  if (input ? entry->in[0].t1 == 0 : entry->out[0].t2 == 0) {
    uint32_t *t1 = nullptr;
    uint16_t number = 0;
    uint16_t *t2 = nullptr;
    uint32_t pos = 0;
    int rc = input ? rscpaT1__allocate_a_T1(&t1, &number) : rscpaT2__allocate_a_T2(&t2, &pos);
    if (rc != 0) return rc;
    if (input)
      clearInSlot(entry, 0);
    else
      clearOutSlot(entry, 0);
    // Mode 5 has bits 0-1 set to 1, so usage-2 segments are skipped. Its bits 2-3 are also 1, so
    // only code points up to 0x10FFFF are entered.
    rc = rscplcr__load_cp_recursive(input ? 5 : 21, entry, entry, t1, t2, 5, 0);
    if (rc != 0) {
      // Nothing of a failed load stays: neither its tables nor its counts.
      rscplpt__pop_tabs("load of slot 0");
      if (input)
        clearInSlot(entry, 0);
      else
        clearOutSlot(entry, 0);
      if (rscph__rstr_on()) rscpHook_rstrwrf__(rc, nullptr, 0, nullptr);
      return rc;
    }
    int16_t t1s = 0, t2s = 0;
    uint16_t t3s = 0;
    rscpat__ask_tabs(&t1s, &t2s, &t3s);
    rscpsst__save_state_of_tabs();
    // The other three slots' table counts are reset.
    for (int s = 1; s < 4; ++s) (input ? entry->in[s].tables : entry->out[s].tables) = 0;
    if (input) {
      entry->in[0].t1 = number;
      entry->in[0].tables = static_cast<uint16_t>(t1s);
    } else {
      entry->out[0].t2 = pos;
      entry->out[0].tables = static_cast<uint16_t>(t2s + t3s);
    }
  }
  int rc = 0;
  // Load types 6 and 22 add slot 1 with mode 6 (usage 2 only, up to 0x10FFFF). Types 9 and 25 add
  // slot 2 with mode 9 (usage 1 only, above 0x10FFFF). Types 10 and 26 also add slot 3 from slot 2
  // with mode 2 (usage 2 only, all code points), unless the cache has overflowed.
  switch (load_type) {
    case 6:
      rc = duplicate_and_add_in(entry, 0, 1, 6);
      break;
    case 9:
    case 10:
      rc = duplicate_and_add_in(entry, 0, 2, 9);
      if (rc == 0 && load_type == 10 && h->overflow == 0) rc = duplicate_and_add_in(entry, 2, 3, 2);
      break;
    case 22:
      rc = duplicate_and_add_out(entry, 0, 1, 6);
      break;
    case 25:
    case 26:
      rc = duplicate_and_add_out(entry, 0, 2, 9);
      if (rc == 0 && load_type == 26 && h->overflow == 0) rc = duplicate_and_add_out(entry, 2, 3, 2);
      break;
    default:
      break;
  }
  if (rc != 0) return rc;
  // Even after a successful load, T1 tables reaching past the first T2, or a set overflow flag,
  // fail as a cache that is too small, and the tables are undone.
  if (h->end_t1 > h->first_t2 || h->overflow != 0) {
    rc = cachesizeError(53, __LINE__, "T1+T3 overlap with T2 after loading code page");
    rscplpt__pop_tabs("overflow while loading control codes");
    return rc;
  }
  return 0;
}

int rscplucf__load_unicode_cp_file(const char *cp4) {
  markLoading();
  const char *param = rscpHook_kuvgparam("rscp/file/codepage");
  char name[500];
  // The name pattern comes from the profile, or is "S++++.CPA" by default. The first four '+' are
  // replaced by the four code page characters: "ABCD" gives "SABCD.CPA".
  snprintf(name, sizeof name, "%s", param != nullptr ? param : "S++++.CPA");
  int replaced = 0;
  for (char *p = name; *p != '\0' && replaced < 4; ++p)
    if (*p == '+') *p = cp4[replaced++];
  // A pattern with fewer than four '+' is reported as a profile error.
  if (replaced < 4)
    return loadError(RSCPEINTERN, 8, __LINE__, "profile \"rscp/file/codepage\" miss \"++++\"", "CPF", name);
  // Only its presence counts, but a file another user could have put there
  // counts as missing; the reason for refusing it goes with the error.
  const char *why = nullptr;
  int fd = UxOpenCheckedFile(name, O_RDONLY, 0, UX_FILE_ROOT_MAY_OWN, &why);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  // errno is taken right after the open, so later calls cannot change what is recorded and shown.
  int err = errno;
  rscpeff__err_from_filesystem(err, name, static_cast<int>(strlen(name)));
  char p[64];
  snprintf(p, sizeof p, "%*.*s&%ld&", 4, 4, cp4, static_cast<long>(err));
  return loadError(RSCPEIO, 10, __LINE__, "Cannot read flat file with database table", "CPA", p, 0, why);
}

// Table numbers of the read counters.
enum { kTCP00 = 0, kTCP01 = 2, kTCP0D = 5, kTCP0I = 10 };

int rscpr00__read_TCP00(int p_errmask) {
  char row[RSCPF5_CP_ROW + 1];
  // Our own walk over the rows: the shared enumeration cursors belong to
  // other callers.
  for (const unsigned char *raw = F5_TCP00contents; raw[0] != ' '; raw += RSCPF5_CP_RAW) {
    // Each row needs room for one T1. When the cache is full, the check's error ends the read.
    int rc = rscpcst1__check_space_for_a_T1();
    if (rc != 0) return rc;
    rscpitrc__incr_table_read_counter(kTCP00);
    rscpf5d00__decompress_tcp00(row, raw);
    char &source = row[85];
    // A source of blank, '3' or '4' is stored as '2'.
    if (source == ' ' || source == '3' || source == '4') source = '2';
    rscps00__store_TCP00(row, rscpf5_CP00_fields, '2');
  }
  // If no code page is stored after the walk, that is an internal error.
  if (rscpccc__header()->noof_cp == 0) {
    char p[32];
    snprintf(p, sizeof p, "%04ld/%02ld/%02ld&", 2014L, 9L, 30L);
    return rscpe__error(RSCPEINTERN, 'C', p_errmask, kWhat, 1, __LINE__,
                        "F5 TCP00: cannot find any char code", "CPB", p, -1, nullptr, 0);
  }
  return 0;
}

// The names stay in the compiled-in tables and are looked up there.
int rscpr00A__read_TCP00A(int) { return 0; }

int rscpr01__read_TCP01(int) {
  char row[RSCPF5_CP01_ROW + 1];
  // The first stored row carries the highest number, zero-padded to five digits, and a fixed text.
  // Every compressed row follows it.
  memset(row, ' ', RSCPF5_CP01_ROW);
  char num[16];
  snprintf(num, sizeof num, "%0*lu", 5, static_cast<unsigned long>(F5_TCP01_kuvcode_max));
  memcpy(row, num, 5);
  static const char kText[] = "from TCP01_last_kuvcode_max";
  memcpy(row + 5, kText, sizeof kText - 1);
  rscps01__store_TCP01(row);
  const unsigned char *cursor = F5_TCP01contents;
  while (rscpf5d01__decompress_tcp01(row, &cursor)) {
    rscpitrc__incr_table_read_counter(kTCP01);
    rscps01__store_TCP01(row);
  }
  return 0;
}

int rscpr0D__read_TCP0D(int) {
  rscpv0D__start_store_TCP0D();
  rscpCP0D_fields = 2;
  // The single stored row is blank except for its last position. That position holds the first
  // character of the system language profile, or a blank when the profile is missing or empty.
  char row[4] = {' ', ' ', ' ', ' '};
  const char *lang = rscpHook_kuvgparam("zcsa/system_language");
  if (lang != nullptr) row[3] = lang[0] != '\0' ? lang[0] : ' ';
  rscpitrc__incr_table_read_counter(kTCP0D);
  rscps0D__store_TCP0D(row);
  rscpz0D__fini_store_TCP0D();
  return 0;
}

FILE *rscpodf__open_data_file(const char *name, const char **why) {
  if (why != nullptr) *why = nullptr;
  // RSCP_DATA_DIR is joined with the name, or the name is used alone when the variable is unset or
  // empty. A path that does not fit in PATH_MAX fails with ENAMETOOLONG and a reason.
  const char *dir = getenv("RSCP_DATA_DIR");
  char path[PATH_MAX];
  int n = dir != nullptr && dir[0] != '\0' ? snprintf(path, sizeof path, "%s/%s", dir, name)
                                           : snprintf(path, sizeof path, "%s", name);
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    if (why != nullptr) *why = "path too long";
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return UxOpenConfigFile(path, why);
}

static bool four_digits(const char *p) {
  for (int i = 0; i < 4; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

void rscprDBf__read_TCPDB_file(FILE *f, void (*store)(const char *row4, void *ctx), void *ctx) {
  char piece[8];
  // fgets reads at most seven characters, so a longer line arrives in pieces. Each piece is judged
  // as a line of its own, and the line number advances with every piece.
  for (int line = 1; fgets(piece, sizeof piece, f) != nullptr; ++line) {
    size_t len = strlen(piece);
    if (len > 0 && piece[len - 1] == '\n') --len;
    if (len > 0 && piece[len - 1] == '\r') --len;
    // A header starting with "TCPDB" is skipped, but only on the first line.
    if (line == 1 && strncmp(piece, "TCPDB", 5) == 0) continue;
    // Only exactly four digits, after a trailing newline and carriage return are removed, are
    // stored. Anything else, including blank lines, is reported on standard error.
    if (len == 4 && four_digits(piece)) {
      store(piece, ctx);
      continue;
    }
    fprintf(stderr, "%s line %d: format error: \"%.*s\".\n", "TCPDB.DAT", line,
            static_cast<int>(len), piece);
  }
}

static void use_row(const char *row4, void *) { use_a_TCPDB(row4); }

int rscprDB__read_TCPDB(int) {
  rscpvDB__start_store_TCPDB();
  const char *over = rscpHook_kuvgparam("rscp/operride/TCPDB");
  // A nonempty override is taken as consecutive four-character entries, and the file is not read.
  // A remainder shorter than four is ignored: "1234567" gives one entry.
  if (over != nullptr && over[0] != '\0') {
    for (size_t at = 0, len = strlen(over); at + 4 <= len; at += 4) use_a_TCPDB(over + at);
  } else {
    const char *why = nullptr;
    FILE *f = rscpodf__open_data_file("TCPDB.DAT", &why);
    if (f != nullptr) {
      rscprDBf__read_TCPDB_file(f, use_row, nullptr);
      fclose(f);
    } else if (why != nullptr) {
      fprintf(stderr, "TCPDB.DAT: not read: %s.\n", why);
    } else if (h_rscp_some_stderr) {
      perror("TCPDB.DAT");
    }
  }
  rscpzDB__fini_store_TCPDB(0);
  return 0;
}

int rscpr0I__read_TCP0I(int) {
  rscpv0I__start_store_TCP0I();
  const char *legacy = getenv("ZPC_LEGACY_KUV_CP");
  // When ZPC_LEGACY_KUV_CP is set, one fixed-layout row holds its value (at most 240 characters,
  // from position 35). Otherwise nothing is stored.
  if (legacy != nullptr) {
    char row[RSCPLL_CP0I_ROW];
    memset(row, ' ', sizeof row);
    memcpy(row, "legacy_cp", 9);
    row[20] = 'X';
    row[21] = '?';
    memcpy(row + 35, legacy, strnlen(legacy, 240));
    memcpy(row + 275, "getenvU", 7);
    rscpitrc__incr_table_read_counter(kTCP0I);
    rscps0I__store_TCP0I(row);
  } else if (h_rscp_some_stderr) {
    fputs("read_TCP0I was called and returned OK without doing anything.\n", stderr);
  }
  rscpz0I__fini_store_TCP0I();
  return 0;
}

int rscprRFCDES__read_RFCDES(int) {
  rscpvRFCDES__start_store_RFCDES();
  if (h_rscp_some_stderr)
    fputs("read_RFCDES was called and returned OK without doing anything.\n", stderr);
  rscpzRFCDES__fini_store_RFCDES();
  return 0;
}

int rscpcTR__consolidate_TCP0I_RFCDES(int) {
  rscpCCC_t *h = rscpccc__header();
  // Only the legacy position and length in the cache header are cleared.
  h->legacy_pos = 0;
  h->legacy_len = 0;
  return 0;
}
