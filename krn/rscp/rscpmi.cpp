// Cache queries.
#include "krn/rscp/rscpmi.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmm.h"
#include "krn/rscp/rscpsca7.h"
#include "krn/rscp/kuvlcp.h"
#include "krn/rscp/rscpmc2.h"

// Answers queries against the shared conversion-cache header. Most queries fetch the header and
// pass it through refresh. Refresh compares the query's own generation counter with the cache's
// reorganisation version. When the two differ, it runs the reorganisation check and takes the
// block address again before any field is read. Failures are recorded through rscpe__error, and
// several queries answer with fixed values (code page 1100 or 4000, language E) when the cache is
// missing or stale.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpmi.cpp#1 $ , withTHREAD_SAFE";

namespace {

// The generation each refreshing query saw last; converting threads of all
// callers share them.
struct Seen {
  // Starts at -1, so a query's first refresh runs the check unless the version is -1. Relaxed
  // order: the value only decides whether the check runs.
  std::atomic<int> v{-1};
};
// One counter per query, so each query tracks the generation it last saw on its own.
Seen s_allowed, s_dbcps, s_mixed, s_legacy, s_formatting, s_utf8gui, s_rtl, s_bidi, s_indic, s_cfont, s_mbcp;

// Static arrays, so the pointers the code page queries return stay valid after they return; none
// is NUL-terminated.
const KUV_UC kCp1100[4] = {'1', '1', '0', '0'};
const KUV_UC kCp4102[4] = {'4', '1', '0', '2'};
const KUV_UC kCp4000[4] = {'4', '0', '0', '0'};

// 0 when the cache is there and fresh; the code of the check otherwise.
// `*h` is the header to read (null without a cache).
int refresh(Seen &seen, rscpCCC_t **h) {
  // A missing block is not an error here: the result is 0 with `*h` null, so every caller must
  // test `h` as well as the code.
  char *block = rscpmpGet();
  *h = reinterpret_cast<rscpCCC_t *>(block);
  if (block == nullptr) return 0;
  // Works on a local copy. The shared generation moves only after a successful check, so a failed
  // check runs again on the next call.
  int v = seen.v.load(std::memory_order_relaxed);
  int rc = rscpcwr__check_and_wait_for_reorg(&block, &v);
  if (rc != 0) return rc;
  seen.v.store(v, std::memory_order_relaxed);
  *h = reinterpret_cast<rscpCCC_t *>(block);
  return 0;
}

int noShm(int errmask) {
  return rscpe__error(RSCPETOOLONG, 'C', errmask, kWhat, 1, __LINE__, "Still no shm for CCC", "F44", nullptr, 0,
                      nullptr, 0);
}

// Reads one int32 field through a member pointer; for example, rscpuga_utf8_gui_allowed reads
// utf8gui. On every failure path `*out` is set to 0.
int setting(Seen &seen, int *out, int32_t rscpCCC_t::*field) {
  rscpCCC_t *h;
  // Tested first because refresh returns 0 with a null header when there is no cache; that case
  // must still record the no-shm error.
  if (rscpmpGet() == nullptr) {
    *out = 0;
    return noShm(-1);
  }
  int rc = refresh(seen, &h);
  if (rc != 0 || h == nullptr) {
    *out = 0;
    return rc != 0 ? rc : noShm(-1);
  }
  *out = h->*field;
  return 0;
}

int notInit(int errmask) {
  return rscpe__error(RSCPEBUSY, 'C', errmask, kWhat, 2, __LINE__, "Shared mem CCC not yet initialized", "CP6",
                      "CCC not yet initialized", -1, nullptr, 0);
}

// Clamps the stored count to RSCPMC_DB_CPS, so a larger count cannot index past db_cps.
int dbCount(const rscpCCC_t *h) { return h->db_cp_count < RSCPMC_DB_CPS ? h->db_cp_count : RSCPMC_DB_CPS; }

bool listUsable(const rscpCCC_t *h, const rscpCCCLangList_t &l) {
  // Only a built list (state 2) with a nonzero offset and length that ends within the block's
  // length is read.
  return l.state == 2 && l.pos != 0 && l.len != 0 && l.pos + l.len <= h->length;
}

// A field of n from a source of len: copied and blank-padded, or cut.
// Returns 1 when something was cut.
int copyField(KUV_UC *field, int n, const char *src, int len, bool *cut_nonblank) {
  // With n=4, "DE" gives "DE  " and 0. With n=2, "DEF " gives "DE" and 1, and cut_nonblank is true
  // because 'F' was cut; trailing blanks alone would leave it false. The field is never
  // terminated.
  if (len <= n) {
    memcpy(field, src, static_cast<size_t>(len));
    memset(field + len, ' ', static_cast<size_t>(n - len));
    if (cut_nonblank) *cut_nonblank = false;
    return 0;
  }
  memcpy(field, src, static_cast<size_t>(n));
  if (cut_nonblank) {
    *cut_nonblank = false;
    for (int i = n; i < len; ++i)
      if (src[i] != ' ') *cut_nonblank = true;
  }
  return 1;
}

}  // namespace

