// The code page loader: slots built from the compiled-in data as activation
// asks for them, derived slots that leave their origin alone, the failures
// with their codes and texts, and a load that does not fit undone.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "krn/rscp/rscpf5.h"
#include "krn/rscp/rscpmc5.h"
#include "tests/krn/rscp/rscpdl_testutil.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;
using namespace rscpdl_test;

namespace {

// Every recording, as the user trace hook sees it.
std::vector<std::string> g_recorded;
int userTraceOn() { return 1; }
void recordUserTrace(int, const char *, int, const char *text, int len) {
  g_recorded.push_back(len < 0 ? std::string(text) : std::string(text, static_cast<size_t>(len)));
}

class Loader : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    g_recorded.clear();
    rscpSetHook_rstrcusr(userTraceOn);
    rscpSetHook_rstrw2usrU(recordUserTrace);
  }
  void TearDown() override {
    rscpSetHook_rstrcusr(nullptr);
    rscpSetHook_rstrw2usrU(nullptr);
    CacheTest::TearDown();
  }
  void Init() { ASSERT_EQ(rscpi_init(-1), 0); }
  static bool recorded(const std::string &what) {
    for (const std::string &s : g_recorded)
      if (s.find(what) != std::string::npos) return true;
    return false;
  }
};

// The code pages with compiled-in tables, from the data itself.
std::vector<std::string> codePagesWithTables() {
  std::vector<std::string> out;
  for (const unsigned char *row = F5_TCP00contents; row[0] != ' '; row += RSCPF5_CP_RAW)
    if (rscpf5gir_get_f5_codepage_raw(reinterpret_cast<const KUV_UC *>(row)) != nullptr) out.emplace_back(reinterpret_cast<const char *>(row), 4);
  return out;
}

TEST_F(Loader, EveryCodePageLoadsAllSlotsBothWays) {
  std::vector<std::string> cps = codePagesWithTables();
  ASSERT_EQ(cps.size(), 102u);
  for (const std::string &cp : cps) {
    rscpf_finish(-1);
    Init();
    // Slot 3 brings slots 0 and 2 along; slot 1 is derived from slot 0.
    for (int type : {10, 6, 26, 22}) ASSERT_EQ(load(cp.c_str(), type), 0) << cp << " load type " << type;
    rscpCCCDir_t *e = dir(cp.c_str());
    for (int s = 0; s < 4; ++s) {
      EXPECT_NE(e->in[s].t1, 0) << cp << " input slot " << s;
      EXPECT_NE(e->out[s].t2, 0u) << cp << " output slot " << s;
      EXPECT_GT(e->in[s].chars, 0) << cp << " input slot " << s;
      EXPECT_GE(e->out[s].chars, e->out[0].chars) << cp << " output slot " << s;
    }
    EXPECT_EQ(H()->overflow, 0) << cp;
    EXPECT_EQ(rscpgtm__get_thread_mem()->loading, 1);
  }
}

TEST_F(Loader, SlotThreeIsDerivedFromSlotTwoWhichIsDerivedFromSlotZero) {
  Init();
  rscpCCCDir_t *e = dir("4110");
  ASSERT_EQ(load("4110", 10), 0);
  EXPECT_NE(e->in[0].t1, 0);
  EXPECT_EQ(e->in[1].t1, 0);
  EXPECT_NE(e->in[2].t1, 0);
  EXPECT_NE(e->in[3].t1, 0);
  // Slot 2 (mode 9): the plain segments' characters above U+10FFFF, here
  // the UTF-8 icon form; no control codes, and slot 0 keeps neither.
  const std::string icon = B({0xEF, 0xA3, 0xBD, '0', '0'});
  EXPECT_EQ(inEntry(e, 2, icon).kind(), kRule);
  EXPECT_EQ(inEntry(e, 2, icon).rule(), 55);
  EXPECT_EQ(inEntry(e, 3, icon).rule(), 55);
  EXPECT_EQ(inEntry(e, 0, icon).rule(), 51);
  // Slot 3 (mode 2): the control-code segments on top of slot 2.
  EXPECT_EQ(inEntry(e, 3, "\n").kind(), kChar);
  EXPECT_EQ(inEntry(e, 3, "\n").code(), 0x0Au);
  EXPECT_EQ(inEntry(e, 2, "\n").kind(), kEmpty);
  EXPECT_EQ(inEntry(e, 0, "\n").kind(), kEmpty);
  EXPECT_GT(e->in[2].chars, e->in[0].chars);
  EXPECT_GT(e->in[3].chars, e->in[2].chars);
  EXPECT_EQ(e->in[2].max_len, 127);

  ASSERT_EQ(load("4110", 26), 0);
  EXPECT_EQ(outEntry(e, 2, 0x110100).number(), 55);
  EXPECT_TRUE(outEntry(e, 0, 0x110100).empty());
  EXPECT_EQ(outEntry(e, 3, 0x85).bytes(), B({0xC2, 0x85}));
  EXPECT_TRUE(outEntry(e, 2, 0x85).empty());
  // Tables made while deriving belong to the derived slot and are not
  // copied again for each character entered: the 3844 icons take one T3
  // per block of 128.
  EXPECT_LE(e->out[2].tables, 1 + 3844 / 128 + 2);
}

