// Japanese character arithmetic and buffer converters.
#include "krn/rscp/nlsjcnv.h"

#include <string.h>

#include "krn/rscp/rscperr.h"

namespace {

using uc = unsigned char;

// Treated as the start of a shift sequence only when at least two more input bytes follow it.
constexpr uc kEsc = 0x1B;

// isL1Lead accepts only the lower of the two Shift-JIS lead ranges; the SJIS-L1 paths use it to
// keep E0..EF bytes single.
bool isSjisLead(uc c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF); }
bool isL1Lead(uc c) { return c >= 0x81 && c <= 0x9F; }
bool isSjisTrail(uc c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }
bool isKana(uc c) { return c >= 0xA1 && c <= 0xDF; }
// 0x8E followed by an isEucSecond byte forms a two-byte half-width katakana; any other first byte
// above A0 starts a JIS-row pair.
bool isEucFirst(uc c) { return c == 0x8E || c > 0xA0; }
bool isEucSecond(uc c) { return c >= 0xA1 && c <= 0xFE; }

// Example: 0x40 gives 64 - 31 = 0x21, and 0x9F gives 159 - 126 = 0x21 as well. The lead conversion
// tells the two apart by subtracting 1 when the trail byte is below 159.
uc sjisSecondToJis(uc b) {
  if (b > 158) return static_cast<uc>(b - 126);
  if (b >= 128) return static_cast<uc>(b - 32);
  return static_cast<uc>(b - 31);
}

// This inverts sjisSecondToJis: an even JIS first byte selects the 9F..FC range, and an odd one
// selects 40..7E or 80..9E, skipping 7F. Example: 0x21 with an even first byte gives 0x9F, and
// with an odd one gives 0x40.
uc jisSecondToSjis(uc a, uc b) {
  if (a % 2 == 0) return static_cast<uc>(b + 126);
  return static_cast<uc>(b < 96 ? b + 31 : b + 32);
}

// A double-byte character at in[i], as the input encoding of a conversion to
// JIS-like forms sees it; 0 when the byte stands alone.
enum class Src { kEuc, kSjis, kL1 };

// A lead byte in the last input position is not a pair, so it is copied as a single byte.
bool sjisPairAt(Src src, const uc *in, int i, int n) {
  if (i + 1 >= n) return false;
  uc c = in[i];
  return (src == Src::kL1 ? isL1Lead(c) : isSjisLead(c)) && isSjisTrail(in[i + 1]);
}

void toJis(Src src, uc *a, uc *b) {
  if (src == Src::kL1)
    nls_sjisl1_jis(a, b);
  else
    nls_sjis_jis(a, b);
}

// Points into the static tables below without owning them; len must match the table size.
struct Seq {
  const uc *bytes;
  int len;
};

// Enter and leave tables handed to toShifted; the lengths given in the Seq constants (3, 2 and 7)
// must match these arrays.
const uc kJisIn[] = {0x1B, 0x24, 0x42};
const uc kJisOut[] = {0x1B, 0x28, 0x4A};
const uc kEscpIn[] = {0x1C, 0x26};
const uc kEscpOut[] = {0x1C, 0x2E};
const uc kMacroIn[] = {0x1D, 0x31, 0x3B, 0x31, 0x73, 0x6D, 0x4D};
const uc kMacroOut[] = {0x1D, 0x30, 0x3B, 0x31, 0x73, 0x6D, 0x4D};

// kNone means nothing has been announced yet, so the first character of either kind emits a
// sequence.
enum class Mode { kNone, kSingle, kDouble };

