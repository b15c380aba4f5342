// TCP0C file reader and the F4 stubs.
#include "krn/rscp/rscpf21.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "flat/strrfb.h"
#include "krn/rscp/rscpdl.h"

namespace {

// Buffer size and the longest piece fgets takes (kPiece + 1 counts the NUL), so a line longer than
// 497 characters arrives as several pieces, each handled as a line of its own.
constexpr int kBuf = 500;
constexpr int kPiece = 497;

// A search criterion; while off, every line passes it.
struct Criterion {
  bool on = false;
  char text[32] = {0};
};

// State of the single reader: the open file, the current line split in place in buf (returned
// fields point into it), an unsplit copy for messages, the separator taken from the header line
// and the count of matches since opening.
struct Reader {
  FILE *file = nullptr;
  char buf[kBuf];
  char copy[kBuf];
  char name[256];
  char sep = '|';
  char sepS[2] = {'|', 0};
  int lineno = 0;
  int found = 0;
  Criterion os, langs, country, modifier;
};

// Recursive so that a caller holding rscpf2lk__lock can still call the functions here, which take
// the lock again.
std::recursive_mutex s_lock;
Reader s_r;

// 3 when too long; otherwise the criterion is taken (null or empty: unused).
int take(Criterion &c, const char *v, size_t max) {
  if (v == nullptr || v[0] == 0) {
    c.on = false;
    return 0;
  }
  size_t n = strnlen(v, max + 1);
  if (n > max) return 3;
  memcpy(c.text, v, n);
  c.text[n] = 0;
  c.on = true;
  return 0;
}

void closeFile() {
  if (s_r.file != nullptr) fclose(s_r.file);
  s_r.file = nullptr;
}

// The code page field must be exactly four decimal digits: "1100" passes, "110" and "11A0" fail.
bool fourDigits(const char *p) {
  if (strlen(p) != 4) return false;
  for (int i = 0; i < 4; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Cuts a line feed (and a carriage return before it) off the piece.
void cutLineEnd(char *s) {
  char *nl = strchr(s, '\n');
  if (nl != nullptr) *nl = 0;
  size_t n = strlen(s);
  if (n > 0 && s[n - 1] == '\r') s[n - 1] = 0;
}

int criteria(const char *os, const char *langs, const char *country, const char *modifier, rscpf2OsFn_t osfn) {
  // Every length is checked before any criterion changes, so a too-long one returns 3 and leaves
  // the previous criteria in place.
  if ((os != nullptr && strnlen(os, 17) > 16) || (langs != nullptr && strnlen(langs, 31) > 30) ||
      (country != nullptr && strnlen(country, 4) > 3) || (modifier != nullptr && strnlen(modifier, 17) > 16))
    return 3;
  // An os of "." (trailing blanks allowed) asks osfn for the name, cut to 16 characters. Without
  // osfn, or when osfn fills in an empty name, the os criterion is off.
  if (os != nullptr && strcmpTs(os, ".") == 0) {
    s_r.os.on = false;
    if (osfn != nullptr) {
      char w1[20] = {0}, w2[20] = {0};
      osfn(w1, sizeof w1, w2, sizeof w2, s_r.os.text, 17, 0, 0);
      s_r.os.text[16] = 0;
      s_r.os.on = s_r.os.text[0] != 0;
    }
  } else {
    take(s_r.os, os, 16);
  }
  take(s_r.langs, langs, 30);
  take(s_r.country, country, 3);
  take(s_r.modifier, modifier, 16);
  return 0;
}

int start(FILE *f, const char *name) {
  snprintf(s_r.name, sizeof s_r.name, "%s", name);
  s_r.file = f;
  s_r.found = 0;
  s_r.lineno = 1;
  if (fgets(s_r.buf, kPiece + 1, f) == nullptr) {
    fprintf(stderr, "%s is empty\n", s_r.name);
    closeFile();
    return 2;
  }
  const char *b = s_r.buf;
  // The header is the separator, then "TCP0C", then the line end. "|TCP0C\n" or "|TCP0C\r\n" make
  // '|' the field separator for the rest of the file.
  bool end6 = b[6] == '\n' || b[6] == 0 || (b[6] == '\r' && (b[7] == '\n' || b[7] == 0));
  if (b[0] == 0 || strncmp(b + 1, "TCP0C", 5) != 0 || !end6) {
    fprintf(stderr, "%s is not a TCP0C dump\n", s_r.name);
    closeFile();
    return 2;
  }
  s_r.sep = b[0];
  s_r.sepS[0] = b[0];
  return 0;
}

}  // namespace

void rscpf2lk__lock(void) { s_lock.lock(); }
void rscpf2ul__unlock(void) { s_lock.unlock(); }

// After the common prefix, if one string has ended and the other has only blanks left, they are
// equal. "AB  " and "AB" stop at i = 2 with rest "  ", giving 0; otherwise strcmp decides on the
// whole strings.
int strcmpTs(const char *a, const char *b) {
  size_t i = 0;
  while (a[i] != 0 && a[i] == b[i]) ++i;
  const char *rest = a[i] != 0 ? a + i : b + i;
  if (a[i] == 0 || b[i] == 0) {
    while (*rest == ' ') ++rest;
    if (*rest == 0) return 0;
  }
  return strcmp(a, b);
}

int rscpf21_InitTCP0C(const char *path, const char *os, const char *langs, const char *country,
                      const char *modifier, rscpf2OsFn_t osfn) {
  std::lock_guard<std::recursive_mutex> lock(s_lock);
  closeFile();
  if (criteria(os, langs, country, modifier, osfn) != 0) return 3;
  // Only a plain file name: the file is looked for in the data directory alone.
  if (path == nullptr || path[0] == 0 || strchr(path, '/') != nullptr) {
    errno = EINVAL;
    perror(path != nullptr ? path : "(null)");
    return 1;
  }
  const char *why = nullptr;
  FILE *f = rscpodf__open_data_file(path, &why);
  if (f == nullptr) {
    if (why != nullptr)
      fprintf(stderr, "%s: not read: %s.\n", path, why);
    else
      perror(path);
    return 1;
  }
  return start(f, path);
}

int rscpf21f_InitTCP0C_stream(FILE *f, const char *name, const char *os, const char *langs, const char *country,
                              const char *modifier, rscpf2OsFn_t osfn) {
  std::lock_guard<std::recursive_mutex> lock(s_lock);
  closeFile();
  // The reader owns the stream, so it is closed on this failure too.
  if (criteria(os, langs, country, modifier, osfn) != 0) {
    fclose(f);
    return 3;
  }
  return start(f, name);
}

int rscpf2r_ReadTCP0C(char **lang, char **country, char **modifier, char **cp, char **locale) {
  std::lock_guard<std::recursive_mutex> lock(s_lock);
  if (s_r.file == nullptr) return -1;
  for (;;) {
    ++s_r.lineno;
    if (fgets(s_r.buf, kPiece + 1, s_r.file) == nullptr) {
      closeFile();
      // A positive count at the end tells how many lines matched, which keeps it apart from the 0
      // of a delivered line.
      return s_r.found > 0 ? s_r.found : -1;
    }
    if (s_r.buf[0] == '#') continue;
    cutLineEnd(s_r.buf);
    // The copy is taken before splitting because the tokenizer writes into buf.
    memcpy(s_r.copy, s_r.buf, sizeof s_r.copy);
    char *field[8] = {nullptr};
    char *cursor = nullptr;
    int n = 0;
    for (char *t = strtok_rRFB(s_r.buf, s_r.sepS, &cursor); t != nullptr && n < 8;
         t = strtok_rRFB(nullptr, s_r.sepS, &cursor))
      field[n++] = t;
    bool badCp = field[4] != nullptr && !fourDigits(field[4]);
    // A line without exactly seven fields is reported but still tested; only a bad code page skips
    // it. A missing field stays null and fails any criterion that is on.
    if (n != 7 || badCp) fprintf(stderr, "format error in line %d:\n%s\n", s_r.lineno, s_r.copy);
    if (badCp) continue;
    auto holds = [](const Criterion &c, const char *f) { return !c.on || (f != nullptr && strcmpTs(c.text, f) == 0); };
    if (!holds(s_r.os, field[0]) || !holds(s_r.country, field[2]) || !holds(s_r.modifier, field[3])) continue;
    // Languages match by letter: langs "DE" accepts a line whose language field starts with D or
    // E.
    if (s_r.langs.on && (field[1] == nullptr || strchr(s_r.langs.text, field[1][0]) == nullptr)) continue;
    ++s_r.found;
    // The outputs point into buf, so they hold only until the next read or open.
    if (lang != nullptr) *lang = field[1];
    if (country != nullptr) *country = field[2];
    if (modifier != nullptr) *modifier = field[3];
    if (cp != nullptr) *cp = field[4];
    if (locale != nullptr) *locale = field[6];
    return 0;
  }
}

void rscpf29_FinishTCP0C(void) {
  std::lock_guard<std::recursive_mutex> lock(s_lock);
  closeFile();
}

// Stubs: there is no second source, so each returns null.
const char *rscpf4g1_get_codepage(void) { return nullptr; }
const char *rscpf4g2_get_codepage(void) { return nullptr; }
const void *rscpf4gi_get_f4_codepage_info(void) { return nullptr; }
