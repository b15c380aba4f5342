// Trace line writers and time stamps.
//
// Every writer assembles its output in one process-wide line buffer and
// writes it with one write (plus one per embedded line break) and a flush;
// callers hold the trace lock.

#include "base/dptrc/dptrcln.h"

#include <errno.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "base/dptrc/dptrc.h"
#include "base/thr/thr.h"
#include "krn/rscp/rscpsca7.h"
#include "krn/uxport/contloct.h"

KUV_BEGIN_C

int max_lines_between_timestamps = DPTRC_MAX_LINES_BETWEEN_TIMESTAMPS;
// Set when the last ordinary line's text ended in a line break ("\n" or "\n\r"). Together with
// last_compid, it lets DpITrc skip the prefix only when the same component letter continues a line
// that is still open.
int newline_written = 1;
char last_compid = 0;
// Limit for size_check. Zero or below means no check: -1 when removed, and 0 when
// DpTrcSetFileSizeHook is given a negative size.
int64_t ctrc_max_file_size = -1;
DPTRC_FILE_SIZE_HOOK ctrc_file_size_hook = nullptr;
// Nonzero while the file size hook runs, so lines the hook itself writes do not re-enter
// size_check.
int in_file_size_hook = 0;
int dpTrcFileSwitchAllowed = 1;
int dpTrcPrintThreadId = 1;
// Holds at most 31 characters plus the terminator; CTrcSetTag empties it rather than cutting a
// longer text.
char dpTrcTag[32];
int dpTrcTagLen = 0;
DPTRC_CONTEXT_HOOK contextinfo_hook_func = nullptr;
void *contextinfo_hook_ctx = nullptr;

KUV_END_C

