/*
 * Tests the Linux performance readers: load percentages from two readings of tick counters, a walk
 * that adds up file sizes below a directory, and the readers of /proc files and of the vmstat
 * program. The readers take their file and program names from a PERF_SOURCES record that
 * perfSources fills from the KUV_PERF_* environment variables. The fixtures make a fresh temporary
 * directory for each test and point those variables at files inside it, so each reader sees
 * content the test wrote. Many tests check that files or programs another user could have placed
 * or swapped are refused, and that vmstat starts without a shell, a leaked descriptor or an
 * inherited signal block. Readers that could block on a FIFO run in a child process with a
 * five-second limit.
 */
#include "ext/qum20_jni/perfmon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"

namespace fs = std::filesystem;

namespace {

// Two readings of the counters and the percentage expected for them; the cases put user, nice, sys
// and idle in the order the failure message prints them.
struct SystemCase {
  PERF_CPU_TICKS last, now;
  int load;
};

TEST(PerfLoad, SystemLoadIsBusyTicksInPercentOfAllTicks) {
  // The load is the busy ticks (user, nice and sys) times 100 over all ticks, rounded half up. 1
  // of 200 is 0.5 and gives 1; 1 of 3 is 33.3 and gives 33; with counters near a quarter of the
  // 64-bit range, multiplying their sum by 100 would overflow.
  const SystemCase cases[] = {
      {{100, 0, 100, 800}, {300, 0, 150, 1550}, 25},  // 250 busy of 1000
      {{300, 0, 150, 1550}, {301, 0, 150, 1699}, 1},  // 1 of 150
      {{0, 0, 0, 0}, {1, 0, 0, 199}, 1},              // a half rounds up
      {{0, 0, 0, 0}, {1, 0, 0, 2}, 33},
      {{0, 0, 0, 0}, {20, 0, 0, 30}, 40},  // fewer than 100 ticks
      {{5, 5, 5, 5}, {5, 5, 5, 5}, 0},     // no tick at all
      {{0, 0, 0, 0}, {0, 7, 0, 0}, 100},   // nice counts as busy
      {{9, 0, 0, 0}, {8, 0, 0, 100}, -1},  // a counter went back
      {{0, 9, 0, 0}, {100, 8, 0, 100}, -1},
      {{0, 0, 9, 0}, {100, 0, 8, 100}, -1},
      {{0, 0, 0, 9}, {100, 0, 0, 8}, -1},
      {{0, 0, 0, 0}, {~0ULL / 4, 0, 0, ~0ULL / 4}, 50},  // no overflow on huge counters
  };
  for (const SystemCase &c : cases) {
    EXPECT_EQ(c.load, perfSystemLoad(&c.last, &c.now))
        << c.now.user << " " << c.now.nice << " " << c.now.sys << " " << c.now.idle;
  }
}

// Readings of elapsed, user and sys ticks, the processor count, and the expected percentage.
struct ProcessCase {
  PERF_PROC_TICKS last, now;
  int processors, load;
};

TEST(PerfLoad, ProcessLoadIsCpuTimeInPercentOfAllProcessors) {
  // Elapsed ticks advance by 200 and CPU ticks by 40 plus 10, which is 50; that is 25 on one
  // processor and 12.5 on two.
  const ProcessCase cases[] = {
      {{1000, 50, 50}, {1200, 90, 60}, 2, 13},  // 12.5 rounds up
      {{1000, 50, 50}, {1200, 90, 60}, 1, 25},
      {{1000, 50, 50}, {1200, 90, 60}, 0, 25},  // no processor count: one processor
      {{1000, 50, 50}, {1200, 50, 50}, 4, 0},
      {{1000, 50, 50}, {1000, 90, 60}, 2, -1},  // no tick passed
      {{1000, 50, 50}, {999, 90, 60}, 2, -1},
      {{1000, 50, 50}, {1200, 49, 60}, 2, -1},  // user time went back
      {{1000, 50, 50}, {1200, 90, 49}, 2, -1},  // system time went back
  };
  for (const ProcessCase &c : cases) {
    EXPECT_EQ(c.load, perfProcessLoad(&c.last, &c.now, c.processors))
        << c.now.elapsed << " " << c.now.user << " " << c.now.sys << " on " << c.processors;
  }
}

// A fresh directory, removed with all below it (links are not followed).
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "perfmon.XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside pattern's own buffer, which then becomes the root.
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // ftruncate sets the size without writing any data, so a 5 MiB file costs nothing; missing
  // parent directories are created first.
  fs::path file(const fs::path &rel, off_t size) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, ftruncate(fd, size));
    close(fd);
    return p;
  }

  // Mode 0644 whatever the umask: the readers refuse a file the group may write.
  void text(const fs::path &rel, const std::string &content) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its permissions change.
    std::ofstream(root_ / rel) << content;
    fs::permissions(root_ / rel, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
  }

  // A shell script made executable.
  fs::path program(const fs::path &rel, const std::string &body) {
    text(rel, "#!/bin/sh\n" + body);
    // The owner gets rwx, the group r-x and others nothing, so the program is writable by neither
    // group nor others.
    fs::permissions(root_ / rel, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return root_ / rel;
  }

  // The total and the message are reset first, so that values left by an earlier call cannot pass
  // for this one.
  int sum(const fs::path &dir, unsigned long long *total, PERF_MSG *msg) {
    *total = 0;
    msg->text[0] = '\0';
    return perfSumFileSizes(dir.c_str(), total, msg);
  }

  fs::path root_;
};