// Conversions that bracket double-byte runs with an enter and a leave
// sequence. `mode` is where the output starts: JIS announces even the first
// single byte, the printer forms do not.
int toShifted(Src src, Seq enter, Seq leave, Mode mode, uc *out, int *out_len, const uc *in, const int *in_len) {
  // On failure *out_len is left untouched; it is written only on success.
  int room = *out_len;
  if (room <= 0) return RSCPETOOLONG;
  int n = *in_len;
  int o = 0;
  int i = 0;
  // Appends all len bytes or nothing, so a sequence is never split at the end of the output.
  auto put = [&](const uc *p, int len) {
    if (room - o < len) return false;
    memcpy(out + o, p, static_cast<size_t>(len));
    o += len;
    return true;
  };
  // Emits a sequence only when the mode changes. Example: JIS input "A" starts in kNone, giving
  // the 3-byte leave sequence plus 'A', 4 bytes in total; the printer forms start in kSingle, so
  // "A" stays 1 byte.
  auto to = [&](Mode want) {
    if (mode == want) return true;
    if (!put(want == Mode::kDouble ? enter.bytes : leave.bytes, want == Mode::kDouble ? enter.len : leave.len))
      return false;
    mode = want;
    return true;
  };
  while (o < room && i < n) {
    uc c = in[i];
    if (src == Src::kEuc && isEucFirst(c) && i + 1 < n && isEucSecond(in[i + 1])) {
      if (c == 0x8E) {
        if (!to(Mode::kSingle) || !put(in + i + 1, 1)) return RSCPETOOLONG;
      } else {
        // Subtracting 128 from each byte turns an EUC pair into JIS. Example: B0 A1 becomes 30 21.
        uc pair[2] = {static_cast<uc>(c - 128), static_cast<uc>(in[i + 1] - 128)};
        if (!to(Mode::kDouble) || !put(pair, 2)) return RSCPETOOLONG;
      }
      i += 2;
    } else if (src != Src::kEuc && sjisPairAt(src, in, i, n)) {
      uc pair[2] = {c, in[i + 1]};
      toJis(src, &pair[0], &pair[1]);
      if (!to(Mode::kDouble) || !put(pair, 2)) return RSCPETOOLONG;
      i += 2;
    } else {
      if (!to(Mode::kSingle) || !put(&c, 1)) return RSCPETOOLONG;
      i += 1;
    }
  }
  // The output is closed in single mode so that a following buffer starts from a known state;
  // empty input writes nothing.
  if (mode == Mode::kDouble && !put(leave.bytes, leave.len)) return RSCPETOOLONG;
  *out_len = o;
  return 0;
}

enum class Dst { kSjis, kL1, kEuc };

// Recognises ESC $ B as entering double mode and ESC ( B or ESC ( J as leaving it; these sequences
// are consumed, not copied.
int fromJis(Dst dst, uc *out, int *out_len, const uc *in, const int *in_len) {
  int n = *in_len;
  if (n <= 0) {
    *out_len = 0;
    return 0;
  }
  int room = *out_len;
  if (room <= 0) return RSCPETOOLONG;
  bool dbl = false;
  int o = 0;
  int i = 0;
  while (o < room && i < n) {
    uc c = in[i];
    if (c == kEsc && i + 2 < n) {
      if (in[i + 1] == '$' && in[i + 2] == 'B') {
        dbl = true;
        i += 3;
        continue;
      }
      if (in[i + 1] == '(' && (in[i + 2] == 'B' || in[i + 2] == 'J')) {
        dbl = false;
        i += 3;
        continue;
      }
    }
    // Control bytes below 0x20 pass through unchanged even in double mode, and so does a lone
    // final byte in double mode.
    if (c < 0x20 || (dbl && i + 1 >= n)) {
      out[o++] = c;
      i += 1;
    } else if (dbl) {
      if (room - o < 2) return RSCPETOOLONG;
      uc a = c;
      uc b = in[i + 1];
      if (dst == Dst::kEuc)
        nls_jis_euc(&a, &b);
      else if (dst == Dst::kL1)
        nls_jis_sjisl1(&a, &b);
      else
        nls_jis_sjis(&a, &b);
      out[o++] = a;
      out[o++] = b;
      i += 2;
    } else if (dst == Dst::kEuc && isKana(c)) {
      if (room - o < 2) return RSCPETOOLONG;
      out[o++] = 0x8E;
      out[o++] = c;
      i += 1;
    } else {
      out[o++] = c;
      i += 1;
    }
  }
  *out_len = o;
  // RSCPETOOLONG is returned only when the output is full and input remains.
  return o >= room && i < n ? RSCPETOOLONG : 0;
}

