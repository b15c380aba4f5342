// Error information on the move: copies out and in, the network form, and
// the replacement of single fields.
#include "krn/kuv/errcp.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "krn/kuv/err.h"
#include "krn/rscp/rscpsc6.h"
#include "krn/rscp/rscpsce8.h"

namespace {

// "*ERR*" in EBCDIC.
const unsigned char kEbcdicEye[] = {0x5C, 0xC5, 0xD9, 0xD9, 0x5C};
// A converted area of this many bytes or fewer counts as damaged before its eye-catchers are even
// looked at.
constexpr unsigned int kMinValid = 7;

// The thread's record with its area: null when it cannot be had.
ERR_THR_GLOB *record_with_area() {
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  // Both the record and its area must be had, so callers may write into g->area at once; failure
  // in either step yields null, which callers report as -5.
  return g != nullptr && ErrIAllocArea(g) == 0 ? g : nullptr;
}

// An empty source needs no destination: *length becomes 0 and the result is 0 even for a null dst.
// Any conversion failure, a too small dst included, gives -8 and leaves *length unwritten.
int to_net(char *dst, unsigned int *length, int size, const char *src, unsigned int srclen) {
  int written = 0;
  if (srclen > 0) {
    if (dst == nullptr || size <= 0) return -8;
    if (UcnToUtf8nFastOverlap_2(dst, size, &written, src, static_cast<int>(srclen)) != 0)
      return -8;
  }
  if (length) *length = static_cast<unsigned int>(written);
  return 0;
}

// Start and length of field n within the first length bytes; -1 when the
// area holds fewer fields.
int locate(const char *area, unsigned int length, int n, unsigned int *start, unsigned int *flen) {
  unsigned int pos = 0;
  // Walks from terminator to terminator: field i ends at the i-th NUL. Example: area "A\0BC\0",
  // length 5, n 1: first NUL at 1, pos 2, next NUL at 4, so start 2 and flen 2.
  for (int i = 0;; ++i) {
    const void *nul = memchr(area + pos, '\0', length - pos);
    if (nul == nullptr) return -1;
    unsigned int end = static_cast<unsigned int>(static_cast<const char *>(nul) - area);
    if (i == n) {
      *start = pos;
      *flen = end - pos;
      return 0;
    }
    pos = end + 1;
    // Stopping here keeps the next memchr size, length - pos, from wrapping below zero.
    if (pos >= length) return -1;
  }
}

int replace_v(int field, va_list ap) {
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  if (g == nullptr) return -5;
  if (g->length == 0 || g->area == nullptr) {
    ErrITrcInfo("ErrReplace: no error info available\n");
    return -2;
  }
  // Fields 0, 1, 10, 20 and numbers outside 2 to 19 give -3; this check runs after the emptiness
  // check, so an empty record answers -2 even for a bad field number.
  if (field < ERR_FLD_ERROR || field > ERR_FLD_DETAIL_VARGS || field == ERR_FLD_TIME) return -3;

  char value[ERR_INFO_MAX_LEN];
  char msgno[ERR_MSGNO_LEN + 1] = "";
  char vargs[ERR_INFO_MAX_LEN] = "";
  int number = 0;
  value[0] = '\0';
  switch (field) {
  case ERR_FLD_ERROR:
  case ERR_FLD_DETAIL: {
    const char *fmt = va_arg(ap, const char *);
    // The message number comes off first, so neither the stored text nor the argument list
    // contains it.
    fmt = ErrITakeMsgNo(fmt ? fmt : "", msgno);
    char filter[ERR_INFO_MAX_LEN];
    ErrFmtFilter(fmt, filter, sizeof filter);
    va_list aq;
    // The arguments are read twice, once through the filter (conversions only) for the VARGS text
    // and once through the full format; the copy keeps ap unconsumed for the second pass.
    va_copy(aq, ap);
    if (vsnprintf(vargs, sizeof vargs, filter, aq) < 0) vargs[0] = '\0';
    va_end(aq);
    if (vsnprintf(value, sizeof value, fmt, ap) < 0) value[0] = '\0';
    break;
  }
  case ERR_FLD_LOCATION:
  case ERR_FLD_DESCR_MSGNO:
  case ERR_FLD_DETAIL_MSGNO: {
    const char *fmt = va_arg(ap, const char *);
    if (vsnprintf(value, sizeof value, fmt ? fmt : "", ap) < 0) value[0] = '\0';
    break;
  }
  case ERR_FLD_RC:
  case ERR_FLD_COUNTER:
  case ERR_FLD_ERRNO:
    number = va_arg(ap, int);
    // A zero RC or COUNTER leaves the field empty, while ERRNO always gets its number, so errno 0
    // is stored as "0".
    if (number != 0 || field == ERR_FLD_ERRNO) snprintf(value, sizeof value, "%d", number);
    break;
  default: {
    // A copy first: the string may be one of the area's own fields.
    const char *s = va_arg(ap, const char *);
    size_t n = s ? strnlen(s, sizeof value) : 0;
    // strnlen stops at sizeof value, so a string of 500 bytes or more is refused: no room would be
    // left for its terminator.
    if (n == sizeof value) {
      ErrITrcErr(__FILE__, __LINE__, "ErrReplace: error info too large");
      return -1;
    }
    memcpy(value, s ? s : "", n);
    value[n] = '\0';
    break;
  }
  }

  unsigned int start = 0, old_len = 0;
  if (locate(g->area, g->length, field, &start, &old_len) != 0) return -7;
  unsigned int new_len = static_cast<unsigned int>(strlen(value));
  // The field's terminator stays; only the text length changes. Example: length 300, old text 10
  // bytes, new text 40: total 330, within 500.
  unsigned int total = g->length - old_len + new_len;
  if (total > ERR_INFO_MAX_LEN) {
    ErrITrcErr(__FILE__, __LINE__, "ErrReplace: error info too large");
    return -1;
  }
  unsigned int tail = start + old_len; // the old terminator and what follows
  // Source and destination overlap inside the area, hence memmove; the tail carries the old
  // terminator, so the new text ends right before it.
  memmove(g->area + start + new_len, g->area + tail, g->length - tail);
  memcpy(g->area + start, value, new_len);
  g->length = total;

  switch (field) {
  case ERR_FLD_ERROR:
  case ERR_FLD_DETAIL: {
    // Field 2 feeds 16 and 17, field 9 feeds 18 and 19; each follow-up is a fresh ErrReplace on
    // the area just rewritten. VARGS gets the argument list only when a message number was found,
    // else it is emptied.
    int msg_field = field == ERR_FLD_ERROR ? ERR_FLD_DESCR_MSGNO : ERR_FLD_DETAIL_MSGNO;
    int rc = ErrReplace(msg_field, "%s", msgno);
    if (rc == 0) rc = ErrReplace(msg_field + 1, msgno[0] != '\0' ? vargs : "");
    return rc;
  }
  case ERR_FLD_ERRNO: {
    char text[ERR_ERRNO_TEXT_LEN];
    ErrPrErrno2(number, text, sizeof text);
    // ERRNO TEXT is rebuilt from the new number so the two fields agree.
    return ErrReplace(ERR_FLD_ERRNO_TEXT, text);
  }
  default:
    return 0;
  }
}

} // namespace

