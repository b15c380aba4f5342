// Directory rows: store functions of the code page tables.
#include "krn/rscp/rscpll.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc2.h"
#include "krn/rscp/rscpml.h"

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpll.cpp#2 $ , withTHREAD_SAFE";

// When 1 or less, rscps0D__store_TCP0D stores a blank as the default language instead of the row's
// fourth character.
int rscpCP0D_fields = 2;
int h_TCP0D_records = 0;

// Reports through rscpe__error with component 'C' and this file's identifier; each optional
// parameter goes with length -1 when given and 0 when null.
static int fail(int rc, int loc, int line, const char *text, const char *key,
                const char *p1 = nullptr, const char *p2 = nullptr) {
  return rscpe__error(rc, 'C', -1, kWhat, loc, line, text, key, p1, p1 ? -1 : 0, p2,
                      p2 ? -1 : 0);
}

// Start and width of the catalogue's 24 columns in an expanded row.
static const struct {
  // Each column starts where the previous one ends (0 + 4 = 4, 4 + 3 = 7, ...), so a full row is
  // 108 + 5 = 113 bytes.
  int at, width;
} kCols[24] = {{0, 4},   {4, 3},   {7, 2},   {9, 2},   {11, 2},  {13, 5},  {18, 50}, {68, 5},
               {73, 4},  {77, 4},  {81, 2},  {83, 2},  {85, 1},  {86, 4},  {90, 4},  {94, 4},
               {98, 4},  {102, 1}, {103, 1}, {104, 1}, {105, 1}, {106, 1}, {107, 1}, {108, 5}};

static bool col_is(const char *row, int col, const char *text) {
  return memcmp(row + kCols[col].at, text, kCols[col].width) == 0;
}

// buf holds at most seven digits, so this is used only on the 2-wide columns 10 and 11; a blank
// column yields 0.
static int col_number(const char *row, int col) {
  char buf[8];
  int w = kCols[col].width;
  memcpy(buf, row + kCols[col].at, w);
  buf[w] = '\0';
  return static_cast<int>(strtol(buf, nullptr, 10));
}