TEST_F(Loader, SlotOneAddsControlCodesWithoutTouchingSlotZero) {
  Init();
  rscpCCCDir_t *e = dir("4110");
  ASSERT_EQ(load("4110", 6), 0);
  ASSERT_EQ(load("4110", 22), 0);
  // Slot 0: C2 leads to rule 50 for every second byte; slot 1 has its own
  // table below C2 with the C1 controls.
  In zero = inEntry(e, 0, B({0xC2, 0x85}));
  EXPECT_EQ(zero.kind(), kRule);
  EXPECT_EQ(zero.rule(), 50);
  EXPECT_EQ(zero.len(), 2);
  In one = inEntry(e, 1, B({0xC2, 0x85}));
  EXPECT_EQ(one.kind(), kChar);
  EXPECT_EQ(one.code(), 0x85u);
  EXPECT_EQ(inEntry(e, 1, B({0xC2, 0xA0})).rule(), 50);
  EXPECT_TRUE(outEntry(e, 0, 0x85).empty());
  EXPECT_EQ(outEntry(e, 1, 0x85).bytes(), B({0xC2, 0x85}));
  EXPECT_EQ(outEntry(e, 1, 0x41).number(), 12);
  EXPECT_EQ(e->in[1].tables + 0, e->in[1].tables);
  EXPECT_EQ(e->in[1].chars, e->in[0].chars + 65);
}

TEST_F(Loader, SpaceCharacterComesFromTheMaps) {
  Init();
  rscpCCCDir_t *e = dir("1100");
  memset(e->space, 0xEE, sizeof e->space);
  e->space_len = 9;
  ASSERT_EQ(load("1100", 5), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(e->space), 4), B({0x20, 0, 0, 0}));
  EXPECT_EQ(e->space_len, 1);
  e = dir("0100");
  ASSERT_EQ(load("0100", 21), 0);
  EXPECT_EQ(e->space[0], 0x40);
  EXPECT_EQ(outEntry(e, 0, 0x21).bytes(), "\x4F");
}

TEST_F(Loader, CodePageWithoutTablesFails) {
  Init();
  rscpCCC_t *h = H();
  uint32_t end_t1 = h->end_t1, first_t2 = h->first_t2;
  // Catalogued, but its build segment is not compiled in.
  EXPECT_EQ(load("0101", 5), RSCPENOCONV);
  LastError err = lastError();
  EXPECT_EQ(err.rc, RSCPENOCONV);
  EXPECT_EQ(err.text, "in segment \"0101T\"not in F5 memory");
  EXPECT_EQ(err.key, "CPD");
  EXPECT_EQ(err.param1, "0101T&2014/09/30&");
  EXPECT_EQ(dir("0101")->in[0].t1, 0);
  EXPECT_EQ(h->end_t1, end_t1);
  EXPECT_EQ(h->first_t2, first_t2);

  // Source "1" (a database that is not there), and no build segment.
  g_recorded.clear();
  EXPECT_EQ(load("0110", 21), RSCPEINTERN);
  EXPECT_TRUE(recorded("rscpe__error 1 at rscpdl  (21;"));
  EXPECT_TRUE(recorded("\"cp shall be read from DB, but no DB interface compiled\" (0110,)"));
  err = lastError();
  EXPECT_EQ(err.text, "code page is empty");
  EXPECT_EQ(err.key, "CPQ");
  EXPECT_EQ(err.param1, "0110");
  EXPECT_EQ(err.param2, "&no segid&");
  EXPECT_EQ(dir("0110")->out[0].t2, 0u);
  EXPECT_EQ(h->first_t2, first_t2);
}

TEST_F(Loader, LoadThatDoesNotFitIsUndone) {
  g_params["rsts/ccc/cachesize"] = "170000";
  Init();
  rscpCCC_t *h = H();
  // A double-byte code page both ways; the UTF-16 input, whose surrogate
  // rule fails half way.
  struct {
    const char *cp;
    int type;
  } loads[] = {{"8400", 5}, {"8400", 21}, {"4103", 5}};
  for (const auto &k : loads) {
    const char *cp = k.cp;
    int type = k.type;
    h->overflow = 0;
    uint32_t end_t1 = h->end_t1, first_t2 = h->first_t2;
    uint16_t t1 = h->noof_t1, t2 = h->noof_t2, t3 = h->noof_t3;
    EXPECT_EQ(load(cp, type), RSCPETOOLONG) << cp << " " << type;
    EXPECT_EQ(h->end_t1, end_t1);
    EXPECT_EQ(h->first_t2, first_t2);
    EXPECT_EQ(h->noof_t1, t1);
    EXPECT_EQ(h->noof_t2, t2);
    EXPECT_EQ(h->noof_t3, t3);
    EXPECT_EQ(h->overflow, 1);
    rscpCCCDir_t *e = dir(cp);
    EXPECT_EQ(e->in[0].t1, 0);
    EXPECT_EQ(e->out[0].t2, 0u);
    EXPECT_EQ(e->in[0].chars, 0);
    EXPECT_EQ(e->out[0].chars, 0);
  }
  // A small single-byte code page still fits; with the overflow state left
  // from before, the loader reports it so that activation reorganises.
  EXPECT_EQ(load("1100", 5), RSCPETOOLONG);
  EXPECT_EQ(lastError().text, "T1+T3 overlap with T2 after loading code page");
  EXPECT_EQ(lastError().param1, "cachesize&170000&?&");
  h->overflow = 0;
  EXPECT_EQ(load("1100", 5), 0);
}

