// Cache queries: database code pages, legacy and formatting code page,
// settings, languages and ISO-2022 patterns.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscpmi.h"
#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

// Collects what the layer writes at trace level 2. Each entry is built from the given length,
// because the text is not read as terminated.
std::vector<std::string> g_trace2;
void captureTrace2(const char *text, int len) { g_trace2.emplace_back(text, static_cast<size_t>(len)); }

// Casts a literal to the KUV_UC pointer the queries take; they read four characters from it.
const KUV_UC *U(const char *s) { return reinterpret_cast<const KUV_UC *>(s); }

class Queries : public CacheTest {
 protected:
  // Installs the level-2 trace and a wait hook that returns 0 at once. TearDown removes both, so
  // later fixtures start with neither.
  void SetUp() override {
    CacheTest::SetUp();
    g_trace2.clear();
    rscpst_set_trace(captureTrace2, 2);
    rscpSetHook_WaitBefClearCCCC([](int) { return 0; });
  }
  void TearDown() override {
    CacheTest::TearDown();
    rscpst_set_trace(nullptr, 2);
    rscpSetHook_WaitBefClearCCCC(nullptr);
  }
  // Writes straight into the cache behind the loader's back. Nothing bounds the list, so callers
  // pass at most what db_cps holds. An empty list sets the count to 0.
  static void SetDbCps(std::initializer_list<const char *> cps) {
    int i = 0;
    for (const char *cp : cps) memcpy(H()->db_cps[i++], cp, 4);
    H()->db_cp_count = static_cast<uint16_t>(i);
  }
};

TEST_F(Queries, CodePageAllowed) {
  // Room for fifty four-character entries, the closing '.' and the terminator.
  char list[4 * 50 + 2];
  // Before initialisation the answer is RSCPEBUSY with error CP6, and the list holds only ".".
  EXPECT_EQ(rscpcpa_codepage_allowed(U("1100"), list, -1), RSCPEBUSY);
  EXPECT_STREQ(list, ".");
  EXPECT_EQ(lastError().text, "Shared mem CCC not yet initialized");
  EXPECT_EQ(lastError().key, "CP6");

  ASSERT_EQ(rscpi_init(-1), 0);
  SetDbCps({});
  EXPECT_EQ(rscpcpa_codepage_allowed(U("1100"), list, -1), RSCPEBADO);
  EXPECT_STREQ(list, ".");

  SetDbCps({"1100", "4110", "4103"});
  // The list receives the entries in front of the match. For 4103 that is "11004110."; for 1100,
  // the first entry, it is only ".". For 8000, which is not held, the answer is RSCPENOOBJ, error
  // CP3 carries the code page, and all three entries come back.
  EXPECT_EQ(rscpcpa_codepage_allowed(U("4103"), list, -1), 0);
  EXPECT_STREQ(list, "11004110.");
  EXPECT_EQ(rscpcpa_codepage_allowed(U("1100"), list, -1), 0);
  EXPECT_STREQ(list, ".");
  EXPECT_EQ(rscpcpa_codepage_allowed(U("8000"), list, -1), RSCPENOOBJ);
  EXPECT_STREQ(list, "110041104103.");
  EXPECT_EQ(lastError().key, "CP3");
  EXPECT_EQ(lastError().param1, "8000");
  EXPECT_EQ(rscpcpa_codepage_allowed(U("8000"), nullptr, -1), RSCPENOOBJ) << "the list is optional";
  // Three different database code pages count as mixed; with one left (see the next test) the
  // answer is 0.
  EXPECT_EQ(kuvcpm_codepages_mixed(), 1);
}

