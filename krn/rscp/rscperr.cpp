// Error recording of the code page layer.
#include "krn/rscp/rscperr.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "base/thr/thrheap.h"
#include "krn/rscp/rscpeprt.h"
#include "krn/rscp/rscphook.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpsc4.h"
#include "krn/rscp/rscpsca7.h"

// What-string of this module, passed with a fixed line number as the origin of the user trace
// line. Its shape is the one skip_markers, module_name and rscpvfp__version_from_perforce parse.
static const char kWhat[] = "@(#) $Id: //krn/rscp/rscperr.cpp#1 $ , withTHREAD_SAFE";

// Codes 2, 4 and 1024 are not used; the last row stands for every unknown code.
static constexpr rscpCodeRow_t texts[] = {
    {1, "RSCPEINTERN  Some other internal error             ", "001", 1},
    {8, "RSCPEIO      Some I/O error.                       ", "004", 1},
    {16, "RSCPEINVAL   Invalid arguments                     ", "005", 1},
    {32, "RSCPETOOLONG The data was longer than the buffer.  ", "006", 0},
    {64, "RSCPECALL    Illegal mixture of procedure calls.   ", "007", 1},
    {128, "RSCPENOOBJ   No such object                        ", "008", 0},
    {256, "RSCPEBUSY    Object is busy or locked              ", "009", 0},
    {512, "RSCPEUNIQ    Selects more than one object          ", "010", 0},
    {2048, "RSCPENOCONV  Wanted conversion not available.      ", "012", 0},
    {4096, "RSCPEBADO    A handle is invalid or corrupted.     ", "013", 1},
    {8192, "RSCPEODATA   There is no more data.                ", "014", 0},
    {16384, "RSCPEROLLBACK  There happened a data base roll back", "015", 1},
    {0, "                                                   ", "   ", 0},
};

// Maps an entry's source letter to the 35-character name printed in the error headers.
struct SourceName {
  char letter;
  const char *name;
};
static constexpr SourceName sourcenames[] = {
    {'C', "Codepage handling (RSCP)           "}, {'I', "Internationalization (I18n, NLS)   "},
    {'E', "Kespa management (RSTS)            "}, {'P', "Spooler (RSPO)                     "},
    {'T', "Primary key table access (RTAB)    "}, {'N', "DD name-table access (NTAB)        "},
    {'S', "General table access (RSQL)        "}, {'Q', "Database management (SQL)          "},
    {'F', "Filesystem (FS or NFS) usage       "}, {'O', "low level libraries (PORT)         "},
};

// Runs at compile time over every code row, the blank last row included, and every source name.
// rscpe__error copies exactly three bytes of msg_no, and the printers reserve fixed widths for the
// texts and names.
static constexpr bool fixed_widths() {
  for (const rscpCodeRow_t &r : texts)
    if (std::string_view(r.text).size() != RSCPE_CODE_TEXT_LEN || std::string_view(r.msg_no).size() != 3)
      return false;
  for (const SourceName &s : sourcenames)
    if (std::string_view(s.name).size() != 35) return false;
  return true;
}
static_assert(fixed_widths(), "code texts are 51 characters, source names 35");

// Linear search over all rows but the last. An unknown code, 2 for instance, returns the blank
// last row (message number of blanks, no system log), so callers never receive null.
const rscpCodeRow_t *rscpe__code_row(int rc) {
  const size_t last = sizeof texts / sizeof texts[0] - 1;
  for (size_t i = 0; i < last; ++i)
    if (texts[i].rc == rc) return &texts[i];
  return &texts[last];
}

// An unknown letter gives "stranger", which is not padded to 35 characters.
const char *rscpe__source_name(char source) {
  for (const SourceName &s : sourcenames)
    if (s.letter == source) return s.name;
  return "stranger";
}