namespace {

// Room for a time stamp in front of an ordinary line, so that stamp and
// line leave in one write.
constexpr int kStampRoom = 256;
// The stamp room sits directly in front of line_buf. DpITrc can then copy a stamp to line_buf -
// stamp and write stamp and line as one contiguous span.
char line_area[kStampRoom + DPTRC_LINE_SIZE];
char *const line_buf = line_area + kStampRoom;
// A7 text is formatted here first and then converted into the destination by A7nToUcn.
char a7_buf[DPTRC_LINE_SIZE];

// Time stamp memory: requests since the last stamp, and the last stamp.
int ts_requests = 0;
// Process-wide last stamp times, used when the calling thread has no time of its own (its field is
// -1) or there is no component.
time_t last_worldtime = 0;
struct timeval last_timeval = {0, 0};

// indent_blanks doubles a component's indent up to these caps. Ordinary lines stop at 31 blanks;
// error lines allow up to 256.
constexpr int kMaxIndent = 31;      // blanks of ordinary lines
constexpr int kMaxErrIndent = 256;  // blanks of error lines
const char kWarnMark[] = "*** WARNING => ";
const char kErrMark[] = "*** ERROR => ";

// Blanks for a component's indent. Example with cap 31: cap / 2 is 15, so indent 4 gives 8 blanks,
// indent 15 gives 30, and indent 16 or more gives 31. A null component or an indent of 0 or less
// gives none.
int indent_blanks(const CTRC_COMP *c, int cap) {
  if (c == nullptr || c->indent <= 0)
    return 0;
  return c->indent > cap / 2 ? cap : 2 * c->indent;
}

bool has_letter(const CTRC_COMP *c) { return c != nullptr && c->letter != 0; }

// "[Thr <id>] " when the thread column is on (ids shorter than 2 padded with blanks).
// Composed by hand once per thread: it precedes every line, and printf
// costs more than the rest.
int thread_column(char *out, int room) {
  // With the column off, or no room for a character and terminator, returns 0 without touching
  // out.
  if (!dpTrcPrintThreadId || room <= 1)
    return 0;
  // The text is cached per thread. n == 0 means it has not been composed yet; key records which
  // thread composed it.
  static thread_local struct {
    uintptr_t key;
    int n;
    char text[THR_ID_STR_LEN + 8];
  } col = {0, 0, ""};
  // The thread pointer tells, without a call, whether the text is the
  // calling thread's (a forked child's thread keeps its parent's).
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
  uintptr_t key = (uintptr_t)__builtin_thread_pointer();
#else
  // Without a thread pointer, the thread id itself serves as the key.
  uintptr_t key = (uintptr_t)ThrGetCurrentId();
#endif
  if (col.n == 0 || col.key != key) {
    THR_ID self = ThrGetCurrentId();
    int n = 0;
    memcpy(col.text, "[Thr ", 5);
    n = 5;
    char digits[THR_ID_STR_LEN];
    int d = 0;
    if (self == THR_INVALID_ID) {
      memcpy(digits, "???", 3);
      d = 3;
    } else {
      // Digits are produced lowest first and then reversed. Id 7 gives "[Thr  7] " (a pad blank
      // because it has one digit), and id 1234 gives "[Thr 1234] ".
      char rev[THR_ID_STR_LEN];
      unsigned long v = self;
      do {
        rev[d++] = char('0' + v % 10);
        v /= 10;
      } while (v != 0);
      for (int i = 0; i < d; i++)
        digits[i] = rev[d - 1 - i];
    }
    if (d < 2)
      col.text[n++] = ' ';
    memcpy(col.text + n, digits, size_t(d));
    n += d;
    col.text[n++] = ']';
    col.text[n++] = ' ';
    col.key = key;
    col.n = n;
  }
  // As snprintf would: cut to room - 1 characters, terminated.
  int k = col.n < room ? col.n : room - 1;
  DpTrcICopy(out, col.text, size_t(k));
  out[k] = '\0';
  return k;
}

// Formats into dst (room bytes): the length written, status 0, -1 failed,
// -2 cut to room - 1 characters.
int format_text(char *dst, int room, int encoding, const char *fmt, va_list ap, int *status) {
  // No room at all counts as cut. Length 0 is returned and dst is left untouched.
  if (room <= 0) {
    *status = -2;
    return 0;
  }
  char *into = encoding == DPTRC_ENC_A7 ? a7_buf : dst;
  int n = DpTrcIFormat(into, room, fmt, ap);
  // A formatting failure leaves dst empty and reports status -1.
  if (n < 0) {
    *status = -1;
    dst[0] = 0;
    return 0;
  }
  *status = 0;
  // The formatter returns the full length it wanted. Example: room 10 and a text of 15 characters
  // keep 9 characters with status -2.
  if (n >= room) {
    n = room - 1;
    *status = -2;
  }
  if (encoding == DPTRC_ENC_A7) {
    // Only the n characters kept are converted, then terminated.
    A7nToUcn(dst, a7_buf, n);
    dst[n] = 0;
  }
  return n;
}

// Reports a bad encoding or a failed formatting; true when the line stops.
bool format_failed(FILE *fp, int encoding, int status) {
  // The encoding is checked before the status, so a bad encoding is reported whatever the status
  // says. Status -2 (cut) returns false: the line goes on, and the cut warning follows it.
  if (encoding != DPTRC_ENC_A7 && encoding != DPTRC_ENC_NATIVE) {
    CTrcIPrintf(fp, "*** ERROR => Illegal encoding(%d) for Trace [%s %d]\n", encoding, __FILE__, __LINE__);
  } else if (status == -1) {
    // errno is read here, before the report's own output can change it.
    int e = errno;
    CTrcIPrintf(fp, encoding == DPTRC_ENC_NATIVE ? "*** ERROR => vsnprintfU err, errno=%d [%s %d]\n"
                                                 : "*** ERROR => vsnprintf err, errno=%d [%s %d]\n",
                e, __FILE__, __LINE__);
  } else {
    return false;
  }
  CTrcIFlush(fp);
  return true;
}

bool bad_encoding(int encoding) { return encoding != DPTRC_ENC_A7 && encoding != DPTRC_ENC_NATIVE; }

int write_cut_warning(FILE *fp) {
  return CTrcIPrintf(fp, "\n%sdata was truncated\n", kWarnMark);
}

// Resolves the handle of an error, log or errno line: false when nothing is
// written (a stale handle, *rc -1; a component at level 0 or below, *rc 0).
bool resolve_active(CTRC_HDL handle, CTRC_TARGET *t, int *rc) {
  *rc = CTrcIResolve(handle, t);
  return *rc == 0 && !CTrcICompBelow(t->comp, 1);
}

// Thread-level filter of component lines.
bool thread_level_blocks(const CTRC_TARGET &t) {
  // With thread-specific tracing on, a component line needs a thread record whose level is at
  // least EntLev. Lines without a component always pass.
  return thr_spec_trace && t.comp != nullptr && (t.thr == nullptr || t.thr->level < EntLev);
}

// The date part of a stamp, composed once for each second and form: the
// text before the milliseconds, and the text after them.
struct StampDate {
  // sec -1 means nothing is cached yet. Only one date is kept, so alternating forms or ms settings
  // compose it again each time.
  time_t sec = -1;
  int form = -1; // 0 "[date] ", 1 asctime, 2 date with the year after the milliseconds
  bool ms = false;
  int headLen = 0, tailLen = 0;
  char head[96];
  char tail[32];
};
StampDate stamp_date;

const StampDate &date_of(time_t now, int form, bool withMs) {
  StampDate &d = stamp_date;
  if (d.sec == now && d.form == form && d.ms == withMs)
    return d;
  d.sec = now;
  d.form = form;
  d.ms = withMs;
  d.headLen = d.tailLen = 0;
  struct tm tm;
  // If localtime fails, forms 0 and 2 leave headLen 0 and stamp_text adds no date; form 1 shows
  // "ERROR IN THRASCTIME" instead.
  bool have_tm = localtime_cont_r(&now, &tm) != nullptr;
  char date[64];
  // Clamps snprintf's result to what was stored: negative becomes 0, and a length of room or more
  // becomes room - 1.
  auto keep = [](int n, int room) { return n < 0 ? 0 : n < room ? n : room - 1; };
  if (form == 0) {
    if (have_tm && strftime(date, sizeof date, "%Y-%m-%d-%H:%M:%S", &tm) > 0) {
      // With milliseconds the head is "[<date>," and the tail "] ", with the three digits between
      // them; without milliseconds it is just "[<date>] ".
      d.headLen = keep(snprintf(d.head, sizeof d.head, withMs ? "[%s," : "[%s] ", date), sizeof d.head);
      if (withMs)
        d.tailLen = keep(snprintf(d.tail, sizeof d.tail, "] "), sizeof d.tail);
    }
  } else if (form == 1) {
    char asc[THR_ASCTIME_LEN + 8];
    if (have_tm && ThrAsctime(&tm, asc) != nullptr)
      d.headLen = keep(snprintf(d.head, sizeof d.head, "%.24s\n", asc), sizeof d.head);
    else
      d.headLen = keep(snprintf(d.head, sizeof d.head, "ERROR IN THRASCTIME\n"), sizeof d.head);
  } else if (have_tm && strftime(date, sizeof date, "%a %b %e %H:%M:%S", &tm) > 0) {
    d.headLen = keep(snprintf(d.head, sizeof d.head, "%.24s:", date), sizeof d.head);
    d.tailLen = keep(snprintf(d.tail, sizeof d.tail, " %4.4d\n", tm.tm_year + 1900), sizeof d.tail);
  }
  return d;
}

// The time stamp due before a line into out (kStampRoom bytes): its length,
// 0 when none is due.
int stamp_text(const CTRC_TARGET &t, int flags, char *out) {
  const CTRC_COMP *c = t.comp;
  // A time resolution of 0 or below turns stamps off entirely.
  if (CTrcICompBelow(c, 1) || ct_time_res <= 0)
    return 0;
  // Counts every request, stamped or not; only a produced stamp resets it (at the end). After
  // max_lines_between_timestamps requests a stamp comes even within the same second or tick.
  ts_requests++;
  time_t now;
  long ms = -1;
  int saved_errno;
  if (ct_time_res == 1) {
    now = time(nullptr);
    bool own = c != nullptr && t.thr != nullptr && t.thr->last_worldtime != -1;
    time_t &last = own ? t.thr->last_worldtime : last_worldtime;
    // Example: with max_lines_between_timestamps 1, ts_requests is at least 1 here, so 1 < 1 fails
    // and every line is stamped.
    if (ts_requests < max_lines_between_timestamps && now == last)
      return 0;
    // errno is kept across the stamp, because localtime, snprintf and similar calls below may
    // change it.
    saved_errno = errno;
    last = now;
  } else {
    saved_errno = errno;
    struct timeval tv;
    // If the clock cannot be read, no stamp is written and errno is as before.
    if (gettimeofday(&tv, nullptr) != 0) {
      errno = saved_errno;
      return 0;
    }
    // Microseconds per tick. Resolution 10 gives 100000; resolution 2000 gives 500, which is
    // raised to 1000, so stamps are at most one per millisecond.
    long step = 1000000L / ct_time_res;
    if (step < 1000)
      step = 1000;
    bool own = c != nullptr && t.thr != nullptr && t.thr->last_timeval.tv_sec != -1;
    struct timeval &last = own ? t.thr->last_timeval : last_timeval;
    // A change of second always qualifies, whatever the microseconds say.
    if (ts_requests < max_lines_between_timestamps && tv.tv_sec == last.tv_sec &&
        tv.tv_usec - last.tv_usec < step)
      return 0;
    last = tv;
    now = tv.tv_sec;
    ms = tv.tv_usec / 1000;
  }

  const size_t kOut = kStampRoom;
  int n = 0;
  bool letter = has_letter(c);
  // At trace level 1 with spaced stamps, the stamp starts on a line of its own: "<letter>
  // \n<letter> ", or a bare line break when there is no letter.
  if (ct_level == 1 && max_lines_between_timestamps > 1) {
    if (letter)
      n += snprintf(out + n, kOut - n, "%c  \n%c ", c->letter, c->letter);
    else
      out[n++] = '\n';
  } else if (letter) {
    n += snprintf(out + n, kOut - n, "%c ", c->letter);
  }
  if ((flags & DPTRC_F_THREAD) && max_lines_between_timestamps > 1)
    n += thread_column(out + n, (int)kOut - n);
  // One line per stamp gives the bracketed form 0. Otherwise second resolution (ms < 0) gives
  // asctime, and finer resolution gives form 2.
  int form = max_lines_between_timestamps == 1 ? 0 : ms < 0 ? 1 : 2;
  const StampDate &d = date_of(now, form, ms >= 0);
  if (d.headLen > 0) {
    // Appends as much as fits, leaving the last byte of out unused.
    auto append = [&](const char *text, int len) {
      int k = len < (int)kOut - 1 - n ? len : (int)kOut - 1 - n;
      if (k > 0) {
        memcpy(out + n, text, size_t(k));
        n += k;
      }
    };
    append(d.head, d.headLen);
    if (ms >= 0) {
      // Always three digits: ms 7 gives "007" and ms 123 gives "123".
      char three[3] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10)};
      append(three, 3);
      append(d.tail, d.tailLen);
    }
  }
  // snprintf adds the length it wanted, not what it stored, so n is kept to the room.
  if (n > (int)kOut - 1)
    n = (int)kOut - 1;
  errno = saved_errno;
  ts_requests = 0;
  return n;
}