TEST_F(Queries, DatabaseCodePagesByCapacity) {
  KUV_UC cps[5][4];
  int count = 9;
  // The count is set to 0 even when the cache is not there.
  EXPECT_EQ(rscpGetDBCodePages(cps, 5, &count), RSCPEBUSY);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(rscpi_init(-1), 0);
  SetDbCps({"1100", "4110", "4103", "8000", "8300"});
  // Capacity 2 against 5 held gives RSCPETOOLONG. The first two entries are still copied and the
  // count is 2, and error CP8 names the full count, "5 code pages". Capacity 0 copies nothing.
  EXPECT_EQ(rscpGetDBCodePages(cps, 2, &count), RSCPETOOLONG);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(cps), 8), "11004110");
  EXPECT_EQ(lastError().key, "CP8");
  EXPECT_EQ(lastError().param1, "5 code pages");
  EXPECT_EQ(rscpGetDBCodePages(cps, 0, &count), RSCPETOOLONG);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(rscpGetDBCodePages(cps, 5, &count), 0);
  EXPECT_EQ(count, 5);
  SetDbCps({"1100"});
  EXPECT_EQ(kuvcpm_codepages_mixed(), 0);
}

// Each refreshing query notices a pending reorganisation on its first call
// and after every change of generation.
TEST_F(Queries, RefreshingQueriesRunTheReorganisation) {
  ASSERT_EQ(rscpi_init(-1), 0);
  KUV_UC cps[2][4];
  int count, v;
  char list[202];
  const std::vector<std::pair<const char *, std::function<void()>>> queries = {
      {"allowed", [&] { rscpcpa_codepage_allowed(U("1100"), list, -1); }},
      {"db code pages", [&] { rscpGetDBCodePages(cps, 2, &count); }},
      {"mixed", [] { kuvcpm_codepages_mixed(); }},
      {"legacy", [] { rscpGetLegacyCodePage(); }},
      {"formatting", [] { rscpGetFormattingCodePage(); }},
      {"utf8 gui", [&] { rscpuga_utf8_gui_allowed(&v); }},
      {"rtl", [&] { rscpuga_rtl_in_ltr_allowed(&v); }},
      {"bidi", [&] { rscpbcf_bidi_ctrl_filter(&v); }},
      {"indic", [&] { rscppin_print_indic_digits(&v); }},
      {"cfont", [&] { rscpccv_cfont_cache_version(&v); }},
  };
  for (const auto &[name, query] : queries) {
    // Invalidating marks a reorganisation as pending. The query that follows must carry it out
    // exactly once: reorg_done becomes 1 and noof_reorgs grows by one.
    ASSERT_EQ(rscpict3_invalidate_convert_tables(name, -1, -1), 0);
    int reorgs = H()->noof_reorgs;
    query();
    EXPECT_EQ(H()->reorg_done, 1) << name;
    EXPECT_EQ(H()->noof_reorgs, reorgs + 1) << name;
  }
}

// Without a cache every query still answers something. UTF-8 GUI gives RSCPETOOLONG with 0 and
// error F44. The legacy code page falls back to 1100 and writes one trace line. The formatting
// code page is 4000, mixed is 0, the language is 'E' with RSCPENOOBJ, and no ISO-2022 pattern is
// found.
TEST_F(Queries, WithoutCacheTheyAnswerDefaults) {
  int v = 7;
  EXPECT_EQ(rscpuga_utf8_gui_allowed(&v), RSCPETOOLONG);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(lastError().text, "Still no shm for CCC");
  EXPECT_EQ(lastError().key, "F44");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rscpGetLegacyCodePage()), 4), "1100");
  ASSERT_EQ(g_trace2.size(), 1u);
  EXPECT_EQ(g_trace2[0], "rscpGetLegacyCodePage: CP 1100 fallback due to uninitialized CCC cache.\n");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rscpGetFormattingCodePage()), 4), "4000");
  EXPECT_EQ(kuvcpm_codepages_mixed(), 0);
  KUV_UC lang = 0;
  EXPECT_EQ(rscpGetDBLang(&lang), RSCPENOOBJ);
  EXPECT_EQ(lang, 'E');
  EXPECT_EQ(get2022IxBySi(3, "\x1B(B"), -1);
}

