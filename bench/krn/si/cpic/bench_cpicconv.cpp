// Conversation lookup by id in a table of 8042 slots (the size the Java
// layer sets): through the thread's current conversation, by a scan that
// hits near the end, and a miss; beside std::unordered_map lookups of the
// same 8-byte ids.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "krn/si/cpic/w9cpic.h"

namespace {

constexpr int kSlots = 8042;

std::string id_of(int i) {
  char id[16];
  // Always eight digits, since i stays below 8042: i = 0 gives "10000000", and i = 8032 (the
  // near-end id used below) gives "10008032".
  snprintf(id, sizeof id, "%08d", 10000000 + i);
  return id;
}

struct Table {
  std::vector<std::string> ids;
  std::unordered_map<uint64_t, int> map;
  // Each of the kSlots new conversations gets the same id as its conversation id and its gateway
  // id, and the map gets the same id keyed to its slot.
  Table() {
    STIAllocConvMem(kSlots);
    for (int i = 0; i < kSlots; i++) {
      int slot = -1;
      STIGetNewConv("bench", &slot);
      std::string id = id_of(i);
      memcpy(conv_proto[slot].conv_id, id.data(), CONV_ID_LEN);
      memcpy(conv_proto[slot].gw_conv_id, id.data(), CONV_ID_LEN);
      ids.push_back(id);
      map.emplace(key(id), slot);
    }
  }
  // The first 8 bytes of the id, read through memcpy so there is no unaligned or aliasing load.
  static uint64_t key(const std::string &id) {
    uint64_t k;
    memcpy(&k, id.data(), sizeof k);
    return k;
  }
};

Table &table() {
  // Built once, on the first benchmark that calls it, so setup stays out of every timed loop.
  static Table t;
  return t;
}

// Holds no digits, so it can match none of the all-digit ids.
const std::string kMissing = "ZZZZZZZZ";

void BM_SearchCurrent(benchmark::State &state) {
  Table &t = table();
  const std::string &id = t.ids[kSlots - 10];
  STISearchConv(id.c_str(), 0, 0); // becomes the current one
  for (auto _ : state)
    benchmark::DoNotOptimize(STISearchConv(id.c_str(), 0, 0));
}

void BM_SearchScanNearEnd(benchmark::State &state) {
  Table &t = table();
  const std::string &id = t.ids[kSlots - 10];
  CPIC_GLOB *g = STIGetGlob();
  for (auto _ : state) {
    // Clearing the current conversation each time stops the previous lookup's hit from
    // short-cutting this one.
    g->curr_conv = 0;
    benchmark::DoNotOptimize(STISearchConv(id.c_str(), 0, 0));
  }
}

void BM_SearchMiss(benchmark::State &state) {
  // Only for the setup; the result is not needed.
  table();
  for (auto _ : state)
    benchmark::DoNotOptimize(STISearchConv(kMissing.c_str(), 0, 0));
}

void BM_UnorderedMapHit(benchmark::State &state) {
  Table &t = table();
  uint64_t k = Table::key(t.ids[kSlots - 10]);
  for (auto _ : state) {
    // Hides the constant key so the find cannot be hoisted out of the loop.
    benchmark::DoNotOptimize(k);
    auto it = t.map.find(k);
    benchmark::DoNotOptimize(it);
  }
}

void BM_UnorderedMapMiss(benchmark::State &state) {
  Table &t = table();
  uint64_t k = Table::key(kMissing);
  for (auto _ : state) {
    benchmark::DoNotOptimize(k);
    auto it = t.map.find(k);
    benchmark::DoNotOptimize(it);
  }
}

BENCHMARK(BM_SearchCurrent);
BENCHMARK(BM_SearchScanNearEnd);
BENCHMARK(BM_SearchMiss);
BENCHMARK(BM_UnorderedMapHit);
BENCHMARK(BM_UnorderedMapMiss);

} // namespace