// Writes the time stamp due, if any.
int trc_time(const CTRC_TARGET &t, int flags) {
  // Writes the stamp on its own and flushes it, keeping errno. A flush error takes precedence in
  // the return value.
  char out[kStampRoom];
  int saved_errno = errno;
  int n = stamp_text(t, flags, out);
  if (n == 0)
    return 0;
  int rc = CTrcIWrite(t.fp, out, n);
  int frc = CTrcIFlush(t.fp);
  errno = saved_errno;
  return frc != 0 ? frc : rc;
}

void size_check(CTRC_HDL handle, FILE *fp) {
  // No check without a positive limit, with an output function set, inside the hook, or with file
  // switching off.
  if (ctrc_max_file_size <= 0 || output_func != nullptr || in_file_size_hook || !dpTrcFileSwitchAllowed)
    return;
  off_t pos = ftello(fp);
  // If the position cannot be read, or the file is still within the limit, nothing happens.
  if (pos < 0 || (int64_t)pos <= ctrc_max_file_size)
    return;
  CTrcIPrintf(fp, "\nDpTrc: maximum file size reached: %ld\n", (long)pos);
  CTrcIFlush(fp);
  if (ctrc_file_size_hook != nullptr) {
    in_file_size_hook = 1;
    ctrc_file_size_hook(handle, (int64_t)pos);
    in_file_size_hook = 0;
  }
}

