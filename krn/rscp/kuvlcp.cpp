// Text environment.
#include "krn/rscp/kuvlcp.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "base/kuvparam/kuvpar0.h"
#include "krn/ivra/runt/yxcglob.h"
#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscpeprt.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc2.h"
#include "krn/rscp/rscpmi.h"

uint64_t h_rscpsltq_ctype_query, h_rscpsltr_ctype_right, h_rscpsltw_ctype_wrong,
    h_rscpslcq_collate_query, h_rscpslcr_collate_right, h_rscpslcw_collate_wrong,
    h_rscpslts_ctype_set, h_rscpslcs_collate_set;

namespace {

// The three switches start at kUnknown (-1), meaning the profile parameter has not yet been read;
// computeSwitch replaces it with the computed 0 or 1 on first use.
constexpr int kUnknown = -1;
std::atomic<int> s_any_collate{kUnknown}, s_individual{kUnknown}, s_ignore{kUnknown};
// Set by kuvcpan_ivra_sysinfo_now and called with the locale name each time zttaptr->locale_name
// is written.
std::atomic<kuvLocaleCallback_t> s_callback{nullptr};

// The warning stamp and the assess counts.
std::mutex s_mutex;
// Stamp of the last "code page list empty" log; only its first 11 bytes are compared, so that log
// is written at most once per distinct stamp prefix.
char s_last_stamp[16];
// s_ignored counts every ignored text environment error; s_pass_over is how many of the next ones
// skip the error print and log. Both are guarded by s_mutex.
long s_ignored = 0;
long s_pass_over = 0;

// The counters are plain globals, so every increment goes through atomic_ref; relaxed order
// suffices because only the totals matter.
void count(uint64_t &c) { std::atomic_ref<uint64_t>(c).fetch_add(1, std::memory_order_relaxed); }

const char *param(const char *name) { return kuvgparam(name); }

// A language is unset when it is NUL or a blank.
bool langSet(KUV_UC c) { return c != 0 && c != ' '; }

// Blank-padded copy of at most n characters.
void fcpy(KUV_UC *dst, const char *src, size_t n) {
  // strnlen keeps the read within n even for an unterminated source, e.g. "1100" with n 4 fills
  // all four bytes and no blank.
  size_t len = strnlen(src, n);
  memcpy(dst, src, len);
  memset(dst + len, ' ', n - len);
}

// The n characters without trailing blanks, terminated (dst holds n + 1).
void zcpy(char *dst, const KUV_UC *src, size_t n) {
  while (n > 0 && (src[n - 1] == ' ' || src[n - 1] == 0)) --n;
  // Trailing blanks and NULs are dropped first, so a code page "41  " becomes "41"; dst needs n +
  // 1 bytes for the terminator.
  memcpy(dst, src, n);
  dst[n] = 0;
}

int computeSwitch(std::atomic<int> &sw, int (*fn)()) {
  // A racing thread may also see kUnknown and call fn again; later callers read the stored value
  // without calling fn.
  int v = sw.load(std::memory_order_acquire);
  if (v == kUnknown) {
    v = fn();
    sw.store(v, std::memory_order_release);
  }
  return v;
}

// A 64-byte system log block: text formatted into 50 bytes and padded to
// 53, the module name in 8 and the number in 3.
void syslogBlock(char kind, const char *key, const char *text, const char *number) {
  char block[65];
  // Layout of the 64 bytes: text in 0..49, blanks up to 52, "kuvlcp" at 53..58, number at 61..63,
  // e.g. " 2" at 61 and 62.
  memset(block, ' ', 64);
  block[64] = 0;
  size_t len = strnlen(text, 50);
  memcpy(block, text, len);
  memcpy(block + 53, "kuvlcp", 6);
  memcpy(block + 61, number, strnlen(number, 3));
  rscpHook_rslgwri2(kind, key, block);
}

// The allowed-code-page check with the retries that tell a changing list
// from a refusal. 0 when accepted, else 4.
int checkAllowed(const char *lang, const char *cp) {
  KUV_UC cp4[4];
  fcpy(cp4, cp, 4);
  char list[1024];
  memset(list, 0, sizeof list);
  // The -1 argument and the list contents are passed as they stand; RSCPEBUSY is taken as
  // acceptance just like 0.
  int rc = rscpcpa_codepage_allowed(cp4, list, -1);
  if (rc == 0 || rc == RSCPEBUSY) return 0;
  // n is the length of the first list read, capped at 406 so the retries below, which append " / "
  // and a second copy, stay inside the 1024 bytes.
  int n = static_cast<int>(strnlen(list, 406));
  char key = lang != nullptr ? *lang : ' ';
  // An empty or very short list (at most 4 characters) refused with RSCPEBADO gets a "list empty"
  // log, rate-limited through the stamp under s_mutex.
  if (n <= 4 && rc == RSCPEBADO) {
    char stamp[17] = {0};
    rscpHook_rslgtstamp(stamp);
    bool write = false;
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      if (memcmp(stamp, s_last_stamp, 11) != 0) {
        memcpy(s_last_stamp, stamp, 16);
        write = true;
      }
    }
    if (write) {
      char text[51];
      snprintf(text, sizeof text, "%c&%s&code page list empty&", key, cp);
      syslogBlock('k', "CPL", text, " 2");
    }
  }
  // Up to five more tries, each reading the list again behind " / " at the same place. A stable
  // list gives m = 2n + 3, e.g. n 10 gives 23; any other length, or a first list of at most 4
  // characters, writes the list and a "not stable" log with both lengths.
  for (int i = 0; i < 5; ++i) {
    memcpy(list + n, " / ", 4);
    rc = rscpcpa_codepage_allowed(cp4, list + n + 3, -1);
    int m = static_cast<int>(strnlen(list, sizeof list - 1));
    if (m != 2 * n + 3 || n <= 4) {
      rscpHook_rslgw1param(list, m, nullptr);
      char text[51];
      snprintf(text, sizeof text, "%c&%s&%d&%d&code page list not stable&", key, cp, n, m - n - 3);
      syslogBlock('k', "CPK", text, " 1");
    }
    if (rc == 0 || rc == RSCPEBUSY) return 0;
  }
  // 4 only after all six calls refused.
  return 4;
}

