// Block framing of compressed streams: each call's output becomes one block
// (length, running CRC-32 of the compressed bytes, data), and a trailer carries
// the uncompressed count and CRC-32.
#include <stdlib.h>
#include <string.h>

#include "flat/kuvcoding.h"
#include "krn/cs/csstate.h"
#include "krn/ha/haxxcrc32.h"

namespace {

// The staging area for output areas under 1024 bytes: 8 header bytes, at most 1016 coder bytes and
// 8 trailer bytes, so one whole frame of 1032 bytes always fits.
constexpr int kBufSize = 1032; // block header, 1016 data bytes, trailer
constexpr int kBufData = 1016;
// Marks the expected check value of a block being read (the value may be 0).
constexpr int64_t kInBlock = int64_t(1) << 32;

// Writes the uncompressed byte count and the running CRC register of the uncompressed data,
// little-endian; both words are 0 when that handle could not be allocated.
void putTrailer(CS_STATE *s, uchar *p) {
  KuvPutLe32(p, s->crc_unc ? s->crc_unc->total : 0);
  KuvPutLe32(p + 4, s->crc_unc ? s->crc_unc->crc : 0);
}

// Frees both CRC handles and the buffer and nulls them, so it may run again at once; a null buffer
// is what later calls take as not initialised.
void freeFraming(CS_STATE *s) {
  CRC32FreeHandle(s->crc_unc);
  CRC32FreeHandle(s->crc_comp);
  free(s->buffer);
  s->crc_unc = s->crc_comp = nullptr;
  s->buffer = nullptr;
}

// The handles are not checked: either may be null, which every later use allows for. Only a failed
// buffer is reported, and block_size 8 is set only when the compressed handle exists.
int startFraming(CS_STATE *s, int bufsize) {
  freeFraming(s);
  s->crc_unc = CRC32NewHandle(0);
  s->crc_comp = CRC32NewHandle(1024);
  s->fill = 0;
  s->buffer = static_cast<uchar *>(malloc(size_t(bufsize)));
  if (s->buffer == nullptr) return CS_E_NO_MEMORY;
  if (s->crc_comp) s->crc_comp->block_size = 8;
  return 0;
}

// Bits 1 and 2 of algo choose the coder: 0 selects LZC, 2 selects LZH, and any value with bit 2
// set is unknown; bit 0 plays no part here.
int runCompressor(int algo, CS_STATE *s, int stream_len, const uchar *in, int in_len, uchar *out, int out_len,
                  int option, int *consumed, int *produced) {
  switch (algo & 6) {
  case 0: return CsRComprLZC(s, stream_len, in, in_len, out, out_len, option, consumed, produced);
  case 2: return CsRComprLZH(s, stream_len, in, in_len, out, out_len, option, consumed, produced);
  default: CsTrace("\n>>ERROR: CsRCompress: Unknow Algorithmus.\n"); return CS_E_UNKNOWN_ALG;
  }
}

int runDecompressor(int algo, CS_STATE *s, const uchar *in, int in_len, uchar *out, int out_len, int option,
                    int *consumed, int *produced) {
  switch (algo & 7) {
  case CS_ALGO_LZC: return CsRDecomprLZC(s, in, in_len, out, out_len, option, consumed, produced);
  case CS_ALGO_LZH: return CsRDecomprLZH(s, in, in_len, out, out_len, option, consumed, produced);
  default: return CS_E_UNKNOWN_ALG;
  }
}

} // namespace

// Takes and returns the register in its uncomplemented running form, so a handle's crc can be
// chained across calls and compared with the values stored in block headers.
uint32_t CRC32Buf(uint32_t crc, const uchar *data, unsigned len) {
  // The hash library keeps the register in its final, complemented form.
  HA_CRC32_CTX ctx{~crc, 0};
  haCRC32Update(&ctx, data, len);
  return ~ctx.crc;
}

CRC32_HANDLE *CRC32NewHandle(int block_size) {
  CRC32_HANDLE *h = static_cast<CRC32_HANDLE *>(malloc(sizeof(CRC32_HANDLE)));
  if (h == nullptr) return nullptr;
  h->crc = 0xFFFFFFFFu;
  h->pos = 0;
  h->total = 0;
  // A block_size of 0 means 65536.
  h->block_size = block_size == 0 ? 65536u : uint32_t(block_size);
  return h;
}