TEST_F(Queries, SettingsAndCodePages) {
  ASSERT_EQ(rscpi_init(-1), 0);
  H()->utf8gui = 3;
  H()->cfont_cache_version = 12;
  int v = -1;
  EXPECT_EQ(rscpuga_utf8_gui_allowed(&v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(rscpccv_cfont_cache_version(&v), 0);
  EXPECT_EQ(v, 12);
  // Once initialised, the formatting code page is 4102, against 4000 without a cache.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rscpGetFormattingCodePage()), 4), "4102");
  // A blank legacy code page reads as 1100, the same default as without a cache.
  memset(H()->legacy_cp, ' ', 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rscpGetLegacyCodePage()), 4), "1100");
  memcpy(H()->legacy_cp, "1160", 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rscpGetLegacyCodePage()), 4), "1160");
  H()->def_language = 'D';
  KUV_UC lang = 0;
  EXPECT_EQ(rscpGetDBLang(&lang), 0);
  EXPECT_EQ(lang, 'D');
}

TEST_F(Queries, Languages) {
  ASSERT_EQ(rscpi_init(-1), 0);
  // Without built lists: English only.
  KUV_UC field[4];
  EXPECT_EQ(rscpGetPossibleLangList(field, 3), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(field), 3), "E  ");
  EXPECT_EQ(rscpIsLangPossible('E'), 1);
  EXPECT_EQ(rscpIsLangPossible('D'), 0);

  uint32_t pos = 0;
  char *p = nullptr;
  // The list is placed in the cache's storage, which returns its position. inst_langs carries that
  // position and a length: 5 covers "DEF" plus two blanks, and 6 reaches the 'J'.
  ASSERT_EQ(rscpsc7__store_in_cache_7("DEF  J", 6, &pos, &p), 0);
  H()->inst_langs = {2, pos, 5};  // "DEF" and two blanks
  EXPECT_EQ(rscpGetPossibleLangListLen(), 5);
  // A list of five fits into three places, because only trailing blanks are cut.
  EXPECT_EQ(rscpGetPossibleLangList(field, 3), 0) << "only blanks were cut";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(field), 3), "DEF");
  H()->inst_langs = {2, pos, 6};
  EXPECT_EQ(rscpIsLangPossible('F'), 1);
  // The scan stops at the first blank, so the 'J' after the two blanks is never possible.
  EXPECT_EQ(rscpIsLangPossible('J'), 0) << "behind a blank";
  ASSERT_EQ(rscpsc7__store_in_cache_7("DEFJ", 4, &pos, &p), 0);
  H()->inst_langs = {2, pos, 4};
  // "DEFJ" has four languages and no blank to cut, so it does not fit in three.
  EXPECT_EQ(rscpGetPossibleLangList(field, 3), RSCPETOOLONG);

  // Without logon languages the answer is RSCPENOOBJ, with 'E' padded by blanks to the field's
  // length.
  EXPECT_EQ(rscpGetSysLoginLangList(field, 4), RSCPENOOBJ);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(field), 4), "E   ");
  H()->logon_langs = {2, pos, 4};
  EXPECT_EQ(rscpGetSysLoginLangList(field, 3), RSCPETOOLONG);
  EXPECT_EQ(rscpGetSysLoginLangList(field, 4), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(field), 4), "DEFJ");
}

TEST_F(Queries, CodePageForALanguage) {
  ASSERT_EQ(rscpi_init(-1), 0);
  uint32_t pos = 0;
  char *p = nullptr;
  ASSERT_EQ(rscpsc7__store_in_cache_7("ja_JP.SJIS", 11, &pos, &p), 0);
  H()->mb_cp_count = 1;
  memcpy(H()->mb_cps[0], "8000", 4);
  // Entries are indexed by the language character minus 32. Bytes 4 to 7 hold the locale's
  // position in the cache. 'K' gets a locale but leaves its other bytes zero.
  uint8_t *j = H()->lang_map['J' - 32];
  j[0] = 1;
  j[1] = 1;
  memcpy(j + 4, &pos, 4);
  uint8_t *k = H()->lang_map['K' - 32];
  memcpy(k + 4, &pos, 4);  // a locale but no code page
  H()->lang_map_state = 2;

  KUV_UC cp[4];
  char locale[256];
  EXPECT_EQ(rscpGetMBCodePageForLanguage('J', cp, locale), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(cp), 4), "8000");
  EXPECT_STREQ(locale, "ja_JP.SJIS");
  // For 'K' the answer is RSCPETOOLONG with "no c.p. assigned", yet the locale is still copied
  // out.
  EXPECT_EQ(rscpiGetCodePageForLanguage('K', cp, locale, 2), RSCPETOOLONG);
  EXPECT_EQ(lastError().text, "langMBCPMap: no c.p. assigned");
  EXPECT_STREQ(locale, "ja_JP.SJIS") << "the locale is given all the same";
  // 0x10 lies below the table's first character, so it is refused as illegal and the locale comes
  // back empty.
  EXPECT_EQ(rscpGetCodePageForLanguage(0x10, cp, locale), RSCPETOOLONG);
  EXPECT_EQ(lastError().text, "langMBCPMap: illegal language");
  EXPECT_STREQ(locale, "");

  H()->lang_map_state = 0;
  // With lang_map_state back at 0 and a last argument of 1, the call reports itself as recursive
  // with RSCPEBUSY.
  EXPECT_EQ(rscpiGetMBCodePageForLanguage('J', cp, locale, 1), RSCPEBUSY);
  EXPECT_EQ(lastError().text, "rscpiGetMBCodePageForLanguage recursive");
}

