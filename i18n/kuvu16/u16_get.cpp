// UTF-16 character and line input from UTF-8 streams.
#include "i18n/kuvu16/u16_get.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "flat/strrfb.h"
#include "i18n/kuvu16/u16_ctype.h"
#include "i18n/kuvu16/u16_trc.h"
#include "i18n/kuvu16/u16_utf8.h"

int no_fgetcU_errors = 0;
long last_fgetcU_error = 0;

namespace {

using u16utf8::Decoded;
using u16utf8::Kind;

constexpr char kModule[] = "i18n/kuvu16/u16_get";

// One character from a locked stream, starting with first when the caller
// has read that byte already. The byte that broke a sequence goes back into
// the stream: it may start the next character.
Decoded readChar(FILE *f, int first = -2) {
  auto next = [f, &first]() {
    if (first != -2) {
      int c = first;
      first = -2;
      return c;
    }
    int c = u16utf8::getByte(f);
    return c == EOF ? -1 : c;
  };
  Decoded d = u16utf8::decodeOne(next);
  if (d.kind == Kind::Invalid && d.breaker >= 0) ungetc(d.breaker, f);
  return d;
}

void keepRaw(const Decoded &d, unsigned char *raw) {
  raw[0] = static_cast<unsigned char>(d.used);
  memcpy(raw + 1, d.raw, static_cast<size_t>(d.used));
}

inline int level() { return __atomic_load_n(&u16_trace_level, __ATOMIC_RELAXED); }

// What the line readers do with a newline.
enum class Newline { Keep, Drop, None };

struct Read {
  size_t stored = 0;
  bool any = false;      // a character was read
  bool invalid = false;  // one of them was an invalid sequence
  unsigned char raw[5] = {0, 0, 0, 0, 0};
};

// Reads characters into at most room units of buf; a pair with one unit of
// room left stores its high surrogate and ends the read.
Read readUnits(FILE *f, KUV_UTF16 *buf, size_t room, Newline nl) {
  Read r;
  while (r.stored < room) {
    // ASCII, the common case, without the decoder.
    int b = u16utf8::getByte(f);
    if (b >= 0 && b < 0x80) {
      r.any = true;
      if (b == '\n' && nl != Newline::None) {
        if (nl == Newline::Keep) buf[r.stored++] = '\n';
        break;
      }
      buf[r.stored++] = static_cast<KUV_UTF16>(b);
      continue;
    }
    Decoded d = readChar(f, b == EOF ? -1 : b);
    if (d.kind == Kind::End) break;
    r.any = true;
    if (d.kind == Kind::Invalid) {
      r.invalid = true;
      keepRaw(d, r.raw);
      buf[r.stored++] = '#';
      continue;
    }
    if (d.cp == '\n' && nl != Newline::None) {
      if (nl == Newline::Keep) buf[r.stored++] = '\n';
      break;
    }
    if (!u16utf8::needsPair(d.cp)) {
      buf[r.stored++] = static_cast<KUV_UTF16>(d.cp);
      continue;
    }
    buf[r.stored++] = u16utf8::highOf(d.cp);
    if (r.stored == room) break;
    buf[r.stored++] = u16utf8::lowOf(d.cp);
  }
  return r;
}

void reportRead(const char *name, FILE *f, const Read &r, const KUV_UTF16 *buf, int line) {
  if (!r.invalid || level() == 0) return;
  char text[100];
  if (f != nullptr)
    snprintf(text, sizeof text, "Invalid UTF-8 encountered by %s (fileno 0x%x)", name,
             static_cast<unsigned>(fileno(f)));
  else
    snprintf(text, sizeof text, "Invalid UTF-8 encountered by %s", name);
  u16_traceMsg(text, kModule, line, 0);
  u16_rawAndCharDump(r.raw, buf, buf + r.stored);
  u16_endTraceMsg();
}

// The report of fgetcU16, quiet for the set interval after the set number.
void throttledReport(FILE *f, const Decoded &d) {
  if (level() == 0) return;
  const int max = __atomic_load_n(&no_fgetcU_errors_max, __ATOMIC_RELAXED);
  const long interval = __atomic_load_n(&fgetcU_errors_interval, __ATOMIC_RELAXED);
  const int n = __atomic_add_fetch(&no_fgetcU_errors, 1, __ATOMIC_RELAXED);
  char text[160];
  if (n < max) {
    snprintf(text, sizeof text, "Invalid UTF-8 encountered by fgetcU16 (fileno 0x%x)",
             static_cast<unsigned>(fileno(f)));
    u16_traceMsg(text, kModule, __LINE__, 0);
    u16_rawDump(d.raw, static_cast<size_t>(d.used));
    u16_rawFileDumpOpt(f);
    u16_endTraceMsg();
  } else if (n == max) {
    snprintf(text, sizeof text,
             "Too many invalid UTF-8 in fgetcU16, no more error message will be written for %d seconds",
             static_cast<int>(interval));
    __atomic_store_n(&last_fgetcU_error, static_cast<long>(time(nullptr)), __ATOMIC_RELAXED);
    u16_traceMsg(text, kModule, __LINE__, 1);
  } else if (time(nullptr) - __atomic_load_n(&last_fgetcU_error, __ATOMIC_RELAXED) > interval) {
    __atomic_store_n(&no_fgetcU_errors, 0, __ATOMIC_RELAXED);
    u16_traceMsg("fgetcU16 error counter reset", kModule, __LINE__, 1);
  }
}

// A word (after white space) or a line; the bytes of an invalid sequence
// are stored one by one as subst (bytes below 0x80 as themselves).
int readWord(KUV_UTF16 *buf, int size, FILE *f, int subst, bool line) {
  if (buf == nullptr || f == nullptr) return -1;
  if (size < 2) {
    if (size == 1) buf[0] = 0;
    return ferror(f) ? -1 : 0;
  }
  flockfile(f);
  const size_t room = static_cast<size_t>(size) - 1;
  Decoded d = readChar(f);
  while (!line && d.kind == Kind::Char && isspaceU16(static_cast<int>(d.cp))) d = readChar(f);
  if (d.kind == Kind::End) {
    int rc = -1;
    funlockfile(f);
    return rc;
  }
  size_t n = 0;
  bool invalid = false;
  for (; d.kind != Kind::End; d = readChar(f)) {
    if (d.kind == Kind::Invalid) {
      invalid = true;
      for (int i = 0; i < d.used && n < room; ++i)
        buf[n++] = d.raw[i] >= 0x80 ? static_cast<KUV_UTF16>(subst & 0xFFFF) : d.raw[i];
    } else if (!line && isspaceU16(static_cast<int>(d.cp))) {
      break;
    } else if (!u16utf8::needsPair(d.cp)) {
      buf[n++] = static_cast<KUV_UTF16>(d.cp);
      if (line && d.cp == '\n') break;
    } else {
      buf[n++] = u16utf8::highOf(d.cp);
      if (n == room) break;
      buf[n++] = u16utf8::lowOf(d.cp);
    }
    if (n >= room) break;
  }
  buf[n] = 0;
  int rc = ferror(f) ? -1 : invalid ? -2 : static_cast<int>(n);
  funlockfile(f);
  return rc;
}

// White space read as UTF-8, then the 8-bit number reader from the first
// character on when it is ASCII.
template <class T, int (*Reader)(T *, FILE *)>
int readNumber(T *value, FILE *f) {
  if (value == nullptr || f == nullptr) return -1;
  errno = 0;
  flockfile(f);
  Decoded d = readChar(f);
  while (d.kind == Kind::Char && isspaceU16(static_cast<int>(d.cp))) d = readChar(f);
  int rc;
  if (d.kind == Kind::End) {
    rc = -1;
  } else if (d.kind == Kind::Invalid || d.cp >= 0x80) {
    *value = static_cast<T>(d.kind == Kind::Invalid ? '#' : d.cp);
    rc = -2;
  } else {
    ungetc(static_cast<int>(d.cp), f);
    rc = Reader(value, f);
  }
  if (ferror(f)) rc = -1;
  funlockfile(f);
  return rc;
}

}  // namespace

