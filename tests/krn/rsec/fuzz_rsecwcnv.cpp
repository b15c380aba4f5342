// libFuzzer target over the key change's readers: any bytes as the data
// file a conversion re-enciphers (with or without a new key, purging or
// not), or as the key text of a key change. A conversion that succeeds must
// leave a data file every reader can walk. Its corpus is replayed as a test
// in every build.
#include <stdint.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/thr/thr.h"
#include "krn/rsec/rsecwcnv.h"
#include "krn/rsec/rsecwdat.h"
#include "krn/rsec/rsecwfil.h"
#include "krn/rsec/rsecwlck.h"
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

void walk_nothing(FILE *, unsigned char *, unsigned long, unsigned char, void *, unsigned char *, int *) {}

const unsigned char kNewKey[24] = {0x3c, 0x91, 0x0e, 0x47, 0xb2, 0x6d, 0x18, 0xa5, 0x7f, 0x02, 0xc4, 0x59,
                                   0xe8, 0x33, 0x9a, 0x61, 0x0b, 0xd6, 0x24, 0x8f, 0x75, 0xca, 0x1e, 0x40};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    ThrProcInit();
    char tmpl[] = "/tmp/fuzz_rsecwcnv-XXXXXX";
    kuvfuzz::check(mkdtemp(tmpl) != nullptr, "no directory");
    dir = tmpl;
    RSecWrdtSetConfiguration("QUM", dir.c_str(), dir.c_str());
    rsecwrdt_storeWait = no_wait;
    rsecwrdt_openRetryWait = no_wait;
    return true;
  }();
  (void)started;
  const std::string files[] = {"/WRDT_QUM.DAT", "/WRDT_QUM.KEY", "/WRDT_QUM.DA_", "/WRDT_QUM.KE_", "/WRDT_QUM.LCK"};
  for (const std::string &f : files)
    unlink((dir + f).c_str());
  // The first byte chooses what the rest stands for and how it is used.
  uint8_t how = size > 0 ? data[0] : 0;
  const uint8_t *body = size > 0 ? data + 1 : data;
  size_t body_size = size > 0 ? size - 1 : 0;
  RSecWrdtLockContext *lock = RSecWrdtLockContextGet();
  lock->NoDelay = 1;
  lock->WaitCycles = 0;
  if (how & 4) {
    std::string text((const char *)body, body_size);
    RSecWrdtChangeKeyAPI *api = RSecWrdtChangeKeyAPIGet();
    api->EncryptionKey = text.c_str();
    api->LockContext = lock;
    RSecWrdtChangeKey(api);
    int rc = api->ProcessingInfo->ReturnCode;
    kuvfuzz::check(rc == 0 || rc == -1 || (rc <= -11 && rc >= -15), "unexpected key change code");
    RSecWrdtChangeKeyAPIRelease(api);
  } else {
    write_file(dir + files[0], body, body_size);
    RSecWrdtKeyValue key{sizeof kNewKey, kNewKey};
    RSecWrdtConvertAPI *api = RSecWrdtConvertAPIGet();
    api->RewriteData = 1;
    api->PurgeDeleted = how & 1;
    api->NewKey = (how & 2) ? &key : nullptr;
    api->IndicatorFlags[RSECWRDT_IND_EXPLICIT_KEY] = (how & 2) ? 1 : 0;
    api->LockContext = lock;
    RSecWrdtConvert(api);
    int rc = api->ProcessingInfo->ReturnCode;
    kuvfuzz::check(rc == 0 || rc == -4 || rc == -6 || rc == -9, "unexpected conversion code");
    RSecWrdtConvertAPIRelease(api);
    if (rc == 0) {
      FILE *f = fopen((dir + files[0]).c_str(), "rb");
      kuvfuzz::check(f != nullptr, "data file gone");
      kuvfuzz::check(rsecwrdt_genericLooper(f, nullptr, walk_nothing) == 0, "converted file does not walk");
      fclose(f);
    }
  }
  RSecWrdtLockContextRelease(&lock);
  return 0;
}
