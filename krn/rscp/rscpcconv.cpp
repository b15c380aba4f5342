// The conversion loop: every method an activation gives, from the direct
// copy and the flat table to the table walks and the Unicode forms.
#include "krn/rscp/rscpcconv.h"

#include <stdio.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>
#include <string.h>

#include "flat/kuvcoding.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpu82r.h"
#include "krn/rscp/rscpu82w.h"
#include "krn/rscp/rscpu84r.h"
#include "krn/rscp/rscpu84w.h"
#include "krn/rscp/rscpu86r.h"
#include "krn/rscp/rscpu86w.h"
#include "krn/rscp/rscpenc.h"
#include "krn/rscp/rscpicon.h"
#include "krn/rscp/rscpllow.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpml.h"
#include "krn/rscp/rscpmm.h"
#include "krn/rscp/rscpname.h"
#include "krn/rscp/nlsjcnv.h"

static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpcconv.cpp#1 $ , withTHREAD_SAFE";

namespace {

int record(int rc, int location, int line, const char *text, const char *key, const char *p1 = nullptr,
           const char *p2 = nullptr) {
  return rscpe__error(rc, 'C', -1, kWhat, location, line, text, key, p1, p1 != nullptr ? -1 : 0, p2,
                      p2 != nullptr ? -1 : 0);
}

// Where one call stands.
struct Call {
  rscpCObj_t *obj;
  const unsigned char *i0, *i, *iend;
  unsigned char *o0, *o, *oend;
  int inlen, outlen;
  bool full = false;  // stopped on a full output

  int pair(char *p, size_t n) const {
    return snprintf(p, n, "&%*.*s&%*.*s&", 4, 4, obj->incode, 4, 4, obj->outcode);
  }
  int notConvertable(const unsigned char *bad, int n) {
    // The detail shows no byte beyond the input.
    if (n > iend - bad) n = static_cast<int>(iend - bad);
    char b[64], p[16];
    show_bytes(b, sizeof b, bad, n);
    pair(p, sizeof p);
    return record(RSCPENOCONV, 1, __LINE__, "character not convertable", "F40", b, p);
  }
  int broken(const unsigned char *frag) {
    char b[64], p[48];
    show_bytes(b, sizeof b, frag, static_cast<int>(iend - frag));
    snprintf(p, sizeof p, "&%d&%-*.*s&%-*.*s&", static_cast<int>(frag - i0), 4, 4, obj->incode, 4, 4, obj->outcode);
    return record(RSCPEUNIQ, 2, __LINE__, "input character broken", "F40", b, p);
  }
  int outputFull() {
    full = true;
    return RSCPETOOLONG;
  }
  bool room(int n) const { return oend - o >= n; }
};

int unsupported(const rscpCObj_t *obj) {
  char p[31];
  snprintf(p, sizeof p, "&%*.*s->%*.*s&", 4, 4, obj->incode, 4, 4, obj->outcode);
  return record(RSCPENOCONV, 3, __LINE__, "unsupported table/NLS codepages pair", "F38",
                rscpnm__name_method(obj->method), p);
}

// Substitution (or copy) of a character without counterpart in the input
// tables; `width` the bad character's length. 0 go on (input advanced),
// else the code that ends the call.
int missing(Call &c, const unsigned char *start, int width) {
  rscpCObj_t *obj = c.obj;
  if (start + width > c.iend) width = static_cast<int>(c.iend - start);
  if (width < 1) width = 1;
  int rc = 0;
  int answer = write_subst_or_copy(obj, &c.o, c.oend, start + width, start, &rc);
  switch (answer) {
    case 0:
      c.i = start + width;
      return 0;
    case 1:
      return rc;
    case 2:
      return c.outputFull();
    default:
      return c.notConvertable(start, width);
  }
}

// Copies a character of `width` bytes unchanged: 0, or output full.
int copyThrough(Call &c, const unsigned char *start, int width) {
  if (!c.room(width)) return c.outputFull();
  memcpy(c.o, start, static_cast<size_t>(width));
  c.o += width;
  c.i = start + width;
  return 0;
}

// The output side's tables as one call sees them (inside the guard they do
// not change), for the common output entries without a function call per
// character.
struct OutTables {
  const char *base = nullptr;
  const uint16_t *t2 = nullptr;
  uint32_t entries = 0, max_uchar = 0, length = 0;

  explicit OutTables(const rscpCObj_t *obj) {
    if (obj == nullptr) return;
    const rscpCCC_t *h = rscpccc__header();
    if (h == nullptr || obj->out_no == 0) return;
    uint32_t n = (h->max_uchar + 127) / 128;
    if (static_cast<uint64_t>(obj->out_no) + n * 2ull > h->length) return;
    base = rscpmpGet();
    t2 = reinterpret_cast<const uint16_t *>(base + obj->out_no);
    entries = n;
    max_uchar = h->max_uchar;
    length = h->length;
  }

  // Writes ch as the general output step would when its entry holds the
  // bytes themselves or a fixed Unicode form: true when written. Everything
  // else (rules, no counterpart, a full output) is left to the general step.
  bool quick(Call &c, uint32_t ch) const {
    if (t2 == nullptr || ch > max_uchar || ch / 128 >= entries) return false;
    uint16_t v = t2[ch / 128];
    if (v >= RSCPML_T2_T3) {
      uint32_t t3 = v & 0x7FFF;
      if (static_cast<uint64_t>(t3 + 1) * RSCPMC_T3_SIZE > length) return false;
      uint32_t e = reinterpret_cast<const uint32_t *>(base + static_cast<size_t>(t3) * RSCPMC_T3_SIZE)[ch % 128];
      if ((e & RSCPML_T3_RULE) != 0) return fixed(c, ch, static_cast<int>(e & 0x7F));
      int n = static_cast<int>(e >> 24);
      if (n == 0 || n > 3 || !c.room(n)) return false;
      const unsigned char b[3] = {static_cast<unsigned char>(e >> 16), static_cast<unsigned char>(e >> 8),
                                  static_cast<unsigned char>(e)};
      for (int k = 0; k < n; ++k) *c.o++ = b[k];
      return true;
    }
    if (RSCPML_T2_KIND(v) != RSCPML_T2_BLOCK_RULE) return false;
    return fixed(c, ch, v & 0x7F);
  }

  // The fixed forms of the encoding rules 10, 12, 14 and 50 to 52.
  static bool fixed(Call &c, uint32_t ch, int rule) {
    switch (rule) {
      case 12:
        if (!c.room(1)) return false;
        *c.o++ = static_cast<unsigned char>(ch & 0x7F);
        return true;
      case 50:
        if (!c.room(2)) return false;
        *c.o++ = static_cast<unsigned char>(0xC0 | ((ch >> 6) & 0x1F));
        *c.o++ = static_cast<unsigned char>(0x80 | (ch & 0x3F));
        return true;
      case 51:
        if (!c.room(3)) return false;
        *c.o++ = static_cast<unsigned char>(0xE0 | ((ch >> 12) & 0x0F));
        *c.o++ = static_cast<unsigned char>(0x80 | ((ch >> 6) & 0x3F));
        *c.o++ = static_cast<unsigned char>(0x80 | (ch & 0x3F));
        return true;
      case 52:
        if (!c.room(4)) return false;
        *c.o++ = static_cast<unsigned char>(0xF0 | ((ch >> 18) & 0x07));
        *c.o++ = static_cast<unsigned char>(0x80 | ((ch >> 12) & 0x3F));
        *c.o++ = static_cast<unsigned char>(0x80 | ((ch >> 6) & 0x3F));
        *c.o++ = static_cast<unsigned char>(0x80 | (ch & 0x3F));
        return true;
      case 10:
      case 14:
        if (!c.room(2)) return false;
        c.o[rule == 10 ? 0 : 1] = static_cast<unsigned char>(ch >> 8);
        c.o[rule == 10 ? 1 : 0] = static_cast<unsigned char>(ch);
        c.o += 2;
        return true;
      default:
        return false;
    }
  }
};

// Exactly k (1 to 4) bytes: nothing beyond the output cursor is touched.
inline void putBytes(unsigned char *o, const unsigned char *b, unsigned k) {
  switch (k) {
    case 4:
      o[3] = b[3];
      [[fallthrough]];
    case 3:
      o[2] = b[2];
      [[fallthrough]];
    case 2:
      o[1] = b[1];
      [[fallthrough]];
    default:
      o[0] = b[0];
  }
}

// What the quick output step writes for each code point below U+0800,
// filled on first use. The cache's tables do not change within one of its
// generations, so the thread keeps this with the pair (see TableCache).
struct CodeTable {
  static constexpr unsigned char kUnknown = 0xFF;
  static constexpr uint32_t kSize = 0x800;
  OutTables out{nullptr};
  unsigned char n[kSize];
  unsigned char bytes[kSize][4];
  bool lowSingle = false;  // every character below U+0100 one byte or none

  // Characters that must go the general way (`refuseCc`: the control codes;
  // `intro`: the icon introducer, or kSize for none) are marked 0 at once.
  void init(const OutTables &o, bool refuseCc = false, uint32_t intro = kSize) {
    out = o;
    memset(n, kUnknown, sizeof n);
    if (refuseCc) {
      memset(n, 0, 0x20);
      memset(n + 0x7F, 0, 0x9F - 0x7F + 1);
    }
    if (intro < kSize) n[intro] = 0;
    // The first 256 at once: Latin text is mostly these.
    lowSingle = true;
    for (uint32_t cp = 0; cp < 0x100; ++cp) {
      if (n[cp] == kUnknown) n[cp] = quick(cp, bytes[cp]);
      lowSingle = lowSingle && n[cp] <= 1;
    }
  }

  // The output of character ch when the quick output step writes it (its
  // length), else 0.
  unsigned char quick(uint32_t ch, unsigned char *to) const {
    Call probe{};
    probe.o0 = probe.o = to;
    probe.oend = to + 4;
    return out.quick(probe, ch) ? static_cast<unsigned char>(probe.o - to) : 0;
  }

  // Length and bytes of code point cp (below kSize), or 0.
  unsigned get(uint32_t cp, const unsigned char **b) {
    if (n[cp] == kUnknown) n[cp] = quick(cp, bytes[cp]);
    *b = bytes[cp];
    return n[cp];
  }

