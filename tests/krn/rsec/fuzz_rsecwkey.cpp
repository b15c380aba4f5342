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

// The key core inside a store call: its code.
int key_core(const RSecWrdtKeyInputs *inputs, RSecWrdtTypedKey *current, RSecWrdtKeyReport *report) {
  int rc = 0;
  RSecWrdtProcessingInfo *info = nullptr;
  rsecwrdt_runAPI({.Function = "RSecWrdtFuzz", .ProcessingInfo = &info},
                  [&] { return rc = rsecwrdt_keyCore(inputs, current, report); });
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
  int rc = key_core(&inputs, &current, &report);
  kuvfuzz::check(rc == 0, "no sound LPS store to start from");
  good_key.assign((const char *)report.NewKeyFile, report.NewKeyFileLength);
  good_lky.assign((const char *)report.NewLky, report.NewLkyLength);
  RSECWRDT_FREE(report.NewKeyFile);
  RSECWRDT_FREE(report.NewLky);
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
  RSecWrdtKeyReport report;
  int rc = key_core(nullptr, &current, &report);
  int mode = report.GlobalKeyMode;
  kuvfuzz::check(rc == 0 || rc == -6 || rc == 5 || rc == -8 || rc == -17, "unexpected code");
  kuvfuzz::check(mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 4 || mode == 99, "unexpected mode");
  return 0;
}
