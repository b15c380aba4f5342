// The database code pages read at cache initialisation: the profile
// override, "TCPDB.DAT" in the configured data directory (or the working
// directory), its format errors, its limits, and the refusal of files that
// someone else could have planted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscpdl.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory, and RSCP_DATA_DIR points the cache initialisation at
// it, so the TCPDB.DAT written there is the one read; no test touches a shared data directory.
class TcpDb : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    char tmpl[] = "/tmp/rscptcpdbXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The tests that want the working-directory fallback unset this again themselves.
    setenv("RSCP_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    CacheTest::TearDown();
    unsetenv("RSCP_DATA_DIR");
    // remove_all also clears what the refusal cases leave at the file's path: links, directories
    // and fifos.
    fs::remove_all(dir_);
  }
  // Binary mode keeps "\r\n" in the file as written. The chmod after writing sets the exact mode
  // whatever the umask gave the new file. The default 0644 is writable by the owner only, which
  // the reader accepts.
  void Write(const std::string &text, mode_t mode = 0644) {
    std::string path = dir_ + "/TCPDB.DAT";
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
  }
  // Initialises the cache and returns what went to standard error.
  std::string Init() {
    // Stderr is captured around the call because format errors and refusals are reported there.
    // The return code is still expected to be 0: a bad or refused file never fails initialisation.
    testing::internal::CaptureStderr();
    int rc = rscpi_init(-1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    return err;
  }
  static std::vector<std::string> Held() {
    std::vector<std::string> out;
    // Stored code pages are four characters with no terminator, hence the explicit length.
    for (int i = 0; i < H()->db_cp_count; ++i) out.emplace_back(H()->db_cps[i], 4);
    return out;
  }
  std::string dir_;
};

using Cps = std::vector<std::string>;

// held is what the cache keeps, seen is TCPDB_count. In "empty file", nothing is counted and
// "1100" still stands in. "nine characters in two pieces" shows a long line consumed as a first
// piece of seven characters and a remainder of two, each reported under its own line number. A
// "TCPDB" header, CR before LF and a last line without newline are all accepted.
TEST_F(TcpDb, FileLinesAndFormatErrors) {
  struct Case {
    const char *name;
    std::string text;
    Cps held;
    int seen;
    std::string err;
  };
  for (const Case &c : std::vector<Case>{
           {"header, CR LF, no end", "TCPDB\r\n1100\r\n4110", {"1100", "4110"}, 2, ""},
           {"five digits", "12345\n1100\n", {"1100"}, 1,
            "TCPDB.DAT line 1: format error: \"12345\".\n"},
           {"nine characters in two pieces", "4103\n123456789\n", {"4103"}, 1,
            "TCPDB.DAT line 2: format error: \"1234567\".\n"
            "TCPDB.DAT line 3: format error: \"89\".\n"},
           {"not digits", "ABCD\n4103\n", {"4103"}, 1, "TCPDB.DAT line 1: format error: \"ABCD\".\n"},
           {"header only on line 1", "1100\nTCPDB\n", {"1100"}, 1,
            "TCPDB.DAT line 2: format error: \"TCPDB\".\n"},
           {"blank line", "1100\n\n4102\n", {"1100", "4102"}, 2,
            "TCPDB.DAT line 2: format error: \"\".\n"},
           {"empty file", "", {"1100"}, 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    EXPECT_EQ(Init(), c.err);
    EXPECT_EQ(Held(), c.held);
    EXPECT_EQ(H()->TCPDB_count, c.seen);
    ASSERT_EQ(rscpf_finish(-1), 0);
  }
}

// The rows are 1100 to 1150. TCPDB_count counts all 51, but only the first 50 are kept, the last
// being 1149. The overflow is recorded as error CP6 while the cache still reaches
// RSCPMC_INITIALIZED.
TEST_F(TcpDb, FiftyOneRowsKeepFifty) {
  std::string text;
  for (int i = 0; i < 51; ++i) text += std::to_string(1100 + i) + "\n";
  Write(text);
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(H()->TCPDB_count, 51);
  EXPECT_EQ(H()->db_cp_count, 50);
  EXPECT_EQ(std::string(H()->db_cps[49], 4), "1149");
  EXPECT_EQ(lastError().text, "TCPDB too many entries");
  EXPECT_EQ(lastError().key, "CP6");
  EXPECT_EQ(lastError().param1, "51: too many entries in TCPDB");
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_INITIALIZED);
  KUV_UC cps[50][4];
  int count = 0;
  // Asking the process layer for two of the fifty gives RSCPETOOLONG, but it still copies the
  // first two and sets the count to 2.
  EXPECT_EQ(GetDBCodePages(cps, 2, &count), RSCPETOOLONG);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::string(cps[1], 4), "1101");
}

