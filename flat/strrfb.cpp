// Bounded 8-bit text functions, 8-bit case functions and stream readers.
#include "flat/strrfb.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Formatting core: the count, or -1 after terminating a cut or failed output.
int format_bounded(KUV_UC *dst, size_t size, const KUV_UC *fmt, va_list ap) {
  if (dst == nullptr || fmt == nullptr) {
    return -1;
  }
  int n = vsnprintf(dst, size, fmt, ap);
  if (n >= 0 && static_cast<size_t>(n) < size) {
    return n;
  }
  dst[size - 1] = '\0';
  return -1;
}

}  // namespace

int vsprintf_sRFB(KUV_UC *dst, size_t size, const KUV_UC *fmt, va_list ap) {
  if (size == 0) {
    return -1;
  }
  return format_bounded(dst, size, fmt, ap);
}

int vsnprintf_sRFB(KUV_UC *dst, size_t size, const KUV_UC *fmt, va_list ap) {
  if (size == 0) {
    return 0;
  }
  // Callers tell a cut text by a result equal to the size.
  int n = format_bounded(dst, size, fmt, ap);
  return n < 0 ? static_cast<int>(size > INT_MAX ? INT_MAX : size) : n;
}

int sprintf_sRFB(KUV_UC *dst, size_t size, const KUV_UC *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsprintf_sRFB(dst, size, fmt, ap);
  va_end(ap);
  return n;
}

int snprintf_sRFB(KUV_UC *dst, size_t size, const KUV_UC *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf_sRFB(dst, size, fmt, ap);
  va_end(ap);
  return n;
}

// The scans below go through the C library's strnlen and memcpy: they never
// read past the terminator or the limit, and they are vectorised.

size_t strnlenRFB(const KUV_UC *s, size_t limit) {
  if (limit == 0 || s == nullptr) {
    return 0;
  }
  return strnlen(s, limit);
}

namespace {

// Copies src with its terminator to at, which has room bytes up to the end of
// dst. When the room runs out first it has been filled and dst is emptied.
int copy_into_room(KUV_UC *dst, KUV_UC *at, size_t room, const KUV_UC *src) {
  if (src == nullptr) {
    dst[0] = '\0';
    return ERANGE_RFB;
  }
  size_t len = strnlen(src, room);
  if (len < room) {
    memcpy(at, src, len + 1);
    return KUV_O_K;
  }
  memcpy(at, src, room);
  dst[0] = '\0';
  return ERANGE_RFB;
}

}  // namespace

int strcpy_sRFB(KUV_UC *dst, size_t size, const KUV_UC *src) {
  if (size == 0) {
    return KUV_O_K;
  }
  if (dst == nullptr) {
    return ERANGE_RFB;
  }
  return copy_into_room(dst, dst, size, src);
}

int strncpy_sRFB(KUV_UC *dst, size_t size, const KUV_UC *src, size_t count) {
  if (size == 0) {
    return KUV_O_K;
  }
  if (dst == nullptr) {
    return ERANGE_RFB;
  }
  // At most count characters and size-1 of them; the source is read no further.
  size_t room = count < size ? count : size - 1;
  size_t len = src == nullptr ? 0 : strnlen(src, room);
  if (len > 0) {
    memcpy(dst, src, len);
  }
  dst[len] = '\0';
  return KUV_O_K;
}

int strcat_sRFB(KUV_UC *dst, size_t size, const KUV_UC *src) {
  if (dst == nullptr) {
    return ERANGE_RFB;
  }
  size_t used = strnlenRFB(dst, size);
  if (used == size) {
    return ERANGE_RFB;
  }
  return copy_into_room(dst, dst + used, size - used, src);
}

int strncat_sRFB(KUV_UC *dst, size_t size, const KUV_UC *src, size_t count) {
  if (dst == nullptr) {
    return ERANGE_RFB;
  }
  size_t used = strnlenRFB(dst, size);
  size_t room = size - used;
  if (room == 0) {
    return ERANGE_RFB;
  }
  if (count == 0) {
    return KUV_O_K;
  }
  if (src == nullptr) {
    dst[0] = '\0';
    return ERANGE_RFB;
  }
  if (count >= room) {
    size_t len = strnlen(src, room);
    if (len == room) {
      dst[0] = '\0';
      return ERANGE_RFB;
    }
    memcpy(dst + used, src, len + 1);
    return KUV_O_K;
  }
  size_t len = strnlen(src, count);
  memcpy(dst + used, src, len);
  dst[used + len] = '\0';
  return KUV_O_K;
}

