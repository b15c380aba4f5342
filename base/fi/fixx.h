// Index library: a hash index over fixed-length byte keys and a named table of
// equal-sized slots with a used and a free list. Both live in memory that the
// caller provides, sized with the companion size functions, and allocate
// nothing. Neither locks: each belongs to one caller, which serialises its use.
#pragma once

#include <stddef.h>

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
