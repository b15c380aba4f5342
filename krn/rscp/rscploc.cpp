// Code page and locale selection.
#include "krn/rscp/rscploc.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "krn/ivra/runt/yxcglob.h"
#include "krn/rscp/kuvlcp.h"
#include "krn/rscp/rscpc.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpf21.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmi.h"

// kWhat tags the user trace and the errors of a failed switch; kWhatA tags the errors of the
// locale table and TCP09 lookups.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscploc.cpp#1 $ , withTHREAD_SAFE";
static const char kWhatA[] = "@(#) $Id: //krn/rscp/rscploca.cpp#1 $ , withTHREAD_SAFE";

namespace {

// The remembered outcome of the last switch and the old-cache switch.
std::mutex s_mutex;
// Language and result remembered by the last set call, guarded by s_mutex like the fields below
// it.
char s_lang = 0;
// Code page seen on the first set call; remember never changes it, only the reset does.
char s_cp[5] = {0};
// 777 means nothing remembered yet: the next set call seeds language, code page and result 0 from
// the current text environment.
int s_result = 777;
// 2 means the oldcache parameter is unread; it then becomes 1 when the value starts with '1', 'Y'
// or 'y', else 0.
int s_oldcache = 2;

// The n characters without trailing blanks, terminated (dst holds n + 1).
void zcpy(char *dst, const char *src, size_t n) {
  // strnlen stops at a NUL inside the n characters; blanks are then cut from the end, so "E1  "
  // with n 4 gives "E1".
  n = strnlen(src, n);
  while (n > 0 && src[n - 1] == ' ') --n;
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Blank-padded copy of at most n characters.
void fcpy(char *dst, const char *src, size_t n) {
  // len never exceeds n, so the blank fill is never negative; dst gets no terminator, e.g. "DE"
  // with n 3 becomes "DE ".
  size_t len = strnlen(src, n);
  memcpy(dst, src, len);
  memset(dst + len, ' ', n - len);
}

void userTrace(const char *text) { rscpHook_rstrw2usrU(1, kWhat, __LINE__, text, static_cast<int>(strlen(text))); }

void remember(char lang, int result) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_lang = lang;
  s_result = result;
}

// Switches to what the get operation finds; the switch's code.
int trySwitch(const char *lang, int lookup_mode, int p_errmask, int country_mode, char *param, size_t size) {
  // cp is passed both as copied and as is; param then shows the language, the copy, up to 50
  // locale characters and cp, each followed by '&', for the error text.
  char cp[5], locale[256];
  rscpclg__codepage_and_locale_get(lang, lookup_mode, cp, locale, p_errmask, country_mode);
  char cpcopy[5];
  memcpy(cpcopy, cp, sizeof cp);
  int rc = kuvslcl_set_lang_cp_loc(lang, cpcopy, cp, locale);
  snprintf(param, size, "%.*s&%.*s&%.50s&%.*s&", 1, lang, 4, cpcopy, locale, 4, cp);
  return rc;
}

}  // namespace

// Trims the blank-padded key fields into terminated strings for the reader, holds the file lock
// from init to finish on both paths, and writes the found row back blank padded.
int rscps0c__select_from_TCP0C(rscpTCP0C_t *rec, int p_errmask) {
  char os[17], lang[2], country[4], modifier[9];
  zcpy(os, rec->os, 16);
  lang[0] = rec->language;
  lang[1] = 0;
  zcpy(country, rec->country, 3);
  zcpy(modifier, rec->modifier, 8);
  rscpf2lk__lock();
  int rc = rscpf21_InitTCP0C("TCP0C.DAT", os, lang, country, modifier, nullptr);
  // errno is taken right after the init call, before later calls can change it, and goes into the
  // error's parameter.
  int err = errno;
  char *l = nullptr, *c = nullptr, *m = nullptr, *cp = nullptr, *loc = nullptr;
  if (rc == 0) rc = rscpf2r_ReadTCP0C(&l, &c, &m, &cp, &loc);
  if (rc == 0) {
    if (l != nullptr) rec->language = l[0];
    if (c != nullptr) fcpy(rec->country, c, 3);
    if (m != nullptr) fcpy(rec->modifier, m, 8);
    if (cp != nullptr) fcpy(rec->code_page, cp, 4);
    if (loc != nullptr) {
      size_t n = strnlen(loc, 255);
      memcpy(rec->locale, loc, n);
      rec->locale[n] = 0;
    }
    rscpf29_FinishTCP0C();
    rscpf2ul__unlock();
    return 0;
  }
  rscpf29_FinishTCP0C();
  rscpf2ul__unlock();
  char p[32];
  snprintf(p, sizeof p, "%d&TCP0C&", err);
  rscpHook_rslgw1param("TCP0C.DAT", 9, nullptr);
  return rscpe__error(RSCPENOOBJ, 'C', p_errmask, kWhatA, 11, __LINE__, "Cannot read TCP0C file", "CQA", p, -1,
                      nullptr, 0);
}

