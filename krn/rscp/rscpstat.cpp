// The cache status report.
#include "krn/rscp/rscpstat.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpname.h"
#include "krn/rscp/rscpnode.h"
#include "krn/rscp/rscprule.h"
#include "krn/rscp/rscpsc4.h"

namespace {

// Separator written at the start or end of most sections.
constexpr const char *kDash = "-----------------";

// Writes the status report through the caller's line writer. run() reads the cache header into h_
// and the usable length into length_, then calls each section its mode bits select. The sections
// rely on h_ and length_ having been set by run(), so they are only called from there.
class Report {
 public:
  // Verbose output comes from one mode bit. It lists unused code pages and zero counters and adds
  // the state history.
  Report(rscpLineWriter_t out, int mode) : out_(out), mode_(mode), verbose_((mode & RSCPCS_VERBOSE) != 0) {}

  // Formats through rscpcsl__line, so each line is cut to 99 bytes and nothing is written when the
  // writer is null.
  template <typename... A>
  void line(const char *fmt, A... args) {
    rscpcsl__line(out_, fmt, args...);
  }
  // Passes the text unformatted with its full length, without the 99-byte cut.
  void text(const char *t) { out_(t, static_cast<int>(strlen(t))); }

  void run();

 private:
  // Positions are byte offsets from the start of the cache header.
  const char *cache(uint32_t pos) const { return reinterpret_cast<const char *>(h_) + pos; }
  // 64-bit arithmetic keeps pos + len from wrapping. For example, with length_ 1000, pos 990 and
  // len 10 pass, while len 11 fails.
  bool inCache(uint64_t pos, uint64_t len) const { return pos + len <= length_; }

  void header(int state);
  void codePages();
  void reads(int state);
  void headerValues();
  void callCounters();
  void conversionCounters();
  void langList(const rscpCCCLangList_t &l, const char *label, const char *first, const char *piece);
  void langMapping();
  void migrationAnswer(int mode);
  void rfcLists();
  void tables();
  void sources();
  bool listed(const rscpCCCDir_t &e) const;

