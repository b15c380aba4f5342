// The trace file of the fixed-handle calls: "cstrace.trc" in the working
// directory, never opened through a symbolic link, nor a FIFO, nor when
// another user planted it. Changes the working directory and the
// process-wide trace: its own program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/krn/cs/cstest.h"
#include "tests/support/child.h"

using namespace cstest;

// A FIFO as "cstrace.trc" (uid 65534's, or the user's own) is not a trace
// file and its open does not wait for a reader; in a child with a bound, so
// a blocking open fails the test. Runs before anything opens the trace.
TEST(CsTrace, FifoAsTraceFileIsRefusedAtOnce) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to plant files of uid 65534";
  char t[] = "/tmp/cstrcXXXXXX";
  std::string dir = mkdtemp(t);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  for (uid_t owner : {65534u, 0u}) {
    SCOPED_TRACE(owner);
    unlink("cstrace.trc");
    ASSERT_EQ(mkfifo("cstrace.trc", 0620), 0);
    ASSERT_EQ(chown("cstrace.trc", owner, owner), 0);
    kuvtest::ChildResult c = kuvtest::RunInChild([] { return CsTPrintf("x%d", 1); }, 5);
    EXPECT_EQ(c.code, 0) << c.output;
    EXPECT_NE(c.output.find("Error:trace file could not be opened"), std::string::npos) << c.output;
  }
  EXPECT_EQ(chdir("/"), 0);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(CsTrace, TraceFileIsNeverOpenedThroughALink) {
  char t[] = "/tmp/cstrcXXXXXX";
  std::string dir = mkdtemp(t);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  WriteFile("victim", {'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink("victim", "cstrace.trc"), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(CsTPrintf("x%d", 1), 0);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("Error:trace file could not be opened"), std::string::npos);
  EXPECT_EQ(ReadFile("victim"), (Bytes{'k', 'e', 'e', 'p'}));

  // A file planted by another user (uid 65534) that everyone may write.
  ASSERT_EQ(unlink("cstrace.trc"), 0);
  if (geteuid() == 0) {
    WriteFile("cstrace.trc", {'k', 'e', 'e', 'p'});
    ASSERT_EQ(chown("cstrace.trc", 65534, 65534), 0);
    ASSERT_EQ(chmod("cstrace.trc", 0666), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CsTPrintf("x%d", 1), 0);
    said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Error:trace file could not be opened"), std::string::npos);
    EXPECT_EQ(ReadFile("cstrace.trc"), (Bytes{'k', 'e', 'e', 'p'}));
    ASSERT_EQ(unlink("cstrace.trc"), 0);
  }

  // Without them, the Ex calls switch the trace on and failures land in the file.
  uchar bad[8] = {0, 0, 0, 0, 0x11, 0, 0, 0x8D};
  EXPECT_EQ(_CsInitDecomprEx(bad, __FILE__, __LINE__), CS_E_FILENOTCOMPRESSED);
  int c, p;
  EXPECT_EQ(CsRDecompress(299, bad, 8, nullptr, 0, 1, &c, &p), CS_E_INVALID_HANDLE);
  std::string text(reinterpret_cast<const char *>(ReadFile("cstrace.trc").data()), ReadFile("cstrace.trc").size());
  EXPECT_NE(text.find("ERROR: CsRDecompress: invalid handle"), std::string::npos);
  struct stat st;
  ASSERT_EQ(lstat("cstrace.trc", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(chdir("/"), 0);
  std::system(("rm -rf '" + dir + "'").c_str());
}
