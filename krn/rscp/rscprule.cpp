// Encoding rules of the code page loader.
#include "krn/rscp/rscprule.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flat/kuvcoding.h"
#include "krn/rscp/nlsjcnv.h"
#include "krn/rscp/rscpdl.h"
#include "krn/rscp/rscperr.h"
#include "krn/rscp/rscpicon.h"
#include "krn/rscp/rscpmi.h"
#include "krn/rscp/rscpml.h"

// Handed to rscpe__error as the source identifier by each error record this file makes.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscprule.cpp#1 $ , withTHREAD_SAFE";

// The records are read in place from the cache header's rule_info slots, so any change to the
// fields that alters this size stops compilation.
static_assert(sizeof(rscpRangeRule_t) == 108, "range rule record");

namespace {

// Table name given to every entry function for ordinary rules; kIso marks the entries of ISO-2022
// groups and their escape sequences.
const char kRule[] = "TCPSRULE";
const char kIso[] = "ISO-2022";

// Callers use -1 to skip a character or to stop reading at it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What one rule application works on.
struct Load {
  // Load types up to 10 build the input table through t1, higher ones the output table through t2;
  // ApplyRule also checks the type for the slot a rule may fill.
  int load_type;
  rscpCCCDir_t *entry;
  uint32_t *t1;
  uint16_t *t2;
  int mode;
  int over_out;
  int over_in;
  int copy;
  bool input() const { return load_type <= 10; }
  // Explicit codes replace what is there as the row allows. (The table calls
  // for four or more bytes and for input replace only with 1, so the row's
  // flag is handed on as it is.)
  int explicitOut() const { return over_out; }
  int explicitIn() const { return over_in; }
  // -1 while no ISO-2022 group has been marked in the entry's low ten flag bits, else 0; it is
  // passed on as the prefix of explicit input entries.
  int prefix() const { return (entry->flags & 0x3FF) == 0 ? -1 : 0; }
  bool admits(uint32_t c) const { return rscplcf__cp_filter(mode, c); }
  // Nothing is counted for zero characters; the drop rule passes false, which hands 0 instead of
  // 127 to the counter.
  void count(int n, bool raise_max) const {
    if (n > 0) rscplcc__count_chars(load_type, entry, n, raise_max ? 127 : 0);
  }
};

// Output: the rule entry, else (place taken) the explicit bytes.
int outRule(const Load &l, uint32_t c, int rule, int param, int n, const unsigned char *b) {
  // The rule entry is tried first; only RSCPEUNIQ with explicit bytes falls back to them, and n ==
  // 0 returns RSCPEUNIQ as it is. For n == 2 the four-code entry gets b[0], b[1], 0, 0.
  int rc = rscpeor__enter_out_rule(l.t2, kRule, static_cast<int>(c), rule, param, l.over_out, l.copy);
  if (rc != RSCPEUNIQ || n == 0) return rc;
  if (n == 1) return rscpeo1__enter_out_1code(l.t2, kRule, static_cast<int>(c), b[0], l.explicitOut(), l.copy);
  return rscpeo4__enter_out_4code(l.t2, kRule, static_cast<int>(c), n, b[0], b[1], n > 2 ? b[2] : 0, n > 3 ? b[3] : 0,
                                  l.explicitOut(), l.copy);
}

int outExplicit(const Load &l, uint32_t c, int n, const unsigned char *b) {
  // Up to four bytes go in zero-padded as a four-code entry; longer strings go through the
  // 126-code entry.
  if (n > 4) return rscpeo6__enter_out_126code(l.t2, kRule, static_cast<int>(c), n, b, l.explicitOut(), l.copy);
  return rscpeo4__enter_out_4code(l.t2, kRule, static_cast<int>(c), n, b[0], n > 1 ? b[1] : 0, n > 2 ? b[2] : 0,
                                  n > 3 ? b[3] : 0, l.explicitOut(), l.copy);
}

int inRule(const Load &l, int rule, int attr, int len, const unsigned char *b) {
  return rscpeir__enter_in_rule(l.t1, kRule, l.copy, rule, attr, len, b, l.over_in, 1, -1);
}

void put16(unsigned char *b, uint32_t v, bool big) {
  big ? KuvPutBe16(b, static_cast<uint16_t>(v)) : KuvPutLe16(b, static_cast<uint16_t>(v));
}

void put32(unsigned char *b, uint32_t v, bool big) { big ? KuvPutBe32(b, v) : KuvPutLe32(b, v); }

// Continuation bytes are filled from the last one backwards, six bits each, and the remaining high
// bits join the lead byte. Example: c = 0xE9, n = 2 gives b[1] = 0x80 | 0x29 = 0xA9, then c = 3
// and b[0] = 0xC3. For n = 1, lead[1] is 0, so the byte is c itself.
void utf8(uint32_t c, unsigned char *b, int n) {
  static const unsigned char lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (int i = n - 1; i > 0; --i, c >>= 6) b[i] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  b[0] = static_cast<unsigned char>(lead[n] | c);
}

// Once an area is exhausted the load is undone: going on would only build
// into space that is given back.
bool overflowed() { return rscpccc__header()->overflow != 0; }

// Output of the Unicode forms (rules 10 to 16): each part enters all its
// characters; the result is that of the last entry, the count all enumerated.
template <typename Next>
int outPart(const Load &l, int *count, int rule, int n, Next next) {
  // rc keeps only the last entry's code, and count includes failing entries. A failure without
  // overflow, for example a place already taken, does not stop the enumeration.
  int rc = 0;
  uint32_t c;
  unsigned char b[4];
  while (next(&c, b)) {
    rc = outRule(l, c, rule, 0, n, b);
    ++*count;
    if (rc != 0 && overflowed()) break;
  }
  return rc;
}

int outUnicodeForm(const Load &l, int rule, int *count) {
  rscpIterCp_t it;
  switch (rule) {
    case 10:
    case 14:
      rscp__IterUCS2Start(&it);
      return outPart(l, count, rule, 2, [&](uint32_t *c, unsigned char *b) {
        if (!rscp__IterUCS2Next(&it, c)) return 0;
        // Rules 10 and 11 write big-endian units, rules 14 and 15 little-endian ones.
        put16(b, *c, rule == 10);
        return 1;
      });
    case 11:
    case 15:
      rscp__IterUTF32bStart(&it);
      return outPart(l, count, rule, 4, [&](uint32_t *c, unsigned char *b) {
        if (!rscp__IterUTF32bNext(&it, c)) return 0;
        put32(b, *c, rule == 11);
        return 1;
      });
    case 12: {
      // The single-byte part covers 0x20 to 0x7E under rule 12; the table below then enters two-,
      // three- and four-byte UTF-8 under rules 50, 51 and 52. Code points 0x80 to 0x9F fall in no
      // part.
      uint32_t c = 0x20;
      int rc = outPart(l, count, 12, 1, [&](uint32_t *code, unsigned char *b) {
        if (c > 0x7E) return 0;
        *code = c;
        b[0] = static_cast<unsigned char>(c++);
        return 1;
      });
      static const struct {
        uint32_t first, last;
        int rule, n;
      } kParts[3] = {{0xA0, 0x7FF, 50, 2}, {0x800, 0xFFFF, 51, 3}, {0x10000, 0x10FFFF, 52, 4}};
      for (const auto &p : kParts) {
        // A later part is skipped only when the previous part ended with a failure and the cache
        // reports overflow.
        if (rc != 0 && overflowed()) break;
        c = p.first;
        rc = outPart(l, count, p.rule, p.n, [&](uint32_t *code, unsigned char *b) {
          if (c > p.last) return 0;
          *code = c;
          utf8(c++, b, p.n);
          return 1;
        });
      }
      return rc;
    }
    case 13:
    case 16: {
      // Units from the two-byte iterator go in under the UCS-2 rule of the same byte order (10 or
      // 14); that part's result is discarded, and only the surrogate pair part decides rc.
      bool big = rule == 13;
      rscp__IterUTF16_2bStart(&it);
      outPart(l, count, big ? 10 : 14, 2, [&](uint32_t *c, unsigned char *b) {
        if (!rscp__IterUTF16_2bNext(&it, c)) return 0;
        put16(b, *c, big);
        return 1;
      });
      rscp__IterUTF16_4bStart(&it);
      return outPart(l, count, rule, 4, [&](uint32_t *c, unsigned char *b) {
        if (!rscp__IterUTF16_4bNext(&it, c, b)) return 0;
        // For the little-endian form the iterator's bytes are swapped within each two-byte unit,
        // so the high surrogate still comes first.
        if (!big) {
          unsigned char t = b[0];
          b[0] = b[1];
          b[1] = t;
          t = b[2];
          b[2] = b[3];
          b[3] = t;
        }
        return 1;
      });
    }
    default:
      return 0;
  }
}

// Input of the Unicode forms: each part stops at its first failing entry.
int inUnicodeForm(const Load &l, int rule, int *count) {
  int rc = 0;
  unsigned char b[4];
  rscpIterCp_t it;
  uint32_t c;
  // A failure stops only the current part's loop. Once a failure coincides with overflow, every
  // later entry is refused, whatever part it belongs to.
  auto enter = [&](int r, int len) {
    if (rc != 0 && overflowed()) return false;
    rc = inRule(l, r, 0, len, b);
    ++*count;
    return rc == 0;
  };
  switch (rule) {
    case 10:
    case 14:
      rscp__IterUCS2Start(&it);
      while (rscp__IterUCS2Next(&it, &c)) {
        put16(b, c, rule == 10);
        if (!enter(rule, 2)) break;
      }
      return rc;
    case 11:
    case 15:
      rscp__IterUTF32bStart(&it);
      while (rscp__IterUTF32bNext(&it, &c)) {
        put32(b, c, rule == 11);
        if (!enter(rule, 4)) break;
      }
      return rc;
    case 12: {
      for (int b0 = 0x20; b0 <= 0x7E; ++b0) {
        b[0] = static_cast<unsigned char>(b0);
        if (!enter(12, 1)) break;
      }
      bool ok = true;
      // Two-byte sequences: lead bytes 0xC2 to 0xDF with any continuation byte, 1920 entries under
      // rule 50. ok is reset before each part so that one failing part does not hide the next.
      for (int b0 = 0xC2; b0 <= 0xDF && ok; ++b0)
        for (int b1 = 0x80; b1 <= 0xBF && ok; ++b1) {
          b[0] = static_cast<unsigned char>(b0);
          b[1] = static_cast<unsigned char>(b1);
          ok = enter(50, 2);
        }
      ok = true;
      // After 0xE0 the second byte starts at 0xA0, which keeps out the overlong forms below
      // U+0800.
      for (int b0 = 0xE0; b0 <= 0xEF && ok; ++b0)
        for (int b1 = b0 == 0xE0 ? 0xA0 : 0x80; b1 <= 0xBF && ok; ++b1)
          for (int b2 = 0x80; b2 <= 0xBF && ok; ++b2) {
            b[0] = static_cast<unsigned char>(b0);
            b[1] = static_cast<unsigned char>(b1);
            b[2] = static_cast<unsigned char>(b2);
            ok = enter(51, 3);
          }
      ok = true;
      // After 0xF0 the second byte starts at 0x90, and after 0xF4 it ends at 0x8F. This limits the
      // sequences to U+10000 through U+10FFFF.
      for (int b0 = 0xF0; b0 <= 0xF4 && ok; ++b0)
        for (int b1 = b0 == 0xF0 ? 0x90 : 0x80; b1 <= (b0 == 0xF4 ? 0x8F : 0xBF) && ok; ++b1)
          for (int b2 = 0x80; b2 <= 0xBF && ok; ++b2)
            for (int b3 = 0x80; b3 <= 0xBF && ok; ++b3) {
              b[0] = static_cast<unsigned char>(b0);
              b[1] = static_cast<unsigned char>(b1);
              b[2] = static_cast<unsigned char>(b2);
              b[3] = static_cast<unsigned char>(b3);
              ok = enter(52, 4);
            }
      return rc;
    }
    case 13:
    case 16: {
      bool big = rule == 13;
      rscp__IterUTF16_2bStart(&it);
      while (rscp__IterUTF16_2bNext(&it, &c)) {
        put16(b, c, big);
        if (!enter(big ? 10 : 14, 2)) break;
      }
      // High surrogate unit, then low surrogate unit, in the form's byte order.
      int hi = big ? 0 : 1, lo = big ? 1 : 0;
      bool ok = true;
      // The pairs are enumerated by byte rather than by code point: 4 × 256 × 4 × 256 = 1,048,576
      // entries, each four bytes long.
      for (int h = 0xD8; h <= 0xDB && ok; ++h)
        for (int x = 0; x <= 0xFF && ok; ++x)
          for (int l2 = 0xDC; l2 <= 0xDF && ok; ++l2)
            for (int y = 0; y <= 0xFF && ok; ++y) {
              b[hi] = static_cast<unsigned char>(h);
              b[lo] = static_cast<unsigned char>(x);
              b[2 + hi] = static_cast<unsigned char>(l2);
              b[2 + lo] = static_cast<unsigned char>(y);
              ok = enter(rule, 4);
            }
      return rc;
    }
    default:
      return 0;
  }
}

// The icon forms of rules 53 to 57 in input.
int iconInput(int rule, const char name[2], unsigned char *b) {
  // Builds the bytes of an icon from the intro bytes and the two name characters. Rule 53 uses
  // big-endian 16-bit units and 54 little-endian ones; 56 uses big-endian 32-bit units and 57
  // little-endian ones. The length is returned, and 0 for any other rule.
  unsigned char i1 = rscpIcon2IntroB1, i2 = rscpIcon2IntroB2;
  unsigned char c1 = static_cast<unsigned char>(name[0]), c2 = static_cast<unsigned char>(name[1]);
  switch (rule) {
    case 53: {
      const unsigned char v[6] = {i1, i2, 0, c1, 0, c2};
      memcpy(b, v, 6);
      return 6;
    }
    case 54: {
      const unsigned char v[6] = {i2, i1, c1, 0, c2, 0};
      memcpy(b, v, 6);
      return 6;
    }
    case 56: {
      const unsigned char v[12] = {0, 0, i1, i2, 0, 0, 0, c1, 0, 0, 0, c2};
      memcpy(b, v, 12);
      return 12;
    }
    case 57: {
      const unsigned char v[12] = {i2, i1, 0, 0, c1, 0, 0, 0, c2, 0, 0, 0};
      memcpy(b, v, 12);
      return 12;
    }
    default:
      return 0;
  }
}

int iconRule(const Load &l, int rule, const rscpF5Rule_t *r, int *count) {
  rscpIterIcon_t it;
  uint32_t c;
  int rc = 0;
  // Rules 40 to 46 take their byte strings from the attribute iterator, as explicit entries in
  // either direction. Both directions stop at the first failure.
  if (rule <= 46) {
    rscp__IterIconAttrStart(&it, 0, rule, r->attr1, rscpf5_rule_len1(r), r->attr2, rscpf5_rule_len2(r));
    unsigned char buf[32];
    int len = 0;
    for (;;) {
      // Clearing the buffer keeps a shorter string from carrying the bytes of the one before it.
      memset(buf, 0, sizeof buf);
      if (!rscp__IterIconAttrNext(&it, &c, buf, sizeof buf, &len)) break;
      ++*count;
      rc = l.input() ? rscpei6__enter_in_126code(l.t1, kRule, static_cast<int>(c), l.copy, len, buf,
                                                 l.explicitIn(), l.prefix())
                     : outExplicit(l, c, len, buf);
      if (rc != 0) break;
    }
    return rc;
  }
  if (rule == 55) {
    unsigned char b[5];
    rscp__IterIconUtf8Start(&it, 0);
    while (rscp__IterIconUtf8Next(&it, &c, b)) {
      ++*count;
      // In output, rule 55 enters a rule entry with no explicit fallback, and a failure does not
      // stop the loop. Input enters the iterator's five bytes and stops at the first failure.
      rc = l.input() ? inRule(l, 55, 0, 5, b) : outRule(l, c, 55, 0, 0, nullptr);
      if (l.input() && rc != 0) break;
    }
    return rc;
  }
  char name[2];
  unsigned char b[12];
  rscp__IterIconStart(&it, 0);
  // The remaining icon rules, 53, 54, 56 and 57, follow the same pattern: input enters the bytes
  // built by iconInput, and output enters a plain rule entry.
  while (rscp__IterIconNext(&it, &c, name)) {
    ++*count;
    if (l.input()) {
      rc = inRule(l, rule, 0, iconInput(rule, name, b), b);
      if (rc != 0) break;
    } else {
      rc = outRule(l, c, rule, 0, 0, nullptr);
    }
  }
  return rc;
}

int rangeRule(const Load &l, const rscpF5Rule_t *r, int *count) {
  unsigned char first_b[4], spare[4], low[4], high[4];
  int n = 0;
  uint32_t first = 0, last = 0;
  int l1 = rscpf5_rule_len1(r), l2 = rscpf5_rule_len2(r);
  rscpgra__getRangeAttr(r->attr1, l1, r->attr2, l2, first_b, spare, low, high, &n, &first, &last);
  int index = 0;
  // The record is taken or refreshed even when no bytes were read. A full record table ends the
  // rule here, before anything is entered.
  int rc = prepareXMLRule(r->attr1, l1, r->attr2, l2, first, last, n, first_b, low, high, &index);
  if (rc != 0) return rc;
  if (n < 1) return 0;
  // Ranges that span more than 100 code points are entered as rule 68 with the record index, and
  // the bytes are computed from the record. Smaller ranges get explicit bytes for each character.
  // Example: 0x10000 to 0x10FFFF uses the rule; 0x80 to 0xA0, a span of 32, uses explicit bytes.
  bool by_rule = last > first && last - first > 100;
  rscpIterXML_t it;
  rscp__IterXMLRangeStart(&it, first, last, n, first_b, low, high);
  uint32_t c;
  unsigned char b[4] = {0, 0, 0, 0};
  while (rscp__IterXMLRangeNext(&it, &c, &b[0], &b[1], &b[2], &b[3])) {
    // Characters that the mode filters out are neither counted nor entered.
    if (!l.admits(c)) continue;
    ++*count;
    if (l.input()) {
      if (by_rule) {
        rc = inRule(l, 68, index, n, b);
      } else {
        rc = rscpei6__enter_in_126code(l.t1, kRule, static_cast<int>(c), l.copy, n, b, l.explicitIn(), l.prefix());
        if (rc != 0) fprintf(stderr, "%s.%d: l_rc = %d\n", "rscpdl", 4345, rc);
      }
    } else {
      rc = by_rule ? outRule(l, c, 68, index, n, b) : outExplicit(l, c, n, b);
    }
    if (rc != 0) break;
  }
  return rc;
}

int dropRule(const Load &l, const rscpF5Rule_t *r, int *count) {
  if (l.input()) return 0;
  uint32_t first = 0, last = 0;
  rscpgra2__getRangeAttr2(r->attr1, rscpf5_rule_len1(r), r->attr2, rscpf5_rule_len2(r), &first, &last);
  int rc = 0;
  // Without the cap at 0xFFFFFF, a last value of 0xFFFFFFFF would wrap c around and never end the
  // loop.
  for (uint32_t c = first; c <= last && c <= 0xFFFFFF; ++c) {
    if (!l.admits(c)) continue;
    ++*count;
    rc = rscpeor__enter_out_rule(l.t2, kRule, static_cast<int>(c), 72, 0, l.over_out, l.copy);
    if (rc != 0) break;
  }
  return rc;
}

// Every rule but the ISO-2022 groups.
int ApplyRule(const Load &l, const rscpF5Rule_t *r) {
  int rule = rscpf5_rule_number(r);
  // Unicode forms are entered only in load types 5, 6, 21 and 22, and icons only in 9, 10, 25 and
  // 26. Any other combination, and any unknown rule number, returns 0 without counting.
  bool plain_slot = l.load_type == 5 || l.load_type == 6 || l.load_type == 21 || l.load_type == 22;
  bool own_slot = l.load_type == 9 || l.load_type == 10 || l.load_type == 25 || l.load_type == 26;
  int count = 0;
  int rc = 0;
  if (rule >= 10 && rule <= 16) {
    if (!plain_slot) return 0;
    rc = l.input() ? inUnicodeForm(l, rule, &count) : outUnicodeForm(l, rule, &count);
  } else if ((rule >= 40 && rule <= 46) || (rule >= 53 && rule <= 57)) {
    if (!own_slot) return 0;
    rc = iconRule(l, rule, r, &count);
  } else if (rule == 68) {
    rc = rangeRule(l, r, &count);
  } else if (rule == 72) {
    rc = dropRule(l, r, &count);
  } else {
    return 0;
  }
  // Counting happens before the result is checked, so a failed rule still counts the characters it
  // enumerated.
  l.count(count, rule != 72);
  // Output failures are traced in two lines and then returned like any other result.
  if (rc != 0 && !l.input()) {
    char line[96];
    int n = snprintf(line, sizeof line, "rscpdl(%d): rule %d(%.*s,%.*s)", 5415, rule, rscpf5_rule_len1(r),
                     r->attr1, rscpf5_rule_len2(r), r->attr2);
    rscptf1__trace_function(line, n);
    n = snprintf(line, sizeof line, "rscpdl(%d): l_rc == %d but ignored.", 5422, rc);
    rscptf1__trace_function(line, n);
  }
  return rc;
}

int recordAttr(int number, const char *text, const rscpCCCDir_t *entry, int l1, int l2, const char *map) {
  char p[80];
  // The map is right-justified in six places from five characters. Example: l1 = 3, l2 = 4, code
  // page "1100" and map "ABCDE" give "TCPSRULE&ATTR1/2&3/4&1100, ABCDE&".
  snprintf(p, sizeof p, "TCPSRULE&ATTR1/2&%d/%d&%*.*s,%*.*s&", l1, l2, 4, 4, entry->cp, 6, 5, map);
  return rscpe__error(RSCPENOCONV, 'C', -1, kWhat, number, __LINE__, text, "F5L", p, -1, nullptr, 0);
}

// Records an element error of an ISO-2022 group; a rollback cannot be ignored.
int recordElement(int rc, int location, const char *text, const char *key, const char *param) {
  // The returned code is that of the first record, even when the second record is made.
  int got = rscpe__error(rc, 'C', -1, kWhat, location, __LINE__, text, key, param, -1, nullptr, 0);
  if (got == RSCPEROLLBACK)
    rscpe__error(RSCPEROLLBACK, 'C', -1, kWhat, location, __LINE__, "Tryed to ignore a rollback", "F26", nullptr,
                 0, nullptr, 0);
  return got;
}

int escapeSequences(const Load &l) {
  // Bit i of the low ten flag bits marks group i. The first loop enters every marked group's start
  // sequence, attribute i + 1, and its back sequence, attribute 0, without a prefix.
  int groups = l.entry->flags & 0x3FF;
  auto enter = [&](int ix, int prefix) {
    int sl = 0, bl = 0;
    const char *s = nullptr, *b = nullptr;
    if (!get2022ByIx(ix, &sl, &s, &bl, &b)) return RSCPEINTERN;
    int rc = sl > 0 ? rscpeir__enter_in_rule(l.t1, kIso, l.copy, 71, ix + 1, sl,
                                             reinterpret_cast<const unsigned char *>(s), l.over_in, 0, prefix)
                    : 0;
    if (rc == 0 && bl > 0)
      rc = rscpeir__enter_in_rule(l.t1, kIso, l.copy, 71, 0, bl, reinterpret_cast<const unsigned char *>(b),
                                  l.over_in, 0, prefix);
    return rc;
  };
  for (int i = 0; i < RSCPMC_2022_PAIRS; ++i)
    if (groups & (1 << i)) {
      int rc = enter(i, 0);
      if (rc != 0) return rc;
    }
  // Each marked group k then enters all marked groups again, with prefix k. That is the same
  // prefix, ix + 1, that iso2022Rule gives the characters of group ix. Example: groups 0 and 2
  // give prefixes 0, 1 and 3, six entries of each sequence.
  for (int k = 1; k <= RSCPMC_2022_PAIRS; ++k) {
    if ((groups & (1 << (k - 1))) == 0) continue;
    for (int j = 0; j < RSCPMC_2022_PAIRS; ++j)
      if (groups & (1 << j)) {
        int rc = enter(j, k);
        if (rc != 0) return rc;
      }
  }
  return 0;
}

int iso2022Rule(const Load &l, const rscpF5Rule_t *r) {
  int sjis = 0, euc = 0;
  rscpIso2022Seqs_t seqs;
  char map[5];
  int rc = rscppia__parse_iso2022_attr(l.entry, r->attr1, rscpf5_rule_len1(r), r->attr2, rscpf5_rule_len2(r),
                                       &sjis, &euc, &seqs, map);
  if (rc != 0) return rc;
  // An unknown pair of sequences is added and then looked up again; if the lookup still fails, the
  // result is RSCPEINTERN.
  int ix = get2022IxBy2022(seqs.strt_len, seqs.strt, seqs.back_len, seqs.back);
  if (ix < 0) {
    rc = add2022WithoutSema(seqs.strt_len, seqs.strt, seqs.back_len, seqs.back);
    if (rc != 0) return rc;
    ix = get2022IxBy2022(seqs.strt_len, seqs.strt, seqs.back_len, seqs.back);
    if (ix < 0) return RSCPEINTERN;
  }
  // This is read before the bit is set. The group stays marked even when the map turns out empty,
  // and even when prepending t1 fails.
  bool first_group = (l.entry->flags & 0x3FF) == 0;
  l.entry->flags = static_cast<uint16_t>(l.entry->flags | (1u << ix));
  if (l.input() && first_group) {
    // The position of t1 among the pool's table-sized blocks, taken from its offset to
    // rscpmpGet(). A zero from the prepend ends the rule with RSCPETOOLONG.
    int root = static_cast<int>((reinterpret_cast<char *>(l.t1) - rscpmpGet()) / RSCPMC_T1_SIZE);
    if (rscpp1__prepend_t1(root) == 0) return RSCPETOOLONG;
  }
  const rscpF5Seg_t *seg = rscpf5gsr_get_f5_segment_raw(map);
  const rscpF5Map_t *m =
      seg != nullptr && (seg->kind & 3) == RSCPF5_SEG_MAP ? static_cast<const rscpF5Map_t *>(seg->contents) : nullptr;
  // A group whose map is missing or empty enters nothing; what this load
  // built so far stays.
  if (m == nullptr || (m->n_spt1 <= 0 && m->n_spt2 <= 0)) return 0;
  int result = 0;
  int count = 0;
  // Characters of group ix carry prefix ix + 1, matching the prefixes that escapeSequences enters.
  int prefix = ix + 1;
  char p[64];
  auto element = [&](uint32_t c, const unsigned char *b, int n) {
    int e = 0;
    if (l.input()) {
      e = rscpei6__enter_in_126code(l.t1, kIso, static_cast<int>(c), l.copy, n, b, l.over_in, prefix);
      if (e == 0) ++count;
    } else {
      // Two bytes are packed high byte first; for example, {0x30, 0x21} gives 0x3021. Output uses
      // rule 73 + ix for one byte and 58 + ix for two.
      int param = n == 1 ? b[0] : b[0] << 8 | b[1];
      e = rscpeor__enter_out_rule(l.t2, kIso, static_cast<int>(c), (n == 1 ? 73 : 58) + ix, param, l.over_out,
                                  l.copy);
      // RSCPENOOBJ is neither counted nor an error; RSCPEUNIQ is counted and also not an error.
      // Other codes are recorded, and result keeps the last one.
      if (e != RSCPENOOBJ) ++count;
      if (e == RSCPENOOBJ || e == RSCPEUNIQ) {
        e = 0;
      } else if (e != 0) {
        snprintf(p, sizeof p, "%.4s", l.entry->cp);
        recordElement(e, 37, "rscpeor__enter_out_rule problem", "F5L", p);
      }
    }
    if (e != 0) result = e;
  };
  // spt1 entries are four bytes wide and hold the single code byte at offset 3. spt2 entries are
  // eight bytes wide and hold the two bytes at offsets 3 and 4. Each read is counted, including
  // filtered ones.
  for (int i = 0; i < m->n_spt1; ++i) {
    const unsigned char *e = m->spt1 + 4 * i;
    rscpitrc__incr_table_read_counter(14);
    uint32_t c = rscpf5_cp24le(e);
    if (!l.admits(c)) continue;
    // A single byte under an unshift keyword is recorded as an error but entered all the same.
    if (sjis || euc) {
      snprintf(p, sizeof p, "TCPSPTS&MBLEN&%*.*s&%06lX&", 5, 5, map, static_cast<unsigned long>(c));
      recordElement(RSCPENOCONV, 52, "rscpeor__enter_out_rule unshift only 2 bytes", "CPU", p);
    }
    element(c, e + 3, 1);
  }
  for (int i = 0; i < m->n_spt2; ++i) {
    const unsigned char *e = m->spt2 + 8 * i;
    rscpitrc__incr_table_read_counter(14);
    uint32_t c = rscpf5_cp24le(e);
    if (!l.admits(c)) continue;
    unsigned char b[2] = {e[3], e[4]};
    // With unsj, lead bytes above 0xEF are skipped and the others are converted by nls_sjis_jis.
    // With uneuc, 0x80 is taken off each byte.
    if (sjis) {
      if (b[0] > 0xEF) continue;
      nls_sjis_jis(&b[0], &b[1]);
    } else if (euc) {
      b[0] = static_cast<unsigned char>(b[0] - 0x80);
      b[1] = static_cast<unsigned char>(b[1] - 0x80);
    }
    element(c, b, 2);
  }
  l.count(count, true);
  // In input the element errors are not returned; the result is that of the escape sequences.
  return l.input() ? escapeSequences(l) : result;
}

}  // namespace