int rscps09__select_from_TCP09(const char *, int p_errmask) {
  return rscpe__error(RSCPENOOBJ, 'C', p_errmask, kWhatA, 1, __LINE__, "No database, no TCP09", "F12", "TCP09", -1,
                      nullptr, 0);
}

// Formats the language and the four code page characters, e.g. "E1100" gives "(E,1100)"; the
// buffer is per thread and overwritten by that thread's next call.
const char *rscpk09__show_key(const char *key5) {
  static thread_local char buf[33];
  snprintf(buf, sizeof buf, "(%*.*s,%*.*s)", 1, 1, key5, 4, 4, key5 + 1);
  return buf;
}

const char *rscpk0c__show_key(const rscpTCP0C_t *rec) {
  static thread_local char buf[83];
  int w = static_cast<int>(strnlen(rec->os, 16));
  while (w > 0 && rec->os[w - 1] == ' ') --w;
  // The operating system field is shown trimmed but at least ten wide.
  if (w < 10) w = 10;
  char lang[2] = {rec->language, 0};
  snprintf(buf, sizeof buf, "(%*.*s,%*.*s,%*.*s,%*.*s)", w, w, rec->os, 1, 1, lang, 3, 3, rec->country, 8, 8,
           rec->modifier);
  return buf;
}

// Modes 0 and 1 try the language map first; otherwise, or when it has no entry, a locale table row
// keyed by operating system, language and country decides.
int rscpclg__codepage_and_locale_get(const char *lang, int lookup_mode, char *cp5, char *locale256,
                                     int p_errmask, int country_mode) {
  char locale[256] = {0};
  if (lookup_mode == 0 || lookup_mode == 1) {
    KUV_UC cp4[4];
    if (rscpiGetMBCodePageForLanguage(static_cast<KUV_UC>(*lang), cp4, locale, country_mode) == 0) {
      if (cp5 != nullptr) zcpy(cp5, cp4, 4);
      if (locale256 != nullptr) memcpy(locale256, locale, sizeof locale);
      return 0;
    }
  }
  rscpTCP0C_t rec;
  // The key is all blanks before its fields are filled; the locale, a result, starts empty.
  memset(&rec, ' ', sizeof rec);
  rec.locale[0] = 0;
  if (zcsaptr != nullptr) fcpy(rec.os, zcsaptr->operating_system, 16);
  rec.language = *lang;
  if (lookup_mode == 0 || lookup_mode == 1) {
    // Country modes 1 and 2 take the cache header's default country; others look it up and fall
    // back to three blanks. Other lookup modes keep three blanks, which matches any country.
    if (country_mode == 1 || country_mode == 2) {
      rscpCCC_t *h = rscpccc__header();
      if (h != nullptr) memcpy(rec.country, h->def_country, 3);
    } else if (rscpldc_lookup_default_country(rec.country, -1) != 0) {
      memset(rec.country, ' ', 3);
      userTrace("Cannot read default country");
    }
  } else {
    userTrace("ignore default country and try TCP0C with '   '");
  }
  // A NUL left in the country would not match the blank-padded key.
  for (char &c : rec.country)
    if (c == 0) c = ' ';
  if (rscps0c__select_from_TCP0C(&rec, p_errmask) == 0) {
    if (cp5 != nullptr) zcpy(cp5, rec.code_page, 4);
    if (locale256 != nullptr) zcpy(locale256, rec.locale, 255);
  } else {
    if (cp5 != nullptr) strcpy(cp5, "0000");
    if (locale256 != nullptr) strcpy(locale256, "C");
  }
  return 0;
}

