// Cache options.
#include "krn/rscp/rscpmc2.h"

#include <ctype.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/kuvparam/kuvpar0.h"
#include "krn/rscp/kuvlcp.h"
#include "krn/rscp/rscpeprt.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmi.h"
#include "krn/rscp/rscplang.h"
#include "krn/rscp/rscploc.h"
#include "krn/rscp/rscpmm.h"
#include "krn/rscp/rscpsca7.h"

// Passed as the module identification to every rscpe__error call in this file, both through record
// and directly.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpmc2.cpp#2 $ , withTHREAD_SAFE";

// Database-use flags of options 8 to 14, read and written as plain bytes. h_rscp_use_db_02 starts
// at 0, and set_all_db and the option-10 paths of before_init and after_init force it back to 0.
unsigned char h_rscp_use_db_00 = 1, h_rscp_use_db_01 = 1, h_rscp_use_db_02 = 0,
              h_rscp_use_db_0c = 1, h_rscp_use_db_seg = 1, h_rscp_use_db_umg = 1,
              h_rscp_use_db_rest = 1;
// Flags of options 25 to 27. Only before_init changes them; during and after initialisation,
// setting them is reported as ignored.
unsigned char h_rscp_legacyRFC = 1;
unsigned char h_rscp_W9loadDb_check = 0;
unsigned char h_rscp_locales = 1;

// Reports an error of component 'C' and returns rscpe__error's result, which during_init and
// after_init hand back as their own result. The parameter length is -1 when p1 is given and 0 when
// it is null.
static int record(int rc, int loc, int line, const char *text, const char *key,
                  const char *p1 = nullptr) {
  return rscpe__error(rc, 'C', -1, kWhat, loc, line, text, key, p1, p1 ? -1 : 0, nullptr, 0);
}

// Builds the error parameter "option[n] = v"; the callers' 64-byte buffers hold it, and snprintf
// cuts anything longer.
static void option_param(char *p, size_t size, int option, int value) {
  snprintf(p, size, "option[%d] = %ld", option, static_cast<long>(value));
}

// The variable of options 8 to 14.
static unsigned char *db_var(int option) {
  // Returns null outside 8 to 14, so before_init and get_option can fall through to flag_var.
  // Option 7 has no variable of its own: callers handle it through set_all_db or h_rscp_use_db_00.
  switch (option) {
  case 8: return &h_rscp_use_db_00;
  case 9: return &h_rscp_use_db_01;
  case 10: return &h_rscp_use_db_02;
  case 11: return &h_rscp_use_db_0c;
  case 12: return &h_rscp_use_db_seg;
  case 13: return &h_rscp_use_db_umg;
  case 14: return &h_rscp_use_db_rest;
  default: return nullptr;
  }
}

// Returns null for every option except 25 to 27.
static unsigned char *flag_var(int option) {
  switch (option) {
  case 25: return &h_rscp_legacyRFC;
  case 26: return &h_rscp_W9loadDb_check;
  case 27: return &h_rscp_locales;
  default: return nullptr;
  }
}

// Option 7 switches all database flags together, except TCP02, which stays 0 whatever v is.
static void set_all_db(unsigned char v) {
  h_rscp_use_db_00 = h_rscp_use_db_01 = h_rscp_use_db_0c = h_rscp_use_db_seg = v;
  h_rscp_use_db_umg = h_rscp_use_db_rest = v;
  h_rscp_use_db_02 = 0;
}

// Texts of options 7 to 14: before or during initialisation, and after it.
static const char *const kRetry[] = {
    "Trying again without database",          "Trying again without TCP00,.. from database",
    "Trying again without TCP01,.. from database", "Trying again without TCP02,.. from database",
    "Trying again without TCP0C from database", "Trying again without TCPSEG,.. from database",
    "Trying again without UMG* from database", "Trying again without some tables from database"};
// Both text arrays are indexed by option - 7. kRetry is used during initialisation, together with
// a table invalidation. kDisconnect is used once the cache is up: option 8 gives index 1.
static const char *const kDisconnect[] = {
    "(Warning) rscpso: disconnecting from database",
    "(Warning) disconnecting TCP00,.. from database",
    "(Warning) disconnecting TCP01,.. from database",
    "(Warning) disconnecting TCP02,.. from database",
    "(Warning) disconnecting TCP0C from database",
    "(Warning) disconnecting TCPSEG,.. from database",
    "(Warning) disconnecting UMG* from database",
    "(Warning) disconnecting some tables from database"};
static const char kNever02[] = "(Warning) this release never reads TCP02/03/07";

// Clamps to three levels: 0 or negative gives 0, 1 gives 1, and anything larger gives 2. For
// example, 5 gives 2.
static void set_verbosity(int v) { rscpsv__set_verbose(v <= 0 ? 0 : v == 1 ? 1 : 2); }

// Options that act at once in every state.
static bool immediate(int option, int value) {
  // These options change only process state, not the block, so set_option runs them before looking
  // at the cache state. Option 18 with a nonzero value gives level 2 if verbose stderr output is
  // already on, else 1. Option 19 with value 0 drops to 1 if some stderr output is on, else 0.
  switch (option) {
  case 18:
    set_verbosity(value == 0 ? 0 : h_rscp_verbose_stderr ? 2 : 1);
    return true;
  case 19:
    set_verbosity(value != 0 ? 2 : h_rscp_some_stderr ? 1 : 0);
    return true;
  case 20:
    // Only exactly 1 turns protection on; 2 or -1 turns it off.
    h_rscp_protect_mem = value == 1 ? 1 : 0;
    return true;
  case 21:
    rscpsps__set_pri_style(value);
    return true;
  case 22:
    rscpspwn__set_pri_w_no(value);
    return true;
  case 23:
    rscpspwm__set_pri_w_me(value);
    return true;
  default:
    return false;
  }
}

// No block exists yet, so only process flags change. Every option returns 0, and options outside 7
// to 14 and 25 to 27 are ignored without a report.
static int before_init(int option, int value) {
  unsigned char flag = value != 0;
  if (option == 7) {
    set_all_db(flag);
  } else if (option == 10) {
    h_rscp_use_db_02 = 0;
    // A nonzero value is reported, but the flag stays 0.
    if (value != 0) record(RSCPECALL, 1, __LINE__, kNever02, "CP6");
  } else if (unsigned char *v = db_var(option)) {
    *v = flag;
  } else if (unsigned char *f = flag_var(option)) {
    *f = flag;
  }
  return 0;
}

