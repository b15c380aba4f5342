// UTF-8 tables and the converter loops that the Unicode converter modules
// (rscpu82r ... rscpu86w) instantiate for their forms. Internal.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include "flat/kuvdefs.h"
#include "krn/rscp/rscpuerr.h"

KUV_BEGIN_C

// Follow-up bytes announced by a lead byte; 6 marks a byte that cannot start
// a character.
extern const unsigned char bytesFromUTF8[256];
// The same with 7 for the control codes 0x00..0x1F and 0x7F.
extern const unsigned char bytesFromUTF8NoCC[256];
// Subtracted from the base-64 sum of a sequence with n follow-up bytes.
extern const uint32_t offsetsFromUTF8[8];
// Least value a sequence with n follow-up bytes may carry.
extern const uint32_t minValForLength[8];
// Lead byte marker of a sequence of n bytes.
extern const unsigned char firstByteMark[7];

KUV_END_C

inline constexpr uint32_t kMaximumUCS2 = 0xFFFF;
inline constexpr uint32_t kMaximumUTF16 = 0x10FFFF;
inline constexpr uint32_t kMaximumUCS4 = 0x7FFFFFFF;
inline constexpr uint32_t rscpReplacementCharacter = 0xFFFD;

namespace rscpu {

// Why a conversion stopped: class, site and line handed to the hook, text.
struct Stop {
  int rc;
  int site;
  int line;
  const char *text;
};

inline constexpr Stop kDestFull{RSCPETOOLONG, 1, __LINE__, "dest buffer overflow"};
inline constexpr Stop kCutOff{RSCPEUNIQ, 2, __LINE__, "source exhausted within a char"};
inline constexpr Stop kCutOffGD{RSCPEUNIQ, 3, __LINE__, "source exhausted"};
inline constexpr Stop kBadStart{RSCPENOCONV, 4, __LINE__, "illegal start byte"};
inline constexpr Stop kBadFollow{RSCPENOCONV, 5, __LINE__, "illegal follow-up byte"};
inline constexpr Stop kOverlong{RSCPENOCONV, 6, __LINE__, "overlong UTF-8 sequence"};
inline constexpr Stop kBeyondU2{RSCPENOCONV, 7, __LINE__, "UTF-8 bejond UCS-2"};
inline constexpr Stop kBeyondUtf16{RSCPENOCONV, 8, __LINE__, "UTF-8 bejond UTF-32"};
inline constexpr Stop kControlIn{RSCPENOCONV, 9, __LINE__, "control codes not allowed here"};
inline constexpr Stop kControlOut{RSCPENOCONV, 10, __LINE__, "control code not allowed"};
inline constexpr Stop kOver31Bits{RSCPENOCONV, 11, __LINE__, "UCS-4 has only 31 bits."};
inline constexpr Stop kHalfMiddle{RSCPENOCONV, 12, __LINE__, "Half surrogate in middle"};
inline constexpr Stop kHalfLow{RSCPENOCONV, 13, __LINE__, "Half low surrogate in middle"};
inline constexpr Stop kHalfEnd{RSCPEUNIQ, 14, __LINE__, "Half surrogate at end"};
inline constexpr Stop kHalfEndU4{RSCPEUNIQ, 15, __LINE__, "half surrogate at end"};

inline int report(const char *what, const Stop &stop) {
  return rscpuerr__report(stop.rc, what, stop.site, stop.line, stop.text);
}

// Unit access in the machine's order or byte-swapped (Sw).
template <bool Sw>
inline uint32_t load(const uint16_t *p) { return Sw ? __builtin_bswap16(*p) : *p; }
template <bool Sw>
inline uint32_t load(const uint32_t *p) { return Sw ? __builtin_bswap32(*p) : *p; }
template <bool Sw>
inline void store(uint16_t *p, uint32_t v) {
  *p = Sw ? __builtin_bswap16(static_cast<uint16_t>(v)) : static_cast<uint16_t>(v);
}
template <bool Sw>
inline void store(uint32_t *p, uint32_t v) { *p = Sw ? __builtin_bswap32(v) : v; }

inline bool isHigh(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLow(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline uint32_t pairValue(uint32_t hi, uint32_t lo) {
  return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
}
// Control codes as the encoders see them (U+0080 included).
inline bool isControl(uint32_t v) { return v <= 0x1F || (v >= 0x7F && v <= 0x9F); }

inline constexpr ptrdiff_t kAsciiBlock = 16;

// How many of the next 16 bytes are ASCII before the first that is not (a
// control code is not, for NoCC): 0 to 16.
template <bool NoCC>
inline unsigned asciiPrefix(const unsigned char *s) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  __m128i bad = x;  // the high bit marks bytes of 0x80 and more
  if (NoCC)  // signed compare: below 0x20 or 0x80 and more; and 0x7F
    bad = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
  return unsigned(__builtin_ctz(unsigned(_mm_movemask_epi8(bad)) | 0x10000u));
#else
  unsigned k = 0;
  while (k < kAsciiBlock && s[k] < 0x80 && !(NoCC && (s[k] < 0x20 || s[k] == 0x7F))) ++k;
  return k;
#endif
}

// n (4, 8 or 16) ASCII bytes as n units.
template <bool Sw, typename Unit>
inline void widenAscii(const unsigned char *s, Unit *d, size_t n) {
  for (size_t i = 0; i < n; ++i)
    d[i] = Unit(Sw ? (sizeof(Unit) == 2 ? uint32_t(s[i]) << 8 : uint32_t(s[i]) << 24) : s[i]);
}

// 16 ASCII bytes as 16 units.
template <bool Sw, typename Unit>
inline void widenAscii16(const unsigned char *s, Unit *d) {
#if defined(__SSE2__)
  if (sizeof(Unit) == 2) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s)), z = _mm_setzero_si128();
    // Interleaved with zero bytes: each byte the low (or, swapped, the high) half of its unit.
    const __m128i lo = Sw ? _mm_unpacklo_epi8(z, x) : _mm_unpacklo_epi8(x, z);
    const __m128i hi = Sw ? _mm_unpackhi_epi8(z, x) : _mm_unpackhi_epi8(x, z);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 8), hi);
    return;
  }
