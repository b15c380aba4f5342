// UTF-16 string and memory functions.
#include "i18n/kuvu16/u16_str.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "i18n/kuvu16/u16_ctype.h"

namespace {

// Four units at a time once the pointer is 8-byte aligned. An aligned word
// never crosses a page, so reading the whole word that holds the terminator
// cannot fault; the sanitizers would still call the bytes behind it an
// overflow, hence the functions that do so are not instrumented.
typedef uint64_t __attribute__((may_alias)) Word;
// kLanes puts 1 in each 16-bit lane, and kSigns puts each lane's top bit. For example, a zero lane
// gives (0 - 1) = 0xFFFF, and with ~0 its top bit stays set. Lane 0x8000 gives 0x7FFF, whose top
// bit is clear, so it does not count.
constexpr uint64_t kLanes = 0x0001000100010001ULL;
constexpr uint64_t kSigns = 0x8000800080008000ULL;

inline bool aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

// Exact for "some lane is zero": a borrow only passes through a lane after a
// zero lane, so it cannot make a non-zero word look like one.
inline bool hasZeroUnit(uint64_t w) { return ((w - kLanes) & ~w & kSigns) != 0; }

// Only the low 16 bits count, so 0x10041 searches for 0x0041.
inline KUV_UTF16 unitOf(int c) { return static_cast<KUV_UTF16>(c & 0xFFFF); }

// Units are widened before subtracting, so they compare as unsigned. For example, 0xFFFF minus
// 0x0001 is positive.
inline int diff(KUV_UTF16 a, KUV_UTF16 b) { return static_cast<int>(a) - static_cast<int>(b); }

bool inSet(KUV_UTF16 u, const KUV_UTF16 *set) {
  for (; *set != 0; ++set)
    if (*set == u) return true;
  return false;
}

// ASCII is folded directly, and other units go to tolowerU16.
inline int lowerUnit(KUV_UTF16 u) {
  if (u < 128) return u >= 'A' && u <= 'Z' ? u + 32 : u;
  return tolowerU16(u);
}

inline int upperUnit(KUV_UTF16 u) {
  if (u < 128) return u >= 'a' && u <= 'z' ? u - 32 : u;
  return toupperU16(u);
}

template <int (*Map)(KUV_UTF16)>
KUV_UTF16 *mapInPlace(KUV_UTF16 *s, size_t n) {
  // Mapping stops after n units or at the terminator, whichever comes first. A null string is
  // returned as is.
  if (s == nullptr) return s;
  for (KUV_UTF16 *p = s; n > 0 && *p != 0; ++p, --n) *p = static_cast<KUV_UTF16>(Map(*p));
  return s;
}

template <int (*Map)(KUV_UTF16)>
KUV_UTF16 *mapCopy(KUV_UTF16 *d, const KUV_UTF16 *s) {
  KUV_UTF16 *p = d;
  // The terminator is mapped and copied too, and it ends the loop. Both maps leave 0 as 0.
  while ((*p++ = static_cast<KUV_UTF16>(Map(*s++))) != 0) {
  }
  return d;
}

template <void *(*Copy)(void *, const void *, size_t)>
int copyBounded(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s, size_t n) {
  // A zero count succeeds without touching d, even when d is null. Sizes and counts are in units.
  if (n == 0) return KUV_O_K;
  if (d == nullptr) return ERANGE_RFB;
  // When n exceeds size or s is null, all size units of d are zeroed before ERANGE_RFB is
  // returned.
  if (n > size || s == nullptr) {
    memset(d, 0, size * sizeof(KUV_UTF16));
    return ERANGE_RFB;
  }
  Copy(d, s, n * sizeof(KUV_UTF16));
  return KUV_O_K;
}

// Copies s with its terminator to at, which has room units up to the end of
// d; when s does not fit, d is emptied.
int copyIntoRoom(KUV_UTF16 *d, KUV_UTF16 *at, size_t room, const KUV_UTF16 *s) {
  // strnlenU16 below room means the terminator falls within room. For example, with room 3, "ab"
  // copies 3 units, while "abc" empties d. A null s counts as not fitting.
  size_t len = s == nullptr ? room : strnlenU16(s, room);
  if (len < room) {
    memcpy(at, s, (len + 1) * sizeof(KUV_UTF16));
    return KUV_O_K;
  }
  d[0] = 0;
  return ERANGE_RFB;
}

// This is the position strtokU16 resumes from when called with null, shared by all its callers.
KUV_UTF16 *tokCursor = nullptr;

}  // namespace

