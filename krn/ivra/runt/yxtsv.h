// Internal tables: a header (TABH) over a body of pages that hold lines of one
// fixed length, the keys that give the lines their logical order with the
// index maintenance behind them, and the line operations.
//
// Physical line numbers are 0-based slot numbers in the pages and never change
// while a line exists; logical line numbers are 1-based positions in a key's
// order. Invalid operations and memory exhaustion are runtime errors (they end
// the calling thread); line numbers out of range are not errors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"

// Key kind byte: index form (bits 0-1), table kind (bits 2-4), key class
// (bits 5-6).
#define IT_FORM_NONE 0
#define IT_FORM_LINEAR 1
#define IT_FORM_BTREE 2
#define IT_FORM_HASH 3
#define IT_KIND_STANDARD 1
#define IT_KIND_SORTED 2
#define IT_KIND_HASHED 4
// Key flag byte.
#define IT_FLAG_ALWAYS_STALE 0x08
#define IT_FLAG_STALE 0x10
// Header mode flags.
#define TABH_MODE_NO_SIZE 0x01
#define TABH_MODE_LOG 0x10
#define TABH_MODE_TOUCHED 0x20
#define TABH_MODE_NO_DETACH 0x80
// Header state flags.
#define TABH_STATE_HOLES 0x08
#define TABH_STATE_ROWID 0x10
#define TABH_STATE_BODY_BITS 0x60
#define TABH_STATE_NONEMPTY 0x80

// Delta hook entry types.
#define TSV_LOG_APPEND 4
#define TSV_LOG_DELETE 5
#define TSV_LOG_INSERT 6
#define TSV_LOG_UPDATE 7
#define TSV_LOG_FREE 8
#define TSV_LOG_DISCARD 9
#define TSV_LOG_WHOLE 10
#define TSV_LOG_UPDATE2 11

typedef struct ItKey {
  void *index; // LN_INDEX, BT_INDEX or (hashed tables) HASH_DESCR
  uint32_t count;
  uint8_t kind;
  uint8_t flags;
  uint8_t number; // bits 3-7 secondary key number, bit 0 saved stale mark
  uint8_t slot;   // bits 0-4 slot in the secondary key administration
} ItKey;

typedef struct ItStatKey {
  ItKey key;
} ItStatKey;

// The administration of secondary keys as far as this runtime reads it.
typedef struct TSV_SECKEYS {
  uint8_t count; // low 4 bits
  uint8_t reserved[7];
  uint64_t slots[32];
} TSV_SECKEYS;

typedef struct TSV_PAGE_ADMIN {
  uint64_t fullPageBytes;
  uint64_t rowIdOffset;
  uint32_t slots;
  uint32_t pages; // the first page not counted
  uint16_t growing;
  uint8_t s; // log2 of the lines of the first growing page
  uint8_t f; // log2 of the lines of a full page
  uint32_t mask;
  // followed by `slots` page pointers
} TSV_PAGE_ADMIN;

static inline void **tsvPageDir(TSV_PAGE_ADMIN *admin) { return (void **)(admin + 1); }

typedef struct TSV_BODY {
  void *firstPage;
  TSV_PAGE_ADMIN *pageAdmin;
  uint64_t reserved;
  uint32_t sharers;
  uint32_t addressable;
  uint32_t allocated;
  uint32_t owner;
  uint32_t refs;
  uint8_t flags;
  int32_t last;
} TSV_BODY;

typedef struct TSV_EXT2 {
  struct TABH *tabh;
  uint64_t logContext[2];
  uint64_t userValue;
  void *userData;
} TSV_EXT2;

typedef struct TSV_EXT1 {
  TSV_EXT2 *ext2;
  uint64_t reserved[3];
} TSV_EXT1;

typedef struct TABH {
  TSV_BODY *body;
  TSV_SECKEYS *secKeys;
  TSV_EXT1 *ext1;
  ItKey primKey;
  uint32_t reserved;
  uint32_t id;
  uint32_t label;
  uint32_t fill;
  uint32_t leng;
  int32_t status;
  void *xtyp;
  uint16_t occu;
  uint8_t modeFlags;
  uint8_t stateFlags;
} TABH;

// The line work area of the inserting operations.
typedef struct ItLineW {
  void *line;
  uint64_t reserved;
  uint32_t phys;
  uint32_t logical;
} ItLineW;

typedef void (*YX_DELTA_HOOK)(void *context, int type, int64_t a, int64_t b);

static inline uint32_t itKeyForm(const ItKey *key) { return key->kind & 3u; }
static inline uint32_t itKeyKind(const ItKey *key) { return (key->kind >> 2) & 7u; }
static inline void itKeySetForm(ItKey *key, uint32_t form) { key->kind = (uint8_t)((key->kind & ~3u) | (form & 3u)); }
static inline void itKeySetKind(ItKey *key, uint32_t kind) {
  key->kind = (uint8_t)((key->kind & ~0x1Cu) | ((kind & 7u) << 2));
}