// Zero room or empty input sets the output length to 0 and succeeds.
int eucToSjis(bool l1, uc *out, int *out_len, const uc *in, const int *in_len) {
  int room = *out_len;
  int n = *in_len;
  if (room <= 0 || n <= 0) {
    *out_len = 0;
    return 0;
  }
  int o = 0;
  int i = 0;
  while (o < room && i < n) {
    uc c = in[i];
    if (isEucFirst(c) && i + 1 < n && isEucSecond(in[i + 1])) {
      if (c == 0x8E) {
        // A half-width katakana keeps its single byte for Shift-JIS and becomes '#' for SJIS-L1.
        out[o++] = l1 ? '#' : in[i + 1];
      } else {
        if (room - o < 2) return RSCPETOOLONG;
        uc a = c;
        uc b = in[i + 1];
        if (l1)
          nls_euc_sjisl1(&a, &b);
        else
          nls_euc_sjis(&a, &b);
        out[o++] = a;
        out[o++] = b;
      }
      i += 2;
    } else {
      out[o++] = c;
      i += 1;
    }
  }
  *out_len = o;
  return 0;
}

// Every character becomes two bytes: a double-byte character becomes its JIS pair, and a single
// byte gets a 0x00 prefix (for example "A" becomes 00 41). Two free bytes are required before each
// character is read.
int toNec(bool l1, uc *out, int *out_len, const uc *in, const int *in_len) {
  int room = *out_len;
  if (room <= 0) return RSCPETOOLONG;
  int n = *in_len;
  int o = 0;
  int i = 0;
  while (o < room && i < n) {
    uc c = in[i];
    // Outside SJIS-L1, any byte of 0x80 or above that is not half-width katakana and has a
    // following byte counts as double-byte.
    bool dbl = l1 ? sjisPairAt(Src::kL1, in, i, n) : (c >= 0x80 && !isKana(c) && i + 1 < n);
    if (room - o < 2) {
      *out_len = o;
      return RSCPETOOLONG;
    }
    if (dbl) {
      uc a = c;
      uc b = in[i + 1];
      toJis(l1 ? Src::kL1 : Src::kSjis, &a, &b);
      out[o++] = a;
      out[o++] = b;
      i += 2;
    } else {
      out[o++] = 0x00;
      out[o++] = c;
      i += 1;
    }
  }
  *out_len = o;
  return 0;
}

constexpr Seq kJis{kJisIn, 3}, kJisLeave{kJisOut, 3};
constexpr Seq kEscp{kEscpIn, 2}, kEscpLeave{kEscpOut, 2};
constexpr Seq kMacro{kMacroIn, 7}, kMacroLeave{kMacroOut, 7};

}  // namespace

// Example: 88 9F gives 272 - 352 + 128 - 0 = 48 = 0x30 and 159 - 126 = 0x21, so JIS 30 21.
// Example: 89 40 gives 274 - 352 + 128 - 1 = 0x31 and 0x21. The +128 applies only to leads below
// A0.
void nls_sjis_jis(uc *a, uc *b) {
  int x = *a;
  *a = static_cast<uc>(2 * x - 352 + (x < 160 ? 128 : 0) - (*b < 159 ? 1 : 0));
  *b = sjisSecondToJis(*b);
}

// For leads 81..9F the byte wrap of 2a+32 gives the same result as nls_sjis_jis. Example: 0x88
// gives 304 mod 256 = 48.
void nls_sjisl1_jis(uc *a, uc *b) {
  *a = static_cast<uc>(2 * *a + 32 - (*b < 159 ? 1 : 0));
  *b = sjisSecondToJis(*b);
}

// The trail byte is computed first because it needs the original first byte's parity. Example: 30
// 21 gives trail 0x21 + 126 = 0x9F and lead 49 / 2 + 112 = 0x88.
void nls_jis_sjis(uc *a, uc *b) {
  int x = *a;
  *b = jisSecondToSjis(*a, *b);
  *a = static_cast<uc>(x < 95 ? (x + 1) / 2 + 112 : (x + 1) / 2 + 176);
}

