// Object file cache, ELF readers, debug links and address range lists.
#include "krn/kuvutil/dptstackLINobj.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "flat/kuvcoding.h"
#include "krn/ha/haxxcrc32.h"
#include "tests/krn/kuvutil/elfwriter.h"
#include "tests/krn/kuvutil/stktest.h"

using kuvtest::Buf;
using kuvtest::ElfWriter;
using kuvtest::TempDir;

namespace {

// ---- range lists -----------------------------------------------------------------

class PcRangeListTest : public ::testing::Test {
 protected:
  void TearDown() override { CleanPcRangeList(list_); }

  uint64_t lookup(uint64_t address) {
    PcRange *r = nullptr;
    return LookupPcRange(list_, address, &r) ? r->value : UINT64_MAX;
  }

  // Every block sorted and within size, blocks in order.
  void expectOrdered() {
    uint64_t prevStart = 0;
    bool first = true;
    for (uint64_t b = 0; b < list_->nblocks; b++) {
      const PcRangeBlock *blk = list_->blocks[b];
      ASSERT_GT(blk->count, 0u);
      ASSERT_LE(blk->count, static_cast<uint64_t>(PC_RANGE_BLOCK_SIZE));
      for (uint64_t i = 0; i < blk->count; i++) {
        if (!first) {
          ASSERT_LT(prevStart, blk->range[i].start) << "block " << b << " entry " << i;
        }
        prevStart = blk->range[i].start;
        first = false;
      }
    }
  }

