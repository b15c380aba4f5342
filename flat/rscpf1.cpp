// Flat single-byte converter ("F1"): code page lookups, the decision for a
// code page pair, stops and the texts of its codes.
#include "flat/rscpf1.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// kSimilarFlags combines the two similarity kinds, 32 and 64. rscpfacc_ask_codeconv strips these
// bits from its result.
constexpr int kManufacturers = RSCPF1_MANUFACTURERS;
constexpr int kUnicodeSet = 11;
constexpr int kSearchedSubsetPairs = 29;
constexpr int kSimilarFlags = 32 | 64;
constexpr int kUnifiedKind = 64;
constexpr int kSimilarKind = 32;

// Decision results.
constexpr int kNotSure = 11;
// These match the texts of rscpf1et. A table result is kind + 17, giving 17, 49 (32 + 17) or 81
// (64 + 17).
constexpr int kIncompatible = 16;
constexpr int kTable = 17;
constexpr int kMultibyte = 19;

std::once_flag init_once;
std::once_flag filter_once;
// Set with release ordering only after every table is complete, so the acquire load in rfccp1_init
// can skip call_once.
std::atomic<int> rfccp1_inited{0};
// -1 until read_filter runs. It runs once, on the first rscpfac_ask_codepage call.
int filter_off = -1;
// The cursor shared by rscpfg1_get_codepage and rscpfg2_get_codepage. The process holds one walk
// at a time.
rscpF1CpInfo_t *cpi_p = nullptr;

// One past the last real entry, yet itself an element: find returns it for unknown code pages, and
// init_once_body also walks its specials.
rscpF1CpInfo_t *sentinel() { return &cpinfos[RSCPF1_CPINFOS]; }

// EBCDIC digits (F0..F9) become ASCII digits; anything else stays.
void ascii_or_ebcdic(char cp[4]) {
  unsigned char first = static_cast<unsigned char>(cp[0]);
  if (first < 0xF0 || first > 0xF9) return;
  // Adding 64 wraps modulo 256. Bytes F4 F1 F1 F0 become 34 31 31 30, that is "4110".
  for (int i = 0; i < 4; ++i) cp[i] = static_cast<char>(static_cast<unsigned char>(cp[i]) + 64);
}

// With the filter off, the modified ISO and Microsoft forms count as the plain
// ones. All entries change at once, inside the one-time read, so that lookups
// from several threads never write the table.
void read_filter() {
  const char *v = getenv("NLS_F1_FILTER_OFF");
  // The filter is off when the variable is set, not empty and not "0".
  filter_off = (v != nullptr && *v != '\0' && strcmp(v, "0") != 0) ? 1 : 0;
  if (filter_off == 0) return;
  for (rscpF1CpInfo_t *e = cpinfos; e < sentinel(); ++e) {
    if (e->manufacturer == 13) e->manufacturer = 2;
    if (e->manufacturer == 14) e->manufacturer = 5;
  }
}

// The scan is bounded by the table, so the shared sentinel is never written.
rscpF1CpInfo_t *find(const char cp[4]) {
  // Compares exactly 4 bytes, so code pages need no terminator. The first match wins.
  for (rscpF1CpInfo_t *e = cpinfos; e < sentinel(); ++e)
    if (memcmp(e->codepage, cp, 4) == 0) return e;
  return sentinel();
}

// Returns 0 for an allowed entry, 1 for an unknown one and 2 for a disallowed one.
// rscpfacc2_ask_codeconv combines them as src + 4 * dst. For example, an unknown source (1) with a
// disallowed destination (2) gives 9.
int state_of(const rscpF1CpInfo_t *e) {
  if (e == sentinel()) return 1;
  return e->allowed == 1 ? 0 : 2;
}

// Zero entries from 1 to 255 become identity (t[0x41] == 0 turns into 0x41); entry 0 stays 0.
void fill_table(unsigned char *t) {
  for (int i = 1; i < 256; ++i)
    if (t[i] == 0) t[i] = static_cast<unsigned char>(i);
}

// The kind is added only to table results; a subset cell gives 0 whatever the kind. Any other cell
// value, including RSCPF1_SORRY, gives "not sure".
int evaluate(const rscpF1Cell_t *cell, int kind, const unsigned char **table, const char **name) {
  switch (cell->value) {
    case RSCPF1_NO_OP:
      return kind;
    case RSCPF1_MULTIBYTES:
      return kMultibyte;
    case RSCPF1_IS_SUBSET:
      return 0;
    case RSCPF1_TABLE:
      if (table != nullptr) *table = cell->table;
      if (name != nullptr) *name = cell->name;
      return kind + kTable;
    default:
      return kNotSure;
  }
}

