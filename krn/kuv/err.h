// Per-thread error information (ERR_INFO): the last failure a layer recorded
// on the calling thread, as 21 NUL-terminated fields back to back in an area
// of at most 500 bytes; read back field by field or as printable text.
//
// Every call works on the calling thread's record only. Results are plain
// ints: 0 success, -1 does not fit, -2 no information, -3 field cannot be
// replaced, -4 bad length, -5 no memory or no thread key, -6 damaged area
// (eye-catcher missing), -7 incomplete area (fewer than 21 fields), -8 code
// page conversion failed.
#pragma once

#include <stdarg.h>

#include "flat/kuvdefs.h"

typedef void *CTRC_HDL;

// Bytes of an area, terminators included.
#define ERR_INFO_MAX_LEN 500
// Bytes of the text ErrPr hands out, terminator included.
#define ERR_PR_BUF_LEN 683
#define ERR_FIELD_COUNT 21
// Width of a message number: a format beginning "(XXXXX)" carries one.
#define ERR_MSGNO_LEN 5
// Room for an errno text (ErrPrErrno2) stored in a record.
#define ERR_ERRNO_TEXT_LEN 128

// Field numbers of the area.
#define ERR_FLD_EYE 0
#define ERR_FLD_FORMAT 1
#define ERR_FLD_ERROR 2
#define ERR_FLD_RC 3
#define ERR_FLD_COMPONENT 4
#define ERR_FLD_RELEASE 5
#define ERR_FLD_VERSION 6
#define ERR_FLD_MODULE 7
#define ERR_FLD_LINE 8
#define ERR_FLD_DETAIL 9
#define ERR_FLD_TIME 10
#define ERR_FLD_SYSCALL 11
#define ERR_FLD_ERRNO 12
#define ERR_FLD_ERRNO_TEXT 13
#define ERR_FLD_COUNTER 14
#define ERR_FLD_LOCATION 15
#define ERR_FLD_DESCR_MSGNO 16
#define ERR_FLD_DESCR_VARGS 17
#define ERR_FLD_DETAIL_MSGNO 18
#define ERR_FLD_DETAIL_VARGS 19
#define ERR_FLD_EYE_END 20

#define ERR_PRINTF(f, a) __attribute__((format(printf, f, a)))

// A thread's record, reached through a thread key and created on first use.
typedef struct ERR_THR_GLOB {
  char *area;           // ERR_INFO_MAX_LEN bytes, allocated by the first call that needs it
  char *prbuf;          // ERR_PR_BUF_LEN bytes, allocated with the area
  int counter;          // recordings on this thread
  char *location;       // heap copy of the thread's location text, or null
  int msgno_len;        // ERR_MSGNO_LEN
  unsigned int length;  // bytes of the area in use; 0: no information
} ERR_THR_GLOB;

KUV_BEGIN_C

// Recording. The arguments fill the error format first, then the detail
// format. A format beginning "(XXXXX)" carries a message number, which goes
// into DESCR MSG NO / DETAIL MSG NO. Texts too long for the area are cut
// (the longest of DETAIL, ERROR and the argument lists first) and kept; the
// result is then -1. 0, -1 or -5.
KUV_API int ErrSet(const char *component, int version, const char *module, int line,
                   const char *errfmt, int rc, const char *detfmt, ...);
// After a failed operating-system call: also the call's name and errno; with
// the log flag set (and ct_log_level above 0) a log line is written.
KUV_API int ErrSetSys(const char *component, int version, const char *module, int line,
                      unsigned char log, const char *errfmt, int rc, const char *detfmt,
                      const char *syscall, int err_no, ...);
KUV_API int ErrSetMyLocation(const char *fmt, ...) ERR_PRINTF(1, 2);
KUV_API const char *ErrGetMyLocation(void);

// Reading: pointers into the thread's area, valid until its information
// next changes; any output may be null. 0, -2, -4, -5, -6, -7.
KUV_API int ErrGet(const char **component, const char **version, const char **module,
                   const char **line, const char **error, const char **rc, const char **detail,
                   const char **syscall, const char **err_no, const char **location,
                   const char **time, const char **release, const char **errno_text,
                   const char **counter);
KUV_API int ErrGetAll(const char **component, const char **version, const char **module,
                      const char **line, const char **error, const char **rc, const char **detail,
                      const char **syscall, const char **err_no, const char **location,
                      const char **time, const char **release, const char **errno_text,
                      const char **counter, const char **descr_msgno, const char **descr_vargs,
                      const char **detail_msgno, const char **detail_vargs);
