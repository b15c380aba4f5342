// Profile parameters, system number, terminal name and data-set paths.
#include "base/kuvparam/kuvpar0.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include "tests/support/exports.h"

namespace {

// Compares exactly n bytes, embedded zero bytes included.
std::string field(const KUV_UC *f, size_t n) { return std::string(f, n); }

TEST(KuvParam, SlashesMapToUnderscores) {
  // '/' in a name is read as '_', so "a/b/c" reads a_b_c; the variable literally named "a/b/c" is
  // removed so only the mapped name can answer.
  setenv("a_b_c", "value of abc", 1);
  unsetenv("a/b/c");
  const KUV_UC *v = kuvgparam("a/b/c");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "value of abc");
  // A name without a slash is read unchanged; an unset one and null give null.
  setenv("KUVCRYPTOLIB", "/x/lib.so", 1);
  EXPECT_STREQ(kuvgparam("KUVCRYPTOLIB"), "/x/lib.so");
  unsetenv("kuvparam_not_set");
  EXPECT_EQ(kuvgparam("kuvparam/not/set"), nullptr);
  EXPECT_EQ(kuvgparam(nullptr), nullptr);
  // No caching: a changed variable is seen by the next call.
  setenv("a_b_c", "changed", 1);
  EXPECT_STREQ(kuvgparam("a/b/c"), "changed");
}

TEST(KuvParam, LongNameUsesFirst99Characters) {
  // Slashes at 10, 20, up to 110; only the first 99 characters, with slashes mapped, form the
  // variable name.
  std::string name(120, 'N');
  for (size_t i = 10; i < name.size(); i += 10)
    name[i] = '/';
  std::string var = name.substr(0, 99);
  for (char &c : var)
    if (c == '/')
      c = '_';
  setenv(var.c_str(), "first 99", 1);
  EXPECT_STREQ(kuvgparam(name.c_str()), "first 99");
  // The 100th character does not take part.
  unsetenv(var.c_str());
  // A variable named from 100 characters is not consulted.
  setenv((var + "N").c_str(), "first 100", 1);
  EXPECT_EQ(kuvgparam(name.c_str()), nullptr);
}

TEST(KuvParam, StubsHaveNoProfileStore) {
  EXPECT_EQ(kuvgdefparam("a/b"), nullptr);
  EXPECT_EQ(is_kuvparam_initialized(), 1);
  EXPECT_EQ(kuvgnparam(), 0);
  EXPECT_EQ(kuvgnparam_usub(), 0);
  // Every slot starts non-null so the test sees each one cleared.
  void *w[10];
  for (void *&p : w)
    p = &w;
  KUV_UC c6 = 'x', c11 = 'y';
  kuvgfparam("a/b", &w[0], &w[1], &w[2], &w[3], &w[4], &c6, &w[5], &w[6], &w[7], &w[8], &c11, &w[9]);
  for (void *p : w)
    EXPECT_EQ(p, nullptr);
  EXPECT_EQ(c6, '\0');
  EXPECT_EQ(c11, '\0');
  // Null output pointers are accepted.
  kuvgfparam("a/b", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
             nullptr, nullptr, nullptr);
}

TEST(KuvParam, ArgumentsAreRemembered) {
  int argc = -1;
  // argc and argv start with values that must be overwritten; before kuvargv nothing is
  // remembered, giving 0 and null.
  KUV_UC **argv = reinterpret_cast<KUV_UC **>(&argc);
  kuvargrem(&argc, &argv);
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(argv, nullptr);
  KUV_UC a0[] = "prog", a1[] = "-x";
  KUV_UC *vec[] = {a0, a1, nullptr};
  kuvargv(2, vec);
  kuvargrem(&argc, &argv);
  EXPECT_EQ(argc, 2);
  // The vector pointer itself is kept, not a copy of it.
  EXPECT_EQ(argv, vec);
  kuvargrem(nullptr, nullptr);
}

