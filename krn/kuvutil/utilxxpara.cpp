// Sub-parameter lists: parse, read, set, print, copy and free.
#include "krn/kuvutil/utilxxpara.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "base/dptrc/dptrcln.h"

#define PARA_WARN(...) DpTrcWarnAt(tf, __FILE__, __LINE__, __VA_ARGS__)
#define PARA_ERR(...) DpTrcErrAt(tf, __FILE__, __LINE__, __VA_ARGS__)

namespace {

// isspace accepts only unsigned char values or EOF, so the char is cast rather than passed as a
// negative number.
bool space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Matches the whole name, length included, so "ab" finds neither "a" nor "abc". Unnamed entries
// are skipped and the first match wins; the caller checks tab and its entries for null.
UTIL_PARSE_ENTRY *byName(UTIL_PARSE_TAB *tab, const char *name, size_t len) {
  for (int i = 0; i < tab->count; i++) {
    const char *n = tab->entries[i].name;
    if (n != nullptr && strlen(n) == len && memcmp(n, name, len) == 0)
      return &tab->entries[i];
  }
  return nullptr;
}

UTIL_PARSE_ENTRY *byKey(const UTIL_PARSE_TAB *tab, int key) {
  if (tab == nullptr || tab->entries == nullptr)
    return nullptr;
  for (int i = 0; i < tab->count; i++)
    if (tab->entries[i].key == key)
      return &tab->entries[i];
  return nullptr;
}

// Replaces the entry's value by a copy of len bytes of text. The old value
// is freed: nothing else owns it.
bool setValue(UTIL_PARSE_ENTRY *e, const char *text, size_t len, const char *fn) {
  // strndup stops at len bytes and adds the terminator, so text may be a slice of the parse's work
  // buffer. The old value is freed only once the copy exists, so on failure the entry keeps it.
  char *copy = strndup(text, len);
  if (copy == nullptr) {
    PARA_ERR("%s: strdup failed for value: %s\n", fn, std::string(text, len).c_str());
    return false;
  }
  free(e->value);
  e->value = copy;
  return true;
}

} // namespace

// Scans name=value attributes left to right, reusing one work buffer for every value. Example with
// sep ',' and a=1, b = "x,y": "a" gets 1; for "b" the comma inside the quotes does not end the
// value and the outer quotes are dropped, giving x,y.
int UtilParseSubParam(UTIL_PARSE_TAB *tab, const char *value, char sep) {
  static const char fn[] = "UtilParseSubParam";
  if (value == nullptr || *value == '\0')
    return 1;
  size_t n = strlen(value);
  char *out = static_cast<char *>(malloc(n + 1));
  if (out == nullptr) {
    PARA_ERR("%s: strdup failed for param: %s\n", fn, value);
    return 2;
  }
  int rc = 0;
  size_t i = 0;
  while (i < n) {
    while (i < n && space(value[i]))
      i++;
    if (i >= n)
      break;
    size_t nameStart = i;
    while (i < n && value[i] != sep && value[i] != '=')
      i++;
    // The rest of the text has no "=" at all: it is reported whole and the scan stops.
    if (i >= n) {
      PARA_WARN("%s: skip incomplete attribute \"%s\" in parameter: %s", fn, value + nameStart, value);
      break;
    }
    // A separator before any "=" drops that attribute; the scan resumes behind it.
    if (value[i] == sep) {
      PARA_WARN("%s: skip incomplete attribute \"%.*s\" in parameter: %s", fn, int(i - nameStart),
                value + nameStart, value);
      i++;
      continue;
    }
    size_t nameEnd = i;
    while (nameEnd > nameStart && space(value[nameEnd - 1]))
      nameEnd--;
    i++;
    while (i < n && space(value[i]))
      i++;

    size_t o = 0;
    // quotes counts the quotes that opened a quoted part; justClosed is set by a closing quote and
    // cleared by any later character other than a blank or a quote.
    int quotes = 0;
    bool open = false, beganQuoted = false, justClosed = false;
    if (i < n && value[i] == '"') {
      quotes = 1;
      open = beganQuoted = true;
      out[o++] = '"';
      i++;
    }
    while (i < n) {
      char c = value[i];
      if (c == '"') {
        if (open) {
          justClosed = true;
        } else {
          quotes++;
        }
        open = !open;
        out[o++] = c;
        i++;
      } else if (c == sep && !open) {
        // Before the white space test, so that a blank can separate too.
        break;
      } else if (space(c)) {
        out[o++] = c;
        i++;
      } else if (c == '\\') {
        // The backslash is dropped and the next character kept as it is, so \" never toggles
        // quoting and \, never separates; a lone backslash at the very end stays.
        out[o++] = i + 1 < n ? value[i + 1] : c;
        i += i + 1 < n ? 2 : 1;
        justClosed = false;
      } else {
        out[o++] = c;
        i++;
        justClosed = false;
      }
    }
    while (o > 0 && space(out[o - 1]))
      o--;
    if (i < n)
      i++; // the separator
    const char *v = out;
    // The outer quotes go only for one quoted part that ends the value: "x y" gives x y, while
    // "x"y and "x" "y" keep their quotes.
    if (beganQuoted && justClosed && quotes == 1 && o >= 2) {
      v = out + 1;
      o -= 2;
    }
    // Without a table every name counts as unknown, and its value is dropped after the warning.
    UTIL_PARSE_ENTRY *e = tab != nullptr && tab->entries != nullptr
                              ? byName(tab, value + nameStart, nameEnd - nameStart)
                              : nullptr;
    if (e == nullptr) {
      PARA_WARN("%s: unknown subparam \"%.*s\" for parameter: %s", fn, int(nameEnd - nameStart), value + nameStart,
                value);
    } else if (!setValue(e, v, o, fn)) {
      // Out of memory ends the scan; values set before stay set.
      rc = 2;
      break;
    }
  }
  free(out);
  return rc;
}