#endif
  widenAscii<Sw>(s, d, 16);
}

// Target forms of the decoders.
enum class Form { U2, U4, Utf16 };
template <Form F>
using UnitOf = typename std::conditional<F == Form::U4, uint32_t, uint16_t>::type;

// One well-formed character at s as its units at d, where four source
// bytes and two units may be touched: one branch on the length, the checks
// of each length folded into one that is rarely taken. False, moving
// nothing, for anything the general step has to judge.
template <Form F, bool Sw, bool NoCC>
inline bool plainChar(const unsigned char *&s, UnitOf<F> *&d) {
  const uint32_t b0 = s[0];
  if (b0 < 0x80) {
    if (NoCC && (b0 < 0x20 || b0 == 0x7F)) return false;
    store<Sw>(d++, b0);
    s += 1;
  } else if (b0 < 0xE0) {
    const uint32_t b1 = s[1];
    const uint32_t v = (b0 & 0x1Fu) << 6 | (b1 & 0x3Fu);
    if (b0 < 0xC2 || (b1 & 0xC0) != 0x80 || (NoCC && v - 0x81 <= 0x9F - 0x81)) return false;
    store<Sw>(d++, v);
    s += 2;
  } else if (b0 < 0xF0) {
    const uint32_t b1 = s[1], b2 = s[2];
    const uint32_t v = (b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu);
    if (((b1 | b2 << 8) & 0xC0C0) != 0x8080 || v < 0x800) return false;
    store<Sw>(d++, v);
    s += 3;
  } else {
    const uint32_t b1 = s[1], b2 = s[2], b3 = s[3];
    const uint32_t v = (b0 & 0x07u) << 18 | (b1 & 0x3Fu) << 12 | (b2 & 0x3Fu) << 6 | (b3 & 0x3Fu);
    if (F == Form::U2 || b0 >= 0xF8 || ((b1 | b2 << 8 | b3 << 16) & 0xC0C0C0) != 0x808080 || v < 0x10000 ||
        (F == Form::Utf16 && v > kMaximumUTF16))
      return false;
    if (F == Form::Utf16) {
      store<Sw>(d, 0xD7C0 + (v >> 10));
      store<Sw>(d + 1, 0xDC00 | (v & 0x3FF));
      d += 2;
    } else {
      store<Sw>(d++, v);
    }
    s += 4;
  }
  return true;
}

inline constexpr int kBlockChars = 16;

