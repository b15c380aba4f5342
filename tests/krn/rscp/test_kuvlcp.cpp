// Text environment: system values from the profile, the getters, switching
// with its allowed-code-page check and locale calls, testing and assessing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/krn/rscp/kuvlcp_testutil.h"

using namespace kuvlcp_test;
using rscpmc_test::g_syslog;
using rscpmc_test::syslogCount;

namespace {

using TextEnv = TextEnvTest;

// The first four characters of the process code page as a string, so they compare directly with
// the four-character literals below.
std::string processCp() { return field(GetProcessCodePageU(), 4); }

TEST_F(TextEnv, ApplicationServerCodePageFromProfile) {
  // Each case gives a profile value, the code page expected afterwards and whether a format
  // message is expected on stderr. A rejected value leaves the 1100 that was set just before.
  // "41023" keeps its first four characters without a message. The "no value" text counts as no
  // value and is also silent.
  struct Case {
    const char *value;
    const char *cp;
    bool message;
  } cases[] = {{"4110", "4110", false},
               {"41", "1100", true},
               {"41023", "4102", false},
               {"41x0", "1100", true},
               {"kuvparam.c: no value", "1100", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // Putting 1100 back before each case makes a rejected value show as 1100 rather than as the
    // previous case's result.
    SetProcessCodePageFromProfile("1100");
    setenv("install_codepage_appl_server", c.value, 1);
    // The format error is printed, not returned: init still gives 0, so stderr is the only place
    // the message can be seen.
    testing::internal::CaptureStderr();
    EXPECT_EQ(kuvi1lcl_init1_lang_cp_loc(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(processCp(), c.cp);
    // The status record's copy has to agree with the getter.
    EXPECT_EQ(field(zcsa.process_code_page, 4), c.cp);
    std::string msg = std::string("Profile parameter 'install/codepage/appl_server' value '") + c.value +
                      "' format error.\n";
    EXPECT_EQ(err, c.message ? msg : "");
  }
}

TEST_F(TextEnv, SystemValuesAndLanguageGetters) {
  // Without zcsa_system_language, init leaves the system language blank and ctype at "C". The
  // getters then answer RSCPENOOBJ but still hand back 'E'.
  kuvi1lcl_init1_lang_cp_loc();
  char l = 0;
  EXPECT_EQ(zcsa.system_language, ' ');
  EXPECT_STREQ(zcsa.locale_ctype, "C");
  EXPECT_EQ(rscpGetASLang(&l), RSCPENOOBJ);
  EXPECT_EQ(l, 'E');
  EXPECT_EQ(rscpGet2ndLang(&l), RSCPENOOBJ);
  EXPECT_EQ(l, 'E');

  struct Case {
    const char *system, *second;
    char as, second_out;
  } cases[] = {{"E", nullptr, 'E', 'D'}, {"D", nullptr, 'D', 'E'}, {"F", "I", 'F', 'I'}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.system);
    setenv("zcsa_system_language", c.system, 1);
    if (c.second) setenv("zcsa_second_language", c.second, 1);
    else unsetenv("zcsa_second_language");
    setenv("ivra_locale_ctype", "de_DE.ISO-8859-1", 1);
    kuvi1lcl_init1_lang_cp_loc();
    EXPECT_EQ(rscpGetASLang(&l), 0);
    EXPECT_EQ(l, c.as);
    EXPECT_EQ(rscpGet2ndLang(&l), 0);
    EXPECT_EQ(l, c.second_out);
    EXPECT_STREQ(zcsa.locale_ctype, "de_DE.ISO-8859-1");
  }
  // A null status record pointer falls back.
  zcsaptr = nullptr;
  // Even with no record, the output character is filled with 'E'.
  EXPECT_EQ(rscpGetASLang(&l), RSCPENOOBJ);
  EXPECT_EQ(l, 'E');
}

TEST_F(TextEnv, UnsetKeysAndCodePagesFallBack) {
  // F is chosen so that the fallback is told apart from the 'E' default.
  zcsa.system_language = 'F';
  // Both NUL and blank count as an unset using language.
  for (char key : {'\0', ' '}) {
    ztta.using_language = key;
    char l = 0;
    EXPECT_EQ(rscpGetUserUsingLang(&l), RSCPENOOBJ);
    EXPECT_EQ(l, 'F');  // the system language, the login language being unreachable
  }
  // From here the user area is attached, so the login fields become reachable.
  ztta.user_area = &spau;
  spau.login_language = 'J';
  char l = 0;
  EXPECT_EQ(rscpGetUserLoginLang(&l), 0);
  EXPECT_EQ(l, 'J');

  // Four '0's, four blanks or four NULs count as unset and fall back. " 0 0" mixes blanks and
  // zeros and counts as set.
  struct Case {
    std::string cp;
    bool set;
  } cases[] = {{"0000", false}, {"    ", false}, {std::string(4, '\0'), false}, {" 0 0", true}, {"4110", true}};
  for (const Case &c : cases) {
    memcpy(ztta.using_code_page, c.cp.data(), 4);
    char cp[4];
    EXPECT_EQ(rscpGetUserUsingCodePage(cp), c.set ? 0 : RSCPENOOBJ);
    EXPECT_EQ(field(cp, 4), c.set ? c.cp : "1100");  // else the process code page
  }
  // Once a login code page exists, an unset using code page falls back to it instead of the
  // process code page, though the result is still RSCPENOOBJ.
  memcpy(spau.login_code_page, "8000", 4);
  memcpy(ztta.using_code_page, "0000", 4);
  char cp[4];
  EXPECT_EQ(rscpGetUserUsingCodePage(cp), RSCPENOOBJ);
  EXPECT_EQ(field(cp, 4), "8000");

  // A front code page of "0000" counts as unset, and a null output buffer is answered with
  // RSCPENOOBJ.
  memcpy(spa.front_code_page, "0000", 4);
  EXPECT_EQ(rscpGetUserFrontCodePage(cp), RSCPENOOBJ);
  memcpy(spa.front_code_page, "1401", 4);
  EXPECT_EQ(rscpGetUserFrontCodePage(cp), 0);
  EXPECT_EQ(field(cp, 4), "1401");
  EXPECT_EQ(rscpGetUserFrontCodePage(nullptr), RSCPENOOBJ);
}

TEST_F(TextEnv, LoginLanguageListIsEnglishOnly) {
  char list[8];
  // A length of zero cannot hold even one key. With room for four, the list is 'E' padded with
  // blanks, and the result is still RSCPENOOBJ.
  EXPECT_EQ(rscpGetLangEnglishOnly(list, 0), RSCPETOOLONG);
  EXPECT_EQ(rscpGetASLoginLangList(list, 4), RSCPENOOBJ);
  EXPECT_EQ(field(list, 4), "E   ");
  // Only 'E' is a login language; D, blank and NUL are not.
  for (char key : {'E', 'D', ' ', '\0'}) {
    char k = key;
    EXPECT_EQ(rscpIsLangASLogin(&k), key == 'E' ? 1 : 0) << key;
  }
}

int g_callbacks = 0;
std::string g_callback_locale;
// Counts the calls and keeps the locale of the last one. The fixed 5 shows up as the result of
// kuvcpan_ivra_sysinfo_now.
int countCallback(const char *locale) {
  ++g_callbacks;
  g_callback_locale = locale;
  return 5;
}

TEST_F(TextEnv, SetSwitchesRecordAndProcessLocale) {
  g_callbacks = 0;
  // Installing calls the callback once at once and passes its result through, so after one switch
  // the count is 2.
  EXPECT_EQ(kuvcpan_ivra_sysinfo_now(countCallback), 5);
  char lang = 'D';
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "4110", "4103", "de_DE.UTF-8"), 0);
  EXPECT_EQ(ztta.using_language, 'D');
  EXPECT_EQ(field(ztta.using_code_page, 4), "4110");
  EXPECT_EQ(field(ztta.locale_code_page, 4), "4103");
  EXPECT_STREQ(ztta.locale_name, "de_DE.UTF-8");
  EXPECT_EQ(g_callbacks, 2);
  EXPECT_EQ(g_callback_locale, "de_DE.UTF-8");
  // A switch sets LC_COLLATE, then LC_CTYPE, and then forces LC_NUMERIC back to "C".
  ASSERT_EQ(g_locale_calls.size(), 3u);
  EXPECT_EQ(g_locale_calls[0].category, LC_COLLATE);
  EXPECT_EQ(g_locale_calls[1].category, LC_CTYPE);
  EXPECT_EQ(g_locale_calls[2].category, LC_NUMERIC);
  EXPECT_EQ(g_locale_calls[2].locale, "C");
  EXPECT_EQ(h_rscpslts_ctype_set, 1u);
  EXPECT_EQ(h_rscpslcs_collate_set, 1u);

  // The same request is now in force: the test sees it and assess does nothing.
  TEXTENV_DESCR d{};
  strcpy(d.language, "D");
  strcpy(d.code_page, "4110");
  strcpy(d.locale, "de_DE.UTF-8");
  // 1 means the request matches what is in force; both ctype and collate are found right.
  EXPECT_EQ(kuv1tlcl_test_lang_cp_loc(&d), 1);
  EXPECT_EQ(h_rscpsltr_ctype_right, 1u);
  EXPECT_EQ(h_rscpslcr_collate_right, 1u);
  size_t calls = g_locale_calls.size();
  // Assessing a request that is already in force returns 0 and adds no second LC_CTYPE set.
  EXPECT_EQ(kuv1alcl_assess_lang_cp_loc(&d), 0);
  EXPECT_EQ(localeSets(LC_CTYPE), 1);
  EXPECT_GT(g_locale_calls.size(), calls);  // queries only
  // The process locale moved behind the record's back: the test says so.
  g_locale_now[LC_CTYPE] = "C";
  EXPECT_EQ(kuv1tlcl_test_lang_cp_loc(&d), 0);
  EXPECT_EQ(h_rscpsltw_ctype_wrong, 1u);

  // Refused by setlocale: 1, and the record keeps the old values.
  g_locale_refused.insert("xx_XX");
  lang = 'F';
  // setlocale refuses the name, so the switch gives 1. The language and locale name stay those of
  // the German switch.
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "1100", "1100", "xx_XX"), 1);
  EXPECT_EQ(ztta.using_language, 'D');
  EXPECT_STREQ(ztta.locale_name, "de_DE.UTF-8");
  // Uninstalling the callback keeps later tests from counting into g_callbacks.
  kuvcpan_ivra_sysinfo_now(nullptr);
}

