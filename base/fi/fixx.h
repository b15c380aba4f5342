// Index library: a hash index over fixed-length byte keys and a named table of
// equal-sized slots with a used and a free list. Both live in memory that the
// caller provides, sized with the companion size functions, and allocate
// nothing. Neither locks: each belongs to one caller, which serialises its use.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Return codes of the index library.
enum {
  FI_OK = 0,
  FI_ERROR = 1,
  FI_ENOMEM = 2,
  FI_EEXISTS = 3,
  FI_ENOTFOUND = 4,
  FI_EINTERN = 5,
  FI_EINVARG = 6,
  FI_ENOTIMPL = 7,
  FI_ALREADYINIT = 8,
};
enum {
  FT_OK = 0,
  FT_ERROR = 1,
  FT_ENOMEM = 2,
  FT_EEXISTS = 3,
  FT_ENOTFOUND = 4,
  FT_EINTERN = 5,
  FT_EINVARG = 6,
  FT_ENOTIMPL = 7,
  FT_ALREADYINIT = 8,
};

// ---- Hash index ----------------------------------------------------------
//
// Layout of the caller's block: this header, then the bucket array (bucket
// count ints, each the first entry number of its chain, 0 = empty), then at
// the next 8-byte boundary the entry array (n + 2 entries). Entry numbers 0
// and 1 are never used; 0 means none. The index keeps the key's address, not a
// copy, and absolute addresses: keys stay in place while indexed, and the
// block is never moved.

typedef struct FI_HSH_ENTRY {
  int next;        // next entry number in the same chain, 0 = end
  const void *key; // the caller's key bytes; null while the entry is free
  void *data;      // the caller's data pointer
} FI_HSH_ENTRY;

typedef struct FI_HSH_ADM {
  int keyLen;
  int maxEntries;   // n
  int entrySlots;   // n + 2
  int bucketCount;  // 3n/2 + 1
  int freeHead;     // first free entry number, 0 = none
  int *bucket;
  FI_HSH_ENTRY *entry;
} FI_HSH_ADM;

typedef FI_HSH_ADM *FI_HSH_HDL;

// Bytes to provide for n entries.
size_t FiHshGetAdmSize(int n);

// Lays out an empty index in mem (8-byte aligned, FiHshGetAdmSize(n) bytes);
// again on the same memory it empties the index. FI_EINVARG for unaligned or
// null memory, n below 2 or a key length below 1.
int FiHshInit(void *mem, int n, int keyLen, int reserved, FI_HSH_HDL *hdl);

// FI_OK and the entry number, or FI_ENOTFOUND and 0.
int FiHshFind(FI_HSH_HDL hdl, const void *key, int *entryNo);

// FI_OK and the new entry number; FI_EEXISTS and 0 when the key is present;
// FI_ENOMEM when all n entries are taken.
int FiHshInsert(FI_HSH_HDL hdl, const void *key, void *data, int *entryNo);

// Removes the entry; FI_ENOTFOUND when its key is not in the index (an entry
// already removed), FI_EINVARG for a number outside 2 .. n + 1.
int FiHshRemove(FI_HSH_HDL hdl, int entryNo);

// Data pointer of an entry in use, or null.
void *FiHshGetData(FI_HSH_HDL hdl, int entryNo);

// ---- Free-slot table -----------------------------------------------------
//
// Every position in the block is a byte offset from its start (0 = none), so
// the block may be moved or shared. Slot i lies at offset 40 + i * slotSize
// and holds element i at 48 + i * slotSize.

typedef struct FT_ADM {
  KUV_UC name[16]; // blank-padded, no terminator
  int count;       // number of slots
  int slotSize;    // element size rounded up to 8, plus 8
  int usedHead;    // offset of the first used slot, 0 = none
  int freeHead;    // offset of the first free slot, 0 = none
  int reserved;
  int elemOffset;  // offset of the first element: 48
} FT_ADM;

typedef struct FT_SLOT {
  int prev; // previous slot of the used list (0 first); -1 when not in use
  int next; // next slot of its list, 0 = last
} FT_SLOT;

typedef FT_ADM *FT_HDL;

// FtInit flag: attach to an existing table only.
#define FT_ATTACH_ONLY 8

// Bytes to provide: slotSize * count + 40.
size_t FtGetAdmSize(int reserved, int count, size_t elemSize);

// Lays out a table named name (at most 15 characters; a longer name is kept as
// 16 blanks) with all slots free in address order. FT_ALREADYINIT when the
// block already carries that name (table unchanged), FT_ENOTFOUND with
// FT_ATTACH_ONLY on a block without it, FT_EINVARG for a count below 1 or a
// null argument, FT_ENOMEM when the table would exceed the largest int.
// A caller reusing memory clears the first 16 bytes first, or calls FtDestroy.
int FtInit(void *mem, const KUV_UC *name, int flags, int count, size_t elemSize, FT_HDL *hdl);