// Well-formed characters sixteen at a time while sixteen of the longest
// and what they write fit, so that no character checks the room: with a
// single branch on the length per character the branch predictor learns
// the order of lengths of repeated text. Stops at the first character the
// general step has to judge: true when stopped at such a character.
template <Form F, bool Sw, bool NoCC>
inline bool decodeBlocks(const unsigned char *&s, const unsigned char *srcEnd, UnitOf<F> *&d,
                         UnitOf<F> *dstEnd) {
  constexpr ptrdiff_t kUnits = F == Form::Utf16 ? 2 * kBlockChars : kBlockChars;
  while (srcEnd - s >= 4 * kBlockChars && dstEnd - d >= kUnits) {
    const unsigned k = asciiPrefix<NoCC>(s);
    if (k == kAsciiBlock) {
      widenAscii16<Sw>(s, d);
      s += kAsciiBlock;
      d += kAsciiBlock;
      continue;
    }
    if (k >= 4) {
      widenAscii<Sw>(s, d, k);
      s += k;
      d += k;
      continue;
    }
#pragma GCC unroll 16
    for (int i = 0; i < kBlockChars; ++i)
      if (!plainChar<F, Sw, NoCC>(s, d)) return true;
  }
  return false;
}

// UTF-8 to UCS-2, UCS-4 or UTF-16, validating. With a substitute each illegal
// character becomes one substitute unit; a sequence cut off by the source end
// always stops with RSCPEUNIQ so that the caller can append input.
template <Form F, bool Sw, bool NoCC>
int decode(const char *what, const unsigned char **srcp, const unsigned char *srcEnd,
           UnitOf<F> **dstp, UnitOf<F> *dstEnd, const uint32_t *subst, uint32_t *count) {
  const unsigned char *classes = NoCC ? bytesFromUTF8NoCC : bytesFromUTF8;
  const unsigned char *s = *srcp;
  UnitOf<F> *d = *dstp;
  const Stop *stop = nullptr;
  unsigned ascii = 3;  // characters of one byte in a row (a run may start here)
  while (s < srcEnd) {
    // A character the blocks stopped at fails the step below as well.
    const bool judged = decodeBlocks<F, Sw, NoCC>(s, srcEnd, d, dstEnd);
    if (s >= srcEnd) break;
    // Well-formed characters while four source bytes and two units remain:
    // runs of ASCII a block at a time, else one character by its length.
    // Anything else takes the general step below.
    if (judged) {
      ascii = 0;
    } else if (srcEnd - s >= 4 && dstEnd - d >= 2) {
      // One character by its length: a branch per length beats selecting
      // without branches, where the next character's position waits on
      // this one's loads.
      const uint32_t n = classes[*s];
      if (n == 0) {
        store<Sw>(d++, *s++);
        // Behind a few ASCII characters in a row, a run a block at a time;
        // looked for only there, so that short runs cost nothing.
        if (++ascii >= 4) {
          unsigned k = kAsciiBlock;
          while (k == kAsciiBlock && srcEnd - s >= kAsciiBlock && dstEnd - d >= kAsciiBlock) {
            k = asciiPrefix<NoCC>(s);
            const unsigned take = k == kAsciiBlock ? kAsciiBlock : k >= 8 ? 8 : 0;
            if (take == kAsciiBlock)
              widenAscii16<Sw>(s, d);
            else
              widenAscii<Sw>(s, d, take);
            s += take;
            d += take;
          }
        }
        continue;
      }
      ascii = 0;
      if (plainChar<F, Sw, NoCC>(s, d)) continue;
    }
    if (d >= dstEnd) {
      stop = &kDestFull;
      break;
    }
    const uint32_t b = *s;
    const uint32_t n = classes[b];
    if (n == 0) {
      store<Sw>(d++, b);
      ++s;
      continue;
    }
    size_t take;  // bytes a substitute replaces
    if (n >= 6) {
      take = 1;
      if (!subst) stop = n == 6 ? &kBadStart : &kControlIn;
    } else if (static_cast<size_t>(srcEnd - s) <= n) {
      stop = &kCutOff;
      break;
    } else {
      uint32_t v = b;
      bool follows = true;
      for (uint32_t i = 1; i <= n; ++i) {
        follows = follows && (s[i] & 0xC0) == 0x80;
        v = (v << 6) + s[i];
      }
      v -= offsetsFromUTF8[n];
      take = n + 1;
      if (!follows) {
        take = 1;
        if (!subst) stop = &kBadFollow;
      } else if (NoCC && n == 1 && v >= 0x81 && v <= 0x9F) {
        if (!subst) stop = &kControlIn;
      } else if (v < minValForLength[n]) {
        if (!subst) stop = &kOverlong;
      } else if (F == Form::U2 && v > kMaximumUCS2) {
        if (!subst) {
          s += n;  // reported on the last byte of the sequence
          stop = &kBeyondU2;
        }
      } else if (F == Form::Utf16 && v > kMaximumUTF16) {
        if (!subst) {
          s += n;
          stop = &kBeyondUtf16;
        }
      } else if (F == Form::Utf16 && v > kMaximumUCS2) {
        if (dstEnd - d < 2) {
          stop = &kDestFull;
          break;
        }
        store<Sw>(d++, 0xD800 + ((v - 0x10000) >> 10));
        store<Sw>(d++, 0xDC00 + (v & 0x3FF));
        s += take;
        continue;
      } else {
        store<Sw>(d++, v);
        s += take;
        continue;
      }
    }
    if (stop) break;
    store<Sw>(d++, *subst);
    if (count) ++*count;
    s += take;
  }
  *srcp = s;
  *dstp = d;
  return stop ? report(what, *stop) : 0;
}

