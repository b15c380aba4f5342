// Code page migration support: the answer of database code pages and
// languages, its copy in the cache, the settings-table answers and the
// repair of a cut multi-byte character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscplang.h"
#include "krn/rscp/rscploca.h"
#include "flat/rscpf1.h"
#include "krn/rscp/rscpmc2.h"
#include "krn/rscp/rscpmi.h"
#include "krn/rscp/rscpmm.h"
#include "krn/rscp/rscpstat.h"
#include "tests/krn/rscp/kuvlcp_testutil.h"
#include "tests/support/exports.h"

using namespace kuvlcp_test;
using rscpmc_test::lastError;

namespace {

int g_db_calls = 0;
std::vector<std::string> g_db_cps;
// Installed with SetDBCodePageFromRSCP as the database code page provider. It counts each call in
// g_db_calls and always reports the full size of g_db_cps in *count, even when that exceeds
// capacity. In that case it copies nothing and returns RSCPETOOLONG, so a caller can see how much
// room it needed.
int dbCodePages(KUV_UC (*cps)[4], int capacity, int *count) {
  g_db_calls++;
  *count = static_cast<int>(g_db_cps.size());
  if (*count > capacity) return RSCPETOOLONG;
  for (int i = 0; i < *count; i++) memcpy(cps[i], g_db_cps[i].data(), 4);
  return 0;
}

std::vector<std::string> g_out;
void writer(const char *text, int len) { g_out.emplace_back(text, len); }
bool wrote(const std::string &l) {
  for (const auto &x : g_out)
    if (x == l) return true;
  return false;
}

// Holds one result of GetDBMigrateCodePagesLangs9. The -1 defaults for rc and both counts show
// when the call never wrote them.
struct Answer {
  int rc = -1;
  std::string def;
  std::vector<std::string> cps;
  std::vector<rscpMigLang_t> map;
  int cps_count = -1, map_count = -1;
};

// Each test starts with the installed languages D, J and E, a TCP0C file giving 1100 to D and E
// and 8000 to J, system language J, and a database offering 1100, 8000 and 4103.
class Migration : public TextEnvTest {
 protected:
  void SetUp() override {
    TextEnvTest::SetUp();
    g_db_calls = 0;
    g_db_cps = {"1100", "8000", "4103"};
    g_out.clear();
    setenv("zcsa_installed_languages", "DJE", 1);
    WriteFile("TCP0C.DAT",
              "\tTCP0C\nLinux\tD\tXX\t-\t1100\t-\tC\nLinux\tE\tXX\t-\t1100\t-\tC\nLinux\tJ\tXX\t-\t8000\t-\tC.UTF-8\n");
    zcsa.system_language = 'J';
    // The cache has to be up before SetDBCodePageFromRSCP runs, because initialisation installs
    // its own provider and would replace dbCodePages if the order were reversed.
    ASSERT_EQ(rscpi_init(-1), 0);
    // After the cache is up (it installs its own provider); the code pages
    // the selection may use.
    SetDBCodePageFromRSCP(dbCodePages);
    SetDbCps({"1100", "8000", "4103"});
  }
  // Fills def with '?' first, so bytes the call leaves untouched stay visible. Afterwards it
  // copies back at most the capacity of each buffer, even when the reported count is larger, so a
  // count above capacity never reads past the local arrays.
  Answer ask(int mode, int map_capacity = 256, int cps_capacity = 30) {
    Answer a;
    KUV_UC cps[30][4];
    rscpMigLang_t map[257];
    char def[4] = {'?', '?', '?', '?'};
    a.rc = GetDBMigrateCodePagesLangs9(def, cps, cps_capacity, &a.cps_count, map, map_capacity, &a.map_count,
                                        writer, mode);
    a.def.assign(def, 4);
    for (int i = 0; i < a.cps_count && i < cps_capacity; i++) a.cps.emplace_back(reinterpret_cast<char *>(cps[i]), 4);
    for (int i = 0; i < a.map_count && i < map_capacity; i++) a.map.push_back(map[i]);
    return a;
  }
  // Renders each map entry as language:sources:cp_index plus a trailing space. For example,
  // "J:8:1" is J with source 8, pointing at cps[1], which is "8000".
  static std::string entries(const Answer &a) {
    std::string s;
    for (const auto &e : a.map) s += std::string(1, e.language) + ":" + std::to_string(e.sources) + ":" +
                                     std::to_string(e.cp_index) + " ";
    return s;
  }
};

// A map capacity of 257 is refused before any work is done. Both counts are reset to 0, a CPG
// error is recorded, the one-entry map buffer is never written and the provider is never called.
TEST_F(Migration, TooLargeMapIsRefused) {
  int cps_count = 99, map_count = 99;
  KUV_UC cps[4][4];
  rscpMigLang_t map[1];
  EXPECT_EQ(GetDBMigrateCodePagesLangs9(nullptr, cps, 4, &cps_count, map, 257, &map_count, writer, 1), RSCPEINVAL);
  EXPECT_EQ(cps_count, 0);
  EXPECT_EQ(map_count, 0);
  EXPECT_EQ(lastError().text, "Too large language map");
  EXPECT_EQ(lastError().key, "CPG");
  EXPECT_EQ(g_db_calls, 0);
}

TEST_F(Migration, AnswerFromThePossibleLanguagesAndCachedAfterwards) {
  Answer a = ask(1);
  ASSERT_EQ(a.rc, 0);
  // The code pages come back in the provider's order.
  EXPECT_EQ(a.cps, (std::vector<std::string>{"1100", "8000", "4103"}));
  // Only the possible-language list is available here: source 8 each.
  EXPECT_EQ(entries(a), "D:8:0 J:8:1 E:8:0 ");
  EXPECT_EQ(a.def, "8000") << "the database language J";
  EXPECT_TRUE(wrote("GetDBMigrateCodePagesLangs uses TCP0D, TCPDB, TCP0C."));
  EXPECT_EQ(g_db_calls, 1);
  // The second call hands out the stored answer.
  g_out.clear();
  Answer b = ask(1);
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(g_db_calls, 1);
  EXPECT_TRUE(g_out.empty());
  EXPECT_EQ(b.cps, a.cps);
  EXPECT_EQ(entries(b), entries(a));
  EXPECT_EQ(b.def, a.def);
  // A smaller map copies that many and reports all.
  Answer c = ask(1, 2);
  // The reported count stays 3, the full map, even though only two entries fit and were copied.
  EXPECT_EQ(c.map_count, 3);
  EXPECT_EQ(entries(c), "D:8:0 J:8:1 ");
  // The status report shows the stored answer.
  g_out.clear();
  rscpcs_cache_status(RSCPCS_LANG_MAP, writer, 0);
  EXPECT_TRUE(wrote("| DBMCPL_n_cached      TRUE"));
  EXPECT_TRUE(wrote("|   n_defCP       8000"));
  EXPECT_TRUE(wrote("|    1 : J ->   1  (\"8000\")                   POSS          "));
  EXPECT_TRUE(wrote("| DBMCPL_m_cached     FALSE"));
  // A new generation computes again.
  ASSERT_EQ(rscpict3_invalidate_convert_tables("test", 4, -1), 0);
  ask(1);
  EXPECT_EQ(g_db_calls, 2);
}

TEST_F(Migration, LanguageWithoutMapEntryTakesWhatSelectionWouldGive) {
  KUV_UC probe[4];
  // Checked while the language map still has its entry for J.
  ASSERT_EQ(rscpGetCodePageForLanguage('J', probe, nullptr), 0);
  H()->lang_map['J' - 32][0] = 0;  // the map no longer knows J
  g_locale_calls.clear();
  Answer a = ask(1);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(entries(a), "D:8:0 J:8:1 E:8:0 ");
  EXPECT_FALSE(wrote("GetDBMigrateCodePagesLangs setting any locale.")) << "J was worked out as a selection";
  // Every locale call recorded while J was worked out is a query, never a switch.
  for (const auto &c : g_locale_calls) EXPECT_EQ(c.locale, "<query>") << "never switched";
  // A code page the database does not have: index -1, and with the database
  // language that leaves the user's code page as default.
  g_db_cps = {"1100", "4103"};
  // Without the stored answer, mode 1 reads the shorter provider list. In it, J's code page 8000
  // is absent, which gives index -1, and the default falls back to ztta.using_code_page, "1160".
  H()->migration[0] = 0;  // the stored answer of mode 1 is gone
  memcpy(ztta.using_code_page, "1160", 4);
  Answer b = ask(1);
  EXPECT_EQ(entries(b), "D:8:0 J:8:-1 E:8:0 ");
  EXPECT_EQ(b.def, "1160");
}

// Mode 0 first asks the UMGCCTL switch, which prints its no-database note on stderr, then computes
// as mode 1 does. The result is stored under mode 1, so the later ask(1) makes no second provider
// call.
TEST_F(Migration, ModeZeroAsksTheSwitchAndWorksAsModeOne) {
  testing::internal::CaptureStderr();
  Answer a = ask(0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.rc, 0);
  EXPECT_NE(err.find("rscpumgGetW9transSw: If there is no database, then there is no table UMGCCTL.\n"),
            std::string::npos);
  EXPECT_TRUE(wrote("GetDBMigrateCodePagesLangs uses TCP0D, TCPDB, TCP0C."));
  Answer b = ask(1);
  EXPECT_EQ(g_db_calls, 1) << "stored as the answer of mode 1";
  EXPECT_EQ(entries(b), entries(a));
}

// Mode 2 writes its migration-table report through the writer. Every count is 0 without a
// database, and the default stays the user's code page 1160.
TEST_F(Migration, ModeTwoReadsTheMigrationTables) {
  memcpy(ztta.using_code_page, "1160", 4);
  testing::internal::CaptureStderr();
  Answer a = ask(2);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.def, "1160");
  for (const char *l : {"GetDBMigrateCodePagesLangs: reading UMGLANGCP, UMGLNOCP:", "  matches           :  0",
                        "  language re-mapped:  0", "  languages added   :  0", "  code pages added  :  0",
                        "  language ambiguous:  0", "  languages removed :  0", "no DB => no UMGCCTL",
                        "  rscpumgGetFallBackCP -> 8192"})
    EXPECT_TRUE(wrote(l)) << l;
  ask(2);
  EXPECT_EQ(g_db_calls, 1);
  ask(1);
  // Modes 1 and 2 keep separate stored answers, so asking mode 1 after mode 2 calls the provider
  // again.
  EXPECT_EQ(g_db_calls, 2) << "each mode has its own answer";
}