// Reached for every state other than FRESH, INITIALIZED and REINITIALIZE, for example
// INIT_STARTED, NOT_GOOD or WRONG_VERSION.
static int during_init(int option, int value) {
  char p[64];
  option_param(p, sizeof p, option, value);
  if (option == 6) {
    rscpsv__set_err_trace(value <= 0 ? 0 : value == 1 ? 1 : 2);
    return 0;
  }
  // A report is written only when an enabled source is switched off. The tables are then
  // invalidated, with the retry text as the reason, so that they are read again under the new
  // flags; the invalidation's result is returned.
  if (option >= 7 && option <= 14) {
    const char *text = kRetry[option - 7];
    // For option 7, h_rscp_use_db_00 stands for the whole group when deciding whether to report.
    unsigned char *var = option == 7 ? &h_rscp_use_db_00 : db_var(option);
    if (value == 0 && *var) record(RSCPECALL, 2, __LINE__, text, "CP6");
    if (option == 7)
      set_all_db(value != 0);
    else
      *var = value != 0;
    return rscpict3_invalidate_convert_tables(text, static_cast<int>(strlen(text)), -1);
  }
  // Options 25 to 27 come too late here. Every other option, such as 1 to 5, 16, 17 or 24, is
  // refused as illegal in this state.
  if (flag_var(option) != nullptr)
    return record(RSCPECALL, 3, __LINE__, "rscpso: set option ignored after startup, CCC: wrong version",
                  "CP6", p);
  return record(RSCPEINTERN, 4, __LINE__, "rscpso: illegal option", "F44", p);
}

// Writes header fields under write permission, taken through hook point 99 and released through
// 100 after the switch. If the option's own result is nonzero, it takes precedence over the
// release's return code.
static int after_init(int option, int value, int state) {
  rscpCCC_t *h = rscpccc__header();
  if (state == RSCPMC_REINITIALIZE) {
    char line[120];
    int n = snprintf(line, sizeof line,
                     "rscpso_set_option(%d,%d,.) while I am in reinitialize state. CCC.reorg_done=%c.",
                     option, value, h == nullptr ? '?' : h->reorg_done ? 'T' : 'f');
    rscptf2__trace_function(line, n);
  }
  // Without permission nothing has been changed, and the hook's code is returned.
  int rc = rscpHook_GetWritePermission(99, 0);
  if (rc != 0) return rc;
  // This must run after the permission is granted and before any header field is written.
  rscp1agwp__once_after_i_got_write_permission();
  char p[64];
  option_param(p, sizeof p, option, value);
  int result = 0;
  switch (option) {
  case 1:
    h->mbc_in_sbcs = static_cast<uint8_t>(value);
    break;
  case 2:
    // The value passes through int16_t, so only its low 16 bits are stored, sign-extended: 70000
    // is stored as 4464.
    h->mbc_copy = static_cast<int16_t>(value);
    break;
  case 3: {
    // Tables built under the old size are invalidated. The reason is passed with its length,
    // without the terminator.
    h->cache07 = static_cast<uint32_t>(value);
    static const char kReason[] = "Size 'cache07' changed";
    result = rscpict3_invalidate_convert_tables(kReason, sizeof kReason - 1, -1);
    break;
  }
  case 4: {
    char q[80];
    // Option 4 can never be set; get_option always reports 2 for it.
    snprintf(q, sizeof q, "intu&=&%ld&(cannot switch intu any longer)&&&", static_cast<long>(value));
    result = record(RSCPEINTERN, 5, __LINE__, "Only intu == 2 compiled into converter", "CP9", q);
    break;
  }
  case 5:
    h->verbose = static_cast<int16_t>(value);
    set_verbosity(value);
    break;
  case 6:
    h->err_trace = static_cast<int16_t>(value);
    rscpsv__set_err_trace(value <= 0 ? 0 : value == 1 ? 1 : 2);
    break;
  case 7:
    if (value == 0 && h_rscp_use_db_00) result = record(RSCPECALL, 6, __LINE__, kDisconnect[0], "CP6");
    set_all_db(value != 0);
    break;
  case 8: case 9: case 11: case 12: case 13: case 14: {
    unsigned char *var = db_var(option);
    // The text index is option - 7, so option 12 reports kDisconnect[5].
    if (value == 0 && *var) result = record(RSCPECALL, 7, __LINE__, kDisconnect[option - 7], "CP6");
    *var = value != 0;
    break;
  }
  case 10:
    if (value != 0) result = record(RSCPECALL, 8, __LINE__, kNever02, "CP6");
    // If the flag is set, this second report replaces the first result; the flag ends at 0 either
    // way.
    if (h_rscp_use_db_02) result = record(RSCPECALL, 9, __LINE__, kDisconnect[3], "CP6");
    h_rscp_use_db_02 = 0;
    break;
  case 16:
    h->rfc_trace_mdmp = value;
    break;
  case 17:
    h->rfc_trace_conv = value;
    break;
  case 24: {
    char digits[16];
    // Stores four characters, zero-padded: 850 becomes "0850". A value of 12345 formats as
    // "12345", and only "1234" is copied.
    snprintf(digits, sizeof digits, "%04d", value);
    memcpy(h->legacy_cp, digits, 4);
    break;
  }
  case 25: case 26: case 27:
    result = record(RSCPECALL, 10, __LINE__, "rscpso: set option ignored after startup, CCC: initialized",
                    "CP6", p);
    break;
  default:
    result = record(RSCPEINTERN, 11, __LINE__, "rscpso: illegal option", "F44", p);
    break;
  }
  // The permission is released in every case that got past the request above.
  rc = rscpHook_RelWritePermission(100, 0);
  return result != 0 ? result : rc;
}

static int set_option(int option, int value);

// The third argument is ignored. The trace object records the call and its return code.
int rscpso_set_option(int option, int value, int) {
  RscpCallTrace trace("rscpso_set_option");
  return trace.Return(set_option(option, value));
}

// Immediate options win in every state. An INITIALIZED or REINITIALIZE state without a block is
// treated like FRESH, so the flags are still set in the process.
static int set_option(int option, int value) {
  if (immediate(option, value)) return 0;
  int state = rscpgs__get_h_ccc_state();
  switch (state) {
  case RSCPMC_FRESH:
    return before_init(option, value);
  case RSCPMC_INITIALIZED:
  case RSCPMC_REINITIALIZE:
    if (rscpccc__header() == nullptr) return before_init(option, value);
    return after_init(option, value, state);
  default:
    return during_init(option, value);
  }
}

