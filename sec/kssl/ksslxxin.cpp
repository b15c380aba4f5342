// Inside the SSL adapter: target host names and the matching of certificate
// names against them, host lists with wildcards, and ALPN protocol lists.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/dptrc/dptrc.h"
#include "sec/kssl/ksslxxi.h"

// ---- target names -----------------------------------------------------------------------

void KuvISSLFreeTargetName(KSSL_TARGET_NAME *parsed) {
  if (parsed == nullptr)
    return;
  // Resets the fields as well as freeing, so the parser can call this first on a struct it already
  // filled, and a later free or parse finds no stale pointer.
  free(parsed->label_text);
  parsed->label_text = nullptr;
  parsed->label_text_len = 0;
  parsed->label_count = 0;
}

int KuvISSLParseTargetName(KSSL_TARGET_NAME *parsed) {
  if (parsed == nullptr)
    return KSSLERR_FUNC_ARGS;
  // Any earlier result is dropped first, so every failure below leaves label_count at 0 and
  // label_text null.
  KuvISSLFreeTargetName(parsed);
  const char *name = parsed->name;
  size_t len = name != nullptr ? strnlen(name, KSSL_NAME_MAX + 1) : 0;
  // strnlen stops at KSSL_NAME_MAX + 1, so an overlong name is caught without scanning all of it.
  if (len == 0 || len > KSSL_NAME_MAX)
    return KSSLERR_BAD_TARGET_NAME;
  // A port behind the name goes; a name that begins with ":" keeps it.
  const char *colon = static_cast<const char *>(memchr(name, ':', len));
  // "host.example.com:443" is cut to the 16 characters before the colon.
  if (colon != nullptr && colon != name)
    len = static_cast<size_t>(colon - name);
  // Trailing dots of a fully qualified name are dropped, so "example.com." and "example.com" parse
  // the same.
  while (len > 0 && name[len - 1] == '.')
    --len;
  char *text = static_cast<char *>(malloc(len + 1));
  if (text == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  memcpy(text, name, len);
  text[len] = '\0';
  int count = 0;
  size_t start = 0;
  // Runs one step past the end (i == len) so the last label is closed like the others. Bytes of
  // 0x80 and above, empty labels such as in "a..b", and more than KSSL_TARGET_MAX_LABELS labels
  // all set count to -1 and fail.
  for (size_t i = 0; len > 0 && i <= len; ++i) {
    if (i < len && static_cast<unsigned char>(text[i]) >= 0x80)
      count = -1;
    else if (i == len || text[i] == '.') {
      if (i == start || count == KSSL_TARGET_MAX_LABELS)
        count = -1;
      else {
        parsed->label_start[count] = static_cast<int32_t>(start);
        parsed->label_len[count] = static_cast<int32_t>(i - start);
        ++count;
        start = i + 1;
      }
    }
    if (count < 0) {
      free(text);
      parsed->label_count = 0;
      return KSSLERR_BAD_TARGET_NAME;
    }
  }
  parsed->label_text = text;
  parsed->label_text_len = static_cast<int32_t>(len);
  parsed->label_count = count;
  return 0;
}

namespace {

enum MatchKind { NONE, EXACT, WILDCARD };

// A wildcard pattern by its character classes: letters, digits and "-"
// inside labels, "." between them, one "*". 1 when the pattern fits the
// target under the rule of RFC 6125 (the "*" is the whole left-most label of
// a pattern of at least three labels), 0 when not, -1 for a rogue pattern.
int MatchWildcard(const KSSL_TARGET_NAME *t, const char *pattern, size_t plen) {
  // The pattern's labels are split here the same way KuvISSLParseTargetName splits the target, so
  // they can be compared label by label.
  int starts[KSSL_TARGET_MAX_LABELS], lens[KSSL_TARGET_MAX_LABELS];
  int count = 0, stars = 0;
  size_t start = 0;
  bool bad = false;
  for (size_t i = 0; i <= plen; ++i) {
    // A dot is fed in after the last character so the final label is closed inside the loop.
    unsigned char c = i < plen ? static_cast<unsigned char>(pattern[i]) : '.';
    if (c == '*') {
      if (++stars > 1)
        return -1;
    } else if (c == '.') {
      if (i == start || count == KSSL_TARGET_MAX_LABELS)
        bad = true;
      else {
        starts[count] = static_cast<int>(start);
        lens[count] = static_cast<int>(i - start);
        ++count;
      }
      start = i + 1;
    } else if (c >= 0x80 || !(isalnum(c) || c == '-')) {
      return -1;
    }
  }
  // A label-count mismatch is a plain non-match, not a rogue pattern. For example "*.com" has only
  // 2 labels and never matches.
  if (bad || count < 3 || count != t->label_count)
    return 0;
  // The "*" must be the whole first label, so "w*.example.com" is a non-match here. The target's
  // first label is never compared, so any single label stands in for it.
  if (lens[0] != 1 || pattern[starts[0]] != '*')
    return 0;
  for (int i = 1; i < count; ++i)
    if (lens[i] != t->label_len[i] ||
        strncasecmp(pattern + starts[i], t->label_text + t->label_start[i], static_cast<size_t>(lens[i])) != 0)
      return 0;
  return 1;
}

} // namespace

// Returns 0 when the pattern matches the parsed target and KSSLERR_SERVER_CERT_MISMATCH otherwise.
// label is used only in the trace line.
int KuvISSLMatchTargetName(const KSSL_TARGET_NAME *parsed, const char *label, const char *pattern) {
  const char *target = parsed != nullptr && parsed->label_text != nullptr ? parsed->label_text : "";
  const size_t tlen = strlen(target);
  const size_t plen = pattern != nullptr ? strnlen(pattern, KSSL_NAME_MAX + 1) : 0;
  MatchKind kind = NONE;
  // Empty or overlong patterns, and patterns beginning with ".", stay NONE.
  if (parsed != nullptr && plen > 0 && plen <= KSSL_NAME_MAX && pattern[0] != '.') {
    // Any pattern containing "*" goes only through the wildcard rule and is never compared as
    // exact text.
    if (memchr(pattern, '*', plen) != nullptr) {
      int m = MatchWildcard(parsed, pattern, plen);
      if (m < 0)
        KuvISSLTrc(1, "Ignoring rogue Hostname pattern in server cert: \"%.256s\"\n", pattern);
      else if (m > 0)
        kind = WILDCARD;
    } else if (plen == tlen && strncasecmp(pattern, target, tlen) == 0) {
      kind = EXACT;
    }
  }
  KuvISSLTrc(2, "  MatchTargetName(\"%.256s\", %.64s\"%.256s\") %s%s\n", target, label != nullptr ? label : "",
             pattern != nullptr ? pattern : "", kind != NONE ? "== " : "",
             kind == EXACT ? "EXACT match" : (kind == WILDCARD ? "WILDCARD match" : "MISmatch"));
  return kind != NONE ? 0 : KSSLERR_SERVER_CERT_MISMATCH;
}

// Scans every "CN=" value in the subject DN string and accepts the first one that equals the
// target or covers it by a leading "*.". Returns 0 on a match.
int KuvISSLOldMatchTargetName(const char *subjectDn, const char *target) {
  if (subjectDn == nullptr) {
    KSSL_TRC_ERR("%s(): Missing Subject DName", "KuvISSLOldMatchTargetName");
    return KSSLERR_SERVER_CERT_MISMATCH;
  }
  if (target == nullptr)
    target = "";
  // The target is cut at the first ":" and capped at 256 characters before any comparison.
  size_t tlen = strcspn(target, ":");
  if (tlen > 256)
    tlen = 256;
  int tdots = 0;
  for (size_t i = 0; i < tlen; ++i)
    tdots += target[i] == '.';
  for (const char *cn = strstr(subjectDn, "CN="); cn != nullptr; cn = strstr(cn + 3, "CN=")) {
    const char *v = cn + 3;
    size_t vlen = 0;
    int vdots = 0;
    // The CN value ends at a comma, at the end of the string, or at the first character outside
    // letters, digits and "-_.*".
    while (v[vlen] != '\0' && v[vlen] != ',' &&
           (isalnum(static_cast<unsigned char>(v[vlen])) || strchr("-_.*", v[vlen]) != nullptr)) {
      vdots += v[vlen] == '.';
      ++vlen;
    }
    if (vlen >= 2 && v[0] == '*' && v[1] == '.') {
      if (vdots == tdots && vlen < tlen && strncasecmp(v + 1, target + tlen - (vlen - 1), vlen - 1) == 0) {
        KuvISSLTrc(2, "  OldMatchTarget(\"%.*s\", \"%.*s\") == WILDCARD\n", static_cast<int>(tlen), target,
                   static_cast<int>(vlen), v);
        return 0;
      }
    } else if (vlen == tlen && strncasecmp(v, target, tlen) == 0) {
      KuvISSLTrc(2, "  OldMatchTarget(\"%.*s\", \"%.*s\") == EXACT\n", static_cast<int>(tlen), target,
                 static_cast<int>(vlen), v);
      return 0;
    }
  }
  KuvISSLTrc(1, "  OldMatchTargetName(\"%.*s\", \"%.320s\") FAILS\n", static_cast<int>(tlen), target, subjectDn);
  return KSSLERR_SERVER_CERT_MISMATCH;
}

// ---- host lists -------------------------------------------------------------------------

namespace {

void FreeList(KSSL_HOSTLIST *l) {
  if (l == nullptr)
    return;
  free(l->pool);
  free(l->names);
  free(l->lens);
  free(l->wild_pos);
  free(l);
}

// Room for `count` entries (a multiple of 16) and `poolSize` bytes.
bool Reserve(KSSL_HOSTLIST *l, int64_t count, int64_t poolSize) {
  // Rounds up to a multiple of 16, so 17 entries get room for 32. On any failed allocation all
  // four blocks are released and l is left untouched.
  const int64_t cap = (count + 15) / 16 * 16;
  char *pool = static_cast<char *>(malloc(static_cast<size_t>(poolSize)));
  char **names = static_cast<char **>(calloc(static_cast<size_t>(cap), sizeof(char *)));
  int64_t *lens = static_cast<int64_t *>(calloc(static_cast<size_t>(cap), sizeof(int64_t)));
  int32_t *wild = static_cast<int32_t *>(calloc(static_cast<size_t>(cap), sizeof(int32_t)));
  if (pool == nullptr || names == nullptr || lens == nullptr || wild == nullptr) {
    free(pool);
    free(names);
    free(lens);
    free(wild);
    return false;
  }
  l->pool = pool;
  l->pool_size = poolSize;
  l->names = names;
  l->lens = lens;
  l->wild_pos = wild;
  l->capacity = cap;
  return true;
}

// Copies the entry lowercased into the pool at pool_used and records its length and the position
// of its last "*" (-1 if none). The caller must have reserved room for len + 1 more bytes and one
// more entry.
void Store(KSSL_HOSTLIST *l, const char *entry, int64_t len) {
  char *at = l->pool + l->pool_used;
  int32_t wild = -1;
  for (int64_t i = 0; i < len; ++i) {
    at[i] = static_cast<char>(tolower(static_cast<unsigned char>(entry[i])));
    if (entry[i] == '*')
      wild = static_cast<int32_t>(i);
  }
  at[len] = '\0';
  l->names[l->count] = at;
  l->lens[l->count] = len;
  l->wild_pos[l->count] = wild;
  ++l->count;
  l->pool_used += len + 1;
}

bool SkipSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

} // namespace

void KuvISSLFreeHostList(KSSL_HOSTLIST **list) {
  if (list == nullptr)
    return;
  FreeList(*list);
  *list = nullptr;
}

// Parses comma-separated entries from text and appends them to *list, or replaces the list when
// replace is nonzero. Empty text frees the list. The whole rebuild runs under kssl_hostlist_mtx.
int KuvISSLHostListAddEntries(const char *text, unsigned char replace, KSSL_HOSTLIST **list) {
  if (list == nullptr)
    return KSSLERR_FUNC_ARGS;
  ThrMtxLock(&kssl_hostlist_mtx);
  if (text == nullptr || text[0] == '\0') {
    KuvISSLFreeHostList(list);
    ThrMtxUnlock(&kssl_hostlist_mtx);
    return 0;
  }
  // The new list is built beside the old one, so a failure leaves the old
  // entries as they were.
  KSSL_HOSTLIST *old = replace ? nullptr : *list;
  const int64_t textLen = static_cast<int64_t>(strlen(text));
  int64_t added = 0;
  // This first pass counts segments with the same stepping as the storing loop below. The count is
  // an upper bound, because duplicates and entries with two "*" are dropped later.
  for (const char *p = text; *p != '\0';) {
    while (SkipSeparator(*p))
      ++p;
    if (*p == '\0')
      break;
    ++added;
    p += strcspn(p, ",");
  }
  KSSL_HOSTLIST *l = static_cast<KSSL_HOSTLIST *>(calloc(1, sizeof(KSSL_HOSTLIST)));
  const int64_t oldCount = old != nullptr ? old->count : 0, oldPool = old != nullptr ? old->pool_used : 0;
  // The pool needs oldPool for the copied entries plus textLen + 1. Each new entry takes its
  // trimmed length plus one NUL, which never exceeds the text it came from plus one.
  if (l == nullptr || !Reserve(l, oldCount + added, oldPool + textLen + 1)) {
    free(l);
    ThrMtxUnlock(&kssl_hostlist_mtx);
    return KSSLERR_OUT_OF_MEMORY;
  }
  for (int64_t i = 0; i < oldCount; ++i)
    Store(l, old->names[i], old->lens[i]);
  for (const char *p = text; *p != '\0';) {
    while (SkipSeparator(*p))
      ++p;
    if (*p == '\0')
      break;
    int64_t len = static_cast<int64_t>(strcspn(p, ","));
    const char *entry = p;
    p += len;
    // Only trailing blanks are trimmed; leading ones were skipped above and inner ones stay, so "a
    // b , c" yields "a b" and "c".
    while (len > 0 && (entry[len - 1] == ' ' || entry[len - 1] == '\t'))
      --len;
    int64_t dup = -1;
    // Duplicates are found case-insensitively against both the copied old entries and the ones
    // added earlier from this text.
    for (int64_t i = 0; i < l->count && dup < 0; ++i)
      if (l->lens[i] == len && strncasecmp(l->names[i], entry, static_cast<size_t>(len)) == 0)
        dup = i;
    const char *star = static_cast<const char *>(memchr(entry, '*', static_cast<size_t>(len)));
    if (dup >= 0)
      KuvISSLTrc(4, "  duplicate to hostlist entry #%ld '%.*s'\n", static_cast<long>(dup), static_cast<int>(len),
                 entry);
    else if (star != nullptr && memchr(star + 1, '*', static_cast<size_t>(entry + len - star - 1)) != nullptr)
      KuvISSLTrc(4, "  ignoring hostlist entry with two wildcard characters--\n  BAD entry '%.*s'\n",
                 static_cast<int>(len), entry);
    else {
      Store(l, entry, len);
      KuvISSLTrc(4, "  new hostlist entry #%ld '%.256s'\n", static_cast<long>(l->count - 1), l->names[l->count - 1]);
    }
  }
  // The old list is freed only after the new one is complete.
  FreeList(*list);
  *list = l;
  ThrMtxUnlock(&kssl_hostlist_mtx);
  return 0;
}

// Returns 0 if name matches an entry, else 1. A len of 0 or less means use strlen(name).
int KuvISSLMatchHostList(const char *name, int64_t len, KSSL_HOSTLIST **list) {
  if (name == nullptr || name[0] == '\0' || list == nullptr)
    return 1;
  if (len <= 0)
    len = static_cast<int64_t>(strlen(name));
  int found = 1;
  ThrMtxLock(&kssl_hostlist_mtx);
  const KSSL_HOSTLIST *l = *list;
  for (int64_t i = 0; l != nullptr && i < l->count && found != 0; ++i) {
    const char *e = l->names[i];
    const int64_t elen = l->lens[i];
    const int32_t w = l->wild_pos[i];
    if (w < 0) {
      if (elen == len && strncasecmp(e, name, static_cast<size_t>(len)) == 0)
        found = 0;
      continue;
    }
    // The "*" stands for one character or more.
    const int64_t tail = elen - w - 1;
    // len >= elen makes the "*" cover at least one character. With "*.example.com" (elen 13, w 0,
    // tail 12), "a.example.com" matches but ".example.com" (len 12) does not.
    if (len >= elen && strncasecmp(e, name, static_cast<size_t>(w)) == 0 &&
        strncasecmp(e + w + 1, name + len - tail, static_cast<size_t>(tail)) == 0)
      found = 0;
  }
  ThrMtxUnlock(&kssl_hostlist_mtx);
  return found;
}

// ---- ALPN lists -------------------------------------------------------------------------

void KuvISSLFreeAlpnList(KSSL_ALPN_LIST *alpn) {
  if (alpn == nullptr)
    return;
  free(alpn->alpn_buf);
  alpn->alpn_buf = nullptr;
  alpn->alpn_len = 0;
  alpn->alpn_count = 0;
}

namespace {
int HexDigit(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // For example, 'F' and 'f' both give 15, and a non-hex character gives -1.
  return !isxdigit(u) ? -1 : (isdigit(u) ? u - '0' : tolower(u) - 'a' + 10);
}
} // namespace

// Builds a buffer of NUL-terminated protocol names from a ":"-separated text with "\xHH" and "\c"
// escapes. For example "h2:http/1.1" gives "h2\0http/1.1\0", alpn_len 12 and alpn_count 2. On
// error the old list in alpn is kept.
int KuvISSLParseAlpnList(const char *text, KSSL_ALPN_LIST *alpn) {
  if (alpn == nullptr)
    return KSSLERR_INTERNAL_BUG;
  if (text == nullptr) {
    KuvISSLFreeAlpnList(alpn);
    return 0;
  }
  const size_t textLen = strlen(text);
  // Escapes only shrink the text, so textLen + 2 covers every name plus its terminating NUL.
  unsigned char *buf = static_cast<unsigned char *>(malloc(textLen + 2));
  if (buf == nullptr)
    return KSSLERR_OUT_OF_MEMORY;
  size_t used = 0, nameLen = 0;
  int32_t count = 0;
  int rc = 0;
  for (size_t i = 0; rc == 0 && i <= textLen; ++i) {
    if (i == textLen || text[i] == ':') {
      // Empty names, as in "a::b" or a trailing ":", are skipped.
      if (nameLen > 0) {
        buf[used + nameLen] = '\0';
        used += nameLen + 1;
        ++count;
      }
      nameLen = 0;
      continue;
    }
    int byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      if (i + 1 >= textLen)
        rc = KSSLERR_BAD_ALPN_LIST;
      else if (text[i + 1] == 'x') {
        int hi = i + 2 < textLen ? HexDigit(text[i + 2]) : -1;
        int lo = hi >= 0 && i + 3 < textLen ? HexDigit(text[i + 3]) : -1;
        byte = hi * 16 + lo;
        // A zero byte would end the name inside the list.
        if (lo < 0 || byte == 0)
          rc = KSSLERR_BAD_ALPN_LIST;
        // Moves past "x" and both hex digits; the loop's ++i then moves to the next character.
        i += 3;
      } else {
        byte = static_cast<unsigned char>(text[++i]);
      }
    }
    if (rc == 0 && nameLen >= KSSL_NAME_MAX)
      rc = KSSLERR_NAME_TOO_LONG;
    if (rc == 0)
      buf[used + nameLen++] = static_cast<unsigned char>(byte);
  }
  if (rc != 0) {
    free(buf);
    return rc;
  }
  // Text with no names, such as "" or ":", clears alpn and still returns 0.
  KuvISSLFreeAlpnList(alpn);
  if (count == 0) {
    free(buf);
    return 0;
  }
  alpn->alpn_buf = buf;
  alpn->alpn_len = static_cast<int32_t>(used);
  alpn->alpn_count = count;
  return 0;
}
