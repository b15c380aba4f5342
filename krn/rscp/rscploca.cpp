// Code page migration support.
#include "krn/rscp/rscploca.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "flat/rscpf1.h"
#include "krn/rscp/kuvlcp.h"
#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscpllow.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc2.h"
#include "krn/rscp/rscpmi.h"
#include "krn/rscp/rscpstat.h"

// The computation and the settings tables record under their own names.
static const char kWhatLoc[] = "@(#) $Id: //krn/rscp/rscploc.cpp#1 $ , withTHREAD_SAFE";
static const char kWhatTab[] = "@(#) $Id: //krn/rscp/rscploca.cpp#1 $ , withTHREAD_SAFE";

namespace {

constexpr const char *kName = "GetDBMigrateCodePagesLangs";

// The cached answer of one mode in the cache header.
struct __attribute__((packed)) Cached {
  uint8_t present;
  uint8_t reserved[3];
  int32_t pages;
  uint32_t cps_pos;
  char def_cp[4];
  int32_t langs;
  uint32_t map_pos;
};
// The slot layout and its offset in the header are pinned at compile time; mode 2's slot follows
// 24 bytes later.
static_assert(sizeof(Cached) == 24);
static_assert(offsetof(rscpCCC_t, migration) == 6300);

// Mode 2 uses the second slot, every other mode the first.
Cached *cachedOf(rscpCCC_t *h, int mode) { return reinterpret_cast<Cached *>(h->migration + (mode == 2 ? 24 : 0)); }

struct Writer {
  rscpLineWriter_t fn;
  template <typename... A>
  void operator()(const char *fmt, A... args) const {
    rscpcsl__line(fn, fmt, args...);
  }
};

int recordLoc(int rc, int location, int line, const char *text, const char *key) {
  return rscpe__error(rc, 'C', -1, kWhatLoc, location, line, text, key, text, -1, nullptr, 0);
}

// Hands out a cached answer under the cache lock; false when there is none.
bool handOutCached(int mode, char *def_cp4, KUV_UC (*cps)[4], int cps_capacity, int *cps_count,
                   rscpMigLang_t *map, int map_capacity, int *map_count) {
  // When the semaphore cannot be had, no cached answer is used and the caller computes afresh.
  if (rscpqs__request_sema(60) != 0) return false;
  rscpCCC_t *h = rscpccc__header();
  bool done = false;
  if (h != nullptr) {
    const Cached *c = cachedOf(h, mode);
    uint64_t len = h->length;
    // Counts are range checked and both lists must end inside the cache length; the 64-bit sums
    // cannot wrap. A slot failing any test is treated as absent.
    if (c->present && c->cps_pos != 0 && c->map_pos != 0 && c->pages >= 0 && c->pages <= RSCPMIG_MAX_CPS &&
        c->langs >= 0 && c->langs <= RSCPMIG_MAX_LANGS && c->cps_pos + 4ull * c->pages <= len &&
        c->map_pos + 8ull * c->langs <= len) {
      const char *base = reinterpret_cast<const char *>(h);
      if (def_cp4 != nullptr) memcpy(def_cp4, c->def_cp, 4);
      // Copies at most the capacity but reports the full count: 12 cached pages with capacity 8
      // copy 32 bytes and give a count of 12.
      int np = c->pages < cps_capacity ? c->pages : cps_capacity;
      if (np > 0) memcpy(cps, base + c->cps_pos, 4u * np);
      *cps_count = c->pages;
      int nm = c->langs < map_capacity ? c->langs : map_capacity;
      if (nm > 0) memcpy(map, base + c->map_pos, 8u * nm);
      *map_count = c->langs;
      done = true;
    }
  }
  rscprs__release_sema(61);
  return done;
}

// Writes `len` bytes at the stored position when they fit in the space the
// previous answer took, else in newly taken space; false when none is left.
bool place(const void *bytes, uint32_t len, uint32_t *pos, uint32_t old_len) {
  // Reuse in place needs an old position and a new length no larger than the old: 5 stored pages
  // take 20 bytes, so 3 new pages (12 bytes) overwrite them, while 7 (28 bytes) take new space.
  if (*pos != 0 && len <= old_len) {
    memcpy(rscpmpGet() + *pos, bytes, len);
    return true;
  }
  uint32_t at = 0;
  char *ptr = nullptr;
  // A position of 0 would read as none, so it counts as failure.
  if (rscpsc7__store_in_cache_7(static_cast<const char *>(bytes), static_cast<int>(len), &at, &ptr) != 0 || at == 0)
    return false;
  *pos = at;
  return true;
}

// Writes one mode's answer under the semaphore and write permission. A non-zero proc or
// out-of-range counts only mark the slot absent; the result is proc when set, else the release
// code.
int store(int mode, int proc, const char *def_cp, KUV_UC (*cps)[4], int pages, const rscpMigLang_t *map, int langs) {
  int rc = rscpRequestSemaAndWritePermission(62);
  if (rc != 0) {
    // A rollback passed in while permission is refused is recorded as such.
    if (proc == RSCPEROLLBACK)
      return rscpe__error(RSCPEROLLBACK, 'C', -1, kWhatLoc, -1600, __LINE__, "Tryed to ignore a rollback", "F26",
                          nullptr, 0, nullptr, 0);
    return rc;
  }
  rscpCCC_t *h = rscpccc__header();
  if (h != nullptr && h->layout_version == RSCPMC_LAYOUT_COMPLETE) {
    Cached *c = cachedOf(h, mode);
    if (proc != 0 || pages > RSCPMIG_MAX_CPS || langs > RSCPMIG_MAX_LANGS || pages < 0) {
      c->present = 0;
    } else {
      // An empty list still takes a few bytes, so that a stored answer always
      // has both positions.
      char cpbuf[4 * RSCPMIG_MAX_CPS + 4] = {};
      if (pages > 0) memcpy(cpbuf, cps, 4u * pages);
      // An empty list is counted as one entry, so 0 pages take 4 bytes and 3 languages 24; old
      // lengths are derived the same way from the stored counts, keeping the in-place test
      // consistent.
      uint32_t cp_len = 4u * (pages > 0 ? pages : 1), map_len = 8u * (langs > 0 ? langs : 1);
      uint32_t old_cp = 4u * (c->pages > 0 ? c->pages : 1), old_map = 8u * (c->langs > 0 ? c->langs : 1);
      rscpMigLang_t mapbuf[RSCPMIG_MAX_LANGS + 1] = {};
      if (langs > 0) memcpy(mapbuf, map, 8u * langs);
      uint32_t cps_pos = c->cps_pos, map_pos = c->map_pos;
      // The map is placed only after the code pages. If the list was rewritten in place and the
      // map then fails, present goes to 0, so the mixed answer is never handed out; the error is
      // cleared so a failed caching stays silent.
      if (place(cpbuf, cp_len, &cps_pos, old_cp) && place(mapbuf, map_len, &map_pos, old_map)) {
        memcpy(c->def_cp, def_cp, 4);
        c->pages = pages;
        c->langs = langs;
        c->cps_pos = cps_pos;
        c->map_pos = map_pos;
        c->present = 1;
      } else {
        c->present = 0;
        rscpce_clear_error();
      }
    }
  }
  int rel = rscpReleaseWritePermissionAndSema(63);
  return proc != 0 ? proc : rel;
}

// Blank pads up to four characters, e.g. "1100" stays and "" becomes four blanks; no terminator.
void padCp(char *cp4, const char *cp5) {
  size_t n = strnlen(cp5, 4);
  memcpy(cp4, cp5, n);
  memset(cp4 + n, ' ', 4 - n);
}

} // namespace

