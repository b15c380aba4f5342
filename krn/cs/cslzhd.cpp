// LZH decompressor: restartable deflate-block decoder over a 16 KiB window.
// Any read can stop for lack of input and any write for lack of output space;
// the next call resumes there.
#include <string.h>

#include "krn/cs/csdeflate.h"
#include "krn/cs/csstate.h"

using namespace cs;

namespace {

// Resume point for run: each state does one step and falls through to the next, so a call that
// stopped for lack of input or output re-enters at exactly the step it left.
enum Mode {
  M_PREFIX_N,
  M_PREFIX_SKIP,
  M_BLOCK,
  M_DYN_HDR,
  M_DYN_CL,
  M_DYN_LENS,
  M_CODES,
  M_LEN_EXTRA,
  M_DIST,
  M_DIST_EXTRA,
  M_COPY,
  M_TAIL,
  M_FLUSH_END,
  M_DONE
};

// Chooses how entryFor maps a symbol: every code-length symbol is a literal, literal/length
// symbols split at 256, and distance symbols become base-plus-extra entries.
enum Kind { K_CODELEN, K_LITLEN, K_DIST };

// Cursors over the caller's buffers for one call; in_pos and out_pos become *consumed and
// *produced.
struct Call {
  const uchar *in;
  int in_len, in_pos;
  uchar *out;
  int out_len, out_pos;
};

// Bits are consumed least significant first, so each new byte goes above the bits already held; on
// empty input nothing changes.
inline bool pull(CsLzhDecomp &d, Call &c) {
  if (c.in_pos >= c.in_len) return false;
  d.bitbuf |= uint64_t(c.in[c.in_pos++]) << d.bitcnt;
  d.bitcnt += 8;
  return true;
}

// Bytes loaded before a failure stay in bitbuf, so the next call does not read them again.
inline bool need(CsLzhDecomp &d, Call &c, int n) {
  while (d.bitcnt < n)
    if (!pull(d, c)) return false;
  return true;
}

// Caller must already hold n bits, checked through need or decode; for example n=3 with low bits
// 101 returns 5.
inline unsigned take(CsLzhDecomp &d, int n) {
  unsigned v = unsigned(d.bitbuf & ((uint64_t(1) << n) - 1));
  d.bitbuf >>= n;
  d.bitcnt -= n;
  return v;
}

// Decodes one symbol; false when input ran out (nothing is consumed then).
inline bool decode(CsLzhDecomp &d, Call &c, const CsHuft *tab, int root, CsHuft &out) {
  // The lookup may index with bits not yet loaded (they read as zero); a byte is pulled only when
  // the entry's length exceeds what is held, so a short code never waits for input it does not
  // use.
  CsHuft e;
  for (;;) {
    e = tab[d.bitbuf & ((1u << root) - 1)];
    if (e.bits <= d.bitcnt) break;
    if (!pull(d, c)) return false;
  }
  // For a link entry, val is the sub-table's offset from the root table and the low 4 bits of op
  // are its index width; sub-entry lengths count only the bits past root.
  if (e.op & CS_OP_LINK) {
    const CsHuft *sub = tab + e.val;
    unsigned sb = e.op & 0x0F;
    CsHuft s;
    for (;;) {
      s = sub[(d.bitbuf >> root) & ((1u << sb) - 1)];
      if (root + s.bits <= d.bitcnt) break;
      if (!pull(d, c)) return false;
    }
    // The root bits are dropped only after the sub-table lookup succeeded, so running out of input
    // leaves bitbuf untouched.
    take(d, root);
    e = s;
  }
  take(d, e.bits);
  out = e;
  return true;
}

// The stored bits is the code's length within the table holding the entry; literal/length symbols
// 286 and up and distance symbols 30 and up keep CS_OP_BAD, so decoding them fails.
CsHuft entryFor(int sym, int kind, int bits) {
  CsHuft e{CS_OP_BAD, uchar(bits), 0};
  if (kind == K_CODELEN || (kind == K_LITLEN && sym < 256)) {
    e.op = CS_OP_LIT;
    e.val = uint16_t(sym);
  } else if (kind == K_LITLEN) {
    if (sym == 256) {
      e.op = CS_OP_EOB;
    } else if (sym < 286) {
      e.op = uchar(CS_OP_BASE | kExtraLBits[sym - 257]);
      e.val = kBaseLength[sym - 257];
    }
  } else if (sym < 30) {
    e.op = uchar(CS_OP_BASE | kExtraDBits[sym]);
    e.val = kBaseDist[sym];
  }
  return e;
}

// Builds a lookup table (root table and sub-tables) for n code lengths from
// the block's pool; 0 or -52 (bad lengths) / -53 (pool exhausted).
int buildHufTree(CsLzhDecomp &d, const uint16_t *lens, int n, int kind, bool dynamic, const CsHuft **table,
                 int *root_inout) {
  int count[16] = {}, rem[16];
  for (int s = 0; s < n; ++s) {
    if (lens[s] > 15) return CS_E_BAD_HUF_TREE;
    ++count[lens[s]];
  }
  // Zero-length symbols have no code and take no table slots.
  count[0] = 0;
  int max = 15, min = 1, total = 0;
  while (max > 0 && count[max] == 0) --max;
  if (max == 0) return CS_E_BAD_HUF_TREE;
  while (count[min] == 0) ++min;
  // Root is clamped to the code lengths in use: a requested 9 with a longest code of 7 gives a
  // 128-entry table.
  int root = *root_inout;
  if (root > max) root = max;
  if (root < min) root = min;
  // left counts unused codes at each length; below zero the set is oversubscribed, e.g. three
  // codes of length 1 give 2-3=-1.
  int left = 1;
  for (int len = 1; len <= 15; ++len) {
    left <<= 1;
    left -= count[len];
    total += count[len];
    if (left < 0) return CS_E_BAD_HUF_TREE;
  }
  // Incomplete sets: the fixed distance codes, or a single code.
  if (left > 0 && dynamic && total != 1) return CS_E_BAD_HUF_TREE;
  // Symbols ordered by length, then by symbol number, which is the order canonical codes are
  // assigned in; offs[len] starts each length's run.
  uint16_t sorted[320];
  int offs[16];
  offs[1] = 0;
  for (int len = 1; len < 15; ++len) offs[len + 1] = offs[len] + count[len];
  for (int s = 0; s < n; ++s)
    if (lens[s] != 0) sorted[offs[lens[s]]++] = uint16_t(s);
  // rem holds how many codes of each length are still unplaced; sub-table sizing reads it.
  memcpy(rem, count, sizeof rem);

  // Tables are carved from d.pool by bumping pool_used, which run resets at each block.
  int size = 1 << root;
  if (d.pool_used + size > CS_POOL_SIZE) return CS_E_NO_STACKMEM;
  CsHuft *tab = d.pool + d.pool_used;
  int base = d.pool_used;
  d.pool_used += size;
  // Slots no code reaches, as in incomplete sets, decode as invalid.
  for (int i = 0; i < size; ++i) tab[i] = CsHuft{CS_OP_BAD, uchar(root), 0};

  unsigned code = 0; // canonical code, most significant bit first
  int idx = 0, cur_prefix = -1, sb = 0;
  CsHuft *sub = nullptr;
  // Shifting code left after each length gives the first canonical code of the next length. The
  // code is bit-reversed because the stream sends codes most significant bit first while bitbuf is
  // indexed from its low end.
  for (int len = 1; len <= max; ++len, code <<= 1) {
    for (int k = 0; k < count[len]; ++k, ++code) {
      int sym = sorted[idx++];
      unsigned rev = reverseBits(code, len);
      if (len <= root) {
        CsHuft e = entryFor(sym, kind, len);
        // Every index whose low len bits equal rev gets the entry; len 3 with root 7 fills 16
        // slots, 8 apart.
        for (unsigned i = rev; i < unsigned(size); i += 1u << len) tab[i] = e;
      } else {
        // Codes come in canonical order, so all codes sharing these low root bits are consecutive
        // and a prefix change means a new sub-table.
        int prefix = int(rev & unsigned(size - 1));
        if (prefix != cur_prefix) {
          // A new sub-table, as large as the codes under this prefix need.
          int curr = len - root, room = 1 << curr;
          // The sub-table widens while the longer codes left to place still overflow its free
          // slots; room counts those slots at width curr.
          while (curr + root < max) {
            room -= rem[curr + root];
            if (room <= 0) break;
            ++curr;
            room <<= 1;
          }
          sb = curr;
          if (d.pool_used + (1 << sb) > CS_POOL_SIZE) return CS_E_NO_STACKMEM;
          sub = d.pool + d.pool_used;
          for (int i = 0; i < (1 << sb); ++i) sub[i] = CsHuft{CS_OP_BAD, uchar(sb), 0};
          // The link's val is relative to the root table's start, matching tab + e.val in decode
          // and lt[e.val + ...] in fastCodes.
          tab[prefix] = CsHuft{uchar(CS_OP_LINK | sb), uchar(root), uint16_t(d.pool_used - base)};
          d.pool_used += 1 << sb;
          cur_prefix = prefix;
        }
        CsHuft e = entryFor(sym, kind, len - root);
        for (unsigned i = rev >> root; i < (1u << sb); i += 1u << (len - root)) sub[i] = e;
      }
      --rem[len];
    }
  }
  *table = tab;
  *root_inout = root;
  return 0;
}

// Hands window bytes to the caller; true when none are owed.
bool flushOut(CsLzhDecomp &d, Call &c) {
  // Bytes between wout and wpos are decoded but not yet handed out.
  int n = d.wpos - d.wout, room = c.out_len - c.out_pos;
  if (n > room) n = room;
  if (n > 0) {
    memcpy(c.out + c.out_pos, d.window + d.wout, size_t(n));
    c.out_pos += n;
    d.wout += n;
    d.written += n;
  }
  if (d.wout < d.wpos) return false;
  // Both positions wrap only when the whole window went out; the old contents stay for matches
  // reaching back past position 0.
  if (d.wpos == CS_WSIZE) d.wpos = d.wout = 0;
  return true;
}

inline uint64_t load64(const uchar *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Copies a match of len bytes from dist back; the caller made sure it ends
// inside the window.
inline void copyMatch(CsLzhDecomp &d, unsigned dist, unsigned len) {
  uchar *dst = d.window + d.wpos;
  // Source starts inside the current pass. Overlapping copies (dist < len) must repeat the
  // pattern: dist 3, len 7 over "abc" gives "abcabca", hence the memset for dist 1 and byte loops,
  // while 8-byte chunks are only safe when dist is at least 8.
  if (dist <= unsigned(d.wpos)) {
    const uchar *src = dst - dist;
    if (dist >= len) {
      memcpy(dst, src, len);
    } else if (dist == 1) {
      memset(dst, *src, len);
    } else if (dist >= 8) {
      while (len >= 8) {
        memcpy(dst, src, 8);
        dst += 8;
        src += 8;
        len -= 8;
      }
      while (len--) *dst++ = *src++;
    } else {
      while (len--) *dst++ = *src++;
    }
  } else {
    // Source starts before position 0, in the previous pass; adding CS_WSIZE keeps the index
    // non-negative and the mask wraps it forward into the current pass.
    unsigned s = unsigned(d.wpos) + CS_WSIZE - dist;
    while (len--) *dst++ = d.window[s++ & CS_WMASK];
  }
}

// The decoding loop for long stretches of input and window room.
int fastCodes(CsLzhDecomp &d, Call &c) {
  const CsHuft *lt = d.ltab, *dt = d.dtab;
  const unsigned lmask = (1u << d.lroot) - 1, dmask = (1u << d.droot) - 1;
  const int lroot = d.lroot, droot = d.droot;
  uint64_t bb = d.bitbuf;
  int bc = d.bitcnt;
  int rc = 0;
  // load64 reads 8 bytes, and window room for a maximal match means no flush is needed inside the
  // loop.
  const int in_last = c.in_len - 8;
  while (c.in_pos <= in_last && d.wpos <= CS_WSIZE - CS_MAX_MATCH) {
    // Whole bytes are loaded until at least 56 bits are held, enough for a full deflate
    // length/distance pair. With bc=13, (63-13)>>3=6 bytes are counted and bc becomes 61. Bits of
    // a partly loaded byte above bc are that byte's true bits, so the next load ORs in the same
    // values.
    bb |= load64(c.in + c.in_pos) << bc;
    c.in_pos += (63 - bc) >> 3;
    bc |= 56;
    CsHuft e = lt[bb & lmask];
    if (e.op & CS_OP_LINK) {
      bb >>= lroot;
      bc -= lroot;
      e = lt[e.val + (bb & ((1u << (e.op & 0x0F)) - 1))];
    }
    bb >>= e.bits;
    bc -= e.bits;
    if (e.op == CS_OP_LIT) {
      // The header's length bounds output; a literal beyond it is invalid.
      if (d.decoded >= d.stream_len) {
        rc = CS_E_INVALIDCODE;
        break;
      }
      d.window[d.wpos++] = uchar(e.val);
      ++d.decoded;
      continue;
    }
    if (e.op & CS_OP_BASE) {
      int xb = e.op & 0x0F;
      unsigned len = e.val + unsigned(bb & ((1u << xb) - 1));
      bb >>= xb;
      bc -= xb;
      CsHuft de = dt[bb & dmask];
      if (de.op & CS_OP_LINK) {
        bb >>= droot;
        bc -= droot;
        de = dt[de.val + (bb & ((1u << (de.op & 0x0F)) - 1))];
      }
      bb >>= de.bits;
      bc -= de.bits;
      if (!(de.op & CS_OP_BASE)) {
        rc = CS_E_INVALIDCODE;
        break;
      }
      xb = de.op & 0x0F;
      unsigned dist = de.val + unsigned(bb & ((1u << xb) - 1));
      bb >>= xb;
      bc -= xb;
      if (dist > CS_WSIZE || dist > d.decoded || len > d.stream_len - d.decoded) {
        rc = CS_E_INVALIDCODE;
        break;
      }
      copyMatch(d, dist, len);
      d.wpos += int(len);
      d.decoded += len;
      continue;
    }
    // Setting M_BLOCK only signals end of block; run then calls endBlock to choose M_TAIL or
    // M_BLOCK.
    if (e.op == CS_OP_EOB) {
      d.mode = M_BLOCK;
      rc = 1;
      break;
    }
    rc = CS_E_INVALIDCODE;
    break;
  }
  // Give back the whole bytes not used.
  c.in_pos -= bc >> 3;
  // The remaining bits belong to a byte already counted as consumed, so they must stay in bitbuf.
  bc &= 7;
  d.bitbuf = bb & ((uint64_t(1) << bc) - 1);
  d.bitcnt = bc;
  // End of block (rc 1) is reported as 0; the caller sees it through d.mode.
  return rc < 0 ? rc : 0;
}

int endBlock(CsLzhDecomp &d) {
  // The block's tables are dead once it ends, so the pool is reused.
  d.pool_used = 0;
  d.mode = d.bfinal ? M_TAIL : M_BLOCK;
  return 0;
}

int run(CsLzhDecomp &d, Call &c) {
  CsHuft e;
  for (;;) {
    switch (d.mode) {
    case M_PREFIX_N:
      if (!need(d, c, 2)) return CS_END_INBUF;
      // Two bits give how many more bits, 0 to 3, precede the first block header.
      d.prefix_n = int(take(d, 2));
      d.mode = M_PREFIX_SKIP;
      [[fallthrough]];
    case M_PREFIX_SKIP:
      if (!need(d, c, d.prefix_n)) return CS_END_INBUF;
      take(d, d.prefix_n);
      d.mode = M_BLOCK;
      [[fallthrough]];
    case M_BLOCK:
      if (!need(d, c, 3)) return CS_END_INBUF;
      d.bfinal = int(take(d, 1));
      d.btype = int(take(d, 2));
      d.pool_used = 0;
      if (d.btype == 1) {
        // The fixed lengths are built once. The 30 five-bit distance codes fill only 30 of 32
        // slots, which is why the fixed tables are built with dynamic false.
        static const uint16_t *fixed = [] {
          static uint16_t l[288 + 30];
          for (int n = 0; n < 288; ++n) l[n] = uint16_t(n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8);
          for (int n = 0; n < 30; ++n) l[288 + n] = 5;
          return l;
        }();
        // Requested root widths; buildHufTree may narrow them to the longest code.
        d.lroot = 7;
        d.droot = 5;
        int rc = buildHufTree(d, fixed, 288, K_LITLEN, false, &d.ltab, &d.lroot);
        if (rc == 0) rc = buildHufTree(d, fixed + 288, 30, K_DIST, false, &d.dtab, &d.droot);
        if (rc < 0) return rc;
        d.mode = M_CODES;
        break;
      }
      if (d.btype != 2) return CS_E_UNKNOWN_TYPE;
      d.mode = M_DYN_HDR;
      [[fallthrough]];
    case M_DYN_HDR:
      if (!need(d, c, 14)) return CS_END_INBUF;
      d.hlit = int(take(d, 5)) + 257;
      d.hdist = int(take(d, 5)) + 1;
      d.hclen = int(take(d, 4)) + 4;
      // Five bits could encode up to 288 literal/length or 32 distance codes; larger counts than
      // the alphabets allow are refused.
      if (d.hlit > 286 || d.hdist > 30) return CS_E_BADLENGTH;
      d.nlen = 0;
      // Only hclen code-length lengths are sent; the rest must be zero.
      memset(d.lens, 0, CS_BL_CODES * sizeof d.lens[0]);
      d.mode = M_DYN_CL;
      [[fallthrough]];
    case M_DYN_CL:
      while (d.nlen < d.hclen) {
        if (!need(d, c, 3)) return CS_END_INBUF;
        d.lens[kBlOrder[d.nlen++]] = uint16_t(take(d, 3));
      }
      {
        d.lroot = 7;
        // The code-length table sits in ltab only until the literal/length tables are built from a
        // freshly reset pool.
        int rc = buildHufTree(d, d.lens, CS_BL_CODES, K_CODELEN, true, &d.ltab, &d.lroot);
        if (rc < 0) return rc;
      }
      d.nlen = 0;
      d.extra = -1;
      d.mode = M_DYN_LENS;
      [[fallthrough]];
    case M_DYN_LENS: {
      // Literal/length and distance lengths form one run after the code-length lengths, so a
      // repeat may cross from one to the other.
      uint16_t *lens = d.lens + CS_BL_CODES;
      const int total = d.hlit + d.hdist;
      while (d.nlen < total) {
        if (d.extra < 0) {
          if (!decode(d, c, d.ltab, d.lroot, e)) return CS_END_INBUF;
          if (e.val < 16) {
            lens[d.nlen++] = e.val;
            continue;
          }
          // Saving the repeat symbol lets a call that stops before its count bits resume without
          // decoding it again.
          d.extra = e.val;
        }
        int bits = d.extra == 16 ? 2 : d.extra == 17 ? 3 : 7;
        if (!need(d, c, bits)) return CS_END_INBUF;
        // 16 repeats the previous length 3-6 times, 17 writes 3-10 zeros, 18 writes 11-138 zeros;
        // 18 with count bits 127 gives 138.
        int count = int(take(d, bits)) + (d.extra == 18 ? 11 : 3);
        uint16_t v = d.extra == 16 && d.nlen > 0 ? lens[d.nlen - 1] : 0;
        d.extra = -1;
        if (d.nlen + count > total) return CS_E_INVALIDCODE;
        while (count--) lens[d.nlen++] = v;
      }
      if (lens[256] == 0) return CS_E_BAD_HUF_TREE; // a block that could never end
      d.pool_used = 0;
      d.lroot = 9;
      d.droot = 6;
      int rc = buildHufTree(d, lens, d.hlit, K_LITLEN, true, &d.ltab, &d.lroot);
      if (rc == 0) rc = buildHufTree(d, lens + d.hlit, d.hdist, K_DIST, true, &d.dtab, &d.droot);
      if (rc < 0) return rc;
      d.mode = M_CODES;
      break;
    }
    case M_CODES:
      // The fast loop needs at least 16 input bytes and room for a maximal match; when it stops
      // short, the code below decodes one symbol at a time.
      if (c.in_len - c.in_pos >= 16 && d.wpos <= CS_WSIZE - CS_MAX_MATCH) {
        int rc = fastCodes(d, c);
        if (rc < 0) return rc;
        if (d.mode == M_BLOCK) {
          endBlock(d);
          break;
        }
      }
      // A full window must be flushed, which wraps it to 0, before another byte is written.
      if (d.wpos == CS_WSIZE && !flushOut(d, c)) return CS_END_OUTBUF;
      if (!decode(d, c, d.ltab, d.lroot, e)) return CS_END_INBUF;
      if (e.op == CS_OP_LIT) {
        if (d.decoded >= d.stream_len) return CS_E_INVALIDCODE;
        d.window[d.wpos++] = uchar(e.val);
        ++d.decoded;
        break;
      }
      if (e.op == CS_OP_EOB) {
        endBlock(d);
        break;
      }
      if (!(e.op & CS_OP_BASE)) return CS_E_INVALIDCODE;
      // Length and extra-bit count live in the state so a stop in M_LEN_EXTRA resumes correctly.
      d.copy_len = e.val;
      d.extra = e.op & 0x0F;
      d.mode = M_LEN_EXTRA;
      [[fallthrough]];
    case M_LEN_EXTRA:
      if (!need(d, c, d.extra)) return CS_END_INBUF;
      d.copy_len += int(take(d, d.extra));
      d.mode = M_DIST;
      [[fallthrough]];
    case M_DIST:
      if (!decode(d, c, d.dtab, d.droot, e)) return CS_END_INBUF;
      if (!(e.op & CS_OP_BASE)) return CS_E_INVALIDCODE;
      d.copy_dist = e.val;
      d.extra = e.op & 0x0F;
      d.mode = M_DIST_EXTRA;
      [[fallthrough]];
    case M_DIST_EXTRA:
      if (!need(d, c, d.extra)) return CS_END_INBUF;
      d.copy_dist += int(take(d, d.extra));
      // Nothing before the stream's start or beyond the window, and no more
      // bytes than the header announced.
      if (d.copy_dist > CS_WSIZE || d.copy_dist > d.decoded || d.copy_len > d.stream_len - d.decoded)
        return CS_E_INVALIDCODE;
      d.mode = M_COPY;
      [[fallthrough]];
    case M_COPY:
      // A copy is split at the window end: copy up to it, flush and wrap, then continue; copyMatch
      // reaches back into the previous pass as needed.
      while (d.copy_len > 0) {
        if (d.wpos == CS_WSIZE && !flushOut(d, c)) return CS_END_OUTBUF;
        unsigned n = unsigned(d.copy_len);
        if (n > unsigned(CS_WSIZE - d.wpos)) n = unsigned(CS_WSIZE - d.wpos);
        copyMatch(d, unsigned(d.copy_dist), n);
        d.wpos += int(n);
        d.decoded += n;
        d.copy_len -= int(n);
      }
      d.mode = M_CODES;
      break;
    case M_TAIL:
      // Zero bits to the byte boundary, then the closing zero byte.
      d.bitbuf = 0;
      d.bitcnt = 0;
      if (c.in_pos >= c.in_len) return CS_END_INBUF;
      ++c.in_pos;
      // The stream must yield exactly the length the header announced.
      if (d.decoded != d.stream_len) return CS_E_INVALIDCODE;
      d.mode = M_FLUSH_END;
      [[fallthrough]];
    case M_FLUSH_END:
      if (!flushOut(d, c)) return CS_END_OUTBUF;
      d.mode = M_DONE;
      [[fallthrough]];
    case M_DONE:
      return CS_END_OF_STREAM;
    default:
      return CS_E_INVALIDCODE;
    }
  }
}

} // namespace

// With CS_OPT_INIT the header gives the expected length and all state is reset; without it the
// saved state continues. Returns a status code and sets how many input bytes were used and output
// bytes written.
int CsRDecomprLZH(CS_STATE *s, const uchar *in, int in_len, uchar *out, int out_len, int option, int *consumed,
                  int *produced) {
  *consumed = *produced = 0;
  CsLzhDecomp &d = s->u.lzhd;
  if (in_len < 0) return CS_E_IN_BUFFER_LEN;
  if (out_len < 0) return CS_E_OUTBUFFER_TOO_SMALL;
  if (in_len == 0 && out_len == 0) return CS_E_BOTH_ZERO;
  if ((in == nullptr && in_len > 0) || (out == nullptr && out_len > 0)) return CS_E_NULL_BUFFER;
  Call c{in, in_len, 0, out, out_len, 0};
  if (option & CS_OPT_INIT) {
    if (in_len < CS_HEAD_SIZE) return CS_E_IN_BUFFER_LEN;
    int len = CsRGetLen(in);
    if (len < 0) return CS_E_FILENOTCOMPRESSED;
    d.stream_len = len;
    d.decoded = d.written = 0;
    d.bitbuf = 0;
    d.bitcnt = 0;
    d.wpos = d.wout = 0;
    d.mode = M_PREFIX_N;
    d.pool_used = 0;
    d.extra = -1;
    // Decoding starts after the header.
    c.in_pos = CS_HEAD_SIZE;
    // A header-only first call consumes it and asks for more input.
    if (in_len == CS_HEAD_SIZE) {
      *consumed = CS_HEAD_SIZE;
      return CS_END_INBUF;
    }
  }
  int rc = run(d, c);
  // Output early: what the window holds goes out when the call stops for input.
  if (rc == CS_END_INBUF) flushOut(d, c);
  *consumed = c.in_pos;
  *produced = c.out_pos;
  return rc;
}
