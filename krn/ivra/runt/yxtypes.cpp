// Elementary data types and their descriptors.
#include "krn/ivra/runt/yxtypes.h"

#include <string.h>

#include <mutex>

#include "krn/ivra/runt/yxcrc.h"
#include "krn/ivra/runt/yxrabax.h"

// The build stops here if the descriptor's size changes. The fields besides the reference add up
// to 48 bytes, so this holds only while RUDI takes 8 bytes and no padding is added.
static_assert(sizeof(YX_XTYP_ELEMENT) == 56);

namespace {

// Entry of a predefined dictionary type. The name is matched exactly, code is what
// yx_DDICtypFromDdicPredefName returns, and type is the elementary type number that
// yx_AtypFromDdicPredefName returns.
struct Ddic {
  const char *name; // null: an empty slot
  uint8_t code;
  uint8_t type;
};

// The named slots; the table's slot of a code is code / 2, slot 0 and the
// end mark (code 255, slot 123) carry no name.
const Ddic ddic_named[] = {
    {"NUM", 4, 6},    {"PACK", 8, 2},   {"BIT", 12, 4},   {"BIN", 16, 4},   {"CURR", 20, 2},
    {"DAT1", 24, 12}, {"DAT2", 28, 13}, {"TIME", 32, 3},  {"SLM", 36, 4},   {"CHAR", 40, 0},
    {"DATE", 44, 1},  {"BUP1", 48, 0},  {"BUP2", 52, 0},  {"BUPE", 56, 0},  {"HEX", 60, 4},
    {"CUKY", 64, 0},  {"D16R", 66, 23}, {"UNIT", 68, 0},  {"D34R", 70, 24}, {"QUAN", 72, 2},
    {"D16D", 74, 23}, {"SHKZ", 76, 0},  {"D34D", 78, 24}, {"LANG", 80, 0},  {"D16S", 82, 23},
    {"CURC", 84, 0},  {"D34S", 86, 24}, {"QUAC", 88, 0},  {"BREF", 90, 25}, {"RECL", 92, 4},
    {"NODE", 94, 27}, {"SGID", 96, 0},  {"DAT8", 100, 4}, {"TEXT", 104, 11}, {"BUP8", 108, 4},
    {"BUP9", 112, 4}, {"DEBI", 116, 2}, {"CRED", 120, 2}, {"DBCR", 124, 2}, {"MAND", 128, 4},
    {"VARC", 132, 0}, {"FLTP", 136, 7}, {"DATI", 140, 0}, {"FLDL", 144, 9}, {"ACCP", 148, 6},
    {"CLNT", 152, 0}, {"DATS", 156, 1}, {"DEC", 160, 2},  {"INT1", 164, 10}, {"INT2", 168, 9},
    {"INT4", 172, 8}, {"NUMC", 176, 6}, {"PREC", 180, 9}, {"RAW", 184, 4},  {"TIMS", 188, 3},
    {"TMST", 192, 0}, {"LCHR", 196, 0}, {"LRAW", 200, 4}, {"STR1", 204, 14}, {"STR2", 208, 15},
    {"TTAB", 212, 5}, {"OREF", 216, 16}, {"DREF", 220, 21}, {"IREF", 224, 22}, {"STRG", 228, 19},
    {"RSTR", 232, 20}, {"SSTR", 236, 19}, {"SRST", 240, 20}, {"INT8", 244, 26},
};

// Slots 0 to 123. The highest named code, 244, lands in slot 122, and slot 123 holds the end mark.
constexpr int kDdicSlots = 124;

// Spreads ddic_named over slots by code. Slots with no named code keep their zero value, whose
// null name makes find_ddic skip them.
struct DdicTable {
  Ddic slot[kDdicSlots]{};
  DdicTable() {
    // Every code in the list is even and distinct, so no two names share a slot. For example,
    // "CHAR" with code 40 goes to slot 20.
    for (const Ddic &d : ddic_named) slot[d.code / 2] = d;
    // Written after the loop. No named code maps to slot 123, so the end mark replaces nothing.
    slot[kDdicSlots - 1] = {nullptr, 255, 0};
  }
};

const DdicTable ddic_table;

// Linear scan over all slots with a case-sensitive strcmp. A null name, or one matching no slot,
// yields null.
const Ddic *find_ddic(const KUV_UC *name) {
  if (name == nullptr) return nullptr;
  for (const Ddic &d : ddic_table.slot)
    if (d.name != nullptr && strcmp(d.name, name) == 0) return &d;
  return nullptr;
}

// Attributes per elementary type, indexed by type number. build reads the alignment (turned into
// an exponent) and bit 1 of flags (the dictionary flag).
struct Atype {
  char letter;
  int fixed_length;
  int alignment; // -1: none
  double factor;
  int base;
  uint8_t flags; // bit 1 goes into the descriptor
};

const Atype atypes[YX_ATYPE_COUNT] = {
    {'C', 0, 1, 1, 0, 31},   {'D', 8, 1, 1, 0, 27},  {'P', 0, 1, 2, 0, 96},   {'T', 6, 1, 1, 0, 27},
    {'X', 0, 1, 2, 0, 13},   {'h', 8, 8, 0, 0, 0},   {'N', 0, 1, 1, 0, 27},   {'F', 8, 8, 0, 24, 128},
    {'I', 4, 4, 0, 11, 32},  {'s', 2, 2, 0, 6, 0},   {'b', 1, 1, 0, 4, 0},    {'W', 0, 4, 0.5, 0, 29},
    {'1', 6, 1, 1, 0, 24},   {'2', 6, 1, 1, 0, 24},  {'u', 0, -1, 1, 0, 21},  {'v', 0, 16, 0, 0, 0},
    {'r', 8, 4, 0, 0, 2},    {'o', 0, -1, 0, 0, 4},  {'q', 0, 16, 0, 0, 0},   {'g', 8, 4, 0, 0, 25},
    {'y', 8, 4, 0, 0, 9},    {'l', 8, 4, 0, 0, 0},   {'m', 8, 4, 0, 0, 2},    {'a', 8, 8, 0, 24, 160},
    {'e', 16, 16, 0, 46, 192}, {'j', 8, 4, 0, 0, 0}, {'8', 8, 8, 0, 20, 64},  {'z', 0, 1, 0, 0, 0},
    {'n', 0, 1, 0, 0, 0},
};

// Each row is 29 digit characters plus the terminating null, hence the extra column. yx_GetMoveInj
// turns a character into its digit value.
const char move_matrix[YX_ATYPE_COUNT][YX_ATYPE_COUNT + 1] = {
    "24045000000000000000000000000", "43000040000000000000000000000", "00100000000000000000000000000",
    "40030040000000000000000000000", "00002000000000000000000000000", "00000100000000000000000000000",
    "70000020000000000007000000000", "33333033333300000000000000000", "60000060333000000000000000000",
    "00000000333000000000000000000", "00000000333000000000000000000", "00000000000200000000000000000",
    "00000000000010000000000000000", "00000000000001000000000000000", "00000000000000100000000000000",
    "00000000000000010000000000000", "00000000000000003000000000000", "00000000000000000100000000000",
    "00000000000000000010000000000", "33033000000300000003300000000", "00003000000000000000300000000",
    "00000000000000000000010000000", "00000000000000000000001000000", "00000060333000000000000300000",
    "00300060333000000000000330300", "00000000000000000000000001000", "00000060333000000000000000300",
    "00000000000000000000000000000", "00000000000000000000000000000",
};

// What one descriptor is made of.
struct Spec {
  int type;
  // Goes into 19 bits of the attribute word. The shown callers stay within 0 to 256.
  unsigned length;
  // Four bits wide; the packed entries use 0 to 14.
  unsigned decimals;
  int attrs_of; // the type whose alignment and dictionary flag it takes; -1: none
  // Clamped to 255 by build because the output word keeps only 8 bits for it.
  unsigned out_length;
  unsigned mark;
  unsigned further;
  unsigned category;
  unsigned flags;
  int hash_type; // -1: no hash
  // Second byte fed to yx_XtypHash, next to the low byte of hash_type.
  int hash_second;
  // When set, build stores yx_RudiSet(6, 0, 30) in the descriptor's reference.
  bool reference;
};

// Smallest e with 2^e >= alignment, for example 1→0, 4→2, 8→3, 16→4. A negative alignment (none)
// gives 0. Every alignment in atypes fits the 3-bit field.
unsigned align_exponent(int alignment) {
  unsigned e = 0;
  if (alignment < 0) return 0;
  while ((1 << e) < alignment) e++;
  return e;
}

// Zeroes the whole descriptor first, so the reserved fields, hashes and reference stay 0 unless
// the spec asks for them.
void build(YX_XTYP_ELEMENT &e, const Spec &s) {
  memset(&e, 0, sizeof e);
  e.all_ones = 0xFFFFFFFFU;
  unsigned align = 0, ddic = 0;
  // With attrs_of -1 both the alignment exponent and the dictionary flag stay 0.
  if (s.attrs_of >= 0) {
    align = align_exponent(atypes[s.attrs_of].alignment);
    ddic = (atypes[s.attrs_of].flags >> 1) & 1;
  }
  unsigned out = s.out_length > 255 ? 255 : s.out_length;
  // Worked example for plain(8, 4, 11, 10). The alignment is 4, giving exponent 2, and the type is
  // 8<<3 = 64. The length is 4<<12 = 16384 and the flag bit is 0. The attributes are 16450, and
  // the output is 11 | 10<<14 = 163851.
  e.attributes = align | (unsigned)s.type << 3 | s.decimals << 8 | s.length << 12 | ddic << 31;
  e.output = out | s.mark << 8 | s.further << 11 | s.category << 14 | s.flags << 24;
  // The hash starts from two zero words. The 8-byte memcpy then copies hash_a together with the
  // hash_b that follows it into hash_pair.
  if (s.hash_type >= 0) {
    uint32_t a = 0, b = 0;
    yx_XtypHash(s.hash_type, 0, s.hash_second, &a, &b);
    e.hash_a = a;
    e.hash_b = b;
    memcpy(&e.hash_pair, &e.hash_a, sizeof e.hash_pair);
  }
  if (s.reference) e.reference = yx_RudiSet(6, 0, 30);
}

// An entry of an elementary type with the attributes of that type.
Spec plain(int entry, unsigned length, unsigned out, unsigned category) {
  return {entry, length, 0, entry, out, 0, 0, category, 0, entry, 0, false};
}

Spec blank_entry(unsigned flags) { return {0, 0, 0, -1, 0, 0, 0, 0, flags, -1, 0, false}; }

YX_XTYP_ELEMENT elements[YX_XTYP_ELEMENT_COUNT];
std::once_flag elements_once;

// Table layout: 0 to 36 are one-off entries, and 37 to 291 are packed numbers of length 0 to 16
// with 0 to 14 decimals. Then come type 0 for lengths 1 to 256 (292 to 547), type 6 (548 to 803)
// and type 4 (804 to 1059), which is 1060 in all.
void build_all() {
  Spec s[37];
  s[0] = plain(0, 1, 1, 8);
  s[1] = plain(1, 8, 8, 10);
  s[2] = plain(2, 8, 16, 8);
  s[3] = plain(3, 6, 6, 10);
  s[4] = plain(4, 1, 2, 8);
  s[5] = blank_entry(8);
  s[6] = plain(6, 1, 1, 8);
  s[7] = plain(7, 8, 24, 10);
  s[8] = plain(8, 4, 11, 10);
  s[9] = plain(9, 2, 6, 10);
  s[10] = plain(10, 1, 4, 10);
  for (int n : {11, 12, 13, 17, 18, 22, 27}) s[n] = plain(n, 0, 0, 10);
  s[14] = s[15] = blank_entry(0);
  s[16] = blank_entry(4);
  for (int n : {19, 20}) {
    s[n] = plain(n, 8, 0, 10);
    s[n].flags = 0x10;
  }
  s[21] = plain(21, 8, 0, 10);
  s[21].flags = 4;
  s[21].reference = true;
  s[23] = plain(23, 8, 24, 10);
  s[24] = plain(24, 16, 46, 10);
  s[25] = plain(25, 8, 0, 10);
  s[25].flags = 0x80;
  s[25].further = 4;
  s[25].reference = true;
  s[25].hash_type = 21;
  s[26] = plain(26, 8, 20, 10);
  // Two type-0 entries of length 1, hashed with type 0 and category 0.
  for (int n : {28, 29}) s[n] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, false};
  // Categories 1 to 4; each entry is hashed with its own index, for example n = 30 gives category
  // 1 and hash type 30.
  for (int n : {30, 31, 32, 33}) s[n] = {0, 1, 0, 0, 1, 0, 0, (unsigned)(n - 29), 0, n, 0, false};
  s[34] = {4, 1, 0, 4, 2, 0, 0, 5, 0, 34, 0, false};
  s[35] = {2, 8, 0, 2, 16, 0, 0, 6, 0, 35, 0, false};
  s[36] = {24, 16, 0, 24, 46, 0, 0, 7, 0, 36, 0, false};
  for (int n = 0; n < 37; n++) build(elements[n], s[n]);