  PcRangeList *list_ = nullptr;
};

// Storing [100,200] and then [200,300], both with value 7, leaves a single entry [100,300]. The
// later [150,160] with value 9 lies inside that entry, so the count stays at one and 150 still
// maps to 7.
TEST_F(PcRangeListTest, AdjacentRangesWithTheSameValueMergeAndContainedOnesChangeNothing) {
  StorePcRange(&list_, 100, 200, 7);
  StorePcRange(&list_, 200, 300, 7);
  ASSERT_EQ(list_->nblocks, 1u);
  ASSERT_EQ(list_->blocks[0]->count, 1u);
  EXPECT_EQ(list_->blocks[0]->range[0].start, 100u);
  EXPECT_EQ(list_->blocks[0]->range[0].end, 300u);
  StorePcRange(&list_, 150, 160, 9);
  EXPECT_EQ(list_->blocks[0]->count, 1u);
  EXPECT_EQ(lookup(150), 7u);
  EXPECT_EQ(lookup(300), 7u);  // the end is part of the range
  EXPECT_EQ(lookup(99), UINT64_MAX);
  EXPECT_EQ(lookup(301), UINT64_MAX);
}

TEST_F(PcRangeListTest, EmptyAndTurnedRangesAreNotStored) {
  // A zero-length range and a range whose end is below its start are both dropped before anything
  // is allocated, so list_ stays null.
  StorePcRange(&list_, 100, 100, 1);
  EXPECT_EQ(list_, nullptr);
  StorePcRange(&list_, 200, 100, 1);
  EXPECT_EQ(list_, nullptr);
  PcRange *r;
  // A lookup on a null list reports not found with 0.
  EXPECT_EQ(LookupPcRange(nullptr, 5, &r), 0);
}

// The starts are 0, 10, …, 5000. The first block fills at 500 entries, so range 500, which is
// [5000,5005], goes alone into a second block. 5003 falls in that range, and 4993 falls in
// [4990,4995], whose value is 499.
TEST_F(PcRangeListTest, TheFiveHundredAndFirstAscendingRangeOpensASecondBlock) {
  for (uint64_t i = 0; i < 501; i++) {
    StorePcRange(&list_, i * 10, i * 10 + 5, i);
  }
  ASSERT_EQ(list_->nblocks, 2u);
  EXPECT_EQ(list_->blocks[0]->count, 500u);
  EXPECT_EQ(list_->blocks[1]->count, 1u);
  EXPECT_EQ(list_->blocks[1]->range[0].start, 5000u);
  EXPECT_EQ(lookup(5003), 500u);
  EXPECT_EQ(lookup(4993), 499u);
}

// The two ranges have different values, so they do not merge, and both include 200. The lower
// range must win there, while 201 already belongs to the next range.
TEST_F(PcRangeListTest, AReturnAddressAtAFunctionsEndBelongsToThatFunction) {
  StorePcRange(&list_, 100, 200, 1);
  StorePcRange(&list_, 200, 300, 2);
  EXPECT_EQ(lookup(200), 1u);
  EXPECT_EQ(lookup(201), 2u);
  EXPECT_EQ(lookup(300), 2u);
}

// Ranges are 2 wide at a step of 4, with distinct values, so none merge. That gives 101 full
// blocks plus one entry in block 102, which pushes the block pointer array past
// PC_RANGE_FIRST_BLOCKS. Lookups sample every 997th midpoint and the very last end.
TEST_F(PcRangeListTest, TheBlockArrayGrowsPastItsFirstHundredBlocks) {
  const uint64_t n = 101 * PC_RANGE_BLOCK_SIZE + 1;
  for (uint64_t i = 0; i < n; i++) {
    StorePcRange(&list_, i * 4, i * 4 + 2, i);
  }
  EXPECT_GT(list_->capacity, static_cast<uint64_t>(PC_RANGE_FIRST_BLOCKS));
  EXPECT_EQ(list_->nblocks, 102u);
  for (uint64_t i = 0; i < n; i += 997) {
    EXPECT_EQ(lookup(i * 4 + 1), i);
  }
  EXPECT_EQ(lookup((n - 1) * 4 + 2), n - 1);
}

// Ranges in any order end up sorted, spilled and split across blocks, and
// each is found again at its start, inside and at its end.
TEST_F(PcRangeListTest, RangesStoredInAnyOrderAreAllFound) {
  // Each seed starts from an empty list. list_ is set to null after cleaning so that the next
  // store allocates afresh and TearDown does not clean the same list twice.
  for (unsigned seed : {1u, 2u, 3u}) {
    CleanPcRangeList(list_);
    list_ = nullptr;
    std::vector<uint64_t> starts;
    for (uint64_t i = 0; i < 4000; i++) {
      // Starts are 16 apart and ranges are 9 wide, so no two ranges touch or merge. s + 12 always
      // lands in a gap, and each value equals its start, so a hit can be checked directly.
      starts.push_back(1000 + i * 16);
    }
    std::mt19937 rng(seed);
    // Partly sorted runs, as symbol tables come, then shuffled tails.
    std::shuffle(starts.begin() + 1000, starts.end(), rng);
    for (uint64_t s : starts) {
      StorePcRange(&list_, s, s + 9, s);
    }
    expectOrdered();
    uint64_t total = 0;
    for (uint64_t b = 0; b < list_->nblocks; b++) {
      total += list_->blocks[b]->count;
    }
    // A total equal to the number stored shows that no range was lost or merged while blocks were
    // split.
    EXPECT_EQ(total, starts.size()) << "seed " << seed;
    for (uint64_t s : starts) {
      ASSERT_EQ(lookup(s), s);
      ASSERT_EQ(lookup(s + 4), s);
      ASSERT_EQ(lookup(s + 9), s);
      ASSERT_EQ(lookup(s + 12), UINT64_MAX);
    }
  }
}

TEST_F(PcRangeListTest, OverlappingRangesAreDroppedOrWidened) {
  StorePcRange(&list_, 100, 200, 1);
  StorePcRange(&list_, 150, 250, 2);  // starts inside the last range: dropped
  // 240 lies only in the dropped [150,250], so it is not found.
  EXPECT_EQ(lookup(240), UINT64_MAX);
  StorePcRange(&list_, 100, 260, 3);  // same start, longer: takes end and value
  EXPECT_EQ(lookup(240), 3u);
  StorePcRange(&list_, 100, 120, 4);  // same start, shorter: nothing changes
  EXPECT_EQ(lookup(110), 3u);
}

// ---- gaps ------------------------------------------------------------------------

TEST(PcRangeGapTest, GapsAreKeptInAscendingOrderAcrossBlocks) {
  // The gap chain starts null. StorePcRangeGap allocates the first block and links any further
  // block through next.
  PcRangeGapBlock *gaps = nullptr;
  for (int i = 0; i < 150; i++) {
    // Gap i covers [1000i+10, 1000i+500], with first_unit i and unit_offset 77i. The first block
    // holds 100 of these, and the other 50 go into the next one.
    StorePcRangeGap(&gaps, 1000 * i + 10, 1000 * i + 500, i, 77 * i);
  }
  StorePcRangeGap(&gaps, 20, 30, 999, 0);  // below the last one: dropped
  ASSERT_NE(gaps, nullptr);
  ASSERT_NE(gaps->next, nullptr);
  EXPECT_EQ(gaps->count, 100u);
  EXPECT_EQ(gaps->next->count, 50u);
  PcRangeGap *g = nullptr;
  ASSERT_EQ(LookupPcRangeGap(gaps, 10, &g), 1);
  EXPECT_EQ(g->first_unit, 0);
  // 120500 is the end of gap 120, so ends count as inside. 120501 falls between two gaps, 5 lies
  // below the first gap, and 200000 lies beyond the last gap, which ends at 149500.
  ASSERT_EQ(LookupPcRangeGap(gaps, 120500, &g), 1);
  EXPECT_EQ(g->first_unit, 120);
  EXPECT_EQ(g->unit_offset, 77u * 120);
  EXPECT_EQ(LookupPcRangeGap(gaps, 120501, &g), 0);
  EXPECT_EQ(LookupPcRangeGap(gaps, 5, &g), 0);
  EXPECT_EQ(LookupPcRangeGap(gaps, 200000, &g), 0);
  EXPECT_EQ(LookupPcRangeGap(nullptr, 10, &g), 0);
  CleanPcRangeGaps(gaps);
}

// ---- readers ---------------------------------------------------------------------

class ObjReaderTest : public ::testing::Test {
 protected:
  // Writes content to a file in the temp directory, opens it for reading and keeps the handle so
  // that TearDown closes it.
  FILE *open(const std::string &name, const std::string &content) {
    std::string p = dir_ / name;
    kuvtest::writeText(p, content);
    FILE *fp = fopen(p.c_str(), "r");
    files_.push_back(fp);
    return fp;
  }
  void TearDown() override {
    for (FILE *f : files_) {
      fclose(f);
    }
  }
  TempDir dir_;
  std::vector<FILE *> files_;
};

TEST_F(ObjReaderTest, StringsAreCutToTheBufferAndFailAtTheFilesEnd) {
  // The 11 bytes are "hello", a NUL, and then "world" with no terminator.
  FILE *fp = open("s", std::string("hello\0world", 11));
  char buf[16];
  ASSERT_EQ(ReadStringAtPos(fp, buf, 0, sizeof(buf)), 1);
  EXPECT_STREQ(buf, "hello");
  // A size of 3 at offset 1 leaves room for two characters plus the terminator, which gives "el".
  ASSERT_EQ(ReadStringAtPos(fp, buf, 1, 3), 1);
  EXPECT_STREQ(buf, "el");
  // The 'x' shows that a size of 1 still writes the terminator, so the result is the empty string.
  buf[0] = 'x';
  ASSERT_EQ(ReadStringAtPos(fp, buf, 0, 1), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ReadStringAtPos(fp, buf, 6, sizeof(buf)), 0);  // "world" has no terminator
  // A position of UINT64_MAX fails instead of wrapping around.
  EXPECT_EQ(ReadStringAtPos(fp, buf, UINT64_MAX, sizeof(buf)), 0);
}

TEST_F(ObjReaderTest, ReadsBeyondTheFileFailWithTheirTags) {
  FILE *fp = open("b", "abcd");
  char buf[8];
  ASSERT_EQ(ReadBytesAtPos(fp, buf, 1, 3), 1);
  EXPECT_EQ(std::string(buf, 3), "bcd");
  // Both failing reads are checked against their exact tags in error_text. One read runs past the
  // 4-byte end, and the other starts at an offset next to UINT64_MAX.
  EXPECT_EQ(ReadBytesAtPos(fp, buf, 2, 8), 0);
  EXPECT_STREQ(error_text, "[ERROR I708]");
  EXPECT_EQ(ReadBytesAtPos(fp, buf, UINT64_MAX - 1, 1), 0);
  EXPECT_STREQ(error_text, "[ERROR I707]");
  // The sum would overflow 64 bits, and the result is INT64_MAX rather than a wrapped value. A sum
  // that fits is returned as it is.
  EXPECT_EQ(DpStkOffAdd(UINT64_MAX - 5, 10), static_cast<uint64_t>(INT64_MAX));
  EXPECT_EQ(DpStkOffAdd(5, 10), 15u);
}

TEST_F(ObjReaderTest, OnlySixtyFourBitLittleEndianElfFilesAreUsable) {
  Elf64_Ehdr eh;
  Elf64_Shdr shstr;
  // error_text is cleared first, which shows that a file without the ELF magic fails without
  // leaving a tag.
  error_text[0] = '\0';
  EXPECT_EQ(ReadElfHeader(open("text", std::string(100, 'x')), &eh, &shstr), 0);
  EXPECT_STREQ(error_text, "");
  // The literal is split so that "\x7f" stays one byte; written together, the hex escape would
  // also take in the E. These 4 bytes carry the magic but hold no full header, so the read fails
  // with a tag.
  EXPECT_EQ(ReadElfHeader(open("short", "\x7f" "ELF"), &eh, &shstr), 0);
  EXPECT_STREQ(error_text, "[ERROR I798]");

  // A minimal valid image with one .text section. shstr receives the header of the section-name
  // string table.
  kuvtest::Bytes img = ElfWriter().section(".text", {1, 2, 3}).image();
  std::string good(img.begin(), img.end());
  EXPECT_EQ(ReadElfHeader(open("good", good), &eh, &shstr), 1);
  EXPECT_EQ(shstr.sh_type, static_cast<uint32_t>(SHT_STRTAB));
  std::string cls32 = good;
  cls32[EI_CLASS] = ELFCLASS32;
  EXPECT_EQ(ReadElfHeader(open("c32", cls32), &eh, &shstr), 0);
  std::string noNames = good;
  // e_shstrndx is zeroed in both of its bytes. The file is still accepted, but shstr comes back
  // with size 0.
  noNames[offsetof(Elf64_Ehdr, e_shstrndx)] = 0;
  noNames[offsetof(Elf64_Ehdr, e_shstrndx) + 1] = 0;
  EXPECT_EQ(ReadElfHeader(open("nonames", noNames), &eh, &shstr), 1);
  EXPECT_EQ(shstr.sh_size, 0u);
}

// ---- the cache -------------------------------------------------------------------

class ObjCacheTest : public ::testing::Test {
 protected:
  // Resetting on both sides means each test starts with an empty cache and leaves none behind.
  void SetUp() override { ObjCacheReset(); }
  void TearDown() override { ObjCacheReset(); }

