// Compression interface: handle table, stream header, dispatch to the coders
// and the framing, the fixed handles, the file helpers and the trace.
#include "krn/cs/cs.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/thr/thrcsuxi.h"
#include "base/dptrc/dptrc.h"
#include "flat/kuvcoding.h"
#include "krn/cs/csstate.h"

// Trace hook called by CsTrace; while it is null, messages of failing calls are dropped. The Ex
// entry points install CsTPrintf only when no hook is set.
CS_TRACE_FUNC pCsTrc = nullptr;

namespace {

// Handle h maps to slot h - CS_HANDLE_BASE. Slots 0 and 1 are the fixed handles 300 and 301, so
// takeHandle never hands them out.
CS_STATE *CsHandle[CS_HANDLE_SLOTS];
// In-use flag per slot. A record can stay allocated while its slot is free, so a pointer alone
// does not make a handle valid.
int CsHandleInUse[CS_HANDLE_SLOTS];
// Number of times each slot was taken. releaseHandle uses it, with CsHandleSumUse, to decide
// whether to keep the slot's record.
int CsHandleUseCount[CS_HANDLE_SLOTS];
int CsHandleSumUse;
// Algorithm bits fixed for a slot by its init call and read again on every later call on that
// handle.
int CsAlgorithm[CS_HANDLE_SLOTS];
THR_CS CsLock;
// Opened by the first CsTPrintf call and kept open for all later messages.
FILE *trcfile;

// Maps the lock result to 0 or a negative code, so callers can pass it straight on as their own
// return value.
int lockTable() { return ThrCSLock(&CsLock) == 0 ? 0 : CS_E_LOCK; }
int unlockTable() { return ThrCSUnlock(&CsLock) == 0 ? 0 : CS_E_UNLOCK; }

CS_STATE *newState() {
  // Zero-filled: null CRC handles and buffer, pending 0.
  return static_cast<CS_STATE *>(calloc(1, sizeof(CS_STATE)));
}

// Releases the framing parts of a record and nulls their pointers, so a record kept for reuse
// points at no freed memory.
void freeFraming(CS_STATE *s) {
  CRC32FreeHandle(s->crc_unc);
  CRC32FreeHandle(s->crc_comp);
  free(s->buffer);
  s->crc_unc = s->crc_comp = nullptr;
  s->buffer = nullptr;
}

// The table (flags, counters, record pointers) changes only under CsLock;
// records are allocated and freed outside it.
int takeHandle() {
  // The lock is dropped around the allocation and taken again, so rc is checked after every lock
  // and unlock step.
  int rc = lockTable();
  if (rc != 0) return rc;
  int slot = -1;
  // Starts at 2 to skip the fixed slots; the lowest free slot wins.
  for (int i = 2; i < CS_HANDLE_SLOTS; ++i) {
    if (!CsHandleInUse[i]) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    rc = unlockTable();
    return rc != 0 ? rc : CS_E_NO_HANDLE;
  }
  // The slot is claimed before unlocking, so no concurrent taker can choose it while its record is
  // being allocated.
  CsHandleInUse[slot] = 1;
  bool need = CsHandle[slot] == nullptr;
  if ((rc = unlockTable()) != 0) return rc;
  // A record kept by releaseHandle is reused with its old contents. The init option of the next
  // call resets last_rc.
  CS_STATE *rec = need ? newState() : nullptr;
  if ((rc = lockTable()) != 0) {
    free(rec);
    return rc;
  }
  // The allocation failed, so the claim is undone and the slot is free again.
  if (need && rec == nullptr) {
    CsHandleInUse[slot] = 0;
    rc = unlockTable();
    return rc != 0 ? rc : CS_E_NO_MEMORY;
  }
  if (need) CsHandle[slot] = rec;
  // The sum has wrapped to negative, so every count restarts from zero together and the ratios in
  // releaseHandle stay meaningful.
  if (CsHandleSumUse < 0) {
    CsHandleSumUse = 0;
    memset(CsHandleUseCount, 0, sizeof CsHandleUseCount);
  }
  ++CsHandleUseCount[slot];
  // Wraps to negative after very many takes; the reset above mends it.
  CsHandleSumUse = int(unsigned(CsHandleSumUse) + 1u);
  if ((rc = unlockTable()) != 0) return rc;
  // Returns the slot as a handle, e.g. slot 2 gives 302.
  return slot + CS_HANDLE_BASE;
}

int releaseHandle(int handle) {
  int slot = handle - CS_HANDLE_BASE;
  // Handles out of range are ignored and report success.
  if (slot < 0 || slot >= CS_HANDLE_SLOTS) return 0;
  int rc = lockTable();
  if (rc != 0) return rc;
  // Records of slots in frequent use stay for the next stream; seldom used
  // ones, and those above a gap, are freed.
  CS_STATE *drop = nullptr;
  // Fixed slots keep their records. Another slot drops its record when slot - 1 has none, when it
  // was taken at most 9 times, or when the sum exceeds 256 and its count is below sum/128.
  // Example: with a sum of 2560 the limit is 20, so a count of 15 is freed and 25 is kept.
  if (slot >= 2 && CsHandle[slot] != nullptr &&
      (CsHandle[slot - 1] == nullptr || CsHandleUseCount[slot] <= 9 ||
       (CsHandleSumUse > 256 && CsHandleUseCount[slot] < CsHandleSumUse / 128))) {
    drop = CsHandle[slot];
    CsHandle[slot] = nullptr;
  }
  // The flag is cleared even when the record stays, so stateOf rejects the handle from here on.
  CsHandleInUse[slot] = 0;
  rc = unlockTable();
  // The record is freed after unlocking; it is already out of the table.
  if (drop != nullptr) {
    freeFraming(drop);
    free(drop);
  }
  return rc;
}

// Returns 1 when it allocated a new record and 0 when the slot was already open or kept a record.
// Callers only test for negative codes.
int openFixed(int slot) {
  int rc = lockTable();
  if (rc != 0) return rc;
  // An open fixed handle is left as it is: a second init shares the same record.
  if (CsHandleInUse[slot]) return unlockTable();
  ++CsHandleUseCount[slot];
  CsHandleSumUse = int(unsigned(CsHandleSumUse) + 1u);
  CsHandleInUse[slot] = 1;
  bool need = CsHandle[slot] == nullptr;
  if ((rc = unlockTable()) != 0) return rc;
  if (!need) return 0;
  CS_STATE *rec = newState();
  if ((rc = lockTable()) != 0) {
    free(rec);
    return rc;
  }
  if (rec == nullptr) CsHandleInUse[slot] = 0;
  else CsHandle[slot] = rec;
  if ((rc = unlockTable()) != 0) return rc;
  return rec == nullptr ? CS_E_NO_MEMORY : 1;
}

CS_STATE *stateOf(int handle) {
  int slot = handle - CS_HANDLE_BASE;
  // Null for a handle out of range, without a record, or released.
  if (slot < 0 || slot >= CS_HANDLE_SLOTS || CsHandle[slot] == nullptr || !CsHandleInUse[slot]) return nullptr;
  return CsHandle[slot];
}

// The checks after a coder call shared by both directions.
int afterCall(CS_STATE *s, int rc, int in_len, int out_len, bool in_rule) {
  // Only when in_rule is set: an empty input after two answers of 3 in a row means the caller
  // ignored the request for input.
  if (in_rule && in_len == 0 && s->last_rc == CS_END_INBUF && rc == CS_END_INBUF) return CS_E_IN_EXPECTED;
  // An empty output area right after an answer of 2 means the caller ignored the request for
  // space.
  if (out_len == 0 && s->last_rc == CS_END_OUTBUF) return CS_E_OUT_EXPECTED;
  // Only accepted calls update last_rc. After an error the earlier answer stays, so repeating the
  // same faulty call fails again.
  s->last_rc = rc;
  return rc;
}

// Ticks are turned into milliseconds with integer division, e.g. 2500 ticks at 1000000 per second
// give 2.
int64_t cpuMillis(clock_t before, clock_t after) { return int64_t(after - before) * 1000 / CLOCKS_PER_SEC; }

// One coder loop shared by the two file helpers.
struct FileRun {
  FILE *in = nullptr, *out = nullptr;
  uchar *ibuf = nullptr, *obuf = nullptr;
  int handle = -1;
  // Frees whatever was set up, so each early return in the file helpers cleans up. A handle of -1
  // means none was taken.
  ~FileRun() {
    free(ibuf);
    free(obuf);
    if (in) fclose(in);
    if (out) fclose(out);
    if (handle >= 0) releaseHandle(handle);
  }
};

int openFiles(FileRun &r, const char *in_path, const char *out_path) {
  // The input is opened first, then the output, which "wb+" truncates, then a handle. Anything
  // opened before a failure is closed by FileRun.
  if (in_path == nullptr || (r.in = fopen(in_path, "rb")) == nullptr) return CS_E_OPEN_IN;
  if (out_path == nullptr || (r.out = fopen(out_path, "wb+")) == nullptr) return CS_E_OPEN_OUT;
  int h = takeHandle();
  // Any table failure is reported as CS_E_FILE_HANDLE.
  if (h < 0) return CS_E_FILE_HANDLE;
  r.handle = h;
  return 0;
}

int fileLoop(FileRun &r, bool compress, int stream_len, int isize, int osize, CS_FILE_INFO *info, int out_start,
             int in_start) {
  // rc starts at 3 so the first pass reads input. space and opos track the unsent part of obuf.
  int rc = CS_END_INBUF, in_len = 0, in_pos = 0, opos = 0, space = osize;
  int64_t out_bytes = out_start, in_bytes = in_start, millis = 0;
  for (;;) {
    if (rc == CS_END_INBUF) {
      // A new read replaces the buffer, so it happens only after the coder has asked for input.
      in_len = int(fread(r.ibuf, 1, size_t(isize), r.in));
      in_pos = 0;
      // When compressing, an empty read is still passed on, so the compressor sees the end of the
      // input.
      if (in_len == 0 && !compress) {
        rc = CS_E_FILE_TRUNCATED; // the file ends before its stream does
        break;
      }
    }
    int consumed = 0, produced = 0;
    clock_t before = clock();
    if (compress)
      rc = CsRCompress(r.handle, stream_len, r.ibuf + in_pos, in_len - in_pos, r.obuf + opos, space, 0, &consumed,
                       &produced);
    else
      rc = CsRDecompress(r.handle, r.ibuf + in_pos, in_len - in_pos, r.obuf + opos, space, 0, &consumed,
                         &produced);
    millis = cpuMillis(before, clock());
    // A negative code ends the loop, and info is still filled with the counts so far.
    if (rc < 0) break;
    in_pos += consumed;
    space -= produced;
    opos += produced;
    // Output is written only when the area is full or the stream ended; otherwise the next call
    // appends at opos.
    if (rc == CS_END_OF_STREAM || space == 0) {
      if (opos > 0 && fwrite(r.obuf, 1, size_t(opos), r.out) != size_t(opos)) {
        rc = CS_E_WRITE;
        break;
      }
      opos = 0;
      space = osize;
    }
    out_bytes += produced;
    in_bytes += consumed;
    if (rc == CS_END_OF_STREAM) break;
    // The compressor answered 3 although bytes are left, so the loop calls again on the rest
    // instead of overwriting them with a read.
    if (compress && rc == CS_END_INBUF && in_pos < in_len) rc = CS_CALL_AGAIN;
  }
  // On success the written data is flushed, so a flush failure surfaces as CS_E_WRITE.
  if (rc == CS_END_OF_STREAM && fflush(r.out) != 0) rc = CS_E_WRITE;
  if (info) {
    info->out_bytes = int(out_bytes);
    info->in_bytes = int(in_bytes);
    info->millis = millis;
  }
  return rc;
}

void bufferSizes(const CS_FILE_INFO *info, int &isize, int &osize) {
  // Each size falls back to 8096 separately, e.g. 50 gives 8096 and 51 gives 51.
  isize = osize = 8096;
  if (info) {
    if (info->in_buf_size >= 51) isize = info->in_buf_size;
    if (info->out_buf_size >= 51) osize = info->out_buf_size;
  }
}

} // namespace