// UTF-8 to UCS-2, UCS-4 or UTF-16 without checks: follow-up bytes are taken
// whatever their form, a byte that cannot start a character is its own value.
template <Form F, bool Sw>
int decodeGD(const char *what, const unsigned char **srcp, const unsigned char *srcEnd,
             UnitOf<F> **dstp, UnitOf<F> *dstEnd) {
  const unsigned char *s = *srcp;
  UnitOf<F> *d = *dstp;
  const Stop *stop = nullptr;
  while (s < srcEnd) {
    const uint32_t b = *s;
    const uint32_t n = bytesFromUTF8[b];
    if (static_cast<size_t>(srcEnd - s) <= n) {
      stop = &kCutOffGD;
      break;
    }
    uint32_t v = b;
    size_t take = 1;
    if (n < 6) {
      for (uint32_t i = 1; i <= n; ++i) v = (v << 6) + s[i];
      v -= offsetsFromUTF8[n];
      take = n + 1;
    }
    if (d >= dstEnd) {
      stop = &kDestFull;
      break;
    }
    if (F == Form::U2) {
      store<Sw>(d++, v > kMaximumUCS2 ? rscpReplacementCharacter : v);
    } else if (F == Form::U4) {
      store<Sw>(d++, v > kMaximumUCS4 ? rscpReplacementCharacter : v);
    } else if (v <= kMaximumUCS2) {
      store<Sw>(d++, v);
    } else {
      if (dstEnd - d < 2) {
        stop = &kDestFull;
        break;
      }
      store<Sw>(d++, (0xD800 + ((v - 0x10000) >> 10)) & 0xFFFF);
      store<Sw>(d++, 0xDC00 + (v & 0x3FF));
    }
    s += take;
  }
  *srcp = s;
  *dstp = d;
  return stop ? report(what, *stop) : 0;
}

// Bytes of the UTF-8 form of a value of up to 31 bits.
inline size_t utf8Length(uint32_t v) {
  return v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : v < 0x200000 ? 4 : v < 0x4000000 ? 5 : 6;
}