  rscpLineWriter_t out_;
  int mode_;
  bool verbose_;
  // Null until run() fetches the header.
  rscpCCC_t *h_ = nullptr;
  // Cache length, clamped by run() to the allocated size when that is known and smaller.
  uint64_t length_ = 0;
};

// Any layout value other than the three listed reads as "not good".
const char *memoryStateName(uint32_t layout) {
  switch (layout) {
    case RSCPMC_LAYOUT_COMPLETE: return "initialized";
    case RSCPMC_LAYOUT_CLEARED: return "half-cooked";
    case RSCPMC_LAYOUT_READ: return "three-quarter cooked";
    default: return "not good";
  }
}

// 0 means read-write, 1 means read-only, and any other value is undefined.
const char *permissionName(uint32_t p) {
  return p == 0 ? "(read-write)" : p == 1 ? "(read-only)" : "(permission undefined)";
}

// The header block: eyecatcher, kind of memory and the process state history. The address, counts
// and area map are added only for the initialized state.
void Report::header(int state) {
  line("-----------------%-*.*s---", 12, 12, h_->eyecatcher);
  text("| Char code cache");
  line("| kind of memory             %-*.*s", 12, 12, h_->kind_of_memory);
  // The memory state line is shown only for states 1, 2, 4 and 5.
  if (state == 1 || state == 2 || state == 4 || state == 5)
    line("| state of memory    %15.15s", memoryStateName(h_->layout_version));
  line("| state of process   %15.15s  (since %14.14s)", name_state(h_ccc_state_history[0].state),
       h_ccc_state_history[0].stamp);
  // History entries 1 to 6 follow entry 0 only in verbose mode.
  if (verbose_)
    for (int i = 1; i < 7; i++)
      line("|            after   %15.15s  (since %14.14s)", name_state(h_ccc_state_history[i].state),
           h_ccc_state_history[i].stamp);
  if (state != RSCPMC_INITIALIZED) return;
  unsigned long addr = reinterpret_cast<unsigned long>(h_);
  line("| address             0x%08lx  %s", addr, permissionName(h_->protect));
  // Lists the other addresses recorded in attach_addr, skipping empty entries and the current one.
  for (uint64_t seen : h_->attach_addr)
    if (seen != 0 && seen != addr) line("|   also seen at      0x%08lx", static_cast<unsigned long>(seen));
  line("| noof char codes            %7d", h_->noof_cp);
  line("| max kuv code               %7d", static_cast<int>(h_->max_kuvcode));
  line("| max enhanced uchar         %7d", static_cast<int>(h_->max_uchar));
  line("| TCP01 mappings             %7d", h_->tcp01_mappings);
  if (h_->unused_tcp00 != 0) line("| Unused TCP00 entries     %9ld", static_cast<long>(h_->unused_tcp00));
  long total = h_->length;
  char bar[6][26];
  // Seven boundaries cut the cache into six areas, one bar each: up to CCCT1, CCCT1, the gap,
  // CCCT2, the gap, and the long-character area.
  const long edges[7] = {0, h_->first_t1, h_->end_t1, h_->first_t2, h_->end_t2, h_->first_t7, h_->end_t7};
  for (int i = 0; i < 6; i++) {
    percentage_bar(bar[i], edges[i], edges[i + 1], total);
    // percentage_bar fills exactly 25 characters without a NUL, so index 25 terminates each bar.
    bar[i][25] = 0;
  }
  line("| start of CCCT1  %8ld |---            %*.*s", edges[1], 25, 25, bar[0]);
  line("| noof char CCCT1s      |--| %7d", h_->noof_t1);
  line("| noof char CCCT3s      |--| %7d       %*.*s", h_->noof_t3, 25, 25, bar[1]);
  line("| end   of CCCT1  %8ld |---", edges[2]);
  line("| free                  ---|%8ld bytes %*.*s", edges[3] - edges[2], 25, 25, bar[2]);
  line("| start of CCCT2  %8ld |---", edges[3]);
  line("| noof char CCCT2s      ---| %7d       %*.*s", h_->noof_t2, 25, 25, bar[3]);
  line("| end   of CCCT2  %8ld |---", edges[4]);
  line("| free                  ---|%8ld bytes %*.*s", edges[5] - edges[4], 25, 25, bar[4]);
  line("| start of long c.%8ld |---", edges[5]);
  line("| for long chars        ---|%8ld bytes %*.*s", edges[6] - edges[5], 25, 25, bar[5]);
  line("| end   of long c.%8ld |---", edges[6]);
  line("| length          %8ld", total);
  // The TCP07 size gets its own line only when it differs from the distance from the end of CCCT2
  // to the end of the long-character area.
  if (static_cast<long>(h_->cache07) != edges[6] - edges[4]) {
    text("---");
    line("| TCP07 area size %9ld", static_cast<long>(h_->cache07));
  }
  text(kDash);
}

// In verbose mode every entry is listed. Otherwise an entry is listed only when one of its four
// slots has a nonzero t1, t2 or table count.
bool Report::listed(const rscpCCCDir_t &e) const {
  if (verbose_) return true;
  for (int s = 0; s < 4; s++)
    if (e.in[s].t1 != 0 || e.out[s].t2 != 0 || e.in[s].tables != 0 || e.out[s].tables != 0) return true;
  return false;
}

const rscpCCCDir_t *dirEntry(int i) { return rscpdir__entry(i); }

void Report::codePages() {
  static const char kTag[4][2] = {" ", "c", "s", "S"};
  text(kDash);
  text("| Char code cache");
  line("| %-*.*s%-*.*s=control codes and KUV's characters                           ", 4, 4, "", 4, 4, "S");
  line("| %-*.*s%-*.*s=control codes                                     piled      ", 4, 4, "", 4, 4, "c");
  line("| %-*.*s%-*.*s=KUV's characters                             ambiguous|      ", 4, 4, "", 4, 4, "s");
  line("| %-*.*s|     __anchor__              _no.of_chars major/      enc|| len: ", 4, 4, "");
  line("| %-*.*s|     in     out T1s T2s T3s     in    out   /minor  bit ||| bytes", 4, 4, "name");
  int rows = h_->noof_cp;
  for (int i = 0; i < rows; i++) {
    // Entry i ends at RSCPMC_DIR_START + RSCPMC_DIR_ENTRY * (i + 1). Listing stops at the first
    // entry that would end beyond length_, even if noof_cp counts more.
    if (!inCache(RSCPMC_DIR_START + static_cast<uint64_t>(RSCPMC_DIR_ENTRY) * (i + 1), 0)) break;
    const rscpCCCDir_t &e = *dirEntry(i);
    if (!listed(e)) continue;
    char space[16] = "";
    // space_len is clamped to 0..4, so the hex text is at most 8 digits plus a NUL in 16 bytes.
    int sl = e.space_len < 0 ? 0 : e.space_len > 4 ? 4 : e.space_len;
    for (int k = 0; k < sl; k++) snprintf(space + 2 * k, sizeof space - 2 * k, "%02x", e.space[k]);
    // The main row shows slot 0 together with the version, family and flag columns.
    line("| %-*.*s%-*.*s%4d%8ld %3d %2d %3d %7d%7d  %4d,%-4d %2d%2d%c%c %1d:%s", 4, 4, e.cp, 4, 4, "", e.in[0].t1,
         static_cast<long>(e.out[0].t2), e.in[0].tables, e.out[0].t2 != 0 ? 1 : 0, e.out[0].tables, e.in[0].chars,
         e.out[0].chars, e.major, e.minor, e.bits, e.family, e.lang_dependent ? 'A' : ' ',
         e.stacking != 0 ? 'X' : '_', sl, space);
    // Then one row per slot with a nonzero t1 or t2, tagged " ", "c", "s" or "S" by slot. Slot 0
    // can therefore appear twice.
    for (int s = 0; s < 4; s++) {
      if (e.in[s].t1 == 0 && e.out[s].t2 == 0) continue;
      line("| %-*.*s%-*.*s%4d%8ld %3d %2d %3d %7d%7d      ,             :", 4, 4, e.cp, 4, 4, kTag[s], e.in[s].t1,
           static_cast<long>(e.out[s].t2), e.in[s].tables, e.out[s].t2 != 0 ? 1 : 0, e.out[s].tables,
           e.in[s].chars, e.out[s].chars);
    }
    // Shortcut nodes are listed until the first null node or shortcut_in_len, whichever comes
    // first.
    for (int k = 0; k < e.shortcut_in_len; k++) {
      const rscpT1Node_t *node = rscpnode__in_node(&e, k);
      if (node == nullptr) break;
      line("| %-*.*s%-*.*s%4d         %3d        %7d             ,             :", 4, 4, node->in_cp, 4, 4,
           node->out_cp, node->t1, node->copied, node->chars);
    }
  }
  text(kDash);
}

void Report::reads(int state) {
  rscpThreadMem_t *t = rscpgtm__get_thread_mem();
  const char *d16 = "----------------";
  line("--%-16.16s|%10.10s|%10.10s|%10.10s|%10.10s|", d16, d16, d16, d16, d16);
  line("| %-16.16s %10.10s %10.10s %10.10s %10.10s", "read statistic", "total", "in thread", "total", "in process");
  line("| %-16.16s %10.10s %10.10s %10.10s %10.10s", " ", "for", "since last", "for", "since last");
  line("| %-16.16s %10.10s %10.10s %10.10s %10.10s", "table name", "cache", "shm update", "process", "statistic");
  for (int i = 0; i < 32; i++) {
    // The cache's own count is shown only while the state still equals the one passed in;
    // otherwise the row shows -777.
    long own = rscpgs__get_h_ccc_state() == state ? static_cast<long>(h_->table_reads[i]) : -777;
    long thread = static_cast<long>(t->pending_table_reads[i]);
    long process = static_cast<long>(__atomic_load_n(&h_table_reads[i], __ATOMIC_RELAXED));
    // The exchange reads and zeroes the since-last counter, so each report shows reads since the
    // previous report. Producing this section consumes them.
    long since = static_cast<long>(__atomic_exchange_n(&h_table_new_reads[i], 0, __ATOMIC_RELAXED));
    // Rows whose four values are all zero are skipped unless verbose. The since-last value has
    // already been cleared by then.
    if (!verbose_ && own == 0 && thread == 0 && process == 0 && since == 0) continue;
    const char *name = rscpnt__name_table(i);
    // Four formats: the thread's pending count gets a '+', and a zero thread or since-last value
    // is left blank.
    if (thread != 0 && since != 0)
      line("| %-16.16s %10ld  +%8ld %10ld %10ld", name, own, thread, process, since);
    else if (thread != 0)
      line("| %-16.16s %10ld  +%8ld %10ld %10s", name, own, thread, process, "");
    else if (since != 0)
      line("| %-16.16s %10ld %10s %10ld %10ld", name, own, "", process, since);
    else
      line("| %-16.16s %10ld %10s %10ld %10s", name, own, "", process, "");
  }
  line("--%-16.16s|%10.10s|%10.10s|%10.10s|%10.10s|", d16, d16, d16, d16, d16);
}

void Report::headerValues() {
  text(kDash);
  line("| layout version   %9ld", static_cast<long>(h_->layout_version));
  line("| creation date    %-*.*s", 16, 16, h_->createdate);
  line("| last reorg date  %-*.*s", 16, 16, h_->lastreorgdate);
  line("| reorg_version     %9ld", static_cast<long>(h_->reorg_version));
  line("| noof_reorgs       %9ld", static_cast<long>(h_->noof_reorgs));
  line("| reorg_done        %9s", h_->reorg_done ? "TRUE" : "FALSE");
  line("| reorg_reason      %-*.*s", 36, 36, h_->reorg_reason);
  line("| created by        %9ld (parent PId %ld)", static_cast<long>(h_->created_pid),
       static_cast<long>(h_->created_ppid));
  // The invalidated and reorganized lines appear only when one of their process IDs is nonzero.
  if (h_->inval_pid != 0 || h_->inval_ppid != 0)
    line("| invalidated by    %9ld (parent PId %ld)", static_cast<long>(h_->inval_pid),
         static_cast<long>(h_->inval_ppid));
  if (h_->reorg_pid != 0 || h_->reorg_ppid != 0)
    line("| reorganized by    %9ld (parent PId %ld)", static_cast<long>(h_->reorg_pid),
         static_cast<long>(h_->reorg_ppid));
  line("| dd_reorg_version  %9ld", static_cast<long>(h_->dd_reorg_version));
  line("| noof_dd_reorgs    %9ld", static_cast<long>(h_->noof_dd_reorgs));
  line("| dd_reorg_done     %9s", h_->dd_reorg_done ? "TRUE" : "FALSE");
  line("| overflow          %9ld", static_cast<long>(h_->overflow));
  line("| attaches          %9ld", static_cast<long>(h_->attaches));
}

void Report::callCounters() {
  rscpThreadMem_t *t = rscpgtm__get_thread_mem();
  // Each counter shows the cache total, then '+' and the calling thread's pending count.
  line("| lookups           %9ld +%20ld", static_cast<long>(h_->lookups), static_cast<long>(t->pending_lookups));
  line("| create object     %9ld +%20ld", static_cast<long>(h_->create_objects),
       static_cast<long>(t->pending_objects));
  // The clone for remote calls is the last counter but is shown fourth.
  static const int kOrder[18] = {0, 1, 2, 17, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const char *const kNames[18] = {
      "clone CActivate", "clone toLegacy",  "clone legacyTo",  "clone UTF-8 to",  "clone UTF-8 to",
      "clone UTF-8 to",  "clone UTF-8 to",  "clone UTF-8 to",  "clone to UTF-8",  "clone to UTF-8",
      "clone to UTF-8",  "clone to UTF-8",  "clone to UTF-8",  "clone UTF-16 to", "clone UTF-16 to",
      "clone to UTF-16", "clone to UTF-16", "clone for RFC"};
  // kOrder puts the last counter, index 17, fourth in the output.
  for (int i : kOrder)
    line("|   %-16.16s%9ld +%20ld", kNames[i], static_cast<long>(h_->clones[i]),
         static_cast<long>(t->pending_clones[i]));
}

// Out-of-range values print " ? ?". For example, utf8gui 5 against its 5 names.
const char *choiceName(int v, const char *const *names, int n) { return v >= 0 && v < n ? names[v] : " ? ?"; }

// State 1 reads "<not possible>" and any state other than 2 "<not initialized>". A zero position
// or length, or a range outside the cache, reads "<empty>".
void Report::langList(const rscpCCCLangList_t &l, const char *label, const char *first, const char *piece) {
  if (l.state == 1) {
    line("%s<not possible>", label);
    return;
  }
  if (l.state != 2) {
    line("%s<not initialized>", label);
    return;
  }
  if (l.pos == 0 || l.len == 0 || !inCache(l.pos, l.len)) {
    line("%s<empty>", label);
    return;
  }
  const char *list = cache(l.pos);
  int len = l.len;
  // Under 24 bytes the list fits on one quoted line. Longer lists print `first` and then 32-byte
  // pieces: 70 bytes give pieces of 32, 32 and 6.
  if (len < 24) {
    line("%s\"%-*.*s\"", label, len, len, list);
    return;
  }
  text(first);
  for (int at = 0; at < len; at += 32) {
    int n = len - at < 32 ? len - at : 32;
    // `piece` is a format with %-*.*s, so n is passed twice.
    line(piece, n, n, list + at);
  }
}

void Report::conversionCounters() {
  rscpThreadMem_t *t = rscpgtm__get_thread_mem();
  char a[24], b[24];
  // The values are turned into text first so that they can be right-aligned in 20 columns.
  snprintf(a, sizeof a, "%lu", static_cast<unsigned long>(h_->bytes_in));
  snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(t->pending_bytes_in));
  line("| conv.bytes (in) %20s +%20s", a, b);
  snprintf(a, sizeof a, "%lu", static_cast<unsigned long>(h_->bytes_out));
  snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(t->pending_bytes_out));
  line("| conv.bytes(out) %20s +%20s", a, b);
  const struct {
    const char *label;
    long v;
  } fills[3] = {{"fill.space(out)", h_->fill_space}, {"fill.bytes(out)", h_->fill_bytes}, {"trunc.bytes(in)", h_->trunc_bytes}};
  // A value of 0 is shown with "or unused", since zero can mean either.
  for (const auto &f : fills) line("| %s   %9ld%s", f.label, f.v, f.v == 0 ? "   or unused" : "");
  text("---");
  line("| mbc_in_sbcs       %9s", h_->mbc_in_sbcs ? "TRUE" : "FALSE");
  line("| mbc_copy          %9d", h_->mbc_copy);
  static const char *const kGui[] = {"yes", "user_choice", "never", "enforce", "automatic"};
  static const char *const kOnOff[] = {"disable", "enable"};
  line("| utf8gui           %9s", choiceName(h_->utf8gui, kGui, 5));
  line("| rtlinltr          %9s", choiceName(h_->rtlinltr, kOnOff, 2));
  line("| bidi_ctrl_filter  %9s", choiceName(h_->bidi_ctrl_filter, kOnOff, 2));
  line("| print_indic_digits%9s", choiceName(h_->print_indic_digits, kOnOff, 2));
  line("| normalize_input   %9s", choiceName(h_->normalize_input, kOnOff, 2));
  line("| cfont_cache_version %7d", h_->cfont_cache_version);
  line("| ICUObjID          %9lu", static_cast<unsigned long>(h_->ICUObjID));
  line("| Legacy code page       %-*.*s", 4, 4, h_->legacy_cp);
  text("---");
  line("| def_country           \"%-*.*s\"", 3, 3, h_->def_country);
  text("---");
  // def_language is a single character, printed by giving its address a precision of 1.
  line("| def_language            \"%-*.*s\"", 1, 1, &h_->def_language);
  text("---");
  text("| processed_languages");
  langList(h_->sys_langs, "|    system            ", "|    system  ", "|       \"%-*.*s\"");
  langList(h_->inst_langs, "|    instance          ", "|    instance", "|       \"%-*.*s\"");
  langList(h_->logon_langs, "| logon_languages      ", "| logon_languages  ", "| \"%-*.*s\"");
  text(kDash);
}

