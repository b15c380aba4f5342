// Printing an error record.
#include "krn/rscp/rscpeprt.h"

#include <stdarg.h>
#include <string.h>

#include "krn/rscp/rscphook.h"

namespace {

// The line function and its context, bundled so each formatting helper takes one argument and
// put() can forward both.
struct Out {
  rscpLineFn_t fn;
  void *ctx;
};

// vsnprintf reports the untruncated length, so n is cut to 99 to match what buf holds. A
// 150-character line reaches fn as its first 99 characters with n = 99, and a formatting failure
// (negative n) sends no line at all.
void vline(rscpLineFn_t fn, void *ctx, const char *fmt, va_list ap) {
  char buf[100];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof buf) - 1) n = sizeof buf - 1;
  fn(buf, n, ctx);
}

// The format attribute makes the compiler check each call's arguments against fmt. fmt is the
// second parameter, and the variable arguments start at the third.
__attribute__((format(printf, 2, 3))) void put(const Out &o, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vline(o.fn, o.ctx, fmt, ap);
  va_end(ap);
}

// A parameter column of the TSL01 lines.
struct Col {
  const char *label;
  int w;
  const char *text;
};

// A zero-length parameter becomes a blank three-character label and a one-blank text at width 1,
// so the fixed formats still line up. Otherwise the width is the length capped at RSCPE_PARAM_LEN,
// and the text is read only through that width as a precision.
Col column(const char *label, const char *field, unsigned char len) {
  if (len == 0) return {"   ", 1, " "};
  return {label, len < RSCPE_PARAM_LEN ? len : RSCPE_PARAM_LEN, field};
}

const char *errno_text(int err) { return err >= 1 ? get_errno_text(err) : " "; }

// Index of the newest entry: the count capped at the stack depth, minus one, so a count of 7 gives
// 4. An empty or negative count gives -1, and the callers' loops then do not run.
int last_index(const rscpErrInfo_t *rec) {
  if (rec->count <= 0) return -1;
  return (rec->count < RSCPE_STACK ? rec->count : RSCPE_STACK) - 1;
}

const char kSeparator[] = "|----------------------------------------------------------------------|";
const char kDashes40[] = "----------------------------------------";

// Entries of this layer itself ('C') get no source heading while the "with me" switch is off.
bool own_entry(const rscpErrEntry_t &e) { return !h_rscpo_err_pri_w_me && e.source == 'C'; }

// Every box line is 72 characters wide, frame bars included: 25 fixed characters plus both columns
// plus the fill. Both columns share one line while their widths add up to at most 46 (fill at
// least 1). Widths 20 and 26 give a fill of 1, while widths 30 and 20 move p4 onto a second line.
void box_tsl01(const Out &o, const rscpErrEntry_t &e) {
  Col c1 = column("p3:", e.param1, e.param1_len);
  Col c2 = column("p4:", e.param2, e.param2_len);
  if (c1.w + c2.w <= 46) {
    int fill = 47 - c1.w - c2.w;
    put(o, "| TSL01: %-3.3s  %-3s %-*.*s  %-3s %-*.*s%-*.*s|", e.msg_key, c1.label, c1.w, c1.w,
        c1.text, c2.label, c2.w, c2.w, c2.text, fill, fill, " ");
    return;
  }
  // p3 stands alone on the first line, padded to 53 characters, or cut at 53 when wider than 52.
  if (c1.w > 52)
    put(o, "| TSL01: %-3.3s  %-3s %.53s|", e.msg_key, c1.label, c1.text);
  else
    put(o, "| TSL01: %-3.3s  %-3s %-*.*s%-*.*s|", e.msg_key, c1.label, c1.w, c1.w, c1.text,
        53 - c1.w, 53 - c1.w, " ");
  // The continuation line's 13-character indent matches "| TSL01: xxx  ", so p4's label sits under
  // p3's.
  if (c2.w < 53)
    put(o, "|             %-3s %-*.*s%-*.*s|", c2.label, c2.w, c2.w, c2.text, 53 - c2.w, 53 - c2.w,
        " ");
  else
    put(o, "|             %-3s %.53s|", c2.label, c2.text);
}

