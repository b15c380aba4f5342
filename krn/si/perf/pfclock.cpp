// Interval clocks and their calibration.
#include "krn/si/perf/pfclock.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "flat/strrfb.h"

#ifdef KUV_MACOS
#include <mach/mach_time.h>
#endif

// One tick per microsecond until calibrated: the wrap of the 32-bit clock.
uint32_t max_pfclock_val = 0xFFFFFFFFu;
// The 64-bit wrap used by pfnanoclock_diff and PfNanoClockInterval; nothing in this file changes
// it.
uint64_t max_pfnanoclock_val = UINT64_MAX;

// Every POSIX clock probe and reading in choosePosixClock and posixNanoseconds goes through this
// pointer, so assigning another function replaces the clock source.
int (*pfclock_gettime)(clockid_t id, struct timespec *ts) = clock_gettime;

namespace {

using Clock32 = uint32_t (*)(void);
using Clock64 = uint64_t (*)(void);

// Differences above this limit are taken as a backward step and reported as 0.
constexpr uint32_t kMaxDiff32 = 4293967295u;             // 2^32 - 10^6
constexpr uint64_t kMaxDiff64 = 18446744072709551616ull; // 2^64 - 10^9
constexpr int kReadAttempts = 50;

#ifndef KUV_MACOS
// The POSIX clock, -1 until chosen.
std::atomic<int> g_posixClock{-1};
// Makes choosePosixClock run once, even when several threads make their first reading at the same
// time.
std::once_flag g_posixChoice;
#endif

// The chosen clock functions. Each stays null until chosen() fills it from the environment on
// first use, or until a PfSet call stores one.
std::atomic<Clock32> g_active{nullptr};
std::atomic<Clock32> g_statistic{nullptr};
std::atomic<Clock32> g_runtime{nullptr};
std::atomic<Clock64> g_long{nullptr};
std::atomic<Clock64> g_runtimeLong{nullptr};

// Calibration values and the derived ones.
std::atomic<uint32_t> pfclks_per_mu10{10};
// The per-10 value rounded, never below 1, because it is used as a divisor.
std::atomic<uint32_t> pfclks_per_mu{1};
std::atomic<uint32_t> pfclk_null_time10{0};
std::atomic<uint32_t> pfclk_null_time{0};
// Becomes 1 once calibration values are stored, either by calibration or by pfset_adjust; the
// getters then skip calibrating.
std::atomic<int> pfset_called{0};
// Computed once by clock1Interval; g_intervalSet, released after the store, marks it as ready.
std::atomic<uint32_t> max_interval_sec{0};
std::atomic<bool> g_intervalSet{false};
// Serialises calibrations: concurrent first users wait for one result.
std::mutex g_calibration;

// The previous reading for PfTime2 calls without a caller stamp; all threads share it and swap it
// atomically.
std::atomic<uint32_t> g_ownStamp{0};

// max_pfclock_val is a plain exported global; atomic_ref gives relaxed atomic access to it here.
uint32_t maxClockVal() { return std::atomic_ref<uint32_t>(max_pfclock_val).load(std::memory_order_relaxed); }

void setMaxClockVal(uint32_t v) { std::atomic_ref<uint32_t>(max_pfclock_val).store(v, std::memory_order_relaxed); }

#ifndef KUV_MACOS
struct PosixClock {
  clockid_t id;
  const char *name;
};

const PosixClock kPosixClocks[] = {
    {CLOCK_MONOTONIC, "POSIX MONOTONIC CLOCK (CLOCK_MONOTONIC)"},
    {CLOCK_REALTIME, "POSIX REALTIME CLOCK (CLOCK_REALTIME)"},
    {-1, "ERROR: NO POSIX CLOCK AVAILABLE !!!"},
};

// First checks whether the process CPU clock exists and reports the outcome on stderr. It then
// tries the listed clocks in order and stores the first one that reads without error. If none
// reads, the process exits.
void choosePosixClock() {
  // The process CPU-time clock is fast but only taken on request.
  bool cpuAllowed = false;
  clockid_t cpu;
  if (clock_getcpuclockid(0, &cpu) != 0) {
    fprintf(stderr,
            "POSIX_CLOCK: System tells us not to use the fastest CPU clock (%d) - it will probably be "
            "unreliable!\n",
            int(CLOCK_PROCESS_CPUTIME_ID));
  } else {
    const char *v = getenv("PFCLOCK");
    if (v != nullptr && strcasecmpR(v, "kuv_clock") == 0) {
      fprintf(stderr,
              "POSIX_CLOCK: I will try to use the fast internal CPU clock (%d) due to environment "
              "variable PFCLOCK=kuv_clock\n",
              int(CLOCK_PROCESS_CPUTIME_ID));
      cpuAllowed = true;
    }
  }
  // The -1 entry ends the list.
  for (const PosixClock &c : kPosixClocks) {
    if (c.id == -1)
      break;
    if (c.id == CLOCK_PROCESS_CPUTIME_ID && !cpuAllowed)
      continue;
    struct timespec ts;
    if (pfclock_gettime(c.id, &ts) == 0) {
      g_posixClock.store(c.id, std::memory_order_release);
      return;
    }
  }
  fprintf(stderr, "POSIX_CLOCK: NO POSIX CLOCK FOUND. Exitting...\n");
  exit(-1);
}

// The fast path returns an id that has already been stored; otherwise the once-call either stores
// an id or exits, so the second load is a chosen id.
clockid_t posixClock() {
  int id = g_posixClock.load(std::memory_order_acquire);
  if (id >= 0)
    return id;
  std::call_once(g_posixChoice, choosePosixClock);
  return g_posixClock.load(std::memory_order_acquire);
}

// Nanoseconds that read gives for the POSIX clock, tried kReadAttempts times;
// 0 after the failure is reported as coming from what.
uint64_t readPosix(int (*read)(clockid_t, struct timespec *), const char *what) {
  clockid_t id = posixClock();
  struct timespec ts;
  int rc = 0;
  // Retries a failing read up to kReadAttempts times; for example, 2 s and 5 ns become 2000000005.
  for (int i = 0; i < kReadAttempts; i++) {
    rc = read(id, &ts);
    if (rc == 0)
      return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  }
  fprintf(stderr, "POSIX_CLOCK: ERROR in %s() !!!!! (ret = %d)\n", what, rc);
  return 0;
}

#endif

#ifdef KUV_MACOS
// macOS: no POSIX clock, the Mach absolute time in nanoseconds (monotonic,
// unlike the processor time of clock()).
uint64_t posixNanoseconds() {
  // The timebase is read once; a failed call or a zero part falls back to 1/1, so the division
  // never has a zero denominator.
  static const mach_timebase_info_data_t base = [] {
    mach_timebase_info_data_t b = {1, 1};
    if (mach_timebase_info(&b) != 0 || b.numer == 0 || b.denom == 0)
      b = {1, 1};
    return b;
  }();
  // The 128-bit product keeps ticks times numer from overflowing before the division.
  return uint64_t((unsigned __int128)mach_absolute_time() * base.numer / base.denom);
}
#else
uint64_t posixNanoseconds() { return readPosix(pfclock_gettime, "get_posix_nanoseconds"); }
#endif

uint64_t wallMicroseconds64() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

enum class Source { Posix, Wall };

// Unset or "kuv_clock" selects POSIX and "gettimeofday" selects the wall clock; any other value is
// reported and treated as POSIX. The match is case-sensitive, unlike the check in
// choosePosixClock.
Source sourceFromEnv(const char *var) {
  const char *v = getenv(var);
  if (v == nullptr || strcmp(v, "kuv_clock") == 0)
    return Source::Posix;
  if (strcmp(v, "gettimeofday") == 0)
    return Source::Wall;
  fprintf(stderr, "*** ERROR => bad %s variable >%s<\n", var, v);
  return Source::Posix;
}

// The clock in slot, chosen by the environment variable on first use.
template <class Fn> Fn chosen(std::atomic<Fn> &slot, const char *var, Fn posix, Fn wall) {
  // Lock-free first-use choice: when threads race, compare_exchange lets one store, and each loser
  // gets the winner's function back in f, so all callers agree.
  Fn f = slot.load(std::memory_order_relaxed);
  if (f != nullptr)
    return f;
  Fn want = sourceFromEnv(var) == Source::Wall ? wall : posix;
  return slot.compare_exchange_strong(f, want, std::memory_order_relaxed) ? want : f;
}

Clock32 activeClock() { return chosen(g_active, "PFCLOCK", pfclock1, pfclock2); }

// Difference of two pfclock readings wrapping at wrap; larger than kMaxDiff32
// means a backward step.
uint32_t rawDiff32(uint32_t a, uint32_t b, uint32_t wrap) { return b >= a ? b - a : b + wrap - a + 1; }

// During calibration the clock counts as wrapping at 2^31.
constexpr uint32_t kCalibrationWrap = 0x80000000u;

// Example: with a wrap of 2^31, c0 = 0x7FFFFFF0 and c1 = 0x10 give 0x10 + 0x80000000 - 0x7FFFFFF0
// + 1 = 33 ticks.
uint32_t calibrationTicks(uint32_t c0, uint32_t c1) {
  uint32_t t = rawDiff32(c0, c1, kCalibrationWrap);
  return t > kMaxDiff32 ? 0 : t;
}

// Ticks of pfclock and wall microseconds across one busy wait of 150 ms.
void measureOnce(uint32_t *ticks, uint64_t *real) {
  // Both clocks are read just before and just after the 150 ms busy wait, so real is the wall
  // microseconds that the ticks covered.
  Clock32 clk = activeClock();
  uint32_t c0 = clk();
  uint64_t t0 = wallMicroseconds64();
  delay_usec(150000);
  uint32_t c1 = clk();
  uint64_t t1 = wallMicroseconds64();
  *ticks = calibrationTicks(c0, c1);
  *real = t1 - t0;
}

void storeCalibration(uint32_t per10, uint32_t null10) {
  // Rounds to the nearest whole value: per10 = 27 gives (27 + 5) / 10 = 3, and per10 below 5 gives
  // 0, which is raised to 1.
  uint32_t perMu = (per10 + 5) / 10;
  pfclks_per_mu10.store(per10);
  pfclks_per_mu.store(perMu < 1 ? 1 : perMu);
  pfclk_null_time10.store(null10);
  pfclk_null_time.store((null10 + 5) / 10);
}

// Callers hold g_calibration.
void calibrateLocked() {
#ifdef KUV_MACOS
  uint32_t per10 = adjust_clock();
  uint32_t null10 = clock_null_time();
  storeCalibration(per10, null10);
  setMaxClockVal(0xFFFFFFFFu / pfclks_per_mu.load());
#else
  // Choosing the POSIX clock first means its messages, or an exit, come before any timing work.
  posixClock();
  uint32_t per10 = adjust_clock();
  uint32_t null10 = clock_null_time();
  storeCalibration(per10, null10);
  // max_pfclock_val becomes the wrap that pfclock_diff uses from here on.
  setMaxClockVal(uint32_t(UINT64_MAX / pfclks_per_mu.load()));
#endif
  // Stored last with release, so a caller that sees the flag also sees the values stored above.
  pfset_called.store(1, std::memory_order_release);
}

// Double-checked: no lock once calibrated; otherwise the mutex makes concurrent first callers
// wait, and the recheck stops a second calibration.
void calibrateWhenNeeded() {
  if (pfset_called.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> lock(g_calibration);
  if (!pfset_called.load(std::memory_order_acquire))
    calibrateLocked();
}

// Longest interval of the POSIX microsecond clock, set up once from the
// calibration.
uint32_t clock1Interval() {
  if (g_intervalSet.load(std::memory_order_acquire))
    return max_interval_sec.load();
  uint32_t perMu = 0, nullTime = 0;
  // Called before taking g_calibration because it may lock that same non-recursive mutex through
  // calibrateWhenNeeded.
  pfget5_adjust(&perMu, &nullTime);
  std::lock_guard<std::mutex> lock(g_calibration);
  if (!g_intervalSet.load(std::memory_order_acquire)) {
#ifdef KUV_MACOS
    uint64_t sec = perMu == 0 ? 4294 : 4294 / perMu;
#else
    // Capped at 4294 seconds; for example, perMu 1 gives 18446744073709, which is cut to 4294, and
    // perMu 0 is taken as 4294.
    uint64_t sec = perMu == 0 ? 4294 : 18446744073709ull / perMu;
#endif
    max_interval_sec.store(uint32_t(sec > 4294 ? 4294 : sec));
    g_intervalSet.store(true, std::memory_order_release);
  }
  return max_interval_sec.load();
}

} // namespace

uint32_t pfclock(void) { return activeClock()(); }

#ifdef KUV_MACOS
// In the calibration's ticks: microseconds of the Mach time per calibrated
// clock per microsecond (1 until calibrated), never reading the calibration
// itself, so that a reading never waits.
uint32_t pfclock1(void) {
  uint32_t per = pfclks_per_mu.load(std::memory_order_relaxed);
  return uint32_t(posixNanoseconds() / 1000 / (per < 1 ? 1 : per));
}
#else
// Microseconds truncated to 32 bits, so the value wraps after 2^32 µs, about 4294 s.
uint32_t pfclock1(void) { return uint32_t(posixNanoseconds() / 1000); }
#endif

uint32_t pfclock2(void) { return uint32_t(wallMicroseconds64()); }

// A null pointer skips that output; the result of gettimeofday is passed back.
int pfclock3(uint32_t *sec, uint32_t *usec) {
  struct timeval tv = {0, 0};
  int rc = gettimeofday(&tv, nullptr);
  if (sec != nullptr)
    *sec = uint32_t(tv.tv_sec);
  if (usec != nullptr)
    *usec = uint32_t(tv.tv_usec);
  return rc;
}

uint64_t pfclocklong(void) { return chosen(g_long, "PFCLOCK", pfclock1long, pfclock2long)(); }

uint64_t pfclock1long(void) { return posixNanoseconds(); }

uint64_t pfnanoclock(void) { return posixNanoseconds(); }

// Microseconds scaled to nanoseconds, so the precision stays at microseconds.
uint64_t pfclock2long(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000000000u + uint64_t(tv.tv_usec) * 1000u;
}

uint32_t PfMilliClock(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Truncated to 32 bits, so the value wraps every 2^32 ms, about 4294967 s, which is the figure
  // PfMilliClockInterval returns.
  return uint32_t(uint64_t(tv.tv_sec) * 1000u + uint64_t(tv.tv_usec) / 1000u);
}

uint32_t PfStatisticClock(void) { return chosen(g_statistic, "PFSTATCLOCK", pfclock1, pfclock2)(); }

// Kind 0 uses the runtime clock chosen from the environment; the two named kinds bypass that
// choice; any other kind gives 0.
uint32_t PfRuntimeClock(int kind) {
  switch (kind) {
  case 0:
    return chosen(g_runtime, "PFCLOCK", pfclock1, pfclock2)();
  case PF_CLOCK_WALL:
    return pfclock2();
  case PF_CLOCK_POSIX:
    return pfclock1();
  default:
    return 0;
  }
}

uint64_t PfRuntimeClockLong(int kind) {
  switch (kind) {
  case 0:
    return chosen(g_runtimeLong, "PFCLOCK", pfclock1long, pfclock2long)();
  case PF_CLOCK_WALL:
    return pfclock2long();
  case PF_CLOCK_POSIX:
    return pfclock1long();
  default:
    return 0;
  }
}

namespace {

// Other kinds leave the slot unchanged and still return 0; kind 0 selects POSIX only when
// zeroIsPosix is set, which is true for the runtime clocks.
template <class Fn> int setClock(std::atomic<Fn> &slot, int kind, bool zeroIsPosix, Fn posix, Fn wall) {
  if (kind == PF_CLOCK_WALL)
    slot.store(wall);
  else if (kind == PF_CLOCK_POSIX || (zeroIsPosix && kind == 0))
    slot.store(posix);
  return 0;
}

template <class Fn> int getClock(std::atomic<Fn> &slot, Fn posix) {
  // Anything other than the POSIX function, including null before first use, is reported as
  // PF_CLOCK_WALL.
  return slot.load() == posix ? PF_CLOCK_POSIX : PF_CLOCK_WALL;
}

} // namespace

int PfSetClock(int kind) { return setClock<Clock32>(g_active, kind, false, pfclock1, pfclock2); }
int PfSetStatisticClock(int kind) { return setClock<Clock32>(g_statistic, kind, false, pfclock1, pfclock2); }
int PfSetRuntimeClock(int kind) { return setClock<Clock32>(g_runtime, kind, true, pfclock1, pfclock2); }
int PfSetRuntimeClockLong(int kind) {
  return setClock<Clock64>(g_runtimeLong, kind, true, pfclock1long, pfclock2long);
}
int PfGetStatisticClock(void) { return getClock<Clock32>(g_statistic, pfclock1); }
int PfGetRuntimeClock(void) { return getClock<Clock32>(g_runtime, pfclock1); }
int PfGetRuntimeClockLong(void) { return getClock<Clock64>(g_runtimeLong, pfclock1long); }

// Example with a wrap of 0xFFFFFFFF: a = 0xFFFFFFF0 and b = 0x10 give 0x20, which is 32.
uint32_t pfclock_diff(uint32_t a, uint32_t b) {
  uint32_t d = rawDiff32(a, b, maxClockVal());
  return d > kMaxDiff32 ? 0 : d;
}

uint64_t pfnanoclock_diff(uint64_t a, uint64_t b) {
  // The same scheme in 64 bits; a difference of at least 2^64 - 10^9 is returned as 0.
  uint64_t d = b >= a ? b - a : b + max_pfnanoclock_val - a + 1;
  return d >= kMaxDiff64 ? 0 : d;
}

uint32_t timeval_diff(const struct timeval *a, const struct timeval *b) {
  // Signed arithmetic handles the borrow: from 1.9 s to 2.1 s gives 1 * 10^6 - 800000 = 200000.
  return uint32_t((int64_t(b->tv_sec) - int64_t(a->tv_sec)) * 1000000 + (int64_t(b->tv_usec) - int64_t(a->tv_usec)));
}

int PfTime2(int kind, uint32_t *stamp, uint32_t *out) {
  uint32_t now = PfRuntimeClock(kind);
  // With a caller stamp, that stamp is the previous reading and gets updated; without one, the
  // shared stamp is swapped atomically. A previous reading of 0 gives an output of 0.
  uint32_t before = stamp != nullptr ? *stamp : g_ownStamp.exchange(now);
  if (stamp != nullptr)
    *stamp = now;
  if (out != nullptr)
    *out = before == 0 ? 0 : pfclock_diff(before, now);
  return 0;
}

int PfTime(int kind, uint32_t *out) { return PfTime2(kind, nullptr, out); }

// Kind 0 and unknown kinds give 0.
uint32_t PfIntervalSize(int kind) {
  switch (kind) {
  case PF_CLOCK_WALL:
    return PfClock2Interval();
  case PF_CLOCK_POSIX:
    return clock1Interval();
  default:
    return 0;
  }
}

uint32_t PfClock1Interval(void) { return clock1Interval(); }
// 2^32 µs is about 4294 s.
uint32_t PfClock2Interval(void) { return 4294; }
uint32_t PfMilliClockInterval(void) { return 4294967; }
uint64_t PfNanoClockInterval(void) { return max_pfnanoclock_val / 1000000000u; }

#ifdef KUV_MACOS
uint64_t PfNanoClockResolution(void) { return 1; }
#else
uint64_t PfNanoClockResolution(void) { return readPosix(clock_getres, "get_posix_nanosecond_resolution"); }
#endif

// Each of these getters calibrates on first use, then rounds the stored tenths to the nearest
// whole value.
uint32_t pfget1_clks_per_mu(void) {
  calibrateWhenNeeded();
  return (pfclks_per_mu10.load() + 5) / 10;
}

uint32_t pfget2_clks_per_mu10(void) {
  calibrateWhenNeeded();
  return pfclks_per_mu10.load();
}

uint32_t pfget3_clk_null_time(void) {
  calibrateWhenNeeded();
  return (pfclk_null_time10.load() + 5) / 10;
}

uint32_t pfget4_clk_null_time10(void) {
  calibrateWhenNeeded();
  return pfclk_null_time10.load();
}

void pfget5_adjust(uint32_t *clks_per_mu, uint32_t *null_time) {
  calibrateWhenNeeded();
  if (clks_per_mu != nullptr)
    *clks_per_mu = (pfclks_per_mu10.load() + 5) / 10;
  if (null_time != nullptr)
    *null_time = (pfclk_null_time10.load() + 5) / 10;
}

// Does not calibrate; it gives the stored values as they are, which are 10 and 0 before any
// calibration.
void pfget6_adjust10(uint32_t *clks_per_mu10, uint32_t *null_time10) {
  if (clks_per_mu10 != nullptr)
    *clks_per_mu10 = pfclks_per_mu10.load();
  if (null_time10 != nullptr)
    *null_time10 = pfclk_null_time10.load();
}

// Replaces the calibration and marks it as done, so later getters do not measure.
void pfset_adjust(uint32_t clks_per_mu10, uint32_t null_time10) {
  storeCalibration(clks_per_mu10, null_time10);
  pfset_called.store(1, std::memory_order_release);
}

// Calibrates, then stores the same values again through pfset_adjust.
void init_globals(void) {
  pfinit_clock();
  uint32_t per10 = 0, null10 = 0;
  pfget6_adjust10(&per10, &null10);
  pfset_adjust(per10, null10);
}

// Always recalibrates, even when pfset_called is already set.
void pfinit_clock(void) {
  std::lock_guard<std::mutex> lock(g_calibration);
  calibrateLocked();
}

// Measures the average cost of one wall-clock read over 1000 reads. Then, up to 20 times, it keeps
// the smallest of three samples of ticks times 10 per microsecond; 150000 ticks in 150000 µs give
// (100 + 5) / 10 = 10. A fourth measurement checks ticks against microseconds: a deviation under
// 500 returns at once, otherwise the sample with the smallest deviation wins.
uint32_t adjust_clock(void) {
  // Cost of one wall-clock reading.
  uint64_t w0 = wallMicroseconds64();
  for (int i = 0; i < 1000; i++)
    (void)wallMicroseconds64();
  uint64_t cost = (wallMicroseconds64() - w0) / 1000;

  uint32_t bestDeviation = UINT32_MAX;
  uint32_t bestValue = 1;
  for (int attempt = 0; attempt < 20; attempt++) {
    uint32_t smallest = UINT32_MAX;
    for (int s = 0; s < 3; s++) {
      uint32_t ticks;
      uint64_t real;
      measureOnce(&ticks, &real);
      real += cost;
      uint64_t sample = (uint64_t(ticks) * 100 / (real == 0 ? 1 : real) + 5) / 10;
      if (sample < smallest)
        smallest = uint32_t(sample > UINT32_MAX ? UINT32_MAX : sample);
    }
    uint32_t ticks;
    uint64_t real;
    measureOnce(&ticks, &real);
    uint64_t dev64 = ticks > real ? ticks - real : real - ticks;
    uint32_t deviation = dev64 > UINT32_MAX ? UINT32_MAX : uint32_t(dev64);
    if (deviation < 500)
      return smallest;
    if (deviation < bestDeviation) {
      bestDeviation = deviation;
      bestValue = smallest;
    }
  }
  return bestValue;
}

// Over 200 rounds, takes the span of 20 reads after a first read and keeps the smallest span of at
// most 159; a backward step resets it to 0. Half of that span is returned, and if no round
// qualified the result is 0.
uint32_t clock_null_time(void) {
  Clock32 clk = activeClock();
  uint32_t best = UINT32_MAX;
  for (int s = 0; s < 200; s++) {
    uint32_t c0 = clk();
    uint32_t c20 = 0;
    for (int i = 0; i < 20; i++)
      c20 = clk();
    uint32_t d = rawDiff32(c0, c20, kCalibrationWrap);
    if (d > kMaxDiff32)
      best = 0;
    else if (d <= 159 && d < best)
      best = d;
  }
  return best <= 160 ? best / 2 : 0;
}

// Busy-waits on the wall clock, keeping the CPU, until more than usec microseconds have passed.
void delay_usec(uint32_t usec) {
  uint64_t t0 = wallMicroseconds64();
  while (wallMicroseconds64() - t0 <= usec) {
  }
}
