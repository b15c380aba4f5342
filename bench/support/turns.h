// Ours and a baseline measured by turns in one benchmark: each iteration
// runs the operation once through each, the order changing every time, so
// both meet the same state of a shared host and the ratio of their summed
// times holds where either time alone wanders. Beside it: the calling thread
// and a far end pinned to processors of their own, and the share of the
// calling thread's processor time spent in the kernel.
#pragma once

#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/rawframe.h"

namespace benchturns {

class Turns {
 public:
  Turns(const char *ours, const char *base) : ours_(ours), base_(base) {}

  template <class O, class B>
  bool Both(O ours, B base) {
    auto timed = [](auto op, int64_t *ns) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = op();
      *ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      return ok;
    };
    int64_t oursNs = 0, baseNs = 0;
    flip_ = !flip_;
    const bool ok = flip_ ? timed(ours, &oursNs) && timed(base, &baseNs) : timed(base, &baseNs) && timed(ours, &oursNs);
    if (ok && oursNs > 0 && baseNs > 0) {
      oursNs_ += oursNs;
      baseNs_ += baseNs;
      pairs_.push_back(static_cast<double>(baseNs) / static_cast<double>(oursNs));
    }
    return ok;
  }

  // Counters: the rate of each (units per second, from the summed times),
  // ratio, the middle of the iterations' baseline time over ours (1 means as
  // fast, above 1 faster), and cost, its inverse. The middle rather than the
  // sums: a turn stretched by another program on the processor is one pair
  // at the edge, not a tenth more time on one side.
  void Report(benchmark::State &st, double units, const char *rate) {
    if (oursNs_ <= 0 || baseNs_ <= 0 || pairs_.empty())
      return;
    st.counters[ours_ + "_" + rate] = units / (static_cast<double>(oursNs_) / 1e9);
    st.counters[base_ + "_" + rate] = units / (static_cast<double>(baseNs_) / 1e9);
    auto middle = pairs_.begin() + static_cast<std::ptrdiff_t>(pairs_.size() / 2);
    std::nth_element(pairs_.begin(), middle, pairs_.end());
    st.counters["ratio"] = *middle;
    st.counters["cost"] = 1.0 / *middle;
  }

 private:
  std::string ours_, base_;
  int64_t oursNs_ = 0, baseNs_ = 0;
  std::vector<double> pairs_;
  bool flip_ = false;
};

// Two processors of the program's set: the first for the calling thread,
// the second for the far end (the same one where only one is allowed).
struct Processors {
  int near = -1, far = -1;
  Processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
      return;
    for (int i = 0; i < CPU_SETSIZE && far < 0; i++)
      if (CPU_ISSET(i, &set))
        (near < 0 ? near : far) = i;
    if (far < 0)
      far = near;
  }
};

// Pins the calling thread to one processor for its scope, then gives it
// back the set it had.
class Pinned {
 public:
  explicit Pinned(int cpu) {
    CPU_ZERO(&old_);
    if (cpu < 0 || sched_getaffinity(0, sizeof old_, &old_) != 0)
      return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~Pinned() {
    if (pinned_)
      sched_setaffinity(0, sizeof old_, &old_);
  }
  Pinned(const Pinned &) = delete;
  Pinned &operator=(const Pinned &) = delete;

 private:
  cpu_set_t old_;
  bool pinned_ = false;
};

// Room for a message at any offset into a page. How fast the kernel copies a
// message depends on where it starts in its page, and a heap puts a buffer
// somewhere else in every run: both sides of a row copy from and to the same
// offsets.
class Pages {
 public:
  Pages(size_t size, char fill)
      : base_(static_cast<char *>(aligned_alloc(4096, (size + 4096 + 4095) / 4096 * 4096))) {
    memset(base_, fill, size + 4096);
  }
  ~Pages() { free(base_); }
  Pages(const Pages &) = delete;
  Pages &operator=(const Pages &) = delete;
  char *At(size_t offset) const { return base_ + offset % 4096; }

 private:
  char *base_;
};

// Waits on the calling thread's processor until an atomic count reaches a
// mark: no sleep and wake-up of its own in the time measured.
inline void SpinUntil(const std::atomic<int64_t> &count, int64_t mark) {
  for (unsigned spins = 1; count.load(std::memory_order_acquire) < mark; spins++)
    if (spins % 4096 == 0)
      std::this_thread::yield();
}

// The calling thread's processor time in the kernel and in user space over
// the spans between Begin and End.
class CallTimes {
 public:
  void Begin() { Now(&user0_, &sys0_); }
  void End() {
    int64_t u = 0, s = 0;
    Now(&u, &s);
    user_ += u - user0_;
    sys_ += s - sys0_;
  }
  void Report(benchmark::State &st) const {
    if (user_ + sys_ > 0)
      st.counters["kernel_share"] = static_cast<double>(sys_) / static_cast<double>(user_ + sys_);
  }

 private:
  static void Now(int64_t *user, int64_t *sys) {
    struct rusage r = {};
#ifdef RUSAGE_THREAD
    getrusage(RUSAGE_THREAD, &r);
#else
    getrusage(RUSAGE_SELF, &r);
#endif
    *user = r.ru_utime.tv_sec * 1000000LL + r.ru_utime.tv_usec;
    *sys = r.ru_stime.tv_sec * 1000000LL + r.ru_stime.tv_usec;
  }
  int64_t user0_ = 0, sys0_ = 0, user_ = 0, sys_ = 0;
};

// What a turn moves: messages out to a far end, in from it, or out and back.
enum class Way { kWrite, kRead, kRoundTrip };

// Messages per turn: about 2 MiB one way (at least 4, at most 512), an
// eighth of that for round trips, which wait for every answer.
inline int64_t Batch(uint32_t size, Way way) {
  const int64_t oneWay = std::clamp<int64_t>((int64_t{1} << 21) / (size > 0 ? size : 1), 4, 512);
  return way == Way::kRoundTrip ? std::max<int64_t>(oneWay / 8, 4) : oneWay;
}

// One turn of a side (Write and Read: one message each) against its far end
// (received: frames it has whole; asked: frames it is to send): a batch the
// far end has whole (write), that the side has read (read), or sent and had
// answered (round trip). times, when given, takes the side's calls.
template <class Side, class Far>
bool Turn(Side &side, Far &far, Way way, int64_t batch, CallTimes *times) {
  if (way == Way::kRead) {
    far.asked.fetch_add(batch, std::memory_order_release);
    far.asked.notify_one();
  }
  const int64_t mark = far.received.load(std::memory_order_relaxed) + batch;
  bool ok = true;
  if (times != nullptr)
    times->Begin();
  for (int64_t i = 0; i < batch && ok; i++)
    ok = way == Way::kWrite ? side.Write() : way == Way::kRead ? side.Read() : side.Write() && side.Read();
  if (times != nullptr)
    times->End();
  if (ok && way == Way::kWrite) {
    SpinUntil(far.received, mark);
    ok = far.received.load(std::memory_order_acquire) != benchraw::kEnded;
  }
  return ok;
}

}  // namespace benchturns
