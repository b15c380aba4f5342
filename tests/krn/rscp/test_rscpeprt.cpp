// Printing an error record: the box, the plain list, the short list and the
// system-log entries.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/krn/rscp/rscperr_testutil.h"

using namespace rscpe_test;

namespace {

using Lines = std::vector<std::string>;

// Appends blanks up to n characters; s must not be longer than n, or n - s.size() wraps around.
std::string padded(const std::string &s, size_t n) { return s + std::string(n - s.size(), ' '); }

// These are the fixed frame lines of the box, 72 characters each, the width that
// SideInformationBlocks checks for every printed line.
const char kTop[] = ".------------------------------============----------------------------.";
const char kTitle[] = "|                              RSCP - Error                            |";
const char kBottom[] = "`----------------------------------------------------------------------'";
const char kSep[] = "|----------------------------------------------------------------------|";

// Collects the full print of rec, one string per line, through the capture callback, with out as
// the context pointer.
Lines print(const rscpErrInfo_t *rec) {
  Lines out;
  rscpep4_err_print4(rec, captureLine, &out);
  return out;
}

// Same as print, but for the short list, which has no frame and three lines per entry.
Lines printShort(const rscpErrInfo_t *rec) {
  Lines out;
  rscpep4s_err_print4_short(rec, captureLine, &out);
  return out;
}

void recordNoConv() {
  rscpe__error(2048, 'C', -1, kWhatMc, 7, 1234, "character not convertable", "F40", "ABCD", -1,
               "hello world", -1);
}

// Takes the RscpErr fixture as it is; only the test names differ.
class RscpErrPrint : public RscpErr {};

// With nothing recorded, the print is the frame alone: top, title and bottom.
TEST_F(RscpErrPrint, EmptyRecordIsABoxOfThreeLines) {
  EXPECT_EQ(print(rscple_last_error()), (Lines{kTop, kTitle, kBottom}));
}

// The box for one entry has these lines in order: the source, the code with its name and text, the
// entry's own text, module, location and line with the message number, then key and parameters.
TEST_F(RscpErrPrint, SingleEntryBoxByteForByte) {
  recordNoConv();
  Lines expect = {
      kTop,
      kTitle,
      "| Error from:             Codepage handling (RSCP)                     |",
      "| code: 2048  RSCPENOCONV  Wanted conversion not available.            |",
      "| character not convertable                                            |",
      "| module: rscpmc   no:    7 line:  1234                    T100: TS012 |",
      "| TSL01: F40  p3: ABCD  p4: hello world                                |",
      kBottom,
  };
  EXPECT_EQ(print(rscple_last_error()), expect);
  // The same through a writer, and to a file with a leading blank line.
  rscpep2_err_print2(rscple_last_error(), captureWriter);
  // The writer form gets the same lines, which captureWriter collects in g_lines.
  EXPECT_EQ(g_lines, expect);
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  // The FILE form writes a blank line before the box, so the expected text starts with " \n".
  rscpep1_err_print1(rscple_last_error(), f);
  std::string all(" \n");
  for (const std::string &l : expect) all += l + "\n";
  rewind(f);
  // The buffer is read back up to 4096 bytes and then trimmed to what fread returned.
  std::string got(4096, '\0');
  got.resize(fread(got.data(), 1, got.size(), f));
  fclose(f);
  EXPECT_EQ(got, all);
}

TEST_F(RscpErrPrint, OwnEntriesWithoutHeaderAndCallNumbers) {
  recordNoConv();
  rscpspwm__set_pri_w_me(0);
  Lines l = print(rscple_last_error());
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[2].rfind("| code: 2048", 0), 0u);
  // With numbers on but the header off, the call number gets a line of its own at the right edge,
  // making eight lines.
  rscpspwn__set_pri_w_no(1);
  rscple_last_error()->entry[0].call_no = 123;
  l = print(rscple_last_error());
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[2], "|                                                                  123 |");
  // With the header back on, a short call number fits at the right end of the header line.
  rscpspwm__set_pri_w_me(1);
  l = print(rscple_last_error());
  EXPECT_EQ(l[2], "| Error from:             Codepage handling (RSCP)                 123 |");
  // A nine-digit call number no longer fits beside the header, so it moves to its own line below
  // it, giving nine lines.
  rscple_last_error()->entry[0].call_no = 100000000;
  l = print(rscple_last_error());
  ASSERT_EQ(l.size(), 9u);
  EXPECT_EQ(l[2], "| Error from:             Codepage handling (RSCP)                     |");
  EXPECT_EQ(l[3], "|                                                            100000000 |");
}

