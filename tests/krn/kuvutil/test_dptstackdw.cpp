// DWARF line lookup on objects written by the test: line programs of each
// version's layout, the row rule for return addresses, unit ranges, range
// lists with base addresses, gaps and the second pass, and damaged input.
#include "krn/kuvutil/dptstackLINdw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krn/kuvutil/dptstackLIN.h"
#include "tests/krn/kuvutil/elfwriter.h"
#include "tests/krn/kuvutil/stktest.h"

using kuvtest::Abbrev;
using kuvtest::Buf;
using kuvtest::Bytes;
using kuvtest::ElfWriter;
using kuvtest::LineProgram;
using kuvtest::TempDir;
namespace dw = kuvtest::dw;

namespace {

// Holds one GetFunctionNameInObj call as strings; tag is whatever error_text held after the call,
// and it stays empty when the call sets none.
struct Lookup {
  std::string name;
  std::string srcpos;
  std::string tag;
  uint64_t start;
};

// The sections of one synthetic object.
struct Dwarf {
  // write() leaves out any section whose bytes are empty, which is how tests build objects that
  // lack info, line, range or string sections.
  Bytes abbrev, info, line, ranges, str;
  // Each pair becomes a symbol named fn0, fn1 and so on, in vector order, so tests can check which
  // function name came from the symbols.
  std::vector<std::pair<uint64_t, uint64_t>> functions;  // start, size
};

// Abbreviation 1: a unit with its own address range; 2: a unit with a range
// list; 3: a function inside a unit; 4: an entry without attributes.
std::vector<Abbrev> standardAbbrevs(uint64_t stmtForm = dw::FORM_sec_offset) {
  // Abbreviation 1 stores high_pc as data8, a size, while abbreviation 3 stores it as an address,
  // an end. Only abbreviation 2 has children. The external flag uses flag_present, so function
  // entries carry no byte for it.
  return {
      {1, dw::TAG_compile_unit, false,
       {{dw::AT_name, dw::FORM_string}, {dw::AT_low_pc, dw::FORM_addr}, {dw::AT_high_pc, dw::FORM_data8},
        {dw::AT_stmt_list, stmtForm}}},
      {2, dw::TAG_compile_unit, true,
       {{dw::AT_name, dw::FORM_strp}, {dw::AT_low_pc, dw::FORM_addr}, {dw::AT_ranges, dw::FORM_sec_offset},
        {dw::AT_stmt_list, stmtForm}}},
      {3, dw::TAG_subprogram, false,
       {{dw::AT_name, dw::FORM_string}, {dw::AT_low_pc, dw::FORM_addr}, {dw::AT_high_pc, dw::FORM_addr},
        {0x3f /* external */, dw::FORM_flag_present}}},
      {4, 0x18 /* unspecified parameters */, false, {}},
  };
}

// A unit entry of abbreviation 1.
Bytes unitWithRange(const std::string &name, uint64_t low, uint64_t size, uint32_t stmt) {
  Buf d;
  // Field order and widths must match abbreviation 1: inline name, 8-byte low address, 8-byte
  // size, then a 4-byte line offset (sec_offset and data4 both take 4 bytes here).
  d.uleb(1).str(name).u64(low).u64(size).u32(stmt);
  return d.b;
}

// A unit entry of abbreviation 2 with its function entries (abbreviation 3).
Bytes unitWithRanges(uint32_t nameOffset, uint64_t low, uint32_t rangesOffset, uint32_t stmt,
                     const std::vector<std::pair<uint64_t, uint64_t>> &functions) {
  Buf d;
  // The name is an offset into .debug_str and the ranges value is an offset into .debug_ranges.
  // Each function's second value is its end address, not its size.
  d.uleb(2).u32(nameOffset).u64(low).u32(rangesOffset).u32(stmt);
  for (const auto &f : functions) {
    d.uleb(3).str("f").u64(f.first).u64(f.second);
    d.uleb(4);
  }
  // Abbreviation 2 declares children, so a zero code must close the child list even when there are
  // no functions.
  d.uleb(0);
  return d.b;
}

class DwarfLookupTest : public ::testing::Test {
 protected:
  // Resetting on both sides means each test starts with no cached object entry, which the
  // unit-scan tests rely on when they check the initial scan state.
  void SetUp() override { ObjCacheReset(); }
  void TearDown() override { ObjCacheReset(); }

