// Eight threads starting CPI-C at the same moment start it once.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ni/nixx.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"
#include "tests/base/dptrc/trace_fixture.h"

namespace {

// Counts non-overlapping matches by moving past each one; for example, "aaaa" holds "aa" twice.
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) n++;
  return n;
}

// Runs in the test process, so the environment is set before any thread starts the start-up.
TEST(CpicInitThreads, EightThreadsStartOnce) {
  char tmpl[] = "/tmp/cpicinitthrXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  setenv("CPIC_TRACE", "3", 1);
  setenv("CPIC_TRACE_DIR", dir.c_str(), 1);
  unsetenv("CPIC_MAX_CONV");

  // Start barrier: each thread increments ready and spins until all eight have arrived, so that
  // the eight calls overlap.
  std::atomic<int> ready{0};
  std::vector<int> rc(8, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] {
      ready++;
      while (ready.load() < 8) std::this_thread::yield();
      STInitGlobals(&rc[i], 0, nullptr, 0);
    });
  for (std::thread &t : threads) t.join();

  for (int i = 0; i < 8; i++) EXPECT_EQ(rc[i], 0) << i;
  EXPECT_EQ(STIGetStarted(), 1);
  EXPECT_EQ(niIsInitialized, 1);  // NI started by one thread only
  ASSERT_NE(conv_proto, nullptr);
  EXPECT_EQ(cpic_max_conv, 200);
  KUV_CMCLOSETRACEFILE("test");
  std::string trace = trctest::read_file(dir + "/CPICTRC" + std::to_string(getpid()));
  // Exactly one thread logs the settings, and the seven others log that start-up was already done.
  EXPECT_EQ(count(trace, "STInitGlobals: cpic_max_conv="), 1u) << trace;
  EXPECT_EQ(count(trace, "STInitGlobals: already initialized"), 7u) << trace;

  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
