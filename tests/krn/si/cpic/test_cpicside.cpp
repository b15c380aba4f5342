// Side information: the line syntax, destination ranges, the reader with
// COMMON_PART defaults, first-line-wins, caller-supplied values, cut texts,
// its failures, files other users could plant, the kept-open file, and
// passwords kept out of the trace.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "krn/kuv/err.h"
#include "krn/si/cpic/cpicside.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/cpic/w9cpic.h"
#include "tests/base/dptrc/trace_fixture.h"
#include "tests/support/child.h"
#include "tests/support/planted.h"

namespace {

// Each row is a line, the count of assignments expected and, for one, the name and value. Blanks,
// tabs and the line end around both are cut, and only the first '=' splits, so "TP=a=b" gives
// "a=b". A value ends at ';', '*' or '#', except for a ';' at its very start, and an empty value
// still counts. Lines starting with '*' or '#', or without '=', give none.
TEST(SideInfoLine, Syntax) {
  struct Case {
    const char *line;
    int assigns;
    const char *name, *value;
  } cases[] = {
      {"LU = host1 ; comment", 1, "LU", "host1"},
      {"\tGWHOST\t=\tgw1\r\n", 1, "GWHOST", "gw1"},
      {"TP=a=b", 1, "TP", "a=b"},
      {"NAME   =  v  \n", 1, "NAME", "v"},
      {"X=;abc;d", 1, "X", ";abc"},  // separators at the start stay
      {"X= \"q\" ", 1, "X", "\"q"},
      {"X=\n", 1, "X", ""},
      {"X=", 1, "X", ""},
      {"X=a*b#c", 1, "X", "a"},
      {"lu=x", 1, "lu", "x"},
      {"* LU=x", 0, nullptr, nullptr},
      {"# LU=x", 0, nullptr, nullptr},
      {"  no assignment here", 0, nullptr, nullptr},
      {"", 0, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    // Buffers of 300 bytes leave room for any row.
    char name[300], value[300];
    ASSERT_EQ(STIReadSideInfoLine(name, value, c.line), c.assigns) << c.line;
    if (c.assigns) {
      EXPECT_STREQ(name, c.name) << c.line;
      EXPECT_STREQ(value, c.value) << c.line;
    }
  }
}

// A value "PREFIX[lo-hi]" matches a name with that prefix followed by a number from lo to hi; any
// other value must equal the name. "PRN_10" falls outside 5 to 9, and a trailing letter or a
// shorter prefix fails. An empty number reads as 0, so "PRN_" matches [0-3] but not [5-9]. "01"
// reads as 1, an unbalanced bracket never matches, and 20-digit numbers compare without wrapping.
TEST(SideInfoDest, NamesAndRanges) {
  struct Case {
    const char *dest, *value;
    int found;
  } cases[] = {
      {"PRN_7", "PRN_[5-9]", 1},     {"PRN_5", "PRN_[5-9]", 1},   {"PRN_9", "PRN_[5-9]", 1},
      {"PRN_10", "PRN_[5-9]", 0},    {"PRN_7X", "PRN_[5-9]", 0},  {"PR_7", "PRN_[5-9]", 0},
      {"PRN", "PRN_[5-9]", 0},       {"PRN_", "PRN_[5-9]", 0},    {"PRN_", "PRN_[0-3]", 1},
      {"PRINT_01", "PRINT_[1-20]", 1}, {"ABC", "ABC", 1},        {"ABC", "ABD", 0},
      {"PRN_7", "PRN_[5-9", 0},      {"PRN_7", "PRN_5-9]", 0},    {"PRN_7", "PRX_[5-9]", 0},
      {"PRN_99999999999999999999", "PRN_[0-99999999999999999999]", 1},
      {"PRN_99999999999999999999", "PRN_[0-9]", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(STIDestFound(c.dest, c.value, 0, nullptr), c.found) << c.dest << " " << c.value;
}

// The destination table of a conversation's initialisation.
struct DestTable {
  // Each buffer holds one byte more than its entry's capacity, for the terminating NUL: lu has 129
  // bytes for a capacity of 128.
  char gwhost[2049] = "", gwserv[20] = "", lu[129] = "", tp[65] = "", protocol[2] = "";
  int32_t trace = -1, buffering = -1, connect_timeout = -1, trace_raw = -1;
  // Nine parameters and a closing entry with a null name. Each entry gives the name, its length in
  // characters (6 for "GWHOST"), the target, its capacity in characters (0 for numbers) and the
  // type.
  CPIC_SI t[10];
  DestTable() {
    CPIC_SI init[] = {
        {"GWHOST", 6, gwhost, 2048, CPIC_SI_TEXT, 0, 0, 0},
        {"GWSERV", 6, gwserv, 19, CPIC_SI_TEXT, 0, 0, 0},
        {"LU", 2, lu, 128, CPIC_SI_TEXT, 0, 0, 0},
        {"TP", 2, tp, 64, CPIC_SI_TEXT, 0, 0, 0},
        {"PROTOCOL", 8, protocol, 1, CPIC_SI_TEXT, 0, 0, 0},
        {"CPIC_TRACE", 10, &trace, 0, CPIC_SI_LONG, 0, 0, 0},
        {"BUFFERING", 9, &buffering, 0, CPIC_SI_LONG, 0, 0, 0},
        {"CONNECT_TIMEOUT", 15, &connect_timeout, 0, CPIC_SI_LONG, 0, 0, 0},
        {"TRACE_RAW", 9, &trace_raw, 0, CPIC_SI_LONG, 0, 0, 0},
        {nullptr, 0, nullptr, 0, 0, 0, 0, 0},
    };
    memcpy(t, init, sizeof init);
  }
  // Finds an entry by name; an unknown name yields the closing entry, so a misspelt name reads
  // that entry's fields rather than failing.
  CPIC_SI &at(const char *name) {
    for (CPIC_SI &e : t)
      if (e.name != nullptr && strcmp(e.name, name) == 0) return e;
    return t[9];
  }
};

// Holds COMMON_PART defaults, a range section and a plain section, two LU lines, a TP value of 72
// characters against a capacity of 64, two passwords and one unknown parameter.
const char kFile[] =
    "* side information of the tests\n"
    "DEST=COMMON_PART\n"
    "GWSERV=kuvgw07\n"
    "CPIC_TRACE=2\n"
    "PROTOCOL=I\n"
    "SEC_PASSWORD=secret12\n"
    "TRACE_RAW=1\n"
    "DEST=PRN_[5-9]\n"
    "GWHOST=printhost\n"
    "LU = host1 ; comment\n"
    "LU = host2\n"
    "TP=transaction_program_with_a_name_longer_than_sixty_four_characters_in_all\n"
    "SEC_PASSWORD=topsecret\n"
    "FANCY=unknown\n"
    "DEST=ALONE\n"
    "GWHOST=alonehost\n"
    "BUFFERING=0\n";

// Each test writes kFile afresh into its own directory and resets the reader's kept state before
// and after, so a kept-open file or defaults read earlier cannot carry over.
class SideInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sideinfoXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sideinfo";
    Write(kFile);
    trace_path_ = dir_ + "/trace";
    tf_ = fopen(trace_path_.c_str(), "w");
    ASSERT_NE(tf_, nullptr);
    STISideInfoReset();
    ErrClear();
  }
  void TearDown() override {
    STISideInfoReset();
    fclose(tf_);
    unsetenv("SIDE_INFO");
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  void Write(const std::string &text) {
    FILE *f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  // Reads with trace level 3 into the test's trace file; by default keep_open is 0, and the file
  // is not kept.
  int Read(const char *dest, DestTable &d, int *detail, int keep_open = 0) {
    return STIReadSideInfo(path_.c_str(), dest, d.t, keep_open, detail, 3, tf_);
  }
  std::string Trace() {
    fflush(tf_);
    return trctest::read_file(trace_path_);
  }
  std::string dir_, path_, trace_path_;
  FILE *tf_ = nullptr;
};

// PRN_7 falls in PRN_[5-9], and the first LU line wins. TP is cut to 64 characters while value_len
// keeps the full 72. GWSERV, CPIC_TRACE and TRACE_RAW come from COMMON_PART and are marked
// from_common, GWHOST comes from the section, and CONNECT_TIMEOUT, set nowhere, stays unset.
TEST_F(SideInfo, RangeSectionWithCommonDefaults) {
  DestTable d;
  int detail = -1;
  ASSERT_EQ(Read("PRN_7", d, &detail), CM_OK) << Trace();
  EXPECT_EQ(detail, 0);
  EXPECT_STREQ(d.gwhost, "printhost");
  EXPECT_STREQ(d.lu, "host1") << "the first line for a name wins";
  EXPECT_EQ(strlen(d.tp), 64u);
  EXPECT_EQ(d.at("TP").capacity, 64);
  EXPECT_EQ(d.at("TP").value_len, 72);
  // From COMMON_PART: what the section lacks.
  EXPECT_STREQ(d.gwserv, "kuvgw07");
  EXPECT_TRUE(d.at("GWSERV").from_common);
  EXPECT_EQ(d.trace, 2);
  EXPECT_EQ(d.trace_raw, 1);
  EXPECT_FALSE(d.at("GWHOST").from_common);
  // PROTOCOL is a character in COMMON_PART and a text here: not taken.
  EXPECT_FALSE(d.at("PROTOCOL").set);
  EXPECT_FALSE(d.at("CONNECT_TIMEOUT").set);
  std::string t = Trace();
  EXPECT_NE(t.find("incompatible types (12) for PROTOCOL"), std::string::npos) << t;
  EXPECT_NE(t.find("STIReadSideInfo: truncated value TP from transaction_program"), std::string::npos) << t;
  EXPECT_NE(t.find("STIReadSideInfo: assign GWSERV=kuvgw07 (from COMMON_PART)"), std::string::npos) << t;
  EXPECT_NE(t.find("STIDestFound: dest PRN_7 matches PRN_[5-9]"), std::string::npos) << t;
  EXPECT_NE(t.find("STIReadSideInfo: unknown parameter FANCY=unknown ignored"), std::string::npos) << t;
  // Passwords never reach the trace.
  EXPECT_EQ(t.find("secret12"), std::string::npos) << t;
  EXPECT_EQ(t.find("topsecret"), std::string::npos) << t;
  EXPECT_NE(t.find("SEC_PASSWORD=***"), std::string::npos) << t;
}

// A value the caller marked as set is kept over COMMON_PART, and a section value beats it too, as
// GWHOST in ALONE shows. LU, found in neither ALONE nor COMMON_PART, stays unset.
TEST_F(SideInfo, CallerValuesAndSectionValuesBeatCommonPart) {
  DestTable d;
  strcpy(d.gwserv, "mine");
  d.at("GWSERV").set = 1;
  int detail = -1;
  ASSERT_EQ(Read("PRN_5", d, &detail), CM_OK);
  EXPECT_STREQ(d.gwserv, "mine");
  EXPECT_FALSE(d.at("GWSERV").from_common);

  DestTable alone;
  ASSERT_EQ(Read("ALONE  xyz", alone, &detail), CM_OK) << "the name ends at the first blank";
  EXPECT_STREQ(alone.gwhost, "alonehost");
  EXPECT_EQ(alone.buffering, 0);
  EXPECT_STREQ(alone.gwserv, "kuvgw07");
  EXPECT_FALSE(alone.at("LU").set);
}

// An empty or null destination fails the parameter check. An unknown name, or one that merely
// starts with COMMON, is a missing entry, and an unopenable file is missing side information with
// fopen as the failing call. Each time, the detail code also appears in the error's RC field. The
// error text shows the destination padded to eight columns, as the PRN_10 row shows.
TEST_F(SideInfo, Failures) {
  struct Case {
    const char *dest;
    bool missing_file;
    int rc, detail;
    const char *error;
  } cases[] = {
      {"", false, CM_PROGRAM_PARAMETER_CHECK, C_NO_SYMDEST, "no sideinfo entry specified"},
      {nullptr, false, CM_PROGRAM_PARAMETER_CHECK, C_NO_SYMDEST, "no sideinfo entry specified"},
      {"PRN_10", false, CM_PRODUCT_SPECIFIC_ERROR, C_NO_SIDE_INFO_ENTRY, "no sideinfo entry PRN_10   found"},
      {"COMMON_X", false, CM_PRODUCT_SPECIFIC_ERROR, C_NO_SIDE_INFO_ENTRY, "no sideinfo entry COMMON_X found"},
      {"PRN_7", true, CM_PRODUCT_SPECIFIC_ERROR, C_NO_SIDE_INFO, "failed to open file "},
  };
  for (const Case &c : cases) {
    // Reset for each row, so no file or defaults from the previous row are used.
    STISideInfoReset();
    ErrClear();
    std::string saved = path_;
    // Pointing path_ elsewhere makes the file missing; path_ is set back after the row.
    if (c.missing_file) path_ = dir_ + "/missing";
    DestTable d;
    int detail = -1;
    EXPECT_EQ(Read(c.dest, d, &detail), c.rc) << (c.dest ? c.dest : "null");
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), c.detail);
    // rfind from position 0 tests that the error text starts with the expected text.
    EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_ERROR)).rfind(c.error, 0), 0u) << ErrGetFld(ERR_FLD_ERROR);
    if (c.missing_file) {
      EXPECT_STREQ(ErrGetFld(ERR_FLD_SYSCALL), "fopen");
    }
    path_ = saved;
  }
}

