// Writers and readers in several processes and threads at once: every put
// ends in 0 or a reported lock, nothing is lost, and a reader never misses a
// key that exists.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "rsecwstore.h"

using namespace rsecwstore;

namespace {

void short_wait(unsigned) { usleep(2000); }

// Runs body in n children; the number of children that failed.
template <typename F> int in_processes(int n, F body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0)
      _exit(body(i) ? 0 : 1);
    pids.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return failed;
}

int live_records(const std::string &key) {
  RSecWrdtListRecordsAPI *api = RSecWrdtListRecordsAPIGet();
  RSecWrdtListRecords(api);
  int n = 0;
  for (long i = 0; i < api->EntryCount; ++i)
    n += key == api->Entries[i].RecordKey;
  RSecWrdtListRecordsAPIRelease(api);
  return n;
}

using Concurrent = Store;

TEST_F(Concurrent, TwoProcessesPuttingTheSameKey) {
  rsecwrdt_storeWait = nullptr;
  int failed = in_processes(2, [](int i) {
    RSecWrdtLockContext *c = fast_lock(i == 0 ? 0 : 5);
    Result r = put("K/SAME", "value" + std::to_string(i), {.lock = c});
    RSecWrdtLockContextRelease(&c);
    // A holder caught between creating and writing the file is not known yet.
    return r.rc == 0 || (r.rc == RSEC_WRDT_UPDATE_LOCKED && (r.message.rfind("WRDT-1670: ", 0) == 0 ||
                                                             r.message.rfind("WRDT-2060: ", 0) == 0));
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(live_records("K/SAME"), 1);
  Result g = get("K/SAME");
  EXPECT_EQ(g.rc, 0);
  EXPECT_TRUE(g.value == "value0" || g.value == "value1");
}

TEST_F(Concurrent, EightProcessesOfMixedPutsAndGetsLoseNothing) {
  rsecwrdt_storeWait = short_wait;
  const int kProcs = 8, kOps = 1000, kKeys = 4;
  for (int p = 0; p < kProcs; ++p)
    for (int k = 0; k < kKeys; ++k)
      ASSERT_EQ(put("P" + std::to_string(p) + "/K" + std::to_string(k), "0").rc, 0);
  int failed = in_processes(kProcs, [&](int p) {
    std::vector<int> last(kKeys, 0);
    RSecWrdtLockContext *c = fast_lock(-1);
    for (int op = 1; op <= kOps; ++op) {
      int k = op % kKeys;
      std::string own = "P" + std::to_string(p) + "/K" + std::to_string(k);
      if (op % 4 == 0) {
        Result r = put(own, std::to_string(op), {.lock = c});
        RSecWrdtLockContextRelease(&c);
        c = fast_lock(-1);
        if (r.rc != 0)
          return false;
        last[k] = op;
      } else {
        // Own keys read back what was written; others' keys always exist.
        Result r = get(own);
        if (r.rc != 0 || r.value != std::to_string(last[k]))
          return false;
        Result o = get("P" + std::to_string((p + 1) % kProcs) + "/K" + std::to_string(k));
        if (o.rc != 0)
          return false;
      }
    }
    RSecWrdtLockContextRelease(&c);
    return true;
  });
  EXPECT_EQ(failed, 0);
  for (int p = 0; p < kProcs; ++p)
    for (int k = 0; k < kKeys; ++k)
      EXPECT_EQ(live_records("P" + std::to_string(p) + "/K" + std::to_string(k)), 1);
}

// Threads of one process share one lock context; a second context of the
// same process is told of the holder at once instead of waiting forever.
TEST_F(Concurrent, ThreadsShareOneLockContext) {
  RSecWrdtLockContext *shared = fast_lock(-1);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, shared, &bad] {
      for (int i = 0; i < 20; ++i) {
        std::string key = "T" + std::to_string(t) + "/K";
        if (put(key, std::to_string(i), {.lock = shared}).rc != 0)
          ++bad;
        if (get(key).value != std::to_string(i))
          ++bad;
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(bad.load(), 0);
  RSecWrdtLockContext *other = fast_lock(-1);
  Result r = put("T0/K", "x", {.lock = other});
  EXPECT_EQ(r.rc, RSEC_WRDT_UPDATE_LOCKED);
  EXPECT_EQ(r.message.rfind("WRDT-1670: ", 0), 0u) << r.message;
  RSecWrdtLockContextRelease(&other);
  RSecWrdtLockContextRelease(&shared);
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(live_records("T" + std::to_string(t) + "/K"), 1);
}

} // namespace
