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
//
// The rows of the table are measured by turns (BM_NiSelTurns: the epoll set
// against the direct loop; BM_NiSelSizeTurns: the set over 10,000 handles
// against one over 10), as a wait of a few hundred nanoseconds measured on
// its own moves with the host more than sets differ.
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
#include "bench/support/turns.h"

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
// stay well inside the usual hard limit of descriptors). pct1: 1% of them
// ready rather than one.
bool MakeRow(int64_t handles, int64_t pct1, Row *row) {
  static std::map<int, std::unique_ptr<Members>> all;
  const int n = int(handles);
  const int r = pct1 == 0 ? 1 : (n / 100 > 0 ? n / 100 : 1);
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

bool MakeRow(const benchmark::State &state, Row *row) { return MakeRow(state.range(0), state.range(1), row); }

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

// A select set of one selector (kind: 0 epoll, the default; 1 poll; 2
// select) over a row's handles, all set for reading; destroyed with the scope.
// error() empty: made.
class Set {
public:
  Set(const Row &row, int kind) {
    // The poll selector is the default only where the environment asks for it
    // at the start ("KUV_USE_STD_POLL"); the flag SiInit sets from it is set
    // here for the poll rows' sets alone.
    const unsigned char select = SISEL_IMPL::SELECT;
    const unsigned char *impl = kind == 2 ? &select : nullptr;
    if (kind == 2 && unsigned(row.maxFd) >= NiSelGetMaxSocketNoForSelectSetType(impl)) {
      error_ = "descriptor " + std::to_string(row.maxFd) + " at or above select's limit " +
               std::to_string(NiSelGetMaxSocketNoForSelectSetType(impl));
      return;
    }
    const unsigned char stdPoll = SI_POLL_USE_STD_POLL;
    SI_POLL_USE_STD_POLL = kind == 1 ? 1 : 0;
    const NI_RC made = NiSelNewSet3(&set_, int(row.fds.size()) + 1, impl);
    SI_POLL_USE_STD_POLL = stdPoll;
    if (made != KUV_O_K) {
      set_ = nullptr;
      error_ = "NiSelNewSet3 failed";
      return;
    }
    const char *wanted[] = {"SISEL_EPOLL", "SISEL_POLL", "SISEL_SELECT"};
    if (strcmp(NiSelGetSelTypeNameString(set_), wanted[kind]) != 0) {
      error_ = std::string("selector is ") + NiSelGetSelTypeNameString(set_);
      return;
    }
    for (NI_HDL h : row.hdls)
      if (NiSelSet(set_, h, NISEL_READ, nullptr) != KUV_O_K) {
        error_ = "NiSelSet failed";
        return;
      }
  }
  ~Set() {
    if (set_ != nullptr)
      NiSelDestroySet(&set_);
  }
  Set(const Set &) = delete;
  Set &operator=(const Set &) = delete;
  const std::string &error() const { return error_; }

  // One wait and the walk over what it found; cpic: every handle handed out
  // cleared and set again. Returns the handles handed out, -1 for none ready.
  int Once(bool cpic) {
    if (NiSelSelect(set_, 0) != KUV_O_K)
      return -1;
    unsigned char r = 0;
    unsigned char w = 0;
    unsigned char c = 0;
    const void *data = nullptr;
    int handedOut = 0;
    for (int h = NiSelNext(set_, &r, &w, &c, &data); h != -1; h = NiSelNext(set_, &r, &w, &c, &data)) {
      handedOut++;
      if (cpic) {
        NiSelClear(set_, h, NISEL_READ);
        NiSelSet(set_, h, NISEL_READ, nullptr);
      }
    }
    return handedOut;
  }

  // n waits in a row; false if one found nothing ready.
  bool Waits(int n) {
    bool found = true;
    for (int i = 0; i < n; i++)
      found = Once(false) > 0 && found;
    return found;
  }

private:
  NISEL *set_ = nullptr;
  std::string error_;
};

// kind: the selector (see Set); cpic: clear and set every handle handed out.
template <int kind, bool cpic> void BM_NiSel(benchmark::State &state) {
  Row row;
  if (!MakeRow(state, &row)) {
    state.SkipWithError("handles could not be made");
    return;
  }
  const double baseline = direct_ns(row);
  Set set(row, kind);
  if (!set.error().empty()) {
    state.SkipWithError(set.error().c_str());
    return;
  }
  auto t0 = Clock::now();
  int64_t rounds = 0;
  int64_t handedOut = 0;
  for (auto _ : state) {
    const int n = set.Once(cpic);
    if (n < 0) {
      state.SkipWithError("nothing ready");
      break;
    }
    handedOut += n;
    rounds++;
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(rounds);
  report(state, ns, baseline);
  state.counters["handed_out_per_wait"] = double(handedOut) / double(rounds);
}

// Waits per turn of the rows measured by turns.
constexpr int kTurnWaits = 1000;

// The epoll set against the direct loop on the same sockets, by turns of
// kTurnWaits waits each (counter cost: the set's time over the loop's).
void BM_NiSelTurns(benchmark::State &state) {
  Row row;
  if (!MakeRow(state, &row)) {
    state.SkipWithError("handles could not be made");
    return;
  }
  benchturns::Pinned pin(benchturns::Processors().near);
  Direct direct(row);
  Set set(row, 0);
  if (!set.error().empty()) {
    state.SkipWithError(set.error().c_str());
    return;
  }
  benchturns::Turns turns("nisel", "direct");
  benchturns::CallTimes times;
  for (auto _ : state) {
    const bool ok = turns.Both(
        [&] {
          times.Begin();
          const bool found = set.Waits(kTurnWaits);
          times.End();
          return found;
        },
        [&] {
          for (int i = 0; i < kTurnWaits; i++)
            benchmark::DoNotOptimize(direct.once());
          return true;
        });
    if (!ok) {
      state.SkipWithError("nothing ready");
      break;
    }
  }
  turns.Report(state, double(state.iterations()) * kTurnWaits, "waits_per_s");
  times.Report(state);
}

// The epoll set over many handles against the same over few, by turns: the
// wait's cost should not grow with the handles that stay idle (counter cost:
// the larger set's time over the smaller's). Args: handles of each.
void BM_NiSelSizeTurns(benchmark::State &state) {
  Row many;
  Row few;
  if (!MakeRow(state.range(0), 0, &many) || !MakeRow(state.range(1), 0, &few)) {
    state.SkipWithError("handles could not be made");
    return;
  }
  benchturns::Pinned pin(benchturns::Processors().near);
  Set manySet(many, 0);
  Set fewSet(few, 0);
  if (!manySet.error().empty() || !fewSet.error().empty()) {
    state.SkipWithError("set could not be made");
    return;
  }
  benchturns::Turns turns("many", "few");
  benchturns::CallTimes times;
  for (auto _ : state) {
    if (!turns.Both(
            [&] {
              times.Begin();
              const bool found = manySet.Waits(kTurnWaits);
              times.End();
              return found;
            },
            [&] { return fewSet.Waits(kTurnWaits); })) {
      state.SkipWithError("nothing ready");
      break;
    }
  }
  turns.Report(state, double(state.iterations()) * kTurnWaits, "waits_per_s");
  times.Report(state);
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
BENCHMARK(BM_NiSelTurns)->ArgNames({"handles", "pct1"})->Args({10, 0})->Args({10000, 0})->UseRealTime();
BENCHMARK(BM_NiSelSizeTurns)->ArgNames({"handles", "few"})->Args({10000, 10})->UseRealTime();

} // namespace
