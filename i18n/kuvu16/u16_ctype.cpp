// Character classes and case mapping of UTF-16 units (Unicode 3.1).
#include "i18n/kuvu16/u16_ctype.h"

#include "i18n/kuvu16/u16_ctab.h"

namespace {

// Only 0..0xFFFF counts, so negative values such as EOF and values above the Basic Multilingual
// Plane never index the tables.
inline bool inBmp(int c) { return c >= 0 && c <= 0xFFFF; }

// Word c >> 5, bit c & 31; for example, c = 0x41 tests bit 1 of word 2.
inline int testBit(const unsigned int *tab, int c) {
  return inBmp(c) ? (tab[c >> 5] >> (c & 31)) & 1 : 0;
}

// The delta is unsigned and the sum is masked to 16 bits, so a delta of 0xFFE0 lowers c by 0x20.
inline int mapCase(const unsigned char *page, const unsigned short (*delta)[256], int c) {
  if (!inBmp(c)) return c;
  return (c + delta[page[c >> 8]][c & 0xFF]) & 0xFFFF;
}

}  // namespace

int isupperU16(int c) { return testBit(upperTab, c); }
int islowerU16(int c) { return testBit(lowerTab, c); }
int isalphaU16(int c) { return testBit(alphaTab, c); }
int isalnumU16(int c) { return testBit(alnumTab, c); }
int isprintU16(int c) { return testBit(printTab, c); }

int isgraphU16(int c) { return c != 0x20 && isprintU16(c); }

int ispunctU16(int c) { return c != 0x20 && isprintU16(c) && !isalnumU16(c); }

int isxdigitU16(int c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Negative c passes the first test but fails both ranges, so it returns 0; below U+0021 the true
// values are 0x09-0x0D and 0x1C-0x20.
int isspaceU16(int c) {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || c >= 0x1C;
  if (c < 0x2000)
    return c == 0x85 || c == 0xA0 || c == 0x1680;
  return c <= 0x200B || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x3000;
}

// Without this guard, negative values would pass the c <= 0x1F test below.
int iscntrlU16(int c) {
  if (c < 0) return 0;
  if (c < 0x0100) return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  if (c < 0x2000) return c == 0x070F || (c >= 0x180B && c <= 0x180E);
  return (c >= 0x200C && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x206A && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// ASCII is mapped directly, without the page and delta tables.
int tolowerU16(int c) {
  if (c >= 0 && c <= 0x7F) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return mapCase(u16_lowerPage, u16_lowerDelta, c);
}

int toupperU16(int c) {
  if (c >= 0 && c <= 0x7F) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return mapCase(u16_upperPage, u16_upperDelta, c);
}
