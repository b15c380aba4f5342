// The process mark: the same in every thread of a process, another one in
// every copy, however the copy was made.
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "tests/base/thr/thrtest.h"
#include "tests/support/child.h"

namespace {

// The marks of two copies, each read first in the copy, of one of them
// after a copy of its own (its child's too), and of the process itself after
// them: eight marks from five processes. Exits 0 when the copies' marks
// differ from their origins' and from each other's within one line of
// descent, and the origin's is unchanged; prints what went wrong.
int marks_of_copies() {
  uint64_t mine = ThrProcessMark();
  if (mine == 0) return 1;
  uint64_t seen[2][3] = {};
  for (int i = 0; i < 2; ++i) {
    int p[2];
    if (pipe(p) != 0) return 2;
    pid_t pid = kuvtest::CopyProcess(i == 1);
    if (pid == 0) {
      close(p[0]);
      uint64_t m[3] = {ThrProcessMark(), 0, 0};
      int q[2];
      if (pipe(q) == 0) {
        pid_t grandchild = kuvtest::CopyProcess(i == 0);
        if (grandchild == 0) {
          uint64_t g = ThrProcessMark();
          (void)!write(q[1], &g, sizeof g);
          _exit(0);
        }
        close(q[1]);
        (void)!read(q[0], &m[2], sizeof m[2]);
        waitpid(grandchild, nullptr, 0);
      }
      m[1] = ThrProcessMark();
      (void)!write(p[1], m, sizeof m);
      _exit(0);
    }
    close(p[1]);
    if (read(p[0], seen[i], sizeof seen[i]) != (ssize_t)sizeof seen[i]) return 3;
    close(p[0]);
    waitpid(pid, nullptr, 0);
  }
  for (int i = 0; i < 2; ++i) {
    const uint64_t *m = seen[i];
    if (m[0] == 0 || m[2] == 0 || m[0] == mine || m[2] == mine || m[2] == m[0] || m[1] != m[0]) {
      fprintf(stderr, "copy %d: origin %llx, copy %llx then %llx, its copy %llx\n", i, (unsigned long long)mine,
              (unsigned long long)m[0], (unsigned long long)m[1], (unsigned long long)m[2]);
      return 4;
    }
  }
  return ThrProcessMark() == mine ? 0 : 5;
}

TEST(ThrProcessMark, EveryThreadOfAProcessSharesIt) {
  uint64_t mine = ThrProcessMark();
  EXPECT_NE(mine, 0u);
  std::vector<uint64_t> marks(8);
  std::vector<std::thread> threads;
  for (uint64_t &m : marks) threads.emplace_back([&m] { m = ThrProcessMark(); });
  for (std::thread &t : threads) t.join();
  for (uint64_t m : marks) EXPECT_EQ(m, mine);
}

// In a fresh process each time, so that the seam counts.
TEST(ThrProcessMark, EveryCopyHasItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool wipe : {true, false}) {
    SCOPED_TRACE(wipe ? "page wiped in a copy" : "process id and fork handler");
    EXPECT_EXIT(
        {
          thr_wipe_on_fork = wipe;
          exit(marks_of_copies());
        },
        ::testing::ExitedWithCode(0), "");
  }
}

} // namespace
