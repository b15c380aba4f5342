// libFuzzer target over the formatter and the writer: any key and parameter
// text, any buffer size. Results stay inside the buffer, are terminated, and
// a written message is printable 7-bit text of bounded length.

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "krn/uxport/uxsyslog.h"
#include "tests/fuzz/fuzzinput.h"

namespace {

// An input byte picks one of these keys, including keys padded with blanks and an empty key, so
// both catalogued and unknown keys reach the formatter.
const char *const kKeys[] = {"A10", "A24", "AD0", "G  ", "GE ", "GP ", "P08", "Q19", "ZZA", "E0A", "XYZ", ""};

// Replaces openlog so that no connection to a real log is made.
void noOpen(const char *, int, int) {}

// Replaces syslog: the message must arrive as one "%s" argument, hold at least 2 and at most 3 + 1
// + SYSL_TEXT_LN characters, be printable 7-bit text and never contain two blanks in a row.
void checkSyslog(int priority, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const char *msg = va_arg(ap, const char *);
  va_end(ap);
  kuvfuzz::check(strcmp(format, "%s") == 0, "format");
  size_t n = strlen(msg);
  kuvfuzz::check(n >= 2 && n <= 3 + 1 + SYSL_TEXT_LN, "message length");
  for (size_t i = 0; i < n; ++i) {
    kuvfuzz::check(msg[i] >= 0x20 && msg[i] < 0x7F, "printable");
    kuvfuzz::check(!(msg[i] == ' ' && i > 0 && msg[i - 1] == ' '), "one blank per run");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Runs once per process: the hooks are installed before SyslInit so that nothing reaches the
  // real system log.
  static bool ready = [] {
    sysl_openlog = noOpen;
    sysl_syslog = checkSyslog;
    return SyslInit("FZ", "00", "LOG_USER", "1") == 0;
  }();
  kuvfuzz::check(ready, "init");
  kuvfuzz::Input in(data, size);
  const char *key = kKeys[in.byte() % (sizeof kKeys / sizeof kKeys[0])];
  // One byte gives a buffer size from 0 to 255; out holds one more byte as a guard.
  int bufSize = in.byte();
  int priority = (in.byte() & 1) ? LOG_WARNING : LOG_INFO;
  std::vector<char> params = in.rest<char>();
  params.push_back('\0');
  // The guard fill 0x7F is not printable text, so a byte written at index bufSize would be caught.
  std::vector<char> out(static_cast<size_t>(bufSize) + 1, '\x7f');
  int n = FormatSyslogMsg(key, params.data(), bufSize, 0, out.data());
  // A result below bufSize leaves room for the terminator; with size 0 nothing at all may be
  // written and 0 is returned.
  kuvfuzz::check(n >= 0 && (bufSize == 0 ? n == 0 : n < bufSize), "length inside the buffer");
  if (bufSize > 0) kuvfuzz::check(strlen(out.data()) == static_cast<size_t>(n), "terminated");
  kuvfuzz::check(out[static_cast<size_t>(bufSize)] == '\x7f', "no write past the size");
  // WriteSyslog's message goes through checkSyslog.
  WriteSyslog(key, params.data(), priority);
  return 0;
}