TEST_F(TextEnv, BadArgumentsAndLocaleNamesChangeNothing) {
  char lang = 'D';
  memcpy(ztta.using_code_page, "1100", 4);
  ztta.using_language = 'E';
  // An empty code page, a null locale code page and an empty locale name are each answered with 2.
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "", "1100", "C"), 2);
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "1100", nullptr, "C"), 2);
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "1100", "1100", ""), 2);
  // 256 characters is one too many; 255 passes further down.
  std::string longName(256, 'a');
  // A leading "..", a slash, a blank or a semicolon makes the name unusable. Each is refused with
  // 1 before any setlocale call, as the scan of g_locale_calls shows.
  for (const std::string &bad : {std::string("../x"), std::string("de/DE"), longName, std::string("de DE"),
                                 std::string("de;DE")}) {
    EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "4110", "4110", bad.c_str()), 1) << bad;
    for (const auto &c : g_locale_calls) EXPECT_NE(c.locale, bad);
  }
  // None of the refused calls touched the record.
  EXPECT_EQ(ztta.using_language, 'E');
  EXPECT_EQ(field(ztta.using_code_page, 4), "1100");
  EXPECT_TRUE(g_locale_calls.empty());
  // 255 characters are still a name.
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "4110", "4110", std::string(255, 'a').c_str()), 0);

  // Without locales only the record changes.
  h_rscp_locales = 0;
  g_locale_calls.clear();
  g_callbacks = 0;
  // Installing the callback calls it once, so the count is zeroed again and only calls made by the
  // switch would count.
  kuvcpan_ivra_sysinfo_now(countCallback);
  g_callbacks = 0;
  lang = 'J';
  // With locales off, a null locale name is accepted.
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "8000", "8000", nullptr), 0);
  EXPECT_EQ(ztta.using_language, 'J');
  EXPECT_EQ(localeSets(LC_CTYPE), 0);
  EXPECT_EQ(localeSets(LC_COLLATE), 0);
  EXPECT_EQ(g_callbacks, 0);
  // Locales are switched back on for the tests that follow.
  h_rscp_locales = 1;
}

