// Character encoding and rule functions.
#include "krn/rscp/rscpenc.h"

#include <stdio.h>
#include <string.h>

#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpicon.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpmi.h"
#include "krn/rscp/rscpmm.h"

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpenc.cpp#1 $ , withTHREAD_SAFE";

namespace {

// Finds the character map inside the shared table area at the header's offset and reports its
// highest index through *highest. With no header, or an offset of 0, it yields null and a highest
// index of 0, so callers must check for null before reading entries.
const unsigned char *kuvMap(uint32_t *highest) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr || h->tcp01_map_pos == 0) {
    *highest = 0;
    return nullptr;
  }
  *highest = h->tcp01_mappings;
  return reinterpret_cast<const unsigned char *>(rscpmpGet()) + h->tcp01_map_pos;
}

// Each entry is three bytes, high byte first, at offset 3*n. For example, n=2 reads bytes 6 to 8,
// and bytes 00 30 42 give 0x3042. The caller keeps n within the highest index.
uint32_t mapEntry(const unsigned char *map, uint32_t n) {
  const unsigned char *e = map + 3 * n;
  return static_cast<uint32_t>(e[0]) << 16 | static_cast<uint32_t>(e[1]) << 8 | e[2];
}

// The ISO-2022 writers: `value` holds n bytes, high first.
int designated(rscpCObj_t *obj, unsigned char *start, unsigned char **cursor, unsigned char *end, int k,
               unsigned value, int n) {
  // Fetches the start sequence s (sl bytes) and the end sequence b (bl bytes) for index k. A
  // failed lookup is reported as an internal error before anything is written.
  int sl = 0, bl = 0;
  const char *s = nullptr, *b = nullptr;
  if (!get2022ByIx(k, &sl, &s, &bl, &b)) return RSCPEINTERN;
  // Four bits of obj->iso2022 hold the previous index plus one, so 0 means nothing has been
  // written yet.
  unsigned last = (obj->iso2022 >> RSCPC_OUT_2022_LAST_SHIFT) & 0xF;
  unsigned char *at = *cursor;
  bool need_start = true;
  if (last != 0) {
    int pl = 0, ql = 0;
    const char *p = nullptr, *q = nullptr;
    // When the output already ends with the previous run's end sequence, that sequence is
    // overwritten. If the index is the same, the start sequence is skipped as well, so adjacent
    // characters share one run. The start check keeps the step back inside this buffer.
    if (get2022ByIx(static_cast<int>(last) - 1, &pl, &p, &ql, &q) && *cursor - start >= ql &&
        memcmp(*cursor - ql, q, static_cast<size_t>(ql)) == 0) {
      at = *cursor - ql;
      need_start = static_cast<int>(last) - 1 != k;
    }
  }
  // With the same index, sl=3, bl=3 and n=2, need is 0+2+3=5 bytes, counted from the reused
  // position. If they do not fit, nothing is written and the cursor stays where it was.
  ptrdiff_t need = (need_start ? sl : 0) + n + bl;
  if (end - at < need) return RSCPETOOLONG;
  if (need_start) {
    memcpy(at, s, static_cast<size_t>(sl));
    at += sl;
  }
  for (int i = n - 1; i >= 0; --i) *at++ = static_cast<unsigned char>(value >> (8 * i));
  memcpy(at, b, static_cast<size_t>(bl));
  *cursor = at + bl;
  // Records k+1 so that the next call can find and reuse this run's end sequence.
  obj->iso2022 = (obj->iso2022 & ~(0xFu << RSCPC_OUT_2022_LAST_SHIFT)) |
                 static_cast<uint32_t>(k + 1) << RSCPC_OUT_2022_LAST_SHIFT;
  return 0;
}

}  // namespace

// Plain exported forms of the two map helpers.
const unsigned char *rscpkm__kuv_map(uint32_t *highest) { return kuvMap(highest); }
uint32_t rscpkme__map_entry(const unsigned char *map, uint32_t n) { return mapEntry(map, n); }

// Returns 0 and reports an error when there is no map or kuv lies past the highest index.
// rscpCEncodeKuv treats a 0 result as failure.
uint32_t KUV_to_U4(uint16_t kuv) {
  uint32_t highest = 0;
  const unsigned char *map = kuvMap(&highest);
  if (map == nullptr || kuv > highest) {
    char p[64];
    snprintf(p, sizeof p, "KUVchar %ld > %ld (TCP01mapMax)", static_cast<long>(kuv), static_cast<long>(highest));
    rscpe__error(RSCPENOCONV, 'C', -1, kWhat, 1, __LINE__, "character number out of range", "F40", p, -1, nullptr,
                 0);
    return 0;
  }
  return mapEntry(map, kuv);
}

