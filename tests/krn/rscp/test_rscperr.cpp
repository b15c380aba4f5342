// Error recording: the per-thread stack, masks, outer-layer sources, accessors,
// clearing, switches and the identification string functions.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>

#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpu86r.h"
#include "krn/rscp/rscpuerr.h"
#include "tests/krn/rscp/rscperr_testutil.h"

using namespace rscpe_test;

namespace {

// Takes exactly n bytes, so the blank padding of a fixed-width field is part of the comparison.
std::string field(const char *f, size_t n) { return std::string(f, n); }
std::string padded(const std::string &s, size_t n) { return s + std::string(n - s.size(), ' '); }

int record(int rc, const char *text, int mask = -1) {
  return rscpe__error(rc, 'C', mask, kWhatMc, 7, 1234, text, "F40", "ABCD", -1, "hello world", -1);
}

// The first recording fills entry 0 with the module padded to 8, area TS, message number 012 for
// 2048, and the text padded to 68. The parameters are padded to 64 with their real lengths.
// call_no equals the global counter rscpe_callcnt.
TEST_F(RscpErr, FirstRecordingFillsEntryZero) {
  EXPECT_EQ(record(2048, "character not convertable"), 2048);
  const rscpErrInfo_t *r = rscple_last_error();
  ASSERT_EQ(r->count, 1);
  const rscpErrEntry_t &e = r->entry[0];
  EXPECT_EQ(e.source, 'C');
  EXPECT_EQ(e.rc, 2048);
  EXPECT_EQ(field(e.module, 8), "rscpmc  ");
  EXPECT_EQ(e.location, 7);
  EXPECT_EQ(e.line, 1234);
  EXPECT_EQ(field(e.msg_area, 20), padded("TS", 20));
  EXPECT_EQ(field(e.msg_no, 3), "012");
  EXPECT_EQ(field(e.msg_key, 3), "F40");
  EXPECT_EQ(field(e.param1, 64), padded("ABCD", 64));
  EXPECT_EQ(e.param1_len, 4);
  EXPECT_EQ(field(e.param2, 64), padded("hello world", 64));
  EXPECT_EQ(e.param2_len, 11);
  EXPECT_EQ(field(e.text, 68), padded("character not convertable", 68));
  EXPECT_EQ(e.logged, 0);
  EXPECT_EQ(e.call_no, rscpe_callcnt);
  EXPECT_EQ(r->os_errno, 0);
  EXPECT_EQ(field(r->impromptu_by, 30), std::string(30, ' '));
}

// Slots 0 to 3 keep the first four recordings, and each later one overwrites slot 4, so slot 4
// holds rec5 while count goes on to 6. The final code is therefore 128 and the starting code 1.
TEST_F(RscpErr, SixAppendedRecordingsKeepFourAndTheNewest) {
  const int codes[] = {1, 8, 16, 32, 64, 128};
  for (int i = 0; i < 6; ++i) {
    if (i > 0) rscpeas__append_source();
    char text[8];
    snprintf(text, sizeof text, "rec%d", i);
    record(codes[i], text);
  }
  const rscpErrInfo_t *r = rscple_last_error();
  EXPECT_EQ(r->count, 6);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r->entry[i].rc, codes[i]) << i;
    EXPECT_EQ(field(r->entry[i].text, 4), "rec" + std::to_string(i));
  }
  EXPECT_EQ(r->entry[4].rc, 128);
  EXPECT_EQ(field(r->entry[4].text, 4), "rec5");
  EXPECT_EQ(rscpeFinalErrorCode(r), 128);
  EXPECT_EQ(rscpeStartingErrorCode(r), 1);
  // Call numbers grow along the stack.
  EXPECT_LT(r->entry[0].call_no, r->entry[4].call_no);
}

// Only rscpeas__append_source keeps the next recording in the current stack. Without it, "fresh"
// starts again at slot 0 with count 1.
TEST_F(RscpErr, RecordingWithoutAppendStartsANewStack) {
  record(8, "first");
  rscpeas__append_source();
  record(16, "second");
  rscpeas__append_source();
  record(32, "third");
  record(64, "fresh");
  const rscpErrInfo_t *r = rscple_last_error();
  EXPECT_EQ(r->count, 1);
  EXPECT_EQ(r->entry[0].rc, 64);
  EXPECT_EQ(rscpeFinalErrorCode(r), 64);
  // Older slots keep what they held, unseen by the accessors.
  EXPECT_EQ(r->entry[1].rc, 16);
}

// With count already at INT16_MAX, an appended recording still lands in slot 4 and count does not
// wrap.
TEST_F(RscpErr, CountStopsAtItsLargestValue) {
  rscpErrInfo_t *r = rscple_last_error();
  record(8, "x");
  r->count = INT16_MAX;
  rscpeas__append_source();
  record(16, "y");
  EXPECT_EQ(r->count, INT16_MAX);
  EXPECT_EQ(r->entry[4].rc, 16);
  EXPECT_EQ(rscpeFinalErrorCode(r), 16);
}