// Entries below the newest get a separator above them, and an own entry shows at most its call
// number. A call number above 99999999 does not fit the 8-digit field beside the name, so the name
// line is printed without it and the number follows on its own line in 20 digits.
void box_header(const Out &o, const rscpErrEntry_t &e, bool newest) {
  if (!newest) put(o, "%s", kSeparator);
  long no = static_cast<long>(e.call_no);
  if (own_entry(e)) {
    if (h_rscpo_err_pri_w_no) put(o, "|                                                 %20ld |", no);
    return;
  }
  const char *name = rscpe__source_name(e.source);
  bool wide = h_rscpo_err_pri_w_no && e.call_no > 99999999;
  if (h_rscpo_err_pri_w_no && !wide) {
    if (newest)
      put(o, "| Error from: %47.47s %8ld |", name, no);
    else
      put(o, "| Error propagation from: %35.35s %8ld |", name, no);
    return;
  }
  if (newest)
    put(o, "| Error from: %47.47s          |", name);
  else
    put(o, "| Error propagation from: %35.35s          |", name);
  if (wide) put(o, "|                                                 %20ld |", no);
}

void box_body(const Out &o, const rscpErrInfo_t *rec, const rscpErrEntry_t &e, bool *sql_shown,
              bool *os_shown) {
  switch (e.source) {
  case 'C':
  case 'E':
  case 'P':
  case 'I':
  case 'O': {
    bool named = e.source != 'I' && e.source != 'O';
    put(o, "| code:%5d  %-51.51s      |", e.rc, named ? rscpe__code_row(e.rc)->text : " ");
    put(o, "| %-68.68s |", e.text);
    put(o, "| module: %-8.8s no:%5d line:%6d                    T100: %-2.2s%-3.3s |", e.module,
        e.location, e.line, e.msg_area, e.msg_no);
    box_tsl01(o, e);
    break;
  }
  case 'F':
    put(o, "| %-68.68s |", rec->file_path);
    put(o, "| errno%6d  %-55.55s |", rec->os_errno, errno_text(rec->os_errno));
    *os_shown = true;
    break;
  case 'N':
    put(o, "| NTAB error  %6d                                                   |", rec->ntab_rc);
    break;
  case 'Q':
    put(o, "| SQL error  %6d                                                    |", rec->sql_rc);
    put(o, "| %-68.68s |", rec->sql_msg);
    *sql_shown = true;
    break;
  case 'S':
    put(o, "| RSQL error  %6d                                                   |", rec->rsql_rc);
    break;
  case 'T':
    put(o, "| RTAB error  %6d                                                   |", rec->rtab_rc);
    put(o, "| table       %-*.*s %-*.*s|", 30, 30, rec->table_name, 26, 26, " ");
    put(o, "| db key      %-30.30s                           |", rec->db_key);
    break;
  default:
    break;
  }
}

// The loop runs from the newest entry down to the oldest, so the box reads from the final error
// back to its origin. The SQL, OS and impromptu trailers come after all entries.
void print_box(const Out &o, const rscpErrInfo_t *rec) {
  put(o, "%s", ".------------------------------============----------------------------.");
  put(o, "%s", "|                              RSCP - Error                            |");
  bool sql_shown = false, os_shown = false;
  int last = last_index(rec);
  for (int i = last; i >= 0; --i) {
    box_header(o, rec->entry[i], i == last);
    box_body(o, rec, rec->entry[i], &sql_shown, &os_shown);
  }
  if (rec->sql_rc != 0 && !sql_shown) {
    put(o, "%s", kSeparator);
    put(o, "%s", "| Some SQL information, which may or may not belong to this error:     |");
    put(o, "| SQL error code  %6d                                               |", rec->sql_rc);
    put(o, "| %-68.68s |", rec->sql_msg);
  }
  if (rec->os_errno != 0 && !os_shown) {
    put(o, "%s", kSeparator);
    put(o, "%s", "| Some OS information, which may or may not belong to this error:      |");
    put(o, "| errno%6d  %-55.55s |", rec->os_errno, errno_text(rec->os_errno));
  }
  if (rec->impromptu_by[0] != ' ') {
    put(o, "%s", kSeparator);
    put(o, "| Impromptu CCC initialization by %-30.30s       |", rec->impromptu_by);
  }
  put(o, "%s", "`----------------------------------------------------------------------'");
}

// With call numbers on, the number is right-aligned in 20 columns and every blank then becomes a
// dash, so the line stays a 40-character rule. Call 42 gives 37 dashes, "42" and a closing dash.
// The result goes to the line function directly, bypassing put.
void list_separator(const Out &o, const rscpErrEntry_t &e) {
  if (!h_rscpo_err_pri_w_no) {
    put(o, "%s", kDashes40);
    return;
  }
  char buf[100];
  int n = snprintf(buf, sizeof buf, "------------------ %20ld-", static_cast<long>(e.call_no));
  if (n > static_cast<int>(sizeof buf) - 1) n = sizeof buf - 1;
  for (int i = 0; i < n; ++i)
    if (buf[i] == ' ') buf[i] = '-';
  o.fn(buf, n, o.ctx);
}

