// Whole trace files of scripted sessions against golden text.
#include <errno.h>
#include <time.h>

#include "tests/base/dptrc/trace_fixture.h"

namespace {

using trctest::mask;

// An empty fixture: open_trace, contents, close_all, tf and dir all come from trctest::TraceTest.
class TraceGolden : public trctest::TraceTest {};

// Casts a handle to its component record so the test can set the indent field directly.
CTRC_COMP *entry(CTRC_HDL h) { return static_cast<CTRC_COMP *>(h); }

TEST_F(TraceGolden, Session) {
  open_trace("session.trc", 2);
  CTRC_HDL m = nullptr, n = nullptr;
  ASSERT_EQ(CTrcNewComp('m', &m, nullptr), 0);
  ASSERT_EQ(CTrcNewComp('n', &n, nullptr), 0);

  // The lock is held across every write of the session and is released only after the watch
  // patterns are removed.
  DpLock();
  ct_time_res = 0; // time stamps have a session of their own
  CTrcPrintAct();
  DpTrc(tf, "plain line to the trace file\n");
  DpTrcNoTiNoThr(tf, "without thread column\n");
  DpTrc(m, "component M at level %d\n", 3);
  DpTrc(n, "N is at level 1 and stays out at EntLev 2\n");
  // Lowering EntLev to 1 lets N's level-1 line through, and EntLev goes back to 2 right after.
  EntLev = 1;
  DpTrc(n, "N at EntLev 1\n");
  EntLev = 2;

  CTrcSetPrintThreadId(0);
  DpTrc(m, "open text ");
  DpTrc(m, "continued on the same line\n");
  // There is no line break here, so the line stays open and N's write must end it before its own
  // text.
  DpTrc(m, "left open by M ");
  EntLev = 1;
  DpTrc(n, "N ends the open line first\n");
  EntLev = 2;

  CTrcSetTag("TAG ");
  entry(m)->indent = 1;
  DpTrc(m, "first\nsecond\nthird\n");
  CTrcClearTag();
  entry(m)->indent = 20;
  DpTrc(m, "deep: 31 blanks at most\n");
  entry(m)->indent = 0;
  CTrcSetPrintThreadId(1);
  DpTrc(m, "two\nlines with thread column\n");
  CTrcSetPrintThreadId(0);

  EntLev = 1;
  CTrcSaveLocation("src/nitest.cpp", 120);
  DpTrcErr(tf, "x\n");
  DpTrcErr(m, "component error %d", 5);
  DpTrcWarn(tf, "careful\n");
  DpTrcErrA7(tf, "seven-bit error %s\n", "text");
  // A long path and a six-digit line number show in the golden text how the location is cut.
  CTrcSaveLocation("/a/b/verylongfilename_x.cpp", 98765);
  errno = ENOENT;
  DpSysErr(tf, "open %s", "/nonexistent");
  errno = EACCES;
  DpSysErrNoThr(m, "access\n");
  EntLev = 2;

  DpTrcA7(tf, "seven-bit %s\n", "line");
  CTrcSaveLocation("nitest.cpp", 120);
  DpELog("ABC", "log   text   with    blanks");
  DpELogFun("XY", "word1", "word2", "text %d", 7);
  DpELogErr(tf, "ERR", "to a handle");
  errno = ENOENT;
  DpTrcNoTiNoThr(tf, "errno follows:");
  // perrno sits between two writes without stamp or thread column, so the errno text lands inside
  // one line.
  perrno(tf);
  DpTrcNoTiNoThr(tf, "\n");
  CTrcPrintPgmHeaderExt2(m, 749, 0, 100, 12, "00", "QUM", nullptr);

  // Only the first pattern fits the ERROR of the next line, so the golden text holds a single
  // match report.
  DpTrcAddPattern("*ERR?R", nullptr);
  DpTrcAddPattern("nomatch*", nullptr);
  DpTrcErr(tf, "watched\n");
  // Clearing the list before unlocking keeps these patterns out of later tests.
  DpTrcRmAllPattern();
  DpUnlock();

  trctest::expect_golden("session.trc", mask(contents(), dir));
}

// A stamp comes before lines 1, 41 and 81 of 100 lines within one second.
TEST_F(TraceGolden, TimeStamps) {
  std::string text;
  // There are up to five tries, and each try that crosses a second boundary is closed and started
  // afresh.
  for (int attempt = 0; attempt < 5; attempt++) {
    open_trace("stamps.trc", 2);
    CTRC_HDL m = nullptr;
    ASSERT_EQ(CTrcNewComp('m', &m, nullptr), 0);
    // Start at the beginning of a second so that 100 lines fit into it.
    time_t t0 = time(nullptr);
    while (time(nullptr) == t0)
      usleep(1000);
    time_t start = time(nullptr);
    DpLock();
    for (int i = 1; i <= 100; i++)
      DpTrcNoThr(tf, "line %d\n", i);
    bool same_second = time(nullptr) == start;
    DpUnlock();
    if (!same_second) {
      close_all();
      continue;
    }
    DpLock();
    // With at most one line between stamps, every following line carries an inline stamp.
    CTrcSetMaxLinesBetweenTimestamps(1);
    DpTrcNoThr(tf, "inline stamp on every line\n");
    DpTrcNoThr(tf, "and again\n");
    DpTrcNoThr(m, "component\npieces\n");
    CTrcResetMaxLinesBetweenTimestamps();
    DpUnlock();
    text = contents();
    break;
  }
  // text stays empty only when all five tries crossed a second.
  ASSERT_FALSE(text.empty()) << "no second held 100 trace lines";
  trctest::expect_golden("stamps.trc", mask(text, dir));
}

} // namespace