  // UTF-16 units while they have an entry and fit; where it stopped.
  template <bool kBig>
  const unsigned char *runU16(const unsigned char *i, const unsigned char *iend, unsigned char **pO,
                              const unsigned char *oend) {
    unsigned char *o = *pO;
    while (iend - i >= 2) {
      // A stretch in which every unit fits whatever it becomes.
      const unsigned char *stop = i + 2 * std::min<ptrdiff_t>((iend - i) / 2, (oend - o) / 4);
      if (lowSingle) {
        for (; i < stop; i += 2) {
          const uint32_t u = static_cast<uint32_t>(kBig ? KuvGetBe16(i) : KuvGetLe16(i));
          if (u >= 0x100 || n[u] == 0) break;
          *o++ = bytes[u][0];
        }
      }
      for (; i < stop; i += 2) {
        const uint32_t u = static_cast<uint32_t>(kBig ? KuvGetBe16(i) : KuvGetLe16(i));
        if (u >= kSize || n[u] == 0) break;
        const unsigned char *b;
        const unsigned k = get(u, &b);
        if (k == 0) break;
        putBytes(o, b, k);
        o += k;
      }
      if (iend - i < 2) break;
      const uint32_t u = static_cast<uint32_t>(kBig ? KuvGetBe16(i) : KuvGetLe16(i));
      if (u >= kSize) break;
      const unsigned char *b;
      const unsigned k = get(u, &b);
      if (k == 0 || oend - o < static_cast<long>(k)) break;
      putBytes(o, b, k);
      o += k;
      i += 2;
    }
    *pO = o;
    return i;
  }
};

// What each single input byte becomes when it is a whole character whose
// output needs no rule, setting or error handling, so that such bytes skip
// the walk; a byte marked 0 goes the general way. Two-byte UTF-8 characters
// (rule 50) go through the code point table.
struct ByteTable {
  unsigned char n[256] = {};
  unsigned char bytes[256][4] = {};
  unsigned char lead[256] = {};  // the length of a UTF-8 sequence its rule reads (2 to 4), else 0
  // Bytes and length of each entry in one word (b0 | b1 << 8 | k << 16)
  // when no entry is longer than two bytes, for a loop without a branch on
  // the length.
  uint32_t packed[256] = {};
  bool pairs = false;  // some byte from 0x80 up leads to a table of double-byte characters
  unsigned fixed = 0;  // the length of every entry when they all have the same (1 or 2), else 0
  unsigned widestShift = 0;  // the longest entry, as a shift (1, 2 or 4 bytes)
  bool asciiSame = true;  // every 7-bit byte itself
  CodeTable codes;
  // Double-byte characters (a lead byte pointing to a table of its own):
  // one row per lead byte, made on first use, each entry filled on first use.
  struct Row {
    unsigned char n[256];
    unsigned char bytes[256][4];
  };
  const char *base = nullptr;
  uint32_t limit = 0;
  uint32_t next[256] = {};
  std::unique_ptr<Row> rows[256];
  // Characters of four input bytes through chained tables, as chained()
  // wrote them, by their four bytes (direct-mapped, made on first use).
  struct Four {
    uint32_t key;
    unsigned char width, n, bytes[4];
  };
  static constexpr unsigned kFourSlots = 512;
  std::unique_ptr<Four[]> four;

  bool build(const rscpCObj_t *obj, const OutTables &o, const char *cache, uint32_t length) {
    if (static_cast<uint64_t>(obj->in_no + 1) * RSCPMC_T1_SIZE > length) return false;
    base = cache;
    limit = length;
    codes.init(o);
    const uint32_t *t1 = reinterpret_cast<const uint32_t *>(base + static_cast<size_t>(obj->in_no) * RSCPMC_T1_SIZE);
    for (int b = 0; b < 256; ++b) {
      uint32_t e = t1[b];
      uint32_t kind = RSCPML_T1_KIND(e);
      uint32_t len = (e >> 24) & 0x1F;
      if (kind == RSCPML_T1_NEXT) {
        if (static_cast<uint64_t>((e & 0xFFFFFF) + 1) * RSCPMC_T1_SIZE <= limit) next[b] = e & 0xFFFFFF;
        // East Asian lead bytes; an escape (such as the icon introducer)
        // alone does not make the text alternate.
        pairs = pairs || (b >= 0x80 && next[b] != 0);
        continue;
      }
      if (kind == RSCPML_T1_RULE) {
        int rule = static_cast<int>(e & 0x1FFF);
        if (rule == 12) n[b] = codes.quick(b & 0x7F, bytes[b]);
        lead[b] = static_cast<unsigned char>(rule >= 50 && rule <= 52 ? rule - 48 : 0);
        continue;
      }
      if (len > 1) continue;
      if (kind == RSCPML_T1_ONE_BYTE || kind == RSCPML_T1_TWO_BYTES) {
        if (kind == RSCPML_T1_TWO_BYTES) bytes[b][0] = static_cast<unsigned char>(e >> 8);
        bytes[b][kind == RSCPML_T1_TWO_BYTES ? 1 : 0] = static_cast<unsigned char>(e);
        n[b] = static_cast<unsigned char>(kind == RSCPML_T1_TWO_BYTES ? 2 : 1);
      } else if (kind == RSCPML_T1_CHAR) {
        n[b] = codes.quick(e & 0xFFFFFF, bytes[b]);
      }
    }
    for (int b = 0; b < 256; ++b) {
      if (n[b] != 0 && fixed != 3) fixed = fixed == 0 || fixed == n[b] ? n[b] : 3;
      widestShift = std::max<unsigned>(widestShift, n[b] > 2 ? 2 : n[b] == 2 ? 1 : 0);
      asciiSame = asciiSame && (b >= 0x80 || (n[b] == 1 && bytes[b][0] == b));
    }
    if (fixed > 2) fixed = 0;
    // UTF-8 input reads its sequences by rule: its tables behind lead bytes
    // are no double-byte rows.
    for (int b = 0x80; b < 256 && pairs; ++b) pairs = lead[b] == 0;
    for (int b = 0; b < 256; ++b)
      if (n[b] <= 2)
        packed[b] = bytes[b][0] | (n[b] == 2 ? bytes[b][1] << 8 : 0u) | static_cast<uint32_t>(n[b]) << 16;
    return true;
  }

  // Length and bytes of the double-byte character lead, trail, or 0.
  unsigned pair(unsigned char lead, unsigned char trail, const unsigned char **b) {
    Row *r = rows[lead].get();
    if (r == nullptr) {
      rows[lead].reset(new (std::nothrow) Row);
      r = rows[lead].get();
      if (r == nullptr) return 0;
      memset(r->n, CodeTable::kUnknown, sizeof r->n);
    }
    if (r->n[trail] == CodeTable::kUnknown) {
      const uint32_t *t = reinterpret_cast<const uint32_t *>(base + static_cast<size_t>(next[lead]) * RSCPMC_T1_SIZE);
      uint32_t e = t[trail];
      uint32_t kind = RSCPML_T1_KIND(e);
      uint32_t len = (e >> 24) & 0x1F;
      unsigned char k = 0;
      if (len == 0 || len == 2) {
        if (kind == RSCPML_T1_ONE_BYTE || kind == RSCPML_T1_TWO_BYTES) {
          if (kind == RSCPML_T1_TWO_BYTES) r->bytes[trail][0] = static_cast<unsigned char>(e >> 8);
          r->bytes[trail][kind == RSCPML_T1_TWO_BYTES ? 1 : 0] = static_cast<unsigned char>(e);
          k = static_cast<unsigned char>(kind == RSCPML_T1_TWO_BYTES ? 2 : 1);
        } else if (kind == RSCPML_T1_CHAR) {
          k = codes.quick(e & 0xFFFFFF, r->bytes[trail]);
        }
      }
      r->n[trail] = k;
    }
    *b = r->bytes[trail];
    return r->n[trail];
  }

  // A character of three or four bytes through chained tables (the
  // four-byte sequences of GB 18030), read as the walk reads it: its width
  // when its entry holds the bytes or a character the quick output step
  // writes, else 0 and nothing written.
  int chained(const unsigned char *i, const unsigned char *iend, unsigned char **pO, const unsigned char *oend) const {
    uint32_t t = next[*i];
    for (const unsigned char *p = i + 1; p < iend && p < i + 4;) {
      if (static_cast<uint64_t>(t + 1) * RSCPMC_T1_SIZE > limit) return 0;
      const uint32_t e = reinterpret_cast<const uint32_t *>(base + static_cast<size_t>(t) * RSCPMC_T1_SIZE)[*p++];
      uint32_t kind = RSCPML_T1_KIND(e);
      const int len = static_cast<int>((e >> 24) & 0x1F);
      int width = static_cast<int>(p - i);
      if (kind == RSCPML_T1_NEXT) {
        t = e & 0xFFFFFF;
        continue;
      }
      uint32_t ch = e & 0xFFFFFF;
      if (kind == RSCPML_T1_RULE) {
        // The algorithmic ranges, read from the character's first byte.
        if ((e & 0x1FFF) != 68) return 0;
        const rscpRangeRule_t *rec = rscprr__range_rule(static_cast<int>((e >> 13) & 0x3F));
        if (rec == nullptr || iend - i < rec->n || XMLRuleIn(rec, &ch, i) != 0) return 0;
        kind = RSCPML_T1_CHAR;
        width = rec->n;
      } else if (len != 0 && len != width) {
        return 0;
      }
      if (kind == RSCPML_T1_ONE_BYTE || kind == RSCPML_T1_TWO_BYTES) {
        unsigned char *o = *pO;
        if (oend - o < (kind == RSCPML_T1_TWO_BYTES ? 2 : 1)) return 0;
        if (kind == RSCPML_T1_TWO_BYTES) *o++ = static_cast<unsigned char>(e >> 8);
        *o++ = static_cast<unsigned char>(e);
        *pO = o;
        return width;
      }
      if (kind != RSCPML_T1_CHAR) return 0;
      Call probe{};
      probe.o = *pO;
      probe.oend = const_cast<unsigned char *>(oend);
      if (!codes.out.quick(probe, ch)) return 0;
      *pO = probe.o;
      return width;
    }
    return 0;
  }

  // Eight ASCII bytes copied as they are: false (nothing done) when one of
  // them is not ASCII.
  static bool ascii8(const unsigned char **pi, unsigned char **po) {
    uint64_t w;
    memcpy(&w, *pi, 8);
    if ((w & 0x8080808080808080ull) != 0) return false;
    memcpy(*po, *pi, 8);
    *pi += 8;
    *po += 8;
    return true;
  }

  // The stretch of single-byte characters up to `stop` (room for two
  // output bytes each) when no entry is longer than two bytes: each entry
  // is stored as two bytes and the cursor moves by its length, so that a
  // second byte written for a one-byte entry is overwritten by the next
  // character; the byte it covered is put back where the stretch ends.
  const unsigned char *runShort(const unsigned char *i, const unsigned char *stop, unsigned char **pO) const {
    unsigned char *o = *pO;
    const uint32_t *pk = packed;
    unsigned char covered = 0;
    bool junk = false;
    auto two = [](unsigned char *at, uint32_t e) {
      at[0] = static_cast<unsigned char>(e);
      at[1] = static_cast<unsigned char>(e >> 8);
    };
    while (stop - i >= 8) {
      uint64_t w;
      memcpy(&w, i, 8);
      if (asciiSame && (w & 0x8080808080808080ull) == 0) {
        junk = false;
        memcpy(o, i, 8);
        i += 8;
        o += 8;
        continue;
      }
      // Four through the table unless one of them has no entry.
      const uint32_t e0 = pk[i[0]], e1 = pk[i[1]], e2 = pk[i[2]], e3 = pk[i[3]];
      if (((e0 >> 16) == 0) | ((e1 >> 16) == 0) | ((e2 >> 16) == 0) | ((e3 >> 16) == 0)) break;
      // The four positions apart from each other, so that the cursor
      // moves once per four entries.
      const uint32_t k0 = e0 >> 16, k01 = k0 + (e1 >> 16), k012 = k01 + (e2 >> 16);
      two(o, e0);
      two(o + k0, e1);
      two(o + k01, e2);
      covered = o[k012 + 1];
      two(o + k012, e3);
      o += k012 + (e3 >> 16);
      junk = (e3 >> 16) == 1;
      i += 4;
    }
    for (; i < stop; ++i) {
      const uint32_t e = pk[*i];
      if ((e >> 16) == 0) break;
      covered = o[1];
      two(o, e);
      o += e >> 16;
      junk = (e >> 16) == 1;
    }
    if (junk) *o = covered;
    *pO = o;
    return i;
  }

