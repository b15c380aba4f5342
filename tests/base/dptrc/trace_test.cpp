// Trace state, files, components and line writer behaviour.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <wchar.h>

#include <regex>
#include <thread>
#include <vector>

#include "base/dptrc/dptrcthr.h"
#include "tests/base/dptrc/trace_fixture.h"
#include "tests/support/child.h"

namespace {

using trctest::read_file;

// Every test here starts with unit.trc opened by open_plain; the banner test shows it is at level
// 2.
class Trace : public trctest::TraceTest {
protected:
  void SetUp() override {
    TraceTest::SetUp();
    open_plain("unit.trc");
  }
  // Gives the tests direct access to a component's letter, level, indent and owner fields.
  static CTRC_COMP *entry(CTRC_HDL h) { return static_cast<CTRC_COMP *>(h); }
};

TEST_F(Trace, SaveLocationPadsOrCutsTheBaseName) {
  struct Case {
    const char *file;
    int line;
    const char *text;
  } cases[] = {{"src/nitest.cpp", 120, "nitest.cpp  120"},
               {"nitest.cpp", 7, "nitest.cpp  7"},
               {"/x/averyveryverylongname.c", 123456, "averyveryver123456"},
               {"dir/", 1, "            1"}};
  // The return value is the length of savloc: the base name after the last slash, blank-padded or
  // cut to 12 characters, then the line number. For example, "nitest.cpp" plus two blanks plus
  // "120" is 15 characters, and a path ending in a slash gives 12 blanks.
  for (const Case &c : cases) {
    EXPECT_EQ(CTrcSaveLocation(c.file, c.line), (int)strlen(c.text));
    EXPECT_STREQ(savloc, c.text);
  }
}

TEST_F(Trace, BannerAndSecondInitKeepTheGlobalFileAndLevel) {
  std::string text = contents();
  EXPECT_EQ(text, "\n---------------------------------------------------\n"
                  "trc file: \"unit.trc\", trc level: 2, release: \"749\"\n"
                  "---------------------------------------------------\n");
  // Kept to show that a second CTrcInit replaces neither the global file nor ct_level.
  FILE *global = ctrc_fp;
  std::string other = dir + "/second.trc";
  // Level 3 is asked for, yet the new file's banner shows level 2, the unchanged ct_level.
  FILE *fp = CTrcInit(other.c_str(), 1, 3);
  ASSERT_NE(fp, nullptr);
  EXPECT_NE(fp, global);
  EXPECT_EQ(ctrc_fp, global);
  EXPECT_EQ(ct_level, 2);
  // Closed by the test because this is not the global file.
  fclose(fp);
  EXPECT_NE(read_file(other).find("trc file: \"second.trc\", trc level: 2"), std::string::npos);
}

TEST_F(Trace, FilesAreCreatedPrivateAndNeverThroughALink) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits for other users are checked.
  EXPECT_EQ(st.st_mode & 0007, 0u) << "no access for other users";
  // umask can only be read by setting it, so it is set and put back at once; the same call at the
  // end shows that CTrcInit left it unchanged.
  mode_t old = umask(022);
  umask(old);

  std::string victim = dir + "/victim";
  std::string link = dir + "/link.trc";
  { std::ofstream(victim) << "keep me"; }
  // A symbolic link at the trace path points to a file of the test; opening through it must fall
  // back to stderr and leave the target's text alone.
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  testing::internal::CaptureStderr();
  FILE *fp = CTrcInit(link.c_str(), 1, 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fp, stderr);
  EXPECT_NE(err.find("*** ERROR => CTrcOpen: fopen " + link), std::string::npos);
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(umask(old), old) << "umask untouched";
}

