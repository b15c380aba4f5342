// B-tree index of a table key: the physical line numbers in logical order,
// kept in leaves of up to 128 values under inner nodes of up to 128 children
// that hold cumulative weights (values below children 0 to i), so that the
// value at a position is found by position, not by comparison. Physical
// numbers of deleted lines are kept for reuse in a list of leaves (the free
// values). Nodes come from chunks and spare lists owned by the index.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/ivra/runt/yxtsvlin.h"

#define BT_LEAF_VALUES 128
#define BT_INODE_CHILDREN 128
#define BT_MAX_DEPTH 32

typedef struct BT_LEAF {
  uint32_t start; // 0 in the tree; in the free-value list the first value's entry
  uint32_t count;
  uint32_t values[BT_LEAF_VALUES];
  void *none; // always null: an inner node has its first child here
  struct BT_LEAF *prev, *next;
} BT_LEAF;

typedef struct BT_INODE {
  uint32_t unused;
  uint32_t count;
  uint32_t weights[BT_INODE_CHILDREN];
  void *children[BT_INODE_CHILDREN];
} BT_INODE;

typedef struct BT_INDEX {
  uint32_t owner;
  uint32_t count;
  void *root; // a leaf or an inner node; null when empty
  uint32_t leavesInUse;
  uint32_t inodesInUse;
  uint32_t spareLeaves;
  uint32_t unused;
  BT_LEAF *spareHead, *spareTail;
  uint32_t freeLeaves;
  uint32_t freeValues;
  BT_LEAF *freeHead, *freeTail;
  uint32_t spareInodes;
  BT_INODE *spareInodeHead;
  BT_LEAF embedded; // the first spare leaf of every index
  void *leafChunks;
  uint32_t leafChunkTaken, leafChunkCapacity;
  void *inodeChunks;
  uint32_t inodeChunkTaken, inodeChunkCapacity;
} BT_INDEX;

// A path from the root to a leaf.
typedef struct BT_COMP_DESCR {
  uint32_t depth;
  struct BT_PATH_ENTRY {
    BT_INODE *node;
    uint32_t row;
  } *top, stack[BT_MAX_DEPTH];
  BT_LEAF *leaf;
  uint32_t pos;
} BT_COMP_DESCR;

// Positions are 1-based and the caller's to keep in range. Memory failures
// free the index and raise TSV_BTR_PAGE_ALLOC_FAILED. Iteration results are
// values, -1 past the end, -2 before the start.
KUV_BEGIN_C

BT_INDEX *yx_BtreeNew(uint32_t owner, uint32_t n);
BT_INDEX *yx_BtreeFromPhysIndex(uint32_t owner, uint32_t n);
BT_INDEX *yx_BtreeFromLinearIndex(uint32_t owner, const LN_INDEX *linear, uint32_t n);
LN_INDEX *yx_BtreeToLinearIndex(uint32_t owner, BT_INDEX *index);
void yx_BtreeMoveToLinear(LN_INDEX *linear, BT_INDEX *index);
BT_INDEX *yx_BtreeCopy(uint32_t owner, BT_INDEX *src, int withFreeList);
void yx_BtreeCopyFreelist(BT_INDEX *dst, const BT_INDEX *src);
void yx_BtreeRefreshTree(BT_INDEX *index);
void yx_BtreeRefresh(BT_INDEX *index);
void yx_BtreeFree(BT_INDEX *index);
void yx_BtreeStorInfo(const BT_INDEX *index, uint64_t *allocated, uint64_t *used);

int64_t yx_BtreeIterInit(BT_INDEX *index, uint32_t n, BT_LEAF **leaf, uint32_t *i);
int64_t yx_BtreeGetValue(BT_INDEX *index, uint32_t n);
int64_t yx_BtreeIterNext(BT_LEAF **leaf, uint32_t *i);
int64_t yx_BtreeIterNextN(BT_LEAF **leaf, uint32_t *i, uint32_t k);
int64_t yx_BtreeIterPrev(BT_LEAF **leaf, uint32_t *i);
int64_t yx_BtreeIterPrevN(BT_LEAF **leaf, uint32_t *i, uint32_t k);
int64_t yx_BtreeIterFreeInit(BT_INDEX *index, uint32_t n, BT_LEAF **leaf, uint32_t *i);
int64_t yx_BtreeIterFreeNext(BT_LEAF **leaf, uint32_t *i);
int64_t yx_BtreeIterFreePrev(BT_LEAF **leaf, uint32_t *i);
int64_t yx_BtreePhysToLogLineNr(BT_INDEX *index, uint32_t p);
uint32_t yx_BtreeBlockCnt(BT_LEAF *leaf, uint32_t i, uint32_t max);
int yx_BtreeBinarySearchOnItself(BT_INDEX *index, uint32_t v, uint32_t *pos);

// value < 0: take the first free value, else the next never-used number.
uint32_t yx_BtreeInsert(BT_INDEX *index, uint32_t n, int64_t value);
uint32_t yx_BtreeBlockInsert(BT_INDEX *index, uint32_t n, uint32_t k);
void yx_BtreeDelete(BT_INDEX *index, uint32_t n, int keepFree);
void yx_BtreeBlockDelete(BT_INDEX *index, uint32_t n, uint32_t k, int keepFree);

// For checks: the node kind (a leaf has no first child).
static inline int yx_BtreeIsLeaf(const void *node) { return ((const BT_LEAF *)node)->none == 0; }

KUV_END_C