// Shared by all threads and raised only through atomic adds; each recorded entry takes the next
// value as its call number.
int64_t rscpe_callcnt = 0;
// Counts stops across all threads; only the first 19 stops print the record to stderr.
int64_t rscpe_abortcnt = 0;
// Print style: 1 for the box, 2 for the plain list.
int h_rscpo_err_pri_style = 1;
// Nonzero prints each entry's call number.
int h_rscpo_err_pri_w_no = 0;
// While nonzero, this layer's own entries get a source heading like those of other sources.
int h_rscpo_err_pri_w_me = 1;
unsigned char h_rscp_some_stderr = 0;
unsigned char h_rscp_verbose_stderr = 0;
unsigned char h_rscp_each_err_stderr = 0;
unsigned char h_rscp_each_err_trace = 0;
unsigned char h_rstr_to_stderr = 0;
// Writer used when each error is echoed. Slot 1 defaults to stderr; slots 2 and 3 default to
// writing nothing.
rscpLineWriter_t rscptf1__trace_function = rscpwes__write_err_stderr;
rscpLineWriter_t rscptf2__trace_function = rscpwen__write_err_nowhere;
rscpLineWriter_t rscptf3__trace_function = rscpwen__write_err_nowhere;
FILE *rscptf4__trace_file = nullptr;
rscpStackTrace_t rscptf5__stack_trace = nullptr;

// A negative length prints as empty, and so does a null text.
void rscpwes__write_err_stderr(const char *text, int len) {
  if (len < 0) len = 0;
  fprintf(stderr, "%*.*s\n", len, len, text != nullptr ? text : "");
}

void rscpwen__write_err_nowhere(const char *, int) {}

// Stack slots: a new entry goes to min(count, 4), the newest is min(count, 5) - 1.
static int take_slot(rscpErrInfo_t *rec) {
  // A negative count counts as 0. Count 0 gives slot 0 and count 1, and count 4 gives slot 4 and
  // count 5. Count 5 and above again give slot 4, so once the stack is full each new entry
  // replaces the newest while slots 0..3 keep the oldest ones.
  int c = rec->count < 0 ? 0 : rec->count;
  // The count only grows; it stops at its largest value instead of turning negative.
  if (c < INT16_MAX) rec->count = static_cast<int16_t>(c + 1);
  return c < RSCPE_STACK - 1 ? c : RSCPE_STACK - 1;
}

static int newest_slot(const rscpErrInfo_t *rec) {
  if (rec == nullptr || rec->count <= 0) return -1;
  return (rec->count < RSCPE_STACK ? rec->count : RSCPE_STACK) - 1;
}

// Relaxed ordering suffices because the numbers only need to be unique, not ordered with other
// memory.
static int64_t next_call_no() { return __atomic_add_fetch(&rscpe_callcnt, 1, __ATOMIC_RELAXED); }

// Skips "@(#)" and one blank, then "$Id:" and one blank, each when present.
static const char *skip_markers(const char *what) {
  if (strncmp(what, "@(#)", 4) == 0) {
    what += 4;
    if (*what == ' ') ++what;
  }
  if (strncmp(what, "$Id:", 4) == 0) {
    what += 4;
    if (*what == ' ') ++what;
  }
  return what;
}

// Characters that end a module name or a path.
static bool name_stop(char c) { return c == '\0' || c == ' ' || c == '#' || c == '\t'; }

// Module name into the caller's 9 bytes, or a pointer into `what` for a name
// of 8 characters and more.
static const char *module_name(const char *what, char *buf9) {
  // For a path, p moves past the last slash before the first stop character: "//a/b/name.c#3"
  // leaves p at "name.c#3".
  const char *p = skip_markers(what);
  if (*p == '/') {
    const char *end = p;
    while (!name_stop(*end)) ++end;
    for (const char *q = p; q < end; ++q)
      if (*q == '/') p = q + 1;
  }
  memset(buf9, ' ', 8);
  buf9[8] = '\0';
  // A name that would start with a blank, tab, '#' or '.' leaves eight blanks.
  if (*p == '\t' || *p == ' ' || *p == '#' || *p == '.') return buf9;
  // The name ends at a stop character or at the first '.', so the extension is dropped:
  // "//x/rscperr.cpp#1" gives "rscperr" plus one blank.
  size_t n = 0;
  while (!name_stop(p[n]) && p[n] != '.') ++n;
  // For eight or more characters, the pointer into what is returned unterminated; callers copy 8
  // bytes or scan up to a stop character.
  if (n > 7) return p;
  memcpy(buf9, p, n);
  return buf9;
}