// Units are checked one at a time until p reaches 8-byte alignment, then a word at a time. The
// word holding the zero is then rescanned unit by unit to find its exact position.
__attribute__((no_sanitize("address", "thread"))) size_t strlenU16(const KUV_UTF16 *s) {
  const KUV_UTF16 *p = s;
  // An odd address never aligns: it is scanned unit by unit to its end.
  for (; !aligned(p); ++p)
    if (*p == 0) return static_cast<size_t>(p - s);
  const Word *w = reinterpret_cast<const Word *>(p);
  while (!hasZeroUnit(*w)) ++w;
  for (p = reinterpret_cast<const KUV_UTF16 *>(w); *p != 0; ++p) {
  }
  return static_cast<size_t>(p - s);
}

__attribute__((no_sanitize("address", "thread"))) size_t strnlenU16(const KUV_UTF16 *s,
                                                                          size_t limit) {
  // A zero limit or a null string gives 0.
  if (limit == 0 || s == nullptr) return 0;
  size_t i = 0;
  for (; i < limit && !aligned(s + i); ++i)
    if (s[i] == 0) return i;
  // Whole words inside the limit only: nothing past the limit is read.
  for (; limit - i >= 4; i += 4)
    if (hasZeroUnit(*reinterpret_cast<const Word *>(s + i))) break;
  // This finishes inside the word where a zero showed up, or over the fewer than 4 units left
  // before the limit.
  for (; i < limit && s[i] != 0; ++i) {
  }
  return i;
}

KUV_UTF16 *strcpyU16(KUV_UTF16 *d, const KUV_UTF16 *s) {
  // One copy takes the text and its terminator.
  memcpy(d, s, (strlenU16(s) + 1) * sizeof(KUV_UTF16));
  return d;
}

int strcpy_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s) {
  // A size of 0 writes nothing and reports success. A null d reports ERANGE_RFB.
  if (size == 0) return KUV_O_K;
  if (d == nullptr) return ERANGE_RFB;
  return copyIntoRoom(d, d, size, s);
}

KUV_UTF16 *strncpyU16(KUV_UTF16 *d, const KUV_UTF16 *s, size_t n) {
  // When s has n or more units, exactly n are copied and no terminator is added. Otherwise the
  // rest up to n is zero-filled.
  size_t len = strnlenU16(s, n);
  memcpy(d, s, len * sizeof(KUV_UTF16));
  if (len < n) memset(d + len, 0, (n - len) * sizeof(KUV_UTF16));
  return d;
}

int strncpy_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s, size_t n) {
  if (size == 0) return KUV_O_K;
  if (d == nullptr) return ERANGE_RFB;
  // The output is always terminated and may be cut short. For example, size 4, n 10 and "abcdef"
  // give "abc" with KUV_O_K. A null s gives an empty string.
  size_t room = n < size ? n : size - 1;
  size_t len = s == nullptr ? 0 : strnlenU16(s, room);
  memcpy(d, s, len * sizeof(KUV_UTF16));
  d[len] = 0;
  return KUV_O_K;
}

KUV_UTF16 *strcatU16(KUV_UTF16 *d, const KUV_UTF16 *s) {
  strcpyU16(d + strlenU16(d), s);
  return d;
}

int strcat_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s) {
  if (d == nullptr) return ERANGE_RFB;
  size_t used = strnlenU16(d, size);
  // If no terminator lies within size units, d is not a string of that size, and the append is
  // refused.
  if (used == size) return ERANGE_RFB;
  return copyIntoRoom(d, d + used, size - used, s);
}

