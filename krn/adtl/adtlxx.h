// Typed storage of the message server, client side: request builders for
// the data area of an AD_RZL_STRG record, parsers of reply records, the
// entry kind of a record, the storage return codes and their names.
//
// Names are 20-byte fields (blank-padded, not terminated) unless a builder
// says otherwise. The parsers' results live in per-thread buffers that the
// next call of the same parser overwrites.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/ad/adxx.h"

#define AD_STRG_NAME_LEN 20
#define AD_STRG_TEXT_LEN 40
#define AD_STRG_LONG_TEXT_LEN 200
#define AD_STRG_INTG_COUNT 10
// Read-all requests with a start index carry this number around it.
#define AD_STRG_READALL_MARKER 7353

// Return codes of the storage.
#define AD_STRG_ERROR 1
#define AD_STRG_INVALID_ARG 2
#define AD_STRG_NOT_INITED 3
#define AD_RZL_STRG_NOT_FOUND 4
#define AD_RZL_STRG_EXISTS 5
#define AD_RZL_STRG_ERROR 8
#define AD_RZL_ACCESS_DENIED 9

// Request types.
#define STRG_TYPE_READALL 10
#define STRG_TYPE_READALL_I 11
#define STRG_TYPE_READALL_C 12
#define STRG_TYPE_READALL_LC 13
#define STRG_TYPE_READALL_OFFSET_I 15
#define STRG_TYPE_READALL_OFFSET_C 16
#define STRG_TYPE_READALL_OFFSET_LC 17
#define STRG_TYPE_READALL_OFFSET 20
#define STRG_TYPE_READ_I 21
#define STRG_TYPE_READ_C 22
#define STRG_TYPE_READ_LC 23
#define STRG_TYPE_WRITE_I 31
#define STRG_TYPE_WRITE_C 32
#define STRG_TYPE_WRITE_LC 33
#define STRG_TYPE_DEL_I 41
#define STRG_TYPE_DEL_C 42
#define STRG_TYPE_DEL_LC 43
#define STRG_TYPE_CREATE_I 51
#define STRG_TYPE_CREATE_C 52
#define STRG_TYPE_CREATE_LC 53
#define STRG_TYPE_DUMP 90
#define STRG_TYPE_INVALID 99

// Kinds of AdtlStrgGetType.
#define AD_STRG_KIND_INTG 1
#define AD_STRG_KIND_TEXT 2
#define AD_STRG_KIND_LONG_TEXT 3

KUV_BEGIN_C

// Each clears the 100-byte data area and fills it: 0, or 2 (nothing
// written) for a missing argument or a name whose first byte is zero.
KUV_MACOS_API int AdtlStrgBldRqReadall(unsigned char *data);
KUV_MACOS_API int AdtlStrgBldRqReadall2(unsigned char *data, int32_t offset, int32_t max_elems);
KUV_MACOS_API int AdtlStrgBldRqReadallIntg(unsigned char *data);
KUV_MACOS_API int AdtlStrgBldRqReadallIntg2(unsigned char *data, int32_t offset, int32_t max_elems);
KUV_MACOS_API int AdtlStrgBldRqReadallText(unsigned char *data);
KUV_MACOS_API int AdtlStrgBldRqReadallText2(unsigned char *data, int32_t offset, int32_t max_elems);
KUV_MACOS_API int AdtlStrgBldRqReadallLongText(unsigned char *data);
KUV_MACOS_API int AdtlStrgBldRqReadallTextLong2(unsigned char *data, int32_t offset, int32_t max_elems);
KUV_MACOS_API int AdtlStrgBldRqReadIntg(unsigned char *data, const char *name);
KUV_MACOS_API int AdtlStrgBldRqReadText(unsigned char *data, const char *name);
KUV_MACOS_API int AdtlStrgBldRqReadLongText(unsigned char *data, const char *name);
KUV_MACOS_API int AdtlStrgBldRqWriteIntg(unsigned char *data, const char *name, const int32_t values[10]);
KUV_MACOS_API int AdtlStrgBldRqCreateIntg(unsigned char *data, const char *name, const int32_t values[10]);
// text: a 40-byte field.
KUV_MACOS_API int AdtlStrgBldRqWriteText(unsigned char *data, const char *name, const char *text);
KUV_MACOS_API int AdtlStrgBldRqCreateText(unsigned char *data, const char *name, const char *text);
// name: a terminated text, blank-padded to 20.
KUV_MACOS_API int AdtlStrgBldRqDelIntg(unsigned char *data, const char *name);
KUV_MACOS_API int AdtlStrgBldRqDelText(unsigned char *data, const char *name);
KUV_MACOS_API int AdtlStrgBldRqDelLongText(unsigned char *data, const char *name);
KUV_MACOS_API int AdtlStrgBldRqDump(unsigned char *data);
KUV_MACOS_API int AdtlStrgBldRqInv(unsigned char *data);
// Three records of a long text: text terminated, at most 200 characters (a
// longer one gives 2 and builds nothing).
KUV_MACOS_API int AdtlStrgBldRqWriteLongText(AD_REC records[3], const char *name, const char *text);
// text: a 200-byte field.
KUV_MACOS_API int AdtlStrgBldRqCreateLongText(AD_REC records[3], const char *name, const char *text);

// Parsers of reply records (opcode 21, errno 0): 0, or 2 for a record of
// another type. Texts are not terminated; *_len count up to the first zero
// byte, less trailing blanks.
KUV_MACOS_API int AdtlStrgRspGetIntg(const unsigned char *data, char **name, int *name_size, int *name_len,
                               int32_t values[10]);
KUV_MACOS_API int AdtlStrgRspGetText(const unsigned char *data, char **name, int *name_size, int *name_len, char **text,
                               int *text_size, int *text_len);
// The long texts of a reply block, assembled from their three parts; 0 at
// the end of the block, a reply record's error byte, or AdReadRec's code.
KUV_MACOS_API int AdtlStrgRspGetLongText(const unsigned char *block, int block_len, char **name, int *name_size,
                                   int *name_len, char **text, int *text_size, int *text_len);
KUV_MACOS_API int AdtlStrgGetType(const unsigned char *data);
// buffer: 22 bytes at least; null without a buffer.
KUV_MACOS_API const char *AdtlErrorText(int code, char *buffer);
KUV_MACOS_API unsigned char AdXStrgLoadBalance(const unsigned char *data);

KUV_END_C