  std::string write(const Dwarf &d) {
    ElfWriter w;
    // The .text bytes are filler. Lookups depend only on the symbol addresses and the debug
    // sections.
    w.section(".text", Bytes(16, 0x90));
    auto add = [&w](const char *name, const Bytes &b) {
      if (!b.empty()) {
        w.section(name, b);
      }
    };
    add(".debug_abbrev", d.abbrev);
    add(".debug_info", d.info);
    add(".debug_line", d.line);
    add(".debug_ranges", d.ranges);
    add(".debug_str", d.str);
    int i = 0;
    for (const auto &f : d.functions) {
      w.symbol("fn" + std::to_string(i++), f.first, f.second);
    }
    // serial_ gives each object a new path, so objects written in the same test never share a file
    // name.
    std::string p = dir_ / ("obj" + std::to_string(serial_++));
    w.write(p);
    return p;
  }

  Lookup resolve(const std::string &path, uint64_t address) {
    Lookup r;
    char name[DPSTK_NAME_LEN], srcpos[DPSTK_SRCPOS_LEN];
    // Clearing the buffers and error_text first makes a field the call does not write read back as
    // empty rather than as stale text.
    name[0] = srcpos[0] = '\0';
    error_text[0] = '\0';
    r.start = 0;
    // The return value is ignored. Tests judge the outcome only by name, start, position and tag.
    GetFunctionNameInObj(path.c_str(), 0, address, &r.start, name, srcpos, nullptr);
    r.name = name;
    r.srcpos = srcpos;
    r.tag = error_text;
    return r;
  }

  // One unit over [0x1000, 0x1100) with the given line program.
  std::string singleUnit(const Bytes &line, uint16_t version = 4) {
    Dwarf d;
    // Version 2 gets FORM_data4 for the line offset instead of sec_offset. Either way the stored
    // value is 0, so the unit's line program starts at the beginning of .debug_line.
    d.abbrev = kuvtest::abbrevTable(standardAbbrevs(version == 2 ? dw::FORM_data4 : dw::FORM_sec_offset));
    d.info = kuvtest::infoUnit(version, 0, unitWithRange("a.c", 0x1000, 0x100, 0));
    d.line = line;
    d.functions = {{0x1000, 0x100}};
    return write(d);
  }