// Row-major: source manufacturer as row, destination manufacturer as column.
rscpF1Cell_t *cell_of(rscpF1Cell_t *matrix, int s, int d) { return &matrix[s * kManufacturers + d]; }

bool is_subset(int S, int D) {
  // Pairs are ordered, so (S, D) does not imply (D, S).
  for (int i = 0; i < kSearchedSubsetPairs; ++i)
    if (subset_pairs[i][0] == S && subset_pairs[i][1] == D) return true;
  return false;
}

// The last common member of two character sets (members walked from the last
// to the first), or -1.
int common_member(int S, int D) {
  // Entry [0] holds the member count, and the members sit at 1 through count. For example, ms =
  // {2, 5, 12} and md = {1, 12} give 12.
  const int *ms = unifications[S];
  const int *md = unifications[D];
  if (ms[0] <= 1 && md[0] <= 1) return -1;
  for (int i = ms[0]; i >= 1; --i)
    for (int j = md[0]; j >= 1; --j)
      if (ms[i] == md[j]) return ms[i];
  return -1;
}

// Looks a code page up after turning EBCDIC digits into ASCII ones.
int ask_either_digits(const char cp[4], rscpF1CpInfo_t **entry) {
  char c[4];
  memcpy(c, cp, 4);
  ascii_or_ebcdic(c);
  return rscpfac_ask_codepage(c, entry);
}

// An unknown code page is ignored. A stopped one reads as state 2 in later lookups and is skipped
// by the rscpfg walk.
void stop(const char cp[4]) {
  rscpF1CpInfo_t *e = nullptr;
  ask_either_digits(cp, &e);
  if (e != sentinel()) e->allowed = 0;
}

void init_once_body() {
  for (rscpF1Cell_t *matrix : tab_cs) {
    if (matrix == nullptr) continue;
    for (int i = 0; i < kManufacturers * kManufacturers; ++i)
      if (matrix[i].value == RSCPF1_TABLE) fill_table(matrix[i].table);
  }
  for (rscpF1CpInfo_t *e = cpinfos; e < sentinel(); ++e)
    for (rscpF1Special_t *sp = e->special; sp != nullptr; sp = sp->next)
      if (sp->cell.value == RSCPF1_TABLE) fill_table(sp->cell.table);
  // Tables that no cell names are finished too, for rscpf1_table.
  for (int i = 0; i < rscpf1_table_count; ++i) fill_table(rscpf1_tables[i].table);
  // The walk includes the sentinel. A target that is unknown or not allowed leaves target_entry
  // null, so that special never matches a destination.
  for (rscpF1CpInfo_t *e = cpinfos; e <= sentinel(); ++e)
    for (rscpF1Special_t *sp = e->special; sp != nullptr; sp = sp->next) {
      if (sp->target_entry != nullptr) continue;
      rscpF1CpInfo_t *t = nullptr;
      if (rscpfac_ask_codepage(sp->target, &t) == 0) sp->target_entry = t;
    }
  rfccp1_inited.store(1, std::memory_order_release);
  // Any value not starting with '0' stops code page 4110.
  const char *v = getenv("NLS_F1_STOP_UTF8");
  if (v != nullptr && v[0] != '0') stop("4110");
}

// `buf` must hold 50 bytes, giving text such as "rscpf1: error code 3".
const char *fallback(char *buf, const char *what, int value) {
  snprintf(buf, 50, "rscpf1: %s %d", what, value);
  return buf;
}

}  // namespace

KUV_BEGIN_C

void rfccp1_init(void) {
  if (rfccp1_inited.load(std::memory_order_acquire) != 0) return;
  std::call_once(init_once, init_once_body);
}

// Matches by exact symbol and returns null when none matches. rfccp1_init runs first so that the
// returned table is complete.
const unsigned char *rscpf1_table(const char *symbol) {
  rfccp1_init();
  for (int i = 0; i < rscpf1_table_count; ++i)
    if (strcmp(rscpf1_tables[i].symbol, symbol) == 0) return rscpf1_tables[i].table;
  return nullptr;
}

// Applies the filter, but does not run rfccp1_init.
int rscpfac_ask_codepage(const char cp[4], rscpF1CpInfo_t **entry) {
  std::call_once(filter_once, read_filter);
  rscpF1CpInfo_t *e = find(cp);
  if (entry != nullptr) *entry = e;
  return state_of(e);
}

