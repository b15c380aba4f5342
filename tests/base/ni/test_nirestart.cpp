// NI started and stopped again and again in a program that never starts the
// thread library itself: nothing of a start is left behind by its stop.
#include <gtest/gtest.h>

#include "base/ni/nixx.h"
#include "base/thr/thr.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KUV_LEAK_CHECK() __lsan_do_recoverable_leak_check()
#else
#define KUV_LEAK_CHECK() 0
#endif

namespace {

TEST(NiRestart, StartsAfterStopsLeaveNothingBehind) {
  ASSERT_FALSE(ThrIsInitDone());
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(NiInit(), 0) << round;
    // The handle section is in use again after each restart.
    NI_HDL server = -1;
    uint16_t port = 0;
    ASSERT_EQ(NiServerHandleForPort(&port, &server), 0) << round;
    EXPECT_EQ(NiCloseHandle(server), 0) << round;
    ASSERT_EQ(NiExit(), 0) << round;
  }
  EXPECT_EQ(KUV_LEAK_CHECK(), 0);
}

}  // namespace
