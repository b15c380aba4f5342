// The B-tree index against std::map<uint32_t, uint32_t> in the same
// iteration: inserts at random positions (the map with random keys), finds
// by position (the map's find), scans of 1000 consecutive values (the map
// from lower_bound) and the search of an ascending tree (the map's
// lower_bound). The find, scan and search trees are grown the way the map
// is, by inserts in random order, and each row checks the tree's answers
// against the map's once before timing. speed_vs_map is the map's time over
// the tree's; the bytes are the tree's storage figure and the heap bytes the
// map holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <vector>

#include "krn/ivra/runt/yxtsvbtr.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint32_t kValues = 1000000;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void Report(benchmark::State &state, double tree, double map, const BT_INDEX *x, size_t mapBytes) {
  state.SetIterationTime(tree);
  state.counters["speed_vs_map"] = tree > 0 ? map / tree : 0;
  uint64_t allocated = 0, used = 0;
  yx_BtreeStorInfo(x, &allocated, &used);
  state.counters["tree_bytes"] = (double)allocated;
  state.counters["map_bytes"] = (double)mapBytes;
}

// A map of n random keys and the heap bytes it holds.
std::map<uint32_t, uint32_t> RandomMap(uint32_t n, std::mt19937 &rng, size_t *bytes) {
  size_t heap0 = mallinfo2().uordblks;
  std::map<uint32_t, uint32_t> m;
  for (uint32_t i = 0; m.size() < n; i++) m.emplace(rng(), i);
  *bytes = mallinfo2().uordblks - heap0;
  return m;
}

// A tree holding the map's keys in ascending order, grown by inserting them
// in random order, each at its rank among those already in.
BT_INDEX *GrownTree(const std::vector<uint32_t> &sorted, std::mt19937 &rng) {
  const uint32_t n = (uint32_t)sorted.size();
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<uint32_t> fenwick(n + 1, 0);
  BT_INDEX *x = yx_BtreeNew(1, 0);
  for (uint32_t j : order) {
    uint32_t before = 0;
    for (uint32_t k = j; k > 0; k -= k & -k) before += fenwick[k];
    yx_BtreeInsert(x, before + 1, sorted[j]);
    for (uint32_t k = j + 1; k <= n; k += k & -k) fenwick[k]++;
  }
  return x;
}