void list_module_tsl01(const Out &o, const rscpErrEntry_t &e) {
  put(o, "module: %-8.8s location:%5d line:%6d", e.module, e.location, e.line);
  Col c1 = column("p3:", e.param1, e.param1_len);
  Col c2 = column("p4:", e.param2, e.param2_len);
  put(o, "TSL01: %-3.3s  %-3s %-*.*s  %-3s %-*.*s", e.msg_key, c1.label, c1.w, c1.w, c1.text,
      c2.label, c2.w, c2.w, c2.text);
}

// Unlike the box, the list runs oldest first. The first scan finds whether any entry will print
// the SQL or file details itself, so the "maybe not related" lines appear only when none does.
// Here they come before the entries.
void print_list(const Out &o, const rscpErrInfo_t *rec) {
  int last = last_index(rec);
  bool any_q = false, any_f = false;
  for (int i = 0; i <= last; ++i) {
    any_q = any_q || rec->entry[i].source == 'Q';
    any_f = any_f || rec->entry[i].source == 'F';
  }
  if (rec->impromptu_by[0] != ' ') {
    put(o, "%s", kDashes40);
    put(o, "Impromptu CCC initialization by %-.30s", rec->impromptu_by);
  }
  if (rec->os_errno != 0 && !any_f) {
    put(o, "%s", kDashes40);
    put(o, "from: OS: (maybe not related) errno: %d  %s", rec->os_errno, errno_text(rec->os_errno));
  }
  if (rec->sql_rc != 0 && !any_q) {
    put(o, "%s", kDashes40);
    put(o, "from DB: (maybe not related) SQL error code  %6d  %-68.68s", rec->sql_rc, rec->sql_msg);
  }
  for (int i = 0; i <= last; ++i) {
    const rscpErrEntry_t &e = rec->entry[i];
    list_separator(o, e);
    // Only the newest entry is headed "from:"; each earlier one is headed "propagated from:".
    if (!own_entry(e))
      put(o, i < last ? "propagated from: %s" : "from: %s", rscpe__source_name(e.source));
    switch (e.source) {
    case 'C':
    case 'E':
    case 'P':
      put(o, "code:%5d  %-13.13s", e.rc, rscpe__code_row(e.rc)->text);
      put(o, "%-.*s", RSCPE_TEXT_LEN, e.text);
      list_module_tsl01(o, e);
      break;
    case 'I':
    case 'O':
      put(o, "code: %d", e.rc);
      // The text is cut at 68 characters and padded to 80.
      put(o, "%-80.68s", e.text);
      list_module_tsl01(o, e);
      break;
    case 'F':
      put(o, "%-.*s", static_cast<int>(sizeof rec->file_path), rec->file_path);
      put(o, "errno: %d  %s", rec->os_errno, errno_text(rec->os_errno));
      break;
    case 'N':
      put(o, "NTAB error  %6d", rec->ntab_rc);
      break;
    case 'Q':
      put(o, "SQL error  %6d", rec->sql_rc);
      put(o, "%-68.68s", rec->sql_msg);
      break;
    case 'S':
      put(o, "RSQL error  %6d", rec->rsql_rc);
      break;
    case 'T':
      put(o, "RTAB error  %6d", rec->rtab_rc);
      put(o, "table %-*.*s", 30, 30, rec->table_name);
      put(o, "db key %-30.30s", rec->db_key);
      break;
    default:
      break;
    }
  }
  put(o, "%s", "---------------------------------------.");
}

// rscpLineWriter_t carries no context, so the target file of rscpep1_err_print1 reaches
// write_err_prot through this variable. Being thread_local, it keeps concurrent prints on
// different threads from swapping files.
thread_local FILE *h_write_err_prot_file = nullptr;

void write_err_prot(const char *text, int len) {
  // When unset, output falls back to stderr.
  FILE *f = h_write_err_prot_file != nullptr ? h_write_err_prot_file : stderr;
  fprintf(f, "%*.*s\n", len, len, text);
}

} // namespace