using PerfWalk = TempDir;

TEST_F(PerfWalk, AddsFileSizesWithoutFollowingLinks) {
  file("a/one", 1 << 20);
  file("a/b/c/two", 2 << 20);
  file("top", 1000);
  // Placed beside root_, not inside it, so it is reached only through the link big; TearDown
  // removes only root_, so the test removes this file at its end.
  fs::path outside = file("../" + root_.filename().string() + ".outside", 5 << 20);
  // up points back to a, so a walk that followed it would never end.
  fs::create_directory_symlink(root_ / "a", root_ / "a/b/up");
  fs::create_symlink(outside, root_ / "big");
  fs::create_symlink("nowhere", root_ / "dangling");
  // A FIFO has size 0, and opening it to read would block with no writer present.
  ASSERT_EQ(0, mkfifo((root_ / "fifo").c_str(), 0600));

  // A socket's mode shares a bit with a directory's; it must count as a file.
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = (root_ / "sock").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  // bind creates the socket file at sockPath inside root_.
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr));

  unsigned long long total;
  PERF_MSG msg;
  EXPECT_EQ(0, sum(root_, &total, &msg)) << msg.text;
  // one (1 MiB), two (2 MiB) and top (1000 bytes); the 5 MiB file behind big, the links, the FIFO
  // and the socket add nothing.
  EXPECT_EQ((3ULL << 20) + 1000, total);
  close(s);
  fs::remove(outside);
}

TEST_F(PerfWalk, KeepsPathsWithin1022Characters) {
  // Directory names of 200 characters down to just below the limit.
  fs::path deep = root_;
  char c = 'a';
  while (deep.string().size() + 201 < 1000) deep /= std::string(200, c++);
  fs::create_directories(deep);
  // room makes the file's path exactly 1022 characters: the directory, one slash, then room f's.
  size_t room = 1022 - deep.string().size() - 1;
  fs::path last = file(deep / std::string(room, 'f'), 4096);
  ASSERT_EQ(1022u, last.string().size());

  unsigned long long total;
  PERF_MSG msg;
  EXPECT_EQ(0, sum(root_, &total, &msg)) << msg.text;
  EXPECT_EQ(4096u, total);

  // One more character makes the path 1023 characters long, and the whole walk fails.
  fs::rename(last, deep / std::string(room + 1, 'f'));
  EXPECT_EQ(-1, sum(root_, &total, &msg));
  EXPECT_STREQ(PERF_MSG_PATH_OVERFLOW, msg.text);

  // The start path itself is held to the same limit.
  std::string start(1023, '/');
  // 1023 slashes name the root directory, yet the call fails on their length alone.
  EXPECT_EQ(-1, sum(start, &total, &msg));
  EXPECT_STREQ(PERF_MSG_PATH_OVERFLOW, msg.text);
}

TEST_F(PerfWalk, ReportsWhatCannotBeOpened) {
  unsigned long long total;
  PERF_MSG msg;
  EXPECT_EQ(-1, sum(root_ / "missing", &total, &msg));
  // The message is the errno text followed by " in opendir".
  EXPECT_STREQ("No such file or directory in opendir", msg.text);
  file("plain", 10);
  EXPECT_EQ(-1, sum(root_ / "plain", &total, &msg));
  EXPECT_STREQ("Not a directory in opendir", msg.text);
}

// The readers on files named through the environment.
class PerfSources : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    for (const char *name : {"KUV_PERF_CPUINFO", "KUV_PERF_STAT", "KUV_PERF_STATUS", "KUV_PERF_TIMES"}) {
      // substr(9) drops the 9-character prefix KUV_PERF_, so KUV_PERF_STAT points to root_/STAT.
      std::string leaf = std::string(name).substr(9);
      setenv(name, (root_ / leaf).c_str(), 1);
    }
    setenv("KUV_PERF_VMSTAT", KUV_FAKE_VMSTAT, 1);
    setenv("KUV_FAKE_VMSTAT_OUT", (root_ / "vmstat.out").c_str(), 1);
    // The variables are read when perfSources is called, so the later tests call it again after
    // each setenv.
    perfSources(&src_);
  }
  void TearDown() override {
    for (const char *name :
         {"KUV_PERF_CPUINFO", "KUV_PERF_STAT", "KUV_PERF_STATUS", "KUV_PERF_TIMES", "KUV_PERF_VMSTAT", "KUV_FAKE_VMSTAT_OUT"})
      unsetenv(name);
    TempDir::TearDown();
  }
  PERF_SOURCES src_;
  PERF_MSG msg_;
};

