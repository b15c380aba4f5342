// Conversion table export.
#include "krn/rscp/rscpctab.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "krn/rscp/rscpchar.h"
#include "krn/rscp/rscpenc.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmm.h"
#include "krn/rscp/rscpname.h"
#include "krn/rscp/rscpneut.h"
#include "krn/rscp/rscpprop.h"

// Recorded under the converter object's module.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpc.cpp#1 $ , withTHREAD_SAFE";
// Names this file in traced reasons.
static const char kFile[] = "rscpctab.cpp";

namespace {

// A T1 entry's kind is in its top three bits: kKindChar holds a character in the low 24 bits with
// a length in bits 24 to 28, kKindNext the number of another T1 table, kKindOne one output byte in
// the low byte, and kKindTwo two output bytes with the first in bits 8 to 15.
const uint32_t kKindChar = 1, kKindNext = 2, kKindOne = 4, kKindTwo = 5;
// The output rule that is taken as no counterpart wherever a rule is read.
const int kRuleNone = 72;

int record(int rc, int location, int line, const char *text, const char *key, const char *p1 = nullptr,
           const char *p2 = nullptr) {
  // A parameter's length is -1 when it is given and 0 when it is absent.
  return rscpe__error(rc, 'C', -1, kWhat, location, line, text, key, p1, p1 != nullptr ? -1 : 0, p2,
                      p2 != nullptr ? -1 : 0);
}

const char *kindName(int kind) {
  static const char *const kNames[] = {"Unknown", "Strange", "EBCDIC", "ASCII", "Utf8",
                                       "2ByteBig", "2ByteLittle", "4ByteBig", "4ByteLittle"};
  // Kinds outside 0 to 8 show as "<strange value>".
  return kind >= 0 && kind <= 8 ? kNames[kind] : "<strange value>";
}

void noShortcut(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void noShortcut(const char *fmt, ...) {
  char text[200];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 199 characters is cut; a formatting failure traces nothing.
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof text)) n = sizeof text - 1;
  rscptf1__trace_function(text, n);
}

// The control-code, own-character and drop settings that every table export requires.
bool shortcutSettings(const rscpCObj_t *obj) { return obj->ctrlcodes == 1 && obj->ownCh == 0 && obj->on_drop == 1; }

// Each code page is printed as its four characters through "%.*s".
#define PAIR(obj) 4, (obj)->incode, 4, (obj)->outcode
#define SETTINGS(obj)                                                                                            \
  rscpncc__name_CtrlCodeCv((obj)->ctrlcodes), rscpnoc__name_KUVOwnChCv((obj)->ownCh), rscpnm__name_method((obj)->method), \
      rscpnd__name_drop((obj)->on_drop)

// A byte-based side against UTF-16: the type by the byte side's longest
// character (1 gives `one`, 2 `two`), or 0 with the reason traced.
int mixedType(const rscpCObj_t *obj, bool method, int other, bool other_fits, const char *maxln_name, int maxln,
              int one, int two, const char *gap) {
  // Checks in order: method and settings, then the other side's kind, then the byte side's longest
  // character; each failing check traces its own reason.
  if (!method || !shortcutSettings(obj)) {
    noShortcut("rscpNoShortCutConversion (%.*s->%.*s): ctrl: %s, own: %s, meth: %s, drop: %s%sin  [%s:%d]", PAIR(obj),
               SETTINGS(obj), gap, kFile, __LINE__);
    return RSCPCTAB_NONE;
  }
  if (!other_fits) {
    noShortcut("rscpNoShortCutConversion (%.*s->%.*s): out_cp_kind = %s in  [%s:%d]", PAIR(obj), kindName(other),
               kFile, __LINE__);
    return RSCPCTAB_NONE;
  }
  // A longest character of 1 gives one, of 2 gives two, and any other length gives none.
  if (maxln == 1) return one;
  if (maxln == 2) return two;
  noShortcut("rscpNoShortCutConversion (%.*s->%.*s): %s = %d in  [%s:%d]", PAIR(obj), maxln_name, maxln, kFile,
             __LINE__);
  return RSCPCTAB_NONE;
}

// The compact form differs only in the spaces after the colons; both are recorded at location 275.
int settingsError(const rscpCObj_t *obj, bool compact, int line) {
  char p[160];
  if (compact)
    snprintf(p, sizeof p, "(%.*s->%.*s): ctrl:%s, own:%s, meth:%s, drop:%s", PAIR(obj), SETTINGS(obj));
  else
    snprintf(p, sizeof p, "(%.*s->%.*s): ctrl: %s, own: %s, meth: %s, drop: %s", PAIR(obj), SETTINGS(obj));
  return record(RSCPEINVAL, 275, line, "no shortcut conversion table", "CP9", p);
}