inline unsigned char *putUtf8(unsigned char *d, uint32_t v, size_t len) {
  switch (len) {  // each case falls through to the next
    case 6:
      d[5] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      v >>= 6;
      [[fallthrough]];
    case 5:
      d[4] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      v >>= 6;
      [[fallthrough]];
    case 4:
      d[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      v >>= 6;
      [[fallthrough]];
    case 3:
      d[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      v >>= 6;
      [[fallthrough]];
    case 2:
      d[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      v >>= 6;
      [[fallthrough]];
    default:
      d[0] = static_cast<unsigned char>(firstByteMark[len] | v);
  }
  return d + len;
}

#if defined(__x86_64__)
#define RSCPU_UTF8_RUN 1
#define RSCPU_SSSE3 __attribute__((target("ssse3")))

// For four units of one to three UTF-8 bytes each, laid out as four 32-bit
// slots (last byte first), the shuffle that packs them in order and the bytes
// it yields. Index: bit i set for a unit i of two bytes or more, bit 4 + i
// for one of three.
struct Utf8Packs {
  alignas(16) unsigned char mask[256][16];
  unsigned char len[256];
};

constexpr Utf8Packs makeUtf8Packs() {
  Utf8Packs t{};
  for (unsigned idx = 0; idx < 256; ++idx) {
    unsigned k = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned n = 1 + (idx >> i & 1) + (idx >> (4 + i) & 1);
      for (unsigned b = n; b-- > 0;) t.mask[idx][k++] = static_cast<unsigned char>(4 * i + b);
    }
    t.len[idx] = static_cast<unsigned char>(k);
    for (; k < 16; ++k) t.mask[idx][k] = 0x80;
  }
  return t;
}

inline constexpr Utf8Packs kUtf8Packs = makeUtf8Packs();

inline bool haveSsse3() {
  static const bool usable = __builtin_cpu_supports("ssse3");
  return usable;
}

// Defined below the ASCII helpers it uses.
template <bool Sw, bool Pairs, bool NoCC>
RSCPU_SSSE3 bool encodeUtf16Run(const uint16_t **sp, const uint16_t *srcEnd, unsigned char **dp,
                                unsigned char *dstEnd);
#endif

// What a UCS-4 encoder does with a value of 2^31 or more.
enum class Wide { Refuse, Replace };

// UCS-2 or UCS-4 (one value per unit) to UTF-8.
template <typename Unit, bool Sw, bool NoCC, Wide W>
int encode(const char *what, const Unit **srcp, const Unit *srcEnd, unsigned char **dstp,
           unsigned char *dstEnd) {
  const Unit *s = *srcp;
  unsigned char *d = *dstp;
  const Stop *stop = nullptr;
  for (; s < srcEnd; ++s) {
#if defined(RSCPU_UTF8_RUN)
    if constexpr (sizeof(Unit) == 2) {
      if (srcEnd - s >= 9 && dstEnd - d >= 48 && haveSsse3() &&
          encodeUtf16Run<Sw, false, NoCC>(&s, srcEnd, &d, dstEnd) && s == srcEnd)
        break;
    }
#endif
    uint32_t v = load<Sw>(s);
    if (NoCC && isControl(v)) {
      stop = &kControlOut;
      break;
    }
    if (v > kMaximumUCS4) {
      if (W == Wide::Refuse) {
        stop = &kOver31Bits;
        break;
      }
      v = rscpReplacementCharacter;
    }
    const size_t len = utf8Length(v);
    if (static_cast<size_t>(dstEnd - d) < len) {
      stop = &kDestFull;
      break;
    }
    d = putUtf8(d, v, len);
  }
  *srcp = s;
  *dstp = d;
  return stop ? report(what, *stop) : 0;
}

// How many of the next 16 units are below 0x80 before the first that is not
// (a control code is not, for NoCC): 0 to 16.
template <bool Sw, bool NoCC>
inline unsigned asciiUnitPrefix(const uint16_t *s) {
#if defined(__SSE2__)
  auto good = [](const uint16_t *p) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    if (Sw) x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    __m128i ok = _mm_cmpeq_epi16(_mm_and_si128(x, _mm_set1_epi16(short(0xFF80))), _mm_setzero_si128());
    if (NoCC) {
      const __m128i below = _mm_cmplt_epi16(x, _mm_set1_epi16(0x20));  // signed: 0x8000 and more too
      const __m128i control = _mm_or_si128(below, _mm_cmpeq_epi16(x, _mm_set1_epi16(0x7F)));
      ok = _mm_andnot_si128(control, ok);
    }
    return unsigned(_mm_movemask_epi8(ok));  // two bits a unit
  };
  const unsigned bits = good(s) | good(s + 8) << 16;
  return unsigned(__builtin_ctzll(~uint64_t(bits))) / 2;
#else
  unsigned k = 0;
  while (k < 16) {
    const uint32_t c = load<Sw>(s + k);
    if (c >= 0x80 || (NoCC && isControl(c))) break;
    ++k;
  }
  return k;
#endif
}

// 16 units below 0x80 as 16 bytes.
template <bool Sw>
inline void narrowAscii16(const uint16_t *s, unsigned char *d) {
#if defined(__SSE2__)
  __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 8));
  if (Sw) {
    lo = _mm_srli_epi16(lo, 8);
    hi = _mm_srli_epi16(hi, 8);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(lo, hi));
#else
  for (unsigned i = 0; i < 16; ++i) d[i] = static_cast<unsigned char>(load<Sw>(s + i));
#endif
}

#if defined(RSCPU_UTF8_RUN)
template <bool Sw>
RSCPU_SSSE3 inline __m128i loadUnits(const uint16_t *p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return Sw ? _mm_shuffle_epi8(x, _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14)) : x;
}

// Units of a group of eight that leave the run: lone halves (with Pairs) and
// control codes (with NoCC). x: the units; p: each one's predecessor; y:
// each one's successor. Two mask bits a unit.
template <bool Pairs, bool NoCC>
RSCPU_SSSE3 inline unsigned irregularUnits(__m128i x, __m128i p, __m128i y) {
  __m128i bad = _mm_setzero_si128();
  if (Pairs) {
    const __m128i top = _mm_set1_epi16(short(0xFC00)), high = _mm_set1_epi16(short(0xD800)),
                  low = _mm_set1_epi16(short(0xDC00));
    const __m128i xt = _mm_and_si128(x, top);
    const __m128i loneHigh =
        _mm_andnot_si128(_mm_cmpeq_epi16(_mm_and_si128(y, top), low), _mm_cmpeq_epi16(xt, high));
    const __m128i loneLow =
        _mm_andnot_si128(_mm_cmpeq_epi16(_mm_and_si128(p, top), high), _mm_cmpeq_epi16(xt, low));
    bad = _mm_or_si128(loneHigh, loneLow);
  }
  if (NoCC) {  // below 0x20, or 0x7F to 0x9F
    const __m128i c0 = _mm_cmpeq_epi16(_mm_and_si128(x, _mm_set1_epi16(short(0xFFE0))), _mm_setzero_si128());
    const __m128i off = _mm_xor_si128(_mm_sub_epi16(x, _mm_set1_epi16(0x7F)), _mm_set1_epi16(short(0x8000)));
    const __m128i c1 = _mm_cmplt_epi16(off, _mm_set1_epi16(short(0x8021)));
    bad = _mm_or_si128(bad, _mm_or_si128(c0, c1));
  }
  return unsigned(_mm_movemask_epi8(bad));
}

