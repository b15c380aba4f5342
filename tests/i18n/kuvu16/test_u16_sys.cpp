// UTF-16 wrappers of file, directory, environment, process and loader calls,
// on real files in a temporary directory and real child processes. Texts
// that do not fit whole are refused before any call.
#include "i18n/kuvu16/u16_sys.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/kuvu16/u16_conv.h"
#include "tests/i18n/kuvu16/u16test.h"

namespace {

using u16test::joined;
using u16test::lines;
using u16test::U;
using u16test::Units;

// UTF-8 to units through the library's own conversion (checked by its tests).
Units W(const std::string &utf8) {
  // UTF-8 never gives more units than it has bytes, so a buffer of size() + 1 is enough. The
  // buffer is then cut to the count that the conversion returns.
  Units u(utf8.size() + 1, 0);
  size_t n = Utf8s_To_U16(u.data(), utf8.c_str(), u.size());
  u.resize(n);
  return u;
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a link whose target is missing still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

class Kuvu16Sys : public u16test::TraceTest {
protected:
  void SetUp() override {
    TraceTest::SetUp();
    // mkdtemp replaces the X's in tmpl with a unique name and creates the directory, giving each
    // test its own dir_.
    char tmpl[] = "/tmp/kuvu16sysXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The name from mkdtemp is the fixed template plus letters and digits, so the single quotes
    // keep it as one argument to rm.
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    TraceTest::TearDown();
  }
  // dir_ + "/" + "./" repeated + name, exactly bytes long (name's length kept).
  std::string padded(const std::string &name, size_t bytes) const {
    std::string head = dir_ + "/";
    // fill is the number of bytes between "dir_/" and name. It is filled with "./" pairs, and an
    // odd remainder gets one more slash. For example, with fill 5 the pad is "/././", and the path
    // still names dir_/name.
    size_t fill = bytes - head.size() - name.size();
    std::string pad;
    while (pad.size() + 2 <= fill) pad += "./";
    if (pad.size() < fill) pad = "/" + pad;  // one more slash
    return head + pad + name;
  }
  std::string dir_;
};

TEST_F(Kuvu16Sys, PathsMustFitWhole) {
  // 4095 bytes is the longest path the system takes; 4096 still goes to the
  // system (and is refused there), 4097 never leaves the wrapper.
  std::string ok = padded("\xC3\xA9t\xC3\xA9", 4095);
  ASSERT_EQ(ok.size(), 4095u);
  // The padding resolves to dir_, so this creates "été" there. That name counts four bytes toward
  // the 4095.
  int fd = openU16(W(ok).c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  close(fd);
  EXPECT_TRUE(exists(dir_ + "/\xC3\xA9t\xC3\xA9"));

  std::string atLimit = padded("b", 4096);
  errno = 0;
  EXPECT_EQ(openU16(W(atLimit).c_str(), O_CREAT | O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(lines().empty());  // refused by the system, not by the wrapper

  std::string over = padded("c", 4097);
  errno = 0;
  EXPECT_EQ(openU16(W(over).c_str(), O_CREAT | O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // Before refusing, the wrapper writes a trace naming the function and the buffer that was too
  // small.
  EXPECT_NE(joined().find("Function openU16 :\nArray cpath length MAX_PATH_LN is too small."), std::string::npos);

  // A last character that does not fit is not dropped: "d" is not created
  // in place of "dé".
  lines().clear();
  // At 4098 bytes, the final "é" ends beyond the wrapper's buffer. Each wrapper below refuses the
  // whole path, and no shorter name is made from it.
  std::string cut = padded("d\xC3\xA9", 4098);
  Units cutUnits = W(cut);
  errno = 0;
  EXPECT_EQ(openU16(cutUnits.c_str(), O_CREAT | O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(exists(dir_ + "/d"));
  EXPECT_EQ(fopenU16(cutUnits.c_str(), U(u"w").c_str()), nullptr);
  EXPECT_EQ(mkdirU16(cutUnits.c_str(), 0700), -1);
  EXPECT_EQ(removeU16(cutUnits.c_str()), -1);
  EXPECT_EQ(chmodU16(cutUnits.c_str(), 0700), -1);
  EXPECT_EQ(dlopenU16(cutUnits.c_str(), RTLD_NOW), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(exists(dir_ + "/d"));
}

TEST_F(Kuvu16Sys, FilesAndDirectories) {
  const std::string d = dir_ + "/r\xC3\xA9p";
  // The file with "€" in its name is checked through plain stat on the UTF-8 path. This shows that
  // openU16 passed the same bytes and the requested mode.
  ASSERT_EQ(mkdirU16(W(d).c_str(), 0700), 0);
  int fd = openU16(W(d + "/f\xE2\x82\xAC").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat((d + "/f\xE2\x82\xAC").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Without O_CREAT the third argument is not read.
  fd = openU16(W(d + "/f\xE2\x82\xAC").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(chmodU16(W(d + "/f\xE2\x82\xAC").c_str(), 0600), 0);
  EXPECT_EQ(accessU16(W(d + "/f\xE2\x82\xAC").c_str(), R_OK), 0);
  // The new name holds a character above U+FFFF, which arrives as a surrogate pair in units and
  // must become four bytes on disk.
  EXPECT_EQ(renameU16(W(d + "/f\xE2\x82\xAC").c_str(), W(d + "/g\xF0\x9F\x98\x80").c_str()), 0);
  FILE *f = fopenU16(W(d + "/g\xF0\x9F\x98\x80").c_str(), U(u"a").c_str());
  ASSERT_NE(f, nullptr);
  fclose(f);
  // The old name is gone after the rename.
  EXPECT_EQ(accessU16(W(d + "/f\xE2\x82\xAC").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);

  DIR *dp = opendirU16(W(d).c_str());
  ASSERT_NE(dp, nullptr);
  std::set<Units> names;
  // readdirU16 converts each name to units. Collecting them in a set makes the comparison ignore
  // the directory's order.
  for (struct direntU16 *e; (e = readdirU16(dp)) != nullptr;) names.insert(Units(e->d_name));
  EXPECT_EQ(names, (std::set<Units>{U(u"."), U(u".."), U(u"g\U0001F600")}));
  rewinddir(dp);
  struct direntU16 entry;
  struct direntU16 *result = nullptr;
  int seen = 0;
  // At each entry readdir_rU16 returns 0 and points result at entry. At the end it still returns
  // 0, with result set to nullptr.
  while (readdir_rU16(dp, &entry, &result) == 0 && result != nullptr) {
    EXPECT_EQ(result, &entry);
    ++seen;
  }
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(readdir_rU16(dp, &entry, &result), 0);
  EXPECT_EQ(result, nullptr);
  closedir(dp);

  // A name that is not UTF-8 is no entry of readdirU16.
  fd = open((d + "/bad\xFF").c_str(), O_CREAT | O_WRONLY, 0600);
  close(fd);
  EXPECT_EQ(removeU16(W(d + "/g\xF0\x9F\x98\x80").c_str()), 0);
  dp = opendirU16(W(d).c_str());
  u16_trace_level = U16_TRACE_NONE;
  bool refused = false;
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    struct direntU16 *e = readdirU16(dp);
    if (e == nullptr && errno == EILSEQ) refused = true;
  }
  EXPECT_TRUE(refused);
  closedir(dp);

  // The working directory is saved and restored, since chdirU16 changes it for the whole process
  // and TearDown deletes d.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(chdirU16(W(d).c_str()), 0);
  KUV_UTF16 cwd[600];
  ASSERT_EQ(getcwdU16(cwd, 600), cwd);
  EXPECT_EQ(Units(cwd), W(d));
  // With a null buffer getcwdU16 allocates the result, and the caller frees it.
  KUV_UTF16 *mine = getcwdU16(nullptr, 600);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(Units(mine), W(d));
  free(mine);
  errno = 0;
  // A size equal to the path's unit count leaves no room for the terminator, so the result is
  // ERANGE. A null buffer with size 0 also gives ERANGE.
  EXPECT_EQ(getcwdU16(cwd, W(d).size()), nullptr);  // no room for the terminator
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(getcwdU16(nullptr, 0), nullptr);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(chdir(here), 0);
}

TEST_F(Kuvu16Sys, OpenIsTracedAtHighLevel) {
  u16_trace_level = U16_TRACE_HIGH;
  int fd = openU16(W(dir_ + "/t").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  char expect[32];
  // The expected tail shows the traced path closed by a quote, followed by the descriptor in hex.
  snprintf(expect, sizeof expect, "\" (fileno 0x%x)", fd);
  close(fd);
  EXPECT_NE(joined().find("openU16 \""), std::string::npos);
  EXPECT_NE(joined().find(expect), std::string::npos);
}

TEST_F(Kuvu16Sys, SystemRunsOnlyAWholeCommand) {
  const std::string mark = dir_ + "/ran";
  // The trailing '#' turns the padding of x's into a shell comment. fits is 2047 bytes long and
  // over is 2048.
  std::string cmd = "touch '" + mark + "' #";
  std::string fits = cmd + std::string(2047 - cmd.size(), 'x');
  std::string over = cmd + std::string(2048 - cmd.size(), 'x');
  errno = 0;
  EXPECT_EQ(systemU16(W(over).c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_NE(joined().find("Function systemU16 :\nArray cstring length MAX_COMMAND_LN is too small."),
            std::string::npos);
  // The mark file is not there, so the refused command never reached the shell.
  EXPECT_FALSE(exists(mark));
  EXPECT_EQ(systemU16(W(fits).c_str()), 0);
  EXPECT_TRUE(exists(mark));
  // As with system, a null command asks only whether a shell is available.
  EXPECT_NE(systemU16(nullptr), 0);  // a command processor exists
}

// The macros expand to 4, 20 and 60 copies of x.
#define X4 x, x, x, x
#define X20 X4, X4, X4, X4, X4
#define X60 X20, X20, X20

TEST_F(Kuvu16Sys, ExecListForms) {
  // The threadsafe style runs each death test in a freshly executed child, and the exec there
  // replaces that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Units sh = U(u"/bin/sh"), name = U(u"sh"), c = U(u"-c"), count = U(u"exit $#"), xs = U(u"x");
  const KUV_UTF16 *x = xs.c_str();
  // 63 arguments: sh -c 'exit $#' and 60 more, of which $0 is the first.
  EXPECT_EXIT(execlU16(sh.c_str(), name.c_str(), c.c_str(), count.c_str(), X60, nullptr),
              testing::ExitedWithCode(59), "");
  errno = 0;
  // A 64th argument is refused by the wrapper before any exec, so the call returns -1 in this
  // process.
  EXPECT_EQ(execlU16(sh.c_str(), name.c_str(), c.c_str(), count.c_str(), X60, x, nullptr), -1);
  EXPECT_NE(joined().find("Function execlU16 :\nArray args length MAX_PARAM_NUMBER is too small."),
            std::string::npos);

  // The script checks $1 and the variable V, both of which contain multi-byte characters.
  // execleU16 takes the environment after the null that ends the arguments.
  const Units check = W("test \"$1\" = \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\" && test \"$V\" = \"w\xC3\xA9\"");
  const Units arg = W("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  const Units v = W("V=w\xC3\xA9");
  KUV_UTF16 *env[] = {const_cast<KUV_UTF16 *>(v.c_str()), nullptr};
  EXPECT_EXIT(execleU16(sh.c_str(), name.c_str(), c.c_str(), check.c_str(), name.c_str(), arg.c_str(), nullptr, env),
              testing::ExitedWithCode(0), "");
  const Units exit3 = U(u"exit 3");
  // execlpU16 looks up "sh" by name, and the script's exit status 3 shows it ran.
  EXPECT_EXIT(execlpU16(name.c_str(), name.c_str(), c.c_str(), exit3.c_str(), nullptr), testing::ExitedWithCode(3),
              "");

  errno = 0;
  // A null path and a null first argument are both refused with ENOENT. The missing program also
  // gives ENOENT.
  EXPECT_EQ(execlU16(nullptr, name.c_str(), nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(execlU16(sh.c_str(), nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  const Units missing = W(dir_ + "/no-such-program");
  EXPECT_EQ(execlU16(missing.c_str(), name.c_str(), nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Kuvu16Sys, ExecVectorForms) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Units sh = U(u"/bin/sh"), name = U(u"sh"), c = U(u"-c");
  const Units check = W("test \"$0\" = \"\xC3\xA9\" && test \"$V\" = \"1\" && exit 4");
  const Units zero = W("\xC3\xA9");
  const Units v = U(u"V=1");
  // argv[3] becomes $0 of the script, so the check proves "é" arrived whole.
  KUV_UTF16 *argv[] = {const_cast<KUV_UTF16 *>(name.c_str()), const_cast<KUV_UTF16 *>(c.c_str()),
                       const_cast<KUV_UTF16 *>(check.c_str()), const_cast<KUV_UTF16 *>(zero.c_str()), nullptr};
  KUV_UTF16 *env[] = {const_cast<KUV_UTF16 *>(v.c_str()), nullptr};
  EXPECT_EXIT(execveU16(sh.c_str(), argv, env), testing::ExitedWithCode(4), "");
  // execv and execvp keep the current environment, so V is set in the child before the exec.
  EXPECT_EXIT(
      {
        setenv("V", "1", 1);
        execvU16(sh.c_str(), argv);
      },
      testing::ExitedWithCode(4), "");
  EXPECT_EXIT(
      {
        setenv("V", "1", 1);
        execvpU16(name.c_str(), argv);
      },
      testing::ExitedWithCode(4), "");
  errno = 0;
  const Units missing = W(dir_ + "/none");
  EXPECT_EQ(execvU16(missing.c_str(), argv), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Kuvu16Sys, GetenvKeepsEveryCopyUntilItsValueChanges) {
  std::vector<const KUV_UTF16 *> copies;
  // Each value contains "é", so getenvU16 must convert it and hand back its own copy.
  for (int i = 0; i < 200; ++i) {
    std::string n = "KUVU16_TEST_" + std::to_string(i);
    setenv(n.c_str(), ("v\xC3\xA9" + std::to_string(i)).c_str(), 1);
    copies.push_back(getenvU16(W(n).c_str()));
    ASSERT_NE(copies.back(), nullptr);
  }
  // Every earlier copy is still readable, and an unchanged value gives the
  // same copy back.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Units(copies[i]), W("v\xC3\xA9" + std::to_string(i)));
    // Asking again for an unchanged value returns the same pointer as before.
    ASSERT_EQ(getenvU16(W("KUVU16_TEST_" + std::to_string(i)).c_str()), copies[i]);
  }
  setenv("KUVU16_TEST_7", "new", 1);
  const KUV_UTF16 *changed = getenvU16(W("KUVU16_TEST_7").c_str());
  EXPECT_EQ(Units(changed), U(u"new"));
  // Changing variable 7 leaves the copy made for variable 8 intact.
  EXPECT_EQ(Units(copies[8]), W("v\xC3\xA9" "8"));

  setenv("KUVU16_EMPTY", "", 1);
  const KUV_UTF16 *empty = getenvU16(W("KUVU16_EMPTY").c_str());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  // An empty value gives a non-null empty copy, and that copy is reused. An unset name gives
  // nullptr.
  EXPECT_EQ(getenvU16(W("KUVU16_EMPTY").c_str()), empty);
  EXPECT_EQ(getenvU16(W("KUVU16_NOT_SET_ANYWHERE").c_str()), nullptr);
  errno = 0;
  EXPECT_EQ(getenvU16(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  setenv("KUVU16_BAD", "a\xFF", 1);
  u16_trace_level = U16_TRACE_NONE;
  // A value that is not valid UTF-8 gives nullptr.
  EXPECT_EQ(getenvU16(W("KUVU16_BAD").c_str()), nullptr);
  errno = 0;
  // A 300-unit name is refused with ENAMETOOLONG.
  EXPECT_EQ(getenvU16(Units(300, 'N').c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Kuvu16Sys, Putenv) {
  u16_trace_level = U16_TRACE_HIGH;
  // The same name is put 300 times. Each new string replaces the last one in the environment.
  for (int i = 0; i < 300; ++i) {
    Units s = W("KUVU16_PUT=\xE2\x82\xAC" + std::to_string(i));
    ASSERT_EQ(putenvU16(s.c_str()), 0);
  }
  EXPECT_STREQ(getenv("KUVU16_PUT"), "\xE2\x82\xAC" "299");
  EXPECT_EQ(Units(getenvU16(U(u"KUVU16_PUT").c_str())), W("\xE2\x82\xAC" "299"));
  // The replaced strings had left the environment and were freed in the
  // clean-ups (the newest one is recorded after them); the table did not grow.
  EXPECT_NE(joined().find("Allocated table lines = 128\n"), std::string::npos);
  EXPECT_NE(joined().find("Entries after shrinking: 0\n"), std::string::npos);
  EXPECT_EQ(joined().find("Enlarging table"), std::string::npos);
  lines().clear();
  // 130 distinct names need more than the 128 lines, so the table grows to 256.
  for (int i = 0; i < 130; ++i) {
    Units s = W("KUVU16_PUT_" + std::to_string(i) + "=x");
    ASSERT_EQ(putenvU16(s.c_str()), 0);
  }
  EXPECT_NE(joined().find("Enlarging table to 256\n"), std::string::npos);
  EXPECT_STREQ(getenv("KUVU16_PUT_129"), "x");
  errno = 0;
  // A null string is refused with EINVAL.
  EXPECT_EQ(putenvU16(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Kuvu16Sys, StrftimeDlAndEcvt) {
  struct tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 14;
  KUV_UTF16 out[32];
  const Units fmt = W("%Y-%m-%d \xE2\x82\xAC");
  // The result is 12 units long. A size of 12 leaves no room for the terminator, so 0 is returned.
  // A null output or an oversized format also returns 0, and the trace names strfctimeU16.
  EXPECT_EQ(strftimeU16(out, 12, fmt.c_str(), &t), 0u);  // twelve units need room for the terminator
  EXPECT_EQ(strftimeU16(out, 13, fmt.c_str(), &t), 12u);
  EXPECT_EQ(Units(out), W("2026-12-14 \xE2\x82\xAC"));
  EXPECT_EQ(strftimeU16(nullptr, 13, fmt.c_str(), &t), 0u);
  EXPECT_EQ(strftimeU16(out, 13, Units(300, 'x').c_str(), &t), 0u);
  EXPECT_NE(joined().find("Function strfctimeU16 :"), std::string::npos);

  // As with dlopen, a null name opens the main program.
  void *self = dlopenU16(nullptr, RTLD_NOW);
  EXPECT_NE(self, nullptr);
  void *libc = dlopenU16(U(u"libc.so.6").c_str(), RTLD_NOW);
  ASSERT_NE(libc, nullptr);
  // dlsymU16 must find the same address as dlsym.
  EXPECT_EQ(dlsymU16(libc, U(u"strlen").c_str()), dlsym(libc, "strlen"));
  dlclose(libc);
  EXPECT_EQ(dlopenU16(W(dir_ + "/libn\xC3\xA9.so").c_str(), RTLD_NOW), nullptr);
  KUV_UTF16 *err = dlerrorU16();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(Units(err).find(W("libn\xC3\xA9.so")), Units::npos);
  // Reading the error clears it, so the second call returns nullptr.
  EXPECT_EQ(dlerrorU16(), nullptr);

  // Each case gives the expected digits rounded to ndigit, the position of the decimal point and
  // the sign flag. For example, 9.99 at two digits rounds up to "10" with the point after 2
  // digits. An ndigit of 0 gives an empty string.
  struct Case {
    double value;
    int ndigit;
    const char *digits;
    int decpt, sign;
  } cases[] = {
      {1234.5, 3, "123", 4, 0}, {-0.00567, 3, "567", -2, 1}, {0.0, 3, "000", 0, 0},
      {9.99, 2, "10", 2, 0},    {1234.5, 0, "", 4, 0},       {-1.0 / 0.0, 4, "i", 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << c.ndigit);
    int decpt = 99, sign = 99;
    EXPECT_STREQ(nlsui_ecvt(c.value, c.ndigit, &decpt, &sign), c.digits);
    EXPECT_EQ(decpt, c.decpt);
    EXPECT_EQ(sign, c.sign);
  }
  int decpt, sign;
  // Asking for 900 digits yields a string of 502 characters.
  EXPECT_EQ(strlen(nlsui_ecvt(1.0 / 3, 900, &decpt, &sign)), 502u);
}

} // namespace
