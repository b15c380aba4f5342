// LZC: restartable LZW coder whose code stream is that of the .Z format
// (codes of 9 to 13 bits in groups of eight, block reset code 256).
#include <string.h>

#include "krn/cs/csstate.h"

namespace {

// Codes 0..255 are bytes and 256 is the block reset, so new strings start at 257.
constexpr int kFirst = 257;
constexpr int kClear = 256;
constexpr int kInitBits = 9;
// The compressor's width limit: codes never exceed 13 bits, and the dictionary holds up to 8192
// codes.
constexpr int kMaxBits = 13;
// Once the dictionary is full, the compression ratio is checked every 4096 input bytes.
constexpr int kCheckGap = 4096;

struct Out {
  uchar *cur, *end;
};

// Hands group bytes to the caller; what does not fit is owed.
void emit(CsLzcComp &c, Out &o, int n) {
  int fit = int(o.end - o.cur);
  if (fit > n) fit = n;
  memcpy(o.cur, c.group, size_t(fit));
  o.cur += fit;
  if (n > fit) {
    memcpy(c.owed, c.group + fit, size_t(n - fit));
    c.owed_start = 0;
    c.owed_count = n - fit;
  }
  c.out_total += n;
}

// Delivers owed bytes as far as the area allows; true when none are left.
bool deliverOwed(CsLzcComp &c, Out &o) {
  int n = int(o.end - o.cur);
  if (n > c.owed_count) n = c.owed_count;
  memcpy(o.cur, c.owed + c.owed_start, size_t(n));
  o.cur += n;
  c.owed_start += n;
  c.owed_count -= n;
  return c.owed_count == 0;
}

// Places one code (or, for -1, flushes the last group). Called only when
// nothing is owed.
void putCode(CsLzcComp &c, Out &o, int code) {
  // Flush: the partial group goes out rounded up to whole bytes, e.g. 20 bits as 3 bytes.
  if (code < 0) {
    if (c.bitoff > 0) emit(c, o, (c.bitoff + 7) / 8);
    c.bitoff = 0;
    return;
  }
  // The group area is not cleared between groups: only the bits from the
  // code's offset upwards are replaced.
  int byte = c.bitoff >> 3, shift = c.bitoff & 7;
  uint32_t v = uint32_t(code) << shift;
  uint32_t keep = (1u << shift) - 1;
  c.group[byte] = uchar((c.group[byte] & keep) | (v & 0xFF));
  c.group[byte + 1] = uchar(v >> 8);
  if (shift + c.width > 16) c.group[byte + 2] = uchar(v >> 16);
  c.bitoff += c.width;
  // Eight codes of width bits fill exactly width bytes, e.g. 72 bits or 9 bytes at width 9.
  if (c.bitoff == 8 * c.width) {
    emit(c, o, c.width);
    c.bitoff = 0;
  }
  // Padding the group to its full width in bytes lets the decoder, which skips group_width minus
  // the bytes it has read, land on the start of the next group.
  if (c.next_free > c.maxcode || c.reset_flag) {
    // A new width starts a new group: the current one goes out whole.
    if (c.bitoff > 0) emit(c, o, c.width);
    c.bitoff = 0;
    if (c.reset_flag) {
      c.width = kInitBits;
      c.maxcode = (1 << kInitBits) - 1;
      c.reset_flag = 0;
    } else {
      ++c.width;
      // At the limit maxcode becomes maxmaxcode, which next_free never exceeds, so the width stops
      // growing.
      c.maxcode = c.width == c.limit ? c.maxmaxcode : (1 << c.width) - 1;
    }
  }
}

void clearHash(CsLzcComp &c) {
  // -1 marks an empty slot; keys are never negative.
  for (int i = 0; i < CS_LZC_HSIZE; ++i) c.htab[i] = -1;
}

int finish(int rc, const uchar *in_start, const uchar *in_cur, uchar *out_start, const Out &o, int *consumed,
           int *produced) {
  *consumed = int(in_cur - in_start);
  *produced = int(o.cur - out_start);
  return rc;
}

} // namespace