const char *mapStatus(int s) { return s == 1 ? "known" : s == 2 ? "working" : "unknown"; }

void Report::langMapping() {
  text("| language to MB code page mapping");
  if (h_->lang_map_state == 1) {
    text("|    lang -> MB c.p.   <not possible>");
  } else if (h_->lang_map_state != 2) {
    text("|    lang -> MB c.p.   <not initialized>");
  } else {
    // Each of the 96 entries is keyed by ix + 32 and printed as a character. Byte 0 is a 1-based
    // code page index (0 = none), byte 1 a status, and bytes 4..7 a locale offset.
    for (int ix = 0; ix < 96; ix++) {
      const uint8_t *e = h_->lang_map[ix];
      int cpix = e[0];
      if (cpix == 0) continue;
      uint32_t loc_pos;
      // Read through memcpy because the offset sits at byte 4 of a byte array and may be
      // unaligned.
      memcpy(&loc_pos, e + 4, sizeof loc_pos);
      char locale[64] = "<no_locale>";
      // The locale is shown only when its offset lies inside length_; strnlen is bounded by the
      // bytes left.
      if (loc_pos != 0 && loc_pos < length_) {
        size_t n = strnlen(cache(loc_pos), length_ - loc_pos);
        if (n > 0) snprintf(locale, sizeof locale, "%.*s", static_cast<int>(n), cache(loc_pos));
      }
      int key = ix + 32;
      // An index above mb_cp_count or 30 is shown raw, and also minus 1, as out of bounds.
      // Otherwise mb_cps[cpix - 1] is named.
      if (cpix > h_->mb_cp_count || cpix > 30)
        line("|    %c ->%2d ->%2d ->  <out_of_bounds>  %s", key, cpix, cpix - 1, locale);
      else
        line("|    %c      ->       %-*.*s %-8.8s   %s", key, 4, 4, h_->mb_cps[cpix - 1], mapStatus(e[1]), locale);
    }
  }
  text(kDash);
  migrationAnswer(1);
  migrationAnswer(2);
  text(kDash);
}