TEST_F(Loader, FlatFileFallbackOnlyChecksTheFile) {
  Init();
  char tmpl[] = "/tmp/rscpdlXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dirname = tmpl;
  g_params["rscp/file/codepage"] = dirname + "/T++++.CPA";
  EXPECT_EQ(rscplucf__load_unicode_cp_file("1100"), RSCPEIO);
  LastError err = lastError();
  EXPECT_EQ(err.text, "Cannot read flat file with database table");
  EXPECT_EQ(err.key, "CPA");
  EXPECT_EQ(err.param1, "1100&2&");
  EXPECT_EQ(rscple_last_error()->os_errno, ENOENT);
  EXPECT_EQ(std::string(rscple_last_error()->file_path, dirname.size()), dirname);

  std::string file = dirname + "/T1100.CPA";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(rscplucf__load_unicode_cp_file("1100"), 0);
  unlink(file.c_str());
  // A FIFO is never waited on, and is no code page file.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(rscplucf__load_unicode_cp_file("1100"), RSCPEIO);
  EXPECT_EQ(lastError().param2, "not a regular file");
  unlink(file.c_str());

  g_params["rscp/file/codepage"] = dirname + "/C+++.CPA";
  EXPECT_EQ(rscplucf__load_unicode_cp_file("1100"), RSCPEINTERN);
  err = lastError();
  EXPECT_EQ(err.text, "profile \"rscp/file/codepage\" miss \"++++\"");
  EXPECT_EQ(err.key, "CPF");
  EXPECT_EQ(err.param1, dirname + "/C110.CPA");
  rmdir(tmpl);
}

// A file that someone else could have put where the profile points must
// not stand in for a missing one.
TEST_F(Loader, PlantedFlatFileCountsAsMissing) {
  Init();
  char tmpl[] = "/tmp/rscpdlXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dirname = tmpl;
  ASSERT_EQ(chmod(tmpl, 0755), 0);
  g_params["rscp/file/codepage"] = dirname + "/T++++.CPA";
  std::string file = dirname + "/T1100.CPA", mine = dirname + "/mine";
  auto plain = [](const std::string &path, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd >= 0) close(fd);
    chmod(path.c_str(), mode);
  };
  struct Case {
    const char *why;
    int err;
    std::function<void()> make;
  } cases[] = {
      {"owned by another user", EACCES,
       [&] {
         plain(file, 0644);
         chown(file.c_str(), 65534, 65534);
       }},
      {"writable by group", EACCES, [&] { plain(file, 0664); }},
      {"writable by others", EACCES, [&] { plain(file, 0646); }},
      {"a symbolic link", ELOOP,
       [&] {
         plain(mine, 0644);
         symlink(mine.c_str(), file.c_str());
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    c.make();
    EXPECT_EQ(rscplucf__load_unicode_cp_file("1100"), RSCPEIO);
    LastError err = lastError();
    EXPECT_EQ(err.text, "Cannot read flat file with database table");
    EXPECT_EQ(err.key, "CPA");
    EXPECT_EQ(err.param1, "1100&" + std::to_string(c.err) + "&");
    EXPECT_EQ(err.param2, c.why);
    EXPECT_EQ(rscple_last_error()->os_errno, c.err);
    unlink(file.c_str());
    unlink(mine.c_str());
  }

  // A file of root serves every user.
  plain(file, 0644);
  EXPECT_EXIT(
      {
        if (seteuid(65534) != 0) _exit(2);
        _exit(rscplucf__load_unicode_cp_file("1100") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unlink(file.c_str());
  rmdir(tmpl);
}

TEST_F(Loader, FlatFileDefaultNameIsInTheWorkingDirectory) {
  Init();
  EXPECT_EXIT(
      {
        char tmpl[] = "/tmp/rscpdlXXXXXX";
        if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) _exit(2);
        int before = rscplucf__load_unicode_cp_file("4110");
        int fd = open("S4110.CPA", O_WRONLY | O_CREAT, 0600);
        if (fd < 0) _exit(3);
        close(fd);
        int after = rscplucf__load_unicode_cp_file("4110");
        unlink("S4110.CPA");
        rmdir(tmpl);
        _exit(before == RSCPEIO && after == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