void rscpep__line(rscpLineFn_t linefn, void *ctx, const char *fmt, ...) {
  if (linefn == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vline(linefn, ctx, fmt, ap);
  va_end(ap);
}

// The writer travels through the void* context and is cast back here; a null writer drops the
// line.
void rscpep2_line_using_proc_wrapper(const char *text, int len, void *writer) {
  if (writer != nullptr) reinterpret_cast<rscpLineWriter_t>(writer)(text, len);
}

void rscpep4_err_print4(const rscpErrInfo_t *rec, rscpLineFn_t linefn, void *ctx) {
  if (rec == nullptr || linefn == nullptr) return;
  Out o{linefn, ctx};
  // Style 2 gives the plain list; any other value gives the box.
  if (h_rscpo_err_pri_style == 2)
    print_list(o, rec);
  else
    print_box(o, rec);
}

void rscpep2_err_print2(const rscpErrInfo_t *rec, rscpLineWriter_t writer) {
  if (writer == nullptr) return;
  rscpep4_err_print4(rec, rscpep2_line_using_proc_wrapper, reinterpret_cast<void *>(writer));
}

void rscpep1_err_print1(const rscpErrInfo_t *rec, FILE *f) {
  if (f == nullptr) return;
  // Set before the first line so every line of this print goes to f, the leading blank one
  // included. It stays set after the call.
  h_write_err_prot_file = f;
  write_err_prot(" ", 1);
  rscpep2_err_print2(rec, write_err_prot);
  fflush(f);
}

// Style 2 walks from the newest entry (index last - k); any other style walks from the oldest.
// Each entry gives its text at the full blank-padded RSCPE_TEXT_LEN, each non-empty parameter up
// to 64 characters, and an "at" line with module, location and line.
void rscpep4s_err_print4_short(const rscpErrInfo_t *rec, rscpLineFn_t linefn, void *ctx) {
  if (rec == nullptr || linefn == nullptr) return;
  Out o{linefn, ctx};
  int last = last_index(rec);
  bool plain = h_rscpo_err_pri_style == 2;
  for (int k = 0; k <= last; ++k) {
    const rscpErrEntry_t &e = rec->entry[plain ? last - k : k];
    linefn(e.text, RSCPE_TEXT_LEN, ctx);
    if (e.param1_len != 0) linefn(e.param1, e.param1_len < 64 ? e.param1_len : 64, ctx);
    if (e.param2_len != 0) linefn(e.param2, e.param2_len < 64 ? e.param2_len : 64, ctx);
    put(o, plain ? "  at %-*.*s location=%d line=%d" : "  at %-*.*s locat=%d line=%d", 8, 8,
        e.module, e.location, e.line);
  }
}

void rscpep2s_err_print2_short(const rscpErrInfo_t *rec, rscpLineWriter_t writer) {
  if (writer == nullptr) return;
  rscpep4s_err_print4_short(rec, rscpep2_line_using_proc_wrapper, reinterpret_cast<void *>(writer));
}

// Entries with logged set are skipped, and each visited entry is marked logged afterwards,
// including sources that write nothing here. Calling again after further recordings therefore logs
// only the new ones.
void rscpep3_err_print3(rscpErrInfo_t *rec) {
  if (rec == nullptr) return;
  int last = last_index(rec);
  for (int i = 0; i <= last; ++i) {
    rscpErrEntry_t &e = rec->entry[i];
    if (e.logged) continue;
    switch (e.source) {
    case 'C':
    case 'E':
    case 'I':
    case 'O':
    case 'P': {
      // Builds a 64-byte block without NUL. Parameters 1 and 2 are packed into columns 0..52,
      // parameter 2 getting what parameter 1 leaves: lengths 40 and 20 give 40 and 13. The module
      // goes in 53..60 and the location, right-aligned, in 61..63.
      char block[64];
      memset(block, ' ', sizeof block);
      int n1 = e.param1_len < 53 ? e.param1_len : 53;
      memcpy(block, e.param1, n1);
      int n2 = e.param2_len < 53 - n1 ? e.param2_len : 53 - n1;
      memcpy(block + n1, e.param2, n2);
      memcpy(block + 53, e.module, 8);
      char loc[16];
      snprintf(loc, sizeof loc, "%*d", 3, e.location);
      memcpy(block + 61, loc, 3);
      rscpHook_rslgwri2('k', e.msg_key, block);
      break;
    }
    case 'F':
      // A path beginning with a blank counts as none; otherwise it is passed with trailing blanks
      // trimmed.
      if (rec->file_path[0] != ' ')
        rscpHook_rslgw1param(rec->file_path, rscp_strflen(rec->file_path, sizeof rec->file_path),
                             rec->file_path);
      break;
    case 'T':
      // A key whose first three characters are blanks counts as none.
      if (memcmp(rec->db_key, "   ", 3) != 0) {
        rscpSyslogParam_t p = {rscp_strflen(rec->db_key, sizeof rec->db_key), rec->db_key};
        rscpHook_rslgwparams(1, &p);
      }
      break;
    default:
      break;
    }
    e.logged = 1;
  }
}
