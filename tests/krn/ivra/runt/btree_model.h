// Structure checks of a B-tree index and a differential run against a model:
// the values in order and the free values in pop order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "krn/ivra/runt/yxtsvbtr.h"

namespace btree_model {

using V = std::vector<uint32_t>;

struct Walk {
  std::vector<BT_LEAF *> leaves;
  uint32_t inodes = 0;
  std::string fault;
};

// Returns the subtree's weight; notes the first fault found.
inline uint64_t walk(void *node, bool root, Walk &w, bool strict) {
  if (yx_BtreeIsLeaf(node)) {
    auto *l = static_cast<BT_LEAF *>(node);
    if (l->start != 0) w.fault = "tree leaf with start";
    if (l->count > 128 || (!root && strict && l->count < 64))
      if (w.fault.empty()) w.fault = "leaf of " + std::to_string(l->count);
    if (l->count == 0 && w.fault.empty()) w.fault = "empty leaf";
    w.leaves.push_back(l);
    return l->count;
  }
  auto *x = static_cast<BT_INODE *>(node);
  w.inodes++;
  if ((x->count == 0 || x->count > 128 || (root && x->count < 2)) && w.fault.empty())
    w.fault = "inner node of " + std::to_string(x->count);
  uint64_t sum = 0;
  for (uint32_t r = 0; r < x->count && r < 128; r++) {
    sum += walk(x->children[r], false, w, strict);
    if (x->weights[r] != sum && w.fault.empty()) w.fault = "weight " + std::to_string(r);
  }
  return sum;
}

inline V Values(BT_INDEX *x) {
  V v;
  if (x->root == nullptr) return v;
  void *n = x->root;
  while (!yx_BtreeIsLeaf(n)) n = static_cast<BT_INODE *>(n)->children[0];
  for (auto *l = static_cast<BT_LEAF *>(n); l != nullptr; l = l->next) v.insert(v.end(), l->values, l->values + l->count);
  return v;
}
inline V FreeValues(BT_INDEX *x) {
  V v;
  for (BT_LEAF *l = x->freeHead; l != nullptr; l = l->next)
    v.insert(v.end(), l->values + l->start, l->values + l->start + l->count);
  return v;
}
inline uint32_t ListLength(BT_LEAF *head) {
  uint32_t n = 0;
  for (; head != nullptr; head = head->next) n++;
  return n;
}

// Every invariant of the tree and its lists; empty when sound. strict: every
// leaf but a root leaf holds 64 to 128 values.
inline std::string Check(BT_INDEX *x, bool strict = true) {
  Walk w;
  uint64_t total = x->root == nullptr ? 0 : walk(x->root, true, w, strict);
  if (!w.fault.empty()) return w.fault;
  if (total != x->count) return "count " + std::to_string(x->count) + " vs " + std::to_string(total);
  for (size_t i = 0; i < w.leaves.size(); i++) {
    BT_LEAF *prev = i == 0 ? nullptr : w.leaves[i - 1];
    BT_LEAF *next = i + 1 == w.leaves.size() ? nullptr : w.leaves[i + 1];
    if (w.leaves[i]->prev != prev || w.leaves[i]->next != next) return "leaf chain at " + std::to_string(i);
  }
  if (w.leaves.size() != x->leavesInUse) return "leavesInUse";
  if (w.inodes != x->inodesInUse) return "inodesInUse";
  if (ListLength(x->spareHead) != x->spareLeaves) return "spareLeaves";
  if (ListLength(x->freeHead) != x->freeLeaves) return "freeLeaves";
  uint32_t spareInodes = 0;
  for (BT_INODE *n = x->spareInodeHead; n != nullptr; n = static_cast<BT_INODE *>(n->children[0])) spareInodes++;
  if (spareInodes != x->spareInodes) return "spareInodes";
  uint64_t free = 0;
  for (BT_LEAF *l = x->freeHead; l != nullptr; l = l->next) {
    if (l->count == 0 || l->start + l->count > 128) return "free leaf";
    free += l->count;
  }
  if (free != x->freeValues) return "freeValues";
  return "";
}

// The model: values in order and free values in pop order.
struct Model {
  V values;
  std::deque<uint32_t> free;
  // The j-th number of one insertion: a free value, else a never-used one
  // (the count before the insertion plus j).
  uint32_t Take(uint32_t j) {
    if (!free.empty()) {
      uint32_t v = free.front();
      free.pop_front();
      return v;
    }
    return (uint32_t)(values.size() + j);
  }
};

// Random single and block inserts and deletes, with and without keepFree
// and given values, checked after every operation. A run may start from a
// tree of start values 0 .. start - 1 (shrinking towards maxSize when that
// is smaller, which drives inner nodes under-full).
inline void Run(uint32_t seed, uint64_t ops, uint32_t maxSize, uint32_t start = 0) {
  std::mt19937 rng(seed);
  BT_INDEX *x = yx_BtreeFromPhysIndex(1, start);
  Model m;
  for (uint32_t i = 0; i < start; i++) m.values.push_back(i);
  size_t peak = 0;
  for (uint64_t step = 0; step < ops; step++) {
    uint32_t size = (uint32_t)m.values.size();
    peak = std::max(peak, m.values.size());
    uint32_t op = rng() % 100;
    // Grow towards maxSize, then hover around it.
    bool grow = size < 2 || (size < maxSize && op < 75) || (size >= maxSize && op < 35);
    std::string what;
    if (grow) {
      uint32_t n = rng() % (size + 1) + 1;
      uint32_t kind = rng() % 10;
      if (kind < 5) {
        uint32_t v = m.Take(0);
        what = "insert";
        ASSERT_EQ(v, yx_BtreeInsert(x, n, -1)) << step;
        m.values.insert(m.values.begin() + n - 1, v);
      } else if (kind < 6) {
        uint32_t v = rng() % 1000000;
        what = "insert value";
        ASSERT_EQ(v, yx_BtreeInsert(x, n, v)) << step;
        m.values.insert(m.values.begin() + n - 1, v);
        m.free.clear();
      } else {
        uint32_t k = kind < 9 ? rng() % 140 + 2 : rng() % 600 + 2;
        what = "block insert " + std::to_string(k);
        V add;
        for (uint32_t j = 0; j < k; j++) add.push_back(m.Take(j));
        ASSERT_EQ(add[0], yx_BtreeBlockInsert(x, n, k)) << step;
        m.values.insert(m.values.begin() + n - 1, add.begin(), add.end());
      }
    } else {
      uint32_t n = rng() % size + 1;
      int keep = rng() % 2;
      uint32_t kind = rng() % 10;
      uint32_t k = kind < 5 ? 1 : (kind < 9 ? rng() % 200 + 1 : rng() % 1000 + 1);
      if (rng() % 500 == 0) {
        n = 1;
        k = size;
      }
      uint32_t kk = std::min(k, size - n + 1);
      what = "delete " + std::to_string(kk) + (keep ? " keep" : "");
      if (k == 1) yx_BtreeDelete(x, n, keep);
      else yx_BtreeBlockDelete(x, n, k, keep);
      V gone(m.values.begin() + n - 1, m.values.begin() + n - 1 + kk);
      m.values.erase(m.values.begin() + n - 1, m.values.begin() + n - 1 + kk);
      if (keep) m.free.insert(m.free.begin(), gone.begin(), gone.end());
      // Deleting every value without keeping them empties the whole index.
      if (!keep && kk > 1 && m.values.empty()) m.free.clear();
    }
    std::string fault = Check(x);
    ASSERT_EQ("", fault) << "step " << step << " after " << what;
    ASSERT_EQ(m.values.size(), x->count) << step;
    ASSERT_EQ(m.values, Values(x)) << "step " << step << " after " << what;
    ASSERT_EQ(V(m.free.begin(), m.free.end()), FreeValues(x)) << "step " << step << " after " << what;
  }
  // The run reached trees of several levels.
  EXPECT_GT(peak, maxSize / 2);
  if (start > maxSize) {
    EXPECT_LE(m.values.size(), (size_t)maxSize + 1000);
  }
  yx_BtreeFree(x);
}

} // namespace btree_model
