// The select set's wait: NiSelSelect and the walk with NiSelNext over 10 to
// 10,000 idle NI handles with one ready (and a row with 1% ready), for the
// epoll, poll and select selectors, beside a direct epoll_wait loop on the
// same sockets (the baseline); and the CPI-C pattern, where every handle the
// walk hands out is cleared and set again before the next wait.
//
// Each row reports ns_per_wait and x_direct, its time over the direct loop's
// time for the same sockets measured in the same run. The epoll set should
// stay flat across the sizes and close to the direct loop. The select
// selector cannot take descriptor numbers at or above its limit: its larger
// rows are skipped with that message.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "base/ni/nixxsel.h"
#include "base/thr/thr.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxHandles = 10000;

// NI started once, with a table for every handle of the largest size, after
// the descriptor limit was raised to its hard limit.
bool Started() {
  static const bool ok = [] {
    struct rlimit l;
    if (getrlimit(RLIMIT_NOFILE, &l) != 0)
      return false;
    l.rlim_cur = l.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &l) != 0)
      return false;
    ThrProcInit();
    // Every size's handles live at the same time.
    return NiInit3(2 * kMaxHandles, nullptr) == KUV_O_K;
  }();
  return ok;
}

// An NI handle in the connected state around a socket made here: an idle UDP
// socket (never readable, one descriptor), or one end of a socket pair with
// a byte that is never read (always readable).
NI_HDL Wrap(int fd, int family, int type) {
  NITAB *h = nullptr;
  if (NiICreateHandle(&h, NI_INITIAL_CON, &tf) != KUV_O_K)
    return -1;
  h->con.mSocket = SI_SOCK{fd, family, type, 0};
  NiISetStat(h, NI_CONNECTED, "bench");
  return h->mHdl;
}

// n idle handles and up to 1% (at least one) ready handles of one size.
struct Members {
  std::vector<NI_HDL> idle;
  std::vector<NI_HDL> ready;
  std::vector<int> idleFds;
  std::vector<int> readyFds;
  std::vector<int> far;
  bool ok = true;

  explicit Members(int n) {
    const int readyMax = n / 100 > 0 ? n / 100 : 1;
    for (int i = 0; i < n && ok; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      NI_HDL h = fd >= 0 ? Wrap(fd, SI_AF_INET, SI_SOCK_DGRAM) : -1;
      ok = h >= 0;
      if (ok) {
        idle.push_back(h);
        idleFds.push_back(fd);
      } else if (fd >= 0) {
        close(fd);
      }
    }
    for (int i = 0; i < readyMax && ok; i++) {
      int sv[2];
      ok = socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0;
      if (!ok)
        break;
      far.push_back(sv[1]);
      NI_HDL h = write(sv[1], "x", 1) == 1 ? Wrap(sv[0], SI_AF_UNIX, SI_SOCK_STREAM) : -1;
      ok = h >= 0;
      if (ok) {
        ready.push_back(h);
        readyFds.push_back(sv[0]);
      } else {
        close(sv[0]);
      }
    }
  }
  ~Members() {
    for (NI_HDL h : idle)
      NiCloseHandle(h);
    for (NI_HDL h : ready)
      NiCloseHandle(h);
    for (int fd : far)
      close(fd);
  }
};

// The members of one row: n handles of which r are ready.
struct Row {
  std::vector<NI_HDL> hdls;
  std::vector<int> fds;
  int maxFd = -1;
};

// Handles are made once per size and kept for every row (all sizes together
// stay well inside the usual hard limit of descriptors).
bool MakeRow(const benchmark::State &state, Row *row) {
  static std::map<int, std::unique_ptr<Members>> all;
  const int n = int(state.range(0));
  const int r = state.range(1) == 0 ? 1 : (n / 100 > 0 ? n / 100 : 1);
  if (!Started())
    return false;
  auto &m = all[n];
  if (!m)
    m = std::make_unique<Members>(n);
  if (!m->ok)
    return false;
  for (int i = 0; i < n - r; i++) {
    row->hdls.push_back(m->idle[size_t(i)]);
    row->fds.push_back(m->idleFds[size_t(i)]);
  }
  for (int i = 0; i < r; i++) {
    row->hdls.push_back(m->ready[size_t(i)]);
    row->fds.push_back(m->readyFds[size_t(i)]);
  }
  for (int fd : row->fds)
    row->maxFd = fd > row->maxFd ? fd : row->maxFd;
  return true;
}

// The direct loop: one epoll instance with every member's socket, one wait
// and a pass over what it returned.
struct Direct {
  int ep;
  std::vector<struct epoll_event> events;
  explicit Direct(const Row &m) : ep(epoll_create1(EPOLL_CLOEXEC)), events(m.fds.size()) {
    for (int fd : m.fds) {
      struct epoll_event e;
      e.events = EPOLLIN;
      e.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
  }
  ~Direct() { close(ep); }
  int once() {
    int n = epoll_wait(ep, events.data(), int(events.size()), 0);
    int last = -1;
    for (int i = 0; i < n; i++)
      last = events[size_t(i)].data.fd;
    return last;
  }
};

double direct_ns(const Row &m) {
  Direct d(m);
  constexpr int kRounds = 2000;
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; i++)
    benchmark::DoNotOptimize(d.once());
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kRounds;
}