// Searches every entry from 0 to the highest index and returns the first that matches. It returns
// 0 when there is no map or no match.
uint16_t U4_to_KUV(uint32_t c) {
  uint32_t highest = 0;
  const unsigned char *map = kuvMap(&highest);
  if (map == nullptr) return 0;
  for (uint32_t n = 0; n <= highest; ++n)
    if (mapEntry(map, n) == c) return static_cast<uint16_t>(n);
  return 0;
}

// Prints the length and then at most the first 10 bytes in hex, stopping once text is full. For
// example, len=3 with bytes 41 42 43 gives "len=3,data=414243".
void show_bytes(char *text, size_t size, const unsigned char *bytes, int len) {
  if (size == 0) return;
  int at = snprintf(text, size, "len=%d,data=", len);
  for (int i = 0; i < len && i < 10 && at >= 0 && static_cast<size_t>(at) < size; ++i)
    at += snprintf(text + at, size - static_cast<size_t>(at), "%02x", bytes[i]);
}

// Writes c as n digits in mixed radix, starting from c-base. Byte j is quotient+lowest[j] and the
// remainder carries on, so the last byte acts as weight 1. Returns 1 when the room is too small, 2
// when c is below base, 3 when it is above last and 4 when n is outside 1..4. Example: n=2, base
// 0x100, weight[0]=94, lowest 0x21 and 0x21, and c=0x100+100 give d=100, then 0x22, then 0x27.
int XMLRuleOut(const rscpRangeRule_t *rec, uint32_t c, unsigned char *out, int *written, int room) {
  int n = rec->n;
  if (room < n) return 1;
  if (static_cast<int64_t>(c) < rec->base) return 2;
  if (c > rec->last) return 3;
  if (n < 1 || n > 4) return 4;
  uint32_t d = static_cast<uint32_t>(static_cast<int64_t>(c) - rec->base);
  for (int j = 0; j < n - 1; ++j) {
    out[j] = static_cast<unsigned char>(d / rec->weight[j] + rec->lowest[j]);
    d %= rec->weight[j];
  }
  out[n - 1] = static_cast<unsigned char>(d + rec->lowest[n - 1]);
  *written = n;
  return 0;
}

// Reverses XMLRuleOut. Each byte must lie within lowest[j]..highest[j], and the weighted sum is
// added to base. The round trip matches XMLRuleOut when the last weight is 1. For example, bytes
// 0x22 0x27 give 0x100+94+6. Returns 1 for a byte out of range or n above 4, 5 for n below 1, and
// 3 or 4 when the sum falls outside first..last.
int XMLRuleIn(const rscpRangeRule_t *rec, uint32_t *c, const unsigned char *in) {
  if (rec->n > 4) return 1;
  if (rec->n < 1) return 5;
  int64_t v = rec->base;
  for (int j = 0; j < rec->n; ++j) {
    if (in[j] < rec->lowest[j] || in[j] > rec->highest[j]) return 1;
    v += static_cast<int64_t>(in[j] - rec->lowest[j]) * rec->weight[j];
  }
  if (v < static_cast<int64_t>(rec->first)) return 3;
  if (v > static_cast<int64_t>(rec->last)) return 4;
  *c = static_cast<uint32_t>(v);
  return 0;
}

// Rules 58 to 67 select designation indexes 0 to 9 and write the low two bytes of v.
int JIS__to__l_out(rscpCObj_t *obj, unsigned char *start, unsigned char **cursor, unsigned char *end, int rule,
                   unsigned v) {
  return designated(obj, start, cursor, end, rule - 58, v & 0xFFFF, 2);
}

// Rules 73 to 82 select designation indexes 0 to 9 and write the low byte of v.
int S1B__to__l_out(rscpCObj_t *obj, unsigned char *start, unsigned char **cursor, unsigned char *end, int rule,
                   unsigned v) {
  return designated(obj, start, cursor, end, rule - 73, v & 0xFF, 1);
}

