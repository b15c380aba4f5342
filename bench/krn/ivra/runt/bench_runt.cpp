// Internal tables against standard containers, each pair timed in the same
// iteration on the same data:
// - hashed tables (the hash index with yx_HashJenkin, chained by the caller as
//   the table's users do) against std::unordered_map<std::string, uint64_t>
//   for inserts and lookups of 10^6 keys (the key looked up is at hand, the
//   tables' memory is not); speed_vs_unordered_map is the map's time over the
//   table's, and the bytes per line are the index's storage figure (and the
//   pages') beside the heap bytes the map holds per entry;
// - appends of 10^6 lines of 100 bytes (yx_tnew, ItAppendRow) against
//   std::vector push_back;
// - random positional reads (yx_tget, without index and with a B-tree index)
//   against std::vector[].
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <chrono>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "krn/ivra/runt/kuvitab.h"
#include "krn/ivra/runt/yxtsv.h"
#include "krn/ivra/runt/yxtsvhsh.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint32_t kKeys = 1000000;
const uint32_t kLines = 1000000;
const uint32_t kKeyBytes = 24;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::vector<std::string> Keys(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  keys.reserve(n);
  char buf[32];
  for (uint32_t i = 0; i < n; i++) {
    snprintf(buf, sizeof buf, "key:%u:%u", i, (unsigned)(rng() % 100000));
    keys.emplace_back(buf);
  }
  return keys;
}

// A hashed table of lines (24-byte key, 8-byte value) as a caller keeps it.
struct Hashed {
  TABH t;
  Hashed() {
    yx_tInitFlat(&t, kKeyBytes + 8, 0);
    itKeySetKind(&t.primKey, IT_KIND_HASHED);
  }
  ~Hashed() { yx_tFreeFlat(&t); }
  HASH_DESCR *x() const { return static_cast<HASH_DESCR *>(t.primKey.index); }

  // The key field as lines hold it: zero-padded to its full width, compared
  // in three words.
  struct Field {
    uint64_t w[3];
    explicit Field(const std::string &key) : w{0, 0, 0} { memcpy(w, key.data(), key.size()); }
    bool Matches(const char *line) const {
      uint64_t l[3];
      memcpy(l, line, sizeof l);
      return ((l[0] ^ w[0]) | (l[1] ^ w[1]) | (l[2] ^ w[2])) == 0;
    }
  };
  // The line holding the key, or null.
  const char *Find(const Field &key, uint32_t h) const {
    const HASH_DESCR *ix = x();
    if (ix == nullptr) return nullptr;
    for (uint32_t s = ix->buckets[h & ix->mask]; s != HS_END; s = ix->entries[s].next) {
      // The slot gives the line as well as its hash: both are fetched at once.
      const char *line = static_cast<const char *>(yx_tgetPhysReadOnly(&t, s));
      __builtin_prefetch(line);
      if (ix->entries[s].hash == h && key.Matches(line)) return line;
    }
    return nullptr;
  }
  // Inserts unless the key is there; false for a duplicate.
  bool Insert(const std::string &key, uint64_t value) {
    Field field(key);
    uint32_t h = yx_HashJenkin(key.data(), (uint32_t)key.size(), 0);
    if (Find(field, h) != nullptr) return false;
    ItLineW w = yx_tnewNoIdxUpd_0(&t, 1);
    auto *line = static_cast<char *>(w.line);
    memcpy(line, field.w, kKeyBytes);
    memcpy(line + kKeyBytes, &value, 8);
    HASH_DESCR *ix = x();
    ix->entries[w.phys].hash = h;
    ix->entries[w.phys].next = ix->buckets[h & ix->mask];
    ix->buckets[h & ix->mask] = w.phys;
    return true;
  }
  uint64_t Value(const std::string &key) const {
    const char *line = Find(Field(key), yx_HashJenkin(key.data(), (uint32_t)key.size(), 0));
    uint64_t v = 0;
    if (line != nullptr) memcpy(&v, line + kKeyBytes, 8);
    return v;
  }
  uint64_t PageBytes() const {
    uint64_t sum = 0;
    for (uint32_t n = 0;; n++) {
      void *addr;
      uint64_t bytes, lineBytes;
      yx_tGetPageAddrLeng(&t, n, &addr, &bytes, &lineBytes);
      if (addr == nullptr) return sum;
      sum += bytes;
    }
  }
};

void ReportHash(benchmark::State &state, double index, double map, const Hashed &h, size_t mapBytes, size_t n) {
  state.SetIterationTime(index);
  state.counters["speed_vs_unordered_map"] = index > 0 ? map / index : 0;
  uint64_t allocated = 0, used = 0;
  yx_hsStorInfo(h.x(), &allocated, &used);
  state.counters["index_bytes_per_line"] = (double)allocated / (double)n;
  state.counters["table_bytes_per_line"] = (double)(allocated + h.PageBytes()) / (double)n;
  state.counters["map_bytes_per_entry"] = (double)mapBytes / (double)n;
}