KUV_BEGIN_C

// ---- header, pages and accessors

extern const uint8_t LeftMostBitMask[256];

KUV_API uint32_t yx_TabhFill(const TABH *tabh);
KUV_API uint32_t yx_TabhLengR(const TABH *tabh);
KUV_API int yx_TabhRfc(const TABH *tabh);
KUV_API void yx_TabhRfcSet(TABH *tabh, int on);
KUV_API void *yx_TabhXtyp(const TABH *tabh);
KUV_API uint32_t yx_TabhId(const TABH *tabh);
KUV_API TSV_EXT1 *yx_TabhExt1(const TABH *tabh);
KUV_API TSV_EXT2 *yx_TabhExt2(const TABH *tabh);
uint32_t yx_tFullPageCnt(const TABH *tabh);
void yx_tUnsetWriteAddresses(void);
int yx_tCheckTabh(void);

TSV_BODY *yx_TabhStoreInit(TABH *tabh);
TSV_EXT1 *yx_TabhExt1Create(TABH *tabh);
TSV_EXT2 *yx_TabhExt2Create(TABH *tabh);

uint32_t ComputeTabhOccu(const TABH *tabh, uint32_t n, int remainder);
TSV_BODY *yx_tAdaptTabhOccu(TABH *tabh, uint32_t n);
void yx_SetMaxOccu(TABH *tabh);
// log2 of the lines of a full page and of the first growing page.
void tsvPageAdminShift(const TABH *tabh, uint32_t *f, uint32_t *s);

// Addresses of physical line p (below `allocated`).
void *yx_tLineAddr(const TABH *tabh, uint32_t p);
void *yx_tBlockAddr(const TABH *tabh, uint32_t p, uint32_t *count, void **addr);
void yx_tLineAndRowIdAddr(const TABH *tabh, uint32_t p, void **line, void **rowId);
void yx_tBlockAndRowIdAddr(const TABH *tabh, uint32_t p, uint32_t *count, void **line, void **rowId);
void yx_tGetPageAddrLeng(const TABH *tabh, uint32_t n, void **addr, uint64_t *bytes, uint64_t *lineBytes);

// Room for fill + n lines; null (the table freed) when memory ran out and
// raise is false.
TSV_BODY *tsvAppendBody(TABH *tabh, uint32_t n, int raise);
void tsvPageAdminFree(TABH *tabh);

// "IT_<label>" in a buffer of the calling thread.
const KUV_UC *yx_tLabelToStr(const TABH *tabh);

// ---- runtime errors of the table module

void RxInvalidTableOp(const KUV_UC *function, int line, const TABH *tabh) __attribute__((noreturn));
void RxPageAllocFailed(int line, const TABH *tabh, uint32_t fill, uint32_t allocated, uint64_t lines, uint64_t page)
    __attribute__((noreturn));
void yx_RxLineNotExisting(const KUV_UC *function, int line, const KUV_UC *source, const TABH *tabh,
                          int64_t lineNo) __attribute__((noreturn));
void yx_RxItabDuplicateKey(const KUV_UC *function, int line, const KUV_UC *source, const TABH *tabh,
                           int64_t lineNo, const void *key) __attribute__((noreturn));
void yx_RxItabIllegalIndexOp(const KUV_UC *function, int line, const KUV_UC *source, const TABH *tabh,
                             int64_t lineNo) __attribute__((noreturn));
void yx_RxItabNoScndKeysAllowed(const KUV_UC *function, int line, const KUV_UC *source) __attribute__((noreturn));
void RxNoRollMemory(const KUV_UC *function, int line, const KUV_UC *errorId, TABH *tabh, uint64_t bytes,
                    int noRaise);
void yx_RxVarFmtKeyName(int number, const void *rudi);
// "RUNT_ILLEGAL_SWITCH" with the value as variable 1.
void yx_RxIllegalSwitch(const KUV_UC *function, int line, int64_t value) __attribute__((noreturn));

// ---- keys and index maintenance

int64_t yx_tGetPhysLineNr(const TABH *tabh, uint32_t n);
int64_t yx_tLogToPhysLineNr(const TABH *tabh, const ItKey *key, uint32_t n);
int64_t yx_tPhysToLogLineNr(const TABH *tabh, uint32_t p);
uint32_t yx_tFreeListCnt(const TABH *tabh, const ItKey *key);

void yx_tInitIndex(TABH *tabh, ItKey *key);
void yx_tFreeIndex(TABH *tabh, ItKey *key);
void yx_tRefreshIndex(TABH *tabh, ItKey *key, uint32_t n);
void yx_tFreeIndices(TABH *tabh);
void ClearKeyIndexAttributes(TABH *tabh, ItKey *key);

