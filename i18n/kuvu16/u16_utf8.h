// The UTF-8 decoder shared by the UTF-16 conversions, stream readers and
// reports. Internal.
//
// Overlong forms and encoded surrogates are taken as they come (the UTF-16
// layer has always read them so); a four-byte value above U+10FFFF, a byte
// that cannot start a character and a missing continuation byte are invalid.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "i18n/kuvu16/u16_str.h"

namespace u16utf8 {

// Byte I/O on a stream whose lock the caller holds. ThreadSanitizer does not
// see the stream lock, so its builds take the locking calls (the lock is
// recursive); the buffer is then touched only inside the C library.
inline int getByte(FILE *f) {
#ifdef __SANITIZE_THREAD__
  return getc(f);
#else
  return getc_unlocked(f);
#endif
}

inline int putByte(int c, FILE *f) {
#ifdef __SANITIZE_THREAD__
  return putc(c, f);
#else
  return putc_unlocked(c, f);
#endif
}

enum class Kind { Char, Invalid, End };

struct Decoded {
  Kind kind;
  uint32_t cp;          // the code point of a character
  int used;             // bytes taken: the character, or the broken prefix
  int breaker;          // the byte that broke a sequence, -1 when none did
  unsigned char raw[4]; // the bytes taken
};

// Continuation bytes announced by a lead byte, -1 for one that starts nothing.
inline int follows(int lead) {
  if (lead < 0x80) return 0;
  if (lead >= 0xC0 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF7) return 3;
  return -1;
}

// next() returns the next byte (0..255) or -1 at the end of the input. The
// byte that breaks a sequence is read but not counted in used: the caller
// decides whether it is taken or judged again.
template <class Next>
Decoded decodeOne(Next &&next) {
  Decoded d{Kind::End, 0, 0, -1, {0, 0, 0, 0}};
  int b = next();
  if (b < 0) return d;
  d.raw[d.used++] = static_cast<unsigned char>(b);
  int n = follows(b);
  if (n < 0) {
    d.kind = Kind::Invalid;
    return d;
  }
  static const unsigned char kLeadBits[4] = {0x7F, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<uint32_t>(b) & kLeadBits[n];
  for (int i = 0; i < n; ++i) {
    int c = next();
    if (c < 0 || (c & 0xC0) != 0x80) {
      d.kind = Kind::Invalid;
      d.breaker = c;
      return d;
    }
    d.raw[d.used++] = static_cast<unsigned char>(c);
    cp = (cp << 6) | (static_cast<uint32_t>(c) & 0x3F);
  }
  d.kind = cp > 0x10FFFF ? Kind::Invalid : Kind::Char;
  d.cp = cp;
  return d;
}

// Reads a byte array: up to its length, or up to and including a zero byte
// when the length is unbounded.
struct ByteCursor {
  const unsigned char *p;
  const unsigned char *end; // null: unbounded
  int operator()() {
    if (end != nullptr && p >= end) return -1;
    return *p++;
  }
};

inline bool needsPair(uint32_t cp) { return cp > 0xFFFF; }
inline KUV_UTF16 highOf(uint32_t cp) { return static_cast<KUV_UTF16>(0xD800 + ((cp - 0x10000) >> 10)); }
inline KUV_UTF16 lowOf(uint32_t cp) { return static_cast<KUV_UTF16>(0xDC00 + (cp & 0x3FF)); }

// Bytes of the UTF-8 form of one unit, taken on its own.
inline size_t unitBytes(KUV_UTF16 u) { return u < 0x80 ? 1 : u < 0x800 ? 2 : 3; }

// The UTF-8 form of one unit (a surrogate on its own); its length.
inline int encodeUnit(KUV_UTF16 u, unsigned char out[3]) {
  if (u < 0x80) {
    out[0] = static_cast<unsigned char>(u);
    return 1;
  }
  if (u < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    return 2;
  }
  out[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
  out[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
  return 3;
}

} // namespace u16utf8