int DpITrc(CTRC_HDL handle, int encoding, int flags, const char *fmt, va_list ap) {
  CTRC_TARGET t;
  if (CTrcIResolve(handle, &t) != 0)
    return -1;
  const CTRC_COMP *c = t.comp;
  // A stale handle returns -1; a component below EntLev or a blocked thread returns 0 and writes
  // nothing.
  if (CTrcICompBelow(c, EntLev))
    return 0;
  if (thread_level_blocks(t))
    return 0;
  FILE *fp = t.fp;
  char *b = line_buf;
  // A time stamp goes in front of the line and leaves with it.
  int stamp = 0;
  // stamp_text has already updated the last stamp time and reset the counter. A stamp produced
  // here must therefore reach the file even if the line fails, which is why writeStamp exists.
  if (flags & DPTRC_F_TIME) {
    char out[kStampRoom];
    stamp = stamp_text(t, flags, out);
    if (stamp > 0)
      memcpy(b - stamp, out, size_t(stamp));
  }
  auto writeStamp = [&] {
    if (stamp > 0) {
      int saved_errno = errno;
      CTrcIWrite(fp, b - stamp, size_t(stamp));
      CTrcIFlush(fp);
      errno = saved_errno;
      stamp = 0;
    }
  };

  const int cap = DPTRC_LINE_SIZE;
  int indent = indent_blanks(c, kMaxIndent);
  bool letter = has_letter(c);
  int pos = 0;
  // The prefix is skipped only when the same letter continues an open line. A different component
  // cutting into an open line first closes it with a line break.
  if (c != nullptr && !(c->letter == last_compid && !newline_written)) {
    if (!newline_written) {
      b[pos++] = '\n';
      newline_written = 1;
    }
    if (letter) {
      b[pos++] = c->letter;
      b[pos++] = ' ';
      b[pos++] = ' ';
    }
    // The tag is added only if it fits in what remains of the line.
    if (dpTrcTagLen > 0 && dpTrcTagLen < cap - pos) {
      memcpy(b + pos, dpTrcTag, dpTrcTagLen);
      pos += dpTrcTagLen;
    }
    memset(b + pos, ' ', indent);
    pos += indent;
  }
  if (flags & DPTRC_F_THREAD)
    pos += thread_column(b + pos, cap - pos);
  // The stamp still goes out before the error report, and the call returns -1.
  if (bad_encoding(encoding)) {
    writeStamp();
    format_failed(fp, encoding, 0);
    return -1;
  }
  // body marks where the formatted text begins, so the line break scan and newline_written look
  // only at the text, not the prefix.
  int body = pos;
  int status;
  pos += format_text(b + pos, cap - pos, encoding, fmt, ap, &status);
  if (status == -1)
    writeStamp();
  if (format_failed(fp, encoding, status))
    return -1;

  int rc = 0;
  // Splitting happens only when a prefix exists to repeat. Otherwise stamp and line leave in one
  // write.
  if (c != nullptr || (flags & DPTRC_F_THREAD)) {
    // Every embedded line break starts a new line with the prefix again.
    int start = 0;
    for (int i = body; i < pos; i++) {
      const char *nl = static_cast<const char *>(memchr(b + i, '\n', size_t(pos - i)));
      if (nl == nullptr)
        break;
      i = int(nl - b);
      // A break that ends the text (alone or as "\n\r") is not split; the final write carries it.
      // Example: "a\nb\n" writes "a\n", then a prefix, then "b\n".
      if (i == pos - 1 || (i == pos - 2 && b[i + 1] == '\r'))
        continue;
      // Only the first piece starts stamp bytes earlier; stamp is then zeroed so later pieces do
      // not.
      rc = CTrcIWrite(fp, b + start - stamp, i + 1 - start + stamp);
      stamp = 0;
      start = i + 1;
      // When every line is stamped, each embedded line gets its own stamp before its prefix.
      if (max_lines_between_timestamps == 1 && (flags & DPTRC_F_TIME))
        trc_time(t, flags);
      // Room for the letter and blanks (3), up to 31 indent blanks, and the thread column within
      // the rest.
      char pre[kMaxIndent + 64];
      int pl = 0;
      if (letter) {
        pre[pl++] = c->letter;
        pre[pl++] = ' ';
        pre[pl++] = ' ';
      }
      memset(pre + pl, ' ', indent);
      pl += indent;
      if (flags & DPTRC_F_THREAD)
        pl += thread_column(pre + pl, (int)sizeof pre - pl);
      rc = CTrcIWrite(fp, pre, pl);
    }
    rc = CTrcIWriteThrough(fp, b + start - stamp, pos - start + stamp);
    int len = pos - body;
    newline_written = (len >= 1 && b[pos - 1] == '\n') || (len >= 2 && b[pos - 2] == '\n' && b[pos - 1] == '\r');
    last_compid = c != nullptr ? c->letter : 0;
  } else {
    rc = CTrcIWriteThrough(fp, b - stamp, pos + stamp);
  }
  // The cut warning follows the written line and replaces rc.
  if (status == -2)
    rc = write_cut_warning(fp);
  // A line that went past the buffer leaves nothing to flush.
  int frc = output_func == nullptr && CTrcIPending(fp) == 0 ? 0 : CTrcIFlush(fp);
  if (frc != 0)
    rc = frc;
  // Patterns are checked on the line buffer after writing. The size check comes last, so its
  // message follows the line.
  DpTrcICheckPatterns(handle, fp, b);
  size_check(handle, fp);
  return rc;
}