bool textSet(const char *s) { return s != nullptr && s[0] != 0; }

bool localeMatches(const char *got, const char *want) {
  return got != nullptr && strncmp(got, want, 255) == 0;
}

}  // namespace

int kuvcps__cp_set(const char *cp4) {
  bool blanks = true, zeros = true, nuls = true;
  for (int i = 0; i < 4; ++i) {
    blanks = blanks && cp4[i] == ' ';
    zeros = zeros && cp4[i] == '0';
    nuls = nuls && cp4[i] == 0;
  }
  // Four blanks, four '0' or four NULs count as no code page (0); any other mix, e.g. "0 00",
  // counts as set.
  return blanks || zeros || nuls ? 0 : 1;
}

int kuvvln__valid_locale_name(const char *locale) {
  if (locale == nullptr) return 0;
  // Reading at most 256 bytes tells a name of exactly 255 characters from a longer or unterminated
  // one, which is refused.
  size_t n = strnlen(locale, 256);
  if (n == 0 || n > 255) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = locale[i];
    // Letters, digits and _ . @ - only, so "de_DE.UTF-8" passes while "/tmp/x" or "../x" fail on
    // the slash.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '@' || c == '-';
    if (!ok) return 0;
  }
  return 1;
}

int kuvsac_set_any_collate(void) {
  return computeSwitch(s_any_collate, [] {
    const char *v = param("ivra/set_textenv/skip_all");
    // Unset parameter gives 1; otherwise 1 only when the value starts with '0'.
    return v == nullptr ? 1 : (v[0] == '0' ? 1 : 0);
  });
}

int kuvsil_set_individual_locale(void) {
  return computeSwitch(s_individual, [] {
    const char *v = param("ivra/set_textenv/skip_all");
    // Unset, or a value that strtol reads as 0 (including non-numeric text), gives 1.
    return v == nullptr || strtol(v, nullptr, 10) == 0 ? 1 : 0;
  });
}

int kuvitee_ignore_textenv_errors(void) {
  return computeSwitch(s_ignore, [] {
    const char *v = param("ivra/set_textenv/ignore_errors");
    // Unset gives 1 (ignore errors); a value starting with '0' gives 0.
    return v == nullptr ? 1 : (v[0] == '0' ? 0 : 1);
  });
}

