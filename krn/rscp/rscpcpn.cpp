// Code page names from the two compiled-in name tables, with a small
// process-wide cache of the names looked up most.
#include "krn/rscp/rscpcpn.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "krn/rscp/rscpdbs.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpf5.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpprop.h"

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpcpn.cpp#1 $ , withTHREAD_SAFE";

namespace {

// Room for the longest name and its terminator.
constexpr int kForm = RSCPCPN_NAME_MAX + 1;

// A name in its compared form with its four-character code page.
struct CacheEntry {
  char name[kForm];
  char cp[4];
};

// Entry 0: the last name found; from 1 on: the fixed names below.
CacheEntry tcp00acache[20];
// 0 until the first lookup fills the cache.
int tcp00acachesize = 0;
// The reorganisation version at the last fill; a different current version makes the next lookup
// refill.
int32_t ccccversion = 0;
// Guards the cache for lookups and fills; scan writes entry 0 under it as well.
std::mutex tcp00acache_mutex;

// Lower case and free of '-' and '_', so each serves as its own loose form.
const char *const kFixedNames[] = {"utf16le",  "utf16be",     "utf8",        "iso88591",
                                   "iso88592", "windows1252", "windows1250", "shiftjis"};

int nameOf(char *name, const char *cp4, const rscpF5Name_t *table) {
  name[0] = 0;
  for (const rscpF5Name_t *row = table; row->name != nullptr; row++) {
    if (memcmp(row->cp, cp4, 4) == 0) {
      snprintf(name, kForm, "%s", row->name);
      break;
    }
  }
  return 0;
}

// The lower-case form of `len` characters, cut at the first blank; the loose
// form also leaves out '-' and '_'. Both zeroed, at most 72 characters.
void forms(const char *name, int len, char *exact, char *loose) {
  memset(exact, 0, kForm);
  memset(loose, 0, kForm);
  int e = 0, l = 0;
  for (int i = 0; i < len && i < RSCPCPN_NAME_MAX; i++) {
    char c = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
    // Reading stops at a blank or NUL: "UTF-8 x" gives exact "utf-8" and loose "utf8".
    if (c == ' ' || c == 0) break;
    exact[e++] = c;
    if (c != '-' && c != '_') loose[l++] = c;
  }
}

// 0 ends in 00, 1 ends in one 0, 2 other.
int cpClass(const char *cp) {
  // "1100" gives 0, "1160" gives 1, "1404" gives 2.
  if (cp[3] != '0') return 2;
  return cp[2] == '0' ? 0 : 1;
}

// The table scan; 0 with the code page, or 128 (recorded).
int scan(char *cp4, const char *name, int len, const char *loose_in) {
  // Slots 0 to 2 keep the first exact match per class, 3 to 5 the first loose one; the first
  // filled slot wins, so exact beats loose, and class 0 beats 1 and 2.
  const rscpF5Name_t *cand[6] = {};
  if (len <= RSCPCPN_NAME_MAX) {
    char exact[kForm], loose[kForm];
    forms(name, len, exact, loose);
    for (const rscpF5Name_t *row = F5_TCP00A_HTTP; row->name != nullptr; row++) {
      char rexact[kForm], rloose[kForm];
      forms(row->name, static_cast<int>(strnlen(row->name, RSCPCPN_NAME_MAX)), rexact, rloose);
      int cls = cpClass(row->cp);
      // An empty form matches nothing, and a row that matches exactly is not also taken as a loose
      // match.
      if (exact[0] != 0 && strcmp(exact, rexact) == 0) {
        if (cand[cls] == nullptr) cand[cls] = row;
      } else if (loose[0] != 0 && strcmp(loose, rloose) == 0) {
        if (cand[3 + cls] == nullptr) cand[3 + cls] = row;
      }
    }
  }
  for (const rscpF5Name_t *c : cand) {
    if (c == nullptr) continue;
    memcpy(cp4, c->cp, 4);
    // The winner is kept in entry 0 under the caller's loose form.
    snprintf(tcp00acache[0].name, kForm, "%s", loose_in);
    memcpy(tcp00acache[0].cp, c->cp, 4);
    return 0;
  }
  memcpy(cp4, "0000", 4);
  // The recorded name is cut to between 0 and RSCPE_PARAM_LEN characters.
  int plen = len < 0 ? 0 : len > RSCPE_PARAM_LEN ? RSCPE_PARAM_LEN : len;
  rscpe__error(RSCPEODATA, 'C', -1, kWhat, 5, __LINE__, "Name of code page not in static mem.", "CP3", name,
               static_cast<int>(strnlen(name, plen)), "&F5-mem&", -1);
  return RSCPENOOBJ;
}

void fillCache() {
  rscpf1t__flush_one_table("TCP00A");
  memset(tcp00acache, 0, sizeof tcp00acache);
  memcpy(tcp00acache[0].cp, "0000", 4);
  int n = 1;
  for (const char *fixed : kFixedNames) {
    char cp[4];
    // A fixed name that is not found is skipped, so fewer than nine entries may be in use; each
    // scan also leaves its name in entry 0.
    if (scan(cp, fixed, static_cast<int>(strlen(fixed)), fixed) != 0) continue;
    snprintf(tcp00acache[n].name, kForm, "%s", fixed);
    memcpy(tcp00acache[n].cp, cp, 4);
    n++;
  }
  tcp00acachesize = n;
  rscpCCC_t *h = rscpccc__header();
  ccccversion = h != nullptr ? rscpgrv__get_reorg_version() : 0;
}

} // namespace

