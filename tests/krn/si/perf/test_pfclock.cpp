// Interval clocks: sources chosen by the environment, differences across the
// wrap, stamps, calibration and failing POSIX clocks.
#include "krn/si/perf/pfclock.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/exports.h"

namespace {

// Each death test runs in a freshly started copy of this program, so the
// clocks it chooses there are chosen anew.
class ClockEnv : public ::testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
// Registered at static initialisation, so the style is set before the first test runs.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new ClockEnv);

// Monotonic time in microseconds, cut to 32 bits so it wraps like the clocks under test.
uint32_t monotonicMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t((uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec)) / 1000);
}

uint32_t wallMicros() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return uint32_t(uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec));
}

// Within 2 s of ref in either direction, counted modulo 2^32, so a reading just across the wrap
// still counts as near.
bool near(uint32_t v, uint32_t ref) { return uint32_t(v - ref) < 2000000u || uint32_t(ref - v) < 2000000u; }

// Which source a 32-bit reading came from, told by its value.
const char *sourceOf(uint32_t (*clk)(void)) {
  // The two references bracket the reading. If both or neither lie within 2 s, for instance when
  // monotonic and wall time agree modulo 2^32, the source is "unclear".
  uint32_t m = monotonicMicros(), v = clk(), w = wallMicros();
  if (near(v, m) && !near(v, w))
    return "posix";
  if (near(v, w) && !near(v, m))
    return "wall";
  return "unclear";
}

// pfclock_diff returns b - a modulo 2^32, but 0 for a result of 2^32 - 10^6 or more, which it
// takes as a step back; 100 to 50 would be 4294967246. 4294967290 to 5 crosses the wrap: 6 + 5 =
// 11.
TEST(PfClockDiff, WrapAndBackwardSteps) {
  EXPECT_EQ(max_pfclock_val, 0xFFFFFFFFu);
  struct {
    uint32_t a, b, want;
  } cases[] = {
      {4294967290u, 5, 11}, {100, 50, 0}, {5, 8, 3}, {7, 7, 0},
      {0, 4293967295u, 4293967295u}, {0, 4293967296u, 0}, // more than 2^32 - 10^6: a step back
      {4294967295u, 0, 1},
  };
  for (auto &c : cases)
    EXPECT_EQ(pfclock_diff(c.a, c.b), c.want) << c.a << " -> " << c.b;

  // The nanosecond difference uses the same rule with 2^64 - 10^9. UINT64_MAX - 1 to 3 is 2 + 3 =
  // 5, and 0 to 18446744072709551616 is exactly 2^64 - 10^9, so it gives 0.
  EXPECT_EQ(pfnanoclock_diff(1000, 500), 0u);
  EXPECT_EQ(pfnanoclock_diff(5, 8), 3u);
  EXPECT_EQ(pfnanoclock_diff(UINT64_MAX - 1, 3), 5u);
  EXPECT_EQ(pfnanoclock_diff(0, 18446744072709551615ull), 18446744072709551615ull);
  EXPECT_EQ(pfnanoclock_diff(0, 18446744072709551616ull), 0u);

  // 10.900000 s to 12.100000 s is 1.2 s, borrowing across the microsecond field.
  struct timeval a = {10, 900000}, b = {12, 100000};
  EXPECT_EQ(timeval_diff(&a, &b), 1200000u);
}

// Interval sizes are wrap periods in whole seconds: 2^32 µs is 4294 s, 2^32 ms is 4294967 s and
// 2^64 ns is 18446744073 s. Ids 0 and 3 give 0.
TEST(PfClockDiff, Intervals) {
  EXPECT_EQ(PfIntervalSize(1), 4294u);
  EXPECT_EQ(PfIntervalSize(3), 0u);
  EXPECT_EQ(PfIntervalSize(0), 0u);
  EXPECT_EQ(PfClock2Interval(), 4294u);
  EXPECT_EQ(PfMilliClockInterval(), 4294967u);
  EXPECT_EQ(PfNanoClockInterval(), 18446744073ull);
}