int CsRComprLZC(CS_STATE *s, int stream_len, const uchar *in, int in_len, uchar *out, int out_len, int option,
                int *consumed, int *produced) {
  *consumed = *produced = 0;
  if (in_len < 0) return CS_E_IN_BUFFER_LEN;
  if (out_len < 0) return CS_E_OUTBUFFER_TOO_SMALL;
  if (out == nullptr) return CS_E_NULL_BUFFER;
  if (in != nullptr && in == out) return CS_E_IN_EQU_OUT;
  CsLzcComp &c = s->u.lzcc;
  Out o{out, out + out_len};
  const uchar *p = in, *end = in + in_len;
  if (option & CS_OPT_INIT) {
    if (out_len < CS_HEAD_SIZE) return CS_E_OUTBUFFER_TOO_SMALL;
    if (stream_len <= 0) return CS_E_INVALID_LEN;
    c.reset_flag = 0;
    c.ratio = 0;
    c.block_mode = 0x80;
    c.limit = kMaxBits;
    c.checkpoint = kCheckGap;
    c.width = kInitBits;
    c.maxcode = (1 << kInitBits) - 1;
    c.maxmaxcode = 1 << kMaxBits;
    c.next_free = kFirst;
    clearHash(c);
    memset(c.group, 0, sizeof c.group);
    // kMaxBits with bit 0x80 gives the limit and block mode, the fields the decoder takes out with
    // masks 0x1F and 0x80.
    CsRSetHead(out, stream_len, uchar(0x11 | (option & CS_OPT_FRAMED)), uchar(kMaxBits | 0x80));
    c.bitoff = 0;
    c.owed_count = c.owed_start = 0;
    c.in_total = 0;
    // The head counts toward the output total used by the ratio.
    c.out_total = CS_HEAD_SIZE;
    c.end_state = 0;
    c.stream_len = stream_len;
    // -1 means no string has started yet; the first input byte becomes the prefix.
    c.prefix = -1;
    o.cur += CS_HEAD_SIZE;
    if (in_len == 0) return finish(CS_END_INBUF, in, p, out, o, consumed, produced);
  } else if (in == nullptr && in_len > 0) {
    return CS_E_NULL_BUFFER;
  }
  // Input beyond stream_len is never read; consumed then falls short of in_len.
  if (in_len > 0 && int64_t(in_len) > c.stream_len - c.in_total) end = in + (c.stream_len - c.in_total);
  // Owed bytes go out before any new code, as putCode requires.
  if (c.owed_count > 0 && !deliverOwed(c, o)) return finish(CS_END_OUTBUF, in, p, out, o, consumed, produced);
  // end_state values: 0 coding, 1 a reset code is due, 3 the last string is sent and the flush is
  // due, 4 all done.
  if (c.end_state == 4) return finish(CS_END_OF_STREAM, in, p, out, o, consumed, produced);
  if (c.end_state == 1) {
    putCode(c, o, kClear);
    c.end_state = 0;
    if (c.owed_count > 0) return finish(CS_END_OUTBUF, in, p, out, o, consumed, produced);
  }
  if (c.prefix < 0 && p < end) {
    c.prefix = *p++;
    ++c.in_total;
  }
  while (p < end) {
    int ch = *p++;
    ++c.in_total;
    // The key packs the byte and the 13-bit prefix without collision. The first probe is (ch << 5)
    // ^ prefix: for ch 0x41 and prefix 300, 2080 ^ 300 = 2316.
    int64_t key = (int64_t(ch) << kMaxBits) + c.prefix;
    int i = (ch << 5) ^ c.prefix;
    if (c.htab[i] == key) {
      c.prefix = c.codetab[i];
      continue;
    }
    if (c.htab[i] >= 0) {
      // Collisions probe downwards by HSIZE - i, with wraparound, until the key or an empty slot
      // turns up; the slot where the probe stops receives any new entry.
      int step = i == 0 ? 1 : CS_LZC_HSIZE - i;
      bool found = false;
      do {
        if ((i -= step) < 0) i += CS_LZC_HSIZE;
        if (c.htab[i] == key) {
          found = true;
          break;
        }
      } while (c.htab[i] >= 0);
      if (found) {
        c.prefix = c.codetab[i];
        continue;
      }
    }
    // No string extends, so the prefix's code goes out and ch starts the next string.
    putCode(c, o, c.prefix);
    c.prefix = ch;
    if (c.next_free < c.maxmaxcode) {
      c.codetab[i] = uint16_t(c.next_free++);
      c.htab[i] = key;
    } else if (c.block_mode && c.in_total >= c.checkpoint) {
      // Dictionary full: start afresh when the ratio stops improving.
      c.checkpoint = c.in_total + kCheckGap;
      int64_t r;
      // The ratio is input per output byte in 1/256 units, with the divisor scaled instead past
      // 0x7FFFFF: 8192 bytes in and 4096 out give 512.
      if (c.in_total > 0x7FFFFF) {
        int64_t w = c.out_total >> 8;
        r = w == 0 ? 0x7FFFFFFF : c.in_total / w;
      } else {
        r = (c.in_total << 8) / c.out_total;
      }
      // A rising ratio is only remembered; a ratio no higher than at the last check resets the
      // dictionary.
      if (r > c.ratio) {
        c.ratio = r;
      } else {
        c.ratio = 0;
        clearHash(c);
        c.next_free = kFirst;
        c.reset_flag = 1;
        // reset_flag is already set, so the clear code, when placed, pads its group and returns
        // the width to 9; if bytes are owed, it waits for the next call.
        if (c.owed_count > 0) {
          c.end_state = 1;
          return finish(CS_END_OUTBUF, in, p, out, o, consumed, produced);
        }
        putCode(c, o, kClear);
      }
    }
    if (c.owed_count > 0) return finish(CS_END_OUTBUF, in, p, out, o, consumed, produced);
  }
  // More input is due until stream_len bytes have been read.
  if (c.in_total < c.stream_len) return finish(CS_END_INBUF, in, p, out, o, consumed, produced);
  if (c.end_state < 3) {
    // The last string's code; state 3 keeps it from being sent twice if the flush must wait.
    putCode(c, o, c.prefix);
    if (c.owed_count > 0) {
      c.end_state = 3;
      return finish(CS_END_OUTBUF, in, p, out, o, consumed, produced);
    }
  }
  putCode(c, o, -1);
  if (c.owed_count > 0) {
    c.end_state = 4;
    return finish(CS_END_OUTBUF, in, p, out, o, consumed, produced);
  }
  c.end_state = 4;
  return finish(CS_END_OF_STREAM, in, p, out, o, consumed, produced);
}