// UTF-16 (Pairs) or UCS-2 to UTF-8 a group of eight units at a time, while
// each group is free of what the modes treat apart (see irregularUnits),
// nine units remain and 48 bytes of room; ASCII sixteen units a step. No
// branch depends on a character's length: every unit yields one to three
// bytes (a pair two each, the low half's first byte taking two bits of the
// high half) that one shuffle a half group packs. A group's 16-byte stores
// may write up to 12 bytes past its output, which the next group's covers;
// the last group is written exactly and puts back what the one before
// overwrote, so that no byte past the output changes. The run never ends
// between the halves of a pair. False if the first group does not qualify.
template <bool Sw, bool Pairs, bool NoCC>
RSCPU_SSSE3 __attribute__((noinline)) bool encodeUtf16Run(const uint16_t **sp, const uint16_t *srcEnd,
                                                          unsigned char **dp, unsigned char *dstEnd) {
  constexpr ptrdiff_t kRoom = 48;
  const uint16_t *s = *sp;
  unsigned char *d = *dp;
  __m128i x = loadUnits<Sw>(s);
  __m128i prev = _mm_setzero_si128();  // the run starts behind a whole character
  if (irregularUnits<Pairs, NoCC>(x, _mm_alignr_epi8(x, prev, 14), loadUnits<Sw>(s + 1)) != 0) return false;
  unsigned char keep[4];  // what lies 8 to 11 bytes behind the group's output, before any store
  memcpy(keep, d + 8, 4);
  const __m128i top = _mm_set1_epi16(short(0xFC00)), m3F = _mm_set1_epi16(0x3F), m80 = _mm_set1_epi16(0x80);
  for (;;) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(x, _mm_set1_epi16(short(0xFF80))), zero);
    if (_mm_movemask_epi8(ascii) == 0xFFFF) {
      // ASCII sixteen units a step; each store covers what the group
      // before wrote past its end and writes nothing past its own.
      auto fits = [&] { return srcEnd - s >= 16 && dstEnd - d >= 16 && asciiUnitPrefix<Sw, NoCC>(s) == 16; };
      if (fits()) {
        do {
          narrowAscii16<Sw>(s, d);
          s += 16;
          d += 16;
        } while (fits());
        if (srcEnd - s < 9 || dstEnd - d < kRoom) break;
        prev = loadUnits<Sw>(s - 8);
        x = loadUnits<Sw>(s);
        if (irregularUnits<Pairs, NoCC>(x, _mm_alignr_epi8(x, prev, 14), loadUnits<Sw>(s + 1)) != 0) break;
        memcpy(keep, d + 8, 4);
        continue;
      }
    }
    const __m128i p = _mm_alignr_epi8(x, prev, 14);
    const __m128i x11 = _mm_and_si128(x, _mm_set1_epi16(short(0xF800)));
    const __m128i below800 = _mm_cmpeq_epi16(x11, zero);
    __m128i three = _mm_andnot_si128(below800, _mm_cmpeq_epi16(zero, zero));
    __m128i xx = x, r1extra = _mm_and_si128(_mm_andnot_si128(ascii, below800), _mm_set1_epi16(0x40));
    __m128i lowFix = zero;
    if (Pairs) {
      const __m128i xt = _mm_and_si128(x, top);
      const __m128i isHigh = _mm_cmpeq_epi16(xt, _mm_set1_epi16(short(0xD800)));
      const __m128i isLow = _mm_cmpeq_epi16(xt, _mm_set1_epi16(short(0xDC00)));
      three = _mm_andnot_si128(_mm_or_si128(isHigh, isLow), three);
      // The high half as the value whose two bytes lead the four: bits 10
      // and up of the code point, plus 0x10000, in six-bit groups.
      const __m128i hx =
          _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(x, _mm_set1_epi16(0x3FF)), _mm_set1_epi16(0x40)), 2);
      xx = _mm_or_si128(_mm_and_si128(isHigh, hx), _mm_andnot_si128(isHigh, x));
      r1extra = _mm_or_si128(r1extra, _mm_and_si128(isHigh, _mm_set1_epi16(0x70)));
      // The low half's first byte: 0x80, two bits of the high half, four of its own.
      lowFix = _mm_and_si128(
          isLow, _mm_xor_si128(_mm_set1_epi16(0x30), _mm_slli_epi16(_mm_and_si128(p, _mm_set1_epi16(3)), 4)));
    }
    const __m128i r0 =
        _mm_or_si128(_mm_and_si128(ascii, x), _mm_andnot_si128(ascii, _mm_or_si128(_mm_and_si128(xx, m3F), m80)));
    const __m128i r1 = _mm_xor_si128(
        _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi16(xx, 6), m3F), m80), r1extra), lowFix);
    const __m128i r2 = _mm_or_si128(_mm_srli_epi16(x, 12), _mm_set1_epi16(0xE0));
    const __m128i lo = _mm_or_si128(r0, _mm_slli_epi16(r1, 8));
    const __m128i twoPlus = _mm_xor_si128(ascii, _mm_cmpeq_epi16(zero, zero));
    const unsigned mm = unsigned(_mm_movemask_epi8(_mm_packs_epi16(twoPlus, three)));
    const unsigned i0 = (mm & 0x0F) | (mm >> 4 & 0xF0), i1 = (mm >> 4 & 0x0F) | (mm >> 8 & 0xF0);
    const __m128i out0 = _mm_shuffle_epi8(_mm_unpacklo_epi16(lo, r2),
                                          _mm_load_si128(reinterpret_cast<const __m128i *>(kUtf8Packs.mask[i0])));
    const __m128i out1 = _mm_shuffle_epi8(_mm_unpackhi_epi16(lo, r2),
                                          _mm_load_si128(reinterpret_cast<const __m128i *>(kUtf8Packs.mask[i1])));
    const size_t n0 = kUtf8Packs.len[i0], n = n0 + kUtf8Packs.len[i1];
    // Does the next group qualify?
    const uint16_t *next = s + 8;
    __m128i nx = x;
    bool more = srcEnd - next >= 9 && dstEnd - (d + n) >= kRoom;
    if (more) {
      nx = loadUnits<Sw>(next);
      more = irregularUnits<Pairs, NoCC>(nx, _mm_alignr_epi8(nx, x, 14), loadUnits<Sw>(next + 1)) == 0;
    }
    if (!more) {
      // The last group, written exactly; a pair across its end is finished
      // here. What the group before wrote past its end is put back.
      const uint32_t last = load<Sw>(s + 7);
      const size_t tail = Pairs && isHigh(last) ? 2 : 0;
      unsigned char buf[48];
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buf), out0);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buf + n0), out1);
      if (tail) {
        const uint32_t lowHalf = load<Sw>(s + 8);
        buf[n] = static_cast<unsigned char>(0x80 | (last & 3) << 4 | (lowHalf >> 6 & 0xF));
        buf[n + 1] = static_cast<unsigned char>(0x80 | (lowHalf & 0x3F));
      }
      const size_t end = n + tail;
      if (end < 12) memcpy(buf + end, keep + (end - 8), 12 - end);
      memcpy(d, buf, end > 12 ? end : 12);
      *sp = s + 8 + tail / 2;
      *dp = d + end;
      return true;
    }
    memcpy(keep, d + n + 8, 4);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), out0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + n0), out1);
    d += n;
    s = next;
    prev = x;
    x = nx;
  }
  *sp = s;
  *dp = d;
  return true;
}
#endif