const char *myModulnameFromWhatstring(const char *what) {
  // The result lives in a per-thread buffer, valid until the next call on the same thread; a null
  // what yields eight blanks.
  static thread_local char buf[9];
  if (what == nullptr) what = "";
  return module_name(what, buf);
}

const char *rscpwfp__what_from_perforce(const char *what) {
  return what == nullptr ? nullptr : skip_markers(what);
}

// The version is the text after the second '#' up to the first blank or '$', 1 to 10 characters,
// so "@(#) x#y#12 $" gives "12". Anything else gives "0". The buffer is per-thread.
const char *rscpvfp__version_from_perforce(const char *what) {
  static thread_local char buf[11];
  if (what == nullptr) return "0";
  const char *first = strchr(what, '#');
  const char *second = first != nullptr ? strchr(first + 1, '#') : nullptr;
  if (second == nullptr) return "0";
  const char *start = second + 1;
  const char *blank = strchr(start, ' ');
  const char *dollar = strchr(start, '$');
  // Whichever of blank and '$' comes first, or the one that exists.
  const char *end = blank == nullptr ? dollar : dollar == nullptr ? blank : blank < dollar ? blank : dollar;
  if (end == nullptr || end == start || end - start > 10) return "0";
  memcpy(buf, start, end - start);
  buf[end - start] = '\0';
  return buf;
}

// Length without trailing blanks; an all-blank field or a null field gives 0.
int rscp_strflen(const char *field, int width) {
  if (field == nullptr) return 0;
  while (width > 0 && field[width - 1] == ' ') --width;
  return width < 0 ? 0 : width;
}

// A parameter of the given length into its field, at most 64 characters;
// none at all blanks the field, so no earlier recording's text shows through.
static void put_param(char *field, unsigned char *flen, const char *p, int len) {
  // A length of 100 stores 64.
  int n = len < RSCPE_PARAM_LEN ? len : RSCPE_PARAM_LEN;
  *flen = static_cast<unsigned char>(n);
  if (n == 0)
    memset(field, ' ', RSCPE_PARAM_LEN);
  else
    rscpuc_strffcpy(field, RSCPE_PARAM_LEN, p, n);
}

// Length of a parameter as given: -1 is the whole string.
static int given_len(const char *p, int len) {
  // A null parameter or a length below -1 counts as empty.
  if (p == nullptr || len < -1) return 0;
  return len == -1 ? static_cast<int>(strlen(p)) : len;
}

// Appends n bytes of src to buf (of cap bytes) at *pos, keeping room for NUL.
static void append(char *buf, size_t cap, size_t *pos, const char *src, size_t n) {
  // A full buffer takes nothing more; otherwise n is cut to the room left before the NUL.
  if (*pos + 1 >= cap) return;
  size_t room = cap - 1 - *pos;
  if (n > room) n = room;
  memcpy(buf + *pos, src, n);
  *pos += n;
  buf[*pos] = '\0';
}

