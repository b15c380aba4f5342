// Code page property queries and the single table dumps of the cache.
#include "krn/rscp/rscpprop.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpml.h"
#include "krn/rscp/rscpname.h"
#include "krn/rscp/rscpstat.h"

// Passed to rscpe__error as the module text when look_single refuses a parameter.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpprop.cpp#1 $ , withTHREAD_SAFE";

namespace {

// True when GetCPInfo returns 0, in which case e holds the code page's directory entry.
bool lookup(const char *cp4, rscpCCCDir_t *e) { return GetCPInfo(cp4, e) == 0; }

// These majors are treated as the ASCII family by both kind queries below.
bool isAsciiMajor(int major) {
  return (major >= 1 && major <= 7) || major == 20 || major == 25 || major == 30 ||
         (major >= 34 && major <= 36) || major == 39;
}

// Major 0 tells its family by the space character: 3 blank, 2 "@", 1 other,
// 0 without a space.
int kindOfMajor0(const rscpCCCDir_t &e) {
  if (e.space_len == 0) return 0;
  if (e.space_len == 1 && e.space[0] == ' ') return 3;
  if (e.space_len == 1 && e.space[0] == '@') return 2;
  return 1;
}

} // namespace

// GetCPInfo's code is returned unchanged: 0 for a known code page.
int rscpcpe_code_page_exists(const char *cp4) {
  RscpCallTrace trace("rscpcpe_code_page_exists");
  rscpCCCDir_t e;
  return trace.Return(GetCPInfo(cp4, &e));
}

int rscpLengthOfBasicChar(const char *cp4) {
  RscpCallTrace trace("rscpLengthOfBasicChar");
  // With shortcut_many_converters, some numbers are answered without a lookup: a leading '1' or
  // 4110 gives 1, 4100-4103 give 2, 4104 and 4105 give 4. All others fall through to the
  // directory.
  if (shortcut_many_converters()) {
    if (cp4[0] == '1' || memcmp(cp4, "4110", 4) == 0) return trace.Return(1);
    if (memcmp(cp4, "410", 3) == 0 && cp4[3] >= '0' && cp4[3] <= '3') return trace.Return(2);
    if (memcmp(cp4, "4104", 4) == 0 || memcmp(cp4, "4105", 4) == 0) return trace.Return(4);
  }
  rscpCCCDir_t e;
  if (!lookup(cp4, &e)) return trace.Return(0);
  // By bit width: over 16 gives 4, 9-16 gives 2, 5-8 gives 1. Four bits or fewer, like an unknown
  // code page, give 0.
  if (e.bits > 16) return trace.Return(4);
  if (e.bits > 8) return trace.Return(2);
  if (e.bits > 4) return trace.Return(1);
  return trace.Return(0);
}

int rscpIsStacking(const char *cp4) {
  RscpCallTrace trace("rscpIsStacking");
  rscpCCCDir_t e;
  // An unknown code page counts as not stacking.
  if (!lookup(cp4, &e)) return trace.Return(0);
  return trace.Return(e.stacking);
}

int rscpKindiOfCP(const char *cp4) {
  RscpCallTrace trace("rscpKindiOfCP");
  rscpCCCDir_t e;
  if (!lookup(cp4, &e)) return trace.Return(0);
  int major = e.major;
  // The order matters: major 0 and major 2 are decided before the ASCII test, which would
  // otherwise give 3 for major 2 with any minor.
  if (major == 0) return trace.Return(kindOfMajor0(e));
  // Major 2 gives 3 only for minor 0; every other minor gives 1.
  if (major == 2) return trace.Return(e.minor == 0 ? 3 : 1);
  if (isAsciiMajor(major) || major == 8) return trace.Return(3);
  // Any major not listed, including an unknown code page, gives 0.
  switch (major) {
    case 21: return trace.Return(2);
    case 12: return trace.Return(4);
    case 10: case 13: case 19: return trace.Return(5);
    case 14: case 16: return trace.Return(6);
    case 11: return trace.Return(7);
    case 15: return trace.Return(8);
    default: return trace.Return(0);
  }
}