  TempDir dir_;
  int serial_ = 0;
};

// Rows: 0x1000 a.c:10, 0x1004 a.c:11, 0x100c a.c:16, 0x1010 b.c:17, end 0x1020.
Bytes sampleProgram(int version) {
  return LineProgram(version, {"a.c", "b.c"})
      .setAddress(0x1000)
      .advanceLine(9)
      .copy()
      .special(4, 1)
      .advancePc(8)
      .advanceLine(5)
      .copy()
      .setFile(2)
      .special(4, 1)
      .advancePc(0x10)
      .endSequence()
      .bytes();
}

TEST_F(DwarfLookupTest, ReturnAddressesGetTheLineOfTheCallInEveryLayout) {
  struct Case {
    uint64_t address;
    const char *srcpos;
  };
  const Case cases[] = {
      {0x1001, "[a.c:10]"}, {0x1004, "[a.c:10]"},  // a row's first byte: the row before
      {0x1005, "[a.c:11]"}, {0x100c, "[a.c:11]"}, {0x100d, "[a.c:16]"},
      {0x1011, "[b.c:17]"}, {0x1020, "[b.c:17]"},  // the sequence's end
  };
  // The info unit's version follows the line program's version, so each layout is read under a
  // matching unit.
  for (int version : {2, 3, 4}) {
    std::string obj = singleUnit(sampleProgram(version), static_cast<uint16_t>(version));
    for (const Case &c : cases) {
      Lookup r = resolve(obj, c.address);
      EXPECT_EQ(r.srcpos, c.srcpos) << "version " << version << " address 0x" << std::hex << c.address;
      EXPECT_EQ(r.name, "fn0");
      EXPECT_EQ(r.start, 0x1000u);
    }
  }
}

TEST_F(DwarfLookupTest, AnAddressPastTheSequencesIsReportedAsNotFound) {
  std::string obj = singleUnit(sampleProgram(4));
  // 0x1080 lies inside the unit and inside fn0's symbol but past the only sequence's end at
  // 0x1020, so no row covers it.
  Lookup r = resolve(obj, 0x1080);
  EXPECT_EQ(r.srcpos, "");
  EXPECT_EQ(r.tag, "[L]");
}

TEST_F(DwarfLookupTest, FileZeroGivesAnEmptyName) {
  std::string obj =
      singleUnit(LineProgram(4, {"a.c"}).setAddress(0x1000).setFile(0).advanceLine(4).copy().advancePc(8).endSequence().bytes());
  EXPECT_EQ(resolve(obj, 0x1004).srcpos, "[:5]");
}

TEST_F(DwarfLookupTest, AFileNumberBeyondTheTableGivesAnEmptyName) {
  std::string obj = singleUnit(
      LineProgram(4, {"a.c"}).setAddress(0x1000).setFile(1000000).advanceLine(4).copy().advancePc(8).endSequence().bytes());
  EXPECT_EQ(resolve(obj, 0x1004).srcpos, "[:5]");
}

TEST_F(DwarfLookupTest, ASequenceInFileOneAfterOneInAnotherFileReportsFileOne) {
  std::string obj = singleUnit(LineProgram(4, {"a.c", "b.c"})
                                   .setAddress(0x1080)
                                   .setFile(2)
                                   .advanceLine(29)
                                   .copy()
                                   .advancePc(0x10)
                                   .endSequence()
                                   .setAddress(0x1000)
                                   .advanceLine(6)
                                   .copy()
                                   .advancePc(0x20)
                                   .endSequence()
                                   .bytes());
  EXPECT_EQ(resolve(obj, 0x1010).srcpos, "[a.c:7]");
  EXPECT_EQ(resolve(obj, 0x1088).srcpos, "[b.c:30]");
}

TEST_F(DwarfLookupTest, UnsupportedOpcodesEndTheLookup) {
  // define file (3): not read
  std::string obj = singleUnit(
      LineProgram(4, {"a.c"}).setAddress(0x1000).extended(3, {'x', 0, 0, 0, 0}).copy().advancePc(8).endSequence().bytes());
  EXPECT_EQ(resolve(obj, 0x1004).tag, "[ERROR I1607]");
  // a vendor extended opcode
  obj = singleUnit(LineProgram(4, {"a.c"}).setAddress(0x1000).extended(0x80, {1, 2}).copy().endSequence().bytes());
  EXPECT_EQ(resolve(obj, 0x1004).tag, "[ERROR I1607]");
  // a standard opcode above those known, below the opcode base
  obj = singleUnit(LineProgram(4, {"a.c"}).setAddress(0x1000).op(12).op(1).copy().bytes());
  // For this case only a non-empty tag and an empty position are checked, not which tag is set.
  Lookup r = resolve(obj, 0x1004);
  EXPECT_NE(r.tag, "");
  EXPECT_EQ(r.srcpos, "");
}

TEST_F(DwarfLookupTest, UnitsOfOtherFormatsAndVersionsAreMarked) {
  Bytes entries = unitWithRange("a.c", 0x1000, 0x100, 0);
  Bytes line = sampleProgram(4);
  struct Case {
    const char *what;
    Bytes info;
  };
  Buf dwarf64;
  // The 64-bit layout is built by hand: an all-ones escape, then a 64-bit length of 11 plus the
  // entries. The 11 is 2 bytes of version, 8 of abbreviation offset and 1 of address size.
  dwarf64.u32(0xFFFFFFFF).u64(11 + entries.size()).u16(4).u64(0).u8(8).raw(entries);
  const Case cases[] = {
      {"64-bit format", dwarf64.b},
      {"version 5", kuvtest::infoUnit(5, 0, entries)},
      {"version 1", kuvtest::infoUnit(1, 0, entries)},
      {"4-byte addresses", kuvtest::infoUnit(4, 0, entries, 4)},
  };
  for (const Case &c : cases) {
    Dwarf d;
    d.abbrev = kuvtest::abbrevTable(standardAbbrevs());
    d.info = c.info;
    d.line = line;
    d.functions = {{0x1000, 0x100}};
    Lookup r = resolve(write(d), 0x1008);
    // Each refused unit still lets the symbol table name the function; only the tag records that
    // the unit was passed over.
    EXPECT_EQ(r.tag, "[F]") << c.what;
    EXPECT_EQ(r.name, "fn0") << c.what;
  }
  // A line program of version 5 under a unit of version 4.
  Buf v5;
  v5.u32(0).u16(5).raw(Bytes(40, 1));
  // The length field excludes itself, so it is patched to the buffer size minus 4 once the body is
  // in place.
  v5.patch32(0, v5.size() - 4);
  EXPECT_EQ(resolve(singleUnit(v5.b), 0x1008).tag, "[F]");
}

TEST_F(DwarfLookupTest, ObjectsWithoutLineSectionsAreMarked) {
  Dwarf d;
  d.functions = {{0x1000, 0x100}};
  // With no debug sections at all the name still comes from the symbols.
  Lookup r = resolve(write(d), 0x1008);
  EXPECT_EQ(r.tag, "[N]");
  EXPECT_EQ(r.name, "fn0");
  d.abbrev = kuvtest::abbrevTable(standardAbbrevs());
  d.info = kuvtest::infoUnit(4, 0, unitWithRange("a.c", 0x1000, 0x100, 0));
  EXPECT_EQ(resolve(write(d), 0x1008).tag, "[N]");  // no .debug_line
}

TEST_F(DwarfLookupTest, AnAddressOfNoFunctionIsMarked) {
  std::string obj = singleUnit(sampleProgram(4));
  // 0x5000 is outside every function symbol, so neither a name nor a position is produced.
  Lookup r = resolve(obj, 0x5000);
  EXPECT_EQ(r.tag, "[T]");
  EXPECT_EQ(r.name, "");
}

// Unit 0 covers [0x1000,0x1100]; unit 1 has only a range list and holds a
// function at [0x2000,0x2100] outside it; unit 2 covers [0x4000,0x4100];
// unit 3 has low address 0x6000 and ranges relative to it.
class UnitScanTest : public DwarfLookupTest {
 protected:
  std::string build() {
    Dwarf d;
    d.abbrev = kuvtest::abbrevTable(standardAbbrevs());
    Buf str;
    // Each string is stored with its terminator, so "u1.c" is at offset 0 and "u3.c" at offset 5,
    // the offsets passed for units 1 and 3.
    str.str("u1.c").str("u3.c");
    d.str = str.b;
    Buf ranges;
    // unit 1: a base selection, then a range relative to it
    ranges.u64(UINT64_MAX).u64(0x3000).u64(0).u64(0x100).u64(0).u64(0);
    // unit 3: relative to the unit's low address 0x6000
    size_t r3 = ranges.size();
    // r3 is 48, the three 16-byte entries of unit 1's list. Unit 3's two pairs become
    // [0x6010,0x6020) and [0x6040,0x6050) once the low address is added.
    ranges.u64(0x10).u64(0x20).u64(0x40).u64(0x50).u64(0).u64(0);
    d.ranges = ranges.b;
    Buf line;
    std::vector<uint32_t> stmt;
    for (int u = 0; u < 4; u++) {
      stmt.push_back(static_cast<uint32_t>(line.size()));
      LineProgram lp(4, {"u" + std::to_string(u) + ".c"});
      for (uint64_t base : {0x1000u, 0x2000u, 0x3000u, 0x4000u, 0x6000u}) {
        lp.setAddress(base).advanceLine(100 * u + 9).copy().advancePc(0x100).endSequence();
      }
      line.raw(lp.bytes());
    }
    d.line = line.b;
    Buf info;
    info.raw(kuvtest::infoUnit(4, 0, unitWithRange("u0.c", 0x1000, 0x100, stmt[0])));
    info.raw(kuvtest::infoUnit(4, 0, unitWithRanges(0, 0, 0, stmt[1], {{0x2000, 0x2100}})));
    info.raw(kuvtest::infoUnit(4, 0, unitWithRange("u2.c", 0x4000, 0x100, stmt[2])));
    info.raw(kuvtest::infoUnit(4, 0, unitWithRanges(5, 0x6000, static_cast<uint32_t>(r3), stmt[3], {})));
    d.info = info.b;
    // fn3 at 0x3400 and fn5 at 0x6000 extend beyond any unit range, which gives tests addresses
    // that a function covers but no unit does.
    d.functions = {{0x1000, 0x100}, {0x2000, 0x100}, {0x3000, 0x100}, {0x3400, 0x400}, {0x4000, 0x100}, {0x6000, 0x100}};
    return write(d);
  }

