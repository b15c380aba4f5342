// Fixed-length text fields and byte sequence search.
#include "krn/kuv/kuvstr.h"
#include "krn/rscp/rscpsc4.h"

#include <string.h>
#include <wchar.h>
#include <stdlib.h>

namespace {

constexpr unsigned char kBlank = ' ';

// Unsigned reading keeps differences and table indices for bytes 0x80 and up from turning
// negative.
inline unsigned char byteAt(const KUV_UC *p, size_t i) {
  return static_cast<unsigned char>(p[i]);
}

// Length of a field's value: the last non-blank byte decides.
int valueLen(const KUV_UC *field, int n) {
  if (field == nullptr || n <= 0)
    return 0;
  // Example: "AB  " with n 4 gives 2; an all-blank field gives 0.
  while (n > 0 && byteAt(field, n - 1) == kBlank)
    --n;
  return n;
}

// Order of two byte runs of known lengths: first differing byte, else the
// next byte of the longer run (never 0 for runs of different lengths, even
// when that byte is a NUL, so unequal values never compare equal).
int orderRuns(const KUV_UC *a, int alen, const KUV_UC *b, int blen) {
  const int common = alen < blen ? alen : blen;
  for (int i = 0; i < common; ++i) {
    const int d = int(byteAt(a, i)) - int(byteAt(b, i));
    if (d != 0)
      return d;
  }
  // Example: "AB" against "ABC": the first two bytes agree, b is longer, its next byte 'C' is
  // 0x43, so the result is -67.
  if (alen > blen) {
    const int c = byteAt(a, common);
    return c != 0 ? c : 1;
  }
  if (blen > alen) {
    const int c = byteAt(b, common);
    return c != 0 ? -c : -1;
  }
  return 0;
}

int allBytes(const KUV_UC *field, int c, int n) {
  if (field == nullptr || n <= 0)
    return 1;
  const unsigned char want = static_cast<unsigned char>(c);
  for (int i = 0; i < n; ++i)
    if (byteAt(field, i) != want)
      return 0;
  return 1;
}

int copyWord(KUV_UC *buf, const KUV_UC *src, int count) {
  if (buf == nullptr)
    return 0;
  int i = 0;
  if (src != nullptr)
    for (; i < count && src[i] != '\0' && byteAt(src, i) != kBlank; ++i)
      buf[i] = src[i];
  // buf always ends with a NUL, even for a null src, which gives an empty string and 0; the NUL
  // lands at buf[count] at most.
  buf[i] = '\0';
  return i;
}

const unsigned char *findLast(const unsigned char *area, size_t len,
                              const unsigned char *pat, size_t patlen) {
  if (patlen > len)
    return nullptr;
  if (patlen == 0)
    return area + len;
  // i runs from len - patlen down to 0; the post-decrement test ends at 0 without unsigned wrap.
  // Example: len 5, patlen 2 tries 3, 2, 1, 0.
  for (size_t i = len - patlen + 1; i-- > 0;)
    if (area[i] == pat[0] && memcmp(area + i + 1, pat + 1, patlen - 1) == 0)
      return area + i;
  return nullptr;
}

}  // namespace

