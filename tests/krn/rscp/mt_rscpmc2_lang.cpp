// Building the processed languages leaves the process locale alone: another
// thread polling LC_CTYPE during the build never sees it change.
#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <string>
#include <thread>

#include "krn/rscp/rscplang.h"
#include "krn/rscp/rscpmi.h"
#include "tests/krn/rscp/kuvlcp_testutil.h"

using namespace kuvlcp_test;

namespace {

std::atomic<int> g_changes{0};
char *forwardSetlocale(int category, const char *locale) {
  if (locale != nullptr) g_changes.fetch_add(1);
  return setlocale(category, locale);
}

using ProcessedThreads = TextEnvTest;

TEST_F(ProcessedThreads, LocaleStaysDuringTheBuild) {
  rscpSetHook_rstr_setlocale(forwardSetlocale);
  ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
  std::string text = "|TCP0C\n";
  for (const char *k = rscpolk__old_language_keys(); *k != 0; ++k)
    text += std::string("|Linux|") + *k + "|XX|-|1100|-|C.UTF-8|\n";
  WriteFile("TCP0C.DAT", text);
  ASSERT_EQ(rscpi_init(-1), 0);

  std::atomic<bool> done{false};
  std::atomic<int> seen_other{0};
  std::atomic<int> polls{0};
  std::thread poller([&] {
    while (!done.load()) {
      const char *now = setlocale(LC_CTYPE, nullptr);
      if (now == nullptr || strcmp(now, "C") != 0) seen_other.fetch_add(1);
      polls.fetch_add(1);
    }
  });
  while (polls.load() == 0) std::this_thread::yield();
  EXPECT_EQ(rscpiipl__init_inst_processed_lang(), 0);
  done = true;
  poller.join();
  EXPECT_EQ(seen_other.load(), 0);
  EXPECT_EQ(g_changes.load(), 0);
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
  // The languages still carry the locale a switch would have used.
  char loc[256];
  KUV_UC cp[4];
  EXPECT_EQ(rscpGetMBCodePageForLanguage('D', cp, loc), 0);
  EXPECT_STREQ(loc, "C.UTF-8");
}

}  // namespace