int kuvmnc_MNLS_CONVERSION(void) { return 0; }
int kuvfc_FRONT_CONVERSION(void) { return 0; }

int kuvi1lcl_init1_lang_cp_loc(void) {
  static const char kName[] = "install/codepage/appl_server";
  const char *cp = param(kName);
  if (cp != nullptr) {
    // The profile code page is used only when it is exactly four digits; a longer value fails
    // because strnlen stops at 4 only when a fifth char follows is not checked.
    bool digits = strnlen(cp, 4) == 4;
    for (int i = 0; digits && i < 4; ++i) digits = cp[i] >= '0' && cp[i] <= '9';
    if (digits)
      SetProcessCodePageFromProfile(cp);
    else if (strncmp(cp, "kuvparam.c", 10) != 0)
      fprintf(stderr, "Profile parameter '%s' value '%s' format error.\n", kName, cp);
  }
  // Without the zcsa area the code page may still be set, but no language or locale is recorded.
  if (zcsaptr == nullptr) return 0;
  GetProcessCodePageR(zcsaptr->process_code_page);
  const char *v = param("zcsa/system_language");
  // A missing or empty parameter leaves the language as a blank, which langSet reads as unset.
  zcsaptr->system_language = v != nullptr && v[0] != 0 ? static_cast<KUV_UC>(v[0]) : ' ';
  v = param("zcsa/second_language");
  zcsaptr->second_language = v != nullptr && v[0] != 0 ? static_cast<KUV_UC>(v[0]) : ' ';
  v = param("ivra/locale_ctype");
  // Without ivra/locale_ctype the "C" locale is recorded.
  if (v == nullptr) v = "C";
  size_t n = strnlen(v, 255);
  memcpy(zcsaptr->locale_ctype, v, n);
  zcsaptr->locale_ctype[n] = 0;
  return 0;
}

int kuvi2lcl_init2_lang_cp_loc(void) {
  if (zttaptr != nullptr && zcsaptr != nullptr) {
    zttaptr->using_language = zcsaptr->system_language;
    GetProcessCodePageR(zttaptr->using_code_page);
    memcpy(zttaptr->locale_code_page, zttaptr->using_code_page, 4);
    // The full 256 bytes are copied and the last forced to NUL, so locale_name stays terminated
    // even if locale_ctype is not.
    memcpy(zttaptr->locale_name, zcsaptr->locale_ctype, 256);
    zttaptr->locale_name[255] = 0;
    if (kuvLocaleCallback_t cb = s_callback.load()) cb(zttaptr->locale_name);
  }
  // The values recorded above are then applied for real through kuvslcl_set_lang_cp_loc.
  return kuvrlcl_reinit_lang_cp_loc();
}

int kuvi3lcl_init3_lang_cp_loc(void) { return 0; }

int kuvslcl_set_lang_cp_loc(const char *lang, const char *cp, const char *locale_cp, const char *locale) {
  // Starts at 1, so locales are handled unless option 27 reports 0.
  uint32_t locales = 1;
  rscpgo_get_option(27, &locales);
  // 2 for missing input, 4 for a refused code page, 1 for a bad locale name or a setlocale
  // failure, 0 on success.
  if (lang == nullptr || !textSet(cp) || !textSet(locale_cp)) return 2;
  if (locales != 0 && !textSet(locale)) return 2;
  if (checkAllowed(lang, cp) != 0) return 4;
  if (locales != 0) {
    // Only a plain locale name reaches setlocale: a path or an odd text
    // would make the process load locale data from wherever it points.
    if (!kuvvln__valid_locale_name(locale)) return 1;
    // LC_COLLATE is set only when kuvsac_set_any_collate is on; LC_CTYPE is always set when
    // locales are handled.
    if (kuvsac_set_any_collate() == 1) {
      count(h_rscpslcs_collate_set);
      if (rscpHook_rstr_setlocale(LC_COLLATE, locale) == nullptr) return 1;
    }
    count(h_rscpslts_ctype_set);
    if (rscpHook_rstr_setlocale(LC_CTYPE, locale) == nullptr) return 1;
  }
  // The zttaptr record changes only after every check and setlocale succeeded, so a failure leaves
  // the previous values.
  if (zttaptr != nullptr) {
    zttaptr->using_language = static_cast<KUV_UC>(*lang);
    fcpy(zttaptr->using_code_page, cp, 4);
    fcpy(zttaptr->locale_code_page, locale_cp, 4);
    if (locales != 0) {
      size_t n = strnlen(locale, 255);
      memcpy(zttaptr->locale_name, locale, n);
      zttaptr->locale_name[n] = 0;
      if (kuvLocaleCallback_t cb = s_callback.load()) cb(zttaptr->locale_name);
    }
  }
  // Numeric formatting is reset to "C" after every successful set, whatever locale was chosen.
  rscpHook_rstr_setlocale(LC_NUMERIC, "C");
  return 0;
}