  // chained() through the kept results of four-byte inputs.
  int chainedKept(const unsigned char *i, const unsigned char *iend, unsigned char **pO, const unsigned char *oend) {
    if (iend - i < 4) return chained(i, iend, pO, oend);
    if (four == nullptr) {
      four.reset(new (std::nothrow) Four[kFourSlots]());  // width 0: empty
      if (four == nullptr) return chained(i, iend, pO, oend);
    }
    const uint32_t key = static_cast<uint32_t>(i[0]) << 24 | i[1] << 16 | i[2] << 8 | i[3];
    Four &f = four[(key * 0x9E3779B1u) >> 23];
    unsigned char *o = *pO;
    if (f.width != 0 && f.key == key) {
      if (oend - o < f.n) return 0;
      putBytes(o, f.bytes, f.n);
      *pO = o + f.n;
      return f.width;
    }
    const int w = chained(i, iend, pO, oend);
    const long n = *pO - o;
    if (w == 4 && n >= 1 && n <= 4) {
      f.key = key;
      f.width = 4;
      f.n = static_cast<unsigned char>(n);
      memcpy(f.bytes, o, static_cast<size_t>(n));
    }
    return w;
  }

  // Single-byte and double-byte characters as they alternate in East Asian
  // text, while each has an entry and room for the longest output (four
  // bytes) is left; where it stopped.
  const unsigned char *runMixed(const unsigned char *i, const unsigned char *iend, unsigned char **pO,
                                const unsigned char *oend) {
    unsigned char *o = *pO;
    while (i < iend && oend - o >= 4) {
      const unsigned char b0 = *i;
      unsigned k = n[b0];
      if (k != 0) {
        putBytes(o, bytes[b0], k);
        o += k;
        ++i;
        continue;
      }
      if (next[b0] == 0 || iend - i < 2) break;
      const unsigned char *b;
      const Row *r = rows[b0].get();
      if (r != nullptr && (k = r->n[i[1]]) != 0 && k != CodeTable::kUnknown) {
        b = r->bytes[i[1]];
      } else if ((k = pair(b0, i[1], &b)) == 0) {
        const int w = chainedKept(i, iend, &o, oend);
        if (w == 0) break;
        i += w;
        continue;
      }
      putBytes(o, b, k);
      o += k;
      i += 2;
    }
    *pO = o;
    return i;
  }

  // Converts characters while they have an entry and fit; where it stopped.
  const unsigned char *run(const unsigned char *i, const unsigned char *iend, unsigned char **pO,
                           const unsigned char *oend) {
    unsigned char *o = *pO;
    while (i < iend) {
      if (pairs) {
        i = runMixed(i, iend, &o, oend);
        if (i == iend) break;
      }
      // A stretch in which every single-byte character fits whatever it
      // becomes.
      const unsigned char *stop = i + std::min<ptrdiff_t>(iend - i, (oend - o) >> widestShift);
      if (fixed == 1) {
        while (i < stop) {
          // ASCII runs eight bytes at a time where they stay themselves.
          if (asciiSame && stop - i >= 8 && ascii8(&i, &o)) continue;
          const unsigned char *end = stop - i > 8 ? i + 8 : stop;
          while (i < end && n[*i] != 0) *o++ = bytes[*i++][0];
          if (i < end) break;
        }
      } else if (widestShift <= 1) {
        i = runShort(i, stop, &o);
      } else {
        // One character through the table: false for one without an entry.
        auto one = [&]() {
          const unsigned k = n[*i];
          if (k == 0) return false;
          const unsigned char *b = bytes[*i];
          if (widestShift <= 1) {
            // One or two bytes without a branch on which: the last store
            // repeats the first for one.
            o[0] = b[0];
            o[k - 1] = b[k - 1];
          } else {
            putBytes(o, b, k);
          }
          o += k;
          ++i;
          return true;
        };
        bool go = true;
        while (go && i < stop) {
          if (asciiSame && stop - i >= 8) {
            if (ascii8(&i, &o)) continue;
            // A block with other bytes: all eight through the table.
            for (const unsigned char *block = i + 8; go && i < block;) go = one();
            continue;
          }
          go = one();
        }
      }
      if (i == iend) break;
      unsigned k = n[*i];
      const unsigned char *b = bytes[*i];
      int width = 1;
      if (k == 0) {
        const unsigned seq = lead[*i];
        if (seq >= 3) {
          // Three- and four-byte UTF-8 read as the input rules read them,
          // one after the other while they come.
          Call probe{};
          probe.o = o;
          probe.oend = const_cast<unsigned char *>(oend);
          const unsigned char *from = i;
          unsigned more = seq;
          do {
            if (iend - i < static_cast<ptrdiff_t>(more) || (i[1] & 0xC0) != 0x80 || (i[2] & 0xC0) != 0x80) break;
            uint32_t ch;
            if (more == 3) {
              ch = (i[0] & 0x0Fu) << 12 | (i[1] & 0x3Fu) << 6 | (i[2] & 0x3Fu);
            } else {
              if ((i[3] & 0xC0) != 0x80) break;
              ch = (i[0] & 0x07u) << 18 | (i[1] & 0x3Fu) << 12 | (i[2] & 0x3Fu) << 6 | (i[3] & 0x3Fu);
            }
            if (!codes.out.quick(probe, ch)) break;
            i += more;
          } while (i < iend && (more = lead[*i]) >= 3);
          o = probe.o;
          if (i == from) break;
          continue;
        }
        if (iend - i < 2) break;
        if (seq == 2) {
          if ((i[1] & 0xC0) != 0x80) break;
          k = codes.get((i[0] & 0x1Fu) << 6 | (i[1] & 0x3Fu), &b);
        } else if (next[*i] != 0) {
          k = pair(i[0], i[1], &b);
          if (k == 0) {
            const int w = chainedKept(i, iend, &o, oend);
            if (w == 0) break;
            i += w;
            continue;
          }
        }
        if (k == 0) break;
        width = 2;
      }
      if (oend - o < static_cast<long>(k)) break;
      putBytes(o, b, k);
      o += k;
      i += width;
    }
    *pO = o;
    return i;
  }
};

// The tables of the fast paths, kept per thread for the pairs it used last:
// made once, not per call. An entry holds for one generation of the cache
// at one address; the tables it reads do not change within it.
class TableCache {
 public:
  // The single-byte table of the object's pair; null when it cannot be made.
  static ByteTable *bytes(const rscpCObj_t *obj, const OutTables &out, const char *base, uint32_t limit) {
    Entry *e = find(obj, base, kBytes);
    if (e->bytes == nullptr) {
      std::unique_ptr<ByteTable> t(new (std::nothrow) ByteTable);
      if (t == nullptr || !t->build(obj, out, base, limit)) {
        e->key.variant = -1;  // nothing kept
        return nullptr;
      }
      e->bytes = std::move(t);
    }
    return e->bytes.get();
  }

  // The code point table of the object's output for UTF-16 input.
  static CodeTable *codes(const rscpCObj_t *obj, const OutTables &out, const char *base, bool refuseCc,
                          uint32_t intro) {
    int variant = kCodes | (refuseCc ? 1 : 0) | (intro < CodeTable::kSize ? 2 : 0);
    Entry *e = find(obj, base, variant);
    if (e->codes == nullptr) {
      e->codes.reset(new (std::nothrow) CodeTable);
      if (e->codes == nullptr) {
        e->key.variant = -1;
        return nullptr;
      }
      e->codes->init(out, refuseCc, intro);
    }
    return e->codes.get();
  }

 private:
  enum { kBytes = 0, kCodes = 4 };
  static constexpr int kEntries = 4;
  struct Key {
    const char *base = nullptr;
    uint32_t generation = 0, in_no = 0, out_no = 0;
    int variant = -1;
    bool operator==(const Key &) const = default;
  };
  struct Entry {
    Key key;
    std::unique_ptr<ByteTable> bytes;
    std::unique_ptr<CodeTable> codes;
  };
  Entry entries[kEntries];

