// Code page and locale selection: the language map first, the locale table
// file next, the retry without the country, the remembered result and the
// key displays.
#include <gtest/gtest.h>

#include <string>

#include "krn/rscp/rscplang.h"
#include "tests/krn/rscp/kuvlcp_testutil.h"

using namespace kuvlcp_test;
using rscpmc_test::g_params;
using rscpmc_test::lastError;

namespace {

using Selection = TextEnvTest;

void InUse(char lang, const char *cp, const char *locale) {
  ztta.using_language = static_cast<KUV_UC>(lang);
  memcpy(ztta.using_code_page, cp, 4);
  strcpy(ztta.locale_name, locale);
}

// A language map entry as the processed languages leave it.
void MapEntry(rscpCCC_t *h, char key, const char *cp4, const char *locale) {
  int n = h->mb_cp_count;
  memcpy(h->mb_cps[n], cp4, 4);
  h->mb_cp_count = static_cast<uint16_t>(n + 1);
  uint32_t pos = (h->first_t7 - 64) & ~3u;
  h->first_t7 = pos;
  strcpy(reinterpret_cast<char *>(h) + pos, locale);
  uint8_t *e = h->lang_map[key - 32];
  e[0] = static_cast<uint8_t>(n + 1);
  e[1] = 2;
  memcpy(e + 4, &pos, 4);
  h->lang_map_state = 2;
  h->inst_langs.state = 2;
}

TEST_F(Selection, TableRowIsPutInForce) {
  WriteFile("TCP0C.DAT", "|TCP0C\n|Linux|D|DE|-|4110|-|de_DE.UTF-8|\n|Linux|J|JP|-|8000|-|ja_JP.SJIS|\n");
  InUse('E', "1100", "C");
  char d = 'D';
  EXPECT_EQ(rscpcls_codepage_and_locale_set(&d, 1, -1), 0);
  EXPECT_EQ(ztta.using_language, 'D');
  EXPECT_EQ(field(ztta.using_code_page, 4), "4110");
  EXPECT_STREQ(ztta.locale_name, "de_DE.UTF-8");
  EXPECT_EQ(g_locale_now[LC_CTYPE], "de_DE.UTF-8");

  // The login variant saves the code page in the user's record.
  char j = 'J';
  EXPECT_EQ(rscpcll_codepage_locale_login(&j, 1), 0);
  EXPECT_EQ(field(spau.login_code_page, 4), "8000");
  EXPECT_EQ(field(spau.saved_code_page, 4), "8000");
}

TEST_F(Selection, GetFallsBackWithoutTableAndMap) {
  char cp[5], loc[256];
  char d = 'D';
  for (int mode : {0, 1, 2}) {
    EXPECT_EQ(rscpclg__codepage_and_locale_get(&d, mode, cp, loc, -1, 0), 0);
    EXPECT_STREQ(cp, "0000");
    EXPECT_STREQ(loc, "C");
    EXPECT_EQ(lastError().key, "CQA");
    EXPECT_EQ(lastError().text, "Cannot read TCP0C file");
  }
  // Null outputs are allowed.
  EXPECT_EQ(rscpclg_codepage_and_locale_get(&d, 1, nullptr, nullptr, -1), 0);
}

TEST_F(Selection, CountryIsTriedFirstThenDropped) {
  WriteFile("TCP0C.DAT", "|TCP0C\n|Linux|D|AT|-|4110|-|de_AT|\n|Linux|D|DE|-|4103|-|de_DE|\n");
  ASSERT_EQ(rscpi_init(-1), 0);
  memcpy(H()->def_country, "DE ", 3);
  H()->lang_map_state = 2;
  char cp[5], loc[256];
  char d = 'D';
  rscpclg__codepage_and_locale_get(&d, 2, cp, loc, -1, 2);
  EXPECT_STREQ(loc, "de_AT");  // any country: the first row
  rscpclg__codepage_and_locale_get(&d, 1, cp, loc, -1, 2);
  EXPECT_STREQ(loc, "de_DE");
  EXPECT_STREQ(cp, "4103");

  // A refused locale for the country: the switch without it wins.
  SetDbCps({"1100", "4110", "4103"});
  g_locale_refused.insert("de_DE");
  InUse('E', "1100", "C");
  EXPECT_EQ(rscpcls__codepage_and_locale_set(&d, 1, -1, 2), 0);
  EXPECT_STREQ(ztta.locale_name, "de_AT");
  // Both refused: 128, the environment as it was.
  g_locale_refused.insert("de_AT");
  InUse('E', "1100", "C");
  EXPECT_EQ(rscpcls__codepage_and_locale_set(&d, 1, -1, 2), RSCPENOOBJ);
  EXPECT_EQ(lastError().key, "CPG");
  EXPECT_EQ(lastError().text, "setlocale() failed");
  EXPECT_EQ(lastError().param1, "D&4110&de_AT&4110&");
  EXPECT_EQ(ztta.using_language, 'E');
  EXPECT_STREQ(ztta.locale_name, "C");
}

TEST_F(Selection, MapEntryNeedsNoTable) {
  // A table that would say otherwise, were it read.
  WriteFile("TCP0C.DAT", "|TCP0C\n|Linux|D|DE|-|4103|-|de_DE|\n");
  ASSERT_EQ(rscpi_init(-1), 0);
  SetDbCps({"1100", "4110"});
  MapEntry(H(), 'D', "4110", "de_DE.UTF-8");
  InUse('E', "1100", "C");
  // Writable by others: an attempt to read it would say so on standard error.
  chmod((dir_ / "TCP0C.DAT").c_str(), 0666);
  char d = 'D';
  rscpce_clear_error();
  testing::internal::CaptureStderr();
  EXPECT_EQ(rscpcls_codepage_and_locale_set(&d, 0, -1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(field(ztta.using_code_page, 4), "4110");
  EXPECT_STREQ(ztta.locale_name, "de_DE.UTF-8");
  // The TCP09 step ran, recorded its error with the mask -1 and went on.
  EXPECT_EQ(lastError().key, "F12");
  EXPECT_EQ(lastError().text, "No database, no TCP09");
}

TEST_F(Selection, OldCacheAnswersTheRememberedResult) {
  g_params["rscp/rscploc/oldcache"] = "y";
  WriteFile("TCP0C.DAT", "|TCP0C\n|Linux|D|DE|-|4110|-|de_DE|\n");
  InUse('E', "1100", "C");
  char e = 'E', d = 'D';
  // The first call takes language, code page and result from the state in use.
  rscpe__error(RSCPENOOBJ, 'C', -1, "@(#) $Id: //krn/rscp/test.cpp#1 $", 1, 1, "some error", "XXX", nullptr, 0,
               nullptr, 0);
  EXPECT_EQ(rscpcls_codepage_and_locale_set(&e, 1, -1), 0);
  EXPECT_TRUE(g_locale_calls.empty());
  EXPECT_EQ(rscple_last_error()->count, 0);
  // Another language is switched; afterwards its code page differs from the
  // remembered one, so it is switched on every call.
  EXPECT_EQ(rscpcls_codepage_and_locale_set(&d, 1, -1), 0);
  int sets = localeSets(LC_CTYPE);
  EXPECT_EQ(sets, 1);
  EXPECT_EQ(rscpcls_codepage_and_locale_set(&d, 1, -1), 0);
  EXPECT_EQ(localeSets(LC_CTYPE), 2);

  // Without the switch nothing is remembered.
  rscploc__reset_for_test();
  g_params.erase("rscp/rscploc/oldcache");
  InUse('E', "1100", "C");
  g_locale_calls.clear();
  EXPECT_EQ(rscpcls_codepage_and_locale_set(&e, 1, -1), 0);
  EXPECT_EQ(localeSets(LC_CTYPE), 1);
}

TEST_F(Selection, KeyDisplays) {
  rscpTCP0C_t rec;
  memset(&rec, ' ', sizeof rec);
  memcpy(rec.os, "Linux", 5);
  rec.language = 'E';
  memcpy(rec.country, "DE", 2);
  EXPECT_STREQ(rscpk0c__show_key(&rec), "(Linux     ,E,DE ,        )");
  memcpy(rec.os, "ABCDEFGHIJKLMNOP", 16);
  EXPECT_STREQ(rscpk0c__show_key(&rec), "(ABCDEFGHIJKLMNOP,E,DE ,        )");
  EXPECT_STREQ(rscpk09__show_key("J8000"), "(J,8000)");
  EXPECT_EQ(rscps09__select_from_TCP09("J8000", -1), RSCPENOOBJ);
}

}  // namespace