// Modes of the UTF-16 encoder.
enum Utf16Mode { kPlain = 0, kUnchecked = 1, kNoControls = 2, kSubstitute = 3 };

// UTF-16 to UTF-8. Unpaired surrogates stop the plain and control-refusing
// modes, are encoded as themselves in the unchecked mode and become the
// substitute in the substituting mode; a high surrogate as the last unit
// stops every mode with RSCPEUNIQ.
template <bool Sw, int Mode>
int encodeUtf16(const char *what, const uint16_t **srcp, const uint16_t *srcEnd,
                unsigned char **dstp, unsigned char *dstEnd, uint32_t subst) {
  const bool refuses = Mode == kPlain || Mode == kNoControls;
  const uint16_t *s = *srcp;
  unsigned char *d = *dstp;
  const Stop *stop = nullptr;
  unsigned ascii = 3;  // units below 0x80 in a row (a run may start here)
  while (s < srcEnd) {
#if defined(RSCPU_UTF8_RUN)
    if (srcEnd - s >= 9 && dstEnd - d >= 48 && haveSsse3() &&
        encodeUtf16Run<Sw, true, Mode == kNoControls>(&s, srcEnd, &d, dstEnd))
      continue;
#endif
    // Characters that are the same in every mode while four bytes of room
    // remain: ASCII runs a block at a time, characters of one to three units
    // by their length, and well-formed pairs. Anything else takes the
    // general step below.
    if (dstEnd - d >= 4) {
      // One character by its length. A branch per length beats selecting
      // the form without branches: the next character's position then
      // waits on this one's loads.
      {
        const uint32_t c = load<Sw>(s);
        const bool control = Mode == kNoControls && isControl(c);
        if (c < 0x80 && !control) {
          d[0] = static_cast<unsigned char>(c);
          d += 1;
          s += 1;
          // Behind a few ASCII characters in a row, a run a block at a
          // time; looked for only there, so that short runs cost nothing.
          if (++ascii >= 4) {
            unsigned k = 16;
            while (k == 16 && srcEnd - s >= 16 && dstEnd - d >= 16) {
              k = asciiUnitPrefix<Sw, Mode == kNoControls>(s);
              const unsigned take = k == 16 ? 16 : k >= 8 ? 8 : 0;
              if (take == 16)
                narrowAscii16<Sw>(s, d);
              else
                for (unsigned i = 0; i < take; ++i) d[i] = static_cast<unsigned char>(load<Sw>(s + i));
              s += take;
              d += take;
            }
          }
          continue;
        }
        if (c < 0x800 && !control) {
          d = putUtf8(d, c, 2);
          s += 1;
          ascii = 0;
          continue;
        }
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
          d = putUtf8(d, c, 3);
          s += 1;
          ascii = 0;
          continue;
        }
        if (isHigh(c) && srcEnd - s >= 2) {
          const uint32_t next = load<Sw>(s + 1);
          if (isLow(next)) {
            d = putUtf8(d, pairValue(c, next), 4);
            s += 2;
            ascii = 0;
            continue;
          }
        }
      }
      ascii = 0;
    }
    const uint32_t c = load<Sw>(s);
    if (c < 0x80 && (Mode != kNoControls || !isControl(c)) && d < dstEnd) {
      *d++ = static_cast<unsigned char>(c);
      ++s;
      continue;
    }
    uint32_t v = c;
    size_t take = 1;
    if (isHigh(c)) {
      if (srcEnd - s < 2) {
        // Every mode waits for the low half, so that a pair split between
        // two pieces of input comes out as in one piece.
        stop = &kHalfEnd;
        break;
      } else if (isLow(load<Sw>(s + 1))) {
        v = pairValue(c, load<Sw>(s + 1));
        take = 2;
      } else if (refuses) {
        stop = &kHalfMiddle;
        break;
      } else if (Mode == kSubstitute) {
        v = subst;
      }
    } else if (isLow(c)) {
      if (refuses) {
        stop = &kHalfLow;
        break;
      }
      if (Mode == kSubstitute) v = subst;
    } else if (Mode == kNoControls && isControl(c)) {
      stop = &kControlOut;
      break;
    }
    if (v > kMaximumUCS4) v = rscpReplacementCharacter;  // a substitute without UTF-8 form
    const size_t len = utf8Length(v);
    if (static_cast<size_t>(dstEnd - d) < len) {
      stop = &kDestFull;
      break;
    }
    d = putUtf8(d, v, len);
    s += take;
  }
  *srcp = s;
  *dstp = d;
  return stop ? report(what, *stop) : 0;
}

template <bool Sw>
int encodeUtf16Mode(const char *what, const uint16_t **srcp, const uint16_t *srcEnd,
                    unsigned char **dstp, unsigned char *dstEnd, uint32_t subst, int mode) {
  switch (mode) {
    case kUnchecked:
      return encodeUtf16<Sw, kUnchecked>(what, srcp, srcEnd, dstp, dstEnd, subst);
    case kNoControls:
      return encodeUtf16<Sw, kNoControls>(what, srcp, srcEnd, dstp, dstEnd, subst);
    case kSubstitute:
      return encodeUtf16<Sw, kSubstitute>(what, srcp, srcEnd, dstp, dstEnd, subst);
    default:
      return encodeUtf16<Sw, kPlain>(what, srcp, srcEnd, dstp, dstEnd, subst);
  }
}

}  // namespace rscpu