TEST_F(PerfSources, DefaultsAreTheRealSources) {
  for (const char *name : {"KUV_PERF_CPUINFO", "KUV_PERF_STAT", "KUV_PERF_STATUS", "KUV_PERF_VMSTAT"}) unsetenv(name);
  setenv("KUV_PERF_TIMES", "", 1);  // empty counts as unset
  PERF_SOURCES real;
  perfSources(&real);
  EXPECT_STREQ("/proc/cpuinfo", real.cpuinfo);
  EXPECT_STREQ("/proc/stat", real.stat);
  EXPECT_STREQ("/proc/self/status", real.status);
  EXPECT_STREQ("/usr/bin/vmstat", real.vmstat);
  // times has no default file and stays null.
  EXPECT_EQ(nullptr, real.times);
}

TEST_F(PerfSources, CountsProcessorLinesOnly) {
  // Only whole lines count: the tail of a long line does not.
  text("CPUINFO", "processor\t: 0\nmodel name\t: " + std::string(200, 'x') + "\n" + std::string(127, 'y') +
                      "processor z\nprocessor\t: 1\n  processor\n");
  int count = -1;
  ASSERT_EQ(0, perfCountProcessors(&src_, &count, &msg_)) << msg_.text;
  // Only "processor\t: 0" and "processor\t: 1" count; the line that starts with 127 y's and the
  // indented line do not.
  EXPECT_EQ(2, count);
}

TEST_F(PerfSources, ReadsTheFirstFourCpuCounters) {
  // Only the first four numbers of the cpu line are taken; 55, 66 and the cpu0 line are ignored.
  text("STAT", "cpu  11 22 33 44 55 66\ncpu0 1 2 3 4\n");
  PERF_CPU_TICKS t;
  ASSERT_EQ(0, perfReadCpuTicks(&src_, &t, &msg_)) << msg_.text;
  EXPECT_EQ(11u, t.user);
  EXPECT_EQ(22u, t.nice);
  EXPECT_EQ(33u, t.sys);
  EXPECT_EQ(44u, t.idle);

  // An empty file, three numbers, a non-number, and a first line that is not cpu all give the same
  // message.
  for (const char *bad : {"", "cpu 1 2 3\n", "cpu 1 2 x 4\n", "intr 1 2 3 4\n"}) {
    text("STAT", bad);
    EXPECT_EQ(-1, perfReadCpuTicks(&src_, &t, &msg_)) << bad;
    EXPECT_STREQ(PERF_MSG_INVALID_STAT, msg_.text);
  }
  fs::remove(root_ / "STAT");
  EXPECT_EQ(-1, perfReadCpuTicks(&src_, &t, &msg_));
  // The message names the default /proc/stat, although the file that was missing is root_/STAT.
  EXPECT_STREQ("No such file or directory in fopen(/proc/stat)", msg_.text);
}

TEST_F(PerfSources, MemoryFiguresTakeStatusAndVmstatColumns) {
  text("STATUS", "Name:\tx\nVmSize:\t  123456 kB\nVmRSS:\t 7890 kB\n");
  // The header names the columns; the values come from the first line under it, 7 and 9, and the
  // second line is ignored.
  text("vmstat.out", "procs\n r b si so\n 1 2 7 9\n 3 4 5 6\n");
  int fig[PERF_MEM_COUNT];
  ASSERT_EQ(0, perfMemoryFigures(&src_, fig, &msg_)) << msg_.text;
  EXPECT_EQ(123456, fig[PERF_MEM_VMSIZE]);
  EXPECT_EQ(7890, fig[PERF_MEM_VMRSS]);
  EXPECT_EQ(7, fig[PERF_MEM_SI]);
  EXPECT_EQ(9, fig[PERF_MEM_SO]);
  EXPECT_EQ(0, fig[4]);
  EXPECT_EQ(0, fig[5]);
  EXPECT_GT(fig[PERF_MEM_USED], 0);

  int si = -1, so = -1;
  // With no si column, si is 0 while so is still read.
  text("vmstat.out", "procs\n r b so\n 1 2 9\n");
  ASSERT_EQ(0, perfReadSwapRates(&src_, &si, &so, &msg_));
  EXPECT_EQ(0, si);
  EXPECT_EQ(9, so);
  text("vmstat.out", "procs\n r b si so\n");  // no line of values
  ASSERT_EQ(0, perfReadSwapRates(&src_, &si, &so, &msg_));
  EXPECT_EQ(0, si);
  EXPECT_EQ(0, so);

  fs::remove(root_ / "STATUS");
  EXPECT_EQ(-1, perfMemoryFigures(&src_, fig, &msg_));
  EXPECT_STREQ("No such file or directory in fopen(/proc/self/status)", msg_.text);
  // After the failure every figure is 0.
  for (int f : fig) EXPECT_EQ(0, f);
}