int kuvrlcl_reinit_lang_cp_loc(void) {
  if (zcsaptr == nullptr) return 2;
  char cp[5];
  GetProcessCodePage(cp);
  cp[4] = 0;
  // Only the first byte at lang is read, so the address of the one-character system language
  // serves as lang; both code pages are the process code page.
  return kuvslcl_set_lang_cp_loc(reinterpret_cast<const char *>(&zcsaptr->system_language), cp, cp,
                                 zcsaptr->locale_ctype);
}

int kuv1slcl_set_lang_cp_loc(const TEXTENV_DESCR *d) {
  return kuvslcl_set_lang_cp_loc(d->language, d->code_page, d->code_page, d->locale);
}

int kuv1tlcl_test_lang_cp_loc(const TEXTENV_DESCR *d) {
  if (zttaptr == nullptr) return 0;
  // 1 only when language, code page and locale name all match the record and setlocale reports the
  // wanted CTYPE (and COLLATE when any-collate is on); the counters record each query and its
  // outcome.
  if (zttaptr->using_language != static_cast<KUV_UC>(d->language[0])) return 0;
  if (memcmp(zttaptr->using_code_page, d->code_page, 4) != 0) return 0;
  if (strncmp(zttaptr->locale_name, d->locale, 255) != 0) return 0;
  count(h_rscpsltq_ctype_query);
  if (!localeMatches(rscpHook_rstr_setlocale(LC_CTYPE, nullptr), d->locale)) {
    count(h_rscpsltw_ctype_wrong);
    return 0;
  }
  count(h_rscpsltr_ctype_right);
  if (kuvsac_set_any_collate() == 0) return 1;
  count(h_rscpslcq_collate_query);
  if (!localeMatches(rscpHook_rstr_setlocale(LC_COLLATE, nullptr), d->locale)) {
    count(h_rscpslcw_collate_wrong);
    return 0;
  }
  count(h_rscpslcr_collate_right);
  return 1;
}

int kuv1alcl_assess_lang_cp_loc(const TEXTENV_DESCR *d) {
  // A matching environment skips setlocale entirely.
  if (kuv1tlcl_test_lang_cp_loc(d) == 1) return 0;
  int rc = kuv1slcl_set_lang_cp_loc(d);
  // Failures are returned as they are unless errors are ignored; ignored ones are still returned
  // with the same code.
  if (rc == 0 || kuvitee_ignore_textenv_errors() == 0) return rc;
  long ignored;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    ignored = ++s_ignored;
    if (s_pass_over > 0) {
      --s_pass_over;
      return rc;
    }
    // The print is throttled by count: up to the 6th ignored error each prints; after that 20,
    // then 50 past 50, then 1000 past 1000 are passed over. E.g. the 7th prints and sets 20, so
    // the 8th to 27th are silent and the 28th prints again.
    s_pass_over = ignored > 1000 ? 1000 : ignored > 50 ? 50 : ignored > 6 ? 20 : 0;
  }
  rscpErrInfo_t *rec = rscple_last_error();
  rscpLineWriter_t writer = rscpgt_get_trace(1);
  rscpep2_err_print2(rec, writer);
  rscpep3_err_print3(rec);
  char text[200];
  int n = snprintf(text, sizeof text, "%.15s&%.5s&%.80s&%ld&", d->language, d->code_page, d->locale, ignored);
  if (n < 0) n = 0;
  if (n >= static_cast<int>(sizeof text)) n = sizeof text - 1;
  char block[65];
  memset(block, ' ', 64);
  block[64] = 0;
  // The log block takes at most the first 64 characters of the text; the trace line then gets the
  // whole text plus a fixed suffix.
  memcpy(block, text, n < 64 ? n : 64);
  rscpHook_rslgwri2(' ', "CPM", block);
  snprintf(text + n, sizeof text - n, "TEXTENV IVRA error ignored");
  if (writer != nullptr) writer(text, static_cast<int>(strlen(text)));
  return rc;
}

