// Path tree lookups over 100,000 padded paths: exact, longest path and
// wildcard searches, beside std::map (find, prefix walk, range scan) and
// std::unordered_map (exact find).
#include "base/fi/fixx.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr int kLen = 24;
constexpr int kKeys = 100000;

// "/dNN/sNNN/fNNNN" style paths padded with blanks, the tree over them, the
// two maps and probe orders.
struct Paths {
  Paths() : keys(size_t(kKeys) * kLen), mem(FiGetAdmSize(1, kKeys, kLen, 0) / 8 + 1) {
    std::mt19937 rng(7);
    std::map<std::string, int> seen;
    while (int(seen.size()) < kKeys) {
      char buf[kLen + 1];
      snprintf(buf, sizeof buf, "/d%02u/s%03u/f%05u", unsigned(rng() % 50), unsigned(rng() % 200),
               unsigned(rng() % 100000));
      std::string k = buf;
      k.resize(kLen, ' ');
      seen.emplace(k, 0);
    }
    int i = 0;
    for (auto &[k, v] : seen) {
      memcpy(&keys[size_t(i) * kLen], k.data(), kLen);
      sorted[k] = i;
      hashed[k] = i;
      i++;
    }
    if (FiInit(mem.data(), "BENCH", 0, 1, kKeys, kLen, '*', ' ', &area) != FI_OK ||
        FiOpenIndex(area, 1, 0, keys.data(), kLen, &d) != FI_OK)
      abort();
    for (int j = 0; j < kKeys; j++) {
      int leaf = 0;
      char *k = &keys[size_t(j) * kLen];
      if (FiInsert(d, k, k, &leaf) != FI_OK)
        abort();
    }
    for (int j = 0; j < 4096; j++) {
      std::string k(&keys[size_t(rng() % kKeys) * kLen], kLen);
      exact.push_back(k);
      // A deeper path below a stored one: its longest stored prefix is k.
      std::string deeper = k.substr(0, k.find(' ')) + "/x/y";
      deeper.resize(kLen, ' ');
      longer.push_back(deeper);
      std::string wild = k;
      wild[6] = '*'; // any second-level digit
      wildcard.push_back(wild);
    }
  }
  std::vector<char> keys;
  std::vector<uint64_t> mem;
  FI_ADM *area = nullptr;
  FI_DESCR *d = nullptr;
  std::map<std::string, int> sorted;
  std::unordered_map<std::string, int> hashed;
  std::vector<std::string> exact, longer, wildcard;
};

Paths &paths() {
  static Paths p;
  return p;
}

void BM_FiFindExact(benchmark::State &state) {
  Paths &p = paths();
  size_t i = 0;
  for (auto _ : state) {
    int leaf = 0;
    FiFindExact(p.d, p.exact[i++ & 4095].data(), &leaf);
    benchmark::DoNotOptimize(leaf);
  }
}

void BM_MapFind(benchmark::State &state) {
  Paths &p = paths();
  size_t i = 0;
  for (auto _ : state) {
    auto it = p.sorted.find(p.exact[i++ & 4095]);
    benchmark::DoNotOptimize(it);
  }
}

void BM_UnorderedMapFind(benchmark::State &state) {
  Paths &p = paths();
  size_t i = 0;
  for (auto _ : state) {
    auto it = p.hashed.find(p.exact[i++ & 4095]);
    benchmark::DoNotOptimize(it);
  }
}

void BM_FiFindLongestPath(benchmark::State &state) {
  Paths &p = paths();
  size_t i = 0;
  for (auto _ : state) {
    const std::string &path = p.longer[i++ & 4095];
    int leaf = 0;
    FiFindLongestPath(p.d, path.data(), int(path.find(' ')), '/', '/', &leaf);
    benchmark::DoNotOptimize(leaf);
  }
}

// The same answer from std::map: try each prefix ending before a separator,
// longest first.
void BM_MapLongestPrefix(benchmark::State &state) {
  Paths &p = paths();
  size_t i = 0;
  std::string probe;
  for (auto _ : state) {
    const std::string &path = p.longer[i++ & 4095];
    size_t n = path.find(' ');
    int found = -1;
    for (size_t end = n; found < 0 && end > 0; end = path.rfind('/', end - 1)) {
      probe.assign(path, 0, end);
      probe.resize(kLen, ' ');
      auto it = p.sorted.find(probe);
      if (it != p.sorted.end())
        found = it->second;
      if (end == 0)
        break;
    }
    benchmark::DoNotOptimize(found);
  }
}

void BM_FiFindWildcard(benchmark::State &state) {
  Paths &p = paths();
  size_t i = 0;
  int leaves[64];
  for (auto _ : state) {
    int count = 0, status = -1;
    do
      FiFind(p.d, p.wildcard[i & 4095].data(), 64, leaves, &count, &status);
    while (status == 1);
    i++;
    benchmark::DoNotOptimize(count);
  }
}

// std::map has no wildcard: scan the range of the fixed prefix and test the
// rest of each key.
void BM_MapWildcardScan(benchmark::State &state) {
  Paths &p = paths();
  size_t i = 0;
  for (auto _ : state) {
    const std::string &w = p.wildcard[i++ & 4095];
    std::string prefix = w.substr(0, 6);
    int count = 0;
    for (auto it = p.sorted.lower_bound(prefix); it != p.sorted.end() && it->first.compare(0, 6, prefix) == 0; ++it)
      count += it->first.compare(7, std::string::npos, w, 7, std::string::npos) == 0;
    benchmark::DoNotOptimize(count);
  }
}

BENCHMARK(BM_FiFindExact);
BENCHMARK(BM_MapFind);
BENCHMARK(BM_UnorderedMapFind);
BENCHMARK(BM_FiFindLongestPath);
BENCHMARK(BM_MapLongestPrefix);
BENCHMARK(BM_FiFindWildcard);
BENCHMARK(BM_MapWildcardScan);

} // namespace