  ObjFileEntry *entry(const std::string &path) {
    // Finds the cached entry by path so tests can inspect scan state after resolve() has opened
    // the object.
    for (int i = 0; i < num_obj_files; i++) {
      if (path == objfile_list[i].path) {
        return &objfile_list[i];
      }
    }
    return nullptr;
  }
};

TEST_F(UnitScanTest, UnitRangesComeFromAddressesAndRangeListsWithTheirBase) {
  std::string obj = build();
  EXPECT_EQ(resolve(obj, 0x1010).srcpos, "[u0.c:10]");
  EXPECT_EQ(resolve(obj, 0x3010).srcpos, "[u1.c:110]");  // base selection entry applied
  EXPECT_EQ(resolve(obj, 0x4010).srcpos, "[u2.c:210]");
  // 0x6018 looks at 0x6017, inside [0x6010,0x6020); 0x6048 looks at 0x6047, inside
  // [0x6040,0x6050).
  EXPECT_EQ(resolve(obj, 0x6018).srcpos, "[u3.c:310]");  // unit base 0x6000 added
  EXPECT_EQ(resolve(obj, 0x6048).srcpos, "[u3.c:310]");
  ObjFileEntry *e = entry(obj);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->all_units_scanned, 0);
  // 0x6080 lies in fn5 but outside every unit range, so the scan has to walk every unit before
  // giving up.
  EXPECT_EQ(resolve(obj, 0x6080).tag, "[C]");
  EXPECT_EQ(e->all_units_scanned, 1);
  PcRange *r;
  ASSERT_EQ(LookupPcRange(e->unit_ranges, 0x3050, &r), 1);
  EXPECT_EQ(r->start, 0x3000u);
  EXPECT_EQ(r->end, 0x3100u);
  // 0x6030 falls between unit 3's two ranges and is not found, so each range-list pair is stored
  // on its own rather than as one span.
  EXPECT_EQ(LookupPcRange(e->unit_ranges, 0x6030, &r), 0);
}