// Appends a directory entry at index noof_cp. Column 2 picks the family: "05" or "04" give family
// 4, space 0x20 and 7 or 8 bits; "01" gives family 1, space 0x40 and 8 bits; others give family 0,
// with 16 bits for column 3 "02" or "06", 32 for "05", else 8.
int rscps00__store_TCP00(const char *row, int columns, char origin) {
  rscpCCC_t *h = rscpccc__header();
  rscpCCCDir_t *e = rscpdir__entry(h->noof_cp);
  h->noof_cp++;
  memcpy(e->cp, row, 4);
  if (col_is(row, 2, "05") || col_is(row, 2, "04")) {
    e->family = 4;
    e->space[0] = 0x20;
    e->space_len = 1;
    e->bits = col_is(row, 2, "05") ? 7 : 8;
  } else if (col_is(row, 2, "01")) {
    e->family = 1;
    e->space[0] = 0x40;
    e->space_len = 1;
    e->bits = 8;
  } else {
    e->family = 0;
    e->bits = col_is(row, 3, "02") || col_is(row, 3, "06") ? 16 : col_is(row, 3, "05") ? 32 : 8;
  }
  for (int i = 0; i < 4; ++i) {
    e->in[i].chars = e->in[i].max_len = 0;
    e->out[i].chars = e->out[i].max_len = 0;
  }
  e->lang_dependent = memcmp(e->cp, "4000", 4) == 0 || memcmp(e->cp, "6100", 4) == 0 ||
                      memcmp(e->cp, "6200", 4) == 0 || memcmp(e->cp, "6500", 4) == 0;
  e->major = e->minor = 0;
  if (columns >= 11) {
    int major = col_number(row, 10);
    int fixed = -1;
    // Two catalogue values are corrected, 0 to 19 for 4000 and 34 to 39 for any 620x, and each
    // correction is logged under "E16".
    if (major == 0 && memcmp(e->cp, "4000", 4) == 0) fixed = 19;
    if (major == 34 && memcmp(e->cp, "620", 3) == 0) fixed = 39;
    if (fixed >= 0) {
      major = fixed;
      char text[80], params[64];
      snprintf(text, sizeof text, "code page %*.*s&set major to %d&", 4, 4, e->cp, major);
      snprintf(params, sizeof params, "%-53.53s%s%s", text, "rscpll", "081");
      memset(params + strlen(params), ' ', sizeof params - strlen(params));
      rscpHook_rslgwri2(32, "E16", params);
    }
    e->major = static_cast<int16_t>(major);
    static const unsigned char k2[2] = {0x00, 0x20}, k4[4] = {0, 0, 0, 0x20},
                               k2le[2] = {0x20, 0x00}, k4le[4] = {0x20, 0, 0, 0};
    auto space = [e](const unsigned char *b, int n) {
      memset(e->space, 0, sizeof e->space);
      memcpy(e->space, b, n);
      e->space_len = n;
    };
    // The space follows the major: 10, 13 and 19 take 00 20, 14 and 16 take 20 00, 11 takes 00 00
    // 00 20, 15 takes 20 00 00 00, and 12 the single byte 0x20; other majors keep the family's
    // space.
    switch (major) {
    case 10:
    case 13:
    case 19:
      space(k2, 2);
      break;
    case 11:
      space(k4, 4);
      break;
    case 12:
      space(k4le, 1);
      break;
    case 14:
    case 16:
      space(k2le, 2);
      break;
    case 15:
      space(k4le, 4);
      break;
    default:
      break;
    }
    if (columns >= 12) e->minor = static_cast<int16_t>(col_number(row, 11));
  }
  // Full rows take the stacking digit from column 22, 0 for a non-digit; shorter rows set it for
  // column 2 "06" and for code pages 86xx, 086x and 4110.
  if (columns >= 23) {
    char d = row[kCols[22].at];
    e->stacking = d >= '0' && d <= '9' ? d - '0' : 0;
  } else {
    e->stacking = col_is(row, 2, "06") || memcmp(e->cp, "86", 2) == 0 ||
                  memcmp(row, "086", 3) == 0 || memcmp(e->cp, "4110", 4) == 0;
  }
  e->source = row[kCols[12].at];
  e->origin = origin;
  e->flags = 0;
  // Bit 10 comes from an 'X' in column 17; bits 11 and 12 below depend on the code page alone.
  if (columns >= 18 && row[kCols[17].at] == 'X') e->flags |= 1u << 10;
  if (columns >= 24)
    memcpy(e->build, row + kCols[23].at, 5);
  else
    memset(e->build, ' ', 5);
  if (memcmp(e->cp, "1160", 4) == 0 || memcmp(e->cp, "8341", 4) == 0) e->flags |= 1u << 11;
  if (memcmp(e->cp, "1101", 4) == 0) e->flags |= 1u << 12;
  return 0;
}

// The first five characters are the decimal number n. The mapping count rises to the highest n,
// except that a new highest n above 5000 with "_last_" in bytes 5..34 is neither counted nor
// mapped; max_kuvcode takes n regardless.
int rscps01__store_TCP01(const char *row) {
  rscpCCC_t *h = rscpccc__header();
  char num[6];
  memcpy(num, row, 5);
  num[5] = '\0';
  uint16_t n = static_cast<uint16_t>(strtol(num, nullptr, 10));
  bool map = true;
  if (n > h->tcp01_mappings) {
    if (n > 5000 && memmem(row + 5, 30, "_last_", 6) != nullptr)
      map = false;
    else
      h->tcp01_mappings = n;
  }
  // A non-blank byte 40 stores three bytes, converted from offsets 35, 37 and 39, at tcp01_map_pos
  // + 3n in the cache; n = 2 fills offsets +6 to +8.
  if (map && row[40] != ' ') {
    unsigned char *slot =
        reinterpret_cast<unsigned char *>(h) + h->tcp01_map_pos + 3u * static_cast<uint32_t>(n);
    // The map lies below the table area; a number past the space left is not stored.
    if (h->tcp01_map_pos + 3u * n + 3 <= h->end_t2) {
      slot[0] = static_cast<unsigned char>(rscph2i__hex_to_int(row + 35));
      slot[1] = static_cast<unsigned char>(rscph2i__hex_to_int(row + 37));
      slot[2] = static_cast<unsigned char>(rscph2i__hex_to_int(row + 39));
    }
  }
  if (h->max_kuvcode < n) h->max_kuvcode = n;
  return 0;
}

int rscpv0D__start_store_TCP0D(void) {
  h_TCP0D_records = 0;
  return 0;
}

int rscps0D__store_TCP0D(const char *row) {
  rscpCCC_t *h = rscpccc__header();
  memcpy(h->def_country, row, 3);
  h->def_language = rscpCP0D_fields > 1 ? row[3] : ' ';
  h_TCP0D_records++;
  return 0;
}

