// Store latency beside its floor: a get against a raw sequential read of the
// same data file (10, 1,000 and 10,000 records, without and with a key
// file), and a put with a NoDelay lock context against an append and fsync
// of a block of a record's size. Then the first put of a process whose
// generator is not seeded yet, in processes started afresh, with the seeding
// before the lock against the old order (seeded at the first draw, inside
// the lock): how long the lock is held, and the puts of eight short-lived
// writers at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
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

// Writers get a store of their own (writes): the walks count the records.
std::string store_dir(long records, bool key_file, bool writes = false) {
  static bool started = [] {
    ThrProcInit();
    return true;
  }();
  (void)started;
  std::string dir = (std::filesystem::temp_directory_path() /
                     ("bench_rsec-" + std::to_string(getpid()) + "-" + std::to_string(records) +
                      (key_file ? "-key" : "") + (writes ? "-writes" : "")))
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
  store_dir(10, false, true);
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

// A writer process that runs longer is taken for hung.
constexpr int kChildSeconds = 60;

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// One put from a process of its own: main runs it for "--put-once DIR SEAM".
int put_once(const char *dir, const char *seed_before_lock) {
  alarm(kChildSeconds);
  rsecwrdt_seedBeforeLock = atoi(seed_before_lock);
  ThrProcInit();
  RSecWrdtSetConfiguration("QUM", dir, dir);
  RSecWrdtLockContext *lock = RSecWrdtLockContextGet();
  lock->NoDelay = 1;
  lock->WaitCycles = -1; // behind the old order's writers the wait is long, never a reason to give up
  RSecWrdtPutRecordAPI *api = RSecWrdtPutRecordAPIGet();
  api->RecordKey = "BENCH/PUT";
  api->RecordValue = kValue.c_str();
  api->LockContext = lock;
  RSecWrdtPutRecord(api);
  int rc = api->ProcessingInfo->ReturnCode;
  if (rc != 0)
    fprintf(stderr, "put: %d %s\n", rc, api->ProcessingInfo->Message ? api->ProcessingInfo->Message : "");
  RSecWrdtPutRecordAPIRelease(api);
  RSecWrdtLockContextRelease(&lock);
  return rc == 0 ? 0 : 1;
}

// This program afresh, so that its generator is not seeded yet, for one put:
// the pid, or -1.
pid_t start_put(const std::string &dir, long seed_before_lock) {
  std::string seam = std::to_string(seed_before_lock);
  const char *args[] = {"/proc/self/exe", "--put-once", dir.c_str(), seam.c_str(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    execv(args[0], (char *const *)args);
    _exit(127);
  }
  return pid;
}

// Waits for a child of start_put, handing each readable turn of fd (-1:
// none) to on_ready meanwhile; one past the limit is killed. True when it
// ended with 0.
template <class F> bool finish(pid_t pid, int fd, F on_ready) {
  if (pid < 0)
    return false;
  int ended = (int)syscall(SYS_pidfd_open, pid, 0), status = -1; // the C++ declaration of glibc 2.36 links to nothing
  for (double limit = now_s() + kChildSeconds + 5;;) {
    struct pollfd p[2] = {{ended, POLLIN, 0}, {fd, POLLIN, 0}};
    poll(p, 2, 100);
    if (p[1].revents & POLLIN)
      on_ready();
    if (waitpid(pid, &status, WNOHANG) == pid)
      break;
    if (now_s() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  if (ended >= 0)
    close(ended);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// range(0): rsecwrdt_seedBeforeLock in the writer. The hold runs from the
// lock file's name appearing in the directory to its removal, as the parent
// sees the two events.
void BM_FirstPutLockHold(benchmark::State &state) {
  std::string dir = store_dir(10, false, true);
  double held = 0;
  for (auto _ : state) {
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE);
    double linked = 0, removed = 0;
    bool ok = finish(start_put(dir, state.range(0)), in, [&] {
      alignas(struct inotify_event) char buf[4096];
      double t = now_s();
      for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
        for (char *p = buf; p < buf + n; p += sizeof(struct inotify_event) + ((struct inotify_event *)p)->len) {
          struct inotify_event *e = (struct inotify_event *)p;
          if (e->len == 0 || strcmp(e->name, "WRDT_QUM.LCK") != 0)
            continue;
          if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
            if (linked == 0)
              linked = t;
          } else if (linked != 0 && removed == 0) {
            removed = t;
          }
        }
    });
    close(in);
    if (!ok || removed == 0) {
      state.SkipWithError(ok ? "lock file not seen" : "writer failed");
      break;
    }
    state.SetIterationTime(removed - linked);
    held += removed - linked;
  }
  state.counters["lock_hold_ms"] = state.iterations() ? held * 1000 / state.iterations() : 0;
}

// range(0) as above. Eight writers, each starting one process per put after
// the other for three seconds; those running then still finish and count.
// The manual time is the time per put. The writers start spread over one
// seeding, as independent ones arrive: started together, they meet at the
// lock within a millisecond and most of them sit out a whole wait cycle.
void BM_ShortLivedWriterPuts(benchmark::State &state) {
  std::string dir = store_dir(10, false, true);
  long seam = state.range(0), puts = 0;
  double spent = 0;
  for (auto _ : state) {
    std::atomic<long> done{0}, failed{0};
    double start = now_s(), until = start + 3;
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
      writers.emplace_back([&, i] {
        usleep(i * 80000); // 8 x 80 ms: about one seeding
        while (now_s() < until && failed == 0)
          ++(finish(start_put(dir, seam), -1, [] {}) ? done : failed);
      });
    for (std::thread &w : writers)
      w.join();
    double took = now_s() - start;
    if (failed != 0 || done == 0) {
      state.SkipWithError("a writer's put failed");
      break;
    }
    state.SetIterationTime(took / done);
    puts += done;
    spent += took;
  }
  state.counters["puts_per_s"] = spent > 0 ? puts / spent : 0;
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
// Few iterations: each old-order process holds the lock for its whole seeding.
BENCHMARK(BM_FirstPutLockHold)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLivedWriterPuts)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "--put-once") == 0)
    return put_once(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string &dir : made)
    std::filesystem::remove_all(dir);
  return 0;
}