TEST_F(UnitScanTest, TheFirstPassResumesWhereTheLastLookupStopped) {
  std::string obj = build();
  EXPECT_EQ(resolve(obj, 0x1010).srcpos, "[u0.c:10]");
  ObjFileEntry *e = entry(obj);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->all_units_scanned, 0);
  // A hit stops the walk early: next_unit_index stays 0 after unit 0 answered and becomes 2 after
  // unit 2 answered, and all_units_scanned stays 0 both times.
  EXPECT_EQ(e->next_unit_index, 0);
  EXPECT_EQ(resolve(obj, 0x4010).srcpos, "[u2.c:210]");
  EXPECT_EQ(e->all_units_scanned, 0);
  EXPECT_EQ(e->next_unit_index, 2);
}

TEST_F(UnitScanTest, AFunctionOutsideItsUnitsRangesIsFoundInTheSecondPass) {
  std::string obj = build();
  // Unit 1's ranges cover only [0x3000,0x3100), so the first pass cannot place 0x2010. The
  // function entry at [0x2000,0x2100) inside unit 1 supplies it.
  EXPECT_EQ(resolve(obj, 0x2010).srcpos, "[u1.c:110]");
  ObjFileEntry *e = entry(obj);
  ASSERT_NE(e, nullptr);
  PcRangeGap *g;
  // The lookup leaves a gap record over 0x2010 spanning 0x1101 to 0x3FFF, with first_unit 1.
  ASSERT_EQ(LookupPcRangeGap(e->gaps, 0x2010, &g), 1);
  EXPECT_EQ(g->low, 0x1101u);
  EXPECT_EQ(g->high, 0x3FFFu);
  EXPECT_EQ(g->first_unit, 1);
  // The function's range is known now.
  PcRange *r;
  ASSERT_EQ(LookupPcRange(e->unit_ranges, 0x2050, &r), 1);
  EXPECT_EQ(resolve(obj, 0x2050).srcpos, "[u1.c:110]");
  // A miss in the gap walks the units once; later misses start behind them.
  EXPECT_EQ(resolve(obj, 0x3500).tag, "[C]");
  // 4 is the number of units build() writes, and unit_offset equal to the size of .debug_info puts
  // the next start at the end of that section.
  EXPECT_EQ(g->first_unit, 4);
  EXPECT_EQ(g->unit_offset, e->debug_info.sh_size);
  EXPECT_EQ(resolve(obj, 0x3600).tag, "[C]");
}