static int get_option(int option, uint32_t *value);

// Returns 0 when *value was answered (or, in FRESH, deliberately left alone), and 1 when the
// option cannot be read in the current state.
int rscpgo_get_option(int option, uint32_t *value) {
  RscpCallTrace trace("rscpgo_get_option");
  return trace.Return(get_option(option, value));
}

// Process flags and immediate options are answered in every state. Header options are answered
// only when the cache is up and the block exists.
static int get_option(int option, uint32_t *value) {
  int state = rscpgs__get_h_ccc_state();
  bool up = state == RSCPMC_INITIALIZED || state == RSCPMC_REINITIALIZE;
  if (option == 7) {
    *value = h_rscp_use_db_00;
    return 0;
  }
  if (unsigned char *v = db_var(option)) {
    *value = *v;
    return 0;
  }
  if (unsigned char *f = flag_var(option)) {
    *value = *f;
    return 0;
  }
  switch (option) {
  case 18: *value = h_rscp_some_stderr; return 0;
  case 19: *value = h_rscp_verbose_stderr; return 0;
  case 20: *value = static_cast<uint32_t>(h_rscp_protect_mem); return 0;
  case 21: *value = static_cast<uint32_t>(h_rscpo_err_pri_style); return 0;
  case 22: *value = static_cast<uint32_t>(h_rscpo_err_pri_w_no); return 0;
  case 23: *value = static_cast<uint32_t>(h_rscpo_err_pri_w_me); return 0;
  default: break;
  }
  bool header = (option >= 1 && option <= 6) || option == 16 || option == 17;
  // Options that are not handled at all, such as 15 or 24, leave *value untouched. They return 0
  // in FRESH and 1 in every other state.
  if (!header) return state == RSCPMC_FRESH ? 0 : 1;
  rscpCCC_t *h = rscpccc__header();
  // Before initialisation, 16 and 17 read as 0. Options 1 to 6 return 0 and leave the caller's
  // value as it was.
  if (state == RSCPMC_FRESH) {
    if (option == 16 || option == 17) *value = 0;
    return 0;
  }
  if (!up || h == nullptr) return 1;
  switch (option) {
  case 1: *value = h->mbc_in_sbcs; break;
  case 2: *value = static_cast<uint32_t>(h->mbc_copy); break;
  case 3: *value = h->cache07; break;
  case 4: *value = 2; break;
  case 5: *value = static_cast<uint32_t>(h->verbose); break;
  case 6: *value = static_cast<uint32_t>(h->err_trace); break;
  case 16: *value = static_cast<uint32_t>(h->rfc_trace_mdmp); break;
  // By elimination, the only option left here is 17.
  default: *value = static_cast<uint32_t>(h->rfc_trace_conv); break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Processed languages and language lists for remote calls.

namespace {

// Named in the overflow line that RFCtrace writes.
const char kSource[] = "krn/rscp/rscpmc2";
// The key's position in this string selects its name in getLocalZnCP: 'Z' is Z1, '(' is Z2, and so
// on up to '&' as Z9.
const char kCustomerKeys[] = "Z(),./:;&";

struct TryRow {
  char key;
  char ascii[5];
  char ebcdic[5];
};
// Used by rscpLangCPListGetCPtry when no legacy list exists for the system. The ebcdic column is
// chosen when the connection code page starts with '0'. An empty ebcdic entry makes that lookup
// fail with RSCPENOCONV.
const TryRow kLangCPtry[] = {
    {'D', "1100", "0120"}, {'E', "1100", "0120"}, {'F', "1100", "0120"}, {'I', "1100", "0120"},
    {'K', "1100", "0120"}, {'N', "1100", "0120"}, {'O', "1100", "0120"}, {'P', "1100", "0120"},
    {'S', "1100", "0120"}, {'U', "1100", "0120"}, {'V', "1100", "0120"}, {'a', "1100", "0120"},
    {'b', "1100", "0120"}, {'c', "1100", "0120"}, {'i', "1100", "0120"}, {'7', "1100", "0120"},
    {'J', "8000", ""},     {'1', "8400", ""},     {'3', "8500", ""},     {'A', "8700", ""},
    {'M', "8300", ""},     {'0', "1401", "0410"}, {'4', "1401", "0410"}, {'5', "1401", "0410"},
    {'6', "1401", "0410"}, {'C', "1401", "0410"}, {'H', "1401", "0410"}, {'L', "1401", "0410"},
    {'Q', "1401", "0410"}, {'d', "1401", "0410"}, {'2', "8600", "0860"}, {'8', "1500", "0500"},
    {'B', "1800", "0800"}, {'G', "1700", "0700"}, {'R', "1500", "0500"}, {'T', "1610", "0610"},
    {'W', "1500", "0500"}, {'9', "1900", "0120"}, {'X', "1900", "0120"}, {'Y', "1900", "0120"},
};

// A trace text and the printable form of a list behind it, in one buffer of
// 256 characters: the fixed part is cut to the buffer first.
struct TraceText {
  // The text is at most 256 characters plus the terminator; the spare bytes also hold dumpLClst's
  // terminator, which can land on text[256].
  char text[260];
  int len = 0;
  // vsnprintf returns the length it would have needed, so len is clamped: a 300-character result
  // leaves len at 256, and a negative return leaves it at 0.
  void fixed(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, 257, fmt, ap);
    va_end(ap);
    len = n < 0 ? 0 : n > 256 ? 256 : n;
  }
  // The dump is limited to the room left after the fixed part, and len grows by what was actually
  // written. When len is already 256, nothing is added.
  void list(const char *l, int n) {
    dumpLClst(l, n, text + len, 256 - len);
    len += static_cast<int>(strnlen(text + len, static_cast<size_t>(256 - len)));
  }
};

// The length of the system id up to its first blank.
int sidLen(const char *sid) {
  // Returns 0 for null. "ABC DEF" gives 3, and a sid without a blank gives its full length.
  if (sid == nullptr) return 0;
  const char *blank = strchr(sid, ' ');
  return blank != nullptr ? static_cast<int>(blank - sid) : static_cast<int>(strlen(sid));
}

const char *noNull(const char *s) { return s != nullptr ? s : ""; }

// fmt must take exactly two %s, the name first and the return-code text second. Nothing is written
// without a trace writer.
void checkTrace(const char *fmt, const char *name, const char *rc) {
  char text[160];
  snprintf(text, sizeof text, fmt, name, rc);
  rscpLineWriter_t w = rscpgt_get_trace(1);
  if (w != nullptr) w(text, static_cast<int>(strlen(text)));
}

// 0 when the processed languages are there; 64 without cache, 1 when they
// cannot be built.
int checkCCCstatus(const char *name, const char *nocache_rc = "RSCPECALL") {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr) {
    checkTrace("checkCCCstatus in %s without rscpi_init, rc=%s.\n", name, nocache_rc);
    return RSCPECALL;
  }
  if (h->inst_langs.state == 0) {
    rscpiipl__init_inst_processed_lang();
    h = rscpccc__header();
    if (h == nullptr) return RSCPECALL;
  }
  // Only state 2 counts. State 1, or a build that left the state at 0, returns RSCPEINTERN.
  if (h->inst_langs.state != 2) {
    checkTrace("checkCCCstatus failed in %s, rc=%s.\n", name, "RSCPEINTERN");
    return RSCPEINTERN;
  }
  return 0;
}

// Takes size bytes from the top of the free area; the new first_t7, or 0
// when there is no room (error recorded).
uint32_t takeTop(rscpCCC_t *h, uint32_t size) {
  // Free space lies between end_t2 and first_t7 and is taken from the top, rounded down to a
  // multiple of 4. With first_t7 10000, end_t2 4000 and size 21, the new first_t7 is 9979 & ~3 =
  // 9976. The first test keeps the unsigned subtraction from wrapping; the second checks again
  // after rounding down.
  if (h->first_t7 >= size + h->end_t2) {
    uint32_t pos = (h->first_t7 - size) & ~3u;
    if (pos >= h->end_t2) {
      h->first_t7 = pos;
      return pos;
    }
  }
  char p[48];
  // The reported figure is end_t7 - end_t2, computed in long so that it may come out negative.
  snprintf(p, sizeof p, "cache07&%ld&?&", static_cast<long>(h->end_t7) - static_cast<long>(h->end_t2));
  rscpe__error(RSCPETOOLONG, 'C', -1, kWhat, 40, __LINE__, "KUVPARAM(rsts/ccc/cache07) small", "F1A", p, -1,
               nullptr, 0);
  return 0;
}

// The 1-based index of the code page in the multi-byte list, appended when
// missing; 0 when the list is full.
int mbIndex(rscpCCC_t *h, const char *cp4) {
  // The stored count is capped at 30 because mb_cps has only 30 slots. With 3 entries, a new code
  // page goes into slot 3 and returns 4.
  int n = h->mb_cp_count < 30 ? h->mb_cp_count : 30;
  for (int i = 0; i < n; ++i)
    if (memcmp(h->mb_cps[i], cp4, 4) == 0) return i + 1;
  if (n >= 30) return 0;
  memcpy(h->mb_cps[n], cp4, 4);
  h->mb_cp_count = static_cast<uint16_t>(n + 1);
  return n + 1;
}

// Copies at most 255 characters plus a zero into the free area. The position goes into bytes 4 to
// 7 of the map entry through memcpy, because the entry is a byte array. Without room, the entry
// keeps its old position.
void storeLocale(rscpCCC_t *h, uint8_t *entry, const char *locale) {
  size_t n = strnlen(locale, 255);
  uint32_t pos = takeTop(h, static_cast<uint32_t>(n + 1));
  if (pos == 0) return;
  memcpy(reinterpret_cast<char *>(h) + pos, locale, n);
  reinterpret_cast<char *>(h)[pos + n] = 0;
  memcpy(entry + 4, &pos, sizeof pos);
}

// 1 when a switch to the code page and locale would be accepted: the same
// checks the text environment makes, with the locale's availability tested
// on a locale object, so that the process locale never changes.
bool wouldSwitch(const char *cp, const char *locale) {
  // The code page is blank-padded to four characters, so "850" is checked as "850 ". RSCPEBUSY
  // counts as allowed. When option 27 is 0, the locale is not checked at all. The collation
  // category is tested only when kuvsac_set_any_collate returns 1.
  uint32_t locales = 1;
  rscpgo_get_option(27, &locales);
  if (cp[0] == 0) return false;
  KUV_UC cp4[4];
  size_t n = strnlen(cp, 4);
  memcpy(cp4, cp, n);
  memset(cp4 + n, ' ', 4 - n);
  char list[512];
  int rc = rscpcpa_codepage_allowed(cp4, list, -1);
  if (rc != 0 && rc != RSCPEBUSY) return false;
  if (locales == 0) return true;
  if (!kuvvln__valid_locale_name(locale)) return false;
  int mask = LC_CTYPE_MASK | (kuvsac_set_any_collate() == 1 ? LC_COLLATE_MASK : 0);
  locale_t obj = newlocale(mask, locale, static_cast<locale_t>(0));
  if (obj == static_cast<locale_t>(0)) return false;
  freelocale(obj);
  return true;
}

// What the selection would put in force for the key (with the country, then
// without); false when it would refuse both.
bool wouldSelect(char key, char *cp5, char *locale) {
  // Mode 1 includes the country and mode 2 leaves it out, and each refusal is recorded as point 41
  // or 42. On false, cp5 and locale hold the values from the second attempt.
  char k[2] = {key, 0};
  for (int mode = 1; mode <= 2; ++mode) {
    rscpclg__codepage_and_locale_get(k, mode, cp5, locale, -1, 2);
    if (wouldSwitch(cp5, locale)) return true;
    char p[80];
    snprintf(p, sizeof p, "%c&%.4s&%.50s&%.4s&", key, cp5, locale, cp5);
    rscpe__error(RSCPENOOBJ, 'C', -1, kWhat, mode == 1 ? 41 : 42, __LINE__, "setlocale() failed", "CPG", p, -1,
                 nullptr, 0);
  }
  return false;
}

// Runs with the lock and write permission held by rscpiipl__init_inst_processed_lang, which sets
// the layout back to COMPLETE afterwards. It reserves 408 + L bytes: L for the installed list,
// then the condensed list, which needs at most 1 + 30*5 + 96 + 1 = 248 bytes, since each of the 96
// keys maps to at most one code page.
void buildLanguages(rscpCCC_t *h) {
  h->layout_version = RSCPMC_LAYOUT_READ;
  h->lang_map_state = 0;
  memset(h->lang_map, 0, sizeof h->lang_map);
  const char *src;
  size_t L;
  // The system list inside the block is used only when it lies wholly within the block's length.
  // Otherwise the profile parameter is used, and failing that the old language keys.
  if (h->sys_langs.pos != 0 && h->sys_langs.len != 0 && h->sys_langs.pos + h->sys_langs.len <= h->length) {
    src = reinterpret_cast<const char *>(h) + h->sys_langs.pos;
    L = h->sys_langs.len;
  } else if (const char *p = kuvgparam("zcsa/installed_languages")) {
    src = p;
    L = strnlen(p, 4096);
  } else {
    src = rscpolk__old_language_keys();
    L = strlen(src);
  }
  uint32_t pos = takeTop(h, static_cast<uint32_t>(408 + L));
  // Without room, the condensed list is marked empty and inst_langs keeps its earlier position and
  // length.
  if (pos == 0) {
    h->cond_lang_pos = 0;
    h->cond_lang_len = 0;
    return;
  }
  char *list = reinterpret_cast<char *>(h) + pos;
  memcpy(list, src, L);
  h->inst_langs.pos = pos;
  h->inst_langs.len = static_cast<uint16_t>(L);
  h->cond_lang_pos = pos + static_cast<uint32_t>(L);
  h->cond_lang_len = 0;

  for (size_t i = 0; i < L; ++i) {
    char key = list[i];
    // Keys map to indexes 0 to 95 through their ASCII form minus 32. A key below 32 wraps to a
    // huge unsigned value and is blanked like the space.
    unsigned ix = static_cast<unsigned>(UcToA7(static_cast<unsigned char>(key)) - 32);
    if (key == ' ' || ix >= 96) {
      list[i] = ' ';
      continue;
    }
    char cp5[5], locale[256];
    if (!wouldSelect(key, cp5, locale)) {
      rscpep3_err_print3(rscple_last_error());
      list[i] = ' ';
      continue;
    }
    uint32_t locales = 1;
    rscpgo_get_option(27, &locales);
    // With option 27 off, the locale from the selection is overwritten by kuvclcl_cur_lang_cp_loc
    // before it is stored.
    if (locales == 0) kuvclcl_cur_lang_cp_loc(nullptr, nullptr, locale, nullptr);
    char cp4[4];
    size_t n = strnlen(cp5, 4);
    memcpy(cp4, cp5, n);
    memset(cp4 + n, ' ', 4 - n);
    int cpix = mbIndex(h, cp4);
    // When the list of code pages is full, the key stays in the list but gets no map entry.
    if (cpix == 0) continue;
    uint8_t *e = h->lang_map[ix];
    e[0] = static_cast<uint8_t>(cpix);
    // Each entry holds the 1-based code page index in byte 0 and its kind in byte 1: 2 for
    // installed here, and 1 for known through the old keys below.
    e[1] = 2;
    storeLocale(h, e, locale);
  }
  // Refused languages leave the list.
  size_t kept = 0;
  for (size_t i = 0; i < L; ++i)
    if (list[i] != ' ') list[kept++] = list[i];
  memset(list + kept, ' ', L - kept);
  h->inst_langs.len = static_cast<uint16_t>(kept);

  // Old language keys without an entry get one from mode 1 only, and no switch test is made. Code
  // page "0000" or an empty one gives no index.
  for (const char *k = rscpolk__old_language_keys(); *k != 0; ++k) {
    unsigned ix = static_cast<unsigned>(UcToA7(static_cast<unsigned char>(*k)) - 32);
    if (ix >= 96 || h->lang_map[ix][1] != 0) continue;
    char cp5[5], locale[256];
    char key[2] = {*k, 0};
    rscpclg__codepage_and_locale_get(key, 1, cp5, locale, -1, 2);
    uint8_t *e = h->lang_map[ix];
    bool known = false;
    if (strcmp(cp5, "0000") != 0 && cp5[0] != 0) {
      char cp4[4];
      size_t n = strnlen(cp5, 4);
      memcpy(cp4, cp5, n);
      memset(cp4 + n, ' ', 4 - n);
      int cpix = mbIndex(h, cp4);
      if (cpix != 0) {
        e[0] = static_cast<uint8_t>(cpix);
        known = true;
      }
    }
    // storeLocale signals no failure, so a changed position is the sign that the locale was
    // stored.
    uint32_t before;
    memcpy(&before, e + 4, sizeof before);
    storeLocale(h, e, locale);
    uint32_t after;
    memcpy(&after, e + 4, sizeof after);
    if (after != before) known = true;
    if (known) e[1] = 1;
  }

  // The condensed list: per code page its languages in ascending order.
  char *out = reinterpret_cast<char *>(h) + h->cond_lang_pos;
  int count = h->mb_cp_count < 30 ? h->mb_cp_count : 30;
  int at = 0;
  out[at++] = static_cast<char>(count);
  int keys = 0;
  for (int c = 1; c <= count; ++c) {
    memcpy(out + at, h->mb_cps[c - 1], 4);
    int kpos = at + 4;
    at += 5;
    int k = 0;
    for (int ix = 0; ix < 96; ++ix) {
      const uint8_t *e = h->lang_map[ix];
      if (e[0] == c && (e[1] == 1 || e[1] == 2)) {
        // Adding 32 turns the index back into the key character, so the keys come out in ascending
        // order.
        out[at++] = static_cast<char>(ix + 32);
        ++k;
      }
    }
    out[kpos] = static_cast<char>(k);
    keys += k;
  }
  out[at] = 0;
  h->cond_lang_len = static_cast<uint16_t>(keys + 5 * count + 2);
}

// The outcome of a lookup in the partner's list, traced.
int partnerOutcome(char *cp4, const char *result4, int rc, const char *name, int point, const char *list, int read,
                   char key, const char *con_cp4, const char *sid, int number) {
  // Copies result4 into cp4 unless it is null or the same buffer, then traces the outcome and
  // returns rc unchanged. Trailing blanks of sid are left out of the trace, and only the first
  // read bytes of the list are dumped.
  if (result4 != nullptr && cp4 != result4) memcpy(cp4, result4, 4);
  TraceText t;
  const char *s = noNull(sid);
  int sl = static_cast<int>(strlen(s));
  while (sl > 0 && s[sl - 1] == ' ') --sl;
  t.fixed("%s;%d: %s %.4s;listP=%p lang=`%c' conCP=%.4s sid=%.*s %d. list=", "rscpLCgetC", point, name,
          result4 != nullptr ? result4 : "nnnn", static_cast<const void *>(list), key, con_cp4, sl, s, number);
  t.list(list, read);
  RFCtrace(t.text, point);
  return rc;
}

// Key 0 is excluded because strchr would otherwise find the string's terminator.
bool isCustomerKey(char key) { return key != 0 && strchr(kCustomerKeys, key) != nullptr; }

const TryRow *tryRow(char key) {
  for (const TryRow &r : kLangCPtry)
    if (r.key == key) return &r;
  return nullptr;
}

}  // namespace

