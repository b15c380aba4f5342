// System-log hooks of a hosting program, and the number text of the trace.

#include "base/dptrc/dptrclog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/dptrc/dptrc.h"

KUV_BEGIN_C

CTRC_RSLG_W1PARAM ct_rslgw1param = nullptr;
// The write hook and the copy hook below must both be set for DpSLog and DpSLogFun to send
// anything, while DpSLogErr needs only the write hook and otherwise uses the blank-padding copy in
// field_copy.
CTRC_RSLG_WRITE ct_rslgwri2 = nullptr;
CTRC_STRFCPY ct_strfcpy = nullptr;

KUV_END_C

namespace {

// slog_text sends a text longer than 52 characters as layout 32 (64 characters, no location) and a
// shorter one as layout 108 (52 characters plus file and line); slog uses layout 109 only for
// texts of at most 38 characters.
constexpr size_t kLongText = 52; // longer texts go with layout 32
constexpr size_t kFunText = 39;  // shorter texts go with layout 109

// Through the copy hook; blank-padded when the program gave none.
void field_copy(char *dst, const char *src, int len) {
  if (ct_strfcpy != nullptr) {
    ct_strfcpy(dst, src, len);
    return;
  }
  // strnlen bounds the copy to the field, so a longer source is cut, and no terminator is written;
  // for example "abc" into 8 bytes gives "abc" and five blanks.
  size_t n = strnlen(src, (size_t)len);
  memcpy(dst, src, n);
  memset(dst + n, ' ', (size_t)len - n);
}

// The first 8 characters of the saved location, and its line digits
// right-aligned in 4.
void location_fields(char *file, char *line) {
  char f[9], l[5];
  snprintf(f, sizeof f, "%.8s", savloc);
  // The line digits start at offset 12 of savloc, at most 4 of them, right-aligned by width 4, so
  // "12" becomes "  12".
  snprintf(l, sizeof l, "%*.*s", 4, 4, savloc + 12);
  field_copy(file, f, 8);
  field_copy(line, l, 4);
}

void slog_text(const char *id, const char *text) {
  if (strlen(text) > kLongText) {
    CTRC_RSLG_P32 p;
    field_copy(p.text, text, sizeof p.text);
    ct_rslgwri2(CTRC_RSLG_LAYOUT_TEXT, id, &p);
  } else {
    CTRC_RSLG_P108 p;
    field_copy(p.text, text, sizeof p.text);
    location_fields(p.file, p.line);
    ct_rslgwri2(CTRC_RSLG_LAYOUT_TEXT_LOC, id, &p);
  }
}

// A message, with the two words of DpSLogFun when given; errno is kept.
void slog(const char *id, const char *word1, const char *word2, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
void slog(const char *id, const char *word1, const char *word2, const char *fmt, va_list ap) {
  if (ct_rslgwri2 == nullptr || ct_strfcpy == nullptr)
    return;
  // errno is put back before returning, so the caller sees the value it had before logging.
  int saved = errno;
  char text[DPTRC_LOG_TEXT_SIZE];
  DpTrcILogText(text, fmt, ap);
  // word1 is non-null only when called from DpSLogFun; a longer text falls back to slog_text and
  // drops the two words.
  if (word1 != nullptr && strlen(text) < kFunText) {
    CTRC_RSLG_P109 p;
    field_copy(p.text, text, sizeof p.text);
    field_copy(p.word1, word1, sizeof p.word1);
    field_copy(p.word2, word2, sizeof p.word2);
    location_fields(p.file, p.line);
    ct_rslgwri2(CTRC_RSLG_LAYOUT_FUN, id, &p);
  } else {
    slog_text(id, text);
  }
  errno = saved;
}

} // namespace

KUV_BEGIN_C

void CTrcHookRslg(CTRC_RSLG_W1PARAM w1param, CTRC_RSLG_WRITE write, CTRC_STRFCPY copy) {
  ct_rslgw1param = w1param;
  ct_rslgwri2 = write;
  ct_strfcpy = copy;
}

int CTrcRslgw1param(void *pointer, int a, int b, int c, int d, int e) {
  // Without a one-parameter hook the result is 0.
  return ct_rslgw1param != nullptr ? ct_rslgw1param(pointer, a, b, c, d, e) : 0;
}

void DpSLog(const char *id, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  slog(id, nullptr, nullptr, fmt, ap);
  va_end(ap);
}

void DpSLogFun(const char *id, const char *word1, const char *word2, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Null words become empty strings, so a short text still takes layout 109 with empty word
  // fields.
  slog(id, word1 != nullptr ? word1 : "", word2 != nullptr ? word2 : "", fmt, ap);
  va_end(ap);
}

void DpSLogErr(CTRC_HDL handle, const char *id, const char *fmt, ...) {
  if (ct_rslgwri2 == nullptr)
    return;
  int saved = errno;
  // The lock covers only resolving the handle and the level test; the line is not sent when the
  // handle fails to resolve or its component is below level 1.
  DpLock();
  CTRC_TARGET t;
  bool silent = CTrcIResolve(handle, &t) != 0 || CTrcICompBelow(t.comp, 1);
  DpUnlock();
  if (silent)
    return;
  char text[DPTRC_LOG_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  DpTrcILogText(text, fmt, ap);
  va_end(ap);
  size_t n = strlen(text);
  // The location " [file line]" is appended within the 100-byte buffer, and only the first 64
  // characters reach the record.
  snprintf(text + n, sizeof text - n, " [%-12.12s %.5s]", savloc, savloc + 12);
  CTRC_RSLG_P32 p;
  field_copy(p.text, text, sizeof p.text);
  ct_rslgwri2(CTRC_RSLG_LAYOUT_TEXT, id, &p);
  errno = saved;
}

// A null buffer comes back unchanged, size 1 gives an empty string, and a size of 0 or less leaves
// the buffer untouched.
char *DpTrcLtoA(long value, char *buffer, int size) {
  if (buffer == nullptr)
    return buffer;
  if (size < 2) {
    if (size == 1)
      buffer[0] = 0;
    return buffer;
  }
  // Built from the right; what does not fit is lost from the front.
  char tmp[32];
  int p = sizeof tmp;
  tmp[--p] = 0;
  // Negating in unsigned arithmetic also covers LONG_MIN, which has no positive long.
  unsigned long u = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
  int digits = 0;
  do {
    // A dot goes before every fourth digit from the right: 1234567 is built as
    // 7,6,5,'.',4,3,2,'.',1, giving "1.234.567".
    if (digits > 0 && digits % 3 == 0)
      tmp[--p] = '.';
    tmp[--p] = (char)('0' + u % 10);
    u /= 10;
    digits++;
  } while (u != 0);
  if (value < 0)
    tmp[--p] = '-';
  size_t len = sizeof tmp - 1 - (size_t)p;
  size_t room = (size_t)size - 1;
  // For a text that is too long, the front is skipped: "1.234.567" with size 6 has len 9 and room
  // 5, so 4 are skipped and "4.567" results; a leading '-' is lost the same way.
  const char *from = tmp + p + (len > room ? len - room : 0);
  memcpy(buffer, from, strlen(from) + 1);
  return buffer;
}

KUV_END_C