KUV_BEGIN_C

int ErrCpFrom(char *dst, unsigned int size) {
  char *area = nullptr;
  unsigned int length = 0;
  // Only -5 stops here; an empty record leaves length 0, so nothing is copied, dst may be null and
  // the result is 0.
  if (ErrGetAttr(&area, &length) == -5) return -5;
  // The area carries its own terminators, so size equal to length is enough.
  if (size < length || (length > 0 && dst == nullptr)) {
    ErrITrcErr(__FILE__, __LINE__, "ErrCpFrom: user error area too small (%d bytes)",
               static_cast<int>(size));
    return -1;
  }
  if (length > 0) memcpy(dst, area, length);
  return 0;
}

int ErrCpTo(const char *area, unsigned int length) {
  // Checked before the record is fetched, so a damaged area leaves the thread's information
  // untouched.
  if (!ErrICheckEyes(area, length)) {
    ErrITrcErr(__FILE__, __LINE__, "ErrCpTo: bad err info (eyecatcher destroyed)");
    if (area != nullptr) ErrPrBadInfo(area, length);
    return -6;
  }
  ERR_THR_GLOB *g = record_with_area();
  if (g == nullptr) return -5;
  if (length > ERR_INFO_MAX_LEN) {
    ErrITrcErr(__FILE__, __LINE__, "ErrCpTo: error info too large (%d bytes)",
               static_cast<int>(length));
    return -1;
  }
  memmove(g->area, area, length);
  g->length = length;
  // ErrReplace's result is ignored: a failed counter update still returns 0.
  ErrReplace(ERR_FLD_COUNTER, ++g->counter);
  return 0;
}