int rscpcwr__check_and_wait_for_reorg(char **block, int *seen) {
  // Equal generations return at once without calling the check.
  if (*seen == rscpgrv__get_reorg_version()) return 0;
  bool traced = rscph__rstr_on() != 0;
  char context[64];
  if (traced) rscpHook_rstrwefb__("rscpmreorg", context);
  // Counts this thread as inside the check for as long as it runs; the trace hooks bracket the
  // same span.
  h_ccc_during_reorg.fetch_add(1);
  int rc = rscpnr__need_reorg(0, -1);
  h_ccc_during_reorg.fetch_sub(1);
  if (traced) rscpHook_rstrwlfb__(context);
  if (rc != 0) return rc;
  *block = rscpmpGet();
  *seen = rscpgrv__get_reorg_version();
  return 0;
}

int rscpcpa_codepage_allowed(const KUV_UC *cp4, char *list, int p_errmask) {
  RscpCallTrace trace("rscpcpa_codepage_allowed");
  // The list grows as code pages are passed over. With db_cps {"1100","4103"} and cp4 "4103", it
  // ends as "1100." and the result is 0. Without a match it holds every code page.
  if (list != nullptr) strcpy(list, ".");
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) return trace.Return(notInit(p_errmask));
  // Refreshes only when the header's layout differs from RSCPMC_LAYOUT_READ; otherwise the header
  // is read as it stands.
  if (h->layout_version != RSCPMC_LAYOUT_READ) {
    int rc = refresh(s_allowed, &h);
    if (rc != 0) return trace.Return(rc);
    if (h == nullptr) return trace.Return(notInit(p_errmask));
  }
  int n = dbCount(h);
  // No database code pages returns RSCPEBADO without recording an error.
  if (n == 0) return trace.Return(RSCPEBADO);
  for (int i = 0; i < n; ++i) {
    if (memcmp(cp4, h->db_cps[i], 4) == 0) return trace.Return(0);
    if (list != nullptr) {
      memcpy(list + 4 * i, h->db_cps[i], 4);
      strcpy(list + 4 * i + 4, ".");
    }
  }
  return trace.Return(rscpe__error(RSCPENOOBJ, 'C', p_errmask, kWhat, 3, __LINE__, "code page not allowed", "CP3",
                                   reinterpret_cast<const char *>(cp4), 4, "&TCPDB&", -1));
}

int rscpGetDBCodePages(KUV_UC (*cps)[4], int capacity, int *count) {
  RscpCallTrace trace("rscpGetDBCodePages");
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) {
    *count = 0;
    return trace.Return(notInit(-1));
  }
  int rc = refresh(s_dbcps, &h);
  if (rc != 0) return trace.Return(rc);
  if (h == nullptr) {
    *count = 0;
    return trace.Return(notInit(-1));
  }
  int n = dbCount(h);
  // A negative capacity copies nothing. With 5 code pages and capacity 3, three are copied,
  // `*count` is 3, and RSCPETOOLONG is recorded with the full count.
  if (capacity < 0) capacity = 0;
  int copy = n > capacity ? capacity : n;
  for (int i = 0; i < copy; ++i) memcpy(cps[i], h->db_cps[i], 4);
  *count = copy;
  if (n > copy) {
    char p[32];
    snprintf(p, sizeof p, "%ld code pages", static_cast<long>(n));
    return trace.Return(rscpe__error(RSCPETOOLONG, 'C', -1, kWhat, 4, __LINE__, "Too many code pages for output",
                                     "CP8", p, -1, "&", -1));
  }
  return trace.Return(0);
}

