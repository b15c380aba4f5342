// LZH compressor: LZ77 with lazy matching over a 16 KiB window, deflate
// blocks with fixed or dynamic Huffman codes. The stream body starts with
// 2 + n prefix bits and ends with a zero byte; stored blocks are never written.
#include <stdlib.h>
#include <string.h>

#include "flat/kuvcoding.h"
#include "krn/cs/csdeflate.h"
#include "krn/cs/csstate.h"

using namespace cs;

namespace {

constexpr int kEndBlock = 256;
constexpr int kRep3_6 = 16, kRepZ3_10 = 17, kRepZ11_138 = 18;
constexpr int kTooFar = 4096;

struct Config {
  int good, lazy, chain;
};
constexpr Config kConfig[10] = {{0, 0, 0},   {4, 4, 16},    {6, 8, 16},    {8, 16, 32},    {8, 32, 64},
                                {8, 64, 128}, {8, 128, 256}, {8, 128, 512}, {32, 258, 1024}, {32, 258, 4096}};

struct StaticTrees {
  CsTreeNode ltree[288 + 2];
  CsTreeNode dtree[CS_D_CODES];
};

void genCodes(CsTreeNode *tree, int max_code, const uint16_t *bl_count) {
  uint16_t next[16];
  unsigned code = 0;
  for (int bits = 1; bits <= 15; ++bits) {
    code = (code + bl_count[bits - 1]) << 1;
    next[bits] = uint16_t(code);
  }
  for (int n = 0; n <= max_code; ++n) {
    int len = tree[n].dl;
    if (len != 0) tree[n].fc = uint16_t(reverseBits(next[len]++, len));
  }
}

const StaticTrees &staticTrees() {
  static const StaticTrees t = [] {
    StaticTrees s{};
    uint16_t count[16] = {};
    for (int n = 0; n < 288; ++n) {
      int len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
      s.ltree[n].dl = uint16_t(len);
      ++count[len];
    }
    genCodes(s.ltree, 287, count);
    for (int n = 0; n < CS_D_CODES; ++n) {
      s.dtree[n].dl = 5;
      s.dtree[n].fc = uint16_t(reverseBits(unsigned(n), 5));
    }
    return s;
  }();
  return t;
}

inline void sendBits(CsLzhComp &z, unsigned value, int length) {
  z.bitbuf |= uint64_t(value) << z.bitcnt;
  z.bitcnt += length;
  if (z.bitcnt >= 32) {
    KuvPutLe32(z.overflow + z.ov_fill, uint32_t(z.bitbuf));
    z.ov_fill += 4;
    z.bitbuf >>= 32;
    z.bitcnt -= 32;
  }
}

inline void sendCode(CsLzhComp &z, int c, const CsTreeNode *tree) { sendBits(z, tree[c].fc, tree[c].dl); }

void initBlock(CsLzhComp &z) {
  for (int n = 0; n < CS_L_CODES; ++n) z.dyn_ltree[n].fc = 0;
  for (int n = 0; n < CS_D_CODES; ++n) z.dyn_dtree[n].fc = 0;
  for (int n = 0; n < CS_BL_CODES; ++n) z.bl_tree[n].fc = 0;
  z.dyn_ltree[kEndBlock].fc = 1;
  z.opt_len = z.static_len = 0;
  z.last_lit = z.last_dist = 0;
}

// Heap order: smaller frequency first, then smaller depth. Both are kept in
// one key per node, frequency << 8 | depth, so that one comparison decides.
inline uint32_t heapKey(const CsLzhComp &z, const CsTreeNode *tree, int n) {
  return uint32_t(tree[n].fc) << 8 | z.depth[n];
}

void pqdownheap(CsLzhComp &z, const uint32_t *key, int k) {
  int *const heap = z.heap;
  const int len = z.heap_len;
  const int v = heap[k];
  const uint32_t kv = key[v];
  int j = k << 1;
  while (j <= len) {
    if (j < len && key[heap[j + 1]] <= key[heap[j]]) ++j;
    if (kv <= key[heap[j]]) break;
    heap[k] = heap[j];
    k = j;
    j <<= 1;
  }
  heap[k] = v;
}

// Code lengths from the finished heap, at most the descriptor's maximum.
void genBitlen(CsLzhComp &z, CsTreeDesc &desc) {
  CsTreeNode *tree = desc.dyn;
  const CsTreeNode *stree = desc.stat;
  int max_code = desc.max_code, max_length = desc.max_length;
  for (int b = 0; b <= 15; ++b) z.bl_count[b] = 0;
  tree[z.heap[z.heap_max]].dl = 0; // the root
  int overflow = 0, h;
  for (h = z.heap_max + 1; h < CS_HEAP_SIZE; ++h) {
    int n = z.heap[h];
    int bits = tree[tree[n].dl].dl + 1;
    if (bits > max_length) {
      bits = max_length;
      ++overflow;
    }
    tree[n].dl = uint16_t(bits);
    if (n > max_code) continue; // an inner node
    ++z.bl_count[bits];
    int xbits = n >= desc.extra_base ? desc.extra[n - desc.extra_base] : 0;
    int64_t f = tree[n].fc;
    z.opt_len += f * (bits + xbits);
    if (stree) z.static_len += f * (stree[n].dl + xbits);
  }
  if (overflow == 0) return;
  do {
    int bits = max_length - 1;
    while (z.bl_count[bits] == 0) --bits;
    --z.bl_count[bits];
    z.bl_count[bits + 1] += 2;
    --z.bl_count[max_length];
    overflow -= 2;
  } while (overflow > 0);
  // Give the lengths out again, the longest to the rarest codes.
  h = CS_HEAP_SIZE;
  for (int bits = max_length; bits != 0; --bits) {
    int n = z.bl_count[bits];
    while (n != 0) {
      int m = z.heap[--h];
      if (m > max_code) continue;
      if (tree[m].dl != bits) {
        z.opt_len += (int64_t(bits) - tree[m].dl) * tree[m].fc;
        tree[m].dl = uint16_t(bits);
      }
      --n;
    }
  }
}

void buildTree(CsLzhComp &z, CsTreeDesc &desc) {
  CsTreeNode *tree = desc.dyn;
  const CsTreeNode *stree = desc.stat;
  int elems = desc.elems, max_code = -1;
  z.heap_len = 0;
  z.heap_max = CS_HEAP_SIZE;
  for (int n = 0; n < elems; ++n) {
    if (tree[n].fc != 0) {
      z.heap[++z.heap_len] = max_code = n;
      z.depth[n] = 0;
    } else {
      tree[n].dl = 0;
    }
  }
  // At least two codes, so that every tree is complete.
  while (z.heap_len < 2) {
    int node = z.heap[++z.heap_len] = max_code < 2 ? ++max_code : 0;
    tree[node].fc = 1;
    z.depth[node] = 0;
    --z.opt_len;
    if (stree) z.static_len -= stree[node].dl;
  }
  desc.max_code = max_code;
  uint32_t key[CS_HEAP_SIZE];
  for (int h = 1; h <= z.heap_len; ++h) key[z.heap[h]] = heapKey(z, tree, z.heap[h]);
  for (int n = z.heap_len / 2; n >= 1; --n) pqdownheap(z, key, n);
  int node = elems;
  do {
    int n = z.heap[1];
    z.heap[1] = z.heap[z.heap_len--];
    pqdownheap(z, key, 1);
    int m = z.heap[1];
    z.heap[--z.heap_max] = n;
    z.heap[--z.heap_max] = m;
    tree[node].fc = uint16_t(tree[n].fc + tree[m].fc);
    z.depth[node] = uchar((z.depth[n] >= z.depth[m] ? z.depth[n] : z.depth[m]) + 1);
    key[node] = heapKey(z, tree, node);
    tree[n].dl = tree[m].dl = uint16_t(node);
    z.heap[1] = node++;
    pqdownheap(z, key, 1);
  } while (z.heap_len >= 2);
  z.heap[--z.heap_max] = z.heap[1];
  genBitlen(z, desc);
  genCodes(tree, max_code, z.bl_count);
}

// Walks the runs of a tree's code lengths; emit(kind, count) gets a length
// value 0..15 once per single length, or a repeat code with its count.
template <class Emit>
void walkRuns(CsTreeNode *tree, int max_code, Emit emit) {
  int prevlen = -1, curlen, nextlen = tree[0].dl, count = 0;
  int max_count = 7, min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  tree[max_code + 1].dl = 0xFFFF; // ends the last run
  for (int n = 0; n <= max_code; ++n) {
    curlen = nextlen;
    nextlen = tree[n + 1].dl;
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      do emit(curlen, 0);
      while (--count != 0);
    } else if (curlen != 0) {
      if (curlen != prevlen) {
        emit(curlen, 0);
        --count;
      }
      emit(kRep3_6, count);
    } else if (count <= 10) {
      emit(kRepZ3_10, count);
    } else {
      emit(kRepZ11_138, count);
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0) max_count = 138, min_count = 3;
    else if (curlen == nextlen) max_count = 6, min_count = 3;
    else max_count = 7, min_count = 4;
  }
}