TEST(KuvParam, SystemNumber) {
  struct Case {
    const char *value;
    std::string want;
  } cases[] = {{nullptr, "00"}, {"", "00"}, {"7", std::string("7\0", 2)}, {"123", "12"}, {"42", "42"}};
  for (const Case &c : cases) {
    if (c.value)
      setenv("KUVSYSTEM", c.value, 1);
    else
      unsetenv("KUVSYSTEM");
    KUV_UC f[3] = {'#', '#', '#'};
    kuvsystem(f);
    EXPECT_EQ(field(f, 2), c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(f[2], '#');
  }
  kuvsystem(nullptr);
}

// Eight bytes: a leading "/dev/" is dropped, a longer rest keeps its last 8 characters
// ("some/long/name" gives "ong/name"), a shorter one is padded with blanks, and null gives " no
// TTY ".
TEST(KuvParam, TerminalField) {
  struct Case {
    const char *tty;
    const char *want;
  } cases[] = {
      {"/dev/pts/3", "pts/3   "},
      {"/dev/some/long/name", "ong/name"},
      {"/dev/console", "console "},
      {"/dev/ttyABCDE", "ttyABCDE"},
      {"/other/tty", "ther/tty"},
      {"tty1", "tty1    "},
      {nullptr, " no TTY "},
  };
  for (const Case &c : cases) {
    KUV_UC f[9];
    memset(f, '#', sizeof f);
    kuvtermfield(c.tty, f);
    EXPECT_EQ(field(f, 8), c.want) << (c.tty ? c.tty : "(none)");
    // The ninth byte is left untouched.
    EXPECT_EQ(f[8], '#');
  }
}

// Runs kuvgtermname in a child whose descriptors 0 to 2 are set up by prep and
// returns the 8 bytes it produced.
template <class Prep> std::string termNameInChild(Prep prep) {
  // The child writes its 8 bytes into the pipe; the parent closes its write end, so a child that
  // dies before writing gives a short read.
  int p[2];
  if (pipe(p) != 0)
    return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    prep();
    KUV_UC f[8];
    kuvgtermname(f);
    // _exit keeps the test framework's cleanup from running in the child.
    _exit(write(p[1], f, sizeof f) == 8 ? 0 : 1);
  }
  close(p[1]);
  char buf[8];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n == 8 ? std::string(buf, 8) : "child failed";
}

TEST(KuvParam, TerminalNameOfDescriptors) {
  // No terminal on 0 to 2.
  std::string none = termNameInChild([] {
    int fd = open("/dev/null", O_RDWR);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
  });
  EXPECT_EQ(none, " no TTY ");

  // A pseudo terminal on descriptor 2 only.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The second case is skipped where a pseudo terminal cannot be set up.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo terminals";
  std::string slave = ptsname(master);
  std::string got = termNameInChild([&] {
    int null = open("/dev/null", O_RDWR);
    int t = open(slave.c_str(), O_RDWR | O_NOCTTY);
    dup2(null, 0);
    dup2(null, 1);
    dup2(t, 2);
  });
  close(master);
  // Drops "/dev/" and shapes the name as kuvtermfield does: "pts/3" becomes "pts/3" plus three
  // blanks.
  std::string want = slave.substr(5);
  want = want.size() > 7 ? want.substr(want.size() - 8) : want + std::string(8 - want.size(), ' ');
  EXPECT_EQ(got, want);
}

TEST(KuvParam, ComposeDsSpec) {
  KUV_UC buf[16];
  memset(buf, '#', sizeof buf);
  // Capacity 9 fits "/usr/a/f" and its terminator; 8 is one short, returns -1 and leaves an empty
  // string.
  EXPECT_EQ(ComposeDsSpec("/usr/a", "f", nullptr, buf, 9), 0);
  EXPECT_STREQ(buf, "/usr/a/f");
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(ComposeDsSpec("/usr/a", "f", nullptr, buf, 8), -1);
  EXPECT_STREQ(buf, "");
  // Exactly "KUVonNT" gives a backslash separator; "KUVonNTX" keeps the slash.
  EXPECT_EQ(ComposeDsSpec("c:", "f", "KUVonNT", buf, 16), 0);
  EXPECT_STREQ(buf, "c:\\f");
  EXPECT_EQ(ComposeDsSpec("d", "f", "KUVonNTX", buf, 16), 0);
  EXPECT_STREQ(buf, "d/f");

  memset(buf, '#', sizeof buf);
  EXPECT_EQ(ComposeDsSpec(nullptr, "f", nullptr, buf, 16), -1);
  EXPECT_EQ(ComposeDsSpec("d", nullptr, nullptr, buf, 16), -1);
  EXPECT_EQ(ComposeDsSpec("d", "f", nullptr, nullptr, 16), -1);
  EXPECT_EQ(ComposeDsSpec("d", "f", nullptr, buf, 0), -1);
  EXPECT_EQ(ComposeDsSpec("d", "f", nullptr, buf, -5), -1);
  // Invalid arguments return -1 without writing to buf.
  EXPECT_EQ(buf[0], '#');
}

TEST(KuvParam, ExportedNames) {
  // Only kuvgparam leaves the library; the other names must stay inside.
  kuvtest::ExpectExports({"kuvgparam"},
                         {"kuvgdefparam", "kuvsystem", "kuvargv", "ComposeDsSpec", "kuvtermfield"});
}

} // namespace
