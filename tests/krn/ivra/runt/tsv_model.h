// Random line operations on standard, sorted and hashed tables against
// standard containers, checked after every step.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "hash_probe.h"
#include "krn/ivra/runt/yxtsv.h"
#include "krn/ivra/runt/yxtsvhsh.h"
#include "tsv_probe.h"

namespace tsv_model {

// Twelve bytes hold the 4-byte stamp plus 8 pattern bytes that the full-byte check can compare.
const uint32_t kLeng = 12;

// Every line in logical order against the model; the line touched last in
// all its bytes.
inline std::string Compare(TABH *t, const std::vector<uint32_t> &model, uint32_t touched) {
  // An empty result means the table matches. Otherwise the result describes the first mismatch,
  // checked in this order: fill, key count, then each line.
  if (t->fill != model.size()) return "fill " + std::to_string(t->fill) + " of " + std::to_string(model.size());
  if (t->primKey.count != t->fill) return "key count";
  for (uint32_t n = 1; n <= t->fill; n++) {
    const void *line = yx_tget(t, n);
    // Every line is checked by its stamp alone, which keeps each step linear. Only the line last
    // written is compared in all of its bytes.
    if (StampOf(line) != model[n - 1]) return "line " + std::to_string(n);
    if (n == touched && !Stamped(line, kLeng, model[n - 1])) return "bytes of line " + std::to_string(n);
  }
  // When a key has form NONE, its index pointer must be null.
  if (itKeyForm(&t->primKey) == IT_FORM_NONE && t->primKey.index != nullptr) return "index without form";
  return "";
}

// Standard or sorted tables (the kind decides when the B-tree takes over):
// appends, inserts and deletes of single lines and blocks, updates, and now
// and then emptying. The size grows towards maxSize, from start lines on, and
// hovers there.
inline void RunPositional(uint32_t kind, uint32_t seed, uint64_t ops, uint32_t maxSize, uint32_t start = 0) {
  std::mt19937 rng(seed);
  // The seed picks 0 or 50 for the second header argument, so runs cover both values.
  Tab t(kLeng, rng() % 2 ? 0 : 50);
  itKeySetKind(&t->primKey, kind);
  std::vector<uint32_t> model;
  uint32_t stamp = 0;
  if (start > 0) {
    // Prefilling appends start lines in one block without updating the index. The lines are then
    // stamped 1..start, and this fills a large table quickly.
    yx_tnewNoIdxUpd(t, start);
    for (uint32_t n = 1; n <= start; n++) {
      Stamp(yx_tget(t, n), kLeng, ++stamp);
      model.push_back(stamp);
    }
  }
  bool sawBtree = false;
  size_t peak = 0;
  for (uint64_t step = 0; step < ops; step++) {
    uint32_t size = (uint32_t)model.size(), op = rng() % 100, touched = 0;
    // With fewer than 2 lines the step always grows, so delete and update always find a line to
    // pick. Growth happens on 65% of steps below maxSize and 40% at or above it, so the size
    // climbs and then hovers. Of the rest, ops up to 84 delete, up to 98 update, and 99 may
    // refresh.
    bool grow = size < 2 || (op < (size < maxSize ? 65u : 40u));
    peak = std::max(peak, model.size());
    std::string what;
    if (grow) {
      // The position runs from 1 to size+1, so an insert may also land just after the last line.
      uint32_t n = rng() % (size + 1) + 1;
      // One step in eight uses a block of 2..41 lines; otherwise k is 1.
      uint32_t k = rng() % 8 == 0 ? rng() % 40 + 2 : 1;
      // Form 0 appends one line and form 1 appends a block. Forms 2 and 3 insert one line or a
      // block, depending on k.
      uint32_t form = rng() % 4;
      if (form == 0) {
        what = "append";
        n = size + 1;
        Stamp(yx_tnew(t, nullptr), kLeng, ++stamp);
        model.push_back(stamp);
      } else if (form == 1) {
        what = "block append " + std::to_string(k);
        n = size + 1;
        yx_tnewNoIdxUpd(t, k);
        for (uint32_t i = 0; i < k; i++) {
          Stamp(yx_tget(t, n + i), kLeng, ++stamp);
          model.push_back(stamp);
        }
      } else if (k == 1) {
        what = "insert at " + std::to_string(n);
        unsigned char line[kLeng];
        Stamp(line, kLeng, ++stamp);
        yx_tins(t, n, line);
        model.insert(model.begin() + n - 1, stamp);
      } else {
        what = "block insert " + std::to_string(k) + " at " + std::to_string(n);
        ItLineW w;
        // The call reserves k lines at n and reports, in w, the logical number and address of the
        // first one. Both are asserted before the lines are stamped.
        yx_tinsnew(t, n, k, &w);
        ASSERT_EQ(n, w.logical);
        ASSERT_EQ(yx_tget(t, n), w.line);
        for (uint32_t i = 0; i < k; i++) {
          Stamp(yx_tget(t, n + i), kLeng, ++stamp);
          model.insert(model.begin() + n - 1 + i, stamp);
        }
      }
      // Compare checks every byte of the first line that was written in this step.
      touched = n;
    } else if (op < 85) {
      uint32_t n = rng() % size + 1;
      uint32_t k = rng() % 8 == 0 ? rng() % 60 + 2 : 1;
      if (rng() % 10 == 0) {
        what = "delete last";
        yx_tdelLastNoIdxUpd(t);
        model.pop_back();
      } else {
        what = "delete " + std::to_string(k) + " at " + std::to_string(n);
        ASSERT_EQ(n, yx_tdel(t, n, k));
        model.erase(model.begin() + n - 1, model.begin() + std::min<size_t>(n - 1 + k, size));
      }
    } else if (op < 99) {
      uint32_t n = rng() % size + 1;
      what = "update " + std::to_string(n);
      // Odd ops copy a prepared line in with yx_tmod, and even ops stamp the line in place through
      // yx_tgetupd.
      if (op % 2) {
        unsigned char line[kLeng];
        Stamp(line, kLeng, ++stamp);
        ASSERT_EQ(n, yx_tmod(t, n, line));
      } else {
        Stamp(yx_tgetupd(t, n), kLeng, ++stamp);
      }
      model[n - 1] = stamp;
      touched = n;
    } else if (rng() % 20 == 0) {
      what = "refresh";
      yx_tRefreshFlat(t);
      model.clear();
    }
    sawBtree |= itKeyForm(&t->primKey) == IT_FORM_BTREE;
    std::string fault = Compare(t, model, touched);
    ASSERT_EQ("", fault) << "step " << step << " after " << what;
  }
  // The peak size must pass half of maxSize, which proves the growth policy really reached large
  // tables.
  EXPECT_GT(peak, maxSize / 2);
  // A B-tree is expected only when maxSize exceeds the limit (192 sorted, 4096 standard) by more
  // than 100. The run with 4400 qualifies, and 300 does not.
  if (maxSize > (kind == IT_KIND_SORTED ? 192u : 4096u) + 100) {
    EXPECT_TRUE(sawBtree);
  }
}

// Hashed tables as their callers drive them: keys added, found, updated and
// removed (from anywhere and at the end), against a map and the append order.
inline void RunHashed(uint32_t seed, uint64_t ops, uint32_t maxSize) {
  std::mt19937_64 rng(seed);
  HashTab h;
  std::unordered_map<uint64_t, uint64_t> map;
  std::vector<uint64_t> order;
  // pick requires a non-empty order. Its callers only run when the grow branch was not forced by
  // an empty order.
  auto pick = [&] { return order[rng() % order.size()]; };
  size_t peak = 0;
  for (uint64_t step = 0; step < ops; step++) {
    uint32_t op = rng() % 100;
    bool grow = order.empty() || op < (order.size() < maxSize ? 65u : 40u);
    peak = std::max(peak, order.size());
    std::string what;
    if (grow) {
      // Keys are drawn from 4*maxSize+10 values, so repeats occur. A repeat only checks that Find
      // sees the key and skips the checks at the end of the step.
      uint64_t key = rng() % (4ull * maxSize + 10);
      what = "add " + std::to_string(key);
      if (map.count(key)) {
        ASSERT_GE(h.Find(key), 0) << step;
        continue;
      }
      ASSERT_EQ(-1, h.Find(key)) << step;
      uint64_t value = rng();
      h.Add(key, value);
      map[key] = value;
      order.push_back(key);
    } else if (op < 85) {
      if (rng() % 8 == 0) {
        what = "delete last";
        // The last appended slot must hold order.back(). Its hash links are removed before the
        // physical last line is deleted.
        int64_t last = yx_hsLast(h.x());
        ASSERT_EQ(order.back(), HashTab::KeyOf(yx_tgetPhysReadOnly(h.t, last)));
        h.Unlink((uint32_t)last);
        yx_tdelLastNoIdxUpd(h.t);
        map.erase(order.back());
        order.pop_back();
      } else {
        uint64_t key = pick();
        what = "erase " + std::to_string(key);
        ASSERT_TRUE(h.Erase(key)) << step;
        map.erase(key);
        // Erasing from the middle keeps the append order of the other keys, which Order must
        // reproduce.
        order.erase(std::find(order.begin(), order.end(), key));
      }
    } else if (op < 99) {
      uint64_t key = pick(), value = rng();
      what = "update " + std::to_string(key);
      int64_t slot = h.Find(key);
      ASSERT_GE(slot, 0) << step;
      // The value sits in the 8 bytes after the 8-byte key. The key stays the same, so the value
      // is overwritten in place without touching the hash.
      memcpy(static_cast<char *>(yx_tgetPhys(h.t, slot)) + 8, &value, 8);
      map[key] = value;
    } else if (rng() % 20 == 0) {
      what = "refresh";
      yx_tRefreshFlat(h.t);
      map.clear();
      order.clear();
    }
    ASSERT_TRUE(yx_hsCheckConsistency(h.x(), 0)) << "step " << step << " after " << what;
    ASSERT_EQ(order.size(), h.t->fill) << step;
    ASSERT_EQ(order.size(), h.t->primKey.count) << step;
    // With no hash structure yet there is nothing more to compare.
    if (h.x() == nullptr) continue;
    // The key reports form HASH exactly when the structure has an order array.
    ASSERT_EQ(h.x()->order != nullptr ? IT_FORM_HASH : IT_FORM_NONE, itKeyForm(&h.t->primKey)) << step;
    std::vector<uint32_t> slots = h.Order();
    ASSERT_EQ(order.size(), slots.size()) << step;
    for (size_t i = 0; i < slots.size(); i++)
      ASSERT_EQ(order[i], HashTab::KeyOf(yx_tgetPhysReadOnly(h.t, slots[i]))) << "step " << step << " after " << what;
    // Walking the chains and looking up every key costs time linear in the size, so it runs only
    // every 16th step.
    if (step % 16 == 0) {
      ASSERT_EQ("", h.ChainFault()) << step;
      for (auto &[key, value] : map) {
        int64_t slot = h.Find(key);
        ASSERT_GE(slot, 0) << step;
        ASSERT_EQ(value, h.Value((uint32_t)slot)) << step;
      }
    }
  }
  EXPECT_GT(peak, maxSize / 2);
}

} // namespace tsv_model