void scanTree(CsLzhComp &z, CsTreeNode *tree, int max_code) {
  walkRuns(tree, max_code, [&](int sym, int) { ++z.bl_tree[sym].fc; });
}

void sendTree(CsLzhComp &z, CsTreeNode *tree, int max_code) {
  walkRuns(tree, max_code, [&](int sym, int count) {
    sendCode(z, sym, z.bl_tree);
    if (sym == kRep3_6) sendBits(z, unsigned(count - 3), 2);
    else if (sym == kRepZ3_10) sendBits(z, unsigned(count - 3), 3);
    else if (sym == kRepZ11_138) sendBits(z, unsigned(count - 11), 7);
  });
}

// Bit writer with its state in registers for the symbol loop. Every put
// stores eight bytes and keeps at most 7 bits back, so one put may carry up
// to 57 bits: a whole match (length code and extra bits, distance code and
// extra bits: at most 48). The overflow area has room for the extra bytes.
struct Bits {
  uint64_t buf;
  int cnt;
  uchar *out;
  inline void put(uint64_t value, int length) {
    buf |= value << cnt;
    cnt += length;
    memcpy(out, &buf, 8); // little-endian, as the stream's bytes go
    out += cnt >> 3;
    buf >>= cnt & 56;
    cnt &= 7;
  }
};