// Answers from the cache slot when it holds a valid answer; otherwise gathers the code pages and
// the language map, picks the default code page, copies out and stores the answer for the mode.
int GetDBMigrateCodePagesLangs9(char *def_cp4, KUV_UC (*cps)[4], int cps_capacity, int *cps_count,
                                rscpMigLang_t *map, int map_capacity, int *map_count, rscpLineWriter_t writer,
                                int mode) {
  int rc = rscpi_init_just_in_case("GetDBMigrateCodePagesLangs9");
  if (rc != 0) return rc;
  *cps_count = 0;
  *map_count = 0;
  // Counts are already zeroed, so early returns report none; the map buffer below holds 256
  // entries, hence the limit.
  if (map_capacity > RSCPMIG_MAX_LANGS)
    return recordLoc(RSCPEINVAL, 11, __LINE__, "Too large language map", "CPG");
  // Mode 0 only queries the switch, whose value is not used; then every mode other than 2 works as
  // 1.
  if (mode == 0) {
    int sw = 0;
    rscpumgGetW9transSw(&sw);
  }
  if (mode != 2) mode = 1;
  // v carries the last value seen into the check, which may update it; a failing check returns its
  // code.
  static std::atomic<int> seen{-1};
  char *block = rscpmpGet();
  int v = seen.load(std::memory_order_relaxed);
  rc = rscpcwr__check_and_wait_for_reorg(&block, &v);
  if (rc != 0) return rc;
  seen.store(v, std::memory_order_relaxed);

  if (handOutCached(mode, def_cp4, cps, cps_capacity, cps_count, map, map_capacity, map_count)) return 0;

  Writer out{writer};
  int pages = 0;
  rc = GetDBCodePages(cps, cps_capacity, &pages);
  if (rc != 0) {
    char text[48];
    snprintf(text, sizeof text, "GetDBCodePages returned %d", rc);
    return recordLoc(RSCPEINVAL, 13, __LINE__, text, "CPG");
  }

  // The four language lists and the map in order of first appearance.
  char lists[4][256];
  int lrc[4] = {rscpGetASLoginLangList(lists[0], 256), rscpGetLoadedLangList(lists[1], 256),
                rscpGetAllowedLangList(lists[2], 256),
                rscpGetPossibleLangList(reinterpret_cast<KUV_UC *>(lists[3]), 256)};
  // Only when all four lists fail does the call fail, with the code of the allowed list.
  if (lrc[0] != 0 && lrc[1] != 0 && lrc[2] != 0 && lrc[3] != 0) {
    char text[80];
    snprintf(text, sizeof text, "rscpGet*LangList returned %d/%d/%d/%d", lrc[0], lrc[1], lrc[2], lrc[3]);
    rscpe__error(lrc[2], 'C', -1, kWhatLoc, 12, __LINE__, text, "CPG", text, -1, nullptr, 0);
    return lrc[2];
  }
  rscpMigLang_t all[RSCPMIG_MAX_LANGS];
  int langs = 0;
  for (int l = 0; l < 4; l++) {
    if (lrc[l] != 0) continue;
    // List l gives bit 1 << l, matching RSCPMIG_LOGIN to RSCPMIG_POSSIBLE: 'E' in the login and
    // allowed lists gets sources 1 | 4 = 5.
    uint8_t bit = static_cast<uint8_t>(1 << l);
    for (char c : lists[l]) {
      // Blanks and NULs are skipped; each language keeps the slot of its first appearance.
      if (c == ' ' || c == 0) continue;
      int i = 0;
      while (i < langs && all[i].language != c) i++;
      if (i < langs) {
        all[i].sources |= bit;
      } else if (langs < RSCPMIG_MAX_LANGS) {
        // New entries start with no code page index; languages past 256 are dropped.
        all[langs] = rscpMigLang_t{c, bit, {0, 0}, -1};
        langs++;
      }
    }
  }

  uint32_t verbose = 1;
  if (rscpgo_get_option(19, &verbose) != 0) verbose = 1;
  bool selected = false;
  for (int i = 0; i < langs; i++) {
    char key = all[i].language;
    KUV_UC cp4[4];
    char cp[4];
    if (rscpGetCodePageForLanguage(static_cast<KUV_UC>(key), cp4, nullptr) == 0) {
      memcpy(cp, cp4, 4);
      if (verbose) out("%s->rscpGetCodePageForLanguage('%c') -> '%*.*s'.", kName, key, 4, 4, cp);
    } else {
      // What selecting the language would put in force; nothing is switched.
      selected = true;
      char cp5[5] = "", locale[256] = "";
      // A language the map cannot place is asked what selecting it would put in force; if that
      // also fails, its cp_index stays -1.
      if (!rscpwsl__would_select(key, cp5, locale)) {
        if (verbose) out("%s->rscpcls_codepage_and_locale_set('%c') failed.", kName, key);
        continue;
      }
      if (verbose) out("%s->rscpcls_codepage_and_locale_set('%c').", kName, key);
      padCp(cp, cp5);
    }
    // The index is searched only among entries actually in cps, so it is below both pages and
    // cps_capacity.
    for (int k = 0; k < pages && k < cps_capacity; k++) {
      if (memcmp(cps[k], cp, 4) == 0) {
        all[i].cp_index = k;
        break;
      }
    }
  }
  if (!selected) out("%s setting any locale.", kName);

  char def_cp[4];
  int proc = 0;
  if (mode == 2) {
    out("%s: reading UMGLANGCP, UMGLNOCP:", kName);
    int stats[6] = {};
    // The stats order follows the lines printed below; the second table is read only when the
    // first succeeds, and the cache load only after both.
    int r = use_UMGLANGCP(cps, &pages, all, &langs, stats, writer);
    if (r == 0) r = use_UMGLNOCP(cps, &pages, all, &langs, stats, writer);
    out("  matches           :%3d", stats[0]);
    out("  language re-mapped:%3d", stats[1]);
    out("  languages added   :%3d", stats[2]);
    out("  code pages added  :%3d", stats[3]);
    out("  language ambiguous:%3d", stats[4]);
    out("  languages removed :%3d", stats[5]);
    if (r == 0) rscpLoadUmgCctlCacheW(writer);
    int fb = rscpumgGetFallBackCP(def_cp);
    // A non-zero fallback code is traced and the user's code page is taken instead.
    if (fb != 0) {
      out("  rscpumgGetFallBackCP -> %d", fb);
      rscpGetUserUsingCodePage(def_cp);
    }
  } else {
    out("%s uses TCP0D, TCPDB, TCP0C.", kName);
    KUV_UC lang = 'E';
    rscpGetDBLang(&lang);
    int i = 0;
    while (i < langs && all[i].language != static_cast<char>(lang)) i++;
    if (i == langs) out("Cannot find default language in list of %d languages", langs);
    // The default code page is that of the default language when its index is valid, else the
    // user's code page.
    if (i < langs && all[i].cp_index >= 0 && all[i].cp_index < pages && all[i].cp_index < cps_capacity)
      memcpy(def_cp, cps[all[i].cp_index], 4);
    else
      rscpGetUserUsingCodePage(def_cp);
  }

  if (def_cp4 != nullptr) memcpy(def_cp4, def_cp, 4);
  *cps_count = pages;
  *map_count = langs;
  int n = langs < map_capacity ? langs : map_capacity;
  if (n > 0) memcpy(map, all, sizeof all[0] * n);
  // Only entries copied into cps are stored, so the cache never claims more than the caller
  // received.
  int stored_pages = pages < cps_capacity ? pages : cps_capacity;
  return store(mode, proc, def_cp, cps, stored_pages, all, langs);
}