void yx_tAdaptIndexForInsDelOp(uint32_t owner, TABH *tabh, ItKey *key, int64_t delta);
uint32_t yx_tInsIntoTabKey(TABH *tabh, ItKey *key, uint32_t n, uint32_t k, int forceIndex);
void yx_tInsValIntoTabKey(TABH *tabh, ItKey *key, uint32_t n, uint32_t p);
void tsvInsertIndex(TABH *tabh, uint32_t n, uint32_t k, ItLineW *lineW);
void yx_tdelFromTabKey(TABH *tabh, ItKey *key, uint32_t n, uint32_t k, int keepFree);
void yx_tdelBase(TABH *tabh, ItKey *key, uint32_t n, uint32_t k, int keepFree);

// ---- line operations

KUV_API void yx_tInitFlat(TABH *tabh, uint32_t leng, uint32_t n);
TABH *yx_tCreate(uint32_t leng, uint32_t n);
TSV_BODY *yx_tInitAndFillFlat(TABH *tabh, uint32_t leng, uint32_t n);
TSV_BODY *yx_tNewStdBody(TABH *tabh, uint32_t n);

KUV_API void *yx_tget(TABH *tabh, uint32_t n);
void *yx_tgetShareable(TABH *tabh, uint32_t n);
void *yx_tgetReadOnly(TABH *tabh, uint32_t n);
void *yx_tgetPhys(TABH *tabh, int64_t p);
void *yx_tgetPhysNoShareCheck(const TABH *tabh, int64_t p);
void *yx_tgetPhysShareable(const TABH *tabh, int64_t p);
void *yx_tgetPhysReadOnly(const TABH *tabh, int64_t p);
void *yx_tgetLastNoShareCheck(TABH *tabh, const ItKey *key);

void *yx_tgetupd(TABH *tabh, uint32_t n);
void *yx_tgetupdNoShareCheck(TABH *tabh, uint32_t n);
void *yx_tgetPhysUpdNoShareCheck(TABH *tabh, int64_t p);
uint32_t yx_tupd(TABH *tabh, uint32_t n);
uint32_t yx_tmod(TABH *tabh, uint32_t n, const void *line);

void tsvInsert(TABH *tabh, uint32_t n, uint32_t count, ItLineW *lineW);
KUV_API void *yx_tnew(TABH *tabh, uint32_t *n);
void *yx_tnewNoShareCheck(TABH *tabh, uint32_t *n);
void yx_tappNoShareCheck(TABH *tabh, ItLineW *lineW);
void yx_tinsnew(TABH *tabh, uint32_t n, uint32_t count, ItLineW *lineW);
void yx_tinsnewNoShareCheck(TABH *tabh, uint32_t n, uint32_t count, ItLineW *lineW);
void *yx_tins(TABH *tabh, uint32_t n, const void *line);
void *yx_tinsnew_legacy(TABH *tabh, uint32_t n, uint32_t count);
void *yx_tnewNoIdxUpd(TABH *tabh, uint32_t count);
void *yx_tnewNoIdxUpdNoShareCheck(TABH *tabh, uint32_t count);
ItLineW yx_tnewNoIdxUpd_0(TABH *tabh, uint32_t count);

uint32_t yx_tdelByPrefKey(TABH *tabh, ItKey *key, uint32_t n, uint32_t count);
uint32_t yx_tdel(TABH *tabh, uint32_t n, uint32_t count);
void yx_tdelLastNoIdxUpd(TABH *tabh);
// Removes the line in slot p of a hashed table from its order; unlinking it
// from its hash chain is the caller's part, as for the last line.
void yx_tdelPhysNoHashUpd(TABH *tabh, uint32_t p);

TSV_BODY *yx_tRefreshFlatNoCheck(TABH *tabh);
TSV_BODY *yx_tRefreshFlat(TABH *tabh);
void yx_tRefreshFlatNoCheckForCopy(TABH *tabh, int kind, int log);
void yx_tsvSharedPartFree(TABH *tabh, int kind);
void yx_tFreeFlatNoCheck(TABH *tabh);
KUV_API void yx_tFreeFlat(TABH *tabh);
void yx_tdiscard(TABH *tabh);
void yx_TabhFreePcb(TABH *tabh, int flag);

void yx_TsvDeltaHook(YX_DELTA_HOOK hook);
void yx_tLogEntry(void *context, int type, int64_t a, int64_t b);
int yx_tlogline(const TABH *tabh, int type, int64_t p1, void **addr);
int yx_tplayback(TABH *tabh, int type, uint32_t n, void **addr);

int yxSet_table_sharing(void);
int yxTest_table_sharing(const void *ignored, const KUV_UC *value);

KUV_END_C