int ErrCpIntToNet(char *dst, unsigned int *length, int size) {
  ERR_THR_GLOB *g = record_with_area();
  if (g == nullptr) return -5;
  return to_net(dst, length, size, g->area, g->length);
}

int ErrCpIntToNet2(char *dst, unsigned int *length, int size, const char *src,
                   unsigned int srclen) {
  if (ErrIGetThrGlob() == nullptr) return -5;
  // Only a record must exist; the thread's own area is not used, and a null src counts as empty.
  return to_net(dst, length, size, src, src ? srclen : 0);
}

int ErrCpNetToInt(const char *bytes, unsigned int length) {
  ERR_THR_GLOB *g = record_with_area();
  if (g == nullptr) return -5;
  if (length > ERR_INFO_MAX_LEN) {
    ErrITrcErr(__FILE__, __LINE__, "ErrCpNetToInt2: internal area too small (%d<%d)",
               ERR_INFO_MAX_LEN, static_cast<int>(length));
    return -1;
  }
  // A null input becomes empty, which then fails the checks below: cleared, -6.
  if (bytes == nullptr) length = 0;
  // Converted and checked aside: a peer's bytes become the thread's only
  // when they form a whole record.
  char area[ERR_INFO_MAX_LEN];
  int converted = 0;
  // Bytes starting with the EBCDIC eye-catcher are converted byte for byte and keep their length;
  // anything else is read as UTF-8, and a failure there clears the thread's information with -8.
  if (length >= sizeof kEbcdicEye && memcmp(bytes, kEbcdicEye, sizeof kEbcdicEye) == 0) {
    E8nToUcn(area, bytes, static_cast<int>(length));
    converted = static_cast<int>(length);
  } else if (length > 0 &&
             Utf8nToUcnFastOverlap_2(area, ERR_INFO_MAX_LEN, &converted, bytes,
                                     static_cast<int>(length)) != 0) {
    ErrClear();
    return -8;
  }
  unsigned int n = static_cast<unsigned int>(converted);
  bool eyes = n > kMinValid && ErrICheckEyes(area, n);
  int fields = eyes ? ErrICountFields(area, n) : 0;
  // Example: both eye-catchers present but only 18 terminators: logged as incomplete, the
  // information cleared, result -6.
  if (eyes && fields >= ERR_FIELD_COUNT) {
    memcpy(g->area, area, n);
    g->length = n;
    return 0;
  }
  if (eyes) {
    ErrITrcErr(__FILE__, __LINE__, "ErrCpNetToInt: error info incomplete (%d fields only)",
               fields);
  } else {
    ErrITrcErr(__FILE__, __LINE__, "ErrCpNetToInt: bad err info (eyecatcher destroyed)");
    ErrPrBadInfo(area, n);
  }
  ErrClear();
  return -6;
}

int ErrReplace(int field, ...) {
  va_list ap;
  va_start(ap, field);
  // The wrapper hands the argument list to replace_v, whose follow-up steps call ErrReplace again.
  int rc = replace_v(field, ap);
  va_end(ap);
  return rc;
}

KUV_END_C
