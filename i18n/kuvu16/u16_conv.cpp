// UTF-8 <-> UTF-16 conversion of the UTF-16 text API.
#include "i18n/kuvu16/u16_conv.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "flat/strrfb.h"
#include "i18n/kuvu16/u16_utf8.h"
#include "krn/rscp/rscpu82r.h"

namespace {

using u16utf8::Decoded;
using u16utf8::Kind;

size_t bytesOf(const KUV_UTF16 *s, size_t n) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += u16utf8::unitBytes(s[i]);
  return total;
}

// The length of the run of bytes 1..0x7F at p, at most lim, copied to dst
// as units when dst is not null.
size_t asciiRun(const unsigned char *p, size_t lim, KUV_UTF16 *dst) {
  size_t k = 0;
  if (dst == nullptr) {
    while (k < lim && static_cast<unsigned>(p[k] - 1) < 0x7F) ++k;
  } else {
    for (; k < lim && static_cast<unsigned>(p[k] - 1) < 0x7F; ++k) dst[k] = p[k];
  }
  return k;
}

// The length of a well-formed two- or three-byte character with a value
// other than zero at p, of which avail bytes may be read; 0 for anything else.
// A byte after a lead byte is read only when that one is a continuation byte,
// so a terminated text is never read past its zero byte.
inline int shortChar(const unsigned char *p, size_t avail) {
  const unsigned b0 = p[0];
  if (avail < 2 || b0 < 0xC2 || b0 > 0xEF || (p[1] & 0xC0) != 0x80) return 0;
  if (b0 <= 0xDF) return 2;
  if (avail >= 3 && (p[2] & 0xC0) == 0x80 && (b0 != 0xE0 || p[1] != 0x80 || p[2] != 0x80)) return 3;
  return 0;
}

inline uint32_t shortValue(const unsigned char *p, int used) {
  if (used == 2) return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
}