// With stop_at_block_end, hashes only up to the end of the current block and returns the count
// hashed: block_size 1016, pos 1000, len 50 hashes 16 and leaves pos at 0. A null handle hashes
// nothing and returns 0.
unsigned CRC32HBuffer(CRC32_HANDLE *h, const uchar *data, unsigned len, int stop_at_block_end) {
  if (h == nullptr) return 0;
  if (h->block_size != 0) {
    if (stop_at_block_end && len > h->block_size - h->pos) len = h->block_size - h->pos;
    h->pos = uint32_t((uint64_t(h->pos) + len) % h->block_size);
  }
  h->total += len;
  h->crc = CRC32Buf(h->crc, data, len);
  return len;
}

uint32_t CRC32FreeHandle(CRC32_HANDLE *h) {
  if (h == nullptr) return 0;
  // The final complemented value is returned, not the running register kept in crc.
  uint32_t v = ~h->crc;
  free(h);
  return v;
}

// The init call writes the stream head unframed. Each later call's coder output becomes one block:
// an 8-byte header (length, running CRC of all compressed bytes so far) and the data. It goes
// straight into out when out holds at least 1024 bytes; otherwise it is built in the buffer and
// handed out over as many calls as needed. The trailer follows the last block.
int CsFramedCompress(CS_STATE *s, int algo, int stream_len, const uchar *in, int in_len, uchar *out, int out_len,
                     int option, int *consumed, int *produced) {
  *consumed = *produced = 0;
  bool first = (option & CS_OPT_INIT) != 0;
  uchar *dst = out;
  int space = out_len;
  bool direct = true;
  int rc = 0; // set on every way to its use; the compiler cannot follow the goto
  if (first) {
    if (startFraming(s, kBufSize) != 0) {
      CsTrace("\nERROR: CsRCompress: Could not allocate internal buffer");
      return CS_E_NO_MEMORY;
    }
    s->pending = 0;
  } else {
    if (s->buffer == nullptr) {
      CsTrace("\nERROR: CsRCompress: internal buffer is not initialised");
      return CS_E_NOT_INITIALISED;
    }
    // Staged bytes from an earlier call go out before the coder runs again; no input is taken in
    // such a call.
    if (s->pending != 0) goto deliver;
    if (out_len >= 1024) {
      // The coder writes 8 bytes in, leaving room for the block header written after it returns.
      dst = out + 8;
      space = out_len - 8;
    } else {
      dst = s->buffer + 8;
      space = kBufData;
      direct = false;
    }
  }
  rc = runCompressor(algo, s, stream_len, in, in_len, dst, space, option, consumed, produced);
  if (rc < 0) {
    CsTrace("\n>>ERROR: CsRCompress: return value = %d\n", rc);
    return rc;
  }
  // For LZH only, a second end-of-input report on empty input means the caller is not feeding
  // data.
  if (in_len == 0 && s->last_rc == CS_END_INBUF && rc == CS_END_INBUF && (algo & 2)) {
    CsTrace("\nERROR: CsRCompress: Expect input but not provided.");
    return CS_E_IN_EXPECTED;
  }
  if (out_len == 0 && s->last_rc == CS_END_OUTBUF) {
    CsTrace("\nERROR: CsRCompress: Expect out buffer but not provided.");
    return CS_E_OUT_EXPECTED;
  }
  if (*consumed > 0) CRC32HBuffer(s->crc_unc, in, unsigned(*consumed), 0);
  if (first) {
    // The stream head is hashed into the compressed CRC but gets no block header.
    if (*produced > 0) CRC32HBuffer(s->crc_comp, dst, unsigned(*produced), 0);
  } else if (*produced > 0) {
    CRC32HBuffer(s->crc_comp, dst, unsigned(*produced), 0);
    KuvPutLe32(dst - 8, uint32_t(*produced));
    // The header stores the register after this block's bytes are added, so the reader can check
    // it once it reaches the block's end.
    KuvPutLe32(dst - 4, s->crc_comp ? s->crc_comp->crc : 0);
    *produced += 8;
    if (direct) {
      if (rc == CS_END_OF_STREAM) {
        // The trailer goes straight after the block only if 8 more bytes fit; otherwise it is
        // staged and handed out by the next call, whose deliver step reports the end.
        if (out_len >= *produced + 8) {
          putTrailer(s, out + *produced);
          *produced += 8;
        } else {
          putTrailer(s, s->buffer);
          s->fill = 8;
          s->pending = CS_END_OF_STREAM;
          s->last_rc = CS_END_OUTBUF;
          return CS_END_OUTBUF;
        }
      }
    } else {
      // The whole frame (header, data and possibly the trailer, at most 1032 bytes) stays in the
      // buffer; pending keeps the coder's result to report once all of it is delivered.
      s->pending = rc;
      s->fill = *produced;
      if (rc == CS_END_OF_STREAM) {
        putTrailer(s, s->buffer + s->fill);
        s->fill += 8;
      }
      *produced = 0;
    }
  } else if (rc == CS_END_OF_STREAM) {
    // The coder finished without output in this call: the trailer still follows.
    putTrailer(s, s->buffer);
    s->fill = 8;
    s->pending = CS_END_OF_STREAM;
  }
deliver:
  if (s->pending != 0) {
    // Example: 1032 staged bytes with a 500-byte area go out as 500, 500 and 32 bytes over three
    // calls, the first two ending with CS_END_OUTBUF.
    if (s->fill > out_len) {
      memcpy(out, s->buffer, size_t(out_len));
      memmove(s->buffer, s->buffer + out_len, size_t(s->fill - out_len));
      s->fill -= out_len;
      *produced = out_len;
      rc = CS_END_OUTBUF;
    } else {
      if (s->fill > 0) memcpy(out, s->buffer, size_t(s->fill));
      *produced = s->fill;
      // A result is chosen only when everything staged is out: end of stream, else end of input
      // when all input was consumed, else a full area, else a request to call again.
      rc = s->pending == CS_END_OF_STREAM ? CS_END_OF_STREAM
           : *consumed == in_len          ? CS_END_INBUF
           : out_len == s->fill           ? CS_END_OUTBUF
                                          : CS_CALL_AGAIN;
      s->fill = 0;
      s->pending = 0;
    }
  }
  if (rc != CS_END_OF_STREAM) {
    s->last_rc = rc;
    return rc;
  }
  // Framing state goes only once the trailer is fully out; a later call then needs CS_OPT_INIT.
  freeFraming(s);
  s->last_rc = CS_END_OF_STREAM;
  return CS_END_OF_STREAM;
}

