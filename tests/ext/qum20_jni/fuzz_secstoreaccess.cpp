// libFuzzer target over what a program hands the plain store functions: any
// key text (of any length, cut at its first NUL) and any buffer capacity,
// read against a store that holds one record. Its corpus is replayed as a
// test in every build.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ext/qum20_jni/secstoreaccess.h"
#include "krn/rsec/rsecwlck.h"
#include "tests/fuzz/fuzzinput.h"

namespace {

void noWait(unsigned) {}

const unsigned char kValue[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
std::string dir;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    char tmpl[] = "/tmp/fuzz_secstoreaccess-XXXXXX";
    kuvfuzz::check(mkdtemp(tmpl) != nullptr, "no directory");
    dir = tmpl;
    atexit([] { std::filesystem::remove_all(dir); });
    rsecwrdt_storeWait = noWait;
    SecStoreAccess_init(tmpl);
    kuvfuzz::check(SecStoreAccess_putRecord("FUZZ/REC", kValue, sizeof kValue, nullptr) == 0, "no record");
    return true;
  }();
  (void)started;
  kuvfuzz::Input in(data, size);
  size_t capacity = in.value<uint16_t>() % 64;
  std::vector<char> key = in.rest<char>();
  key.push_back('\0');

  std::vector<unsigned char> buffer(capacity + 1, 0xEE);
  size_t length = capacity;
  SecStoreAccessError err;
  memset(&err, 'Z', sizeof err);
  int rc = SecStoreAccess_getRecord(key.data(), buffer.data(), &length, &err);
  size_t keyLength = strlen(key.data());
  if (keyLength == 0 || keyLength > 1023)
    kuvfuzz::check(rc == -8, "an empty or long key reached the store");
  kuvfuzz::check(buffer[capacity] == 0xEE, "written past the capacity");
  if (rc == 0) {
    kuvfuzz::check(strcmp(key.data(), "FUZZ/REC") == 0 && length == sizeof kValue, "a record that is not there");
    kuvfuzz::check(memcmp(buffer.data(), kValue, length) == 0, "wrong bytes");
    kuvfuzz::check(err.rc == 0x5A5A5A5A, "error record written on success");
  } else {
    kuvfuzz::check(rc == 1 || rc == 4 || rc == -1 || rc == -4 || rc == -8, "unexpected code");
    kuvfuzz::check(err.rc == rc, "error record without the code");
    kuvfuzz::check(err.text[sizeof err.text - 1] == 'Z', "last byte of the text written");
    if (rc == 4) {
      kuvfuzz::check(strcmp(key.data(), "FUZZ/REC") == 0, "a record that is not there");
      kuvfuzz::check(length == sizeof kValue && length > capacity && buffer[0] == 0xEE, "buffer failure");
    }
  }
  return 0;
}