extern "C" {

void strfcpy(KUV_UC *field, const KUV_UC *str, int n) {
  // Only a null field is caught here; str and n go to the library as they are.
  if (field != nullptr)
    rscpuc_strfcpy(field, str, n);
}

void strffcpy(KUV_UC *field, int n, const KUV_UC *src, int m) {
  if (field != nullptr)
    rscpuc_strffcpy(field, n, src, m);
}

void strzcpy(KUV_UC *buf, const KUV_UC *field, int n) {
  if (buf == nullptr)
    return;
  const int len = valueLen(field, n);
  if (len > 0)
    memcpy(buf, field, size_t(len));
  // Only the value is copied, so trailing blanks never reach the string; the NUL lands at buf[n]
  // at most.
  buf[len] = '\0';
}

void strz3cpy(KUV_UC *buf, int size, const KUV_UC *field, int n, int *fits) {
  const int len = valueLen(field, n);
  int fit = 0;
  if (buf != nullptr && size > 0) {
    // The value must be strictly shorter than size to leave room for the NUL. Example: value 5
    // bytes, size 5: 4 bytes and a NUL, fits 0; size 6: all 5, fits 1.
    fit = len < size;
    const int take = fit ? len : size - 1;
    if (take > 0)
      memcpy(buf, field, size_t(take));
    buf[take] = '\0';
  }
  if (fits != nullptr)
    *fits = fit;
}

int strz2cpy(KUV_UC *buf, const KUV_UC *src, int count) {
  return copyWord(buf, src, count);
}

int strz2cpyR(KUV_UC *buf, const KUV_UC *src, int count) {
  return copyWord(buf, src, count);
}

int strflen(const KUV_UC *field, int n) {
  return valueLen(field, n);
}

int strfempty(const KUV_UC *field, int n) {
  return allBytes(field, kBlank, n);
}

int strfall(const KUV_UC *field, int c, int n) {
  return allBytes(field, c, n);
}

int strfallR(const KUV_UC *field, int c, int n) {
  return allBytes(field, c, n);
}

KUV_UC *strfchr(const KUV_UC *field, int c, int n) {
  if (field == nullptr || n <= 0)
    return nullptr;
  return static_cast<KUV_UC *>(const_cast<void *>(memchr(field, static_cast<unsigned char>(c), size_t(n))));
}

int strfeql(const KUV_UC *field, const KUV_UC *str, int n) {
  if (field == nullptr || str == nullptr)
    return field == nullptr && str == nullptr;
  const int len = valueLen(field, n);
  // Read no further into the string than the value could match.
  return strnlen(str, size_t(len) + 1) == size_t(len) && memcmp(field, str, size_t(len)) == 0;
}

int strffeql(const KUV_UC *a, int alen, const KUV_UC *b, int blen) {
  if (a == nullptr || b == nullptr)
    return a == nullptr && b == nullptr;
  if (alen < 0)
    alen = 0;
  if (blen < 0)
    blen = 0;
  const int common = alen < blen ? alen : blen;
  if (memcmp(a, b, size_t(common)) != 0)
    return 0;
  // The longer side's excess must be all blanks. Example: "AB  " (4) against "AB" (2): common 2
  // bytes equal, two blanks remain, so 1.
  return alen > blen ? allBytes(a + common, kBlank, alen - common)
                     : allBytes(b + common, kBlank, blen - common);
}

int strfcmp(const KUV_UC *field, const KUV_UC *str, int n) {
  if (str == nullptr)
    return field != nullptr && n > 0 ? byteAt(field, 0) : 0;
  if (field == nullptr || n <= 0)
    return -int(byteAt(str, 0));
  const int len = valueLen(field, n);
  // One byte beyond the value is enough to learn that the string is longer.
  const int slen = int(strnlen(str, size_t(len) + 1));
  return orderRuns(field, len, str, slen);
}

int strffcmp(const KUV_UC *a, int alen, const KUV_UC *b, int blen) {
  if (a == nullptr || b == nullptr || alen <= 0 || blen <= 0) {
    if (a != nullptr && alen > 0)
      return byteAt(a, 0);
    // A negative length holds no byte to read.
    if (b != nullptr && blen > 0)
      return -int(byteAt(b, 0));
    return 0;
  }
  // Both sides are trimmed of trailing blanks before the order is taken.
  return orderRuns(a, valueLen(a, alen), b, valueLen(b, blen));
}

void memtr(KUV_UC *buf, int len, const KUV_UC *table) {
  if (buf == nullptr || table == nullptr || len <= 0)
    return;
  const bool multibyte = MB_CUR_MAX >= 2;
  for (int i = 0; i < len; ++i) {
    const unsigned char c = byteAt(buf, i);
    // Only a byte with the high bit set, and with a byte after it, is tried as the lead of a
    // two-byte character.
    if (multibyte && c >= 0x80 && i + 1 < len) {
      // Own conversion state: mblen's hidden one is shared by all threads.
      mbstate_t st;
      // A zeroed state is the initial shift state, so each test starts fresh.
      memset(&st, 0, sizeof st);
      // Exactly 2 means one two-byte character, skipped whole; any other answer falls through and
      // translates the single byte.
      if (mbrlen(buf + i, 2, &st) == 2) {
        ++i;
        continue;
      }
    }
    buf[i] = table[c];
  }
}

void memctr(KUV_UC *dst, const KUV_UC *src, int len, const KUV_UC *table) {
  if (dst == nullptr || src == nullptr || table == nullptr)
    return;
  // Unlike memtr, every byte is translated, whatever the locale; len <= 0 writes nothing.
  for (int i = 0; i < len; ++i)
    dst[i] = table[byteAt(src, i)];
}

KUV_UC *strca_(KUV_UC *str) {
  if (str == nullptr)
    return nullptr;
  for (KUV_UC *p = str; *p != '\0'; ++p)
    if (*p == '_')
      *p = ' ';
  return str;
}

KUV_UC *strct_(KUV_UC *str) {
  if (str == nullptr)
    return nullptr;
  // Runs backwards from the end and stops at the first byte that is not "_", so inner "_" stay.
  for (size_t i = strlen(str); i > 0 && str[i - 1] == '_'; --i)
    str[i - 1] = ' ';
  return str;
}

void *MemFindMem(const void *area, size_t len, const void *pat, size_t patlen) {
  if (area == nullptr || (pat == nullptr && patlen > 0))
    return nullptr;
  // Null checks come first; memmem then handles the empty pattern.
  return memmem(area, len, pat, patlen);
}

KUV_UC *UcaFindUca(const KUV_UC *area, size_t len, const KUV_UC *pat, size_t patlen) {
  return static_cast<KUV_UC *>(MemFindMem(area, len, pat, patlen));
}

void *MemFindRevMem(const void *area, size_t len, const void *pat, size_t patlen) {
  if (area == nullptr || (pat == nullptr && patlen > 0))
    return nullptr;
  return const_cast<unsigned char *>(findLast(static_cast<const unsigned char *>(area), len,
                                              static_cast<const unsigned char *>(pat), patlen));
}

KUV_UC *UcsFindRevUcs(const KUV_UC *str, const KUV_UC *pat) {
  if (str == nullptr || pat == nullptr)
    return nullptr;
  // Both lengths come from strlen, so neither NUL takes part in the search.
  return static_cast<KUV_UC *>(MemFindRevMem(str, strlen(str), pat, strlen(pat)));
}

void strcatTruncating(KUV_UC *buf, size_t size, const KUV_UC *str) {
  if (buf == nullptr || size == 0)
    return;
  // Bounded: a buffer without a NUL inside size is never read beyond it.
  const size_t len = strnlen(buf, size);
  // A buffer with no NUL within size gets nothing appended; only its last byte is overwritten
  // below.
  if (len < size && str != nullptr)
    strncpy(buf + len, str, size - len);
  // strncpy leaves no NUL when str fills the room. Example: size 8, buf "abcde", str "xyz": three
  // bytes "xyz" are copied, then buf[7] overwrites 'z', giving "abcdexy".
  buf[size - 1] = '\0';
}

}  // extern "C"
