// CPI-C trace control: the automatic set-up from the environment, levels and
// files, the size limit with its rotation to ".old" (also from other
// threads, inside the trace lock), and the remembered program arguments.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/thr/thr.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "tests/base/dptrc/trace_fixture.h"
#include "tests/support/child.h"

namespace {

using trctest::read_file;

// Uses lstat, so a symbolic link counts as present even when its target is gone; the link itself
// is never followed.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Counts non-overlapping hits: after each match the search restarts past it, so "aaaa" holds "aa"
// twice, not three times.
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size())
    n++;
  return n;
}

// Builds on trctest::TraceTest, whose dir holds every trace file these tests name.
class CpicTrace : public trctest::TraceTest {
protected:
  // Thread set-up runs before the base fixture. CpicTrcReset drops CPI-C trace state left by an
  // earlier test, and the environment is reduced to CPIC_TRACE_DIR so each test sets only what it
  // checks.
  void SetUp() override {
    ThrProcInit();
    TraceTest::SetUp();
    CpicTrcReset();
    setenv("CPIC_TRACE_DIR", dir.c_str(), 1);
    unsetenv("CPIC_TRACE");
    unsetenv("CPIC_TRACE_LOGGING");
    // The file name expected from CPIC_TRACE; for pid 4321 it is "CPICTRC4321".
    default_name = "CPICTRC" + std::to_string(getpid());
  }
  // The trace is reset first, which closes the CPI-C stream; the conversation table from
  // LevelsAndFiles is freed so the next test starts without one.
  void TearDown() override {
    CpicTrcReset();
    STIFreeConvMem();
    unsetenv("CPIC_TRACE_DIR");
    unsetenv("CPIC_TRACE");
    unsetenv("CPIC_TRACE_LOGGING");
    TraceTest::TearDown();
  }
  // Reads a trace file by its name inside the test directory.
  std::string file(const std::string &name) const { return read_file(dir + "/" + name); }
  // Ordinary lines into the CPI-C stream, under the trace lock.
  static void write_lines(int lines, char tag) {
    // Each line is 99 tag characters plus a newline, 100 bytes, so 11000 lines make 1,100,000
    // bytes, just past a 1 MB limit of 1,048,576.
    std::string text(99, tag);
    for (int i = 0; i < lines; i++) {
      // Each line takes the trace lock as another thread's writer would, and writes to whatever tf
      // is at that moment, so a rotation between lines is followed.
      DpLock();
      DpTrcNoThr(tf, "%s\n", text.c_str());
      DpUnlock();
    }
  }
  std::string default_name;
};

