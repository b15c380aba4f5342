// Error recording of the code page layer: return codes, the per-thread error
// stack, the process-wide print and trace switches, the trace writers, the
// accessors of the final error, and the module and revision of a source
// identification string ("@(#) $Id: <path>#<revision> $ <free text>").
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "flat/kuvdefs.h"

// Return codes: 0 or exactly one of these bits.
#define RSCPEINTERN 1
#define RSCPEIO 8
#define RSCPEINVAL 16
#ifndef RSCPETOOLONG
#define RSCPETOOLONG 32
#endif
#define RSCPECALL 64
#define RSCPENOOBJ 128
#define RSCPEBUSY 256
#ifndef RSCPEUNIQ
#define RSCPEUNIQ 512
#endif
#ifndef RSCPENOCONV
#define RSCPENOCONV 2048
#endif
#define RSCPEBADO 4096
#define RSCPEODATA 8192
#define RSCPEROLLBACK 16384

// Entries kept per stack; later ones overwrite the last slot.
#define RSCPE_STACK 5
#define RSCPE_TEXT_LEN 68
#define RSCPE_PARAM_LEN 64
#define RSCPE_CODE_TEXT_LEN 51

// One entry; every text field is blank-padded and not NUL-terminated.
typedef struct rscpErrEntry_t {
  char source;         // layer letter (C, I, E, P, T, N, S, Q, F, O)
  int rc;
  char module[8];
  int location;        // spot within the module
  int line;
  char msg_area[20];   // "TS"
  char msg_no[3];
  char msg_key[3];
  char param1[RSCPE_PARAM_LEN];
  unsigned char param1_len;
  char param2[RSCPE_PARAM_LEN];
  unsigned char param2_len;
  char text[RSCPE_TEXT_LEN];
  unsigned char logged;  // already written to the system log
  int64_t call_no;
} rscpErrEntry_t;

// A thread's error record: the stack of one logical error (entry 0 is the
// origin) and side information that survives new stacks until a clear.
typedef struct rscpErrInfo_t {
  int16_t count;  // entries recorded since the stack began; may exceed 5
  rscpErrEntry_t entry[RSCPE_STACK];
  int os_errno;
  char spare[12];
  int rtab_rc;
  int rsql_rc;
  int ntab_rc;
  int sql_rc;
  char sql_msg[68];
  unsigned char rtab_b;
  unsigned char rtab_a;
  char table_name[30];
  char db_key[30];
  char file_path[72];
  char impromptu_by[30];
} rscpErrInfo_t;

// A line writer: text (not NUL-terminated) and its length.
typedef void (*rscpLineWriter_t)(const char *text, int len);
// A stack dump writer.
typedef void (*rscpStackTrace_t)(FILE *f);

KUV_BEGIN_C

// Row of the code table: 51-character text, 3-digit message number and
// whether a recording also goes to the system log. Unknown codes give the
// end row (blanks, no system log).
typedef struct rscpCodeRow_t {
  int rc;
  const char *text;
  const char *msg_no;
  int to_syslog;
} rscpCodeRow_t;
const rscpCodeRow_t *rscpe__code_row(int rc);
// The 35-character name of a source letter, or "stranger".
const char *rscpe__source_name(char source);

// Process-wide state.
extern int64_t rscpe_callcnt;
extern int64_t rscpe_abortcnt;
extern int h_rscpo_err_pri_style;
extern int h_rscpo_err_pri_w_no;
extern int h_rscpo_err_pri_w_me;
extern unsigned char h_rscp_some_stderr;
extern unsigned char h_rscp_verbose_stderr;
extern unsigned char h_rscp_each_err_stderr;
extern unsigned char h_rscp_each_err_trace;
extern unsigned char h_rstr_to_stderr;
extern rscpLineWriter_t rscptf1__trace_function;
extern rscpLineWriter_t rscptf2__trace_function;
extern rscpLineWriter_t rscptf3__trace_function;
extern FILE *rscptf4__trace_file;
extern rscpStackTrace_t rscptf5__stack_trace;