// Writes min(len, size) characters, with a dot for each unprintable one, and then a zero at
// buf[n]. The buffer therefore needs size + 1 bytes. Nothing at all is written when an argument is
// null or not positive.
void dumpLClst(const char *list, int len, char *buf, int size) {
  if (list == nullptr || len <= 0 || size <= 0) return;
  int n = len < size ? len : size;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(list[i]);
    buf[i] = isprint(c) ? static_cast<char>(c) : '.';
  }
  buf[n] = 0;
}

// Writes only when the cache exists, the mdmp trace flag is set and trace writer 1 exists. A text
// over 256 characters is replaced by a one-line report.
void RFCtrace(const char *text, int point) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr || h->rfc_trace_mdmp == 0) return;
  rscpLineWriter_t w = rscpgt_get_trace(1);
  if (w == nullptr) return;
  int len = static_cast<int>(strnlen(text, 257));
  if (len > 256) {
    char line[96];
    snprintf(line, sizeof line, "INTERNAL ERROR: trc buf overflow %s;%d", kSource, point);
    w(line, static_cast<int>(strlen(line)));
    return;
  }
  int at = 0;
  // Writes pieces of at most 62 characters: 130 characters give 62, 62 and 6. An empty text still
  // writes one empty piece.
  do {
    int piece = len - at > 62 ? 62 : len - at;
    w(text + at, piece);
    at += piece;
  } while (at < len);
}

