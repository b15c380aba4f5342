/*
 * Converts UTF-16 numeric text to integers and doubles. Integers go through parseInteger, which
 * scans the text once into an unsigned 64-bit magnitude plus sign, overflow and validity flags;
 * strtolU16 and strtoulU16 then apply their own range rules, and the long long forms delegate to
 * them. strtodU16 copies the number into a short 8-bit buffer, writing digits beyond the cap as a
 * power of ten, and lets the C library's strtod do the rounding. Infinity and NaN words are
 * recognised before any digits are scanned.
 */
#include "i18n/kuvu16/u16_strto.h"

#include <errno.h>
#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "i18n/kuvu16/u16_ctype.h"
#include "i18n/kuvu16/u16_fmtdir.h"
#include "i18n/kuvu16/u16_trc.h"

namespace {

// Drops const so a position in the caller's const input can be stored through the KUV_UTF16 ** end
// parameter.
KUV_UTF16 *mutableAt(const KUV_UTF16 *p) { return const_cast<KUV_UTF16 *>(p); }

bool isDigit(KUV_UTF16 u) { return u >= '0' && u <= '9'; }

// Magnitude and the parse facts shared by the signed and unsigned forms.
struct Parsed {
  uint64_t magnitude;
  bool negative;
  bool overflow;
  bool valid;
};

// On a bad base, end is set to the start of text and valid is false. Base 0 is resolved here to
// 16, 8 or 10.
Parsed parseInteger(const KUV_UTF16 *text, KUV_UTF16 **end, int base) {
  Parsed r{0, false, false, true};
  if (base == 1 || base < 0 || base > 36) {
    if (u16_trace_level > 15) {
      char msg[64];
      snprintf(msg, sizeof msg, "Illegal base %d in strtolU16", base);
      u16_traceMsg(msg, __FILE__, __LINE__, 1);
    }
    if (end != nullptr) *end = mutableAt(text);
    errno = EINVAL;
    r.valid = false;
    return r;
  }
  const KUV_UTF16 *p = text;
  while (isspaceU16(*p)) ++p;
  if (*p == '+' || *p == '-') r.negative = *p++ == '-';
  // x keeps the position of the 'x' so that "0x" with no hex digit after it still counts the 0:
  // "0xg" gives 0 with end at the 'x'.
  const KUV_UTF16 *x = nullptr;
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    x = p + 1;
    p += 2;
    base = 16;
  } else if (base == 0) {
    // With base 0, a leading '0' selects octal; that '0' is then read as an ordinary digit.
    base = *p == '0' ? 8 : 10;
  }
  // magnitude * base + d stays within 64 bits unless magnitude > limit, or magnitude == limit and
  // d > rest. For base 10, limit is 1844674407370955161 and rest is 5.
  const uint64_t limit = UINT64_MAX / static_cast<unsigned>(base);
  const unsigned rest = static_cast<unsigned>(UINT64_MAX % static_cast<unsigned>(base));
  const KUV_UTF16 *first = p;
  for (;; ++p) {
    unsigned d;
    if (isDigit(*p)) d = *p - '0';
    else if (*p >= 'a' && *p <= 'z') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'Z') d = *p - 'A' + 10;
    else break;
    if (d >= static_cast<unsigned>(base)) break;
    // After an overflow the loop keeps consuming digits, so end lands past all of them while
    // magnitude stays frozen.
    if (r.magnitude > limit || (r.magnitude == limit && d > rest)) r.overflow = true;
    else r.magnitude = r.magnitude * static_cast<unsigned>(base) + d;
  }
  if (end != nullptr) *end = mutableAt(p != first ? p : (x != nullptr ? x : text));
  if (p == first) r.magnitude = 0, r.negative = false;
  return r;
}

// Lower-case or upper-case rest of a word after its first unit.
bool wordFollows(const KUV_UTF16 *p, const char *lower) {
  size_t n = strlen(lower);
  bool low = true, up = true;
  for (size_t i = 0; i < n; ++i) {
    low = low && p[i] == static_cast<unsigned char>(lower[i]);
    up = up && p[i] == static_cast<unsigned char>(lower[i] - 32);
  }
  return low || up;
}

constexpr int kMaxDigits = 24;

}  // namespace

long strtolU16(const KUV_UTF16 *text, KUV_UTF16 **end, int base) {
  Parsed r = parseInteger(text, end, base);
  if (!r.valid) return 0;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  // A negative value may reach 2^63 (the minimum), but a positive one must stay below it:
  // "-9223372036854775808" converts, while "9223372036854775808" sets ERANGE.
  if (r.overflow || (r.negative && r.magnitude > kMinMagnitude) || (!r.negative && r.magnitude >= kMinMagnitude)) {
    errno = ERANGE;
    return r.negative ? INT64_MIN : INT64_MAX;
  }
  return r.negative ? static_cast<long>(0 - r.magnitude) : static_cast<long>(r.magnitude);
}

unsigned long strtoulU16(const KUV_UTF16 *text, KUV_UTF16 **end, int base) {
  Parsed r = parseInteger(text, end, base);
  if (!r.valid) return 0;
  if (r.overflow) {
    errno = ERANGE;
    return UINT64_MAX;
  }
  // A minus sign negates in unsigned arithmetic, so "-1" returns UINT64_MAX, the same as strtoul.
  return r.negative ? 0 - r.magnitude : r.magnitude;
}

long long strtollU16(const KUV_UTF16 *text, KUV_UTF16 **end, int base) { return strtolU16(text, end, base); }