rscpRangeRule_t *rscprr__range_rule(int index) {
  rscpCCC_t *h = rscpccc__header();
  // Null without a cache header, or for an index outside 0 to RSCPRULE_RANGES - 1.
  if (h == nullptr || index < 0 || index >= RSCPRULE_RANGES) return nullptr;
  return reinterpret_cast<rscpRangeRule_t *>(h->rule_info[index]);
}

int ApplyRuleF5(int load_type, rscpCCCDir_t *entry, const rscpF5Rule_t *rule, uint32_t *t1, uint16_t *t2,
                int mode, int over_out, int over_in, int copy) {
  Load l{load_type, entry, t1, t2, mode, over_out, over_in, copy};
  int number = rscpf5_rule_number(rule);
  // Rules 2, 58 and 73 are the ISO-2022 groups; every other number goes to ApplyRule.
  if (number == 2 || number == 58 || number == 73) return iso2022Rule(l, rule);
  return ApplyRule(l, rule);
}

int rscppia__parse_iso2022_attr(const rscpCCCDir_t *entry, const char *a1, int l1, const char *a2, int l2,
                                int *sjis, int *euc, rscpIso2022Seqs_t *seqs, char map[5]) {
  *sjis = *euc = 0;
  // The outputs are cleared first, so even a failing parse leaves empty sequences and a blank map.
  memset(seqs, 0, sizeof *seqs);
  memset(map, ' ', 5);
  if (l1 < 0) l1 = 0;
  if (l2 < 0) l2 = 0;
  if (l1 > RSCPF5_ATTR_LEN) l1 = RSCPF5_ATTR_LEN;
  if (l2 > RSCPF5_ATTR_LEN) l2 = RSCPF5_ATTR_LEN;
  char text[2 * RSCPF5_ATTR_LEN + 2];
  int n = 0;
  memcpy(text, a1, static_cast<size_t>(l1));
  n = l1;
  auto sep = [](char c) { return c == ' ' || c == ','; };
  // A blank joins the attributes unless the first fills its field or either side of the seam is
  // already a blank or comma. Example: "JISX1,unsj,1B2442" and "1B2842" become one text with four
  // words.
  if (l1 < RSCPF5_ATTR_LEN && l1 > 0 && l2 > 0 && !sep(a1[l1 - 1]) && !sep(a2[0])) text[n++] = ' ';
  memcpy(text + n, a2, static_cast<size_t>(l2));
  n += l2;
  // The words.
  struct Word {
    const char *p;
    int len;
  } words[8];
  int count = 0;
  bool too_many = false;
  for (int i = 0; i < n;) {
    while (i < n && sep(text[i])) ++i;
    if (i >= n) break;
    int start = i;
    while (i < n && !sep(text[i])) ++i;
    // Only eight words are kept; any beyond them are dropped without notice.
    if (count < 8) words[count++] = {text + start, i - start};
  }
  auto keyword = [&](const Word &w) {
    auto is = [&](const char *k) { return w.len == static_cast<int>(strlen(k)) && memcmp(w.p, k, w.len) == 0; };
    if (is("unsj") || is("UNSJ")) return 1;
    if (is("uneuc") || is("UNEUC")) return 2;
    return 0;
  };
  int rc = 0;
  char mapname[6] = "     ";
  int at = 0;
  // The first word is the map name, cut to five characters and recorded as an error when longer.
  // An optional keyword may come before each sequence.
  if (at < count) {
    const Word &w = words[at++];
    if (w.len > 5) rc = recordAttr(42, "STRT-BACK-rule: segment name too long", entry, l1, l2, mapname);
    memcpy(mapname, w.p, static_cast<size_t>(w.len > 5 ? 5 : w.len));
  }
  int flags_seen[2] = {0, 0};
  auto flag = [&]() {
    if (at < count) {
      int k = keyword(words[at]);
      if (k != 0) {
        ++at;
        flags_seen[k - 1] = 1;
      }
    }
  };
  auto sequence = [&](char *dst, int *len) {
    if (at >= count) return;
    const Word &w = words[at++];
    int digits = 0;
    // Only hexadecimal digits count, and other characters are skipped. More than 21 digits are
    // refused and leave the length at 0.
    for (int i = 0; i < w.len; ++i) digits += hexValue(w.p[i]) >= 0;
    if (digits > 21) {
      rc = recordAttr(41, "STRT-BACK-rule: sequence too long", entry, l1, l2, mapname);
      return;
    }
    // Digits are paired into bytes, so "1B2842" gives 1B 28 42 with length 3. An odd last digit is
    // dropped, as are bytes beyond RSCPMC_2022_LEN.
    int high = -1;
    *len = 0;
    for (int i = 0; i < w.len; ++i) {
      int d = hexValue(w.p[i]);
      if (d < 0) continue;
      if (high < 0) {
        high = d;
      } else if (*len < RSCPMC_2022_LEN) {
        dst[(*len)++] = static_cast<char>(high << 4 | d);
        high = -1;
      }
    }
  };
  flag();
  sequence(seqs->strt, &seqs->strt_len);
  flag();
  sequence(seqs->back, &seqs->back_len);
  // Errors are recorded one after another, and rc keeps the last. The outputs are filled anyway.
  if (at < count) too_many = true;
  if (too_many) rc = recordAttr(39, "STRT-BACK-rule: too many words", entry, l1, l2, mapname);
  if (flags_seen[0] && flags_seen[1])
    rc = recordAttr(40, "STRT-BACK-rule: Don't un-shift twice", entry, l1, l2, mapname);
  *sjis = flags_seen[0];
  *euc = flags_seen[1];
  memcpy(map, mapname, 5);
  return rc;
}