TEST_F(Migration, FailedQueriesAreRecorded) {
  // Forty code pages exceed the thirty-entry buffer passed by ask. The provider refuses, and
  // GetDBMigrateCodePagesLangs9 turns that into RSCPEINVAL with both counts at 0 and the
  // provider's return code in the error text.
  g_db_cps.assign(40, "1100");
  Answer a = ask(1);
  EXPECT_EQ(a.rc, RSCPEINVAL);
  EXPECT_EQ(a.cps_count, 0);
  EXPECT_EQ(a.map_count, 0);
  EXPECT_EQ(lastError().text, "GetDBCodePages returned 32");
  EXPECT_EQ(lastError().param1, "GetDBCodePages returned 32");
  // The shorter variants hand the same answer on.
  g_db_cps = {"1100", "8000"};
  KUV_UC cps[4][4];
  rscpMigLang_t map[8];
  int nc = 0, nm = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetDBMigrateCodePagesLangs(cps, 4, &nc, map, 8, &nm), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(nc, 2);
  // Three map entries, one for each installed language D, J and E.
  EXPECT_EQ(nm, 3);
  // A null writer is accepted by the variant that takes one.
  EXPECT_EQ(GetDBMigrateCodePagesLangs8(cps, 4, &nc, map, 8, &nm, nullptr, 1), 0);
  EXPECT_EQ(GetDBMigrateCodePagesLangs7(cps, 4, &nc, map, 8, &nm, nullptr), 0);
}