int rscpDBKindOfCP(const void *cp) {
  RscpCallTrace trace("rscpDBKindOfCP");
  // The number is normalised to four digit characters, whose bytes are copied as stored into cp4.
  uint32_t digits = rscpUnderstandCodePageNumber(cp);
  char cp4[4];
  memcpy(cp4, &digits, 4);
  rscpCCCDir_t e;
  if (lookup(cp4, &e)) {
    int major = e.major;
    if (major == 0) {
      int k = kindOfMajor0(e);
      // Major 0 follows the space character: a blank gives 'A', '@' gives 'E', anything else gives
      // 0.
      return trace.Return(k == 3 ? 'A' : k == 2 ? 'E' : 0);
    }
    if (isAsciiMajor(major)) return trace.Return('A');
    if (major == 21) return trace.Return('E');
    // Majors 10-16 are the Unicode kinds, except those already answered above.
    if (major >= 10 && major <= 16) return trace.Return('U');
    return trace.Return(0);
  }
  // A code page missing from the directory is judged by its digits: '0' gives 'E', '1', '6' or '8'
  // give 'A', and '4' followed by 1-4 gives 'U'.
  switch (cp4[0]) {
    case '0': return trace.Return('E');
    case '1': case '6': case '8': return trace.Return('A');
    case '4': return trace.Return(cp4[1] >= '1' && cp4[1] <= '4' ? 'U' : 0);
    default: return trace.Return(0);
  }
}

int rscplct_lookup_convert_tables(rscpCObj_t *obj, int reset, int do_in, int do_out, int p_errmask) {
  // The flags are narrowed to unsigned char, so for example 256 arrives as 0.
  return lookup_convert_tables(obj, static_cast<unsigned char>(reset), static_cast<unsigned char>(do_in),
                               static_cast<unsigned char>(do_out), p_errmask);
}

// Single table dumps.

namespace {

// Reads tables of the mapped cache block and writes one text line per call of `line`. base and
// length bound every read, and h gives the region limits.
struct Dumper {
  const char *base;
  const rscpCCC_t *h;
  uint32_t length;  // bytes of the block that may be read
  rscpLineWriter_t out;

  template <typename... A>
  void line(const char *fmt, A... args) {
    rscpcsl__line(out, fmt, args...);
  }

  // memcpy permits unaligned positions; the reads are not range-checked here, so callers check
  // positions first.
  uint32_t u32(uint64_t pos) const {
    uint32_t v;
    memcpy(&v, base + pos, 4);
    return v;
  }
  uint16_t u16(uint64_t pos) const {
    uint16_t v;
    memcpy(&v, base + pos, 2);
    return v;
  }

  // A table of `size` bytes at `pos` lies wholly inside [from, to) and the block.
  bool inside(uint64_t pos, uint64_t size, uint64_t from, uint64_t to) const {
    // The table must lie inside its region and inside the readable part of the block.
    return pos >= from && pos + size <= to && pos + size <= length;
  }
  bool t1Ok(uint32_t n) const {
    // T1 table n starts at n times RSCPMC_T1_SIZE from the block start.
    return inside(static_cast<uint64_t>(n) * RSCPMC_T1_SIZE, RSCPMC_T1_SIZE, h->first_t1, h->end_t1);
  }
  bool t3Ok(uint32_t n) const {
    return inside(static_cast<uint64_t>(n) * RSCPMC_T3_SIZE, RSCPMC_T3_SIZE, h->first_t1, h->end_t1);
  }
  // One 2-byte word per 128 code points, rounded up: max_uchar 300 gives 3 blocks.
  uint32_t t2Blocks() const { return (h->max_uchar + 127) / 128; }
  // The whole word array of a T2 (2 bytes per block) must fit in the T2 region.
  bool t2Ok(uint32_t pos) const { return inside(pos, static_cast<uint64_t>(t2Blocks()) * 2, h->first_t2, h->end_t2); }