int isNonULang(char key) { return key != 0 && strchr(rscpolk__old_language_keys(), key) != nullptr ? 1 : 0; }

// Has nothing to build: always returns 0.
int rscpispl__init_syst_processed_lang(void) { return 0; }

// Checks without the lock first, then again under it, so concurrent callers build the lists only
// once. It returns 0 even when nothing was built; only a failed lock request returns its code. 65,
// 66 and 67 mark the call sites.
int rscpiipl__init_inst_processed_lang(void) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr || h->inst_langs.state != 0) return 0;
  if (h->sys_langs.state == 0) rscpispl__init_syst_processed_lang();
  int rc = rscpRequestSemaAndWritePermission(65);
  if (rc != 0) return rc;
  h = rscpccc__header();
  // The lists are built only in a block whose layout is complete and whose installed languages are
  // still unset.
  if (h == nullptr || h->layout_version != RSCPMC_LAYOUT_COMPLETE || h->inst_langs.state != 0) {
    rscpReleaseWritePermissionAndSema(67);
    return 0;
  }
  buildLanguages(h);
  // The states and the complete layout are set before the release, so other callers see either no
  // lists or finished ones.
  h->inst_langs.state = 2;
  h->lang_map_state = 2;
  h->layout_version = RSCPMC_LAYOUT_COMPLETE;
  rscpReleaseWritePermissionAndSema(66);
  return 0;
}