  // The entry of the key, moved to the front; a new one takes the place of
  // the one used least recently.
  static Entry *find(const rscpCObj_t *obj, const char *base, int variant) {
    static thread_local std::unique_ptr<TableCache> mine;
    if (mine == nullptr) mine.reset(new TableCache);
    Entry *all = mine->entries;
    const Key key{base, obj->timestamp, variant < kCodes ? obj->in_no : 0, obj->out_no, variant};
    int k = 0;
    while (k < kEntries - 1 && !(all[k].key == key)) ++k;
    if (!(all[k].key == key)) all[k] = Entry{key, nullptr, nullptr};
    std::rotate(all, all + k, all + k + 1);
    return &all[0];
  }
};

// The output step for character number ch. With `mbcopy`, a character of
// two or more input bytes without counterpart is copied unchanged.
int output(Call &c, uint32_t ch, const unsigned char *start, int width, bool mbcopy = false) {
  unsigned char *at = c.o;
  if (mbcopy && width >= 2) {
    uint8_t subst = c.obj->use_c_subst, copy = c.obj->use_1_copy;
    c.obj->use_c_subst = c.obj->use_1_copy = 0;
    int rc = rscpeu__EncodeU4(c.obj, &at, c.oend, ch);
    c.obj->use_c_subst = subst;
    c.obj->use_1_copy = copy;
    if (rc == RSCPENOCONV) {
      rscpce_clear_error();
      return copyThrough(c, start, width);
    }
    if (rc == RSCPETOOLONG) {
      rscpce_clear_error();
      return c.outputFull();
    }
    if (rc == 0) c.o = at;
    return rc;
  }
  int rc = rscpeu__EncodeU4(c.obj, &at, c.oend, ch);
  if (rc == 0) {
    c.o = at;
    return 0;
  }
  if (rc == RSCPETOOLONG) {
    rscpce_clear_error();
    return c.outputFull();
  }
  if (rc == RSCPENOCONV && !c.obj->use_c_subst) {
    // No counterpart: copy or stop, as for the input side.
    rscpce_clear_error();
    return missing(c, start, width);
  }
  return rc;
}

uint32_t be(const unsigned char *p, int n) {
  uint32_t v = 0;
  for (int k = 0; k < n; ++k) v = v << 8 | p[k];
  return v;
}
uint32_t le(const unsigned char *p, int n) {
  uint32_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

// An input rule: 1 with a character number, 0 no counterpart, -1 cut off,
// 2 no character (ISO-2022 switch); `need` the bytes it reads.
int inputRule(Call &c, const unsigned char *s, int rule, int param, uint32_t *ch, int *need) {
  ptrdiff_t left = c.iend - s;
  auto take = [&](int n) { *need = n; return left >= n; };
  auto trail = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  switch (rule) {
    case 10:
      if (!take(2)) return -1;
      *ch = be(s, 2);
      return 1;
    case 14:
      if (!take(2)) return -1;
      *ch = le(s, 2);
      return 1;
    case 11:
      if (!take(4)) return -1;
      *ch = be(s, 4);
      return 1;
    case 15:
      if (!take(4)) return -1;
      *ch = le(s, 4);
      return 1;
    case 12:
      *need = 1;
      *ch = s[0] & 0x7F;
      return 1;
    case 13:
    case 16: {
      if (!take(4)) return -1;
      uint32_t hi = rule == 13 ? be(s, 2) : le(s, 2), lo = rule == 13 ? be(s + 2, 2) : le(s + 2, 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return 0;
      *ch = 0x10000 + ((hi & 0x3FF) << 10) + (lo & 0x3FF);
      return 1;
    }
    case 50:
      if (!take(2)) return -1;
      if (!trail(s[1])) return 0;
      *ch = (s[0] & 0x1Fu) << 6 | (s[1] & 0x3Fu);
      return 1;
    case 51:
      if (!take(3)) return -1;
      if (!trail(s[1]) || !trail(s[2])) return 0;
      *ch = (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
      return 1;
    case 52:
      if (!take(4)) return -1;
      if (!trail(s[1]) || !trail(s[2]) || !trail(s[3])) return 0;
      *ch = (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
      return 1;
    case 53:
    case 54:
    case 55:
    case 56:
    case 57: {
      static const int kNeed[5] = {6, 6, 5, 12, 12};
      static const int kAt[5][2] = {{3, 5}, {2, 4}, {3, 4}, {7, 11}, {4, 8}};
      if (!take(kNeed[rule - 53])) return -1;
      *ch = rscp__GetIcon_AA_i(static_cast<char>(s[kAt[rule - 53][0]]), static_cast<char>(s[kAt[rule - 53][1]]));
      return *ch != 0 ? 1 : 0;
    }
    case 68: {
      const rscpRangeRule_t *rec = rscprr__range_rule(param);
      if (rec == nullptr) return 0;
      if (!take(rec->n)) return -1;
      return XMLRuleIn(rec, ch, s) == 0 ? 1 : 0;
    }
    case 71:
      *need = static_cast<int>(c.i - s);
      c.obj->iso2022 = (c.obj->iso2022 & ~(0xFu << RSCPC_IN_2022_LAST_SHIFT)) |
                       static_cast<uint32_t>(param & 0xF) << RSCPC_IN_2022_LAST_SHIFT;
      return 2;
    default:
      return 0;
  }
}

int substitute(Call &c);

// A character the input tables do not know, for tab_mbtunnel (10) and
// tab_mbcopy (11): its length comes from the input's encoding family; a
// character longer than the rest of the input is cut off.
int missingMulti(Call &c, const unsigned char *start, int member) {
  rscpCObj_t *obj = c.obj;
  int left = static_cast<int>(c.iend - start);
  int n = rscpFastLengthOf1stChar(start, left, static_cast<int>(obj->in_major));
  if (n < 1) n = 1;
  if (n > left) {
    if (obj->broken != 1) return c.broken(start);
    int rc = substitute(c);
    if (rc == 0) c.i = c.iend;
    return rc;
  }
  if (member == 10) {
    if (obj->use_c_subst) {
      if (n >= 2 && c.room(n)) {
        copyThrough(c, start, n);
        obj->noof_subst++;
        return 0;
      }
      int rc = substitute(c);
      if (rc == 0) c.i = start + 1;
      return rc;
    }
    if (obj->use_1_copy) {
      if (!c.room(1)) return c.outputFull();
      copyThrough(c, start, c.room(n) ? n : 1);
      obj->noof_subst++;
      return 0;
    }
    return c.notConvertable(start, n);
  }
  if (n >= 2) return copyThrough(c, start, n);
  if (obj->use_c_subst) {
    int rc = substitute(c);
    if (rc == 0) c.i = start + 1;
    return rc;
  }
  if (obj->use_1_copy) return copyThrough(c, start, 1);
  return c.notConvertable(start, 1);
}

// With `iso`, each character starts in the home table of the input's
// ISO-2022 state (entry `state` of the first table). `member` is the
// method of the table-walk family (4, 10 or 11): it decides what happens to
// characters without counterpart.
int tableWalk(Call &c, bool iso = false, int member = 4, bool one = false) {
  rscpCObj_t *obj = c.obj;
  const OutTables out(obj);
  const char *base = rscpmpGet();
  uint32_t limit = rscpccc__header()->length;
  int unit = obj->in_space_len > 0 ? obj->in_space_len : 1;
  ByteTable *fast = !iso && !one ? TableCache::bytes(obj, out, base, limit) : nullptr;
  while (c.i < c.iend) {
    if (fast) {
      c.i = fast->run(c.i, c.iend, &c.o, c.oend);
      if (c.i == c.iend) break;
    }
    const unsigned char *start = c.i;
    uint32_t t = obj->in_no;
    // ISO-2022: the control codes are the same in every state, but only the
    // plain table (state 0) holds them; a control byte that a designated
    // set's table leaves empty is read there.
    uint32_t plain = 0;
    if (iso) {
      const uint32_t *root = reinterpret_cast<const uint32_t *>(base + static_cast<size_t>(t) * RSCPMC_T1_SIZE);
      uint32_t state = (obj->iso2022 >> RSCPC_IN_2022_LAST_SHIFT) & 0xF;
      uint32_t home = root[state];
      if (RSCPML_T1_KIND(home) != RSCPML_T1_NEXT) {
        char p[16];
        snprintf(p, sizeof p, "%d", static_cast<int>(state));
        return record(RSCPEINTERN, 17, __LINE__, "T1 not prepared for ISO-2022 status", "CQR", "JIS? &", p);
      }
      t = home & 0xFFFFFF;
      if (state != 0 && RSCPML_T1_KIND(root[0]) == RSCPML_T1_NEXT && (*start < 0x20 || *start == 0x7F))
        plain = root[0] & 0xFFFFFF;
    }
    const unsigned char *p = start;
    // A character cut off by the end of the input: with "m=like_miss" one
    // substitution whatever the miss setting, the end entry of the table
    // reached first.
    auto cutOff = [&](const uint32_t *t1) {
      if (obj->broken != 1) return c.broken(start);
      obj->iso2022 &= ~(0xFu << RSCPC_IN_2022_LAST_SHIFT);
      uint32_t e = t1[256];
      if (RSCPML_T1_KIND(e) == RSCPML_T1_CHAR) {
        int rc = output(c, e & 0xFFFFFF, start, static_cast<int>(c.iend - start));
        if (rc != 0) return rc;
        obj->noof_subst++;
        c.i = c.iend;
        return 0;
      }
      int rc = substitute(c);
      if (rc == 0) c.i = c.iend;
      return rc;
    };
    for (;;) {
      if (static_cast<uint64_t>(t + 1) * RSCPMC_T1_SIZE > limit)
        return record(RSCPEINTERN, 4, __LINE__, "Inconsistencies in T1", "CQ4");
      const uint32_t *t1 = reinterpret_cast<const uint32_t *>(base + static_cast<size_t>(t) * RSCPMC_T1_SIZE);
      uint32_t e;
      // The input ends inside a sequence.
      if (p >= c.iend) return cutOff(t1);
      e = t1[*p++];
      uint32_t kind = RSCPML_T1_KIND(e);
      int len = static_cast<int>((e >> 24) & 0x1F);
      if (kind == RSCPML_T1_NEXT) {
        t = e & 0xFFFFFF;
        continue;
      }
      if (kind == RSCPML_T1_ONE_BYTE || kind == RSCPML_T1_TWO_BYTES) {
        int n = kind == RSCPML_T1_ONE_BYTE ? 1 : 2;
        if (!c.room(n)) return c.outputFull();
        if (n == 2) *c.o++ = static_cast<unsigned char>(e >> 8);
        *c.o++ = static_cast<unsigned char>(e);
        c.i = len != 0 ? start + len : p;
        break;
      }
      if (kind == RSCPML_T1_CHAR) {
        if (out.quick(c, e & 0xFFFFFF)) {
          c.i = len != 0 ? start + len : p;
          break;
        }
        int rc = output(c, e & 0xFFFFFF, start, static_cast<int>(p - start), member == 11);
        if (rc != 0) return rc;
        if (c.i == start) c.i = len != 0 ? start + len : p;
        break;
      }
      if (kind == RSCPML_T1_RULE) {
        uint32_t ch = 0;
        int need = 0;
        int r = inputRule(c, start, static_cast<int>(e & 0x1FFF), static_cast<int>((e >> 13) & 0x3F), &ch, &need);
        if (r < 0) return cutOff(t1);
        if (r == 2) {
          c.i = p;
          break;
        }
        if (r == 0 && member != 4) {
          int rc = missingMulti(c, start, member);
          if (rc != 0) return rc;
          break;
        }
        if (r == 0) {
          int rule = static_cast<int>(e & 0x1FFF);
          int width = rule >= 53 && rule <= 57 ? (rule <= 54 ? 2 : rule == 55 ? 3 : 4)
                                                : std::max(unit, static_cast<int>(p - start) - 1);
          int rc = missing(c, start, width);
          if (rc != 0) return rc;
          break;
        }
        if (out.quick(c, ch)) {
          c.i = start + need;
          break;
        }
        int rc = output(c, ch, start, need, member == 11);
        if (rc != 0) return rc;
        if (c.i == start) c.i = start + need;
        break;
      }
      // No counterpart.
      if (plain != 0 && p == start + 1 && t != plain) {
        t = plain;
        p = start;
        continue;
      }
      int rc = member != 4 ? missingMulti(c, start, member)
                           : missing(c, start, std::max(unit, static_cast<int>(p - start) - 1));
      if (rc != 0) return rc;
      break;
    }
    if (one) break;
  }
  return 0;
}


// Methods 27 and 28: 16-bit character numbers, high byte first, each
// written by the encoder (which binds the object and enters the guard
// itself). The input cursor stops on a number that failed.
int numbers16(Call &c) {
  rscpCObj_t *obj = c.obj;
  while (c.i < c.iend) {
    if (c.iend - c.i < 2) {
      if (obj->broken != 1) return c.broken(c.i);
      int rc = substitute(c);
      if (rc == 0) c.i = c.iend;
      return rc;
    }
    uint16_t number = KuvGetBe16(c.i);
    if (KUV_to_U4(number) == 0) return c.notConvertable(c.i, 2);
    unsigned char *at = c.o;
    int rc = rscpCEncodeKuv(obj, &at, c.oend, number);
    if (rc == RSCPETOOLONG) {
      rscpce_clear_error();
      return c.outputFull();
    }
    if (rc != 0) return rc;
    c.o = at;
    c.i += 2;
  }
  return 0;
}

// The Unicode primitive of a method: 13 to 24, by the control-code setting.
int primitive(int m, bool cc, const unsigned char **ip, const unsigned char *iend, unsigned char **op,
              unsigned char *oend, const uint32_t *subst, uint32_t *count) {
  // Unit sides as their unit type.
  auto u16in = [&](auto fn) {
    const uint16_t *s = reinterpret_cast<const uint16_t *>(*ip);
    int rc = fn(&s, reinterpret_cast<const uint16_t *>(iend), op, oend);
    *ip = reinterpret_cast<const unsigned char *>(s);
    return rc;
  };
  auto u32in = [&](auto fn) {
    const uint32_t *s = reinterpret_cast<const uint32_t *>(*ip);
    int rc = fn(&s, reinterpret_cast<const uint32_t *>(iend), op, oend);
    *ip = reinterpret_cast<const unsigned char *>(s);
    return rc;
  };
  auto u16out = [&](auto fn) {
    uint16_t *d = reinterpret_cast<uint16_t *>(*op);
    int rc = fn(ip, iend, &d, reinterpret_cast<uint16_t *>(oend), subst, count);
    *op = reinterpret_cast<unsigned char *>(d);
    return rc;
  };
  auto u32out = [&](auto fn) {
    uint32_t *d = reinterpret_cast<uint32_t *>(*op);
    int rc = fn(ip, iend, &d, reinterpret_cast<uint32_t *>(oend), subst, count);
    *op = reinterpret_cast<unsigned char *>(d);
    return rc;
  };
  switch (m) {
    case 13: return cc ? u16in(U2nToUtf8n) : u16in(U2nToUtf8nNoCC);
    case 14: return cc ? u16in(U2nSwToUtf8n) : u16in(U2nSwToUtf8nNoCC);
    case 15: return cc ? u16out(Utf8nToU2nSubst) : u16out(Utf8nToU2nNoCCSubst);
    case 16: return cc ? u16out(Utf8nToU2nSwSubst) : u16out(Utf8nToU2nSwNoCCSubst);
    case 17: return cc ? u32in(U4nToUtf8n) : u32in(U4nToUtf8nNoCC);
    case 18: return cc ? u32in(U4nSwToUtf8n) : u32in(U4nSwToUtf8nNoCC);
    case 19: return cc ? u32out(Utf8nToU4nSubst) : u32out(Utf8nToU4nNoCCSubst);
    case 20: return cc ? u32out(Utf8nToU4nSwSubst) : u32out(Utf8nToU4nSwNoCCSubst);
    case 21: return cc ? u16in(Utf16nToUtf8n) : u16in(Utf16nToUtf8nNoCC);
    case 22: return cc ? u16in(Utf16nSwToUtf8n) : u16in(Utf16nSwToUtf8nNoCC);
    case 23: return cc ? u16out(Utf8nToUtf16nSubst) : u16out(Utf8nToUtf16nNoCCSubst);
    default: return cc ? u16out(Utf8nToUtf16nSwSubst) : u16out(Utf8nToUtf16nSwNoCCSubst);
  }
}

const char *otherError(int m) {
  switch (m) {
    case 13: case 14: return "other error in UCS-2 to UTF-8 conversion";
    case 15: case 16: return "other error in UTF-8 to UCS-2 conversion";
    case 17: case 18: return "other error in UCS-4 to UTF-8 conversion";
    case 19: case 20: return "other error in UTF-8 to UCS-4 conversion";
    case 21: case 22: return "other error in UTF-16 to UTF-8 conversion";
    default: return "other error in UTF-8 to UTF-16 conversion";
  }
}

// Writes the substitution character through the output tables.
int substitute(Call &c) {
  unsigned char *at = c.o;
  rscpgi__guard_in();
  int rc = rscpeu__EncodeU4(c.obj, &at, c.oend, c.obj->subst_code_U4);
  rscpgo__guard_out();
  if (rc == RSCPETOOLONG) {
    rscpce_clear_error();
    return c.outputFull();
  }
  if (rc != 0) return rc;
  c.o = at;
  c.obj->noof_subst++;
  return 0;
}

// Methods 13 to 24 on aligned sides.
int unicodeAligned(Call &c, int m, int in_unit, int out_unit) {
  rscpCObj_t *obj = c.obj;
  const unsigned char *iend = c.i + (c.iend - c.i) / in_unit * in_unit;
  unsigned char *oend = c.o + (c.oend - c.o) / out_unit * out_unit;
  for (;;) {
    int rc = primitive(m, obj->ctrlcodes == 1, &c.i, iend, &c.o, oend, obj->use_c_subst ? &obj->subst_code_U4 : nullptr,
                       &obj->noof_subst);
    if (rc == 0) {
      if (c.i >= c.iend) return 0;
      rc = RSCPEUNIQ;  // a partial unit at the end
    }
    if (rc == RSCPEUNIQ) {
      if (obj->broken != 1) return c.broken(c.i);
      rc = substitute(c);
      if (rc != 0) return rc;
      c.i = c.iend;
      return 0;
    }
    if (rc == RSCPETOOLONG) return c.outputFull();
    if (rc == RSCPENOCONV) {
      if (!obj->use_c_subst) return c.notConvertable(c.i, in_unit);
      rc = substitute(c);
      if (rc != 0) return rc;
      c.i += in_unit;
      continue;
    }
    return record(rc, 12, __LINE__, otherError(m), "   ");
  }
}

int unicode(Call &c, int m) {
  int in_unit = (m == 13 || m == 14 || m == 21 || m == 22) ? 2 : (m == 17 || m == 18) ? 4 : 1;
  int out_unit = (m == 15 || m == 16 || m == 23 || m == 24) ? 2 : (m == 19 || m == 20) ? 4 : 1;
  bool in_bad = in_unit > 1 && reinterpret_cast<uintptr_t>(c.i) % static_cast<uintptr_t>(in_unit) != 0;
  bool out_bad = out_unit > 1 && reinterpret_cast<uintptr_t>(c.o) % static_cast<uintptr_t>(out_unit) != 0;
  if (!in_bad && !out_bad) return unicodeAligned(c, m, in_unit, out_unit);
  // A misaligned side of at most 1024 bytes goes through an aligned copy.
  alignas(8) unsigned char scratch[1024];
  ptrdiff_t side = in_bad ? c.iend - c.i : c.oend - c.o;
  if (side > static_cast<ptrdiff_t>(sizeof scratch)) {
    char p[32];
    snprintf(p, sizeof p, "%p&", in_bad ? static_cast<const void *>(c.i) : static_cast<const void *>(c.o));
    return record(RSCPEINVAL, 13, __LINE__, "Unicode requires aligned addresses", "CP7", p);
  }
  if (in_bad) {
    memcpy(scratch, c.i, static_cast<size_t>(side));
    Call inner = c;
    inner.i = scratch;
    inner.iend = scratch + side;
    inner.i0 = scratch;
    int rc = unicodeAligned(inner, m, in_unit, out_unit);
    c.i += inner.i - scratch;
    c.o = inner.o;
    c.full = inner.full;
    return rc;
  }
  Call inner = c;
  inner.o = scratch;
  inner.oend = scratch + side;
  int rc = unicodeAligned(inner, m, in_unit, out_unit);
  memcpy(c.o, scratch, static_cast<size_t>(inner.o - scratch));
  c.o += inner.o - scratch;
  c.i = inner.i;
  c.full = inner.full;
  return rc;
}

int swapUnits(Call &c, int unit) {
  ptrdiff_t n = std::min((c.iend - c.i) / unit, (c.oend - c.o) / unit);
  for (ptrdiff_t k = 0; k < n; ++k, c.i += unit, c.o += unit)
    for (int b = 0; b < unit; ++b) c.o[b] = c.i[unit - 1 - b];
  ptrdiff_t left = c.iend - c.i;
  if (left >= unit) return c.outputFull();
  if (left > 0) return record(RSCPEUNIQ, 14, __LINE__, "Unicode and odd bytes", "F40");
  return 0;
}

int brute(Call &c, int m) {
  if (m == 29 || m == 30) {
    while (c.i < c.iend && c.oend - c.o >= 2) {
      c.o[m == 29 ? 0 : 1] = 0;
      c.o[m == 29 ? 1 : 0] = *c.i++;
      c.o += 2;
    }
  } else {
    while (c.iend - c.i >= 2 && c.o < c.oend) {
      *c.o++ = c.i[m == 31 ? 1 : 0];
      c.i += 2;
    }
  }
  // Whatever is left is simply not consumed.
  c.iend = c.i;
  return 0;
}

int ascii7(Call &c, int m) {
  bool native = m == 48;
  if (native && reinterpret_cast<uintptr_t>(c.o) % 2 != 0) {
    alignas(8) unsigned char scratch[1024];
    ptrdiff_t side = c.oend - c.o;
    if (side > static_cast<ptrdiff_t>(sizeof scratch)) {
      char p[32];
      snprintf(p, sizeof p, "%p&", static_cast<void *>(c.o));
      return record(RSCPEINVAL, 13, __LINE__, "Unicode requires aligned addresses", "CP7", p);
    }
    Call inner = c;
    inner.o = scratch;
    inner.oend = scratch + side;
    int rc = ascii7(inner, m);
    memcpy(c.o, scratch, static_cast<size_t>(inner.o - scratch));
    c.o += inner.o - scratch;
    c.i = inner.i;
    c.full = inner.full;
    return rc;
  }
  bool big = native ? __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ : __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__;
  while (c.i < c.iend) {
    uint32_t v = *c.i;
    if (v >= 0x80) {
      if (!c.obj->use_c_subst) {
        char p[8];
        snprintf(p, sizeof p, "0x%02X", v);
        return record(RSCPENOCONV, 15, __LINE__, "Input is not 7-bit", "F40", p);
      }
      v = c.obj->subst_code_U4 & 0xFFFF;
      c.obj->noof_subst++;
    }
    if (c.oend - c.o < 2) return c.outputFull();
    big ? KuvPutBe16(c.o, static_cast<uint16_t>(v)) : KuvPutLe16(c.o, static_cast<uint16_t>(v));
    c.o += 2;
    ++c.i;
  }
  return 0;
}


// Writes code point cp for the character [start, start + width).
int encodeChar(Call &c, uint32_t cp) {
  unsigned char *at = c.o;
  int rc = rscpeu__EncodeU4(c.obj, &at, c.oend, cp);
  if (rc == RSCPETOOLONG) {
    rscpce_clear_error();
    return c.outputFull();
  }
  if (rc != 0) return rc;
  c.o = at;
  return 0;
}

// One character through the input tables (private-use characters of
// su16get_tab): 0 go on, else the code that ends the call.
int oneThroughTables(Call &c, int width) {
  Call one = c;
  one.iend = c.i + width;
  int rc = tableWalk(one);
  c.i = one.i;
  c.o = one.o;
  c.full = one.full;
  return rc;
}

// The escape forms of the GOF code pages (family 20 in ASCII bytes, 21 in
// EBCDIC bytes) at c.i, `n` bytes long by the length rule: 0 go on, else the
// code that ends the call.
int gofEscape(Call &c, int n, bool ebcdic) {
  rscpCObj_t *obj = c.obj;
  const unsigned char *s = c.i;
  auto cutOff = [&]() {
    if (obj->broken != 1) return c.broken(s);
    int rc = substitute(c);
    if (rc == 0) c.i = c.iend;
    return rc;
  };
  auto digit = [&](unsigned char b) { return ebcdic ? (b >= 0xF0 && b <= 0xF9 ? b - 0xF0 : -1) : (b >= '0' && b <= '9' ? b - '0' : -1); };
  auto hexit = [&](unsigned char b) {
    int d = digit(b);
    if (d >= 0) return d;
    if (ebcdic) return b >= 0xC1 && b <= 0xC6 ? b - 0xC1 + 10 : -1;
    return b >= 'A' && b <= 'F' ? b - 'A' + 10 : -1;
  };
  // A malformed form: its first byte is a character without counterpart.
  auto malformed = [&]() -> int {
    if (obj->use_c_subst) {
      int rc = substitute(c);
      if (rc == 0) c.i = s + 1;
      return rc;
    }
    if (obj->use_1_copy) {
      int rc = copyThrough(c, s, 1);
      if (rc == 0) obj->noof_subst++;
      return rc;
    }
    return c.notConvertable(s, 1);
  };
  unsigned char hash = ebcdic ? 0x7B : 0x23, at = ebcdic ? 0xB5 : 0x40, caret = ebcdic ? 0x5F : 0x5E;
  if (s[0] == hash || s[0] == at) {
    int digits = s[0] == hash ? 3 : 4;
    n = digits + 1;
    if (c.iend - s < n) return cutOff();
    int v = 0;
    for (int k = 1; k <= digits; ++k) {
      int d = digit(s[k]);
      if (d < 0) return malformed();
      v = v * 10 + d;
    }
    uint32_t u = KUV_to_U4(static_cast<uint16_t>(v));
    if (u == 0) return c.notConvertable(s, n);
    int rc = encodeChar(c, u);
    if (rc == 0) c.i = s + n;
    return rc;
  }
  if (s[0] != caret) return c.notConvertable(s, n);
  // "^", a family letter, two hexadecimal digits per byte of the character.
  static const char kLetters[] = "JMCKHEejskuU";
  static const int kMajor[] = {3, 4, 5, 6, 7, 1, 1, 2, 2, 2, 10, 11};
  static const int kBytes[] = {2, 2, 2, 2, 2, 2, 3, 2, 2, 1, 2, 4};
  if (c.iend - s < 2) return cutOff();
  unsigned char letter = s[1];
  if (ebcdic) {
    // The letters in EBCDIC: upper case C1..C9, D1..D9, E2..E9; lower case 81..89, 91..99, A2..A9.
    static const char kUpper[] = "ABCDEFGHI\0\0\0\0\0\0\0JKLMNOPQR\0\0\0\0\0\0\0\0STUVWXYZ";
    unsigned char up = letter & 0xBF;
    char a = up >= 0x81 && up <= 0xA9 ? kUpper[up - 0x81] : 0;
    letter = a == 0 ? 0 : static_cast<unsigned char>(letter & 0x40 ? a : a + ('a' - 'A'));
  }
  const char *f = letter != 0 ? strchr(kLetters, letter) : nullptr;
  if (f == nullptr) return c.notConvertable(s, n);
  int major = kMajor[f - kLetters], bytes = kBytes[f - kLetters];
  ptrdiff_t want = 2 + 2 * bytes;
  if (c.iend - s < want) return cutOff();
  unsigned char decoded[4];
  for (int k = 0; k < bytes; ++k) {
    int hi = hexit(s[2 + 2 * k]), lo = hexit(s[3 + 2 * k]);
    if (hi < 0 || lo < 0) return malformed();
    decoded[k] = static_cast<unsigned char>(hi << 4 | lo);
  }
  if (!c.room(bytes)) return c.outputFull();
  if (static_cast<uint32_t>(major) == obj->out_major) {
    memcpy(c.o, decoded, static_cast<size_t>(bytes));
    c.o += bytes;
    c.i = s + want;
    return 0;
  }
  // Another family: a character without counterpart.
  if (obj->use_c_subst) {
    int rc = substitute(c);
    if (rc == 0) c.i = s + want;
    return rc;
  }
  if (obj->use_1_copy) {
    int rc = copyThrough(c, s, 2);
    if (rc == 0) obj->noof_subst++;
    return rc;
  }
  return c.notConvertable(s, static_cast<int>(want));
}

// Methods 8 and 9: a language-dependent multi-byte code page, each
// character measured by the input's family; single bytes go through the
// input tables, double-byte characters of the language's valid form are
// character numbers of the system's own code.
int mbget(Call &c) {
  rscpCObj_t *obj = c.obj;
  while (c.i < c.iend) {
    int left = static_cast<int>(c.iend - c.i);
    int n = rscpFastLengthOf1stChar(c.i, left, static_cast<int>(obj->in_major));
    if (n <= 0) return c.broken(c.i);
    uint32_t dep = obj->langu_dep_in_major;
    int rc;
    // An escape form measures itself (the "^" form by its family letter).
    if (n >= 2 && (dep == 20 || dep == 21)) {
      rc = gofEscape(c, n, dep == 21);
      if (rc != 0) return rc;
      continue;
    }
    if (n > left) {
      if (obj->broken != 1) return c.broken(c.i);
      rc = substitute(c);
      if (rc == 0) c.i = c.iend;
      return rc;
    }
    if (n == 1) {
      // One character of the walk, which may read on (a lead byte without
      // its trail byte is then a character without counterpart).
      Call one = c;
      rc = tableWalk(one, false, 4, true);
      c.i = one.i;
      c.o = one.o;
      c.full = one.full;
      if (rc != 0) return rc;
      continue;
    }
    if (dep == 13) {
      uint32_t u = KuvGetBe16(c.i);
      uint32_t intro = static_cast<uint32_t>(rscpIcon2IntroB1) << 8 | rscpIcon2IntroB2;
      int used = 2;
      if (u == intro && left >= 6 && KuvGetBe16(c.i + 2) < 0x100 && KuvGetBe16(c.i + 4) < 0x100) {
        uint32_t icon = rscp__GetIcon_AA_i(static_cast<char>(c.i[3]), static_cast<char>(c.i[5]));
        if (icon != 0) {
          u = icon;
          used = 6;
        }
      } else if (u >= 0xE000 && u <= 0xF8FF) {
        rc = oneThroughTables(c, 2);
        if (rc != 0) return rc;
        continue;
      } else if (u >= 0xD800 && u <= 0xDB80 && left >= 4 && KuvGetBe16(c.i + 2) >= 0xDC00 && KuvGetBe16(c.i + 2) <= 0xDFFF) {
        u = (u - 0xD800) * 1024 + (KuvGetBe16(c.i + 2) - 0xDC00) + 0x10000;
        used = 4;
      }
      rc = encodeChar(c, u);
      if (rc != 0) return rc;
      c.i += used;
      continue;
    }
    unsigned a = c.i[0], b = c.i[1];
    bool l1 = a >= 0x81 && a <= 0x9F && ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC));
    bool valid;
    switch (dep) {
      case 3:
        valid = ((a >= 0x81 && a <= 0x9F) || a >= 0xE0) && ((b >= 0x40 && b <= 0x7E) || b >= 0x80);
        break;
      case 4: case 5: case 6: case 7: case 36:
        valid = a >= 0x81 && b >= 0x40;
        break;
      case 25:
        valid = a >= 0xA1 && b >= 0xA1;
        break;
      case 30:
        valid = l1;
        break;
      case 34:
        valid = (a >= 0xA0 && b >= 0x40) || l1;
        break;
      case 35:
        valid = (a >= 0xA1 && b >= 0xA1) || l1;
        break;
      default: {
        char p[16];
        snprintf(p, sizeof p, "%d", static_cast<int>(dep));
        return record(RSCPEINTERN, 19, __LINE__, "multi-byte problem", "CQ4", p);
      }
    }
    uint32_t u = valid ? KUV_to_U4(static_cast<uint16_t>(a << 8 | b)) : 0;
    if (u == 0) return c.notConvertable(c.i, n);
    rc = encodeChar(c, u);
    if (rc != 0) return rc;
    c.i += n;
  }
  return 0;
}

// Methods 6, 7 and 42: East Asian double-byte code pages of different
// families. A double-byte character is copied, written as an escape form or
// handed to a Japanese string converter where the two families allow it;
// everything else goes through the input tables one character at a time.
namespace mb {

bool l1(unsigned a, unsigned b) { return a >= 0x81 && a <= 0x9F && ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)); }

// Lead bytes that begin a double-byte character of the family.
bool lead(int major, unsigned a) {
  switch (major) {
    case 1:
      return a == 0x8E || a >= 0xA1;
    case 3:
      return (a >= 0x81 && a <= 0x9F) || a >= 0xE0;
    case 25:
      return a >= 0xA1;
    case 30:
      return a >= 0x81 && a <= 0x9F;
    case 34:
      return (a >= 0x81 && a <= 0x9F) || a >= 0xA0;
    case 35:
      return (a >= 0x81 && a <= 0x9F) || a >= 0xA1;
    default:
      return a >= 0x81;
  }
}

// The family a pair of the input belongs to (0: no double-byte character):
// the combined inputs test the Shift-JIS level-1 form first.
int family(int major, unsigned a, unsigned b) {
  switch (major) {
    case 1:
      return (a == 0x8E || a >= 0xA1) && b >= 0xA1 && b <= 0xFE ? 1 : 0;
    case 3:
      return ((a >= 0x81 && a <= 0x9F) || a >= 0xE0) && ((b >= 0x40 && b <= 0x7E) || b >= 0x80) ? 3 : 0;
    case 4: case 5: case 6: case 7: case 8:
      return a >= 0x81 && b >= 0x40 ? major : 0;
    case 25:
      return a >= 0xA1 && b >= 0xA1 ? 25 : 0;
    case 30:
      return l1(a, b) ? 30 : 0;
    case 34:
      return l1(a, b) ? 30 : a >= 0xA0 && b >= 0x40 ? 34 : 0;
    case 35:
      return l1(a, b) ? 30 : a >= 0xA1 && b >= 0xA1 ? 35 : 0;
    case 36:
      return l1(a, b) ? 30 : a >= 0x81 && b >= 0x40 ? 36 : 0;
    case 39:
      return l1(a, b) ? 30 : a >= 0x81 && b >= 0x40 ? 39 : 0;
    default:
      return 0;
  }
}

bool any(int o, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), o) != set.end(); }