// Side information another user could have placed or changed, in a shared
// working directory, is not read: it counts as missing (C_NO_SIDE_INFO), and
// the error information and a trace line at level 1 name the file and the
// reason. The user's own file and one of root are read. Each read runs in a
// child with a bound (a FIFO blocked a plain open) and, for some rows, with
// uid 65534 as the effective user.
TEST_F(SideInfo, FilesOthersCouldPlantAreRefused) {
  // Needs root to plant files of uid 65534. The directory gets mode 01777, world-writable with the
  // sticky bit, as a shared working directory has. Each row plants the file through the helper,
  // then runs the read in a child limited to five seconds, as user r.reader when that is not 0.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of uid 65534";
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  std::string own = dir_ + "/own";
  std::string saved = path_;
  path_ = own;
  Write(kFile);
  path_ = saved;
  for (const kuvtest::PlantedFile &r : kuvtest::PlantedFiles()) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(kuvtest::Plant(r, path_, own, [&] { Write(kFile); }));
    fflush(tf_);
    // The trace file is emptied for each row, so the child's search sees only this row's lines;
    // rewind moves the write position back to the start.
    ASSERT_EQ(ftruncate(fileno(tf_), 0), 0);
    rewind(tf_);
    STISideInfoReset();
    kuvtest::ChildResult c = kuvtest::RunInChild(
        [&] {
          // Exit code 9 tells a failed seteuid apart from a wrong result, which returns 1.
          if (r.reader != 0 && seteuid(r.reader) != 0) return 9;
          DestTable d;
          int detail = -1;
          int rc = STIReadSideInfo(path_.c_str(), "ALONE", d.t, 0, &detail, 1, tf_);
          printf("rc %d, detail %d, error \"%s\", gwhost %s\n", rc, detail, ErrGetFld(ERR_FLD_ERROR), d.gwhost);
          // A row without a reason expects a normal read of the ALONE section.
          if (r.why == nullptr) return rc == CM_OK && strcmp(d.gwhost, "alonehost") == 0 ? 0 : 1;
          std::string want = "side information file " + path_ + " refused: " + r.why;
          fflush(tf_);
          std::string trace = trctest::read_file(trace_path_);
          printf("trace %s\n", trace.c_str());
          // A refusal must show the same way everywhere: in the return code, the detail, the RC
          // field, the exact error text, and the same text in the trace.
          return rc == CM_PRODUCT_SPECIFIC_ERROR && detail == C_NO_SIDE_INFO &&
                         atoi(ErrGetFld(ERR_FLD_RC)) == C_NO_SIDE_INFO && ErrGetFld(ERR_FLD_ERROR) == want &&
                         trace.find(want) != std::string::npos
                     ? 0
                     : 1;
        },
        5);
    EXPECT_EQ(c.code, 0) << c.output;
  }
  unlink(own.c_str());
}