// Copies the format, at most DPTRC_MAX_FMT characters and without a final
// line break.
void error_format(FILE *fp, const char *fmt, char *out) {
  // Error lines append their own " [location]" and line break, so a final break in the format is
  // dropped. A format longer than DPTRC_MAX_FMT is cut, with an error line first.
  size_t n = strlen(fmt);
  if (n > DPTRC_MAX_FMT) {
    CTrcIPrintf(fp, "*** ERROR => Dptrc fmt string truncated\n");
    n = DPTRC_MAX_FMT;
  }
  memcpy(out, fmt, n);
  if (n > 0 && out[n - 1] == '\n')
    n--;
  out[n] = 0;
}

// Prefix of error lines: letter, indent, thread column, mark.
int error_prefix(char *b, int cap, const CTRC_COMP *c, int flags, bool warn) {
  int pos = 0;
  if (has_letter(c)) {
    b[pos++] = c->letter;
    b[pos++] = ' ';
    b[pos++] = ' ';
  }
  int indent = indent_blanks(c, kMaxErrIndent);
  memset(b + pos, ' ', indent);
  pos += indent;
  if (flags & DPTRC_F_THREAD)
    pos += thread_column(b + pos, cap - pos);
  const char *mark = warn ? kWarnMark : kErrMark;
  size_t ml = strlen(mark);
  memcpy(b + pos, mark, ml);
  return pos + (int)ml;
}

