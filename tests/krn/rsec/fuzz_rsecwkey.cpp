// libFuzzer target over the key file and local key file readers: the input's
// first byte chooses which file the rest becomes (the other is a sound one
// of an LPS store under the local protection mock); the key core reads them.
#include <stdint.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/thr/thr.h"
#include "krn/rsec/rsecwkey.h"
#include "krn/rsec/rsecwlps.h"
#include "krn/rsec/rsecwrdt.h"
#include "krn/rsec/rsecwtrc.h"
#include "tests/fuzz/fuzzinput.h"

namespace {

std::string dir, key_file, lky_file, good_key, good_lky;

void write(const std::string &name, const uint8_t *data, size_t size) {
  FILE *f = fopen(name.c_str(), "wb");
  kuvfuzz::check(f != nullptr, "cannot write a file");
  fchmod(fileno(f), 0600); // the store reads owner-only files only
  if (size > 0)
    fwrite(data, 1, size, f);
  fclose(f);
}

int key_core(RSecWrdtTypedKey *current, int *mode) {
  int rc = 0;
  rsecwrdt_APIFunctionEntry("RSecWrdtFuzz", nullptr);
  RSecWrdtKeyReport report;
  rc = rsecwrdt_keyCore(nullptr, current, &report);
  *mode = report.GlobalKeyMode;
  RSecWrdtProcessingInfo *info = nullptr;
  rsecwrdt_APIFunctionExit("RSecWrdtFuzz", rc, &info);
  rsecwrdt_ProcessingInfoFree(info);
  return rc;
}

void setup() {
  ThrProcInit();
  char tmpl[] = "/tmp/fuzz-rsecwkey-XXXXXX";
  kuvfuzz::check(mkdtemp(tmpl) != nullptr, "no temporary directory");
  dir = tmpl;
  key_file = dir + "/WRDT_FUZ.KEY";
  lky_file = dir + "/WRDT_FUZ.LKY";
  atexit([] {
    remove(key_file.c_str());
    remove(lky_file.c_str());
    rmdir(dir.c_str());
  });
  RSecWrdtSetConfiguration("FUZ", dir.c_str(), dir.c_str());
  rsecwrdt_setLPSMock(2);
  RSecWrdtTypedKey ek = {1, {1, 2, 3}};
  RSecWrdtTypedKey current;
  RSecWrdtKeyInputs inputs = {};
  inputs.NewKey = &ek;
  inputs.NewPassword = "fuzz";
  RSecWrdtKeyReport report;
  rsecwrdt_APIFunctionEntry("RSecWrdtFuzz", nullptr);
  int rc = rsecwrdt_keyCore(&inputs, &current, &report);
  unsigned char *kf = report.NewKeyFile, *lky = report.NewLky;
  unsigned long kf_len = report.NewKeyFileLength, lky_len = report.NewLkyLength;
  RSecWrdtProcessingInfo *info = nullptr;
  rsecwrdt_APIFunctionExit("RSecWrdtFuzz", rc, &info);
  rsecwrdt_ProcessingInfoFree(info);
  kuvfuzz::check(rc == 0, "no sound LPS store to start from");
  good_key.assign((const char *)kf, kf_len);
  good_lky.assign((const char *)lky, lky_len);
  RSECWRDT_FREE(kf);
  RSECWRDT_FREE(lky);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = (setup(), true);
  (void)started;
  if (size == 0)
    return 0;
  bool lky = data[0] & 1;
  write(lky ? lky_file : key_file, data + 1, size - 1);
  const std::string &other = lky ? good_key : good_lky;
  write(lky ? key_file : lky_file, (const uint8_t *)other.data(), other.size());
  RSecWrdtTypedKey current;
  int mode = -1;
  int rc = key_core(&current, &mode);
  kuvfuzz::check(rc == 0 || rc == -6 || rc == 5 || rc == -8 || rc == -17, "unexpected code");
  kuvfuzz::check(mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 4 || mode == 99, "unexpected mode");
  return 0;
}