void BM_BtreeInsertVsMap(benchmark::State &state) {
  std::mt19937 rng(1);
  for (auto _ : state) {
    std::vector<uint32_t> pos(kValues), keys(kValues);
    for (uint32_t i = 0; i < kValues; i++) pos[i] = rng() % (i + 1) + 1, keys[i] = rng();
    auto t0 = Clock::now();
    BT_INDEX *x = yx_BtreeNew(1, 0);
    for (uint32_t i = 0; i < kValues; i++) yx_BtreeInsert(x, pos[i], -1);
    double tree = Seconds(t0);
    size_t heap0 = mallinfo2().uordblks;
    t0 = Clock::now();
    std::map<uint32_t, uint32_t> m;
    for (uint32_t i = 0; i < kValues; i++) m.emplace(keys[i], i);
    double map = Seconds(t0);
    Report(state, tree, map, x, mallinfo2().uordblks - heap0);
    yx_BtreeFree(x);
  }
}
BENCHMARK(BM_BtreeInsertVsMap)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BtreeFindVsMap(benchmark::State &state) {
  std::mt19937 rng(2);
  size_t mapBytes = 0;
  auto m = RandomMap(kValues, rng, &mapBytes);
  std::vector<uint32_t> keys;
  keys.reserve(kValues);
  for (auto &kv : m) keys.push_back(kv.first);
  BT_INDEX *x = GrownTree(keys, rng);
  std::vector<uint32_t> at(kValues), probe(kValues);
  for (uint32_t i = 0; i < kValues; i++) at[i] = rng() % kValues + 1, probe[i] = keys[at[i] - 1];
  for (uint32_t i = 0; i < kValues; i++) {
    if ((uint64_t)yx_BtreeGetValue(x, at[i]) != m.find(probe[i])->first) {
      state.SkipWithError("tree and map differ");
      break;
    }
  }
  for (auto _ : state) {
    uint64_t sum = 0;
    auto t0 = Clock::now();
    for (uint32_t p : at) sum += (uint64_t)yx_BtreeGetValue(x, p);
    double tree = Seconds(t0);
    t0 = Clock::now();
    for (uint32_t k : probe) sum += m.find(k)->second;
    double map = Seconds(t0);
    benchmark::DoNotOptimize(sum);
    Report(state, tree, map, x, mapBytes);
  }
  yx_BtreeFree(x);
}
BENCHMARK(BM_BtreeFindVsMap)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BtreeScanVsMap(benchmark::State &state) {
  std::mt19937 rng(3);
  size_t mapBytes = 0;
  auto m = RandomMap(kValues, rng, &mapBytes);
  std::vector<uint32_t> keys;
  for (auto &kv : m) keys.push_back(kv.first);
  BT_INDEX *x = GrownTree(keys, rng);
  const uint32_t scans = 2000, len = 1000;
  std::vector<uint32_t> from(scans);
  for (auto &f : from) f = rng() % (kValues - len) + 1;
  for (uint32_t f : from) {
    BT_LEAF *leaf;
    uint32_t i;
    auto it = m.lower_bound(keys[f - 1]);
    bool same = (uint64_t)yx_BtreeIterInit(x, f, &leaf, &i) == it->first;
    for (uint32_t j = 1; same && j < len; j++) same = (uint64_t)yx_BtreeIterNext(&leaf, &i) == (++it)->first;
    if (!same) {
      state.SkipWithError("tree and map differ");
      break;
    }
  }
  for (auto _ : state) {
    uint64_t sum = 0;
    auto t0 = Clock::now();
    for (uint32_t f : from) {
      BT_LEAF *leaf;
      uint32_t i;
      sum += (uint64_t)yx_BtreeIterInit(x, f, &leaf, &i);
      for (uint32_t j = 1; j < len; j++) sum += (uint64_t)yx_BtreeIterNext(&leaf, &i);
    }
    double tree = Seconds(t0);
    t0 = Clock::now();
    for (uint32_t f : from) {
      auto it = m.lower_bound(keys[f - 1]);
      for (uint32_t j = 0; j < len; j++, ++it) sum += it->second;
    }
    double map = Seconds(t0);
    benchmark::DoNotOptimize(sum);
    Report(state, tree, map, x, mapBytes);
  }
  yx_BtreeFree(x);
}
BENCHMARK(BM_BtreeScanVsMap)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BtreeSearchVsMap(benchmark::State &state) {
  std::mt19937 rng(4);
  size_t mapBytes = 0;
  auto m = RandomMap(kValues, rng, &mapBytes);
  std::vector<uint32_t> keys;
  for (auto &kv : m) keys.push_back(kv.first);
  BT_INDEX *x = GrownTree(keys, rng);
  std::vector<uint32_t> probe(kValues);
  for (auto &p : probe) p = rng();
  for (uint32_t v : probe) {
    uint32_t pos;
    int rc = yx_BtreeBinarySearchOnItself(x, v, &pos);
    auto at = std::lower_bound(keys.begin(), keys.end(), v);
    if (pos != (uint32_t)(at - keys.begin()) + 1 || (rc == 0) != (at != keys.end() && *at == v)) {
      state.SkipWithError("tree and map differ");
      break;
    }
  }
  for (auto _ : state) {
    uint64_t sum = 0;
    auto t0 = Clock::now();
    for (uint32_t v : probe) {
      uint32_t pos;
      sum += (uint64_t)yx_BtreeBinarySearchOnItself(x, v, &pos) + pos;
    }
    double tree = Seconds(t0);
    t0 = Clock::now();
    for (uint32_t v : probe) sum += m.lower_bound(v) == m.end() ? 1 : 0;
    double map = Seconds(t0);
    benchmark::DoNotOptimize(sum);
    Report(state, tree, map, x, mapBytes);
  }
  yx_BtreeFree(x);
}
BENCHMARK(BM_BtreeSearchVsMap)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
