// Store tests through the operations: a store in the test's directory, and
// put, get, list calls that return what a caller sees.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krn/rsec/rsecwfil.h"
#include "krn/rsec/rsecwget.h"
#include "krn/rsec/rsecwlck.h"
#include "krn/rsec/rsecwput.h"
#include "rsecwtest.h"

namespace rsecwstore {

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Owner-only, as the store makes its files and demands them.
  chmod(path.c_str(), 0600);
}

inline std::vector<unsigned> waits;
inline void record_wait(unsigned ms) { waits.push_back(ms); }

struct Result {
  int rc = 0;
  std::string message;
  std::string value;
  bool is_byte = false;
  bool is_plain = false;
  time_t stamp = 0;
};

inline Result finish(RSecWrdtProcessingInfo *info) {
  Result r;
  r.rc = info->ReturnCode;
  r.message = info->Message ? info->Message : "";
  return r;
}

struct PutOptions {
  bool text = false;
  bool plain = false;
  bool remove = false;
  const char *agreement = nullptr;
  RSecWrdtLockContext *lock = nullptr;
};

inline Result put(const std::string &key, const std::string &value, PutOptions o = {}) {
  RSecWrdtPutRecordAPI *api = RSecWrdtPutRecordAPIGet();
  api->RecordKey = key.c_str();
  api->IsPlain = o.plain;
  api->IsByteValue = !o.text;
  if (!o.remove) {
    if (o.text)
      api->RecordValue = value.c_str();
    else
      api->ByteValue = (const unsigned char *)value.data(), api->ByteValueLength = value.size();
  }
  api->NoLengthCheckShibboleth = o.agreement;
  api->LockContext = o.lock;
  RSecWrdtPutRecord(api);
  Result r = finish(api->ProcessingInfo);
  RSecWrdtPutRecordAPIRelease(api);
  return r;
}

inline Result erase(const std::string &key, RSecWrdtLockContext *lock = nullptr) {
  PutOptions o;
  o.remove = true;
  o.lock = lock;
  return put(key, "", o);
}

inline Result get(const std::string &key, long version = 0, bool no_retry = false) {
  RSecWrdtGetRecordAPI *api = RSecWrdtGetRecordAPIGet();
  api->RecordKey = key.c_str();
  api->Private->Version = version;
  api->Private->NoRetry = no_retry;
  RSecWrdtGetRecord(api);
  Result r = finish(api->ProcessingInfo);
  r.is_byte = api->IsByteValue;
  r.is_plain = api->IsPlain;
  r.stamp = api->TimeStamp;
  if (api->IsByteValue && api->ByteValue)
    r.value.assign((const char *)api->ByteValue, api->ByteValueLength);
  else if (api->RecordValue)
    r.value = api->RecordValue;
  RSecWrdtGetRecordAPIRelease(api);
  return r;
}

// Two private store directories a/store and b/store below dir and root's
// own link "current" naming a at first: the store reached through
// current/store changes directory when flip turns the link (in one step, a
// new link renamed over it). One at a time, for the tests' hooks.
struct FlippingWay {
  std::filesystem::path link, a, b;
  // The way to configure: current/store.
  std::filesystem::path make(const std::filesystem::path &dir) {
    a = dir / "a";
    b = dir / "b";
    link = dir / "current";
    for (const std::filesystem::path &p : {a, b, a / "store", b / "store"})
      std::filesystem::create_directory(p), std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    std::filesystem::create_symlink(a, link);
    return link / "store";
  }
  std::filesystem::path named() const { return std::filesystem::read_symlink(link); }
  void flip() const {
    std::filesystem::path fresh = link.string() + ".new";
    std::filesystem::create_symlink(named() == a ? b : a, fresh);
    std::filesystem::rename(fresh, link);
  }
};
inline FlippingWay flipping_way;

// A lock context that releases without the waits.
inline RSecWrdtLockContext *fast_lock(int wait_cycles = 5) {
  RSecWrdtLockContext *c = RSecWrdtLockContextGet();
  c->NoDelay = 1;
  c->WaitCycles = wait_cycles;
  return c;
}

class Store : public rsecwtest::StoreTest {
protected:
  void SetUp() override {
    rsecwtest::StoreTest::SetUp();
    ASSERT_EQ(RSecWrdtSetConfiguration("QUM", dir_.c_str(), dir_.c_str()), 0);
    waits.clear();
    rsecwrdt_storeWait = record_wait;
    rsecwrdt_openRetryWait = record_wait;
    unsetenv("RSEC_WRDT_RECORDKEY");
  }
  void TearDown() override {
    rsecwrdt_storeWait = nullptr;
    rsecwrdt_openRetryWait = nullptr;
    rsecwrdt_putFaultPoint = nullptr;
    rsecwtest::StoreTest::TearDown();
  }
  std::string data_file() const { return (dir_ / "WRDT_QUM.DAT").string(); }
  std::string lock_file() const { return (dir_ / "WRDT_QUM.LCK").string(); }
};

} // namespace rsecwstore