// Any rule outside 53..57 returns 0 with status 0 and writes nothing. For rules 53 to 57, the six
// icon bytes are laid out per rule: as they are, byte pairs swapped, three fixed bytes plus two
// icon bytes, or each pair padded with zeros to four bytes.
int Rulebased__t1e_icon__to__l_out(uint32_t c, int rule, unsigned char **cursor, unsigned char *end, int *status) {
  *status = 0;
  if (rule < 53 || rule > 57) return 0;
  const rscpIconBytes_t *icon = rscp__GetIcon_i_bbbbbb(c);
  if (icon->length != 6) {
    fprintf(stderr, "%s(%d;%d): abort()\n", kWhat, __LINE__, icon->length);
    return rscpe__error(RSCPEINTERN, 'C', -1, kWhat, 2, __LINE__, "icon of a length other than 6", "F99", nullptr, 0,
                        nullptr, 0);
  }
  const unsigned char *b = icon->bytes;
  unsigned char form[12];
  int n = 0;
  switch (rule) {
    case 53:
      memcpy(form, b, 6);
      n = 6;
      break;
    case 54: {
      const unsigned char f[6] = {b[1], b[0], b[3], b[2], b[5], b[4]};
      memcpy(form, f, 6);
      n = 6;
      break;
    }
    case 55: {
      const unsigned char f[5] = {0xEF, 0xA3, 0xBD, b[3], b[5]};
      memcpy(form, f, 5);
      n = 5;
      break;
    }
    case 56: {
      const unsigned char f[12] = {0, 0, b[0], b[1], 0, 0, b[2], b[3], 0, 0, b[4], b[5]};
      memcpy(form, f, 12);
      n = 12;
      break;
    }
    default: {
      const unsigned char f[12] = {b[1], b[0], 0, 0, b[3], b[2], 0, 0, b[5], b[4], 0, 0};
      memcpy(form, f, 12);
      n = 12;
      break;
    }
  }
  // When there is no room, status 1 is set, nothing is written and 0 is returned. The caller turns
  // this into its own buffer-full report.
  if (end - *cursor < n) {
    *status = 1;
    return 0;
  }
  memcpy(*cursor, form, static_cast<size_t>(n));
  *cursor += n;
  return 0;
}

// The encoder.

namespace {

// Each text parameter that is given is passed with length -1, and each absent one with length 0.
int encodeFail(int rc, int location, int line, const char *text, const char *key, const char *p1 = nullptr,
               const char *p2 = nullptr) {
  return rscpe__error(rc, 'C', -1, kWhat, location, line, text, key, p1, p1 != nullptr ? -1 : 0, p2,
                      p2 != nullptr ? -1 : 0);
}

int full(int want, ptrdiff_t have) {
  char p[48];
  snprintf(p, sizeof p, "want&%d&must&%d&", want, static_cast<int>(have));
  return encodeFail(RSCPETOOLONG, 10, __LINE__, "char code longer than output buffer", "F42", p);
}

int notPossible(const rscpCObj_t *obj, uint32_t c) {
  char cp[8], p[24];
  snprintf(cp, sizeof cp, "%.4s", obj->outcode);
  snprintf(p, sizeof p, "&%08lx&", static_cast<unsigned long>(c));
  return encodeFail(RSCPENOCONV, 11, __LINE__, "character not possible", "CPP", cp, p);
}

// A rule no table should hold: the conversion stops, the process lives.
int inconsistent(const char *what, int rule) {
  fprintf(stderr, "%s: rule id = %d\n", kWhat, rule);
  char p[32];
  snprintf(p, sizeof p, "%s&%d&", what, rule);
  return encodeFail(RSCPEINTERN, 12, __LINE__, "inconsistent rule in output table", "CQ4", p);
}

// Writes all n bytes or none. A short buffer is reported with the wanted and available sizes.
int put(unsigned char **cursor, unsigned char *end, const unsigned char *b, int n) {
  if (end - *cursor < n) return full(n, end - *cursor);
  memcpy(*cursor, b, static_cast<size_t>(n));
  *cursor += n;
  return 0;
}

// The fixed forms of rules 10 to 16 and 50 to 52; -1 for another rule.
int fixedForm(int rule, uint32_t c, unsigned char *b) {
  auto be = [&](uint32_t v, int n, int at) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
  };
  auto le = [&](uint32_t v, int n, int at) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  // v is only used by the surrogate-pair rules. For example, c=0x1F600 gives v=0xF600, a high unit
  // of 0xD800+0x3D=0xD83D and a low unit of 0xDC00+0x200=0xDE00.
  uint32_t v = c - 0x10000;
  switch (rule) {
    case 10:
      be(c, 2, 0);
      return 2;
    case 11:
      be(c, 4, 0);
      return 4;
    case 12:
      b[0] = static_cast<unsigned char>(c & 0x7F);
      return 1;
    case 13:
      be(0xD800 + ((v >> 10) & 0x3FF), 2, 0);
      be(0xDC00 + (v & 0x3FF), 2, 2);
      return 4;
    case 14:
      le(c, 2, 0);
      return 2;
    case 15:
      le(c, 4, 0);
      return 4;
    case 16:
      le(0xD800 + ((v >> 10) & 0x3FF), 2, 0);
      le(0xDC00 + (v & 0x3FF), 2, 2);
      return 4;
    case 50:
    case 51:
    case 52: {
      // Rules 50 to 52 give 2 to 4 bytes. Six bits go into each trailing byte, and the rest go
      // under the lead bits. For example, rule 50 with c=0xE9 gives C3 A9.
      int n = rule - 48;
      static const unsigned char lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
      uint32_t x = c;
      for (int i = n - 1; i > 0; --i, x >>= 6) b[i] = static_cast<unsigned char>(0x80 | (x & 0x3F));
      b[0] = static_cast<unsigned char>(lead[n] | (x & (0xFF >> (n + 1))));
      return n;
    }
    default:
      return -1;
  }
}

