// Hash index of a hashed table: a power-of-two array of bucket heads and, per
// physical line slot, the line's hash value and the next slot of its bucket
// chain. The logical order is the order of appending; after a deletion inside
// it the index keeps a doubly linked order list and a free list of slots (the
// order array). Computing keys, comparing them and linking new lines into
// their chains is the callers' work; the index provides the arrays, the order
// and the rehash on growth.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/ivra/runt/yxtsv.h"
#include "krn/ivra/runt/yxtsvbtr.h"
#include "krn/ivra/runt/yxtsvlin.h"

// Slot values of chains and lists: the end of a list (next) and its start
// (previous).
#define HS_END 0xFFFFFFFFU
#define HS_START 0xFFFFFFFEU

typedef struct HS_SLOT {
  uint32_t hash;
  uint32_t next; // next slot of the bucket's chain, HS_END at its end
} HS_SLOT;

typedef struct HS_PN {
  uint32_t prev; // HS_START for the first of a list
  uint32_t next; // HS_END for the last
} HS_PN;

typedef struct HS_ORDER {
  uint32_t first, last;         // HS_END and HS_START when there is no line
  uint32_t freeFirst, freeLast; // the same for the free list
  HS_PN *pairs;                 // `size` pairs
} HS_ORDER;

typedef struct HASH_DESCR {
  uint32_t *buckets; // first slot of each chain, HS_END for none
  HS_SLOT *entries;  // slot i belongs to physical line i
  HS_ORDER *order;   // null while the order is the physical one
  uint32_t owner;
  uint32_t size; // buckets and slots, a power of two, at least 8
  uint32_t used;
  uint32_t freeSlots;
  uint32_t mask;
  uint8_t flags;
} HASH_DESCR;

KUV_BEGIN_C

HASH_DESCR *yx_hsCreate(uint32_t owner, uint32_t n);
// Room for k more lines of the table's hash index (created when missing).
void yx_ItabHsCreateOrResize(TABH *tabh, HASH_DESCR **index, uint32_t k);
void yx_hsRefresh(HASH_DESCR *index, uint32_t n);
void yx_hsFree(HASH_DESCR *index);
HASH_DESCR *yx_hsCopy(uint32_t owner, const HASH_DESCR *src);
void yx_hsClonePNArray(HASH_DESCR *dst, const HASH_DESCR *src);
void *HshMemGet(void *block, uint64_t n, uint64_t size);
void yx_hsStorInfo(const HASH_DESCR *index, uint64_t *allocated, uint64_t *used);
void yx_hsStorInfoDense(const HASH_DESCR *index, uint64_t *bytes);

void yx_hsAppendIndex(HASH_DESCR *index, uint32_t k);
void yx_hsDelNoHashUpd(HASH_DESCR *index, uint32_t slot);
void yx_hsDelLastNoHashUpd(HASH_DESCR *index);
void yx_hsLinearToPNArray(HASH_DESCR *index, const LN_INDEX *linear);
void yx_hsBtreeToPNArray(HASH_DESCR *index, BT_INDEX *btree);
void yx_hsMapPNArray(HASH_DESCR *dst, const HASH_DESCR *src, const TABH *tabh);

// Slots are physical line numbers; -1 past the end, -2 before the start.
int64_t yx_hsFirst(const HASH_DESCR *index);
int64_t yx_hsLast(const HASH_DESCR *index);
int64_t yx_hsNext(const HASH_DESCR *index, int64_t slot);
int64_t yx_hsPrev(const HASH_DESCR *index, int64_t slot);
int64_t yx_hsNextN(const HASH_DESCR *index, int64_t slot, uint32_t k);
int64_t yx_hsPrevN(const HASH_DESCR *index, int64_t slot, uint32_t k);
int64_t yx_hsLogToPhysNr(const HASH_DESCR *index, uint32_t n); // n 0-based
int64_t yx_hsPhysToLogNr(const HASH_DESCR *index, uint32_t slot); // 1-based result
uint32_t yx_hsBlockCnt(const HASH_DESCR *index, uint32_t slot, uint32_t max);

// Jenkins' lookup2 hash of length bytes.
uint32_t yx_HashJenkin(const void *key, uint32_t length, uint32_t seed);

int yx_hsCheckConsistency(const HASH_DESCR *index, int raise);
// Appends the report on tabh's hash index to dumpTable, one line per entry.
void yx_ItabHsShow(const TABH *tabh, int withChains, TABH *dumpTable);

KUV_END_C