// Sends the block's symbols. A literal and a match take the same steps,
// without a branch between them (the kinds alternate unpredictably): a
// match adds a distance part, which a literal masks to nothing.
void compressBlock(CsLzhComp &z, const CsTreeNode *ltree, const CsTreeNode *dtree) {
  // The bits and bit count of each literal (0..255) and of each match
  // length - 3 (256..511) with its extra bits: bits | count << 24.
  // Codes the block does not use get nothing (the one after the last used
  // code holds the run-length walk's end mark as its length).
  uint32_t lcodes[512];
  for (int c = 0; c < 256; ++c) lcodes[c] = ltree[c].dl > 15 ? 0 : ltree[c].fc | uint32_t(ltree[c].dl) << 24;
  for (int lc = 0; lc < 256; ++lc) {
    int code = kLengthCode[lc];
    const CsTreeNode &l = ltree[code + 257];
    if (l.dl > 15) {
      lcodes[256 + lc] = 0;
      continue;
    }
    const uint32_t bits = l.fc | uint32_t(lc - (kBaseLength[code] - 3)) << l.dl;
    lcodes[256 + lc] = bits | uint32_t(l.dl + kExtraLBits[code]) << 24;
  }
  struct DistCode {
    uint32_t fc, dl, bits, base; // code, its length, with the extra bits, first distance - 1
  } dcodes[CS_D_CODES];
  for (int c = 0; c < CS_D_CODES; ++c) {
    const uint32_t dl = dtree[c].dl > 15 ? 0 : dtree[c].dl;
    dcodes[c] = {dl != 0 ? dtree[c].fc : 0u, dl, dl + uint32_t(kExtraDBits[c]), uint32_t(kBaseDist[c] - 1)};
  }
  // sendBits keeps up to 31 bits back; hand whole bytes of them out first.
  uchar *out = z.overflow + z.ov_fill;
  while (z.bitcnt >= 8) {
    *out++ = uchar(z.bitbuf);
    z.bitbuf >>= 8;
    z.bitcnt -= 8;
  }
  Bits b{z.bitbuf, z.bitcnt, out};
  const uint32_t *sym = z.sym_buf;
  const uint32_t *const end = sym + z.last_lit;
  for (; sym < end; ++sym) {
    const uint32_t s = *sym;
    const unsigned is_match = (s >> 8) != 0;
    const uint32_t l = lcodes[(s & 0xFF) | is_match << 8];
    const unsigned dist = (s >> 8) - is_match; // a literal's 0 stays 0
    const DistCode &d = dcodes[kDistCode[dist < 256 ? dist : 256 + (dist >> 7)]];
    const uint64_t keep = 0 - uint64_t(is_match);
    const unsigned lbits = l >> 24;
    const uint64_t dv = (d.fc | uint64_t(dist - d.base) << d.dl) & keep;
    b.put((l & 0xFFFFFF) | dv << lbits, int(lbits + (d.bits & unsigned(keep))));
  }
  b.put(ltree[kEndBlock].fc, ltree[kEndBlock].dl);
  z.bitbuf = b.buf;
  z.bitcnt = b.cnt;
  z.ov_fill = int(b.out - z.overflow);
}