// An entry the export cannot use; `index` big-endian in `width` bytes.
int entryError(const rscpCObj_t *obj, uint32_t index, int width, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
int entryError(const rscpCObj_t *obj, uint32_t index, int width, int line, const char *fmt, ...) {
  unsigned char b[4];
  // Big-endian: index 0x8140 with width 2 gives bytes 81 40; width 1 keeps only the low byte.
  for (int k = 0; k < width; ++k) b[k] = static_cast<unsigned char>(index >> (8 * (width - 1 - k)));
  char shown[64];
  show_bytes(shown, sizeof shown, b, width);
  char pair[16], detail[120];
  snprintf(pair, sizeof pair, "(%.*s->%.*s): ", PAIR(obj));
  va_list ap;
  va_start(ap, fmt);
  int n = snprintf(detail, sizeof detail, "%s", pair);
  // The detail starts with the code page pair and continues with the caller's text.
  vsnprintf(detail + n, sizeof detail - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
  return record(RSCPENOCONV, 276, line, "no shortcut conversion table", "CP9", shown, detail);
}

bool cacheUsable() {
  int state = rscpgs__get_h_ccc_state();
  // Only these three states allow the tables to be read.
  return state == RSCPMC_INITIALIZED || state == RSCPMC_WRONG_VERSION || state == RSCPMC_REINITIALIZE;
}

int notInitialized() { return record(RSCPEINTERN, 274, __LINE__, "CCC not initialized", "F34"); }

// The cache's tables of a current object, read inside the conversion
// guard; every table is checked against the block before it is read.
class Tables {
 public:
  Tables() = default;
  Tables(const Tables &) = delete;
  Tables &operator=(const Tables &) = delete;
  // The guard is left only when enter took it.
  ~Tables() {
    if (held_) rscpgo__guard_out();
  }

  int enter(rscpCObj_t *obj) {
    if (!cacheUsable()) return notInitialized();
    // Reactivation may bind the object to a new generation; the guard is then taken, and the
    // tables are used only if the object's timestamp still equals the current reorganisation
    // version; otherwise the guard is released and the loop retries, up to 1000 times before
    // RSCPEBUSY.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      int rc = rscpcra__reactivate(obj);
      if (rc != 0) return rc;
      rscpgi__guard_in();
      if (obj->timestamp == static_cast<uint32_t>(rscpgrv__get_reorg_version())) {
        held_ = true;
        const rscpCCC_t *h = rscpccc__header();
        base_ = rscpmpGet();
        length_ = h->length;
        // Blocks of 128 code points covering max_uchar: 0x110000 gives 8704.
        blocks_ = (h->max_uchar + 127) / 128;
        return 0;
      }
      rscpgo__guard_out();
    }
    return record(RSCPEBUSY, 277, __LINE__, "CCC keeps changing under the conversion", "CQ4");
  }

  const uint32_t *t1(uint32_t n) const {
    // Table 0 never exists; table n occupies bytes n to n+1 times RSCPMC_T1_SIZE and must end
    // inside the cache.
    if (n == 0 || (static_cast<uint64_t>(n) + 1) * RSCPMC_T1_SIZE > length_) return nullptr;
    return reinterpret_cast<const uint32_t *>(base_ + static_cast<size_t>(n) * RSCPMC_T1_SIZE);
  }
  // The output table's entry for a block; false when it lies outside.
  bool t2(uint32_t pos, uint32_t block, uint16_t *v) const {
    // The whole output table of blocks_ 16-bit entries must lie inside the cache, not only the
    // entry read.
    if (pos == 0 || block >= blocks_ || static_cast<uint64_t>(pos) + blocks_ * 2ull > length_) return false;
    *v = reinterpret_cast<const uint16_t *>(base_ + pos)[block];
    return true;
  }
  const uint32_t *t3(uint32_t n) const {
    // Unlike T1, number 0 is allowed here.
    if ((static_cast<uint64_t>(n) + 1) * RSCPMC_T3_SIZE > length_) return nullptr;
    return reinterpret_cast<const uint32_t *>(base_ + static_cast<size_t>(n) * RSCPMC_T3_SIZE);
  }

  // A character entry of the input side whose output is one or two bytes
  // (directly or by the fixed two-byte rules) as the entry holding those
  // bytes: the form the T1 shortcut gives it. Any other entry as it is.
  uint32_t withOutputBytes(const rscpCObj_t *obj, uint32_t e) const {
    if (e >> 29 != kKindChar) return e;
    // The length field is carried into the converted entry.
    uint32_t ch = e & 0xFFFFFF, len = e & 0x1F000000u;
    auto two = [&](uint32_t b1, uint32_t b2) { return kKindTwo << 29 | len | (b1 & 0xFF) << 8 | (b2 & 0xFF); };
    // Rule 10 puts the character's high byte first and rule 14 its low byte, so 0x1234 gives 12 34
    // or 34 12; any other rule leaves the entry as it is.
    auto rule = [&](uint32_t r) {
      if (r == 10) return two(ch >> 8, ch);
      if (r == 14) return two(ch, ch >> 8);
      return e;
    };
    uint16_t v = 0;
    if (!t2(obj->out_no, ch >> 7, &v)) return e;
    // A T2 value from 0x4000 to 0x5FFF gives one rule for the whole block; from 0x8000 on, its low
    // 15 bits name a T3 table; any other value leaves the entry as it is.
    if (v >= 0x4000 && v <= 0x5FFF) return rule(v & 0x7F);
    if (v < 0x8000) return e;
    const uint32_t *t = t3(v & 0x7FFF);
    if (t == nullptr) return e;
    uint32_t w = t[ch & 0x7F];
    // A T3 entry with its top bit set holds a rule; otherwise its top byte counts the output
    // bytes.
    if (w & 0x80000000u) return rule(w & 0x7F);
    if (w >> 24 == 1) return kKindOne << 29 | len | ((w >> 16) & 0xFF);
    if (w >> 24 == 2) return two(w >> 16, w >> 8);
    return e;
  }

  // The output of unit or code point u: 0 no counterpart, 1 or 2 bytes in
  // *bytes (first byte high); -1 an unusable entry (recorded).
  int output(const rscpCObj_t *obj, uint32_t u, int width, unsigned *bytes) const {
    uint16_t v = 0;
    // A block outside the table, or a T2 value below 0x2000, means no counterpart.
    if (!t2(obj->out_no, u >> 7, &v) || v < 0x2000) return 0;
    if (v >= 0x4000 && v <= 0x5FFF && (v & 0x7F) == kRuleNone) return 0;
    // Kinds 1 and 3 by v >> 13, and block rules other than kRuleNone, are unusable.
    if (v < 0x8000) {
      entryError(obj, u, width, __LINE__, "kind of T2 entry %u", static_cast<unsigned>(v >> 13));
      return -1;
    }
    const uint32_t *t = t3(v & 0x7FFF);
    if (t == nullptr) {
      entryError(obj, u, width, __LINE__, "kind of T2 entry %u", static_cast<unsigned>(v >> 13));
      return -1;
    }
    uint32_t e = t[u & 0x7F];
    if (e & 0x80000000u) {
      if ((e & 0x7F) == static_cast<uint32_t>(kRuleNone)) return 0;
      entryError(obj, u, width, __LINE__, "inv. rule: %s", rscpnor__name_outrule(static_cast<int>(e & 0x7F)));
      return -1;
    }
    // The top byte counts output bytes: 0x02A1B200 gives the two bytes 0xA1B2, and 0x01410000
    // gives the one byte 0x41.
    int n = static_cast<int>(e >> 24);
    if (n == 0) return 0;
    if (n == 1) {
      *bytes = (e >> 16) & 0xFF;
      return 1;
    }
    if (n == 2) {
      *bytes = (e >> 8) & 0xFFFF;
      return 2;
    }
    entryError(obj, u, width, __LINE__, "char output length %d", n);
    return -1;
  }

  // The output rule of a supplementary code point: 13 or 16, else 0.
  int surrogateRule(const rscpCObj_t *obj, uint32_t cp) const {
    uint16_t v = 0;
    // Gives 0 when the block lies outside T2 and -1 when no rule is held; otherwise any rule
    // value, which the caller checks against 13 and 16.
    if (!t2(obj->out_no, cp >> 7, &v)) return 0;
    if (v >= 0x4000 && v <= 0x5FFF) return v & 0x7F;
    if (v < 0x8000) return -1;
    const uint32_t *t = t3(v & 0x7FFF);
    if (t == nullptr || (t[cp & 0x7F] & 0x80000000u) == 0) return -1;
    return static_cast<int>(t[cp & 0x7F] & 0x7F);
  }

 private:
  // held_ tells the destructor whether to leave the guard; the others describe the cache memory as
  // read in enter.
  bool held_ = false;
  const char *base_ = nullptr;
  uint32_t length_ = 0, blocks_ = 0;
};

// The substitution character in the output's byte order.
int substUnit(rscpCObj_t *obj, uint16_t *unit) {
  // Room for two bytes only; the unit keeps them in output order, and bytes the encoder did not
  // write stay 0.
  unsigned char b[4] = {0, 0, 0, 0};
  unsigned char *at = b;
  int rc = rscpCEncodeU4(obj, &at, b + 2, obj->subst_code_U4);
  memcpy(unit, b, 2);
  return rc;
}

// The common start of the byte-input exports: the settings, the
// substitution unit, the tables entered. 0 or the code.
int startByteInput(rscpCObj_t *obj, bool compact, uint16_t *subst, Tables *tb) {
  // Order: settings (method 4 only), cache state, substitution unit, and then the tables, so a
  // failure before the last step holds no guard.
  if (obj->method != 4 || !shortcutSettings(obj)) return settingsError(obj, compact, __LINE__);
  if (!cacheUsable()) return notInitialized();
  int rc = substUnit(obj, subst);
  return rc != 0 ? rc : tb->enter(obj);
}

uint16_t bytesOf(uint32_t e) {
  // High byte first in memory, so the unit as stored gives the bytes in output order: 0x1234
  // becomes 12 34.
  const unsigned char b[2] = {static_cast<unsigned char>(e >> 8), static_cast<unsigned char>(e)};
  uint16_t v;
  memcpy(&v, b, 2);
  return v;
}

}  // namespace