int kuvtlcl_test_lang_cp_loc(void) {
  if (zttaptr == nullptr || zcsaptr == nullptr) return 0;
  int bits = 0;
  // Bit 1 language, 2 code page, 4 locale differ from the system values; all three differing gives
  // 7.
  if (zttaptr->using_language != zcsaptr->system_language) bits |= 1;
  if (memcmp(zttaptr->using_code_page, GetProcessCodePageU(), 4) != 0) bits |= 2;
  if (strncmp(zttaptr->locale_name, zcsaptr->locale_ctype, 255) != 0) bits |= 4;
  return bits;
}

int kuvclcl_cur_lang_cp_loc(char *lang, char *cp5, char *locale256, char *front_cp5) {
  // Without zttaptr the language, code page and locale outputs are left unchanged.
  if (zttaptr != nullptr) {
    if (lang != nullptr) *lang = static_cast<char>(zttaptr->using_language);
    if (cp5 != nullptr) zcpy(cp5, zttaptr->using_code_page, 4);
    if (locale256 != nullptr) {
      size_t n = strnlen(zttaptr->locale_name, 255);
      memcpy(locale256, zttaptr->locale_name, n);
      locale256[n] = 0;
    }
  }
  if (front_cp5 != nullptr) {
    if (spaptr != nullptr)
      zcpy(front_cp5, spaptr->front_code_page, 4);
    else
      front_cp5[0] = 0;
  }
  return 0;
}

int kuvsl__set_lang_only(const char *lang) {
  if (zttaptr != nullptr && lang != nullptr) zttaptr->using_language = static_cast<KUV_UC>(*lang);
  return 0;
}

int kuvcpan_ivra_sysinfo_now(kuvLocaleCallback_t cb) {
  // A null cb keeps the stored callback, so this also just reruns the current one; 0 when none is
  // stored or zttaptr is missing.
  if (cb != nullptr) s_callback.store(cb);
  kuvLocaleCallback_t now = s_callback.load();
  if (now == nullptr || zttaptr == nullptr) return 0;
  return now(zttaptr->locale_name);
}

int rscpGetASLang(char *lang1) {
  if (zcsaptr != nullptr && langSet(zcsaptr->system_language)) {
    *lang1 = static_cast<char>(zcsaptr->system_language);
    return 0;
  }
  *lang1 = 'E';
  return RSCPENOOBJ;
}

int rscpGet2ndLang(char *lang1) {
  if (zcsaptr != nullptr) {
    if (langSet(zcsaptr->second_language)) {
      *lang1 = static_cast<char>(zcsaptr->second_language);
      return 0;
    }
    if (langSet(zcsaptr->system_language)) {
      *lang1 = zcsaptr->system_language == 'E' ? 'D' : 'E';
      return 0;
    }
  }
  *lang1 = 'E';
  return RSCPENOOBJ;
}

int rscpGetUserLoginLang(char *lang1) {
  if (zttaptr != nullptr && zttaptr->user_area != nullptr && langSet(zttaptr->user_area->login_language)) {
    *lang1 = static_cast<char>(zttaptr->user_area->login_language);
    return 0;
  }
  // The system language is given as the fallback, but the result is still RSCPENOOBJ.
  if (zcsaptr != nullptr && langSet(zcsaptr->system_language)) {
    *lang1 = static_cast<char>(zcsaptr->system_language);
    return RSCPENOOBJ;
  }
  *lang1 = 'E';
  return RSCPENOOBJ;
}

