// CPI-C conversions. Between EBCDIC "0100" and a single-byte local code page
// the flat converter's tables serve without the conversion cache; UTF-16
// goes through the local code page and a converter object.
#include "krn/rscp/rscpcpic.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "flat/rscpf1.h"
#include "krn/rscp/rscpc.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpcconv.h"
#include "krn/rscp/rscperr.h"

// Identifies this module in every error recorded below.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscpcpic.cpp#1 $ , withTHREAD_SAFE";

namespace {

// The CPI-C side of every flat conversion, as ASCII digits; kUtf16 is the code page given to the
// converter object as the UTF-16 side.
const char kCpic[4] = {'0', '1', '0', '0'};
const char kUtf16[4] = {'4', '1', '0', '3'};
// Size of the stack area between the two stages of the UTF-16 conversions, so also the most one
// such call converts.
constexpr ptrdiff_t kArea = 1024;

// Returns what rscpe__error returns, not rc itself.
int record(int rc, int location, int line, const char *text, const char *key, const char *param) {
  return rscpe__error(rc, 'C', -1, kWhat, location, line, text, key, param, -1, nullptr, 0);
}

// Each code page is printed as exactly four characters, so no terminator is needed: "0100", "1100"
// and "F1" give "0100&1100&F1&F1&".
void pairParam(char *buf, size_t size, const char from[4], const char to[4], const char *by) {
  snprintf(buf, size, "%*.*s&%*.*s&%s&%s&", 4, 4, from, 4, 4, to, by, by);
}

// Zero rather than negative when the end is not after the cursor, so a reversed pair converts
// nothing.
ptrdiff_t room(const char *from, const char *to) { return to > from ? to - from : 0; }

// A code page given in EBCDIC digits, as ASCII digits.
void asciiDigits(char out[4], const char cp[4]) {
  memcpy(out, cp, 4);
  unsigned char first = static_cast<unsigned char>(cp[0]);
  // Only the first byte is tested, then all four are shifted: F1 F1 F0 F0 plus 64 modulo 256 gives
  // "1100"; ASCII digits pass unchanged.
  if (first >= 0xF0 && first <= 0xF9)
    for (int k = 0; k < 4; ++k) out[k] = static_cast<char>((static_cast<unsigned char>(cp[k]) + 64) & 0xFF);
}

}  // namespace

int F1CnvCpic(char **out, char *out_end, const char **in, const char *in_end, const char to[4],
              const char from[4]) {
  ptrdiff_t inLen = room(*in, in_end), outRoom = room(*out, out_end);
  // Converts what fits: 10 input bytes and 4 bytes of room convert 4 and give RSCPETOOLONG,
  // leaving 6 for a later call.
  ptrdiff_t n = inLen < outRoom ? inLen : outRoom;
  int rc = inLen > outRoom ? RSCPETOOLONG : 0;
  const unsigned char *table = nullptr;
  const char *name = nullptr;
  // Bits 32 and 64 are cleared so they do not change the decision; only 17 together with a table
  // translates, each input byte indexing the table.
  int decision = rscpfacc2_ask_codeconv(from, to, &table, &name, 1) & ~(32 | 64);
  unsigned char *o = reinterpret_cast<unsigned char *>(*out);
  const unsigned char *i = reinterpret_cast<const unsigned char *>(*in);
  if (decision == 17 && table != nullptr) {
    // Backwards when the output lies inside the input after its start, so no
    // byte is overwritten before it is read.
    if (o > i && o < i + n) {
      for (ptrdiff_t k = n; k-- > 0;) o[k] = table[i[k]];
    } else {
      // Forwards otherwise; when the output starts at the input, each byte is read before it is
      // written.
      for (ptrdiff_t k = 0; k < n; ++k) o[k] = table[i[k]];
    }
  } else {
    // Decision 0 copies silently; any other decision is recorded and gives RSCPEINTERN, but the
    // bytes are still copied.
    if (decision != 0) {
      char p[64];
      pairParam(p, sizeof p, from, to, "F1");
      record(RSCPEINTERN, 1, __LINE__, "Conversion from/to CPIC (EBCDIC) with F1 converter failed", "CPR", p);
      rc = RSCPEINTERN;
    }
    if (n > 0 && o != i) memmove(o, i, static_cast<size_t>(n));
  }
  *out += n;
  *in += n;
  // Both cursors moved by n on every path, so a caller can resume from them.
  return rc;
}

int CCCCnvCpicn(char **out, char *out_end, const char **in, const char *in_end, const char to[4],
                const char from[4]) {
  rscpCObj_t o;
  // A new object for each call, substituting for characters that have no counterpart and
  // converting control characters.
  int rc = rscpCInit(&o, from, to, RSCPC_MISS_SUBST, 1, 0);
  if (rc == 0) {
    rscpCSetCtrlCodeCv(&o, 1);
    rc = rscpCActivate(&o);
  }
  if (rc == 0) {
    unsigned char *op = reinterpret_cast<unsigned char *>(*out);
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(*in);
    rc = rscpCConvert(&o, &op, reinterpret_cast<unsigned char *>(out_end), &ip,
                      reinterpret_cast<const unsigned char *>(in_end));
    *out = reinterpret_cast<char *>(op);
    *in = reinterpret_cast<const char *>(ip);
  }
  // Runs on every path, including after a failed init or activation.
  rscpCFinish(&o);
  if (rc == 0) return 0;
  char p[64];
  pairParam(p, sizeof p, from, to, "CCC");
  rscpeas__append_source();
  record(rc, 2, __LINE__, "Conversion from/to NonUnicode system code page for CPIC with CCC converter failed", "CPR",
         p);
  // Every failure, a full output included, is recorded; the code is narrowed to RSCPETOOLONG or
  // RSCPEINTERN.
  return rc == RSCPETOOLONG ? RSCPETOOLONG : RSCPEINTERN;
}

