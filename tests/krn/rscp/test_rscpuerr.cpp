// Error hook of the Unicode converters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "krn/rscp/rscpu46r.h"
#include "krn/rscp/rscpu66r.h"
#include "krn/rscp/rscpu82r.h"
#include "krn/rscp/rscpu82w.h"
#include "krn/rscp/rscpu84r.h"
#include "krn/rscp/rscpu84w.h"
#include "krn/rscp/rscpu86r.h"
#include "krn/rscp/rscpu86w.h"
#include "krn/rscp/rscpuerr.h"
#include "tests/krn/rscp/rscpu_testutil.h"

using namespace rscpu_test;

namespace {

// The default hook hands back the class it is given, so a converter stopping at a lone 0x80
// continuation byte returns 2048 itself. The first check shows the global hook pointer starts at
// the default.
TEST(RscpuErrorHook, DefaultHookReturnsTheClass) {
  EXPECT_EQ(rscpHook_rscpe__error, rscph_rscpe__error);
  // Each class value, small or large, comes back unchanged with these placeholder module, text and
  // null arguments.
  for (int rc : {32, 512, 2048, 7})
    EXPECT_EQ(rscph_rscpe__error(rc, 'O', -1, "x", 1, 2, "t", nullptr, nullptr, 0, nullptr, 0), rc);
  Bytes bad = {0x80};
  EXPECT_EQ(run<uint16_t>(Utf8nToUtf16nSubst, bad, 4, nullptr, nullptr).rc, 2048);
}

// 'A' converts first, so exactly one report arrives, for the 0x80 byte at offset 1, naming the
// UTF-8 to UTF-16 reader.
TEST(RscpuErrorHook, RecordingHookReceivesClassModuleAndText) {
  RecordingHook hook;
  Bytes bad = {'A', 0x80};
  auto o = run<uint16_t>(Utf8nToUtf16nSubst, bad, 4, nullptr, nullptr);
  EXPECT_EQ(o.rc, 2048);
  ASSERT_EQ(g_reports.size(), 1u);
  const Report &r = g_reports[0];
  EXPECT_EQ(r.rc, 2048);
  EXPECT_EQ(r.source, 'O');
  EXPECT_EQ(r.mask, -1);
  EXPECT_EQ(r.module, "rscpu86r");
  EXPECT_EQ(r.text, "illegal start byte");
  EXPECT_TRUE(r.bare);
  EXPECT_GT(r.line, 0);
}

// The converter returns the hook's value rather than the class it reported.
TEST(RscpuErrorHook, TheConverterReturnsWhatTheHookReturns) {
  RecordingHook hook;
  g_hookResult = 4711;
  Bytes bad = {0x80};
  EXPECT_EQ(run<uint16_t>(Utf8nToUtf16nSubst, bad, 4, nullptr, nullptr).rc, 4711);
  g_hookResult = 0;  // a hook that forgives: the caller sees success, cursors unmoved
  auto o = run<uint16_t>(Utf8nToUtf16nSubst, bad, 4, nullptr, nullptr);
  EXPECT_EQ(o.rc, 0);
  // The forgiving hook leaves the bad byte unconsumed, so zero units are used for the one-byte
  // input.
  EXPECT_EQ(o.used, 0u);
}

// The setter returns the hook now in force, so passing null installs the default and returns it.
TEST(RscpuErrorHook, SetterInstallsAndNullRestoresTheDefault) {
  EXPECT_EQ(rscpSetHook_rscpe__error(recordingHook), recordingHook);
  EXPECT_EQ(rscpHook_rscpe__error, recordingHook);
  EXPECT_EQ(rscpSetHook_rscpe__error(nullptr), rscph_rscpe__error);
  EXPECT_EQ(rscpHook_rscpe__error, rscph_rscpe__error);
}

// Every module names itself, and each kind of stop has its own site.
TEST(RscpuErrorHook, EachModuleReportsUnderItsOwnName) {
  RecordingHook hook;
  Bytes bad = {0x80};
  U16 half = {0xD800};
  U32 big = {0x80000000u};
  // Reports arrive in call order, so index i belongs to the i-th call below.
  run<uint16_t>(Utf8nToU2nSubst, bad, 1, nullptr, nullptr);
  run<uint16_t>(Utf8nToU2nSwSubst, bad, 1, nullptr, nullptr);
  run<uint32_t>(Utf8nToU4nSubst, bad, 1, nullptr, nullptr);
  run<uint32_t>(Utf8nToU4nSwSubst, bad, 1, nullptr, nullptr);
  run<uint16_t>(Utf8nToUtf16nSubst, bad, 1, nullptr, nullptr);
  run<uint16_t>(Utf8nToUtf16nSwSubst, bad, 1, nullptr, nullptr);
  run<uint32_t>(Utf16nToU4n, half, 1);
  run<uint16_t>(Utf16nToUtf16n, half, 1);
  // 0x80000000 sets bit 31, beyond UCS-4's 31 bits, and the report names rscpu84r, the same module
  // as the third call.
  run<unsigned char>(U4nToUtf8n, big, 8);
  ASSERT_EQ(g_reports.size(), 9u);
  const char *names[] = {"rscpu82r", "rscpu82w", "rscpu84r", "rscpu84w", "rscpu86r",
                         "rscpu86w", "rscpu46r", "rscpu66r", "rscpu84r"};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(g_reports[i].module, names[i]) << i;
  EXPECT_EQ(g_reports[6].text, "half surrogate at end");
  EXPECT_EQ(g_reports[7].text, "Half surrogate at end");
  // The two half-surrogate texts differ only in their capital, so distinct sites prove the reports
  // come from separate places.
  EXPECT_NE(g_reports[6].site, g_reports[7].site);
  EXPECT_EQ(g_reports[8].text, "UCS-4 has only 31 bits.");
}

std::atomic<int> g_counted{0};

// Passes the class through unchanged, so workers expect 2048 under either hook.
int countingHook(int rc, char, int, const char *, int, int, const char *, const char *,
                 const char *, int, const char *, int) {
  g_counted.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

// The code page layer installs its recorder while other threads may already
// convert: every conversion reports through one of the two hooks.
TEST(RscpuErrorHook, HookMayChangeWhileOtherThreadsConvert) {
  // Set from any worker and checked once after all threads join.
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&wrong] {
      const unsigned char bad[] = {0x80};
      for (int i = 0; i < 3000; ++i) {
        const unsigned char *s = bad;
        uint16_t out[1];
        uint16_t *o = out;
        if (Utf8nToUtf16nSubst(&s, bad + 1, &o, out + 1, nullptr, nullptr) != 2048) wrong = true;
      }
    });
  // The main thread alternates countingHook and the default 1000 times while the three workers run
  // 3000 conversions each.
  for (int i = 0; i < 1000; ++i) rscpSetHook_rscpe__error(i % 2 ? nullptr : countingHook);
  for (auto &t : threads) t.join();
  // Restores the default so later tests start from it.
  rscpSetHook_rscpe__error(nullptr);
  EXPECT_FALSE(wrong);
}

TEST(RscpuErrorHook, ModuleNameRule) {
  // The module name is the file name with its directory and extension dropped. Here ".cpp#3" goes,
  // leaving rscpu86r, and a bare name stays as it is.
  EXPECT_EQ(moduleName("@(#) $Id: //krn/rscp/rscpu86r.cpp#3 $"), "rscpu86r");
  EXPECT_EQ(moduleName("/a/b/rscpu82w.c"), "rscpu82w");
  EXPECT_EQ(moduleName("rscpuerr"), "rscpuerr");
}

}  // namespace