namespace {

template <void *(*Copy)(void *, const void *, size_t)>
int copy_bounded(void *dst, size_t size, const void *src, size_t len) {
  if (len == 0) {
    return KUV_O_K;
  }
  if (dst == nullptr) {
    return ERANGE_RFB;
  }
  if (len > size || src == nullptr) {
    memset(dst, 0, size);
    return ERANGE_RFB;
  }
  Copy(dst, src, len);
  return KUV_O_K;
}

}  // namespace

int memcpy_sRFB(void *dst, size_t size, const void *src, size_t len) {
  return copy_bounded<memcpy>(dst, size, src, len);
}

int memmove_sRFB(void *dst, size_t size, const void *src, size_t len) {
  return copy_bounded<memmove>(dst, size, src, len);
}

KUV_UC *strtok_rRFB(KUV_UC *s, const KUV_UC *delim, KUV_UC **cursor) {
  if (cursor == nullptr || delim == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (s == nullptr) {
    s = *cursor;
    if (s == nullptr) {
      errno = EINVAL;
      return nullptr;
    }
  }
  s += strspn(s, delim);
  if (*s == '\0') {
    *cursor = nullptr;
    return nullptr;
  }
  KUV_UC *end = s + strcspn(s, delim);
  // A null cursor tells a missing rest from an empty one.
  if (*end == '\0') {
    *cursor = nullptr;
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return s;
}

KUV_UC *gets_sRFB(KUV_UC *buf, size_t size) {
  if (size == 0 || buf == nullptr) {
    return nullptr;
  }
  size_t n = 0;
  bool eof_first = false;
  while (n < size - 1) {
    int c = getc(stdin);
    if (c == EOF) {
      eof_first = n == 0;
      break;
    }
    if (c == '\n') {
      break;
    }
    buf[n++] = static_cast<KUV_UC>(c);
  }
  buf[n] = '\0';
  if (eof_first) {
    return nullptr;
  }
  if (ferror(stdin)) {
    buf[0] = '\0';
    return nullptr;
  }
  return buf;
}

// ---- Case functions -------------------------------------------------------

namespace {

inline unsigned char byte_at(const KUV_UC *p) { return static_cast<unsigned char>(*p); }

// A byte from 0x80 up that starts a two-byte character of the current locale.
// Only asked when both bytes may be read; mbrlen with its own state keeps this
// free of the shared state of mblen.
inline bool starts_double(const KUV_UC *p) {
  if (byte_at(p) < 0x80 || p[1] == '\0') {
    return false;
  }
  mbstate_t st{};
  return mbrlen(p, 2, &st) == 2;
}

inline unsigned char upper_byte(unsigned char c) {
  if (c >= 'a' && c <= 'z') {
    return static_cast<unsigned char>(c - 32);
  }
  return c >= 0x80 ? static_cast<unsigned char>(toupper(c)) : c;
}

inline unsigned char lower_byte(unsigned char c) {
  if (c >= 'A' && c <= 'Z') {
    return static_cast<unsigned char>(c + 32);
  }
  return c >= 0x80 ? static_cast<unsigned char>(tolower(c)) : c;
}

// Converts src into dst (which may be src) over at most count bytes, stopping at
// the terminator; the terminator is written when it lies within the count.
template <unsigned char (*Fold)(unsigned char)>
void convert_case(KUV_UC *dst, const KUV_UC *src, size_t count) {
  const bool multi = MB_CUR_MAX > 1;
  size_t i = 0;
  while (i < count) {
    unsigned char c = byte_at(src + i);
    if (c == 0) {
      dst[i] = '\0';
      return;
    }
    if (multi && c >= 0x80 && i + 1 < count && starts_double(src + i)) {
      dst[i] = src[i];
      dst[i + 1] = src[i + 1];
      i += 2;
      continue;
    }
    dst[i] = static_cast<KUV_UC>(Fold(c));
    ++i;
  }
}

// Case-blind comparison over at most count bytes; each string decides its own
// double-byte characters, whose bytes compare unchanged.
int compare_folded(const KUV_UC *a, const KUV_UC *b, size_t count) {
  if (a == b) {
    return 0;
  }
  if (a == nullptr || b == nullptr) {
    return a == nullptr ? -1 : 1;
  }
  const bool multi = MB_CUR_MAX > 1;
  bool a_trail = false;
  bool b_trail = false;
  for (size_t i = 0; i < count; ++i) {
    unsigned char ca = byte_at(a + i);
    unsigned char cb = byte_at(b + i);
    bool a_keep = a_trail;
    bool b_keep = b_trail;
    a_trail = b_trail = false;
    if (multi && i + 1 < count) {
      if (!a_keep && starts_double(a + i)) {
        a_keep = a_trail = true;
      }
      if (!b_keep && starts_double(b + i)) {
        b_keep = b_trail = true;
      }
    }
    int fa = a_keep ? ca : static_cast<unsigned char>(tolower(ca));
    int fb = b_keep ? cb : static_cast<unsigned char>(tolower(cb));
    if (fa != fb || ca == 0) {
      return fa - fb;
    }
  }
  return 0;
}

}  // namespace

int strcasecmpR(const KUV_UC *a, const KUV_UC *b) { return compare_folded(a, b, SIZE_MAX); }

int strncasecmpR(const KUV_UC *a, const KUV_UC *b, size_t count) {
  return compare_folded(a, b, count);
}

KUV_UC *strtoupperR(KUV_UC *s) { return strntoupperR(s, SIZE_MAX); }

KUV_UC *strtolowerR(KUV_UC *s) { return strntolowerR(s, SIZE_MAX); }

KUV_UC *strntoupperR(KUV_UC *s, size_t count) {
  if (s != nullptr) {
    convert_case<upper_byte>(s, s, count);
  }
  return s;
}

KUV_UC *strntolowerR(KUV_UC *s, size_t count) {
  if (s != nullptr) {
    convert_case<lower_byte>(s, s, count);
  }
  return s;
}

KUV_UC *strcpytoupperR(KUV_UC *dst, const KUV_UC *src) {
  if (dst != nullptr && src != nullptr) {
    convert_case<upper_byte>(dst, src, SIZE_MAX);
  }
  return dst;
}

KUV_UC *strcpytolowerR(KUV_UC *dst, const KUV_UC *src) {
  if (dst != nullptr && src != nullptr) {
    convert_case<lower_byte>(dst, src, SIZE_MAX);
  }
  return dst;
}

// ---- Stream readers -------------------------------------------------------

namespace {

inline bool is_space(int c) { return c != EOF && isspace(static_cast<unsigned char>(c)); }

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

inline int stream_result(int n, FILE *stream) { return ferror(stream) ? -1 : n; }

}  // namespace

int fget_strR(KUV_UC *buf, int size, FILE *stream) {
  if (stream == nullptr || buf == nullptr) {
    return -1;
  }
  if (size < 2) {
    if (size == 1) {
      buf[0] = '\0';
    }
    return stream_result(0, stream);
  }
  int c;
  do {
    c = getc(stream);
  } while (is_space(c));
  if (c == EOF) {
    return -1;
  }
  int n = 0;
  buf[n++] = static_cast<KUV_UC>(c);
  while (n < size - 1) {
    c = getc(stream);
    if (c == EOF || is_space(c)) {
      break;
    }
    buf[n++] = static_cast<KUV_UC>(c);
  }
  buf[n] = '\0';
  return stream_result(n, stream);
}

int fget_lineR(KUV_UC *buf, int size, FILE *stream) {
  if (stream == nullptr || buf == nullptr) {
    return -1;
  }
  if (size < 1) {
    return stream_result(0, stream);
  }
  int n = 0;
  while (n < size - 1) {
    int c = getc(stream);
    if (c == EOF) {
      if (n == 0) {
        return -1;
      }
      break;
    }
    buf[n++] = static_cast<KUV_UC>(c);
    if (c == '\n') {
      break;
    }
  }
  buf[n] = '\0';
  return stream_result(n, stream);
}

void nlsui_enlar_nuspace(KUV_UC **buf, size_t *size, int *state) {
  if (buf == nullptr || size == nullptr || state == nullptr) {
    return;
  }
  const bool first = *state == NLSUI_NUSPACE_LOCAL;
  if (!first && *state != NLSUI_NUSPACE_HEAP) {
    return;
  }
  KUV_UC *grown = nullptr;
  if (*size <= SIZE_MAX / 2) {
    if (first) {
      grown = static_cast<KUV_UC *>(malloc(*size * 2));
      if (grown != nullptr) {
        memcpy(grown, *buf, *size);
      }
    } else {
      grown = static_cast<KUV_UC *>(realloc(*buf, *size * 2));
    }
  }
  if (grown == nullptr) {
    *state = first ? NLSUI_NUSPACE_LOCAL_FULL : NLSUI_NUSPACE_HEAP_FULL;
    return;
  }
  *buf = grown;
  *size *= 2;
  *state = NLSUI_NUSPACE_HEAP;
}

namespace {

// Reads a decimal number from a locked stream and converts it with strtol.
// Result 0 (value set), 1 (strtol clamped it), -2 (no digit: *bad holds the
// byte) or -1 (end of file).
int read_long_locked(long *value, int *bad, FILE *stream) {
  KUV_UC local[32];
  KUV_UC *text = local;
  size_t cap = sizeof local;
  int state = NLSUI_NUSPACE_LOCAL;
  size_t n = 0;

  int c;
  do {
    c = getc_unlocked(stream);
  } while (is_space(c));
  if (c == '+' || c == '-') {
    if (c == '-') {
      text[n++] = '-';
    }
    c = getc_unlocked(stream);
  }
  int rc;
  if (!is_digit(c)) {
    rc = c == EOF ? -1 : -2;
    *bad = c;
  } else {
    while (is_digit(c)) {
      // Keep room for the terminator; digits that find none are dropped.
      if (n + 1 >= cap) {
        nlsui_enlar_nuspace(&text, &cap, &state);
      }
      if (n + 1 < cap) {
        text[n++] = static_cast<KUV_UC>(c);
      }
      c = getc_unlocked(stream);
    }
    if (c != EOF) {
      ungetc(c, stream);
    }
    text[n] = '\0';
    errno = 0;
    *value = strtol(text, nullptr, 10);
    rc = (*value == LONG_MAX || *value == LONG_MIN) && errno == ERANGE ? 1 : 0;
  }
  if (state == NLSUI_NUSPACE_HEAP || state == NLSUI_NUSPACE_HEAP_FULL) {
    free(text);
  }
  return rc;
}

// Reads a number under the stream's lock and clamps it to lo..hi. Result as
// read_long_locked; on -2 *out holds the byte, on 0 and 1 the value.
int read_clamped(long *out, long lo, long hi, FILE *stream) {
  long v = 0;
  int bad = 0;
  errno = 0;
  flockfile(stream);
  int rc = read_long_locked(&v, &bad, stream);
  funlockfile(stream);
  if (rc == -2) {
    *out = bad;
  } else if (rc >= 0) {
    if (v > hi || v < lo) {
      v = v > hi ? hi : lo;
      errno = ERANGE;
      rc = 1;
    }
    *out = v;
  }
  return rc;
}

}  // namespace

int fget_longR(long *value, FILE *stream) {
  if (value == nullptr || stream == nullptr) {
    return -1;
  }
  int rc = read_clamped(value, LONG_MIN, LONG_MAX, stream);
  return stream_result(rc, stream);
}

int fget_intR(int *value, FILE *stream) {
  if (value == nullptr || stream == nullptr) {
    return -1;
  }
  long v = 0;
  int rc = read_clamped(&v, INT_MIN, INT_MAX, stream);
  if (rc != -1) {
    *value = static_cast<int>(v);
  }
  return stream_result(rc, stream);
}
