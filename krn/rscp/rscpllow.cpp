// Light converter and first-character length.
#include "krn/rscp/rscpllow.h"

#include <string.h>

#include "krn/rscp/nlsjcnv.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpf5.h"
#include "krn/rscp/rscpmc.h"

// rscpllowId returns this text, or for type 1 the text from its eleventh character on.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpllow.cpp#1 $ , withTHREAD_SAFE";

namespace {

// The major's two decimal digits in a compressed catalogue row.
constexpr int kMajorAt = 81;

bool sjisLead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || b >= 0xE0; }
bool trail(unsigned b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool digit(unsigned b) { return b >= '0' && b <= '9'; }
bool gbLead(unsigned b) { return b >= 0x81 && b <= 0xFE; }

// UTF-16 with the high byte of each unit at `hi` (0 big-endian, 1 little).
// A byte that is not there fails its test.
int utf16(const unsigned char *p, int avail, int hi) {
  int lo = 1 - hi;
  auto at = [&](int i, unsigned char *v) {
    if (i >= avail) return false;
    *v = p[i];
    return true;
  };
  unsigned char h0 = 0, l0 = 0, h1 = 0, h2 = 0;
  if (!at(hi, &h0)) return 2;
  if (h0 >= 0xD8 && h0 <= 0xDB) return 4;
  if (h0 >= 0xDC && h0 <= 0xDF) return 0;
  if (!at(lo, &l0)) return 2;
  if (h0 == rscpIcon2IntroB1 && l0 == rscpIcon2IntroB2 && at(2 + hi, &h1) && h1 == 0 && at(4 + hi, &h2) && h2 == 0)
    return 6;
  if (h0 == rscpFrame1IntroB1 && l0 == rscpFrame1IntroB2)
    return at(2 + hi, &h1) && (h1 == 0x25 || h1 == 0x26) ? 4 : 2;
  return 2;
}

// Called with at least two bytes. A lead byte and a digit, followed by either fewer than four
// bytes or a further lead and digit, give 4: 81 30 81 30 is 4, 81 30 41 30 is 1.
int gb18030(const unsigned char *p, int avail) {
  unsigned b0 = p[0], b1 = p[1];
  if (!gbLead(b0)) return b0 <= 0x80 ? 1 : b1 < 0x40 ? 1 : 2;
  if (digit(b1)) return avail < 4 || (gbLead(p[2]) && digit(p[3])) ? 4 : 1;
  return b1 < 0x40 ? 1 : 2;
}

}  // namespace