  for (unsigned j = 0; j <= 16; j++)
    for (unsigned k = 0; k <= 14; k++)
      build(elements[37 + 15 * j + k], {2, j, k, 2, 2 * j + (k != 0 ? 1 : 0), 1, 0, 10, 0, 2, (int)k, false});
  for (unsigned len = 1; len <= 256; len++) {
    build(elements[291 + len], {0, len, 0, 0, len, 1, 0, 10, 0, 0, 0, false});
    build(elements[547 + len], {6, len, 0, 6, len, 1, 0, 10, 0, 6, 0, false});
    // Output is twice the length, so from length 128 on build clamps it to 255.
    build(elements[803 + len], {4, len, 0, 4, 2 * len, 1, 0, 10, 0, 4, 0, false});
  }
}

// Puts type and decimals into message variables 1 and 2, then raises the error. Being noreturn,
// callers need no value after calling it.
[[noreturn]] void not_elementary(int type, int decimals) {
  yx_rx_var_fmt(1, "%d", type);
  yx_rx_var_fmt(2, "%d", decimals);
  yx_rabax("yx_XtypElementIndex", "SYSTEM_TYPE_NOT_ELEMENTARY", __LINE__, "yxtypes", nullptr);
}

} // namespace

// Returns 0 and the type, or 4 when the name is unknown. For example, "INT4" gives type 8, and a
// null type_id just checks the name.
int yx_AtypFromDdicPredefName(const KUV_UC *name, IvraTypeId *type_id) {
  const Ddic *d = find_ddic(name);
  if (d == nullptr) return 4;
  if (type_id != nullptr) *type_id = d->type;
  return 0;
}