int append_bounded(char *b, int pos, int cap, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// Returns pos unchanged when the room is 1 or less or formatting fails. Otherwise it advances by
// what was stored. Example: cap 100, pos 95, a 10-character text gives pos 99.
int append_bounded(char *b, int pos, int cap, const char *fmt, ...) {
  int room = cap - pos;
  if (room <= 1)
    return pos;
  va_list ap;
  va_start(ap, fmt);
  int n = DpTrcIFormat(b + pos, room, fmt, ap);
  va_end(ap);
  if (n < 0)
    return pos;
  return pos + (n < room ? n : room - 1);
}

// Prefix, mark and formatted text of an error line in the line buffer: its
// length, or -1 when the line stops.
int error_text(FILE *fp, const CTRC_COMP *c, int flags, int encoding, const char *fmt, va_list ap,
               int *status) {
  int pos = error_prefix(line_buf, DPTRC_LINE_SIZE, c, flags, (flags & DPTRC_F_WARN) != 0);
  if (bad_encoding(encoding)) {
    format_failed(fp, encoding, 0);
    return -1;
  }
  // One extra byte holds the terminator after a format cut to DPTRC_MAX_FMT.
  char f[DPTRC_MAX_FMT + 1];
  error_format(fp, fmt, f);
  pos += format_text(line_buf + pos, DPTRC_LINE_SIZE - pos, encoding, f, ap, status);
  if (format_failed(fp, encoding, *status))
    return -1;
  return pos;
}

// One write of the whole error line, then the cut warning if any, then a flush; a flush error
// takes precedence.
int finish_error_line(FILE *fp, int pos, int status) {
  int rc = CTrcIWrite(fp, line_buf, pos);
  if (status == -2)
    rc = write_cut_warning(fp);
  int frc = CTrcIFlush(fp);
  return frc != 0 ? frc : rc;
}

int DpITrcErr(CTRC_HDL handle, int encoding, int flags, const char *fmt, va_list ap) {
  CTRC_TARGET t;
  int skip_rc;
  if (!resolve_active(handle, &t, &skip_rc))
    return skip_rc;
  const CTRC_COMP *c = t.comp;
  if (thread_level_blocks(t))
    return 0;
  FILE *fp = t.fp;
  char context[512];
  int context_len = 0;
  // The hook gets 511 of the 512 bytes. A failure gives a warning line and no context; the length
  // it returns is clamped to 0..511.
  if (contextinfo_hook_func != nullptr) {
    int len = 511;
    int hrc = contextinfo_hook_func(1, context, &len);
    if (hrc != 0)
      CTrcIPrintf(fp, "\n%s contextinfo_hook_func failed %d\n", kWarnMark, hrc);
    else
      context_len = len < 0 ? 0 : len > 511 ? 511 : len;
  }
  // Here the stamp leaves in its own write before the line, unlike DpITrc.
  if (flags & DPTRC_F_TIME)
    trc_time(t, flags);

  char *b = line_buf;
  const int cap = DPTRC_LINE_SIZE;
  int status;
  int pos = error_text(fp, c, flags, encoding, fmt, ap, &status);
  if (pos < 0)
    return -1;
  // The location is savloc's first 12 characters, padded or cut to 12, then up to 5 characters
  // starting at savloc + 12.
  pos = append_bounded(b, pos, cap, " [%-12.12s %.5s]\n", savloc, savloc + 12);
  // The context line is added only if more than 80 bytes remain. It gets the letter, indent and
  // thread column of an error line.
  if (context_len > 0 && cap - pos > 80) {
    if (has_letter(c))
      pos = append_bounded(b, pos, cap, "%c  ", c->letter);
    int indent = indent_blanks(c, kMaxErrIndent);
    memset(b + pos, ' ', indent);
    pos += indent;
    if (flags & DPTRC_F_THREAD)
      pos += thread_column(b + pos, cap - pos);
    // The context is copied only if it fits with a byte to spare for the break; otherwise the
    // context line holds just its prefix.
    if (context_len + 1 < cap - pos) {
      memcpy(b + pos, context, context_len);
      pos += context_len;
    }
    if (cap - pos > 1)
      b[pos++] = '\n';
    b[pos] = 0;
  }
  int rc = finish_error_line(fp, pos, status);
  DpTrcICheckPatterns(handle, fp, b);
  return rc;
}

// errno text: "illegal errno" without one, cut notice for a huge one.
const char *errno_text(int e, char *buf, size_t size) {
  const char *s = strerror_r(e, buf, size);
  if (s == nullptr || *s == 0)
    return "illegal errno";
  // Texts of 256 characters or more are replaced by a fixed notice.
  if (strlen(s) >= 256)
    return "error text too long";
  return s;
}

int DpISysErr(CTRC_HDL handle, int encoding, int flags, const char *fmt, va_list ap) {
  // errno is captured before anything can change it, reported in the line, and restored at the
  // end.
  int err = errno;
  CTRC_TARGET t;
  int skip_rc;
  if (!resolve_active(handle, &t, &skip_rc))
    return skip_rc;
  const CTRC_COMP *c = t.comp;
  FILE *fp = t.fp;
  if (flags & DPTRC_F_TIME)
    trc_time(t, flags);
  int status;
  // The warning flag is removed, so system error lines always carry the error mark.
  int pos = error_text(fp, c, flags & ~DPTRC_F_WARN, encoding, fmt, ap, &status);
  if (pos < 0)
    return -1;
  char ebuf[512];
  pos = append_bounded(line_buf, pos, DPTRC_LINE_SIZE, " (%d: %s) [%-12.12s %.5s]\n", err,
                       errno_text(err, ebuf, sizeof ebuf), savloc, savloc + 12);
  int rc = finish_error_line(fp, pos, status);
  errno = err;
  return rc;
}

// Writes a stamp on its own if one is due; -1 for a stale handle.
int time_for(CTRC_HDL handle, int flags) {
  CTRC_TARGET t;
  if (CTrcIResolve(handle, &t) != 0)
    return -1;
  return trc_time(t, flags);
}

// Text of log lines: 99 characters at most, runs of blanks made one.
void log_text(char *buf, const char *fmt, va_list ap, bool compact) {
  DpTrcILogText(buf, fmt, ap);
  if (compact)
    DpCompSpace(buf);
}

// Stamp, thread column, letter and indent of a log line, each written alone.
// false when the handle writes nothing.
bool log_prefix(CTRC_HDL handle, CTRC_TARGET *t) {
  // Unlike DpITrc, each piece is its own write, and the thread column comes before the letter. A
  // stale handle returns false here as well, so log_line returns 0 rather than -1.
  int skip_rc;
  if (!resolve_active(handle, t, &skip_rc))
    return false;
  const CTRC_COMP *c = t->comp;
  // Log lines always consider a stamp with the thread flag, whatever the caller used.
  trc_time(*t, DPTRC_F_THREAD);
  char col[64];
  int n = thread_column(col, sizeof col);
  CTrcIWrite(t->fp, col, n);
  if (has_letter(c)) {
    char l[4] = {c->letter, ' ', ' ', 0};
    CTrcIWrite(t->fp, l, 3);
  }
  int indent = indent_blanks(c, kMaxIndent);
  if (indent > 0) {
    char blanks[kMaxIndent + 1];
    memset(blanks, ' ', indent);
    CTrcIWrite(t->fp, blanks, indent);
  }
  return true;
}

// "***LOG id=> text [location]", with the two words of DpELogFun when given.
int log_line(CTRC_HDL handle, const char *id, const char *word1, const char *word2, bool compact,
             const char *fmt, va_list ap) {
  CTRC_TARGET t;
  if (!log_prefix(handle, &t))
    return 0;
  char text[DPTRC_LOG_TEXT_SIZE];
  log_text(text, fmt, ap, compact);
  // %3.3s pads or cuts the id to three characters: "AB" shows as " AB".
  if (word1 != nullptr)
    CTrcIPrintf(t.fp, "***LOG %3.3s=> %s, %s (%s) [%-12.12s %.5s]\n", id, word1, word2, text, savloc,
                savloc + 12);
  else
    CTrcIPrintf(t.fp, "***LOG %3.3s=> %s [%-12.12s %.5s]\n", id, text, savloc, savloc + 12);
  return CTrcIFlush(t.fp);
}

// Formats into a local buffer and discards the text, returning only the DpTrcVSprintf status: 0,
// -1 or -2.
int scratch_format(const char *fmt, va_list ap) {
  char scratch[512];
  return DpTrcVSprintf(scratch, sizeof scratch, nullptr, fmt, ap);
}

} // namespace

// Each public name fixes encoding and flags: "NoThr" drops the thread column, "NoTi" drops the
// stamp, and "A7" formats as A7 text and converts it.
KUV_BEGIN_C

#define DPTRC_VARIADIC(name, kind, enc, flags)                                                               \
  int name(CTRC_HDL h, const char *fmt, ...) {                                                             \
    va_list ap;                                                                                            \
    va_start(ap, fmt);                                                                                     \
    int rc = kind(h, enc, flags, fmt, ap);                                                                 \
    va_end(ap);                                                                                            \
    return rc;                                                                                             \
  }
#define DPTRC_LIST(name, kind, enc, flags)                                                                   \
  int name(CTRC_HDL h, const char *fmt, va_list ap) { return kind(h, enc, flags, fmt, ap); }

#define TS DPTRC_F_TIME
#define TH DPTRC_F_THREAD
#define WN DPTRC_F_WARN
#define NAT DPTRC_ENC_NATIVE
#define A7 DPTRC_ENC_A7