// Copied unchanged into output major o.
bool copies(int in, int fam, int o, unsigned a, unsigned b) {
  switch (fam) {
    case 1:
      return o == 1;
    case 3:
      return any(o, {3, 39}) || (any(o, {30, 34, 35, 36}) && l1(a, b));
    case 30:
      return any(o, {3, 30, 34, 35, 36, 39});
    case 4:
      return o == 4 || (any(o, {34, 39}) && a >= 0xA0);
    case 34:
      return any(o, {4, 34, 39});
    case 5:
      return o == 5 || (any(o, {25, 35, 39}) && a >= 0xA1 && b >= 0xA1);
    case 25:
    case 35:
      return any(o, {25, 5, 35, 39});
    case 6:
    case 36:
      return any(o, {6, 36, 39});
    case 7:
    case 8:
      return any(o, {7, 4});
    default:  // other pairs of 39
      (void)in;
      return any(o, {39, 36}) || (o == 34 && a >= 0xA0) || (any(o, {25, 35}) && a >= 0xA1 && b >= 0xA1);
  }
}

// The escape letter of a family; 0 for a language family this build does
// not know.
char letter(int fam, uint32_t dep) {
  switch (fam) {
    case 1: return 'E';
    case 3: case 30: return 'J';
    case 4: case 34: return 'M';
    case 5: case 25: case 35: return 'C';
    case 6: case 36: return 'K';
    case 7: case 8: return 'H';
    default:
      switch (dep) {
        case 4: case 34: return 'M';
        case 5: case 25: case 35: return 'C';
        case 6: case 36: return 'K';
        case 3: return 'J';
        case 7: return 'H';
        default: return 0;
      }
  }
}