  void t1Entry(uint32_t n, int index) {
    uint32_t v = u32(static_cast<uint64_t>(n) * RSCPMC_T1_SIZE + 4u * index);
    char ix[16];
    // Indexes below 256 are byte values; 256 is labelled "[tr]".
    if (index < 256) snprintf(ix, sizeof ix, "[%02x]", index);
    else if (index == 256) snprintf(ix, sizeof ix, "[tr]");
    else snprintf(ix, sizeof ix, "[0x%x]", index);
    static const char *const kClass[8] = {"ERROR", "code", "next tab", "rule", "1 byte", "2 bytes", "ERROR", "ERROR"};
    // The top three bits select the class text; 0, 6 and 7 are shown as ERROR.
    unsigned cls = v >> 29;
    char hex[16] = "", len[24] = "", attr[24] = "";
    long number;
    // A rule entry keeps its number in the low 13 bits and an attribute in bits 13-18. Other
    // classes use the low 24 bits, shown in hex as well.
    if (cls == 3) {
      number = v & 0x1FFF;
      snprintf(attr, sizeof attr, "attr=%2d", static_cast<int>((v >> 13) & 0x3F));
    } else {
      number = v & 0xFFFFFF;
      snprintf(hex, sizeof hex, "=%8x", static_cast<unsigned>(number));
    }
    // Bits 24-28 give a length. For example, 0x81000041 is class 4 ("1 byte") with number 65 and
    // len=1.
    long l = (v >> 24) & 0x1F;
    if (l != 0) snprintf(len, sizeof len, "len=%ld", l);
    line("T1[%d]%s= %-8.8s %7d %-9.9s  %-8.8s %-12.12s", static_cast<int>(n), ix, kClass[cls],
         static_cast<int>(number), hex, len, attr);
  }

  static void blockRange(char *buf, size_t size, uint32_t block) {
    // Block 3 covers code points [000180..0001ff].
    snprintf(buf, size, "[%06lx..%06lx]", static_cast<unsigned long>(block) * 128,
             static_cast<unsigned long>(block) * 128 + 127);
  }

  // Rule and T3 words of a T2; false for an unmapped word.
  bool t2Mapped(uint32_t pos, uint32_t block, bool whole) {
    uint16_t w = u16(static_cast<uint64_t>(pos) + 2u * block);
    char range[32];
    blockRange(range, sizeof range, block);
    // Top three bits equal to 2 mark a rule: the rule code is in the low 7 bits and a is in bits
    // 7-12. Code 0x400C is rule 12, named as output rule 2.
    if ((w >> 13) == 2) {
      int rule = w & 0x7F, a = (w >> 7) & 0x3F;
      const char *name = rscpnor__name_outrule(rule - RSCPN_RULE_CODE_OFFSET);
      if (a != 0)
        line("T2[%lu][%d]   /* %s */ = %s   (%3d) a=%3d", static_cast<unsigned long>(pos), static_cast<int>(block),
             range, name, rule, a);
      else
        line("T2[%lu][%d]   /* %s */ = %s   (%3d)", static_cast<unsigned long>(pos), static_cast<int>(block), range,
             name, rule);
      return true;
    }
    // Top bit set: the low 15 bits are the T3 index for this block.
    if (w & 0x8000) {
      if (whole)
        line("T2[%lu][%3d*128]   /* %s */ = T3 index 0x%04x", static_cast<unsigned long>(pos),
             static_cast<int>(block), range, w & 0x7FFF);
      else
        line("T2[%lu][%d]   /* %s */ = T3 index 0x%04x", static_cast<unsigned long>(pos), static_cast<int>(block),
             range, w & 0x7FFF);
      return true;
    }
    // Only the single-entry dump prints unmapped words; the whole-table dump folds them into runs
    // itself.
    if (!whole)
      line("T2[%lu][%d]   /* %s */ = *sorry:          (%04lx)", static_cast<unsigned long>(pos),
           static_cast<int>(block), range, static_cast<unsigned long>(w));
    return false;
  }