int g_checks = 0;
// Counts only the entries for rscpcpa_codepage_allowed and ignores the other arguments.
void countChecks(const char *func, int, const void *, int, void *) {
  if (strcmp(func, "rscpcpa_codepage_allowed") == 0) ++g_checks;
}

TEST_F(TextEnv, AllowedCodePageCheck) {
  // Installs switch bytes with only the second one set, together with the counting trace function.
  unsigned char switches[4] = {0, 1, 0, 0};
  rscpSetHook_rstrswbptr(switches);
  rscpSetHook_rstrwcf__(countChecks);
  char lang = 'D';
  // Without a cache every code page is accepted.
  g_checks = 0;
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "9999", "9999", "C"), 0);
  EXPECT_EQ(g_checks, 1);

  // After rscpi_init, the allowed list is the database code pages given to SetDbCps.
  ASSERT_EQ(rscpi_init(-1), 0);
  SetDbCps({"1100", "4110"});
  g_checks = 0;
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "4110", "4110", "C"), 0);
  EXPECT_EQ(g_checks, 1);
  g_checks = 0;
  g_locale_calls.clear();
  // 8000 is not in the list: the result is 4, six checks are traced, no locale call is made, and
  // the record keeps 4110.
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "8000", "8000", "C"), 4);
  EXPECT_EQ(g_checks, 6);
  EXPECT_TRUE(g_locale_calls.empty());
  EXPECT_EQ(field(ztta.using_code_page, 4), "4110");
  EXPECT_EQ(syslogCount("CPK"), 0);  // the list stayed the same

  // No allowed code pages at all: one "list empty" entry per ten minutes.
  SetDbCps({});
  g_syslog.clear();
  // Four refused switches at different stamps produce only two CPL entries.
  for (const char *stamp : {"2026121416020000", "2026121416020500", "2026121416090000", "2026121416100000"}) {
    g_stamp = stamp;
    EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "8000", "8000", "C"), 4);
  }
  EXPECT_EQ(syslogCount("CPL"), 2);
  ASSERT_FALSE(g_syslog.empty());
  EXPECT_EQ(g_syslog[0].key, "CPL");
  // The entry joins language, code page and reason with '&', then 25 blanks and the module tag.
  EXPECT_EQ(g_syslog[0].text, std::string("D&8000&code page list empty&") + std::string(25, ' ') + "kuvlcp   2 ");
  EXPECT_EQ(syslogCount("CPK"), 4 * 5);  // a list this short never counts as stable
  // Removing both hooks lets the other tests run without the trace.
  rscpSetHook_rstrswbptr(nullptr);
  rscpSetHook_rstrwcf__(nullptr);
}