// Always adds 112, so rows from 95 upward do not reach the E0..EF lead range as they do in
// nls_jis_sjis.
void nls_jis_sjisl1(uc *a, uc *b) {
  int x = *a;
  *b = jisSecondToSjis(*a, *b);
  *a = static_cast<uc>((x + 1) / 2 + 112);
}

void nls_jis_euc(uc *a, uc *b) {
  *a = static_cast<uc>(*a + 128);
  *b = static_cast<uc>(*b + 128);
}

void nls_euc_jis(uc *a, uc *b) {
  *a = static_cast<uc>(*a + 128);
  *b = static_cast<uc>(*b + 128);
}

void nls_sjis_euc(uc *a, uc *b) {
  nls_sjis_jis(a, b);
  nls_jis_euc(a, b);
}

void nls_sjisl1_euc(uc *a, uc *b) {
  nls_sjisl1_jis(a, b);
  nls_jis_euc(a, b);
}

// Example: EUC B0 A1 becomes 30 21, which becomes Shift-JIS 88 9F.
void nls_euc_sjis(uc *a, uc *b) {
  *a = static_cast<uc>(*a - 128);
  *b = static_cast<uc>(*b - 128);
  nls_jis_sjis(a, b);
}

void nls_euc_sjisl1(uc *a, uc *b) {
  *a = static_cast<uc>(*a - 128);
  *b = static_cast<uc>(*b - 128);
  nls_jis_sjisl1(a, b);
}

int nls_str_sjis_euc(uc *out, int *out_len, const uc *in, int *in_len) {
  int room = *out_len;
  if (room <= 0) return RSCPETOOLONG;
  int n = *in_len;
  uc copy[256];
  // Katakana grow from one byte to two, so the output index can overtake the input when the two
  // buffers are shared.
  if (in == out) {
    // The output would overtake the input it has not read yet.
    if (n > 256) n = 256;
    if (n < 0) n = 0;
    memcpy(copy, in, static_cast<size_t>(n));
    in = copy;
    *in_len = n;
  }
  int o = 0;
  int i = 0;
  while (o < room && i < n) {
    uc c = in[i];
    if (sjisPairAt(Src::kSjis, in, i, n)) {
      if (room - o < 2) return RSCPETOOLONG;
      uc a = c;
      uc b = in[i + 1];
      nls_sjis_euc(&a, &b);
      out[o++] = a;
      out[o++] = b;
      i += 2;
    } else if (isKana(c)) {
      if (room - o < 2) return RSCPETOOLONG;
      out[o++] = 0x8E;
      out[o++] = c;
      i += 1;
      if (*in_len == 2) *in_len = 1;
    } else {
      out[o++] = c;
      i += 1;
    }
  }
  *out_len = o;
  return 0;
}

int nls_str_o_sjisl1_euc(uc *out, int *out_len, const uc *in, int *in_len) {
  int n = *in_len;
  if (n <= 0) {
    *out_len = 0;
    return 0;
  }
  int room = *out_len;
  if (room <= 0) return RSCPETOOLONG;
  int o = 0;
  int i = 0;
  while (o < room && i < n) {
    // nls_sjis_euc serves here because it agrees with the SJIS-L1 form for leads 81..9F.
    if (!sjisPairAt(Src::kL1, in, i, n)) {
      *out_len = o;
      return RSCPENOCONV;
    }
    if (room - o < 2) return RSCPETOOLONG;
    uc a = in[i];
    uc b = in[i + 1];
    nls_sjis_euc(&a, &b);
    out[o++] = a;
    out[o++] = b;
    i += 2;
  }
  *out_len = o;
  return 0;
}