// A trace file planted in a shared directory by another user (uid 65534):
// its own file, one it lets others write, or a hard link; the trace goes to
// standard error and the file stays as it was, in both open modes. A file
// of our own with one link is written.
TEST_F(Trace, FilesPlantedByAnotherUserAreNotWritten) {
  // chown to uid 65534 needs root, so without root the test is skipped.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to plant files of uid 65534";
  struct Row {
    const char *what;
    uid_t owner;
    mode_t mode;
    bool hardlink, taken;
  } rows[] = {
      {"other user's file", 65534, 0600, false, false},
      {"other user's file, mode 0666", 65534, 0666, false, false},
      {"hard link to other user's file", 65534, 0644, true, false},
      {"hard link to own file", 0, 0600, true, false},
      {"own file writable by others", 0, 0666, false, false},
      {"own file", 0, 0640, false, true},
  };
  for (const Row &r : rows) {
    // Mode 1 makes a new file and mode 0 appends, as the FIFO test names them; both modes must
    // refuse the same rows.
    for (int mode : {0, 1}) {
      SCOPED_TRACE(testing::Message() << r.what << ", mode " << mode);
      std::string trc = dir + "/CPICTRC4242", other = dir + "/planted";
      // Both names are removed first so that a file or link from the previous round is not reused.
      unlink(trc.c_str());
      unlink(other.c_str());
      { std::ofstream(r.hardlink ? other : trc) << "planted\n"; }
      if (r.hardlink) {
        ASSERT_EQ(link(other.c_str(), trc.c_str()), 0);
      }
      // On a hard link this changes the shared inode, so both names show the new owner and mode.
      ASSERT_EQ(chown(trc.c_str(), r.owner, r.owner), 0);
      ASSERT_EQ(chmod(trc.c_str(), r.mode), 0);
      testing::internal::CaptureStderr();
      FILE *fp = CTrcInit(trc.c_str(), mode, 2);
      std::string err = testing::internal::GetCapturedStderr();
      // Only the own file with mode 0640 and one link is opened, and its banner names the file.
      if (r.taken) {
        ASSERT_NE(fp, stderr);
        fclose(fp);
        EXPECT_NE(read_file(trc).find("trc file: \"CPICTRC4242\""), std::string::npos);
        continue;
      }
      // Every other row falls back to stderr with the fopen error and keeps the planted text.
      EXPECT_EQ(fp, stderr);
      EXPECT_NE(err.find("*** ERROR => CTrcOpen: fopen " + trc), std::string::npos) << err;
      EXPECT_EQ(read_file(trc), "planted\n");
    }
  }
}

// A FIFO planted under a trace file's name: the open never waits for a
// reader, and a FIFO is never a trace file, whoever owns it and whether a
// reader waits or not; the trace goes to standard error as for a link. Each
// open runs in a child with a bound, so a blocking open fails the test.
TEST_F(Trace, FifoAtTheTracePathIsRefusedAtOnce) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to plant files of uid 65534";
  struct Row {
    const char *what;
    uid_t owner;
    bool reader;
  } rows[] = {
      {"FIFO of uid 65534", 65534, false},
      {"FIFO of uid 65534 with a reader", 65534, true},
      {"own FIFO", 0, false},
      {"own FIFO with a reader", 0, true},
  };
  struct Opener {
    const char *what;
    // Each opener returns true when the trace went to stderr instead of the FIFO.
    bool (*refused)(const char *path); // true when the trace went to stderr
  } openers[] = {
      {"CTrcInit, new file", [](const char *p) { return CTrcInit(p, 1, 2) == stderr; }},
      {"CTrcInit, append", [](const char *p) { return CTrcInit(p, 0, 2) == stderr; }},
      {"CTrcThrOpen", [](const char *p) {
         CTRC_HDL h = CTrcThrOpen(p, 1, 2);
         // CTrcThrOpen still returns a handle when it refuses; the fallback shows in the thread
         // record's file pointer.
         return h != nullptr && CTrcIGetThrAdm()->fp == stderr;
       }},
  };
  std::string trc = dir + "/CPICTRC4242";
  for (const Row &r : rows) {
    for (const Opener &o : openers) {
      SCOPED_TRACE(testing::Message() << r.what << ", " << o.what);
      unlink(trc.c_str());
      // Created fresh each round, then given the row's owner.
      ASSERT_EQ(mkfifo(trc.c_str(), 0620), 0);
      ASSERT_EQ(chown(trc.c_str(), r.owner, r.owner), 0);
      // The reader opens without blocking, so the test itself never waits on the FIFO.
      int rd = r.reader ? open(trc.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      // The open runs in a child with a bound of 5, so a blocking open ends the child instead of
      // hanging the test; exit code 0 means the open was refused.
      kuvtest::ChildResult c = kuvtest::RunInChild([&] { return o.refused(trc.c_str()) ? 0 : 1; }, 5);
      EXPECT_EQ(c.code, 0) << c.output;
      EXPECT_NE(c.output.find("*** ERROR => CTrcOpen: fopen " + trc), std::string::npos) << c.output;
      if (rd >= 0) {
        char b;
        // read gives 0 or -1 when nothing was written, so any byte read means the trace reached
        // the FIFO.
        EXPECT_LE(read(rd, &b, 1), 0) << "nothing reached the reader";
        close(rd);
      }
    }
  }
}

