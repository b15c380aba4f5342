// Hash index lookups by socket number, beside std::unordered_map<int, ...>.
#include "base/fi/fixx.h"

#include <stdint.h>

#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// n descriptors spread like those of a busy process, and a probe order.
struct Sockets {
  // Descriptors start at 3 and step by three with a jitter of 0 to 2, so they are distinct and
  // increasing: i=0 gives 3 to 5, i=1 gives 6 to 8. Each probe is drawn from fds, so every lookup
  // hits.
  explicit Sockets(int n) : fds(size_t(n)), probes(4096) {
    std::mt19937 rng(1);
    for (int i = 0; i < n; i++)
      fds[size_t(i)] = 3 + i * 3 + int(rng() % 3);
    for (int &p : probes)
      p = fds[rng() % fds.size()];
  }
  std::vector<int> fds;
  std::vector<int> probes;
};

void BM_FiHshFind(benchmark::State &state) {
  Sockets s(int(state.range(0)));
  // The admin size in bytes, rounded up to whole 64-bit words.
  std::vector<uint64_t> mem(FiHshGetAdmSize(int(s.fds.size())) / 8 + 1);
  FI_HSH_HDL h = nullptr;
  FiHshInit(mem.data(), int(s.fds.size()), sizeof(int), 0, &h);
  for (int &fd : s.fds) {
    int e = 0;
    // Key and data both point into s.fds, which must outlive h.
    FiHshInsert(h, &fd, &fd, &e);
  }
  size_t i = 0;
  for (auto _ : state) {
    int e = 0;
    // Masking with 4095 cycles through the 4096 probes.
    FiHshFind(h, &s.probes[i++ & 4095], &e);
    benchmark::DoNotOptimize(h->entry[e].data);
  }
}

void BM_UnorderedMapFind(benchmark::State &state) {
  Sockets s(int(state.range(0)));
  std::unordered_map<int, void *> m;
  m.reserve(s.fds.size());
  for (int &fd : s.fds)
    m.emplace(fd, &fd);
  size_t i = 0;
  for (auto _ : state) {
    auto it = m.find(s.probes[i++ & 4095]);
    // Every probe is stored, so it is never end().
    benchmark::DoNotOptimize(it->second);
  }
}

BENCHMARK(BM_FiHshFind)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_UnorderedMapFind)->Arg(16)->Arg(1024)->Arg(65536);

} // namespace