int rscpHttpNameOfCP(char *name, const char *cp4) { return nameOf(name, cp4, F5_TCP00A_HTTP); }
int rscpMimeNameOfCP(char *name, const char *cp4) { return nameOf(name, cp4, F5_TCP00A_HTTP); }
int rscpJavaNameOfCP(char *name, const char *cp4) { return nameOf(name, cp4, F5_TCP00A_JAVA); }

int rscpCPFromName(char *cp4, const char *name, int len) {
  rscpgtm__get_thread_mem();
  if (len < 0) len = static_cast<int>(strlen(name));
  std::lock_guard<std::mutex> lock(tcp00acache_mutex);
  // Names longer than 72 characters bypass the cache; on a match, scan stores an empty name in
  // entry 0.
  if (len > RSCPCPN_NAME_MAX) return scan(cp4, name, len, "");
  char exact[kForm], loose[kForm];
  forms(name, len, exact, loose);
  // Refills on first use and whenever the reorganisation version moved.
  if (tcp00acachesize == 0 || (rscpccc__header() != nullptr && rscpgrv__get_reorg_version() != ccccversion))
    fillCache();
  for (int i = 0; i < tcp00acachesize; i++) {
    // An empty loose form never matches entry 0, which may hold an empty name.
    if (strcmp(loose, tcp00acache[i].name) == 0 && (loose[0] != 0 || i > 0)) {
      memcpy(cp4, tcp00acache[i].cp, 4);
      // Copied first because i may be 0; the hit becomes entry 0, the entry checked first next
      // time.
      CacheEntry hit = tcp00acache[i];
      tcp00acache[0] = hit;
      return 0;
    }
  }
  // A miss scans the tables and caches the name under its loose form.
  return scan(cp4, name, len, loose);
}

int rscpCPFromHttp(char *cp4, const char *name, int len) { return rscpCPFromName(cp4, name, len); }

int rscpCPFromMS(char *cp4, unsigned ms_cp) {
  static const struct {
    unsigned ms;
    char cp[5];
  } kMap[] = {{874, "8604"},  {932, "8000"},  {936, "8400"},  {949, "8500"},  {950, "8300"},
              {1250, "1404"}, {1251, "1504"}, {1252, "1160"}, {1253, "1704"}, {1254, "1614"},
              {1255, "1804"}, {1256, "8704"}, {1257, "1904"}, {65001, "4110"}};
  // Only these numbers are known; 1252 gives "1160".
  for (const auto &row : kMap) {
    if (row.ms == ms_cp) {
      memcpy(cp4, row.cp, 4);
      return 0;
    }
  }
  memcpy(cp4, "0000", 4);
  char num[16];
  snprintf(num, sizeof num, "%u", ms_cp);
  return rscpe__error(RSCPEODATA, 'C', -1, kWhat, 7, __LINE__, "Windows code page number not in TCP00A or static mem.",
                      "CP3", num, -1, "&rscpcpn&", -1);
}

int rscpGetCPForBrowser(char *cp_out, char *name_out, int name_size, const char *cp4) {
  char name[kForm];
  int result = 0;
  int kind = rscpKindiOfCP(cp4);
  rscpHttpNameOfCP(name, cp4);
  // Kinds 5 and 6 (the two-byte kinds), names beginning with "x-" and code pages without a name
  // fall back to utf-8.
  if (kind != 5 && kind != 6 && name[0] != 0 && strncmp(name, "x-", 2) != 0) {
    int len = static_cast<int>(strlen(name));
    if (len < name_size) {
      memcpy(name_out, name, len + 1);
      memcpy(cp_out, cp4, 4);
      return 0;
    }
    char p[40];
    snprintf(p, sizeof p, "%d&<&%d&", len, name_size);
    // An overlong name is recorded; utf-8 is still offered, and this code is returned with it.
    result = rscpe__error(RSCPETOOLONG, 'C', -1, kWhat, 8, __LINE__, "param too short for HTTP name", "F12", p, -1,
                          nullptr, 0);
  }
  // "utf-8" needs six bytes, counting its terminator.
  if (name_size <= 5) {
    char p[40];
    snprintf(p, sizeof p, "5&<&%d&", name_size);
    return rscpe__error(RSCPETOOLONG, 'C', -1, kWhat, 9, __LINE__, "param too short for \"utf-8\"", "F12", p, -1,
                        nullptr, 0);
  }
  memcpy(name_out, "utf-8", 6);
  memcpy(cp_out, "4110", 4);
  return result;
}

int rscpGetCPFromBrowser(char *cp4, const char *name, int len) {
  bool utf8 = false;
  // -1 compares the whole string, 5 the five characters, 6 the terminator too; the test is
  // case-sensitive, so "UTF-8" goes through the name lookup.
  if (len == -1) utf8 = strcmp(name, "utf-8") == 0;
  else if (len == 5) utf8 = memcmp(name, "utf-8", 5) == 0;
  else if (len == 6) utf8 = memcmp(name, "utf-8", 6) == 0;
  if (utf8) {
    memcpy(cp4, "4110", 4);
    return 0;
  }
  if (len < 0) len = static_cast<int>(strlen(name));
  return rscpCPFromHttp(cp4, name, len);
}
