// Runs code on a worker thread and reports the runtime error it raised: the
// raiser hands the error to the exit hook and ends the thread, so the thread's
// exit value tells whether it came back.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "krn/ivra/runt/yxrabax.h"

struct RaiseReport {
  bool raised = false;        // the exit hook was called
  bool thread_ended = false;  // the thread did not come back from the code
  std::string function, error_id, source_id;
  int line = 0;
  std::vector<std::string> vars;
};

namespace raise_probe {

inline std::mutex &mtx() {
  static std::mutex m;
  return m;
}
inline RaiseReport &report() {
  static RaiseReport r;
  return r;
}

inline void hook(const KUV_UC *function, const KUV_UC *error_id, int line, const KUV_UC *source_id,
                 const KUV_UC *const *vars, int count) {
  std::lock_guard<std::mutex> lock(mtx());
  RaiseReport &r = report();
  r.raised = true;
  r.function = function;
  r.error_id = error_id;
  r.line = line;
  r.source_id = source_id != nullptr ? source_id : "";
  r.vars.assign(vars, vars + count);
}

inline void *run(void *arg) {
  (*static_cast<std::function<void()> *>(arg))();
  return nullptr;
}

} // namespace raise_probe

// Runs fn on a new thread with the probe's exit hook installed.
inline RaiseReport RunRaising(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(raise_probe::mtx());
    raise_probe::report() = RaiseReport{};
  }
  YX_RABAX_EXIT_HOOK previous = yx_RabaxExitHook(raise_probe::hook);
  pthread_t t;
  void *value = nullptr;
  if (pthread_create(&t, nullptr, raise_probe::run, &fn) == 0) pthread_join(t, &value);
  yx_RabaxExitHook(previous);
  std::lock_guard<std::mutex> lock(raise_probe::mtx());
  RaiseReport r = raise_probe::report();
  r.thread_ended = value == (void *)(intptr_t)-1;
  return r;
}

// The first variable texts of a report, for compact comparisons.
inline std::vector<std::string> FirstVars(const RaiseReport &r, size_t n) {
  std::vector<std::string> v(r.vars.begin(), r.vars.begin() + std::min(n, r.vars.size()));
  return v;
}