// Writes one line "rscpe__error <rc> at <module>(<location>;<line>) "<text>" (<p1>,<p2>)" to the
// user trace. The module is measured up to 32 characters or up to a NUL, '#' or tab, because
// module_name may return a pointer into what rather than its buffer.
static void user_trace_line(int rc, int errmask, const char *what, int location, int line,
                            const char *text, const char *p1, int l1, const char *p2, int l2) {
  const char *mod = "?module?";
  int mlen = 8;
  char b9[9];
  if (what != nullptr) {
    mod = module_name(what, b9);
    mlen = 0;
    while (mlen < 32 && mod[mlen] != '\0' && mod[mlen] != '#' && mod[mlen] != '\t') ++mlen;
  }
  char buf[400];
  int n = snprintf(buf, sizeof buf - 1, "rscpe__error %ld at %.*s(%d;%d) \"%.100s\" (",
                   static_cast<long>(rc), mlen, mod, location, line,
                   text != nullptr ? text : "?text?");
  // Parameters go in at their given lengths as far as they fit; ")" always closes.
  const size_t cap = sizeof buf - 1;
  // cap is 399 and pos is held at 398 at most, so after the appends ')' lands at index 398 at most
  // and the NUL at 399, within the 400 bytes.
  size_t pos = n < 0 ? 0 : static_cast<size_t>(n);
  if (pos > cap - 1) pos = cap - 1;
  if (l1 > 0 && p1 != nullptr) append(buf, cap, &pos, p1, static_cast<size_t>(l1));
  append(buf, cap, &pos, ",", 1);
  if (l2 > 0 && p2 != nullptr) append(buf, cap, &pos, p2, static_cast<size_t>(l2));
  buf[pos++] = ')';
  buf[pos] = '\0';
  // Same test as the stop at the end of rscpe__error: for an error that will stop the process, the
  // flush hook is called before the line is written.
  if ((rc & errmask) == 0) rscpHook_rstrfn_flush_next();
  rscpHook_rstrw2usrU(0, kWhat, 2359, buf, -1);
}

// Raises the shared stop count, prints the whole record to stderr for the first 19 stops only, and
// writes the unlogged entries to the system log. It then calls the kuv_dext hook with the entry's
// message area, its three-digit message number as an integer and both parameters, and aborts. The
// first hook argument is 8 for code 256 and 10 otherwise.
static void stop_process(rscpErrInfo_t *rec, const rscpErrEntry_t *e) {
  int64_t aborts = __atomic_add_fetch(&rscpe_abortcnt, 1, __ATOMIC_RELAXED);
  // stdout is flushed first so its pending output precedes the abort.
  fflush(stdout);
  if (aborts <= 19) rscpep1_err_print1(rec, stderr);
  rscpep3_err_print3(rec);
  char area[21];
  int alen = rscp_strflen(e->msg_area, 20);
  memcpy(area, e->msg_area, alen);
  area[alen] = '\0';
  char no[4];
  memcpy(no, e->msg_no, 3);
  no[3] = '\0';
  rscpHook_kuv_dext(e->rc == 256 ? 8 : 10, area, static_cast<int>(strtol(no, nullptr, 10)), 0, 2,
                    e->param1, e->param1_len, e->param2, e->param2_len);
  abort();
}