// In a fresh process: set PFCLOCK and PFSTATCLOCK to value (null: unset),
// read each clock once and report on stderr which source each one took.
void reportSources(const char *value) {
  // Both variables get the same value, so the runtime and statistic clocks are chosen from it as
  // well.
  if (value)
    setenv("PFCLOCK", value, 1), setenv("PFSTATCLOCK", value, 1);
  else
    unsetenv("PFCLOCK"), unsetenv("PFSTATCLOCK");
  const char *active = sourceOf(pfclock);
  // These calls make the runtime and statistic clocks pick their source before their getters are
  // printed.
  PfRuntimeClock(0);
  PfStatisticClock();
  uint64_t l = pfclocklong(), w = pfclock2long();
  // The two long readings are taken back to back. Within 2 s of the wall nanoseconds means wall
  // time; otherwise it is the monotonic clock, far from the epoch.
  const char *lng = (l > w ? l - w : w - l) < 2000000000ull ? "wall" : "posix";
  fprintf(stderr, "active=%s runtime=%d statistic=%d long=%s\n", active, PfGetRuntimeClock(),
          PfGetStatisticClock(), lng);
  // exit(0) ends the child, so EXPECT_EXIT can match what it wrote to stderr.
  exit(0);
}

// Unset gives the POSIX clock (2) everywhere, and gettimeofday gives the wall clock (1). kuv_clock
// prints a notice and then uses POSIX; an unknown value prints one error line per variable and
// then uses POSIX.
TEST(PfClockSourceDeathTest, ChosenByEnvironment) {
  EXPECT_EXIT(reportSources(nullptr), ::testing::ExitedWithCode(0),
              "active=posix runtime=2 statistic=2 long=posix");
  EXPECT_EXIT(reportSources("gettimeofday"), ::testing::ExitedWithCode(0),
              "active=wall runtime=1 statistic=1 long=wall");
  EXPECT_EXIT(reportSources("kuv_clock"), ::testing::ExitedWithCode(0),
              "I will try to use the fast internal CPU clock \\(2\\) due to environment variable "
              "PFCLOCK=kuv_clock\n.*active=posix runtime=2 statistic=2 long=posix");
  // An unknown value: the error line, then the POSIX clock.
  EXPECT_EXIT(reportSources("foo"), ::testing::ExitedWithCode(0),
              "\\*\\*\\* ERROR => bad PFCLOCK variable >foo<\n.*"
              "\\*\\*\\* ERROR => bad PFSTATCLOCK variable >foo<\n.*active=posix runtime=2 statistic=2 long=posix");
}

// The setters override the PFCLOCK value. In the second round, runtime 0 reports 2, while
// statistic 0 and long 7 leave the earlier 1.
TEST(PfClockSourceDeathTest, SetCallsWin) {
  EXPECT_EXIT(
      {
        setenv("PFCLOCK", "kuv_clock", 1);
        PfSetClock(1);
        PfSetStatisticClock(1);
        PfSetRuntimeClock(1);
        PfSetRuntimeClockLong(1);
        fprintf(stderr, "after set 1: %s %d %d %d\n", sourceOf(pfclock), PfGetStatisticClock(),
                PfGetRuntimeClock(), PfGetRuntimeClockLong());
        PfSetClock(2);
        PfSetRuntimeClock(0);
        PfSetStatisticClock(0); // ignored
        PfSetRuntimeClockLong(7); // ignored
        fprintf(stderr, "after set 2: %s %d %d %d\n", sourceOf(pfclock), PfGetStatisticClock(),
                PfGetRuntimeClock(), PfGetRuntimeClockLong());
        exit(0);
      },
      ::testing::ExitedWithCode(0), "after set 1: wall 1 1 1\n.*after set 2: posix 1 2 1\n");
}