int rscpz0D__fini_store_TCP0D(void) {
  rscpCCC_t *h = rscpccc__header();
  // More than one row and the country "3CN" are reported, the latter replaced by "CN "; the last
  // row's values stay and 0 is returned.
  if (h_TCP0D_records > 1) {
    char p2[32];
    snprintf(p2, sizeof p2, "%ld&", static_cast<long>(h_TCP0D_records));
    fail(RSCPEINTERN, 1, __LINE__, "TCP0D: multiple default countries", "CP2", "TCP0D&", p2);
  }
  if (memcmp(h->def_country, "3CN", 3) == 0) {
    fail(RSCPEINTERN, 2, __LINE__, "TCP0D contains '3CN': use RSCPINST to change to 'CN '.", "CP6");
    memcpy(h->def_country, "CN ", 3);
  }
  return 0;
}

int rscpvDB__start_store_TCPDB(void) {
  rscpCCC_t *h = rscpccc__header();
  h->TCPDB_count = 0;
  h->db_cp_count = 0;
  return 0;
}

int rscpsDB__store_TCPDB(const char *row) {
  rscpCCC_t *h = rscpccc__header();
  if (h->db_cp_count < RSCPMC_DB_CPS) memcpy(h->db_cps[h->db_cp_count++], row, 4);
  if (h->TCPDB_count < 0xFFFF) h->TCPDB_count++;
  return h->TCPDB_count;
}

int rscpzDB__fini_store_TCPDB(int complain) {
  rscpCCC_t *h = rscpccc__header();
  // Too many rows is an error. With none, the process code page becomes the single entry, reported
  // on stderr and as an error only when complain is set.
  if (h->TCPDB_count > RSCPMC_DB_CPS) {
    char p[64];
    snprintf(p, sizeof p, "%ld: too many entries in TCPDB", static_cast<long>(h->TCPDB_count));
    return fail(RSCPEINTERN, 3, __LINE__, "TCPDB too many entries", "CP6", p);
  }
  if (h->TCPDB_count == 0) {
    h->db_cp_count = 1;
    GetProcessCodePage(h->db_cps[0]);
    if (complain) {
      fputs("Database table TCPDB empty. Guessing!\n", stderr);
      return fail(RSCPEINTERN, 4, __LINE__, "TCPDB: cannot find any codepage usage", "CP2",
                  "TCPDB&", "0&");
    }
  }
  return 0;
}

// Counts a read of table 6 and stores cp4 as a TCPDB row; a code page starting with '6' is
// reported, with its own text for 6100, 6200 and 6500, yet 0 is returned.
int use_a_TCPDB(const char *cp4) {
  rscpitrc__incr_table_read_counter(6);
  rscpsDB__store_TCPDB(cp4);
  if (cp4[0] == '6') {
    bool ambiguous = memcmp(cp4, "6100", 4) == 0 || memcmp(cp4, "6200", 4) == 0 ||
                     memcmp(cp4, "6500", 4) == 0;
    fail(RSCPEINTERN, 5, __LINE__,
         ambiguous ? "Still using ambiguous blended code page?"
                   : "Still using unambiguous blended code page?",
         "CP6", "TCPDB&");
  }
  return 0;
}

// Clears the language lists and numeric switches so that those absent from the table read as 0.
int rscpv0I__start_store_TCP0I(void) {
  rscpCCC_t *h = rscpccc__header();
  memset(&h->sys_langs, 0, sizeof h->sys_langs);
  memset(&h->inst_langs, 0, sizeof h->inst_langs);
  memset(&h->logon_langs, 0, sizeof h->logon_langs);
  h->utf8gui = h->rtlinltr = h->print_indic_digits = h->bidi_ctrl_filter = 0;
  h->normalize_input = h->cfont_cache_version = 0;
  return 0;
}

// A language list kept in the long-character area.
static int store_langs(rscpCCCLangList_t *list, const char *value, int len) {
  rscpCCC_t *h = rscpccc__header();
  list->len = static_cast<uint16_t>(len);
  if (len < 1) return 0;
  uint32_t at = (h->first_t7 - static_cast<uint32_t>(len)) & ~3u;
  if (h->first_t7 < static_cast<uint32_t>(len) || at < h->end_t2) {
    char p[64];
    snprintf(p, sizeof p, "cache07&%ld&?&", static_cast<long>(h->end_t7) - h->end_t2);
    return fail(RSCPETOOLONG, 6, __LINE__, "KUVPARAM(rsts/ccc/cache07) small", "F1A", p);
  }
  h->first_t7 = at;
  memcpy(reinterpret_cast<char *>(h) + at, value, len);
  list->pos = at;
  list->state = 2;
  return 0;
}

