// Cost of a clock reading, beside clock_gettime(CLOCK_MONOTONIC) through the vDSO.
#include "krn/si/perf/pfclock.h"

#include <time.h>

#include <benchmark/benchmark.h>

namespace {

void BM_pfclock(benchmark::State &state) {
  // Each reading is handed to DoNotOptimize so the call cannot be dropped as unused.
  for (auto _ : state)
    benchmark::DoNotOptimize(pfclock());
}

void BM_pfclocklong(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(pfclocklong());
}

void BM_PfStatisticClock(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(PfStatisticClock());
}

void BM_clock_gettime_monotonic(benchmark::State &state) {
  struct timespec ts;
  // The return code is not checked; ts goes to DoNotOptimize every pass so the call stays inside
  // the loop.
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}

BENCHMARK(BM_pfclock);
BENCHMARK(BM_pfclocklong);
BENCHMARK(BM_PfStatisticClock);
BENCHMARK(BM_clock_gettime_monotonic);

} // namespace