TEST_F(SideInfo, CommonPartIsReadOnceAndAKeptFileIsReusedFromItsStart) {
  DestTable first;
  int detail = -1;
  // keep_open 1 leaves the file open after the read.
  ASSERT_EQ(Read("PRN_6", first, &detail, 1), CM_OK);
  EXPECT_STREQ(first.gwserv, "kuvgw07");
  // The open file is read again from its start; the path is not used again.
  path_ = dir_ + "/elsewhere";
  DestTable again;
  ASSERT_EQ(Read("ALONE", again, &detail, 1), CM_OK) << Trace();
  EXPECT_STREQ(again.gwhost, "alonehost");
  EXPECT_NE(Trace().find("rewind sideinfo file"), std::string::npos);

  // Once closed, a changed file reaches the sections but not the defaults.
  path_ = dir_ + "/sideinfo";
  // A read with keep_open 0 closes the kept file, so the next read opens the path anew.
  DestTable closing;
  ASSERT_EQ(Read("ALONE", closing, &detail, 0), CM_OK);
  Write("DEST=COMMON_PART\nGWSERV=changed\nDEST=ALONE\nGWHOST=otherhost\n");
  DestTable changed;
  ASSERT_EQ(Read("ALONE", changed, &detail), CM_OK);
  EXPECT_STREQ(changed.gwhost, "otherhost");
  EXPECT_STREQ(changed.gwserv, "kuvgw07");
}