// fn's text from a child that dies with the test and within five seconds, so
// that a reader waiting on a FIFO shows as a failure, not a hang.
std::string inChild(const std::function<std::string()> &fn) {
  return kuvtest::OutputOrSignal(kuvtest::RunInChild(
      [&] {
        fputs(fn().c_str(), stdout);
        return 0;
      },
      5));
}

// One row for each reader of a named file: the leaf, content the reader accepts, and a call that
// discards the figures and keeps only the return code.
struct SourceReader {
  const char *leaf;     // the file below root_ its variable names
  const char *content;  // figures it reads without complaint
  int (*read)(const PERF_SOURCES *, PERF_MSG *);
};

// TIMES reaches perfReadProcTicks through the times field; the other rows read cpuinfo, stat and
// status.
const SourceReader kReaders[] = {
    {"CPUINFO", "processor\t: 0\n",
     [](const PERF_SOURCES *s, PERF_MSG *m) {
       int count;
       return perfCountProcessors(s, &count, m);
     }},
    {"STAT", "cpu 1 2 3 4\n",
     [](const PERF_SOURCES *s, PERF_MSG *m) {
       PERF_CPU_TICKS t;
       return perfReadCpuTicks(s, &t, m);
     }},
    {"TIMES", "1 2 3\n",
     [](const PERF_SOURCES *s, PERF_MSG *m) {
       PERF_PROC_TICKS t;
       return perfReadProcTicks(s, &t, m);
     }},
    {"STATUS", "VmSize:\t1 kB\n",
     [](const PERF_SOURCES *s, PERF_MSG *m) {
       int size, rss;
       return perfReadProcessMemory(s, &size, &rss, m);
     }},
};

// The result is the return code and a blank, followed by the message on failure, for example "-1
// not a regular file in fopen(...)", so a reader blocked on a FIFO fails after five seconds
// instead of hanging.
std::string outcome(const SourceReader &r, const PERF_SOURCES &src) {
  return inChild([&] {
    PERF_MSG msg{};
    int rc = r.read(&src, &msg);
    return std::to_string(rc) + " " + (rc == 0 ? "" : msg.text);
  });
}

TEST_F(PerfSources, ReadersRefuseFilesAnotherUserCouldHavePlanted) {
  struct Plant {
    const char *why;  // null: read
    std::function<void(const char *, const std::string &)> make;
  };
  const Plant plants[] = {
      {nullptr, [&](const char *leaf, const std::string &c) { text(leaf, c); }},
      {"not a regular file", [&](const char *leaf, const std::string &) { ASSERT_EQ(0, mkfifo((root_ / leaf).c_str(), 0600)); }},
      {"a symbolic link",
       [&](const char *leaf, const std::string &c) {
         text("mine", c);
         fs::create_symlink(root_ / "mine", root_ / leaf);
       }},
      {"owned by another user",
       [&](const char *leaf, const std::string &c) {
         text(leaf, c);
         // uid and gid 65534; giving a file to another user requires the test to run as root.
         ASSERT_EQ(0, chown((root_ / leaf).c_str(), 65534, 65534));
       }},
      {"writable by group",
       [&](const char *leaf, const std::string &c) {
         text(leaf, c);
         ASSERT_EQ(0, chmod((root_ / leaf).c_str(), 0664));
       }},
      {"writable by others",
       [&](const char *leaf, const std::string &c) {
         text(leaf, c);
         ASSERT_EQ(0, chmod((root_ / leaf).c_str(), 0646));
       }},
  };
  for (const SourceReader &r : kReaders) {
    for (const Plant &plant : plants) {
      // Both names are removed, so a file or link from the previous plant does not remain.
      fs::remove(root_ / r.leaf);
      fs::remove(root_ / "mine");
      plant.make(r.leaf, r.content);
      // The refused file by its name: the real source is not the one to look at.
      std::string want =
          plant.why == nullptr ? "0 " : "-1 " + std::string(plant.why) + " in fopen(" + (root_ / r.leaf).string() + ")";
      EXPECT_EQ(want, outcome(r, src_)) << r.leaf;
    }
  }

  // The real sources are root's, or the process's own: they pass for root and
  // for another user alike.
  PERF_SOURCES real = {"/proc/cpuinfo", "/proc/stat", "/proc/self/status", PERF_VMSTAT_PROGRAM, nullptr};
  for (uid_t uid : {0u, 65534u}) {
    for (const SourceReader &r : kReaders) {
      if (strcmp(r.leaf, "TIMES") == 0) continue;  // no file of its own
      std::string got = inChild([&] {
        // seteuid runs only in the child, so the test process keeps its uid; when the test runs
        // without root the child returns "no seteuid" and the expectation fails.
        if (uid != 0 && seteuid(uid) != 0) return std::string("no seteuid");
        PERF_MSG msg{};
        int rc = r.read(&real, &msg);
        return std::to_string(rc) + " " + (rc == 0 ? "" : msg.text);
      });
      EXPECT_EQ("0 ", got) << r.leaf << " as " << uid;
    }
  }
}