TEST_F(CpicTrace, EnvironmentOpensTheDefaultFile) {
  setenv("CPIC_TRACE", "2", 1);
  int level = -1;
  // While set-up is pending the query fails but still reports level 0.
  EXPECT_EQ(KUV_CMGETTRACE(&level), CM_PRODUCT_SPECIFIC_ERROR) << "set-up still pending";
  EXPECT_EQ(level, 0);
  // With CPIC_TRACE at 2 this call opens the default file in CPIC_TRACE_DIR and makes it the
  // process stream tf as well.
  CpicTrcInit(1, 0, 0, 0, "STInitGlobals");
  ASSERT_NE(cpic_tf, nullptr);
  EXPECT_EQ(tf, cpic_tf);
  EXPECT_EQ(ct_level, 2);
  EXPECT_STREQ(cpic_trace_file, default_name.c_str());
  EXPECT_EQ(KUV_CMGETTRACE(&level), 0);
  EXPECT_EQ(level, 2);
  EXPECT_EQ(KUV_CMGETTRACE(nullptr), CM_PARAMETER_ERROR);
  FILE *got = nullptr;
  EXPECT_EQ(KUV_CMGETTRACEPTR(&got), 0);
  EXPECT_EQ(got, cpic_tf);
  EXPECT_EQ(KUV_CMGETTRACEPTR(nullptr), CM_PARAMETER_ERROR);
  fflush(cpic_tf);
  std::string text = file(default_name);
  EXPECT_NE(text.find("trc file: \"" + default_name + "\", trc level: 2"), std::string::npos) << text;
  // The name given as the last argument is recorded as the opener.
  EXPECT_NE(text.find("opened by STInitGlobals (version=749.2018.03.01)"), std::string::npos) << text;
  // Without CPIC_TRACE_LOGGING the limit is 100 MB with the rotation hook.
  EXPECT_EQ(DpTrcGetFileSize(), 100LL << 20);
  EXPECT_EQ(ctrc_file_size_hook, &CpicFileSizeHook);
  EXPECT_NE(text.find("KUV_CMSetTraceFileSize: trace file size limited to 100 MB"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((dir + "/" + default_name).c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, read for the group,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CpicTrace, EnvironmentLevelZeroAndSizeSettings) {
  // Level 0 ends the pending set-up without opening any file; later calls no longer read
  // CPIC_TRACE.
  setenv("CPIC_TRACE", "0", 1);
  CpicTrcInit(1, 0, 0, 0, "STInitGlobals");
  EXPECT_EQ(cpic_tf, nullptr);
  int level = -1;
  EXPECT_EQ(KUV_CMGETTRACE(&level), 0) << "set-up ended";
  setenv("CPIC_TRACE", "3", 1);
  CpicTrcInit(1, 0, 0, 0, "STInitGlobals");
  EXPECT_EQ(cpic_tf, nullptr) << "CPIC_TRACE is read once";
  EXPECT_FALSE(exists(dir + "/" + default_name));

  // CPIC_TRACE_LOGGING is read in MB: 5 and 2047 are taken, while 0, a non-number and 4096 (above
  // 2047) all fall back to 100 MB.
  struct Case {
    const char *logging;
    long long bytes;
  } cases[] = {{"5", 5LL << 20}, {"2047", 2047LL << 20}, {"0", 100LL << 20}, {"abc", 100LL << 20},
               {"4096", 100LL << 20}};
  for (const Case &c : cases) {
    // Reset and hook removal before each case, so the measured limit comes only from this case's
    // set-up.
    CpicTrcReset();
    DpTrcRmFileSizeHook();
    setenv("CPIC_TRACE_LOGGING", c.logging, 1);
    // A caller's level starts the trace as well.
    CpicTrcInit(0, 1, 1, 0, "test");
    EXPECT_EQ(cpic_tl, 1);
    ASSERT_NE(cpic_tf, nullptr);
    EXPECT_EQ(DpTrcGetFileSize(), c.bytes) << c.logging;
  }
}

TEST_F(CpicTrace, LevelsAndFiles) {
  // Three slots, so the trace settings can be checked on each conversation.
  ASSERT_EQ(STIAllocConvMem(3), 0);
  // Level 4 is out of range; the other calls fail because no CPI-C stream is open yet.
  EXPECT_EQ(KUV_CMTRACE(4, "t.trc"), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(KUV_CMTRACE(2, nullptr), CM_PRODUCT_SPECIFIC_ERROR) << "no stream yet";
  EXPECT_EQ(KUV_CMCHANGETRACELEVEL(2), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(KUV_CMCHANGETRACEFILE("x.trc"), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(cpic_tf, nullptr);

  // A level with a file name opens the file, makes it tf, and copies level and stream into every
  // slot of the table.
  ASSERT_EQ(KUV_CMTRACE(3, "t.trc"), 0);
  ASSERT_NE(cpic_tf, nullptr);
  EXPECT_EQ(tf, cpic_tf);
  EXPECT_EQ(ct_level, 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(conv_proto[i].trace_level, 3);
    EXPECT_EQ(conv_proto[i].trace_file, cpic_tf);
  }
  int level = 0;
  EXPECT_EQ(KUV_CMGETTRACE(&level), 0);
  EXPECT_EQ(level, 3);

  // A null name changes only the level; cpic_tl, ct_level and every slot follow it.
  EXPECT_EQ(KUV_CMTRACE(1, nullptr), 0) << "only the level";
  EXPECT_EQ(cpic_tl, 1);
  EXPECT_EQ(ct_level, 1);
  EXPECT_EQ(conv_proto[2].trace_level, 1);
  // Only 0 to 3 are accepted as levels.
  EXPECT_EQ(KUV_CMCHANGETRACELEVEL(4), CM_PARAMETER_ERROR);
  EXPECT_EQ(KUV_CMCHANGETRACELEVEL(-1), CM_PARAMETER_ERROR);

  // Level 0 closes the file and clears the stream and level of each slot.
  EXPECT_EQ(KUV_CMTRACE(0, nullptr), 0);
  EXPECT_EQ(cpic_tf, nullptr);
  EXPECT_EQ(tf, nullptr) << "the process trace never keeps the closed stream";
  EXPECT_EQ(ct_level, 0);
  EXPECT_EQ(conv_proto[0].trace_file, nullptr);
  EXPECT_EQ(conv_proto[0].trace_level, 0);
  std::string text = file("t.trc");
  EXPECT_NE(text.find("KUV_CMCHANGETRACELEVEL: change trace level from 3 to 1"), std::string::npos) << text;
  EXPECT_NE(text.find("KUV_CMCLOSETRACEFILE: Trace File closed by KUV_CMTRACE_LEVEL0"), std::string::npos);
  // A null argument is refused once the stream is already closed.
  EXPECT_EQ(KUV_CMCLOSETRACEFILE(nullptr), CM_PARAMETER_ERROR);
  EXPECT_EQ(KUV_CMGETTRACE(&level), 0);
  EXPECT_EQ(level, 0);

  // Level 0 through the level call closes the file too.
  ASSERT_EQ(KUV_CMTRACE(2, "u.trc"), 0);
  // Level 0 through the level call closes the file as well.
  EXPECT_EQ(KUV_CMCHANGETRACELEVEL(0), 0);
  EXPECT_EQ(cpic_tf, nullptr);
  EXPECT_EQ(tf, nullptr);
  EXPECT_NE(file("u.trc").find("change trace level from 2 to 0 and close file"), std::string::npos);
}

TEST_F(CpicTrace, ChangeFileKeepsTheOldOneUnderTheSameName) {
  // Switching to a different name notes the switch in the old file and leaves no ".old" behind.
  ASSERT_EQ(KUV_CMTRACE(2, "a.trc"), 0);
  ASSERT_EQ(KUV_CMCHANGETRACEFILE("b.trc"), 0);
  EXPECT_STREQ(cpic_trace_file, "b.trc");
  EXPECT_NE(file("a.trc").find("KUV_CMCHANGETRACEFILE: switch trace file a.trc  to b.trc\n"), std::string::npos)
      << file("a.trc");
  EXPECT_FALSE(exists(dir + "/a.trc.old"));
  DpLock();
  DpTrc(tf, "first b\n");
  DpUnlock();
  // Switching to the current name renames it to "b.trc.old" first, so the earlier line moves there
  // and the new file starts with the set-name message.
  ASSERT_EQ(KUV_CMCHANGETRACEFILE("b.trc"), 0);
  EXPECT_NE(file("b.trc.old").find("first b"), std::string::npos);
  EXPECT_EQ(file("b.trc").find("first b"), std::string::npos);
  EXPECT_NE(file("b.trc").find("KUV_CMCHANGETRACEFILE: set global filename to  b.trc"), std::string::npos);
  EXPECT_EQ(KUV_CMCHANGETRACEFILE(nullptr), CM_PARAMETER_ERROR);
  EXPECT_EQ(tf, cpic_tf);
}

TEST_F(CpicTrace, CallersOwnStream) {
  ASSERT_EQ(KUV_CMTRACE(2, "own.trc"), 0);
  FILE *process = tf;
  FILE *mine = tmpfile();
  ASSERT_NE(mine, nullptr);
  // A null stream is refused.
  EXPECT_EQ(KUV_CMSETTRACEPTR(nullptr, "me", 2), CM_PARAMETER_ERROR);
  // Level 9 is stored as 3; the process stream, being the CPI-C stream, is closed and tf cleared.
  EXPECT_EQ(KUV_CMSETTRACEPTR(mine, "me", 9), 0);
  EXPECT_EQ(cpic_tf, mine);
  EXPECT_EQ(cpic_tl, 3);
  EXPECT_EQ(tf, nullptr) << "the process stream was the CPI-C stream and is closed";
  (void)process;
  // Passing the same stream again with level -1 sets the level to 0 but leaves the stream open, as
  // the write below checks.
  EXPECT_EQ(KUV_CMSETTRACEPTR(mine, "me", -1), 0);
  EXPECT_EQ(cpic_tl, 0);
  EXPECT_EQ(cpic_tf, mine) << "its own stream again is kept open";
  fputs("still open\n", mine);
  EXPECT_EQ(ferror(mine), 0);
  // The reset closes the caller's stream, so the test does not close it itself.
  CpicTrcReset(); // closes it
}

TEST_F(CpicTrace, SizeLimitRefusalsKeepThePreviousLimit) {
  ASSERT_EQ(KUV_CMTRACE(2, "s.trc"), 0);
  ASSERT_EQ(KUV_CMSetTraceFileSize(3), 0);
  // Each value outside 1 to 2047 is refused, and the 3 MB limit stays both in cpic_trace_file_size
  // and in the DpTrc limit.
  for (int bad : {0, 2048, -1}) {
    EXPECT_EQ(KUV_CMSetTraceFileSize(bad), CM_PARAMETER_ERROR);
    EXPECT_EQ(cpic_trace_file_size, 3);
    EXPECT_EQ(DpTrcGetFileSize(), 3LL << 20);
  }
  std::string text = file("s.trc");
  EXPECT_NE(text.find("KUV_CMSetTraceFileSize: trace file size limited to 3 MB"), std::string::npos);
  EXPECT_NE(text.find("*** ERROR => KUV_CMSetTraceFileSize: invalid value: 2048 , allowed 1 - 2047 only ["),
            std::string::npos);
  // Without a stream the value is only kept.
  CpicTrcReset();
  // With no stream and no hook, 7 is only recorded: the DpTrc limit stays -1 and
  // trace_file_size_initialized stays 0.
  DpTrcRmFileSizeHook();
  EXPECT_EQ(KUV_CMSetTraceFileSize(7), 0);
  EXPECT_EQ(DpTrcGetFileSize(), -1);
  EXPECT_EQ(trace_file_size_initialized, 0);
}

// The size message follows every ordinary line past the limit, never an
// error line; with the hook the file is switched once.
TEST_F(CpicTrace, OneMegabyteLimit) {
  ASSERT_EQ(KUV_CMTRACE(2, "mb.trc"), 0);
  // Points the base fixture at this file, which contents() then reads.
  path = dir + "/mb.trc";
  // The whole sequence runs under the trace lock, so no other writer can interleave and DpTrcNoThr
  // writes without locking again.
  DpLock();
  ct_time_res = 0;
  // 0 and 2048 are refused with the same code; 1 gives a limit of 1,048,576 bytes.
  EXPECT_EQ(KUV_CMSetTraceFileSize(0), 19);
  EXPECT_EQ(KUV_CMSetTraceFileSize(2048), 19);
  EXPECT_EQ(KUV_CMSetTraceFileSize(1), 0);
  EXPECT_EQ(DpTrcGetFileSize(), 1048576);
  // Keeps the 1 MB limit but drops the hook, so passing the limit adds the size message without
  // switching the file.
  DpTrcSetFileSizeHook(1048576, nullptr); // limit without a hook first
  std::string line(99, 'x');
  // 10500 lines of 100 bytes make 1,050,000 bytes on top of the earlier messages, so the limit is
  // passed within the last lines.
  for (int i = 0; i < 10500; i++)
    DpTrcNoThr(tf, "%s\n", line.c_str());
  // The five error lines are written after the limit has been passed; EntLev is set back to 2
  // afterwards.
  EntLev = 1;
  for (int i = 0; i < 5; i++)
    DpTrcErr(tf, "error\n");
  EntLev = 2;
  std::string text = contents();
  size_t messages = count(text, "DpTrc: maximum file size reached:");
  EXPECT_NE(text.find("KUV_CMSetTraceFileSize: invalid value: 2048 , allowed 1 - 2047 only ["), std::string::npos);
  EXPECT_NE(text.find("KUV_CMSetTraceFileSize: trace file size limited to 1 MB\n"), std::string::npos);
  // 10500 lines of 100 bytes pass 1 MB near their end; the line that passes
  // and every ordinary line after it get the message.
  EXPECT_GE(messages, 2u);
  EXPECT_LE(messages, 100u);
  size_t first = text.find("DpTrc: maximum file size reached:");
  // The first message follows the line that passed the limit, and every ordinary line after it has
  // one, so those lines number one fewer than the messages.
  EXPECT_EQ(count(text.substr(first), line + "\n"), messages - 1);
  std::string tail = text.substr(text.rfind("DpTrc: maximum file size reached:"));
  EXPECT_EQ(count(tail, "*** ERROR => error ["), 5u) << "no size message after error lines";

  // With the hook: the next line (the change message itself) switches.
  EXPECT_EQ(KUV_CMSetTraceFileSize(1), 0);
  DpTrcNoThr(tf, "new file\n");
  DpUnlock();
  // The old file ends with the change message followed by the size message; the fresh one starts
  // with the hook's name line and has no size message.
  std::string old = read_file(path + ".old");
  EXPECT_NE(old.find("change trace file size limit from 1 to 1 MB\n\nDpTrc: maximum file size reached:"),
            std::string::npos);
  std::string fresh = contents();
  EXPECT_NE(fresh.find("CpicFileSizeHook: name of trace file mb.trc \n"), std::string::npos);
  EXPECT_NE(fresh.find("new file\n"), std::string::npos);
  EXPECT_EQ(fresh.find("maximum file size"), std::string::npos);
}

// The default file rotates when writes of other threads pass the limit:
// the hook runs inside their trace lock; a second overflow replaces ".old".
TEST_F(CpicTrace, RotationFromOtherThreads) {
  setenv("CPIC_TRACE", "2", 1);
  CpicTrcInit(1, 0, 0, 0, "test");
  // 1 MB with the rotation hook, on the default file from CPIC_TRACE.
  ASSERT_EQ(KUV_CMSetTraceFileSize(1), 0);
  std::string base = dir + "/" + default_name;
  // One thread writes 1.1 MB and passes the limit once; the hook runs inside that thread's trace
  // lock.
  std::thread first(write_lines, 11000, 'a');
  first.join();
  std::string old = read_file(base + ".old");
  std::string fresh = read_file(base);
  EXPECT_NE(old.find("DpTrc: maximum file size reached:"), std::string::npos);
  EXPECT_NE(fresh.find("CpicFileSizeHook: name of trace file " + default_name + " \n"), std::string::npos);
  // After rotation tf still follows the CPI-C stream.
  EXPECT_EQ(tf, cpic_tf);

  // Two writers at once: the second overflow happens on one of them.
  std::thread b(write_lines, 6000, 'b'), c(write_lines, 6000, 'c');
  b.join();
  c.join();
  // Another 1.2 MB from two threads passes the limit again and replaces ".old": it now starts with
  // the hook line of the second file, holds 'b' lines and only a remnant of the roughly 10,000 'a'
  // lines.
  old = read_file(base + ".old");
  EXPECT_NE(old.find("CpicFileSizeHook: name of trace file"), std::string::npos)
      << "the second overflow kept the second file";
  EXPECT_LT(count(old, std::string(99, 'a')), 1000u) << "the first .old is gone";
  EXPECT_NE(old.find(std::string(99, 'b')), std::string::npos);
  EXPECT_NE(read_file(base).find("CpicFileSizeHook"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(base.c_str(), &st), 0);
  // The current file was restarted at the second overflow, so it stays below 1.1 MB.
  EXPECT_LT(st.st_size, 1100000);
}

// A symbolic link at the trace path is never followed: the trace goes to
// standard error and the link's target stays as it was.
TEST_F(CpicTrace, LinkAtTheTracePathIsNotFollowed) {
  std::string target = dir + "/target";
  FILE *f = fopen(target.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("keep\n", f);
  fclose(f);
  // link.trc points at a file whose content must survive.
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link.trc").c_str()), 0);
  // The trace falls back to standard error, so it is captured to find the open error.
  testing::internal::CaptureStderr();
  // The call still answers 0 although the file is refused.
  ASSERT_EQ(KUV_CMTRACE(2, "link.trc"), 0);
  EXPECT_EQ(cpic_tf, stderr);
  CpicTrcReset();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("*** ERROR => CpicTrcOpen: fopen " + dir + "/link.trc"), std::string::npos) << err;
  EXPECT_EQ(read_file(target), "keep\n");
}

// FIFOs of uid 65534 planted in its own trace directory under the names the
// trace will take: the default file of CPIC_TRACE ("CPICTRC<pid>" in
// CPIC_TRACE_DIR) and the Java layer's "cpic_<pid>_trace.log", opened
// through KUV_CMTRACE. The trace goes to standard error at once; each run
// is a child with a bound (its pid names the file), so a blocking open
// fails the test.
TEST_F(CpicTrace, FifoAtTheTracePathDoesNotBlock) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to plant files of uid 65534";
  // The directory belongs to uid 65534, so the planted files are not the test's own.
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  // Gives the FIFO's path, or an empty string when planting fails.
  auto plant = [this](const std::string &name) {
    std::string path = dir + "/" + name;
    return mkfifo(path.c_str(), 0622) == 0 && chown(path.c_str(), 65534, 65534) == 0 ? path : std::string();
  };
  // name is computed inside the child, since the child's pid names the file; open triggers the
  // trace under test.
  struct Row {
    const char *what;
    std::string (*name)();
    void (*open)(const char *path);
  } rows[] = {
      {"CPIC_TRACE default file", [] { return "CPICTRC" + std::to_string(getpid()); },
       [](const char *) {
         setenv("CPIC_TRACE", "2", 1);
         CpicTrcInit(1, 0, 0, 0, "STInitGlobals");
       }},
      {"Java layer's file", [] { return "cpic_" + std::to_string(getpid()) + "_trace.log"; },
       [](const char *path) {
         unsetenv("CPIC_TRACE_DIR");
         KUV_CMTRACE(2, path);
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string path;
    // Each row runs in a child with a bound of 5, so an open that blocks on the FIFO ends as a
    // failure instead of hanging the run.
    kuvtest::ChildResult c = kuvtest::RunInChild(
        [&] {
          path = plant(r.name());
          // 2 marks a failed plant, apart from 1 for a trace not on standard error.
          if (path.empty())
            return 2;
          // The path is printed because only the child knows its own pid.
          printf("planted %s\n", path.c_str());
          r.open(path.c_str());
          return cpic_tf == stderr ? 0 : 1;
        },
        5);
    EXPECT_EQ(c.code, 0) << c.output;
    size_t at = c.output.find("planted ");
    ASSERT_NE(at, std::string::npos) << c.output;
    // Takes the text after "planted " up to the end of that line.
    path = c.output.substr(at + 8, c.output.find('\n', at) - at - 8);
    EXPECT_NE(c.output.find("*** ERROR => CpicTrcOpen: fopen " + path), std::string::npos) << c.output;
    unlink(path.c_str());
  }
}

// A full disk fails no call: the writes into a trace file whose descriptor
// always reports ENOSPC are lost, the switches and the rotation still answer 0.
TEST_F(CpicTrace, FullDiskFailsNoCall) {
  std::string full = dir + "/full.trc";
  ASSERT_EQ(KUV_CMTRACE(3, "full.trc"), 0);
  ASSERT_NE(cpic_tf, stderr);
  // /dev/full is put under the trace descriptor, so the FILE stays the same but every later write
  // fails with ENOSPC.
  int dev = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (dev < 0)
    GTEST_SKIP() << "no /dev/full here (errno " << errno << ")";
  ASSERT_EQ(dup2(dev, fileno(cpic_tf)), fileno(cpic_tf));
  close(dev);
  write_lines(100, 'f');
  EXPECT_EQ(KUV_CMSetTraceFileSize(1), 0);
  EXPECT_EQ(KUV_CMCHANGETRACELEVEL(2), 0);
  // Changing to the same name still rotates the file to ".old".
  EXPECT_EQ(KUV_CMCHANGETRACEFILE("full.trc"), 0) << "rotation within the folder";
  EXPECT_TRUE(exists(full + ".old"));
  EXPECT_EQ(KUV_CMTRACE(0, nullptr), 0);
  EXPECT_EQ(cpic_tf, nullptr);
}

TEST_F(CpicTrace, GoldenSizeLimitAndHook) {
  DpLock();
  // Both settings are fixed before writing so the output can match the golden files.
  ct_time_res = 0;
  CTrcSetPrintThreadId(0);
  DpUnlock();
  ASSERT_EQ(KUV_CMTRACE(2, "size.trc"), 0);
  path = dir + "/size.trc";
  DpLock();
  // A 400-byte limit with no hook: the header and seven lines pass it, so size messages appear
  // without a switch.
  DpTrcSetFileSizeHook(400, nullptr);
  for (int i = 1; i <= 7; i++)
    DpTrc(tf, "line %d, some text to fill the file quickly\n", i);
  EntLev = 1;
  // The error line then carries a fixed source name and line.
  CTrcSaveLocation("nitest.cpp", 7);
  DpTrcErr(tf, "error lines get no size message");
  EntLev = 2;
  // A small byte limit through the real hook.
  DpTrcSetFileSizeHook(400, CpicFileSizeHook);
  DpTrc(tf, "this line passes the hook\n");
  DpTrc(tf, "first line of the new file\n");
  DpUnlock();
  // The test directory is masked so the golden text does not depend on it.
  trctest::expect_golden("size.trc.old", trctest::mask(read_file(path + ".old"), dir));
  trctest::expect_golden("size.trc", trctest::mask(contents(), dir));
}

TEST(CpicArgs, ProgramNames) {
  // The cases show the name taken after the last '/', '\\', ':', ']' or '>', cut at the first '.'
  // or ';' unless it is the first character, as in ".profile".
  struct Case {
    const char *arg0;
    const char *name;
  } cases[] = {{"/usr/bin/prog.exe", "prog"}, {"dir:a.b;1", "a"},       {".profile", ".profile"},
               {"prog", "prog"},              {"c:\\x\\tool.exe", "tool"}, {"[a.b]name.com;3", "name"},
               {"<x>y.z", "y"},               {"", ""}};
  for (const Case &c : cases) {
    std::string arg = c.arg0;
    char *argv[] = {arg.data(), nullptr};
    EXPECT_STREQ(CMGetDest(argv), c.name) << c.arg0;
  }
  // A null vector or a null first entry gives null.
  EXPECT_EQ(CMGetDest(nullptr), nullptr);
  char *empty[] = {nullptr};
  EXPECT_EQ(CMGetDest(empty), nullptr);
}

TEST(CpicArgs, SearchAndTraceLevel) {
  std::vector<std::string> args = {"prog", "host", "TRACE=1", "CPIC_TRACE=3", "x"};
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // Nothing is found and the level is 0 until KUV_CMACCP stores the vector.
  EXPECT_EQ(StSearchPar("TRACE=", 0), nullptr) << "no vector yet";
  EXPECT_EQ(CpicGetTraceLevel(), 0);
  ASSERT_EQ(KUV_CMACCP(argv.data()), 0);
  EXPECT_EQ(cpic_tl, 0) << "the argument level is looked up, not applied";
  // Matching is at the start of an argument, so "TRACE=" finds "TRACE=1", not "CPIC_TRACE=3", and
  // the value after the prefix is returned.
  EXPECT_STREQ(StSearchPar("TRACE=", 0), "1");
  EXPECT_STREQ(StSearchPar("CPIC_TRACE=", 0), "3");
  EXPECT_STREQ(StSearchPar("prog", 0), nullptr) << "the program name is not searched";
  // With a prefix that matches nothing, the index picks the argument: 1 gives "host", 4 gives "x",
  // 5 the closing null.
  EXPECT_STREQ(StSearchPar("NONE=", 1), "host");
  EXPECT_EQ(StSearchPar("NONE=", 5), nullptr);
  EXPECT_STREQ(StSearchPar("NONE=", 4), "x");
  EXPECT_EQ(StSearchPar(nullptr, 1), nullptr);
  // CPIC_TRACE= comes before TRACE=; once argv[3] is replaced, TRACE=1 is used, which shows the
  // stored vector is read again on each call.
  EXPECT_EQ(CpicGetTraceLevel(), 3);
  args[3] = "OTHER";
  argv[3] = args[3].data();
  EXPECT_EQ(CpicGetTraceLevel(), 1);
  KUV_CMACCP(nullptr);

  char dst[8];
  // Copies up to the first blank and returns its length, 3.
  EXPECT_EQ(StrCopy(dst, "abc def", 5), 3);
  EXPECT_STREQ(dst, "abc");
  int t = 5, neg = -1;
  EXPECT_EQ(CMSetTimeout(&t), 0);
  EXPECT_EQ(CMSetTimeout(&neg), CM_PARAMETER_ERROR);
  EXPECT_EQ(CMSetTimeout(nullptr), CM_PRODUCT_SPECIFIC_ERROR);
  int level = -1;
  // Set-up is pending again after the reset; CMDontInitTrace ends it, so the query then succeeds.
  EXPECT_EQ(KUV_CMGETTRACE(&level), CM_PRODUCT_SPECIFIC_ERROR);
  EXPECT_EQ(CMDontInitTrace(), 0);
  EXPECT_EQ(KUV_CMGETTRACE(&level), 0);
  CpicTrcReset();
}

} // namespace