// The init call passes the head alone to the coder. Later calls collect each 8-byte block header,
// feed the coder no further than the block's end, and check the block's running CRC before its
// last bytes are decoded. pending holds the header's check value with bit 32 set while inside a
// block, 0 when a header is due, and the trailer CRC after the stream's end.
int CsFramedDecompress(CS_STATE *s, int algo, const uchar *in, int in_len, uchar *out, int out_len, int option,
                       int *consumed, int *produced) {
  *consumed = *produced = 0;
  int hdr_taken = 0;
  const uchar *chunk = in;
  int chunk_len = in_len;
  int rc;
  if (option & CS_OPT_INIT) {
    if (startFraming(s, 8) != 0) {
      CsTrace("\nERROR: CsRDecompress: Could not allocate memory");
      return CS_E_NO_MEMORY;
    }
    s->pending = -1;
    chunk_len = in_len < CS_HEAD_SIZE ? in_len : CS_HEAD_SIZE;
  } else if (in_len <= 0) {
    // With the stream ended, a live buffer means the trailer has not been read yet.
    if (s->last_rc == CS_END_OF_STREAM) {
      if (s->buffer == nullptr) return CS_END_OF_STREAM; // already complete
      CsTrace("\nERROR: CsRDecompress: Expect input but not provided.");
      return CS_E_IN_EXPECTED; // the trailer is still missing
    }
    if (s->buffer == nullptr) {
      CsTrace("\nERROR: CsRDecompress: internal buffer is not initialised");
      return CS_E_NOT_INITIALISED;
    }
    chunk_len = 0;
  } else {
    if (s->buffer == nullptr) {
      CsTrace("\nERROR: CsRDecompress: internal buffer is not initialised");
      return CS_E_NOT_INITIALISED;
    }
    if (s->pending == 0 && s->last_rc == CS_END_OUTBUF) {
      // The coder still owes output and may need no more input: it is asked
      // first, so that the next block header is not taken for its data.
      chunk_len = 0;
    } else if (s->pending == 0) {
      // A block header (or, after the stream's end, the trailer) is collected.
      int take = 8 - s->fill;
      // Header bytes can arrive split over calls; fill counts those gathered so far.
      if (take > in_len) take = in_len;
      memcpy(s->buffer + s->fill, in, size_t(take));
      s->fill += take;
      hdr_taken = take;
      if (s->fill < 8) {
        *consumed = take;
        // last_rc stays CS_END_OF_STREAM so that the completed 8 bytes are later read as the
        // trailer, not as a block header.
        if (s->last_rc != CS_END_OF_STREAM) s->last_rc = CS_END_INBUF;
        return CS_END_INBUF;
      }
      s->fill = 0;
      if (s->last_rc == CS_END_OF_STREAM) {
        // After the stream's end the 8 bytes are the trailer; only its CRC word is checked, not
        // the count.
        s->pending = KuvGetLe32(s->buffer + 4);
        *consumed = take;
        goto final_check;
      }
      uint32_t blen = KuvGetLe32(s->buffer);
      if (blen == 0) {
        CsTrace("\n>>ERROR: CsRDecompress: CRC check failed: segment CRC = %8x\n", 0u);
        return CS_E_CRC_CHECK; // a block of no bytes is never written
      }
      if (s->crc_comp) {
        // The handle's block size becomes this block's length with pos 0, so the stop flag below
        // halts exactly at the block's end and pos returns to 0 there.
        s->crc_comp->block_size = blen;
        s->crc_comp->pos = 0;
      }
      s->pending = kInBlock | KuvGetLe32(s->buffer + 4);
      chunk = in + take;
      chunk_len = in_len - take;
    }
    if (chunk_len > 0 && (s->pending & kInBlock) && s->crc_comp) {
      // A copy is checked, so the real handle advances only by what the coder consumes. The chunk
      // is cut at the block's end, keeping the next header from the coder: with 30 bytes left in
      // the block and 100 given, 30 pass. On reaching the end, the CRC must equal the header's.
      CRC32_HANDLE copy = *s->crc_comp;
      chunk_len = int(CRC32HBuffer(&copy, chunk, unsigned(chunk_len), 1));
      if (copy.pos == 0 && copy.crc != uint32_t(s->pending)) {
        CsTrace("\n>>ERROR: CsRDecompress: CRC check failed: segment CRC = %8x\n", copy.crc);
        return CS_E_CRC_CHECK;
      }
    }
  }
  rc = runDecompressor(algo, s, chunk, chunk_len, out, out_len, option, consumed, produced);
  if (rc < 0) {
    CsTrace("ERROR: CsRDecompress: return value = %d\n", rc);
    return rc;
  }
  if (in_len == 0 && s->last_rc == CS_END_INBUF && rc == CS_END_INBUF) {
    CsTrace("\nERROR: CsRDecompress: Expect input but not provided.");
    return CS_E_IN_EXPECTED;
  }
  if (out_len == 0 && s->last_rc == CS_END_OUTBUF) {
    CsTrace("\nERROR: CsRDecompress: Expect out buffer but not provided.");
    return CS_E_OUT_EXPECTED;
  }
  if (*consumed > 0) {
    CRC32HBuffer(s->crc_comp, chunk, unsigned(*consumed), 0);
    // pos back at 0 means the block's last byte was consumed, so the next call collects a header.
    if (s->crc_comp == nullptr || s->crc_comp->pos == 0) s->pending = 0;
  }
  if (*produced > 0) CRC32HBuffer(s->crc_unc, out, unsigned(*produced), 0);
  *consumed += hdr_taken;
  s->last_rc = rc;
  // Input left over after the coder asked for more belongs to the next header, so the caller is
  // asked to call again with it.
  if (rc == CS_END_INBUF && *consumed < in_len) rc = CS_CALL_AGAIN;
  if (rc != CS_END_OF_STREAM) return rc;
  // The trailer is checked now if all 8 bytes follow in this input; otherwise last_rc, already
  // CS_END_OF_STREAM, makes a later call gather it.
  if (in_len - *consumed >= 8) {
    s->pending = KuvGetLe32(in + *consumed + 4);
    *consumed += 8;
  } else {
    s->pending = 0;
    rc = *consumed == in_len ? CS_END_INBUF : CS_CALL_AGAIN;
    return rc;
  }
final_check:
  // On a mismatch the framing state is not freed.
  if (s->crc_unc && s->crc_unc->crc != uint32_t(s->pending)) {
    CsTrace("\n>>ERROR: CsRDecompress: CRC check for original data failed: data CRC = %8x\n", s->crc_unc->crc);
    return CS_E_CRC_CHECK;
  }
  freeFraming(s);
  s->last_rc = CS_END_OF_STREAM;
  return CS_END_OF_STREAM;
}