TEST_F(TextEnv, InitialisationPutsTheSystemValuesInForce) {
  setenv("zcsa_system_language", "D", 1);
  setenv("install_codepage_appl_server", "4110", 1);
  setenv("ivra_locale_ctype", "C.UTF-8", 1);
  EXPECT_EQ(kuvi1lcl_init1_lang_cp_loc(), 0);
  // After init1 alone, all three bits differ: 1, 2 and 4.
  EXPECT_EQ(kuvtlcl_test_lang_cp_loc(), 1 | 2 | 4);
  EXPECT_EQ(kuvi2lcl_init2_lang_cp_loc(), 0);
  EXPECT_EQ(kuvtlcl_test_lang_cp_loc(), 0);
  // init3 puts the ctype locale into force for the process.
  EXPECT_EQ(kuvi3lcl_init3_lang_cp_loc(), 0);
  EXPECT_EQ(g_locale_now[LC_CTYPE], "C.UTF-8");
  char l, cp[5], loc[256], front[5];
  EXPECT_EQ(kuvclcl_cur_lang_cp_loc(&l, cp, loc, front), 0);
  EXPECT_EQ(l, 'D');
  EXPECT_STREQ(cp, "4110");
  EXPECT_STREQ(loc, "C.UTF-8");
  EXPECT_STREQ(front, "");

  char j = 'J';
  kuvslcl_set_lang_cp_loc(&j, "8000", "8000", "C");
  EXPECT_EQ(kuvtlcl_test_lang_cp_loc(), 1 | 2 | 4);
  // Putting back only the language clears bit 1 and leaves 2 and 4, so bit 1 follows the language.
  kuvsl__set_lang_only(&l);
  EXPECT_EQ(kuvtlcl_test_lang_cp_loc(), 2 | 4);
  EXPECT_EQ(kuvrlcl_reinit_lang_cp_loc(), 0);
  EXPECT_EQ(kuvtlcl_test_lang_cp_loc(), 0);

  // The current using code page becomes both the login and the saved code page.
  SaveCodePageAfterLogin();
  EXPECT_EQ(field(spau.login_code_page, 4), "4110");
  EXPECT_EQ(field(spau.saved_code_page, 4), "4110");
}