// Number of descriptors this process holds open.
int openDescriptors() {
  int count = 0;
  // If /proc/self/fd cannot be opened, the count comes to -1.
  DIR *dir = opendir("/proc/self/fd");
  while (dirent *e = dir != nullptr ? readdir(dir) : nullptr) count += e->d_name[0] != '.';
  if (dir != nullptr) closedir(dir);
  return count - 1;  // the listing's own
}

TEST_F(PerfSources, VmstatSeamTakesOnlyAnAbsoluteProgramPath) {
  fs::path pwned = root_ / "pwned";
  std::string touch = "touch '" + pwned.string() + "'";
  // A script that only creates pwned, so that any run of it can be seen afterwards.
  program("touch-pwned", touch + "\n");
  ASSERT_EQ(0, access(KUV_FAKE_VMSTAT, X_OK)) << KUV_FAKE_VMSTAT;

  // A program named by its absolute path runs, whatever characters the path holds.
  fs::path odd = program("a b;$(x)", touch + "\n");
  for (const fs::path &p : {root_ / "touch-pwned", odd}) {
    setenv("KUV_PERF_VMSTAT", p.c_str(), 1);
    perfSources(&src_);
    EXPECT_EQ(p.string(), src_.vmstat);
    int si, so;
    ASSERT_EQ(0, perfReadSwapRates(&src_, &si, &so, &msg_)) << msg_.text;
    EXPECT_TRUE(fs::exists(pwned)) << p;
    fs::remove(pwned);
  }

  // Anything else is ignored: the real vmstat runs, and no shell.
  fs::path cwd = fs::current_path();
  // The working directory is root_, so the relative names touch-pwned and ./touch-pwned would find
  // the script if they were used.
  fs::current_path(root_);
  const std::string ignored[] = {
      "touch-pwned",
      "./touch-pwned",
      "echo x; " + touch,
      "$(" + touch + ")",
      "`" + touch + "`",
      "/bin/sh -c \"" + touch + "\"",
      (root_ / "touch-pwned").string() + " -S K",
      (root_ / "touch-pwned").string() + "; " + touch,
      "/usr/bin/vmstat -S K && " + touch,
      root_.string(),                   // a directory
      (root_ / "vmstat.out").string(),  // not executable
      (root_ / "missing").string(),
  };
  text("vmstat.out", "procs\n si so\n 7 9\n");
  for (const std::string &value : ignored) {
    setenv("KUV_PERF_VMSTAT", value.c_str(), 1);
    perfSources(&src_);
    EXPECT_STREQ(PERF_VMSTAT_PROGRAM, src_.vmstat) << value;
    int si = -1, so = -1;
    EXPECT_EQ(0, perfReadSwapRates(&src_, &si, &so, &msg_)) << value << ": " << msg_.text;
    // The real vmstat gives non-negative rates.
    EXPECT_GE(si, 0);
    EXPECT_GE(so, 0);
    EXPECT_FALSE(fs::exists(pwned)) << value;
  }
  fs::current_path(cwd);
}

TEST_F(PerfSources, VmstatSeamRefusesAProgramAnotherUserCouldHavePlanted) {
  // The user's own program, mode 0750, is taken as given.
  fs::path mine = program("mine", "exit 0\n");
  setenv("KUV_PERF_VMSTAT", mine.c_str(), 1);
  perfSources(&src_);
  EXPECT_EQ(mine.string(), src_.vmstat);

  struct Plant {
    const char *what;
    std::function<void(const fs::path &)> make;
  };
  const Plant plants[] = {
      {"another user's", [](const fs::path &p) { ASSERT_EQ(0, chown(p.c_str(), 65534, 65534)); }},
      {"writable by group", [](const fs::path &p) { ASSERT_EQ(0, chmod(p.c_str(), 0770)); }},
      {"writable by others", [](const fs::path &p) { ASSERT_EQ(0, chmod(p.c_str(), 0757)); }},
      {"a link to the user's own", [&](const fs::path &p) {
         // Even a link that points to the user's own accepted program is refused.
         fs::remove(p);
         fs::create_symlink(mine, p);
       }},
  };
  for (const Plant &plant : plants) {
    fs::path p = program("planted", "exit 0\n");
    plant.make(p);
    // Every plant stays executable, so only the ownership, mode or link check can turn it away.
    ASSERT_EQ(0, access(p.c_str(), X_OK)) << plant.what;
    setenv("KUV_PERF_VMSTAT", p.c_str(), 1);
    perfSources(&src_);
    EXPECT_STREQ(PERF_VMSTAT_PROGRAM, src_.vmstat) << plant.what;
    fs::remove(p);
  }
}