// The filter merge is applied only to the copy; the table is left as it is. For an unknown code
// page, the copy receives the sentinel's contents with the requested code page.
int rscpAskCPButMergeAlikes(const char cp[4], rscpF1CpInfo_t *copy) {
  rscpF1CpInfo_t *e = find(cp);
  if (copy != nullptr) {
    *copy = *e;
    if (e == sentinel()) memcpy(copy->codepage, cp, 4);
    if (copy->manufacturer == 13) copy->manufacturer = 2;
    if (copy->manufacturer == 14) copy->manufacturer = 5;
  }
  return state_of(e);
}

// The destination is looked up before the source. A nonzero state ends the call; next, the
// specials of the source decide; then the charsets choose a matrix. When charsets differ and unify
// is 0, the result is 16. With a common member and equal manufacturers, it is 64 ("similar by
// unification; do nothing").
int rscpfacc2_ask_codeconv(const char from[4], const char to[4], const unsigned char **table,
                           const char **name, int unify) {
  rfccp1_init();
  rscpF1CpInfo_t *dst = nullptr, *src = nullptr;
  int dst_state = ask_either_digits(to, &dst);
  int src_state = ask_either_digits(from, &src);
  if (src_state + 4 * dst_state != 0) return src_state + 4 * dst_state;

  for (const rscpF1Special_t *sp = src->special; sp != nullptr; sp = sp->next)
    if (sp->target_entry == dst) return evaluate(&sp->cell, 0, table, name);

  const int S = src->charset, D = dst->charset, s = src->manufacturer, d = dst->manufacturer;
  rscpF1Cell_t *matrix = nullptr;
  int kind = 0;
  // Unicode on either side always uses the Unicode matrix.
  if (S == kUnicodeSet || D == kUnicodeSet) {
    matrix = tab_cs[kUnicodeSet];
  } else if (S == D || is_subset(S, D)) {
    if (s == d) return 0;
    matrix = tab_cs[D];
  } else {
    if (!unify) return kIncompatible;
    int U = common_member(S, D);
    if (U >= 0) {
      kind = kUnifiedKind;
    } else {
      kind = kSimilarKind;
      // The charset of the side with the smaller manufacturer index; for s = 2 and d = 5 that is
      // S.
      U = s < d ? S : D;
    }
    if (s == d) return kind;
    // A matrix of the unified set takes precedence; a missing or RSCPF1_SORRY cell falls back to a
    // matrix of the two sides.
    if (tab_cs[U] != nullptr && cell_of(tab_cs[U], s, d)->value != RSCPF1_SORRY)
      return evaluate(cell_of(tab_cs[U], s, d), kind, table, name);
    matrix = tab_cs[s < d ? D : S];
  }
  if (matrix == nullptr) return kNotSure;
  return evaluate(cell_of(matrix, s, d), kind, table, name);
}

int rscpfacc_ask_codeconv(const char from[4], const char to[4], const unsigned char **table,
                          const char **name) {
  // Strips the similarity bits: 64 becomes 0, and 81 and 49 become 17.
  return rscpfacc2_ask_codeconv(from, to, table, name, 1) & ~kSimilarFlags;
}

int rscpWouldRfcConvert(const char cp1[4], const char cp2[4]) {
  // Equal bytes give 0 even for unknown code pages. The lookups below do not convert EBCDIC
  // digits, unlike rscpfacc2_ask_codeconv.
  if (memcmp(cp1, cp2, 4) == 0) return 0;
  // Initialised first, so that a stop by the environment holds from the first call on.
  rfccp1_init();
  rscpF1CpInfo_t *a = nullptr, *b = nullptr;
  int sa = rscpfac_ask_codepage(cp1, &a);
  int sb = rscpfac_ask_codepage(cp2, &b);
  if (sa != 0 || sb != 0) return 2;
  if (a->manufacturer == b->manufacturer) return 0;
  int r = rscpfacc2_ask_codeconv(cp1, cp2, nullptr, nullptr, 1) & ~kSimilarFlags;
  // Multibyte pairs count as 0 here, like pairs that need nothing.
  return (r == 0 || r == kMultibyte) ? 0 : 1;
}

void rscpfsc_stop_codepage(const char cp[4]) {
  rfccp1_init();
  stop(cp);
}

