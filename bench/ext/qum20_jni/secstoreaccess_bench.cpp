// The plain store layer's cost over the store: SecStoreAccess_getRecord of a
// 64-byte record beside RSecWrdtGetRecord of the same record, in a store of
// 1,000 records (written once through the layer, without the store's waits).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "ext/qum20_jni/secstoreaccess.h"
#include "krn/rsec/rsecwget.h"
#include "krn/rsec/rsecwlck.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRecords = 1000;
// One of the keys BENCH/K0 to BENCH/K999 that the Store constructor writes.
const std::string kWanted = "BENCH/K500";

// Put in place of the store's wait hook so that setup puts do not pause.
void noWait(unsigned) {}

class Store {
public:
  Store() {
    std::string pattern = (fs::temp_directory_path() / "secstoreaccess-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      return;
    dir_ = pattern;
    // Set before the first put, so every write in the loop goes through the no-op.
    rsecwrdt_storeWait = noWait;
    SecStoreAccess_init(dir_.c_str());
    unsigned char value[64];
    for (int i = 0; i < kRecords; ++i) {
      for (unsigned j = 0; j < sizeof value; ++j)
        value[j] = (unsigned char)(i + j);
      // Any failed put returns early and leaves ready_ false, so both benchmarks skip.
      if (SecStoreAccess_putRecord(("BENCH/K" + std::to_string(i)).c_str(), value, sizeof value, nullptr) != 0)
        return;
    }
    ready_ = true;
  }
  ~Store() {
    // Removes the temporary store directory with every record in it.
    if (!dir_.empty())
      fs::remove_all(dir_);
  }
  bool ready() const { return ready_; }

private:
  fs::path dir_;
  bool ready_ = false;
};

// Built on first use by whichever benchmark runs first, and shared by both.
Store &store() {
  static Store s;
  return s;
}

void BM_SecStoreAccessGet(benchmark::State &state) {
  if (!store().ready())
    state.SkipWithError("store not made");
  unsigned char buffer[256];
  for (auto _ : state) {
    size_t length = sizeof buffer;
    // length goes in as the buffer's capacity and comes back as the record's size, so it is reset
    // each iteration.
    if (SecStoreAccess_getRecord(kWanted.c_str(), buffer, &length, nullptr) != 0 || length != 64)
      state.SkipWithError("get failed");
    benchmark::DoNotOptimize(buffer);
  }
}

void BM_RSecWrdtGet(benchmark::State &state) {
  if (!store().ready())
    state.SkipWithError("store not made");
  for (auto _ : state) {
    // The request block is acquired and released inside the loop, so the timing includes both, as
    // the layer's call does.
    RSecWrdtGetRecordAPI *api = RSecWrdtGetRecordAPIGet();
    api->RecordKey = kWanted.c_str();
    RSecWrdtGetRecord(api);
    // A hit must return code 0 and the 64 bytes that were written.
    if (api->ProcessingInfo->ReturnCode != 0 || api->ByteValueLength != 64)
      state.SkipWithError("get failed");
    benchmark::DoNotOptimize(api->ByteValue);
    RSecWrdtGetRecordAPIRelease(api);
  }
}

BENCHMARK(BM_SecStoreAccessGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSecWrdtGet)->Unit(benchmark::kMicrosecond);

} // namespace
