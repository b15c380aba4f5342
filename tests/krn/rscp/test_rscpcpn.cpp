// Code page names: the name tables both ways, Windows numbers, the choice
// for a browser and the name cache across reorganisations.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "krn/rscp/rscpcpn.h"
#include "krn/rscp/rscpf5.h"
#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpmc_testutil.h"
#include "tests/support/exports.h"

using namespace rscpmc_test;

namespace {

// Each test starts from the CacheTest set-up and then requires rscpi_init(-1) to succeed, so the
// name functions run with the library initialised.
class Names : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
};

// The four bytes are pre-filled with 'x' so that any byte rscpCPFromName leaves unwritten shows up
// in the result. All four bytes are returned because cp has no terminator. A negative len is
// passed through unchanged, and rc receives the return code only when a pointer is given.
std::string cpOf(const char *name, int len = -1, int *rc = nullptr) {
  char cp[4];
  memset(cp, 'x', 4);
  int r = rscpCPFromName(cp, name, len);
  if (rc != nullptr) *rc = r;
  return std::string(cp, 4);
}

// HTTP and MIME names come from the same table, so both functions must agree with it. A code page
// may fill several rows, and only its first row decides the name returned. Every catalogue code
// page outside the table must give an empty name with return code 0.
TEST_F(Names, EveryTableRowAndNoOtherCodePage) {
  const struct {
    const rscpF5Name_t *table;
    int rows;
    int (*fn)(char *, const char *);
  } tables[] = {{F5_TCP00A_HTTP, 55, rscpHttpNameOfCP},
                {F5_TCP00A_HTTP, 55, rscpMimeNameOfCP},
                {F5_TCP00A_JAVA, 45, rscpJavaNameOfCP}};
  for (const auto &t : tables) {
    std::set<std::string> named;
    int rows = 0;
    // The walk ends at the row whose name is null; rows counts every row, duplicates included, and
    // is checked against the expected size.
    for (const rscpF5Name_t *row = t.table; row->name != nullptr; row++, rows++) {
      std::string cp(row->cp, 4);
      char name[RSCPCPN_NAME_MAX + 1];
      memset(name, 'x', sizeof name);
      ASSERT_EQ(t.fn(name, row->cp), 0);
      // insert(...).second is true only the first time a code page is met, so later rows of the
      // same code page are not compared.
      if (named.insert(cp).second) { EXPECT_STREQ(name, row->name) << cp << ": the first row names it"; }
    }
    EXPECT_EQ(rows, t.rows);
    // Every other code page of the catalogue has no name.
    for (const unsigned char *row = F5_TCP00contents; row[0] != ' '; row += RSCPF5_CP_RAW) {
      std::string cp(reinterpret_cast<const char *>(row), 4);
      if (named.count(cp) != 0) continue;
      char name[RSCPCPN_NAME_MAX + 1];
      memset(name, 'x', sizeof name);
      EXPECT_EQ(t.fn(name, cp.c_str()), 0);
      EXPECT_STREQ(name, "") << cp;
    }
  }
  // Spot checks: "0100" has no HTTP name, "6100" gets the generated "x-kuv-6100", and the Java
  // name of "1100" is "ISO8859_1".
  char name[RSCPCPN_NAME_MAX + 1];
  rscpHttpNameOfCP(name, "0100");
  EXPECT_STREQ(name, "");
  rscpHttpNameOfCP(name, "6100");
  EXPECT_STREQ(name, "x-kuv-6100");
  rscpJavaNameOfCP(name, "1100");
  EXPECT_STREQ(name, "ISO8859_1");
}

// The accepted spellings differ in case and in '-', '_' or no separator. Text after a space is
// ignored ("utf-8 xyz" gives "4110"). An explicit length cuts the name: 11 bytes of
// "iso-8859-15trailing" leave "iso-8859-15", which gives "1164".
TEST_F(Names, CodePageOfAName) {
  const struct {
    const char *name;
    int len;
    const char *cp;
  } cases[] = {
      {"UTF-8", -1, "4110"},        {"utf_8", -1, "4110"},      {"utf8", -1, "4110"},
      {"ISO-8859-1", -1, "1100"},   {"iso8859_1", -1, "1100"},  {"Shift_JIS", -1, "8000"},
      {"Big5-HKSCS", -1, "8340"},   {"iso-8859-8-i", -1, "1800"}, {"utf-8 xyz", -1, "4110"},
      {"windows-1252", -1, "1160"}, {"UTF-16LE", -1, "4103"},   {"euc-kr", -1, "8500"},
      {"big5", -1, "8300"},         {"gbk", -1, "8400"},        {"iso-8859-15trailing", 11, "1164"},
      {"koi8-r", -1, "1510"},       {"US-ASCII", -1, "1101"},   {"ibm500", -1, "0120"},
  };
  for (const auto &c : cases) {
    int rc = -1;
    // Only the failure messages use this copy, cut to len when len is not negative; cpOf gets the
    // original pointer and length.
    std::string name = c.len < 0 ? c.name : std::string(c.name, c.len);
    EXPECT_EQ(cpOf(c.name, c.len, &rc), c.cp) << name;
    EXPECT_EQ(rc, 0) << name;
  }
}

