// TCP0C file reader: header, matching, format errors, end of file, criteria
// limits, and the checks on the file itself.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "krn/rscp/rscpf21.h"

namespace {

// Each test gets its own data directory, named from the process id and the test name. Parallel
// runs and different tests therefore never share a TCP0C.DAT.
class Tcp0c : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("rscpf21." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "data");
    // The reader looks up the file name only in the directory this variable names. The third
    // argument 1 overwrites any value left in the environment.
    setenv("RSCP_DATA_DIR", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    // Closes whatever the test left open before the directory is deleted, so no reader state
    // carries into the next test.
    rscpf29_FinishTCP0C();
    unsetenv("RSCP_DATA_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path Write(const std::string &text, const std::string &name = "TCP0C.DAT") {
    std::filesystem::path p = dir_ / "data" / name;
    std::ofstream(p, std::ios::binary) << text;
    // Forces 0644 regardless of umask. A umask of 002 would leave 0664, which the reader refuses
    // as writable by group.
    chmod(p.c_str(), 0644);
    return p;
  }
  // Opens with the criteria, standard error captured.
  int Open(const char *os, const char *langs, const char *country, const char *modifier = nullptr) {
    testing::internal::CaptureStderr();
    // A return of 0 means open. The tests show 1 for a missing or refused file, 2 for a bad header
    // and 3 for criteria that are too long.
    int rc = rscpf21_InitTCP0C("TCP0C.DAT", os, langs, country, modifier, nullptr);
    err_ = testing::internal::GetCapturedStderr();
    return rc;
  }
  int Read() {
    testing::internal::CaptureStderr();
    // Cleared before each read, so a field the reader does not set, such as a missing locale,
    // shows as nullptr instead of a stale pointer.
    lang_ = country_ = modifier_ = cp_ = locale_ = nullptr;
    int rc = rscpf2r_ReadTCP0C(&lang_, &country_, &modifier_, &cp_, &locale_);
    err_ = testing::internal::GetCapturedStderr();
    return rc;
  }
  std::filesystem::path dir_;
  std::string err_;
  char *lang_, *country_, *modifier_, *cp_, *locale_;
};

// The first character of the header line, here '|', is the field separator for the rest of the
// file. The record has seven fields: OS, one-letter language, country (here with a trailing
// blank), modifier, four-digit code page, an unchecked field and the locale.
const char kFixture[] = "|TCP0C\n|Linux|E|DE |-|1100|-|de_DE.ISO-8859-1|\n";

TEST_F(Tcp0c, MatchingLineHandsOutItsFields) {
  Write(kFixture);
  // The languages argument is a set of one-letter keys, so "DE" matches the record's "E". Country
  // "DE" matches "DE " because trailing blanks are ignored.
  ASSERT_EQ(Open("Linux", "DE", "DE"), 0);
  ASSERT_EQ(Read(), 0);
  EXPECT_STREQ(lang_, "E");
  EXPECT_STREQ(country_, "DE ");
  EXPECT_STREQ(modifier_, "-");
  EXPECT_STREQ(cp_, "1100");
  EXPECT_STREQ(locale_, "de_DE.ISO-8859-1");
  // At the end Read returns the match count, 1 here. After that the file is closed and every Read
  // gives -1.
  EXPECT_EQ(Read(), 1);   // the end: the number of matches
  EXPECT_EQ(Read(), -1);  // closed
}

TEST_F(Tcp0c, CriteriaSelectLines) {
  // The separator here is ';'. The header may end in "\r\n", a leading separator on a record is
  // optional, '#' lines are skipped, runs of separators act as one and "AIX   " still compares
  // equal to "AIX".
  Write(";TCP0C\r\n"
        "# a comment\n"
        ";Linux;D;DE;-;1100;-;de_DE;\n"
        "Linux;;J;;;JP;-;8000;-;ja_JP.SJIS\r\n"
        "AIX   ;D;AT;euro;1100;-;de_AT@euro\n");
  struct Case {
    const char *os, *langs, *country, *modifier;
    std::vector<std::string> locales;
    int end;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, {"de_DE", "ja_JP.SJIS", "de_AT@euro"}, 3},
      {"Linux", nullptr, nullptr, nullptr, {"de_DE", "ja_JP.SJIS"}, 2},
      {"AIX", "D", nullptr, "euro  ", {"de_AT@euro"}, 1},
      {nullptr, "JD", "JP", nullptr, {"ja_JP.SJIS"}, 1},
      {"Linux", "F", nullptr, nullptr, {}, -1},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(Open(c.os, c.langs, c.country, c.modifier), 0);
    std::vector<std::string> got;
    int rc;
    while ((rc = Read()) == 0) got.push_back(locale_);
    EXPECT_EQ(got, c.locales);
    EXPECT_EQ(rc, c.end);
  }
}