// Returns the first nonzero state, destination first, not combined. A cell is marked only in the
// Unicode matrix or in a shared charset's matrix; other pairs and specials stay as they are, and
// the call still returns 0.
int rscpfsp_stop_codepage_pair(const char from[4], const char to[4]) {
  rfccp1_init();
  rscpF1CpInfo_t *dst = nullptr, *src = nullptr;
  int st = ask_either_digits(to, &dst);
  if (st != 0) return st;
  st = ask_either_digits(from, &src);
  if (st != 0) return st;
  rscpF1Cell_t *cell = nullptr;
  if (src->charset == kUnicodeSet || dst->charset == kUnicodeSet)
    cell = cell_of(tab_cs[kUnicodeSet], src->manufacturer, dst->manufacturer);
  else if (src->charset == dst->charset && tab_cs[src->charset] != nullptr &&
           src->manufacturer != dst->manufacturer)
    cell = cell_of(tab_cs[src->charset], src->manufacturer, dst->manufacturer);
  if (cell != nullptr && cell->value != RSCPF1_SORRY) {
    // Later decisions that land on this cell give 11 ("not sure").
    cell->value = RSCPF1_SORRY;
    cell->name = "Removed by rscpfsp_stop_codepage_pair()";
    cell->table = nullptr;
  }
  return 0;
}

// Restarts the shared walk at the first allowed entry; returns null when there is none.
rscpF1CpInfo_t *rscpfg1_get_codepage(void) {
  rfccp1_init();
  cpi_p = cpinfos;
  while (cpi_p < sentinel() && cpi_p->allowed == 0) ++cpi_p;
  if (cpi_p == sentinel()) cpi_p = nullptr;
  return cpi_p;
}

rscpF1CpInfo_t *rscpfg2_get_codepage(void) {
  // Stays null before rscpfg1_get_codepage and after the walk ends.
  if (cpi_p == nullptr) return nullptr;
  do {
    ++cpi_p;
  } while (cpi_p < sentinel() && cpi_p->allowed == 0);
  if (cpi_p == sentinel()) cpi_p = nullptr;
  return cpi_p;
}

const char *rscpf1et(int code) {
  switch (code) {
    case 0: return "no codepage translation needed";
    case 1: return "source codepage unknown";
    case 2: return "source codepage disallowed";
    case 4: return "destination codepage unknown";
    case 5: return "both codepages unknown";
    case 6: return "source codepage disallowed and destination unknown";
    case 8: return "destination codepage disallowed";
    case 9: return "source codepage unknown and destination disallowed";
    case 10: return "both codepages disallowed";
    case 11: return "rscpf1 is not sure";
    case 16: return "codepages are not compatible";
    case 17: return "codepages need table translation";
    case 19: return "codepages need multibyte translation";
    case 32: return "somewhat simmilar; do nothing";
    case 49: return "table translation will be half-hearted";
    case 64: return "simmilar by unification; do nothing";
    case 81: return "table translation and than simmilar by unification";
    default: {
      // Per thread; the next unknown code on the same thread overwrites the text.
      static thread_local char buf[50];
      return fallback(buf, "error code", code);
    }
  }
}

const char *rscpf1cst(int set) {
  static const char *const texts[RSCPF1_CHARSETS] = {
      "Western Europe & America", "Eastern Europe", "Turkish", "Hebrew", "Greece", "Cyrillic",
      "Japnese", "Chinese (GBK)", "Chinese(Taiwan,Big5)", "Korean", "Thailand", "Unicode",
      "kuvunif", "eurojapan", "asianunif_c", "asianunif_t", "asianunif_k", "asianunif",
      "diocletian", "nagamasa", "silkroad", "transsibir", "Northern Europe", "Arabic",
      nullptr, "Eastern Europe in L1", "Western Europe& East", "Chinese (GB)"};
  // Entry 24 has no text and takes the numeric form.
  if (set >= 0 && set < RSCPF1_CHARSETS && texts[set] != nullptr) return texts[set];
  static thread_local char buf[50];
  return fallback(buf, "character set", set);
}

const char *rscpf1mft(int manufacturer) {
  static const char *const texts[kManufacturers] = {
      "7 Bit ASCII", "english EBCDIC", "ISO 8859-x", "EBCDIC like W/8 on IBM", "AS/400",
      "Microsoft", "Apple", "IBM (PC)", "UCS-2", "UTF-8", "UCS-4", "UTF-16", "UTF-7",
      "slightly modified ISO 8859-x", "slightly modified Microsoft"};
  if (manufacturer >= 0 && manufacturer < kManufacturers) return texts[manufacturer];
  static thread_local char buf[50];
  return fallback(buf, "manufacturer", manufacturer);
}

KUV_END_C