// An unknown name writes "0000" and returns RSCPENOOBJ. The recorded error has its own code
// RSCPEODATA, key CP3, the name as first parameter and "&F5-mem&" as second. A leading space or an
// unlisted ISO number is enough to miss.
TEST_F(Names, UnknownNamesAreRecorded) {
  const char *unknown[] = {"utf-16", "", " utf-8", "latin1", "-", "iso-8859-99"};
  for (const char *n : unknown) {
    // The error is cleared first, so lastError reports this lookup alone.
    rscpce_clear_error();
    int rc = 0;
    EXPECT_EQ(cpOf(n, -1, &rc), "0000") << n;
    EXPECT_EQ(rc, RSCPENOOBJ) << n;
    LastError e = lastError();
    EXPECT_EQ(e.rc, RSCPEODATA);
    EXPECT_EQ(e.text, "Name of code page not in static mem.");
    EXPECT_EQ(e.key, "CP3");
    EXPECT_EQ(e.param1, std::string(n));
    EXPECT_EQ(e.param2, "&F5-mem&");
  }
  // Longer than any row: never found, even when its start is a name.
  std::string long_name = "utf-8" + std::string(80, ' ');
  int rc = 0;
  EXPECT_EQ(cpOf(long_name.c_str(), -1, &rc), "0000");
  EXPECT_EQ(rc, RSCPENOOBJ);
}

// Each Windows number must map to its code page with return code 0; 65001 gives "4110", the same
// code page the names give for UTF-8.
TEST_F(Names, WindowsNumbers) {
  const struct {
    unsigned ms;
    const char *cp;
  } cases[] = {{874, "8604"},  {932, "8000"},  {936, "8400"},  {949, "8500"},  {950, "8300"},
               {1250, "1404"}, {1251, "1504"}, {1252, "1160"}, {1253, "1704"}, {1254, "1614"},
               {1255, "1804"}, {1256, "8704"}, {1257, "1904"}, {65001, "4110"}};
  for (const auto &c : cases) {
    char cp[4];
    EXPECT_EQ(rscpCPFromMS(cp, c.ms), 0) << c.ms;
    EXPECT_EQ(std::string(cp, 4), c.cp) << c.ms;
  }
  char cp[4];
  rscpce_clear_error();
  // Unlike rscpCPFromName, rscpCPFromMS returns RSCPEODATA itself for an unknown number (437
  // here). It still writes "0000" and records the number as text with "&rscpcpn&".
  EXPECT_EQ(rscpCPFromMS(cp, 437), RSCPEODATA);
  EXPECT_EQ(std::string(cp, 4), "0000");
  LastError e = lastError();
  EXPECT_EQ(e.text, "Windows code page number not in TCP00A or static mem.");
  EXPECT_EQ(e.key, "CP3");
  EXPECT_EQ(e.param1, "437");
  EXPECT_EQ(e.param2, "&rscpcpn&");
}