TEST_F(TextEnv, Switches) {
  // skip_all "1" turns off both collation and the individual locale. Any other set value except
  // "0" turns off only collation. ignore_errors is off only for "0", so "no" still leaves it on.
  struct Case {
    const char *skip_all, *ignore;
    int collate, individual, ignore_out;
  } cases[] = {{nullptr, nullptr, 1, 1, 1}, {"0", "0", 1, 1, 0}, {"1", "1", 0, 0, 1}, {"x", "no", 0, 1, 1}};
  for (const Case &c : cases) {
    // Clears the values read before, since each switch is read once and kept.
    kuvlcp__reset_for_test();
    if (c.skip_all) setenv("ivra_set_textenv_skip_all", c.skip_all, 1);
    else unsetenv("ivra_set_textenv_skip_all");
    if (c.ignore) setenv("ivra_set_textenv_ignore_errors", c.ignore, 1);
    else unsetenv("ivra_set_textenv_ignore_errors");
    EXPECT_EQ(kuvsac_set_any_collate(), c.collate);
    EXPECT_EQ(kuvsil_set_individual_locale(), c.individual);
    EXPECT_EQ(kuvitee_ignore_textenv_errors(), c.ignore_out);
    // Kept for the life of the process.
    setenv("ivra_set_textenv_skip_all", "7", 1);
    EXPECT_EQ(kuvsac_set_any_collate(), c.collate);
  }
  // Without collation only LC_CTYPE is set.
  kuvlcp__reset_for_test();
  setenv("ivra_set_textenv_skip_all", "1", 1);
  char lang = 'E';
  // With collation skipped, the switch sets LC_CTYPE but not LC_COLLATE.
  EXPECT_EQ(kuvslcl_set_lang_cp_loc(&lang, "1100", "1100", "C"), 0);
  EXPECT_EQ(localeSets(LC_COLLATE), 0);
  EXPECT_EQ(localeSets(LC_CTYPE), 1);
}

std::vector<std::string> g_trace;
// Keeps each trace line as a string.
void trace1(const char *text, int len) { g_trace.emplace_back(text, len); }

TEST_F(TextEnv, IgnoredErrorsAreReportedThinned) {
  rscpst_set_trace(trace1, 1);
  g_locale_refused.insert("xx_XX");
  TEXTENV_DESCR d{};
  strcpy(d.language, "D");
  strcpy(d.code_page, "1100");
  strcpy(d.locale, "xx_XX");
  g_syslog.clear();
  g_trace.clear();
  // Each of thirty failing assessments returns 1, yet only some are reported: the counts carried
  // are 1 to 7 and then 28.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(kuv1alcl_assess_lang_cp_loc(&d), 1);
  std::vector<std::string> counts;
  for (const auto &e : g_syslog)
    if (e.key == "CPM") {
      // Trailing blanks are cut. The count sits between the 13-character prefix and the last
      // character.
      std::string t = e.text.substr(0, e.text.find_last_not_of(' ') + 1);
      EXPECT_EQ(t.substr(0, 13), "D&1100&xx_XX&");
      counts.push_back(t.substr(13, t.size() - 14));
    }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "28"}));
  int ignoredLines = 0;
  for (const auto &t : g_trace) ignoredLines += t.find("TEXTENV IVRA error ignored") != std::string::npos;
  // Each syslog report comes with one trace line, eight in all.
  EXPECT_EQ(ignoredLines, 8);

  // Errors not ignored are returned without a report.
  kuvlcp__reset_for_test();
  setenv("ivra_set_textenv_ignore_errors", "0", 1);
  g_syslog.clear();
  EXPECT_EQ(kuv1alcl_assess_lang_cp_loc(&d), 1);
  EXPECT_EQ(syslogCount("CPM"), 0);
  // Removes the trace function so later tests are not traced.
  rscpst_set_trace(nullptr, 1);
}

}  // namespace