void Report::migrationAnswer(int mode) {
  const char p = mode == 1 ? 'n' : 'm';
  // Mode 1 reads the first 24 bytes with prefix 'n', any other mode the next 24 with 'm'. Byte 0
  // is the cached flag, 4 the page count, 8 the pages offset, 12 a 4-byte code page, 16 the
  // language count and 20 the map offset.
  const uint8_t *a = h_->migration + (mode == 1 ? 0 : 24);
  int32_t pages, cps_off, langs, map_off;
  memcpy(&pages, a + 4, 4);
  memcpy(&cps_off, a + 8, 4);
  memcpy(&langs, a + 16, 4);
  memcpy(&map_off, a + 20, 4);
  if (a[0] == 0) {
    line("| DBMCPL_%c_cached %9s", p, "FALSE");
    return;
  }
  line("| DBMCPL_%c_cached %9s", p, "TRUE");
  line("|   %c_defCP       %-*.*s", p, 4, 4, reinterpret_cast<const char *>(a + 12));
  line("|   %c_no_of_pages %d", p, pages);
  line("|   %c_cps_offset  %12ld", p, static_cast<long>(cps_off));
  line("|   %c_no_of_langs %d", p, langs);
  line("|   %c_LangCPMap_o %12ld", p, static_cast<long>(map_off));
  text("|   Code pages:");
  // Pages are printed only when there are 0 to 30 of them, the offset is positive and all 4 *
  // pages bytes lie in the cache. The same check gates the names in the mappings below.
  bool cps_ok = pages >= 0 && pages <= 30 && cps_off > 0 && inCache(static_cast<uint32_t>(cps_off), 4u * pages);
  for (int i = 0; cps_ok && i < pages; i++) line("|   %2d : %-*.*s", i, 4, 4, cache(cps_off + 4 * i));
  text("|   Language mappings:");
  // Mapping entries are 8 bytes each: byte 0 the language key, byte 1 the source flags for
  // langSrcBits, bytes 4..7 a page index.
  if (langs < 0 || langs > 256 || map_off <= 0 || !inCache(static_cast<uint32_t>(map_off), 8u * langs)) return;
  for (int i = 0; i < langs; i++) {
    const char *e = cache(map_off + 8 * i);
    int32_t cpix;
    memcpy(&cpix, e + 4, 4);
    char src[80];
    langSrcBits(src, static_cast<unsigned char>(e[1]));
    // A valid index names its page. -1 means not set, -2 ambiguous, and anything else is reported
    // as strange.
    if (cpix >= 0 && cpix < pages && cps_ok)
      line("|   %2d : %c -> %3d  (\"%-*.*s\")    %s", i, e[0], cpix, 4, 4, cache(cps_off + 4 * cpix), src);
    else if (cpix == -1)
      line("|   %2d : %c -> %3d  (not set)   %s", i, e[0], cpix, src);
    else if (cpix == -2)
      line("|   %2d : %c -> %3d  (ambiguous) %s", i, e[0], cpix, src);
    else
      line("|   %2d : %c -> %3d  (strange)   %s", i, e[0], cpix, src);
  }
}

