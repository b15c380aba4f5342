// Process trace: levels, the trace lock, the saved error location, trace
// handles, trace files with their banner, and the table of trace components.
//
// Tracing, as every layer does it:
//   if (ct_level >= 2) { DpLock(); DpTrc(tf, "..."); DpUnlock(); }
//   if (ct_level >= 1) { DpLock(); EntLev = 1; CTrcSaveLocation(__FILE__, __LINE__);
//                        DpTrcErr(tf, "..."); EntLev = 2; DpUnlock(); }
// The second form is DpTrcErrAt(tf, __FILE__, __LINE__, "...") (dptrcln.h).
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include "flat/kuvdefs.h"

// A trace handle: null (standard error), a component handle (an entry of the
// component table) or a stream written to directly, such as tf.
typedef void *CTRC_HDL;

#define CTRC_MAX_COMPS 2000
#define CTRC_SAVLOC_LEN 32
#define CTRC_RELEASE "749"

// Selectors of CTrcSetParam / CTrcGetParam.
#define CTP_TRCLEVEL 0x10000000
#define CTP_FILEPTR 0x10000001
#define CTP_HOOKFUNC 0x10000002

// Called with a component's effective level when its level changes.
typedef void (*CTRC_HOOK)(int level);
// Output method replacing files: every write goes to it.
typedef int (*CTRC_OUTPUT_FUNC)(const char *text, int length, void *context);

// A thread's trace record, created on its first component write.
typedef struct CTRC_THR_ADM {
  FILE *fp;                    // the thread's own trace file, or null
  int level;                   // the thread's own level
  time_t last_worldtime;       // last time stamp, seconds; -1: the global memory applies
  struct timeval last_timeval; // last fine time stamp; tv_sec -1: the global memory applies
} CTRC_THR_ADM;

// One entry of the component table.
typedef struct CTRC_COMP {
  char letter; // upper case; 0 for a thread file entry
  int level;
  int indent; // two blanks a step
  CTRC_HOOK hook;
  CTRC_THR_ADM *owner; // record of the thread that made the entry
} CTRC_COMP;

typedef struct CTRC_LOGGING_INFO {
  bool on;
  int64_t size;
  bool global;
} CTRC_LOGGING_INFO;

KUV_BEGIN_C

KUV_EXPORT extern int ct_level;
KUV_EXPORT extern int EntLev;
KUV_EXPORT extern FILE *tf;
KUV_EXPORT extern char savloc[CTRC_SAVLOC_LEN];
KUV_EXPORT extern int ct_time_res;
KUV_EXPORT extern int ct_log_level;
KUV_EXPORT extern int ct_backup_files_max;
// Stream of the crypto library's trace (SSL adapter).
KUV_EXPORT extern FILE *umq_tf;
// Streams of components of a wider runtime; nothing in the library uses them.
KUV_EXPORT extern FILE *ctrc_ext_tf1, *ctrc_ext_tf2, *ctrc_ext_tf3, *ctrc_ext_tf4, *ctrc_ext_tf5;
KUV_EXPORT extern FILE *ctrc_ext_tf6, *ctrc_ext_tf7, *ctrc_ext_tf8, *ctrc_ext_tf9, *ctrc_ext_tf10;
KUV_EXPORT extern FILE *ctrc_ext_tf11, *ctrc_ext_tf12, *ctrc_ext_tf13, *ctrc_ext_tf14, *ctrc_ext_tf15;

// Levels, lock and location.
KUV_API void DpLock(void);
KUV_API void DpUnlock(void);
KUV_API int CTrcSaveLocation(const char *file, int line);
KUV_API void CTrcSetTraceLevelFct(int level);
KUV_API int CTrcGetTraceLevelFct(void);
KUV_API int CTrcInitLib(void);

// Files and handles.
KUV_API FILE *CTrcInit(const char *path, int mode, int level);
KUV_API FILE *CTrcSetFp(FILE *stream, int level);
KUV_API void CTrcSetFpTf(FILE *stream);
KUV_API FILE *CTrcGetFpTf(void);
KUV_API FILE *CTrcFp(CTRC_HDL handle);
KUV_API int CTrcTransHdl(CTRC_HDL handle, FILE **stream, char *letter, int *level);
KUV_API int CTrcCompLev(CTRC_HDL handle);
KUV_API int CTrcFileClose(CTRC_HDL handle);
KUV_API int CTrcFileTrunc(CTRC_HDL handle);
KUV_API int CTrcBackupFiles(const char *path, int count);
KUV_API void CTrcSetOutputMethod(CTRC_OUTPUT_FUNC function, void *context);
KUV_API CTRC_OUTPUT_FUNC CTrcGetOutputFunc(void);
KUV_API int CTrcPrintPgmHeader(CTRC_HDL handle, int relno, int patchlevel, int patchno, int intno);
KUV_API int CTrcPrintPgmHeaderExt(CTRC_HDL handle, int relno, int patchlevel, int patchno, int intno,
                                  const char *sysno, const char *sid);