// An SQL source recorded before the own entry stores its code and message in the record. Tab and
// newline become blanks, giving "a b c".
TEST_F(RscpErr, SqlSourceCleansItsMessageAndLivesWhileAnSqlEntryDoes) {
  rscpefq__err_from_sql(-1, "a\tb\nc", 5);
  record(1, "db failed");
  const rscpErrInfo_t *r = rscple_last_error();
  ASSERT_EQ(r->count, 2);
  EXPECT_EQ(r->entry[0].source, 'Q');
  EXPECT_EQ(r->entry[1].source, 'C');
  EXPECT_EQ(r->sql_rc, -1);
  EXPECT_EQ(field(r->sql_msg, 68), padded("a b c", 68));
  EXPECT_EQ(rscpeFinalSqlCode(r), -1);
  char msg[80];
  // The SQL message accessor returns the 5 bytes that were given.
  EXPECT_EQ(rscpeFinalSqlMsg(r, msg, sizeof msg), 5);
  EXPECT_EQ(std::string(msg, 5), "a b c");
  // A new stack whose slots hold no SQL entry any more drops the SQL data.
  record(16, "later");
  EXPECT_EQ(r->sql_rc, 0);
  EXPECT_EQ(field(r->sql_msg, 68), std::string(68, ' '));
}

// The message is cut at 68 bytes after the control character becomes a blank. A length of 0 leaves
// the field all blank.
TEST_F(RscpErr, SqlMessageIsCutCleanedOrBlank) {
  std::string msg = "x\ry" + std::string(80, 'z');
  rscpefq__err_from_sql(100, msg.c_str(), static_cast<int>(msg.size()));
  EXPECT_EQ(field(rscple_last_error()->sql_msg, 68), "x y" + std::string(65, 'z'));
  rscpefq__err_from_sql(100, "ignored", 0);
  EXPECT_EQ(field(rscple_last_error()->sql_msg, 68), std::string(68, ' '));
}

// p1 is cut to 64 bytes, while p2's given length of 3 takes only "abc". The two-letter key is
// padded to three.
TEST_F(RscpErr, ParametersAreCutToTheirFields) {
  std::string seventy(70, 'p');
  rscpe__error(16, 'C', -1, kWhatMc, 1, 2, "t", "K1", seventy.c_str(), -1, "abcdefgh", 3);
  const rscpErrEntry_t &e = rscple_last_error()->entry[0];
  EXPECT_EQ(e.param1_len, 64);
  EXPECT_EQ(field(e.param1, 64), std::string(64, 'p'));
  EXPECT_EQ(e.param2_len, 3);
  EXPECT_EQ(field(e.param2, 64), padded("abc", 64));
  EXPECT_EQ(field(e.msg_key, 3), "K1 ");
  // Long texts are cut at 68, missing pieces take their stand-ins.
  std::string longText(100, 't');
  // A null module gives "?modul? " and a null key gives blanks. Null parameters get length 0
  // whatever length is passed.
  rscpe__error(16, 'C', -1, nullptr, 1, 2, longText.c_str(), nullptr, nullptr, 5, nullptr, -1);
  EXPECT_EQ(field(e.text, 68), std::string(68, 't'));
  EXPECT_EQ(field(e.module, 8), "?modul? ");
  EXPECT_EQ(field(e.msg_key, 3), "   ");
  EXPECT_EQ(e.param1_len, 0);
  EXPECT_EQ(e.param2_len, 0);
  // A null text gives "?text?". The module from an identification string is cut to eight
  // characters.
  rscpe__error(16, 'C', -1, "@(#) $Id: //x/averylongname.cpp#1 $", 1, 2, nullptr, "K", nullptr, 0,
               nullptr, 0);
  EXPECT_EQ(field(e.text, 68), padded("?text?", 68));
  EXPECT_EQ(field(e.module, 8), "averylon");
}

// Code 3 has no row in the code table, so its message number is blank. The 'I' recording keeps
// whatever msg_no held, shown by writing "xyz" into it first.
TEST_F(RscpErr, UnknownCodeHasBlankMessageNumberAndSourceIKeepsIt) {
  rscpe__error(3, 'C', -1, kWhatMc, 1, 2, "t", "K", nullptr, 0, nullptr, 0);
  const rscpErrEntry_t &e = rscple_last_error()->entry[0];
  EXPECT_EQ(field(e.msg_no, 3), "   ");
  EXPECT_EQ(field(e.msg_area, 20), padded("TS", 20));
  memcpy(const_cast<char *>(e.msg_no), "xyz", 3);
  rscpe__error(16, 'I', -1, kWhatMc, 1, 2, "t", "K", nullptr, 0, nullptr, 0);
  EXPECT_EQ(field(e.msg_no, 3), "xyz");
}

// os_errno takes errno at the record's first recording and keeps it through later ones until
// rscpce_clear_error.
TEST_F(RscpErr, ErrnoOfTheFirstRecordingStaysUntilCleared) {
  errno = 2;
  record(8, "io");
  errno = 5;
  record(8, "io again");
  EXPECT_EQ(rscple_last_error()->os_errno, 2);
  EXPECT_EQ(errno, 5);  // recording leaves errno alone
  rscpce_clear_error();
  errno = 0;
  record(8, "io");
  EXPECT_EQ(rscple_last_error()->os_errno, 0);
}

// With h_ccc_init_nice at 0, the recording writes "compile_time" into impromptu_by.
TEST_F(RscpErr, ImpromptuInitialisationIsNoted) {
  h_ccc_init_nice = 0;
  record(8, "io");
  EXPECT_EQ(field(rscple_last_error()->impromptu_by, 30), padded("compile_time", 30));
}