TEST_F(Trace, ComponentsRegisterWithLettersAndLevels) {
  CTRC_HDL m, x;
  ASSERT_EQ(CTrcNewComp('m', &m, nullptr), 0);
  ASSERT_EQ(CTrcNewComp('x', &x, nullptr), 0);
  // Letters are stored in upper case, and 'm' and 'x' start at different levels, 3 and 1.
  EXPECT_EQ(entry(m)->letter, 'M');
  EXPECT_EQ(entry(m)->level, 3);
  EXPECT_EQ(entry(x)->letter, 'X');
  EXPECT_EQ(entry(x)->level, 1);
  // The global file itself answers with level 3.
  EXPECT_EQ(CTrcCompLev(tf), 3);
  EXPECT_EQ(CTrcCompLev(m), 3);
  EXPECT_EQ(CTrcCompLev(x), 1);
  FILE *fp = nullptr;
  char letter = 0;
  int level = -1;
  // Returns the level and fills in the file, letter and level; the file is the global one.
  EXPECT_EQ(CTrcTransHdl(m, &fp, &letter, &level), 3);
  EXPECT_EQ(fp, ctrc_fp);
  EXPECT_EQ(letter, 'M');
  // A null handle maps to stderr, and a FILE handle maps to itself.
  EXPECT_EQ(CTrcFp(nullptr), stderr);
  EXPECT_EQ(CTrcFp(tf), tf);
}

TEST_F(Trace, AtMost1999ComponentsAndNoneAfterTheLast) {
  CTRC_HDL h;
  testing::internal::CaptureStderr();
  int ok = 0;
  // Registration repeats until it fails; 1999 calls succeed.
  while (CTrcNewComp('a', &h, nullptr) == 0)
    ok++;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok, 1999);
  // On overflow the handle is set to stderr and the error goes to stderr.
  EXPECT_EQ(h, stderr);
  EXPECT_NE(err.find("*** ERROR => CTrcNewComp: too many comps\n"), std::string::npos);

  // close_all drops all components, so CTrcLastComp can close registration on a fresh file; after
  // that, CTrcNewComp returns -1 with a null handle and writes its error to the trace file.
  close_all();
  open_trace("last.trc", 1);
  ASSERT_EQ(CTrcLastComp('l', &h, nullptr), 0);
  EXPECT_EQ(CTrcNewComp('z', &h, nullptr), -1);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(contents().find("*** ERROR => CTrcNewComp called after CTrcLastComp ["), std::string::npos);
}