namespace {

// Next code, or -3 when the input runs out (the partial group is kept).
int getCode(CsLzcDecomp &d, const uchar *&p, const uchar *end) {
  // A new group starts when none is open, a reset is pending, the next code would not fit the
  // group, or the width must grow.
  if (!d.group_open || d.reset_flag || d.bitoff + d.width > 8 * d.group_width || d.next_free > d.maxcode) {
    // skip -1 means not yet worked out; skip survives calls, so a skip cut short by the end of
    // input resumes.
    if (d.group_open && d.skip < 0) d.skip = d.group_width - d.group_have;
    while (d.skip > 0) {
      if (p == end) return CS_E_IN_EXPECTED;
      ++p;
      --d.skip;
    }
    if (d.group_open) {
      // Width growth comes before the reset, so a reset always leaves 9 bits.
      if (d.next_free > d.maxcode) {
        ++d.width;
        d.maxcode = d.width == d.limit ? d.maxmaxcode : (1 << d.width) - 1;
      }
      if (d.reset_flag) {
        d.width = kInitBits;
        d.maxcode = (1 << kInitBits) - 1;
        d.reset_flag = 0;
      }
    }
    d.group_open = 1;
    d.group_width = d.width;
    d.group_have = 0;
    d.bitoff = 0;
    d.skip = -1;
  }
  // Group bytes are gathered only as far as this code needs, and a partial group survives the
  // input running out.
  int need = (d.bitoff + d.width + 7) >> 3;
  while (d.group_have < need) {
    if (p == end) return CS_E_IN_EXPECTED;
    d.group[d.group_have++] = *p++;
  }
  int byte = d.bitoff >> 3;
  // Three bytes are read, and any stale ones past need fall outside the mask.
  uint32_t v = uint32_t(d.group[byte]) | uint32_t(d.group[byte + 1]) << 8 | uint32_t(d.group[byte + 2]) << 16;
  int code = int((v >> (d.bitoff & 7)) & ((1u << d.width) - 1));
  d.bitoff += d.width;
  return code;
}

} // namespace