TEST_F(Tcp0c, HeaderMustStandAlone) {
  // The header must be exactly the separator followed by TCP0C. A trailing blank, a missing
  // separator or another name all give 2 with the same message and leave nothing open.
  for (const char *text : {"|TCP0C \n|Linux|E|DE|-|1100|-|C|\n", "TCP0C\n", "|TCPDB\n"}) {
    Write(text);
    std::string path = "TCP0C.DAT";
    EXPECT_EQ(Open(nullptr, nullptr, nullptr), 2) << text;
    EXPECT_EQ(err_, path + " is not a TCP0C dump\n");
    EXPECT_EQ(Read(), -1);
  }
  Write("");
  EXPECT_EQ(Open(nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(err_, "TCP0C.DAT is empty\n");
  // Accepted with no newline. Since there are no records, the first Read ends with -1.
  Write("|TCP0C");  // the end of the file ends the header too
  EXPECT_EQ(Open(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Read(), -1);
}

TEST_F(Tcp0c, FormatErrorsCountCommentLines) {
  Write("|TCP0C\n#comment\n|Linux|E|DE|-|1100|-|\n|Linux|D|DE|-|11x0|-|de_DE|\n|Linux|F|FR|-|1100|-|fr|extra|\n");
  ASSERT_EQ(Open(nullptr, "EDF", nullptr), 0);
  // Six fields: an error, but it still matches; the locale is missing.
  ASSERT_EQ(Read(), 0);
  EXPECT_EQ(err_, "format error in line 3:\n|Linux|E|DE|-|1100|-|\n");
  EXPECT_STREQ(cp_, "1100");
  EXPECT_EQ(locale_, nullptr);
  // A code page that is not four digits matches nothing; an eighth field is
  // an error too.
  ASSERT_EQ(Read(), 0);
  EXPECT_EQ(err_,
            "format error in line 4:\n|Linux|D|DE|-|11x0|-|de_DE|\n"
            "format error in line 5:\n|Linux|F|FR|-|1100|-|fr|extra|\n");
  EXPECT_STREQ(lang_, "F");
  EXPECT_EQ(Read(), 2);
}

// Limits are 16 characters for the OS, 30 for the languages, 3 for the country and 16 for the
// modifier. One more in any of them gives 3.
TEST_F(Tcp0c, CriteriaTooLongAreRefusedBeforeOpening) {
  std::string path = Write(kFixture);
  struct Case {
    std::string os, langs, country, modifier;
  } cases[] = {{std::string(17, 'o'), "E", "DE", "-"},
               {"Linux", std::string(31, 'E'), "DE", "-"},
               {"Linux", "E", "DEU ", "-"},
               {"Linux", "E", "DE", std::string(17, 'm')}};
  for (const Case &c : cases) {
    // The file is removed, so a reader that opened it before checking the criteria would return 1
    // instead of 3.
    std::filesystem::remove(path);  // would give 1 if it were opened
    EXPECT_EQ(Open(c.os.c_str(), c.langs.c_str(), c.country.c_str(), c.modifier.c_str()), 3);
  }
  Write(kFixture);
  // Each criterion at exactly its limit is accepted.
  EXPECT_EQ(Open(std::string(16, 'o').c_str(), std::string(30, 'E').c_str(), "DEU", std::string(16, 'm').c_str()),
            0);
}

TEST_F(Tcp0c, OnlyTheOwnFileInTheDataDirectoryIsRead) {
  // Missing: perror with the name.
  EXPECT_EQ(Open(nullptr, nullptr, nullptr), 1);
  EXPECT_NE(err_.find("TCP0C.DAT: No such file"), std::string::npos) << err_;
  // Never a path: the name is looked for in the data directory only.
  std::ofstream(dir_ / "TCP0C.DAT") << kFixture;
  testing::internal::CaptureStderr();
  // The file exists one level up, but a name holding a path is refused with 1.
  EXPECT_EQ(rscpf21_InitTCP0C("../TCP0C.DAT", nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  testing::internal::GetCapturedStderr();
  // A link out of the directory is not followed.
  std::filesystem::create_symlink(dir_ / "TCP0C.DAT", dir_ / "data" / "TCP0C.DAT");
  EXPECT_EQ(Open(nullptr, nullptr, nullptr), 1);
  std::filesystem::remove(dir_ / "data" / "TCP0C.DAT");

  std::filesystem::path p = Write(kFixture);
  chmod(p.c_str(), 0666);
  EXPECT_EQ(Open(nullptr, nullptr, nullptr), 1);
  EXPECT_NE(err_.find("writable by others"), std::string::npos) << err_;
  chmod(p.c_str(), 0664);
  EXPECT_EQ(Open(nullptr, nullptr, nullptr), 1);
  EXPECT_NE(err_.find("writable by group"), std::string::npos) << err_;
  chmod(p.c_str(), 0644);
  // Only root can hand the file to another owner, so the ownership check is exercised only when
  // run as root.
  if (geteuid() == 0) {
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(Open(nullptr, nullptr, nullptr), 1);
    EXPECT_NE(err_.find("owned by another user"), std::string::npos) << err_;
    // Gives the file back to root so the final open can succeed.
    ASSERT_EQ(chown(p.c_str(), 0, 0), 0);
  }
  EXPECT_EQ(Open(nullptr, nullptr, nullptr), 0);
}

TEST_F(Tcp0c, OpeningAgainClosesTheOldFile) {
  Write(kFixture);
  ASSERT_EQ(Open(nullptr, nullptr, nullptr), 0);
  // The second open replaces the first without a finish in between, and reads come from the new
  // criteria.
  ASSERT_EQ(Open("Linux", nullptr, nullptr), 0);
  ASSERT_EQ(Read(), 0);
  rscpf29_FinishTCP0C();
  EXPECT_EQ(Read(), -1);
  rscpf29_FinishTCP0C();  // twice is harmless
}

TEST(Tcp0cText, CompareIgnoringTrailingBlanks) {
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {{"DE", "DE ", 0}, {"DE  ", "DE", 0}, {"", "   ", 0}, {"DE", "DEU", -1}, {"DE x", "DE", 1},
               {"AT", "DE", -1}, {"", "", 0}};
  for (const Case &c : cases) {
    int r = strcmpTs(c.a, c.b);
    // strcmpTs only promises a sign, so the result is reduced to -1, 0 or 1. "DE x" sorts after
    // "DE" because a blank that is not trailing counts as a character.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << "|" << c.b;
  }
}

TEST(Tcp0cText, SecondSourceHasNoCodePages) {
  // The F4 code page source never yields a code page, and its info getter also returns nullptr.
  EXPECT_EQ(rscpf4g1_get_codepage(), nullptr);
  EXPECT_EQ(rscpf4g2_get_codepage(), nullptr);
  EXPECT_EQ(rscpf4gi_get_f4_codepage_info(), nullptr);
}

}  // namespace