int rscpCGetShortCutType(rscpCObj_t *obj) {
  RscpCallTrace trace("rscpCGetShortCutType");
  // A null object gives 0 without tracing a reason.
  if (obj == nullptr) return trace.Return(0);
  int a = rscpKindiOfCP(obj->incode), b = rscpKindiOfCP(obj->outcode);
  int m = obj->method;
  // Kinds 2 and 3 are EBCDIC and ASCII in kindName's list; methods 48 and 49 give the single-byte
  // type without checking settings or the other side.
  if (a == 2 || a == 3) {
    if (m == 48 || m == 49) return trace.Return(RSCPCTAB_SB_TO_U16);
    return trace.Return(mixedType(obj, m == 4, b, b == 5 || b == 6, "in_maxln", obj->in_maxln, RSCPCTAB_SB_TO_U16,
                                  RSCPCTAB_DB_TO_U16, "  "));
  }
  // Two UTF-16 sides: the same byte order gives RSCPCTAB_U16_SAME, and different byte orders give
  // RSCPCTAB_U16_SWAP.
  if ((a == 5 || a == 6) && (b == 5 || b == 6)) return trace.Return(a == b ? RSCPCTAB_U16_SAME : RSCPCTAB_U16_SWAP);
  // UTF-16 input needs method 33 or 35 and an EBCDIC or ASCII output.
  if (a == 5 || a == 6)
    return trace.Return(mixedType(obj, m == 33 || m == 35, b, b == 2 || b == 3, "out_maxln", obj->out_maxln,
                                  RSCPCTAB_U16_TO_SB, RSCPCTAB_U16_TO_DB, " "));
  noShortcut("rscpNoShortCutConversion (%.*s->%.*s ): in_cp_kind = %s in  [%s:%d]", PAIR(obj), kindName(a), kFile,
             __LINE__);
  return trace.Return(RSCPCTAB_NONE);
}

