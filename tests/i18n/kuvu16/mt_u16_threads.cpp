// The UTF-16 text API from several threads at once: the environment copies
// under their lock, and writers and readers that hold the stream's lock for
// a whole call.
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/kuvu16/u16_get.h"
#include "i18n/kuvu16/u16_put.h"
#include "i18n/kuvu16/u16_sys.h"
#include "tests/i18n/kuvu16/u16test.h"

namespace {

using u16test::U;
using u16test::Units;

// Each test starts this many threads; the environment test keeps one failure counter per thread,
// so no two threads ever write the same element of bad.
constexpr int kThreads = 4;

TEST(Kuvu16Threads, GetenvCopiesStayValidAcrossThreads) {
  for (int i = 0; i < 16; ++i)
    setenv(("KUVU16_MT_" + std::to_string(i)).c_str(), ("value" + std::to_string(i)).c_str(), 1);
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      for (int round = 0; round < 200; ++round) {
        // Threads start at different variables and walk all sixteen: in round 15 thread 1 reads
        // KUVU16_MT_0 while thread 0 reads KUVU16_MT_15.
        int i = (round + t) % 16;
        Units name = U(u"KUVU16_MT_");
        for (char c : std::to_string(i)) name.push_back(static_cast<KUV_UTF16>(c));
        const KUV_UTF16 *v = getenvU16(name.c_str());
        Units expect = U(u"value");
        for (char c : std::to_string(i)) expect.push_back(static_cast<KUV_UTF16>(c));
        if (v == nullptr || Units(v) != expect) ++bad[t];
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0);
}

TEST(Kuvu16Threads, LinesOfOneCallAreNotInterleaved) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, f] {
      // Each thread writes 100 lines of 60 copies of its own unit, U+4E00 plus its index, so a
      // line holding two different units shows writes mixed within one call.
      Units line(60, static_cast<KUV_UTF16>(0x4E00 + t));
      line.push_back('\n');
      for (int i = 0; i < 100; ++i) fputsU16(line.c_str(), f);
    });
  }
  for (auto &th : threads) th.join();
  rewind(f);
  KUV_UTF16 buf[128];
  int lines = 0;
  while (fgetsU16(buf, 128, f) != nullptr) {
    Units l(buf);
    // The 128-unit buffer holds a whole 61-unit line with its terminator, so every read must
    // return exactly one line.
    ASSERT_EQ(l.size(), 61u);
    EXPECT_EQ(std::set<KUV_UTF16>(l.begin(), l.end() - 1).size(), 1u) << "line " << lines;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * 100);
  fclose(f);
}

} // namespace
