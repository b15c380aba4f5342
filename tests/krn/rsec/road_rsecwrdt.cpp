// The road of a secret through the product library's exported store calls
// only: put, get, list, delete and information in one process, reading in a
// second, and a writer killed at random points that never costs a value.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "krn/rsec/rsecwget.h"
#include "krn/rsec/rsecwlck.h"
#include "krn/rsec/rsecwput.h"

namespace {

// The exported calls, resolved from the shared library.
struct Lib {
  // Stays null until load succeeds, so a test that calls through Lib before SetUpTestSuite has
  // nothing resolved.
  void *handle = nullptr;
// Each member is typed from the header's own declaration of that function, so a call through Lib
// is checked against the header's signature even though the address comes from dlsym.
#define FN(name) decltype(&::name) name = nullptr
  FN(RSecWrdtSetConfiguration);
  FN(RSecWrdtPutRecordAPIGet);
  FN(RSecWrdtPutRecord);
  FN(RSecWrdtPutRecordAPIRelease);
  FN(RSecWrdtGetRecordAPIGet);
  FN(RSecWrdtGetRecord);
  FN(RSecWrdtGetRecordAPIRelease);
  FN(RSecWrdtListRecordsAPIGet);
  FN(RSecWrdtListRecords);
  FN(RSecWrdtListRecordsAPIRelease);
  FN(RSecWrdtListRecordKeysAPIGet);
  FN(RSecWrdtListRecordKeys);
  FN(RSecWrdtListRecordKeysAPIRelease);
  FN(RSecWrdtInfoAPIGet);
  FN(RSecWrdtInfo);
  FN(RSecWrdtInfoAPIRelease);
  FN(RSecWrdtLockContextGet);
  FN(RSecWrdtLockContextRelease);
#undef FN
  // RTLD_NOW makes dlopen fail at once if the library has unresolved symbols, and RTLD_LOCAL keeps
  // its symbols out of the global namespace. A false result can mean dlopen failed or any name was
  // missing from the export table.
  bool load() {
    handle = dlopen(KUV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
      return false;
    bool ok = true;
// The ok && chain stops at the first missing name, so every later member stays null and load
// returns false.
#define RESOLVE(name) ok = ok && (name = (decltype(name))dlsym(handle, #name)) != nullptr
    RESOLVE(RSecWrdtSetConfiguration);
    RESOLVE(RSecWrdtPutRecordAPIGet);
    RESOLVE(RSecWrdtPutRecord);
    RESOLVE(RSecWrdtPutRecordAPIRelease);
    RESOLVE(RSecWrdtGetRecordAPIGet);
    RESOLVE(RSecWrdtGetRecord);
    RESOLVE(RSecWrdtGetRecordAPIRelease);
    RESOLVE(RSecWrdtListRecordsAPIGet);
    RESOLVE(RSecWrdtListRecords);
    RESOLVE(RSecWrdtListRecordsAPIRelease);
    RESOLVE(RSecWrdtListRecordKeysAPIGet);
    RESOLVE(RSecWrdtListRecordKeys);
    RESOLVE(RSecWrdtListRecordKeysAPIRelease);
    RESOLVE(RSecWrdtInfoAPIGet);
    RESOLVE(RSecWrdtInfo);
    RESOLVE(RSecWrdtInfoAPIRelease);
    RESOLVE(RSecWrdtLockContextGet);
    RESOLVE(RSecWrdtLockContextRelease);
#undef RESOLVE
    return ok;
  }
};

// One table for the whole test binary; a forked child inherits it already resolved and calls the
// same library copy.
Lib lib;

// A null value sets neither value field, and the store then treats the put as a delete. The Road
// test relies on this for APP/GONE.
int put(const std::string &key, const std::string *value, bool text, RSecWrdtLockContext *lock,
        std::string *message = nullptr) {
  RSecWrdtPutRecordAPI *api = lib.RSecWrdtPutRecordAPIGet();
  api->RecordKey = key.c_str();
  api->IsByteValue = !text;
  if (value != nullptr) {
    if (text)
      api->RecordValue = value->c_str();
    else
      api->ByteValue = (const unsigned char *)value->data(), api->ByteValueLength = value->size();
  }
  api->LockContext = lock;
  lib.RSecWrdtPutRecord(api);
  // The code and message belong to the request, so both are read before the release below.
  int rc = api->ProcessingInfo->ReturnCode;
  if (message != nullptr)
    *message = api->ProcessingInfo->Message ? api->ProcessingInfo->Message : "";
  lib.RSecWrdtPutRecordAPIRelease(api);
  return rc;
}

// value is written only when the code is 0, so on a miss the caller's string keeps what it held
// before.
int get(const std::string &key, std::string *value, std::string *message = nullptr) {
  RSecWrdtGetRecordAPI *api = lib.RSecWrdtGetRecordAPIGet();
  api->RecordKey = key.c_str();
  lib.RSecWrdtGetRecord(api);
  int rc = api->ProcessingInfo->ReturnCode;
  if (message != nullptr)
    *message = api->ProcessingInfo->Message ? api->ProcessingInfo->Message : "";
  // Byte values are rebuilt with their explicit length, so embedded zeros survive. The 14-byte
  // secret starting with \0\1\2 depends on this.
  if (rc == 0)
    *value = api->IsByteValue ? std::string((const char *)api->ByteValue, api->ByteValueLength)
                              : std::string(api->RecordValue);
  lib.RSecWrdtGetRecordAPIRelease(api);
  return rc;
}

// The listing's code; the number of live and of all records.
int list(long *live, long *all) {
  // IncludeDeleted makes EntryCount count deleted records as well. Three puts and one delete
  // therefore give 2 live and 3 in all. The counts are copied even when the code is nonzero.
  RSecWrdtListRecordsAPI *api = lib.RSecWrdtListRecordsAPIGet();
  api->IncludeDeleted = true;
  lib.RSecWrdtListRecords(api);
  int rc = api->ProcessingInfo->ReturnCode;
  *live = api->LiveCount;
  *all = api->EntryCount;
  lib.RSecWrdtListRecordsAPIRelease(api);
  return rc;
}

class Road : public ::testing::Test {
protected:
  // Loading once per suite is enough because the table is global. A failed load stops the suite
  // before any SetUp runs.
  static void SetUpTestSuite() { ASSERT_TRUE(lib.load()) << dlerror(); }
  void SetUp() override {
    // Private (0700): the store refuses a directory others can write into.
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        ("rsecroad-" + std::to_string(getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-XXXXXX"))
                           .string();
    // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Both path arguments name the private directory, so the data file lands in it as
    // WRDT_QUM.DAT.
    ASSERT_EQ(lib.RSecWrdtSetConfiguration("QUM", dir_.c_str(), dir_.c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(Road, SecretsTravelThroughTheExportedCalls) {
  // One lock context serves all four puts below and is released only after the last of them.
  RSecWrdtLockContext *lock = lib.RSecWrdtLockContextGet();
  lock->NoDelay = 1;
  std::string text = "text secret", bytes("\0\1\2byte secret", 14), gone = "to be removed";
  EXPECT_EQ(put("APP/TEXT", &text, true, lock), 0);
  EXPECT_EQ(put("APP/BYTES", &bytes, false, lock), 0);
  EXPECT_EQ(put("APP/GONE", &gone, false, lock), 0);
  EXPECT_EQ(put("APP/GONE", nullptr, false, lock), 0);
  lib.RSecWrdtLockContextRelease(&lock);
  std::string v;
  EXPECT_EQ(get("APP/TEXT", &v), 0);
  EXPECT_EQ(v, text);
  EXPECT_EQ(get("APP/BYTES", &v), 0);
  EXPECT_EQ(v, bytes);
  EXPECT_EQ(get("APP/GONE", &v), RSEC_WRDT_NO_RECORD);
  long live = 0, all = 0;
  EXPECT_EQ(list(&live, &all), 0);
  EXPECT_EQ(live, 2);
  EXPECT_EQ(all, 3);
  RSecWrdtListRecordKeysAPI *keys = lib.RSecWrdtListRecordKeysAPIGet();
  lib.RSecWrdtListRecordKeys(keys);
  // Only live keys are listed, in the order they were first written; the deleted APP/GONE is
  // absent.
  ASSERT_EQ(keys->KeyCount, 2);
  EXPECT_STREQ(keys->Keys[0], "APP/TEXT");
  EXPECT_STREQ(keys->Keys[1], "APP/BYTES");
  lib.RSecWrdtListRecordKeysAPIRelease(keys);
  RSecWrdtInfoAPI *info = lib.RSecWrdtInfoAPIGet();
  lib.RSecWrdtInfo(info);
  // No key change has been made in this fresh directory, so the store must report the default key.
  EXPECT_TRUE(info->IsDefaultKey);
  EXPECT_EQ(std::string(info->DataFile), (dir_ / "WRDT_QUM.DAT").string());
  lib.RSecWrdtInfoAPIRelease(info);
  // A second process reads what this one wrote.
  pid_t pid = fork();
  if (pid == 0) {
    std::string r;
    // _exit skips gtest's exit handlers in the child. The exit status carries the verdict: 0 only
    // when both values read back equal.
    _exit(get("APP/TEXT", &r) == 0 && r == text && get("APP/BYTES", &r) == 0 && r == bytes ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A writer putting in a loop, killed at random points: every key keeps a
// value of its own, the next put succeeds and the file walks cleanly.
void kill_writer(int kills, size_t max_length, const std::filesystem::path &dir) {
  // Every key is seeded before the first kill, so each later get must find a value.
  const int kKeys = 4;
  // The fixed seed makes the child seeds and sleep times repeat from run to run, so a failing kill
  // can be reproduced.
  std::mt19937 rng(12345);
  auto key = [](int k) { return "KILL/K" + std::to_string(k); };
  // The value starts with "KILL/K<k>:<n>:" and is padded with x to len. For example, key 2, n 7,
  // len 20 gives the 10-byte prefix KILL/K2:7: plus 10 x's. A prefix longer than len is kept
  // whole.
  auto value_of = [&](int k, unsigned n, size_t len) {
    std::string v = key(k) + ":" + std::to_string(n) + ":";
    if (v.size() < len)
      v += std::string(len - v.size(), 'x');
    return v;
  };
  for (int k = 0; k < kKeys; ++k) {
    std::string v = value_of(k, 0, 10);
    RSecWrdtLockContext *lock = lib.RSecWrdtLockContextGet();
    lock->NoDelay = 1;
    ASSERT_EQ(put(key(k), &v, false, lock), 0);
    lib.RSecWrdtLockContextRelease(&lock);
  }
  for (int i = 0; i < kills; ++i) {
    // The seed is drawn in the parent before the fork, so each child runs a different stream while
    // the parent's sequence stays fixed.
    unsigned seed = rng();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::mt19937 r(seed);
      // The loop has no exit; the child ends only through the SIGKILL below.
      for (unsigned n = 1;; ++n) {
        int k = (int)(r() % kKeys);
        // Lengths run from 10 to 9+max_length and are then capped at RSECWRDT_VALUE_LIMIT.
        size_t len = 10 + r() % max_length;
        std::string v = value_of(k, n, len > RSECWRDT_VALUE_LIMIT ? RSECWRDT_VALUE_LIMIT : len);
        RSecWrdtLockContext *lock = lib.RSecWrdtLockContextGet();
        lock->NoDelay = 1;
        lock->WaitCycles = -1;
        // The code is ignored because the child may be killed in the middle of any put.
        put(key(k), &v, false, lock);
        lib.RSecWrdtLockContextRelease(&lock);
      }
    }
    // The wait is 1 ms plus up to 15 ms from the seed, so kills land at varied points of a put.
    usleep(1000 + seed % 15000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Each key must still read and must begin with its own key prefix. rfind with position 0 is a
    // prefix test, which catches a lost value or one written to the wrong key.
    std::string held[kKeys];
    for (int k = 0; k < kKeys; ++k) {
      std::string m;
      int rc = get(key(k), &held[k], &m);
      ASSERT_EQ(rc, 0) << "kill " << i << " key " << k << ": " << m;
      ASSERT_EQ(held[k].rfind(key(k) + ":", 0), 0u) << "kill " << i;
    }
    // The parent's n starts at 1000000, and i % kKeys turns the write over the four keys in turn.
    std::string v = value_of(i % kKeys, 1000000 + i, 20), m;
    RSecWrdtLockContext *lock = lib.RSecWrdtLockContextGet();
    lock->NoDelay = 1;
    lock->WaitCycles = 3;
    // This put must succeed whatever the killed writer left in the data or lock file.
    int rc = put(key(i % kKeys), &v, false, lock, &m);
    lib.RSecWrdtLockContextRelease(&lock);
    ASSERT_EQ(rc, 0) << "kill " << i << ": " << m;
    // No key changes its value without a write of it: the put of one key
    // settles what the killed writer left, the others read as before.
    held[i % kKeys] = v;
    for (int k = 0; k < kKeys; ++k) {
      std::string now;
      ASSERT_EQ(get(key(k), &now, &m), 0) << "kill " << i << " key " << k << ": " << m;
      ASSERT_EQ(now, held[k]) << "kill " << i << " key " << k;
    }
    long live = 0, all = 0;
    ASSERT_EQ(list(&live, &all), 0) << "kill " << i;
    // All four keys stay live after every kill: none is lost or duplicated as a live entry.
    ASSERT_EQ(live, kKeys) << "kill " << i;
    // After the parent's successful put, no lock file may remain, even one the killed child held.
    ASSERT_FALSE(std::filesystem::exists(dir / "WRDT_QUM.LCK"));
  }
}

// 200 kills with values of 10 to 209 bytes.
TEST_F(Road, WriterKilledAtRandomPointsLosesNothing) { kill_writer(200, 200, dir_); }

// The long run: `make soak`.
TEST_F(Road, SoakWriterKilledManyThousandTimes) {
  // KUV_RSEC_SOAK_KILLS sets the kill count. atoi turns a non-numeric value into 0, which leaves
  // only the seeding puts.
  const char *kills = getenv("KUV_RSEC_SOAK_KILLS");
  if (kills == nullptr)
    GTEST_SKIP() << "soak run only";
  // Passing the limit as max_length lets values reach RSECWRDT_VALUE_LIMIT itself.
  kill_writer(atoi(kills), RSECWRDT_VALUE_LIMIT, dir_);
}

} // namespace