void CsTrace(const char *fmt, ...) {
  // Read once, so the hook cannot change between the test and the call.
  CS_TRACE_FUNC f = pCsTrc;
  if (f == nullptr) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut at 511 characters. Passing the result through "%s" keeps percent signs
  // in it from being read as formats.
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  f("%s", line);
}

int CsTPrintf(const char *fmt, ...) {
  if (trcfile == nullptr) {
    int fd = CTrcIOpenOwnFile("cstrace.trc", 1, 0600);
    // If fdopen fails the descriptor is closed. The open is tried again on the next call.
    if (fd >= 0 && (trcfile = fdopen(fd, "w")) == nullptr) close(fd);
    if (trcfile == nullptr) {
      printf("\nError:trace file could not be opened");
      return 0;
    }
  }
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(trcfile, fmt, ap);
  va_end(ap);
  // Flushed after every message.
  fflush(trcfile);
  return n;
}

// Byte layout: 0-3 the length, little-endian; 4 the algorithm byte; 5 and 6 the fixed bytes that
// CsRGetLen checks; 7 the option byte.
int CsRSetHead(uchar *buf, int len, uchar alg_byte, uchar option_byte) {
  if (len < 0) return CS_E_INVALID_LEN;
  KuvPutLe32(buf, uint32_t(len));
  buf[4] = alg_byte;
  buf[5] = 0x1F;
  buf[6] = 0x9D;
  buf[7] = option_byte;
  return 0;
}

