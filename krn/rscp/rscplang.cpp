// Language keys and ISO 639 codes.
#include "krn/rscp/rscplang.h"

#include <ctype.h>
#include <string.h>

namespace {

// Key, ISO code, NUL: 4 bytes a row.
const char kLanguages[][4] = {"&Z9", "(Z2", ")Z3", ",Z4", ".Z5", "/Z6", ":Z7", ";Z8", "0SR", "1ZH",
                              "2TH", "3KO", "4RO", "5SL", "6HR", "7MS", "8UK", "9ET", "AAR", "BHE",
                              "CCS", "DDE", "EEN", "FFR", "GEL", "HHU", "IIT", "JJA", "KDA", "LPL",
                              "MZF", "NNL", "ONO", "PPT", "QSK", "RRU", "SES", "TTR", "UFI", "VSV",
                              "WBG", "XLT", "YLV", "ZZ1", "aAF", "bIS", "cCA", "dSH", "iID"};
// kRows is pinned to 49, and kKeys must hold exactly that many characters plus its NUL; kKeys
// lists column 0 of kLanguages in the same order, so a key's position in kKeys is its row.
constexpr int kRows = sizeof kLanguages / sizeof kLanguages[0];
static_assert(kRows == 49);

const char kKeys[] = "&(),./:;0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdi";
static_assert(sizeof kKeys == kRows + 1);

constexpr unsigned kU16First = 0xAC00;
constexpr unsigned kU16Span = 9214; // up to 0xCFFE

// Searches only the kRows key characters, never the terminating NUL, so key 0 finds no row; bytes
// from 0x80 are rejected before the search.
int row_of_key(unsigned char key) {
  if (key >= 0x80)
    return -1;
  const void *at = memchr(kKeys, key, kRows);
  return at ? static_cast<int>(static_cast<const char *>(at) - kKeys) : -1;
}

int row_of_iso(unsigned char c1, unsigned char c2) {
  for (int i = 0; i < kRows; i++)
    if ((unsigned char)kLanguages[i][1] == c1 && (unsigned char)kLanguages[i][2] == c2)
      return i;
  return -1;
}

// Upper case through the current locale; characters from 0x80 stay.
unsigned char upper(KUV_UC c) {
  unsigned char u = (unsigned char)c;
  return u < 0x80 ? (unsigned char)toupper(u) : u;
}

} // namespace

const char *rscpolk__old_language_keys(void) { return kKeys; }

int rscpLangKuvToIso(KUV_UC *iso, KUV_UC key) {
  int i = row_of_key((unsigned char)key);
  if (i < 0)
    return 1;
  iso[0] = kLanguages[i][1];
  iso[1] = kLanguages[i][2];
  return 0;
}

int rscpLangKuvU16ToIso(KUV_UC *iso, uint16_t key) {
  if (key <= 0x7F)
    return rscpLangKuvToIso(iso, (KUV_UC)key);
  if (key < kU16First || key - kU16First > kU16Span)
    return 1;
  unsigned a = key - kU16First;
  // Inverse of rscpLangIsoToKuvU16: key 0xC138 gives a = 5432, so c1 = 56 + 32 = 'X' and c2 = 56 +
  // 32 = 'X'.
  unsigned char c1 = (unsigned char)(a / 96 + 32), c2 = (unsigned char)(a % 96 + 32);
  if (row_of_iso(c1, c2) >= 0)
    return 1; // that language has a single-character key
  iso[0] = (KUV_UC)c1;
  iso[1] = (KUV_UC)c2;
  return 0;
}

int rscpLangIsoToKuv(KUV_UC *key, const KUV_UC *iso) {
  int i = row_of_iso(upper(iso[0]), upper(iso[1]));
  if (i < 0)
    return 1;
  *key = kLanguages[i][0];
  return 0;
}

int rscpLangIsoToKuvU16(uint16_t *key, const KUV_UC *iso) {
  unsigned char c1 = upper(iso[0]), c2 = upper(iso[1]);
  int i = row_of_iso(c1, c2);
  // A code with a row keeps its single-character key, widened to 16 bits; any other pair of
  // characters 0x20..0x7F, after upper-casing, is packed as 0xAC00 + (c1 - 32) * 96 + (c2 - 32),
  // so "xx" becomes "XX" and 0xC138.
  if (i >= 0) {
    *key = (unsigned char)kLanguages[i][0];
    return 0;
  }
  if (c1 < 0x20 || c1 > 0x7F || c2 < 0x20 || c2 > 0x7F)
    return 1;
  *key = (uint16_t)(kU16First + (c1 - 32u) * 96u + (c2 - 32u));
  return 0;
}