// The size counts the leading count byte and the trailing zero, so it equals what
// rscpLangCPListGet copies.
int rscpLangCPListGetSize(int *size) {
  int rc = checkCCCstatus("rscpLCListGetSize");
  if (rc != 0) return rc;
  rscpCCC_t *h = rscpccc__header();
  *size = h->cond_lang_len;
  char text[96];
  snprintf(text, sizeof text, "%s: size=%d=%#X\n", "rscpLCListGetSize", *size, static_cast<unsigned>(*size));
  RFCtrace(text, 1);
  return 0;
}

int rscpLangCPListGet(char *buf, int size) {
  int rc = checkCCCstatus("rscpLCListGet");
  if (rc != 0) return rc;
  rscpCCC_t *h = rscpccc__header();
  int have = h->cond_lang_len;
  TraceText t;
  t.fixed("%s: listP=%p size=%d; haveSize=%d list=", "rscpLCListGet", static_cast<void *>(buf), size, have);
  // A buffer smaller than the list is left untouched, and RSCPETOOLONG is returned.
  if (size < have) {
    snprintf(t.text + t.len, sizeof t.text - static_cast<size_t>(t.len), "TOOLONG");
    RFCtrace(t.text, 2);
    return RSCPETOOLONG;
  }
  // With no condensed list position, nothing is copied, yet 0 is returned.
  if (have > 0 && h->cond_lang_pos != 0) memcpy(buf, reinterpret_cast<char *>(h) + h->cond_lang_pos, have);
  t.list(buf, have);
  RFCtrace(t.text, 2);
  return 0;
}

// Reads a partner's condensed list, whose layout is the one buildLanguages writes. A blank key
// returns the connection code page. Otherwise the groups are searched in order, and the first
// group that contains the key wins. A group with no keys ends the search with RSCPENOOBJ, after
// still copying that group's code page. Then the legacy list for sid is tried, then the customer
// key's local code page, and finally the connection code page.
int rscpLangCPListGetCPn(char *cp4, const char *list, int list_len, char key, const char *con_cp4,
                         const char *sid) {
  const unsigned char *l = reinterpret_cast<const unsigned char *>(list);
  if (key == ' ') return partnerOutcome(cp4, con_cp4, 0, "KUV_O_Kspc", 10, list, 0, key, con_cp4, sid, 9);
  if (list == nullptr || list_len < 1)
    return partnerOutcome(cp4, nullptr, RSCPEINVAL, "RSCPEINVALlen", 11, list, 0, key, con_cp4, sid, 0);
  int count = l[0];
  if (count > 50)
    return partnerOutcome(cp4, nullptr, RSCPEINVAL, "RSCPEINVALncp", 12, list, 1, key, con_cp4, sid, count);
  int pos = 1;
  for (int g = 0; g < count; ++g) {
    // Each group needs its five header bytes and its keys within list_len. For the 15-byte
    // example, group 1 starts at 1 (14 left, 2 keys), and group 2 starts at 8 (7 left, 1 key).
    if (list_len - pos < 5 || list_len - pos - 5 < l[pos + 4])
      return partnerOutcome(cp4, nullptr, RSCPEINVAL, "RSCPEINVALlen", 13, list, pos, key, con_cp4, sid, g);
    int k = l[pos + 4];
    const char *gcp = list + pos;
    if (k == 0) return partnerOutcome(cp4, gcp, RSCPENOOBJ, "RSCPENOOBJnl0", 14, list, pos + 5, key, con_cp4, sid, 0);
    if (memchr(list + pos + 5, key, static_cast<size_t>(k)) != nullptr)
      return partnerOutcome(cp4, gcp, 0, "KUV_O_K", 15, list, pos + 5 + k, key, con_cp4, sid, 0);
    pos += 5 + k;
  }
  char found[4];
  if (const char *legacy = legacyInfoGet(sid)) {
    if (readLangCPlistA(found, legacy, key) == 0)
      return partnerOutcome(cp4, found, 0, "KUV_O_Klcy", 16, list, pos, key, con_cp4, sid, 9);
  }
  if (getLocalZnCP(found, key) == 0)
    return partnerOutcome(cp4, found, 0, "KUV_O_Kfzn", 17, list, pos, key, con_cp4, sid, 9);
  return partnerOutcome(cp4, con_cp4, 0, isNonULang(key) ? "KUV_O_Kfia" : "KUV_O_Kfil", 18, list, pos, key,
                        con_cp4, sid, 9);
}