int GetDBMigrateCodePagesLangs8(KUV_UC (*cps)[4], int cps_capacity, int *cps_count, rscpMigLang_t *map,
                                int map_capacity, int *map_count, rscpLineWriter_t writer, int mode) {
  return GetDBMigrateCodePagesLangs9(nullptr, cps, cps_capacity, cps_count, map, map_capacity, map_count, writer,
                                     mode);
}

int GetDBMigrateCodePagesLangs7(KUV_UC (*cps)[4], int cps_capacity, int *cps_count, rscpMigLang_t *map,
                                int map_capacity, int *map_count, rscpLineWriter_t writer) {
  return GetDBMigrateCodePagesLangs9(nullptr, cps, cps_capacity, cps_count, map, map_capacity, map_count, writer, 0);
}

int GetDBMigrateCodePagesLangs(KUV_UC (*cps)[4], int cps_capacity, int *cps_count, rscpMigLang_t *map,
                               int map_capacity, int *map_count) {
  return GetDBMigrateCodePagesLangs9(nullptr, cps, cps_capacity, cps_count, map, map_capacity, map_count,
                                     rscpgt_get_trace(2), 0);
}

int use_UMGLANGCP(KUV_UC (*)[4], int *, rscpMigLang_t *, int *, int *, rscpLineWriter_t) { return 0; }
int use_UMGLNOCP(KUV_UC (*)[4], int *, rscpMigLang_t *, int *, int *, rscpLineWriter_t) { return 0; }