KUV_API int ErrGetL(char language, const char **component, const char **version,
                    const char **module, const char **line, const char **error, const char **rc,
                    const char **detail, const char **syscall, const char **err_no,
                    const char **location, const char **time, const char **release,
                    const char **errno_text, const char **counter);
// Field n (0 to 20) of the area; an empty string when there is none.
KUV_API const char *ErrGetFld(int n);
// As ErrGetFld for n from 2 to 15, with the full checks of ErrGet.
KUV_API const char *ErrGetFldL(int n, char language);
KUV_API unsigned char ErrIsAInfo(void);
// The area (allocated if missing) and its length: 0, -2 when empty, -5.
KUV_API int ErrGetAttr(char **area, unsigned int *length);

// The information as text, one line per field (per-thread buffer, valid
// until the thread's next ErrPr); an empty string when there is none.
KUV_API const char *ErrPr(void);
KUV_API const char *ErrPrL(char language);
// The information as a block of trace lines on the handle.
KUV_API int ErrTrace(CTRC_HDL handle);

KUV_API int ErrClear(void);
// For callers that wrote the area obtained with ErrGetAttr: 0, -4, -5.
KUV_API int ErrSetLength(unsigned int length);
// Frees a thread's record (null: the caller's own); the thread key's destructor.
KUV_API void ErrFree(void *record);
// Deletes the thread key; the thread library's result.
KUV_API int ErrProExit(void);

// Errno texts: the library's text for 1 to 9999, else empty.
KUV_API const char *ErrPrErrno(int err_no);
// Into buf (size bytes); null when size is below 1.
KUV_API char *ErrPrErrno2(int err_no, char *buf, int size);
// Copies src doubling every '%' so that the result prints src as a format;
// dst may be src. Null when size is 0.
KUV_API char *ErrSafeAsFmtString(const char *src, char *dst, unsigned int size);
KUV_API int ErrVersion(void);
KUV_API void ErrKuvDllRelease(char *buf, int size);

// ---- inside the error information ------------------------------------------

// The calling thread's record, created (with the key) on first use; null
// when the key or the record cannot be had.
ERR_THR_GLOB *ErrIGetThrGlob(void);
// Allocates the area and the print buffer when missing: 0 or -5.
int ErrIAllocArea(ERR_THR_GLOB *g);
// Writes the conversions of fmt alone, joined by ";;;;", into dst (size
// bytes). Only whole conversions are written. Returns the length written.
size_t ErrFmtFilter(const char *fmt, char *dst, size_t size);
// Takes a message number "(XXXXX)" off the front of fmt: returns the rest and
// stores the number (or an empty text) in msgno (ERR_MSGNO_LEN + 1 bytes).
const char *ErrITakeMsgNo(const char *fmt, char *msgno);
// Stores a record built from these fields.
int ErrISetSys(const char *component, int version, const char *module, int line,
               unsigned char log, const char *error, int rc, const char *detail,
               const char *syscall, int err_no, const char *descr_msgno,
               const char *descr_vargs, const char *detail_msgno, const char *detail_vargs);
// Checks the thread's area and points out[n] (when not null) at field n for
// n from 2 to 19; every wanted output is first set to an empty string.
int ErrIGet(const char **out[ERR_FIELD_COUNT]);
// Appends a field to buf (size bytes, len in use): one line per text line,
// label padded to 12, long lines wrapped at a blank.
void ErrITrace(const char *prefix, const char *label, const char *text, char *buf, size_t size,
               size_t *len);
// Number of NUL bytes in the first length bytes.
int ErrICountFields(const char *area, unsigned int length);
// 1 when the area begins and ends with the eye-catcher and its terminator.
int ErrICheckEyes(const char *area, unsigned int length);
// Dumps a damaged area into the trace (trace on only).
void ErrPrBadInfo(const char *data, unsigned int length);
// An error line (level 1) with this module's location saved first.
void ErrITrcErr(const char *file, int line, const char *fmt, ...) ERR_PRINTF(3, 4);
// An information line at level 2.
void ErrITrcInfo(const char *fmt, ...) ERR_PRINTF(1, 2);

KUV_END_C

#include "krn/kuv/errcp.h"