  void t2Whole(uint32_t pos) {
    uint32_t blocks = t2Blocks();
    // With max_uchar 256, blocks is 2 and last would be 2, so it is clamped to 1.
    uint32_t last = h->max_uchar / 128;
    if (last >= blocks) last = blocks - 1;  // never past the table's own words
    uint32_t run = 0;
    char range[32];
    // A table with no blocks prints nothing, and last is never used there.
    for (uint32_t b = 0; blocks != 0 && b <= last; b++) {
      uint16_t w = u16(static_cast<uint64_t>(pos) + 2u * b);
      // Same test as t2Mapped: neither a rule word nor a T3 index.
      bool unmapped = (w >> 13) != 2 && (w & 0x8000) == 0;
      if (unmapped) {
        // Only the first block of an unmapped run is printed when the run starts.
        if (run == 0) {
          blockRange(range, sizeof range, b);
          line("T2[%lu][%3d*128]   /* %s */ = *sorry:          (0x%04x)", static_cast<unsigned long>(pos),
               static_cast<int>(b), range, w);
        }
        run++;
        continue;
      }
      // A mapped block ends the run: "..." is printed for runs of more than two, then the run's
      // last block.
      if (run > 0) {
        if (run > 2) line("T2[%lu][ ...                                *sorry|", static_cast<unsigned long>(pos));
        blockRange(range, sizeof range, b - 1);
        line("T2[%lu][%3d*128]   /* %s */ = *sorry' ", static_cast<unsigned long>(pos), static_cast<int>(b - 1),
             range);
        run = 0;
      }
      t2Mapped(pos, b, true);
    }
  }

