// DWARF line-number lookup of the stack reader.
#include "krn/kuvutil/dptstackLINdw.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// DWARF constants used here.
constexpr uint64_t kTagCompileUnit = 0x11;
constexpr uint64_t kAtStmtList = 0x10;
constexpr uint64_t kAtLowPc = 0x11;
constexpr uint64_t kAtHighPc = 0x12;
constexpr uint64_t kAtRanges = 0x55;
// Forms that readForm can step over. Any other form stops the unit read with a tag, because the
// length of an unknown form cannot be known.
constexpr uint64_t kFormAddr = 0x01, kFormBlock2 = 0x03, kFormBlock4 = 0x04, kFormData2 = 0x05,
                   kFormData4 = 0x06, kFormData8 = 0x07, kFormString = 0x08, kFormBlock = 0x09,
                   kFormBlock1 = 0x0a, kFormData1 = 0x0b, kFormFlag = 0x0c, kFormSdata = 0x0d,
                   kFormStrp = 0x0e, kFormUdata = 0x0f, kFormRefAddr = 0x10, kFormRef1 = 0x11,
                   kFormRef2 = 0x12, kFormRef4 = 0x13, kFormRef8 = 0x14, kFormRefUdata = 0x15,
                   kFormSecOffset = 0x17, kFormExprloc = 0x18, kFormFlagPresent = 0x19,
                   kFormRefSig8 = 0x20;

// A LEB128 longer than this is damage, not a number.
constexpr int kMaxLebBytes = 32;
// Abbreviation entries per chunk. Code c lives in chunk (c - 1) / 20 at slot (c - 1) % 20, so code
// 45 is slot 4 of chunk 2.
constexpr int kAbbrevPerChunk = 20;
// Attributes one abbreviation may declare. attr has one more row for the 0, 0 end mark, and a
// longer list stops the table build.
constexpr int kMaxAttrs = 19;
// Compilers number abbreviations densely from 1; a larger code is damage and
// would only make us allocate.
constexpr uint64_t kMaxAbbrevCode = 20000;
// Buffer size for names read by ReadStringAtCur, which takes at most kNameLen - 1 characters.
constexpr int kNameLen = 1024;

// Reads n (at most 8) little-endian bytes at pos; the tag on failure.
bool readN(FILE *fp, uint64_t pos, int n, uint64_t *value, const char *tag) {
  // Zeroed first so that for n below 8 the bytes the read does not fill stay 0.
  uint64_t v = 0;
  if (!ReadBytesAtPos(fp, &v, pos, static_cast<uint64_t>(n))) {
    DpStkTag(tag);
    return false;
  }
  *value = v;
  return true;
}

// Thin wrappers that put the caller's tag on a failed LEB128 read, so each call site keeps its own
// diagnostic.
bool readUleb(FILE *fp, uint64_t pos, uint64_t *value, int *len, const char *tag) {
  if (!ReadUleb128AtPos(fp, value, pos, len)) {
    DpStkTag(tag);
    return false;
  }
  return true;
}

