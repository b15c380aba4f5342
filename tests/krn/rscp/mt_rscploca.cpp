// The migration answer leaves the process locale alone: another thread
// polling LC_CTYPE while it is computed never sees it change, also for
// languages that the language map does not know.
#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <string>
#include <thread>

#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscplang.h"
#include "krn/rscp/rscploca.h"
#include "tests/krn/rscp/kuvlcp_testutil.h"

using namespace kuvlcp_test;

namespace {

std::atomic<int> g_changes{0};
char *forwardSetlocale(int category, const char *locale) {
  if (locale != nullptr) g_changes.fetch_add(1);
  return setlocale(category, locale);
}

int dbCodePages(KUV_UC (*cps)[4], int capacity, int *count) {
  *count = 2;
  if (capacity < 2) return RSCPETOOLONG;
  memcpy(cps[0], "1100", 4);
  memcpy(cps[1], "4110", 4);
  return 0;
}

using MigrationThreads = TextEnvTest;

TEST_F(MigrationThreads, LocaleStaysDuringTheComputation) {
  rscpSetHook_rstr_setlocale(forwardSetlocale);
  ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
  std::string text = "\tTCP0C\n";
  for (const char *k = rscpolk__old_language_keys(); *k != 0; ++k)
    text += std::string("Linux\t") + *k + "\tXX\t-\t4110\t-\tC.UTF-8\n";
  WriteFile("TCP0C.DAT", text);
  ASSERT_EQ(rscpi_init(-1), 0);
  SetDBCodePageFromRSCP(dbCodePages);
  SetDbCps({"1100", "4110"});
  // Half of the languages unknown to the map: they are worked out as a
  // selection would.
  for (int ix = 0; ix < 96; ix += 2) H()->lang_map[ix][0] = 0;

  std::atomic<bool> done{false};
  std::atomic<int> seen_other{0}, polls{0};
  std::thread poller([&] {
    while (!done.load()) {
      const char *now = setlocale(LC_CTYPE, nullptr);
      if (now == nullptr || strcmp(now, "C") != 0) seen_other.fetch_add(1);
      polls.fetch_add(1);
    }
  });
  while (polls.load() == 0) std::this_thread::yield();
  KUV_UC cps[4][4];
  rscpMigLang_t map[256];
  int nc = 0, nm = 0;
  EXPECT_EQ(GetDBMigrateCodePagesLangs9(nullptr, cps, 4, &nc, map, 256, &nm, nullptr, 1), 0);
  done = true;
  poller.join();
  EXPECT_EQ(seen_other.load(), 0);
  EXPECT_EQ(g_changes.load(), 0);
  ASSERT_GT(nm, 10);
  for (int i = 0; i < nm; i++) EXPECT_EQ(map[i].cp_index, 1) << map[i].language;
}

}  // namespace