// size is the room for the name including its terminator. "iso-8859-1" has 10 characters, so 11 is
// enough, while 10 falls back to "utf-8"/"4110" with return code 32. The error parameter reads
// "<name length>&<&<size>&", for example "10&<&10&". When even "utf-8" (5 characters) does not
// fit, as with 5 or 3, nothing is written and the text names "utf-8". "6100", "4103", "4102" and
// "0100" are answered with "utf-8" without an error.
TEST_F(Names, ChoiceForABrowser) {
  const struct {
    const char *cp;
    int size;
    int rc;
    const char *name;  // null: nothing written
    const char *cp_out;
    const char *param;  // of the recorded error, or null
  } cases[] = {
      {"1100", 20, 0, "iso-8859-1", "1100", nullptr},
      {"1100", 11, 0, "iso-8859-1", "1100", nullptr},
      {"1100", 10, 32, "utf-8", "4110", "10&<&10&"},
      {"1100", 5, 32, nullptr, nullptr, "5&<&5&"},
      {"6100", 20, 0, "utf-8", "4110", nullptr},
      {"4103", 20, 0, "utf-8", "4110", nullptr},
      {"4102", 20, 0, "utf-8", "4110", nullptr},
      {"0100", 20, 0, "utf-8", "4110", nullptr},
      {"0100", 3, 32, nullptr, nullptr, "5&<&3&"},
      {"8000", 20, 0, "shift_jis", "8000", nullptr},
  };
  for (const auto &c : cases) {
    // The '?' fill makes untouched output visible for the cases that must write nothing.
    char cp[4] = {'?', '?', '?', '?'};
    char name[32];
    memset(name, '?', sizeof name);
    rscpce_clear_error();
    EXPECT_EQ(rscpGetCPForBrowser(cp, name, c.size, c.cp), c.rc) << c.cp << " " << c.size;
    if (c.name != nullptr) {
      EXPECT_STREQ(name, c.name) << c.cp << " " << c.size;
      EXPECT_EQ(std::string(cp, 4), c.cp_out);
    } else {
      EXPECT_EQ(name[0], '?');
      EXPECT_EQ(std::string(cp, 4), "????");
    }
    if (c.param != nullptr) {
      LastError e = lastError();
      EXPECT_EQ(e.rc, RSCPETOOLONG);
      EXPECT_EQ(e.key, "F12");
      EXPECT_EQ(e.param1, c.param);
      EXPECT_EQ(e.text, c.name == nullptr ? "param too short for \"utf-8\"" : "param too short for HTTP name");
    }
  }
}

// len counts bytes, and a trailing NUL inside len is accepted ("utf-8\0", 6). A parameter after
// ';' and a cut name ("utf-" from len 4) both give return code 128 with "0000" written.
TEST_F(Names, NameFromABrowser) {
  const struct {
    const char *name;
    int len;
    int rc;
    const char *cp;
  } cases[] = {{"utf-8", 5, 0, "4110"},  {"utf-8", -1, 0, "4110"}, {"utf-8\0", 6, 0, "4110"},
               {"UTF-8", 5, 0, "4110"},  {"utf-8;q=1", 9, 128, "0000"}, {"iso-8859-1", 10, 0, "1100"},
               {"utf-8", 4, 128, "0000"}, {"EUC-JP", -1, 0, "8100"}};
  for (const auto &c : cases) {
    char cp[4];
    EXPECT_EQ(rscpGetCPFromBrowser(cp, c.name, c.len), c.rc) << c.name << " " << c.len;
    EXPECT_EQ(std::string(cp, 4), c.cp) << c.name << " " << c.len;
  }
}

// After a reorganisation the cache is filled again; lookups go on working
// with the same answers.
TEST_F(Names, RefillsAfterAReorganisation) {
  // These lookups fill the cache of the current generation before the reorganisation.
  EXPECT_EQ(cpOf("utf8"), "4110");
  EXPECT_EQ(cpOf("ShiftJIS"), "8000");
  // Invalidating the convert tables and running the reorganisation must change the reorganisation
  // version, which starts a new cache generation.
  int before = rscpgrv__get_reorg_version();
  ASSERT_EQ(rscpict3_invalidate_convert_tables("test", 4, -1), 0);
  ASSERT_EQ(rscpnr__need_reorg(0, -1), 0);
  ASSERT_NE(rscpgrv__get_reorg_version(), before);
  // The table layer is told to re-read when the cache is filled; a browser's
  // plain "utf-8" does not get that far, its upper-case form does.
  h_rscp_some_stderr = 1;
  testing::internal::CaptureStderr();
  char cp[4];
  EXPECT_EQ(rscpGetCPFromBrowser(cp, "utf-8", 5), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(rscpGetCPFromBrowser(cp, "UTF-8", 5), 0);
  EXPECT_EQ(std::string(cp, 4), "4110");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("table TCP00A"), std::string::npos);
  testing::internal::CaptureStderr();
  // Further lookups after the refill must not read TCP00A again within the same generation.
  EXPECT_EQ(cpOf("utf8"), "4110");
  EXPECT_EQ(cpOf("iso-8859-2"), "1401");
  h_rscp_some_stderr = 0;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("table TCP00A"), std::string::npos) << "filled once per generation";
  // Without a cache the names work too.
  rscpf_finish(-1);
  EXPECT_EQ(cpOf("utf-16be"), "4102");
}

TEST(NamesExport, CallsAreExported) {
  // The first list must be exported from the library; the second list, of names that must stay
  // hidden, is empty.
  kuvtest::ExpectExports({"rscpHttpNameOfCP", "rscpMimeNameOfCP", "rscpJavaNameOfCP", "rscpCPFromName",
                          "rscpCPFromHttp", "rscpCPFromMS", "rscpGetCPForBrowser", "rscpGetCPFromBrowser"},
                         {});
}

} // namespace
