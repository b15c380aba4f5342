/*
 * Tests the B+-tree index of uint32 values: its shapes after bulk builds, iteration and search,
 * conversion to and from the linear index, splits and merges on update, the list of free values,
 * storage accounting, and behaviour when an allocation fails. The helpers walk the chain of leaves
 * from the leftmost leaf, or fill a prebuilt tree's leaves by hand so that updates start from a
 * chosen layout. Every test expects Check to return an empty string, and compares the values in
 * order with Values and the free values with FreeValues.
 */
#include "krn/ivra/runt/yxtsvbtr.h"

#include <gtest/gtest.h>

#include "btree_model.h"
#include "krn/ivra/runt/yxstor0.h"
#include "raise_probe.h"
#include "stor_probe.h"

namespace {

using btree_model::Check;
using btree_model::FreeValues;
using btree_model::V;
using btree_model::Values;

// Leaf sizes in order.
V LeafSizes(BT_INDEX *x) {
  V v;
  // An empty index has a null root and yields no sizes.
  if (x->root == nullptr) return v;
  // Descends through children[0] to the leftmost leaf, then follows the next links, so the sizes
  // come out in value order across all inner nodes.
  void *n = x->root;
  while (!yx_BtreeIsLeaf(n)) n = static_cast<BT_INODE *>(n)->children[0];
  for (auto *l = static_cast<BT_LEAF *>(n); l != nullptr; l = l->next) v.push_back(l->count);
  return v;
}
// Each child is cast to BT_INODE, so this is only valid on a node whose children are all inner
// nodes, such as the three-level root at the 32769-value case.
V ChildCounts(void *node) {
  auto *x = static_cast<BT_INODE *>(node);
  V v;
  for (uint32_t r = 0; r < x->count; r++) v.push_back(static_cast<BT_INODE *>(x->children[r])->count);
  return v;
}
V Iota(uint32_t from, uint32_t n) {
  V v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = from + i;
  return v;
}
// A tree of the values 0 .. n-1 with the given leaf sizes under one root.
BT_INDEX *FromPhys(uint32_t n) { return yx_BtreeFromPhysIndex(1, n); }

// Builds leaves of the given sizes (values in order) under one root.
BT_INDEX *WithLeaves(const V &sizes) {
  uint32_t total = 0;
  for (uint32_t s : sizes) total += s;
  // 128 * leaves - 1 values make exactly that many leaves; they are then
  // refilled with the values 0 .. total - 1.
  BT_INDEX *x = FromPhys(128 * (uint32_t)sizes.size() - 1);
  // The leaves are rewritten directly below, so the count is set by hand to the new total.
  x->count = total;
  V all = Iota(0, total);
  void *n = x->root;
  while (!yx_BtreeIsLeaf(n)) n = static_cast<BT_INODE *>(n)->children[0];
  auto *l = static_cast<BT_LEAF *>(n);
  size_t at = 0;
  for (uint32_t s : sizes) {
    // Leaf k takes the next s values; this assumes every size fits one leaf of 128.
    std::copy(all.begin() + at, all.begin() + at + s, l->values);
    l->count = s;
    at += s;
    l = l->next;
  }
  auto *root = static_cast<BT_INODE *>(x->root);
  uint32_t w = 0;
  // Weights hold running totals up to and including child r: sizes {64, 100, 100} give 64, 164,
  // 264.
  for (uint32_t r = 0; r < root->count; r++) root->weights[r] = w += sizes[r];
  return x;
}

TEST(BtreeShape, NewBalancesLeavesAndInnerNodes) {
  BT_INDEX *x = yx_BtreeNew(1, 128);
  EXPECT_TRUE(yx_BtreeIsLeaf(x->root));
  EXPECT_EQ((V{128}), LeafSizes(x));
  yx_BtreeFree(x);

  // 129 values no longer fit one leaf of 128, so they are split into two leaves, 64 and 65, under
  // a new root.
  x = yx_BtreeNew(1, 129);
  EXPECT_FALSE(yx_BtreeIsLeaf(x->root));
  EXPECT_EQ(2u, static_cast<BT_INODE *>(x->root)->count);
  EXPECT_EQ((V{64, 65}), LeafSizes(x));
  yx_BtreeFree(x);

  x = yx_BtreeNew(1, 300);
  // The first leaf is full and the other 172 values are split evenly, 86 and 86.
  EXPECT_EQ((V{128, 86, 86}), LeafSizes(x));
  EXPECT_EQ("", Check(x));
  yx_BtreeFree(x);

  x = FromPhys(32769);
  V sizes = LeafSizes(x);
  ASSERT_EQ(257u, sizes.size());
  EXPECT_EQ(V(255, 128), V(sizes.begin(), sizes.begin() + 255));
  EXPECT_EQ(64u, sizes[255]);
  EXPECT_EQ(65u, sizes[256]);
  // 257 leaves need a third level: the root has three inner children holding 128, 64 and 65
  // leaves.
  EXPECT_EQ((V{128, 64, 65}), ChildCounts(x->root));
  EXPECT_EQ("", Check(x));
  EXPECT_EQ(Iota(0, 32769), Values(x));
  // Chunks of 2, 4, 8, 16, 16, ... leaves and 2, 4, 8 inner nodes (the
  // embedded leaf is the first).
  uint64_t allocated = 0, used = 0;
  yx_BtreeStorInfo(x, &allocated, &used);
  uint32_t leafChunks = 0, leaves = 1;
  // Starting from the embedded leaf, the chunk size doubles from 2 up to 16 and then stays there.
  // Chunks of 2, 4 and 8 reach 15 leaves, and sixteen chunks of 16 reach 271 ≥ 257, so leafChunks
  // is 19.
  for (uint32_t cap = 2; leaves < 257; cap = cap <= 15 ? cap * 2 : cap) leaves += cap, leafChunks++;
  uint64_t leafBytes = 0, cap = 2;
  for (uint32_t i = 0; i < leafChunks; i++, cap = cap <= 15 ? cap * 2 : cap) leafBytes += 8 + cap * 544;
  // The 664 bytes are the base of an empty index, as the last case shows. The inner nodes come in
  // chunks of 2 and 4, which give six slots for the four nodes in use.
  EXPECT_EQ(664 + leafBytes + 8 + 2 * 1544 + 8 + 4 * 1544, allocated);
  // Used bytes count only the 4 inner nodes and 257 leaves in use, plus the header of each leaf
  // chunk and of both inner chunks, plus the 120 bytes an empty index uses.
  EXPECT_EQ(1544u * 4 + 544u * 257 + 8 * (leafChunks + 2) + 120, used);
  yx_BtreeFree(x);

  x = yx_BtreeNew(1, 0);
  yx_BtreeStorInfo(x, &allocated, &used);
  EXPECT_EQ(664u, allocated);
  EXPECT_EQ(120u, used);
  EXPECT_EQ(nullptr, x->root);
  yx_BtreeFree(x);
}

TEST(BtreeShape, IterationSearchAndRuns) {
  BT_INDEX *x = FromPhys(300); // leaves 128, 86, 86
  BT_LEAF *leaf = nullptr;
  uint32_t i = 0;
  // Positions are 1-based: position 128 holds value 127, the last one in the first leaf, and the
  // next step moves to index 0 of the second leaf.
  EXPECT_EQ(127, yx_BtreeIterInit(x, 128, &leaf, &i));
  EXPECT_EQ(128, yx_BtreeIterNext(&leaf, &i));
  EXPECT_EQ(0u, i);
  EXPECT_EQ(127, yx_BtreeIterPrev(&leaf, &i));
  EXPECT_EQ(227, yx_BtreeIterNextN(&leaf, &i, 100));
  EXPECT_EQ(27, yx_BtreeIterPrevN(&leaf, &i, 200));
  // A step past the end returns -1 and leaves the position where it was, so the following NextN of
  // 272 from value 27 still reaches 299.
  EXPECT_EQ(-1, yx_BtreeIterNextN(&leaf, &i, 273));
  EXPECT_EQ(299, yx_BtreeIterNextN(&leaf, &i, 272));
  EXPECT_EQ(-1, yx_BtreeIterNext(&leaf, &i));
  EXPECT_EQ(2, yx_BtreeIterInit(x, 3, &leaf, &i));
  // Stepping before the first value returns -2; 2 steps back from value 2 lands on 0.
  EXPECT_EQ(-2, yx_BtreeIterPrevN(&leaf, &i, 3));
  EXPECT_EQ(0, yx_BtreeIterPrevN(&leaf, &i, 2));
  EXPECT_EQ(-2, yx_BtreeIterPrev(&leaf, &i));
  for (uint32_t n : {1u, 64u, 128u, 129u, 214u, 215u, 300u}) EXPECT_EQ(n - 1, yx_BtreeGetValue(x, n));
  // Value 214 sits at position 215; a value that is not held gives -1.
  EXPECT_EQ(215, yx_BtreePhysToLogLineNr(x, 214));
  EXPECT_EQ(-1, yx_BtreePhysToLogLineNr(x, 300));

  // Runs continue across leaves and stop at a gap, the end or max.
  EXPECT_EQ(1, yx_BtreeIterInit(x, 2, &leaf, &i));
  // The run of consecutive values starting at value 1 is cut by max (250) or by the last value
  // (1..299 gives 299).
  EXPECT_EQ(250u, yx_BtreeBlockCnt(leaf, i, 250));
  EXPECT_EQ(299u, yx_BtreeBlockCnt(leaf, i, 1000));
  yx_BtreeDelete(x, 200, 0);
  // Deleting position 200 removes value 199, so the run from 1 stops at 198.
  EXPECT_EQ(198u, yx_BtreeBlockCnt(leaf, i, 1000));
  yx_BtreeFree(x);
}

TEST(BtreeShape, BinarySearchFindsTheLeftmostMatch) {
  // Ascending values with runs of equal ones across leaf borders.
  V values;
  for (uint32_t v = 0; values.size() < 5000; v += 2)
    for (uint32_t r = 0; r < (v % 7 == 0 ? 150u : 1u); r++) values.push_back(v);
  LN_INDEX *lin = yx_LinearNew(1, (uint32_t)values.size());
  std::copy(values.begin(), values.end(), lin->array);
  lin->count = (uint32_t)values.size();
  BT_INDEX *x = yx_BtreeFromLinearIndex(1, lin, lin->count);
  for (uint32_t v = 0; v <= values.back() + 2; v++) {
    uint32_t pos = 0;
    int rc = yx_BtreeBinarySearchOnItself(x, v, &pos);
    auto it = std::lower_bound(values.begin(), values.end(), v);
    ASSERT_EQ((uint32_t)(it - values.begin()) + 1, pos) << v;
    // rc is 0 for an exact match, 4 when only a larger value exists, and 8 when every value is
    // smaller; pos is the 1-based position of the first value not less than v.
    ASSERT_EQ(it == values.end() ? 8 : (*it == v ? 0 : 4), rc) << v;
  }
  yx_BtreeFree(x);
  yx_LinearFree(lin);
  x = yx_BtreeNew(1, 0);
  uint32_t pos = 0;
  // An empty index reports rc 8 at position 1.
  EXPECT_EQ(8, yx_BtreeBinarySearchOnItself(x, 3, &pos));
  EXPECT_EQ(1u, pos);
  yx_BtreeFree(x);
}

TEST(BtreeConversion, LinearIndexBothWays) {
  LN_INDEX *lin = yx_LinearNew(1, 400);
  // The linear array keeps its count values first, and the free values follow directly after them.
  for (uint32_t i = 0; i < 200; i++) lin->array[i] = 399 - i;
  lin->count = 200;
  // Free numbers [5, 6] and many more: the head holds the first ones.
  V free = {5, 6};
  for (uint32_t i = 0; i < 150; i++) free.push_back(1000 + i);
  std::copy(free.begin(), free.end(), lin->array + 200);
  lin->free = (uint32_t)free.size();
  BT_INDEX *x = yx_BtreeFromLinearIndex(1, lin, 200);
  EXPECT_EQ("", Check(x));
  EXPECT_EQ(V(lin->array, lin->array + 200), Values(x));
  EXPECT_EQ(free, FreeValues(x));
  EXPECT_EQ(5u, x->freeHead->values[x->freeHead->start]);

  LN_INDEX *back = yx_BtreeToLinearIndex(2, x);
  // The capacity comes back as 200 values plus 152 free values, and the free tail keeps its order.
  EXPECT_EQ(352u, back->capacity);
  EXPECT_EQ(200u, back->count);
  EXPECT_EQ(V(lin->array, lin->array + 352), V(back->array, back->array + 352));
  LN_INDEX *moved = yx_LinearNew(3, 200);
  yx_BtreeMoveToLinear(moved, x);
  EXPECT_EQ(V(lin->array, lin->array + 200), V(moved->array, moved->array + 200));

  BT_LEAF *leaf = nullptr;
  uint32_t i = 0;
  // Free positions are 1-based too: position 128 is free[127], and after 5 and 6 that is 1000 +
  // 125.
  EXPECT_EQ(1000 + 125, yx_BtreeIterFreeInit(x, 128, &leaf, &i));
  EXPECT_EQ(1000 + 126, yx_BtreeIterFreeNext(&leaf, &i));
  EXPECT_EQ(1000 + 125, yx_BtreeIterFreePrev(&leaf, &i));
  EXPECT_EQ(5, yx_BtreeIterFreeInit(x, 1, &leaf, &i));
  EXPECT_EQ(-2, yx_BtreeIterFreePrev(&leaf, &i));
  // Position 152 is the last free value, 1149, so the next step reports -1.
  EXPECT_EQ(1149, yx_BtreeIterFreeInit(x, 152, &leaf, &i));
  EXPECT_EQ(-1, yx_BtreeIterFreeNext(&leaf, &i));
  // A value of -1 takes the value at the head of the free list, 5.
  EXPECT_EQ(5u, yx_BtreeInsert(x, 1, -1));

  // A copy is balanced anew and keeps the free values when asked.
  yx_BtreeDelete(x, 2, 1);
  BT_INDEX *copy = yx_BtreeCopy(4, x, 1);
  EXPECT_EQ("", Check(copy));
  EXPECT_EQ(Values(x), Values(copy));
  EXPECT_EQ(FreeValues(x), FreeValues(copy));
  BT_INDEX *bare = yx_BtreeCopy(4, x, 0);
  EXPECT_EQ(Values(x), Values(bare));
  // A copy made with 0 drops every free value.
  EXPECT_EQ(0u, bare->freeValues);
  for (BT_INDEX *t : {x, copy, bare}) yx_BtreeFree(t);
  for (LN_INDEX *t : {lin, back, moved}) yx_LinearFree(t);
}

TEST(BtreeConversion, RefreshKeepsNodesOrMemory) {
  BT_INDEX *x = FromPhys(1000);
  // Deletes the first 10 positions and keeps the values 0..9 as free values.
  yx_BtreeBlockDelete(x, 1, 10, 1);
  uint32_t leaves = x->leavesInUse, inodes = x->inodesInUse, spare = x->spareLeaves;
  StorStats before = StorStats::Now();
  // The tree is emptied, but no storage is released: every leaf in use becomes a spare and so does
  // every inner node, while the free values stay.
  yx_BtreeRefreshTree(x);
  EXPECT_EQ(before.blocks, StorStats::Now().blocks);
  EXPECT_EQ(nullptr, x->root);
  EXPECT_EQ(0u, x->count);
  EXPECT_EQ(spare + leaves, x->spareLeaves);
  EXPECT_EQ(inodes, x->spareInodes);
  EXPECT_EQ(Iota(0, 10), FreeValues(x));
  EXPECT_EQ("", Check(x));
  // Building again takes the spare nodes.
  EXPECT_EQ(0u, yx_BtreeBlockInsert(x, 1, 500));
  EXPECT_EQ(before.blocks, StorStats::Now().blocks);
  // Unlike RefreshTree, this releases node storage: only the embedded leaf is left as a spare, and
  // the allocation falls back to the 664 bytes of an empty index.
  yx_BtreeRefresh(x);
  EXPECT_LT(StorStats::Now().blocks, before.blocks);
  EXPECT_EQ(1u, x->spareLeaves);
  EXPECT_EQ(&x->embedded, x->spareHead);
  EXPECT_EQ(1u, x->owner);
  uint64_t allocated = 0, used = 0;
  yx_BtreeStorInfo(x, &allocated, &used);
  EXPECT_EQ(664u, allocated);
  yx_BtreeFree(x);
}

TEST(BtreeUpdate, FullLeafSplitsSixtyFiveSixtyFour) {
  for (uint32_t p : {0u, 64u, 65u, 127u}) {
    // The value goes into a full first leaf.
    BT_INDEX *x = WithLeaves({128, 64, 64});
    ASSERT_EQ("", Check(x));
    V want = Values(x);
    // Insert returns the value it stored; p + 1 turns the 0-based offset into a 1-based position.
    EXPECT_EQ(9999u, yx_BtreeInsert(x, p + 1, 9999));
    want.insert(want.begin() + p, 9999);
    // Wherever the value lands, the full leaf of 129 becomes 65 and 64.
    EXPECT_EQ((V{65, 64, 64, 64}), LeafSizes(x)) << p;
    EXPECT_EQ(want, Values(x)) << p;
    EXPECT_EQ("", Check(x)) << p;
    yx_BtreeFree(x);
  }
  // The 129th value into a root leaf makes a root of two children.
  BT_INDEX *x = FromPhys(128);
  // With no free values, -1 stores the next new number, 128.
  EXPECT_EQ(128u, yx_BtreeInsert(x, 129, -1));
  EXPECT_EQ((V{65, 64}), LeafSizes(x));
  EXPECT_EQ(2u, static_cast<BT_INODE *>(x->root)->count);
  EXPECT_EQ(Iota(0, 129), Values(x));
  yx_BtreeFree(x);
}

TEST(BtreeUpdate, GivenValueDiscardsFreeValues) {
  BT_INDEX *x = FromPhys(200);
  yx_BtreeBlockDelete(x, 10, 5, 1);
  EXPECT_EQ(5u, x->freeValues);
  // Storing an explicit value empties the free list and releases its leaves.
  yx_BtreeInsert(x, 1, 777);
  EXPECT_EQ(0u, x->freeValues);
  EXPECT_EQ(0u, x->freeLeaves);
  EXPECT_EQ(196u, yx_BtreeInsert(x, 1, -1)); // the count
  EXPECT_EQ("", Check(x));
  yx_BtreeFree(x);
}

TEST(BtreeUpdate, UnderflowRedistributesOrMerges) {
  BT_INDEX *x = WithLeaves({64, 100, 100});
  ASSERT_EQ("", Check(x));
  yx_BtreeDelete(x, 1, 0);
  // The first leaf drops to 63 and 63 + 100 = 163 does not fit one leaf, so both are rebalanced to
  // 81 and 82.
  EXPECT_EQ((V{81, 82, 100}), LeafSizes(x));
  EXPECT_EQ(Iota(1, 263), Values(x));
  EXPECT_EQ("", Check(x));
  yx_BtreeFree(x);

  x = WithLeaves({64, 64, 100});
  yx_BtreeDelete(x, 5, 1);
  // 63 + 64 = 127 fits one leaf, so the two leaves merge; deleting position 5 frees value 4.
  EXPECT_EQ((V{127, 100}), LeafSizes(x));
  EXPECT_EQ((V{4}), FreeValues(x));
  EXPECT_EQ("", Check(x));
  yx_BtreeFree(x);

  // Down to one leaf: it becomes the root again.
  x = WithLeaves({64, 64});
  yx_BtreeDelete(x, 128, 1);
  EXPECT_TRUE(yx_BtreeIsLeaf(x->root));
  EXPECT_EQ((V{127}), LeafSizes(x));
  // With one leaf left, the root becomes a leaf and no inner node stays in use.
  EXPECT_EQ(0u, x->inodesInUse);
  EXPECT_EQ("", Check(x));
  yx_BtreeFree(x);
}

TEST(BtreeUpdate, DeletingEverythingKeepsTheFreeValuesInOrder) {
  BT_INDEX *x = FromPhys(1000);
  yx_BtreeBlockDelete(x, 1, 1000, 1);
  EXPECT_EQ(nullptr, x->root);
  EXPECT_EQ(0u, x->inodesInUse);
  EXPECT_EQ(Iota(0, 1000), FreeValues(x));
  // With every value deleted and kept, -1 again takes the first free value, 0.
  EXPECT_EQ(0u, yx_BtreeInsert(x, 1, -1));
  // BlockInsert returns the first value of the new block, here 1, the next free value.
  EXPECT_EQ(1u, yx_BtreeBlockInsert(x, 2, 300));
  EXPECT_EQ(Iota(0, 301), Values(x));
  EXPECT_EQ("", Check(x));
  // Without keepFree the index is emptied completely: numbering restarts.
  yx_BtreeBlockDelete(x, 1, 301, 0);
  EXPECT_EQ(nullptr, x->root);
  EXPECT_EQ(0u, x->freeValues);
  // With no free values and no values left, new numbering starts again at 0.
  EXPECT_EQ(0u, yx_BtreeBlockInsert(x, 1, 2));
  yx_BtreeFree(x);
}

TEST(BtreeUpdate, BlockInsertFillsWholeLeaves) {
  BT_INDEX *x = FromPhys(100);
  EXPECT_EQ(100u, yx_BtreeBlockInsert(x, 50, 300));
  // 400 values are repacked into two full leaves, and the 144 that remain are split evenly, 72 and
  // 72.
  EXPECT_EQ((V{128, 128, 72, 72}), LeafSizes(x));
  V want = Iota(0, 100);
  V add = Iota(100, 300);
  want.insert(want.begin() + 49, add.begin(), add.end());
  EXPECT_EQ(want, Values(x));
  EXPECT_EQ("", Check(x));
  yx_BtreeFree(x);

  // Many new leaves split the parents and grow the root.
  x = FromPhys(1000);
  yx_BtreeBlockDelete(x, 500, 3, 1);
  // The block first takes the three freed values 499, 500 and 501, then goes on with new numbers
  // from 1000, so the first value returned is 499.
  EXPECT_EQ(499u, yx_BtreeBlockInsert(x, 10, 40000));
  want = Iota(0, 1000);
  want.erase(want.begin() + 499, want.begin() + 502);
  add = Iota(997 + 3, 39997);
  add.insert(add.begin(), {499, 500, 501});
  want.insert(want.begin() + 9, add.begin(), add.end());
  EXPECT_EQ(want, Values(x));
  EXPECT_EQ("", Check(x, false));
  yx_BtreeFree(x);
}

TEST(BtreeDifferential, RandomUpdatesMatchTheModel) {
  btree_model::Run(76, 10000, 3000);
  btree_model::Run(7600, 3000, 30000);
  // From three levels down to a few leaves: inner nodes merge and share.
  btree_model::Run(7601, 3000, 2000, 60000);
}

TEST(BtreeSteadyState, UpdatesAllocateNothingAfterWarmUp) {
  BT_INDEX *x = FromPhys(20000);
  std::mt19937 rng(3);
  auto churn = [&](int rounds) {
    for (int r = 0; r < rounds; r++) {
      // n is a 1-based position between 1 and count; the bounds below keep count near 20000, so
      // the modulo never divides by zero.
      uint32_t n = rng() % x->count + 1;
      if (rng() % 2) {
        yx_BtreeBlockInsert(x, n, rng() % 200 + 1);
      } else {
        yx_BtreeBlockDelete(x, n, rng() % 200 + 1, rng() % 2);
      }
      // Keeps the size within 18000..22000, so after warm-up the spare nodes are enough for all of
      // the churn.
      if (x->count > 22000) yx_BtreeBlockDelete(x, 1, 2000, 1);
      if (x->count < 18000) yx_BtreeBlockInsert(x, 1, 2000);
    }
  };
  churn(3000);
  StorStats before = StorStats::Now();
  churn(3000);
  StorStats after = StorStats::Now();
  // Equal block and byte totals show that the second round ends with no net allocation.
  EXPECT_EQ(before.blocks, after.blocks);
  EXPECT_EQ(before.bytes, after.bytes);
  EXPECT_EQ("", Check(x));
  yx_BtreeFree(x);
}

TEST(BtreeFailure, NodeAllocationFailureFreesTheIndexAndRaises) {
  // Static so that the captureless lambda, which must convert to a function pointer, can reach it.
  static int allowed;
  allowed = 2; // the index record and one leaf chunk
  rstg_set_alloc_f([](void *p, size_t size) -> void * {
    if (size == 0) {
      free(p);
      return nullptr;
    }
    // Only fresh allocations count against the limit; reallocs and frees always proceed.
    if (p == nullptr && allowed-- <= 0) return nullptr;
    return p ? realloc(p, size) : malloc(size);
  });
  StorStats before = StorStats::Now();
  RaiseReport r = RunRaising([] { yx_BtreeNew(1, 1000); });
  // The default allocator is restored before any assertion can stop the test.
  rstg_set_alloc_f(nullptr);
  EXPECT_TRUE(r.thread_ended);
  EXPECT_EQ("TSV_BTR_PAGE_ALLOC_FAILED", r.error_id);
  EXPECT_EQ("NewLeaf", r.function);
  EXPECT_EQ((std::vector<std::string>{"2184", "Session memory"}), FirstVars(r, 2));
  // The same block count shows that the partly built index was freed before the error was raised.
  EXPECT_EQ(before.blocks, StorStats::Now().blocks);
}

} // namespace
