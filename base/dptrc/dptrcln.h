// Trace line writers and time stamps. Callers test the level and hold the
// trace lock (DpLock); the writers share one line buffer.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "flat/kuvdefs.h"

typedef void *CTRC_HDL;

// Flags of a write.
#define DPTRC_F_TIME 0x1
#define DPTRC_F_THREAD 0x2
#define DPTRC_F_WARN 0x4
// Format encodings: 7-bit ASCII, native.
#define DPTRC_ENC_A7 1
#define DPTRC_ENC_NATIVE 2

#define DPTRC_LINE_SIZE 8192
#define DPTRC_MAX_FMT 1024
#define DPTRC_MAX_LINES_BETWEEN_TIMESTAMPS 40

// Size hook: called under the trace lock when the file grew past the limit.
typedef int (*DPTRC_FILE_SIZE_HOOK)(CTRC_HDL handle, int64_t size);
// Context hook of error lines: hook(1, buffer, &length) with length 511 on
// entry; 0 and the context's length, or a failure code.
typedef int (*DPTRC_CONTEXT_HOOK)(int option, char *buffer, int *length);

#define DPTRC_PRINTF(f, a) __attribute__((format(printf, f, a)))

KUV_BEGIN_C

extern int max_lines_between_timestamps;
extern int newline_written;
extern char last_compid;
extern int64_t ctrc_max_file_size;
extern DPTRC_FILE_SIZE_HOOK ctrc_file_size_hook;
extern int in_file_size_hook;
extern int dpTrcFileSwitchAllowed;
extern int dpTrcPrintThreadId;
extern char dpTrcTag[32];
extern int dpTrcTagLen;
extern DPTRC_CONTEXT_HOOK contextinfo_hook_func;
extern void *contextinfo_hook_ctx;

// Ordinary lines.
KUV_API int DpTrc(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
KUV_API int DpTrcVar(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
int DpTrcNoThr(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpTrcNoThrVar(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
KUV_API int DpTrcA7(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpTrcVarA7(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
int DpTrcA7Fmt(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
int DpTrcNoThrA7(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpTrcNoThrVarA7(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
int DpTrcNoTi(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpTrcNoTiVar(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
KUV_API int DpTrcNoTiNoThr(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpTrcNoTiNoThrVar(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
int DpTrcNoTiA7(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpTrcNoTiVarA7(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
int DpTrcNoTiNoThrA7(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpTrcNoTiNoThrVarA7(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);

// Error and warning lines: "*** ERROR => text [file line]".
KUV_API int DpTrcErr(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
KUV_API int DpTrcErrVar(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
int DpTrcErrNoThr(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
KUV_API int DpTrcErrA7(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
KUV_API int DpTrcErrVarA7(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
int DpTrcErrNoThrA7(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
KUV_API int DpTrcWarn(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
KUV_API int DpTrcWarnVar(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
int DpTrcWarnNoThr(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpTrcWarnNoThrVar(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
KUV_API int DpTrcWarnA7(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
KUV_API int DpTrcWarnVarA7(CTRC_HDL h, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);
int DpTrcWarnNoThrA7(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);

// An error or warning line located at file and line, as every layer writes
// one: nothing below trace level 1, else under the trace lock at entry
// level 1 (so that thread levels let it through like any error line).
void DpTrcErrAt(CTRC_HDL h, const char *file, int line, const char *fmt, ...) DPTRC_PRINTF(4, 5);
void DpTrcErrAtVar(CTRC_HDL h, const char *file, int line, const char *fmt, va_list ap) DPTRC_PRINTF(4, 0);
void DpTrcWarnAt(CTRC_HDL h, const char *file, int line, const char *fmt, ...) DPTRC_PRINTF(4, 5);
void DpTrcWarnAtVar(CTRC_HDL h, const char *file, int line, const char *fmt, va_list ap) DPTRC_PRINTF(4, 0);

// System-error lines: the text, then "(errno: its text)" and the location.
int DpSysErr(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpSysErrNoThr(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpSysErrA7(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpSysErrNoThrA7(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);

// Time stamps.
int DpTrcTime(CTRC_HDL h);
int DpTrcTimeNoThr(CTRC_HDL h);
void CTrcSetMaxLinesBetweenTimestamps(int n);
void CTrcResetMaxLinesBetweenTimestamps(void);
// Forget the last time stamp so that the next line gets one.
void CTrcIResetTimeStamp(void);

void perrno(CTRC_HDL h);

// Log lines: "***LOG id=> text [file line]".
KUV_API int DpELog(const char *id, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpELogFun(const char *id, const char *word1, const char *word2, const char *fmt, ...)
    DPTRC_PRINTF(4, 5);
int DpELogErr(CTRC_HDL h, const char *id, const char *fmt, ...) DPTRC_PRINTF(3, 4);
char *DpCompSpace(char *text);
// Log text: formatted into DPTRC_LOG_TEXT_SIZE bytes that start as blanks.
#define DPTRC_LOG_TEXT_SIZE 100
void DpTrcILogText(char *buf, const char *fmt, va_list ap) DPTRC_PRINTF(2, 0);

// Format without writing: the formatting status (0, -1 failed, -2 cut).
int RstrTrc(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int RstrTrcA7(CTRC_HDL h, const char *fmt, ...) DPTRC_PRINTF(2, 3);
int DpTrcVSprintf(char *buf, int size, int *length, const char *fmt, va_list ap) DPTRC_PRINTF(4, 0);
int DpTrcVSprintfU(char *buf, int size, int *length, const char *fmt, va_list ap) DPTRC_PRINTF(4, 0);
// vsnprintf into room bytes, the common directives composed without printf.
int DpTrcIFormat(char *buf, int room, const char *fmt, va_list ap) DPTRC_PRINTF(3, 0);
// memcpy of short pieces (apart from each other) without a call: the line
// writers run right after a write system call, out of cold caches.
static inline void DpTrcICopy(char *dst, const char *src, size_t n) {
  if (n > 32) {
    memcpy(dst, src, n);
  } else if (n >= 16) {
    __builtin_memcpy(dst, src, 16);
    __builtin_memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    __builtin_memcpy(dst, src, 8);
    __builtin_memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    __builtin_memcpy(dst, src, 4);
    __builtin_memcpy(dst + n - 4, src + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; i++)
      dst[i] = src[i];
  }
}

// File size limit.
int DpTrcSetFileSizeHook(int64_t size, DPTRC_FILE_SIZE_HOOK hook);
int64_t DpTrcGetFileSize(void);
int DpTrcRmFileSizeHook(void);

// Settings read by the writers.
int CTrcSetTag(const char *text);
void CTrcClearTag(void);
void CTrcSetPrintThreadId(int on);
void CTrcSetFileSwitchAllowed(int on);
int CTrcSetContextInfoHook(DPTRC_CONTEXT_HOOK hook, void *context, int option);

KUV_END_C

#include "base/dptrc/dptrcpat.h"