// ---- damaged input ---------------------------------------------------------------------

TEST_F(DwarfLookupTest, DamagedUnitsAndTablesGiveTheirTags) {
  struct Case {
    const char *what;
    std::vector<Abbrev> abbrevs;
    Bytes info;
    const char *tag;
  };
  std::vector<std::pair<uint64_t, uint64_t>> many;
  for (int i = 0; i < 20; i++) {
    // Each pair is an attribute number from 0x40 upward with FORM_data4, giving one abbreviation
    // with twenty attributes.
    many.push_back({0x40 + static_cast<uint64_t>(i), dw::FORM_data4});
  }
  Bytes unit = unitWithRange("a.c", 0x1000, 0x100, 0);
  Buf longUnit;
  // The stated length of 0x7FFFFFF0 is far beyond the few bytes that actually follow.
  longUnit.u32(0x7FFFFFF0).u16(4).u32(0).u8(8).raw(unit);
  Buf unknownForm;
  unknownForm.uleb(5).u32(0);
  Buf undeclared;
  // Codes 1 to 4 are declared, so 9 is unknown; 500 and a 2^40 code test larger values against the
  // table.
  undeclared.uleb(9).raw(unit);
  Buf farCode;
  farCode.uleb(500).raw(unit);
  const Case cases[] = {
      {"twenty attributes", {{1, dw::TAG_compile_unit, false, many}}, kuvtest::infoUnit(4, 0, unit), "[ERROR I1406]"},
      {"unknown form", {{5, dw::TAG_compile_unit, false, {{dw::AT_name, 0x1f01}}}},
       kuvtest::infoUnit(4, 0, unknownForm.b), "[ERROR I2069]"},
      {"abbreviations beyond their section", standardAbbrevs(), kuvtest::infoUnit(4, 100000, unit),
       "[ERROR D2018]"},
      {"unit longer than its section", standardAbbrevs(), longUnit.b, "[ERROR D1989]"},
      {"undeclared code", standardAbbrevs(), kuvtest::infoUnit(4, 0, undeclared.b), "[ERROR I2076]"},
      {"code beyond the table", standardAbbrevs(), kuvtest::infoUnit(4, 0, farCode.b), "[ERROR I2048]"},
      {"huge abbreviation code", {{UINT64_C(1) << 40, dw::TAG_compile_unit, false, {}}},
       kuvtest::infoUnit(4, 0, unit), "[ERROR I1344]"},
  };
  for (const Case &c : cases) {
    Dwarf d;
    d.abbrev = kuvtest::abbrevTable(c.abbrevs);
    d.info = c.info;
    d.line = sampleProgram(4);
    d.functions = {{0x1000, 0x100}};
    Lookup r = resolve(write(d), 0x1008);
    // Every damaged case must leave the position empty while the symbol still names fn0.
    EXPECT_EQ(r.tag, c.tag) << c.what;
    EXPECT_EQ(r.srcpos, "") << c.what;
    EXPECT_EQ(r.name, "fn0") << c.what;
  }
}