// 6100 and 6110 are stored like any other code page, each with its own warning text and param1
// "TCPDB&".
TEST_F(TcpDb, BlendedCodePagesAreStoredWithAWarning) {
  for (auto [cp, text] : std::vector<std::pair<std::string, std::string>>{
           {"6100", "Still using ambiguous blended code page?"},
           {"6110", "Still using unambiguous blended code page?"}}) {
    Write(cp + "\n");
    Init();
    EXPECT_EQ(Held(), Cps{cp});
    EXPECT_EQ(lastError().text, text);
    EXPECT_EQ(lastError().param1, "TCPDB&");
    ASSERT_EQ(rscpf_finish(-1), 0);
  }
}

TEST_F(TcpDb, WithoutFileTheProcessCodePageStandsInSilently) {
  SetProcessCodePageFromProfile("4103");
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(Held(), Cps{"4103"});
  EXPECT_EQ(H()->TCPDB_count, 0);
  ASSERT_EQ(rscpf_finish(-1), 0);
  // Restores the profile's default so later tests see 1100 again.
  SetProcessCodePageFromProfile("1100");
}

TEST_F(TcpDb, ProfileOverrideComesFirst) {
  Write("4102\n");
  // The value is cut into four-character groups: "1100" and "4110". The trailing "abc" is shorter
  // than a group and is dropped without any message, and the file's 4102 is not read.
  g_params["rscp/operride/TCPDB"] = "11004110abc";
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(Held(), (Cps{"1100", "4110"}));
  ASSERT_EQ(rscpf_finish(-1), 0);
  // An empty value is no override.
  g_params["rscp/operride/TCPDB"] = "";
  Init();
  EXPECT_EQ(Held(), Cps{"4102"});
}

TEST_F(TcpDb, WorkingDirectoryWhenNothingIsConfigured) {
  Write("4105\n");
  unsetenv("RSCP_DATA_DIR");
  fs::path here = fs::current_path();
  fs::current_path(dir_);
  Init();
  // The old directory is restored before anything is checked, so TearDown can remove the temporary
  // one.
  fs::current_path(here);
  EXPECT_EQ(Held(), Cps{"4105"});
}

// Files anyone else could have placed are not read.
TEST_F(TcpDb, PlantedFilesAreRefused) {
  // Handing a file to another owner needs root. The "owned by nobody" case is skipped unless the
  // test runs as root and the account exists.
  struct passwd *nobody = getpwnam("nobody");
  std::string elsewhere = dir_ + "/elsewhere";
  // The link target has valid content and a mode the reader accepts, so the link case can only be
  // refused for being a link.
  std::ofstream(elsewhere) << "4110\n";
  chmod(elsewhere.c_str(), 0644);
  struct Case {
    const char *name;
    std::function<void()> plant;
    const char *why;
  };
  std::string path = dir_ + "/TCPDB.DAT";
  for (const Case &c : std::vector<Case>{
           {"writable by others", [&] { Write("4110\n", 0666); }, "writable by others"},
           {"writable by group", [&] { Write("4110\n", 0664); }, "writable by group"},
           {"link", [&] { fs::create_symlink(elsewhere, path); }, "a symbolic link"},
           {"directory", [&] { fs::create_directory(path); }, "not a regular file"},
           {"fifo", [&] { mkfifo(path.c_str(), 0600); }, "not a regular file"},
           {"owned by nobody",
            [&] {
              Write("4110\n");
              if (nobody != nullptr) { EXPECT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0); }
            },
            "owned by another user"},
       }) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "owned by nobody" && (geteuid() != 0 || nobody == nullptr)) continue;
    fs::remove_all(path);
    c.plant();
    // Every refusal writes exactly one line naming the reason and leaves the default "1100".
    EXPECT_EQ(Init(), std::string("TCPDB.DAT: not read: ") + c.why + ".\n");
    EXPECT_EQ(Held(), Cps{"1100"});
    ASSERT_EQ(rscpf_finish(-1), 0);
  }
  // The same file, once it is the user's own and closed to others, is read.
  fs::remove_all(path);
  // Group-readable but not group-writable counts as closed to others.
  Write("4110\n", 0640);
  Init();
  EXPECT_EQ(Held(), Cps{"4110"});
}

} // namespace