TEST_F(Migration, SettingsTablesAnswerThatThereIsNoDatabase) {
  memcpy(ztta.using_code_page, "1160", 4);
  struct Expect {
    int rc;
    int location;
    const char *text;
    const char *param;
  };
  // The top entry is the most recent one, at index count-1. The index is capped at RSCPE_STACK
  // when more errors were recorded than the stack can hold. Every settings call here must record a
  // CQB error from module rscploca with its own location number.
  auto check = [](int rc, const Expect &e) {
    EXPECT_EQ(rc, e.rc) << e.text;
    rscpErrInfo_t *rec = rscple_last_error();
    ASSERT_GT(rec->count, 0);
    const rscpErrEntry_t &top = rec->entry[(rec->count > RSCPE_STACK ? RSCPE_STACK : rec->count) - 1];
    EXPECT_EQ(top.location, e.location) << e.text;
    EXPECT_EQ(lastError().text, e.text);
    EXPECT_EQ(lastError().key, "CQB");
    EXPECT_EQ(lastError().param1, e.param);
    EXPECT_EQ(std::string(top.module, 8), "rscploca");
  };
  g_out.clear();
  check(rscpLoadUmgCctlCacheW(writer), {RSCPEODATA, 2, "no DB => no UMGCCTL", "UMGCCTL"});
  EXPECT_EQ(g_out, std::vector<std::string>{"no DB => no UMGCCTL"});
  int count = 0;
  check(rscpGetUmgCctlLine(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count),
        {RSCPENOOBJ, 3, "no DB => no UMGCCTL", "UMGCCTL"});
  // The line count is set to 1 even though the call fails.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(rscpGetUmgCctlNoofCP(), 0);
  EXPECT_EQ(rscpUmgCctlCPToMCObj(nullptr, &count, 0), 0);
  EXPECT_EQ(rscpUmgCctlCPToCPList(nullptr, &count, 0), 0);
  g_out.clear();
  rscpUmgCctlStatistic(writer);
  EXPECT_EQ(g_out, (std::vector<std::string>{"As there is no database connect included in this module,",
                                             "  the cache for UMGCCTL is empty."}));
  char cp[4];
  int sw = 0;
  testing::internal::CaptureStderr();
  // The fallback code page comes back as the user's code page 1160, alongside the error.
  check(rscpumgGetFallBackCP(cp), {RSCPEODATA, 12, "no DB => no UMGSETTING(S)", "UMGSETTING(S)"});
  EXPECT_EQ(std::string(cp, 4), "1160");
  check(rscpumgGetW9transSw(&sw), {RSCPEODATA, 13, "no DB => no UMGSETTING(S)", "UMGSETTING(S)"});
  // Without a database the switch is reported as 1. The same holds for the export switch below.
  EXPECT_EQ(sw, 1);
  sw = 0;
  check(rscpumgGetExportToSw(&sw), {RSCPEODATA, 14, "no DB => no UMGSETTING(S)", "UMGSETTING(S)"});
  EXPECT_EQ(sw, 1);
  // Each of the three settings calls prints exactly one note on stderr, in call order.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rscpumgGetFallBackCP: If there is no database, then there is no table UMGCCTL.\n"
            "rscpumgGetW9transSw: If there is no database, then there is no table UMGCCTL.\n"
            "rscpumgGetExportToSw: If there is no database, then there is no table UMGCCTL.\n");
  unsigned char flag = 0, like = 9, undecided = 9;
  EXPECT_EQ(rscpGetCPForImportFrom(cp, &flag), 0);
  EXPECT_EQ(std::string(cp, 4), "1160");
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(rscpIsCPLikeSystemCP("1100", &like, &undecided), 0);
  EXPECT_EQ(like, 0);
  EXPECT_EQ(undecided, 1);
  // For both an equal and a differing pair, the import-from answer matches rscpWouldRfcConvert.
  // The differing pair gives a nonzero answer.
  EXPECT_EQ(rscpConvInImportFrom("1100", "1100", nullptr), rscpWouldRfcConvert("1100", "1100"));
  EXPECT_EQ(rscpConvInImportFrom("1100", "0120", nullptr), rscpWouldRfcConvert("1100", "0120"));
  EXPECT_NE(rscpConvInImportFrom("1100", "0120", nullptr), 0);
}