void Report::rfcLists() {
  text("| RFC condensed list [CodePage-Languages]");
  // The condensed list is gated on the instance language state, not on a state of its own.
  int st = h_->inst_langs.state;
  if (st == 1) {
    text("|    <not possible>");
  } else if (st != 2) {
    text("|    <not initialized>");
  } else if (h_->cond_lang_len == 0 || !inCache(h_->cond_lang_pos, h_->cond_lang_len)) {
    line("|    <not available> length=%d", 0);
  } else {
    int len = h_->cond_lang_len;
    line("|    length [Byte]     %d", len);
    line("|    %-*s |%-*s|", 32, "dump:", 16, "");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(cache(h_->cond_lang_pos));
    // Hex dump of 16 bytes per line. Bytes 0x20..0x7E are shown as themselves and all others as
    // '.'; 33 bytes hold 32 hex digits and the NUL.
    for (int at = 0; at < len; at += 16) {
      char hex[33] = "", chars[17] = "";
      int n = len - at < 16 ? len - at : 16;
      for (int i = 0; i < n; i++) {
        snprintf(hex + 2 * i, sizeof hex - 2 * i, "%02x", p[at + i]);
        chars[i] = p[at + i] >= 0x20 && p[at + i] < 0x7F ? static_cast<char>(p[at + i]) : '.';
      }
      line("|    %-*s |%-*s|", 32, hex, 16, chars);
    }
  }
  text("---");
  text("| RFC legacy caller Language-Code Page list");
  text("|    not used in non-Unicode system.");
  text("---");
  line("| RFC Trace Switches: MDMP CodePages=%d. Conversions=%d.", h_->rfc_trace_mdmp, h_->rfc_trace_conv);
  text(kDash);
}