TEST(PfClock, ReadingsMatchTheirSources) {
  EXPECT_STREQ(sourceOf(pfclock1), "posix");
  EXPECT_STREQ(sourceOf(pfclock2), "wall");
  EXPECT_STREQ(sourceOf([] { return PfRuntimeClock(2); }), "posix");
  EXPECT_STREQ(sourceOf([] { return PfRuntimeClock(1); }), "wall");
  // Unknown ids return 0 instead of a reading.
  EXPECT_EQ(PfRuntimeClock(5), 0u);
  EXPECT_EQ(PfRuntimeClockLong(-1), 0u);

  // The reference is read first and the three nanosecond clocks in order, so on one monotonic
  // source each is at least the one before, all within 2 s.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t before = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  uint64_t n1 = pfnanoclock(), n2 = pfclock1long(), n3 = PfRuntimeClockLong(2);
  EXPECT_LE(before, n1);
  EXPECT_LE(n1, n2);
  EXPECT_LE(n2, n3);
  EXPECT_LT(n3 - before, 2000000000ull);

  uint32_t sec = 0, usec = 0;
  EXPECT_EQ(pfclock3(&sec, &usec), 0);
  EXPECT_LT(usec, 1000000u);
  // The long wall clock agrees with time() to within a second and always ends in 000, a whole
  // number of microseconds.
  uint64_t wallNs = pfclock2long();
  EXPECT_LT(uint64_t(llabs(int64_t(wallNs / 1000000000u) - int64_t(time(nullptr)))), 2u);
  EXPECT_EQ(wallNs % 1000, 0u);
  // PfMilliClock is wall time in ms cut to 32 bits, so the comparison subtracts modulo 2^32 as
  // well.
  uint32_t ms = PfMilliClock();
  EXPECT_LT(uint32_t(ms - uint32_t(wallNs / 1000000u)), 2000u);

  uint64_t res = PfNanoClockResolution();
  EXPECT_GE(res, 1u);
  EXPECT_LE(res, 1000000u);
}

TEST(PfClock, TimeStamps) {
  uint32_t out = 99;
  // The first call gives 0; after the 20 ms sleep the next gives at least 20000.
  EXPECT_EQ(PfTime(2, &out), 0);
  EXPECT_EQ(out, 0u);
  usleep(20000);
  EXPECT_EQ(PfTime(2, &out), 0);
  EXPECT_GE(out, 20000u);
  EXPECT_LT(out, 20000000u);

  uint32_t stamp = 0;
  // A zero stamp starts a measurement: 0 elapsed and a fresh non-zero stamp. Later calls return
  // pfclock_diff from the old stamp and store the new reading in it.
  EXPECT_EQ(PfTime2(1, &stamp, &out), 0);
  EXPECT_EQ(out, 0u);
  EXPECT_NE(stamp, 0u);
  usleep(10000);
  uint32_t first = stamp;
  EXPECT_EQ(PfTime2(1, &stamp, &out), 0);
  EXPECT_GE(out, 10000u);
  EXPECT_EQ(out, pfclock_diff(first, stamp));

  uint32_t start = pfclock2();
  delay_usec(20000);
  EXPECT_GT(pfclock_diff(start, pfclock2()), 20000u);
}

TEST(PfClock, SetValuesNeedNoCalibration) {
  // Values are in tenths: 25 becomes 3 ticks per µs and 37 a null time of 4, rounded from 2.5 and
  // 3.7.
  pfset_adjust(25, 37);
  EXPECT_EQ(pfget1_clks_per_mu(), 3u);
  EXPECT_EQ(pfget2_clks_per_mu10(), 25u);
  EXPECT_EQ(pfget3_clk_null_time(), 4u);
  EXPECT_EQ(pfget4_clk_null_time10(), 37u);
  uint32_t a = 0, b = 0;
  pfget5_adjust(&a, &b);
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(b, 4u);
  pfget6_adjust10(&a, &b);
  EXPECT_EQ(a, 25u);
  EXPECT_EQ(b, 37u);
  // 18446744073709 / 3 exceeds 4294 seconds.
  EXPECT_EQ(PfClock1Interval(), 4294u);
  EXPECT_EQ(PfIntervalSize(2), 4294u);
  // Ticks per microsecond stay at least 1.
  pfset_adjust(2, 0);
  EXPECT_EQ(pfget1_clks_per_mu(), 0u);
  pfget5_adjust(&a, nullptr);
  EXPECT_EQ(a, 0u);
}