KUV_UTF16 *strncatU16(KUV_UTF16 *d, const KUV_UTF16 *s, size_t n) {
  // At most n units are appended, plus a terminator that is always written.
  if (n == 0) return d;
  KUV_UTF16 *end = d + strlenU16(d);
  size_t len = strnlenU16(s, n);
  memcpy(end, s, len * sizeof(KUV_UTF16));
  end[len] = 0;
  return d;
}

int strncat_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s, size_t n) {
  if (d == nullptr) return ERANGE_RFB;
  size_t used = strnlenU16(d, size);
  size_t room = size - used;
  if (room == 0) return ERANGE_RFB;
  if (n == 0) return KUV_O_K;
  // When n reaches the room, all of s must fit, or d is emptied. When n is smaller, n units and
  // the terminator always fit. For example, size 10, used 6, n 2 and "xyz" append "xy".
  if (n >= room) return copyIntoRoom(d, d + used, room, s);
  // A null source here empties the destination and reports ERANGE_RFB.
  if (s == nullptr) {
    d[0] = 0;
    return ERANGE_RFB;
  }
  size_t len = strnlenU16(s, n);
  memcpy(d + used, s, len * sizeof(KUV_UTF16));
  d[used + len] = 0;
  return KUV_O_K;
}

int strcmpU16(const KUV_UTF16 *a, const KUV_UTF16 *b) {
  // The walk stops at the first difference or at a's terminator. The units are then compared as
  // unsigned values.
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return diff(*a, *b);
}

int strncmpU16(const KUV_UTF16 *a, const KUV_UTF16 *b, size_t n) {
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) return diff(*a, *b);
    if (*a == 0) break;
  }
  return 0;
}

KUV_UTF16 *strchrU16(const KUV_UTF16 *s, int c) {
  KUV_UTF16 u = unitOf(c);
  // Searching for 0 returns the terminator's address.
  if (u == 0) return const_cast<KUV_UTF16 *>(s + strlenU16(s));
  for (; *s != 0; ++s)
    if (*s == u) return const_cast<KUV_UTF16 *>(s);
  return nullptr;
}

KUV_UTF16 *strrchrU16(const KUV_UTF16 *s, int c) {
  KUV_UTF16 u = unitOf(c);
  const KUV_UTF16 *last = nullptr;
  for (;; ++s) {
    // The terminator is tested too, so searching for 0 returns the end of s.
    if (*s == u) last = s;
    if (*s == 0) break;
  }
  return const_cast<KUV_UTF16 *>(last);
}

KUV_UTF16 *strpbrkU16(const KUV_UTF16 *s, const KUV_UTF16 *set) {
  for (; *s != 0; ++s)
    if (inSet(*s, set)) return const_cast<KUV_UTF16 *>(s);
  return nullptr;
}

size_t strspnU16(const KUV_UTF16 *s, const KUV_UTF16 *set) {
  size_t n = 0;
  while (s[n] != 0 && inSet(s[n], set)) ++n;
  return n;
}

size_t strcspnU16(const KUV_UTF16 *s, const KUV_UTF16 *set) {
  size_t n = 0;
  while (s[n] != 0 && !inSet(s[n], set)) ++n;
  return n;
}

KUV_UTF16 *strstrU16(const KUV_UTF16 *s, const KUV_UTF16 *t) {
  // An empty t matches at s. Candidates are found with strchrU16 on t's first unit and then
  // checked over tlen units.
  size_t tlen = strlenU16(t);
  if (tlen == 0) return const_cast<KUV_UTF16 *>(s);
  for (; (s = strchrU16(s, t[0])) != nullptr; ++s)
    if (strncmpU16(s, t, tlen) == 0) return const_cast<KUV_UTF16 *>(s);
  return nullptr;
}

KUV_UTF16 *strdupU16(const KUV_UTF16 *s) {
  size_t bytes = (strlenU16(s) + 1) * sizeof(KUV_UTF16);
  auto *d = static_cast<KUV_UTF16 *>(malloc(bytes));
  if (d != nullptr) memcpy(d, s, bytes);
  return d;
}