TEST_F(DwarfLookupTest, DamagedLineHeadersGiveTheirTags) {
  auto header = [](int opcodeBase, int lineRange, uint32_t headerLength) {
    Buf h;
    // Fields in version 4 order: header length, minimum instruction length, maximum operations,
    // default is_stmt, line base -5, line range, opcode base. Thirty zero bytes pad the header.
    h.u32(0).u16(4).u32(headerLength).u8(1).u8(1).u8(1).u8(static_cast<uint8_t>(-5)).u8(lineRange).u8(opcodeBase);
    h.raw(Bytes(30, 0));
    h.patch32(0, h.size() - 4);
    return h.b;
  };
  EXPECT_EQ(resolve(singleUnit(header(0, 14, 20)), 0x1008).tag, "[ERROR I1498]");
  // A zero line range would leave special opcodes nothing to divide by, so it is rejected like a
  // zero opcode base.
  EXPECT_EQ(resolve(singleUnit(header(13, 0, 20)), 0x1008).tag, "[ERROR I1498]");
  EXPECT_EQ(resolve(singleUnit(header(13, 14, 0x7FFFFFFF)), 0x1008).tag, "[ERROR D1481]");
  Bytes longer = sampleProgram(4);
  // Rewriting the first two bytes of the unit length makes the stated length exceed the section.
  longer[0] = 0xF0;
  longer[1] = 0xFF;
  EXPECT_EQ(resolve(singleUnit(longer), 0x1008).tag, "[ERROR D1473]");
}

