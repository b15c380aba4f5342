// The text environment with real locales: two are generated with localedef
// into a private directory, switched to for real, and found by the processed
// languages through a locale table naming them.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "krn/rscp/rscpmi.h"
#include "tests/krn/rscp/kuvlcp_testutil.h"

using namespace kuvlcp_test;

// glibc's newlocale keeps the search list it builds from LOCPATH; that is
// the C library's, not a leak of the layer.
extern "C" const char *__lsan_default_suppressions() { return "leak:__argz_add_sep\nleak:__argz_create_sep\n"; }

namespace {

std::filesystem::path g_locales;

class RealLocales : public TextEnvTest {
 protected:
  static void SetUpTestSuite() {
    g_locales = std::filesystem::temp_directory_path() / ("kuvlcp.locales." + std::to_string(getpid()));
    std::filesystem::create_directories(g_locales);
    std::string de = "localedef -i de_DE -f ISO-8859-1 " + (g_locales / "de_DE.ISO-8859-1").string() + " 2>/dev/null";
    // Shift JIS is not ASCII compatible: localedef warns and needs -c.
    std::string ja = "localedef -c -i ja_JP -f SHIFT_JIS " + (g_locales / "ja_JP.SJIS").string() + " 2>/dev/null";
    (void)system(de.c_str());
    (void)system(ja.c_str());
    setenv("LOCPATH", g_locales.c_str(), 1);
  }
  static void TearDownTestSuite() {
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(g_locales);
  }
  void SetUp() override {
    TextEnvTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(g_locales / "de_DE.ISO-8859-1"));
    ASSERT_TRUE(std::filesystem::exists(g_locales / "ja_JP.SJIS"));
    rscpSetHook_rstr_setlocale(nullptr);  // the real setlocale
    setlocale(LC_ALL, "C");
  }
};

TEST_F(RealLocales, SetPutsThemInForce) {
  char d = 'D', j = 'J';
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&d, "1100", "1100", "de_DE.ISO-8859-1"), 0);
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "de_DE.ISO-8859-1");
  EXPECT_STREQ(setlocale(LC_COLLATE, nullptr), "de_DE.ISO-8859-1");
  EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
  TEXTENV_DESCR req{};
  strcpy(req.language, "D");
  strcpy(req.code_page, "1100");
  strcpy(req.locale, "de_DE.ISO-8859-1");
  EXPECT_EQ(kuv1tlcl_test_lang_cp_loc(&req), 1);

  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&j, "8000", "8000", "ja_JP.SJIS"), 0);
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "ja_JP.SJIS");
  EXPECT_EQ(MB_CUR_MAX, 2u);
  EXPECT_EQ(kuv1tlcl_test_lang_cp_loc(&req), 0);

  // A locale that is not there: 1, and the environment stays.
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&d, "1100", "1100", "xx_XX.ISO-8859-1"), 1);
  EXPECT_EQ(ztta.using_language, 'J');
  EXPECT_STREQ(ztta.locale_name, "ja_JP.SJIS");
}

TEST_F(RealLocales, ProcessedLanguagesCarryThem) {
  WriteFile("TCP0C.DAT",
            "|TCP0C\n"
            "|Linux|D|DE|-|1100|-|de_DE.ISO-8859-1|\n"
            "|Linux|J|JP|-|8000|-|ja_JP.SJIS|\n"
            "|Linux|F|FR|-|1100|-|fr_FR.ISO-8859-1|\n");
  setenv("zcsa_installed_languages", "DJF", 1);
  ASSERT_EQ(rscpi_init(-1), 0);
  SetDbCps({"1100", "8000"});
  ASSERT_EQ(rscpiipl__init_inst_processed_lang(), 0);
  // F's locale is not installed: a switch would fail, so it is not processed.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(H()) + H()->inst_langs.pos, H()->inst_langs.len), "DJ");
  KUV_UC cp[4];
  char loc[256];
  EXPECT_EQ(rscpGetMBCodePageForLanguage('D', cp, loc), 0);
  EXPECT_EQ(field(cp, 4), "1100");
  EXPECT_STREQ(loc, "de_DE.ISO-8859-1");
  EXPECT_EQ(rscpGetMBCodePageForLanguage('J', cp, loc), 0);
  EXPECT_EQ(field(cp, 4), "8000");
  EXPECT_STREQ(loc, "ja_JP.SJIS");
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");

  // The selection then switches to them for real.
  char j = 'J';
  EXPECT_EQ(rscpcls_codepage_and_locale_set(&j, 1, -1), 0);
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "ja_JP.SJIS");
  EXPECT_EQ(field(ztta.using_code_page, 4), "8000");
}

}  // namespace
