// Per-thread error information: recording, reading, printing.
#include "krn/kuv/err.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "base/dptrc/dptrc.h"
#include "base/thr/thr.h"
#include "flat/strrfb.h"
#include "krn/uxport/contloct.h"

namespace {

// Written as the first and the last field of every area; with its NUL it is six bytes, and
// ErrICheckEyes compares those six bytes at both ends.
const char err_eye[] = "*ERR*";
// Stored as the area's second field. ErrIGet hands out no field before ERR_FLD_ERROR, so readers
// never see it.
const char err_version[] = "1";
// Goes into every area's release field and is what ErrKuvDllRelease copies out.
const char err_release[] = "749";
// Returned or handed out in place of any field or text that cannot be had, so callers always get a
// readable, empty text.
const char dummy_err_info[] = "";
// Starts every line of an ErrTrace block, so the block reads as one starred box.
const char err_tr[] = "*  ";
// Printed labels, indexed by Label. Their order is the order of printing, not the order of fields
// in the area; label_field maps one to the other.
const char *const field_name[] = {"ERROR",      "LOCATION",     "TIME",        "RELEASE",
                                  "COMPONENT",  "VERSION",      "RC",          "MODULE",
                                  "LINE",       "DETAIL",       "SYSTEM CALL", "ERRNO",
                                  "ERRNO TEXT", "COUNTER",      "DESCR MSG NO", "DESCR VARGS",
                                  "DETAIL MSG NO", "DETAIL VARGS"};

// Indexes field_name and label_field in step. A new label needs an entry in both tables, at the
// same position.
enum Label {
  L_ERROR, L_LOCATION, L_TIME, L_RELEASE, L_COMPONENT, L_VERSION, L_RC, L_MODULE, L_LINE,
  L_DETAIL, L_SYSCALL, L_ERRNO, L_ERRNO_TEXT, L_COUNTER, L_DESCR_MSGNO, L_DESCR_VARGS,
  L_DETAIL_MSGNO, L_DETAIL_VARGS
};
// The area's field of each label.
const int label_field[] = {
    ERR_FLD_ERROR,        ERR_FLD_LOCATION,     ERR_FLD_TIME,         ERR_FLD_RELEASE,
    ERR_FLD_COMPONENT,    ERR_FLD_VERSION,      ERR_FLD_RC,           ERR_FLD_MODULE,
    ERR_FLD_LINE,         ERR_FLD_DETAIL,       ERR_FLD_SYSCALL,      ERR_FLD_ERRNO,
    ERR_FLD_ERRNO_TEXT,   ERR_FLD_COUNTER,      ERR_FLD_DESCR_MSGNO,  ERR_FLD_DESCR_VARGS,
    ERR_FLD_DETAIL_MSGNO, ERR_FLD_DETAIL_VARGS};

// ErrSet formats into these; ErrSetSys into the smaller pair.
constexpr size_t kSetFmtLen = 2000;
// With this cut on the formats, a long ErrSetSys format loses its detail part, because the "::::"
// separator no longer fits.
constexpr size_t kSysFmtLen = 501;
constexpr size_t kSysTextLen = 500;
// Lets the error format and the detail format go through one vsnprintf with one argument list.
// split_at_separator then cuts the result back into two texts.
constexpr char kSplit[] = "::::";
// ErrFmtFilter puts this between conversion pieces, so the formatted argument values come out
// joined by ";;;;".
constexpr char kJoin[] = ";;;;";
// A line of the field layout shorter than this is written whole.
constexpr size_t kWrapAt = 63;

// Holds THR_KEY_INIT until ErrIGetThrGlob first creates the key. ErrProExit deletes it under
// err_key_mtx.
THR_KEY err_key = THR_KEY_INIT;
// Keeps two threads from creating two keys before the thread library has
// its own lock.
pthread_mutex_t err_key_mtx = PTHREAD_MUTEX_INITIALIZER;

// An atomic acquire read, so the unlocked first test in ErrIGetThrGlob and ErrFree can run without
// taking err_key_mtx.
THR_KEY key_now() { return __atomic_load_n(&err_key, __ATOMIC_ACQUIRE); }

// Copies at most size - 1 bytes of src (null: empty) and a NUL.
void copy_cut(char *dst, size_t size, const char *src) {
  // strnlen bounds the copy to size - 1, so src need not be terminated within that reach.
  size_t n = src ? strnlen(src, size - 1) : 0;
  memcpy(dst, src ? src : "", n);
  dst[n] = '\0';
}

// vsnprintf that leaves a terminated (possibly empty) text in every case.
void format_into(char *dst, size_t size, const char *fmt, va_list ap) {
  // A negative result means an encoding failure, and the buffer contents are then not relied on.
  // On success vsnprintf has already terminated a cut text.
  if (vsnprintf(dst, size, fmt, ap) < 0) dst[0] = '\0';
}

// With zero_empty a zero becomes an empty field, which printing then skips. For example, rc 0
// gives "". The counter passes false, so it always shows.
void int_text(char *dst, size_t size, int value, bool zero_empty) {
  if (value == 0 && zero_empty)
    dst[0] = '\0';
  else
    snprintf(dst, size, "%d", value);
}

// Splits text at the first "::::": text keeps what stands before it, the
// rest is returned (an empty text when there is no separator).
char *split_at_separator(char *text) {
  // For example, "disk full::::open x" leaves "disk full" in text and returns "open x".
  char *sep = strstr(text, kSplit);
  if (sep == nullptr) return text + strlen(text);
  *sep = '\0';
  return sep + strlen(kSplit);
}

// filter(first) "::::" filter(second), whole pieces only.
void build_filter_format(char *dst, size_t size, const char *first, const char *second) {
  // Both formats are reduced to their conversions. For example, "open %s rc %d" and "%s" give
  // "%s;;;;%d::::%s". The test keeps room for the separator and its NUL; if they do not fit, the
  // detail part is dropped and its argument text comes out empty.
  size_t n = ErrFmtFilter(first, dst, size);
  if (n + strlen(kSplit) < size) {
    memcpy(dst + n, kSplit, strlen(kSplit) + 1);
    n += strlen(kSplit);
    ErrFmtFilter(second, dst + n, size - n);
  }
}

// first "::::" second, cut to size.
void build_full_format(char *dst, size_t size, const char *first, const char *second) {
  // If the cut falls before or inside the separator, the detail text comes out empty after the
  // split.
  snprintf(dst, size, "%s%s%s", first, kSplit, second);
}

// Each begin must be followed by trc_lines_end on the same thread, or DpLock stays held.
void trc_lines_begin() {
  DpLock();
  EntLev = 1;
}

void trc_lines_end() {
  EntLev = 2;
  DpUnlock();
}

// Bytes of an area with these field lengths.
size_t total_bytes(const size_t *len) {
  // One NUL per field plus the text lengths. This matches exactly the bytes that the writing loop
  // in ErrISetSys stores.
  size_t total = ERR_FIELD_COUNT;
  for (int i = 0; i < ERR_FIELD_COUNT; ++i) total += len[i];
  return total;
}

// Shrinks the chosen fields, longest first (ties: first in the list), until
// the area fits or they are empty.
void fit_group(size_t *len, const int *which, int count) {
  // Each round cuts the longest chosen field down to the second longest, or by one byte on a tie,
  // and never by more than the excess. For example, lengths 900, 300, 100, 0 with 700 too many
  // first become 300, 300, 100, 0; the tie then gives one byte at a time in turn, ending at 250,
  // 250, 100, 0.
  size_t total = total_bytes(len);
  while (total > ERR_INFO_MAX_LEN) {
    int top = 0;
    for (int i = 1; i < count; ++i)
      if (len[which[i]] > len[which[top]]) top = i;
    size_t next = 0;
    for (int i = 0; i < count; ++i)
      if (i != top && len[which[i]] > next) next = len[which[i]];
    size_t &l = len[which[top]];
    // The longest chosen field is empty, so the whole group is empty. The caller decides what
    // happens next.
    if (l == 0) break;
    size_t cut = l > next ? l - next : 1;
    if (cut > total - ERR_INFO_MAX_LEN) cut = total - ERR_INFO_MAX_LEN;
    l -= cut;
    total -= cut;
  }
}

// The fields are traced at full length, because only their lengths are cut later, never their
// texts.
void trace_oversize(const char *const *f) {
  ErrITrcErr(__FILE__, __LINE__, "ErrISetSys: error info too large");
  if (ct_level < 1) return;
  static const int order[] = {L_LOCATION,    L_ERROR,       L_TIME,         L_RELEASE,
                              L_COMPONENT,   L_VERSION,     L_RC,           L_MODULE,
                              L_LINE,        L_DETAIL,      L_SYSCALL,      L_ERRNO,
                              L_ERRNO_TEXT,  L_DESCR_MSGNO, L_DESCR_VARGS,  L_DETAIL_MSGNO,
                              L_DETAIL_VARGS, L_COUNTER};
  trc_lines_begin();
  DpTrc(tf, "%s\n", f[ERR_FLD_TIME]);
  for (int l : order) DpTrc(tf, "%-12.12s%s\n", field_name[l], f[label_field[l]]);
  trc_lines_end();
}

// The trace line appears only at trace level 1 or higher. The saved location and the "Q0I" log
// entry are written in every case, all under one DpLock.
void write_log_line(const char *detail, const char *syscall, int err_no, const char *errno_text,
                    const char *module, int line) {
  DpLock();
  if (ct_level >= 1) {
    EntLev = 1;
    DpTrc(tf, "***LOG Q0I=> %s: %s ", detail, syscall);
    if (err_no != 0) DpTrcNoThr(tf, "(%d: %s) ", err_no, errno_text);
    DpTrcNoThr(tf, "[%s %d]\n", module, line);
    EntLev = 2;
  }
  CTrcSaveLocation(module, line);
  DpSLogFun("Q0I", detail, syscall, "%14.14s%3d", syscall, err_no);
  DpUnlock();
}

// Local time of now in asctime's layout without its newline.
void time_text(char *buf, size_t size) {
  // If the time cannot be read or formatted, the field holds an error text instead, so a recording
  // never fails on the clock.
  time_t now = time(nullptr);
  struct tm tm;
  char text[CONTLOCT_ASCTIME_SIZE];
  if (localtime_cont_r(&now, &tm) == nullptr) {
    copy_cut(buf, size, "error in ThrLocaltime");
  } else if (ThrAsctime(&tm, text) == nullptr) {
    copy_cut(buf, size, "error in ThrAsctime");
  } else {
    // Stops at the first newline, or leaves the text as it is when there is none.
    text[strcspn(text, "\n")] = '\0';
    copy_cut(buf, size, text);
  }
}

// Start of field n and its length, within the first length bytes; null when
// the area has fewer fields.
const char *field_at(const char *area, unsigned int length, int n, size_t *flen) {
  // Skips n NULs within length bytes. For example, with n 2 and "a\0bc\0d\0" of length 7, pos goes
  // to 2, then 5, and the call returns "d" with flen 1. A field with no NUL before length also
  // gives null.
  unsigned int pos = 0;
  for (int i = 0; i < n; ++i) {
    const void *nul = memchr(area + pos, '\0', length - pos);
    if (nul == nullptr) return nullptr;
    pos = static_cast<unsigned int>(static_cast<const char *>(nul) - area) + 1;
    if (pos >= length) return nullptr;
  }
  const void *nul = memchr(area + pos, '\0', length - pos);
  if (nul == nullptr) return nullptr;
  if (flen) *flen = static_cast<size_t>(static_cast<const char *>(nul) - (area + pos));
  return area + pos;
}

// Appends a formatted piece to buf within size; a cut piece fills the space.
void put(char *buf, size_t size, size_t *len, const char *fmt, ...) ERR_PRINTF(4, 5);
// Once only the NUL fits, every later piece is dropped silently, so the text ends with whatever
// fitted.
void put(char *buf, size_t size, size_t *len, const char *fmt, ...) {
  if (*len + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf_sRFB(buf + *len, size - *len, fmt, ap);
  va_end(ap);
  *len = n < 0 ? strlen(buf) : *len + static_cast<size_t>(n);
}

// A piece that begins with "\n" takes the place of the newline ending the text so far.
void drop_newline(char *buf, size_t *len) {
  // ErrPr calls this before each piece that starts with "\n", so fields follow each other without
  // blank lines.
  if (*len > 0 && buf[*len - 1] == '\n') buf[--*len] = '\0';
}

// Both formats first lose any "(msgno)" prefix. They are then formatted twice: once filtered, to
// get the argument values, and once whole, to get the texts. Each result is split at "::::" into
// an error part and a detail part. ErrSetSys works within 501/500 bytes and ErrSet within 2000.
int set_v(const char *component, int version, const char *module, int line, unsigned char log,
          const char *errfmt, int rc, const char *detfmt, const char *syscall, int err_no,
          bool sys, va_list ap) {
  char emsg[ERR_MSGNO_LEN + 1], dmsg[ERR_MSGNO_LEN + 1];
  const char *ef = ErrITakeMsgNo(errfmt ? errfmt : "", emsg);
  const char *df = ErrITakeMsgNo(detfmt ? detfmt : "", dmsg);
  size_t fmt_len = sys ? kSysFmtLen : kSetFmtLen;
  size_t text_len = sys ? kSysTextLen : kSetFmtLen;
  char filter_fmt[kSetFmtLen], vargs[kSetFmtLen], full_fmt[kSetFmtLen], text[kSetFmtLen];

  build_filter_format(filter_fmt, fmt_len, ef, df);
  va_list aq;
  va_copy(aq, ap);
  // The filtered pass reads from a copy, so that the whole pass can read the same arguments again
  // from the start of ap.
  format_into(vargs, text_len, filter_fmt, aq);
  va_end(aq);
  char *dvargs = split_at_separator(vargs);

  build_full_format(full_fmt, fmt_len, ef, df);
  format_into(text, text_len, full_fmt, ap);
  char *dtext = split_at_separator(text);

  // Argument texts are stored only for ErrSetSys or for a format that carried a message number.
  // Otherwise those fields stay empty.
  bool keep_evargs = sys || emsg[0] != '\0';
  bool keep_dvargs = sys || dmsg[0] != '\0';
  return ErrISetSys(component, version, module, line, log, text, rc, dtext, syscall, err_no, emsg,
                    keep_evargs ? vargs : dummy_err_info, dmsg,
                    keep_dvargs ? dvargs : dummy_err_info);
}

// Runs as the key destructor with the ending thread's own record.
void err_key_destructor(void *record) { ErrFree(record); }

// One piece of an ErrTrace block.
void trace_piece(CTRC_HDL handle, const char *fmt, ...) ERR_PRINTF(2, 3);
// Each piece takes and releases DpLock by itself, so the pieces of one block are not written under
// one lock.
void trace_piece(CTRC_HDL handle, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  if (ct_level > 0) {
    EntLev = 1;
    DpTrcVar(handle, fmt, ap);
    EntLev = 2;
  }
  DpUnlock();
  va_end(ap);
}

} // namespace

KUV_BEGIN_C

// ---- the thread record ------------------------------------------------------

ERR_THR_GLOB *ErrIGetThrGlob(void) {
  // Double-checked creation of the key. If it still does not exist after the locked attempt, the
  // caller gets null, and the public functions turn that into -5.
  if (key_now() == THR_KEY_INIT) {
    pthread_mutex_lock(&err_key_mtx);
    if (key_now() == THR_KEY_INIT) ThrKeyGet(&err_key, err_key_destructor);
    pthread_mutex_unlock(&err_key_mtx);
    if (key_now() == THR_KEY_INIT) return nullptr;
  }
  ERR_THR_GLOB *g = static_cast<ERR_THR_GLOB *>(ThrKeyVarGet(&err_key));
  if (g != nullptr) return g;
  // The record is zeroed, so it starts with no area, no location, length 0 and counter 0.
  g = static_cast<ERR_THR_GLOB *>(calloc(1, sizeof *g));
  if (g == nullptr) return nullptr;
  g->msgno_len = ERR_MSGNO_LEN;
  // A record the key cannot hold is freed at once and never leaks.
  if (ThrKeyVarSet(&err_key, g) != THR_RC_OK) {
    free(g);
    return nullptr;
  }
  return g;
}

// Returns -5 when out of memory. When only the print buffer fails, the area is freed as well, even
// one holding a recording, and the length is cleared, so a length never outlives its area.
int ErrIAllocArea(ERR_THR_GLOB *g) {
  if (g->area == nullptr) {
    g->area = static_cast<char *>(calloc(1, ERR_INFO_MAX_LEN));
    if (g->area == nullptr) return -5;
  }
  if (g->prbuf == nullptr) {
    g->prbuf = static_cast<char *>(calloc(1, ERR_PR_BUF_LEN));
    if (g->prbuf == nullptr) {
      free(g->area);
      g->area = nullptr;
      g->length = 0;
      return -5;
    }
  }
  return 0;
}

// A null record means the calling thread's own record. Counter and length are cleared before the
// buffers go.
void ErrFree(void *record) {
  if (key_now() == THR_KEY_INIT) return;
  ERR_THR_GLOB *own = static_cast<ERR_THR_GLOB *>(ThrKeyVarGet(&err_key));
  ERR_THR_GLOB *g = record ? static_cast<ERR_THR_GLOB *>(record) : own;
  if (g == nullptr) return;
  g->counter = 0;
  g->length = 0;
  free(g->area);
  free(g->prbuf);
  free(g->location);
  // Only the caller's own key value names this record; another thread's
  // value is that thread's business.
  if (g == own) ThrKeyVarSet(&err_key, nullptr);
  free(g);
}

// Takes err_key_mtx, so the key is not deleted while ErrIGetThrGlob is creating it.
int ErrProExit(void) {
  pthread_mutex_lock(&err_key_mtx);
  int rc = ThrKeyDel(&err_key);
  pthread_mutex_unlock(&err_key_mtx);
  return rc;
}

// ---- trace lines ------------------------------------------------------------

void ErrITrcErr(const char *file, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DpTrcErrAtVar(tf, file, line, fmt, ap);
  va_end(ap);
}

void ErrITrcInfo(const char *fmt, ...) {
  // Only at trace level 2 or higher.
  if (ct_level < 2) return;
  va_list ap;
  va_start(ap, fmt);
  DpLock();
  DpTrcVar(tf, fmt, ap);
  DpUnlock();
  va_end(ap);
}

void ErrPrBadInfo(const char *data, unsigned int length) {
  if (ct_level == 0) return;
  // ct_level is raised to 2 only for this dump and is restored afterwards. The hex dump itself
  // also needs component level 2 or higher.
  int saved = ct_level;
  ct_level = 2;
  DpLock();
  DpTrc(tf, "\n");
  if (CTrcCompLev(tf) >= 2) PrBinAll(tf, "bad err info", data, static_cast<int>(length), DP_PRINT_ECHO);
  DpTrc(tf, "\n");
  DpUnlock();
  ct_level = saved;
}

// ---- recording --------------------------------------------------------------

const char *ErrITakeMsgNo(const char *fmt, char *msgno) {
  msgno[0] = '\0';
  // Takes a prefix of "(", then ERR_MSGNO_LEN characters, then ")". strnlen first proves that the
  // closing position lies inside the text. Without a full prefix, fmt comes back unchanged and
  // msgno is empty.
  if (fmt[0] != '(' || strnlen(fmt, ERR_MSGNO_LEN + 2) < ERR_MSGNO_LEN + 2 ||
      fmt[ERR_MSGNO_LEN + 1] != ')')
    return fmt;
  memcpy(msgno, fmt + 1, ERR_MSGNO_LEN);
  msgno[ERR_MSGNO_LEN] = '\0';
  return fmt + ERR_MSGNO_LEN + 2;
}

size_t ErrFmtFilter(const char *fmt, char *dst, size_t size) {
  // A conversion ends at the first of these letters. A conversion that has none of them copies up
  // to the end of fmt.
  static const char kEnds[] = "sdouxXeEfgni";
  size_t n = 0;
  if (size == 0) return 0;
  dst[0] = '\0';
  for (const char *p = fmt; *p != '\0';) {
    if (*p != '%') {
      ++p;
      continue;
    }
    // "%%" prints no argument, so it gives no piece.
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    const char *q = p + 1;
    while (*q != '\0' && strchr(kEnds, *q) == nullptr) ++q;
    if (*q != '\0') ++q;
    size_t piece = static_cast<size_t>(q - p);
    size_t join = n > 0 ? strlen(kJoin) : 0;
    // The test keeps room for the NUL. Only whole pieces are kept: the first piece that does not
    // fit ends the scan.
    if (n + join + piece >= size) break;
    memcpy(dst + n, kJoin, join);
    memcpy(dst + n + join, p, piece);
    n += join + piece;
    dst[n] = '\0';
    p = q;
  }
  return n;
}

int ErrISetSys(const char *component, int version, const char *module, int line,
               unsigned char log, const char *error, int rc, const char *detail,
               const char *syscall, int err_no, const char *descr_msgno,
               const char *descr_vargs, const char *detail_msgno, const char *detail_vargs) {
  // Lays out every field as a NUL-terminated text in ERR_FLD order in the thread's area. It
  // replaces any earlier recording and returns 0, or -1 when texts had to be shortened or nothing
  // could be stored.
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  if (g == nullptr || ErrIAllocArea(g) != 0) return -5;

  char counter[16], version_t[16], rc_t[16], line_t[16], errno_t[16];
  char errno_text[ERR_ERRNO_TEXT_LEN], when[CONTLOCT_ASCTIME_SIZE];
  // The counter goes up before any check, so it also counts recordings that fail later. A thread's
  // first recording shows "1".
  int_text(counter, sizeof counter, ++g->counter, false);
  time_text(when, sizeof when);
  int_text(version_t, sizeof version_t, version, true);
  int_text(rc_t, sizeof rc_t, rc, true);
  int_text(line_t, sizeof line_t, line, true);
  int_text(errno_t, sizeof errno_t, err_no, true);
  if (err_no != 0)
    ErrPrErrno2(err_no, errno_text, sizeof errno_text);
  else
    errno_text[0] = '\0';

  // Null texts become empty fields. The order of entries is the order of fields in the area,
  // bracketed by the two eye catchers.
  const char *f[ERR_FIELD_COUNT] = {
      err_eye,        err_version, error ? error : "",  rc_t,
      component ? component : "", err_release, version_t, module ? module : "",
      line_t,         detail ? detail : "", when, syscall ? syscall : "",
      errno_t,        errno_text,  counter, g->location ? g->location : "",
      descr_msgno ? descr_msgno : "", descr_vargs ? descr_vargs : "",
      detail_msgno ? detail_msgno : "", detail_vargs ? detail_vargs : "", err_eye};
  size_t len[ERR_FIELD_COUNT];
  for (int i = 0; i < ERR_FIELD_COUNT; ++i) len[i] = strlen(f[i]);

  int result = 0;
  // The trace line, log line and stored area show different lengths: only len is shortened here,
  // while f keeps the full texts.
  if (total_bytes(len) > ERR_INFO_MAX_LEN) {
    // Keep the failure: the long texts give way, the caller's own texts
    // (location, module, names) only when that is not enough.
    trace_oversize(f);
    // Shortened first: detail, error and both argument texts.
    static const int texts[] = {ERR_FLD_DETAIL, ERR_FLD_ERROR, ERR_FLD_DESCR_VARGS,
                                ERR_FLD_DETAIL_VARGS};
    // Shortened only after the first group is exhausted: location, module, component, system call
    // and errno text.
    static const int names[] = {ERR_FLD_LOCATION, ERR_FLD_MODULE, ERR_FLD_COMPONENT,
                                ERR_FLD_SYSCALL, ERR_FLD_ERRNO_TEXT};
    fit_group(len, texts, 4);
    fit_group(len, names, 5);
    if (total_bytes(len) > ERR_INFO_MAX_LEN) { // the fixed fields alone never get here
      // Nothing is stored. The old bytes may remain, but with length 0 no reader sees them.
      g->length = 0;
      return -1;
    }
    // The shortened recording is stored, and the caller still learns that texts were cut.
    result = -1;
  }

  // Only when the caller asks for it and logging is on. The log line uses the full, unshortened
  // texts.
  if (log != 0 && ct_log_level > 0) write_log_line(f[ERR_FLD_DETAIL], f[ERR_FLD_SYSCALL], err_no,
                                                    errno_text, f[ERR_FLD_MODULE], line);

  // A shortened field keeps the first len bytes of its text. The area's total is at most
  // ERR_INFO_MAX_LEN at this point.
  unsigned int pos = 0;
  for (int i = 0; i < ERR_FIELD_COUNT; ++i) {
    memcpy(g->area + pos, f[i], len[i]);
    pos += static_cast<unsigned int>(len[i]);
    g->area[pos++] = '\0';
  }
  g->length = pos;
  return result;
}

int ErrSet(const char *component, int version, const char *module, int line, const char *errfmt,
           int rc, const char *detfmt, ...) {
  // The caller's formats may live in memory that a recording overwrites.
  char ef[ERR_INFO_MAX_LEN], df[ERR_INFO_MAX_LEN];
  // Formats longer than the buffer are cut here before they are used.
  copy_cut(ef, sizeof ef, errfmt);
  copy_cut(df, sizeof df, detfmt);
  if (ErrIGetThrGlob() == nullptr) return -5;
  va_list ap;
  va_start(ap, detfmt);
  // ErrSet never logs and has no system call or errno. Its arguments get the larger 2000-byte
  // limits.
  int rc_set = set_v(component, version, module, line, 0, ef, rc, df, nullptr, 0, false, ap);
  va_end(ap);
  return rc_set;
}

int ErrSetSys(const char *component, int version, const char *module, int line,
              unsigned char log, const char *errfmt, int rc, const char *detfmt,
              const char *syscall, int err_no, ...) {
  // Unlike ErrSet, the formats are used in place and are not copied first.
  if (ErrIGetThrGlob() == nullptr) return -5;
  va_list ap;
  va_start(ap, err_no);
  int rc_set = set_v(component, version, module, line, log, errfmt, rc, detfmt, syscall, err_no,
                     true, ap);
  va_end(ap);
  return rc_set;
}

// The formatted text replaces the thread's location. It goes into every later recording of this
// thread until it is replaced again. If strdup fails, the old location is already gone and -5 is
// returned.
int ErrSetMyLocation(const char *fmt, ...) {
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  if (g == nullptr) return -5;
  char text[ERR_INFO_MAX_LEN];
  va_list ap;
  va_start(ap, fmt);
  format_into(text, sizeof text, fmt ? fmt : "", ap);
  va_end(ap);
  free(g->location);
  g->location = strdup(text);
  return g->location ? 0 : -5;
}

const char *ErrGetMyLocation(void) {
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  return g && g->location ? g->location : dummy_err_info;
}

// ---- reading ----------------------------------------------------------------

int ErrICountFields(const char *area, unsigned int length) {
  // Every field ends in a NUL, so counting NULs counts fields.
  int count = 0;
  for (unsigned int i = 0; i < length; ++i) count += area[i] == '\0';
  return count;
}

int ErrICheckEyes(const char *area, unsigned int length) {
  const size_t eye = sizeof err_eye;
  // The last six bytes must be "*ERR*" and the NUL that ends the final field.
  return area != nullptr && length >= eye && memcmp(area, err_eye, eye) == 0 &&
         memcmp(area + length - eye, err_eye, eye) == 0;
}

// out is indexed by area field, and null entries are skipped. Every wanted entry is first set to
// empty, so a failure leaves empty texts. The results are -2 for nothing recorded, -4 for a bad
// length, -6 for a broken eye catcher, -7 for too few fields, and 0 on success.
int ErrIGet(const char **out[ERR_FIELD_COUNT]) {
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  if (g == nullptr) return -5;
  for (int i = 0; i < ERR_FIELD_COUNT; ++i)
    if (out[i] != nullptr) *out[i] = dummy_err_info;
  if (g->length == 0 || g->area == nullptr) {
    ErrITrcInfo("ErrIGet: no KUV error info available\n");
    return -2;
  }
  if (g->length > ERR_INFO_MAX_LEN) {
    ErrITrcErr(__FILE__, __LINE__, "ErrIGet: bad length (%d)\n", static_cast<int>(g->length));
    return -4;
  }
  int fields = ErrICountFields(g->area, g->length);
  if (!ErrICheckEyes(g->area, g->length)) {
    ErrITrcErr(__FILE__, __LINE__, "ErrIGet: eyecatcher destroyed");
    ErrPrBadInfo(g->area, g->length);
    return -6;
  }
  if (fields < ERR_FIELD_COUNT) {
    ErrITrcErr(__FILE__, __LINE__, "ErrIGet: error info incomplete (%d fields only)", fields);
    return -7;
  }
  const char *p = g->area;
  for (int i = 0; i < ERR_FLD_EYE_END; ++i) {
    // The pointers point into the thread's area. They stay valid only until the next recording,
    // clear or free on this thread.
    if (i >= ERR_FLD_ERROR && out[i] != nullptr) *out[i] = p;
    p += strlen(p) + 1;
  }
  return 0;
}

int ErrGetAll(const char **component, const char **version, const char **module,
              const char **line, const char **error, const char **rc, const char **detail,
              const char **syscall, const char **err_no, const char **location, const char **time,
              const char **release, const char **errno_text, const char **counter,
              const char **descr_msgno, const char **descr_vargs, const char **detail_msgno,
              const char **detail_vargs) {
  // Slots follow the area's field order. The area's own format version and both eye catchers get
  // null, so version receives the caller's version field.
  const char **out[ERR_FIELD_COUNT] = {
      nullptr, nullptr,  error,      rc,       component,   release,     version,
      module,  line,     detail,     time,     syscall,     err_no,      errno_text,
      counter, location, descr_msgno, descr_vargs, detail_msgno, detail_vargs, nullptr};
  return ErrIGet(out);
}

int ErrGet(const char **component, const char **version, const char **module, const char **line,
           const char **error, const char **rc, const char **detail, const char **syscall,
           const char **err_no, const char **location, const char **time, const char **release,
           const char **errno_text, const char **counter) {
  // Same as ErrGetAll, without the four message-number and argument fields.
  return ErrGetAll(component, version, module, line, error, rc, detail, syscall, err_no, location,
                   time, release, errno_text, counter, nullptr, nullptr, nullptr, nullptr);
}

int ErrGetL(char language, const char **component, const char **version, const char **module,
            const char **line, const char **error, const char **rc, const char **detail,
            const char **syscall, const char **err_no, const char **location, const char **time,
            const char **release, const char **errno_text, const char **counter) {
  return ErrGet(component, version, module, line, error, rc, detail, syscall, err_no, location,
                time, release, errno_text, counter);
}

// n is an area field index, so the eye catchers and the format version can be read here too.
// Unlike ErrIGet, this performs no eye-catcher check. Any failure gives an empty text.
const char *ErrGetFld(int n) {
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  if (g == nullptr) return dummy_err_info;
  if (g->length == 0 || g->area == nullptr) {
    ErrITrcInfo("ErrGetFld: no error info available\n");
    return dummy_err_info;
  }
  int fields = ErrICountFields(g->area, g->length);
  if (fields < ERR_FIELD_COUNT) {
    ErrITrcErr(__FILE__, __LINE__, "ErrIGet: error info incomplete (%d fields only)", fields);
    return dummy_err_info;
  }
  if (n < 0 || n >= ERR_FIELD_COUNT) return dummy_err_info;
  const char *p = field_at(g->area, g->length, n, nullptr);
  return p ? p : dummy_err_info;
}

const char *ErrGetFldL(int n, char language) {
  // Only fields from ERR_FLD_ERROR to ERR_FLD_LOCATION are read. They go through ErrIGet with all
  // of its checks.
  if (n < ERR_FLD_ERROR || n > ERR_FLD_LOCATION) return dummy_err_info;
  const char *value = dummy_err_info;
  const char **out[ERR_FIELD_COUNT] = {};
  out[n] = &value;
  ErrIGet(out);
  return value;
}

unsigned char ErrIsAInfo(void) {
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  // May create the thread's record as a side effect. A failure to do so reads as no information.
  return g != nullptr && g->length != 0;
}

// Hands out the thread's own area, allocated if needed, so the pointer is set even when nothing is
// recorded (-2). ErrSetLength can then declare how many of its bytes count.
int ErrGetAttr(char **area, unsigned int *length) {
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  if (g == nullptr || ErrIAllocArea(g) != 0) return -5;
  if (area) *area = g->area;
  if (length) *length = g->length;
  return g->length == 0 ? -2 : 0;
}

// ---- printing ---------------------------------------------------------------

void ErrITrace(const char *prefix, const char *label, const char *text, char *buf, size_t size,
               size_t *len) {
  // Twelve blanks, the width of a label, in front of the last piece of a wrapped line.
  static const char kBlanks[] = "            ";
  // Line by line; an empty rest behind the last newline is no line.
  for (const char *p = text; *p != '\0';) {
    size_t l = strcspn(p, "\n");
    const char *rest = p;
    size_t restlen = l;
    // A line shorter than kWrapAt is written whole. A longer one is broken at the last blank among
    // its first 62 characters; the blank itself is dropped. A line with no such blank is cut hard
    // at 62. For example, 100 characters with a blank at 50 give 50 characters, then 49.
    if (l < kWrapAt) {
      put(buf, size, len, "%s%-12.12s%.*s\n", prefix, label, static_cast<int>(l), p);
    } else {
      while (restlen >= kWrapAt) {
        size_t piece = kWrapAt - 1, skip = kWrapAt - 1;
        for (size_t i = kWrapAt - 1; i >= 1; --i) {
          if (rest[i] == ' ') {
            piece = i;
            skip = i + 1;
            break;
          }
        }
        put(buf, size, len, "%s%-12.12s%.*s\n", prefix, label, static_cast<int>(piece), rest);
        // Only the very first output line keeps a leading newline from the prefix. Only that line
        // carries the label; the rest get blanks.
        if (prefix[0] == '\n') ++prefix;
        label = "";
        rest += skip;
        restlen -= skip;
      }
      put(buf, size, len, "%s%s%.*s\n", prefix, kBlanks, static_cast<int>(restlen), rest);
    }
    if (prefix[0] == '\n') ++prefix;
    label = "";
    p += l;
    if (*p == '\n') ++p;
  }
}

// Builds the text in the thread's print buffer, so every ErrPr on the thread overwrites the text
// returned before. Empty fields are left out; the time line is always written. If ErrIGet fails,
// all fields stay empty.
const char *ErrPr(void) {
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  if (g == nullptr || g->length == 0 || ErrIAllocArea(g) != 0) return dummy_err_info;
  const char *v[ERR_FIELD_COUNT];
  const char **out[ERR_FIELD_COUNT];
  for (int i = 0; i < ERR_FIELD_COUNT; ++i) {
    v[i] = dummy_err_info;
    out[i] = &v[i];
  }
  ErrIGet(out);
  char *buf = g->prbuf;
  size_t size = ERR_PR_BUF_LEN, len = 0;
  buf[0] = '\0';
  // Each field starts with "\n" in place of the newline that ended the text before it, so no blank
  // lines appear.
  auto field = [&](int label) {
    const char *value = v[label_field[label]];
    if (value[0] == '\0') return;
    drop_newline(buf, &len);
    ErrITrace("\n", field_name[label], value, buf, size, &len);
  };
  field(L_LOCATION);
  field(L_ERROR);
  drop_newline(buf, &len);
  put(buf, size, &len, "\n%-12.12s%s", field_name[L_TIME], v[ERR_FLD_TIME]);
  for (int l : {L_RELEASE, L_COMPONENT, L_VERSION, L_RC, L_MODULE, L_LINE, L_DETAIL, L_SYSCALL,
                L_ERRNO, L_ERRNO_TEXT})
    field(l);
  if (v[ERR_FLD_COUNTER][0] != '\0') {
    drop_newline(buf, &len);
    put(buf, size, &len, "\n%-12.12s%s", field_name[L_COUNTER], v[ERR_FLD_COUNTER]);
  }
  drop_newline(buf, &len);
  put(buf, size, &len, "\n");
  return buf;
}

const char *ErrPrL(char language) { return ErrPr(); }

// The default trace file at level 0 gives 0 and writes nothing. A block is framed by star lines.
// Wrapped fields and the fields from release to line are left out when empty; system call, errno
// and counter are always written.
int ErrTrace(CTRC_HDL handle) {
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  if (g == nullptr) return -5;
  if (handle == tf && ct_level == 0) return 0;
  if (g->length == 0) {
    ErrITrcErr(__FILE__, __LINE__, "ErrTrace: no error info available\n");
    return -2;
  }
  const char *v[ERR_FIELD_COUNT];
  const char **out[ERR_FIELD_COUNT];
  for (int i = 0; i < ERR_FIELD_COUNT; ++i) out[i] = &v[i];
  int rc = ErrIGet(out);
  if (rc != 0) return rc;

  static const char kStars[] =
      "*****************************************************************************";
  auto piece = [&](const char *fmt, auto... args) { trace_piece(handle, fmt, args...); };
  auto layout = [&](int label) {
    const char *value = v[label_field[label]];
    if (value[0] == '\0') return;
    // One field's wrapped lines are cut to ERR_INFO_MAX_LEN bytes.
    char buf[ERR_INFO_MAX_LEN];
    size_t len = 0;
    buf[0] = '\0';
    ErrITrace(err_tr, field_name[label], value, buf, sizeof buf, &len);
    piece("%s", buf);
  };
  auto plain = [&](int label) {
    piece("%s%-12.12s%s\n", err_tr, field_name[label], v[label_field[label]]);
  };
  piece("\n%s\n*\n", kStars);
  layout(L_LOCATION);
  layout(L_ERROR);
  piece("*\n%s%-12.12s%s\n", err_tr, field_name[L_TIME], v[ERR_FLD_TIME]);
  for (int l : {L_RELEASE, L_COMPONENT, L_VERSION, L_RC, L_MODULE, L_LINE})
    if (v[label_field[l]][0] != '\0') plain(l);
  layout(L_DETAIL);
  plain(L_SYSCALL);
  plain(L_ERRNO);
  layout(L_ERRNO_TEXT);
  plain(L_COUNTER);
  piece("*\n%s\n\n", kStars);
  return 0;
}

// ---- other operations -------------------------------------------------------

int ErrClear(void) {
  // Zeroes the whole area, but only when something is recorded. The counter and the location are
  // kept.
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  if (g == nullptr) return -5;
  if (g->length != 0 && g->area != nullptr) memset(g->area, 0, ERR_INFO_MAX_LEN);
  g->length = 0;
  return 0;
}

int ErrSetLength(unsigned int length) {
  ERR_THR_GLOB *g = ErrIGetThrGlob();
  if (g == nullptr) return -5;
  if (length > ERR_INFO_MAX_LEN) {
    ErrITrcErr(__FILE__, __LINE__, "ErrSetLength: bad parameter len (%u)", length);
    return -4;
  }
  // A length never stands without an area behind it.
  if (ErrIAllocArea(g) != 0) return -5;
  // Any length up to the maximum is accepted. The fields are checked only when they are read.
  g->length = length;
  return 0;
}

const char *ErrPrErrno(int err_no) {
  static thread_local char text[ERR_ERRNO_TEXT_LEN];
  // Only numbers from 1 to 9999 are looked up. The GNU strerror_r is used, and its result pointer
  // is returned as it is.
  if (err_no < 1 || err_no >= 10000) return dummy_err_info;
  return strerror_r(err_no, text, sizeof text);
}

char *ErrPrErrno2(int err_no, char *buf, int size) {
  if (buf == nullptr || size < 1) return nullptr;
  buf[0] = '\0';
  // Zero and numbers of 10000 or more give an empty text. Negative numbers still go to
  // strerrordesc_np.
  if (err_no == 0 || err_no >= 10000) return buf;
  const char *text = strerrordesc_np(err_no);
  if (text != nullptr && strlen(text) < static_cast<size_t>(size)) {
    memcpy(buf, text, strlen(text) + 1);
    return buf;
  }
  // A text that is known but too long gives its number and a note instead, cut to size. For
  // example, size 16 and errno 2 give "(2) - error tex".
  snprintf(buf, static_cast<size_t>(size),
           text != nullptr ? "(%d) - error text too long" : "(%d) - illegal errno", err_no);
  buf[size - 1] = '\0';
  return buf;
}

char *ErrSafeAsFmtString(const char *src, char *dst, unsigned int size) {
  // Doubles each '%', so the result prints itself literally when used as a format. A '%' that
  // cannot fit twice is dropped together with everything after it. For example, size 6 and "a%b%"
  // give "a%%b".
  if (size == 0 || dst == nullptr) return nullptr;
  if (src == nullptr) src = "";
  size_t taken = 0, out = 0;
  while (src[taken] != '\0') {
    size_t need = src[taken] == '%' ? 2 : 1;
    if (out + need > size - 1) break;
    out += need;
    ++taken;
  }
  // Backwards, so that dst may be src: the copy never overtakes its source.
  size_t j = out;
  dst[j] = '\0';
  for (size_t k = taken; k-- > 0;) {
    char c = src[k];
    dst[--j] = c;
    if (c == '%') dst[--j] = '%';
  }
  return dst;
}

int ErrVersion(void) { return 2; }

void ErrKuvDllRelease(char *buf, int size) {
  if (buf == nullptr || size <= 0) return;
  // Cut to size - 1 characters and always terminated.
  copy_cut(buf, static_cast<size_t>(size), err_release);
  buf[size - 1] = '\0';
}

KUV_END_C
