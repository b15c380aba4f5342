// libFuzzer target over the access-list text reader: any bytes, as a string
// (up to the first zero byte) and as a file (all of them), into a list of a
// listen handle. The text is handed over in a buffer of exactly its size, so
// a read past its end shows under the address sanitizer. A list must hold at
// most the slot count, a successful load at least one rule, the status must
// be the load's result, and a dump into a small buffer must stay terminated
// inside it; a file without a zero byte must load as its text does. Its
// corpus is replayed in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixxacl.h"
#include "base/ni/nixxi.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "fuzz_niacl: %s\n", what);
  abort();
}

NITAB *Listener() {
  static NITAB h = [] {
    NiIAclInit();
    NITAB t;
    memset(&t, 0, sizeof t);
    t.mType = NI_LISTEN;
    return t;
  }();
  return &h;
}

void Verify(NITAB *h, NI_RC rc) {
  if (h->lis.mAcl == nullptr)
    Fail("no list left on the handle");
  if (NiIAclGetStatus(h) != rc)
    Fail("status differs from the load's result");
  char small[24];
  memset(small, 'z', sizeof small);
  if (NiIAclDump(h, nullptr, small, sizeof small) != 0 || memchr(small, '\0', sizeof small) == nullptr)
    Fail("dump not terminated inside its buffer");
  std::string big(NI_ACL_MAX_RULES * 256, 'z');
  if (NiIAclDump(h, nullptr, big.data(), static_cast<int>(big.size())) != 0)
    Fail("dump refused");
  const std::string text = big.c_str();
  if (text.find(std::to_string(NI_ACL_MAX_RULES + 1) + ": ") != std::string::npos)
    Fail("more rules than slots");
  if (rc == 0 && text.rfind("1: ", 0) != 0)
    Fail("a successful load without a rule");
  NI_NODEADDR any = {};
  NI_RC crc = NiIAclCheckAddr(h, &any);
  if (crc != 0 && crc != NIEACLDENY)
    Fail("check gave neither verdict");
  NiIAclDelete(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ct_level = 0;
  NITAB *h = Listener();
  // As a string: an allocation of exactly the text and its terminator.
  size_t n = strnlen(reinterpret_cast<const char *>(data), size);
  char *text = static_cast<char *>(malloc(n + 1));
  memcpy(text, data, n);
  text[n] = '\0';
  NI_RC as_text = NiIAclCreate(h, text, nullptr, 1);
  Verify(h, as_text);
  free(text);
  // As a file, every byte: a private one of the process's own, since the
  // reader refuses a link such as /proc/self/fd/N.
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/fuzz_niaclXXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0)
    Fail("mkstemp");
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
    Fail("write");
  close(fd);
  NI_RC as_file = NiIAclCreate(h, nullptr, path.c_str(), 0);
  unlink(path.c_str());
  if (n == size && as_file != as_text)
    Fail("the file loads otherwise than its text");
  Verify(h, as_file);
  return 0;
}
