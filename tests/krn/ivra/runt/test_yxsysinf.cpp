// Task status functions and the system information records.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "base/kuvparam/kuvpar0.h"
#include "krn/ivra/runt/yxcglob.h"
#include "krn/ivra/runt/yxsysinf.h"
#include "krn/rscp/kuvlcp2.h"

namespace {

// Copies a fixed-width field, which has no terminator of its own.
std::string field(const char *p, size_t n) { return std::string(p, n); }
// Pads with blanks or cuts to exactly n characters, the form of the record's fields.
std::string padded(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// The expected user name: the password database entry for the uid, or the uid as a number if there
// is none.
std::string login_name() {
  char buf[4096];
  struct passwd pw, *res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr) return pw.pw_name;
  return std::to_string((long)getuid());
}

// The threadsafe death-test style re-executes the test binary for each child, so every EXPECT_EXIT
// starts with the process-wide records untouched.
class ChildTest : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Checks in a child process; a failed check is printed and ends the child
// with status 1.
#define CHILD_CHECK(cond)                                                                                   \
  do {                                                                                                      \
    if (!(cond)) {                                                                                          \
      fprintf(stderr, "check failed: %s\n", #cond);                                                         \
      exit(1);                                                                                              \
    }                                                                                                       \
  } while (0)

using TaskStatus = ChildTest;

// tsst2init fills the task status record in state 2: the terminal name blank-padded to 8, the
// login name in the 16- and 12-character user fields, mode "TT", status "noTC", DISPLAY copied to
// the display field, and the pid mirrored in pid_buffer.
TEST_F(TaskStatus, InitSaAndPidFollowTheTable) {
  // After tsst3sa the record is in state 3 with a blank status, the terminal name in the
  // 40-character detail and mode "sa"; tsst4updpid then puts the current pid back in both places,
  // clears process_mark, keeps the state and returns 0.
  EXPECT_EXIT(
      {
        setenv("DISPLAY", "host:0.0", 1);
        tsst2init("TERM1");
        const TSSTST &t = tsstst;
        CHILD_CHECK(t.state == 2);
        CHILD_CHECK(field(t.terminal, 8) == "TERM1   ");
        CHILD_CHECK(t.type_letter == 'D');
        std::string user = padded(login_name(), 16);
        CHILD_CHECK(field(t.user_full, 16) == user);
        CHILD_CHECK(field(t.user_short, 12) == user.substr(0, 12));
        CHILD_CHECK(field(t.status_text, 20) == padded("noTC", 20));
        CHILD_CHECK(field(t.detail_text, 40) == std::string(40, ' '));
        CHILD_CHECK(field(t.mode, 2) == "TT");
        CHILD_CHECK(t.digit == '0' && t.flag == 0);
        CHILD_CHECK(field(t.number, 2) == "00" && t.number_suffix == '0');
        CHILD_CHECK(field(t.display, 8) == "host:0.0");
        CHILD_CHECK(t.pid == getpid() && pid_buffer == getpid());
        CHILD_CHECK(field(t.reserved_text, 20) == std::string(20, ' '));

        // A second call changes nothing while the terminal field is set...
        tsst2init("OTHER");
        CHILD_CHECK(field(t.terminal, 8) == "TERM1   ");
        // ...and only refills it when it is blank.
        memset(tsstst.terminal, ' ', 8);
        tsstst.user_full[0] = '#';
        tsst2init("TTY9");
        CHILD_CHECK(field(t.terminal, 8) == "TTY9    ");
        CHILD_CHECK(t.user_full[0] == '#');

        tsst3sa();
        CHILD_CHECK(t.state == 3);
        CHILD_CHECK(field(t.status_text, 20) == std::string(20, ' '));
        CHILD_CHECK(field(t.detail_text, 40) == padded("TTY9", 40));
        CHILD_CHECK(field(t.mode, 2) == "sa");
        tsst3sa(); // only from state 2
        CHILD_CHECK(t.state == 3);

        tsstst.process_mark = 5;
        tsstst.pid = 1;
        CHILD_CHECK(tsst4updpid() == 0);
        CHILD_CHECK(t.pid == getpid() && pid_buffer == getpid() && t.process_mark == 0 && t.state == 3);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// From the untouched record, tsst4updpid runs the state 2 setup itself: the terminal field stays
// blank and, with DISPLAY unset, the display field gets the name kuvgtermname gives.
TEST_F(TaskStatus, UpdPidInStateOneInitialisesWithTheTerminalName) {
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        CHILD_CHECK(tsst4updpid() == 0);
        CHILD_CHECK(tsstst.state == 2);
        CHILD_CHECK(field(tsstst.terminal, 8) == std::string(8, ' '));
        // Without DISPLAY the display field holds the terminal's name.
        char tty[8];
        memset(tty, 0, sizeof tty);
        kuvgtermname(tty);
        CHILD_CHECK(field(tsstst.display, 8) == field(tty, 8));
        CHILD_CHECK(tsstst.pid == getpid());
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

using SystemInfo = ChildTest;

// Before yx_svers the 245-character record holds only fixed parts: "011" first, "749 " at offsets
// 111 and 152, "  390" at 115 and blanks elsewhere, while the names read "?".
TEST_F(SystemInfo, RfcsiFirstCallThenSversCompletesIt) {
  // yx_svers(0) fills the names from uname and sets both number types to 1; the record then
  // carries the code page "1100" at offset 3, "LIT" and "IE3" after it, the node name at 45 and
  // 156 in widths 8 and 32, and the system name at 120 in width 10.
  EXPECT_EXIT(
      {
        unsetenv("KUV_CODEPAGE");
        const char *r = yx_rfcsi();
        CHILD_CHECK(strlen(r) == 245);
        CHILD_CHECK(field(r, 3) == "011");
        CHILD_CHECK(field(r + 3, 108) == std::string(108, ' '));
        CHILD_CHECK(field(r + 111, 4) == "749 ");
        CHILD_CHECK(field(r + 115, 5) == "  390");
        CHILD_CHECK(field(r + 120, 32) == std::string(32, ' '));
        CHILD_CHECK(field(r + 152, 4) == "749 ");
        CHILD_CHECK(field(r + 156, 89) == std::string(89, ' '));
        CHILD_CHECK(strcmp(yx_sysinfo.os_name, "?") == 0 && strcmp(yx_sysinfo.node_name, "?") == 0);

        CHILD_CHECK(yx_svers(0) == 0);
        struct utsname u;
        uname(&u);
        CHILD_CHECK(yx_sysinfo.float_type == 1 && yx_sysinfo.integer_type == 1);
        CHILD_CHECK(strcmp(yx_sysinfo.os_name, u.sysname) == 0);
        CHILD_CHECK(strcmp(yx_sysinfo.node_name, u.nodename) == 0);
        CHILD_CHECK(strcmp(yx_sysinfo.machine, u.machine) == 0);
        r = yx_rfcsi();
        CHILD_CHECK(field(r, 3) == "011");
        CHILD_CHECK(field(r + 3, 4) == "1100");
        CHILD_CHECK(field(r + 7, 3) == "LIT");
        CHILD_CHECK(field(r + 10, 3) == "IE3");
        CHILD_CHECK(field(r + 13, 32) == std::string(32, ' '));
        CHILD_CHECK(field(r + 45, 8) == padded(u.nodename, 8));
        CHILD_CHECK(field(r + 120, 10) == padded(u.sysname, 10));
        CHILD_CHECK(field(r + 156, 32) == padded(u.nodename, 32));
        CHILD_CHECK(field(r + 111, 4) == "749 ");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Worked cases: "41102" gives code page "4110" and result '2'; "4103" gives "4103" with result 0;
// flag 0x101 ignores the variable and leaves "1100", while 0x100 acts like 0; a profile value
// "1160" set first wins though the result is still '2'; "41" is too short and leaves "1100".
TEST_F(SystemInfo, CodePageFromTheEnvironmentGoesThroughTheCodePageLayer) {
  const struct {
    const char *name;
    const char *profile; // null: none
    const char *env;
    int flag;
    int result;
    const char *code_page;
  } cases[] = {
      {"environment", nullptr, "41102", 0, '2', "4110"},
      {"four characters", nullptr, "4103", 0, 0, "4103"},
      {"flag byte not 0", nullptr, "41102", 0x100 | 1, 0, "1100"},
      {"high flag bits ignored", nullptr, "41102", 0x100, '2', "4110"},
      {"profile first", "1160", "41102", 0, '2', "1160"},
      {"too short", nullptr, "41", 0, 0, "1100"},
  };
  for (const auto &c : cases) {
    // Set in this process before EXPECT_EXIT so the child started for the case inherits it.
    setenv("KUV_CODEPAGE", c.env, 1);
    EXPECT_EXIT(
        {
          if (c.profile != nullptr) SetProcessCodePageFromProfile(c.profile);
          CHILD_CHECK(yx_svers(c.flag) == c.result);
          char cp[4];
          GetProcessCodePage(cp);
          CHILD_CHECK(field(cp, 4) == c.code_page);
          if (c.result != 0 || c.profile != nullptr) {
            // Only when yx_svers returned the fifth character or a profile set the page is it also
            // checked in yx_sysinfo and at offset 3 of the record.
            CHILD_CHECK(field(yx_sysinfo.code_page, 4) == c.code_page);
            CHILD_CHECK(field(yx_rfcsi() + 3, 4) == c.code_page);
          }
          exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
  // Cleared so later tests in this process do not see the last case's value.
  unsetenv("KUV_CODEPAGE");
}

TEST(SystemInfoInProcess, SetcodpAndReleaseTable) {
  char saved[4];
  // This test runs in the test process itself, so the code page is saved and restored; yx_setcodp
  // copies only the first four characters, and a null text leaves the page unchanged.
  memcpy(saved, yx_sysinfo.code_page, 4);
  yx_setcodp("8000xyz");
  EXPECT_EQ(field(yx_sysinfo.code_page, 4), "8000");
  yx_setcodp(nullptr);
  EXPECT_EQ(field(yx_sysinfo.code_page, 4), "8000");
  memcpy(yx_sysinfo.code_page, saved, 4);

  EXPECT_EQ(yx_GE_DB_RELEASE(0), 0); // no table
  unsigned char table[4 * YX_RELINFO_ENTRY_LEN] = {};
  table[1 * YX_RELINFO_ENTRY_LEN + 16] = 1;
  table[2 * YX_RELINFO_ENTRY_LEN + 16] = 2;
  table[3 * YX_RELINFO_ENTRY_LEN + 15] = 1;
  // The table lives on the stack, so yx_relinfo is set back to null before it goes away.
  yx_relinfo = table;
  EXPECT_EQ(yx_GE_DB_RELEASE(0), 1);
  EXPECT_EQ(yx_GE_DB_RELEASE(1), 0);
  EXPECT_EQ(yx_GE_DB_RELEASE(2), 0);
  EXPECT_EQ(yx_GE_DB_RELEASE(-1), 0);
  yx_relinfo = nullptr;
}

} // namespace