int kuvcpm_codepages_mixed(void) {
  rscpCCC_t *h;
  // Any failure counts as not mixed; the result is 1 only for two or more database code pages.
  if (rscpmpGet() == nullptr || refresh(s_mixed, &h) != 0 || h == nullptr) return 0;
  return dbCount(h) > 1 ? 1 : 0;
}

const KUV_UC *rscpGetLegacyCodePage(void) {
  static const char kNoCache[] = "rscpGetLegacyCodePage: CP 1100 fallback due to uninitialized CCC cache.\n";
  static const char kNoReorg[] = "rscpGetLegacyCodePage: CP 1100 fallback due to failed reorg check.\n";
  rscpCCC_t *h;
  if (rscpmpGet() == nullptr) {
    rscptf2__trace_function(kNoCache, sizeof kNoCache - 1);
    return kCp1100;
  }
  if (refresh(s_legacy, &h) != 0 || h == nullptr) {
    rscptf2__trace_function(kNoReorg, sizeof kNoReorg - 1);
    return kCp1100;
  }
  // A field of only blanks or NULs means no legacy code page is set, so 1100 is returned.
  bool blank = true;
  for (char c : h->legacy_cp)
    if (c != ' ' && c != 0) blank = false;
  return blank ? kCp1100 : reinterpret_cast<const KUV_UC *>(h->legacy_cp);
}

const KUV_UC *rscpGetFormattingCodePage(void) {
  rscpCCC_t *h;
  // No header field is read: 4102 whenever the cache is present and fresh, else 4000.
  if (rscpmpGet() == nullptr || refresh(s_formatting, &h) != 0 || h == nullptr) return kCp4000;
  return kCp4102;
}

// Each switch query reads its own header field with its own generation counter.
int rscpuga_utf8_gui_allowed(int *value) { return setting(s_utf8gui, value, &rscpCCC_t::utf8gui); }
int rscpuga_rtl_in_ltr_allowed(int *value) { return setting(s_rtl, value, &rscpCCC_t::rtlinltr); }
int rscpbcf_bidi_ctrl_filter(int *value) { return setting(s_bidi, value, &rscpCCC_t::bidi_ctrl_filter); }
int rscppin_print_indic_digits(int *value) { return setting(s_indic, value, &rscpCCC_t::print_indic_digits); }
int rscpccv_cfont_cache_version(int *value) { return setting(s_cfont, value, &rscpCCC_t::cfont_cache_version); }

int rscpGetDBLang(KUV_UC *lang1) {
  rscpCCC_t *h = rscpccc__header();
  // A NUL or blank default language counts as unset.
  if (h != nullptr && h->def_language != 0 && h->def_language != ' ') {
    *lang1 = static_cast<KUV_UC>(h->def_language);
    return 0;
  }
  // 'E' is preset before the application-server language is asked. The result stays RSCPENOOBJ
  // even though a language is returned.
  char l = 'E';
  rscpGetASLang(&l);
  *lang1 = static_cast<KUV_UC>(l);
  return RSCPENOOBJ;
}

int rscpGetPossibleLangListLen(void) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) return 0;
  // State 0 means the list was never built. After building, the header is fetched again; an
  // unusable list gives length 0.
  if (h->inst_langs.state == 0) {
    rscpiipl__init_inst_processed_lang();
    h = rscpccc__header();
    if (h == nullptr) return 0;
  }
  return listUsable(h, h->inst_langs) ? h->inst_langs.len : 0;
}