int CsRGetLen(const uchar *hdr) {
  // Only bytes 5 and 6 are checked; the algorithm nibble is not.
  if (hdr[5] != 0x1F || hdr[6] != 0x9D) return CS_E_FILENOTCOMPRESSED;
  return int(KuvGetLe32(hdr));
}
// Example: byte 4 of 0x12 gives algorithm 2 and, below, version 1.
int CsRGetAlgorithm(const uchar *hdr) { return hdr[4] & 0x0F; }
int CsRGetVersion(const uchar *hdr) { return hdr[4] >> 4; }
int CsRGetStorageSize(void) { return 0; }
int CsGetAlgorithm(const uchar *hdr) { return CsRGetAlgorithm(hdr); }
int CsGetLen(const uchar *hdr) { return CsRGetLen(hdr); }
int CsGetVersion(const uchar *hdr) { return CsRGetVersion(hdr); }
// The int arguments are cut to their low byte, e.g. 0x102 becomes 0x02.
int CsSetHead(uchar *buf, int len, int alg_byte, int option_byte) {
  return CsRSetHead(buf, len, uchar(alg_byte), uchar(option_byte));
}

int CsRGetHandle(int *handle) {
  int h = takeHandle();
  if (handle) *handle = h;
  // *handle receives the handle or the negative code; the return value is 0 or that code.
  return h < 0 ? h : 0;
}