// A mask that has the code's bit set, or -1, lets the recording return the code.
TEST_F(RscpErr, MaskThatCoversTheCodeReturnsIt) {
  EXPECT_EQ(record(16, "x", 16), 16);
  EXPECT_EQ(record(16, "x", -1), 16);
  EXPECT_EQ(record(32, "x", 32 | 16), 32);
}

// Termination hook that shows its arguments and returns.
void showingDext(int kind, const char *area, int no, int a, int b, const char *p1, int l1,
                 const char *p2, int l2) {
  // The output goes to standard error, where EXPECT_DEATH looks for it.
  fprintf(stderr, "dext %d %s %d %d %d %.*s %.*s\n", kind, area, no, a, b, l1, p1, l2, p2);
}

using RscpErrDeathTest = RscpErr;

// A code outside the mask prints the box and calls the termination hook. Its arguments carry 10
// and message number 5 for code 16, and 8 and 9 for code 256. The hook returns, yet the process
// still ends, as EXPECT_DEATH requires.
TEST_F(RscpErrDeathTest, CodeOutsideTheMaskPrintsTheBoxAndAborts) {
  rscpSetHook_kuv_dext(showingDext);
  EXPECT_DEATH(record(16, "bad argument", 32),
               "RSCP - Error(.|\n)*RSCPEINVAL   Invalid arguments(.|\n)*"
               "dext 10 TS 5 0 2 ABCD hello world");
  EXPECT_DEATH(record(256, "busy", 0), "dext 8 TS 9 0 2");
}

// Once rscpe_abortcnt reaches 19, the box no longer goes to standard error. The hook's line is
// then the first output, as the '^' anchor demands.
TEST_F(RscpErrDeathTest, TheBoxGoesToStandardErrorOnlyForTheFirstNineteen) {
  rscpSetHook_kuv_dext(showingDext);
  EXPECT_DEATH(
      {
        rscpe_abortcnt = 19;
        record(16, "bad argument", 0);
      },
      "^dext 10 TS 5");
}

// Without a termination hook, the process aborts after the box, whose RSCPENOCONV line is matched.
TEST_F(RscpErrDeathTest, DefaultTerminationAborts) {
  EXPECT_DEATH(record(2048, "x", 0), "RSCPENOCONV");
}

// Records one system-log call: the kind, the 3-byte key and the 64-byte block.
struct Syslog {
  char kind;
  std::string key, block;
};
std::vector<Syslog> g_syslog;
void recordingSyslog(char kind, const char *key, const char *block) {
  g_syslog.push_back({kind, std::string(key, 3), std::string(block, 64)});
}

// Code 32 carries no syslog flag, while 16 does. The block is p1 and p2 joined and padded to 53,
// then the module in 8 and the location as three characters, here "-12".
TEST_F(RscpErr, CodesWithTheSyslogFlagAreWrittenToTheSystemLogOnce) {
  g_syslog.clear();
  rscpSetHook_rslgwri2(recordingSyslog);
  record(32, "too long");  // no system log for 32
  EXPECT_TRUE(g_syslog.empty());
  rscpe__error(16, 'C', -1, kWhatMc, -12, 5, "t", "CPR", "ABC", -1, "DE", 2);
  ASSERT_EQ(g_syslog.size(), 1u);
  EXPECT_EQ(g_syslog[0].kind, 'k');
  EXPECT_EQ(g_syslog[0].key, "CPR");
  EXPECT_EQ(g_syslog[0].block, padded("ABCDE", 53) + "rscpmc  " + "-12");
  EXPECT_EQ(rscple_last_error()->entry[0].logged, 1);
  rscpSetHook_rslgwri2(nullptr);
}

// At level 1, each recording sends the 8-line box to the capturing writer. The setter returns the
// previous level.
TEST_F(RscpErr, EachErrorTraceSwitchPrintsEveryRecording) {
  EXPECT_EQ(rscpsv__set_err_trace(1), 0);
  record(2048, "character not convertable");
  ASSERT_EQ(g_lines.size(), 8u);
  EXPECT_EQ(g_lines[1], "|                              RSCP - Error                            |");
  g_lines.clear();
  // Level 2 adds the stack dump to the trace file, standard error by default.
  struct Dump {
    static void fn(FILE *f) { fputs("stack dump here\n", f); }
  };
  EXPECT_EQ(rscpsv__set_err_trace(2), 1);
  rscpsst_set_stack_trace(Dump::fn);
  FILE *prevFile = rscptf4__trace_file;
  // The trace file is emptied so that the default applies. After the recording, the getter reports
  // stderr.
  rscptf4__trace_file = nullptr;
  testing::internal::CaptureStderr();
  record(32, "too long");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "stack dump here\n");
  EXPECT_EQ(rscpgtf_get_trace_file(), stderr);
  // The box is still written: level 2 adds the dump rather than replacing the box.
  EXPECT_EQ(g_lines.size(), 8u);
  rscpsst_set_stack_trace(nullptr);
  rscptf4__trace_file = prevFile;
  EXPECT_EQ(rscpsv__set_err_trace(0), 2);
}

// With stderr tracing on, the record follows a "rscpe__error tracing:" heading and the box's
// leading blank line.
TEST_F(RscpErr, TracingToStandardErrorWritesTheRecordThere) {
  rscpsrts_rstr_to_stderr(1);
  EXPECT_EQ(rscpgrts_rstr_to_stderr(), 1);
  testing::internal::CaptureStderr();
  record(2048, "character not convertable");
  std::string err = testing::internal::GetCapturedStderr();
  rscpsrts_rstr_to_stderr(0);
  EXPECT_EQ(err.rfind("rscpe__error tracing:\n \n.----", 0), 0u) << err;
  EXPECT_NE(err.find("| character not convertable"), std::string::npos);
}

