// CPI-C trace control (level, stream "CPICTRC<pid>", size limit with
// rotation to ".old", remembered program arguments), the error information
// calls for programs, the partner's error text and the logon record.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "flat/kuvdefs.h"

typedef void *CTRC_HDL;

#define CPIC_LOGON_LEN 75
#define CPIC_CERR_BUF_LEN 256
#define CPIC_TRACE_NAME_LEN 256
#define CPIC_TRACE_PATH_LEN 1024

KUV_BEGIN_C

// ---- error information -------------------------------------------------------
KUV_API const char *KUV_CMPERR(void);
KUV_API const char *KUV_CMPERRL(char language);
KUV_API int KUV_CMGERRL(int level, const char **component, const char **version, const char **module,
                        const char **line, const char **error, int *rc, const char **detail,
                        const char **syscall, const char **err_no, const char **location, const char **time,
                        const char **release, const char **errno_text, const char **counter);
KUV_API int KUV_CMGERR(const char **component, const char **version, const char **module, const char **line,
                       const char **error, int *rc, const char **detail, const char **syscall,
                       const char **err_no, const char **location, const char **time, const char **release,
                       const char **errno_text, const char **counter);
KUV_API int KUV_CMERRNO(int *rc);
KUV_API int KUV_CMRSTERRNO(void);
// The text of a partner's error message ("FREE" in EBCDIC, 8 header bytes,
// EBCDIC text), at most CPIC_CERR_BUF_LEN bytes of it, not terminated; its
// length through *length. Null for anything else. One buffer for the process.
KUV_API const char *KUV_CMCERR(const char *data, int *length);
// The 75-byte EBCDIC logon record, in the caller's buffer or the thread's own.
KUV_API char *KUV_CMLOGON(char *buffer, int *length, const char *text1, const char *text2, char char1,
                          const char *text3, const char *text4, const char *text5, char char2, const char *text6,
                          const char *text7, int *rc);
KUV_API char *KUV_CMLOGON2(char *buffer, int *length, const char *text1, const char *text2, char char1,
                           const char *text3, const char *text4, const char *text5, char char2,
                           const char *text6, const char *text7, int *rc);
KUV_API int KUV_CMINIT(void);
int CpicTrcProcExit(void);
// Frees the calling thread's logon buffer (or the one given).
void CpicTrcFree(void *buffer);

// ---- trace control -------------------------------------------------------------
KUV_API int KUV_CMTRACE(int level, const char *file);
KUV_API int KUV_CMCHANGETRACELEVEL(int level);
KUV_API int KUV_CMCHANGETRACEFILE(const char *name);
KUV_API int KUV_CMCLOSETRACEFILE(const char *caller);
KUV_API int KUV_CMGETTRACE(int *level);
KUV_API int KUV_CMGETTRACEPTR(FILE **stream);
KUV_API int KUV_CMSETTRACEPTR(FILE *stream, const char *caller, int level);
KUV_API int KUV_CMSetTraceFileSize(int megabytes);
KUV_API int CMDontInitTrace(void);
KUV_API int CMSetTimeout(const int *timeout);
KUV_API int KUV_CMACCP(char **argv);

void CpicTrcInit(int from_env, int use_level, int level, int stop, const char *caller);
FILE *CpicTrcOpen(const char *name, const char *caller);
void CpicTrcClose(const char *new_name, const char *caller);
int STIChangeTraceAll(void);
int STIChangeTraceLevelAll(void);
int STIChangeTraceFileAll(void);
char *StSearchPar(const char *prefix, int index);
int CpicGetTraceLevel(void);
char *CMGetDest(char **argv);
int StrCopy(char *dst, const char *src, int n);
// The size hook of the trace writer: keeps the full file as ".old" and
// starts a new one under the same name.
int CpicFileSizeHook(CTRC_HDL handle, int64_t size);

extern char **st_arg_ptr;
extern char cpic_trace_file[CPIC_TRACE_NAME_LEN];
extern int init_trace;
extern int cpic_trace_file_size;
extern int trace_file_size_initialized;

// Trace lines of the CPI-C layer into its stream, at the given level or above.
void CpicTrc(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void CpicTrcErr(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// An error line into the given stream (none: nothing), under the trace lock.
void CpicTrcErrTo(FILE *stream, const char *file, int line, const char *fmt, va_list ap);

// Forgets the whole trace state (tests and process detach).
void CpicTrcReset(void);

KUV_END_C