void CsRCloseHandle(int handle) { releaseHandle(handle); }

int CsRCloseAllHandles(void) {
  int rc = 0;
  // Covers handles 302 to 1299, never the fixed ones. Slots not in use are passed too, which can
  // free their kept records. Only the last release's code is returned.
  for (int h = CS_HANDLE_BASE + 2; h < CS_HANDLE_BASE + CS_HANDLE_SLOTS; ++h) rc = releaseHandle(h);
  return rc;
}

int CsRecordAllocated(int handle) {
  int slot = handle - CS_HANDLE_BASE;
  // True for a kept record even when the slot is free, unlike CsTestValidHandle.
  return slot >= 0 && slot < CS_HANDLE_SLOTS && CsHandle[slot] != nullptr;
}

int CsTestValidHandle(int handle) { return stateOf(handle) != nullptr ? 1 : 0; }

int CsRCompress(int handle, int stream_len, const void *in, int in_len, uchar *out, int out_len, int option,
                int *consumed, int *produced) {
  CS_STATE *s = stateOf(handle);
  if (s == nullptr) {
    CsTrace("\nERROR: CsRCompress: invalid handle");
    return CS_E_INVALID_HANDLE;
  }
  int slot = handle - CS_HANDLE_BASE;
  if (option & CS_OPT_INIT) {
    s->last_rc = 0;
    // Bits 2, 4 and 8 of the option select the coder, e.g. 0x23 gives 2 (LZH) and 1 gives 0 (LZC).
    CsAlgorithm[slot] = option & 0x0E;
  }
  int algo = CsAlgorithm[slot];
  int c = 0, p = 0;
  // Null counters are redirected to locals, so the coders can always write them.
  if (consumed == nullptr) consumed = &c;
  if (produced == nullptr) produced = &p;
  const uchar *src = static_cast<const uchar *>(in);
  // Framed streams skip the checks of afterCall.
  if (algo & CS_ALGO_FRAMED)
    return CsFramedCompress(s, algo, stream_len, src, in_len, out, out_len, option, consumed, produced);
  int rc;
  // Values 4 and 6 have no coder.
  switch (algo & 6) {
  case 0: rc = CsRComprLZC(s, stream_len, src, in_len, out, out_len, option, consumed, produced); break;
  case 2: rc = CsRComprLZH(s, stream_len, src, in_len, out, out_len, option, consumed, produced); break;
  default: return CS_E_UNKNOWN_ALG;
  }
  // An LZC compressor may be called without input after 3; it answers 3 again.
  return afterCall(s, rc, in_len, out_len, (algo & 2) != 0);
}

