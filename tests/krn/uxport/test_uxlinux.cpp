// Linux platform services: temporary files, the three report buffers, the
// memory check (real host and faked system queries), resource limits, the
// core size parameter and profiling names. Every scenario that touches the
// cached sizes, the buffers, limits or the environment runs in a child.

#include "krn/uxport/uxlinux.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/exports.h"

using kuvtest::RunInChild;
using testing::HasSubstr;
using testing::Not;

namespace {

// mkdtemp creates a fresh directory for each test; the destructor removes it with its contents.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/uxlinuxXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

using MkstempsFunc = int (*)(char *, int);

TEST(UxLinuxTempFile, ExclusiveFileWithModeAndSuffix) {
  TempDir dir;
  mode_t oldMask = umask(0);  // the mode must not depend on the caller's mask
  // Both variants must keep the same contract; the suffix length 4 covers ".suf".
  for (MkstempsFunc f : {KUV_mkstemps, KUV_mkstempsR}) {
    std::string tmpl = dir.path() + "/nameXXXXXX.suf";
    std::string first = tmpl, second = tmpl;
    // Two calls on the same template must give different names, both created with mode 0600 even
    // under a zero umask.
    int fd1 = f(first.data(), 4);
    int fd2 = f(second.data(), 4);
    ASSERT_GE(fd1, 0) << strerror(errno);
    ASSERT_GE(fd2, 0) << strerror(errno);
    EXPECT_NE(first, second);
    for (const std::string &name : {first, second}) {
      EXPECT_TRUE(std::regex_match(name, std::regex(".*/name[a-zA-Z0-9]{6}\\.suf"))) << name;
      struct stat st;
      ASSERT_EQ(stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(write(fd1, "x", 1), 1);  // opened for writing
    close(fd1);
    close(fd2);
  }
  umask(oldMask);
}

// Each refused template fails with EINVAL before anything is written into it.
TEST(UxLinuxTempFile, TemplatesWithoutSixXAreRefused) {
  struct Case {
    const char *tmpl;
    int suffix;
  } cases[] = {
      {"nameXXXX.suf", 4},    // four X
      {"XXXXX", 0},           // too short
      {"nameXXXXXX.suf", 3},  // the X are not right before the suffix
      {"nameXXXXXX", -1},     // negative suffix
      {"XXXXXX.suf", 5},      // suffix longer than the text after the X
  };
  for (const Case &c : cases) {
    std::string t = c.tmpl;
    errno = 0;
    EXPECT_EQ(KUV_mkstemps(t.data(), c.suffix), -1) << c.tmpl;
    EXPECT_EQ(errno, EINVAL) << c.tmpl;
    EXPECT_EQ(t, c.tmpl) << "a refused template is left alone";
  }
  errno = 0;
  // A null template is refused in the same way.
  EXPECT_EQ(KUV_mkstempsR(nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A missing directory is not a name collision: the attempts stop and errno keeps ENOENT.
TEST(UxLinuxTempFile, PersistentFailureEndsTheAttempts) {
  std::string t = "/nonexistent-uxlinux/dir/XXXXXX";
  errno = 0;
  EXPECT_EQ(KUV_mkstemps(t.data(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Faked system queries for the memory check.
int g_sysinfoCalls = 0;
// Values the fake probes report; a test changes them to drive each branch of the size queries.
unsigned long g_fakeSwapMb = 0;
unsigned long g_fakeTmpfsMb = 0;
long g_fakeFsType = LIN_TMPFS_MAGIC;
// The memory unit by which the reported sizes are scaled; 0 drives the error path.
unsigned g_fakeMemUnit = 1;

// With mem_unit 1, totalram is 16 GiB in bytes, which gives 16384 MB; swap is given in MB shifted
// into bytes.
int fakeSysinfo(struct sysinfo *info) {
  ++g_sysinfoCalls;
  memset(info, 0, sizeof *info);
  info->mem_unit = g_fakeMemUnit;
  info->totalram = 16UL << 30;
  info->totalswap = g_fakeSwapMb << 20;
  return 0;
}

// f_blocks of 256 blocks of 4096 bytes per MB, so 1024 gives exactly 1024 MB.
int fakeStatfs(const char *path, struct statfs *info) {
  memset(info, 0, sizeof *info);
  info->f_type = g_fakeFsType;
  info->f_bsize = 4096;
  info->f_blocks = g_fakeTmpfsMb * 256;
  return 0;
}

// Drains the report buffers: LinZAMMTrace returns a buffer number and hands over text that the
// caller frees, and returns 0 once none is left; each piece is tagged "[n]" and the end "[0]".
std::string takeAll() {
  std::string out;
  char *text = nullptr;
  int n;
  while ((n = LinZAMMTrace(&text)) != 0) {
    out += "[" + std::to_string(n) + "]" + text;
    free(text);
    text = nullptr;
  }
  out += "[0]";
  return out;
}

// 20478 MB of swap and 1024 MB of tmpfs both warn, while 20479 in the next test does not; buffer 1
// holds warnings, 2 the sizes and 3 the limits, and they are drained in that order.
TEST(UxLinuxMemory, SmallSwapAndTmpfsWarnAndBuffersComeInOrder) {
  auto r = RunInChild([] {
    g_fakeSwapMb = 20478;
    g_fakeTmpfsMb = 1024;
    LinSetMemoryProbes(fakeSysinfo, fakeStatfs);
    int swap = 0, tmpfs = 0;
    int phys = LinGetPhysMemMB(&swap, &tmpfs);
    printf("phys=%d swap=%d tmpfs=%d\n", phys, swap, tmpfs);
    LINCheckMemorySettings();
    printf("%s\n", takeAll().c_str());
    return 0;
  });
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("phys=16384 swap=20478 tmpfs=1024\n"));
  const std::string warn =
      "[1]Warning: Swap space is configured quite small with 20478 MB.\n"
      " It should be configured with at least 20 GB on 64 bit systems.\n\n"
      "Warning: tmpfs at /dev/shm is configured quite small with 1024 MB!\n"
      " Minimum value is 8192 MB.\n"
      " Recommended size is 75 % of RAM + swap.\n\n";
  EXPECT_THAT(r.output, HasSubstr(warn));
  EXPECT_THAT(r.output, HasSubstr("[2]LinPhysMemMB = 16384 MB\nLinSwapMB = 20478 MB\nLinTmpfsMB = 1024 MB\n[3]"));
  EXPECT_TRUE(std::regex_search(r.output, std::regex("\\[3\\]virtual memory: hard-limit = ")));
  EXPECT_THAT(r.output, HasSubstr("[0]"));
}

// The first successful query is cached: after the fake swap changes, the second call still reports
// 20479 and sysinfo was called once; LinGetPhysMemMB alone fills buffer 2, and no buffer 1
// appears.
TEST(UxLinuxMemory, EnoughSwapAndTmpfsGiveNoWarningAndSizesAreCached) {
  auto r = RunInChild([] {
    g_fakeSwapMb = 20479;
    g_fakeTmpfsMb = 8192;
    LinSetMemoryProbes(fakeSysinfo, fakeStatfs);
    int first = LinGetPhysMemMB(nullptr, nullptr);
    g_fakeSwapMb = 1;
    int swap = 0, tmpfs = 0;
    int second = LinGetPhysMemMB(&swap, &tmpfs);
    printf("first=%d second=%d swap=%d tmpfs=%d calls=%d\n", first, second, swap, tmpfs, g_sysinfoCalls);
    printf("%s\n", takeAll().c_str());
    return 0;
  });
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("first=16384 second=16384 swap=20479 tmpfs=8192 calls=1\n"));
  EXPECT_THAT(r.output, HasSubstr("\n[2]LinPhysMemMB"));
  EXPECT_THAT(r.output, Not(HasSubstr("[1]")));
}

// A zero memory unit and a non-tmpfs /dev/shm each print an error and return 0; since failures are
// not cached, the third call succeeds and reports 16384.
TEST(UxLinuxMemory, FailuresReportOnStandardErrorAndAreNotCached) {
  auto r = RunInChild([] {
    g_fakeSwapMb = 30000;
    g_fakeTmpfsMb = 9000;
    LinSetMemoryProbes(fakeSysinfo, fakeStatfs);
    g_fakeMemUnit = 0;
    printf("unit0=%d\n", LinGetPhysMemMB(nullptr, nullptr));
    g_fakeMemUnit = 1;
    g_fakeFsType = 0xEF53;  // ext4
    printf("ext4=%d\n", LinGetPhysMemMB(nullptr, nullptr));
    g_fakeFsType = LIN_TMPFS_MAGIC;
    printf("tmpfs=%d\n", LinGetPhysMemMB(nullptr, nullptr));
    return 0;
  });
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("ERROR: not a Linux 2.4 kernel\n\nunit0=0\n"));
  EXPECT_THAT(r.output, HasSubstr("ERROR: TMPFS not mounted on /dev/shm\n\next4=0\n"));
  EXPECT_THAT(r.output, HasSubstr("tmpfs=16384\n"));
}

// On the real host only the form is checked: limits are UNLIMITED or whole MB, open files have no
// unit, and the page size is in KB.
TEST(UxLinuxMemory, RealHostReportsSizesAndLimitsInForm) {
  auto r = RunInChild([] {
    int swap = -1, tmpfs = -1;
    int phys = LinGetPhysMemMB(&swap, &tmpfs);
    printf("phys=%d swap=%d tmpfs=%d\n", phys, swap, tmpfs);
    printf("rc=%d\n", LINCheckMemorySettings());
    printf("%s\n", takeAll().c_str());
    return 0;
  });
  ASSERT_EQ(r.code, 0) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex("phys=(\\d+) swap=(\\d+) tmpfs=(\\d+)"))) << r.output;
  EXPECT_GT(std::stoi(m[1]), 0);
  EXPECT_THAT(r.output, HasSubstr("rc=0\n"));
  for (const char *name : {"virtual memory", "core size", "data segment size", "stack size"}) {
    for (const char *kind : {"hard", "soft"}) {
      std::string line = std::string(name) + ": " + kind + "-limit = (UNLIMITED|\\d+ MB)\n";
      EXPECT_TRUE(std::regex_search(r.output, std::regex(line))) << line;
    }
  }
  EXPECT_TRUE(std::regex_search(r.output, std::regex("max open files: soft-limit = (UNLIMITED|\\d+)\n")));
  EXPECT_THAT(r.output, HasSubstr("Page Size: " + std::to_string(sysconf(_SC_PAGESIZE) / 1024) + " KB\n"));
  EXPECT_TRUE(std::regex_search(r.output, std::regex("kernel.shmmax = \\d+ MB\nkernel.shmall = \\d+ MB\n")));
}

// Lowering soft limits in the child gives one warning each in buffer 1, in the order virtual
// memory, stack size, max open files.
TEST(UxLinuxLimits, LowLimitsWarnInBufferOne) {
  auto r = RunInChild([] {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 1024;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_STACK, &rl);
    rl.rlim_cur = 1 << 20;
    setrlimit(RLIMIT_STACK, &rl);
    // Finite, but beyond what any sanitizer has reserved.
    getrlimit(RLIMIT_AS, &rl);
    // 2^60 bytes is reported as 2^40 MB, that is 1099511627776 MB.
    rl.rlim_cur = 1ULL << 60;
    setrlimit(RLIMIT_AS, &rl);
    LINCheckMemorySettings();
    printf("%s\n", takeAll().c_str());
    return 0;
  });
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("[1]*** WARNING: resource limit value for 'virtual memory' (1152921504606846976) "
                                  "should be 'unlimited'.\n"
                                  "*** WARNING: resource limit value for 'stack size' too low (1048576 < 4194304)\n"
                                  "*** WARNING: resource limit value for 'max open files' too low (1024 < 32800)\n"));
  EXPECT_THAT(r.output, HasSubstr("virtual memory: soft-limit = 1099511627776 MB\n"));
  EXPECT_THAT(r.output, HasSubstr("stack size: soft-limit = 1 MB\n"));
  EXPECT_THAT(r.output, HasSubstr("max open files: soft-limit = 1024\n"));
}

// RlimitTestParam only validates: the name is case-sensitive, and a non-numeric, empty,
// overflowing or null value gives -2; the soft core limit stays as it was.
TEST(UxLinuxLimits, CoreSizeParameterIsCheckedAndTestChangesNothing) {
  struct Case {
    const char *name;
    const char *value;
    int rc;
  } cases[] = {
      {"rdisp/core_file_size", "unlimited", 0},
      {"rdisp/core_file_size", "default", 0},
      {"rdisp/core_file_size", "1024", 0},
      {"rdisp/core_file_size", "3000000000", 0},
      {"RDISP/core_file_size", "unlimited", -2},
      {"rdisp/core_file_size", "big", -2},
      {"rdisp/core_file_size", "", -2},
      {"rdisp/core_file_size", "99999999999999999999999", -2},
      {"rdisp/core_file_size", nullptr, -2},
      {nullptr, "1", -2},
  };
  struct rlimit before, after;
  getrlimit(RLIMIT_CORE, &before);
  for (const Case &c : cases) {
    EXPECT_EQ(RlimitTestParam(c.name, c.value), c.rc) << (c.name ? c.name : "null") << " " << (c.value ? c.value : "null");
  }
  getrlimit(RLIMIT_CORE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

// Setting keeps the hard limit; "default" leaves the soft limit at the last set value, and
// "unlimited" needs an infinite hard limit, so the child returns 3 to skip otherwise.
TEST(UxLinuxLimits, CoreSizeParameterSetsTheSoftLimit) {
  auto r = RunInChild([] {
    struct rlimit rl;
    getrlimit(RLIMIT_CORE, &rl);
    rlim_t hard = rl.rlim_max;
    printf("set=%d ", RlimitSetParam("rdisp/core_file_size", "4096"));
    getrlimit(RLIMIT_CORE, &rl);
    printf("soft=%lu hardkept=%d\n", (unsigned long)rl.rlim_cur, rl.rlim_max == hard);
    // Beyond 2 GiB: a real core size, not a wrapped one.
    int rc = RlimitSetParam("rdisp/core_file_size", "3000000000");
    getrlimit(RLIMIT_CORE, &rl);
    printf("big=%d soft=%lu\n", rc, (unsigned long)rl.rlim_cur);
    printf("default=%d ", RlimitSetParam("rdisp/core_file_size", "default"));
    getrlimit(RLIMIT_CORE, &rl);
    printf("soft=%lu\n", (unsigned long)rl.rlim_cur);
    printf("unlimited=%d ", RlimitSetParam("rdisp/core_file_size", "unlimited"));
    getrlimit(RLIMIT_CORE, &rl);
    printf("infinite=%d\n", rl.rlim_cur == RLIM_INFINITY);
    return hard == RLIM_INFINITY ? 0 : 3;
  });
  if (r.code == 3) GTEST_SKIP() << "the hard core limit is finite here";
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("set=0 soft=4096 hardkept=1\n"));
  EXPECT_THAT(r.output, HasSubstr("big=0 soft=3000000000\n"));
  EXPECT_THAT(r.output, HasSubstr("default=0 soft=3000000000\n"));
  EXPECT_THAT(r.output, HasSubstr("unlimited=0 infinite=1\n"));
}

// With nothing collected the query returns 0 and leaves text null, also for a null pointer;
// LINTrace1 and LINTrace3 return the characters appended, "a2c" giving 3, and appends to one
// buffer are joined.
TEST(UxLinuxTrace, AppendsAreCountedAndCollectedOnce) {
  auto r = RunInChild([] {
    char *text = nullptr;
    printf("empty=%d null=%d\n", LinZAMMTrace(&text), text == nullptr);
    printf("nowhere=%d\n", LinZAMMTrace(nullptr));
    int n1 = LINTrace1("a%dc", 2);
    printf("n1=%d n3=%d ", n1, LINTrace3("%s", "xyz"));
    printf("more=%d\n", LINTrace1("%s", "de"));
    printf("%s\n", takeAll().c_str());
    return 0;
  });
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("empty=0 null=1\nnowhere=0\nn1=3 n3=3 more=2\n[1]a2cde[3]xyz[0]\n"));
}

// The first call returns 0 and later ones 1, so the program name is appended once; an unset
// variable stays unset, and a value longer than 255 characters is cut.
TEST(UxLinuxProfiling, GmonPrefixGetsTheProgramNameOnce) {
  auto unset = RunInChild([] {
    unsetenv(LIN_GMON_VARIABLE);
    int first = Linux_initialize_gmon();
    printf("first=%d second=%d\n", first, Linux_initialize_gmon());
    return 0;
  });
  EXPECT_THAT(unset.output, HasSubstr("first=0 second=1\n"));
  auto set = RunInChild([] {
    setenv(LIN_GMON_VARIABLE, "/tmp/prof", 1);
    int first = Linux_initialize_gmon();
    int second = Linux_initialize_gmon();
    printf("first=%d second=%d value=%s\n", first, second, getenv(LIN_GMON_VARIABLE));
    return 0;
  });
  std::string program = std::filesystem::read_symlink("/proc/self/exe").filename();
  EXPECT_THAT(set.output, HasSubstr("first=0 second=1 value=/tmp/prof_" + program + "\n"));
  // The value is cut at 255 characters.
  auto longer = RunInChild([] {
    setenv(LIN_GMON_VARIABLE, std::string(300, 'p').c_str(), 1);
    Linux_initialize_gmon();
    printf("len=%zu\n", strlen(getenv(LIN_GMON_VARIABLE)));
    return 0;
  });
  EXPECT_THAT(longer.output, HasSubstr("len=255\n"));
}

// The forked child sees the value with "-" and its tag appended, while the parent's value is
// unchanged.
TEST(UxLinuxProfiling, ForkedChildProfilesUnderTaggedName) {
  auto r = RunInChild([] {
    setenv(LIN_GMON_VARIABLE, "/tmp/gmon", 1);
    pid_t pid = fork_Linux("worker1");
    if (pid == 0) {
      const char *v = getenv(LIN_GMON_VARIABLE);
      _exit(v != nullptr && strcmp(v, "/tmp/gmon-worker1") == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    printf("child=%d parent=%s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, getenv(LIN_GMON_VARIABLE));
    return 0;
  });
  EXPECT_THAT(r.output, HasSubstr("child=0 parent=/tmp/gmon\n"));
}

// The first list holds the names the library must export; the unwinder check must return 1.
TEST(UxLinuxMisc, UnwinderIsFoundAndNamesAreExported) {
  EXPECT_EQ(Lin_libgcc_ok(), 1);
  UxportDummy();
  kuvtest::ExpectExports({"LINTrace1", "LINTrace3", "LinZAMMTrace", "LinGetPhysMemMB", "LINCheckMemorySettings",
                          "RlimitSetParam", "RlimitTestParam", "KUV_mkstemps", "KUV_mkstempsR",
                          "Linux_initialize_gmon", "fork_Linux", "Lin_libgcc_ok", "UxportDummy"},
                         {"LinSetMemoryProbes", "vsprintf_append_U"});
}

}  // namespace
