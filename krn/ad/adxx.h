// Administration data blocks: a 36-byte text header and records of 104
// bytes (opcode, reply number, executed flag, result, 100 data bytes), the
// data of one administration message and of its answer. Building a request
// block, reading a received one record by record, converting each record's
// data between its internal and wire form through a registry per opcode,
// and executing a request block against a table of opcode handlers.
//
// The writer's and reader's positions, the scratch areas and the record a
// read hands out belong to the calling thread: threads may build, read and
// execute blocks at the same time, each its own.
#pragma once

#include <stdint.h>

#include "base/dptrc/dptrc.h"
#include "flat/kuvdefs.h"

#define AD_EYECATCHER "AD-EYECATCH"
#define AD_EYECATCHER_LEN 12
#define AD_HDR_LEN 36
#define AD_REC_LEN 104
#define AD_DATA_LEN 100
#define AD_MAX_RECS 297
#define AD_MAX_RECS_LONG 10000
#define AD_MAX_OPCODE 92
#define AD_MAX_HANDLER_OPCODE 99

#define AD_REQUEST 1
#define AD_REPLY 2

// Record states of AdReadRec.
#define AD_READ_FIRST 1
#define AD_READ_MORE 2
#define AD_READ_LAST 3

// Opcodes named in code.
#define AD_GENERAL 0
#define AD_PROFILE 1
#define AD_TIMEINFO 8
#define AD_ECHO 14
#define AD_RZL_STRG 21
#define AD_EM 25
#define AD_ES 26
#define AD_SELFIDENT 60
#define AD_DP_CALL_DELAYED 63
#define AD_RESET_BUFFERED_TABLE 77
#define AD_SESSION_REQUEST 78
#define AD_PROFILE2 79
#define AD_RESET_BUF_TAB_PARAM 91

// Return codes.
#define ADCALLBACKNOTDEFINED 1
#define ADEINVAL -1
#define ADEBLKTOOLARGE -2
#define ADEHEAD_DESTROYED -3
#define ADEHEAPOVERFLOW -4
#define ADACCESSDENIED -5
#define ADNOTRACE -6

// Status of a handler call: 2 asks for one more reply record, 3 is the last.
#define AD_STAT_MORE 2
#define AD_STAT_LAST 3

typedef struct AD_BLK_HDR {
  char eyec[AD_EYECATCHER_LEN];
  unsigned char vers;
  unsigned char type;
  char rec_size[11];
  char rec_no[11];
} AD_BLK_HDR;

// A record in a block. (The result byte is not called errno: that is a
// macro of the C library.)
typedef struct AD_REC_EXT {
  unsigned char opcode;
  unsigned char ser;
  unsigned char ex;
  unsigned char errno_;
  unsigned char data[AD_DATA_LEN];
} AD_REC_EXT;

// A record in memory: the data in the host form, aligned for 8-byte fields.
typedef struct AD_REC {
  unsigned char opcode;
  unsigned char ser;
  unsigned char ex;
  unsigned char errno_;
  alignas(8) unsigned char data[AD_DATA_LEN];
} AD_REC;

typedef void (*AD_CVT_FN)(const unsigned char *from, unsigned char *to);
typedef int (*AD_HANDLER)(const unsigned char *request, unsigned char *reply, unsigned char *status);
typedef int (*AD_HANDLER_SEC)(const unsigned char *request, unsigned char *reply, unsigned char *status, int level);
typedef void (*AD_STAT_BEGIN)(int opcode);
typedef void (*AD_STAT_END)(int opcode, int status, int replies, int last_ser);

KUV_BEGIN_C

// Decimal text numbers: right-aligned in blanks, '-' before a negative
// value; a value that does not fit puts '*' first and gives -1.
KUV_MACOS_API int AdNumToStr(int value, char *field, int width);
KUV_MACOS_API int AdNumToUtf8(int value, char *field, int width);
// Leading blanks, an optional '-', digits; -1 for a field without a number
// (or one beyond 32 bits).
KUV_MACOS_API int AdStrToNum(const char *field, int width);
KUV_MACOS_API int AdUtf8ToNum(const char *field, int width);

KUV_MACOS_API void AdInitBlk(void *block);
KUV_MACOS_API void AdInitRec(AD_REC *record);
KUV_MACOS_API void AdInitRecExt(AD_REC_EXT *record);
// Appends a record to this thread's request block (first 1 starts a new
// one, with a self-identification record first unless the record is of
// AD_RZL_STRG or AD_SELFIDENT). 0, ADEINVAL, ADEBLKTOOLARGE, ADEHEAPOVERFLOW.
KUV_MACOS_API int AdWriteRec(const AD_REC *record, int first, unsigned char **block, int *length);
// The next record of a received block of length bytes (*state 1 on the
// first call, then 2 while more follow, 3 after the last); *record is held
// by this thread until its next read (null when the block had none).
// 0, ADEINVAL, ADEHEAD_DESTROYED.
KUV_MACOS_API int AdReadRec(const unsigned char *block, int length, int *state, AD_REC **record);
KUV_MACOS_API void AdCvtRecToExt(const AD_REC *internal, AD_REC_EXT *external);
KUV_MACOS_API void AdCvtRecToInt(const AD_REC_EXT *external, AD_REC *internal);
KUV_MACOS_API int AdRegisterCvtFunctions(int opcode, AD_CVT_FN to_ext, AD_CVT_FN to_int);
KUV_MACOS_API void AdRegisterDefaultCvtFunctions(void);

KUV_MACOS_API int AdDefOpcode(int opcode, AD_HANDLER handler);
KUV_MACOS_API int AdDefOpcodeSec(int opcode, AD_HANDLER_SEC handler);
KUV_MACOS_API void AdClearOpcodes(void);
KUV_MACOS_API void AdActivateStat(void);
KUV_MACOS_API void AdDeactivateStat(void);
KUV_MACOS_API int AdAccessOpcode(int opcode, int action, int counts[2]);
KUV_MACOS_API int AdRegisterExtStat(void *function, int which);
KUV_MACOS_API int AdExecBlk(const unsigned char *block, int length, unsigned char **reply, int *reply_length);
KUV_MACOS_API int AdExecBlkConv(const unsigned char *block, int length, unsigned char **reply, int *reply_length,
                          int foreign);
KUV_MACOS_API int AdExecBlkConvSec(const unsigned char *block, int length, unsigned char **reply, int *reply_length,
                             int foreign, int level);
KUV_MACOS_API void AdTraceBlk(const unsigned char *block);
KUV_MACOS_API const char *AdOpcodeText(int opcode);
KUV_MACOS_API const char *AdErrorText(int code, char *text);
KUV_MACOS_API void AdSizeInfo(int *max_recs, int *scratch_len);
KUV_MACOS_API int AdAdjustBufferForLongMessages(void);
KUV_MACOS_API int AdKeyVersion(void);

// A trace line when the trace level reaches level.
void AdTrc(int level, const char *fmt, ...) DPTRC_PRINTF(2, 3);

// Set while the executor converts a reply record for an EBCDIC partner
// (this thread's conversion).
extern thread_local unsigned char ad_client_is_ex;

KUV_END_C
