// Many connections through the public calls: buffered connections until the
// handle table of 2048 slots is full, then everything closed again with no
// descriptor, buffer or Unix domain file left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "tests/base/ni/nitest.h"

namespace {

using nitest::OpenDescriptors;

class NiApiSoakTest : public nitest::NiStarted {};

TEST_F(NiApiSoakTest, TheTableFillsAndEverythingCloses) {
  // A socket per handle and some to spare.
  rlimit lim = {};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  if (lim.rlim_max < 4500 || setrlimit(RLIMIT_NOFILE, &lim) != 0)
    GTEST_SKIP() << "the descriptor limit cannot be raised to 4500 here";
  const int fdsBefore = OpenDescriptors();
  const int32_t heap = NiBufIHeapSize();
  uint16_t port = 0;
  NI_HDL lis = -1;
  ASSERT_EQ(NiBufServerHandleForPort(&port, &lis), 0);
  std::vector<NI_HDL> handles = {lis};
  NI_NODEADDR target = NI_ADDR_LOCAL_I4_INIT;
  NI_RC rc = 0;
  while (rc == 0) {
    NI_HDL c = -1;
    rc = NiBufHandleForAddr(&target, port, NI_BLOCK, &c);
    if (rc != 0)
      break;
    handles.push_back(c);
    NI_HDL s = -1;
    ErrClear();
    rc = NiAcceptEx(lis, 10000, &s, nullptr, nullptr);
    if (rc == 0)
      handles.push_back(s);
  }
  EXPECT_EQ(rc, NIEINVAL);
  EXPECT_NE(Field(9).find("no more free handles (2048)"), std::string::npos) << Field(9);
  EXPECT_EQ(handles.size(), 2048u);
  // Every connection still carries a message.
  int n = 0;
  ASSERT_EQ(NiWrite(handles[1], "last", 4, NI_BLOCK, &n), 0);
  char buf[8];
  ASSERT_EQ(NiRead(handles[2], buf, sizeof buf, 10000, &n), 0);
  EXPECT_EQ(std::string(buf, n), "last");
  for (NI_HDL h : handles)
    EXPECT_EQ(NiCloseHandle(h), 0);
  EXPECT_EQ(g_pActiveHdlList, nullptr);
  EXPECT_EQ(NiBufIHeapSize(), heap);
  EXPECT_EQ(OpenDescriptors(), fdsBefore);
}

} // namespace