// encode and noCounterpart call each other. The inner call always passes may_substitute false, so
// this recursion goes at most one level deep.
int encode(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, uint32_t c, bool may_substitute);

int noCounterpart(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, uint32_t c, bool may_substitute) {
  // Substitutes only once. It never substitutes the substitute character itself, which would
  // otherwise loop into the same failure.
  if (may_substitute && obj->use_c_subst && c != obj->subst_code_U4) {
    obj->noof_subst++;
    return encode(obj, cursor, end, obj->subst_code_U4, false);
  }
  return notPossible(obj, c);
}

// whole_block is true when the rule comes from a block entry, which covers 128 code points with a
// 6-bit param. Otherwise the rule comes from a single character entry with a 16-bit param. The
// rule families are tried in a fixed order, and anything left over counts as an inconsistent
// table.
int ruleOut(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, uint32_t c, int rule, int param,
            bool whole_block, bool may_substitute) {
  unsigned char b[16];
  int n = fixedForm(rule, c, b);
  if (n > 0) return put(cursor, end, b, n);
  if (rule >= 53 && rule <= 57) {
    int status = 0;
    int rc = Rulebased__t1e_icon__to__l_out(c, rule, cursor, end, &status);
    if (rc != 0) return rc;
    // The wanted size is only known for block rules, and per-character rules report 0.
    return status == 1 ? full(whole_block ? (rule <= 54 ? 6 : rule == 55 ? 5 : 12) : 0, end - *cursor) : 0;
  }
  if (rule == 68) {
    const rscpRangeRule_t *rec = rscprr__range_rule(param);
    if (rec == nullptr) return inconsistent("range", rule);
    int written = 0;
    int r = XMLRuleOut(rec, c, *cursor, &written, static_cast<int>(end - *cursor));
    if (r == 1) return full(0, end - *cursor);
    // A code point the record refuses: nothing written, nothing moved.
    if (r != 0) return inconsistent("range", rule);
    *cursor += written;
    return 0;
  }
  if (rule == 72) {
    // In a block, rule 72 means no counterpart. For a single character, the drop setting decides
    // what happens.
    if (whole_block) return noCounterpart(obj, cursor, end, c, may_substitute);
    int status = 0;
    int rc = Rulebased__t1e_drop__to__l_out(obj, cursor, end, &status);
    switch (status) {
      case 1:
        return notPossible(obj, c);
      case 2:
        return full(0, end - *cursor);
      case 3:
        return rc;
      default:
        return 0;
    }
  }
  // Designation rules are only valid per character, because their param carries the bytes to
  // write.
  if (!whole_block && rule >= 58 && rule <= 67) {
    int rc = JIS__to__l_out(obj, *cursor, cursor, end, rule, static_cast<unsigned>(param));
    return rc == RSCPETOOLONG ? full(0, end - *cursor) : rc;
  }
  if (!whole_block && rule >= 73 && rule <= 82) {
    int rc = S1B__to__l_out(obj, *cursor, cursor, end, rule, static_cast<unsigned>(param));
    return rc == RSCPETOOLONG ? full(0, end - *cursor) : rc;
  }
  return inconsistent(whole_block ? "T2" : "T3", rule);
}

