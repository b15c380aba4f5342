// Name lookups from several threads at once, while the cache's generation
// moves under them: every answer stays right (the name cache is shared).
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "krn/rscp/rscpcpn.h"
#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

class NamesMt : public CacheTest {};

TEST_F(NamesMt, EightThreadsLookUpNames) {
  ASSERT_EQ(rscpi_init(-1), 0);
  const struct {
    const char *name;
    const char *cp;
  } names[] = {{"utf-8", "4110"},     {"UTF_16le", "4103"}, {"iso-8859-1", "1100"}, {"Shift_JIS", "8000"},
               {"koi8-r", "1510"},    {"big5", "8300"},     {"windows-1250", "1404"}, {"GB18030", "8402"},
               {"iso-8859-8-i", "1800"}, {"EUC-KR", "8500"}};
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; i++) {
        const auto &n = names[(i + t) % 10];
        char cp[4];
        if (rscpCPFromName(cp, n.name, -1) != 0 || memcmp(cp, n.cp, 4) != 0) wrong++;
        char browser[4];
        if (rscpGetCPFromBrowser(browser, n.name, static_cast<int>(strlen(n.name))) != 0 || memcmp(browser, n.cp, 4) != 0)
          wrong++;
      }
    });
  }
  // The generation moves now and then: the name cache is filled again.
  std::thread mover([&] {
    for (int i = 0; i < 5 && !stop; i++) {
      rscpRequestSemaAndWritePermission(1);
      rscpsrv__set_reorg_version(rscpgrv__get_reorg_version() + 1);
      rscpReleaseWritePermissionAndSema(2);
      std::this_thread::yield();
    }
  });
  for (auto &th : threads) th.join();
  stop = true;
  mover.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