TEST_F(SideInfo, PathFromTheEnvironment) {
  // With a null path, the reader takes the file named by SIDE_INFO; it traces at level 0 with no
  // trace file.
  setenv("SIDE_INFO", path_.c_str(), 1);
  DestTable d;
  int detail = -1;
  ASSERT_EQ(STIReadSideInfo(nullptr, "ALONE", d.t, 0, &detail, 0, nullptr), CM_OK);
  EXPECT_STREQ(d.gwhost, "alonehost");
}

TEST_F(SideInfo, LongLinesAreReadInPieces) {
  // 300 characters of a value: the second piece is a line of its own.
  Write("DEST=LONG\nLU=" + std::string(252, 'a') + "GWHOST=split\n");
  DestTable d;
  int detail = -1;
  ASSERT_EQ(Read("LONG", d, &detail), CM_OK);
  // "LU=" and 252 'a' make 255 characters, so the next piece starts exactly at "GWHOST=split"; LU
  // keeps the first 128 'a'.
  EXPECT_EQ(std::string(d.lu), std::string(128, 'a'));
  EXPECT_STREQ(d.gwhost, "split");
}

TEST(SideInfoSwitch, UseSideInfo) {
  int rc = -1;
  // KUV_CMUSESIDEINFO stores the given value in cpic_use_sideinfo, reports CM_OK in rc when rc is
  // given, and also accepts a null rc.
  EXPECT_EQ(KUV_CMUSESIDEINFO(0, &rc), CM_OK);
  EXPECT_EQ(rc, CM_OK);
  EXPECT_EQ(cpic_use_sideinfo, 0);
  EXPECT_EQ(KUV_CMUSESIDEINFO(1, nullptr), CM_OK);
  EXPECT_EQ(cpic_use_sideinfo, 1);
}

}  // namespace
