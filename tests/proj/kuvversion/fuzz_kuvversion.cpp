// libFuzzer target over the version record reader: any bytes as a program
// file. Its corpus is replayed as a test in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "proj/kuvversion/kuvversion.h"
#include "tests/fuzz/fuzzinput.h"

namespace {

// Name of the one temporary file that every input is written to; it is set on the first call and
// the file is removed at process exit.
std::string path;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Runs once: mkstemp creates an empty file and keeps its name, then the file is closed so each
  // input can reopen and overwrite it.
  static bool started = [] {
    char tmpl[] = "/tmp/fuzz_kuvversion-XXXXXX";
    int fd = mkstemp(tmpl);
    kuvfuzz::check(fd >= 0, "no file");
    close(fd);
    path = tmpl;
    atexit([] { unlink(path.c_str()); });
    return true;
  }();
  (void)started;
  FILE *f = fopen(path.c_str(), "wb");
  kuvfuzz::check(f != nullptr, "cannot write the input");
  if (size > 0)
    fwrite(data, 1, size, f);
  fclose(f);
  // Each input is read twice, with and without the number outputs; the -7 values reveal any write
  // to numbers that were not asked for.
  for (bool numbers : {true, false}) {
    char *t[4] = {nullptr, nullptr, nullptr, nullptr};
    int number = -7, level = -7;
    int rc = GetKUVFileVersionEx(path.c_str(), &t[0], &t[1], &t[2], &t[3], numbers ? &number : nullptr,
                                 numbers ? &level : nullptr);
    for (char *text : t) {
      // The four texts must be present exactly when the result is 1, each one non-empty and at
      // most KUV_VERSION_RECORD_MAX long.
      kuvfuzz::check((text != nullptr) == (rc == 1), "texts and result disagree");
      if (text != nullptr)
        kuvfuzz::check(text[0] != '\0' && strlen(text) <= KUV_VERSION_RECORD_MAX, "text empty or too long");
      free(text);
    }
    if (!numbers)
      kuvfuzz::check(number == -7 && level == -7, "numbers written that were not asked for");
  }
  return 0;
}