// Appends n items to the label, as " %02X" from b, or as " %7d" from w when wide. It stops once 90
// characters are reached, so the line stays inside 100 bytes.
void bytesLine(Report &r, const char *label, const unsigned char *b, int n, bool wide, const uint32_t *w) {
  char buf[100];
  int at = snprintf(buf, sizeof buf, "%s", label);
  for (int i = 0; i < n && at < 90; i++)
    at += wide ? snprintf(buf + at, sizeof buf - at, " %7d", static_cast<int>(w[i]))
               : snprintf(buf + at, sizeof buf - at, " %02X", b[i]);
  r.line("%s", buf);
}

void Report::tables() {
  line("| TCPDB_count     %9ld", static_cast<long>(h_->TCPDB_count));
  line("| db_cp_count     %9ld", static_cast<long>(h_->db_cp_count));
  for (int i = 0; i < h_->db_cp_count && i < RSCPMC_DB_CPS; i++) line("|    %3d:          %-*.*s", i, 4, 4, h_->db_cps[i]);
  line("| noof_iso2022_p. %d", h_->noof_2022);
  for (int i = 0; i < h_->noof_2022 && i < RSCPMC_2022_PAIRS; i++) {
    const rscpCCC2022Pair_t &p = h_->pairs_2022[i];
    // Escape lengths are clamped to 0..RSCPMC_2022_LEN before their bytes are read; the raw
    // lengths still appear in the heads.
    int sl = p.strt_len < 0 ? 0 : p.strt_len > RSCPMC_2022_LEN ? RSCPMC_2022_LEN : p.strt_len;
    int bl = p.back_len < 0 ? 0 : p.back_len > RSCPMC_2022_LEN ? RSCPMC_2022_LEN : p.back_len;
    char head[40];
    snprintf(head, sizeof head, "|    %3d: STRT     (%d)", i, p.strt_len);
    bytesLine(*this, head, reinterpret_cast<const unsigned char *>(p.strt), sl, false, nullptr);
    snprintf(head, sizeof head, "|       : BACK     (%d)", p.back_len);
    bytesLine(*this, head, reinterpret_cast<const unsigned char *>(p.back), bl, false, nullptr);
  }
  text("---");
  line("| loaded_f1_count %d", static_cast<int>(h_->loaded_f1_count));
  for (uint32_t i = 0; i < h_->loaded_f1_count && i < 70; i++) {
    const rscpCCCF1_t &f = h_->f1_tables[i];
    char dec[24];
    snprintf(dec, sizeof dec, "%lu", static_cast<unsigned long>(f.name_key));
    // The 64-bit key is printed in decimal and as two 32-bit hex halves, high half first.
    line("|    %3d: hash      %s (0x%08lx%08lx)", static_cast<int>(i), dec, static_cast<unsigned long>(f.name_key >> 32),
         static_cast<unsigned long>(f.name_key & 0xFFFFFFFFu));
    line("|         offset    %lu (0x%08lx)", static_cast<unsigned long>(f.table), static_cast<unsigned long>(f.table));
  }
  text("---");
  line("| ruleInfo_count  %d", static_cast<int>(h_->ruleInfo_count));
  for (uint32_t i = 0; i < h_->ruleInfo_count && i < 30; i++) {
    rscpRangeRule_t r;
    // Each rule is kept as raw bytes and copied into a local struct before its fields are read.
    memcpy(&r, h_->rule_info[i], sizeof r);
    // Attribute lengths are capped at RSCPF5_ATTR_LEN so that printing stays inside the arrays.
    int l1 = r.attr1_len > static_cast<int>(RSCPF5_ATTR_LEN) ? static_cast<int>(RSCPF5_ATTR_LEN) : r.attr1_len;
    int l2 = r.attr2_len > static_cast<int>(RSCPF5_ATTR_LEN) ? static_cast<int>(RSCPF5_ATTR_LEN) : r.attr2_len;
    line("|    %3d: rule     %*.*s(%*.*s,%*.*s)", static_cast<int>(i), 2, 2, "  ", l1, l1, r.attr1, l2, l2, r.attr2);
    line("|       : Unicode  %06lX..%06lX", static_cast<unsigned long>(r.first), static_cast<unsigned long>(r.last));
    line("|       : seqLg    %ld", static_cast<long>(r.n));
    line("|       : uidFirst %06lX (%ld)", static_cast<unsigned long>(static_cast<uint32_t>(r.base)),
         static_cast<long>(r.base));
    // The sequence length is clamped to 0..4 for the byte and width rows.
    int n = r.n < 0 ? 0 : r.n > 4 ? 4 : r.n;
    bytesLine(*this, "|       : byteOf1  ", r.first_bytes, n, false, nullptr);
    bytesLine(*this, "|       : minV     ", r.lowest, n, false, nullptr);
    bytesLine(*this, "|       : maxV     ", r.highest, n, false, nullptr);
    bytesLine(*this, "|       : byteWidth", nullptr, n, true, r.size);
    bytesLine(*this, "|       : weight   ", nullptr, n, true, r.weight);
  }
  text(kDash);
}

