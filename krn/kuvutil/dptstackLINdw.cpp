// DWARF line-number lookup of the stack reader.
#include "krn/kuvutil/dptstackLINdw.h"

#include <stdlib.h>
#include <string.h>

namespace {

// DWARF constants used here.
constexpr uint64_t kTagCompileUnit = 0x11;
constexpr uint64_t kAtStmtList = 0x10;
constexpr uint64_t kAtLowPc = 0x11;
constexpr uint64_t kAtHighPc = 0x12;
constexpr uint64_t kAtRanges = 0x55;
constexpr uint64_t kFormAddr = 0x01, kFormBlock2 = 0x03, kFormBlock4 = 0x04, kFormData2 = 0x05,
                   kFormData4 = 0x06, kFormData8 = 0x07, kFormString = 0x08, kFormBlock = 0x09,
                   kFormBlock1 = 0x0a, kFormData1 = 0x0b, kFormFlag = 0x0c, kFormSdata = 0x0d,
                   kFormStrp = 0x0e, kFormUdata = 0x0f, kFormRefAddr = 0x10, kFormRef1 = 0x11,
                   kFormRef2 = 0x12, kFormRef4 = 0x13, kFormRef8 = 0x14, kFormRefUdata = 0x15,
                   kFormSecOffset = 0x17, kFormExprloc = 0x18, kFormFlagPresent = 0x19,
                   kFormRefSig8 = 0x20;

// A LEB128 longer than this is damage, not a number.
constexpr int kMaxLebBytes = 32;
constexpr int kAbbrevPerChunk = 20;
constexpr int kMaxAttrs = 19;
// Compilers number abbreviations densely from 1; a larger code is damage and
// would only make us allocate.
constexpr uint64_t kMaxAbbrevCode = 20000;
constexpr int kNameLen = 1024;

// Reads n (at most 8) little-endian bytes at pos; the tag on failure.
bool readN(FILE *fp, uint64_t pos, int n, uint64_t *value, const char *tag) {
  uint64_t v = 0;
  if (!ReadBytesAtPos(fp, &v, pos, static_cast<uint64_t>(n))) {
    DpStkTag(tag);
    return false;
  }
  *value = v;
  return true;
}

bool readUleb(FILE *fp, uint64_t pos, uint64_t *value, int *len, const char *tag) {
  if (!ReadUleb128AtPos(fp, value, pos, len)) {
    DpStkTag(tag);
    return false;
  }
  return true;
}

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
// the sign of the last group. Bits beyond 64 are dropped.
bool readLeb(FILE *fp, uint64_t offset, bool isSigned, uint64_t *value, int *length, const char *seekTag,
             const char *readTag) {
  uint64_t v = 0;
  int shift = 0, n = 0, c = 0;
  do {
    c = DpStkByteAt(fp, offset + static_cast<uint64_t>(n));
    if (c == -2) {
      DpStkTag(seekTag);
      return false;
    }
    if (c < 0 || n == kMaxLebBytes) {
      DpStkTag(readTag);
      return false;
    }
    n++;
    if (shift < 64) {
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
    }
    shift += 7;
  } while ((c & 0x80) != 0);
  if (isSigned && shift < 64 && (c & 0x40) != 0) {
    v |= ~UINT64_C(0) << shift;
  }
  *value = v;
  if (length != nullptr) {
    *length = n;
  }
  return true;
}

}  // namespace

int ReadUleb128AtPos(FILE *fp, uint64_t *value, uint64_t offset, int *length) {
  return readLeb(fp, offset, false, value, length, "[ERROR I758]", "[ERROR I761]");
}

int ReadSleb128AtPos(FILE *fp, int64_t *value, uint64_t offset, int *length) {
  uint64_t v;
  if (!readLeb(fp, offset, true, &v, length, "[ERROR I779]", "[ERROR I782]")) {
    return 0;
  }
  *value = static_cast<int64_t>(v);
  return 1;
}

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

struct Row {
  int64_t line;
  uint64_t file;
  uint64_t address;
};