// p3 and p4 share the first line only while p3, the "  p4: " label and p4 fit in its 53 columns
// (30+6+10=46 fits, 40+6+10=56 does not). Otherwise p4 moves to a second line. An empty p3 drops
// its label, and each parameter is cut at 53 characters.
TEST_F(RscpErrPrint, ParameterWidthsChooseOneOrTwoTsl01Lines) {
  struct Case {
    int w1, w2;
    Lines tsl;
  } cases[] = {
      {30, 10,
       {"| TSL01: F40  p3: " + std::string(30, 'a') + "  p4: " + std::string(10, 'b') + "       |"}},
      {40, 10,
       {"| TSL01: F40  p3: " + std::string(40, 'a') + std::string(13, ' ') + "|",
        "|             p4: " + std::string(10, 'b') + std::string(43, ' ') + "|"}},
      {60, 60,
       {"| TSL01: F40  p3: " + std::string(53, 'a') + "|",
        "|             p4: " + std::string(53, 'b') + "|"}},
      {0, 50,
       {"| TSL01: F40" + std::string(59, ' ') + "|",
        "|             p4: " + std::string(50, 'b') + "   |"}},
      {0, 0, {"| TSL01: F40" + std::string(59, ' ') + "|"}},
  };
  for (const Case &c : cases) {
    std::string a(c.w1, 'a'), b(c.w2, 'b');
    // The lengths are passed explicitly, so a width of 0 gives an empty parameter.
    rscpe__error(32, 'C', -1, kWhatMc, 1, 2, "t", "F40", a.c_str(), c.w1, b.c_str(), c.w2);
    Lines l = print(rscple_last_error());
    Lines tsl(l.begin() + 6, l.end() - 1);
    EXPECT_EQ(tsl, c.tsl) << c.w1 << "+" << c.w2;
  }
}

// An outer source recorded before the own entry forms one stack with it. The own, newest entry
// prints first, and the older source follows after a separator with its table and key.
TEST_F(RscpErrPrint, StackOfOuterSourcesNewestFirst) {
  rscpeft__err_from_rtab(4, 0, 0, "TCP00", "DBKEY");
  rscpe__error(128, 'C', -1, kWhatMc, 3, 40, "no row", "CQN", nullptr, 0, nullptr, 0);
  Lines l = print(rscple_last_error());
  Lines expect = {
      kTop,
      kTitle,
      "| Error from:             Codepage handling (RSCP)                     |",
      "| code:  128  RSCPENOOBJ   No such object                              |",
      "| no row                                                               |",
      "| module: rscpmc   no:    3 line:    40                    T100: TS008 |",
      "| TSL01: CQN                                                           |",
      kSep,
      "| Error propagation from: Primary key table access (RTAB)              |",
      "| RTAB error       4                                                   |",
      "| table       TCP00                                                    |",
      "| db key      DBKEY                                                    |",
      kBottom,
  };
  EXPECT_EQ(l, expect);
}