int rscpclg_codepage_and_locale_get(const char *lang, int lookup_mode, char *cp5, char *locale256, int p_errmask) {
  return rscpclg__codepage_and_locale_get(lang, lookup_mode, cp5, locale256, p_errmask, 0);
}

// Returns the remembered result when oldcache is on and language and code page match; otherwise
// switches with the country, then retries with the blank country, recording each failure.
int rscpcls__codepage_and_locale_set(const char *lang, unsigned char skip09, int p_errmask, int country_mode) {
  RscpCallTrace trace("rscpcls__codepage_and_locale_set");
  char curLang = 0, curCp[5] = {0};
  kuvclcl_cur_lang_cp_loc(&curLang, curCp, nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_oldcache == 2) {
      const char *v = rscpHook_kuvgparam("rscp/rscploc/oldcache");
      s_oldcache = v != nullptr && (v[0] == '1' || v[0] == 'Y' || v[0] == 'y') ? 1 : 0;
    }
    if (s_result == 777) {
      memcpy(s_cp, curCp, sizeof s_cp);
      s_lang = curLang;
      s_result = 0;
    }
    if (s_oldcache == 1 && *lang == s_lang && strcmp(curCp, s_cp) == 0) {
      int result = s_result;
      rscpce_clear_error();
      return trace.Return(result);
    }
  }
  if (skip09 == 0) {
    char key[5];
    key[0] = *lang;
    fcpy(key + 1, curCp, 4);
    // With skip09 0, a TCP09 row for the language and the current code page would settle the call
    // with 0.
    if (rscps09__select_from_TCP09(key, p_errmask) == 0) {
      remember(*lang, 0);
      return trace.Return(0);
    }
  }
  char param[128];
  int rc = trySwitch(lang, 1, p_errmask, country_mode, param, sizeof param);
  if (rc == 0) {
    remember(*lang, 0);
    return trace.Return(0);
  }
  // The first failure is recorded before the retry with lookup mode 2, which ignores the default
  // country.
  rscpe__error(RSCPENOOBJ, 'C', p_errmask, kWhat, 10, __LINE__, "setlocale() failed", "CPG", param, -1, nullptr, 0);
  rc = trySwitch(lang, 2, p_errmask, country_mode, param, sizeof param);
  if (rc == 0) {
    remember(*lang, 0);
    return trace.Return(0);
  }
  // Return code 4 from the switch also appends the source to the error.
  if (rc == 4) rscpeas__append_source();
  rscpe__error(RSCPENOOBJ, 'C', p_errmask, kWhat, 9, __LINE__, "setlocale() failed", "CPG", param, -1, nullptr, 0);
  // '?' is remembered with result 1, so a later oldcache hit needs the language '?'.
  remember('?', 1);
  return trace.Return(RSCPENOOBJ);
}

int rscpcls_codepage_and_locale_set(const char *lang, unsigned char skip09, int p_errmask) {
  return rscpcls__codepage_and_locale_set(lang, skip09, p_errmask, 0);
}

int rscpcll_codepage_locale_login(const char *lang, unsigned char skip09) {
  int rc = rscpcls__codepage_and_locale_set(lang, skip09, -1, 0);
  // Error mask -1; the code page is saved only after a successful switch.
  if (rc == 0) SaveCodePageAfterLogin();
  return rc;
}

// Restores the unread state: the next set call rereads the parameter and reseeds.
void rscploc__reset_for_test() {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_lang = 0;
  memset(s_cp, 0, sizeof s_cp);
  s_result = 777;
  s_oldcache = 2;
}
