// Internal: the per-handle state record shared by the coders and the framing.
#pragma once

#include <stdint.h>

#include "krn/cs/cs.h"

// ---- LZC ----
#define CS_LZC_HSIZE 9001
#define CS_LZC_STACK 16384

struct CsLzcComp {
  int width, limit, maxcode, maxmaxcode;
  uchar group[16];
  int bitoff;
  int owed_start, owed_count;
  int next_free, block_mode, reset_flag;
  int64_t ratio, checkpoint;
  int prefix; // -1 before the first byte
  int end_state;
  int stream_len;
  int64_t in_total, out_total;
  int64_t htab[CS_LZC_HSIZE];
  uint16_t codetab[CS_LZC_HSIZE];
  uchar owed[32]; // group bytes that did not fit the caller's area
};

struct CsLzcDecomp {
  int width, limit, maxcode, maxmaxcode, block_mode, reset_flag, next_free;
  uint16_t prefix[1 << 14];
  uchar suffix[1 << 14];
  uchar stack[CS_LZC_STACK];
  int stack_top; // bytes still on the stack
  uchar group[16];
  int group_width; // width of the group being read
  int group_have;  // bytes of it received
  int bitoff;      // bit offset of the next code in it
  int group_open;  // a group has been started
  int skip;        // unused bytes of a finished group still to pass over
  int pending_add; // a dictionary entry waits for the stack to empty
  int64_t remaining;
  int old_code, final_byte, incoming;
  int first_done;
};

// ---- LZH ----
#define CS_WSIZE 16384
#define CS_WMASK (CS_WSIZE - 1)
#define CS_MAX_MATCH 258
#define CS_MIN_MATCH 3
#define CS_MIN_LOOKAHEAD (CS_MAX_MATCH + CS_MIN_MATCH + 1)
#define CS_MAX_DIST (CS_WSIZE - CS_MIN_LOOKAHEAD)
// The compressor's window buffer: four times the distance range, so that it
// slides (moving the last 16 KiB to the front) once per 48 KiB of input.
#define CS_WBUF (4 * CS_WSIZE)
#define CS_HASH4_BITS 15 // chains of positions sharing four bytes
#define CS_HASH4_SIZE (1 << CS_HASH4_BITS)
#define CS_HASH3_BITS 12 // the latest position of three bytes, for short near matches
#define CS_HASH3_SIZE (1 << CS_HASH3_BITS)
#define CS_LIT_BUFSIZE 16384
#define CS_OVERFLOW_SIZE 122880
#define CS_L_CODES 286
#define CS_D_CODES 30
#define CS_BL_CODES 19
#define CS_HEAP_SIZE (2 * CS_L_CODES + 1)

struct CsTreeNode {
  uint16_t fc; // frequency, or code once built
  uint16_t dl; // parent while building, then code length
};

struct CsTreeDesc {
  CsTreeNode *dyn;
  const CsTreeNode *stat;
  const int *extra;
  int extra_base, elems, max_length, max_code;
};

struct CsLzhComp {
  int stream_len;
  int64_t consumed_total;
  int level, good_length, max_lazy, chain_length;
  uchar window[CS_WBUF + CS_MAX_MATCH + 16];
  unsigned strstart, lookahead, match_start, match_length, match_available;
  long block_start;
  int eofile, final_written;
  uint16_t head4[CS_HASH4_SIZE];
  uint16_t prev4[CS_WSIZE];
  uint16_t head3[CS_HASH3_SIZE];
  // The block's symbols: a literal byte, or a match as length - 3 | distance << 8.
  uint32_t sym_buf[CS_LIT_BUFSIZE];
  unsigned last_lit, last_dist;
  CsTreeNode dyn_ltree[CS_HEAP_SIZE];
  CsTreeNode dyn_dtree[2 * CS_D_CODES + 1];
  CsTreeNode bl_tree[2 * CS_BL_CODES + 1];
  CsTreeDesc l_desc, d_desc, bl_desc;
  int heap[CS_HEAP_SIZE];
  int heap_len, heap_max;
  uchar depth[CS_HEAP_SIZE];
  uint16_t bl_count[16];
  int64_t opt_len, static_len;
  uint64_t bitbuf;
  int bitcnt;
  uchar overflow[CS_OVERFLOW_SIZE + 64];
  int ov_fill, ov_start;
};

// Decoding table entry.
struct CsHuft {
  uchar op;   // CS_OP_* kind
  uchar bits; // bits this entry consumes
  uint16_t val;
};
#define CS_OP_LIT 0x00
#define CS_OP_BASE 0x10 // | extra bits (0..13): a length or distance base
#define CS_OP_EOB 0x20
#define CS_OP_LINK 0x40 // | bits of the sub-table
#define CS_OP_BAD 0x80
#define CS_POOL_SIZE 4096

struct CsLzhDecomp {
  int stream_len;
  int64_t decoded;  // bytes placed in the window so far
  int64_t written;  // bytes handed to the caller so far
  uint64_t bitbuf;
  int bitcnt;
  uchar window[CS_WSIZE + 16];
  int wpos, wout;   // fill position, start of bytes not yet handed out
  int mode;         // resume point
  int prefix_n;
  int bfinal, btype;
  int hlit, hdist, hclen, nlen;
  uint16_t lens[CS_BL_CODES + CS_L_CODES + CS_D_CODES];
  int copy_len, copy_dist, extra;
  CsHuft pool[CS_POOL_SIZE];
  int pool_used;
  const CsHuft *ltab, *dtab;
  int lroot, droot;
};

struct CS_STATE {
  union {
    CsLzcComp lzcc;
    CsLzcDecomp lzcd;
    CsLzhComp lzhc;
    CsLzhDecomp lzhd;
  } u;
  CRC32_HANDLE *crc_unc;
  CRC32_HANDLE *crc_comp;
  uchar *buffer;
  int fill;
  int64_t pending;
  int last_rc;
};

int CsRComprLZC(CS_STATE *s, int stream_len, const uchar *in, int in_len, uchar *out, int out_len, int option,
                int *consumed, int *produced);
int CsRDecomprLZC(CS_STATE *s, const uchar *in, int in_len, uchar *out, int out_len, int option, int *consumed,
                  int *produced);
int CsRComprLZH(CS_STATE *s, int stream_len, const uchar *in, int in_len, uchar *out, int out_len, int option,
                int *consumed, int *produced);
int CsRDecomprLZH(CS_STATE *s, const uchar *in, int in_len, uchar *out, int out_len, int option, int *consumed,
                  int *produced);
int CsFramedCompress(CS_STATE *s, int algo, int stream_len, const uchar *in, int in_len, uchar *out, int out_len,
                     int option, int *consumed, int *produced);
int CsFramedDecompress(CS_STATE *s, int algo, const uchar *in, int in_len, uchar *out, int out_len, int option,
                       int *consumed, int *produced);
// Whether the handle's slot holds a state record (for tests of the release rule).
int CsRecordAllocated(int handle);
// Writes a message through pCsTrc when it is set.
void CsTrace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