// Holds one call of the user trace hook.
struct UserLine {
  int level;
  std::string what;
  int line;
  std::string text;
  int len;
};
std::vector<UserLine> g_user;
int g_flushes = 0;
// The trace check counts only its low byte, so 0x101 means traced.
int tracedUser() { return 0x101; }
int untracedUser() { return 0x100; }  // only the low byte counts
void recordingUserTrace(int level, const char *what, int line, const char *text, int len) {
  g_user.push_back({level, what, line, text, len});
}
void countingFlush() { ++g_flushes; }

TEST_F(RscpErr, TracedUserGetsOneLinePerRecording) {
  g_user.clear();
  g_flushes = 0;
  rscpSetHook_rstrw2usrU(recordingUserTrace);
  rscpSetHook_rstrfn_flush_next(countingFlush);
  rscpSetHook_rstrcusr(untracedUser);
  record(2048, "character not convertable");
  EXPECT_TRUE(g_user.empty());
  rscpSetHook_rstrcusr(tracedUser);
  record(2048, "character not convertable");
  ASSERT_EQ(g_user.size(), 1u);
  EXPECT_EQ(g_user[0].level, 0);
  EXPECT_EQ(g_user[0].line, 2359);
  EXPECT_EQ(g_user[0].len, -1);
  EXPECT_EQ(myModulnameFromWhatstring(g_user[0].what.c_str()), std::string("rscperr "));
  EXPECT_EQ(g_user[0].text,
            "rscpe__error 2048 at rscpmc  (7;1234) \"character not convertable\" (ABCD,hello world)");
  // The flush hook is never called here.
  EXPECT_EQ(g_flushes, 0);  // tolerated: nothing to flush
  // Long parameters are cut; the line still closes.
  std::string big(300, 'x');
  rscpe__error(1, 'C', -1, "@(#) $Id: //x/module_with_long_name.cpp#7 $", 1, 2, "t", "K",
               big.c_str(), -1, big.c_str(), -1);
  ASSERT_EQ(g_user.size(), 2u);
  const std::string &t = g_user[1].text;
  // A module name longer than eight characters is taken whole, up to the '#'.
  EXPECT_EQ(t.rfind("rscpe__error 1 at module_with_long_name.cpp(1;2) \"t\" (xxx", 0), 0u) << t;
  // The line is cut to 399 characters and still ends with the closing parenthesis.
  EXPECT_EQ(t.size(), 399u);
  EXPECT_EQ(t.back(), ')');
  rscpSetHook_rstrcusr(nullptr);
  rscpSetHook_rstrw2usrU(nullptr);
  rscpSetHook_rstrfn_flush_next(nullptr);
}

// An outer source opens a stack that the next own recording joins. Its codes, table and key stay
// in the record's own fields.
TEST_F(RscpErr, OuterSourcesOpenAStackForTheLayersOwnEntry) {
  rscpeft__err_from_rtab(4, 0x11, 0x22, "TCP00", "KEY1");
  record(128, "no such table row");
  const rscpErrInfo_t *r = rscple_last_error();
  ASSERT_EQ(r->count, 2);
  EXPECT_EQ(r->entry[0].source, 'T');
  EXPECT_EQ(r->entry[1].source, 'C');
  EXPECT_EQ(r->rtab_rc, 4);
  EXPECT_EQ(r->rtab_a, 0x11);
  EXPECT_EQ(r->rtab_b, 0x22);
  EXPECT_EQ(field(r->table_name, 30), padded("TCP00", 30));
  EXPECT_EQ(field(r->db_key, 30), padded("KEY1", 30));
  // A source after a source: one stack.
  rscpefn__err_from_ntab(7);
  rscpefs__err_from_rsql(9);
  record(8, "io");
  EXPECT_EQ(r->count, 3);
  EXPECT_EQ(r->entry[0].source, 'N');
  EXPECT_EQ(r->entry[1].source, 'S');
  EXPECT_EQ(r->ntab_rc, 7);
  EXPECT_EQ(r->rsql_rc, 9);
  // Consecutive recordings get call numbers that differ by one.
  EXPECT_EQ(r->entry[1].call_no + 1, r->entry[2].call_no);
}

// A given length takes that much of the path. Length 0 takes the whole string, which is then cut
// at 72.
TEST_F(RscpErr, FileSystemSourceSetsErrnoAndPath) {
  rscpeff__err_from_filesystem(2, "/tmp/TCPDB.DAT-and-more", 14);
  const rscpErrInfo_t *r = rscple_last_error();
  EXPECT_EQ(r->os_errno, 2);
  EXPECT_EQ(field(r->file_path, 72), padded("/tmp/TCPDB.DAT", 72));
  std::string longPath(100, 'd');
  rscpeff__err_from_filesystem(13, longPath.c_str(), 0);
  EXPECT_EQ(r->os_errno, 13);
  EXPECT_EQ(field(r->file_path, 72), std::string(72, 'd'));
  EXPECT_EQ(r->entry[0].source, 'F');
}