// Records one error on the calling thread's record and returns rc unchanged. Without a pending
// append, the record starts over with this entry in slot 0; after rscpeas__append_source or an
// outer-layer entry, it is pushed on top. Any bit of rc inside errmask marks the error as
// expected; with none, the process stops after all tracing.
int rscpe__error(int rc, char source, int errmask, const char *what, int location, int line,
                 const char *text, const char *key, const char *param1, int param1_len,
                 const char *param2, int param2_len) {
  // Read first, before any call below can change errno; it is restored at exit, so recording
  // leaves the caller's errno as it was.
  int saved_errno = errno;
  rscpThreadMem_t *tm = rscpgtm__get_thread_mem();
  rscpErrInfo_t *rec = &tm->err;
  int64_t call_no = next_call_no();
  int slot;
  // The append flag is consumed, so only one entry is stacked per request.
  if (tm->append_next) {
    tm->append_next = 0;
    slot = take_slot(rec);
  } else {
    rec->count = 1;
    slot = 0;
  }
  rscpErrEntry_t *e = &rec->entry[slot];
  e->source = source;
  // The record keeps the first nonzero errno since its last clear.
  if (rec->os_errno == 0) rec->os_errno = saved_errno;
  // While CCC initialisation has not been done nicely, the record notes which function started it.
  if (h_ccc_init_nice == 0) memcpy(rec->impromptu_by, h_ccc_init_func, sizeof rec->impromptu_by);

  if (what == nullptr) {
    rscpuc_strfcpy(e->module, "?modul?", 8);
  } else {
    char b9[9];
    memcpy(e->module, module_name(what, b9), 8);
  }
  e->location = location;
  e->line = line;
  e->rc = rc;
  e->call_no = call_no;

  bool to_syslog = false;
  // Entries of source 'I' get no message area or number and are not sent to the system log here.
  if (source != 'I') {
    const rscpCodeRow_t *row = rscpe__code_row(rc);
    rscpuc_strfcpy(e->msg_area, "TS", 20);
    memcpy(e->msg_no, row->msg_no, 3);
    to_syslog = row->to_syslog != 0;
  }
  rscpuc_strfcpy(e->msg_key, key, 3);
  int l1 = given_len(param1, param1_len);
  int l2 = given_len(param2, param2_len);
  put_param(e->param1, &e->param1_len, param1, l1);
  put_param(e->param2, &e->param2_len, param2, l2);
  rscpuc_strfcpy(e->text, text != nullptr ? text : "?text?", RSCPE_TEXT_LEN);

  bool sql_entry = false;
  // When no slot holds an SQL entry, the record-wide SQL code and message are blanked, so printers
  // do not show SQL details left from an earlier error.
  for (const rscpErrEntry_t &x : rec->entry) sql_entry = sql_entry || x.source == 'Q';
  if (!sql_entry) {
    rec->sql_rc = 0;
    memset(rec->sql_msg, ' ', sizeof rec->sql_msg);
  }
  // Marked unlogged so the next rscpep3_err_print3 writes it.
  e->logged = 0;

  // Every trace and log output comes before the stop check, because stop_process does not return.
  if (h_rstr_to_stderr) {
    fputs("rscpe__error tracing:\n", stderr);
    rscpep1_err_print1(rec, stderr);
  }
  if ((rscpHook_rstrcusr() & 0xff) != 0)
    user_trace_line(rc, errmask, what, location, line, text, param1, l1, param2, l2);
  if (to_syslog) rscpep3_err_print3(rec);
  if (h_rscp_each_err_stderr) rscpep2_err_print2(rec, rscptf1__trace_function);
  if (h_rscp_each_err_trace && rscptf5__stack_trace != nullptr) {
    if (rscptf4__trace_file == nullptr) rscptf4__trace_file = stderr;
    rscptf5__stack_trace(rscptf4__trace_file);
  }
  // No bit of rc lies in errmask, so the caller did not expect this code.
  if ((rc & errmask) == 0) stop_process(rec, e);
  errno = saved_errno;
  return rc;
}

// Makes the next rscpe__error push onto the current record instead of starting over.
void rscpeas__append_source(void) { rscpgtm__get_thread_mem()->append_next = 1; }

// An entry of an outer layer: only its letter and call number are written.
static rscpErrInfo_t *start_source(char letter) {
  rscpThreadMem_t *tm = rscpgtm__get_thread_mem();
  rscpErrInfo_t *rec = &tm->err;
  int64_t call_no = next_call_no();
  int slot;
  // When appending, the flag stays set. Otherwise a new record starts with this entry and the flag
  // is set, so the error recorded next stacks on top: rscpefq__err_from_sql followed by
  // rscpe__error with source 'C' leaves entries Q then C.
  if (tm->append_next) {
    slot = take_slot(rec);
  } else {
    tm->append_next = 1;
    rec->count = 1;
    slot = 0;
  }
  rec->entry[slot].source = letter;
  rec->entry[slot].call_no = call_no;
  return rec;
}

void rscpeft__err_from_rtab(int code, unsigned char a, unsigned char b, const char *table,
                            const char *key) {
  rscpErrInfo_t *rec = start_source('T');
  rec->rtab_rc = code;
  rec->rtab_a = a;
  rec->rtab_b = b;
  rscpuc_strfcpy(rec->table_name, table, sizeof rec->table_name);
  // Table name and key go into the record-wide fields that the printers show for the 'T' entry.
  rscpuc_strfcpy(rec->db_key, key, sizeof rec->db_key);
}

void rscpefn__err_from_ntab(int code) { start_source('N')->ntab_rc = code; }

void rscpefs__err_from_rsql(int code) { start_source('S')->rsql_rc = code; }