void flushBlock(CsLzhComp &z, int eof) {
  buildTree(z, z.l_desc);
  buildTree(z, z.d_desc);
  scanTree(z, z.dyn_ltree, z.l_desc.max_code);
  scanTree(z, z.dyn_dtree, z.d_desc.max_code);
  buildTree(z, z.bl_desc);
  int max_blindex;
  for (max_blindex = CS_BL_CODES - 1; max_blindex >= 3; --max_blindex)
    if (z.bl_tree[kBlOrder[max_blindex]].dl != 0) break;
  z.opt_len += 3 * (max_blindex + 1) + 14;
  if ((z.opt_len + 10) >> 3 < (z.static_len + 10) >> 3) {
    sendBits(z, unsigned(4 + eof), 3);
    sendBits(z, unsigned(z.l_desc.max_code + 1 - 257), 5);
    sendBits(z, unsigned(z.d_desc.max_code), 5);
    sendBits(z, unsigned(max_blindex - 3), 4);
    for (int r = 0; r <= max_blindex; ++r) sendBits(z, z.bl_tree[kBlOrder[r]].dl, 3);
    sendTree(z, z.dyn_ltree, z.l_desc.max_code);
    sendTree(z, z.dyn_dtree, z.d_desc.max_code);
    compressBlock(z, z.dyn_ltree, z.dyn_dtree);
  } else {
    sendBits(z, unsigned(2 + eof), 3);
    compressBlock(z, staticTrees().ltree, staticTrees().dtree);
  }
  initBlock(z);
  if (eof) {
    while (z.bitcnt > 0) {
      z.overflow[z.ov_fill++] = uchar(z.bitbuf);
      z.bitbuf >>= 8;
      z.bitcnt -= 8;
    }
    z.bitcnt = 0;
    z.bitbuf = 0;
    z.overflow[z.ov_fill++] = 0;
  }
}

// Records a literal (dist 0) or a match; true when the block should end.
inline bool ctTally(CsLzhComp &z, unsigned dist, unsigned lc) {
  unsigned n = z.last_lit;
  z.sym_buf[n++] = lc | dist << 8;
  z.last_lit = n;
  if (dist == 0) {
    ++z.dyn_ltree[lc].fc;
  } else {
    ++z.dyn_ltree[kLengthCode[lc] + 257].fc;
    ++z.dyn_dtree[distCode(dist - 1)].fc;
    ++z.last_dist;
  }
  if (z.level > 2 && (n & 0xFFF) == 0) {
    // End the block early when matches are rare and it already pays.
    uint64_t out_length = uint64_t(n) * 8;
    long in_length = long(z.strstart) - z.block_start;
    for (int d = 0; d < CS_D_CODES; ++d) out_length += uint64_t(z.dyn_dtree[d].fc) * (5 + kExtraDBits[d]);
    out_length >>= 3;
    if (z.last_dist < n / 2 && long(out_length) < in_length / 2) return true;
  }
  return n == CS_LIT_BUFSIZE - 1 || z.last_dist == CS_LIT_BUFSIZE;
}