// Rebuild both lists from scratch in address order: a slot whose element the
// callback accepts (non-zero) goes to the front of the used list, any other to
// the end of the free list.
int FtRebuild(FT_HDL hdl, int (*used)(void *elem));
int FtRebuild2(FT_HDL hdl, int (*used)(void *elem, void *user), void *user);

// Rebuild from the slots' own words: previous other than -1 means used,
// previous -1 with next other than -1 free, both -1 neither.
int FtAutoRebuild(FT_HDL hdl);

// Blanks the name, so that FtInit lays the block out anew.
int FtDestroy(FT_HDL hdl);

// Takes the first free slot onto the front of the used list and gives its
// element number; FT_ENOMEM when the table is full.
int FtTakeSlot(FT_HDL hdl, int *elemNo);

// Returns a used slot to the front of the free list; FT_EINVARG for a number
// outside the table or a slot that is not in use.
int FtReturnSlot(FT_HDL hdl, int elemNo);

// Element i of the table (no range check beyond the table's count: null).
void *FtElement(FT_HDL hdl, int elemNo);

// Texts of the codes; a code outside the table is formatted into a buffer of
// the calling thread shared by both functions.
const KUV_UC *FiGetErrInfo(int code);
const KUV_UC *FtGetErrInfo(int code);

KUV_END_C

// ---- Path tree index, list index, statistics and display -----------------
//
// A path tree area is one block of caller memory holding up to a configured
// number of indexes over fixed-length character keys. Everything inside it is
// an offset from the area's start, and keys and data outside it are offsets
// from a base address that each user gives when opening or attaching, so the
// area can sit in shared memory mapped at a different address in every
// process. Stored keys are named by their leaf's offset in the area. Nothing
// locks: users of one area serialise all calls themselves, and one search of
// an area runs at a time (the work stack and an interrupted wildcard search
// are per area).

#define FI_AREA_DESCRIPTORS 1024
// FiInit flag: one inner node per key instead of 0.6 from 1000 keys on.
#define FI_FLAG_FULL_NODES 2
// FiOpenIndex mode: the descriptor comes from the area's own table.
#define FI_MODE_AREA_DESCR 4
// Position of a leaf; tells leaves from inner nodes.
#define FI_LEAF_POS 2147483647

// A user's handle on one index (32 bytes).
typedef struct FI_DESCR {
  int id;
  struct FI_ADM *area;
  char *base;     // this user's base for key and data offsets
  int idxOffset;  // the index record in the area
  int inUse;      // 1 in use, 0 free
} FI_DESCR;

typedef struct FI_ADM {
  KUV_UC name[16];      // blank-padded
  KUV_UC wildcard;
  KUV_UC fill;
  int maxIndexes;
  int maxKeys;
  int keyLen;           // kept from FiInit, not used
  int maxNodes;
  int openIndexes;
  FI_DESCR descr[FI_AREA_DESCRIPTORS];
  int idxPool;          // pool offsets
  int nodePool;
  int leafPool;
  int firstIndex;       // list of indexes, 0 = none
  int workStack;
  int savedTop;         // work stack top of an interrupted wildcard search
  int idxTop;           // pool tops
  int nodeTop;
  int leafTop;
  int reserved;
} FI_ADM;

typedef struct FI_IDX_REC {
  int id;
  int keyLen;
  int keys;
  int root;             // 0 = empty tree
  int prev;
  int next;
  int zero[2];
} FI_IDX_REC;

// Inner node (100 bytes); a leaf shares the leading fields up to hashNext.
// Both may lie on the same memory over time: accesses through either alias.
typedef struct __attribute__((may_alias)) FI_NODE {
  int pos;              // key position its children differ at
  int children;
  int flags;            // 2: a child is reached by the wildcard
  KUV_UC ch;            // character its parent reaches it by
  int parent;           // 0 for the root
  int firstChild;
  int nextSibling;
  int prevSibling;
  int hashNext;         // next in the parent's chain of (ch & 15)
  int table[16];        // chain heads of the children by (ch & 15)
} FI_NODE;

typedef struct __attribute__((may_alias)) FI_LEAF {
  int pos;              // FI_LEAF_POS while stored
  int children;
  int flags;
  KUV_UC ch;
  int parent;           // list index: the owning entry
  int firstChild;
  int nextSibling;
  int prevSibling;
  int hashNext;
  int keyOffset;        // key at base + keyOffset
  int dataOffset;       // data at base + dataOffset
  int reserved;
} FI_LEAF;