// A process of uid 65534 that exchanges the names a and b in dir until it is
// killed, or the test ends, or 30 seconds have passed; -1 when it did not start.
pid_t exchangeAsOtherUser(const fs::path &dir, const char *a, const char *b) {
  // The pipe tells the parent that the child has dropped to uid 65534 and has made its first
  // exchange.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(30);
    // getppid is checked after prctl, because a parent that died before that call would send no
    // death signal; groups and gid are dropped before uid, since after setuid they can no longer
    // be changed.
    if (getppid() != parent || setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // RENAME_EXCHANGE swaps both names in one step, so each name exists at every moment.
    if (fd < 0 || renameat2(fd, a, fd, b, RENAME_EXCHANGE) != 0 || write(ready[1], "r", 1) != 1) _exit(3);
    // Errors are ignored; the loop ends only when the process is killed.
    for (;;) renameat2(fd, a, fd, b, RENAME_EXCHANGE);
  }
  // The parent closes its write end, so read returns end-of-file instead of blocking if the child
  // exits without writing.
  close(ready[1]);
  char r = 0;
  bool started = pid > 0 && read(ready[0], &r, 1) == 1;
  close(ready[0]);
  // A child that failed to start is reaped here, so it leaves no zombie.
  if (pid > 0 && !started) waitpid(pid, nullptr, 0);
  return started ? pid : -1;
}