typedef int (*StrConv)(unsigned char *, int *, const unsigned char *, int *);

}  // namespace mb

// One character through the input tables.
int walkOne(Call &c, bool iso) {
  Call one = c;
  int rc = tableWalk(one, iso, 4, true);
  c.i = one.i;
  c.o = one.o;
  c.full = one.full;
  return rc;
}

// A Chinese or Korean pair of a combined input without counterpart in
// Shift-JIS is one character of two bytes: its trail byte must not be read
// as a character of its own (there it would be a half-width katakana).
int walkPair(Call &c, bool iso) {
  rscpCObj_t *obj = c.obj;
  const unsigned char *s = c.i;
  Call one = c;
  one.iend = s + 2;
  uint8_t subst = obj->use_c_subst, copy = obj->use_1_copy;
  int broken = obj->broken;
  obj->use_c_subst = obj->use_1_copy = 0;
  obj->broken = 0;
  int rc = tableWalk(one, iso, 4, true);
  obj->use_c_subst = subst;
  obj->use_1_copy = copy;
  obj->broken = broken;
  if (rc == 0 && one.i == s + 2) {
    c.o = one.o;
    c.i = one.i;
    return 0;
  }
  if (rc == RSCPETOOLONG && one.full) return c.outputFull();
  if (rc != RSCPENOCONV && rc != RSCPEUNIQ && rc != 0) return rc;
  if (rc != 0) rscpce_clear_error();
  return missing(c, s, 2);
}