// Filled by FiAnalyze.
typedef struct FI_STATISTICS {
  KUV_UC name[17];
  int maxKeys;
  int maxNodes;
  int maxIndexes;
  int keys;             // in all open indexes
  int nodesInUse;
  int indexes;
  int freeLeaves;
  int freeNodes;
  int freeRecords;
  int innerNodes;       // of the analysed index's tree
  int leaves;
  int height;           // inner-node levels on the longest path
  float meanDepth;      // of the leaves, the root at depth 0
  float childrenByDepth[16];
  float reserved1;
  float bucketUse;      // non-empty child chains per inner node
  float pathCost;       // summed child counts on the way to a leaf, mean over leaves
  float reserved2;
} FI_STATISTICS;

// List index: keys in a linked list, newest first, in caller memory.
typedef struct FIL_ADM {
  int keys;
  int keyLen;
  KUV_UC wildcard;
  KUV_UC other;         // kept from FiLInit, not used
  int first;            // offset of the newest entry, 0 = none
  int entryTop;
  int leafTop;
  char *base;
} FIL_ADM;

typedef struct FIL_ENTRY {
  int leaf;
  int prev;
  int next;
} FIL_ENTRY;

// Bytes for an area of i indexes and k keys.
KUV_API size_t FiGetAdmSize(int maxIndexes, int maxKeys, int keyLen, int flags);
// Lays out an area; FI_ALREADYINIT (nothing changed) when it carries the name
// already; FI_EINVARG for unaligned memory, fewer than 2 keys, flags other
// than 0 or with FI_FLAG_FULL_NODES, or an area beyond 2 GB.
KUV_API int FiInit(void *mem, const KUV_UC *name, int flags, int maxIndexes, int maxKeys, int keyLen,
                   KUV_UC wildcard, KUV_UC fill, FI_ADM **area);
// Clears the name, so that FiInit lays the memory out afresh.
KUV_API int FiDestroy(FI_ADM *area);
// Creates index id (FI_OK) or attaches to it (FI_ALREADYINIT; it keeps its
// key length).
KUV_API int FiOpenIndex(FI_ADM *area, int id, int mode, void *base, int keyLen, FI_DESCR **descr);
KUV_API int FiAttachIndex(FI_ADM *area, int id, void *base, FI_DESCR **descr);
KUV_API int FiDetachIndex(FI_DESCR *descr);
// Empties and removes the index; other descriptors on it become stale.
KUV_API int FiCloseIndex(FI_DESCR *descr);
// Key and data must stay in place, within 2 GB of the base, while indexed.
// FI_EEXISTS gives the stored key's leaf.
KUV_API int FiInsert(FI_DESCR *descr, const void *key, const void *data, int *leaf);
KUV_API int FiRemove(FI_DESCR *descr, int leaf);
KUV_API int FiFindExact(FI_DESCR *descr, const void *key, int *leaf);
// Leaves whose key matches with the wildcard on either side, at most capacity
// per call. *status -1 starts a search; on return 1 means call again (with
// the status as returned) for more, 0 that the search is complete.
KUV_API int FiFind(FI_DESCR *descr, const void *key, int capacity, int *leaves, int *count, int *status);
// The longest stored path (padded with the fill character) that is the given
// path of n characters or a prefix of it ending before sep1 or sep2.
KUV_API int FiFindLongestPath(FI_DESCR *descr, const void *path, int n, KUV_UC sep1, KUV_UC sep2, int *leaf);
KUV_API int FiFindLongestPathOld(FI_DESCR *descr, const void *path, KUV_UC sep1, KUV_UC sep2, int *leaf);
KUV_API int FiGetPstat(void *reserved, int *value);
// The leaf at an offset returned by the functions above.
KUV_API FI_LEAF *FiLeaf(FI_DESCR *descr, int leaf);

KUV_API size_t FiLGetAdmSize(int maxKeys);
KUV_API int FiLInit(void *mem, void *base, int maxKeys, int keyLen, KUV_UC wildcard, KUV_UC other, FIL_ADM **list);
KUV_API int FiLDestroy(void);
// Duplicates are accepted; the newer is found first.
KUV_API int FiLInsert(FIL_ADM *list, const void *key, const void *data, int *leaf);
KUV_API int FiLFind(FIL_ADM *list, const void *key, int *leaf);
// FI_ERROR on an empty list; FI_EINVARG for a leaf that is not stored.
KUV_API int FiLRemove(FIL_ADM *list, int leaf);
KUV_API FI_LEAF *FiLLeaf(FIL_ADM *list, int leaf);
KUV_API int FiLDisplay(FIL_ADM *list, FILE *stream);

// Checks the area and the index's tree and fills the statistics: FI_OK when
// consistent, FI_EINTERN otherwise.
KUV_API int FiAnalyze(FI_DESCR *descr, FI_STATISTICS *stat);
KUV_API int FiDisplay(FI_DESCR *descr, FILE *stream);