// Four sources stack one after another under the own 'O' entry, so count is 5. They print newest
// first, each with the body of its own source. The 'O' entry's code line shows the number without
// a name.
TEST_F(RscpErrPrint, EverySourceLetterPrintsItsBody) {
  rscpefn__err_from_ntab(11);
  rscpefs__err_from_rsql(12);
  rscpefq__err_from_sql(-904, "resource busy", -1);
  rscpeff__err_from_filesystem(2, "/no/such/file", -1);
  rscpe__error(8, 'O', -1, kWhatMc, 1, 2, "port failure", "E16", nullptr, 0, nullptr, 0);
  const rscpErrInfo_t *r = rscple_last_error();
  ASSERT_EQ(r->count, 5);
  Lines l = print(r);
  Lines expect = {
      kTop,
      kTitle,
      "| Error from:             low level libraries (PORT)                   |",
      "| code:    8                                                           |",
      "| port failure                                                         |",
      "| module: rscpmc   no:    1 line:     2                    T100: TS004 |",
      "| TSL01: E16                                                           |",
      kSep,
      "| Error propagation from: Filesystem (FS or NFS) usage                 |",
      "| /no/such/file                                                        |",
      "| errno     2  No such file or directory                               |",
      kSep,
      "| Error propagation from: Database management (SQL)                    |",
      "| SQL error    -904                                                    |",
      "| resource busy                                                        |",
      kSep,
      "| Error propagation from: General table access (RSQL)                  |",
      "| RSQL error      12                                                   |",
      kSep,
      "| Error propagation from: DD name-table access (NTAB)                  |",
      "| NTAB error      11                                                   |",
      kBottom,
  };
  EXPECT_EQ(l, expect);
}

TEST_F(RscpErrPrint, SideInformationBlocks) {
  // SQL data kept by an SQL entry outside the current stack, an errno and an
  // impromptu initialisation.
  rscpe__error(1, 'C', -1, kWhatMc, 1, 2, "first", "K", nullptr, 0, nullptr, 0);
  // Append keeps the next recording in this stack, so the SQL entry joins the first one in slot 1.
  rscpeas__append_source();
  rscpefq__err_from_sql(-1, "sql text", -1);
  rscpe__error(1, 'C', -1, kWhatMc, 1, 2, "caller", "K", nullptr, 0, nullptr, 0);
  // Setting h_ccc_init_nice to 0 makes the next recording note an impromptu initialisation, which
  // prints as the last block.
  h_ccc_init_nice = 0;
  errno = 0;
  // Code 16 without append starts a new stack of one entry. sql_rc stays -1 because slot 1 still
  // holds the SQL entry.
  rscpe__error(16, 'C', -1, kWhatMc, 1, 2, "second", "K", nullptr, 0, nullptr, 0);
  rscpErrInfo_t *r = rscple_last_error();
  ASSERT_EQ(r->count, 1);
  ASSERT_EQ(r->sql_rc, -1);
  // os_errno is set by hand after errno was cleared, so the OS block appears.
  r->os_errno = 2;
  Lines l = print(r);
  // The last ten lines are the SQL block, the OS block, the impromptu note and the bottom frame.
  Lines tail(l.end() - 10, l.end());
  Lines expect = {
      kSep,
      "| Some SQL information, which may or may not belong to this error:     |",
      "| SQL error code      -1                                               |",
      "| sql text                                                             |",
      kSep,
      "| Some OS information, which may or may not belong to this error:      |",
      "| errno     2  No such file or directory                               |",
      kSep,
      "| Impromptu CCC initialization by compile_time                         |",
      kBottom,
  };
  EXPECT_EQ(tail, expect);
  for (const std::string &line : l) EXPECT_EQ(line.size(), 72u) << line;
}

// With a filesystem entry in the stack, the errno shows in that entry's body and the separate OS
// block is left out.
TEST_F(RscpErrPrint, FileEntrySuppressesTheOsBlock) {
  rscpeff__err_from_filesystem(2, "/x", -1);
  rscpe__error(8, 'C', -1, kWhatMc, 1, 2, "io", "K", nullptr, 0, nullptr, 0);
  Lines l = print(rscple_last_error());
  for (const std::string &line : l) EXPECT_EQ(line.find("Some OS information"), std::string::npos);
}