void report(benchmark::State &state, double ns, double directNs) {
  state.counters["ns_per_wait"] = ns;
  state.counters["x_direct"] = ns / directNs;
}

void BM_Direct(benchmark::State &state) {
  Row row;
  if (!MakeRow(state, &row)) {
    state.SkipWithError("handles could not be made");
    return;
  }
  Direct d(row);
  auto t0 = Clock::now();
  int64_t rounds = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.once());
    rounds++;
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(rounds);
  report(state, ns, ns);
}

// kind: 0 epoll (the default), 1 poll, 2 select; cpic: clear and set every
// handle handed out.
template <int kind, bool cpic> void BM_NiSel(benchmark::State &state) {
  Row row;
  if (!MakeRow(state, &row)) {
    state.SkipWithError("handles could not be made");
    return;
  }
  // The poll selector is the default only where the environment asks for it
  // at the start ("KUV_USE_STD_POLL"); the flag SiInit sets from it is set
  // here for the poll rows' sets alone.
  const unsigned char select = SISEL_IMPL::SELECT;
  const unsigned char *impl = kind == 2 ? &select : nullptr;
  if (kind == 2 && unsigned(row.maxFd) >= NiSelGetMaxSocketNoForSelectSetType(impl)) {
    state.SkipWithError(("descriptor " + std::to_string(row.maxFd) + " at or above select's limit " +
                         std::to_string(NiSelGetMaxSocketNoForSelectSetType(impl)))
                            .c_str());
    return;
  }
  const double baseline = direct_ns(row);
  NISEL *set = nullptr;
  const unsigned char stdPoll = SI_POLL_USE_STD_POLL;
  SI_POLL_USE_STD_POLL = kind == 1 ? 1 : 0;
  const NI_RC made = NiSelNewSet3(&set, int(row.fds.size()) + 1, impl);
  SI_POLL_USE_STD_POLL = stdPoll;
  if (made != KUV_O_K) {
    state.SkipWithError("NiSelNewSet3 failed");
    return;
  }
  const char *wanted[] = {"SISEL_EPOLL", "SISEL_POLL", "SISEL_SELECT"};
  if (strcmp(NiSelGetSelTypeNameString(set), wanted[kind]) != 0) {
    state.SkipWithError((std::string("selector is ") + NiSelGetSelTypeNameString(set)).c_str());
    NiSelDestroySet(&set);
    return;
  }
  bool ok = true;
  for (NI_HDL h : row.hdls)
    ok = ok && NiSelSet(set, h, NISEL_READ, nullptr) == KUV_O_K;
  if (!ok) {
    NiSelDestroySet(&set);
    state.SkipWithError("NiSelSet failed");
    return;
  }
  auto t0 = Clock::now();
  int64_t rounds = 0;
  int64_t handedOut = 0;
  for (auto _ : state) {
    if (NiSelSelect(set, 0) != KUV_O_K) {
      state.SkipWithError("nothing ready");
      break;
    }
    unsigned char r = 0;
    unsigned char w = 0;
    unsigned char c = 0;
    const void *data = nullptr;
    for (int h = NiSelNext(set, &r, &w, &c, &data); h != -1; h = NiSelNext(set, &r, &w, &c, &data)) {
      handedOut++;
      if (cpic) {
        NiSelClear(set, h, NISEL_READ);
        NiSelSet(set, h, NISEL_READ, nullptr);
      }
    }
    rounds++;
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(rounds);
  report(state, ns, baseline);
  state.counters["handed_out_per_wait"] = double(handedOut) / double(rounds);
  NiSelDestroySet(&set);
}

// Args: handles, ready (0: one, 1: 1% of them).
void Sizes(benchmark::internal::Benchmark *b) {
  b->ArgNames({"handles", "pct1"});
  for (int ready : {0, 1})
    for (int n : {10, 100, 1000, 10000})
      b->Args({n, ready});
}

BENCHMARK(BM_Direct)->Apply(Sizes);
BENCHMARK(BM_NiSel<0, false>)->Name("BM_NiSel_epoll")->Apply(Sizes);
BENCHMARK(BM_NiSel<1, false>)->Name("BM_NiSel_poll")->Apply(Sizes);
BENCHMARK(BM_NiSel<2, false>)->Name("BM_NiSel_select")->Apply(Sizes);
BENCHMARK(BM_NiSel<0, true>)->Name("BM_NiSel_epoll_cpic")->Apply(Sizes);
BENCHMARK(BM_NiSel<1, true>)->Name("BM_NiSel_poll_cpic")->Apply(Sizes);

} // namespace