// EBCDIC to the local code page; CpicnToB8n makes the same call, and the two below go the other
// way.
int CpicnToUcn(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]) {
  return F1CnvCpic(out, out_end, in, in_end, cp, kCpic);
}

int CpicnToB8n(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]) {
  return F1CnvCpic(out, out_end, in, in_end, cp, kCpic);
}

int UcnToCpicn(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]) {
  return F1CnvCpic(out, out_end, in, in_end, kCpic, cp);
}

int B8nToCpicn(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]) {
  return F1CnvCpic(out, out_end, in, in_end, kCpic, cp);
}

int CpicnToUtf16n(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]) {
  char local[4];
  asciiDigits(local, cp);
  ptrdiff_t outRoom = room(*out, out_end);
  // Sized for two output bytes per local byte: 100 bytes of room give 50, 5000 give 1024.
  ptrdiff_t limit = outRoom >= 2 * kArea ? kArea : outRoom / 2;
  char area[kArea];
  char *mid = area;
  // Stage one, EBCDIC to local into the area, consuming at most limit input bytes.
  int rc1 = F1CnvCpic(&mid, area + limit, in, in_end, local, kCpic);
  const char *src = area;
  // Stage two, local to UTF-16; src shows how much of the area it took.
  int rc2 = CCCCnvCpicn(out, out_end, &src, mid, kUtf16, local);
  if (rc2 != 0 && rc2 != RSCPETOOLONG) {
    // Fallback for the rest of the area: low byte first, high byte 0, bytes from 0x80 on become
    // '#'.
    while (src < mid && room(*out, out_end) >= 2) {
      unsigned char b = static_cast<unsigned char>(*src++);
      (*out)[0] = static_cast<char>(b < 0x80 ? b : '#');
      (*out)[1] = 0;
      *out += 2;
    }
  }
  // The flat stage takes one input byte per area byte: what went nowhere
  // stays unconsumed.
  *in -= mid - src;
  // A stage-one code wins over the stage-two code.
  return rc1 != 0 ? rc1 : rc2;
}

int Utf16nToCpicn(char **out, char *out_end, const char **in, const char *in_end, const char cp[4]) {
  char local[4];
  asciiDigits(local, cp);
  ptrdiff_t outRoom = room(*out, out_end);
  // The flat stage writes one byte per area byte, so the area never exceeds the output room.
  ptrdiff_t limit = outRoom < kArea ? outRoom : kArea;
  char area[kArea];
  char *mid = area;
  int rc1 = CCCCnvCpicn(&mid, area + limit, in, in_end, local, kUtf16);
  if (rc1 != 0 && rc1 != RSCPETOOLONG) {
    // Reads the rest as little-endian units: 41 00 gives 'A', 3A 04 is 0x043A and gives '#'; it
    // stops when the area is full or fewer than two input bytes remain.
    while (room(*in, in_end) >= 2 && mid < area + limit) {
      unsigned unit = static_cast<unsigned char>((*in)[0]) | static_cast<unsigned char>((*in)[1]) << 8;
      *mid++ = static_cast<char>(unit < 0x80 ? unit : '#');
      *in += 2;
    }
  }
  const char *src = area;
  // Stage two, local to EBCDIC; a stage-one code wins below.
  int rc2 = F1CnvCpic(out, out_end, &src, mid, kCpic, local);
  return rc1 != 0 ? rc1 : rc2;
}

namespace {

int copyLegacy(int location, char *out, size_t out_size, const char *in, size_t in_len, size_t *in_used,
               size_t *out_used) {
  size_t n = in_len < out_size ? in_len : out_size;
  if (n > 0) memmove(out, in, n);
  if (in_used != nullptr) *in_used = n;
  if (out_used != nullptr) *out_used = n;
  // Only a complete copy gives 0; 10 bytes into 4 copy 4 and record "i-len&10&o-len&4&&".
  if (n == in_len) return 0;
  char p[64];
  snprintf(p, sizeof p, "i-len&%ld&o-len&%ld&&", static_cast<long>(in_len), static_cast<long>(out_size));
  return record(RSCPETOOLONG, location, __LINE__, "Conversion for CPIC failed", "F42", p);
}

}  // namespace

int rscpConvertUcnToLegacyCP(char *out, size_t out_size, const char *in, size_t in_len, size_t *in_used,
                             size_t *out_used) {
  // The two differ only in the location recorded: 3 here, 4 below.
  return copyLegacy(3, out, out_size, in, in_len, in_used, out_used);
}

int rscpConvertLegacyCPToUcn(char *out, size_t out_size, const char *in, size_t in_len, size_t *in_used,
                             size_t *out_used) {
  return copyLegacy(4, out, out_size, in, in_len, in_used, out_used);
}