int CsRDecompress(int handle, const uchar *in, int in_len, uchar *out, int out_len, int option, int *consumed,
                  int *produced) {
  CS_STATE *s = stateOf(handle);
  if (s == nullptr) {
    CsTrace("\nERROR: CsRDecompress: invalid handle");
    return CS_E_INVALID_HANDLE;
  }
  int slot = handle - CS_HANDLE_BASE;
  if (option & CS_OPT_INIT) {
    // The coder receives the header in this same call, so at least 8 bytes must be present.
    if (in_len < CS_HEAD_SIZE || in == nullptr) {
      CsTrace("\nERROR: CsRDecompress(init): inlen = %d\n", in_len);
      return CS_E_IN_BUFFER_LEN;
    }
    s->last_rc = 0;
    // On decompression the algorithm comes from the stream's own header byte 4 rather than from an
    // option.
    CsAlgorithm[slot] = in[4] & 0x0F;
  }
  int algo = CsAlgorithm[slot];
  int c = 0, p = 0;
  if (consumed == nullptr) consumed = &c;
  if (produced == nullptr) produced = &p;
  if (algo & CS_ALGO_FRAMED) return CsFramedDecompress(s, algo, in, in_len, out, out_len, option, consumed, produced);
  int rc;
  // The framed bit is handled above, so only 1 and 2 are accepted here.
  switch (algo & 7) {
  case CS_ALGO_LZC: rc = CsRDecomprLZC(s, in, in_len, out, out_len, option, consumed, produced); break;
  case CS_ALGO_LZH: rc = CsRDecomprLZH(s, in, in_len, out, out_len, option, consumed, produced); break;
  default: return CS_E_UNKNOWN_ALG;
  }
  // A truncated stream must end: no input after 3 is an error for both coders.
  return afterCall(s, rc, in_len, out_len, true);
}

int CsRInitCompress(int handle, uchar *out, int stream_len, int option) {
  int c, p;
  // One call with no input and an output area of exactly the header size, in which the coder
  // writes the header; positive answers become 0.
  int rc = CsRCompress(handle, stream_len, nullptr, 0, out, CS_HEAD_SIZE, option | CS_OPT_INIT, &c, &p);
  return rc <= 0 ? rc : 0;
}

int CsRInitDecompress(int handle, const uchar *header) {
  int c, p;
  // Passes the header with no output area; positive answers become 0.
  int rc = CsRDecompress(handle, header, CS_HEAD_SIZE, nullptr, 0, CS_OPT_INIT, &c, &p);
  return rc <= 0 ? rc : 0;
}

int _CsCompr(int stream_len, const void *in, int in_len, uchar *out, int out_len, int option, int *consumed,
             int *produced) {
  if (option & CS_OPT_INIT) {
    // Only an init call opens the fixed slot. Without it, the call fails as an invalid handle
    // until a first init has been made.
    int rc = openFixed(0);
    if (rc < 0) return rc;
  }
  return CsRCompress(CS_FIXED_COMPRESS, stream_len, in, in_len, out, out_len, option, consumed, produced);
}

int _CsDecompr(const uchar *in, int in_len, uchar *out, int out_len, int option, int *consumed, int *produced) {
  if (option & CS_OPT_INIT) {
    int rc = openFixed(1);
    if (rc < 0) return rc;
  }
  return CsRDecompress(CS_FIXED_DECOMPRESS, in, in_len, out, out_len, option, consumed, produced);
}

int _CsInitCompr(uchar *out, int stream_len, int option) {
  int c, p;
  int rc = _CsCompr(stream_len, nullptr, 0, out, CS_HEAD_SIZE, option | CS_OPT_INIT, &c, &p);
  return rc <= 0 ? rc : 0;
}

int _CsInitDecompr(const uchar *header) {
  int c, p;
  int rc = _CsDecompr(header, CS_HEAD_SIZE, nullptr, 0, CS_OPT_INIT, &c, &p);
  return rc <= 0 ? rc : 0;
}

static void traceOn() {
  // A hook installed by the caller is kept.
  if (pCsTrc == nullptr) pCsTrc = CsTPrintf;
}

int _CsComprEx(int stream_len, const void *in, int in_len, uchar *out, int out_len, int option, int *consumed,
               int *produced, const char *, int) {
  traceOn();
  return _CsCompr(stream_len, in, in_len, out, out_len, option, consumed, produced);
}

