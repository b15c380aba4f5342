// Side information file: parser, destination matcher and reader.
#include "krn/si/cpic/cpicside.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "flat/strrfb.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/uxport/uxfile.h"

namespace {

// Reads a side information file of NAME=VALUE lines, where each DEST line starts a section, and
// fills a caller's parameter table from the section whose DEST matches the destination. Before the
// first lookup of any other destination, the COMMON_PART section is read into a module table; its
// set values later fill parameters the destination left unset. The file handle, its path and the
// COMMON_PART state persist across calls. keep_open 1 rewinds the file instead of closing it, and
// STISideInfoReset drops all of it. STIReadSideInfoLine splits one line, and STIDestFound matches
// a destination against a DEST value, either exactly or as prefix_number against
// prefix_[low-high].
const char *const kFn = "STIReadSideInfo";

// Process-wide state; sideinfo_cs (taken by the caller) guards it.
FILE *si_file = nullptr;
char si_path[CPIC_SI_PATH_LEN] = "";
bool si_common_read = false;
bool si_common_found = false;

struct CommonEntry {
  const char *name;
  int type;
  // Characters available for CPIC_SI_TEXT values; 0 for the other types.
  int capacity;
};

// Order here is the order of si_common.table. The largest capacity, 256, fits Value::text together
// with its terminator.
const CommonEntry kCommon[] = {
    {"LU", CPIC_SI_TEXT, 128},
    {"TP", CPIC_SI_TEXT, 64},
    {"GWHOST", CPIC_SI_TEXT, 129},
    {"GWSERV", CPIC_SI_TEXT, 20},
    {"ZPC_PARTNERNAME", CPIC_SI_TEXT, 256},
    {"ZPC_MYNAME", CPIC_SI_TEXT, 256},
    {"ZPC_LIB", CPIC_SI_TEXT, 256},
    {"ZPC_MODE", CPIC_SI_DIGIT, 0},
    {"ZPC_QOP", CPIC_SI_DIGIT, 0},
    {"ZPC_ROLE", CPIC_SI_DIGIT, 0},
    {"PROTOCOL", CPIC_SI_CHAR, 0},
    {"CPIC_TRACE", CPIC_SI_LONG, 0},
    {"SEC_USER_ID", CPIC_SI_TEXT, 10},
    {"SEC_PASSWORD", CPIC_SI_TEXT, 10},
    {"SEC_TYPE", CPIC_SI_LONG, 0},
    {"MODE_NAME", CPIC_SI_TEXT, 8},
    {"LOCAL_LU", CPIC_SI_TEXT, 8},
    {"UNIQUE_SESSION_NAME", CPIC_SI_TEXT, 16},
    {"KEEP_SESSION", CPIC_SI_LONG, 0},
    {"CONV_TYPE", CPIC_SI_LONG, 0},
    {"PROFILE", CPIC_SI_TEXT, 7},
    {"BUFFERING", CPIC_SI_LONG, 0},
    {"TRACE_RAW", CPIC_SI_LONG, 0},
    {"TRACE_APPCHDR", CPIC_SI_LONG, 0},
};
constexpr int kCommonCount = (int)(sizeof kCommon / sizeof kCommon[0]);

// The COMMON_PART table with room for the largest value of each entry.
struct Common {
  // The extra entry stays zeroed; its NULL name ends the table for find and merge_common.
  CPIC_SI table[kCommonCount + 1];
  union Value {
    char text[257];
    unsigned char byte;
    int16_t i16;
    int32_t i32;
  } values[kCommonCount];
};
Common si_common;

void build_common() {
  // Zeroing clears set and from_common on every entry.
  memset(&si_common, 0, sizeof si_common);
  for (int i = 0; i < kCommonCount; i++) {
    CPIC_SI &e = si_common.table[i];
    e.name = kCommon[i].name;
    e.name_len = (long)strlen(e.name);
    // Each entry points at its own union slot, so COMMON_PART values live in si_common itself.
    e.value = &si_common.values[i];
    e.capacity = kCommon[i].capacity;
    e.type = kCommon[i].type;
  }
}

// Trace lines into the caller's stream: ordinary ones from level `min`,
// error lines from level 1.
__attribute__((format(printf, 4, 5))) void trc(FILE *tf, int level, int min, const char *fmt, ...) {
  // min is 2 for ordinary lines and 3 for the raw lines read from the file.
  if (tf == nullptr || level < min) return;
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  DpTrcVar(tf, fmt, ap);
  DpUnlock();
  va_end(ap);
}

__attribute__((format(printf, 5, 6))) void trc_err(FILE *tf, int level, const char *file, int line, const char *fmt,
                                                  ...) {
  // Error lines need only level 1 and go to CpicTrcErrTo even with a NULL stream.
  if (level < 1) return;
  va_list ap;
  va_start(ap, fmt);
  CpicTrcErrTo(tf, file, line, fmt, ap);
  va_end(ap);
}

// Secrets never reach a trace.
const char *shown(const char *name, const char *value) {
  // Any name containing PASSWORD, such as SEC_PASSWORD, shows its value as ***.
  return name != nullptr && strstr(name, "PASSWORD") != nullptr ? "***" : value;
}

// The c != 0 test excludes the terminator, which strchr would otherwise match.
bool is_value_separator(char c) { return strchr(";#*\"\t\r\n", c) != nullptr && c != 0; }

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trailing blanks, tabs, CR and LF off, but never the first character.
void trim_end(std::string &s) {
  while (s.size() > 1 && is_trailing_space(s.back())) s.pop_back();
}

CPIC_SI *find(CPIC_SI *table, const char *name) {
  // Linear search by exact name up to the entry with a NULL name.
  for (CPIC_SI *e = table; e->name != nullptr; e++)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

// Stores a value text into a parameter by its type, with the trace lines;
// `suffix` marks values taken from COMMON_PART.
void assign(CPIC_SI *e, const char *text, int level, FILE *tf, const char *suffix) {
  int len = (int)strlen(text);
  // value_len keeps the full text length even when the stored value is cut.
  e->value_len = len;
  const char *show = shown(e->name, text);
  switch (e->type) {
    case CPIC_SI_TEXT: {
      int cap = e->capacity < 0 ? 0 : e->capacity;
      // Texts are cut to capacity: PROFILE, with capacity 7, keeps ABCDEFG of ABCDEFGHIJ and
      // traces the cut.
      int n = len < cap ? len : cap;
      char *dst = static_cast<char *>(e->value);
      memcpy(dst, text, (size_t)n);
      dst[n] = 0;
      e->capacity = n;
      if (n < len) trc(tf, level, 2, "%s: truncated value %s from %s to %s%s\n", kFn, e->name, show,
                       shown(e->name, dst), suffix);
      trc(tf, level, 2, "%s: assign %s=%s%s\n", kFn, e->name, shown(e->name, dst), suffix);
      break;
    }
    case CPIC_SI_CHAR: {
      char c = text[0];
      *static_cast<char *>(e->value) = c;
      if (len > 1) trc(tf, level, 2, "%s: truncated value %s from %s to %c%s\n", kFn, e->name, show, c, suffix);
      trc(tf, level, 2, "%s: assign %s=%c%s\n", kFn, e->name, c, suffix);
      break;
    }
    case CPIC_SI_DIGIT: {
      // Stores only the first character's distance from '0': 7 gives 7, while 12 gives 1 plus a
      // truncation line.
      unsigned char d = (unsigned char)(text[0] - '0');
      *static_cast<unsigned char *>(e->value) = d;
      if (len > 1) trc(tf, level, 2, "%s: truncated value %s from %s to %d%s\n", kFn, e->name, show, d, suffix);
      trc(tf, level, 2, "%s: assign %s=%d%s\n", kFn, e->name, d, suffix);
      break;
    }
    case CPIC_SI_SHORT:
    case CPIC_SI_LONG: {
      // strtol stops at the first non-digit and gives 0 when there is no number. The value is
      // narrowed to 16 or 32 bits, and the trace shows the narrowed value.
      long v = strtol(text, nullptr, 10);
      if (e->type == CPIC_SI_SHORT)
        *static_cast<int16_t *>(e->value) = (int16_t)v;
      else
        *static_cast<int32_t *>(e->value) = (int32_t)v;
      int shown_v = e->type == CPIC_SI_SHORT ? *static_cast<int16_t *>(e->value) : *static_cast<int32_t *>(e->value);
      trc(tf, level, 2, "%s: assign %s=%d%s\n", kFn, e->name, shown_v, suffix);
      break;
    }
    default:
      // An unknown type leaves set at 0.
      trc_err(tf, level, __FILE__, __LINE__, "%s: unknown CPIC_SI_TYPE %d\n", kFn, e->type);
      return;
  }
  e->set = 1;
}

// Step 10: unset parameters take COMMON_PART's values of the same name.
void merge_common(CPIC_SI *table, int level, FILE *tf) {
  for (CPIC_SI *e = table; e->name != nullptr; e++) {
    if (e->set) continue;
    CPIC_SI *c = find(si_common.table, e->name);
    // Only names that are both present and set in COMMON_PART are taken.
    if (c == nullptr || !c->set) continue;
    // Types must match because the common value is read back through its own type.
    if (c->type != e->type) {
      trc_err(tf, level, __FILE__, __LINE__, "%s: incompatible types (%d%d) for %s\n", kFn, e->type, c->type,
              e->name);
      continue;
    }
    // The value is turned back into text and passed through assign, so truncation to the caller's
    // capacity and tracing behave as for a file line; a CPIC_SI_LONG 5 becomes "5".
    char text[2] = {0, 0};
    const char *value = text;
    std::string number;
    switch (c->type) {
      case CPIC_SI_TEXT:
        value = static_cast<const char *>(c->value);
        break;
      case CPIC_SI_CHAR:
        text[0] = *static_cast<const char *>(c->value);
        break;
      case CPIC_SI_DIGIT:
        text[0] = (char)(*static_cast<const unsigned char *>(c->value) + '0');
        break;
      case CPIC_SI_SHORT:
        number = std::to_string(*static_cast<const int16_t *>(c->value));
        value = number.c_str();
        break;
      default:
        number = std::to_string(*static_cast<const int32_t *>(c->value));
        value = number.c_str();
        break;
    }
    assign(e, value, level, tf, " (from COMMON_PART)");
    // Marks values that came from COMMON_PART rather than from the destination's own section.
    if (e->set) e->from_common = 1;
  }
}

void close_file(int keep_open, int level, FILE *tf) {
  // keep_open 1 leaves the file open at its start; any other value closes it, so the next call
  // reopens it.
  if (keep_open == 1) {
    rewind(si_file);
    trc(tf, level, 2, "%s: rewind sideinfo file %s\n", kFn, si_path);
    return;
  }
  int rc = fclose(si_file);
  trc(tf, level, 2, "%s: close sideinfo file %s (%d)\n", kFn, si_path, rc);
  si_file = nullptr;
}

}  // namespace

int STIReadSideInfoLine(char *name, char *value, const char *line) {
  // Returns 1 with both strings written; the caller sizes them like the line. Lines starting with
  // * or # count as comments and return 0.
  if (line == nullptr || line[0] == '*' || line[0] == '#') return 0;
  const char *p = line;
  while (*p == ' ' || *p == '\t') p++;
  const char *eq = strchr(p, '=');
  if (eq == nullptr) return 0;
  // Leading blanks go before the name and trailing ones after it: "  DEST = ABC ; x" gives DEST
  // and ABC.
  std::string n(p, (size_t)(eq - p));
  trim_end(n);
  const char *v = eq + 1;
  while (*v == ' ' || *v == '\t') v++;
  size_t len = strlen(v), end = len;
  bool seen = false;
  // Separators before the first other character stay in the value; the value ends only at a
  // separator that follows real text.
  for (size_t i = 0; i < len; i++) {
    if (!is_value_separator(v[i])) {
      seen = true;
    } else if (seen) {
      end = i;
      break;
    }
  }
  std::string val(v, end);
  trim_end(val);
  // trim_end keeps a one-character value, so a lone LF is cleared here.
  if (val == "\n") val.clear();
  memcpy(name, n.c_str(), n.size() + 1);
  memcpy(value, val.c_str(), val.size() + 1);
  return 1;
}

int STIDestFound(const char *dest, const char *dest_value, int trace_level, FILE *trace_file) {
  if (dest == nullptr || dest_value == nullptr) return 0;
  if (strcmp(dest, dest_value) == 0) return 1;
  const char *du = strchr(dest, '_');
  const char *vu = strchr(dest_value, '_');
  // Needs an underscore at the same position in both and equal prefixes, as in ABC_42 against
  // ABC_[10-99].
  if (du == nullptr || vu == nullptr || du - dest != vu - dest_value) return 0;
  if (strncmp(dest, dest_value, (size_t)(du - dest)) != 0) return 0;
  // Numbers past any real range saturate instead of wrapping.
  auto digits = [](const char *&s) {
    long long n = 0;
    while (*s >= '0' && *s <= '9') {
      if (n < 1000000000000LL) n = n * 10 + (*s - '0');
      s++;
    }
    return n;
  };
  const char *d = du + 1;
  long long n = digits(d);
  // dest must end right after its number, and an empty number counts as 0. In the value, anything
  // after ] is not checked.
  if (*d != 0) return 0;
  const char *r = vu + 1;
  if (*r++ != '[') return 0;
  long long lo = digits(r);
  if (*r++ != '-') return 0;
  long long hi = digits(r);
  if (*r != ']') return 0;
  // Both bounds are inclusive: 42 lies within 10 to 99, so ABC_42 matches.
  if (n < lo || n > hi) return 0;
  trc(trace_file, trace_level, 2, "STIDestFound: dest %s matches %s\n", dest, dest_value);
  return 1;
}

int STIReadSideInfo(const char *path, const char *dest, CPIC_SI *table, int keep_open, int *detail, int trace_level,
                    FILE *trace_file) {
  const int level = trace_level;
  FILE *tf = trace_file;
  int dummy = 0;
  // A NULL detail is redirected to a local.
  if (detail == nullptr) detail = &dummy;
  if (dest == nullptr || dest[0] == 0) {
    ErrSet(CPIC_COMPONENT, CPIC_COMPONENT_VERSION, CPIC_MODULE, __LINE__, "no sideinfo entry specified",
           C_NO_SYMDEST, "");
    *detail = C_NO_SYMDEST;
    return CM_PROGRAM_PARAMETER_CHECK;
  }
  *detail = 0;
  // COMMON_PART goes into the module table. Any other destination triggers one COMMON_PART read
  // until STISideInfoReset.
  bool common = strcmp(dest, CPIC_SI_COMMON) == 0;
  if (!common && !si_common_read) {
    // Set before the read, so a failed COMMON_PART read is not retried by later calls.
    si_common_read = true;
    build_common();
    int rc = STIReadSideInfo(path, CPIC_SI_COMMON, si_common.table, keep_open, detail, trace_level, trace_file);
    // A COMMON_PART read fails only when the file cannot be opened; a missing section still
    // returns CM_OK.
    if (rc != CM_OK) return rc;
  }
  // With a NULL table, a normal destination is still searched, but nothing is stored and nothing
  // is merged.
  if (table == nullptr) table = common ? si_common.table : nullptr;
  if (si_file == nullptr) {
    // The argument comes first, then SIDE_INFO, then the relative name sideinfo. A path too long
    // for si_path is left empty and fails like a file that cannot be opened.
    const char *name = path != nullptr ? path : STIGetenv("SIDE_INFO");
    if (name == nullptr) name = "sideinfo";
    if (strcpy_sRFB(si_path, sizeof si_path, name) != 0) si_path[0] = 0;
    // The file names the gateway, the Zpc library and the trace: only one
    // that no other user could have placed or changed is read.
    const char *why = nullptr;
    si_file = si_path[0] != 0 ? UxOpenConfigFile(si_path, &why) : nullptr;
    if (si_file == nullptr) {
      int err = errno;
      // A refused file counts as a missing one, with its reason.
      if (why != nullptr) {
        ErrSet(CPIC_COMPONENT, CPIC_COMPONENT_VERSION, CPIC_MODULE, __LINE__, "side information file %s refused: %s",
               C_NO_SIDE_INFO, "", si_path, why);
        trc_err(tf, level, __FILE__, __LINE__, "%s: side information file %s refused: %s\n", kFn, si_path, why);
      } else {
        ErrSetSys(CPIC_COMPONENT, CPIC_COMPONENT_VERSION, CPIC_MODULE, __LINE__, 0, "failed to open file %s",
                  C_NO_SIDE_INFO, "", "fopen", err, si_path);
        trc_err(tf, level, __FILE__, __LINE__, "%s: failed to open file %s\n", kFn, si_path);
      }
      *detail = C_NO_SIDE_INFO;
      return CM_PRODUCT_SPECIFIC_ERROR;
    }
    trc(tf, level, 2, "%s: file %s opened\n", kFn, si_path);
  }
  char wanted[16];
  // A destination compares on its first 8 characters, COMMON_PART on 12, and either ends at its
  // first blank, so "ABC DEF" searches for ABC.
  snprintf(wanted, sizeof wanted, "%.*s", common ? 12 : 8, dest);
  if (char *blank = strchr(wanted, ' ')) *blank = 0;
  trc(tf, level, 2, "%s: search for destination >%s<\n", kFn, wanted);

  char line[CPIC_SI_LINE_LEN + 1], name[CPIC_SI_LINE_LEN + 1], value[CPIC_SI_LINE_LEN + 1];
  bool found = false;
  while (!found && fgets(line, sizeof line, si_file) != nullptr) {
    if (!STIReadSideInfoLine(name, value, line)) continue;
    trc(tf, level, 3, "%s: %s=%s\n", kFn, name, shown(name, value));
    if (strcmp(name, "DEST") == 0 && STIDestFound(wanted, value, level, tf)) found = true;
  }
  if (found) {
    trc(tf, level, 2, "%s: destination >%s< found\n", kFn, wanted);
    // Reads parameters until the next DEST line or end of file.
    while (fgets(line, sizeof line, si_file) != nullptr) {
      if (!STIReadSideInfoLine(name, value, line)) continue;
      if (strcmp(name, "DEST") == 0) break;
      CPIC_SI *e = table != nullptr ? find(table, name) : nullptr;
      if (e == nullptr) {
        trc(tf, level, 3, "%s: unknown parameter %s=%s ignored\n", kFn, name, shown(name, value));
        continue;
      }
      // The first value read for a name wins; later lines with the same name are skipped.
      if (!e->set) assign(e, value, level, tf, "");
    }
  }
  // After a successful open, the file is closed or rewound on every path, whether the destination
  // was found or not.
  close_file(keep_open, level, tf);
  if (common) {
    si_common_found = found;
    if (!found) trc(tf, level, 2, "%s: no COMMON_PART found\n", kFn);
    return CM_OK;
  }
  if (!found) {
    ErrSet(CPIC_COMPONENT, CPIC_COMPONENT_VERSION, CPIC_MODULE, __LINE__, "no sideinfo entry %-8.8s found",
           C_NO_SIDE_INFO_ENTRY, "", wanted);
    trc_err(tf, level, __FILE__, __LINE__, "%s: no sideinfo entry %-8.8s found\n", kFn, wanted);
    *detail = C_NO_SIDE_INFO_ENTRY;
    return CM_PRODUCT_SPECIFIC_ERROR;
  }
  // The merge runs last, so a destination's own values take precedence.
  if (si_common_found && table != nullptr) merge_common(table, level, tf);
  return CM_OK;
}

int KUV_CMUSESIDEINFO(int use, int *rc) {
  // Only stores the flag; always reports CM_OK, also through rc when rc is given.
  cpic_use_sideinfo = use;
  CpicTrc(2, "*************** %s ***************\n", "KUV_CMUSESIDEINFO");
  if (rc != nullptr) *rc = CM_OK;
  return CM_OK;
}

void STISideInfoReset(void) {
  // Afterwards the next lookup reopens the file and reads COMMON_PART again.
  if (si_file != nullptr) fclose(si_file);
  si_file = nullptr;
  si_path[0] = 0;
  si_common_read = false;
  si_common_found = false;
  memset(&si_common, 0, sizeof si_common);
}