// The decoded program kept with the entry answers every address as reading
// the program from the file does, tag included: sequences in several files
// and orders, a second start address inside a sequence, rows that go back,
// file numbers past the table, a program that ends without its sequence
// end, and damage (which the reading path then handles).
TEST_F(DwarfLookupTest, TheHeldProgramAnswersEveryAddressAsTheFileDoes) {
  const std::vector<Bytes> programs = {
      sampleProgram(2),
      sampleProgram(4),
      LineProgram(4, {"a.c", "b.c", "c.c"})
          .setAddress(0x1080).advanceLine(40).copy().special(6, 2).setFile(3).special(3, -1).advancePc(5)
          .endSequence()
          .setAddress(0x1000).setFile(2).advanceLine(6).copy().special(0, 1).special(9, 3).setAddress(0x1040)
          .special(2, 1).setFile(9).special(4, 2).advancePc(0x20).endSequence()
          .setAddress(0x1030).advanceLine(99).copy().special(1, -5).setFile(0).special(2, 1).endSequence()
          .bytes(),
      LineProgram(3, {"a.c"}).setAddress(0x1010).advanceLine(3).copy().special(4, 1).special(4, 1).bytes(),
      LineProgram(4, {"a.c"}).setAddress(0x1000).copy().op(12).op(1).copy().special(8, 1).endSequence().bytes(),
      LineProgram(4, {"a.c"}).setAddress(0x1000).copy().extended(0x80, {1, 2}).special(8, 1).endSequence().bytes(),
  };
  for (size_t i = 0; i < programs.size(); i++) {
    std::string obj = singleUnit(programs[i], i == 0 ? 2 : 4);
    // The first lookup opens the object and finds its line sections, so OpenObj then returns an
    // entry whose debug_line is set.
    resolve(obj, 0x1001);  // finds the line sections
    ObjFileEntry *e = OpenObj(obj.c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->debug_line.sh_size, 0u);
    // The sweep runs from below the unit start to past the last sequence end, so misses as well as
    // hits must agree.
    for (uint64_t a = 0xFF0; a <= 0x10B0; a++) {
      char read[DPSTK_SRCPOS_LEN], held[DPSTK_SRCPOS_LEN];
      // error_text is cleared before each reader so that each tag belongs to that reader alone.
      error_text[0] = '\0';
      int r1 = ReadDebugLine(e->obj_fp, e->debug_line.sh_offset, e->debug_line.sh_size, 0, a, read);
      std::string readTag = error_text;
      error_text[0] = '\0';
      int r2 = ReadDebugLineHeld(e, e->obj_fp, 0, a, held);
      ASSERT_EQ(std::string(held), std::string(read)) << "program " << i << " address 0x" << std::hex << a;
      ASSERT_EQ(std::string(error_text), readTag) << "program " << i << " address 0x" << std::hex << a;
      ASSERT_EQ(r2, r1);
    }
    CloseObj(e);
  }
}

TEST(Leb128Test, ValuesSignsAndOverlongNumbers) {
  TempDir dir;
  Buf b;
  // 624485 lies between 2^14 and 2^21, so it takes 3 bytes; 0x7f read as signed is -1, because its
  // sign bit 0x40 is set.
  b.uleb(624485).sleb(-123456).uleb(UINT64_MAX).sleb(INT64_MIN).u8(0x7f);
  // Forty continuation bytes with no terminator make the next unsigned read run out.
  b.raw(Bytes(40, 0x80));
  std::string p = dir / "leb";
  ElfWriter::writeFile(p, b.b);
  FILE *fp = fopen(p.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  uint64_t u;
  int64_t s;
  int len, pos = 0;
  ASSERT_EQ(ReadUleb128AtPos(fp, &u, pos, &len), 1);
  EXPECT_EQ(u, 624485u);
  EXPECT_EQ(len, 3);
  pos += len;
  ASSERT_EQ(ReadSleb128AtPos(fp, &s, pos, &len), 1);
  EXPECT_EQ(s, -123456);
  pos += len;
  ASSERT_EQ(ReadUleb128AtPos(fp, &u, pos, &len), 1);
  EXPECT_EQ(u, UINT64_MAX);
  pos += len;
  ASSERT_EQ(ReadSleb128AtPos(fp, &s, pos, &len), 1);
  EXPECT_EQ(s, INT64_MIN);
  pos += len;
  ASSERT_EQ(ReadSleb128AtPos(fp, &s, pos, &len), 1);
  EXPECT_EQ(s, -1);
  pos += len;
  EXPECT_EQ(ReadUleb128AtPos(fp, &u, pos, &len), 0);  // never ends
  EXPECT_STREQ(error_text, "[ERROR I761]");
  // Position 100000 lies past the end of the short file.
  EXPECT_EQ(ReadSleb128AtPos(fp, &s, 100000, &len), 0);
  EXPECT_STREQ(error_text, "[ERROR I782]");
  fclose(fp);
}

}  // namespace
