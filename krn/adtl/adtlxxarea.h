// Typed storage kept in this process: a storage area with tables of integer,
// short-text and long-text entries, and the executor that answers
// AD_RZL_STRG request records against it. A program that serves storage
// requests registers AdXStrg or AdXStrgSec as the handler of opcode 21; the
// requests then go to the area of the current handle (the default handle
// unless AdtlSetHdl chose another).
//
// Slots: integers 60 bytes (name, 10 values in host order), short texts 60
// bytes (name, 40 bytes), long texts 220 bytes (name, 200 bytes). A slot is
// free when its name's first byte is zero. Short-text slots 0 to 99 are kept
// for logon-group favourite records. Tables grow by 200 slots and never
// shrink.
//
// Each call runs under one process-wide lock. A request answered in several
// records keeps its state in the handle between the calls, so a program
// answers one request at a time per handle.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

#define ADTL_INTG_SLOT_LEN 60
#define ADTL_TEXT_SLOT_LEN 60
#define ADTL_LONG_TEXT_SLOT_LEN 220
#define ADTL_FAV_SLOTS 100
#define ADTL_GROWTH 200
// Largest number of reply records of one read-all, and the number without
// the read-all marker.
#define ADTL_MAX_ELEMS 290
#define ADTL_DEFAULT_ELEMS 90

typedef struct AdtlStrgArea {
  int32_t version;  // 1
  int32_t size;     // sizeof(AdtlStrgArea)
  int32_t unused[2];
  int32_t name_len; // 20
  int32_t max_intg, peek_intg;
  int32_t max_text, peek_text;
  int32_t text_len; // 40
  int32_t max_long_text, peek_long_text;
  int32_t long_text_len; // 200
  unsigned char *intg;      // null when max_intg is 0
  unsigned char *text;
  unsigned char *long_text; // null when max_long_text is 0
} AdtlStrgArea;

// A handle: its area and the state of the request being answered.
typedef struct AdtlHdl {
  AdtlStrgArea *area;
  int type, kind, idx, len, offset, count, max_elems;
} AdtlHdl;

KUV_BEGIN_C

// Sets up the default handle's area unless it has one: 0, or 3
// (AD_STRG_NOT_INITED). A short-text count below 100 is raised by 100.
KUV_MACOS_API int AdtlInit(int max_intg, int max_text, int max_long_text);
// Frees the default handle's area (other handles keep theirs).
KUV_MACOS_API void AdtlFree(void);
// A new handle with its own area, or null.
KUV_MACOS_API AdtlHdl *AdtlCreateHdl(int max_intg, int max_text, int max_long_text);
// Frees the handle and its area and sets *hdl to null; the default handle
// becomes current again when it was the current one.
KUV_MACOS_API void AdtlDestroyHdl(AdtlHdl **hdl);
// Makes hdl current (null: the default handle).
KUV_MACOS_API void AdtlSetHdl(AdtlHdl *hdl);

// Handlers of opcode 21: one reply record per call. *status is 1 on the
// first call for a request record; it is set to 2 when a further reply
// record follows, else 3. Return the storage code of the reply record. At
// access level 1 writes, creates, deletes and dumps are refused with 9.
KUV_MACOS_API int AdXStrg(const unsigned char *request, unsigned char *reply, unsigned char *status);
KUV_MACOS_API int AdXStrgSec(const unsigned char *request, unsigned char *reply, unsigned char *status, int level);
KUV_MACOS_API int AdIXStrg(const unsigned char *request, unsigned char *reply, unsigned char *status, int level);

// Runs fn(area, context) on the current handle's area (null when it has
// none) while no request changes it.
void AdtlIWithArea(void (*fn)(const AdtlStrgArea *area, void *context), void *context);

KUV_END_C