// Style 2 prints a plain list: 40-dash separators, the OS information first, then the entries
// oldest first, with no box frame. It ends with 39 dashes and a dot.
TEST_F(RscpErrPrint, PlainListStyle) {
  rscpsps__set_pri_style(2);
  rscpefq__err_from_sql(-5, "sql", -1);
  rscpe__error(2048, 'C', -1, kWhatMc, 7, 1234, "character not convertable", "F40", "ABCD", -1,
               "hello world", -1);
  rscpErrInfo_t *r = rscple_last_error();
  r->os_errno = 2;
  Lines l = print(r);
  std::string d40(40, '-');
  Lines expect = {
      d40,
      "from: OS: (maybe not related) errno: 2  No such file or directory",
      d40,
      "propagated from: " + padded("Database management (SQL)", 35),
      "SQL error      -5",
      "sql" + std::string(65, ' '),
      d40,
      "from: " + padded("Codepage handling (RSCP)", 35),
      "code: 2048  RSCPENOCONV  ",
      "character not convertable" + std::string(43, ' '),
      "module: rscpmc   location:    7 line:  1234",
      "TSL01: F40  p3: ABCD  p4: hello world",
      "---------------------------------------.",
  };
  EXPECT_EQ(l, expect);
  // Call numbers in the separators.
  rscpspwn__set_pri_w_no(1);
  // The record is cleared before a fresh 'I' entry. With call numbers on, the number ends the
  // first separator: 38 dashes, the number and one more dash.
  rscpcei_clear_error_info(r);
  rscpe__error(8, 'I', -1, kWhatMc, 1, 2, "i18n", "K", nullptr, 0, nullptr, 0);
  r->entry[0].call_no = 5;
  l = print(r);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], std::string(38, '-') + "5-");
  // The code line of an 'I' entry has neither padding nor name, and its text is padded to 80
  // characters, where a 'C' entry's text is padded to 68.
  EXPECT_EQ(l[2], "code: 8");
  EXPECT_EQ(l[3], "i18n" + std::string(76, ' '));
  // Own entries lose their source line when asked.
  rscpspwm__set_pri_w_me(0);
  rscpe__error(8, 'C', -1, kWhatMc, 1, 2, "own", "K", nullptr, 0, nullptr, 0);
  l = print(r);
  // This recording has no append, so it replaces the 'I' entry. With the header off, its code line
  // follows the separator directly.
  EXPECT_EQ(l[1], "code:    8  RSCPEIO      ");
}

// Plain-list lines are cut at 99 characters. The 68-character SQL message after the "from DB"
// prefix would run past that.
TEST_F(RscpErrPrint, PlainListCutsLongLinesAt99) {
  rscpsps__set_pri_style(2);
  rscpe__error(1, 'C', -1, kWhatMc, 1, 2, "a", "K", nullptr, 0, nullptr, 0);
  rscpeas__append_source();
  rscpefq__err_from_sql(-1, std::string(68, 'q').c_str(), -1);
  rscpe__error(1, 'C', -1, kWhatMc, 1, 2, "a2", "K", nullptr, 0, nullptr, 0);
  rscpe__error(16, 'C', -1, kWhatMc, 1, 2, "b", "K", nullptr, 0, nullptr, 0);  // new stack, SQL stays
  Lines l = print(rscple_last_error());
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[1].size(), 99u);
  EXPECT_EQ(l[1].rfind("from DB: (maybe not related) SQL error code      -1  qqq", 0), 0u);
}

// The short list gives three lines per entry: the text padded to 68, the parameter that was given,
// and the place. The default style lists oldest first with "locat=". The writer form under style 2
// lists newest first with "location=".
TEST_F(RscpErrPrint, ShortListInBothOrders) {
  rscpe__error(8, 'C', -1, kWhatMc, 1, 10, "origin", "K", "p", -1, nullptr, 0);
  rscpeas__append_source();
  rscpe__error(16, 'C', -1, kWhatMc, 2, 20, "caller", "K", nullptr, 0, "q2", -1);
  Lines l = printShort(rscple_last_error());
  Lines expect = {
      "origin" + std::string(62, ' '), "p", "  at rscpmc   locat=1 line=10",
      "caller" + std::string(62, ' '), "q2", "  at rscpmc   locat=2 line=20",
  };
  EXPECT_EQ(l, expect);
  rscpsps__set_pri_style(2);
  g_lines.clear();  // the system-log lines of the recordings
  rscpep2s_err_print2_short(rscple_last_error(), captureWriter);
  Lines expect2 = {
      "caller" + std::string(62, ' '), "q2", "  at rscpmc   location=2 line=20",
      "origin" + std::string(62, ' '), "p", "  at rscpmc   location=1 line=10",
  };
  EXPECT_EQ(g_lines, expect2);
  // A null record prints nothing.
  EXPECT_TRUE(printShort(nullptr).empty());
}