const char *sourceName(char s) {
  switch (s) {
    case '0': return "old db tables TCP02/03/07";
    case '2': return "F5-memory";
    case '3': return "both tables in db";
    case '4': return "TCPSEG db table";
    default: return "  elsewhere";
  }
}

void Report::sources() {
  text(kDash);
  text("| Char code cache");
  line("| %-*.*s | %*.*s|   system c.p.", 4, 4, "", 18, 18, "about segments");
  line("| %-*.*s |%-6.6s|%-6.6s|%-*.*s|      ----.", 4, 4, "", "source_of_TCP00", "source_of_code_page", 5, 5, "");
  line("| %-*.*s |%-6.6s|%-6.6s|%-*.*s|ISO-2022  |max char length", 4, 4, "name", "TCP00", "code_page", 5, 5,
       "segid");
  int rows = h_->noof_cp;
  for (int i = 0; i < rows; i++) {
    if (!inCache(RSCPMC_DIR_START + static_cast<uint64_t>(RSCPMC_DIR_ENTRY) * (i + 1), 0)) break;
    const rscpCCCDir_t &e = *dirEntry(i);
    if (!listed(e)) continue;
    char groups[11];
    // Flag bits 0..9 become their digit or '.'. For example, flags 0x5 give "0.2.......".
    for (int g = 0; g < 10; g++) groups[g] = (e.flags >> g) & 1 ? static_cast<char>('0' + g) : '.';
    groups[10] = 0;
    char lens[48];
    bool any_in = false, any_out = false;
    for (int s = 0; s < 4; s++) {
      any_in |= e.in[s].max_len != 0;
      any_out |= e.out[s].max_len != 0;
    }
    if (any_in || any_out) {
      int v[4];
      // In-direction lengths are shown when any is nonzero, otherwise the out-direction ones.
      for (int s = 0; s < 4; s++) v[s] = any_in ? e.in[s].max_len : e.out[s].max_len;
      snprintf(lens, sizeof lens, "__=%.3d, C_=%.3d, _S=%.3d, CS=%.3d", v[0], v[1], v[2], v[3]);
    } else {
      snprintf(lens, sizeof lens, "no information");
    }
    // Flag bits 10, 11 and 12 add 'S', 'I' and '7'.
    line("| %-*.*s |%-6.6s|%-6.6s|%-*.*s|%s|%s|%c%c%c", 4, 4, e.cp, sourceName(e.origin), sourceName(e.source), 5,
         5, e.build, groups, lens, (e.flags >> 10) & 1 ? 'S' : ' ', (e.flags >> 11) & 1 ? 'I' : ' ',
         (e.flags >> 12) & 1 ? '7' : ' ');
  }
  text(kDash);
}

void Report::run() {
  h_ = rscpccc__header();
  // Without a header only a short "<not allocated>" block is written.
  if (h_ == nullptr) {
    line("-----------------%-8s---", "RSCPCCCC");
    text("| Char code cache");
    text("| ");
    text("| <not allocated>");
    text(kDash);
    return;
  }
  length_ = h_->length;
  uint32_t allocated = rscpas__allocated_size();
  // A smaller known allocation caps length_, so every inCache check stays inside the allocated
  // memory.
  if (allocated != 0 && allocated < length_) length_ = allocated;
  int state = rscpgs__get_h_ccc_state();
  // Apart from the header, sections run only for the initialized state.
  bool ok = state == RSCPMC_INITIALIZED;
  int m = mode_;
  if (m & RSCPCS_HEADER) header(state);
  // The ':' separators depend on the mode bits alone, not on `ok`, so they are written even when
  // the sections around them are skipped.
  if ((m & 0x003) == 0x003) text(":");
  if (ok && (m & RSCPCS_CODE_PAGES)) codePages();
  if ((m & 0x007) > 0x004) text(":");
  if (ok && (m & RSCPCS_READS)) reads(state);
  if ((m & 0x047) > 0x040) text(":");
  if (ok && (m & RSCPCS_SETTINGS)) headerValues();
  if (ok && (m & RSCPCS_COUNTERS)) callCounters();
  if (ok && (m & RSCPCS_SETTINGS)) conversionCounters();
  if ((m & 0x0c7) > 0x080) text(":");
  if (ok && (m & RSCPCS_LANG_MAP)) langMapping();
  if ((m & 0x1c7) > 0x100) text(":");
  if (ok && (m & RSCPCS_RFC_LISTS)) rfcLists();
  if ((m & 0x1c7) != 0x040) text(":");
  if (ok && (m & RSCPCS_SETTINGS)) tables();
  if ((m & 0x3df) > 0x010) text(":");
  if (ok && (m & RSCPCS_SEGMENTS)) sources();
}

} // namespace

