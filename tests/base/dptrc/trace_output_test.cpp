// An output method takes every trace write instead of files. It stays for
// the life of the process, hence a program of its own.
#include <gtest/gtest.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "base/dptrc/dptrcln.h"

namespace {

std::string out;
int calls = 0;
int collect(const char *text, int length, void *context) {
  EXPECT_EQ(context, &out);
  out.append(text, length);
  calls++;
  return length;
}

TEST(TraceOutputMethod, WritesGoToTheFunction) {
  CTrcSetOutputMethod(collect, &out);
  EXPECT_EQ(CTrcGetOutputFunc(), collect);

  // Below level 2 there is no banner, and no file is made.
  FILE *fp = CTrcInit("/nonexistent-dir/never.trc", 1, 1);
  EXPECT_EQ(fp, stderr);
  EXPECT_EQ(out, "");
  CTrcSetFpTf(fp);
  CTRC_HDL m;
  ASSERT_EQ(CTrcNewComp('m', &m, nullptr), 0);

  DpLock();
  ct_time_res = 0;
  CTrcSetPrintThreadId(0);
  DpTrcSetFileSizeHook(10, nullptr); // not applied with an output method
  DpTrc(m, "to the method\n");
  DpTrc(tf, "stream handle\n");
  CTrcSaveLocation("o.c", 5);
  DpTrcErr(tf, "error\n");
  DpUnlock();
  EXPECT_EQ(out, "M  to the method\nstream handle\n*** ERROR => error [o.c          5]\n");

  // At level 2 a second file gets its banner through the method.
  out.clear();
  ct_level = 2;
  CTrcInit("/nonexistent-dir/second.trc", 1, 2);
  EXPECT_EQ(out, "\n---------------------------------------------------\n"
                 "trc file: \"second.trc\", trc level: 2, release: \"749\"\n"
                 "---------------------------------------------------\n");
  // Nothing is closed or truncated while a method is set.
  EXPECT_EQ(CTrcFileTrunc(tf), 0);
  EXPECT_EQ(CTrcFileClose(tf), 0);
  EXPECT_EQ(fprintf(stderr, "%s", ""), 0);
  DpTrcRmFileSizeHook();
}

// A line with its time stamp in front leaves in one write, lines broken
// inside in one write a piece.
TEST(TraceOutputMethod, AStampedLineIsOneWrite) {
  CTrcSetOutputMethod(collect, &out);
  CTrcSetFpTf(stderr);
  DpLock();
  int savedRes = ct_time_res, savedMax = max_lines_between_timestamps;
  ct_time_res = 1000; // milliseconds
  max_lines_between_timestamps = 1; // a stamp before every line
  CTrcSetPrintThreadId(0);
  out.clear();
  calls = 0;
  DpTrc(tf, "stamped\n");
  EXPECT_EQ(calls, 1) << out;
  ASSERT_GE(out.size(), 30u);
  EXPECT_EQ(out.front(), '[');
  EXPECT_EQ(out.substr(out.size() - 10), "] stamped\n") << out;
  out.clear();
  calls = 0;
  DpTrc(tf, "one\ntwo\n"); // a piece, its stamp and the next piece
  EXPECT_EQ(calls, 3) << out;
  EXPECT_NE(out.find("] one\n["), std::string::npos) << out;
  ct_time_res = savedRes;
  max_lines_between_timestamps = savedMax;
  DpUnlock();
}

} // namespace