int rscpFastLengthOf1stChar(const unsigned char *bytes, int avail, int major) {
  // 0 means no length is known: null or empty input, a major above 39 or not listed, or, for major
  // 12, a continuation byte or 0xFE/0xFF as the first byte.
  if (bytes == nullptr || avail <= 0 || major > 39) return 0;
  unsigned b0 = bytes[0];
  bool two = avail >= 2;
  unsigned b1 = two ? bytes[1] : 0;
  switch (major) {
    case 1:
      return nls_euc_lg(reinterpret_cast<const char *>(bytes), avail);
    case 2:
      return nls_jis_lg(reinterpret_cast<const char *>(bytes), avail);
    case 3:
      return sjisLead(b0) && (!two || trail(b1)) ? 2 : 1;
    case 4:
    case 5:
    case 7:
    case 39:
      // A first byte above 0x80 starts a two-byte character unless a second byte below 0x40
      // follows.
      return b0 <= 0x80 || (two && b1 < 0x40) ? 1 : 2;
    case 6:
      if (!two) return b0 < 0xA0 ? 1 : 2;
      return b0 <= 0x80 || b1 < 0x40 ? 1 : 2;
    case 10:
    case 14:
    case 19:
      return 2;
    case 11:
    case 15:
      return 4;
    case 12:
      // Lead-byte ranges go up to six bytes: 0xE4 gives 3, 0xFC gives 6.
      if (b0 < 0x80) return 1;
      if (b0 < 0xC0) return 0;
      if (b0 < 0xE0) return 2;
      if (b0 < 0xF0) return 3;
      if (b0 < 0xF8) return 4;
      if (b0 < 0xFC) return 5;
      if (b0 < 0xFE) return 6;
      return 0;
    case 13:
      return utf16(bytes, avail, 0);
    case 16:
      return utf16(bytes, avail, 1);
    case 20:
      return b0 == '#' ? 4 : b0 == '@' ? 5 : b0 == '^' ? 6 : 1;
    case 21:
      return b0 == '{' ? 4 : b0 == 0xB5 ? 5 : b0 == '_' ? 6 : 1;
    case 25:
      return b0 <= 0xA0 || (two && b1 <= 0xA0) ? 1 : 2;
    case 29:
      if (!two) return b0 <= 0x80 ? 1 : 2;
      return gb18030(bytes, avail);
    case 30:
      return b0 >= 0x81 && b0 <= 0x9F && (!two || trail(b1)) ? 2 : 1;
    case 34:
      if (!two) return b0 <= 0x80 ? 1 : 2;
      return (b0 >= 0xA0 && b1 >= 0x40) || (b0 >= 0x81 && b0 <= 0x9F && trail(b1)) ? 2 : 1;
    case 35:
      if (!two) return b0 > 0xA0 || (b0 >= 0x81 && b0 <= 0x9F) ? 2 : 1;
      return (b0 > 0xA0 && b1 > 0xA0) || (b0 >= 0x81 && b0 <= 0x9F && trail(b1)) ? 2 : 1;
    case 36:
      if (!two) return b0 <= 0x80 ? 1 : 2;
      return b0 >= 0x81 && b1 >= 0x40 ? 2 : 1;
    default:
      return 0;
  }
}

// The longest character of each major, 0 for majors not listed; rscpLMaxLen turns 0 into 1.
int NLS_max_length_of_char(int major) {
  switch (major) {
    case 1:
      return 3;
    case 2:
      return 8;
    case 11:
    case 13:
    case 15:
    case 16:
    case 29:
      return 4;
    case 12:
    case 20:
    case 21:
      return 6;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 10:
    case 14:
    case 19:
    case 25:
    case 30:
    case 34:
    case 35:
    case 36:
    case 39:
      return 2;
    default:
      return 0;
  }
}

// The code page is copied even when its catalogue row is missing; the major is the row's two
// decimal digits at offset 81, so "12" gives 12.
int rscpLCreate(rscpLObj_t *obj, const char *cp) {
  memcpy(obj->cp, cp, 4);
  const unsigned char *raw = rscpf5gir_get_f5_codepage_raw(reinterpret_cast<const KUV_UC *>(cp));
  if (raw == nullptr) return RSCPENOCONV;
  obj->major = (raw[kMajorAt] - '0') * 10 + (raw[kMajorAt + 1] - '0');
  return 0;
}

int rscpLLen(const rscpLObj_t *obj, const unsigned char *bytes, int avail) {
  // 0 becomes 1 so a caller walking a buffer always advances at least one byte.
  int n = rscpFastLengthOf1stChar(bytes, avail, obj->major);
  return n == 0 ? 1 : n;
}

int rscpLMaxLen(const rscpLObj_t *obj) {
  int n = NLS_max_length_of_char(obj->major);
  return n == 0 ? 1 : n;
}

void rscpLFinish(rscpLObj_t *obj) { memcpy(obj->cp, "0000", 4); }

// The four code page characters as one value in host byte order, without terminator.
uint32_t rscpLGetCpUnsafe(const rscpLObj_t *obj) {
  uint32_t v;
  memcpy(&v, obj->cp, sizeof v);
  return v;
}

const char *rscpllowId(int type) { return type == 1 ? kWhat + 10 : kWhat; }