// Each system-log hook leaves one readable line. wri2 gives the kind, the 3-byte key and the
// 64-byte block. w1 gives the text and whether both text pointers are the same. params gives the
// count and the first parameter.
std::vector<std::string> g_sys;
void sysWri2(char kind, const char *key, const char *block) {
  g_sys.push_back(std::string("wri2 ") + kind + " " + std::string(key, 3) + " " + std::string(block, 64));
}
void sysW1(const char *text, int len, const char *text2) {
  g_sys.push_back("w1 " + std::string(text, len) + (text2 == text ? " same" : " other"));
}
void sysParams(int count, const rscpSyslogParam_t *p) {
  g_sys.push_back("params " + std::to_string(count) + " " + std::string(p[0].text, p[0].length));
}

// Printing twice still writes each entry once. The RTAB key goes out as a parameter, the file path
// through w1 with one pointer for both texts, and the own entry as a block: p1 (50) plus the first
// 3 bytes of p2 make 53, then the module (8) and location 1234 cut to "123".
TEST_F(RscpErrPrint, SystemLogGetsEveryEntryOnce) {
  g_sys.clear();
  rscpSetHook_rslgwri2(sysWri2);
  rscpSetHook_rslgw1param(sysW1);
  rscpSetHook_rslgwparams(sysParams);
  rscpeft__err_from_rtab(1, 0, 0, "TAB", "DBK");
  rscpeff__err_from_filesystem(2, "/path/file", -1);
  std::string p1(50, 'x');
  rscpe__error(32, 'C', -1, kWhatMc, 1234, 2, "t", "CPL", p1.c_str(), -1, "yyyyyy", -1);
  rscpErrInfo_t *r = rscple_last_error();
  rscpep3_err_print3(r);
  rscpep3_err_print3(r);
  Lines expect = {
      "params 1 DBK",
      "w1 /path/file same",
      "wri2 k CPL " + p1 + "yyy" + "rscpmc  " + "123",
  };
  EXPECT_EQ(g_sys, expect);
  // After the two prints, all three entries are marked logged.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r->entry[i].logged, 1) << i;
  // Blank key or path: the entry is only marked.
  g_sys.clear();
  rscpeft__err_from_rtab(1, 0, 0, "TAB", "");
  rscpeff__err_from_filesystem(2, "", -1);
  // logged is reset by hand so that print3 takes entries 0 and 1 up again.
  r->entry[0].logged = r->entry[1].logged = 0;
  rscpep3_err_print3(r);
  EXPECT_TRUE(g_sys.empty());
  EXPECT_EQ(r->entry[0].logged + r->entry[1].logged, 2);
  // A null record is accepted with no output.
  rscpep3_err_print3(nullptr);
  rscpSetHook_rslgwri2(nullptr);
  rscpSetHook_rslgw1param(nullptr);
  rscpSetHook_rslgwparams(nullptr);
}

TEST_F(RscpErrPrint, DefaultSystemLogWritesToTheTraces) {
  // 'E10' goes to the warning trace, other keys to the error trace.
  rscpe__error(16, 'C', -1, kWhatMc, 5, 2, "t", "E10", "par", -1, nullptr, 0);
  rscpe__error(16, 'C', -1, kWhatMc, 5, 2, "t", "E14", "par", -1, nullptr, 0);
  // g_lines2 holds the warning trace and g_lines the error trace. Each line is "Syslog: ", kind
  // and key, then the 64-byte block, 80 characters in all.
  ASSERT_EQ(g_lines2.size(), 1u);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines2[0], "Syslog: k E10 : par" + std::string(50, ' ') + "rscpmc    5");
  EXPECT_EQ(g_lines[0], "Syslog: k E14 : par" + std::string(50, ' ') + "rscpmc    5");
  EXPECT_EQ(g_lines[0].size(), 80u);
}

} // namespace