KUV_UTF16 *strtokU16(KUV_UTF16 *s, const KUV_UTF16 *delimiters) {
  // A null s resumes at tokCursor. If that is null as well, there is no string to continue.
  if (s == nullptr) s = tokCursor;
  if (s == nullptr) return nullptr;
  s += strspnU16(s, delimiters);
  if (*s == 0) {
    // Later calls with null stay at this end instead of an older string.
    tokCursor = s;
    return nullptr;
  }
  // The token ends at the first delimiter, which is overwritten with 0. Scanning resumes just
  // after it.
  KUV_UTF16 *end = s + strcspnU16(s, delimiters);
  if (*end == 0) {
    // At the string's end, the cursor is left on the terminator, so the next null call returns
    // null.
    tokCursor = end;
  } else {
    *end = 0;
    tokCursor = end + 1;
  }
  return s;
}

KUV_UTF16 *strtok_rU16(KUV_UTF16 *s, const KUV_UTF16 *delimiters, KUV_UTF16 **cursor) {
  // After the last token, *cursor is null, so a later call with a null s sets errno to EINVAL and
  // returns null.
  if (cursor == nullptr || delimiters == nullptr) {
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
  s += strspnU16(s, delimiters);
  if (*s == 0) {
    *cursor = nullptr;
    return nullptr;
  }
  KUV_UTF16 *end = s + strcspnU16(s, delimiters);
  if (*end == 0) {
    *cursor = nullptr;
  } else {
    *end = 0;
    *cursor = end + 1;
  }
  return s;
}

int memcmpU16(const KUV_UTF16 *a, const KUV_UTF16 *b, size_t n) {
  // Only a is brought to alignment. Words of b are read through memcpy because b may still be
  // unaligned.
  for (; n > 0 && !aligned(a); ++a, ++b, --n)
    if (*a != *b) return diff(*a, *b);
  for (; n >= 4; a += 4, b += 4, n -= 4) {
    uint64_t wb;
    memcpy(&wb, b, sizeof wb);
    // A differing word breaks out so the unit loop can find the first differing unit and the sign
    // of the result.
    if (*reinterpret_cast<const Word *>(a) != wb) break;
  }
  for (; n > 0; ++a, ++b, --n)
    if (*a != *b) return diff(*a, *b);
  return 0;
}

KUV_UTF16 *memchrU16(const KUV_UTF16 *s, int c, size_t n) {
  KUV_UTF16 u = unitOf(c);
  for (; n > 0; ++s, --n)
    if (*s == u) return const_cast<KUV_UTF16 *>(s);
  return nullptr;
}

KUV_UTF16 *memsetU16(KUV_UTF16 *d, int c, size_t n) {
  KUV_UTF16 u = unitOf(c);
  KUV_UTF16 *p = d;
  for (; n > 0 && !aligned(p); --n) *p++ = u;
  // The multiply repeats the unit in every lane. For example, 0x0041 gives 0x0041004100410041.
  const uint64_t pattern = u * kLanes;
  for (; n >= 4; n -= 4, p += 4) *reinterpret_cast<Word *>(p) = pattern;
  for (; n > 0; --n) *p++ = u;
  return d;
}

int memcpy_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s, size_t n) {
  // size and n are in units, and copyBounded scales them to bytes.
  return copyBounded<memcpy>(d, size, s, n);
}

int memmove_sU16(KUV_UTF16 *d, size_t size, const KUV_UTF16 *s, size_t n) {
  return copyBounded<memmove>(d, size, s, n);
}

int strcasecmpU16(const KUV_UTF16 *a, const KUV_UTF16 *b) {
  // Identical pointers compare equal without being read. The SIZE_MAX bound means only the
  // terminator ends the comparison.
  return a == b ? 0 : strncasecmpU16(a, b, SIZE_MAX);
}