int nls_str_euc_sjis(uc *out, int *out_len, const uc *in, int *in_len) {
  return eucToSjis(false, out, out_len, in, in_len);
}
int nls_str_euc_sjisl1(uc *out, int *out_len, const uc *in, int *in_len) {
  return eucToSjis(true, out, out_len, in, in_len);
}
int nls_str_jis_sjis(uc *out, int *out_len, const uc *in, int *in_len) {
  return fromJis(Dst::kSjis, out, out_len, in, in_len);
}
int nls_str_jis_sjisl1(uc *out, int *out_len, const uc *in, int *in_len) {
  return fromJis(Dst::kL1, out, out_len, in, in_len);
}
int nls_str_jis_euc(uc *out, int *out_len, const uc *in, int *in_len) {
  return fromJis(Dst::kEuc, out, out_len, in, in_len);
}
int nls_str_euc_jis(uc *out, int *out_len, const uc *in, int *in_len) {
  return toShifted(Src::kEuc, kJis, kJisLeave, Mode::kNone, out, out_len, in, in_len);
}
int nls_str_sjis_jis(uc *out, int *out_len, const uc *in, int *in_len) {
  return toShifted(Src::kSjis, kJis, kJisLeave, Mode::kNone, out, out_len, in, in_len);
}
int nls_str_sjisl1_jis(uc *out, int *out_len, const uc *in, int *in_len) {
  return toShifted(Src::kL1, kJis, kJisLeave, Mode::kNone, out, out_len, in, in_len);
}
int nls_str_sjis_escp(uc *out, int *out_len, const uc *in, int *in_len) {
  return toShifted(Src::kSjis, kEscp, kEscpLeave, Mode::kSingle, out, out_len, in, in_len);
}
int nls_str_sjisl1_escp(uc *out, int *out_len, const uc *in, int *in_len) {
  return toShifted(Src::kL1, kEscp, kEscpLeave, Mode::kSingle, out, out_len, in, in_len);
}
int nls_str_sjis_escp_macro(uc *out, int *out_len, const uc *in, int *in_len) {
  return toShifted(Src::kSjis, kMacro, kMacroLeave, Mode::kSingle, out, out_len, in, in_len);
}
int nls_str_sjisl1_escp_macro(uc *out, int *out_len, const uc *in, int *in_len) {
  return toShifted(Src::kL1, kMacro, kMacroLeave, Mode::kSingle, out, out_len, in, in_len);
}
int nls_str_sjis_NEC(uc *out, int *out_len, const uc *in, int *in_len) { return toNec(false, out, out_len, in, in_len); }
int nls_str_sjisl1_NEC(uc *out, int *out_len, const uc *in, int *in_len) {
  return toNec(true, out, out_len, in, in_len);
}

// Examples: B0 A1 gives 2, B0 41 gives 1, B0 with len 1 gives 0, and 41 gives 1.
int nls_euc_lg(const char *p, int len) {
  if (len <= 0) return 0;
  uc c = static_cast<uc>(p[0]);
  if (!isEucFirst(c)) return 1;
  if (len == 1) return 0;
  return isEucSecond(static_cast<uc>(p[1])) ? 2 : 1;
}

// Example: ESC $ B 30 21 ESC ( J. After the 3-byte entry, 30 21 counts as one pair (k = 5); the
// closing ESC ( J then ends the run at k = 8, which is returned.
int nls_jis_lg(const char *p, int len) {
  if (len <= 0) return 0;
  auto at = [&](int k) { return static_cast<uc>(p[k]); };
  if (at(0) >= 0x20) return 1;
  if (len >= 3 && at(1) == '(' && at(2) == 'J') return 3;
  if (!(len >= 3 && at(1) == '$' && at(2) == 'B')) return 0;
  int k = 3;
  while (k < len) {
    if (at(k) >= 0x20) {
      k += 2;
    } else if (k + 1 < len && at(k + 1) == '$') {
      k += 3;
    } else if (k + 2 < len && at(k + 1) == '(' && at(k + 2) == 'J') {
      k += 3;
      break;
    } else if (k + 1 < len && at(k + 1) == '(') {
      k += 3;
    } else {
      k += 2;
    }
  }
  // Two- and three-byte steps can pass len on truncated input, so the result is capped at len.
  return k < len ? k : len;
}