TEST_F(PerfSources, VmstatRunsTheFileThatWasCheckedWhateverItsNameBecomes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
  // mkdtemp creates root_ with mode 0700; 0755 lets uid 65534 reach u below it.
  ASSERT_EQ(0, chmod(root_.c_str(), 0755));
  fs::path mark = root_ / "planted-ran";
  const std::string good = "printf 'procs\\n si so\\n 7 9\\n'\n";
  const std::string planted = "touch '" + mark.string() + "'\nprintf 'procs\\n si so\\n 666 666\\n'\n";
  // lchown changes a link itself, not the file it points to.
  auto ownedBy = [](const fs::path &p, uid_t uid) { return lchown(p.c_str(), uid, uid) == 0; };

  // Root's program and uid 65534's under two names that uid 65534 exchanges:
  // the checked name is the first.
  struct Route {
    const char *what;
    const char *setting;  // below uid 65534's directory
    std::function<void(const fs::path &)> make;
  };
  const Route routes[] = {
      {"a name in uid 65534's directory", "prog",
       [&](const fs::path &u) {
         // copy_file makes root-owned copies; root's program sits at prog and uid 65534's at
         // spare, and the other process swaps the two names.
         fs::copy_file(program("good", good), u / "prog");
         fs::copy_file(program("planted", planted), u / "spare");
         ASSERT_TRUE(ownedBy(u / "spare", 65534));
       }},
      {"a link of uid 65534 on the way", "prog/vmstat",
       [&](const fs::path &u) {
         fs::create_directory(root_ / "good-dir");
         fs::create_directory(root_ / "planted-dir");
         fs::copy_file(program("good", good), root_ / "good-dir/vmstat");
         fs::copy_file(program("planted", planted), root_ / "planted-dir/vmstat");
         ASSERT_TRUE(ownedBy(root_ / "planted-dir", 65534) && ownedBy(root_ / "planted-dir/vmstat", 65534));
         fs::create_symlink(root_ / "good-dir", u / "prog");
         fs::create_symlink(root_ / "planted-dir", u / "spare");
         ASSERT_TRUE(ownedBy(u / "prog", 65534) && ownedBy(u / "spare", 65534));
       }},
  };
  for (const Route &route : routes) {
    fs::path u = root_ / "u";
    fs::remove_all(u);
    // Removed before each route, so the files of the previous route do not remain.
    for (const char *p : {"good", "planted", "good-dir", "planted-dir"}) fs::remove_all(root_ / p);
    fs::create_directory(u);
    ASSERT_TRUE(ownedBy(u, 65534));
    route.make(u);
    setenv("KUV_PERF_VMSTAT", (u / route.setting).c_str(), 1);
    pid_t other = exchangeAsOtherUser(u, "prog", "spare");
    ASSERT_GT(other, 0) << route.what;
    int checked = 0, ranPlanted = 0, failed = 0;
    // Each round reads the sources and runs vmstat while the names keep swapping: si 7 means
    // root's program ran, and 666 or the mark file means uid 65534's did.
    for (int round = 0; round < 150; ++round) {
      perfSources(&src_);
      int si = -1, so = -1;
      if (perfReadSwapRates(&src_, &si, &so, &msg_) != 0) ++failed;
      checked += si == 7;
      ranPlanted += si == 666 || fs::exists(mark);
      fs::remove(mark);
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(0, ranPlanted) << route.what << ": rounds that ran uid 65534's program";
    EXPECT_EQ(0, failed) << route.what << ": " << msg_.text;
    EXPECT_GT(checked, 0) << route.what << ": root's program never ran";
    // Prints how often the checked program won the race, to show the test exercised both names.
    printf("%s: %d of 150 ran root's program, %d uid 65534's\n", route.what, checked, ranPlanted);
  }
}

TEST_F(PerfSources, VmstatRunsWithoutAShellAndLeavesNothingBehind) {
  // The probe notes its arguments and descriptors, then prints a long output
  // whose values stand in the third line.
  // A script started from its descriptor has $0 /dev/fd/N, so the notes
  // are named in it.
  std::string probe = (root_ / "probe").string();
  program("probe",
          "printf '%s|' \"$#\" \"$@\" > '" + probe + ".args'\n"
          "( ls -l /proc/$$/fd ) > '" + probe + ".fds'\n"
          "printf 'procs\\n r si so\\n 1 7 9\\n'\n"
          "yes ' 0 0 0' | head -n 100000\n");
  // Set directly, without perfSources, so the probe runs unchecked; probe must outlive the call
  // because vmstat points into its buffer.
  src_.vmstat = probe.c_str();
  int before = openDescriptors();
  int si = -1, so = -1;
  ASSERT_EQ(0, perfReadSwapRates(&src_, &si, &so, &msg_)) << msg_.text;
  EXPECT_EQ(7, si);
  EXPECT_EQ(9, so);
  EXPECT_EQ(before, openDescriptors()) << "a descriptor leaked";
  errno = 0;
  // ECHILD means no child is left, not even a zombie.
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "the child was not reaped";
  EXPECT_EQ(ECHILD, errno);

  std::ifstream args(root_ / "probe.args");
  std::string line;
  std::getline(args, line);
  // $# is 2, followed by -S and K: the program ran with exactly those two arguments.
  EXPECT_EQ("2|-S|K|", line);

  // Standard input is /dev/null, standard output a pipe of which the child holds
  // no other end.
  std::ifstream fds(root_ / "probe.fds");
  std::vector<std::string> targets;
  std::string output;
  bool nullInput = false;
  while (std::getline(fds, line)) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    targets.push_back(line.substr(arrow + 4));
    // Records the target of descriptor 1.
    if (line.ends_with(" 1 -> " + targets.back())) output = targets.back();
    nullInput |= line.ends_with(" 0 -> /dev/null");
  }
  EXPECT_TRUE(nullInput);
  EXPECT_TRUE(output.starts_with("pipe:")) << output;
  // The pipe appears only once among the child's descriptors, so the child did not also hold its
  // read end.
  EXPECT_EQ(1, std::count(targets.begin(), targets.end(), output));
}

TEST_F(PerfSources, VmstatStartsWithNoSignalBlockedAndSigpipeNotIgnored) {
  // Perl keeps the signal mask it is started with; the shell clears it.
  if (access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/perl";
  fs::path notes = root_ / "signals";
  text("probe", "#!/usr/bin/perl\n"
                "open(my $in, '<', '/proc/self/status') or die;\n"
                "open(my $out, '>', '" + notes.string() + "') or die;\n"
                "print $out grep(/^Sig(Blk|Ign):/, <$in>);\n"
                "print \"procs\\n si so\\n 7 9\\n\";\n");
  // Only the owner may read, write and run it.
  fs::permissions(root_ / "probe", fs::perms::owner_all);
  std::string probe = (root_ / "probe").string();
  src_.vmstat = probe.c_str();

  // As in a JVM: SIGPIPE ignored, and the calling thread blocking a signal.
  struct sigaction ignore = {}, was;
  ignore.sa_handler = SIG_IGN;
  sigset_t usr1, mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &was));
  // Blocks SIGUSR1 in this thread and keeps the previous mask in mask.
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &usr1, &mask));
  int si = -1, so = -1;
  int rc = perfReadSwapRates(&src_, &si, &so, &msg_);
  // Both are restored before any assertion, so a failed ASSERT cannot leave the process with
  // changed signals.
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  sigaction(SIGPIPE, &was, nullptr);
  ASSERT_EQ(0, rc) << msg_.text;
  EXPECT_EQ(7, si);

  std::ifstream signals(notes);
  std::string line;
  int seen = 0;
  while (std::getline(signals, line)) {
    // substr(7) skips "SigBlk:" or "SigIgn:", both 7 characters long; the rest is a hexadecimal
    // mask.
    unsigned long long bits = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigBlk:")) {
      EXPECT_EQ(0u, bits) << line;
    } else {
      // Bit SIGPIPE-1 is SIGPIPE's bit in the SigIgn mask.
      EXPECT_EQ(0u, bits & (1u << (SIGPIPE - 1))) << line;
    }
    ++seen;
  }
  // Both lines must have been written; otherwise the probe did not run as expected.
  EXPECT_EQ(2, seen);
}