static int bad_switch(const char *name, const char *value, int len, const char *allowed) {
  char text[64], p[128], clean[24];
  int n = static_cast<int>(strcspn(name, " "));
  snprintf(clean, sizeof clean, "%.*s", n, name);
  snprintf(text, sizeof text, "TCP0I(%s) not valid", clean);
  snprintf(p, sizeof p, "TCP0I&%s&'%*.*s'&not&%s&&", clean, len > 20 ? 20 : len,
           len > 20 ? 20 : len, value, allowed);
  return fail(RSCPEINTERN, 7, __LINE__, text, "CP9", p);
}

int rscps0I__store_TCP0I(const char *row) {
  rscpCCC_t *h = rscpccc__header();
  // Only rows with 'X' at byte 20 count; the name is bytes 0..19, blank-padded, and the value is
  // bytes 35..274 with trailing blanks trimmed.
  if (row[20] != 'X') return 0;
  const char *name = row;
  const char *value = row + 35;
  int vlen = 240;
  while (vlen > 0 && value[vlen - 1] == ' ') --vlen;
  // Matches only when the rest of the 20-byte name is blank, so a longer name sharing the prefix
  // does not match.
  auto is = [name](const char *n) {
    size_t l = strlen(n);
    if (memcmp(name, n, l) != 0) return false;
    for (size_t i = l; i < 20; ++i)
      if (name[i] != ' ') return false;
    return true;
  };
  auto enable = [&](int32_t *field, const char *n) {
    // The first character is lower-cased by OR with 0x20, so 'E' or 'e' gives 1 and 'D' or 'd'
    // gives 0; any other value is reported and the field kept.
    char c = vlen > 0 ? static_cast<char>(value[0] | 0x20) : '\0';
    if (c == 'e')
      *field = 1;
    else if (c == 'd')
      *field = 0;
    else
      bad_switch(n, value, vlen, "d,e");
  };
  if (is("processed_languages")) return store_langs(&h->sys_langs, value, vlen);
  if (is("logon_languages")) return store_langs(&h->logon_langs, value, vlen);
  if (is("utf8gui")) {
    // Stores the index in "yunea", from y as 0 up to a as 4; testing *p rejects strchr's match on
    // the terminating NUL.
    const char *p = vlen > 0 ? strchr("yunea", value[0] | 0x20) : nullptr;
    if (p != nullptr && *p != '\0')
      h->utf8gui = static_cast<int32_t>(p - "yunea");
    else
      bad_switch("utf8gui", value, vlen, "y,u,n,e,a");
    return 0;
  }
  if (is("rtlinltr")) enable(&h->rtlinltr, "rtlinltr");
  else if (is("bidi_ctrl_filter")) enable(&h->bidi_ctrl_filter, "bidi_ctrl_filter");
  else if (is("print_indic_digits")) enable(&h->print_indic_digits, "print_indic_digits");
  else if (is("normalize_input")) enable(&h->normalize_input, "normalize_input");
  else if (is("cfont_cache_version")) {
    // buf fits the 240 value characters and a NUL; an empty or negative value is reported and the
    // old value kept.
    char buf[241];
    memcpy(buf, value, vlen);
    buf[vlen] = '\0';
    long v = strtol(buf, nullptr, 10);
    if (v < 0 || vlen == 0)
      bad_switch("cfont_cache_version", value, vlen, ">=0");
    else
      h->cfont_cache_version = static_cast<int32_t>(v);
  } else if (is("legacy_cp")) {
    memset(h->legacy_cp, ' ', 4);
    memcpy(h->legacy_cp, value, vlen < 4 ? vlen : 4);
  } else if (memcmp(name, "rfcMDMPinc_", 11) == 0 && h_rscp_legacyRFC) {
    char line[160];
    int n = snprintf(line, sizeof line, "%s. ignore RFC entry `%.*s' in non-Unicode system.",
                     "TCP0I legacy caller", static_cast<int>(strcspn(name, " ") > 20 ? 20 : strcspn(name, " ")), name);
    rscptf1__trace_function(line, n);
  }
  return 0;
}

int rscpz0I__fini_store_TCP0I(void) { return 0; }
int rscpvRFCDES__start_store_RFCDES(void) { return 0; }
int rscpsRFCDES__store_RFCDES(void) { return 0; }
int rscpzRFCDES__fini_store_RFCDES(void) { return 0; }
