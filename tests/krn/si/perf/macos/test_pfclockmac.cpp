// The microsecond clock of the macOS build: the Mach absolute time, never the
// wall time or the processor time, with the shared calibration.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include "krn/si/perf/pfclock.h"
#include "platform/macos/kuvmacctl.h"

namespace {

TEST(PfClockMac, AdvancesAcrossASleepAndIgnoresTheWallClock) {
  kuvmac_reset();
  uint32_t before = pfclock1();
  clock_t cpu = clock();
  usleep(200000);
  uint32_t after = pfclock1();
  // The processor time hardly moved while sleeping; this clock did.
  EXPECT_LT(clock() - cpu, CLOCKS_PER_SEC / 20);
  EXPECT_GE(after - before, 200000u);
  EXPECT_LT(after - before, 60000000u);

  // Moving the wall clock 100 s back moves none of the other clocks.
  uint32_t wall = pfclock2();
  uint64_t nano = pfnanoclock();
  before = pfclock1();
  kuvmac_set("gettimeofday", "-100000000");
  EXPECT_LT(int32_t(pfclock2() - wall), -90000000) << "the stand-in's wall clock went back";
  after = pfclock1();
  EXPECT_LE(int32_t(before - after), 0);
  EXPECT_GE(pfnanoclock(), nano);
  kuvmac_reset();
}

TEST(PfClockMac, InitCalibratesWithoutPosixClocks) {
  pfinit_clock();
  uint32_t perMu = 0, nullTime = 0;
  pfget5_adjust(&perMu, &nullTime);
  // The Mach time in microseconds is read directly: one tick per microsecond.
  EXPECT_EQ(perMu, 1u);
  EXPECT_EQ(max_pfclock_val, 0xFFFFFFFFu / perMu);
  EXPECT_EQ(PfNanoClockResolution(), 1u);
  EXPECT_EQ(PfClock1Interval(), 4294u / perMu);
  uint64_t a = pfnanoclock();
  uint32_t b = pfclock1();
  usleep(10000);
  EXPECT_GE(pfnanoclock() - a, 10000000u);
  EXPECT_GE(pfclock1() - b, 10000u);
}

} // namespace
