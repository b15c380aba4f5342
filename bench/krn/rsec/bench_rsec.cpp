// Store latency beside its floor: a get against a raw sequential read of the
// same data file (10, 1,000 and 10,000 records, without and with a key
// file), and a put with a NoDelay lock context against an append and fsync
// of a block of a record's size.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/thr/thr.h"
#include "krn/rsec/rsecwget.h"
#include "krn/rsec/rsecwkey.h"
#include "krn/rsec/rsecwlck.h"
#include "krn/rsec/rsecwput.h"
#include "krn/rsec/rsecwtrc.h"

namespace {

const std::string kValue(64, 'v');
std::vector<std::string> made; // store directories, removed at the end

std::string store_dir(long records, bool key_file) {
  static bool started = [] {
    ThrProcInit();
    return true;
  }();
  (void)started;
  std::string dir = (std::filesystem::temp_directory_path() /
                     ("bench_rsec-" + std::to_string(getpid()) + "-" + std::to_string(records) +
                      (key_file ? "-key" : "")))
                        .string();
  RSecWrdtSetConfiguration("QUM", dir.c_str(), dir.c_str());
  if (std::filesystem::exists(dir))
    return dir;
  std::filesystem::create_directories(dir);
  made.push_back(dir);
  if (key_file) {
    RSecWrdtTypedKey ek{1, {}};
    for (int i = 0; i < 24; ++i)
      ek.Key[i] = (unsigned char)(i * 7 + 1);
    RSecWrdtTypedKey current;
    RSecWrdtKeyInputs inputs = {};
    inputs.NewKey = &ek;
    RSecWrdtKeyReport report;
    unsigned char *&kf = report.NewKeyFile;
    unsigned long &kf_len = report.NewKeyFileLength;
    if (rsecwrdt_keyCore(&inputs, &current, &report) == 0 && kf != nullptr) {
      FILE *f = fopen((dir + "/WRDT_QUM.KEY").c_str(), "wb");
      fchmod(fileno(f), 0600); // the store reads owner-only files only
      fwrite(kf, 1, kf_len, f);
      fclose(f);
    }
    RSECWRDT_FREE_IF(report.NewKeyFile);
    RSECWRDT_FREE_IF(report.NewLky);
  }
  // Records are laid down directly: a put per record would walk the
  // growing file each time.
  RSecWrdtTypedKey key;
  rsecwrdt_keyCore(nullptr, &key, nullptr);
  FILE *f = fopen((dir + "/WRDT_QUM.DAT").c_str(), "wb");
  fchmod(fileno(f), 0600);
  for (long i = 0; i < records; ++i) {
    unsigned long n = 0;
    unsigned char *payload = nullptr;
    rsecwrdt_getPayloadRecordDataFromApplicationData(0, 0, nullptr, 0, kValue.c_str(), &key, &n, &payload);
    std::vector<unsigned char> rec(RSECWRDT_RECORD_HEADER_LEN + n, 0);
    memcpy(rec.data(), rsecwrdtDataPreamble, RSECWRDT_PREAMBLE_LEN);
    rsecwrdt_store32(rec.data() + RSECWRDT_REC_LENGTH, (unsigned long)rec.size());
    rec[RSECWRDT_REC_TYPE] = RSECWRDT_RECORD_TYPE;
    unsigned char *h = rec.data() + RSECWRDT_RECORD_PREFIX_LEN;
    rsecwrdt_keyField(("BENCH/K" + std::to_string(i)).c_str(), h);
    rsecwrdt_getEnvironmentInfo((RSecWrdtEnvironmentInfo *)(h + RSECWRDT_HDR_WRITER));
    memcpy(rec.data() + RSECWRDT_RECORD_HEADER_LEN, payload, n);
    rsecwrdt_computeSeal(h, payload, n, h + RSECWRDT_HDR_SEAL);
    fwrite(rec.data(), 1, rec.size(), f);
    RSECWRDT_FREE(payload);
  }
  fclose(f);
  return dir;
}

// range(0): records, range(1): with a key file. The wanted key is the last.
void BM_Get(benchmark::State &state) {
  store_dir(state.range(0), state.range(1) != 0);
  std::string key = "BENCH/K" + std::to_string(state.range(0) - 1);
  for (auto _ : state) {
    RSecWrdtGetRecordAPI *api = RSecWrdtGetRecordAPIGet();
    api->RecordKey = key.c_str();
    RSecWrdtGetRecord(api);
    if (api->ProcessingInfo->ReturnCode != 0)
      state.SkipWithError(api->ProcessingInfo->Message ? api->ProcessingInfo->Message : "get failed");
    RSecWrdtGetRecordAPIRelease(api);
  }
}

void BM_RawRead(benchmark::State &state) {
  std::string file = store_dir(state.range(0), state.range(1) != 0) + "/WRDT_QUM.DAT";
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    FILE *f = fopen(file.c_str(), "rb");
    size_t total = 0, n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
      total += n;
    fclose(f);
    benchmark::DoNotOptimize(total);
  }
}

// The plain record walk of writers, listings and key changes, whose
// callback sees every record (here doing nothing with it), beside the
// get's walk, which passes over records of other keys.
void BM_Walk(benchmark::State &state) {
  std::string file = store_dir(state.range(0), state.range(1) != 0) + "/WRDT_QUM.DAT";
  for (auto _ : state) {
    FILE *f = fopen(file.c_str(), "rb");
    setvbuf(f, nullptr, _IOFBF, 1 << 16);
    long records = 0;
    int rc = rsecwrdt_genericLooper(f, &records, [](FILE *, unsigned char *, unsigned long, unsigned char end, void *c,
                                                    unsigned char *, int *) { *(long *)c += !end; });
    fclose(f);
    if (rc != 0 || records != state.range(0))
      state.SkipWithError("walk failed");
  }
}

void BM_PutNoDelay(benchmark::State &state) {
  store_dir(10, false);
  RSecWrdtLockContext *lock = RSecWrdtLockContextGet();
  lock->NoDelay = 1;
  for (auto _ : state) {
    RSecWrdtPutRecordAPI *api = RSecWrdtPutRecordAPIGet();
    api->RecordKey = "BENCH/PUT";
    api->RecordValue = kValue.c_str();
    api->LockContext = lock;
    RSecWrdtPutRecord(api);
    if (api->ProcessingInfo->ReturnCode != 0)
      state.SkipWithError("put failed");
    RSecWrdtPutRecordAPIRelease(api);
    // One lock per put, as a caller writing single records does.
    RSecWrdtLockContextRelease(&lock);
    lock = RSecWrdtLockContextGet();
    lock->NoDelay = 1;
  }
  RSecWrdtLockContextRelease(&lock);
}

void BM_AppendFsync(benchmark::State &state) {
  std::string file = store_dir(10, false) + "/append.bin";
  std::vector<char> block(176 + 128, 'x');
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  for (auto _ : state) {
    if (write(fd, block.data(), block.size()) != (ssize_t)block.size())
      state.SkipWithError("write failed");
    fsync(fd);
  }
  close(fd);
}

void Sizes(benchmark::internal::Benchmark *b) {
  for (long keyed : {0, 1})
    for (long n : {10, 1000, 10000})
      b->Args({n, keyed});
}

BENCHMARK(BM_Get)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRead)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Walk)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PutNoDelay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendFsync)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string &dir : made)
    std::filesystem::remove_all(dir);
  return 0;
}