void BM_HashInsertVsUnorderedMap(benchmark::State &state) {
  auto keys = Keys(kKeys, 1);
  for (auto _ : state) {
    Hashed h;
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < kKeys; i++) h.Insert(keys[i], i);
    double index = Seconds(t0);
    size_t heap0 = mallinfo2().uordblks;
    t0 = Clock::now();
    {
      std::unordered_map<std::string, uint64_t> m;
      for (uint32_t i = 0; i < kKeys; i++) m.emplace(keys[i], i);
      double map = Seconds(t0);
      ReportHash(state, index, map, h, mallinfo2().uordblks - heap0, kKeys);
      benchmark::DoNotOptimize(m.size());
    }
  }
}
BENCHMARK(BM_HashInsertVsUnorderedMap)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_HashLookupVsUnorderedMap(benchmark::State &state) {
  auto keys = Keys(kKeys, 2);
  Hashed h;
  size_t heap0 = mallinfo2().uordblks;
  std::unordered_map<std::string, uint64_t> m;
  for (uint32_t i = 0; i < kKeys; i++) m.emplace(keys[i], i);
  size_t mapBytes = mallinfo2().uordblks - heap0;
  for (uint32_t i = 0; i < kKeys; i++) h.Insert(keys[i], i);
  // The keys asked for arrive one after the other, in random order of the
  // table: the key at hand is in the cache, the table's memory is not.
  std::vector<std::string> probe;
  probe.reserve(kKeys);
  std::mt19937 rng(5);
  for (uint32_t i = 0; i < kKeys; i++) probe.push_back(keys[rng() % kKeys]);
  for (const std::string &key : probe)
    if (h.Value(key) != m.find(key)->second) {
      state.SkipWithError("the index and the map disagree");
      return;
    }
  for (auto _ : state) {
    uint64_t sum = 0;
    auto t0 = Clock::now();
    for (const std::string &key : probe) sum += h.Value(key);
    double index = Seconds(t0);
    t0 = Clock::now();
    for (const std::string &key : probe) sum += m.find(key)->second;
    double map = Seconds(t0);
    benchmark::DoNotOptimize(sum);
    ReportHash(state, index, map, h, mapBytes, kKeys);
  }
}
BENCHMARK(BM_HashLookupVsUnorderedMap)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

using Row = std::array<char, 100>;

// range(0): 0 appends with yx_tnew, 1 with ItAppendRow.
void BM_AppendVsVector(benchmark::State &state) {
  Row row;
  memset(row.data(), 'r', row.size());
  for (auto _ : state) {
    auto t0 = Clock::now();
    TABH *t = ItCreate("bench", 100, 0, 0);
    if (state.range(0) == 0) {
      for (uint32_t i = 0; i < kLines; i++) memcpy(yx_tnew(t, nullptr), row.data(), 100);
    } else {
      for (uint32_t i = 0; i < kLines; i++) ItAppendRow(t, row.data(), 100);
    }
    benchmark::DoNotOptimize(ItFill(t));
    ItDelete(t);
    double table = Seconds(t0);
    t0 = Clock::now();
    {
      std::vector<Row> v;
      for (uint32_t i = 0; i < kLines; i++) v.push_back(row);
      benchmark::DoNotOptimize(v.data());
    }
    double vec = Seconds(t0);
    state.SetIterationTime(table);
    state.counters["speed_vs_vector"] = table > 0 ? vec / table : 0;
  }
  state.SetLabel(state.range(0) == 0 ? "yx_tnew" : "ItAppendRow");
}
BENCHMARK(BM_AppendVsVector)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// range(0): 0 without index, 1 with a B-tree index.
void BM_RandomReadVsVector(benchmark::State &state) {
  TABH t;
  yx_tInitAndFillFlat(&t, 100, kLines);
  std::vector<Row> v(kLines);
  for (uint32_t n = 1; n <= kLines; n++) {
    memset(yx_tget(&t, n), (int)(n & 0x7F), 100);
    memset(v[n - 1].data(), (int)(n & 0x7F), 100);
  }
  if (state.range(0) == 1) {
    // A line out of the middle and back: the key now has a B-tree.
    yx_tdel(&t, kLines / 2, 1);
    memset(yx_tinsnew_legacy(&t, kLines / 2, 1), (int)((kLines / 2) & 0x7F), 100);
  }
  std::vector<uint32_t> at(kLines);
  std::mt19937 rng(7);
  for (auto &n : at) n = rng() % kLines + 1;
  for (auto _ : state) {
    uint64_t sum = 0;
    auto t0 = Clock::now();
    for (uint32_t n : at) sum += (unsigned char)static_cast<const char *>(yx_tget(&t, n))[7];
    double table = Seconds(t0);
    t0 = Clock::now();
    for (uint32_t n : at) sum += (unsigned char)v[n - 1][7];
    double vec = Seconds(t0);
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(table);
    state.counters["speed_vs_vector"] = table > 0 ? vec / table : 0;
  }
  state.SetLabel(state.range(0) == 0 ? "no index" : "B-tree index");
  yx_tFreeFlat(&t);
}
BENCHMARK(BM_RandomReadVsVector)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
