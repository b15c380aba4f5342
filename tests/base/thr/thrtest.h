// Helpers shared by the thread library's test programs.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "base/thr/thr.h"

// Milliseconds on the monotonic clock.
inline long long thr_test_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void thr_test_sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls cond every 5 ms for up to limit_ms; true once it holds.
template <class F> bool thr_test_eventually(F cond, int limit_ms = 5000) {
  long long end = thr_test_now_ms() + limit_ms;
  while (!cond()) {
    if (thr_test_now_ms() > end) return false;
    thr_test_sleep_ms(5);
  }
  return true;
}

// Each test starts and ends with the library in threaded mode, so the tests
// of a program do not depend on each other's order.
class ThrThreadedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThrSharedLibraryAware();
    ASSERT_EQ(ThrProcInit(), THR_RC_OK);
  }
  void TearDown() override { ThrProcExit(); }
};

// Each test starts with the library not initialised (as after ThrProcExit).
class ThrNotStartedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThrSharedLibraryAware();
    ThrProcExit();
    ASSERT_EQ(ThrIsInitDone(), 0);
    ASSERT_EQ(ThrIsThreaded(), 0);
  }
  void TearDown() override { ThrProcExit(); }
};