int strncasecmpU16(const KUV_UTF16 *a, const KUV_UTF16 *b, size_t n) {
  if (a == b) return 0;
  for (; n > 0; ++a, ++b, --n) {
    int ca = lowerUnit(*a);
    int cb = lowerUnit(*b);
    // The result is the difference of the lowered values, not of the original units.
    if (ca != cb) return ca - cb;
    if (*a == 0) break;
  }
  return 0;
}

KUV_UTF16 *strtoupperU16(KUV_UTF16 *s) { return mapInPlace<upperUnit>(s, SIZE_MAX); }
KUV_UTF16 *strtolowerU16(KUV_UTF16 *s) { return mapInPlace<lowerUnit>(s, SIZE_MAX); }
KUV_UTF16 *strntoupperU16(KUV_UTF16 *s, size_t n) { return mapInPlace<upperUnit>(s, n); }
KUV_UTF16 *strntolowerU16(KUV_UTF16 *s, size_t n) { return mapInPlace<lowerUnit>(s, n); }
KUV_UTF16 *strcpytoupperU16(KUV_UTF16 *d, const KUV_UTF16 *s) { return mapCopy<upperUnit>(d, s); }
KUV_UTF16 *strcpytolowerU16(KUV_UTF16 *d, const KUV_UTF16 *s) { return mapCopy<lowerUnit>(d, s); }

// ---- The U names of the one-byte build -------------------------------------

void *mallocU(size_t n) { return malloc(n); }
void *reallocU(void *p, size_t n) { return realloc(p, n); }
void *callocU(size_t count, size_t n) { return calloc(count, n); }

void *memcpyU(void *d, const void *s, size_t n) {
  // The copy goes byte by byte in increasing order.
  auto *dp = static_cast<unsigned char *>(d);
  auto *sp = static_cast<const unsigned char *>(s);
  for (size_t i = 0; i < n; ++i) dp[i] = sp[i];
  return d;
}

void *memmoveU(void *d, const void *s, size_t n) { return memmove(d, s, n); }

// These one-byte names return a fixed 0 or null and read none of their arguments.
size_t strlenU(const KUV_UC *) { return 0; }
KUV_UC *strcatU(KUV_UC *, const KUV_UC *) { return nullptr; }
KUV_UC *strchrU(const KUV_UC *, int) { return nullptr; }
int strcmpU(const KUV_UC *, const KUV_UC *) { return 0; }
KUV_UC *strcpyU(KUV_UC *, const KUV_UC *) { return nullptr; }
size_t strcspnU(const KUV_UC *, const KUV_UC *) { return 0; }
KUV_UC *strdupU(const KUV_UC *) { return nullptr; }
KUV_UC *strncatU(KUV_UC *, const KUV_UC *, size_t) { return nullptr; }
int strncmpU(const KUV_UC *, const KUV_UC *, size_t) { return 0; }
KUV_UC *strncpyU(KUV_UC *, const KUV_UC *, size_t) { return nullptr; }
KUV_UC *strpbrkU(const KUV_UC *, const KUV_UC *) { return nullptr; }
KUV_UC *strrchrU(const KUV_UC *, int) { return nullptr; }
size_t strspnU(const KUV_UC *, const KUV_UC *) { return 0; }
KUV_UC *strstrU(const KUV_UC *, const KUV_UC *) { return nullptr; }
KUV_UC *strtokU(KUV_UC *, const KUV_UC *) { return nullptr; }
KUV_UC *strtok_rU(KUV_UC *, const KUV_UC *, KUV_UC **) { return nullptr; }
int memcmpU(const void *, const void *, size_t) { return 0; }
void *memchrU(const void *, int, size_t) { return nullptr; }
void *memsetU(void *, int, size_t) { return nullptr; }
int fgetcU(void *) { return 0; }
KUV_UC *fgetsU(KUV_UC *, int, void *) { return nullptr; }
KUV_UC *getsU(KUV_UC *) { return nullptr; }
size_t freadU(void *, size_t, size_t, void *) { return 0; }
int fputcU(int, void *) { return 0; }
int fputsU(const KUV_UC *, void *) { return 0; }
int putsU(const KUV_UC *) { return 0; }