// The assumed length is 1 + 50 * 260 = 13001 bytes, so the length checks only bound the list to
// that size.
int rscpLangCPListGetCP(char *cp4, const char *list, char key, const char *con_cp4, const char *sid) {
  // The partner's list as the caller hands it: at most 50 groups of at most
  // 260 bytes behind the count.
  return rscpLangCPListGetCPn(cp4, list, 1 + 50 * 260, key, con_cp4, sid);
}

// Reads a list like "Acccc DE$dddd J$$": a type character, then groups of four code page
// characters and their keys, each group ended by '$', and a final "$$". For key J, the first group
// has no J, and the second returns "dddd". A '$' inside a code page gives RSCPEINVAL, a key found
// nowhere gives RSCPENOCONV, and the key '$' itself never matches.
int readLangCPlistA(char *cp4, const char *list, char key) {
  auto out = [&](int rc, const char *name, const char *cp) {
    char text[300];
    snprintf(text, sizeof text, "%s;%d: %s %.4s. list=%s lang=`%c'.", "readLClistA", 20, name, cp, noNull(list),
             key);
    RFCtrace(text, 20);
    return rc;
  };
  // Requiring "$$" after the type character guarantees that each strchr below finds a '$' before
  // the string ends.
  if (list == nullptr || list[0] == 0 || strstr(list + 1, "$$") == nullptr) return out(RSCPEINVAL, "eTrm", "eTrm");
  const char *p = list + 1;
  while (*p != '$') {
    if (memchr(p, '$', 4) != nullptr) return out(RSCPEINVAL, "eTic", "eTic");
    const char *keys = p + 4;
    const char *end = strchr(keys, '$');  // the "$$" ahead bounds it
    if (memchr(keys, key, static_cast<size_t>(end - keys)) != nullptr && key != '$') {
      memcpy(cp4, p, 4);
      return out(0, "KUV_O_K", p);
    }
    p = end + 1;
  }
  return out(RSCPENOCONV, "RSCPENOCONV", "eror");
}

// Only customer keys are looked up, through rscpGetMBCodePageForLanguage. cp4 is written only on a
// hit. Other keys return RSCPENOCONV, and the trace shows "NN".
int getLocalZnCP(char *cp4, char key) {
  static const char *const kNames[] = {"Z1", "Z2", "Z3", "Z4", "Z5", "Z6", "Z7", "Z8", "Z9"};
  const char *hit = isCustomerKey(key) ? strchr(kCustomerKeys, key) : nullptr;
  const char *name = hit != nullptr ? kNames[hit - kCustomerKeys] : "NN";
  char cp[4] = {'N', 'N', 'N', 'N'};
  int rc;
  const char *what;
  if (hit == nullptr) {
    rc = RSCPENOCONV;
    what = "SKIP No Zn lang";
  } else {
    KUV_UC found[4];
    rc = rscpGetMBCodePageForLanguage(static_cast<KUV_UC>(key), found, nullptr);
    if (rc == 0) {
      memcpy(cp, found, 4);
      memcpy(cp4, found, 4);
      what = "HIT Zn lang with CP";
    } else {
      what = "MISS Zn lang, but no CP";
    }
  }
  unsigned char u = static_cast<unsigned char>(key);
  char text[160];
  snprintf(text, sizeof text, "%s;%d: l=`%c'%Xx%s cp=%.4s %s.", "getLocalZnCP", 21, isprint(u) ? key : '.', u, name,
           cp, what);
  RFCtrace(text, 21);
  return rc;
}

// The legacy area holds pairs of zero-ended strings, a system id and then its list. The sid is
// compared only up to its first blank, so "ABC   " matches "ABC". It returns a pointer into the
// block, or null for no cache, no area, no match or a cut-off pair.
const char *legacyInfoGet(const char *sid) {
  if (checkCCCstatus("legacyInfoGet", "0") != 0) return nullptr;
  rscpCCC_t *h = rscpccc__header();
  if (h->legacy_len == 0 || h->legacy_pos == 0 || h->legacy_pos + h->legacy_len > h->length) return nullptr;
  const char *p = reinterpret_cast<const char *>(h) + h->legacy_pos;
  const char *end = p + h->legacy_len;
  int sl = sidLen(sid);
  while (p < end) {
    const char *id_end = static_cast<const char *>(memchr(p, 0, static_cast<size_t>(end - p)));
    if (id_end == nullptr || id_end + 1 >= end) return nullptr;
    const char *lst = id_end + 1;
    const char *lst_end = static_cast<const char *>(memchr(lst, 0, static_cast<size_t>(end - lst)));
    if (lst_end == nullptr) return nullptr;
    if (id_end - p == sl && memcmp(p, sid, static_cast<size_t>(sl)) == 0) return lst;
    p = lst_end + 1;
  }
  return nullptr;
}