inline uint64_t load64(const uchar *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

inline uint32_t load32(const uchar *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline uint16_t load16(const uchar *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

inline unsigned hash4(uint32_t four) { return (four * 2654435761u) >> (32 - CS_HASH4_BITS); }
inline unsigned hash3(uint32_t four) { return ((four << 8) * 2654435761u) >> (32 - CS_HASH3_BITS); }

// Common length of scan and match, known to agree in their first len bytes.
inline unsigned matchLength(const uchar *scan, const uchar *match, unsigned len) {
  for (;;) {
    uint64_t x = load64(scan + len) ^ load64(match + len);
    if (x != 0) {
      len += unsigned(__builtin_ctzll(x)) >> 3;
      return len < CS_MAX_MATCH ? len : CS_MAX_MATCH;
    }
    len += 8;
    if (len >= CS_MAX_MATCH) return CS_MAX_MATCH;
  }
}

// The hash chains: positions sharing four bytes (head4, linked through
// prev4), and the latest position of each three-byte hash (head3).
struct Chains {
  const uchar *win;
  uint16_t *head4, *prev4, *head3;

  // Enters pos; cand4 and cand3 get the positions it follows.
  inline void insert(unsigned pos, unsigned &cand4, unsigned &cand3) const {
    uint32_t four = load32(win + pos);
    unsigned h4 = hash4(four), h3 = hash3(four);
    __builtin_prefetch(head4 + hash4(load32(win + pos + 1))); // the next position's head
    cand4 = head4[h4];
    cand3 = head3[h3];
    prev4[pos & CS_WMASK] = uint16_t(cand4);
    head4[h4] = uint16_t(pos);
    head3[h3] = uint16_t(pos);
  }

  inline void insert(unsigned pos) const {
    uint32_t four = load32(win + pos);
    unsigned h4 = hash4(four);
    prev4[pos & CS_WMASK] = head4[h4];
    head4[h4] = uint16_t(pos);
    head3[hash3(four)] = uint16_t(pos);
  }

  // Longest match at pos longer than best, walking at most chain candidates
  // that share four bytes with pos; when none is longer than two bytes and
  // the budget is not spent, the latest three-byte match near enough to pay.
  // Kept out of line, so that the walk has the registers to itself.
  __attribute__((noinline)) unsigned longestMatch(unsigned pos, unsigned cand4, unsigned cand3, unsigned limit,
                                                  unsigned best, unsigned chain, unsigned &match_start) const {
    const uchar *const scan = win + pos;
    const uint32_t start = load32(scan);
    if (cand4 > limit) {
      uint16_t end = load16(scan + best - 1);
      do {
        const uchar *match = win + cand4;
        if (load16(match + best - 1) != end || load32(match) != start) continue;
        unsigned len = matchLength(scan, match, 4);
        if (len > best) {
          match_start = cand4;
          best = len;
          if (len >= CS_MAX_MATCH) return len;
          end = load16(scan + best - 1);
        }
      } while ((cand4 = prev4[cand4 & CS_WMASK]) > limit && --chain != 0);
    }
    if (chain != 0) best = nearMatch(pos, cand3, limit, best, match_start);
    return best;
  }

  // The latest three-byte match, when nothing longer than two bytes was
  // found and it is near enough to pay.
  inline unsigned nearMatch(unsigned pos, unsigned cand3, unsigned limit, unsigned best, unsigned &match_start) const {
    if (best < CS_MIN_MATCH && cand3 > limit && pos - cand3 <= kTooFar &&
        ((load32(win + cand3) ^ load32(win + pos)) & 0xFFFFFF) == 0) {
      match_start = cand3;
      best = matchLength(win + pos, win + cand3, 3);
    }
    return best;
  }
};

struct Call {
  const uchar *in;
  int in_len, in_pos;
  uchar *out;
  int out_len, out_pos;
};

constexpr unsigned kSlide = CS_WBUF - CS_WSIZE;

// Positions move down with the window; those that fall out become 0 (none).
void slide(uint16_t *pos, unsigned n) {
  for (unsigned i = 0; i < n; ++i) pos[i] = uint16_t(pos[i] >= kSlide ? pos[i] - kSlide : 0);
}

void fillWindow(CsLzhComp &z, Call &c, bool &need_input) {
  need_input = false;
  unsigned more = CS_WBUF - z.strstart - z.lookahead;
  if (more == 0) {
    memcpy(z.window, z.window + kSlide, CS_WSIZE);
    z.match_start -= kSlide;
    z.strstart -= kSlide;
    z.block_start -= kSlide;
    slide(z.head4, CS_HASH4_SIZE);
    slide(z.prev4, CS_WSIZE);
    slide(z.head3, CS_HASH3_SIZE);
    more = kSlide;
  }
  if (z.consumed_total >= z.stream_len) {
    z.eofile = 1;
    return;
  }
  int avail = c.in_len - c.in_pos;
  if (avail <= 0) {
    need_input = true;
    return;
  }
  unsigned n = unsigned(avail) < more ? unsigned(avail) : more;
  memcpy(z.window + z.strstart + z.lookahead, c.in + c.in_pos, n);
  c.in_pos += int(n);
  z.lookahead += n;
  z.consumed_total += n;
}

// Moves overflow bytes to the caller's area; true when none are left.
bool drain(CsLzhComp &z, Call &c) {
  int n = z.ov_fill - z.ov_start;
  int room = c.out_len - c.out_pos;
  if (n > room) n = room;
  memcpy(c.out + c.out_pos, z.overflow + z.ov_start, size_t(n));
  c.out_pos += n;
  z.ov_start += n;
  if (z.ov_start < z.ov_fill) return false;
  z.ov_start = z.ov_fill = 0;
  return true;
}

// Ends the current block; false when its bytes did not all fit the caller's area.
bool endBlock(CsLzhComp &z, Call &c, int eof) {
  flushBlock(z, eof);
  z.block_start = long(z.strstart);
  return drain(z, c);
}

int run(CsLzhComp &z, Call &c) {
  bool need_input;
  const Chains ch{z.window, z.head4, z.prev4, z.head3};
  const unsigned max_lazy = unsigned(z.max_lazy), good_length = unsigned(z.good_length);
  const unsigned chain_length = unsigned(z.chain_length);
  for (;;) {
    while (z.lookahead < CS_MIN_LOOKAHEAD && !z.eofile) {
      fillWindow(z, c, need_input);
      if (need_input) return CS_END_INBUF;
    }
    if (z.lookahead == 0) break;
    // Lazy matching: a match is taken only when the next position has no
    // longer one. The loop works on locals, written back at every exit.
    unsigned strstart = z.strstart, lookahead = z.lookahead, match_start = z.match_start;
    unsigned match_length = z.match_length, match_available = z.match_available;
    const unsigned keep = z.eofile ? 0 : CS_MIN_LOOKAHEAD - 1;
    while (lookahead > keep) {
      unsigned cand4, cand3;
      ch.insert(strstart, cand4, cand3);
      const unsigned prev_length = match_length, prev_match = match_start;
      const unsigned limit = strstart > CS_MAX_DIST ? strstart - CS_MAX_DIST : 0;
      match_length = CS_MIN_MATCH - 1;
      if (prev_length < max_lazy && (cand4 > limit || cand3 > limit)) {
        if (cand4 > limit) {
          unsigned chain = prev_length >= good_length ? chain_length >> 2 : chain_length;
          match_length = ch.longestMatch(strstart, cand4, cand3, limit, prev_length, chain, match_start);
        } else {
          match_length = ch.nearMatch(strstart, cand3, limit, prev_length, match_start);
        }
        if (match_length > lookahead) match_length = lookahead;
        if (match_length == CS_MIN_MATCH && strstart - match_start > kTooFar) match_length = CS_MIN_MATCH - 1;
      }
      bool flush;
      if (prev_length >= CS_MIN_MATCH && match_length <= prev_length) {
        z.strstart = strstart; // for the early block end
        flush = ctTally(z, strstart - 1 - prev_match, prev_length - CS_MIN_MATCH);
        lookahead -= prev_length - 1;
        const unsigned last = strstart + prev_length - 2;
        while (++strstart <= last) ch.insert(strstart);
        match_available = 0;
        match_length = CS_MIN_MATCH - 1;
      } else if (match_available) {
        z.strstart = strstart;
        flush = ctTally(z, 0, z.window[strstart - 1]);
        ++strstart;
        --lookahead;
      } else {
        match_available = 1;
        ++strstart;
        --lookahead;
        continue;
      }
      if (flush) {
        z.strstart = strstart;
        z.lookahead = lookahead;
        z.match_start = match_start;
        z.match_length = match_length;
        z.match_available = match_available;
        if (!endBlock(z, c, 0)) return CS_END_OUTBUF;
      }
    }
    z.strstart = strstart;
    z.lookahead = lookahead;
    z.match_start = match_start;
    z.match_length = match_length;
    z.match_available = match_available;
    if (z.lookahead == 0 && z.eofile) break;
  }
  if (z.match_available) {
    ctTally(z, 0, z.window[z.strstart - 1]);
    z.match_available = 0;
  }
  z.final_written = 1;
  return endBlock(z, c, 1) ? CS_END_OF_STREAM : CS_END_OUTBUF;
}

} // namespace

int CsRComprLZH(CS_STATE *s, int stream_len, const uchar *in, int in_len, uchar *out, int out_len, int option,
                int *consumed, int *produced) {
  *consumed = *produced = 0;
  CsLzhComp &z = s->u.lzhc;
  if (in_len < 0) return CS_E_IN_BUFFER_LEN;
  if (out_len < 0) return CS_E_OUTBUFFER_TOO_SMALL;
  if ((out == nullptr && out_len > 0) || (in == nullptr && in_len > 0)) return CS_E_NULL_BUFFER;
  Call c{in, in_len, 0, out, out_len, 0};
  if (option & CS_OPT_INIT) {
    if (out_len < CS_HEAD_SIZE) return CS_E_OUTBUFFER_TOO_SMALL;
    if (stream_len < 0) return CS_E_INVALID_LEN;
    z.l_desc = {z.dyn_ltree, staticTrees().ltree, kExtraLBits, 257, CS_L_CODES, 15, 0};
    z.d_desc = {z.dyn_dtree, staticTrees().dtree, kExtraDBits, 0, CS_D_CODES, 15, 0};
    z.bl_desc = {z.bl_tree, nullptr, kExtraBlBits, 0, CS_BL_CODES, 7, 0};
    z.stream_len = stream_len;
    z.consumed_total = 0;
    z.ov_fill = z.ov_start = 0;
    int level = (option >> 4) & 0x0F;
    if (level < 1 || level > 9) level = 2;
    z.level = level;
    z.good_length = kConfig[level].good;
    z.max_lazy = kConfig[level].lazy;
    z.chain_length = kConfig[level].chain;
    CsRSetHead(out, stream_len, uchar((option & CS_OPT_FRAMED) | 0x12), uchar(level));
    c.out_pos = CS_HEAD_SIZE;
    z.bitbuf = 0;
    z.bitcnt = 0;
    // The prefix: 2 bits n, then n filler bits; the decoder skips them.
    unsigned n = unsigned(rand()) & 3;
    sendBits(z, n, 2);
    sendBits(z, unsigned(rand()) & ((1u << n) - 1), int(n));
    initBlock(z);
    memset(z.head4, 0, sizeof z.head4);
    memset(z.head3, 0, sizeof z.head3);
    memset(z.window + CS_WBUF, 0, sizeof z.window - CS_WBUF);
    z.strstart = 0;
    z.block_start = 0;
    z.lookahead = 0;
    z.match_available = 0;
    z.match_length = CS_MIN_MATCH - 1;
    z.match_start = 0;
    z.eofile = 0;
    z.final_written = 0;
    if (out_len == CS_HEAD_SIZE) {
      *produced = CS_HEAD_SIZE;
      return CS_END_OUTBUF;
    }
  } else {
    int64_t left = z.stream_len - z.consumed_total;
    if (c.in_len > left) c.in_len = int(left);
    if (z.ov_fill > z.ov_start && !drain(z, c)) {
      *produced = c.out_pos;
      return CS_END_OUTBUF;
    }
    if (z.final_written) {
      *produced = c.out_pos;
      return CS_END_OF_STREAM;
    }
  }
  int rc = run(z, c);
  *consumed = c.in_pos;
  *produced = c.out_pos;
  if (rc == CS_END_INBUF && z.consumed_total >= z.stream_len) rc = CS_END_OUTBUF;
  return rc;
}