KUV_API int CTrcPrintPgmHeaderExt2(CTRC_HDL handle, int relno, int patchlevel, int patchno, int intno,
                                   const char *sysno, const char *sid, const char *profile);
KUV_API int CTrcGetLoggingInfo(const char *text, CTRC_LOGGING_INFO *result);

// Components.
KUV_API int CTrcNewComp(char letter, CTRC_HDL *handle, CTRC_HOOK hook);
KUV_API int CTrcLastComp(char letter, CTRC_HDL *handle, CTRC_HOOK hook);
KUV_API int CTrcSwitch(const char *letters, int mode, int level, const char **active, int *old_level);
KUV_API int CTrcPrintAct(void);
KUV_API int CTrcSetParam(CTRC_HDL handle, int selector, void *value);
KUV_API int CTrcGetParam(CTRC_HDL handle, int selector, void *value);

// 1 while the calling thread holds the trace lock, else 0.
int DpTrcGetRecursionCount(void);
int CTrcSignal(void);
void CTrcProcExit(void);

// ---- inside the trace -------------------------------------------------------

// Where a handle's output goes.
typedef struct CTRC_TARGET {
  FILE *fp;          // the stream (standard error for null)
  CTRC_COMP *comp;   // the component entry, or null
  CTRC_THR_ADM *thr; // the calling thread's record (component handles only), or null
} CTRC_TARGET;

extern CTRC_COMP ctrcadm[CTRC_MAX_COMPS];
extern int next_free_comp;
extern FILE *ctrc_fp;
extern CTRC_OUTPUT_FUNC output_func;
extern void *output_info;
extern FILE *output_stream;
extern int thr_spec_trace;

// 0, or -1 for a handle in the unused part of the component table (reported).
int CTrcIResolve(CTRC_HDL handle, CTRC_TARGET *target);
bool CTrcIIsComp(CTRC_HDL handle);
// True when a component's own level keeps out a line of `level`. Entries of
// thread files (no letter) are not filtered by a component level.
bool CTrcICompBelow(const CTRC_COMP *comp, int level);
// Writes through the output method or to the stream: 0, or -1.
int CTrcIWrite(FILE *fp, const char *text, size_t length);
// CTrcIWrite of text that is to be flushed at once: with nothing buffered
// in the stream it goes to the file in one write, past the buffer.
int CTrcIWriteThrough(FILE *fp, const char *text, size_t length);
int CTrcIFlush(FILE *fp);
// __fpending and fileno, read from the stream without a call where the C
// library keeps the fields public (a call after every write system call
// runs out of cold caches).
static inline size_t CTrcIPending(FILE *fp) {
#if defined(__GLIBC__)
  if (fp->_mode <= 0)
    return (size_t)(fp->_IO_write_ptr - fp->_IO_write_base);
#endif
  return __fpending(fp);
}
// Closes a trace stream (never standard error, nor with an output method set).
void CTrcICloseStream(FILE *fp);
int CTrcIPrintf(FILE *fp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Opens a trace file with its banner (standard error when it cannot be opened).
FILE *CTrcOpen(const char *path, int mode);
// Opens a trace file for writing, never through a symbolic link nor waiting
// on a FIFO, and only a regular file of the effective user with one link
// that others cannot write: a descriptor, or -1 (errno EACCES for a file that
// fails the check). `trunc` empties it once it has passed.
int CTrcIOpenOwnFile(const char *path, int trunc, mode_t mode);
// The calling thread's record, created on demand; null when it cannot be had.
CTRC_THR_ADM *CTrcIGetThrAdm(void);
// Frees the calling thread's record; entries naming it lose their owner.
void CTrcIFreeThrAdm(void);
void CTrcCallHook(CTRC_COMP *entry);
char *CTrcActComps(char *buf, size_t size);
// At level 1 or more: the text as a line of EntLev 1 in the global trace file.
void CTrcINotice(const char *text);

KUV_END_C

#include "base/dptrc/dptrcln.h"
#include "base/dptrc/dptrcthr.h"
#include "base/dptrc/dptrcdmp.h"
#include "base/dptrc/dptrclog.h"