int rscpGetUserUsingLang(char *lang1) {
  if (zttaptr != nullptr && langSet(zttaptr->using_language)) {
    *lang1 = static_cast<char>(zttaptr->using_language);
    return 0;
  }
  // Falls back through the login language to the system language or 'E'; RSCPENOOBJ whatever the
  // fallback found.
  rscpGetUserLoginLang(lang1);
  return RSCPENOOBJ;
}

int rscpGetUserLoginCodePage(char *cp4) {
  if (zttaptr != nullptr && zttaptr->user_area != nullptr &&
      kuvcps__cp_set(reinterpret_cast<const char *>(zttaptr->user_area->login_code_page))) {
    memcpy(cp4, zttaptr->user_area->login_code_page, 4);
    return 0;
  }
  GetProcessCodePageR(cp4);
  return RSCPENOOBJ;
}

int rscpGetUserUsingCodePage(char *cp4) {
  if (zttaptr != nullptr && kuvcps__cp_set(reinterpret_cast<const char *>(zttaptr->using_code_page))) {
    memcpy(cp4, zttaptr->using_code_page, 4);
    return 0;
  }
  rscpGetUserLoginCodePage(cp4);
  return RSCPENOOBJ;
}

int rscpGetUserFrontCodePage(char *cp4) {
  if (cp4 == nullptr) return RSCPENOOBJ;
  if (spaptr == nullptr) {
    memset(cp4, ' ', 4);
    return RSCPENOOBJ;
  }
  memcpy(cp4, spaptr->front_code_page, 4);
  // The front code page is copied even when unset, with RSCPENOOBJ then.
  return kuvcps__cp_set(cp4) ? 0 : RSCPENOOBJ;
}

int rscpGetLangEnglishOnly(char *field, int n) {
  if (n <= 0) return RSCPETOOLONG;
  // The field is blank-filled with 'E' first; RSCPENOOBJ is returned even then, and n of 0 or less
  // gives RSCPETOOLONG without writing.
  memset(field, ' ', static_cast<size_t>(n));
  field[0] = 'E';
  return RSCPENOOBJ;
}

int rscpGetASLoginLangList(char *field, int n) { return rscpGetLangEnglishOnly(field, n); }

int rscpIsLangASLogin(const char *lang) {
  char list[256];
  int rc = rscpGetASLoginLangList(list, sizeof list);
  // RSCPENOOBJ alone counts as success here; the scan stops at the first blank, so with the
  // English-only list only 'E' gives 1.
  if ((rc & ~RSCPENOOBJ) != 0 || list[0] == ' ') return 0;
  for (char c : list) {
    if (c == ' ') break;
    if (c == *lang) return 1;
  }
  return 0;
}

// Fixed answers: lists report 1 without writing, and no language counts as loaded or allowed.
int rscpGetLoadedLangList(char *, int) { return 1; }
int rscpGetAllowedLangList(char *, int) { return 1; }
int rscpIsLangLoaded(const char *) { return 0; }
int rscpIsLangAllowed(const char *) { return 0; }

int SaveCodePageAfterLogin(void) {
  if (spauptr != nullptr && zttaptr != nullptr) {
    // Both the login and the saved code page take the current using code page.
    memcpy(spauptr->login_code_page, zttaptr->using_code_page, 4);
    memcpy(spauptr->saved_code_page, zttaptr->using_code_page, 4);
  }
  return 0;
}

// Puts every switch, the callback, the stamp, the ignore counts and all eight counters back to
// their start values.
void kuvlcp__reset_for_test() {
  s_any_collate = kUnknown;
  s_individual = kUnknown;
  s_ignore = kUnknown;
  s_callback = nullptr;
  std::lock_guard<std::mutex> lock(s_mutex);
  memset(s_last_stamp, 0, sizeof s_last_stamp);
  s_ignored = 0;
  s_pass_over = 0;
  for (uint64_t *c : {&h_rscpsltq_ctype_query, &h_rscpsltr_ctype_right, &h_rscpsltw_ctype_wrong,
                      &h_rscpslcq_collate_query, &h_rscpslcr_collate_right, &h_rscpslcw_collate_wrong,
                      &h_rscpslts_ctype_set, &h_rscpslcs_collate_set})
    std::atomic_ref<uint64_t>(*c).store(0);
}