// The text copy returns the bytes written, limited by the buffer (5 of 19). Params return the sum
// of both lengths after trailing blanks go and each is cut to its buffer: 5 + 2 = 7. Proc writes
// the module without padding, returns its length and gives the location through loc.
TEST_F(RscpErr, FinalErrorAccessors) {
  rscpe__error(16, 'C', -1, kWhatMc, 42, 1, "overlapping buffers", "K", "first  ", -1, "sec", -1);
  const rscpErrInfo_t *r = rscple_last_error();
  char out[100];
  EXPECT_EQ(rscpeFinalErrorText(r, out, 5), 5);
  EXPECT_EQ(std::string(out, 5), "overl");
  EXPECT_EQ(rscpeFinalErrorText(r, out, sizeof out), 19);
  EXPECT_EQ(std::string(out, 19), "overlapping buffers");
  char p1[10], p2[2];
  int l1 = -5, l2 = -5;
  EXPECT_EQ(rscpeFinalErrorParams(r, p1, &l1, sizeof p1, p2, &l2, sizeof p2), 7);
  EXPECT_EQ(l1, 5);  // trailing blanks go
  EXPECT_EQ(std::string(p1, 5), "first");
  EXPECT_EQ(l2, 2);
  EXPECT_EQ(std::string(p2, 2), "se");
  int loc = 0;
  memset(out, '*', sizeof out);
  EXPECT_EQ(rscpeFinalErrorProc(r, out, sizeof out, &loc), 6);
  EXPECT_EQ(std::string(out, 7), "rscpmc*");  // the module name and nothing beside it
  EXPECT_EQ(loc, 42);
  // A null loc is accepted, and the result is cut to the 3 bytes given.
  EXPECT_EQ(rscpeFinalErrorProc(r, out, 3, nullptr), 3);
}

// A parameter given as none (length 0, or a null pointer) is blank, never the
// text an earlier recording left in the entry or the zeros of a new thread.
TEST_F(RscpErr, ParametersGivenAsNoneAreBlank) {
  struct Case {
    const char *what;
    const char *p1;
    int l1;
    const char *p2;
    int l2;
  };
  const Case cases[] = {
      {"null pointers, length 0", nullptr, 0, nullptr, 0},
      {"texts, length 0", "stale?", 0, "x", 0},
      {"null pointers, whole string", nullptr, -1, nullptr, -1},
      {"null pointers, positive length", nullptr, 5, nullptr, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // This recording leaves text in the parameters that the next one must blank.
    rscpe__error(16, 'C', -1, kWhatMc, 1, 1, "first", "K", "old parameter one", -1, "old two", -1);
    rscpe__error(8, 'C', -1, kWhatMc, 2, 2, "second", "K", c.p1, c.l1, c.p2, c.l2);
    const rscpErrInfo_t *r = rscple_last_error();
    char p1[64], p2[64];
    int l1 = -1, l2 = -1;
    EXPECT_EQ(rscpeFinalErrorParams(r, p1, &l1, sizeof p1, p2, &l2, sizeof p2), 0);
    EXPECT_EQ(l1, 0);
    EXPECT_EQ(l2, 0);
    EXPECT_EQ(r->entry[0].param1_len, 0);
    EXPECT_EQ(field(r->entry[0].param1, 64), std::string(64, ' '));
    EXPECT_EQ(field(r->entry[0].param2, 64), std::string(64, ' '));
  }
  // An entry of a full stack is reused in place: the same holds there.
  for (int i = 0; i < 6; ++i) {
    rscpeas__append_source();
    rscpe__error(16, 'C', -1, kWhatMc, i, 1, "t", "K", "left over", -1, "here too", -1);
  }
  rscpeas__append_source();
  rscpe__error(16, 'C', -1, kWhatMc, 9, 1, "t", "K", nullptr, 0, nullptr, 0);
  int l1 = -1, l2 = -1;
  char out[64];
  EXPECT_EQ(rscpeFinalErrorParams(rscple_last_error(), out, &l1, sizeof out, out, &l2, sizeof out), 0);
  EXPECT_EQ(l1 + l2, 0);

  // A thread's first recording.
  int first1 = -1, first2 = -1, total = -1;
  std::thread([&] {
    rscpe__error(32, 'C', -1, kWhatMc, 1, 1, "fresh", "K", nullptr, 0, nullptr, 0);
    char a[64], b[64];
    // A new thread's record starts out zeroed. None of its parameters may show up as text.
    total = rscpeFinalErrorParams(rscple_last_error(), a, &first1, sizeof a, b, &first2, sizeof b);
  }).join();
  EXPECT_EQ(total, 0);
  EXPECT_EQ(first1, 0);
  EXPECT_EQ(first2, 0);
}

// Each byte of 0x80 or above becomes '#'. The two-byte sequence and the lone 0x80 give "a##z#".
TEST_F(RscpErr, FinalErrorTextU8SubstitutesEightBitCharacters) {
  rscpe__error(16, 'C', -1, kWhatMc, 1, 1, "a\xc3\xa4z\x80", "K", nullptr, 0, nullptr, 0);
  char out[10];
  EXPECT_EQ(rscpeFinalErrorTextU8(rscple_last_error(), out, sizeof out), 5);
  EXPECT_EQ(std::string(out, 5), "a##z#");
}

// An all-zero record and the fixture's empty record both give 0 from every accessor, set the
// lengths to 0 and leave the output buffer untouched.
TEST_F(RscpErr, AccessorsOfARecordWithoutEntriesGiveNothing) {
  rscpErrInfo_t empty;
  memset(&empty, 0, sizeof empty);
  char out[10] = "unchanged";
  int l1 = 9, l2 = 9, loc = 9;
  for (const rscpErrInfo_t *r : {&empty, rscple_last_error()}) {
    EXPECT_EQ(rscpeStartingErrorCode(r), 0);
    EXPECT_EQ(rscpeFinalErrorCode(r), 0);
    EXPECT_EQ(rscpeFinalErrorText(r, out, sizeof out), 0);
    EXPECT_EQ(rscpeFinalErrorTextU8(r, out, sizeof out), 0);
    EXPECT_EQ(rscpeFinalErrorParams(r, out, &l1, 5, out, &l2, 5), 0);
    EXPECT_EQ(l1, 0);
    EXPECT_EQ(l2, 0);
    EXPECT_EQ(rscpeFinalErrorProc(r, out, sizeof out, &loc), 0);
    EXPECT_EQ(loc, 0);
  }
  EXPECT_STREQ(out, "unchanged");
  // A null record: 16 for the codes, 0 and nothing else for the rest.
  EXPECT_EQ(rscpeStartingErrorCode(nullptr), 16);
  EXPECT_EQ(rscpeFinalErrorCode(nullptr), 16);
  EXPECT_EQ(rscpeFinalErrorText(nullptr, out, 5), 0);
  EXPECT_EQ(rscpeFinalSqlCode(nullptr), 0);
  EXPECT_EQ(rscpeFinalSqlMsg(nullptr, out, 5), 0);
  l1 = l2 = loc = 9;
  EXPECT_EQ(rscpeFinalErrorParams(nullptr, out, &l1, 5, out, &l2, 5), 0);
  EXPECT_EQ(l1 + l2, 0);
  EXPECT_EQ(rscpeFinalErrorProc(nullptr, out, 5, &loc), 0);
  EXPECT_EQ(loc, 0);
}

// Clearing blanks the entries' texts and modules, zeroes codes, call numbers, errno and sql_rc,
// and blanks spare and impromptu_by. The entry locations stay, and so does the pending append
// request in thread memory.
TEST_F(RscpErr, ClearingBlanksTheRecordButKeepsLocationsAndTheAppendFlag) {
  errno = 4;
  rscpefq__err_from_sql(3, "msg", 3);
  record(16, "x");
  rscpeas__append_source();
  rscpErrInfo_t *r = rscple_last_error();
  rscpcei_clear_error_info(r);
  EXPECT_EQ(r->count, 0);
  EXPECT_EQ(r->os_errno, 0);
  EXPECT_EQ(r->sql_rc, 0);
  for (const rscpErrEntry_t &e : r->entry) {
    EXPECT_EQ(e.source, ' ');
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.call_no, 0);
    EXPECT_EQ(field(e.text, 68), std::string(68, ' '));
    EXPECT_EQ(field(e.module, 8), std::string(8, ' '));
  }
  EXPECT_EQ(r->entry[1].location, 7);
  EXPECT_EQ(field(r->spare, 12), std::string(12, ' '));
  EXPECT_EQ(field(r->impromptu_by, 30), std::string(30, ' '));
  EXPECT_EQ(rscpgtm__get_thread_mem()->append_next, 1);
}