int rscpCGetSingleByte2UnicodeTab(rscpCObj_t *obj, uint16_t tab[256]) {
  RscpCallTrace trace("rscpCGetSingleByte2UnicodeTab");
  // Methods 48 and 49 need no cache: bytes below 128 map to themselves and all others to the
  // substitution character, each encoded in output order.
  if (obj->method == 48 || obj->method == 49) {
    for (uint32_t v = 0; v < 256; ++v) {
      unsigned char b[4] = {0, 0, 0, 0};
      unsigned char *at = b;
      int rc = rscpCEncodeU4(obj, &at, b + 2, v < 128 ? v : obj->subst_code_U4);
      if (rc != 0) return trace.Return(rc);
      memcpy(&tab[v], b, 2);
    }
    return trace.Return(0);
  }
  uint16_t subst = 0;
  Tables tb;
  int rc = startByteInput(obj, true, &subst, &tb);
  if (rc != 0) return trace.Return(rc);
  const uint32_t *root = tb.t1(obj->in_no);
  for (uint32_t v = 0; v < 256; ++v) {
    // A missing root table gives an all-ones entry, which then fails as an unusable kind.
    uint32_t e = root != nullptr ? tb.withOutputBytes(obj, root[v]) : 0xFFFFFFFFu;
    // Only two-byte outputs, and empty entries that take the substitution unit, are accepted; any
    // other entry fails the whole export.
    if (e >> 29 == kKindTwo)
      tab[v] = bytesOf(e);
    else if (e == 0)
      tab[v] = subst;
    else
      return trace.Return(entryError(obj, v, 1, __LINE__, "kind of T1 entry %u", e >> 29));
  }
  return trace.Return(0);
}