int _CsDecomprEx(const uchar *in, int in_len, uchar *out, int out_len, int option, int *consumed, int *produced,
                 const char *, int) {
  traceOn();
  return _CsDecompr(in, in_len, out, out_len, option, consumed, produced);
}

int _CsInitComprEx(uchar *out, int stream_len, int option, const char *, int) {
  traceOn();
  return _CsInitCompr(out, stream_len, option);
}

int _CsInitDecomprEx(const uchar *header, const char *, int) {
  traceOn();
  return _CsInitDecompr(header);
}

int CsFileCompress(const char *in_path, const char *out_path, CS_FILE_INFO *info) {
  FileRun r;
  int rc = openFiles(r, in_path, out_path);
  if (rc != 0) return rc;
  // The size is measured by seeking to the end and back, and it becomes the length in the header.
  if (fseeko(r.in, 0, SEEK_END) != 0) return CS_E_OPEN_IN;
  off_t size = ftello(r.in);
  if (size < 0 || fseeko(r.in, 0, SEEK_SET) != 0) return CS_E_OPEN_IN;
  if (size == 0) return CS_E_EMPTY_FILE;
  // The header's length field cannot carry more; never cut it silently.
  if (size > INT32_MAX) return CS_E_FILE_TOO_BIG;
  int isize, osize;
  bufferSizes(info, isize, osize);
  // Without info the option is init only, which selects LZC. A negative option gives 0x23, which
  // selects LZH. Any other option is used with the init bit added.
  int option = info == nullptr ? CS_OPT_INIT : info->option < 0 ? 0x23 : info->option | CS_OPT_INIT;
  r.ibuf = static_cast<uchar *>(malloc(size_t(isize)));
  r.obuf = static_cast<uchar *>(malloc(size_t(osize)));
  if (r.ibuf == nullptr || r.obuf == nullptr) return CS_E_NO_MEMORY;
  int stream_len = int(size);
  if ((rc = CsRInitCompress(r.handle, r.obuf, stream_len, option)) != 0) return rc;
  // The header goes out first, so fileLoop starts its output count at CS_HEAD_SIZE.
  if (fwrite(r.obuf, 1, CS_HEAD_SIZE, r.out) != CS_HEAD_SIZE) return CS_E_WRITE;
  return fileLoop(r, true, stream_len, isize, osize, info, CS_HEAD_SIZE, 0);
}

int CsFileDecompress(const char *in_path, const char *out_path, CS_FILE_INFO *info) {
  FileRun r;
  int rc = openFiles(r, in_path, out_path);
  if (rc != 0) return rc;
  int isize, osize;
  bufferSizes(info, isize, osize);
  r.ibuf = static_cast<uchar *>(malloc(size_t(isize)));
  r.obuf = static_cast<uchar *>(malloc(size_t(osize)));
  if (r.ibuf == nullptr || r.obuf == nullptr) return CS_E_NO_MEMORY;
  uchar head[CS_HEAD_SIZE];
  // A short header and any init failure are both reported as CS_E_READ_HEAD; the input count then
  // starts after the 8 header bytes.
  if (fread(head, 1, CS_HEAD_SIZE, r.in) != CS_HEAD_SIZE || CsRInitDecompress(r.handle, head) != 0)
    return CS_E_READ_HEAD;
  return fileLoop(r, false, 0, isize, osize, info, 0, CS_HEAD_SIZE);
}

int CsVerifyFiles(const char *path_a, const char *path_b) {
  FILE *a = path_a ? fopen(path_a, "rb") : nullptr;
  if (a == nullptr) return CS_E_OPEN_IN;
  FILE *b = path_b ? fopen(path_b, "rb") : nullptr;
  if (b == nullptr) {
    fclose(a);
    return CS_E_OPEN_OUT;
  }
  static_assert(sizeof(char) == 1);
  char ba[8192], bb[8192];
  int rc = 0;
  for (;;) {
    // Both files are read in equal chunks, so a difference in length shows up as unequal counts.
    size_t na = fread(ba, 1, sizeof ba, a), nb = fread(bb, 1, sizeof bb, b);
    if (na != nb || memcmp(ba, bb, na) != 0) {
      rc = CS_E_FILES_DIFFER;
      break;
    }
    // Both reads returned nothing: the files are equal, which includes two empty files.
    if (na == 0) break;
  }
  fclose(a);
  fclose(b);
  return rc;
}
