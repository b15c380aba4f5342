// Linear index of a table key: the physical line numbers in logical order
// (logical line n is physical line array[n - 1]), followed by the physical
// numbers of deleted lines kept for reuse, the most recently freed first.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

// The owner of an index laid out in caller memory.
#define LN_OWNER_ON_BUFFER 8388607U

typedef struct LN_INDEX {
  uint32_t owner;
  uint32_t count;    // entries in use
  uint32_t capacity; // entries the array can hold
  uint32_t free;     // free numbers behind the entries in use
  uint32_t *array;   // directly behind the header for indexes made here
} LN_INDEX;

// Bytes of an index of the given capacity (header and capacity + 1 entries).
#define LN_INDEX_SIZE(capacity) (((uint64_t)(capacity) - 1) * 4 + 32)

// Positions are 1-based; keeping them and the capacity in range is the
// caller's part. Memory failures raise TSV_LIN_ALLOC_FAILED.
KUV_BEGIN_C

LN_INDEX *yx_LinearNew(uint32_t owner, uint32_t capacity);
LN_INDEX *yx_LinearNewOnBuffer(void *buffer, uint32_t capacity);
void yx_LinearFree(LN_INDEX *index);
LN_INDEX *yx_LinearResize(LN_INDEX *index, uint32_t capacity);
LN_INDEX *yx_LinearFromPhysIndex(uint32_t owner, uint32_t n, uint32_t capacity);
void yx_LinearInit(LN_INDEX *index, uint32_t n);
LN_INDEX *yx_LinearCopy(uint32_t owner, const LN_INDEX *src, uint32_t capacity);
void yx_LinearMoveToLinear(LN_INDEX *dst, const LN_INDEX *src);
void yx_LinearStorInfo(const LN_INDEX *index, uint64_t *allocated, uint64_t *used);

// value < 0: take a free number, else the next never-used one.
uint32_t yx_LinearInsert(LN_INDEX *index, uint32_t n, int64_t value);
uint32_t yx_LinearBlockInsert(LN_INDEX *index, uint32_t n, uint32_t k);
void yx_LinearInsertShift(LN_INDEX *index, uint32_t from, uint32_t to);
void yx_LinearDelete(LN_INDEX *index, uint32_t n);
void yx_LinearBlockDelete(LN_INDEX *index, uint32_t n, uint32_t k, int keepFree);

int64_t yx_LinearPhysToLogLineNr(const LN_INDEX *index, uint32_t p);
uint32_t yx_LinearBlockCnt(const LN_INDEX *index, uint32_t n, uint32_t max);
void yx_LinearInsertionSort(LN_INDEX *index);
// 0: found (pos = leftmost match); 4: not found, pos = insertion position;
// 8: not found and pos lies past the end (also for an empty array, pos 1).
int yx_UnitBinarySearchOnItself(const uint32_t *values, uint32_t count, uint32_t v, uint32_t *pos);
int yx_LinearBinarySearchOnItself(const LN_INDEX *index, uint32_t v, uint32_t *pos);

KUV_END_C