int rscpCGetDoubleByte2UnicodeTab(rscpCObj_t *obj, unsigned char kinds[256], uint16_t first[256],
                                  uint32_t second[RSCPCTAB_DB_SECOND], int *lead_count, uint16_t lone[256]) {
  RscpCallTrace trace("rscpCGetDoubleByte2UnicodeTab");
  uint16_t subst = 0;
  Tables tb;
  int rc = startByteInput(obj, false, &subst, &tb);
  if (rc != 0) return trace.Return(rc);
  *lead_count = 0;
  const uint32_t *root = tb.t1(obj->in_no);
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t e = root != nullptr ? tb.withOutputBytes(obj, root[v]) : 0xFFFFFFFFu;
    // lone stays the substitution unit unless the byte is a lead byte that is also a character by
    // itself.
    lone[v] = subst;
    // In kinds, 0 means no character, 1 a character by itself stored in first, and 2 a lead byte
    // whose 256 second-byte results start in second at the index stored in first.
    if (e == 0) {
      kinds[v] = 0;
      first[v] = subst;
      continue;
    }
    if (e >> 29 == kKindTwo) {
      kinds[v] = 1;
      first[v] = bytesOf(e);
      continue;
    }
    const uint32_t *sub = e >> 29 == kKindNext ? tb.t1(e & 0xFFFFFF) : nullptr;
    if (sub == nullptr) return trace.Return(entryError(obj, v, 1, __LINE__, "kind of T1 entry %u", e >> 29));
    kinds[v] = 2;
    // Each lead byte takes the next 256 entries of second, so the third lead byte found starts at
    // 512.
    uint32_t start = static_cast<uint32_t>(*lead_count) * 256;
    first[v] = static_cast<uint16_t>(start);
    ++*lead_count;
    for (uint32_t t = 0; t < 256; ++t) {
      uint32_t w = tb.withOutputBytes(obj, sub[t]);
      unsigned char m[4] = {0, 0, 0, 0};
      uint32_t index = v << 8 | t;
      if (w == 0) {
        memcpy(m, &subst, 2);
      } else if ((w >> 29 & 3) != 1) {
        return trace.Return(entryError(obj, index, 2, __LINE__, "kind of T1 entry %u", w >> 29));
      } else if (w >> 29 == kKindTwo && (w >> 24 & 0x1F) == 1) {
        // The lead byte is a character by itself.
        lone[v] = bytesOf(w);
        // The slot holds 0xFFFF in memory order to mark the lead byte as standing alone.
        uint32_t alone = 0xFFFF;
        memcpy(m, &alone, 4);
      } else if (w >> 29 == kKindTwo) {
        m[0] = static_cast<unsigned char>(w >> 8);
        m[1] = static_cast<unsigned char>(w);
      } else {
        // A code point that did not reduce to bytes becomes a surrogate pair: 0x1F600 gives high
        // 0xD83D and low 0xDE00.
        uint32_t cp = w & 0x1FFFFF;
        int rule = tb.surrogateRule(obj, cp);
        if (rule < 0) return trace.Return(entryError(obj, index, 2, __LINE__, "kind of T2 entry %u", 0u));
        if ((rule != 13 && rule != 16) || cp < 0x10000 || cp > 0x10FFFF)
          return trace.Return(entryError(obj, index, 2, __LINE__, "inv. rule: %s", rscpnor__name_outrule(rule)));
        uint32_t c = cp - 0x10000, hi = 0xD800 + (c >> 10), lo = 0xDC00 + (c & 0x3FF);
        // Rule 13 writes the low surrogate and then the high one, each high byte first (DE 00 D8
        // 3D); rule 16 writes each low byte first (00 DE 3D D8).
        bool high_first = rule == 13;
        m[0] = static_cast<unsigned char>(high_first ? lo >> 8 : lo);
        m[1] = static_cast<unsigned char>(high_first ? lo : lo >> 8);
        m[2] = static_cast<unsigned char>(high_first ? hi >> 8 : hi);
        m[3] = static_cast<unsigned char>(high_first ? hi : hi >> 8);
      }
      memcpy(&second[start + t], m, 4);
    }
  }
  return trace.Return(0);
}