  void t3Entry(uint32_t n, int index) {
    int32_t e = static_cast<int32_t>(u32(static_cast<uint64_t>(n) * RSCPMC_T3_SIZE + 4u * index));
    unsigned long t3 = n;
    // A negative word is a rule: its number is in the low 7 bits and bits 8-23 are shown in hex.
    if (e < 0) {
      line("T3[%lu][x+%3d]=           Rule %d  (0x%04x)", t3, index, e & 0x7F,
           static_cast<unsigned>((e >> 8) & 0xFFFF));
      return;
    }
    uint32_t v = static_cast<uint32_t>(e);
    // The top byte is the byte count. Up to 3 bytes are stored inline, high byte first, so
    // 0x02C3A400 shows "c3 a4".
    int n_bytes = static_cast<int>(v >> 24);
    unsigned b1 = (v >> 16) & 0xFF, b2 = (v >> 8) & 0xFF, b3 = v & 0xFF;
    switch (n_bytes) {
      case 0: line("T3[%lu][x+%3d]=  (!)   %02x/%02x %02x %02x", t3, index, 0u, b1, b2, b3); return;
      case 1: line("T3[%lu][x+%3d]=           %02x", t3, index, b1); return;
      case 2: line("T3[%lu][x+%3d]=           %02x %02x", t3, index, b1, b2); return;
      case 3: line("T3[%lu][x+%3d]=           %02x %02x %02x", t3, index, b1, b2, b3); return;
      default: break;
    }
    // For more than 3 bytes, the low 24 bits are the offset of the bytes in the block and are
    // checked against length before reading.
    uint32_t at = v & 0xFFFFFF;
    if (static_cast<uint64_t>(at) + static_cast<uint64_t>(n_bytes) > length) {
      line("T3[%lu][x+%3d]= (len=%3d) outside the cache (0x%06x)", t3, index, n_bytes, at);
      return;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(base + at);
    // Four or five bytes are shown in full; longer sequences show their first five with the
    // length.
    if (n_bytes == 4)
      line("T3[%lu][x+%3d]=           %02x %02x %02x %02x", t3, index, p[0], p[1], p[2], p[3]);
    else if (n_bytes == 5)
      line("T3[%lu][x+%3d]=           %02x %02x %02x %02x %02x", t3, index, p[0], p[1], p[2], p[3], p[4]);
    else
      line("T3[%lu][x+%3d]= (len=%3d) %02x %02x %02x %02x %02x...", t3, index, n_bytes, p[0], p[1], p[2], p[3],
           p[4]);
  }

  void hexDump() {
    char buf[80];
    bool skipping = false;
    for (uint64_t off = 0; off < length; off += 16) {
      // When more than 32 bytes remain, a line whose next 32 bytes are all zero is skipped, and a
      // run of skipped lines prints a single "...".
      if (length - off > 32) {
        bool zero = true;
        for (int i = 0; i < 32 && zero; i++) zero = base[off + i] == 0;
        if (zero) {
          if (!skipping) out("...", 3);
          skipping = true;
          continue;
        }
      }
      skipping = false;
      int n = snprintf(buf, sizeof buf, "%6X ", static_cast<unsigned>(off));
      for (int i = 0; i < 16; i++) {
        if (off + i < length)
          n += snprintf(buf + n, sizeof buf - n, "%02X ", static_cast<unsigned char>(base[off + i]));
        else
          n += snprintf(buf + n, sizeof buf - n, "   ");
      }
      // The space after the last hex byte becomes the separator before the character column.
      buf[n - 1] = '|';
      for (int i = 0; i < 16; i++) {
        // Positions past the end show as blanks, and non-printable bytes as '.'.
        unsigned char c = off + i < length ? static_cast<unsigned char>(base[off + i]) : ' ';
        buf[n++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
      }
      buf[n++] = '|';
      // The line is passed with its length and no terminating zero.
      out(buf, n);
    }
  }
};

// Reads n key bytes high byte first: {0x01, 0x02} gives 0x0102.
uint32_t be(const unsigned char *p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

} // namespace

int rscpls__look_single(int type, const unsigned char *key, rscpLineWriter_t linefn, int p_errmask) {
  RscpCallTrace trace("rscpls__look_single");
  auto illegal = [&](int line) {
    return trace.Return(
        rscpe__error(RSCPEINTERN, 'C', p_errmask, kWhat, 1, line, "illegal parameter", "F44", nullptr, 0, nullptr, 0));
  };
  // Types 1-9 are accepted; anything else is an illegal parameter.
  if (type < 1 || type > 9) return illegal(__LINE__);
  rscpCCC_t *h = rscpccc__header();
  // Without a mapped cache header the call ends with RSCPECALL and writes nothing.
  if (h == nullptr) return trace.Return(RSCPECALL);
  uint32_t length = h->length;
  uint32_t allocated = rscpas__allocated_size();
  // Reads are limited to the allocated size when it is smaller than the header's length.
  if (allocated != 0 && allocated < length) length = allocated;
  Dumper d{rscpmpGet(), h, length, linefn};
  switch (type) {
    case 1:
    case 4: {
      // The key holds the table number (2 bytes for type 1, 4 for type 4), followed by a 2-byte
      // entry index.
      int nb = type == 1 ? 2 : 4;
      uint32_t n = be(key, nb), index = be(key + nb, 2);
      if (!d.t1Ok(n) || index >= RSCPML_T1_ENTRIES) return illegal(__LINE__);
      d.t1Entry(n, static_cast<int>(index));
      break;
    }
    case 2: {
      // The key is a 4-byte T2 position and a 3-byte code point; code point 0xE4 selects block 1.
      uint32_t pos = be(key, 4), cp = be(key + 4, 3);
      if (!d.t2Ok(pos) || cp / 128 >= d.t2Blocks()) return illegal(__LINE__);
      d.t2Mapped(pos, cp / 128, false);
      break;
    }
    case 5: {
      uint32_t n = be(key, 4), cp = be(key + 4, 3);
      if (!d.t3Ok(n)) return illegal(__LINE__);
      // Only the code point's position within its 128-block selects the T3 entry.
      d.t3Entry(n, static_cast<int>(cp & 0x7F));
      break;
    }
    case 6: {
      uint32_t pos = be(key, 4);
      if (!d.t2Ok(pos)) return illegal(__LINE__);
      d.t2Whole(pos);
      break;
    }
    case 7: {
      uint32_t n = be(key, 4);
      if (!d.t3Ok(n)) return illegal(__LINE__);
      // A T3 is dumped with all 128 of its entries.
      for (int i = 0; i < 128; i++) d.t3Entry(n, i);
      break;
    }
    case 3:
      // Type 3 ignores the key and shows the header's two maximum character numbers.
      d.line("max.KUV char.no=%ld", static_cast<long>(h->max_kuvcode));
      d.line("max.  U char.no=%ld", static_cast<long>(h->max_uchar));
      break;
    case 8:
      d.hexDump();
      break;
    case 9:
      // Type 9 writes one fixed line.
      d.line("| rscpCActivate has no thread-safe cache");
      break;
  }
  return trace.Return(0);
}