// The lookup has two levels. The block table at out_no holds one 16-bit word per 128 code points.
// For example, c=0x3042 uses block 0x60 and then index 0x42 within the 128-entry character table
// that the word points to.
int encode(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, uint32_t c, bool may_substitute) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr || obj->out_no == 0)
    return encodeFail(RSCPENOCONV, 13, __LINE__, "missing char code param", "F38");
  if (c > h->max_uchar) {
    char p[48];
    snprintf(p, sizeof p, "UChar %08lx > %08lx (uchar_max)", static_cast<unsigned long>(c),
             static_cast<unsigned long>(h->max_uchar));
    return encodeFail(RSCPENOCONV, 14, __LINE__, "character number out of range", "F40", p);
  }
  const char *base = rscpmpGet();
  // Rounds up, so max_uchar 0x10FFFF gives 0x2200 blocks. Lookups that fall outside the area are
  // reported as inconsistent rule 0.
  uint32_t entries = (h->max_uchar + 127) / 128;
  if (c / 128 >= entries || static_cast<uint64_t>(obj->out_no) + entries * 2 > h->length)
    return inconsistent("T2", 0);
  uint16_t v = reinterpret_cast<const uint16_t *>(base + obj->out_no)[c / 128];
  // Words from 0x4000 to 0x5FFF hold a rule in bits 0 to 6 and a param in bits 7 to 12. Other
  // words below 0x8000 mean no counterpart.
  if (v >= 0x4000 && v <= 0x5FFF) return ruleOut(obj, cursor, end, c, v & 0x7F, (v >> 7) & 0x3F, true, may_substitute);
  if (v < 0x8000) return noCounterpart(obj, cursor, end, c, may_substitute);
  uint32_t t3 = v & 0x7FFF;
  if (static_cast<uint64_t>(t3 + 1) * RSCPMC_T3_SIZE > h->length) return inconsistent("T3", 0);
  uint32_t e = reinterpret_cast<const uint32_t *>(base + static_cast<size_t>(t3) * RSCPMC_T3_SIZE)[c % 128];
  // With the top bit set, the entry holds a rule in its low 7 bits and a param in bits 8 to 23.
  if (e & 0x80000000u)
    return ruleOut(obj, cursor, end, c, static_cast<int>(e & 0x7F), static_cast<int>((e >> 8) & 0xFFFF), false,
                   may_substitute);
  // The top byte is the byte count. Up to three bytes sit in the low 24 bits, starting from the
  // high end, so 0x02A4A100 writes A4 A1. Longer forms are stored at the 24-bit offset.
  int n = static_cast<int>(e >> 24);
  if (n == 0) return noCounterpart(obj, cursor, end, c, may_substitute);
  if (n <= 3) {
    const unsigned char b[3] = {static_cast<unsigned char>(e >> 16), static_cast<unsigned char>(e >> 8),
                                static_cast<unsigned char>(e)};
    return put(cursor, end, b, n);
  }
  uint32_t pos = e & 0xFFFFFF;
  if (static_cast<uint64_t>(pos) + static_cast<uint64_t>(n) > h->length) return inconsistent("T3", 0);
  return put(cursor, end, reinterpret_cast<const unsigned char *>(base + pos), n);
}

// Only these method values survive the table lookup. Any other value is left as the lookup set it.
bool keepsMethod(int m) { return (m >= 0 && m <= 3) || (m >= 12 && m <= 32) || m == 48 || m == 49; }

int initEncode(rscpCObj_t *obj, bool may_reorganise) {
  if (!obj->out_set) {
    int method = obj->method;
    // The tables are looked up only once, until out_set is set.
    int rc = lookup_convert_tables(obj, 0, 0, 1, -1);
    if (rc != 0) return rc;
    if (keepsMethod(method)) obj->method = method;
  }
  // When the table version has changed, the tables are rebuilt and looked up again, including the
  // input side only if it was already set.
  if (may_reorganise && obj->timestamp != static_cast<uint32_t>(rscpgrv__get_reorg_version())) {
    int rc = rscpcrg__reorganise(0, -1);
    if (rc == 0) rc = lookup_convert_tables(obj, 0, obj->in_no != 0, 1, -1);
    if (rc != 0) return rc;
  }
  if (obj->out_no == 0) return encodeFail(RSCPENOCONV, 15, __LINE__, "missing char code param", "F38");
  return 0;
}

}  // namespace

int rscpieu__InitEncodeU4(rscpCObj_t *obj) { return initEncode(obj, true); }

int rscpeu__EncodeU4(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, uint32_t c) {
  return encode(obj, cursor, end, c, true);
}