// The signed counterpart of readUleb, tagged the same way.
bool readSleb(FILE *fp, uint64_t pos, int64_t *value, int *len, const char *tag) {
  if (!ReadSleb128AtPos(fp, value, pos, len)) {
    DpStkTag(tag);
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Seven bits a byte, least significant group first; the signed form extends
// the sign of the last group. Bits beyond 64 are dropped. byteAt(n) gives
// the n-th byte or what failed (below 0); the result is 1, that failure, or
// 0 for a number too long to be one.
template <class ByteAt>
int decodeLeb(ByteAt byteAt, bool isSigned, uint64_t *value, int *length) {
  // Bytes 0xE5 0x8E 0x26 decode as 0x65 + (0x0E << 7) + (0x26 << 14) = 624485, with length 3.
  uint64_t v = 0;
  int shift = 0, n = 0, c = 0;
  do {
    c = byteAt(n);
    if (c < 0) {
      return c;
    }
    // Checked after the byte is fetched, so a read failure at any byte still reports its own
    // negative code. A 33rd byte that reads is damage (0).
    if (n == kMaxLebBytes) {
      return 0;
    }
    n++;
    // Groups past bit 63 are read and dropped, since a shift of 64 or more would be undefined.
    if (shift < 64) {
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
    }
    shift += 7;
  } while ((c & 0x80) != 0);
  // The single signed byte 0x7F has bit 0x40 set, so with shift 7 the fill gives 0xFFFF...FF, that
  // is -1.
  if (isSigned && shift < 64 && (c & 0x40) != 0) {
    v |= ~UINT64_C(0) << shift;
  }
  *value = v;
  if (length != nullptr) {
    *length = n;
  }
  return 1;
}

bool readLeb(FILE *fp, uint64_t offset, bool isSigned, uint64_t *value, int *length, const char *seekTag,
             const char *readTag) {
  // DpStkByteAt gives a byte or a negative code. -2 selects the seek tag; any other failure,
  // including a number too long (0), selects the read tag.
  int r = decodeLeb([&](int n) { return DpStkByteAt(fp, offset + static_cast<uint64_t>(n)); }, isSigned, value,
                    length);
  if (r != 1) {
    DpStkTag(r == -2 ? seekTag : readTag);
    return false;
  }
  return true;
}

}  // namespace

// 1 on success, 0 otherwise, the failure tagged with this reader's own pair of tags.
int ReadUleb128AtPos(FILE *fp, uint64_t *value, uint64_t offset, int *length) {
  return readLeb(fp, offset, false, value, length, "[ERROR I758]", "[ERROR I761]");
}

// Decoded as unsigned, then reinterpreted, so the sign bits set by decodeLeb make the value
// negative.
int ReadSleb128AtPos(FILE *fp, int64_t *value, uint64_t offset, int *length) {
  uint64_t v;
  if (!readLeb(fp, offset, true, &v, length, "[ERROR I779]", "[ERROR I782]")) {
    return 0;
  }
  *value = static_cast<int64_t>(v);
  return 1;
}

// *length counts the terminating zero as well, so adding it to the position steps to what follows:
// a name "a.c" gives 4.
int ReadStringAtCur(FILE *fp, uint64_t offset, char *buf, int *length) {
  int n = 0;
  if (DpStkReadString(fp, offset, buf, kNameLen - 1, &n) != 1) {
    return 0;
  }
  if (length != nullptr) {
    *length = n + 1;
  }
  return 1;
}

// ---- line programs -----------------------------------------------------------------

namespace {

// One row of a line table. file is a 1-based index into the file name table, as DWARF 2 to 4
// number it.
struct Row {
  int64_t line;
  uint64_t file;
  uint64_t address;
};

// Reads entries 1 to `file` of the file name table; the name of the last one.
// A table that ends first leaves the name empty.
bool fileName(FILE *fp, uint64_t pos, uint64_t end, uint64_t file, char *name) {
  // Entries vary in length, so the table is walked one entry at a time: the name, then the
  // directory index, time and size as three ULEB128 values, all skipped. file 0 reads nothing and
  // leaves the name empty.
  name[0] = '\0';
  if (pos > static_cast<uint64_t>(INT64_MAX)) {
    DpStkTag("[ERROR I1678]");
    return false;
  }
  for (uint64_t i = 1; i <= file; i++) {
    if (pos >= end) {
      name[0] = '\0';
      return true;
    }
    int n = 0;
    if (!ReadStringAtCur(fp, pos, name, &n)) {
      DpStkTag("[ERROR I1682]");
      return false;
    }
    if (name[0] == '\0') {
      return true;  // end of the table
    }
    pos = DpStkOffAdd(pos, static_cast<uint64_t>(n));
    uint64_t v;
    int len = 0;
    if (!readUleb(fp, pos, &v, &len, "[ERROR I1684]")) {
      return false;
    }
    pos = DpStkOffAdd(pos, static_cast<uint64_t>(len));
    if (!readUleb(fp, pos, &v, &len, "[ERROR I1686]")) {
      return false;
    }
    pos = DpStkOffAdd(pos, static_cast<uint64_t>(len));
    if (!readUleb(fp, pos, &v, &len, "[ERROR I1688]")) {
      return false;
    }
    pos = DpStkOffAdd(pos, static_cast<uint64_t>(len));
  }
  return true;
}

}  // namespace

namespace {

// What the header of a line program gives its interpreter.
struct LineHeader {
  // minInst scales address advances, lineRange and opBase decode special opcodes, and lbase is the
  // signed line base. fileTable is where the file names begin, and progStart to progEnd bounds the
  // opcodes.
  uint64_t minInst, lineRange, opBase, fileTable, progStart, progEnd;
  int64_t lbase;
};

bool readLineHeader(FILE *fp, uint64_t line_offset, uint64_t line_size, uint64_t program_offset, LineHeader *h) {
  if (program_offset >= line_size) {
    DpStkTag("[ERROR D1473]");
    return false;
  }
  // program_offset is relative to .debug_line; base is its position in the file.
  const uint64_t base = DpStkOffAdd(line_offset, program_offset);
  uint64_t unitLength, version, headerLength, minInst, maxOps = 1, defStmt, lineBase, lineRange, opBase;
  if (!readN(fp, base, 4, &unitLength, "[ERROR I1468]")) {
    return false;
  }
  // unit_length counts the bytes after its own four, so the program must fit from program_offset.
  // A section of 100 bytes read at 60 allows a length of at most 36.
  if (unitLength >= line_size || unitLength + 4 > line_size - program_offset) {
    DpStkTag("[ERROR D1473]");
    return false;
  }
  if (!readN(fp, base + 4, 2, &version, "[ERROR I1472]")) {
    return false;
  }
  // Version 4 put the maximum operations per instruction after the minimum
  // instruction length; versions 2 and 3 have no such field. Version 5
  // changed the whole header.
  if (version < 2 || version > 4) {
    DpStkTag("[F]");
    return false;
  }
  if (!readN(fp, base + 6, 4, &headerLength, "[ERROR I1477]")) {
    return false;
  }
  if (headerLength >= line_size) {
    DpStkTag("[ERROR D1481]");
    return false;
  }
  // Version 4 moves each later field on by one byte, so line_base is read at base + 13 instead of
  // base + 12.
  const uint64_t extra = version >= 4 ? 1 : 0;
  if (!readN(fp, base + 10, 1, &minInst, "[ERROR I1480]") ||
      (extra != 0 && !readN(fp, base + 11, 1, &maxOps, "[ERROR I1496]")) ||
      !readN(fp, base + 11 + extra, 1, &defStmt, "[ERROR I1484]") ||
      !readN(fp, base + 12 + extra, 1, &lineBase, "[ERROR I1487]") ||
      !readN(fp, base + 13 + extra, 1, &lineRange, "[ERROR I1490]") ||
      !readN(fp, base + 14 + extra, 1, &opBase, "[ERROR I1493]")) {
    return false;
  }
  (void)maxOps;
  (void)defStmt;
  // A line range of 0 would divide by zero.
  if (opBase == 0 || opBase == 255 || lineRange == 0) {
    DpStkTag("[ERROR I1498]");
    return false;
  }
  // Skip the standard opcode lengths and the include directories.
  uint64_t pos = base + 15 + extra + (opBase - 1);
  if (pos > static_cast<uint64_t>(INT64_MAX)) {
    DpStkTag("[ERROR I1502]");
    return false;
  }
  // header_length counts from the byte after itself, at base + 10, so the opcodes start at base +
  // 10 + header_length. progEnd is the end of the unit.
  h->progStart = DpStkOffAdd(base, 10 + headerLength);
  h->progEnd = base + 4 + unitLength;
  char name[kNameLen];
  // pos now stands behind the opcode length array of opBase - 1 bytes, at the include directory
  // list. Each directory is a string, and an empty one (n == 1) ends the list.
  for (;;) {
    int n = 0;
    // The directory list must end before the opcodes begin; a list that runs into them is damage.
    if (pos >= h->progStart || !ReadStringAtCur(fp, pos, name, &n)) {
      DpStkTag("[ERROR I1507]");
      return false;
    }
    pos += static_cast<uint64_t>(n);
    if (n == 1) {
      break;
    }
  }
  // The file name table follows the directories and is read later by fileName or allFileNames.
  h->fileTable = pos;
  h->minInst = minInst;
  h->lineRange = lineRange;
  h->opBase = opBase;
  // line_base is a signed byte: 0xFB read as int8_t is -5.
  h->lbase = static_cast<int8_t>(lineBase);
  return true;
}

// The program read from the file, each failure tagged.
struct FileProgram {
  // Every read goes to the file and tags its own failure, so a lookup can show where the program
  // broke.
  FILE *fp;
  bool n(uint64_t pos, int k, uint64_t *v, const char *tag) { return readN(fp, pos, k, v, tag); }
  bool uleb(uint64_t pos, uint64_t *v, int *len, const char *tag) { return readUleb(fp, pos, v, len, tag); }
  bool sleb(uint64_t pos, int64_t *v, int *len, const char *tag) { return readSleb(fp, pos, v, len, tag); }
  void fail(const char *tag) { DpStkTag(tag); }
};

// The program held in memory: anything the file path would tag, or a read
// outside the program, marks it bad.
struct HeldProgram {
  // bytes holds the file range [start, end). Positions stay file offsets, so one interpreter
  // serves both this and FileProgram.
  const unsigned char *bytes;
  uint64_t start, end;
  bool bad;
  bool n(uint64_t pos, int k, uint64_t *v, const char *) {
    // Any byte at or past end fails and marks the program bad. pos equal to end passes only for k
    // 0.
    if (pos < start || pos > end || uint64_t(k) > end - pos) {
      bad = true;
      return false;
    }
    uint64_t r = 0;
    for (int i = 0; i < k; i++) r |= uint64_t(bytes[pos - start + uint64_t(i)]) << (8 * i);
    *v = r;
    return true;
  }
  bool leb(uint64_t pos, bool isSigned, uint64_t *value, int *len) {
    // A LEB128 byte at or past end reads as -1. decodeLeb hands that back, and the program is then
    // marked bad.
    auto byteAt = [&](int k) { return pos < start || pos + uint64_t(k) >= end ? -1 : int(bytes[pos - start + uint64_t(k)]); };
    if (decodeLeb(byteAt, isSigned, value, len) != 1) {
      bad = true;
      return false;
    }
    return true;
  }
  bool uleb(uint64_t pos, uint64_t *v, int *len, const char *) { return leb(pos, false, v, len); }
  bool sleb(uint64_t pos, int64_t *v, int *len, const char *) {
    uint64_t u;
    if (!leb(pos, true, &u, len)) {
      return false;
    }
    *v = static_cast<int64_t>(u);
    return true;
  }
  void fail(const char *) { bad = true; }
};

// kFound: the visitor ended the search. kFailed: a read failed or an opcode was unknown. kRanOut:
// the program ended first.
enum class Run { kFound, kFailed, kRanOut };

// Interprets the line program. After every operation the visitor sees the
// state: whether a sequence start was set (and its address), the rows before
// and the row last added; at the end of a sequence also its end address. It
// says when the search is over.
template <class Program, class Visitor>
Run runLineProgram(Program &prog, const LineHeader &h, Visitor &visit) {
  // a, file and line are the DWARF state machine registers, reset after each end of sequence.
  // start is the address the sequence's set address gave.
  uint64_t pos = h.progStart;
  uint64_t a = 0, file = 1, start = 0;
  int64_t line = 1;
  Row last = {1, 1, 0}, prev = {1, 1, 0};
  bool started = false;
  auto append = [&]() {
    prev = last;
    last = Row{line, file, a};
  };
  auto addLine = [&](int64_t d) {
    // Added through unsigned values, so a damaged delta wraps instead of overflowing a signed
    // value.
    line = static_cast<int64_t>(static_cast<uint64_t>(line) + static_cast<uint64_t>(d));
  };
  for (;;) {
    if (pos >= h.progEnd) {
      return Run::kRanOut;
    }
    uint64_t op, v;
    int64_t sv;
    int len = 0;
    if (!prog.n(pos, 1, &op, "[ERROR I1534]")) {
      return Run::kFailed;
    }
    pos++;
    // Special opcode example, with opBase 13, lineRange 14, lbase -5 and minInst 1: opcode 75
    // gives adj 62, the address advances by 4, the line by -5 + 6 = 1, and a row is added.
    if (op >= h.opBase) {
      uint64_t adj = op - h.opBase;
      a += (adj / h.lineRange) * h.minInst;
      addLine(h.lbase + static_cast<int64_t>(adj % h.lineRange));
      append();
    } else {
      switch (op) {
        case 0: {
          uint64_t sub;
          // Extended opcode: a ULEB128 length, read but not used, then the sub-opcode. Only 1, 2
          // and 4 are known; any other fails the run instead of being stepped over by its length.
          if (!prog.uleb(pos, &v, &len, "[ERROR I1557]")) {
            return Run::kFailed;
          }
          pos += static_cast<uint64_t>(len);
          if (!prog.n(pos, 1, &sub, "[ERROR I1560]")) {
            return Run::kFailed;
          }
          pos++;
          if (sub == 1) {  // end of sequence
            if (visit.sequenceEnd(started, start, a, last)) {
              return Run::kFound;
            }
            // The registers return to their start values. started false makes both visitors
            // decline until the next set address.
            prev = last;
            last = Row{line, file, 0};
            a = 0;
            line = 1;
            file = 1;
            started = false;
          } else if (sub == 2) {  // set address
            // The address is read as 8 bytes, the only address size readUnit accepts.
            if (!prog.n(pos, 8, &a, "[ERROR I1577]")) {
              return Run::kFailed;
            }
            pos += 8;
            started = true;
            start = a;
          } else if (sub == 4) {  // set discriminator
            if (!prog.uleb(pos, &v, &len, "[ERROR I1587]")) {
              return Run::kFailed;
            }
            pos += static_cast<uint64_t>(len);
          } else {
            prog.fail("[ERROR I1607]");
            return Run::kFailed;
          }
          break;
        }
        case 1:  // copy
          append();
          break;
        case 2:  // advance pc
          if (!prog.uleb(pos, &v, &len, "[ERROR I1621]")) {
            return Run::kFailed;
          }
          pos += static_cast<uint64_t>(len);
          a += v * h.minInst;
          break;
        case 3:  // advance line
          if (!prog.sleb(pos, &sv, &len, "[ERROR I1628]")) {
            return Run::kFailed;
          }
          pos += static_cast<uint64_t>(len);
          addLine(sv);
          break;
        case 4:  // set file
          if (!prog.uleb(pos, &file, &len, "[ERROR I1634]")) {
            return Run::kFailed;
          }
          pos += static_cast<uint64_t>(len);
          break;
        case 5:   // set column
        case 12:  // set isa
          if (!prog.uleb(pos, &v, &len, "[ERROR I1653]")) {
            return Run::kFailed;
          }
          pos += static_cast<uint64_t>(len);
          break;
        case 6:   // negate stmt
        case 7:   // set basic block
        case 10:  // set prologue end
        case 11:  // set epilogue begin
          break;
        case 8:  // const add pc
          // Advances as special opcode 255 would, without adding a row. With opBase 13, lineRange
          // 14 and minInst 1 that is 242 / 14 = 17.
          a += ((255 - h.opBase) / h.lineRange) * h.minInst;
          break;
        case 9:  // fixed advance pc
          if (!prog.n(pos, 2, &v, "[ERROR I1645]")) {
            return Run::kFailed;
          }
          pos += 2;
          // The operand is a plain uhalf, added unscaled by minInst as DWARF defines it.
          a += v;
          break;
        default:
          prog.fail("[ERROR I1665]");
          return Run::kFailed;
      }
    }
    // The visitor sees every operation, whether it added a row or not, and decides after each.
    if (visit.afterOp(started, start, prev, last)) {
      return Run::kFound;
    }
  }
}

// The search for one address. A sequence holds the address once its start
// is at or below it; the first row at or past the address ends the search:
// the row before it holds the address, and a return address that starts a
// row belongs to the call before it.
struct FindRow {
  // Example with rows at 0x10 and 0x20 in one sequence: when the 0x20 row is added, an address
  // 0x18 takes the 0x10 row. So does 0x20 itself, under the return address rule.
  uint64_t address;
  Row want;
  bool sequenceEnd(bool started, uint64_t start, uint64_t end, const Row &last) {
    // An address past the last row but within the sequence's end address takes that last row.
    if (started && start <= address && address <= end) {
      want = last;
      return true;
    }
    return false;
  }
  bool afterOp(bool started, uint64_t start, const Row &prev, const Row &last) {
    if (started && start <= address && last.address >= address) {
      want = prev;
      return true;
    }
    return false;
  }
};

}  // namespace

namespace {

// A line program decoded once: the rows the search for any address would
// stop at, and the file names. Each operation at which the search can stop
// covers an interval of addresses; the first in program order wins, so the
// intervals are laid on the address line in that order, each filling only
// what is still free.
struct HeldLines {
  std::vector<uint64_t> cuts;  // starts of the address segments, ascending
  std::vector<int32_t> stop;   // per segment: the row the search ends with, -1 none
  // Only rows that won some segment are kept; stop indexes into this list.
  std::vector<Row> rows;
  // names[i] is file i + 1 of the table.
  std::vector<std::string> names;
};

struct LinePrograms {
  // Keyed by the program's offset, apart for the object and its debug file;
  // null where the program cannot be held (it is then read each time).
  std::unordered_map<uint64_t, std::unique_ptr<HeldLines>> held[2];
};

// Set with line_programs in ReadDebugLineHeld as the entry's free_line_programs, so the map can be
// released through the entry.
void freeLinePrograms(void *p) { delete static_cast<LinePrograms *>(p); }

// For every operation at which FindRow could stop, records the address interval that would stop it
// there and the row it would return, in program order. add always returns false, so the run goes
// on to the program's end.
struct CollectStops {
  struct Stop {
    uint64_t low, high;
    Row row;
  };
  std::vector<Stop> stops;
  bool add(uint64_t low, uint64_t high, const Row &row) {
    // An operation that adds no row repeats the interval before it, and that repeat is dropped.
    // low above high means no address would stop there.
    if (low <= high && (stops.empty() || stops.back().low != low || stops.back().high != high)) {
      stops.push_back(Stop{low, high, row});
    }
    return false;
  }
  bool sequenceEnd(bool started, uint64_t start, uint64_t end, const Row &last) {
    return started && add(start, end, last);
  }
  bool afterOp(bool started, uint64_t start, const Row &prev, const Row &last) {
    return started && add(start, last.address, prev);
  }
};

// The names of the file table, as far as it goes; false on a read failure.
bool allFileNames(FILE *fp, uint64_t pos, uint64_t end, std::vector<std::string> *names) {
  // The same walk as fileName, but it keeps every name and tags nothing: holdLines restores
  // error_text anyway.
  char name[kNameLen];
  for (;;) {
    if (pos >= end) {
      return true;
    }
    int n = 0;
    if (!ReadStringAtCur(fp, pos, name, &n)) {
      return false;
    }
    if (name[0] == '\0') {
      return true;
    }
    names->emplace_back(name);
    pos += static_cast<uint64_t>(n);
    for (int k = 0; k < 3; k++) {
      uint64_t v;
      int len = 0;
      if (!ReadUleb128AtPos(fp, &v, pos, &len)) {
        return false;
      }
      pos += static_cast<uint64_t>(len);
    }
  }
}

// Decodes a program that reads without a fault from end to end; null for
// any other, which the reading path then handles, tags and all.
std::unique_ptr<HeldLines> holdLines(FILE *fp, const ObjFileEntry *e, uint64_t program_offset) {
  // error_text is saved so that a failed attempt leaves no tag. The reading path tags again when
  // it is used.
  char before[DPSTK_ERROR_TEXT_LEN];
  memcpy(before, error_text, sizeof before);
  LineHeader h;
  // The program must lie in order and take at most 1 GiB to be held in memory.
  bool ok = readLineHeader(fp, e->debug_line.sh_offset, e->debug_line.sh_size, program_offset, &h) &&
            h.progEnd >= h.progStart && h.progEnd - h.progStart <= (uint64_t(1) << 30);
  std::vector<unsigned char> bytes;
  if (ok) {
    bytes.resize(h.progEnd - h.progStart);
    ok = bytes.empty() || ReadBytesAtPos(fp, bytes.data(), h.progStart, bytes.size());
  }
  auto held = std::make_unique<HeldLines>();
  CollectStops collect;
  if (ok) {
    HeldProgram prog{bytes.data(), h.progStart, h.progEnd, false};
    // Held only when the run reached the program's end with no bad read. A kFound cannot happen,
    // since CollectStops never stops the run.
    ok = runLineProgram(prog, h, collect) == Run::kRanOut && !prog.bad &&
         allFileNames(fp, h.fileTable, h.progStart, &held->names);
  }
  // Whatever the attempt tagged is not this lookup's.
  memcpy(error_text, before, sizeof before);
  if (!ok) {
    return nullptr;
  }
  for (const auto &s : collect.stops) {
    // high + 1 must not wrap, so an interval that reaches the top address makes the program
    // unholdable.
    if (s.high == UINT64_MAX) {
      return nullptr;
    }
    // Intervals [0x10, 0x1f] then [0x18, 0x2f] give cuts 0x10, 0x18, 0x20, 0x30. The first
    // interval fills segments 0 and 1; the second fills only segment 2, which is still free.
    held->cuts.push_back(s.low);
    held->cuts.push_back(s.high + 1);
  }
  std::sort(held->cuts.begin(), held->cuts.end());
  held->cuts.erase(std::unique(held->cuts.begin(), held->cuts.end()), held->cuts.end());
  // n cuts make n - 1 segments; the last cut only closes the last segment.
  const size_t segments = held->cuts.empty() ? 0 : held->cuts.size() - 1;
  held->stop.assign(segments, -1);
  // next[k]: the first segment at or after k still free.
  std::vector<uint32_t> next(segments + 1);
  for (size_t k = 0; k <= segments; k++) {
    next[k] = uint32_t(k);
  }
  // Follows next to the first free segment, then points every link it passed straight at that
  // segment. Each segment is filled once, and later intervals skip filled runs quickly.
  auto freeFrom = [&](uint32_t k) {
    uint32_t r = k;
    while (next[r] != r) {
      r = next[r];
    }
    while (next[k] != r) {
      uint32_t n = next[k];
      next[k] = r;
      k = n;
    }
    return r;
  };
  for (const auto &s : collect.stops) {
    const auto first = uint32_t(std::lower_bound(held->cuts.begin(), held->cuts.end(), s.low) - held->cuts.begin());
    const auto past = uint32_t(std::lower_bound(held->cuts.begin(), held->cuts.end(), s.high + 1) - held->cuts.begin());
    const int32_t row = int32_t(held->rows.size());
    bool used = false;
    // A filled segment points at k + 1, so any later interval passes over it.
    for (uint32_t k = freeFrom(first); k < past; k = freeFrom(k)) {
      held->stop[k] = row;
      next[k] = k + 1;
      used = true;
    }
    // The row of an interval that found nothing free is not kept.
    if (used) {
      held->rows.push_back(s.row);
    }
  }
  return held;
}

}  // namespace

// The first lookup of a program decodes it into the map, and a null is kept when it cannot be
// held, so that is tried only once. Later lookups search the cuts.
int ReadDebugLineHeld(ObjFileEntry *e, FILE *fp, uint64_t program_offset, uint64_t address, char *out) {
  if (e->line_programs == nullptr) {
    e->line_programs = new LinePrograms;
    e->free_line_programs = freeLinePrograms;
  }
  // The object and its debug file can hold programs at the same offset, so the file being read
  // selects the map.
  auto &map = static_cast<LinePrograms *>(e->line_programs)->held[fp == e->dbg_fp ? 1 : 0];
  auto it = map.find(program_offset);
  if (it == map.end()) {
    it = map.emplace(program_offset, holdLines(fp, e, program_offset)).first;
  }
  const HeldLines *held = it->second.get();
  if (held == nullptr) {
    return ReadDebugLine(fp, e->debug_line.sh_offset, e->debug_line.sh_size, program_offset, address, out);
  }
  out[0] = '\0';
  // upper_bound finds the first cut above the address, and the segment before it holds the
  // address. For 0x1c and cuts 0x10, 0x18, 0x20, k is 2, giving segment 1.
  const auto at = std::upper_bound(held->cuts.begin(), held->cuts.end(), address);
  const size_t k = size_t(at - held->cuts.begin());
  // k past the segments means the address lies at or above the last cut, outside every interval.
  if (k == 0 || k > held->stop.size() || held->stop[k - 1] < 0) {
    DpStkTag("[L]");
    return 0;
  }
  const Row &row = held->rows[size_t(held->stop[k - 1])];
  // A file index outside the table shows as an empty name before the line.
  const char *name = row.file >= 1 && row.file <= held->names.size() ? held->names[row.file - 1].c_str() : "";
  snprintf(out, DPSTK_SRCPOS_LEN, "[%s:%ld]", name, static_cast<long>(row.line));
  return 1;
}

// The reading path: interprets the program straight from the file for this one address, then walks
// the file table to the row's file.
int ReadDebugLine(FILE *fp, uint64_t line_offset, uint64_t line_size, uint64_t program_offset,
                  uint64_t address, char *out) {
  out[0] = '\0';
  LineHeader h;
  if (!readLineHeader(fp, line_offset, line_size, program_offset, &h)) {
    return 0;
  }
  FileProgram prog{fp};
  FindRow find{address, {0, 0, 0}};
  Run r = runLineProgram(prog, h, find);
  // Only running out is tagged here; a failed run was tagged at the read that failed.
  if (r == Run::kRanOut) {
    DpStkTag("[L]");
  }
  if (r != Run::kFound) {
    return 0;
  }
  char name[kNameLen];
  if (!fileName(fp, h.fileTable, h.progStart, find.want.file, name)) {
    return 0;
  }
  snprintf(out, DPSTK_SRCPOS_LEN, "[%s:%ld]", name, static_cast<long>(find.want.line));
  return 1;
}

// ---- units ---------------------------------------------------------------------------

namespace {

// declared tells the codes the table defined from slots that only share an allocated chunk with
// them.
struct AbbrevEntry {
  int tag;
  int has_children;
  int count;
  int declared;
  int attr[kMaxAttrs + 1][2];  // name, form; ends with 0, 0
};

struct AbbrevChunk {
  AbbrevEntry entry[kAbbrevPerChunk];
};

// Abbreviations of one unit: the first chunk is the lookup's own, the others
// come and go with the unit.
class AbbrevTable {
 public:
  AbbrevTable() { memset(static_cast<void *>(&first_), 0, sizeof(first_)); }
  ~AbbrevTable() { reset(); }
  AbbrevTable(const AbbrevTable &) = delete;
  AbbrevTable &operator=(const AbbrevTable &) = delete;

  void reset() {
    for (size_t i = 0; i < nmore_; i++) {
      free(more_[i]);
    }
    free(more_);
    more_ = nullptr;
    nmore_ = 0;
    memset(static_cast<void *>(&first_), 0, sizeof(first_));
  }

  // The entry of the code, its chunk allocated on demand; null when out of memory.
  AbbrevEntry *make(uint64_t code) {
    // Chunk 0 is first_, and chunk c above 0 is more_[c - 1], so nmore_ counts the chunks past the
    // first. Code 45 needs chunk 2 and grows more_ to two pointers.
    uint64_t chunk = (code - 1) / kAbbrevPerChunk;
    if (chunk > nmore_) {
      AbbrevChunk **p = static_cast<AbbrevChunk **>(realloc(more_, chunk * sizeof(*more_)));
      if (p == nullptr) {
        return nullptr;
      }
      more_ = p;
      while (nmore_ < chunk) {
        more_[nmore_] = static_cast<AbbrevChunk *>(calloc(1, sizeof(AbbrevChunk)));
        // nmore_ stays at the chunks made so far, so reset frees exactly those.
        if (more_[nmore_] == nullptr) {
          return nullptr;
        }
        nmore_++;
      }
    }
    return entry(code);
  }

  // The entry of the code; null beyond the allocated chunks.
  AbbrevEntry *entry(uint64_t code) {
    if (code == 0) {
      return nullptr;
    }
    uint64_t chunk = (code - 1) / kAbbrevPerChunk;
    // Codes beyond the chunks give null. A code inside a chunk that was never declared gives an
    // entry zeroed by calloc or reset.
    if (chunk > nmore_) {
      return nullptr;
    }
    AbbrevChunk *c = chunk == 0 ? &first_ : more_[chunk - 1];
    return &c->entry[(code - 1) % kAbbrevPerChunk];
  }

 private:
  AbbrevChunk first_;
  AbbrevChunk **more_ = nullptr;
  size_t nmore_ = 0;
};

// kNext: go on to the next unit. kFound: a range held the address and its lines were looked up.
// kStop: damage ends the scan.
enum class UnitResult { kNext, kFound, kStop };

class UnitScanner {
 public:
  UnitScanner(ObjFileEntry *e, FILE *fp, uint64_t address, char *out)
      : e_(e), fp_(fp), address_(address), out_(out) {}

  int scan();

 private:
  bool buildAbbrevs(uint64_t abbrevOffset);
  bool readForm(uint64_t &pos, uint64_t form, uint64_t version, uint64_t *value);
  UnitResult readUnit(uint64_t off, int idx, uint64_t *next);
  UnitResult walkRanges(uint64_t rangesOffset, uint64_t base, bool stmtKnown, uint64_t stmt);
  // Once a range holds the address the scan is over, whether or not the line program yields a row;
  // out and the tags tell the result.
  UnitResult runLines(uint64_t stmt) {
    ReadDebugLineHeld(e_, fp_, stmt, address_, out_);
    return UnitResult::kFound;
  }
  bool holds(uint64_t low, uint64_t high) const { return low <= address_ && address_ <= high; }

  ObjFileEntry *e_;
  FILE *fp_;
  uint64_t address_;
  char *out_;
  AbbrevTable abbrevs_;
  // 1 while units are read in order the first time; 2 when units are revisited from a gap.
  int pass_ = 1;
  // Gap tracking of the current scan.
  bool gapOpen_ = false;
  // A gap starts at the first unit without a low/high pair after the last closed gap. highest_ is
  // the top address of units with a pair so far, and becomes the gap's lower bound.
  bool seen_ = false;
  uint64_t highest_ = 0;
  uint64_t gapOffset_ = 0;
  int gapIndex_ = 0;
};

bool UnitScanner::buildAbbrevs(uint64_t abbrevOffset) {
  // Cleared first, so the codes of an earlier unit cannot linger in this one.
  abbrevs_.reset();
  const Elf64_Shdr &sh = e_->debug_abbrev;
  if (abbrevOffset >= sh.sh_size) {
    DpStkTag("[ERROR D2018]");
    return false;
  }
  // The sum below must not wrap.
  if (sh.sh_offset > UINT64_MAX - abbrevOffset) {
    DpStkTag("[ERROR I2020]");
    return false;
  }
  uint64_t pos = sh.sh_offset + abbrevOffset;
  const uint64_t end = DpStkOffAdd(sh.sh_offset, sh.sh_size);
  const char *codeTag = "[ERROR I1344]";
  while (pos < end) {
    uint64_t code, tag, children, name, form;
    int len = 0;
    if (!readUleb(fp_, pos, &code, &len, codeTag)) {
      return false;
    }
    pos += static_cast<uint64_t>(len);
    if (code == 0) {
      break;
    }
    if (code > kMaxAbbrevCode) {
      DpStkTag(codeTag);
      return false;
    }
    if (!readUleb(fp_, pos, &tag, &len, "[ERROR I1359]")) {
      return false;
    }
    pos += static_cast<uint64_t>(len);
    if (!readN(fp_, pos, 1, &children, "[ERROR I1363]")) {
      return false;
    }
    pos++;
    AbbrevEntry *a = abbrevs_.make(code);
    if (a == nullptr) {
      DpStkTag("[M]");
      return false;
    }
    int count = 0;
    for (;;) {
      if (!readUleb(fp_, pos, &name, &len, "[ERROR I1387]")) {
        return false;
      }
      pos += static_cast<uint64_t>(len);
      if (!readUleb(fp_, pos, &form, &len, "[ERROR I1391]")) {
        return false;
      }
      pos += static_cast<uint64_t>(len);
      if (name == 0 && form == 0) {
        break;
      }
      if (count == kMaxAttrs) {
        DpStkTag("[ERROR I1406]");
        return false;
      }
      // Values above INT32_MAX are clamped. A clamped form matches no case of readForm, which then
      // refuses it.
      a->attr[count][0] = static_cast<int>(name > INT32_MAX ? INT32_MAX : name);
      a->attr[count][1] = static_cast<int>(form > INT32_MAX ? INT32_MAX : form);
      count++;
    }
    a->attr[count][0] = 0;
    a->attr[count][1] = 0;
    a->tag = static_cast<int>(tag > INT32_MAX ? INT32_MAX : tag);
    a->has_children = children != 0;
    a->count = count;
    a->declared = 1;
    // After the first entry, code read failures carry another tag, which tells a bad start from
    // damage further on.
    codeTag = "[ERROR I1414]";
  }
  return true;
}

// Reads one attribute value at pos and moves pos behind it.
bool UnitScanner::readForm(uint64_t &pos, uint64_t form, uint64_t version, uint64_t *value) {
  uint64_t v = 0, n = 0;
  int len = 0;
  *value = 0;
  switch (form) {
    case kFormAddr:
    case kFormData8:
    case kFormRef8:
    case kFormRefSig8:
      n = 8;
      break;
    case kFormData4:
    case kFormRef4:
    case kFormSecOffset:
    case kFormStrp:
      n = 4;
      break;
    case kFormData2:
    case kFormRef2:
      n = 2;
      break;
    case kFormData1:
    case kFormFlag:
    case kFormRef1:
      n = 1;
      break;
    case kFormRefAddr:
      // ref_addr is address sized in version 2 (8 here) and offset sized, 4 in 32-bit DWARF, from
      // version 3.
      n = version == 2 ? 8 : 4;
      break;
    case kFormFlagPresent:
      return true;
    case kFormBlock1:
    case kFormBlock2:
    case kFormBlock4: {
      int w = form == kFormBlock1 ? 1 : form == kFormBlock2 ? 2 : 4;
      if (!readN(fp_, pos, w, &v, "[ERROR I2069]")) {
        return false;
      }
      // A block is skipped by its length and its contents are not read.
      pos = DpStkOffAdd(pos, static_cast<uint64_t>(w) + v);
      return true;
    }
    case kFormBlock:
    case kFormExprloc:
      if (!readUleb(fp_, pos, &v, &len, "[ERROR I2069]")) {
        return false;
      }
      pos = DpStkOffAdd(pos, static_cast<uint64_t>(len) + (v > UINT64_MAX - 64 ? UINT64_MAX - 64 : v));
      return true;
    case kFormUdata:
    case kFormRefUdata:
      if (!readUleb(fp_, pos, value, &len, "[ERROR I2069]")) {
        return false;
      }
      pos += static_cast<uint64_t>(len);
      return true;
    case kFormSdata: {
      int64_t s;
      if (!readSleb(fp_, pos, &s, &len, "[ERROR I2069]")) {
        return false;
      }
      *value = static_cast<uint64_t>(s);
      pos += static_cast<uint64_t>(len);
      return true;
    }
    case kFormString: {
      int c;
      uint64_t k = 0;
      // An inline string is skipped up to its zero byte. A negative code from DpStkByteAt is a
      // read failure.
      while ((c = DpStkByteAt(fp_, pos + k)) > 0) {
        k++;
      }
      if (c < 0) {
        DpStkTag("[ERROR I2069]");
        return false;
      }
      pos = DpStkOffAdd(pos, k + 1);
      return true;
    }
    default:
      DpStkTag("[ERROR I2069]");
      return false;
  }
  // All fixed-size forms are read here, little-endian, through readN.
  if (!readN(fp_, pos, static_cast<int>(n), value, "[ERROR I2069]")) {
    return false;
  }
  // A string offset must point into the string section.
  if (form == kFormStrp && *value >= e_->debug_str.sh_size) {
    DpStkTag("[ERROR I2069]");
    return false;
  }
  pos += n;
  return true;
}

UnitResult UnitScanner::walkRanges(uint64_t rangesOffset, uint64_t base, bool stmtKnown, uint64_t stmt) {
  const Elf64_Shdr &sh = e_->debug_ranges;
  uint64_t pos = DpStkOffAdd(sh.sh_offset, rangesOffset);
  const uint64_t end = DpStkOffAdd(sh.sh_offset, sh.sh_size);
  for (;;) {
    uint64_t begin, stop;
    // The list must end inside its section.
    if (rangesOffset >= sh.sh_size || pos > end || end - pos < 16) {
      DpStkTag("[ERROR I2131]");
      return UnitResult::kStop;
    }
    if (!readN(fp_, pos, 8, &begin, "[ERROR I2131]") || !readN(fp_, pos + 8, 8, &stop, "[ERROR I2133]")) {
      return UnitResult::kStop;
    }
    pos += 16;
    // A pair of zeros ends the list: no range in it held the address.
    if (begin == 0 && stop == 0) {
      return UnitResult::kNext;
    }
    // A begin of all ones makes stop the base for the pairs after it.
    if (begin == UINT64_MAX) {  // base address selection
      base = stop;
      continue;
    }
    // Without a line program, the pairs are read only to reach the end of the list.
    if (!stmtKnown) {
      continue;
    }
    // Pairs are relative to the base, which starts as the unit's low_pc or 0. Base 0x1000 and the
    // pair 0x10, 0x40 give 0x1010 to 0x1040.
    uint64_t low = begin + base, high = stop + base;
    // Each range is remembered for later lookups before it is tested.
    StorePcRange(&e_->unit_ranges, low, high, stmt);
    if (low < high && holds(low, high)) {
      return runLines(stmt);
    }
  }
}

UnitResult UnitScanner::readUnit(uint64_t off, int idx, uint64_t *next) {
  const Elf64_Shdr &info = e_->debug_info;
  // off is relative to .debug_info, and pos is its file position.
  const uint64_t pos = DpStkOffAdd(info.sh_offset, off);
  uint64_t length, version, abbrevOffset, addrSize, code;
  int len = 0;
  if (!readN(fp_, pos, 4, &length, "[ERROR I1987]")) {
    return UnitResult::kStop;
  }
  if (length == 0xFFFFFFFFu) {  // 64-bit DWARF
    DpStkTag("[F]");
    return UnitResult::kStop;
  }
  // The unit must fit from off. With a section of 1000 bytes and off 900, the length can be at
  // most 96.
  if (length >= info.sh_size || length + 4 > info.sh_size - off) {
    DpStkTag("[ERROR D1989]");
    return UnitResult::kStop;
  }
  if (!readN(fp_, pos + 4, 2, &version, "[ERROR I1992]") ||
      !readN(fp_, pos + 6, 4, &abbrevOffset, "[ERROR I1994]") ||
      !readN(fp_, pos + 10, 1, &addrSize, "[ERROR I1996]")) {
    return UnitResult::kStop;
  }
  if (version < 2 || version > 4 || addrSize != 8) {
    DpStkTag("[F]");
    return UnitResult::kStop;
  }
  *next = off + 4 + length;
  // The first abbreviation code follows the 11-byte header: length 4, version 2, abbreviation
  // offset 4 and address size 1.
  if (!readUleb(fp_, pos + 11, &code, &len, "[ERROR I2013]") || !buildAbbrevs(abbrevOffset)) {
    return UnitResult::kStop;
  }
  uint64_t cur = pos + 11 + static_cast<uint64_t>(len);
  const uint64_t end = pos + 4 + length;
  // Values of the unit's own entry, in force for its further entries.
  uint64_t cuLow = 0, cuStmt = 0;
  bool cuHasLow = false, cuStmtKnown = false;
  while (cur < end) {
    if (code != 0) {
      AbbrevEntry *a = abbrevs_.entry(code);
      if (a == nullptr) {
        DpStkTag("[ERROR I2048]");
        return UnitResult::kStop;
      }
      if (!a->declared) {
        DpStkTag("[ERROR I2076]");
        return UnitResult::kStop;
      }
      uint64_t low = UINT64_MAX, high = 0, stmt = 0, ranges = 0;
      bool hasLow = false, hasHigh = false, stmtKnown = false, rangesKnown = false;
      for (int i = 0; i < a->count; i++) {
        uint64_t name = static_cast<uint64_t>(a->attr[i][0]), form = static_cast<uint64_t>(a->attr[i][1]);
        uint64_t v;
        if (!readForm(cur, form, version, &v)) {
          DpStkTag("[ERROR I2069]");
          return UnitResult::kStop;
        }
        // low_pc and high_pc are taken only in these forms. high_pc as data is an offset from the
        // low_pc read before it in the same entry.
        if (name == kAtLowPc && form == kFormAddr) {
          low = v;
          hasLow = true;
        } else if (name == kAtHighPc && form == kFormAddr) {
          high = v;
          hasHigh = true;
        } else if (name == kAtHighPc && (form == kFormData4 || form == kFormData8)) {
          high = low + v;
          hasHigh = true;
        } else if (name == kAtStmtList && (form == kFormData4 || form == kFormSecOffset)) {
          stmt = v;
          stmtKnown = true;
        } else if (name == kAtRanges && (form == kFormData4 || form == kFormSecOffset)) {
          ranges = v;
          rangesKnown = true;
        }
      }
      const bool isUnit = static_cast<uint64_t>(a->tag) == kTagCompileUnit;
      if (isUnit) {
        cuLow = low;
        cuHasLow = hasLow;
        cuStmt = stmt;
        cuStmtKnown = stmtKnown;
      } else {
        // Entries below the unit take the unit's line program.
        stmt = cuStmt;
        stmtKnown = cuStmtKnown;
      }
      if (hasLow && hasHigh) {
        if (stmtKnown) {
          if (pass_ == 1 && isUnit) {
            // In the first pass, a unit with its own pair closes an open gap between the highest
            // address so far and this unit's low. Highest 0x1fff and low 0x3000 give the gap
            // 0x2000 to 0x2fff.
            if (gapOpen_ && seen_) {
              if (low != 0 && highest_ != UINT64_MAX) {
                StorePcRangeGap(&e_->gaps, highest_ + 1, low - 1, gapIndex_, gapOffset_);
              }
              gapOpen_ = false;
            }
            highest_ = seen_ && highest_ > high ? highest_ : high;
            seen_ = true;
          }
          StorePcRange(&e_->unit_ranges, low, high, stmt);
          if (holds(low, high)) {
            return runLines(stmt);
          }
        }
        // A unit whose pair does not hold the address is done, and its further entries are not
        // read.
        if (isUnit) {
          return UnitResult::kNext;
        }
      } else if (rangesKnown) {
        // A ranges attribute with no .debug_ranges section is tagged, and the entry is passed
        // over.
        if (e_->debug_ranges.sh_size == 0) {
          DpStkTag("[ERROR I2152]");
        } else {
          UnitResult r = walkRanges(ranges, cuHasLow ? cuLow : 0, stmtKnown, stmt);
          if (r != UnitResult::kNext) {
            return r;
          }
        }
      }
      // A unit with no pair, whose ranges did not hold the address, ends here as well. In the
      // first pass it opens a gap unless one is already open.
      if (isUnit && !(hasLow && hasHigh) && pass_ == 1) {
        if (!gapOpen_) {
          gapOpen_ = true;
          gapOffset_ = off;
          gapIndex_ = idx;
        }
        return UnitResult::kNext;
      }
    }
    // Entries after the first are reached only when the unit's first entry is not a compile unit.
    // Code 0 is a null entry and is read over.
    if (cur >= end) {
      break;
    }
    if (!readUleb(fp_, cur, &code, &len, "[R]")) {
      return UnitResult::kStop;
    }
    cur += static_cast<uint64_t>(len);
  }
  return UnitResult::kNext;
}

// The first pass goes on in unit order from where the last lookup stopped, saving each unit's
// position so a later call resumes there. Once all units are read, an address outside every known
// range is sought only from the gap that holds it.
int UnitScanner::scan() {
  const uint64_t size = e_->debug_info.sh_size;
  uint64_t off;
  int idx;
  PcRangeGap *gap = nullptr;
  if (!e_->all_units_scanned) {
    off = e_->next_unit_offset;
    idx = e_->next_unit_index;
  } else {
    if (!LookupPcRangeGap(e_->gaps, address_, &gap)) {
      DpStkTag("[C]");
      return 0;
    }
    pass_ = 2;
    off = gap->unit_offset;
    idx = gap->first_unit;
  }
  for (;;) {
    while (off < size) {
      if (pass_ == 1) {
        e_->next_unit_offset = off;
        e_->next_unit_index = idx;
      }
      uint64_t next = size;
      UnitResult r = readUnit(off, idx, &next);
      if (r == UnitResult::kFound) {
        return 1;
      }
      if (r == UnitResult::kStop) {
        return 0;
      }
      // Later searches of this gap start behind the units walked now.
      if (pass_ == 2 && gap != nullptr && gap->unit_offset == off) {
        gap->unit_offset = next;
        gap->first_unit = idx + 1;
      }
      off = next;
      idx++;
    }
    // In the second pass, running off the end means no unit held the address.
    if (pass_ == 2) {
      DpStkTag("[C]");
      return 0;
    }
    e_->all_units_scanned = 1;
    e_->next_unit_offset = off;
    e_->next_unit_index = idx;
    // A gap still open at the end reaches up to the top address.
    if (gapOpen_ && seen_ && highest_ != UINT64_MAX) {
      StorePcRangeGap(&e_->gaps, highest_ + 1, UINT64_MAX, gapIndex_, gapOffset_);
    }
    if (!LookupPcRangeGap(e_->gaps, address_, &gap)) {
      DpStkTag("[C]");
      return 0;
    }
    pass_ = 2;
    gapOpen_ = seen_ = false;
    highest_ = 0;
    off = gap->unit_offset;
    idx = gap->first_unit;
  }
}

// Called for each section header. It keeps the sections the line lookup needs, matched by name, in
// their fields of the entry.
void keepLineSection(void *ctx, const Elf64_Shdr *sh, const char *name) {
  ObjFileEntry *e = static_cast<ObjFileEntry *>(ctx);
  static const struct {
    const char *name;
    Elf64_Shdr ObjFileEntry::*field;
  } kWanted[] = {
      {".debug_info", &ObjFileEntry::debug_info},     {".debug_line", &ObjFileEntry::debug_line},
      {".debug_str", &ObjFileEntry::debug_str},       {".debug_abbrev", &ObjFileEntry::debug_abbrev},
      {".debug_ranges", &ObjFileEntry::debug_ranges}, {".note.gnu.build-id", &ObjFileEntry::line_buildid},
  };
  for (const auto &w : kWanted) {
    if (strcmp(name, w.name) == 0) {
      e->*w.field = *sh;
    }
  }
}

}  // namespace

int GetLineNumber(uint64_t address, ObjFileEntry *e, FILE *fp, const Elf64_Ehdr *ehdr,
                  const Elf64_Shdr *shstr, char *out) {
  out[0] = '\0';
  // The sections are looked up once per entry; no_line_info remembers an object that lacks them.
  if (!e->line_sections_found) {
    if (e->no_line_info || ehdr->e_shnum == 0) {
      DpStkTag("[N]");
      return 0;
    }
    if (!DpStkWalkSections(fp, ehdr, shstr, "[R]", "[ERROR I1899]", keepLineSection, e)) {
      return 0;
    }
    e->line_sections_found = 1;
  }
  if (e->debug_info.sh_size == 0 || e->debug_line.sh_size == 0 || e->debug_abbrev.sh_size == 0) {
    e->no_line_info = 1;
    DpStkTag("[N]");
    return 0;
  }
  // A separate debug file must come from the same build as the object.
  if (fp == e->dbg_fp && e->obj_build_id != nullptr && e->line_buildid.sh_size != 0) {
    // The build id of the debug file is read anew on each such lookup, and the earlier copy is
    // freed first.
    free(e->line_build_id);
    if (!ReadSmallSection(fp, &e->line_buildid, &e->line_build_id, &e->line_build_id_len)) {
      DpStkTag("[ERROR I1933]");
      return 0;
    }
    if (e->line_build_id_len != e->obj_build_id_len ||
        memcmp(e->line_build_id, e->obj_build_id, e->obj_build_id_len) != 0) {
      DpStkTag("[B]");
      return 0;
    }
  }
  PcRange *r;
  // An address in a unit range met before goes straight to that unit's line program; otherwise the
  // units are scanned.
  if (LookupPcRange(e->unit_ranges, address, &r)) {
    ReadDebugLineHeld(e, fp, r->value, address, out);
    return 1;
  }
  UnitScanner scanner(e, fp, address, out);
  return scanner.scan();
}
