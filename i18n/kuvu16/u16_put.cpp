// UTF-16 output to UTF-8 streams.
#include "i18n/kuvu16/u16_put.h"

#include "i18n/kuvu16/u16_utf8.h"

namespace {

// The bytes of one unit; how many went out before a failure.
int putUnit(KUV_UTF16 u, FILE *stream, int *written) {
  unsigned char b[3];
  int n = u16utf8::encodeUnit(u, b);
  for (*written = 0; *written < n; ++*written)
    if (u16utf8::putByte(b[*written], stream) == EOF) return -1;
  return 0;
}

}  // namespace

int putc_unlockedU16(int unit, FILE *stream) {
  int written;
  // The argument is masked to its low 16 bits before encoding, but the unmasked argument is what
  // comes back. For example, 0x10041 writes the bytes of 0x0041 and returns 0x10041.
  return putUnit(static_cast<KUV_UTF16>(unit & 0xFFFF), stream, &written) == 0 ? unit : -1;
}

int fputcU16(int unit, FILE *stream) {
  flockfile(stream);
  int rc = putc_unlockedU16(unit, stream);
  funlockfile(stream);
  return rc;
}

ssize_t fwrite_unlockedU16(const KUV_UTF16 *units, size_t size, size_t count, FILE *stream, size_t *bytes,
                           int stop) {
  // When size * count would overflow, n becomes 0, so nothing is written and 0 is returned. A size
  // of 0 also gives n = 0.
  size_t n = count > SIZE_MAX / (size == 0 ? 1 : size) ? 0 : size * count;
  size_t total = 0;
  // Each unit goes to putUnit on its own. total also gathers the bytes of a unit that failed
  // partway through.
  for (size_t i = 0; i < n; ++i) {
    int written;
    int rc = putUnit(units[i], stream, &written);
    total += static_cast<size_t>(written);
    if (rc != 0) {
      if (stop) return -1;
      if (bytes != nullptr) *bytes = total;
      // This counts only whole items finished before the failing unit. For example, with size 2 a
      // failure at unit 5 gives 5 / 2 = 2.
      return static_cast<ssize_t>(i / size);
    }
  }
  if (bytes != nullptr) *bytes = total;
  // This is reached only when every unit was written. The result is count, or 0 when there was
  // nothing to write.
  return n == 0 ? 0 : static_cast<ssize_t>(count);
}

size_t u16_fwriteU16(const KUV_UTF16 *units, size_t size, size_t count, FILE *stream, size_t *bytes) {
  flockfile(stream);
  ssize_t rc = fwrite_unlockedU16(units, size, count, stream, bytes, 0);
  funlockfile(stream);
  // stop is 0 here, so rc is never -1. It is the number of whole items written.
  return static_cast<size_t>(rc);
}

size_t fwriteU16(const KUV_UTF16 *units, size_t size, size_t count, FILE *stream) {
  return u16_fwriteU16(units, size, count, stream, nullptr);
}

size_t u16_fwriteU(const KUV_UTF16 *units, size_t size, size_t count, FILE *stream, size_t *bytes) {
  return u16_fwriteU16(units, size, count, stream, bytes);
}

int fputsU16(const KUV_UTF16 *s, FILE *stream) {
  size_t bytes = 0;
  flockfile(stream);
  // With stop set, any failing byte makes the result -1. Otherwise bytes holds the UTF-8 byte
  // count of the whole string.
  ssize_t rc = fwrite_unlockedU16(s, 1, strlenU16(s), stream, &bytes, 1);
  funlockfile(stream);
  return rc < 0 ? -1 : static_cast<int>(bytes);
}

int putsU16(const KUV_UTF16 *s) {
  static const KUV_UTF16 newline = '\n';
  size_t text = 0;
  size_t nl = 0;
  flockfile(stdout);
  ssize_t rc = fwrite_unlockedU16(s, 1, strlenU16(s), stdout, &text, 1);
  // The newline is tried only after the text went out in full. The result adds the bytes of both
  // writes under the same lock.
  if (rc >= 0) rc = fwrite_unlockedU16(&newline, 1, 1, stdout, &nl, 1);
  funlockfile(stdout);
  return rc < 0 ? -1 : static_cast<int>(text + nl);
}