void rscpefq__err_from_sql(int code, const char *msg, int msg_len) {
  rscpErrInfo_t *rec = start_source('Q');
  rec->sql_rc = code;
  int n = given_len(msg, msg_len);
  // Messages longer than the field are cut at its size.
  if (n > static_cast<int>(sizeof rec->sql_msg)) n = sizeof rec->sql_msg;
  rscpuc_strffcpy(rec->sql_msg, sizeof rec->sql_msg, msg, n);
  // Tabs and line ends become blanks so the message prints on one line.
  for (char &c : rec->sql_msg)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
}

void rscpeff__err_from_filesystem(int err, const char *path, int path_len) {
  rscpErrInfo_t *rec = start_source('F');
  // Overwrites any errno the record already held.
  rec->os_errno = err;
  const int width = sizeof rec->file_path;
  // A path with a positive length is copied at that length, capped at the field width; otherwise
  // it is treated as a C string.
  if (path != nullptr && path_len > 0)
    rscpuc_strffcpy(rec->file_path, width, path, path_len < width ? path_len : width);
  else
    rscpuc_strfcpy(rec->file_path, path, width);
}

// The calling thread's record, which each recording and clear on this thread changes.
rscpErrInfo_t *rscple_last_error(void) { return &rscpgtm__get_thread_mem()->err; }

// The oldest entry's code; 0 for an empty record, RSCPEINVAL for a null record.
int rscpeStartingErrorCode(const rscpErrInfo_t *rec) {
  if (rec == nullptr) return RSCPEINVAL;
  return rec->count > 0 ? rec->entry[0].rc : 0;
}

// The newest entry's code, taken from the slot newest_slot picks.
int rscpeFinalErrorCode(const rscpErrInfo_t *rec) {
  if (rec == nullptr) return RSCPEINVAL;
  int i = newest_slot(rec);
  return i < 0 ? 0 : rec->entry[i].rc;
}

// The field without trailing blanks, at most max characters; the number copied.
static int copy_trimmed(char *out, int max, const char *field, int width) {
  int n = rscp_strflen(field, width);
  // A null or zero-sized output copies nothing and returns 0.
  if (out == nullptr || max <= 0) return 0;
  if (n > max) n = max;
  memcpy(out, field, n);
  return n;
}

// Copies the newest entry's text without trailing blanks, at most outlen bytes and unterminated; 0
// when the record is empty.
int rscpeFinalErrorText(const rscpErrInfo_t *rec, char *out, int outlen) {
  int i = newest_slot(rec);
  return i < 0 ? 0 : copy_trimmed(out, outlen, rec->entry[i].text, RSCPE_TEXT_LEN);
}

// Same length rule as rscpeFinalErrorText, but the characters go through UcnToA7nSubst with '#' as
// the substitute.
int rscpeFinalErrorTextU8(const rscpErrInfo_t *rec, char *out, int outlen) {
  int i = newest_slot(rec);
  if (i < 0 || out == nullptr || outlen <= 0) return 0;
  int n = rscp_strflen(rec->entry[i].text, RSCPE_TEXT_LEN);
  if (n > outlen) n = outlen;
  UcnToA7nSubst(out, rec->entry[i].text, n, '#');
  return n;
}

// Both lengths are set, to 0 for an empty record; the return value is their sum.
int rscpeFinalErrorParams(const rscpErrInfo_t *rec, char *out1, int *len1, int max1, char *out2,
                          int *len2, int max2) {
  int i = newest_slot(rec);
  int n1 = 0, n2 = 0;
  if (i >= 0) {
    n1 = copy_trimmed(out1, max1, rec->entry[i].param1, RSCPE_PARAM_LEN);
    n2 = copy_trimmed(out2, max2, rec->entry[i].param2, RSCPE_PARAM_LEN);
  }
  if (len1 != nullptr) *len1 = n1;
  if (len2 != nullptr) *len2 = n2;
  return n1 + n2;
}