int rscpCEncodeKuv(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, uint16_t kuv) {
  if (obj == nullptr) return encodeFail(RSCPENOCONV, 16, __LINE__, "missing char code param", "F38");
  int state = rscpgs__get_h_ccc_state();
  if (state != RSCPMC_INITIALIZED && state != RSCPMC_WRONG_VERSION && state != RSCPMC_REINITIALIZE)
    return encodeFail(RSCPENOCONV, 17, __LINE__, "CCC not proper initialized", "F34");
  uint32_t c = KUV_to_U4(kuv);
  // KUV_to_U4 returns 0 for a failure that it has already reported.
  if (c == 0) return RSCPENOCONV;
  // Runs before the guard is taken, because initialisation may reorganise the tables.
  int rc = rscpieu__InitEncodeU4(obj);
  if (rc != 0) return rc;
  unsigned char *start = *cursor;
  rscpgi__guard_in();
  rc = rscpeu__EncodeU4(obj, cursor, end, c);
  rscpgo__guard_out();
  rscpThreadMem_t *tm = rscpgtm__get_thread_mem();
  // One input unit and every byte written are counted, even when the encoding fails partway.
  tm->pending_bytes_in += 1;
  tm->pending_bytes_out += static_cast<uint64_t>(*cursor - start);
  return rc;
}

// On entry *length is the room, and a negative value counts as none. On return it is the number of
// bytes written.
int rscpec_encode_char(unsigned char *buffer, int *length, uint16_t kuv, rscpCObj_t *obj) {
  unsigned char *cursor = buffer;
  int rc = rscpCEncodeKuv(obj, &cursor, buffer + (*length > 0 ? *length : 0), kuv);
  *length = static_cast<int>(cursor - buffer);
  return rc;
}

// Returns 0 when written, 1 on error, 2 when there is no room and 3 when neither substitution nor
// copying is set. Substitution takes priority over copying, and *rc receives the encoder code.
int write_subst_or_copy(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, const unsigned char *bad_end,
                        const unsigned char *bad_start, int *rc) {
  int code = 0;
  int answer;
  if (obj->use_c_subst) {
    // Inside the guard the tables stay valid: no reorganisation here.
    code = initEncode(obj, false);
    if (code != 0) {
      answer = 1;
    } else {
      code = encode(obj, cursor, end, obj->subst_code_U4, false);
      if (code == 0) {
        obj->noof_subst++;
        // In mode 3 one substitute is written for each bad byte, so a 3-byte bad span gives 3
        // substitutes. A failure partway leaves the earlier ones in the output.
        if (h_mbc_copy.load(std::memory_order_relaxed) == 3)
          for (const unsigned char *p = bad_start + 1; p < bad_end && code == 0; ++p)
            code = encode(obj, cursor, end, obj->subst_code_U4, false);
      }
      answer = code == 0 ? 0 : code == RSCPETOOLONG ? 2 : 1;
    }
  } else if (obj->use_1_copy) {
    ptrdiff_t n = bad_end - bad_start;
    if (end - *cursor < n) {
      answer = 2;
    } else {
      memcpy(*cursor, bad_start, static_cast<size_t>(n));
      *cursor += n;
      obj->noof_subst++;
      answer = 0;
    }
  } else {
    answer = 3;
  }
  if (rc != nullptr) *rc = code;
  return answer;
}

// The drop setting decides the outcome. 0 gives status 1 (not possible), 1 the substitute, 2
// nothing, and 3 a space. Any other value gives status 2, which the caller reports as a full
// buffer.
int Rulebased__t1e_drop__to__l_out(rscpCObj_t *obj, unsigned char **cursor, unsigned char *end, int *status) {
  uint32_t c;
  switch (obj->on_drop) {
    case 0:
      *status = 1;
      return 0;
    case 1:
      c = obj->subst_code_U4;
      break;
    case 2:
      *status = 0;
      return 0;
    case 3:
      c = 0x20;
      break;
    default:
      *status = 2;
      return 0;
  }
  int rc = initEncode(obj, false);
  if (rc != 0) {
    *status = 3;
    return rc;
  }
  // Encodes through a copy of the cursor, so the cursor only moves on success.
  unsigned char *at = *cursor;
  rc = encode(obj, &at, end, c, false);
  if (rc == 0) {
    *cursor = at;
    obj->noof_subst++;
    *status = 0;
    return 0;
  }
  *status = rc == RSCPETOOLONG ? 2 : 3;
  return rc;
}
