// System log writer and its message catalog.

#include "krn/uxport/uxsyslog.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "krn/rscp/rscpsca7.h"

// The writer reaches the log through these; they default to the C library's openlog and syslog.
SYSL_OPENLOG_FUNC sysl_openlog = openlog;
SYSL_SYSLOG_FUNC sysl_syslog = syslog;

namespace {

// The key is three characters and a NUL. The severity is what getseverity reports, and the format
// is text with %N!s! placeholders that index the parameter vector.
struct SyslRow {
  char key[4];
  int severity;
  const char *format;
};

// Sorted by key in byte order.
const SyslRow syslog_severity[] = {
    {"A10", 2, "Vantor System: Initialization complete"},
    {"A24", 3, "Monitoring: System time: Cannot go back (< 3 sec.). Wait %1!s!%2!s!%3!s!%4!s! second(s)"},
    {"AD0", 1, "Vantor System: Checkpoint Group %91!s! Activated for All Users and Servers (%92!s!)"},
    {"G  ", 3, "G.. reserved for IPC (shared memory, sema, events), profiles, enqueue"},
    {"GE ", 1, "GE. reserved for enqueue"},
    {"GP ", 2, "GP. reserved for profiles"},
    {"P08", 4, "Vantor System: Status: 80% of %1!s!%2!s!%3!s!%4!s!%5!s!%6!s!%7!s!%8!s! is in use"},
    {"Q19", 1, "Monitoring: The profile parameter %65!s!%66!s!%67!s!%68!s! was changed in productive operation"},
    {"ZZA", 1, "Background Processing: test Message"},
};

struct SyslFacility {
  const char *name;
  int code;
};

// Searched by exact name, so a facility not in the list is refused.
const SyslFacility facilities[] = {
    {"LOG_LOCAL0", LOG_LOCAL0}, {"LOG_LOCAL1", LOG_LOCAL1},     {"LOG_LOCAL2", LOG_LOCAL2}, {"LOG_LOCAL3", LOG_LOCAL3},
    {"LOG_LOCAL4", LOG_LOCAL4}, {"LOG_LOCAL5", LOG_LOCAL5},     {"LOG_LOCAL6", LOG_LOCAL6}, {"LOG_LOCAL7", LOG_LOCAL7},
    {"LOG_AUTH", LOG_AUTH},     {"LOG_AUTHPRIV", LOG_AUTHPRIV}, {"LOG_CRON", LOG_CRON},     {"LOG_DAEMON", LOG_DAEMON},
    {"LOG_FTP", LOG_FTP},       {"LOG_KERN", LOG_KERN},         {"LOG_LPR", LOG_LPR},       {"LOG_MAIL", LOG_MAIL},
    {"LOG_NEWS", LOG_NEWS},     {"LOG_SYSLOG", LOG_SYSLOG},     {"LOG_USER", LOG_USER},     {"LOG_UUCP", LOG_UUCP},
};

// Vector entries: 1 to 64 the field's characters, 65 to 90 the pre-set
// parameters, 91 onwards the field's '&'-separated parts.
constexpr int kFirstPreset = SYSL_FIELD_LN + 1;
// With a 64-character field the parts start at 91 and the vector has 91 + 32 + 1 = 124 entries, so
// entry 123 is the last part.
constexpr int kFirstPart = kFirstPreset + 26;
constexpr int kVectorSize = kFirstPart + SYSL_FIELD_LN / 2 + 1;
// The formatter fills at most 9 parts; the writer fills as many as fit, which is 33.
constexpr int kFormatterParts = 9;

using PresetStore = char[26][SYSL_FIELD_LN];

bool syslog_initialized = false;
bool syslog_active = false;
int syslog_facility = LOG_LOCAL0;
char syslog_name[SYSL_NAME_LN];
// Consulted first in WriteSyslog; null means the process is never treated as inside a handler.
SYSL_SIGACTIVE_CB InsideSigHandler = nullptr;
// The writer and the formatter keep separate preset stores, so an E0A given to one does not feed
// the other's next message.
PresetStore writer_presets;
PresetStore formatter_presets;
bool writer_presets_cleared = false;

// Binary search over the sorted table. The key must equal all three characters, so "G" does not
// find "G  ". A null or unknown key gives null.
const SyslRow *findRow(const char *key) {
  if (key == nullptr) return nullptr;
  size_t lo = 0, hi = sizeof syslog_severity / sizeof syslog_severity[0];
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = strcmp(key, syslog_severity[mid].key);
    if (c == 0) return &syslog_severity[mid];
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

// The caller's field, read up to its end and padded with blanks to 64.
void readField(const char *parameters, char field[SYSL_FIELD_LN + 1]) {
  // A null field, like an empty one, becomes 64 blanks, and the result never has a NUL before
  // position 64.
  size_t n = parameters != nullptr ? strnlen(parameters, SYSL_FIELD_LN) : 0;
  if (n > 0) memcpy(field, parameters, n);
  memset(field + n, ' ', SYSL_FIELD_LN - n);
  field[SYSL_FIELD_LN] = '\0';
}

void clearPresets(PresetStore &store) { memset(store, 0, sizeof store); }

// Each '&'-separated part that starts with a letter from a to z sets that letter's slot to the
// rest of the part. For example, "bAB&c12" stores "AB" in b, and "12" followed by the field's
// padding blanks in c.
void storePresets(PresetStore &store, const char *parameters) {
  char field[SYSL_FIELD_LN + 1];
  readField(parameters, field);
  const char *p = field;
  while (*p != '\0') {
    const char *end = strchr(p, '&');
    size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
    if (len > 0 && *p >= 'a' && *p <= 'z') {
      // A part is at most 64 characters, so the rest is at most 63 and is cut to 62.
      size_t rest = len - 1 > SYSL_PRESET_LN ? SYSL_PRESET_LN : len - 1;
      char *slot = store[*p - 'a'];
      memcpy(slot, p + 1, rest);
      slot[rest] = '\0';
    }
    if (end == nullptr) break;
    p = end + 1;
  }
}

// The vector over one field; `parts` limits the '&'-separated entries.
struct SyslVector {
  char chars[SYSL_FIELD_LN][2];
  char field[SYSL_FIELD_LN + 1];
  const char *entry[kVectorSize];

  // Entry 0 and every unused entry are empty strings, so any index below kVectorSize can be read.
  SyslVector(const char *parameters, const PresetStore &presets, int parts) {
    readField(parameters, field);
    for (int i = 0; i < kVectorSize; ++i) entry[i] = "";
    for (int i = 0; i < SYSL_FIELD_LN; ++i) {
      chars[i][0] = field[i];
      chars[i][1] = '\0';
      entry[1 + i] = chars[i];
    }
    for (int i = 0; i < 26; ++i) entry[kFirstPreset + i] = presets[i];
    // The parts are cut in place: the characters have their own copies.
    char *p = field;
    // Stops at the last part, which runs to the field's end along with its padding.
    for (int i = 0; i < parts && kFirstPart + i < kVectorSize; ++i) {
      entry[kFirstPart + i] = p;
      char *end = strchr(p, '&');
      if (end == nullptr) break;
      *end = '\0';
      p = end + 1;
    }
  }
};

// Copies the key's format into out, at most size - 1 characters, always terminated. "%N" takes
// vector entry N and then skips the three characters after the digits, the "!s!"; "%%" becomes one
// percent sign. With field "12  " and format A24, %1 to %4 give "1", "2", " ", " ". An unknown key
// gives an empty text and 0.
int SimpleFormatMessage(const char *key, char *out, int size, const char *const *vector, int count) {
  const SyslRow *row = findRow(key);
  out[0] = '\0';
  if (row == nullptr) return 0;
  int w = 0;
  const char *f = row->format;
  auto put = [&](char c) {
    if (w < size - 1) out[w++] = c;
  };
  while (*f != '\0' && w < size - 1) {
    if (f[0] != '%') {
      put(*f++);
      continue;
    }
    if (f[1] == '%') {
      put('%');
      f += 2;
      continue;
    }
    const char *d = f + 1;
    int n = 0;
    while (*d >= '0' && *d <= '9') {
      // Stops growing at 100000 so a long digit run cannot overflow; such an index lies past count
      // and produces nothing.
      if (n < 100000) n = n * 10 + (*d - '0');
      ++d;
    }
    if (n <= 0) {
      // A lone percent sign is text ("80% of").
      put(*f++);
      continue;
    }
    // An index outside the vector puts nothing.
    if (n < count) {
      for (const char *s = vector[n]; *s != '\0' && w < size - 1; ++s) put(*s);
    }
    f = d;
    for (int i = 0; i < 3 && *f != '\0'; ++i) ++f;
  }
  out[w] = '\0';
  return w;
}

void trimEnd(char *text, const char *set) {
  size_t n = strlen(text);
  while (n > 0 && strchr(set, text[n - 1]) != nullptr) text[--n] = '\0';
}

bool isWhite(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Key, blank, text in 7-bit ASCII; white space runs become one blank and
// other unprintable characters go.
void buildMessage(const char *key, const char *text, char *msg) {
  // Sized for the key, a blank, the text and a NUL; the cleaned message can only be shorter or
  // equal.
  char raw[3 + 1 + SYSL_TEXT_LN + 1];
  size_t k = strnlen(key, 3);
  UcnToA7n(raw, key, (int)k);
  raw[k] = ' ';
  size_t t = strnlen(text, SYSL_TEXT_LN);
  UcnToA7n(raw + k + 1, text, (int)t);
  raw[k + 1 + t] = '\0';
  size_t w = 0;
  bool inWhite = false;
  // A run of white space, such as a tab, a newline and a blank, becomes one blank. Any other
  // character below 0x20 or from 0x7F up is dropped.
  for (const unsigned char *p = (const unsigned char *)raw; *p != '\0'; ++p) {
    if (isWhite(*p)) {
      if (!inWhite) msg[w++] = ' ';
      inWhite = true;
    } else if (*p >= 0x20 && *p < 0x7F) {
      msg[w++] = (char)*p;
      inWhite = false;
    }
  }
  msg[w] = '\0';
}

bool oneOf(const char *value, const char *a, const char *b, const char *c) {
  return strcmp(value, a) == 0 || strcmp(value, b) == 0 || strcmp(value, c) == 0;
}

} // namespace

// Returns 0 for a known name with a known value and -1 otherwise; with set 0 the call only
// validates.
int SyslISetTestParam(const char *name, const char *value, int set) {
  if (name == nullptr || value == nullptr) return -1;
  if (strcmp(name, SYSL_PARAM_ACTIVE) == 0) {
    if (oneOf(value, "true", "TRUE", "1")) {
      if (set) syslog_active = true;
    } else if (oneOf(value, "false", "FALSE", "0")) {
      if (set) {
        syslog_active = false;
        return 0;
      }
    } else {
      return -1;
    }
  } else if (strcmp(name, SYSL_PARAM_FACILITY) == 0) {
    const SyslFacility *found = nullptr;
    // Matches the name exactly, including case.
    for (const SyslFacility &f : facilities) {
      if (strcmp(value, f.name) == 0) found = &f;
    }
    if (found == nullptr) return -1;
    if (set) syslog_facility = found->code;
  } else {
    return -1;
  }
  // A test changes nothing, not even the open log.
  if (set && syslog_active) sysl_openlog(syslog_name, LOG_PID, syslog_facility);
  return 0;
}

int SyslSetParam(const char *name, const char *value) { return SyslISetTestParam(name, value, 1); }
int SyslTestParam(const char *name, const char *value) { return SyslISetTestParam(name, value, 0); }

// The identity is "KUV", the system, "_" and the instance, with "###" and "##" for absent ones,
// cut to 255 characters. The facility is set before the activation, so the log opened on
// activation already uses it. The writer works only after both steps succeed.
int SyslInit(const char *system, const char *instance, const char *facility, const char *active) {
  if (facility == nullptr || active == nullptr) return -1;
  char ident[SYSL_NAME_LN];
  snprintf(ident, sizeof ident, "KUV%s_%s", system != nullptr ? system : "###",
           instance != nullptr ? instance : "##");
  size_t n = strnlen(ident, SYSL_NAME_LN - 1);
  UcnToA7n(syslog_name, ident, (int)n);
  syslog_name[n] = '\0';
  int rc = SyslISetTestParam(SYSL_PARAM_FACILITY, facility, 1);
  if (rc != 0) return rc;
  rc = SyslISetTestParam(SYSL_PARAM_ACTIVE, active, 1);
  if (rc == 0) syslog_initialized = true;
  return rc;
}

void SyslSetSigActiveCB(SYSL_SIGACTIVE_CB callback) { InsideSigHandler = callback; }

// The order matters. Nothing happens before SyslInit succeeds, and the signal callback is asked
// before any argument is checked. Only priorities 3, 4 and 6 with both strings present go on, and
// only while the log is active.
void WriteSyslog(const char *key, const char *parameters, int priority) {
  if (!syslog_initialized) return;
  if (InsideSigHandler != nullptr && InsideSigHandler(key, parameters, priority)) return;
  if ((priority != LOG_ERR && priority != LOG_WARNING && priority != LOG_INFO) || key == nullptr ||
      parameters == nullptr || !syslog_active) {
    return;
  }
  if (!writer_presets_cleared) {
    clearPresets(writer_presets);
    writer_presets_cleared = true;
  }
  // An E0A message is never written; its parts only fill the presets for the next message.
  if (strcmp(key, SYSL_PRESET_KEY) == 0) {
    storePresets(writer_presets, parameters);
    return;
  }
  SyslVector vec(parameters, writer_presets, kVectorSize - kFirstPart);
  char text[SYSL_MSG_LN];
  SimpleFormatMessage(key, text, sizeof text, vec.entry, kVectorSize);
  // Trims the field's blank padding along with line ends, and an all-blank result writes nothing.
  trimEnd(text, "\t\n\r ");
  if (text[0] != '\0') {
    char msg[3 + 1 + SYSL_TEXT_LN + 1];
    buildMessage(key, text, msg);
    sysl_syslog(priority | syslog_facility, "%s", msg);
  }
  // Presets last for one message only, whether or not that message was written.
  clearPresets(writer_presets);
}

// Unlike the writer, it uses 9 parts, keeps trailing blanks and trims only line ends, and needs no
// initialization. Returns the length of out, or 0 for an E0A or a null key.
int FormatSyslogMsg(const char *key, const char *parameters, int size, int reserved, char *out) {
  if (out == nullptr || size <= 0) return 0;
  out[0] = '\0';
  if (key == nullptr) return 0;
  if (strcmp(key, SYSL_PRESET_KEY) == 0) {
    storePresets(formatter_presets, parameters);
    return 0;
  }
  SyslVector vec(parameters, formatter_presets, kFormatterParts);
  SimpleFormatMessage(key, out, size, vec.entry, kVectorSize);
  trimEnd(out, "\n\r");
  clearPresets(formatter_presets);
  return (int)strlen(out);
}

// An unknown key counts as severity 1.
int getseverity(const char *key) {
  const SyslRow *row = findRow(key);
  return row != nullptr ? row->severity : 1;
}

const char *getformat(const char *key) {
  const SyslRow *row = findRow(key);
  return row != nullptr ? row->format : nullptr;
}
