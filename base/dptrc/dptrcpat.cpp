// Output watches of the trace.

#include "base/dptrc/dptrcpat.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"

namespace {

// Used entries stand together at the start, in the order they were added.
CTRC_PATTERN ctrc_pattern[CTRC_MAX_PATTERNS];

// Counting stops at the first free entry, which relies on the used entries standing together.
int used_patterns() {
  int n = 0;
  while (n < CTRC_MAX_PATTERNS && ctrc_pattern[n].pattern != nullptr)
    n++;
  return n;
}

bool same_char(char a, char b, int ignore_case) {
  if (ignore_case)
    return toupper((unsigned char)a) == toupper((unsigned char)b);
  return a == b;
}

} // namespace

KUV_BEGIN_C

int DpTrcAddPattern(const char *pattern, DPTRC_PATTERN_CALLBACK callback) {
  if (pattern == nullptr)
    return -1;
  DpLock();
  int n = used_patterns();
  int rc = -1;
  // A full table of 32 entries or a failed strdup gives -1; a duplicate pattern is stored as a
  // further entry.
  if (n < CTRC_MAX_PATTERNS) {
    char *copy = strdup(pattern);
    if (copy != nullptr) {
      ctrc_pattern[n].pattern = copy;
      ctrc_pattern[n].callback = callback;
      rc = 0;
    }
  }
  DpUnlock();
  return rc;
}

// The result is the number of watches even when capacity is smaller or array is null; the pointers
// are the owned copies and stay valid until removed.
int DpTrcGetPatterns(const char **array, int capacity) {
  DpLock();
  int n = used_patterns();
  for (int i = 0; array != nullptr && i < n && i < capacity; i++)
    array[i] = ctrc_pattern[i].pattern;
  DpUnlock();
  return n;
}

int DpTrcRmPattern(const char *pattern) {
  if (pattern == nullptr)
    return 0;
  DpLock();
  int n = used_patterns();
  int w = 0;
  // Every entry equal to pattern is freed and the rest move down in order; the result is 0 whether
  // or not any matched.
  for (int r = 0; r < n; r++) {
    if (strcmp(ctrc_pattern[r].pattern, pattern) == 0) {
      free(ctrc_pattern[r].pattern);
      continue;
    }
    ctrc_pattern[w++] = ctrc_pattern[r];
  }
  // Clearing the freed tail keeps used_patterns stopping at w.
  for (int i = w; i < n; i++)
    ctrc_pattern[i] = CTRC_PATTERN{nullptr, nullptr};
  DpUnlock();
  return 0;
}

int DpTrcRmAllPattern(void) {
  DpLock();
  // All 32 entries are visited, and free of a null pattern does nothing.
  for (CTRC_PATTERN &p : ctrc_pattern) {
    free(p.pattern);
    p = CTRC_PATTERN{nullptr, nullptr};
  }
  DpUnlock();
  return 0;
}

int DpTrcPatternMatch(const char *text, const char *pattern, int prefix, int ignore_case) {
  // Greedy match with one backtrack point: the last '*' seen.
  const char *t = text, *p = pattern;
  const char *star_p = nullptr, *star_t = nullptr;
  for (;;) {
    if (*p == 0) {
      // With prefix set, an exhausted pattern matches whatever text is left.
      if (prefix || *t == 0)
        return 1;
    } else if (*p == '*') {
      while (*p == '*')
        p++;
      if (*p == 0)
        return 1;
      star_p = p;
      star_t = t;
      continue;
    } else {
      const char *next = p + 1;
      bool ok;
      if (*p == '?') {
        ok = *t != 0;
      } else {
        char pc = *p;
        if (pc == '\\') {
          // A pattern ending in a lone backslash never matches.
          if (p[1] == 0)
            return 0;
          pc = p[1];
          next = p + 2;
        }
        ok = *t != 0 && same_char(*t, pc, ignore_case);
      }
      if (ok) {
        p = next;
        t++;
        continue;
      }
    }
    // On a mismatch, the last '*' takes one more text character and matching resumes after it: for
    // "a*c" against "abxc", the star takes "b", then "bx", until 'c' meets 'c'.
    if (star_p == nullptr || *star_t == 0)
      return 0;
    t = ++star_t;
    p = star_p;
  }
}

int DpTrcStringMatch(const char *text, const char *pattern) {
  if (text == nullptr || pattern == nullptr)
    return 0;
  // A leading wildcard is matched once from the text's start in prefix mode, so a leading '?' only
  // ever tests the first character.
  if (pattern[0] == '?' || pattern[0] == '*')
    return DpTrcPatternMatch(text, pattern, 1, 0);
  // Every non-'*' pattern character counts toward the shortest text that can match, giving a quick
  // reject; empty text never matches.
  size_t min_len = 0;
  for (const char *p = pattern; *p; p++)
    if (*p != '*')
      min_len++;
  size_t len = strlen(text);
  if (len == 0 || len < min_len)
    return 0;
  // Each position whose character equals the pattern's first is tried in prefix mode, making this
  // a substring search.
  for (const char *t = text; *t; t++)
    if (*t == pattern[0] && DpTrcPatternMatch(t, pattern, 1, 0))
      return 1;
  return 0;
}

void DpTrcICheckPatterns(CTRC_HDL handle, FILE *fp, const char *text) {
  int n = used_patterns();
  if (n == 0)
    return;
  // Decide every match first: the messages and callbacks reuse the line buffer.
  bool matched[CTRC_MAX_PATTERNS];
  for (int i = 0; i < n; i++)
    matched[i] = DpTrcStringMatch(text, ctrc_pattern[i].pattern) != 0;
  // Copies of the matched entries keep their pattern and callback even if a callback compacts the
  // table.
  CTRC_PATTERN hits[CTRC_MAX_PATTERNS];
  int h = 0;
  for (int i = 0; i < n; i++)
    if (matched[i])
      hits[h++] = ctrc_pattern[i];
  for (int i = 0; i < h; i++) {
    // A callback may have removed a later pattern.
    bool still = false;
    // Presence is checked by pointer identity against the current table.
    for (int k = 0; k < CTRC_MAX_PATTERNS && ctrc_pattern[k].pattern; k++)
      still = still || ctrc_pattern[k].pattern == hits[i].pattern;
    if (!still)
      continue;
    // The notice is written and flushed before the callback runs.
    CTrcIPrintf(fp, "\nDpTrc: found match for pattern >%s< in output\n", hits[i].pattern);
    CTrcIFlush(fp);
    if (hits[i].callback)
      hits[i].callback(handle, hits[i].pattern);
  }
}

KUV_END_C