int yx_DDICtypFromDdicPredefName(const KUV_UC *name, uint8_t *code) {
  const Ddic *d = find_ddic(name);
  if (d == nullptr) return 4;
  if (code != nullptr) *code = d->code;
  return 0;
}

// Out-of-range types answer 0 instead of reading outside the matrix.
int yx_GetMoveInj(int source, int target) {
  if (source < 0 || source >= YX_ATYPE_COUNT || target < 0 || target >= YX_ATYPE_COUNT) return 0;
  return move_matrix[source][target] - '0';
}

// The second parameter is never read. Only the low bytes of type and second are hashed, so 257
// hashes like 1.
uint32_t yx_XtypHash(int type, int, int second, uint32_t *hash_a, uint32_t *hash_b) {
  unsigned char bytes[2] = {(unsigned char)type, (unsigned char)second};
  return yx_crc64(bytes, 2, hash_a, hash_b);
}

// Only the low bytes of type and decimals count.
int yx_XtypElementIndex(int type_in, uint32_t length, int decimals_in, ...) {
  int type = type_in & 0xFF, decimals = decimals_in & 0xFF;
  // Lengths 1 to 256 are looked up per length. For example, type 0 with length 10 gives 301, and
  // type 6 with length 3 gives 550.
  if (length >= 1 && length <= 256) {
    switch (type) {
    case 0: return (int)length + 291;
    case 2:
      // Packed numbers have 1 to 16 bytes and 0 to 14 decimals in the table;
      // anything else would name another type's descriptor or none.
      if (length > 16 || decimals > 14) not_elementary(type, decimals);
      return decimals + 15 * (int)length + 37;
    case 4: return (int)length + 803;
    case 6: return (int)length + 547;
    // Types with a single descriptor at their own number, whatever the length.
    case 5: case 12: case 13: case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21:
    case 25: case 29: case 30: return type;
    // Fixed-length types match only their one length; any other length falls through to the error.
    case 1: case 7: case 23: case 26: if (length == 8) return type; break;
    case 3: if (length == 6) return type; break;
    case 8: if (length == 4) return type; break;
    case 9: if (length == 2) return type; break;
    case 10: if (length == 1) return type; break;
    case 24: if (length == 16) return type; break;
    default: break;
    }
    not_elementary(type, decimals);
  }
  // Reached only for length 0 or above 256. Packed numbers with decimals map to decimals + 36.
  if (type == 2 && decimals != 0) return decimals + 36;
  // Only the low five bits are tested here, so for example type 37 also counts as 5 and raises.
  switch (type % 32) {
  case 5: case 14: case 15: case 16: not_elementary(type, decimals);
  default: return type;
  }
}

// The range check comes before call_once, so bad numbers neither build the table nor get a
// pointer. call_once makes concurrent first callers wait for a single build.
YX_XTYP_ELEMENT *yx_XtypElement(int number) {
  if (number < 0 || number >= YX_XTYP_ELEMENT_COUNT) return nullptr;
  std::call_once(elements_once, build_all);
  return &elements[number];
}