DPTRC_VARIADIC(DpTrc, DpITrc, NAT, TS | TH)
DPTRC_LIST(DpTrcVar, DpITrc, NAT, TS | TH)
DPTRC_VARIADIC(DpTrcNoThr, DpITrc, NAT, TS)
DPTRC_LIST(DpTrcNoThrVar, DpITrc, NAT, TS)
DPTRC_VARIADIC(DpTrcA7, DpITrc, A7, TS | TH)
DPTRC_LIST(DpTrcVarA7, DpITrc, A7, TS | TH)
DPTRC_LIST(DpTrcA7Fmt, DpITrc, A7, TS | TH)
DPTRC_VARIADIC(DpTrcNoThrA7, DpITrc, A7, TS)
DPTRC_LIST(DpTrcNoThrVarA7, DpITrc, A7, TS)
DPTRC_VARIADIC(DpTrcNoTi, DpITrc, NAT, TH)
DPTRC_LIST(DpTrcNoTiVar, DpITrc, NAT, TH)
DPTRC_VARIADIC(DpTrcNoTiNoThr, DpITrc, NAT, 0)
DPTRC_LIST(DpTrcNoTiNoThrVar, DpITrc, NAT, 0)
DPTRC_VARIADIC(DpTrcNoTiA7, DpITrc, A7, TH)
DPTRC_LIST(DpTrcNoTiVarA7, DpITrc, A7, TH)
DPTRC_VARIADIC(DpTrcNoTiNoThrA7, DpITrc, A7, 0)
DPTRC_LIST(DpTrcNoTiNoThrVarA7, DpITrc, A7, 0)

DPTRC_VARIADIC(DpTrcErr, DpITrcErr, NAT, TS | TH)
DPTRC_LIST(DpTrcErrVar, DpITrcErr, NAT, TS | TH)
DPTRC_VARIADIC(DpTrcErrNoThr, DpITrcErr, NAT, TS)
DPTRC_VARIADIC(DpTrcErrA7, DpITrcErr, A7, TS | TH)
DPTRC_LIST(DpTrcErrVarA7, DpITrcErr, A7, TS | TH)
DPTRC_VARIADIC(DpTrcErrNoThrA7, DpITrcErr, A7, TS)
DPTRC_VARIADIC(DpTrcWarn, DpITrcErr, NAT, TS | TH | WN)
DPTRC_LIST(DpTrcWarnVar, DpITrcErr, NAT, TS | TH | WN)
DPTRC_VARIADIC(DpTrcWarnNoThr, DpITrcErr, NAT, TS | WN)
DPTRC_LIST(DpTrcWarnNoThrVar, DpITrcErr, NAT, TS | WN)
DPTRC_VARIADIC(DpTrcWarnA7, DpITrcErr, A7, TS | TH | WN)
DPTRC_LIST(DpTrcWarnVarA7, DpITrcErr, A7, TS | TH | WN)
DPTRC_VARIADIC(DpTrcWarnNoThrA7, DpITrcErr, A7, TS | WN)

static void located_line(CTRC_HDL h, const char *file, int line, int flags, const char *fmt, va_list ap) {
  // Below trace level 1 nothing is written, and the lock is not taken.
  if (ct_level < 1)
    return;
  DpLock();
  // EntLev is 1 during the call, so the thread-level filter compares against 1. Afterwards it is
  // set to 2, not to its earlier value.
  EntLev = 1;
  CTrcSaveLocation(file, line);
  DpITrcErr(h, NAT, flags, fmt, ap);
  EntLev = 2;
  DpUnlock();
}

void DpTrcErrAtVar(CTRC_HDL h, const char *file, int line, const char *fmt, va_list ap) {
  located_line(h, file, line, TS | TH, fmt, ap);
}

void DpTrcWarnAtVar(CTRC_HDL h, const char *file, int line, const char *fmt, va_list ap) {
  located_line(h, file, line, TS | TH | WN, fmt, ap);
}

void DpTrcErrAt(CTRC_HDL h, const char *file, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  located_line(h, file, line, TS | TH, fmt, ap);
  va_end(ap);
}

void DpTrcWarnAt(CTRC_HDL h, const char *file, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  located_line(h, file, line, TS | TH | WN, fmt, ap);
  va_end(ap);
}

// DpISysErr strips the warning flag, so system error lines exist only as errors.
DPTRC_VARIADIC(DpSysErr, DpISysErr, NAT, TS | TH)
DPTRC_VARIADIC(DpSysErrNoThr, DpISysErr, NAT, TS)
DPTRC_VARIADIC(DpSysErrA7, DpISysErr, A7, TS | TH)
DPTRC_VARIADIC(DpSysErrNoThrA7, DpISysErr, A7, TS)

int DpTrcTime(CTRC_HDL h) { return time_for(h, DPTRC_F_THREAD); }

int DpTrcTimeNoThr(CTRC_HDL h) { return time_for(h, 0); }

// No range check. With 1 or less, ts_requests < n never holds and every request stamps; only
// exactly 1 selects the bracketed form.
void CTrcSetMaxLinesBetweenTimestamps(int n) { max_lines_between_timestamps = n; }

void CTrcResetMaxLinesBetweenTimestamps(void) {
  max_lines_between_timestamps = DPTRC_MAX_LINES_BETWEEN_TIMESTAMPS;
}

// Only the process-wide times are reset; times kept per thread are left as they are.
void CTrcIResetTimeStamp(void) {
  last_worldtime = 0;
  last_timeval.tv_sec = 0;
  last_timeval.tv_usec = 0;
}

