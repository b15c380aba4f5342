// Small ELF64 and DWARF writers for the stack reader tests: objects with
// exactly the sections, symbols and debugging entries a case needs.
#pragma once

#include <elf.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kuvtest {

using Bytes = std::vector<uint8_t>;

// Appends values in the file's byte order (little-endian).
struct Buf {
  Bytes b;
  Buf &u8(uint64_t v) { return put(v, 1); }
  Buf &u16(uint64_t v) { return put(v, 2); }
  Buf &u32(uint64_t v) { return put(v, 4); }
  Buf &u64(uint64_t v) { return put(v, 8); }
  // Writes the low n bytes of v, least significant first; for n above 8 the extra bytes are zero,
  // so put(0, sizeof(Elf64_Sym)) appends a zeroed entry. Example: put(0x1234, 2) appends 0x34 then
  // 0x12.
  Buf &put(uint64_t v, int n) {
    for (int i = 0; i < n; i++) {
      b.push_back(i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0);
    }
    return *this;
  }
  // Unsigned LEB128: seven bits per byte, low group first, the high bit set on every byte but the
  // last. Example: 300 gives 0xAC then 0x02; zero still gives one byte because the do-loop body
  // runs once.
  Buf &uleb(uint64_t v) {
    do {
      uint8_t c = v & 0x7f;
      v >>= 7;
      b.push_back(static_cast<uint8_t>(c | (v != 0 ? 0x80 : 0)));
    } while (v != 0);
    return *this;
  }
  Buf &sleb(int64_t v) {
    for (;;) {
      uint8_t c = v & 0x7f;
      v >>= 7;
      // Ends once the rest of the value is only sign bits and bit 6 of the last group already
      // shows that sign, so a reader sign-extends to the same number. Example: -2 gives the single
      // byte 0x7E; 64 needs 0xC0, 0x00, since 0x40 alone would read as negative.
      bool done = (v == 0 && (c & 0x40) == 0) || (v == -1 && (c & 0x40) != 0);
      b.push_back(static_cast<uint8_t>(c | (done ? 0 : 0x80)));
      if (done) {
        return *this;
      }
    }
  }
  Buf &str(const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  Buf &raw(const Bytes &x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  size_t size() const { return b.size(); }
  // Rewrites four existing bytes little-endian; length fields are first written as zero
  // placeholders and patched here once the size is known, and at plus 4 must not pass the end.
  void patch32(size_t at, uint64_t v) {
    for (int i = 0; i < 4; i++) {
      b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
};

struct Section {
  std::string name;
  uint32_t type = SHT_PROGBITS;
  Bytes data;
  uint32_t link = 0;
  uint64_t entsize = 0;
};

struct Symbol {
  std::string name;
  uint64_t value;
  uint64_t size;
  int type = STT_FUNC;
};

// An ELF64 object: the sections in order after the null section, then
// ".symtab"/".strtab" when symbols are given, then ".shstrtab".
class ElfWriter {
 public:
  // Sections keep call order after the null section, so the first one added becomes section index
  // 1, the section every symbol is placed in.
  ElfWriter &section(const std::string &name, const Bytes &data, uint32_t type = SHT_PROGBITS) {
    sections_.push_back(Section{name, type, data, 0, 0});
    return *this;
  }
  ElfWriter &symbol(const std::string &name, uint64_t value, uint64_t size, int type = STT_FUNC) {
    symbols_.push_back(Symbol{name, value, size, type});
    return *this;
  }

  // Builds the file in memory: symbol and string tables if symbols exist, the section name table,
  // each section's contents at an 8-aligned offset after the ELF header, then the header table
  // with the null header first. Members are not changed, so repeated calls give the same bytes.
  Bytes image() const {
    std::vector<Section> secs = sections_;
    if (!symbols_.empty()) {
      Buf strtab, symtab;
      // Offset 0 of a string table is the empty name and symbol 0 is an all-zero entry, so real
      // names start at offset 1 and real symbols at index 1.
      strtab.u8(0);
      symtab.put(0, sizeof(Elf64_Sym));
      for (const Symbol &s : symbols_) {
        // Fields in Elf64_Sym order, 4+1+1+2+8+8 = 24 bytes: name offset, info, other, section
        // index, value, size. Every symbol is global and placed in section 1.
        symtab.u32(strtab.size()).u8(ELF64_ST_INFO(STB_GLOBAL, s.type)).u8(0).u16(1).u64(s.value).u64(s.size);
        strtab.str(s.name);
      }
      // Header index of .strtab: the null header, the secs.size() sections already present, then
      // .symtab. Example: with two sections added, .symtab is index 3 and .strtab index 4 = 2 + 2.
      uint32_t strIndex = static_cast<uint32_t>(secs.size() + 2);  // null section first
      secs.push_back(Section{".symtab", SHT_SYMTAB, symtab.b, strIndex, sizeof(Elf64_Sym)});
      secs.push_back(Section{".strtab", SHT_STRTAB, strtab.b, 0, 0});
    }
    Buf shstr;
    shstr.u8(0);
    std::vector<uint32_t> names;
    for (const Section &s : secs) {
      names.push_back(static_cast<uint32_t>(shstr.size()));
      shstr.str(s.name);
    }
    names.push_back(static_cast<uint32_t>(shstr.size()));
    shstr.str(".shstrtab");
    secs.push_back(Section{".shstrtab", SHT_STRTAB, shstr.b, 0, 0});

    Bytes out(sizeof(Elf64_Ehdr), 0);
    std::vector<uint64_t> offsets;
    for (const Section &s : secs) {
      while (out.size() % 8 != 0) {
        out.push_back(0);
      }
      offsets.push_back(out.size());
      out.insert(out.end(), s.data.begin(), s.data.end());
    }
    while (out.size() % 8 != 0) {
      out.push_back(0);
    }
    Elf64_Ehdr eh{};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shoff = out.size();
    eh.e_shentsize = sizeof(Elf64_Shdr);
    // The count includes the null header, and .shstrtab is last, so its index equals secs.size().
    // Example: one section and no symbols gives e_shnum 3 and e_shstrndx 2.
    eh.e_shnum = static_cast<uint16_t>(secs.size() + 1);
    eh.e_shstrndx = static_cast<uint16_t>(secs.size());
    memcpy(out.data(), &eh, sizeof(eh));
    Elf64_Shdr null{};
    append(out, null);
    for (size_t i = 0; i < secs.size(); i++) {
      Elf64_Shdr sh{};
      sh.sh_name = names[i];
      sh.sh_type = secs[i].type;
      sh.sh_offset = offsets[i];
      sh.sh_size = secs[i].data.size();
      sh.sh_link = secs[i].link;
      sh.sh_entsize = secs[i].entsize;
      sh.sh_addralign = 1;
      append(out, sh);
    }
    return out;
  }

  void write(const std::string &path) const { writeFile(path, image()); }

  // Writes path plus ".tmp" in the same directory and renames it onto path after close() has
  // flushed the stream, so a reader of path sees either the previous file or the whole new one.
  static void writeFile(const std::string &path, const Bytes &data) {
    std::string tmp = path + ".tmp";
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    f.close();
    // A new inode each time: a cached entry must notice the new file.
    rename(tmp.c_str(), path.c_str());
  }

 private:
  template <typename T>
  static void append(Bytes &out, const T &v) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    out.insert(out.end(), p, p + sizeof(v));
  }

  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
};

// DWARF pieces ------------------------------------------------------------------

namespace dw {
constexpr uint64_t TAG_compile_unit = 0x11, TAG_subprogram = 0x2e, TAG_variable = 0x34;
constexpr uint64_t AT_name = 0x03, AT_stmt_list = 0x10, AT_low_pc = 0x11, AT_high_pc = 0x12,
                   AT_ranges = 0x55;
constexpr uint64_t FORM_addr = 0x01, FORM_data4 = 0x06, FORM_data8 = 0x07, FORM_string = 0x08,
                   FORM_strp = 0x0e, FORM_sec_offset = 0x17, FORM_flag_present = 0x19;
}  // namespace dw

// One abbreviation declaration.
struct Abbrev {
  uint64_t code;
  uint64_t tag;
  bool children;
  std::vector<std::pair<uint64_t, uint64_t>> attrs;  // name, form
};

// Each declaration is its code, tag, children byte and (name, form) pairs, closed by a 0,0 pair;
// one more 0 after the last declaration ends the table.
inline Bytes abbrevTable(const std::vector<Abbrev> &decls) {
  Buf a;
  for (const Abbrev &d : decls) {
    a.uleb(d.code).uleb(d.tag).u8(d.children ? 1 : 0);
    for (const auto &p : d.attrs) {
      a.uleb(p.first).uleb(p.second);
    }
    a.uleb(0).uleb(0);
  }
  a.uleb(0);
  return a.b;
}

// A unit of ".debug_info": header (32-bit format) and the given entries.
inline Bytes infoUnit(uint16_t version, uint32_t abbrevOffset, const Bytes &entries, uint8_t addrSize = 8) {
  Buf u;
  // unit_length counts the bytes after itself: 2 for the version, 4 for the abbreviation offset
  // and 1 for the address size, hence 7 plus the entries.
  u.u32(7 + entries.size()).u16(version).u32(abbrevOffset).u8(addrSize).raw(entries);
  return u.b;
}

// A line program: header of the version's layout, then the opcodes.
class LineProgram {
 public:
  static constexpr int kLineBase = -5;
  static constexpr int kLineRange = 14;
  static constexpr int kOpcodeBase = 13;

  // unit_length and header_length start as zero placeholders; headerStart_ is offset 10, just
  // after header_length, where that length starts counting.
  LineProgram(int version, const std::vector<std::string> &files) {
    p_.u32(0).u16(version).u32(0);
    headerStart_ = p_.size();
    p_.u8(1);  // minimum instruction length
    if (version >= 4) {
      p_.u8(1);  // maximum operations per instruction
    }
    p_.u8(1).u8(static_cast<uint8_t>(kLineBase)).u8(kLineRange).u8(kOpcodeBase);
    // One operand count for each standard opcode below kOpcodeBase: 12 entries for opcode base 13.
    for (int n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) {
      p_.u8(n);
    }
    p_.u8(0);  // no include directories
    for (const std::string &f : files) {
      p_.str(f).uleb(0).uleb(0).uleb(0);
    }
    p_.u8(0);
    // header_length lies at offset 6, after the 4-byte unit_length and the 2-byte version, and
    // covers everything from offset 10 to the end of the file table.
    p_.patch32(6, p_.size() - headerStart_);
  }
  LineProgram &setAddress(uint64_t a) {
    p_.u8(0).uleb(9).u8(2).u64(a);
    return *this;
  }
  LineProgram &endSequence() {
    p_.u8(0).uleb(1).u8(1);
    return *this;
  }
  LineProgram &extended(uint8_t sub, const Bytes &args) {
    p_.u8(0).uleb(1 + args.size()).u8(sub).raw(args);
    return *this;
  }
  LineProgram &copy() {
    p_.u8(1);
    return *this;
  }
  LineProgram &advancePc(uint64_t n) {
    p_.u8(2).uleb(n);
    return *this;
  }
  LineProgram &advanceLine(int64_t d) {
    p_.u8(3).sleb(d);
    return *this;
  }
  LineProgram &setFile(uint64_t f) {
    p_.u8(4).uleb(f);
    return *this;
  }
  LineProgram &op(uint8_t opcode) {
    p_.u8(opcode);
    return *this;
  }
  // A row after moving the address and the line.
  LineProgram &special(int addrAdvance, int lineAdvance) {
    // Opcode = (line advance - line base) + line range * address advance + opcode base. Example:
    // address +2, line +1 gives (1 + 5) + 14 * 2 + 13 = 47. The line advance must be in -5..8 and
    // the result must fit in a byte.
    p_.u8(static_cast<uint8_t>((lineAdvance - kLineBase) + kLineRange * addrAdvance + kOpcodeBase));
    return *this;
  }
  Bytes bytes() const {
    // Patches a copy, so more opcodes can still be added afterwards; unit_length counts everything
    // after its own 4 bytes.
    Buf out = p_;
    out.patch32(0, out.size() - 4);
    return out.b;
  }

 private:
  Buf p_;
  size_t headerStart_ = 0;
};

}  // namespace kuvtest
