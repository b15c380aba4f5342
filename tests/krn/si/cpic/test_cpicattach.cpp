// Process attach in a process of its own: the program's name when the
// command line cannot be read (the "ps" road), a child of the program that
// keeps its exit status, and a second attach that changes nothing.
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicattach.h"

namespace {

std::string OwnName() {
  char name[65] = {};
  int capacity = sizeof name, rc = -1;
  EXPECT_EQ(KUV_CMGETOWNNAME(name, &capacity, &rc), 0);
  return name;
}

TEST(CpicAttach, NameFromPsAndChildrenOfTheProgramKept) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(5);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT), 0);

  cpic_cmdline_format = "/nonexistent/%d/cmdline";
  ASSERT_EQ(KUV_CPIC_PROCESS_ATTACH(nullptr), 1);
  // ps shows the first 15 characters of the program's name.
  EXPECT_EQ(OwnName(), std::string("test_cpicattach").substr(0, 15));

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 5);

  // Attached once: a second call returns at once, whatever it is given.
  char prog[] = "other";
  char *argv[] = {prog, nullptr};
  EXPECT_EQ(KUV_CPIC_PROCESS_ATTACH(argv), 1);
  EXPECT_EQ(OwnName(), "test_cpicattach");

  EXPECT_EQ(KUV_CPIC_THREAD_ATTACH(), 1);
  EXPECT_EQ(KUV_CPIC_PROCESS_DETACH(), 1);
  EXPECT_EQ(conv_proto, nullptr);
}

}  // namespace