// Appends just " (err: text)" with no line break and no flush, then restores errno.
void perrno(CTRC_HDL h) {
  int err = errno;
  CTRC_TARGET t;
  int skip_rc;
  if (!resolve_active(h, &t, &skip_rc))
    return;
  char buf[512];
  const char *s = strerror_r(err, buf, sizeof buf);
  if (s == nullptr || *s == 0)
    CTrcIPrintf(t.fp, " (%d) - illegal errno", err);
  else if (strlen(s) >= 256)
    CTrcIPrintf(t.fp, " (%d) - error text too long", err);
  else
    CTrcIPrintf(t.fp, " (%d: %s)", err, s);
  errno = err;
}

// Squeezes runs of blanks in place. A single leading blank stays: "  a  b" becomes " a b".
char *DpCompSpace(char *text) {
  char *w = text;
  for (const char *r = text; *r; r++) {
    if (*r == ' ' && w > text && w[-1] == ' ')
      continue;
    *w++ = *r;
  }
  *w = 0;
  return text;
}

int DpELog(const char *id, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // DpELog and DpELogFun write to the handle tf with blanks compacted. DpELogErr takes a handle
  // and keeps its blanks.
  int rc = log_line(tf, id, nullptr, nullptr, true, fmt, ap);
  va_end(ap);
  return rc;
}

int DpELogFun(const char *id, const char *word1, const char *word2, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Null words become "", so the two-word form is still chosen.
  int rc = log_line(tf, id, word1 ? word1 : "", word2 ? word2 : "", true, fmt, ap);
  va_end(ap);
  return rc;
}

int DpELogErr(CTRC_HDL h, const char *id, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = log_line(h, id, nullptr, nullptr, false, fmt, ap);
  va_end(ap);
  return rc;
}

void DpTrcILogText(char *buf, const char *fmt, va_list ap) {
  // The buffer is filled with blanks first. On a formatting failure its last byte is set to 0, so
  // the text stays terminated within DPTRC_LOG_TEXT_SIZE.
  memset(buf, ' ', DPTRC_LOG_TEXT_SIZE);
  if (DpTrcIFormat(buf, DPTRC_LOG_TEXT_SIZE, fmt, ap) < 0)
    buf[DPTRC_LOG_TEXT_SIZE - 1] = 0;
}

// A size of 0 or less gives status -1 and length 0, with buf untouched. Example: size 8 and a
// 12-character text give length 7 and status -2.
int DpTrcVSprintf(char *buf, int size, int *length, const char *fmt, va_list ap) {
  int n = size > 0 ? DpTrcIFormat(buf, size, fmt, ap) : -1;
  int status = 0;
  if (n < 0) {
    n = 0;
    status = -1;
    if (size > 0)
      buf[0] = 0;
  } else if (n >= size) {
    n = size - 1;
    status = -2;
  }
  if (length)
    *length = n;
  return status;
}

int DpTrcVSprintfU(char *buf, int size, int *length, const char *fmt, va_list ap) {
  return DpTrcVSprintf(buf, size, length, fmt, ap);
}

// The handle is not used and nothing is written; only the formatting status is returned.
int RstrTrc(CTRC_HDL h, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int status = scratch_format(fmt, ap);
  va_end(ap);
  return status;
}

int RstrTrcA7(CTRC_HDL h, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int status = scratch_format(fmt, ap);
  va_end(ap);
  return status;
}

int DpTrcSetFileSizeHook(int64_t size, DPTRC_FILE_SIZE_HOOK hook) {
  DpLock();
  // A negative size becomes 0, which size_check treats as no limit. Limit and hook change together
  // under the lock.
  ctrc_max_file_size = size < 0 ? 0 : size;
  ctrc_file_size_hook = hook;
  DpUnlock();
  return 0;
}

int64_t DpTrcGetFileSize(void) { return ctrc_max_file_size; }

int DpTrcRmFileSizeHook(void) {
  DpLock();
  ctrc_file_size_hook = nullptr;
  ctrc_max_file_size = -1;
  DpUnlock();
  return 0;
}

int CTrcSetTag(const char *text) {
  if (text == nullptr)
    return 0;
  DpLock();
  size_t n = strlen(text);
  // A text of 32 or more characters clears the tag instead of being cut. Either way the call
  // returns 0.
  if (n < sizeof dpTrcTag) {
    memcpy(dpTrcTag, text, n + 1);
    dpTrcTagLen = (int)n;
  } else {
    dpTrcTag[0] = 0;
    dpTrcTagLen = 0;
  }
  DpUnlock();
  return 0;
}

void CTrcClearTag(void) {
  DpLock();
  dpTrcTag[0] = 0;
  dpTrcTagLen = 0;
  DpUnlock();
}

// The cast keeps only the low byte, so on == 256 turns the column off.
void CTrcSetPrintThreadId(int on) { dpTrcPrintThreadId = (unsigned char)on; }

void CTrcSetFileSwitchAllowed(int on) { dpTrcFileSwitchAllowed = (unsigned char)on; }

int CTrcSetContextInfoHook(DPTRC_CONTEXT_HOOK hook, void *context, int option) {
  // Only option 0 is accepted. Any other option prints a message to ctrc_fp, or stderr when it is
  // null, returns 1 and leaves the hook unchanged.
  if (option != 0) {
    CTrcIPrintf(ctrc_fp != nullptr ? ctrc_fp : stderr, "CTrcSetInfoOutputFunc: option %d not supported.\n",
                option);
    return 1;
  }
  contextinfo_hook_func = hook;
  contextinfo_hook_ctx = context;
  return 0;
}

KUV_END_C