// One calibration serves every thread that asks at once; on the monotonic
// clock it finds one tick per microsecond.
TEST(PfClock, CalibrationOnTheMonotonicClock) {
  // Unset so the clocks chosen from here on do not follow PFCLOCK.
  unsetenv("PFCLOCK");
  std::vector<std::thread> threads;
  std::vector<uint32_t> per10(4);
  std::atomic<uint32_t> reads{0};
  std::atomic<bool> done{false};
  // Four threads ask for the calibration at once, and all must get the same value.
  for (size_t i = 0; i < per10.size(); i++)
    threads.emplace_back([&, i] { per10[i] = pfget2_clks_per_mu10(); });
  // Readers are not held up meanwhile.
  std::thread reader([&] {
    // Keeps reading both clocks until the calibrating threads finish; a positive count shows reads
    // went through meanwhile.
    while (!done.load()) {
      (void)pfclock();
      (void)pfclock1();
      reads++;
    }
  });
  for (auto &t : threads)
    t.join();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0u);
  // 9 to 11 tenths is one tick per µs within 10 %.
  for (uint32_t v : per10) {
    EXPECT_EQ(v, per10[0]);
    EXPECT_GE(v, 9u);
    EXPECT_LE(v, 11u);
  }
  EXPECT_EQ(pfget1_clks_per_mu(), 1u);
  EXPECT_EQ(max_pfclock_val, 0xFFFFFFFFu);
  EXPECT_EQ(PfIntervalSize(2), 4294u);
  // A null time of at most 8 µs, given in tenths.
  EXPECT_LE(pfget4_clk_null_time10(), 80u);
  EXPECT_EQ(pfclock_diff(4294967290u, 5), 11u);

  // init_globals stores what the calibration finds.
  init_globals();
  uint32_t a = 0, b = 0;
  pfget6_adjust10(&a, &b);
  EXPECT_GE(a, 9u);
  EXPECT_LE(a, 11u);
}

// Counts calls through the hook. The death test below runs in a separate process, so here only
// FailingReadsAreReported adds to it.
std::atomic<int> g_failedReads{0};
int failingGettime(clockid_t, struct timespec *) {
  g_failedReads++;
  errno = EINVAL;
  return -1;
}

TEST(PfClock, FailingReadsAreReported) {
  (void)pfclock1(); // choose the clock while it works
  // With the hook failing every time, pfclock1 tries 50 times, prints one error line and returns
  // 0.
  pfclock_gettime = failingGettime;
  testing::internal::CaptureStderr();
  uint32_t v = pfclock1();
  std::string err = testing::internal::GetCapturedStderr();
  // Restored at once, before any expectation, so the rest of the program reads the real clock.
  pfclock_gettime = clock_gettime;
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(g_failedReads.load(), 50);
  EXPECT_EQ(err, "POSIX_CLOCK: ERROR in get_posix_nanoseconds() !!!!! (ret = -1)\n");
}

// In a fresh process no clock has been chosen yet, so failing reads during the choice end the
// process with code 255 and this message.
TEST(PfClockSourceDeathTest, NoPosixClockEndsTheProcess) {
  EXPECT_EXIT(
      {
        pfclock_gettime = failingGettime;
        pfclock1();
      },
      ::testing::ExitedWithCode(255), "POSIX_CLOCK: NO POSIX CLOCK FOUND. Exitting...\n");
}

TEST(PfClock, ExportedNames) {
  kuvtest::ExpectExports({"pfclock", "pfclock_diff", "pfclocklong", "PfRuntimeClock", "PfRuntimeClockLong", "max_pfclock_val", "max_pfnanoclock_val"},
                         {"pfclock1", "pfnanoclock", "PfStatisticClock", "pfinit_clock", "pfclock_gettime", "adjust_clock"});
}

} // namespace