int getc_unlockedU16_errno(FILE *stream, unsigned char *raw, int *err) {
  if (err != nullptr) *err = 0;
  Decoded d = readChar(stream);
  if (d.kind == Kind::End) return -1;
  if (d.kind == Kind::Char) return static_cast<int>(d.cp);
  if (raw != nullptr) keepRaw(d, raw);
  if (err != nullptr) *err = EILSEQ;
  errno = EILSEQ;
  return '#';
}

int getc_unlockedU16(FILE *stream, unsigned char *raw) { return getc_unlockedU16_errno(stream, raw, nullptr); }

int fgetcU16(FILE *stream) {
  flockfile(stream);
  Decoded d = readChar(stream);
  funlockfile(stream);
  if (d.kind == Kind::End) return -1;
  if (d.kind == Kind::Char && !u16utf8::needsPair(d.cp)) return static_cast<int>(d.cp);
  if (d.kind == Kind::Invalid) errno = EILSEQ;
  throttledReport(stream, d);
  return d.kind == Kind::Invalid ? '#' : 0xFFFD;
}

KUV_UTF16 *fgetsU16(KUV_UTF16 *buf, int n, FILE *stream) {
  if (buf == nullptr || stream == nullptr || n < 1) return nullptr;
  flockfile(stream);
  Read r = readUnits(stream, buf, static_cast<size_t>(n) - 1, Newline::Keep);
  KUV_UTF16 *result = nullptr;
  if (r.any || n == 1) {
    buf[r.stored] = 0;
    result = ferror(stream) ? nullptr : buf;
  }
  funlockfile(stream);
  reportRead("fgetsU16", stream, r, buf, __LINE__);
  return result;
}

