// Hex and character dumps of buffers into the trace, 16 bytes a line:
//   address  offset  4 groups of 8 hex digits  |16 characters|
// While hiding is on, the values of well-known secret fields (passwords,
// authorisation headers, session cookies) show as xx and '.'.
#pragma once

#include "flat/kuvdefs.h"

typedef void *CTRC_HDL;

// Types of DpPrintBin: characters as they are, EBCDIC -> ASCII, ASCII -> EBCDIC.
#define DP_PRINT_ECHO 0
#define DP_PRINT_TO_ASCII 1
#define DP_PRINT_TO_EBCDIC 2

#define DP_DUMP_LINE_SIZE 128
#define DP_HIDE_PATTERNS 11

// One entry of the hide list; the lengths are filled when a dump starts.
typedef struct DP_HIDE_PATTERN {
  const char *name;
  const char *term1;
  const char *term2;
  int name_len;
  int term1_len;
  int term2_len;
} DP_HIDE_PATTERN;

// Hide state carried from line to line of one dump.
typedef struct DP_HIDE_INFO {
  int active; // a name was found
  int start;  // offset of the name
  int end;    // offset after the terminator; -1 while none was found
  int entry;  // index into the hide list
  int shown;  // bytes of the name still shown
} DP_HIDE_INFO;

typedef unsigned char (*DP_TRANSLATE)(unsigned char byte);

KUV_BEGIN_C

extern int dpTrcHidingActive;
// Whether dumps may show what users send (message payloads); off by default.
extern int dpTrcPayloadActive;
extern DP_HIDE_PATTERN dpHidePatterns[DP_HIDE_PATTERNS];

int DpPrintBin(CTRC_HDL handle, const char *title, const void *data, int length, int type, int print,
               int raw);
KUV_API int PrBinAll(CTRC_HDL handle, const char *title, const void *data, int length, int type);

// Line `index` of a dump of `length` bytes at `data` into `line`
// (DP_DUMP_LINE_SIZE bytes); `offset` is the line's offset in the data,
// `last` the index of the last byte of the last line.
int DpTraceLine(char *line, const void *address, int offset, int index, int shown_offset,
                const unsigned char *data, int length, int lines, int last, DP_TRANSLATE translate,
                int raw, int first, DP_HIDE_INFO *state);
void DpTrcInitHideInfo(DP_HIDE_INFO *state);

unsigned char PrToAscii(unsigned char byte);
unsigned char PrToEbcdic(unsigned char byte);
unsigned char PrEcho(unsigned char byte);

// "%p" text in a static buffer, overwritten by the next call.
char *PrPtrToStr(const void *pointer);

void CTrcSetHiding(int on);
int CTrcGetHiding(void);
KUV_API void CTrcSetPayload(int on);

KUV_END_C