// Settings tables.

namespace {
constexpr const char kNoCctl[] = "no DB => no UMGCCTL";
constexpr const char kNoSetting[] = "no DB => no UMGSETTING(S)";

int recordTab(int rc, int location, int line, const char *text, const char *param) {
  return rscpe__error(rc, 'C', -1, kWhatTab, location, line, text, "CQB", param, -1, nullptr, 0);
}
} // namespace

// Records the missing table and passes the same text to the writer when there is one.
int rscpLoadUmgCctlCacheW(rscpLineWriter_t writer) {
  int rc = recordTab(RSCPEODATA, 2, __LINE__, kNoCctl, "UMGCCTL");
  if (writer != nullptr) writer(kNoCctl, static_cast<int>(strlen(kNoCctl)));
  return rc;
}

int rscpGetUmgCctlNoofCP(void) { return 0; }

int rscpGetUmgCctlLine(void *, void *, void *, void *, void *, void *, void *, int *count) {
  if (count != nullptr) *count = 1;
  return recordTab(RSCPENOOBJ, 3, __LINE__, kNoCctl, "UMGCCTL");
}

int rscpUmgCctlCPToMCObj(void *, int *, int) { return 0; }
int rscpUmgCctlCPToCPList(void *, int *, int) { return 0; }

void rscpUmgCctlStatistic(rscpLineWriter_t writer) {
  static const char kLine1[] = "As there is no database connect included in this module,";
  static const char kLine2[] = "  the cache for UMGCCTL is empty.";
  if (writer == nullptr) return;
  writer(kLine1, static_cast<int>(sizeof kLine1 - 1));
  writer(kLine2, static_cast<int>(sizeof kLine2 - 1));
}

