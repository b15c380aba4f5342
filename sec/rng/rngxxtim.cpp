// Timers of the random generator.
#include "sec/rng/rngxxtim.h"

#include <time.h>

#include <mutex>

#include "krn/si/perf/pfclock.h"
#include "sec/rng/rngxxi.h"

unsigned char bUsePfnanoclockTimer = 0;
unsigned char bUseDefaultHrTimer = 1;

namespace {

std::once_flag g_timerChosen;
unsigned int g_resolution = 0;

// Tries each timer by its rate in ticks a second and keeps the fastest. The process CPU clock
// counts only at a resolution of 1 µs or finer. The nanoclock must beat the current rate by more
// than 1%. For example, a CPU clock of 1000 ns gives a = 1e6, and a nanoclock resolution of 1
// gives r = 1e9; since 0.99e9 > 1e6, the nanoclock wins and, being faster than 1e6, also turns off
// the pfclock default.
unsigned int chooseTimer() {
  const char *fn = "iRng_InitHighResTimer";
  double a = 0;
  struct timespec res;
  if (clock_getres(CLOCK_PROCESS_CPUTIME_ID, &res) == 0 && res.tv_sec == 0 && res.tv_nsec > 0 &&
      res.tv_nsec <= 1000) {
    bUseDefaultHrTimer = 0;
    a = 1e9 / double(res.tv_nsec);
  }
  (void)pfclock1();
  uint64_t nanoRes = PfNanoClockResolution();
  double r = nanoRes != 0 ? 1e9 / double(nanoRes) : 0;
  if (0.99 * r > a) {
    bUsePfnanoclockTimer = 1;
    if (r > 1000000) bUseDefaultHrTimer = 0;
    a = r;
  }
  // pfclock's rate is taken as 0xFFFFFFFF divided by its interval size. Clock 2 is capped at 1e6
  // with a warning; clock 1 is used only when clock 2 reports no interval.
  if (bUseDefaultHrTimer) {
    PfSetClock(2);
    (void)pfclock();
    uint32_t interval = PfIntervalSize(2);
    if (interval != 0) {
      a = double(0xFFFFFFFFu / interval);
      if (a > 1000000) {
        rngTraceWarn(__FILE__, __LINE__,
                     "%.64s() : A better high-resolution timer (res=%u) is available but not implemented.\n", fn,
                     unsigned(a));
        a = 1000000;
      }
    } else {
      PfSetClock(1);
      (void)pfclock();
      interval = PfIntervalSize(1);
      if (interval != 0) a = double(0xFFFFFFFFu / interval);
    }
  }
  // Clamps the double to 32 bits.
  unsigned int resolution = a > 4294967295.0 ? 0xFFFFFFFFu : unsigned(a);
  rngTrace(3, "%.64s() : Resolution of the high-resolution timer: %u ticks a second\n", fn, resolution);
  return resolution;
}

} // namespace

unsigned int iRng_InitHighResTimer(void) {
  // call_once makes concurrent first callers wait, so every caller gets the one result.
  std::call_once(g_timerChosen, [] { g_resolution = chooseTimer(); });
  return g_resolution;
}

uint32_t iRng_HighResTimer(void) {
  uint32_t v;
  if (bUsePfnanoclockTimer) {
    uint64_t n = pfnanoclock();
    // Folds 64 bits into 32: the remainder and the quotient by 0xFFFFFFFF are XORed, so changes in
    // the high part still change the value.
    v = uint32_t((n % 0xFFFFFFFFu) ^ (n / 0xFFFFFFFFu));
  } else if (bUseDefaultHrTimer) {
    v = pfclock();
  } else {
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    v = uint32_t(ts.tv_sec) ^ uint32_t(ts.tv_nsec);
  }
  return v != 0 ? v : pfclock();
}

void iRng_GetRealRandom(uint32_t *reads, uint32_t *timer) {
  clock_t start = clock();
  uint32_t n = 0;
  // A failing processor clock would never reach the boundary.
  if (start != clock_t(-1)) {
    clock_t now;
    // n is 0 only when the first read fails; a failure mid-loop ends the count early.
    do {
      now = clock();
      ++n;
    } while (now != clock_t(-1) && now / 10000 == start / 10000);
  }
  *reads = n;
  *timer = iRng_HighResTimer();
}
