// Shared by the text environment tests: a recording setlocale hook, a fixed
// time stamp, fresh status records and profile parameters in the
// environment (which is where the text environment reads them).
#pragma once

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "krn/ivra/runt/yxcglob.h"
#include "krn/rscp/kuvlcp.h"
#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscploc.h"
#include "krn/rscp/rscpmc2.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

namespace kuvlcp_test {

// One entry per call to the hook, in call order.
struct LocaleCall {
  int category;
  std::string locale;  // "<query>" for a query
};
// Inline, so every test file that includes this header shares the same recording.
inline std::vector<LocaleCall> g_locale_calls;
inline std::map<int, std::string> g_locale_now;
inline std::set<std::string> g_locale_refused;

// A null locale is a query answered with the category's last accepted locale, or "C" if none;
// refused names are recorded but return null and leave the state as it was.
inline char *recordSetlocale(int category, const char *locale) {
  // The returned pointer points into this per-thread string and stays valid only until the next
  // call on the same thread.
  static thread_local std::string answer;
  if (locale == nullptr) {
    g_locale_calls.push_back({category, "<query>"});
    auto it = g_locale_now.find(category);
    answer = it == g_locale_now.end() ? "C" : it->second;
    return answer.data();
  }
  g_locale_calls.push_back({category, locale});
  if (g_locale_refused.count(locale) != 0) return nullptr;
  g_locale_now[category] = locale;
  answer = locale;
  return answer.data();
}
// Counts every setting call for the category, refused ones included.
inline int localeSets(int category) {
  int n = 0;
  for (const auto &c : g_locale_calls) n += c.category == category && c.locale != "<query>";
  return n;
}

inline std::string g_stamp = "2026121416020000";
// Copies exactly 16 characters with no terminator, so field16 must have room for 16.
inline char *fixedStamp(char *field16) {
  memcpy(field16, g_stamp.data(), 16);
  return field16;
}

// Unset in both SetUp and TearDown, so profile values one test sets never reach the next.
inline const char *kEnvParams[] = {"install_codepage_appl_server", "zcsa_system_language",
                                   "zcsa_second_language", "ivra_locale_ctype",
                                   "ivra_set_textenv_skip_all", "ivra_set_textenv_ignore_errors",
                                   "zcsa_installed_languages"};

inline std::string field(const char *p, size_t n) { return std::string(p, n); }

// The text environment over a fresh cache fixture: records zeroed and
// linked as the runtime leaves them, hooks installed, switches forgotten.
class TextEnvTest : public rscpmc_test::CacheTest {
 protected:
  // The base fixture comes first; the records are zeroed before their global pointers are linked
  // to them.
  void SetUp() override {
    CacheTest::SetUp();
    for (const char *p : kEnvParams) unsetenv(p);
    memset(&ztta, 0, sizeof ztta);
    memset(&zcsa, 0, sizeof zcsa);
    memset(&spa, 0, sizeof spa);
    memset(&spau, 0, sizeof spau);
    zttaptr = &ztta;
    zcsaptr = &zcsa;
    spauptr = &spau;
    spaptr = &spa;
    SetProcessCodePageFromProfile("1100");
    kuvlcp__reset_for_test();
    rscploc__reset_for_test();
    g_locale_calls.clear();
    g_locale_now.clear();
    g_locale_refused.clear();
    rscpSetHook_rstr_setlocale(recordSetlocale);
    rscpSetHook_rslgtstamp(fixedStamp);
    rscpSetHook_WaitBefClearCCCC([](int) { return 0; });
    h_rscp_locales = 1;
    // Process id and test name keep the directory unique when tests run in parallel; RSCP_DATA_DIR
    // points the code under test at it.
    dir_ = std::filesystem::temp_directory_path() /
           ("kuvlcp." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    setenv("RSCP_DATA_DIR", dir_.c_str(), 1);
  }
  // Undoes SetUp: parameters unset, hooks cleared, state reset and the directory removed before
  // the base fixture tears down.
  void TearDown() override {
    for (const char *p : kEnvParams) unsetenv(p);
    unsetenv("RSCP_DATA_DIR");
    rscpSetHook_rstr_setlocale(nullptr);
    rscpSetHook_rslgtstamp(nullptr);
    rscpSetHook_WaitBefClearCCCC(nullptr);
    kuvlcp__reset_for_test();
    rscploc__reset_for_test();
    SetProcessCodePageFromProfile("1100");
    std::filesystem::remove_all(dir_);
    CacheTest::TearDown();
  }
  void WriteFile(const std::string &name, const std::string &text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    // Sets 0644 explicitly so the umask does not decide the file's mode.
    chmod((dir_ / name).c_str(), 0644);
  }
  // Copies four characters per code page, without terminator, and sets the count to the number
  // given.
  void SetDbCps(std::initializer_list<const char *> cps) {
    int i = 0;
    for (const char *cp : cps) memcpy(H()->db_cps[i++], cp, 4);
    H()->db_cp_count = static_cast<uint16_t>(i);
  }
  std::filesystem::path dir_;
};

}  // namespace kuvlcp_test