int rscpCGetUnicode2SingleByteTab(rscpCObj_t *obj, unsigned char tab[65536], int *end) {
  RscpCallTrace trace("rscpCGetUnicode2SingleByteTab");
  if ((obj->method != 33 && obj->method != 35) || !shortcutSettings(obj))
    return trace.Return(settingsError(obj, false, __LINE__));
  Tables tb;
  int rc = tb.enter(obj);
  if (rc != 0) return trace.Return(rc);
  // Only the low byte of the substitution code is used.
  unsigned char subst = static_cast<unsigned char>(obj->subst_code);
  for (uint32_t u = 0; u < 0x10000; ++u) {
    unsigned bytes = 0;
    // Width 2 shows the unit as two bytes in a recorded error.
    int n = tb.output(obj, u, 2, &bytes);
    // output has already recorded the unusable entry.
    if (n < 0) return trace.Return(RSCPENOCONV);
    // A two-byte output fails the whole export.
    if (n == 2) return trace.Return(entryError(obj, u, 2, __LINE__, "char output length %d", n));
    tab[u] = n == 1 ? static_cast<unsigned char>(bytes) : subst;
    // end becomes one past the last unit with a counterpart, so a last mapped 0x20AC gives 0x20AD;
    // end is left untouched when no unit has one.
    if (n == 1) *end = static_cast<int>(u) + 1;
  }
  return trace.Return(0);
}

int rscpCGetUnicode2DoubleByteTab(rscpCObj_t *obj, uint16_t first[65536], uint16_t supp[RSCPCTAB_SUPP], int *groups) {
  RscpCallTrace trace("rscpCGetUnicode2DoubleByteTab");
  if ((obj->method != 33 && obj->method != 35) || !shortcutSettings(obj))
    return trace.Return(settingsError(obj, false, __LINE__));
  Tables tb;
  int rc = tb.enter(obj);
  if (rc != 0) return trace.Return(rc);
  uint16_t subst = obj->subst_code;
  // 0 no counterpart, 1 one, -1 an error (recorded).
  auto slot = [&](uint32_t u, int width, uint16_t *to) {
    unsigned bytes = 0;
    int n = tb.output(obj, u, width, &bytes);
    if (n < 0) return -1;
    *to = n == 0 ? subst : static_cast<uint16_t>(bytes);
    return n == 0 ? 0 : 1;
  };
  // The first pass covers every BMP unit; the surrogate slots are overwritten below.
  for (uint32_t u = 0; u < 0x10000; ++u)
    if (slot(u, 2, &first[u]) < 0) return trace.Return(RSCPENOCONV);
  int g = 0, shared = -1;
  // Each high surrogate covers RSCPCTAB_GROUP code points from 0x10000 + (hs - 0xD800) *
  // RSCPCTAB_GROUP, and its slot in first becomes a group number into supp.
  for (uint32_t hs = 0xD800; hs <= 0xDBFF; ++hs) {
    first[hs] = static_cast<uint16_t>(g);
    bool any = false;
    for (uint32_t k = 0; k < RSCPCTAB_GROUP; ++k) {
      uint32_t cp = 0x10000 + (hs - 0xD800) * RSCPCTAB_GROUP + k;
      // Always written at slot g; when g does not advance, the next group overwrites this slot.
      int r = slot(cp, 3, &supp[static_cast<size_t>(g) * RSCPCTAB_GROUP + k]);
      if (r < 0) return trace.Return(RSCPENOCONV);
      // groups ends one past the last group with a counterpart, so a shared empty group that comes
      // after it is not counted.
      if (r == 1) {
        any = true;
        *groups = g + 1;
      }
    }
    // A group with any counterpart gets its own slot; the first empty group gets a slot of
    // substitution codes that all later empty groups share.
    if (any) {
      ++g;
    } else if (shared < 0) {
      shared = g++;
    } else {
      first[hs] = static_cast<uint16_t>(shared);
    }
  }
  return trace.Return(0);
}
