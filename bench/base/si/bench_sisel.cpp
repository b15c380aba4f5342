// One wait and the walk over its result for sets of 10 to 10,000 idle
// members with one ready, for the epoll, poll and select selectors, beside a
// direct epoll_wait loop on the same sockets (the baseline).
//
// Each row reports ns_per_wait and x_direct, its time over the direct loop's
// time for the same members measured in the same run. The epoll selector's
// rows should stay flat across the sizes and close to the direct loop.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/si/sixxsel.h"

namespace {

using Clock = std::chrono::steady_clock;

// n idle UDP sockets (never readable) and one socket pair whose near end
// always has a byte to read. One descriptor per idle member keeps 10,000
// members inside the usual descriptor limit.
struct Members {
  std::vector<SI_SOCK> idle;
  SI_SOCK ready{-1, AF_UNIX, SOCK_STREAM, 0};
  int far = -1;

  explicit Members(int n) {
    for (int i = 0; i < n; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0)
        abort();
      idle.push_back(SI_SOCK{fd, AF_INET, SOCK_DGRAM, 0});
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || write(sv[1], "x", 1) != 1)
      abort();
    ready.socketNo = sv[0];
    far = sv[1];
  }
  ~Members() {
    for (SI_SOCK &s : idle)
      close(s.socketNo);
    close(ready.socketNo);
    close(far);
  }
};

// Sockets are made once per size and kept for every row.
Members &members(int n) {
  static std::map<int, std::unique_ptr<Members>> all;
  static bool raised = [] {
    struct rlimit l;
    getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &l) == 0;
  }();
  (void)raised;
  auto &m = all[n];
  if (!m)
    m = std::make_unique<Members>(n);
  return *m;
}

// The direct loop: one epoll instance with every member, one wait and a
// pass over what it returned.
struct Direct {
  int ep;
  std::vector<struct epoll_event> events;
  explicit Direct(Members &m) : ep(epoll_create1(EPOLL_CLOEXEC)), events(m.idle.size() + 1) {
    auto add = [&](const SI_SOCK &s) {
      struct epoll_event e;
      e.events = EPOLLIN;
      e.data.ptr = const_cast<SI_SOCK *>(&s);
      epoll_ctl(ep, EPOLL_CTL_ADD, s.socketNo, &e);
    };
    for (SI_SOCK &s : m.idle)
      add(s);
    add(m.ready);
  }
  ~Direct() { close(ep); }
  const SI_SOCK *once() {
    int n = epoll_wait(ep, events.data(), int(events.size()), 0);
    const SI_SOCK *last = nullptr;
    for (int i = 0; i < n; i++)
      last = static_cast<const SI_SOCK *>(events[size_t(i)].data.ptr);
    return last;
  }
};

double direct_ns(Members &m) {
  Direct d(m);
  constexpr int kRounds = 2000;
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; i++)
    benchmark::DoNotOptimize(d.once());
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kRounds;
}

void report(benchmark::State &state, double selectorNs, double directNs) {
  state.counters["ns_per_wait"] = selectorNs;
  state.counters["x_direct"] = selectorNs / directNs;
}

void BM_Direct(benchmark::State &state) {
  Members &m = members(int(state.range(0)));
  Direct d(m);
  auto t0 = Clock::now();
  int64_t rounds = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.once());
    rounds++;
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(rounds);
  report(state, ns, ns);
}

template <class SEL> void BM_Selector(benchmark::State &state) {
  Members &m = members(int(state.range(0)));
  double baseline = direct_ns(m);
  SEL sel;
  if (sel.init(unsigned(m.idle.size() + 1)) != SI_OK) {
    state.SkipWithError("init failed");
    return;
  }
  for (SI_SOCK &s : m.idle)
    sel.set(&s, SISEL::READ, nullptr, 0);
  sel.set(&m.ready, SISEL::READ, nullptr, 0);
  auto t0 = Clock::now();
  int64_t rounds = 0;
  for (auto _ : state) {
    unsigned count = 0;
    sel.select(0, &count);
    unsigned char r;
    const SI_SOCK *s = nullptr;
    do
      sel.next(&r, nullptr, nullptr, &s, nullptr);
    while (s != nullptr);
    rounds++;
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(rounds);
  report(state, ns, baseline);
}

void Sizes(benchmark::internal::Benchmark *b) {
  for (int n : {10, 100, 1000, 10000})
    b->Arg(n);
}

BENCHMARK(BM_Direct)->Apply(Sizes);
BENCHMARK(BM_Selector<SISEL_EPOLL>)->Apply(Sizes);
BENCHMARK(BM_Selector<SISEL_POLL>)->Apply(Sizes);
BENCHMARK(BM_Selector<SISEL_SELECT>)->Apply(Sizes);

} // namespace