int rscpGetPossibleLangList(KUV_UC *field, int n) {
  if (n < 0) n = 0;
  rscpCCC_t *h = rscpccc__header();
  if (h != nullptr && h->inst_langs.state == 0) {
    rscpiipl__init_inst_processed_lang();
    h = rscpccc__header();
  }
  // Falls back to the one-language list "E" when there is no usable list. RSCPETOOLONG means
  // nonblank characters were cut.
  const char *src = "E";
  int len = 1;
  if (h != nullptr && listUsable(h, h->inst_langs)) {
    src = reinterpret_cast<const char *>(h) + h->inst_langs.pos;
    len = h->inst_langs.len;
  }
  bool cut_nonblank = false;
  copyField(field, n, src, len, &cut_nonblank);
  return cut_nonblank ? RSCPETOOLONG : 0;
}

int rscpIsLangPossible(KUV_UC key) {
  KUV_UC field[256];
  // Any error, including a cut list, answers 0. The scan stops at the first blank, because the
  // list is blank-padded.
  if (rscpGetPossibleLangList(field, sizeof field) != 0) return 0;
  for (KUV_UC c : field) {
    if (c == ' ') break;
    if (c == key) return 1;
  }
  return 0;
}

int rscpGetSysLoginLangList(KUV_UC *field, int n) {
  if (n < 0) n = 0;
  rscpCCC_t *h = rscpccc__header();
  // Unlike the possible-language list, this list is never built on demand; an unusable one gives
  // the English-only list.
  if (h != nullptr && listUsable(h, h->logon_langs)) {
    const char *src = reinterpret_cast<const char *>(h) + h->logon_langs.pos;
    return copyField(field, n, src, h->logon_langs.len, nullptr) ? RSCPETOOLONG : 0;
  }
  return rscpGetLangEnglishOnly(reinterpret_cast<char *>(field), n);
}

int rscpiGetMBCodePageForLanguage(KUV_UC key, KUV_UC *cp4, char *locale, int country_mode) {
  auto fallback = [&] {
    rscpGetUserUsingCodePage(reinterpret_cast<char *>(cp4));
    if (locale != nullptr) locale[0] = 0;
  };
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) {
    fallback();
    return noShm(-1);
  }
  // Wraps for keys below blank, as the range check expects.
  unsigned ix = static_cast<unsigned>(UcToA7(key) - 32);
  // Modes 1 and 2 neither refresh nor build. An unbuilt map is refused with RSCPEBUSY, and cp4 and
  // locale are left untouched.
  if (country_mode == 1 || country_mode == 2) {
    if (h->lang_map_state != 2)
      return rscpe__error(RSCPEBUSY, 'C', -1, kWhat, 5, __LINE__, "rscpiGetMBCodePageForLanguage recursive", "F44",
                          nullptr, 0, nullptr, 0);
  } else {
    int rc = refresh(s_mbcp, &h);
    if (rc == 0 && h == nullptr) rc = noShm(-1);
    // Builds the map when refresh succeeded but the map is not ready, then fetches the header
    // again.
    if (rc == 0 && h->lang_map_state != 2) {
      rc = rscpiipl__init_inst_processed_lang();
      h = rscpccc__header();
    }
    if (rc != 0) {
      fallback();
      return rc;
    }
  }
  // Keys 32..127 map to entries 0..95; for example, 'E' (69) reads entry 37.
  if (ix >= 96) {
    fallback();
    return rscpe__error(RSCPETOOLONG, 'C', -1, kWhat, 6, __LINE__, "langMBCPMap: illegal language", "F44", nullptr,
                        0, nullptr, 0);
  }
  // Entry: code page index (1-based), status, locale offset (16 bits each
  // after the first two bytes).
  const uint8_t *e = h->lang_map[ix];
  int cp_ix = e[0];
  uint32_t loc_pos;
  memcpy(&loc_pos, e + 4, sizeof loc_pos);
  if (locale != nullptr) {
    locale[0] = 0;
    // A locale offset outside the block gives an empty locale. The copy is capped at 255
    // characters, so the 256-byte buffer stays terminated.
    if (loc_pos != 0 && loc_pos < h->length) {
      const char *src = reinterpret_cast<const char *>(h) + loc_pos;
      size_t n = strnlen(src, h->length - loc_pos);
      if (n > 255) n = 255;
      memcpy(locale, src, n);
      locale[n] = 0;
    }
  }
  // Code page index 0 means no code page is assigned. The user's code page is returned with the
  // map's locale kept, but the key is still recorded as an error.
  if (cp_ix == 0) {
    char saved[256];
    if (locale != nullptr) strcpy(saved, locale);
    rscpGetUserUsingCodePage(reinterpret_cast<char *>(cp4));
    if (locale != nullptr) strcpy(locale, saved);
    char p[2] = {static_cast<char>(key), 0};
    return rscpe__error(RSCPETOOLONG, 'C', -1, kWhat, 7, __LINE__, "langMBCPMap: no c.p. assigned", "F44", p, 1,
                        "&", -1);
  }
  // The index is 1-based, so entry 1 reads mb_cps[0]; it must stay below both mb_cp_count and 30.
  if (cp_ix - 1 >= h->mb_cp_count || cp_ix - 1 >= 30) {
    rscpGetUserUsingCodePage(reinterpret_cast<char *>(cp4));
    return rscpe__error(RSCPETOOLONG, 'C', -1, kWhat, 8, __LINE__, "langMBCPMap invalid", "F44", nullptr, 0,
                        nullptr, 0);
  }
  memcpy(cp4, h->mb_cps[cp_ix - 1], 4);
  return 0;
}