int rscpcs_cache_status(int mode, rscpLineWriter_t linefn, int) {
  RscpCallTrace trace("rscpcs_cache_status");
  // The all-settings bit switches on a fixed group of further section bits before the report is
  // built.
  if (mode & RSCPCS_ALL_SETTINGS) mode |= 0x3c0;
  // A fresh Report per call, so no section state survives between reports. The result is 0 in
  // every case.
  Report(linefn, mode).run();
  return trace.Return(0);
}

// Each out pointer may be null. The return value is the cache state in both branches.
int rscps_status(void **address, char *kind, int kind_len, int *length) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) {
    if (address != nullptr) *address = nullptr;
    if (length != nullptr) *length = 0;
    // kind gets "no memory", padded with blanks to kind_len and not terminated.
    if (kind != nullptr) rscpuc_strfcpy(reinterpret_cast<KUV_UC *>(kind), reinterpret_cast<const KUV_UC *>("no memory"), kind_len);
  } else {
    if (address != nullptr) *address = h;
    if (length != nullptr) *length = static_cast<int>(h->length);
    if (kind != nullptr)
      rscpuc_strffcpy(reinterpret_cast<KUV_UC *>(kind), kind_len, reinterpret_cast<const KUV_UC *>(h->kind_of_memory), 12);
  }
  return rscpgs__get_h_ccc_state();
}

void rscpcsl__line(rscpLineWriter_t fn, const char *fmt, ...) {
  if (fn == nullptr) return;
  char buf[100];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the full length even when it truncated. Capping at 99 passes only what the
  // buffer holds; a 130-character line gives 99 bytes.
  if (n > 99) n = 99;
  fn(buf, n);
}

const char *name_state(int state) {
  // State 3 and any other unlisted value read "not good".
  switch (state) {
    case 0: return "fresh";
    case 1: return "init_started";
    case 2: return "initialized";
    case 4: return "wrong_version";
    case 5: return "reinitialize";
    default: return "not good";
  }
}

void percentage_bar(char *buffer, long low, long high, long total) {
  // A nonpositive total or a range outside 0..total fills all 25 characters with '?'.
  if (total <= 0 || low < 0 || high < low || total < high) {
    memset(buffer, '?', 25);
    return;
  }
  // Scales to 50 half-cells, two per character. For example, total 1000, low 100 and high 500 give
  // a = 5 and b = 25, so lead 2, '/', fill 9, '\', tail 12: 25 characters.
  long a = static_cast<long>(static_cast<double>(low) * 50 / total);
  long b = static_cast<long>(static_cast<double>(high) * 50 / total);
  long lead = a / 2, fill = b / 2 - (a + 1) / 2, tail = 25 - (b + 1) / 2;
  bool slash = a & 1, back = b & 1;
  // An empty range still shows a mark. With low = high = 0 it is '\' and 24 '_'; with low = high =
  // total it is 24 '_' and '/'.
  if (!slash && !back && fill == 0) {
    if (tail > 0) {
      back = true;
      tail--;
    } else {
      lead--;
      slash = true;
    }
  }
  // With a = b = 5 the fill is -1, so the backslash is dropped and the result is "__/" and 22 '_'.
  if (back && fill < 0) {
    back = false;
    fill = 0;
  }
  int at = 0;
  for (long i = 0; i < lead; i++) buffer[at++] = '_';
  if (slash) buffer[at++] = '/';
  for (long i = 0; i < fill; i++) buffer[at++] = 'X';
  if (back) buffer[at++] = '\\';
  for (long i = 0; i < tail && at < 25; i++) buffer[at++] = '_';
  while (at < 25) buffer[at++] = '_';
}

void langSrcBits(char *buffer, int flags) {
  static const char *const kBits[6] = {"LOGI", "LOAD", "ALOW", "POSS", "ULCP", "UNOP"};
  const char *s[6];
  // Bits 0..5 each show their 4-letter tag or four blanks, 29 characters in all, well inside the
  // 80 allowed.
  for (int i = 0; i < 6; i++) s[i] = (flags >> i) & 1 ? kBits[i] : "    ";
  snprintf(buffer, 80, "%s %s %s %s %s %s", s[0], s[1], s[2], s[3], s[4], s[5]);
}