int rscpgra__getRangeAttr(const char *a1, int l1, const char *a2, int l2, unsigned char first_bytes[4],
                          unsigned char spare[4], unsigned char lowest[4], unsigned char highest[4], int *n,
                          uint32_t *first, uint32_t *last) {
  memset(first_bytes, 0, 4);
  memset(spare, 0, 4);
  memset(lowest, 0, 4);
  memset(highest, 0, 4);
  *n = 0;
  *first = *last = 0;
  int at = 0;
  // Reads at most six hexadecimal digits, then skips one ';' or ','. Example:
  // "10000;10FFFF;90308130" gives first 0x10000, last 0x10FFFF, and the bytes 90 30 81 30 with n =
  // 4.
  auto number = [&](const char *s, int len) {
    uint32_t v = 0;
    for (int k = 0; k < 6 && at < len && hexValue(s[at]) >= 0; ++k) v = v << 4 | static_cast<uint32_t>(hexValue(s[at++]));
    if (at < len && (s[at] == ';' || s[at] == ',')) ++at;
    return v;
  };
  // Pairs stop at a blank or at the first character that is not a pair of hex digits. Pairs beyond
  // max are passed over without being stored.
  auto pairs = [&](const char *s, int len, unsigned char *dst, int max) {
    int count = 0;
    while (at + 1 < len && s[at] != ' ' && hexValue(s[at]) >= 0 && hexValue(s[at + 1]) >= 0) {
      if (count < max) dst[count] = static_cast<unsigned char>(hexValue(s[at]) << 4 | hexValue(s[at + 1]));
      ++count;
      at += 2;
    }
    return count < max ? count : max;
  };
  *first = number(a1, l1);
  *last = number(a1, l1);
  *n = pairs(a1, l1, first_bytes, 4);
  // The second attribute gives the lowest and then the highest bytes, as many as the first bytes
  // had, separated by one ';' or ','.
  at = 0;
  pairs(a2, l2, lowest, *n);
  if (at < l2 && (a2[at] == ';' || a2[at] == ',')) ++at;
  pairs(a2, l2, highest, *n);
  return 0;
}

