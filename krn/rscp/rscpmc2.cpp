// Cache options.
#include "krn/rscp/rscpmc2.h"

#include <stdio.h>
#include <string.h>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmi.h"
#include "krn/rscp/rscpmm.h"

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpmc2.cpp#2 $ , withTHREAD_SAFE";

unsigned char h_rscp_use_db_00 = 1, h_rscp_use_db_01 = 1, h_rscp_use_db_02 = 0,
              h_rscp_use_db_0c = 1, h_rscp_use_db_seg = 1, h_rscp_use_db_umg = 1,
              h_rscp_use_db_rest = 1;
unsigned char h_rscp_legacyRFC = 1;
unsigned char h_rscp_W9loadDb_check = 0;
unsigned char h_rscp_locales = 1;

static int record(int rc, int loc, int line, const char *text, const char *key,
                  const char *p1 = nullptr) {
  return rscpe__error(rc, 'C', -1, kWhat, loc, line, text, key, p1, p1 ? -1 : 0, nullptr, 0);
}

static void option_param(char *p, size_t size, int option, int value) {
  snprintf(p, size, "option[%d] = %ld", option, static_cast<long>(value));
}

// The variable of options 8 to 14.
static unsigned char *db_var(int option) {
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

static unsigned char *flag_var(int option) {
  switch (option) {
  case 25: return &h_rscp_legacyRFC;
  case 26: return &h_rscp_W9loadDb_check;
  case 27: return &h_rscp_locales;
  default: return nullptr;
  }
}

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

static void set_verbosity(int v) { rscpsv__set_verbose(v <= 0 ? 0 : v == 1 ? 1 : 2); }

// Options that act at once in every state.
static bool immediate(int option, int value) {
  switch (option) {
  case 18:
    set_verbosity(value == 0 ? 0 : h_rscp_verbose_stderr ? 2 : 1);
    return true;
  case 19:
    set_verbosity(value != 0 ? 2 : h_rscp_some_stderr ? 1 : 0);
    return true;
  case 20:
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

static int before_init(int option, int value) {
  unsigned char flag = value != 0;
  if (option == 7) {
    set_all_db(flag);
  } else if (option == 10) {
    h_rscp_use_db_02 = 0;
    if (value != 0) record(RSCPECALL, 1, __LINE__, kNever02, "CP6");
  } else if (unsigned char *v = db_var(option)) {
    *v = flag;
  } else if (unsigned char *f = flag_var(option)) {
    *f = flag;
  }
  return 0;
}

static int during_init(int option, int value) {
  char p[64];
  option_param(p, sizeof p, option, value);
  if (option == 6) {
    rscpsv__set_err_trace(value <= 0 ? 0 : value == 1 ? 1 : 2);
    return 0;
  }
  if (option >= 7 && option <= 14) {
    const char *text = kRetry[option - 7];
    unsigned char *var = option == 7 ? &h_rscp_use_db_00 : db_var(option);
    if (value == 0 && *var) record(RSCPECALL, 2, __LINE__, text, "CP6");
    if (option == 7)
      set_all_db(value != 0);
    else
      *var = value != 0;
    return rscpict3_invalidate_convert_tables(text, static_cast<int>(strlen(text)), -1);
  }
  if (flag_var(option) != nullptr)
    return record(RSCPECALL, 3, __LINE__, "rscpso: set option ignored after startup, CCC: wrong version",
                  "CP6", p);
  return record(RSCPEINTERN, 4, __LINE__, "rscpso: illegal option", "F44", p);
}

static int after_init(int option, int value, int state) {
  rscpCCC_t *h = rscpccc__header();
  if (state == RSCPMC_REINITIALIZE) {
    char line[120];
    int n = snprintf(line, sizeof line,
                     "rscpso_set_option(%d,%d,.) while I am in reinitialize state. CCC.reorg_done=%c.",
                     option, value, h == nullptr ? '?' : h->reorg_done ? 'T' : 'f');
    rscptf2__trace_function(line, n);
  }
  int rc = rscpHook_GetWritePermission(99, 0);
  if (rc != 0) return rc;
  rscp1agwp__once_after_i_got_write_permission();
  char p[64];
  option_param(p, sizeof p, option, value);
  int result = 0;
  switch (option) {
  case 1:
    h->mbc_in_sbcs = static_cast<uint8_t>(value);
    break;
  case 2:
    h->mbc_copy = static_cast<int16_t>(value);
    break;
  case 3: {
    h->cache07 = static_cast<uint32_t>(value);
    static const char kReason[] = "Size 'cache07' changed";
    result = rscpict3_invalidate_convert_tables(kReason, sizeof kReason - 1, -1);
    break;
  }
  case 4: {
    char q[80];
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
    if (value == 0 && *var) result = record(RSCPECALL, 7, __LINE__, kDisconnect[option - 7], "CP6");
    *var = value != 0;
    break;
  }
  case 10:
    if (value != 0) result = record(RSCPECALL, 8, __LINE__, kNever02, "CP6");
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
  rc = rscpHook_RelWritePermission(100, 0);
  return result != 0 ? result : rc;
}

static int set_option(int option, int value);

int rscpso_set_option(int option, int value, int) {
  RscpCallTrace trace("rscpso_set_option");
  return trace.Return(set_option(option, value));
}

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

int rscpgo_get_option(int option, uint32_t *value) {
  RscpCallTrace trace("rscpgo_get_option");
  return trace.Return(get_option(option, value));
}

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
  if (!header) return state == RSCPMC_FRESH ? 0 : 1;
  rscpCCC_t *h = rscpccc__header();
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
  default: *value = static_cast<uint32_t>(h->rfc_trace_conv); break;
  }
  return 0;
}
