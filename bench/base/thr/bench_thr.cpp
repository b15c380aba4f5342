// Lock/unlock and per-thread block costs next to the raw POSIX calls.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "base/thr/thr.h"

namespace {

// The library runs in threaded mode for every benchmark here. One thread is
// started and joined first: until a process has had a second thread, glibc
// takes its locks without atomic instructions, which would flatter the
// pthread baselines next to a library that is used with threads.
void *idle(void *) { return nullptr; }

const bool started = [] {
  pthread_t t;
  if (pthread_create(&t, nullptr, idle, nullptr) == 0) pthread_join(t, nullptr);
  ThrSharedLibraryAware();
  return ThrProcInit() == THR_RC_OK;
}();

void BM_PthreadMutexLockUnlock(benchmark::State &state) {
  static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
  }
}
BENCHMARK(BM_PthreadMutexLockUnlock)->ThreadRange(1, 4);

void BM_PthreadRecursiveMutexLockUnlock(benchmark::State &state) {
  static pthread_mutex_t m = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
  }
}
BENCHMARK(BM_PthreadRecursiveMutexLockUnlock)->ThreadRange(1, 4);

void BM_ThrMtxLockUnlock(benchmark::State &state) {
  static THR_MTX m = PTHREAD_MUTEX_INITIALIZER;
  if (!started) state.SkipWithError("no thread library");
  for (auto _ : state) {
    ThrMtxLock(&m);
    ThrMtxUnlock(&m);
  }
}
BENCHMARK(BM_ThrMtxLockUnlock)->ThreadRange(1, 4);

void BM_ThrCSLockUnlock(benchmark::State &state) {
  static THR_CS cs; // zero-filled: set up by its first lock
  for (auto _ : state) {
    ThrCSLock(&cs);
    ThrCSUnlock(&cs);
  }
}
BENCHMARK(BM_ThrCSLockUnlock)->ThreadRange(1, 4);

void BM_ThrRecMtxLockUnlock(benchmark::State &state) {
  static THR_REC_MTX r;
  static const bool made = ThrRecMtxInit(&r, "bench") == THR_RC_OK;
  if (!made) state.SkipWithError("no mutex");
  for (auto _ : state) {
    ThrRecMtxLock(&r);
    ThrRecMtxUnlock(&r);
  }
}
BENCHMARK(BM_ThrRecMtxLockUnlock)->ThreadRange(1, 4);

void BM_ThrGenericMtxLockUnlockTimed(benchmark::State &state) {
  static THR_GENERIC_MTX g;
  static const bool made = ThrGenericMtxInit(&g, 0, "bench") == THR_RC_OK;
  if (!made) state.SkipWithError("no mutex");
  for (auto _ : state) {
    ThrGenericMtxLock(&g, 1000);
    ThrGenericMtxUnlock(&g);
  }
}
BENCHMARK(BM_ThrGenericMtxLockUnlockTimed);

void BM_PthreadGetspecific(benchmark::State &state) {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, nullptr) == 0;
  if (!made) state.SkipWithError("no key");
  static int value;
  pthread_setspecific(key, &value);
  for (auto _ : state) benchmark::DoNotOptimize(pthread_getspecific(key));
}
BENCHMARK(BM_PthreadGetspecific);

void BM_ThrIGlobGet(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(ThrIGlobGet());
}
BENCHMARK(BM_ThrIGlobGet);

void BM_LocaltimeR(benchmark::State &state) {
  time_t t = 1000000000;
  struct tm tm;
  for (auto _ : state) {
    benchmark::DoNotOptimize(localtime_r(&t, &tm));
    t += 3600;
  }
}
BENCHMARK(BM_LocaltimeR);

// The library's own localtime: the block lookup plus localtime_r.
void BM_ThrLibraryLocaltime(benchmark::State &state) {
  time_t t = 1000000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(localtime(&t));
    t += 3600;
  }
}
BENCHMARK(BM_ThrLibraryLocaltime);

} // namespace