  // Writes an ELF file named after the object, with 16 bytes of 0x90 in .text and one symbol
  // fn_<name> at symbolAt, and returns its path.
  std::string object(const std::string &name, uint64_t symbolAt = 0x1000) {
    std::string p = dir_ / name;
    ElfWriter().section(".text", kuvtest::Bytes(16, 0x90)).symbol("fn_" + name, symbolAt, 16).write(p);
    return p;
  }

  TempDir dir_;
};

// Sixteen distinct objects are opened and closed once each. The test requires the first fourteen
// paths in slots 0–13, parsed and closed, and the sixteenth path in slot 14. A full cache
// therefore reuses its last slot, and the earlier entries keep their place.
TEST_F(ObjCacheTest, TheSixteenthObjectReplacesTheFifteenthEntry) {
  std::vector<std::string> paths;
  for (int i = 0; i < 16; i++) {
    paths.push_back(object("o" + std::to_string(i)));
  }
  for (const std::string &p : paths) {
    ObjFileEntry *e = OpenObj(p.c_str(), nullptr);
    ASSERT_NE(e, nullptr) << p;
    CloseObj(e);
  }
  ASSERT_EQ(num_obj_files, OBJ_FILE_CACHE_SIZE);
  for (int i = 0; i < 14; i++) {
    EXPECT_EQ(objfile_list[i].path, paths[i]);
    EXPECT_EQ(objfile_list[i].parse_state, OBJ_LINES_IN_OBJECT);
    EXPECT_EQ(objfile_list[i].open_state, OBJ_CLOSED);
  }
  EXPECT_EQ(objfile_list[14].path, paths[15]);
  // The first fourteen are not read again.
  uint64_t parses = obj_cache_stats.parses;
  for (int i = 0; i < 14; i++) {
    CloseObj(OpenObj(paths[i].c_str(), nullptr));
  }
  EXPECT_EQ(obj_cache_stats.parses, parses);
}

// A symbol range is stored on the entry, and then a different file is written at the same path.
// Reopening must parse once more and start with empty sym_ranges, so data from the old file does
// not survive.
TEST_F(ObjCacheTest, AnotherFileAtACachedPathIsReadAnew) {
  std::string p = object("o", 0x1000);
  ObjFileEntry *e = OpenObj(p.c_str(), nullptr);
  ASSERT_NE(e, nullptr);
  StorePcRange(&e->sym_ranges, 0x1000, 0x1010, 1);
  CloseObj(e);
  uint64_t parses = obj_cache_stats.parses;
  object("o", 0x2000);  // a new file under the same name
  e = OpenObj(p.c_str(), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(obj_cache_stats.parses, parses + 1);
  EXPECT_EQ(e->sym_ranges, nullptr);
  CloseObj(e);
}

// Four rejections: text long enough to hold a header, a missing path, an empty path, and a path
// longer than DPSTK_PATH_LEN.
TEST_F(ObjCacheTest, FilesThatAreNoObjectsGiveNoEntry) {
  std::string text = dir_ / "text";
  kuvtest::writeText(text, "not an object file at all, but long enough to hold a header......");
  EXPECT_EQ(OpenObj(text.c_str(), nullptr), nullptr);
  EXPECT_EQ(OpenObj((dir_ / "missing").c_str(), nullptr), nullptr);
  EXPECT_EQ(OpenObj("", nullptr), nullptr);
  EXPECT_EQ(OpenObj(std::string(DPSTK_PATH_LEN + 10, 'a').c_str(), nullptr), nullptr);
}

// ---- debug links -----------------------------------------------------------------

uint32_t crcOf(const kuvtest::Bytes &data) {
  // Runs the whole buffer through haCRC32 and reads the four output bytes as a big-endian number.
  HA_CRC32_CTX ctx;
  haCRC32Init(&ctx);
  haCRC32Update(&ctx, data.data(), static_cast<unsigned int>(data.size()));
  unsigned char out[4];
  haCRC32Final(&ctx, out);
  return KuvGetBe32(out);
}

// Builds a note with name size 4, descriptor size 8, type NT_GNU_BUILD_ID and the name "GNU",
// followed by eight copies of fill. Build ids therefore differ only by the fill byte.
kuvtest::Bytes buildIdNote(uint8_t fill) {
  Buf n;
  n.u32(4).u32(8).u32(NT_GNU_BUILD_ID).str("GNU");
  for (int i = 0; i < 8; i++) {
    n.u8(fill);
  }
  return n.b;
}

class DebugLinkTest : public ObjCacheTest {
 protected:
  // A debug file image (ELF, with the given build id) and its checksum.
  kuvtest::Bytes debugImage(uint8_t idFill) {
    // The debug image carries the given build id and a one-byte .debug_info section.
    return ElfWriter().section(".note.gnu.build-id", buildIdNote(idFill), SHT_NOTE).section(".debug_info", {0}).image();
  }

  // The object: build id 0xAA, a link to `name` with checksum `crc`.
  std::string linkedObject(const std::string &name, uint32_t crc) {
    // The linked name is padded with zero bytes to a multiple of 4 before the checksum, as a
    // .gnu_debuglink section is laid out.
    Buf link;
    link.str(name);
    while (link.size() % 4 != 0) {
      link.u8(0);
    }
    link.u32(crc);
    // Each call rewrites the same libobj.so in dir_, replacing any earlier object.
    std::string p = dir_ / "libobj.so";
    ElfWriter()
        .section(".note.gnu.build-id", buildIdNote(0xAA), SHT_NOTE)
        .section(".gnu_debuglink", link.b)
        .symbol("fn", 0x1000, 16)
        .write(p);
    return p;
  }

  // Clears error_text, then opens and closes p. It returns the entry's parse_state, or -1 when
  // OpenObj gives no entry, and leaves any tag in error_text for the caller to check.
  int stateOf(const std::string &p) {
    error_text[0] = '\0';
    ObjFileEntry *e = OpenObj(p.c_str(), nullptr);
    if (e == nullptr) {
      return -1;
    }
    int state = e->parse_state;
    CloseObj(e);
    return state;
  }
};

TEST_F(DebugLinkTest, ADebugFileWithTheLinksChecksumIsUsedFromTheObjectsDirectories) {
  kuvtest::Bytes dbg = debugImage(0x55);  // other build id: only the checksum vouches
  std::string obj = linkedObject("obj.debug", crcOf(dbg));
  ElfWriter::writeFile(dir_ / "obj.debug", dbg);
  EXPECT_EQ(stateOf(obj), OBJ_LINES_IN_DEBUG);
  // Checked once: a second use of the same file trusts it.
  uint64_t checks = obj_cache_stats.debug_checks;
  EXPECT_EQ(stateOf(obj), OBJ_LINES_IN_DEBUG);
  EXPECT_EQ(obj_cache_stats.debug_checks, checks);

  // After a reset the file sits only in the .debug subdirectory next to the object, and it must
  // still be found there.
  ObjCacheReset();
  std::filesystem::create_directory(dir_ / ".debug");
  std::filesystem::rename(dir_ / "obj.debug", dir_ / ".debug/obj.debug");
  EXPECT_EQ(stateOf(obj), OBJ_LINES_IN_DEBUG);
}

TEST_F(DebugLinkTest, ADebugFileWithTheObjectsBuildIdIsUsedWhateverItsChecksum) {
  // The checksum is wrong, but the debug file carries the object's build id 0xAA.
  std::string obj = linkedObject("obj.debug", 0x12345678);
  ElfWriter::writeFile(dir_ / "obj.debug", debugImage(0xAA));
  EXPECT_EQ(stateOf(obj), OBJ_LINES_IN_DEBUG);
}

TEST_F(DebugLinkTest, AForeignFileOfTheLinkedNameIsRefused) {
  // Neither the checksum nor the build id (0x55 against 0xAA) matches, so no lines come from the
  // debug file.
  std::string obj = linkedObject("obj.debug", 0x12345678);
  ElfWriter::writeFile(dir_ / "obj.debug", debugImage(0x55));
  EXPECT_EQ(stateOf(obj), OBJ_NO_LINES);
  EXPECT_STREQ(error_text, "[S]");
}

// The matching debug file exists only in the other directory, which is made current. State and tag
// are captured before changing back, and the expectations run after it, so a failed check never
// leaves the process in the wrong directory.
TEST_F(DebugLinkTest, TheWorkingDirectoryIsNeverSearched) {
  kuvtest::Bytes dbg = debugImage(0xAA);
  std::string obj = linkedObject("obj.debug", crcOf(dbg));
  TempDir work;
  ElfWriter::writeFile(work / "obj.debug", dbg);
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(work.path().c_str()), 0);
  int state = stateOf(obj);
  std::string tag = error_text;
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(state, OBJ_NO_LINES);
  EXPECT_EQ(tag, "[S]");
}

// The checksum matches, but the file is not ELF, so it is still refused.
TEST_F(DebugLinkTest, ADebugFileThatIsNoElfFileGivesNoLines) {
  kuvtest::Bytes text = {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'};
  std::string obj = linkedObject("obj.debug", crcOf(text));
  ElfWriter::writeFile(dir_ / "obj.debug", text);
  EXPECT_EQ(stateOf(obj), OBJ_NO_LINES);
  EXPECT_STREQ(error_text, "[S]");
}

// sub/obj.debug holds a valid match, yet a name with a slash, a parent step or nothing at all is
// refused. The reset on each pass keeps earlier results out of the check.
TEST_F(DebugLinkTest, LinkNamesThatLeadElsewhereAreRefused) {
  kuvtest::Bytes dbg = debugImage(0xAA);
  std::filesystem::create_directory(dir_ / "sub");
  ElfWriter::writeFile(dir_ / "sub/obj.debug", dbg);
  for (const char *name : {"sub/obj.debug", "../obj.debug", ""}) {
    ObjCacheReset();
    std::string obj = linkedObject(name, crcOf(dbg));
    EXPECT_EQ(stateOf(obj), OBJ_NO_LINES) << name;
    EXPECT_STREQ(error_text, "[S]") << name;
  }
}

// Marks the entry as having unit ranges and all units scanned. After the debug file is written
// again, reopening must clear both while still using the debug file.
TEST_F(DebugLinkTest, AnotherDebugFileLaterForgetsWhatTheFirstTaught) {
  kuvtest::Bytes dbg = debugImage(0xAA);
  std::string obj = linkedObject("obj.debug", crcOf(dbg));
  ElfWriter::writeFile(dir_ / "obj.debug", dbg);
  ObjFileEntry *e = OpenObj(obj.c_str(), nullptr);
  ASSERT_NE(e, nullptr);
  StorePcRange(&e->unit_ranges, 1, 5, 0);
  e->all_units_scanned = 1;
  CloseObj(e);
  ElfWriter::writeFile(dir_ / "obj.debug", debugImage(0xAA));  // same build id, new file
  e = OpenObj(obj.c_str(), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->parse_state, OBJ_LINES_IN_DEBUG);
  EXPECT_EQ(e->unit_ranges, nullptr);
  EXPECT_EQ(e->all_units_scanned, 0);
  CloseObj(e);
}

}  // namespace
