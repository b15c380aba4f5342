// libFuzzer target over the processor file reader: any file content, read
// through a memory file in place of /proc/cpuinfo. The figures must stay
// consistent whatever the lines say.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "tests/fuzz/fuzzinput.h"
#include "tests/krn/cpuinfo/cpuinfo_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int fd = memfd_create("cpuinfo", 0);
  static std::string path = "/proc/self/fd/" + std::to_string(fd);
  kuvfuzz::check(fd >= 0, "memfd");
  kuvfuzz::Input in(data, size);
  uint8_t mode = in.byte();
  kuvfuzz::check(ftruncate(fd, 0) == 0, "truncate");
  kuvfuzz::check(pwrite(fd, in.here(), in.left(), 0) == static_cast<ssize_t>(in.left()), "write");
  cputest::FakeCpuid cpuid;
  if (mode & 1) cpuid = {true, 0x40000001U, (mode & 2) ? "Microsoft Hv" : "KVMKVMKVM", ""};
  cputest::useFixture(path, cpuid);
  cputest::Info i = cputest::getInfo();
  kuvfuzz::check(i.rc == 1 && i.status == 1, "result");
  kuvfuzz::check(i.cores >= 1 && i.sockets >= 1 && i.sockets <= i.cores, "sockets and cores");
  kuvfuzz::check(i.available >= 1 && i.available <= i.cores, "cores available");
  kuvfuzz::check(i.capacity == i.available, "capacity");
  kuvfuzz::check(!i.modelNull, "model");
  return 0;
}