// Hands a character (or, for JIS, the rest of the input) to a string
// converter.
int stringConv(Call &c, mb::StrConv f, int in_len) {
  int out_len = static_cast<int>(c.oend - c.o), used = in_len;
  int rc = f(c.o, &out_len, c.i, &used);
  if (rc == 32) return c.outputFull();
  if (rc != 0 || used <= 0 || used > in_len || out_len < 0 || out_len > c.oend - c.o)
    return record(RSCPETOOLONG, 20, __LINE__, "char code too long", "F42");
  c.o += out_len;
  c.i += used;
  return 0;
}

int mbconv(Call &c, bool iso) {
  using namespace mb;
  rscpCObj_t *obj = c.obj;
  int o = static_cast<int>(obj->out_major);
  bool one_copy = obj->use_1_copy || h_mbc_copy.load(std::memory_order_relaxed) == 1;
  // Each "not impl" pair is recorded once per call, not once per character.
  bool noted = false;
  auto note = [&](const char *text, const char *p1) {
    if (!noted) record(RSCPENOCONV, 21, __LINE__, text, "F2K", p1, "... ");
    noted = true;
  };
  while (c.i < c.iend) {
    const unsigned char *s = c.i;
    ptrdiff_t left = c.iend - s;
    int in = static_cast<int>(obj->in_major);
    if (in == 19) in = s[0] >= 0x20 ? static_cast<int>(obj->active_major) : 0;
    int rc;
    if (in == 2) {
      StrConv f = o == 1 ? nls_str_jis_euc
                  : o == 3 || o == 39 ? nls_str_jis_sjis
                  : any(o, {30, 34, 35, 36}) ? nls_str_jis_sjisl1
                                             : nullptr;
      // The string converters start every call in the single-byte state and
      // read a cut pair as single bytes: restartable ISO-2022 input keeps
      // its state and its cut characters through the tables instead.
      if (f != nullptr && iso && obj->broken == 2) {
        rc = walkOne(c, iso);
      } else if (f != nullptr) {
        rc = stringConv(c, f, static_cast<int>(left));
      } else {
        note("from JIS to non SJIS (not impl)", "JIS ");
        rc = walkOne(c, iso);
      }
    } else if (in == 20 || in == 21) {
      unsigned char caret = in == 20 ? 0x5E : 0x5F;
      if (s[0] == caret && left < 6) {
        if (obj->broken != 1) return c.broken(s);
        rc = substitute(c);
        if (rc == 0) c.i = c.iend;
        return rc;
      }
      if (s[0] == caret && o == in) {
        rc = copyThrough(c, s, 6);
      } else {
        if (s[0] == caret)
          note(in == 20 ? "from GOF_A to .. (not impl)" : "from GOF_E to .. (not impl)", in == 20 ? "GOFa" : "GOFe");
        rc = walkOne(c, iso);
      }
    } else if (any(in, {1, 3, 4, 5, 6, 7, 8, 25, 30, 34, 35, 36, 39})) {
      if (left == 1 && lead(in, s[0])) {
        if (obj->broken != 1) return c.broken(s);
        rc = substitute(c);
        if (rc == 0) c.i = c.iend;
        return rc;
      }
      unsigned a = s[0], b = left >= 2 ? s[1] : 0;
      int fam = left >= 2 ? family(in, a, b) : 0;
      if (fam == 0) {
        rc = walkOne(c, iso);
      } else if (copies(in, fam, o, a, b)) {
        rc = copyThrough(c, s, 2);
      } else if ((fam == 1 || fam == 3 || fam == 30) && (o == 1 || o == 2 || o == 3 || o == 19 || any(o, {30, 34, 35, 36, 39}))) {
        // The Japanese string converters.
        StrConv f = nullptr;
        int (*some)(unsigned char *, int *, const unsigned char *, int *, const char *) = nullptr;
        if (fam == 1) {
          if (o == 2) f = nls_str_euc_jis;
          else if (o == 3 || o == 19) f = nls_str_euc_sjis;
          else if (o != 1 && a >= 0xA1 && a <= 0xD0) f = nls_str_euc_sjisl1;
        } else if (o == 2) {
          some = fam == 3 ? nls_str_sjis_some_jis : nls_str_sjisl1_some_jis;
        } else if (o == 1) {
          f = fam == 3 ? nls_str_sjis_euc : nls_str_o_sjisl1_euc;
        }
        if (some != nullptr) {
          int out_len = static_cast<int>(c.oend - c.o), used = 2;
          int r = some(c.o, &out_len, s, &used, obj->outcode);
          if (r == 32) return c.outputFull();
          if (r != 0 || used != 2 || out_len < 0 || out_len > c.oend - c.o)
            return record(RSCPETOOLONG, 20, __LINE__, "char code too long", "F42");
          c.o += out_len;
          c.i += 2;
          rc = 0;
        } else if (f != nullptr) {
          rc = stringConv(c, f, 2);
        } else if (fam == 3 && one_copy && any(o, {30, 34, 35, 36})) {
          // A Shift-JIS pair outside the level-1 form.
          rc = copyThrough(c, s, 2);
        } else if (one_copy) {
          rc = copyThrough(c, s, fam == 1 ? 2 : 1);
        } else {
          if (fam == 1) note("from EUC to .. (not impl)", "EUC ");
          rc = walkOne(c, iso);
        }
      } else if (o == 20 || o == 21) {
        char l = letter(fam, obj->langu_dep_in_major);
        if (l == 0) {
          char p[48];
          snprintf(p, sizeof p, "%d", static_cast<int>(obj->langu_dep_in_major));
          return record(RSCPEINTERN, 22, __LINE__, "multi-byte problem", "CQ4", p);
        }
        if (!c.room(6)) return c.outputFull();
        static const char kHex[] = "0123456789ABCDEF";
        unsigned char form[6] = {static_cast<unsigned char>(o == 20 ? 0x5E : 0x5F), static_cast<unsigned char>(l),
                                 static_cast<unsigned char>(kHex[a >> 4]), static_cast<unsigned char>(kHex[a & 15]),
                                 static_cast<unsigned char>(kHex[b >> 4]), static_cast<unsigned char>(kHex[b & 15])};
        if (o == 21) {
          // EBCDIC: the letter and the digits.
          for (int k = 1; k < 6; ++k) {
            unsigned char ch = form[k];
            form[k] = ch >= '0' && ch <= '9' ? static_cast<unsigned char>(0xF0 + ch - '0')
                      : ch >= 'A' && ch <= 'I' ? static_cast<unsigned char>(0xC1 + ch - 'A')
                      : ch >= 'J' && ch <= 'R' ? static_cast<unsigned char>(0xD1 + ch - 'J')
                                               : static_cast<unsigned char>(0xE2 + ch - 'S');
          }
        }
        memcpy(c.o, form, 6);
        c.o += 6;
        c.i += 2;
        rc = 0;
      } else if (o == 3 && fam != 3 && fam != 30 && any(in, {34, 35, 36, 39})) {
        rc = walkPair(c, iso);
      } else if (one_copy) {
        rc = copyThrough(c, s, fam == 1 ? 2 : 1);
      } else {
        if (fam == 1) note("from EUC to .. (not impl)", "EUC ");
        rc = walkOne(c, iso);
      }
    } else {
      rc = walkOne(c, iso);
    }
    if (rc != 0) return rc;
    if (c.i == s) return record(RSCPEINTERN, 23, __LINE__, "multi-byte conversion did not advance", "CQ4");
  }
  return 0;
}