TEST_F(PerfSources, VmstatThatCannotBeStartedAsCheckedGivesWayToTheDefault) {
  // Each would note that it ran; none may, and the real vmstat stands in.
  fs::path ran = root_ / "ran";
  const std::string body = "touch '" + ran.string() + "'\nprintf 'procs\\n si so\\n 666 666\\n'\n";
  struct Case {
    const char *what;
    std::function<fs::path()> make;
  };
  const Case cases[] = {
      {"another user's since the sources were read",
       [&] {
         // chown is called after program() has written the file, so the file becomes another
         // user's only after it was made.
         fs::path p = program("p", body);
         EXPECT_EQ(0, chown(p.c_str(), 65534, 65534));
         return p;
       }},
      {"writable by others", [&] {
         fs::path p = program("p", body);
         EXPECT_EQ(0, chmod(p.c_str(), 0757));
         return p;
       }},
      {"not executable", [&] {
         // Written with mode 0644, so the file has no execute bit.
         text("p", "#!/bin/sh\n" + body);
         return root_ / "p";
       }},
      {"an interpreter that is missing", [&] {
         text("p", "#!/nonexistent/sh\n" + body);
         fs::permissions(root_ / "p", fs::perms::owner_all);
         return root_ / "p";
       }},
  };
  for (const Case &c : cases) {
    fs::remove(root_ / "p");
    std::string p = c.make().string();
    src_.vmstat = p.c_str();
    int si = -1, so = -1;
    EXPECT_EQ(0, perfReadSwapRates(&src_, &si, &so, &msg_)) << c.what << ": " << msg_.text;
    EXPECT_GE(si, 0) << c.what;
    // 666 would come only from the test script; the default vmstat's output does not contain it.
    EXPECT_NE(666, si) << c.what;
    EXPECT_FALSE(fs::exists(ran)) << c.what;
    fs::remove(ran);
  }
}

TEST_F(PerfSources, VmstatThatCannotStartIsAFailure) {
  int si = -1, so = -1;
  // A relative name cannot be started, and the call fails with EINVAL.
  src_.vmstat = "vmstat";
  EXPECT_EQ(-1, perfReadSwapRates(&src_, &si, &so, &msg_));
  // The message names the command with its arguments -S K.
  EXPECT_STREQ("Invalid argument in popen(vmstat -S K)", msg_.text);
  std::string missing = (root_ / "missing").string();
  src_.vmstat = missing.c_str();
  EXPECT_EQ(-1, perfReadSwapRates(&src_, &si, &so, &msg_));
  EXPECT_STREQ("No such file or directory in popen(vmstat -S K)", msg_.text);
  // After a failure both rates are 0.
  EXPECT_EQ(0, si);
  EXPECT_EQ(0, so);
}

TEST_F(PerfSources, ProcessTimesComeFromTheSeamOrTheSystem) {
  // The file gives elapsed, user and sys ticks in that order.
  text("TIMES", "1200 90 60\n");
  PERF_PROC_TICKS t;
  ASSERT_EQ(0, perfReadProcTicks(&src_, &t, &msg_)) << msg_.text;
  EXPECT_EQ(1200, t.elapsed);
  EXPECT_EQ(90, t.user);
  EXPECT_EQ(60, t.sys);

  // Without a times file the figures come from the process itself, so elapsed grows with wall
  // time, and the loop waits until it does.
  src_.times = nullptr;
  PERF_PROC_TICKS later;
  ASSERT_EQ(0, perfReadProcTicks(&src_, &t, &msg_));
  while (perfReadProcTicks(&src_, &later, &msg_) == 0 && later.elapsed == t.elapsed) usleep(1000);
  EXPECT_GT(later.elapsed, t.elapsed);
  // CPU ticks never go back between two readings.
  EXPECT_GE(later.user + later.sys, t.user + t.sys);
}

}  // namespace
