// Icon numbering, the symbol table and the code point iterators.
#include "krn/rscp/rscpicon.h"

#include <string.h>

#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpsca7.h"
#include "krn/rscp/rscpsce8.h"

// Identification text passed to rscpe__error.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpicon.cpp#1 $ , withTHREAD_SAFE";

namespace {

// 62 × 62 two-character names, each character taken from 0-9, A-Z and a-z.
constexpr int kIcons = 3844;
// 62 first characters × 36 second characters (digits and upper case) = 2232. These names come
// first, and names with a lower-case second character follow from 2232 on.
constexpr int kUpperNames = 2232;  // names whose second character is not lower case

// 0..61 for 0-9, A-Z, a-z; -1 otherwise.
int nameValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return 10 + (c - 'A');
  if (c >= 'a' && c <= 'z') return 36 + (c - 'a');
  return -1;
}

// Inverse of nameValue for 0..61. Values outside that range are not checked.
char nameChar(int v) {
  if (v < 10) return static_cast<char>('0' + v);
  if (v < 36) return static_cast<char>('A' + v - 10);
  return static_cast<char>('a' + v - 36);
}

// Icon number of a name, -1 when a character is outside the ranges.
int iconNumber(char c1, char c2) {
  int v1 = nameValue(c1);
  int v2 = nameValue(c2);
  if (v1 < 0 || v2 < 0) return -1;
  // For example, "A0" gives 10 × 36 + 0 = 360, "0a" gives 2232 + 0 + 0 = 2232, and "zz" gives 2232
  // + 61 × 26 + 25 = 3843, the last number.
  if (v2 < 36) return v1 * 36 + v2;
  return kUpperNames + v1 * 26 + (v2 - 36);
}

// Inverse of iconNumber: 360 gives "A0" and 2232 gives "0a". Numbers outside 0..3843 give "00".
void iconName(int n, char name[2]) {
  if (n >= 0 && n < kUpperNames) {
    name[0] = nameChar(n / 36);
    name[1] = nameChar(n % 36);
  } else if (n >= kUpperNames && n < kIcons) {
    name[0] = nameChar((n - kUpperNames) / 26);
    name[1] = nameChar(36 + (n - kUpperNames) % 26);
  } else {
    name[0] = name[1] = '0';
  }
}

// Builds a symbol entry from six code point characters and a six-byte UTF-16 form. The form's
// first four bytes are fixed, and its last two are 0x00 and the key, the key as one big-endian
// 16-bit unit. utf16[4] stays zero from the value-initialisation.
constexpr rscpSymbInfo_t symb(const char (&cp)[7], char key) {
  rscpSymbInfo_t s{};
  for (int i = 0; i < 6; ++i) s.code_point[i] = cp[i];
  s.utf16[0] = 0xDB;
  s.utf16[1] = 0xFF;
  s.utf16[2] = 0xDF;
  s.utf16[3] = 0x02;
  s.utf16[5] = static_cast<unsigned char>(key);
  s.utf16_len = 6;
  return s;
}

// BMP code points minus controls (below 0x20 and 0x7F to 0x9F), surrogates, and the noncharacters
// FDD0 to FDEF, FFFE and FFFF.
bool inUtf16Bmp(uint32_t c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD);
}

// The next code point of [from, to] that `keep` accepts, 0 with none.
template <typename Keep>
int step(rscpIterCp_t *it, uint32_t to, uint32_t *code, Keep keep) {
  while (it->next <= to && !keep(it->next)) ++it->next;
  // Rejected values are skipped first. After to is returned, next is to + 1, so the following call
  // returns 0.
  if (it->next > to) return 0;
  *code = it->next++;
  return 1;
}