TEST_F(Trace, RegistrationNeedsAGlobalFile) {
  // With no global file the handle is again set to stderr, and the message goes to stderr alone.
  close_all();
  CTRC_HDL h = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(CTrcNewComp('q', &h, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "*** ERROR => CTrcNewComp: not initialized\n");
  EXPECT_EQ(h, stderr);
}

TEST_F(Trace, SwitchByLetters) {
  CTRC_HDL a, x, y;
  CTrcNewComp('a', &a, nullptr);
  CTrcNewComp('x', &x, nullptr);
  CTrcNewComp('y', &y, nullptr);
  const char *before = nullptr;
  int old = -1;
  // "Allxy" with mode 3 and level 2 gives upper-case A level 3 and lower-case x and y level 1;
  // before receives the old text "all" and old receives the old ct_level 2.
  ASSERT_EQ(CTrcSwitch("Allxy", 3, 2, &before, &old), 0);
  EXPECT_STREQ(before, "all");
  EXPECT_EQ(old, 2);
  EXPECT_EQ(entry(a)->level, 3);
  EXPECT_EQ(entry(x)->level, 1);
  EXPECT_EQ(entry(y)->level, 1);
  EXPECT_EQ(ct_level, 2);
  EXPECT_NE(body().find("*  ACTIVE TRACE COMPONENTS      all, A\n"), std::string::npos);

  // Each of these argument combinations is rejected with -1.
  EXPECT_EQ(CTrcSwitch("Allxy", 2, 2, nullptr, nullptr), -1);
  EXPECT_EQ(CTrcSwitch("Allall", 3, 2, nullptr, nullptr), -1);
  EXPECT_EQ(CTrcSwitch("all", 1, 2, nullptr, nullptr), -1);

  // Bit 7: upper-case letters take the level argument, ct_level the highest.
  ASSERT_EQ(CTrcSwitch("X", 0x80 | 3, 2, nullptr, nullptr), 0);
  EXPECT_EQ(entry(x)->level, 2);
  // a is not named in the letters and drops to 0.
  EXPECT_EQ(entry(a)->level, 0);
  EXPECT_EQ(ct_level, 2);
  // Mode 2 lowers: a lower-case letter switches off, an upper-case one to 1.
  ASSERT_EQ(CTrcSwitch("xY", 2, -1, nullptr, nullptr), 0);
  EXPECT_EQ(entry(x)->level, 0);
  EXPECT_EQ(entry(y)->level, 1);
  EXPECT_EQ(ct_level, 2);
  // Without letters only the process level changes.
  ASSERT_EQ(CTrcSwitch(nullptr, 0x80, 3, nullptr, nullptr), 0);
  EXPECT_EQ(ct_level, 3);
}

TEST_F(Trace, ActiveComponentsText) {
  struct Case {
    std::vector<int> levels;
    const char *text;
  } cases[] = {{{}, "all"},           {{1, 3, 0}, "aB"},       {{1, 1, 3}, "all, C"},
               {{1, 3, 3}, "All, a"}, {{1, 1, 1}, "all"},      {{2, 3, 2}, "All"},
               {{0, 0, 0}, ""},       {{1, 3}, "All, a"}};
  // In this table, level 1 is lower case, levels 2 and 3 are upper case, and level 0 leaves the
  // letter out. "all" or "All" stands for the larger group, with the rest listed after it: levels
  // 1, 1, 3 give "all, C", 1, 3, 3 give "All, a", a tie of 1, 3 gives "All, a", and 1, 3, 0 gives
  // "aB".
  for (const Case &c : cases) {
    // Each case starts on a fresh file so that the previous case's components are gone.
    close_all();
    open_trace("act.trc", 2);
    for (size_t i = 0; i < c.levels.size(); i++) {
      CTRC_HDL h;
      ASSERT_EQ(CTrcNewComp((char)('a' + i), &h, nullptr), 0);
      entry(h)->level = c.levels[i];
    }
    char buf[2010];
    DpLock();
    EXPECT_STREQ(CTrcActComps(buf, sizeof buf), c.text) << c.levels.size();
    DpUnlock();
  }
}

// The count and last level of the hook calls, reset before use.
int hook_calls = 0, hook_level = -1;
void hook(int level) {
  hook_calls++;
  hook_level = level;
}

TEST_F(Trace, ParametersAndHooks) {
  CTRC_HDL m;
  hook_calls = 0;
  // The hook runs once at registration, with level 2.
  ASSERT_EQ(CTrcNewComp('m', &m, hook), 0);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(hook_level, 2); // the smaller of 3 and ct_level
  EXPECT_NE(body().find("Calling hook function for component 'M'\n"), std::string::npos);

  int level = -1;
  EXPECT_EQ(CTrcGetParam(m, CTP_TRCLEVEL, &level), 0);
  EXPECT_EQ(level, 2);
  // Setting the level calls the hook again with the new level and writes a switch line to the
  // trace.
  EXPECT_EQ(CTrcSetParam(m, CTP_TRCLEVEL, (void *)(intptr_t)1), 0);
  EXPECT_EQ(hook_level, 1);
  EXPECT_EQ(CTrcGetParam(m, CTP_TRCLEVEL, &level), 0);
  EXPECT_EQ(level, 1);
  EXPECT_NE(body().find("* SWITCH TRC-LEVEL to 1\n"), std::string::npos);
  // On the global file the same parameter sets ct_level.
  EXPECT_EQ(CTrcSetParam(ctrc_fp, CTP_TRCLEVEL, (void *)(intptr_t)3), 0);
  EXPECT_EQ(ct_level, 3);

  FILE *fp = nullptr;
  EXPECT_EQ(CTrcGetParam(m, CTP_FILEPTR, &fp), 0);
  EXPECT_EQ(fp, ctrc_fp);
  // The file pointer can be read but not set.
  EXPECT_EQ(CTrcSetParam(m, CTP_FILEPTR, fp), -1);
  CTRC_HOOK got = nullptr;
  EXPECT_EQ(CTrcGetParam(m, CTP_HOOKFUNC, &got), 0);
  EXPECT_EQ(got, hook);
  // Only component handles have a hook function; the global file is refused for both get and set.
  EXPECT_EQ(CTrcGetParam(tf, CTP_HOOKFUNC, &got), -1);
  EXPECT_EQ(CTrcSetParam(ctrc_fp, CTP_HOOKFUNC, nullptr), -1);
  EXPECT_EQ(CTrcSetParam(m, 12345, nullptr), -1);
  // stdout is neither a component nor the trace file, so the handle is refused.
  EXPECT_EQ(CTrcSetParam((CTRC_HDL)stdout, CTP_TRCLEVEL, nullptr), -1);
  std::string text = body();
  EXPECT_NE(text.find("CTrcSetParam: cannot set the filepointer.\n"), std::string::npos);
  EXPECT_NE(text.find("*** ERROR => CTrcGetParam: Wrong handle for CTP_HOOKFUNC ["), std::string::npos);
  EXPECT_NE(text.find("*** ERROR => CTrcSetParam: Wrong handle ["), std::string::npos);
}

TEST_F(Trace, BackupFilesMoveUpOldestFirst) {
  std::string t = dir + "/t";
  auto put = [](const std::string &p, const char *v) { std::ofstream(p) << v; };
  put(t, "current");
  put(t + ".old", "first");
  put(t + ".old.1", "second");
  put(t + ".old.2", "third");
  // With count 3 each backup moves up one place, oldest first: .old.1 goes to .old.2 (losing
  // "third"), .old goes to .old.1, and the file goes to .old; the file itself is then gone.
  EXPECT_EQ(CTrcBackupFiles(t.c_str(), 3), 0);
  EXPECT_EQ(read_file(t + ".old"), "current");
  EXPECT_EQ(read_file(t + ".old.1"), "first");
  EXPECT_EQ(read_file(t + ".old.2"), "second");
  EXPECT_NE(access(t.c_str(), F_OK), 0);

  // A missing source is skipped and its target left alone.
  std::filesystem::remove(t + ".old");
  std::filesystem::remove(t + ".old.1");
  put(t, "new");
  // .old.2 keeps "second" because its source .old.1 was missing, and .old.1 is not created.
  EXPECT_EQ(CTrcBackupFiles(t.c_str(), 3), 0);
  EXPECT_EQ(read_file(t + ".old"), "new");
  EXPECT_EQ(read_file(t + ".old.2"), "second");
  EXPECT_NE(access((t + ".old.1").c_str(), F_OK), 0);

  put(t, "x");
  // Even with a count of 0 the file itself does not remain.
  EXPECT_EQ(CTrcBackupFiles(t.c_str(), 0), 0);
  EXPECT_NE(access(t.c_str(), F_OK), 0);
}

TEST_F(Trace, LoggingInfo) {
  struct Case {
    const char *text;
    int rc;
    bool on;
    int64_t size;
    bool global;
  } cases[] = {{"on, 10 m, global=on", 0, true, 10485760, true},
               {"ON 5K", 0, true, 5120, false},
               {"off", 0, false, 0, false},
               {"ON 10", -1, false, 0, false},
               {"ON 10 G", -1, false, 0, false},
               {"ON", -1, false, 0, false},
               {"maybe", -1, false, 0, false}};
  // "10 m" gives 10 × 1024 × 1024 = 10485760 and "5K" gives 5 × 1024 = 5120; a size with no unit,
  // with G, or left out after ON is rejected.
  for (const Case &c : cases) {
    // Starts with size -1, so a size left unset would show; fields are checked only when parsing
    // succeeds.
    CTRC_LOGGING_INFO info = {false, -1, false};
    EXPECT_EQ(CTrcGetLoggingInfo(c.text, &info), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(info.on, c.on) << c.text;
      EXPECT_EQ(info.size, c.size) << c.text;
      EXPECT_EQ(info.global, c.global) << c.text;
    }
  }
  // A null info pointer is accepted.
  EXPECT_EQ(CTrcGetLoggingInfo("on 1m", nullptr), 0);
}

TEST_F(Trace, TextThatNeedsExactlyTheRoomLeftIsCut) {
  // One character under DPTRC_LINE_SIZE still fits; a text of exactly DPTRC_LINE_SIZE loses one
  // character and is followed by a truncation warning.
  std::string fits(DPTRC_LINE_SIZE - 1, 'a');
  std::string cut(DPTRC_LINE_SIZE, 'b');
  DpLock();
  DpTrcNoTiNoThr(tf, "%s", fits.c_str());
  DpTrcNoTiNoThr(tf, "\n");
  DpTrcNoTiNoThr(tf, "%s", cut.c_str());
  DpUnlock();
  std::string expected = fits + "\n" + std::string(DPTRC_LINE_SIZE - 1, 'b') +
                         "\n*** WARNING => data was truncated\n";
  EXPECT_EQ(body(), expected);
}

TEST_F(Trace, CarriageReturnAfterTheLastBreakEndsTheLine) {
  CTRC_HDL m;
  CTrcNewComp('m', &m, nullptr);
  DpLock();
  // A carriage return right after the final break stays on that line; one after an inner break
  // starts the next line and so gets the component prefix.
  DpTrc(m, "one\n\r");
  DpTrc(m, "two\n");
  DpTrc(m, "a\n\rb\n");
  DpUnlock();
  EXPECT_EQ(body(), "M  one\n\rM  two\nM  a\nM  \rb\n");
}

TEST_F(Trace, ErrorFormatsAreBoundedAndLoseTheirFinalBreak) {
  std::string fmt(DPTRC_MAX_FMT + 10, 'f');
  CTrcSaveLocation("e.c", 1);
  DpLock();
  // Passed as an argument, the long text goes through whole; used as the format, it is cut to
  // DPTRC_MAX_FMT characters after a notice line.
  DpTrcErr(tf, "%s", fmt.c_str()); // the format itself is short
  DpTrcErr(tf, fmt.c_str());
  DpUnlock();
  std::string text = body();
  EXPECT_NE(text.find("*** ERROR => " + fmt + " [e.c          1]\n"), std::string::npos);
  EXPECT_NE(text.find("*** ERROR => Dptrc fmt string truncated\n*** ERROR => " +
                      std::string(DPTRC_MAX_FMT, 'f') + " [e.c          1]\n"),
            std::string::npos);
}

TEST_F(Trace, FormattingFailureIsReported) {
  // An unpaired surrogate has no multibyte form: vsnprintf fails.
  wchar_t bad[] = {(wchar_t)0xD800, 0};
  char probe[16];
  // Probed first, because where the C library formats the lone surrogate nothing would fail.
  if (snprintf(probe, sizeof probe, "%ls", bad) >= 0)
    GTEST_SKIP() << "the C library formats the surrogate";
  DpLock();
  DpTrcNoTiNoThr(tf, "%ls", bad);
  DpTrcNoTiNoThrA7(tf, "%ls", bad);
  DpUnlock();
  std::string text = body();
  // The plain call reports the failure as vsnprintfU with errno and location, and the A7 call
  // reports it as vsnprintf.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\*\*\* ERROR => vsnprintfU err, errno=\d+ \[.*dptrcln\.cpp \d+\]\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\*\*\* ERROR => vsnprintf err, errno=\d+ \[)"))) << text;
}

int context_hook_rc = 0;
int context_hook(int option, char *buf, int *len) {
  // The library asks with option 1 and 511 bytes of room, while the hook formats into at most 512
  // bytes.
  EXPECT_EQ(option, 1);
  EXPECT_EQ(*len, 511);
  // A non-zero return stands for a failing hook.
  if (context_hook_rc != 0)
    return context_hook_rc;
  *len = snprintf(buf, 512, "context of the failure");
  return 0;
}

TEST_F(Trace, ErrorLinesCarryTheContextHookText) {
  CTRC_HDL m;
  CTrcNewComp('m', &m, nullptr);
  EXPECT_EQ(CTrcSetContextInfoHook(context_hook, nullptr, 0), 0);
  CTrcSaveLocation("c.c", 9);
  DpLock();
  DpTrcErr(m, "with context");
  context_hook_rc = 4;
  DpTrcErr(tf, "hook failed");
  context_hook_rc = 0;
  DpUnlock();
  // The hook text follows the error as a line of its own with the component prefix; a failing hook
  // gives a warning with its return code before the error line.
  EXPECT_EQ(body(), "M  *** ERROR => with context [c.c          9]\n"
                    "M  context of the failure\n"
                    "\n*** WARNING =>  contextinfo_hook_func failed 4\n"
                    "*** ERROR => hook failed [c.c          9]\n");
  // Option 3 is refused with 1 and a message.
  EXPECT_EQ(CTrcSetContextInfoHook(nullptr, nullptr, 3), 1);
  EXPECT_NE(body().find("CTrcSetInfoOutputFunc: option 3 not supported.\n"), std::string::npos);
}

TEST_F(Trace, ComponentFiltersAndErrorLinesIgnoreEntLev) {
  CTRC_HDL x;
  CTrcNewComp('x', &x, nullptr);
  CTrcSaveLocation("f.c", 3);
  DpLock();
  // x is at level 1, so at EntLev 2 the plain line is dropped while its error line is still
  // written.
  DpTrc(x, "level 1 component, EntLev 2: dropped\n");
  DpTrcErr(x, "error lines do not depend on EntLev\n");
  entry(x)->level = 0;
  // At level 0 the component drops both error and log lines.
  DpTrcErr(x, "a component at level 0 writes no errors\n");
  DpELogErr(x, "LOG", "nor logs");
  DpUnlock();
  EXPECT_EQ(body(), "X  *** ERROR => error lines do not depend on EntLev [f.c          3]\n");
}

TEST_F(Trace, TimeStampForms) {
  CTRC_HDL m;
  CTrcNewComp('m', &m, nullptr);
  DpLock();
  // 1000 gives milliseconds in the stamp and 1 gives whole seconds, as the regular expressions
  // show.
  ct_time_res = 1000;
  DpTrcNoThr(tf, "ms stamp\n");
  ct_time_res = 1;
  ct_level = 1;
  // At ct_level 1 the expected text has an empty M line before the stamp line.
  DpTrcTime(m); // fresh thread memory: a stamp
  ct_level = 2;
  CTrcSetMaxLinesBetweenTimestamps(1);
  // errno is set before the stamped write and checked after it, so writing the stamp must leave it
  // alone.
  errno = 77;
  DpTrcNoThr(tf, "inline\n");
  EXPECT_EQ(errno, 77);
  CTrcResetMaxLinesBetweenTimestamps();
  DpUnlock();
  std::string text = body();
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d:\d{3} \d{4}\nms stamp\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nM  \nM [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d \d{4}\n)")))
      << text;
  // An inline stamp is written in brackets in front of the line.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\[\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\] inline\n$)"))) << text;
}

TEST_F(Trace, StaleComponentHandlesAreRejected) {
  CTRC_HDL m;
  CTrcNewComp('m', &m, nullptr);
  close_all();
  open_trace("after.trc", 2);
  // stderr is captured and discarded so the rejection output stays out of the test log.
  testing::internal::CaptureStderr();
  DpLock();
  // The handle belongs to a closed session: both writes return -1, and an error with an
  // administration dump goes to the new file instead.
  EXPECT_EQ(DpTrc(m, "must not be written\n"), -1);
  EXPECT_EQ(DpTrcErr(m, "nor this\n"), -1);
  DpUnlock();
  testing::internal::GetCapturedStderr();
  std::string text = body();
  EXPECT_EQ(text.find("must not"), std::string::npos);
  EXPECT_NE(text.find("ERROR => CTRC_IS_HANDLE2 != CTRC_IS_HANDLE\n"), std::string::npos);
  // next_free_comp is 1 because no component was registered since the reopen.
  EXPECT_NE(text.find("next_free_comp           =1\n"), std::string::npos);
}

TEST_F(Trace, ClosingAComponentLeavesNoEntryNamingTheFreedRecord) {
  CTRC_HDL a, b;
  CTrcNewComp('a', &a, nullptr);
  CTrcNewComp('b', &b, nullptr);
  entry(a)->level = entry(b)->level = 2;
  // The owner is the record of the thread that registered a; b shares it.
  CTRC_THR_ADM *mine = entry(a)->owner;
  ASSERT_NE(mine, nullptr);
  // Another thread's entry keeps its own owner.
  CTRC_HDL c;
  std::thread([&] { CTrcNewComp('c', &c, nullptr); }).join();
  // The other thread has ended: its record is gone, and so is the owner.
  EXPECT_EQ(entry(c)->owner, nullptr);

  CTRC_HDL d;
  CTrcNewComp('d', &d, nullptr);
  std::string own = dir + "/own.trc";
  FILE *fp = fopen(own.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  // Send this thread's component output to a file of its own, then close it
  // through the component handle.
  mine->fp = fp;
  DpLock();
  DpTrcNoTiNoThr(a, "own file\n");
  DpUnlock();
  // Closing through the component handle closes the thread's own file.
  EXPECT_EQ(CTrcFileClose(a), 0);
  EXPECT_EQ(read_file(own), "A  own file\n");
  // No entry may still point at the closed record; index 0 is not checked.
  for (int i = 1; i < next_free_comp; i++)
    EXPECT_NE(ctrcadm[i].owner, mine) << i;
  // The next write makes a fresh record and goes to the global file again.
  DpLock();
  DpTrcNoTiNoThr(b, "global again\n");
  DpUnlock();
  EXPECT_NE(body().find("B  global again\n"), std::string::npos);
}

TEST_F(Trace, CloseForgetsTheGlobalFileAndTf) {
  CTRC_HDL m;
  CTrcNewComp('m', &m, nullptr);
  FILE *fp = tf;
  // Closing the global file resets ctrc_fp, tf and the component count, so every handle from
  // before becomes stale.
  EXPECT_EQ(CTrcFileClose(fp), 0);
  EXPECT_EQ(ctrc_fp, nullptr);
  EXPECT_EQ(tf, nullptr);
  EXPECT_EQ(next_free_comp, 1);
}

TEST_F(Trace, TruncateEmptiesTheFile) {
  DpLock();
  DpTrcNoTiNoThr(tf, "to be dropped\n");
  DpUnlock();
  // Truncation drops the earlier text, so the file holds only the later line.
  EXPECT_EQ(CTrcFileTrunc(tf), 0);
  DpLock();
  DpTrcNoTiNoThr(tf, "after\n");
  DpUnlock();
  EXPECT_EQ(contents(), "after\n");
}

TEST_F(Trace, ProgramHeader) {
  CTRC_HDL x;
  CTrcNewComp('x', &x, nullptr);
  DpLock();
  // x is at level 1, below EntLev 2, so the header is refused with -1 and "prof" never appears.
  EXPECT_EQ(CTrcPrintPgmHeaderExt2(x, 1, 2, 3, 4, nullptr, nullptr, "prof"), -1); // level 1 < EntLev
  // On the trace file the header lists the system, release, patch fields, build and process id.
  EXPECT_EQ(CTrcPrintPgmHeader(tf, 749, 1, 2, 3), 0);
  DpUnlock();
  std::string text = body();
  EXPECT_EQ(text.find("prof"), std::string::npos);
  EXPECT_NE(text.find("systemid   390 (AMD/Intel x86_64 with Linux)\nrelno      749\npatchlevel 1\n"
                      "patchno    2\nintno      3\nmake       multithreaded, ASCII, 64 bit, optimized\n"
                      "pid        " +
                      std::to_string(getpid()) + "\n\n"),
            std::string::npos)
      << text;
}

int watch_calls = 0;
// Counts calls of the watch callback.
void watch(CTRC_HDL, const char *) { watch_calls++; }

TEST_F(Trace, Watches) {
  struct Case {
    const char *pattern, *text;
    int match;
  } cases[] = {{"ERR*", "an ERR in the line", 1},   {"*ERR", "anywhere ERR", 1},
               {"*ERR", "no e-r-r", 0},             {"ERR?OR", "ERRXOR", 1},
               {"ERR?OR", "ERROR", 0},              {"a\\*b", "xa*b", 1},
               {"a\\*b", "xaab", 0},                {"?x", "xx", 1},
               {"?x", "xa", 0},                  {"abc", "", 0},
               {"a*c", "ab", 0},                    {"a\\", "a", 0},
               {"a*b*c", "zzazzbzzczz", 1},         {"a*b*c", "zzazzczzbzz", 0}};
  // In this table, * fits any run of characters, ? fits exactly one character, and a backslash
  // makes * literal. A trailing backslash never fits, a pattern may match anywhere in the text,
  // and the pieces of a*b*c must come in order.
  for (const Case &c : cases)
    EXPECT_EQ(DpTrcStringMatch(c.text, c.pattern), c.match) << c.pattern << " ~ " << c.text;
  // With the last argument 1, "Error" fits "ERR*"; with 0 it does not. "ab" does not fit "abc"
  // with both flags 0.
  EXPECT_EQ(DpTrcPatternMatch("Error", "ERR*", 1, 1), 1);
  EXPECT_EQ(DpTrcPatternMatch("Error", "ERR*", 1, 0), 0);
  EXPECT_EQ(DpTrcPatternMatch("abc", "ab", 0, 0), 0);

  // 32 patterns are accepted, and the 33rd is refused.
  for (int i = 0; i < 32; i++)
    EXPECT_EQ(DpTrcAddPattern("p", nullptr), 0);
  EXPECT_EQ(DpTrcAddPattern("p", nullptr), -1);
  DpTrcRmAllPattern();
  DpTrcAddPattern("a", nullptr);
  DpTrcAddPattern("b", nullptr);
  // Duplicates are accepted, and DpTrcRmPattern removes both copies, leaving a and c.
  DpTrcAddPattern("b", nullptr);
  DpTrcAddPattern("c", watch);
  DpTrcRmPattern("b");
  const char *got[4] = {};
  // Returns the count and fills the array in the order the patterns were added.
  ASSERT_EQ(DpTrcGetPatterns(got, 4), 2);
  EXPECT_STREQ(got[0], "a");
  EXPECT_STREQ(got[1], "c");

  watch_calls = 0;
  DpLock();
  DpTrcNoTiNoThr(tf, "see c here\n");
  DpUnlock();
  EXPECT_EQ(watch_calls, 1);
  // Only c fits the text; its callback runs once, and a match line follows the traced text after a
  // blank line.
  EXPECT_EQ(body(), "see c here\n\nDpTrc: found match for pattern >c< in output\n");
}

TEST_F(Trace, FormattingStatus) {
  auto status = [](int size, const char *fmt, ...) {
    char buf[16];
    int len = -1;
    va_list ap;
    va_start(ap, fmt);
    // Returns the rc, with the written length in len.
    int rc = DpTrcVSprintf(buf, size, &len, fmt, ap);
    va_end(ap);
    return std::make_pair(rc, len);
  };
  EXPECT_EQ(status(16, "%s", "short"), std::make_pair(0, 5));
  // Size counts the terminator: 5 characters fit in 6, while 6 characters give -2 with len 5.
  EXPECT_EQ(status(6, "%s", "12345"), std::make_pair(0, 5));
  EXPECT_EQ(status(6, "%s", "123456"), std::make_pair(-2, 5));
  // 600 characters return -2, while the A7 variant with a short text returns 0.
  EXPECT_EQ(RstrTrc(tf, "%s", std::string(600, 'r').c_str()), -2);
  EXPECT_EQ(RstrTrcA7(tf, "%d", 5), 0);
}

} // namespace