// One character that takes no decision at s: bytes 1..0x7F, what shortChar
// takes, and four-byte characters of the supplementary planes in their
// shortest form, where four bytes may be read and two units written. False,
// moving nothing, for anything else.
inline bool plainChar(const unsigned char *&s, KUV_UTF16 *&d) {
  const unsigned b0 = s[0];
  if (b0 - 1 < 0x7F) {
    *d++ = static_cast<KUV_UTF16>(b0);
    s += 1;
  } else if (b0 < 0xE0) {
    if (b0 < 0xC2 || (s[1] & 0xC0) != 0x80) return false;
    *d++ = static_cast<KUV_UTF16>(((b0 & 0x1Fu) << 6) | (s[1] & 0x3Fu));
    s += 2;
  } else if (b0 < 0xF0) {
    // As shortChar: any three-byte form but the overlong zero.
    if ((s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (b0 == 0xE0 && s[1] == 0x80 && s[2] == 0x80))
      return false;
    *d++ = static_cast<KUV_UTF16>(((b0 & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu));
    s += 3;
  } else {
    if (b0 > 0xF4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80 ||
        (b0 == 0xF0 && s[1] < 0x90) || (b0 == 0xF4 && s[1] > 0x8F))
      return false;
    const uint32_t cp = ((b0 & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    d[0] = u16utf8::highOf(cp);
    d[1] = u16utf8::lowOf(cp);
    d += 2;
    s += 4;
  }
  return true;
}

// Eight bytes of 1..0x7F at s: no high bit, and no zero byte (which would
// borrow in the subtraction).
inline bool eightAscii(const unsigned char *s) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  uint64_t v;
  memcpy(&v, s, 8);
  return ((v | (v - kOnes)) & kHigh) == 0;
}

constexpr int kBlockChars = 16;

// Converts characters from p up to end into dst (room units) while they take
// no decision (see plainChar). Stops at anything else, at end, or where the
// next character does not fit; the units written.
size_t plainRun(const unsigned char *&p, const unsigned char *end, KUV_UTF16 *dst, size_t room) {
  const unsigned char *s = p;
  KUV_UTF16 *d = dst;
  // Sixteen characters at a time while sixteen of the longest fit, so that
  // no character checks the room; unrolled, each position has its own
  // branches, which the branch predictor learns for repeated text.
  while (end - s >= 4 * kBlockChars && room - size_t(d - dst) >= 2 * kBlockChars) {
    if (eightAscii(s)) {
      for (int i = 0; i < 8; ++i) d[i] = s[i];
      d += 8;
      s += 8;
      continue;
    }
    int i = 0;
#pragma GCC unroll 16
    for (; i < kBlockChars; ++i)
      if (!plainChar(s, d)) break;
    if (i < kBlockChars) break;
  }
  size_t k = size_t(d - dst);
  while (s < end && k < room) {
    const size_t avail = static_cast<size_t>(end - s);
    const unsigned b0 = s[0];
    if (b0 - 1 < 0x7F) {
      if (avail >= 8 && room - k >= 8 && eightAscii(s)) {
        for (int i = 0; i < 8; ++i) dst[k + i] = s[i];
        k += 8;
        s += 8;
        continue;
      }
      dst[k++] = static_cast<KUV_UTF16>(b0);
      ++s;
      continue;
    }
    // The longest character, a pair, needs four bytes and two units.
    if (avail < (b0 < 0xE0 ? 2u : b0 < 0xF0 ? 3u : 4u) || (b0 >= 0xF0 && room - k < 2)) break;
    KUV_UTF16 *o = dst + k;
    if (!plainChar(s, o)) break;
    k = size_t(o - dst);
  }
  p = s;
  return k;
}

// Encodes units one by one (a surrogate on its own) until the destination
// has no room for the next one; the bytes written.
size_t encodeUnits(char *dst, size_t size, const KUV_UTF16 *src, size_t n, bool *all) {
  const uint16_t *s = src;
  auto *d = reinterpret_cast<unsigned char *>(dst);
  *all = U2nToUtf8n(&s, src + n, &d, d + size) == 0;
  return static_cast<size_t>(d - reinterpret_cast<unsigned char *>(dst));
}

}  // namespace

size_t Utf8s_To_U16(KUV_UTF16 *dst, const char *src, size_t capacity) {
  if (dst != nullptr && capacity == 0) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(src);
  size_t n = 0;
  for (;;) {
    size_t k = asciiRun(p, dst == nullptr ? SIZE_MAX : capacity - n, dst == nullptr ? nullptr : dst + n);
    n += k;
    p += k;
    if (dst != nullptr && n == capacity) return n;
    u16utf8::ByteCursor cur{p, nullptr};
    Decoded d = u16utf8::decodeOne(cur);
    if (d.kind != Kind::Char) {
      errno = EILSEQ;
      return static_cast<size_t>(-1);
    }
    p += d.used;
    if (d.cp == 0) {
      if (dst != nullptr) dst[n] = 0;
      return n;
    }
    if (dst == nullptr) {
      n += u16utf8::needsPair(d.cp) ? 2 : 1;
      continue;
    }
    if (u16utf8::needsPair(d.cp)) {
      dst[n++] = u16utf8::highOf(d.cp);
      if (n == capacity) return n;
      dst[n++] = u16utf8::lowOf(d.cp);
    } else {
      dst[n++] = static_cast<KUV_UTF16>(d.cp);
    }
    if (n == capacity) return n;
  }
}

size_t Utf8n_To_U16(KUV_UTF16 *dst, size_t capacity, const char *src, size_t length, size_t *invalid,
                    KUV_UTF16 subst) {
  if (invalid != nullptr) *invalid = 0;
  if (length == 0) return 0;
  const bool write = dst != nullptr && capacity > 0;
  const bool counted = length != U16_NOLEN;
  const auto *p = reinterpret_cast<const unsigned char *>(src);
  const unsigned char *end = counted ? p + length : nullptr;
  size_t n = 0;
  auto put = [&](KUV_UTF16 u) {
    if (write) dst[n] = u;
    ++n;
  };
  for (;;) {
    if (write && counted) {
      n += plainRun(p, end, dst + n, capacity - n);
      if (p >= end) return n;
      if (n >= capacity) {
        errno = ERANGE;
        return 0;
      }
    }
    // Runs of ASCII (zero bytes excluded) go without the decoder.
    size_t lim = write ? capacity - n : SIZE_MAX;
    if (counted && static_cast<size_t>(end - p) < lim) lim = static_cast<size_t>(end - p);
    size_t k = asciiRun(p, lim, write ? dst + n : nullptr);
    if (k > 0) {
      n += k;
      p += k;
      if (counted && p >= end) return n;
      if (write && n >= capacity) {
        errno = ERANGE;
        return 0;
      }
    }
    // Well-formed two- and three-byte characters other than an overlong zero
    // take the short way.
    const size_t avail = counted ? static_cast<size_t>(end - p) : 3;
    if (int used = shortChar(p, avail); used > 0) {
      put(static_cast<KUV_UTF16>(shortValue(p, used)));
      p += used;
      if (counted && p >= end) return n;
      if (write && n >= capacity) {
        errno = ERANGE;
        return 0;
      }
      continue;
    }
    u16utf8::ByteCursor cur{p, end};
    Decoded d = u16utf8::decodeOne(cur);
    bool zero = false;
    if (d.kind == Kind::Char) {
      p += d.used;
      zero = d.cp == 0;
      if (!u16utf8::needsPair(d.cp)) {
        put(static_cast<KUV_UTF16>(d.cp));
      } else if (!write || capacity - n >= 2) {
        put(u16utf8::highOf(d.cp));
        put(u16utf8::lowOf(d.cp));
      } else {
        // Half a pair is no character: the destination is too small.
        put(u16utf8::highOf(d.cp));
        errno = ERANGE;
        return 0;
      }
    } else {
      if (invalid == nullptr) {
        if (write && n < capacity) dst[n] = 0;
        errno = EILSEQ;
        return 0;
      }
      ++*invalid;
      put(subst);
      // Every further byte of a broken sequence is judged again.
      p += 1;
    }
    if (counted ? p >= end : zero) return n;
    if (write && n >= capacity) {
      errno = ERANGE;
      return 0;
    }
  }
}

size_t U16s_To_Utf8s_U16(char *dst, const KUV_UTF16 *src, size_t size) {
  size_t n = strlenU16(src);
  if (dst == nullptr) return bytesOf(src, n);
  if (size == 0) return 0;
  bool all;
  size_t w = encodeUnits(dst, size, src, n, &all);
  if (w == size) return size;
  dst[w] = '\0';
  return w;
}

size_t U16n_To_Utf8_U16(char *dst, const KUV_UTF16 *src, size_t n) {
  if (dst == nullptr) return static_cast<size_t>(-1);
  bool all;
  return encodeUnits(dst, 3 * n, src, n, &all);
}

size_t U16n_To_Utf8n_U16(char *dst, size_t size, const KUV_UTF16 *src, size_t n) {
  if (n == 0) return 0;
  const bool terminated = n == U16_NOLEN;
  size_t units = terminated ? strlenU16(src) : n;
  if (dst == nullptr || size == 0) return bytesOf(src, units) + (terminated ? 1 : 0);
  bool all;
  size_t w = encodeUnits(dst, size, src, units, &all);
  if (!all || (terminated && w == size)) {
    errno = ERANGE;
    return 0;
  }
  if (!terminated) return w;
  dst[w] = '\0';
  return w + 1;
}

size_t nlsui_U2sToUtf8s_checked(char *dst, const KUV_UTF16 *src, size_t size, const char *file, int line,
                                const char *function, const char *array, const char *length) {
  size_t r = U16s_To_Utf8s_U16(dst, src, size);
  if (dst != nullptr && r == size) {
    u16_array_short(length, function, array, file, line);
    errno = ENAMETOOLONG;
  }
  return r;
}

size_t nlsui_Utf8sToU2s_checked(KUV_UTF16 *dst, const char *src, size_t capacity, const char *file, int line,
                                const char *function, const char *array, const char *length) {
  size_t r = Utf8s_To_U16(dst, src, capacity);
  if (r == static_cast<size_t>(-1)) {
    u16_utf8conv_error(dst, src, capacity, file, line, function);
    errno = EILSEQ;
  } else if (dst != nullptr && r == capacity) {
    u16_array_short(length, function, array, file, line);
    errno = ENAMETOOLONG;
  }
  return r;
}

int nlsui_U2sToUtf8s_whole(char *dst, const KUV_UTF16 *src, size_t size, const char *file, int line,
                           const char *function, const char *array, const char *length) {
  // A text cut short would name another file or run another command.
  if (U16s_To_Utf8s_U16(nullptr, src, 0) >= size) {
    u16_array_short(length, function, array, file, line);
    if (size > 0) dst[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  U16s_To_Utf8s_U16(dst, src, size);
  return 0;
}

// ---- Arrays of strings ------------------------------------------------------

namespace {

void freeArray(KUV_UTF16 **array, int n) {
  for (int i = 0; i < n; ++i) free(array[i]);
  free(array);
}

}  // namespace

KUV_UTF16 **nlsui_alloc_wcsarBase(int count, char **strings, int kind) {
  if (kind != 0 && kind != 1) {
    u16_internalErrorMsg(__FILE__, __LINE__);
    exit(-1);
  }
  const char *name = kind == 0 ? "Command Line Conversion" : "Environment Conversion";
  if (count < 0) count = 0;
  auto **array = static_cast<KUV_UTF16 **>(malloc((static_cast<size_t>(count) + 1) * sizeof(KUV_UTF16 *)));
  if (array == nullptr) {
    u16_malloc_error(name, __FILE__, __LINE__);
    exit(-1);
  }
  int n = 0;
  for (int i = 0; i < count; ++i) {
    size_t len = strlen(strings[i]);
    auto *u = static_cast<KUV_UTF16 *>(malloc((len + 1) * sizeof(KUV_UTF16)));
    if (u == nullptr) {
      u16_malloc_error(name, __FILE__, __LINE__);
      freeArray(array, n);
      exit(-1);
    }
    if (Utf8s_To_U16(u, strings[i], len + 1) == static_cast<size_t>(-1)) {
      u16_utf8conv_error(u, strings[i], len + 1, __FILE__, __LINE__, name);
      free(u);
      if (kind == 1) continue;
      freeArray(array, n);
      exit(-1);
    }
    array[n++] = u;
  }
  array[n] = nullptr;
  return array;
}

KUV_UTF16 **nlsui_alloc_wcsar(int count, char **strings) { return nlsui_alloc_wcsarBase(count, strings, 0); }

KUV_UTF16 **nlsui_alloc_env(char **strings) {
  if (strings == nullptr) return nullptr;
  int count = 0;
  while (strings[count] != nullptr) ++count;
  return nlsui_alloc_wcsarBase(count, strings, 1);
}

KUV_UTF16 **nlsui_getenvironU(void) { return nlsui_alloc_env(environ); }

int nlsui_freeenvironU(KUV_UTF16 **array) {
  if (array != nullptr) {
    for (KUV_UTF16 **p = array; *p != nullptr; ++p) free(*p);
    free(array);
  }
  return 1;
}

// ---- Odd-address check, module id, forwarders ------------------------------

void *nlsui_cast_raw2uc(void *address, const KUV_UTF16 *file, int line) {
  if ((reinterpret_cast<uintptr_t>(address) & 1) == 0) return address;
  char cfile[512] = "";
  if (file != nullptr &&
      nlsui_U2sToUtf8s_checked(cfile, file, sizeof cfile, __FILE__, __LINE__, "nlsui_cast_raw2uc", "cfile",
                               "MAX_FILENAME_LN") == sizeof cfile)
    cfile[sizeof cfile - 1] = '\0';
  char text[612];
  sprintf_sRFB(text, sizeof text, "ERROR: Casting an odd adress to KUV_UTF16* in file %s, line %d\n", cfile, line);
  fputs(text, stderr);
  const char *check = getenv("KUVCASTRAW2UCCHK");
  if (check != nullptr && strcmp(check, "0") == 0) return address;
  abort();
}

const char *nlsmchk_id(void) { return "@(#) $Id: //krn/uxport/nlsmchk#1 $ KUV"; }

void nlsui_set_trace(u16_trace_func_t func, int level) { u16_set_trace(func, level); }
void nlsui_set_trace_func(u16_trace_func_t func) { u16_set_trace_func(func); }
void nlsui_internalErrorMsg(const char *file, int line) { u16_internalErrorMsg(file, line); }
void nlsui_array_short(const char *length, const char *function, const char *array, const char *file, int line) {
  u16_array_short(length, function, array, file, line);
}
void nlsui_utf8conv_error(KUV_UTF16 *dst, const char *src, size_t count, const char *file, int line,
                          const char *name) {
  u16_utf8conv_error(dst, src, count, file, line, name);
}
void nlsui_malloc_error(const char *name, const char *file, int line) { u16_malloc_error(name, file, line); }

void nlsui_traceFopen(const KUV_UTF16 *path, int fd, const char *name, const char *file, int line) {
  char low[81];
  size_t n = path == nullptr ? 0 : strlenU16(path);
  const KUV_UTF16 *from = n > 80 ? path + n - 80 : path;
  size_t k = n > 80 ? 80 : n;
  for (size_t i = 0; i < k; ++i) low[i] = static_cast<char>(from[i] & 0xFF);
  low[k] = '\0';
  u16_traceFopen(low, fd, name, file, line);
}
