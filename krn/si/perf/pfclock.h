// Interval clocks: a 32-bit microsecond clock that wraps, 64-bit nanosecond
// clocks, a millisecond clock and wrap-aware differences. Two sources: the
// wall clock (gettimeofday) and a POSIX clock (CLOCK_MONOTONIC, else
// CLOCK_REALTIME). "PFCLOCK" picks the source of the active, runtime and long
// clocks, "PFSTATCLOCK" that of the statistics clock: unset or "kuv_clock"
// the POSIX clock, "gettimeofday" the wall clock.
//
// The calibration (ticks per microsecond and the cost of a reading, measured
// against the wall clock) busy-waits 0.6 to 12 seconds. It runs once, only
// when its values are asked for (pfget*, PfClock1Interval, PfIntervalSize(2),
// init_globals, pfinit_clock): reading a clock never waits for it.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Clock kinds of the set, get and runtime calls.
#define PF_CLOCK_WALL 1
#define PF_CLOCK_POSIX 2

// Largest value of the 32-bit clock before it wraps, and of the nanosecond
// clock.
extern KUV_EXPORT uint32_t max_pfclock_val;
extern KUV_EXPORT uint64_t max_pfnanoclock_val;

// Microseconds of the active clock (chosen on first use by "PFCLOCK").
KUV_API uint32_t pfclock(void);
// Microseconds of the POSIX clock.
uint32_t pfclock1(void);
// Microseconds of the wall clock.
uint32_t pfclock2(void);
// Wall seconds and microseconds; the result of gettimeofday.
int pfclock3(uint32_t *sec, uint32_t *usec);

// Nanoseconds of the long clock (chosen on first use by "PFCLOCK").
KUV_API uint64_t pfclocklong(void);
// Nanoseconds of the POSIX clock.
uint64_t pfclock1long(void);
uint64_t pfnanoclock(void);
// Nanoseconds of the wall clock.
uint64_t pfclock2long(void);
// Milliseconds of the wall clock.
uint32_t PfMilliClock(void);
// Microseconds of the statistics clock (chosen on first use by "PFSTATCLOCK").
uint32_t PfStatisticClock(void);

// kind 0: the runtime clock (chosen on first use by "PFCLOCK"); 1 wall;
// 2 POSIX; any other kind 0.
KUV_API uint32_t PfRuntimeClock(int kind);
KUV_API uint64_t PfRuntimeClockLong(int kind);

// Choose a source: 1 wall, 2 POSIX (for the runtime clocks 0 is POSIX too);
// other kinds are ignored. Result 0.
int PfSetClock(int kind);
int PfSetStatisticClock(int kind);
int PfSetRuntimeClock(int kind);
int PfSetRuntimeClockLong(int kind);
// 2 when the clock in use is the POSIX one, else 1.
int PfGetStatisticClock(void);
int PfGetRuntimeClock(void);
int PfGetRuntimeClockLong(void);

// Microseconds and nanoseconds from a to b across a wrap; a backward step
// (by up to about a second) gives 0.
KUV_API uint32_t pfclock_diff(uint32_t a, uint32_t b);
uint64_t pfnanoclock_diff(uint64_t a, uint64_t b);
// Microseconds from a to b.
uint32_t timeval_diff(const struct timeval *a, const struct timeval *b);

// *out = microseconds since the reading kept in *stamp (0 when it is 0), and
// the stamp takes the new reading; a null stamp is the module's own. Result 0.
int PfTime2(int kind, uint32_t *stamp, uint32_t *out);
int PfTime(int kind, uint32_t *out);

// Longest measurable interval in seconds: kind 1 4294, kind 2 that of the
// POSIX microsecond clock, else 0.
uint32_t PfIntervalSize(int kind);
uint32_t PfClock1Interval(void);
uint32_t PfClock2Interval(void);
uint32_t PfMilliClockInterval(void);
uint64_t PfNanoClockInterval(void);
// Resolution of the POSIX clock in nanoseconds.
uint64_t PfNanoClockResolution(void);

// Calibration values (calibrating when needed): ticks per microsecond, the
// tenfold value, the cost of a reading in ticks and its tenfold value.
uint32_t pfget1_clks_per_mu(void);
uint32_t pfget2_clks_per_mu10(void);
uint32_t pfget3_clk_null_time(void);
uint32_t pfget4_clk_null_time10(void);
void pfget5_adjust(uint32_t *clks_per_mu, uint32_t *null_time);
// The tenfold values, without calibrating.
void pfget6_adjust10(uint32_t *clks_per_mu10, uint32_t *null_time10);
// Sets the calibration values and marks the calibration done.
void pfset_adjust(uint32_t clks_per_mu10, uint32_t null_time10);
// Calibrates and stores the results with pfset_adjust.
void init_globals(void);
// Chooses the POSIX clock when needed and calibrates.
void pfinit_clock(void);
// The two steps of the calibration, shared with the platform variants:
// ticks of pfclock per 10 microseconds of wall time, and ten times the cost
// of one pfclock reading.
uint32_t adjust_clock(void);
uint32_t clock_null_time(void);

// Busy-waits until more than usec microseconds of wall time have passed.
void delay_usec(uint32_t usec);

// The platform's clock_gettime, replaceable to exercise failing clocks.
extern int (*pfclock_gettime)(clockid_t id, struct timespec *ts);

KUV_END_C