// Writes n bytes of UTF-8 for c, with n from 2 to 4. Continuation bytes, filled from the end,
// carry 6 bits each, and the lead byte takes the rest with its length marker. 0xA0 with n = 2
// gives b[1] = 0x80 | 0x20 = 0xA0, then c = 2 and b[0] = 0xC0 | 2 = 0xC2.
void utf8(uint32_t c, unsigned char *b, int n) {
  for (int i = n - 1; i > 0; --i) {
    b[i] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  static const unsigned char lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  b[0] = static_cast<unsigned char>(lead[n] | c);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes one icon: the code point and the name; 0 once past "zz".
int nextIcon(rscpIterIcon_t *it, uint32_t *code, char name[2]) {
  // A status above 8 ends the walk, so a caller that starts with such a status gets no icons.
  if (it->status > 8) return 0;
  *code = rscp__GetIcon_AA_i(it->name[0], it->name[1]);
  name[0] = it->name[0];
  name[1] = it->name[1];
  ++it->count;
  // Advances like an odometer in nameValue order, second character fastest: "09" becomes "0A" and
  // "0z" becomes "10". "zz" sets status 9, so the next call ends the walk.
  int v2 = nameValue(it->name[1]);
  if (v2 < 61) {
    it->name[1] = nameChar(v2 + 1);
  } else {
    it->name[1] = '0';
    int v1 = nameValue(it->name[0]);
    if (v1 < 61)
      it->name[0] = nameChar(v1 + 1);
    else
      it->status = 9;
  }
  return 1;
}

}  // namespace

// 30 symbols, then a zeroed entry whose utf16_len of 0 ends rscp__GetSymbI's search.
const rscpSymbInfo_t symb_info[31] = {
    symb("10FF03", ' '), symb("10FF04", '/'), symb("10FF05", '0'), symb("10FF06", '1'), symb("10FF07", '2'),
    symb("10FF08", '3'), symb("10FF09", '4'), symb("10FF0A", '5'), symb("10FF0B", '6'), symb("10FF0C", '7'),
    symb("10FF0D", '8'), symb("10FF0E", 'A'), symb("10FF0F", 'B'), symb("10FF10", 'C'), symb("10FF11", 'D'),
    symb("10FF12", 'F'), symb("10FF13", 'G'), symb("10FF14", 'H'), symb("10FF15", 'I'), symb("10FF16", 'K'),
    symb("10FF17", 'L'), symb("10FF18", 'O'), symb("10FF19", 'Q'), symb("10FF1A", 'P'), symb("10FF1B", 'R'),
    symb("10FF1C", 'S'), symb("10FF1D", 'T'), symb("10FF1E", 'U'), symb("10FF1F", 'V'),
    // "W" has a code point of its own, after the others.
    symb("10FF20", 'W'), rscpSymbInfo_t{}};

const char *rscp__GetIconBase(void) { return "110100"; }
const char *rscp__GetSymbBase(void) { return "110000"; }
const char *rscp__GetSymbIntro(void) { return "10FF02"; }
const char *rscp__GetPrtCntrl(void) { return "00F8FF"; }

// Returns exactly six characters with no terminator: "110" and three hex digits of the icon
// number. "A0" gives 360 = 0x168, so "110168". An invalid name gives the icon base.
const char *rscp__GetIcon(const char name[2]) {
  // Per thread: the encoder asks on every converting thread.
  static thread_local char text[6];
  int n = iconNumber(name[0], name[1]);
  if (n < 0) return rscp__GetIconBase();
  static const char hex[] = "0123456789ABCDEF";
  memcpy(text, "110", 3);
  text[3] = hex[(n >> 8) & 0xF];
  text[4] = hex[(n >> 4) & 0xF];
  text[5] = hex[n & 0xF];
  return text;
}

uint32_t rscp__GetIcon_AA_i(char c1, char c2) {
  int n = iconNumber(c1, c2);
  // An invalid name gives 0 instead of an offset from hIconBaseI.
  return n < 0 ? 0 : hIconBaseI + static_cast<uint32_t>(n);
}

const rscpIconBytes_t *rscp__GetIcon_i_bbbbbb(uint32_t code) {
  // One record per thread, overwritten by the next call on the same thread, so the caller must
  // copy it before calling again.
  static thread_local rscpIconBytes_t rec;
  // Only the low 24 bits count. A code below the base or past the last icon yields the name "00"
  // through iconName.
  int n = static_cast<int>(code & 0xFFFFFF) - static_cast<int>(hIconBaseI);
  char name[2];
  iconName(n, name);
  rec.bytes[0] = rscpIcon2IntroB1;
  rec.bytes[1] = rscpIcon2IntroB2;
  // Each name character becomes a big-endian 16-bit unit: 0x00, then the character.
  rec.bytes[2] = 0x00;
  rec.bytes[3] = static_cast<unsigned char>(name[0]);
  rec.bytes[4] = 0x00;
  rec.bytes[5] = static_cast<unsigned char>(name[1]);
  rec.length = 6;
  return &rec;
}

const char *rscp__GetIconIntro(void) {
  // Always reports an internal error and returns null.
  rscpe__error(RSCPEINTERN, 'C', -1, kWhat, 1, __LINE__, "Icon intro has no defined value", "F99", nullptr, 0,
               nullptr, 0);
  return nullptr;
}

const rscpSymbInfo_t *rscp__GetSymbI(int key) {
  // Linear search by the key in the last UTF-16 byte. Returns null if no symbol has that key.
  for (const rscpSymbInfo_t *s = symb_info; s->utf16_len != 0; ++s)
    if (s->utf16[5] == key) return s;
  return nullptr;
}

// UcToA7 turns the character into a one-byte key before the search.
const rscpSymbInfo_t *rscp__GetSymb(const KUV_UC *ch) { return rscp__GetSymbI(UcToA7(*ch)); }

// The returned bytes belong to the static table, so they stay valid for the program's life.
const unsigned char *rscp__GetSymbAsUtf16(const KUV_UC *ch) {
  const rscpSymbInfo_t *s = rscp__GetSymb(ch);
  return s == nullptr ? nullptr : s->utf16;
}

// Each iterator keeps its position in it->next, and a Start call must come before the first Next.
void rscp__IterUCS2Start(rscpIterCp_t *it) { it->next = 0x20; }
int rscp__IterUCS2Next(rscpIterCp_t *it, uint32_t *code) {
  // All of 0x20..0xFFFD except 0x7F..0x9F. Surrogates and noncharacters are included.
  return step(it, 0xFFFD, code, [](uint32_t c) { return c <= 0x7E || c >= 0xA0; });
}

void rscp__IterUTF16_2bStart(rscpIterCp_t *it) { it->next = 0x20; }
int rscp__IterUTF16_2bNext(rscpIterCp_t *it, uint32_t *code) { return step(it, 0xFFFD, code, inUtf16Bmp); }

void rscp__IterUTF16_4bStart(rscpIterCp_t *it) { it->next = 0x10000; }
// Code points 0x10000 to 0x10FFFF as surrogate pairs, high unit first, each big-endian. 0x10000
// gives D800 DC00, and 0x10FFFF gives v = 0xFFFFF, hence DBFF DFFF.
int rscp__IterUTF16_4bNext(rscpIterCp_t *it, uint32_t *code, unsigned char bytes[4]) {
  if (!step(it, 0x10FFFF, code, [](uint32_t) { return true; })) return 0;
  uint32_t v = *code - 0x10000;
  uint32_t hi = 0xD800 + (v >> 10);
  uint32_t lo = 0xDC00 + (v & 0x3FF);
  bytes[0] = static_cast<unsigned char>(hi >> 8);
  bytes[1] = static_cast<unsigned char>(hi);
  bytes[2] = static_cast<unsigned char>(lo >> 8);
  bytes[3] = static_cast<unsigned char>(lo);
  return 1;
}

void rscp__IterUTF32bStart(rscpIterCp_t *it) { it->next = 0x20; }
int rscp__IterUTF32bNext(rscpIterCp_t *it, uint32_t *code) {
  // Every code point from 0x20 that is either supplementary or accepted by inUtf16Bmp.
  return step(it, 0x10FFFF, code, [](uint32_t c) { return c >= 0x10000 || inUtf16Bmp(c); });
}

void rscp__IterUTF8_1Start(rscpIterCp_t *it) { it->next = 0x20; }
int rscp__IterUTF8_1Next(rscpIterCp_t *it, uint32_t *code, unsigned char bytes[1]) {
  // Printable ASCII only, 0x20 to 0x7E, one byte each.
  if (!step(it, 0x7E, code, [](uint32_t) { return true; })) return 0;
  bytes[0] = static_cast<unsigned char>(*code);
  return 1;
}

// Starting at 0xA0 leaves out the controls 0x80..0x9F. The range ends at 0x7FF, the last two-byte
// value.
void rscp__IterUTF8_2Start(rscpIterCp_t *it) { it->next = 0xA0; }
int rscp__IterUTF8_2Next(rscpIterCp_t *it, uint32_t *code, unsigned char bytes[2]) {
  if (!step(it, 0x7FF, code, [](uint32_t) { return true; })) return 0;
  utf8(*code, bytes, 2);
  return 1;
}

void rscp__IterUTF8_3Start(rscpIterCp_t *it) { it->next = 0x800; }
int rscp__IterUTF8_3Next(rscpIterCp_t *it, uint32_t *code, unsigned char bytes[3]) {
  // The three-byte range is filtered by inUtf16Bmp, which skips surrogates and noncharacters.
  if (!step(it, 0xFFFD, code, inUtf16Bmp)) return 0;
  utf8(*code, bytes, 3);
  return 1;
}

void rscp__IterUTF8_4Start(rscpIterCp_t *it) { it->next = 0x10000; }
int rscp__IterUTF8_4Next(rscpIterCp_t *it, uint32_t *code, unsigned char bytes[4]) {
  if (!step(it, 0x10FFFF, code, [](uint32_t) { return true; })) return 0;
  utf8(*code, bytes, 4);
  return 1;
}

void rscp__IterIconStart(rscpIterIcon_t *it, int status) {
  // Clears count, kind and the attribute bytes. Names start at "00".
  memset(it, 0, sizeof *it);
  it->status = status;
  it->name[0] = it->name[1] = '0';
}

int rscp__IterIconNext(rscpIterIcon_t *it, uint32_t *code, char name[2]) { return nextIcon(it, code, name); }

void rscp__IterIconUtf8Start(rscpIterIcon_t *it, int status) { rscp__IterIconStart(it, status); }

// Five bytes: the three icon intro bytes, then the two name characters.
int rscp__IterIconUtf8Next(rscpIterIcon_t *it, uint32_t *code, unsigned char bytes[5]) {
  char name[2];
  if (!nextIcon(it, code, name)) return 0;
  bytes[0] = rscpIcon2IntroU8_1;
  bytes[1] = rscpIcon2IntroU8_2;
  bytes[2] = rscpIcon2IntroU8_3;
  bytes[3] = static_cast<unsigned char>(name[0]);
  bytes[4] = static_cast<unsigned char>(name[1]);
  return 1;
}

void rscp__IterIconAttrStart(rscpIterIcon_t *it, int status, int kind, const char *prefix, int prefix_len,
                             const char *suffix, int suffix_len) {
  rscp__IterIconStart(it, status);
  it->kind = kind;
  // One stream of digits over both texts: an odd prefix lends its last digit
  // to the suffix's first byte. Bytes beyond the state's room are dropped.
  int high = -1;
  // A pending high digit carries from the prefix into the suffix. Prefix "1B2" with suffix "C"
  // gives prefix {0x1B} and suffix {0x2C}. Characters that are not hex digits are skipped.
  auto feed = [&](const char *text, int len, unsigned char *dst, int cap, int *count) {
    for (int i = 0; text != nullptr && i < len; ++i) {
      int d = hexDigit(text[i]);
      if (d < 0) continue;
      if (high < 0) {
        high = d;
        continue;
      }
      if (*count < cap) dst[(*count)++] = static_cast<unsigned char>(high << 4 | d);
      high = -1;
    }
  };
  // prefix_len and suffix_len start at zero from the memset in rscp__IterIconStart.
  feed(prefix, prefix_len, it->prefix, sizeof it->prefix, &it->prefix_len);
  feed(suffix, suffix_len, it->suffix, sizeof it->suffix, &it->suffix_len);
}

int rscp__IterIconAttrNext(rscpIterIcon_t *it, uint32_t *code, unsigned char *buffer, int size, int *length) {
  // Kinds 40 and 41 count one byte per name character, the others two.
  int name_len = it->kind == 40 || it->kind == 41 ? 2 : 4;
  *length = it->prefix_len + name_len + it->suffix_len;
  // The needed length is set before the size check. With too small a buffer, the caller learns the
  // size and no icon is consumed.
  if (size < *length) return 0;
  char name[2];
  if (!nextIcon(it, code, name)) return 0;
  unsigned char *p = buffer;
  memcpy(p, it->prefix, static_cast<size_t>(it->prefix_len));
  p += it->prefix_len;
  unsigned char c1 = static_cast<unsigned char>(name[0]);
  unsigned char c2 = static_cast<unsigned char>(name[1]);
  switch (it->kind) {
    // Each name character is converted with UcToE8.
    case 41:
      *p++ = static_cast<unsigned char>(UcToE8(c1));
      *p++ = static_cast<unsigned char>(UcToE8(c2));
      break;
    // Each name character as a big-endian 16-bit unit.
    case 42:
      *p++ = 0;
      *p++ = c1;
      *p++ = 0;
      *p++ = c2;
      break;
    // Each name character as a little-endian 16-bit unit.
    case 43:
      *p++ = c1;
      *p++ = 0;
      *p++ = c2;
      *p++ = 0;
      break;
    // The name characters as they are.
    default:
      *p++ = c1;
      *p++ = c2;
      break;
  }
  // No terminator is added.
  memcpy(p, it->suffix, static_cast<size_t>(it->suffix_len));
  return 1;
}

void rscp__IterXMLRangeStart(rscpIterXML_t *it, uint32_t first, uint32_t last, int n, const unsigned char *start,
                             const unsigned char *min, const unsigned char *max) {
  memset(it, 0, sizeof *it);
  // n is clamped to 1..4, the number of byte outputs that Next offers.
  if (n < 1) n = 1;
  if (n > 4) n = 4;
  it->next = first;
  it->last = last;
  it->n = n;
  memcpy(it->min, min, static_cast<size_t>(n));
  memcpy(it->max, max, static_cast<size_t>(n));
  memcpy(it->cur, start, static_cast<size_t>(n));
  // Steps the last byte back once, because Next increments before it outputs. The first Next
  // therefore yields start itself.
  --it->cur[n - 1];
}

int rscp__IterXMLRangeNext(rscpIterXML_t *it, uint32_t *code, unsigned char *b1, unsigned char *b2, unsigned char *b3,
                           unsigned char *b4) {
  // Ends once next passes last. The code and the bytes advance together, one step per call.
  if (it->next > it->last) return 0;
  // Works like an odometer over the byte positions, last position fastest. A byte at its max wraps
  // to its min, and the byte before it is increased: with min {C2,80} and max {DF,BF}, cur {C2,BF}
  // becomes {C3,80}.
  for (int pos = it->n - 1; pos >= 0; --pos) {
    if (it->cur[pos] != it->max[pos]) {
      ++it->cur[pos];
      break;
    }
    it->cur[pos] = it->min[pos];
  }
  *code = it->next++;
  unsigned char *out[4] = {b1, b2, b3, b4};
  // Only the first n outputs are written, and null ones are skipped.
  for (int i = 0; i < it->n; ++i)
    if (out[i] != nullptr) *out[i] = it->cur[i];
  return 1;
}
