// libFuzzer target over the CPI-C readers of outside input: a partner's
// error message and a conversion table file. Its corpus is replayed as the
// test fuzz_cpicinput.corpus in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "flat/rscpf1.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

void partner_text(const uint8_t *data, size_t size) {
  std::string copy(reinterpret_cast<const char *>(data), size);
  int len = (int)size;
  const char *text = KUV_CMCERR(copy.data(), &len);
  if (text == nullptr) {
    check(len == (int)size, "length left alone when refused");
    return;
  }
  check(size > 12 && memcmp(data, "\xC6\xD9\xC5\xC5", 4) == 0, "only messages with the eye-catcher");
  check(len >= 0 && len <= CPIC_CERR_BUF_LEN, "length within the buffer");
  check(len == 0 || text[0] != ' ', "leading blanks skipped");
}

void table_file(const uint8_t *data, size_t size) {
  int fd = memfd_create("convtab", 0);
  if (fd < 0)
    return;
  if (size > 0 && write(fd, data, size) != (ssize_t)size) {
    close(fd);
    return;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  unsigned char out[256], in[256];
  memcpy(out, ascii_to_ebcdic, 256);
  memcpy(in, ebcdic_to_ascii, 256);
  int rc = -1;
  int result = KUV_CMLOADCONVTAB(path, &rc);
  check(result == rc && (rc == 0 || rc == 20), "return code");
  if (rc != 0)
    check(memcmp(out, ascii_to_ebcdic, 256) == 0 && memcmp(in, ebcdic_to_ascii, 256) == 0,
          "a refused file changes no entry");
  close(fd);
  memcpy(ascii_to_ebcdic, out, 256);
  memcpy(ebcdic_to_ascii, in, 256);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  partner_text(data, size);
  table_file(data, size);
  return 0;
}