// cp4 still gets the user's code page, while the result reports missing data.
int rscpumgGetFallBackCP(char *cp4) {
  fputs("rscpumgGetFallBackCP: If there is no database, then there is no table UMGCCTL.\n", stderr);
  rscpGetUserUsingCodePage(cp4);
  return recordTab(RSCPEODATA, 12, __LINE__, kNoSetting, "UMGSETTING(S)");
}

int rscpumgGetW9transSw(int *sw) {
  fputs("rscpumgGetW9transSw: If there is no database, then there is no table UMGCCTL.\n", stderr);
  if (sw != nullptr) *sw = 1;
  return recordTab(RSCPEODATA, 13, __LINE__, kNoSetting, "UMGSETTING(S)");
}

int rscpumgGetExportToSw(int *sw) {
  fputs("rscpumgGetExportToSw: If there is no database, then there is no table UMGCCTL.\n", stderr);
  if (sw != nullptr) *sw = 1;
  return recordTab(RSCPEODATA, 14, __LINE__, kNoSetting, "UMGSETTING(S)");
}

// flag is always 1; the result is that of the user code page call.
int rscpGetCPForImportFrom(char *cp4, unsigned char *flag) {
  int rc = rscpGetUserUsingCodePage(cp4);
  if (flag != nullptr) *flag = 1;
  return rc;
}

int rscpIsCPLikeSystemCP(const char *, unsigned char *like, unsigned char *undecided) {
  if (undecided != nullptr) *undecided = 1;
  if (like != nullptr) *like = 0;
  return 0;
}

// 0 when no conversion is needed. Otherwise an import code page with manufacturer 2 avoids
// conversion only when the system code page is decidedly alike, which rscpIsCPLikeSystemCP in this
// file never reports.
int rscpConvInImportFrom(const char *own_cp4, const char *import_cp4, void *) {
  int r = rscpWouldRfcConvert(own_cp4, import_cp4);
  if (r == 0) return 0;
  rscpF1CpInfo_t *entry = nullptr;
  if (rscpfac_ask_codepage(import_cp4, &entry) != 0 || entry == nullptr || entry->manufacturer != 2) return r;
  unsigned char like = 0, undecided = 1;
  if (rscpIsCPLikeSystemCP(own_cp4, &like, &undecided) == 0 && undecided == 0 && like == 1) return 0;
  return r;
}

// Broken multi-byte character.

namespace {
// The open light converter and its code page, shared by all callers under subst_mutex; it is
// reopened when the user's code page changes.
std::mutex subst_mutex;
rscpLObj_t subst_conv;
bool subst_open = false;
} // namespace

int rscpUcnSubstBrokenDBC(unsigned char *text, int n, unsigned char subst, int *count) {
  if (count != nullptr) *count = 0;
  // A last byte below 0x80 ends the check at once; count stays 0.
  if (n <= 0 || text[n - 1] < 0x80) return 0;
  char cp[4];
  rscpGetUserUsingCodePage(cp);
  std::lock_guard<std::mutex> lock(subst_mutex);
  if (subst_open && memcmp(subst_conv.cp, cp, 4) != 0) {
    rscpLFinish(&subst_conv);
    subst_open = false;
  }
  if (!subst_open) {
    // When the converter cannot be opened the result is 1 and nothing is overwritten.
    if (rscpLCreate(&subst_conv, cp) != 0) return 1;
    subst_open = true;
  }
  int at = 0;
  while (at < n) {
    int r = n - at;
    // Walks whole characters from the start; a byte whose length cannot be told is stepped over
    // singly.
    int len = rscpLLen(&subst_conv, text + at, r);
    if (len <= 0) {
      at++;
      continue;
    }
    // A character longer than the bytes left is cut: with n 5 and a two-byte start at the last
    // byte, one byte is overwritten and count is 1.
    if (len > r) {
      memset(text + at, subst, static_cast<size_t>(r));
      if (count != nullptr) *count = r;
      return 0;
    }
    at += len;
  }
  return 0;
}
