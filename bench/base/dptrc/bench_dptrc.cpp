// Trace lines per second, one and eight threads, beside plain fprintf+fflush
// to a file of the same kind.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "base/dptrc/dptrc.h"

namespace {

std::string trace_path, plain_path;
FILE *plain = nullptr;
CTRC_HDL comp = nullptr;

void setup_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string base = "/tmp/kuv_bench_dptrc_" + std::to_string(getpid());
    trace_path = base + ".trc";
    plain_path = base + ".txt";
    CTrcSetFpTf(CTrcInit(trace_path.c_str(), 1, 2));
    CTrcNewComp('m', &comp, nullptr);
    plain = fopen(plain_path.c_str(), "w");
    atexit([] {
      unlink(trace_path.c_str());
      unlink(plain_path.c_str());
    });
  });
}

// Thread 0 runs before the others enter the loop: start each run empty.
void start_run(benchmark::State &state) {
  setup_once();
  if (state.thread_index() == 0) {
    CTrcFileTrunc(tf);
    fflush(plain);
    if (ftruncate(fileno(plain), 0) != 0)
      state.SkipWithError("cannot truncate");
    rewind(plain);
  }
}

// Argument 0: lines to tf; 1: lines of a component (prefix, thread memory).
void BM_DpTrc(benchmark::State &state) {
  start_run(state);
  CTRC_HDL h = state.range(0) ? comp : static_cast<CTRC_HDL>(tf);
  int i = 0;
  for (auto _ : state) {
    DpLock();
    DpTrc(h, "bench line %d with a short payload of some words\n", i++);
    DpUnlock();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DpTrc)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// The same line as BM_DpTrc/0 writes: its thread column, then the text.
void BM_FprintfFflush(benchmark::State &state) {
  start_run(state);
  char column[40];
  snprintf(column, sizeof column, "[Thr %2lu] ", static_cast<unsigned long>(pthread_self()));
  int i = 0;
  for (auto _ : state) {
    fprintf(plain, "%sbench line %d with a short payload of some words\n", column, i++);
    fflush(plain);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFflush)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