TEST_F(Migration, CutMultiByteCharacterAtTheEnd) {
  const struct {
    const char *cp;
    std::string text;
    int count;
    std::string after;
  } cases[] = {
      {"8000", "AB\x82", 1, "AB#"},
      {"8000", "AB\x82\xa0", 0, "AB\x82\xa0"},
      {"8000", "\x82\xa0\x82", 1, "\x82\xa0#"},
      {"8000", "ABC", 0, "ABC"},
      {"8000", "\xa0\x82", 1, "\xa0#"},  // a one-byte katakana before the cut lead byte
      {"1100", "AB\xe4", 0, "AB\xe4"},
      {"4110", "A\xe2\x82", 2, "A##"},
      {"4110", "A\xe2\x82\xac", 0, "A\xe2\x82\xac"},
  };
  // Each case sets the user's code page, then repairs the buffer in place. A trailing cut
  // character becomes one '#' per remaining byte. For example, a two-byte cut of a three-byte
  // UTF-8 character under 4110 gives "##" and a count of 2. The single-byte 1100 leaves everything
  // alone.
  for (const auto &c : cases) {
    memcpy(ztta.using_code_page, c.cp, 4);
    std::string t = c.text;
    int count = -1;
    EXPECT_EQ(rscpUcnSubstBrokenDBC(reinterpret_cast<unsigned char *>(t.data()), static_cast<int>(t.size()), '#',
                                    &count),
              0)
        << c.cp;
    EXPECT_EQ(count, c.count) << c.cp << " " << c.text;
    EXPECT_EQ(t, c.after) << c.cp;
  }
  int count = -1;
  // A length of 0 reads nothing and sets the count to 0. A negative length is accepted with null
  // text and a null count pointer.
  EXPECT_EQ(rscpUcnSubstBrokenDBC(nullptr, 0, '#', &count), 0) << "reads nothing";
  EXPECT_EQ(count, 0);
  EXPECT_EQ(rscpUcnSubstBrokenDBC(nullptr, -5, '#', nullptr), 0);
  memcpy(ztta.using_code_page, "9999", 4);
  unsigned char t[2] = {'A', 0x82};
  // An unknown code page makes the call return 1 instead of 0.
  EXPECT_EQ(rscpUcnSubstBrokenDBC(t, 2, '#', &count), 1) << "no such code page";
}

TEST(MigrationExport, CallsAreExported) {
  kuvtest::ExpectExports({"GetDBMigrateCodePagesLangs9", "GetDBMigrateCodePagesLangs8", "GetDBMigrateCodePagesLangs7",
                          "GetDBMigrateCodePagesLangs", "rscpLoadUmgCctlCacheW", "rscpumgGetFallBackCP",
                          "rscpUcnSubstBrokenDBC", "rscpConvInImportFrom"},
                         {"rscpwsl__would_select"});
}

} // namespace
