// libFuzzer target over the stack reader's ELF and DWARF reading: the input
// is an address (two bytes, little-endian) and an object file, written to a
// file and looked up through the object cache three times (the address, a
// neighbour, the address again from what the cache kept). Mutated copies of
// a small fixture object are the seeds. Whatever the file holds, a lookup
// ends with a terminated name, a source position that is empty or
// "[file:line]", and no read outside the file's bytes.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "krn/kuvutil/dptstackLIN.h"
#include "tests/fuzz/fuzzinput.h"

using kuvfuzz::check;

namespace {

std::string objectPath;

void lookUp(uint64_t address) {
  uint64_t start = 0;
  static char name[DPSTK_NAME_LEN + 1];
  static char srcpos[DPSTK_SRCPOS_LEN + 1];
  memset(name, 'x', sizeof name);
  memset(srcpos, 'x', sizeof srcpos);
  name[0] = srcpos[0] = '\0';
  int sigreturn = 0;
  error_text[0] = '\0';
  GetFunctionNameInObj(objectPath.c_str(), 0, address, &start, name, srcpos, &sigreturn);
  check(memchr(name, '\0', DPSTK_NAME_LEN) != nullptr, "GetFunctionNameInObj", "name not terminated");
  check(memchr(srcpos, '\0', DPSTK_SRCPOS_LEN) != nullptr, "GetFunctionNameInObj", "source position not terminated");
  check(memchr(error_text, '\0', DPSTK_ERROR_TEXT_LEN) != nullptr, "GetFunctionNameInObj", "tag not terminated");
  const size_t n = strlen(srcpos);
  check(n == 0 || (srcpos[0] == '[' && srcpos[n - 1] == ']' && strchr(srcpos, ':') != nullptr),
        "GetFunctionNameInObj", "source position without its form");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  objectPath = std::string(dir) + "/kuvfuzz-obj-" + std::to_string(getpid()) + ".so";
  atexit([] { unlink(objectPath.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kuvfuzz::Input in(data, size);
  const uint64_t address = in.value<uint16_t>();
  int fd = open(objectPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  check(fd >= 0, "fuzz_dptstackobj", "cannot write the object");
  size_t left = in.left();
  const uint8_t *p = in.here();
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    check(w > 0, "fuzz_dptstackobj", "cannot write the object");
    p += w;
    left -= static_cast<size_t>(w);
  }
  close(fd);
  DpStkLock();
  ObjCacheReset();
  lookUp(address);
  lookUp(address + 0x13);
  lookUp(address);
  ObjCacheReset();
  DpStkUnlock();
  return 0;
}