KUV_UTF16 *getsU16(KUV_UTF16 *) {
  // No size, so no read: a line longer than the buffer would overrun it.
  errno = EINVAL;
  return nullptr;
}

KUV_UTF16 *gets_sU16(KUV_UTF16 *buf, size_t size) {
  if (buf == nullptr || size == 0) return nullptr;
  flockfile(stdin);
  Read r = readUnits(stdin, buf, size - 1, Newline::Drop);
  buf[r.stored] = 0;
  KUV_UTF16 *result = buf;
  if ((!r.any && size > 1) || ferror(stdin)) {
    buf[0] = 0;
    result = nullptr;
  }
  funlockfile(stdin);
  reportRead("getsU16", nullptr, r, buf, __LINE__);
  return result;
}

size_t freadU16(KUV_UTF16 *buf, size_t size, size_t count, FILE *stream) {
  if (size == 0 || buf == nullptr || stream == nullptr) return 0;
  size_t units = count > SIZE_MAX / size ? SIZE_MAX : size * count;
  flockfile(stream);
  Read r = readUnits(stream, buf, units, Newline::None);
  funlockfile(stream);
  reportRead("freadU16", stream, r, buf, __LINE__);
  return r.stored / size;
}

int fget_strU16(KUV_UTF16 *buf, int size, FILE *stream, int subst) { return readWord(buf, size, stream, subst, false); }

int fget_lineU16(KUV_UTF16 *buf, int size, FILE *stream, int subst) { return readWord(buf, size, stream, subst, true); }

int fget_longU16(long *value, FILE *stream) { return readNumber<long, fget_longR>(value, stream); }

int fget_intU16(int *value, FILE *stream) { return readNumber<int, fget_intR>(value, stream); }