// Default writers: standard error ("%*.*s\n") and nowhere.
void rscpwes__write_err_stderr(const char *text, int len);
void rscpwen__write_err_nowhere(const char *text, int len);

// Records one failure in the calling thread's record. Returns rc when
// rc & errmask is non-zero; otherwise prints the record, writes the system
// log, calls the termination hook and aborts. A parameter length of -1 takes
// the NUL-terminated parameter whole; 0 means none (the pointer may be null).
KUV_API int rscpe__error(int rc, char source, int errmask, const char *what, int location, int line,
                         const char *text, const char *key, const char *param1, int param1_len,
                         const char *param2, int param2_len);
// The next recording stacks on the current entries.
void rscpeas__append_source(void);

// Entries of outer layers; each leaves the stack open for the layer's own entry.
void rscpeft__err_from_rtab(int code, unsigned char a, unsigned char b, const char *table,
                            const char *key);
void rscpefn__err_from_ntab(int code);
void rscpefs__err_from_rsql(int code);
void rscpefq__err_from_sql(int code, const char *msg, int msg_len);
void rscpeff__err_from_filesystem(int err, const char *path, int path_len);

// Reading the record. A record without entries gives 0 or nothing.
KUV_API rscpErrInfo_t *rscple_last_error(void);
int rscpeStartingErrorCode(const rscpErrInfo_t *rec);
int rscpeFinalErrorCode(const rscpErrInfo_t *rec);
KUV_API int rscpeFinalErrorText(const rscpErrInfo_t *rec, char *out, int outlen);
KUV_API int rscpeFinalErrorTextU8(const rscpErrInfo_t *rec, char *out, int outlen);
KUV_API int rscpeFinalErrorParams(const rscpErrInfo_t *rec, char *out1, int *len1, int max1,
                                  char *out2, int *len2, int max2);
// The newest entry's module name (no trailing blanks) and location.
KUV_API int rscpeFinalErrorProc(const rscpErrInfo_t *rec, char *out, int outlen, int *location);
int rscpeFinalSqlCode(const rscpErrInfo_t *rec);
int rscpeFinalSqlMsg(const rscpErrInfo_t *rec, char *out, int outlen);

// Clearing and restoring.
void rscpcei_clear_error_info(rscpErrInfo_t *rec);
KUV_API void rscpce_clear_error(void);
void rscproe__remember_old_error(const rscpErrInfo_t *saved);

// Switches and writers.
void rscpsps__set_pri_style(int style);
int rscpgps__get_pri_style(void);
void rscpspwn__set_pri_w_no(int on);
int rscpgpwn__get_pri_w_no(void);
void rscpspwm__set_pri_w_me(int on);
int rscpgpwm__get_pri_w_me(void);
KUV_API int rscpsv__set_verbose(int level);
int rscpsv__set_err_trace(int level);
// which 1: error trace, 2: warning trace, else the third; null restores
// that slot's default. Returns the previous writer.
KUV_API rscpLineWriter_t rscpst_set_trace(rscpLineWriter_t writer, int which);
KUV_API rscpLineWriter_t rscpgt_get_trace(int which);
rscpStackTrace_t rscpsst_set_stack_trace(rscpStackTrace_t fn);
FILE *rscpstf_set_trace_file(FILE *f);
FILE *rscpgtf_get_trace_file(void);
KUV_API void rscpsrts_rstr_to_stderr(int on);
KUV_API int rscpgrts_rstr_to_stderr(void);

// Text functions. Results in static buffers are per thread and overwritten
// by the thread's next call.
int rscp_strflen(const char *field, int width);
void rscpr2s__returncode_to_string(int rc, char **text, int *len);
void rscprti__rtab_info(int code, const char *text, char **out, int *len);
const char *get_errno_text(int err);
const char *myModulnameFromWhatstring(const char *what);
const char *rscpwfp__what_from_perforce(const char *what);
const char *rscpvfp__version_from_perforce(const char *what);

KUV_END_C
