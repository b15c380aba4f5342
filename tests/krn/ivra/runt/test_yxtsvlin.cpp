/*
 * Tests the linear index, whose array holds physical line numbers in logical order in its first
 * count entries, followed by free numbers that inserts reuse before taking never-used numbers from
 * count+free upward. Make builds that layout directly and Used and Free read both parts back.
 * Cases check inserts, block inserts, deletes that keep or forget numbers, searches and copies,
 * while a random run is compared with a vector model of both parts. A replaced allocator drives
 * the failure paths.
 */
#include "krn/ivra/runt/yxtsvlin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "krn/ivra/runt/yxstor0.h"
#include "raise_probe.h"
#include "stor_probe.h"

namespace {

using V = std::vector<uint32_t>;

// An index with the given entries in use and free numbers behind them.
LN_INDEX *Make(const V &used, const V &free, uint32_t capacity = 64) {
  // Owner 7 and a capacity of 64 unless given; the free numbers sit right behind the used ones.
  LN_INDEX *x = yx_LinearNew(7, capacity);
  for (size_t i = 0; i < used.size(); i++) x->array[i] = used[i];
  for (size_t i = 0; i < free.size(); i++) x->array[used.size() + i] = free[i];
  x->count = (uint32_t)used.size();
  x->free = (uint32_t)free.size();
  return x;
}
V Used(const LN_INDEX *x) { return V(x->array, x->array + x->count); }
V Free(const LN_INDEX *x) { return V(x->array + x->count, x->array + x->count + x->free); }

TEST(Linear, InsertTakesTheFirstFreeNumberOrTheNextUnused) {
  LN_INDEX *x = Make({0, 1, 3, 4}, {2});
  // yx_LinearInsert(x, n, -1) takes the first free number, 2, and places it at 1-based position n
  // = 1. With no free numbers left it returns count+free, here 5, and position 6 appends it.
  EXPECT_EQ(2u, yx_LinearInsert(x, 1, -1));
  EXPECT_EQ((V{2, 0, 1, 3, 4}), Used(x));
  EXPECT_EQ(0u, x->free);
  EXPECT_EQ(5u, yx_LinearInsert(x, 6, -1));
  EXPECT_EQ((V{2, 0, 1, 3, 4, 5}), Used(x));
  yx_LinearFree(x);

  // The remaining free numbers stay behind, in their order.
  x = Make({0, 4}, {3, 1, 2});
  // From free {3,1,2} the front number 3 goes to position 2, and the remaining free numbers shift
  // down unchanged.
  EXPECT_EQ(3u, yx_LinearInsert(x, 2, -1));
  EXPECT_EQ((V{0, 3, 4}), Used(x));
  EXPECT_EQ((V{1, 2}), Free(x));
  // A given value drops every free number.
  EXPECT_EQ(40u, yx_LinearInsert(x, 1, 40));
  EXPECT_EQ((V{40, 0, 3, 4}), Used(x));
  EXPECT_EQ(0u, x->free);
  yx_LinearFree(x);
}

TEST(Linear, BlockInsertUsesFreeNumbersThenNeverUsedOnes) {
  struct Case {
    V used, free;
    uint32_t n, k, result;
    V after, freeAfter;
  } cases[] = {
      {{0, 3}, {1, 2}, 3, 5, 1, {0, 3, 1, 2, 4, 5, 6}, {}},
      {{0, 3}, {1, 2}, 1, 5, 1, {1, 2, 4, 5, 6, 0, 3}, {}},
      {{0, 5}, {4, 1, 2, 3}, 2, 2, 4, {0, 4, 1, 5}, {2, 3}},
      {{0, 5}, {4, 1, 2, 3}, 3, 3, 4, {0, 5, 4, 1, 2}, {3}},
      {{}, {}, 1, 3, 0, {0, 1, 2}, {}},
      {{9}, {}, 1, 1, 1, {1, 9}, {}},
  };
  for (const Case &c : cases) {
    LN_INDEX *x = Make(c.used, c.free);
    EXPECT_EQ(c.result, yx_LinearBlockInsert(x, c.n, c.k)) << c.n << "/" << c.k;
    EXPECT_EQ(c.after, Used(x));
    EXPECT_EQ(c.freeAfter, Free(x));
    yx_LinearFree(x);
  }
}

TEST(Linear, DeletesKeepOrForgetTheRemovedNumbers) {
  struct Case {
    V used, free;
    uint32_t n, k;
    int keepFree;
    V after, freeAfter;
  } cases[] = {
      {{0, 1, 2, 3, 4}, {9}, 2, 1, 1, {0, 2, 3, 4}, {1, 9}},
      {{0, 1, 2, 3, 4}, {9}, 4, 2, 1, {0, 1, 2}, {3, 4, 9}},
      {{0, 1, 2, 3, 4}, {9}, 4, 7, 1, {0, 1, 2}, {3, 4, 9}},
      {{0, 1, 2, 3, 4}, {9}, 2, 2, 1, {0, 3, 4}, {1, 2, 9}},
      {{0, 1, 2, 3, 4}, {9}, 2, 2, 0, {0, 3, 4}, {9}},
      {{0, 1, 2, 3, 4}, {9, 8}, 4, 2, 0, {0, 1, 2}, {9, 8}},
      {{0, 1, 2, 3, 4}, {9}, 3, 1, 0, {0, 1, 3, 4}, {9}},
      {{0, 1, 2, 3, 4}, {}, 1, 5, 1, {}, {0, 1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    LN_INDEX *x = Make(c.used, c.free);
    yx_LinearBlockDelete(x, c.n, c.k, c.keepFree);
    EXPECT_EQ(c.after, Used(x)) << c.n << "/" << c.k << "/" << c.keepFree;
    EXPECT_EQ(c.freeAfter, Free(x)) << c.n << "/" << c.k << "/" << c.keepFree;
    yx_LinearFree(x);
  }
  // Over 1024 removed numbers are set aside in a work buffer.
  V used(3000);
  // Deleting 2000 entries from position 11 removes numbers 10 to 2009. This leaves 1000 in use,
  // 2001 free with 10 first and 2009 last, and the old 7777 behind them.
  for (uint32_t i = 0; i < 3000; i++) used[i] = i;
  LN_INDEX *x = Make(used, {7777}, 4000);
  yx_LinearBlockDelete(x, 11, 2000, 1);
  ASSERT_EQ(1000u, x->count);
  EXPECT_EQ(9u, x->array[9]);
  EXPECT_EQ(2010u, x->array[10]);
  ASSERT_EQ(2001u, x->free);
  EXPECT_EQ(10u, x->array[1000]);
  EXPECT_EQ(2009u, x->array[2999]);
  EXPECT_EQ(7777u, x->array[3000]);
  yx_LinearFree(x);
}

TEST(Linear, QueriesAndSorting) {
  LN_INDEX *x = Make({4, 5, 6, 9}, {});
  // Counts a run of consecutive numbers from 1-based position n, capped by the limit. From 1,
  // 4,5,6 gives 3; from 4, the lone 9 gives 1.
  EXPECT_EQ(3u, yx_LinearBlockCnt(x, 1, 10));
  EXPECT_EQ(2u, yx_LinearBlockCnt(x, 1, 2));
  EXPECT_EQ(1u, yx_LinearBlockCnt(x, 1, 1));
  EXPECT_EQ(1u, yx_LinearBlockCnt(x, 4, 10));
  // Returns the 1-based position of a number; -1 when it is absent or the index is null.
  EXPECT_EQ(4, yx_LinearPhysToLogLineNr(x, 9));
  EXPECT_EQ(-1, yx_LinearPhysToLogLineNr(x, 7));
  EXPECT_EQ(-1, yx_LinearPhysToLogLineNr(nullptr, 7));
  yx_LinearFree(x);

  x = Make({5, 1, 4, 1, 0}, {8});
  // Only the used part is sorted; the free number 8 stays in place.
  yx_LinearInsertionSort(x);
  EXPECT_EQ((V{0, 1, 1, 4, 5}), Used(x));
  EXPECT_EQ((V{8}), Free(x));
  yx_LinearInsertShift(x, 5, 2);
  // Count stays 5: the result is the last entry, 5, placed at position 2 with the others shifted
  // right.
  EXPECT_EQ((V{0, 5, 1, 1, 4}), Used(x));
  yx_LinearFree(x);

  struct Case {
    V values;
    uint32_t v, pos;
    int rc;
  } cases[] = {
      {{2, 4, 4, 7}, 4, 2, 0}, {{2, 4, 4, 7}, 5, 4, 4}, {{2, 4, 4, 7}, 9, 5, 8},
      {{2, 4, 4, 7}, 1, 1, 4}, {{2, 4, 4, 7}, 2, 1, 0}, {{2, 4, 4, 7}, 7, 4, 0},
      {{}, 3, 1, 8},           {{4, 4, 4, 4, 4}, 4, 1, 0},
  };
  for (const Case &c : cases) {
    uint32_t pos = 99;
    EXPECT_EQ(c.rc, yx_UnitBinarySearchOnItself(c.values.data(), (uint32_t)c.values.size(), c.v, &pos)) << c.v;
    EXPECT_EQ(c.pos, pos) << c.v;
  }
  x = Make({2, 4, 4, 7}, {});
  uint32_t pos = 0;
  EXPECT_EQ(4, yx_LinearBinarySearchOnItself(x, 3, &pos));
  EXPECT_EQ(2u, pos);
  yx_LinearFree(x);
}

TEST(Linear, BinarySearchAgreesWithLowerBound) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; round++) {
    V v(rng() % 40);
    for (auto &e : v) e = rng() % 30;
    std::sort(v.begin(), v.end());
    uint32_t key = rng() % 32, pos = 0;
    int rc = yx_UnitBinarySearchOnItself(v.data(), (uint32_t)v.size(), key, &pos);
    auto it = std::lower_bound(v.begin(), v.end(), key);
    // pos is always the lower-bound index plus one, whatever rc says.
    uint32_t want = (uint32_t)(it - v.begin()) + 1;
    ASSERT_EQ(want, pos);
    ASSERT_EQ(it != v.end() && *it == key ? 0 : (it == v.end() ? 8 : 4), rc);
  }
}

TEST(Linear, CreationCopiesAndStorageFigures) {
  LN_INDEX *x = yx_LinearFromPhysIndex(3, 4, 10);
  EXPECT_EQ((V{0, 1, 2, 3}), Used(x));
  EXPECT_EQ(3u, x->owner);
  uint64_t allocated = 0, used = 0;
  yx_LinearStorInfo(x, &allocated, &used);
  // 68 = 28 + 4*10 over the capacity and 44 = 28 + 4*4 over the used entries, so an empty index
  // reports 28.
  EXPECT_EQ(68u, allocated);
  EXPECT_EQ(44u, used);
  x->count = 0;
  yx_LinearStorInfo(x, &allocated, &used);
  EXPECT_EQ(28u, used);
  yx_LinearInit(x, 3);
  EXPECT_EQ((V{0, 1, 2}), Used(x));

  x = yx_LinearResize(x, 20);
  EXPECT_EQ(20u, x->capacity);
  EXPECT_EQ((V{0, 1, 2}), Used(x));
  // Resizing fills the added entries 10 to 19 with their own numbers.
  for (uint32_t i = 10; i < 20; i++) EXPECT_EQ(i, x->array[i]);

  x->array[3] = 17;
  x->free = 1;
  // Length 0 copies the whole capacity including free numbers; length 3 gives capacity 3 with the
  // free part dropped.
  LN_INDEX *whole = yx_LinearCopy(5, x, 0);
  EXPECT_EQ(20u, whole->capacity);
  EXPECT_EQ((V{0, 1, 2}), Used(whole));
  EXPECT_EQ((V{17}), Free(whole));
  EXPECT_EQ(V(x->array, x->array + 20), V(whole->array, whole->array + 20));
  LN_INDEX *inUse = yx_LinearCopy(5, x, 3);
  EXPECT_EQ(3u, inUse->capacity);
  EXPECT_EQ((V{0, 1, 2}), Used(inUse));
  EXPECT_EQ(0u, inUse->free);

  alignas(8) unsigned char buffer[LN_INDEX_SIZE(8)];
  LN_INDEX *on = yx_LinearNewOnBuffer(buffer, 8);
  EXPECT_EQ(LN_OWNER_ON_BUFFER, on->owner);
  // The index header sits at the start of the caller's buffer and the array directly after it;
  // this index is never passed to yx_LinearFree.
  EXPECT_EQ(reinterpret_cast<uint32_t *>(buffer + sizeof(LN_INDEX)), on->array);
  on->free = 1;
  on->array[0] = 6;
  // The on-buffer index takes over x's used entries and free count, replacing its own.
  yx_LinearMoveToLinear(on, x);
  EXPECT_EQ((V{0, 1, 2}), Used(on));
  EXPECT_EQ(1u, on->free);
  yx_LinearFree(x);
  yx_LinearFree(whole);
  yx_LinearFree(inUse);
}

// Against a model of the entries in use and the free numbers.
TEST(Linear, RandomUpdatesMatchAModel) {
  std::mt19937 rng(76);
  const uint32_t cap = 600;
  LN_INDEX *x = yx_LinearNew(1, cap);
  V used, free;
  for (int step = 0; step < 20000; step++) {
    // room keeps the model within capacity; the model follows the same rules, taking the front
    // free number first and then count+free.
    uint32_t room = cap - (uint32_t)(used.size() + free.size());
    int op = rng() % 4;
    if (op == 0 && room > 0) {
      uint32_t n = rng() % (used.size() + 1) + 1;
      uint32_t v = free.empty() ? (uint32_t)(used.size() + free.size()) : free.front();
      if (!free.empty()) free.erase(free.begin());
      ASSERT_EQ(v, yx_LinearInsert(x, n, -1));
      used.insert(used.begin() + n - 1, v);
    } else if (op == 1 && room > 1) {
      uint32_t n = rng() % (used.size() + 1) + 1, k = rng() % std::min<uint32_t>(room, 40) + 1;
      V add;
      uint32_t base = (uint32_t)(used.size() + free.size());
      for (uint32_t j = 0; j < k; j++) {
        if (!free.empty()) {
          add.push_back(free.front());
          free.erase(free.begin());
        } else {
          add.push_back(base++);
        }
      }
      ASSERT_EQ(add[0], yx_LinearBlockInsert(x, n, k));
      used.insert(used.begin() + n - 1, add.begin(), add.end());
    } else if (!used.empty()) {
      uint32_t n = rng() % used.size() + 1, k = rng() % 30 + 1;
      int keep = rng() % 2;
      // kk applies the same end clamp the index applies to k.
      uint32_t kk = std::min<uint32_t>(k, (uint32_t)used.size() - n + 1);
      V gone(used.begin() + n - 1, used.begin() + n - 1 + kk);
      used.erase(used.begin() + n - 1, used.begin() + n - 1 + kk);
      // Forgotten numbers are dropped from the model's pool for good.
      if (keep) free.insert(free.begin(), gone.begin(), gone.end());
      yx_LinearBlockDelete(x, n, k, keep);
    }
    ASSERT_EQ(used, Used(x)) << step;
    ASSERT_EQ(free, Free(x)) << step;
  }
  yx_LinearFree(x);
}

TEST(Linear, AllocationFailureRaises) {
  // The replacement frees on size 0 and refuses anything over 100000 bytes, so only the large
  // requests fail.
  rstg_set_alloc_f([](void *p, size_t size) -> void * {
    if (size == 0) {
      free(p);
      return nullptr;
    }
    return size > 100000 ? nullptr : (p ? realloc(p, size) : malloc(size));
  });
  StorStats before = StorStats::Now();
  RaiseReport r = RunRaising([] { yx_LinearNew(1, 1000000); });
  EXPECT_TRUE(r.thread_ended);
  EXPECT_EQ("TSV_LIN_ALLOC_FAILED", r.error_id);
  EXPECT_EQ("yx_LinearNew", r.function);
  // 4000028 is 28 + 4*1000000, the bytes needed for a million entries.
  EXPECT_EQ((std::vector<std::string>{"4000028", "Session memory"}), FirstVars(r, 2));
  // A failed resize frees the index.
  r = RunRaising([] {
    LN_INDEX *x = yx_LinearNew(1, 10);
    yx_LinearResize(x, 1000000);
  });
  EXPECT_EQ("yx_LinearResize", r.function);
  // The failed resize frees the index, so the block count returns to its starting value.
  EXPECT_EQ(before.blocks, StorStats::Now().blocks);
  rstg_set_alloc_f(nullptr);
}

} // namespace