int rscpgra2__getRangeAttr2(const char *a1, int l1, const char *a2, int l2, uint32_t *first, uint32_t *last) {
  char t[RSCPF5_ATTR_LEN + 1];
  auto read = [&](const char *s, int len) {
    if (len < 0) len = 0;
    if (len > RSCPF5_ATTR_LEN) len = RSCPF5_ATTR_LEN;
    memcpy(t, s, static_cast<size_t>(len));
    t[len] = '\0';
    // Each text is cut to its field length; text that does not start as a hexadecimal number reads
    // as 0.
    return static_cast<uint32_t>(strtol(t, nullptr, 16));
  };
  *first = read(a1, l1);
  *last = read(a2, l2);
  return 0;
}

int prepareXMLRule(const char *a1, int l1, const char *a2, int l2, uint32_t first, uint32_t last, int n,
                   const unsigned char first_bytes[4], const unsigned char lowest[4], const unsigned char highest[4],
                   int *index) {
  rscpCCC_t *h = rscpccc__header();
  *index = -1;
  if (h == nullptr) return RSCPEINTERN;
  if (l1 < 0) l1 = 0;
  if (l2 < 0) l2 = 0;
  if (l1 > RSCPF5_ATTR_LEN) l1 = RSCPF5_ATTR_LEN;
  if (l2 > RSCPF5_ATTR_LEN) l2 = RSCPF5_ATTR_LEN;
  // The count is clamped so that a damaged header cannot lead to a search past the table.
  uint32_t count = h->ruleInfo_count < RSCPRULE_RANGES ? h->ruleInfo_count : RSCPRULE_RANGES;
  rscpRangeRule_t *rec = nullptr;
  for (uint32_t i = 0; i < count && rec == nullptr; ++i) {
    rscpRangeRule_t *r = rscprr__range_rule(static_cast<int>(i));
    if (r->attr1_len == l1 && r->attr2_len == l2 && memcmp(r->attr1, a1, static_cast<size_t>(l1)) == 0 &&
        memcmp(r->attr2, a2, static_cast<size_t>(l2)) == 0) {
      rec = r;
      *index = static_cast<int>(i);
    }
  }
  if (rec == nullptr) {
    // A full table refuses: reusing a record would change the conversions
    // of tables already built with it.
    if (count >= RSCPRULE_RANGES) {
      char p[32];
      snprintf(p, sizeof p, "ruleInfo_count&%d&", RSCPRULE_RANGES);
      return rscpe__error(RSCPETOOLONG, 'C', -1, kWhat, 60, __LINE__, "Too many range rules in CCC", "F1A", p, -1,
                          nullptr, 0);
    }
    *index = static_cast<int>(count);
    rec = rscprr__range_rule(*index);
    h->ruleInfo_count = count + 1;
  }
  // A matched record is rewritten as well, so its values always follow the latest call.
  memset(rec, 0, sizeof *rec);
  memcpy(rec->attr1, a1, static_cast<size_t>(l1));
  rec->attr1_len = static_cast<uint8_t>(l1);
  memcpy(rec->attr2, a2, static_cast<size_t>(l2));
  rec->attr2_len = static_cast<uint8_t>(l2);
  if (n < 0) n = 0;
  if (n > 4) n = 4;
  rec->first = first;
  rec->last = last;
  rec->n = n;
  int64_t offset = 0;
  uint32_t weight = 1;
  // Weights are built from the last byte backwards: each weight is the product of the sizes after
  // it. Example: lowest 81 30 81 30 and highest FE 39 FE 39 give sizes 126, 10, 126, 10 and
  // weights 12600, 1260, 10, 1.
  for (int j = n - 1; j >= 0; --j) {
    rec->first_bytes[j] = first_bytes[j];
    rec->lowest[j] = lowest[j];
    rec->highest[j] = highest[j];
    rec->size[j] = static_cast<uint32_t>(highest[j] - lowest[j] + 1);
    rec->weight[j] = weight;
    offset += static_cast<int64_t>(first_bytes[j] - lowest[j]) * weight;
    weight *= rec->size[j];
  }
  // With those weights, first bytes 90 30 81 30 give an offset of 15 × 12600 = 189000, so first
  // 0x10000 yields base 65536 − 189000 = −123464. Decoding c = 0x10000 then gives (c − base) /
  // 12600 = 15, which is byte 0x81 + 15 = 0x90.
  rec->base = static_cast<int32_t>(static_cast<int64_t>(first) - offset);
  return 0;
}

long rscph6tb__hex6_to_bin(const char *text) {
  char t[7];
  memcpy(t, text, 6);
  t[6] = '\0';
  // Both the "U" and the character after it become '0'; for example, "U+20AC" reads as 0x20AC.
  if (t[0] == 'U') {
    fprintf(stderr, "rscpdl,%d  [%-6.6s]\n", 7006, text);
    t[0] = t[1] = '0';
  }
  long v = 0;
  // A character that is not a hex digit still takes a place, as digit 0. For example, "12 4AB"
  // reads as 0x1204AB. Exactly six characters are read.
  for (int i = 0; i < 6; ++i) {
    int d = hexValue(t[i]);
    v = v << 4 | (d < 0 ? 0 : d);
  }
  return v;
}