// The newest entry's module name, trimmed, and its location in *location (0 when the record is
// empty).
int rscpeFinalErrorProc(const rscpErrInfo_t *rec, char *out, int outlen, int *location) {
  int i = newest_slot(rec);
  if (location != nullptr) *location = i < 0 ? 0 : rec->entry[i].location;
  return i < 0 ? 0 : copy_trimmed(out, outlen, rec->entry[i].module, 8);
}

int rscpeFinalSqlCode(const rscpErrInfo_t *rec) { return rec == nullptr ? 0 : rec->sql_rc; }

int rscpeFinalSqlMsg(const rscpErrInfo_t *rec, char *out, int outlen) {
  return rec == nullptr ? 0 : copy_trimmed(out, outlen, rec->sql_msg, sizeof rec->sql_msg);
}

// Blanks the text fields and zeroes the codes and counts of the record and of its slots.
void rscpcei_clear_error_info(rscpErrInfo_t *rec) {
  if (rec == nullptr) return;
  // Every slot, so that no stale entry outlives the clear.
  for (int i = RSCPE_STACK - 1; i >= 0; --i) {
    rscpErrEntry_t *e = &rec->entry[i];
    e->source = ' ';
    e->rc = 0;
    e->line = 0;
    e->call_no = 0;
    e->logged = 0;
    e->param1_len = 0;
    e->param2_len = 0;
    memset(e->module, ' ', sizeof e->module);
    memset(e->msg_area, ' ', sizeof e->msg_area);
    memset(e->msg_no, ' ', sizeof e->msg_no);
    memset(e->msg_key, ' ', sizeof e->msg_key);
    memset(e->param1, ' ', sizeof e->param1);
    memset(e->param2, ' ', sizeof e->param2);
    memset(e->text, ' ', sizeof e->text);
  }
  rec->count = 0;
  rec->os_errno = 0;
  rec->rtab_rc = rec->rsql_rc = rec->ntab_rc = rec->sql_rc = 0;
  rec->rtab_a = rec->rtab_b = 0;
  memset(rec->spare, ' ', sizeof rec->spare);
  memset(rec->sql_msg, ' ', sizeof rec->sql_msg);
  memset(rec->table_name, ' ', sizeof rec->table_name);
  memset(rec->db_key, ' ', sizeof rec->db_key);
  memset(rec->file_path, ' ', sizeof rec->file_path);
  memset(rec->impromptu_by, ' ', sizeof rec->impromptu_by);
}

void rscpce_clear_error(void) { rscpcei_clear_error_info(&rscpgtm__get_thread_mem()->err); }

// Copies a saved record back over the calling thread's record. When saved is that record itself,
// nothing is copied, since memcpy must not get overlapping areas.
void rscproe__remember_old_error(const rscpErrInfo_t *saved) {
  if (saved == nullptr) return;
  rscpErrInfo_t *rec = &rscpgtm__get_thread_mem()->err;
  if (rec != saved) memcpy(rec, saved, sizeof *rec);
}

// Any style other than 2 selects 1.
void rscpsps__set_pri_style(int style) { h_rscpo_err_pri_style = style == 2 ? 2 : 1; }
int rscpgps__get_pri_style(void) { return h_rscpo_err_pri_style; }
// Only 1 turns call numbers on.
void rscpspwn__set_pri_w_no(int on) { h_rscpo_err_pri_w_no = on == 1; }
int rscpgpwn__get_pri_w_no(void) { return h_rscpo_err_pri_w_no; }
// Any nonzero value turns the switch on.
void rscpspwm__set_pri_w_me(int on) { h_rscpo_err_pri_w_me = on != 0; }
int rscpgpwm__get_pri_w_me(void) { return h_rscpo_err_pri_w_me; }

// Two switch bytes as a level 0..2; returns the previous level.
static int set_level(unsigned char *first, unsigned char *second, int level) {
  // First set and second clear give a previous level of 1. Level 1 then sets first and clears
  // second, level 2 and above set both, and 0 and below clear both.
  int prev = (*first != 0) + (*second != 0);
  *first = level >= 1;
  *second = level >= 2;
  return prev;
}

// Level 1 sets h_rscp_some_stderr; level 2 also sets h_rscp_verbose_stderr.
int rscpsv__set_verbose(int level) {
  return set_level(&h_rscp_some_stderr, &h_rscp_verbose_stderr, level);
}