TEST_F(Queries, Iso2022Patterns) {
  ASSERT_EQ(rscpi_init(-1), 0);
  // One pattern pair is registered; the lookups must find it again under one index.
  ASSERT_EQ(add2022(3, "\x1B$B", 3, "\x1B(B"), 0);
  int ix = get2022IxBy2022(3, "\x1B$B", 3, "\x1B(B");
  ASSERT_GE(ix, 0);
  EXPECT_EQ(get2022IxBySi(3, "\x1B(B"), get2022IxBySi(3, "\x1B(B"));
  EXPECT_GE(get2022IxBySi(3, "\x1B(B"), 0);
  EXPECT_EQ(get2022IxBy2022(3, "\x1B$A", 3, "\x1B(B"), -1);
  // A length of 40 is larger than a pattern can hold, so it matches nothing instead of being read
  // past its room.
  EXPECT_EQ(get2022IxBy2022(40, "\x1B$B", 3, "\x1B(B"), -1) << "no length beyond the pattern's room";
  int sl = 0, bl = 0;
  const char *s = nullptr, *b = nullptr;
  ASSERT_EQ(get2022ByIx(ix, &sl, &s, &bl, &b), 1);
  EXPECT_EQ(std::string(s, static_cast<size_t>(sl)), "\x1B$B");
  EXPECT_EQ(std::string(b, static_cast<size_t>(bl)), "\x1B(B");
  // Indexes 10 and -1 answer 0, and nothing is written through the pointers.
  EXPECT_EQ(get2022ByIx(10, &sl, &s, &bl, &b), 0);
  EXPECT_EQ(get2022ByIx(-1, &sl, &s, &bl, &b), 0);
}

// The database code pages of TCPDB.DAT reach the process code page layer
// through the cache's query.
class DbFile : public Queries {
 protected:
  // The same data-directory setup as TcpDb. The file holds two code pages, with a mode the reader
  // accepts.
  void SetUp() override {
    Queries::SetUp();
    char tmpl[] = "/tmp/rscpmiXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("RSCP_DATA_DIR", dir_.c_str(), 1);
    std::ofstream(dir_ + "/TCPDB.DAT") << "1100\n4110\n";
    chmod((dir_ + "/TCPDB.DAT").c_str(), 0644);
  }
  void TearDown() override {
    Queries::TearDown();
    unsetenv("RSCP_DATA_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(DbFile, ProcessLayerAsksTheCache) {
  ASSERT_EQ(rscpi_init(-1), 0);
  KUV_UC cps[3][4];
  int count = 0;
  EXPECT_EQ(GetDBCodePages(cps, 3, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(cps), 8), "11004110");
  // The CP8 key shows that the process layer passed the request on to rscpGetDBCodePages and left
  // its error in place.
  EXPECT_EQ(GetDBCodePages(cps, 1, &count), RSCPETOOLONG);
  EXPECT_EQ(lastError().key, "CP8") << "the cache's query answered";
}

}  // namespace
