// SiInit once per process: a program of its own, so that no other test has
// run it before.
#include <signal.h>

#include "tests/base/si/si_fixture.h"

namespace {

int g_sigactions;
int failing_sigaction(int, const struct sigaction *, struct sigaction *) {
  g_sigactions++;
  errno = EPERM;
  return -1;
}
int counting_sigaction(int sig, const struct sigaction *a, struct sigaction *old) {
  g_sigactions++;
  return sigaction(sig, a, old);
}

TEST(SiInitOnce, RetriesAfterFailureThenRunsOnlyOnce) {
  // A handler of the program's own, with flags the layer must keep.
  struct sigaction mine = {};
  mine.sa_handler = [](int) {};
  mine.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGPIPE, &mine, nullptr), 0);
  unsetenv("KUV_USE_STD_POLL");

  siOs = siOsSystem;
  siOs.sigaction = failing_sigaction;
  int err = 0;
  EXPECT_EQ(SiInit(&err), SI_ESYSCALL);
  EXPECT_EQ(err, EPERM);
  EXPECT_EQ(SI_POLL_USE_STD_POLL, 0);

  // The failed start left the flag clear: the next call does the work.
  ASSERT_EQ(setenv("KUV_USE_STD_POLL", "", 1), 0);
  siOs.sigaction = counting_sigaction;
  g_sigactions = 0;
  err = 0;
  EXPECT_EQ(SiInit(&err), SI_OK);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(g_sigactions, 2);
  EXPECT_EQ(SI_POLL_USE_STD_POLL, 1);
  struct sigaction now;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_TRUE(now.sa_flags & SA_RESTART);

  // Later calls neither read the environment nor touch the signal again.
  unsetenv("KUV_USE_STD_POLL");
  g_sigactions = 0;
  EXPECT_EQ(SiInit(nullptr), SI_OK);
  EXPECT_EQ(g_sigactions, 0);
  EXPECT_EQ(SI_POLL_USE_STD_POLL, 1);
  EXPECT_EQ(SiExit(nullptr), SI_OK);
  siOs = siOsSystem;
}

} // namespace