// Level 1 echoes each error through trace function 1; level 2 also writes a stack trace when one
// is registered.
int rscpsv__set_err_trace(int level) {
  return set_level(&h_rscp_each_err_stderr, &h_rscp_each_err_trace, level);
}

// which 1 gives slot 1 with stderr as its default, 2 gives slot 2, and any other value gives slot
// 3. The last two default to writing nothing.
static rscpLineWriter_t *trace_slot(int which, rscpLineWriter_t *deflt) {
  *deflt = which == 1 ? rscpwes__write_err_stderr : rscpwen__write_err_nowhere;
  return which == 1 ? &rscptf1__trace_function
         : which == 2 ? &rscptf2__trace_function
                      : &rscptf3__trace_function;
}

rscpLineWriter_t rscpst_set_trace(rscpLineWriter_t writer, int which) {
  rscpLineWriter_t deflt;
  rscpLineWriter_t *slot = trace_slot(which, &deflt);
  // A null writer restores the slot's default; the previous writer is returned.
  rscpLineWriter_t prev = *slot;
  *slot = writer != nullptr ? writer : deflt;
  return prev;
}

rscpLineWriter_t rscpgt_get_trace(int which) {
  rscpLineWriter_t deflt;
  return *trace_slot(which, &deflt);
}

rscpStackTrace_t rscpsst_set_stack_trace(rscpStackTrace_t fn) {
  rscpStackTrace_t prev = rscptf5__stack_trace;
  rscptf5__stack_trace = fn;
  return prev;
}

FILE *rscpstf_set_trace_file(FILE *f) {
  FILE *prev = rscptf4__trace_file;
  rscptf4__trace_file = f;
  // With no previous file, stderr is reported, the file rscpe__error falls back to.
  return prev != nullptr ? prev : stderr;
}

FILE *rscpgtf_get_trace_file(void) { return rscptf4__trace_file; }

// Only the low byte of on is kept.
void rscpsrts_rstr_to_stderr(int on) { h_rstr_to_stderr = static_cast<unsigned char>(on); }
int rscpgrts_rstr_to_stderr(void) { return h_rstr_to_stderr; }

// Formats rc at least 5 wide into a per-thread buffer, valid until the next call on the thread: 32
// gives "   32" with length 5.
void rscpr2s__returncode_to_string(int rc, char **text, int *len) {
  static thread_local char buf[20];
  int n = snprintf(buf, sizeof buf, "%5ld", static_cast<long>(rc));
  if (text != nullptr) *text = buf;
  if (len != nullptr) *len = n;
}

void rscprti__rtab_info(int code, const char *text, char **out, int *len) {
  struct Buf {
    char text[340];
  };
  // When ThrHeapObject yields null, the caller gets an empty text of length 0.
  Buf *b = ThrHeapObject<Buf>();
  static char none[1];  // without memory: an empty text
  if (b == nullptr) {
    if (out != nullptr) *out = none;
    if (len != nullptr) *len = 0;
    return;
  }
  char *buf = b->text;
  const rscpErrInfo_t *rec = &rscpgtm__get_thread_mem()->err;
  // Builds "text&rtab_b&code&table&", with at most 30 characters of the table name. A truncated
  // result reports 339 as its length.
  int n = snprintf(buf, sizeof b->text, "%s&%d&%ld&%.*s&", text != nullptr ? text : "", rec->rtab_b,
                   static_cast<long>(code), 30, rec->table_name);
  if (n >= static_cast<int>(sizeof b->text)) n = sizeof b->text - 1;
  if (out != nullptr) *out = buf;
  if (len != nullptr) *len = n;
}

// Copies the message from the pointer strerror_r returns, cut at 90 characters, into a per-thread
// buffer valid until the next call on the thread.
const char *get_errno_text(int err) {
  static thread_local char buf[100];
  char tmp[128];
  snprintf(buf, sizeof buf, "%-.90s", strerror_r(err, tmp, sizeof tmp));
  return buf;
}