// After the head, the first code is output directly. Each loop then drains the stack of the
// string, makes the dictionary entry owed by the previous code, and decodes one more code onto the
// stack. Output stops at the length given in the head.
int CsRDecomprLZC(CS_STATE *s, const uchar *in, int in_len, uchar *out, int out_len, int option, int *consumed,
                  int *produced) {
  *consumed = *produced = 0;
  if (in_len < 0) return CS_E_IN_BUFFER_LEN;
  if (in == nullptr && (in_len > 0 || (option & CS_OPT_INIT))) return CS_E_NULL_BUFFER;
  if (in != nullptr && in == out) return CS_E_IN_EQU_OUT;
  CsLzcDecomp &d = s->u.lzcd;
  const uchar *p = in, *end = in + in_len;
  uchar *o = out, *oend = out + (out_len > 0 ? out_len : 0);
  auto done = [&](int rc) {
    *consumed = int(p - in);
    *produced = int(o - out);
    return rc;
  };
  if (option & CS_OPT_INIT) {
    if (in_len < CS_HEAD_SIZE) return CS_E_IN_BUFFER_LEN;
    int len = CsRGetLen(in);
    if (len < 0) return CS_E_FILENOTCOMPRESSED;
    d.limit = in[7] & 0x1F;
    d.block_mode = in[7] & 0x80;
    // Below 9 bits the width would grow without end.
    if (d.limit > 14 || d.limit < kInitBits) return CS_E_MAXBITS_TOO_BIG_HDR;
    d.width = kInitBits;
    d.maxcode = (1 << kInitBits) - 1;
    d.maxmaxcode = 1 << d.limit;
    for (int i = 0; i < 256; ++i) {
      d.prefix[i] = 0;
      d.suffix[i] = uchar(i);
    }
    d.remaining = len;
    // In block mode code 256 is reserved for the reset, so entries start at 257.
    d.next_free = d.block_mode ? kFirst : kClear;
    d.reset_flag = 0;
    d.stack_top = 0;
    d.group_open = 0;
    d.group_have = d.group_width = d.bitoff = 0;
    d.skip = -1;
    d.first_done = 0;
    d.pending_add = 0;
    memset(d.group, 0, sizeof d.group);
    p += CS_HEAD_SIZE;
    // With no output area the init call takes the head alone.
    if (out_len <= 0) return done(CS_END_OUTBUF);
    if (p == end) return done(CS_END_INBUF);
  } else {
    if (out == nullptr) return CS_E_NULL_BUFFER;
    if (out_len <= 0) return CS_E_OUTBUFFER_TOO_SMALL;
    if (d.remaining <= 0) return done(CS_END_OF_STREAM);
  }
  if (d.remaining <= 0) return done(CS_END_OF_STREAM);
  if (!d.first_done) {
    int code = getCode(d, p, end);
    if (code == CS_E_IN_EXPECTED) return done(CS_END_INBUF);
    if (code >= 256) return CS_E_STACK_OVERFLOW; // the first code must be a byte
    *o++ = uchar(code);
    d.old_code = d.final_byte = code;
    d.first_done = 1;
    if (--d.remaining == 0) return done(CS_END_OF_STREAM);
  }
  for (;;) {
    // The stack holds the string last byte first, and a call ending here resumes popping next
    // time.
    while (d.stack_top > 0) {
      if (o == oend) return done(CS_END_OUTBUF);
      *o++ = d.stack[--d.stack_top];
      if (--d.remaining == 0) return done(CS_END_OF_STREAM);
    }
    // The entry is old_code's string plus the first byte of the code decoded after it
    // (final_byte).
    if (d.pending_add) {
      if (d.next_free < d.maxmaxcode) {
        d.prefix[d.next_free] = uint16_t(d.old_code);
        d.suffix[d.next_free] = uchar(d.final_byte);
        ++d.next_free;
      }
      d.old_code = d.incoming;
      d.pending_add = 0;
    }
    int code = getCode(d, p, end);
    if (code == CS_E_IN_EXPECTED) return done(CS_END_INBUF);
    if (code == kClear && d.block_mode) {
      d.reset_flag = 1;
      // With next_free at 256, the add after the next code lands on 256, which block mode never
      // reads as a string, so new entries again start at 257.
      d.next_free = kClear;
      continue;
    }
    d.incoming = code;
    if (code > d.next_free) return CS_E_STACK_OVERFLOW; // not yet defined: corrupt
    int top = 0;
    // A code one past the table is old_code's string plus that string's first byte, which is
    // pushed first so that it comes out last.
    if (code == d.next_free) {
      d.stack[top++] = uchar(d.final_byte);
      code = d.old_code;
    }
    while (code >= 256) {
      // One slot is kept for the final byte pushed after the walk.
      if (top >= CS_LZC_STACK - 1) return CS_E_STACK_OVERFLOW;
      d.stack[top++] = d.suffix[code];
      code = d.prefix[code];
    }
    // The first byte of this string, used by the next entry and by the next one-past case.
    d.final_byte = code;
    d.stack[top++] = uchar(code);
    d.stack_top = top;
    d.pending_add = 1;
  }
}