// Tries the destination's list, then the customer key's local code page. After that, an old
// language key fails with RSCPENOCONV, and any other key gets the connection code page. cp4 is
// written only when 0 is returned.
int rscpLangCPListGetCPdst(char *cp4, const char *dst, char key, const char *con_cp4, const char *dst_name) {
  auto out = [&](int rc, const char *name, const char *cp) {
    if (rc == 0) memcpy(cp4, cp, 4);
    char text[300];
    snprintf(text, sizeof text, "%s;%d: %s %.4s; lang=`%c'(%Xx) conCP=%.4s dst=%s.", "rscpLCgetCdst", 30, name,
             rc == 0 ? cp : "nnnn", key, static_cast<unsigned char>(key), con_cp4, noNull(dst_name));
    RFCtrace(text, 30);
    return rc;
  };
  if (key == ' ') return out(0, "KUV_O_K@sp", con_cp4);
  if (dst == nullptr) return out(RSCPEINVAL, "uTyp", nullptr);
  // Longer lists are refused, not copied: the work copy holds 250.
  if (strnlen(dst, 251) > 250) {
    rscpe__error(1, 'C', -1, kWhat, 31, __LINE__, "assertion failed", "F6S", "A", 1, "CPdst. Overflow listL", -1);
    return out(RSCPEINVAL, "eLen", nullptr);
  }
  char work[256];
  strcpy(work, dst);
  // Only the first '-' in the copy is turned into ','. Only lists of type 'A' are read.
  if (char *dash = strchr(work, '-')) *dash = ',';
  if (work[0] != 'A') return out(RSCPEINVAL, "uTyp", nullptr);
  char found[4];
  int rc = readLangCPlistA(found, work, key);
  if (rc == 0) return out(0, "KUV_O_K", found);
  // Any list error other than "key not found" becomes RSCPEINVAL.
  if (rc != RSCPENOCONV) return out(RSCPEINVAL, "RSCPEINVAL", nullptr);
  if (getLocalZnCP(found, key) == 0) return out(0, "KUV_O_K@zn", found);
  if (isNonULang(key)) return out(RSCPENOCONV, "RSCPENOCONV", nullptr);
  return out(0, "KUV_O_K@il", con_cp4);
}

// A legacy list for sid decides the result unless it lacks the key. Without one, "table" is true
// for 6100, 6200 and 6500, and for connection code pages not starting with 1, 4 or 6. Only in the
// other cases, 1180, 4110 and the other 6xxx pages are kept as they are. Everything else goes to
// the key table: with connection code page 6100 and key 'D', the ascii column gives "1100".
int rscpLangCPListGetCPtry(char *cp4, char key, const char *con_cp4, const char *sid) {
  const char *s = noNull(sid);
  unsigned char u = static_cast<unsigned char>(key);
  char text[300];
  char lrfc = '-';
  if (const char *legacy = legacyInfoGet(sid)) {
    lrfc = '+';
    char found[4];
    int rc = readLangCPlistA(found, legacy, key);
    // With legacy info, malformed lists return RSCPEINVAL here; only a missing key falls through
    // to the checks below.
    if (rc != RSCPENOCONV) {
      if (rc == 0) memcpy(cp4, found, 4);
      snprintf(text, sizeof text, "%s;%d: rc=%d `%.4s'; `%s' `%c' conCP=`%.4s' lRFC%c.", "rscpLCgetCtry", 40, rc,
               rc == 0 ? found : "nnnn", s, key, con_cp4, '+');
      RFCtrace(text, 40);
      return rc;
    }
  } else {
    bool table = memcmp(con_cp4, "6100", 4) == 0 || memcmp(con_cp4, "6200", 4) == 0 ||
                 memcmp(con_cp4, "6500", 4) == 0 ||
                 (con_cp4[0] != '1' && con_cp4[0] != '4' && con_cp4[0] != '6');
    if (!table && (memcmp(con_cp4, "1180", 4) == 0 || memcmp(con_cp4, "4110", 4) == 0 || con_cp4[0] == '6')) {
      memcpy(cp4, con_cp4, 4);
      snprintf(text, sizeof text, "%s;%d: %.4s;`%s' `%c'(%Xx) conCP=`%.4s' lRFC%c Exc%s.", "rscpLCgetCtry", 41,
               con_cp4, s, key, u, con_cp4, lrfc, "Cp");
      RFCtrace(text, 41);
      return 0;
    }
    if (const TryRow *r = tryRow(key)) {
      const char *col = con_cp4[0] == '0' ? r->ebcdic : r->ascii;
      if (col[0] == 0) {
        snprintf(text, sizeof text, "%s;%d: RSCPENOCONV (no EBCDIC-CP);sid=%s lang=`%c' conCP=%.4s lRFC%c.",
                 "rscpLCgetCtry", 42, s, key, con_cp4, lrfc);
        RFCtrace(text, 42);
        return RSCPENOCONV;
      }
      memcpy(cp4, col, 4);
      snprintf(text, sizeof text, "%s;%d: %.4s;`%s' `%c' conCP=`%.4s' lRFC%c.", "rscpLCgetCtry", 43, col, s, key,
               con_cp4, lrfc);
      RFCtrace(text, 43);
      return 0;
    }
  }
  auto conCp = [&](const char *name, int point) {
    memcpy(cp4, con_cp4, 4);
    snprintf(text, sizeof text, "%s;%d: %.4s;`%s' `%c'(%Xx) conCP=`%.4s' lRFC%c Exc%s.", "rscpLCgetCtry", point,
             con_cp4, s, key, u, con_cp4, lrfc, name);
    RFCtrace(text, point);
    return 0;
  };
  // Last resort: a blank key and 'Z' (once its Z1 lookup has failed) take the connection code
  // page, as does any key that is not an old language key. Old language keys fail with RSCPEINVAL.
  if (key == ' ') return conCp("Lng", 44);
  char found[4];
  if (isCustomerKey(key) && getLocalZnCP(found, key) == 0) {
    memcpy(cp4, found, 4);
    snprintf(text, sizeof text, "%s;%d: %.4s;`%s' `%c' conCP=`%.4s' lRFC%c.", "rscpLCgetCtry", 45, found, s, key,
             con_cp4, lrfc);
    RFCtrace(text, 45);
    return 0;
  }
  if (key == 'Z') return conCp("Lng", 46);
  if (isNonULang(key)) {
    snprintf(text, sizeof text, "%s;%d: RSCPEINVAL (language unknown);sid=%s lang=`%c'(%Xx) conCP=%.4s lRFC%c.",
             "rscpLCgetCtry", 47, s, key, u, con_cp4, lrfc);
    RFCtrace(text, 47);
    return RSCPEINVAL;
  }
  return conCp("Lil", 48);
}

// Exported form of wouldSelect: 1 when either selection mode would be accepted, else 0, with cp5
// and locale256 filled as wouldSelect leaves them.
int rscpwsl__would_select(char key, char *cp5, char *locale256) { return wouldSelect(key, cp5, locale256) ? 1 : 0; }
