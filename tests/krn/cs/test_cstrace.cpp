// The trace file of the fixed-handle calls: "cstrace.trc" in the working
// directory, never opened through a symbolic link nor when another user
// planted it. Changes the working directory and the process-wide trace: its
// own program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/krn/cs/cstest.h"

using namespace cstest;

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