unsigned long long strtoullU16(const KUV_UTF16 *text, KUV_UTF16 **end, int base) {
  return strtoulU16(text, end, base);
}

double strtodU16(const KUV_UTF16 *text, KUV_UTF16 **end) {
  const int dp = u16fmt::decimalPoint();
  char buf[48];
  size_t n = 0;
  const KUV_UTF16 *p = text;
  while (isspaceU16(*p)) ++p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    buf[n++] = '-';
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  if (!isDigit(*p) && !(*p == dp && isDigit(p[1]))) {
    if (*p == 'i' || *p == 'I') {
      // "infinity" is tried before "inf", so the full word is consumed when present.
      size_t len = wordFollows(p + 1, "nfinity") ? 8 : wordFollows(p + 1, "nf") ? 3 : 0;
      if (len != 0) {
        if (end != nullptr) *end = mutableAt(p + len);
        return negative ? -HUGE_VAL : HUGE_VAL;
      }
    } else if ((*p == 'n' || *p == 'N') &&
               ((p[1] == 'a' && p[2] == 'N') || (p[1] == 'A' && p[2] == 'N') || (p[1] == 'a' && p[2] == 'n'))) {
      // The optional '-' already in buf is kept, so strtod builds a NaN with the right sign.
      for (int i = 0; i < 3; ++i) buf[n++] = static_cast<char>(p[i]);
      buf[n] = '\0';
      if (end != nullptr) *end = mutableAt(p + 3);
      return strtod(buf, nullptr);
    }
    if (end != nullptr) *end = mutableAt(text);
    return 0.0;
  }
  long adjust = 0;
  int digits = 0;
  bool significant = false;
  // Integer part: leading zeros as one 0, then at most 24 digits; each
  // further digit is a power of ten.
  if (*p == '0') {
    buf[n++] = '0';
    while (*p == '0') ++p;
  }
  for (; isDigit(*p); ++p) {
    significant = true;
    if (digits < kMaxDigits) {
      buf[n++] = static_cast<char>(*p);
      ++digits;
    } else {
      // Integer digits past the 24-digit cap are counted rather than stored: 30 integer digits
      // keep 24, and "e6" is appended later.
      ++adjust;
    }
  }
  if (*p == dp) {
    buf[n++] = static_cast<char>(dp);
    ++p;
    // With no integer digits, one fraction zero is kept and each further zero lowers adjust:
    // "0.0005" becomes "0.05" with adjust -2.
    if (digits == 0 && *p == '0') {
      buf[n++] = '0';
      for (++p; *p == '0'; ++p) --adjust;
    }
    for (; isDigit(*p); ++p) {
      if (*p != '0') significant = true;
      if (digits < kMaxDigits) {
        buf[n++] = static_cast<char>(*p);
        ++digits;
      }
    }
  }
  bool overflow = false;
  bool negativeExponent = false;
  // The exponent is taken only if a digit follows 'e', with an optional sign in between; otherwise
  // end stays at the 'e'.
  if ((*p == 'e' || *p == 'E') &&
      (isDigit(p[1]) || ((p[1] == '+' || p[1] == '-') && isDigit(p[2])))) {
    ++p;
    negativeExponent = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    while (*p == '0' && isDigit(p[1])) ++p;
    const KUV_UTF16 *firstDigit = p;
    long value = 0;
    for (; isDigit(*p); ++p) {
      // Accumulation stops above 65535, which is enough to decide overflow without the long itself
      // overflowing.
      if (value <= 65535) value = value * 10 + (*p - '0');
    }
    size_t expDigits = static_cast<size_t>(p - firstDigit);
    // When adjust is in use, the exponent is folded into it. Otherwise it is copied as text, and 5
    // or more digits count as overflow: "1e-99999" gives 0 with ERANGE.
    if (adjust != 0) {
      if (value > 65535) overflow = true;
      else adjust += negativeExponent ? -value : value;
    } else if (expDigits >= 5) {
      overflow = true;
    } else {
      buf[n++] = 'e';
      if (negativeExponent) buf[n++] = '-';
      for (const KUV_UTF16 *q = firstDigit; q < p; ++q) buf[n++] = static_cast<char>(*q);
    }
  }
  if (!overflow && adjust != 0) {
    if (adjust >= 100000 || adjust <= -100000) {
      overflow = true;
      negativeExponent = adjust < 0;
    } else {
      n += static_cast<size_t>(snprintf(buf + n, sizeof buf - n, "e%ld", adjust));
    }
  }
  if (end != nullptr) *end = mutableAt(p);
  if (overflow) {
    // When no significant digit is present, a huge exponent still gives a signed zero, without
    // ERANGE.
    if (!significant) return negative ? -0.0 : 0.0;
    errno = ERANGE;
    if (negativeExponent) return negative ? -0.0 : 0.0;
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  buf[n] = '\0';
  char *stop = nullptr;
  double v = strtod(buf, &stop);
  if (stop == buf) {
    if (end != nullptr) *end = mutableAt(text);
    return 0.0;
  }
  // Traces the case where strtod stopped before the end of the normalised text.
  if (static_cast<size_t>(stop - buf) < n && u16_trace_level != 0) {
    char msg[80];
    snprintf(msg, sizeof msg, "strtod accepted %d characters (expected %d)", static_cast<int>(stop - buf),
             static_cast<int>(n));
    u16_traceMsg(msg, __FILE__, __LINE__, 0);
    u16_charDump(text, strnlenU16(text, 80));
    u16_endTraceMsg();
  }
  return v;
}

double strtodU(void) { return 0.0; }
long strtolU(void) { return 0; }
unsigned long strtoulU(void) { return 0; }