const char *UtilGetSubParam(const UTIL_PARSE_TAB *tab, int key) {
  UTIL_PARSE_ENTRY *e = byKey(tab, key);
  return e != nullptr ? e->value : nullptr;
}

int UtilSetSubParam(UTIL_PARSE_TAB *tab, int key, const char *value) {
  if (value == nullptr)
    return 1;
  UTIL_PARSE_ENTRY *e = byKey(tab, key);
  if (e == nullptr)
    return 1;
  return setValue(e, value, strlen(value), "UtilSetSubParam") ? 0 : 2;
}

// Each entry needs an optional separator, the name, "=" and the value, plus one byte for the
// terminator. Example: a="1" and b unset, with ',' and includeUnset, give "a=1,b=", length 6, so
// size must be at least 7.
int UtilPrintSubParam(const UTIL_PARSE_TAB *tab, char sep, int size, int includeUnset, char *buf, int *length) {
  if (length != nullptr)
    *length = 0;
  if (tab == nullptr || buf == nullptr || size <= 0)
    return 1;
  buf[0] = '\0';
  size_t len = 0;
  bool first = true;
  for (int i = 0; tab->entries != nullptr && i < tab->count; i++) {
    const UTIL_PARSE_ENTRY &e = tab->entries[i];
    if (e.value == nullptr && !includeUnset)
      continue;
    const char *name = e.name != nullptr ? e.name : "";
    const char *val = e.value != nullptr ? e.value : "";
    size_t need = (first ? 0 : 1) + strlen(name) + 1 + strlen(val);
    if (len + need + 1 > size_t(size)) {
      PARA_ERR("%s: insufficient space providedfor parameter (%d/%d)", "UtilPrintSubParam", int(len + need + 1),
               size);
      buf[0] = '\0';
      return 1;
    }
    char *p = buf + len;
    if (!first)
      *p++ = sep;
    p = stpcpy(p, name);
    *p++ = '=';
    p = stpcpy(p, val);
    len += need;
    first = false;
  }
  if (length != nullptr)
    *length = int(len);
  return 0;
}

// Each value is set to null after freeing, so the table can be parsed into or freed again; a null
// table is accepted.
int UtilFreeParseTab(UTIL_PARSE_TAB *tab) {
  for (int i = 0; tab != nullptr && tab->entries != nullptr && i < tab->count; i++) {
    free(tab->entries[i].value);
    tab->entries[i].value = nullptr;
  }
  return 0;
}

// The header and entries share one malloc block, the entries right behind the header; names are
// shared with the source, values duplicated. A null or empty source still gives a block, with
// count 0.
int UtilCopyParseTab(const UTIL_PARSE_TAB *tab, UTIL_PARSE_TAB **copy) {
  static const char fn[] = "UtilCopyParseTab";
  if (copy == nullptr)
    return 1;
  *copy = nullptr;
  int count = tab != nullptr && tab->entries != nullptr && tab->count > 0 ? tab->count : 0;
  size_t bytes = sizeof(UTIL_PARSE_TAB) + sizeof(UTIL_PARSE_ENTRY) * size_t(count);
  UTIL_PARSE_TAB *c = static_cast<UTIL_PARSE_TAB *>(malloc(bytes));
  if (c == nullptr) {
    PARA_ERR("%s: failed to allocate %d bytes\n", fn, int(bytes));
    return 2;
  }
  c->entries = reinterpret_cast<UTIL_PARSE_ENTRY *>(c + 1);
  c->count = count;
  for (int i = 0; i < count; i++) {
    const UTIL_PARSE_ENTRY &src = tab->entries[i];
    c->entries[i] = UTIL_PARSE_ENTRY{src.key, src.name, nullptr};
    if (src.value == nullptr)
      continue;
    c->entries[i].value = strdup(src.value);
    if (c->entries[i].value == nullptr) {
      PARA_ERR("%s: strdup failed for value: %s\n", fn, src.value);
      // Entries from i on are not yet filled in, so the count is cut and only the values copied
      // before are freed.
      c->count = i;
      UtilFreeParseTab(c);
      free(c);
      return 2;
    }
  }
  *copy = c;
  return 0;
}
