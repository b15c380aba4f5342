// Hooks through which log messages reach the system log of a hosting
// program, and the number text of the trace. Without the hooks the messages
// vanish.
#pragma once

#include "flat/kuvdefs.h"

typedef void *CTRC_HDL;

// Layout codes of the write hook's parameter record.
#define CTRC_RSLG_LAYOUT_TEXT 32
#define CTRC_RSLG_LAYOUT_TEXT_LOC 108
#define CTRC_RSLG_LAYOUT_FUN 109

// Parameter records: fixed-length fields without terminators.
typedef struct CTRC_RSLG_P32 {
  char text[64];
} CTRC_RSLG_P32;
typedef struct CTRC_RSLG_P108 {
  char text[52];
  char file[8];
  char line[4];
} CTRC_RSLG_P108;
typedef struct CTRC_RSLG_P109 {
  char text[38];
  char word1[7];
  char word2[7];
  char file[8];
  char line[4];
} CTRC_RSLG_P109;

// One-parameter entry: pointer and five numbers.
typedef int (*CTRC_RSLG_W1PARAM)(void *pointer, int a, int b, int c, int d, int e);
// Write: layout code, 3-character message identifier, parameter record.
typedef int (*CTRC_RSLG_WRITE)(int layout, const char *id, const void *params);
// Copies a text into a fixed-length field.
typedef void (*CTRC_STRFCPY)(char *dst, const char *src, int field_len);

KUV_BEGIN_C

extern CTRC_RSLG_W1PARAM ct_rslgw1param;
extern CTRC_RSLG_WRITE ct_rslgwri2;
extern CTRC_STRFCPY ct_strfcpy;

void CTrcHookRslg(CTRC_RSLG_W1PARAM w1param, CTRC_RSLG_WRITE write, CTRC_STRFCPY copy);
int CTrcRslgw1param(void *pointer, int a, int b, int c, int d, int e);

KUV_API void DpSLog(const char *id, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void DpSLogFun(const char *id, const char *word1, const char *word2, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void DpSLogErr(CTRC_HDL handle, const char *id, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Decimal text with '.' between groups of three digits: 1234567 -> "1.234.567".
// At most size - 1 characters; what does not fit is lost from the front.
char *DpTrcLtoA(long value, char *buffer, int size);

KUV_END_C