int rscpGetMBCodePageForLanguage(KUV_UC key, KUV_UC *cp4, char *locale) {
  // Both public names resolve in mode 0, so they refresh and may build the map.
  return rscpiGetMBCodePageForLanguage(key, cp4, locale, 0);
}
int rscpGetCodePageForLanguage(KUV_UC key, KUV_UC *cp4, char *locale) {
  return rscpiGetMBCodePageForLanguage(key, cp4, locale, 0);
}
int rscpiGetCodePageForLanguage(KUV_UC key, KUV_UC *cp4, char *locale, int country_mode) {
  return rscpiGetMBCodePageForLanguage(key, cp4, locale, country_mode);
}

int get2022ByIx(int ix, int *strt_len, const char **strt, int *back_len, const char **back) {
  rscpCCC_t *h = rscpccc__header();
  // The unsigned cast also rejects negative indices. On success the outputs point into the header
  // rather than into copies; on 0 they are untouched.
  if (h == nullptr || static_cast<unsigned>(ix) > 9 || ix >= h->noof_2022) return 0;
  const rscpCCC2022Pair_t &p = h->pairs_2022[ix];
  *strt_len = p.strt_len;
  *strt = p.strt;
  *back_len = p.back_len;
  *back = p.back;
  return 1;
}

int get2022IxBySi(int back_len, const char *back) {
  rscpCCC_t *h = rscpccc__header();
  // A length above RSCPMC_2022_LEN cannot match any pair and gives -1.
  if (h == nullptr || back_len < 0 || back_len > RSCPMC_2022_LEN) return -1;
  // Returns the first pair whose back sequence matches in length and bytes.
  int n = h->noof_2022 < RSCPMC_2022_PAIRS ? h->noof_2022 : RSCPMC_2022_PAIRS;
  for (int i = 0; i < n; ++i) {
    const rscpCCC2022Pair_t &p = h->pairs_2022[i];
    if (p.back_len == back_len && memcmp(p.back, back, static_cast<size_t>(back_len)) == 0) return i;
  }
  return -1;
}

int get2022IxBy2022(int strt_len, const char *strt, int back_len, const char *back) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr || strt_len < 0 || strt_len > RSCPMC_2022_LEN || back_len < 0 || back_len > RSCPMC_2022_LEN)
    return -1;
  int n = h->noof_2022 < RSCPMC_2022_PAIRS ? h->noof_2022 : RSCPMC_2022_PAIRS;
  for (int i = 0; i < n; ++i) {
    const rscpCCC2022Pair_t &p = h->pairs_2022[i];
    // Both the start and back sequences must match in length and bytes; the first such pair wins.
    if (p.strt_len == strt_len && p.back_len == back_len &&
        memcmp(p.strt, strt, static_cast<size_t>(strt_len)) == 0 &&
        memcmp(p.back, back, static_cast<size_t>(back_len)) == 0)
      return i;
  }
  return -1;
}