// Remembering copies the saved record back byte for byte. The append request made after it stays
// set.
TEST_F(RscpErr, RememberedRecordComesBack) {
  record(64, "saved one");
  rscpErrInfo_t saved = *rscple_last_error();
  record(8, "later one");
  rscpeas__append_source();
  rscproe__remember_old_error(&saved);
  EXPECT_EQ(memcmp(rscple_last_error(), &saved, sizeof saved), 0);
  EXPECT_EQ(rscpgtm__get_thread_mem()->append_next, 1);
}

// After 500 recordings in each of two threads, each thread's record has one entry with its own
// code and text, at location 499.
TEST_F(RscpErr, EveryThreadRecordsInItsOwnRecord) {
  auto work = [](int code, const char *text, bool *ok) {
    for (int i = 0; i < 500; ++i) rscpe__error(code, 'C', -1, kWhatMc, i, 1, text, "K", nullptr, 0, nullptr, 0);
    const rscpErrInfo_t *r = rscple_last_error();
    char out[68];
    int n = rscpeFinalErrorText(r, out, sizeof out);
    *ok = r->count == 1 && r->entry[0].rc == code && std::string(out, n) == text &&
          r->entry[0].location == 499;
  };
  bool ok1 = false, ok2 = false;
  // Codes without a system-log entry: the capturing writer is not for threads.
  std::thread a(work, 32, "thread one", &ok1);
  std::thread b(work, 2048, "thread two", &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(rscple_last_error()->count, 0);  // this thread's record is untouched
}

// A bad UTF-8 byte makes the converter return 2048 and record an 'O' entry from rscpu86r with
// message number 012, through the installed hook.
TEST_F(RscpErr, UnicodeConverterFailuresEnterTheRecordAsErrorHook) {
  ASSERT_EQ(rscpSetHook_rscpe__error(rscpe__error), rscpe__error);
  const unsigned char bad[] = {'A', 0x80};
  const unsigned char *src = bad;
  uint16_t out[4];
  uint16_t *dst = out;
  int rc = Utf8nToUtf16nSubst(&src, bad + sizeof bad, &dst, out + 4, nullptr, nullptr);
  rscpSetHook_rscpe__error(nullptr);
  EXPECT_EQ(rc, 2048);
  const rscpErrInfo_t *r = rscple_last_error();
  ASSERT_EQ(r->count, 1);
  EXPECT_EQ(r->entry[0].source, 'O');
  EXPECT_EQ(r->entry[0].rc, 2048);
  EXPECT_EQ(field(r->entry[0].module, 8), "rscpu86r");
  EXPECT_EQ(field(r->entry[0].msg_no, 3), "012");
}

// Setting verbose returns the previous level. Level 1 sets only the "some" stderr flag, and a
// negative level clears both. Out-of-range values fall back: style 7 to 1, w_no 2 to 0, w_me 5 to
// 1. Stderr tracing keeps only the low byte.
TEST_F(RscpErr, Switches) {
  EXPECT_EQ(rscpsv__set_verbose(2), 0);
  EXPECT_EQ(rscpsv__set_verbose(1), 2);
  EXPECT_EQ(h_rscp_some_stderr, 1);
  EXPECT_EQ(h_rscp_verbose_stderr, 0);
  EXPECT_EQ(rscpsv__set_verbose(-3), 1);
  EXPECT_EQ(h_rscp_some_stderr + h_rscp_verbose_stderr, 0);
  rscpsps__set_pri_style(2);
  EXPECT_EQ(rscpgps__get_pri_style(), 2);
  rscpsps__set_pri_style(7);
  EXPECT_EQ(rscpgps__get_pri_style(), 1);
  rscpspwn__set_pri_w_no(2);
  EXPECT_EQ(rscpgpwn__get_pri_w_no(), 0);
  rscpspwn__set_pri_w_no(1);
  EXPECT_EQ(rscpgpwn__get_pri_w_no(), 1);
  rscpspwn__set_pri_w_no(0);
  rscpspwm__set_pri_w_me(5);
  EXPECT_EQ(rscpgpwm__get_pri_w_me(), 1);
  rscpspwm__set_pri_w_me(0);
  EXPECT_EQ(rscpgpwm__get_pri_w_me(), 0);
  rscpspwm__set_pri_w_me(1);
  rscpsrts_rstr_to_stderr(0x100);
  EXPECT_EQ(rscpgrts_rstr_to_stderr(), 0);
}

// Setting a trace slot returns the writer it replaced. Indexes 99 and 7 act here on the slot that
// 3 set. Null restores the defaults: stderr for slot 1, nowhere for slots 2 and 3.
TEST_F(RscpErr, TraceSlotsAndTheirDefaults) {
  EXPECT_EQ(rscpst_set_trace(captureWriter2, 3), rscpwen__write_err_nowhere);
  EXPECT_EQ(rscpgt_get_trace(99), captureWriter2);
  // Null puts each slot's default back, so no slot is ever left empty.
  EXPECT_EQ(rscpst_set_trace(nullptr, 7), captureWriter2);
  EXPECT_EQ(rscpgt_get_trace(3), rscpwen__write_err_nowhere);
  EXPECT_EQ(rscpst_set_trace(nullptr, 1), captureWriter);
  EXPECT_EQ(rscpgt_get_trace(1), rscpwes__write_err_stderr);
  EXPECT_EQ(rscpst_set_trace(nullptr, 2), captureWriter2);
  EXPECT_EQ(rscpgt_get_trace(2), rscpwen__write_err_nowhere);
  testing::internal::CaptureStderr();
  // The stderr writer prints only the given length and adds a newline; the nowhere writer prints
  // nothing.
  rscpwes__write_err_stderr("abcdef", 3);
  rscpwen__write_err_nowhere("zzz", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "abc\n");
}

TEST_F(RscpErr, TraceFileAndStackTraceSetters) {
  FILE *prev = rscptf4__trace_file;
  rscptf4__trace_file = nullptr;
  // The setter returns the previous effective file, which is stderr while none was set. After
  // null, the getter reports null.
  EXPECT_EQ(rscpstf_set_trace_file(stdout), stderr);
  EXPECT_EQ(rscpgtf_get_trace_file(), stdout);
  EXPECT_EQ(rscpstf_set_trace_file(nullptr), stdout);
  EXPECT_EQ(rscpgtf_get_trace_file(), nullptr);
  rscptf4__trace_file = prev;
  struct Dump {
    static void fn(FILE *) {}
  };
  // Setting the stack-trace hook returns the one it replaces.
  EXPECT_EQ(rscpsst_set_stack_trace(Dump::fn), nullptr);
  EXPECT_EQ(rscpsst_set_stack_trace(nullptr), Dump::fn);
}

// After the "@(#)" and "$Id:" prefixes, a "//" path gives its last part up to '.', '#' or a blank,
// and a blank ends the path, so "//a b/c.c" gives "a". Strings not in that form, such as
// "$Ix/y.c", keep their text up to the '.'. The name is padded to eight.
TEST(RscpErrText, ModuleNameOfIdentificationStrings) {
  struct Case {
    const char *what;
    const char *name;
  } cases[] = {
      {"@(#) $Id: //src/krn/rscp/abcde.c#1 $", "abcde   "},
      {"@(#) $Id: //src/krn/rscp/rscpmc5.cpp#4 $ , withTHREAD_SAFE", "rscpmc5 "},
      {"//src/x/.hidden#1", "        "},
      {"$Id: plain.cpp#2 $", "plain   "},
      {"@(#)rscpa.c", "rscpa   "},
      {"@ab.c", "@ab     "},
      {"$Ix/y.c", "$Ix/y   "},
      {"", "        "},
      {"@(#) $Id: //a b/c.c#1", "a       "},
  };
  for (const Case &c : cases) EXPECT_EQ(std::string(myModulnameFromWhatstring(c.what)), c.name) << c.what;
  // Eight letters and more: a pointer into the string itself.
  const char *eight = "@(#) $Id: //src/abcdefgh.cpp#1 $";
  EXPECT_EQ(myModulnameFromWhatstring(eight), eight + 16);
}

// The revision is the digits between '#' and '$', with a blank allowed before '$'. A missing '$',
// no digits or eleven digits give "0". The what form drops the "@(#)" and "$Id:" prefixes and
// their blanks.
TEST(RscpErrText, RevisionAndWhatForm) {
  struct Case {
    const char *what;
    const char *rev;
  } cases[] = {
      {"@(#) $Id: //src/abcde.c#1 $", "1"},
      {"@(#) $Id: //src/abcde.c#17$", "17"},
      {"@(#) $Id: //src/abcde.c#12345678901 $", "0"},
      {"@(#) $Id: //src/abcde.c#", "0"},
      {"only#1 here", "0"},
      {"@(#) $Id: //src/abcde.c#1", "0"},
      {"@(#) $Id: //src/abcde.c# $", "0"},
  };
  for (const Case &c : cases) EXPECT_STREQ(rscpvfp__version_from_perforce(c.what), c.rev) << c.what;
  EXPECT_STREQ(rscpwfp__what_from_perforce("@(#) $Id: //x.c#1 $"), "//x.c#1 $");
  EXPECT_STREQ(rscpwfp__what_from_perforce("@(#)$Id://x"), "//x");
  EXPECT_STREQ(rscpwfp__what_from_perforce("plain"), "plain");
}

// rscp_strflen drops trailing blanks only. Return codes are right-aligned in five characters, and
// wider numbers keep all their digits. An unknown errno still gives text of at most 90 characters.
TEST(RscpErrText, SmallFormatters) {
  EXPECT_EQ(rscp_strflen("ab  ", 4), 2);
  EXPECT_EQ(rscp_strflen("    ", 4), 0);
  EXPECT_EQ(rscp_strflen("a b", 3), 3);
  char *text = nullptr;
  int len = 0;
  rscpr2s__returncode_to_string(16, &text, &len);
  EXPECT_STREQ(text, "   16");
  EXPECT_EQ(len, 5);
  rscpr2s__returncode_to_string(-123456, &text, &len);
  EXPECT_STREQ(text, "-123456");
  EXPECT_EQ(len, 7);
  EXPECT_STREQ(get_errno_text(2), "No such file or directory");
  EXPECT_LE(strlen(get_errno_text(9999)), 90u);
}

// The list is the head, rtab_b (66), the given number (12) and the table name padded to 30, each
// followed by '&'.
TEST_F(RscpErr, RtabInfoParameterList) {
  rscpeft__err_from_rtab(4, 1, 66, "TCP00A", "K");
  char *out = nullptr;
  int len = 0;
  rscprti__rtab_info(12, "head", &out, &len);
  std::string expect = "head&66&12&" + padded("TCP00A", 30) + "&";
  EXPECT_EQ(std::string(out, len), expect);
  EXPECT_EQ(strlen(out), expect.size());
}

// Each row's text starts with the code name and is 51 characters long, with its message number and
// syslog flag. Codes without a row, including 0 and negative ones, give a blank row. An unknown
// source letter is named "stranger".
TEST(RscpErrCodes, TableRowsAndSourceNames) {
  struct Row {
    int rc;
    const char *name;
    const char *no;
    int syslog;
  } rows[] = {
      {1, "RSCPEINTERN ", "001", 1},  {8, "RSCPEIO     ", "004", 1},   {16, "RSCPEINVAL  ", "005", 1},
      {32, "RSCPETOOLONG", "006", 0}, {64, "RSCPECALL   ", "007", 1},  {128, "RSCPENOOBJ  ", "008", 0},
      {256, "RSCPEBUSY   ", "009", 0}, {512, "RSCPEUNIQ   ", "010", 0}, {2048, "RSCPENOCONV ", "012", 0},
      {4096, "RSCPEBADO   ", "013", 1}, {8192, "RSCPEODATA  ", "014", 0},
      {16384, "RSCPEROLLBACK", "015", 1},
  };
  for (const Row &r : rows) {
    const rscpCodeRow_t *row = rscpe__code_row(r.rc);
    EXPECT_EQ(std::string(row->text).rfind(r.name, 0), 0u) << r.rc;
    EXPECT_EQ(strlen(row->text), 51u);
    EXPECT_STREQ(row->msg_no, r.no);
    EXPECT_EQ(row->to_syslog, r.syslog) << r.rc;
  }
  for (int unknownCode : {0, 2, 4, 1024, 3, -1}) {
    EXPECT_STREQ(rscpe__code_row(unknownCode)->text, std::string(51, ' ').c_str());
    EXPECT_STREQ(rscpe__code_row(unknownCode)->msg_no, "   ");
    EXPECT_EQ(rscpe__code_row(unknownCode)->to_syslog, 0);
  }
  EXPECT_STREQ(rscpe__source_name('F'), "Filesystem (FS or NFS) usage       ");
  EXPECT_STREQ(rscpe__source_name('O'), "low level libraries (PORT)         ");
  EXPECT_STREQ(rscpe__source_name('x'), "stranger");
}

} // namespace