// Reads entries 1 to `file` of the file name table; the name of the last one.
// A table that ends first leaves the name empty.
bool fileName(FILE *fp, uint64_t pos, uint64_t end, uint64_t file, char *name) {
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

int ReadDebugLine(FILE *fp, uint64_t line_offset, uint64_t line_size, uint64_t program_offset,
                  uint64_t address, char *out) {
  out[0] = '\0';
  if (program_offset >= line_size) {
    DpStkTag("[ERROR D1473]");
    return 0;
  }
  const uint64_t base = DpStkOffAdd(line_offset, program_offset);
  uint64_t unitLength, version, headerLength, minInst, maxOps = 1, defStmt, lineBase, lineRange, opBase;
  if (!readN(fp, base, 4, &unitLength, "[ERROR I1468]")) {
    return 0;
  }
  if (unitLength >= line_size || unitLength + 4 > line_size - program_offset) {
    DpStkTag("[ERROR D1473]");
    return 0;
  }
  if (!readN(fp, base + 4, 2, &version, "[ERROR I1472]")) {
    return 0;
  }
  // Version 4 put the maximum operations per instruction after the minimum
  // instruction length; versions 2 and 3 have no such field. Version 5
  // changed the whole header.
  if (version < 2 || version > 4) {
    DpStkTag("[F]");
    return 0;
  }
  if (!readN(fp, base + 6, 4, &headerLength, "[ERROR I1477]")) {
    return 0;
  }
  if (headerLength >= line_size) {
    DpStkTag("[ERROR D1481]");
    return 0;
  }
  const uint64_t extra = version >= 4 ? 1 : 0;
  if (!readN(fp, base + 10, 1, &minInst, "[ERROR I1480]") ||
      (extra != 0 && !readN(fp, base + 11, 1, &maxOps, "[ERROR I1496]")) ||
      !readN(fp, base + 11 + extra, 1, &defStmt, "[ERROR I1484]") ||
      !readN(fp, base + 12 + extra, 1, &lineBase, "[ERROR I1487]") ||
      !readN(fp, base + 13 + extra, 1, &lineRange, "[ERROR I1490]") ||
      !readN(fp, base + 14 + extra, 1, &opBase, "[ERROR I1493]")) {
    return 0;
  }
  (void)maxOps;
  (void)defStmt;
  // A line range of 0 would divide by zero.
  if (opBase == 0 || opBase == 255 || lineRange == 0) {
    DpStkTag("[ERROR I1498]");
    return 0;
  }
  const int64_t lbase = static_cast<int8_t>(lineBase);
  // Skip the standard opcode lengths and the include directories.
  uint64_t pos = base + 15 + extra + (opBase - 1);
  if (pos > static_cast<uint64_t>(INT64_MAX)) {
    DpStkTag("[ERROR I1502]");
    return 0;
  }
  const uint64_t progStart = DpStkOffAdd(base, 10 + headerLength);
  const uint64_t progEnd = base + 4 + unitLength;
  char name[kNameLen];
  for (;;) {
    int n = 0;
    if (pos >= progStart || !ReadStringAtCur(fp, pos, name, &n)) {
      DpStkTag("[ERROR I1507]");
      return 0;
    }
    pos += static_cast<uint64_t>(n);
    if (n == 1) {
      break;
    }
  }
  const uint64_t fileTable = pos;
  pos = progStart;

  uint64_t a = 0, file = 1;
  int64_t line = 1;
  Row last = {1, 1, 0}, prev = {1, 1, 0}, want = {0, 0, 0};
  bool seq = false, found = false;
  auto append = [&]() {
    prev = last;
    last = Row{line, file, a};
  };
  auto addLine = [&](int64_t d) {
    line = static_cast<int64_t>(static_cast<uint64_t>(line) + static_cast<uint64_t>(d));
  };
  while (!found) {
    if (pos >= progEnd) {
      DpStkTag("[L]");
      return 0;
    }
    uint64_t op, v;
    int64_t sv;
    int len = 0;
    if (!readN(fp, pos, 1, &op, "[ERROR I1534]")) {
      return 0;
    }
    pos++;
    if (op >= opBase) {
      uint64_t adj = op - opBase;
      a += (adj / lineRange) * minInst;
      addLine(lbase + static_cast<int64_t>(adj % lineRange));
      append();
    } else {
      switch (op) {
        case 0: {
          uint64_t sub;
          if (!readUleb(fp, pos, &v, &len, "[ERROR I1557]")) {
            return 0;
          }
          pos += static_cast<uint64_t>(len);
          if (!readN(fp, pos, 1, &sub, "[ERROR I1560]")) {
            return 0;
          }
          pos++;
          if (sub == 1) {  // end of sequence
            if (seq && address <= a) {
              want = last;
              found = true;
            } else {
              prev = last;
              last = Row{line, file, 0};
              a = 0;
              line = 1;
              file = 1;
              seq = false;
            }
          } else if (sub == 2) {  // set address
            if (!readN(fp, pos, 8, &a, "[ERROR I1577]")) {
              return 0;
            }
            pos += 8;
            seq = a <= address;
          } else if (sub == 4) {  // set discriminator
            if (!readUleb(fp, pos, &v, &len, "[ERROR I1587]")) {
              return 0;
            }
            pos += static_cast<uint64_t>(len);
          } else {
            DpStkTag("[ERROR I1607]");
            return 0;
          }
          break;
        }
        case 1:  // copy
          append();
          break;
        case 2:  // advance pc
          if (!readUleb(fp, pos, &v, &len, "[ERROR I1621]")) {
            return 0;
          }
          pos += static_cast<uint64_t>(len);
          a += v * minInst;
          break;
        case 3:  // advance line
          if (!readSleb(fp, pos, &sv, &len, "[ERROR I1628]")) {
            return 0;
          }
          pos += static_cast<uint64_t>(len);
          addLine(sv);
          break;
        case 4:  // set file
          if (!readUleb(fp, pos, &file, &len, "[ERROR I1634]")) {
            return 0;
          }
          pos += static_cast<uint64_t>(len);
          break;
        case 5:   // set column
        case 12:  // set isa
          if (!readUleb(fp, pos, &v, &len, "[ERROR I1653]")) {
            return 0;
          }
          pos += static_cast<uint64_t>(len);
          break;
        case 6:   // negate stmt
        case 7:   // set basic block
        case 10:  // set prologue end
        case 11:  // set epilogue begin
          break;
        case 8:  // const add pc
          a += ((255 - opBase) / lineRange) * minInst;
          break;
        case 9:  // fixed advance pc
          if (!readN(fp, pos, 2, &v, "[ERROR I1645]")) {
            return 0;
          }
          pos += 2;
          a += v;
          break;
        default:
          DpStkTag("[ERROR I1665]");
          return 0;
      }
    }
    // The first row at or past the address ends the search: the row before
    // it holds the address, and a return address that starts a row belongs
    // to the call before it.
    if (!found && seq && last.address >= address) {
      want = prev;
      found = true;
    }
  }
  if (!fileName(fp, fileTable, progStart, want.file, name)) {
    return 0;
  }
  snprintf(out, DPSTK_SRCPOS_LEN, "[%s:%ld]", name, static_cast<long>(want.line));
  return 1;
}

// ---- units ---------------------------------------------------------------------------

namespace {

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
    uint64_t chunk = (code - 1) / kAbbrevPerChunk;
    if (chunk > nmore_) {
      AbbrevChunk **p = static_cast<AbbrevChunk **>(realloc(more_, chunk * sizeof(*more_)));
      if (p == nullptr) {
        return nullptr;
      }
      more_ = p;
      while (nmore_ < chunk) {
        more_[nmore_] = static_cast<AbbrevChunk *>(calloc(1, sizeof(AbbrevChunk)));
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
  UnitResult runLines(uint64_t stmt) {
    ReadDebugLine(fp_, e_->debug_line.sh_offset, e_->debug_line.sh_size, stmt, address_, out_);
    return UnitResult::kFound;
  }
  bool holds(uint64_t low, uint64_t high) const { return low <= address_ && address_ <= high; }

  ObjFileEntry *e_;
  FILE *fp_;
  uint64_t address_;
  char *out_;
  AbbrevTable abbrevs_;
  int pass_ = 1;
  // Gap tracking of the current scan.
  bool gapOpen_ = false;
  bool seen_ = false;
  uint64_t highest_ = 0;
  uint64_t gapOffset_ = 0;
  int gapIndex_ = 0;
};

bool UnitScanner::buildAbbrevs(uint64_t abbrevOffset) {
  abbrevs_.reset();
  const Elf64_Shdr &sh = e_->debug_abbrev;
  if (abbrevOffset >= sh.sh_size) {
    DpStkTag("[ERROR D2018]");
    return false;
  }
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
    if (begin == 0 && stop == 0) {
      return UnitResult::kNext;
    }
    if (begin == UINT64_MAX) {  // base address selection
      base = stop;
      continue;
    }
    if (!stmtKnown) {
      continue;
    }
    uint64_t low = begin + base, high = stop + base;
    StorePcRange(&e_->unit_ranges, low, high, stmt);
    if (low < high && holds(low, high)) {
      return runLines(stmt);
    }
  }
}

UnitResult UnitScanner::readUnit(uint64_t off, int idx, uint64_t *next) {
  const Elf64_Shdr &info = e_->debug_info;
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
        stmt = cuStmt;
        stmtKnown = cuStmtKnown;
      }
      if (hasLow && hasHigh) {
        if (stmtKnown) {
          if (pass_ == 1 && isUnit) {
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
        if (isUnit) {
          return UnitResult::kNext;
        }
      } else if (rangesKnown) {
        if (e_->debug_ranges.sh_size == 0) {
          DpStkTag("[ERROR I2152]");
        } else {
          UnitResult r = walkRanges(ranges, cuHasLow ? cuLow : 0, stmtKnown, stmt);
          if (r != UnitResult::kNext) {
            return r;
          }
        }
      }
      if (isUnit && !(hasLow && hasHigh) && pass_ == 1) {
        if (!gapOpen_) {
          gapOpen_ = true;
          gapOffset_ = off;
          gapIndex_ = idx;
        }
        return UnitResult::kNext;
      }
    }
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
    if (pass_ == 2) {
      DpStkTag("[C]");
      return 0;
    }
    e_->all_units_scanned = 1;
    e_->next_unit_offset = off;
    e_->next_unit_index = idx;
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
  if (LookupPcRange(e->unit_ranges, address, &r)) {
    ReadDebugLine(fp, e->debug_line.sh_offset, e->debug_line.sh_size, r->value, address, out);
    return 1;
  }
  UnitScanner scanner(e, fp, address, out);
  return scanner.scan();
}
