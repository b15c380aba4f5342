// Key changes across processes: a conversion killed at each of its stop
// points leaves a store that reads, as it stands or from its backups; and
// readers of other processes never see a half-changed store.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/krn/rsec/rsecwcnvtest.h"

using namespace rsecwstore;
using namespace rsecwcnvtest;
using rsecwkeytest::key_bytes;

namespace {

const char *const kKeys[] = {"APP/ONE", "APP/TWO", "APP/THREE"};

std::string value_of(const char *key) { return std::string("value of ") + key; }

class ConvertProcesses : public Store {
protected:
  void TearDown() override {
    rsecwrdt_convertFaultPoint = nullptr;
    Store::TearDown();
  }
  std::string path(const char *ext) const { return (dir_ / (std::string("WRDT_QUM.") + ext)).string(); }
  void fill() {
    PutOptions text;
    text.text = true;
    for (const char *k : kKeys)
      ASSERT_EQ(put(k, value_of(k), text).rc, 0);
    ASSERT_EQ(put("APP/GONE", "gone").rc, 0);
    ASSERT_EQ(erase("APP/GONE").rc, 0);
  }
  // Every live record reads with the files as they are.
  static bool all_read() {
    for (const char *k : kKeys) {
      Result r = get(k, 0, true);
      if (r.rc != 0 || r.value != value_of(k))
        return false;
    }
    return true;
  }
};

const char *g_kill_at = "";
int kill_at(const char *point) {
  if (strcmp(point, g_kill_at) == 0)
    raise(SIGKILL);
  return 0;
}

TEST_F(ConvertProcesses, AConversionKilledAtAnyPointLeavesAReadableStore) {
  struct Case {
    const char *point;
    bool reads_as_is; // else only after the backups were restored
  } cases[] = {
      {"backups", true}, {"data-written", true}, {"renamed-data", false}, {"renamed-key", true}, {"renamed", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.point);
    for (const char *ext : {"DAT", "KEY", "DA_", "KE_", "LCK"})
      std::filesystem::remove(path(ext));
    fill();
    ASSERT_EQ(change_key(hex(key_bytes(1)).c_str()).rc, 0);
    g_kill_at = c.point;
    pid_t pid = fork();
    if (pid == 0) {
      rsecwrdt_convertFaultPoint = kill_at;
      change_key(hex(key_bytes(2)).c_str());
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Never an empty or half-written file under the original names.
    EXPECT_EQ(read_file(path("KEY")).size(), 187u);
    rsecwrec::WalkResult w = rsecwrec::walk_bytes(read_file(path("DAT")));
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.records.size(), 4u);
    EXPECT_TRUE(std::filesystem::exists(path("DA_")));
    EXPECT_TRUE(std::filesystem::exists(path("KE_")));
    EXPECT_EQ(all_read(), c.reads_as_is);
    // Restoring the backups by hand gives the store before the change.
    std::filesystem::rename(path("DA_"), path("DAT"));
    std::filesystem::rename(path("KE_"), path("KEY"));
    EXPECT_TRUE(all_read());
    EXPECT_EQ(current_key(), key_bytes(1));
    // The next writer finds the dead holder's lock and goes on.
    EXPECT_EQ(put("APP/AFTER", "after").rc, 0);
    for (const auto &name : names(dir_))
      if (name.find(".DAT.") != std::string::npos || name.find(".KEY.") != std::string::npos)
        std::filesystem::remove(dir_ / name);
  }
}

// Readers loop over records that exist before and after while another
// process changes the key again and again.
TEST_F(ConvertProcesses, ReadersNeverSeeAHalfChangedStore) {
  fill();
  constexpr int kReaders = 2, kChanges = 150;
  std::string stop = (dir_ / "stop").string();
  std::vector<pid_t> readers;
  for (int i = 0; i < kReaders; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // Real waits: the retries must outlast a conversion.
      rsecwrdt_storeWait = nullptr;
      long reads = 0;
      while (!std::filesystem::exists(stop)) {
        for (const char *k : kKeys) {
          Result r = get(k);
          if (r.rc != 0 || r.value != value_of(k)) {
            fprintf(stderr, "reader %d after %ld reads: %s gave %d (%s)\n", i, reads, k, r.rc, r.message.c_str());
            _exit(1);
          }
          ++reads;
        }
      }
      _exit(reads > 0 ? 0 : 2);
    }
    readers.push_back(pid);
  }
  pid_t writer = fork();
  if (writer == 0) {
    RSecWrdtLockContext *lock = fast_lock(-1);
    for (int i = 0; i < kChanges; ++i) {
      Result r = change_key(hex(key_bytes((unsigned char)(i % 7 + 1))).c_str(), lock);
      if (r.rc != 0) {
        fprintf(stderr, "change %d: %d (%s)\n", i, r.rc, r.message.c_str());
        _exit(1);
      }
    }
    RSecWrdtLockContextRelease(&lock);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  write_file(stop, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (pid_t pid : readers) {
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_TRUE(all_read());
  EXPECT_EQ(current_key(), key_bytes((kChanges - 1) % 7 + 1));
}

} // namespace