// UTF-16 input to a table code page (methods 33 to 40).
int getU16(Call &c, int m) {
  rscpCObj_t *obj = c.obj;
  int base = m % 2 == 0 ? m - 1 : m;  // the l_ twins
  bool big;
  if (base == 33)
    big = true;
  else if (base == 35)
    big = false;
  else if (obj->in_major == 13 || obj->in_major == 16)
    big = obj->in_major == 13;
  else
    return record(RSCPEINTERN, 16, __LINE__, "multi-byte problem", "CQ4");
  // The icon-aware method is also chosen with control codes converted: it
  // refuses them only when the object does not ask for them.
  bool refuse_cc = base == 37 || (base == 39 && obj->ctrlcodes != 1);
  bool own = base == 39;
  auto unit = [&](const unsigned char *p) {
    return static_cast<uint32_t>(big ? KuvGetBe16(p) : KuvGetLe16(p));
  };
  // A unit or pair cut off by the end of the input.
  auto cutOff = [&]() {
    if (obj->broken != 1) return c.broken(c.i);
    int rc = substitute(c);
    if (rc == 0) c.i = c.iend;
    return rc;
  };
  const OutTables out(obj);
  CodeTable *fast = TableCache::codes(
      obj, out, rscpmpGet(), refuse_cc,
      own ? static_cast<uint32_t>(rscpIcon2IntroB1) << 8 | rscpIcon2IntroB2 : CodeTable::kSize);
  while (c.i < c.iend) {
    if (fast) {
      c.i = big ? fast->runU16<true>(c.i, c.iend, &c.o, c.oend) : fast->runU16<false>(c.i, c.iend, &c.o, c.oend);
      if (c.i >= c.iend) break;
    }
    ptrdiff_t left = c.iend - c.i;
    if (left < 2) return cutOff();
    uint32_t u = unit(c.i);
    if (own) {
      uint32_t intro = static_cast<uint32_t>(rscpIcon2IntroB1) << 8 | rscpIcon2IntroB2;
      if (u == intro && left >= 6) {
        uint32_t a = unit(c.i + 2), b = unit(c.i + 4);
        uint32_t icon = a < 0x100 && b < 0x100 ? rscp__GetIcon_AA_i(static_cast<char>(a), static_cast<char>(b)) : 0;
        int rc = encodeChar(c, icon != 0 ? icon : u);
        if (rc != 0) return rc;
        c.i += icon != 0 ? 6 : 2;
        continue;
      }
      bool pua = u >= 0xE000 && u <= 0xF8FF;
      bool pua_plane = u >= 0xDB80 && u <= 0xDBFF && left >= 4 && unit(c.i + 2) >= 0xDC00 && unit(c.i + 2) <= 0xDFFF;
      if (pua || pua_plane) {
        int rc = oneThroughTables(c, pua ? 2 : 4);
        if (rc != 0) return rc;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (left < 4) return cutOff();
      uint32_t lo = unit(c.i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        int rc = encodeChar(c, (u - 0xD800) * 1024 + (lo - 0xDC00) + 0x10000);
        if (rc != 0) return rc;
        c.i += 4;
        continue;
      }
    }
    if (refuse_cc && (u < 0x20 || (u >= 0x7F && u <= 0x9F))) {
      int rc = missing(c, c.i, 2);
      if (rc != 0) return rc;
      continue;
    }
    int rc = encodeChar(c, u);
    if (rc != 0) return rc;
    c.i += 2;
  }
  return 0;
}


// Enters the conversion guard with the object bound to the cache's current
// generation: a stale object leaves the guard, is bound again and checks
// once more, since the cache may have changed again meanwhile. 0 with the
// guard held, or the code of a failed re-activation.
int enterCurrent(rscpCObj_t *obj) {
  for (int attempt = 0;; ++attempt) {
    rscpgi__guard_in();
    if (obj->timestamp == static_cast<uint32_t>(rscpgrv__get_reorg_version())) return 0;
    rscpgo__guard_out();
    if (attempt == 1000)
      return record(RSCPEBUSY, 18, __LINE__, "CCC keeps changing under the conversion", "CQ4");
    int r = rscpcrg__reorganise(0, -1);
    if (r == 0) r = lookup_convert_tables(obj, 0, 1, 1, -1);
    if (r != 0) return r;
  }
}

// The rest of the input is only the input's space character. An object
// of equal code pages is bound to no table: its space comes from the
// directory.
bool onlySpaces(const Call &c) {
  const unsigned char *space = c.obj->in_space;
  int w = c.obj->in_space_len;
  unsigned char own[4];
  if (w == 0 && c.obj->method == 2) {
    rscpgi__guard_in();
    if (const rscpCCCDir_t *e = rscpfd__find_dir(c.obj->incode)) {
      memcpy(own, e->space, sizeof own);
      w = e->space_len;
      space = own;
    }
    rscpgo__guard_out();
  }
  ptrdiff_t n = c.iend - c.i;
  if (w != 1 && w != 2 && w != 4) return false;
  if (n % w != 0) return false;
  for (ptrdiff_t k = 0; k < n; ++k)
    if (c.i[k] != space[k % w]) return false;
  return true;
}

int fillRest(Call &c) {
  rscpCObj_t *obj = c.obj;
  ptrdiff_t rest = c.oend - c.o;
  if (rest <= 0) return 0;
  switch (obj->fill_rest) {
    case 1:
      memset(c.o, 0, static_cast<size_t>(rest));
      c.o = c.oend;
      return 0;
    case 2:
    case 3: {
      int w = obj->out_space_len;
      if (w != 1 && w != 2 && w != 4) return 0;
      if (rest % w != 0) {
        char p[16];
        snprintf(p, sizeof p, "%d", static_cast<int>(rest));
        return record(RSCPEUNIQ, 5, __LINE__, "spaces don't fit into rest", "F39", p);
      }
      for (ptrdiff_t k = 0; k < rest; ++k) c.o[k] = obj->out_space[k % w];
      c.o = c.oend;
      return 0;
    }
    default:
      return 0;
  }
}

// The language check of the l_ methods: a changed user language (or, with
// `front`, front-end code page of an ambiguous language) makes the object
// stale, so that it is bound again.
void languageCheck(rscpCObj_t *obj, bool front) {
  char lang = obj->ccci_langu;
  if (!obj->ccci_explicit_langu && rscpHook_GetUserUsingLang(&lang) == 0 && lang != obj->ccci_langu)
    obj->timestamp = 0;
  char cp[4];
  if (front && obj->ccci_ambig_langu && rscpHook_GetUserFrontCodePage(cp) == 0 && memcmp(cp, obj->ccci_3rdCP, 4) != 0)
    obj->timestamp = 0;
}

// The table check of the methods that read the cache's tables: both sides
// bound, the cache usable; then the guard is entered with the object
// current. 0 with the guard held.
int enterTables(rscpCObj_t *obj, bool language, bool front) {
  if (language) languageCheck(obj, front);
  if (obj->in_no == 0 || obj->out_no == 0) {
    char p1[24], p2[24];
    snprintf(p1, sizeof p1, "%ld", static_cast<long>(obj->in_no));
    snprintf(p2, sizeof p2, "%ld", static_cast<long>(obj->out_no));
    return record(RSCPENOCONV, 9, __LINE__, "missing char code param", "F38", p1, p2);
  }
  int state = rscpgs__get_h_ccc_state();
  if (state != RSCPMC_INITIALIZED && state != RSCPMC_WRONG_VERSION && state != RSCPMC_REINITIALIZE)
    return record(RSCPENOCONV, 10, __LINE__, "CCC not proper initialized", "F34");
  return enterCurrent(obj);
}

}  // namespace

int rscpCConvert(rscpCObj_t *obj, unsigned char **out, unsigned char *out_end, const unsigned char **in,
                 const unsigned char *in_end) {
  int inlen = static_cast<int>(in_end - *in), outlen = static_cast<int>(out_end - *out);
  unsigned char scratch[512];
  const unsigned char *src = *in;
  if (static_cast<const void *>(*out) == static_cast<const void *>(*in) && inlen > 0) {
    if (inlen > static_cast<int>(sizeof scratch)) {
      char p[80];
      snprintf(p, sizeof p, "rscpCConvert&%p&==&%p&", static_cast<void *>(*out), static_cast<void *>(*out));
      return record(RSCPEINVAL, 6, __LINE__, "overlapping buffers", "CP9", p);
    }
    memcpy(scratch, *in, static_cast<size_t>(inlen));
    src = scratch;
    char line[200];
    int n = snprintf(line, sizeof line, "rscpc/140/(%d): overlapping buffers at %p .", 5892, static_cast<void *>(*out));
    rscptf2__trace_function(line, n);
  }
  if (obj == nullptr) return record(RSCPENOCONV, 7, __LINE__, "missing char code param", "F38");
  Call c{obj, src, src, src + inlen, *out, *out, out_end, inlen, outlen};
  int m = obj->method;
  int rc = 0;
  bool guarded = false;
  switch (m) {
    case 2: {
      int n = inlen < outlen ? inlen : outlen;
      memmove(c.o, c.i, static_cast<size_t>(n));
      c.o += n;
      c.i += n;
      if (inlen > outlen) rc = c.outputFull();
      break;
    }
    case 12: {
      rscpCCC_t *h = rscpccc__header();
      if (h == nullptr || obj->ccci_f1_in_7 == 0 || obj->ccci_f1_in_7 + 256u > h->length) {
        rc = unsupported(obj);
        break;
      }
      const unsigned char *table = reinterpret_cast<const unsigned char *>(rscpmpGet()) + obj->ccci_f1_in_7;
      int n = inlen < outlen ? inlen : outlen;
      for (int k = 0; k < n; ++k) c.o[k] = table[c.i[k]];
      c.o += n;
      c.i += n;
      if (inlen != outlen) {
        char p1[48], p2[48];
        snprintf(p1, sizeof p1, "%ld <> %ld", static_cast<long>(inlen), static_cast<long>(outlen));
        snprintf(p2, sizeof p2, "&%p..%p", static_cast<const void *>(*in), static_cast<const void *>(in_end));
        rc = record(RSCPEINVAL, 8, __LINE__, "F1 requires equal sizes", "CP7", p1, p2);
      }
      break;
    }
    case 4:
    case 5:
    case 10:
    case 11:
    case 41:
      if ((rc = enterTables(obj, m == 5, m == 5)) != 0) return rc;
      guarded = true;
      rc = tableWalk(c, m == 41, m == 10 || m == 11 ? m : 4);
      break;
    case 6:
    case 7:
    case 42:
      if ((rc = enterTables(obj, m == 7, m == 7)) != 0) return rc;
      guarded = true;
      rc = mbconv(c, m == 42);
      break;
    case 8:
    case 9:
      if ((rc = enterTables(obj, m == 9, false)) != 0) return rc;
      guarded = true;
      rc = mbget(c);
      break;
    case 27:
    case 28: {
      if (m == 28) languageCheck(obj, false);
      if (obj->out_no == 0) {
        char p1[24];
        snprintf(p1, sizeof p1, "%ld", static_cast<long>(obj->out_no));
        return record(RSCPENOCONV, 9, __LINE__, "missing char code param", "F38", "0", p1);
      }
      rc = numbers16(c);
      break;
    }
    case 33: case 34: case 35: case 36: case 37: case 38: case 39: case 40:
      if ((rc = enterTables(obj, m % 2 == 0, false)) != 0) return rc;
      guarded = true;
      rc = getU16(c, m);
      break;
    case 13: case 14: case 15: case 16: case 17: case 18:
    case 19: case 20: case 21: case 22: case 23: case 24:
      rc = unicode(c, m);
      break;
    case 25:
    case 26:
      rc = swapUnits(c, m == 25 ? 2 : 4);
      break;
    case 29: case 30: case 31: case 32:
      rc = brute(c, m);
      break;
    case 48:
    case 49:
      rc = ascii7(c, m);
      break;
    default:
      // Numbers without a loop of their own.
      rc = unsupported(obj);
      break;
  }
  unsigned char *written = c.o;
  if (rc == RSCPETOOLONG && c.full) {
    if (obj->fill_rest == 3 && onlySpaces(c)) {
      rc = 0;
      c.i = c.iend;
    } else {
      char p[100];
      snprintf(p, sizeof p, "inlen&%d&outlen&%d&", inlen, outlen);
      rc = record(RSCPETOOLONG, 11, __LINE__, "convert output buffer overflow", "F39", p);
    }
  } else if (rc == 0 && c.i >= c.iend) {
    rc = fillRest(c);
    if (rc != 0) c.o = written;
  }
  if (guarded) rscpgo__guard_out();
  // Filled bytes are not counted.
  rscpThreadMem_t *tm = rscpgtm__get_thread_mem();
  tm->pending_bytes_in += static_cast<uint64_t>(c.i - c.i0);
  tm->pending_bytes_out += static_cast<uint64_t>(written - c.o0);
  if (obj->broken != 2) obj->iso2022 &= ~(0xFu << RSCPC_IN_2022_LAST_SHIFT);
  *out = c.o;
  *in += c.i - c.i0;
  return rc;
}
