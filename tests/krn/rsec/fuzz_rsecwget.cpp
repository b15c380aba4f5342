// libFuzzer target over the readers of the store's operations: any bytes as
// the data file for get, listing and a put, and as the lock file a writer
// finds. Its corpus is replayed as a test in every build.
#include <stdint.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/thr/thr.h"
#include "krn/rsec/rsecwfil.h"
#include "krn/rsec/rsecwget.h"
#include "krn/rsec/rsecwlck.h"
#include "krn/rsec/rsecwput.h"
#include "tests/fuzz/fuzzinput.h"

namespace {

std::string dir;

void no_wait(unsigned) {}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  kuvfuzz::check(f != nullptr, "cannot write the input");
  fchmod(fileno(f), 0600); // the store reads owner-only files only
  if (size > 0)
    fwrite(data, 1, size, f);
  fclose(f);
}

bool one_of(int rc, std::initializer_list<int> codes) {
  for (int c : codes)
    if (rc == c)
      return true;
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    ThrProcInit();
    char tmpl[] = "/tmp/fuzz_rsecwget-XXXXXX";
    kuvfuzz::check(mkdtemp(tmpl) != nullptr, "no directory");
    dir = tmpl;
    RSecWrdtSetConfiguration("QUM", dir.c_str(), dir.c_str());
    rsecwrdt_storeWait = no_wait;
    rsecwrdt_openRetryWait = no_wait;
    return true;
  }();
  (void)started;
  std::string data_file = dir + "/WRDT_QUM.DAT", lock_file = dir + "/WRDT_QUM.LCK";
  // The first byte chooses the file the rest stands for.
  bool as_lock = size > 0 && (data[0] & 1) != 0;
  const uint8_t *body = size > 0 ? data + 1 : data;
  size_t body_size = size > 0 ? size - 1 : 0;
  unlink(data_file.c_str());
  unlink(lock_file.c_str());
  write_file(as_lock ? lock_file : data_file, body, body_size);

  RSecWrdtGetRecordAPI *get = RSecWrdtGetRecordAPIGet();
  get->RecordKey = "FUZZ/KEY";
  get->Private->NoRetry = 1;
  RSecWrdtGetRecord(get);
  kuvfuzz::check(one_of(get->ProcessingInfo->ReturnCode, {0, 1, -4, -5, -6}), "unexpected get code");
  RSecWrdtGetRecordAPIRelease(get);

  RSecWrdtListRecordsAPI *list = RSecWrdtListRecordsAPIGet();
  list->IncludeDeleted = true;
  RSecWrdtListRecords(list);
  int rc = list->ProcessingInfo->ReturnCode;
  kuvfuzz::check(one_of(rc, {0, -6}), "unexpected listing code");
  for (long i = 0; i < list->EntryCount; ++i)
    kuvfuzz::check(list->Entries[i].RecordKey != nullptr, "entry without key");
  RSecWrdtListRecordsAPIRelease(list);

  RSecWrdtLockContext *lock = RSecWrdtLockContextGet();
  lock->NoDelay = 1;
  lock->WaitCycles = 0;
  RSecWrdtPutRecordAPI *put = RSecWrdtPutRecordAPIGet();
  put->RecordKey = "FUZZ/KEY";
  put->IsByteValue = true;
  put->ByteValue = (const unsigned char *)"v";
  put->ByteValueLength = 1;
  put->LockContext = lock;
  RSecWrdtPutRecord(put);
  kuvfuzz::check(one_of(put->ProcessingInfo->ReturnCode, {0, 3, -4, -6}), "unexpected put code");
  RSecWrdtPutRecordAPIRelease(put);
  RSecWrdtLockContextRelease(&lock);
  return 0;
}
